// Object records and the space allocator of a store: records in and out, changes in place
// through dux_db_obj_get, the growth, best-fit, trim, release and delete rules on fixed
// layouts, and random work checked after every commit against a model and the invariants.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <tuple>

#include <signal.h>
#include <unistd.h>

#include "db_fixture.h"

namespace {

using duxtest::Alloc;
using duxtest::BookFixture;
using duxtest::BookOptions;
using duxtest::ChildResult;
using duxtest::Free;
using duxtest::Keys;
using duxtest::Piece;
using duxtest::Raw;
using duxtest::RunChild;
using duxtest::Space;
using duxtest::Txn;
using P = std::vector<Piece>;

constexpr uint64_t K = 1024;

// ---- records ----

TEST(DuxDbObj, RecordsRoundTrip)
{
	BookFixture f;
	Txn t(f.b());
	dux_db_obj a = duxtest::Obj(11), b = duxtest::Obj(22);
	dux_db_obj_new(t.get(), f.s(), &a);
	dux_db_obj_new(t.get(), f.s(), &b);
	EXPECT_EQ(a.objid, 1u);
	EXPECT_EQ(b.objid, 2u);
	EXPECT_EQ(f.s()->stats_tmpcommit.objects, 2u);
	EXPECT_EQ(f.s()->stats_tmpcommit.last_objid, 2u);
	b.ttl = 5.5f;
	b.flags = DUXF_OBJ_F_STORED;
	b.hash[31] = 0xee;
	// The update writes the whole record under the id that dux_db_obj_new put into `b`, and leaves
	// the object count as it is.
	dux_db_obj_update(t.get(), f.s(), &b);
	dux_db_obj got = duxtest::Obj();
	got.objid = 2;
	ASSERT_EQ(dux_db_obj_read(t.get(), f.s(), &got), 0);
	EXPECT_EQ(memcmp(&got, &b, sizeof got), 0);
	// A missing id is an ordinary answer: the read returns -1, the transaction's error stays 0,
	// and work in it can go on.
	got.objid = 3;
	EXPECT_EQ(dux_db_obj_read(t.get(), f.s(), &got), -1);
	EXPECT_EQ(t->err, 0);
	EXPECT_EQ(dux_db_obj_get(t.get(), f.s(), 3), nullptr);
	// An update of a missing id inserts it and leaves the count alone.
	dux_db_obj c = duxtest::Obj(33);
	c.objid = 9;
	dux_db_obj_update(t.get(), f.s(), &c);
	EXPECT_NE(dux_db_obj_get(t.get(), f.s(), 9), nullptr);
	EXPECT_EQ(f.s()->stats_tmpcommit.objects, 2u);
}

TEST(DuxDbObj, ChangeInPlaceFollowsTheTransaction)
{
	BookFixture f;
	{
		Txn t(f.b());
		dux_db_obj o = duxtest::Obj();
		o.ttl = 1.0f;
		dux_db_obj_new(t.get(), f.s(), &o);
	}
	dux_dbro_ctx ro;
	dux_dbro_init(&ro, f.s());
	// Uses the shared `ro` for a read transaction of its own, so it may be called only while `ro`
	// is not between begin and end.
	auto ttl_seen = [&] {
		dux_dbro_begin(&ro);
		const float ttl = dux_dbro_obj_get(&ro, 1)->ttl;
		dux_dbro_end(&ro);
		return ttl;
	};
	// The abort comes first: it must leave 1.0 behind, which the second pass again expects to find
	// before it commits 2.0.
	for (bool commit : {false, true}) {
		SCOPED_TRACE(commit);
		dux_dbro_begin(&ro);  // a reader live across the change
		Txn t(f.b());
		dux_db_obj *o = dux_db_obj_get(t.get(), f.s(), 1);
		ASSERT_NE(o, nullptr);
		EXPECT_EQ(o->ttl, 1.0f);
		// Writing through the pointer is the whole change; no update call follows. Until the
		// commit, readers must keep seeing the old value, whether they began before or during the
		// transaction.
		o->ttl = 2.0f;
		o->flags |= DUXF_OBJ_F_KILLED;
		EXPECT_EQ(dux_dbro_obj_get(&ro, 1)->ttl, 1.0f);
		dux_dbro_end(&ro);
		EXPECT_EQ(ttl_seen(), 1.0f) << "a reader begun during the transaction";
		// The writer itself reads its change.
		dux_db_obj copy = duxtest::Obj();
		copy.objid = 1;
		ASSERT_EQ(dux_db_obj_read(t.get(), f.s(), &copy), 0);
		EXPECT_EQ(copy.ttl, 2.0f);
		if (commit)
			t.Commit();
		else
			t.Abort();
		EXPECT_EQ(ttl_seen(), commit ? 2.0f : 1.0f);
	}
	dux_dbro_fini(&ro);
	// Reading the record after a reopen shows that the change reached the database file and not
	// just the mapping of this environment.
	ASSERT_TRUE(f.book.Reopen());
	Txn t(f.b());
	const dux_db_obj *o = dux_db_obj_get(t.get(), f.s(), 1);
	EXPECT_EQ(o->ttl, 2.0f);
	EXPECT_EQ(o->flags, DUXF_OBJ_F_KILLED);
}

TEST(DuxDbObj, DamagedRecordsAreRefusedWithAClearText)
{
	// Each case breaks one rule alone: the short record has the right id 5, and the foreign one
	// has the full 104 bytes but holds id 6 under key 5.
	struct Case {
		const char *name;
		size_t size;
		uint64_t stored_id;
		const char *text;
	} cases[] = {
	    {"short", 100, 5, "object records are 104 bytes"},
	    {"foreign id", 104, 6, "an object record holds its own id"},
	};
	BookFixture f;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// The put replaces a record already stored under key 5, so both cases can share one book.
		// The id sits in the first 8 bytes of the record.
		Raw(f.b(), [&](MDB_txn *txn) {
			uint8_t rec[104] = {};
			memcpy(rec, &c.stored_id, 8);
			uint64_t id = 5;
			MDB_val k = {8, &id}, v = {c.size, rec};
			ASSERT_EQ(mdb_put(txn, f.s()->dbi[DBI_STORE_OBJECTS], &k, &v, 0), 0);
		});
		const std::string want = std::string("Condition(") + c.text + ") not true";
		// The check aborts the process, so the writer's read and the read-only path each need a
		// child of their own.
		const ChildResult w = RunChild(f.book, [&] {
			dux_db_ctx ctx;
			dux_db_begin(&ctx, f.b());
			dux_db_obj o = duxtest::Obj();
			o.objid = 5;
			(void)dux_db_obj_read(&ctx, f.s(), &o);
		});
		EXPECT_TRUE(w.Killed(SIGABRT)) << w.err;
		EXPECT_NE(w.err.find(want), std::string::npos) << w.err;
		const ChildResult r = RunChild(f.book, [&] {
			dux_dbro_ctx ro;
			dux_dbro_init(&ro, f.s());
			dux_dbro_begin(&ro);
			(void)dux_dbro_obj_get(&ro, 5);
		});
		EXPECT_TRUE(r.Killed(SIGABRT)) << r.err;
		EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
	}
}

