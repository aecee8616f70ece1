// A started book with one store for the space tests, and objects made directly in its
// slot table and accounted to the store as the start's scan of the objects would.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "dux4book.h"
#include "obj/alloc_int.h"
#include "obj/space.h"
#include "slot/sm.h"

namespace spacetest {

using Settings = std::vector<std::pair<const char *, const char *>>;

struct Extent {
	uint64_t off_by4k;
	uint32_t size_by4k;
};

class Space {
public:
	Space(const char *name, Settings book = {}, Settings store = {})
	    : dir_(name), fx(dir_, std::move(book))
	{
		for (const auto &kv : store)
			fx.dev.Set(fx.dev.store, kv.first, kv.second);
	}

	bool Start()
	{
		if (!fx.Create() || !fx.Start())
			return false;
		sm = fx.sm;
		sms = sm->stores[0].sms;
		return sms != nullptr;
	}
	ZSC_dux4_store &zsc() { return fx.counters.store[0]; }
	// A counter the allocator updates under the store mtx, read under it.
	uint64_t Counter(const uint64_t &field)
	{
		ZSYNC_mtx_lock(&sms->mtx);
		const uint64_t v = field;
		ZSYNC_mtx_unlock(&sms->mtx);
		return v;
	}

	// A new OBJ slot of the store with the given extents in its head (at most four) and
	// the rest in continuations; committed unless the caller changes it further and
	// commits it then (the journal copies a submitted slot without a lock).
	dux4f_obj *NewObj(uint64_t zxid, const std::vector<Extent> &extents = {},
			  bool commit = true)
	{
		const int idx = dux4l_sm_slot_new(sm, DUX4F_SLOT_OBJ, -1, -1, nullptr);
		EXPECT_GE(idx, 0);
		dux4f_obj *obj = DUX4L_slot_obj(sm, static_cast<uint32_t>(idx));
		obj->zxid = zxid;
		obj->vary_slotidx = DUX4F_VARYIDX_NOVARY;  // else a restart drops it
		obj->store_id = sms->store_id;
		obj->hash[0] = static_cast<uint8_t>(zxid);
		uint32_t last = obj->hdr.idx;
		for (const Extent &e : extents) {
			dux4f_objdata *entry;
			dux4f_slot *ls = DUX4L_slot(sm, last);
			if (ls->hdr.type == DUX4F_SLOT_OBJ && dux4f_objdata_n(&ls->obj) < 4) {
				entry = &ls->obj.objdata[ls->obj.n_alloc++];
			} else if (ls->hdr.type == DUX4F_SLOT_CONT &&
				   dux4f_contdata_n(&ls->cont) < 9) {
				entry = &ls->cont.contdata[ls->cont.n_alloc++];
			} else {
				const int c = dux4l_sm_slot_new(sm, DUX4F_SLOT_CONT, idx,
								static_cast<int>(last), nullptr);
				EXPECT_GE(c, 0);
				last = static_cast<uint32_t>(c);
				dux4f_cont *cont = DUX4L_slot_cont(sm, last);
				entry = &cont->contdata[cont->n_alloc++];
			}
			entry->alloc.ext.off_by4k = e.off_by4k;
			entry->alloc.ext.size_by4k = e.size_by4k;
		}
		if (commit)
			dux4l_sm_slot_commitchain(sm, obj->hdr.idx);
		return obj;
	}

	// What the scan of the objects does for one object: its pair in each segment it
	// touches, its units and pieces in the statistics, its extents in the debug map.
	void Account(const dux4f_obj *obj)
	{
		dux4l_sm_seglist sl;
		dux4l_sm_seglist_init(&sl, obj->store_id);
		ASSERT_EQ(dux4l_sm_seglist_fill_objchain(&sl, sm, obj), 0);
		ZSYNC_mtx_lock(&sms->mtx);
		for (uint32_t i = 0; i < sl.len; i++)
			dux4l_slist_append(&sms->segs[sl.seg[i].segno].objslots, sms->slist_pool,
					   obj->hdr.idx, static_cast<uint32_t>(obj->zxid));
		dux4l_sm_alloc_stats_add_seglist(sms, &sl);
		ZSYNC_mtx_unlock(&sms->mtx);
		if (sms->alloc.dbg_map != nullptr) {
			ZSYNC_mtx_lock(&sms->alloc.dbg_mtx);
			dux4l_sm_allocdbg_map_obj(sm, sms->alloc.dbg_map, obj, true);
			ZSYNC_mtx_unlock(&sms->alloc.dbg_mtx);
		}
		dux4l_sm_seglist_cleanup(&sl);
	}

	// Objects covering the whole store, one per segment.
	std::vector<dux4f_obj *> FillStore(uint64_t zxid0)
	{
		std::vector<dux4f_obj *> objs;
		for (uint32_t g = 0; g < sms->n_segs; g++) {
			const dux4l_sm_storeseg &seg = sms->segs[g];
			dux4f_obj *o = NewObj(zxid0 + g, {{seg.store_off_by4k, seg.size_by4k}});
			Account(o);
			objs.push_back(o);
		}
		return objs;
	}

	// Every extent of the object's chain.
	std::vector<Extent> Extents(const dux4f_obj *obj)
	{
		std::vector<Extent> out;
		const unsigned first = obj->n_qtag + obj->n_extra;
		for (unsigned i = 0; i < obj->n_alloc; i++)
			out.push_back(
			    {obj->objdata[first + i].alloc.ext.off_by4k,
			     static_cast<uint32_t>(obj->objdata[first + i].alloc.ext.size_by4k)});
		for (uint32_t n = obj->hdr.chain_next; n != DUX4F_SLOTCHAIN_END;) {
			const dux4f_cont *c = DUX4L_slot_cont_c(sm, n);
			const unsigned cf = c->n_qtag + c->n_extra;
			for (unsigned i = 0; i < c->n_alloc; i++)
				out.push_back({c->contdata[cf + i].alloc.ext.off_by4k,
					       static_cast<uint32_t>(
						   c->contdata[cf + i].alloc.ext.size_by4k)});
			n = c->hdr.chain_next;
		}
		return out;
	}

private:
	dux4test::TempDir dir_;

public:
	dux4test::BookFixture fx;
	dux4l_slotmachine *sm = nullptr;
	dux4l_sm_store *sms = nullptr;
};

}  // namespace spacetest
