# Tests of libdux. They drive the library's interface through the DUX3 test driver; tests
# of what it does not export (validation) link a static copy of its sources.
add_library(libdux_internal STATIC ${DUX_SOURCES})
target_include_directories(libdux_internal PUBLIC
  ${PROJECT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(libdux_internal PUBLIC ${DUX_LINK} libzeltrop)

if(ZT_FUZZ)
  return()
endif()
include(${PROJECT_SOURCE_DIR}/testing/duxdriver/duxdriver.cmake)
