// Programs: lifecycle events in order, per-program and per-call-site slots, objects.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "hostcheck_fixture.h"

namespace zt::host {
namespace {

using testing::Hostcheck;

// Takes programs through load, warm, cold and discard, and checks what modules, call sites and
// objects see on the way. Import makes a module receive the events, and Init registers constructor
// and destructor pairs that run later, in Load and at teardown. A Task built on a program supplies
// the context for module calls and has to end before that program does. Events asks the module for
// its record of events through the program's module slot.
int Events(Program &p)
{
	Task t(ZCL_MET_RECV, Task::kDefaultWorkspace, &p);
	return static_cast<int>(
	    Hostcheck().Fn<td_hostcheck_events>("events")(t.ctx(), p.ModuleSlot(Hostcheck())));
}

TEST(Program, LifecycleEventsReachTheModule)
{
	Program p;
	p.Import(Hostcheck());
	EXPECT_EQ(Events(p), -1) << "nothing before LOAD";
	EXPECT_EQ(p.Load(), 0);
	// The digits count load, warm, cold and discard in turn. Two warms and one cold make 1210; the
	// second cold and the discard make 1221.
	EXPECT_EQ(Events(p), 1000);
	EXPECT_EQ(p.Warm(), 0);
	EXPECT_TRUE(p.warm());
	EXPECT_EQ(p.Cold(), 0);
	EXPECT_EQ(p.Warm(), 0);
	EXPECT_EQ(Events(p), 1210);
	EXPECT_EQ(p.Cold(), 0);
	EXPECT_EQ(p.Discard(), 0);
	EXPECT_EQ(Events(p), 1221);
	EXPECT_TRUE(p.failures().empty());
	// One line per event: load, warm, cold, warm, cold, discard.
	EXPECT_EQ(p.log().size(), 6u);
	EXPECT_EQ(p.log().front().text, "hostcheck event 0");
	// The slot's heap state is freed with the program (ASan would report a leak).
}

TEST(Program, DestructionCoolsAndDiscardsAWarmProgram)
{
	auto p = std::make_unique<Program>();
	p->Import(Hostcheck());
	p->Load();
	p->Warm();
	struct zmod_priv *slot = p->ModuleSlot(Hostcheck());
	ASSERT_NE(slot->priv, nullptr);
	// Destroyed while still warm, so the destructor itself has to cool and discard. The slot
	// belongs to the program and must not be touched after this.
	p.reset();
}

TEST(Program, CallSitesKeepTheirOwnSlots)
{
	Program p;
	Task t(ZCL_MET_RECV, Task::kDefaultWorkspace, &p);
	auto call_site = Hostcheck().Fn<td_hostcheck_call_site>("call_site");
	// The slot number stands for the call site: site 1 counts 1 and 2, and site 2 starts again at
	// 1.
	EXPECT_EQ(call_site(t.ctx(), p.CallSlot(1)), 1);
	EXPECT_EQ(call_site(t.ctx(), p.CallSlot(1)), 2);
	EXPECT_EQ(call_site(t.ctx(), p.CallSlot(2)), 1);
	EXPECT_EQ(t.ctx()->zcl, p.zcl());
}

TEST(Program, ObjectConstructorMethodsAndDestructor)
{
	Program p;
	p.Import(Hostcheck());
	Task init(ZCL_MET_INIT, Task::kDefaultWorkspace, &p);
	struct zmod_hostcheck_counter *c = nullptr;
	Hostcheck().Fn<td_hostcheck_counter__init>("counter__init")(init.ctx(), &c, "c1",
								    p.ModuleSlot(Hostcheck()), 5);
	ASSERT_NE(c, nullptr);
	Task t(ZCL_MET_RECV, Task::kDefaultWorkspace, &p);
	EXPECT_EQ(Hostcheck().Fn<td_hostcheck_counter_next>("counter_next")(t.ctx(), c), 6);
	// The counter goes from 5 to 6 by next, to 16 and 17 by the two adds, and to 18 by the last
	// next. The note is optional and is logged only once valid_note is set.
	struct zmod_counter_add_arg add = {};
	add.n = 10;
	Hostcheck().Fn<td_hostcheck_counter_add>("counter_add")(t.ctx(), c, &add);
	EXPECT_TRUE(t.LogTexts(SLT_ZCL_Log).empty());
	add.valid_note = 1;
	add.note = "why";
	add.n = 1;
	Hostcheck().Fn<td_hostcheck_counter_add>("counter_add")(t.ctx(), c, &add);
	EXPECT_EQ(t.LogTexts(SLT_ZCL_Log), std::vector<std::string>{"counter add 1: why"});
	EXPECT_EQ(Hostcheck().Fn<td_hostcheck_counter_next>("counter_next")(t.ctx(), c), 18);
	Hostcheck().Fn<td_hostcheck_counter__fini>("counter__fini")(&c);
	EXPECT_EQ(c, nullptr);
}

TEST(Program, ObjectsAreConstructedAfterLoadAndDestroyedInReverseBeforeDiscard)
{
	std::vector<std::string> seen;
	struct zmod_hostcheck_counter *first = nullptr, *second = nullptr;
	auto p = std::make_unique<Program>("objects");
	p->Import(Hostcheck());
	p->Listen([&](enum zcl_event_e e) {
		seen.push_back("event " + std::to_string(e));
		return 0;
	});
	const char *name = p->Name("c1");
	auto init = Hostcheck().Fn<td_hostcheck_counter__init>("counter__init");
	auto fini = Hostcheck().Fn<td_hostcheck_counter__fini>("counter__fini");
	// Nothing is constructed yet: the closures run in Load and at teardown, so the variables they
	// capture by reference must outlive the program.
	p->Init(
	    [&](ZRT_CTX ctx) {
		    EXPECT_EQ(ctx->method, ZCL_MET_INIT);
		    EXPECT_EQ(ctx->zcl, p->zcl());
		    EXPECT_NE(ctx->msg, nullptr);
		    EXPECT_TRUE(IS_CLI());
		    init(ctx, &first, name, p->ModuleSlot(Hostcheck()), 1);
		    seen.push_back("construct c1");
	    },
	    [&] {
		    fini(&first);
		    seen.push_back("destruct c1");
	    });
	p->Init(
	    [&](ZRT_CTX ctx) {
		    init(ctx, &second, p->Name("c2"), p->ModuleSlot(Hostcheck()), 2);
		    seen.push_back("construct c2");
	    },
	    [&] {
		    fini(&second);
		    seen.push_back("destruct c2");
	    });
	EXPECT_EQ(p->Load(), 0);
	EXPECT_EQ(p->load_error(), "");
	ASSERT_NE(first, nullptr);
	ASSERT_NE(second, nullptr);
	{
		// The inner scope ends the task before the program it points to is reset.
		Task t(ZCL_MET_RECV, Task::kDefaultWorkspace, p.get());
		EXPECT_EQ(
		    Hostcheck().Fn<td_hostcheck_counter_next>("counter_next")(t.ctx(), second), 3);
	}
	EXPECT_STREQ(name, "c1") << "a name outlives the text it was made from";
	// Left warm on purpose, so that the reset has to produce event 2, then the destructors, then
	// event 3.
	p->Warm();
	p.reset();
	EXPECT_EQ(first, nullptr);
	EXPECT_EQ(second, nullptr);
	EXPECT_EQ(seen,
		  (std::vector<std::string>{"event 0", "construct c1", "construct c2", "event 1",
					    "event 2", "destruct c2", "destruct c1", "event 3"}));
}

TEST(Program, AFailingConstructorFailsTheLoadWithItsText)
{
	std::vector<std::string> seen;
	Program p("failing");
	p.Init([&](ZRT_CTX) { seen.push_back("first"); }, [&] { seen.push_back("undo first"); });
	p.Init(
	    [&](ZRT_CTX ctx) {
		    // ZRT_fail records its text and returns, so the constructor runs on and the two texts
		    // are joined by a newline. The object that failed is still undone, while the third is
		    // neither constructed nor undone.
		    ZRT_fail(ctx, "bad file '%s'", "x.txt");
		    ZRT_fail(ctx, "and %d more", 2);
		    seen.push_back("second");
	    },
	    [&] { seen.push_back("undo second"); });
	p.Init([&](ZRT_CTX) { seen.push_back("never"); }, [&] { seen.push_back("undo never"); });
	EXPECT_EQ(p.Load(), -1);
	EXPECT_EQ(p.load_error(), "bad file 'x.txt'\nand 2 more");
	EXPECT_EQ(p.failures(), (std::vector<std::string>{"bad file 'x.txt'", "and 2 more"}));
	EXPECT_EQ(p.Discard(), 0);
	EXPECT_EQ(seen, (std::vector<std::string>{"first", "second", "undo second", "undo first"}));
}

TEST(ProgramDeath, ObjectsAreConstructedOnlyOnTheCommandLineThread)
{
	EXPECT_DEATH(
	    {
		    Program p;
		    p.Init([](ZRT_CTX) {});
		    std::thread([&] { p.Load(); }).join();
	    },
	    "cli_thread");
}

TEST(ProgramDeath, WarmingBeforeLoadingIsABrokenInvariant)
{
	EXPECT_DEATH(
	    {
		    Program p;
		    p.Warm();
	    },
	    "a loaded cold program warms");
}

}  // namespace
}  // namespace zt::host
