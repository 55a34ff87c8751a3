# qk_std_pch_everywhere(): every compiled target of the project, but those with a precompiled
# header of their own or reused already (the tests reuse the test framework's, which holds these
# headers too), reuses a precompiled cmake/qk_std_pch.h: parsing the standard headers again is
# a good part of every unity batch's time. Called once, after every target is defined.
#
# Only with clang (the sanitizer trees): code that reaches g++ through a precompiled header loses
# its system-header mark, so g++'s flow-based warnings (-Warray-bounds, -Wstringop-overflow) fire in
# the standard library's inlined string code, and silencing them would silence them in ours too.
# The tests, where g++ already lets them pass, reuse the test framework's header either way.
#
# clang refuses, with an error, a precompiled header made with other options than the source's:
# position-independent code (the shared libraries'), libFuzzer's coverage hooks, the default
# visibility. One header is made per combination of those the targets use, each by a target of
# its own, qk_std_pch[_pic][_hidden][_inlines][_fuzz...], which compiles nothing else; a target's
# other options (its definitions, include folders, warnings) do not matter to it. Sources with options of their own (the simulator's -O2 sources) skip it.
function(qk_std_pch_everywhere)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  qk_std_pch_targets(targets ${PROJECT_SOURCE_DIR})
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    get_target_property(own ${target} PRECOMPILE_HEADERS)
    get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    if(own OR reused)
      continue()
    endif()
    # Libraries made of other targets' objects compile nothing.
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources EXCLUDE REGEX "^\\$<TARGET_OBJECTS:")
    if(NOT sources)
      continue()
    endif()

    set(host qk_std_pch)
    get_target_property(pic ${target} POSITION_INDEPENDENT_CODE)
    if(type MATCHES "^(SHARED|MODULE)_LIBRARY$" OR pic)
      set(pic ON)
      string(APPEND host _pic)
    else()
      set(pic OFF)
    endif()
    get_target_property(visibility ${target} CXX_VISIBILITY_PRESET)
    get_target_property(inlines_hidden ${target} VISIBILITY_INLINES_HIDDEN)
    if(visibility)
      string(APPEND host _${visibility})
    endif()
    if(inlines_hidden)
      string(APPEND host _inlines)
    endif()
    get_target_property(options ${target} COMPILE_OPTIONS)
    set(fuzz "")
    if(options)
      list(FILTER options INCLUDE REGEX "^-fsanitize=fuzzer")
      foreach(option IN LISTS options)
        list(APPEND fuzz ${option})
        string(REGEX REPLACE "[^A-Za-z0-9]+" "_" suffix "${option}")
        string(REPLACE "_fsanitize_" "_" suffix "${suffix}")
        string(APPEND host ${suffix})
      endforeach()
    endif()

    if(NOT TARGET ${host})
      # CMake makes a precompiled header only for a target that compiles a source.
      file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/qk_std_pch.cpp CONTENT "// Makes the precompiled header.\n")
      add_library(${host} OBJECT EXCLUDE_FROM_ALL ${CMAKE_BINARY_DIR}/qk_std_pch.cpp)
      set_target_properties(${host} PROPERTIES POSITION_INDEPENDENT_CODE ${pic})
      if(visibility)
        set_target_properties(${host} PROPERTIES CXX_VISIBILITY_PRESET ${visibility})
      endif()
      if(inlines_hidden)
        set_target_properties(${host} PROPERTIES VISIBILITY_INLINES_HIDDEN ON)
      endif()
      if(fuzz)
        target_compile_options(${host} PRIVATE ${fuzz})
      endif()
      target_precompile_headers(${host} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${PROJECT_SOURCE_DIR}/cmake/qk_std_pch.h>")
    endif()
    target_precompile_headers(${target} REUSE_FROM ${host})
  endforeach()
endfunction()

# qk_std_pch_targets(<out var> <folder>): the targets defined in a folder and its subfolders.
function(qk_std_pch_targets out dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    qk_std_pch_targets(below ${subdir})
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()
