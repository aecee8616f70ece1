// The resolver module through its function table: the state a task keeps, the texts
// error() gives, and forward-confirmed lookups against dnsmasq in a private namespace.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dns/dns_env.h"
#include "host/zcl.h"
#include "host/zsa.h"
#include "zmod_resolver_if.h"
#include "zt_host.h"

namespace resolver_test {
namespace {

using zt::host::Fetch;
using zt::host::Module;
using zt::host::Task;

constexpr const char *kNoPrevious = "RSV: No previous complete call to resolve";

const Module &Resolver()
{
	return Module::LoadOnce(ZT_MODULE_RESOLVER, "resolver");
}

struct SuckaddrFree {
	void operator()(struct suckaddr *sa) const { free(sa); }
};
using Ip = std::unique_ptr<struct suckaddr, SuckaddrFree>;

Ip MakeIp(const std::string &text)
{
	if (text.find(':') != std::string::npos) {
		struct sockaddr_in6 s6;
		memset(&s6, 0, sizeof s6);
		s6.sin6_family = AF_INET6;
		EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &s6.sin6_addr), 1) << text;
		return Ip(ZSA_Malloc(&s6, sizeof s6));
	}
	struct sockaddr_in s4;
	memset(&s4, 0, sizeof s4);
	s4.sin_family = AF_INET;
	s4.sin_port = htons(4711);
	EXPECT_EQ(inet_pton(AF_INET, text.c_str(), &s4.sin_addr), 1) << text;
	return Ip(ZSA_Malloc(&s4, sizeof s4));
}

// The three functions over one task's slot.
class Calls {
public:
	explicit Calls(Task &task) : task_(task), slot_(task.Slot(&key_)) {}
	// resolve() of `ip`, or of the client's address when null.
	bool Resolve(ZCL_IP ip = nullptr, bool given = false)
	{
		zmod_resolve_arg a = {};
		a.priv_task = slot_;
		a.valid_ip = given;
		a.ip = ip;
		return Resolver().Fn<td_resolver_resolve>("resolve")(task_.ctx(), &a) != 0;
	}
	bool ResolveIp(const Ip &ip) { return Resolve(ip.get(), true); }
	const char *Domain()
	{
		return Resolver().Fn<td_resolver_domain>("domain")(task_.ctx(), slot_);
	}
	std::string DomainText()
	{
		const char *d = Domain();
		return d == nullptr ? "(none)" : d;
	}
	std::string Error()
	{
		const char *e = Resolver().Fn<td_resolver_error>("error")(task_.ctx(), slot_);
		return e == nullptr ? "(none)" : e;
	}

private:
	Task &task_;
	// PRIV_TASK slots are keyed by address; one key stands for the module's one slot.
	const char key_ = 0;
	struct zmod_priv *slot_;
};

TEST(ResolverLoad, LoadsWithItsJsonLibraryNeeded)
{
	std::string error;
	auto module = Module::Load(ZT_MODULE_RESOLVER, "resolver", &error);
	ASSERT_NE(module, nullptr) << error;
	EXPECT_EQ(module->Members(), (std::vector<std::string>{"resolve", "domain", "error"}));
	EXPECT_EQ(module->event(), nullptr);
	// Kept as a needed library although unused: loaded with the module.
	void *json = dlopen("libzjson.so", RTLD_NOW | RTLD_NOLOAD);
	EXPECT_NE(json, nullptr) << "libzjson.so was not loaded with the module";
	if (json != nullptr)
		dlclose(json);
}

TEST(ResolverState, BeforeAnyResolve)
{
	Task task(ZCL_MET_RECV);
	Calls calls(task);
	EXPECT_EQ(calls.DomainText(), "(none)");
	EXPECT_EQ(calls.Error(), kNoPrevious);
	EXPECT_FALSE(task.failed());
}

TEST(ResolverState, NoClientAddress)
{
	Task task(ZCL_MET_RECV);
	Calls calls(task);
	EXPECT_FALSE(calls.Resolve());
	EXPECT_EQ(calls.Error(), "RSV: IP is not set");
	EXPECT_EQ(calls.DomainText(), "(none)");
	EXPECT_FALSE(task.failed());
}

TEST(ResolverState, ExhaustedWorkspaceFailsTheTaskOnce)
{
	Task task(ZCL_MET_RECV);
	Calls calls(task);
	task.WsLeave(8);
	EXPECT_FALSE(calls.Resolve());
	EXPECT_EQ(calls.DomainText(), "(none)");
	EXPECT_EQ(calls.Error(), kNoPrevious);
	ASSERT_TRUE(task.failed());
	EXPECT_EQ(task.failures().front(), "resolver.rsv_init: Out of workspace");
}

