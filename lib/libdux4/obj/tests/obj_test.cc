// Object operations on a started book: where qtags, extras, vary specs and extents land in
// the chain, what bad requests answer, and what the journal receives in which order.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dux4/dux4l_obj.h"
#include "dux4/dux4l_qtag.h"
#include "dux4book.h"
#include "dux4objects.h"
#include "obj/alloc_int.h"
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
	     // Sharing: the other user keeps the vary chain; the last one frees it.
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

namespace {

void WaitFor(const std::function<bool()> &cond)
{
	for (int i = 0; i < 5000 && !cond(); i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	ASSERT_TRUE(cond());
}

// ---- Journal order ------------------------------------------------------------------------

// Every journal slot written since the book was made, by sequence number: the pages of a
// fresh book's first lap that verify.
std::vector<std::pair<uint64_t, dux4f_slot>> JournalSlots(const std::string &path)
{
	dux4test::JournalReader rd(path);
	std::vector<std::pair<uint64_t, dux4f_slot>> out;
	for (uint64_t s = 0; s < rd.n_slots(); s += DUX4F_SLOTS_PER_PAGE) {
		const dux4test::JournalPage page = rd.Page(s);
		if (!page.all_verify())
			break;
		for (unsigned k = 0; k < page.slots.size(); k++)
			out.emplace_back(s + k, page.slots[k].slot);
	}
	return out;
}

// Sequence number of the first freelist slot listing idx, or UINT64_MAX.
uint64_t FirstFree(const std::vector<std::pair<uint64_t, dux4f_slot>> &j, uint32_t idx)
{
	for (const auto &[seq, slot] : j)
		if (slot.hdr.type == DUX4F_SLOT_FREELIST)
			for (unsigned i = 0; i < slot.freelist.entries; i++)
				if (slot.freelist.slots[i] == idx)
					return seq;
	return UINT64_MAX;
}

// Sequence number of the first copy of slot idx that `match` accepts, or UINT64_MAX.
uint64_t FirstCopy(const std::vector<std::pair<uint64_t, dux4f_slot>> &j, uint32_t idx,
		   const std::function<bool(const dux4f_slot &)> &match)
{
	for (const auto &[seq, slot] : j)
		if (slot.hdr.type >= DUX4F_SLOT_OBJ && slot.hdr.idx == idx && match(slot))
			return seq;
	return UINT64_MAX;
}

// With a line of one entry the journal writes every entry in a page of its own, so the
// pages show the order of submission. A chain may be freed only behind a journalled slot
// that no longer names it; otherwise a crash between the two pages leaves a chain on disk
// naming slots that may already belong to someone else.
TEST(JournalOrder, ReferrerIsJournalledBeforeTheChainItNamedIsFreed)
{
	ObjBook b(
	    std::vector<std::pair<const char *, const char *>>{{"slotjournal_line_len", "1"}});
	ASSERT_TRUE(b.Start());

	// Re-specifying the only user of a spec.
	dux4f_obj *re = b.New(1);
	ASSERT_EQ(DUX4L_obj_set_varyspec(b.sm, re, "old spec", 8), 0);
	DUX4L_obj_commit(b.sm, re, nullptr);
	const uint32_t old_head = re->vary_slotidx;
	const uint32_t old_index = DUX4L_obj_get_varyspec(b.sm, re)->idx;
	ASSERT_EQ(DUX4L_obj_set_varyspec(b.sm, re, "new spec", 8), 0);
	const uint32_t new_head = re->vary_slotidx;
	// The old entry's index stays taken while its chain may still be on disk.
	EXPECT_NE(DUX4L_obj_get_varyspec(b.sm, re)->idx, old_index);

	// Deleting the only user of a spec.
	dux4f_obj *del = b.New(2);
	Keys keys(5);
	ASSERT_EQ(DUX4L_obj_qtag_set(b.sm, del, &keys.list, nullptr), 0);
	ASSERT_EQ(DUX4L_obj_set_varyspec(b.sm, del, "deleted spec", 12), 0);
	DUX4L_obj_commit(b.sm, del, nullptr);
	const uint32_t del_head = del->hdr.idx, del_cont = del->hdr.chain_next;
	const uint32_t del_vary = del->vary_slotidx;
	ASSERT_EQ(DUX4L_obj_delete(b.sm, &del), 2u);

	// Trimming away the only entry of the last continuation.
	dux4f_obj *trim = b.New(3);
	Keys three(3);
	ASSERT_EQ(DUX4L_obj_qtag_set(b.sm, trim, &three.list, nullptr), 0);
	ASSERT_NE(DUX4L_obj_alloc(b.sm, trim, 4096, 4096, -1, nullptr).alloc, nullptr);
	ASSERT_NE(DUX4L_obj_alloc(b.sm, trim, 4096, 4096, -1, nullptr).alloc, nullptr);
	DUX4L_obj_commit(b.sm, trim, nullptr);
	const uint32_t trim_head = trim->hdr.idx, trim_cont = trim->hdr.chain_next;
	DUX4L_obj_trim_last_alloc(b.sm, trim, 1, 0);
	ASSERT_EQ(DUX4L_slotmachine_sync(b.sm), 0);

	const auto j = JournalSlots(b.fx.path());
	const uint64_t re_upd = FirstCopy(
	    j, re->hdr.idx, [&](const dux4f_slot &s) { return s.obj.vary_slotidx == new_head; });
	const uint64_t re_free = FirstFree(j, old_head);
	ASSERT_NE(re_upd, UINT64_MAX);
	ASSERT_NE(re_free, UINT64_MAX);
	EXPECT_LT(re_upd, re_free) << "old vary chain freed before the object named the new one";

	const uint64_t del_obj_free = std::max(FirstFree(j, del_head), FirstFree(j, del_cont));
	const uint64_t del_vary_free = FirstFree(j, del_vary);
	ASSERT_NE(del_obj_free, UINT64_MAX);
	ASSERT_NE(del_vary_free, UINT64_MAX);
	EXPECT_LT(del_obj_free, del_vary_free) << "vary chain freed before the object's chain";

	const uint64_t trim_upd = FirstCopy(j, trim_head, [](const dux4f_slot &s) {
		return s.hdr.chain_next == DUX4F_SLOTCHAIN_END;
	});
	const uint64_t trim_free = FirstFree(j, trim_cont);
	ASSERT_NE(trim_upd, UINT64_MAX);
	ASSERT_NE(trim_free, UINT64_MAX);
	EXPECT_LT(trim_upd, trim_free) << "continuation freed before the head ended the chain";
	DUX4L_obj_delete(b.sm, &re);
	DUX4L_obj_delete(b.sm, &trim);
}

// A committed object that lets go of a vary chain it shares still names it on disk. When
// the other user is deleted later, the chain is freed; the first object's head must have
// gone to the journal without that chain before then, or a crash between the two leaves
// it naming vary slots that another vary chain may take, and it comes back with it.
TEST(JournalOrder, AnObjectLeavingASharedSpecIsJournalledBeforeTheChainIsFreed)
{
	struct Step {
		const char *what;
		const char *next;  // the leaving object's new vary text, or none
		uint32_t len;
	};
	for (const Step &st :
	     {Step{"to none", nullptr, 0}, Step{"to another chain", "other vary", 10}}) {
		ObjBook b(std::vector<std::pair<const char *, const char *>>{
		    {"slotjournal_line_len", "1"}});
		ASSERT_TRUE(b.Start());
		dux4f_obj *leaving = b.New(1);
		dux4f_obj *last = b.New(2);
		ASSERT_EQ(DUX4L_obj_set_varyspec(b.sm, leaving, "shared vary", 11), 0);
		ASSERT_EQ(DUX4L_obj_set_varyspec(b.sm, last, "shared vary", 11), 0);
		DUX4L_obj_commit(b.sm, leaving, nullptr);
		DUX4L_obj_commit(b.sm, last, nullptr);
		const uint32_t shared = leaving->vary_slotidx;
		ASSERT_EQ(last->vary_slotidx, shared);
		ASSERT_EQ(DUX4L_obj_set_varyspec(b.sm, leaving, st.next, st.len), 0) << st.what;
		DUX4L_obj_delete(b.sm, &last);
		DUX4L_obj_commit(b.sm, leaving, nullptr);
		ASSERT_EQ(DUX4L_slotmachine_sync(b.sm), 0);

		const auto j = JournalSlots(b.fx.path());
		const uint64_t upd = FirstCopy(j, leaving->hdr.idx, [&](const dux4f_slot &s) {
			return s.obj.vary_slotidx != shared;
		});
		const uint64_t freed = FirstFree(j, shared);
		ASSERT_NE(upd, UINT64_MAX) << st.what;
		ASSERT_NE(freed, UINT64_MAX) << st.what;
		EXPECT_LT(upd, freed)
		    << st.what << ": shared chain freed while a head on disk named it";
		DUX4L_obj_delete(b.sm, &leaving);
	}
}

// An object still being built whose vary spec is replaced (it being that vary spec's
// only user) journals nothing of itself: no head on disk names the old spec, and the host
// has not committed the object, so after a restart it is not there.
TEST(JournalOrder, ReplacingTheSpecOfAnObjectBeingBuiltJournalsNothingOfIt)
{
	ObjBook b;
	ASSERT_TRUE(b.Start());
	dux4f_obj *obj = b.New(44);
	Keys keys(5);
	ASSERT_EQ(DUX4L_obj_qtag_set(b.sm, obj, &keys.list, nullptr), 0);
	ASSERT_EQ(DUX4L_obj_set_varyspec(b.sm, obj, "first spec", 10), 0);
	ASSERT_EQ(DUX4L_obj_set_varyspec(b.sm, obj, "second spec", 11), 0);
	const uint32_t head = obj->hdr.idx, cont = obj->hdr.chain_next;
	ASSERT_NE(cont, DUX4F_SLOTCHAIN_END);
	ASSERT_EQ(DUX4L_slotmachine_sync(b.sm), 0);
	const auto j = JournalSlots(b.fx.path());
	const auto any = [](const dux4f_slot &) { return true; };
	EXPECT_EQ(FirstCopy(j, head, any), UINT64_MAX) << "the uncommitted head";
	EXPECT_EQ(FirstCopy(j, cont, any), UINT64_MAX) << "the uncommitted continuation";
	b.Stop();
	ASSERT_TRUE(b.Start());
	const dux4f_obj *back = DUX4L_slot_obj_c(b.sm, head);
	EXPECT_TRUE(back == nullptr || back->zxid != 44) << "an uncommitted object came back";
}

// The same for an object still being built whose last extent is trimmed away, emptying the
// continuation that held it: the continuation is freed, and nothing of the object reaches
// the journal before the host commits it.
TEST(JournalOrder, TrimmingAnObjectBeingBuiltJournalsNothingOfIt)
{
	ObjBook b;
	ASSERT_TRUE(b.Start());
	dux4f_obj *obj = b.New(45);
	Keys keys(3);
	ASSERT_EQ(DUX4L_obj_qtag_set(b.sm, obj, &keys.list, nullptr), 0);
	ASSERT_NE(DUX4L_obj_alloc(b.sm, obj, 4096, 4096, -1, nullptr).alloc, nullptr);
	ASSERT_NE(DUX4L_obj_alloc(b.sm, obj, 4096, 4096, -1, nullptr).alloc, nullptr);
	const uint32_t head = obj->hdr.idx, cont = obj->hdr.chain_next;
	ASSERT_NE(cont, DUX4F_SLOTCHAIN_END);
	DUX4L_obj_trim_last_alloc(b.sm, obj, 1, 0);
	EXPECT_EQ(b.ChainLength(obj), 1u);
	ASSERT_EQ(DUX4L_slotmachine_sync(b.sm), 0);
	EXPECT_EQ(DUX4L_slot_c(b.sm, cont)->hdr.type, DUX4F_SLOT_FREE);
	const auto j = JournalSlots(b.fx.path());
	const auto any = [](const dux4f_slot &) { return true; };
	EXPECT_EQ(FirstCopy(j, head, any), UINT64_MAX) << "the uncommitted head";
	b.Stop();
	ASSERT_TRUE(b.Start());
	const dux4f_obj *back = DUX4L_slot_obj_c(b.sm, head);
	EXPECT_TRUE(back == nullptr || back->zxid != 45) << "an uncommitted object came back";
}

// ---- Vary specs and the liberator ---------------------------------------------------------

// A caller that needs slots for a new spec waits for them without the vary-library mutex:
// the liberator frees slots by deleting objects, which drops their specs under that mutex.
TEST(VaryThreads, SlotsForANewSpecAreAwaitedWithoutTheVaryLibraryMutex)
{
	ObjBook b;
	ASSERT_TRUE(b.Start());
	dux4f_obj *victim = b.New(1);
	ASSERT_EQ(DUX4L_obj_set_varyspec(b.sm, victim, "victim", 6), 0);
	DUX4L_obj_commit(b.sm, victim, nullptr);
	dux4f_obj *obj = b.New(2);
	std::vector<dux4f_obj *> hog = b.Exhaust(0);
	// Callers without a free slot queue while the liberator runs (no thread here: the
	// test frees the slots as the liberator's callback would).
	ZSYNC_mtx_lock(&b.sm->freeslots_mtx);
	b.sm->liberator.running = 1;
	ZSYNC_mtx_unlock(&b.sm->freeslots_mtx);
	const std::string spec = Pattern(200, 5);  // two slots
	std::atomic<int> rc{1};
	std::thread t([&] { rc = DUX4L_obj_set_varyspec(b.sm, obj, spec.data(), 200); });
	WaitFor([&] {
		ZSYNC_mtx_lock(&b.sm->freeslots_mtx);
		const uint64_t q = b.fx.counters.book.g_freeslot_queue;
		ZSYNC_mtx_unlock(&b.sm->freeslots_mtx);
		return q == 1;
	});
	const bool free_mutex = ZSYNC_mtx_trylock(&b.sm->varylib_mtx) == 1;
	EXPECT_TRUE(free_mutex) << "waiting for a slot with the vary-library mutex held";
	if (free_mutex) {
		ZSYNC_mtx_unlock(&b.sm->varylib_mtx);
		// The object slot and its spec's slot.
		EXPECT_EQ(DUX4L_obj_delete(b.sm, &victim), 1u);
	} else {
		for (int i = 0; i < 2; i++) {
			DUX4L_obj_delete(b.sm, &hog.back());
			hog.pop_back();
		}
	}
	t.join();
	EXPECT_EQ(rc.load(), 0);
	ZSYNC_mtx_lock(&b.sm->freeslots_mtx);
	b.sm->liberator.running = 0;
	ZSYNC_mtx_unlock(&b.sm->freeslots_mtx);
	const dux4l_varylib_entry *e = DUX4L_obj_get_varyspec(b.sm, obj);
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(e->spec), e->len), spec);
	for (dux4f_obj *o : hog)
		DUX4L_obj_delete(b.sm, &o);
	DUX4L_obj_delete(b.sm, &obj);
	if (victim != nullptr)
		DUX4L_obj_delete(b.sm, &victim);
}

}  // namespace

