# qk_discover_tests(<test binary> LABEL <label> [FILTER <gtest filter>] [PREFIX <name prefix>]
#                   [GROUP_SUFFIX <suffix>] [TIMEOUT <seconds>]): registers the GoogleTest tests of a
# binary with CTest, those the filter selects, labelled <label>, run in the binary's folder with
# TZ=UTC. TIMEOUT replaces ctest's own time-out (--timeout) for each of its entries: a guard against
# a hung run, for suites whose processes take long on a loaded machine, never a measure of speed.
#
# By default each test is a CTest entry of its own (one process per test). With QK_TEST_GROUPS
# (the sanitizer trees), each test suite is one entry, <prefix><suite><suffix>, that runs the
# suite's tests in one process, in a random order each run (the seed printed first): a sanitizer's
# start and leak scan are paid per process, and the suites are far fewer than the tests. Either way
# the tests are listed when CTest starts, from the binary as it is then.
option(QK_TEST_GROUPS "Run each test suite as one CTest entry (one process) instead of each test" OFF)

function(qk_discover_tests target)
  cmake_parse_arguments(ARG "" "LABEL;FILTER;PREFIX;GROUP_SUFFIX;TIMEOUT" "" ${ARGN})
  set(timeout_property)
  if(ARG_TIMEOUT)
    set(timeout_property TIMEOUT ${ARG_TIMEOUT})
  endif()
  if(NOT ARG_FILTER)
    set(ARG_FILTER "*")
  endif()
  if(NOT QK_TEST_GROUPS)
    # Listing the tests of a large binary under a sanitizer on a busy machine can take longer than
    # the discovery's default 5 seconds, which fails the whole binary.
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "${ARG_FILTER}"
      TEST_PREFIX "${ARG_PREFIX}"
      PROPERTIES LABELS ${ARG_LABEL} ENVIRONMENT "TZ=UTC" ${timeout_property})
    return()
  endif()
  # One CTest include file per binary and label; it lists the suites when CTest starts.
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}[${ARG_LABEL}]_groups.cmake")
  set(listing_file "${CMAKE_CURRENT_BINARY_DIR}/${target}[${ARG_LABEL}]_list.txt")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(qk_binary [==[$<TARGET_FILE:${target}>]==])
set(qk_name [==[${target}]==])
set(qk_filter [==[${ARG_FILTER}]==])
set(qk_prefix [==[${ARG_PREFIX}]==])
set(qk_suffix [==[${ARG_GROUP_SUFFIX}]==])
set(qk_label [==[${ARG_LABEL}]==])
set(qk_timeout [==[${ARG_TIMEOUT}]==])
set(qk_workdir [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(qk_listing [==[${listing_file}]==])
set(qk_groups_file [==[${include_file}]==])
include([==[${PROJECT_SOURCE_DIR}/cmake/qk_test_groups.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
