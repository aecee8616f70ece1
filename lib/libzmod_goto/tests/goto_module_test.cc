// The module through its function table: where dns_backend() may run, how its arguments
// name a domain, and the lifecycle of permanent, cached and transient domains under the
// program's refresh threads. Hosts are IP literals, which resolve without DNS.
#include "goto_module_fixture.h"
#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "load_check.h"

namespace goto_module_test {
namespace {

class GotoModule : public ::testing::Test {
protected:
	void SetUp() override
	{
		zt::host::ClearBackendRecords();
		zt::host::ClearGlobalLog();
	}
};

TEST(GotoLoad, LoadsWithRtldNow)
{
	EXPECT_NE(zt::testing::LoadNow(ZT_MODULE_GOTO), nullptr);
	std::string error;
	EXPECT_NE(Module::Load(ZT_MODULE_GOTO, "goto", &error), nullptr) << error;
}

// The defaults ZCL fills in, for the object and the function alike: host names are
// verified on TLS unless the program says otherwise.
TEST(GotoLoad, DeclaredDefaults)
{
	const std::string json = Mod().data()->json;
	const char *const args[] = {
	    R"(["STRING","s",null])",
	    R"(["STRING","port","\"\""])",
	    R"(["STRING","host_header","\"\""])",
	    R"(["DURATION","connect_timeout","0"])",
	    R"(["DURATION","first_byte_timeout","0"])",
	    R"(["DURATION","between_bytes_timeout","0"])",
	    R"(["DURATION","last_byte_timeout","0"])",
	    R"(["PROBE","probe",null,{"optional":true}])",
	    R"(["INT","max_connections","0"])",
	    R"(["BOOL","ssl","false"])",
	    R"(["BOOL","ssl_sni","true"])",
	    R"(["BOOL","ssl_verify_peer","true"])",
	    R"(["BOOL","ssl_verify_host","true"])",
	    R"(["ENUM","ip_version","all",{"enum":["all","ipv4","ipv6"]}])",
	    R"(["DURATION","ttl","10"])",
	    R"(["ENUM","ttl_rule","force",{"enum":["abide","force","morethan","lessthan"]}])",
	    R"(["ACL","acl",null,{"optional":true}])",
	    R"(["ENUM","ignore_update","never",{"enum":["onerror","onempty","never"]}])",
	    R"(["STRING","certificate","\"\""])",
	    R"(["ENUM","port_rule","abide",{"enum":["abide","force"]}])",
	    R"(["STRING","extra_string","\"\""])",
	};
	std::string all;
	for (const char *a : args)
		all += std::string(all.empty() ? "" : ",") + a;
	size_t first = json.find(all);
	ASSERT_NE(first, std::string::npos) << json;
	EXPECT_NE(json.find(all, first + 1), std::string::npos);  // the function's too
	EXPECT_EQ(std::size(args), 21u);                          // with PRIV_* aside, 22 - s
}

TEST_F(GotoModule, DnsBackendOnlyInBackendPipeAndConnect)
{
	const struct {
		unsigned method;
		bool allowed;
	} rows[] = {
	    {ZCL_MET_RECV, false},
	    {ZCL_MET_DELIVER, false},
	    {ZCL_MET_HASH, false},
	    {ZCL_MET_PIPE, true},
	    {ZCL_MET_CONNECT, true},
	    {ZCL_MET_BACKEND_FETCH, true},
	    {ZCL_MET_BACKEND_RESPONSE, true},
	    {ZCL_MET_BACKEND_ERROR, true},
	    {ZCL_MET_ZHA_INTERNAL, true},
	};
	// The host refuses to compile a call where the description does not allow it, so the
	// declared subroutines must be the ones the function serves.
	const unsigned declared = Mod().Restriction("dns_backend");
	EXPECT_EQ(Mod().Restriction("dns_director_backend"), 0u);
	GotoProgram p;
	for (const auto &r : rows) {
		SCOPED_TRACE(r.method);
		EXPECT_EQ((declared & r.method) != 0, r.allowed);
		Task task(r.method, Task::kDefaultWorkspace, &p.program);
		ZCL_BACKEND be = p.Call(task, "192.0.2.1");
		EXPECT_EQ(be != nullptr, r.allowed);
		EXPECT_EQ(task.failed(), !r.allowed);
		if (!r.allowed) {
			EXPECT_EQ(task.failures().at(0),
				  "Error: goto.dns_backend() can only be called from "
				  "zcl_backend_*, zcl_pipe, or zcl_connect");
		}
	}
}

