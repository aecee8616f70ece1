// The identity store: per director, the hashes of the entries handed out for each
// identifier, kept 30 s; one compactor thread per process sweeps expired values and
// destroys the stores of directors that are gone.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <map>

#include "dirmux.h"
#include "zeltrop/zas.h"
#include "zeltrop/ztim.h"

namespace {

// A negative comparison puts a first. Equal hashes give false both ways, which is how the map
// takes them for one key.
struct KeyLess {
	bool operator()(const union dirmux_hash &a, const union dirmux_hash &b) const
	{
		return dirmux_hash_cmp(a.h8, b.h8) < 0;
	}
};

#define DIRMUX_STORE_ENTRY_MAGIC 0xA1E12705
// Reached through its bucket's tree, so the bucket's rwlock must be held while a pointer to it is
// in use: the sweep frees entries under the write lock.
struct dirmux_store_entry {
	unsigned magic;
	union dirmux_hash key;
	pthread_mutex_t lock;
	struct dirmux_hash_list list;  // guarded by lock
};

#define DIRMUX_STORE_BUCKET_MAGIC 0x845CAB5C
// The rwlock guards the shape of the tree, while an entry's own lock guards its list. Refreshing
// an existing entry takes the read lock plus the entry lock; adding or removing one takes the
// write lock. The bucket lock comes first, then the entry lock.
struct dirmux_store_bucket {
	unsigned magic;
	std::map<union dirmux_hash, dirmux_store_entry *, KeyLess> tree;
	pthread_rwlock_t rwlock;
	uint32_t n_entry;  // changed under the write lock
};

#define DIRMUX_STORE_BUCKET_LIST_MAGIC 0x05DB9B69
struct dirmux_store_bucket_list {
	unsigned magic;
	uint32_t len;
	dirmux_store_bucket *buf;
};

#define DIRMUX_STORE_THREAD_MAGIC 0x5D9C4E8D
struct dirmux_store_thread {
	unsigned magic;
	pthread_mutex_t mtx;
	pthread_cond_t cond;
	pthread_t thread;
	// In seconds, as it is added to tv_sec.
	int interval;
	bool run;  // guarded by mtx
};

#define DIRMUX_STORE_GLOBAL_MAGIC 0xEBFE3572
struct dirmux_store_global {
	unsigned magic;
	// load_count decides how long this object lives, warm_count how long the compactor thread
	// runs.
	uint32_t load_count;
	uint32_t warm_count;
	std::list<struct dirmux_store *> stores;  // guarded by compactor.mtx
	dirmux_store_thread compactor;
};

// Null before the first load event and again after the last discard.
dirmux_store_global *global;

// Moves the survivors forward in place, keeping their order. A value whose expire equals now is
// dropped: with expiries 10, 20 and 30 and now at 20, the last is copied to slot 0 and kept ends
// at 1. The caller holds the entry lock.
void EntryCompact(dirmux_store_entry *e, double now)
{
	struct dirmux_hash_list &l = e->list;
	uint32_t kept = 0;
	for (uint32_t i = 0; i < l.len; i++)
		if (l.buf[i].expire > now)
			l.buf[kept++] = l.buf[i];
	if (kept == l.len)
		return;
	l.len = kept;
	// Kept apart from the realloc below, which may return null for size zero and would then trip
	// the check. The null buf lets EntryPut grow the list again.
	if (kept == 0) {
		free(l.buf);
		l.buf = nullptr;
		return;
	}
	auto *b = static_cast<struct dirmux_hash_item *>(realloc(l.buf, kept * sizeof *l.buf));
	ZAS_check_nonzero(b);
	l.buf = b;
}

// A value already in the list gets new times in place, so the list holds no duplicates. The caller
// holds the entry lock, or the entry is not yet in a tree.
void EntryPut(dirmux_store_entry *e, const union dirmux_hash *value, double now, double ttl)
{
	struct dirmux_hash_list &l = e->list;
	for (uint32_t i = 0; i < l.len; i++) {
		if (dirmux_hash_eq(l.buf[i].value.h8, value->h8)) {
			l.buf[i].created = now;
			l.buf[i].expire = now + ttl;
			return;
		}
	}
	// A null buffer makes realloc act as malloc, which serves both a new entry and one that
	// EntryCompact emptied.
	auto *b =
	    static_cast<struct dirmux_hash_item *>(realloc(l.buf, (l.len + 1) * sizeof *l.buf));
	ZAS_check_nonzero(b);
	l.buf = b;
	l.buf[l.len++] = {*value, now, now + ttl};
}

// The entry must be out of other threads' reach and its lock released, since destroying a held
// mutex is undefined.
void EntryFree(dirmux_store_entry *e)
{
	ZAS_check_obj(e, DIRMUX_STORE_ENTRY_MAGIC);
	e->magic = 0;
	ZAS_syscall_ok(pthread_mutex_destroy(&e->lock));
	dirmux_hash_list_free(&e->list);
	delete e;
}

// Declared ahead because CompactorMain calls it, while the body needs the full dirmux_store
// defined further down.
void PassLocked(double now, bool threaded);

// Holds mtx except while waiting on the condition, so a pass runs wholly under it and a thread
// that wants the store list waits for the pass to end.
void *CompactorMain(void *arg)
{
	auto *t = static_cast<dirmux_store_thread *>(arg);
	THR_SetName("dirmux-store");
	ZAS_syscall_ok(pthread_mutex_lock(&t->mtx));
	while (t->run) {
		// Ten seconds from now by the system's own clock: a wall clock a test (or an
		// operator) moves must not stretch or skip the wait.
		struct timespec ts;
		// Must be the clock set on the condition at load, or the absolute deadline would be
		// measured against a different one.
		ZAS_syscall_ok(clock_gettime(CLOCK_MONOTONIC, &ts));
		ts.tv_sec += t->interval;
		const int err = pthread_cond_timedwait(&t->cond, &t->mtx, &ts);
		ZAS_assert(err == 0 || err == ETIMEDOUT || err == EINTR);
		// A cold event clears `run` and signals, so it is checked again before a pass. An early
		// wakeup with `run` still set merely brings the pass forward.
		if (!t->run)
			break;
		// Expiry times are written from ZTIM_real in dirmux_store_add, so the pass compares
		// against that clock and not the monotonic one.
		PassLocked(ZTIM_real(), true);
	}
	ZAS_syscall_ok(pthread_mutex_unlock(&t->mtx));
	return nullptr;
}

}  // namespace

