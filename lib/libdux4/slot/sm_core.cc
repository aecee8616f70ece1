// Slot machine core: table memory, dirty maps, per-store state, the control functions, the
// stop of all threads, freeze, destroy and the I/O panic.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

#include "sys_internal.h"
#include "index/qtag.h"
#include "obj/space.h"
#include "slot/sm.h"

// ---- Table memory ----------------------------------------------------------------------

static bool sm_is_pow2(size_t v)
{
	// A power of two has a single bit set, so clearing the lowest set bit leaves zero: 8 & 7 is 0,
	// but 12 & 11 is 8. Zero would pass that test and is excluded first.
	return v != 0 && (v & (v - 1)) == 0;
}

// Maps zeroed memory of at least *plen bytes. On success *plen becomes the rounded length, which
// sm_free needs later; on failure it returns NULL and leaves *plen as it was.
void *sm_alloc(size_t *plen, size_t hugetlb_size)
{
	ZAS_assert(plen != NULL && *plen > 0);
	int flags = MAP_PRIVATE | MAP_ANONYMOUS;
	size_t unit;
	if (hugetlb_size != 0) {
		ZAS_assert(sm_is_pow2(hugetlb_size));
		unit = hugetlb_size;
		// mmap takes the huge page size as its base-2 logarithm in the upper flag bits: 2 MiB
		// gives 21, shifted by MAP_HUGE_SHIFT.
		flags |= MAP_HUGETLB | (__builtin_ctzl(hugetlb_size) << MAP_HUGE_SHIFT);
	} else {
		const long page = sysconf(_SC_PAGESIZE);
		ZAS_assert(page > 0 && sm_is_pow2(static_cast<size_t>(page)));
		unit = static_cast<size_t>(page);
	}
	// Rounds up to whole units: 5000 bytes with 4096-byte pages become 8192. With huge pages the
	// unit is the huge page, since munmap wants multiples of it too.
	const size_t len = (*plen + unit - 1) / unit * unit;
	ZAS_assert(len % DUX4F_PAGE == 0);
	void *addr = mmap(NULL, len, PROT_READ | PROT_WRITE, flags, -1, 0);
	if (addr == MAP_FAILED)
		return NULL;
	ZAS_assert((uintptr_t)addr % DUX4F_PAGE == 0);
	*plen = len;
	return addr;
}

// len must be the rounded length that sm_alloc stored, not the one first asked for.
void sm_free(void *addr, size_t len)
{
	ZAS_syscall_ok(munmap(addr, len));
}

// ---- Slot image room ---------------------------------------------------------------------

dux4l_sm_imagepool::~dux4l_sm_imagepool()
{
	if (mem_ != nullptr)
		sm_free(mem_, len_);
}

size_t dux4l_sm_imagepool::image_bytes()
{
	// A map node is the slot, its key and a link or two; each image also grows its map's
	// bucket array by a pointer, and the arrays it outgrew stay behind in the room.
	const size_t node = sizeof(std::pair<const uint32_t, dux4f_slot>) + 2 * sizeof(void *);
	const size_t a = alignof(std::max_align_t);
	// The node is rounded up to the strictest alignment, then four pointers are added for the
	// bucket arrays. With 8-byte pointers and 16-byte alignment, a node of 200 bytes counts as 208
	// + 32 = 240.
	return (node + a - 1) / a * a + 4 * sizeof(void *);
}

// Opens the room, at most once per pool. If there is nothing to hold or the mapping fails, the
// pool stays closed and do_allocate serves every request from the heap, so failure costs speed
// only.
void dux4l_sm_imagepool::reserve(size_t n_images)
{
	ZAS_assert(mem_ == nullptr && !open_);
	if (n_images == 0)
		return;
	const size_t len = (n_images * image_bytes() + DUX4F_PAGE - 1) / DUX4F_PAGE * DUX4F_PAGE;
	void *mem = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (mem == MAP_FAILED)
		return;
	// Every page of the room is written once, right at the start: where the first user
	// write to a fresh 4 KB page is dear (a hypervisor maps guest pages lazily), one large
	// page for every 512 small ones takes most of that cost away, as for the journal
	// buffer. The room lives only until the first checkpoints have written its images.
	// Advice that is refused changes nothing.
	(void)madvise(mem, len, MADV_HUGEPAGE);
	mem_ = static_cast<uint8_t *>(mem);
	len_ = len;
	used_ = 0;
	open_ = true;
	// The count starts at one for the open room itself, so it can't reach zero while images may
	// still be added, even if all those placed so far are freed.
	live_.store(1, std::memory_order_relaxed);
}

