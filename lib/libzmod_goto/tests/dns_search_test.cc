// Searches in the private DNS namespace against the scripted server: literals, services,
// DNS and hosts file in each order, SRV expansion, malformed replies, the counters and
// the answer cache's TTL rules.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <resolv.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dns/dns_env.h"
#include "goto_dns.h"
#include "goto_dns_util.h"
#include "zeltrop/ztim.h"
#include "zt_host.h"

namespace goto_dns_test {
namespace {

namespace env = zt::testing::dns;
using env::Behaviour;
using env::kA;
using env::kAAAA;
using env::kCname;
using env::kSrv;

struct Result {
	int status;
	std::string text;
	double ttl = NAN;
	double tod = NAN;
};

class GotoSearchTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (!env::DnsEnvProblem().empty())
			GTEST_SKIP() << "DNS tests skipped: " << env::DnsEnvProblem();
		env::SetHostsFile("127.0.0.1 localhost\n");
		env::SetNsswitchFile("hosts: files dns\n");
		dns = std::make_unique<env::Responder>();
		zt::host::ResetMainCounters();
	}
	void TearDown() override
	{
		while (held_ > 0) {
			dns_srv_cache_free();
			held_--;
		}
	}
	// Keeps the cache between searches, as a loaded program does.
	void HoldCache()
	{
		dns_srv_cache_init();
		held_++;
	}
	Result Search(const char *name, int af = 0, const char *service = "80",
		      const char *ttl_rule = "abide", enum dns_nsswitch_conf order = NO_FILE,
		      const char *port_rule = "abide", double ttl = 10)
	{
		Result out;
		out.status = 99;
		std::unique_ptr<struct dns_response, ResponseFree> r(
		    dns_search(name, af, service, &out.status, ttl_rule, order, port_rule, ttl));
		out.text = Text(r.get());
		if (r != nullptr) {
			out.ttl = r->ttl;
			out.tod = r->tod;
		}
		return out;
	}
	int Queries(const std::string &name)
	{
		return dns->Queries(name, kA) + dns->Queries(name, kAAAA) +
		       dns->Queries(name, kSrv);
	}
	std::unique_ptr<env::Responder> dns;
	int held_ = 0;
};

TEST_F(GotoSearchTest, LiteralsAnswerAtOnce)
{
	struct {
		const char *name;
		int af;
		int status;
		const char *text;
	} cases[] = {
	    {"192.0.2.1", 0, 0, "A 192.0.2.1:80 p1 w1 ttl0\n"},
	    {"192.0.2.1", AF_INET, 0, "A 192.0.2.1:80 p1 w1 ttl0\n"},
	    {"192.0.2.1", AF_INET6, 4, ""},
	    {"2001:db8::1", 0, 0, "AAAA 2001:db8::1:80 p1 w1 ttl0\n"},
	    {"2001:db8::1", AF_INET6, 0, "AAAA 2001:db8::1:80 p1 w1 ttl0\n"},
	    {"2001:db8::1", AF_INET, 4, ""},
	};
	for (const auto &c : cases) {
		const double before = ZTIM_real();
		Result r = Search(c.name, c.af, "80", "abide", NO_FILE, "abide", 7);
		EXPECT_EQ(r.status, c.status) << c.name << " af " << c.af;
		EXPECT_EQ(r.text, c.text) << c.name << " af " << c.af;
		if (c.status == 0) {
			EXPECT_EQ(r.ttl, 7);
			EXPECT_GE(r.tod, before + 7);
			EXPECT_LE(r.tod, ZTIM_real() + 7);
		}
	}
	EXPECT_EQ(zt::host::MainCounters().goto_dns_lookups, 0u);
	EXPECT_EQ(dns->Queries("192.0.2.1", kA), 0);
}

