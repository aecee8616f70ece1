// Checkpoints: when the journal has advanced by checkpoint_seqdelta slots, the dirty
// blocks of both tables are written back through the checkpoint's I/O engine, the book is
// flushed, the new record goes to the other checkpoint page and is flushed, the old page
// is cleared, and the journal ring below the new record is released.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "dux4/dux4l_chksum.h"
#include "dux4/dux4l_files.h"
#include "dux4/dux4l_choice.h"
#include "sys_internal.h"
#include "slot/sm.h"

namespace {

// Writes the dirty blocks of one table; local to the checkpoint thread.
struct dux4l_sm_segwriter {
	uint32_t magic;
	dux4l_aio_result result;  // first failure of the pass
	dux4l_slotmachine *sm;
	dux4l_aio *aio;
	size_t sec_off;
	size_t sec_len;
	uint8_t *src;  // NULL: the slots table, written from the book and its slot images
	size_t src_len;
	uint32_t n_started;
	uint32_t n_finished;
	size_t copy_bytes;        // in copies read or written and not finished
	uint32_t n_read_started;  // of the batch being read
	uint32_t n_read_finished;
	int read_errno;  // first failed read of the batch
	zsync_mtx mtx;
	zsync_cond cond;
};

// A block run read back from the book with the slot images laid over it; freed by the
// write's completion.
struct dux4l_sm_blockcopy {
	uint8_t *data;
	size_t len;
};

// Slots-table runs are cut to kCopyBlocksMax blocks and read back kCopyBatchBytes at a
// time, with at most kCopyBytesInFlight in copies, so the memory a checkpoint takes stays
// small whatever the number of requests the engine allows.
constexpr uint32_t kCopyBlocksMax = 64;
constexpr size_t kCopyBatchBytes = size_t{4} << 20;
constexpr size_t kCopyBytesInFlight = size_t{16} << 20;

bool cp_stopping(const dux4l_slotmachine *sm)
{
	return dux4l_sm_ld(sm->checkpoint.stop) != 0;
}

void dux4l_sm_segwriter_init(dux4l_sm_segwriter *sw, dux4l_slotmachine *sm,
			     dux4f_book_section_e type, void *src, size_t src_len)
{
	memset(sw, 0, sizeof *sw);
	sw->magic = DUX4L_SM_SEGWRITER_MAGIC;
	sw->sm = sm;
	sw->aio = sm->checkpoint.aio;
	const dux4f_book_section *sec = DUX4L_bookhdr_find_section(&sm->book->hdr, type);
	ZAS_assert(sec != NULL);
	sw->sec_off = sec->offset;
	sw->sec_len = sec->size;
	sw->src = static_cast<uint8_t *>(src);
	sw->src_len = src != NULL ? src_len : sec->size;
	ZSYNC_mtx_init(&sw->mtx, dux4l_zsc_lck);
	ZSYNC_cond_init(&sw->cond, CLOCK_MONOTONIC, dux4l_zsc_cond);
}

void dux4l_sm_segwriter_reset(dux4l_sm_segwriter *sw)
{
	ZSYNC_mtx_lock(&sw->mtx);
	ZAS_assert(sw->n_started == sw->n_finished && sw->copy_bytes == 0);
	__atomic_store_n(&sw->result.code, dux4l_aio_e_started, __ATOMIC_RELAXED);
	sw->result.errno_val = 0;
	sw->n_started = 0;
	sw->n_finished = 0;
	ZSYNC_mtx_unlock(&sw->mtx);
}

void dux4l_sm_segwriter_wait(dux4l_sm_segwriter *sw)
{
	ZSYNC_mtx_lock(&sw->mtx);
	while (sw->n_finished < sw->n_started)
		ZSYNC_cond_wait(&sw->cond, &sw->mtx);
	ZAS_assert(sw->n_finished == sw->n_started);
	ZSYNC_mtx_unlock(&sw->mtx);
}

void dux4l_sm_segwriter_fini(dux4l_sm_segwriter *sw)
{
	ZAS_check_obj(sw, DUX4L_SM_SEGWRITER_MAGIC);
	ZAS_assert(sw->n_started == sw->n_finished);
	ZAS_assert(!sw->mtx.held);
	ZSYNC_mtx_fini(&sw->mtx);
	ZSYNC_cond_fini(&sw->cond);
	sw->magic = 0;
}

bool segwriter_failed(dux4l_sm_segwriter *sw)
{
	return __atomic_load_n(&sw->result.code, __ATOMIC_RELAXED) < 0;
}

void dux4l_sm_segwriter_cb(int err, void *priv, void *priv2, void *calldown_priv)
{
	(void)calldown_priv;
	auto *sw = static_cast<dux4l_sm_segwriter *>(priv);
	ZAS_check_obj(sw, DUX4L_SM_SEGWRITER_MAGIC);
	auto *copy = static_cast<dux4l_sm_blockcopy *>(priv2);
	size_t copy_len = 0;
	if (copy != NULL) {
		copy_len = copy->len;
		free(copy->data);
		delete copy;
	}
	if (err != 0)
		DUX4L_SM_IOPANIC(sw->sm, err);
	ZSC_dux4_book *zsc = sw->sm->book->zsc;
	__atomic_store_n(&zsc->c_io_write_bytes,
			 __atomic_load_n(&zsc->c_io_write_journal_bytes, __ATOMIC_RELAXED) +
			     __atomic_load_n(&zsc->c_io_write_slot_table_bytes, __ATOMIC_RELAXED),
			 __ATOMIC_RELAXED);
	ZSYNC_mtx_lock(&sw->mtx);
	if (err != 0 && sw->result.code >= 0) {
		__atomic_store_n(&sw->result.code, dux4l_aio_e_errno, __ATOMIC_RELAXED);
		sw->result.errno_val = err;
	}
	sw->n_finished++;
	ZAS_assert(sw->copy_bytes >= copy_len);
	sw->copy_bytes -= copy_len;
	// The checkpoint thread, the only waiter, waits for all writes or for copy room.
	ZSYNC_cond_signal(&sw->cond);
	ZSYNC_mtx_unlock(&sw->mtx);
}

// Keeps the first failure of the pass.
void segwriter_keep(dux4l_sm_segwriter *sw, dux4l_aio_result r)
{
	ZSYNC_mtx_lock(&sw->mtx);
	if (sw->result.code >= 0) {
		__atomic_store_n(&sw->result.code, r.code, __ATOMIC_RELAXED);
		sw->result.errno_val = r.errno_val;
	}
	ZSYNC_mtx_unlock(&sw->mtx);
}

// A refused submission: an error panics the book, a stop cancels.
void segwriter_refused(dux4l_sm_segwriter *sw, dux4l_aio_result r)
{
	if (r.code == dux4l_aio_e_errno)
		DUX4L_SM_IOPANIC(sw->sm, r.errno_val);
	else if (r.code != dux4l_aio_e_canceled)
		ZAS_wrong("Unexpected DUX4L_aio_write() return value");
	segwriter_keep(sw, r);
}

void segwriter_free_copy(dux4l_sm_segwriter *sw, dux4l_sm_blockcopy *copy)
{
	ZSYNC_mtx_lock(&sw->mtx);
	ZAS_assert(sw->copy_bytes >= copy->len);
	sw->copy_bytes -= copy->len;
	ZSYNC_mtx_unlock(&sw->mtx);
	free(copy->data);
	delete copy;
}

// Writes `size` bytes from ptr at `off` (relative to the section); the completion frees
// `copy` (may be NULL). False, with copy freed and the failure kept, when refused.
// Submitted writes are counted before they are issued, so that a completion never finds
// n_finished ahead of n_started. The writer's mutex is not held across a submission: a
// completion, which may come before the submission returns, takes it.
bool segwriter_submit(dux4l_sm_segwriter *sw, size_t off, size_t size, const void *ptr,
		      dux4l_sm_blockcopy *copy)
{
	ZAS_assert(off + size <= sw->sec_len && off + size <= sw->src_len);
	ZSYNC_mtx_lock(&sw->mtx);
	sw->n_started++;
	ZSYNC_mtx_unlock(&sw->mtx);
	const dux4l_aio_result r = DUX4L_aio_write(sw->aio, size, sw->sec_off + off, ptr, 0.0, -1.0,
						   dux4l_sm_segwriter_cb, sw, copy);
	if (r.code == dux4l_aio_e_started)
		return true;
	ZSYNC_mtx_lock(&sw->mtx);
	sw->n_started--;
	ZSYNC_cond_signal(&sw->cond);
	ZSYNC_mtx_unlock(&sw->mtx);
	if (copy != NULL)
		segwriter_free_copy(sw, copy);
	segwriter_refused(sw, r);
	return false;
}

// Calls fn(off, size) for each run of dirty blocks of a segment, runs cut at max_blocks,
// until fn answers false or the pass fails.
template <typename Fn>
void segwriter_runs(dux4l_sm_segwriter *sw, const dux4l_zbm *map, uint32_t start, uint32_t len,
		    uint32_t max_blocks, Fn &&fn)
{
	uint32_t from = 0;
	while (!segwriter_failed(sw)) {
		const int pos = DUX4L_zbm_ffs_from(map, from);
		if (pos < 0)
			break;
		uint32_t n = 1;
		uint32_t b = static_cast<uint32_t>(pos) + 1;
		while (b < len && DUX4L_zbm_test(map, b) && n < max_blocks) {
			n++;
			b++;
		}
		if (!fn(static_cast<size_t>(start + pos) * DUX4F_PAGE,
			static_cast<size_t>(n) * DUX4F_PAGE))
			break;
		from = b;
	}
}

void segwriter_read_cb(int err, void *priv, void *priv2, void *calldown_priv)
{
	(void)priv2;
	(void)calldown_priv;
	auto *sw = static_cast<dux4l_sm_segwriter *>(priv);
	ZAS_check_obj(sw, DUX4L_SM_SEGWRITER_MAGIC);
	ZSYNC_mtx_lock(&sw->mtx);
	if (err != 0 && sw->read_errno == 0)
		sw->read_errno = err;
	sw->n_read_finished++;
	ZSYNC_cond_signal(&sw->cond);
	ZSYNC_mtx_unlock(&sw->mtx);
}

struct dux4l_sm_blockrun {
	size_t off;
	size_t size;
	dux4l_sm_blockcopy *copy;
};

// Reads the blocks of every run of `batch` (bytes in all) from the book at once, into new
// copies. False, with the copies freed and the failure kept, when a read failed.
bool segwriter_read_batch(dux4l_sm_segwriter *sw, std::vector<dux4l_sm_blockrun> &batch,
			  size_t bytes)
{
	ZSYNC_mtx_lock(&sw->mtx);
	while (sw->copy_bytes > 0 && sw->copy_bytes + bytes > kCopyBytesInFlight)
		ZSYNC_cond_wait(&sw->cond, &sw->mtx);
	sw->copy_bytes += bytes;
	sw->n_read_started = 0;
	sw->n_read_finished = 0;
	sw->read_errno = 0;
	ZSYNC_mtx_unlock(&sw->mtx);
	dux4l_aio_result refused{dux4l_aio_e_started, 0};
	for (dux4l_sm_blockrun &run : batch) {
		auto *copy = new dux4l_sm_blockcopy;
		copy->len = run.size;
		copy->data = static_cast<uint8_t *>(aligned_alloc(DUX4F_PAGE, run.size));
		ZAS_assert(copy->data != NULL);
		run.copy = copy;
		ZSYNC_mtx_lock(&sw->mtx);
		sw->n_read_started++;
		ZSYNC_mtx_unlock(&sw->mtx);
		const dux4l_aio_result r =
		    DUX4L_aio_read(sw->aio, run.size, sw->sec_off + run.off, copy->data, 0.0, -1.0,
				   segwriter_read_cb, sw, NULL);
		if (r.code != dux4l_aio_e_started) {
			ZSYNC_mtx_lock(&sw->mtx);
			sw->n_read_started--;
			ZSYNC_mtx_unlock(&sw->mtx);
			refused = r;
			break;
		}
	}
	ZSYNC_mtx_lock(&sw->mtx);
	while (sw->n_read_finished < sw->n_read_started)
		ZSYNC_cond_wait(&sw->cond, &sw->mtx);
	const int err = sw->read_errno;
	ZSYNC_mtx_unlock(&sw->mtx);
	if (refused.code == dux4l_aio_e_started && err == 0)
		return true;
	for (dux4l_sm_blockrun &run : batch)
		if (run.copy != NULL) {
			segwriter_free_copy(sw, run.copy);
			run.copy = NULL;
		}
	segwriter_refused(sw, err != 0 ? dux4l_aio_result{dux4l_aio_e_errno, err} : refused);
	return false;
}

// The slot images of a segment in slot order.
using slot_image_list = std::vector<std::pair<uint32_t, const dux4f_slot *>>;

slot_image_list sorted_images(const dux4l_sm_slotimages *images)
{
	slot_image_list list;
	if (images == NULL)
		return list;
	list.reserve(images->by_idx.size());
	for (const auto &[idx, slot] : images->by_idx)
		list.emplace_back(idx, &slot);
	std::sort(list.begin(), list.end(),
		  [](const auto &a, const auto &b) { return a.first < b.first; });
	return list;
}

// Lays every image of a slot in the run's blocks over its copy; `*next` walks `images` in
// step with ascending runs.
void overlay_images(const dux4l_sm_blockrun &run, const slot_image_list &images, size_t *next)
{
	const uint64_t first = run.off / DUX4F_PAGE * DUX4F_SLOTS_PER_PAGE;
	const uint64_t end = (run.off + run.size) / DUX4F_PAGE * DUX4F_SLOTS_PER_PAGE;
	while (*next < images.size() && images[*next].first < first)
		++*next;
	for (; *next < images.size() && images[*next].first < end; ++*next) {
		const uint64_t pos = dux4f_slot_offset(images[*next].first) - run.off;
		memcpy(run.copy->data + pos, images[*next].second, sizeof(dux4f_slot));
	}
}

// Zeros, a FREE slot, over every slot of the run that was freed last.
static_assert(DUX4F_SLOT_FREE == 0, "a slot of zeros is free");
void overlay_freed(const dux4l_sm_blockrun &run, const dux4l_sm_slotimages *images)
{
	if (images == NULL || images->freed.empty())
		return;
	const uint64_t first = run.off / DUX4F_PAGE * DUX4F_SLOTS_PER_PAGE;
	const uint64_t end = (run.off + run.size) / DUX4F_PAGE * DUX4F_SLOTS_PER_PAGE;
	ZAS_assert(first >= images->first &&
		   (end - images->first + 63) / 64 <= images->freed.size());
	for (uint64_t i = first; i < end; i++) {
		const uint64_t bit = i - images->first;
		if ((images->freed[bit / 64] >> (bit % 64) & 1) != 0)
			memset(run.copy->data + (dux4f_slot_offset(i) - run.off), 0,
			       sizeof(dux4f_slot));
	}
}

// Slots table: the segment's dirty blocks are read back from the book in batches, the
// slot images laid over them, and the copies written.
void dux4l_sm_segwriter_write_copies(dux4l_sm_segwriter *sw, const dux4l_zbm *map, uint32_t start,
				     uint32_t len, const dux4l_sm_slotimages *images)
{
	const slot_image_list image_list = sorted_images(images);
	size_t next_image = 0;
	std::vector<dux4l_sm_blockrun> batch;
	size_t bytes = 0;
	auto flush = [&]() {
		if (batch.empty())
			return true;
		bool ok = segwriter_read_batch(sw, batch, bytes);
		for (dux4l_sm_blockrun &run : batch) {
			if (!ok) {
				if (run.copy != NULL)
					segwriter_free_copy(sw, run.copy);
				continue;
			}
			overlay_images(run, image_list, &next_image);
			overlay_freed(run, images);
			ok = segwriter_submit(sw, run.off, run.size, run.copy->data, run.copy);
		}
		batch.clear();
		bytes = 0;
		return ok;
	};
	segwriter_runs(sw, map, start, len, kCopyBlocksMax, [&](size_t off, size_t size) {
		if (bytes + size > kCopyBatchBytes && !flush())
			return false;
		batch.push_back({off, size, NULL});
		bytes += size;
		return true;
	});
	if (!segwriter_failed(sw))
		flush();
	for (dux4l_sm_blockrun &run : batch)
		if (run.copy != NULL)
			segwriter_free_copy(sw, run.copy);
}

// Writes one segment's dirty blocks: the quick-slot table from live memory, the slots
// table as the book holds it with the segment's slot images laid over.
void dux4l_sm_segwriter_write(dux4l_sm_segwriter *sw, const dux4l_zbm *map, uint32_t start,
			      uint32_t len, const dux4l_sm_slotimages *images)
{
	if (sw->src == NULL) {
		dux4l_sm_segwriter_write_copies(sw, map, start, len, images);
		return;
	}
	segwriter_runs(sw, map, start, len, UINT32_MAX, [&](size_t off, size_t size) {
		return segwriter_submit(sw, off, size, sw->src + off, NULL);
	});
}

void dux4l_sm_checkpoint_write_dirtymap(dux4l_slotmachine *sm, dux4l_sm_dirtymap *dm,
					dux4l_sm_segwriter *sw)
{
	ZSYNC_mtx_lock(&sm->dirty.mtx);
	for (uint32_t i = dm->n_segs; i-- > 0;) {
		if (cp_stopping(sm) || segwriter_failed(sw))
			break;
		dux4l_sm_dirtyseg *seg = &dm->segs[i];
		ZAS_assert(seg->n_dirty <= dm->n_dirty);
		if (seg->n_dirty == 0)
			continue;
		dux4l_sm_dirtyseg copy = *seg;
		seg->map = NULL;
		seg->images = NULL;
		seg->n_dirty = 0;
		dm->n_dirty -= copy.n_dirty;
		sm->book->zsc->g_dirty_blocks -= copy.n_dirty;
		ZSYNC_mtx_unlock(&sm->dirty.mtx);
		dux4l_sm_segwriter_write(sw, copy.map, copy.start, copy.len, copy.images);
		DUX4L_zbm_destroy(&copy.map);
		delete copy.images;
		ZSYNC_mtx_lock(&sm->dirty.mtx);
	}
	ZSYNC_mtx_unlock(&sm->dirty.mtx);
}

// One pass: false when the thread must end.
bool checkpoint_pass(dux4l_slotmachine *sm, dux4l_sm_segwriter *slots, dux4l_sm_segwriter *qslots,
		     dux4f_slotjrn_cp_page *page, uint64_t seqdelta)
{
	dux4l_sm_checkpoint *cp = &sm->checkpoint;
	dux4l_book *book = sm->book;
	dux4l_sm_segwriter_reset(slots);
	dux4l_sm_checkpoint_write_dirtymap(sm, &sm->dirty.slots, slots);
	if (segwriter_failed(slots) || cp_stopping(sm)) {
		dux4l_sm_segwriter_wait(slots);
		return false;
	}
	dux4l_sm_segwriter_reset(qslots);
	dux4l_sm_checkpoint_write_dirtymap(sm, &sm->dirty.qslots, qslots);
	dux4l_sm_segwriter_wait(slots);
	dux4l_sm_segwriter_wait(qslots);
	if (cp_stopping(sm))
		return false;
	if (!dux4l_sm_flush(sm))
		return false;
	if (cp_stopping(sm))
		return false;
	ZSYNC_mtx_lock(&cp->mtx);
	const uint64_t seq_next = cp->seq_next;
	const uint32_t floor = cp->maxslotsused_floor;
	ZSYNC_mtx_unlock(&cp->mtx);
	memset(&page->cp, 0, sizeof page->cp);
	page->cp.seq = seq_next;
	ZSYNC_mtx_lock(&sm->freeslots_mtx);
	page->cp.maxslotsused = std::max(sm->maxslotsused, floor);
	ZSYNC_mtx_unlock(&sm->freeslots_mtx);
	page->cp.chksum = DUX4F_slotjrn_cpoint_chksum(&page->cp, book->hdr.journal_salt);
	const uint32_t next_page = (cp->cp_current + 1) & 1;
	if (DUX4L_book_write_checkpoint_page(book, next_page, page) != 0) {
		DUX4L_SM_IOPANIC(sm, errno);
		return false;
	}
	// The new record must be durable before the old one is cleared and before the ring
	// below it is released.
	if (!dux4l_sm_flush(sm))
		return false;
	if (cp_stopping(sm))
		return false;
	memset(&page->cp, 0, sizeof page->cp);
	const uint32_t old_page = cp->cp_current;
	cp->cp_current = next_page;
	if (DUX4L_book_write_checkpoint_page(book, old_page, page) != 0) {
		DUX4L_SM_IOPANIC(sm, errno);
		return false;
	}
	if (cp_stopping(sm))
		return false;
	ZSYNC_mtx_lock(&cp->mtx);
	cp->seq = cp->seq_next;
	cp->seq_next = cp->seq_next + seqdelta;
	const uint64_t seq = cp->seq;
	ZSYNC_mtx_unlock(&cp->mtx);
	dux4l_sm_journal_update_cpoint_seq(sm, seq);
	__atomic_add_fetch(&book->zsc->c_checkpoint, 1, __ATOMIC_RELAXED);
	return true;
}

void *dux4l_sm_checkpoint_thread(void *priv, void *calldown_priv)
{
	(void)calldown_priv;
	auto *sm = static_cast<dux4l_slotmachine *>(priv);
	dux4l_sm_check(sm);
	dux4l_sm_checkpoint *cp = &sm->checkpoint;
	ZAS_assert(cp->running && sm->dirty.started);
	auto *page = static_cast<dux4f_slotjrn_cp_page *>(aligned_alloc(DUX4F_PAGE, DUX4F_PAGE));
	ZAS_assert(page != NULL);
	memset(page, 0, sizeof *page);
	const dux4f_book_section *jsec =
	    DUX4L_bookhdr_find_section(&sm->book->hdr, DUX4F_BOOK_SECTION_SLOTJOURNAL);
	ZAS_assert(jsec != NULL);
	const uint64_t seqdelta = jsec->secdata.slotjournal.checkpoint_seqdelta;
	ZSYNC_mtx_lock(&cp->mtx);
	ZAS_assert(cp->seq + seqdelta == cp->seq_next);
	ZSYNC_mtx_unlock(&cp->mtx);
	dux4l_sm_segwriter slots, qslots;
	dux4l_sm_segwriter_init(&slots, sm, DUX4F_BOOK_SECTION_SLOTS, NULL, 0);
	dux4l_sm_segwriter_init(&qslots, sm, DUX4F_BOOK_SECTION_QSLOTS, sm->qslotsmem_addr,
				sm->qslotsmem_len);
	while (!cp_stopping(sm)) {
		ZSYNC_mtx_lock(&cp->mtx);
		while (!cp->stop && cp->jrn_seq < cp->seq_next)
			ZSYNC_cond_wait(&cp->cond, &cp->mtx);
		ZSYNC_mtx_unlock(&cp->mtx);
		if (cp_stopping(sm))
			break;
		if (!checkpoint_pass(sm, &slots, &qslots, page, seqdelta))
			break;
	}
	dux4l_sm_segwriter_wait(&slots);
	dux4l_sm_segwriter_wait(&qslots);
	dux4l_sm_segwriter_fini(&slots);
	dux4l_sm_segwriter_fini(&qslots);
	free(page);
	return NULL;
}

}  // namespace