namespace {

// ---- Many objects from many threads against the model ------------------------------------

const char *const kSpecs[] = {"accept", "accept-encoding, accept-language", nullptr, nullptr};
std::string Spec(unsigned i)
{
	if (i < 2)
		return kSpecs[i];
	return Pattern(i == 2 ? 148 : 300, i);  // two and three slots
}

// Committed and written before the object is let go: the journal copies committed slots
// without a lock when it fills a page, so a slot is changed again only after that.
void Durable(ObjBook &b, dux4f_obj *obj)
{
	DUX4L_obj_commit(b.sm, obj, nullptr);
	ASSERT_EQ(DUX4L_slotmachine_sync(b.sm), 0);
}

// One worker's life: creates objects (qtags from a small pool, a vary spec, extras, extents
// written through the store's I/O engine), trims, re-specifies and deletes them.
void Work(ObjBook &b, dux4test::ObjectModel &model, unsigned id, unsigned ops)
{
	std::mt19937_64 rnd(id * 7919 + 1);
	for (unsigned op = 0; op < ops; op++) {
		const unsigned r = rnd() % 10;
		if (r < 4) {
			auto o = model.Make((uint64_t{id} << 32) | op);
			std::lock_guard<std::mutex> g(o->mtx);
			o->obj = DUX4L_obj_new(b.sm, o->zxid, b.unique, nullptr);
			if (o->obj == nullptr)
				continue;
			memcpy(o->obj->hash, o->hash.data(), o->hash.size());
			Keys keys(rnd() % 15, 0);
			for (auto &k : keys.keys)
				k.key = Keys::Key(99, rnd() % 20);
			if (DUX4L_obj_qtag_set(b.sm, o->obj, &keys.list, nullptr) == 0)
				for (const auto &k : keys.keys)
					o->qtags.push_back(k.key);
			if (rnd() % 2) {
				const std::string spec = Spec(rnd() % 4);
				if (DUX4L_obj_set_varyspec(b.sm, o->obj, spec.data(),
							   static_cast<uint32_t>(spec.size())) == 0)
					o->vary = spec;
			}
			for (unsigned e = rnd() % 3; e > 0; e--) {
				const uint32_t type = static_cast<uint32_t>(rnd() % 255);
				const uint32_t len = 1 + static_cast<uint32_t>(rnd() % 126);
				if (DUX4L_obj_extra_reserve(b.sm, o->obj, type, len, nullptr) < 0)
					continue;
				const std::string v = Pattern(len, static_cast<unsigned>(rnd()));
				EXPECT_EQ(DUX4L_obj_extra_set(b.sm, o->obj, type, v.data(), len),
					  0);
				o->extras[type] = v;
			}
			for (unsigned n = 1 + rnd() % 3; n > 0; n--) {
				const size_t size = (1 + rnd() % 40) * 4096;
				const dux4l_objalloc a =
				    DUX4L_obj_alloc(b.sm, o->obj, 4096, size, 0.2, nullptr);
				if (a.alloc == nullptr)
					break;
				EXPECT_TRUE(model.Write(*o, a.alloc, rnd()));
			}
			Durable(b, o->obj);
			model.Add(o);
			continue;
		}
		auto o = model.Pick(rnd);
		if (o == nullptr)
			continue;
		std::lock_guard<std::mutex> g(o->mtx);
		if (o->obj == nullptr)
			continue;  // evicted meanwhile
		if (r < 6) {
			if (o->extents.empty())
				continue;
			uint32_t total = 0;
			for (const auto &x : o->extents)
				total += x.size_by4k;
			const uint32_t last = o->extents.back().size_by4k;
			const uint32_t newsize = static_cast<uint32_t>(rnd() % (last + 1));
			dux4f_alloc *a =
			    DUX4L_obj_find_alloc(b.sm, o->obj, size_t{total - last} * 4096).alloc;
			DUX4L_obj_trim_last_alloc(b.sm, o->obj, total - last, newsize);
			model.Trimmed(*o, a, newsize);
			Durable(b, o->obj);
		} else if (r < 7) {
			const unsigned i = rnd() % 5;
			if (i == 4) {
				EXPECT_EQ(DUX4L_obj_set_varyspec(b.sm, o->obj, nullptr, 0), 0);
				o->vary.clear();
			} else {
				const std::string spec = Spec(i);
				const int rc = DUX4L_obj_set_varyspec(
				    b.sm, o->obj, spec.data(), static_cast<uint32_t>(spec.size()));
				o->vary = rc == 0 ? spec : std::string();
			}
			Durable(b, o->obj);
		} else if (r < 9) {
			model.Remove(o);
			DUX4L_obj_delete(b.sm, &o->obj);
			ASSERT_EQ(DUX4L_slotmachine_sync(b.sm), 0);
		} else {
			// Reads of the object's own qtags and extras while others change theirs.
			Visit v;
			EXPECT_EQ(DUX4L_obj_qtag_foreach(b.sm, o->obj, Visit::Cb, &v), 0);
			EXPECT_EQ(v.seen.size(), o->qtags.size());
			for (const auto &[type, value] : o->extras)
				EXPECT_EQ(Get(b.sm, o->obj, type), value);
		}
	}
}

// Threads create, fill, trim, re-specify and delete objects with the allocation debug map
// on (a unit handed out twice ends the process) while the allocator's prune passes evict
// idle objects through the sniper; the slots, the qtag index, the counters and the data
// read back through the store's engine then equal the model.
TEST(ObjectsThreads, ManyThreadsAgainstTheModel)
{
	ObjBook b(std::vector<std::pair<const char *, const char *>>{{"debug_alloc", "true"}});
	ASSERT_TRUE(b.Start(false));
	dux4l_store_aio *saio =
	    DUX4L_store_aio(b.fx.dev.target(), b.fx.store, dux4test::ThreadMaker::Instance().get());
	ASSERT_NE(saio, nullptr);
	dux4test::ObjectModel model(b.sm, b.fx.store, saio);
	std::atomic<bool> evicting{true};
	std::atomic<int> evictions_running{0};
	dux4test::SniperRecorder sniper;
	sniper.evictor = [&](const uint8_t *hash, uint32_t slotidx) {
		evictions_running++;
		const int evicted = evicting && (slotidx % 4) == 0 ? model.Evict(hash, slotidx) : 0;
		evictions_running--;
		return evicted;
	};
	ASSERT_EQ(DUX4L_slotmachine_set_sniper(b.sm, b.unique, dux4test::SniperRecorder::Callback,
					       &sniper),
		  0);
	ASSERT_EQ(DUX4L_slotmachine_start_alloc(b.sm, b.unique), 0);
	std::vector<std::thread> threads;
	for (unsigned t = 0; t < 4; t++)
		threads.emplace_back([&, t] { Work(b, model, t, 150); });
	for (auto &t : threads)
		t.join();
	evicting = false;
	// An eviction that saw the flag still set may be deleting its object, which the model
	// has already let go.
	while (evictions_running > 0)
		std::this_thread::yield();
	ASSERT_EQ(DUX4L_slotmachine_sync(b.sm), 0);
	model.Check(b.fx.counters.book, b.fx.counters.store[0]);
	EXPECT_GT(model.size(), 0u);
	{
		std::lock_guard<std::mutex> g(sniper.mtx);
		EXPECT_FALSE(sniper.slots.empty()) << "no prune pass offered an object";
	}
	DUX4L_slotmachine_stop(b.sm);
	DUX4L_store_aio_destroy(&saio);
	b.Stop();
}

// The walk over every object takes no lock: it reads each slot's type while other
// threads make objects in free slots and the journal thread frees the slots of deleted
// ones.
TEST(ObjectsThreads, WalkWhileObjectsAreMadeAndDeleted)
{
	ObjBook b;
	ASSERT_TRUE(b.Start());
	std::atomic<bool> done{false};
	std::thread maker([&] {
		for (uint64_t i = 1; i <= 3000; i++) {
			dux4f_obj *o = b.New(i);
			if (o == nullptr)
				break;
			DUX4L_obj_commit(b.sm, o, nullptr);
			DUX4L_obj_delete(b.sm, &o);
		}
		done = true;
	});
	unsigned walks = 0;
	while (!done.load()) {
		DUX4L_obj_iterate(
		    b.sm, -1, [](dux4f_obj *, void *) {}, nullptr);
		walks++;
	}
	maker.join();
	ASSERT_EQ(DUX4L_slotmachine_sync(b.sm), 0);
	unsigned left = 0;
	DUX4L_obj_iterate(
	    b.sm, -1, [](dux4f_obj *, void *priv) { ++*static_cast<unsigned *>(priv); }, &left);
	EXPECT_EQ(left, 0u);
	EXPECT_GT(walks, 0u);
}

// A walk stopped by a non-zero answer resumes after the slot it stopped at.
TEST(Qtags, WalkResumesAfterANonZeroAnswer)
{
	ObjBook b(std::vector<std::pair<const char *, const char *>>{{"qtag_key_bits", "0"},
								     {"qtag_slot_bits", "2"}});
	ASSERT_TRUE(b.Start());
	const dux4f_qtag shared = Keys::Key(5, 5);
	std::set<std::pair<uint32_t, unsigned>> want;
	std::vector<dux4f_obj *> objs;
	for (unsigned i = 0; i < 6; i++) {
		dux4f_obj *o = b.New(i);
		Keys keys(i + 3,
			  100 + i);  // the shared key at position i + 2: head or continuation
		keys.keys[i + 2].key = shared;
		ASSERT_EQ(DUX4L_obj_qtag_set(b.sm, o, &keys.list, nullptr), 0);
		const uint32_t slot = i + 2 < 4 ? o->hdr.idx : o->hdr.chain_next;
		want.emplace(slot, i + 2 < 4 ? i + 2 : i + 2 - 4);
		objs.push_back(o);
	}
	dux4l_qtag_iter_ctx ctx;
	DUX4L_qtag_iter_prep(b.sm, &ctx, shared.hash.bytes, sizeof shared.hash.bytes);
	std::set<std::pair<uint32_t, unsigned>> got;
	for (int round = 0; round < 10; round++) {
		dux4test::QtagWalkRecorder rec;
		rec.stop_after = 2;
		const int rc =
		    DUX4L_qtag_iter(b.sm, &ctx, dux4test::QtagWalkRecorder::Callback, &rec);
		for (const auto &h : rec.hits)
			EXPECT_TRUE(got.insert(h).second)
			    << "reported twice: " << h.first << "/" << h.second << " round "
			    << round << " root " << ctx.root << " ref " << ctx.ref;
		if (rc == 0)
			break;
		EXPECT_EQ(rc, 1);
	}
	EXPECT_EQ(got, want);
	for (dux4f_obj *o : objs)
		DUX4L_obj_delete(b.sm, &o);
}

}  // namespace

