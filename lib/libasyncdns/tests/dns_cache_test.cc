// The answer cache: hits and misses by TTL rule, the lifetime handed out, expiry,
// compaction and the reference count that keeps it.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "search_util.h"
#include "zt_host.h"

namespace adns_test {
namespace {

struct dns_request Request(const char *name, double ttl, enum adns_ttl_rule rule,
			   unsigned port = 80, uint16_t priority = 1, uint16_t weight = 1)
{
	struct dns_request req;
	dns_req_init(&req, name, htons(static_cast<uint16_t>(port)), ADNS_PORT_ABIDE, ttl, rule,
		     priority, weight);
	return req;
}

class CacheTest : public ::testing::Test {
protected:
	void SetUp() override { cache = dns_srv_cache_init(); }
	void TearDown() override
	{
		// The last reference frees every key left (a leak would show under ASan).
		dns_srv_cache_free();
		EXPECT_EQ(DNS_SRV_GLOBAL_CACHE.cache, nullptr);
	}
	void Store(const struct dns_request &req, enum dns_type_rr t,
		   std::vector<std::pair<const char *, double>> records)
	{
		struct dns_entry_list el;
		dns_el_init(&el, t, req.name);
		for (auto &[addr, ttl] : records)
			dns_el_add_entry(&el, addr, ttl, dns_trr_to_xrr(t),
					 t == DNS_RR_SRV ? htons(7000) : req.port, 4, 5, req.name);
		dns_srv_cache_set(cache, &req, &el);
		dns_el_fini(&el);
	}
	// Records found as "addr:port/prio/weight/ttl", and whether the list may be stored.
	std::string Get(const struct dns_request &req, enum dns_type_rr t, int *cacheable = nullptr)
	{
		struct dns_entry_list el;
		dns_el_init(&el, t, req.name);
		const int n = dns_srv_cache_get(cache, &req, &el);
		std::string out;
		const struct dns_entry *e;
		TAILQ_FOREACH(e, &el.entries, list)
		out += std::string(e->addr) + ":" + std::to_string(ntohs(e->port)) + "/" +
		       std::to_string(e->priority) + "/" + std::to_string(e->weight) + "/" +
		       std::to_string(e->ttl) + " ";
		EXPECT_EQ(n, el.len);
		if (cacheable != nullptr)
			*cacheable = el.is_cacheable;
		dns_el_fini(&el);
		return out;
	}
	struct dns_srv_cache *cache = nullptr;
};

TEST_F(CacheTest, AHitCarriesTheReadersPortAndIsNotStoredBack)
{
	Store(Request("a.test", 10, ADNS_TTL_ABIDE, 80, 1, 1), DNS_RR_A,
	      {{"192.0.2.1", 300}, {"192.0.2.2", 300}});
	int cacheable = -1;
	EXPECT_EQ(Get(Request("a.test", 10, ADNS_TTL_ABIDE, 8080, 7, 9), DNS_RR_A, &cacheable),
		  "192.0.2.1:8080/7/9/299 192.0.2.2:8080/7/9/299 ");
	EXPECT_EQ(cacheable, 0);
	EXPECT_EQ(Get(Request("a.test", 10, ADNS_TTL_ABIDE), DNS_RR_AAAA), "") << "other type";
	EXPECT_EQ(Get(Request("b.test", 10, ADNS_TTL_ABIDE), DNS_RR_A), "");
}

TEST_F(CacheTest, SrvRecordsKeepTheirOwnPortPriorityAndWeight)
{
	Store(Request("_s.test", 10, ADNS_TTL_FORCE), DNS_RR_SRV, {{"t.test", 60}});
	EXPECT_EQ(Get(Request("_s.test", 10, ADNS_TTL_FORCE, 443, 1, 1), DNS_RR_SRV),
		  "t.test:7000/4/5/9 ");
}

TEST_F(CacheTest, AnAnswerLongerLivedThanTheReaderAcceptsIsAMiss)
{
	Store(Request("f.test", 60, ADNS_TTL_FORCE), DNS_RR_A, {{"192.0.2.1", 300}});
	EXPECT_EQ(Get(Request("f.test", 10, ADNS_TTL_FORCE), DNS_RR_A), "");
	EXPECT_EQ(dns_srv_cache_size(cache), 1u) << "the key stays";
	EXPECT_NE(Get(Request("f.test", 60, ADNS_TTL_FORCE), DNS_RR_A), "");
	// A newer answer replaces the key.
	Store(Request("f.test", 10, ADNS_TTL_FORCE), DNS_RR_A, {{"192.0.2.2", 300}});
	EXPECT_EQ(dns_srv_cache_size(cache), 1u);
	EXPECT_EQ(Get(Request("f.test", 10, ADNS_TTL_FORCE), DNS_RR_A), "192.0.2.2:80/1/1/9 ");
}

// A hit hands out what is left of the stored lifetime, so a refresh comes when the answer
// expires and not a whole TTL later.
TEST_F(CacheTest, AHitCarriesTheSecondsLeft)
{
	Store(Request("left.test", 3, ADNS_TTL_FORCE), DNS_RR_A, {{"192.0.2.1", 300}});
	std::this_thread::sleep_for(std::chrono::milliseconds(1100));
	const std::string got = Get(Request("left.test", 3, ADNS_TTL_FORCE), DNS_RR_A);
	EXPECT_TRUE(got == "192.0.2.1:80/1/1/1 " || got == "192.0.2.1:80/1/1/0 ") << got;
}

TEST_F(CacheTest, ExpiryAtTheBoundAndOnePast)
{
	// TTL 0 (hosts-file records under ABIDE): expired at the next lookup.
	Store(Request("zero.test", 10, ADNS_TTL_ABIDE), DNS_RR_A, {{"192.0.2.1", 0}});
	EXPECT_EQ(dns_srv_cache_size(cache), 1u);
	std::this_thread::sleep_for(std::chrono::milliseconds(2));
	EXPECT_EQ(Get(Request("zero.test", 10, ADNS_TTL_ABIDE), DNS_RR_A), "");
	EXPECT_EQ(dns_srv_cache_size(cache), 0u) << "deleted when found expired";
	// TTL 1: a hit now, a miss a second and a bit later.
	Store(Request("one.test", 10, ADNS_TTL_ABIDE), DNS_RR_A, {{"192.0.2.1", 1}});
	EXPECT_NE(Get(Request("one.test", 10, ADNS_TTL_ABIDE), DNS_RR_A), "");
	std::this_thread::sleep_for(std::chrono::milliseconds(1100));
	EXPECT_EQ(Get(Request("one.test", 10, ADNS_TTL_ABIDE), DNS_RR_A), "");
}

// Records keep whole seconds; a configured TTL with a fraction (allowed from 1 s on) is
// stored as its whole seconds instead of failing the copy's check.
TEST_F(CacheTest, AFractionalForcedTtlIsStoredAsWholeSeconds)
{
	Store(Request("frac.test", 1.5, ADNS_TTL_FORCE), DNS_RR_A, {{"192.0.2.1", 300}});
	EXPECT_EQ(dns_srv_cache_size(cache), 1u);
	EXPECT_EQ(Get(Request("frac.test", 1.5, ADNS_TTL_FORCE), DNS_RR_A), "192.0.2.1:80/1/1/0 ");
}

// A configured TTL may be any length from 1 s on; one longer than a record can hold keeps
// the answer for as long as a record's TTL allows instead of expiring it at once.
TEST_F(CacheTest, AForcedTtlBeyondARecordsRangeStaysFresh)
{
	const struct {
		const char *name;
		double ttl;
	} rows[] = {
	    {"max.test", 4294967295.0},
	    {"past.test", 4294967296.0},
	    {"huge.test", 1e20},
	};
	for (const auto &row : rows) {
		Store(Request(row.name, row.ttl, ADNS_TTL_FORCE), DNS_RR_A, {{"192.0.2.1", 300}});
		EXPECT_NE(Get(Request(row.name, row.ttl, ADNS_TTL_FORCE), DNS_RR_A), "")
		    << row.name;
	}
	EXPECT_EQ(dns_srv_cache_compact(cache), 0u);
	EXPECT_EQ(dns_srv_cache_size(cache), 3u);
}

TEST_F(CacheTest, AAndAaaaAreSeparateKeys)
{
	Store(Request("both.test", 10, ADNS_TTL_ABIDE), DNS_RR_A, {{"192.0.2.1", 60}});
	Store(Request("both.test", 10, ADNS_TTL_ABIDE), DNS_RR_AAAA, {{"2001:db8::1", 60}});
	EXPECT_EQ(dns_srv_cache_size(cache), 2u);
	EXPECT_EQ(Get(Request("both.test", 10, ADNS_TTL_ABIDE), DNS_RR_AAAA),
		  "2001:db8::1:80/1/1/59 ");
}

TEST_F(CacheTest, ADueReferenceCompactsOnceInTenSeconds)
{
	Store(Request("x.test", 10, ADNS_TTL_ABIDE), DNS_RR_A, {{"192.0.2.1", 0}});
	Store(Request("y.test", 10, ADNS_TTL_ABIDE), DNS_RR_A, {{"192.0.2.1", 0}});
	Store(Request("z.test", 10, ADNS_TTL_ABIDE), DNS_RR_A, {{"192.0.2.1", 60}});
	std::this_thread::sleep_for(std::chrono::milliseconds(2));
	// The first reference set no compaction time: the next one is due.
	dns_srv_cache_init();
	EXPECT_EQ(dns_srv_cache_size(cache), 1u);
	Store(Request("w.test", 10, ADNS_TTL_ABIDE), DNS_RR_A, {{"192.0.2.1", 0}});
	std::this_thread::sleep_for(std::chrono::milliseconds(2));
	dns_srv_cache_init();
	EXPECT_EQ(dns_srv_cache_size(cache), 2u) << "not due again within 10 s";
	EXPECT_EQ(dns_srv_cache_compact(cache), 1u);
	dns_srv_cache_free();
	dns_srv_cache_free();
}

TEST(CacheDeathTest, DroppingAReferenceNobodyHoldsEndsTheProcess)
{
	EXPECT_DEATH(dns_srv_cache_free(), "DNS_SRV_GLOBAL_CACHE.count");
}

}  // namespace
}  // namespace adns_test
