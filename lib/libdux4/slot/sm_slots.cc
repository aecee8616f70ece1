// Slot allocation and chains: the lowest free slot first, a FIFO of callers waiting for
// one, chains linked, cut, committed and freed through the journal, quick-slot updates.
#include <string.h>
#include <time.h>

#include <atomic>
#include <vector>

#include "sys_internal.h"
#include "slot/sm.h"

// Chain walks submit at most this many indexes at once, from the caller's stack.
#define SM_CHAIN_BATCH 10

static void dur_add(ztim_dur *dur, ztim_real t0)
{
	if (dur != NULL)
		*dur += ZTIM_real() - t0;
}

int jrn_get_free_slot(dux4l_slotmachine *sm)
{
	ZSYNC_mtx_assert_held(&sm->freeslots_mtx);
	if (sm->n_freeslots == 0) {
		if (sm->liberator.running)
			ZSYNC_cond_signal(&sm->liberator.cond);
		return -1;
	}
	const int idx = DUX4L_zbm_ffs(sm->freeslots);
	ZAS_assert(idx >= 0 && static_cast<uint32_t>(idx) < sm->maxslots);
	DUX4L_zbm_clr(sm->freeslots, static_cast<uint32_t>(idx));
	ZSC_dux4_book *zsc = sm->book->zsc;
	zsc->g_slots_used++;
	zsc->g_slots_unused--;
	sm->n_freeslots--;
	if (sm->liberator.running && sm->n_freeslots + sm->n_soonfreeslots < sm->liberator.goal)
		ZSYNC_cond_signal(&sm->liberator.cond);
	if (static_cast<uint32_t>(idx) + 1 > sm->maxslotsused)
		sm->maxslotsused = static_cast<uint32_t>(idx) + 1;
	return idx;
}

int dux4l_sm_journal_get_free_slot(dux4l_slotmachine *sm)
{
	ZAS_assert(sm->journal.running);
	if (dux4l_sm_ld(sm->journal.stop))
		return -1;
	ZSYNC_mtx_lock(&sm->freeslots_mtx);
	int idx = jrn_get_free_slot(sm);
	if (idx >= 0 || !sm->liberator.running || dux4l_sm_ld(sm->liberator.stop)) {
		ZSYNC_mtx_unlock(&sm->freeslots_mtx);
		return idx;
	}
	dux4l_sm_jrnint *ji = sm->journal.internal;
	dux4l_sm_freeslotqueue w;
	w.magic = DUX4L_SM_FREESLOTQUEUE_MAGIC;
	w.triggered = 0;
	w.idx = -1;
	ZSYNC_cond_init(&w.cond, CLOCK_MONOTONIC, dux4l_zsc_cond);
	TAILQ_INSERT_TAIL(&ji->freeslotqueue, &w, list);
	dux4l_sm_st(ji->n_freeslot_waiters, ji->n_freeslot_waiters + 1);
	sm->book->zsc->c_freeslot_queued++;
	sm->book->zsc->g_freeslot_queue++;
	for (;;) {
		if (dux4l_sm_ld(sm->journal.stop)) {
			if (!w.triggered) {
				TAILQ_REMOVE(&ji->freeslotqueue, &w, list);
				dux4l_sm_st(ji->n_freeslot_waiters, ji->n_freeslot_waiters - 1);
				sm->book->zsc->g_freeslot_queue--;
			}
			ZSYNC_cond_signal(&sm->freeslots_cond);
			break;
		}
		if (w.triggered)
			break;
		ZSYNC_cond_wait(&w.cond, &sm->freeslots_mtx);
	}
	idx = w.idx;
	ZAS_assert(idx == -1 || static_cast<uint32_t>(idx) < sm->maxslots);
	ZSYNC_mtx_unlock(&sm->freeslots_mtx);
	ZSYNC_cond_fini(&w.cond);
	return idx;
}

static bool slot_has_type(const dux4f_slot *slot, unsigned a, unsigned b)
{
	return slot != NULL && (slot->hdr.type == a || slot->hdr.type == b);
}

int dux4l_sm_slot_new(dux4l_slotmachine *sm, unsigned type, int chain_first, int chain_prev,
		      ztim_dur *dur)
{
	const ztim_real t0 = dur != NULL ? ZTIM_real() : 0;
	dux4f_slot *prev = NULL;
	if (type == DUX4F_SLOT_CONT || type == DUX4F_SLOT_VARYCONT) {
		const unsigned head = type == DUX4F_SLOT_CONT ? DUX4F_SLOT_OBJ : DUX4F_SLOT_VARYLIB;
		ZAS_assert(chain_first >= 0 && chain_prev >= 0);
		const dux4f_slot *first = DUX4L_slot(sm, static_cast<uint32_t>(chain_first));
		ZAS_assert(first != NULL && first->hdr.type == head);
		prev = DUX4L_slot(sm, static_cast<uint32_t>(chain_prev));
		ZAS_assert(slot_has_type(prev, head, type));
		ZAS_assert(prev->hdr.chain_next == DUX4F_SLOTCHAIN_END);
	} else {
		ZAS_assert(type == DUX4F_SLOT_OBJ || type == DUX4F_SLOT_VARYLIB);
		ZAS_assert(chain_first < 0 && chain_prev < 0);
	}
	const int idx = dux4l_sm_journal_get_free_slot(sm);
	if (idx >= 0) {
		dux4f_slot *slot = DUX4L_slot(sm, static_cast<uint32_t>(idx));
		ZAS_assert(slot != NULL && slot->hdr.type == DUX4F_SLOT_FREE);
		// All but the type word, which a walk over every object may be reading.
		memset(reinterpret_cast<char *>(slot) + sizeof slot->hdr, 0,
		       sizeof *slot - sizeof slot->hdr);
		slot->hdr.chksum = 0;
		slot->hdr.chain_next = DUX4F_SLOTCHAIN_END;
		if (type == DUX4F_SLOT_CONT)
			slot->cont.objidx = static_cast<uint32_t>(chain_first);
		else if (type == DUX4F_SLOT_VARYCONT)
			slot->varylib.varycont_chainfirst = static_cast<uint32_t>(chain_first);
		dux4l_slot_type_st(slot, type, static_cast<uint32_t>(idx));
		// The journal may copy the slot as soon as the link below names it: the slot
		// is whole and marked by then.
		dux4l_sm_slotmark_set(sm, sm->unjournalled, static_cast<uint32_t>(idx));
		dux4l_sm_slotmark_set(sm, sm->unsubmitted, static_cast<uint32_t>(idx));
		if (prev != NULL)
			prev->hdr.chain_next = static_cast<uint32_t>(idx);
	}
	dur_add(dur, t0);
	return idx;
}

