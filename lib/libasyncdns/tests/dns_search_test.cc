// Searches against the scripted server on 127.0.0.1:53 and the private hosts file.
#include <gtest/gtest.h>

#include <memory>

#include "search_util.h"
#include "zt_host.h"

namespace adns_test {
namespace {

// Every test starts from the same state: default parameters, an empty log, a hosts file naming
// just localhost, and a responder with no scripted answers. A test scripts its answers through
// dns, runs Search, and compares the text that comes back, which has one line per name searched.
class SearchTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		// A skip returns from SetUp at once and GoogleTest then leaves out the test body, so no
		// test touches dns while it is still null.
		if (!DnsEnvProblem().empty())
			GTEST_SKIP() << "DNS tests skipped: " << DnsEnvProblem();
		// Parameters are process-wide and one test below turns on prefer_ipv6; without the reset
		// that choice would carry over into the tests after it.
		zt::host::ResetParams();
		zt::host::ClearGlobalLog();
		// The hosts-file test leaves entries for local.test behind, so the file is written anew
		// each time.
		SetHostsFile("127.0.0.1 localhost\n");
		dns = std::make_unique<Responder>();
	}
	// Owned by the fixture, so scripted answers and query counts last for one test and the counts
	// checked below start at zero.
	std::unique_ptr<Responder> dns;
};

// One table row: the rules and question to search with, and the complete text expected. In that
// text mode is the mode the search settled on, and ttl is -1 when no record was found.
struct Case {
	const char *what;
	struct adns_rules rules;
	const char *name;
	unsigned port;
	const char *want;
};

TEST_F(SearchTest, ModesFamiliesAndLiterals)
{
	dns->Set("one.test", kA, {{kA, "192.0.2.1", 60}});
	dns->Set("one.test", kAAAA, {});
	dns->Set("two.test", kA, {{kA, "192.0.2.1", 60}, {kA, "192.0.2.2", 60}});
	dns->Set("both.test", kA, {{kA, "192.0.2.3", 60}});
	dns->Set("both.test", kAAAA, {{kAAAA, "2001:db8::3", 30}});
	dns->Set("v6.test", kAAAA, {{kAAAA, "2001:db8::6", 60}});
	// Data is priority, weight, port, target. The target is searched in turn with the record's
	// port, so one.test shows 8080 although the caller asked for 80; the top line takes the lower
	// of 40 and the target's 60.
	dns->Set("_web._tcp.test", kSrv, {{kSrv, "10 5 8080 one.test", 40}});
	const Case cases[] = {
	    {"v4 literal", Rules(ADNS_MODE_AUTO), "192.0.2.9", 80,
	     "192.0.2.9 mode=2 res=4 fail=0 ttl=10 A=192.0.2.9:80\n"},
	    {"v6 literal", Rules(ADNS_MODE_AUTO), "2001:db8::9", 81,
	     "2001:db8::9 mode=2 res=4 fail=0 ttl=10 AAAA=2001:db8::9:81\n"},
	    {"v4 literal, IPv6 only", Rules(ADNS_MODE_AUTO, ADNS_IPV_IPV6), "192.0.2.9", 80,
	     "192.0.2.9 mode=2 res=0 fail=8 ttl=-1\n"},
	    {"empty name", Rules(ADNS_MODE_AUTO), "", 0, " mode=1 res=0 fail=2 ttl=-1\n"},
	    {"port 0", Rules(ADNS_MODE_AUTO), "one.test", 0,
	     "one.test mode=1 res=0 fail=4 ttl=-1\n"},
	    {"auto, one A", Rules(ADNS_MODE_AUTO), "one.test", 80,
	     "one.test mode=2 res=4 fail=0 ttl=60 A=192.0.2.1:80\n"},
	    {"auto, two A", Rules(ADNS_MODE_AUTO), "two.test", 80,
	     "two.test mode=3 res=4 fail=0 ttl=60 A=192.0.2.1:80,192.0.2.2:80\n"},
	    {"auto, one A, ALL", Rules(ADNS_MODE_AUTO, ADNS_IPV_ALL), "one.test", 80,
	     "one.test mode=3 res=4 fail=0 ttl=60 A=192.0.2.1:80\n"},
	    {"auto, A and AAAA", Rules(ADNS_MODE_AUTO), "both.test", 80,
	     "both.test mode=2 res=4 fail=0 ttl=30 A=192.0.2.3:80 AAAA=2001:db8::3:80\n"},
	    {"host, IPv4 only", Rules(ADNS_MODE_HOST, ADNS_IPV_IPV4), "both.test", 80,
	     "both.test mode=2 res=4 fail=0 ttl=60 A=192.0.2.3:80\n"},
	    {"dns, v6 when v4 has nothing", Rules(ADNS_MODE_DNS), "v6.test", 80,
	     "v6.test mode=3 res=2 fail=0 ttl=60 AAAA=2001:db8::6:80\n"},
	    {"nothing", Rules(ADNS_MODE_HOST), "none.test", 80,
	     "none.test mode=2 res=0 fail=0 ttl=-1\n"},
	    {"auto, SRV", Rules(ADNS_MODE_AUTO), "_web._tcp.test", 80,
	     "_web._tcp.test mode=4 res=6 fail=0 ttl=40 SRV=one.test:8080\n"
	     "one.test mode=2 res=4 fail=0 ttl=60 A=192.0.2.1:8080\n"},
	    {"force TTL", Rules(ADNS_MODE_HOST, ADNS_IPV_AUTO, ADNS_TTL_FORCE), "one.test", 80,
	     "one.test mode=2 res=4 fail=0 ttl=10 A=192.0.2.1:80\n"},
	};
	// Rows reuse names yet expect the full scripted TTL, so none may be served from an answer an
	// earlier row left in a cache.
	for (const Case &c : cases)
		EXPECT_EQ(Search(c.name, c.port, 10, c.rules), c.want) << c.what;
}

