# The DUX3 test driver's build helpers.
#
#   dux_utility_exports(<target>)
#       Makes an executable stand in for the host towards libdux: it links the utility
#       library whole and exports exactly the members libdux imports (imports.txt).
#   dux_test(<name> SOURCES ... [INTERNAL] [LINK ...] [LABELS ...] [CASE_LABELS ...] [ENV ...] [BATCH n])
#       A GoogleTest program that links libdux and the driver (duxdriver.h) and is a
#       utility host as above. With INTERNAL it links the library's internal archive
#       (libdux_internal) instead, for tests of what the library does not export. Sources
#       see lib/libdux/ for internal headers.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/../utility_exports.cmake)

function(dux_utility_exports target)
  zt_utility_exports(${target} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/imports.txt)
endfunction()

function(dux_test name)
  cmake_parse_arguments(A "INTERNAL" "BATCH" "SOURCES;LINK;LABELS;CASE_LABELS;ENV" ${ARGN})
  if(A_INTERNAL)
    set(lib libdux_internal)
  else()
    set(lib libdux)
  endif()
  zt_test(${name} SOURCES ${A_SOURCES} LINK ${lib} duxdriver ${A_LINK}
          LABELS dux ${A_LABELS} CASE_LABELS ${A_CASE_LABELS} ENV ${A_ENV} BATCH ${A_BATCH})
  if(NOT TARGET ${name})
    return()
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/lib/libdux
                             ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  if(NOT A_INTERNAL)
    dux_utility_exports(${name})
  endif()
endfunction()
