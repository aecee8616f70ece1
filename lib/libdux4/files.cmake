# Device files: file and thread helpers, checksums, book, store, ban journal, ban file and
# state log. Checksums use xxHash (XXH3-64) and ISA-L (the CRC-64 and CRC-32 variants).
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBXXHASH REQUIRED IMPORTED_TARGET libxxhash)
find_library(DUX4_ISAL_LIBRARY NAMES isal REQUIRED)

set(DUX4_FILES_SOURCES
  fdset.cc bgthread.cc devfile.cc chksum.cc
  bookhdr.cc book.cc store.cc banjrn.cc banfile.cc statelog.cc)
list(TRANSFORM DUX4_FILES_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
list(APPEND DUX4_SOURCES ${DUX4_FILES_SOURCES})
list(APPEND DUX4_EXPORT_LISTS ${CMAKE_CURRENT_SOURCE_DIR}/files.exports)
list(APPEND DUX4_LINK PkgConfig::LIBXXHASH ${DUX4_ISAL_LIBRARY})

include(${CMAKE_CURRENT_SOURCE_DIR}/tests/files_tests.cmake)
