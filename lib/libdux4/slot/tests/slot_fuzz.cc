// Slot lookups over table bytes as read from a book: the first 4 bytes pick maxslots (at
// most what the rest holds), the rest is the slot table. Every lookup stays inside the table
// and answers consistently with the slot-position check.
#include <cstdlib>
#include <cstring>

#include "slot/sm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 4)
		return 0;
	uint32_t want;
	std::memcpy(&want, data, 4);
	data += 4;
	size -= 4;
	size_t bricks = size / DUX4F_BRICK + 1;
	auto *table =
	    static_cast<dux4f_slot_brick *>(std::calloc(bricks, sizeof(dux4f_slot_brick)));
	std::memcpy(table, data, size);
	dux4l_slotmachine sm{};
	sm.magic = DUX4L_SLOTMACHINE_MAGIC;
	sm.slot_bricks = table;
	sm.maxslots = (uint32_t)(want % (bricks * DUX4F_SLOTS_PER_BRICK + 1));
	for (uint32_t i = 0; i <= sm.maxslots; i++) {
		const dux4f_slot *s = DUX4L_slot_c(&sm, i);
		if (i == sm.maxslots) {
			if (s != nullptr)
				std::abort();
			break;
		}
		if (s == nullptr ||
		    (size_t)((const uint8_t *)s - (const uint8_t *)table) + 168 > bricks * 512)
			std::abort();
		unsigned type = s->hdr.type;
		const dux4f_obj *obj = DUX4L_slot_obj_c(&sm, i);
		const dux4f_cont *cont = DUX4L_slot_cont_c(&sm, i);
		if ((obj != nullptr) != (type == DUX4F_SLOT_OBJ) ||
		    (cont != nullptr) != (type == DUX4F_SLOT_CONT))
			std::abort();
		if ((DUX4L_slot_varylib_c(&sm, i) != nullptr) != (type == DUX4F_SLOT_VARYLIB) ||
		    (DUX4L_slot_varycont_c(&sm, i) != nullptr) != (type == DUX4F_SLOT_VARYCONT))
			std::abort();
		bool ok = dux4l_sm_checkslot(&sm, s, type);
		if (ok != (type == DUX4F_SLOT_FREE || s->hdr.idx == i))
			std::abort();
		if (obj != nullptr && dux4f_objdata_n(obj) > 45)
			std::abort();
		if (cont != nullptr && dux4f_contdata_n(cont) > 45)
			std::abort();
	}
	std::free(table);
	return 0;
}