namespace {

// ---- Crash --------------------------------------------------------------------------------

// One object's state as the child reports it: before an operation (done 0, the state it is
// about to make durable) and after the sync returned (done 1).
struct CrashRec {
	uint32_t done;
	uint32_t head;
	uint64_t zxid;
	uint32_t deleted;
	uint32_t n_qtags;
	uint64_t qseed;
	int32_t spec;  // Spec(spec), -1 for none
	uint32_t n_ext;
	uint64_t ext_off[4];
	uint32_t ext_size[4];
};

void Report(int fd, const CrashRec &r)
{
	if (write(fd, &r, sizeof r) != sizeof r)
		_exit(5);
}

// The state of an object in memory, as the child will report it.
CrashRec StateOf(ObjBook &b, dux4f_obj *obj, uint64_t qseed, int spec)
{
	CrashRec r{};
	r.head = obj->hdr.idx;
	r.zxid = obj->zxid;
	Visit v;
	DUX4L_obj_qtag_foreach(b.sm, obj, Visit::Cb, &v);
	r.n_qtags = static_cast<uint32_t>(v.seen.size());
	r.qseed = qseed;
	r.spec = spec;
	size_t off = 0;
	for (dux4l_objalloc a;
	     (a = DUX4L_obj_find_alloc(b.sm, obj, off * 4096)).alloc != nullptr;) {
		r.ext_off[r.n_ext] = a.alloc->ext.off_by4k;
		r.ext_size[r.n_ext] = a.alloc->ext.size_by4k;
		r.n_ext++;
		off += a.alloc->ext.size_by4k;
	}
	return r;
}

// Objects of a second thread that live briefly, never reported: space asked for in the
// segments the reported objects use while their trims wait for a commit.
void CrashNeighbour(ObjBook *b, uint64_t seed)
{
	std::mt19937_64 rnd(seed);
	std::vector<dux4f_obj *> mine;
	for (uint64_t k = 1;; k++) {
		dux4f_obj *obj = DUX4L_obj_new(b->sm, (seed << 32) + k, b->unique, nullptr);
		if (obj == nullptr)
			_exit(4);
		DUX4L_obj_alloc(b->sm, obj, 4096, (1 + rnd() % 8) * 4096, 0.1, nullptr);
		DUX4L_obj_commit(b->sm, obj, nullptr);
		mine.push_back(obj);
		if (mine.size() > 6) {
			DUX4L_obj_delete(b->sm, &mine.front());
			mine.erase(mine.begin());
		}
	}
}

// Creates, trims, re-specifies and deletes objects of this run, each change followed by a
// sync, reporting every step; a trim waits a little for its commit.
[[noreturn]] void CrashChild(ObjBook &b, int out, uint64_t seed)
{
	if (!b.Start())
		_exit(3);
	std::thread(CrashNeighbour, &b, seed * 7919).detach();
	std::mt19937_64 rnd(seed);
	std::vector<std::pair<dux4f_obj *, CrashRec>> live;
	for (uint64_t n = 1;; n++) {
		const unsigned op = live.empty() ? 0 : rnd() % 4;
		if (op == 0) {
			dux4f_obj *obj = DUX4L_obj_new(b.sm, seed * 1000000 + n, b.unique, nullptr);
			if (obj == nullptr)
				_exit(4);
			const uint64_t qseed = rnd();
			Keys keys(rnd() % 15, qseed);
			if (DUX4L_obj_qtag_set(b.sm, obj, &keys.list, nullptr) != 0)
				_exit(4);
			const int spec = static_cast<int>(rnd() % 5) - 1;
			if (spec >= 0) {
				const std::string s = Spec(static_cast<unsigned>(spec));
				if (DUX4L_obj_set_varyspec(b.sm, obj, s.data(),
							   static_cast<uint32_t>(s.size())) != 0)
					_exit(4);
			}
			for (unsigned k = rnd() % 4; k > 0; k--)
				if (DUX4L_obj_alloc(b.sm, obj, 4096, (1 + rnd() % 8) * 4096, 1.0,
						    nullptr)
					.alloc == nullptr)
					break;
			CrashRec r = StateOf(b, obj, qseed, spec);
			Report(out, r);
			DUX4L_obj_commit(b.sm, obj, nullptr);
			live.emplace_back(obj, r);
		} else {
			const size_t i = rnd() % live.size();
			dux4f_obj *obj = live[i].first;
			CrashRec r = live[i].second;
			r.done = 0;
			if (op == 1) {
				r.deleted = 1;
				Report(out, r);
				DUX4L_obj_delete(b.sm, &obj);
				live.erase(live.begin() + static_cast<long>(i));
			} else if (op == 2 && r.n_ext > 0) {
				uint32_t total = 0;
				for (uint32_t k = 0; k < r.n_ext; k++)
					total += r.ext_size[k];
				const uint32_t last = r.ext_size[r.n_ext - 1];
				const uint32_t newsize = static_cast<uint32_t>(rnd() % last);
				r.ext_size[r.n_ext - 1] = newsize;
				if (newsize == 0)
					r.n_ext--;
				Report(out, r);
				DUX4L_obj_trim_last_alloc(b.sm, obj, total - last, newsize);
				std::this_thread::sleep_for(std::chrono::milliseconds(rnd() % 20));
				DUX4L_obj_commit(b.sm, obj, nullptr);
				live[i].second = r;
			} else {
				r.spec = static_cast<int>(rnd() % 5) - 1;
				Report(out, r);
				const std::string s =
				    r.spec < 0 ? "" : Spec(static_cast<unsigned>(r.spec));
				if (DUX4L_obj_set_varyspec(b.sm, obj,
							   r.spec < 0 ? nullptr : s.data(),
							   static_cast<uint32_t>(s.size())) != 0)
					_exit(4);
				DUX4L_obj_commit(b.sm, obj, nullptr);
				live[i].second = r;
			}
		}
		if (DUX4L_slotmachine_sync(b.sm) != 0)
			_exit(6);
		if (write(out, "\1", 1) != 1)
			_exit(5);
	}
}

// The bytes of the vary chain at `head`, or "<bad>" when it is not a whole chain.
std::string VaryChainBytes(dux4l_slotmachine *sm, uint32_t head)
{
	const dux4f_varylib *v = DUX4L_slot_varylib_c(sm, head);
	if (v == nullptr)
		return "<bad>";
	std::string s(reinterpret_cast<const char *>(v->data), v->len);
	for (uint32_t i = v->hdr.chain_next; i != DUX4F_SLOTCHAIN_END;) {
		const dux4f_varylib *c = DUX4L_slot_varycont_c(sm, i);
		if (c == nullptr || c->varycont_chainfirst != head)
			return "<bad>";
		s.append(reinterpret_cast<const char *>(c->data), c->len);
		i = c->hdr.chain_next;
	}
	return s;
}

// Whether the slots hold the object as `r` says, read from the raw table.
bool Holds(dux4l_slotmachine *sm, const CrashRec &r, std::string *why)
{
	const dux4f_obj *obj = DUX4L_slot_obj_c(sm, r.head);
	const bool there = obj != nullptr && obj->zxid == r.zxid;
	if (r.deleted) {
		*why = "deleted object still there";
		return !there;
	}
	if (!there) {
		*why = "object missing";
		return false;
	}
	std::vector<dux4f_qtag> qtags;
	std::vector<std::pair<uint64_t, uint32_t>> ext;
	for (const dux4f_slot *s = reinterpret_cast<const dux4f_slot *>(obj);;) {
		const bool head = s->hdr.type == DUX4F_SLOT_OBJ;
		const dux4f_objdata *d = head ? s->obj.objdata : s->cont.contdata;
		const unsigned nq = head ? s->obj.n_qtag : s->cont.n_qtag;
		const unsigned ne = head ? s->obj.n_extra : s->cont.n_extra;
		const unsigned na = head ? s->obj.n_alloc : s->cont.n_alloc;
		for (unsigned k = 0; k < nq; k++)
			qtags.push_back(d[k].qtag);
		for (unsigned k = 0; k < na; k++)
			ext.emplace_back(d[nq + ne + k].alloc.ext.off_by4k,
					 d[nq + ne + k].alloc.ext.size_by4k);
		if (s->hdr.chain_next == DUX4F_SLOTCHAIN_END)
			break;
		const dux4f_cont *c = DUX4L_slot_cont_c(sm, s->hdr.chain_next);
		if (c == nullptr || c->objidx != r.head) {
			*why = "chain names a slot that is not its continuation";
			return false;
		}
		s = reinterpret_cast<const dux4f_slot *>(c);
	}
	if (qtags.size() != r.n_qtags) {
		*why = "qtag count";
		return false;
	}
	for (uint32_t i = 0; i < r.n_qtags; i++)
		if (!SameQtag(qtags[i], Keys::Key(r.qseed, i))) {
			*why = "qtag bytes";
			return false;
		}
	if (ext.size() != r.n_ext) {
		*why = "extent count";
		return false;
	}
	for (uint32_t i = 0; i < r.n_ext; i++)
		if (ext[i].first != r.ext_off[i] || ext[i].second != r.ext_size[i]) {
			*why = "extent";
			return false;
		}
	if (r.spec < 0) {
		*why = "vary spec left";
		return obj->vary_slotidx == DUX4F_VARYIDX_NOVARY;
	}
	*why = "vary spec";
	return obj->vary_slotidx != DUX4F_VARYIDX_NOVARY &&
	       VaryChainBytes(sm, obj->vary_slotidx) == Spec(static_cast<unsigned>(r.spec));
}

// Every chain in the table: continuations name their head and belong to one chain; every
// vary reference names a whole vary chain; no two vary chains carry one library index; no
// store unit is named twice.
void CheckTable(dux4l_slotmachine *sm, int round)
{
	EXPECT_EQ(dux4test::SharedStoreUnit(sm), -1) << "round " << round << ": a unit named twice";
	const uint32_t max = DUX4L_slotmachine_maxslots(sm);
	std::vector<uint32_t> owner(max, DUX4F_SLOTCHAIN_END);
	std::set<uint32_t> vary_indexes;
	for (uint32_t i = 0; i < max; i++) {
		const dux4f_slot *s = DUX4L_slot_c(sm, i);
		if (s->hdr.type == DUX4F_SLOT_VARYLIB) {
			EXPECT_NE(VaryChainBytes(sm, i), "<bad>")
			    << "round " << round << " slot " << i;
			EXPECT_TRUE(vary_indexes.insert(s->varylib.varylib_idx).second)
			    << "round " << round << ": vary index " << s->varylib.varylib_idx
			    << " on two chains";
		}
		if (s->hdr.type != DUX4F_SLOT_OBJ)
			continue;
		for (uint32_t c = s->hdr.chain_next; c != DUX4F_SLOTCHAIN_END;) {
			const dux4f_cont *cont = DUX4L_slot_cont_c(sm, c);
			ASSERT_NE(cont, nullptr) << "round " << round << " object " << i;
			EXPECT_EQ(cont->objidx, i) << "round " << round;
			EXPECT_EQ(owner[c], DUX4F_SLOTCHAIN_END)
			    << "round " << round << " slot " << c;
			owner[c] = i;
			c = cont->hdr.chain_next;
		}
		if (s->obj.vary_slotidx != DUX4F_VARYIDX_NOVARY) {
			EXPECT_NE(DUX4L_slot_varylib_c(sm, s->obj.vary_slotidx), nullptr)
			    << "round " << round << ": object " << i << " names vary slot "
			    << s->obj.vary_slotidx << " of type "
			    << DUX4L_slot_c(sm, s->obj.vary_slotidx)->hdr.type;
		}
	}
}

TEST(Crash, KilledChildLeavesEverySyncedChainAndNoStaleReference)
{
	const char *env = getenv("DUX4_OBJ_CRASH_ROUNDS");
	const int rounds = env != nullptr ? atoi(env) : 4;
	std::mt19937_64 rnd(getpid());
	for (int round = 0; round < rounds; round++) {
		// With the debug map, a unit named twice also ends the start. Small segments
		// and reserve chunks make the allocator map segments again often.
		ObjBook b(
		    std::vector<std::pair<const char *, const char *>>{{"debug_alloc", "true"}},
		    std::vector<std::pair<const char *, const char *>>{
			{"segments_minimum", "32"}, {"reserve_minchunksize", "16k"}});
		ASSERT_TRUE(b.fx.Create());
		b.created = true;
		int fds[2];
		ASSERT_EQ(pipe(fds), 0);
		const pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			close(fds[0]);
			CrashChild(b, fds[1], static_cast<uint64_t>(round) + 1);
		}
		close(fds[1]);
		// The child is killed after a random number of synced steps, at a random point
		// of the next one.
		const unsigned target = 5 + rnd() % 60;
		bool killed = false;
		std::map<uint32_t, CrashRec> synced;
		std::optional<CrashRec> pending;
		unsigned steps = 0;
		for (;;) {
			if (!killed && steps >= target) {
				std::this_thread::sleep_for(
				    std::chrono::microseconds(rnd() % 20000));
				ASSERT_EQ(kill(pid, SIGKILL), 0);
				killed = true;
			}
			CrashRec r;
			if (read(fds[0], &r, sizeof r) != sizeof r)
				break;
			pending = r;
			char done;
			if (read(fds[0], &done, 1) != 1)
				break;
			synced[r.head] = r;
			pending.reset();
			steps++;
		}
		if (!killed)
			kill(pid, SIGKILL);
		int status = 0;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		ASSERT_TRUE(killed && WIFSIGNALED(status)) << "child ended by itself: " << status;
		close(fds[0]);
		ASSERT_TRUE(b.fx.Start()) << "round " << round << ": " << b.fx.dev.LastError();
		b.sm = b.fx.sm;
		for (const auto &[head, r] : synced) {
			std::string why;
			if (pending && pending->head == head && Holds(b.sm, *pending, &why))
				continue;  // the change in flight made it
			EXPECT_TRUE(Holds(b.sm, r, &why))
			    << "round " << round << " slot " << head << ": " << why;
		}
		CheckTable(b.sm, round);
		b.Stop();
	}
}

}  // namespace