// Ends placement in the room and drops the room's own reference. Images already there stay valid;
// the pages go back when the last of them is freed, or at once if there are none. A second call
// does nothing.
void dux4l_sm_imagepool::close()
{
	if (!open_)
		return;
	open_ = false;
	release_one();
}

void dux4l_sm_imagepool::release_one()
{
	// Acquire-release makes the writes of every earlier releaser visible to the one that drops the
	// last reference, before the contents are thrown away. MADV_DONTNEED gives back the pages but
	// keeps the address range, which the destructor unmaps.
	if (live_.fetch_sub(1, std::memory_order_acq_rel) == 1)
		(void)madvise(mem_, len_, MADV_DONTNEED);
}

// Hands out the room front to back and never reuses a freed piece. The position is read and
// written in separate steps, so calls must not overlap; jrn_mark holds dirty.mtx while it records
// images.
void *dux4l_sm_imagepool::do_allocate(size_t bytes, size_t align)
{
	if (open_) {
		// Aligning the offset is enough because the room starts on a page boundary: with 100 bytes
		// used and an alignment of 16, the next piece starts at 112.
		const size_t at = (used_ + align - 1) / align * align;
		// Comparing bytes with what is left, rather than adding it to the offset, can't overflow.
		// A request that doesn't fit falls through to the heap, while smaller ones may still find
		// room later.
		if (at <= len_ && bytes <= len_ - at) {
			used_ = at + bytes;
			live_.fetch_add(1, std::memory_order_relaxed);
			return mem_ + at;
		}
	}
	return std::pmr::new_delete_resource()->allocate(bytes, align);
}

void dux4l_sm_imagepool::do_deallocate(void *p, size_t bytes, size_t align)
{
	// One map can hold nodes from both the room and the heap, so the address decides where each
	// piece goes back to.
	if (in_room(p))
		release_one();
	else
		std::pmr::new_delete_resource()->deallocate(p, bytes, align);
}

// ---- Dirty maps ------------------------------------------------------------------------

static void dux4l_sm_setup_dirtymap(dux4l_sm_dirtymap *dm)
{
	ZAS_assert(dm->n_blocks > 0 && dm->n_segs > 0 && dm->blocks_per_seg > 0);
	ZAS_assert(dm->segs == NULL);
	// The zeroed array leaves each segment without bitmap and images; the journal makes these when
	// the first block of the segment turns dirty.
	dm->segs = static_cast<dux4l_sm_dirtyseg *>(calloc(dm->n_segs, sizeof *dm->segs));
	ZAS_assert(dm->segs != NULL);
	for (uint32_t u = 0; u < dm->n_segs; u++) {
		// The last segment takes what is left: 10 blocks at 4 per segment give starts 0, 4, 8 and
		// lengths 4, 4, 2.
		dm->segs[u].start = u * dm->blocks_per_seg;
		dm->segs[u].len =
		    u + 1 < dm->n_segs ? dm->blocks_per_seg : dm->n_blocks - u * dm->blocks_per_seg;
	}
}

static void dirtymap_size(dux4l_sm_dirtymap *dm, uint32_t slots_per_block, size_t segsize,
			  uint32_t maxslots)
{
	ZAS_assert(segsize > 0);
	dm->slots_per_block = slots_per_block;
	dm->blocks_per_seg = static_cast<uint32_t>((segsize + DUX4F_PAGE - 1) / DUX4F_PAGE);
	// Both divisions round up, so a partly filled last block or segment is still covered: 100
	// slots at 24 per block make 5 blocks.
	dm->n_blocks = (maxslots + slots_per_block - 1) / slots_per_block;
	dm->n_segs = (dm->n_blocks + dm->blocks_per_seg - 1) / dm->blocks_per_seg;
	dux4l_sm_setup_dirtymap(dm);
}

