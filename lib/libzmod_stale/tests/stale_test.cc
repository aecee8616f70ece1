// The stale module against a fetch whose stale copy has TTL 60, grace 120 and keep 300
// and is 90 seconds old: lifetimes, revival, rearming, delivery and the wrong side.
#include <gtest/gtest.h>
#include <math.h>

#include <string>

#include "host/busyobj.h"
#include "host/obj.h"
#include "host/worker.h"
#include "host/zcl_types.h"
#include "host/zsl.h"
#include "zmod_stale_if.h"
#include "zt_host.h"

namespace {

using zt::host::Fetch;
using zt::host::Module;
using zt::host::Object;
using zt::host::Task;

const Module &Mod()
{
	return Module::LoadOnce(ZT_MODULE_STALE, "stale");
}

struct Fn {
	const Module &m = Mod();
// ## builds the type name and #name the string to look up, so one argument keeps pointer, type and
// function in step. `m` has to stay first, as these initialisers use it.
#define STALE_FN(name) td_stale_##name *name = m.Fn<td_stale_##name>(#name)
	STALE_FN(exists);
	STALE_FN(deliver);
	STALE_FN(revive);
	STALE_FN(rearm);
	STALE_FN(get_status);
	STALE_FN(get_header);
	STALE_FN(get_ttl);
	STALE_FN(get_grace);
	STALE_FN(get_keep);
	STALE_FN(get_hits);
#undef STALE_FN
};

// Times in the tests are written as kOrigin plus an age, so the results do not depend on the
// clock.
constexpr double kOrigin = 1700000000;

// SetUp() prepares the stale copy without handing it to the fetch. A test calls SetStale() itself
// and can change the lifetimes or the stored head before that.
class Stale : public ::testing::Test {
protected:
	void SetUp() override
	{
		stale_.SetLifetimes(kOrigin, 60, 120, 300);
		stale_.SetHits(7);
		stale_.SetHead(203, "Stored", {"ETag: \"v1\"", "X-Long: kept"});
		// Age 90 is 30 seconds past the TTL and still within the grace of 120.
		fetch_.SetNow(kOrigin + 90);
		fetch_.SetFetched(&fetched_);
	}
	std::vector<std::string> Logs() { return fetch_.LogTexts(SLT_ZCL_Log); }
	// Calls every function once where none may be used: each answers as without a stale
	// object (and fails the task).
	void ExpectEveryFunctionNeutral(ZRT_CTX ctx)
	{
		// Ten calls, one for each module function. The callers expect exactly 10 failures, so a
		// function added here changes their count too.
		EXPECT_FALSE(fn_.exists(ctx));
		EXPECT_FALSE(fn_.deliver(ctx));
		fn_.revive(ctx, 1, 1);
		fn_.rearm(ctx, 1, 1, 1);
		EXPECT_EQ(fn_.get_status(ctx), 0);
		EXPECT_STREQ(fn_.get_header(ctx, "ETag", "dflt"), "dflt");
		EXPECT_EQ(fn_.get_ttl(ctx, 1), 0);
		EXPECT_EQ(fn_.get_grace(ctx, 0), 0);
		EXPECT_EQ(fn_.get_keep(ctx, 0), 0);
		EXPECT_EQ(fn_.get_hits(ctx), 0);
	}

