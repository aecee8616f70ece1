# Tests of messages, the configuration model, categories, loader, display and choices.
dux4_test(dux4_conf_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/msg_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/conf_param_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/conf_load_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/conf_show_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/conf_model_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/conf_threads_test.cc
  LABELS dux4
  CASE_LABELS threads "^Dux4(Conf|Msg)Threads\\.")
if(TARGET dux4_conf_test)
  target_compile_definitions(dux4_conf_test PRIVATE
    DUX4_CONF_SAMPLES="${CMAKE_CURRENT_SOURCE_DIR}/tests/samples"
    DUX4_EXAMPLE_CONF="${PROJECT_SOURCE_DIR}/examples/dux4.conf")
endif()
zt_fuzzer(dux4_conf_fuzzer
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/conf_fuzz.cc
  LINK libdux4
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz_conf_corpus
  SECONDS 20)
if(TARGET dux4_conf_fuzzer)
  dux4_utility_exports(dux4_conf_fuzzer)
endif()
if(TEST fuzz.dux4_conf_fuzzer)
  set_tests_properties(fuzz.dux4_conf_fuzzer PROPERTIES ENVIRONMENT
    "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/testing/libconfig_lsan.supp")
endif()