namespace {

// ---- Misuse ends the process --------------------------------------------------------------

struct MisuseCase {
	const char *name;
	std::function<void(ObjBook &, dux4f_obj *)> run;
	const char *text;  // part of the assertion report
};

const std::vector<MisuseCase> kMisuse = {
    {"extra_type_past_254",
     [](ObjBook &b, dux4f_obj *o) { DUX4L_obj_extra_reserve(b.sm, o, 255, 1, nullptr); },
     "type <= DUX4F_OBJEXTRA_TYPE_MAX"},
    {"extra_of_length_0",
     [](ObjBook &b, dux4f_obj *o) { DUX4L_obj_extra_reserve(b.sm, o, 1, 0, nullptr); }, "len > 0"},
    {"count_of_position_16", [](ObjBook &b, dux4f_obj *) { DUX4L_obj_count(b.sm, 16); },
     "store_id < DUX4F_BOOK_MAX_STORES"},
    {"alloc_min_0", [](ObjBook &b, dux4f_obj *o) { DUX4L_obj_alloc(b.sm, o, 0, 4096, 0, nullptr); },
     "min > 0"},
    {"alloc_min_above_size",
     [](ObjBook &b, dux4f_obj *o) { DUX4L_obj_alloc(b.sm, o, 8193, 8192, 0, nullptr); },
     "min <= size"},
    {"a_continuation_is_no_object",
     [](ObjBook &b, dux4f_obj *o) {
	     Keys keys(5);
	     DUX4L_obj_qtag_set(b.sm, o, &keys.list, nullptr);
	     auto *cont = reinterpret_cast<dux4f_obj *>(DUX4L_slot(b.sm, o->hdr.chain_next));
	     DUX4L_obj_commit(b.sm, cont, nullptr);
     },
     "dux4l_sm_checkslot"},
    {"trim_past_the_extent_size",
     [](ObjBook &b, dux4f_obj *o) {
	     DUX4L_obj_alloc(b.sm, o, 2 * 4096, 2 * 4096, -1, nullptr);
	     DUX4L_obj_trim_last_alloc(b.sm, o, 0, 2);  // the bound: nothing changes
	     DUX4L_obj_trim_last_alloc(b.sm, o, 0, 3);
     },
     "newsize_by4k <= size"},
    {"trim_at_another_offset",
     [](ObjBook &b, dux4f_obj *o) {
	     DUX4L_obj_alloc(b.sm, o, 2 * 4096, 2 * 4096, -1, nullptr);
	     DUX4L_obj_trim_last_alloc(b.sm, o, 1, 1);
     },
     "alloc_objoff_by4k == total - size"},
};

class Misuse : public ::testing::TestWithParam<MisuseCase> {};

TEST_P(Misuse, IsAnAssertionFailure)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(
	    {
		    ObjBook b;
		    if (!b.Start())
			    _exit(0);
		    dux4f_obj *o = DUX4L_obj_new(b.sm, 1, b.unique, nullptr);
		    if (o == nullptr)
			    _exit(0);
		    GetParam().run(b, o);
		    _exit(0);
	    },
	    GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Objects, Misuse, ::testing::ValuesIn(kMisuse),
			 [](const ::testing::TestParamInfo<MisuseCase> &i) {
				 return i.param.name;
			 });

}  // namespace

