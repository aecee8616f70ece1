// Observatory objects: receivers shared by name, registrations, reads, and release.
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "stat_fixture.h"

namespace stattest {

class Observatory : public StatTest {
protected:
	// An event or amount observatory constructed in a program's zcl_init.
	struct Made {
		std::unique_ptr<Program> program;
		std::vector<struct zmod_stat_event_observatory *> events;
	};
};

TEST_F(Observatory, SameNameSharesOneReceiverAndLogsAFlagMismatch)
{
	// Declared outside the block so that they outlive the program: its fini callbacks write to
	// them, and the checks after the block read them.
	struct zmod_stat_event_observatory *a = nullptr, *b = nullptr;
	{
		Program p;
		p.Import(Mod());
		p.Init(
		    [&](ZRT_CTX ctx) {
			    // The first member says whether a name was given, which is what lets a null name
			    // be told from a missing one. Here "create" asks for flag 1, and the second
			    // constructor below asks for 0 with "skip".
			    zmod_event_observatory__init_arg args = {1, 0, "hits", E("create"),
								     nullptr};
			    F().event_init(ctx, &a, "ev1", &args);
		    },
		    [&] { F().event_fini(&a); });
		p.Init(
		    [&](ZRT_CTX ctx) {
			    zmod_event_observatory__init_arg args = {1, 1, "hits", E("skip"),
								     "x=\"1\""};
			    F().event_init(ctx, &b, "ev2", &args);
		    },
		    [&] { F().event_fini(&b); });
		// The constructors run in the order they were added. ev1 therefore creates the receiver
		// with flag 1, and ev2 finds it there and asks for 0.
		ASSERT_EQ(p.Load(), 0);
		auto obs = zt::host::FindObservatory("hits");
		ASSERT_TRUE(obs.has_value());
		// Two objects hold one receiver. Its flags stay as the first constructor set them; the
		// later request only leaves a debug record.
		EXPECT_EQ(obs->refs, 2);
		EXPECT_EQ(obs->flags, 1u);
		EXPECT_EQ(obs->kind, "user_event");
		EXPECT_EQ(obs->machine, "simple_event");
		std::vector<std::string> debug;
		for (const auto &r : p.log())
			if (r.tag == SLT_Debug)
				debug.push_back(r.text);
		EXPECT_EQ(debug,
			  std::vector<std::string>{
			      "Flag(s) mismatch: 0 was requested, but existing object has 1"});

		Task task(ZCL_MET_RECV);
		// Counts given through a and b land in the same list. Zero is a valid count and is kept,
		// while -1 fails the task and is not recorded, which leaves {0, 4}.
		F().register_event(task.ctx(), a, 0);
		F().register_event(task.ctx(), b, 4);
		F().register_event(task.ctx(), a, -1);
		EXPECT_EQ(task.failures(),
			  std::vector<std::string>{"Negative count to event observatory."});
		EXPECT_EQ(zt::host::FindObservatory("hits")->events, (std::vector<uint64_t>{0, 4}));
		// 2.0 is the mean of the recorded 0 and 4. A null object answers -1 in the next check, so
		// it can be told from a window past the end, which answers 0.
		EXPECT_DOUBLE_EQ(F().event_ewa(task.ctx(), a, 0), 2.0);
		EXPECT_DOUBLE_EQ(F().event_ewa(task.ctx(), nullptr, 0), -1.0);
		EXPECT_DOUBLE_EQ(F().half_time(task.ctx(), 1), OBSTRY_GetHalfTime(1));
		// Window indexes are unsigned 32-bit: -1 is past every window.
		EXPECT_DOUBLE_EQ(F().event_ewa(task.ctx(), a, -1), 0.0);
	}
	// Leaving the block has ended the program and run both fini callbacks. They clear the
	// pointers, and the second one drops the last reference to the receiver.
	EXPECT_EQ(a, nullptr);
	EXPECT_EQ(b, nullptr);
	EXPECT_FALSE(zt::host::FindObservatory("hits").has_value()) << "no reference left";
}

// Constructors run in zcl_init, whose task on the host has no transaction log: the flag
// mismatch record goes to the global log there.
TEST_F(Observatory, FlagMismatchWithoutTransactionLogGoesToTheGlobalLog)
{
	struct zmod_stat_event_observatory *ev[2] = {};
	struct zmod_stat_amount_observatory *am[2] = {};
	{
		Task init(ZCL_MET_INIT);
		init.SetTransactionLog(false);
		// The global log is compared as a whole below, so records of earlier tests must not be in
		// it.
		zt::host::ClearGlobalLog();
		const char *counters[] = {"create", "skip"};
		// The first round creates both receivers with flag 1, the second asks for flag 0 under the
		// same names. That makes one mismatch for the event and one for the amount, hence the two
		// equal records expected.
		for (int i = 0; i < 2; i++) {
			zmod_event_observatory__init_arg e = {1, 0, "shared_ev", E(counters[i]),
							      nullptr};
			F().event_init(init.ctx(), &ev[i], "ev", &e);
			zmod_amount_observatory__init_arg a = {1, 0, "shared_am", E(counters[i]),
							       nullptr};
			F().amount_init(init.ctx(), &am[i], "am", &a);
		}
		// A mismatch is only reported: the second constructor still succeeds and shares the
		// receiver.
		EXPECT_FALSE(init.failed());
	}
	std::vector<std::pair<int, std::string>> got;
	for (const auto &r : zt::host::GlobalLog())
		got.emplace_back(r.tag, r.text);
	const std::pair<int, std::string> mismatch = {
	    SLT_Debug, "Flag(s) mismatch: 0 was requested, but existing object has 1"};
	EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{mismatch, mismatch}));
	// The constructors were called directly and no program owns the objects, so all four are
	// finalized by hand. Each pair holds two references, and the count reaches 0 only when both
	// are given back.
	for (auto &e : ev)
		F().event_fini(&e);
	for (auto &a : am)
		F().amount_fini(&a);
	EXPECT_EQ(zt::host::LiveObservatories(), 0);
}

