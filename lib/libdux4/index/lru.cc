// LRU list. Positions are claimed by sequence number; a thread that works on an object
// first swaps its position to HELD, so an object is moved by one thread at a time, and a
// remover that meets a held position tags it CONTENDED and waits for the holder to give the
// object back (adding its address) or to move it (leaving FREE).
#include <sched.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <new>

#include "index/lru_internal.h"
#include "zeltrop/zas.h"
#include "zeltrop/zrnd.h"

using namespace dux4l_lru_internal;

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr auto kAcquire = std::memory_order_acquire;
constexpr auto kRelease = std::memory_order_release;

void check_lru(const dux4l_lru *lru)
{
	ZAS_check_obj(lru, DUX4L_LRU_MAGIC);
}

// Many threads update the statistics fields, which are plain integers, so the addition goes
// through an atomic reference. It is relaxed: the counters order nothing else.
void stat_add(uint64_t &field, uint64_t n)
{
	std::atomic_ref<uint64_t>(field).fetch_add(n, kRelaxed);
}

void stat_sub(uint64_t &field, uint64_t n)
{
	std::atomic_ref<uint64_t>(field).fetch_sub(n, kRelaxed);
}

// The entry word lives in the caller's object as a plain integer. Movers rewrite it while other
// threads look it up, so each access here goes through this atomic view.
std::atomic_ref<uint64_t> entry_word(dux4l_lru_entry *entry)
{
	return std::atomic_ref<uint64_t>(*entry);
}

// An untagged object address: not FREE, HELD or CONTENDED, no tag.
bool is_object(uint64_t v)
{
	return v > kPtrFree && (v & 3) == 0;
}

// Rounds up to a multiple of 4096: 1 gives 4096, 4097 gives 8192, and 0 stays 0.
size_t round_page(size_t n)
{
	return (n + 4095) & ~(size_t)4095;
}

void yield(dux4l_lru *lru)
{
	stat_add(lru->stat->c_yield, 1);
	sched_yield();
}

// One more pending compaction; the 16th wakes the compacter.
void pending_add(dux4l_lru *lru)
{
	// Only the addition that reaches exactly 16 signals, so later ones skip the mutex. Signalling
	// under mtx keeps the wake-up from falling between the compacter's test of the counter and its
	// wait.
	if (lru->compact_pending.fetch_add(1, kRelaxed) + 1 == kCompactBatch) {
		ZSYNC_mtx_lock(&lru->mtx);
		ZSYNC_cond_signal(&lru->cond);
		ZSYNC_mtx_unlock(&lru->mtx);
	}
}

// True when the front is nearly used up and the recycled pool is low too. With 44 blocks the front
// part holds from block_front 12 on, since 12 + 32 >= 44. Both loads are relaxed and made without
// mtx, so the answer is a snapshot.
bool at_capacity(const dux4l_lru *lru)
{
	return lru->block_front.load(kRelaxed) + kFrontReserve >= lru->blocks &&
	       lru->recycle_count.load(kRelaxed) <= kRecycleSpare;
}

// Takes the next recycled block from the oldest chunk. Under mtx.
uint32_t take_recycled(dux4l_lru *lru) ZT_REQUIRES(lru->mtx)
{
	// flush_recycled puts new chunks at the front of the list, so the oldest is the last one. The
	// caller must have checked that the list is not empty.
	recycle **pp = &lru->recycle;
	while ((*pp)->next != nullptr)
		pp = &(*pp)->next;
	recycle *chunk = *pp;
	ZAS_check_obj(chunk, DUX4L_LRU_RECYCLE_MAGIC);
	ZAS_assert(chunk->head < chunk->tail);
	uint32_t b = chunk->block[chunk->head++];
	// A drained chunk leaves the list at once, which keeps head < tail true for the listed chunks.
	// It is reset and kept for flush_recycled to fill again.
	if (chunk->head == chunk->tail) {
		*pp = nullptr;
		chunk->head = chunk->tail = 0;
		chunk->next = lru->recycle_empty;
		lru->recycle_empty = chunk;
	}
	lru->recycle_count.fetch_sub(1, kRelaxed);
	return b;
}

