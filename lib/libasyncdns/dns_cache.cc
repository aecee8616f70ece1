// The process-wide answer cache: copies of entry lists keyed by (record type, name) in
// 128 buckets, each an ordered tree under its own read-write lock.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "dns_search.h"
#include "zeltrop/zas.h"
#include "zeltrop/ztim.h"

namespace {

// Lets concurrent searches share resolved entry lists through one reference-counted object,
// created by the first dns_srv_cache_init and destroyed by the dns_srv_cache_free that brings the
// count to zero. dns_srv_cache_set stores a private copy of a list with a monotonic expiry, and
// dns_srv_cache_get copies it out again with the time it has left. Expired entries go when a
// lookup meets them or when dns_srv_cache_compact sweeps the buckets. The global mutex guards the
// count, the pointer and the next sweep time, while the bucket locks guard the trees; where both
// are held, the global one is taken first.
#define DNS_SRV_CACHE_MAGIC 0xD7E0C6AD
#define DNS_SRV_CACHE_BUCKET_MAGIC 0x9B40D0EC
#define DNS_SRV_CACHE_KEY_MAGIC 0x764AD40D

// Copying or erasing this struct neither duplicates nor frees the list behind data, so FreeKey has
// to run before a tree entry is erased or overwritten.
struct CacheKey {
	uint32_t magic;
	struct dns_entry_list *data;  // owned
	struct timespec ttl;          // monotonic expiry
};

// Ordered by record type first, then by name as strcmp orders it.
using Tree = std::map<std::pair<int, std::string>, CacheKey>;

struct Bucket {
	uint32_t magic;
	Tree rbtree;
	pthread_rwlock_t rwlock;
	size_t size;
};

// Sizes are read without the bucket lock (dns_srv_cache_size).
void AddSize(Bucket *b, long delta)
{
	// A delta of -1 becomes the largest size_t, and adding that wraps round to one less.
	__atomic_add_fetch(&b->size, static_cast<size_t>(delta), __ATOMIC_RELAXED);
}

void FreeList(struct dns_entry_list *el)
{
	dns_el_fini(el);
	el->magic = 0;
	free(el);
}

void FreeKey(CacheKey *key)
{
	ZAS_check_obj(key, DNS_SRV_CACHE_KEY_MAGIC);
	FreeList(key->data);
	key->data = nullptr;
	key->magic = 0;
}

struct timespec MonoNow(const char *text)
{
	struct timespec now;
	ZAS_assert_text(clock_gettime(CLOCK_MONOTONIC, &now) == 0, text);
	return now;
}

bool Later(const struct timespec &a, const struct timespec &b)
{
	return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// Only a clock strictly past the expiry counts, and the reading used goes back through now, so a
// caller that subtracts it from the expiry of a live entry never gets a negative remainder.
bool Expired(const CacheKey &key, struct timespec *now)
{
	*now = MonoNow("(clock_gettime(1, &now)) == 0");
	return Later(*now, key.ttl);
}

void Lock(pthread_mutex_t *m)
{
	ZAS_assert_text(pthread_mutex_lock(m) == 0,
			"pthread_mutex_lock(&DNS_SRV_GLOBAL_CACHE.lock) failed");
}

void Unlock(pthread_mutex_t *m)
{
	ZAS_assert_text(pthread_mutex_unlock(m) == 0,
			"pthread_mutex_unlock(&DNS_SRV_GLOBAL_CACHE.lock) failed");
}

void ReadLock(Bucket *b)
{
	ZAS_assert_text(pthread_rwlock_rdlock(&b->rwlock) == 0,
			"pthread_rwlock_rdlock(&bucket->rwlock) failed");
}

void WriteLock(Bucket *b)
{
	ZAS_assert_text(pthread_rwlock_wrlock(&b->rwlock) == 0,
			"pthread_rwlock_wrlock(&bucket->rwlock) failed");
	ZAS_check_obj(b, DNS_SRV_CACHE_BUCKET_MAGIC);
}

void Release(Bucket *b)
{
	ZAS_assert_text(pthread_rwlock_unlock(&b->rwlock) == 0,
			"pthread_rwlock_unlock(&bucket->rwlock) failed");
}

}  // namespace

struct dns_srv_cache {
	uint32_t magic;
	Bucket buckets[DNS_SRV_CACHE_BUCKETS];
	size_t bucket_len;
};

extern "C" {

struct dns_srv_cache_instance DNS_SRV_GLOBAL_CACHE = {
    DNS_SRV_CACHE_INSTANCE_MAGIC, nullptr, 0, PTHREAD_MUTEX_INITIALIZER, {0, 0}};

}  // extern "C"

namespace {

// Multiplies by 33 and adds each byte, then the type. With 128 buckets the name "a" gives 5381 *
// 33 + 97 = 177670, then 5863110 + t_rr, so bucket (70 + t_rr) % 128. Bytes are read unsigned so
// that the result does not depend on the sign of char.
size_t BucketOf(const struct dns_srv_cache *cache, const char *name, int t_rr)
{
	ZAS_check_nonzero(cache->bucket_len);
	uint64_t h = 5381;
	for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++)
		h = h * 33 + *p;
	return static_cast<size_t>((h * 33 + static_cast<uint64_t>(t_rr)) % cache->bucket_len);
}

struct dns_srv_cache *CheckCache(struct dns_srv_cache *cache)
{
	ZAS_check_obj(cache, DNS_SRV_CACHE_MAGIC);
	return cache;
}

// The caller found the entry expired under the read lock and had to let that go before this write
// lock. Another thread may have replaced or removed the entry in between, so it is looked up and
// its expiry tested again; a fresh replacement stays.
void Delete(struct dns_srv_cache *cache, Bucket *b, const std::pair<int, std::string> &k)
{
	(void)cache;
	WriteLock(b);
	auto it = b->rbtree.find(k);
	struct timespec now;
	if (it != b->rbtree.end() && Expired(it->second, &now)) {
		FreeKey(&it->second);
		b->rbtree.erase(it);
		AddSize(b, -1);
	}
	Release(b);
}

}  // namespace

