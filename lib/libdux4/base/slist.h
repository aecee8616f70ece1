/*
 * Slot-index lists: long append-only lists of (val, extra) pairs of 32-bit words, stored
 * in arrays of 9 entries that come from a shared pool. The pool allocates arrays 19 at a
 * time and gives memory back only when it is destroyed, so an append costs no allocation
 * in the common case and emptying a list only returns its arrays to the pool.
 *
 * These are internal to libdux4 (not exported); the slot machine uses them.
 *
 * Concurrency: the pool mutex guards the pool's sets, free arrays and n_sets; one pool
 * serves the lists of several threads. n_sets is changed only under the mutex, by atomic
 * stores, so that dux4l_slist_pool_usage can read it without taking the mutex. A list
 * has no lock: its owner serialises every operation on it.
 */
#ifndef DUX4_BASE_SLIST_H
#define DUX4_BASE_SLIST_H

#include <stddef.h>
#include <stdint.h>

#include "zeltrop/zdefs.h"
#include "zeltrop/zsync.h"

ZT_BEGIN_DECLS

#define DUX4L_SLIST_POOL_MAGIC 0x6a8edb2fU
#define DUX4L_SLIST_ARRAY_LEN 9
#define DUX4L_SLIST_SET_ARRAYS 19
/* Largest storable val; 0xffffffff marks a free entry. */
#define SLIST_MAX 0xfffffffeU

typedef struct dux4l_slist_array {
	struct dux4l_slist_array *next;
	uint32_t val[DUX4L_SLIST_ARRAY_LEN];
	uint32_t extra[DUX4L_SLIST_ARRAY_LEN];
} dux4l_slist_array;

/* The allocation unit of a pool: 1528 bytes. */
typedef struct dux4l_slist_arrayset {
	struct dux4l_slist_arrayset *next;
	dux4l_slist_array array[DUX4L_SLIST_SET_ARRAYS];
} dux4l_slist_arrayset;

typedef struct dux4l_slist_pool {
	uint32_t magic;
	uint32_t n_sets ZT_GUARDED_BY(mtx);
	zsync_mtx mtx;
	dux4l_slist_arrayset *sets ZT_GUARDED_BY(mtx);
	struct {
		dux4l_slist_array *first;
		dux4l_slist_array *last;
	} arrays ZT_GUARDED_BY(mtx); /* free arrays */
} dux4l_slist_pool;

/* The most recently added array is first; only it can have free entries after appends
 * (arrays moved in by dux4l_slist_concat may hold free entries anywhere). */
typedef struct dux4l_slist {
	struct {
		dux4l_slist_array *first;
		dux4l_slist_array *last;
	} arrays;
	uint32_t n;
} dux4l_slist;

typedef int dux4l_slist_iter_f(uint32_t val, uint32_t extra, void *priv);

dux4l_slist_pool *dux4l_slist_pool_new(void);
/* Frees every array set (the arrays of every list of the pool go with them); the mutex
 * must not be held. Clears *ppool. */
void dux4l_slist_pool_destroy(dux4l_slist_pool **ppool);
/* Bytes held: n_sets * 1528; takes no lock. */
size_t dux4l_slist_pool_usage(dux4l_slist_pool *pool);
/* Moves every set and free array of b into a (locks a, then b). */
void dux4l_slist_pool_concat(dux4l_slist_pool *a, dux4l_slist_pool *b);

void dux4l_slist_init(dux4l_slist *list);
/* val <= SLIST_MAX. */
void dux4l_slist_append(dux4l_slist *list, dux4l_slist_pool *pool, uint32_t val, uint32_t extra);
/* Gives every array back to the pool; the list is empty afterwards. */
void dux4l_slist_reset(dux4l_slist *list, dux4l_slist_pool *pool);
/* Moves b's arrays behind a's; b is empty afterwards. a->n + b->n must fit in 32 bits. */
void dux4l_slist_concat(dux4l_slist *list_a, dux4l_slist *list_b);
/* Calls func for every stored pair, newest array first, entries 0..8 within an array.
 * A non-zero result of func is ignored: every entry is visited. */
void dux4l_slist_iterate(const dux4l_slist *list, dux4l_slist_iter_f *func, void *priv);

ZT_END_DECLS

#endif
