// Answers and entries: sizes, copies, the SRV order and the two rules.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "goto_dns.h"
#include "goto_dns_util.h"

namespace goto_dns_test {
namespace {

// Checks the building blocks of an answer without any lookup: how its memory is sized, grown and
// copied, how entries are copied and ordered, and how the port and TTL rules choose. Entry builds
// the input from a port in host order and stores it in network order, as the code under test
// expects. Results are mostly compared as text made by the shared helpers, so one comparison
// covers an entry's type, name, port, priority, weight and TTL.
struct dns_entry Entry(const char *name, uint16_t type, uint16_t port_host, uint16_t priority,
		       uint16_t weight, uint32_t ttl)
{
	struct dns_entry e;
	memset(&e, 0, sizeof e);
	e.magic = DNS_ENTRY_MAGIC;
	snprintf(e.name, sizeof e.name, "%s", name);
	e.type = type;
	e.port = htons(port_host);
	e.priority = priority;
	e.weight = weight;
	e.ttl = ttl;
	return e;
}

TEST(GotoResponseTest, SizeIsCheckedForOverflow)
{
	EXPECT_EQ(dns_response_size(0), sizeof(struct dns_response));
	EXPECT_EQ(dns_response_size(3), sizeof(struct dns_response) + 3 * sizeof(struct dns_entry));
	// The division rounds down, so this is the largest count whose size still fits in size_t; one
	// more entry would wrap around to a small block.
	const size_t most = (SIZE_MAX - sizeof(struct dns_response)) / sizeof(struct dns_entry);
	EXPECT_EQ(dns_response_size(most),
		  sizeof(struct dns_response) + most * sizeof(struct dns_entry));
	EXPECT_DEATH(dns_response_size(most + 1), "overflow");
	EXPECT_DEATH(dns_response_size(SIZE_MAX), "overflow");
}

TEST(GotoResponseTest, NameMustFit)
{
	// A name of exactly DNS_NAME_MAX characters fits, and one more ends the process. The count
	// passed to dns_response_init is room, not length: len starts at 0, and room for no entry is
	// refused.
	const std::string longest(DNS_NAME_MAX, 'n');
	std::unique_ptr<struct dns_response, ResponseFree> r(dns_response_init(1, longest.c_str()));
	EXPECT_EQ(r->name, longest);
	EXPECT_EQ(r->len, 0u);
	EXPECT_EQ(r->magic, DNS_RESPONSE_MAGIC);
	EXPECT_DEATH(dns_response_init(1, (longest + "n").c_str()), "does not fit");
	EXPECT_DEATH(dns_response_init(0, "x"), "n >= 1");
}

TEST(GotoResponseTest, ExpandAndCloneKeepTheEntries)
{
	struct dns_response *r = dns_response_init(1, "web.test");
	r->entries[r->len++] = Entry("192.0.2.1", DNS_TYPE_A, 80, 1, 1, 300);
	r->ttl = 300;
	r->tod = 1234.5;
	// The block may move, so the returned pointer replaces the old one. One entry is held already
	// and the loop adds 39, which fills the room for 40.
	r = dns_response_expand(40, r);
	for (int i = 2; i <= 40; i++) {
		const std::string a = "192.0.2." + std::to_string(i);
		r->entries[r->len++] = Entry(a.c_str(), DNS_TYPE_A, 80, 1, 1, 300);
	}
	std::unique_ptr<struct dns_response, ResponseFree> copy(dns_response_clone(r));
	EXPECT_EQ(Text(copy.get()), Text(r));
	EXPECT_EQ(copy->len, 40u);
	EXPECT_STREQ(copy->name, "web.test");
	// The name, ttl and tod of the answer itself are compared one by one, next to the text of the
	// entries.
	EXPECT_EQ(copy->ttl, 300);
	EXPECT_EQ(copy->tod, 1234.5);
	// The original and the copy are freed separately, so they must not share memory. Freeing null
	// is allowed.
	dns_response_free(r);
	dns_response_free(nullptr);

	// An answer without entries still clones to a block with room for one.
	std::unique_ptr<struct dns_response, ResponseFree> empty(dns_response_init(2, "e.test"));
	std::unique_ptr<struct dns_response, ResponseFree> empty_copy(
	    dns_response_clone(empty.get()));
	EXPECT_EQ(empty_copy->len, 0u);
	EXPECT_STREQ(empty_copy->name, "e.test");
}

// A null name, a type of 0 or a port of 0 keeps the source's value, while priority, weight and TTL
// come from the source in each case. The third case replaces name and type but passes port 0, so
// 8080 stays.
TEST(GotoResponseTest, EntryCopyTakesWhatIsGiven)
{
	const struct dns_entry src = Entry("t.test", DNS_TYPE_SRV, 8080, 10, 5, 60);
	struct {
		const char *name;
		uint16_t type;
		uint16_t port_host;
		const char *want;
	} cases[] = {
	    {nullptr, 0, 0, "SRV t.test:8080 p10 w5 ttl60"},
	    {"192.0.2.1", DNS_TYPE_A, 80, "A 192.0.2.1:80 p10 w5 ttl60"},
	    {"2001:db8::1", DNS_TYPE_AAAA, 0, "AAAA 2001:db8::1:8080 p10 w5 ttl60"},
	    {nullptr, DNS_TYPE_A, 443, "A t.test:443 p10 w5 ttl60"},
	};
	for (const auto &c : cases) {
		struct dns_entry dst;
		// Filled with a pattern first, so that a field the copy leaves unset shows up in the
		// comparison.
		memset(&dst, 0xA5, sizeof dst);
		dns_entry_copy(&dst, &src, c.name, c.type,
			       c.port_host == 0 ? 0 : htons(c.port_host));
		EXPECT_EQ(EntryText(dst), c.want);
		EXPECT_EQ(dst.magic, DNS_ENTRY_MAGIC);
	}
}

std::vector<std::string> Sorted(std::vector<struct dns_entry> entries)
{
	// qsort does not keep the order of equal elements, so the expected results hold only where the
	// comparison itself decides between two entries.
	qsort(entries.data(), entries.size(), sizeof entries[0], dns_entry_srv_cmp);
	std::vector<std::string> out;
	for (const struct dns_entry &e : entries)
		out.push_back(EntryText(e));
	return out;
}

// The cases show which key goes before which. Entries a, b and c with weights 5, 0 and 10 come out
// as b, c, a, so weight is decided before name; priority 10 goes before 20 whatever the addresses
// are.
TEST(GotoResponseTest, SrvOrder)
{
	// Priorities 10 and 20, two addresses each: priority, then address text.
	EXPECT_EQ(Sorted({Entry("192.0.2.2", DNS_TYPE_A, 80, 20, 1, 300),
			  Entry("192.0.2.4", DNS_TYPE_A, 80, 10, 1, 300),
			  Entry("192.0.2.1", DNS_TYPE_A, 80, 20, 1, 300),
			  Entry("192.0.2.3", DNS_TYPE_A, 80, 10, 1, 300)}),
		  (std::vector<std::string>{
		      "A 192.0.2.3:80 p10 w1 ttl300", "A 192.0.2.4:80 p10 w1 ttl300",
		      "A 192.0.2.1:80 p20 w1 ttl300", "A 192.0.2.2:80 p20 w1 ttl300"}));
	// Weight 0 first, then the heavier first.
	EXPECT_EQ(Sorted({Entry("a", DNS_TYPE_A, 80, 1, 5, 1), Entry("b", DNS_TYPE_A, 80, 1, 0, 1),
			  Entry("c", DNS_TYPE_A, 80, 1, 10, 1)}),
		  (std::vector<std::string>{"A b:80 p1 w0 ttl1", "A c:80 p1 w10 ttl1",
					    "A a:80 p1 w5 ttl1"}));
	// Ports by their stored (network-order) value: 256 is stored as 1, 80 as 0x5000.
	EXPECT_EQ(
	    Sorted({Entry("a", DNS_TYPE_A, 80, 1, 1, 1), Entry("a", DNS_TYPE_A, 256, 1, 1, 1)}),
	    (std::vector<std::string>{"A a:256 p1 w1 ttl1", "A a:80 p1 w1 ttl1"}));
	// Then the TTL; equal entries compare equal.
	EXPECT_EQ(
	    Sorted({Entry("a", DNS_TYPE_A, 80, 1, 1, 9), Entry("a", DNS_TYPE_A, 80, 1, 1, 2)}),
	    (std::vector<std::string>{"A a:80 p1 w1 ttl2", "A a:80 p1 w1 ttl9"}));
	const struct dns_entry e = Entry("a", DNS_TYPE_A, 80, 1, 1, 1);
	EXPECT_EQ(dns_entry_srv_cmp(&e, &e), 0);
	// Name byte-wise: unsigned bytes above ASCII sort last.
	EXPECT_EQ(Sorted({Entry("\xC3\xA9", DNS_TYPE_A, 80, 1, 1, 1),
			  Entry("z", DNS_TYPE_A, 80, 1, 1, 1)})
		      .front(),
		  "A z:80 p1 w1 ttl1");
}

TEST(GotoResponseTest, Rules)
{
	// "force" takes the first port and "abide" the second; an unknown rule ends the process and
	// does not fall back to either.
	EXPECT_EQ(dns_pick_port("force", htons(80), htons(8080)), htons(80));
	EXPECT_EQ(dns_pick_port("abide", htons(80), htons(8080)), htons(8080));
	EXPECT_DEATH(dns_pick_port("ignore", htons(80), htons(8080)), "Unsupported port rule");

	// "abide" yields d and "force" yields t, whatever their sizes. "morethan" yields the larger of
	// the two, so 5 and 10 give 10, and "lessthan" the smaller, so 300 and 10 give 10.
	struct {
		const char *rule;
		double d, t, want;
	} cases[] = {
	    {"abide", 300, 10, 300}, {"force", 300, 10, 10},    {"morethan", 300, 10, 300},
	    {"morethan", 5, 10, 10}, {"lessthan", 300, 10, 10}, {"lessthan", 1, 10, 1},
	};
	for (const auto &c : cases)
		EXPECT_EQ(dns_ttl_by_rule(c.rule, c.d, c.t), c.want) << c.rule << " " << c.d;
	EXPECT_DEATH(dns_ttl_by_rule("always", 1, 1), "Unsupported TTL rule");
}

}  // namespace
}  // namespace goto_dns_test