struct dns_srv_cache *dns_srv_cache_init(void)
{
	Lock(&DNS_SRV_GLOBAL_CACHE.lock);
	struct timespec now = MonoNow("(clock_gettime(1, &now)) == 0");
	if (DNS_SRV_GLOBAL_CACHE.count == 0) {
		ZAS_assert_text(DNS_SRV_GLOBAL_CACHE.cache == nullptr,
				"(DNS_SRV_GLOBAL_CACHE.cache) == 0");
		auto *cache = new struct dns_srv_cache;
		cache->bucket_len = DNS_SRV_CACHE_BUCKETS;
		for (Bucket &b : cache->buckets) {
			b.size = 0;
			ZAS_assert_text(pthread_rwlock_init(&b.rwlock, nullptr) == 0,
					"pthread_rwlock_init(&bucket->rwlock, ((void *)0)) failed");
			b.magic = DNS_SRV_CACHE_BUCKET_MAGIC;
		}
		cache->magic = DNS_SRV_CACHE_MAGIC;
		DNS_SRV_GLOBAL_CACHE.cache = cache;
		DNS_SRV_GLOBAL_CACHE.count = 1;
		Unlock(&DNS_SRV_GLOBAL_CACHE.lock);
		return cache;
	}
	DNS_SRV_GLOBAL_CACHE.count++;
	struct dns_srv_cache *cache = DNS_SRV_GLOBAL_CACHE.cache;
	// The sweep time starts at zero, so the first caller to join an existing cache sweeps it. The
	// next time is set before the mutex is released, which keeps callers arriving meanwhile from
	// sweeping as well.
	if (!Later(DNS_SRV_GLOBAL_CACHE.ttl, now)) {
		DNS_SRV_GLOBAL_CACHE.ttl = now;
		DNS_SRV_GLOBAL_CACHE.ttl.tv_sec += DNS_SRV_CACHE_COMPACT_INTERVAL;
		Unlock(&DNS_SRV_GLOBAL_CACHE.lock);
		// Runs without the global mutex so that other searches are not held up by the sweep; the
		// reference counted above keeps the cache alive.
		dns_srv_cache_compact(cache);
		return cache;
	}
	Unlock(&DNS_SRV_GLOBAL_CACHE.lock);
	return cache;
}

