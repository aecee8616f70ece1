// Choosing a backend for a fetch: round robin over uniform backends, weighted picks in
// the lowest priority group with a healthy backend, health with its change time, and the
// wait for a domain's first resolution.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "goto_fixture.h"
#include "zeltrop/zrnd.h"
#include "zeltrop/ztim.h"

namespace goto_test {
namespace {

using zt::host::Backend;
using zt::host::Fetch;

// A resolved domain over test backends, which the test retires itself.
class Pick : public ::testing::Test {
protected:
	void SetUp() override
	{
		ps_.gctx->run.store(1);
		dom_ = NewDomain(ps_.gctx);
	}
	void TearDown() override
	{
		struct goto_dir *d;
		while ((d = TAILQ_FIRST(&dom_->dir)) != nullptr) {
			TAILQ_REMOVE(&dom_->dir, d, list);
			free(d->name);
			free(d);
		}
		dom_->current_dir = nullptr;
		ps_.gctx->run.store(0);
		Release(dom_);
	}
	Backend &Add(const std::string &name, uint16_t priority = 1, uint16_t weight = 1,
		     bool healthy = true, double changed = 0)
	{
		bes_.push_back(std::make_unique<Backend>(name, healthy, changed));
		auto *d = static_cast<struct goto_dir *>(calloc(1, sizeof(struct goto_dir)));
		d->magic = GOTO_DIR_MAGIC;
		d->name = strdup(name.c_str());
		d->d = bes_.back()->dir();
		d->priority = priority;
		d->weight = weight;
		insert_dir(dom_, d);
		return *bes_.back();
	}
	void RoundRobin() { dom_->current_dir = TAILQ_FIRST(&dom_->dir); }
	std::string Resolve(Fetch &f)
	{
		const struct director *be = f.Resolve(&dom_->v_dir);
		return be == nullptr ? "none" : be->zcl_name;
	}
	std::string Cursor() { return dom_->current_dir ? dom_->current_dir->name : "unset"; }

