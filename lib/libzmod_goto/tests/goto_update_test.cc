// Answers applied to a domain: backends made, confirmed, moved and retired, with the
// ignore_update rule, the ACL, transient domains, host refusals and counter clusters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "goto_fixture.h"
#include "zeltrop/ztim.h"

namespace goto_test {
namespace {

using zt::host::MadeBackends;

class GotoUpdate : public ::testing::Test {
protected:
	void SetUp() override
	{
		zt::host::ClearBackendRecords();
		zt::host::ClearGlobalLog();
	}
	void TearDown() override
	{
		zt::host::RefuseBackends(0);
		zt::host::SetBackendZsmNeed(400);
	}
	// `n` backends of 10.0.0.0 onwards, port 80, as earlier updates leave them.
	void Hold(struct goto_domain *dom, size_t n)
	{
		const struct zrt_ctx ctx = ps_.Bare();
		Lck_Lock(dom->mtx);
		for (size_t i = 0; i < n; i++) {
			struct sockaddr_in sin;
			memset(&sin, 0, sizeof sin);
			sin.sin_family = AF_INET;
			sin.sin_port = htons(80);
			sin.sin_addr.s_addr = htonl(0x0A000000u + static_cast<uint32_t>(i));
			auto *d =
			    static_cast<struct goto_dir *>(calloc(1, sizeof(struct goto_dir)));
			d->magic = GOTO_DIR_MAGIC;
			d->name = strdup(("held." + std::to_string(i)).c_str());
			d->zsa = ZSA_Malloc(&sin, sizeof sin);
			d->cls = &ps_.gctx->cls;
			d->cl = grab_cluster(&ctx, d->cls);
			d->port = sin.sin_port;
			d->priority = 1;
			d->weight = 1;
			struct zrt_backend desc;
			memset(&desc, 0, sizeof desc);
			desc.magic = ZRT_BACKEND_MAGIC;
			desc.ipv4_addr = dom->cfg.host;
			desc.ipv4_suckaddr = d->zsa;
			desc.zcl_name = d->name;
			desc.port = "80";
			d->d = ZRT_new_backend_clustered(&ctx, d->cl->vc, &desc);
			TAILQ_INSERT_TAIL(&dom->dir, d, list);
		}
		dom->current_dir = TAILQ_FIRST(&dom->dir);
		Lck_Unlock(dom->mtx);
	}
	ProgramState ps_;
};

const std::vector<Entry> kTwo = {{"192.0.2.1"}, {"192.0.2.2"}};

TEST_F(GotoUpdate, IgnoreUpdateByStatus)
{
	struct Row {
		const char *rule;
		int status;
		size_t kept;
	};
	const Row rows[] = {
	    {"never", DNS_STATUS_LOOKUP, 0},    {"never", DNS_STATUS_NOADDR, 0},
	    {"never", DNS_STATUS_NOTHING, 0},   {"onerror", DNS_STATUS_LOOKUP, 2},
	    {"onerror", DNS_STATUS_PORT, 2},    {"onerror", DNS_STATUS_HOST, 2},
	    {"onerror", DNS_STATUS_NOADDR, 0},  {"onerror", DNS_STATUS_NOTHING, 2},
	    {"onempty", DNS_STATUS_LOOKUP, 2},  {"onempty", DNS_STATUS_NOADDR, 2},
	    {"onempty", DNS_STATUS_NOTHING, 2}, {"onempty", DNS_STATUS_OK, 0},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(std::string(r.rule) + " status " + std::to_string(r.status));
		DomainSpec spec;
		spec.ignore_update = r.rule;
		struct goto_domain *dom = NewDomain(ps_.gctx, spec);
		Update(ps_, dom, kTwo);
		ASSERT_EQ(Backends(dom).size(), 2u);
		Update(ps_, dom, {}, r.status);
		EXPECT_EQ(Backends(dom).size(), r.kept);
		Release(dom);
	}
	EXPECT_EQ(zt::host::LiveMadeBackends(), 0);
}

TEST_F(GotoUpdate, AclRefusingAllRetiresEverything)
{
	zt::host::Acl none("none", {"!0.0.0.0/0", "!::/0"});
	struct goto_domain *dom = NewDomain(ps_.gctx);
	Update(ps_, dom, kTwo);
	dom->cfg.acl = none.acl();
	Update(ps_, dom, kTwo);
	EXPECT_TRUE(Backends(dom).empty());
	EXPECT_EQ(GlobalLines("zmod-goto: rejected backend 192.0.2.2 because of ACL"), 1);
	Release(dom);
}

TEST_F(GotoUpdate, AclKeepsWhatItAccepts)
{
	zt::host::Acl some("some", {"192.0.2.0/31", "2001:db8::/32"});
	DomainSpec spec;
	spec.acl = some.acl();
	struct goto_domain *dom = NewDomain(ps_.gctx, spec);
	Update(ps_, dom, {{"192.0.2.1"}, {"192.0.2.2"}, {"2001:db8::5"}, {"2001:db9::5"}});
	EXPECT_EQ(Backends(dom),
		  (std::vector<std::string>{"192.0.2.1:80/1/1", "2001:db8::5:80/1/1"}));
	Release(dom);
}

TEST_F(GotoUpdate, DuplicateAddressGivesOneBackend)
{
	struct goto_domain *dom = NewDomain(ps_.gctx);
	Update(ps_, dom, {{"192.0.2.1"}, {"192.0.2.1"}, {"192.0.2.1", 81}});
	EXPECT_EQ(Backends(dom),
		  (std::vector<std::string>{"192.0.2.1:80/1/1", "192.0.2.1:81/1/1"}));
	EXPECT_EQ(GlobalLines("zmod-goto: revalidated backend goto.00000000.(192.0.2.1)"), 1);
	Release(dom);
}

TEST_F(GotoUpdate, PriorityChangeMovesBehindItsNewGroup)
{
	struct goto_domain *dom = NewDomain(ps_.gctx);
	Update(ps_, dom, {{"192.0.2.1", 80, 10}, {"192.0.2.2", 80, 10}, {"192.0.2.3", 80, 20}});
	EXPECT_EQ(dom->current_dir, nullptr);  // priorities differ: weighted
	Update(ps_, dom, {{"192.0.2.1", 80, 20, 5}, {"192.0.2.2", 80, 10}, {"192.0.2.3", 80, 20}});
	EXPECT_EQ(Backends(dom), (std::vector<std::string>{"192.0.2.2:80/10/1", "192.0.2.3:80/20/1",
							   "192.0.2.1:80/20/5"}));
	EXPECT_EQ(GlobalLines("withpriority=20 and weight=5"), 1);
	// Uniform again: round robin from the first.
	Update(ps_, dom, {{"192.0.2.1"}, {"192.0.2.2"}, {"192.0.2.3"}});
	ASSERT_NE(dom->current_dir, nullptr);
	Release(dom);
}

TEST_F(GotoUpdate, TransientDomainGetsOneBackend)
{
	DomainSpec spec;
	spec.permanent = false;
	spec.ttl = 0;
	struct goto_domain *dom = NewDomain(ps_.gctx, spec);
	Update(ps_, dom, {{"192.0.2.1"}, {"192.0.2.2"}, {"192.0.2.3"}});
	EXPECT_EQ(Backends(dom), (std::vector<std::string>{"192.0.2.1:80/1/1"}));
	Release(dom);
}

// The backend description and name, for TLS and plain domains.
TEST_F(GotoUpdate, Description)
{
	DomainSpec tls;
	tls.https = GOTO_TLS | GOTO_TLS_VERIFY_HOST;
	tls.port = "443";
	tls.extra = "-x";
	tls.certificate = "client";
	struct goto_domain *a = NewDomain(ps_.gctx, tls);
	DomainSpec plain;
	plain.certificate = "client";
	struct goto_domain *b = NewDomain(ps_.gctx, plain);
	Update(ps_, a, {{"192.0.2.1", 443}}, DNS_STATUS_OK, 30);
	Update(ps_, b, {{"2001:db8::1", 8080}});
	const auto made = MadeBackends();
	ASSERT_EQ(made.size(), 2u);
	EXPECT_EQ(made[0].zcl_name,
		  "goto.00000000.(192.0.2.1).(https://example.test:443).(ttl:10.000000)-x");
	EXPECT_EQ(made[0].ipv4_addr, "example.test");
	EXPECT_EQ(made[0].ipv4_suckaddr, "192.0.2.1:443");
	EXPECT_EQ(made[0].hosthdr, "example.test");
	EXPECT_EQ(made[0].sslflags, GOTO_TLS | GOTO_TLS_VERIFY_HOST);
	EXPECT_EQ(made[0].certificate, "client");
	EXPECT_EQ(a->ttl, 30);  // a creation takes the answer's TTL
	// Distinct serials, so the same address in two domains gets two names.
	EXPECT_EQ(made[1].zcl_name, "goto.00000001.(2001:db8::1).(http://example.test:8080)."
				    "(ttl:10.000000)");
	EXPECT_EQ(made[1].ipv6_addr, "example.test");
	EXPECT_EQ(made[1].ipv6_suckaddr, "2001:db8::1:8080");
	EXPECT_EQ(made[1].sslflags, 0u);
	EXPECT_EQ(made[1].certificate, "");
	Release(a);
	Release(b);
}

// 400 bytes a backend: 40 to a cluster of 16000 bytes; the 41st opens a second, and the
// clusters go once every slot was used and returned.
TEST_F(GotoUpdate, CountersInClusters)
{
	zt::host::SetBackendZsmNeed(400);
	const int before = zt::host::ZsmClustersMade();
	std::vector<Entry> many;
	for (int i = 1; i <= 41; i++)
		many.push_back({"192.0.2." + std::to_string(i)});
	struct goto_domain *dom = NewDomain(ps_.gctx);
	Update(ps_, dom, {many.begin(), many.begin() + 40});
	EXPECT_EQ(zt::host::ZsmClustersMade() - before, 1);
	Update(ps_, dom, many);
	EXPECT_EQ(zt::host::ZsmClustersMade() - before, 2);
	const auto made = MadeBackends();
	ASSERT_EQ(made.size(), 41u);
	EXPECT_EQ(made[39].cluster, made[0].cluster);
	EXPECT_NE(made[40].cluster, made[0].cluster);
	// All 40 slots of the first returned: it goes; the second stays until discard.
	Update(ps_, dom, {many.back()});
	EXPECT_EQ(zt::host::LiveZsmClusters(), 1);
	Release(dom);
	EXPECT_EQ(zt::host::LiveZsmClusters(), 1);
}

// A refused creation stops creating, but later entries still confirm their backends.
TEST_F(GotoUpdate, RefusalKeepsLaterConfirmedBackends)
{
	struct goto_domain *dom = NewDomain(ps_.gctx);
	Update(ps_, dom, {{"192.0.2.1"}, {"192.0.2.2"}, {"192.0.2.3"}});
	zt::host::RefuseBackends(1);
	Update(ps_, dom,
	       {{"192.0.2.1"}, {"192.0.2.9"}, {"192.0.2.2"}, {"192.0.2.8"}, {"192.0.2.3"}});
	EXPECT_EQ(Backends(dom), (std::vector<std::string>{"192.0.2.1:80/1/1", "192.0.2.2:80/1/1",
							   "192.0.2.3:80/1/1"}));
	EXPECT_EQ(GlobalLines("zmod-goto: update aborted"), 1);
	// The next refresh makes what was missed.
	Update(ps_, dom,
	       {{"192.0.2.1"}, {"192.0.2.9"}, {"192.0.2.2"}, {"192.0.2.8"}, {"192.0.2.3"}});
	EXPECT_EQ(Backends(dom).size(), 5u);
	Release(dom);
}

// A weighted pick counts a group's healthy backends in 16 bits: a domain holds 65535
// backends at most, and an update that would make more drops the later entries of its
// answer. The domain starts with backends made by hand as earlier updates leave them
// (answers that large cost an update time in proportion to their square).
TEST_F(GotoUpdate, BackendsAtMostWhatAPickCounts)
{
	struct Row {
		size_t held;
		int made;
		int dropped;
	};
	const Row rows[] = {{GOTO_DOMAIN_MAX_BACKENDS - 2, 2, 0},
			    {GOTO_DOMAIN_MAX_BACKENDS - 1, 1, 1}};
	for (const Row &r : rows) {
		SCOPED_TRACE("held " + std::to_string(r.held));
		zt::host::ClearBackendRecords();
		zt::host::ClearGlobalLog();
		// Few clusters: they are quick to retire.
		zt::host::SetBackendZsmNeed(1);
		struct goto_domain *dom = NewDomain(ps_.gctx);
		Hold(dom, r.held);
		// The first held one, confirmed, and two new ones.
		Update(ps_, dom, {{"10.0.0.0"}, {"192.0.2.1"}, {"192.0.2.2"}});
		int made = 0;
		for (const auto &e : zt::host::BackendEvents())
			made += e.kind == zt::host::BackendEvent::kCreated &&
				e.zcl_name.rfind("goto.", 0) == 0;
		EXPECT_EQ(made, r.made);
		EXPECT_EQ(GlobalLines("zmod-goto: more than 65535 backends for \"example.test\": 1 "
				      "addresses dropped"),
			  r.dropped);
		// The held ones the answer left out are retired as ever.
		std::vector<std::string> kept = {"10.0.0.0:80/1/1", "192.0.2.1:80/1/1"};
		if (r.dropped == 0)
			kept.push_back("192.0.2.2:80/1/1");
		EXPECT_EQ(Backends(dom), kept);
		Release(dom);
	}
	EXPECT_EQ(zt::host::LiveMadeBackends(), 0);
}

// The first update ends the wait whatever its outcome; the refresh time follows `ttl`.
TEST_F(GotoUpdate, FirstUpdateEndsResolving)
{
	struct goto_domain *dom = NewDomain(ps_.gctx);
	dom->state = RESOLVING;
	dom->used = 1;
	Update(ps_, dom, {}, DNS_STATUS_LOOKUP);
	EXPECT_EQ(dom->state, DONE);
	EXPECT_EQ(dom->used, 0);
	EXPECT_NEAR(dom->tod, ZTIM_real() + 10, 1);
	Release(dom);
}

}  // namespace
}  // namespace goto_test
