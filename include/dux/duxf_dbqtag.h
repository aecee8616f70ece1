/*
 * The secondary-key record of a DUX3 store: the whole key of both RTAG_KEYS (ordered by
 * hash, then objid) and RTAG_OBJID (ordered by objid, then hash); the values are empty.
 * 24 bytes, native byte order.
 *
 *   offset  size  field
 *        0     8  objid  object id, greater than 0
 *        8    16  hash   the secondary key's hash, supplied by the host
 */
#ifndef DUX_DUXF_DBQTAG_H
#define DUX_DUXF_DBQTAG_H

#include <stddef.h>
#include <stdint.h>

#include "dux/duxf_common.h"

#define DUXF_QTAG_HASHLEN 16

typedef struct dux_db_qtag {
	uint64_t objid;
	uint8_t hash[DUXF_QTAG_HASHLEN];
} dux_db_qtag;

DUXF_STATIC_ASSERT(sizeof(dux_db_qtag) == 24, "a secondary-key record is 24 bytes");
DUXF_STATIC_ASSERT(offsetof(dux_db_qtag, hash) == 8, "hash at 8");

#endif
