# dovra_component(<name> [DEPS <target>...] [EXCLUDE <subfolder>...])
# One static library per component: every .cpp under src/<name>/ (recursively),
# less the subfolders that build a library of their own.
# Headers are included as "<name>/<file>.hpp" from the src/ root.
# Instruction-set files (`<name>-avx2.cpp`, `-avx512`, `-vnni`, `-amx`, ...) and files
# that switch targets with a pragma compile alone: a batch would mix their
# target state and their per-ISA helpers with other files'.
function(dovra_keep_isa_files_alone)
  foreach(source IN LISTS ARGN)
    get_filename_component(file_name "${source}" NAME)
    set(alone OFF)
    if(file_name MATCHES "-(avx|amx|sse|vnni|neon)[^/]*\\.cpp$")
      set(alone ON)
    else()
      file(STRINGS "${source}" pragmas REGEX "^#pragma GCC (target|push_options)")
      if(pragmas)
        set(alone ON)
      endif()
    endif()
    if(alone)
      set_source_files_properties("${source}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

function(dovra_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  foreach(sub IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${sub}/")
  endforeach()
  add_library(${name} STATIC ${sources})
  dovra_keep_isa_files_alone(${sources})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# GoogleTest, fmt and the standard headers every test file parses, compiled
# once into a header all test binaries reuse (a cold test build spends most
# of its time parsing them otherwise). The donor is an empty test program
# built with the test binaries' flags (an executable, for -fPIE): GCC ignores
# a header built with other options, so every test target takes the same -Og.
function(dovra_test_precompiled_headers target)
  if(NOT TARGET dovra-test-pch)
    file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/tests/dovra-test-pch.cpp" CONTENT "// The precompiled header's own translation unit.\n")
    add_executable(dovra-test-pch EXCLUDE_FROM_ALL "${PROJECT_BINARY_DIR}/tests/dovra-test-pch.cpp")
    target_compile_options(dovra-test-pch PRIVATE -Og)
    target_link_libraries(dovra-test-pch PRIVATE GTest::gtest GTest::gtest_main)
    target_precompile_headers(dovra-test-pch PRIVATE
      <gtest/gtest.h> <fmt/format.h>
      <algorithm> <cmath> <cstdint> <cstring> <filesystem> <fstream> <functional> <limits> <map>
      <memory> <optional> <random> <set> <span> <sstream> <string> <string_view> <thread> <vector>)
  endif()
  target_precompile_headers(${target} REUSE_FROM dovra-test-pch)
endfunction()

# dovra_test(<component> [RECURSE] [DEPS <target>...])
# One GoogleTest binary per component from tests/<component>/*.cpp; with
# RECURSE from tests/<component>/**/*.cpp (the CPU provider's tests mirror
# its kernel families in subfolders), the subfolders sharing the helpers at
# the folder's root.
function(dovra_test component)
  cmake_parse_arguments(ARG "RECURSE" "" "DEPS" ${ARGN})
  if(ARG_RECURSE)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${component}/*.cpp")
  else()
    file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${component}/*.cpp")
  endif()
  if(NOT sources)
    return()
  endif()
  set(target "test-${component}")
  # Fixtures are found from the source root (__FILE__ is relative under
  # ccache). The root is compiled into one generated file, not into every
  # test's command line, so a clone at another path still hits the cache.
  set(source_dir_file "${CMAKE_CURRENT_BINARY_DIR}/${target}-source-dir.cpp")
  file(CONFIGURE OUTPUT "${source_dir_file}" CONTENT
    "namespace dovra::testing {\nconst char* source_dir() { return \"@PROJECT_SOURCE_DIR@\"; }\n}\n" @ONLY)
  add_executable(${target} ${sources} "${source_dir_file}")
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  # Test code is assertions and small reference loops around the optimised
  # libraries: -Og compiles it a fifth to a third faster than -O2.
  target_compile_options(${target} PRIVATE -Og)
  dovra_test_precompiled_headers(${target})
  if(ARG_RECURSE)
    target_include_directories(${target} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/${component}")
  endif()
  target_link_libraries(${target} PRIVATE ${component} ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60)
endfunction()
