// DNS groups: result codes, configuration, subscriptions and update passes, lifecycle
// log lines, program references and the background threads.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

#include "dns_env.h"
#include "group_util.h"
#include "search_util.h"
#include "zeltrop/ztim.h"

namespace adns_test {
namespace {

// Each thread of the process is one directory entry under /proc/self/task. The loop also counts
// "." and "..", so 2 comes off at the end: one thread gives 3 entries and the result 1. A
// directory that cannot be opened gives -2.
int ThreadCount()
{
	int n = 0;
	DIR *d = opendir("/proc/self/task");
	while (d != nullptr && readdir(d) != nullptr)
		n++;
	if (d != nullptr)
		closedir(d);
	return n - 2;
}

// Walks the whole global log and keeps the texts logged under one tag, in log order.
// GroupTest::SetUp clears that log, so there the result covers the current test only.
std::vector<std::string> LogTexts(enum zsl_tag_e tag)
{
	std::vector<std::string> out;
	for (const auto &r : zt::host::GlobalLog())
		if (r.tag == tag)
			out.push_back(r.text);
	return out;
}

// The numbers are adns_err values, as the Texts test spells them out: 1 is "libasyncdns not
// loaded", 2 is "Unknown ZCL". The library's state is checked before the program's, so the same
// program gets 1 or 2 depending on whether any other is loaded.
TEST(GroupCodes, EveryCallBeforeLoadAndForAnUnknownProgram)
{
	AdnsProgram p, stranger;
	Subscriber sub;
	const struct adns_rules rules = Rules(ADNS_MODE_HOST);
	// A braced list evaluates its elements from left to right, so the codes come back in the order
	// written. All five calls must fail, so none leaves a group behind for the next round.
	auto codes = [&](struct zcl *zcl) {
		return std::vector<int>{
		    ADNS_config_default(zcl, "80", 0, nullptr, nullptr),
		    ADNS_tag("g", zcl),
		    ADNS_config("g", zcl, "h.test", "80", 0, &rules, nullptr, 0,
				ENDPOINT_SSL_VERIFY_PEER_UNSET),
		    ADNS_refresh("g", zcl, ADNS_REFRESH_HOST, 1),
		    ADNS_subscribe("g", zcl, Subscriber::Callback, &sub),
		};
	};
	EXPECT_EQ(codes(p.zcl()), (std::vector<int>{1, 1, 1, 1, 1}));
	p.program.Load();
	// The library is loaded now, but only for `p`; a program that never loaded itself is told
	// apart by code 2.
	EXPECT_EQ(codes(stranger.zcl()), (std::vector<int>{2, 2, 2, 2, 2}));
	// Untag and unsubscribe of what is not there do nothing.
	ADNS_untag("g", stranger.zcl());
	ADNS_unsubscribe("nothing", p.zcl(), Subscriber::Callback, &sub);
	// `p` was the only loaded program, so its Discard takes the whole library down and the codes
	// return to 1, not 2.
	p.program.Discard();
	EXPECT_EQ(codes(p.zcl()), (std::vector<int>{1, 1, 1, 1, 1}));
}

// All rows go to the same tagged group. A null host, a null service and a ttl of 0 are accepted,
// so each row tests only the field it fills in.
TEST(GroupCodes, ConfigurationValuesAtTheirBounds)
{
	AdnsProgram p;
	p.program.Load();
	ASSERT_EQ(ADNS_tag("g", p.zcl()), ADNS_ERR_NONE);
	// 1024 characters is the longest host taken and 1025 the first refused. The table keeps
	// pointers into these strings, so they must outlive it.
	const std::string at_bound(1024, 'h'), past_bound(1025, 'h');
	// The port rows go past 16 and 32 bits: 65536 would wrap to 0 in 16 bits, and 4294967376 is
	// 2^32 + 80, which would pass for port 80 if cut to 32 bits. NAN compares false with every
	// number, so a plain `ttl < 1` test would let it through; infinity is accepted.
	struct {
		const char *host;
		const char *service;
		double ttl;
		enum adns_err want;
	} cases[] = {
	    {at_bound.c_str(), nullptr, 0, ADNS_ERR_NONE},
	    {past_bound.c_str(), nullptr, 0, ADNS_ERR_BADHOST},
	    {"", nullptr, 0, ADNS_ERR_BADHOST},
	    {nullptr, nullptr, 0, ADNS_ERR_NONE},
	    {nullptr, "https", 0, ADNS_ERR_NONE},
	    {nullptr, "65535", 0, ADNS_ERR_NONE},
	    {nullptr, "65536", 0, ADNS_ERR_BADPORT},
	    {nullptr, "99999", 0, ADNS_ERR_BADPORT},
	    {nullptr, "4294967376", 0, ADNS_ERR_BADPORT},
	    {nullptr, "no-such-service", 0, ADNS_ERR_BADPORT},
	    {nullptr, "0", 0, ADNS_ERR_BADPORT},
	    {nullptr, nullptr, 1.0, ADNS_ERR_NONE},
	    {nullptr, nullptr, 0.999, ADNS_ERR_BADTTL},
	    {nullptr, nullptr, -1, ADNS_ERR_BADTTL},
	    {nullptr, nullptr, HUGE_VAL, ADNS_ERR_NONE},
	    {nullptr, nullptr, NAN, ADNS_ERR_BADTTL},
	};
	// A failing row prints the host's length rather than the host, which would be over a thousand
	// characters.
	for (const auto &c : cases)
		EXPECT_EQ(ADNS_config("g", p.zcl(), c.host, c.service, c.ttl, nullptr, nullptr, 0,
				      ENDPOINT_SSL_VERIFY_PEER_UNSET),
			  c.want)
		    << (c.host ? strlen(c.host) : 0) << " " << (c.service ? c.service : "") << " "
		    << c.ttl;
	EXPECT_EQ(ADNS_config("nope", p.zcl(), "h", nullptr, 0, nullptr, nullptr, 0,
			      ENDPOINT_SSL_VERIFY_PEER_UNSET),
		  ADNS_ERR_NOTAG);
	Subscriber sub;
	EXPECT_EQ(ADNS_subscribe("nope", p.zcl(), Subscriber::Callback, &sub), ADNS_ERR_NOTAG);
	// The per-program defaults need no tag but reject a bad service and a TTL below one second
	// with the same codes as a group's configuration.
	EXPECT_EQ(ADNS_config_default(p.zcl(), "bad-service", 0, nullptr, nullptr),
		  ADNS_ERR_BADPORT);
	EXPECT_EQ(ADNS_config_default(p.zcl(), nullptr, 0.5, nullptr, nullptr), ADNS_ERR_BADTTL);
	// Unlike configuring or subscribing, refreshing an unknown tag is no error, even when asked to
	// wait.
	EXPECT_EQ(ADNS_refresh("nope", p.zcl(), ADNS_REFRESH_HOST, 1), ADNS_ERR_NONE);
	ADNS_untag("g", p.zcl());
	p.program.Discard();
}

// The array index is the error value: 0 to 6 have texts of their own, while 7 and -1 probe both
// ends of the range and get the fallback.
TEST(GroupCodes, Texts)
{
	const char *want[] = {"OK",          "libasyncdns not loaded", "Unknown ZCL",
			      "Unknown tag", "Invalid host",           "Invalid port",
			      "Invalid ttl", "Unknown errno"};
	for (int i = 0; i < 8; i++)
		EXPECT_STREQ(ADNS_err(static_cast<enum adns_err>(i)), want[i]);
	EXPECT_STREQ(ADNS_err(static_cast<enum adns_err>(-1)), "Unknown errno");
}

// Gives each test a DNS responder and a program that is loaded but not yet warm, so a test can set
// answers, configure and subscribe before resolution starts. A test may leave the program warm, or
// discard it itself and then reset `p`.
class GroupTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (!DnsEnvProblem().empty())
			GTEST_SKIP() << "DNS tests skipped: " << DnsEnvProblem();
		// The log and thread names are cleared before Load, so that the "Loaded" line and any
		// thread started later belong to this test.
		zt::host::ResetParams();
		zt::host::ClearGlobalLog();
		zt::host::ClearThreadNames();
		dns = std::make_unique<Responder>();
		p = std::make_unique<AdnsProgram>();
		p->program.Load();
	}
	void TearDown() override
	{
		// `p` is null when SetUp skipped the test, since TearDown still runs then, and also when
		// the test discarded the program itself.
		if (p == nullptr)
			return;
		// A warm program has to go cold before it is discarded. By then every reference the
		// library took on it must have been given back.
		if (p->program.warm())
			p->program.Cold();
		p->program.Discard();
		EXPECT_EQ(p->program.ZclRefs(), 0);
	}
	// The first pass a subscriber of group "g" gets for `host`, which the hosts file alone
	// gives the address `addr`, under the TTL `ttl` and its rule.
	std::string FirstPassFromHostsFile(const std::string &addr, const std::string &host,
					   double ttl, enum adns_ttl_rule ttl_rule)
	{
		SetHostsFile(addr + " " + host + "\n");
		std::string first;
		EXPECT_EQ(ADNS_tag("g", p->zcl()), ADNS_ERR_NONE);
		struct adns_rules files =
		    Rules(ADNS_MODE_HOST, ADNS_IPV_IPV4, ttl_rule, ADNS_NSSWITCH_FILES_ONLY);
		Subscriber s;
		// Both calls must succeed before waiting, or no pass would ever come. ASSERT macros cannot
		// be used in a function that returns a value, so a failure here shows up as an empty
		// string that the caller's comparison rejects.
		if (ADNS_config("g", p->zcl(), host.c_str(), "80", ttl, &files, nullptr, 0,
				ENDPOINT_SSL_VERIFY_PEER_UNSET) == ADNS_ERR_NONE &&
		    ADNS_subscribe("g", p->zcl(), Subscriber::Callback, &s) == ADNS_ERR_NONE) {
			p->program.Warm();
			first = s.WaitFor(1).at(0);
			ADNS_unsubscribe("g", p->zcl(), Subscriber::Callback, &s);
		}
		ADNS_untag("g", p->zcl());
		// Puts back a hosts file without the test's name, so the address cannot turn up in later
		// tests.
		SetHostsFile("127.0.0.1 localhost\n");
		return first;
	}
	// Sets the service to 80, both address families and a ttl of 0; callers vary the host, update
	// rule, mode and tag. The code is returned so that the caller can assert it.
	enum adns_err Configure(const char *host, enum adns_update_rule update,
				enum adns_mode_rule mode = ADNS_MODE_DNS, const char *tag = "g")
	{
		struct adns_rules rules = Rules(mode, ADNS_IPV_ALL);
		rules.update = update;
		return ADNS_config(tag, p->zcl(), host, "80", 0, &rules, nullptr, 0,
				   ENDPOINT_SSL_VERIFY_PEER_UNSET);
	}
	std::unique_ptr<Responder> dns;
	std::unique_ptr<AdnsProgram> p;
};