void dux4l_sm_setup_dirty(dux4l_slotmachine *sm)
{
	ZAS_assert(!sm->dirty.started);
	ZSYNC_mtx_init(&sm->dirty.mtx, dux4l_zsc_lck);
	const dux4l_conf_book *conf = sm->book->conf;
	dirtymap_size(&sm->dirty.slots, DUX4F_SLOTS_PER_PAGE, conf->slot_dirty_segsize,
		      sm->maxslots);
	dirtymap_size(&sm->dirty.qslots, DUX4F_QSLOTS_PER_PAGE, conf->qslot_dirty_segsize,
		      sm->maxslots);
	sm->dirty.images = new dux4l_sm_imagepool;
	// Freeze and destroy look at this flag before they touch the maps or the mutex, so it is set
	// last.
	sm->dirty.started = 1;
}

void dux4l_sm_cleanup_dirtymap(dux4l_sm_dirtymap *dm)
{
	if (dm->segs == NULL)
		return;
	for (uint32_t u = 0; u < dm->n_segs; u++) {
		if (dm->segs[u].map != NULL) {
			ZAS_check_obj(dm->segs[u].map, DUX4L_ZBM_MAGIC);
			DUX4L_zbm_destroy(&dm->segs[u].map);
		}
		delete dm->segs[u].images;
		dm->segs[u].images = NULL;
	}
	free(dm->segs);
	dm->segs = NULL;
}

// ---- Stores ------------------------------------------------------------------------------

void dux4l_sm_calc_segments(dux4l_sm_store *sms)
{
	const size_t S = sms->si.size_by4k;
	// Splits S pages into n segments of g pages, the last one possibly of another size, with none
	// above M and at least n_min of them.
	const size_t M = std::min<size_t>(sms->si.segsize_by4k, DUX4L_EXT_FREE_OFF_MAX);
	const size_t n_min = sms->si.segments_min;
	size_t n = S / M;
	size_t g;
	// The plain case: the store divides into full segments with nothing left over, and there are
	// enough of them.
	if (n >= n_min && S == n * M) {
		g = M;
	} else {
		if (n < n_min)
			n = n_min;
		else
			n++;
		// From here n segments of M pages would hold more than the store, so an even share g stays
		// below M. For S = 1000, M = 300 and a minimum of 2, n goes from 3 to 4 and g is 250.
		ZAS_assert(M * n > S);
		g = S / n;
		ZAS_assert(g > 0);
		// The division's remainder lands in the last segment and can push it over M. For S = 11
		// and M = 4, n is 3 and g is 3, which leaves 5 for the last; with g = 4 the last gets 3.
		if (S - g * (n - 1) > M) {
			g++;
			ZAS_assert(S >= g * (n - 1) && S - g * (n - 1) <= M);
		}
	}
	ZAS_assert(g <= DUX4L_EXT_FREE_OFF_MAX && n >= n_min);
	sms->segs = dux4l_sm_aligned_calloc<dux4l_sm_storeseg>(n);
	ZAS_assert(sms->segs != NULL);
	sms->n_segs = static_cast<uint32_t>(n);
	sms->segsize_by4k = g;
	// This is 2^64 / g rounded up. For g = 1 that would be 2^64, which doesn't fit in 64 bits, so
	// 0 stands there instead.
	sms->segsize_recip = g >= 2 ? UINT64_MAX / g + 1 : 0;
	size_t off = 0;
	for (size_t u = 0; u < n; u++) {
		dux4l_sm_storeseg *seg = &sms->segs[u];
		dux4l_slist_init(&seg->objslots);
		seg->store_off_by4k = off;
		seg->size_by4k = static_cast<uint32_t>(u + 1 < n ? g : S - g * (n - 1));
		ZAS_assert(seg->size_by4k <= DUX4L_EXT_FREE_OFF_MAX);
		off += seg->size_by4k;
	}
	ZAS_assert(off == S);
}

