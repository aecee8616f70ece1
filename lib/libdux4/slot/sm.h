// The slot machine of one open book. The slot lookups read the fields up to qslot_bricks,
// which keep their order at the start of the record.
//
// Locks: freeslots_mtx, journal.mtx, dirty.mtx, checkpoint.mtx and error_mtx are taken one
// at a time (varylib_mtx may be held around freeslots_mtx or journal.mtx); error_mtx is
// taken last of all, by the I/O panic with no other slot machine lock held.
#ifndef DUX4_SLOT_SM_H
#define DUX4_SLOT_SM_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/queue.h>

#include <atomic>
#include <memory_resource>
#include <unordered_map>
#include <vector>

#include "dux4/dux4f_slot.h"
#include "dux4/dux4l_aio.h"
#include "dux4/dux4l_book.h"
#include "base/slist.h"
#include "dux4/dux4l_slot.h"
#include "dux4/dux4l_slotmachine.h"
#include "dux4/dux4l_store.h"
#include "dux4/dux4l_varylib.h"
#include "dux4/dux4l_zbm.h"
#include "zeltrop/zas.h"
#include "zeltrop/zsync.h"

#define DUX4L_CACHE_LINE 64

// Zeroed memory for n records of type T, aligned as T asks (the store records keep their
// hot fields on lines of their own); NULL on failure; free() releases it.
template <typename T>
T *dux4l_sm_aligned_calloc(size_t n)
{
	static_assert(sizeof(T) % alignof(T) == 0, "records of a whole number of lines");
	if (n == 0 || n > SIZE_MAX / sizeof(T))
		return NULL;
	void *p = aligned_alloc(alignof(T), n * sizeof(T));
	if (p != NULL)
		memset(p, 0, n * sizeof(T));
	return static_cast<T *>(p);
}

#define DUX4L_SLOTMACHINE_MAGIC 0xc6682e88u
#define DUX4L_SM_STORE_MAGIC 0x17301b92u
#define DUX4L_SM_JRNINT_MAGIC 0x247f9719u
#define DUX4L_SM_FREESLOTQUEUE_MAGIC 0x4dfd769fu
#define DUX4L_SM_SUBMITQUEUE_MAGIC 0x5f28aa35u
#define DUX4L_SM_SYNCQUEUE_MAGIC 0x2d92fc96u
#define DUX4L_SM_SEGWRITER_MAGIC 0x629224a3u

// Flags read without the lock that guards their writes.
template <typename T>
static inline T dux4l_sm_ld(const T &v)
{
	return __atomic_load_n(&v, __ATOMIC_RELAXED);
}
template <typename T, typename U>
static inline void dux4l_sm_st(T &v, U x)
{
	__atomic_store_n(&v, static_cast<T>(x), __ATOMIC_RELAXED);
}

struct dux4l_book;
struct dux4l_sm_store;

// Journal line entry: bits 0..27 slot, 28..30 operation.
typedef uint32_t lineentry;
typedef enum submit_oper {
	OPER_NOOP = 0,
	OPER_UPDATE = 1,
	OPER_FREE = 2,
	OPER_QUICK = 3,
	OPER__MAX = 4
} submit_oper;
#define DUX4L_LINE_SLOT_MASK 0x0fffffffu
#define DUX4L_LINE_OPER_SHIFT 28

// A caller waiting for a free slot; on its stack.
struct dux4l_sm_freeslotqueue {
	uint32_t magic;
	uint32_t triggered;
	int idx;
	zsync_cond cond;
	TAILQ_ENTRY(dux4l_sm_freeslotqueue) list;
};

// A submitter waiting for line room; on its stack.
struct dux4l_sm_submitqueue {
	uint32_t magic;
	uint32_t tail_delta;
	zsync_cond cond;
	TAILQ_ENTRY(dux4l_sm_submitqueue) list;
};

// A caller of sync; on its stack.
struct dux4l_sm_syncqueue {
	uint32_t magic;
	uint32_t triggered;
	uint64_t sync_tail;
	zsync_cond cond;
	TAILQ_ENTRY(dux4l_sm_syncqueue) list;
};