// Four chained blocks for sequences from_seq .. from_seq + 255; the first one's number.
uint32_t refill_set(dux4l_lru *lru, uint32_t from_seq)
{
	uint32_t got[kRefillBlocks];
	bool recycled[kRefillBlocks];

	ZSYNC_mtx_lock(&lru->mtx);
	for (uint32_t i = 0; i < kRefillBlocks; i++) {
		// Blocks are reused oldest first and only while more than 16 are pooled, so a block just
		// unlinked rests while at least 16 newer ones stay behind it.
		if (lru->recycle != nullptr && lru->recycle_count.load(kRelaxed) > kRecycleKeep) {
			got[i] = take_recycled(lru);
			recycled[i] = true;
			continue;
		}
		uint64_t front = lru->block_front.load(kRelaxed);
		if (front >= lru->blocks)
			ZAS_wrong("Ran out of LRU blocks");
		got[i] = (uint32_t)front;
		recycled[i] = false;
		lru->block_front.store(front + 1, kRelaxed);
		// Each block costs 528 bytes: 512 for its positions, 8 for its block_info and 8 for its
		// link. Recycled blocks were counted when they first came off the front.
		std::atomic_ref<uint64_t>(lru->stat->g_bytes)
		    .store(sizeof(dux4l_lru) + 528 * (front + 1), kRelaxed);
	}
	ZSYNC_mtx_unlock(&lru->mtx);

	for (uint32_t i = 0; i < kRefillBlocks; i++) {
		block_info &info = lru->block_info[got[i]];
		ZAS_assert(info.count.load(kRelaxed) == 0);
		if (recycled[i]) {
			// A recycled block has stayed locked since compact_work unlinked it, and its positions
			// are free already. A fresh block is zero-filled, which would read as HELD, so its
			// positions must be set to FREE.
			if (info.claimed.load(kAcquire) != kClaimedLocked)
				ZAS_wrong("Block lock failure");
		} else {
			for (auto &p : lru->block[got[i]].ptr)
				p.store(kPtrFree, kRelaxed);
		}
		// For from_seq 256 the four bases are 256, 320, 384 and 448. The last link stays undefined
		// until the next set is appended. Resetting claimed comes last and with release order,
		// because it ends the lock on a recycled block.
		info.base_seq.store(from_seq + i * kBlockSize, kRelaxed);
		uint64_t link = i + 1 < kRefillBlocks
				    ? make_next(got[i + 1], from_seq + (i + 1) * kBlockSize)
				    : make_next(kBlockUndef, 0);
		lru->block_next[got[i]].store(link, kRelaxed);
		info.claimed.store(0, kRelease);
	}
	return got[0];
}

// A block together with the base sequence number it had when find_head checked it.
struct Loc {
	uint32_t block;
	uint32_t base;
};

// The block that holds seq, advancing head past completely claimed blocks on the way.
Loc find_head(dux4l_lru *lru, uint32_t seq)
{
	for (;;) {
		uint64_t h = lru->head.load(kAcquire);
		// Sequence numbers wrap at 32 bits, so distances are taken by unsigned subtraction. The
		// assertion catches a head that has already passed seq.
		ZAS_assert(seq - next_base(h) < 0x7fffffffu);
		uint32_t blk = next_block(h), base = next_base(h);
		bool at_head = true;
		bool retry = false;
		while (seq - base >= kBlockSize) {
			uint64_t nx = lru->block_next[blk].load(kAcquire);
			// The walk starts again when the next set is not appended yet, when the block was
			// reused under another base, or when the link jumps past seq.
			if (next_block(nx) == kBlockUndef ||
			    lru->block_info[blk].base_seq.load(kAcquire) != base ||
			    next_base(nx) - base > seq - base) {
				retry = true;
				break;
			}
			// Head moves only over a block whose 64 positions are all claimed, and only to the
			// directly following base, so no unclaimed position is left behind it. Once the walk
			// is beyond head, at_head stays false and the remaining steps leave head alone.
			if (at_head &&
			    lru->block_info[blk].claimed.load(kRelaxed) >= kClaimedUnlocked &&
			    next_base(nx) == base + kBlockSize) {
				uint64_t want = h;
				if (lru->head.compare_exchange_strong(want, nx, kRelaxed))
					h = nx;
				else
					at_head = false;
			} else {
				at_head = false;
			}
			blk = next_block(nx);
			base = next_base(nx);
		}
		// The base is checked once more, since the block may have been recycled between reading
		// the link and arriving here.
		if (!retry && lru->block_info[blk].base_seq.load(kAcquire) == base)
			return {blk, base};
		yield(lru);
	}
}

