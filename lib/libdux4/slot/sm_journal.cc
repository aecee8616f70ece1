// The slot journal: callers enter (operation, slot) line entries into an in-memory ring;
// the journal thread turns them into whole 4096-byte pages of 24 journal slots, writes
// them with direct I/O, flushes them, and then applies them in memory (table checksums,
// freed slots, dirty blocks, the sequence number that drives checkpoints).
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "dux4/dux4l_chksum.h"
#include "sys_internal.h"
#include "slot/sm.h"

// Pending entries that fill no page wait this long for more unless somebody waits.
#define JRN_COALESCE_SECONDS 0.1

static dux4l_sm_jrnint *jrn_internal(dux4l_slotmachine *sm)
{
	dux4l_sm_jrnint *ji = sm->journal.internal;
	ZAS_check_obj(ji, DUX4L_SM_JRNINT_MAGIC);
	return ji;
}

static bool jrn_stopping(const dux4l_slotmachine *sm)
{
	return dux4l_sm_ld(sm->journal.stop) != 0;
}

static uint32_t ceil_div(uint64_t a, uint64_t b)
{
	return static_cast<uint32_t>((a + b - 1) / b);
}

uint32_t jrn_line_pages(const dux4l_sm_jrnint *ji)
{
	uint64_t d[OPER__MAX];
	for (int op = 0; op < OPER__MAX; op++) {
		const uint64_t in = __atomic_load_n(&ji->line_counts_in[op], __ATOMIC_RELAXED);
		const uint64_t out = __atomic_load_n(&ji->line_counts_out[op], __ATOMIC_RELAXED);
		ZAS_assert(in >= out);
		d[op] = in - out;
	}
	const uint64_t slots = d[OPER_NOOP] + d[OPER_UPDATE] +
			       ceil_div(d[OPER_FREE], DUX4F_FREELIST_SLOT_MAX) +
			       ceil_div(d[OPER_QUICK], DUX4F_QUICKUPDATE_SIZE);
	return static_cast<uint32_t>(slots / DUX4F_SLOTS_PER_PAGE);
}

// ---- Dirty marks -----------------------------------------------------------------------

int dux4l_sm_journal_mark_dirty(dux4l_sm_dirtymap *dm, uint32_t i)
{
	const uint32_t block = i / dm->slots_per_block;
	ZAS_assert(block < dm->n_blocks);
	const uint32_t s = block / dm->blocks_per_seg;
	ZAS_assert(s < dm->n_segs);
	dux4l_sm_dirtyseg *seg = &dm->segs[s];
	ZAS_assert(seg->start <= block);
	if (seg->map == NULL) {
		seg->map = DUX4L_zbm_new(seg->len);
		ZAS_assert(seg->map != NULL);
	} else {
		ZAS_check_obj(seg->map, DUX4L_ZBM_MAGIC);
	}
	const uint32_t bit = block - seg->start;
	if (DUX4L_zbm_test(seg->map, bit))
		return 0;
	DUX4L_zbm_set(seg->map, bit);
	seg->n_dirty++;
	ZAS_assert(seg->n_dirty <= seg->len);
	dm->n_dirty++;
	ZAS_assert(dm->n_dirty <= dm->n_blocks);
	return 1;
}

static void dux4l_sm_journal_mark_slot_dirty(dux4l_slotmachine *sm, uint32_t i)
{
	ZAS_assert(i < sm->maxslots);
	if (dux4l_sm_journal_mark_dirty(&sm->dirty.slots, i))
		sm->book->zsc->g_dirty_blocks++;
}

void dux4l_sm_journal_record_slot(dux4l_slotmachine *sm, uint32_t i, const dux4f_slot *image)
{
	dux4l_sm_journal_mark_slot_dirty(sm, i);
	dux4l_sm_dirtymap *dm = &sm->dirty.slots;
	dux4l_sm_dirtyseg *seg = &dm->segs[i / dm->slots_per_block / dm->blocks_per_seg];
	if (seg->images == NULL) {
		seg->images = new dux4l_sm_slotimages(sm->dirty.images);
		seg->images->first = seg->start * dm->slots_per_block;
	}
	dux4l_sm_slotimages *im = seg->images;
	ZAS_assert(i >= im->first);
	const uint32_t bit = i - im->first;
	const uint64_t mask = uint64_t{1} << (bit % 64);
	if (image == NULL) {
		if (im->freed.empty())
			im->freed.resize(
			    (static_cast<size_t>(seg->len) * dm->slots_per_block + 63) / 64);
		im->freed[bit / 64] |= mask;
		im->by_idx.erase(i);
		return;
	}
	if (!im->freed.empty())
		im->freed[bit / 64] &= ~mask;
	im->by_idx[i] = *image;
}

