# The storage test driver's build helpers, shared by libdux4's test fragments.
#
#   dux4_utility_exports(<target>)
#       Makes an executable stand in for the host towards libdux4: it links the utility
#       library whole and exports exactly the members libdux4 imports (imports.txt).
#   dux4_test(<name> SOURCES ... [LINK ...] [LABELS ...] [CASE_LABELS ...] [ENV ...] [LONG_CASES ...] [BATCH n])
#       A GoogleTest program that links libdux4 and the driver (dux4driver.h) and is a
#       utility host as above. Sources see lib/libdux4/ for internal headers and
#       lib/libdux4/tests/ for the test helpers shared by its layers.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/../utility_exports.cmake)

function(dux4_utility_exports target)
  zt_utility_exports(${target} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/imports.txt)
endfunction()

function(dux4_test name)
  cmake_parse_arguments(A "" "LONG_CASES;BATCH" "SOURCES;LINK;LABELS;CASE_LABELS;ENV" ${ARGN})
  zt_test(${name} SOURCES ${A_SOURCES} LINK libdux4 dux4driver ${A_LINK}
          LABELS ${A_LABELS} CASE_LABELS ${A_CASE_LABELS} ENV ${A_ENV}
          LONG_CASES ${A_LONG_CASES} BATCH ${A_BATCH})
  if(NOT TARGET ${name})
    return()
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/lib/libdux4
                             ${PROJECT_SOURCE_DIR}/lib/libdux4/tests
                             ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  dux4_utility_exports(${name})
endfunction()