#define DIRMUX_STORE_MAGIC 0xB7F7001D
struct dirmux_store {
	unsigned magic;
	dirmux_store_bucket_list bucket_list;
	bool destroy;  // the owning director is gone (written on the command-line thread)
};

namespace {

dirmux_store_bucket *BucketOf(struct dirmux_store *store, const union dirmux_hash *key)
{
	ZAS_check_obj(store, DIRMUX_STORE_MAGIC);
	dirmux_store_bucket *b = &store->bucket_list.buf[dirmux_store_bucket_of(key)];
	ZAS_check_obj(b, DIRMUX_STORE_BUCKET_MAGIC);
	return b;
}

// Precondition: the compactor's mutex is held. The compactor stops between buckets once
// `run` clears; a pass made without the thread (`threaded` false) covers every bucket.
void CompactStore(struct dirmux_store *store, double now, bool threaded)
{
	for (uint32_t i = 0; i < store->bucket_list.len; i++) {
		if (threaded && !global->compactor.run)
			return;
		dirmux_store_bucket *b = &store->bucket_list.buf[i];
		// A look without the lock spares empty buckets the write lock. An insertion missed here is
		// left to a later pass.
		if (__atomic_load_n(&b->n_entry, __ATOMIC_RELAXED) == 0)
			continue;
		ZAS_syscall_ok(pthread_rwlock_wrlock(&b->rwlock));
		for (auto it = b->tree.begin(); it != b->tree.end();) {
			dirmux_store_entry *e = it->second;
			ZAS_syscall_ok(pthread_mutex_lock(&e->lock));
			EntryCompact(e, now);
			const bool empty = e->list.len == 0;
			// Released before EntryFree destroys it; the write lock keeps other threads from
			// finding the entry in between.
			ZAS_syscall_ok(pthread_mutex_unlock(&e->lock));
			if (!empty) {
				++it;
				continue;
			}
			it = b->tree.erase(it);
			EntryFree(e);
			__atomic_fetch_sub(&b->n_entry, 1, __ATOMIC_RELAXED);
		}
		ZAS_syscall_ok(pthread_rwlock_unlock(&b->rwlock));
	}
}

// Precondition: the compactor's mutex is held: stores of gone directors are destroyed,
// the others compacted.
void PassLocked(double now, bool threaded)
{
	for (auto it = global->stores.begin(); it != global->stores.end();) {
		struct dirmux_store *s = *it;
		if (s->destroy) {
			// Unlinked first, so the list does not hold a pointer to a freed store; erase also
			// hands back the next position.
			it = global->stores.erase(it);
			dirmux_store_destroy(s);
			continue;
		}
		CompactStore(s, now, threaded);
		++it;
	}
}

}  // namespace

