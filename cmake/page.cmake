# Builds the page in ui/ with npm and Vite, then compiles its files into a
# C++ source (QZ_PAGE_SOURCE) through the embed_assets tool.
find_program(NPM npm REQUIRED)

set(QZ_UI_DIR ${PROJECT_SOURCE_DIR}/ui)
set(QZ_UI_DIST ${PROJECT_BINARY_DIR}/ui-dist)
set(QZ_PAGE_SOURCE ${PROJECT_BINARY_DIR}/generated/page_assets_data.cpp)

add_custom_command(
  OUTPUT ${QZ_UI_DIR}/node_modules/.package-lock.json
  COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
  WORKING_DIRECTORY ${QZ_UI_DIR}
  DEPENDS ${QZ_UI_DIR}/package.json ${QZ_UI_DIR}/package-lock.json
  COMMENT "Installing the page's npm packages"
  VERBATIM)

file(GLOB_RECURSE QZ_UI_SOURCES CONFIGURE_DEPENDS ${QZ_UI_DIR}/src/*)
add_custom_command(
  OUTPUT ${QZ_UI_DIST}/index.html
  COMMAND ${NPM} run --silent build -- --outDir ${QZ_UI_DIST} --logLevel warn
  WORKING_DIRECTORY ${QZ_UI_DIR}
  DEPENDS ${QZ_UI_SOURCES} ${QZ_UI_DIR}/index.html ${QZ_UI_DIR}/vite.config.ts ${QZ_UI_DIR}/tsconfig.json
          ${QZ_UI_DIR}/node_modules/.package-lock.json
  COMMENT "Building the page"
  VERBATIM)

add_executable(embed_assets ${PROJECT_SOURCE_DIR}/tools/embed/embed_assets.cpp)
target_link_libraries(embed_assets PRIVATE PkgConfig::BROTLIENC)

add_custom_command(
  OUTPUT ${QZ_PAGE_SOURCE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/generated
  COMMAND embed_assets ${QZ_PAGE_SOURCE} ${QZ_UI_DIST}
  DEPENDS embed_assets ${QZ_UI_DIST}/index.html
  COMMENT "Compressing and embedding the page"
  VERBATIM)

# The built page, compressed and compiled in; linked by the program and the
# development server.
add_library(quillmar_page STATIC ${QZ_PAGE_SOURCE})
target_link_libraries(quillmar_page PUBLIC quillmar_core)
