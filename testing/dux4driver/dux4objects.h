// A model of the objects the host's storage glue keeps in one store of a book: by object
// hash, what each object holds (qtags, extras, vary spec, extents and the data written to
// them). Tests change objects through the library and the model side by side, then check
// the slots, the qtag index, the counters and the data against the model. Evict() deletes
// an idle object from both, for a SniperRecorder's evictor. SharedStoreUnit() looks for a
// store unit that two objects of the table name, after a crash, say.
//
//   dux4test::ObjectModel model(sm, store, saio);
//   auto o = model.Make(zxid);                // hash and lock of its own
//   ... library calls on o->obj under o->mtx, recorded in *o ...
//   model.Add(o);
//   model.Check(book_counters, store_counters);   // every object idle
#pragma once

#include <stdint.h>
#include <stdlib.h>

#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "dux4/dux4f_slot.h"
#include "dux4/dux4l_aio.h"
#include "dux4/dux4l_obj.h"
#include "dux4/dux4l_qtag.h"
#include "dux4/dux4l_slotmachine.h"
#include "dux4/dux4l_store.h"

namespace dux4test {

// The first store unit that two objects of the table name, read from every object slot
// (of any store) and its chain, or -1.
inline int64_t SharedStoreUnit(dux4l_slotmachine *sm)
{
	std::set<std::pair<unsigned, uint64_t>> named;
	const uint32_t used = DUX4L_slotmachine_maxslotsused(sm);
	for (uint32_t i = 0; i < used; i++) {
		dux4f_obj *obj = DUX4L_slot_obj(sm, i);
		if (obj == nullptr)
			continue;
		const unsigned store = obj->store_id;
		for (size_t off = 0;;) {
			const dux4l_objalloc a = DUX4L_obj_find_alloc(sm, obj, off * DUX4F_PAGE);
			if (a.alloc == nullptr)
				break;
			const uint64_t first = a.alloc->ext.off_by4k;
			for (uint64_t u = first; u < first + a.alloc->ext.size_by4k; u++)
				if (!named.emplace(store, u).second)
					return static_cast<int64_t>(u);
			off += a.alloc->ext.size_by4k;
		}
	}
	return -1;
}

using ObjHash = std::array<uint8_t, DUX4F_OBJ_HASH_LEN>;

struct ModelExtent {
	uint64_t off_by4k;
	uint32_t size_by4k;
	uint64_t seed;  // of the data written
};

struct ModelObject {
	std::mutex mtx;  // the glue serialises the operations on one object
	ObjHash hash{};
	dux4f_obj *obj = nullptr;  // NULL once deleted
	uint64_t zxid = 0;
	std::vector<dux4f_qtag> qtags;
	std::map<uint32_t, std::string> extras;  // type -> stored value
	std::string vary;                        // "" for none
	std::vector<ModelExtent> extents;
};

class ObjectModel {
public:
	using Ptr = std::shared_ptr<ModelObject>;

	ObjectModel(dux4l_slotmachine *sm, dux4l_store *store, dux4l_store_aio *saio)
	    : sm_(sm), store_(store), saio_(saio)
	{
	}

	// A new model object with a hash of its own (not yet in the model).
	Ptr Make(uint64_t zxid)
	{
		auto o = std::make_shared<ModelObject>();
		o->zxid = zxid;
		std::lock_guard<std::mutex> g(mtx_);
		for (auto &b : o->hash)
			b = static_cast<uint8_t>(rnd_());
		return o;
	}
	void Add(const Ptr &o)
	{
		std::lock_guard<std::mutex> g(mtx_);
		objs_[o->hash] = o;
	}
	// Forgets a deleted object.
	void Remove(const Ptr &o)
	{
		std::lock_guard<std::mutex> g(mtx_);
		objs_.erase(o->hash);
	}
	// Any object of the model, or NULL.
	Ptr Pick(std::mt19937_64 &rnd)
	{
		std::lock_guard<std::mutex> g(mtx_);
		if (objs_.empty())
			return nullptr;
		auto it = objs_.begin();
		std::advance(it, rnd() % objs_.size());
		return it->second;
	}
	size_t size()
	{
		std::lock_guard<std::mutex> g(mtx_);
		return objs_.size();
	}
	uint64_t evictions() const { return evictions_; }