TAILQ_HEAD(dux4l_sm_freeslotqueue_head, dux4l_sm_freeslotqueue);
TAILQ_HEAD(dux4l_sm_submitqueue_head, dux4l_sm_submitqueue);
TAILQ_HEAD(dux4l_sm_syncqueue_head, dux4l_sm_syncqueue);

typedef enum dux4l_jrn_state { IDLE = 0, WAITING = 1, BUSY = 2, STOPPED = 3 } dux4l_jrn_state;

// The journal's internal record. Invariants: line_tail_sync <= line_tail <= line_head <=
// line_tail + line_len.
struct dux4l_sm_jrnint {
	uint32_t magic;
	dux4l_jrn_state state;
	dux4l_sm_submitqueue_head submitqueue;      // under journal.mtx
	dux4l_sm_syncqueue_head syncqueue;          // under journal.mtx
	dux4l_sm_freeslotqueue_head freeslotqueue;  // under freeslots_mtx
	uint32_t n_freeslot_waiters;                // its length; read without the lock
	uint64_t line_head;
	uint64_t line_tail;
	uint64_t line_tail_sync;
	lineentry *line;
	uint32_t line_len;
	uint64_t line_counts_in[OPER__MAX];
	uint64_t line_counts_out[OPER__MAX];
	uint32_t n_slots;
	uint64_t section_off;
	uint64_t section_size;
};

struct dux4l_sm_journal {
	int started;
	int running;
	int stop;
	pthread_t thread;
	zsync_mtx mtx;
	zsync_cond cond;
	// The next journal slot to write, a multiple of 24; the last completed checkpoint:
	// nothing is written at or past cpoint_seq + n_slots.
	uint64_t seq;
	uint64_t cpoint_seq;
	dux4l_sm_jrnint *internal;
};

// The slots of one dirty segment as the journal last wrote them (with their table
// checksum) or as a free list left them. A checkpoint writes these over the blocks as they
// stand in the book, never the live table: the host may change a committed slot in place
// before its next commit, and the live slot then holds new fields under the checksum of
// the journalled ones, which the start-up scan would reject as damage.
// A freed slot is written as zeros, so it costs one bit; only copies keep 168 bytes, and
// there are no more of them than journal slots written since the segment's last
// checkpoint, which the ring's size bounds.
struct dux4l_sm_slotimages {
	explicit dux4l_sm_slotimages(std::pmr::memory_resource *mr) : by_idx(mr) {}
	uint32_t first;               // the segment's first slot
	std::vector<uint64_t> freed;  // bit i: slot first + i, last freed; empty: none
	std::pmr::unordered_map<uint32_t, dux4f_slot> by_idx;  // last journalled as a copy
};

// Room for the slot images a start's journal replay records, in one mapping that the
// start's idle workers touch beside the table pages: a replay records tens of thousands of
// images, and the fresh heap pages they would take are faulted in one at a time on the
// starting thread. What does not fit, and whatever is recorded after the replay, comes
// from the heap. The room's pages go back once the last image in it is gone; the mapping
// itself stays until the slot machine ends, so that no heap block can ever lie inside it.
class dux4l_sm_imagepool final : public std::pmr::memory_resource {
public:
	dux4l_sm_imagepool() = default;
	dux4l_sm_imagepool(const dux4l_sm_imagepool &) = delete;
	dux4l_sm_imagepool &operator=(const dux4l_sm_imagepool &) = delete;
	~dux4l_sm_imagepool() override;
	// Maps room for n_images; without it (n_images 0 or no memory) every image is a
	// heap block. Called once, before any image is recorded.
	void reserve(size_t n_images);
	// No more images go into the room; its pages go with the last image in it.
	// Precondition: dirty.mtx held, like every allocation.
	void close();
	void *room() const { return mem_; }
	size_t room_len() const { return len_; }
	size_t room_used() const { return used_; }
	// Bytes one image takes in the room (both tables' map nodes included).
	static size_t image_bytes();

private:
	void *do_allocate(size_t bytes, size_t align) override;
	void do_deallocate(void *p, size_t bytes, size_t align) override;
	bool do_is_equal(const std::pmr::memory_resource &o) const noexcept override
	{
		return this == &o;
	}
	bool in_room(const void *p) const
	{
		const auto *b = static_cast<const uint8_t *>(p);
		return mem_ != nullptr && b >= mem_ && b < mem_ + len_;
	}
	void release_one();