// The engine reports why it could not be made through the start's messages.
int dux4l_sm_checkpoint_start(dux4l_slotmachine *sm, const dux4l_msg *msg)
{
	dux4l_sm_checkpoint *cp = &sm->checkpoint;
	ZAS_assert(!cp->started && !cp->running && cp->aio == NULL);
	dux4l_book *book = sm->book;
	const char *id = book->conf->id != NULL ? book->conf->id : "";
	char name[64];
	snprintf(name, sizeof name, "checkpoint,%s", id);
	dux4l_aio_counterptrs ptrs;
	memset(&ptrs, 0, sizeof ptrs);
	ptrs.g_io_running_write = &book->zsc->g_io_write_slot_table;
	ptrs.g_io_running_bytes_write = &book->zsc->g_io_write_slot_table_bytes;
	ptrs.c_io_finished_bytes_write = &book->zsc->c_io_write_slot_table_bytes;
	ptrs.c_io_retried = &book->zsc->c_io_retried;
	dux4l_aio_params params;
	memset(&params, 0, sizeof params);
	params.engine = DUX4L_aio_parse_engine(DUX4L_CONF_TEXT(book->conf->aio_engine));
	params.channels = 1;
	params.max_io = book->conf->checkpoint_n_aio;
	params.queuelen = 2 * params.max_io;
	params.counterptrs = &ptrs;
	params.mtx = NULL;
	cp->aio = DUX4L_aio_new(msg, book->fd_dio, &params, name, dux4l_sm_threadmaker(sm));
	if (cp->aio == NULL)
		return -1;
	ZAS_assert(cp->cp_current <= 1);
	ZAS_assert(cp->cp[cp->cp_current].chksum ==
		   DUX4F_slotjrn_cpoint_chksum(&cp->cp[cp->cp_current], book->hdr.journal_salt));
	ZAS_assert(cp->seq <= cp->jrn_seq && cp->seq < cp->seq_next);
	ZSYNC_mtx_init(&cp->mtx, dux4l_zsc_lck);
	ZSYNC_cond_init(&cp->cond, CLOCK_MONOTONIC, dux4l_zsc_cond);
	cp->started = 1;
	cp->running = 1;
	char tname[64];
	snprintf(tname, sizeof tname, "dux4 [checkpoint,%s]", id);
	dux4l_bgthread_create(dux4l_sm_threadmaker(sm), &cp->thread, tname,
			      dux4l_sm_checkpoint_thread, sm);
	return 0;
}