	// The sniper's eviction: deletes the object with this hash and head slot when it is
	// in the model and idle: 1, else 0.
	int Evict(const uint8_t *hash, uint32_t slotidx)
	{
		ObjHash h;
		memcpy(h.data(), hash, h.size());
		Ptr o;
		{
			std::lock_guard<std::mutex> g(mtx_);
			auto it = objs_.find(h);
			if (it == objs_.end() || !it->second->mtx.try_lock())
				return 0;
			o = it->second;
			if (o->obj == nullptr || o->obj->hdr.idx != slotidx) {
				o->mtx.unlock();
				return 0;
			}
			objs_.erase(it);
		}
		DUX4L_obj_delete(sm_, &o->obj);
		o->mtx.unlock();
		evictions_++;
		return 1;
	}

	// Fills the extent of `a` with data derived from seed through the store's I/O engine
	// and sets its store checksum; records it in o.
	bool Write(ModelObject &o, dux4f_alloc *a, uint64_t seed)
	{
		const size_t len = static_cast<size_t>(a->ext.size_by4k) * DUX4F_PAGE;
		uint8_t *buf = Fill(len, seed);
		const dux4l_aio_result r = DUX4L_store_aio_write(
		    saio_, len, a->ext.off_by4k * DUX4F_PAGE, buf, 0, 0, nullptr, nullptr, nullptr);
		a->store_chksum = DUX4L_store_chksum(store_, buf, a->ext.size_by4k);
		free(buf);
		o.extents.push_back(
		    {a->ext.off_by4k, static_cast<uint32_t>(a->ext.size_by4k), seed});
		return r.code == dux4l_aio_e_finished;
	}

	// After a trim of o's last extent `a`: the model follows (0 drops it) and the shortened
	// data's checksum goes into the entry.
	void Trimmed(ModelObject &o, dux4f_alloc *a, uint32_t newsize_by4k)
	{
		if (newsize_by4k == 0) {
			o.extents.pop_back();
			return;
		}
		ModelExtent &x = o.extents.back();
		x.size_by4k = newsize_by4k;
		uint8_t *buf = Fill(static_cast<size_t>(newsize_by4k) * DUX4F_PAGE, x.seed);
		a->store_chksum = DUX4L_store_chksum(store_, buf, newsize_by4k);
		free(buf);
	}

	// Compares everything the library keeps with the model; no operation may run.
	void Check(const ZSC_dux4_book &book, const ZSC_dux4_store &store, bool data = true)
	{
		std::lock_guard<std::mutex> g(mtx_);
		const uint64_t n = objs_.size();
		EXPECT_EQ(DUX4L_obj_count(sm_, -1), n);
		EXPECT_EQ(DUX4L_obj_count(sm_, 0), n);
		EXPECT_EQ(book.g_objects, n);
		EXPECT_EQ(store.g_objects, n);
		std::set<std::string> specs;
		std::map<std::pair<uint64_t, uint64_t>, std::set<std::pair<uint32_t, unsigned>>>
		    refs;
		uint64_t n_qtags = 0, used = 0, chunks = 0;
		std::map<uint64_t, uint64_t> units;  // start -> end of every extent
		for (const auto &[hash, o] : objs_) {
			ASSERT_NE(o->obj, nullptr);
			const uint32_t head = o->obj->hdr.idx;
			ASSERT_EQ(DUX4L_slot_obj_c(sm_, head), o->obj);
			EXPECT_EQ(o->obj->zxid, o->zxid);
			CheckQtags(*o, refs);
			n_qtags += o->qtags.size();
			for (const auto &[type, value] : o->extras) {
				char buf[DUX4F_EXTRA_MAXLEN];
				const int len =
				    DUX4L_obj_extra_get(sm_, o->obj, type, buf, sizeof buf);
				ASSERT_GE(len, 0) << "extra " << type << " of slot " << head;
				EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), value);
			}
			const dux4l_varylib_entry *e = DUX4L_obj_get_varyspec(sm_, o->obj);
			EXPECT_EQ(
			    e == nullptr
				? std::string()
				: std::string(reinterpret_cast<const char *>(e->spec), e->len),
			    o->vary);
			if (!o->vary.empty())
				specs.insert(o->vary);
			size_t off = 0;
			for (const ModelExtent &x : o->extents) {
				const dux4l_objalloc f =
				    DUX4L_obj_find_alloc(sm_, o->obj, off * DUX4F_PAGE);
				ASSERT_NE(f.alloc, nullptr) << "slot " << head;
				EXPECT_EQ(f.objoff_by4k, off);
				EXPECT_EQ(f.alloc->ext.off_by4k, x.off_by4k);
				EXPECT_EQ(f.alloc->ext.size_by4k, x.size_by4k);
				if (data) {
					EXPECT_TRUE(ReadBack(x, f.alloc->store_chksum))
					    << "data of slot " << head << " at " << off;
				}
				off += x.size_by4k;
				used += x.size_by4k;
				chunks++;
				EXPECT_TRUE(
				    units.emplace(x.off_by4k, x.off_by4k + x.size_by4k).second)
				    << "extent at " << x.off_by4k << " given twice";
			}
			EXPECT_EQ(DUX4L_obj_find_alloc(sm_, o->obj, off * DUX4F_PAGE).alloc,
				  nullptr);
		}
		uint64_t end = 0;
		for (const auto &[s, e] : units) {
			EXPECT_GE(s, end) << "extents overlap at unit " << s;
			end = e;
		}
		EXPECT_EQ(DUX4L_slotmachine_store_used(sm_, 0), static_cast<ssize_t>(used * 4096));
		EXPECT_EQ(store.g_allocations, chunks);
		EXPECT_EQ(book.g_varyspec, specs.size());
		EXPECT_EQ(__atomic_load_n(&book.g_qtag_keys, __ATOMIC_RELAXED), n_qtags);
		// Every qtag walks to exactly the slots and key numbers that hold it.
		for (const auto &[words, want] : refs) {
			dux4f_qtag q;
			q.hash.uint64[0] = words.first;
			q.hash.uint64[1] = words.second;
			dux4l_qtag_iter_ctx ctx;
			DUX4L_qtag_iter_prep(sm_, &ctx, q.hash.bytes, sizeof q.hash.bytes);
			std::set<std::pair<uint32_t, unsigned>> got;
			EXPECT_EQ(DUX4L_qtag_iter(sm_, &ctx, Collect, &got), 0);
			EXPECT_EQ(got, want);
		}
	}

