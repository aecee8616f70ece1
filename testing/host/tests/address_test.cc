// Socket addresses by their parts and compared without ports, single literals, the task's
// client and server addresses, and resolver entries answering pass after pass.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"
#include "hex.h"

namespace zt::host {
namespace {

using zt::testing::Hex;

// "address port", as a module prints one.
std::string Text(const struct suckaddr *sa)
{
	char a[64], p[16];
	ZTCP_name(sa, a, sizeof a, p, sizeof p);
	return std::string(a) + " " + p;
}

TEST(Address, PartsReadBackFromEachFamily)
{
	struct Case {
		const char *text;
		unsigned port;
		int family;
		const char *bytes;
		unsigned sockaddr_len;
	} cases[] = {
	    {"192.0.2.1", 80, AF_INET, "c0000201", 16},
	    {"0.0.0.0", 0, AF_INET, "00000000", 16},
	    {"255.255.255.255", 65535, AF_INET, "ffffffff", 16},
	    {"10.0.0.1", 256, AF_INET, "0a000001", 16},
	    {"2001:db8::1", 443, AF_INET6, "20010db8000000000000000000000001", 28},
	    {"::", 1, AF_INET6, "00000000000000000000000000000000", 28},
	    {"::ffff:192.0.2.1", 8080, AF_INET6, "00000000000000000000ffffc0000201", 28},
	};
	Task t(ZCL_MET_RECV);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		ZCL_IP ip = Ip(c.text, c.port);
		EXPECT_EQ(ZSA_Sane(ip), 1);
		EXPECT_EQ(ZSA_Get_Proto(ip), c.family);
		EXPECT_EQ(ZSA_Port(ip), c.port);
		const unsigned char *bytes = nullptr;
		EXPECT_EQ(ZSA_GetPtr(ip, &bytes), c.family);
		EXPECT_EQ(Hex(bytes, c.family == AF_INET ? 4 : 16), c.bytes);
		unsigned len = 0;
		const struct sockaddr *sa = ZSA_Get_Sockaddr(ip, &len);
		EXPECT_EQ(len, c.sockaddr_len);
		EXPECT_EQ(sa->sa_family, c.family);
		// The system address is one the system takes back as it is.
		struct suckaddr *again = ZSA_Malloc(sa, len);
		ASSERT_NE(again, nullptr);
		EXPECT_EQ(ZSA_Compare(again, ip), 0);
		free(again);
		char name[64];
		ASSERT_EQ(getnameinfo(sa, len, name, sizeof name, nullptr, 0, NI_NUMERICHOST), 0);
		EXPECT_STREQ(name, c.text);
		EXPECT_STREQ(ZRT_IP_string(t.ctx(), ip), c.text) << "no port";
		EXPECT_EQ(Text(ip), std::string(c.text) + " " + std::to_string(c.port));
	}
}

TEST(Address, IpRecordsLiveForTheProcessOnePerTextAndPort)
{
	ZCL_IP a = Ip("192.0.2.5", 80);
	EXPECT_EQ(Ip("192.0.2.5", 80), a);
	EXPECT_NE(Ip("192.0.2.5", 81), a);
	EXPECT_EQ(ZSA_Compare_IP(Ip("192.0.2.5", 81), a), 0);
	EXPECT_EQ(ZSA_Port(Ip("192.0.2.5")), 0u);
}

TEST(Address, CompareIpOrdersFamiliesThenBytesAndIgnoresPorts)
{
	struct Case {
		const char *a;
		unsigned port_a;
		const char *b;
		unsigned port_b;
		int sign;
	} cases[] = {
	    {"192.0.2.1", 80, "192.0.2.1", 443, 0},
	    {"192.0.2.1", 80, "192.0.2.2", 80, -1},
	    // Bytes in network order: a host-order integer would put 10.0.0.0 first.
	    {"10.0.0.0", 0, "9.255.255.255", 0, 1},
	    {"0.0.0.1", 0, "1.0.0.0", 0, -1},
	    {"255.255.255.255", 0, "::", 0, -1},
	    {"::", 0, "0.0.0.0", 0, 1},
	    {"::ffff:192.0.2.1", 0, "192.0.2.1", 0, 1},
	    {"2001:db8::1", 1, "2001:db8::1", 2, 0},
	    {"2001:db8::1", 0, "2001:db8::2", 0, -1},
	    {"2001:db8::1:0", 0, "2001:db8::ff", 0, 1},
	    {"fe80::", 0, "2001:db8::", 0, 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
		ZCL_IP a = Ip(c.a, c.port_a), b = Ip(c.b, c.port_b);
		EXPECT_EQ(ZSA_Compare_IP(a, b), c.sign);
		EXPECT_EQ(ZSA_Compare_IP(b, a), -c.sign);
		if (c.sign == 0 && c.port_a != c.port_b) {
			EXPECT_NE(ZSA_Compare(a, b), 0) << "the port still tells the two apart";
		}
	}
}

TEST(Address, SaneOnlyForTheHostsInternetRecords)
{
	EXPECT_EQ(ZSA_Sane(nullptr), 0);
	EXPECT_EQ(ZSA_Sane(Ip("192.0.2.1")), 1);
	EXPECT_EQ(ZSA_Sane(Ip("::1")), 1);
	struct suckaddr zeroed = {};
	EXPECT_EQ(ZSA_Sane(&zeroed), 0);
	struct suckaddr unix_family = *Ip("192.0.2.1");
	unix_family.sa.sa_family = AF_UNIX;
	EXPECT_EQ(ZSA_Sane(&unix_family), 0);
	struct suckaddr cleared = *Ip("::1");
	cleared.magic = 0;
	EXPECT_EQ(ZSA_Sane(&cleared), 0);
}

TEST(Address, ResolveOneTakesLiteralsOnlyAndHonoursTheFamily)
{
	struct Case {
		const char *host;
		const char *port;
		int family;
		int flags;
		const char *expect;  // "address port", NULL when refused
	} cases[] = {
	    {"192.0.2.7", "80", AF_UNSPEC, AI_NUMERICHOST, "192.0.2.7 80"},
	    {"192.0.2.7", nullptr, AF_UNSPEC, AI_NUMERICHOST, "192.0.2.7 0"},
	    {"192.0.2.7", "65535", AF_UNSPEC, 0, "192.0.2.7 65535"},
	    {"2001:db8::7", "443", AF_UNSPEC, AI_NUMERICHOST, "2001:db8::7 443"},
	    {"::ffff:192.0.2.7", nullptr, AF_UNSPEC, AI_NUMERICHOST, "::ffff:192.0.2.7 0"},
	    {"192.0.2.7", nullptr, AF_INET, AI_NUMERICHOST, "192.0.2.7 0"},
	    {"192.0.2.7", nullptr, AF_INET6, AI_NUMERICHOST, nullptr},
	    {"2001:db8::7", nullptr, AF_INET, AI_NUMERICHOST, nullptr},
	    {"localhost", "80", AF_UNSPEC, 0, nullptr},
	    {"localhost", nullptr, AF_UNSPEC, AI_NUMERICHOST, nullptr},
	    {"host.example", nullptr, AF_UNSPEC, 0, nullptr},
	    {"", nullptr, AF_UNSPEC, AI_NUMERICHOST, nullptr},
	    {"192.0.2.256", nullptr, AF_UNSPEC, AI_NUMERICHOST, nullptr},
	    {"192.0.2.7 ", nullptr, AF_UNSPEC, AI_NUMERICHOST, nullptr},
	    {"192.0.2.7", "not-a-port-x", AF_UNSPEC, AI_NUMERICHOST, nullptr},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.host) + " " + (c.port ? c.port : "(none)"));
		struct suckaddr *sa =
		    ZSS_ResolveOne(c.host, c.port, c.family, SOCK_STREAM, c.flags);
		if (c.expect == nullptr) {
			EXPECT_EQ(sa, nullptr);
		} else {
			ASSERT_NE(sa, nullptr);
			EXPECT_EQ(ZSA_Sane(sa), 1);
			EXPECT_EQ(Text(sa), c.expect);
		}
		free(sa);
	}
}

