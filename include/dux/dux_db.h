/*
 * DUX3 book database: the statistics records kept with every transaction, the host's
 * failure hook and the database's error texts.
 *
 * Both statistics records are stored as laid out here, every integer an unsigned 64-bit
 * value in native byte order: "BOOKSTATS" (24 bytes) in a book's MAIN table, "STORESTATS"
 * (424 bytes) in a store's MISC table.
 */
#ifndef DUX_DUX_DB_H
#define DUX_DUX_DB_H

#include <stdint.h>

#include "dux/dux_da.h"
#include "dux/duxf_common.h"
#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

struct dux_book;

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

DUXF_STATIC_ASSERT(sizeof(dux_db_bookstats) == 24, "BOOKSTATS is 24 bytes");
DUXF_STATIC_ASSERT(sizeof(dux_db_storestats) == 424, "STORESTATS is 424 bytes");

/* The host's hook, called before a database error stops the process; starts NULL. */
typedef void *dux_db_f(struct dux_book *book, const char *origin, dux_da_source source, int err);
ZT_API extern dux_db_f *DUX_Fail_Func;

/* The database's text for an error code; never NULL. */
ZT_API const char *dux_mdb_strerror(int err);

ZT_END_DECLS

#endif
