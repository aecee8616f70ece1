// Threads: callers waiting for the journal in each mode, and mixed operations on few
// buckets beside a journal thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kvtable_fixture.h"

namespace {

using kvtest::Table;

struct Waiters {
	std::atomic<int> started{0};
	static void Cb(void *p) { static_cast<Waiters *>(p)->started++; }
};

// A writer in `mode` blocks until the host acts; `retry_releases` tells whether an act with
// RETRY already lets it go.
void WriterWaits(kvstore_jrnl_mode mode, bool retry_releases)
{
	Table t(2, 0);
	kvstore_jrnl_open(t, 0, 0, KVSTORE_JRNL_ASYNC, mode, KVSTORE_JRNL_ASYNC);
	Waiters w;
	kvstore_jrnl_set_wait_sync_cb(t, Waiters::Cb, &w);
	std::atomic<bool> done{false};
	std::thread writer([&] {
		kvstore_int64_set(t, "k", 1, 1, -1);
		done = true;
	});
	while (w.started == 0)
		std::this_thread::yield();
	kvstore_entry_id cur = kvtest::Cursor(t);
	std::vector<char> buf;
	auto recs = kvtest::Collect(t, &cur, &buf);
	ASSERT_EQ(recs.size(), 1u);
	recs[0].actions = KVSTORE_JRNL_RETRY;
	kvstore_jrnl_records_act(t, recs.data(), 1);
	if (!retry_releases) {
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		EXPECT_FALSE(done);
		recs[0].actions = 0;
		kvstore_jrnl_records_act(t, recs.data(), 1);
	}
	writer.join();
	EXPECT_TRUE(done);
	EXPECT_EQ(kvtest::Value(t, "k"), "i:1");
}

TEST(KvtableJournalWait, TrySyncIsReleasedByARetry)
{
	WriterWaits(KVSTORE_JRNL_TRY_SYNC, true);
}

TEST(KvtableJournalWait, SyncWaitsPastARetry)
{
	WriterWaits(KVSTORE_JRNL_SYNC, false);
}

TEST(KvtableJournalWait, ReadAfterKeepWaitsForTheAnswer)
{
	Table t(2, 0);
	kvstore_jrnl_open(t, 0, 0, KVSTORE_JRNL_SYNC, KVSTORE_JRNL_ASYNC, KVSTORE_JRNL_ASYNC);
	Waiters w;
	kvstore_jrnl_set_wait_sync_cb(t, Waiters::Cb, &w);
	int64_t got = 0;
	std::thread reader([&] { kvstore_int64_get(t, "k", 1, &got, nullptr); });
	while (w.started == 0)
		std::this_thread::yield();
	kvstore_entry_id cur = kvtest::Cursor(t);
	std::vector<char> buf;
	auto recs = kvtest::Collect(t, &cur, &buf);
	ASSERT_EQ(recs.size(), 1u);
	recs[0].actions = KVSTORE_JRNL_SET;
	recs[0].v = "41";
	recs[0].vsz = 3;
	recs[0].ttl = -1;
	kvstore_jrnl_records_act(t, recs.data(), 1);
	reader.join();
	EXPECT_EQ(got, 41);
}

TEST(KvtableJournalWait, DeleteOverAPendingWriteReleasesItsWaiter)
{
	Table t(2, 0);
	kvstore_jrnl_open(t, 0, 0, KVSTORE_JRNL_ASYNC, KVSTORE_JRNL_SYNC, KVSTORE_JRNL_ASYNC);
	Waiters w;
	kvstore_jrnl_set_wait_sync_cb(t, Waiters::Cb, &w);
	std::thread writer([&] { kvstore_int64_set(t, "k", 1, 1, -1); });
	while (w.started == 0)
		std::this_thread::yield();
	kvstore_remove(t, "k", 1);  // replaces the pending write
	kvstore_entry_id cur = kvtest::Cursor(t);
	std::vector<char> buf;
	auto recs = kvtest::Collect(t, &cur, &buf);
	ASSERT_EQ(recs.size(), 1u);
	EXPECT_EQ(recs[0].type, KVSTORE_JRNL_DEL);
	kvstore_jrnl_records_act(t, recs.data(), 1);
	writer.join();  // hangs if the delete's acknowledgement left the writer behind
}

// A delete replaces a waiting write under the same sequence number, and the far side then
// answers an earlier read with "absent": that answer leaves nothing pending, so the
// writer must be released with it.
TEST(KvtableJournalWait, AnsweredDeleteReleasesTheWriteItReplaced)
{
	Table t(2, 0);
	kvstore_jrnl_open(t, 0, 0, KVSTORE_JRNL_ASYNC, KVSTORE_JRNL_SYNC, KVSTORE_JRNL_ASYNC);
	Waiters w;
	kvstore_jrnl_set_wait_sync_cb(t, Waiters::Cb, &w);
	kvstore_entry_id cur = kvtest::Cursor(t);
	std::vector<char> buf;
	kvstore_int64_get(t, "k", 1, nullptr, nullptr);
	auto reads = kvtest::Collect(t, &cur, &buf);  // a read in flight
	ASSERT_EQ(reads.size(), 1u);
	std::thread writer([&] { kvstore_int64_set(t, "k", 1, 1, -1); });
	while (w.started == 0)
		std::this_thread::yield();
	kvstore_remove(t, "k", 1);
	reads[0].actions = KVSTORE_JRNL_DEL;
	kvstore_jrnl_records_act(t, reads.data(), 1);
	writer.join();  // hangs if the answer left the replaced write waiting
	std::vector<char> buf2;
	EXPECT_TRUE(kvtest::Collect(t, &cur, &buf2).empty());
}

// A caller that joins work already in flight (a read beside a read, a delete beside a
// delete) waits for that work's outcome. Here an outcome with retry first answers a delete
// merged behind the flight, so nothing is pending when the caller joins; the final outcome
// must still release it.
struct JoinCase {
	const char *name;
	kvstore_jrnl_mode rmode, dmode;
	uint32_t in_flight;
};

void PrintTo(const JoinCase &c, std::ostream *os)
{
	*os << c.name;
}

class KvtableJournalJoin : public ::testing::TestWithParam<JoinCase> {
protected:
	// Runs `op` on its own thread; returns once it has ended or is waiting for the journal.
	std::thread Run(bool *blocked, std::atomic<bool> *done, std::function<void()> op)
	{
		uint64_t before = __atomic_load_n(&waits_, __ATOMIC_RELAXED);
		std::thread th([op, done] {
			op();
			*done = true;
		});
		while (!*done && __atomic_load_n(&waits_, __ATOMIC_RELAXED) == before)
			std::this_thread::yield();
		*blocked = !*done;
		return th;
	}
	std::function<void()> Op(uint32_t type)
	{
		if (type == KVSTORE_JRNL_GET)
			return [this] { kvstore_int64_get(t_, "k", 1, nullptr, nullptr); };
		return [this] { kvstore_remove(t_, "k", 1); };
	}
	static bool EndsWithin(std::atomic<bool> *done, std::chrono::seconds limit)
	{
		auto until = std::chrono::steady_clock::now() + limit;
		while (!*done && std::chrono::steady_clock::now() < until)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		return *done;
	}

