# Tests of messages, the configuration model, categories, loader, display and choices.
dux4_test(dux4_conf_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/msg_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/conf_param_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/conf_load_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/conf_show_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/conf_model_test.cc
  LABELS dux4)
if(TARGET dux4_conf_test)
  target_compile_definitions(dux4_conf_test PRIVATE
    DUX4_CONF_SAMPLES="${CMAKE_CURRENT_SOURCE_DIR}/tests/samples")
endif()
dux4_test(dux4_conf_threads_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/conf_threads_test.cc
  LABELS dux4 threads)
