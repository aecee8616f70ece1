// The qtag index on a started book, against a model of which slot carries which qtag:
// objects are laid out by hand (head and continuation slots with qtag entries), registered,
// deregistered, imported and walked; the trees are checked for order and balance.
#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "dux4/dux4l_qtag.h"
#include "dux4book.h"
#include "index/qtag.h"
#include "slot/sm.h"

namespace {

using dux4test::BookFixture;
using dux4test::TempDir;

using Key = std::pair<uint64_t, uint64_t>;  // the qtag's two hash words
using Hit = std::pair<uint32_t, unsigned>;  // slot index, key number

dux4f_qtag Qtag(const Key &k)
{
	dux4f_qtag q;
	q.hash.uint64[0] = k.first;
	q.hash.uint64[1] = k.second;
	return q;
}

// An object as laid out in the slots: its head, its continuations, and each qtag with the
// slot and key number that hold it.
struct Obj {
	uint32_t head;
	std::vector<uint32_t> conts;
	std::vector<std::pair<Key, Hit>> qtags;
};

class QtagBook {
public:
	explicit QtagBook(const std::string &name,
			  std::vector<std::pair<const char *, const char *>> settings = {})
	    : dir(name), fx(dir, std::move(settings))
	{
	}
	bool Start() { return fx.Create() && fx.Start(); }
	dux4l_slotmachine *sm() { return fx.sm; }

	// Head and continuations holding `keys` in chain order (head 0..3, then 9 per
	// continuation), plus `extra_conts` continuations without qtags. Not registered.
	Obj Make(const std::vector<Key> &keys, unsigned extra_conts = 0)
	{
		Obj o;
		const int head = dux4l_sm_slot_new(sm(), DUX4F_SLOT_OBJ, -1, -1, nullptr);
		EXPECT_GE(head, 0);
		o.head = static_cast<uint32_t>(head);
		dux4f_obj *obj = DUX4L_slot_obj(sm(), o.head);
		size_t k = 0;
		for (; k < keys.size() && k < DUX4F_OBJ_DATA_MAX; k++) {
			obj->objdata[k].qtag = Qtag(keys[k]);
			o.qtags.push_back({keys[k], {o.head, static_cast<unsigned>(k)}});
		}
		obj->n_qtag = static_cast<uint8_t>(k) & 0xf;
		uint32_t prev = o.head;
		auto add_cont = [&]() {
			const int c = dux4l_sm_slot_new(sm(), DUX4F_SLOT_CONT, head,
							static_cast<int>(prev), nullptr);
			EXPECT_GE(c, 0);
			prev = static_cast<uint32_t>(c);
			o.conts.push_back(prev);
			return DUX4L_slot_cont(sm(), prev);
		};
		while (k < keys.size()) {
			dux4f_cont *cont = add_cont();
			unsigned i = 0;
			for (; k < keys.size() && i < DUX4F_CONT_DATA_MAX; i++, k++) {
				cont->contdata[i].qtag = Qtag(keys[k]);
				o.qtags.push_back({keys[k], {prev, i}});
			}
			cont->n_qtag = static_cast<uint8_t>(i) & 0xf;
		}
		for (unsigned i = 0; i < extra_conts; i++)
			add_cont()->n_alloc = 1;
		return o;
	}
	void Register(const Obj &o)
	{
		dux4l_sm_qtag_register(sm(), DUX4L_slot_obj(sm(), o.head),
				       static_cast<uint32_t>(o.qtags.size()));
	}
	void Deregister(const Obj &o)
	{
		dux4l_sm_qtag_deregister(sm(), DUX4L_slot_obj(sm(), o.head));
	}

	uint64_t Keys() const
	{
		return __atomic_load_n(&fx.counters.book.g_qtag_keys, __ATOMIC_SEQ_CST);
	}