void dux4l_sm_journal_mark_qslot_dirty(dux4l_slotmachine *sm, uint32_t i)
{
	ZAS_assert(i < sm->maxslots);
	if (dux4l_sm_journal_mark_dirty(&sm->dirty.qslots, i))
		sm->book->zsc->g_dirty_blocks++;
}

// ---- Submission --------------------------------------------------------------------------

// Whether a caller waits for a free slot; the count is read without freeslots_mtx, so
// that the journal mutex never holds it inside.
static bool freeslot_waiters(dux4l_slotmachine *sm)
{
	return dux4l_sm_ld(sm->journal.internal->n_freeslot_waiters) != 0;
}

void dux4l_sm_journal_submit(dux4l_slotmachine *sm, submit_oper oper, uint32_t n,
			     const uint32_t *slots)
{
	ZAS_assert(oper < OPER__MAX);
	ZAS_assert((oper == OPER_NOOP) == (slots == NULL));
	if (oper == OPER_UPDATE)
		for (uint32_t i = 0; i < n; i++)
			dux4l_sm_slotmark_clear(sm, sm->unsubmitted, slots[i]);
	if (jrn_stopping(sm))
		return;
	bool free_waiters = false;
	if (oper == OPER_FREE) {
		ZSYNC_mtx_lock(&sm->freeslots_mtx);
		sm->n_soonfreeslots += n;
		ZSYNC_mtx_unlock(&sm->freeslots_mtx);
		free_waiters = freeslot_waiters(sm);
	}
	dux4l_sm_jrnint *ji = jrn_internal(sm);
	ZSYNC_mtx_lock(&sm->journal.mtx);
	if (n == 0) {
		ZSYNC_mtx_unlock(&sm->journal.mtx);
		return;
	}
	uint32_t done = 0;
	bool queued = false;
	dux4l_sm_submitqueue w;
	while (!jrn_stopping(sm)) {
		while (done < n && ji->line_head - ji->line_tail < ji->line_len) {
			const uint32_t slot =
			    slots != NULL ? slots[done] & DUX4L_LINE_SLOT_MASK : 0;
			ji->line[ji->line_head % ji->line_len] =
			    (static_cast<uint32_t>(oper) << DUX4L_LINE_OPER_SHIFT) | slot;
			ji->line_head++;
			// Read by the journal thread without the mutex, to decide where a batch
			// ends.
			__atomic_store_n(&ji->line_counts_in[oper], ji->line_counts_in[oper] + 1,
					 __ATOMIC_RELAXED);
			done++;
		}
		if (ji->state == IDLE || jrn_line_pages(ji) > 0 || !TAILQ_EMPTY(&ji->submitqueue) ||
		    free_waiters)
			ZSYNC_cond_signal(&sm->journal.cond);
		if (done == n)
			break;
		if (!queued) {
			w.magic = DUX4L_SM_SUBMITQUEUE_MAGIC;
			w.tail_delta = 0;
			ZSYNC_cond_init(&w.cond, CLOCK_MONOTONIC, dux4l_zsc_cond);
			TAILQ_INSERT_TAIL(&ji->submitqueue, &w, list);
			queued = true;
			sm->book->zsc->c_submitslot_queued++;
			sm->book->zsc->g_submitslot_queue++;
		}
		while (w.tail_delta == 0 && !jrn_stopping(sm))
			ZSYNC_cond_wait(&w.cond, &sm->journal.mtx);
		if (w.tail_delta == 0)
			break;
		dux4l_sm_submitqueue *next = TAILQ_NEXT(&w, list);
		const uint32_t need = n - done;
		if (next != NULL && need < w.tail_delta) {
			ZAS_assert(next->tail_delta == 0);
			next->tail_delta = w.tail_delta - need;
			w.tail_delta = need;
			ZSYNC_cond_signal(&next->cond);
		}
		ji->line_tail += w.tail_delta;
		w.tail_delta = 0;
	}
	if (queued) {
		TAILQ_REMOVE(&ji->submitqueue, &w, list);
		sm->book->zsc->g_submitslot_queue--;
		// Room handed to this waiter and not used goes on to the next one.
		if (w.tail_delta > 0) {
			dux4l_sm_submitqueue *next = TAILQ_FIRST(&ji->submitqueue);
			if (next != NULL) {
				next->tail_delta += w.tail_delta;
				ZSYNC_cond_signal(&next->cond);
			} else {
				ji->line_tail += w.tail_delta;
			}
		}
		if (jrn_stopping(sm))
			ZSYNC_cond_broadcast(&sm->journal.cond);
		ZSYNC_mtx_unlock(&sm->journal.mtx);
		ZSYNC_cond_fini(&w.cond);
		return;
	}
	ZSYNC_mtx_unlock(&sm->journal.mtx);
}

// ---- Sync ------------------------------------------------------------------------------