TEST_F(GotoModule, BadArgumentsFailTheTask)
{
	GotoProgram p;
	Fetch f(ZCL_MET_BACKEND_FETCH, nullptr, Task::kDefaultWorkspace, &p.program);
	EXPECT_EQ(p.Call(f, static_cast<const char *>(nullptr)), nullptr);
	EXPECT_EQ(f.failures().at(0), "parsing failed");
	Fetch g(ZCL_MET_BACKEND_FETCH, nullptr, Task::kDefaultWorkspace, &p.program);
	auto a = Defaults<BackendArgs>("192.0.2.1");
	a.ttl = -1;
	EXPECT_EQ(p.Call(g, a), nullptr);
	EXPECT_EQ(g.failures().at(0), "parsing failed");
}

// A TTL is a refresh period: below 0 it is refused, and so is one that is no number, which
// would make every refresh due at once and keep a worker resolving the name without pause.
TEST_F(GotoModule, TtlMustBeAPeriodOfZeroOrMore)
{
	const double inf = std::numeric_limits<double>::infinity();
	const struct {
		double ttl;
		bool accepted;
	} rows[] = {
	    {0, true},     {-1e-9, false}, {-1, false},
	    {-inf, false}, {inf, true},    {std::numeric_limits<double>::quiet_NaN(), false},
	};
	GotoProgram p;
	for (const auto &r : rows) {
		SCOPED_TRACE(r.ttl);
		Fetch f(ZCL_MET_BACKEND_FETCH, nullptr, Task::kDefaultWorkspace, &p.program);
		auto a = Defaults<BackendArgs>("192.0.2.1");
		a.ttl = r.ttl;
		EXPECT_EQ(p.Call(f, a) != nullptr, r.accepted);
		EXPECT_EQ(f.failures(), r.accepted ? std::vector<std::string>{}
						   : std::vector<std::string>{"parsing failed"});
	}
}

// A permanent director whose TTL is no number is refused with the program's initialisation
// instead of being refreshed over and over.
TEST_F(GotoModule, NotANumberTtlFailsInitialisation)
{
	struct zmod_goto_dns_director *d = nullptr;
	GotoProgram p(
	    [&](ZRT_CTX ctx) {
		    auto a = Defaults<DirectorArgs>("192.0.2.5:8080");
		    a.ttl = std::numeric_limits<double>::quiet_NaN();
		    a.priv_zcl = p.slot();
		    Mod().Fn<td_goto_dns_director__init>("dns_director__init")(ctx, &d, "dn", &a);
	    },
	    [&] { Mod().Fn<td_goto_dns_director__fini>("dns_director__fini")(&d); });
	EXPECT_EQ(p.load, -1);
	EXPECT_EQ(p.program.load_error(), "parsing failed");
	if (p.load == 0) {
		p.program.Warm();
		std::this_thread::sleep_for(std::chrono::milliseconds(300));
		EXPECT_LE(GlobalLines("revalidated"), 1) << "refreshed in a loop";
		p.program.Cold();
		p.program.Discard();
	}
}

TEST_F(GotoModule, LogsWhatItLooksFor)
{
	GotoProgram p;
	Fetch f(ZCL_MET_BACKEND_FETCH, nullptr, Task::kDefaultWorkspace, &p.program);
	auto a = Defaults<BackendArgs>("http://www.example/x");
	a.ssl = 1;
	a.ttl = 0;
	a.ttl_rule = Mod().Enum("abide");
	ZCL_BACKEND be = p.Call(f, a);
	ASSERT_NE(be, nullptr);
	EXPECT_STREQ(be->zcl_name, "goto.(http://www.example:80)");
	EXPECT_EQ(f.LogTexts(SLT_ZCL_Log),
		  (std::vector<std::string>{
		      "zmod-goto: parsing (http://www.example/x)",
		      "zmod-goto: TTL = 0 with a TTL_Rule other than force reverts to a TTL_Rule "
		      "of force",
		      "zmod-goto: looking for host=www.example, port=80, https=false",
		      "zmod-goto: no entry, creating a transient one"}));
}