void dux4l_sm_checkpoint_update_jrn_seq(dux4l_slotmachine *sm, uint64_t jrn_seq)
{
	dux4l_sm_checkpoint *cp = &sm->checkpoint;
	ZSYNC_mtx_lock(&cp->mtx);
	ZAS_assert(jrn_seq >= cp->jrn_seq);
	cp->jrn_seq = jrn_seq;
	if (cp->jrn_seq >= cp->seq_next)
		ZSYNC_cond_signal(&cp->cond);
	ZSYNC_mtx_unlock(&cp->mtx);
}

void dux4l_sm_checkpoint_stop(dux4l_slotmachine *sm)
{
	dux4l_sm_checkpoint *cp = &sm->checkpoint;
	if (!cp->running)
		return;
	ZSYNC_mtx_lock(&cp->mtx);
	dux4l_sm_st(cp->stop, 1);
	ZSYNC_cond_broadcast(&cp->cond);
	ZSYNC_mtx_unlock(&cp->mtx);
}

void dux4l_sm_checkpoint_wait(dux4l_slotmachine *sm)
{
	dux4l_sm_checkpoint *cp = &sm->checkpoint;
	if (cp->running) {
		ZAS_assert(cp->stop);
		ZAS_syscall_ok(pthread_join(cp->thread, NULL));
		cp->running = 0;
	}
	if (cp->aio != NULL)
		DUX4L_aio_destroy(&cp->aio);
}

void dux4l_sm_checkpoint_cleanup(dux4l_slotmachine *sm)
{
	dux4l_sm_checkpoint *cp = &sm->checkpoint;
	ZAS_assert(!cp->running);
	if (!cp->started)
		return;
	ZSYNC_mtx_fini(&cp->mtx);
	ZSYNC_cond_fini(&cp->cond);
	cp->started = 0;
}

// A forced checkpoint fills the journal up to the next checkpoint's sequence number. The
// journal may already stand at or past it (a batch crossed it, or a long replay): then the
// checkpoint is due and nothing is submitted.
void DUX4L_slotmachine_checkpoint(dux4l_slotmachine *sm)
{
	dux4l_sm_check(sm);
	dux4l_sm_checkpoint *cp = &sm->checkpoint;
	ZSYNC_mtx_lock(&cp->mtx);
	const uint64_t n = cp->jrn_seq < cp->seq_next ? cp->seq_next - cp->jrn_seq : 0;
	ZSYNC_mtx_unlock(&cp->mtx);
	if (n > 0)
		dux4l_sm_journal_submit(sm, OPER_NOOP, static_cast<uint32_t>(n), NULL);
}
