// The probe_proxy module: misuse, the sending side's probe moves, recognising a peer's
// proxied probe (and only that), the timing headers, fetch flags and self backends.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/busyobj.h"
#include "probe_proxy_fixture.h"

namespace probe_proxy_test {
namespace {

using zt::host::Backend;
using zt::host::Fetch;
using zt::host::ListenSocket;
using zt::host::LoadBalancer;
using zt::host::MadeBackends;
using zt::host::ProbeChange;
using zt::host::Program;
using zt::host::Task;

// Runs the module inside the test host and checks three things: what a call returns, which failure
// text it leaves on the task, and what the host recorded about probes, made backends and ended
// programs. Settings are kept per program, so an init task makes them and a later client or fetch
// task on the same program sees their effect. Tests whose rows would disturb each other build a
// new Program for each row instead of using the fixture's.
constexpr unsigned kInit = ZCL_MET_INIT;

class ProbeProxyTest : public ::testing::Test {
protected:
	// The probe changes, backend records and listen sockets belong to the host, not to a program,
	// and would otherwise carry over from the test before.
	void SetUp() override
	{
		prog_.Import(ProbeProxy());
		prog_.AddDirector(origin_.dir());
		prog_.AddDirector(peer_.dir());
		prog_.AddDirector(pool_.dir());
		zt::host::ClearProbeChanges();
		zt::host::ClearBackendRecords();
		zt::host::SetListenSockets({});
	}
	// Declaration order matters: pool_ is built from the directors of origin_ and peer_, and
	// calls_ from prog_. Destruction runs the other way, so the program ends while the backends
	// and the probe it was given still exist.
	Backend origin_{"origin"}, peer_{"peer"};
	LoadBalancer pool_{"pool", {origin_.dir(), peer_.dir()}};
	struct zrt_backend_probe probe_ = TestProbe();
	Program prog_{"probe_test"};
	Calls calls_{prog_};
};

TEST_F(ProbeProxyTest, TableInOrderWithoutEvent)
{
	// Comparing whole vectors checks the order as well as the names, so a function added, dropped
	// or moved in the table fails here.
	EXPECT_EQ(ProbeProxy().Members(),
		  (std::vector<std::string>{"override", "global_override", "set_token", "is_probe",
					    "backend", "self", "skip_health_check", "force_fresh",
					    "timeout", "interval"}));
	EXPECT_EQ(ProbeProxy().event(), nullptr);
}

TEST_F(ProbeProxyTest, MisuseFailsTheTaskWithItsText)
{
	const auto *o = origin_.dir(), *pe = peer_.dir(), *lb = pool_.dir();
	const auto *p = &probe_;
	struct Case {
		const char *what;
		unsigned method;
		// Gets its Calls and Task as arguments because each row runs on its own program, not on
		// the fixture's.
		std::function<void(Calls &, Task &)> call;
		const char *failure;
	} cases[] = {
	    {"override in recv", ZCL_MET_RECV, [&](Calls &c, Task &t) { c.Override(t, o, p, pe); },
	     "probe_proxy: Can only be called in zcl_init"},
	    {"override in fini", ZCL_MET_FINI, [&](Calls &c, Task &t) { c.Override(t, o, p, pe); },
	     "probe_proxy: Can only be called in zcl_init"},
	    {"global_override in recv", ZCL_MET_RECV,
	     [&](Calls &c, Task &t) { c.GlobalOverride(t, pe); },
	     "probe_proxy: Can only be called in zcl_init"},
	    {"set_token in backend_fetch", ZCL_MET_BACKEND_FETCH,
	     [&](Calls &c, Task &t) { c.SetToken(t, "s3cret"); },
	     "probe_proxy: Can only be called in zcl_init"},
	    {"override without probe", kInit,
	     [&](Calls &c, Task &t) { c.Override(t, o, nullptr, pe); },
	     "probe_proxy: Must specify a backend, probe and new location for the probe"},
	    {"override without backend", kInit,
	     [&](Calls &c, Task &t) { c.Override(t, nullptr, p, pe); },
	     "probe_proxy: Must specify a backend, probe and new location for the probe"},
	    {"override without new location", kInit,
	     [&](Calls &c, Task &t) { c.Override(t, o, p, nullptr); },
	     "probe_proxy: Must specify a backend, probe and new location for the probe"},
	    {"override of a director", kInit, [&](Calls &c, Task &t) { c.Override(t, lb, p, pe); },
	     "probe_proxy: Must pass in a backend not a director"},
	    {"override onto a director", kInit, [&](Calls &c, Task &t) { c.Override(t, o, p, lb); },
	     "probe_proxy: Must pass in a backend not a director"},
	    {"global_override without backend", kInit,
	     [&](Calls &c, Task &t) { c.GlobalOverride(t, nullptr); },
	     "probe_proxy: Must pass in a backend"},
	    {"global_override with a director", kInit,
	     [&](Calls &c, Task &t) { c.GlobalOverride(t, lb); },
	     "probe_proxy: Must pass in a backend not a director"},
	    {"override after global_override", kInit,
	     [&](Calls &c, Task &t) {
		     // This call is valid and leaves its setting in the program, so the single failure
		     // expected for the row has to come from the override after it.
		     c.GlobalOverride(t, pe);
		     c.Override(t, o, p, pe);
	     },
	     "probe_proxy: Cannot use override and global_override at the same time"},
	    {"empty token", kInit, [&](Calls &c, Task &t) { c.SetToken(t, ""); },
	     "probe_proxy: Must pass in a non-empty token"},
	    {"no token", kInit, [&](Calls &c, Task &t) { c.SetToken(t, nullptr); },
	     "probe_proxy: Must pass in a non-empty token"},
	    {"is_probe in init", kInit, [&](Calls &c, Task &t) { EXPECT_FALSE(c.IsProbe(t)); },
	     "Cannot be called in zcl_init or zcl_fini"},
	    {"timeout in fini", ZCL_MET_FINI,
	     [&](Calls &c, Task &t) { EXPECT_EQ(c.Timeout(t), 2.0); },
	     "Cannot be called in zcl_init or zcl_fini"},
	    {"interval in init", kInit, [&](Calls &c, Task &t) { EXPECT_EQ(c.Interval(t), 5.0); },
	     "Cannot be called in zcl_init or zcl_fini"},
	    {"skip_health_check in recv", ZCL_MET_RECV,
	     [&](Calls &c, Task &t) { c.SkipHealthCheck(t); },
	     "probe_proxy: Can only be called in zcl_backend_fetch"},
	    {"force_fresh in backend_response", ZCL_MET_BACKEND_RESPONSE,
	     [&](Calls &c, Task &t) { c.ForceFresh(t); },
	     "probe_proxy: Can only be called in zcl_backend_fetch"},
	    {"backend with empty name", ZCL_MET_RECV,
	     [&](Calls &c, Task &t) { EXPECT_EQ(c.Backend(t, ""), nullptr); },
	     "probe_proxy: Must pass in a non-empty backend name"},
	    {"self with empty name", ZCL_MET_RECV,
	     [&](Calls &c, Task &t) { EXPECT_EQ(c.Self(t, ""), nullptr); },
	     "probe_proxy: Must pass in a non-empty backend name"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// A new program per row keeps the global_override of one row from making an override in a
		// later row fail with the wrong text.
		Program prog("misuse");
		prog.Import(ProbeProxy());
		Calls calls{prog};
		Task task(c.method, Task::kDefaultWorkspace, &prog);
		c.call(calls, task);
		// Stops the test before failures()[0] is read from an empty list. The exact count also
		// catches a call that reports its misuse twice.
		ASSERT_EQ(task.failures().size(), 1u);
		EXPECT_EQ(task.failures()[0], c.failure);
	}
	// SetUp cleared the record, so a refused call that had moved a probe anyway would show up
	// here.
	EXPECT_TRUE(zt::host::ProbeChanges().empty());
}

TEST_F(ProbeProxyTest, OverrideMovesTheProbeOntoTheNewLocationsPool)
{
	Task init(kInit, Task::kDefaultWorkspace, &prog_);
	// Has the same contents as probe_, so the records below can only be matched by address.
	struct zrt_backend_probe second = TestProbe();
	calls_.Override(init, origin_.dir(), &probe_, peer_.dir());
	// A backend already probed has that probe stopped first.
	calls_.Override(init, origin_.dir(), &second, peer_.dir());
	EXPECT_FALSE(init.failed());
	// The two overrides leave three records in this order: insert of probe_, remove of probe_,
	// insert of second. A missing or late remove changes the count or the order.
	const auto changes = zt::host::ProbeChanges();
	ASSERT_EQ(changes.size(), 3u);
	EXPECT_EQ(changes[0].kind, ProbeChange::kInsert);
	EXPECT_EQ(changes[0].backend, "origin");
	EXPECT_EQ(changes[0].probe, &probe_);
	// The record names origin as the backend but carries peer's pool: the probe still belongs to
	// origin and only the pool it uses has moved.
	EXPECT_EQ(changes[0].pool, BackendOf(peer_.dir())->pool);
	EXPECT_EQ(changes[1].kind, ProbeChange::kRemove);
	EXPECT_EQ(changes[1].probe, &probe_);
	EXPECT_EQ(changes[2].kind, ProbeChange::kInsert);
	EXPECT_EQ(changes[2].probe, &second);
	// global_override does not look back at earlier overrides.
	calls_.GlobalOverride(init, peer_.dir());
	// The opposite order is an error, as the misuse row "override after global_override" checks.
	EXPECT_FALSE(init.failed());
}

TEST(ProbeProxyProgram, SendingSideStateEndsWithTheProgram)
{
	Backend peer("peer");
	struct zcl *zcl = nullptr;
	{
		// The inner block ends the program before the fini record is read; without it the check at
		// the end would run too early.
		Program prog("sending");
		prog.Import(ProbeProxy());
		zcl = prog.zcl();
		Calls calls{prog};
		Task init(kInit, Task::kDefaultWorkspace, &prog);
		calls.SetToken(init, "s3cret");
		calls.GlobalOverride(init, peer.dir());
		EXPECT_FALSE(init.failed());
		const auto state = zt::host::ProbeProxyOf(zcl);
		// Must be an ASSERT, since reading through an empty optional below would be undefined.
		ASSERT_TRUE(state.has_value());
		EXPECT_EQ(state->pool, BackendOf(peer.dir())->pool);
		EXPECT_EQ(state->token, "s3cret");
		// The program's slot holds the same zcl pointer that ProbeProxyOf was asked with.
		EXPECT_EQ(prog.ModuleSlot(ProbeProxy())->priv, zcl);
	}
	const auto finis = zt::host::ProbeProxyFinis();
	ASSERT_FALSE(finis.empty());
	// The list is not cleared by this test and may name programs that ended earlier, so only the
	// last entry is compared.
	EXPECT_EQ(finis.back(), "sending");
}

// The receiving side: which requests count as a peer's proxied probe.
TEST_F(ProbeProxyTest, IsProbeOnlyForAVerifiedPeerProbe)
{
	// The rows expect true only when the program has a global_override, the marker is exactly
	// "true" in lower case, and a token, if one was set, matches in full. With no token set, a
	// token header makes no difference. The wrong tokens differ from "s3cret" in the last byte, by
	// one byte less and by one byte more, so a comparison that stops at the shorter length fails a
	// row.
	struct Case {
		bool proxied;       // global_override in zcl_init
		const char *token;  // set_token, nullptr for none
		std::vector<std::string> headers;
		bool probe;
	} cases[] = {
	    {false, nullptr, {"ZPP-probe-proxy: true"}, false},
	    {false, "s3cret", {"ZPP-probe-proxy: true", "ZPP-token: s3cret"}, false},
	    {true, nullptr, {"ZPP-probe-proxy: true"}, true},
	    {true, nullptr, {"ZPP-probe-proxy: true", "ZPP-token: anything"}, true},
	    {true, nullptr, {"ZPP-probe-proxy: false"}, false},
	    {true, nullptr, {"ZPP-probe-proxy: TRUE"}, false},
	    {true, nullptr, {}, false},
	    {true, "s3cret", {"ZPP-probe-proxy: true"}, false},
	    {true, "s3cret", {"ZPP-probe-proxy: true", "ZPP-token: s3crex"}, false},
	    {true, "s3cret", {"ZPP-probe-proxy: true", "ZPP-token: s3cre"}, false},
	    {true, "s3cret", {"ZPP-probe-proxy: true", "ZPP-token: s3crets"}, false},
	    {true, "s3cret", {"ZPP-probe-proxy: true", "ZPP-token: "}, false},
	    {true, "s3cret", {"ZPP-probe-proxy: true", "ZPP-token: s3cret"}, true},
	    {true, "s3cret", {"ZPP-probe-proxy: false", "ZPP-token: s3cret"}, false},
	};
	int row = 0;
	for (const Case &c : cases) {
		// The rows have no names, so a failure is reported with the row's index, counted from 0.
		SCOPED_TRACE(row++);
		Backend peer("peer");
		Program prog("receiving");
		prog.Import(ProbeProxy());
		Calls calls{prog};
		{
			// The init task ends with this block, so the tasks below see only what it stored in
			// the program.
			Task init(kInit, Task::kDefaultWorkspace, &prog);
			if (c.proxied)
				calls.GlobalOverride(init, peer.dir());
			if (c.token != nullptr)
				calls.SetToken(init, c.token);
			ASSERT_FALSE(init.failed());
		}
		Task client(ZCL_MET_RECV, Task::kDefaultWorkspace, &prog);
		// The same headers go into a client request and a backend request, because is_probe() has
		// to give the same answer from either side.
		Fetch fetch(ZCL_MET_BACKEND_FETCH, nullptr, Task::kDefaultWorkspace, &prog);
		for (const std::string &h : c.headers) {
			client.req().Add(h);
			fetch.bereq().Add(h);
		}
		EXPECT_EQ(calls.IsProbe(client), c.probe);
		EXPECT_EQ(calls.IsProbe(fetch), c.probe);
		EXPECT_FALSE(client.failed());
	}
}

TEST_F(ProbeProxyTest, BackendByHeaderOnlyForAVerifiedProbe)
{
	{
		Task init(kInit, Task::kDefaultWorkspace, &prog_);
		// With both a global_override and a token in place, a marker alone is not enough: the row
		// that sends "ZPP-probe-proxy: true" without a token must give nullptr.
		calls_.GlobalOverride(init, peer_.dir());
		calls_.SetToken(init, "s3cret");
	}
	struct Case {
		std::vector<std::string> headers;
		const char *name;  // the argument, nullptr when left out
		const struct director *want;
	} cases[] = {
	    // A named backend needs no probe.
	    {{}, "origin", origin_.dir()},
	    {{}, "pool", pool_.dir()},
	    {{}, "unknown", nullptr},
	    {{}, nullptr, nullptr},
	    // A client cannot choose a backend by header.
	    {{"ZPP-backend-name: origin"}, nullptr, nullptr},
	    {{"ZPP-probe-proxy: true", "ZPP-backend-name: origin"}, nullptr, nullptr},
	    {{"ZPP-probe-proxy: true", "ZPP-token: wrong", "ZPP-backend-name: origin"},
	     nullptr,
	     nullptr},
	    {{"ZPP-probe-proxy: true", "ZPP-token: s3cret", "ZPP-backend-name: origin"},
	     nullptr,
	     origin_.dir()},
	    {{"ZPP-probe-proxy: true", "ZPP-token: s3cret"}, nullptr, nullptr},
	    {{"ZPP-probe-proxy: true", "ZPP-token: s3cret", "ZPP-backend-name: nope"},
	     nullptr,
	     nullptr},
	    // An argument wins over the header.
	    {{"ZPP-probe-proxy: true", "ZPP-token: s3cret", "ZPP-backend-name: origin"},
	     "peer",
	     peer_.dir()},
	};
	int row = 0;
	for (const Case &c : cases) {
		SCOPED_TRACE(row++);
		Task client(ZCL_MET_RECV, Task::kDefaultWorkspace, &prog_);
		for (const std::string &h : c.headers)
			client.req().Add(h);
		// An unknown name or a missing header gives nullptr and leaves the task running. Only an
		// empty argument is an error, as the misuse table checks.
		EXPECT_EQ(calls_.Backend(client, c.name), c.want);
		EXPECT_FALSE(client.failed());
	}
}

TEST_F(ProbeProxyTest, TimingHeaders)
{
	// Text that is no duration, such as "soon", an empty value or "5x" with its unknown unit,
	// falls back to the default. Zero and negative durations are returned as they are, so "-3s"
	// gives -3.0.
	struct Case {
		const char *header;  // nullptr: absent
		double timeout;
	} cases[] = {
	    {nullptr, 2.0}, {"10s", 10.0}, {"250ms", 0.25}, {"1m", 60.0}, {"-3s", -3.0},
	    {"0s", 0.0},    {"soon", 2.0}, {"", 2.0},       {"5x", 2.0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.header == nullptr ? "(absent)" : c.header);
		Task client(ZCL_MET_RECV, Task::kDefaultWorkspace, &prog_);
		Fetch fetch(ZCL_MET_BACKEND_FETCH, nullptr, Task::kDefaultWorkspace, &prog_);
		if (c.header != nullptr) {
			client.req().Add(std::string("ZPP-timeout: ") + c.header);
			client.req().Add(std::string("ZPP-interval: ") + c.header);
			// The fetch gets no ZPP-interval header, so its interval() has to stay at 5.0 in every
			// row, which shows that the two functions read different headers.
			fetch.bereq().Add(std::string("ZPP-timeout: ") + c.header);
		}
		// A timeout of 2.0 is taken as the sign that the default was used, and the default
		// interval is 5.0. So "soon" expects 2.0 and 5.0, while "250ms" expects 0.25 for both. A
		// row with the header "2s" would break this shortcut, as interval() would then be expected
		// to give 5.0 for a valid value.
		const double interval = c.timeout == 2.0 ? 5.0 : c.timeout;
		EXPECT_EQ(calls_.Timeout(client), c.timeout);
		EXPECT_EQ(calls_.Interval(client), interval);
		EXPECT_EQ(calls_.Timeout(fetch), c.timeout);
		EXPECT_EQ(calls_.Interval(fetch), 5.0);
		EXPECT_FALSE(client.failed());
	}
}

TEST_F(ProbeProxyTest, FetchFlags)
{
	Fetch fetch(ZCL_MET_BACKEND_FETCH, nullptr, Task::kDefaultWorkspace, &prog_);
	EXPECT_EQ(fetch.busyobj()->skip_health, 0u);
	EXPECT_EQ(fetch.busyobj()->force_fresh, 0u);
	calls_.SkipHealthCheck(fetch);
	EXPECT_EQ(fetch.busyobj()->skip_health, 1u);
	// Checked between the two calls, so a function that set the other's flag, or both, would be
	// caught.
	EXPECT_EQ(fetch.busyobj()->force_fresh, 0u);
	calls_.ForceFresh(fetch);
	EXPECT_EQ(fetch.busyobj()->force_fresh, 1u);
	EXPECT_FALSE(fetch.failed());
}

TEST_F(ProbeProxyTest, SelfPicksTheFirstPlainListener)
{
	struct Case {
		// Each listener is a name and an address, then a flag that is set for the socket path, a
		// flag that is set for the "tls" one, and a protocol text. A plain listener leaves the
		// last three at their defaults.
		std::vector<ListenSocket> listeners;
		const char *name;                             // the argument, nullptr when left out
		const char *backend, *hosthdr, *ipv4, *ipv6;  // nullptr backend: none
	} cases[] = {
	    {{{"proxied", "192.0.2.1:80", false, false, "PROXY"}, {"plain", "192.0.2.2:8080"}},
	     nullptr,
	     "probe_proxy.plain",
	     "192.0.2.2:8080",
	     "192.0.2.2",
	     ""},
	    {{{"tls", "192.0.2.1:443", false, true}, {"sock", "/run/zt.sock", true}},
	     nullptr,
	     nullptr,
	     nullptr,
	     nullptr,
	     nullptr},
	    {{}, nullptr, nullptr, nullptr, nullptr, nullptr},
	    {{{"v6", "[2001:db8::7]:80"}},
	     nullptr,
	     "probe_proxy.v6",
	     "[2001:db8::7]:80",
	     "",
	     "2001:db8::7"},
	    {{{"a", "192.0.2.1:80"}, {"b", "192.0.2.2:81"}},
	     "b",
	     "probe_proxy.b",
	     "192.0.2.2:81",
	     "192.0.2.2",
	     ""},
	    {{{"a", "192.0.2.1:80"}, {"b", "192.0.2.2:81"}},
	     "c",
	     nullptr,
	     nullptr,
	     nullptr,
	     nullptr},
	    {{{"a", "192.0.2.1:80", false, false, "PROXY"}},
	     "a",
	     nullptr,
	     nullptr,
	     nullptr,
	     nullptr},
	};
	int row = 0;
	for (const Case &c : cases) {
		SCOPED_TRACE(row++);
		// Cleared for each row so that the size of MadeBackends() counts this row's backend alone.
		zt::host::ClearBackendRecords();
		zt::host::SetListenSockets(c.listeners);
		// A self backend is found again within its program, so a new program per row makes sure
		// that none is left from the row before.
		Program prog("self");
		prog.Import(ProbeProxy());
		Calls calls{prog};
		Task client(ZCL_MET_RECV, Task::kDefaultWorkspace, &prog);
		const struct director *dir = calls.Self(client, c.name);
		// Finding no usable listener is not a failure. This holds as well when the named listener
		// exists but is not plain, as in the last row.
		EXPECT_FALSE(client.failed());
		if (c.backend == nullptr) {
			EXPECT_EQ(dir, nullptr);
			EXPECT_TRUE(MadeBackends().empty());
			continue;
		}
		ASSERT_NE(dir, nullptr);
		// The name is "probe_proxy." followed by the listener's name, so listener "b" gives
		// "probe_proxy.b".
		EXPECT_STREQ(dir->zcl_name, c.backend);
		// Made once; later calls find it.
		EXPECT_EQ(calls.Self(client, c.name), dir);
		const auto made = MadeBackends();
		ASSERT_EQ(made.size(), 1u);
		EXPECT_EQ(made[0].zcl_name, c.backend);
		// The host header keeps the listener's address as written, while the address fields drop
		// the port and the brackets: "[2001:db8::7]:80" becomes "2001:db8::7" in ipv6_addr. The
		// field of the other address family is expected to be empty.
		EXPECT_EQ(made[0].hosthdr, c.hosthdr);
		EXPECT_EQ(made[0].ipv4_addr, c.ipv4);
		EXPECT_EQ(made[0].ipv6_addr, c.ipv6);
		EXPECT_EQ(made[0].probe_url, "");
		EXPECT_EQ(made[0].zcl, prog.zcl());
		// Comes after the last use of dir and while the row's program and task still exist, as the
		// call needs the task's context.
		RetireBackend(client, dir);
	}
}

TEST_F(ProbeProxyTest, SelfWithoutWorkspace)
{
	zt::host::SetListenSockets({{"plain", "192.0.2.2:8080"}});
	Task client(ZCL_MET_RECV, Task::kDefaultWorkspace, &prog_);
	// Leaves 8 bytes, too few for self(). The checks below expect one failure and no backend made,
	// so the shortage has to be noticed before the host is asked for one.
	client.WsLeave(8);
	EXPECT_EQ(calls_.Self(client), nullptr);
	ASSERT_EQ(client.failures().size(), 1u);
	EXPECT_EQ(client.failures()[0], "Out of workspace");
	EXPECT_TRUE(MadeBackends().empty());
}

TEST_F(ProbeProxyTest, ProbesOverrideOntoTheSelfBackendsPool)
{
	zt::host::SetListenSockets({{"plain", "192.0.2.2:8080"}});
	Task init(kInit, Task::kDefaultWorkspace, &prog_);
	// self() may be called in init, and has to come before the override, which takes its result as
	// the new location.
	const struct director *self = calls_.Self(init);
	ASSERT_NE(self, nullptr);
	// Without this check the pool comparison below could pass with two null pointers.
	ASSERT_NE(BackendOf(self)->pool, nullptr);
	calls_.Override(init, origin_.dir(), &probe_, self);
	EXPECT_FALSE(init.failed());
	const auto changes = zt::host::ProbeChanges();
	ASSERT_EQ(changes.size(), 1u);
	EXPECT_EQ(changes[0].pool, BackendOf(self)->pool);
	// Retired last, because the comparison above still reads the pool through self.
	RetireBackend(init, self);
}

}  // namespace
}  // namespace probe_proxy_test
