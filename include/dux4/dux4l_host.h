/*
 * What the driver of the DUX4 engine (the host's storage glue, or the storage tool) hands
 * to the library: lock statistics classes, an optional thread maker, counter sets that the
 * library updates by field name, and callbacks.
 *
 * The driver's order: statistics classes (DUX4L_set_zsync_zsc); configuration, books and
 * stores; slot machine start; I/O panic and liberator callbacks; per store the sniper, then
 * its allocator; freeze or destroy the slot machine before closing its book.
 *
 * Counter sets are plain memory owned by the driver. A book, store or ban journal opened
 * without one allocates a private zero-filled set; an LRU list must be given one. Fields
 * named c_* only grow, g_* are gauges. Unless the updating code says otherwise, updates are
 * plain additions under the lock the updater holds; read them as approximate values.
 */
#ifndef DUX4_DUX4L_HOST_H
#define DUX4_DUX4L_HOST_H

#include <pthread.h>
#include <stdint.h>

#include "zeltrop/zdefs.h"
#include "zeltrop/zsync.h"
#include "zeltrop/ztim.h"

ZT_BEGIN_DECLS

/* ---- Threads -------------------------------------------------------------------------- */

/* A background thread's body. `calldown_priv` is the thread maker's per-thread value
 * (NULL for a thread made without a thread maker). */
typedef void *DUX4L_bgthread_f(void *priv, void *calldown_priv);
/* Must start a joinable thread, store its handle in *thread and run func(priv, calldown)
 * in it; the library joins it with pthread_join. The thread maker names the thread. */
typedef void DUX4L_bgthread_create_f(pthread_t *thread, const char *name, DUX4L_bgthread_f *func,
				     void *priv);
/* Called by long-running library threads about once a second, no library lock held. */
typedef void DUX4L_bgthread_idle_f(void *calldown_priv);

typedef struct dux4l_threadmaker {
	DUX4L_bgthread_create_f *create;
	DUX4L_bgthread_idle_f *idle; /* may be NULL */
} dux4l_threadmaker;

/* ---- Counter sets ----------------------------------------------------------------------- */

/* The latency and traffic counters of one asynchronous I/O engine (a store's engines add
 * into the store's set; a book's checkpoint writer uses four of the book's own). */
#define DUX4L_ZSC_AIO_FIELDS                                                                       \
	uint64_t g_io_running;                                                                     \
	uint64_t g_io_running_read;                                                                \
	uint64_t g_io_running_write;                                                               \
	uint64_t g_io_running_bytes;                                                               \
	uint64_t g_io_running_bytes_read;                                                          \
	uint64_t g_io_running_bytes_write;                                                         \
	uint64_t c_io_finished;                                                                    \
	uint64_t c_io_finished_read;                                                               \
	uint64_t c_io_finished_write;                                                              \
	uint64_t c_io_finished_bytes;                                                              \
	uint64_t c_io_finished_bytes_read;                                                         \
	uint64_t c_io_finished_bytes_write;                                                        \
	uint64_t c_io_limited;                                                                     \
	uint64_t c_io_retried; /* atomic additions */                                              \
	uint64_t g_io_queued;                                                                      \
	uint64_t g_io_queued_read;                                                                 \
	uint64_t g_io_queued_write;                                                                \
	uint64_t g_io_blocked;                                                                     \
	uint64_t g_io_blocked_read;                                                                \
	uint64_t g_io_blocked_write;                                                               \
	uint64_t c_io_read_10us;                                                                   \
	uint64_t c_io_write_10us;                                                                  \
	uint64_t c_io_read_100us;                                                                  \
	uint64_t c_io_write_100us;                                                                 \
	uint64_t c_io_read_1000us;                                                                 \
	uint64_t c_io_write_1000us;                                                                \
	uint64_t c_io_read_10000us;                                                                \
	uint64_t c_io_write_10000us;                                                               \
	uint64_t c_io_read_100000us;                                                               \
	uint64_t c_io_write_100000us;                                                              \
	uint64_t c_io_read_1000000us;                                                              \
	uint64_t c_io_write_1000000us;                                                             \
	uint64_t c_io_read_1000000us_up;                                                           \
	uint64_t c_io_write_1000000us_up;

/* Per book. */
typedef struct ZSC_dux4_book {
	/* book device */
	uint64_t c_io_read_bytes;
	/* slot supply and journal */
	uint64_t g_slots_used;
	uint64_t g_slots_unused;
	uint64_t c_freeslot_queued;
	uint64_t g_freeslot_queue;
	uint64_t c_submitslot_queued;
	uint64_t g_submitslot_queue;
	uint64_t c_io_write_bytes; /* journal bytes + slot table bytes */
	uint64_t c_io_write_journal_bytes;
	uint64_t c_io_write_journal_slots;
	uint64_t c_io_write_journal_slots_padding;
	/* checkpoints */
	uint64_t c_checkpoint;
	uint64_t g_dirty_blocks;
	uint64_t g_io_write_slot_table;
	uint64_t g_io_write_slot_table_bytes;
	uint64_t c_io_write_slot_table_bytes;
	uint64_t c_io_retried;
	/* objects */
	uint64_t g_objects;
	uint64_t g_unreachable_objects;
	uint64_t g_varyspec;
	/* qtag index */
	uint64_t g_qtag_keys; /* atomic additions with a full barrier */
	uint64_t g_qtag_nodes;
	uint64_t g_qtag_bytes;
	/* liberator */
	uint64_t c_objects_liberated;
	uint64_t c_slot_liberation_failure;
} ZSC_dux4_book;

