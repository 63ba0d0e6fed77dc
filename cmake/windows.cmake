# The Windows build (cmake/mingw-w64-posix.cmake): its libraries, static programs, and Wine to run them here.
include(${CMAKE_CURRENT_LIST_DIR}/windows_dependencies.cmake)

# Programs carry the C++ runtime and winpthreads inside, so they run without DLLs beside them.
add_link_options(-static)
# Sections aligned to whole pages in the file, as the system's own programs are, so that Wine maps a program from
# its file as Windows does; with ld's default of 512 bytes Wine reads the whole image (debug information included)
# into private memory.
add_link_options(-Wl,--file-alignment,4096)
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
# in).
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
# Every room's tests are built for Windows (tests/CMakeLists.txt walks the rooms' test folders as on Linux) and run
# under Wine (scripts/test-windows), but for what cmake/windows_skipped_tests.cmake leaves out: a whole room, a
# test file or one case, each with its reason.

# What is left out is written as it is declared: build-windows/windows-tests-not-run.txt for people (scripts/test
# prints it) and windows-tests-not-run.tsv (kind, target, reason) for scripts/windows-ledger, which accounts for
# every case of the Linux build in the Windows run.
set(murmia_not_run_text ${CMAKE_BINARY_DIR}/windows-tests-not-run.txt)
set(murmia_not_run_table ${CMAKE_BINARY_DIR}/windows-tests-not-run.tsv)
file(WRITE ${murmia_not_run_text} "")
file(WRITE ${murmia_not_run_table} "")
function(murmia_windows_not_run kind target shown reason)
  file(APPEND ${murmia_not_run_text} "${shown}: ${reason}\n")
  file(APPEND ${murmia_not_run_table} "${kind}\t${target}\t${reason}\n")
endfunction()
set(MURMIA_WINDOWS_SKIPPED_TESTS)
function(murmia_windows_skip_test file reason)
  set_property(GLOBAL APPEND PROPERTY MURMIA_WINDOWS_SKIPPED_TESTS ${CMAKE_SOURCE_DIR}/tests/${file})
  murmia_windows_not_run(file "${file}" "tests/${file}" "${reason}")
endfunction()
function(murmia_windows_skip_room room reason)
  set_property(GLOBAL APPEND PROPERTY MURMIA_WINDOWS_SKIPPED_ROOMS ${room})
  murmia_windows_not_run(room "${room}" "tests/${room}/ (all)" "${reason}")
endfunction()
# One test case of a program that otherwise runs (`Suite.Case`, a GoogleTest filter pattern) is left out of it.
function(murmia_windows_skip_case program test_case reason)
  set_property(GLOBAL APPEND PROPERTY MURMIA_WINDOWS_SKIPPED_CASES_${program} ${test_case})
  murmia_windows_not_run(case "test_${program} ${test_case}" "${test_case} (test_${program})" "${reason}")
endfunction()
# A test of the Linux build that is no test program's case (a script), by its CTest name.
function(murmia_windows_skip_script test_name reason)
  murmia_windows_not_run(case "* ${test_name}" "${test_name}" "${reason}")
endfunction()
include(${CMAKE_CURRENT_LIST_DIR}/windows_skipped_tests.cmake)
# The test programs that focus windows, type, or hold and read the clipboard (test_shell_test_control: the
# program's, through its control endpoint). Under Wine they all meet on one desktop, so a clipboard one holds open
# or a focus one moves reaches another's case; CTest runs them one at a time.
set(MURMIA_WINDOWS_DESKTOP_TESTS test_platform test_app_delivery test_app_dictation test_app_dictation_control
    test_app_notify test_app_retry test_app_shutdown test_app_shutdown_captures test_app_session test_app_lifecycle
    test_app_lifecycle_window_events test_commands test_commands_settings test_shell_tray test_shell_shortcut
    test_shell_hud test_shell_test_control)
