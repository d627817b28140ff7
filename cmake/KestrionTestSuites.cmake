# kestrion_test_suites(TARGET LABEL): one CTest test per GoogleTest suite of TARGET, named
# LABEL/Suite and labelled LABEL (LABEL/Suite/N for the shards of a suite of more than four tests),
# listed from the program after each build.
#
# A test program's start (loading the instrumented libraries, a GL context, the leak check at exit)
# costs more than most of its tests; a process per suite instead of per test runs the test programs
# in well under half the time, and a suite's tests still run in their own process apart from the
# other suites. Run one test with the program itself: bin/test_io --gtest_filter=Suite.Test.
function(kestrion_test_suites target label)
  set(_tests_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  set(_include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    BYPRODUCTS ${_tests_file}
    COMMAND ${CMAKE_COMMAND} -D EXECUTABLE=$<TARGET_FILE:${target}> -D LABEL=${label}
            -D WORKING_DIRECTORY=${CMAKE_CURRENT_BINARY_DIR} -D OUTPUT=${_tests_file}
            -P ${CMAKE_SOURCE_DIR}/cmake/KestrionListTestSuites.cmake
    VERBATIM)
  file(WRITE ${_include_file}
    "if(EXISTS \"${_tests_file}\")\n  include(\"${_tests_file}\")\nelse()\n  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_include_file})
endfunction()
