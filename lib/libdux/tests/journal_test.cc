// The store metadata journal: records appended by the host between transactions and
// replayed into the object records inside one, on real journal files of a created
// environment.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <random>

#include "env_fixture.h"

namespace {

using duxtest::DiskEnv;

// One created and opened environment of one book with one store whose journal holds 4096
// data bytes.
struct JournalTest : duxtest::EnvFixture {
	void SetUp() override
	{
		ASSERT_EQ(sysconf(_SC_PAGESIZE), 4096) << "the bounds below assume 4 KiB pages";
		CreateOnDisk();
		Reopen();
	}
	// A fresh environment in place of the one on disk.
	void Recreate()
	{
		e.reset();
		DiskEnv fresh(Config());
		ASSERT_EQ(fresh.Create(DUX_ENV_CREATE_FORCE), 0) << fresh.log.error();
		fresh.Close();
	}
	void Reopen()
	{
		e.reset();
		e = std::make_unique<DiskEnv>(Config());
		ASSERT_EQ(e->Open(), 0) << e->log.error();
		seq = EndOfLog();
	}
	dux_store *s() const { return e->store(); }
	// The host's write position after an open: the first position without a record.
	uint64_t EndOfLog() const
	{
		return duxtest::EndOfLog(s()->journal_jrnfile, s()->journal_keepseq);
	}
	uint64_t NewObject()
	{
		dux_db_ctx ctx;
		dux_db_begin(&ctx, e->book());
		dux_db_obj obj{};
		obj.ttl = 1;
		dux_db_obj_new(&ctx, s(), &obj);
		dux_db_commit(&ctx);
		return obj.objid;
	}
	void DeleteObject(uint64_t objid)
	{
		dux_db_ctx ctx;
		dux_db_begin(&ctx, e->book());
		dux_db_obj_delete(&ctx, s(), objid);
		dux_db_commit(&ctx);
	}
	dux_db_obj Read(uint64_t objid)
	{
		dux_db_ctx ctx;
		dux_db_begin(&ctx, e->book());
		dux_db_obj obj{};
		obj.objid = objid;
		EXPECT_EQ(dux_db_obj_read(&ctx, s(), &obj), 0);
		dux_db_abort(&ctx);
		return obj;
	}
	// Replays and commits (or aborts); the replay position reached.
	uint64_t Replay(bool commit = true)
	{
		dux_db_ctx ctx;
		dux_db_begin(&ctx, e->book());
		dux_journal_play(&ctx, s());
		const uint64_t reached = s()->stats_tmpcommit.journal_seq;
		if (commit)
			dux_db_commit(&ctx);
		else
			dux_db_abort(&ctx);
		return reached;
	}
	int Ttl(uint64_t objid, float ttl)
	{
		return dux_journal_record_ttlchg(s(), &seq, objid, ttl, 2, 3);
	}

