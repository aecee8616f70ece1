# Messages, the configuration model, categories, the loader, display and run-time changes,
# and the named choices of the configuration.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBCONFIG REQUIRED IMPORTED_TARGET libconfig)

set(DUX4_CONF_SOURCES
  msg.cc conf_param.cc conf_model.cc conf_cat.cc conf_load.cc conf_intscan.cc conf_show.cc conf_choice.cc)
list(TRANSFORM DUX4_CONF_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
list(APPEND DUX4_SOURCES ${DUX4_CONF_SOURCES})
list(APPEND DUX4_EXPORT_LISTS ${CMAKE_CURRENT_SOURCE_DIR}/conf.exports)
list(APPEND DUX4_LINK PkgConfig::LIBCONFIG)

include(${CMAKE_CURRENT_SOURCE_DIR}/tests/conf_tests.cmake)