	ProgramState ps_;
	struct goto_domain *dom_;
	std::vector<std::unique_ptr<Backend>> bes_;
};

TEST_F(Pick, RoundRobinSequenceAndSkips)
{
	Add("a");
	Backend &b = Add("b");
	Add("c");
	RoundRobin();
	Fetch f;
	std::vector<std::string> got;
	for (int i = 0; i < 4; i++)
		got.push_back(Resolve(f));
	EXPECT_EQ(got, (std::vector<std::string>{"b", "c", "a", "b"}));
	// Cursor on b: c next; with c sick, a.
	bes_[2]->SetHealth(false, 0);
	EXPECT_EQ(Resolve(f), "a");
	EXPECT_EQ(Cursor(), "a");
	// None healthy: none, the cursor back where it started.
	bes_[0]->SetHealth(false, 0);
	b.SetHealth(false, 0);
	EXPECT_EQ(Resolve(f), "none");
	EXPECT_EQ(Cursor(), "a");
	EXPECT_EQ(f.LogTexts(SLT_ZCL_Log).back(), "zmod-goto: d contains no healthy backends");
}

TEST_F(Pick, EmptyDomain)
{
	Fetch f;
	EXPECT_EQ(Resolve(f), "none");
	EXPECT_FALSE(f.Healthy(&dom_->v_dir));
	const auto lines = f.LogTexts(SLT_ZCL_Log);
	ASSERT_EQ(lines.size(), 2u);
	EXPECT_EQ(lines[0], "zmod-goto: d director contains no backends");
	EXPECT_EQ(lines[1], "zmod-goto: d contains no backends");
}

// Priorities 10 (both sick) and 20 (weights 1 and 3): the second group only, one to three.
TEST_F(Pick, WeightedSharesInLowestHealthyGroup)
{
	Add("sick1", 10, 1, false);
	Add("sick2", 10, 1, false);
	Add("w1", 20, 1);
	Add("w3", 20, 3);
	Add("later", 30, 100);
	ZRND_SeedTestable(1);
	Fetch f;
	std::map<std::string, int> n;
	for (int i = 0; i < 4000; i++)
		n[Resolve(f)]++;
	EXPECT_EQ(n.size(), 2u);
	EXPECT_NEAR(n["w3"] / static_cast<double>(n["w1"]), 3.0, 0.4);
	EXPECT_EQ(Cursor(), "unset");
	// Marks are scratch: none left set.
	struct goto_dir *d;
	TAILQ_FOREACH(d, &dom_->dir, list)
	EXPECT_EQ(d->marked_healthy, 0);
}

// As many backends as a domain holds at most, all healthy in one group and of the
// greatest weight: the 16-bit count and the 32-bit total of weights hold them.
TEST_F(Pick, WeightedAtMostBackends)
{
	for (unsigned i = 0; i < GOTO_DOMAIN_MAX_BACKENDS; i++) {
		// Behind the others without a walk: they all share one priority.
		bes_.push_back(std::make_unique<Backend>("b" + std::to_string(i)));
		auto *d = static_cast<struct goto_dir *>(calloc(1, sizeof(struct goto_dir)));
		d->magic = GOTO_DIR_MAGIC;
		d->name = strdup(bes_.back()->dir()->zcl_name);
		d->d = bes_.back()->dir();
		d->priority = 7;
		d->weight = UINT16_MAX;
		TAILQ_INSERT_TAIL(&dom_->dir, d, list);
	}
	ZRND_SeedTestable(9);
	Fetch f;
	std::set<std::string> got;
	for (int i = 0; i < 20; i++)
		got.insert(Resolve(f));
	EXPECT_EQ(got.count("none"), 0u);
	EXPECT_GT(got.size(), 1u);
	struct goto_dir *d;
	TAILQ_FOREACH(d, &dom_->dir, list)
	ASSERT_EQ(d->marked_healthy, 0);
}

TEST_F(Pick, WeightZero)
{
	// A lower group whose only healthy backend weighs 0 is always chosen.
	Add("sick", 5, 4, false);
	Add("zero", 5, 0);
	Add("heavy", 6, 50);
	ZRND_SeedTestable(3);
	Fetch f;
	for (int i = 0; i < 50; i++)
		ASSERT_EQ(Resolve(f), "zero");
}

TEST_F(Pick, WeightZeroBesideWeighted)
{
	// Weight 0 after a weighted backend of its group is never reached: r >= 0 stops at
	// the first.
	Add("one", 5, 1);
	Add("zero", 5, 0);
	ZRND_SeedTestable(5);
	Fetch f;
	for (int i = 0; i < 50; i++)
		ASSERT_EQ(Resolve(f), "one");
}

TEST_F(Pick, HealthyReportsChangeTimeUpToFirstHealthy)
{
	Add("a", 10, 1, false, 5);
	Add("b", 20, 1, true, 7);
	Add("c", 5, 1, false, 9);  // inserted first by priority
	Fetch f;
	double changed = -1;
	EXPECT_TRUE(f.Healthy(&dom_->v_dir, &changed));
	EXPECT_EQ(changed, 9);  // c, a, then b healthy: 9 is the latest of the three
	bes_[1]->SetHealth(true, 3);
	bes_[0]->SetHealth(true, 2);
	// c (9) then a healthy at 2: stops there, b is not asked.
	bes_[1]->ResetCalls();
	EXPECT_TRUE(f.Healthy(&dom_->v_dir, &changed));
	EXPECT_EQ(changed, 9);
	EXPECT_EQ(bes_[1]->HealthyCalls(), 0);
	for (auto &b : bes_)
		b->SetHealth(false, 1);
	EXPECT_FALSE(f.Healthy(&dom_->v_dir, &changed));
	EXPECT_EQ(changed, 1);
	EXPECT_EQ(f.LogTexts(SLT_ZCL_Log).back(), "zmod-goto: d contains no healthy backends");
}

TEST_F(Pick, ColdProgramAnswersAtOnce)
{
	Add("a");
	RoundRobin();
	ps_.gctx->run.store(0);
	Fetch f;
	EXPECT_EQ(Resolve(f), "none");
	EXPECT_FALSE(f.Healthy(&dom_->v_dir));
	EXPECT_EQ(f.LogTexts(SLT_ZCL_Log),
		  (std::vector<std::string>{"zmod-goto: d could not resolve host",
					    "zmod-goto: d could not resolve host"}));
	ps_.gctx->run.store(1);
}

// A fetch that meets a domain before its first resolution waits for it and stamps the
// wait.
TEST_F(Pick, WaitsForFirstResolution)
{
	Add("a");
	RoundRobin();
	dom_->state = RESOLVING;
	std::thread resolver([this] {
		// The answer comes once the fetch waits for it (30 s only against a hang): a
		// fetch that comes later finds it and has no wait to stamp.
		const auto start = std::chrono::steady_clock::now();
		while (zt::host::LockWaiters(dom_->mtx) == 0 &&
		       std::chrono::steady_clock::now() - start < std::chrono::seconds(30))
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		Lck_Lock(dom_->mtx);
		dom_->state = DONE;
		pthread_cond_broadcast(&dom_->cond);
		Lck_Unlock(dom_->mtx);
	});
	Fetch f;
	f.worker()->lastused = 0;
	EXPECT_EQ(Resolve(f), "a");
	resolver.join();
	EXPECT_GT(f.worker()->lastused, 0);
	const auto stamps = f.LogTexts(SLT_Timestamp);
	ASSERT_EQ(stamps.size(), 1u);
	EXPECT_EQ(stamps[0].rfind("GotoResolv: ", 0), 0u) << stamps[0];
}

// A first resolution that never comes: the wait ends at the connect timeout.
TEST_F(Pick, FirstResolutionWaitHasADeadline)
{
	Add("a");
	RoundRobin();
	dom_->state = RESOLVING;
	dom_->cfg.connect_timeout = 0.2;
	Fetch f;
	const double t0 = ZTIM_mono();
	EXPECT_EQ(Resolve(f), "none");
	EXPECT_GE(ZTIM_mono() - t0, 0.19);
	EXPECT_EQ(f.LogTexts(SLT_ZCL_Log).back(), "zmod-goto: d could not resolve host");
}

}  // namespace
}  // namespace goto_test

