# Tests of messages, the configuration model, categories, loader, display and choices.
dux4_test(dux4_conf_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/msg_test.cc
  LABELS dux4)