// Takes a sequence number and lists the object there; the entry's old value.
uint64_t reg_and_list(dux4l_lru *lru, dux4l_lru_entry *entry)
{
	uint32_t seq = lru->seq.fetch_add(1, kRelaxed);
	// One thread in 256 extends the chain before it lists its own object. Sequence 0 finds the
	// block with base 192 through sequence 255 and hangs the blocks for 256 to 511 behind it, so
	// the chain runs ahead of the claims. The old link must be undefined, as each set is appended
	// once.
	if ((seq & 0xff) == 0) {
		Loc last = find_head(lru, seq + 255);
		uint32_t first = refill_set(lru, seq + 256);
		uint64_t old =
		    lru->block_next[last.block].exchange(make_next(first, seq + 256), kRelease);
		ZAS_assert(next_block(old) == kBlockUndef);
	}
	Loc loc = find_head(lru, seq);
	// Unless the ordering is linear, neighbouring sequence numbers land eight pointers apart: 0, 1
	// and 2 get positions 0, 8 and 16, and 8 gets position 1.
	uint32_t idx = position_of(seq, lru->linear_ordering != 0);
	// The order of these updates matters. The entry names its new position before the address
	// appears there, so whoever finds the address also finds a matching entry. The count rises
	// first too, so a quick removal cannot take it below zero.
	uint64_t old = entry_word(entry).exchange(make_entry(loc.block, idx), kRelaxed);
	block_info &info = lru->block_info[loc.block];
	int8_t count = info.count.fetch_add(1, kRelaxed);
	ZAS_assert(count < (int8_t)kBlockSize);
	uint64_t prev =
	    lru->block[loc.block].ptr[idx].exchange((uint64_t)(uintptr_t)entry, kRelease);
	ZAS_assert(prev == kPtrFree);
	// Raised last, so a block reaches 64 claims, and becomes lockable, only after all its
	// positions have been filled once.
	int8_t claimed = info.claimed.fetch_add(1, kRelaxed);
	ZAS_assert(claimed < (int8_t)kBlockSize);
	return old;
}

void unlock_block(block_info &info)
{
	info.claimed.store(kClaimedUnlocked, std::memory_order_seq_cst);
}

// A single try that never waits. It succeeds only from exactly 64, so a block still being filled
// and a block already locked both refuse.
bool lock_block(block_info &info)
{
	int8_t want = kClaimedUnlocked;
	return info.claimed.compare_exchange_strong(want, kClaimedLocked, kAcquire, kRelaxed);
}