int dux4l_sm_journal_sync(dux4l_slotmachine *sm)
{
	ZAS_assert(sm->journal.running);
	if (jrn_stopping(sm))
		return -1;
	dux4l_sm_jrnint *ji = jrn_internal(sm);
	dux4l_sm_syncqueue w;
	w.magic = DUX4L_SM_SYNCQUEUE_MAGIC;
	w.triggered = 0;
	ZSYNC_cond_init(&w.cond, CLOCK_MONOTONIC, dux4l_zsc_cond);
	int rc = 0;
	ZSYNC_mtx_lock(&sm->journal.mtx);
	ZAS_assert(ji->line_tail_sync <= ji->line_head);
	if (ji->line_tail_sync != ji->line_head) {
		w.sync_tail = ji->line_head;
		TAILQ_INSERT_TAIL(&ji->syncqueue, &w, list);
		if (ji->state == WAITING)
			ZSYNC_cond_signal(&sm->journal.cond);
		while (!w.triggered) {
			if (jrn_stopping(sm)) {
				TAILQ_REMOVE(&ji->syncqueue, &w, list);
				ZSYNC_cond_broadcast(&sm->journal.cond);
				rc = -1;
				break;
			}
			ZSYNC_cond_wait(&w.cond, &sm->journal.mtx);
		}
	}
	ZSYNC_mtx_unlock(&sm->journal.mtx);
	ZSYNC_cond_fini(&w.cond);
	return rc;
}

int DUX4L_slotmachine_sync(dux4l_slotmachine *sm)
{
	dux4l_sm_check(sm);
	return dux4l_sm_journal_sync(sm);
}

// ---- Free-slot hand-over --------------------------------------------------------------

void jrn_trigger_freeslotqueue(dux4l_slotmachine *sm)
{
	ZSYNC_mtx_assert_held(&sm->freeslots_mtx);
	dux4l_sm_jrnint *ji = jrn_internal(sm);
	dux4l_sm_freeslotqueue *w;
	while ((w = TAILQ_FIRST(&ji->freeslotqueue)) != NULL) {
		ZAS_check_obj(w, DUX4L_SM_FREESLOTQUEUE_MAGIC);
		ZAS_assert(w->idx == -1);
		const int idx = jrn_get_free_slot(sm);
		if (idx < 0)
			break;
		ZAS_assert(static_cast<uint32_t>(idx) < sm->maxslots);
		w->idx = idx;
		TAILQ_REMOVE(&ji->freeslotqueue, w, list);
		dux4l_sm_st(ji->n_freeslot_waiters, ji->n_freeslot_waiters - 1);
		w->triggered = 1;
		sm->book->zsc->g_freeslot_queue--;
		ZSYNC_cond_signal(&w->cond);
	}
}

// ---- The journal thread ------------------------------------------------------------------

void dux4l_sm_journal_update_cpoint_seq(dux4l_slotmachine *sm, uint64_t c)
{
	ZSYNC_mtx_lock(&sm->journal.mtx);
	ZAS_assert(sm->journal.cpoint_seq <= c);
	ZAS_assert(c <= dux4l_sm_ld(sm->journal.seq));
	if (c > sm->journal.cpoint_seq) {
		dux4l_sm_st(sm->journal.cpoint_seq, c);
		ZSYNC_cond_signal(&sm->journal.cond);
	}
	ZSYNC_mtx_unlock(&sm->journal.mtx);
}

