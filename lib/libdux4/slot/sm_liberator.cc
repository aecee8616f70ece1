// The liberator: a thread per slot machine that keeps `goal` slots free, first by freeing
// unreachable objects (their store is not online), then by deleting objects the host's
// callback names. DUX4L_liberate_unreach_objs is also called by the store reclaim and by
// the storage tool.
//
// Locks: the thread holds freeslots_mtx only around the counts and its waits, never while
// it calls the host or frees objects. unreach_mtx serialises the freers of unreachable
// objects and is taken before freeslots_mtx (and before varylib_mtx and the journal's,
// which freeing takes): a freer unlocks freeslots_mtx around each batch, and without it a
// second freer could empty and destroy the map under the first.
#include <math.h>
#include <stdlib.h>

#include "dux4/dux4l_obj.h"
#include "dux4/dux4l_slotmachine.h"
#include "obj/obj.h"
#include "sys_internal.h"
#include "slot/sm.h"

#define DUX4L_UNREACH_BATCH 10

uint32_t dux4l_sm_liberator_goal(const dux4l_conf_book *conf, uint32_t maxslots)
{
	if (conf->liberator_goal_abs != 0)
		return conf->liberator_goal_abs;
	const double goal = conf->liberator_goal / 100.0 * static_cast<double>(maxslots);
	const uint32_t n = static_cast<uint32_t>(trunc(goal));
	return n == 0 ? 1 : n;
}

// Frees each object's chain, then drops its vary spec: as a delete does, the journal gets
// only FREE entries, the object's before its spec's, so no prefix of it brings the object
// back without its spec. Unreachable objects were never put in the qtag index nor counted
// in their store.
static void unreach_free_slots(dux4l_slotmachine *sm, const uint32_t *idx, unsigned n)
{
	for (unsigned i = 0; i < n; i++) {
		const dux4f_obj *obj = DUX4L_slot_obj_c(sm, idx[i]);
		ZAS_assert(obj != NULL);
		const uint32_t vary = obj->vary_slotidx;
		dux4l_sm_slot_freechain(sm, idx[i]);
		if (vary != DUX4F_VARYIDX_NOVARY)
			dux4l_sm_vary_drop(sm, vary);
	}
}

// The next unreachable object from slot `from`, or -1.
static int unreach_next(dux4l_slotmachine *sm, uint32_t from) ZT_REQUIRES(sm->freeslots_mtx)
{
	if (sm->obj_unreach == NULL || from >= sm->maxslots)
		return -1;
	return DUX4L_zbm_ffs_from(sm->obj_unreach, from);
}

uint32_t DUX4L_liberate_unreach_objs(dux4l_slotmachine *sm, int store_id, uint32_t max_slots)
{
	dux4l_sm_check(sm);
	ZAS_assert(store_id < DUX4F_BOOK_MAX_STORES);
	if (dux4l_sm_ld(sm->n_obj_unreach) == 0)
		return 0;
	if (store_id >= 0 && dux4l_sm_ld(sm->stores[store_id].n_obj_unreach) == 0)
		return 0;
	ZSYNC_mtx_lock(&sm->liberator.unreach_mtx);
	ZSYNC_mtx_lock(&sm->freeslots_mtx);
	uint32_t batch[DUX4L_UNREACH_BATCH];
	unsigned n = 0;
	uint32_t freed = 0;
	uint32_t from = 0;
	while (freed < max_slots) {
		int bit = unreach_next(sm, from);
		if (bit < 0)
			break;
		if (n == DUX4L_UNREACH_BATCH) {
			ZSYNC_mtx_unlock(&sm->freeslots_mtx);
			unreach_free_slots(sm, batch, n);
			ZSYNC_mtx_lock(&sm->freeslots_mtx);
			freed += n;
			n = 0;
			// Whatever ran meanwhile, the map is read afresh.
			bit = unreach_next(sm, from);
			if (bit < 0)
				break;
		}
		const uint32_t idx = static_cast<uint32_t>(bit);
		from = idx + 1;
		const dux4f_obj *obj = DUX4L_slot_obj_c(sm, idx);
		ZAS_assert(obj != NULL);
		const unsigned sid = obj->store_id;
		ZAS_assert(sm->stores[sid].sms == NULL);
		ZAS_assert(sm->stores[sid].n_obj_unreach > 0);
		if (store_id >= 0 && sid != static_cast<unsigned>(store_id))
			continue;
		DUX4L_zbm_clr(sm->obj_unreach, idx);
		dux4l_sm_st(sm->stores[sid].n_obj_unreach, sm->stores[sid].n_obj_unreach - 1);
		ZAS_assert(sm->n_obj_unreach > 0);
		dux4l_sm_st(sm->n_obj_unreach, sm->n_obj_unreach - 1);
		sm->book->zsc->g_unreachable_objects--;
		batch[n++] = idx;
	}
	if (sm->n_obj_unreach == 0 && sm->obj_unreach != NULL) {
		for (unsigned i = 0; i < DUX4F_BOOK_MAX_STORES; i++)
			ZAS_assert(sm->stores[i].n_obj_unreach == 0);
		DUX4L_zbm_destroy(&sm->obj_unreach);
	}
	ZSYNC_mtx_unlock(&sm->freeslots_mtx);
	unreach_free_slots(sm, batch, n);
	ZSYNC_mtx_unlock(&sm->liberator.unreach_mtx);
	return freed + n;
}