	uint8_t *mem_ = nullptr;  // set once in reserve, before any other thread sees it
	size_t len_ = 0;
	size_t used_ = 0;    // under dirty.mtx
	bool open_ = false;  // under dirty.mtx
	// Blocks in the room, plus one until close(): the count that reaches zero frees it.
	std::atomic<size_t> live_{0};
};

struct dux4l_sm_dirtyseg {
	uint32_t start;
	uint32_t len;
	uint32_t n_dirty;
	dux4l_zbm *map;               // created on the first dirty mark
	dux4l_sm_slotimages *images;  // slots table only; created on the first record
};

struct dux4l_sm_dirtymap {
	uint32_t slots_per_block;
	uint32_t blocks_per_seg;
	uint32_t n_blocks;
	uint32_t n_segs;
	uint32_t n_dirty;
	dux4l_sm_dirtyseg *segs;
};

struct dux4l_sm_dirty {
	int started;
	zsync_mtx mtx;
	dux4l_sm_imagepool *images;  // every slots segment's images are taken from it
	dux4l_sm_dirtymap slots;
	dux4l_sm_dirtymap qslots;
};

struct dux4l_sm_checkpoint {
	int started;
	int running;
	int stop;
	pthread_t thread;
	zsync_mtx mtx;
	zsync_cond cond;
	dux4l_aio *aio;
	uint64_t seq;       // of the last record written (at start: read)
	uint64_t seq_next;  // the next record's; seq + checkpoint_seqdelta
	uint64_t jrn_seq;   // how far the journal has written and marked dirty
	dux4f_slotjrn_checkpoint cp[DUX4F_SLOTJRN_CHECKPOINTS];
	uint32_t cp_current;
	// The least maxslotsused a record may carry (under mtx): the start's scanned limit while
	// the slots the scan left unseen above the live ones are not freed on disk, else 0.
	uint32_t maxslotsused_floor;
};

// The liberator (sm_liberator.cc): its thread keeps `goal` slots free.
struct dux4l_sm_liberator {
	int started;
	int running;
	int stop;
	pthread_t thread;
	zsync_cond cond;  // waits with freeslots_mtx
	zsync_mtx func_mtx;
	DUX4L_slot_liberator_f *func;
	void *priv;
	uint32_t goal;
	// One freer of unreachable objects at a time; taken before freeslots_mtx.
	zsync_mtx unreach_mtx;
};

// The qtag index (index/qtag.h). stop is read without a lock by walks.
struct dux4l_sm_qtag_int;
struct dux4l_sm_qtags {
	int init;
	int stop;
	uint32_t key_bits;
	uint32_t slot_bits;
	uint32_t n_roots;
	struct dux4l_sm_qtag_int *qtag_int;
};

// Requesters read a segment's place outside the store mtx while its holder writes the
// segment's statistics and object list: each of the three groups has a cache line of its
// own, so that the reads do not miss on every write. Allocate with
// dux4l_sm_aligned_calloc.
struct alignas(DUX4L_CACHE_LINE) dux4l_sm_storeseg {
	dux4l_slist objslots;
	alignas(DUX4L_CACHE_LINE) uint64_t store_off_by4k;
	uint32_t size_by4k;
	alignas(DUX4L_CACHE_LINE) uint32_t used_by4k;
	uint32_t n_chunks;
	struct {
		int16_t state;
		uint16_t failed_maps;
	} alloc;
};

struct dux4l_sm_alloc {
	int started;
	int running;
	int stop;
	pthread_t thread;
	// Away from `started`, which every request reads without the store mtx.
	alignas(DUX4L_CACHE_LINE) zsync_cond cond;
	void *ai;
	DUX4L_snipe_f *snipe_func;
	void *snipe_priv;
	dux4l_zbm *dbg_map;
	zsync_mtx dbg_mtx;
};