// A pass reads as host|ttl| followed by a state and IPv4/IPv6 pair for each record, with "-" for a
// missing family.
TEST_F(GroupTest, SubscribersSeeNewThenUpdatedAndRemovedRecords)
{
	dns->Set("web.test", kA, {{kA, "192.0.2.1", 60}, {kA, "192.0.2.2", 60}});
	dns->Set("web.test", kAAAA, {});
	ASSERT_EQ(ADNS_tag("g", p->zcl()), ADNS_ERR_NONE);
	ASSERT_EQ(Configure("web.test", ADNS_UPDATE_ALWAYS), ADNS_ERR_NONE);
	Subscriber a, b;
	ASSERT_EQ(ADNS_subscribe("g", p->zcl(), Subscriber::Callback, &a), ADNS_ERR_NONE);
	ASSERT_EQ(ADNS_subscribe("g", p->zcl(), Subscriber::Callback, &b), ADNS_ERR_NONE);
	p->program.Warm();
	EXPECT_EQ(a.WaitFor(1).at(0), "web.test|60| NEW 192.0.2.1/- NEW 192.0.2.2/-");
	// The new answer drops .1, keeps .2 and adds .3, which yields one REMOVED, one PRESENT and one
	// NEW record in the second pass.
	dns->Set("web.test", kA, {{kA, "192.0.2.2", 60}, {kA, "192.0.2.3", 60}});
	// The last argument makes the call wait until the pass is delivered; that is why the next line
	// reads pass 1 without WaitFor.
	ASSERT_EQ(ADNS_refresh("g", p->zcl(), ADNS_REFRESH_CACHE, 1), ADNS_ERR_NONE);
	EXPECT_EQ(a.Passes().at(1),
		  "web.test|60| REMOVED 192.0.2.1/- PRESENT 192.0.2.2/- NEW 192.0.2.3/-");
	// An INFO refresh reports the records already held as UPDATED although the answer has not
	// changed. The address removed in the previous pass is gone for good.
	ASSERT_EQ(ADNS_refresh("g", p->zcl(), ADNS_REFRESH_INFO, 1), ADNS_ERR_NONE);
	EXPECT_EQ(a.Passes().at(2), "web.test|60| UPDATED 192.0.2.2/- UPDATED 192.0.2.3/-");
	EXPECT_EQ(b.Passes(), a.Passes()) << "every subscriber, every pass";
	ADNS_unsubscribe("g", p->zcl(), Subscriber::Callback, &a);
	ADNS_unsubscribe("g", p->zcl(), Subscriber::Callback, &b);
	ADNS_untag("g", p->zcl());
}