// ---- space on fixed layouts ----

// A store of 4 MiB (head 4 KiB) whose free space is replaced by `free`.
struct Layout : BookFixture {
	explicit Layout(const P &free, const char *minfree = "4k") : BookFixture(Options(minfree))
	{
		Txn t(b());
		// The keys are collected before the loop starts, so removing extents does not disturb the
		// walk.
		for (const dux_db_ext &e :
		     Keys<dux_db_ext>(t->txn, s()->dbi[DBI_STORE_FREE_OFFSET]))
			dux_db_free_remove(t.get(), s(), &e);
		for (const Piece &p : free)
			dux_db_free_add(t.get(), s(), &p.ext);
	}
	// Static because it runs for the base class initializer, before the Layout object exists.
	static BookOptions Options(const char *minfree)
	{
		BookOptions o;
		o.store_size = "4M";
		o.minfreechunk = minfree;
		return o;
	}
	// The new object has no space yet; the first one in a fresh layout gets id 1, which the
	// expected pieces of some tests rely on.
	uint64_t New(dux_db_ctx *ctx)
	{
		dux_db_obj o = duxtest::Obj();
		dux_db_obj_new(ctx, s(), &o);
		return o.objid;
	}
};

TEST(DuxDbSpace, NewStoreHoldsItsDataAreaAsOneFreeExtent)
{
	BookFixture f;
	Txn t(f.b());
	EXPECT_EQ(Space(t.get(), f.s()), (P{Free(4096, (1 << 20) - 4096)}));
	const dux_db_storestats &st = f.s()->stats_tmpcommit;
	EXPECT_EQ(st.extents_free, 1u);
	EXPECT_EQ(st.bytes_free, (1u << 20) - 4096);
	// Size classes count by their lower bound: 1 MiB less 4 KiB is 1020 KiB, which falls in the
	// class that starts at 512 KiB.
	EXPECT_EQ(st.extstat_free.e[EXTSTAT_E_512k].extents, 1u);
}