TEST(Address, ATaskKeepsItsOwnCopiesOfItsAddresses)
{
	Task a(ZCL_MET_RECV), b(ZCL_MET_DELIVER);
	EXPECT_EQ(ZRT_r_client_ip(a.ctx()), nullptr) << "none until set";
	EXPECT_EQ(ZRT_r_server_ip(a.ctx()), nullptr);
	a.SetClientIp(Ip("192.0.2.10", 40000));
	a.SetServerIp(Ip("192.0.2.1", 80));
	b.SetClientIp(Ip("2001:db8::10", 40001));
	ZCL_IP client = ZRT_r_client_ip(a.ctx());
	ASSERT_NE(client, nullptr);
	EXPECT_NE(client, Ip("192.0.2.10", 40000)) << "a copy";
	EXPECT_EQ(ZSA_Compare(client, Ip("192.0.2.10", 40000)), 0);
	EXPECT_EQ(Text(ZRT_r_server_ip(a.ctx())), "192.0.2.1 80");
	EXPECT_EQ(Text(ZRT_r_client_ip(b.ctx())), "2001:db8::10 40001");
	EXPECT_EQ(ZRT_r_server_ip(b.ctx()), nullptr);

	// A context a module built reaches the same task's addresses.
	struct zrt_ctx built = {};
	built.magic = ZRT_CTX_MAGIC;
	built.ws = a.ws();
	EXPECT_EQ(ZRT_r_client_ip(&built), client);

	Fetch fetch(ZCL_MET_BACKEND_FETCH, &a);
	EXPECT_EQ(Text(ZRT_r_client_ip(fetch.ctx())), "192.0.2.10 40000");
	a.SetClientIp(nullptr);
	EXPECT_EQ(ZRT_r_client_ip(a.ctx()), nullptr);
	EXPECT_EQ(Text(ZRT_r_client_ip(fetch.ctx())), "192.0.2.10 40000") << "the fetch's own copy";
	Fetch alone;
	EXPECT_EQ(ZRT_r_client_ip(alone.ctx()), nullptr);
}