void dirmux_hash_list_free(struct dirmux_hash_list *list)
{
	free(list->buf);
	list->buf = nullptr;
	list->len = 0;
	list->magic = 0;
}

// Multiply-and-add over the key bytes, wrapping in 64 bits: a first byte of 1 turns 5381 into 5381
// * 33 + 1 = 177574. The remainder keeps the result below DIRMUX_STORE_BUCKETS, so it can index
// the bucket array.
unsigned dirmux_store_bucket_of(const union dirmux_hash *key)
{
	uint64_t h = 5381;
	for (uint8_t byte : key->h8)
		h = h * 33 + byte;
	return static_cast<unsigned>(h % DIRMUX_STORE_BUCKETS);
}

void dirmux_store_init(struct dirmux_store **store)
{
	ZAS_check_nonzero(store);
	ZAS_assert_text(global != nullptr, "a store is made after the first program load");
	auto *s = new dirmux_store;
	s->magic = DIRMUX_STORE_MAGIC;
	s->destroy = false;
	s->bucket_list.magic = DIRMUX_STORE_BUCKET_LIST_MAGIC;
	s->bucket_list.len = DIRMUX_STORE_BUCKETS;
	// Allocated with new, not calloc, so that each bucket's map is constructed;
	// dirmux_store_destroy pairs it with delete[].
	s->bucket_list.buf = new dirmux_store_bucket[DIRMUX_STORE_BUCKETS];
	for (uint32_t i = 0; i < DIRMUX_STORE_BUCKETS; i++) {
		dirmux_store_bucket &b = s->bucket_list.buf[i];
		b.magic = DIRMUX_STORE_BUCKET_MAGIC;
		b.n_entry = 0;
		ZAS_syscall_ok(pthread_rwlock_init(&b.rwlock, nullptr));
	}
	// Listed last, when the buckets are ready, because the compactor may walk the store as soon as
	// this lock is released.
	ZAS_syscall_ok(pthread_mutex_lock(&global->compactor.mtx));
	global->stores.push_back(s);
	ZAS_syscall_ok(pthread_mutex_unlock(&global->compactor.mtx));
	*store = s;
}

void dirmux_store_add(struct dirmux_store *store, const union dirmux_hash *key,
		      const union dirmux_hash *value, double ttl)
{
	// Written as a negation so that NaN is turned away too, along with zero and negative
	// lifetimes.
	if (!(ttl >= 0x1p-126))
		return;
	dirmux_store_bucket *b = BucketOf(store, key);
	const double now = ZTIM_real();
	ZAS_syscall_ok(pthread_rwlock_rdlock(&b->rwlock));
	auto it = b->tree.find(*key);
	if (it != b->tree.end()) {
		dirmux_store_entry *e = it->second;
		ZAS_syscall_ok(pthread_mutex_lock(&e->lock));
		EntryPut(e, value, now, ttl);
		ZAS_syscall_ok(pthread_mutex_unlock(&e->lock));
		ZAS_syscall_ok(pthread_rwlock_unlock(&b->rwlock));
		return;
	}
	ZAS_syscall_ok(pthread_rwlock_unlock(&b->rwlock));
	ZAS_syscall_ok(pthread_rwlock_wrlock(&b->rwlock));
	// Looked up again because an rwlock cannot be upgraded: between the two locks another thread
	// may have added the key, or the sweep may have removed entries.
	it = b->tree.find(*key);
	if (it != b->tree.end()) {
		dirmux_store_entry *e = it->second;
		ZAS_syscall_ok(pthread_mutex_lock(&e->lock));
		EntryPut(e, value, now, ttl);
		ZAS_syscall_ok(pthread_mutex_unlock(&e->lock));
	} else {
		auto *e = new dirmux_store_entry;
		e->magic = DIRMUX_STORE_ENTRY_MAGIC;
		e->key = *key;
		ZAS_syscall_ok(pthread_mutex_init(&e->lock, nullptr));
		e->list = {DIRMUX_HASH_LIST_MAGIC, 0, nullptr};
		EntryPut(e, value, now, ttl);
		b->tree.emplace(*key, e);
		__atomic_fetch_add(&b->n_entry, 1, __ATOMIC_RELAXED);
	}
	ZAS_syscall_ok(pthread_rwlock_unlock(&b->rwlock));
}

