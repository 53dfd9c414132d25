# Cross build for 64-bit Windows with Debian's mingw-w64 (posix threads).
# The libraries come from the prefix that scripts/windows-deps prints:
#   cmake --preset windows -DQZ_WIN_DEPS=$(scripts/windows-deps | tail -1)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(QZ_WIN_DEPS "" CACHE PATH "Prefix with the Windows libraries (scripts/windows-deps)")
if(NOT QZ_WIN_DEPS AND NOT QZ_PLATFORM_ONLY)
  message(FATAL_ERROR "QZ_WIN_DEPS is not set; pass -DQZ_WIN_DEPS=$(scripts/windows-deps | tail -1)")
endif()
# try_compile projects see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QZ_WIN_DEPS QZ_PLATFORM_ONLY)

set(CMAKE_FIND_ROOT_PATH "${QZ_WIN_DEPS}" /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ZLIB_USE_STATIC_LIBS ON)

# pkg-config looks only into the prefix, never at the build machine's libraries.
set(ENV{PKG_CONFIG_LIBDIR} "${QZ_WIN_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Fully static programs: nothing but Windows' own DLLs is needed to run them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

set(_qz_win_defs "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DUNICODE -D_UNICODE -DNOMINMAX -DWIN32_LEAN_AND_MEAN")
set(CMAKE_C_FLAGS_INIT "${_qz_win_defs}")
set(CMAKE_CXX_FLAGS_INIT "${_qz_win_defs}")

# CTest and try_run start the .exe files through Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run")