namespace {

// ---- Restart ------------------------------------------------------------------------------

// Writes what is journalled, stops the book and starts it again with fresh counters.
bool SyncAndRestart(ObjBook &b)
{
	if (DUX4L_slotmachine_sync(b.sm) != 0)
		return false;
	b.Stop();
	b.fx.counters = dux4test::CounterSets{};
	return b.Start();
}

std::vector<dux4f_obj *> AllObjects(dux4l_slotmachine *sm)
{
	std::vector<dux4f_obj *> objs;
	DUX4L_obj_iterate(
	    sm, -1,
	    [](dux4f_obj *o, void *priv) {
		    static_cast<std::vector<dux4f_obj *> *>(priv)->push_back(o);
	    },
	    &objs);
	return objs;
}

// The start rebuilds the vary library from the chains that objects name and deletes a
// chain that no object names (its object never reached the journal).
TEST(Restart, VarySpecsComeBackAndAChainNoObjectNamesIsDeleted)
{
	ObjBook b;
	ASSERT_TRUE(b.Start());
	dux4f_obj *a = b.New(1), *c = b.New(2), *lost = b.New(3);
	Keys keys(6, 77);
	ASSERT_EQ(DUX4L_obj_qtag_set(b.sm, a, &keys.list, nullptr), 0);
	const std::string shared = Pattern(200, 4);
	for (dux4f_obj *o : {a, c}) {
		ASSERT_EQ(DUX4L_obj_set_varyspec(b.sm, o, shared.data(), 200), 0);
		DUX4L_obj_commit(b.sm, o, nullptr);
	}
	ASSERT_EQ(DUX4L_obj_set_varyspec(b.sm, lost, "never committed", 15), 0);
	const uint32_t lost_vary = lost->vary_slotidx;
	ASSERT_TRUE(SyncAndRestart(b)) << b.fx.dev.LastError();
	const std::vector<dux4f_obj *> objs = AllObjects(b.sm);
	ASSERT_EQ(objs.size(), 2u);
	EXPECT_EQ(b.fx.counters.book.g_objects, 2u);
	EXPECT_EQ(b.fx.counters.book.g_varyspec, 1u);
	for (dux4f_obj *o : objs) {
		const dux4l_varylib_entry *e = DUX4L_obj_get_varyspec(b.sm, o);
		ASSERT_NE(e, nullptr);
		EXPECT_EQ(e->refcnt, 2u);
		EXPECT_EQ(std::string(reinterpret_cast<const char *>(e->spec), e->len), shared);
	}
	ASSERT_EQ(DUX4L_slotmachine_sync(b.sm), 0);
	EXPECT_EQ(DUX4L_slot_c(b.sm, lost_vary)->hdr.type, DUX4F_SLOT_FREE);
	// The qtags came back into the index.
	dux4l_qtag_iter_ctx ctx;
	DUX4L_qtag_iter_prep(b.sm, &ctx, keys.keys[5].key.hash.bytes, DUX4F_QTAG_LEN);
	dux4test::QtagWalkRecorder rec;
	EXPECT_EQ(DUX4L_qtag_iter(b.sm, &ctx, dux4test::QtagWalkRecorder::Callback, &rec), 0);
	EXPECT_EQ(rec.hits.size(), 1u);
	// Both users go; the second one takes the chain with it.
	for (dux4f_obj *o : objs)
		DUX4L_obj_delete(b.sm, &o);
	EXPECT_EQ(b.fx.counters.book.g_varyspec, 0u);
	EXPECT_EQ(b.fx.counters.book.g_qtag_keys, 0u);
}

// 64 segments on a 10 MB store give segments of 39 units and a last one of 102 (chunks of
// 16 KB count towards the reserve, so the allocator maps such small segments). Objects whose extents lie far into that last segment take more space,
// come back from a restart unchanged and give all their space back when deleted.
TEST(Restart, ExtentsFarIntoALongLastSegmentComeBackAndGoAway)
{
	ObjBook b({}, {{"segments_minimum", "64"}, {"reserve_minchunksize", "16k"}});
	ASSERT_TRUE(b.Start());
	const dux4l_sm_store &s = *b.sm->stores[0].sms;
	ASSERT_EQ(s.n_segs, 64u);
	ASSERT_GT(s.segs[s.n_segs - 1].size_by4k, 2 * s.segsize_by4k);
	// An extent starting here lies more than one segment size into the last segment.
	const uint64_t far = (s.n_segs + 1) * s.segsize_by4k;
	using Extents = std::vector<std::pair<uint64_t, uint64_t>>;
	const auto extents_of = [&b](dux4f_obj *o) {
		Extents out;
		for (size_t at = 0;;) {
			const dux4l_objalloc a = DUX4L_obj_find_alloc(b.sm, o, at * DUX4F_PAGE);
			if (a.alloc == nullptr)
				return out;
			const uint64_t off = a.alloc->ext.off_by4k, size = a.alloc->ext.size_by4k;
			out.emplace_back(off, size);
			at += size;
		}
	};
	std::map<uint64_t, Extents> stored;
	bool reached = false, full = false;
	for (uint64_t n = 1; !reached && !full; n++) {
		dux4f_obj *o = b.New(n);
		// A second extent first counts the segments of the object's first one.
		for (int i = 0; i < 2 && !full; i++) {
			const dux4l_objalloc a =
			    DUX4L_obj_alloc(b.sm, o, DUX4F_PAGE, 8 * DUX4F_PAGE, 2.0, nullptr);
			full = a.alloc == nullptr;
			if (!full)
				reached |= a.alloc->ext.off_by4k >= far;
		}
		DUX4L_obj_commit(b.sm, o, nullptr);
		stored[n] = extents_of(o);
	}
	ASSERT_TRUE(reached);
	const uint64_t used = b.fx.counters.store[0].g_bytes_used;
	ASSERT_TRUE(SyncAndRestart(b)) << b.fx.dev.LastError();
	std::vector<dux4f_obj *> objs = AllObjects(b.sm);
	ASSERT_EQ(objs.size(), stored.size());
	for (dux4f_obj *o : objs)
		EXPECT_EQ(extents_of(o), stored[o->zxid]) << "object " << o->zxid;
	EXPECT_EQ(b.fx.counters.store[0].g_bytes_used, used);
	for (dux4f_obj *o : objs)
		DUX4L_obj_delete(b.sm, &o);
	EXPECT_EQ(b.fx.counters.store[0].g_bytes_used, 0u);
}

}  // namespace