TEST(Address, IpStringIsAWorkspaceCopyOrNothingWhenItDoesNotFit)
{
	ZCL_IP ip = Ip("192.168.100.200", 8080);  // 15 characters and the terminator
	struct Case {
		unsigned left;
		bool fits;
	} cases[] = {{64, true}, {16, true}, {15, false}, {0, false}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.left);
		Task t(ZCL_MET_RECV);
		t.WsLeave(c.left);
		const char *text = ZRT_IP_string(t.ctx(), ip);
		EXPECT_EQ(WS_Overflowed(t.ws()) != 0, !c.fits);
		if (!c.fits) {
			EXPECT_EQ(text, nullptr);
			continue;
		}
		ASSERT_NE(text, nullptr);
		EXPECT_STREQ(text, "192.168.100.200");
		EXPECT_GE(text, t.ws()->s);
		EXPECT_LT(text, t.ws()->e);
	}
}

TEST(AddressDeathTest, MisuseEndsTheProcessNamingTheService)
{
	struct zrt_ctx off = {};
	off.magic = ZRT_CTX_MAGIC;
	EXPECT_DEATH(ZRT_r_client_ip(&off), "ZRT_r_client_ip.*off-task");
	EXPECT_DEATH(ZRT_r_server_ip(&off), "ZRT_r_server_ip.*off-task");
	EXPECT_DEATH(ZRT_IP_string(&off, Ip("192.0.2.1")), "ZRT_IP_string.*off-task");
	EXPECT_DEATH(Ip("localhost"), "\"localhost\" is none");
	EXPECT_DEATH(Ip("192.0.2.1", 65536), "16 bits");
	struct suckaddr zeroed = {};
	EXPECT_DEATH(ZSA_Port(&zeroed), "magic");
	EXPECT_DEATH(ZSA_Compare_IP(Ip("::1"), &zeroed), "magic");
	EXPECT_DEATH(
	    {
		    Task t(ZCL_MET_RECV);
		    t.SetClientIp(&zeroed);
	    },
	    "socket-address record");
}

