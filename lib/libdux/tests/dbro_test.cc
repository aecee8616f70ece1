// Read-only contexts: snapshots, the reused transaction and cursor, lookups by object
// offset and store offset, secondary-key walks, a walk cut short by a read error, and
// many readers beside a writer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "db_fixture.h"

namespace {

using duxtest::BookFixture;
using duxtest::BookOptions;
using duxtest::Raw;
using duxtest::RunChild;
using duxtest::Txn;

constexpr uint64_t K = 1024;

// A context bound to a store, begun, given up with the fixture.
struct Reader {
	explicit Reader(dux_store *store)
	{
		dux_dbro_init(&ctx, store);
		dux_dbro_begin(&ctx);
	}
	// The tests declare the reader after the fixture, so it is destroyed first, while the database
	// it belongs to is still open.
	~Reader() { dux_dbro_fini(&ctx); }
	// Ends the current snapshot and begins a new one on the same context, which is the step that
	// makes later commits visible.
	void Again()
	{
		dux_dbro_end(&ctx);
		dux_dbro_begin(&ctx);
	}
	dux_dbro_ctx ctx;
};

// Stores a new object and returns the id the library gave it. Ids count up from 1 in a fresh
// store, which lets the tests name objects 1, 2 and so on directly. The zxid serves as a
// recognizable value.
uint64_t NewObject(dux_db_ctx *ctx, dux_store *store, uint64_t zxid)
{
	dux_db_obj o = duxtest::Obj(zxid);
	dux_db_obj_new(ctx, store, &o);
	return o.objid;
}

// Collects the ids of a full walk in table order. The callback copies the id out of the record and
// returns 0 to go on, and the walk itself must return 0 at its end.
std::vector<uint64_t> WalkIds(dux_dbro_ctx *ctx)
{
	std::vector<uint64_t> ids;
	EXPECT_EQ(dux_dbro_obj_iter(
		      ctx,
		      [](const dux_db_obj *o, void *priv) {
			      static_cast<std::vector<uint64_t> *>(priv)->push_back(o->objid);
			      return 0;
		      },
		      &ids),
		  0);
	return ids;
}

TEST(DuxDbro, CommitsBecomeVisibleAfterEndAndBegin)
{
	BookFixture f;
	Reader r(f.s());
	// Looked up before the object exists, so the snapshot taken by the Reader is known to be an
	// empty one.
	EXPECT_EQ(dux_dbro_obj_get(&r.ctx, 1), nullptr);
	{
		Txn t(f.b());
		NewObject(t.get(), f.s(), 7);
	}
	EXPECT_EQ(dux_dbro_obj_get(&r.ctx, 1), nullptr) << "the snapshot of the begin";
	EXPECT_TRUE(WalkIds(&r.ctx).empty());
	r.Again();
	const dux_db_obj *o = dux_dbro_obj_get(&r.ctx, 1);
	ASSERT_NE(o, nullptr);
	EXPECT_EQ(o->zxid, 7u);
	EXPECT_EQ(WalkIds(&r.ctx), std::vector<uint64_t>{1});
	{
		Txn t(f.b());
		dux_db_obj_delete(t.get(), f.s(), 1);
	}
	// The deletion too shows only in a new snapshot. Until then the old one would still return
	// object 1.
	r.Again();
	EXPECT_EQ(dux_dbro_obj_get(&r.ctx, 1), nullptr);
	EXPECT_TRUE(WalkIds(&r.ctx).empty());
}

TEST(DuxDbro, BeginningABegunContextStopsWithTheDatabaseText)
{
	BookFixture f;
	Reader r(f.s());
	// The context still holds its running transaction, so LMDB refuses to renew it with EINVAL,
	// and that error's text appears in the message.
	EXPECT_DEATH(dux_dbro_begin(&r.ctx), "Invalid argument");
	dux_dbro_ctx cleared;
	memset(&cleared, 0, sizeof cleared);
	EXPECT_DEATH(dux_dbro_begin(&cleared), "magic == 0x03e24e7a");
	// After the init the magic number is right but no transaction has begun, so the lookup is
	// stopped by the next check, the one on txn.
	dux_dbro_init(&cleared, f.s());
	EXPECT_DEATH(dux_dbro_obj_get(&cleared, 1), "txn");
}

TEST(DuxDbro, WalksReuseTheCachedCursor)
{
	BookFixture f;
	{
		Txn t(f.b());
		NewObject(t.get(), f.s(), 1);
	}
	Reader r(f.s());
	// Neither init nor begin opens a cursor. The first walk does.
	EXPECT_EQ(r.ctx.cursor, nullptr);
	WalkIds(&r.ctx);
	MDB_cursor *first = r.ctx.cursor;
	ASSERT_NE(first, nullptr);
	r.Again();
	WalkIds(&r.ctx);
	EXPECT_EQ(r.ctx.cursor, first) << "renewed, not opened again";
	const uint8_t hash[16] = {};
	// A cursor belongs to one table, so a walk of the secondary keys leaves a cursor of that table
	// in the context in place of the objects cursor. No key matches the zero hash and the walk
	// returns 0.
	EXPECT_EQ(dux_dbro_qtag_iter(
		      &r.ctx, hash, 16, 0, [](const dux_db_obj *, void *) { return 0; }, nullptr),
		  0);
	EXPECT_NE(r.ctx.cursor, nullptr);
	EXPECT_EQ(mdb_cursor_dbi(r.ctx.cursor), f.s()->dbi[DBI_STORE_QTAG_KEYS]);
	// A callback that stops the walk still gives the cursor back.
	EXPECT_EQ(dux_dbro_obj_iter(
		      &r.ctx, [](const dux_db_obj *, void *) { return 7; }, nullptr),
		  7);
	EXPECT_EQ(mdb_cursor_dbi(r.ctx.cursor), f.s()->dbi[DBI_STORE_OBJECTS]);
}

// Objects 1 and 2 with allocations 1: [0,16k) at 64k, [16k,24k) at 128k; 2: [0,8k) at 96k.
struct Allocated : BookFixture {
	Allocated() : BookFixture(Options())
	{
		// The transaction commits when the constructor returns, so a Reader made afterwards sees
		// the allocations.
		Txn t(b());
		// The list of free extents is read in full before the loop begins, so removing entries
		// does not disturb it. With none left, the allocations added below overlap no free space.
		for (const dux_db_ext &e :
		     duxtest::Keys<dux_db_ext>(t->txn, s()->dbi[DBI_STORE_FREE_OFFSET]))
			dux_db_free_remove(t.get(), s(), &e);
		const dux_db_alloc allocs[] = {{1, 0, {64 * K, 16 * K}},
					       {1, 16 * K, {128 * K, 8 * K}},
					       {2, 0, {96 * K, 8 * K}}};
		// The two objects get ids 1 and 2, the numbers the allocations refer to.
		NewObject(t.get(), s(), 0);
		NewObject(t.get(), s(), 0);
		for (const dux_db_alloc &a : allocs)
			dux_db_alloc_add(t.get(), s(), &a);
	}
	// Static, because it is called to build the argument of the base class, before any part of the
	// object exists.
	static BookOptions Options()
	{
		BookOptions o;
		o.store_size = "4M";
		return o;
	}
};

TEST(DuxDbro, FindAllocMapsObjectOffsets)
{
	Allocated f;
	Reader r(f.s());
	// The first and last byte of each allocation. Offset 16 KiB - 1 of object 1 still belongs to
	// the allocation at 64 KiB, while 16 KiB is the first byte of the one at 128 KiB.
	const struct {
		uint64_t objid, objoff, want_objoff, want_offset;
	} cases[] = {
	    {1, 0, 0, 64 * K},
	    {1, 16 * K - 1, 0, 64 * K},
	    {1, 16 * K, 16 * K, 128 * K},
	    {1, 24 * K - 1, 16 * K, 128 * K},
	    {2, 0, 0, 96 * K},
	    {2, 8 * K - 1, 0, 96 * K},
	};
	for (const auto &c : cases) {
		dux_db_alloc a;
		dux_dbro_find_alloc(&r.ctx, c.objid, c.objoff, &a);
		EXPECT_EQ(a.objid, c.objid);
		EXPECT_EQ(a.objoff, c.want_objoff) << c.objid << " " << c.objoff;
		EXPECT_EQ(a.ext.offset, c.want_offset) << c.objid << " " << c.objoff;
	}
	dux_db_alloc a;
	// Object 2 is 8 KiB long, so offset 8 KiB is the first one outside. Object 3 does not exist
	// and ends in the same check, while id 0 is refused by one of its own.
	EXPECT_DEATH(dux_dbro_find_alloc(&r.ctx, 2, 8 * K, &a), "inside the object");
	EXPECT_DEATH(dux_dbro_find_alloc(&r.ctx, 3, 0, &a), "inside the object");
	EXPECT_DEATH(dux_dbro_find_alloc(&r.ctx, 0, 0, &a), "objid > 0");
}

TEST(DuxDbro, NextAllocationByStoreOffset)
{
	Allocated f;
	Reader r(f.s());
	// The search gives the first allocation that starts at or after the offset, whichever object
	// owns it. Offset 64 KiB + 1 lies inside the first allocation but gives the one at 96 KiB,
	// because that one starts next.
	const struct {
		uint64_t offset, want;  // 0: none
	} cases[] = {{0, 64 * K},        {64 * K, 64 * K},   {64 * K + 1, 96 * K}, {96 * K, 96 * K},
		     {100 * K, 128 * K}, {128 * K, 128 * K}, {128 * K + 1, 0},     {UINT64_MAX, 0}};
	for (const auto &c : cases) {
		const dux_db_alloc *a = dux_dbro_offset_next_alloc(&r.ctx, c.offset);
		if (c.want == 0) {
			EXPECT_EQ(a, nullptr) << c.offset;
		} else {
			ASSERT_NE(a, nullptr) << c.offset;
			EXPECT_EQ(a->ext.offset, c.want) << c.offset;
		}
	}
}

// Objects 1..4; hash A on 1, 2 and 4, hash B on 2; object 3 carries A too but its record
// is gone (deleted without its keys).
struct Keyed : BookFixture {
	Keyed()
	{
		Txn t(b());
		for (int i = 0; i < 4; i++)
			NewObject(t.get(), s(), 100 + i);
		for (uint64_t id : {1, 2, 3, 4}) {
			dux_db_qtag q = Key(id, 'A');
			dux_db_qtag_add_key(t.get(), s(), &q);
		}
		dux_db_qtag q = Key(2, 'B');
		dux_db_qtag_add_key(t.get(), s(), &q);
		// Deleting the record straight through LMDB leaves its secondary key in place, so the
		// walks meet a key that leads to no object.
		uint64_t gone = 3;
		MDB_val k = {8, &gone};
		EXPECT_EQ(mdb_del(t->txn, s()->dbi[DBI_STORE_OBJECTS], &k, nullptr), 0);
	}
	static dux_db_qtag Key(uint64_t id, uint8_t c)
	{
		dux_db_qtag q;
		q.objid = id;
		memset(q.hash, c, sizeof q.hash);
		return q;
	}
};

// Walks the objects with one hash from id start upwards. With stop_after above 0 the callback
// returns 7 at that many objects, and the walk must hand this 7 back. With 0 it runs to the end,
// since the count is at least 1 when compared.
std::vector<uint64_t> ByKey(dux_dbro_ctx *ctx, uint8_t c, uint64_t start, int stop_after = 0)
{
	struct Walk {
		std::vector<uint64_t> ids;
		int stop_after;
	} w{{}, stop_after};
	uint8_t hash[16];
	memset(hash, c, sizeof hash);
	const int r = dux_dbro_qtag_iter(
	    ctx, hash, 16, start,
	    [](const dux_db_obj *o, void *priv) {
		    auto *w = static_cast<Walk *>(priv);
		    w->ids.push_back(o->objid);
		    return (int)w->ids.size() == w->stop_after ? 7 : 0;
	    },
	    &w);
	EXPECT_EQ(r, stop_after != 0 && (int)w.ids.size() == stop_after ? 7 : 0);
	return w.ids;
}

TEST(DuxDbro, SecondaryKeyWalksSkipMissingObjects)
{
	Keyed f;
	Reader r(f.s());
	// Object 3 still has its key but no record. The walk passes over it and goes on to 4 instead
	// of ending or failing.
	EXPECT_EQ(ByKey(&r.ctx, 'A', 0), (std::vector<uint64_t>{1, 2, 4}));
	EXPECT_EQ(ByKey(&r.ctx, 'B', 0), (std::vector<uint64_t>{2}));
	EXPECT_EQ(ByKey(&r.ctx, 'C', 0), (std::vector<uint64_t>{}));
	// Resuming after the last id seen.
	EXPECT_EQ(ByKey(&r.ctx, 'A', 1, 1), (std::vector<uint64_t>{1}));
	// The start id is included in the walk, so a caller that stopped at 1 goes on from 1 + 1 = 2.
	EXPECT_EQ(ByKey(&r.ctx, 'A', 2), (std::vector<uint64_t>{2, 4}));
	EXPECT_EQ(ByKey(&r.ctx, 'A', 5), (std::vector<uint64_t>{}));
	// The array has 17 bytes so that the longer of the two wrong lengths still describes memory
	// that exists.
	const uint8_t hash[17] = {};
	for (unsigned hashlen : {15u, 17u}) {
		SCOPED_TRACE(hashlen);
		EXPECT_DEATH(dux_dbro_qtag_iter(
				 &r.ctx, hash, hashlen, 0,
				 [](const dux_db_obj *, void *) { return 0; }, nullptr),
			     "hashlen == DUXF_QTAG_HASHLEN");
	}
}

TEST(DuxDbro, SecondaryKeysOfAnObjectInByteOrder)
{
	Keyed f;
	Reader r(f.s());
	auto list = [&](uint64_t id, int stop) {
		struct Walk {
			std::vector<uint8_t> seen;
			int stop;
		} w{{}, stop};
		const int rc = dux_dbro_qtag_list(
		    &r.ctx, id,
		    [](const uint8_t *hash, unsigned len, void *priv) {
			    EXPECT_EQ(len, 16u);
			    auto *w = static_cast<Walk *>(priv);
			    // One byte is enough to tell the hashes apart, because Key fills all 16 bytes with
			    // the same letter.
			    w->seen.push_back(hash[0]);
			    return (int)w->seen.size() == w->stop ? 7 : 0;
		    },
		    &w);
		EXPECT_EQ(rc, stop != 0 && (int)w.seen.size() == stop ? 7 : 0);
		return w.seen;
	};
	EXPECT_EQ(list(2, 0), (std::vector<uint8_t>{'A', 'B'}));
	EXPECT_EQ(list(2, 1), (std::vector<uint8_t>{'A'}));
	EXPECT_EQ(list(4, 0), (std::vector<uint8_t>{'A'}));
	// An object without any keys gives an empty list and a return of 0, not an error.
	EXPECT_EQ(list(5, 0), (std::vector<uint8_t>{}));
}

// Points the second child of every branch page in the database file beyond its end, so a
// walk that crosses into that subtree meets a read error.
void BreakBranchPages(const std::string &path)
{
	const int fd = open(path.c_str(), O_RDWR);
	ASSERT_GE(fd, 0);
	// LMDB takes the system's page size for a new database, so the pages in the file have this
	// length.
	const long page = sysconf(_SC_PAGESIZE);
	std::vector<uint8_t> p(page);
	int broken = 0;
	// Pages 0 and 1 are the meta pages and stay intact, so the database still opens. The loop ends
	// at the first read that is not a full page.
	for (off_t at = 2 * page; pread(fd, p.data(), page, at) == page; at += page) {
		uint16_t flags, lower;
		// The page header takes 16 bytes, with the flags at byte 10 and the end of the entry list
		// at byte 12. The list has 2 bytes per entry, so a value of 20 means (20 - 16) / 2 = 2
		// children.
		memcpy(&flags, &p[10], 2);
		memcpy(&lower, &p[12], 2);
		if (flags != 0x01 || (lower - 16) / 2 < 2)  // a branch page with two children
			continue;
		uint16_t node;
		// The second entry of the list gives the position of that child's node within the page.
		// The first child stays readable, so a walk gets through part of the table before the
		// error.
		memcpy(&node, &p[16 + 2], 2);
		// A branch node begins with the low and high 16 bits of the child's page number. Together
		// these give 0x00ffffff, page 16777215, far beyond the end of the file.
		const uint16_t far_lo = 0xffff, far_hi = 0x00ff;
		memcpy(&p[node], &far_lo, 2);
		memcpy(&p[node + 2], &far_hi, 2);
		ASSERT_EQ(pwrite(fd, p.data(), page, at), page);
		broken++;
	}
	close(fd);
	// Without a changed page the walk would succeed and the calling test would prove nothing.
	ASSERT_GT(broken, 0);
}

// A walk that cannot read on must not pass for a complete one: it stops the process with
// the database's text instead of returning 0 after part of the table.
TEST(DuxDbro, ReadErrorInAWalkStopsInsteadOfEndingIt)
{
	BookFixture f;
	{
		Txn t(f.b());
		// Enough records to spread over several leaf pages. With a single leaf the tree would have
		// no branch page to break.
		for (int i = 0; i < 400; i++)
			NewObject(t.get(), f.s(), i);
	}
	f.book.CloseDatabase();
	// An ASSERT inside the helper only leaves the helper, so its failure has to be checked here to
	// stop the test as well.
	ASSERT_NO_FATAL_FAILURE(BreakBranchPages(f.tmp.file("data.mdb")));
	const auto r = RunChild(f.book, [&] {
		dux_dbro_ctx ro;
		dux_dbro_init(&ro, f.s());
		dux_dbro_begin(&ro);
		int seen = 0;
		const int rc = dux_dbro_obj_iter(
		    &ro,
		    [](const dux_db_obj *, void *priv) {
			    ++*static_cast<int *>(priv);
			    return 0;
		    },
		    &seen);
		// Reached only if the walk returns. The checks below want this line absent and the
		// database's text present.
		fprintf(stderr, "walk ended with %d after %d objects\n", rc, seen);
	});
	EXPECT_TRUE(r.Killed(SIGABRT)) << r.err;
	EXPECT_EQ(r.err.find("walk ended"), std::string::npos) << r.err;
	EXPECT_NE(r.err.find("MDB_PAGE_NOTFOUND"), std::string::npos) << r.err;
}

// Many readers beside a writer: each commit sets every object's zxid to one generation,
// so a snapshot that mixed two commits would show two values in one walk.
TEST(DuxDbroThreads, ReadersSeeWholeCommitsBesideAWriter)
{
	BookOptions o;
	o.readers = 200;
	BookFixture f(o);
	constexpr int kObjects = 50;
	{
		Txn t(f.b());
		for (int i = 0; i < kObjects; i++) {
			const uint64_t id = NewObject(t.get(), f.s(), 0);
			// Each object gets one allocation of 4 KiB, which the readers look up while the writer
			// runs.
			ASSERT_EQ(dux_db_obj_expand(t.get(), f.s(), id, 4 * K), 0);
		}
	}
	std::atomic<bool> stop{false};
	std::atomic<int> bad{0};
	std::vector<std::thread> readers;
	for (int i = 0; i < 8; i++) {
		readers.emplace_back([&] {
			dux_dbro_ctx ro;
			dux_dbro_init(&ro, f.s());
			uint64_t last = 0;
			while (!stop.load()) {
				dux_dbro_begin(&ro);
				// What one walk saw: the generation of its first object, the number of objects,
				// and whether a later one differed from the first.
				struct Seen {
					uint64_t gen;
					int n;
					bool mixed;
				} seen{UINT64_MAX, 0, false};
				dux_dbro_obj_iter(
				    &ro,
				    [](const dux_db_obj *o, void *priv) {
					    auto *s = static_cast<Seen *>(priv);
					    if (s->n++ == 0)
						    s->gen = o->zxid;
					    s->mixed |= o->zxid != s->gen;
					    return 0;
				    },
				    &seen);
				dux_db_alloc a;
				// With 50 objects seen this is object 1 + 50 / 2 = 26, at the last byte of its
				// allocation. Walk and lookup use the same snapshot.
				dux_dbro_find_alloc(&ro, 1 + seen.n / 2, 4 * K - 1, &a);
				// Besides mixed values this counts a walk with a missing or extra object, a
				// generation older than in the previous snapshot, and an allocation of the wrong
				// size.
				if (seen.mixed || seen.n != kObjects || seen.gen < last ||
				    a.ext.size != 4 * K)
					bad++;
				last = seen.gen;
				// Ending the snapshot lets the next round see newer commits, and lets the writer
				// reuse the pages the old one held.
				dux_dbro_end(&ro);
			}
			dux_dbro_fini(&ro);
		});
	}
	for (uint64_t gen = 1; gen <= 60; gen++) {
		// The transaction lives for one pass of the loop, so each generation is a commit of its
		// own. The zxid is set directly in the object that dux_db_obj_get returns, and the commit
		// stores it.
		Txn t(f.b());
		for (uint64_t id = 1; id <= kObjects; id++)
			dux_db_obj_get(t.get(), f.s(), id)->zxid = gen;
	}
	// The flag is set before the joins, as the readers would otherwise loop for ever. The joins
	// come before the new Reader and before the locals the threads refer to go away.
	stop = true;
	for (std::thread &t : readers)
		t.join();
	EXPECT_EQ(bad.load(), 0);
	Reader r(f.s());
	EXPECT_EQ(dux_dbro_obj_get(&r.ctx, kObjects)->zxid, 60u);
}

}  // namespace
