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
# A suite of more than four tests runs in shards of up to four (GoogleTest's own sharding), so
# that on many cores a long suite does not hold back the end of the run.
set(_suites "")
foreach(_line ${_lines})
  # Suite lines start in the first column ("Suite." or "Prefix/Suite.  # TypeParam = ..."); test
  # lines are indented.
  if(_line MATCHES "^([^ #][^ ]*)\\.")
    set(_suite ${CMAKE_MATCH_1})
    list(APPEND _suites ${_suite})
    set(_count_${_suite} 0)
  elseif(_line MATCHES "^  [^ ]" AND DEFINED _suite)
    math(EXPR _count_${_suite} "${_count_${_suite}} + 1")
  endif()
endforeach()
set(_text "")
foreach(_suite ${_suites})
  math(EXPR _shards "(${_count_${_suite}} + 3) / 4")
  if(_shards LESS 2)
    set(_names ${LABEL}/${_suite})
  else()
    set(_names "")
    math(EXPR _last "${_shards} - 1")
    foreach(_index RANGE ${_last})
      list(APPEND _names ${LABEL}/${_suite}/${_index})
    endforeach()
  endif()
  set(_index 0)
  foreach(_name ${_names})
    string(APPEND _text
      "add_test([==[${_name}]==] [==[${EXECUTABLE}]==] [==[--gtest_filter=${_suite}.*]==])\n"
      "set_tests_properties([==[${_name}]==] PROPERTIES LABELS [==[${LABEL}]==] WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==])\n")
    if(_shards GREATER 1)
      string(APPEND _text
        "set_tests_properties([==[${_name}]==] PROPERTIES ENVIRONMENT [==[GTEST_TOTAL_SHARDS=${_shards};GTEST_SHARD_INDEX=${_index}]==])\n")
    endif()
    math(EXPR _index "${_index} + 1")
  endforeach()
endforeach()
if(_text STREQUAL "")
  message(FATAL_ERROR "${EXECUTABLE} lists no tests")
endif()
file(WRITE ${OUTPUT} "${_text}")