// A head update journals the head alone. When the object grew a continuation since its
// last commit, the head names a slot the journal never got; the object, synced before,
// must still come back, with or without the new continuation.
TEST(Restart, AHeadUpdatedAfterItsChainGrewComesBack)
{
	ObjBook b;
	ASSERT_TRUE(b.Start());
	dux4f_obj *obj = b.New(11);
	ASSERT_NE(DUX4L_obj_alloc(b.sm, obj, 4096, 4096, -1, nullptr).alloc, nullptr);
	DUX4L_obj_commit(b.sm, obj, nullptr);
	ASSERT_EQ(DUX4L_slotmachine_sync(b.sm), 0);
	for (unsigned i = 0; i < 8 && b.ChainLength(obj) < 2; i++)
		ASSERT_NE(DUX4L_obj_alloc(b.sm, obj, 4096, 4096, -1, nullptr).alloc, nullptr);
	ASSERT_EQ(b.ChainLength(obj), 2u);
	obj->ttl = 5;
	DUX4L_obj_update(b.sm, obj, nullptr);
	ASSERT_TRUE(SyncAndRestart(b)) << b.fx.dev.LastError();
	const std::vector<dux4f_obj *> objs = AllObjects(b.sm);
	ASSERT_EQ(objs.size(), 1u);
	EXPECT_EQ(objs[0]->zxid, 11u);
	EXPECT_EQ(objs[0]->ttl, 5);
}

