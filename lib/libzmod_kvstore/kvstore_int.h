// The kvstore module's stores, counter segments and seed loader, shared by its sources.
#pragma once

#include <pthread.h>
#include <semaphore.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "host/host.h"
#include "zeltrop/zas.h"
#include "zeltrop/zrbtree.h"

namespace kvmod {

// ---- counter segments ---------------------------------------------------------------

#define KVSTORE_ZSC_MAGIC 0x03316009u

struct kvstore_zsc_count {
	uint64_t count;
};

struct kvstore_zsc {
	uint32_t magic;
	struct zsc_seg *zsc_seg;
	kvstore_zsc_count *counter;
	char *json;
	char *name;
};

// NULL when the host refuses the segment: the caller then works on without it.
kvstore_zsc *kvstore_zsc_init(const char *name, size_t name_len, const char *key, size_t key_len,
			      const char *docs, size_t docs_len, int gauge, const char *fmt, ...)
    ZT_PRINTF(8, 9);
void kvstore_zsc_free(kvstore_zsc *zsc);
void kvstore_zsc_assign(kvstore_zsc *zsc, int64_t value);
void kvstore_zsc_add(kvstore_zsc *zsc, uint64_t n);
void kvstore_zsc_sub(kvstore_zsc *zsc, uint64_t n);
void kvstore_zsc_control(kvstore_zsc *zsc, int reveal);
// NULL when `text` may stand unchanged inside a JSON string, else its first offending byte.
const char *kvstore_valid_json_str(const char *text);

// ---- stores -------------------------------------------------------------------------

enum kvstore_scope {
	KVSTORE_SCOPE_NONE = 0,
	KVSTORE_SCOPE_GLOBAL = 1,
	KVSTORE_SCOPE_REQUEST = 2,
	KVSTORE_SCOPE_STATIC = 3
};

enum kvstore_type {
	KVSTORE_TYPE_NONE = 0,
	KVSTORE_TYPE_VALUE = 1,
	KVSTORE_TYPE_COUNTER = 2,
	KVSTORE_TYPE_GAUGE = 3, /* an argument of kvstore_counter only */
	KVSTORE_TYPE_DATA = 4,
	KVSTORE_TYPE_LOCK = 5
};

#define KVSTORE_OBJECT_MAGIC 0xAD56EE73u
#define KVSTORE_BUCKET_MAGIC 0x6F338D12u
#define KVSTORE_KEY_MAGIC 0x274DA10Fu
#define KVSTORE_AUTO_COUNTER_MAGIC 0x9E954996u
#define KVSTORE_LOCK_MAGIC 0x1C0C4E55u
#define KVSTORE_AUTO_KEY_MAGIC 0x4A7D0C3Bu

// The semaphore of a LOCK key. The key, every request slot holding it and every task
// waiting on it hold a reference, so replacing or removing the key never frees it under
// them.
struct kvstore_lock_sem {
	uint32_t magic;
	sem_t sem;
	std::atomic<long> refs;
};
void kvstore_lock_unref(kvstore_lock_sem *l);

struct kvstore_ttl {
	int64_t sec;
	long nsec;
};

struct kvstore_key {
	uint32_t magic;
	struct {
		kvstore_key *rbe_left, *rbe_right, *rbe_parent;
		int rbe_color;
	} entry;
	char *key;
	char *value;
	void *data;
	kvstore_lock_sem *lock; /* LOCK keys */
	int64_t counter;        /* changed atomically under the read lock */
	kvstore_ttl ttl;        /* {0, 0}: never expires */
	kvstore_zsc *zsc;
	size_t key_len, value_len, buf_len;
	kvstore_type type;
	unsigned flag_available : 1, flag_malloc : 1, flag_data_malloc : 1, flag_zsc : 1;
	char buf[];
};

struct KeyLink {
	static auto &link(kvstore_key *k) { return k->entry; }
	static int cmp(const kvstore_key *a, const kvstore_key *b);
};
using KeyTree = zrb::Tree<kvstore_key, KeyLink>;

struct kvstore_auto_key;

// Finds an automatic-decrement entry by the caller's key text, without copying it.
struct AutoKeyHash {
	using is_transparent = void;
	size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
};
using AutoKeyMap =
    std::unordered_map<std::string, kvstore_auto_key *, AutoKeyHash, std::equal_to<>>;

struct kvstore_bucket {
	uint32_t magic;
	kvstore_key *rbtree;
	pthread_rwlock_t rwlock;
	size_t size;
	/* The automatic-decrement entries of this bucket's keys, under a mutex of their own:
	 * counts on other buckets never wait for it. */
	std::mutex auto_mtx;
	AutoKeyMap autos; /* owns no reference */
	/* The embedded record, part of the bucket array: it has no inline text room, so it
	 * ends the bucket. */
	kvstore_key slab_prealloc;
};

struct kvstore_object;

// What outlives a store for the task-end decrements that refer to it: they apply only
// while the store is alive, under the shared lock that its destruction takes exclusively.
struct kvstore_life {
	std::shared_mutex mtx;
	bool alive = true;
	kvstore_object *store;
	std::atomic<long> refs{1};
};
void kvstore_life_unref(kvstore_life *l);

// One automatically decremented key of one store: the identity that a task's slot is
// keyed by, whatever record holds the key meanwhile. It lives while tasks refer to it.
struct kvstore_auto_key {
	uint32_t magic;
	std::atomic<long> refs; /* the tasks' records; changed under the bucket's auto_mtx
				   while alive */
	kvstore_life *life;
	std::string key;
};

struct kvstore_auto_counter {
	uint32_t magic;
	unsigned zeltropstat : 1;
	kvstore_auto_key *akey;
	int64_t count;
};

struct kvstore_object {
	uint32_t magic;
	std::atomic<int> written;
	kvstore_bucket *buckets;
	size_t bucket_len;
	const char *obj_name;
	size_t obj_name_len;
	const char *zcl_name;
	const char *zsc_fmt;
	kvstore_zsc *num_keys;
	kvstore_scope scope;
	kvstore_life *life;
};

// NULL when the bucket array cannot be had.
kvstore_object *kvstore_init(size_t n, const char *obj_name, const char *zcl_name,
			     kvstore_scope scope);
void kvstore_free(kvstore_object *store, int scrub);
void kvstore_set_value(kvstore_object *store, const char *key, size_t klen, const char *value,
		       size_t vlen, long ttl);
size_t kvstore_get_value(kvstore_object *store, const char *key, char *buf, size_t size);
void kvstore_set_data(kvstore_object *store, const char *key, size_t klen, void *data, long ttl);
void *kvstore_get_data(kvstore_object *store, const char *key);
int64_t kvstore_counter(ZRT_CTX ctx, kvstore_object *store, const char *key, size_t klen,
			int64_t count, long ttl, int zeltropstat, const char *comment, int autodec,
			int64_t max, kvstore_type type);
// Lock results; WAIT hands back the semaphore to wait on, with a reference taken.
enum { KVSTORE_LOCK_WAIT = -1, KVSTORE_LOCK_RETRY = -2 };
int kvstore_lock_try(ZRT_CTX ctx, kvstore_object *store, const char *key, size_t klen,
		     kvstore_lock_sem **waitp);
// After the wait: 0 when `sem` still is the key's lock (the slot now holds it), else it
// gives the token back (RETRY) or reports 1 or 3 as kvstore_lock_try does.
int kvstore_lock_claim(ZRT_CTX ctx, kvstore_object *store, const char *key, kvstore_lock_sem *sem);
int kvstore_unlock(ZRT_CTX ctx, kvstore_object *store, const char *key);
int kvstore_delete(kvstore_object *store, const char *key, int flags);
int kvstore_contains(kvstore_object *store, const char *key);
size_t kvstore_size(kvstore_object *store);
size_t kvstore_compact(kvstore_object *store);
void kvstore_counter_control(kvstore_object *store, int reveal);
// Copies the template's keys into a fresh REQUEST store.
void kvstore_copy_into(kvstore_object *from, kvstore_object *to);

// ---- seed files ---------------------------------------------------------------------

// The number of keys stored; -1 when the file cannot be opened (the store then replaces
// the object's store empty), -2 when reading it failed part way (the store is not to be
// used: the object keeps the store it had).
long kvstore_loadfile(const char *path, const char *delimiter, kvstore_object *store,
		      int conf_format);

}  // namespace kvmod
