// The bootstrap scan on real books whose slot tables the tests write themselves: a random
// population comes back the same whatever the number of scan workers, damaged structures
// are dropped (and freed after start) or fail the start as a corrupt book, never crash it,
// and the populate protocol holds for every worker.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "boot_image.h"
#include "dux4/dux4l_obj.h"
#include "dux4book.h"
#include "dux4devices.h"
#include "index/qtag.h"
#include "syscall_seam.h"

namespace {

using bootimg::Extent;
using bootimg::Image;
using bootimg::ObjSpec;
using bootimg::Outcome;
using dux4test::Devices;
using dux4test::TempDir;

const unsigned kThreadCounts[] = {1, 2, 3, 8};

// A book and its store on disk; the tests write the tables and start it.
struct BootBook {
	// `book_settings` are set on the book before the devices are made.
	explicit BootBook(
	    const char *name,
	    const std::vector<std::pair<const char *, const char *>> &book_settings = {})
	    : dir(name), dev(dir)
	{
		for (const auto &[key, value] : book_settings)
			dev.Set(dev.book, key, value);
		EXPECT_TRUE(dev.CreateAll());
		EXPECT_EQ(DUX4L_bookhdr_read(dev.target(), dev.book, &hdr), 0);
	}
	// Every start frees what it dropped, so each one begins from the written image.
	void Write(const Image &img)
	{
		image = img;
		bootimg::Write(dev.book->path, hdr, image);
	}
	Outcome Start(unsigned threads, const bootimg::Answers &answers = {}, bool online = true,
		      const dux4l_threadmaker *tm = nullptr)
	{
		bootimg::Write(dev.book->path, hdr, image);
		return bootimg::Start(dev.book, online ? dev.store : nullptr, threads, answers, tm);
	}
	uint32_t maxslots() const { return static_cast<uint32_t>(hdr.maxslots); }

	TempDir dir;
	Devices dev;
	dux4f_book_header hdr{};
	Image image;
};

bool StartsWith(const std::string &s, const std::string &prefix)
{
	return s.rfind(prefix, 0) == 0;
}

// ---- A random population -----------------------------------------------------------------

// What the population holds, to check the outcome against.
struct Model {
	std::set<uint32_t> online;   // heads of objects of the online store
	std::set<uint32_t> unreach;  // heads of objects of store 1, which is not online
	std::set<uint32_t> live;     // every slot of a kept structure
	size_t used_by4k = 0;
	std::vector<Extent> extents;                           // of online objects
	unsigned qtags = 0;                                    // of online objects
	std::map<uint32_t, uint32_t> vary_users;               // varylib index -> objects
	std::map<uint32_t, std::vector<uint32_t>> vary_slots;  // varylib index -> its chain

