// The module's process-wide answer cache: whole answers keyed by name in 128 buckets,
// each an ordered tree under its own read-write lock, expiring on the monotonic clock.
#include <cstdlib>
#include <cstring>

#include "goto_dns.h"
#include "zeltrop/zas.h"
#include "zeltrop/zrbtree.h"
#include "zeltrop/ztim.h"

namespace {

// Keeps one reference-counted answer cache for the process, with a name's hash choosing the bucket
// that holds its answer. The instance mutex guards the cache pointer, the count and the sweep
// time, while each bucket's lock guards its tree and size. Callers take a reference with init
// before get or set and drop it with free, and the last drop tears everything down. Set takes
// ownership of the answer passed in; get hands back a clone. Expired answers leave when a lookup
// meets them or during a sweep that init starts.
struct KeyLink {
	static decltype(dns_srv_cache_key::link) &link(struct dns_srv_cache_key *k)
	{
		return k->link;
	}
	static int cmp(const struct dns_srv_cache_key *a, const struct dns_srv_cache_key *b)
	{
		return strcmp(a->key, b->key);
	}
	// Lookups by name alone.
	static int cmp(const char *const *name, const struct dns_srv_cache_key *b)
	{
		return strcmp(*name, b->key);
	}
};
using KeyTree = zrb::Tree<struct dns_srv_cache_key, KeyLink>;

void InstanceLock()
{
	ZAS_assert_text(pthread_mutex_lock(&DNS_SRV_GLOBAL_CACHE.lock) == 0,
			"pthread_mutex_lock(&DNS_SRV_GLOBAL_CACHE.lock) failed");
}

void InstanceUnlock()
{
	ZAS_assert_text(pthread_mutex_unlock(&DNS_SRV_GLOBAL_CACHE.lock) == 0,
			"pthread_mutex_unlock(&DNS_SRV_GLOBAL_CACHE.lock) failed");
}

struct dns_srv_cache_bucket *ReadLock(struct dns_srv_cache_bucket *b)
{
	ZAS_assert_text(pthread_rwlock_rdlock(&b->rwlock) == 0,
			"pthread_rwlock_rdlock(&bucket->rwlock) failed");
	ZAS_check_obj(b, DNS_SRV_CACHE_BUCKET_MAGIC);
	return b;
}

struct dns_srv_cache_bucket *WriteLock(struct dns_srv_cache_bucket *b)
{
	ZAS_assert_text(pthread_rwlock_wrlock(&b->rwlock) == 0,
			"pthread_rwlock_wrlock(&bucket->rwlock) failed");
	ZAS_check_obj(b, DNS_SRV_CACHE_BUCKET_MAGIC);
	return b;
}

void Unlock(struct dns_srv_cache_bucket *b)
{
	ZAS_assert_text(pthread_rwlock_unlock(&b->rwlock) == 0,
			"pthread_rwlock_unlock(&bucket->rwlock) failed");
}

// The result is not locked yet, so callers pass it straight to ReadLock or WriteLock. With 128
// buckets, the name "a" hashes to 5381 * 33 + 97 = 177670 and lands in bucket 6.
struct dns_srv_cache_bucket *BucketOf(struct dns_srv_cache *cache, const char *name)
{
	ZAS_check_obj(cache, DNS_SRV_CACHE_MAGIC);
	ZAS_check_nonzero(name);
	ZAS_assert(cache->bucket_len == DNS_SRV_CACHE_BUCKETS);
	return &cache->buckets[dns_srv_cache_hash_djb2(name) % cache->bucket_len];
}

// Removes and frees every key of a write-locked bucket that `doomed` selects.
template <class Pred>
size_t RemoveKeys(struct dns_srv_cache_bucket *b, Pred doomed)
{
	size_t removed = 0;
	struct dns_srv_cache_key *k = KeyTree::min(b->root);
	while (k != nullptr) {
		// The successor is fetched first because k may be unlinked and freed below.
		struct dns_srv_cache_key *next = KeyTree::next(k);
		if (doomed(k)) {
			KeyTree::remove(b->root, k);
			dns_srv_cache_key_free(k);
			ZAS_assert(b->size > 0);
			b->size--;
			removed++;
		}
		k = next;
	}
	return removed;
}

}  // namespace

// The last field is the monotonic time from which the next sweep may run. Starting at 0.0, it lets
// the first init that finds an existing cache sweep at once. Teardown does not reset it.
struct dns_srv_cache_instance DNS_SRV_GLOBAL_CACHE = {DNS_SRV_CACHE_INSTANCE_MAGIC, nullptr, 0,
						      PTHREAD_MUTEX_INITIALIZER, 0.0};