// Units a trim cut from an object's last extent. Until the object's next commit (or its
// delete) is in the journal, the book may still hold the untrimmed object, so no free map
// may take them. Keyed by the object's head.
struct dux4l_sm_trimcut {
	uint32_t slot;  // the slot whose extent was cut
	uint32_t size_by4k;
	uint64_t off_by4k;
};
using dux4l_sm_trimcuts = std::unordered_multimap<uint32_t, dux4l_sm_trimcut>;

// The fields every request reads before it takes mtx (magic, si, sm, n_segs, segsize_by4k,
// segs, zsc, alloc.started) sit on lines that the holder of mtx does not write; the usage
// the holder changes and the mutex itself each have their own line. Allocate with
// dux4l_sm_aligned_calloc.
struct alignas(DUX4L_CACHE_LINE) dux4l_sm_store {
	uint32_t magic;
	uint32_t store_id;
	dux4l_storeinfo si;
	struct dux4l_slotmachine *sm;
	uint32_t n_objects;
	uint32_t n_segs;
	alignas(DUX4L_CACHE_LINE) size_t used_by4k;
	size_t n_chunks;
	alignas(DUX4L_CACHE_LINE) size_t segsize_by4k;
	// ceil(2^64 / segsize_by4k), 0 when segsize_by4k < 2: a 32-bit offset's segment is
	// the high word of its product with this, exactly, and without a divide.
	uint64_t segsize_recip;
	dux4l_sm_storeseg *segs;
	ZSC_dux4_store *zsc;
	dux4l_slist_pool *slist_pool;
	alignas(DUX4L_CACHE_LINE) zsync_mtx mtx;
	dux4l_sm_trimcuts *trimcuts ZT_GUARDED_BY(mtx);  // made by the first trim
	uint32_t n_trimcuts;  // its size; written under mtx, read without it
	dux4l_sm_alloc alloc;
};

struct dux4l_slotmachine {
	uint32_t magic;
	struct dux4l_book *book;
	struct {
		struct dux4l_sm_store *sms;
		uint32_t n_obj_unreach;
	} stores[DUX4F_BOOK_MAX_STORES];
	void *slotsmem_addr;
	size_t slotsmem_len;
	void *qslotsmem_addr;
	size_t qslotsmem_len;
	uint32_t maxslots;  // at most each table section's n_slots
	dux4f_slot_brick *slot_bricks;
	dux4f_qslot_brick *qslot_bricks;

	uint32_t maxslotsused;
	uint32_t n_freeslots;
	uint32_t n_soonfreeslots;
	dux4l_zbm *freeslots;
	// Bit i: slot i was taken and no journal batch has held it since; and: taken and not
	// submitted for an update since (dux4l_sm_slotmark_set).
	uint64_t *unjournalled;
	uint64_t *unsubmitted;
	zsync_mtx freeslots_mtx;
	zsync_cond freeslots_cond;
	uint32_t n_unseenslots;
	dux4l_zbm *unseenslots;
	uint32_t n_inuseslots;
	uint32_t n_objects;
	uint32_t n_obj_unreach;
	dux4l_zbm *obj_unreach;
	char error_buf[256];
	const char *error;
	zsync_mtx error_mtx;
	// The callback was called (or handed the text at installation).
	int error_reported ZT_GUARDED_BY(error_mtx);
	dux4l_varylib *varylib;
	zsync_mtx varylib_mtx;
	dux4l_threadmaker threadmaker;
	int has_threadmaker;
	DUX4L_iopanic_f *iopanic;
	void *iopanic_priv;
	dux4l_sm_journal journal;
	dux4l_sm_dirty dirty;
	dux4l_sm_checkpoint checkpoint;
	dux4l_sm_liberator liberator;
	dux4l_sm_qtags qtags;
};

#define dux4l_sm_check(sm) ZAS_check_obj(sm, DUX4L_SLOTMACHINE_MAGIC)

