// Object operations on a started book: where qtags, extras, vary specs and extents land in
// the chain, what bad requests answer, and what the journal receives in which order.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dux4/dux4l_obj.h"
#include "dux4/dux4l_qtag.h"
#include "dux4book.h"
#include "obj_fixture.h"
#include "slot/sm.h"

namespace {

using objtest::Keys;
using objtest::ObjBook;
using objtest::Pattern;

// The qtags a foreach visits, stopping after `stop_after` when >= 0.
struct Visit {
	std::vector<dux4f_qtag> seen;
	int stop_after = -1;
	static int Cb(const dux4f_qtag *q, void *priv)
	{
		auto *v = static_cast<Visit *>(priv);
		v->seen.push_back(*q);
		return v->stop_after >= 0 && static_cast<int>(v->seen.size()) >= v->stop_after ? 42
											       : 0;
	}
};

bool SameQtag(const dux4f_qtag &a, const dux4f_qtag &b)
{
	return memcmp(&a, &b, sizeof a) == 0;
}

std::string Get(dux4l_slotmachine *sm, dux4f_obj *obj, uint32_t type)
{
	char buf[DUX4F_EXTRA_MAXLEN];
	const int n = DUX4L_obj_extra_get(sm, obj, type, buf, sizeof buf);
	return n < 0 ? "<missing>" : std::string(buf, static_cast<size_t>(n));
}

struct ObjCase {
	const char *name;
	std::function<void(ObjBook &)> run;
};

const std::vector<ObjCase> kObjCases = {
    {"extra_126_across_two_slots_with_a_second_type_behind_it",
     [](ObjBook &b) {
	     dux4f_obj *obj = b.New();
	     Keys keys(2);
	     ASSERT_EQ(DUX4L_obj_qtag_set(b.sm, obj, &keys.list, nullptr), 0);
	     ASSERT_EQ(DUX4L_obj_extra_reserve(b.sm, obj, 5, 126, nullptr), 126);
	     ASSERT_EQ(b.ChainLength(obj), 2u);
	     const dux4f_cont *cont = DUX4L_slot_cont_c(b.sm, obj->hdr.chain_next);
	     EXPECT_EQ(obj->n_extra, 2u);
	     EXPECT_EQ(cont->n_extra, 7u);
	     const std::string v1 = Pattern(126, 1);
	     ASSERT_EQ(DUX4L_obj_extra_set(b.sm, obj, 5, v1.data(), 126), 0);
	     EXPECT_EQ(Get(b.sm, obj, 5), v1);
	     // The second type fills the continuation behind the first.
	     ASSERT_EQ(DUX4L_obj_extra_reserve(b.sm, obj, 6, 28, nullptr), 28);
	     EXPECT_EQ(b.ChainLength(obj), 2u);
	     EXPECT_EQ(cont->n_extra, 9u);
	     const std::string v2 = Pattern(27, 2);
	     ASSERT_EQ(DUX4L_obj_extra_set(b.sm, obj, 6, v2.data(), 27), 0);
	     EXPECT_EQ(Get(b.sm, obj, 5), v1);
	     EXPECT_EQ(Get(b.sm, obj, 6), v2);
	     EXPECT_EQ(DUX4L_obj_extra_size(b.sm, obj, 5), 126);
	     EXPECT_EQ(DUX4L_obj_extra_size(b.sm, obj, 6), 28);
	     // A third type takes a new continuation.
	     ASSERT_EQ(DUX4L_obj_extra_reserve(b.sm, obj, 7, 1, nullptr), 14);
	     EXPECT_EQ(b.ChainLength(obj), 3u);
	     Visit v;
	     EXPECT_EQ(DUX4L_obj_qtag_foreach(b.sm, obj, Visit::Cb, &v), 0);
	     EXPECT_EQ(v.seen.size(), 2u);
     }},
    {"extra_reserve_bounds",
     [](ObjBook &b) {
	     dux4f_obj *obj = b.New();
	     EXPECT_EQ(DUX4L_obj_extra_reserve(b.sm, obj, 1, 127, nullptr), -1);
	     EXPECT_EQ(DUX4L_obj_extra_reserve(b.sm, obj, 1, 126, nullptr), 126);
	     EXPECT_EQ(DUX4L_obj_extra_reserve(b.sm, obj, 1, 1, nullptr), -1);  // same type
	     EXPECT_EQ(DUX4L_obj_extra_reserve(b.sm, obj, 2, 1, nullptr), 14);
	     EXPECT_EQ(DUX4L_obj_extra_reserve(b.sm, obj, 3, 14, nullptr), 14);
	     EXPECT_EQ(DUX4L_obj_extra_reserve(b.sm, obj, 4, 15, nullptr), 28);
	     EXPECT_EQ(DUX4L_obj_extra_reserve(b.sm, obj, 254, 3, nullptr), 14);
	     const std::string v = Pattern(3, 9);
	     ASSERT_EQ(DUX4L_obj_extra_set(b.sm, obj, 254, v.data(), 3), 0);
	     EXPECT_EQ(Get(b.sm, obj, 254), v);
	     EXPECT_EQ(Get(b.sm, obj, 1).size(), 0u);  // reserved, never set
     }},
    {"extra_size_is_the_capacity_not_the_stored_length",
     [](ObjBook &b) {
	     dux4f_obj *obj = b.New();
	     EXPECT_EQ(DUX4L_obj_extra_size(b.sm, obj, 9), -1);
	     EXPECT_EQ(DUX4L_obj_extra_set(b.sm, obj, 9, "x", 1), -1);
	     char buf[8];
	     EXPECT_EQ(DUX4L_obj_extra_get(b.sm, obj, 9, buf, sizeof buf), -1);
	     ASSERT_EQ(DUX4L_obj_extra_reserve(b.sm, obj, 9, 20, nullptr), 28);
	     ASSERT_EQ(DUX4L_obj_extra_set(b.sm, obj, 9, "hello", 5), 0);
	     EXPECT_EQ(DUX4L_obj_extra_size(b.sm, obj, 9), 28);
	     EXPECT_EQ(DUX4L_obj_extra_get(b.sm, obj, 9, nullptr, 0), 5);
	     EXPECT_EQ(DUX4L_obj_extra_get(b.sm, obj, 9, buf, 4), -1);
	     EXPECT_EQ(DUX4L_obj_extra_get(b.sm, obj, 9, buf, 5), 5);
	     const std::string full = Pattern(28, 3);
	     EXPECT_EQ(DUX4L_obj_extra_set(b.sm, obj, 9, full.data(), 29), -1);
	     EXPECT_EQ(DUX4L_obj_extra_set(b.sm, obj, 9, full.data(), 28), 0);
	     EXPECT_EQ(Get(b.sm, obj, 9), full);
     }},
    {"13_qtags_fill_head_and_one_continuation_the_14th_takes_a_second",
     [](ObjBook &b) {
	     for (unsigned n : {4u, 5u, 13u, 14u}) {
		     dux4f_obj *obj = b.New();
		     Keys keys(n, n);
		     ASSERT_EQ(DUX4L_obj_qtag_set(b.sm, obj, &keys.list, nullptr), 0);
		     EXPECT_EQ(b.ChainLength(obj), n <= 4 ? 1u : n <= 13 ? 2u : 3u) << n;
		     Visit v;
		     EXPECT_EQ(DUX4L_obj_qtag_foreach(b.sm, obj, Visit::Cb, &v), 0);
		     ASSERT_EQ(v.seen.size(), n);
		     for (unsigned i = 0; i < n; i++)
			     EXPECT_TRUE(SameQtag(v.seen[i], keys.keys[i].key)) << n << " " << i;
		     Visit stop;
		     stop.stop_after = static_cast<int>(n) - 1;
		     EXPECT_EQ(DUX4L_obj_qtag_foreach(b.sm, obj, Visit::Cb, &stop), 42);
		     EXPECT_EQ(stop.seen.size(), n - 1);
		     // Qtags come first: a second list is refused.
		     Keys again(1);
		     EXPECT_EQ(DUX4L_obj_qtag_set(b.sm, obj, &again.list, nullptr), -1);
	     }
     }},
    {"qtag_set_empty_list_changes_nothing_and_an_extra_refuses_qtags",
     [](ObjBook &b) {
	     dux4f_obj *obj = b.New();
	     Keys none(0);
	     EXPECT_EQ(DUX4L_obj_qtag_set(b.sm, obj, &none.list, nullptr), 0);
	     EXPECT_EQ(dux4f_objdata_n(obj), 0u);
	     ASSERT_EQ(DUX4L_obj_extra_reserve(b.sm, obj, 1, 1, nullptr), 14);
	     Keys one(1);
	     EXPECT_EQ(DUX4L_obj_qtag_set(b.sm, obj, &one.list, nullptr), -1);
	     EXPECT_EQ(obj->n_qtag, 0u);
     }},
    {"delete_of_a_3_slot_chain_returns_3_and_frees_them",
     [](ObjBook &b) {
	     const uint32_t before = DUX4L_obj_count(b.sm, -1);
	     dux4f_obj *obj = b.New();
	     Keys keys(14);
	     ASSERT_EQ(DUX4L_obj_qtag_set(b.sm, obj, &keys.list, nullptr), 0);
	     DUX4L_obj_commit(b.sm, obj, nullptr);
	     EXPECT_EQ(DUX4L_obj_count(b.sm, -1), before + 1);
	     EXPECT_EQ(DUX4L_obj_count(b.sm, 0), before + 1);
	     EXPECT_EQ(b.fx.counters.book.g_objects, before + 1);
	     EXPECT_EQ(b.fx.counters.store[0].g_objects, before + 1);
	     std::vector<uint32_t> chain = {obj->hdr.idx};
	     for (uint32_t i = obj->hdr.chain_next; i != DUX4F_SLOTCHAIN_END;
		  i = DUX4L_slot_c(b.sm, i)->hdr.chain_next)
		     chain.push_back(i);
	     dux4f_obj *p = obj;
	     EXPECT_EQ(DUX4L_obj_delete(b.sm, &p), 3u);
	     EXPECT_EQ(p, nullptr);
	     EXPECT_EQ(DUX4L_obj_count(b.sm, -1), before);
	     EXPECT_EQ(b.fx.counters.book.g_objects, before);
	     EXPECT_EQ(b.fx.counters.store[0].g_objects, before);
	     ASSERT_EQ(DUX4L_slotmachine_sync(b.sm), 0);
	     for (uint32_t i : chain)
		     EXPECT_EQ(DUX4L_slot_c(b.sm, i)->hdr.type, DUX4F_SLOT_FREE) << i;
	     // The qtags left the index with the object.
	     EXPECT_EQ(b.fx.counters.book.g_qtag_keys, 0u);
     }},
    {"count_and_iterate_by_store_position",
     [](ObjBook &b) {
	     dux4f_obj *a = b.New(11), *c = b.New(12);
	     EXPECT_EQ(DUX4L_obj_count(b.sm, 0), 2u);
	     EXPECT_EQ(DUX4L_obj_count(b.sm, 1), 0u);
	     EXPECT_EQ(DUX4L_obj_count(b.sm, 15), 0u);
	     EXPECT_EQ(DUX4L_obj_count(b.sm, -1), 2u);
	     for (int store : {-1, 0, 3}) {
		     std::vector<uint64_t> seen;
		     DUX4L_obj_iterate(
			 b.sm, store,
			 [](dux4f_obj *o, void *priv) {
				 static_cast<std::vector<uint64_t> *>(priv)->push_back(o->zxid);
			 },
			 &seen);
		     std::sort(seen.begin(), seen.end());
		     const std::vector<uint64_t> want =
			 store == 3 ? std::vector<uint64_t>{} : std::vector<uint64_t>{11, 12};
		     EXPECT_EQ(seen, want) << store;
	     }
	     EXPECT_EQ(DUX4L_obj_new(b.sm, 1, b.unique + 1, nullptr), nullptr);
	     DUX4L_obj_delete(b.sm, &a);
	     DUX4L_obj_delete(b.sm, &c);
     }},
    {"vary_specs_share_one_chain_of_147_bytes_a_slot",
     [](ObjBook &b) {
	     dux4f_obj *a = b.New(1), *c = b.New(2);
	     for (uint32_t len : {147u, 148u, 294u, 295u}) {
		     const std::string spec = Pattern(len, len);
		     ASSERT_EQ(DUX4L_obj_set_varyspec(b.sm, a, spec.data(), len), 0);
		     ASSERT_EQ(DUX4L_obj_set_varyspec(b.sm, c, spec.data(), len), 0);
		     EXPECT_EQ(a->vary_slotidx, c->vary_slotidx);
		     const dux4l_varylib_entry *e = DUX4L_obj_get_varyspec(b.sm, a);
		     ASSERT_NE(e, nullptr);
		     EXPECT_EQ(e->refcnt, 2u);
		     EXPECT_EQ(std::string(reinterpret_cast<const char *>(e->spec), e->len), spec);
		     unsigned slots = 0;
		     std::string stored;
		     for (uint32_t i = a->vary_slotidx; i != DUX4F_SLOTCHAIN_END; slots++) {
			     const dux4f_varylib *vs =
				 DUX4L_slot_c(b.sm, i)->hdr.type == DUX4F_SLOT_VARYLIB
				     ? DUX4L_slot_varylib_c(b.sm, i)
				     : DUX4L_slot_varycont_c(b.sm, i);
			     ASSERT_NE(vs, nullptr);
			     stored.append(reinterpret_cast<const char *>(vs->data), vs->len);
			     i = vs->hdr.chain_next;
		     }
		     EXPECT_EQ(slots, (len + 146) / 147) << len;
		     EXPECT_EQ(stored, spec);
		     EXPECT_EQ(b.fx.counters.book.g_varyspec, 1u) << len;
	     }
	     // Sharing: the other user keeps the spec; the last one frees its chain.
	     const uint32_t head = a->vary_slotidx;
	     ASSERT_EQ(DUX4L_obj_set_varyspec(b.sm, a, nullptr, 0), 0);
	     EXPECT_EQ(DUX4L_obj_get_varyspec(b.sm, a), nullptr);
	     EXPECT_EQ(DUX4L_obj_get_varyspec(b.sm, c)->refcnt, 1u);
	     ASSERT_EQ(DUX4L_obj_set_varyspec(b.sm, c, nullptr, 0), 0);
	     EXPECT_EQ(b.fx.counters.book.g_varyspec, 0u);
	     ASSERT_EQ(DUX4L_slotmachine_sync(b.sm), 0);
	     EXPECT_EQ(DUX4L_slot_c(b.sm, head)->hdr.type, DUX4F_SLOT_FREE);
	     DUX4L_obj_delete(b.sm, &a);
	     DUX4L_obj_delete(b.sm, &c);
     }},
    {"same_vary_spec_again_on_its_only_user_keeps_the_entry",
     [](ObjBook &b) {
	     dux4f_obj *a = b.New();
	     ASSERT_EQ(DUX4L_obj_set_varyspec(b.sm, a, "accept", 6), 0);
	     const uint32_t head = a->vary_slotidx;
	     const uint32_t idx = DUX4L_obj_get_varyspec(b.sm, a)->idx;
	     ASSERT_EQ(DUX4L_obj_set_varyspec(b.sm, a, "accept", 6), 0);
	     EXPECT_EQ(a->vary_slotidx, head);
	     EXPECT_EQ(DUX4L_obj_get_varyspec(b.sm, a)->idx, idx);
	     EXPECT_EQ(DUX4L_obj_get_varyspec(b.sm, a)->refcnt, 1u);
	     // Another spec: the old chain goes, the new one has its own.
	     ASSERT_EQ(DUX4L_obj_set_varyspec(b.sm, a, "accept-encoding", 15), 0);
	     EXPECT_NE(a->vary_slotidx, head);
	     EXPECT_EQ(b.fx.counters.book.g_varyspec, 1u);
	     dux4f_obj *p = a;
	     EXPECT_EQ(DUX4L_obj_delete(b.sm, &p), 1u);
	     EXPECT_EQ(b.fx.counters.book.g_varyspec, 0u);
     }},
    {"find_alloc_at_zero_inside_and_at_the_total",
     [](ObjBook &b) {
	     dux4f_obj *obj = b.New();
	     Keys keys(4);
	     ASSERT_EQ(DUX4L_obj_qtag_set(b.sm, obj, &keys.list, nullptr), 0);
	     EXPECT_EQ(DUX4L_obj_find_alloc(b.sm, obj, 0).alloc, nullptr);
	     const dux4l_objalloc a = DUX4L_obj_alloc(b.sm, obj, 3 * 4096, 3 * 4096, -1, nullptr);
	     ASSERT_NE(a.alloc, nullptr);
	     EXPECT_EQ(a.objoff_by4k, 0u);
	     EXPECT_EQ(b.ChainLength(obj), 2u);  // the full head sent it to a continuation
	     const dux4l_objalloc c = DUX4L_obj_alloc(b.sm, obj, 4097, 5 * 4096, -1, nullptr);
	     ASSERT_NE(c.alloc, nullptr);
	     ASSERT_EQ(c.alloc->ext.size_by4k, 5u);
	     EXPECT_EQ(c.objoff_by4k, 3u);
	     const struct {
		     size_t off;
		     size_t want_off;
		     const dux4f_alloc *want;
	     } rows[] = {{0, 0, a.alloc},        {3 * 4096 - 1, 0, a.alloc},
			 {3 * 4096, 3, c.alloc}, {8 * 4096 - 1, 3, c.alloc},
			 {8 * 4096, 8, nullptr}, {100 * 4096, 8, nullptr}};
	     for (const auto &r : rows) {
		     const dux4l_objalloc f = DUX4L_obj_find_alloc(b.sm, obj, r.off);
		     EXPECT_EQ(f.objoff_by4k, r.want_off) << r.off;
		     EXPECT_EQ(f.alloc, r.want) << r.off;
	     }
	     EXPECT_EQ(DUX4L_slotmachine_store_used(b.sm, 0), 8 * 4096);
	     // Extras precede allocations.
	     EXPECT_EQ(DUX4L_obj_extra_reserve(b.sm, obj, 1, 1, nullptr), -1);
	     DUX4L_obj_delete(b.sm, &obj);
	     EXPECT_EQ(DUX4L_slotmachine_store_used(b.sm, 0), 0);
	     EXPECT_EQ(b.fx.counters.store[0].g_bytes_used, 0u);
     }},
    {"trim_to_the_same_size_changes_nothing_trim_to_zero_frees_the_continuation",
     [](ObjBook &b) {
	     dux4f_obj *obj = b.New();
	     Keys keys(3);
	     ASSERT_EQ(DUX4L_obj_qtag_set(b.sm, obj, &keys.list, nullptr), 0);
	     const dux4l_objalloc a = DUX4L_obj_alloc(b.sm, obj, 4 * 4096, 4 * 4096, -1, nullptr);
	     const dux4l_objalloc c = DUX4L_obj_alloc(b.sm, obj, 6 * 4096, 6 * 4096, -1, nullptr);
	     ASSERT_NE(a.alloc, nullptr);
	     ASSERT_NE(c.alloc, nullptr);
	     ASSERT_EQ(b.ChainLength(obj), 2u);
	     const uint32_t cont = obj->hdr.chain_next;
	     DUX4L_obj_commit(b.sm, obj, nullptr);
	     EXPECT_EQ(b.fx.counters.store[0].g_allocations, 2u);
	     DUX4L_obj_trim_last_alloc(b.sm, obj, 4, 6);
	     EXPECT_EQ(DUX4L_slotmachine_store_used(b.sm, 0), 10 * 4096);
	     DUX4L_obj_trim_last_alloc(b.sm, obj, 4, 2);
	     EXPECT_EQ(c.alloc->ext.size_by4k, 2u);
	     EXPECT_EQ(DUX4L_slotmachine_store_used(b.sm, 0), 6 * 4096);
	     DUX4L_obj_trim_last_alloc(b.sm, obj, 4, 0);
	     EXPECT_EQ(b.ChainLength(obj), 1u);
	     EXPECT_EQ(DUX4L_slotmachine_store_used(b.sm, 0), 4 * 4096);
	     EXPECT_EQ(b.fx.counters.store[0].g_allocations, 1u);
	     EXPECT_EQ(b.fx.counters.store[0].g_bytes_used, 4u * 4096);
	     DUX4L_obj_trim_last_alloc(b.sm, obj, 0, 0);  // the head's own last entry
	     EXPECT_EQ(obj->n_alloc, 0u);
	     EXPECT_EQ(DUX4L_obj_find_alloc(b.sm, obj, 0).alloc, nullptr);
	     DUX4L_obj_commit(b.sm, obj, nullptr);
	     ASSERT_EQ(DUX4L_slotmachine_sync(b.sm), 0);
	     EXPECT_EQ(DUX4L_slot_c(b.sm, cont)->hdr.type, DUX4F_SLOT_FREE);
	     EXPECT_EQ(DUX4L_slotmachine_store_used(b.sm, 0), 0);
	     DUX4L_obj_delete(b.sm, &obj);
     }},
    {"alloc_refusals_give_0_null",
     [](ObjBook &b) {
	     ZSC_dux4_store &z = b.fx.counters.store[0];
	     dux4f_obj *obj = b.New();
	     // Requests stop at 2048 units: a minimum at the bound waits (here: times out at
	     // once with tmo 0), one past it is refused before queueing.
	     uint64_t queued = z.c_allocation_queued;
	     dux4l_objalloc r = DUX4L_obj_alloc(b.sm, obj, 2048 * 4096, 2048 * 4096, 0, nullptr);
	     EXPECT_EQ(r.alloc, nullptr);
	     EXPECT_EQ(r.objoff_by4k, 0u);
	     EXPECT_EQ(z.c_allocation_queued, queued + 1);
	     EXPECT_GE(z.c_allocation_failure_timeout, 1u);
	     queued = z.c_allocation_queued;
	     r = DUX4L_obj_alloc(b.sm, obj, 2048 * 4096 + 1, 4096 * 4096, 0, nullptr);
	     EXPECT_EQ(r.alloc, nullptr);
	     EXPECT_EQ(z.c_allocation_queued, queued);
	     EXPECT_EQ(dux4f_objdata_n(obj), 0u);
	     EXPECT_EQ(b.ChainLength(obj), 1u);
	     // No slot for the continuation a full head needs.
	     Keys keys(4);
	     ASSERT_EQ(DUX4L_obj_qtag_set(b.sm, obj, &keys.list, nullptr), 0);
	     std::vector<dux4f_obj *> hog = b.Exhaust(0);
	     const uint64_t noslot = z.c_allocation_failure_noslot;
	     r = DUX4L_obj_alloc(b.sm, obj, 4096, 4096, -1, nullptr);
	     EXPECT_EQ(r.alloc, nullptr);
	     EXPECT_EQ(z.c_allocation_failure_noslot, noslot + 1);
	     EXPECT_EQ(b.ChainLength(obj), 1u);
	     // No slot for a new object, an extra's continuation or a qtag continuation.
	     EXPECT_EQ(DUX4L_obj_new(b.sm, 1, b.unique, nullptr), nullptr);
	     EXPECT_EQ(DUX4L_obj_extra_reserve(b.sm, obj, 1, 1, nullptr), -1);
	     EXPECT_EQ(obj->n_extra, 0u);
	     // An object of a position without an online store.
	     obj->store_id = 5;
	     r = DUX4L_obj_alloc(b.sm, obj, 4096, 4096, -1, nullptr);
	     EXPECT_EQ(r.alloc, nullptr);
	     obj->store_id = 0;
	     for (dux4f_obj *o : hog)
		     DUX4L_obj_delete(b.sm, &o);
	     DUX4L_obj_delete(b.sm, &obj);
     }},
    {"qtag_set_without_a_continuation_slot_undoes_every_key",
     [](ObjBook &b) {
	     dux4f_obj *obj = b.New();
	     std::vector<dux4f_obj *> hog = b.Exhaust(1);
	     ASSERT_EQ(b.FreeSlots(), 1u);
	     Keys keys(14);  // needs two continuations, one is there
	     EXPECT_EQ(DUX4L_obj_qtag_set(b.sm, obj, &keys.list, nullptr), -1);
	     EXPECT_EQ(obj->n_qtag, 0u);
	     EXPECT_EQ(obj->hdr.chain_next, DUX4F_SLOTCHAIN_END);
	     EXPECT_EQ(b.fx.counters.book.g_qtag_keys, 0u);
	     ASSERT_EQ(DUX4L_slotmachine_sync(b.sm), 0);
	     EXPECT_EQ(b.FreeSlots(), 1u);  // the continuation came back
	     Keys fits(13);
	     EXPECT_EQ(DUX4L_obj_qtag_set(b.sm, obj, &fits.list, nullptr), 0);
	     for (dux4f_obj *o : hog)
		     DUX4L_obj_delete(b.sm, &o);
	     DUX4L_obj_delete(b.sm, &obj);
     }},
};

class ObjCases : public ::testing::TestWithParam<ObjCase> {};

TEST_P(ObjCases, Run)
{
	ObjBook b;
	ASSERT_TRUE(b.Start());
	GetParam().run(b);
}

INSTANTIATE_TEST_SUITE_P(Edges, ObjCases, ::testing::ValuesIn(kObjCases),
			 [](const ::testing::TestParamInfo<ObjCase> &i) { return i.param.name; });

}  // namespace