TEST(DuxDbSpace, StoreOfAtMostTwiceItsAlignmentHasNoFreeSpace)
{
	BookOptions o;
	o.align = "64k";
	o.store_size = "192k";  // head 64k, data area 128k = 2 * align
	BookFixture f(o);
	Txn t(f.b());
	EXPECT_TRUE(Space(t.get(), f.s()).empty());
	dux_db_obj obj = duxtest::Obj();
	dux_db_obj_new(t.get(), f.s(), &obj);
	// With no free space at all, a length of 0 still succeeds, while a single byte fails without
	// setting the transaction's error.
	EXPECT_EQ(dux_db_obj_expand(t.get(), f.s(), obj.objid, 0), 0);
	EXPECT_EQ(dux_db_obj_expand(t.get(), f.s(), obj.objid, 1), -1);
	EXPECT_EQ(t->err, 0);
	// One alignment more gives a first free extent.
	BookOptions bigger = o;
	bigger.store_size = "256k";
	// The second book is a separate LMDB environment, so its write transaction can be open
	// together with `t`; within one environment the second writer would wait.
	duxtest::TempDir tmp("bigger");
	duxtest::TestBook book(tmp.path(), bigger);
	Txn t2(book.book());
	EXPECT_EQ(Space(t2.get(), book.store()), (P{Free(64 * K, 192 * K)}));
}

TEST(DuxDbSpace, ExpandToZeroCreatesNothing)
{
	Layout f({Free(64 * K, 64 * K)});
	Txn t(f.b());
	const uint64_t id = f.New(t.get());
	EXPECT_EQ(dux_db_obj_expand(t.get(), f.s(), id, 0), 0);
	EXPECT_EQ(Space(t.get(), f.s()), (P{Free(64 * K, 64 * K)}));
}

TEST(DuxDbSpace, ExpandGrowsInPlaceKeepingTheRestBehind)
{
	Layout f({Free(64 * K, 256 * K)});
	Txn t(f.b());
	const uint64_t id = f.New(t.get());
	ASSERT_EQ(dux_db_obj_expand(t.get(), f.s(), id, 8 * K), 0);
	// The object grows from 8k to 20k by taking the 12k right behind it, so it keeps a single
	// allocation. What remains free starts at 64k + 20k = 84k and holds 256k - 20k = 236k.
	ASSERT_EQ(dux_db_obj_expand(t.get(), f.s(), id, 20 * K - 1), 0);  // aligned up to 20k
	EXPECT_EQ(Space(t.get(), f.s()), (P{Alloc(id, 0, 64 * K, 20 * K), Free(84 * K, 236 * K)}));
	EXPECT_EQ(f.s()->stats_tmpcommit.extents_allocated, 1u);
	// Already long enough: nothing changes.
	ASSERT_EQ(dux_db_obj_expand(t.get(), f.s(), id, 12 * K), 0);
	EXPECT_EQ(Space(t.get(), f.s()).size(), 2u);
}