// The quick slot of idx. Precondition: idx < maxslots (asserted).
static inline dux4f_qslot *dux4l_sm_qslotaddr(const dux4l_slotmachine *sm, uint32_t idx)
{
	ZAS_assert(idx < sm->maxslots);
	return &sm->qslot_bricks[idx / DUX4F_QSLOTS_PER_BRICK].qslots[idx % DUX4F_QSLOTS_PER_BRICK];
}

// The slot of idx, as DUX4L_slot gives it, without the call. Precondition: idx < maxslots
// (asserted).
static inline dux4f_slot *dux4l_sm_slotaddr(const dux4l_slotmachine *sm, uint32_t idx)
{
	ZAS_assert(idx < sm->maxslots);
	return &sm->slot_bricks[idx / DUX4F_SLOTS_PER_BRICK].slots[idx % DUX4F_SLOTS_PER_BRICK];
}

// The header word that holds a slot's type and index. The walk over every object reads
// types without a lock while slots are made and while the journal thread frees them:
// those reads and writes go through the two functions below, a whole word at a time.
constexpr size_t kDux4SlotTypeWordAt = offsetof(dux4f_slothdr, chain_next) + sizeof(uint32_t);
static_assert(sizeof(dux4f_slothdr) == kDux4SlotTypeWordAt + sizeof(uint32_t),
	      "type and index fill the header's last word");

static inline unsigned dux4l_slot_type_ld(const dux4f_slot *slot)
{
	const auto *word = reinterpret_cast<const uint32_t *>(
	    reinterpret_cast<const char *>(&slot->hdr) + kDux4SlotTypeWordAt);
	const uint32_t w = __atomic_load_n(word, __ATOMIC_RELAXED);
	dux4f_slothdr hdr = {};
	memcpy(reinterpret_cast<char *>(&hdr) + kDux4SlotTypeWordAt, &w, sizeof w);
	return hdr.type;
}

static inline void dux4l_slot_type_st(dux4f_slot *slot, unsigned type, uint32_t idx)
{
	dux4f_slothdr hdr = {};
	hdr.type = type;
	hdr.idx = idx;
	uint32_t w;
	memcpy(&w, reinterpret_cast<const char *>(&hdr) + kDux4SlotTypeWordAt, sizeof w);
	__atomic_store_n(reinterpret_cast<uint32_t *>(reinterpret_cast<char *>(&slot->hdr) +
						      kDux4SlotTypeWordAt),
			 w, __ATOMIC_RELAXED);
}

// A copy of a slot its owner may be changing meanwhile: the journal and the free map build
// read slots without the owners' locks. Word by word, so each word of the copy holds
// either version.
__attribute__((no_sanitize("thread"))) static inline void
dux4l_sm_slot_snapshot(dux4f_slot *dst, const dux4f_slot *src)
{
	static_assert(sizeof(dux4f_slot) % sizeof(uint64_t) == 0, "slots are whole words");
	const volatile uint64_t *s = reinterpret_cast<const volatile uint64_t *>(src);
	auto *d = reinterpret_cast<uint64_t *>(dst);
	for (size_t i = 0; i < sizeof(dux4f_slot) / sizeof(uint64_t); i++)
		d[i] = s[i];
}

// Marks per slot, set when dux4l_sm_slot_new takes the slot, before anything can name it:
//
// - unjournalled, cleared by the journal thread once a batch holds a copy of the slot. A
//   slot taken for a chain or a vary spec is linked in memory at once but reaches the
//   journal only with its owner's next commit, while the journal copies a slot as it
//   finds it when it fills a page. A copy that named such a slot could reach the disk
//   without it, and the start drops whatever names a missing slot, synced versions
//   included; so the journal puts a copy of it ahead of the first copy that names it.
// - unsubmitted, cleared when the slot is submitted for an update. A head still so marked
//   has no copy on disk or on its way there: nothing there names its vary spec.
//
// Slots that the start found on disk are marked neither way. A word holds the marks of 64
// slots of different owners, hence the atomic operations. Precondition: idx < maxslots.
static inline void dux4l_sm_slotmark_set(const dux4l_slotmachine *sm, uint64_t *marks, uint32_t idx)
{
	ZAS_assert(idx < sm->maxslots);
	// After the slot's own stores and before the store of the link that names it: a
	// reader that sees the mark sees the slot whole.
	__atomic_fetch_or(&marks[idx / 64], uint64_t{1} << (idx % 64), __ATOMIC_SEQ_CST);
}

