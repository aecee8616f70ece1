// Backends whose health a test sets, load balancers over them, a fetch's calls of their
// operations, and observatory receivers shared by name.
#include <gtest/gtest.h>

#include "zt_host.h"

namespace {

using zt::host::Backend;
using zt::host::Fetch;
using zt::host::LoadBalancer;

TEST(Directors, BackendAnswersWhatTheTestSetAndCountsCalls)
{
	Backend b("web1", false, 7);
	const struct director *d = b.dir();
	EXPECT_EQ(d->magic, DIRECTOR_MAGIC);
	EXPECT_STREQ(d->zcl_name, "web1");
	EXPECT_EQ(d->resolve, nullptr);
	const auto *be = static_cast<const struct backend *>(d->priv);
	EXPECT_EQ(be->magic, BACKEND_MAGIC);
	EXPECT_STREQ(be->zcl_name, "web1");
	Fetch f;
	// Starts below the backend's change time of 7, so the first call has to raise it.
	double changed = 3;
	EXPECT_FALSE(f.Healthy(d, &changed));
	EXPECT_EQ(changed, 7);
	// The new change time, 5, is lower than the 7 already in changed, which must therefore stay.
	b.SetHealth(true, 5);
	EXPECT_TRUE(f.Healthy(d, &changed));
	EXPECT_EQ(changed, 7) << "raised, never lowered";
	EXPECT_EQ(b.HealthyCalls(), 2);
	b.ResetCalls();
	EXPECT_EQ(b.HealthyCalls(), 0);
}

TEST(Directors, LoadBalancerResolvesToTheFirstHealthyMember)
{
	Backend a("a", false), b("b"), c("c");
	// Nested on purpose: outer asks inner first, and inner skips the sick a for b, so the answer
	// is a backend and never the inner balancer.
	LoadBalancer inner("inner", {a.dir(), b.dir()});
	LoadBalancer outer("outer", {inner.dir(), c.dir()});
	Fetch f;
	EXPECT_EQ(f.Resolve(outer.dir()), b.dir());
	// The fetch keeps the director it was asked to resolve, not the backend that came out.
	EXPECT_EQ(f.busyobj()->director_req, outer.dir());
	// With a and b both sick, inner has nothing to offer and outer moves on to c.
	b.SetHealth(false, 0);
	EXPECT_FALSE(f.Healthy(inner.dir()));
	EXPECT_EQ(f.Resolve(outer.dir()), c.dir());
	c.SetHealth(false, 0);
	EXPECT_EQ(f.Resolve(outer.dir()), nullptr);
	EXPECT_EQ(f.Resolve(a.dir()), a.dir()) << "a backend resolves to itself";
	EXPECT_FALSE(f.FetchDuration(1, BACKEND_FETCH_BODY_FINISHED)) << "no stats director";
}

TEST(Directors, HealthThroughTheTaskAndAddressRecords)
{
	Backend b("web1", false, 7);
	zt::host::Task client(ZCL_MET_RECV);
	Fetch f;
	double changed = 0;
	// Asked once from a client task and once from a fetch; the second passes null for the change
	// time, which is allowed, and both count as calls.
	EXPECT_EQ(ZRT_Healthy(client.ctx(), b.dir(), &changed), 0u);
	EXPECT_EQ(changed, 7);
	b.SetHealth(true, 9);
	EXPECT_EQ(ZRT_Healthy(f.ctx(), b.dir(), nullptr), 1u);
	EXPECT_EQ(b.HealthyCalls(), 2);

	const auto *be = static_cast<const struct backend *>(b.dir()->priv);
	EXPECT_EQ(be->endpoint, nullptr);
	// Empty strings stand for parts not given and show up as null pointers in the endpoint, not as
	// empty text.
	b.SetEndpoint("192.0.2.1", "", "8080", "", ZRT_BACKEND_SSL);
	ASSERT_NE(be->endpoint, nullptr);
	EXPECT_EQ(be->endpoint->magic, ENDPOINT_MAGIC);
	EXPECT_STREQ(be->endpoint->ipv4_addr, "192.0.2.1");
	EXPECT_EQ(be->endpoint->ipv6_addr, nullptr);
	EXPECT_STREQ(be->endpoint->port, "8080");
	EXPECT_EQ(be->endpoint->path, nullptr);
	EXPECT_EQ(be->sslflags, ZRT_BACKEND_SSL);
	// Replaces the whole endpoint: the address set before is gone once a path is given.
	b.SetEndpoint("", "", "", "/run/b.sock");
	EXPECT_STREQ(be->endpoint->path, "/run/b.sock");
	EXPECT_EQ(be->endpoint->ipv4_addr, nullptr);
}

TEST(Observatories, OneReceiverPerNameUntilTheLastRelease)
{
	struct obstry_receiver *r1 =
	    OBSTRY_GetOrCreate(&OBSTRY_simple_duration_machine, 2, "o.x", "kind", nullptr, 0, 1);
	// The name alone decides. Flags, kind and labels differ here, yet the first receiver comes
	// back with its own values, and only its reference count grows.
	struct obstry_receiver *r2 =
	    OBSTRY_GetOrCreate(&OBSTRY_simple_duration_machine, 5, "o.x", "other", "l=1", 0, 1);
	ASSERT_EQ(r1, r2);
	EXPECT_EQ(r1->magic, OBSTRY_RECEIVER_MAGIC);
	EXPECT_EQ(r1->flags, 2u);
	OBSTRY_UpdateDuration(r1, 0.5);
	// Sent through the second pointer, but it lands in the same list, after 0.5.
	OBSTRY_UpdateDuration(r2, 0);
	auto o = zt::host::FindObservatory("o.x");
	ASSERT_TRUE(o.has_value());
	EXPECT_EQ(o->kind, "kind");
	EXPECT_EQ(o->labels, "");
	EXPECT_EQ(o->refs, 2);
	EXPECT_EQ(o->durations, (std::vector<double>{0.5, 0}));
	// Gives up one reference and clears the caller's pointer; r2 stays usable until its own
	// release, which removes the receiver.
	OBSTRY_Release(&r1);
	EXPECT_EQ(r1, nullptr);
	EXPECT_EQ(zt::host::FindObservatory("o.x")->refs, 1);
	OBSTRY_Release(&r2);
	EXPECT_FALSE(zt::host::FindObservatory("o.x").has_value());
	EXPECT_EQ(zt::host::LiveObservatories(), 0);
}

}  // namespace