	Fn fn_;
	// The objects stand before `fetch_`, which is given their addresses, so they are destroyed
	// after it.
	Object stale_, fetched_;
	Fetch fetch_{ZCL_MET_BACKEND_RESPONSE};
};

TEST_F(Stale, LifetimesOfAnObjectPastItsTtl)
{
	fetch_.SetStale(&stale_);
	ZRT_CTX ctx = fetch_.ctx();
	EXPECT_TRUE(fn_.exists(ctx));
	struct {
		// The three getters share one signature, so a single pointer type serves the table. The
		// remaining times build on one another: 60 - 90 = -30 for the TTL, 120 - 30 = 90 with
		// grace, 300 + 90 = 390 with keep.
		td_stale_get_ttl *get;
		bool remaining;
		double want;
	} rows[] = {
	    {fn_.get_ttl, false, 60},  {fn_.get_ttl, true, -30},   {fn_.get_grace, false, 120},
	    {fn_.get_grace, true, 90}, {fn_.get_keep, false, 300}, {fn_.get_keep, true, 390},
	};
	for (const auto &row : rows)
		EXPECT_DOUBLE_EQ(row.get(ctx, row.remaining), row.want);
	EXPECT_EQ(fn_.get_hits(ctx), 7);
	EXPECT_EQ(fn_.get_status(ctx), 203);
	EXPECT_FALSE(fetch_.failed());
}

TEST_F(Stale, NegativeTtlCountsAsZeroBeforeTheAge)
{
	stale_.SetLifetimes(kOrigin, -5, 120, 300);
	fetch_.SetStale(&stale_);
	EXPECT_DOUBLE_EQ(fn_.get_ttl(fetch_.ctx(), false), 0);
	// The TTL of -5 is raised to 0 before the age comes off, which gives -90 and not -95; grace
	// then has 120 - 90 = 30 left.
	EXPECT_DOUBLE_EQ(fn_.get_ttl(fetch_.ctx(), true), -90);
	EXPECT_DOUBLE_EQ(fn_.get_grace(fetch_.ctx(), true), 30);
}

TEST_F(Stale, ReviveSharesOutWhatIsLeft)
{
	// In each row the wanted values add up to the total: 30 + 60 + 300 = 390, 100 + 0 + 0 = 100
	// and 50 + 50 + 0 = 100.
	struct {
		float keep;  // with TTL 60 and grace 120 at age 90: total = keep + 90
		double ttl, grace;
		double want_ttl, want_grace, want_keep;
	} rows[] = {
	    {300, 30, 60, 30, 60, 300},  // total 390
	    {10, 1000, 10, 100, 0, 0},   // total 100: everything goes to the TTL
	    {10, 50, 80, 50, 50, 0},     // grace cut to what the TTL leaves
	};
	for (const auto &row : rows) {
		// A new object and fetch for each row, so the list of rearms and the counter start empty.
		Object stale;
		stale.SetLifetimes(kOrigin, 60, 120, row.keep);
		Fetch fetch(ZCL_MET_BACKEND_ERROR);
		fetch.SetNow(kOrigin + 90);
		fetch.SetStale(&stale);
		fn_.revive(fetch.ctx(), row.ttl, row.grace);
		auto rearms = stale.Rearms();
		ASSERT_EQ(rearms.size(), 1u) << row.ttl;
		// The new lifetimes are passed along with the fetch's present time, since the total shared
		// out is what is left from now on.
		EXPECT_DOUBLE_EQ(rearms[0].now, kOrigin + 90);
		EXPECT_DOUBLE_EQ(rearms[0].ttl, row.want_ttl);
		EXPECT_DOUBLE_EQ(rearms[0].grace, row.want_grace);
		EXPECT_DOUBLE_EQ(rearms[0].keep, row.want_keep);
		EXPECT_EQ(fetch.worker()->stats->fetch_stale_rearm, 1u);
	}
}

TEST_F(Stale, ReviveWithNothingToGiveLeavesTheObject)
{
	// A keep of -90 makes the total -90 + 90 = 0, and -100 makes it -10.
	struct {
		float keep;
		double ttl;
	} rows[] = {{300, 0}, {300, -1}, {-90, 30}, {-100, 30}};  // ttl <= 0, total 0, total < 0
	for (const auto &row : rows) {
		Object stale;
		stale.SetLifetimes(kOrigin, 60, 120, row.keep);
		Fetch fetch(ZCL_MET_BACKEND_FETCH);
		fetch.SetNow(kOrigin + 90);
		fetch.SetStale(&stale);
		fn_.revive(fetch.ctx(), row.ttl, 10);
		EXPECT_TRUE(stale.Rearms().empty()) << row.keep << " " << row.ttl;
		// The one record is revive()'s own, written before it decides; a rearm would have added a
		// second.
		EXPECT_EQ(fetch.LogTexts(SLT_ZCL_Log).size(), 1u);
	}
}

TEST_F(Stale, RearmKeepsWhatIsNegative)
{
	fetch_.SetStale(&stale_);
	fn_.rearm(fetch_.ctx(), -1, 10, -1);
	auto rearms = stale_.Rearms();
	ASSERT_EQ(rearms.size(), 1u);
	// NaN compares unequal to itself, so an equality check could not pass here.
	EXPECT_TRUE(isnan(rearms[0].ttl));
	EXPECT_DOUBLE_EQ(rearms[0].grace, 10);
	EXPECT_TRUE(isnan(rearms[0].keep));
	EXPECT_EQ(Logs(), std::vector<std::string>{"stale.rearm(nan, 10.000000, nan)"});
	EXPECT_EQ(fetch_.worker()->stats->fetch_stale_rearm, 1u);
	// Zero is no negative lifetime: it is set, not kept.
	fn_.rearm(fetch_.ctx(), 0, 0, 0);
	// `rearms` is a copy taken before the second call, so it has to be fetched again.
	rearms = stale_.Rearms();
	ASSERT_EQ(rearms.size(), 2u);
	EXPECT_EQ(rearms[1].ttl, 0);
	EXPECT_EQ(rearms[1].grace, 0);
	EXPECT_EQ(rearms[1].keep, 0);
	EXPECT_EQ(Logs().back(), "stale.rearm(0.000000, 0.000000, 0.000000)");
}

TEST_F(Stale, HeadersByNameWithinBounds)
{
	fetch_.SetStale(&stale_);
	// 254 is the longest name that is looked up and 255 is turned away. Both give the fallback
	// here, as no such header is stored; the next test tells the two apart.
	const std::string at_bound(254, 'a'), past_bound(255, 'a');
	struct {
		const char *name;
		const char *want;
	} rows[] = {
	    {"ETag", "\"v1\""},
	    {"x-long", "kept"},
	    {"Missing", "dflt"},
	    {"", "dflt"},
	    {nullptr, "dflt"},
	    {at_bound.c_str(), "dflt"},
	    {past_bound.c_str(), "dflt"},
	};
	for (const auto &row : rows) {
		const char *got = fn_.get_header(fetch_.ctx(), row.name, "dflt");
		ASSERT_NE(got, nullptr);
		EXPECT_STREQ(got, row.want) << (row.name ? row.name : "(null)");
	}
	// The fallback is handed back as it came, even when it is null.
	EXPECT_EQ(fn_.get_header(fetch_.ctx(), "Missing", nullptr), nullptr);
	EXPECT_FALSE(fetch_.failed());
}

// The search key begins with a byte holding the length + 1. For 254 that is 255, the largest value
// a byte can hold.
TEST_F(Stale, HeaderAtTheBoundIsLookedUp)
{
	const std::string name(254, 'h');
	stale_.SetHead(200, "OK", {name + ": found"});
	fetch_.SetStale(&stale_);
	EXPECT_STREQ(fn_.get_header(fetch_.ctx(), name.c_str(), "dflt"), "found");
}

TEST_F(Stale, HeaderWithoutWorkspaceFails)
{
	fetch_.SetStale(&stale_);
	// "ETag" needs 4 + 3 = 7 bytes for length, name, colon and NUL, so 6 is one too few. The
	// answer is then null and not the fallback.
	fetch_.WsLeave(6);
	EXPECT_EQ(fn_.get_header(fetch_.ctx(), "ETag", "dflt"), nullptr);
	EXPECT_EQ(fetch_.failures(), std::vector<std::string>{"Workspace failure"});
}

TEST_F(Stale, DeliverMarksTheFetchedObject)
{
	fetch_.SetStale(&stale_);
	EXPECT_TRUE(fn_.deliver(fetch_.ctx()));
	// The flag goes on the object being fetched, not on the stale copy.
	EXPECT_TRUE(fetched_.oc()->flags & OC_F_USESTALE);
	EXPECT_EQ(Logs(), std::vector<std::string>{"stale.deliver() enabled"});
}

TEST_F(Stale, DeliverSkipsABackgroundFetch)
{
	fetch_.SetStale(&stale_);
	// The one difference from the test above; the usable stale copy alone does not make deliver()
	// go ahead.
	fetch_.busyobj()->is_bgfetch = 1;
	EXPECT_FALSE(fn_.deliver(fetch_.ctx()));
	EXPECT_FALSE(fetched_.oc()->flags & OC_F_USESTALE);
	EXPECT_EQ(Logs(), std::vector<std::string>{"stale.deliver() skipping, bgfetch"});
}

// Markers and copies without stored attributes are no stale object to work with.
TEST_F(Stale, WithoutAUsableStaleObject)
{
	enum Kind { kNone, kHitForMiss, kHitForPass, kNoAttributes };
	for (Kind kind : {kNone, kHitForMiss, kHitForPass, kNoAttributes}) {
		Object stale, fetched;
		stale.SetLifetimes(kOrigin, 60, 120, 300);
		Fetch fetch(ZCL_MET_BACKEND_FETCH);
		fetch.SetFetched(&fetched);
		if (kind == kHitForMiss)
			stale.SetCoreFlag(OC_F_HFM, true);
		if (kind == kHitForPass)
			stale.SetCoreFlag(OC_F_HFP, true);
		if (kind != kNone)
			fetch.SetStale(&stale);
		uintptr_t held = fetch.busyobj()->stale_oaref;
		// The object is still attached, but without its attribute reference the module treats it
		// as absent.
		if (kind == kNoAttributes)
			fetch.busyobj()->stale_oaref = 0;
		ZRT_CTX ctx = fetch.ctx();
		EXPECT_FALSE(fn_.exists(ctx));
		EXPECT_EQ(fn_.get_ttl(ctx, true), 0);
		EXPECT_EQ(fn_.get_grace(ctx, true), 0);
		EXPECT_EQ(fn_.get_keep(ctx, true), 0);
		EXPECT_EQ(fn_.get_hits(ctx), 0);
		EXPECT_EQ(fn_.get_status(ctx), 0);
		EXPECT_STREQ(fn_.get_header(ctx, "ETag", "dflt"), "dflt");
		fn_.rearm(ctx, 1, 1, 1);
		fn_.revive(ctx, 1, 1);
		EXPECT_TRUE(stale.Rearms().empty());
		EXPECT_FALSE(fn_.deliver(ctx));
		EXPECT_FALSE(fetched.oc()->flags & OC_F_USESTALE);
		// One record in total: rearm() and revive() return before they log when there is no
		// object, and deliver() says why it skips.
		EXPECT_EQ(fetch.LogTexts(SLT_ZCL_Log),
			  std::vector<std::string>{"stale.deliver() skipping, no stale object"})
		    << kind;
		// In a backend subroutine the lack of a stale object is an ordinary answer and does not
		// fail the task.
		EXPECT_FALSE(fetch.failed());
		fetch.busyobj()->stale_oaref = held;  // the task gives back what it took
	}
}

TEST_F(Stale, ClientSideFailsEveryFunction)
{
	Task task(ZCL_MET_DELIVER);
	ExpectEveryFunctionNeutral(task.ctx());
	ASSERT_EQ(task.failures().size(), 10u);
	for (const auto &f : task.failures())
		EXPECT_EQ(f, "ZMOD stale can only be used in a backend context");
}

// Set-up code has no transaction log: the refusal still fails the task, and the
// skipped delivery is recorded in the global log instead of stopping the process.
TEST_F(Stale, SetUpCodeFailsEveryFunctionWithoutALog)
{
	for (unsigned method : {ZCL_MET_INIT, ZCL_MET_FINI}) {
		Task task(method);
		task.SetTransactionLog(false);
		// Cleared for each method, so the single record expected below comes from this round.
		zt::host::ClearGlobalLog();
		ExpectEveryFunctionNeutral(task.ctx());
		EXPECT_EQ(task.failures().size(), 10u) << method;
		auto global = zt::host::GlobalLog();
		ASSERT_EQ(global.size(), 1u) << method;
		EXPECT_EQ(global[0].tag, SLT_ZCL_Log);
		EXPECT_EQ(global[0].text, "stale.deliver() skipping, no stale object");
	}
}

// Goes through the module's own member list, so a function added without the backend restriction
// is caught here without a change to the test.
TEST_F(Stale, EveryFunctionIsRestrictedToTheBackend)
{
	for (const auto &member : Mod().Members())
		EXPECT_EQ(Mod().Restriction(member), unsigned{ZCL_MET_TASK_B}) << member;
}

}  // namespace
