// Statistics over the objects of a key: totals, window entries, reuse of the task's
// records, rendered heads and the references held until the task ends.

#include <math.h>
#include <stdint.h>

#include <functional>
#include <memory>

#include "qtag_fixture.h"

extern "C" const int64_t qtag_pin_i64[2];
extern "C" const uint64_t qtag_pin_u64[2];
extern "C" const double qtag_pin_dbl[2];

namespace qtag_test {
namespace {

using Keys = std::vector<std::string>;

// Objects under key "k", each with its hits; lifetimes from `origin` (ttl 100, grace
// 10, keep `keep`), all fresh at the task's time.
struct Objects {
	std::vector<std::unique_ptr<Object>> objs;
	Objects(std::vector<int64_t> hits, double origin = 1000, float keep = 5)
	{
		for (int64_t h : hits) {
			objs.push_back(std::make_unique<Object>());
			Object &o = *objs.back();
			o.SetHits(h);
			o.SetLifetimes(origin, 100, 10, keep);
			o.SetBody({std::string(static_cast<size_t>(h), 'x')});
			o.SetHead(200, "OK", std::vector<std::string>{"X-N: " + std::to_string(h)});
			zt::host::QtagTag(o, "k");
		}
	}
};

class QtagStatTest : public QtagTest {
protected:
	// Objects outlive the task: its records hold references until it ends.
	std::vector<std::unique_ptr<Objects>> held;
	Objects &Make(std::vector<int64_t> hits, double origin = 1000, float keep = 5)
	{
		held.push_back(std::make_unique<Objects>(std::move(hits), origin, keep));
		return *held.back();
	}
	Object &One() { return *Make({}).objs.emplace_back(std::make_unique<Object>()); }
	Task t{ZCL_MET_RECV};
	struct zmod_priv *slot = t.Slot(&kSlotKey);
	void SetUp() override
	{
		QtagTest::SetUp();
		t.SetNow(1050);
	}
	double Real(const char *type, const char *which = "sum", long idx = -1, long limit = 0,
		    long offset = 0, bool expired = false, bool reuse = true, const char *key = "k")
	{
		return q.stat_real(t.ctx(), slot, key, q.E(type), q.E(which), idx, limit, offset,
				   expired, reuse);
	}
	long Int(const char *type, const char *which = "sum", long idx = -1, long limit = 0,
		 long offset = 0)
	{
		return q.stat_int(t.ctx(), slot, "k", q.E(type), q.E(which), idx, limit, offset, 0,
				  1);
	}
};

TEST_F(QtagStatTest, ExtremesStartOutsideEveryValue)
{
	EXPECT_EQ(qtag_pin_i64[0], INT64_MAX);
	EXPECT_EQ(qtag_pin_i64[1], INT64_MIN);
	EXPECT_EQ(qtag_pin_u64[0], UINT64_MAX);
	EXPECT_EQ(qtag_pin_u64[1], 0u);
	EXPECT_EQ(qtag_pin_dbl[0], std::numeric_limits<double>::max());
	EXPECT_EQ(qtag_pin_dbl[1], std::numeric_limits<double>::lowest());
}

TEST_F(QtagStatTest, KeyWithoutObjects)
{
	for (const char *type : {"count", "hits", "ttl", "origin", "last_lru"})
		for (const char *which : {"sum", "min", "max", "avg", "stdev"}) {
			EXPECT_EQ(Real(type, which), 0) << type << " " << which;
			EXPECT_EQ(Real(type, which, 0), 0) << type << " " << which;
		}
	EXPECT_EQ(q.stat_flag(t.ctx(), slot, "k", q.E("hfm"), -1, 0, 0, 0, 1), 0);
	EXPECT_EQ(q.stat_flag(t.ctx(), slot, "k", q.E("hfm"), 0, 0, 0, 0, 1), -3);
	EXPECT_EQ(Real("count", "sum", -1, 0, 0, false, true, nullptr), -1);
	EXPECT_EQ(q.stat_header(t.ctx(), slot, nullptr, 0, 0, 0, 0, 1, " "), nullptr);
	EXPECT_FALSE(t.failed());
}

TEST_F(QtagStatTest, TotalsOverHits)
{
	struct Case {
		std::vector<int64_t> hits;
		const char *which;
		double want;
	} cases[] = {
	    {{1, 3}, "sum", 4},   {{1, 3}, "min", 1},    {{1, 3}, "max", 3},
	    {{1, 3}, "avg", 2},   {{1, 3}, "pstdev", 1}, {{1, 3}, "stdev", sqrt(2.0)},
	    {{7}, "stdev", -1},   {{7}, "pstdev", 0},    {{7}, "min", 7},
	    {{2, 3}, "avg", 2.5},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.which);
		zt::host::QtagReset();
		Objects o(c.hits);
		Task task(ZCL_MET_RECV);
		task.SetNow(1050);
		EXPECT_DOUBLE_EQ(q.stat_real(task.ctx(), task.Slot(&kSlotKey), "k", q.E("hits"),
					     q.E(c.which), -1, 0, 0, 0, 1),
				 c.want);
		EXPECT_EQ(q.stat_int(task.ctx(), task.Slot(&kSlotKey), "k", q.E("hits"),
				     q.E(c.which), -1, 0, 0, 0, 1),
			  static_cast<long>(c.want));
	}
}

TEST_F(QtagStatTest, TotalsPerType)
{
	Objects &o = Make({2, 4}, 1000, 0);
	o.objs[0]->SetLastLRU(1020);
	o.objs[1]->SetLastLRU(1030);
	zt::host::QtagSetOffLru(*o.objs[1], true);
	struct Case {
		const char *type, *which;
		double want;
	} cases[] = {
	    {"count", "sum", 2},       {"count", "max", 2},       {"not_on_lru", "sum", 1},
	    {"expired", "sum", 0},     {"bodylen", "sum", 6},     {"bodylen", "max", 4},
	    {"ttl", "sum", 200},       {"grace", "avg", 10},      {"keep", "max", 0},
	    {"origin", "min", 1000},   {"eviction", "max", 1110}, {"last_lru", "max", 1030},
	    {"last_lru", "min", 1020}, {"sum", "sum", -5},
	};
	for (const Case &c : cases)
		EXPECT_DOUBLE_EQ(Real(c.type, c.which), c.want) << c.type << " " << c.which;
}

TEST_F(QtagStatTest, OneObjectOfTheWindow)
{
	Make({10, 11, 12, 13, 14});
	struct Case {
		long idx;
		double want;
	} cases[] = {{2, -2}, {3, 13}, {4, 14}, {5, -3}, {-2, -2}};
	for (const Case &c : cases)
		EXPECT_EQ(Real("hits", "sum", c.idx, 2, 3), c.want) << c.idx;
	EXPECT_EQ(Real("bodylen", "sum", 3, 2, 3), 13);
	EXPECT_EQ(Real("ttl", "sum", 3, 2, 3), 100);
	EXPECT_EQ(Real("origin", "sum", 3, 2, 3), 1000);
	EXPECT_EQ(Real("eviction", "sum", 3, 2, 3), 1115);
	EXPECT_EQ(Real("count", "sum", 3, 2, 3), -1);
	EXPECT_EQ(Real("avg", "sum", 3, 2, 3), -4);
	// Only four objects after offset 1 with a window of 5: the fifth entry is missing.
	EXPECT_EQ(Real("hits", "sum", 4, 5, 1), 14);
	EXPECT_EQ(Real("hits", "sum", 5, 5, 1), -3);
}

TEST_F(QtagStatTest, FlagsTotalAndPerObject)
{
	Objects &o = Make({1, 2, 3});
	o.objs[0]->SetCoreFlag(OC_F_HFM, true);
	o.objs[1]->SetCoreFlag(OC_F_HFP, true);
	o.objs[2]->SetCoreFlag(OC_F_HFM, true);
	auto flag = [&](const char *type, long idx) {
		return q.stat_flag(t.ctx(), slot, "k", q.E(type), idx, 3, 0, 0, 1);
	};
	EXPECT_EQ(flag("hfm", -1), 2);
	EXPECT_EQ(flag("hfp", -1), 1);
	EXPECT_EQ(flag("sum", -1), -5);
	EXPECT_EQ(flag("hfm", 0), 1);
	EXPECT_EQ(flag("hfm", 1), 0);
	EXPECT_EQ(flag("hfp", 1), 1);
	EXPECT_EQ(flag("sum", 1), -4);
	EXPECT_EQ(flag("hfm", 3), -3);
}

TEST_F(QtagStatTest, RecordsAreReusedForWindowsInside)
{
	Objects &o = Make({1, 2, 3, 4, 5, 6});
	struct Step {
		long limit, offset;
		bool reuse;
		int calls;  // gatherings so far
	} steps[] = {
	    {2, 0, true, 1}, {1, 0, true, 1}, {2, 0, true, 1}, {5, 0, true, 2},
	    {3, 2, true, 2}, {0, 5, true, 2}, {1, 5, true, 3}, {1, 5, false, 4},
	};
	for (const Step &s : steps) {
		Real("count", "sum", -1, s.limit, s.offset, false, s.reuse);
		EXPECT_EQ(zt::host::QtagStatCalls(), s.calls) << s.limit << "/" << s.offset;
	}
	// A replaced record gave its references back: only the last window's one remains.
	int refs = 0;
	for (auto &obj : o.objs)
		refs += obj->ObjectRefs();
	EXPECT_EQ(refs, 1);
	t.End();
	for (auto &obj : o.objs)
		EXPECT_EQ(obj->ObjectRefs(), 0);
}

TEST_F(QtagStatTest, ExpiredObjectsNeedTheirOwnRecord)
{
	Objects &o = Make({1, 2});
	o.objs[1]->SetLifetimes(900, 100, 10, 5);  // expired at the task's time
	EXPECT_EQ(Real("count", "sum", -1, 0, 0, true), 2);
	EXPECT_EQ(Real("expired", "sum", -1, 0, 0, true), 1);
	EXPECT_EQ(zt::host::QtagStatCalls(), 1);
	EXPECT_EQ(Real("count", "sum", -1, 0, 0, false), 1);
	EXPECT_EQ(zt::host::QtagStatCalls(), 2);
	EXPECT_EQ(Real("count", "sum", -1, 0, 0, true), 2);
	EXPECT_EQ(zt::host::QtagStatCalls(), 3);
}

// The answer to a question does not depend on what the task asked before. A record
// gathered with expired objects that found none answers for fresh objects as well; one
// gathered without them never saw the expired objects, so it cannot answer for them.
TEST_F(QtagStatTest, ExpiredAnswersDoNotDependOnTheOrderOfQuestions)
{
	struct Case {
		bool any_expired;
		bool first, second;  // the `expired` argument of the two questions
		double want_first, want_second;
		int calls;
	} cases[] = {
	    {true, true, false, 2, 1, 2},  {true, false, true, 1, 2, 2},
	    {false, true, false, 2, 2, 1}, {false, false, true, 2, 2, 2},
	    {true, true, true, 2, 2, 1},   {true, false, false, 1, 1, 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::to_string(c.any_expired) + " " + std::to_string(c.first) + " " +
			     std::to_string(c.second));
		zt::host::QtagReset();
		Objects o({1, 2});
		if (c.any_expired)
			o.objs[1]->SetLifetimes(900, 100, 10, 5);
		Task task(ZCL_MET_RECV);
		task.SetNow(1050);
		struct zmod_priv *s = task.Slot(&kSlotKey);
		auto count = [&](bool expired) {
			return q.stat_real(task.ctx(), s, "k", q.E("count"), q.E("sum"), -1, 0, 0,
					   expired, 1);
		};
		EXPECT_EQ(count(c.first), c.want_first);
		EXPECT_EQ(count(c.second), c.want_second);
		EXPECT_EQ(zt::host::QtagStatCalls(), c.calls);
	}
}

TEST_F(QtagStatTest, NamespaceChoosesTheObjects)
{
	Make({1});
	Object &other = One();
	other.SetLifetimes(1000, 100, 10, 5);
	zt::host::QtagTag(other, "k", "ns");
	q.namespace_(t.ctx(), slot, "ns");
	EXPECT_EQ(Real("count"), 1);
	EXPECT_EQ(Real("hits"), 0);
	q.namespace_reset(t.ctx(), slot);
	EXPECT_EQ(Real("hits"), 1);
}

TEST_F(QtagStatTest, HeadRenderings)
{
	Objects &o = Make({1, 2});
	o.objs[1]->SetHead(404, "Not Found", std::vector<std::string>{"A: 1", "B: 2"});
	auto head = [&](long idx, const char *delim) {
		return Text(q.stat_header(t.ctx(), slot, "k", idx, 2, 0, 0, 1, delim));
	};
	EXPECT_EQ(head(-1, " "), "qtag.stat_header: invalid idx (too low)");
	EXPECT_EQ(head(2, " "), "qtag.stat_header: invalid idx (too high)");
	EXPECT_EQ(head(0, " "), "HTTP/1.1 200 OK X-N: 1");
	EXPECT_EQ(head(0, "\n"), "HTTP/1.1 200 OK X-N: 1");  // the first rendering stays
	EXPECT_EQ(head(1, "\r\n"), "HTTP/1.1 404 Not Found\r\nA: 1\r\nB: 2");
	EXPECT_EQ(o.objs[0]->AttrRefs(), 1);
	t.End();
	for (auto &obj : o.objs) {
		EXPECT_EQ(obj->AttrRefs(), 0);
		EXPECT_EQ(obj->ObjectRefs(), 0);
	}
}

// A rendered head is a text the ZCL program may still hold while it asks about another
// window of the same key, as in stat_header("k", 0, 1) + stat_header("k", 3, 4): the
// second question replaces the record, and the first text must stay readable until the
// task ends, while the replaced record's references are given back at once.
TEST_F(QtagStatTest, HeadsOutliveTheirReplacedRecord)
{
	Objects &o = Make({1, 2, 3, 4});
	const char *first = q.stat_header(t.ctx(), slot, "k", 0, 1, 0, 0, 1, " ");
	ASSERT_EQ(Text(first), "HTTP/1.1 200 OK X-N: 1");
	struct Replace {
		const char *what;
		std::function<void()> ask;
	} replaces[] = {
	    {"wider window", [&] { (void)q.stat_header(t.ctx(), slot, "k", 3, 4, 0, 0, 1, " "); }},
	    {"no reuse", [&] { (void)Real("count", "sum", -1, 0, 0, false, false); }},
	};
	std::vector<const char *> held_texts{first};
	for (const Replace &r : replaces) {
		SCOPED_TRACE(r.what);
		r.ask();
		for (const char *h : held_texts)
			EXPECT_EQ(std::string(h).substr(0, 15), "HTTP/1.1 200 OK");
		EXPECT_EQ(o.objs[0]->AttrRefs(), 0);
		held_texts.push_back(q.stat_header(t.ctx(), slot, "k", 0, 1, 0, 0, 1, " "));
	}
	EXPECT_EQ(Text(first), "HTTP/1.1 200 OK X-N: 1");
	t.End();
	for (auto &obj : o.objs) {
		EXPECT_EQ(obj->AttrRefs(), 0);
		EXPECT_EQ(obj->ObjectRefs(), 0);
	}
}

TEST_F(QtagStatTest, HeadOfAnObjectStillFetched)
{
	Objects &o = Make({1});
	o.objs[0]->StartBusy();
	const char *not_ready = "qtag.stat_header: object not ready, try again later";
	EXPECT_EQ(Text(q.stat_header(t.ctx(), slot, "k", 0, 1, 0, 0, 1, " ")), not_ready);
	EXPECT_EQ(o.objs[0]->AttrRefs(), 0);
	o.objs[0]->SetBusyState(BOS_STREAM);
	EXPECT_EQ(Text(q.stat_header(t.ctx(), slot, "k", 0, 1, 0, 0, 1, " ")),
		  "HTTP/1.1 200 OK X-N: 1");
	o.objs[0]->SetBusyState(BOS_FINISHED);
}

// A window size outside 0 .. 2^32 - 1 is refused before anything is allocated: a
// negative one would wrap the record's size to a small allocation.
TEST_F(QtagStatTest, WindowSizeBounds)
{
	Make({1, 2});
	struct Case {
		long limit;
		bool refused;
	} cases[] = {{-1, true}, {-4294967296L, true}, {4294967296L, true},
		     {0, false}, {2, false},           {3, false}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.limit);
		Task task(ZCL_MET_RECV);
		task.SetNow(1050);
		const double r = q.stat_real(task.ctx(), task.Slot(&kSlotKey), "k", q.E("count"),
					     q.E("sum"), -1, c.limit, 0, 0, 1);
		if (c.refused) {
			EXPECT_EQ(r, -1);
			EXPECT_EQ(task.failures(), Keys{"qtag.stat(): Out of memory"});
		} else {
			EXPECT_EQ(r, 2);
			EXPECT_FALSE(task.failed());
		}
	}
}

