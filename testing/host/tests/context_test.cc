// Which contexts the host takes: a task's own, one a module built for a live task (by
// its workspace), and one without a workspace for program services only. Also the
// parameters' scoped overrides and the export lists.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "internal.h"

namespace zt::host {
namespace {

// What a module builds to reach a task's services off its own context.
struct zrt_ctx Built(struct ws *ws, struct req *req, struct busyobj *bo, struct zcl *zcl = nullptr)
{
	struct zrt_ctx ctx = {};
	ctx.magic = ZRT_CTX_MAGIC;
	ctx.ws = ws;
	ctx.req = req;
	ctx.bo = bo;
	ctx.zcl = zcl;
	return ctx;
}

int key;

TEST(Context, AModuleBuiltContextReachesItsTasksSlotsAndFailures)
{
	Task client(ZCL_MET_DELIVER);
	Fetch fetch(ZCL_MET_BACKEND_RESPONSE, &client);
	struct zmod_priv *own = client.Slot(&key);
	struct zrt_ctx shapes[] = {
	    Built(client.ws(), client.request(), nullptr),
	    Built(client.ws(), nullptr, nullptr),
	    Built(client.request()->ws, client.request(), nullptr),
	};
	for (const auto &ctx : shapes)
		EXPECT_EQ(ZRT_priv_task(&ctx, &key), own);
	struct zrt_ctx by_fetch = Built(fetch.busyobj()->ws, nullptr, fetch.busyobj());
	struct zmod_priv *fetch_slot = ZRT_priv_task(&by_fetch, &key);
	EXPECT_EQ(fetch_slot, fetch.Slot(&key));
	EXPECT_NE(fetch_slot, own) << "the fetch is a task of its own";
	ZRT_fail(&by_fetch, "from %s", "a built context");
	EXPECT_TRUE(fetch.failed());
	EXPECT_EQ(fetch.failures(), std::vector<std::string>{"from a built context"});
	EXPECT_FALSE(client.failed());
}

TEST(Context, ProgramServicesTakeOffTaskContexts)
{
	Program p;
	Task t(ZCL_MET_RECV, Task::kDefaultWorkspace, &p);
	struct zrt_ctx off = Built(nullptr, nullptr, nullptr, p.zcl());
	struct zrt_ctx on = Built(t.ws(), nullptr, nullptr, p.zcl());
	struct zclref *a = ZRT_ref_zcl(&off, "off-task");
	struct zclref *b = ZRT_ref_zcl(&on, "on a task");
	EXPECT_EQ(p.ZclRefs(), 2);
	ZRT_rel_zcl(&on, &a);
	ZRT_rel_zcl(&off, &b);
	EXPECT_EQ(p.ZclRefs(), 0);
}

TEST(ContextDeathTest, OtherContextsEndTheProcessNamingTheService)
{
	Task t(ZCL_MET_RECV), other(ZCL_MET_RECV);
	Task backend(ZCL_MET_BACKEND_FETCH);
	Program p;
	struct ws stray = {};
	struct zrt_ctx off = Built(nullptr, nullptr, nullptr, p.zcl());
	struct zrt_ctx no_task = Built(&stray, nullptr, nullptr, p.zcl());
	struct zrt_ctx wrong_req = Built(t.ws(), other.request(), nullptr);
	struct zrt_ctx wrong_bo = Built(t.ws(), nullptr, backend.busyobj());
	struct zrt_ctx no_magic = Built(t.ws(), nullptr, nullptr);
	no_magic.magic = 0;
	EXPECT_DEATH(ZRT_priv_task(&off, &key), "ZRT_priv_task.*off-task");
	EXPECT_DEATH(ZRT_priv_top(&off, &key), "ZRT_priv_top.*off-task");
	EXPECT_DEATH(ZRT_fail(&off, "x"), "ZRT_fail.*off-task");
	EXPECT_DEATH(ZRT_selecthttp(&off, HDR_REQ), "ZRT_selecthttp.*off-task");
	EXPECT_DEATH(ZRT_priv_task(&no_task, &key), "ZRT_priv_task.*no task's");
	EXPECT_DEATH(ZRT_ref_zcl(&no_task, "x"), "ZRT_ref_zcl.*no task's");
	EXPECT_DEATH(ZRT_priv_task(&wrong_req, &key), "request is its workspace's task's");
	EXPECT_DEATH(ZRT_fail(&wrong_bo, "x"), "fetch is its workspace's task's");
	EXPECT_DEATH(ZRT_fail(&no_magic, "x"), "0x6BB8F0DB");
	EXPECT_DEATH(ZRT_fail(nullptr, "x"), "ctx");
	// A task's workspace dies with it: a context kept past its end is no task's.
	EXPECT_DEATH(
	    {
		    struct zrt_ctx kept;
		    {
			    Task gone(ZCL_MET_RECV);
			    kept = Built(gone.ws(), nullptr, nullptr);
		    }
		    ZRT_priv_task(&kept, &key);
	    },
	    "no task's");
}

// A thread remembers the task it found last; that task ending must not leave the
// thread finding it, nor a task started in its place taken for it.
TEST(ContextDeathTest, AContextFoundBeforeItsTaskEndedIsNoTasksAfter)
{
	EXPECT_DEATH(
	    {
		    struct zrt_ctx kept;
		    {
			    Task gone(ZCL_MET_RECV);
			    kept = Built(gone.ws(), nullptr, nullptr);
			    ZRT_priv_task(&kept, &key);
			    ZRT_priv_task(&kept, &key);
		    }
		    ZRT_priv_task(&kept, &key);
	    },
	    "no task's");
}

TEST(Context, ATaskStartedWhereAnEndedOneWasIsFoundAsItself)
{
	for (int round = 0; round < 50; round++) {
		auto first = std::make_unique<Task>(ZCL_MET_RECV, 4096);
		struct zrt_ctx a = Built(first->ws(), nullptr, nullptr);
		ZRT_priv_task(&a, &key)->priv = first.get();
		first.reset();
		Task second(ZCL_MET_RECV, 4096);
		struct zrt_ctx b = Built(second.ws(), nullptr, nullptr);
		EXPECT_EQ(ZRT_priv_task(&b, &key)->priv, nullptr) << "a fresh slot of the new task";
		ZRT_fail(&b, "second");
		EXPECT_TRUE(second.failed());
	}
}

// Eight threads each start tasks, reach them through built contexts and end them, while
// the others do the same: the host's map of live tasks is shared.
TEST(ContextThreads, BuiltContextsFindTheirTasksWhileTasksStartAndEnd)
{
	std::atomic<int> mismatches{0};
	std::vector<std::thread> threads;
	for (int i = 0; i < 8; i++)
		threads.emplace_back([&] {
			for (int round = 0; round < 200; round++) {
				Task t(round % 2 ? ZCL_MET_RECV : ZCL_MET_BACKEND_FETCH, 4096);
				struct zrt_ctx ctx = Built(t.ws(), t.ctx()->req, t.ctx()->bo);
				if (ZRT_priv_task(&ctx, &key) != t.Slot(&key))
					mismatches++;
				ZRT_fail(&ctx, "round %d", round);
				if (!t.failed())
					mismatches++;
			}
		});
	for (auto &th : threads)
		th.join();
	EXPECT_EQ(mismatches.load(), 0);
	EXPECT_EQ(LiveTasks(), 0);
}

// The host against the plain truth under threads: every thread keeps a few tasks of its
// own at once, starts and ends them in a shuffled order and asks for each through a built
// context in between, so that lookups alternate between tasks and other threads' tasks
// end meanwhile. Each task's slot carries the task itself, written once at its start:
// every answer must carry the task the thread holds for that workspace.
TEST(ContextThreads, LookupsMatchTheTasksEachThreadHoldsWhileOthersEnd)
{
	std::atomic<int> mismatches{0};
	std::vector<std::thread> threads;
	for (int i = 0; i < 8; i++)
		threads.emplace_back([&, i] {
			std::vector<std::unique_ptr<Task>> held(3);
			unsigned seed = 2654435761u * static_cast<unsigned>(i + 1);
			for (int step = 0; step < 600; step++) {
				seed = seed * 1103515245u + 12345u;
				auto &slot = held[(seed >> 16) % held.size()];
				if (slot == nullptr || (seed >> 8) % 4 == 0) {
					slot = std::make_unique<Task>(ZCL_MET_RECV, 4096);
					slot->Slot(&key)->priv = slot.get();
				}
				for (const auto &t : held) {
					if (t == nullptr)
						continue;
					struct zrt_ctx ctx = Built(t->ws(), nullptr, nullptr);
					if (ZRT_priv_task(&ctx, &key)->priv != t.get())
						mismatches++;
				}
			}
		});
	for (auto &th : threads)
		th.join();
	EXPECT_EQ(mismatches.load(), 0);
	EXPECT_EQ(LiveTasks(), 0);
}

// A task's time is read off the moved clock by comparing it with the unmoved one; a
// reader held up between the two reads, as a loaded machine holds threads up (here a
// signal handler keeps it a millisecond), must not take the wait for a move of the clock:
// the time stays on its whole second.
std::atomic<int> holdups{0};

void HoldUp(int)
{
	const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
	while (std::chrono::steady_clock::now() < until) {
	}
	holdups++;
}

TEST(ContextThreads, ATaskReadHeldUpBetweenTheClocksKeepsItsWholeSecond)
{
	struct sigaction hold = {}, before = {};
	hold.sa_handler = HoldUp;
	ASSERT_EQ(sigaction(SIGUSR2, &hold, &before), 0);
	holdups = 0;
	const pthread_t reader = pthread_self();
	std::atomic<bool> done{false};
	std::thread interrupter([&] {
		while (!done) {
			pthread_kill(reader, SIGUSR2);
			std::this_thread::sleep_for(std::chrono::milliseconds(2));
		}
	});
	int off = 0;
	{
		Task t(ZCL_MET_RECV);
		// The count of hold-ups ends the loop; the bound on reads is a hang detector.
		for (long i = 0; holdups < 100 && i < 200000000; i++) {
			const double now = t.ctx()->now;
			if (now != std::floor(now))
				off++;
		}
	}
	done = true;
	interrupter.join();
	ASSERT_EQ(sigaction(SIGUSR2, &before, nullptr), 0);
	EXPECT_GE(holdups, 100);
	EXPECT_EQ(off, 0);
}

TEST(Params, ScopedOverridesRestoreTheDefaults)
{
	ResetParams();
	{
		ScopedParams scope([](struct params *p) {
			p->zmod_http_threads = 8;
			p->debug_bits[DBG_DELAY_DIRMUX_SWAP / 8] |= 1u
								    << (DBG_DELAY_DIRMUX_SWAP % 8);
		});
		EXPECT_EQ(cache_param->zmod_http_threads, 8u);
		EXPECT_EQ(DBG_Bit(cache_param, DBG_DELAY_DIRMUX_SWAP), 1);
		EXPECT_EQ(DBG_Bit(cache_param, DBG_ZTC_MODE), 0);
	}
	EXPECT_EQ(cache_param->zmod_http_threads, 2u);
	EXPECT_EQ(DBG_Bit(cache_param, DBG_DELAY_DIRMUX_SWAP), 0);
}

TEST(Params, DebugBitsAreReadByNumberAtEveryByteEdge)
{
	struct {
		unsigned bit;
		unsigned byte;
		unsigned char value;
	} cases[] = {{DBG_WAITINGLIST, 0, 0x08},
		     {DBG_ESI_CHOP, 1, 0x01},
		     {DBG_ZTC_MODE, 1, 0x04},
		     {DBG_DELAY_DIRMUX_SWAP, 3, 0x10},
		     {DBG_LIBASYNCDNS_DISCARD, 3, 0x80},
		     {63, 7, 0x80}};
	for (const auto &c : cases) {
		struct params p = {};
		p.debug_bits[c.byte] = c.value;
		for (unsigned bit = 0; bit < 64; bit++)
			EXPECT_EQ(DBG_Bit(&p, bit), bit == c.bit ? 1 : 0) << c.bit << " " << bit;
	}
}

TEST(ParamsDeathTest, OverridesWaitForNoTask)
{
	EXPECT_DEATH(
	    {
		    Task t(ZCL_MET_RECV);
		    ScopedParams scope([](struct params *p) { p->allow_exec = 1; });
	    },
	    "while no task runs");
}

// Every name of every list is exported by the test program.
TEST(Exports, EveryListedNameIsThere)
{
	int lists = 0, names = 0;
	for (const auto &entry : std::filesystem::directory_iterator(ZT_HOST_EXPORTS_DIR)) {
		if (entry.path().extension() != ".list")
			continue;
		lists++;
		std::ifstream list(entry.path());
		for (std::string line; std::getline(list, line);) {
			if (line.empty() || line[0] == '#')
				continue;
			names++;
			EXPECT_NE(dlsym(RTLD_DEFAULT, line.c_str()), nullptr)
			    << line << " of " << entry.path().filename();
		}
	}
	EXPECT_GE(lists, 12);
	EXPECT_GT(names, lists);
}

}  // namespace
}  // namespace zt::host