TEST_F(GotoSearchTest, ServiceGivesThePort)
{
	struct {
		const char *service;
		int status;
		const char *text;
	} cases[] = {
	    {"80", 0, "A 192.0.2.1:80 p1 w1 ttl0\n"},
	    {"http", 0, "A 192.0.2.1:80 p1 w1 ttl0\n"},
	    {"https", 0, "A 192.0.2.1:443 p1 w1 ttl0\n"},
	    {"1", 0, "A 192.0.2.1:1 p1 w1 ttl0\n"},
	    {"65535", 0, "A 192.0.2.1:65535 p1 w1 ttl0\n"},
	    {"65536", 2, ""},
	    // Not wrapped around to 34463 and 80.
	    {"99999", 2, ""},
	    {"4294967376", 2, ""},
	    {"18446744073709551696", 2, ""},
	    {"-1", 2, ""},
	    {"080", 0, "A 192.0.2.1:80 p1 w1 ttl0\n"},
	    {" 80", 0, "A 192.0.2.1:80 p1 w1 ttl0\n"},
	    {"80 ", 2, ""},
	    {"0", 2, ""},
	    {"no-such-service", 2, ""},
	    {"", 2, ""},
	    {nullptr, 2, ""},
	};
	for (const auto &c : cases) {
		Result r = Search("192.0.2.1", 0, c.service);
		EXPECT_EQ(r.status, c.status) << (c.service ? c.service : "NULL");
		EXPECT_EQ(r.text, c.text) << (c.service ? c.service : "NULL");
	}
}

TEST_F(GotoSearchTest, HostNameBounds)
{
	EXPECT_EQ(Search(nullptr).status, 3);
	EXPECT_EQ(Search("").status, 3);
	const std::string longest(DNS_NAME_MAX, 'h');
	// Looked up (nothing found in the hosts file), not refused.
	EXPECT_EQ(Search(longest.c_str(), 0, "80", "abide", FILE_ONLY).status, -1);
	EXPECT_EQ(Search((longest + "h").c_str(), 0, "80", "abide", FILE_ONLY).status, 3);
	// The name is checked before the service.
	EXPECT_EQ(Search("", 0, "no-such-service").status, 3);
}

TEST_F(GotoSearchTest, AddressesOfTheWantedFamilies)
{
	dns->Set("web.test", kA, {{kA, "192.0.2.10", 300}, {kA, "192.0.2.11", 300}});
	dns->Set("web.test", kAAAA, {{kAAAA, "2001:db8::10", 200}});
	const std::string a = "A 192.0.2.10:80 p1 w1 ttl300\nA 192.0.2.11:80 p1 w1 ttl300\n";
	const std::string aaaa = "AAAA 2001:db8::10:80 p1 w1 ttl200\n";
	Result all = Search("web.test");
	EXPECT_EQ(all.status, 0);
	// Not sorted: DNS order, A before AAAA.
	EXPECT_EQ(all.text, a + aaaa);
	EXPECT_EQ(all.ttl, 300);
	EXPECT_EQ(Search("web.test", AF_INET).text, a);
	EXPECT_EQ(Search("web.test", AF_INET6).text, aaaa);
	dns->Set("v4only.test", kA, {{kA, "192.0.2.12", 300}});
	Result none = Search("v4only.test", AF_INET6);
	EXPECT_EQ(none.status, 4);
	EXPECT_EQ(none.text, "");
}

TEST_F(GotoSearchTest, EachLookupOrder)
{
	env::SetHostsFile("192.0.2.50 both.test\n192.0.2.51 hostsonly.test\n");
	dns->Set("both.test", kA, {{kA, "192.0.2.60", 300}});
	dns->Set("dnsonly.test", kA, {{kA, "192.0.2.61", 300}});
	const std::string hosts = "A 192.0.2.50:80 p0 w0 ttl0\n";
	const std::string dnsa = "A 192.0.2.60:80 p1 w1 ttl300\n";
	struct {
		enum dns_nsswitch_conf order;
		const char *name;
		int status;
		std::string text;
	} cases[] = {
	    {FILE_ONLY, "both.test", 0, hosts},
	    {FILE_FIRST, "both.test", 0, hosts},
	    {NO_FILE, "both.test", 0, dnsa},
	    {FILE_SECOND, "both.test", 0, dnsa},
	    {FILE_ONLY, "dnsonly.test", -1, ""},
	    {FILE_FIRST, "dnsonly.test", 0, "A 192.0.2.61:80 p1 w1 ttl300\n"},
	    {NO_FILE, "hostsonly.test", 1, ""},
	    {FILE_SECOND, "hostsonly.test", 0, "A 192.0.2.51:80 p0 w0 ttl0\n"},
	};
	for (const auto &c : cases) {
		Result r = Search(c.name, 0, "80", "abide", c.order);
		EXPECT_EQ(r.status, c.status) << c.name << " order " << c.order;
		EXPECT_EQ(r.text, c.text) << c.name << " order " << c.order;
	}
	// The order read from the system's file.
	env::SetNsswitchFile("hosts: dns [NOTFOUND=return] files\n");
	EXPECT_EQ(update_nsswitch_config(), FILE_SECOND);
	env::SetNsswitchFile("hosts: files\n");
	EXPECT_EQ(update_nsswitch_config(), FILE_ONLY);
}

