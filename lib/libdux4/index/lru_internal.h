// LRU list internals: the record at the start of the list's one mapping, its blocks and
// their chain. Tests read these to check positions, the chain and the recycling.
#ifndef DUX4_INDEX_LRU_INTERNAL_H
#define DUX4_INDEX_LRU_INTERNAL_H

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "dux4/dux4l_lru.h"
#include "zeltrop/zsync.h"

namespace dux4l_lru_internal {

constexpr uint32_t kBlockSize = 64;
constexpr uint32_t kBlockUndef = 0xffffffffu;
constexpr uint64_t kPtrHeld = 0;
constexpr uint64_t kPtrContended = 1;  // a tag bit
constexpr uint64_t kPtrFree = 2;
constexpr int8_t kClaimedUnlocked = 64;
constexpr int8_t kClaimedLocked = 65;
constexpr uint32_t kRecycleChunk = 250;
constexpr uint32_t kCompactBatch = 16;  // pending compactions that wake the compacter
constexpr uint32_t kRecycleKeep = 16;   // recycled blocks always left in the pool
constexpr uint32_t kFrontReserve = 32;  // front blocks kept back for the chain's run-ahead
constexpr uint32_t kRecycleSpare = 48;  // recycled blocks that lift the capacity refusal
constexpr uint32_t kMergeMax = 16;      // objects left in a block that make it sparse
constexpr uint32_t kRefillBlocks = 4;
#define DUX4L_LRU_MAGIC 0xcb788433u
#define DUX4L_LRU_RECYCLE_MAGIC 0xa7ddc5c3u

// A chain link (and head, tail): base_seq in the low half, block in the high half.
constexpr uint64_t make_next(uint32_t block, uint32_t base_seq)
{
	return (uint64_t)block << 32 | base_seq;
}
constexpr uint32_t next_block(uint64_t next)
{
	return (uint32_t)(next >> 32);
}
constexpr uint32_t next_base(uint64_t next)
{
	return (uint32_t)next;
}
// An entry word: block in the low half, position in the high half.
constexpr uint64_t make_entry(uint32_t block, uint32_t idx)
{
	return (uint64_t)idx << 32 | block;
}
constexpr uint32_t entry_block(uint64_t e)
{
	return (uint32_t)e;
}
constexpr uint32_t entry_idx(uint64_t e)
{
	return (uint32_t)(e >> 32);
}

// Position of sequence number seq inside its block.
constexpr uint32_t position_of(uint32_t seq, bool linear)
{
	return linear ? seq % 64 : ((seq * 8) % 64) | ((seq / 8) % 8);
}

struct block_info {
	std::atomic<int8_t> count;
	std::atomic<int8_t> claimed;
	uint16_t unused;
	std::atomic<uint32_t> base_seq;
};
static_assert(sizeof(block_info) == 8);

struct block {
	std::atomic<uint64_t> ptr[kBlockSize];
};
static_assert(sizeof(block) == 512);

struct recycle {
	uint32_t magic;
	uint16_t head;  // next to take
	uint16_t tail;  // next to fill
	uint32_t block[kRecycleChunk];
	recycle *next;
};

}  // namespace dux4l_lru_internal

struct dux4l_lru {
	uint32_t magic;
	std::atomic<uint32_t> stop;
	uint64_t blocks;
	std::atomic<uint64_t> block_front;  // written under mtx, read by the capacity check
	void *mmap_addr;
	size_t mmap_size;
	zsync_mtx mtx;
	zsync_cond cond;
	pthread_t compacter;
	ZSC_dux4_lru *stat;
	std::atomic<uint64_t> recycle_count;   // written under mtx, read by the capacity check
	dux4l_lru_internal::recycle *recycle;  // newest chunk first
	dux4l_lru_internal::recycle *recycle_empty;  // drained chunks
	dux4l_lru_internal::block_info *block_info;
	std::atomic<uint64_t> *block_next;
	dux4l_lru_internal::block *block;
	alignas(64) std::atomic<uint64_t> tail;
	std::atomic<uint64_t> head;
	alignas(64) std::atomic<uint32_t> seq;
	uint32_t linear_ordering;
	alignas(64) std::atomic<uint32_t> compact_pending;
};

#endif
