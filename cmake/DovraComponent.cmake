# dovra_component(<name> [DEPS <target>...] [EXCLUDE <subfolder>...])
# One static library per component: every .cpp under src/<name>/ (recursively),
# less the subfolders that build a library of their own.
# Headers are included as "<name>/<file>.hpp" from the src/ root.
function(dovra_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  foreach(sub IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${sub}/")
  endforeach()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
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
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  if(ARG_RECURSE)
    target_include_directories(${target} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/${component}")
  endif()
  # Fixtures are found from the source root: __FILE__ is relative under ccache.
  target_compile_definitions(${target} PRIVATE DOVRA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  target_link_libraries(${target} PRIVATE ${component} ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60)
endfunction()