/* Per store. */
typedef struct ZSC_dux4_store {
	DUX4L_ZSC_AIO_FIELDS
	/* objects and space */
	uint64_t g_objects;
	uint64_t g_allocations;
	uint64_t g_bytes_used;
	uint64_t g_bytes_unused;
	uint64_t g_slist_usage;
	/* allocator */
	uint64_t c_allocation_success;
	uint64_t c_allocation_success_truncated;
	uint64_t c_allocation_failure;
	uint64_t c_allocation_failure_timeout;
	uint64_t c_allocation_failure_noslot;
	uint64_t g_allocation_queue;
	uint64_t c_allocation_queued;
	/* segments */
	uint64_t c_segment_remap;
	uint64_t c_segment_remap_fail;
	uint64_t c_segment_prune;
	uint64_t c_segment_prune_fail;
	uint64_t c_segment_pruned_objects;
	uint64_t g_mapped_segments;
	/* reserve of mapped free space, by size class */
	uint64_t g_reserve_bytes;
	uint64_t g_reserve_map_usage;
	uint64_t g_reserve_class_0;
	uint64_t g_reserve_class_1;
	uint64_t g_reserve_class_2;
	uint64_t g_reserve_class_3;
	uint64_t g_reserve_class_4;
	uint64_t g_reserve_class_5;
	uint64_t g_reserve_class_6;
	uint64_t g_reserve_class_7;
	uint64_t g_reserve_class_8;
	uint64_t g_reserve_class_9;
	uint64_t g_reserve_class_10;
	uint64_t g_reserve_class_11;
} ZSC_dux4_store;

/* Per ban journal; all gauges. */
typedef struct ZSC_dux4_banjrn {
	uint64_t g_space;          /* free ring bytes */
	uint64_t g_bans;           /* journalled bans the host still holds */
	uint64_t g_bytes;          /* their data bytes */
	uint64_t g_overflow_bans;  /* bans dropped to make room */
	uint64_t g_overflow_bytes; /* their data bytes */
} ZSC_dux4_banjrn;

/* Per LRU list; relaxed atomic additions unless noted. */
typedef struct ZSC_dux4_lru {
	uint64_t g_bytes; /* plain store */
	uint64_t g_length;
	uint64_t c_eviction;
	uint64_t c_rejection;
	uint64_t c_reorder;
	uint64_t c_promotion;
	uint64_t c_reorder_busy;
	uint64_t c_capacity_error;
	uint64_t c_reset;
	uint64_t c_merge;
	uint64_t c_compaction; /* plain addition by the compacter thread only */
	uint64_t c_yield;
} ZSC_dux4_lru;

/* ---- Callbacks ------------------------------------------------------------------------- */

/* Called once with the text of the first fatal write error of a book or ban journal (at
 * once when installed after the error). */
typedef void DUX4L_iopanic_f(const char *text, void *priv);

/* Writes up to `max` object slot indexes to evict into `idx` and returns their number. */
typedef uint32_t DUX4L_slot_liberator_f(uint32_t max, uint32_t *idx, void *priv,
					void *calldown_priv);

/* Evicts the object with this 32-byte hash and head slot; non-zero when it did, after which
 * the host no longer uses its extents. */
typedef int DUX4L_snipe_f(const uint8_t *hash, unsigned hashlen, uint32_t slotidx, void *priv,
			  void *calldown_priv);

/* Answers of the populate callback. */
typedef enum dux4l_popresult_e {
	dux4l_pop_corrupt_book = 0, /* stop: the book is corrupt; the start fails */
	dux4l_pop_drop = 1,         /* do not keep this object */
	dux4l_pop_keep = 2,         /* keep and account this object */
	dux4l_pop_flushed = 3       /* the only answer to the final call (obj NULL) */
} dux4l_popresult_e;

struct dux4f_obj;
/* Called at start for every live object of an online store from up to `startup_threads`
 * workers at once, then once per worker with `obj` NULL and `t_ban` 0. */
typedef dux4l_popresult_e DUX4L_populate_f(unsigned workerid, const struct dux4f_obj *obj,
					   ztim_real t_ban, void *priv, void *calldown_priv);

/* One slot carrying a walked qtag: 0 goes on. Runs with a qtag root's mutex held; it must
 * not call back into the index. */
typedef int dux4l_qtag_iter_f(uint32_t slotidx, unsigned keyno, void *priv);

/* The 64-bit word an object embeds to take part in an LRU list; accessed atomically. */
typedef uint64_t dux4l_lru_entry;
#define DUX4L_LRU_ENTRY_UNDEF 0xffffffffffffffffULL

typedef enum dux4l_lru_consider_e {
	DUX4L_LRU_ABORT = 0,   /* end the walk */
	DUX4L_LRU_REJECT = 1,  /* leave this object, go on */
	DUX4L_LRU_PROMOTE = 2, /* move this object to the newest end */
	DUX4L_LRU_PICK = 3     /* evict this object: it leaves the list */
} dux4l_lru_consider_e;

typedef dux4l_lru_consider_e dux4l_lru_consider_f(dux4l_lru_entry *entry, void *priv);

ZT_END_DECLS

#endif