TEST_F(Observatory, AmountsAndDurations)
{
	struct zmod_stat_amount_observatory *am = nullptr;
	struct zmod_stat_duration_observatory *du = nullptr;
	{
		Program p;
		p.Import(Mod());
		p.Init(
		    [&](ZRT_CTX ctx) {
			    // The leading 0 means that no name was given, so the receiver takes the variable's
			    // name, "bytes_var". The duration below passes 1 and is found under "lat".
			    zmod_amount_observatory__init_arg args = {0, 0, nullptr, E("skip"),
								      nullptr};
			    F().amount_init(ctx, &am, "bytes_var", &args);
		    },
		    [&] { F().amount_fini(&am); });
		p.Init(
		    [&](ZRT_CTX ctx) {
			    zmod_duration_observatory__init_arg args = {1, 0, "lat", nullptr};
			    F().duration_init(ctx, &du, "lat_var", &args);
		    },
		    [&] { F().duration_fini(&du); });
		ASSERT_EQ(p.Load(), 0);
		auto amounts = zt::host::FindObservatory("bytes_var");
		ASSERT_TRUE(amounts.has_value()) << "named after the variable without a name";
		EXPECT_EQ(amounts->kind, "user_amounts");
		EXPECT_EQ(zt::host::FindObservatory("lat")->kind, "user_durations");
		EXPECT_EQ(zt::host::FindObservatory("lat")->flags, 0u) << "test mode is off";

		Task task(ZCL_MET_BACKEND_FETCH);
		F().register_amount(task.ctx(), am, 10);
		F().register_amount(task.ctx(), am, -1);
		F().register_duration(task.ctx(), du, 0.25);
		F().register_duration(task.ctx(), du, -0.001);
		// No number, or an endless one, would spoil the engine's averages for good.
		F().register_duration(task.ctx(), du, std::numeric_limits<double>::quiet_NaN());
		F().register_duration(task.ctx(), du, std::numeric_limits<double>::infinity());
		// One refused amount and three refused durations, in the order of the calls. NaN and
		// infinity are turned away with the same text as a negative number.
		EXPECT_EQ(task.failures(),
			  (std::vector<std::string>{"Negative number for amount observatory.",
						    "Negative number for duration observatory.",
						    "Negative number for duration observatory.",
						    "Negative number for duration observatory."}));
		// The refused values left no trace: each list holds only its one valid entry, which is
		// also why the average below is exactly 10.
		EXPECT_EQ(zt::host::FindObservatory("bytes_var")->amounts,
			  std::vector<uint64_t>{10});
		EXPECT_EQ(zt::host::FindObservatory("lat")->durations, std::vector<double>{0.25});
		EXPECT_DOUBLE_EQ(F().amount_ewa(task.ctx(), am, 0), 10.0);
		// Zero is no negative number: recorded.
		Task zero(ZCL_MET_BACKEND_FETCH);
		F().register_amount(zero.ctx(), am, 0);
		F().register_duration(zero.ctx(), du, 0);
		// Checked on a task of its own, since the first one has already failed and could not show
		// whether zero is accepted.
		EXPECT_FALSE(zero.failed());
		EXPECT_EQ(zt::host::FindObservatory("bytes_var")->amounts,
			  (std::vector<uint64_t>{10, 0}));
		EXPECT_EQ(zt::host::FindObservatory("lat")->durations,
			  (std::vector<double>{0.25, 0}));
	}
	EXPECT_EQ(zt::host::LiveObservatories(), 0);
}

