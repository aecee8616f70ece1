// Secondary keys of a store, ban chunks and the vary library of a book.
#include <gtest/gtest.h>
#include <lmdb.h>

#include <string>
#include <vector>

#include "db_fixture.h"

namespace {

using duxtest::BookFixture;
using duxtest::Keys;
using duxtest::Raw;
using duxtest::RunChild;
using duxtest::Txn;

// Hash bytes after the first are zero, so an object id and that first byte name a key in full.
dux_db_qtag Qtag(uint64_t objid, uint8_t first)
{
	dux_db_qtag q;
	q.objid = objid;
	memset(q.hash, 0, sizeof q.hash);
	q.hash[0] = first;
	return q;
}

using Pair = std::pair<uint64_t, uint8_t>;
// Keeps the order in which the table yields its keys, so a comparison checks the sort order as
// well as the contents.
std::vector<Pair> Pairs(MDB_txn *txn, MDB_dbi dbi)
{
	std::vector<Pair> out;
	for (const dux_db_qtag &q : Keys<dux_db_qtag>(txn, dbi))
		out.push_back({q.objid, q.hash[0]});
	return out;
}

// Three objects with secondary keys: 1 {a, b}, 2 {a, c, d}, 3 {b}.
struct Tagged : BookFixture {
	Tagged()
	{
		Txn t(b());
		// The objects come first, since adding a key for a missing object aborts. A new store
		// numbers them 1 to 3, and the commit happens when `t` leaves its scope.
		for (int i = 0; i < 3; i++) {
			dux_db_obj o = duxtest::Obj();
			dux_db_obj_new(t.get(), s(), &o);
		}
		for (const dux_db_qtag &q : {Qtag(1, 'a'), Qtag(1, 'b'), Qtag(2, 'a'), Qtag(2, 'c'),
					     Qtag(2, 'd'), Qtag(3, 'b')})
			dux_db_qtag_add_key(t.get(), s(), &q);
	}
};

TEST(DuxDbQtag, PairsGoIntoBothTablesInTheirOrders)
{
	Tagged f;
	Txn t(f.b());
	// This table sorts by object, then hash. The next one sorts by hash, then object, so there the
	// 'a' keys of 1 and 2 precede the 'b' keys of 1 and 3.
	EXPECT_EQ(Pairs(t->txn, f.s()->dbi[DBI_STORE_QTAG_OBJID]),
		  (std::vector<Pair>{{1, 'a'}, {1, 'b'}, {2, 'a'}, {2, 'c'}, {2, 'd'}, {3, 'b'}}));
	EXPECT_EQ(Pairs(t->txn, f.s()->dbi[DBI_STORE_QTAG_KEYS]),
		  (std::vector<Pair>{{1, 'a'}, {2, 'a'}, {1, 'b'}, {3, 'b'}, {2, 'c'}, {2, 'd'}}));
	EXPECT_EQ(f.s()->stats_lastcommit.qtag_keys, 6u);
	for (uint64_t id = 1; id <= 3; id++)
		EXPECT_EQ(dux_db_obj_get(t.get(), f.s(), id)->flags, DUXF_OBJ_F_QTAG);
}

TEST(DuxDbQtag, RemovingAnObjectsKeysSparesItsNeighbours)
{
	Tagged f;
	Txn t(f.b());
	// Object 2 has neighbours on both sides in the object table and scattered keys in the hash
	// table, so a removal that runs too far shows up in either.
	dux_db_qtag_remove_objid(t.get(), f.s(), 2);
	EXPECT_EQ(Pairs(t->txn, f.s()->dbi[DBI_STORE_QTAG_OBJID]),
		  (std::vector<Pair>{{1, 'a'}, {1, 'b'}, {3, 'b'}}));
	EXPECT_EQ(Pairs(t->txn, f.s()->dbi[DBI_STORE_QTAG_KEYS]),
		  (std::vector<Pair>{{1, 'a'}, {1, 'b'}, {3, 'b'}}));
	EXPECT_EQ(f.s()->stats_tmpcommit.qtag_keys, 3u);
	// The flag stays: the delete of the object follows.
	EXPECT_EQ(dux_db_obj_get(t.get(), f.s(), 2)->flags, DUXF_OBJ_F_QTAG);
	// The last object in id order, and then again with nothing left.
	dux_db_qtag_remove_objid(t.get(), f.s(), 3);
	// Object 3 keeps its flag, so this call does search the table and must accept finding no key.
	dux_db_qtag_remove_objid(t.get(), f.s(), 3);
	EXPECT_EQ(Pairs(t->txn, f.s()->dbi[DBI_STORE_QTAG_KEYS]),
		  (std::vector<Pair>{{1, 'a'}, {1, 'b'}}));
	EXPECT_EQ(f.s()->stats_tmpcommit.qtag_keys, 2u);
}

TEST(DuxDbQtag, ObjectWithoutTheFlagIsNotLookedUp)
{
	Tagged f;
	Txn t(f.b());
	// Writing through the pointer changes the record with no update call. Removal goes by the
	// flag, so the three keys of object 2 stay and the count remains 6.
	dux_db_obj_get(t.get(), f.s(), 2)->flags = 0;
	dux_db_qtag_remove_objid(t.get(), f.s(), 2);
	EXPECT_EQ(Pairs(t->txn, f.s()->dbi[DBI_STORE_QTAG_OBJID]).size(), 6u);
	EXPECT_EQ(f.s()->stats_tmpcommit.qtag_keys, 6u);
}

TEST(DuxDbQtag, DeletingAnObjectDeletesItsKeys)
{
	Tagged f;
	{
		// The counts reach stats_lastcommit when this inner scope commits: 6 - 2 keys and 3 - 1
		// objects.
		Txn t(f.b());
		dux_db_obj_delete(t.get(), f.s(), 1);
	}
	Txn t(f.b());
	EXPECT_EQ(Pairs(t->txn, f.s()->dbi[DBI_STORE_QTAG_KEYS]),
		  (std::vector<Pair>{{2, 'a'}, {3, 'b'}, {2, 'c'}, {2, 'd'}}));
	EXPECT_EQ(f.s()->stats_lastcommit.qtag_keys, 4u);
	EXPECT_EQ(f.s()->stats_lastcommit.objects, 2u);
}

TEST(DuxDbQtag, MisuseStops)
{
	Tagged f;
	Txn t(f.b());
	// EXPECT_DEATH runs its statement in a child process, so the parent's transaction is unchanged
	// from one case to the next.
	const dux_db_qtag again = Qtag(2, 'c'), orphan = Qtag(9, 'z'), zero = Qtag(0, 'a');
	EXPECT_DEATH(dux_db_qtag_add_key(t.get(), f.s(), &again), "MDB_KEYEXIST");
	EXPECT_DEATH(dux_db_qtag_add_key(t.get(), f.s(), &orphan), "the object exists");
	EXPECT_DEATH(dux_db_qtag_add_key(t.get(), f.s(), &zero), "objid > 0");
	EXPECT_DEATH(dux_db_qtag_remove_objid(t.get(), f.s(), 9), "the object exists");
}

// ---- ban chunks ----

std::vector<std::string> Chunks(dux_db_ctx *ctx)
{
	std::vector<std::string> out;
	// The lambda captures nothing, so it converts to a plain function pointer, and the vector
	// travels through `priv`.
	dux_db_banlist_iterchunk(
	    ctx,
	    [](const void *data, unsigned len, void *priv) {
		    static_cast<std::vector<std::string> *>(priv)->emplace_back(
			static_cast<const char *>(data), len);
	    },
	    &out);
	return out;
}

TEST(DuxDbBanlist, ChunkMaximumIsThePageSizeLessSixteen)
{
	BookFixture f;
	Txn t(f.b());
	MDB_stat st;
	ASSERT_EQ(mdb_env_stat(f.b()->mdb, &st), 0);
	// With 4096-byte pages the maximum is 4080: that length is stored whole, and one byte more
	// aborts.
	const unsigned max = dux_db_banlist_maxchunksize(t.get());
	EXPECT_EQ(max, st.ms_psize - 16);
	const std::string full(max, 'f');
	dux_db_banlist_addchunk(t.get(), full.data(), max);
	EXPECT_EQ(Chunks(t.get()), std::vector<std::string>{full});
	EXPECT_EQ(f.b()->stats_tmpcommit.banlist_len, max);
	const std::string over(max + 1, 'o');
	EXPECT_DEATH(dux_db_banlist_addchunk(t.get(), over.data(), max + 1),
		     "dux_db_banlist_maxchunksize");
}

TEST(DuxDbBanlist, ChunksComeBackInOrderAndIdsOnlyGrow)
{
	BookFixture f;
	{
		Txn t(f.b());
		for (const char *c : {"one", "two", "three"})
			dux_db_banlist_addchunk(t.get(), c, (unsigned)strlen(c));
	}
	EXPECT_EQ(f.b()->stats_lastcommit.last_banlistid, 3u);
	EXPECT_EQ(f.b()->stats_lastcommit.banlist_len, 11u);
	Txn t(f.b());
	EXPECT_EQ(Chunks(t.get()), (std::vector<std::string>{"one", "two", "three"}));
	// Dropping resets the length (3 + 3 + 5 = 11 before) but not the last id, so the next chunk
	// gets id 4 and not 1.
	dux_db_banlist_drop(t.get());
	EXPECT_TRUE(Chunks(t.get()).empty());
	EXPECT_EQ(f.b()->stats_tmpcommit.banlist_len, 0u);
	dux_db_banlist_addchunk(t.get(), "four", 4);
	EXPECT_EQ(Keys<uint64_t>(t->txn, f.b()->dbi[DBI_BOOK_BANLIST]), std::vector<uint64_t>{4});
}

TEST(DuxDbBanlist, PruneDropsWholeChunksWithinTheBudget)
{
	// The chunks hold 4, 6 and 2 bytes. Pruning goes from the oldest on and stops at the first
	// chunk that would exceed the budget: with 9, the first 4 bytes go, 4 + 6 = 10 is too much,
	// and "cc" stays although its 2 bytes would still fit.
	const struct {
		uint64_t budget, dropped;
		std::vector<std::string> left;
	} cases[] = {
	    {0, 0, {"aaaa", "bbbbbb", "cc"}},
	    {3, 0, {"aaaa", "bbbbbb", "cc"}},
	    {4, 4, {"bbbbbb", "cc"}},
	    {9, 4, {"bbbbbb", "cc"}},
	    {10, 10, {"cc"}},
	    {12, 12, {}},
	    {1000, 12, {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.budget);
		BookFixture f;
		Txn t(f.b());
		for (const char *s : {"aaaa", "bbbbbb", "cc"})
			dux_db_banlist_addchunk(t.get(), s, (unsigned)strlen(s));
		EXPECT_EQ(dux_db_banlist_prune(t.get(), c.budget), c.dropped);
		EXPECT_EQ(Chunks(t.get()), c.left);
		EXPECT_EQ(f.b()->stats_tmpcommit.banlist_len, 12 - c.dropped);
	}
}

TEST(DuxDbBanlist, OversizedStoredChunkIsRefused)
{
	BookFixture f;
	const unsigned page = (unsigned)sysconf(_SC_PAGESIZE);
	// A direct mdb_put gets round the length check of dux_db_banlist_addchunk, so the reading side
	// has to notice the oversized chunk itself.
	Raw(f.b(), [&](MDB_txn *txn) {
		uint64_t id = 1;
		std::string big(page, 'x');
		MDB_val k = {8, &id}, v = {big.size(), big.data()};
		ASSERT_EQ(mdb_put(txn, f.b()->dbi[DBI_BOOK_BANLIST], &k, &v, 0), 0);
	});
	const auto r = RunChild(f.book, [&] {
		dux_db_ctx ctx;
		dux_db_begin(&ctx, f.b());
		(void)Chunks(&ctx);
	});
	EXPECT_TRUE(r.Killed(SIGABRT)) << r.err;
	EXPECT_NE(r.err.find("a ban chunk fits one database page"), std::string::npos) << r.err;
}

// ---- vary library ----

TEST(DuxDbVarylib, WalkTruncatesAtTheFirstGap)
{
	// The run may begin at any index, as {4, 5, 7} shows, and ends before the first missing one.
	// What lies behind the gap is deleted, up to the highest possible index.
	const struct {
		std::vector<uint32_t> stored, passed;
	} cases[] = {
	    {{1, 2, 3, 5, 6}, {1, 2, 3}},
	    {{4, 5, 7}, {4, 5}},
	    {{1}, {1}},
	    {{}, {}},
	    {{2, 4, 6, 8}, {2}},
	    {{1, 2, 3, UINT32_MAX}, {1, 2, 3}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.stored.size());
		BookFixture f;
		{
			Txn t(f.b());
			for (uint32_t i : c.stored) {
				const std::string spec = "vary-" + std::to_string(i);
				// The terminating NUL is stored too, because the callback gets no length and reads
				// the value as a C string.
				dux_db_varylib_add(t.get(), i, spec.c_str(),
						   (unsigned)spec.size() + 1);
			}
		}
		std::vector<uint32_t> seen;
		{
			// The walk also deletes, so it needs a transaction that commits; the table is then
			// checked in a new one.
			Txn t(f.b());
			const unsigned n = dux_db_varylib_iter(
			    t.get(),
			    [](uint32_t idx, const void *vary, void *priv) {
				    EXPECT_EQ(std::string(static_cast<const char *>(vary)),
					      "vary-" + std::to_string(idx));
				    static_cast<std::vector<uint32_t> *>(priv)->push_back(idx);
			    },
			    &seen);
			EXPECT_EQ(n, c.passed.size());
		}
		EXPECT_EQ(seen, c.passed);
		Txn t(f.b());
		EXPECT_EQ(Keys<uint32_t>(t->txn, f.b()->dbi[DBI_BOOK_VARYLIB]), c.passed);
	}
}

TEST(DuxDbVarylib, MisuseStops)
{
	BookFixture f;
	Txn t(f.b());
	dux_db_varylib_add(t.get(), 1, "x", 1);
	EXPECT_DEATH(dux_db_varylib_add(t.get(), 1, "y", 1), "MDB_KEYEXIST");
	EXPECT_DEATH(dux_db_varylib_add(t.get(), 0, "y", 1), "varyidx > 0");
	EXPECT_DEATH(dux_db_varylib_add(t.get(), 2, "y", 0), "len > 0");
}

}  // namespace