TEST_F(GotoSearchTest, SrvTargetsSortedByPriorityWeightAndAddress)
{
	dns->Set("_http._tcp.test", kSrv,
		 {{kSrv, "20 1 8080 t1.test", 60}, {kSrv, "10 5 8081 t2.test", 60}});
	dns->Set("t1.test", kA, {{kA, "192.0.2.2", 300}, {kA, "192.0.2.1", 300}});
	dns->Set("t2.test", kA, {{kA, "192.0.2.4", 300}, {kA, "192.0.2.3", 300}});
	Result r = Search("_http._tcp.test");
	EXPECT_EQ(r.status, 0);
	// Entries carry the SRV record's TTL, priority and weight.
	EXPECT_EQ(r.text, "A 192.0.2.3:8081 p10 w5 ttl60\n"
			  "A 192.0.2.4:8081 p10 w5 ttl60\n"
			  "A 192.0.2.1:8080 p20 w1 ttl60\n"
			  "A 192.0.2.2:8080 p20 w1 ttl60\n");
	EXPECT_EQ(r.ttl, 60);

	dns->Set("_w._tcp.test", kSrv,
		 {{kSrv, "1 5 80 t1.test", 60},
		  {kSrv, "1 0 80 t2.test", 60},
		  {kSrv, "1 10 80 t3.test", 60}});
	dns->Set("t3.test", kAAAA, {{kAAAA, "2001:db8::3", 300}});
	EXPECT_EQ(Search("_w._tcp.test").text, "A 192.0.2.3:80 p1 w0 ttl60\n"
					       "A 192.0.2.4:80 p1 w0 ttl60\n"
					       "AAAA 2001:db8::3:80 p1 w10 ttl60\n"
					       "A 192.0.2.1:80 p1 w5 ttl60\n"
					       "A 192.0.2.2:80 p1 w5 ttl60\n");
	EXPECT_EQ(Search("_w._tcp.test", AF_INET6).text, "AAAA 2001:db8::3:80 p1 w10 ttl60\n");
}

// SRV records times their targets' addresses are bounded only by what the server sends:
// a search keeps entries up to its bound, in the order the answers give them, then sorts
// them, and counts the rest as dropped.
TEST_F(GotoSearchTest, SrvFanOutStopsAtTheBound)
{
	dns->Set("_f._tcp.test", kSrv,
		 {{kSrv, "20 1 8080 t1.test", 60},
		  {kSrv, "10 1 8081 t2.test", 60},
		  {kSrv, "30 1 8082 192.0.2.9", 60}});
	dns->Set("t1.test", kA, {{kA, "192.0.2.2", 300}, {kA, "192.0.2.1", 300}});
	dns->Set("t2.test", kA, {{kA, "192.0.2.4", 300}, {kA, "192.0.2.3", 300}});
	const struct {
		size_t max;
		size_t dropped;
		const char *text;
	} rows[] = {
	    {5, 0,
	     "A 192.0.2.3:8081 p10 w1 ttl60\n"
	     "A 192.0.2.4:8081 p10 w1 ttl60\n"
	     "A 192.0.2.1:8080 p20 w1 ttl60\n"
	     "A 192.0.2.2:8080 p20 w1 ttl60\n"
	     "A 192.0.2.9:8082 p30 w1 ttl60\n"},
	    {4, 1,
	     "A 192.0.2.3:8081 p10 w1 ttl60\n"
	     "A 192.0.2.4:8081 p10 w1 ttl60\n"
	     "A 192.0.2.1:8080 p20 w1 ttl60\n"
	     "A 192.0.2.2:8080 p20 w1 ttl60\n"},
	    // t2 answered 192.0.2.4 first, t1 192.0.2.2.
	    {3, 2,
	     "A 192.0.2.4:8081 p10 w1 ttl60\n"
	     "A 192.0.2.1:8080 p20 w1 ttl60\n"
	     "A 192.0.2.2:8080 p20 w1 ttl60\n"},
	    {1, 4, "A 192.0.2.2:8080 p20 w1 ttl60\n"},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.max);
		int status = 99;
		std::unique_ptr<struct dns_response, ResponseFree> r(dns_search_bounded(
		    "_f._tcp.test", 0, "80", &status, "abide", NO_FILE, "abide", 10, row.max));
		ASSERT_NE(r, nullptr);
		EXPECT_EQ(status, 0);
		EXPECT_EQ(Text(r.get()), row.text);
		EXPECT_EQ(r->dropped, row.dropped);
	}
	// The bound every director's search has: what a weighted pick counts in 16 bits.
	static_assert(DNS_SEARCH_MAX_ENTRIES == 65535u);
}