// An address answer that carries records of other types: each address makes an endpoint
// of its own family, a service record none.
TEST_F(GroupTest, EndpointsTakeAddressesByTheirRecordType)
{
	// The same answer gives two endpoints in DNS mode, one per address, but a single endpoint
	// holding both families in HOST mode.
	struct {
		enum adns_mode_rule mode;
		const char *host, *want;
	} cases[] = {
	    {ADNS_MODE_DNS, "dns.mix.test", "dns.mix.test|60| NEW 192.0.2.1/- NEW -/2001:db8::1"},
	    {ADNS_MODE_HOST, "host.mix.test", "host.mix.test|60| NEW 192.0.2.1/2001:db8::1"},
	};
	// The program is warm before any group exists, so each subscription below has to start
	// resolution in a running library.
	p->program.Warm();
	for (const auto &c : cases) {
		dns->Set(c.host, kA,
			 {{kA, "192.0.2.1", 60},
			  {kSrv, "1 1 81 target.test", 60},
			  {kAAAA, "2001:db8::1", 60}});
		// The AAAA query gets no records, so the IPv6 address in the result can only come from the
		// answer to the A query.
		dns->Set(c.host, kAAAA, {});
		ASSERT_EQ(ADNS_tag(c.host, p->zcl()), ADNS_ERR_NONE);
		ASSERT_EQ(Configure(c.host, ADNS_UPDATE_ALWAYS, c.mode, c.host), ADNS_ERR_NONE);
		Subscriber s;
		ASSERT_EQ(ADNS_subscribe(c.host, p->zcl(), Subscriber::Callback, &s),
			  ADNS_ERR_NONE);
		EXPECT_EQ(s.WaitFor(1).at(0), c.want);
		ADNS_unsubscribe(c.host, p->zcl(), Subscriber::Callback, &s);
		ADNS_untag(c.host, p->zcl());
	}
}

