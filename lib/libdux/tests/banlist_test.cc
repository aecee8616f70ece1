// The ban-list journal: bans appended to the book's journal, packed into BANLIST chunks by a
// flush, dropped oldest first by a prune, and read back in the order they were appended.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "env_fixture.h"

namespace {

using duxtest::DiskEnv;

struct BanlistTest : duxtest::EnvFixture {
	void SetUp() override
	{
		ASSERT_EQ(sysconf(_SC_PAGESIZE), 4096) << "chunk sizes below assume 4 KiB pages";
		options.banlist_size = "64k";
		CreateOnDisk();
		Reopen();
	}
	void Reopen()
	{
		e.reset();
		e = std::make_unique<DiskEnv>(Config());
		ASSERT_EQ(e->Open(), 0) << e->log.error();
		seq = duxtest::EndOfLog(e->book()->banlist_jrnfile, e->book()->banlist_keepseq);
	}
	// A book created anew over the one in use, then opened.
	void FreshBook()
	{
		e.reset();
		{
			DiskEnv fresh(Config());
			ASSERT_EQ(fresh.Create(DUX_ENV_CREATE_FORCE), 0) << fresh.log.error();
		}
		Reopen();
	}
	std::string Append(size_t len, char fill)
	{
		const std::string ban(len, fill);
		EXPECT_EQ(dux_banlist_append(e->book(), &seq, (unsigned)len, ban.data()), 0);
		return ban;
	}
	void Flush()
	{
		dux_db_ctx ctx;
		dux_db_begin(&ctx, e->book());
		dux_banlist_flush(&ctx);
		dux_db_commit(&ctx);
	}
	unsigned Prune(unsigned bytes)
	{
		dux_db_ctx ctx;
		dux_db_begin(&ctx, e->book());
		const unsigned n = dux_banlist_prune(&ctx, bytes);
		dux_db_commit(&ctx);
		return n;
	}
	std::vector<size_t> ChunkSizes()
	{
		std::vector<size_t> out;
		dux_db_ctx ctx;
		dux_db_begin(&ctx, e->book());
		dux_db_banlist_iterchunk(
		    &ctx,
		    [](const void *, unsigned len, void *priv) {
			    static_cast<std::vector<size_t> *>(priv)->push_back(len);
		    },
		    &out);
		dux_db_abort(&ctx);
		return out;
	}
	// The persisted ban list: the chunks, then the journal from the ban-list position on.
	std::string ReadBack()
	{
		std::string out;
		dux_db_ctx ctx;
		dux_db_begin(&ctx, e->book());
		dux_db_banlist_iterchunk(
		    &ctx,
		    [](const void *data, unsigned len, void *priv) {
			    static_cast<std::string *>(priv)->append((const char *)data, len);
		    },
		    &out);
		dux_db_abort(&ctx);
		dux_book *b = e->book();
		uint64_t at = b->stats_lastcommit.banlist_seq;
		unsigned type = 0, len = 0;
		const uint8_t *data = nullptr;
		for (uint64_t n;
		     (n = dux_jrnfile_decode(b->banlist_jrnfile, at, &type, &len, &data)) != 0;
		     at += n)
			if (type == DUX_BAN_ADD)
				out.append((const char *)data, len);
		return out;
	}
	std::unique_ptr<DiskEnv> e;
	uint64_t seq = 0;
};

TEST_F(BanlistTest, FlushPacksBansIntoChunksOfAtMostAPage)
{
	struct Case {
		const char *name;
		std::vector<size_t> bans;
		std::vector<size_t> chunks;
	};
	const Case cases[] = {
	    {"no bans", {}, {}},
	    {"three small bans share a chunk", {100, 200, 300}, {600}},
	    {"a chunk filled exactly", {4000, 80}, {4080}},
	    {"one byte past a full chunk", {4000, 81}, {4000, 81}},
	    {"a ban of exactly a chunk", {4080}, {4080}},
	    {"a long ban gets chunks of its own", {10000, 10}, {4080, 4080, 1840, 10}},
	    {"a long ban after a small one", {10, 4081}, {10, 4080, 1}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Each case on a fresh book.
		ASSERT_NO_FATAL_FAILURE(FreshBook());
		std::string appended;
		char fill = 'a';
		for (size_t n : c.bans)
			appended += Append(n, fill++);
		Flush();
		EXPECT_EQ(ChunkSizes(), c.chunks);
		EXPECT_EQ(e->book()->stats_lastcommit.banlist_seq, seq);
		EXPECT_EQ(e->book()->banlist_keepseq, seq);
		EXPECT_EQ(ReadBack(), appended);
	}
}

TEST_F(BanlistTest, FlushFollowsTheJournalAcrossALap)
{
	// 64 KiB of file hold 61440 journal bytes; 1000-byte bans take 1015 each.
	std::string appended;
	for (int i = 0; i < 50; i++)
		appended += Append(1000, (char)('a' + i % 26));
	Flush();
	// These wrap: padding at the end of the lap, then bans from offset 0.
	for (int i = 0; i < 20; i++)
		appended += Append(1000, (char)('A' + i));
	EXPECT_GT(seq, 61440u);
	Flush();
	EXPECT_EQ(e->book()->stats_lastcommit.banlist_seq, seq);
	EXPECT_EQ(ReadBack(), appended);
	const size_t chunks = ChunkSizes().size();
	Flush();  // nothing left to move: no chunk, no movement
	EXPECT_EQ(ChunkSizes().size(), chunks);
	EXPECT_EQ(e->book()->stats_lastcommit.banlist_seq, seq);
}

TEST_F(BanlistTest, PruneDropsWholeChunksThenWholeJournalBans)
{
	struct Case {
		const char *name;
		std::vector<size_t> flushed;  // bans moved into chunks first
		std::vector<size_t> pending;  // bans left in the journal
		unsigned prune;
		unsigned dropped;
		std::vector<size_t> chunks_after;
		size_t pending_after;  // bytes of journal bans left
	};
	const Case cases[] = {
	    {"nothing asked", {1000}, {}, 0, 0, {1000}, 0},
	    {"less than the oldest chunk", {1000}, {}, 600, 0, {1000}, 0},
	    {"exactly the oldest chunk", {1000}, {}, 1000, 1000, {}, 0},
	    {"chunks stay while any is left", {4080, 100}, {50}, 4081, 4080, {100}, 50},
	    {"journal bans once the table is empty", {}, {50, 50}, 100, 100, {}, 0},
	    {"chunks then journal bans", {300}, {50, 60}, 350, 350, {}, 60},
	    {"more than there is", {300}, {50}, 10000, 350, {}, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_NO_FATAL_FAILURE(FreshBook());
		// Separate flushes keep each flushed ban in a chunk of its own.
		for (size_t n : c.flushed) {
			Append(n, 'f');
			Flush();
		}
		std::string pending;
		for (size_t n : c.pending)
			pending += Append(n, 'p');
		EXPECT_EQ(Prune(c.prune), c.dropped);
		EXPECT_EQ(ChunkSizes(), c.chunks_after);
		const std::string left = ReadBack();
		size_t in_chunks = 0;
		for (size_t n : c.chunks_after)
			in_chunks += n;
		EXPECT_EQ(left.size() - in_chunks, c.pending_after);
		EXPECT_EQ(left.substr(in_chunks), pending.substr(pending.size() - c.pending_after));
	}
}

TEST_F(BanlistTest, ReadsBackAsAppendedAcrossCommitAndReopen)
{
	std::string appended;
	for (int i = 0; i < 20; i++)
		appended += Append(50 + 37 * i, (char)('a' + i));
	Flush();
	for (int i = 0; i < 5; i++)
		appended += Append(123, (char)('A' + i));
	EXPECT_EQ(ReadBack(), appended);
	Reopen();
	EXPECT_EQ(ReadBack(), appended);
	Flush();
	Reopen();
	EXPECT_EQ(ReadBack(), appended);
}

TEST_F(BanlistTest, AFullJournalTakesBansAgainAfterAFlush)
{
	// 61440 journal bytes; a ban of 1000 bytes takes 1015 and leaves room for a head.
	int accepted = 0;
	const std::string ban(1000, 'z');
	while (dux_banlist_append(e->book(), &seq, 1000, ban.data()) == 0)
		accepted++;
	EXPECT_EQ(accepted, 60);
	Flush();
	EXPECT_EQ(dux_banlist_append(e->book(), &seq, 1000, ban.data()), 0);
	const std::string huge(40000, 'h');
	EXPECT_EQ(dux_banlist_append(e->book(), &seq, 40000, huge.data()), -2);
}

}  // namespace

namespace {

using BanlistDeathTest = BanlistTest;

// Bans are pruned whole: a budget that ends inside a ban still in the journal is a broken
// precondition of the caller.
TEST_F(BanlistDeathTest, PruningPartOfAJournalBanStopsTheProcess)
{
	Append(50, 'a');
	Append(50, 'b');
	EXPECT_DEATH(Prune(75), "bans are pruned whole");
	EXPECT_EQ(Prune(50), 50u);
}

}  // namespace