// Every call of `host` and `port` as ZSS_resolver answers it: "address port" lines, or
// "error: <text>".
std::vector<std::string> Resolve(const char *host, const char *port, int *result = nullptr)
{
	std::vector<std::string> out;
	const char *err = nullptr;
	const int r = ZSS_resolver(
	    host, port,
	    [](void *priv, const struct suckaddr *sa) {
		    static_cast<std::vector<std::string> *>(priv)->push_back(Text(sa));
		    return 0;
	    },
	    &out, &err);
	if (result != nullptr)
		*result = r;
	if (r < 0)
		out.push_back(std::string("error: ") + (err ? err : "(none)"));
	return out;
}

using Lines = std::vector<std::string>;

class ResolverPasses : public ::testing::Test {
protected:
	void TearDown() override { ClearResolverTable(); }
};

TEST_F(ResolverPasses, AnEntryAnswersPassAfterPassAndRepeatsTheLast)
{
	SetResolverPasses("s3.test", "443",
			  {{{"192.0.2.1", "2001:db8::1"}},
			   {{}, EAI_AGAIN},
			   {{"192.0.2.1", "192.0.2.1"}},
			   {{}},
			   {{"192.0.2.3"}}});
	const std::string again = std::string("error: ") + gai_strerror(EAI_AGAIN);
	const Lines expected[] = {
	    {"192.0.2.1 443", "2001:db8::1 443"},
	    {again},
	    {"192.0.2.1 443", "192.0.2.1 443"},  // duplicates are handed on as they come
	    {},
	    {"192.0.2.3 443"},
	    {"192.0.2.3 443"},
	    {"192.0.2.3 443"},
	};
	int call = 0;
	for (const Lines &want : expected) {
		int r = 0;
		EXPECT_EQ(Resolve("s3.test", "443", &r), want) << "call " << call;
		EXPECT_EQ(r, want.size() == 1 && want[0] == again ? -1 : 0) << "call " << call;
		call++;
	}
}

TEST_F(ResolverPasses, EntriesByPortComeBeforeTheEntryForEveryPort)
{
	SetResolverPasses("api.test", "", {{{"192.0.2.10"}}, {{"192.0.2.11"}}});
	SetResolverPasses("api.test", "8443", {{{"2001:db8::8"}}});
	EXPECT_EQ(Resolve("api.test", "8443"), Lines{"2001:db8::8 8443"});
	EXPECT_EQ(Resolve("api.test", "80"), Lines{"192.0.2.10 80"});
	EXPECT_EQ(Resolve("api.test", nullptr), Lines{"192.0.2.11 0"}) << "its own second pass";
	EXPECT_EQ(Resolve("api.test", "8443"), Lines{"2001:db8::8 8443"});

	// Replacing an entry starts its passes over; the others keep their place.
	SetResolverPasses("api.test", "", {{{"192.0.2.12"}}, {{"192.0.2.13"}}});
	EXPECT_EQ(Resolve("api.test", "81"), Lines{"192.0.2.12 81"});

	// Only a port's own entry: other ports find no entry, and a name is no literal.
	SetResolverPasses("port-only.test", "443", {{{"192.0.2.20"}}});
	const Lines refused = Resolve("port-only.test", "80");
	ASSERT_EQ(refused.size(), 1u);
	EXPECT_EQ(refused[0].rfind("error: ", 0), 0u) << refused[0];
}