	TempDir dir;
	BookFixture fx;
};

struct Walk {
	std::vector<Hit> hits;
	int stop_at = -1;  // answer `answer` on this hit (0-based)
	int answer = 0;
};

int Collect(uint32_t slotidx, unsigned keyno, void *priv)
{
	auto *w = static_cast<Walk *>(priv);
	w->hits.push_back({slotidx, keyno});
	return static_cast<int>(w->hits.size()) - 1 == w->stop_at ? w->answer : 0;
}

std::vector<Hit> WalkAll(dux4l_slotmachine *sm, const void *hash, size_t len)
{
	dux4l_qtag_iter_ctx ctx;
	DUX4L_qtag_iter_prep(sm, &ctx, hash, len);
	Walk w;
	EXPECT_EQ(DUX4L_qtag_iter(sm, &ctx, Collect, &w), 0);
	std::sort(w.hits.begin(), w.hits.end());
	return w.hits;
}

std::vector<Hit> WalkAll(dux4l_slotmachine *sm, const Key &k)
{
	const dux4f_qtag q = Qtag(k);
	return WalkAll(sm, q.hash.bytes, sizeof q.hash.bytes);
}

// The index order with each side's qtag read from its own reference.
int OwnKeyCmp(void *priv, uint32_t ref, uint32_t tree_ref)
{
	auto *sm = static_cast<dux4l_slotmachine *>(priv);
	dux4l_qtag_cmp_tree_ctx ctx = {sm, dux4l_qtag_from_ref(sm, ref)};
	return dux4l_qtag_cmp_tree(&ctx, ref, tree_ref);
}

// Every root's tree in order and balanced, its count equal to its tree, and every
// reference in the root its slot and qtag select; the total.
uint64_t VerifyRoots(dux4l_slotmachine *sm)
{
	auto *qi = sm->qtags.qtag_int;
	uint64_t total = 0;
	for (uint32_t r = 0; r < sm->qtags.n_roots; r++) {
		dux4l_sm_qtag_root *root = &qi->roots[r];
		ZSYNC_mtx_lock(&root->mtx);
		dux4l_qtree q;
		DUX4L_qtree_init(&q, qi->forest);
		DUX4L_qtree_root(&q, &root->qtree_root);
		DUX4L_qtree_verify(&q, OwnKeyCmp, sm);
		uint32_t n = 0;
		for (uint32_t ref = DUX4L_qtree_min(&q); ref != DUX4L_QTREE_NIL;
		     ref = DUX4L_qtree_next(&q), n++)
			EXPECT_EQ(dux4l_sm_qtag_rootno(sm, ref / 9, dux4l_qtag_from_ref(sm, ref)),
				  r)
			    << "ref " << ref;
		EXPECT_EQ(n, root->n_refs) << "root " << r;
		DUX4L_qtree_fini(&q);
		ZSYNC_mtx_unlock(&root->mtx);
		total += n;
	}
	return total;
}

// The references of a model as the walk must report them.
std::map<Key, std::vector<Hit>> ModelOf(const std::vector<Obj> &objs)
{
	std::map<Key, std::vector<Hit>> m;
	for (const Obj &o : objs)
		for (const auto &kh : o.qtags)
			m[kh.first].push_back(kh.second);
	for (auto &e : m)
		std::sort(e.second.begin(), e.second.end());
	return m;
}

// ---- Root selection --------------------------------------------------------------------

struct BitsCase {
	unsigned key_bits, slot_bits;
};

class QtagBits : public ::testing::TestWithParam<BitsCase> {};

// Every split of the bits up to the sum 20 builds 2^sum roots; a qtag's references land
// in the root of its key bits and each holding slot's own low bits, and a walk finds them
// across the whole block of its key.
TEST_P(QtagBits, RootsAndWalkCoverTheKeysBlock)
{
	const BitsCase c = GetParam();
	const std::string kb = std::to_string(c.key_bits), sb = std::to_string(c.slot_bits);
	QtagBook b("qtag-bits", {{"qtag_key_bits", kb.c_str()}, {"qtag_slot_bits", sb.c_str()}});
	ASSERT_TRUE(b.Start());
	dux4l_slotmachine *sm = b.sm();
	ASSERT_EQ(sm->qtags.n_roots, 1u << (c.key_bits + c.slot_bits));
	const Key k{0x123456789abcdef1ull, 7};
	std::vector<Obj> objs;
	for (unsigned i = 0; i < 6; i++) {
		objs.push_back(b.Make(std::vector<Key>(i == 5 ? 6 : 1, k)));
		b.Register(objs.back());
	}
	const uint32_t kmask = c.key_bits == 0 ? 0 : (1u << c.key_bits) - 1;
	const uint32_t smask = c.slot_bits == 0 ? 0 : (1u << c.slot_bits) - 1;
	const dux4f_qtag q = Qtag(k);
	for (const Obj &o : objs)
		for (const auto &kh : o.qtags)
			EXPECT_EQ(dux4l_sm_qtag_rootno(sm, kh.second.first, &q),
				  (kh.second.first & smask) |
				      ((static_cast<uint32_t>(k.first) & kmask) << c.slot_bits));
	EXPECT_EQ(WalkAll(sm, k), ModelOf(objs)[k]);
	EXPECT_EQ(VerifyRoots(sm), 11u);
	EXPECT_TRUE(WalkAll(sm, Key{k.first, 8}).empty());
}

INSTANTIATE_TEST_SUITE_P(Bounds, QtagBits,
			 ::testing::Values(BitsCase{0, 0}, BitsCase{8, 7}, BitsCase{20, 0},
					   BitsCase{0, 20}, BitsCase{13, 7}, BitsCase{1, 19}),
			 [](const auto &info) {
				 return "key" + std::to_string(info.param.key_bits) + "_slot" +
					std::to_string(info.param.slot_bits);
			 });

// One past the sum: the configuration refuses the book, and the index asserts it when
// handed such a book anyway.
TEST(QtagBitsDeath, SumOfTwentyOneIsRefused)
{
	QtagBook b("qtag-bits21", {{"qtag_key_bits", "12"}, {"qtag_slot_bits", "9"}});
	EXPECT_EQ(DUX4L_conf_book_validate(b.fx.dev.target(), b.fx.dev.book), DUX4L_ERR);
	EXPECT_NE(b.fx.dev.LastError().find("exceeds 20"), std::string::npos)
	    << b.fx.dev.LastError();

	QtagBook ok("qtag-bits20", {{"qtag_key_bits", "12"}, {"qtag_slot_bits", "8"}});
	ASSERT_TRUE(ok.Start());
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(
	    {
		    dux4l_slotmachine *sm = ok.sm();
		    dux4l_sm_qtag_stop(sm);
		    dux4l_sm_qtag_cleanup(sm);
		    ok.fx.book->conf->qtag_slot_bits = 9;
		    dux4l_sm_qtag_init(sm);
	    },
	    "DUX4L_QTAG_BITS_MAX");
}

// ---- Register, deregister, walk --------------------------------------------------------

// Random objects of 0 to 22 qtags drawn from a small pool (so qtags repeat within and
// across objects), registered and half of them deregistered, walked against the model.
TEST(Qtag, RegisterDeregisterWalkAgainstModel)
{
	QtagBook b("qtag-model", {{"qtag_key_bits", "2"}, {"qtag_slot_bits", "2"}});
	ASSERT_TRUE(b.Start());
	std::mt19937_64 rng(14);
	std::vector<Key> pool;
	for (unsigned i = 0; i < 12; i++)
		pool.push_back({rng(), rng() % 3});
	pool.push_back({pool[0].first, pool[0].second + 100});  // first word shared
	std::vector<Obj> live;
	for (unsigned i = 0; i < 120; i++) {
		std::vector<Key> keys(rng() % 23);
		for (Key &k : keys)
			k = pool[rng() % pool.size()];
		live.push_back(b.Make(keys, rng() % 2));
		b.Register(live.back());
		if (rng() % 2 == 0) {
			const size_t victim = rng() % live.size();
			b.Deregister(live[victim]);
			live.erase(live.begin() + static_cast<ptrdiff_t>(victim));
		}
	}
	const auto model = ModelOf(live);
	uint64_t n = 0;
	for (const Key &k : pool) {
		const auto it = model.find(k);
		EXPECT_EQ(WalkAll(b.sm(), k), it == model.end() ? std::vector<Hit>{} : it->second);
	}
	for (const auto &e : model)
		n += e.second.size();
	EXPECT_EQ(VerifyRoots(b.sm()), n);
	EXPECT_EQ(b.Keys(), n);
	for (const Obj &o : live)
		b.Deregister(o);
	EXPECT_EQ(VerifyRoots(b.sm()), 0u);
	EXPECT_EQ(b.Keys(), 0u);
	EXPECT_EQ(b.fx.counters.book.g_qtag_nodes, 0u);
	EXPECT_GT(b.fx.counters.book.g_qtag_bytes, 0u);
}

// The slot holding the entry names the reference: a qtag in one object's head and in
// another's second continuation is reported with each slot's own index and key number.
TEST(Qtag, ContinuationQtagsReportTheirOwnSlot)
{
	QtagBook b("qtag-cont");
	ASSERT_TRUE(b.Start());
	const Key shared{42, 43};
	std::vector<Key> filler;
	for (uint64_t i = 0; i < 21; i++)
		filler.push_back({1000 + i, 0});
	std::vector<Key> long_keys = filler;  // 4 head + 9 + 8, then the shared one at 8
	long_keys.push_back(shared);
	const Obj a = b.Make({{7, 7}, shared});
	const Obj c = b.Make(long_keys);
	b.Register(a);
	b.Register(c);
	ASSERT_EQ(c.conts.size(), 2u);
	const std::vector<Hit> want = {{a.head, 1}, {c.conts[1], 8}};
	std::vector<Hit> sorted = want;
	std::sort(sorted.begin(), sorted.end());
	EXPECT_EQ(WalkAll(b.sm(), shared), sorted);
	EXPECT_EQ(WalkAll(b.sm(), filler[4]), (std::vector<Hit>{{c.conts[0], 0}}));
	EXPECT_EQ(b.Keys(), 24u);
	b.Deregister(c);
	EXPECT_EQ(WalkAll(b.sm(), shared), (std::vector<Hit>{{a.head, 1}}));
	EXPECT_EQ(b.Keys(), 2u);
}

// No qtag in the head: nothing is registered or deregistered, continuations or not.
TEST(Qtag, HeadWithoutQtagsRegistersNothing)
{
	QtagBook b("qtag-none");
	ASSERT_TRUE(b.Start());
	const Obj o = b.Make({}, 2);
	DUX4L_slot_cont(b.sm(), o.conts[1])->n_qtag = 1;  // ignored: the head holds none
	b.Register(o);
	EXPECT_EQ(b.Keys(), 0u);
	b.Deregister(o);
	EXPECT_EQ(VerifyRoots(b.sm()), 0u);
}

// A hash of 8 bytes is padded with zeros; longer hashes are cut to 16 bytes.
TEST(Qtag, ShortHashIsZeroPaddedAndLongHashCut)
{
	QtagBook b("qtag-pad");
	ASSERT_TRUE(b.Start());
	const uint64_t w0 = 0x1122334455667788ull;
	const Obj padded = b.Make({{w0, 0}});
	const Obj full = b.Make({{w0, 9}});
	b.Register(padded);
	b.Register(full);
	EXPECT_EQ(WalkAll(b.sm(), &w0, 8), (std::vector<Hit>{{padded.head, 0}}));
	uint64_t longer[3] = {w0, 9, 0xdeadbeef};
	EXPECT_EQ(WalkAll(b.sm(), longer, sizeof longer), (std::vector<Hit>{{full.head, 0}}));
}

// ---- Resumed walks ---------------------------------------------------------------------

// A callback's non-zero answer is returned and the next call goes on after the slot it
// answered for: with one root (the order is the tree's) and with the hits spread over a
// block of roots; with the sought qtag last in its trees (a stop on a root's last hit
// leaves no next reference) and first (the next reference is another qtag's, of an object
// whose sought reference was reported already).
TEST(Qtag, WalkResumesAfterTheSlotThatStoppedIt)
{
	const Key k{5, 5};
	const std::vector<std::vector<Key>> layouts = {{{4, 4}, k, {5, 4}}, {k, {6, 6}, {5, 6}}};
	for (const char *slot_bits : {"0", "3"})
		for (const std::vector<Key> &layout : layouts) {
			SCOPED_TRACE(std::string(slot_bits) +
				     (layout[0] == k ? " first" : " last"));
			QtagBook b("qtag-resume",
				   {{"qtag_key_bits", "0"}, {"qtag_slot_bits", slot_bits}});
			ASSERT_TRUE(b.Start());
			for (unsigned i = 0; i < 12; i++)
				b.Register(b.Make(layout));
			const std::vector<Hit> all = WalkAll(b.sm(), k);
			ASSERT_EQ(all.size(), 12u);
			for (int stop_at = 0; stop_at < 12; stop_at++) {
				dux4l_qtag_iter_ctx ctx;
				DUX4L_qtag_iter_prep(b.sm(), &ctx, &k, sizeof k);
				Walk w;
				w.stop_at = stop_at;
				w.answer = 7;
				ASSERT_EQ(DUX4L_qtag_iter(b.sm(), &ctx, Collect, &w), 7);
				ASSERT_EQ(w.hits.size(), static_cast<size_t>(stop_at) + 1);
				Walk rest;
				ASSERT_EQ(DUX4L_qtag_iter(b.sm(), &ctx, Collect, &rest), 0);
				std::vector<Hit> seen = w.hits;
				seen.insert(seen.end(), rest.hits.begin(), rest.hits.end());
				std::sort(seen.begin(), seen.end());
				EXPECT_EQ(seen, all) << "stopped at " << stop_at;
				EXPECT_EQ(DUX4L_qtag_iter(b.sm(), &ctx, Collect, &rest), 0);
			}
		}
}

// The reference after the one reported is removed before the walk resumes: the walk goes
// on with the one after it.
TEST(Qtag, ResumedWalkSkipsAReferenceRemovedMeanwhile)
{
	QtagBook b("qtag-resume-del", {{"qtag_key_bits", "0"}, {"qtag_slot_bits", "0"}});
	ASSERT_TRUE(b.Start());
	const Key k{9, 9};
	std::vector<Obj> objs;
	for (unsigned i = 0; i < 4; i++) {
		objs.push_back(b.Make({k}));
		b.Register(objs.back());
	}
	dux4l_qtag_iter_ctx ctx;
	DUX4L_qtag_iter_prep(b.sm(), &ctx, &k, sizeof k);
	Walk w;
	w.stop_at = 0;
	w.answer = 1;
	ASSERT_EQ(DUX4L_qtag_iter(b.sm(), &ctx, Collect, &w), 1);
	const uint32_t first = w.hits[0].first;
	std::vector<uint32_t> order;
	for (const Obj &o : objs)
		order.push_back(o.head);
	std::sort(order.begin(), order.end());
	ASSERT_EQ(first, order[0]);  // one tree, ordered by reference
	b.Deregister(objs[1]);       // heads are taken lowest first: order[1]
	Walk rest;
	ASSERT_EQ(DUX4L_qtag_iter(b.sm(), &ctx, Collect, &rest), 0);
	EXPECT_EQ(rest.hits, (std::vector<Hit>{{order[2], 0}, {order[3], 0}}));
}

// ---- Stop ------------------------------------------------------------------------------

struct StopInWalk {
	dux4l_slotmachine *sm;
	unsigned calls = 0;
};

int StopOnFirst(uint32_t, unsigned, void *priv)
{
	auto *s = static_cast<StopInWalk *>(priv);
	if (s->calls++ == 0)
		DUX4L_slotmachine_stop(s->sm);
	return 0;
}

// A stop during a walk ends it before the next slot; afterwards walks return -1, the
// report prints only the stopped line, and register and deregister still work.
TEST(Qtag, StoppedIndexRefusesWalks)
{
	QtagBook b("qtag-stop", {{"qtag_key_bits", "0"}, {"qtag_slot_bits", "0"}});
	ASSERT_TRUE(b.Start());
	const Key k{3, 3};
	std::vector<Obj> objs;
	for (unsigned i = 0; i < 3; i++) {
		objs.push_back(b.Make({k}));
		b.Register(objs.back());
	}
	const Obj late = b.Make({k});  // slots are not handed out once stopped
	dux4l_qtag_iter_ctx ctx;
	DUX4L_qtag_iter_prep(b.sm(), &ctx, &k, sizeof k);
	StopInWalk s{b.sm()};
	EXPECT_EQ(DUX4L_qtag_iter(b.sm(), &ctx, StopOnFirst, &s), -1);
	EXPECT_EQ(s.calls, 1u);
	EXPECT_EQ(DUX4L_qtag_iter(b.sm(), &ctx, StopOnFirst, &s), -1);
	EXPECT_EQ(s.calls, 1u);

	zsb *sb = ZSB_new(nullptr, nullptr, 0, ZSB_GROWABLE);
	DUX4L_qtag_debug_roots(b.sm(), sb);
	ASSERT_EQ(ZSB_finish(sb), 0);
	EXPECT_STREQ(ZSB_data(sb), "Qtag subsystem is stopped\n");
	ZSB_delete(sb);

	b.Deregister(objs[0]);
	b.Register(late);
	EXPECT_EQ(b.Keys(), 3u);
	EXPECT_EQ(VerifyRoots(b.sm()), 3u);
}

// ---- Import ----------------------------------------------------------------------------

// References handed over unsorted build every root's tree: walks, counters and later
// deregistration agree with the model.
// Both import forms: the references alone (the hashes read back from the slots) and with
// copies of their hashes. Keys share their first word, or both, so that the order rests on
// the second word and on the reference itself.
TEST(Qtag, ImportOfUnsortedReferences)
{
	for (const bool keyed : {false, true}) {
		SCOPED_TRACE(keyed ? "with hash copies" : "references alone");
		QtagBook b(keyed ? "qtag-import-keyed" : "qtag-import",
			   {{"qtag_key_bits", "1"}, {"qtag_slot_bits", "2"}});
		ASSERT_TRUE(b.Start());
		dux4l_slotmachine *sm = b.sm();
		std::mt19937_64 rng(15);
		std::vector<Key> pool = {{1, 1}, {1, 2}, {2, 1}, {3, 3}, {4, 4}};
		std::vector<Obj> objs;
		std::map<uint32_t, std::vector<dux4l_qtag_keyed_ref>> per_root;
		for (unsigned i = 0; i < 60; i++) {
			std::vector<Key> keys(1 + rng() % 15);
			for (Key &k : keys)
				k = pool[rng() % pool.size()];
			objs.push_back(b.Make(keys));
			for (const auto &kh : objs.back().qtags) {
				const dux4f_qtag q = Qtag(kh.first);
				const uint32_t root = dux4l_sm_qtag_rootno(sm, kh.second.first, &q);
				per_root[root].push_back({{kh.first.first, kh.first.second},
							  kh.second.first * 9 + kh.second.second,
							  root});
			}
		}
		uint64_t n = 0;
		for (auto &e : per_root) {
			std::shuffle(e.second.begin(), e.second.end(), rng);
			const auto count = static_cast<uint32_t>(e.second.size());
			n += count;
			std::vector<uint32_t> refs(count);
			for (uint32_t i = 0; i < count; i++)
				refs[i] = e.second[i].ref;
			if (keyed)
				dux4l_sm_qtag_import_keyed(sm, e.first, count, e.second.data(),
							   refs.data());
			else
				dux4l_sm_qtag_import(sm, e.first, count, refs.data());
		}
		if (keyed)
			dux4l_sm_qtag_import_keyed(sm, 0, 0, nullptr, nullptr);
		else
			dux4l_sm_qtag_import(sm, 0, 0, nullptr);
		EXPECT_EQ(b.Keys(), n);
		EXPECT_EQ(VerifyRoots(sm), n);
		const auto model = ModelOf(objs);
		for (const Key &k : pool)
			EXPECT_EQ(WalkAll(sm, k), model.at(k));
		for (const Obj &o : objs)
			b.Deregister(o);
		EXPECT_EQ(b.Keys(), 0u);
		EXPECT_EQ(VerifyRoots(sm), 0u);
	}
}

// ---- Root report -----------------------------------------------------------------------

std::string Report(dux4l_slotmachine *sm)
{
	zsb *sb = ZSB_new(nullptr, nullptr, 0, ZSB_GROWABLE);
	DUX4L_qtag_debug_roots(sm, sb);
	EXPECT_EQ(ZSB_finish(sb), 0);
	std::string s = ZSB_data(sb);
	ZSB_delete(sb);
	return s;
}

// Fewer than 50 roots: every root, by count descending then root ascending.
TEST(Qtag, RootReportListsEveryRootWhenFewerThanFifty)
{
	QtagBook b("qtag-report", {{"qtag_key_bits", "2"}, {"qtag_slot_bits", "0"}});
	ASSERT_TRUE(b.Start());
	// Key word 0 picks the root: two in root 2, one in root 1.
	b.Register(b.Make({{2, 0}, {6, 0}}));
	b.Register(b.Make({{1, 0}}));
	EXPECT_EQ(Report(b.sm()), "Top 50 Qtag roots:\n"
				  "Root  2: 2 keys\n"
				  "Root  1: 1 keys\n"
				  "Root  0: 0 keys\n"
				  "Root  3: 0 keys\n");
}

// More roots than 50: exactly 50 rows.
TEST(Qtag, RootReportStopsAtFifty)
{
	QtagBook b("qtag-report50", {{"qtag_key_bits", "3"}, {"qtag_slot_bits", "3"}});
	ASSERT_TRUE(b.Start());
	b.Register(b.Make({{63 >> 3, 0}}));  // key bits 7 into roots 56..63
	const std::string r = Report(b.sm());
	EXPECT_EQ(std::count(r.begin(), r.end(), '\n'), 51);
	EXPECT_EQ(r.rfind("Top 50 Qtag roots:\nRoot ", 0), 0u) << r;
	EXPECT_NE(r.find(": 1 keys\nRoot  0: 0 keys\nRoot  1: 0 keys\n"), std::string::npos) << r;
	EXPECT_NE(r.find("Root 48: 0 keys\n"), std::string::npos) << r;
	EXPECT_EQ(r.find("Root 49:"), std::string::npos) << r;
}

// ---- Broken invariants -----------------------------------------------------------------

TEST(QtagDeath, InconsistenciesAreAssertionFailures)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	QtagBook b("qtag-death", {{"qtag_key_bits", "0"}, {"qtag_slot_bits", "0"}});
	ASSERT_TRUE(b.Start());
	dux4l_slotmachine *sm = b.sm();
	const Obj o = b.Make({{1, 1}, {1, 1}});
	// Two equal references handed to an import.
	uint32_t twice[2] = {o.head * 9, o.head * 9};
	EXPECT_DEATH(dux4l_sm_qtag_import(sm, 0, 2, twice), "Equal qtag references");
	dux4l_qtag_keyed_ref keyed_twice[2] = {{{1, 1}, o.head * 9, 0}, {{1, 1}, o.head * 9, 0}};
	EXPECT_DEATH(dux4l_sm_qtag_import_keyed(sm, 0, 2, keyed_twice, twice),
		     "Equal qtag references");
	// A reference into a slot that holds no qtag entries.
	const int vary = dux4l_sm_slot_new(sm, DUX4F_SLOT_VARYLIB, -1, -1, nullptr);
	ASSERT_GE(vary, 0);
	EXPECT_DEATH(dux4l_qtag_from_ref(sm, static_cast<uint32_t>(vary) * 9), "Bad slot type");
	EXPECT_DEATH(dux4l_qtag_from_ref(sm, o.head * 9 + 2), "n_qtag");
	// Deregistering what was never registered, or with a wrong count.
	EXPECT_DEATH(b.Deregister(o), "");
	EXPECT_DEATH(dux4l_sm_qtag_register(sm, DUX4L_slot_obj(sm, o.head), 3), "");
	b.Register(o);
	// An import into a root that is not empty.
	const Obj p = b.Make({{2, 2}});
	uint32_t one = p.head * 9;
	EXPECT_DEATH(dux4l_sm_qtag_import(sm, 0, 1, &one), "n_refs == 0");
	// A continuation that names another object.
	std::vector<Key> many(6, Key{3, 3});
	const Obj q = b.Make(many);
	DUX4L_slot_cont(sm, q.conts[0])->objidx = o.head;
	EXPECT_DEATH(b.Register(q), "objidx");
}