TEST_F(GotoSearchTest, PortRule)
{
	dns->Set("_s._tcp.test", kSrv,
		 {{kSrv, "10 1 8080 t.test", 60}, {kSrv, "20 1 8443 192.0.2.99", 60}});
	dns->Set("t.test", kA, {{kA, "192.0.2.7", 300}});
	// A literal target keeps the SRV port under either rule.
	EXPECT_EQ(Search("_s._tcp.test", 0, "80", "abide", NO_FILE, "abide").text,
		  "A 192.0.2.7:8080 p10 w1 ttl60\nA 192.0.2.99:8443 p20 w1 ttl60\n");
	EXPECT_EQ(Search("_s._tcp.test", 0, "80", "abide", NO_FILE, "force").text,
		  "A 192.0.2.7:80 p10 w1 ttl60\nA 192.0.2.99:8443 p20 w1 ttl60\n");
	// A literal of the other family is looked up as a name (and found nowhere).
	EXPECT_EQ(Search("_s._tcp.test", AF_INET6, "80", "abide", NO_FILE, "force").status, 4);
}

TEST_F(GotoSearchTest, SrvTargetDotAlone)
{
	dns->Set("_none._tcp.test", kSrv, {{kSrv, "0 0 0 .", 60}});
	Result r = Search("_none._tcp.test");
	EXPECT_EQ(r.status, 4);
	EXPECT_EQ(r.text, "");
	EXPECT_EQ(zt::host::MainCounters().goto_dns_lookup_fails, 1u);
}

TEST_F(GotoSearchTest, FailuresOfTheLookup)
{
	// Only aliases: records, but no address.
	for (uint16_t t : {kA, kAAAA, kSrv})
		dns->Set("alias.test", t, {{kCname, "elsewhere.test", 300}});
	Result alias = Search("alias.test");
	EXPECT_EQ(alias.status, 4);
	// One type fails, the others answer.
	dns->Set("half.test", kA, {}, Behaviour::ServFail);
	dns->Set("half.test", kAAAA, {{kAAAA, "2001:db8::5", 300}});
	EXPECT_EQ(Search("half.test").text, "AAAA 2001:db8::5:80 p1 w1 ttl300\n");
	// All three fail: a lookup error.
	for (uint16_t t : {kA, kAAAA, kSrv})
		dns->Set("down.test", t, {}, Behaviour::ServFail);
	EXPECT_EQ(Search("down.test").status, 1);
	EXPECT_EQ(Search("nxdomain.test").status, 1);
	// A truncated reply is asked again over TCP.
	dns->Set("big.test", kA, {{kA, "192.0.2.30", 300}}, Behaviour::Truncate);
	EXPECT_EQ(Search("big.test").text, "A 192.0.2.30:80 p1 w1 ttl300\n");
	EXPECT_GE(dns->TcpQueries(), 1);
}

TEST_F(GotoSearchTest, SilentServerCostsTheTimeout)
{
	dns->Set("quiet.test", kA, {}, Behaviour::Silence);
	dns->Set("quiet.test", kAAAA, {{kAAAA, "2001:db8::6", 300}});
	EXPECT_EQ(Search("quiet.test").text, "AAAA 2001:db8::6:80 p1 w1 ttl300\n");
}