// The answer's TTL sets the next refresh from one second on; below that the configured
// TTL does.
TEST_F(GroupTest, AnAnswerTtlOfLessThanASecondGivesWayToTheConfiguredOne)
{
	// Both groups are configured with 30 seconds. An answer TTL of 1 is used as it is, while 0
	// falls below the limit and yields 30.
	const struct {
		const char *host;
		unsigned ttl;
		const char *want;
	} cases[] = {
	    {"one.ttl.test", 1, "one.ttl.test|1| NEW 192.0.2.1/-"},
	    {"zero.ttl.test", 0, "zero.ttl.test|30| NEW 192.0.2.1/-"},
	};
	p->program.Warm();
	for (const auto &c : cases) {
		SCOPED_TRACE(c.host);
		dns->Set(c.host, kA, {{kA, "192.0.2.1", c.ttl}});
		ASSERT_EQ(ADNS_tag(c.host, p->zcl()), ADNS_ERR_NONE);
		struct adns_rules rules = Rules(ADNS_MODE_HOST, ADNS_IPV_IPV4, ADNS_TTL_ABIDE);
		ASSERT_EQ(ADNS_config(c.host, p->zcl(), c.host, "80", 30, &rules, nullptr, 0,
				      ENDPOINT_SSL_VERIFY_PEER_UNSET),
			  ADNS_ERR_NONE);
		Subscriber s;
		ASSERT_EQ(ADNS_subscribe(c.host, p->zcl(), Subscriber::Callback, &s),
			  ADNS_ERR_NONE);
		EXPECT_EQ(s.WaitFor(1).at(0), c.want);
		ADNS_unsubscribe(c.host, p->zcl(), Subscriber::Callback, &s);
		ADNS_untag(c.host, p->zcl());
	}
}

