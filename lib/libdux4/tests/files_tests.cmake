# Tests of the device files. They drive the public interface of libdux4.so through the
# storage test driver; the ones that need the engine's internals (the thread helper, the
# system-call seam) link the library's internal archive instead.
if(ZT_FUZZ)
  # The parsers of outside input: state log text and device file contents.
  zt_fuzzer(dux4_statelog_fuzz SOURCES tests/statelog_fuzz.cc LINK libdux4_internal
            CORPUS tests/fuzz/statelog)
  zt_fuzzer(dux4_devfile_fuzz SOURCES tests/devfile_fuzz.cc LINK libdux4_internal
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

# The engine's internals, on the internal archive, whose system calls the seam in
# syscall_seam.cc takes first: its object is linked in front of the archive, so its
# pwrite, fsync, ... are the ones the archive's objects bind to.
add_library(dux4_syscall_seam OBJECT tests/syscall_seam.cc)
target_link_libraries(dux4_syscall_seam PUBLIC ${CMAKE_DL_LIBS})
zt_test(dux4_files_internal_test
  SOURCES tests/files_internal_test.cc ${PROJECT_SOURCE_DIR}/testing/dux4driver/dux4driver.cc
  LINK dux4_syscall_seam libdux4_internal zt_testing
  LABELS dux4 threads)
if(TARGET dux4_files_internal_test)
  target_include_directories(dux4_files_internal_test PRIVATE ${PROJECT_SOURCE_DIR}/testing/dux4driver)
endif()
