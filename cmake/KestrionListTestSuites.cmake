# Script mode: writes OUTPUT, the CTest file with one test per GoogleTest suite of EXECUTABLE.
# Called by kestrion_test_suites after each build of a test program.
execute_process(COMMAND ${EXECUTABLE} --gtest_list_tests
                WORKING_DIRECTORY ${WORKING_DIRECTORY} TIMEOUT 60
                OUTPUT_VARIABLE _listing ERROR_VARIABLE _errors RESULT_VARIABLE _result)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${EXECUTABLE} failed (${_result}):\n${_listing}${_errors}")
endif()
string(REPLACE ";" "" _listing "${_listing}")
string(REPLACE "\n" ";" _lines "${_listing}")
set(_text "")
foreach(_line ${_lines})
  # Suite lines start in the first column ("Suite." or "Prefix/Suite.  # TypeParam = ..."); test
  # lines are indented.
  if(_line MATCHES "^([^ #][^ ]*)\\.")
    set(_suite ${CMAKE_MATCH_1})
    string(APPEND _text
      "add_test([==[${LABEL}/${_suite}]==] [==[${EXECUTABLE}]==] [==[--gtest_filter=${_suite}.*]==])\n"
      "set_tests_properties([==[${LABEL}/${_suite}]==] PROPERTIES LABELS [==[${LABEL}]==] WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==])\n")
  endif()
endforeach()
if(_text STREQUAL "")
  message(FATAL_ERROR "${EXECUTABLE} lists no tests")
endif()
file(WRITE ${OUTPUT} "${_text}")