	static kvstore_counters Counting(uint64_t *waits)
	{
		kvstore_counters c{};
		c.n_jrnl_syncp = waits;
		return c;
	}

	uint64_t waits_ = 0;
	kvstore_counters c_ = Counting(&waits_);
	Table t_{2, 0, &c_};
};

TEST_P(KvtableJournalJoin, JoinerIsReleasedAfterARetryAnsweredThePendingWork)
{
	const JoinCase &jc = GetParam();
	kvstore_jrnl_open(t_, 0, 0, jc.rmode, KVSTORE_JRNL_ASYNC, jc.dmode);
	kvstore_entry_id cur = kvtest::Cursor(t_);
	std::vector<char> buf;
	std::atomic<bool> first_done{false}, read_done{false}, del_done{false}, join_done{false};
	bool blocked = false;
	std::thread first = Run(&blocked, &first_done, Op(jc.in_flight));
	ASSERT_TRUE(blocked);
	auto recs = kvtest::Collect(t_, &cur, &buf);
	ASSERT_EQ(recs.size(), 1u);
	ASSERT_EQ(recs[0].type, jc.in_flight);
	// Behind the flight: a read, then a delete that replaces it.
	std::thread read = Run(&blocked, &read_done, Op(KVSTORE_JRNL_GET));
	std::thread del = Run(&blocked, &del_done, Op(KVSTORE_JRNL_DEL));
	recs[0].actions = KVSTORE_JRNL_DEL | KVSTORE_JRNL_RETRY;
	kvstore_jrnl_records_act(t_, recs.data(), 1);
	first.join();
	read.join();
	del.join();

	std::thread joiner = Run(&blocked, &join_done, Op(jc.in_flight));
	EXPECT_TRUE(blocked);  // joins the work in flight
	recs[0].actions = KVSTORE_JRNL_DEL;
	kvstore_jrnl_records_act(t_, recs.data(), 1);
	bool released = EndsWithin(&join_done, std::chrono::seconds(5));
	EXPECT_TRUE(released) << "a caller that joined the flight was left waiting";
	if (!released) {
		// Lets the test end: act as if a record carried the number the joiner waits on.
		recs[0].recid = recs[0].ref->jrnl_seqid;
		kvstore_jrnl_records_act(t_, recs.data(), 1);
	}
	joiner.join();
}

INSTANTIATE_TEST_SUITE_P(Cases, KvtableJournalJoin,
			 ::testing::Values(JoinCase{"ReadBesideARead", KVSTORE_JRNL_TRY_SYNC,
						    KVSTORE_JRNL_ASYNC, KVSTORE_JRNL_GET},
					   JoinCase{"DeleteBesideADelete", KVSTORE_JRNL_ASYNC,
						    KVSTORE_JRNL_TRY_SYNC, KVSTORE_JRNL_DEL}),
			 [](const ::testing::TestParamInfo<JoinCase> &i) {
				 return std::string(i.param.name);
			 });

// A removal decided under the upgrade claim waits for the bucket's readers before it may
// unlink. A reader that comes in meanwhile may ask the journal for the placeholder (a key
// whose lifetime the reader's clock has not yet seen pass, or a field, whose own lifetime
// reads do not look at) and sleep on it: the placeholder is no longer idle when the write
// claim is granted, and freeing it would leave the sleeper and the journal queue on freed
// memory.
struct JoinRemovalCase {
	const char *name;
	bool field;
};

void PrintTo(const JoinRemovalCase &c, std::ostream *os)
{
	*os << c.name;
}

class KvtableJournalJoinRemoval : public ::testing::TestWithParam<JoinRemovalCase> {};

TEST_P(KvtableJournalJoinRemoval, ReaderThatJoinsBeforeTheWriteClaimKeepsThePlaceholder)
{
	const bool field = GetParam().field;
	uint64_t u2w = 0, waits = 0;
	kvstore_counters c{};
	c.n_lck_u2wp = &u2w;
	c.n_jrnl_syncp = &waits;
	kvtest::JournalTable t(1, c, 30, 0, KVSTORE_JRNL_SYNC);
	auto settle = [&](uint32_t actions) {
		auto recs = t.Collect();
		for (auto &r : recs)
			r.actions = actions;
		kvstore_jrnl_records_act(t, recs.data(), recs.size());
	};
	// An idle placeholder that lives another 30 seconds and is trusted no longer: the key
	// "k", or the field "f" of "c" beside a live field. The lifetime is far beyond what the
	// steps below take on a busy machine: a reader whose clock saw it pass would wait for
	// the write claim instead of the journal, and the test would hang.
	if (field) {
		kvstore_compo_int64_set(t, "c", 1, "f", 1, 1, -1);
		kvstore_compo_int64_set(t, "c", 1, "g", 1, 1, -1);
		settle(0);
		kvstore_compo_remove(t, "c", 1, "f", 1);
	} else {
		kvstore_int64_set(t, "k", 1, 1, -1);
		settle(0);
		kvstore_remove(t, "k", 1);
	}
	kvstore_jrnl_set_grace(t, 0, 0);
	settle(KVSTORE_JRNL_DEL);
	kvstore_int64_set(t, "other", 5, 1, -1);
	settle(0);

	// A reader of another key of the bucket holds the read claim, so that the scan's
	// upgrade to the write claim waits.
	kvb_trans held;
	ztim_mono expire;
	ASSERT_NE(kvstore_lookup_bykey(t, "other", 5, ZTIM_mono(), 0, &held, &expire), nullptr);
	uint64_t u2w_before = __atomic_load_n(&u2w, __ATOMIC_RELAXED);
	std::thread scan([&] {
		kvstore_entry_id sc = kvtest::Cursor(t);
		kvstore_expiration_check_at(&sc, 100, ZTIM_mono() + 60);
	});
	while (__atomic_load_n(&u2w, __ATOMIC_RELAXED) == u2w_before)
		std::this_thread::yield();
	std::this_thread::sleep_for(std::chrono::milliseconds(50));  // in the write lock

	// The placeholder's reader gets in beside the held read claim and waits for the
	// journal.
	std::atomic<bool> read_done{false};
	int64_t got = 0;
	std::thread reader([&] {
		if (field)
			kvstore_compo_int64_get(t, "c", 1, "f", 1, &got, nullptr);
		else
			kvstore_int64_get(t, "k", 1, &got, nullptr);
		read_done = true;
	});
	while (__atomic_load_n(&waits, __ATOMIC_RELAXED) == 0 && !read_done)
		std::this_thread::yield();
	kvb_unlock(&held);
	scan.join();

	// The read goes out and its answer releases the reader.
	auto recs = t.Collect();
	ASSERT_EQ(recs.size(), 1u);
	EXPECT_EQ(recs[0].type, KVSTORE_JRNL_GET);
	EXPECT_EQ(recs[0].field != nullptr, field);
	recs[0].actions = KVSTORE_JRNL_SET;
	recs[0].v = "9";
	recs[0].vsz = 2;
	recs[0].ttl = -1;
	kvstore_jrnl_records_act(t, recs.data(), recs.size());
	reader.join();
	EXPECT_EQ(got, 9);
}

INSTANTIATE_TEST_SUITE_P(Cases, KvtableJournalJoinRemoval,
			 ::testing::Values(JoinRemovalCase{"Key", false},
					   JoinRemovalCase{"Field", true}),
			 [](const ::testing::TestParamInfo<JoinRemovalCase> &i) {
				 return std::string(i.param.name);
			 });

// The count is read without claims while other threads add and remove keys; it may be
// stale, but it is read and written as one value each time.
TEST(KvtableThreads, CountBesideWriters)
{
	Table t(2, 0);
	std::atomic<bool> stop{false};
	std::thread counter([&] {
		while (!stop)
			EXPECT_LE(kvstore_count(t), 8u);
	});
	std::vector<std::thread> writers;
	for (int w = 0; w < 2; w++) {
		writers.emplace_back([&, w] {
			for (int i = 0; i < 2000; i++) {
				std::string k = "k" + std::to_string(w * 4 + i % 4);
				kvstore_int64_set(t, k.data(), k.size(), i, -1);
				if (i % 3 == 0)
					kvstore_remove(t, k.data(), k.size());
			}
		});
	}
	for (auto &th : writers)
		th.join();
	stop = true;
	counter.join();
	size_t live = 0;
	for (int k = 0; k < 8; k++)
		live += kvstore_key_exists(t, ("k" + std::to_string(k)).data(), 2);
	EXPECT_EQ(kvstore_count(t), live);
}

// An entry the host made through the lookup holds no string yet. The set that stores its
// first one does so while readers under the read claim look at the entry: they see either
// no string or the whole new one, never a pointer to bytes not yet written.
TEST(KvtableThreads, FirstStringStoredBesideReaders)
{
	for (const bool compo : {false, true}) {
		SCOPED_TRACE(compo ? "field" : "key");
		Table t(1, 0);
		kvb_trans bt;
		kvstore_entry *e =
		    compo ? kvstore_compo_lookup_create(t, "k", 1, "f", 1, -1, KVSTORE_TYPE_STR,
							KVSTORE_LKCR_FLG_CREATE, ZTIM_mono(), &bt,
							nullptr)
			  : kvstore_lookup_create(t, "k", 1, -1, KVSTORE_TYPE_STR,
						  KVSTORE_LKCR_FLG_CREATE, ZTIM_mono(), &bt);
		ASSERT_NE(e, nullptr);
		ASSERT_EQ(e->blob, nullptr);
		kvb_unlock(&bt);
		std::atomic<bool> go{false};
		std::thread reader([&] {
			go = true;
			for (;;) {
				char b[8] = "";
				size_t vsz = 0;
				int got = compo ? kvstore_compo_str_get(t, "k", 1, "f", 1, b,
									sizeof b, &vsz, nullptr, 0)
						: kvstore_str_get(t, "k", 1, b, sizeof b, &vsz,
								  nullptr, 0);
				ASSERT_EQ(got, 1);
				if (vsz != 0) {
					EXPECT_EQ(vsz, 4u);
					EXPECT_STREQ(b, "abc");
					return;
				}
			}
		});
		while (!go)
			std::this_thread::yield();
		if (compo)
			kvstore_compo_str_set(t, "k", 1, "f", 1, "abc", 4, -1);
		else
			kvstore_str_set(t, "k", 1, "abc", 4, -1);
		reader.join();
	}
}

// Increments beside writes and a journal thread: every increment reaches the far side
// once, in a write's value or as an increment, never in both. A collection between an
// increment's addition and its merge sent it twice.
TEST(KvtableThreads, IncrementsBesideCollectionReachTheFarSideOnce)
{
	int diverged = 0;
	for (int round = 0; round < 200; round++) {
		Table t(1, 0);
		kvstore_jrnl_open(t, 0, 0, KVSTORE_JRNL_ASYNC, KVSTORE_JRNL_ASYNC,
				  KVSTORE_JRNL_ASYNC);
		kvtest::FarSide far(t);
		std::atomic<bool> stop{false};
		std::thread journal([&] {
			while (!stop)
				far.Round();
		});
		std::vector<std::thread> workers;
		for (int w = 0; w < 3; w++) {
			workers.emplace_back([&] {
				for (int i = 0; i < 300; i++) {
					if (i % 50 == 0)
						kvstore_int64_set(t, "k", 1, 0, -1);
					kvstore_int64_fetch_and_add(t, "k", 1, 1, -1, nullptr);
				}
			});
		}
		for (auto &th : workers)
			th.join();
		stop = true;
		journal.join();
		far.Drain();
		// Read without asking the journal, which has stopped.
		int64_t v[2];
		kvstore *tables[2] = {t, far.far()};
		for (int i = 0; i < 2; i++) {
			kvb_trans bt;
			ztim_mono expire;
			kvstore_entry *e =
			    kvstore_lookup_bykey(tables[i], "k", 1, ZTIM_mono(), 0, &bt, &expire);
			ASSERT_NE(e, nullptr);
			v[i] = e->int64;
			kvb_unlock(&bt);
		}
		diverged += v[0] != v[1];
	}
	EXPECT_EQ(diverged, 0) << "rounds whose far side differs";
}

TEST(KvtableThreads, MixedOperationsBesideAJournalThread)
{
	Table t(3, 5);
	kvstore_jrnl_open(t, 0.001, 0.001, KVSTORE_JRNL_TRY_SYNC, KVSTORE_JRNL_TRY_SYNC,
			  KVSTORE_JRNL_TRY_SYNC);
	std::atomic<bool> stop{false};
	std::thread journal([&] {
		kvtest::FarSide far(t);
		while (!stop)
			far.Round(KVSTORE_JRNL_RETRY);
		far.Drain();
	});
	std::vector<std::thread> workers;
	std::atomic<int64_t> adds{0};
	for (int w = 0; w < 8; w++) {
		workers.emplace_back([&, w] {
			std::mt19937 rng(w);
			for (int i = 0; i < 2000; i++) {
				std::string k = "k" + std::to_string(rng() % 12);
				std::string f = "f" + std::to_string(rng() % 3);
				switch (rng() % 9) {
				case 0: kvstore_int64_set(t, k.data(), k.size(), i, 5); break;
				case 1: kvstore_str_set(t, k.data(), k.size(), "v", 2, -1); break;
				case 2:
					kvstore_int64_fetch_and_add(t, "ctr", 3, 1, -1, nullptr);
					adds++;
					break;
				case 3: kvstore_remove(t, k.data(), k.size()); break;
				case 4: {
					char b[16];
					kvstore_str_get(t, k.data(), k.size(), b, sizeof b, nullptr,
							nullptr, 1);
					break;
				}
				case 5:
					kvstore_compo_int64_add_and_fetch(t, k.data(), k.size(),
									  f.data(), f.size(), 1, -1,
									  nullptr, nullptr);
					break;
				case 6:
					kvstore_compo_remove(t, k.data(), k.size(), f.data(),
							     f.size());
					break;
				case 7: {
					kvstore_entry_id cur = kvtest::Cursor(t);
					cur.khash = rng();
					kvstore_expiration_check(&cur, 4);
					break;
				}
				default: kvstore_key_exists(t, k.data(), k.size()); break;
				}
			}
		});
	}
	for (auto &th : workers)
		th.join();
	stop = true;
	journal.join();
	// Read without asking the journal, which has stopped.
	kvb_trans bt;
	ztim_mono expire;
	kvstore_entry *e = kvstore_lookup_bykey(t, "ctr", 3, ZTIM_mono(), 0, &bt, &expire);
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(e->type, KVSTORE_TYPE_INT64);
	EXPECT_EQ(e->int64, adds.load());
	kvb_unlock(&bt);
}

}  // namespace