// Returns 0 with a private copy of the live values, whose buffer the caller releases with
// dirmux_hash_list_free. Returns -1 and leaves copy untouched when the key is unknown or its
// values have all expired.
int dirmux_store_get_list(struct dirmux_store *store, const union dirmux_hash *key,
			  struct dirmux_hash_list *copy)
{
	ZAS_check_nonzero(copy);
	dirmux_store_bucket *b = BucketOf(store, key);
	if (__atomic_load_n(&b->n_entry, __ATOMIC_RELAXED) == 0)
		return -1;
	int ret = -1;
	ZAS_syscall_ok(pthread_rwlock_rdlock(&b->rwlock));
	auto it = b->tree.find(*key);
	if (it != b->tree.end()) {
		dirmux_store_entry *e = it->second;
		ZAS_syscall_ok(pthread_mutex_lock(&e->lock));
		// May empty the entry but cannot remove it, since the tree must not change under a read
		// lock. The empty entry stays until a sweep erases it or an add refills it.
		EntryCompact(e, ZTIM_real());
		if (e->list.len > 0) {
			copy->magic = DIRMUX_HASH_LIST_MAGIC;
			copy->len = e->list.len;
			copy->buf = static_cast<struct dirmux_hash_item *>(
			    malloc(e->list.len * sizeof *copy->buf));
			ZAS_check_nonzero(copy->buf);
			memcpy(copy->buf, e->list.buf, e->list.len * sizeof *copy->buf);
			ret = 0;
		}
		ZAS_syscall_ok(pthread_mutex_unlock(&e->lock));
	}
	ZAS_syscall_ok(pthread_rwlock_unlock(&b->rwlock));
	return ret;
}

// Only marks the store. The next pass frees it, or the last discard if no pass comes first.
void dirmux_store_fini(struct dirmux_store *store)
{
	ZAS_check_obj(store, DIRMUX_STORE_MAGIC);
	ZAS_check_nonzero(global);
	ZAS_syscall_ok(pthread_mutex_lock(&global->compactor.mtx));
	store->destroy = true;
	ZAS_syscall_ok(pthread_mutex_unlock(&global->compactor.mtx));
}

// Takes no locks, so no other thread may still be using the store. The callers hold the
// compactor's mutex or have already joined its thread.
void dirmux_store_destroy(struct dirmux_store *store)
{
	ZAS_check_obj(store, DIRMUX_STORE_MAGIC);
	for (uint32_t i = 0; i < store->bucket_list.len; i++) {
		dirmux_store_bucket &b = store->bucket_list.buf[i];
		ZAS_check_obj(&b, DIRMUX_STORE_BUCKET_MAGIC);
		for (auto &kv : b.tree)
			EntryFree(kv.second);
		b.tree.clear();
		b.magic = 0;
		ZAS_syscall_ok(pthread_rwlock_destroy(&b.rwlock));
	}
	store->bucket_list.magic = 0;
	delete[] store->bucket_list.buf;
	store->magic = 0;
	delete store;
}

// Runs a pass in the calling thread at a time the caller picks, so expiry can be driven without
// waiting for the interval.
void dirmux_store_pass(double now)
{
	ZAS_check_obj(global, DIRMUX_STORE_GLOBAL_MAGIC);
	ZAS_syscall_ok(pthread_mutex_lock(&global->compactor.mtx));
	PassLocked(now, false);
	ZAS_syscall_ok(pthread_mutex_unlock(&global->compactor.mtx));
}

