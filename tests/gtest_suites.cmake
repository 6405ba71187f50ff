# Included by ctest (a directory's TEST_INCLUDE_FILES, tests/CMakeLists.txt):
# registers one test per GoogleTest suite of PROGRAM, named "NAME:Suite.*"
# (two programs may have a suite of one name) and run with the filter
# "Suite.*" in WORKDIR. Suites named ...Slow get the label "slow".
execute_process(COMMAND "${PROGRAM}" --gtest_list_tests
                WORKING_DIRECTORY "${WORKDIR}" TIMEOUT 60
                OUTPUT_VARIABLE listing RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${rc}): ${err}")
endif()
# Only the suites' lines matter, and they hold none of the characters that
# would split or join the list's entries (a parameter's text may).
string(REGEX REPLACE "[][;\\]" "_" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # A suite's line starts in the first column: "Suite." or "Prefix/Suite.",
  # a typed or parameterised one followed by "  # TypeParam = ...".
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    set(test "${NAME}:${suite}.*")
    add_test("${test}" "${PROGRAM}" "--gtest_filter=${suite}.*")
    set_tests_properties("${test}" PROPERTIES WORKING_DIRECTORY "${WORKDIR}")
    if(suite MATCHES "Slow$")
      set_tests_properties("${test}" PROPERTIES LABELS slow)
    endif()
  endif()
endforeach()
