// A slot machine record over tables of the test's own: enough for the slot lookups.
#ifndef DUX4_SLOT_TESTS_SLOT_FIXTURE_H
#define DUX4_SLOT_TESTS_SLOT_FIXTURE_H

#include <cstdlib>
#include <cstring>

#include "slot/sm.h"

struct SlotTables {
	dux4l_slotmachine sm{};
	size_t slots_len = 0;
	size_t qslots_len = 0;

	// Tables of whole pages holding at least maxslots slots, zero-filled (all FREE).
	explicit SlotTables(uint32_t maxslots)
	{
		uint64_t pages =
		    ((uint64_t)maxslots + DUX4F_SLOTS_PER_PAGE - 1) / DUX4F_SLOTS_PER_PAGE;
		uint64_t qpages =
		    ((uint64_t)maxslots + DUX4F_QSLOTS_PER_PAGE - 1) / DUX4F_QSLOTS_PER_PAGE;
		slots_len = (pages ? pages : 1) * DUX4F_PAGE;
		qslots_len = (qpages ? qpages : 1) * DUX4F_PAGE;
		sm.magic = DUX4L_SLOTMACHINE_MAGIC;
		sm.slotsmem_addr = std::aligned_alloc(DUX4F_PAGE, slots_len);
		sm.qslotsmem_addr = std::aligned_alloc(DUX4F_PAGE, qslots_len);
		std::memset(sm.slotsmem_addr, 0, slots_len);
		std::memset(sm.qslotsmem_addr, 0, qslots_len);
		sm.slotsmem_len = slots_len;
		sm.qslotsmem_len = qslots_len;
		sm.maxslots = maxslots;
		sm.slot_bricks = static_cast<dux4f_slot_brick *>(sm.slotsmem_addr);
		sm.qslot_bricks = static_cast<dux4f_qslot_brick *>(sm.qslotsmem_addr);
	}
	~SlotTables()
	{
		std::free(sm.slotsmem_addr);
		std::free(sm.qslotsmem_addr);
	}
	SlotTables(const SlotTables &) = delete;
	SlotTables &operator=(const SlotTables &) = delete;

	uint8_t *base() const { return static_cast<uint8_t *>(sm.slotsmem_addr); }
	// Marks slot idx in use with the given type, as a writer would.
	dux4f_slot *put(uint32_t idx, unsigned type)
	{
		dux4f_slot *slot = DUX4L_slot(&sm, idx);
		std::memset(slot, 0, sizeof(*slot));
		slot->hdr.type = type & 15;
		slot->hdr.idx = idx;
		slot->hdr.chain_next = DUX4F_SLOTCHAIN_END;
		return slot;
	}
};

#endif
