// Endpoint strings, records and the per-state counters of a list.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "hostport/endpoint_info.h"

namespace {

// A port of nullopt means the parser must leave the pointer null, while "" means it must hand back
// an empty string; the table keeps the two apart.
struct ParseCase {
	const char *text;
	const char *host;
	std::optional<std::string> port;
	uint32_t is_ssl;
};

const ParseCase kParseCases[] = {
    {"example.com", "example.com", std::nullopt, 0},
    {"http://example.com", "example.com", "80", 0},
    {"https://example.com", "example.com", "443", 1},
    {"http://example.com:8080", "example.com", "8080", 0},
    {"https://example.com:8443/path", "example.com", "8443", 1},
    {"example.com/a:b", "example.com", std::nullopt, 0},
    {"http://example.com/a:9", "example.com", "80", 0},
    {"[::1]:8080", "::1", "8080", 0},
    {"[::1]", "::1", std::nullopt, 0},
    {"[::1]:", "::1", std::nullopt, 0},
    {"[::1]x", "::1", std::nullopt, 0},
    {"https://[::1]", "::1", "443", 1},
    {"https://[::1]:", "::1", "443", 1},
    {"http://[2001:db8::1]:81/x:9", "2001:db8::1", "81", 0},
    {"[::1]:80:90", "::1", "80:90", 0},
    // An unbracketed IPv6 literal splits at its last ':'.
    {"2001:db8::1", "2001:db8:", "1", 0},
    {"[::1", "[:", "1", 0},
    {"host:", "host", "", 0},
    {"http://host:", "host", "", 0},
    {"a:b:c/d", "a:b", "c", 0},
    // Schemes are case-sensitive: "HTTP:" is left of the first '/'.
    {"HTTP://host", "HTTP", "", 0},
    {"Https://host:1", "Https", "", 0},
    {"http:/host", "http", "", 0},
    {"", "", std::nullopt, 0},
    {"http://", "", "80", 0},
    {"https:///p", "", "443", 1},
    {"[]:80", "", "80", 0},
    {"host:99999x", "host", "99999x", 0},
};

TEST(EndpointParseHost, EveryFormOfEndpointText)
{
	for (const auto &c : kParseCases) {
		char *host = nullptr, *port = nullptr;
		// Starts at 7, a value no case expects, so a parse that leaves the flag unwritten fails
		// the comparison, even where 0 is expected.
		uint32_t is_ssl = 7;
		endpoint_parse_host(c.text, &host, &port, &is_ssl);
		ASSERT_NE(host, nullptr) << c.text;
		EXPECT_STREQ(host, c.host) << c.text;
		if (c.port.has_value()) {
			// Stops the test on a null port, because the next line compares it as a C string with
			// a std::string.
			ASSERT_NE(port, nullptr) << c.text;
			EXPECT_EQ(port, *c.port) << c.text;
		} else {
			EXPECT_EQ(port, nullptr) << c.text;
		}
		EXPECT_EQ(is_ssl, c.is_ssl) << c.text;
		// Both texts belong to the caller; free accepts the null port of the cases that have none.
		free(host);
		free(port);
	}
}

struct suckaddr *FakeAddress()
{
	// libhostport only stores and frees socket addresses: any malloc'ed block serves.
	return static_cast<struct suckaddr *>(calloc(1, 32));
}

// The address pointers are null, yet their own addresses are still passed, because the allocator
// ends the process when given no place to take an address from. The caller owns the record and
// releases it with endpoint_info_free.
struct endpoint_info *Record(const char *addr_a = "192.0.2.1")
{
	unsigned char hash[ENDPOINT_INFO_HASH_LEN];
	memset(hash, 0xA5, sizeof hash);
	struct suckaddr *zsa4 = nullptr, *zsa6 = nullptr;
	return endpoint_info_alloc(addr_a, nullptr, &zsa4, &zsa6, 1, 1, hash, nullptr, nullptr, 0,
				   ENDPOINT_SSL_VERIFY_PEER_UNSET);
}

TEST(EndpointInfo, AllocCopiesTextsAndTakesTheAddresses)
{
	unsigned char hash[ENDPOINT_INFO_HASH_LEN];
	// Every byte differs from its neighbours, so a shifted or partial copy shows up in the memcmp
	// below.
	for (unsigned i = 0; i < sizeof hash; i++)
		hash[i] = static_cast<unsigned char>(i);
	struct suckaddr *zsa4 = FakeAddress(), *zsa6 = FakeAddress();
	// Remembers the blocks, since the allocation nulls the caller's pointers; the record must hold
	// these very blocks, not duplicates.
	struct suckaddr *const given4 = zsa4, *const given6 = zsa6;
	std::string a = "192.0.2.7", aaaa = "2001:db8::7", host = "h.example", be = "be1";
	struct endpoint_info *info =
	    endpoint_info_alloc(a.c_str(), aaaa.c_str(), &zsa4, &zsa6, 10, 20, hash, host.c_str(),
				be.c_str(), 1, ENDPOINT_SSL_VERIFY_PEER_FALSE);
	EXPECT_EQ(zsa4, nullptr);
	EXPECT_EQ(zsa6, nullptr);
	EXPECT_EQ(info->magic, ENDPOINT_INFO_MAGIC);
	EXPECT_EQ(info->zsa4, given4);
	EXPECT_EQ(info->zsa6, given6);
	a[0] = aaaa[0] = host[0] = be[0] = 'X';  // copies, not the caller's texts
	EXPECT_STREQ(info->addr_a, "192.0.2.7");
	EXPECT_STREQ(info->addr_aaaa, "2001:db8::7");
	EXPECT_STREQ(info->host, "h.example");
	EXPECT_STREQ(info->be_name, "be1");
	EXPECT_EQ(info->priority, 10);
	EXPECT_EQ(info->weight, 20);
	EXPECT_EQ(memcmp(info->hash, hash, sizeof hash), 0);
	EXPECT_EQ(info->is_ssl, 1u);
	EXPECT_EQ(info->ssl_verify_peer, ENDPOINT_SSL_VERIFY_PEER_FALSE);
	EXPECT_EQ(info->state, ENDPOINT_INFO__NONE);
	// Freeing releases both addresses exactly once (ASan reports a leak or a double free).
	endpoint_info_free(&info);
	EXPECT_EQ(info, nullptr);
}

TEST(EndpointInfo, AllocWithoutTextsOrAddressesKeepsThemNull)
{
	struct endpoint_info *info = Record(nullptr);
	EXPECT_EQ(info->addr_a, nullptr);
	EXPECT_EQ(info->addr_aaaa, nullptr);
	EXPECT_EQ(info->host, nullptr);
	EXPECT_EQ(info->be_name, nullptr);
	EXPECT_EQ(info->zsa4, nullptr);
	EXPECT_EQ(info->zsa6, nullptr);
	endpoint_info_free(&info);
}

TEST(EndpointInfo, CountersFollowTheStates)
{
	struct endpoint_info_list list = {};
	list.magic = ENDPOINT_INFO_LIST_MAGIC;
	TAILQ_INIT(&list.head);
	struct endpoint_info *r[4];
	for (auto &info : r) {
		info = Record();
		TAILQ_INSERT_TAIL(&list.head, info, list);
	}
	// Three records become NEW and the fourth REMOVED, giving the counts 3, 0, 0 and 1 below.
	for (int i = 0; i < 3; i++)
		endpoint_info_state_set(&list, r[i], ENDPOINT_INFO_NEW);
	endpoint_info_state_set(&list, r[3], ENDPOINT_INFO_REMOVED);
	EXPECT_EQ(list.n_new, 3u);
	EXPECT_EQ(list.n_present, 0u);
	EXPECT_EQ(list.n_updated, 0u);
	EXPECT_EQ(list.n_removed, 1u);
	// A record changes state by a clear, which gives back the old state's count, and then a set.
	// Moving r[0] and r[1] this way takes n_new from 3 to 1.
	endpoint_info_state_clear(&list, r[0]);
	endpoint_info_state_set(&list, r[0], ENDPOINT_INFO_UPDATED);
	endpoint_info_state_clear(&list, r[1]);
	endpoint_info_state_set(&list, r[1], ENDPOINT_INFO_PRESENT);
	EXPECT_EQ(list.n_new, 1u);
	EXPECT_EQ(list.n_present, 1u);
	EXPECT_EQ(list.n_updated, 1u);
	for (auto *info : r) {
		endpoint_info_state_clear(&list, info);
		EXPECT_EQ(info->state, ENDPOINT_INFO__NONE);
	}
	EXPECT_EQ(list.n_new + list.n_present + list.n_updated + list.n_removed, 0u);
	// The links live inside the record, so it leaves the queue before it is freed. Freeing nulls
	// only this loop's pointer, and the next round reads the head again.
	while (struct endpoint_info *info = TAILQ_FIRST(&list.head)) {
		TAILQ_REMOVE(&list.head, info, list);
		endpoint_info_free(&info);
	}
}

// EXPECT_DEATH runs its statement in a child process, so the list, record and texts here stay as
// they were and serve the next check.
TEST(EndpointInfoDeathTest, BrokenPreconditionsEndTheProcess)
{
	struct endpoint_info_list list = {};
	list.magic = ENDPOINT_INFO_LIST_MAGIC;
	TAILQ_INIT(&list.head);
	struct endpoint_info *info = Record();
	EXPECT_DEATH(endpoint_info_state_clear(&list, info), "Info state unknown");
	EXPECT_DEATH(endpoint_info_state_set(&list, info, ENDPOINT_INFO__NONE),
		     "Info state unknown");
	EXPECT_DEATH(endpoint_info_state_set(&list, info, ENDPOINT_INFO__LAST),
		     "Info state unknown");
	endpoint_info_state_set(&list, info, ENDPOINT_INFO_REMOVED);
	// Written directly because the setter refuses this value. The real state is put back
	// afterwards so that the clear matches the earlier set.
	info->state = ENDPOINT_INFO__LAST;
	EXPECT_DEATH(endpoint_info_state_clear(&list, info), "Info state unknown");
	info->state = ENDPOINT_INFO_REMOVED;
	endpoint_info_state_clear(&list, info);

	// Only the copy loses its magic; the original list must stay valid for the record checks that
	// follow.
	struct endpoint_info_list foreign = list;
	foreign.magic = 0;
	EXPECT_DEATH(endpoint_info_state_set(&foreign, info, ENDPOINT_INFO_NEW), "0x3911F4BA");
	info->magic = 0;
	EXPECT_DEATH(endpoint_info_state_set(&list, info, ENDPOINT_INFO_NEW), "0x33EF7D1E");
	EXPECT_DEATH(endpoint_info_free(&info), "0x33EF7D1E");
	// Restored because the final endpoint_info_free checks it too.
	info->magic = ENDPOINT_INFO_MAGIC;
	struct endpoint_info *none = nullptr;
	// A pointer to a null record and a null argument fail different checks, hence the two
	// patterns.
	EXPECT_DEATH(endpoint_info_free(&none), "!= NULL");
	EXPECT_DEATH(endpoint_info_free(nullptr), "!= 0");

	unsigned char hash[ENDPOINT_INFO_HASH_LEN] = {};
	struct suckaddr *zsa = nullptr;
	EXPECT_DEATH(endpoint_info_alloc("a", nullptr, &zsa, &zsa, 1, 1, nullptr, nullptr, nullptr,
					 0, ENDPOINT_SSL_VERIFY_PEER_UNSET),
		     "hash");
	EXPECT_DEATH(endpoint_info_alloc("a", nullptr, nullptr, &zsa, 1, 1, hash, nullptr, nullptr,
					 0, ENDPOINT_SSL_VERIFY_PEER_UNSET),
		     "zsa4");

	// The output pointers must be null on entry; a text already there ends the process. It is
	// reset to null afterwards so that each later call breaks one precondition only.
	char *host = strdup("taken"), *port = nullptr;
	uint32_t ssl = 0;
	EXPECT_DEATH(endpoint_parse_host("x", &host, &port, &ssl), "host");
	free(host);
	host = nullptr;
	EXPECT_DEATH(endpoint_parse_host(nullptr, &host, &port, &ssl), "text");
	EXPECT_DEATH(endpoint_parse_host("x", &host, nullptr, &ssl), "port");
	endpoint_info_free(&info);
}

}  // namespace