// Under the SERVICE identity a HOST-mode record stays one record by its name, so a new
// address of either family must reach it: a changed one, and one of a family it lacked.
TEST_F(GroupTest, AServiceIdentityRecordTakesItsNewAddresses)
{
	// The second pass shows UPDATED, where an identity by address would give REMOVED and NEW. The
	// third adds only an IPv6 address and still counts as an update. The fourth repeats the
	// third's answer and must be PRESENT, so UPDATED means a real change.
	struct {
		std::vector<Record> a, aaaa;
		const char *want;
	} passes[] = {
	    {{{kA, "192.0.2.1", 60}}, {}, "svc.test|60| NEW 192.0.2.1/-"},
	    {{{kA, "192.0.2.2", 60}}, {}, "svc.test|60| UPDATED 192.0.2.2/-"},
	    {{{kA, "192.0.2.2", 60}},
	     {{kAAAA, "2001:db8::2", 60}},
	     "svc.test|60| UPDATED 192.0.2.2/2001:db8::2"},
	    {{{kA, "192.0.2.2", 60}},
	     {{kAAAA, "2001:db8::2", 60}},
	     "svc.test|60| PRESENT 192.0.2.2/2001:db8::2"},
	};
	ASSERT_EQ(ADNS_tag("g", p->zcl()), ADNS_ERR_NONE);
	struct adns_rules rules = Rules(ADNS_MODE_HOST, ADNS_IPV_ALL);
	rules.hash = ADNS_HASH_SERVICE;
	rules.update = ADNS_UPDATE_ALWAYS;
	ASSERT_EQ(ADNS_config("g", p->zcl(), "svc.test", "80", 0, &rules, nullptr, 0,
			      ENDPOINT_SSL_VERIFY_PEER_UNSET),
		  ADNS_ERR_NONE);
	Subscriber s;
	ASSERT_EQ(ADNS_subscribe("g", p->zcl(), Subscriber::Callback, &s), ADNS_ERR_NONE);
	for (size_t i = 0; i < std::size(passes); i++) {
		dns->Set("svc.test", kA, passes[i].a);
		dns->Set("svc.test", kAAAA, passes[i].aaaa);
		// Warm triggers the first pass; the later ones need an explicit refresh. Either way the
		// answers must be in place beforehand.
		if (i == 0)
			p->program.Warm();
		else
			ASSERT_EQ(ADNS_refresh("g", p->zcl(), ADNS_REFRESH_CACHE, 1),
				  ADNS_ERR_NONE);
		EXPECT_EQ(s.WaitFor(i + 1).at(i), passes[i].want) << "pass " << i;
	}
	ADNS_unsubscribe("g", p->zcl(), Subscriber::Callback, &s);
	ADNS_untag("g", p->zcl());
}

TEST_F(GroupTest, UpdateRulesForAnAnswerWithoutRecords)
{
	// NxDomain stands for an empty result and ServFail for a failed query. IGNORE_EMPTY keeps the
	// old record on the first; IGNORE_ERROR keeps it on the second but still removes it on the
	// first.
	struct {
		enum adns_update_rule rule;
		Behaviour empty;
		const char *second;
	} cases[] = {
	    {ADNS_UPDATE_ALWAYS, Behaviour::NxDomain, "web.test|10| REMOVED 192.0.2.1/-"},
	    {ADNS_UPDATE_IGNORE_EMPTY, Behaviour::NxDomain, "web.test|10| PRESENT 192.0.2.1/-"},
	    {ADNS_UPDATE_IGNORE_ERROR, Behaviour::ServFail, "web.test|10| PRESENT 192.0.2.1/-"},
	    {ADNS_UPDATE_IGNORE_ERROR, Behaviour::NxDomain, "web.test|10| REMOVED 192.0.2.1/-"},
	};
	p->program.Warm();
	int n = 0;
	for (const auto &c : cases) {
		// A group leaves the heap only when next looked at: each case has its own.
		const std::string tag = "g" + std::to_string(n++);
		dns->Set("web.test", kA, {{kA, "192.0.2.1", 60}});
		dns->Set("web.test", kAAAA, {});
		ASSERT_EQ(ADNS_tag(tag.c_str(), p->zcl()), ADNS_ERR_NONE);
		Subscriber s;
		ASSERT_EQ(Configure("web.test", c.rule, ADNS_MODE_HOST, tag.c_str()),
			  ADNS_ERR_NONE);
		ASSERT_EQ(ADNS_subscribe(tag.c_str(), p->zcl(), Subscriber::Callback, &s),
			  ADNS_ERR_NONE);
		// The first pass must be in before the answer changes. Otherwise the group might hold no
		// record that the update rule could keep or remove.
		ASSERT_EQ(s.WaitFor(1).size(), 1u);
		// Both families have to lose their records, since the group asks for both and one address
		// would make the answer non-empty.
		dns->Set("web.test", kA, {}, c.empty);
		dns->Set("web.test", kAAAA, {}, c.empty);
		ASSERT_EQ(ADNS_refresh(tag.c_str(), p->zcl(), ADNS_REFRESH_CACHE, 1),
			  ADNS_ERR_NONE);
		EXPECT_EQ(s.Passes().at(1), c.second) << c.rule;
		ADNS_unsubscribe(tag.c_str(), p->zcl(), Subscriber::Callback, &s);
		ADNS_untag(tag.c_str(), p->zcl());
	}
}