TEST_F(Observatory, DurationFlagsFollowTestMode)
{
	// Declared before the program on purpose: locals go in reverse order, so the variable still
	// exists when the program's end runs duration_fini on it.
	struct zmod_stat_duration_observatory *du = nullptr;
	// The parameter is a string of bits, so the number is split into a byte and a bit within it:
	// number 10 would be byte 1, mask 4. The mode is set before the load because the constructor
	// reads it there.
	zt::host::ScopedParams params(
	    [](struct params *p) { p->debug_bits[DBG_ZTC_MODE / 8] |= 1u << (DBG_ZTC_MODE % 8); });
	Program p;
	p.Import(Mod());
	p.Init(
	    [&](ZRT_CTX ctx) {
		    zmod_duration_observatory__init_arg args = {0, 0, nullptr, nullptr};
		    F().duration_init(ctx, &du, "d", &args);
	    },
	    [&] { F().duration_fini(&du); });
	ASSERT_EQ(p.Load(), 0);
	// A duration constructor takes no argument for the flag, so the 1 comes from the mode alone.
	// With the mode off, AmountsAndDurations sees 0.
	EXPECT_EQ(zt::host::FindObservatory("d")->flags, 1u);
}

TEST_F(Observatory, Internal)
{
	// The observer stands for a counter of the running server. "MAIN.none" below gets none, so the
	// test covers both a name that is found and one that is not.
	zt::host::SetCounterObserver("MAIN.client_req", "counter", 12);
	struct zmod_stat_internal_observatory *seen = nullptr, *unseen = nullptr, *null = nullptr;
	{
		Program p;
		p.Import(Mod());
		p.Init([&](ZRT_CTX ctx) { F().internal_init(ctx, &seen, "i1", "MAIN.client_req"); },
		       [&] { F().internal_fini(&seen); });
		p.Init([&](ZRT_CTX ctx) { F().internal_init(ctx, &unseen, "i2", "MAIN.none"); },
		       [&] { F().internal_fini(&unseen); });
		ASSERT_EQ(p.Load(), 0);
		Task task(ZCL_MET_RECV);
		EXPECT_STREQ(F().internal_type(task.ctx(), seen), "counter");
		EXPECT_DOUBLE_EQ(F().internal_value(task.ctx(), seen), 12);
		EXPECT_DOUBLE_EQ(F().internal_ewa(task.ctx(), seen, 0), 12);
		// A name without an observer does not fail the load or the task. Its type is null and its
		// numbers are 0, so only the type tells it from a counter that stands at zero.
		EXPECT_EQ(F().internal_type(task.ctx(), unseen), nullptr);
		EXPECT_DOUBLE_EQ(F().internal_value(task.ctx(), unseen), 0);
		EXPECT_DOUBLE_EQ(F().internal_ewa(task.ctx(), unseen, 0), 0);
	}
	{
		Program p;
		p.Import(Mod());
		p.Init([&](ZRT_CTX ctx) { F().internal_init(ctx, &null, "i3", nullptr); },
		       [&] { F().internal_fini(&null); });
		// Unlike an unknown name, a null one is an error in the program and stops the load.
		EXPECT_EQ(p.Load(), -1);
		EXPECT_EQ(p.load_error(),
			  "NULL name in zmod_stat_obs(zmod_internal_observatory__init");
		EXPECT_EQ(null, nullptr);
	}
	// The observer belongs to the host, not to the programs above, and would still be there for
	// later tests.
	zt::host::ClearCounterObservers();
}

