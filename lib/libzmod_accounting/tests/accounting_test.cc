// Accounting namespaces and keys through the accounting module's table: key lists
// split at separators, the per-namespace bound, sub-requests, the request's and the
// fetch's own states, each failure message and the service's start and stop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accounting_fixture.h"
#include "load_check.h"

namespace accounting_test {
namespace {

using zt::host::AccountingKeys;

// Members() is compared as an ordered vector, so adding, renaming or reordering a module function
// has to be matched here.
TEST(AccountingModule, LoadsWithOnlyItsDescriptor)
{
	ASSERT_NE(zt::testing::LoadNow(ZT_MODULE_ACCOUNTING), nullptr);
	const Fn f;
	EXPECT_EQ(f.m.Members(), (std::vector<std::string>{"create_namespace", "set_namespace",
							   "get_namespace", "add_keys"}));
	// ACCG_init and ACCG_fini are reached through the event function alone; without it the service
	// would not be started for a program.
	EXPECT_NE(f.m.event(), nullptr);
}

// One split case; the size of want doubles as the expected return value of add_keys.
struct SplitRow {
	const char *keys;
	const char *sep;
	std::vector<std::string> want;
};

TEST(AccountingModule, KeyListsSplitAtRunsOfAnySeparatorCharacter)
{
	const Fn f;
	f.Declare("split");
	// In the first row strspn skips " ,, ", strcspn takes "a", the next round takes "b", and the
	// trailing ",, " leads to the NUL: two keys. With an empty separator strspn skips nothing and
	// strcspn runs to the end, so "a, b" stays whole.
	const SplitRow rows[] = {
	    {" ,, a ,  ,b,, ", ", ", {"a", "b"}},
	    {"a", ", ", {"a"}},
	    {"tenant-1, tenant-2", ", ", {"tenant-1", "tenant-2"}},
	    {"a;b c", ";", {"a", "b c"}},
	    {"a;b c", " ;", {"a", "b", "c"}},
	    {"x|y||z|", "|", {"x", "y", "z"}},
	    {"a, b", "", {"a, b"}},  // no separator character: one key
	    {", ,", ", ", {}},
	    {"", ", ", {}},
	    {nullptr, ", ", {}},
	};
	for (const SplitRow &r : rows) {
		Task t(ZCL_MET_RECV);
		// This has to come before add_keys: set_namespace gets the address of the request's accg
		// pointer and can fill it, while add_keys hands the service just the pointer's current
		// value.
		f.set_namespace(t.ctx(), "split", f.FULL);
		EXPECT_EQ(f.add_keys(t.ctx(), r.keys, r.sep, f.SKIP),
			  static_cast<ZCL_INT>(r.want.size()))
		    << (r.keys ? r.keys : "NULL");
		EXPECT_EQ(AccountingKeys(t.request()->accg), r.want) << (r.keys ? r.keys : "NULL");
		// NULL and empty lists give a quiet 0; a NULL separator is what fails the task.
		EXPECT_FALSE(t.failed());
	}
}

// The loop in add_keys goes on after a refused key and counts just the nonzero answers: with a
// bound of 3, "a,b,c,d" makes four service calls and returns 3.
TEST(AccountingModule, CountsOnlyTheKeysTheServiceTook)
{
	const Fn f;
	f.Declare("three", 3);
	struct Row {
		const char *keys;
		ZCL_INT added;
		size_t held;
	} rows[] = {{"a,b,c", 3, 3}, {"a,b,c,d", 3, 3}};
	for (const Row &r : rows) {
		Task t(ZCL_MET_RECV);
		f.set_namespace(t.ctx(), "three", f.FULL);
		EXPECT_EQ(f.add_keys(t.ctx(), r.keys, ",", f.SKIP), r.added) << r.keys;
		EXPECT_EQ(AccountingKeys(t.request()->accg).size(), r.held) << r.keys;
	}
	// Without a namespace the service has no state to add to: nothing is counted.
	Task none(ZCL_MET_RECV);
	EXPECT_EQ(f.add_keys(none.ctx(), "a,b", ",", f.SKIP), 0);
	EXPECT_FALSE(none.failed());
}

TEST(AccountingModule, SubRequestsAddKeysOnlyWhenIncluded)
{
	const Fn f;
	f.Declare("esi");
	Task t(ZCL_MET_RECV);
	f.set_namespace(t.ctx(), "esi", f.FULL);
	// Raised after the namespace is set, so the 0 below comes from the level check and not from a
	// missing state.
	t.request()->esi_level = 1;
	EXPECT_EQ(f.add_keys(t.ctx(), "a,b", ",", f.SKIP), 0);
	EXPECT_TRUE(AccountingKeys(t.request()->accg).empty());
	EXPECT_EQ(f.add_keys(t.ctx(), "a,b", ",", f.INCLUDE), 2);
	t.request()->esi_level = 0;
	// Back at level 0 the same state is still in use, so "c" lands behind the two included keys.
	EXPECT_EQ(f.add_keys(t.ctx(), "c", ",", f.SKIP), 1);
	EXPECT_EQ(AccountingKeys(t.request()->accg), (std::vector<std::string>{"a", "b", "c"}));
}

// task_state picks the busyobj's pointer for backend methods and the request's for client ones;
// the test writes to each and checks that the other is unchanged.
TEST(AccountingModule, RequestAndFetchHaveStatesOfTheirOwn)
{
	const Fn f;
	f.Declare("client");
	f.Declare("origin");
	Task t(ZCL_MET_RECV);
	EXPECT_EQ(f.get_namespace(t.ctx()), nullptr);
	f.set_namespace(t.ctx(), "client", f.LOCAL);
	ASSERT_NE(t.request()->accg, nullptr);
	EXPECT_STREQ(f.get_namespace(t.ctx()), "client");
	EXPECT_EQ(t.request()->accg->full_scope, 0u);
	EXPECT_EQ(t.request()->accg->magic, static_cast<unsigned>(ACCG_REQ_MAGIC));

	zt::host::Fetch b(ZCL_MET_BACKEND_FETCH, &t);
	// The fetch is made from a request that already has a namespace, yet it starts with none.
	EXPECT_EQ(f.get_namespace(b.ctx()), nullptr);
	f.set_namespace(b.ctx(), "origin", f.FULL);
	EXPECT_EQ(f.add_keys(b.ctx(), "o1", ", ", f.SKIP), 1);
	ASSERT_NE(b.busyobj()->accg, nullptr);
	EXPECT_STREQ(f.get_namespace(b.ctx()), "origin");
	EXPECT_EQ(b.busyobj()->accg->full_scope, 1u);
	EXPECT_EQ(AccountingKeys(b.busyobj()->accg), std::vector<std::string>{"o1"});
	// A sub-request's level is the client side's business; the fetch adds anyway.
	t.request()->esi_level = 2;
	EXPECT_EQ(f.add_keys(b.ctx(), "o2", ", ", f.SKIP), 1);

	EXPECT_STREQ(f.get_namespace(t.ctx()), "client");
	EXPECT_TRUE(AccountingKeys(t.request()->accg).empty());
}

// The call is a plain function pointer, so the lambdas can capture nothing; that is why Fn is
// passed in as an argument.
struct FailRow {
	const char *what;
	unsigned method;
	void (*call)(const Fn &, ZRT_CTX);
	const char *message;
};

TEST(AccountingModule, EachMisuseFailsTheTaskWithItsMessage)
{
	const Fn f;
	const FailRow rows[] = {
	    {"create in recv", ZCL_MET_RECV,
	     [](const Fn &g, ZRT_CTX c) { g.create_namespace(c, "n", 100); },
	     "accounting.create_namespace(): Can only be called from zcl_init"},
	    {"create NULL", ZCL_MET_INIT,
	     [](const Fn &g, ZRT_CTX c) { g.create_namespace(c, nullptr, 100); },
	     "accounting.create_namespace(): Namespace was NULL"},
	    {"set NULL", ZCL_MET_RECV,
	     [](const Fn &g, ZRT_CTX c) { g.set_namespace(c, nullptr, g.FULL); },
	     "accounting.set_namespace(): Namespace was NULL"},
	    {"set in init", ZCL_MET_INIT,
	     [](const Fn &g, ZRT_CTX c) { g.set_namespace(c, "n", g.FULL); },
	     "accounting.set_namespace(): Cannot be called from zcl_init"},
	    {"get in fini", ZCL_MET_FINI,
	     [](const Fn &g, ZRT_CTX c) { EXPECT_EQ(g.get_namespace(c), nullptr); },
	     "accounting.get_namespace(): Cannot be called from zcl_init"},
	    {"add NULL separator", ZCL_MET_RECV,
	     [](const Fn &g, ZRT_CTX c) { EXPECT_EQ(g.add_keys(c, "a", nullptr, g.SKIP), 0); },
	     "accounting.add_keys(): Separator was NULL"},
	    {"add in init", ZCL_MET_INIT,
	     [](const Fn &g, ZRT_CTX c) { EXPECT_EQ(g.add_keys(c, "a", ",", g.SKIP), 0); },
	     "accounting.add_keys(): Cannot be called from zcl_init"},
	};
	// Comparing the whole vector also shows that each call fails once. Namespace "n" is not
	// declared anywhere, which is fine because these calls end before they reach the service.
	for (const FailRow &r : rows) {
		Task t(r.method);
		r.call(f, t.ctx());
		EXPECT_EQ(t.failures(), std::vector<std::string>{r.message}) << r.what;
	}
	// Empty keys end the call before the context is looked at.
	Task init(ZCL_MET_INIT);
	EXPECT_EQ(f.add_keys(init.ctx(), "", ",", f.SKIP), 0);
	EXPECT_FALSE(init.failed());
}

TEST(AccountingModule, TheServiceStartsAndStopsWithEachProgram)
{
	const Fn f;
	// The counts below are exact, so whatever earlier tests added has to go first.
	zt::host::ResetAccounting();
	{
		zt::host::Program one("one"), two("two");
		one.Import(f.m);
		two.Import(f.m);
		ASSERT_EQ(one.Load(), 0);
		ASSERT_EQ(two.Load(), 0);
		// Warm and cold events fall to the default case of zmod_event: they return 0 and leave
		// both counts alone.
		EXPECT_EQ(one.Warm(), 0);
		EXPECT_EQ(one.Cold(), 0);
		EXPECT_EQ(zt::host::AccountingCounts().init, 2);
		EXPECT_EQ(zt::host::AccountingCounts().fini, 0);
		EXPECT_EQ(one.Discard(), 0);
		EXPECT_EQ(zt::host::AccountingCounts().fini, 1);
	}
	// Leaving the scope discards "two"; "one" was discarded by hand and is not counted again, so
	// fini ends at 2 and not 3.
	EXPECT_EQ(zt::host::AccountingCounts().init, 2);
	EXPECT_EQ(zt::host::AccountingCounts().fini, 2);
}

}  // namespace
}  // namespace accounting_test
