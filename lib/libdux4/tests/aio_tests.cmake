# Tests of the bitmaps, slot-index lists and I/O engines. The engines' internals (the
# request core and its result seam, the slot-index lists) are hidden in libdux4.so, so the
# tests link the library's internal archive.
zt_fuzzer(dux4_iouring_disable_fuzz SOURCES tests/iouring_disable_fuzz.cc
          LINK libdux4_internal CORPUS tests/fuzz/iouring_disable SECONDS 10)
if(ZT_FUZZ)
  return()
endif()

zt_test(dux4_zbm_test SOURCES tests/zbm_test.cc LINK libdux4_internal LABELS dux4)
zt_test(dux4_slist_test SOURCES tests/slist_test.cc LINK libdux4_internal LABELS dux4 threads)
zt_test(dux4_aio_core_test SOURCES tests/aio_core_test.cc LINK libdux4_internal LABELS dux4)
# The system-call seam (files_tests.cmake) goes in front of the archive: io_submit
# answers as a test arranges.
zt_test(dux4_aio_engine_test SOURCES tests/aio_engine_test.cc
  LINK dux4_syscall_seam libdux4_internal LABELS dux4 threads)

# The public interface through libdux4.so and the storage test driver.
include(${PROJECT_SOURCE_DIR}/testing/dux4driver/dux4driver.cmake)
dux4_test(dux4_aio_public_test SOURCES tests/aio_public_test.cc LABELS dux4)
if(TARGET dux4_aio_public_test)
  target_compile_definitions(dux4_aio_public_test PRIVATE DUX4_SO_PATH="$<TARGET_FILE:libdux4>")
  target_link_libraries(dux4_aio_public_test PRIVATE zt_testing)
endif()