// Window starts are 32-bit counts of objects: one past that range, or below zero, names
// no object of the key, so an index answers as outside the window, never with the
// object a cut-down start would name.
TEST_F(QtagStatTest, WindowOffsetBounds)
{
	Make({10, 11, 12});
	struct Case {
		long offset, idx;
		double want;
	} cases[] = {
	    {0, 0, 10},           {4294967295L, 0, -2},           {4294967295L, 4294967295L, -3},
	    {4294967296L, 0, -2}, {4294967296L, 4294967296L, -3}, {4294967297L, 1, -2},
	    {-1, 0, -2},          {-4294967296L, 0, -2},          {-4294967295L, 1, -2},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::to_string(c.offset) + " idx " + std::to_string(c.idx));
		Task task(ZCL_MET_RECV);
		task.SetNow(1050);
		struct zmod_priv *s = task.Slot(&kSlotKey);
		EXPECT_EQ(q.stat_real(task.ctx(), s, "k", q.E("hits"), q.E("sum"), c.idx, 2,
				      c.offset, 0, 1),
			  c.want);
		EXPECT_EQ(q.stat_flag(task.ctx(), s, "k", q.E("hfm"), c.idx, 2, c.offset, 0, 1),
			  c.want == 10 ? 0 : c.want);
		EXPECT_EQ(q.stat_real(task.ctx(), s, "k", q.E("count"), q.E("sum"), -1, 2, c.offset,
				      0, 1),
			  3);
		EXPECT_FALSE(task.failed());
	}
}