// Moves the objects of a sparse block into the next younger non-empty block when they fit.
void merge_block(dux4l_lru *lru, uint32_t s)
{
	block_info &si = lru->block_info[s];
	uint32_t s_base = si.base_seq.load(kAcquire);
	uint64_t nx = lru->block_next[s].load(kAcquire);
	uint32_t d;
	// Empty blocks on the way are skipped. The search gives up at the end of the chain, at a block
	// still being filled, or at one whose base no longer matches the link.
	for (;;) {
		d = next_block(nx);
		if (d == kBlockUndef)
			return;
		block_info &di = lru->block_info[d];
		if (di.claimed.load(kRelaxed) < kClaimedUnlocked ||
		    di.base_seq.load(kAcquire) != next_base(nx))
			return;
		if (di.count.load(kRelaxed) != 0)
			break;
		nx = lru->block_next[d].load(kAcquire);
	}
	uint32_t d_base = next_base(nx);
	block_info &di = lru->block_info[d];
	// Checked before locking to avoid useless work: 16 objects fit beside 48, but not beside 49.
	if (di.count.load(kRelaxed) + si.count.load(kRelaxed) > (int)kBlockSize)
		return;
	if (!lock_block(si))
		return;
	if (!lock_block(di)) {
		unlock_block(si);
		return;
	}
	// Counts and bases may have changed before both locks were held, so everything is tested
	// again. While the locks are held no object can be added to either block from elsewhere;
	// removals go on.
	if (di.count.load(kRelaxed) + si.count.load(kRelaxed) > (int)kBlockSize ||
	    si.base_seq.load(kAcquire) != s_base || di.base_seq.load(kAcquire) != d_base) {
		unlock_block(di);
		unlock_block(si);
		return;
	}
	block &sb = lru->block[s];
	block &db = lru->block[d];
	uint32_t dpos = 0;
	for (uint32_t i = 0; i < kBlockSize; i++) {
		uint64_t v = sb.ptr[i].load(kRelaxed);
		// A position held by another thread is skipped, so its object stays in the source block,
		// which then does not become empty through this merge alone.
		if (!is_object(v) || !sb.ptr[i].compare_exchange_strong(v, kPtrHeld, kAcquire))
			continue;
		while (dpos < kBlockSize && db.ptr[dpos].load(kRelaxed) != kPtrFree)
			dpos++;
		ZAS_assert(dpos < kBlockSize);
		// The target is HELD before the entry points to it, so a remover that follows the new
		// entry waits instead of finding a free position. The source is freed only after the entry
		// changed, which sends a remover waiting there to the new place.
		db.ptr[dpos].store(kPtrHeld, kRelaxed);
		auto *entry = reinterpret_cast<dux4l_lru_entry *>((uintptr_t)v);
		entry_word(entry).store(make_entry(d, dpos), kRelaxed);
		di.count.fetch_add(1, kRelaxed);
		si.count.fetch_sub(1, kRelaxed);
		sb.ptr[i].store(kPtrFree, kRelease);
		// Adding the address keeps a tag that a remover may have set on the target in the
		// meantime.
		uint64_t old = db.ptr[dpos].fetch_add(v, kRelease);
		ZAS_assert(old == kPtrHeld || old == kPtrContended);
		dpos++;
	}
	unlock_block(di);
	// Read while the source is still locked, because after the unlock the compacter may recycle
	// it. The pending compaction is added after the unlock, so that the compacter can lock the
	// block.
	bool emptied = si.count.load(kRelaxed) == 0;
	unlock_block(si);
	if (emptied) {
		stat_add(lru->stat->c_merge, 1);
		pending_add(lru);
	}
}

// One object left block b: an emptied block waits for the compacter, a sparse one merges.
void block_dec(dux4l_lru *lru, uint32_t b)
{
	// The caller must have freed the position first, since a count of zero lets the compacter take
	// the block. An old count of 17 leaves 16 objects, the most that still counts as sparse.
	int8_t old = lru->block_info[b].count.fetch_sub(1, kRelaxed);
	ZAS_assert(old >= 1 && old <= (int8_t)kBlockSize);
	if (old == 1)
		pending_add(lru);
	else if (old <= (int8_t)kMergeMax + 1)
		merge_block(lru, b);
}

std::atomic<uint64_t> &position(dux4l_lru *lru, uint64_t e)
{
	ZAS_assert(entry_block(e) < lru->blocks && entry_idx(e) < kBlockSize);
	return lru->block[entry_block(e)].ptr[entry_idx(e)];
}

// Gives a held position back: HELD becomes the address, CONTENDED the tagged address.
void give_back(std::atomic<uint64_t> &pos, uint64_t addr)
{
	// Addition instead of a store preserves a waiting remover's tag: address 0x1000 becomes 0x1000
	// over HELD and 0x1001 over CONTENDED.
	uint64_t old = pos.fetch_add(addr, kRelease);
	ZAS_assert(old == kPtrHeld || old == kPtrContended);
}

// Each refusal also counts as a pending compaction, so a run of refused callers wakes the
// compacter, which may free blocks.
bool refuse_capacity(dux4l_lru *lru)
{
	if (!at_capacity(lru))
		return false;
	stat_add(lru->stat->c_capacity_error, 1);
	pending_add(lru);
	return true;
}

