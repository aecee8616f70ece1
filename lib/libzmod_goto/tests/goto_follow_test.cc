// Domains following DNS: answers that change between refreshes (addresses added, moved
// and gone, SRV priorities swapped, failures), the answer cache beside libasyncdns, and a
// reload while a worker sits in a slow lookup. In the private namespace of testing/dns
// with a scripted server; skipped where it cannot be had.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dns/dns_env.h"
#include "goto_module_fixture.h"

namespace goto_module_test {
namespace {

namespace env = zt::testing::dns;
using env::kA;
using env::kAAAA;
using env::kSrv;

// Addresses of the backends made and not yet deleted, from their names.
std::set<std::string> LiveAddresses()
{
	std::multiset<std::string> live;
	for (const auto &e : zt::host::BackendEvents()) {
		const size_t open = e.zcl_name.find(".(") + 2;
		const std::string addr = e.zcl_name.substr(open, e.zcl_name.find(')', open) - open);
		if (e.kind == zt::host::BackendEvent::kCreated)
			live.insert(addr);
		else if (e.kind == zt::host::BackendEvent::kDeleted)
			live.erase(live.find(addr));
	}
	return {live.begin(), live.end()};
}

// The private /etc/resolv.conf (and the options that override it) with a new timeout.
void SetResolverTimeout(int seconds)
{
	const std::string options = "timeout:" + std::to_string(seconds) + " attempts:1";
	setenv("RES_OPTIONS", options.c_str(), 1);
	FILE *f = fopen("/etc/resolv.conf", "w");
	ASSERT_NE(f, nullptr);
	fprintf(f, "nameserver 127.0.0.1\noptions %s ndots:1\n", options.c_str());
	fclose(f);
}

std::string Picked(Fetch &f, ZCL_BACKEND dir)
{
	const struct director *be = f.Resolve(dir);
	return be == nullptr ? "none" : be->zcl_name;
}

class GotoFollow : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (!env::DnsEnvProblem().empty())
			GTEST_SKIP() << "DNS tests skipped: " << env::DnsEnvProblem();
		env::SetHostsFile("127.0.0.1 localhost\n");
		env::SetNsswitchFile("hosts: files dns\n");
		dns = std::make_unique<env::Responder>();
		zt::host::ClearBackendRecords();
		zt::host::ClearGlobalLog();
	}
	// A director refreshed every 0.2 s; record TTLs of 0 keep answers out of the cache.
	static DirectorArgs Args(const char *s)
	{
		auto a = Defaults<DirectorArgs>(s);
		a.ttl = 0.2;
		a.ignore_update = Mod().Enum("onerror");
		return a;
	}
	std::unique_ptr<env::Responder> dns;
};

TEST_F(GotoFollow, AddressesAddedMovedAndGone)
{
	dns->Set("web.test", kA, {{kA, "192.0.2.1", 0}, {kA, "192.0.2.2", 0}});
	Director d;
	GotoProgram q(d.Init(&q, Args("web.test")), d.Fini());
	ASSERT_EQ(q.load, 0);
	q.program.Warm();
	Task t(ZCL_MET_BACKEND_FETCH, Task::kDefaultWorkspace, &q.program);
	Fetch f(ZCL_MET_BACKEND_FETCH, nullptr, Task::kDefaultWorkspace, &q.program);
	EXPECT_NE(Picked(f, d.Backend(t)), "none");
	EXPECT_EQ(LiveAddresses(), (std::set<std::string>{"192.0.2.1", "192.0.2.2"}));
	dns->Set("web.test", kA, {{kA, "192.0.2.2", 0}, {kA, "192.0.2.3", 0}});
	EXPECT_TRUE(WaitFor([] {
		return LiveAddresses() == std::set<std::string>{"192.0.2.2", "192.0.2.3"};
	}));
	// A lookup error keeps them ("onerror").
	dns->Set("web.test", kA, {}, env::Behaviour::ServFail);
	const int before = dns->Queries("web.test", kA);
	EXPECT_TRUE(WaitFor([&] { return dns->Queries("web.test", kA) >= before + 3; }));
	EXPECT_EQ(LiveAddresses(), (std::set<std::string>{"192.0.2.2", "192.0.2.3"}));
	EXPECT_GE(GlobalLines("zmod-goto: couldn't resolve \"web.test\""), 1);
	dns->Set("web.test", kA, {{kA, "192.0.2.4", 0}});
	EXPECT_TRUE(WaitFor([] { return LiveAddresses() == std::set<std::string>{"192.0.2.4"}; }));
}