static inline bool dux4l_sm_slotmark_test(const dux4l_slotmachine *sm, const uint64_t *marks,
					  uint32_t idx)
{
	ZAS_assert(idx < sm->maxslots);
	return (__atomic_load_n(&marks[idx / 64], __ATOMIC_ACQUIRE) >> (idx % 64)) & 1;
}

static inline void dux4l_sm_slotmark_clear(const dux4l_slotmachine *sm, uint64_t *marks,
					   uint32_t idx)
{
	ZAS_assert(idx < sm->maxslots);
	__atomic_fetch_and(&marks[idx / 64], ~(uint64_t{1} << (idx % 64)), __ATOMIC_RELAXED);
}

// True when `slot` points at a slot position of the table below maxslots, has `type`, and,
// unless FREE, its header names this very index. Object operations assert it on every
// pointer they are given.
static inline bool dux4l_sm_checkslot(const dux4l_slotmachine *sm, const dux4f_slot *slot,
				      unsigned type)
{
	uintptr_t base = (uintptr_t)sm->slot_bricks;
	uintptr_t addr = (uintptr_t)slot;

	if (addr < base)
		return false;
	uint64_t off = addr - base;
	uint64_t in_brick = off % DUX4F_BRICK;
	if (in_brick % DUX4F_SLOT_SIZE != 0 || in_brick / DUX4F_SLOT_SIZE >= DUX4F_SLOTS_PER_BRICK)
		return false;
	uint64_t idx = (off / DUX4F_BRICK) * DUX4F_SLOTS_PER_BRICK + in_brick / DUX4F_SLOT_SIZE;
	if (idx >= sm->maxslots || slot->hdr.type != type)
		return false;
	return type == DUX4F_SLOT_FREE || slot->hdr.idx == idx;
}

// The thread maker given at start, or NULL.
static inline const dux4l_threadmaker *dux4l_sm_threadmaker(const dux4l_slotmachine *sm)
{
	return sm->has_threadmaker ? &sm->threadmaker : nullptr;
}

// ---- Core (sm_core.cc) ------------------------------------------------------------------

// Anonymous table memory of *plen bytes (> 0), rounded up to hugetlb_size (a power of two)
// or to the system page; NULL when the mapping fails, else *plen is the rounded length.
void *sm_alloc(size_t *plen, size_t hugetlb_size);
void sm_free(void *addr, size_t len);
void dux4l_sm_setup_dirty(dux4l_slotmachine *sm);
void dux4l_sm_cleanup_dirtymap(dux4l_sm_dirtymap *dm);
// Cuts the store's si.size_by4k units into at least si.segments_min segments of at most
// min(si.segsize_by4k, 0xfffff) units, all but the last of one size: sets segs, n_segs and
// segsize_by4k.
void dux4l_sm_calc_segments(dux4l_sm_store *sms);
// The store's position, or -1.
int dux4l_sm_setup_store(dux4l_slotmachine *sm, dux4l_store *store);
void dux4l_sm_cleanup_store(dux4l_slotmachine *sm, unsigned position);
void dux4l_sm_stop_all(dux4l_slotmachine *sm);
// Records the first fatal error and reports it once; stops every thread. Called with no
// slot machine lock held.
void dux4l_sm_iopanic(dux4l_slotmachine *sm, const char *fmt, ...) ZT_PRINTF(2, 3);
// fdatasync of the book's direct descriptor: true, or false after an I/O panic reported at
// the caller's place.
#define dux4l_sm_flush(sm) dux4l_sm__flush(sm, ZAS_FILE, __LINE__)
bool dux4l_sm__flush(dux4l_slotmachine *sm, const char *file, int line);
#define DUX4L_SM_IOPANIC(sm, err)                                                                  \
	dux4l_sm_iopanic(sm, "Slot machine IO panic at %s:%d (%s)", ZAS_FILE, __LINE__,            \
			 strerror(err))

