// Programs: lifecycle events in order, per-program and per-call-site slots, objects.
#include <gtest/gtest.h>

#include "hostcheck_fixture.h"

namespace zt::host {
namespace {

using testing::Hostcheck;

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
	p.reset();
}

TEST(Program, CallSitesKeepTheirOwnSlots)
{
	Program p;
	Task t(ZCL_MET_RECV, Task::kDefaultWorkspace, &p);
	auto call_site = Hostcheck().Fn<td_hostcheck_call_site>("call_site");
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
