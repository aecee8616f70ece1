/*
 * Store file format: the bodies of cached objects of one book.
 *
 * File layout: header page at offset 0 (the header, then zero bytes up to 4096), then
 * the data area from headsize to filesize. Offsets in 4096-byte units handed around for
 * a store count from the start of the data area, not of the file.
 *
 * dux4f_store_header (96 bytes at offset 0, native byte order):
 *
 *   offset  size  field
 *        0    32  idstring       "DUX4 STORE", NUL-padded
 *       32     4  byteorder      0x12345678
 *       36     4  version        4007
 *       40     4  version_minor  1 (0 in older files, upgraded on open)
 *       44     4  padding        0
 *       48     8  headsize       4096 (a header of whole pages is accepted)
 *       56     8  filesize       configured size rounded down to 4096; the data area
 *                                (filesize - headsize) is at least one page and at
 *                                most DUX4F_STORE_MAX_DATA
 *       64     4  maintenance    0; set by the storage tool around a resize
 *       68     4  chksum_algo    data checksum algorithm 0..3 (DUX4F_STORE_CHKSUM_*)
 *       72     8  unique         random non-zero identity of the store
 *       80     8  book_unique    unique of the book the store belongs to
 *       88     8  chksum         XXH3-64 of bytes 0..87
 */
#ifndef DUX4_DUX4F_STORE_H
#define DUX4_DUX4F_STORE_H

#include <stdint.h>

#include "dux4/dux4f_common.h"

#define DUX4F_STORE_IDSTRING "DUX4 STORE"
#define DUX4F_STORE_VERSION 4007u
#define DUX4F_STORE_VERSION_MINOR 1u
/* Largest data area: 2^44 - 1 pages, the range of a 44-bit page offset. */
#define DUX4F_STORE_MAX_DATA 0xfffffffffff000ull

/* Store data checksum algorithms as numbered in the header; the configuration's named
 * choices (dux4l_choice.h) take their numbers from here. */
#define DUX4F_STORE_CHKSUM_XXH3 0
#define DUX4F_STORE_CHKSUM_CRC64 1
#define DUX4F_STORE_CHKSUM_CRC32 2
#define DUX4F_STORE_CHKSUM_CRC32C 3
#define DUX4F_STORE_CHKSUM_ALGOS 4

typedef struct dux4f_store_header {
	char idstring[DUX4F_IDSTRING_LEN];
	uint32_t byteorder;
	uint32_t version;
	uint32_t version_minor;
	uint32_t padding;
	uint64_t headsize;
	uint64_t filesize;
	uint32_t maintenance;
	uint32_t chksum_algo;
	uint64_t unique;
	uint64_t book_unique;
	uint64_t chksum;
} dux4f_store_header;

DUX4F_STATIC_ASSERT(sizeof(dux4f_store_header) == 96, "store header is 96 bytes");

#endif
