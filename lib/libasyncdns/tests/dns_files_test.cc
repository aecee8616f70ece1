// The system files a search reads: hosts-file matching, the name-service order, services.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dns_search.h"

namespace {

// `text` outlives the stream (a literal); its terminator is read as the end.
FILE *Text(const char *text)
{
	return fmemopen(const_cast<char *>(text), strlen(text) + 1, "r");
}

// Every match of `name` in order as "family address", then "end".
std::vector<std::string> Matches(const std::string &hosts, const char *name)
{
	std::string text = hosts;
	FILE *f = fmemopen(text.data(), text.size(), "r");
	std::vector<std::string> out;
	unsigned char raw[16];
	int af;
	while (f != nullptr && (af = dns_local_addr(f, name, raw)) != -1) {
		if (af == 0)
			continue;
		char buf[64];
		inet_ntop(af, raw, buf, sizeof buf);
		out.push_back(std::string(af == AF_INET ? "4 " : "6 ") + buf);
	}
	if (f != nullptr)
		fclose(f);
	return out;
}

TEST(HostsFile, LinesThatNameTheHost)
{
	struct {
		const char *hosts;
		const char *name;
		std::vector<std::string> want;
	} cases[] = {
	    {"192.0.2.1 web\n", "web", {"4 192.0.2.1"}},
	    {"192.0.2.1\tweb alias\n", "alias", {"4 192.0.2.1"}},
	    {"2001:db8::1 web\n", "web", {"6 2001:db8::1"}},
	    {"192.0.2.1 web\n192.0.2.2 other web\n", "web", {"4 192.0.2.1", "4 192.0.2.2"}},
	    {"192.0.2.1 Web\n", "web", {}},
	    {"# 192.0.2.1 web\n", "web", {}},
	    {"192.0.2.1 # web\n", "web", {}},
	    {"192.0.2.1 webby\n", "web", {}},
	    {" 192.0.2.1 web\n", "web", {}},
	    {"192.0.2.1\n", "web", {}},
	    {"not-an-ip web\n", "web", {}},
	    {"192.0.2.1 web", "web", {}},  // no line end: no entry
	    {"192.0.2.1 web#comment", "web", {"4 192.0.2.1"}},
	    {"192.0.2.1 web\r\n", "web", {}},
	    {"", "web", {}},
	};
	for (const auto &c : cases)
		EXPECT_EQ(Matches(c.hosts, c.name), c.want) << c.hosts;
}

TEST(HostsFile, AnOverlongLineIsNoEntryAndTheNextLineStillCounts)
{
	std::string hosts = "192.0.2.1 " + std::string(70000, 'x') + " web\n192.0.2.9 web\n";
	EXPECT_EQ(Matches(hosts, "web"), (std::vector<std::string>{"4 192.0.2.9"}));
}

// The line buffer holds 65534 characters of a line, its end included; the rest of a
// longer line is no line of its own, whatever it holds.
TEST(HostsFile, TheTailOfAnOverlongLineIsNoEntry)
{
	constexpr size_t kFits = 65534;
	// `head` padded to `total` characters; the line end, when wanted, is the last of them.
	auto padded = [](const std::string &head, size_t total, const char *end) {
		return head + std::string(total - head.size() - strlen(end), 'x') + end;
	};
	const std::string entry = "192.0.2.66 web\n";
	const std::string next = "192.0.2.9 web\n";
	struct {
		const char *what;
		std::string hosts;
		std::vector<std::string> want;
	} cases[] = {
	    {"entry at the bound", padded("192.0.2.1 web ", kFits, "\n"), {"4 192.0.2.1"}},
	    {"entry one past", padded("192.0.2.1 web ", kFits + 1, "\n"), {}},
	    {"entry at the bound, then a line",
	     padded("192.0.2.1 web ", kFits, "\n") + next,
	     {"4 192.0.2.1", "4 192.0.2.9"}},
	    {"line end one past, then a line",
	     padded("192.0.2.1 ", kFits + 1, "\n") + next,
	     {"4 192.0.2.9"}},
	    {"a comment at the bound, then a line",
	     padded("#", kFits, "\n") + entry,
	     {"4 192.0.2.66"}},
	    {"a comment one past, its tail an entry", padded("#", kFits, "") + entry, {}},
	    {"an address line one past, its tail an entry",
	     padded("192.0.2.1 ", kFits, "") + entry,
	     {}},
	    {"a comment in the head keeps the head",
	     padded("192.0.2.1 web #", kFits, "") + entry,
	     {"4 192.0.2.1"}},
	    {"a NUL in the head", padded(std::string("192.0.2.1 \0", 11), kFits, "") + entry, {}},
	    {"the tail of the last line", padded("#", kFits, "") + "192.0.2.66 web", {}},
	};
	for (const auto &c : cases)
		EXPECT_EQ(Matches(c.hosts, "web"), c.want) << c.what;
}

TEST(Nsswitch, TheHostsLineGivesTheOrder)
{
	struct {
		const char *text;
		enum adns_nsswitch_rule want;
	} cases[] = {
	    {"hosts: files dns\n", ADNS_NSSWITCH_FILES_FIRST},
	    {"hosts: dns files\n", ADNS_NSSWITCH_DNS_FIRST},
	    {"hosts: files\n", ADNS_NSSWITCH_FILES_ONLY},
	    {"hosts: dns\n", ADNS_NSSWITCH_DNS_ONLY},
	    {"hosts:\n", ADNS_NSSWITCH_FILES_FIRST},
	    {"passwd: files\n", ADNS_NSSWITCH_FILES_FIRST},
	    {"", ADNS_NSSWITCH_FILES_FIRST},
	    {"hosts: files [NOTFOUND=return] dns\n", ADNS_NSSWITCH_FILES_FIRST},
	    {"hosts: dns #files\n", ADNS_NSSWITCH_DNS_ONLY},
	    {"HOSTS:\tFILES\tmdns4_minimal dns\n", ADNS_NSSWITCH_FILES_FIRST},
	    {"hosts: mdns4 files dns\n", ADNS_NSSWITCH_DNS_FIRST},
	    {"hosts: dns networks: files\n", ADNS_NSSWITCH_DNS_ONLY},
	    {"hosts: files \\\n dns\n", ADNS_NSSWITCH_FILES_FIRST},
	    {"hosts: dns \\\n files\n", ADNS_NSSWITCH_DNS_FIRST},
	    {"hosts: dns\nhosts: files\n", ADNS_NSSWITCH_DNS_ONLY},
	};
	for (const auto &c : cases) {
		FILE *f = Text(c.text);
		ASSERT_NE(f, nullptr);
		EXPECT_EQ(dns_nsswitch_rule_of(f), c.want) << c.text;
		fclose(f);
	}
}

// The order of a whole file that may hold NULs.
enum adns_nsswitch_rule RuleOf(std::string text)
{
	FILE *f = fmemopen(text.data(), text.size(), "r");
	if (f == nullptr)
		return ADNS_NSSWITCH__NONE;
	const enum adns_nsswitch_rule rule = dns_nsswitch_rule_of(f);
	fclose(f);
	return rule;
}

// As in the hosts file, only the first 65534 characters of a line count, its end
// included; the rest of a longer line must not be read as the hosts line or as the line
// that continues it.
TEST(Nsswitch, TheTailOfAnOverlongLineIsNoLine)
{
	constexpr size_t kFits = 65534;
	// `head` filled with `fill` to `total` characters, `end` being the last of them.
	auto padded = [](const std::string &head, size_t total, const char *end, char fill) {
		return head + std::string(total - head.size() - strlen(end), fill) + end;
	};
	const std::string order = "hosts: dns files\n";
	struct {
		const char *what;
		std::string text;
		enum adns_nsswitch_rule want;
	} cases[] = {
	    {"a comment at the bound, then the hosts line", padded("#", kFits, "\n", 'x') + order,
	     ADNS_NSSWITCH_DNS_FIRST},
	    {"a comment one past, then the hosts line", padded("#", kFits + 1, "\n", 'x') + order,
	     ADNS_NSSWITCH_DNS_FIRST},
	    {"a comment one past, its tail a hosts line", padded("#", kFits, "", 'x') + order,
	     ADNS_NSSWITCH_FILES_FIRST},
	    {"a comment one past, its tail a hosts line, then the hosts line",
	     padded("#", kFits, "", 'x') + order + "hosts: files\n", ADNS_NSSWITCH_FILES_ONLY},
	    {"a hosts line at the bound", padded("hosts: dns", kFits - 6, "", ' ') + "files\n",
	     ADNS_NSSWITCH_DNS_FIRST},
	    {"a hosts line one past", padded("hosts: dns", kFits + 1 - 6, "", ' ') + "files\n",
	     ADNS_NSSWITCH_DNS_FIRST},
	    {"a hosts line one past, its head ending in a backslash",
	     padded("hosts: dns", kFits - 1, "", ' ') + "\\ files\n", ADNS_NSSWITCH_DNS_ONLY},
	    {"a continuing comment at the bound",
	     "hosts: dns \\\n" + padded("#", kFits, "\n", 'x') + " files\n",
	     ADNS_NSSWITCH_DNS_FIRST},
	    {"a continuing comment one past, its tail a source",
	     "hosts: dns \\\n" + padded("#", kFits, "", 'x') + " files\n", ADNS_NSSWITCH_DNS_ONLY},
	    {"a NUL in a comment one past, its tail a hosts line",
	     padded(std::string("#\0", 2), kFits, "", 'x') + order, ADNS_NSSWITCH_FILES_FIRST},
	    {"a NUL in a short line, then the hosts line", std::string("#\0x\n", 4) + order,
	     ADNS_NSSWITCH_DNS_FIRST},
	    {"a NUL ends the hosts line", std::string("hosts: dns\0 files\n", 18),
	     ADNS_NSSWITCH_DNS_ONLY},
	};
	for (const auto &c : cases)
		EXPECT_EQ(RuleOf(c.text), c.want) << c.what;
}

TEST(Service, NumbersAndNamesGiveNetworkOrderPorts)
{
	EXPECT_EQ(port_from_service("80"), htons(80));
	EXPECT_EQ(port_from_service("65535"), htons(65535));
	EXPECT_EQ(port_from_service("https"), htons(443)) << "needs the services database";
	EXPECT_EQ(port_from_service("no-such-service"), 0);
	EXPECT_EQ(port_from_service(""), 0);
	EXPECT_EQ(port_from_service("65536"), 0);
	// Numbers past the port range are refused, not wrapped around to 34463 and 80.
	EXPECT_EQ(port_from_service("99999"), 0);
	EXPECT_EQ(port_from_service("4294967376"), 0);
	EXPECT_EQ(port_from_service("18446744073709551696"), 0);
	EXPECT_EQ(port_from_service("-1"), 0);
	// Read as the system reads a number: leading blanks and zeros pass, nothing after it.
	EXPECT_EQ(port_from_service("080"), htons(80));
	EXPECT_EQ(port_from_service(" 80"), htons(80));
	EXPECT_EQ(port_from_service("80 "), 0);
	EXPECT_EQ(port_from_service("0"), 0);
}

TEST(IpLiteral, FamiliesOfLiterals)
{
	EXPECT_EQ(dns_check_for_ip("192.0.2.1", nullptr), AF_INET);
	EXPECT_EQ(dns_check_for_ip("::1", nullptr), AF_INET6);
	EXPECT_EQ(dns_check_for_ip("example.com", nullptr), 0);
	EXPECT_EQ(dns_check_for_ip("192.0.2.256", nullptr), 0);
	EXPECT_EQ(dns_check_for_ip(nullptr, nullptr), 0);
}

// A name or address holds 1024 characters: a request refuses a longer name as a broken
// invariant, and records keep the first 1024 characters of what they are given.
TEST(NameBounds, AtTheBoundAndOnePast)
{
	const std::string at(1024, 'n'), past(1025, 'n');
	struct dns_request req;
	dns_req_init(&req, at.c_str(), htons(80), ADNS_PORT_FORCE, 10, ADNS_TTL_FORCE, 1, 1);
	EXPECT_EQ(std::string(req.name), at);
	EXPECT_DEATH(
	    dns_req_init(&req, past.c_str(), htons(80), ADNS_PORT_FORCE, 10, ADNS_TTL_FORCE, 1, 1),
	    "ibprintf");
	for (const std::string *text : {&at, &past}) {
		SCOPED_TRACE(text->size());
		struct dns_entry_list el;
		dns_el_init(&el, DNS_RR_SRV, text->c_str());
		EXPECT_EQ(std::string(el.name), at);
		dns_el_add_entry(&el, text->c_str(), 60, 33, htons(80), 1, 1, text->c_str());
		ASSERT_EQ(el.len, 1);
		EXPECT_EQ(std::string(TAILQ_FIRST(&el.entries)->addr), at);
		EXPECT_EQ(std::string(TAILQ_FIRST(&el.entries)->name), at);
		dns_el_fini(&el);
	}
}

TEST(TtlChoice, EachRule)
{
	EXPECT_EQ(dns_pick_ttl(10, 300, ADNS_TTL_FORCE), 10);
	EXPECT_EQ(dns_pick_ttl(10, 300, ADNS_TTL_ABIDE), 300);
	EXPECT_EQ(dns_pick_ttl(10, 300, ADNS_TTL_MORETHAN), 300);
	EXPECT_EQ(dns_pick_ttl(10, 300, ADNS_TTL_LESSTHAN), 10);
	EXPECT_EQ(dns_pick_ttl(300, 10, ADNS_TTL_MORETHAN), 300);
	EXPECT_EQ(dns_pick_ttl(300, 10, ADNS_TTL_LESSTHAN), 10);
	EXPECT_DEATH(dns_pick_ttl(1, 2, ADNS_TTL__LAST), "Unsupported ttl_rule");
}

}  // namespace