TEST_F(SearchTest, DnsModeAsksThePreferredFamilyOnlyWhenItAnswers)
{
	// No TTL is given here, and the expected text shows the responder's 300.
	dns->Set("pref.test", kA, {{kA, "192.0.2.1"}});
	dns->Set("pref.test", kAAAA, {{kAAAA, "2001:db8::1"}});
	EXPECT_EQ(Search("pref.test", 80, 10, Rules(ADNS_MODE_DNS)),
		  "pref.test mode=3 res=4 fail=0 ttl=300 A=192.0.2.1:80\n");
	EXPECT_EQ(dns->Queries("pref.test", kAAAA), 0);
	// Swaps the preferred family; res stays 4 because the preferred family answered, whereas a
	// fallback to the other family shows res=2.
	cache_param->prefer_ipv6 = 1;
	EXPECT_EQ(Search("pref.test", 80, 10, Rules(ADNS_MODE_DNS)),
		  "pref.test mode=3 res=4 fail=0 ttl=300 AAAA=2001:db8::1:80\n");
	// The one A query is from the first search, so the second asked for AAAA alone.
	EXPECT_EQ(dns->Queries("pref.test", kA), 1);
}

// An A answer that holds only an alias appends nothing, so the other family is asked.
TEST_F(SearchTest, AnAliasOnlyAnswerDoesNotSuppressTheOtherFamily)
{
	// The reply parses without error but yields no address, hence fail=0: the fallback has to
	// depend on records kept, not on the query having succeeded.
	dns->Set("alias.test", kA, {{kCname, "elsewhere.test"}});
	dns->Set("alias.test", kAAAA, {{kAAAA, "2001:db8::5"}});
	EXPECT_EQ(Search("alias.test", 80, 10, Rules(ADNS_MODE_DNS)),
		  "alias.test mode=3 res=2 fail=0 ttl=300 AAAA=2001:db8::5:80\n");
	EXPECT_EQ(dns->Queries("alias.test", kAAAA), 1);
}

// Every address and service record of an answer joins the queried type's list, aliases
// and other types do not.
TEST_F(SearchTest, EveryAddressAndServiceRecordOfAnAnswerIsKept)
{
	// The AAAA record takes the caller's port 80 while the service record keeps its own 81. The
	// response's ttl is 60, the A record's, although the list also holds lifetimes of 30 and 90.
	dns->Set("mixed.test", kA,
		 {{kCname, "elsewhere.test"},
		  {kA, "192.0.2.1", 60},
		  {kAAAA, "2001:db8::1", 30},
		  {kSrv, "1 2 81 target.test", 90}});
	dns->Set("mixed.test", kAAAA, {});
	EXPECT_EQ(Search("mixed.test", 80, 10, Rules(ADNS_MODE_HOST, ADNS_IPV_IPV4)),
		  "mixed.test mode=2 res=4 fail=0 ttl=60 "
		  "A=192.0.2.1:80,2001:db8::1:80,target.test:81\n");
}

