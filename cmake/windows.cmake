# The Windows build (cmake/mingw-w64-posix.cmake): its libraries, static programs, and Wine to run them here.
include(${CMAKE_CURRENT_LIST_DIR}/windows_dependencies.cmake)

# Programs carry the C++ runtime and winpthreads inside, so they run without DLLs beside them.
add_link_options(-static)
# Windows 10 is the oldest system the program runs on; the Win32 headers offer what it has.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)
# The benchmarks measure the Linux build.
set(MURMIA_BUILD_BENCH OFF CACHE BOOL "" FORCE)

# The build's programs (the asset table generator, the tests) run under Wine in the build's own prefix.
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.in ${CMAKE_BINARY_DIR}/wine-run @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)

# The rooms the Windows build compiles: every room of the room table in docs/architecture.md, read from the table
# at configure time (a new room's row is all it takes; cmake/windows_sources.cmake keeps a file by the room it lies
# in). Their tests so far: those of the rooms below the platform backends; the rooms that need the Win32 desktop
# services (capture, cues, the session, the shell) follow with the Win32 backend.
set(murmia_room_table ${CMAKE_CURRENT_LIST_DIR}/../docs/architecture.md)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${murmia_room_table})
file(READ ${murmia_room_table} murmia_room_text)
# A row starts "| <floor> | `<room>` |"; only that start is matched, so the row's own text never reaches a list.
string(REGEX MATCHALL "\n\\|[ ]*[0-9]+[ ]*\\|[ ]*`[a-z0-9_/]+`" murmia_room_rows "${murmia_room_text}")
set(MURMIA_WINDOWS_ROOMS)
foreach(row ${murmia_room_rows})
  string(REGEX REPLACE ".*`([a-z0-9_/]+)`$" "\\1" room "${row}")
  list(APPEND MURMIA_WINDOWS_ROOMS ${room})
endforeach()
if(NOT MURMIA_WINDOWS_ROOMS)
  message(FATAL_ERROR "murmia: no room table in ${murmia_room_table}")
endif()
set(MURMIA_WINDOWS_TEST_ROOMS platform json core theme_tokens settings_model settings settings_transfer audio audio/resample dsp text_replacements
  history journal http transcription ui_config updates app/locale audio/capture)

# Test files of those rooms that are not built for Windows, each with its reason; scripts/test prints the list
# (build-windows/windows-tests-not-run.txt).
set(MURMIA_WINDOWS_SKIPPED_TESTS)
function(murmia_windows_skip_test file reason)
  set_property(GLOBAL APPEND PROPERTY MURMIA_WINDOWS_SKIPPED_TESTS ${CMAKE_SOURCE_DIR}/tests/${file})
  set_property(GLOBAL APPEND PROPERTY MURMIA_WINDOWS_SKIPPED_REASONS "tests/${file}: ${reason}")
endfunction()
function(murmia_windows_skip_room room reason)
  set_property(GLOBAL APPEND PROPERTY MURMIA_WINDOWS_SKIPPED_ROOMS ${room})
  set_property(GLOBAL APPEND PROPERTY MURMIA_WINDOWS_SKIPPED_REASONS "tests/${room}/ (all): ${reason}")
endfunction()
# One test case of a program that otherwise runs (`Suite.Case`, a GoogleTest filter pattern) is left out of it.
function(murmia_windows_skip_case program test_case reason)
  set_property(GLOBAL APPEND PROPERTY MURMIA_WINDOWS_SKIPPED_CASES_${program} ${test_case})
  set_property(GLOBAL APPEND PROPERTY MURMIA_WINDOWS_SKIPPED_REASONS "${test_case} (test_${program}): ${reason}")
endfunction()
include(${CMAKE_CURRENT_LIST_DIR}/windows_skipped_tests.cmake)
