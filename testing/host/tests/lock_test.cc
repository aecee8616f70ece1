// Host locks: the holder's site, ownership across threads, deadline waits, class
// bookkeeping; and the host's record magics that modules compare.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "internal.h"
#include "zeltrop/ztim.h"

namespace zt::host {
namespace {

// Every test gets a class and a lock of its own and must leave the lock free, since TearDown
// deletes it and deleting a held lock ends the process.
struct LockFixture : ::testing::Test {
	struct zsc_seg *seg = nullptr;
	struct ZSC_lck *cls = nullptr;
	struct lock lck = {};
	void SetUp() override
	{
		cls = Lck_CreateClass(&seg, "test");
		Lck_New(&lck, cls);
	}
	void TearDown() override
	{
		// The lock goes before its class: destroying a class that still has locks ends the
		// process.
		Lck_Delete(&lck);
		Lck_DestroyClass(&seg);
	}
};

TEST_F(LockFixture, TheHolderSiteIsTheCallersFunctionAndLine)
{
	// The name is the class name, a dot and the argument of Lck_New as written in the source, here
	// "&lck".
	EXPECT_EQ(LockName(&lck), "test.&lck");
	EXPECT_FALSE(LockHolder(&lck).has_value());
	Lck_Lock(&lck);
	// Must stay directly below the Lck_Lock call, whose line it computes.
	const int line = __LINE__ - 1;
	auto site = LockHolder(&lck);
	ASSERT_TRUE(site.has_value());
	EXPECT_EQ(site->function, "TestBody");
	EXPECT_EQ(site->line, line);
	Lck_Unlock(&lck);
	EXPECT_FALSE(LockHolder(&lck).has_value());
}

TEST_F(LockFixture, HeldIsSeenByEveryThreadOwnedOnlyByTheHolder)
{
	EXPECT_EQ(Lck__Held(&lck), 0);
	EXPECT_EQ(Lck__Owned(&lck), 0);
	Lck_Lock(&lck);
	EXPECT_EQ(Lck__Held(&lck), 1);
	EXPECT_EQ(Lck__Owned(&lck), 1);
	// -1 is neither answer, so the checks below also show that the thread wrote both. They are
	// read only after the join, so there is no race.
	int held = -1, owned = -1;
	std::thread([&] {
		held = Lck__Held(&lck);
		owned = Lck__Owned(&lck);
	}).join();
	EXPECT_EQ(held, 1);
	EXPECT_EQ(owned, 0);
	Lck_Unlock(&lck);
}

TEST_F(LockFixture, ADeadlineWaitTimesOutAndGivesTheLockBackToTheSameSite)
{
	pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
	Lck_Lock(&lck);
	const int line = __LINE__ - 1;
	const double start = ZTIM_real();
	// The deadline is a point in time in seconds, not a duration.
	EXPECT_EQ(Lck_CondWait(&cond, &lck, start + 0.05), ETIMEDOUT);
	EXPECT_GE(ZTIM_real(), start + 0.05);
	EXPECT_EQ(Lck__Owned(&lck), 1);
	// The site is still that of the Lck_Lock call; the wait does not put its own line there.
	EXPECT_EQ(LockHolder(&lck)->line, line);
	// A deadline already passed returns at once.
	EXPECT_EQ(Lck_CondWait(&cond, &lck, 1.0), ETIMEDOUT);
	Lck_Unlock(&lck);
	pthread_cond_destroy(&cond);
}

// After the test moved the wall clock an hour on, a deadline read on it still ends the
// wait when that clock gets there, not an hour later.
TEST_F(LockFixture, ADeadlineIsReadOnTheMovedWallClock)
{
	AdvanceClock(3600);
	pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
	std::promise<int> waited;
	std::future<int> result = waited.get_future();
	std::thread waiter([&] {
		Lck_Lock(&lck);
		// ZTIM_real() already includes the added hour. If the wait compared this deadline with the
		// unmoved clock, it would last about 3600.05 seconds.
		const int r = Lck_CondWait(&cond, &lck, ZTIM_real() + 0.05);
		Lck_Unlock(&lck);
		waited.set_value(r);
	});
	// Only a hang detector: the wait is over 0.05 s after it began.
	if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
		ADD_FAILURE() << "the wait went on past its deadline";
		// Wakes the stuck waiter so that the join below can return; the test then fails instead of
		// hanging.
		Lck_Lock(&lck);
		pthread_cond_signal(&cond);
		Lck_Unlock(&lck);
	}
	waiter.join();
	EXPECT_EQ(result.get(), ETIMEDOUT);
	pthread_cond_destroy(&cond);
}

TEST_F(LockFixture, ASignalledWaitReturnsZeroAndTheLockIsFreeMeanwhile)
{
	pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
	bool ready = false;
	Lck_Lock(&lck);
	std::thread other([&] {
		Lck_Lock(&lck);
		ready = true;
		pthread_cond_signal(&cond);
		Lck_Unlock(&lck);
	});
	// The lock was taken before the thread started, so `ready` can change only while the wait has
	// released it. The loop covers wakeups without a signal, and a deadline of 0 means waiting
	// without a limit.
	while (!ready)
		EXPECT_EQ(Lck_CondWait(&cond, &lck, 0), 0);
	EXPECT_EQ(Lck__Owned(&lck), 1);
	Lck_Unlock(&lck);
	other.join();
	pthread_cond_destroy(&cond);
}

TEST(Lock, ClassesAndLocksAreCountedUntilDestroyed)
{
	// Counts are compared with those at the start, so locks alive elsewhere in the process do not
	// matter.
	const int classes = LiveLockClasses(), locks = LiveLocks();
	struct zsc_seg *seg = nullptr;
	struct ZSC_lck *cls = Lck_CreateClass(&seg, "count");
	struct lock a = {}, b = {};
	Lck_New(&a, cls);
	// Lck__New takes the name as a string, where Lck_New makes it from its argument.
	Lck__New(&b, cls, "b");
	EXPECT_EQ(LiveLockClasses(), classes + 1);
	EXPECT_EQ(LiveLocks(), locks + 2);
	EXPECT_EQ(LockName(&b), "count.b");
	Lck_Delete(&a);
	Lck_Delete(&b);
	EXPECT_EQ(a.priv, nullptr);
	Lck_DestroyClass(&seg);
	EXPECT_EQ(seg, nullptr);
	EXPECT_EQ(LiveLockClasses(), classes);
	EXPECT_EQ(LiveLocks(), locks);
}

using LockDeathTest = LockFixture;

TEST_F(LockDeathTest, MisuseEndsTheProcess)
{
	// Each statement runs in a child process, so a lock taken there is still free here and every
	// check starts from the same state.
	EXPECT_DEATH(Lck_Unlock(&lck), "released by its holder");
	EXPECT_DEATH(
	    {
		    Lck_Lock(&lck);
		    Lck_Lock(&lck);
	    },
	    "not taken again");
	EXPECT_DEATH(Lck_DestroyClass(&seg), "outlives its locks");
	EXPECT_DEATH(
	    {
		    Lck_Lock(&lck);
		    Lck_Delete(&lck);
	    },
	    "deleted while free");
	// This lock never went through Lck_New, so its priv is null.
	struct lock never = {};
	EXPECT_DEATH(Lck_Lock(&never), "!= NULL");
	pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
	EXPECT_DEATH(Lck_CondWait(&cond, &lck, 0), "released by its holder");
	// Creating a class demands an empty segment pointer; this one already holds a class.
	struct zsc_seg *taken = seg;
	EXPECT_DEATH(Lck_CreateClass(&taken, "again"), "== 0");
}

// Modules bind these names from the host: the family as listed, and the take and release
// macros never as functions.
TEST(Lock, TheProgramExportsTheListedFamilyAndNoLockFunctionsOfTheMacroNames)
{
	std::ifstream list(ZT_HOST_LCK_LIST);
	std::vector<std::string> names;
	// Blank lines and lines starting with # in the list are skipped.
	for (std::string line; std::getline(list, line);)
		if (!line.empty() && line[0] != '#')
			names.push_back(line);
	EXPECT_EQ(names,
		  (std::vector<std::string>{"Lck_CreateClass", "Lck_DestroyClass", "Lck__New",
					    "Lck_Delete", "Lck__Lock", "Lck__Unlock", "Lck__Held",
					    "Lck__Owned", "Lck_CondWait"}));
	// dlsym finds only what the program exports, so a function that is linked in but not exported
	// fails here.
	for (const auto &name : names)
		EXPECT_NE(dlsym(RTLD_DEFAULT, name.c_str()), nullptr) << name;
	for (const char *name : {"Lck_Lock", "Lck_Unlock", "Lck_New"})
		EXPECT_EQ(dlsym(RTLD_DEFAULT, name), nullptr) << name;
}

// Modules compare these magics; they are the host's values.
TEST(HostMagic, RecordsCarryTheHostsValues)
{
	Object object;
	EXPECT_EQ(object.oc()->magic, 0x4D301302u);
	Task task(ZCL_MET_RECV);
	EXPECT_EQ(task.ctx()->magic, 0x6BB8F0DBu);
}

}  // namespace
}  // namespace zt::host
