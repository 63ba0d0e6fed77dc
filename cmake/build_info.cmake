# The build facts every room may read: platform/build_info.h in the generated include folder, written from
# build_info.h.in at configure time (rewritten only when a fact changes, so a reconfigure rebuilds nothing), and the
# version text's own file beside it (platform/build_version.cpp).
#
# The version is the project's. The build date is a cache entry rather than the configure day: a release carries
# the date it was cut, the same bytes come out of every rebuild of one commit, and the journal lines a release
# writes are the same on every machine. Set MURMIA_BUILD_DATE (YYYY-MM-DD) when cutting a release.
set(MURMIA_BUILD_DATE "2026-11-29" CACHE STRING "murmia: the build date the program reports (YYYY-MM-DD)")
option(MURMIA_LOCAL_BUILD "murmia: mark the program as a local build" OFF)

if(NOT MURMIA_BUILD_DATE MATCHES "^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$")
  message(FATAL_ERROR "murmia: MURMIA_BUILD_DATE must be YYYY-MM-DD, not \"${MURMIA_BUILD_DATE}\"")
endif()

# The front end's manifest is read by npm before CMake ever runs (scripts/install-deps), so it stays a checked-in
# file; configuring fails when its version, or the lock file's copies of it, differ from the project's.
function(murmia_check_frontend_version file)
  set(path ${PROJECT_SOURCE_DIR}/frontend/${file})
  file(READ ${path} text)
  if(ARGV1 STREQUAL "root_package")
    # The lock file repeats the version for its root package, the member named "" (which ARGN cannot carry).
    string(JSON version ERROR_VARIABLE error GET "${text}" packages "" version)
  else()
    string(JSON version ERROR_VARIABLE error GET "${text}" version)
  endif()
  if(error)
    message(FATAL_ERROR "murmia: frontend/${file} gives no version: ${error}")
  elseif(NOT version STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "murmia: frontend/${file} gives the version ${version}, the project ${PROJECT_VERSION}: "
                        "change both together")
  endif()
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
endfunction()
murmia_check_frontend_version(package.json)
murmia_check_frontend_version(package-lock.json)
murmia_check_frontend_version(package-lock.json root_package)

if(MURMIA_LOCAL_BUILD)
  set(MURMIA_LOCAL_BUILD_VALUE true)
else()
  set(MURMIA_LOCAL_BUILD_VALUE false)
endif()
configure_file(${PROJECT_SOURCE_DIR}/src/platform/build_info.h.in
               ${PROJECT_BINARY_DIR}/src/generated/platform/build_info.h @ONLY)

# The version text's own file: murmia_core compiles the build's copy; a program that links another copy of its own
# (murmia_write_version_source) before murmia_core carries that version instead.
function(murmia_write_version_source path version)
  if(NOT version MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
    message(FATAL_ERROR "murmia: a program version is three numbers, not \"${version}\"")
  endif()
  set(MURMIA_VERSION_TEXT ${version})
  configure_file(${PROJECT_SOURCE_DIR}/src/platform/build_version.cpp.in ${path} @ONLY)
endfunction()
set(MURMIA_BUILD_VERSION_SOURCE ${PROJECT_BINARY_DIR}/src/generated/platform/build_version.cpp)
murmia_write_version_source(${MURMIA_BUILD_VERSION_SOURCE} ${PROJECT_VERSION})
# The version beside the program, for scripts/package-windows to name the package it builds from this folder.
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/murmia-version.txt CONTENT "${PROJECT_VERSION}\n")
