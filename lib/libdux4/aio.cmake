# Bitmaps, slot-index lists and the asynchronous I/O engines (native AIO through the raw
# system calls, io_uring through liburing, multi-channel, and the store wrapper).
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBURING REQUIRED IMPORTED_TARGET liburing)

set(DUX4_AIO_SOURCES
  zbm.cc slist.cc
  aio.cc aio_core.cc aio_linux.cc aio_uring.cc aio_uring_probe.cc aio_multi.cc aio_store.cc)
list(TRANSFORM DUX4_AIO_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
list(APPEND DUX4_SOURCES ${DUX4_AIO_SOURCES})
list(APPEND DUX4_EXPORT_LISTS ${CMAKE_CURRENT_SOURCE_DIR}/aio.exports)
list(APPEND DUX4_LINK PkgConfig::LIBURING)

include(${CMAKE_CURRENT_SOURCE_DIR}/tests/aio_tests.cmake)
