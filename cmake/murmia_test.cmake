# murmia_add_test(<room> SOURCES a_test.cpp ... [LIBS extra...] [LABEL label])
# One test program per room, each test case registered with CTest and labelled with the room (or LABEL).
function(murmia_add_test room)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;LIBS" ${ARGN})
  set(label ${room})
  if(ARG_LABEL)
    set(label ${ARG_LABEL})
  endif()
  set(target test_${room})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE murmia_core murmia_test_support GTest::gmock GTest::gtest_main ${ARG_LIBS})
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES LABELS ${label} TIMEOUT 300)
endfunction()
