/*
 * The slot machine of an open book: the in-memory slot and quick-slot tables, made durable
 * by the slot journal and alternating checkpoints, rebuilt at start from the last
 * checkpoint and the journal written after it.
 *
 * Order of calls: DUX4L_slotmachine_start on an open book; then the I/O panic and liberator
 * callbacks; per store the sniper, then its allocator; DUX4L_slotmachine_freeze or
 * DUX4L_slotmachine_destroy before the book is closed. Every function asserts a valid slot
 * machine. Messages go through the book's message subject.
 */
#ifndef DUX4_DUX4L_SLOTMACHINE_H
#define DUX4_DUX4L_SLOTMACHINE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "dux4/dux4l_book.h"
#include "dux4/dux4l_host.h"
#include "dux4/dux4l_msg.h"
#include "dux4/dux4l_slot.h"
#include "dux4/dux4l_store.h"
#include "zeltrop/zdefs.h"
#include "zeltrop/ztim.h"

ZT_BEGIN_DECLS

/* Starts the slot machine of `book` (open, with a counter set, no slot machine yet) with
 * the given stores online. `threadmaker` and `pop` may be NULL; startup_threads >= 1.
 * *p_error (when given): 0, -1 for a configuration or resource failure, -2 when the book's
 * content is missing, unreadable or corrupt. NULL on failure, with nothing left over. */
ZT_API dux4l_slotmachine *DUX4L_slotmachine_start(const dux4l_msgtarget *msg_t, dux4l_book *book,
						  unsigned n_stores, dux4l_store *const *stores,
						  const dux4l_threadmaker *threadmaker,
						  unsigned startup_threads, DUX4L_populate_f *pop,
						  void *pop_priv, int *p_error);
/* Tells every thread to stop; joins nothing. */
ZT_API void DUX4L_slotmachine_stop(dux4l_slotmachine *sm);
/* Makes the journal reach the sequence number of the next checkpoint, so that it runs. */
ZT_API void DUX4L_slotmachine_checkpoint(dux4l_slotmachine *sm);
/* Waits until everything submitted to the journal so far is on disk: 0, or -1 when the
 * journal is stopping (also after an I/O panic). */
ZT_API int DUX4L_slotmachine_sync(dux4l_slotmachine *sm);
/* NULL, or the text of the first fatal write error. */
ZT_API const char *DUX4L_slotmachine_get_error(dux4l_slotmachine *sm);
/* Installs the I/O panic callback once (func != NULL); called at once when an error is
 * already recorded, else once at the first fatal error. */
ZT_API void DUX4L_slotmachine_set_iopanic(dux4l_slotmachine *sm, DUX4L_iopanic_f *func, void *priv);
/* Frees objects whose store is not online: of store position store_id (< 16), or of every
 * store (-1). Stops once max_slots are freed, counted in batches of 10, so it may free up
 * to 10 more. The number freed; 0 when there are none (another caller may have freed them
 * first). Safe from any thread; callers are served one at a time. */
ZT_API uint32_t DUX4L_liberate_unreach_objs(dux4l_slotmachine *sm, int store_id,
					    uint32_t max_slots);
/* Installs the liberator callback while the liberator runs; else does nothing. */
ZT_API void DUX4L_slotmachine_set_liberator(dux4l_slotmachine *sm, DUX4L_slot_liberator_f *func,
					    void *priv);
/* Before the store's allocator starts: 0; -1 when no online store has this unique or its
 * allocator is started. */
ZT_API int DUX4L_slotmachine_set_sniper(dux4l_slotmachine *sm, uint64_t store_unique,
					DUX4L_snipe_f *func, void *func_priv);
/* Starts the allocator of the online store with this unique: 0, or -1 when there is none
 * or it is started. */
ZT_API int DUX4L_slotmachine_start_alloc(dux4l_slotmachine *sm, uint64_t store_unique);
/* Takes the online store at position store_id (< 16, no objects, none unreachable)
 * offline. */
ZT_API void DUX4L_slotmachine_offline_store(dux4l_slotmachine *sm, unsigned store_id);
/* Bytes allocated to objects of the online store at store_id (<= 15), or -1 for a negative
 * store_id or a position without an online store. */
ZT_API ssize_t DUX4L_slotmachine_store_used(dux4l_slotmachine *sm, int store_id);
ZT_API uint32_t DUX4L_slotmachine_maxslots(dux4l_slotmachine *sm);
ZT_API uint32_t DUX4L_slotmachine_maxslotsused(dux4l_slotmachine *sm);
/* The table mappings; their lengths go to *plen when plen is given. */
ZT_API void *DUX4L_slotmachine_slotspace(dux4l_slotmachine *sm, size_t *plen);
ZT_API void *DUX4L_slotmachine_qslotspace(dux4l_slotmachine *sm, size_t *plen);
/* Registers a newly created store of this book: its position, or -1 after a message. */
ZT_API int DUX4L_slotmachine_new_store(const dux4l_msgtarget *msg_t, dux4l_slotmachine *sm,
				       dux4l_store *store);
/* Removes an offline store (store_id < 16) from the book header: 0, or -1 after a
 * message. A position without a store gives 0. */
ZT_API int DUX4L_slotmachine_remove_store(const dux4l_msgtarget *msg_t, dux4l_slotmachine *sm,
					  unsigned store_id);
/* Engine name of the checkpoint writer's I/O engine. */
ZT_API const char *DUX4L_slotmachine_aio_engine(dux4l_slotmachine *sm);
/* Stops and joins every thread and detaches the book; the tables stay readable. */
ZT_API void DUX4L_slotmachine_freeze(dux4l_slotmachine *sm);
/* Freezes when needed and frees everything; clears *psm. */
ZT_API void DUX4L_slotmachine_destroy(dux4l_slotmachine **psm);
/* Stores a new ban time in the quick slot of idx (< maxslots) and journals it when it
 * changed; the seconds spent are added to *dur when dur is given. */
ZT_API void DUX4L_slot_quickupdate(dux4l_slotmachine *sm, uint32_t idx, double t_ban,
				   ztim_dur *dur);

ZT_END_DECLS

#endif