TEST_F(GroupTest, AFailedConfigurationAfterANewHostLeavesTheHintsOnTheNewHost)
{
	dns->Set("old.test", kA, {{kA, "192.0.2.1", 60}});
	dns->Set("new.test", kA, {{kA, "192.0.2.9", 60}});
	ASSERT_EQ(ADNS_tag("g", p->zcl()), ADNS_ERR_NONE);
	ASSERT_EQ(Configure("old.test", ADNS_UPDATE_ALWAYS, ADNS_MODE_HOST), ADNS_ERR_NONE);
	// Configuration is not all or nothing: the host is taken before the service is found bad, so
	// the call returns BADPORT and yet the group now resolves new.test.
	EXPECT_EQ(ADNS_config("g", p->zcl(), "new.test", "no-such-service", 0, nullptr, nullptr, 0,
			      ENDPOINT_SSL_VERIFY_PEER_UNSET),
		  ADNS_ERR_BADPORT);
	Subscriber s;
	ASSERT_EQ(ADNS_subscribe("g", p->zcl(), Subscriber::Callback, &s), ADNS_ERR_NONE);
	p->program.Warm();
	EXPECT_EQ(s.WaitFor(1).at(0), "new.test|60| NEW 192.0.2.9/-");
	ADNS_unsubscribe("g", p->zcl(), Subscriber::Callback, &s);
	ADNS_untag("g", p->zcl());
}

// The worker resolves the longest host a group takes under its whole name: here the hosts
// file names it, so a cut copy would find no line.
TEST_F(GroupTest, AHostOfTheLongestLengthIsResolvedWhole)
{
	// Each label carries the length reached so far, which makes them all different; the last one
	// is cut to land on exactly 1024. That is longer than a DNS name may be, so only the hosts
	// file can supply it.
	std::string host;
	while (host.size() < 1024)
		host += "label" + std::to_string(host.size()) + ".";
	host.resize(1024);
	EXPECT_EQ(FirstPassFromHostsFile("192.0.2.77", host, 30, ADNS_TTL_FORCE),
		  host + "|30| NEW 192.0.2.77/-");
}

// A configured TTL has no upper bound: a group whose answer takes it (hosts-file records
// have none of their own) is due again at no time, and the dispatcher waits for that
// without an out-of-range deadline until the program goes cold.
TEST_F(GroupTest, AnInfiniteTtlIsAWaitWithoutEnd)
{
	// The helper leaves the program warm, so TearDown's Cold must be able to end the endless wait;
	// if it could not, the test would hang there.
	EXPECT_EQ(FirstPassFromHostsFile("192.0.2.78", "forever.test", HUGE_VAL, ADNS_TTL_ABIDE),
		  "forever.test|inf| NEW 192.0.2.78/-");
}

// A server's answer that breaks off after a valid address is a failed query: the group
// that settles its mode from the answer gets a pass without records, and the process
// goes on.
TEST_F(GroupTest, AnAnswerThatCannotBeParsedGivesAPassWithoutRecords)
{
	// The service record's target lacks its last byte, so it runs past its data.
	dns->Set("cut.test", kA, {{kA, "192.0.2.1", 60}, {kSrv, "1 1 80 target.test", 60, -1}});
	// With the other two queries empty, the broken A answer is the only possible source of a
	// record.
	dns->Set("cut.test", kAAAA, {});
	dns->Set("cut.test", kSrv, {});
	ASSERT_EQ(ADNS_tag("g", p->zcl()), ADNS_ERR_NONE);
	struct adns_rules automatic = Rules(ADNS_MODE_AUTO);
	ASSERT_EQ(ADNS_config("g", p->zcl(), "cut.test", "80", 0, &automatic, nullptr, 0,
			      ENDPOINT_SSL_VERIFY_PEER_UNSET),
		  ADNS_ERR_NONE);
	Subscriber s;
	ASSERT_EQ(ADNS_subscribe("g", p->zcl(), Subscriber::Callback, &s), ADNS_ERR_NONE);
	p->program.Warm();
	EXPECT_EQ(s.WaitFor(1).at(0), "cut.test|10| (counters 0)");
	ADNS_unsubscribe("g", p->zcl(), Subscriber::Callback, &s);
	ADNS_untag("g", p->zcl());
}