	std::unique_ptr<DiskEnv> e;
	uint64_t seq = 0;
};

constexpr uint64_t kRecord = 15 + 20;  // a TTLCHG record with its head and CRC
constexpr unsigned kFitLap = 116;      // TTLCHG records that fit a 4096-byte lap

struct ReplayCase {
	const char *name;
	// Appends (and may replay) given one object id; the position replay must reach.
	std::function<uint64_t(JournalTest &, uint64_t)> prepare;
	std::function<void(const dux_db_obj &)> check;
};

TEST_F(JournalTest, ReplaySetsFieldsAndAdvancesThePosition)
{
	const ReplayCase cases[] = {
	    {"empty journal", [](JournalTest &t, uint64_t) { return t.s()->journal_keepseq; },
	     [](const dux_db_obj &o) {
		     EXPECT_EQ(o.ttl, 1);
		     EXPECT_EQ(o.flags, 0);
	     }},
	    {"ttl, grace and keep",
	     [](JournalTest &t, uint64_t id) {
		     EXPECT_EQ(dux_journal_record_ttlchg(t.s(), &t.seq, id, 10.5f, 20.25f, 30), 0);
		     return t.seq;
	     },
	     [](const dux_db_obj &o) {
		     EXPECT_EQ(o.ttl, 10.5f);
		     EXPECT_EQ(o.grace, 20.25f);
		     EXPECT_EQ(o.keep, 30);
	     }},
	    {"ban time",
	     [](JournalTest &t, uint64_t id) {
		     EXPECT_EQ(dux_journal_record_banchg(t.s(), &t.seq, id, 1234567.875), 0);
		     return t.seq;
	     },
	     [](const dux_db_obj &o) { EXPECT_EQ(o.t_ban, 1234567.875); }},
	    {"stored on a killed object keeps the kill",
	     [](JournalTest &t, uint64_t id) {
		     EXPECT_EQ(dux_journal_record_flag_killed(t.s(), &t.seq, id), 0);
		     EXPECT_EQ(dux_journal_record_flag_stored(t.s(), &t.seq, id, 0x01020304u,
							      0x0102030405060708ull, 99.5),
			       0);
		     return t.seq;
	     },
	     [](const dux_db_obj &o) {
		     EXPECT_EQ(o.flags, DUXF_OBJ_F_STORED | DUXF_OBJ_F_KILLED);
		     EXPECT_EQ(o.metalen, 0x01020304u);
		     EXPECT_EQ(o.bodylen, 0x0102030405060708ull);
		     EXPECT_EQ(o.t_ban, 99.5);
	     }},
	    {"vary",
	     [](JournalTest &t, uint64_t id) {
		     EXPECT_EQ(dux_journal_record_vary(t.s(), &t.seq, id, 7, 0xfedcba9876543210ull),
			       0);
		     return t.seq;
	     },
	     [](const dux_db_obj &o) {
		     EXPECT_EQ(o.varyidx, 7u);
		     EXPECT_EQ(o.varyval, 0xfedcba9876543210ull);
	     }},
	    {"a record of an object that is gone only advances",
	     [](JournalTest &t, uint64_t id) {
		     const uint64_t gone = t.NewObject();
		     t.DeleteObject(gone);
		     EXPECT_EQ(t.Ttl(gone, 50), 0);
		     EXPECT_EQ(dux_journal_record_flag_killed(t.s(), &t.seq, id + 1000), 0);
		     return t.seq;
	     },
	     [](const dux_db_obj &o) {
		     EXPECT_EQ(o.ttl, 1);
		     EXPECT_EQ(o.flags, 0);
	     }},
	    {"padding at the end of a lap",
	     [](JournalTest &t, uint64_t id) {
		     for (unsigned i = 0; i < kFitLap; i++)
			     EXPECT_EQ(t.Ttl(id, (float)i), 0);
		     EXPECT_EQ(t.Replay(), kFitLap * kRecord);
		     EXPECT_EQ(t.Ttl(id, 77), 0);  // after 36 bytes of padding, at offset 0
		     EXPECT_EQ(t.seq, 4096 + kRecord);
		     return t.seq;
	     },
	     [](const dux_db_obj &o) { EXPECT_EQ(o.ttl, 77); }},
	    {"the same records again after an abort",
	     [](JournalTest &t, uint64_t id) {
		     EXPECT_EQ(t.Ttl(id, 5), 0);
		     EXPECT_EQ(dux_journal_record_flag_stored(t.s(), &t.seq, id, 1, 2, 3), 0);
		     EXPECT_EQ(t.Replay(false), t.seq);
		     const dux_db_obj untouched = t.Read(id);
		     EXPECT_EQ(untouched.ttl, 1);
		     EXPECT_EQ(t.s()->stats_tmpcommit.journal_seq, t.s()->journal_keepseq);
		     return t.seq;
	     },
	     [](const dux_db_obj &o) {
		     EXPECT_EQ(o.ttl, 5);
		     EXPECT_EQ(o.flags, DUXF_OBJ_F_STORED);
	     }},
	};
	for (const ReplayCase &c : cases) {
		SCOPED_TRACE(c.name);
		Recreate();
		Reopen();
		const uint64_t id = NewObject();
		const uint64_t want = c.prepare(*this, id);
		EXPECT_EQ(Replay(), want);
		EXPECT_EQ(s()->journal_keepseq, want);
		c.check(Read(id));
		// Replaying again finds nothing new and changes nothing.
		EXPECT_EQ(Replay(), want);
		c.check(Read(id));
	}
}

TEST_F(JournalTest, AppendsUntilTheNextRecordWouldPassTheKeepPosition)
{
	const uint64_t id = NewObject();
	for (unsigned i = 0; i < kFitLap; i++)
		ASSERT_EQ(Ttl(id, (float)i), 0) << i;
	EXPECT_EQ(seq, kFitLap * kRecord);
	EXPECT_EQ(Ttl(id, 1000), -1);  // one past the bound: only the padding went in
	EXPECT_EQ(seq, 4096u);
	EXPECT_EQ(Replay(), 4096u);
	EXPECT_EQ(Ttl(id, 1000), 0);
	EXPECT_EQ(Replay(), 4096 + kRecord);
	EXPECT_EQ(Read(id).ttl, 1000);
}

TEST_F(JournalTest, RecordsSurviveACloseBeforeTheirReplay)
{
	const uint64_t id = NewObject();
	ASSERT_EQ(Ttl(id, 42), 0);
	ASSERT_EQ(dux_journal_record_vary(s(), &seq, id, 3, 4), 0);
	const uint64_t end = seq;
	Reopen();
	EXPECT_EQ(seq, end);
	EXPECT_EQ(Replay(), end);
	EXPECT_EQ(Read(id).ttl, 42);
	EXPECT_EQ(Read(id).varyidx, 3u);
}

using JournalDeathTest = JournalTest;

TEST_F(JournalDeathTest, BrokenRecordsAndArgumentsStopTheProcess)
{
	const uint64_t id = NewObject();
	EXPECT_DEATH(Ttl(0, 1), "objid > 0");
	EXPECT_DEATH(dux_journal_record_vary(s(), &seq, id, 0, 1), "varyidx > 0");
	EXPECT_DEATH(dux_journal_record_flag_killed(s(), nullptr, id), "pseq");
	struct Bad {
		unsigned type;
		std::string data;
		const char *report;
	};
	const std::string objid("\0\0\0\0\0\0\0\1", 8);
	const Bad bad[] = {
	    {9, "abc", "Wrong DUX journal operation \\(type=9 len=3\\)"},
	    {6, objid, "Wrong DUX journal operation \\(type=6 len=8\\)"},
	    {1, objid, "length matches its type"},
	    {4, std::string(8, '\0'), "names an object"},
	    {5, objid + std::string("\0\0\0\0", 4) + std::string(8, '\1'), "names a vary index"},
	};
	for (const Bad &b : bad) {
		SCOPED_TRACE(b.report);
		uint64_t at = seq;
		ASSERT_EQ(dux_jrnfile_record(s()->journal_jrnfile, &at, s()->journal_keepseq,
					     b.type, (unsigned)b.data.size(), b.data.data()),
			  0);
		EXPECT_DEATH(Replay(), b.report);
	}
}

// A child appends, replays and commits until it is killed at a random moment; every commit
// and every append it reported finished must be found by the next open.
TEST_F(JournalTest, KilledWriterLosesNoFinishedAppendOrCommit)
{
	const uint64_t id = NewObject();
	e.reset();
	std::mt19937 rng(::testing::UnitTest::GetInstance()->random_seed());
	for (int round = 0; round < 8; round++) {
		SCOPED_TRACE(round);
		int fds[2];
		ASSERT_EQ(pipe(fds), 0);
		const pid_t child = fork();
		ASSERT_GE(child, 0);
		if (child == 0) {
			close(fds[0]);
			DiskEnv c(Config());
			if (c.Open() != 0)
				_exit(2);
			dux_store *st = c.store();
			uint64_t at = duxtest::EndOfLog(st->journal_jrnfile, st->journal_keepseq);
			// Values go on from what the journal and the database hold.
			// A value the full journal refused is recorded again after the commit, so the
			// values in the journal stay consecutive.
			for (uint32_t v = 1000000u * (uint32_t)(round + 1);;) {
				if (dux_journal_record_ttlchg(st, &at, id, (float)v, 0, 0) != 0) {
					dux_db_ctx ctx;
					dux_db_begin(&ctx, c.book());
					dux_journal_play(&ctx, st);
					dux_db_commit(&ctx);
					uint32_t mark = v | 0x80000000u;  // committed up to v - 1
					if (write(fds[1], &mark, 4) != 4)
						_exit(3);
					continue;
				}
				if (write(fds[1], &v, 4) != 4)
					_exit(3);
				v++;
			}
		}
		close(fds[1]);
		uint32_t appended = 0, committed = 0, v;
		// The clock starts once the child appends.
		ASSERT_EQ(read(fds[0], &v, 4), 4) << "the child never appended";
		usleep(std::uniform_int_distribution<int>(2000, 40000)(rng));
		ASSERT_EQ(kill(child, SIGKILL), 0);
		int status = 0;
		ASSERT_EQ(waitpid(child, &status, 0), child);
		ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << status;
		do {
			if (v & 0x80000000u)
				committed = (v & ~0x80000000u) - 1;
			else
				appended = v;
		} while (read(fds[0], &v, 4) == 4);
		close(fds[0]);
		ASSERT_GT(appended, 0u) << "the child never appended";
		Reopen();
		const float in_database = Read(id).ttl;
		if (committed > 0) {
			EXPECT_GE(in_database, (float)committed);
		}
		Replay();
		const float replayed = Read(id).ttl;
		EXPECT_GE(replayed, (float)appended);
		EXPECT_LE(replayed, (float)appended + 1);
		e.reset();
	}
}

}  // namespace
