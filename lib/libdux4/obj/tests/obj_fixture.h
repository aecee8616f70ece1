// A started book whose store allocator runs, for the object tests; qtag lists built from
// seeds.
#pragma once

#include <stdint.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "dux4/dux4l_obj.h"
#include "dux4book.h"
#include "slot/sm.h"

namespace objtest {

// A qtag list of n keys, key i derived from seed and i.
struct Keys {
	qtag_list list{};
	std::vector<qtag_listkey> keys;

	explicit Keys(unsigned n, uint64_t seed = 1) : keys(n)
	{
		list.magic = DUX4L_QTAG_LIST_MAGIC;
		TAILQ_INIT(&list.keys);
		for (unsigned i = 0; i < n; i++) {
			keys[i].key = Key(seed, i);
			TAILQ_INSERT_TAIL(&list.keys, &keys[i], list);
		}
		list.n_keys = n;
	}
	Keys(const Keys &) = delete;
	Keys &operator=(const Keys &) = delete;

	static dux4f_qtag Key(uint64_t seed, uint64_t i)
	{
		dux4f_qtag q;
		q.hash.uint64[0] = seed * 0x9e3779b97f4a7c15ull + i;
		q.hash.uint64[1] = ~seed ^ (i << 32);
		return q;
	}
};

class ObjBook {
public:
	explicit ObjBook(std::vector<std::pair<const char *, const char *>> book_settings = {},
			 std::vector<std::pair<const char *, const char *>> store_settings = {})
	    : dir("obj"), fx(dir, std::move(book_settings))
	{
		for (const auto &kv : store_settings)
			fx.dev.Set(fx.dev.store, kv.first, kv.second);
	}

	// Creates and starts the book; starts the store's allocator (with the sniper first,
	// when given).
	bool Start(bool start_alloc = true, DUX4L_snipe_f *sniper = nullptr, void *priv = nullptr)
	{
		if (!created && !fx.Create())
			return false;
		created = true;
		if (!fx.Start())
			return false;
		sm = fx.sm;
		unique = DUX4L_store_unique(fx.store);
		if (sniper != nullptr &&
		    DUX4L_slotmachine_set_sniper(sm, unique, sniper, priv) != 0)
			return false;
		return !start_alloc || DUX4L_slotmachine_start_alloc(sm, unique) == 0;
	}
	void Stop()
	{
		fx.Stop();
		sm = nullptr;
	}

	dux4f_obj *New(uint64_t zxid = 1)
	{
		dux4f_obj *obj = DUX4L_obj_new(sm, zxid, unique, nullptr);
		EXPECT_NE(obj, nullptr);
		return obj;
	}
	// Slots in the object's chain.
	unsigned ChainLength(const dux4f_obj *obj) const
	{
		unsigned n = 1;
		for (uint32_t i = obj->hdr.chain_next; i != DUX4F_SLOTCHAIN_END; n++)
			i = DUX4L_slot_c(sm, i)->hdr.chain_next;
		return n;
	}
	// Takes every free slot (as bare objects, never journalled) but `leave`.
	std::vector<dux4f_obj *> Exhaust(unsigned leave)
	{
		std::vector<dux4f_obj *> taken;
		while (true) {
			ZSYNC_mtx_lock(&sm->freeslots_mtx);
			const uint32_t free = sm->n_freeslots;
			ZSYNC_mtx_unlock(&sm->freeslots_mtx);
			if (free <= leave)
				break;
			dux4f_obj *o = DUX4L_obj_new(sm, 7, unique, nullptr);
			if (o == nullptr)
				break;
			taken.push_back(o);
		}
		return taken;
	}
	uint32_t FreeSlots()
	{
		ZSYNC_mtx_lock(&sm->freeslots_mtx);
		const uint32_t free = sm->n_freeslots;
		ZSYNC_mtx_unlock(&sm->freeslots_mtx);
		return free;
	}

	dux4test::TempDir dir;
	dux4test::BookFixture fx;
	dux4l_slotmachine *sm = nullptr;
	uint64_t unique = 0;
	bool created = false;
};

// Bytes 0, 1, 2, ... shifted by seed.
inline std::string Pattern(size_t n, unsigned seed = 0)
{
	std::string s(n, '\0');
	for (size_t i = 0; i < n; i++)
		s[i] = static_cast<char>((i * 7 + seed) & 0xff);
	return s;
}

}  // namespace objtest
