# Tests of the device files. They drive the public interface of libdux4.so through the
# storage test driver; the ones that need the engine's internals (the thread helper, the
# system-call seam) link a static copy of the library's sources instead.
if(ZT_FUZZ)
  # The parsers of outside input: state log text and device file contents.
  add_library(dux4files_fuzzlib STATIC ${DUX4_SOURCES})
  target_include_directories(dux4files_fuzzlib PUBLIC
    ${PROJECT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(dux4files_fuzzlib PUBLIC ${DUX4_LINK} libzeltrop)
  zt_fuzzer(dux4_statelog_fuzz SOURCES tests/statelog_fuzz.cc LINK dux4files_fuzzlib
            CORPUS tests/fuzz/statelog)
  zt_fuzzer(dux4_devfile_fuzz SOURCES tests/devfile_fuzz.cc LINK dux4files_fuzzlib
            CORPUS tests/fuzz/devfile)
  target_compile_definitions(dux4_devfile_fuzz PRIVATE ZT_FUZZ_TMPDIR="${ZT_TEST_TMPDIR}")
  return()
endif()
include(${PROJECT_SOURCE_DIR}/testing/dux4driver/dux4driver.cmake)

dux4_test(dux4_chksum_test SOURCES tests/chksum_test.cc LINK PkgConfig::LIBXXHASH LABELS dux4)
dux4_test(dux4_book_test SOURCES tests/book_test.cc LABELS dux4)
dux4_test(dux4_store_test SOURCES tests/store_test.cc LABELS dux4)
dux4_test(dux4_banjrn_test SOURCES tests/banjrn_test.cc LABELS dux4 threads)
dux4_test(dux4_banfile_test SOURCES tests/banfile_test.cc LABELS dux4 threads)
dux4_test(dux4_statelog_test SOURCES tests/statelog_test.cc LABELS dux4 threads)

# The engine's internals, on a static copy of the library whose system calls go through
# the seam in syscall_seam.cc.
find_package(Threads REQUIRED)
add_library(dux4files_testlib STATIC ${DUX4_SOURCES})
target_include_directories(dux4files_testlib PUBLIC
  ${PROJECT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(dux4files_testlib PUBLIC ${DUX4_LINK} libzeltrop_support Threads::Threads)
zt_test(dux4_files_internal_test
  SOURCES tests/files_internal_test.cc tests/syscall_seam.cc ${PROJECT_SOURCE_DIR}/testing/dux4driver/dux4driver.cc
  LINK dux4files_testlib ${CMAKE_DL_LIBS}
  LABELS dux4 threads)
if(TARGET dux4_files_internal_test)
  target_include_directories(dux4_files_internal_test PRIVATE ${PROJECT_SOURCE_DIR}/testing/dux4driver)
endif()
