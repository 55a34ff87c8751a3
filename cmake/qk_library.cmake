# qk_library(<target> FOLDERS <folders...> [EXCEPT <sources...>] [DEPS <libraries>]
#            [LIBS <system libraries>] [SHARED_CHECK] [THREAD_TESTS <gtest filter>])
#
# One static library per layer: every *.cpp of its folders (relative to the calling CMakeLists)
# except the *_test.cpp files and the sources EXCEPT names (those another library of the folder
# builds; the folder's tests stay in this one's test binary). DEPS may only name libraries of the layers below (scripts/
# check_layers.py checks the order). The tests beside the code form one GoogleTest binary
# <target>_tests, registered with CTest under the label <target>; the tests that the filter
# THREAD_TESTS selects (those that start threads) are labelled <target>-threads instead, which
# both "ctest -L <target>" and the ThreadSanitizer run's "ctest -L threads" select (a test takes
# one label here: the discovery cannot hand a list of labels to a test). New files are picked up when CMake re-runs (CONFIGURE_DEPENDS).
#
# With QK_THREAD_TESTS_ONLY (the ThreadSanitizer tree), <target>_tests is built from only the test
# files that define a test suite the THREAD_TESTS filter names, and holds only the thread tests;
# a library without THREAD_TESTS has no test binary there.
#
# With QK_CHECK_LAYERS, a SHARED_CHECK library is also linked as the shared object <target>_so
# with -Wl,--no-undefined against the shared objects of its DEPS (or the DEPS themselves), so an
# undefined symbol of a layer above fails the build.
function(qk_library target)
  cmake_parse_arguments(ARG "SHARED_CHECK" "THREAD_TESTS" "FOLDERS;EXCEPT;DEPS;LIBS" ${ARGN})
  set(lib_sources "")
  set(test_sources "")
  foreach(folder IN LISTS ARG_FOLDERS)
    file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*_test.cpp)
    if(tests)
      list(REMOVE_ITEM all ${tests})
    endif()
    list(APPEND lib_sources ${all})
    list(APPEND test_sources ${tests})
  endforeach()
  foreach(source IN LISTS ARG_EXCEPT)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE left_out)
    set(kept "")
    foreach(path IN LISTS lib_sources)
      cmake_path(NORMAL_PATH path OUTPUT_VARIABLE normal)
      if(NOT normal STREQUAL left_out)
        list(APPEND kept ${path})
      endif()
    endforeach()
    if(kept STREQUAL lib_sources)
      message(FATAL_ERROR "qk_library(${target}): EXCEPT names ${source}, which is no source of its folders")
    endif()
    set(lib_sources ${kept})
  endforeach()

  add_library(${target}_objects OBJECT ${lib_sources})
  # Headers are included by folder: #include "base/countptr.h"; stand-ins as "standins/win/...".
  target_include_directories(${target}_objects PUBLIC ${PROJECT_SOURCE_DIR}/qkclient ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target}_objects PUBLIC ${ARG_DEPS} ${ARG_LIBS} Threads::Threads)
  if(QK_CHECK_LAYERS)
    # The shared objects are linked from the same object files as the static libraries.
    set_target_properties(${target}_objects PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endif()
  add_library(${target} STATIC $<TARGET_OBJECTS:${target}_objects>)
  target_link_libraries(${target} PUBLIC ${target}_objects)

  if(QK_CHECK_LAYERS AND ARG_SHARED_CHECK)
    set(below "")
    foreach(dep IN LISTS ARG_DEPS)
      if(TARGET ${dep}_so)
        list(APPEND below ${dep}_so)
      else()
        list(APPEND below ${dep})
      endif()
    endforeach()
    add_library(${target}_so SHARED $<TARGET_OBJECTS:${target}_objects>)
    target_link_libraries(${target}_so PRIVATE ${below} ${ARG_LIBS} Threads::Threads)
    target_link_options(${target}_so PRIVATE -Wl,--no-undefined)
  endif()

  if(QK_TESTS AND QK_THREAD_TESTS_ONLY)
    qk_thread_test_sources(test_sources "${ARG_THREAD_TESTS}" ${test_sources})
  endif()
  if(QK_TESTS AND test_sources)
    add_executable(${target}_tests ${test_sources})
    target_link_libraries(${target}_tests PRIVATE ${target} qk_testsupport)
    # The test framework's header is precompiled once for every test binary.
    target_precompile_headers(${target}_tests REUSE_FROM qk_testsupport)
    # Code that reaches g++ through a precompiled header loses its system-header mark, so g++
    # reports its false positives about the standard library's inlined string copies there.
    target_compile_options(${target}_tests PRIVATE
      $<$<CXX_COMPILER_ID:GNU>:-Wno-array-bounds -Wno-stringop-overflow>)
    if(ARG_THREAD_TESTS)
      if(NOT QK_THREAD_TESTS_ONLY)
        qk_discover_tests(${target}_tests LABEL ${target} FILTER "-${ARG_THREAD_TESTS}")
      endif()
      qk_discover_tests(${target}_tests LABEL ${target}-threads FILTER "${ARG_THREAD_TESTS}" GROUP_SUFFIX "-threads")
      add_dependencies(qk_thread_tests ${target}_tests)
    else()
      qk_discover_tests(${target}_tests LABEL ${target})
    endif()
  endif()
endfunction()

# qk_thread_test_sources(<out var> <gtest filter> <test files...>): the test files that define a
# suite the filter names ("suite.pattern:suite.pattern..."). A suite no file defines stops the
# configuration, so a thread test cannot silently drop out of the ThreadSanitizer run. The files are
# read when CMake runs, so CMake runs again when one of them changes.
function(qk_thread_test_sources out filter)
  set(picked "")
  if(filter)
    string(REPLACE ":" ";" patterns "${filter}")
    set(suites "")
    foreach(pattern IN LISTS patterns)
      # The suite as the source names it: "prefix/suite/0.test" of a parameterised or typed test is
      # TEST_P(suite, test); a pattern's wildcards stand for a part of a name.
      string(REGEX REPLACE "\\..*" "" suite "${pattern}")
      string(REGEX REPLACE "/[0-9*?]+$" "" suite "${suite}")
      string(REGEX REPLACE "^.*/" "" suite "${suite}")
      list(APPEND suites ${suite})
    endforeach()
    list(REMOVE_DUPLICATES suites)
    set(found "")
    foreach(file IN LISTS ARGN)
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
      file(STRINGS ${file} lines REGEX "^[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\([ \t]*[A-Za-z0-9_]+[ \t]*,")
      foreach(suite IN LISTS suites)
        string(REPLACE "*" "[A-Za-z0-9_]*" suite_regex "${suite}")
        string(REPLACE "?" "[A-Za-z0-9_]" suite_regex "${suite_regex}")
        if(lines MATCHES "\\([ \t]*${suite_regex}[ \t]*,")
          list(APPEND picked ${file})
          list(APPEND found ${suite})
        endif()
      endforeach()
    endforeach()
    list(REMOVE_DUPLICATES picked)
    foreach(suite IN LISTS suites)
      if(NOT suite IN_LIST found)
        message(FATAL_ERROR "THREAD_TESTS names the test suite ${suite}, which no test file of ${CMAKE_CURRENT_SOURCE_DIR} defines")
      endif()
    endforeach()
  endif()
  set(${out} ${picked} PARENT_SCOPE)
endfunction()
