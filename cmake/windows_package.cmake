# The Windows program's icon and version resource, and its setup program.

# The icon: the header's pulse line, white on the primary colour, drawn with
# ImageMagick at 256 px and scaled down for the smaller sizes.
function(qz_windows_icon out)
  find_program(QZ_CONVERT convert REQUIRED)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${QZ_CONVERT} -size 256x256 xc:none
            -fill "#0f172a" -draw "circle 128,128 128,8"
            -fill none -stroke "#f8fafc" -strokewidth 17.6
            -draw "stroke-linecap round stroke-linejoin round polyline 208,128 176,128 152,192 104,64 80,128 48,128"
            -depth 8 -define icon:auto-resize=256,48,32,16 ${out}.tmp.ico
    COMMAND ${CMAKE_COMMAND} -E rename ${out}.tmp.ico ${out}
    COMMENT "Drawing the program icon"
    VERBATIM)
endfunction()

# Adds the icon, the application manifest (long paths, the Windows versions
# it is made for) and the version resource (from the project version) to
# `target`.
function(qz_windows_resources target)
  set(QZ_ICON_FILE ${CMAKE_CURRENT_BINARY_DIR}/quillmar-zuvezo.ico)
  qz_windows_icon(${QZ_ICON_FILE})
  set(QZ_MANIFEST_FILE ${PROJECT_SOURCE_DIR}/packaging/windows/quillmar-zuvezo.manifest)
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/quillmar-zuvezo.rc)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/quillmar-zuvezo.rc.in ${rc} @ONLY)
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS "${QZ_ICON_FILE};${QZ_MANIFEST_FILE}")
  target_sources(${target} PRIVATE ${rc})
  set(QZ_ICON_FILE ${QZ_ICON_FILE} PARENT_SCOPE)
endfunction()

# The target `installer`: QuillmarZuvezo-Setup-<version>.exe in the build
# folder, made by makensis from packaging/windows/installer.nsi around
# `program`'s executable, with `icon` (made in the same folder). Built with
# everything else.
function(qz_windows_installer program icon)
  find_program(QZ_MAKENSIS makensis REQUIRED)
  set(nsi ${PROJECT_SOURCE_DIR}/packaging/windows/installer.nsi)
  set(setup ${PROJECT_BINARY_DIR}/QuillmarZuvezo-Setup-${PROJECT_VERSION}.exe)
  # The practices get the program without its debugging information.
  set(shipped ${PROJECT_BINARY_DIR}/setup/${program}.exe)
  add_custom_command(
    OUTPUT ${setup}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/setup
    COMMAND ${CMAKE_STRIP} --strip-debug -o ${shipped} $<TARGET_FILE:${program}>
    COMMAND ${QZ_MAKENSIS} -V2 -INPUTCHARSET UTF8
            -DVERSION=${PROJECT_VERSION}
            -DPROGRAM=${shipped}
            -DICON=${icon}
            -DOUTFILE=${setup}
            ${nsi}
    DEPENDS ${program} ${nsi} ${icon}
    COMMENT "Making the setup program QuillmarZuvezo-Setup-${PROJECT_VERSION}.exe"
    VERBATIM)
  add_custom_target(installer ALL DEPENDS ${setup})
  # What the setup is made of, for a test that makes a setup of another version.
  set_target_properties(installer PROPERTIES QZ_SETUP_FILE ${setup} QZ_SETUP_NSI ${nsi} QZ_SETUP_PROGRAM ${shipped}
                                             QZ_SETUP_ICON ${icon})
endfunction()
