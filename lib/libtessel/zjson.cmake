# libzjson takes the string-buffer and assertion functions from the process that loads it
# (the host; libzeltrop_support in tests), so it links no utility library.
zt_shared_library(libzjson
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/zjson_decode.cc
    ${CMAKE_CURRENT_LIST_DIR}/zjson_index.cc
    ${CMAKE_CURRENT_LIST_DIR}/zjson_labels.cc
    ${CMAKE_CURRENT_LIST_DIR}/zjson_nav.cc
    ${CMAKE_CURRENT_LIST_DIR}/zjson_number.cc
    ${CMAKE_CURRENT_LIST_DIR}/zjson_parser.cc
    ${CMAKE_CURRENT_LIST_DIR}/zjson_print.cc
    ${CMAKE_CURRENT_LIST_DIR}/zjson_stage1.cc
    ${CMAKE_CURRENT_LIST_DIR}/zjson_stage1_scalar.cc
    ${CMAKE_CURRENT_LIST_DIR}/zjson_stage1_avx2.cc
    ${CMAKE_CURRENT_LIST_DIR}/zjson_stage1_avx512.cc
  EXPORTS ${CMAKE_CURRENT_LIST_DIR}/zjson.exports)
zt_exports_test(libzjson)
# The library runs on any x86-64; these classifiers are called only on processors that
# have what they are built for (zjson_stage1.cc chooses at run time).
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/zjson_stage1_avx2.cc
  PROPERTIES COMPILE_OPTIONS "-mavx2;-mpclmul;-mpopcnt;-mbmi")
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/zjson_stage1_avx512.cc
  PROPERTIES COMPILE_OPTIONS "-mavx512f;-mavx512bw;-mavx512vbmi;-mavx512vbmi2;-mavx2;-mpclmul;-mpopcnt;-mbmi")
# The parse loops and the label linking keep their values in scalar registers: packing
# pairs of them into vector registers made every token wait on a store and a reload through
# the stack.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/zjson_parser.cc
  ${CMAKE_CURRENT_LIST_DIR}/zjson_labels.cc PROPERTIES COMPILE_OPTIONS "-fno-tree-slp-vectorize")

# The large documents the tests parse are generated (tests/zjson_corpus.h).
find_package(Threads REQUIRED)
zt_test(zjson_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/zjson_index_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tests/zjson_parser_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tests/zjson_read_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tests/zjson_read_all.cc
    ${CMAKE_CURRENT_LIST_DIR}/tests/zjson_threads_test.cc
  LINK libzjson libzeltrop_support Threads::Threads
  LABELS zjson BATCH 4
  CASE_LABELS threads "^ZjsonThreads\\.")

# The two-stage parser against the one-pass parser, on every instruction-set path.
zt_test(zjson_paths_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/zjson_paths_test.cc
  LINK libzjson_internal libzeltrop_support
  LABELS zjson BATCH 2)
if(TARGET zjson_paths_test)
  target_compile_definitions(zjson_paths_test PRIVATE
    ZJSON_TEST_DIR="${CMAKE_CURRENT_LIST_DIR}/tests")
endif()

# Each classifier of the first stage against the portable one, the string decoder and
# the number conversion.
zt_test(zjson_leaves_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/zjson_leaves_test.cc
  LINK libzjson_internal libzeltrop_support
  LABELS zjson BATCH 4)

# Loaded the way the host loads it: only the stand-in for the host's functions is linked.
zt_test(zjson_load_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/zjson_load_test.cc
  LINK libzeltrop_support zt_testing
  LABELS zjson)
if(TARGET zjson_load_test)
  target_compile_definitions(zjson_load_test PRIVATE ZJSON_LIB_PATH="$<TARGET_FILE:libzjson>")
  add_dependencies(zjson_load_test libzjson)
endif()

zt_fuzzer(zjson_fuzzer
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/zjson_fuzzer.cc
    ${CMAKE_CURRENT_LIST_DIR}/tests/zjson_read_all.cc
  LINK libzjson_internal libzeltrop_support
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/tests/corpus/zjson)

# Stored indexes: what attaches reads like a parse's index (search agrees with iteration,
# printing and parsing again gives the same index).
zt_fuzzer(zjson_index_fuzzer
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/zjson_index_fuzzer.cc
    ${CMAKE_CURRENT_LIST_DIR}/tests/zjson_read_all.cc
  LINK libzjson libzeltrop_support
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/tests/corpus/zjson_index)