// The continuations go to the journal from the chain's end back to the head, the head
// last. The journal would put a new continuation ahead of the first copy naming it by
// itself (jrn_fill), but in chain order every new continuation of the commit would then
// go to the disk twice.
unsigned dux4l_sm_slot_commitchain(dux4l_slotmachine *sm, uint32_t idx)
{
	const dux4f_slot *head = DUX4L_slot_c(sm, idx);
	ZAS_assert(head != NULL);
	std::vector<uint32_t> conts;
	for (uint32_t next = head->hdr.chain_next; next != DUX4F_SLOTCHAIN_END;) {
		const dux4f_slot *slot = DUX4L_slot_c(sm, next);
		ZAS_assert(slot != NULL);
		conts.push_back(slot->hdr.idx);
		next = slot->hdr.chain_next;
	}
	uint32_t batch[SM_CHAIN_BATCH];
	unsigned n = 0;
	for (auto it = conts.rbegin(); it != conts.rend(); ++it) {
		batch[n++] = *it;
		if (n == SM_CHAIN_BATCH) {
			dux4l_sm_journal_submit(sm, OPER_UPDATE, n, batch);
			n = 0;
		}
	}
	batch[n++] = head->hdr.idx;
	dux4l_sm_journal_submit(sm, OPER_UPDATE, n, batch);
	return static_cast<unsigned>(conts.size()) + 1;
}

void dux4l_sm_slot_commit(dux4l_slotmachine *sm, uint32_t idx, ztim_dur *dur)
{
	const ztim_real t0 = dur != NULL ? ZTIM_real() : 0;
	const dux4f_slot *slot = DUX4L_slot_c(sm, idx);
	ZAS_assert(slot != NULL && slot->hdr.idx == idx);
	dux4l_sm_journal_submit(sm, OPER_UPDATE, 1, &idx);
	dur_add(dur, t0);
}

unsigned dux4l_sm_slot_freechain(dux4l_slotmachine *sm, uint32_t idx)
{
	uint32_t batch[SM_CHAIN_BATCH];
	unsigned n = 0;
	unsigned total = 0;
	for (uint32_t next = idx; next != DUX4F_SLOTCHAIN_END;) {
		const dux4f_slot *slot = DUX4L_slot_c(sm, next);
		ZAS_assert(slot != NULL);
		batch[n++] = slot->hdr.idx;
		next = slot->hdr.chain_next;
		if (n == SM_CHAIN_BATCH || next == DUX4F_SLOTCHAIN_END) {
			dux4l_sm_journal_submit(sm, OPER_FREE, n, batch);
			total += n;
			n = 0;
		}
	}
	return total;
}

void dux4l_sm_slot_breakchain(dux4l_slotmachine *sm, uint32_t idx, uint32_t previdx)
{
	const dux4f_slot *slot = DUX4L_slot_c(sm, idx);
	ZAS_assert(slot_has_type(slot, DUX4F_SLOT_CONT, DUX4F_SLOT_VARYCONT));
	dux4f_slot *prev = DUX4L_slot(sm, previdx);
	ZAS_assert(slot_has_type(prev, DUX4F_SLOT_OBJ, DUX4F_SLOT_CONT) ||
		   slot_has_type(prev, DUX4F_SLOT_VARYLIB, DUX4F_SLOT_VARYCONT));
	ZAS_assert(prev->hdr.chain_next != DUX4F_SLOTCHAIN_END);
	const uint32_t own = slot->hdr.idx;
	while (prev->hdr.chain_next != own) {
		ZAS_assert(prev->hdr.chain_next != DUX4F_SLOTCHAIN_END);
		prev = DUX4L_slot(sm, prev->hdr.chain_next);
		ZAS_assert(prev != NULL);
	}
	prev->hdr.chain_next = DUX4F_SLOTCHAIN_END;
}

void DUX4L_slot_quickupdate(dux4l_slotmachine *sm, uint32_t idx, double t_ban, ztim_dur *dur)
{
	dux4l_sm_check(sm);
	// The journal thread reads the ban time without a lock when it fills a page.
	std::atomic_ref<double> ban(dux4l_sm_qslotaddr(sm, idx)->t_ban);
	if (ban.load(std::memory_order_relaxed) == t_ban)
		return;
	const ztim_real t0 = dur != NULL ? ZTIM_real() : 0;
	ban.store(t_ban, std::memory_order_relaxed);
	dux4l_sm_journal_submit(sm, OPER_QUICK, 1, &idx);
	dur_add(dur, t0);
}
