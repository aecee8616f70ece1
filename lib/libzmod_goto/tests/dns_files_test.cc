// The readers of the hosts file and the nsswitch hosts line, fed from streams.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "goto_dns.h"
#include "goto_dns_util.h"

namespace goto_dns_test {
namespace {

// Feeds text through in-memory streams to the parsers, so that no system file is read. The
// nsswitch cases compare the lookup order derived from the hosts line; the hosts file cases go
// from a single address literal, to the result for each line, to a search that gathers all matches
// into one answer. Every stream is consumed by reading, so each parse starts with a new one.
struct NsswitchCase {
	const char *what;
	std::string text;
	enum dns_nsswitch_conf want;
};

// FILE_FIRST is also the result when no source is named at all. Any source other than files counts
// as dns does: "mdns4_minimal" ahead of files gives FILE_SECOND, although dns itself comes later
// in that line. Actions in brackets do not count as sources.
TEST(GotoNsswitchTest, HostsLineGivesTheOrder)
{
	// Whole tokens of 6 characters are added until 70000 is reached, which gives 70002. The files
	// token after them is therefore beyond the first 64 KiB and must still be seen.
	const std::string long_sources = [] {
		std::string s;
		while (s.size() < 70000)
			s += "mdns4 ";
		return s;
	}();
	const std::vector<NsswitchCase> cases = {
	    {"files then dns", "hosts: files dns\n", FILE_FIRST},
	    {"dns then files", "hosts: dns files\n", FILE_SECOND},
	    {"files alone", "hosts: files\n", FILE_ONLY},
	    {"dns alone", "hosts: dns\n", NO_FILE},
	    {"empty file", "", FILE_FIRST},
	    {"no hosts line", "passwd: files\ngroup: files\n", FILE_FIRST},
	    {"hosts line empty", "hosts:\n", FILE_FIRST},
	    {"case and tabs", "HOSTS:\tFiles\tDNS\n", FILE_FIRST},
	    {"no final newline", "hosts: dns files", FILE_SECOND},
	    {"commented hosts line", "# hosts: dns\nhosts: files\n", FILE_ONLY},
	    {"indented hosts line is none", " hosts: dns\n", FILE_FIRST},
	    {"first hosts line counts", "hosts: dns\nhosts: files\n", NO_FILE},
	    {"comment ends the line", "hosts: dns # files\n", NO_FILE},
	    {"comment glued to a token", "hosts: dns #files\n", NO_FILE},
	    {"actions ignored", "hosts: dns [NOTFOUND=return] files\n", FILE_SECOND},
	    {"only an action", "hosts: [NOTFOUND=return]\n", FILE_FIRST},
	    {"typical desktop", "hosts: mdns4_minimal [NOTFOUND=return] files dns myhostname\n",
	     FILE_SECOND},
	    {"files twice: the last place", "hosts: files dns files\n", FILE_SECOND},
	    {"colon ends the scan", "hosts: dns networks: files\n", NO_FILE},
	    {"continued once", "hosts: dns \\\n  files\n", FILE_SECOND},
	    {"continued line without newline", "hosts: dns \\\nfiles", FILE_SECOND},
	    {"continued at end of file", "hosts: files \\\n", FILE_ONLY},
	    {"not continued twice", "hosts: dns \\\n \\\n files\n", NO_FILE},
	    {"backslash inside a token", "hosts: dns\\ files\n", FILE_SECOND},
	    {"line over 64 KiB", "hosts: " + long_sources + "files\n", FILE_SECOND},
	};
	for (const NsswitchCase &c : cases) {
		Stream in(c.text);
		ASSERT_NE(in.get(), nullptr);
		EXPECT_EQ(dns_nsswitch_config_of(in.get()), c.want) << c.what;
	}
}

// The result is the address family, or 0 for text that is not exactly one literal; a single blank
// before or after it is enough for 0. An IPv4-mapped address counts as IPv6.
TEST(GotoHostsFileTest, IpLiterals)
{
	struct {
		const char *text;
		int af;
	} cases[] = {
	    {"192.0.2.1", AF_INET},    {"::1", AF_INET6},
	    {"2001:db8::1", AF_INET6}, {"::ffff:192.0.2.1", AF_INET6},
	    {"192.0.2.256", 0},        {"192.0.2", 0},
	    {"example.test", 0},       {"", 0},
	    {" 192.0.2.1", 0},         {"192.0.2.1 ", 0},
	};
	for (const auto &c : cases) {
		// Sixteen bytes hold either family; an IPv4 address fills the first four.
		unsigned char raw[16];
		EXPECT_EQ(dns_check_for_ip(c.text, raw), c.af) << c.text;
		// Without a buffer the text is only classified, with the same result.
		EXPECT_EQ(dns_check_for_ip(c.text, nullptr), c.af) << c.text;
	}
	EXPECT_EQ(dns_check_for_ip(nullptr, nullptr), 0);
	unsigned char raw[16];
	ASSERT_EQ(dns_check_for_ip("192.0.2.7", raw), AF_INET);
	// The bytes are in network order. memcmp is needed because the second byte is zero, where a
	// string comparison would stop.
	EXPECT_EQ(memcmp(raw, "\xC0\x00\x02\x07", 4), 0);
}

// Every result dns_local_addr gives for `name` until the end of the file.
std::vector<int> Lines(const std::string &text, const char *name)
{
	// -1 ends the reading, so it never appears in the result. A line with an address but without
	// the name gives 0, and a line that is passed over gives nothing.
	Stream in(text);
	std::vector<int> out;
	unsigned char raw[16];
	int r;
	while ((r = dns_local_addr(in.get(), name, raw)) != -1)
		out.push_back(r);
	return out;
}

// The expected lists keep two outcomes apart: {0} is an address line that does not carry the name,
// {} is text that yields no address line at all. A comment sign ends the names even when glued to
// one, so "other#web" gives 0.
TEST(GotoHostsFileTest, LinesThatCarryAnAddress)
{
	struct {
		const char *what;
		std::string text;
		std::vector<int> want;
	} cases[] = {
	    {"match", "192.0.2.1 web\n", {AF_INET}},
	    {"other name", "192.0.2.1 other\n", {0}},
	    {"exact names only", "192.0.2.1 webserver web.test\n", {0}},
	    {"alias after tabs", "192.0.2.1\tother\t\tweb\n", {AF_INET}},
	    {"IPv6", "2001:db8::1 web\n", {AF_INET6}},
	    {"comment line skipped", "# 192.0.2.1 web\n", {}},
	    {"name in a comment", "192.0.2.1 other #web\n", {0}},
	    {"comment without blank", "192.0.2.1 other#web\n", {0}},
	    {"not an address", "web.test web\n", {}},
	    {"indented line", "  192.0.2.1 web\n", {}},
	    {"address alone", "192.0.2.1\n", {0}},
	    {"empty lines", "\n\n", {}},
	    {"no final newline", "192.0.2.1 web", {}},
	    {"no final newline, comment", "192.0.2.1 web #", {AF_INET}},
	    {"several lines",
	     "192.0.2.1 a\n\n# x\n2001:db8::2 web\n192.0.2.3 web\n",
	     {0, AF_INET6, AF_INET}},
	};
	for (const auto &c : cases)
		EXPECT_EQ(Lines(c.text, "web"), c.want) << c.what;
}

// The longest line read whole holds 65533 characters and its newline; a longer line is
// no entry, and what follows the part read is not taken for a line of its own.
TEST(GotoHostsFileTest, LongLines)
{
	// The total includes the newline. Head and tail take 10 and 5 characters, so a total of 100
	// puts 85 x between them, read as one more host name.
	auto line = [](size_t total) {
		std::string head = "192.0.2.9 ";
		std::string tail = " web\n";
		return head + std::string(total - head.size() - tail.size(), 'x') + tail;
	};
	EXPECT_EQ(Lines(line(DNS_HOSTS_LINE_MAX - 1), "web"), std::vector<int>{AF_INET});
	EXPECT_EQ(Lines(line(DNS_HOSTS_LINE_MAX), "web"), std::vector<int>{});
	// After an overlong line the reader must find the start of the next one, so the short line is
	// still matched.
	EXPECT_EQ(Lines(line(DNS_HOSTS_LINE_MAX) + "192.0.2.10 web\n", "web"),
		  std::vector<int>{AF_INET});
	const std::string hidden =
	    "#" + std::string(DNS_HOSTS_LINE_MAX - 2, 'x') + "192.0.2.11 web\n192.0.2.12 web\n";
	Stream in(hidden);
	std::unique_ptr<struct dns_response, ResponseFree> r(dns_local_search_in(in.get(), "web"));
	// A hosts file gives neither port, priority, weight nor TTL, so they are all 0.
	EXPECT_EQ(Text(r.get()), "A 192.0.2.12:0 p0 w0 ttl0\n");
}

TEST(GotoHostsFileTest, LocalSearchCollectsEveryLine)
{
	std::string text = "127.0.0.1 localhost\n";
	for (int i = 1; i <= 9; i++)
		text += "192.0.2." + std::to_string(i) + " many\n";
	text += "2001:0db8:0::0001 many\n";
	Stream in(text);
	std::unique_ptr<struct dns_response, ResponseFree> r(dns_local_search_in(in.get(), "many"));
	ASSERT_NE(r, nullptr);
	EXPECT_STREQ(r->name, "many");
	// Nine IPv4 lines and one IPv6 line; the localhost line does not match.
	ASSERT_EQ(r->len, 10u);
	EXPECT_EQ(EntryText(r->entries[0]), "A 192.0.2.1:0 p0 w0 ttl0");
	EXPECT_EQ(EntryText(r->entries[8]), "A 192.0.2.9:0 p0 w0 ttl0");
	// The address as the system writes it, not as the file does.
	EXPECT_EQ(EntryText(r->entries[9]), "AAAA 2001:db8::1:0 p0 w0 ttl0");

	// The first stream has been read to its end, so the failing search needs its own. A name
	// without a match gives null, not an empty answer.
	Stream none(text);
	EXPECT_EQ(dns_local_search_in(none.get(), "absent"), nullptr);
}

}  // namespace
}  // namespace goto_dns_test