TEST(DuxDbSpace, BestFitChoosesTheSmallestLargeEnoughThenTheLowestOffset)
{
	// `after` can name object 1 in each case, because each gets a fresh store. In the third case
	// neither extent holds 96k: the larger one is taken whole, and the search for the remaining
	// 32k then finds an exact fit. In the second, the extents are equal in size and 256k wins by
	// its offset, though it is listed last.
	struct Case {
		const char *name;
		P free;
		uint64_t want;
		P after;
	} cases[] = {
	    {"smallest that fits",
	     {Free(64 * K, 64 * K), Free(256 * K, 256 * K)},
	     100 * K,
	     {Free(64 * K, 64 * K), Alloc(1, 0, 256 * K, 100 * K), Free(356 * K, 156 * K)}},
	    {"lower offset among equals",
	     {Free(1024 * K, 256 * K), Free(256 * K, 256 * K)},
	     100 * K,
	     {Alloc(1, 0, 256 * K, 100 * K), Free(356 * K, 156 * K), Free(1024 * K, 256 * K)}},
	    {"largest whole, then search again",
	     {Free(64 * K, 64 * K), Free(256 * K, 32 * K)},
	     96 * K,
	     {Alloc(1, 0, 64 * K, 64 * K), Alloc(1, 64 * K, 256 * K, 32 * K)}},
	    {"exact fit",
	     {Free(64 * K, 100 * K), Free(256 * K, 256 * K)},
	     100 * K,
	     {Alloc(1, 0, 64 * K, 100 * K), Free(256 * K, 256 * K)}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Layout f(c.free);
		Txn t(f.b());
		const uint64_t id = f.New(t.get());
		ASSERT_EQ(dux_db_obj_expand(t.get(), f.s(), id, c.want), 0);
		EXPECT_EQ(Space(t.get(), f.s()), c.after);
	}
}

TEST(DuxDbSpace, RestBelowMinfreechunkIsAllocatedWhole)
{
	Layout f({Free(64 * K, 40 * K), Free(256 * K, 256 * K)}, "16k");
	Txn t(f.b());
	const uint64_t id = f.New(t.get());
	// Best fit picks the 40k extent. Cutting off 32k would leave 8k, less than the 16k minimum, so
	// the object gets the full 40k.
	ASSERT_EQ(dux_db_obj_expand(t.get(), f.s(), id, 32 * K), 0);
	EXPECT_EQ(Space(t.get(), f.s()), (P{Alloc(id, 0, 64 * K, 40 * K), Free(256 * K, 256 * K)}));
	// In place the same rule: 16k follow, 8k are wanted, the rest of 8k goes along.
	Layout g({Free(64 * K, 32 * K)}, "16k");
	Txn t2(g.b());
	const uint64_t id2 = g.New(t2.get());
	// Here the split does happen: 32k - 16k leaves exactly 16k, which is not below the minimum.
	ASSERT_EQ(dux_db_obj_expand(t2.get(), g.s(), id2, 16 * K), 0);
	ASSERT_EQ(dux_db_obj_expand(t2.get(), g.s(), id2, 24 * K), 0);
	EXPECT_EQ(Space(t2.get(), g.s()), (P{Alloc(id2, 0, 64 * K, 32 * K)}));
}

TEST(DuxDbSpace, ExpandRunsOutOfSpaceKeepingWhatItTook)
{
	Layout f({Free(64 * K, 16 * K), Free(128 * K, 8 * K)});
	Txn t(f.b());
	const uint64_t id = f.New(t.get());
	// The failed call keeps the 16k + 8k it found before running out and does not roll them back.
	// A caller that gives up has to trim or delete the object, or abort the transaction.
	EXPECT_EQ(dux_db_obj_expand(t.get(), f.s(), id, 64 * K), -1);
	EXPECT_EQ(t->err, 0);
	EXPECT_EQ(Space(t.get(), f.s()),
		  (P{Alloc(id, 0, 64 * K, 16 * K), Alloc(id, 16 * K, 128 * K, 8 * K)}));
	EXPECT_EQ(f.s()->stats_tmpcommit.bytes_free, 0u);
}

TEST(DuxDbSpace, TrimKeepsASmallExcessWithoutAFreeNeighbour)
{
	// The object will fill the first extent up to 96k, and the second starts at 200k, so the first
	// trim finds no free space touching the allocation.
	Layout f({Free(64 * K, 32 * K), Free(200 * K, 64 * K)}, "16k");
	Txn t(f.b());
	const uint64_t id = f.New(t.get());
	ASSERT_EQ(dux_db_obj_expand(t.get(), f.s(), id, 32 * K), 0);  // all of 64k..96k
	const P before = Space(t.get(), f.s());
	dux_db_obj_trim(t.get(), f.s(), id, 24 * K);  // excess 8k < 16k, nothing free behind
	EXPECT_EQ(Space(t.get(), f.s()), before);
	dux_db_obj_trim(t.get(), f.s(), id, 16 * K);  // excess 16k: cut
	EXPECT_EQ(Space(t.get(), f.s()),
		  (P{Alloc(id, 0, 64 * K, 16 * K), Free(80 * K, 16 * K), Free(200 * K, 64 * K)}));
	// A free neighbour behind takes even a small cut, merged.
	dux_db_obj_trim(t.get(), f.s(), id, 12 * K);
	EXPECT_EQ(Space(t.get(), f.s()),
		  (P{Alloc(id, 0, 64 * K, 12 * K), Free(76 * K, 20 * K), Free(200 * K, 64 * K)}));
}

TEST(DuxDbSpace, TrimIntoAnEarlierAllocationDropsTheLaterOnes)
{
	Layout f({Free(64 * K, 16 * K), Free(128 * K, 16 * K), Free(192 * K, 16 * K)});
	Txn t(f.b());
	const uint64_t id = f.New(t.get());
	// The object takes 16k pieces at 192k, 128k and 64k, in that order, for its offsets 0, 16k and
	// 32k. Trimming to 12k therefore frees the two at the lower store offsets and cuts 4k from the
	// one at 192k.
	ASSERT_EQ(dux_db_obj_expand(t.get(), f.s(), id, 48 * K), 0);
	EXPECT_EQ(Space(t.get(), f.s()).size(), 3u);
	dux_db_obj_trim(t.get(), f.s(), id, 10 * K);  // aligned up to 12k
	// Nothing was large enough: the pieces came from the highest offset down.
	EXPECT_EQ(Space(t.get(), f.s()), (P{Free(64 * K, 16 * K), Free(128 * K, 16 * K),
					    Alloc(id, 0, 192 * K, 12 * K), Free(204 * K, 4 * K)}));
	dux_db_obj_trim(t.get(), f.s(), id, 0);
	EXPECT_EQ(Space(t.get(), f.s()),
		  (P{Free(64 * K, 16 * K), Free(128 * K, 16 * K), Free(192 * K, 16 * K)}));
	dux_db_alloc last;
	// With no allocation left, the call returns -1 and also clears the output, so that `last` does
	// not keep stale values.
	EXPECT_EQ(dux_db_alloc_last(t.get(), f.s(), id, &last), -1);
	EXPECT_EQ(last.objid, 0u);
}

TEST(DuxDbSpace, ReleaseMergesWithBothNeighbours)
{
	Layout f({Free(64 * K, 16 * K), Free(96 * K, 16 * K)});
	Txn t(f.b());
	// This piece fills 80k..96k, exactly the hole between the two extents, so three pieces become
	// one record in both free tables.
	const dux_db_ext mid = {80 * K, 16 * K};
	dux_db_free_release(t.get(), f.s(), &mid);
	EXPECT_EQ(Space(t.get(), f.s()), (P{Free(64 * K, 48 * K)}));
	EXPECT_EQ(f.s()->stats_tmpcommit.extents_free, 1u);
	EXPECT_EQ(Keys<dux_db_ext>(t->txn, f.s()->dbi[DBI_STORE_FREE_SIZE]).size(), 1u);
	const dux_db_ext overlap = {100 * K, 8 * K};
	EXPECT_DEATH(dux_db_free_release(t.get(), f.s(), &overlap), "overlaps free space");
	// 200k lies well outside the merged extent, so the alignment check alone can stop this
	// release.
	const dux_db_ext misaligned = {200 * K + 512, 4 * K};
	EXPECT_DEATH(dux_db_free_release(t.get(), f.s(), &misaligned), "aligned");
}

TEST(DuxDbSpace, DeleteReturnsEveryAllocationMerged)
{
	Layout f({Free(64 * K, 16 * K), Free(128 * K, 16 * K), Free(192 * K, 16 * K)});
	Txn t(f.b());
	const uint64_t a = f.New(t.get()), b = f.New(t.get());
	ASSERT_EQ(dux_db_obj_expand(t.get(), f.s(), a, 8 * K), 0);
	// After `a` took 8k, the holes are 8k, 16k and 16k. No hole fits 40k, so `b` collects 16k +
	// 16k + 8k, and its last piece, at object offset 32k, has the lowest store offset.
	ASSERT_EQ(dux_db_obj_expand(t.get(), f.s(), b, 40 * K), 0);
	ASSERT_EQ(Space(t.get(), f.s()),
		  (P{Alloc(a, 0, 64 * K, 8 * K), Alloc(b, 32 * K, 72 * K, 8 * K),
		     Alloc(b, 16 * K, 128 * K, 16 * K), Alloc(b, 0, 192 * K, 16 * K)}))
	    << "nothing fits: the largest extent (highest offset) first, the hole after a last";
	dux_db_obj_delete(t.get(), f.s(), b);
	EXPECT_EQ(Space(t.get(), f.s()), (P{Alloc(a, 0, 64 * K, 8 * K), Free(72 * K, 8 * K),
					    Free(128 * K, 16 * K), Free(192 * K, 16 * K)}));
	EXPECT_EQ(f.s()->stats_tmpcommit.objects, 1u);
	dux_db_obj o = duxtest::Obj();
	o.objid = b;
	EXPECT_EQ(dux_db_obj_read(t.get(), f.s(), &o), -1);
	EXPECT_DEATH(dux_db_obj_delete(t.get(), f.s(), b), "the object exists");
}

TEST(DuxDbSpace, DeleteNCountsAndStops)
{
	// A count of 0 means no limit, and a count above the number of objects stops when none is
	// left.
	const struct {
		unsigned n, deleted, left;
	} cases[] = {{0, 4, 0}, {1, 1, 3}, {4, 4, 0}, {5, 4, 0}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.n);
		Layout f({Free(64 * K, 1024 * K)});
		Txn t(f.b());
		for (int i = 0; i < 4; i++)
			ASSERT_EQ(dux_db_obj_expand(t.get(), f.s(), f.New(t.get()), 8 * K), 0);
		EXPECT_EQ(dux_db_obj_delete_n(t.get(), f.s(), c.n), c.deleted);
		EXPECT_EQ(f.s()->stats_tmpcommit.objects, c.left);
		const auto objs = Keys<uint64_t>(t->txn, f.s()->dbi[DBI_STORE_OBJECTS]);
		ASSERT_EQ(objs.size(), c.left);
		if (c.left > 0) {
			// With one of four deleted, three are left and the front id is 4 - 3 + 1 = 2.
			EXPECT_EQ(objs.front(), 4 - c.left + 1u) << "lowest ids go first";
		} else {
			EXPECT_EQ(Space(t.get(), f.s()), (P{Free(64 * K, 1024 * K)}));
		}
	}
}