void flush_recycled(dux4l_lru *lru, const uint32_t *blocks, uint32_t n)
{
	ZSYNC_mtx_lock(&lru->mtx);
	for (uint32_t i = 0; i < n; i++) {
		recycle *chunk = lru->recycle;
		// A full chunk is followed by a drained one if there is one, else by a new one. Zeroed
		// memory gives a new chunk head and tail 0.
		if (chunk == nullptr || chunk->tail == kRecycleChunk) {
			chunk = lru->recycle_empty;
			if (chunk != nullptr) {
				lru->recycle_empty = chunk->next;
			} else {
				chunk = static_cast<recycle *>(std::calloc(1, sizeof(recycle)));
				ZAS_assert(chunk != nullptr);
				chunk->magic = DUX4L_LRU_RECYCLE_MAGIC;
			}
			chunk->next = lru->recycle;
			lru->recycle = chunk;
		}
		chunk->block[chunk->tail++] = blocks[i];
	}
	lru->recycle_count.fetch_add(n, kRelaxed);
	// Only the compacter adds to c_compaction.
	std::atomic_ref<uint64_t> c(lru->stat->c_compaction);
	c.store(c.load(kRelaxed) + n, kRelaxed);
	ZSYNC_mtx_unlock(&lru->mtx);
}

// Unlinks the empty, completely claimed blocks between tail and head for recycling.
void compact_work(dux4l_lru *lru)
{
	uint64_t h = lru->head.load(kAcquire);
	for (;;) {
		uint32_t blk = next_block(h);
		if (lru->block_info[blk].claimed.load(kRelaxed) < kClaimedUnlocked)
			break;
		uint64_t nx = lru->block_next[blk].load(kAcquire);
		if (next_block(nx) == kBlockUndef || next_base(nx) != next_base(h) + kBlockSize)
			break;
		// On failure the exchange loads the current head into h, and the loop goes on from there.
		if (lru->head.compare_exchange_strong(h, nx, kRelaxed))
			h = nx;
	}
	uint32_t head_block = next_block(h);
	uint64_t cur = lru->tail.load(kAcquire);
	uint32_t kept = kBlockUndef;
	uint32_t batch[kRecycleChunk];
	uint32_t n = 0;
	// The walk stops before the head block, so every block it visits has a successor. Blocks
	// already unlinked when stop is set are still flushed below.
	while (next_block(cur) != head_block && lru->stop.load(kRelaxed) == 0) {
		uint32_t blk = next_block(cur);
		block_info &info = lru->block_info[blk];
		ZAS_assert(info.base_seq.load(kAcquire) == next_base(cur));
		uint64_t nx = lru->block_next[blk].load(kAcquire);
		ZAS_assert(next_block(nx) != kBlockUndef);
		if (info.count.load(kRelaxed) == 0 && lock_block(info)) {
			// Tested again under the lock, because a merge may have filled the block just before.
			// With the lock held no merge can pick it as a target.
			if (info.count.load(kRelaxed) == 0) {
				// With no kept block before it, the tail itself moves on; otherwise the last kept
				// block is linked past this one. The unlinked block keeps its own link and base
				// until reuse, so a walker standing on it can still go on.
				if (kept == kBlockUndef)
					lru->tail.store(nx, kRelease);
				else
					lru->block_next[kept].store(nx, kRelease);
				batch[n++] = blk;
				if (n == kRecycleChunk) {
					flush_recycled(lru, batch, n);
					n = 0;
				}
				cur = nx;
				continue;
			}
			unlock_block(info);
		}
		kept = blk;
		cur = nx;
	}
	if (n > 0)
		flush_recycled(lru, batch, n);
}

void *compacter_main(void *arg)
{
	auto *lru = static_cast<dux4l_lru *>(arg);
	ZSYNC_mtx_lock(&lru->mtx);
	while (lru->stop.load(kRelaxed) == 0) {
		uint32_t pending = lru->compact_pending.load(kRelaxed);
		if (pending < kCompactBatch) {
			ZSYNC_cond_wait(&lru->cond, &lru->mtx);
			continue;
		}
		ZSYNC_mtx_unlock(&lru->mtx);
		// Only the number read is subtracted, so compactions added meanwhile still count. If 16 or
		// more remain, the test at the top of the loop starts another round without a signal. The
		// mutex is free during the work because flush_recycled takes it.
		lru->compact_pending.fetch_sub(pending, kRelaxed);
		compact_work(lru);
		ZSYNC_mtx_lock(&lru->mtx);
	}
	ZSYNC_mtx_unlock(&lru->mtx);
	return nullptr;
}

void check_state(const dux4l_lru_pick_state *state)
{
	ZAS_check_obj(state, DUX4L_LRU_PICK_STATE_MAGIC);
	check_lru(state->lru);
}