// Returns the store's position in the book, or -1 when the store belongs to another book, isn't
// listed in this one, or is already set up. These checks come before any allocation, so a refusal
// leaves nothing behind.
int dux4l_sm_setup_store(dux4l_slotmachine *sm, dux4l_store *store)
{
	if (DUX4L_store_bookunique(store) != DUX4L_book_unique(sm->book))
		return -1;
	const int pos = DUX4L_book_get_storeid(sm->book, DUX4L_store_unique(store));
	if (pos < 0 || sm->stores[pos].sms != NULL)
		return -1;
	auto *sms = dux4l_sm_aligned_calloc<dux4l_sm_store>(1);
	ZAS_assert(sms != NULL);
	sms->magic = DUX4L_SM_STORE_MAGIC;
	sms->store_id = static_cast<uint32_t>(pos);
	sms->sm = sm;
	sms->zsc = DUX4L_store_zsc(store);
	ZAS_assert(sms->zsc != NULL);
	DUX4L_store_fill_info(store, &sms->si);
	ZAS_assert(sms->si.segments_min >= 2);
	ZAS_assert(sms->si.size_by4k > 0 && sms->si.bigchunk_by4k > 0);
	ZAS_assert(sms->si.reserve_size_by4k > 0 && sms->si.segsize_by4k > 0);
	sms->slist_pool = dux4l_slist_pool_new();
	dux4l_sm_calc_segments(sms);
	ZSYNC_mtx_init(&sms->mtx, dux4l_zsc_lck);
	// The debug mutex exists whether or not the allocator ever starts: trim and delete
	// take it for the debug map the start may have made.
	ZSYNC_mtx_init(&sms->alloc.dbg_mtx, dux4l_zsc_lck);
	sms->zsc->g_bytes_unused = sms->si.size_by4k * DUX4F_PAGE;
	sms->zsc->g_slist_usage = dux4l_slist_pool_usage(sms->slist_pool);
	// The store is entered in the table only now, when its segments, lists and mutexes are ready,
	// because lookups go by this pointer.
	sm->stores[pos].sms = sms;
	return pos;
}

// The allocator of the store must have been stopped and waited for, as freeze and offline_store
// do, since its state is freed here.
void dux4l_sm_cleanup_store(dux4l_slotmachine *sm, unsigned position)
{
	ZAS_assert(position < DUX4F_BOOK_MAX_STORES);
	dux4l_sm_store *sms = sm->stores[position].sms;
	ZAS_check_obj(sms, DUX4L_SM_STORE_MAGIC);
	sm->stores[position].sms = NULL;
	dux4l_sm_alloc_cleanup(sms);
	// The lists hand their nodes back to the pool, so they are reset before the pool is destroyed.
	for (uint32_t u = 0; u < sms->n_segs; u++)
		dux4l_slist_reset(&sms->segs[u].objslots, sms->slist_pool);
	dux4l_slist_pool_destroy(&sms->slist_pool);
	ZSYNC_mtx_fini(&sms->mtx);
	free(sms->segs);
	sms->magic = 0;
	free(sms);
}

static dux4l_sm_store *sm_store_by_unique(dux4l_slotmachine *sm, uint64_t store_unique)
{
	for (unsigned i = 0; i < DUX4F_BOOK_MAX_STORES; i++) {
		dux4l_sm_store *sms = sm->stores[i].sms;
		if (sms != NULL && sms->si.store_unique == store_unique)
			return sms;
	}
	return NULL;
}

// ---- Stop, freeze, destroy -------------------------------------------------------------

void dux4l_sm_stop_all(dux4l_slotmachine *sm)
{
	// This only asks the threads to stop and joins none, so a thread of the slot machine may come
	// here itself, as the journal thread does through the I/O panic. The caller must hold neither
	// journal.mtx nor freeslots_mtx: both are taken on the way.
	for (unsigned i = 0; i < DUX4F_BOOK_MAX_STORES; i++) {
		dux4l_sm_store *sms = sm->stores[i].sms;
		if (sms != NULL)
			dux4l_sm_alloc_stop(sms);
	}
	dux4l_sm_journal_stop(sm);
	dux4l_sm_checkpoint_stop(sm);
	if (sm->liberator.running) {
		// Flag and broadcast go together under the mutex, so a thread that tests the flag under it
		// can't fall asleep in between and miss the wake-up.
		ZSYNC_mtx_lock(&sm->freeslots_mtx);
		dux4l_sm_st(sm->liberator.stop, 1);
		ZSYNC_cond_broadcast(&sm->liberator.cond);
		ZSYNC_mtx_unlock(&sm->freeslots_mtx);
	}
	dux4l_sm_qtag_stop(sm);
}