TEST_F(GotoFollow, SrvPrioritiesDecide)
{
	dns->Set("_http._tcp.svc.test", kSrv,
		 {{kSrv, "10 1 8080 t1.svc.test", 0}, {kSrv, "20 1 8081 t2.svc.test", 0}});
	dns->Set("t1.svc.test", kA, {{kA, "192.0.2.11", 0}});
	dns->Set("t2.svc.test", kA, {{kA, "192.0.2.12", 0}});
	Director d;
	GotoProgram p(d.Init(&p, Args("_http._tcp.svc.test")), d.Fini());
	p.program.Warm();
	Task t(ZCL_MET_BACKEND_FETCH, Task::kDefaultWorkspace, &p.program);
	Fetch f(ZCL_MET_BACKEND_FETCH, nullptr, Task::kDefaultWorkspace, &p.program);
	ZCL_BACKEND dir = d.Backend(t);
	for (int i = 0; i < 5; i++)
		EXPECT_NE(Picked(f, dir).find("(192.0.2.11).(http://_http._tcp.svc.test:8080)"),
			  std::string::npos);
	dns->Set("_http._tcp.svc.test", kSrv,
		 {{kSrv, "30 1 8080 t1.svc.test", 0}, {kSrv, "20 1 8081 t2.svc.test", 0}});
	EXPECT_TRUE(
	    WaitFor([&] { return Picked(f, dir).find("(192.0.2.12)") != std::string::npos; }));
	EXPECT_GE(GlobalLines("zmod-goto: updated backend"), 1);
}

// SRV records times the addresses of their targets: 256 records (one port each) of one
// target with 256 addresses make 65536 distinct backends of one priority, one more than
// the 16-bit healthy count of a weighted pick can count. The search keeps the first 65535
// in the answers' order and says that it dropped the rest; every pick finds one.
// Minutes under the sanitizers (an update's time grows with the square of the backends
// it makes), so it runs by hand: --gtest_also_run_disabled_tests.
TEST_F(GotoFollow, DISABLED_SrvFanOutPastSixteenBitCount)
{
	constexpr int kSrvs = 256, kAddrs = 256;
	std::vector<env::Record> srv, addrs;
	for (int i = 0; i < kSrvs; i++)
		srv.push_back({kSrv, "10 " + std::to_string(1 + i % 2) + " " +
					 std::to_string(10000 + i) + " t.fan.test"});
	for (int i = 0; i < kAddrs; i++)
		addrs.push_back({kA, "10.0.0." + std::to_string(i)});
	// Too big for a datagram without EDNS: truncated, then over TCP.
	dns->Set("_http._tcp.fan.test", kSrv, srv, env::Behaviour::Truncate);
	dns->Set("t.fan.test", kA, addrs, env::Behaviour::Truncate);
	Director d;
	auto a = Defaults<DirectorArgs>("_http._tcp.fan.test");
	a.ttl = 300;
	a.ip_version = Mod().Enum("ipv4");
	// A pick waits for the first resolution as long as a connection would.
	a.connect_timeout = 600;
	GotoProgram p(d.Init(&p, a), d.Fini());
	ASSERT_EQ(p.load, 0);
	p.program.Warm();
	Task t(ZCL_MET_BACKEND_FETCH, Task::kDefaultWorkspace, &p.program);
	Fetch f(ZCL_MET_BACKEND_FETCH, nullptr, Task::kDefaultWorkspace, &p.program);
	ZCL_BACKEND dir = d.Backend(t);
	for (int i = 0; i < 20; i++)
		EXPECT_NE(Picked(f, dir), "none");
	EXPECT_GE(dns->TcpQueries(), 2);
	EXPECT_EQ(Events(zt::host::BackendEvent::kCreated), 65535);
	EXPECT_EQ(GlobalLines("zmod-goto: more than 65535 backends for "
			      "\"_http._tcp.fan.test\": 1 addresses dropped"),
		  1);
	// The search keeps the entries in the answers' order: the last record's target gave
	// its last address one too many.
	int last = 0, before_last = 0;
	for (const auto &e : zt::host::BackendEvents()) {
		last += e.zcl_name.find("(10.0.0.255).(http://_http._tcp.fan.test:10255)") !=
			std::string::npos;
		before_last += e.zcl_name.find("(10.0.0.254).(http://_http._tcp.fan.test:10255)") !=
			       std::string::npos;
	}
	EXPECT_EQ(last, 0);
	EXPECT_EQ(before_last, 1);
}

// With libasyncdns in the process (the livedns module loaded first), the module keeps
// its own answer cache and counts its own hits.
TEST_F(GotoFollow, OwnCacheBesideLivedns)
{
	env::SetHostsFile("192.0.2.40 hosts.test\n");
	env::SetNsswitchFile("hosts: files\n");
	const Module &livedns = Module::LoadOnce(ZT_MODULE_LIVEDNS, "livedns");
	GotoProgram p({}, {}, &livedns);
	ASSERT_EQ(p.load, 0);
	p.program.Warm();
	zt::host::ResetMainCounters();
	for (const char *extra : {"-a", "-b"}) {
		Fetch f(ZCL_MET_BACKEND_FETCH, nullptr, Task::kDefaultWorkspace, &p.program);
		auto a = Defaults<BackendArgs>("hosts.test");
		a.extra_string = extra;
		EXPECT_NE(Picked(f, p.Call(f, a)).find("(192.0.2.40)"), std::string::npos);
	}
	const struct ZSC_main c = zt::host::MainCounters();
	EXPECT_EQ(c.goto_dns_lookups, 1u);
	EXPECT_EQ(c.goto_dns_cache_hits, 1u);
}