// ---- Slot allocation and chains (sm_slots.cc) -------------------------------------------

// Lowest free slot or -1; caller holds freeslots_mtx.
int jrn_get_free_slot(dux4l_slotmachine *sm) ZT_REQUIRES(sm->freeslots_mtx);
int dux4l_sm_journal_get_free_slot(dux4l_slotmachine *sm);
int dux4l_sm_slot_new(dux4l_slotmachine *sm, unsigned type, int chain_first, int chain_prev,
		      ztim_dur *dur);
void dux4l_sm_slot_breakchain(dux4l_slotmachine *sm, uint32_t idx, uint32_t previdx);
unsigned dux4l_sm_slot_commitchain(dux4l_slotmachine *sm, uint32_t idx);
unsigned dux4l_sm_slot_freechain(dux4l_slotmachine *sm, uint32_t idx);
void dux4l_sm_slot_commit(dux4l_slotmachine *sm, uint32_t idx, ztim_dur *dur);

// ---- Journal (sm_journal.cc) ------------------------------------------------------------

void dux4l_sm_journal_submit(dux4l_slotmachine *sm, submit_oper oper, uint32_t n_slots,
			     const uint32_t *slots);
int dux4l_sm_journal_sync(dux4l_slotmachine *sm);
int dux4l_sm_journal_mark_dirty(dux4l_sm_dirtymap *dm, uint32_t i);
// Precondition: dirty.mtx held. Marks slot i's block dirty and records `image` as what a
// checkpoint writes for slot i; NULL: a FREE slot.
void dux4l_sm_journal_record_slot(dux4l_slotmachine *sm, uint32_t i, const dux4f_slot *image);
void dux4l_sm_journal_mark_qslot_dirty(dux4l_slotmachine *sm, uint32_t i);
uint32_t jrn_line_pages(const dux4l_sm_jrnint *ji);
void dux4l_sm_journal_update_cpoint_seq(dux4l_slotmachine *sm, uint64_t cpoint_seq);
// Sets up the journal's state, mutex and condition; the checkpoint thread uses them from
// its first pass, so this comes before the checkpoint starts.
void dux4l_sm_journal_prepare(dux4l_slotmachine *sm);
// Precondition: the journal is prepared. Starts the journal thread.
void dux4l_sm_journal_start(dux4l_slotmachine *sm);
void dux4l_sm_journal_stop(dux4l_slotmachine *sm);
void dux4l_sm_journal_wait(dux4l_slotmachine *sm);
void dux4l_sm_journal_cleanup(dux4l_slotmachine *sm);
// Hands free slots to queued waiters in order; caller holds freeslots_mtx.
void jrn_trigger_freeslotqueue(dux4l_slotmachine *sm) ZT_REQUIRES(sm->freeslots_mtx);

// ---- Liberator (sm_liberator.cc) --------------------------------------------------------

// slot_reserve_abs when set, else trunc(slot_reserve / 100 * maxslots), at least 1.
uint32_t dux4l_sm_liberator_goal(const dux4l_conf_book *conf, uint32_t maxslots);
// Part of the start, once the journal runs: the goal, the locks and the thread.
void dux4l_sm_liberator_start(dux4l_slotmachine *sm);

// ---- Checkpoint (sm_checkpoint.cc) ------------------------------------------------------

int dux4l_sm_checkpoint_start(dux4l_slotmachine *sm, const dux4l_msg *msg);
void dux4l_sm_checkpoint_update_jrn_seq(dux4l_slotmachine *sm, uint64_t jrn_seq);
void dux4l_sm_checkpoint_stop(dux4l_slotmachine *sm);
void dux4l_sm_checkpoint_wait(dux4l_slotmachine *sm);
void dux4l_sm_checkpoint_cleanup(dux4l_slotmachine *sm);

// ---- Bootstrap scan (sm_bootstrap.cc) ---------------------------------------------------