void DUX4L_slotmachine_stop(dux4l_slotmachine *sm)
{
	dux4l_sm_check(sm);
	dux4l_sm_stop_all(sm);
}

// Stops and joins the threads, then parts the slot machine from its book. A second call finds no
// book and returns, which lets destroy call it unconditionally.
void DUX4L_slotmachine_freeze(dux4l_slotmachine *sm)
{
	dux4l_sm_check(sm);
	if (sm->book == NULL)
		return;
	ZAS_check_obj(sm->book, DUX4L_BOOK_MAGIC);
	// All threads are told to stop before any is waited for, since they depend on each other: the
	// journal thread, for one, may be waiting for the checkpoint to move cpoint_seq.
	dux4l_sm_stop_all(sm);
	for (unsigned i = 0; i < DUX4F_BOOK_MAX_STORES; i++)
		if (sm->stores[i].sms != NULL)
			dux4l_sm_alloc_wait(sm->stores[i].sms);
	dux4l_sm_journal_wait(sm);
	dux4l_sm_checkpoint_wait(sm);
	if (sm->liberator.running) {
		ZAS_assert(sm->liberator.stop);
		ZAS_syscall_ok(pthread_join(sm->liberator.thread, NULL));
		sm->liberator.running = 0;
	}
	// The book's gauge counts the dirty blocks of the slot machine running on it. Its
	// counter set outlives this slot machine, and the next start's replay marks these
	// blocks again: they leave the gauge with the book.
	if (sm->dirty.started) {
		ZSYNC_mtx_lock(&sm->dirty.mtx);
		const uint64_t dirty = uint64_t{sm->dirty.slots.n_dirty} + sm->dirty.qslots.n_dirty;
		ZSYNC_mtx_unlock(&sm->dirty.mtx);
		// Only this slot machine's share is subtracted, as the sum of both maps.
		sm->book->zsc->g_dirty_blocks -= dirty;
	}
	sm->book->sm = NULL;
	sm->book = NULL;
}

void DUX4L_slotmachine_destroy(dux4l_slotmachine **psm)
{
	ZAS_assert(psm != NULL);
	dux4l_slotmachine *sm = *psm;
	*psm = NULL;
	dux4l_sm_check(sm);
	DUX4L_slotmachine_freeze(sm);
	// Freeze has joined the threads, whether just now or in an earlier call, so what follows can
	// take their state apart; the journal's cleanup asserts that its thread is gone.
	ZAS_assert(sm->book == NULL);
	dux4l_sm_journal_cleanup(sm);
	dux4l_sm_checkpoint_cleanup(sm);
	ZAS_assert(!sm->liberator.running);
	if (sm->liberator.started) {
		ZSYNC_cond_fini(&sm->liberator.cond);
		ZSYNC_mtx_fini(&sm->liberator.func_mtx);
		ZSYNC_mtx_fini(&sm->liberator.unreach_mtx);
		sm->liberator.started = 0;
	}
	dux4l_sm_qtag_cleanup(sm);
	for (unsigned i = 0; i < DUX4F_BOOK_MAX_STORES; i++) {
		if (sm->stores[i].sms != NULL)
			dux4l_sm_cleanup_store(sm, i);
		ZAS_assert(sm->stores[i].sms == NULL);
	}
	if (sm->dirty.started) {
		dux4l_sm_cleanup_dirtymap(&sm->dirty.slots);
		dux4l_sm_cleanup_dirtymap(&sm->dirty.qslots);
		// The image pool goes after both maps, because deleting a segment's images returns their
		// memory to it.
		delete sm->dirty.images;
		sm->dirty.images = NULL;
		ZSYNC_mtx_fini(&sm->dirty.mtx);
		sm->dirty.started = 0;
	}
	if (sm->slotsmem_addr != NULL)
		sm_free(sm->slotsmem_addr, sm->slotsmem_len);
	if (sm->qslotsmem_addr != NULL)
		sm_free(sm->qslotsmem_addr, sm->qslotsmem_len);
	if (sm->freeslots != NULL)
		DUX4L_zbm_destroy(&sm->freeslots);
	ZAS_assert(sm->freeslots == NULL);
	free(sm->unjournalled);
	sm->unjournalled = NULL;
	free(sm->unsubmitted);
	sm->unsubmitted = NULL;
	ZSYNC_mtx_fini(&sm->freeslots_mtx);
	ZSYNC_cond_fini(&sm->freeslots_cond);
	if (sm->unseenslots != NULL) {
		ZAS_assert(sm->n_unseenslots > 0);
		DUX4L_zbm_destroy(&sm->unseenslots);
	}
	ZSYNC_mtx_fini(&sm->error_mtx);
	if (sm->varylib != NULL)
		DUX4L_varylib_destroy(&sm->varylib);
	ZSYNC_mtx_fini(&sm->varylib_mtx);
	if (sm->obj_unreach != NULL) {
		ZAS_assert(sm->n_obj_unreach > 0);
		DUX4L_zbm_destroy(&sm->obj_unreach);
	}
	sm->magic = 0;
	free(sm);
}