private:
	static int Collect(uint32_t slotidx, unsigned keyno, void *priv)
	{
		static_cast<std::set<std::pair<uint32_t, unsigned>> *>(priv)->emplace(slotidx,
										      keyno);
		return 0;
	}

	// The object's qtags in order, and where each one sits (holding slot, key number).
	void CheckQtags(
	    const ModelObject &o,
	    std::map<std::pair<uint64_t, uint64_t>, std::set<std::pair<uint32_t, unsigned>>> &refs)
	{
		std::vector<dux4f_qtag> seen;
		DUX4L_obj_qtag_foreach(
		    sm_, o.obj,
		    [](const dux4f_qtag *q, void *priv) {
			    static_cast<std::vector<dux4f_qtag> *>(priv)->push_back(*q);
			    return 0;
		    },
		    &seen);
		ASSERT_EQ(seen.size(), o.qtags.size());
		uint32_t slot = o.obj->hdr.idx;
		for (size_t i = 0; i < o.qtags.size(); i++) {
			EXPECT_EQ(memcmp(&seen[i], &o.qtags[i], sizeof seen[i]), 0) << i;
			unsigned keyno = static_cast<unsigned>(i);
			if (i >= DUX4F_OBJ_DATA_MAX) {
				keyno = static_cast<unsigned>((i - DUX4F_OBJ_DATA_MAX) %
							      DUX4F_CONT_DATA_MAX);
				if (keyno == 0)
					slot = DUX4L_slot_c(sm_, slot)->hdr.chain_next;
			}
			refs[{o.qtags[i].hash.uint64[0], o.qtags[i].hash.uint64[1]}].emplace(slot,
											     keyno);
		}
	}

	static uint8_t *Fill(size_t len, uint64_t seed)
	{
		auto *buf = static_cast<uint8_t *>(aligned_alloc(DUX4F_PAGE, len));
		uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
		for (size_t i = 0; i < len; i += 8) {
			x ^= x << 13;
			x ^= x >> 7;
			x ^= x << 17;
			memcpy(buf + i, &x, 8);
		}
		return buf;
	}

	bool ReadBack(const ModelExtent &x, uint64_t chksum)
	{
		const size_t len = static_cast<size_t>(x.size_by4k) * DUX4F_PAGE;
		uint8_t *want = Fill(len, x.seed);
		auto *got = static_cast<uint8_t *>(aligned_alloc(DUX4F_PAGE, len));
		const dux4l_aio_result r = DUX4L_store_aio_read(
		    saio_, len, x.off_by4k * DUX4F_PAGE, got, 0, 0, nullptr, nullptr, nullptr);
		const bool ok = r.code == dux4l_aio_e_finished && memcmp(want, got, len) == 0 &&
				DUX4L_store_chksum(store_, got, x.size_by4k) == chksum;
		free(want);
		free(got);
		return ok;
	}

	dux4l_slotmachine *sm_;
	dux4l_store *store_;
	dux4l_store_aio *saio_;
	std::mutex mtx_;
	std::map<ObjHash, Ptr> objs_;
	std::mt19937_64 rnd_{12345};
	std::atomic<uint64_t> evictions_{0};
};

}  // namespace dux4test
