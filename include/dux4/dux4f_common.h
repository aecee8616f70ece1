/*
 * Shared ground of every DUX4 device file (book, store, ban file).
 *
 * A device file is written in the machine's native byte order and begins with a
 * 4096-byte header page:
 *
 *   offset  size  field
 *        0    32  idstring      NUL-padded identity text of the file kind
 *       32     4  byteorder     DUX4F_BYTEORDER as the writer saw it
 *       36     4  version       major version of the file kind
 *       40     4  version_minor 1; files of minor version 0 are rewritten as 1 on open
 *       44     4  padding       0
 *       48     8  headsize      DUX4F_PAGE
 *       56     8  filesize      bytes of the file that belong to the device
 *      ...        kind-specific fields
 *     last     8  chksum        XXH3-64 of every header byte before it
 *
 * The rest of the header page is zero. Every transfer through an O_DIRECT descriptor
 * moves whole DUX4F_PAGE pages at page-aligned offsets from page-aligned memory.
 */
#ifndef DUX4_DUX4F_COMMON_H
#define DUX4_DUX4F_COMMON_H

#include <stdint.h>

#define DUX4F_PAGE 4096
#define DUX4F_BYTEORDER 0x12345678u
#define DUX4F_IDSTRING_LEN 32

#ifdef __cplusplus
#define DUX4F_STATIC_ASSERT(e, what) static_assert(e, what)
#else
#define DUX4F_STATIC_ASSERT(e, what) _Static_assert(e, what)
#endif

#endif