void dns_srv_cache_free(void)
{
	Lock(&DNS_SRV_GLOBAL_CACHE.lock);
	ZAS_assert_text(DNS_SRV_GLOBAL_CACHE.count != 0, "(DNS_SRV_GLOBAL_CACHE.count) != 0");
	// Entries last only as long as some holder keeps the count above zero. dns_search takes and
	// drops one reference per search, so without another holder its answers go with it.
	if (--DNS_SRV_GLOBAL_CACHE.count == 0) {
		struct dns_srv_cache *cache = CheckCache(DNS_SRV_GLOBAL_CACHE.cache);
		for (Bucket &b : cache->buckets) {
			WriteLock(&b);
			for (auto &entry : b.rbtree) {
				FreeKey(&entry.second);
				AddSize(&b, -1);
			}
			b.rbtree.clear();
			ZAS_assert_text(b.size == 0, "(bucket->size) == 0");
			b.magic = 0;
			// A lock must not be destroyed while it is held, so it is released first.
			Release(&b);
			ZAS_assert_text(pthread_rwlock_destroy(&b.rwlock) == 0,
					"pthread_rwlock_destroy(&bucket->rwlock) failed");
		}
		cache->bucket_len = 0;
		cache->magic = 0;
		delete cache;
		DNS_SRV_GLOBAL_CACHE.cache = nullptr;
	}
	Unlock(&DNS_SRV_GLOBAL_CACHE.lock);
}

// Returns the number of records copied, or 0 on a miss, which leaves el as it was. On a hit el is
// initialised afresh without freeing anything, so it must come in empty, with t_rr set to the type
// wanted.
int dns_srv_cache_get(struct dns_srv_cache *cache, const struct dns_request *req,
		      struct dns_entry_list *el)
{
	CheckCache(cache);
	ZAS_check_obj(req, DNS_REQUEST_MAGIC);
	ZAS_check_obj(el, DNS_ENTRY_LIST_MAGIC);
	const std::pair<int, std::string> k(el->t_rr, req->name);
	Bucket *b = &cache->buckets[BucketOf(cache, req->name, el->t_rr)];
	ReadLock(b);
	ZAS_check_obj(b, DNS_SRV_CACHE_BUCKET_MAGIC);
	auto it = b->rbtree.find(k);
	if (it == b->rbtree.end() || it->second.data == nullptr) {
		Release(b);
		return 0;
	}
	const CacheKey &key = it->second;
	const struct dns_entry_list *stored = key.data;
	ZAS_assert_text(stored->t_rr == el->t_rr, "cache_el->t_rr == el->t_rr");
	ZAS_assert_text(stored->len != 0, "(cache_el->len) != 0");
	struct timespec now;
	if (Expired(key, &now)) {
		Release(b);
		Delete(cache, b, k);
		return 0;
	}
	const double t = dns_pick_ttl(req->ttl, stored->ttl, req->ttl_rule);
	// An entry that would outlive what this request allows is a miss but stays stored. Kept at
	// time 1000 for 300 s, it has tod 1300; a request forcing 60 s misses at 1100 (1300 > 1160)
	// and hits at 1250 (1300 <= 1310).
	if (stored->tod > ZTIM_real() + t) {
		Release(b);
		return 0;
	}
	// What is left of the stored lifetime, in whole seconds: a refresh driven by it comes
	// when the answer expires, not a whole TTL later.
	const double left = static_cast<double>(key.ttl.tv_sec - now.tv_sec -
						(key.ttl.tv_nsec < now.tv_nsec ? 1 : 0));
	const bool srv = el->t_rr == DNS_RR_SRV;
	// The name comes from the stored list, since dns_el_init wipes el, its own name included,
	// before copying.
	dns_el_init(el, stored->t_rr, stored->name);
	int copied = 0;
	const struct dns_entry *e;
	TAILQ_FOREACH(e, &stored->entries, list)
	{
		// The key holds only type and name, so address records cached for one port also serve a
		// request for another and take the asker's values. SRV records bring their own.
		const uint16_t port = srv ? e->port : req->port;
		const uint16_t priority = srv ? e->priority : req->priority;
		const uint16_t weight = srv ? e->weight : req->weight;
		// With an expiry of 100.2 s and a clock at 90.5 s, left is 100 - 90 - 1 = 9.
		dns_el_add_entry(el, e->addr, left, e->x_rr, port, priority, weight, e->name);
		dns_entry_log("cached", e->addr, left, e->x_rr, port, priority, weight, e->name);
		copied++;
	}
	// Keeps SearchMain from storing the copy again, which would restart its lifetime from the
	// wrong moment.
	el->is_cacheable = 0;
	Release(b);
	return copied;
}

