# The Windows program's resources (packaging/windows/murmia.rc.in): the icon, made by icon_gen (tools/) from the
# tray icon's PNG at every size the shell shows, the application manifest and the version information.
enable_language(RC)
set(murmia_resources_dir ${CMAKE_BINARY_DIR}/resources)
set(MURMIA_RC_ICON ${murmia_resources_dir}/murmia.ico)
set(murmia_icon_source ${CMAKE_SOURCE_DIR}/src/ui_config/icons/murmia-256.png)
add_custom_command(
  OUTPUT ${MURMIA_RC_ICON}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${murmia_resources_dir}
  COMMAND murmia_icon_gen ${murmia_icon_source} ${MURMIA_RC_ICON}
  DEPENDS murmia_icon_gen ${murmia_icon_source}
  COMMENT "Making the program's icon file"
  VERBATIM)
add_custom_target(murmia_icon DEPENDS ${MURMIA_RC_ICON})

# Gives `target` (a build of the program) the resources for `version` (three numbers), and a copy of the icon file
# beside it (murmia.ico), which the setup program installs for the shell's name of the program.
function(murmia_windows_resources target version)
  set(MURMIA_RC_VERSION ${version})
  string(REPLACE "." "," MURMIA_RC_VERSION_COMMAS ${version})
  set(icon ${CMAKE_BINARY_DIR}/resources/murmia.ico)
  set(MURMIA_RC_ICON ${icon})
  set(dir ${CMAKE_BINARY_DIR}/resources/${version})
  set(MURMIA_RC_MANIFEST ${dir}/murmia.manifest)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/murmia.manifest.in ${MURMIA_RC_MANIFEST} @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/murmia.rc.in ${dir}/murmia.rc @ONLY)
  target_sources(${target} PRIVATE ${dir}/murmia.rc)
  set_source_files_properties(${dir}/murmia.rc TARGET_DIRECTORY ${target} PROPERTIES
                              OBJECT_DEPENDS "${icon};${MURMIA_RC_MANIFEST}")
  add_dependencies(${target} murmia_icon)
  add_custom_command(TARGET ${target} POST_BUILD
                     COMMAND ${CMAKE_COMMAND} -E copy_if_different ${icon} $<TARGET_FILE_DIR:${target}>/murmia.ico
                     VERBATIM)
endfunction()