// Which calls share a cached domain.
TEST_F(GotoModule, SameConfigurationSameDirector)
{
	GotoProgram p;
	Fetch f(ZCL_MET_BACKEND_FETCH, nullptr, Task::kDefaultWorkspace, &p.program);
	auto base = Defaults<BackendArgs>("192.0.2.1");
	ZCL_BACKEND first = p.Call(f, base);
	using Change = void (*)(BackendArgs *);
	const struct {
		Change change;
		bool same;
	} rows[] = {
	    {[](BackendArgs *) {}, true},
	    {[](BackendArgs *a) { a->ssl_sni = 0; }, true},  // no TLS: the word stays 0
	    {[](BackendArgs *a) { a->max_connections = 3; }, false},
	    {[](BackendArgs *a) { a->ssl = 1; }, false},
	    {[](BackendArgs *a) { a->extra_string = "x"; }, false},
	    {[](BackendArgs *a) { a->ttl = 11; }, false},
	};
	for (const auto &r : rows) {
		auto a = base;
		r.change(&a);
		EXPECT_EQ(p.Call(f, a) == first, r.same);
	}
	// With TLS, SNI tells domains apart; each is found again.
	auto tls = base;
	tls.ssl = 1;
	auto nosni = tls;
	nosni.ssl_sni = 0;
	ZCL_BACKEND t1 = p.Call(f, tls), t2 = p.Call(f, nosni);
	EXPECT_NE(t1, t2);
	EXPECT_EQ(p.Call(f, tls), t1);
	EXPECT_EQ(p.Call(f, nosni), t2);
	// TTL 0: a new transient domain every time.
	auto once = base;
	once.ttl = 0;
	EXPECT_NE(p.Call(f, once), p.Call(f, once));
}

// A permanent director with TTL 0 is resolved once; its backend stays until the object
// goes.
TEST_F(GotoModule, PermanentTtlZeroResolvedOnce)
{
	struct zmod_goto_dns_director *d = nullptr;
	GotoProgram p(
	    [&](ZRT_CTX ctx) {
		    auto a = Defaults<DirectorArgs>("192.0.2.5:8080");
		    a.ttl = 0;
		    a.priv_zcl = p.slot();
		    Mod().Fn<td_goto_dns_director__init>("dns_director__init")(ctx, &d, "dd", &a);
	    },
	    [&] { Mod().Fn<td_goto_dns_director__fini>("dns_director__fini")(&d); });
	ASSERT_EQ(p.load, 0);
	p.program.Warm();
	Task t(ZCL_MET_BACKEND_FETCH, Task::kDefaultWorkspace, &p.program);
	ZCL_BACKEND dir =
	    Mod().Fn<td_goto_dns_director_backend>("dns_director_backend")(t.ctx(), d);
	Fetch f(ZCL_MET_BACKEND_FETCH, nullptr, Task::kDefaultWorkspace, &p.program);
	const struct director *be = f.Resolve(dir);
	ASSERT_NE(be, nullptr);
	EXPECT_STREQ(be->zcl_name,
		     "goto.00000000.(192.0.2.5).(http://192.0.2.5:8080).(ttl:0.000000)");
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	EXPECT_EQ(zt::host::MadeBackends().size(), 1u);
	EXPECT_EQ(GlobalLines("revalidated"), 0);
	p.program.Cold();
	p.program.Discard();
	EXPECT_EQ(Events(zt::host::BackendEvent::kDeleted), 1);
}

TEST_F(GotoModule, ParseFailureFailsInitialisation)
{
	struct zmod_goto_dns_director *d = nullptr;
	GotoProgram p(
	    [&](ZRT_CTX ctx) {
		    auto a = Defaults<DirectorArgs>(nullptr);
		    a.priv_zcl = p.slot();
		    Mod().Fn<td_goto_dns_director__init>("dns_director__init")(ctx, &d, "bad", &a);
	    },
	    [&] { Mod().Fn<td_goto_dns_director__fini>("dns_director__fini")(&d); });
	EXPECT_EQ(p.load, -1);
	EXPECT_EQ(p.program.load_error(), "parsing failed");
}