void walk_from_tail(dux4l_lru_pick_state *state)
{
	uint64_t t = state->lru->tail.load(kAcquire);
	state->block = next_block(t);
	state->base_seq = next_base(t);
	state->seq = 0;
}

}  // namespace

dux4l_lru *DUX4L_LRU_New(uint64_t max_length, ZSC_dux4_lru *stat, int linear_ordering)
{
	ZAS_assert(max_length <= 0xffffffffull);
	ZAS_assert(stat != nullptr);
	// Room for blocks that are half full on average, plus 36 spare: a max_length of 1000 gives 32
	// + 36 = 68 blocks, and 0 gives the minimum of 44.
	uint64_t blocks = (max_length + 31) / 32 + 36;
	if (blocks < 44)
		blocks = 44;
	size_t rec = round_page(sizeof(dux4l_lru));
	size_t info = round_page(blocks * sizeof(block_info));
	size_t next = round_page(blocks * sizeof(uint64_t));
	size_t data = round_page(blocks * sizeof(block));
	size_t size = rec + info + next + data;
	// One zero-filled mapping holds the record, the block infos, the links and the blocks, each
	// part starting on its own page. The zeroes give every block the count of 0 that refill_set
	// asserts.
	void *map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	ZAS_assert(map != MAP_FAILED);
	auto *base = static_cast<char *>(map);
	auto *lru = new (map) dux4l_lru{};
	lru->magic = DUX4L_LRU_MAGIC;
	lru->blocks = blocks;
	lru->mmap_addr = map;
	lru->mmap_size = size;
	lru->stat = stat;
	lru->linear_ordering = linear_ordering ? 1 : 0;
	lru->block_info = reinterpret_cast<block_info *>(base + rec);
	lru->block_next = reinterpret_cast<std::atomic<uint64_t> *>(base + rec + info);
	lru->block = reinterpret_cast<block *>(base + rec + info + next);
	ZSYNC_mtx_init(&lru->mtx, nullptr);
	ZSYNC_cond_init(&lru->cond, CLOCK_MONOTONIC, nullptr);
	// Needs the mutex and the three arrays to be set up. The compacter starts last, since it reads
	// head and tail.
	uint32_t first = refill_set(lru, 0);
	lru->head.store(make_next(first, 0), kRelaxed);
	lru->tail.store(make_next(first, 0), kRelaxed);
	ZAS_syscall_ok(pthread_create(&lru->compacter, nullptr, compacter_main, lru));
	return lru;
}

// No other thread may use the list any more. Entries still listed are not visited, so their words
// keep the old positions.
void DUX4L_LRU_Destroy(dux4l_lru **plru)
{
	ZAS_assert(plru != nullptr);
	dux4l_lru *lru = *plru;
	*plru = nullptr;
	check_lru(lru);
	ZSYNC_mtx_lock(&lru->mtx);
	// Set under mtx so that the compacter cannot miss the signal between its test of stop and its
	// wait.
	lru->stop.store(1, kRelaxed);
	ZSYNC_cond_signal(&lru->cond);
	ZSYNC_mtx_unlock(&lru->mtx);
	ZAS_syscall_ok(pthread_join(lru->compacter, nullptr));
	// The chunks come from calloc, outside the mapping, and may be freed only after the compacter
	// has ended.
	for (recycle *list : {lru->recycle, lru->recycle_empty}) {
		while (list != nullptr) {
			recycle *next = list->next;
			list->magic = 0;
			std::free(list);
			list = next;
		}
	}
	ZSYNC_cond_fini(&lru->cond);
	ZSYNC_mtx_fini(&lru->mtx);
	lru->magic = 0;
	// The record lies inside the mapping, so address and size are copied out before it is
	// destroyed.
	void *map = lru->mmap_addr;
	size_t size = lru->mmap_size;
	lru->~dux4l_lru();
	munmap(map, size);
}