// A resolver state that cannot be set up (no descriptor left to read resolv.conf with) is
// a lookup error, and the descriptors the process holds stay open: the state is all
// zeros then, and closing it would close descriptor 0, whatever that is by now.
TEST_F(GotoSearchTest, ResolverSetUpFailureClosesNoDescriptor)
{
	// A changed resolv.conf is read again by the next state set up in this process.
	FILE *conf = fopen("/etc/resolv.conf", "a");
	ASSERT_NE(conf, nullptr);
	fputs("# read again\n", conf);
	fclose(conf);
	int pipe_fds[2];
	ASSERT_EQ(pipe(pipe_fds), 0);
	const int saved_stdin = dup(0);
	ASSERT_GE(saved_stdin, 0);
	ASSERT_EQ(dup2(pipe_fds[0], 0), 0);
	struct stat before;
	ASSERT_EQ(fstat(0, &before), 0);

	// Every descriptor below the lowest free one is in use: a limit there refuses any new.
	const int lowest_free = open("/dev/null", O_RDONLY);
	ASSERT_GE(lowest_free, 0);
	close(lowest_free);
	struct rlimit old_limit;
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old_limit), 0);
	struct rlimit limit = old_limit;
	limit.rlim_cur = static_cast<rlim_t>(lowest_free);
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
	int status = 99;
	struct dns_response *r = dns_query("anything.test", &status);
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old_limit), 0);

	EXPECT_EQ(r, nullptr);
	EXPECT_EQ(status, 1);
	struct stat after {};
	EXPECT_EQ(fstat(0, &after), 0) << "descriptor 0 was closed";
	EXPECT_EQ(after.st_ino, before.st_ino);
	dns_response_free(r);
	dup2(saved_stdin, 0);
	close(saved_stdin);
	close(pipe_fds[0]);
	close(pipe_fds[1]);
}

// Records whose data is shorter or longer than their type's are skipped; the others kept.
TEST_F(GotoSearchTest, RecordsOfTheWrongLength)
{
	dns->Set(
	    "bad.test", kA,
	    {{kA, "192.0.2.40", 300, -1}, {kA, "192.0.2.41", 300}, {kA, "192.0.2.42", 300, 2}});
	dns->Set("bad.test", kAAAA,
		 {{kAAAA, "2001:db8::40", 300, -1}, {kAAAA, "2001:db8::41", 300, 1}});
	Result r = Search("bad.test");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.text, "A 192.0.2.41:80 p1 w1 ttl300\n");

	dns->Set("_bad._tcp.test", kSrv,
		 {{kSrv, "10 1 8080 .", 60, -1}, {kSrv, "20 1 8081 t.test", 60}});
	dns->Set("t.test", kA, {{kA, "192.0.2.43", 300}});
	EXPECT_EQ(Search("_bad._tcp.test").text, "A 192.0.2.43:8081 p20 w1 ttl60\n");
	dns->Set("_short._tcp.test", kSrv, {{kSrv, "10 1 8080 .", 60, -1}});
	EXPECT_EQ(Search("_short._tcp.test").status, 4);
}

TEST_F(GotoSearchTest, Counters)
{
	HoldCache();
	dns->Set("web.test", kA, {{kA, "192.0.2.10", 300}});
	Search("web.test");
	Search("web.test");
	Search("absent.test");
	const struct ZSC_main c = zt::host::MainCounters();
	EXPECT_EQ(c.goto_dns_lookups, 2u);
	EXPECT_EQ(c.goto_dns_cache_hits, 1u);
	EXPECT_EQ(c.goto_dns_lookup_fails, 1u);
	EXPECT_EQ(Queries("web.test"), 3);
}