// ---- Errors and callbacks ----------------------------------------------------------------

// The first fatal error is recorded under error_mtx, taken with a plain lock: a reporter
// that found it busy (someone installing the callback) must not drop the error. Whoever
// finds both the error and the callback present afterwards calls the callback, once.
void dux4l_sm_iopanic(dux4l_slotmachine *sm, const char *fmt, ...)
{
	DUX4L_iopanic_f *func = NULL;
	void *priv = NULL;
	ZSYNC_mtx_lock(&sm->error_mtx);
	// Later errors keep the first message. Once set, the text is never rewritten, so readers may
	// use the pointer without a lock.
	const bool first = sm->error == NULL;
	if (first) {
		va_list ap;
		va_start(ap, fmt);
		vsnprintf(sm->error_buf, sizeof sm->error_buf, fmt, ap);
		va_end(ap);
		// The release store pairs with the acquire load in get_error: whoever sees the pointer
		// also sees the finished text.
		__atomic_store_n(&sm->error, static_cast<const char *>(sm->error_buf),
				 __ATOMIC_RELEASE);
		if (sm->iopanic != NULL && !sm->error_reported) {
			sm->error_reported = 1;
			func = sm->iopanic;
			priv = sm->iopanic_priv;
		}
	}
	ZSYNC_mtx_unlock(&sm->error_mtx);
	// Runs for every error, not just the first, and without error_mtx. On return the stop flags of
	// the running threads are set, which jrn_write asserts right after a failed write.
	dux4l_sm_stop_all(sm);
	if (func != NULL)
		func(sm->error_buf, priv);
}

// Makes the writes to the book file durable. On false the panic has been raised and the threads
// told to stop, so the caller need only back out.
bool dux4l_sm__flush(dux4l_slotmachine *sm, const char *file, int line)
{
	if (fdatasync(sm->book->fd_dio) == 0)
		return true;
	dux4l_sm_iopanic(sm, "Slot machine IO panic at %s:%d (%s)", file, line, strerror(errno));
	return false;
}

const char *DUX4L_slotmachine_get_error(dux4l_slotmachine *sm)
{
	dux4l_sm_check(sm);
	return __atomic_load_n(&sm->error, __ATOMIC_ACQUIRE);
}

void DUX4L_slotmachine_set_iopanic(dux4l_slotmachine *sm, DUX4L_iopanic_f *func, void *priv)
{
	dux4l_sm_check(sm);
	ZAS_assert(func != NULL);
	bool call = false;
	ZSYNC_mtx_lock(&sm->error_mtx);
	ZAS_assert(sm->iopanic == NULL);
	sm->iopanic = func;
	sm->iopanic_priv = priv;
	// An error from before the callback was installed is reported now. error_reported, changed
	// only under the mutex, keeps this path and the panic from both calling.
	if (sm->error != NULL && !sm->error_reported) {
		sm->error_reported = 1;
		call = true;
	}
	ZSYNC_mtx_unlock(&sm->error_mtx);
	// Called after the unlock, so the callback may run into another panic without deadlocking on
	// error_mtx.
	if (call)
		func(sm->error_buf, priv);
}