void dns_srv_cache_set(struct dns_srv_cache *cache, const struct dns_request *req,
		       const struct dns_entry_list *el)
{
	CheckCache(cache);
	ZAS_check_obj(req, DNS_REQUEST_MAGIC);
	ZAS_check_obj(el, DNS_ENTRY_LIST_MAGIC);
	ZAS_assert_text(el->is_cacheable && el->len, "el->is_cacheable && el->len");
	const double ttl = dns_pick_ttl(req->ttl, el->ttl, req->ttl_rule);
	auto *copy = static_cast<struct dns_entry_list *>(calloc(1, sizeof(struct dns_entry_list)));
	ZAS_check_nonzero(copy);
	dns_el_init(copy, el->t_rr, el->name);
	const bool srv = el->t_rr == DNS_RR_SRV;
	const struct dns_entry *e;
	TAILQ_FOREACH(e, &el->entries, list)
	{
		dns_el_add_entry(copy, e->addr, ttl, e->x_rr, srv ? e->port : 0,
				 srv ? e->priority : req->priority, srv ? e->weight : req->weight,
				 e->name);
	}
	// Records hold whole seconds, so a fractional TTL is compared as they store it.
	ZAS_assert_text(copy->ttl == static_cast<double>(copy->entries.tqh_first->ttl),
			"cache_el->ttl == ttl");
	ZAS_check_nonzero(copy->len);
	// The wall-clock end serves the comparison with a later request's TTL; real expiry goes by the
	// monotonic key.ttl, which clock changes do not move.
	copy->tod = ttl + ZTIM_real();
	CacheKey key;
	key.magic = DNS_SRV_CACHE_KEY_MAGIC;
	key.data = copy;
	key.ttl = MonoNow("(clock_gettime(1, &add->ttl)) == 0");
	// The records' whole seconds, already held within their range: a configured TTL
	// past any clock value would otherwise wrap the expiry into the past.
	key.ttl.tv_sec += static_cast<time_t>(copy->ttl);
	Bucket *b = &cache->buckets[BucketOf(cache, copy->name, copy->t_rr)];
	WriteLock(b);
	// The tree takes over the list in either case. When the key exists, try_emplace leaves the old
	// entry in place, so its list is freed before the new one overwrites it and the size stays the
	// same.
	auto [it, inserted] = b->rbtree.try_emplace({copy->t_rr, copy->name}, key);
	if (!inserted) {
		FreeKey(&it->second);
		it->second = key;
	} else {
		AddSize(b, 1);
	}
	Release(b);
}

// Locks one bucket at a time, so lookups in the others go on, and returns how many entries it
// removed.
size_t dns_srv_cache_compact(struct dns_srv_cache *cache)
{
	CheckCache(cache);
	size_t removed = 0;
	for (Bucket &b : cache->buckets) {
		WriteLock(&b);
		for (auto it = b.rbtree.begin(); it != b.rbtree.end();) {
			struct timespec now;
			if (Expired(it->second, &now)) {
				FreeKey(&it->second);
				it = b.rbtree.erase(it);
				AddSize(&b, -1);
				removed++;
			} else {
				++it;
			}
		}
		Release(&b);
	}
	return removed;
}

// The buckets are added up one after another while others may change them, so the sum need not
// match any single moment.
size_t dns_srv_cache_size(struct dns_srv_cache *cache)
{
	CheckCache(cache);
	size_t n = 0;
	for (const Bucket &b : cache->buckets)
		n += __atomic_load_n(&b.size, __ATOMIC_RELAXED);
	return n;
}