	// Pieces of the extents in segments of segsize units: one more for every segment
	// boundary an extent crosses.
	size_t Chunks(size_t segsize) const
	{
		size_t n = 0;
		for (const Extent &e : extents)
			n += (e.off_by4k + e.size_by4k - 1) / segsize - e.off_by4k / segsize + 1;
		return n;
	}
	// Chains no object uses are freed after start.
	std::set<uint32_t> LiveAfterStart() const
	{
		std::set<uint32_t> out = live;
		for (const auto &[idx, chain] : vary_slots)
			if (!vary_users.count(idx))
				for (uint32_t s : chain)
					out.erase(s);
		return out;
	}
};

// Objects of 1 to 3 slots with qtags, extents and sometimes a shared vary chain,
// scattered with free slots and journal-only forms over `n_slots` slots.
Image RandomPopulation(uint32_t seed, uint32_t n_slots, Model *m)
{
	std::mt19937 rnd(seed);
	Image img;
	uint64_t next_unit = 0;
	// Vary chains first, at fixed places; objects pick one now and then.
	struct Chain {
		uint32_t idx;
		uint32_t head;
	};
	std::vector<Chain> chains;
	uint32_t i = 0;
	for (uint32_t v = 0; v < 4; v++) {
		const uint32_t head = i;
		std::vector<uint32_t> conts;
		const unsigned len = 20 + rnd() % 300;
		for (unsigned k = 1; k * DUX4F_VARY_DATA_MAX < len; k++)
			conts.push_back(head + k);
		img.Vary(head, conts, v, std::string(len, static_cast<char>('a' + v)));
		chains.push_back({v, head});
		m->vary_slots[v].push_back(head);
		for (uint32_t c : conts)
			m->vary_slots[v].push_back(c);
		m->live.insert(m->vary_slots[v].begin(), m->vary_slots[v].end());
		i = head + static_cast<uint32_t>(conts.size()) + 1;
	}
	while (i + 3 < n_slots) {
		const unsigned kind = rnd() % 10;
		if (kind == 0) {
			i += 1 + rnd() % 3;  // free slots
			continue;
		}
		if (kind == 1) {
			img.Put(i++, rnd() % 2 ? unsigned{DUX4F_SLOT_QUICKUPDATE} : 7 + rnd() % 9);
			continue;
		}
		ObjSpec o;
		o.head = i;
		o.zxid = 1000 + i;
		o.store_id = kind == 2 ? 1 : 0;
		const unsigned n_qtag = rnd() % 7;
		for (unsigned q = 0; q < n_qtag; q++)
			o.qtags.push_back(rnd());
		const unsigned n_alloc = rnd() % 12;
		for (unsigned a = 0; a < n_alloc && next_unit < 2000; a++) {
			const uint32_t size = 1 + rnd() % 8;
			o.allocs.push_back({next_unit, size});
			next_unit += size;
		}
		const unsigned entries = n_qtag + static_cast<unsigned>(o.allocs.size());
		const unsigned n_conts =
		    entries <= DUX4F_OBJ_DATA_MAX
			? 0
			: (entries - DUX4F_OBJ_DATA_MAX + DUX4F_CONT_DATA_MAX - 1) /
			      DUX4F_CONT_DATA_MAX;
		for (unsigned c = 0; c < n_conts; c++)
			o.conts.push_back(i + 1 + c);
		if (rnd() % 3 == 0) {
			const Chain &ch = chains[rnd() % chains.size()];
			o.vary_slotidx = ch.head;
			m->vary_users[ch.idx]++;
		}
		o.t_ban = 100.0 + i;
		img.Object(o);
		m->live.insert(o.head);
		for (uint32_t c : o.conts)
			m->live.insert(c);
		if (o.store_id == 0) {
			m->online.insert(o.head);
			m->qtags += n_qtag;
			for (const Extent &e : o.allocs) {
				m->used_by4k += e.size_by4k;
				m->extents.push_back(e);
			}
		} else {
			m->unreach.insert(o.head);
		}
		i += 1 + n_conts;
	}
	return img;
}

class Population : public ::testing::TestWithParam<uint32_t> {};

TEST_P(Population, EveryThreadCountBuildsTheSameState)
{
	const uint32_t n_slots = GetParam();
	BootBook b("boot-population");
	Model m;
	const Image img = RandomPopulation(n_slots, n_slots, &m);
	b.Write(img);
	// More workers than 24-slot blocks too.
	std::vector<unsigned> counts(std::begin(kThreadCounts), std::end(kThreadCounts));
	counts.push_back(n_slots / DUX4F_SLOTS_PER_PAGE + 2);
	Outcome first;
	for (unsigned threads : counts) {
		SCOPED_TRACE("threads " + std::to_string(threads));
		const Outcome out = b.Start(threads);
		ASSERT_EQ(out.err, 0) << (out.errors.empty() ? "" : out.errors.back());
		EXPECT_FALSE(out.foreign_calldown);
		// Each object of the online store once; the final call once per worker.
		EXPECT_EQ(std::set<uint32_t>(out.populated.begin(), out.populated.end()), m.online);
		EXPECT_EQ(out.populated.size(), m.online.size());
		EXPECT_EQ(out.final_calls, threads);
		EXPECT_EQ(out.final_workers.size(), threads);
		EXPECT_EQ(out.n_objects, m.online.size());
		EXPECT_EQ(out.n_obj_unreach, m.unreach.size());
		EXPECT_EQ(out.store_unreach, 0u);
		EXPECT_EQ(out.used_by4k, m.used_by4k);
		ASSERT_GT(out.segsize_by4k, 0u);
		EXPECT_EQ(out.n_chunks, m.Chunks(out.segsize_by4k));
		const std::set<uint32_t> live = m.LiveAfterStart();
		EXPECT_EQ(out.live, live);
		EXPECT_EQ(out.n_freeslots, b.maxslots() - live.size());
		// The scanned limit covered every structure, also those freed afterwards.
		EXPECT_EQ(out.maxslotsused, *m.live.rbegin() + 1);
		// A used chain keeps one reference per user.
		ASSERT_EQ(out.vary.size(), m.vary_users.size());
		for (const auto &[idx, slot, refs, spec] : out.vary) {
			EXPECT_EQ(refs, m.vary_users.at(idx)) << "vary index " << idx;
			EXPECT_EQ(slot, m.vary_slots.at(idx).front());
		}
		EXPECT_EQ(out.g_varyspec, m.vary_users.size());
		EXPECT_NE(out.qtags_line.find("keys=" + std::to_string(m.qtags) + " "),
			  std::string::npos)
		    << out.qtags_line;
		if (threads == counts.front())
			first = out;
		else
			EXPECT_TRUE(out == first) << out.Diff(first);
	}
}

// Fewer slots than one block, a few blocks, and many.
INSTANTIATE_TEST_SUITE_P(Sizes, Population, ::testing::Values(20u, 100u, 2000u));

// The image with only the slots below `cp_used` in the tables (the checkpoint's count) and
// the rest as the journal brings them after it: copies and quick updates of the ban times
// in whole pages, then a torn page whose one verifying slot names the book's last slot.
void WriteThroughJournal(BootBook &b, const Image &img, uint32_t cp_used)
{
	Image tables;
	tables.maxslotsused = cp_used;
	std::vector<dux4f_slot> jrn;
	for (const auto &[idx, slot] : img.slots) {
		ASSERT_EQ(img.bad_chksum.count(idx), 0u);
		if (idx < cp_used)
			tables.slots[idx] = slot;
		else
			jrn.push_back(slot);
	}
	dux4f_slot quick{};
	for (const auto &[idx, t] : img.t_ban) {
		if (idx < cp_used) {
			tables.t_ban[idx] = t;
			continue;
		}
		dux4f_quickupdate &q = quick.quickupdate;
		q.hdr.type = DUX4F_SLOT_QUICKUPDATE;
		q.slots[q.entries] = idx;
		q.t_ban[q.entries++] = t;
		if (q.entries == DUX4F_QUICKUPDATE_SIZE)
			jrn.push_back(quick), quick = dux4f_slot{};
	}
	if (quick.quickupdate.entries > 0)
		jrn.push_back(quick);
	while (jrn.size() % DUX4F_SLOTS_PER_PAGE != 0)
		jrn.emplace_back();
	dux4f_slot far{};
	far.hdr.type = DUX4F_SLOT_OBJ;
	far.hdr.idx = b.maxslots() - 1;
	jrn.push_back(far);
	bootimg::Write(b.dev.book->path, b.hdr, tables);
	const dux4f_book_section *jsec = bootimg::Section(b.hdr, DUX4F_BOOK_SECTION_SLOTJOURNAL);
	ASSERT_NE(jsec, nullptr);
	ASSERT_LT(jrn.size(), jsec->secdata.slotjournal.n_slots);
	const int fd = open(b.dev.book->path, O_RDWR | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	for (uint64_t seq = 0; seq < jrn.size() + 1; seq++) {
		// The slot after the far one fails its checksum: that page is torn.
		dux4f_slot slot = seq < jrn.size() ? jrn[seq] : dux4f_slot{};
		slot.hdr.chksum =
		    DUX4F_slotjrn_chksum(&slot, seq, b.hdr.journal_salt) + (seq == jrn.size());
		const off_t off = static_cast<off_t>(jsec->offset + DUX4F_SLOTJRN_BRICKS_OFF +
						     dux4f_slot_offset(seq));
		ASSERT_EQ(pwrite(fd, &slot, sizeof slot, off), static_cast<ssize_t>(sizeof slot));
	}
	ASSERT_EQ(fsync(fd), 0);
	close(fd);
}

// What the replay left for the checkpoint to write: every slot the journal copied is, as an
// image, the table slot it became (or one bit where the start freed it) and nothing else,
// and every image lies in the room the replay sized from its verified run.
void CheckReplayImages(dux4l_slotmachine *sm, const Image &img, uint32_t cp_used)
{
	std::set<uint32_t> copied;
	for (const auto &[idx, slot] : img.slots)
		if (idx >= cp_used)
			copied.insert(idx);
	std::set<uint32_t> recorded;
	ZSYNC_mtx_lock(&sm->dirty.mtx);
	const dux4l_sm_imagepool *pool = sm->dirty.images;
	const auto *room = static_cast<const uint8_t *>(pool->room());
	const dux4l_sm_dirtymap &dm = sm->dirty.slots;
	for (uint32_t g = 0; g < dm.n_segs; g++) {
		const dux4l_sm_slotimages *im = dm.segs[g].images;
		if (im == nullptr)
			continue;
		for (const auto &[idx, slot] : im->by_idx) {
			recorded.insert(idx);
			EXPECT_EQ(memcmp(&slot, DUX4L_slot_c(sm, idx), sizeof slot), 0)
			    << "image of slot " << idx;
			const auto *at = reinterpret_cast<const uint8_t *>(&slot);
			EXPECT_TRUE(room != nullptr && at >= room &&
				    at + sizeof slot <= room + pool->room_len())
			    << "image of slot " << idx << " outside the room";
		}
		for (size_t bit = 0; bit < im->freed.size() * 64; bit++)
			if ((im->freed[bit / 64] >> (bit % 64) & 1) != 0)
				recorded.insert(im->first + static_cast<uint32_t>(bit));
	}
	EXPECT_LE(pool->room_used(), pool->room_len());
	ZSYNC_mtx_unlock(&sm->dirty.mtx);
	EXPECT_EQ(recorded, copied);
}

// Slots the journal brings beyond the checkpoint land in table memory the workers touched
// first: whatever the split between tables and journal and however many workers touch and
// scan, the start makes of them what it makes of the same slots read from the tables, and
// the torn page's slot never counts.
TEST(Population, SlotsBroughtByTheJournalComeBackAsFromTheTables)
{
	BootBook b("boot-journal");
	Model m;
	Image img = RandomPopulation(7, 2000, &m);
	// The journal copies only these types; others in the table are left-overs the start
	// frees, which the journal cannot bring.
	std::erase_if(img.slots, [](const auto &kv) {
		const unsigned type = kv.second.hdr.type;
		return type < DUX4F_SLOT_OBJ || type > DUX4F_SLOT_VARYCONT;
	});
	b.Write(img);
	const Outcome want = b.Start(2);
	ASSERT_EQ(want.err, 0) << (want.errors.empty() ? "" : want.errors.back());
	// None, part of the first page, page boundaries, and most of the table.
	for (const uint32_t cp_used : {0u, 1u, 24u, 53u, 1500u}) {
		for (const unsigned threads : kThreadCounts) {
			SCOPED_TRACE("checkpoint " + std::to_string(cp_used) + ", threads " +
				     std::to_string(threads));
			ASSERT_NO_FATAL_FAILURE(WriteThroughJournal(b, img, cp_used));
			const Outcome out = bootimg::Start(
			    b.dev.book, b.dev.store, threads, {}, nullptr,
			    [&](dux4l_slotmachine *sm) { CheckReplayImages(sm, img, cp_used); });
			ASSERT_EQ(out.err, 0) << (out.errors.empty() ? "" : out.errors.back());
			EXPECT_TRUE(out == want) << out.Diff(want);
			EXPECT_EQ(out.maxslotsused, want.maxslotsused);
		}
	}
}

TEST(Population, UnusedVaryChainsAreFreedAndUnreachableObjectsKeepTheirs)
{
	BootBook b("boot-vary");
	Image img;
	img.Vary(0, {1}, 0, std::string(200, 'x'));  // no user: freed after start
	img.Vary(2, {}, 1, "only-unreachable");
	img.Vary(3, {}, 2, "online");
	img.Object({.head = 10, .store_id = 1, .vary_slotidx = 2});
	img.Object({.head = 11, .vary_slotidx = 3});
	img.Object({.head = 12, .vary_slotidx = 3});
	b.Write(img);
	for (unsigned threads : kThreadCounts) {
		SCOPED_TRACE("threads " + std::to_string(threads));
		const Outcome out = b.Start(threads);
		ASSERT_EQ(out.err, 0);
		EXPECT_EQ(out.live, (std::set<uint32_t>{2, 3, 10, 11, 12}));
		ASSERT_EQ(out.vary.size(), 2u);
		EXPECT_EQ(out.vary[0],
			  std::make_tuple(1u, 2u, 1u, std::string("only-unreachable")));
		EXPECT_EQ(out.vary[1], std::make_tuple(2u, 3u, 2u, std::string("online")));
		EXPECT_EQ(out.g_varyspec, 2u);
		EXPECT_EQ(out.populated, (std::multiset<uint32_t>{11, 12}));
		EXPECT_EQ(out.n_obj_unreach, 1u);
	}
}

// ---- A book populated through the object operations ------------------------------------

// The state a scan rebuilds, read from a running slot machine.
struct Rebuilt {
	uint32_t n_objects = 0, n_freeslots = 0;
	size_t used_by4k = 0, n_chunks = 0;
	std::vector<std::pair<uint32_t, uint32_t>> segs;  // used, chunks
	std::vector<std::tuple<uint32_t, uint32_t, uint32_t, std::string>> vary;
	// Per qtag root, its references in tree order: a reference handed to the wrong root,
	// or lost beside one counted twice, shows here.
	std::vector<std::vector<uint32_t>> root_refs;
	std::map<uint32_t, uint64_t> objects;  // head -> zxid
	std::set<std::pair<uint32_t, uint32_t>> objslots;

	bool operator==(const Rebuilt &o) const
	{
		return std::tie(n_objects, n_freeslots, used_by4k, n_chunks, segs, vary, root_refs,
				objects) == std::tie(o.n_objects, o.n_freeslots, o.used_by4k,
						     o.n_chunks, o.segs, o.vary, o.root_refs,
						     o.objects);
	}
};

void CollectObject(dux4f_obj *obj, void *priv)
{
	(*static_cast<std::map<uint32_t, uint64_t> *>(priv))[obj->hdr.idx] = obj->zxid;
}

int CollectLiveSlot(uint32_t val, uint32_t extra, void *priv)
{
	if (val != 0xffffffffu)
		static_cast<std::set<std::pair<uint32_t, uint32_t>> *>(priv)->insert({val, extra});
	return 0;
}

Rebuilt Read(dux4l_slotmachine *sm)
{
	Rebuilt r;
	const dux4l_sm_store *sms = sm->stores[0].sms;
	r.n_objects = sms->n_objects;
	r.n_freeslots = sm->n_freeslots;
	r.used_by4k = sms->used_by4k;
	r.n_chunks = sms->n_chunks;
	for (uint32_t s = 0; s < sms->n_segs; s++) {
		r.segs.emplace_back(sms->segs[s].used_by4k, sms->segs[s].n_chunks);
		dux4l_slist_iterate(&sms->segs[s].objslots, CollectLiveSlot, &r.objslots);
	}
	Outcome o;
	DUX4L_varylib_iterate(sm->varylib, bootimg::CollectVary, &o);
	r.vary = o.vary;
	dux4l_sm_qtag_int *qi = sm->qtags.qtag_int;
	for (uint32_t i = 0; i < sm->qtags.n_roots; i++) {
		dux4l_sm_qtag_root *root = &qi->roots[i];
		std::vector<uint32_t> refs;
		ZSYNC_mtx_lock(&root->mtx);
		dux4l_qtree q;
		DUX4L_qtree_init(&q, qi->forest);
		DUX4L_qtree_root(&q, &root->qtree_root);
		for (uint32_t ref = DUX4L_qtree_min(&q); ref != DUX4L_QTREE_NIL;
		     ref = DUX4L_qtree_next(&q))
			refs.push_back(ref);
		DUX4L_qtree_fini(&q);
		EXPECT_EQ(refs.size(), root->n_refs) << "root " << i;
		ZSYNC_mtx_unlock(&root->mtx);
		r.root_refs.push_back(std::move(refs));
	}
	DUX4L_obj_iterate(sm, -1, CollectObject, &r.objects);
	return r;
}

// Objects with qtags, shared vary specifications and extents, some deleted again, written
// by the object operations; every restart, with any number of scan workers, finds what
// the running slot machine held. Some objects share a qtag, some only its first word (with
// second words that fall as the references rise), so that a root's order rests on the
// second word and on the references, collected by several workers.
TEST(Driven, APopulatedBookRestartsIdenticallyWithAnyThreadCount)
{
	TempDir dir("boot-driven");
	dux4test::BookFixture fx(dir);
	ASSERT_TRUE(fx.Create());
	ASSERT_TRUE(fx.Start());
	const uint64_t unique = DUX4L_store_unique(fx.store);
	ASSERT_EQ(DUX4L_slotmachine_start_alloc(fx.sm, unique), 0);
	std::mt19937 rnd(7);
	const std::string specs[] = {"accept-encoding", std::string(300, 'l'), "cookie"};
	std::vector<dux4f_obj *> objs;
	for (uint64_t n = 1; n <= 200; n++) {
		dux4f_obj *obj = DUX4L_obj_new(fx.sm, n, unique, nullptr);
		ASSERT_NE(obj, nullptr);
		const unsigned n_keys = rnd() % 14;
		std::vector<qtag_listkey> keys(n_keys);
		qtag_list list{};
		list.magic = DUX4L_QTAG_LIST_MAGIC;
		TAILQ_INIT(&list.keys);
		for (qtag_listkey &k : keys) {
			k.key.hash.uint64[0] = rnd();
			k.key.hash.uint64[1] = n;
			TAILQ_INSERT_TAIL(&list.keys, &k, list);
		}
		if (n_keys > 0 && n % 3 == 0)
			keys[0].key.hash = {.uint64 = {42, 42}};
		if (n_keys > 1 && n % 2 == 0)  // later objects, lower second words
			keys[1].key.hash = {.uint64 = {43, 1000 - n}};
		list.n_keys = n_keys;
		if (n_keys > 0) {
			ASSERT_EQ(DUX4L_obj_qtag_set(fx.sm, obj, &list, nullptr), 0);
		}
		if (rnd() % 2) {
			const std::string &spec = specs[rnd() % 3];
			ASSERT_EQ(DUX4L_obj_set_varyspec(fx.sm, obj, spec.data(),
							 static_cast<uint32_t>(spec.size())),
				  0);
		}
		for (unsigned a = rnd() % 3; a > 0; a--) {
			const size_t size = (1 + rnd() % 2) * DUX4F_PAGE;
			ASSERT_NE(DUX4L_obj_alloc(fx.sm, obj, size, size, 5.0, nullptr).alloc,
				  nullptr)
			    << "object " << n;
		}
		DUX4L_obj_commit(fx.sm, obj, nullptr);
		objs.push_back(obj);
	}
	for (size_t i = 0; i < objs.size(); i += 7)
		DUX4L_obj_delete(fx.sm, &objs[i]);
	ASSERT_EQ(DUX4L_slotmachine_sync(fx.sm), 0);
	const Rebuilt before = Read(fx.sm);
	ASSERT_GT(before.vary.size(), 0u);
	fx.Stop();

	for (unsigned threads : kThreadCounts) {
		SCOPED_TRACE("threads " + std::to_string(threads));
		dux4l_book *book = fx.dev.OpenBook();
		dux4l_store *store = fx.dev.OpenStore();
		dux4test::PopulateRecorder pop;
		int err = 0;
		dux4l_slotmachine *sm =
		    DUX4L_slotmachine_start(fx.dev.target(), book, 1, &store, nullptr, threads,
					    dux4test::PopulateRecorder::Callback, &pop, &err);
		ASSERT_NE(sm, nullptr) << fx.dev.LastError();
		const Rebuilt after = Read(sm);
		EXPECT_EQ(pop.objects.load(), before.objects.size());
		EXPECT_EQ(pop.final_calls.load(), threads);
		EXPECT_TRUE(after == before);
		EXPECT_EQ(after.objects, before.objects);
		EXPECT_EQ(after.vary, before.vary);
		EXPECT_EQ(after.segs, before.segs);
		EXPECT_EQ(after.root_refs, before.root_refs);
		EXPECT_TRUE(std::includes(before.objslots.begin(), before.objslots.end(),
					  after.objslots.begin(), after.objslots.end()))
		    << "every rebuilt segment list entry was there before";
		DUX4L_slotmachine_destroy(&sm);
		DUX4L_store_close(&store);
		DUX4L_book_close(&book);
	}
}

// ---- Damage -------------------------------------------------------------------------------

// The undamaged book: A (0, continuation 1, six qtags and two extents), B (30,
// continuation 31) in the second block, and C (52) with the vary chain 50-51.
Image BaseImage()
{
	Image img;
	img.Object(
	    {.head = 0, .conts = {1}, .qtags = {1, 2, 3, 4, 5, 6}, .allocs = {{0, 4}, {10, 2}}});
	img.Object({.head = 30,
		    .conts = {31},
		    .zxid = 30,
		    .qtags = {7, 8, 9, 10, 11},
		    .allocs = {{20, 1}}});
	img.Vary(50, {51}, 0, std::string(200, 'v'));
	img.Object({.head = 52, .zxid = 52, .allocs = {{30, 3}}, .vary_slotidx = 50});
	return img;
}

struct DamageCase {
	const char *name;
	std::function<void(Image &, uint32_t maxslots)> damage;
	bool corrupt;                   // the start fails with -2
	std::set<uint32_t> dropped;     // heads not kept (their chains are freed)
	std::set<uint32_t> freed = {};  // further slots freed after start
	bootimg::Answers answers = {};
	// Slots past the scanned part: free after start, whatever the book holds there.
	std::set<uint32_t> past = {};
};

// A's chain grows by a continuation at slot 53; the scan covers the slots below `limit`.
std::function<void(Image &, uint32_t)> ChainTo53(uint32_t limit)
{
	return [limit](Image &img, uint32_t) {
		img.Put(53, DUX4F_SLOT_CONT).cont.objidx = 0;
		img.slots[1].hdr.chain_next = 53;
		img.maxslotsused = limit;
	};
}

const std::set<uint32_t> kBaseLive = {0, 1, 30, 31, 50, 51, 52};

const DamageCase kDamage[] = {
    {"intact", [](Image &, uint32_t) {}, false, {}},
    {"bad_head_checksum", [](Image &img, uint32_t) { img.bad_chksum.insert(0); }, false, {0}},
    {"bad_continuation_checksum",
     [](Image &img, uint32_t) { img.bad_chksum.insert(31); },
     false,
     {30}},
    {"bad_varylib_checksum",
     [](Image &img, uint32_t) { img.bad_chksum.insert(50); },
     false,
     {52},
     {50, 51}},
    {"bad_varycont_checksum",
     [](Image &img, uint32_t) { img.bad_chksum.insert(51); },
     false,
     {52},
     {50, 51}},
    {"head_names_another_index",
     [](Image &img, uint32_t) { img.slots[0].hdr.idx = 5; },
     false,
     {0}},
    {"continuation_of_another_type",
     [](Image &img, uint32_t) { img.slots[1].hdr.type = DUX4F_SLOT_VARYCONT; },
     false,
     {0},
     {1}},
    {"chain_past_the_scanned_part",
     [](Image &img, uint32_t) {
	     img.slots[1].hdr.chain_next = 60;
	     img.maxslotsused = 53;
     },
     false,
     {0}},
    // A continuation of A's at the first slot past the scanned part, and one below it.
    {"chain_at_the_scanned_limit", ChainTo53(53), false, {0}, {}, {}, {53}},
    {"chain_just_below_the_scanned_limit", ChainTo53(54), false, {}},
    {"orphan_continuation",
     [](Image &img, uint32_t) { img.Put(60, DUX4F_SLOT_CONT).cont.objidx = 0; },
     false,
     {},
     {60}},
    // A chain into another object's continuation drops that object whether the owner
    // was met before it (70 after A) or after it (2 before B), and in whichever worker.
    {"chain_into_earlier_continuation",
     [](Image &img, uint32_t) {
	     img.Object({.head = 70, .conts = {}});
	     img.slots[70].hdr.chain_next = 1;
     },
     false,
     {70}},
    {"chain_into_later_continuation",
     [](Image &img, uint32_t) {
	     img.Object({.head = 2, .conts = {}});
	     img.slots[2].hdr.chain_next = 31;
     },
     false,
     {2}},
    {"continuation_counts_past_its_room",
     [](Image &img, uint32_t) { img.slots[1].cont.n_extra = 15; },
     false,
     {0}},
    {"head_counts_past_its_room",
     [](Image &img, uint32_t) { img.slots[30].obj.n_extra = 3; },
     false,
     {30}},
    {"vary_slot_past_the_scanned_part",
     [](Image &img, uint32_t) {
	     img.slots[52].obj.vary_slotidx = 53;
	     img.maxslotsused = 53;
     },
     false,
     {52},
     {50, 51}},
    {"vary_slot_of_another_type",
     [](Image &img, uint32_t) { img.slots[52].obj.vary_slotidx = 30; },
     false,
     {52},
     {50, 51}},
    {"chain_runs_in_a_circle",
     [](Image &img, uint32_t) { img.slots[31].hdr.chain_next = 31; },
     true,
     {}},
    {"vary_index_below_maxslots",
     [](Image &img, uint32_t m) { img.slots[50].varylib.varylib_idx = m - 1; },
     false,
     {}},
    {"vary_index_at_maxslots",
     [](Image &img, uint32_t m) { img.slots[50].varylib.varylib_idx = m; },
     true,
     {}},
    {"vary_index_near_its_limit",
     [](Image &img, uint32_t) { img.slots[50].varylib.varylib_idx = DUX4F_VARYIDX_MAXIDX; },
     true,
     {}},
    {"vary_length_0", [](Image &img, uint32_t) { img.slots[50].varylib.len = 0; }, true, {}},
    {"varycont_of_another_chain",
     [](Image &img, uint32_t) { img.slots[51].varylib.varycont_chainfirst = 52; },
     true,
     {}},
    {"one_specification_on_two_chains",
     [](Image &img, uint32_t) {
	     img.Vary(80, {81}, 1, std::string(200, 'v'));
	     img.Object({.head = 82, .zxid = 82, .vary_slotidx = 80});
     },
     true,
     {}},
    {"one_index_on_two_chains",
     [](Image &img, uint32_t) {
	     img.Vary(80, {}, 0, "other");
	     img.Object({.head = 82, .zxid = 82, .vary_slotidx = 80});
     },
     true,
     {}},
    {"freelist_slot_in_the_table",
     [](Image &img, uint32_t) { img.Put(60, DUX4F_SLOT_FREELIST).freelist.entries = 1; },
     false,
     {},
     {60}},
    {"extent_beyond_the_store",
     [](Image &img, uint32_t) {
	     img.slots[52].obj.objdata[0].alloc.ext.off_by4k = DUX4F_EXT_OFF_MAX;
     },
     true,
     {}},
    {"extents_overlap_past_a_segment",
     [](Image &img, uint32_t) {
	     for (uint32_t h = 60; h < 63; h++)
		     img.Object({.head = h, .zxid = h, .allocs = {{0, 1200}}});
     },
     true,
     {}},
    {"populate_drops", [](Image &, uint32_t) {}, false, {0}, {}, {{0, dux4l_pop_drop}}},
    {"populate_declares_corrupt",
     [](Image &, uint32_t) {},
     true,
     {},
     {},
     {{30, dux4l_pop_corrupt_book}}},
};

class Damage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(Damage, DropsAreFreedAfterStartAndContradictionsFailAsCorrupt)
{
	const DamageCase &c = GetParam();
	BootBook b("boot-damage");
	Image img = BaseImage();
	c.damage(img, b.maxslots());
	b.Write(img);
	std::set<uint32_t> want_live;
	for (const auto &[idx, slot] : img.slots)
		want_live.insert(idx);
	// A dropped object's own slots: its head and the continuations naming it.
	for (uint32_t head : c.dropped) {
		want_live.erase(head);
		for (const auto &[idx, slot] : img.slots)
			if (slot.hdr.type == DUX4F_SLOT_CONT && slot.cont.objidx == head)
				want_live.erase(idx);
	}
	for (uint32_t f : c.freed)
		want_live.erase(f);
	for (uint32_t p : c.past)
		want_live.erase(p);
	Outcome first;
	for (unsigned threads : kThreadCounts) {
		SCOPED_TRACE("threads " + std::to_string(threads));
		const Outcome out = b.Start(threads, c.answers);
		EXPECT_EQ(out.final_calls, threads) << "once per worker, also after corruption";
		if (c.corrupt) {
			EXPECT_EQ(out.err, DUX4L_ERR_CORRUPT);
			ASSERT_FALSE(out.errors.empty());
			EXPECT_TRUE(StartsWith(out.errors.front(),
					       "Bootstrap process found corrupt book ("))
			    << out.errors.front();
			continue;
		}
		ASSERT_EQ(out.err, 0) << (out.errors.empty() ? "" : out.errors.front());
		// A dropped object is not asked about (unless it was the callback that
		// dropped it) and its slots are free.
		EXPECT_EQ(out.live, want_live);
		for (uint32_t head : c.dropped) {
			if (!c.answers.count(head)) {
				EXPECT_EQ(out.populated.count(head), 0u) << head;
			}
		}
		for (uint32_t p : c.past)
			EXPECT_EQ(out.live.count(p), 0u)
			    << "slot " << p << " past the scanned part";
		EXPECT_EQ(out.n_freeslots, b.maxslots() - want_live.size());
		if (threads == kThreadCounts[0])
			first = out;
		else
			EXPECT_TRUE(out == first) << out.Diff(first);
	}
}

INSTANTIATE_TEST_SUITE_P(Rows, Damage, ::testing::ValuesIn(kDamage),
			 [](const ::testing::TestParamInfo<DamageCase> &i) {
				 return std::string(i.param.name);
			 });

// ---- Protocol and memory -----------------------------------------------------------------

TEST(Protocol, WorkersRunOnTheThreadMakerAndEachEndsWithOneFinalCall)
{
	BootBook b("boot-threads");
	Image img = BaseImage();
	b.Write(img);
	const dux4l_threadmaker *tm = dux4test::ThreadMaker::Instance().get();
	const Outcome out = b.Start(5, {}, true, tm);
	ASSERT_EQ(out.err, 0);
	EXPECT_EQ(out.final_workers, (std::set<unsigned>{0, 1, 2, 3, 4}));
	const std::vector<std::string> names = dux4test::ThreadMaker::Instance().names();
	EXPECT_GE(std::count(names.begin(), names.end(), "dux4 [bootstrap]"), 5);
	// Three roots hold references here, so at most three import threads.
	EXPECT_GE(std::count(names.begin(), names.end(), "dux4 [qtag bootstrap]"), 1);
}

// ---- The checkpoint's engine ----------------------------------------------------------------

// A thread maker that, once the start has made its first qtag import thread, takes every
// descriptor there is: the checkpoint's I/O engine, made next, finds none for its event file.
struct Starver {
	static Starver &Get()
	{
		static Starver s;
		return s;
	}
	struct Tramp {
		DUX4L_bgthread_f *func;
		void *priv;
	};
	static void *Run(void *p)
	{
		const Tramp t = *static_cast<Tramp *>(p);
		delete static_cast<Tramp *>(p);
		return t.func(t.priv, nullptr);
	}
	static void Create(pthread_t *thread, const char *name, DUX4L_bgthread_f *func, void *priv)
	{
		ZAS_assert(pthread_create(thread, nullptr, Run, new Tramp{func, priv}) == 0);
		Starver &s = Get();
		std::lock_guard<std::mutex> g(s.mtx);
		if (!s.armed || strcmp(name, "dux4 [qtag bootstrap]") != 0)
			return;
		s.armed = false;
		ZAS_assert(getrlimit(RLIMIT_NOFILE, &s.old) == 0);
		rlimit low = s.old;
		low.rlim_cur = std::min<rlim_t>(s.old.rlim_cur, 1024);
		ZAS_assert(setrlimit(RLIMIT_NOFILE, &low) == 0);
		for (int fd; (fd = dup(0)) >= 0;)
			s.held.push_back(fd);
		s.starved = true;
	}
	void Release()
	{
		std::lock_guard<std::mutex> g(mtx);
		for (int fd : held)
			close(fd);
		held.clear();
		if (starved)
			ZAS_assert(setrlimit(RLIMIT_NOFILE, &old) == 0);
		starved = false;
	}

	std::mutex mtx;
	bool armed = false;
	bool starved = false;
	rlimit old{};
	std::vector<int> held;
};

// The checkpoint's I/O engine is the last thing the start makes; when it cannot be made, the
// start fails with -1 and the engine's own message says why.
TEST(CheckpointEngine, NotCreatedFailsTheStartWithTheEnginesMessage)
{
	BootBook b("boot-engine");
	b.Write(BaseImage());
	// The io_uring probes run once per process: before the descriptors run out.
	(void)DUX4L_can_iouring();
	(void)DUX4L_can_iouring_register_files();
	const dux4l_threadmaker tm{Starver::Create, nullptr};
	Starver::Get().armed = true;
	const Outcome out = b.Start(2, {}, true, &tm);
	EXPECT_TRUE(Starver::Get().starved) << "no qtag import thread was made";
	Starver::Get().Release();
	EXPECT_EQ(out.err, DUX4L_ERR);
	ASSERT_FALSE(out.errors.empty()) << "the start failed without a message";
	EXPECT_TRUE(StartsWith(out.errors.back(), "aio_")) << out.errors.back();
	// With descriptors there again the same book starts.
	EXPECT_EQ(b.Start(2, {}, true, &tm).err, 0);
}

// ---- Reading the book ----------------------------------------------------------------------

// The workers read the used tables and the journal in 4 MB pieces before they scan. Tables
// that span several pieces come back whole for every number of workers; a piece that cannot
// be read fails the start with its range's message, and no worker calls the callback.
struct ReadCase {
	const char *name;
	unsigned section;  // a read touching `into` bytes into it fails; 0: none fails
	uint64_t into;
	const char *error;
};

const ReadCase kReads[] = {
    {"WholeTables", 0, 0, nullptr},
    {"SlotTableFirstPiece", DUX4F_BOOK_SECTION_SLOTS, 0,
     "Failed to read slot table (Input/output error)"},
    {"SlotTableSecondPiece", DUX4F_BOOK_SECTION_SLOTS, (4u << 20) + 4096,
     "Failed to read slot table (Input/output error)"},
    {"QuickslotTable", DUX4F_BOOK_SECTION_QSLOTS, 4096,
     "Failed to read quickslot table (Input/output error)"},
    {"Journal", DUX4F_BOOK_SECTION_SLOTJOURNAL, 8192,
     "Failed to read slot journal (Input/output error)"},
};

class Reads : public ::testing::TestWithParam<ReadCase> {};

TEST_P(Reads, WholeOrFailedWithItsMessage)
{
	const ReadCase &c = GetParam();
	BootBook b("boot-reads");
	// Objects in the first and the last slot: both tables are read to their ends.
	const uint32_t last = b.maxslots() - 1;
	ASSERT_GT((last + 24ull) / 24 * 4096, 4u << 20) << "the slot table fits one piece";
	Image img;
	img.Object({.head = 0, .qtags = {1}, .allocs = {{0, 1}}});
	img.Object({.head = last, .zxid = 7, .qtags = {2}, .allocs = {{1, 1}}});
	b.Write(img);
	char path[PATH_MAX];
	ASSERT_NE(realpath(b.dev.book->path, path), nullptr);
	if (c.section != 0)
		seam::FailReads(path, bootimg::Section(b.hdr, c.section)->offset + c.into, 4096,
				EIO);
	for (unsigned threads : kThreadCounts) {
		SCOPED_TRACE(threads);
		const Outcome out = bootimg::Start(b.dev.book, b.dev.store, threads, {});
		if (c.error == nullptr) {
			EXPECT_EQ(out.err, 0);
			EXPECT_EQ(out.populated, (std::multiset<uint32_t>{0, last}));
			EXPECT_EQ(out.final_calls, threads);
		} else {
			EXPECT_EQ(out.err, DUX4L_ERR_CORRUPT);
			EXPECT_NE(std::find(out.errors.begin(), out.errors.end(), c.error),
				  out.errors.end())
			    << c.error;
			EXPECT_TRUE(out.populated.empty());
			EXPECT_EQ(out.final_calls, 0u);
		}
	}
	seam::FailReads("", 0, 0, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, Reads, ::testing::ValuesIn(kReads),
			 [](const ::testing::TestParamInfo<ReadCase> &i) {
				 return std::string(i.param.name);
			 });

TEST(Protocol, WithoutCallbackEveryOnlineObjectIsKept)
{
	BootBook b("boot-nocb");
	b.Write(BaseImage());
	dux4l_book *book = b.dev.OpenBook();
	dux4l_store *store = b.dev.OpenStore();
	int err = 0;
	dux4l_slotmachine *sm = DUX4L_slotmachine_start(b.dev.target(), book, 1, &store, nullptr, 3,
							nullptr, nullptr, &err);
	ASSERT_NE(sm, nullptr) << b.dev.LastError();
	EXPECT_EQ(sm->stores[0].sms->n_objects, 3u);
	DUX4L_slotmachine_destroy(&sm);
	DUX4L_store_close(&store);
	DUX4L_book_close(&book);
}

TEST(Protocol, ObjectsOfAStoreNotOnlineAreCountedNotPopulated)
{
	BootBook b("boot-offline");
	b.Write(BaseImage());
	const Outcome out = b.Start(2, {}, false);
	ASSERT_EQ(out.err, 0);
	EXPECT_TRUE(out.populated.empty());
	EXPECT_EQ(out.final_calls, 2u);
	EXPECT_EQ(out.n_obj_unreach, 3u);
	EXPECT_EQ(out.live, kBaseLive);
}

// With the book's debug_alloc on, every worker marks its objects' units and the merge
// joins the maps: the store's map then holds exactly the units in use.
TEST(Memory, DebugMapsOfEveryWorkerAreJoined)
{
	BootBook b("boot-dbgmap");
	b.dev.Set(b.dev.book, "debug_alloc", "true");
	Image img = BaseImage();
	img.Object({.head = 75, .zxid = 75, .allocs = {{40, 5}, {100, 7}}});
	b.Write(img);
	for (unsigned threads : kThreadCounts) {
		SCOPED_TRACE("threads " + std::to_string(threads));
		b.Write(img);
		dux4l_book *book = b.dev.OpenBook();
		dux4l_store *store = b.dev.OpenStore();
		int err = 0;
		dux4l_slotmachine *sm = DUX4L_slotmachine_start(
		    b.dev.target(), book, 1, &store, nullptr, threads, nullptr, nullptr, &err);
		ASSERT_NE(sm, nullptr) << b.dev.LastError();
		const dux4l_sm_store *sms = sm->stores[0].sms;
		ASSERT_NE(sms->alloc.dbg_map, nullptr);
		std::set<uint32_t> marked;
		for (int i = DUX4L_zbm_ffs(sms->alloc.dbg_map); i >= 0;
		     i = DUX4L_zbm_ffs_from(sms->alloc.dbg_map, static_cast<uint32_t>(i) + 1))
			marked.insert(static_cast<uint32_t>(i));
		std::set<uint32_t> want;
		for (const Extent &e :
		     std::vector<Extent>{{0, 4}, {10, 2}, {20, 1}, {30, 3}, {40, 5}, {100, 7}})
			for (uint32_t u = 0; u < e.size_by4k; u++)
				want.insert(static_cast<uint32_t>(e.off_by4k) + u);
		EXPECT_EQ(marked, want);
		EXPECT_EQ(sms->used_by4k, want.size());
		DUX4L_slotmachine_destroy(&sm);
		DUX4L_store_close(&store);
		DUX4L_book_close(&book);
	}
}

bool Resident(const void *addr)
{
	unsigned char vec = 0;
	EXPECT_EQ(mincore(const_cast<void *>(addr), DUX4F_PAGE, &vec), 0);
	return vec & 1;
}

TEST(Memory, TableAboveTheLiveSlotsIsGivenBack)
{
	BootBook b("boot-madvise");
	Image img;
	img.Object({.head = 0});
	img.maxslotsused = 4800;  // a table read in far beyond the one live object
	b.Write(img);
	dux4l_book *book = b.dev.OpenBook();
	dux4l_store *store = b.dev.OpenStore();
	int err = 0;
	dux4l_slotmachine *sm = DUX4L_slotmachine_start(b.dev.target(), book, 1, &store, nullptr, 2,
							nullptr, nullptr, &err);
	ASSERT_NE(sm, nullptr) << b.dev.LastError();
	EXPECT_EQ(sm->maxslotsused, 1u);
	EXPECT_TRUE(Resident(sm->slotsmem_addr));
	const uint8_t *table = static_cast<const uint8_t *>(sm->slotsmem_addr);
	EXPECT_FALSE(Resident(table + 100 * DUX4F_PAGE)) << "slot 2400's page";
	EXPECT_EQ(sm->n_freeslots, sm->maxslots - 1);
	DUX4L_slotmachine_destroy(&sm);
	DUX4L_store_close(&store);
	DUX4L_book_close(&book);
}

// The tables are read in whole pages, so the slots of the last page above the highest used
// one hold whatever the book has there; the scan counts them free. A damaged book (or one
// left so by an earlier run) may hold a slot of any type there: handing it out must not
// end the process, and it is never offered.
// Unseen slots are freed through the journal in batches of at most 32768 indexes: a count
// at the batch size and one past it are every one freed before the start returns, and a
// restart finds them free.
class UnseenBatches : public ::testing::TestWithParam<uint32_t> {};

TEST_P(UnseenBatches, EveryUnseenSlotIsFreedBeforeTheStartReturns)
{
	const uint32_t n = GetParam();
	BootBook b("boot-unseen");
	ASSERT_GT(b.maxslots(), n + 1);
	Image img;
	for (uint32_t i = 0; i < n; i++)
		img.Put(i, DUX4F_SLOT_CONT);  // continuations of no object
	img.Object({.head = n});
	b.Write(img);
	uint64_t frees = 0;
	const Outcome first =
	    bootimg::Start(b.dev.book, b.dev.store, 2, {}, nullptr, [&](dux4l_slotmachine *sm) {
		    EXPECT_EQ(sm->n_unseenslots, 0u);
		    EXPECT_EQ(sm->unseenslots, nullptr);
		    frees = __atomic_load_n(&sm->journal.internal->line_counts_in[OPER_FREE],
					    __ATOMIC_RELAXED);
	    });
	ASSERT_EQ(first.err, 0);
	EXPECT_EQ(frees, n);
	EXPECT_EQ(first.live, std::set<uint32_t>{n});
	EXPECT_EQ(first.n_freeslots, b.maxslots() - 1);
	const Outcome second = bootimg::Start(b.dev.book, b.dev.store, 2, {});
	ASSERT_EQ(second.err, 0);
	EXPECT_EQ(second.live, std::set<uint32_t>{n});
	EXPECT_EQ(second.n_freeslots, b.maxslots() - 1);
	EXPECT_EQ(second.populated, std::multiset<uint32_t>{n});
}

INSTANTIATE_TEST_SUITE_P(Counts, UnseenBatches, ::testing::Values(32768u, 32769u));

TEST(Memory, SlotsAboveTheHighestUsedInItsPageAreHandedOutFree)
{
	BootBook b("boot-tail");
	Image img;
	img.Object({.head = 0});
	img.Object({.head = 2, .zxid = 7});
	img.Put(5, DUX4F_SLOT_CONT);
	img.Put(23, 9);
	img.maxslotsused = 1;
	for (const unsigned threads : {1u, 3u}) {
		b.Write(img);
		const Outcome out = bootimg::Start(
		    b.dev.book, b.dev.store, threads, {}, nullptr, [](dux4l_slotmachine *sm) {
			    const uint64_t unique = sm->stores[0].sms->si.store_unique;
			    for (uint32_t k = 1; k <= 24; k++) {
				    dux4f_obj *obj = DUX4L_obj_new(sm, 300 + k, unique, nullptr);
				    ASSERT_NE(obj, nullptr);
				    EXPECT_EQ(obj->hdr.idx, k);
				    DUX4L_obj_commit(sm, obj, nullptr);
			    }
		    });
		EXPECT_EQ(out.err, 0) << threads << " workers";
		EXPECT_EQ(out.populated, std::multiset<uint32_t>{0}) << threads << " workers";
	}
}

// ---- Power lost while the start frees what it dropped -------------------------------------

// Objects the populate callback drops lie above the kept ones, so the scan lowers the highest
// used slot below them; their slots are freed through the journal after start. The journal
// ring is left full of verified entries, so the first checkpoint is due at once and the frees
// wait for it. When power is lost after that checkpoint's record and before the frees reach
// the disk, the next start must meet the dropped objects again (and the host drops them
// again): a record that hid them above its highest used slot would leave them on disk,
// neither seen nor freed, until a slot handed out there and lost uncommitted brings one back.
TEST(PowerLoss, ObjectsDroppedAtStartComeBackToPopulateUntilTheirFreeIsOnDisk)
{
	BootBook b("boot-droploss", {{"slotjournal_percentage", "0"}});
	const std::string path = b.dev.book->path;
	const dux4f_book_section *jsec = bootimg::Section(b.hdr, DUX4F_BOOK_SECTION_SLOTJOURNAL);
	ASSERT_NE(jsec, nullptr);
	const uint64_t n_jrn = jsec->secdata.slotjournal.n_slots;
	Image img;
	for (uint32_t i = 0; i < 4; i++)
		img.Object({.head = i, .zxid = 100 + i});
	bootimg::Write(path, b.hdr, img);
	const uint64_t ring = jsec->offset + DUX4F_SLOTJRN_BRICKS_OFF;
	{
		const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
		ASSERT_GE(fd, 0);
		for (uint64_t seq = 0; seq < n_jrn; seq++) {
			dux4f_slot noop{};
			noop.hdr.chksum = DUX4F_slotjrn_chksum(&noop, seq, b.hdr.journal_salt);
			ASSERT_EQ(pwrite(fd, &noop, sizeof noop,
					 static_cast<off_t>(ring + dux4f_slot_offset(seq))),
				  static_cast<ssize_t>(sizeof noop));
		}
		ASSERT_EQ(fsync(fd), 0);
		close(fd);
	}
	const std::string before = dux4test::ReadImage(path);
	const bootimg::Answers drop = {
	    {1, dux4l_pop_drop}, {2, dux4l_pop_drop}, {3, dux4l_pop_drop}};
	const std::multiset<uint32_t> all = {0, 1, 2, 3};

	seam::RecordWrites(path);
	const Outcome first = bootimg::Start(b.dev.book, b.dev.store, 1, drop);
	const std::vector<seam::Event> events = seam::Recorded();
	seam::StopRecording();
	ASSERT_EQ(first.err, 0);
	ASSERT_EQ(first.populated, all);

	// Every write before the journal's first reached the disk, none after it.
	std::string image = before;
	bool cut = false;
	for (const seam::Event &e : events) {
		if (e.kind != seam::Event::WRITE)
			continue;
		const uint64_t off = static_cast<uint64_t>(e.off);
		if (off >= ring && off < jsec->offset + jsec->size) {
			cut = true;
			break;
		}
		if (image.size() < off + e.bytes.size())
			image.resize(off + e.bytes.size());
		image.replace(off, e.bytes.size(), e.bytes);
	}
	ASSERT_TRUE(cut) << "the journal wrote nothing after the first checkpoint";
	dux4test::WriteImage(path, image);

	// The dropped objects' free never reached the disk: they are offered again. A slot handed
	// out there is lost uncommitted behind a checkpoint, as power loss leaves it.
	const Outcome second =
	    bootimg::Start(b.dev.book, b.dev.store, 1, drop, nullptr, [](dux4l_slotmachine *sm) {
		    const dux4l_sm_store *sms = sm->stores[0].sms;
		    ASSERT_NE(sms, nullptr);
		    ASSERT_NE(DUX4L_obj_new(sm, 200, sms->si.store_unique, nullptr), nullptr);
		    DUX4L_slotmachine_checkpoint(sm);
		    ASSERT_EQ(DUX4L_slotmachine_sync(sm), 0);
	    });
	ASSERT_EQ(second.err, 0);
	EXPECT_EQ(second.populated, all);
	const Outcome third = bootimg::Start(b.dev.book, b.dev.store, 1, drop);
	ASSERT_EQ(third.err, 0);
	EXPECT_EQ(third.populated, std::multiset<uint32_t>{0})
	    << "an object dropped at start came back";
}

}  // namespace
