/*
 * What the driver of the DUX4 engine (the host's storage glue, or the storage tool) hands
 * to the library: lock statistics classes, an optional thread maker, counter sets that the
 * library updates by field name, and callbacks. This header holds the thread maker and
 * brings in the headers that hold the rest, each beside its component: the counter sets
 * ZSC_dux4_book (dux4l_book.h), ZSC_dux4_store and the I/O engines' fields (dux4l_store.h,
 * dux4l_aio.h), ZSC_dux4_banjrn (dux4l_banjrn.h), ZSC_dux4_lru with the LRU entry and pick
 * callback (dux4l_lru.h); the I/O panic callback (dux4l_files.h); the slot machine's
 * liberator, sniper, populate and qtag walk callbacks (dux4l_slot.h); the routines'
 * results (dux4l_status.h). Those headers name the thread maker as struct
 * dux4l_threadmaker and do not include this one.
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

#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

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

ZT_END_DECLS

#include "dux4/dux4l_aio.h"
#include "dux4/dux4l_banjrn.h"
#include "dux4/dux4l_book.h"
#include "dux4/dux4l_files.h"
#include "dux4/dux4l_lru.h"
#include "dux4/dux4l_slot.h"
#include "dux4/dux4l_status.h"
#include "dux4/dux4l_store.h"

#endif