uint64_t dns_srv_cache_hash_djb2(const char *name)
{
	ZAS_check_nonzero(name);
	uint64_t h = 5381;
	// Bytes are read as unsigned so that values above 127 add the same amount whether or not plain
	// char is signed. Overflow of h simply wraps.
	for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p != 0; p++)
		h = h * 33 + *p;
	return h;
}

struct dns_srv_cache *dns_srv_cache_init(void)
{
	ZAS_check_obj(&DNS_SRV_GLOBAL_CACHE, DNS_SRV_CACHE_INSTANCE_MAGIC);
	InstanceLock();
	struct dns_srv_cache *cache = DNS_SRV_GLOBAL_CACHE.cache;
	bool compact = false;
	if (DNS_SRV_GLOBAL_CACHE.count == 0) {
		ZAS_assert_text(cache == nullptr, "an answer cache without references");
		cache = static_cast<struct dns_srv_cache *>(calloc(1, sizeof *cache));
		ZAS_check_nonzero(cache);
		cache->magic = DNS_SRV_CACHE_MAGIC;
		cache->bucket_len = DNS_SRV_CACHE_BUCKETS;
		for (struct dns_srv_cache_bucket &b : cache->buckets) {
			b.magic = DNS_SRV_CACHE_BUCKET_MAGIC;
			b.root = nullptr;
			b.size = 0;
			ZAS_assert_text(pthread_rwlock_init(&b.rwlock, nullptr) == 0,
					"pthread_rwlock_init(&bucket->rwlock) failed");
		}
		DNS_SRV_GLOBAL_CACHE.cache = cache;
	} else {
		ZAS_check_obj(cache, DNS_SRV_CACHE_MAGIC);
		const double now = ZTIM_mono();
		if (now >= DNS_SRV_GLOBAL_CACHE.ttl) {
			// Moving the time forward under the mutex lets one caller per interval do the sweep;
			// others arriving meanwhile see the new time and skip it.
			DNS_SRV_GLOBAL_CACHE.ttl = now + DNS_SRV_CACHE_COMPACT_INTERVAL;
			compact = true;
		}
	}
	DNS_SRV_GLOBAL_CACHE.count++;
	InstanceUnlock();
	// The reference taken keeps the cache alive while it is compacted unlocked.
	if (compact)
		dns_srv_cache_compact(cache);
	return cache;
}

// Only the call that brings the count to zero destroys the cache. It holds the instance mutex
// throughout, so a concurrent init waits and then builds a new cache from a null pointer.
void dns_srv_cache_free(void)
{
	ZAS_check_obj(&DNS_SRV_GLOBAL_CACHE, DNS_SRV_CACHE_INSTANCE_MAGIC);
	InstanceLock();
	ZAS_assert_text(DNS_SRV_GLOBAL_CACHE.count > 0, "an answer cache reference dropped twice");
	if (--DNS_SRV_GLOBAL_CACHE.count > 0) {
		InstanceUnlock();
		return;
	}
	struct dns_srv_cache *cache = DNS_SRV_GLOBAL_CACHE.cache;
	ZAS_check_obj(cache, DNS_SRV_CACHE_MAGIC);
	for (struct dns_srv_cache_bucket &b : cache->buckets) {
		WriteLock(&b);
		RemoveKeys(&b, [](const struct dns_srv_cache_key *) { return true; });
		ZAS_assert(b.root == nullptr && b.size == 0);
		Unlock(&b);
		ZAS_assert_text(pthread_rwlock_destroy(&b.rwlock) == 0,
				"pthread_rwlock_destroy(&bucket->rwlock) failed");
		b.magic = 0;
	}
	cache->magic = 0;
	free(cache);
	DNS_SRV_GLOBAL_CACHE.cache = nullptr;
	InstanceUnlock();
}

// Locks one bucket at a time, so the others stay usable during a sweep. The clock is read again
// under each lock, and the total removed is returned.
size_t dns_srv_cache_compact(struct dns_srv_cache *cache)
{
	ZAS_check_obj(cache, DNS_SRV_CACHE_MAGIC);
	size_t removed = 0;
	for (size_t i = 0; i < cache->bucket_len; i++) {
		struct dns_srv_cache_bucket *b = WriteLock(&cache->buckets[i]);
		const double now = ZTIM_mono();
		removed += RemoveKeys(b, [now](const struct dns_srv_cache_key *k) {
			return dns_srv_cache_key_expired(k, now) != 0;
		});
		Unlock(b);
	}
	return removed;
}

