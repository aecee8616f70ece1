// The host string parsed into host, port, host header and TLS flag word; the order of
// configurations that decides which dns_backend() calls share a domain; the refresh heap.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <limits>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "goto.h"

namespace goto_test {
namespace {

struct ParseCase {
	const char *s;
	const char *port;
	const char *host_header;
	uint32_t flags_in;
	const char *host;
	const char *want_port;
	const char *hosthdr;  // nullptr: unset
	uint32_t flags_out;
};

TEST(GotoKeyInit, HostStrings)
{
	const uint32_t kTls = GOTO_TLS, kHost = GOTO_TLS_VERIFY_HOST;
	const ParseCase cases[] = {
	    {"example.com", "", "", 0, "example.com", "80", nullptr, 0},
	    {"example.com", "8080", "", 0, "example.com", "8080", nullptr, 0},
	    {"example.com", nullptr, nullptr, 0, "example.com", "80", nullptr, 0},
	    // ssl true without a scheme: TLS, the default port follows.
	    {"example.com", "", "", kTls | kHost, "example.com", "443", nullptr, kTls | kHost},
	    // TLS settings without TLS leave the word 0.
	    {"example.com", "", "", GOTO_TLS_NO_SNI | GOTO_TLS_NO_VERIFY_PEER | kHost,
	     "example.com", "80", nullptr, 0},
	    // "http://" clears the word, even with ssl true.
	    {"http://example.com", "", "", kTls | kHost, "example.com", "80", nullptr, 0},
	    {"http://example.com", "81", "", 0, "example.com", "81", nullptr, 0},
	    {"https://example.com", "", "", kHost, "example.com", "443", nullptr, kTls | kHost},
	    {"https://example.com", "8443", "", 0, "example.com", "8443", nullptr, kTls},
	    // A port in the string wins over the argument and the scheme.
	    {"https://example.com:9443", "8443", "", 0, "example.com", "9443", nullptr, kTls},
	    {"example.com:8000", "8080", "", 0, "example.com", "8000", nullptr, 0},
	    // A bare ":" gives an empty port.
	    {"example.com:", "8080", "", 0, "example.com", "", nullptr, 0},
	    {"[2001:db8::1]:8080", "", "", 0, "2001:db8::1", "8080", nullptr, 0},
	    {"[2001:db8::1]", "", "", 0, "2001:db8::1", "80", nullptr, 0},
	    {"[2001:db8::1]:", "81", "", 0, "2001:db8::1", "81", nullptr, 0},
	    {"https://[2001:db8::1]", "", "", 0, "2001:db8::1", "443", nullptr, kTls},
	    // "[" without "]" splits at the last colon.
	    {"[2001:db8::1", "", "", 0, "[2001:db8:", "1", nullptr, 0},
	    {"2001:db8::1", "", "", 0, "2001:db8:", "1", nullptr, 0},
	    {"example.com/path:1/x", "", "", 0, "example.com", "80", nullptr, 0},
	    {"http://", "", "", 0, "", "80", nullptr, 0},
	    {"", "", "", 0, "", "80", nullptr, 0},
	    {"example.com", "", "h.example", 0, "example.com", "80", "h.example", 0},
	};
	for (const ParseCase &c : cases) {
		SCOPED_TRACE(std::string(c.s) + " port " + (c.port ? c.port : "(null)"));
		struct goto_config cfg {};
		cfg.https = c.flags_in;
		ASSERT_EQ(key_init_backend(&cfg, c.s, c.port, c.host_header), 0);
		EXPECT_STREQ(cfg.host, c.host);
		EXPECT_STREQ(cfg.port, c.want_port);
		if (c.hosthdr == nullptr)
			EXPECT_EQ(cfg.hosthdr, nullptr);
		else
			EXPECT_STREQ(cfg.hosthdr, c.hosthdr);
		EXPECT_EQ(cfg.https, c.flags_out);
		goto_config_free(&cfg);
	}
}

TEST(GotoKeyInit, NullStringAndReparse)
{
	struct goto_config cfg {};
	EXPECT_EQ(key_init_backend(&cfg, nullptr, "80", ""), -1);
	EXPECT_EQ(cfg.host, nullptr);
	// A second parse replaces the first's copies (ASan sees a leak otherwise).
	ASSERT_EQ(key_init_backend(&cfg, "a.example:1", "", "h"), 0);
	ASSERT_EQ(key_init_backend(&cfg, "b.example", "", ""), 0);
	EXPECT_STREQ(cfg.host, "b.example");
	EXPECT_STREQ(cfg.port, "80");
	EXPECT_EQ(cfg.hosthdr, nullptr);
	goto_config_free(&cfg);
}

struct goto_config Base()
{
	struct goto_config c {};
	c.host = strdup("example.com");
	c.port = strdup("80");
	c.ttl_config = 10;
	c.ttl_rule = "force";
	c.ignore_update = "never";
	c.port_rule = "abide";
	return c;
}

TEST(GotoCmpBe, EachFieldDistinguishes)
{
	static const int probe_a = 0, acl_a = 0;
	using Change = void (*)(struct goto_config *);
	const Change changes[] = {
	    [](struct goto_config *c) { c->af = 2; },
	    [](struct goto_config *c) { c->https = GOTO_TLS; },
	    [](struct goto_config *c) { c->connect_timeout = 1; },
	    [](struct goto_config *c) { c->first_byte_timeout = 1; },
	    [](struct goto_config *c) { c->between_bytes_timeout = 1; },
	    [](struct goto_config *c) { c->last_byte_timeout = 1; },
	    [](struct goto_config *c) { c->max_connections = 5; },
	    [](struct goto_config *c) {
		    c->probe = reinterpret_cast<ZCL_PROBE>(const_cast<int *>(&probe_a));
	    },
	    [](struct goto_config *c) {
		    c->acl = reinterpret_cast<ZCL_ACL>(const_cast<int *>(&acl_a));
	    },
	    [](struct goto_config *c) { c->ttl_config = 11; },
	    [](struct goto_config *c) {
		    free(c->host);
		    c->host = strdup("example.org");
	    },
	    [](struct goto_config *c) {
		    free(c->port);
		    c->port = strdup("8080");
	    },
	    [](struct goto_config *c) { c->hosthdr = strdup("h"); },
	    [](struct goto_config *c) { c->ttl_rule = "abide"; },
	    [](struct goto_config *c) { c->ignore_update = "onerror"; },
	    [](struct goto_config *c) { c->certificate = strdup(""); },
	    [](struct goto_config *c) { c->port_rule = "force"; },
	    [](struct goto_config *c) { c->extra_string = strdup("x"); },
	};
	struct goto_config base = Base();
	struct goto_config same = Base();
	EXPECT_EQ(cmp_be(&base, &same), 0);
	int i = 0;
	for (Change change : changes) {
		SCOPED_TRACE(i++);
		struct goto_config other = Base();
		change(&other);
		const int ab = cmp_be(&base, &other), ba = cmp_be(&other, &base);
		EXPECT_NE(ab, 0);
		EXPECT_EQ(ab<0, ba> 0);
		goto_config_free(&other);
	}
	goto_config_free(&base);
	goto_config_free(&same);
}

// A timeout that is no number (a duration read from run-time text) is one value of its
// own: equal to another such timeout, different from every number. Compared as equal to
// every timeout it broke the order of the cached domains, and a configuration that was
// not found could then not be inserted either, which ends the process.
TEST(GotoCmpBe, TimeoutNotANumberKeepsTheTreeOrdered)
{
	using Field = double goto_config::*;
	const Field fields[] = {&goto_config::connect_timeout, &goto_config::first_byte_timeout,
				&goto_config::between_bytes_timeout,
				&goto_config::last_byte_timeout};
	const double nan = std::numeric_limits<double>::quiet_NaN();
	const struct {
		double timeout;
		const char *host;
	} keys[] = {{2, "d"}, {0, "c"}, {2, "a"}, {nan, "b"}, {nan, "a"}, {nan, "b"}, {2, "a"}};
	for (size_t f = 0; f < std::size(fields); f++) {
		SCOPED_TRACE(f);
		const Field field = fields[f];
		domain_tree tree;
		std::vector<struct goto_domain *> doms;
		for (const auto &k : keys) {
			auto *dom = new goto_domain();
			dom->cfg = Base();
			dom->cfg.*field = k.timeout;
			free(dom->cfg.host);
			dom->cfg.host = strdup(k.host);
			doms.push_back(dom);
			if (goto_find(&tree, dom) == nullptr)
				goto_insert(&tree, dom);
		}
		EXPECT_EQ(tree.size(), 5u);
		for (struct goto_domain *dom : doms) {
			const struct goto_domain *found = goto_find(&tree, dom);
			ASSERT_NE(found, nullptr);
			EXPECT_EQ(cmp_be(&found->cfg, &dom->cfg), 0);
		}
		for (struct goto_domain *dom : doms) {
			goto_config_free(&dom->cfg);
			delete dom;
		}
	}
}

// The heap against the standard library's, over random times with repeats.
TEST(GotoExpbin, MatchesPriorityQueue)
{
	std::mt19937 rng(7);
	std::vector<goto_domain> doms(300);
	struct goto_expbin eb {};
	eb.magic = GOTO_EXPBIN_MAGIC;
	eb.cap = GOTO_EXPBIN_MIN;
	eb.dom = static_cast<struct goto_domain **>(malloc(sizeof *eb.dom * eb.cap));
	std::priority_queue<double, std::vector<double>, std::greater<double>> ref;
	size_t next = 0;
	for (int round = 0; round < 2000; round++) {
		if (next == doms.size() && ref.empty())
			break;
		const bool put = next < doms.size() && (ref.empty() || rng() % 3 != 0);
		if (put) {
			doms[next].tod = static_cast<double>(rng() % 50);
			exp_put(&eb, &doms[next]);
			ref.push(doms[next].tod);
			next++;
		} else {
			EXPECT_EQ(exp_pop(&eb)->tod, ref.top());
			ref.pop();
		}
		ASSERT_EQ(eb.num, ref.size());
		ASSERT_LT(eb.num, eb.cap);
		ASSERT_GE(eb.cap, static_cast<uint32_t>(GOTO_EXPBIN_MIN));
	}
	while (!ref.empty()) {
		EXPECT_EQ(exp_pop(&eb)->tod, ref.top());
		ref.pop();
	}
	EXPECT_EQ(eb.cap, static_cast<uint32_t>(GOTO_EXPBIN_MIN));
	free(eb.dom);
}

// Room doubles when the heap fills and halves below a quarter, never under 16.
TEST(GotoExpbin, RoomBounds)
{
	std::vector<goto_domain> doms(40);
	struct goto_expbin eb {};
	eb.magic = GOTO_EXPBIN_MAGIC;
	eb.cap = GOTO_EXPBIN_MIN;
	eb.dom = static_cast<struct goto_domain **>(malloc(sizeof *eb.dom * eb.cap));
	for (int i = 0; i < 15; i++)
		exp_put(&eb, &doms[static_cast<size_t>(i)]);
	EXPECT_EQ(eb.cap, 16u);
	exp_put(&eb, &doms[15]);
	EXPECT_EQ(eb.cap, 32u);
	while (eb.num > 8)
		exp_pop(&eb);
	EXPECT_EQ(eb.cap, 32u);
	exp_pop(&eb);  // 7 left: below a quarter of 32
	EXPECT_EQ(eb.cap, 16u);
	while (eb.num > 0)
		exp_pop(&eb);
	EXPECT_EQ(eb.cap, 16u);
	free(eb.dom);
}

}  // namespace
}  // namespace goto_test
