// The journal in one thread: merging, record texts, collection bounds and acting on
// received values, hostile ones included.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "kvtable_fixture.h"

namespace {

using kvtest::Table;

class KvtableJournal : public ::testing::Test {
protected:
	KvtableJournal() : t(4, 0)
	{
		kvstore_jrnl_open(t, 0, 0, KVSTORE_JRNL_ASYNC, KVSTORE_JRNL_ASYNC,
				  KVSTORE_JRNL_ASYNC);
	}
	std::vector<kvstore_jrnl_rec> Collect() { return kvtest::Collect(t, &cursor, &buf); }
	// Acts on every record with the same actions.
	void Act(std::vector<kvstore_jrnl_rec> &recs, uint32_t actions = 0)
	{
		for (auto &r : recs)
			r.actions = actions;
		kvstore_jrnl_records_act(t, recs.data(), recs.size());
	}
	void Settle()
	{
		auto recs = Collect();
		Act(recs);
	}
	Table t;
	kvstore_entry_id cursor = kvtest::Cursor(t.kv);
	std::vector<char> buf;
};

TEST_F(KvtableJournal, MergedOperationsGiveOneRecord)
{
	using Op = std::function<void(kvstore *)>;
	Op get = [](kvstore *kv) { kvstore_int64_get(kv, "k", 1, nullptr, nullptr); };
	auto inc = [](int64_t n) {
		return Op(
		    [n](kvstore *kv) { kvstore_int64_fetch_and_add(kv, "k", 1, n, -1, nullptr); });
	};
	auto set = [](int64_t n) {
		return Op([n](kvstore *kv) { kvstore_int64_set(kv, "k", 1, n, -1); });
	};
	Op del = [](kvstore *kv) { kvstore_remove(kv, "k", 1); };
	struct Case {
		const char *name;
		std::vector<Op> ops;
		uint32_t type;
		const char *value;  // nullptr: none
	} cases[] = {
	    {"inc inc", {inc(5), inc(3)}, KVSTORE_JRNL_INC, "8"},
	    {"inc set", {inc(5), set(10)}, KVSTORE_JRNL_SET, "10"},
	    {"set inc", {set(10), inc(5)}, KVSTORE_JRNL_SET, "15"},
	    {"set del", {set(10), del}, KVSTORE_JRNL_DEL, nullptr},
	    {"del set", {del, set(10)}, KVSTORE_JRNL_DEL | KVSTORE_JRNL_SET, "10"},
	    {"get", {get}, KVSTORE_JRNL_GET, nullptr},
	    {"get inc", {get, inc(5)}, KVSTORE_JRNL_GET | KVSTORE_JRNL_INC, "5"},
	    {"get set", {get, set(1)}, KVSTORE_JRNL_GET | KVSTORE_JRNL_SET, "1"},
	    {"get del", {get, del}, KVSTORE_JRNL_DEL, nullptr},
	    {"del get", {del, get}, KVSTORE_JRNL_DEL | KVSTORE_JRNL_GET, nullptr},
	    {"del inc", {del, inc(5)}, KVSTORE_JRNL_DEL | KVSTORE_JRNL_INC, "5"},
	    {"inc del", {inc(5), del}, KVSTORE_JRNL_DEL, nullptr},
	};
	for (const Case &c : cases) {
		kvstore_int64_set(t, "k", 1, 0, -1);
		Settle();
		for (const Op &op : c.ops)
			op(t);
		auto recs = Collect();
		ASSERT_EQ(recs.size(), 1u) << c.name;
		EXPECT_EQ(recs[0].type, c.type) << c.name;
		if (c.value == nullptr) {
			EXPECT_EQ(recs[0].v, nullptr) << c.name;
		} else {
			ASSERT_NE(recs[0].v, nullptr) << c.name;
			EXPECT_STREQ(recs[0].v, c.value) << c.name;
			EXPECT_EQ(recs[0].vsz, strlen(c.value) + 1) << c.name;
		}
		Act(recs);
		EXPECT_TRUE(Collect().empty()) << c.name;
	}
}

TEST_F(KvtableJournal, NumberTextsReadBackAsTheSameTypeAndValue)
{
	struct Case {
		double d;
		const char *text;
	} cases[] = {
	    {3, "3.0"},
	    {-3, "-3.0"},
	    {0.1, "0.1"},
	    {1e20, "1e+20"},
	    {-42, "-42.0"},
	    {0.5, "0.5"},
	    {0.1 + 0.2, "0.30000000000000004"},
	    {-0.0, "-0.0"},
	    // 17 digits, a sign and a three-digit exponent: past the 23 characters of a
	    // number text made in its scratch area.
	    {-2.2250738585072014e-308, "-2.2250738585072014e-308"},
	};
	for (const Case &c : cases) {
		kvstore_dbl_set(t, "d", 1, c.d, -1);
		auto recs = Collect();
		ASSERT_EQ(recs.size(), 1u);
		EXPECT_STREQ(recs[0].v, c.text);
		Act(recs);
	}
	// The integers whose texts are the longest there are.
	const struct {
		int64_t i;
		const char *text;
	} ints[] = {
	    {-7, "-7"},
	    {INT64_MAX, "9223372036854775807"},
	    {INT64_MIN, "-9223372036854775808"},
	};
	for (const auto &c : ints) {
		kvstore_int64_set(t, "i", 1, c.i, -1);
		auto recs = Collect();
		ASSERT_EQ(recs.size(), 1u);
		EXPECT_STREQ(recs[0].v, c.text);
		EXPECT_EQ(recs[0].vsz, strlen(c.text) + 1);
		Act(recs);
	}
}

TEST_F(KvtableJournal, ReceivedValuesByEntryType)
{
	struct Case {
		const char *name;
		std::function<void(kvstore *)> before;  // what the key holds
		std::string text;
		std::optional<std::string> after;
	} cases[] = {
	    {"int gets a double", [](kvstore *kv) { kvstore_int64_set(kv, "k", 1, 1, -1); }, "2.5",
	     "d:2.5"},
	    {"double stays a double", [](kvstore *kv) { kvstore_dbl_set(kv, "k", 1, 1, -1); }, "10",
	     "d:10"},
	    {"int gets a text", [](kvstore *kv) { kvstore_int64_set(kv, "k", 1, 1, -1); }, "abc",
	     "s:abc" + std::string(1, '\0')},
	    {"absent gets an int", [](kvstore *) {}, "-3", "i:-3"},
	    {"absent gets a whole double", [](kvstore *) {}, "-3.0", "d:-3"},
	    {"leading zero is no integer", [](kvstore *) {}, "010", "s:010" + std::string(1, '\0')},
	    {"hex is no integer", [](kvstore *) {}, "0x10", "s:0x10" + std::string(1, '\0')},
	    {"leading zero into a double", [](kvstore *kv) { kvstore_dbl_set(kv, "k", 1, 1, -1); },
	     "010", "d:10"},
	    {"exponent", [](kvstore *) {}, "1e3", "d:1000"},
	    {"largest integer", [](kvstore *) {}, "9223372036854775807", "i:9223372036854775807"},
	    {"too wide for 64 bits", [](kvstore *) {}, "9223372036854775808",
	     "s:9223372036854775808" + std::string(1, '\0')},
	    {"smallest integer", [](kvstore *) {}, "-9223372036854775808",
	     "i:-9223372036854775808"},
	    {"below the smallest integer", [](kvstore *) {}, "-9223372036854775809",
	     "s:-9223372036854775809" + std::string(1, '\0')},
	    {"blank before digits", [](kvstore *) {}, " 5", "s: 5" + std::string(1, '\0')},
	};
	for (const Case &c : cases) {
		kvstore_remove(t, "k", 1);
		Settle();
		c.before(t);
		Settle();
		kvstore_int64_get(t, "k", 1, nullptr, nullptr);  // asks the far side
		auto recs = Collect();
		ASSERT_EQ(recs.size(), 1u) << c.name;
		recs[0].actions = KVSTORE_JRNL_SET;
		recs[0].v = c.text.c_str();
		recs[0].vsz = c.text.size() + 1;
		recs[0].ttl = -1;
		kvstore_jrnl_records_act(t, recs.data(), 1);
		kvstore_jrnl_set_grace(t, 100, 0);  // served locally
		EXPECT_EQ(kvtest::Value(t, "k"), c.after) << c.name;
		kvstore_jrnl_set_grace(t, 0, 0);
	}
}

TEST_F(KvtableJournal, ReceivedValueKeepsAPendingIncrement)
{
	kvstore_int64_set(t, "k", 1, 1, -1);
	Settle();
	kvstore_int64_get(t, "k", 1, nullptr, nullptr);
	auto recs = Collect();
	kvstore_int64_fetch_and_add(t, "k", 1, 3, -1, nullptr);
	recs[0].actions = KVSTORE_JRNL_SET;
	recs[0].v = "10";
	recs[0].vsz = 3;
	recs[0].ttl = -1;
	kvstore_jrnl_set_grace(t, 100, 0);
	kvstore_jrnl_records_act(t, recs.data(), 1);
	EXPECT_EQ(kvtest::Value(t, "k"), "i:13");
	recs = Collect();
	ASSERT_EQ(recs.size(), 1u);
	EXPECT_EQ(recs[0].type, KVSTORE_JRNL_INC);
	EXPECT_STREQ(recs[0].v, "3");
	Act(recs);
}

TEST_F(KvtableJournal, ReceivedValueLosesToAPendingLocalWrite)
{
	kvstore_int64_get(t, "k", 1, nullptr, nullptr);
	auto recs = Collect();
	kvstore_int64_set(t, "k", 1, 5, -1);
	recs[0].actions = KVSTORE_JRNL_SET;
	recs[0].v = "10";
	recs[0].vsz = 3;
	kvstore_jrnl_records_act(t, recs.data(), 1);
	kvstore_jrnl_set_grace(t, 100, 0);
	EXPECT_EQ(kvtest::Value(t, "k"), "i:5");
}

// A field's read is in flight when its composite key is deleted or set to a plain value
// here: the answer that comes back for the field is older than that change. It must not
// give the key a time to live, nor leave a value under a placeholder that later removals
// and scans trip over.
TEST_F(KvtableJournal, ReceivedFieldValueAfterItsCompositeWentAway)
{
	struct Case {
		const char *name;
		std::function<void(kvstore *)> change;
		double ttl;  // received with the field's value
		std::optional<std::string> after;
	} cases[] = {
	    {"composite removed", [](kvstore *kv) { kvstore_remove(kv, "k", 1); }, -1,
	     std::nullopt},
	    {"composite removed, value with a time to live",
	     [](kvstore *kv) { kvstore_remove(kv, "k", 1); }, 30, std::nullopt},
	    {"composite set to an integer",
	     [](kvstore *kv) { kvstore_int64_set(kv, "k", 1, 7, -1); }, 30, "i:7"},
	};
	for (const Case &c : cases) {
		kvstore_compo_int64_get(t, "k", 1, "f", 1, nullptr, nullptr);  // asks the far side
		auto recs = Collect();
		ASSERT_EQ(recs.size(), 1u) << c.name;
		ASSERT_NE(recs[0].field, nullptr) << c.name;
		c.change(t);
		recs[0].actions = KVSTORE_JRNL_SET;
		recs[0].v = "5";
		recs[0].vsz = 2;
		recs[0].ttl = c.ttl;
		kvstore_jrnl_records_act(t, recs.data(), 1);
		Settle();
		kvstore_jrnl_set_grace(t, 100, 0);  // served locally
		EXPECT_EQ(kvtest::Value(t, "k"), c.after) << c.name;
		ztim_dur ttl = 0;
		if (c.after) {
			EXPECT_EQ(kvstore_int64_get(t, "k", 1, nullptr, &ttl), 1) << c.name;
		}
		EXPECT_EQ(ttl, c.after ? -1 : 0) << c.name;
		kvstore_jrnl_set_grace(t, 0, 0);
		// Everything goes away again once the journal is done with it.
		kvstore_remove(t, "k", 1);
		for (int round = 0; round < 4 && kvstore_count(t) > 0; round++) {
			Settle();
			ZTIM_AdvanceTestable(1);
			kvstore_entry_id cur = kvtest::Cursor(t);
			kvstore_expiration_check(&cur, 100);
			kvstore_remove(t, "k", 1);
		}
		Settle();
		ZTIM_AdvanceTestable(1);
		kvstore_entry_id cur = kvtest::Cursor(t);
		kvstore_expiration_check(&cur, 100);
		EXPECT_EQ(kvstore_count(t), 0u) << c.name;
	}
}

// Values a broken peer may send: none of them ends the process or changes the key, and
// the record is still acted on.
TEST_F(KvtableJournal, HostileReceivedValuesAreSkipped)
{
	struct Case {
		const char *name;
		const char *v;
		size_t vsz;
		double ttl = -1;
	} cases[] = {
	    {"no NUL", "12", 2},
	    {"NUL inside", "1\0002", 4},
	    {"size 0", "1", 0},
	    {"no bytes", nullptr, 3},
	    {"NUL only at the front", "\0abc", 4},
	    {"time to live not a number", "12", 3, std::numeric_limits<double>::quiet_NaN()},
	};
	for (const Case &c : cases) {
		kvstore_int64_set(t, "k", 1, 1, -1);
		Settle();
		kvstore_int64_get(t, "k", 1, nullptr, nullptr);
		auto recs = Collect();
		ASSERT_EQ(recs.size(), 1u);
		recs[0].actions = KVSTORE_JRNL_SET;
		recs[0].v = c.v;
		recs[0].vsz = c.vsz;
		recs[0].ttl = c.ttl;
		kvstore_jrnl_records_act(t, recs.data(), 1);
		kvstore_jrnl_set_grace(t, 100, 0);
		EXPECT_EQ(kvtest::Value(t, "k"), "i:1") << c.name;
		kvstore_jrnl_set_grace(t, 0, 0);
		// The read still waits for an answer; nothing is in flight any more.
		recs = Collect();
		ASSERT_EQ(recs.size(), 1u) << c.name;
		EXPECT_EQ(recs[0].type, KVSTORE_JRNL_GET) << c.name;
		Act(recs);
	}
}

TEST_F(KvtableJournal, ReceivedDeleteMakesAPlaceholder)
{
	kvstore_int64_set(t, "k", 1, 1, -1);
	Settle();
	kvstore_int64_get(t, "k", 1, nullptr, nullptr);
	auto recs = Collect();
	Act(recs, KVSTORE_JRNL_DEL);
	EXPECT_EQ(kvstore_key_exists(t, "k", 1), 0);
	EXPECT_EQ(kvstore_count(t), 1u);  // the placeholder stays for now
	ZTIM_AdvanceTestable(1);
	Settle();
	kvstore_entry_id cur = kvtest::Cursor(t);
	kvstore_expiration_check(&cur, 10);
	EXPECT_EQ(kvstore_count(t), 0u);
}

TEST_F(KvtableJournal, EmptyJournalAndTooSmallBuffer)
{
	size_t n = 99;
	std::vector<char> small(sizeof(kvstore_jrnl_rec) + 8);
	uint32_t start = cursor.khash;
	EXPECT_EQ(kvstore_jrnl_get_records(&cursor, small.data(), small.size(), &n), nullptr);
	EXPECT_EQ(n, 0u);
	EXPECT_EQ(cursor.khash, start + 4);
	std::string big(1000, 'v');
	kvstore_str_set(t, "abc", 3, big.c_str(), big.size() + 1, -1);  // bucket 3 of 4
	cursor.khash = 0;
	EXPECT_EQ(kvstore_jrnl_get_records(&cursor, small.data(), small.size(), &n), nullptr);
	EXPECT_EQ(n, 1u);
	EXPECT_EQ(cursor.khash, 4u);  // past the bucket where it filled
	auto recs = Collect();        // still pending
	ASSERT_EQ(recs.size(), 1u);
	EXPECT_EQ(recs[0].vsz, big.size() + 1);
	Act(recs);
}

// A record takes its own size at the front of the buffer and its value's bytes at the
// back: a buffer of exactly that much holds it, one byte less holds nothing and leaves it
// pending.
TEST_F(KvtableJournal, BufferOfExactlyOneRecordAndOneByteShort)
{
	const std::string big(1000, 'v');
	struct Case {
		const char *name;
		std::function<void(kvstore *)> change;
		size_t vsz;
	} cases[] = {
	    {"integer", [](kvstore *kv) { kvstore_int64_set(kv, "k", 1, 42, -1); }, 3},
	    {"delete, no value", [](kvstore *kv) { kvstore_remove(kv, "k", 1); }, 0},
	    {"string",
	     [&big](kvstore *kv) { kvstore_str_set(kv, "k", 1, big.c_str(), big.size() + 1, -1); },
	     1001},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		c.change(t);
		const size_t fits = sizeof(kvstore_jrnl_rec) + c.vsz;
		size_t n = 99;
		std::vector<char> short_buf(fits - 1);
		EXPECT_EQ(kvstore_jrnl_get_records(&cursor, short_buf.data(), short_buf.size(), &n),
			  nullptr);
		EXPECT_EQ(n, 1u);
		auto recs = kvtest::Collect(t, &cursor, &buf, fits);
		ASSERT_EQ(recs.size(), 1u);
		EXPECT_EQ(recs[0].vsz, c.vsz);
		Act(recs);
	}
}

// Counters of the reads served from a trusted and from a kept value.
kvstore_counters TrustAndKeep(uint64_t *trusted, uint64_t *kept)
{
	kvstore_counters c{};
	c.n_jrnl_trustedp = trusted;
	c.n_jrnl_keptp = kept;
	return c;
}

TEST_F(KvtableJournal, TrustAndKeepPeriods)
{
	uint64_t trusted = 0, kept = 0;
	kvtest::JournalTable u(2, TrustAndKeep(&trusted, &kept), 10, 10, KVSTORE_JRNL_SYNC);
	kvstore_int64_set(u, "k", 1, 1, -1);
	auto recs = u.Collect();
	kvstore_jrnl_records_act(u, recs.data(), recs.size());
	EXPECT_EQ(kvtest::Value(u, "k"), "i:1");
	EXPECT_EQ(trusted, 1u);
	EXPECT_TRUE(u.Collect().empty());
	ZTIM_AdvanceTestable(15);
	EXPECT_EQ(kvtest::Value(u, "k"), "i:1");  // kept, a refresh asked
	EXPECT_EQ(kept, 1u);
	recs = u.Collect();
	ASSERT_EQ(recs.size(), 1u);
	EXPECT_EQ(recs[0].type, KVSTORE_JRNL_GET);
	kvstore_jrnl_records_act(u, recs.data(), recs.size());
}

// A write trusts the local value for the grace period and keeps serving it for the keep
// period after that; a read a second inside and a second past each end (the clock runs
// on between the write and the read, so the margin is wide).
TEST_F(KvtableJournal, ReadsAtTheEndsOfTheTrustAndKeepPeriods)
{
	uint64_t trusted = 0, kept = 0;
	kvtest::JournalTable u(2, TrustAndKeep(&trusted, &kept), 10, 10, KVSTORE_JRNL_ASYNC);
	const struct {
		double after;  // seconds after the write
		uint64_t trusted, kept;
		bool asks;  // the read is sent on
	} rows[] = {
	    {9, 1, 0, false},
	    {11, 0, 1, true},
	    {19, 0, 1, true},
	    {21, 0, 0, true},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.after);
		kvstore_int64_set(u, "k", 1, 1, -1);
		auto recs = u.Collect();
		ASSERT_EQ(recs.size(), 1u);
		kvstore_jrnl_records_act(u, recs.data(), recs.size());
		trusted = kept = 0;
		ZTIM_AdvanceTestable(r.after);
		EXPECT_EQ(kvtest::Value(u, "k"), "i:1");
		EXPECT_EQ(trusted, r.trusted);
		EXPECT_EQ(kept, r.kept);
		recs = u.Collect();
		EXPECT_EQ(recs.size(), r.asks ? 1u : 0u);
		if (!recs.empty()) {
			EXPECT_EQ(recs[0].type, KVSTORE_JRNL_GET);
		}
		kvstore_jrnl_records_act(u, recs.data(), recs.size());
	}
}

TEST(KvtableJournalDeathTest, SecondOpenEndsTheProcess)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(
	    {
		    Table t;
		    kvstore_jrnl_open(t, 0, 0, KVSTORE_JRNL_SYNC, KVSTORE_JRNL_SYNC,
				      KVSTORE_JRNL_SYNC);
		    kvstore_jrnl_open(t, 0, 0, KVSTORE_JRNL_SYNC, KVSTORE_JRNL_SYNC,
				      KVSTORE_JRNL_SYNC);
	    },
	    "jrnl_opened");
}

}  // namespace