// Reports idle to the host's thread maker; called without freeslots_mtx.
static void liberator_idle(dux4l_slotmachine *sm, void *calldown_priv)
{
	const dux4l_threadmaker *tm = dux4l_sm_threadmaker(sm);
	if (tm != NULL && tm->idle != NULL)
		tm->idle(calldown_priv);
}

// One callback round: the objects it named are deleted. The count named.
static uint32_t liberator_call_host(dux4l_slotmachine *sm, uint32_t *buf, uint32_t batch,
				    void *calldown_priv)
{
	dux4l_sm_liberator *lib = &sm->liberator;
	uint32_t n = 0;
	ZSYNC_mtx_lock(&lib->func_mtx);
	if (lib->func != NULL) {
		n = lib->func(batch, buf, lib->priv, calldown_priv);
		sm->book->zsc->c_objects_liberated += n;
	}
	ZSYNC_mtx_unlock(&lib->func_mtx);
	ZAS_assert(n <= batch);
	for (uint32_t i = 0; i < n; i++) {
		ZAS_assert(buf[i] < sm->maxslots);
		dux4f_obj *obj = DUX4L_slot_obj(sm, buf[i]);
		ZAS_assert(obj != NULL);
		DUX4L_obj_delete(sm, &obj);
	}
	return n;
}

static void *liberator_thread(void *priv, void *calldown_priv)
{
	auto *sm = static_cast<dux4l_slotmachine *>(priv);
	dux4l_sm_liberator *lib = &sm->liberator;
	ZAS_assert(lib->running);
	const uint32_t batch = sm->book->conf->liberator_batch_size;
	ZAS_assert(batch >= 1);
	auto *buf = static_cast<uint32_t *>(calloc(batch, sizeof(uint32_t)));
	ZAS_assert(buf != NULL);
	ztim_real last_idle = ZTIM_real();
	ZSYNC_mtx_lock(&sm->freeslots_mtx);
	while (!dux4l_sm_ld(lib->stop)) {
		const ztim_real now = ZTIM_real();
		if (now - last_idle >= 1.0) {
			ZSYNC_mtx_unlock(&sm->freeslots_mtx);
			liberator_idle(sm, calldown_priv);
			ZSYNC_mtx_lock(&sm->freeslots_mtx);
			last_idle = now;
		}
		while (!dux4l_sm_ld(lib->stop) &&
		       sm->n_freeslots + sm->n_soonfreeslots >= lib->goal) {
			if (last_idle == now) {
				ZSYNC_cond_wait(&lib->cond, &sm->freeslots_mtx);
			} else {
				ZSYNC_mtx_unlock(&sm->freeslots_mtx);
				liberator_idle(sm, calldown_priv);
				ZSYNC_mtx_lock(&sm->freeslots_mtx);
				last_idle = now;
			}
		}
		ZSYNC_mtx_unlock(&sm->freeslots_mtx);
		// Another freer (a store reclaim, the tool) may have emptied the map since the
		// count was read: freeing none is no fault.
		if (dux4l_sm_ld(sm->n_obj_unreach) > 0) {
			(void)DUX4L_liberate_unreach_objs(sm, -1, batch);
			ZSYNC_mtx_lock(&sm->freeslots_mtx);
			continue;
		}
		if (liberator_call_host(sm, buf, batch, calldown_priv) > 0) {
			ZSYNC_mtx_lock(&sm->freeslots_mtx);
			continue;
		}
		ZSYNC_mtx_lock(&sm->freeslots_mtx);
		sm->book->zsc->c_slot_liberation_failure++;
		if (!dux4l_sm_ld(lib->stop))
			(void)ZSYNC_cond_timedwait_mono(&lib->cond, &sm->freeslots_mtx,
							ZTIM_mono() + 0.1);
	}
	ZSYNC_mtx_unlock(&sm->freeslots_mtx);
	free(buf);
	return NULL;
}

void dux4l_sm_liberator_start(dux4l_slotmachine *sm)
{
	dux4l_sm_liberator *lib = &sm->liberator;
	ZAS_assert(!lib->started && !lib->running);
	ZSYNC_cond_init(&lib->cond, CLOCK_MONOTONIC, dux4l_zsc_cond);
	ZSYNC_mtx_init(&lib->func_mtx, dux4l_zsc_lck);
	ZSYNC_mtx_init(&lib->unreach_mtx, dux4l_zsc_lck);
	lib->goal = dux4l_sm_liberator_goal(sm->book->conf, sm->maxslots);
	lib->started = 1;
	lib->running = 1;
	dux4l_bgthread_create(dux4l_sm_threadmaker(sm), &lib->thread, "dux4 [liberator]",
			      liberator_thread, sm);
}
