/*
 * The header of a DUX3 journal file: 48 bytes at offset 0, native byte order.
 *
 *   offset  size  field
 *        0    16  idstring      "DUX3 JOURNAL", NUL-padded
 *       16     4  byteorder     DUXF_BYTEORDER as the writer saw it
 *       20     4  version       DUXF_VERSION
 *       24     4  unique        the file's own unique number (also part of its name)
 *       28     4  owner_unique  the unique number of the book or store that owns it
 *       32     4  headlen       48
 *       36     4  headsize      headlen rounded up to the page size: the data area starts here
 *       40     8  filesize      total file size, a multiple of the page size
 *
 * The rest of the header page is never written. The data area [headsize, filesize) holds
 * the records (duxf_jrnrecord.h); its length is the journal's size.
 */
#ifndef DUX_DUXF_JRNHEAD_H
#define DUX_DUXF_JRNHEAD_H

#include <stddef.h>
#include <stdint.h>

#include "dux/duxf_common.h"

#define DUXF_JOURNAL_IDSTRING "DUX3 JOURNAL"
#define DUXF_JRNHEAD_LEN 48u

typedef struct dux_jrnhead {
	char idstring[DUXF_IDSTRING_LEN];
	uint32_t byteorder;
	uint32_t version;
	uint32_t unique;
	uint32_t owner_unique;
	uint32_t headlen;
	uint32_t headsize;
	uint64_t filesize;
} dux_jrnhead;

DUXF_STATIC_ASSERT(sizeof(dux_jrnhead) == DUXF_JRNHEAD_LEN, "journal header is 48 bytes");
DUXF_STATIC_ASSERT(offsetof(dux_jrnhead, owner_unique) == 28, "owner_unique at 28");
DUXF_STATIC_ASSERT(offsetof(dux_jrnhead, filesize) == 40, "filesize at 40");

#endif