// ---- random work against a model ----

struct Model {
	// An object without space has the value 0. RandomWorkKeepsTheInvariants also uses UINT64_MAX
	// as a mark within a round.
	std::map<uint64_t, uint64_t> wanted;  // object -> allocated length asked for (aligned)
};

// The invariants of a store's space after a commit.
void CheckSpace(duxtest::TestBook &book, const Model &model, uint64_t minfree)
{
	dux_store *s = book.store();
	Txn t(book.book());
	MDB_txn *txn = t->txn;
	const P space = Space(t.get(), s);
	const uint64_t align = 4096, begin = s->head.headsize, end = s->head.filesize;
	dux_db_storestats sum;
	// Zeroing the raw bytes, padding included, is needed for the memcmp of the size statistics
	// below.
	memset(&sum, 0, sizeof sum);
	// The offset where the next piece must start. Requiring equality rules out holes and overlaps
	// in one check.
	uint64_t at = begin;
	bool prev_free = false;
	std::map<uint64_t, uint64_t> length;
	for (const Piece &p : space) {
		ASSERT_EQ(p.ext.offset, at) << "space tiles the data area";
		ASSERT_EQ(p.ext.offset % align, 0u);
		ASSERT_EQ(p.ext.size % align, 0u);
		at += p.ext.size;
		if (p.free) {
			// Two free extents side by side would mean that a release failed to merge them.
			ASSERT_FALSE(prev_free) << "free extents never touch at " << p.ext.offset;
			sum.extents_free++;
			sum.bytes_free += p.ext.size;
			dux_db_extstat_add(&sum.extstat_free, &p.ext);
		} else {
			ASSERT_TRUE(model.wanted.count(p.objid)) << p;
			sum.extents_allocated++;
			sum.bytes_allocated += p.ext.size;
			dux_db_extstat_add(&sum.extstat_alloc, &p.ext);
		}
		prev_free = p.free;
	}
	// The subtraction is unsigned, so pieces running past the end of the file would wrap to a huge
	// value and fail here too.
	ASSERT_LE(end - at, 2 * align) << "the tail below one alignment stays out";
	// Twin tables hold the same records.
	auto by_offset = Keys<dux_db_ext>(txn, s->dbi[DBI_STORE_FREE_OFFSET]);
	auto by_size = Keys<dux_db_ext>(txn, s->dbi[DBI_STORE_FREE_SIZE]);
	auto ext_key = [](const dux_db_ext &e) { return std::make_tuple(e.offset, e.size); };
	// The twins are sorted differently, so they are compared as sets. For allocations the sizes
	// are compared first, since a set would hide a repeated record.
	std::set<std::tuple<uint64_t, uint64_t>> a, b;
	for (auto &e : by_offset)
		a.insert(ext_key(e));
	for (auto &e : by_size)
		b.insert(ext_key(e));
	ASSERT_EQ(a, b);
	auto allocs = Keys<dux_db_alloc>(txn, s->dbi[DBI_STORE_ALLOC_OBJOFF]);
	auto allocs2 = Keys<dux_db_alloc>(txn, s->dbi[DBI_STORE_ALLOC_OFFSET]);
	ASSERT_EQ(allocs.size(), allocs2.size());
	std::set<std::tuple<uint64_t, uint64_t, uint64_t, uint64_t>> c, d;
	for (auto &x : allocs)
		c.insert({x.objid, x.objoff, x.ext.offset, x.ext.size});
	for (auto &x : allocs2)
		d.insert({x.objid, x.objoff, x.ext.offset, x.ext.size});
	ASSERT_EQ(c, d);
	// Each object's pieces follow one another from 0 and cover what it asked for.
	for (const dux_db_alloc &x : allocs) {
		// A new map entry starts at 0, so an object's first piece must have offset 0 and each
		// later one must start where the previous ended. This needs the table's order by object
		// and offset.
		ASSERT_EQ(x.objoff, length[x.objid]) << "object " << x.objid;
		length[x.objid] += x.ext.size;
	}
	for (const auto &[id, want] : model.wanted) {
		ASSERT_GE(length[id], want) << "object " << id;
		if (want == 0)
			continue;
		// An object may hold more than it asked for, because rests below `minfree` stay with it.
		// With 12k and a wish of 8k, the length must stay below 8k + 12k + 8k = 28k.
		ASSERT_LT(length[id], want + minfree + 2 * align) << "object " << id;
	}
	// Statistics agree with the records.
	const dux_db_storestats &st = s->stats_lastcommit;
	EXPECT_EQ(st.objects, model.wanted.size());
	EXPECT_EQ(Keys<uint64_t>(txn, s->dbi[DBI_STORE_OBJECTS]).size(), model.wanted.size());
	EXPECT_EQ(st.extents_free, sum.extents_free);
	EXPECT_EQ(st.bytes_free, sum.bytes_free);
	EXPECT_EQ(st.extents_allocated, sum.extents_allocated);
	EXPECT_EQ(st.bytes_allocated, sum.bytes_allocated);
	EXPECT_EQ(memcmp(&st.extstat_free, &sum.extstat_free, sizeof sum.extstat_free), 0);
	EXPECT_EQ(memcmp(&st.extstat_alloc, &sum.extstat_alloc, sizeof sum.extstat_alloc), 0);
	t.Abort();
}