// dnsmasq answering for the zone "rsv.test" and its reverse names:
//   dual.rsv.test  192.0.2.20 and 2001:db8::20 (PTR for both)
//   web.rsv.test   192.0.2.40 (PTR)
//   192.0.2.10 -> other.rsv.test, which resolves to 192.0.2.11 only
//   192.0.2.30 -> gone.rsv.test, which has no address
//   192.0.2.99 has no PTR
//   192.0.2.50 and 192.0.2.51 have PTRs holding their own address as text ("192.0.2.50",
//   and the single-number form "3221226035")
//   192.0.2.60.rsv.test  192.0.2.60 (PTR): a name that only begins like an address
class ResolverDnsTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		namespace env = zt::testing::dns;
		if (!env::Dnsmasq::Problem().empty())
			GTEST_SKIP() << "DNS tests skipped: " << env::Dnsmasq::Problem();
		env::SetHostsFile("127.0.0.1 localhost\n");
		env::SetNsswitchFile("hosts: files dns\n");
		dnsmasq_ = std::make_unique<env::Dnsmasq>(
		    std::vector<std::string>{"--local=/rsv.test/", "--local=/2.0.192.in-addr.arpa/",
					     "--local=/8.b.d.0.1.0.0.2.ip6.arpa/",
					     "--host-record=dual.rsv.test,192.0.2.20,2001:db8::20",
					     "--host-record=web.rsv.test,192.0.2.40",
					     "--host-record=other.rsv.test,192.0.2.11",
					     "--host-record=192.0.2.60.rsv.test,192.0.2.60",
					     "--ptr-record=10.2.0.192.in-addr.arpa,other.rsv.test",
					     "--ptr-record=30.2.0.192.in-addr.arpa,gone.rsv.test",
					     "--ptr-record=50.2.0.192.in-addr.arpa,192.0.2.50",
					     "--ptr-record=51.2.0.192.in-addr.arpa,3221226035"});
		// Ready when it answers.
		for (int i = 0; i < 100; i++) {
			Task task(ZCL_MET_RECV);
			if (Calls(task).ResolveIp(MakeIp("192.0.2.40")))
				return;
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
		}
		FAIL() << "dnsmasq did not answer";
	}
	std::unique_ptr<zt::testing::dns::Dnsmasq> dnsmasq_;
};

TEST_F(ResolverDnsTest, ClientAddressOutcomes)
{
	struct Case {
		const char *client;
		bool verified;
		const char *domain;
		const char *error;
	} cases[] = {
	    {"192.0.2.40", true, "web.rsv.test", "(none)"},
	    {"192.0.2.99", false, "(none)", "RSV: Reverse DNS lookup failed"},
	    {"192.0.2.10", false, "(none)",
	     "RSV: Reverse DNS lookup could not be forward confirmed"},
	    {"192.0.2.30", false, "(none)", "RSV: Forward DNS lookup failed"},
	    // The name has an IPv4 and an IPv6 address; either one confirms it.
	    {"2001:db8::20", true, "dual.rsv.test", "(none)"},
	    {"192.0.2.20", true, "dual.rsv.test", "(none)"},
	    // A reverse name that is an address text forward-resolves to itself without
	    // naming anything: whoever runs the reverse zone can set one.
	    {"192.0.2.50", false, "(none)", "RSV: Reverse DNS lookup failed"},
	    {"192.0.2.51", false, "(none)", "RSV: Reverse DNS lookup failed"},
	    {"192.0.2.60", true, "192.0.2.60.rsv.test", "(none)"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.client);
		Task task(ZCL_MET_RECV);
		task.SetClientIp(MakeIp(c.client).get());
		Calls calls(task);
		EXPECT_EQ(calls.Resolve(), c.verified);
		EXPECT_EQ(calls.DomainText(), c.domain);
		EXPECT_EQ(calls.Error(), c.error);
		EXPECT_FALSE(task.failed());
	}
}

TEST_F(ResolverDnsTest, ExplicitAddressInABackendTask)
{
	Task client(ZCL_MET_RECV);
	client.SetClientIp(MakeIp("192.0.2.99").get());
	Fetch fetch(ZCL_MET_BACKEND_FETCH, &client);
	Calls calls(fetch);
	EXPECT_TRUE(calls.ResolveIp(MakeIp("192.0.2.40")));
	EXPECT_EQ(calls.DomainText(), "web.rsv.test");
	// Without the argument, the client's address (which has no name).
	EXPECT_FALSE(calls.Resolve());
	EXPECT_EQ(calls.Error(), "RSV: Reverse DNS lookup failed");
}

TEST_F(ResolverDnsTest, SecondCallReplacesTheOutcome)
{
	Task task(ZCL_MET_RECV);
	Calls calls(task);
	EXPECT_TRUE(calls.ResolveIp(MakeIp("192.0.2.40")));
	EXPECT_FALSE(calls.ResolveIp(MakeIp("192.0.2.10")));
	EXPECT_EQ(calls.DomainText(), "(none)");
	EXPECT_EQ(calls.Error(), "RSV: Reverse DNS lookup could not be forward confirmed");
	EXPECT_TRUE(calls.ResolveIp(MakeIp("2001:db8::20")));
	EXPECT_EQ(calls.DomainText(), "dual.rsv.test");
}

TEST_F(ResolverDnsTest, EarlierDomainTextSurvivesALaterResolve)
{
	Task task(ZCL_MET_RECV);
	Calls calls(task);
	ASSERT_TRUE(calls.ResolveIp(MakeIp("192.0.2.20")));
	const char *first = calls.Domain();
	ASSERT_NE(first, nullptr);
	ASSERT_TRUE(calls.ResolveIp(MakeIp("192.0.2.40")));
	EXPECT_STREQ(first, "dual.rsv.test");
	EXPECT_STREQ(calls.Domain(), "web.rsv.test");
	// No room for the copy: the task fails and there is no name.
	task.WsLeave(0);
	EXPECT_EQ(calls.Domain(), nullptr);
	ASSERT_TRUE(task.failed());
	EXPECT_EQ(task.failures().back(), "resolver.rsv_init: Out of workspace");
}

}  // namespace
}  // namespace resolver_test
