# Tests of the bitmaps, slot-index lists and I/O engines. The engines' internals (the
# request core and its result seam, the slot-index lists) are hidden in libdux4.so, so the
# tests link a static copy of the library's sources.
find_package(Threads REQUIRED)
if(ZT_FUZZ)
  add_library(dux4aio_fuzzlib STATIC ${DUX4_SOURCES})
  target_include_directories(dux4aio_fuzzlib PUBLIC
    ${PROJECT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(dux4aio_fuzzlib PUBLIC ${DUX4_LINK} libzeltrop Threads::Threads)
  zt_fuzzer(dux4_iouring_disable_fuzz SOURCES tests/iouring_disable_fuzz.cc
            LINK dux4aio_fuzzlib CORPUS tests/fuzz/iouring_disable SECONDS 10)
  return()
endif()
add_library(dux4aio_testlib STATIC ${DUX4_SOURCES})
target_include_directories(dux4aio_testlib PUBLIC
  ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/testing ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(dux4aio_testlib PUBLIC ${DUX4_LINK} libzeltrop_support Threads::Threads)

zt_test(dux4_zbm_test SOURCES tests/zbm_test.cc LINK dux4aio_testlib LABELS dux4)
zt_test(dux4_slist_test SOURCES tests/slist_test.cc LINK dux4aio_testlib LABELS dux4 threads)
zt_test(dux4_aio_core_test SOURCES tests/aio_core_test.cc LINK dux4aio_testlib LABELS dux4)
zt_test(dux4_aio_engine_test SOURCES tests/aio_engine_test.cc LINK dux4aio_testlib LABELS dux4 threads)

# The public interface through libdux4.so and the storage test driver.
include(${PROJECT_SOURCE_DIR}/testing/dux4driver/dux4driver.cmake)
dux4_test(dux4_aio_public_test SOURCES tests/aio_public_test.cc LABELS dux4)
if(TARGET dux4_aio_public_test)
  target_compile_definitions(dux4_aio_public_test PRIVATE DUX4_SO_PATH="$<TARGET_FILE:libdux4>")
  target_link_libraries(dux4_aio_public_test PRIVATE zt_testing)
endif()