// A cached domain that nobody asks for again goes one refresh after its last use; a later
// call makes a new one.
TEST_F(GotoModule, CachedDomainDroppedAfterLastUse)
{
	GotoProgram p;
	p.program.Warm();
	auto a = Defaults<BackendArgs>("192.0.2.7");
	a.ttl = 0.1;
	{
		Fetch f(ZCL_MET_BACKEND_FETCH, nullptr, Task::kDefaultWorkspace, &p.program);
		ASSERT_NE(f.Resolve(p.Call(f, a)), nullptr);
	}
	// The line goes out before the domain's backends are retired.
	EXPECT_TRUE(WaitFor([] {
		return GlobalLines("destroying http://192.0.2.7:80") == 1 &&
		       Events(zt::host::BackendEvent::kDeleted) == 1;
	}));
	Fetch g(ZCL_MET_BACKEND_FETCH, nullptr, Task::kDefaultWorkspace, &p.program);
	ASSERT_NE(g.Resolve(p.Call(g, a)), nullptr);
	const auto lines = g.LogTexts(SLT_ZCL_Log);
	EXPECT_NE(
	    std::find(lines.begin(), lines.end(), "zmod-goto: no entry, creating a cached one"),
	    lines.end());
}

// A transient domain's backend goes when its task ends.
TEST_F(GotoModule, TransientRetiredAtTaskEnd)
{
	GotoProgram p;
	p.program.Warm();
	auto a = Defaults<BackendArgs>("[2001:db8::7]:81");
	a.ttl = 0;
	{
		Fetch f(ZCL_MET_BACKEND_FETCH, nullptr, Task::kDefaultWorkspace, &p.program);
		const struct director *be = f.Resolve(p.Call(f, a));
		ASSERT_NE(be, nullptr);
		EXPECT_EQ(zt::host::MadeBackends().at(0).ipv6_suckaddr, "2001:db8::7:81");
		EXPECT_EQ(Events(zt::host::BackendEvent::kDeleted), 0);
	}
	EXPECT_TRUE(WaitFor([] { return Events(zt::host::BackendEvent::kDeleted) == 1; }));
}

TEST_F(GotoModule, ColdProgramAndRewarm)
{
	GotoProgram p;
	p.program.Warm();
	Fetch f(ZCL_MET_BACKEND_FETCH, nullptr, Task::kDefaultWorkspace, &p.program);
	ZCL_BACKEND dir = p.Call(f, "192.0.2.8");
	ASSERT_NE(f.Resolve(dir), nullptr);
	p.program.Cold();
	EXPECT_EQ(f.Resolve(dir), nullptr);
	EXPECT_EQ(f.LogTexts(SLT_ZCL_Log).back(),
		  "zmod-goto: goto.(http://192.0.2.8:80) could not resolve host");
	// Warming again joins the old dispatcher, which released its program reference.
	p.program.Warm();
	EXPECT_EQ(p.program.ZclRefsTaken(), 2);
	EXPECT_EQ(p.program.ZclRefs(), 1);
	EXPECT_NE(f.Resolve(dir), nullptr);
}

// Everything a program made goes with it (ASan reports what does not).
TEST_F(GotoModule, DiscardFreesEverything)
{
	zt::host::SetBackendZsmNeed(8000);  // two backends to a cluster
	{
		struct zmod_goto_dns_director *d = nullptr;
		GotoProgram p(
		    [&](ZRT_CTX ctx) {
			    auto a = Defaults<DirectorArgs>("192.0.2.9");
			    a.priv_zcl = p.slot();
			    Mod().Fn<td_goto_dns_director__init>("dns_director__init")(ctx, &d,
										       "dd", &a);
		    },
		    [&] { Mod().Fn<td_goto_dns_director__fini>("dns_director__fini")(&d); });
		p.program.Warm();
		for (const char *s : {"192.0.2.10", "192.0.2.11", "[2001:db8::10]"}) {
			Fetch f(ZCL_MET_BACKEND_FETCH, nullptr, Task::kDefaultWorkspace,
				&p.program);
			auto a = Defaults<BackendArgs>(s);
			ASSERT_NE(f.Resolve(p.Call(f, a)), nullptr);
			a.ttl = 0;
			ASSERT_NE(f.Resolve(p.Call(f, a)), nullptr);
		}
		EXPECT_GE(zt::host::LiveZsmClusters(), 2);
	}
	EXPECT_EQ(zt::host::LiveMadeBackends(), 0);
	EXPECT_EQ(zt::host::LiveZsmClusters(), 0);
	zt::host::SetBackendZsmNeed(400);
}

}  // namespace
}  // namespace goto_module_test