// Returns null for a missing or expired name, otherwise a clone the caller owns. Cloning happens
// under the read lock because a writer could free the stored answer as soon as it is released.
struct dns_response *dns_srv_cache_get(struct dns_srv_cache *cache, const char *name)
{
	struct dns_srv_cache_bucket *b = ReadLock(BucketOf(cache, name));
	struct dns_srv_cache_key *k = KeyTree::find(b->root, &name);
	struct dns_response *copy = nullptr;
	bool expired = false;
	if (k != nullptr) {
		ZAS_check_obj(k, DNS_SRV_CACHE_KEY_MAGIC);
		if (dns_srv_cache_key_expired(k, ZTIM_mono()))
			expired = true;
		else
			copy = dns_response_clone(k->data);
	}
	Unlock(b);
	// Deletion waits until the read lock is released, since it takes the write lock of the same
	// bucket and would otherwise block on this thread's own lock.
	if (expired)
		dns_srv_cache_delete(cache, name);
	return copy;
}

void dns_srv_cache_set(struct dns_srv_cache *cache, const char *name, struct dns_response *data,
		       unsigned seconds)
{
	ZAS_check_obj(data, DNS_RESPONSE_MAGIC);
	ZAS_assert_text(name == data->name || strcmp(name, data->name) == 0,
			"an answer is stored under its own name");
	// A lifetime of zero stores nothing, yet the answer is still consumed, and an older entry for
	// the name stays in place.
	if (seconds == 0) {
		dns_response_free(data);
		return;
	}
	auto *k =
	    static_cast<struct dns_srv_cache_key *>(calloc(1, sizeof(struct dns_srv_cache_key)));
	ZAS_check_nonzero(k);
	k->magic = DNS_SRV_CACHE_KEY_MAGIC;
	// The key borrows the name inside the answer, so both must live and be replaced together.
	k->key = data->name;
	k->data = data;
	struct dns_srv_cache_bucket *b = WriteLock(BucketOf(cache, name));
	// Reading the clock after the lock is held keeps time spent waiting from shortening the
	// answer's life.
	k->ttl = ZTIM_mono() + seconds;
	struct dns_srv_cache_key *old = KeyTree::insert(b->root, k);
	if (old == nullptr) {
		b->size++;
	} else {
		// The stored key takes the new answer; the name it points at moves with it.
		ZAS_check_obj(old, DNS_SRV_CACHE_KEY_MAGIC);
		struct dns_response *old_data = old->data;
		// The new name compares equal to the old one, so the node keeps its place in the tree.
		// Repointing must come before the old answer, which owns the old name, is freed.
		old->key = data->name;
		old->data = data;
		old->ttl = k->ttl;
		dns_response_free(old_data);
		k->magic = 0;
		free(k);
	}
	Unlock(b);
}

// Removes the entry only if it has expired; a live answer stays and the result is 0, as for an
// unknown name.
int dns_srv_cache_delete(struct dns_srv_cache *cache, const char *name)
{
	struct dns_srv_cache_bucket *b = WriteLock(BucketOf(cache, name));
	struct dns_srv_cache_key *k = KeyTree::find(b->root, &name);
	int removed = 0;
	// Another thread may have stored a fresh answer since the expired one was seen.
	if (k != nullptr && dns_srv_cache_key_expired(k, ZTIM_mono())) {
		KeyTree::remove(b->root, k);
		dns_srv_cache_key_free(k);
		ZAS_assert(b->size > 0);
		b->size--;
		removed = 1;
	}
	Unlock(b);
	return removed;
}

int dns_srv_cache_key_expired(const struct dns_srv_cache_key *key, double now)
{
	ZAS_check_obj(key, DNS_SRV_CACHE_KEY_MAGIC);
	// The comparison is strict: an answer stored at 100.0 for 30 seconds is still served at 130.0
	// and counts as expired just after.
	return key->ttl < now;
}

// The key must already be out of its tree, or never linked, because nothing here unlinks it. The
// answer goes with it, and the name too.
void dns_srv_cache_key_free(struct dns_srv_cache_key *key)
{
	ZAS_check_obj(key, DNS_SRV_CACHE_KEY_MAGIC);
	dns_response_free(key->data);
	key->data = nullptr;
	key->key = nullptr;
	key->magic = 0;
	free(key);
}
