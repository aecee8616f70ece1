/*
 * LRU list: the approximate eviction order of cached objects, for the host's storage glue.
 * Each object embeds one dux4l_lru_entry; insert, touch, remove and pick run
 * from any threads without a lock. A global sequence counter hands out positions in blocks
 * of 64 chained from oldest to newest; within a block consecutive positions are spread
 * eight cache lines apart (unless linear ordering is asked for). Emptied blocks are
 * recycled by a background compacter; sparse blocks (16 objects or fewer) are merged into
 * the next younger one on the spot. Nothing is persisted.
 *
 * An object's address must have its two low bits clear. A picked entry has left the list
 * and belongs to the caller; a remove must not race with a pick that may evict the same
 * object. Counters go to the ZSC_dux4_lru given at creation.
 */
#ifndef DUX4_DUX4L_LRU_H
#define DUX4_DUX4L_LRU_H

#include <stdint.h>

#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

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

typedef enum dux4l_lru_result_e {
	DUX4L_LRU_AGAIN = -2,    /* touch: another thread holds the object; nothing changed */
	DUX4L_LRU_CAPACITY = -1, /* no room for a new position; nothing changed */
	DUX4L_LRU_OK = 0
} dux4l_lru_result_e;

typedef struct dux4l_lru dux4l_lru;

#define DUX4L_LRU_PICK_STATE_MAGIC 0x6788c462u

/* One pick walk, in the caller's memory. */
typedef struct dux4l_lru_pick_state {
	uint32_t magic;
	uint32_t random; /* the walk's order of positions within a block */
	uint32_t seq;    /* positions tried in the current block */
	uint32_t c_eviction;
	uint32_t c_rejection;
	uint32_t c_reset;
	uint32_t c_promotion;
	uint32_t c_capacity_error;
	uint32_t block;
	uint32_t base_seq;
	dux4l_lru *lru;
} dux4l_lru_pick_state;

/* Room for about max_length objects (at most 0xffffffff); stat must not be NULL. Starts the
 * compacter thread. */
ZT_API dux4l_lru *DUX4L_LRU_New(uint64_t max_length, ZSC_dux4_lru *stat, int linear_ordering);
/* Stops the compacter and frees the list; clears *plru. Listed entries are not touched. */
ZT_API void DUX4L_LRU_Destroy(dux4l_lru **plru);
/* Lists an unlisted entry at the newest end: OK or CAPACITY. */
ZT_API dux4l_lru_result_e DUX4L_LRU_Insert(dux4l_lru *lru, dux4l_lru_entry *entry);
/* Moves a listed entry to the newest end: OK, AGAIN or CAPACITY. */
ZT_API dux4l_lru_result_e DUX4L_LRU_Touch(dux4l_lru *lru, dux4l_lru_entry *entry);
/* Unlists a listed entry, waiting for a thread that holds it for a moment. */
ZT_API void DUX4L_LRU_Remove(dux4l_lru *lru, dux4l_lru_entry *entry);
ZT_API void DUX4L_LRU_Pick_Init(dux4l_lru *lru, dux4l_lru_pick_state *state);
/* Walks from the oldest end asking `consider` about each object: the first one picked
 * (now unlisted), or NULL at the end of the list or on abort. A later call goes on. */
ZT_API dux4l_lru_entry *DUX4L_LRU_Pick(dux4l_lru_pick_state *state, dux4l_lru_consider_f *consider,
				       void *priv);
/* Adds the walk's counts to the list's counters. */
ZT_API void DUX4L_LRU_Pick_Fini(dux4l_lru_pick_state *state);
/* Wakes the compacter; it works only when 16 or more compactions are pending. */
ZT_API void DUX4L_LRU_Compact(dux4l_lru *lru);

ZT_END_DECLS

#endif
