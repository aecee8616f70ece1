# libtessel takes the ztl_json_* functions from the module that loads it (which links
# libzjson), and the string-buffer and assertion functions from the process, so it
# links neither.
zt_shared_library(libtessel
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tessel_compute.cc
    ${CMAKE_CURRENT_LIST_DIR}/tessel_parse.cc
    ${CMAKE_CURRENT_LIST_DIR}/tessel_var.cc
    ${CMAKE_CURRENT_LIST_DIR}/tessel_vec.cc
  EXPORTS ${CMAKE_CURRENT_LIST_DIR}/tessel.exports)
zt_exports_test(libtessel)

zt_test(tessel_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/tessel_compile_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tests/tessel_render_test.cc
  LINK libtessel libzjson libzeltrop_support
  LABELS tessel)

# Loaded the way a module loads it: libzjson first, globally, then libtessel.
zt_test(tessel_load_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/tessel_load_test.cc
  LINK libzeltrop_support zt_testing
  LABELS tessel)
if(TARGET tessel_load_test)
  target_compile_definitions(tessel_load_test PRIVATE
    TESSEL_LIB_PATH="$<TARGET_FILE:libtessel>" ZJSON_LIB_PATH="$<TARGET_FILE:libzjson>")
  add_dependencies(tessel_load_test libtessel libzjson)
endif()

# Against python3-pystache on the subset plain mustache shares.
zt_test(tessel_pystache_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/tessel_pystache_test.cc
  LINK libtessel libzjson libzeltrop_support
  LABELS tessel)

foreach(fuzzer compile render expression)
  zt_fuzzer(tessel_${fuzzer}_fuzzer
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/tessel_${fuzzer}_fuzzer.cc
    LINK libtessel libzjson libzeltrop_support
    CORPUS ${CMAKE_CURRENT_LIST_DIR}/tests/corpus/tessel_${fuzzer})
endforeach()