// Epoch-sized origins cancel in sum of squares minus squared sum over n: the variance
// comes out negative or positive noise; equal values have no spread.
TEST_F(QtagStatTest, DeviationOfEqualEpochSizedValues)
{
	for (size_t n : {3u, 5u}) {
		SCOPED_TRACE(n);
		zt::host::QtagReset();
		Objects o(std::vector<int64_t>(n, 1), 1734000000.123);
		Task task(ZCL_MET_RECV);
		task.SetNow(1734000050);
		for (const char *which : {"stdev", "pstdev"}) {
			const double r = q.stat_real(task.ctx(), task.Slot(&kSlotKey), "k",
						     q.E("origin"), q.E(which), -1, 0, 0, 0, 1);
			EXPECT_EQ(r, 0) << which;
			EXPECT_EQ(q.stat_int(task.ctx(), task.Slot(&kSlotKey), "k", q.E("origin"),
					     q.E(which), -1, 0, 0, 0, 1),
				  0);
		}
	}
}

TEST_F(QtagStatTest, IntOfAnAnswerOutsideItsRange)
{
	Object &big = One();
	big.SetLifetimes(1000, 1e30f, 0, 0);
	zt::host::QtagTag(big, "k");
	EXPECT_EQ(Real("ttl"), static_cast<double>(1e30f));
	EXPECT_EQ(Int("ttl"), -1);
	EXPECT_EQ(Int("origin"), 1000);
}