// The cache's TTL rules: how long an answer is kept, and when a caller refuses it.
TEST_F(GotoSearchTest, AbideKeepsTheDnsTtl)
{
	HoldCache();
	dns->Set("web.test", kA, {{kA, "192.0.2.10", 300}});
	EXPECT_EQ(Search("web.test", 0, "80", "abide").ttl, 300);
	zt::host::AdvanceClock(299);
	EXPECT_EQ(Search("web.test", 0, "80", "abide").status, 0);
	EXPECT_EQ(Queries("web.test"), 3);
	zt::host::AdvanceClock(2);
	Search("web.test", 0, "80", "abide");
	EXPECT_EQ(Queries("web.test"), 6);
}

TEST_F(GotoSearchTest, ForceShorterThanDnsIsCachedForTheDnsTtl)
{
	HoldCache();
	dns->Set("web.test", kA, {{kA, "192.0.2.10", 300}});
	EXPECT_EQ(Search("web.test", 0, "80", "force", NO_FILE, "abide", 10).ttl, 10);
	for (int i = 0; i < 29; i++) {
		zt::host::AdvanceClock(10);
		EXPECT_EQ(Search("web.test", 0, "80", "force", NO_FILE, "abide", 10).status, 0);
	}
	EXPECT_EQ(Queries("web.test"), 3);
	EXPECT_EQ(zt::host::MainCounters().goto_dns_cache_hits, 29u);
	zt::host::AdvanceClock(11);
	Search("web.test", 0, "80", "force", NO_FILE, "abide", 10);
	EXPECT_EQ(Queries("web.test"), 6);
}

TEST_F(GotoSearchTest, LessthanWithDnsTtlZeroIsNotCached)
{
	HoldCache();
	dns->Set("zero.test", kA, {{kA, "192.0.2.10", 0}});
	// D counts as 1 s when the DNS TTL is 0.
	EXPECT_EQ(Search("zero.test", 0, "80", "lessthan", NO_FILE, "abide", 10).ttl, 1);
	Search("zero.test", 0, "80", "lessthan", NO_FILE, "abide", 10);
	EXPECT_EQ(Queries("zero.test"), 6);
	EXPECT_EQ(zt::host::MainCounters().goto_dns_cache_hits, 0u);
}

TEST_F(GotoSearchTest, HostsAnswerCachedOnlyForForceAndMorethan)
{
	HoldCache();
	env::SetHostsFile("192.0.2.50 local.test\n");
	struct {
		const char *rule;
		uint64_t lookups;
	} cases[] = {{"abide", 2}, {"lessthan", 2}, {"force", 1}, {"morethan", 1}};
	for (const auto &c : cases) {
		zt::host::ResetMainCounters();
		Result first = Search("local.test", 0, "80", c.rule, FILE_ONLY, "abide", 30);
		EXPECT_EQ(first.text, "A 192.0.2.50:80 p0 w0 ttl0\n");
		zt::host::AdvanceClock(29);
		Search("local.test", 0, "80", c.rule, FILE_ONLY, "abide", 30);
		EXPECT_EQ(zt::host::MainCounters().goto_dns_lookups, c.lookups) << c.rule;
		// Kept for the configured TTL, not longer.
		zt::host::AdvanceClock(2);
		Search("local.test", 0, "80", c.rule, FILE_ONLY, "abide", 30);
		EXPECT_EQ(zt::host::MainCounters().goto_dns_lookups, c.lookups + 1) << c.rule;
		zt::host::AdvanceClock(100);
	}
}

TEST_F(GotoSearchTest, ShorterRuleRefusesALongerStoredAnswer)
{
	HoldCache();
	dns->Set("web.test", kA, {{kA, "192.0.2.10", 300}});
	Search("web.test", 0, "80", "abide");
	dns->Set("web.test", kA, {{kA, "192.0.2.11", 300}});
	// Stored until now + 300; this caller allows now + 10 at most.
	const double before = ZTIM_real();
	Result r = Search("web.test", 0, "80", "force", NO_FILE, "abide", 10);
	EXPECT_EQ(r.text, "A 192.0.2.11:80 p1 w1 ttl300\n");
	EXPECT_EQ(Queries("web.test"), 6);
	// The new answer replaced the stored one: an abiding caller gets it.
	EXPECT_EQ(Search("web.test", 0, "80", "abide").text, "A 192.0.2.11:80 p1 w1 ttl300\n");
	EXPECT_EQ(Queries("web.test"), 6);
	struct dns_srv_cache *cache = dns_srv_cache_init();
	held_++;
	std::unique_ptr<struct dns_response, ResponseFree> stored(
	    dns_srv_cache_get(cache, "web.test"));
	ASSERT_NE(stored, nullptr);
	EXPECT_GE(stored->tod, before + 10);
	EXPECT_LE(stored->tod, ZTIM_real() + 10);
}