TEST_F(SearchTest, RecordsOfTheWrongLengthAreSkipped)
{
	// The last field changes the length of the record's data. An A record needs exactly 4 bytes,
	// so those with 5 and 3 are passed over and the third is kept; AAAA needs 16.
	dns->Set("bad.test", kA,
		 {{kA, "192.0.2.1", 60, 1}, {kA, "192.0.2.2", 60, -1}, {kA, "192.0.2.3", 60}});
	dns->Set("bad.test", kAAAA,
		 {{kAAAA, "2001:db8::1", 60, -1}, {kAAAA, "2001:db8::2", 60, 1}});
	// The root target is a single byte, so one byte less leaves no target at all. The record is
	// skipped and the query still counts as good (fail=0).
	dns->Set("_bad._tcp.test", kSrv, {{kSrv, "1 1 80 .", 60, -1}});
	EXPECT_EQ(Search("bad.test", 80, 10, Rules(ADNS_MODE_DNS, ADNS_IPV_ALL)),
		  "bad.test mode=3 res=4 fail=0 ttl=60 A=192.0.2.3:80\n");
	EXPECT_EQ(Search("_bad._tcp.test", 80, 10, Rules(ADNS_MODE_SRV)),
		  "_bad._tcp.test mode=4 res=0 fail=0 ttl=-1\n");
}

// An answer that cannot be parsed to its end is a failed query, and the records read
// before the fault are not kept: a failed list takes no part in the response.
TEST_F(SearchTest, AnAnswerThatCannotBeParsedGivesNoRecords)
{
	// The service record's target lacks its last byte, so it runs past its data.
	const Record cut{kSrv, "1 1 80 target.test", 60, -1};
	dns->Set("cut.test", kA, {{kA, "192.0.2.1", 60}, cut});
	dns->Set("cut.test", kAAAA, {});
	dns->Set("cut.test", kSrv, {});
	// Only the A answer is broken here, so the response carries the failure (16) together with the
	// AAAA record and its ttl of 30.
	dns->Set("half.test", kA, {{kA, "192.0.2.2", 60}, cut});
	dns->Set("half.test", kAAAA, {{kAAAA, "2001:db8::2", 30}});
	struct {
		const char *name;
		struct adns_rules rules;
		const char *want;
	} cases[] = {
	    {"cut.test", Rules(ADNS_MODE_AUTO), "cut.test mode=1 res=0 fail=16 ttl=-1\n"},
	    {"cut.test", Rules(ADNS_MODE_HOST, ADNS_IPV_IPV4),
	     "cut.test mode=2 res=0 fail=16 ttl=-1\n"},
	    {"cut.test", Rules(ADNS_MODE_DNS, ADNS_IPV_ALL),
	     "cut.test mode=3 res=0 fail=16 ttl=-1\n"},
	    {"half.test", Rules(ADNS_MODE_HOST, ADNS_IPV_ALL),
	     "half.test mode=2 res=4 fail=16 ttl=30 AAAA=2001:db8::2:80\n"},
	};
	// ADNS_REFRESH_CACHE goes past the cache, so each row gets its answer from the server.
	for (const auto &c : cases)
		EXPECT_EQ(Search(c.name, 80, 10, c.rules, ADNS_REFRESH_CACHE), c.want)
		    << c.name << " mode " << c.rules.mode;
}

// A TTL with the top bit set counts as 0, at the bound and one past it.
TEST_F(SearchTest, TtlsPastTheSignedRangeCountAsZero)
{
	dns->Set("max.test", kA, {{kA, "192.0.2.1", 0x7FFFFFFFu}});
	dns->Set("over.test", kA, {{kA, "192.0.2.2", 0x80000000u}});
	const struct adns_rules v4 = Rules(ADNS_MODE_HOST, ADNS_IPV_IPV4);
	// The largest signed value, 2147483647, is printed with six significant digits.
	EXPECT_EQ(Search("max.test", 80, 10, v4),
		  "max.test mode=2 res=4 fail=0 ttl=2.14748e+09 A=192.0.2.1:80\n");
	EXPECT_EQ(Search("over.test", 80, 10, v4),
		  "over.test mode=2 res=4 fail=0 ttl=0 A=192.0.2.2:80\n");
}