TEST_F(QtagStatTest, CacheNeedsWorkspace)
{
	Make({1});
	t.WsLeave(0);
	EXPECT_EQ(Real("count"), -1);
	EXPECT_EQ(t.failures().size(), 1u);
}

// Each step of getting the cache says which one ran out: the host's slot, then the
// cache header on the workspace; the task fails and every function answers its
// failure value.
TEST_F(QtagStatTest, CacheFailuresNameTheirStep)
{
	Make({1});
	struct Case {
		unsigned left;
		const char *failure;
	} cases[] = {
	    {0, "failed to get priv_stat for zmod qtag"},
	    {sizeof(struct zmod_priv), "qtag.stats(): Out of workspace"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.left);
		Task task(ZCL_MET_RECV);
		task.SetNow(1050);
		struct zmod_priv *s = task.Slot(&kSlotKey);
		task.WsLeave(c.left);
		EXPECT_EQ(q.stat_real(task.ctx(), s, "k", q.E("count"), q.E("sum"), -1, 0, 0, 0, 1),
			  -1);
		EXPECT_EQ(q.stat_flag(task.ctx(), s, "k", q.E("hfm"), -1, 0, 0, 0, 1), -1);
		EXPECT_EQ(q.stat_header(task.ctx(), s, "k", 0, 1, 0, 0, 1, " "), nullptr);
		ASSERT_FALSE(task.failures().empty());
		EXPECT_EQ(task.failures().front(), c.failure);
	}
}

}  // namespace
}  // namespace qtag_test
