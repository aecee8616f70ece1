// The kvstore module through its function table: values, counters, scopes, failures,
// locks, limits and counter segments.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "alloc_count.h"
#include "kvstore_fixture.h"

namespace {

using namespace kvtest;
using zt::host::Segments;

class Kvstore : public ::testing::Test {
protected:
	Fn f;
	Prog p{"prog"};
};

TEST_F(Kvstore, ValuesCountersAndTheirTexts)
{
	auto *o = p.New("kv");
	ASSERT_NE(o, nullptr);
	Task t(ZCL_MET_RECV);
	auto c = t.ctx();
	f.set(c, o, "a", "alpha", 0);
	f.set(c, o, "", "empty key", 0);
	f.set(c, o, "n", nullptr, 0);
	EXPECT_EQ(Str(f.get(c, o, "a", "d")), "alpha");
	EXPECT_EQ(Str(f.get(c, o, "", "d")), "empty key");
	EXPECT_EQ(Str(f.get(c, o, "n", "d")), "");
	EXPECT_EQ(Str(f.get(c, o, "missing", "d")), "d");
	EXPECT_EQ(Str(f.get(c, o, nullptr, "d")), "d");
	EXPECT_EQ(f.counter(c, o, "ctr", 5, 0, 0, "", 0), 5);
	EXPECT_EQ(f.counter(c, o, "ctr", -7, 0, 0, "", 0), -2);
	EXPECT_EQ(Str(f.get(c, o, "ctr", "d")), "-2");
	EXPECT_EQ(f.gauge(c, o, "g", 5, 0, 0, ""), 5);
	EXPECT_EQ(f.counter(c, o, "g", 1, 0, 0, "", 0), 6);
	EXPECT_EQ(Str(f.get(c, o, "g", "d")), "6");
	// A counter call turns a text key into a counter in place.
	EXPECT_EQ(f.counter(c, o, "a", 2, 0, 0, "", 0), 2);
	EXPECT_EQ(f.size(c, o), 5);
	f.del(c, o, "ctr");
	EXPECT_EQ(f.contains(c, o, "ctr"), 0u);
	EXPECT_EQ(f.contains(c, o, ""), 0u);  // the empty key is never asked
	EXPECT_EQ(f.contains(c, o, "g"), 1u);
	EXPECT_FALSE(t.failed());
}

TEST_F(Kvstore, GetAnyWalksTheListInOrder)
{
	auto *o = p.New("kv");
	Task t(ZCL_MET_RECV);
	auto c = t.ctx();
	f.set(c, o, "b", "B", 0);
	f.set(c, o, "", "E", 0);
	f.set(c, o, " c", "C", 0);
	struct Case {
		const char *keys, *want;
	} cases[] = {
	    {"a,b,c", "B"}, {"a,,b", "E"}, {"a, c", "C"}, {"a,", "d"},
	    {"", "d"},      {"x,y", "d"},  {"b", "B"},
	};
	for (const Case &k : cases)
		EXPECT_EQ(Str(f.get_any(c, o, k.keys, "d")), k.want) << k.keys;
	EXPECT_EQ(Str(f.get_any(c, o, nullptr, "d")), "d");
}

TEST_F(Kvstore, GetReturnsTheDefaultWhenTheWorkspaceCannotHoldTheValue)
{
	auto *o = p.New("kv");
	Task t(ZCL_MET_RECV);
	f.set(t.ctx(), o, "k", "0123456789", 0);
	t.WsLeave(11);
	EXPECT_EQ(Str(f.get(t.ctx(), o, "k", "d")), "0123456789");
	Task u(ZCL_MET_RECV);
	u.WsLeave(10);
	EXPECT_EQ(Str(f.get(u.ctx(), o, "k", "d")), "d");
	EXPECT_EQ(Str(f.get_any(u.ctx(), o, "x,k", "d")), "d");
	EXPECT_FALSE(u.failed());
	// A counter reads as its decimal text: the longest one with its zero exactly fills 21
	// bytes, and one byte less cuts it, which gives the default rather than a cut number.
	{
		Task s(ZCL_MET_RECV);
		f.counter(s.ctx(), o, "c", LONG_MIN, 0, 0, "", 0);
	}
	// .get_any puts the key and its zero in front of the value.
	const struct {
		bool any;
		unsigned room;
		const char *want;
	} rows[] = {{false, 21, "-9223372036854775808"},
		    {false, 20, "d"},
		    {true, 23, "-9223372036854775808"},
		    {true, 22, "d"}};
	for (const auto &row : rows) {
		Task v(ZCL_MET_RECV);
		v.WsLeave(row.room);
		EXPECT_EQ(
		    Str(row.any ? f.get_any(v.ctx(), o, "c", "d") : f.get(v.ctx(), o, "c", "d")),
		    row.want)
		    << (row.any ? "get_any" : "get") << " with " << row.room << " bytes";
	}
}

// A key is copied with its zero to the front of the free workspace: one that fills it
// exactly leaves no room for a value but may be missing, so the walk goes on; one that
// does not fit ends it with the default.
TEST_F(Kvstore, GetAnyKeyFillingTheWorkspaceLeft)
{
	auto *o = p.New("kv");
	{
		Task t(ZCL_MET_RECV);
		f.set(t.ctx(), o, "k", "v", 0);
	}
	constexpr unsigned kLeft = 16;
	struct Row {
		size_t first_key;  // bytes of the missing key before ",k"
		const char *want;
	} rows[] = {{kLeft - 2, "v"}, {kLeft - 1, "v"}, {kLeft, "d"}};
	for (const Row &row : rows) {
		Task t(ZCL_MET_RECV);
		t.WsLeave(kLeft);
		const std::string keys = std::string(row.first_key, 'x') + ",k";
		EXPECT_EQ(Str(f.get_any(t.ctx(), o, keys.c_str(), "d")), row.want) << row.first_key;
		EXPECT_FALSE(t.failed());
	}
}

TEST_F(Kvstore, TtlsInWholeSeconds)
{
	auto *o = p.New("kv");
	Task t(ZCL_MET_RECV);
	auto c = t.ctx();
	struct Case {
		const char *key;
		double ttl;
		double alive_until;  // < 0: never expires
	} cases[] = {
	    {"half", 0.5, 1},
	    {"one.nine", 1.9, 1},
	    {"neg", -1, -1},
	    {"zero", 0, -1},
	    {"three", 3, 3},
	    // The least whole second, and durations past any whole second a key can hold.
	    {"one", 1, 1},
	    {"huge", 1e300, -1},
	    {"infinite", HUGE_VAL, -1},
	    {"nan", NAN, -1},
	};
	// The clock runs on while the test works, and the keys' second is only 0.1 s longer
	// than the check at 0.9 s: a round that a loaded machine held up until the second
	// was over proves nothing either way and is made again, with the keys set anew.
	bool in_time = false;
	for (int round = 0; round < 10 && !in_time; round++) {
		const double set_from = ZTIM_mono();
		for (const Case &k : cases)
			f.set(c, o, k.key, "v", k.ttl);
		ZTIM_AdvanceTestable(0.9);
		std::vector<unsigned> alive;
		for (const Case &k : cases)
			alive.push_back(f.contains(c, o, k.key));
		in_time = ZTIM_mono() - set_from < 1;
		for (size_t i = 0; in_time && i < alive.size(); i++)
			EXPECT_EQ(alive[i], 1u) << cases[i].key;
	}
	ASSERT_TRUE(in_time) << "no round checked the keys within their second";
	ZTIM_AdvanceTestable(0.2);  // 1.1 s
	for (const Case &k : cases)
		EXPECT_EQ(f.contains(c, o, k.key), k.alive_until < 0 || k.alive_until > 1.1)
		    << k.key;
	f.set(c, o, "three", "v", 0);  // set again without a TTL: permanent
	ZTIM_AdvanceTestable(5);
	EXPECT_EQ(f.contains(c, o, "three"), 1u);
	// A counter keeps the expiry of its creation.
	EXPECT_EQ(f.counter(c, o, "ctr", 1, 10, 0, "", 0), 1);
	ZTIM_AdvanceTestable(5);
	EXPECT_EQ(f.counter(c, o, "ctr", 1, 10, 0, "", 0), 2);
	ZTIM_AdvanceTestable(5.5);
	EXPECT_EQ(Str(f.get(c, o, "ctr", "gone")), "gone");
	f.set(c, o, "e1", "v", 1);
	f.set(c, o, "e2", "v", 1);
	ZTIM_AdvanceTestable(1.5);
	EXPECT_EQ(f.compact(c, o), 2);
}

TEST_F(Kvstore, LimitAdmitsMaxOverlappingTasks)
{
	auto *o = p.New("kv");
	std::vector<std::unique_ptr<Task>> tasks;
	for (int i = 0; i < 10; i++) {
		tasks.push_back(std::make_unique<Task>(ZCL_MET_RECV));
		EXPECT_EQ(f.limit(tasks.back()->ctx(), o, "conn", 10, 1), 1u) << i;
	}
	Task eleventh(ZCL_MET_RECV);
	EXPECT_EQ(f.limit(eleventh.ctx(), o, "conn", 10, 1), 0u);
	EXPECT_EQ(eleventh.LogTexts(SLT_ZCL_Log).back(), "kvstore.limit(conn, 10, 1): 11");
	tasks[3]->End();
	Task again(ZCL_MET_RECV);
	EXPECT_EQ(f.limit(again.ctx(), o, "conn", 10, 1), 1u);
	again.End();
	tasks.clear();
	Task read(ZCL_MET_RECV);
	EXPECT_EQ(Str(f.get(read.ctx(), o, "conn", "")), "0");
}

TEST_F(Kvstore, AutomaticDecrementAtTaskEnd)
{
	auto *o = p.New("kv");
	Task a(ZCL_MET_RECV), b(ZCL_MET_BACKEND_FETCH), r(ZCL_MET_RECV);
	f.counter(a.ctx(), o, "n", 1, 0, 0, "", 1);
	f.counter(a.ctx(), o, "n", 1, 0, 0, "", 1);
	EXPECT_EQ(f.counter(b.ctx(), o, "n", 1, 0, 0, "", 1), 3);
	a.End();
	EXPECT_EQ(Str(f.get(r.ctx(), o, "n", "")), "1");
	b.End();
	EXPECT_EQ(Str(f.get(r.ctx(), o, "n", "")), "0");
}

// Every failure a method reports, with what it returns.
TEST_F(Kvstore, FailureTexts)
{
	auto *g = p.New("glob");
	auto *s = p.New("stat", "STATIC");
	auto *q = p.New("req", "REQUEST");
	struct zt_dummy_backend {
		int x;
	} be{};
	auto *backend = reinterpret_cast<ZCL_BACKEND>(&be);
	struct Case {
		const char *name;
		std::function<void(ZRT_CTX)> call;
		const char *failure;  // nullptr: none
	} cases[] = {
	    {"auto in REQUEST",
	     [&](ZRT_CTX c) { EXPECT_EQ(f.counter(c, q, "k", 1, 0, 0, "", 1), 0); },
	     "auto_decrement cannot be used in a REQUEST scope"},
	    {"auto with TTL",
	     [&](ZRT_CTX c) { EXPECT_EQ(f.counter(c, g, "k", 1, 10, 0, "", 1), 0); },
	     "auto_decrement cannot be used with a TTL"},
	    {"limit in REQUEST", [&](ZRT_CTX c) { EXPECT_EQ(f.limit(c, q, "k", 1, 1), 0u); },
	     "kvstore.limit() cannot be used in a REQUEST scope"},
	    {"get_backend STATIC",
	     [&](ZRT_CTX c) { EXPECT_EQ(f.get_backend(c, s, "k", backend), nullptr); },
	     "kvstore.get_backend() cannot be used in a STATIC scope"},
	    {"set_backend STATIC", [&](ZRT_CTX c) { f.set_backend(c, s, "k", backend, 0); },
	     "kvstore.set_backend() cannot be used in a STATIC scope"},
	    {"set_backend none", [&](ZRT_CTX c) { f.set_backend(c, g, "k", nullptr, 0); },
	     "kvstore.set_backend(): missing backend"},
	    {"lock null", [&](ZRT_CTX c) { f.lock(c, s, nullptr); }, "kvstore.lock() null key"},
	    {"lock GLOBAL", [&](ZRT_CTX c) { f.lock(c, g, "k"); },
	     "kvstore.lock() can only be used in a STATIC scope"},
	    {"double lock",
	     [&](ZRT_CTX c) {
		     f.lock(c, s, "l");
		     f.lock(c, s, "l");
	     },
	     "kvstore.lock() double lock"},
	    {"lock a value",
	     [&](ZRT_CTX c) {
		     f.set(c, s, "v", "x", 0);
		     f.lock(c, s, "v");
	     },
	     "kvstore.lock() not a lock"},
	    {"unlock null", [&](ZRT_CTX c) { f.unlock(c, s, nullptr); },
	     "kvstore.unlock() null key"},
	    {"unlock REQUEST", [&](ZRT_CTX c) { f.unlock(c, q, "k"); },
	     "kvstore.unlock() can only be used in a STATIC scope"},
	    {"unlock never locked", [&](ZRT_CTX c) { f.unlock(c, s, "nolock"); },
	     "kvstore.unlock() no lock"},
	    {"unlock a value",
	     [&](ZRT_CTX c) {
		     f.set(c, s, "v2", "x", 0);
		     f.unlock(c, s, "v2");
	     },
	     "kvstore.unlock() no lock"},
	    {"init negative", [&](ZRT_CTX c) { f.init(c, g, -1, 0); },
	     "kvstore.init(): bucket count -1 below 0"},
	    {"init_file no path",
	     [&](ZRT_CTX c) { EXPECT_EQ(f.init_file(c, g, nullptr, ":", 0), 0); },
	     "kvstore.init_file(): missing path"},
	    {"init_file no delimiter",
	     [&](ZRT_CTX c) { EXPECT_EQ(f.init_file(c, g, "/nonexistent", nullptr, 0), 0); },
	     "kvstore.init_file(): missing delimiter"},
	    {"init_conf no path", [&](ZRT_CTX c) { EXPECT_EQ(f.init_conf(c, g, nullptr, 0), 0); },
	     "kvstore.init_conf(): missing path"},
	    {"init_conf negative",
	     [&](ZRT_CTX c) { EXPECT_EQ(f.init_conf(c, g, "/nonexistent", -5), 0); },
	     "kvstore.init_conf(): bucket count -5 below 0"},
	    {"init too many buckets", [&](ZRT_CTX c) { f.init(c, g, LONG_MAX, 0); },
	     "kvstore.init(): bucket count 9223372036854775807 too large"},
	    {"init_file too many buckets",
	     [&](ZRT_CTX c) { EXPECT_EQ(f.init_file(c, g, "/nonexistent", ":", LONG_MAX), 0); },
	     "kvstore.init_file(): bucket count 9223372036854775807 too large"},
	    {"init_conf too many buckets",
	     [&](ZRT_CTX c) { EXPECT_EQ(f.init_conf(c, g, "/nonexistent", LONG_MAX), 0); },
	     "kvstore.init_conf(): bucket count 9223372036854775807 too large"},
	    {"lock then unlock",
	     [&](ZRT_CTX c) {
		     f.lock(c, s, "ok");
		     f.unlock(c, s, "ok");
	     },
	     nullptr},
	};
	for (const Case &k : cases) {
		Task t(ZCL_MET_RECV);
		k.call(t.ctx());
		if (k.failure == nullptr) {
			EXPECT_FALSE(t.failed()) << k.name;
		} else {
			ASSERT_EQ(t.failures().size(), 1u) << k.name;
			EXPECT_EQ(t.failures()[0], k.failure) << k.name;
		}
	}
	// The rejected calls changed nothing.
	Task t(ZCL_MET_RECV);
	EXPECT_EQ(f.size(t.ctx(), g), 0);
	EXPECT_EQ(f.contains(t.ctx(), s, "k"), 0u);
}

TEST_F(Kvstore, ConstructorRefusesBucketCountsBelowOne)
{
	for (long n : {0L, -3L}) {
		std::vector<std::string> failures;
		EXPECT_EQ(p.New("bad", "GLOBAL", n, &failures), nullptr);
		ASSERT_EQ(failures.size(), 1u);
		EXPECT_EQ(failures[0],
			  "kvstore.init(): bucket count " + std::to_string(n) + " below 1");
	}
	EXPECT_NE(p.New("good", "GLOBAL", 1), nullptr);
}

// A bucket array that cannot be had fails the program's load, in every scope, and
// leaves no object (a STATIC name stays free for a later program).
TEST_F(Kvstore, ConstructorRefusesBucketCountsTooLarge)
{
	for (const char *scope : {"GLOBAL", "REQUEST", "STATIC"}) {
		std::vector<std::string> failures;
		EXPECT_EQ(p.New("huge", scope, LONG_MAX, &failures), nullptr) << scope;
		EXPECT_EQ(failures,
			  std::vector<std::string>{
			      "kvstore.init(): bucket count 9223372036854775807 too large"})
		    << scope;
	}
	EXPECT_NE(p.New("huge", "STATIC", 1), nullptr);
}

// A refused re-initialisation keeps the store and its bucket count.
TEST_F(Kvstore, RefusedInitKeepsTheStore)
{
	auto *g = p.New("kv", "GLOBAL", 3);
	Task t(ZCL_MET_RECV);
	f.set(t.ctx(), g, "a", "1", 0);
	f.init(t.ctx(), g, LONG_MAX, 0);
	EXPECT_EQ(Str(f.get(t.ctx(), g, "a", "")), "1");
	Task u(ZCL_MET_RECV);
	f.init(u.ctx(), g, 0, 0);
	EXPECT_FALSE(u.failed()) << "the count of 3 buckets stays";
	EXPECT_EQ(f.size(u.ctx(), g), 0);
}

// Counters wrap around at 64 bits; what a task added with automatic decrement is taken
// back at its end, also when the count or the task's sum is at the edge of the range.
TEST_F(Kvstore, AutomaticDecrementOfCountsAtTheEdges)
{
	struct Row {
		const char *name;
		std::vector<long> counts;  // added one after the other in one task
	} rows[] = {
	    {"LONG_MIN", {LONG_MIN}},
	    {"LONG_MIN + 1", {LONG_MIN + 1}},
	    {"LONG_MAX twice", {LONG_MAX, LONG_MAX}},
	    {"LONG_MAX then 1", {LONG_MAX, 1}},
	    {"LONG_MIN then -1", {LONG_MIN, -1}},
	};
	auto *g = p.New("kv");
	for (const Row &r : rows) {
		{
			Task t(ZCL_MET_RECV);
			for (long n : r.counts)
				f.counter(t.ctx(), g, r.name, n, 0, 0, "", 1);
			EXPECT_FALSE(t.failed()) << r.name;
		}
		Task read(ZCL_MET_RECV);
		EXPECT_EQ(Str(f.get(read.ctx(), g, r.name, "")), "0") << r.name;
	}
	// A limit counts with automatic decrement too.
	{
		Task t(ZCL_MET_RECV);
		EXPECT_EQ(f.limit(t.ctx(), g, "lim", 0, LONG_MIN), 1u);
	}
	Task read(ZCL_MET_RECV);
	EXPECT_EQ(Str(f.get(read.ctx(), g, "lim", "")), "0");
}

TEST_F(Kvstore, LockKeysAndLogLines)
{
	auto *s = p.New("stat", "STATIC");
	Task t(ZCL_MET_RECV);
	f.lock(t.ctx(), s, "L");
	EXPECT_EQ(t.LogTexts(SLT_ZCL_Log).back(), "kvstore.lock(L)");
	EXPECT_EQ(Str(f.get(t.ctx(), s, "L", "d")), "d");  // a lock reads as nothing
	f.unlock(t.ctx(), s, "L");
	EXPECT_EQ(t.LogTexts(SLT_ZCL_Log).back(), "kvstore.unlock(L)");
	f.del(t.ctx(), s, "L");
	EXPECT_EQ(f.contains(t.ctx(), s, "L"), 0u);
	EXPECT_FALSE(t.failed());
}

TEST_F(Kvstore, BackendsAreKeptAsPointers)
{
	auto *g = p.New("glob");
	int a = 0, b = 0;
	auto *ba = reinterpret_cast<ZCL_BACKEND>(&a), *bb = reinterpret_cast<ZCL_BACKEND>(&b);
	Task t(ZCL_MET_RECV);
	f.set_backend(t.ctx(), g, "be", ba, 0);
	EXPECT_EQ(f.get_backend(t.ctx(), g, "be", bb), ba);
	EXPECT_EQ(f.get_backend(t.ctx(), g, "none", bb), bb);
	EXPECT_EQ(Str(f.get(t.ctx(), g, "be", "d")), "d");
	f.del(t.ctx(), g, "be");
	EXPECT_EQ(f.get_backend(t.ctx(), g, "be", bb), bb);
}

TEST_F(Kvstore, RequestClonesAreIsolatedAndStartFromTheTemplate)
{
	// The clock runs on while the test works: the template's key must still be there
	// when the task copies it (0.4 s to spare) and the copy when it is read (0.2 s). A
	// round that a loaded machine held up past either says nothing about the copy's
	// second and is made again, on a new object.
	bool in_time = false;
	for (int round = 0; round < 10 && !in_time; round++) {
		auto *q = p.New("req" + std::to_string(round), "REQUEST");
		const double set_from = ZTIM_mono();
		{
			Task init(ZCL_MET_INIT, Task::kDefaultWorkspace, &p.program());
			f.set(init.ctx(), q, "seed", "s", 0);
			f.set(init.ctx(), q, "short", "s", 1);
			f.counter(init.ctx(), q, "c", 4, 0, 0, "", 0);
		}
		ZTIM_AdvanceTestable(0.6);  // 0.4 s left in the template
		Task a(ZCL_MET_RECV), b(ZCL_MET_RECV);
		const double copy_from = ZTIM_mono();
		EXPECT_EQ(Str(f.get(a.ctx(), q, "seed", "d")), "s");  // the copy is made here
		const double copy_until = ZTIM_mono();
		EXPECT_EQ(Str(f.get(a.ctx(), q, "c", "d")), "4");
		f.set(a.ctx(), q, "mine", "a", 0);
		EXPECT_EQ(f.counter(a.ctx(), q, "c", 1, 0, 0, "", 0), 5);
		EXPECT_EQ(Str(f.get(b.ctx(), q, "mine", "d")), "d");
		EXPECT_EQ(Str(f.get(b.ctx(), q, "c", "d")), "4");
		ZTIM_AdvanceTestable(0.8);  // the copy got a whole second
		const unsigned kept = f.contains(a.ctx(), q, "short");
		in_time = copy_until - set_from < 1 && ZTIM_mono() - copy_from < 1;
		if (in_time) {
			EXPECT_EQ(kept, 1u);
		}
		a.End();
		Task c(ZCL_MET_RECV);
		EXPECT_EQ(Str(f.get(c.ctx(), q, "mine", "d")), "d");
		EXPECT_EQ(f.contains(c.ctx(), q, "short"), 0u);
		Task full(ZCL_MET_RECV);
		full.WsLeave(8);
		EXPECT_EQ(Str(f.get(full.ctx(), q, "seed", "d")), "(null)");
		ASSERT_EQ(full.failures().size(), 1u);
		EXPECT_EQ(full.failures()[0], "Workspace failure");
	}
	EXPECT_TRUE(in_time) << "no round read the copy within its second";
}

TEST(KvstoreStatic, SharedByNameAcrossProgramsAndReloads)
{
	Fn f;
	auto old = std::make_unique<Prog>("v1");
	auto *s1 = old->New("shared", "STATIC");
	{
		Task t(ZCL_MET_RECV);
		f.set(t.ctx(), s1, "k", "kept", 0);
	}
	auto fresh = std::make_unique<Prog>("v2");  // loaded before the old one goes
	auto *s2 = fresh->New("shared", "STATIC", 7);
	EXPECT_EQ(s1, s2);
	old.reset();
	Task t(ZCL_MET_RECV);
	EXPECT_EQ(Str(f.get(t.ctx(), s2, "k", "d")), "kept");
	fresh.reset();
	Prog later("v3");
	auto *s3 = later.New("shared", "STATIC");
	Task u(ZCL_MET_RECV);
	EXPECT_EQ(Str(f.get(u.ctx(), s3, "k", "d")), "d");  // the last discard freed it
}

std::vector<zt::host::Segment> SegmentsNamed(const std::string &name)
{
	std::vector<zt::host::Segment> out;
	for (auto &s : Segments())
		if (s.name == name)
			out.push_back(s);
	return out;
}

std::string Json(const std::string &seg, const std::string &key, const std::string &docs,
		 const std::string &type)
{
	return "{  \"version\": \"1\",  \"name\": \"" + seg +
	       "\",  \"oneliner\": \"\",  \"order\": 1000,  \"docs\": \"ZMOD kvstore\",  "
	       "\"elements\": 1,  \"elem\": {    \"" +
	       key + "\": {      \"oneliner\": \"" + docs + "\",      \"type\": \"" + type +
	       "\",      \"format\": \"integer\",      \"ctype\": \"uint64_t\",      \"level\": "
	       "\"diag\",      \"index\": 0,      \"name\": \"" +
	       key + "\",      \"docs\": \"" + docs + "\"    }  }}";
}

TEST_F(Kvstore, CounterSegmentsGolden)
{
	auto *g = p.New("seg");
	auto segs = SegmentsNamed("KVSTORE.seg");
	ASSERT_EQ(segs.size(), 1u);
	EXPECT_EQ(segs[0].suffix, "prog");
	EXPECT_EQ(segs[0].json, Json("KVSTORE.seg", "__keys", "Number of keys", "counter"));
	Task t(ZCL_MET_RECV);
	auto c = t.ctx();
	f.counter(c, g, "a", 3, 0, 1, "", 0);
	f.counter(c, g, "b", 1, 0, 1, "my doc", 1);
	f.gauge(c, g, "neg", -5, 0, 1, "");
	segs = SegmentsNamed("KVSTORE.seg");
	ASSERT_EQ(segs.size(), 4u);
	EXPECT_EQ(segs[0].count, 3u);  // three keys
	EXPECT_EQ(segs[1].json, Json("KVSTORE.seg", "a", "kvstore counter", "counter"));
	EXPECT_EQ(segs[1].count, 3u);
	EXPECT_EQ(segs[2].json, Json("KVSTORE.seg", "b", "my doc", "gauge"));
	EXPECT_EQ(segs[3].json, Json("KVSTORE.seg", "neg", "kvstore counter", "gauge"));
	EXPECT_EQ(segs[3].count, 0u);  // negative shows as 0
	EXPECT_EQ(Str(f.get(c, g, "neg", "")), "-5");
	// Temperature: revealed warm, hidden cold.
	p.program().Warm();
	for (auto &s : SegmentsNamed("KVSTORE.seg"))
		EXPECT_TRUE(s.visible);
	p.program().Cold();
	for (auto &s : SegmentsNamed("KVSTORE.seg"))
		EXPECT_FALSE(s.visible);
	f.del(c, g, "a");
	f.set(c, g, "neg", "text", 0);
	EXPECT_EQ(SegmentsNamed("KVSTORE.seg").size(), 2u);
	auto *st = p.New("st", "STATIC");
	(void)st;
	EXPECT_EQ(SegmentsNamed("KVSTORE.st")[0].suffix, "");
}

TEST_F(Kvstore, IllegalCharactersDropStatistics)
{
	auto *g = p.New("js");
	struct Case {
		const char *key, *comment;
		char offending;  // 0: accepted
	} cases[] = {
	    {"q\"uote", "", '"'},      {"ok", "line\nfeed", '\n'}, {"ok", "end\\", '\\'},
	    {"ok", "\\u12", '\\'},     {"ok", "\\u123", '\\'},     {"ok", "\\u12g4", '\\'},
	    {"ok", "tab\there", '\t'}, {"k1", "new\\nline", 0},    {"k2", "\\u00e9", 0},
	    {"k3", "caf\xc3\xa9", 0},  {"k4", "\\\"\\/\\b\\f", 0},
	};
	for (const Case &k : cases) {
		Task t(ZCL_MET_RECV);
		size_t before = Segments().size();
		f.counter(t.ctx(), g, k.key, 1, 0, 1, k.comment, 0);
		auto logs = t.LogTexts(SLT_ZCL_Log);
		if (k.offending != 0) {
			ASSERT_EQ(logs.size(), 1u) << k.comment;
			EXPECT_EQ(logs[0], std::string("kvstore: Illegal character (") +
					       k.offending +
					       ") in key/comment, setting zeltropstat to false");
			EXPECT_EQ(Segments().size(), before);
		} else {
			EXPECT_TRUE(logs.empty()) << k.comment;
			EXPECT_EQ(Segments().size(), before + 1) << k.comment;
		}
	}
}

TEST_F(Kvstore, RefusedSegmentsAreDoneWithout)
{
	zt::host::RefuseSegments(true);
	auto *g = p.New("refused");
	Task t(ZCL_MET_RECV);
	EXPECT_EQ(f.counter(t.ctx(), g, "a", 2, 0, 1, "", 0), 2);
	EXPECT_EQ(f.counter(t.ctx(), g, "a", 2, 0, 1, "", 0), 4);
	zt::host::RefuseSegments(false);
	EXPECT_TRUE(SegmentsNamed("KVSTORE.refused").empty());
	EXPECT_FALSE(t.failed());
}

TEST_F(Kvstore, InitEmptiesAndSetsTheBucketCount)
{
	auto *g = p.New("kv", "GLOBAL", 3);
	Task t(ZCL_MET_RECV);
	f.set(t.ctx(), g, "a", "1", 0);
	f.init(t.ctx(), g, 0, 1);
	EXPECT_EQ(f.size(t.ctx(), g), 0);
	f.init(t.ctx(), g, 100, 0);
	EXPECT_EQ(f.size(t.ctx(), g), 0);
	EXPECT_EQ(f.init_file(t.ctx(), g, "/nonexistent/file", ":", 0), -1);
	EXPECT_FALSE(t.failed());
}

// Faults of the first design, reproduced.

TEST_F(Kvstore, DecrementsFollowTheKeyTextNotItsRecord)
{
	auto *g = p.New("kv", "GLOBAL", 1);  // one bucket: records are reused at once
	Task a(ZCL_MET_RECV), other(ZCL_MET_RECV);
	f.counter(a.ctx(), g, "a", 1, 0, 0, "", 1);
	f.del(other.ctx(), g, "a");
	f.counter(a.ctx(), g, "b", 1, 0, 0, "", 1);  // may take the record "a" had
	a.End();
	EXPECT_EQ(Str(f.get(other.ctx(), g, "b", "")), "0");
	EXPECT_EQ(Str(f.get(other.ctx(), g, "a", "")), "-1");
}

TEST_F(Kvstore, DecrementOfAReplacedStoreIsDropped)
{
	auto *g = p.New("kv");
	Task a(ZCL_MET_RECV), b(ZCL_MET_RECV), other(ZCL_MET_RECV);
	f.counter(a.ctx(), g, "n", 1, 0, 0, "", 1);
	f.counter(b.ctx(), g, "n", 1, 0, 0, "", 1);  // both tasks refer to the key
	f.init(other.ctx(), g, 0, 0);
	a.End();  // ASan: nothing of the freed store is touched
	b.End();
	EXPECT_EQ(f.size(other.ctx(), g), 0);
}

TEST_F(Kvstore, HeldLockSurvivesItsKeyBeingReplaced)
{
	auto *s = p.New("st", "STATIC");
	Task holder(ZCL_MET_RECV), other(ZCL_MET_RECV);
	f.lock(holder.ctx(), s, "L");
	f.set(other.ctx(), s, "L", "value", 0);
	f.del(other.ctx(), s, "L");
	f.init(other.ctx(), s, 0, 0);
	holder.End();  // posts the semaphore it holds: still there
	Task next(ZCL_MET_RECV);
	f.lock(next.ctx(), s, "L");
	f.unlock(next.ctx(), s, "L");
	EXPECT_FALSE(next.failed());
}

// Each bucket's embedded record is part of the bucket array: a task's copy of a REQUEST
// object with 250 buckets costs a few allocations, not one per bucket.
TEST_F(Kvstore, RequestCloneAllocatesNoRecordPerBucket)
{
#ifndef KVTEST_ALLOCATION_HOOKS
	GTEST_SKIP() << "allocations are counted through the sanitizer's hooks";
#else
	auto *q = p.New("req", "REQUEST", 250);
	Task t(ZCL_MET_RECV);
	ASSERT_TRUE(CountAllocations());
	AllocationCount() = 0;
	EXPECT_EQ(f.contains(t.ctx(), q, "k"), 0u);  // makes the task's copy
	const long counted = AllocationCount();
	EXPECT_LT(counted, 32);
#endif
}

// What a task's automatic decrement keeps for its key goes with the last task that
// counted on it: a long-lived object limiting by ever new keys (one per client, say) that
// it deletes again holds no memory for them.
TEST_F(Kvstore, AutomaticDecrementsKeepNothingOnceTheirTasksEnd)
{
#ifndef KVTEST_ALLOCATION_HOOKS
	GTEST_SKIP() << "live heap bytes are read through the sanitizer's interface";
#else
	auto *g = p.New("kv");
	auto round = [&](int from, int n) {
		for (int i = from; i < from + n; i++) {
			const std::string key = "client-" + std::to_string(i);
			{
				Task t(ZCL_MET_RECV);
				EXPECT_EQ(f.limit(t.ctx(), g, key.c_str(), 10, 1), 1u);
				Task u(ZCL_MET_RECV);
				EXPECT_EQ(f.counter(u.ctx(), g, key.c_str(), 1, 0, 0, "", 1), 2);
			}
			Task d(ZCL_MET_RECV);
			EXPECT_EQ(Str(f.get(d.ctx(), g, key.c_str(), "")), "0");
			f.del(d.ctx(), g, key.c_str());
		}
	};
	round(0, 500);  // the allocator's own caches settle
	const size_t before = __sanitizer_get_current_allocated_bytes();
	round(500, 2000);
	const size_t after = __sanitizer_get_current_allocated_bytes();
	EXPECT_LT(after, before + 2000 * 8) << "bytes kept per key: " << (after - before) / 2000;
	Task t(ZCL_MET_RECV);
	EXPECT_EQ(f.size(t.ctx(), g), 0);
#endif
}

TEST_F(Kvstore, SeedFileThatCannotBeReadKeepsTheOldStore)
{
	auto *g = p.New("kv");
	Task t(ZCL_MET_RECV);
	f.set(t.ctx(), g, "old", "1", 0);
	// A directory opens but cannot be read.
	EXPECT_EQ(f.init_file(t.ctx(), g, ZT_TEST_TMPDIR, ":", 0), -1);
	EXPECT_EQ(Str(f.get(t.ctx(), g, "old", "d")), "1");
	EXPECT_FALSE(t.failed());
}

}  // namespace