namespace goto_test {
namespace {

// A program going cold wakes the fetches that wait for a first resolution which will not
// be applied now.
TEST(GotoColdWait, ColdWakesFirstResolutionWaiters)
{
	ProgramState ps;
	ps.Event(ZCL_EVENT_WARM);
	struct goto_domain *dom = NewDomain(ps.gctx);
	dom->state = RESOLVING;
	dom->permanent = 0;
	Lck_Lock(&ps.gctx->mtx);
	goto_insert(&ps.gctx->backends, dom);  // the tree's reference, released at discard
	Lck_Unlock(&ps.gctx->mtx);
	double waited = -1;
	const struct director *got = &dom->v_dir;
	std::thread fetch([&] {
		zt::host::Fetch f;
		const double t0 = ZTIM_mono();
		got = f.Resolve(&dom->v_dir);
		waited = ZTIM_mono() - t0;
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	ps.Event(ZCL_EVENT_COLD);
	fetch.join();
	EXPECT_EQ(got, nullptr);
	EXPECT_LT(waited, 2.0);  // well before the 5 s the wait allows
}

}  // namespace
}  // namespace goto_test

namespace goto_test {
namespace {

// The program's lock, its reference while warm, and threads that carry no names.
TEST(GotoProgramState, LockReferenceAndThreads)
{
	zt::host::ClearThreadNames();
	ProgramState ps;
	EXPECT_EQ(zt::host::LockName(&ps.gctx->mtx), "goto.director.lck_goto");
	EXPECT_EQ(ps.gctx->expbin.cap, static_cast<uint32_t>(GOTO_EXPBIN_MIN));
	ps.Event(ZCL_EVENT_WARM);
	EXPECT_EQ(ps.program().ZclRefs(), 1);
	ps.Event(ZCL_EVENT_COLD);
	EXPECT_TRUE(zt::host::ThreadNames().empty());
}

}  // namespace
}  // namespace goto_test