dux4l_lru_result_e DUX4L_LRU_Insert(dux4l_lru *lru, dux4l_lru_entry *entry)
{
	check_lru(lru);
	// The two low address bits must be zero because positions use them for the tag and the special
	// values.
	ZAS_assert(entry != nullptr && ((uintptr_t)entry & 3) == 0);
	ZAS_assert(entry_word(entry).load(kRelaxed) == DUX4L_LRU_ENTRY_UNDEF);
	// Checked before a sequence number is taken: a refused entry stays undefined and may be
	// inserted later.
	if (refuse_capacity(lru))
		return DUX4L_LRU_CAPACITY;
	uint64_t old = reg_and_list(lru, entry);
	ZAS_assert(old == DUX4L_LRU_ENTRY_UNDEF);
	stat_add(lru->stat->g_length, 1);
	return DUX4L_LRU_OK;
}

dux4l_lru_result_e DUX4L_LRU_Touch(dux4l_lru *lru, dux4l_lru_entry *entry)
{
	check_lru(lru);
	ZAS_assert(entry != nullptr);
	uint64_t e = entry_word(entry).load(kRelaxed);
	std::atomic<uint64_t> &pos = position(lru, e);
	if (refuse_capacity(lru))
		return DUX4L_LRU_CAPACITY;
	uint64_t addr = (uintptr_t)entry;
	// Fails when another thread holds or has moved the object, or a remover has tagged its
	// position. The caller gets AGAIN instead of waiting.
	if (!pos.compare_exchange_strong(addr, kPtrHeld, kAcquire, kRelaxed)) {
		stat_add(lru->stat->c_reorder_busy, 1);
		return DUX4L_LRU_AGAIN;
	}
	// While the old position is held no other thread moves the object, so the entry must still be
	// e. Freeing that position afterwards also wipes a remover's tag, and the remover then looks
	// the entry up again.
	uint64_t old = reg_and_list(lru, entry);
	ZAS_assert(old == e);
	pos.store(kPtrFree, kRelaxed);
	block_dec(lru, entry_block(e));
	stat_add(lru->stat->c_reorder, 1);
	return DUX4L_LRU_OK;
}

void DUX4L_LRU_Remove(dux4l_lru *lru, dux4l_lru_entry *entry)
{
	check_lru(lru);
	ZAS_assert(entry != nullptr);
	const uint64_t addr = (uintptr_t)entry;
	uint64_t e;
	for (bool done = false; !done;) {
		e = entry_word(entry).load(kRelaxed);
		std::atomic<uint64_t> &pos = position(lru, e);
		uint64_t v = addr;
		if (pos.compare_exchange_strong(v, kPtrFree, kAcquire, kRelaxed))
			break;
		if (v != kPtrHeld)
			continue;  // moved meanwhile
		// The tag goes on only while the position is still held; if the holder finished first, the
		// entry is looked up again.
		if (!pos.compare_exchange_strong(v, kPtrContended, kRelaxed))
			continue;
		for (;;) {
			uint64_t tagged = addr | kPtrContended;
			// The holder gave this very object back with the tag added, so the remover frees the
			// position and is done.
			if (pos.compare_exchange_strong(tagged, kPtrFree, kAcquire, kRelaxed)) {
				done = true;
				break;
			}
			if (tagged == kPtrContended) {
				yield(lru);  // still held
				continue;
			}
			// Free: the holder moved the object. Anything else: the entry had moved
			// before the tag went on, and the position was held for another object,
			// which its holder gave back tagged; the tag is taken off for it. Either
			// way the entry is looked up again.
			if (tagged != kPtrFree && (tagged & kPtrContended) != 0)
				pos.compare_exchange_strong(tagged, tagged & ~kPtrContended,
							    kRelease, kRelaxed);
			break;
		}
	}
	// e is the position freed in the last round. With the address gone from it, no walk or merge
	// can reach the object, so the entry can be reset.
	block_dec(lru, entry_block(e));
	uint64_t prev = entry_word(entry).exchange(DUX4L_LRU_ENTRY_UNDEF, kRelaxed);
	ZAS_assert(prev != DUX4L_LRU_ENTRY_UNDEF);
	stat_sub(lru->stat->g_length, 1);
}

void DUX4L_LRU_Pick_Init(dux4l_lru *lru, dux4l_lru_pick_state *state)
{
	check_lru(lru);
	ZAS_assert(state != nullptr);
	*state = dux4l_lru_pick_state{};
	state->magic = DUX4L_LRU_PICK_STATE_MAGIC;
	state->random = (uint32_t)ZRND_xshiro128ss();
	state->lru = lru;
	walk_from_tail(state);
}