// The group is configured anew while a worker waits for a silent server: that answer is
// dropped and the subscribers see only the new host's.
TEST_F(GroupTest, AnAnswerForAnOldConfigurationIsDropped)
{
	dns->Set("slow.test", kA, {}, Behaviour::Silence);
	dns->Set("fast.test", kA, {{kA, "192.0.2.7", 60}});
	ASSERT_EQ(ADNS_tag("g", p->zcl()), ADNS_ERR_NONE);
	struct adns_rules v4 = Rules(ADNS_MODE_HOST, ADNS_IPV_IPV4);
	v4.update = ADNS_UPDATE_ALWAYS;
	ASSERT_EQ(ADNS_config("g", p->zcl(), "slow.test", "80", 0, &v4, nullptr, 0,
			      ENDPOINT_SSL_VERIFY_PEER_UNSET),
		  ADNS_ERR_NONE);
	Subscriber s;
	ASSERT_EQ(ADNS_subscribe("g", p->zcl(), Subscriber::Callback, &s), ADNS_ERR_NONE);
	p->program.Warm();
	// Waits up to two seconds for the query to reach the responder. Only then is a worker busy
	// with the old host, which is the situation under test.
	for (int i = 0; i < 200 && dns->Queries("slow.test", kA) == 0; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	// Only the host changes; the null and zero arguments leave the service, TTL and rules as
	// configured above.
	ASSERT_EQ(ADNS_config("g", p->zcl(), "fast.test", nullptr, 0, nullptr, nullptr, 0,
			      ENDPOINT_SSL_VERIFY_PEER_UNSET),
		  ADNS_ERR_NONE);
	EXPECT_EQ(s.WaitFor(1).at(0), "fast.test|60| NEW 192.0.2.7/-");
	EXPECT_TRUE(LogTexts(SLT_Error).empty()) << "the failed old answer was never applied";
	ADNS_unsubscribe("g", p->zcl(), Subscriber::Callback, &s);
	ADNS_untag("g", p->zcl());
}

TEST_F(GroupTest, FailedResolutionsAreLoggedOncePerResponse)
{
	// "sf.test" fails at the server, while "none.test" is never given an answer, so the two groups
	// fail for different reasons.
	dns->Set("sf.test", kA, {}, Behaviour::ServFail);
	ASSERT_EQ(ADNS_tag("g", p->zcl()), ADNS_ERR_NONE);
	ASSERT_EQ(ADNS_tag("h", p->zcl()), ADNS_ERR_NONE);
	struct adns_rules v4 = Rules(ADNS_MODE_HOST, ADNS_IPV_IPV4);
	ASSERT_EQ(ADNS_config("g", p->zcl(), "sf.test", "80", 0, &v4, nullptr, 0,
			      ENDPOINT_SSL_VERIFY_PEER_UNSET),
		  ADNS_ERR_NONE);
	ASSERT_EQ(ADNS_config("h", p->zcl(), "none.test", "80", 0, &v4, nullptr, 0,
			      ENDPOINT_SSL_VERIFY_PEER_UNSET),
		  ADNS_ERR_NONE);
	Subscriber s, t;
	ASSERT_EQ(ADNS_subscribe("g", p->zcl(), Subscriber::Callback, &s), ADNS_ERR_NONE);
	ASSERT_EQ(ADNS_subscribe("h", p->zcl(), Subscriber::Callback, &t), ADNS_ERR_NONE);
	p->program.Warm();
	// Both groups must have had their pass before the log is read, or one of the lines could still
	// be missing.
	s.WaitFor(1);
	t.WaitFor(1);
	auto errors = LogTexts(SLT_Error);
	// The groups may finish in either order. After sorting, the "sf.test" line comes first because
	// its text goes on with a blank after "for", which sorts before a quote.
	std::sort(errors.begin(), errors.end());
	EXPECT_EQ(errors,
		  (std::vector<std::string>{
		      "libasyncdns: resolution failed for \"sf.test\": DNS query failed",
		      "libasyncdns: resolution failed for\"none.test\": no (valid) records"}));
	ADNS_unsubscribe("g", p->zcl(), Subscriber::Callback, &s);
	ADNS_unsubscribe("h", p->zcl(), Subscriber::Callback, &t);
	ADNS_untag("g", p->zcl());
	ADNS_untag("h", p->zcl());
}

TEST_F(GroupTest, LifecycleLogsThreadsAndProgramReferences)
{
	// The baseline is taken before either program is warm, so it holds the fixture's own threads
	// and none of the library's.
	const int before = ThreadCount();
	AdnsProgram second;
	second.program.Load();
	p->program.Warm();
	second.program.Warm();
	EXPECT_EQ(p->program.ZclRefs(), 1);
	EXPECT_EQ(second.program.ZclRefs(), 1);
	// Threads start as the dispatcher makes its workers (30 s only against a hang).
	const auto started = std::chrono::steady_clock::now();
	// Eleven is one dispatcher plus ten workers. The second Warm adds none, as the threads are
	// shared by all programs.
	while (zt::host::ThreadNames().size() < 11 &&
	       std::chrono::steady_clock::now() - started < std::chrono::seconds(30))
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	auto names = zt::host::ThreadNames();
	EXPECT_EQ(std::count(names.begin(), names.end(), "adns-exp-mgr"), 1);
	EXPECT_EQ(std::count(names.begin(), names.end(), "adns-exp-wrk"), 10);
	EXPECT_EQ(ThreadCount(), before + 11);
	p->program.Cold();
	EXPECT_EQ(ThreadCount(), before + 11) << "another program is still warm";
	second.program.Cold();
	EXPECT_EQ(ThreadCount(), before) << "the last COLD joined all 11 threads";
	EXPECT_EQ(second.program.ZclRefs(), 0);
	// Cold gives the reference back but the tally of references taken stays, which shows that
	// warming took exactly one.
	EXPECT_EQ(second.program.ZclRefsTaken(), 1);
	second.program.Discard();
	// Two programs were loaded and warmed, yet each line appears once: the log follows the
	// library's first and last user, not each program. "Discarded" is still absent because `p`
	// remains loaded.
	EXPECT_EQ(LogTexts(SLT_ADNS),
		  (std::vector<std::string>{"libasyncdns: Loaded", "libasyncdns: Warmed",
					    "libasyncdns: Cooled"}));
	// This is the last program, so its Discard ends the library and must leave no lock or lock
	// class behind.
	p->program.Discard();
	EXPECT_EQ(LogTexts(SLT_ADNS).back(), "libasyncdns: Discarded");
	EXPECT_EQ(zt::host::LiveLocks(), 0);
	EXPECT_EQ(zt::host::LiveLockClasses(), 0);
	// Keeps TearDown from discarding the program a second time.
	p.reset();
}

TEST_F(GroupTest, TheDiscardDebugBitSleepsThreeSeconds)
{
	// Debug bits are packed eight to a byte, lowest bit first: bit number 10, for example, would
	// be mask 4 in byte 1.
	cache_param->debug_bits[DBG_LIBASYNCDNS_DISCARD / 8] |= 1u << (DBG_LIBASYNCDNS_DISCARD % 8);
	const double start = ZTIM_real();
	p->program.Discard();
	EXPECT_GE(ZTIM_real() - start, 3.0);
	p.reset();
}

TEST_F(GroupTest, ARefreshWaiterReturnsWhenTheLibraryStops)
{
	// A silent server keeps the resolution open, so the refresh below has no finished pass to
	// return on.
	dns->Set("quiet.test", kA, {}, Behaviour::Silence);
	ASSERT_EQ(ADNS_tag("g", p->zcl()), ADNS_ERR_NONE);
	struct adns_rules v4 = Rules(ADNS_MODE_HOST, ADNS_IPV_IPV4);
	ASSERT_EQ(ADNS_config("g", p->zcl(), "quiet.test", "80", 0, &v4, nullptr, 0,
			      ENDPOINT_SSL_VERIFY_PEER_UNSET),
		  ADNS_ERR_NONE);
	Subscriber s;
	ASSERT_EQ(ADNS_subscribe("g", p->zcl(), Subscriber::Callback, &s), ADNS_ERR_NONE);
	p->program.Warm();
	// The result is not checked; what counts is that the call returns at all.
	std::thread waiter([&] { ADNS_refresh("g", p->zcl(), ADNS_REFRESH_CACHE, 1); });
	// Gives the waiter time to enter its wait before the program goes cold.
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	p->program.Cold();
	// Would block forever if Cold stopped the library without waking the waiter.
	waiter.join();
	ADNS_unsubscribe("g", p->zcl(), Subscriber::Callback, &s);
	ADNS_untag("g", p->zcl());
}

}  // namespace
}  // namespace adns_test