TEST_F(SearchTest, ServerFailureOfOneFamilyKeepsTheOther)
{
	dns->Set("half.test", kA, {}, Behaviour::ServFail);
	dns->Set("half.test", kAAAA, {{kAAAA, "2001:db8::7", 60}});
	// This extra reference keeps the cache alive after Search returns, so its size can still be
	// read.
	struct dns_srv_cache *cache = dns_srv_cache_init();
	EXPECT_EQ(Search("half.test", 80, 10, Rules(ADNS_MODE_HOST)),
		  "half.test mode=2 res=4 fail=16 ttl=60 AAAA=2001:db8::7:80\n");
	EXPECT_EQ(dns_srv_cache_size(cache), 1u) << "only the AAAA answer is cached";
	dns_srv_cache_free();
}

TEST_F(SearchTest, TheCacheAnswersUntilARefreshGoesPastIt)
{
	dns->Set("c.test", kA, {{kA, "192.0.2.1", 60}});
	dns->Set("c.test", kAAAA, {{kAAAA, "2001:db8::1", 60}});
	struct dns_srv_cache *cache = dns_srv_cache_init();  // kept between searches
	const struct adns_rules rules = Rules(ADNS_MODE_HOST);
	const std::string fresh = "c.test mode=2 res=4 fail=0 ttl=60 A=192.0.2.1:80 "
				  "AAAA=2001:db8::1:80\n";
	EXPECT_EQ(Search("c.test", 80, 10, rules), fresh);
	EXPECT_EQ(dns_srv_cache_size(cache), 2u);
	// ADNS_REFRESH_HOST may use the cache. A hit reports whole seconds left, so 60 less a moment
	// reads 59.
	EXPECT_EQ(Search("c.test", 80, 10, rules, ADNS_REFRESH_HOST),
		  "c.test mode=2 res=4 fail=0 ttl=59 A=192.0.2.1:80 AAAA=2001:db8::1:80\n");
	EXPECT_EQ(dns->Queries("c.test", kA), 1) << "answered from the cache";
	for (enum adns_refresh_layer layer : {ADNS_REFRESH_CACHE, ADNS_REFRESH_INFO})
		EXPECT_EQ(Search("c.test", 80, 10, rules, layer), fresh) << layer;
	// One query from the first search and one for each of the two deeper layers.
	EXPECT_EQ(dns->Queries("c.test", kA), 3);
	dns_srv_cache_free();
}

TEST_F(SearchTest, SilenceIsAFailedQuery)
{
	// Restricting the search to IPv4 means waiting out just one unanswered query.
	dns->Set("quiet.test", kA, {}, Behaviour::Silence);
	EXPECT_EQ(Search("quiet.test", 80, 10, Rules(ADNS_MODE_HOST, ADNS_IPV_IPV4)),
		  "quiet.test mode=2 res=0 fail=16 ttl=-1\n");
}

TEST_F(SearchTest, ATruncatedReplyIsAskedAgainOverTcp)
{
	dns->Set("big.test", kA, {{kA, "192.0.2.1", 60}, {kA, "192.0.2.2", 60}},
		 Behaviour::Truncate);
	EXPECT_EQ(Search("big.test", 80, 10, Rules(ADNS_MODE_DNS, ADNS_IPV_IPV4)),
		  "big.test mode=3 res=4 fail=0 ttl=60 A=192.0.2.1:80,192.0.2.2:80\n");
	// Both addresses alone would not prove the retry; the TCP count does.
	EXPECT_GE(dns->TcpQueries(), 1);
}

TEST_F(SearchTest, SrvTargetsPortsAndTtls)
{
	// Records stay in answer order, not priority order. Port 0 falls back to the caller's 8443,
	// the "." target is listed but never searched, and gone.test is searched and finds nothing.
	// The top ttl is the lowest of 100, 50 and 20.
	dns->Set("_s._tcp.test", kSrv,
		 {{kSrv, "1 1 0 zero.test", 100},
		  {kSrv, "2 3 9000 nine.test", 100},
		  {kSrv, "0 0 0 .", 100},
		  {kSrv, "1 1 7000 gone.test", 100}});
	dns->Set("zero.test", kA, {{kA, "192.0.2.10", 50}});
	dns->Set("nine.test", kA, {{kA, "192.0.2.11", 20}});
	const std::string want = "_s._tcp.test mode=4 res=6 fail=0 ttl=20 "
				 "SRV=zero.test:0,nine.test:9000,.:0,gone.test:7000\n"
				 "zero.test mode=2 res=4 fail=0 ttl=50 A=192.0.2.10:8443\n"
				 "nine.test mode=2 res=4 fail=0 ttl=20 A=192.0.2.11:9000\n"
				 "gone.test mode=2 res=0 fail=0 ttl=-1\n";
	EXPECT_EQ(Search("_s._tcp.test", 8443, 10, Rules(ADNS_MODE_SRV)), want);
	const std::string forced = "_s._tcp.test mode=4 res=6 fail=0 ttl=20 "
				   "SRV=zero.test:0,nine.test:9000,.:0,gone.test:7000\n"
				   "zero.test mode=2 res=4 fail=0 ttl=50 A=192.0.2.10:8443\n"
				   "nine.test mode=2 res=4 fail=0 ttl=20 A=192.0.2.11:8443\n"
				   "gone.test mode=2 res=0 fail=0 ttl=-1\n";
	// Under ADNS_PORT_FORCE nine.test is searched with 8443 instead of 9000, while the SRV list
	// still shows the port the record carried.
	EXPECT_EQ(Search("_s._tcp.test", 8443, 10,
			 Rules(ADNS_MODE_SRV, ADNS_IPV_AUTO, ADNS_TTL_ABIDE, ADNS_NSSWITCH_DNS_ONLY,
			       ADNS_PORT_FORCE)),
		  forced);
}

