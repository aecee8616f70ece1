/*
 * The statistics records of a DUX3 book database. Every integer is an unsigned 64-bit
 * value in native byte order; there is no version field (the book's file version covers
 * them).
 *
 * "BOOKSTATS", in the book's MAIN table, 24 bytes:
 *
 *   offset  size  field
 *        0     8  last_banlistid  id of the last ban chunk stored; ids start at 1
 *        8     8  banlist_seq     ban-list journal sequence moved into the database so far
 *       16     8  banlist_len     bytes of ban data held in the BANLIST table
 *
 * "STORESTATS", in a store's MISC table, 424 bytes:
 *
 *   offset  size  field
 *        0     8  last_objid         last object id handed out; ids start at 1
 *        8     8  journal_seq        sequence of the next metadata-journal record to replay
 *       16     8  objects            object records
 *       24     8  extents_free       free extents
 *       32     8  bytes_free         bytes in free extents
 *       40     8  extents_allocated  allocation records
 *       48     8  bytes_allocated    bytes in allocation records
 *       56     8  qtag_keys          secondary-key pairs
 *       64     8  unused             0
 *       72   176  extstat_alloc      allocations by size class
 *      248   176  extstat_free       free extents by size class
 *
 * A size-class table is 11 pairs (extents, bytes) of 16 bytes; an extent falls in the
 * first class whose exclusive upper bound exceeds its size (dux_db_extstat_level).
 */
#ifndef DUX_DUXF_DBSTATS_H
#define DUX_DUXF_DBSTATS_H

#include <stddef.h>
#include <stdint.h>

#include "dux/duxf_common.h"

#define DUXF_BOOKSTATS_KEY "BOOKSTATS"
#define DUXF_STORESTATS_KEY "STORESTATS"

typedef enum dux_db_extstat_e {
	EXTSTAT_E_small = 0, /* below 16 KiB */
	EXTSTAT_E_16k = 1,
	EXTSTAT_E_32k = 2,
	EXTSTAT_E_64k = 3,
	EXTSTAT_E_128k = 4,
	EXTSTAT_E_256k = 5,
	EXTSTAT_E_512k = 6,
	EXTSTAT_E_1m = 7,
	EXTSTAT_E_2m = 8,
	EXTSTAT_E_4m = 9,
	EXTSTAT_E_large = 10, /* 8 MiB and more */
	EXTSTAT_E__MAX = 11
} dux_db_extstat_e;

/* Extent size classes: an extent falls in the first class whose bound exceeds its size. */
#define DUX_EXTSTAT_CLASSES 11
typedef struct dux_db_extstat {
	struct {
		uint64_t extents;
		uint64_t bytes;
	} e[DUX_EXTSTAT_CLASSES];
} dux_db_extstat;

typedef struct dux_db_bookstats {
	uint64_t last_banlistid;
	uint64_t banlist_seq;
	uint64_t banlist_len;
} dux_db_bookstats;

typedef struct dux_db_storestats {
	uint64_t last_objid;
	uint64_t journal_seq;
	uint64_t objects;
	uint64_t extents_free;
	uint64_t bytes_free;
	uint64_t extents_allocated;
	uint64_t bytes_allocated;
	uint64_t qtag_keys;
	uint64_t unused;
	dux_db_extstat extstat_alloc;
	dux_db_extstat extstat_free;
} dux_db_storestats;

DUXF_STATIC_ASSERT(sizeof(dux_db_extstat) == 176, "a size-class table is 176 bytes");
DUXF_STATIC_ASSERT(sizeof(dux_db_bookstats) == 24, "BOOKSTATS is 24 bytes");
DUXF_STATIC_ASSERT(offsetof(dux_db_bookstats, banlist_len) == 16, "banlist_len at 16");
DUXF_STATIC_ASSERT(sizeof(dux_db_storestats) == 424, "STORESTATS is 424 bytes");
DUXF_STATIC_ASSERT(offsetof(dux_db_storestats, qtag_keys) == 56, "qtag_keys at 56");
DUXF_STATIC_ASSERT(offsetof(dux_db_storestats, extstat_alloc) == 72, "extstat_alloc at 72");
DUXF_STATIC_ASSERT(offsetof(dux_db_storestats, extstat_free) == 248, "extstat_free at 248");

#endif