// The qtag references the scan collects for the roots of the qtag index, until they are
// imported.
struct dux4l_smbs_qtags;
struct dux4l_qtag_keyed_ref;
dux4l_smbs_qtags *dux4l_smbs_qtags_new(uint32_t n_roots);
// Takes over one worker's references and their places grouped by root (root r's are
// (*refs)[(*order)[i]] for i from (*first)[r] below (*first)[r + 1]), leaving the vectors
// empty. Precondition: first has n_roots + 1 entries, rising from 0 to refs->size(); order
// holds each place of refs once; each reference carries its hash.
void dux4l_smbs_qtags_register(dux4l_smbs_qtags *qtags, std::vector<uint32_t> *first,
			       std::vector<uint32_t> *order,
			       std::vector<dux4l_qtag_keyed_ref> *refs);
void dux4l_smbs_qtags_destroy(dux4l_smbs_qtags **pqtags);
// One range of the book that the scan workers read before they scan: `len` bytes at `off`
// of the book's direct descriptor into `mem` (nothing when `len` is 0). Results once the reads
// are waited for: `err` the errno of a failed read, `short_read` when the file ended
// first, `seconds` from the start of the workers until its last piece was in.
struct dux4l_smbs_tableread {
	void *mem;
	uint64_t off;
	uint64_t len;
	int err;
	bool short_read;
	double seconds;
};
// The scan of one start: startup_threads (>= 1) workers "dux4 [bootstrap]" that read the
// `n_reads` ranges at once, then wait for dux4l_smbs_scan_finish or _cancel. `reads` stays
// the caller's until then.
struct dux4l_smbs_scan;
dux4l_smbs_scan *dux4l_smbs_scan_start(dux4l_slotmachine *sm, unsigned startup_threads,
				       DUX4L_populate_f *func, void *priv,
				       dux4l_smbs_tableread *reads, unsigned n_reads);
// Returns once every range was read or failed.
void dux4l_smbs_scan_wait_reads(dux4l_smbs_scan *scan);
// Returns once range `r` was read (true) or a read failed (false, also when another
// range's did: the workers then stop reading). Ranges are read in their order. Before
// dux4l_smbs_scan_wait_reads. Precondition: r < n_reads.
bool dux4l_smbs_scan_wait_range(dux4l_smbs_scan *scan, unsigned r);
// The first (value-keeping) write to every 4 KB page of fresh memory, as the workers of
// dux4l_smbs_scan_touch make it. Precondition: len is a multiple of 4 KB.
void dux4l_smbs_touch(void *mem, uint64_t len);
// A range of table memory nothing has touched yet.
struct dux4l_smbs_freshrange {
	void *mem;
	uint64_t len;
};
// Has the workers, done reading, make the first (value-keeping) write to every 4 KB page
// of the `n` ranges, the caller taking part, and returns once all pages are done. After
// dux4l_smbs_scan_wait_reads, at most once, before _finish or _cancel.
void dux4l_smbs_scan_touch(dux4l_smbs_scan *scan, const dux4l_smbs_freshrange *ranges, unsigned n);
// Scans the table below maxslotsused, calls `func` (may be NULL) for every object of an
// online store, and fills the free and unseen maps, unreachable objects, vary library,
// store segment lists and maxslotsused, and collects the qtag references into `qtags`: 0,
// or -1 after "Bootstrap process found corrupt book (%s)". Precondition: nothing of that
// exists yet. Frees the scan.
int dux4l_smbs_scan_finish(const dux4l_msg *msg, dux4l_smbs_scan *scan, dux4l_smbs_qtags *qtags);
// Lets the workers scan at once, into `qtags`, while the caller does other work (what it
// then writes must not be what the scan reads); _finish collects their results.
void dux4l_smbs_scan_go(dux4l_smbs_scan *scan, dux4l_smbs_qtags *qtags);
// Ends the workers without a scan and without calling `func`; frees the scan.
void dux4l_smbs_scan_cancel(dux4l_smbs_scan *scan);
// Builds the qtag index's roots from the collection with up to startup_threads threads.
// Precondition: the scan that filled the collection has ended (its workers are joined).
void dux4l_smbs_import_qtags(const dux4l_msg *msg, dux4l_slotmachine *sm, dux4l_smbs_qtags *qtags,
			     unsigned startup_threads);

#endif