namespace {

struct jrn_batch {
	dux4f_slot_brick *buf;  // B / 24 pages
	uint32_t cap;           // B journal slots
	uint32_t used;
	uint32_t padding;
};

dux4f_slot *batch_slot(jrn_batch *b, uint32_t u)
{
	return &b->buf[u / DUX4F_SLOTS_PER_BRICK].slots[u % DUX4F_SLOTS_PER_BRICK];
}

bool is_vary_type(unsigned type)
{
	return type == DUX4F_SLOT_VARYLIB || type == DUX4F_SLOT_VARYCONT;
}

// Of the slots the copy names (its chain, and an object's vary spec), the farthest one along
// the links that no batch has held since it was taken, reached through such slots only,
// with its own copy in *end_copy, which names no such slot; DUX4F_SLOTCHAIN_END when the
// copy names none. A link to a slot of another kind than the link expects is not followed:
// there is nothing of the chain to put ahead there.
uint32_t jrn_unjournalled_end(const dux4l_slotmachine *sm, const dux4f_slot *copy,
			      dux4f_slot *end_copy)
{
	const unsigned type = copy->hdr.type;
	struct link {
		uint32_t first;
		unsigned head_type;  // of the first slot linked
		unsigned rest_type;  // of the slots behind it
	};
	link links[2];
	unsigned n = 0;
	if (type == DUX4F_SLOT_OBJ || type == DUX4F_SLOT_CONT)
		links[n++] = {copy->hdr.chain_next, DUX4F_SLOT_CONT, DUX4F_SLOT_CONT};
	else if (is_vary_type(type))
		links[n++] = {copy->hdr.chain_next, DUX4F_SLOT_VARYCONT, DUX4F_SLOT_VARYCONT};
	if (type == DUX4F_SLOT_OBJ)
		links[n++] = {copy->obj.vary_slotidx, DUX4F_SLOT_VARYLIB, DUX4F_SLOT_VARYCONT};
	// Takes the slot's copy into *end_copy when it is unjournalled and of the kind wanted.
	auto take_unjournalled = [&](uint32_t idx, unsigned want) {
		if (idx >= sm->maxslots || !dux4l_sm_slotmark_test(sm, sm->unjournalled, idx))
			return false;
		dux4f_slot s;
		dux4l_sm_slot_snapshot(&s, dux4l_sm_slotaddr(sm, idx));
		if (s.hdr.type != want || s.hdr.idx != idx)
			return false;
		*end_copy = s;
		return true;
	};
	for (unsigned i = 0; i < n; i++) {
		if (!take_unjournalled(links[i].first, links[i].head_type))
			continue;
		uint32_t end = links[i].first;
		// Chains are laid out by their owners, never in a circle; the count only keeps
		// a torn read from walking forever.
		for (uint32_t steps = 0; steps < sm->maxslots; steps++) {
			const uint32_t next = end_copy->hdr.chain_next;
			if (!take_unjournalled(next, links[i].rest_type))
				break;
			end = next;
		}
		return end;
	}
	return DUX4F_SLOTCHAIN_END;
}

// Step 7-8: fills the batch from line position *t, at most avail journal slots.
void jrn_fill(dux4l_slotmachine *sm, dux4l_sm_jrnint *ji, jrn_batch *b, uint64_t *t, uint64_t head,
	      uint32_t avail, uint64_t *consumed)
{
	uint32_t used = 0;
	uint32_t reserved = 0;
	uint64_t tail_delta = 0;
	dux4f_freelist freelist;
	memset(&freelist, 0, sizeof freelist);
	freelist.hdr.type = DUX4F_SLOT_FREELIST;
	dux4f_quickupdate *quick = NULL;

	auto close_freelist = [&]() {
		ZAS_assert(reserved == 1);
		memcpy(batch_slot(b, used), &freelist, sizeof freelist);
		used++;
		reserved--;
		freelist.entries = 0;
	};

	auto place = [&](const dux4f_slot &copy, uint32_t idx) {
		// A vary chain re-created behind FREEs of the old one must not reach the disk
		// before them: close the freelist first.
		if (freelist.entries > 0 && is_vary_type(copy.hdr.type))
			close_freelist();
		memcpy(batch_slot(b, used), &copy, sizeof copy);
		used++;
		dux4l_sm_slotmark_clear(sm, sm->unjournalled, idx);
	};

	// The copy of slot idx, behind copies of the slots it names that no batch has held
	// yet, the farthest first, so that every copy names only slots the journal has
	// already got. False, with the entry left in the line, when the batch has no room for
	// all of them; those placed stay: each names nothing newer than itself.
	auto place_update = [&](uint32_t idx) -> bool {
		const dux4f_slot *src = DUX4L_slot_c(sm, idx);
		ZAS_assert(src != NULL);
		dux4f_slot copy;
		dux4f_slot named;
		for (;;) {
			dux4l_sm_slot_snapshot(&copy, src);
			const uint32_t end = jrn_unjournalled_end(sm, &copy, &named);
			if (end == DUX4F_SLOTCHAIN_END)
				break;
			if (used + reserved + 1 >= avail)
				return false;
			place(named, end);
		}
		place(copy, idx);
		return true;
	};

	while (*t < head) {
		const lineentry e = ji->line[*t % ji->line_len];
		const unsigned oper = e >> DUX4L_LINE_OPER_SHIFT;
		const uint32_t idx = e & DUX4L_LINE_SLOT_MASK;
		const bool new_slot = oper == OPER_UPDATE || oper == OPER_NOOP ||
				      (oper == OPER_QUICK && quick == NULL) ||
				      (oper == OPER_FREE && freelist.entries == 0);
		const uint32_t U = used + reserved;
		if (new_slot && U > 0) {
			if (U == avail)
				break;
			if (U % DUX4F_SLOTS_PER_PAGE == 0 && jrn_line_pages(ji) == 0)
				break;
		}
		bool full = false;
		switch (oper) {
		case OPER_UPDATE: full = !place_update(idx); break;
		case OPER_NOOP:
			memset(batch_slot(b, used), 0, sizeof(dux4f_slot));
			used++;
			break;
		case OPER_QUICK: {
			// A requester may be changing it: it submits the slot again when it does.
			const double t_ban =
			    std::atomic_ref<double>(dux4l_sm_qslotaddr(sm, idx)->t_ban)
				.load(std::memory_order_relaxed);
			if (quick == NULL) {
				quick = &batch_slot(b, used)->quickupdate;
				memset(quick, 0, sizeof *quick);
				quick->hdr.type = DUX4F_SLOT_QUICKUPDATE;
				used++;
			}
			ZAS_assert(quick->entries < DUX4F_QUICKUPDATE_SIZE);
			quick->slots[quick->entries] = idx;
			quick->t_ban[quick->entries] = t_ban;
			quick->entries++;
			if (quick->entries == DUX4F_QUICKUPDATE_SIZE)
				quick = NULL;
			break;
		}
		case OPER_FREE:
			if (freelist.entries == 0)
				reserved++;
			ZAS_assert(freelist.entries < DUX4F_FREELIST_SLOT_MAX);
			freelist.slots[freelist.entries++] = idx;
			if (freelist.entries == DUX4F_FREELIST_SLOT_MAX)
				close_freelist();
			break;
		default: ZAS_wrong("unknown journal operation");
		}
		if (full)
			break;
		__atomic_store_n(&ji->line_counts_out[oper], ji->line_counts_out[oper] + 1,
				 __ATOMIC_RELAXED);
		(*t)++;
		tail_delta++;
		ZAS_assert(used + reserved <= avail);
	}
	ZAS_assert(used + reserved <= avail);
	if (freelist.entries > 0)
		close_freelist();
	b->used = used;
	*consumed = tail_delta;
}

void jrn_publish_line_tail(dux4l_slotmachine *sm, dux4l_sm_jrnint *ji, uint64_t tail_delta)
{
	ZSYNC_mtx_lock(&sm->journal.mtx);
	ZAS_assert(ji->line_tail + tail_delta <= ji->line_head);
	dux4l_sm_submitqueue *w = TAILQ_FIRST(&ji->submitqueue);
	if (w != NULL) {
		ZAS_check_obj(w, DUX4L_SM_SUBMITQUEUE_MAGIC);
		w->tail_delta += static_cast<uint32_t>(tail_delta);
		ZSYNC_cond_signal(&w->cond);
	} else {
		ji->line_tail += tail_delta;
	}
	ZSYNC_mtx_unlock(&sm->journal.mtx);
}

// Writes the batch at the journal's seq; false after an I/O panic or a stop.
bool jrn_write(dux4l_slotmachine *sm, dux4l_sm_jrnint *ji, jrn_batch *b, uint64_t journal_salt)
{
	const uint64_t seq0 = sm->journal.seq;
	for (uint32_t u = 0; u < b->used; u++) {
		dux4f_slot *slot = batch_slot(b, u);
		slot->hdr.chksum = DUX4F_slotjrn_chksum(slot, seq0 + u, journal_salt);
	}
	ZSC_dux4_book *zsc = sm->book->zsc;
	uint32_t done = 0;
	while (done < b->used) {
		if (jrn_stopping(sm))
			return false;
		const uint64_t p = sm->journal.seq % ji->n_slots;
		const uint64_t off = DUX4F_SLOTJRN_BRICKS_OFF + dux4f_slot_offset(p);
		ZAS_assert(off % DUX4F_PAGE == 0);
		uint64_t len =
		    static_cast<uint64_t>(b->used - done) / DUX4F_SLOTS_PER_BRICK * DUX4F_BRICK;
		if (off + len > ji->section_size)
			len = ji->section_size - off;
		ZAS_assert(len > 0 && len % DUX4F_PAGE == 0);
		const ssize_t rc = DUX4L_pwrite_all(sm->book->fd_dio, batch_slot(b, done), len,
						    static_cast<off_t>(ji->section_off + off));
		if (rc < 0) {
			DUX4L_SM_IOPANIC(sm, errno);
			ZAS_assert(jrn_stopping(sm));
			return false;
		}
		ZAS_assert(static_cast<uint64_t>(rc) == len);
		// The checkpoint's completions recompute the total from their own thread.
		const uint64_t jbytes =
		    __atomic_add_fetch(&zsc->c_io_write_journal_bytes, len, __ATOMIC_RELAXED);
		__atomic_store_n(
		    &zsc->c_io_write_bytes,
		    jbytes + __atomic_load_n(&zsc->c_io_write_slot_table_bytes, __ATOMIC_RELAXED),
		    __ATOMIC_RELAXED);
		const uint32_t v = static_cast<uint32_t>(len / DUX4F_BRICK * DUX4F_SLOTS_PER_BRICK);
		ZAS_assert(v <= b->used - done && v % DUX4F_SLOTS_PER_PAGE == 0);
		done += v;
		dux4l_sm_st(sm->journal.seq, sm->journal.seq + v);
	}
	zsc->c_io_write_journal_slots += b->used;
	zsc->c_io_write_journal_slots_padding += b->padding;
	// The pages went through O_DIRECT into allocated extents: only a flush makes them (and
	// the extents' metadata) durable, and sync waiters and slot reuse rely on that.
	if (!dux4l_sm_flush(sm))
		return false;
	return !jrn_stopping(sm);
}

void jrn_apply(dux4l_slotmachine *sm, jrn_batch *b, uint64_t table_salt)
{
	ZSC_dux4_book *zsc = sm->book->zsc;
	for (uint32_t u = 0; u < b->used; u++) {
		const dux4f_slot *js = batch_slot(b, u);
		switch (js->hdr.type) {
		case DUX4F_SLOT_FREELIST: {
			const unsigned entries = js->freelist.entries;
			ZAS_assert(entries >= 1 && entries <= DUX4F_FREELIST_SLOT_MAX);
			ZSYNC_mtx_lock(&sm->freeslots_mtx);
			for (unsigned i = 0; i < entries; i++) {
				const uint32_t idx = js->freelist.slots[i];
				dux4f_slot *slot = DUX4L_slot(sm, idx);
				ZAS_assert(slot != NULL);
				slot->hdr.chksum = 0;
				dux4l_slot_type_st(slot, DUX4F_SLOT_FREE, slot->hdr.idx);
				ZAS_assert(!DUX4L_zbm_test(sm->freeslots, idx));
				DUX4L_zbm_set(sm->freeslots, idx);
				sm->n_freeslots++;
				ZAS_assert(sm->n_soonfreeslots > 0);
				sm->n_soonfreeslots--;
			}
			zsc->g_slots_used -= entries;
			zsc->g_slots_unused += entries;
			jrn_trigger_freeslotqueue(sm);
			ZSYNC_mtx_unlock(&sm->freeslots_mtx);
			break;
		}
		case DUX4F_SLOT_OBJ:
		case DUX4F_SLOT_CONT:
		case DUX4F_SLOT_VARYLIB:
		case DUX4F_SLOT_VARYCONT: {
			dux4f_slot *slot = DUX4L_slot(sm, js->hdr.idx);
			ZAS_assert(slot != NULL);
			slot->hdr.chksum = DUX4F_slot_chksum(js, table_salt);
			break;
		}
		default: break;
		}
	}
}

// Marks the blocks the batch changed and records each slot as it was journalled.
void jrn_mark(dux4l_slotmachine *sm, jrn_batch *b, uint64_t table_salt)
{
	dux4f_slot image;
	ZSYNC_mtx_lock(&sm->dirty.mtx);
	for (uint32_t u = 0; u < b->used; u++) {
		const dux4f_slot *js = batch_slot(b, u);
		switch (js->hdr.type) {
		case DUX4F_SLOT_FREELIST:
			for (unsigned i = 0; i < js->freelist.entries; i++)
				dux4l_sm_journal_record_slot(sm, js->freelist.slots[i], NULL);
			break;
		case DUX4F_SLOT_QUICKUPDATE:
			for (unsigned i = 0; i < js->quickupdate.entries; i++)
				dux4l_sm_journal_mark_qslot_dirty(sm, js->quickupdate.slots[i]);
			break;
		case DUX4F_SLOT_FREE: break;
		case DUX4F_SLOT_OBJ:
		case DUX4F_SLOT_CONT:
		case DUX4F_SLOT_VARYLIB:
		case DUX4F_SLOT_VARYCONT:
			image = *js;
			image.hdr.chksum = DUX4F_slot_chksum(js, table_salt);
			dux4l_sm_journal_record_slot(sm, js->hdr.idx, &image);
			break;
		default: dux4l_sm_journal_mark_slot_dirty(sm, js->hdr.idx); break;
		}
	}
	ZSYNC_mtx_unlock(&sm->dirty.mtx);
}

void jrn_trigger_syncqueue(dux4l_sm_jrnint *ji)
{
	dux4l_sm_syncqueue *w;
	while ((w = TAILQ_FIRST(&ji->syncqueue)) != NULL) {
		ZAS_check_obj(w, DUX4L_SM_SYNCQUEUE_MAGIC);
		ZAS_assert(!w->triggered);
		if (w->sync_tail > ji->line_tail_sync)
			break;
		TAILQ_REMOVE(&ji->syncqueue, w, list);
		w->triggered = 1;
		ZSYNC_cond_signal(&w->cond);
	}
}

void *dux4l_sm_journal_thread(void *priv, void *calldown_priv)
{
	(void)calldown_priv;
	auto *sm = static_cast<dux4l_slotmachine *>(priv);
	dux4l_sm_check(sm);
	ZAS_assert(sm->journal.running);
	dux4l_sm_jrnint *ji = jrn_internal(sm);
	const uint64_t table_salt = sm->book->hdr.table_salt;
	const uint64_t journal_salt = sm->book->hdr.journal_salt;

	jrn_batch b{};
	b.cap = ji->line_len < DUX4F_SLOTS_PER_PAGE
		    ? DUX4F_SLOTS_PER_PAGE
		    : ji->line_len / DUX4F_SLOTS_PER_PAGE * DUX4F_SLOTS_PER_PAGE;
	const size_t buflen = b.cap / DUX4F_SLOTS_PER_PAGE * DUX4F_PAGE;
	// The bytes between a brick's slots go to the disk as they are, so the buffer must
	// start zeroed. A fresh mapping is, without clearing megabytes of pages at once here:
	// that delayed the first batch, which the start's own clean-up waits for, while a
	// batch touches only the pages it fills.
	void *mem = mmap(NULL, buflen, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	ZAS_assert(mem != MAP_FAILED);
	b.buf = static_cast<dux4f_slot_brick *>(mem);

	ZSYNC_mtx_lock(&sm->journal.mtx);
	// The checkpoint thread may already move cpoint_seq: read it under the lock.
	ZAS_assert(sm->journal.seq % DUX4F_SLOTS_PER_PAGE == 0);
	ZAS_assert(sm->journal.cpoint_seq <= sm->journal.seq);
	uint64_t t = ji->line_tail;
	while (!jrn_stopping(sm)) {
		ji->state = IDLE;
		bool work = false;
		while (!jrn_stopping(sm) && !work) {
			if (t == ji->line_head) {
				ZSYNC_cond_wait(&sm->journal.cond, &sm->journal.mtx);
			} else if (!TAILQ_EMPTY(&ji->syncqueue) || !TAILQ_EMPTY(&ji->submitqueue) ||
				   freeslot_waiters(sm) || jrn_line_pages(ji) > 0) {
				work = true;
			} else {
				ji->state = WAITING;
				ZSYNC_cond_timedwait_mono(&sm->journal.cond, &sm->journal.mtx,
							  ZTIM_mono() + JRN_COALESCE_SECONDS);
				work = true;
			}
		}
		if (jrn_stopping(sm))
			break;
		ji->state = BUSY;
		ZAS_assert(ji->line_tail <= t && t <= ji->line_head);
		ZAS_assert(sm->journal.seq % DUX4F_SLOTS_PER_PAGE == 0);
		ZAS_assert(sm->journal.cpoint_seq <= sm->journal.seq);
		uint64_t avail;
		while ((avail = sm->journal.cpoint_seq + ji->n_slots - sm->journal.seq) == 0 &&
		       !jrn_stopping(sm))
			ZSYNC_cond_wait(&sm->journal.cond, &sm->journal.mtx);
		if (jrn_stopping(sm))
			break;
		const uint64_t head = ji->line_head;
		ZSYNC_mtx_unlock(&sm->journal.mtx);
		if (avail > b.cap)
			avail = b.cap;
		ZAS_assert(avail % DUX4F_SLOTS_PER_PAGE == 0);

		uint64_t consumed = 0;
		jrn_fill(sm, ji, &b, &t, head, static_cast<uint32_t>(avail), &consumed);
		if (consumed > 0)
			jrn_publish_line_tail(sm, ji, consumed);
		b.padding = 0;
		while (b.used % DUX4F_SLOTS_PER_PAGE != 0) {
			memset(batch_slot(&b, b.used), 0, sizeof(dux4f_slot));
			b.used++;
			b.padding++;
		}
		if (b.used > 0) {
			if (!jrn_write(sm, ji, &b, journal_salt)) {
				ZSYNC_mtx_lock(&sm->journal.mtx);
				break;
			}
			jrn_apply(sm, &b, table_salt);
			jrn_mark(sm, &b, table_salt);
			dux4l_sm_checkpoint_update_jrn_seq(sm, sm->journal.seq);
		}
		ZSYNC_mtx_lock(&sm->journal.mtx);
		ji->line_tail_sync = t;
		jrn_trigger_syncqueue(ji);
	}
	ji->state = STOPPED;
	ZSYNC_mtx_unlock(&sm->journal.mtx);
	munmap(b.buf, buflen);
	return NULL;
}

}  // namespace

// ---- Life cycle --------------------------------------------------------------------------

void dux4l_sm_journal_prepare(dux4l_slotmachine *sm)
{
	dux4l_sm_journal *j = &sm->journal;
	ZAS_assert(!j->started && !j->running);
	ZAS_assert(j->seq % DUX4F_SLOTS_PER_PAGE == 0 && j->cpoint_seq <= j->seq);
	auto *ji = static_cast<dux4l_sm_jrnint *>(calloc(1, sizeof(dux4l_sm_jrnint)));
	ZAS_assert(ji != NULL);
	ji->magic = DUX4L_SM_JRNINT_MAGIC;
	ji->state = IDLE;
	TAILQ_INIT(&ji->submitqueue);
	TAILQ_INIT(&ji->syncqueue);
	TAILQ_INIT(&ji->freeslotqueue);
	const dux4f_book_section *sec =
	    DUX4L_bookhdr_find_section(&sm->book->hdr, DUX4F_BOOK_SECTION_SLOTJOURNAL);
	ZAS_assert(sec != NULL);
	ji->section_off = sec->offset;
	ji->section_size = sec->size;
	ji->n_slots = static_cast<uint32_t>(sec->secdata.slotjournal.n_slots);
	ZAS_assert(ji->n_slots > 0 && ji->n_slots % DUX4F_SLOTS_PER_PAGE == 0);
	ji->line_len = sm->book->conf->slotjournal_linelen;
	ZAS_assert(ji->line_len >= 1);
	ji->line = static_cast<lineentry *>(calloc(ji->line_len, sizeof(lineentry)));
	ZAS_assert(ji->line != NULL);
	j->internal = ji;
	ZSYNC_mtx_init(&j->mtx, dux4l_zsc_lck);
	ZSYNC_cond_init(&j->cond, CLOCK_MONOTONIC, dux4l_zsc_cond);
	j->started = 1;
}

void dux4l_sm_journal_start(dux4l_slotmachine *sm)
{
	dux4l_sm_journal *j = &sm->journal;
	ZAS_assert(j->started && !j->running);
	j->running = 1;
	dux4l_bgthread_create(dux4l_sm_threadmaker(sm), &j->thread, "dux4 [journal]",
			      dux4l_sm_journal_thread, sm);
}

void dux4l_sm_journal_stop(dux4l_slotmachine *sm)
{
	dux4l_sm_journal *j = &sm->journal;
	if (!j->running)
		return;
	dux4l_sm_jrnint *ji = jrn_internal(sm);
	ZSYNC_mtx_lock(&j->mtx);
	dux4l_sm_st(j->stop, 1);
	ZSYNC_cond_broadcast(&j->cond);
	dux4l_sm_submitqueue *s;
	TAILQ_FOREACH(s, &ji->submitqueue, list)
	ZSYNC_cond_signal(&s->cond);
	dux4l_sm_syncqueue *w;
	TAILQ_FOREACH(w, &ji->syncqueue, list)
	ZSYNC_cond_signal(&w->cond);
	ZSYNC_mtx_unlock(&j->mtx);
	ZSYNC_mtx_lock(&sm->freeslots_mtx);
	dux4l_sm_freeslotqueue *f;
	TAILQ_FOREACH(f, &ji->freeslotqueue, list)
	ZSYNC_cond_signal(&f->cond);
	ZSYNC_mtx_unlock(&sm->freeslots_mtx);
}

void dux4l_sm_journal_wait(dux4l_slotmachine *sm)
{
	dux4l_sm_journal *j = &sm->journal;
	if (!j->running)
		return;
	ZAS_assert(j->stop);
	dux4l_sm_jrnint *ji = jrn_internal(sm);
	ZSYNC_mtx_lock(&j->mtx);
	while (!TAILQ_EMPTY(&ji->submitqueue))
		ZSYNC_cond_wait(&j->cond, &j->mtx);
	while (!TAILQ_EMPTY(&ji->syncqueue))
		ZSYNC_cond_wait(&j->cond, &j->mtx);
	ZSYNC_mtx_unlock(&j->mtx);
	ZSYNC_mtx_lock(&sm->freeslots_mtx);
	while (!TAILQ_EMPTY(&ji->freeslotqueue))
		ZSYNC_cond_wait(&sm->freeslots_cond, &sm->freeslots_mtx);
	ZSYNC_mtx_unlock(&sm->freeslots_mtx);
	ZAS_syscall_ok(pthread_join(j->thread, NULL));
	j->running = 0;
}

void dux4l_sm_journal_cleanup(dux4l_slotmachine *sm)
{
	dux4l_sm_journal *j = &sm->journal;
	ZAS_assert(!j->running);
	if (!j->started)
		return;
	dux4l_sm_jrnint *ji = jrn_internal(sm);
	ZAS_assert(TAILQ_EMPTY(&ji->submitqueue) && TAILQ_EMPTY(&ji->syncqueue) &&
		   TAILQ_EMPTY(&ji->freeslotqueue));
	free(ji->line);
	ji->magic = 0;
	free(ji);
	j->internal = NULL;
	ZSYNC_mtx_fini(&j->mtx);
	ZSYNC_cond_fini(&j->cond);
	j->started = 0;
}