// An answer stored by a caller that resolves once (TTL 0, "force") carries TTL 0; a caller
// that finds it in the cache refreshes by its own rule, never at once.
TEST_F(GotoSearchTest, CachedAnswerCarriesTheCallersTtl)
{
	HoldCache();
	dns->Set("web.test", kA, {{kA, "192.0.2.10", 300}});
	dns->Set("zero.test", kA, {{kA, "192.0.2.11", 0}});
	EXPECT_EQ(Search("web.test", 0, "80", "force", NO_FILE, "abide", 0).ttl, 0);
	struct {
		const char *rule;
		double ttl;
		double want;
	} cases[] = {
	    {"force", 10, 10},      {"abide", 10, 300},   {"morethan", 10, 300},
	    {"morethan", 600, 600}, {"lessthan", 10, 10},
	};
	for (const auto &c : cases) {
		Result r = Search("web.test", 0, "80", c.rule, NO_FILE, "abide", c.ttl);
		EXPECT_EQ(r.status, 0) << c.rule << " " << c.ttl;
		EXPECT_EQ(r.ttl, c.want) << c.rule << " " << c.ttl;
	}
	// All of them answered from the cache.
	EXPECT_EQ(Queries("web.test"), 3);
	// A DNS TTL of 0, kept for the storing caller's 30 s.
	EXPECT_EQ(Search("zero.test", 0, "80", "morethan", NO_FILE, "abide", 30).ttl, 30);
	EXPECT_EQ(Search("zero.test", 0, "80", "force", NO_FILE, "abide", 60).ttl, 60);
	EXPECT_EQ(Queries("zero.test"), 3);
}

TEST_F(GotoSearchTest, ExpiryFollowsTheMonotonicClock)
{
	HoldCache();
	dns->Set("web.test", kA, {{kA, "192.0.2.10", 300}});
	Search("web.test", 0, "80", "force", NO_FILE, "abide", 10);
	ZTIM_AdvanceTestable(301);
	Search("web.test", 0, "80", "force", NO_FILE, "abide", 10);
	EXPECT_EQ(Queries("web.test"), 6);
}

// The scripted server answers on the IPv6 loopback too.
TEST_F(GotoSearchTest, ResponderListensOnIpv6Loopback)
{
	if (!dns->Ipv6())
		GTEST_SKIP() << "no IPv6 loopback in the namespace";
	dns->Set("v6.test", kA, {{kA, "192.0.2.77", 300}});
	unsigned char query[512], reply[512];
	const int qlen = res_mkquery(ns_o_query, "v6.test", ns_c_in, ns_t_a, nullptr, 0, nullptr,
				     query, sizeof query);
	ASSERT_GT(qlen, 0);
	const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	ASSERT_GE(fd, 0);
	struct sockaddr_in6 to;
	memset(&to, 0, sizeof to);
	to.sin6_family = AF_INET6;
	to.sin6_port = htons(53);
	to.sin6_addr = in6addr_loopback;
	struct timeval tv = {2, 0};
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
	ASSERT_EQ(sendto(fd, query, static_cast<size_t>(qlen), 0,
			 reinterpret_cast<struct sockaddr *>(&to), sizeof to),
		  qlen);
	const ssize_t n = recv(fd, reply, sizeof reply, 0);
	close(fd);
	ASSERT_GT(n, 0);
	std::unique_ptr<struct dns_response, ResponseFree> r(dns_response_init(1, "v6.test"));
	ASSERT_EQ(dns_answer_count(reply, static_cast<int>(n)), 1);
	ASSERT_EQ(dns_answer_parse(reply, static_cast<int>(n), r.get()), 0);
	EXPECT_EQ(Text(r.get()), "A 192.0.2.77:0 p1 w1 ttl300\n");
	EXPECT_EQ(dns->Queries("v6.test", kA), 1);
}

}  // namespace
}  // namespace goto_dns_test