TEST_F(SearchTest, HostsFileOrderFollowsTheNameServiceRule)
{
	SetHostsFile("192.0.2.50 local.test\n2001:db8::50 local.test\n");
	dns->Set("local.test", kA, {{kA, "192.0.2.60", 60}});
	dns->Set("local.test", kAAAA, {});
	struct {
		enum adns_nsswitch_rule ns;
		const char *want;
		// A queries this row adds to the responder's count.
		int queries;
	} cases[] = {
	    {ADNS_NSSWITCH_FILES_FIRST,
	     "local.test mode=2 res=4 fail=0 ttl=0 A=192.0.2.50:80 AAAA=2001:db8::50:80\n", 0},
	    {ADNS_NSSWITCH_FILES_ONLY,
	     "local.test mode=2 res=4 fail=0 ttl=0 A=192.0.2.50:80 AAAA=2001:db8::50:80\n", 0},
	    {ADNS_NSSWITCH_DNS_FIRST, "local.test mode=2 res=4 fail=0 ttl=60 A=192.0.2.60:80\n", 1},
	    {ADNS_NSSWITCH_DNS_ONLY, "local.test mode=2 res=4 fail=0 ttl=60 A=192.0.2.60:80\n", 1},
	};
	// The responder's count runs on through the loop, so the expected total is summed: 0, 0, 1, 2.
	int asked = 0;
	for (const auto &c : cases) {
		EXPECT_EQ(Search("local.test", 80, 10,
				 Rules(ADNS_MODE_HOST, ADNS_IPV_AUTO, ADNS_TTL_ABIDE, c.ns)),
			  c.want)
		    << c.ns;
		asked += c.queries;
		EXPECT_EQ(dns->Queries("local.test", kA), asked) << c.ns;
	}
	// Not in the hosts file: the resolver's turn under FILES_FIRST.
	EXPECT_EQ(
	    Search("one.test", 80, 10,
		   Rules(ADNS_MODE_HOST, ADNS_IPV_AUTO, ADNS_TTL_ABIDE, ADNS_NSSWITCH_FILES_ONLY)),
	    "one.test mode=2 res=0 fail=0 ttl=-1\n");
}

TEST_F(SearchTest, EveryRecordIsLoggedWithItsSource)
{
	// The target is an address literal, so no A answer is scripted: it is logged as "ip" with the
	// search's own TTL of 10, not the record's 60.
	dns->Set("_l._tcp.test", kSrv, {{kSrv, "1 2 8080 192.0.2.8", 60}});
	Search("_l._tcp.test", 80, 10, Rules(ADNS_MODE_SRV));
	std::vector<std::string> lines;
	// Other tags may share the log, so only ADNS lines are compared, in the order written: the
	// service record before its target.
	for (const auto &r : zt::host::GlobalLog())
		if (r.tag == SLT_ADNS)
			lines.push_back(r.text);
	EXPECT_EQ(lines,
		  (std::vector<std::string>{
		      "libasyncdns: Resolved fresh SRV from _l._tcp.test, addr: 192.0.2.8, "
		      "ttl: 60, port: 8080, pri: 1, wgt: 2",
		      "libasyncdns: Resolved ip A from 192.0.2.8, addr: 192.0.2.8, ttl: 10"}));
}

}  // namespace
}  // namespace adns_test