TEST(DuxDbSpace, RandomWorkKeepsTheInvariants)
{
	BookOptions o;
	o.store_size = "2M";
	o.minfreechunk = "12k";
	BookFixture f(o);
	// The fixed seed makes each run do the same work, so a failing round can be repeated.
	std::mt19937_64 rng(20261214);
	Model model;
	const uint64_t align = 4096;
	for (int round = 0; round < 150; round++) {
		// Operations change a copy, which replaces the model on commit alone. After an abort the
		// database has to match the old model.
		Model next = model;
		Txn t(f.b());
		const int ops = 1 + (int)(rng() % 6);
		for (int i = 0; i < ops; i++) {
			// Three in ten operations create, three expand, two trim and two delete. With no
			// object to work on, the round creates one.
			const unsigned what = rng() % 10;
			if (next.wanted.empty() || what < 3) {
				dux_db_obj obj = duxtest::Obj();
				dux_db_obj_new(t.get(), f.s(), &obj);
				next.wanted[obj.objid] = 0;
				continue;
			}
			auto it = next.wanted.begin();
			std::advance(it, rng() % next.wanted.size());
			const uint64_t want = rng() % (160 * K);
			// Rounds up to whole units as the allocator does: 5000 becomes 8192, and 0 stays 0.
			const uint64_t aligned = (want + align - 1) & ~(align - 1);
			if (what < 6) {
				// Expanding does not shrink an object, hence the maximum. After a failure the
				// object holds an unknown part of the wanted length, so it gets the mark and is
				// deleted before the round ends.
				if (dux_db_obj_expand(t.get(), f.s(), it->first, want) == 0)
					it->second = std::max(it->second, aligned);
				else
					it->second = UINT64_MAX;  // out of space: drop it below
			} else if (what < 8) {
				dux_db_obj_trim(t.get(), f.s(), it->first, want);
				it->second = std::min(it->second, aligned);
			} else {
				dux_db_obj_delete(t.get(), f.s(), it->first);
				next.wanted.erase(it);
			}
		}
		for (auto it = next.wanted.begin(); it != next.wanted.end();) {
			if (it->second == UINT64_MAX) {
				dux_db_obj_delete(t.get(), f.s(), it->first);
				it = next.wanted.erase(it);
			} else {
				++it;
			}
		}
		if (rng() % 5 == 0) {
			t.Abort();
		} else {
			t.Commit();
			model = next;
		}
		ASSERT_NO_FATAL_FAILURE(CheckSpace(f.book, model, 12 * K)) << "round " << round;
	}
	// The same check after a reopen shows that records and statistics come back from the file.
	ASSERT_TRUE(f.book.Reopen());
	ASSERT_NO_FATAL_FAILURE(CheckSpace(f.book, model, 12 * K));
}

