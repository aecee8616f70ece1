// Slot machine start: table memory, the last checkpoint, the tables as it left them, the
// journal replayed from it by whole verified pages, the free-slot map, then the threads.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "dev/devhdr.h"
#include "dux4/dux4l_chksum.h"
#include "sys_internal.h"
#include "index/qtag.h"
#include "obj/obj.h"
#include "slot/sm.h"

namespace {

#define SM_SEQ_LIMIT 0x8000000000000000ull

// Reports a damaged book: every check of what the book holds fails the start with -2.
void corrupt(const dux4l_msg *msg, const char *what)
{
	DUX4L_msg(msg, MSG_ERR, "Bootstrap process found corrupt book (%s)", what);
}

int read_checkpoint(dux4l_slotmachine *sm, const dux4l_msg *msg, uint64_t seqdelta)
{
	dux4l_sm_checkpoint *cp = &sm->checkpoint;
	for (unsigned no = 0; no < DUX4F_SLOTJRN_CHECKPOINTS; no++)
		if (DUX4L_book_read_checkpoint(sm->book, no, &cp->cp[no]) != 0) {
			DUX4L_msg(msg, MSG_ERR, "Failed to read journal checkpoint (%s)",
				  strerror(errno));
			return -1;
		}
	const uint64_t salt = sm->book->hdr.journal_salt;
	const bool ok0 = cp->cp[0].chksum == DUX4F_slotjrn_cpoint_chksum(&cp->cp[0], salt);
	const bool ok1 = cp->cp[1].chksum == DUX4F_slotjrn_cpoint_chksum(&cp->cp[1], salt);
	if (!ok0 && !ok1) {
		DUX4L_msg(msg, MSG_ERR, "No valid slot journal checkpoint in book");
		return -1;
	}
	cp->cp_current = (ok1 && (!ok0 || cp->cp[1].seq > cp->cp[0].seq)) ? 1 : 0;
	const dux4f_slotjrn_checkpoint *cur = &cp->cp[cp->cp_current];
	// The record decides how much of the tables is read and where the replay starts.
	if (cur->maxslotsused > sm->maxslots) {
		corrupt(msg, "checkpoint maxslotsused beyond maxslots");
		return -1;
	}
	// Sequence numbers grow from 0 by whole pages; far below 2^63 they never wrap.
	if (cur->seq >= SM_SEQ_LIMIT) {
		corrupt(msg, "checkpoint sequence number out of range");
		return -1;
	}
	if (cur->seq % DUX4F_SLOTS_PER_PAGE != 0) {
		corrupt(msg, "checkpoint sequence number not at a journal page");
		return -1;
	}
	sm->maxslotsused = cur->maxslotsused;
	sm->journal.cpoint_seq = cur->seq;
	cp->seq = cur->seq;
	cp->seq_next = cur->seq + seqdelta;
	return 0;
}

// The used part of one table section as the scan workers read it: whole pages of
// `per_page` entries.
dux4l_smbs_tableread table_range(const dux4l_slotmachine *sm, dux4f_book_section_e type, void *mem,
				 uint32_t per_page)
{
	const dux4f_book_section *sec = DUX4L_bookhdr_find_section(&sm->book->hdr, type);
	const uint64_t len =
	    (static_cast<uint64_t>(sm->maxslotsused) + per_page - 1) / per_page * DUX4F_PAGE;
	ZAS_assert(len <= sec->size);
	dux4l_smbs_tableread rd{};
	rd.mem = mem;
	rd.off = sec->offset;
	rd.len = len;
	return rd;
}

// Reports how the read of one table went; nothing when nothing was to be read.
int report_table_read(dux4l_slotmachine *sm, const dux4l_msg *msg, const dux4l_smbs_tableread *rd,
		      const char *fail, const char *done)
{
	if (rd->len == 0)
		return 0;
	if (rd->err != 0 || rd->short_read) {
		DUX4L_msg(msg, MSG_ERR, fail, rd->short_read ? "short read" : strerror(rd->err));
		return -1;
	}
	sm->book->zsc->c_io_read_bytes += rd->len;
	DUX4L_msg(msg, MSG_PROGRESS, done, rd->seconds);
	return 0;
}

// Applies one verified journal slot. Indexes and counts come from the disk: a slot that
// checksums but names a slot outside the table is a damaged book, not a crash.
int apply_journal_slot(dux4l_slotmachine *sm, const dux4l_msg *msg, const dux4f_slot *js)
{
	const uint64_t table_salt = sm->book->hdr.table_salt;
	switch (js->hdr.type) {
	case DUX4F_SLOT_FREE: return 0;
	case DUX4F_SLOT_FREELIST: {
		const unsigned entries = js->freelist.entries;
		if (entries < 1 || entries > DUX4F_FREELIST_SLOT_MAX) {
			corrupt(msg, "journal freelist count out of range");
			return -1;
		}
		for (unsigned i = 0; i < entries; i++) {
			const uint32_t idx = js->freelist.slots[i];
			if (idx >= sm->maxslots) {
				corrupt(msg, "journal freelist index out of range");
				return -1;
			}
			dux4f_slot *slot = DUX4L_slot(sm, idx);
			slot->hdr.type = DUX4F_SLOT_FREE;
			dux4l_sm_journal_record_slot(sm, idx, NULL);
		}
		return 0;
	}
	case DUX4F_SLOT_QUICKUPDATE: {
		const unsigned entries = js->quickupdate.entries;
		if (entries < 1 || entries > DUX4F_QUICKUPDATE_SIZE) {
			corrupt(msg, "journal quickupdate count out of range");
			return -1;
		}
		for (unsigned i = 0; i < entries; i++) {
			const uint32_t idx = js->quickupdate.slots[i];
			if (idx >= sm->maxslots) {
				corrupt(msg, "journal quickupdate index out of range");
				return -1;
			}
			dux4l_sm_qslotaddr(sm, idx)->t_ban = js->quickupdate.t_ban[i];
			dux4l_sm_journal_mark_qslot_dirty(sm, idx);
		}
		return 0;
	}
	case DUX4F_SLOT_OBJ:
	case DUX4F_SLOT_CONT:
	case DUX4F_SLOT_VARYLIB:
	case DUX4F_SLOT_VARYCONT: {
		const uint32_t idx = js->hdr.idx;
		if (idx >= sm->maxslots) {
			corrupt(msg, "journal slot index out of range");
			return -1;
		}
		dux4f_slot *slot = DUX4L_slot(sm, idx);
		memcpy(slot, js, sizeof *slot);
		slot->hdr.chksum = DUX4F_slot_chksum(slot, table_salt);
		dux4l_sm_journal_record_slot(sm, idx, slot);
		if (idx + 1 > sm->maxslotsused)
			sm->maxslotsused = idx + 1;
		return 0;
	}
	default: corrupt(msg, "Unknown slot journal entry"); return -1;
	}
}

// Journal slots that are copied over the table slot their header names.
bool is_table_copy(unsigned type)
{
	return type == DUX4F_SLOT_OBJ || type == DUX4F_SLOT_CONT || type == DUX4F_SLOT_VARYLIB ||
	       type == DUX4F_SLOT_VARYCONT;
}

// The pages of a table from byte `from` (a page boundary) to byte `to`, rounded up to a
// page and cut at the table's end.
dux4l_smbs_freshrange fresh_range(void *mem, size_t mem_len, uint64_t from, uint64_t to)
{
	to = (to + DUX4F_PAGE - 1) / DUX4F_PAGE * DUX4F_PAGE;
	if (to > mem_len)
		to = mem_len;
	dux4l_smbs_freshrange r{};
	if (from < to) {
		r.mem = static_cast<uint8_t *>(mem) + from;
		r.len = to - from;
	}
	return r;
}

// Has the scan workers touch the tables' pages from the first one the start did not read
// (slot `read_end` and beyond) up to slot `used_end`, and the room for the replay's slot
// images unless it was touched while the tables were read, before the replay writes
// there. The scan then reads every slot below `used_end`
// with its quick slot, so these pages would be touched in any case, by one thread at a
// time and dearly (see dux4l_smbs_scan_touch); the pages past `used_end` stay unmapped.
void touch_fresh_tables(dux4l_slotmachine *sm, dux4l_smbs_scan *scan, uint32_t read_end,
			uint32_t used_end, bool room_touched)
{
	dux4l_smbs_freshrange ranges[3] = {};
	if (used_end > read_end) {
		const uint64_t slot_pages =
		    (static_cast<uint64_t>(read_end) + DUX4F_SLOTS_PER_PAGE - 1) /
		    DUX4F_SLOTS_PER_PAGE;
		const uint64_t qslot_pages =
		    (static_cast<uint64_t>(read_end) + DUX4F_QSLOTS_PER_PAGE - 1) /
		    DUX4F_QSLOTS_PER_PAGE;
		ranges[0] =
		    fresh_range(sm->slotsmem_addr, sm->slotsmem_len, slot_pages * DUX4F_PAGE,
				dux4f_slot_offset(used_end - 1) + DUX4F_SLOT_SIZE);
		ranges[1] =
		    fresh_range(sm->qslotsmem_addr, sm->qslotsmem_len, qslot_pages * DUX4F_PAGE,
				static_cast<uint64_t>(used_end) * sizeof(dux4f_qslot));
	}
	if (!room_touched) {
		const dux4l_sm_imagepool *images = sm->dirty.images;
		ranges[2].mem = images->room();
		ranges[2].len = images->room_len();
	}
	dux4l_smbs_scan_touch(scan, ranges, 3);
}

dux4f_slot *ring_slot(uint8_t *section, uint64_t p)
{
	return reinterpret_cast<dux4f_slot *>(section + DUX4F_SLOTJRN_BRICKS_OFF +
					      dux4f_slot_offset(p));
}

// Pages past the replay point may still verify: pages of this lap written by an earlier
// run behind a page that a crash left torn. The journal will write this lap again from
// the replay point; a second crash must not find those pages behind the new ones. They
// are cleared and flushed before the journal starts. `stale`: their first slots' ring
// positions, as the plan found them.
int clear_stale_pages(dux4l_slotmachine *sm, const dux4l_msg *msg, uint8_t *buf,
		      const dux4f_book_section *sec, const std::vector<uint64_t> &stale)
{
	for (const uint64_t p : stale) {
		uint8_t *page = reinterpret_cast<uint8_t *>(ring_slot(buf, p));
		memset(page, 0, DUX4F_PAGE);
		const uint64_t off = DUX4F_SLOTJRN_BRICKS_OFF + dux4f_slot_offset(p);
		if (DUX4L_pwrite_all(sm->book->fd_dio, page, DUX4F_PAGE,
				     static_cast<off_t>(sec->offset + off)) != DUX4F_PAGE) {
			DUX4L_msg(msg, MSG_ERR, "Failed to clear stale slot journal page (%s)",
				  strerror(errno));
			return -1;
		}
	}
	if (!stale.empty() && fdatasync(sm->book->fd_dio) != 0) {
		DUX4L_msg(msg, MSG_ERR, "Failed to clear stale slot journal page (%s)",
			  strerror(errno));
		return -1;
	}
	return 0;
}

// The journal section in memory, read by the scan workers beside the tables; reported
// after them, in the order of the start's steps.
struct journal_image {
	const dux4f_book_section *sec;
	uint8_t *buf;  // NULL when the memory was refused
	dux4l_smbs_tableread rd;
	// What the replay will apply, once planned: the verified run of whole pages from the
	// checkpoint up to `end`, the used slots once it is applied, and its table copies. A
	// plan made while the tables were read comes with the room for the slot images
	// reserved and touched.
	bool planned;
	uint64_t end;
	uint32_t used_end;
	size_t run_copies;
	std::vector<uint64_t> stale;  // ring positions of the pages past `end` that verify
};

void map_journal(dux4l_slotmachine *sm, journal_image *ji)
{
	ji->sec = DUX4L_bookhdr_find_section(&sm->book->hdr, DUX4F_BOOK_SECTION_SLOTJOURNAL);
	ji->rd = dux4l_smbs_tableread{};
	void *mem =
	    mmap(NULL, ji->sec->size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (mem == MAP_FAILED)
		return;
	// The buffer lives only for the replay, which reads every page of it once: where
	// touching a fresh page is dear, a few large pages cost far less than many small ones.
	// Advice that is refused changes nothing.
	(void)madvise(mem, ji->sec->size, MADV_HUGEPAGE);
	ji->buf = static_cast<uint8_t *>(mem);
	ji->rd.mem = mem;
	ji->rd.off = ji->sec->offset;
	ji->rd.len = ji->sec->size;
}

void free_journal(journal_image *ji)
{
	if (ji->buf != NULL)
		sm_free(ji->buf, ji->sec->size);
	ji->buf = NULL;
}

// The run of whole journal pages that verify from the checkpoint on, and the pages after
// it that verify all the same: planned first, so that the table memory and the room its
// copies will land in can be mapped before them, and, when the journal is read first, while
// the tables are still read.
void plan_replay(dux4l_slotmachine *sm, journal_image *ji)
{
	const uint64_t n_slots = ji->sec->secdata.slotjournal.n_slots;
	const uint64_t salt = sm->book->hdr.journal_salt;
	const uint64_t start = sm->checkpoint.seq;
	ji->end = start;
	ji->used_end = sm->maxslotsused;
	ji->run_copies = 0;
	uint32_t used = ji->used_end;
	// Each copy in the run records at most one slot image.
	size_t copies = 0;
	for (uint64_t probe = start; probe < start + n_slots;) {
		const dux4f_slot *js = ring_slot(ji->buf, probe % n_slots);
		if (js->hdr.chksum != DUX4F_slotjrn_chksum(js, probe, salt))
			break;
		const uint32_t idx = js->hdr.idx;
		if (is_table_copy(js->hdr.type) && idx < sm->maxslots) {
			copies++;
			if (idx + 1 > used)
				used = idx + 1;
		}
		probe++;
		if (probe % DUX4F_SLOTS_PER_PAGE == 0) {
			ji->end = probe;
			ji->used_end = used;
			ji->run_copies = copies;
		}
	}
	for (uint64_t s = ji->end; s < start + n_slots; s += DUX4F_SLOTS_PER_PAGE) {
		const uint64_t p = s % n_slots;
		bool verifies = false;
		for (uint64_t k = 0; k < DUX4F_SLOTS_PER_PAGE && !verifies; k++) {
			const dux4f_slot *js = ring_slot(ji->buf, p + k);
			verifies = js->hdr.chksum == DUX4F_slotjrn_chksum(js, s + k, salt);
		}
		if (verifies)
			ji->stale.push_back(p);
	}
	ji->planned = true;
}

int play_journal(dux4l_slotmachine *sm, const dux4l_msg *msg, journal_image *ji,
		 dux4l_smbs_scan *scan)
{
	const dux4f_book_section *sec = ji->sec;
	const uint64_t n_slots = sec->secdata.slotjournal.n_slots;
	ZAS_assert(sm->journal.cpoint_seq == sm->checkpoint.seq);
	if (ji->buf == NULL) {
		DUX4L_msg(msg, MSG_ERR, "Failed to acquire journal memory buffer");
		return -1;
	}
	uint8_t *buf = ji->buf;
	if (report_table_read(sm, msg, &ji->rd, "Failed to read slot journal (%s)",
			      "Slot table journal read in %.2fs") != 0)
		return -1;

	const ztim_real t0 = ZTIM_real();
	const bool room_touched = ji->planned;
	if (!ji->planned) {
		plan_replay(sm, ji);
		sm->dirty.images->reserve(ji->run_copies);
	}
	touch_fresh_tables(sm, scan, sm->maxslotsused, ji->used_end, room_touched);
	const uint64_t start = sm->checkpoint.seq;
	const uint64_t end = ji->end;
	uint64_t applied = start;
	int result = 0;
	ZSYNC_mtx_lock(&sm->dirty.mtx);
	for (; applied < end && result == 0; applied++)
		result = apply_journal_slot(sm, msg, ring_slot(buf, applied % n_slots));
	sm->dirty.images->close();
	ZSYNC_mtx_unlock(&sm->dirty.mtx);
	if (result == 0) {
		ZAS_assert(applied % DUX4F_SLOTS_PER_PAGE == 0);
		DUX4L_msg(msg, MSG_PROGRESS, "Slot table journal replayed in %.2f",
			  ZTIM_real() - t0);
		sm->journal.seq = applied;
		sm->checkpoint.jrn_seq = applied;
		ZAS_assert(applied == end);
		result = clear_stale_pages(sm, msg, buf, sec, ji->stale);
	}
	return result;
}

// The slot table is read in whole pages: the slots of the last page read above the highest
// used slot hold whatever the book has there, and the scan, which ends at that slot, counts
// them free. A slot handed out must be free, so they are made free here.
void clear_unused_tail(dux4l_slotmachine *sm, const dux4l_smbs_tableread *rd)
{
	const uint64_t read_slots = rd->len / DUX4F_PAGE * DUX4F_SLOTS_PER_PAGE;
	for (uint64_t i = sm->maxslotsused; i < read_slots && i < sm->maxslots; i++)
		memset(DUX4L_slot(sm, static_cast<uint32_t>(i)), 0, sizeof(dux4f_slot));
}

// Checkpoint, then the journal and the tables (read at once by the scan workers), the
// replay, and the scan by the same workers. While the workers read, this thread sets up
// the qtag index and the scan's qtag collection (*pqtags), and, once the journal is in
// (it is read first), plans the replay and reserves and touches the room for its slot
// images: fresh memory that would otherwise be touched between the reads and the replay,
// while everything waits for it.
int read_and_scan(dux4l_slotmachine *sm, const dux4l_msg *msg, dux4l_smbs_qtags **pqtags,
		  unsigned startup_threads, DUX4L_populate_f *pop, void *pop_priv)
{
	const dux4f_book_section *jsec =
	    DUX4L_bookhdr_find_section(&sm->book->hdr, DUX4F_BOOK_SECTION_SLOTJOURNAL);
	if (read_checkpoint(sm, msg, jsec->secdata.slotjournal.checkpoint_seqdelta) != 0)
		return -1;
	journal_image ji{};
	map_journal(sm, &ji);
	enum { READ_JOURNAL, READ_SLOTS, READ_QSLOTS, N_READS };
	dux4l_smbs_tableread reads[N_READS] = {
	    ji.rd,
	    table_range(sm, DUX4F_BOOK_SECTION_SLOTS, sm->slotsmem_addr, DUX4F_SLOTS_PER_PAGE),
	    table_range(sm, DUX4F_BOOK_SECTION_QSLOTS, sm->qslotsmem_addr, DUX4F_QSLOTS_PER_PAGE)};
	dux4l_smbs_scan *scan =
	    dux4l_smbs_scan_start(sm, startup_threads, pop, pop_priv, reads, N_READS);
	dux4l_sm_qtag_init(sm);
	*pqtags = dux4l_smbs_qtags_new(sm->qtags.n_roots);
	if (ji.buf != NULL && dux4l_smbs_scan_wait_range(scan, READ_JOURNAL)) {
		plan_replay(sm, &ji);
		dux4l_sm_imagepool *images = sm->dirty.images;
		images->reserve(ji.run_copies);
		dux4l_smbs_touch(images->room(), images->room_len());
	}
	dux4l_smbs_scan_wait_reads(scan);
	ji.rd = reads[READ_JOURNAL];
	int rc = report_table_read(sm, msg, &reads[READ_SLOTS], "Failed to read slot table (%s)",
				   "Slot table read in %.2fs");
	if (rc == 0)
		rc = report_table_read(sm, msg, &reads[READ_QSLOTS],
				       "Failed to read quickslot table (%s)",
				       "Quickslot table read in %.2fs");
	if (rc == 0)
		rc = play_journal(sm, msg, &ji, scan);
	if (rc != 0) {
		free_journal(&ji);
		dux4l_smbs_scan_cancel(scan);
		return rc;
	}
	clear_unused_tail(sm, &reads[READ_SLOTS]);
	// Unmapping the buffer takes as long as a good part of the scan: the workers, idle
	// since the touch, start scanning first.
	dux4l_smbs_scan_go(scan, *pqtags);
	free_journal(&ji);
	return dux4l_smbs_scan_finish(msg, scan, *pqtags);
}

int bootstrap(dux4l_slotmachine *sm, const dux4l_msg *msg, unsigned startup_threads,
	      DUX4L_populate_f *pop, void *pop_priv)
{
	const ztim_real t0 = ZTIM_real();
	dux4l_book *book = sm->book;
	dux4l_smbs_qtags *qtags = NULL;
	int rc = read_and_scan(sm, msg, &qtags, startup_threads, pop, pop_priv);
	if (rc == 0) {
		ZAS_assert(sm->n_freeslots + sm->n_unseenslots <= sm->maxslots);
		sm->n_inuseslots = sm->maxslots - sm->n_freeslots;
		book->zsc->g_slots_used = sm->n_inuseslots;
		book->zsc->g_slots_unused = sm->n_freeslots;
		for (unsigned i = 0; i < DUX4F_BOOK_MAX_STORES; i++) {
			dux4l_sm_store *sms = sm->stores[i].sms;
			if (sms == NULL)
				continue;
			sm->n_objects += sms->n_objects;
			ZAS_assert(sm->n_objects <= sm->maxslots);
			sms->zsc->g_objects = sms->n_objects;
			sms->zsc->g_allocations = sms->n_chunks;
			sms->zsc->g_bytes_used = sms->used_by4k * DUX4F_PAGE;
			sms->zsc->g_bytes_unused =
			    (sms->si.size_by4k - sms->used_by4k) * DUX4F_PAGE;
			sms->zsc->g_slist_usage = dux4l_slist_pool_usage(sms->slist_pool);
		}
		book->zsc->g_objects = sm->n_objects;
		book->zsc->g_unreachable_objects = sm->n_obj_unreach;
		dux4l_smbs_import_qtags(msg, sm, qtags, startup_threads);
	}
	if (qtags != NULL)
		dux4l_smbs_qtags_destroy(&qtags);
	DUX4L_msg(msg, MSG_PROGRESS, "Complete bootstrap took %.2fs", ZTIM_real() - t0);
	return rc;
}

#define SM_UNSEEN_BATCH 32768u

// One vary library entry as the scan left it: it holds the scan's own reference for its
// VARYLIB chain and one per object naming it. An entry without bytes is named by objects
// but its chain was not found; one that only the scan holds is deleted from the book.
int dux4l_smbs_varylib_cb(dux4l_varylib_entry *entry, void *priv) ZT_NO_THREAD_SAFETY_ANALYSIS
{
	auto *sm = static_cast<dux4l_slotmachine *>(priv);
	ZSYNC_mtx_assert_held(&sm->varylib_mtx);
	if (entry->spec == NULL)
		return -1;
	if (entry->refcnt == 1)
		dux4l_sm_vary_spec_delete(sm, entry);
	DUX4L_varylib_deref_idx(sm->varylib, entry->idx);
	return 0;
}

int varylib_check(dux4l_slotmachine *sm, const dux4l_msg *msg)
{
	const ztim_real t0 = ZTIM_real();
	ZSYNC_mtx_lock(&sm->varylib_mtx);
	const int rc = DUX4L_varylib_iterate(sm->varylib, dux4l_smbs_varylib_cb, sm);
	ZSYNC_mtx_unlock(&sm->varylib_mtx);
	DUX4L_msg(msg, MSG_PROGRESS, "Vary library sanity checked in %.2fs", ZTIM_real() - t0);
	return rc != 0 ? -1 : 0;
}

int bootstrap_stage2(dux4l_slotmachine *sm, const dux4l_msg *msg)
{
	if (sm->n_unseenslots == 0) {
		if (sm->unseenslots != NULL)
			DUX4L_zbm_destroy(&sm->unseenslots);
	} else {
		const ztim_real t0 = ZTIM_real();
		const uint32_t total = sm->n_unseenslots;
		const uint32_t cap = total < SM_UNSEEN_BATCH ? total : SM_UNSEEN_BATCH;
		auto *idx = static_cast<uint32_t *>(calloc(cap, sizeof(uint32_t)));
		ZAS_assert(idx != NULL);
		uint32_t done = 0;
		while (done < total) {
			uint32_t n = 0;
			while (n < cap && done + n < total) {
				const int bit = DUX4L_zbm_ffs(sm->unseenslots);
				ZAS_assert(bit >= 0 && static_cast<uint32_t>(bit) < sm->maxslots);
				DUX4L_zbm_clr(sm->unseenslots, static_cast<uint32_t>(bit));
				idx[n++] = static_cast<uint32_t>(bit);
			}
			dux4l_sm_journal_submit(sm, OPER_FREE, n, idx);
			done += n;
		}
		ZAS_assert(done == total && DUX4L_zbm_ffs(sm->unseenslots) < 0);
		// The count goes to 0 before the map: while the map exists its count is above 0.
		sm->n_unseenslots = 0;
		DUX4L_zbm_destroy(&sm->unseenslots);
		free(idx);
		// Once the frees are on disk, a record may end below the slots they freed.
		if (DUX4L_slotmachine_sync(sm) == 0) {
			ZSYNC_mtx_lock(&sm->checkpoint.mtx);
			sm->checkpoint.maxslotsused_floor = 0;
			ZSYNC_mtx_unlock(&sm->checkpoint.mtx);
		}
		DUX4L_msg(msg, MSG_PROGRESS, "Cleaned %u unused slots in %.2fs", total,
			  ZTIM_real() - t0);
	}
	int rc = 0;
	if (sm->varylib != NULL)
		rc = varylib_check(sm, msg);
	else
		sm->varylib = DUX4L_varylib_new();
	ZAS_assert(sm->varylib != NULL);
	sm->book->zsc->g_varyspec = DUX4L_varylib_entries(sm->varylib);
	return rc;
}

// Table memory for one section: huge pages when configured, else (or after their
// failure) regular pages, optionally advised for transparent huge pages.
int map_table(dux4l_slotmachine *sm, const dux4l_msg *msg, const dux4f_book_section *sec,
	      int reserved, int transparent, const char *name, void **paddr, size_t *plen)
{
	const size_t hugetlb = sm->book->conf->hugetlb_size;
	size_t len = sec->size;
	void *addr = NULL;
	if (reserved && hugetlb != 0) {
		addr = sm_alloc(&len, hugetlb);
		if (addr == NULL)
			DUX4L_msg(msg, MSG_WARN,
				  "Hugepage allocation failed for %s table (%s). Fall back to "
				  "regular pages.",
				  name, strerror(errno));
	}
	if (addr == NULL) {
		len = sec->size;
		addr = sm_alloc(&len, 0);
		if (addr == NULL) {
			DUX4L_msg(msg, MSG_ERR, "Memory allocation failed for %s table (%s)", name,
				  strerror(errno));
			return -1;
		}
		if (transparent && madvise(addr, len, MADV_HUGEPAGE) != 0)
			DUX4L_msg(msg, MSG_WARN,
				  "Transparent hugepage advice failed for %s table (%s)", name,
				  strerror(errno));
	}
	*paddr = addr;
	*plen = len;
	return 0;
}

}  // namespace

dux4l_slotmachine *DUX4L_slotmachine_start(const dux4l_msgtarget *msg_t, dux4l_book *book,
					   unsigned n_stores, dux4l_store *const *stores,
					   const dux4l_threadmaker *threadmaker,
					   unsigned startup_threads, DUX4L_populate_f *pop,
					   void *pop_priv, int *p_error)
{
	ZAS_assert(msg_t != NULL);
	ZAS_check_obj(book, DUX4L_BOOK_MAGIC);
	ZAS_assert(book->zsc != NULL && book->sm == NULL);
	ZAS_assert(startup_threads >= 1);
	ZAS_assert(n_stores == 0 || stores != NULL);
	int err_local;
	int *perr = p_error != NULL ? p_error : &err_local;
	*perr = DUX4L_OK;
	const dux4l_msg msg = DUX4L_book_msg(msg_t, book);

	const dux4f_book_section *ssec =
	    DUX4L_bookhdr_find_section(&book->hdr, DUX4F_BOOK_SECTION_SLOTS);
	const dux4f_book_section *qsec =
	    DUX4L_bookhdr_find_section(&book->hdr, DUX4F_BOOK_SECTION_QSLOTS);
	const dux4f_book_section *jsec =
	    DUX4L_bookhdr_find_section(&book->hdr, DUX4F_BOOK_SECTION_SLOTJOURNAL);
	const char *missing = ssec == NULL   ? "No slot section found in book"
			      : qsec == NULL ? "No quickslot section found in book"
			      : jsec == NULL ? "No slot journal section found in book"
					     : NULL;
	if (missing != NULL) {
		DUX4L_msg(&msg, MSG_ERR, "%s", missing);
		*perr = DUX4L_ERR_CORRUPT;
		return NULL;
	}
	// The header read refuses such a book; the start sizes its tables, ring and
	// checkpoints by these counts and does not take them on trust.
	if (const char *fault = dux4l_bookhdr_counts_fault(&book->hdr)) {
		corrupt(&msg, fault);
		*perr = DUX4L_ERR_CORRUPT;
		return NULL;
	}

	auto *sm = static_cast<dux4l_slotmachine *>(calloc(1, sizeof(dux4l_slotmachine)));
	ZAS_assert(sm != NULL);
	sm->magic = DUX4L_SLOTMACHINE_MAGIC;
	sm->book = book;
	book->sm = sm;
	ZSYNC_mtx_init(&sm->error_mtx, dux4l_zsc_lck);
	ZSYNC_mtx_init(&sm->freeslots_mtx, dux4l_zsc_lck);
	ZSYNC_cond_init(&sm->freeslots_cond, CLOCK_MONOTONIC, dux4l_zsc_cond);
	ZSYNC_mtx_init(&sm->varylib_mtx, dux4l_zsc_lck);
	if (threadmaker != NULL) {
		sm->threadmaker = *threadmaker;
		sm->has_threadmaker = 1;
	}

	auto fail = [&](int code) -> dux4l_slotmachine * {
		*perr = code;
		DUX4L_slotmachine_destroy(&sm);
		return NULL;
	};

	const size_t hugetlb = book->conf->hugetlb_size;
	if ((hugetlb & (hugetlb - 1)) != 0) {
		DUX4L_msg(&msg, MSG_ERR, "Configured hugepage size not a power of two");
		return fail(DUX4L_ERR);
	}
	if (map_table(sm, &msg, ssec, book->conf->slot_do_reserved_hugetlb,
		      book->conf->slot_do_transparent_hugetlb, "slot", &sm->slotsmem_addr,
		      &sm->slotsmem_len) != 0 ||
	    map_table(sm, &msg, qsec, book->conf->qslot_do_reserved_hugetlb,
		      book->conf->qslot_do_transparent_hugetlb, "quickslot", &sm->qslotsmem_addr,
		      &sm->qslotsmem_len) != 0)
		return fail(DUX4L_ERR);

	const uint64_t maxslots = book->hdr.maxslots;
	if (maxslots == 0 || maxslots > ssec->secdata.slots.n_slots ||
	    maxslots > qsec->secdata.qslots.n_slots) {
		corrupt(&msg, "maxslots does not fit the tables");
		return fail(DUX4L_ERR_CORRUPT);
	}
	sm->maxslots = static_cast<uint32_t>(maxslots);
	sm->slot_bricks = static_cast<dux4f_slot_brick *>(sm->slotsmem_addr);
	sm->qslot_bricks = static_cast<dux4f_qslot_brick *>(sm->qslotsmem_addr);
	ZAS_assert(dux4f_slot_offset(sm->maxslots - 1) + DUX4F_SLOT_SIZE <= sm->slotsmem_len);
	ZAS_assert(static_cast<uint64_t>(sm->maxslots) * sizeof(dux4f_qslot) <= sm->qslotsmem_len);

	dux4l_sm_setup_dirty(sm);
	sm->freeslots = DUX4L_zbm_new(sm->maxslots);
	ZAS_assert(sm->freeslots != NULL);
	sm->unjournalled =
	    static_cast<uint64_t *>(calloc((sm->maxslots + 63) / 64, sizeof(uint64_t)));
	sm->unsubmitted =
	    static_cast<uint64_t *>(calloc((sm->maxslots + 63) / 64, sizeof(uint64_t)));
	ZAS_assert(sm->unjournalled != NULL && sm->unsubmitted != NULL);

	for (unsigned i = 0; i < n_stores; i++) {
		ZAS_assert(stores[i] != NULL);
		if (dux4l_sm_setup_store(sm, stores[i]) < 0)
			return fail(DUX4L_ERR);
	}
	// The allocation debug map, filled by the scan of the objects.
	if (book->conf->alloc_dbg)
		for (unsigned i = 0; i < DUX4F_BOOK_MAX_STORES; i++) {
			dux4l_sm_store *sms = sm->stores[i].sms;
			if (sms == NULL)
				continue;
			ZAS_assert(sms->si.size_by4k <= INT32_MAX);
			sms->alloc.dbg_map =
			    DUX4L_zbm_new(static_cast<uint32_t>(sms->si.size_by4k));
			ZAS_assert(sms->alloc.dbg_map != NULL);
		}
	if (bootstrap(sm, &msg, startup_threads, pop, pop_priv) != 0)
		return fail(DUX4L_ERR_CORRUPT);
	// The scan may end below slots it left unseen (dropped objects above the live ones),
	// which are freed through the journal only once it runs. A checkpoint taken before those
	// frees are on disk must not end its record below them: the next start would read the
	// table only that far and would neither see those objects again nor free them, and one
	// could come back once its slot was handed out again.
	if (sm->n_unseenslots > 0)
		sm->checkpoint.maxslotsused_floor = sm->unseenslots->nbits;
	dux4l_sm_journal_prepare(sm);
	if (dux4l_sm_checkpoint_start(sm, &msg) != 0)
		return fail(DUX4L_ERR);
	dux4l_sm_journal_start(sm);
	dux4l_sm_liberator_start(sm);
	if (bootstrap_stage2(sm, &msg) != 0)
		return fail(DUX4L_ERR_CORRUPT);
	return sm;
}
