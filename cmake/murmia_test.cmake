# murmia_add_test(<room> SOURCES a_test.cpp ... [LIBS extra...] [LABEL label])
# One test program per room, each test case registered with CTest and labelled with the room (or LABEL).
#
# Test code is built for building speed: most of a test file's compile time is the optimiser working through the
# expanded assertion macros, and the program under test (murmia_core) keeps the full optimisation, so test files
# are compiled with -Og in the optimised configurations. gtest.h is precompiled once, by murmia_test_support, and
# every test program reuses it; nlohmann/json.hpp is left out because loading it costs the many test files that do
# not include it more than it saves the others.
function(murmia_test_compile_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-Og>)
endfunction()

# Test files are batched by six: enough to share the fixtures' parsing, few enough to keep a program's files on
# several cores.
set(MURMIA_TEST_UNITY_BATCH 6)

function(murmia_add_test room)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;LIBS" ${ARGN})
  set(label ${room})
  if(ARG_LABEL)
    set(label ${ARG_LABEL})
  endif()
  set(target test_${room})
  get_property(skipped GLOBAL PROPERTY MURMIA_WINDOWS_SKIPPED_TESTS)
  if(skipped)
    list(REMOVE_ITEM ARG_SOURCES ${skipped})
  endif()
  # A program whose every file is left out of this build is no program here (its cases are listed as not run).
  if(NOT ARG_SOURCES)
    return()
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE murmia_core murmia_test_support GTest::gmock murmia_test_main ${ARG_LIBS})
  murmia_test_compile_options(${target})
  target_precompile_headers(${target} REUSE_FROM murmia_test_support)
  murmia_unity_build(${target} ${MURMIA_TEST_UNITY_BATCH})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(CMAKE_CROSSCOMPILING)
    # Under Wine every process start costs seconds, so the whole program is one test there.
    get_property(skipped_cases GLOBAL PROPERTY MURMIA_WINDOWS_SKIPPED_CASES_${room})
    set(filter)
    if(skipped_cases)
      list(JOIN skipped_cases ":" skipped_cases)
      set(filter --gtest_filter=-${skipped_cases})
    endif()
    # Each program reports its cases (gtest-results/), which scripts/windows-ledger sets beside the Linux build's.
    add_test(NAME ${target} COMMAND ${target} ${filter} --gtest_output=xml:gtest-results/${target}.xml
             WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
    set_tests_properties(${target} PROPERTIES LABELS ${label} TIMEOUT 900)
    # The programs that drive the desktop share Wine's one desktop, its focus and its clipboard: one at a time.
    if(target IN_LIST MURMIA_WINDOWS_DESKTOP_TESTS)
      set_tests_properties(${target} PROPERTIES RESOURCE_LOCK wine_desktop)
    endif()
  else()
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
      PROPERTIES LABELS ${label} TIMEOUT 300)
  endif()
endfunction()
