/*
 * The space records of a DUX3 store: the whole keys of its free-extent and allocation
 * tables (the values are empty). Native byte order; offsets and sizes are multiples of
 * the store's alignment and sizes are greater than 0.
 *
 * Extent, 16 bytes (keys of FREE_OFFSET and FREE_SIZE):
 *
 *   offset  size  field
 *        0     8  offset  byte offset in the store's data file
 *        8     8  size    bytes
 *
 * Allocation, 32 bytes (keys of ALLOC_OBJOFF and ALLOC_OFFSET): maps the object bytes
 * objoff .. objoff + ext.size - 1 onto the file bytes from ext.offset on.
 *
 *   offset  size  field
 *        0     8  objid   object id, greater than 0
 *        8     8  objoff  offset within the object's data
 *       16    16  ext     where the piece lies in the file
 *
 * Both sizes are multiples of 8 and the values empty, so every node of these tables is a
 * multiple of 8 bytes and the keys lie 8-byte aligned in the database pages.
 */
#ifndef DUX_DUXF_DBSPACE_H
#define DUX_DUXF_DBSPACE_H

#include <stddef.h>
#include <stdint.h>

#include "dux/duxf_common.h"

typedef struct dux_db_ext {
	uint64_t offset;
	uint64_t size;
} dux_db_ext;

typedef struct dux_db_alloc {
	uint64_t objid;
	uint64_t objoff;
	dux_db_ext ext;
} dux_db_alloc;

DUXF_STATIC_ASSERT(sizeof(dux_db_ext) == 16, "an extent record is 16 bytes");
DUXF_STATIC_ASSERT(sizeof(dux_db_alloc) == 32, "an allocation record is 32 bytes");
DUXF_STATIC_ASSERT(offsetof(dux_db_alloc, ext) == 16, "ext at 16");

#endif