void DUX4L_slotmachine_set_liberator(dux4l_slotmachine *sm, DUX4L_slot_liberator_f *func,
				     void *priv)
{
	dux4l_sm_check(sm);
	ZAS_assert(func != NULL);
	// Without a running liberator thread the function is silently not stored.
	if (!sm->liberator.running)
		return;
	// Function and argument change under one lock, so that a reader holding it never sees a mixed
	// pair.
	ZSYNC_mtx_lock(&sm->liberator.func_mtx);
	sm->liberator.func = func;
	sm->liberator.priv = priv;
	ZSYNC_mtx_unlock(&sm->liberator.func_mtx);
}

int DUX4L_slotmachine_set_sniper(dux4l_slotmachine *sm, uint64_t store_unique, DUX4L_snipe_f *func,
				 void *func_priv)
{
	dux4l_sm_check(sm);
	dux4l_sm_store *sms = sm_store_by_unique(sm, store_unique);
	if (sms == NULL)
		return -1;
	return dux4l_sm_alloc_set_sniper(sms, func, func_priv);
}

int DUX4L_slotmachine_start_alloc(dux4l_slotmachine *sm, uint64_t store_unique)
{
	dux4l_sm_check(sm);
	dux4l_sm_store *sms = sm_store_by_unique(sm, store_unique);
	if (sms == NULL)
		return -1;
	return dux4l_sm_alloc_start(sms);
}

// Takes down the running side of a store only; its entry in the book header stays until
// remove_store clears it.
void DUX4L_slotmachine_offline_store(dux4l_slotmachine *sm, unsigned store_id)
{
	dux4l_sm_check(sm);
	ZAS_assert(store_id < DUX4F_BOOK_MAX_STORES);
	dux4l_sm_store *sms = sm->stores[store_id].sms;
	ZAS_check_obj(sms, DUX4L_SM_STORE_MAGIC);
	ZAS_assert(sm->stores[store_id].n_obj_unreach == 0);
	dux4l_sm_alloc_stop(sms);
	dux4l_sm_alloc_wait(sms);
	// Checked after the wait, when the allocator can no longer change the count. The caller must
	// have got rid of the store's objects beforehand.
	ZAS_assert(sms->n_objects == 0);
	dux4l_sm_cleanup_store(sm, store_id);
}

// Gives the usage in bytes, or -1 for a negative id or a store that isn't set up. An id beyond the
// table is a caller's error and asserts.
ssize_t DUX4L_slotmachine_store_used(dux4l_slotmachine *sm, int store_id)
{
	dux4l_sm_check(sm);
	if (store_id < 0)
		return -1;
	ZAS_assert(store_id < DUX4F_BOOK_MAX_STORES);
	dux4l_sm_store *sms = sm->stores[store_id].sms;
	if (sms == NULL)
		return -1;
	// Requesters of other threads add to the usage under the store mutex.
	ZSYNC_mtx_lock(&sms->mtx);
	const size_t used_by4k = sms->used_by4k;
	ZSYNC_mtx_unlock(&sms->mtx);
	return static_cast<ssize_t>(used_by4k * DUX4F_PAGE);
}

uint32_t DUX4L_slotmachine_maxslots(dux4l_slotmachine *sm)
{
	dux4l_sm_check(sm);
	return sm->maxslots;
}

uint32_t DUX4L_slotmachine_maxslotsused(dux4l_slotmachine *sm)
{
	dux4l_sm_check(sm);
	ZSYNC_mtx_lock(&sm->freeslots_mtx);
	const uint32_t n = sm->maxslotsused;
	ZSYNC_mtx_unlock(&sm->freeslots_mtx);
	return n;
}

void *DUX4L_slotmachine_slotspace(dux4l_slotmachine *sm, size_t *plen)
{
	dux4l_sm_check(sm);
	if (plen != NULL)
		*plen = sm->slotsmem_len;
	return sm->slotsmem_addr;
}

void *DUX4L_slotmachine_qslotspace(dux4l_slotmachine *sm, size_t *plen)
{
	dux4l_sm_check(sm);
	if (plen != NULL)
		*plen = sm->qslotsmem_len;
	return sm->qslotsmem_addr;
}

const char *DUX4L_slotmachine_aio_engine(dux4l_slotmachine *sm)
{
	dux4l_sm_check(sm);
	ZAS_assert(sm->checkpoint.aio != NULL);
	return DUX4L_aio_engine(sm->checkpoint.aio);
}