// ---- Threads ---------------------------------------------------------------------------

// Threads register and deregister their own objects, all carrying qtags of one small pool,
// while walkers run; at the end the index equals what every thread left registered.
TEST(QtagThreads, RegisterDeregisterAndWalksInParallel)
{
	QtagBook b("qtag-threads", {{"qtag_key_bits", "1"}, {"qtag_slot_bits", "2"}});
	ASSERT_TRUE(b.Start());
	dux4l_slotmachine *sm = b.sm();
	const std::vector<Key> pool = {{1, 0}, {2, 0}, {3, 0}, {4, 1}};
	// Laid out up front: slot allocation is not what is tested here.
	constexpr unsigned kThreads = 4, kPerThread = 40;
	std::vector<std::vector<Obj>> objs(kThreads);
	std::mt19937_64 rng(16);
	for (auto &mine : objs)
		for (unsigned i = 0; i < kPerThread; i++) {
			std::vector<Key> keys(1 + rng() % 14);
			for (Key &k : keys)
				k = pool[rng() % pool.size()];
			mine.push_back(b.Make(keys));
		}
	std::vector<std::vector<Obj>> left(kThreads);
	std::atomic<bool> done{false};
	std::vector<std::thread> walkers;
	std::atomic<uint64_t> walked{0};
	for (unsigned t = 0; t < 2; t++)
		walkers.emplace_back([&, t] {
			while (!done.load()) {
				dux4l_qtag_iter_ctx ctx;
				DUX4L_qtag_iter_prep(sm, &ctx, &pool[t], sizeof pool[t]);
				Walk w;
				EXPECT_EQ(DUX4L_qtag_iter(sm, &ctx, Collect, &w), 0);
				walked += w.hits.size();
			}
		});
	std::vector<std::thread> writers;
	for (unsigned t = 0; t < kThreads; t++)
		writers.emplace_back([&, t] {
			std::mt19937 r(t);
			for (int round = 0; round < 10; round++)
				for (const Obj &o : objs[t]) {
					b.Register(o);
					if (r() % 2)
						b.Deregister(o);
					else if (round == 9)
						left[t].push_back(o);
					else
						b.Deregister(o);
				}
		});
	for (auto &w : writers)
		w.join();
	done = true;
	for (auto &w : walkers)
		w.join();
	std::vector<Obj> all;
	for (auto &l : left)
		all.insert(all.end(), l.begin(), l.end());
	const auto model = ModelOf(all);
	uint64_t n = 0;
	for (const Key &k : pool) {
		const auto it = model.find(k);
		EXPECT_EQ(WalkAll(sm, k), it == model.end() ? std::vector<Hit>{} : it->second);
		n += it == model.end() ? 0 : it->second.size();
	}
	EXPECT_EQ(VerifyRoots(sm), n);
	EXPECT_EQ(b.Keys(), n);
}

}  // namespace
