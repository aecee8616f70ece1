// Backends made and retired for modules: the refusal switch, what is recorded, and the
// retirement that keeps a deleted backend readable for the tasks alive at its deletion.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "zt_host.h"

namespace zt::host {
namespace {

// Common ground for the tests: a program and a context that names it but has no workspace, so
// backends are made and deleted outside any task unless a test starts one.
struct Made {
	Program program{"backends"};
	struct zrt_ctx bare;
	// Owned by the fixture and freed in its destructor; each backend made through New is described
	// with this one address.
	struct suckaddr *sa;
	Made()
	{
		memset(&bare, 0, sizeof bare);
		bare.magic = ZRT_CTX_MAGIC;
		bare.zcl = program.zcl();
		struct sockaddr_in s = {};
		s.sin_family = AF_INET;
		s.sin_port = htons(8080);
		inet_pton(AF_INET, "192.0.2.7", &s.sin_addr);
		sa = ZSA_Malloc(&s, sizeof s);
		// The records outlive a fixture, so they are emptied here; otherwise exact counts such as
		// the three events in BareContextFromAnyThread would include earlier tests.
		ClearBackendRecords();
	}
	~Made()
	{
		free(sa);
		// The refusal switch is also kept outside the fixture. Zero refuses nothing, so a case run
		// with kRefuseAlways does not spoil the next one.
		RefuseBackends(0);
	}
	struct director *New(const char *name)
	{
		struct zrt_backend be = {};
		be.magic = ZRT_BACKEND_MAGIC;
		be.zcl_name = name;
		be.ipv4_addr = "192.0.2.7";
		be.ipv4_suckaddr = sa;
		be.hosthdr = "h.example";
		be.sslflags = ZRT_BACKEND_SSL;
		return ZRT_new_backend(&bare, &be);
	}
};

std::vector<BackendEvent::Kind> Kinds()
{
	std::vector<BackendEvent::Kind> out;
	for (const auto &e : BackendEvents())
		out.push_back(e.kind);
	return out;
}

TEST(Backends, RefusalSwitch)
{
	struct Case {
		// Counts creations from the moment the switch is set, and refuses that one alone: with 2,
		// the first is made, the second refused and the third made again.
		int nth;
		std::vector<bool> made;
	};
	const Case cases[] = {
	    {0, {true, true, true}},
	    {kRefuseAlways, {false, false, false}},
	    {1, {false, true, true}},
	    {2, {true, false, true}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.nth);
		Made m;
		RefuseBackends(c.nth);
		for (size_t i = 0; i < c.made.size(); i++) {
			struct director *d = m.New("b");
			EXPECT_EQ(d != nullptr, c.made[i]) << i;
			if (d != nullptr)
				ZRT_delete_backend(&m.bare, d);
		}
	}
}

TEST(Backends, DescriptionAndRecordAreKept)
{
	Made m;
	struct director *d = m.New("one");
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(d->magic, DIRECTOR_MAGIC);
	EXPECT_STREQ(d->zcl_name, "one");
	// A made backend hangs off its director's priv. The magic is asserted, not just expected,
	// because the reads after it make sense only if the cast is right.
	const auto *be = static_cast<const struct backend *>(d->priv);
	ASSERT_EQ(be->magic, BACKEND_MAGIC);
	EXPECT_STREQ(be->hosthdr, "h.example");
	EXPECT_EQ(be->sslflags, ZRT_BACKEND_SSL);
	EXPECT_STREQ(be->endpoint->ipv4_addr, "192.0.2.7");
	const auto made = MadeBackends();
	ASSERT_EQ(made.size(), 1u);
	EXPECT_EQ(made[0].ipv4_suckaddr, "192.0.2.7:8080");
	EXPECT_EQ(made[0].ipv6_suckaddr, "");
	EXPECT_EQ(made[0].zcl, m.program.zcl());
	ZRT_delete_backend(&m.bare, d);
}

TEST(Backends, DeletedBackendLivesUntilTheTasksOfItsTimeEnd)
{
	Made m;
	struct director *d = m.New("held");
	// The order of the next three statements is the point: this task is alive at the deletion and
	// so holds the backend, while the one started after it must not.
	auto before = std::make_unique<Task>(ZCL_MET_RECV);
	ZRT_delete_backend(&m.bare, d);
	auto after = std::make_unique<Task>(ZCL_MET_RECV);
	EXPECT_EQ(LiveMadeBackends(), 1);
	EXPECT_EQ(d->admin_health, ZDI_AH_DELETED);
	// Reading d after its deletion is valid only because the earlier task is still running.
	EXPECT_STREQ(d->zcl_name, "held");
	before.reset();
	EXPECT_EQ(LiveMadeBackends(), 0);  // the later task never held it
	EXPECT_EQ(Kinds(),
		  (std::vector<BackendEvent::Kind>{BackendEvent::kCreated, BackendEvent::kDeleted,
						   BackendEvent::kFreed}));
	// Without a live task it goes at once.
	after.reset();
	// Both tasks have ended, so nothing holds this backend and the deletion frees it within the
	// call.
	ZRT_delete_backend(&m.bare, m.New("free"));
	EXPECT_EQ(LiveMadeBackends(), 0);
}

TEST(Backends, BareContextFromAnyThread)
{
	Made m;
	std::thread t([&] { ZRT_delete_backend(&m.bare, m.New("thread")); });
	t.join();
	// Created, deleted and freed: with no task alive, all three are recorded by the time the
	// thread is joined.
	EXPECT_EQ(Kinds().size(), 3u);
}

// Clustered backends take the counter room the host reports; a cluster outlives its
// retired backends until the tasks that hold them end.
TEST(Backends, CountersInClusters)
{
	Made m;
	SetBackendZsmNeed(400);
	EXPECT_EQ(ZRT_backend_zsm_need(&m.bare), 400u);
	const int live = LiveZsmClusters();
	// Room for exactly two backends at 400 each; a third would need 1200 of the 800.
	struct zsmw_cluster *vc = ZRT_ZSM_Cluster_New(&m.bare, 800);
	EXPECT_EQ(LiveZsmClusters(), live + 1);
	struct zrt_backend be = {};
	be.magic = ZRT_BACKEND_MAGIC;
	be.zcl_name = "c1";
	be.ipv4_suckaddr = m.sa;
	struct director *a = ZRT_new_backend_clustered(&m.bare, vc, &be);
	be.zcl_name = "c2";
	struct director *b = ZRT_new_backend_clustered(&m.bare, vc, &be);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	EXPECT_NE(MadeBackends().at(0).cluster, 0u);
	EXPECT_EQ(MadeBackends().at(0).cluster, MadeBackends().at(1).cluster);
	// Full: a third ends the process.
	be.zcl_name = "c3";
	// The death statement runs in a child process, so a, b and the cluster are still intact here
	// for the steps below.
	EXPECT_DEATH(ZRT_new_backend_clustered(&m.bare, vc, &be), "finds room in its cluster");
	{
		// Started before the deletions so that it holds both backends past them.
		Task holder(ZCL_MET_BACKEND_FETCH);
		ZRT_delete_backend(&m.bare, a);
		ZRT_delete_backend(&m.bare, b);
		// Comes after both deletions, as the host demands. The cluster leaves the live count at
		// once, although its two backends are still held.
		ZRT_ZSM_Cluster_Destroy(&m.bare, &vc);
		EXPECT_EQ(vc, nullptr);
		EXPECT_EQ(LiveZsmClusters(), live);
		EXPECT_EQ(LiveMadeBackends(), 2);  // still held by the task: ASan sees the rest
	}
	EXPECT_EQ(LiveMadeBackends(), 0);
}

TEST(BackendsDeathTest, ClusterDestroyedBeforeItsBackends)
{
	Made m;
	struct zsmw_cluster *vc = ZRT_ZSM_Cluster_New(&m.bare, 16384);
	struct zrt_backend be = {};
	be.magic = ZRT_BACKEND_MAGIC;
	be.zcl_name = "c";
	be.ipv4_suckaddr = m.sa;
	struct director *d = ZRT_new_backend_clustered(&m.bare, vc, &be);
	ASSERT_NE(d, nullptr);
	// Only the child process dies; here the same cluster and backend remain and are then retired
	// in the accepted order.
	EXPECT_DEATH(ZRT_ZSM_Cluster_Destroy(&m.bare, &vc), "after its backends are retired");
	ZRT_delete_backend(&m.bare, d);
	ZRT_ZSM_Cluster_Destroy(&m.bare, &vc);
}

// Access control lists: the first entry that covers an address decides.
TEST(Acls, FirstCoveringEntryDecides)
{
	Acl acl("net", {"!192.0.2.7", "192.0.2.0/24", "2001:db8::/33", "10.0.0.1"});
	struct zrt_ctx ctx = {};
	ctx.magic = ZRT_CTX_MAGIC;
	const struct {
		const char *ip;
		int match;
	} rows[] = {
	    {"192.0.2.7", 0},        {"192.0.2.8", 1}, {"192.0.3.1", 0}, {"2001:db8::1", 1},
	    {"2001:db8:8000::1", 0}, {"10.0.0.1", 1},  {"10.0.0.2", 0},  {"::ffff:192.0.2.8", 0},
	};
	for (const auto &r : rows)
		EXPECT_EQ(ZRT_acl_match(&ctx, acl.acl(), Ip(r.ip)), r.match) << r.ip;
	// One for each of the eight rows, so lookups that end in 0 count too.
	EXPECT_EQ(acl.Matches(), 8);
	EXPECT_STREQ(acl.acl()->name, "net");
}

TEST(BackendsDeathTest, DeletingTwiceEndsTheProcess)
{
	// The held task keeps the first deletion from freeing the backend, so the second call is
	// stopped by the host's own check and not by a read of freed memory.
	EXPECT_DEATH(
	    {
		    Made m;
		    struct director *d = m.New("twice");
		    Task hold(ZCL_MET_RECV);
		    ZRT_delete_backend(&m.bare, d);
		    ZRT_delete_backend(&m.bare, d);
	    },
	    "a backend made and not yet deleted");
}

}  // namespace
}  // namespace zt::host

namespace zt::host {
namespace {

// A timestamp record: the time, the time since the first and since the previous stamp,
// which moves on.
TEST(Timestamps, RecordAndPreviousTime)
{
	Fetch f;
	struct busyobj *bo = f.busyobj();
	bo->t_first = 100;
	bo->t_prev = 104;
	// With the first stamp at 100 and the previous at 104, a stamp at 105.5 logs 5.5 since the
	// first and 1.5 since the previous.
	ZSLb_ts(bo->zsl, "GotoResolv", bo->t_first, &bo->t_prev, 105.5);
	EXPECT_EQ(f.LogTexts(SLT_Timestamp),
		  std::vector<std::string>{"GotoResolv: 105.500000 5.500000 1.500000"});
	EXPECT_EQ(bo->t_prev, 105.5);
}

}  // namespace
}  // namespace zt::host
