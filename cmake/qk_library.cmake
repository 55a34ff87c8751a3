# qk_library(<target> [DEPS <targets...>] [LIBS <system libs...>])
#
# One static library per folder: every *.cpp of the folder except the *_test.cpp files. The tests
# beside the code form one GoogleTest binary <target>_tests, registered with CTest under the label
# <target>. New files are picked up when CMake re-runs (CONFIGURE_DEPENDS).
function(qk_library target)
  cmake_parse_arguments(ARG "" "" "DEPS;LIBS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(lib_sources ${all_sources})
  if(test_sources)
    list(REMOVE_ITEM lib_sources ${test_sources})
  endif()
  add_library(${target} STATIC ${lib_sources})
  # Headers are included by folder: #include "base/countptr.h"; stand-ins as "standins/win/...".
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/qkclient ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} ${ARG_LIBS} Threads::Threads)
  # The folders' libraries depend on each other in a cycle; a third pass lets the linker find
  # symbols that a library pulled in late still needs from one listed before it.
  set_property(TARGET ${target} PROPERTY LINK_INTERFACE_MULTIPLICITY 3)
  if(QK_TESTS AND test_sources)
    add_executable(${target}_tests ${test_sources})
    target_link_libraries(${target}_tests PRIVATE ${target} qk_testsupport GTest::gtest GTest::gmock)
    gtest_discover_tests(${target}_tests DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS ${target} ENVIRONMENT "TZ=UTC")
  endif()
endfunction()
