# Run by CTest when it starts (see qk_discover_tests in qk_tests.cmake): lists the tests of one
# binary that its filter selects, and adds one CTest entry per test suite that runs exactly those
# tests. The listing is kept beside the binary until the binary changes, or this binary's include
# file does (CMake writes it again only when its filter, label or names change).
if(NOT EXISTS "${qk_binary}")
  # As GoogleTest's own discovery does: an entry that fails when the binary was not built.
  add_test("${qk_name}_NOT_BUILT" "${qk_name}_NOT_BUILT")
else()
  if(NOT EXISTS "${qk_listing}" OR "${qk_binary}" IS_NEWER_THAN "${qk_listing}"
     OR "${qk_groups_file}" IS_NEWER_THAN "${qk_listing}")
    execute_process(COMMAND "${qk_binary}" --gtest_list_tests "--gtest_filter=${qk_filter}"
      WORKING_DIRECTORY "${qk_workdir}" TIMEOUT 60
      OUTPUT_VARIABLE qk_output ERROR_VARIABLE qk_errors RESULT_VARIABLE qk_result)
    if(NOT qk_result EQUAL 0)
      message(FATAL_ERROR "listing the tests of ${qk_binary} failed (${qk_result}):\n${qk_output}${qk_errors}")
    endif()
    file(WRITE "${qk_listing}" "${qk_output}")
  else()
    file(READ "${qk_listing}" qk_output)
  endif()

  # "Suite." lines, each followed by its tests indented by two spaces; a parameterised test carries
  # a comment after "#". Semicolons would split CMake's lists, and no test name holds one.
  string(REGEX REPLACE "#[^\n]*" "" qk_output "${qk_output}")
  string(REPLACE ";" "" qk_output "${qk_output}")
  string(REPLACE "\n" ";" qk_lines "${qk_output}")
  macro(qk_add_suite)
    if(NOT qk_tests STREQUAL "")
      string(JOIN ":" qk_selection ${qk_tests})
      set(qk_test "${qk_prefix}${qk_suite}${qk_suffix}")
      # Shuffled, so that a test that leans on what another left in the process fails here too;
      # the run's first line names the seed, and GTEST_RANDOM_SEED=<seed> runs that order again.
      add_test("${qk_test}" "${qk_binary}" "--gtest_filter=${qk_selection}" --gtest_shuffle)
      set_tests_properties("${qk_test}" PROPERTIES LABELS "${qk_label}" ENVIRONMENT "TZ=UTC"
        WORKING_DIRECTORY "${qk_workdir}")
      if(NOT qk_timeout STREQUAL "")
        set_tests_properties("${qk_test}" PROPERTIES TIMEOUT "${qk_timeout}")
      endif()
    endif()
    set(qk_tests "")
  endmacro()
  set(qk_suite "")
  set(qk_tests "")
  foreach(qk_line IN LISTS qk_lines)
    if(qk_line MATCHES "^  +([^ ]+)")
      if(NOT qk_suite STREQUAL "")
        list(APPEND qk_tests "${qk_suite}.${CMAKE_MATCH_1}")
      endif()
    elseif(qk_line MATCHES "^([^ ]+)\\. *$")
      set(qk_next "${CMAKE_MATCH_1}")
      qk_add_suite()
      set(qk_suite "${qk_next}")
    endif()
  endforeach()
  qk_add_suite()
endif()