TEST_F(ResolverPasses, TheTableAnswersOnlyFromItsEntriesAndLiterals)
{
	SetResolverPasses("one.test", "", {{{"192.0.2.1"}}});
	EXPECT_EQ(Resolve("198.51.100.1", "80"), Lines{"198.51.100.1 80"});
	const Lines name = Resolve("localhost", "80");
	ASSERT_EQ(name.size(), 1u);
	EXPECT_EQ(name[0].rfind("error: ", 0), 0u) << "no lookup outside the process";
	// A pass holding a name fails as that name would.
	SetResolverPasses("bad.test", "", {{{"192.0.2.1", "not-a-literal.test"}}});
	const Lines bad = Resolve("bad.test", "80");
	ASSERT_EQ(bad.size(), 1u);
	EXPECT_EQ(bad[0].rfind("error: ", 0), 0u) << bad[0];
	// A whole table replaces every entry with a one-pass one.
	SetResolverTable({{"two.test", {"192.0.2.2"}}});
	EXPECT_EQ(Resolve("two.test", "80"), Lines{"192.0.2.2 80"});
	EXPECT_EQ(Resolve("two.test", "80"), Lines{"192.0.2.2 80"});
	EXPECT_EQ(Resolve("one.test", "80").size(), 1u);
	EXPECT_EQ(Resolve("one.test", "80")[0].rfind("error: ", 0), 0u)
	    << "gone with the old table";
}

TEST(ResolverPassesDeathTest, AnEntryNeedsAPass)
{
	EXPECT_DEATH(SetResolverPasses("none.test", "", {}), "at least one pass");
}

// Threads share one entry's passes: each pass but the last answers exactly one call,
// and each thread sees them in order; an entry of its own gives each thread its passes
// exactly in order.
TEST(AddressThreads, ResolverPassesAreTakenOnceEachAcrossThreads)
{
	constexpr int kThreads = 8, kCalls = 40, kPasses = 25;
	std::vector<ResolverPass> shared;
	for (int i = 0; i < kPasses; i++)
		shared.push_back({{"10.0.0." + std::to_string(i)}});
	SetResolverPasses("shared.test", "", shared);
	for (int t = 0; t < kThreads; t++)
		SetResolverPasses("own" + std::to_string(t) + ".test", "",
				  {{{"192.0.2.1"}}, {{}, EAI_FAIL}, {{"192.0.2.2", "192.0.2.2"}}});
	std::vector<std::vector<int>> seen(kThreads);
	std::vector<std::string> faults(kThreads);
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++)
		threads.emplace_back([t, &seen, &faults] {
			const std::string own = "own" + std::to_string(t) + ".test";
			const Lines want[] = {{"192.0.2.1 80"},
					      {std::string("error: ") + gai_strerror(EAI_FAIL)},
					      {"192.0.2.2 80", "192.0.2.2 80"}};
			for (int i = 0; i < kCalls; i++) {
				const Lines got = Resolve("shared.test", "80");
				int last = -1;
				if (got.size() != 1 ||
				    sscanf(got[0].c_str(), "10.0.0.%d", &last) != 1)
					faults[t] +=
					    "shared answered " + std::to_string(got.size()) + "; ";
				seen[t].push_back(last);
				if (Resolve(own.c_str(), "80") != want[i < 2 ? i : 2])
					faults[t] +=
					    "own pass " + std::to_string(i) + " out of order; ";
			}
		});
	for (auto &th : threads)
		th.join();
	std::vector<int> count(kPasses, 0);
	for (int t = 0; t < kThreads; t++) {
		EXPECT_EQ(faults[t], "") << "thread " << t;
		for (size_t i = 1; i < seen[t].size(); i++)
			EXPECT_LE(seen[t][i - 1], seen[t][i]) << "thread " << t << " went back";
		for (int pass : seen[t])
			if (pass >= 0 && pass < kPasses)
				count[pass]++;
	}
	for (int i = 0; i + 1 < kPasses; i++)
		EXPECT_EQ(count[i], 1) << "pass " << i;
	EXPECT_EQ(count[kPasses - 1], kThreads * kCalls - (kPasses - 1));
	ClearResolverTable();
}

}  // namespace
}  // namespace zt::host
