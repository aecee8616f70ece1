/*
 * The head of a DUX3 store data file: 56 bytes at offset 0, native byte order.
 *
 *   offset  size  field
 *        0    16  idstring     "DUX3 STORAGE", NUL-padded
 *       16     4  byteorder    DUXF_BYTEORDER as the writer saw it
 *       20     4  version      DUXF_VERSION
 *       24     4  unique       the store's unique number, random at creation
 *       28     4  unique_book  the unique number of the book that created the store
 *       32     4  align        the store's alignment: a power of two, at least 4096
 *       36     4  headlen      56
 *       40     4  headsize     headlen rounded up to align: the length of the head block
 *       44     4  (padding)    0
 *       48     8  filesize     the store size rounded down to align
 *
 * The head block is zero after these 56 bytes; object data lives in [headsize, filesize).
 */
#ifndef DUX_DUXF_STOREHEAD_H
#define DUX_DUXF_STOREHEAD_H

#include <stddef.h>
#include <stdint.h>

#include "dux/duxf_common.h"

#define DUXF_STORE_IDSTRING "DUX3 STORAGE"
#define DUXF_STOREHEAD_LEN 56u

typedef struct dux_storehead {
	char idstring[DUXF_IDSTRING_LEN];
	uint32_t byteorder;
	uint32_t version;
	uint32_t unique;
	uint32_t unique_book;
	uint32_t align;
	uint32_t headlen;
	uint32_t headsize;
	uint32_t padding;
	uint64_t filesize;
} dux_storehead;

DUXF_STATIC_ASSERT(sizeof(dux_storehead) == DUXF_STOREHEAD_LEN, "store head is 56 bytes");
DUXF_STATIC_ASSERT(offsetof(dux_storehead, unique_book) == 28, "unique_book at 28");
DUXF_STATIC_ASSERT(offsetof(dux_storehead, headsize) == 40, "headsize at 40");
DUXF_STATIC_ASSERT(offsetof(dux_storehead, filesize) == 48, "filesize at 48");

#endif