// A director that resolves once stores its answer with TTL 0; a director of the same name
// with a TTL of 10 s that then finds that answer in the cache keeps its own period instead
// of resolving again without pause.
TEST_F(GotoFollow, CacheHitKeepsTheRefreshPeriod)
{
	dns->Set("shared.test", kA, {{kA, "192.0.2.50", 300}});
	GotoProgram once;
	ASSERT_EQ(once.load, 0);
	once.program.Warm();
	{
		Fetch f(ZCL_MET_BACKEND_FETCH, nullptr, Task::kDefaultWorkspace, &once.program);
		auto a = Defaults<BackendArgs>("shared.test");
		a.ttl = 0;
		EXPECT_NE(Picked(f, once.Call(f, a)), "none");
	}
	zt::host::ResetMainCounters();
	Director d;
	GotoProgram p(d.Init(&p, Defaults<DirectorArgs>("shared.test")), d.Fini());
	ASSERT_EQ(p.load, 0);
	p.program.Warm();
	Task t(ZCL_MET_BACKEND_FETCH, Task::kDefaultWorkspace, &p.program);
	Fetch f(ZCL_MET_BACKEND_FETCH, nullptr, Task::kDefaultWorkspace, &p.program);
	EXPECT_NE(Picked(f, d.Backend(t)), "none");
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	const struct ZSC_main c = zt::host::MainCounters();
	EXPECT_EQ(c.goto_dns_lookups, 0u);
	EXPECT_EQ(c.goto_dns_cache_hits, 1u);
	EXPECT_EQ(GlobalLines("zmod-goto: revalidated backend"), 0);
}

// A director resolved once (TTL 0) whose only lookup is under way when the program goes
// cold: the answer is not applied then, so the director is resolved when the program is
// warm again instead of staying without backends for good.
TEST_F(GotoFollow, ResolveOnceInterruptedByColdIsResolvedWhenWarm)
{
	// The A query goes unanswered for the resolver's timeout (1 s).
	dns->Set("once.test", kA, {}, env::Behaviour::Silence);
	Director d;
	auto a = Defaults<DirectorArgs>("once.test");
	a.ttl = 0;
	GotoProgram p(d.Init(&p, a), d.Fini());
	ASSERT_EQ(p.load, 0);
	p.program.Warm();
	ASSERT_TRUE(WaitFor([&] { return dns->Queries("once.test", kA) >= 1; }));
	p.program.Cold();
	dns->Set("once.test", kA, {{kA, "192.0.2.70", 0}});
	// Warming joins the old dispatcher, so the interrupted lookup is over by now.
	p.program.Warm();
	Task t(ZCL_MET_BACKEND_FETCH, Task::kDefaultWorkspace, &p.program);
	Fetch f(ZCL_MET_BACKEND_FETCH, nullptr, Task::kDefaultWorkspace, &p.program);
	EXPECT_EQ(Picked(f, d.Backend(t)),
		  "goto.00000000.(192.0.2.70).(http://once.test:80).(ttl:0.000000)");
	p.program.Cold();

	// Discarded instead of warmed: the director still scheduled goes with the program
	// (ASan reports what does not).
	dns->Set("gone.test", kA, {}, env::Behaviour::Silence);
	Director g;
	auto b = Defaults<DirectorArgs>("gone.test");
	b.ttl = 0;
	GotoProgram q(g.Init(&q, b), g.Fini());
	ASSERT_EQ(q.load, 0);
	q.program.Warm();
	ASSERT_TRUE(WaitFor([&] { return dns->Queries("gone.test", kA) >= 1; }));
	q.program.Cold();
	q.program.Discard();
	EXPECT_EQ(GlobalLines("zmod-goto: destroying http://gone.test:80"), 1);
}

// A reload while a worker sits in lookups longer than the join's patience: the process
// says so and waits on rather than ending.
TEST_F(GotoFollow, SlowLookupOutlastsJoinPatience)
{
	for (uint16_t type : {kA, kAAAA, kSrv})
		dns->Set("slow.test", type, {}, env::Behaviour::Silence);
	// The resolver reads its options again when its file changes: three silent
	// queries of 4 s each.
	SetResolverTimeout(4);
	{
		GotoProgram p;
		p.program.Warm();
		{
			Fetch f(ZCL_MET_BACKEND_FETCH, nullptr, Task::kDefaultWorkspace,
				&p.program);
			p.Call(f, "slow.test");
		}
		ASSERT_TRUE(WaitFor([&] { return dns->Queries("slow.test", kA) >= 1; }));
		p.program.Cold();
		p.program.Discard();
	}
	SetResolverTimeout(1);
	EXPECT_EQ(GlobalLines("libzmod_goto did not quit timely"), 1);
}

}  // namespace
}  // namespace goto_module_test