// A request that needs a new continuation and then fails waits for space meanwhile; the
// journal thread writes the head, updated just before, naming the new continuation, and
// so copies that continuation, which it learnt of through the link alone. The
// continuation is given back, and the object, synced before, must still come back.
TEST(RestartThreads, AFailedRequestGivesBackAContinuationAHeadOnDiskNamed)
{
	ObjBook b;
	ASSERT_TRUE(b.Start(false));
	dux4l_sm_alloc_prepare(b.sm->stores[0].sms);
	dux4f_obj *obj = b.New(12);
	Keys keys(DUX4F_OBJ_DATA_MAX);
	ASSERT_EQ(DUX4L_obj_qtag_set(b.sm, obj, &keys.list, nullptr), 0);
	DUX4L_obj_commit(b.sm, obj, nullptr);
	ASSERT_EQ(DUX4L_slotmachine_sync(b.sm), 0);
	obj->ttl = 6;
	DUX4L_obj_update(b.sm, obj, nullptr);
	// Nothing is mapped: the request waits past the journal's wait for a fuller page.
	EXPECT_EQ(DUX4L_obj_alloc(b.sm, obj, 4096, 4096, 0.5, nullptr).alloc, nullptr);
	EXPECT_EQ(obj->hdr.chain_next, DUX4F_SLOTCHAIN_END);
	ASSERT_TRUE(SyncAndRestart(b)) << b.fx.dev.LastError();
	const std::vector<dux4f_obj *> objs = AllObjects(b.sm);
	ASSERT_EQ(objs.size(), 1u);
	EXPECT_EQ(objs[0]->zxid, 12u);
	EXPECT_EQ(objs[0]->ttl, 6);
}
