// Wrapped mutexes and condition variables: held and owner checks, the clock a condition
// waits on, and the events the hooks receive.
#include <errno.h>
#include <math.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "death.h"
#include "zeltrop/zsync.h"
#include "zeltrop/ztim.h"

namespace {

using zeltrop_test::Literal;

void Nap(double seconds)
{
	std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// A report from this file at any line, whatever a sanitizer adds around it.
std::string Report(const std::string &cond)
{
	// The function name is left open because some checks run in a lambda and others in the test
	// body. The condition goes through Literal since its parentheses would otherwise act as regex
	// operators. File and line are the caller's, which is why this file's name is expected.
	return Literal("Assert error in ") + "[^\n]*" + Literal("(), zsync_test.cc line ") +
	       "[0-9]+" + Literal(":\n  Condition(" + cond + ") not true.\n");
}

// ---- mutexes -----------------------------------------------------------------------

TEST(ZsyncMutex, LockRecordsHolderAndTrylockSeesIt)
{
	zsync_mtx m;
	ZSYNC_mtx_init(&m, nullptr);
	EXPECT_EQ(m.held, 0u);
	ZSYNC_mtx_lock(&m);
	EXPECT_EQ(m.held, 1u);
	// The owner is compared with pthread_equal, as pthread_t need not be a type that == can
	// compare.
	EXPECT_TRUE(pthread_equal(m.owner, pthread_self()));
	ZSYNC_mtx_assert_held(&m);
	int other = -1;
	// The attempt comes from a second thread and must return 0 without blocking. The join also
	// makes it valid to read the result here without a lock.
	std::thread([&] { other = ZSYNC_mtx_trylock(&m); }).join();
	EXPECT_EQ(other, 0);
	ZSYNC_mtx_unlock(&m);
	EXPECT_EQ(m.held, 0u);
	std::thread([&] {
		other = ZSYNC_mtx_trylock(&m);
		// The thread that took the mutex has to release it, because unlocking checks the owner. If
		// the attempt failed, unlocking would abort the process instead of letting the expectation
		// below report it.
		if (other == 1)
			ZSYNC_mtx_unlock(&m);
	}).join();
	EXPECT_EQ(other, 1);
	ZSYNC_mtx_fini(&m);
}

TEST(ZsyncMutex, ProtectsACounterAcrossThreads)
{
	zsync_mtx m;
	ZSYNC_mtx_init(&m, nullptr);
	// A plain variable on purpose: only the mutex orders the increments, and a lost one would
	// leave the total below 4 x 2000 = 8000.
	long counter = 0;
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; t++)
		threads.emplace_back([&] {
			for (int i = 0; i < 2000; i++) {
				ZSYNC_mtx_lock(&m);
				ZSYNC_mtx_assert_held(&m);
				counter++;
				ZSYNC_mtx_unlock(&m);
			}
		});
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(counter, 8000);
	ZSYNC_mtx_fini(&m);
}

class ZsyncDeathTest : public zeltrop_test::DeathTest {};

TEST_F(ZsyncDeathTest, UnlockByAnotherThread)
{
	// The mutex is static so that the lambda can use it without a capture. It is held, so the
	// first check passes and the owner check is the one that fails; the abort in the helper thread
	// ends the whole child process.
	EXPECT_EXIT(
	    {
		    static zsync_mtx m;
		    ZSYNC_mtx_init(&m, nullptr);
		    ZSYNC_mtx_lock(&m);
		    errno = 0;
		    std::thread([] { ZSYNC_mtx_unlock(&m); }).join();
	    },
	    ::testing::KilledBySignal(SIGABRT), Report("pthread_equal(m->owner, pthread_self())"));
}

TEST_F(ZsyncDeathTest, UnlockTwice)
{
	// The first unlock cleared the held flag, so the second fails on that check and not on the
	// owner.
	EXPECT_EXIT(
	    {
		    zsync_mtx m;
		    ZSYNC_mtx_init(&m, nullptr);
		    ZSYNC_mtx_lock(&m);
		    ZSYNC_mtx_unlock(&m);
		    errno = 0;
		    ZSYNC_mtx_unlock(&m);
	    },
	    ::testing::KilledBySignal(SIGABRT), Report("m->held"));
}

TEST_F(ZsyncDeathTest, AssertHeldByAnotherThread)
{
	EXPECT_EXIT(
	    {
		    static zsync_mtx m;
		    ZSYNC_mtx_init(&m, nullptr);
		    ZSYNC_mtx_lock(&m);
		    errno = 0;
		    std::thread([] { ZSYNC_mtx_assert_held(&m); }).join();
	    },
	    ::testing::KilledBySignal(SIGABRT), Report("pthread_equal(m->owner, pthread_self())"));
}

TEST_F(ZsyncDeathTest, AssertHeldWhenFree)
{
	EXPECT_EXIT(
	    {
		    zsync_mtx m;
		    ZSYNC_mtx_init(&m, nullptr);
		    errno = 0;
		    ZSYNC_mtx_assert_held(&m);
	    },
	    ::testing::KilledBySignal(SIGABRT), Report("m->held"));
}

TEST_F(ZsyncDeathTest, HeldFlagWithoutTheLock)
{
	// The underlying mutex is free, so the call does not block; it is the flag, already set, that
	// contradicts a lock just taken.
	EXPECT_EXIT(
	    {
		    zsync_mtx m;
		    ZSYNC_mtx_init(&m, nullptr);
		    m.held = 1;  // impossible through the wrappers
		    errno = 0;
		    ZSYNC_mtx_lock(&m);
	    },
	    ::testing::KilledBySignal(SIGABRT), Report("!m->held"));
}

TEST_F(ZsyncDeathTest, FiniWhileHeld)
{
	EXPECT_EXIT(
	    {
		    zsync_mtx m;
		    ZSYNC_mtx_init(&m, nullptr);
		    ZSYNC_mtx_lock(&m);
		    errno = 0;
		    ZSYNC_mtx_fini(&m);
	    },
	    ::testing::KilledBySignal(SIGABRT), Report("!m->held"));
}

TEST_F(ZsyncDeathTest, WaitWithoutTheMutex)
{
	// A wait gives the mutex up and takes it back, so the caller must hold it on entry.
	EXPECT_EXIT(
	    {
		    zsync_mtx m;
		    zsync_cond c;
		    ZSYNC_mtx_init(&m, nullptr);
		    ZSYNC_cond_init(&c, CLOCK_MONOTONIC, nullptr);
		    errno = 0;
		    ZSYNC_cond_wait(&c, &m);
	    },
	    ::testing::KilledBySignal(SIGABRT), Report("m->held"));
}

TEST_F(ZsyncDeathTest, CondFiniWhileAThreadWaits)
{
	// Both objects are static because the detached thread goes on using them until the abort ends
	// the process, and so that its lambda needs no capture.
	EXPECT_EXIT(
	    {
		    static zsync_mtx m;
		    static zsync_cond c;
		    ZSYNC_mtx_init(&m, nullptr);
		    ZSYNC_cond_init(&c, CLOCK_MONOTONIC, nullptr);
		    std::thread([] {
			    ZSYNC_mtx_lock(&m);
			    // The loop goes back to waiting after a spurious wakeup, so the thread never
			    // leaves for good.
			    for (;;)
				    ZSYNC_cond_wait(&c, &m);
		    }).detach();
		    for (;;) {
			    // The count is read under the mutex. The waiter gives the mutex up only inside its
			    // wait, so a count of 1 means that it is really waiting.
			    ZSYNC_mtx_lock(&m);
			    uint32_t waiting = c.waiting;
			    ZSYNC_mtx_unlock(&m);
			    if (waiting == 1)
				    break;
			    Nap(0.001);
		    }
		    errno = 0;
		    ZSYNC_cond_fini(&c);
	    },
	    ::testing::KilledBySignal(SIGABRT), Report("c->waiting == 0"));
}

// ---- condition clocks --------------------------------------------------------------

struct Pair {
	// A mutex and a condition on the given clock, both without a statistics class and therefore
	// silent towards the hooks.
	explicit Pair(clockid_t clock)
	{
		ZSYNC_mtx_init(&m, nullptr);
		ZSYNC_cond_init(&c, clock, nullptr);
	}
	// Both calls check their object: no thread may still be waiting and the mutex may not be held.
	// A test must therefore unlock and join its threads before the pair goes out of scope.
	~Pair()
	{
		ZSYNC_cond_fini(&c);
		ZSYNC_mtx_fini(&m);
	}
	zsync_mtx m;
	zsync_cond c;
};

TEST(ZsyncCond, ClockIsFixedAtInit)
{
	Pair mono(CLOCK_MONOTONIC), real(CLOCK_REALTIME);
	EXPECT_EQ(mono.c.clock_id, CLOCK_MONOTONIC);
	EXPECT_EQ(real.c.clock_id, CLOCK_REALTIME);
	EXPECT_EQ(mono.c.waiting, 0u);
}

TEST(ZsyncCond, PastDeadlineReturnsAtOnce)
{
	Pair p(CLOCK_MONOTONIC);
	ZSYNC_mtx_lock(&p.m);
	// The deadline is a second in the past. 0 is the result for a timeout, and even then the mutex
	// is held again and the waiter count is back at 0.
	EXPECT_EQ(ZSYNC_cond_timedwait_mono(&p.c, &p.m, ZTIM_mono() - 1), 0);
	EXPECT_EQ(p.m.held, 1u);
	EXPECT_EQ(p.c.waiting, 0u);
	ZSYNC_mtx_unlock(&p.m);
}

// Each clock and deadline form times out no earlier than its deadline.
TEST(ZsyncCond, TimedWaitsOnEachClock)
{
	const double kWait = 0.05;
	{
		Pair p(CLOCK_MONOTONIC);
		ZSYNC_mtx_lock(&p.m);
		double t0 = ZTIM_mono();
		EXPECT_EQ(ZSYNC_cond_timedwait_mono(&p.c, &p.m, t0 + kWait), 0);
		// The factor leaves a little room for rounding in the conversions: at least 0.0495 s of
		// the 0.05 s must have passed.
		EXPECT_GE(ZTIM_mono() - t0, kWait * 0.99);
		t0 = ZTIM_mono();
		EXPECT_EQ(ZSYNC_cond_wait_until_mono(&p.c, &p.m, t0 + kWait), 0);
		EXPECT_GE(ZTIM_mono() - t0, kWait * 0.99);
		ZSYNC_mtx_unlock(&p.m);
	}
	{
		Pair p(CLOCK_REALTIME);
		ZSYNC_mtx_lock(&p.m);
		// The time spent is measured on the monotonic clock here too, so that a step of the wall
		// clock does not distort the measurement itself. The bound is looser, 0.045 s, because the
		// deadline runs on the wall clock.
		double t0 = ZTIM_mono();
		EXPECT_EQ(ZSYNC_cond_timedwait_real(&p.c, &p.m, ZTIM_real() + kWait), 0);
		EXPECT_GE(ZTIM_mono() - t0, kWait * 0.9);
		t0 = ZTIM_mono();
		EXPECT_EQ(ZSYNC_cond_timedwait_mono(&p.c, &p.m, t0 + kWait),
			  0);  // converted to wall time
		EXPECT_GE(ZTIM_mono() - t0, kWait * 0.9);
		t0 = ZTIM_mono();
		EXPECT_EQ(ZSYNC_cond_zwait_real(&p.c, &p.m, ZTIM_real() + kWait), 0);
		EXPECT_GE(ZTIM_mono() - t0, kWait * 0.9);
		ZSYNC_mtx_unlock(&p.m);
	}
}

// Waits without deadline (an infinite or zero one) end only when signalled.
TEST(ZsyncCond, UnboundedWaitsReturnWoken)
{
	for (clockid_t clock : {CLOCK_MONOTONIC, CLOCK_REALTIME}) {
		// The forms are a deadline of plus infinity, one of minus infinity, and the wall-clock
		// wait with 0. The last is tried only on a realtime condition, which makes five
		// combinations in all.
		for (int form = 0; form < 3; form++) {
			if (form == 2 && clock != CLOCK_REALTIME)
				continue;
			Pair p(clock);
			bool ready = false;
			std::thread signaller([&] {
				// The pause lets the main thread reach its wait first. Should it be late, it finds
				// the flag already set under the mutex and does not wait, so no wakeup is lost.
				Nap(0.02);
				ZSYNC_mtx_lock(&p.m);
				ready = true;
				if (form == 1)
					ZSYNC_cond_broadcast(&p.c);
				else
					ZSYNC_cond_signal(&p.c);
				ZSYNC_mtx_unlock(&p.m);
			});
			ZSYNC_mtx_lock(&p.m);
			// A wait may return without a signal, so the flag decides. Such a return must still
			// not be 0, which would mean a timeout.
			while (!ready) {
				int r = form == 0 ? ZSYNC_cond_wait_until_mono(&p.c, &p.m, INFINITY)
					: form == 1
					    ? ZSYNC_cond_wait_until_mono(&p.c, &p.m, -INFINITY)
					    : ZSYNC_cond_zwait_real(&p.c, &p.m, 0);
				EXPECT_NE(r, 0);
			}
			ZSYNC_mtx_unlock(&p.m);
			// The thread uses the flag and the pair by reference, so it must end before they are
			// destroyed.
			signaller.join();
		}
	}
}

TEST_F(ZsyncDeathTest, RealtimeWaitOnAMonotonicCondition)
{
	EXPECT_EXIT(
	    {
		    Pair p(CLOCK_MONOTONIC);
		    ZSYNC_mtx_lock(&p.m);
		    errno = 0;
		    ZSYNC_cond_timedwait_real(&p.c, &p.m, ZTIM_real() + 1);
	    },
	    ::testing::KilledBySignal(SIGABRT), Report("c->clock_id == CLOCK_REALTIME"));
}

TEST_F(ZsyncDeathTest, InfiniteTimedWait)
{
	// ZSYNC_cond_timedwait_mono insists on a finite deadline, whereas ZSYNC_cond_wait_until_mono
	// takes an infinite one to mean no deadline.
	EXPECT_EXIT(
	    {
		    Pair p(CLOCK_MONOTONIC);
		    ZSYNC_mtx_lock(&p.m);
		    errno = 0;
		    ZSYNC_cond_timedwait_mono(&p.c, &p.m, INFINITY);
	    },
	    ::testing::KilledBySignal(SIGABRT), Report("!isinf(deadline)"));
}

TEST_F(ZsyncDeathTest, ClockInitChecksAndFailures)
{
	clockid_t id = CLOCK_MONOTONIC;
	pthread_cond_t cond;
	// Function, file and line are passed by hand, so the whole report is known and can be compared
	// exactly. Each case has its own line number.
	EXPECT_EXIT(
	    {
		    errno = 0;
		    ZSYNC_cond_clock_init(nullptr, &id, "caller", "caller.c", 7);
	    },
	    ::testing::KilledBySignal(SIGABRT),
	    zeltrop_test::Exact("Assert error in caller(), caller.c line 7:\n  Condition(cond != "
				"NULL) not true.\n"));
	EXPECT_EXIT(
	    {
		    errno = 0;
		    ZSYNC_cond_clock_init(&cond, nullptr, "caller", "caller.c", 8);
	    },
	    ::testing::KilledBySignal(SIGABRT),
	    zeltrop_test::Exact("Assert error in caller(), caller.c line 8:\n  Condition(idp != "
				"NULL) not true.\n"));
	// The pthread call returns its error code and does not set errno. The report still shows 22
	// although errno was cleared just before, so the returned code has to be put into errno before
	// reporting.
	EXPECT_EXIT(
	    {
		    clockid_t cpu =
			CLOCK_PROCESS_CPUTIME_ID;  // not a clock a condition can wait on
		    errno = 0;
		    ZSYNC_cond_clock_init(&cond, &cpu, "caller", "caller.c", 9);
	    },
	    ::testing::KilledBySignal(SIGABRT),
	    zeltrop_test::Exact("Wrong turn in caller(), caller.c line 9: "
				"(pthread_condattr_setclock(&attr, *idp)) failed\n"
				"  errno = 22 (Invalid argument)\n"));
}

// ---- event hooks -------------------------------------------------------------------

struct MtxEvent {
	// Copies of the strings, so that a record does not depend on the pointers the hook was given.
	std::string func, file;
	int line;
	zsync_mtx_event event;
	ZSC_lck *zsc;
};

struct CondEvent {
	zsync_cond_event event;
	ZSC_cond *cond_zsc;
	ZSC_lck *mutex_zsc;
	uint32_t waiting;
	// Kept to compare addresses between the start and the end of a wait; it is not read through
	// after the hook has returned.
	double *start_atp;
};

// Guards both lists, because hooks run on whichever thread causes the event. It is a std::mutex so
// that recording does not itself go through the hooked wrappers.
std::mutex events_mtx;
std::vector<MtxEvent> mtx_events;
std::vector<CondEvent> cond_events;

void RecordMtx(const char *func, const char *file, int line, zsync_mtx_event event, ZSC_lck *zsc)
{
	std::lock_guard<std::mutex> g(events_mtx);
	mtx_events.push_back({func, file, line, event, zsc});
}

void RecordCond(const char *, const char *, int, zsync_cond_event event, ZSC_cond *czsc,
		ZSC_lck *mzsc, uint32_t waiting, double *start_atp)
{
	// The mark left at the start must be found again at the end, which shows that both events of
	// one wait are handed the same variable.
	if (event == ZSYNC_COND_WAIT_START)
		*start_atp = 42;
	if (event == ZSYNC_COND_WAIT_END) {
		EXPECT_EQ(*start_atp, 42);
	}
	std::lock_guard<std::mutex> g(events_mtx);
	cond_events.push_back({event, czsc, mzsc, waiting, start_atp});
}

class ZsyncHooks : public ::testing::Test {
protected:
	void SetUp() override
	{
		mtx_events.clear();
		cond_events.clear();
		ZSYNC_mtx_event_func = RecordMtx;
		ZSYNC_cond_event_func = RecordCond;
	}
	void TearDown() override
	{
		// The hooks are process-wide, so they must be taken out again or later tests would keep
		// recording.
		ZSYNC_mtx_event_func = nullptr;
		ZSYNC_cond_event_func = nullptr;
	}
	// Stand-ins for the host's statistics classes: only their addresses matter.
	ZSC_lck *lck_ = reinterpret_cast<ZSC_lck *>(&lck_storage_);
	// Taking the address of a member declared further down is allowed as long as it is not read.
	// The two addresses differ, so a mix-up of the classes would show.
	ZSC_cond *cnd_ = reinterpret_cast<ZSC_cond *>(&cnd_storage_);
	long lck_storage_ = 0, cnd_storage_ = 0;
};

TEST_F(ZsyncHooks, MutexEventsCarryTheCallersLocation)
{
	zsync_mtx m;
	// The number of the line that initialises the mutex. The checks at the end expect the first
	// event there and the second on the line after, so these three lines must stay together with
	// nothing inserted between them.
	const int line = __LINE__ + 1;
	ZSYNC_mtx_init(&m, lck_);
	ZSYNC_mtx_lock(&m);
	ZSYNC_mtx_unlock(&m);
	// A trylock that succeeds is reported as an ordinary LOCK event, the fourth in the expected
	// list.
	EXPECT_EQ(ZSYNC_mtx_trylock(&m), 1);
	ZSYNC_mtx_unlock(&m);
	ZSYNC_mtx_fini(&m);
	EXPECT_EQ(m.zsc, nullptr);
	std::vector<zsync_mtx_event> kinds;
	for (const MtxEvent &e : mtx_events) {
		kinds.push_back(e.event);
		EXPECT_EQ(e.zsc, lck_);
		EXPECT_EQ(e.file, "zsync_test.cc");
		// The test macro places this code in a method named TestBody, and the wrappers pass on the
		// name of the function they are used in.
		EXPECT_EQ(e.func, "TestBody");
	}
	EXPECT_EQ(kinds,
		  (std::vector<zsync_mtx_event>{ZSYNC_MTX_INIT, ZSYNC_MTX_LOCK, ZSYNC_MTX_UNLOCK,
						ZSYNC_MTX_LOCK, ZSYNC_MTX_UNLOCK, ZSYNC_MTX_FINI}));
	// Stops before the indexing below if nothing was recorded.
	ASSERT_FALSE(mtx_events.empty());
	EXPECT_EQ(mtx_events[0].line, line);
	EXPECT_EQ(mtx_events[1].line, line + 1);
}

TEST_F(ZsyncHooks, NoEventsWithoutAClassOrWithoutAHook)
{
	{
		// Here the hooks are set and the classes missing; after the block it is the other way
		// round. The pair is destroyed while the hooks are still in place, so its release is
		// covered too.
		Pair p(CLOCK_MONOTONIC);  // no classes
		ZSYNC_mtx_lock(&p.m);
		ZSYNC_cond_signal(&p.c);
		EXPECT_EQ(ZSYNC_cond_timedwait_mono(&p.c, &p.m, ZTIM_mono() - 1), 0);
		ZSYNC_mtx_unlock(&p.m);
	}
	ZSYNC_mtx_event_func = nullptr;
	ZSYNC_cond_event_func = nullptr;
	zsync_mtx m;
	zsync_cond c;
	ZSYNC_mtx_init(&m, lck_);
	ZSYNC_cond_init(&c, CLOCK_MONOTONIC, cnd_);
	ZSYNC_mtx_lock(&m);
	ZSYNC_cond_broadcast(&c);
	ZSYNC_mtx_unlock(&m);
	ZSYNC_cond_fini(&c);
	ZSYNC_mtx_fini(&m);
	EXPECT_TRUE(mtx_events.empty());
	EXPECT_TRUE(cond_events.empty());
}

TEST_F(ZsyncHooks, ConditionEventsAroundAWait)
{
	zsync_mtx m;
	zsync_cond c;
	ZSYNC_mtx_init(&m, lck_);
	ZSYNC_cond_init(&c, CLOCK_MONOTONIC, cnd_);
	bool ready = false;
	std::atomic<bool> waiting{false};
	std::thread waiter([&] {
		ZSYNC_mtx_lock(&m);
		waiting = true;
		while (!ready)
			ZSYNC_cond_wait(&c, &m);
		ZSYNC_mtx_unlock(&m);
	});
	// Broadcast once the waiter is inside its wait, so that the count shows it.
	for (;;) {
		ZSYNC_mtx_lock(&m);
		if (c.waiting == 1) {
			// The flag is set under the mutex and before the broadcast, so the woken thread sees
			// it and leaves its loop.
			ready = true;
			ZSYNC_cond_broadcast(&c);
			ZSYNC_mtx_unlock(&m);
			break;
		}
		ZSYNC_mtx_unlock(&m);
		// The pause is outside the lock, so the waiter gets a chance to take the mutex and start
		// waiting.
		Nap(0.001);
	}
	waiter.join();
	// With the waiter joined nobody is waiting, yet the signal is still reported, with a count of
	// 0.
	ZSYNC_cond_signal(&c);
	ZSYNC_cond_fini(&c);
	ZSYNC_mtx_fini(&m);

	// Must hold before the references below are bound to entries 0 to 5. The list can be read
	// without its lock because the other thread has been joined.
	ASSERT_EQ(cond_events.size(), 6u);
	const CondEvent &init = cond_events[0], &start = cond_events[1], &bcast = cond_events[2],
			&end = cond_events[3], &signal = cond_events[4], &fini = cond_events[5];
	EXPECT_EQ(init.event, ZSYNC_COND_INIT);
	EXPECT_EQ(init.mutex_zsc, nullptr);
	EXPECT_EQ(init.start_atp, nullptr);
	EXPECT_EQ(start.event, ZSYNC_COND_WAIT_START);
	// The mutex's class comes with the two wait events; INIT and BROADCAST carry null in its
	// place.
	EXPECT_EQ(start.mutex_zsc, lck_);
	EXPECT_EQ(start.waiting, 0u);
	EXPECT_NE(start.start_atp, nullptr);
	EXPECT_EQ(bcast.event, ZSYNC_COND_BROADCAST);
	EXPECT_EQ(bcast.waiting, 1u);
	EXPECT_EQ(bcast.mutex_zsc, nullptr);
	EXPECT_EQ(end.event, ZSYNC_COND_WAIT_END);
	// The same address as at the start, so a hook can leave a start time there and work out the
	// length of the wait at the end.
	EXPECT_EQ(end.start_atp, start.start_atp);
	EXPECT_EQ(end.waiting, 0u);
	EXPECT_EQ(signal.event, ZSYNC_COND_SIGNAL);
	EXPECT_EQ(signal.waiting, 0u);
	EXPECT_EQ(fini.event, ZSYNC_COND_FINI);
	for (const CondEvent &e : cond_events) {
		EXPECT_EQ(e.cond_zsc, cnd_);
	}
	EXPECT_TRUE(waiting);
}

// What a hook finds when it runs: LOCK comes after the mutex was taken, UNLOCK before it is
// given up, WAIT_START before the wait gives the mutex up and WAIT_END after it took it
// back; the waiter count never includes the reporting thread.
zsync_mtx *watched_mtx;
// The hooks are not handed the objects themselves, only their classes, so the test leaves the
// addresses here.
zsync_cond *watched_cond;
std::vector<std::string> seen;

std::string MutexState()
{
	// The owner is looked at only while the mutex is held, since it says nothing otherwise.
	return " held=" + std::to_string(watched_mtx->held) +
	       (watched_mtx->held
		    ? pthread_equal(watched_mtx->owner, pthread_self()) ? " mine" : " other"
		    : "");
}

void SeeMtx(const char *, const char *, int, zsync_mtx_event event, ZSC_lck *)
{
	// Indexed by the event's value, so the names must stay in the order of the enumerators; the
	// same goes for the table in SeeCond.
	static const char *const kNames[] = {"mtx-init", "mtx-fini", "mtx-lock", "mtx-retry",
					     "mtx-unlock"};
	seen.push_back(kNames[event] + MutexState());
}

void SeeCond(const char *, const char *, int, zsync_cond_event event, ZSC_cond *, ZSC_lck *,
	     uint32_t, double *)
{
	static const char *const kNames[] = {"cond-init",      "cond-fini",       "cond-signal",
					     "cond-broadcast", "cond-wait-start", "cond-wait-end"};
	seen.push_back(kNames[event] + MutexState() +
		       " waiting=" + std::to_string(watched_cond->waiting));
}

TEST_F(ZsyncHooks, EventsSeeTheStateOfTheirMoment)
{
	zsync_mtx m;
	zsync_cond c;
	// Set before the first call, because the INIT hooks already read through these pointers.
	watched_mtx = &m;
	watched_cond = &c;
	seen.clear();
	ZSYNC_mtx_event_func = SeeMtx;
	ZSYNC_cond_event_func = SeeCond;
	ZSYNC_mtx_init(&m, lck_);
	ZSYNC_cond_init(&c, CLOCK_MONOTONIC, cnd_);
	ZSYNC_mtx_lock(&m);
	// A deadline in the past makes the wait start and end on this one thread. No second thread is
	// needed, the order of events is fixed, and the list needs no lock.
	EXPECT_EQ(ZSYNC_cond_timedwait_mono(&c, &m, ZTIM_mono() - 1), 0);
	ZSYNC_cond_signal(&c);
	ZSYNC_mtx_unlock(&m);
	EXPECT_EQ(ZSYNC_mtx_trylock(&m), 1);
	ZSYNC_mtx_unlock(&m);
	ZSYNC_cond_fini(&c);
	ZSYNC_mtx_fini(&m);
	EXPECT_EQ(seen, (std::vector<std::string>{
			    "mtx-init held=0",
			    "cond-init held=0 waiting=0",
			    "mtx-lock held=1 mine",
			    "cond-wait-start held=1 mine waiting=0",
			    "cond-wait-end held=1 mine waiting=0",
			    "cond-signal held=1 mine waiting=0",
			    "mtx-unlock held=1 mine",
			    "mtx-lock held=1 mine",
			    "mtx-unlock held=1 mine",
			    "cond-fini held=0 waiting=0",
			    "mtx-fini held=0",
			}));
}

}  // namespace
