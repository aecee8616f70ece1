# Tests of libdux. They drive the library's interface through the DUX3 test driver; tests
# of what it does not export (validation) and the fuzzers link its internal archive.
if(ZT_FUZZ)
  # The parsers of outside input: configuration text.
  zt_fuzzer(dux_conf_fuzz SOURCES tests/conf_fuzz.cc LINK libdux_internal CORPUS tests/fuzz/conf
    ENV "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/testing/libconfig_lsan.supp")
  # The degradable-cache file and journal files.
  zt_fuzzer(dux_da_fuzz SOURCES tests/da_fuzz.cc LINK libdux_internal CORPUS tests/fuzz/da)
  zt_fuzzer(dux_jrnfile_fuzz SOURCES tests/jrnfile_fuzz.cc LINK libdux_internal
            CORPUS tests/fuzz/jrnfile)
  # Store heads read from data files.
  zt_fuzzer(dux_storehead_fuzz SOURCES tests/storehead_fuzz.cc LINK libdux_internal
            CORPUS tests/fuzz/storehead)
  return()
endif()
include(${PROJECT_SOURCE_DIR}/testing/duxdriver/duxdriver.cmake)

dux_test(dux_conf_test SOURCES tests/conf_test.cc)
dux_test(dux_env_test SOURCES tests/env_test.cc INTERNAL)
dux_test(dux_jrnfile_test SOURCES tests/jrnfile_test.cc)
dux_test(dux_crc32_test SOURCES tests/crc32_test.cc INTERNAL)
dux_test(dux_da_test SOURCES tests/da_test.cc)

# The book database: transactions, statistics, records, keys and read-only access. They
# reach the library's internals (table opening, space records) through the book builder.
dux_test(dux_db_test SOURCES tests/db_test.cc INTERNAL LINK duxdriver_book LABELS threads)
dux_test(dux_db_obj_test SOURCES tests/db_obj_test.cc INTERNAL LINK duxdriver_book
         LABELS threads)
dux_test(dux_db_keys_test SOURCES tests/db_keys_test.cc INTERNAL LINK duxdriver_book)
dux_test(dux_dbro_test SOURCES tests/dbro_test.cc INTERNAL LINK duxdriver_book
         CASE_LABELS threads "^DuxDbroThreads\\.")

# The journals and the environment lifecycle on real files: created environments, store
# files with O_DIRECT heads, LMDB, flock and fork across processes.
dux_test(dux_journal_test SOURCES tests/journal_test.cc LABELS threads)
dux_test(dux_banlist_test SOURCES tests/banlist_test.cc)
dux_test(dux_lifecycle_test SOURCES tests/lifecycle_test.cc INTERNAL)
dux_test(dux_create_test SOURCES tests/create_test.cc INTERNAL)
dux_test(dux_reconf_test SOURCES tests/reconf_test.cc INTERNAL)
dux_test(dux_uniques_test SOURCES tests/uniques_test.cc INTERNAL)