dux4l_lru_entry *DUX4L_LRU_Pick(dux4l_lru_pick_state *state, dux4l_lru_consider_f *consider,
				void *priv)
{
	check_state(state);
	ZAS_assert(consider != nullptr);
	dux4l_lru *lru = state->lru;
	for (;;) {
		uint32_t blk = state->block;
		ZAS_assert(blk < lru->blocks);
		block_info &info = lru->block_info[blk];
		// The block was reused for other sequence numbers since the last step, so its link no
		// longer fits this walk, which starts over from the tail.
		if (info.base_seq.load(kAcquire) != state->base_seq) {
			state->c_reset++;
			walk_from_tail(state);
			continue;
		}
		if (info.count.load(kRelaxed) == 0 || state->seq >= kBlockSize) {
			// At the end of the chain the state stays on the last block, so a later call goes on
			// from there.
			uint64_t nx = lru->block_next[blk].load(kAcquire);
			if (next_block(nx) == kBlockUndef)
				return nullptr;
			state->block = next_block(nx);
			state->base_seq = next_base(nx);
			state->seq = 0;
			continue;
		}
		uint32_t s = state->seq++;
		// The odd multiplier visits each of the 64 positions once. With random 130 the start is 2
		// and the step 131, so the first positions are 2, 5 and 8.
		uint32_t h = lru->linear_ordering
				 ? s
				 : (state->random / 64 + s * (state->random | 1)) % kBlockSize;
		std::atomic<uint64_t> &pos = lru->block[blk].ptr[h];
		uint64_t v = pos.load(kRelaxed);
		if (!is_object(v) || !pos.compare_exchange_strong(v, kPtrHeld, kAcquire, kRelaxed))
			continue;
		auto *entry = reinterpret_cast<dux4l_lru_entry *>((uintptr_t)v);
		// The position is held during the callback: a touch of this object returns AGAIN and a
		// removal waits. The callback must therefore not remove the object itself, or it would
		// wait for its own caller.
		switch (consider(entry, priv)) {
		case DUX4L_LRU_ABORT: give_back(pos, v); return nullptr;
		case DUX4L_LRU_REJECT:
			state->c_rejection++;
			give_back(pos, v);
			break;
		// The object moves to the young end and the walk continues, so it may be met again later.
		case DUX4L_LRU_PROMOTE:
			if (at_capacity(lru)) {
				state->c_capacity_error++;
				give_back(pos, v);
				pending_add(lru);
				break;
			}
			ZAS_assert(reg_and_list(lru, entry) == make_entry(blk, h));
			pos.store(kPtrFree, kRelaxed);
			block_dec(lru, blk);
			state->c_promotion++;
			break;
		case DUX4L_LRU_PICK:
			state->c_eviction++;
			// The picked object leaves with an undefined entry, ready for another insert. Its
			// departure from g_length is booked only in DUX4L_LRU_Pick_Fini.
			pos.store(kPtrFree, kRelaxed);
			entry_word(entry).store(DUX4L_LRU_ENTRY_UNDEF, kRelaxed);
			block_dec(lru, blk);
			return entry;
		default: ZAS_wrong("Unknown answer of the consider callback");
		}
	}
}

// Adds the counts gathered in the state to the shared statistics in one go. The list must still
// exist, and the state needs a new DUX4L_LRU_Pick_Init before it is used again.
void DUX4L_LRU_Pick_Fini(dux4l_lru_pick_state *state)
{
	check_state(state);
	ZSC_dux4_lru *stat = state->lru->stat;
	stat_add(stat->c_eviction, state->c_eviction);
	stat_sub(stat->g_length, state->c_eviction);
	stat_add(stat->c_rejection, state->c_rejection);
	stat_add(stat->c_reset, state->c_reset);
	stat_add(stat->c_promotion, state->c_promotion);
	stat_add(stat->c_capacity_error, state->c_capacity_error);
	state->magic = 0;
}

void DUX4L_LRU_Compact(dux4l_lru *lru)
{
	check_lru(lru);
	ZSYNC_mtx_lock(&lru->mtx);
	ZSYNC_cond_signal(&lru->cond);
	ZSYNC_mtx_unlock(&lru->mtx);
}