// ---- Store management ------------------------------------------------------------------

int DUX4L_slotmachine_remove_store(const dux4l_msgtarget *msg_t, dux4l_slotmachine *sm,
				   unsigned store_id)
{
	dux4l_sm_check(sm);
	ZAS_assert(store_id < DUX4F_BOOK_MAX_STORES);
	const uint64_t unique = sm->book->hdr.store[store_id].store_unique;
	// An entry that is already empty counts as removed.
	if (unique == 0)
		return 0;
	const dux4l_msg msg = DUX4L_book_msg(msg_t, sm->book);
	if (sm->stores[store_id].sms != NULL) {
		DUX4L_msg(&msg, MSG_ERR, "Can't remove store that isn't offline");
		return -1;
	}
	if (sm->stores[store_id].n_obj_unreach != 0) {
		DUX4L_msg(&msg, MSG_ERR, "Can't remove store that has unreachable objects");
		return -1;
	}
	if (DUX4L_book_remove_store(msg_t, sm->book, unique) != 0)
		return -1;
	ZAS_assert(sm->book->hdr.store[store_id].store_unique == 0);
	return 0;
}

int DUX4L_slotmachine_new_store(const dux4l_msgtarget *msg_t, dux4l_slotmachine *sm,
				dux4l_store *store)
{
	dux4l_sm_check(sm);
	ZAS_assert(store != NULL);
	const uint64_t book_unique = DUX4L_book_unique(sm->book);
	const uint64_t unique = DUX4L_store_unique(store);
	ZAS_assert(book_unique != 0 && unique != 0);
	ZAS_assert(DUX4L_store_bookunique(store) == book_unique);
	ZAS_assert(!DUX4L_book_has_store(sm->book, unique));
	const dux4l_msg msg = DUX4L_book_msg(msg_t, sm->book);
	int pos = -1;
	// First choice is an empty header entry, which costs nothing.
	for (unsigned i = 0; i < DUX4F_BOOK_MAX_STORES && pos < 0; i++)
		if (sm->book->hdr.store[i].store_unique == 0) {
			ZAS_assert(sm->stores[i].sms == NULL && sm->stores[i].n_obj_unreach == 0);
			pos = static_cast<int>(i);
		}
	// With the header full, an offline store has to give way: preferably one without unreachable
	// objects, otherwise any offline one, whose objects are purged first.
	if (pos < 0) {
		for (unsigned i = 0; i < DUX4F_BOOK_MAX_STORES && pos < 0; i++)
			if (sm->stores[i].sms == NULL && sm->stores[i].n_obj_unreach == 0)
				pos = static_cast<int>(i);
		for (unsigned i = 0; i < DUX4F_BOOK_MAX_STORES && pos < 0; i++)
			if (sm->stores[i].sms == NULL)
				pos = static_cast<int>(i);
		if (pos < 0) {
			DUX4L_msg(&msg, MSG_ERR, "No space for new store in book");
			return -1;
		}
		if (sm->stores[pos].n_obj_unreach != 0) {
			const uint32_t n = DUX4L_liberate_unreach_objs(sm, pos, UINT32_MAX);
			DUX4L_msg(&msg, MSG_PROGRESS, "Purged %u unreachable objects", n);
			ZAS_assert(sm->stores[pos].n_obj_unreach == 0);
			// The sync returns once the journal has written, flushed and applied all entries made
			// so far, so those of the purge are durable before the old store leaves the header.
			if (DUX4L_slotmachine_sync(sm) != 0) {
				DUX4L_msg(&msg, MSG_ERR, "Failed to sync book");
				return -1;
			}
		}
		if (DUX4L_slotmachine_remove_store(msg_t, sm, static_cast<unsigned>(pos)) != 0)
			return -1;
	}
	// The book picks the position itself; the search above only made sure that there is one.
	const int added = DUX4L_book_add_store(msg_t, sm->book, unique);
	if (added < 0)
		return -1;
	ZAS_assert(added < DUX4F_BOOK_MAX_STORES && sm->stores[added].sms == NULL);
	ZAS_assert(dux4l_sm_setup_store(sm, store) == added);
	return added;
}