// Counts identifiers, not values, and includes entries whose values have expired but have not been
// swept. Buckets are locked one by one, so under concurrent adds the sum is no single snapshot.
uint32_t dirmux_store_entries(struct dirmux_store *store)
{
	ZAS_check_obj(store, DIRMUX_STORE_MAGIC);
	uint32_t n = 0;
	for (uint32_t i = 0; i < store->bucket_list.len; i++) {
		dirmux_store_bucket &b = store->bucket_list.buf[i];
		ZAS_syscall_ok(pthread_rwlock_rdlock(&b.rwlock));
		n += b.n_entry;
		ZAS_syscall_ok(pthread_rwlock_unlock(&b.rwlock));
	}
	return n;
}

size_t dirmux_store_count()
{
	if (global == nullptr)
		return 0;
	ZAS_syscall_ok(pthread_mutex_lock(&global->compactor.mtx));
	const size_t n = global->stores.size();
	ZAS_syscall_ok(pthread_mutex_unlock(&global->compactor.mtx));
	return n;
}

// Both counters change without a lock, so events must arrive one at a time. Load and discard
// bracket the global object, warm and cold the thread.
void dirmux_store_event(enum zcl_event_e event)
{
	switch (event) {
	case ZCL_EVENT_LOAD:
		if (global == nullptr) {
			global = new dirmux_store_global;
			global->magic = DIRMUX_STORE_GLOBAL_MAGIC;
			global->load_count = 0;
			global->warm_count = 0;
			dirmux_store_thread &t = global->compactor;
			t.magic = DIRMUX_STORE_THREAD_MAGIC;
			t.interval = DIRMUX_COMPACT_INTERVAL;
			t.run = false;
			ZAS_syscall_ok(pthread_mutex_init(&t.mtx, nullptr));
			pthread_condattr_t attr;
			ZAS_syscall_ok(pthread_condattr_init(&attr));
			ZAS_syscall_ok(pthread_condattr_setclock(&attr, CLOCK_MONOTONIC));
			ZAS_syscall_ok(pthread_cond_init(&t.cond, &attr));
			ZAS_syscall_ok(pthread_condattr_destroy(&attr));
		}
		ZAS_check_obj(global, DIRMUX_STORE_GLOBAL_MAGIC);
		global->load_count++;
		break;
	case ZCL_EVENT_WARM: {
		ZAS_check_obj(global, DIRMUX_STORE_GLOBAL_MAGIC);
		dirmux_store_thread &t = global->compactor;
		// The old count is tested: the first warm event sees 0 and starts the thread, a second
		// sees 1 and stops here.
		if (global->warm_count++ > 0)
			break;
		ZAS_syscall_ok(pthread_mutex_lock(&t.mtx));
		// Set before the thread exists, because CompactorMain would return at once if it found
		// `run` false.
		t.run = true;
		ZAS_syscall_ok(pthread_mutex_unlock(&t.mtx));
		ZAS_syscall_ok(pthread_create(&t.thread, nullptr, CompactorMain, &t));
		break;
	}
	case ZCL_EVENT_COLD: {
		ZAS_check_obj(global, DIRMUX_STORE_GLOBAL_MAGIC);
		ZAS_assert(global->warm_count > 0);
		dirmux_store_thread &t = global->compactor;
		if (--global->warm_count > 0)
			break;
		ZAS_syscall_ok(pthread_mutex_lock(&t.mtx));
		t.run = false;
		ZAS_syscall_ok(pthread_cond_signal(&t.cond));
		// Must come before the join: the thread needs this mutex to wake from its wait and leave.
		ZAS_syscall_ok(pthread_mutex_unlock(&t.mtx));
		ZAS_syscall_ok(pthread_join(t.thread, nullptr));
		break;
	}
	case ZCL_EVENT_DISCARD: {
		ZAS_check_obj(global, DIRMUX_STORE_GLOBAL_MAGIC);
		ZAS_assert(global->load_count > 0);
		if (--global->load_count > 0)
			break;
		ZAS_assert(global->warm_count == 0);
		dirmux_store_thread &t = global->compactor;
		// Needs no lock, as the cold event has joined the compactor. Stores marked since the last
		// pass are freed here.
		for (struct dirmux_store *s : global->stores) {
			ZAS_assert_text(s->destroy,
					"every director is gone before the last discard");
			dirmux_store_destroy(s);
		}
		global->stores.clear();
		ZAS_syscall_ok(pthread_cond_destroy(&t.cond));
		ZAS_syscall_ok(pthread_mutex_destroy(&t.mtx));
		t.magic = 0;
		global->magic = 0;
		delete global;
		global = nullptr;
		break;
	}
	default: break;
	}
}