// A name given as an unset value is refused like the internal observatory's: the load
// fails with the constructor's name and no receiver is asked for.
TEST_F(Observatory, GivenNullNameFailsTheLoad)
{
	struct zmod_stat_event_observatory *ev = nullptr;
	struct zmod_stat_amount_observatory *am = nullptr;
	struct zmod_stat_duration_observatory *du = nullptr;
	// The three constructors take different object and argument types. The callbacks hide that, so
	// one loop can run them all, and none() looks at the pointer after the load.
	struct Case {
		const char *ctor;
		std::function<void(ZRT_CTX)> init;
		std::function<void()> fini;
		std::function<bool()> none;
	} cases[] = {
	    {"zmod_event_observatory__init",
	     [&](ZRT_CTX ctx) {
		     // 1 with a null pointer means that a name was given but has no value. With 0 in
		     // front, the variable's name would be used and the load would succeed.
		     zmod_event_observatory__init_arg args = {1, 0, nullptr, E("create"), nullptr};
		     F().event_init(ctx, &ev, "ev", &args);
	     },
	     [&] { F().event_fini(&ev); }, [&] { return ev == nullptr; }},
	    {"zmod_amount_observatory__init",
	     [&](ZRT_CTX ctx) {
		     zmod_amount_observatory__init_arg args = {1, 0, nullptr, E("skip"), nullptr};
		     F().amount_init(ctx, &am, "am", &args);
	     },
	     [&] { F().amount_fini(&am); }, [&] { return am == nullptr; }},
	    {"zmod_duration_observatory__init",
	     [&](ZRT_CTX ctx) {
		     zmod_duration_observatory__init_arg args = {1, 0, nullptr, nullptr};
		     F().duration_init(ctx, &du, "du", &args);
	     },
	     [&] { F().duration_fini(&du); }, [&] { return du == nullptr; }},
	};
	for (const Case &c : cases) {
		Program p;
		p.Import(Mod());
		p.Init(c.init, c.fini);
		EXPECT_EQ(p.Load(), -1) << c.ctor;
		EXPECT_EQ(p.load_error(), std::string("NULL name in zmod_stat_obs(") + c.ctor);
		EXPECT_TRUE(c.none()) << c.ctor;
		// Checked while the program still exists, so the failed load itself must leave no receiver
		// behind.
		EXPECT_EQ(zt::host::LiveObservatories(), 0) << c.ctor;
	}
}

}  // namespace stattest