// The length the crash test's writer gives object `id`.
uint64_t CrashLength(uint64_t id)
{
	// Gives 1 to 24 blocks of 4096 bytes from the id alone, so the parent can work out the
	// expected lengths without hearing them from the writer. Id 1: 7919 % 24 = 23, so 24 blocks or
	// 96k; id 24: remainder 0, so one block.
	return ((id * 7919) % 24 + 1) * 4096;
}

// A writer committing with synchronous flushes is killed at random points; after each
// kill the database opens with every commit it reported and the space invariants hold.
TEST(DuxDbSpace, KilledWriterLosesNoCommit)
{
	BookOptions o;
	o.store_size = "8M";
	o.sync = true;
	BookFixture f(o);
	std::mt19937_64 rng(7);
	uint64_t reported = 0;
	for (int round = 0; round < 6; round++) {
		SCOPED_TRACE(round);
		int p[2];
		ASSERT_EQ(pipe(p), 0);
		const pid_t pid = fork();
		if (pid == 0) {
			close(p[0]);
			// An LMDB environment must not be used across fork. The child forgets the inherited
			// handle and opens the database anew.
			f.b()->mdb = nullptr;
			if (!f.book.Reopen())
				_exit(90);
			for (;;) {
				dux_db_ctx ctx;
				dux_db_begin(&ctx, f.b());
				dux_db_obj obj = duxtest::Obj();
				dux_db_obj_new(&ctx, f.s(), &obj);
				// The id is repeated in a second write to the record within the same transaction.
				// The parent later checks that both arrived together.
				obj.zxid = obj.objid;
				dux_db_obj_update(&ctx, f.s(), &obj);
				if (dux_db_obj_expand(&ctx, f.s(), obj.objid,
						      CrashLength(obj.objid)) != 0)
					_exit(91);
				// Older objects shrink and grow again, moving space around.
				const uint64_t old = 1 + obj.objid / 2;
				dux_db_obj_trim(&ctx, f.s(), old, CrashLength(old) / 2);
				if (dux_db_obj_expand(&ctx, f.s(), old, CrashLength(old)) != 0)
					_exit(92);
				dux_db_commit(&ctx);
				// The id goes out after the commit has returned, so a reported object must survive
				// the kill.
				if (write(p[1], &obj.objid, sizeof obj.objid) != sizeof obj.objid)
					_exit(93);
			}
		}
		// The parent must close its copy of the write end, or the draining loop below would never
		// see the end of the pipe.
		close(p[1]);
		const int wait_for = 2 + (int)(rng() % 20);
		uint64_t id;
		for (int seen = 0; seen < wait_for && read(p[0], &id, sizeof id) == sizeof id;
		     seen++)
			reported = id;
		// Up to 3 ms of further work lets the kill hit the writer at varying points of a
		// transaction.
		usleep((useconds_t)(rng() % 3000));
		kill(pid, SIGKILL);
		// Collects reports written before the kill but not yet read; without them `reported` would
		// be too low.
		while (read(p[0], &id, sizeof id) == sizeof id)
			reported = id;
		close(p[0]);
		int status;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		// A writer that ended by itself failed at one of its steps, and its exit code, 90 to 93,
		// tells which.
		ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited with " << WEXITSTATUS(status);
		ASSERT_TRUE(f.book.Reopen()) << f.book.log().error();
		Model model;
		{
			Txn t(f.b());
			for (uint64_t key : Keys<uint64_t>(t->txn, f.s()->dbi[DBI_STORE_OBJECTS])) {
				dux_db_obj obj = duxtest::Obj();
				obj.objid = key;
				ASSERT_EQ(dux_db_obj_read(t.get(), f.s(), &obj), 0);
				EXPECT_EQ(obj.zxid, key);
				model.wanted[key] = CrashLength(key);
			}
			t.Abort();
		}
		// Every reported commit is there; at most the one in flight beyond it.
		ASSERT_GE(model.wanted.size(), reported);
		// Ids start at 1 and no object is deleted, so the number of objects equals the last id.
		// One more than reported is possible when the kill falls between the commit and the write
		// to the pipe.
		ASSERT_LE(model.wanted.size(), reported + 1);
		ASSERT_NO_FATAL_FAILURE(CheckSpace(f.book, model, 4 * K));
	}
	EXPECT_GT(reported, 6u);
}

}  // namespace
