// The answer cache on its own: references, storing, expiry on the moved monotonic clock,
// replacement and compaction.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "goto_dns.h"
#include "goto_dns_util.h"
#include "zeltrop/ztim.h"

namespace goto_dns_test {
namespace {

// Exercises the cache through its one global instance. The fixture takes a reference before each
// test and gives it back afterwards, when the global must be empty again, so a test that takes
// further references has to return them itself. Answers made by Answer are handed to
// dns_srv_cache_set and read back as text through Get. Time passes by moving the testable clock,
// so no test sleeps.
struct dns_response *Answer(const char *name, const char *address)
{
	struct dns_response *r = dns_response_init(1, name);
	struct dns_entry *e = &r->entries[r->len++];
	e->magic = DNS_ENTRY_MAGIC;
	snprintf(e->name, sizeof e->name, "%s", address);
	e->type = DNS_TYPE_A;
	e->ttl = 300;
	e->priority = e->weight = 1;
	return r;
}

// Expired entries still count here until something removes them, as do other names that hash to
// the same bucket. That lets the tests tell an expired entry from a removed one.
size_t BucketSize(struct dns_srv_cache *cache, const char *name)
{
	return cache->buckets[dns_srv_cache_hash_djb2(name) % DNS_SRV_CACHE_BUCKETS].size;
}

// The lookup's result belongs to the caller, so it is freed here, apart from what the cache holds.
std::string Get(struct dns_srv_cache *cache, const char *name)
{
	std::unique_ptr<struct dns_response, ResponseFree> r(dns_srv_cache_get(cache, name));
	return r == nullptr ? "none" : Text(r.get());
}

class GotoCacheTest : public ::testing::Test {
protected:
	void SetUp() override { cache = dns_srv_cache_init(); }
	void TearDown() override
	{
		dns_srv_cache_free();
		// Every reference given back frees the cache with what it held (ASan: no leak).
		EXPECT_EQ(DNS_SRV_GLOBAL_CACHE.cache, nullptr);
		EXPECT_EQ(DNS_SRV_GLOBAL_CACHE.count, 0u);
	}
	struct dns_srv_cache *cache = nullptr;
};

TEST_F(GotoCacheTest, Djb2)
{
	EXPECT_EQ(dns_srv_cache_hash_djb2(""), 5381u);
	EXPECT_EQ(dns_srv_cache_hash_djb2("a"), 5381u * 33 + 'a');
	// Bytes count unsigned.
	EXPECT_EQ(dns_srv_cache_hash_djb2("\xFF"), 5381u * 33 + 255);
	// 64-bit wrap-around rather than overflow.
	const std::string long_name(200, 'z');
	uint64_t h = 5381;
	for (char c : long_name)
		h = h * 33 + static_cast<unsigned char>(c);
	EXPECT_EQ(dns_srv_cache_hash_djb2(long_name.c_str()), h);
}

TEST_F(GotoCacheTest, StoredAnswerExpiresOnTheMonotonicClock)
{
	struct dns_response *a = Answer("web.test", "192.0.2.1");
	dns_srv_cache_set(cache, a->name, a, 300);
	EXPECT_EQ(BucketSize(cache, "web.test"), 1u);
	EXPECT_EQ(Get(cache, "web.test"), "A 192.0.2.1:0 p1 w1 ttl300\n");
	EXPECT_EQ(Get(cache, "other.test"), "none");
	// At 299 s of 300 the answer is still served; the further 2 s bring the clock to 301 and past
	// the expiry.
	ZTIM_AdvanceTestable(299);
	EXPECT_EQ(Get(cache, "web.test"), "A 192.0.2.1:0 p1 w1 ttl300\n");
	ZTIM_AdvanceTestable(2);
	EXPECT_EQ(Get(cache, "web.test"), "none");
	// The expired key was removed by the lookup that found it.
	EXPECT_EQ(BucketSize(cache, "web.test"), 0u);
}

TEST_F(GotoCacheTest, ZeroSecondsStoresNothing)
{
	// The test keeps no pointer to the answer: it is handed over even when nothing is stored.
	dns_srv_cache_set(cache, "web.test", Answer("web.test", "192.0.2.1"), 0);
	EXPECT_EQ(BucketSize(cache, "web.test"), 0u);
	EXPECT_EQ(Get(cache, "web.test"), "none");
}

TEST_F(GotoCacheTest, SecondStoreReplacesTheFirst)
{
	struct dns_response *a = Answer("web.test", "192.0.2.1");
	dns_srv_cache_set(cache, a->name, a, 10);
	struct dns_response *b = Answer("web.test", "192.0.2.2");
	dns_srv_cache_set(cache, b->name, b, 300);
	// The same key is replaced in place, not added a second time.
	EXPECT_EQ(BucketSize(cache, "web.test"), 1u);
	ZTIM_AdvanceTestable(20);
	// The new answer with the new expiry (the old one would be gone by now).
	EXPECT_EQ(Get(cache, "web.test"), "A 192.0.2.2:0 p1 w1 ttl300\n");
}

TEST_F(GotoCacheTest, NamesOfOneBucketStayApart)
{
	// Names that share a bucket: found by walking the names alone.
	std::vector<std::string> same;
	// Twenty names are collected that all fall into the bucket of "n0.test", so lookups have to
	// compare names and not just find the bucket.
	const uint64_t want = dns_srv_cache_hash_djb2("n0.test") % DNS_SRV_CACHE_BUCKETS;
	for (int i = 0; same.size() < 20; i++) {
		const std::string n = "n" + std::to_string(i) + ".test";
		if (dns_srv_cache_hash_djb2(n.c_str()) % DNS_SRV_CACHE_BUCKETS == want)
			same.push_back(n);
	}
	for (size_t i = 0; i < same.size(); i++) {
		const std::string addr = "192.0.2." + std::to_string(i);
		struct dns_response *r = Answer(same[i].c_str(), addr.c_str());
		// Lifetimes are staggered: entry i lives 10 + i seconds, from 10 s for the first to 29 s
		// for the last.
		dns_srv_cache_set(cache, r->name, r, static_cast<unsigned>(10 + i));
	}
	EXPECT_EQ(BucketSize(cache, same[0].c_str()), same.size());
	for (size_t i = 0; i < same.size(); i++)
		EXPECT_EQ(Get(cache, same[i].c_str()),
			  "A 192.0.2." + std::to_string(i) + ":0 p1 w1 ttl300\n");
	// Half of them expire; a compaction removes exactly those.
	ZTIM_AdvanceTestable(10 + same.size() / 2 - 0.5);
	// The clock stands at 19.5 s: entries 0 to 9 ended between 10 and 19 s, while entry 10 lasts
	// until 20 s. So 10 are removed and 10 remain.
	EXPECT_EQ(dns_srv_cache_compact(cache), same.size() / 2);
	EXPECT_EQ(BucketSize(cache, same[0].c_str()), same.size() - same.size() / 2);
	for (size_t i = same.size() / 2; i < same.size(); i++)
		EXPECT_NE(Get(cache, same[i].c_str()), "none") << i;
}

TEST_F(GotoCacheTest, DeleteTakesOnlyAnExpiredKey)
{
	struct dns_response *a = Answer("web.test", "192.0.2.1");
	dns_srv_cache_set(cache, a->name, a, 5);
	// Zero is the result both for a key that is still valid and for one that is absent; 1 means an
	// entry was removed.
	EXPECT_EQ(dns_srv_cache_delete(cache, "web.test"), 0);
	EXPECT_EQ(dns_srv_cache_delete(cache, "absent.test"), 0);
	ZTIM_AdvanceTestable(6);
	EXPECT_EQ(dns_srv_cache_delete(cache, "web.test"), 1);
	EXPECT_EQ(BucketSize(cache, "web.test"), 0u);
}

// A reference taken when the compaction time has come compacts, at most every 10 s.
TEST_F(GotoCacheTest, TakingAReferenceCompacts)
{
	struct dns_response *a = Answer("a.test", "192.0.2.1");
	dns_srv_cache_set(cache, a->name, a, 5);
	ZTIM_AdvanceTestable(11);
	// The entry ended after 5 s, but passing time alone removes nothing.
	EXPECT_EQ(BucketSize(cache, "a.test"), 1u);
	// A second reference yields the same cache, and taking it runs the compaction that is due.
	EXPECT_EQ(dns_srv_cache_init(), cache);
	EXPECT_EQ(BucketSize(cache, "a.test"), 0u);
	dns_srv_cache_free();

	struct dns_response *b = Answer("b.test", "192.0.2.2");
	dns_srv_cache_set(cache, b->name, b, 1);
	ZTIM_AdvanceTestable(2);
	dns_srv_cache_init();
	EXPECT_EQ(BucketSize(cache, "b.test"), 1u) << "compacted again within 10 s";
	dns_srv_cache_free();
	// 2 s and 8.5 s make 10.5 s since the last compaction, so the next reference compacts again.
	ZTIM_AdvanceTestable(8.5);
	dns_srv_cache_init();
	EXPECT_EQ(BucketSize(cache, "b.test"), 0u);
	dns_srv_cache_free();
}

TEST_F(GotoCacheTest, LastReferenceFreesEverything)
{
	for (int i = 0; i < 300; i++) {
		const std::string n = "k" + std::to_string(i) + ".test";
		struct dns_response *r = Answer(n.c_str(), "192.0.2.1");
		dns_srv_cache_set(cache, r->name, r, 60);
	}
	// The extra reference is returned at once, which must leave the count at 1 and the entries in
	// place; the fixture's own release then frees all 300.
	dns_srv_cache_init();
	dns_srv_cache_free();
	EXPECT_EQ(DNS_SRV_GLOBAL_CACHE.count, 1u);
	EXPECT_NE(Get(cache, "k299.test"), "none");
}

// No fixture here, so no reference is held and the very first release is already one too many.
TEST(GotoCacheDeathTest, ReferenceDroppedTwice)
{
	EXPECT_DEATH(dns_srv_cache_free(), "dropped twice");
}

}  // namespace
}  // namespace goto_dns_test
