// Slot format: byte positions of every field as stored, the brick layout, and the lookups
// over a small table (bounds, types, the slot-position check).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "slot_fixture.h"

namespace {

// Reads through memcpy, so p + off needs no alignment and no byte is read through a pointer of the
// wrong type. The value comes back in the host's byte order.
uint32_t load_u32(const void *p, size_t off)
{
	uint32_t v;
	std::memcpy(&v, static_cast<const uint8_t *>(p) + off, 4);
	return v;
}

uint64_t load_u64(const void *p, size_t off)
{
	uint64_t v;
	std::memcpy(&v, static_cast<const uint8_t *>(p) + off, 8);
	return v;
}

// The expected offsets are written out as numbers, so a field that is moved, resized or padded
// differently fails here even if all the code still agrees with itself. Stored tables would no
// longer match such a struct.
TEST(SlotLayout, FieldOffsets)
{
	// The last row compares a sizeof, not an offset: the journal's layout block takes 8192 bytes,
	// two pages of 4096.
	struct Row {
		const char *what;
		size_t got, want;
	} rows[] = {
	    {"hdr.chain_next", offsetof(dux4f_slothdr, chain_next), 8},
	    {"obj.hash", offsetof(dux4f_obj, hash), 16},
	    {"obj.zxid", offsetof(dux4f_obj, zxid), 48},
	    {"obj.t_origin", offsetof(dux4f_obj, t_origin), 56},
	    {"obj.ttl", offsetof(dux4f_obj, ttl), 64},
	    {"obj.grace", offsetof(dux4f_obj, grace), 68},
	    {"obj.keep", offsetof(dux4f_obj, keep), 72},
	    {"obj.meta_len", offsetof(dux4f_obj, meta_len), 76},
	    {"obj.body_len", offsetof(dux4f_obj, body_len), 80},
	    {"obj.vary_val", offsetof(dux4f_obj, vary_val), 88},
	    {"obj.vary_slotidx", offsetof(dux4f_obj, vary_slotidx), 96},
	    {"obj.unused", offsetof(dux4f_obj, unused), 103},
	    {"obj.objdata", offsetof(dux4f_obj, objdata), 104},
	    {"cont.objidx", offsetof(dux4f_cont, objidx), 16},
	    {"cont.unused", offsetof(dux4f_cont, unused), 20},
	    {"cont.contdata", offsetof(dux4f_cont, contdata), 24},
	    {"varylib.varylib_idx", offsetof(dux4f_varylib, varylib_idx), 16},
	    {"varylib.len", offsetof(dux4f_varylib, len), 20},
	    {"varylib.data", offsetof(dux4f_varylib, data), 21},
	    {"freelist.entries", offsetof(dux4f_freelist, entries), 16},
	    {"freelist.slots", offsetof(dux4f_freelist, slots), 20},
	    {"quickupdate.entries", offsetof(dux4f_quickupdate, entries), 16},
	    {"quickupdate.slots", offsetof(dux4f_quickupdate, slots), 24},
	    {"quickupdate.t_ban", offsetof(dux4f_quickupdate, t_ban), 72},
	    {"alloc.store_chksum", offsetof(dux4f_alloc, store_chksum), 8},
	    {"extra.len", offsetof(dux4f_extra, len), 1},
	    {"extra.bytes", offsetof(dux4f_extra, bytes), 2},
	    {"brick.slots[1]", offsetof(dux4f_slot_brick, slots[1]), 168},
	    {"brick.slots[2]", offsetof(dux4f_slot_brick, slots[2]), 336},
	    {"brick.unused", offsetof(dux4f_slot_brick, unused), 504},
	    {"jrn.bricks", sizeof(dux4f_slotjrn_layout), 8192},
	};
	for (const Row &r : rows)
		EXPECT_EQ(r.got, r.want) << r.what;
	// The slot size carries the brick layout: three slots of 168 bytes fill 504, and the 8 unused
	// bytes round the brick up to 512.
	EXPECT_EQ(sizeof(dux4f_slot), 168u);
}

// The packed bit fields land in the bytes and bits the format names.
TEST(SlotLayout, BitFieldsAsStored)
{
	dux4f_slot s;
	// Clears every byte of the slot, not just one member's fields, so bits that are not set below
	// must read back as 0.
	std::memset(&s, 0, sizeof(s));
	s.hdr.type = DUX4F_SLOT_VARYCONT;
	// The largest 28-bit index fills bits 4 to 31 and must leave the type, 6, alone in the low
	// four bits, which gives 0xfffffff6.
	s.hdr.idx = (1u << 28) - 1;
	EXPECT_EQ(load_u32(&s, 12), 0xfffffff6u);
	s.hdr.idx = 0x123456;
	EXPECT_EQ(load_u32(&s, 12), (0x123456u << 4) | 6);

	std::memset(&s, 0, sizeof(s));
	// Bits 0 and 2 of byte 100 make 0x05. The counts share bytes, the first named in the low half:
	// store_id 3 and n_qtag 9 make 0x93, n_extra 2 and n_alloc 7 make 0x72.
	s.obj.f_finished = 1;
	s.obj.f_slice = 1;
	s.obj.store_id = 3;
	s.obj.n_qtag = 9;
	s.obj.n_extra = 2;
	s.obj.n_alloc = 7;
	EXPECT_EQ(s.padding[100], 0x05);
	EXPECT_EQ(s.padding[101], 0x93);
	EXPECT_EQ(s.padding[102], 0x72);
	EXPECT_EQ(s.padding[103], 0);
	// The flag between the two already set is bit 1, so 0x05 becomes 0x07 and the neighbours stay.
	s.obj.f_sliced = 1;
	EXPECT_EQ(s.padding[100], 0x07);

	std::memset(&s, 0, sizeof(s));
	// A continuation keeps its counts at bytes 22 and 23 instead. n_qtag takes the upper half of
	// byte 22, whose lower half stays 0; n_extra 1 and n_alloc 8 share byte 23 as 0x81.
	s.cont.n_qtag = 15;
	s.cont.n_extra = 1;
	s.cont.n_alloc = 8;
	EXPECT_EQ(s.padding[22], 0xf0);
	EXPECT_EQ(s.padding[23], 0x81);
}

// The extent word splits 44/20 bits; both bounds round-trip both ways.
TEST(SlotLayout, ExtentRoundTrip)
{
	// Each field is tried at its limit alone and together with the other, so a carry into the
	// neighbour would show. The last row mixes digits: 0xabcde above 0x123456789ab gives the word
	// 0xabcde123456789ab.
	struct Row {
		uint64_t off, size;
	} rows[] = {{0, 0},
		    {1, 1},
		    {DUX4F_EXT_OFF_MAX, DUX4F_EXT_SIZE_MAX},
		    {DUX4F_EXT_OFF_MAX, 1},
		    {0, DUX4F_EXT_SIZE_MAX},
		    {0x123456789ab, 0xabcde}};
	for (const Row &r : rows) {
		dux4f_alloc a{};
		a.ext.off_by4k = r.off;
		a.ext.size_by4k = r.size;
		EXPECT_EQ(load_u64(&a, 0), r.off | (r.size << 44));
		// The other direction: a word built by hand must split into the same two fields, as it
		// does when an extent is read from a stored slot.
		dux4f_alloc b{};
		uint64_t word = r.off | (r.size << 44);
		std::memcpy(&b.ext, &word, 8);
		EXPECT_EQ(b.ext.off_by4k, r.off);
		EXPECT_EQ(b.ext.size_by4k, r.size);
	}
	// The rows above use these constants themselves and would follow a wrong value, so the limits
	// are also pinned to the field widths here.
	EXPECT_EQ(DUX4F_EXT_OFF_MAX, (1ULL << 44) - 1);
	EXPECT_EQ(DUX4F_EXT_SIZE_MAX, (1u << 20) - 1);
}

// The qtag view: 16 bytes, read as bytes or as two words.
TEST(SlotLayout, QtagViews)
{
	dux4f_objdata d{};
	for (int i = 0; i < 16; i++)
		d.qtag.hash.bytes[i] = (uint8_t)(0xf0 + i);
	EXPECT_EQ(d.qtag.hash.uint64[0], load_u64(&d, 0));
	EXPECT_EQ(d.qtag.hash.uint64[1], load_u64(&d, 8));
	// Byte 15, 0xff, must be the top byte of the second word, which holds on a little-endian host
	// only.
	EXPECT_EQ(d.qtag.hash.uint64[1] >> 56, 0xffu);
}

// The count is the plain sum of the three 4-bit fields, so it can reach 3 * 15 = 45. That is more
// than a slot has room for: the functions do not clip it, and a reader of stored slots must check
// it before walking the entries.
TEST(SlotLayout, DataCounts)
{
	dux4f_slot s{};
	s.obj.n_qtag = 1;
	s.obj.n_extra = 1;
	s.obj.n_alloc = 2;
	EXPECT_EQ(dux4f_objdata_n(&s.obj), 4u);
	s.cont.n_qtag = 15;
	s.cont.n_extra = 15;
	s.cont.n_alloc = 15;
	EXPECT_EQ(dux4f_contdata_n(&s.cont), 45u);
}

// Slot index -> table offset, and what each lookup answers, through the table's last slot
// and one past it.
TEST(SlotLookup, OffsetsAndBounds)
{
	// 50 slots round up to three pages, which hold 72. Slots 50 and 51 therefore have memory
	// behind them, and the NULL answers must come from maxslots, not from the size of the table.
	const uint32_t maxslots = 50;
	SlotTables t(maxslots);
	// Offsets jump at brick ends: slot 2 is at 336, but slot 3 starts the next brick at 512 rather
	// than 504. Slot 23 is the third slot of brick 7, at 7 * 512 + 336 = 3920.
	struct Row {
		uint32_t idx;
		int64_t off;  // -1: NULL
	} rows[] = {{0, 0},     {1, 168},       {2, 336},           {3, 512},
		    {23, 3920}, {24, 4096},     {25, 4096 + 168},   {48, 8192},
		    {49, 8360}, {maxslots, -1}, {maxslots + 1, -1}, {0xffffffffu, -1}};
	for (const Row &r : rows) {
		dux4f_slot *s = DUX4L_slot(&t.sm, r.idx);
		const dux4f_slot *c = DUX4L_slot_c(&t.sm, r.idx);
		if (r.off < 0) {
			EXPECT_EQ(s, nullptr) << r.idx;
			EXPECT_EQ(c, nullptr) << r.idx;
			continue;
		}
		ASSERT_NE(s, nullptr) << r.idx;
		EXPECT_EQ((uint8_t *)s - t.base(), r.off) << r.idx;
		EXPECT_EQ(c, s);
		EXPECT_EQ(dux4f_slot_offset(r.idx), (uint64_t)r.off);
	}
}

// Every slot type through every typed lookup: only the matching one answers, with the
// slot's address; FREE (and the journal-only forms) answer nowhere but DUX4L_slot.
TEST(SlotLookup, TypedLookups)
{
	const uint32_t maxslots = 30;
	SlotTables t(maxslots);
	using Get = const void *(*)(dux4l_slotmachine *, uint32_t);
	// All lookups are brought to one signature returning const void *, so that one loop can
	// compare the plain and the const form of each with the slot's address.
	struct Accessor {
		const char *name;
		unsigned type;
		Get get, get_c;
	} acc[] = {
	    {"obj", DUX4F_SLOT_OBJ,
	     [](dux4l_slotmachine *sm, uint32_t i) -> const void * {
		     return DUX4L_slot_obj(sm, i);
	     },
	     [](dux4l_slotmachine *sm, uint32_t i) -> const void * {
		     return DUX4L_slot_obj_c(sm, i);
	     }},
	    {"cont", DUX4F_SLOT_CONT,
	     [](dux4l_slotmachine *sm, uint32_t i) -> const void * {
		     return DUX4L_slot_cont(sm, i);
	     },
	     [](dux4l_slotmachine *sm, uint32_t i) -> const void * {
		     return DUX4L_slot_cont_c(sm, i);
	     }},
	    {"varylib", DUX4F_SLOT_VARYLIB,
	     [](dux4l_slotmachine *sm, uint32_t i) -> const void * {
		     return DUX4L_slot_varylib(sm, i);
	     },
	     [](dux4l_slotmachine *sm, uint32_t i) -> const void * {
		     return DUX4L_slot_varylib_c(sm, i);
	     }},
	    {"varycont", DUX4F_SLOT_VARYCONT,
	     [](dux4l_slotmachine *sm, uint32_t i) -> const void * {
		     return DUX4L_slot_varycont(sm, i);
	     },
	     [](dux4l_slotmachine *sm, uint32_t i) -> const void * {
		     return DUX4L_slot_varycont_c(sm, i);
	     }},
	};
	// Covers all 16 values the 4-bit type can hold, including those no lookup here accepts.
	for (unsigned type = 0; type < 16; type++) {
		// The first slot, the first of the second brick, both sides of the page boundary and the
		// last slot.
		for (uint32_t idx : {0u, 3u, 23u, 24u, maxslots - 1}) {
			dux4f_slot *slot = t.put(idx, type);
			for (const Accessor &a : acc) {
				const void *want = a.type == type ? slot : nullptr;
				EXPECT_EQ(a.get(&t.sm, idx), want)
				    << a.name << " type " << type << " idx " << idx;
				EXPECT_EQ(a.get_c(&t.sm, idx), want) << a.name << " type " << type;
				EXPECT_EQ(a.get(&t.sm, maxslots), nullptr) << a.name;
				EXPECT_EQ(a.get_c(&t.sm, maxslots), nullptr) << a.name;
			}
			EXPECT_EQ(DUX4L_slot(&t.sm, idx), slot);
		}
	}
}

TEST(SlotLookup, CheckSlot)
{
	const uint32_t maxslots = 26;
	SlotTables t(maxslots);
	dux4f_slot *obj = t.put(4, DUX4F_SLOT_OBJ);
	dux4f_slot *last = t.put(maxslots - 1, DUX4F_SLOT_CONT);
	// Nothing was put here, so the slot is still zero-filled and thus FREE.
	dux4f_slot *free_slot = DUX4L_slot(&t.sm, 7);
	free_slot->hdr.idx = 11;  // a freed slot keeps whatever idx it had
	auto at = [&](int64_t off) { return reinterpret_cast<const dux4f_slot *>(t.base() + off); };
	// A slot passes if it lies at a true slot position below maxslots, has the type asked for and,
	// unless FREE, names its own index. Offset 504 is the unused end of the first brick. Slot 26
	// is backed by zeroed memory that reads as FREE, so its position alone must refuse it.
	struct Row {
		const char *what;
		const dux4f_slot *slot;
		unsigned type;
		bool want;
	} rows[] = {
	    {"object head", obj, DUX4F_SLOT_OBJ, true},
	    {"wrong type", obj, DUX4F_SLOT_CONT, false},
	    {"last slot", last, DUX4F_SLOT_CONT, true},
	    {"free slot, stale idx", free_slot, DUX4F_SLOT_FREE, true},
	    {"inside a slot", at(dux4f_slot_offset(4) + 8), DUX4F_SLOT_OBJ, false},
	    {"brick tail", at(504), DUX4F_SLOT_FREE, false},
	    {"before the table", at(-DUX4F_SLOT_SIZE), DUX4F_SLOT_FREE, false},
	    {"slot maxslots", at(dux4f_slot_offset(maxslots)), DUX4F_SLOT_FREE, false},
	};
	for (const Row &r : rows)
		EXPECT_EQ(dux4l_sm_checkslot(&t.sm, r.slot, r.type), r.want) << r.what;
	obj->hdr.idx = 5;  // names another slot
	EXPECT_FALSE(dux4l_sm_checkslot(&t.sm, obj, DUX4F_SLOT_OBJ));
}

// Quick slots are 8 bytes each and packed without gaps: number 63 is at 504 and 64 at 512, with no
// unused tail as in the slot bricks.
TEST(SlotLookup, QuickSlots)
{
	const uint32_t maxslots = 600;
	SlotTables t(maxslots);
	auto *q = static_cast<uint8_t *>(t.sm.qslotsmem_addr);
	EXPECT_EQ((uint8_t *)dux4l_sm_qslotaddr(&t.sm, 0), q);
	EXPECT_EQ((uint8_t *)dux4l_sm_qslotaddr(&t.sm, 63), q + 504);
	EXPECT_EQ((uint8_t *)dux4l_sm_qslotaddr(&t.sm, 64), q + 512);
	EXPECT_EQ((uint8_t *)dux4l_sm_qslotaddr(&t.sm, 512), q + 4096);
	EXPECT_EQ((uint8_t *)dux4l_sm_qslotaddr(&t.sm, maxslots - 1), q + (maxslots - 1) * 8);
	// Past the end this function asserts, where the slot lookups answer NULL. The death test runs
	// the call in a child process, so the test itself goes on.
	EXPECT_DEATH(dux4l_sm_qslotaddr(&t.sm, maxslots), "idx < sm->maxslots");
}

TEST(SlotLookup, MisuseAsserts)
{
	SlotTables t(3);
	EXPECT_DEATH(DUX4L_slot(nullptr, 0), "\\(sm\\) != NULL");
	// Index 0 is within the table, so only the magic check can stop this lookup.
	t.sm.magic = 0;
	EXPECT_DEATH(DUX4L_slot_obj(&t.sm, 0), "\\(sm\\)->magic == 0xc6682e88");
	t.sm.magic = DUX4L_SLOTMACHINE_MAGIC;
}

}  // namespace
