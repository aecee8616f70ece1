// The slot machine of one open book: the fields the slot lookups read. The slot machine's
// core grows this record; the fields below keep their order at its start.
#ifndef DUX4_SLOT_SM_H
#define DUX4_SLOT_SM_H

#include <stddef.h>
#include <stdint.h>

#include "dux4/dux4f_slot.h"
#include "dux4/dux4l_slot.h"
#include "zeltrop/zas.h"

#define DUX4L_SLOTMACHINE_MAGIC 0xc6682e88u

struct dux4l_book;
struct dux4l_sm_store;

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
};

#define dux4l_sm_check(sm) ZAS_check_obj(sm, DUX4L_SLOTMACHINE_MAGIC)

// The quick slot of idx. Precondition: idx < maxslots (asserted).
static inline dux4f_qslot *dux4l_sm_qslotaddr(const dux4l_slotmachine *sm, uint32_t idx)
{
	ZAS_assert(idx < sm->maxslots);
	return &sm->qslot_bricks[idx / DUX4F_QSLOTS_PER_BRICK].qslots[idx % DUX4F_QSLOTS_PER_BRICK];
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

#endif
