// Stores: buckets of key records under read-write locks, with text values, counters,
// data pointers and locks, each with an optional expiry on the monotonic clock.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "kvstore_int.h"
#include "zeltrop/ztim.h"

namespace kvmod {

// Keys order by their bytes up to the first zero byte, and nothing but the key text is read. That
// lets Find pass a probe record with no other field set.
int KeyLink::cmp(const kvstore_key *a, const kvstore_key *b)
{
	return strcmp(a->key, b->key);
}

namespace {

// Public calls check the store before touching any bucket. A null pointer fails here like a wrong
// magic does, and kvstore_free clears the magic before it deletes the store.
void CheckStore(const kvstore_object *s)
{
	if (s == nullptr || s->magic != KVSTORE_OBJECT_MAGIC)
		ZAS_fail_magic(store, KVSTORE_OBJECT_MAGIC, s);
}

void CheckKeyRecord(const kvstore_key *k)
{
	if (k->magic != KVSTORE_KEY_MAGIC)
		ZAS_fail_magic(key, KVSTORE_KEY_MAGIC, k);
}

void CheckRwlock(int err, const char *text)
{
	if (err != 0) {
		// The pthread lock calls return their error and leave errno alone, so it is put there
		// before the failure is raised.
		errno = err;
		ZAS_Fail(__func__, ZAS_FILE, __LINE__, text, ZAS_WRONG);
	}
}

void ReadLock(kvstore_bucket *b)
{
	CheckRwlock(pthread_rwlock_rdlock(&b->rwlock), "pthread_rwlock_rdlock(&b->rwlock) failed");
}
void WriteLock(kvstore_bucket *b)
{
	CheckRwlock(pthread_rwlock_wrlock(&b->rwlock), "pthread_rwlock_wrlock(&b->rwlock) failed");
}
void Unlock(kvstore_bucket *b)
{
	CheckRwlock(pthread_rwlock_unlock(&b->rwlock), "pthread_rwlock_unlock(&b->rwlock) failed");
}

// Splits the monotonic time into whole seconds and nanoseconds: 12.25 becomes sec 12 and nsec
// 250000000. The clamp keeps a rounded fraction from reaching a full second, which would upset the
// comparison in Expired.
kvstore_ttl Now()
{
	double t = ZTIM_mono();
	kvstore_ttl n;
	n.sec = static_cast<int64_t>(floor(t));
	n.nsec = static_cast<long>((t - static_cast<double>(n.sec)) * 1e9);
	if (n.nsec > 999999999)
		n.nsec = 999999999;
	return n;
}

// Zero in both fields means that the key has no expiry, and a ttl of zero or less gives just that.
// Otherwise the expiry is an absolute time: a ttl of 30 at 12.25 expires after 42.25.
kvstore_ttl TtlFromNow(long ttl)
{
	kvstore_ttl t{0, 0};
	if (ttl > 0) {
		t = Now();
		t.sec += ttl;
	}
	return t;
}

// A null `now` reads the clock; kvstore_compact and kvstore_copy_into pass one time for many keys.
// The comparison is strict, so a key is still live at the exact moment of its expiry.
bool Expired(const kvstore_key *k, const kvstore_ttl *now)
{
	if (k->ttl.sec == 0 && k->ttl.nsec == 0)
		return false;
	kvstore_ttl n = now != nullptr ? *now : Now();
	return n.sec > k->ttl.sec || (n.sec == k->ttl.sec && n.nsec > k->ttl.nsec);
}

kvstore_bucket *Bucket(kvstore_object *s, const char *key)
{
	// The hash runs to the zero byte and wraps around in 64 bits. For "a", byte 97, it is 5381 *
	// 33 + 97 = 177670, which in a store of 16 buckets picks bucket 6. kvstore_init requires at
	// least one bucket, so the modulo never divides by zero.
	uint64_t h = 5381;
	for (const unsigned char *p = reinterpret_cast<const unsigned char *>(key); *p; p++)
		h = h * 33 + *p;
	kvstore_bucket *b = &s->buckets[h % s->bucket_len];
	if (b->magic != KVSTORE_BUCKET_MAGIC)
		ZAS_fail_magic(b, KVSTORE_BUCKET_MAGIC, b);
	return b;
}

// The caller holds the bucket's lock, shared or exclusive, for as long as it uses the record
// returned. An expired key is still found: each caller decides what expiry means for it.
kvstore_key *Find(kvstore_bucket *b, const char *key)
{
	kvstore_key probe{};
	probe.key = const_cast<char *>(key);
	kvstore_key *k = KeyTree::find(b->rbtree, &probe);
	if (k != nullptr)
		CheckKeyRecord(k);
	return k;
}

// Lays key and value out in one piece of room, the key first. For "abc" and "hello" with their
// terminators, ks is 4 and vs is 6, so the value starts at offset 4 of 10 bytes. The record's own
// buffer serves when it is large enough, otherwise a separate allocation does. Old room must have
// been given up through FreeKeyBuf before, since the pointers are overwritten.
void KeyBuf(kvstore_key *k, size_t ks, size_t vs)
{
	// A sum that wrapped around would pass for a small size and leave too little room.
	ZAS_assert(ks + vs >= ks);
	char *room;
	if (k->buf_len >= ks + vs) {
		room = k->buf;
		k->flag_data_malloc = 0;
	} else {
		room = static_cast<char *>(malloc(ks + vs));
		ZAS_check_nonzero(room);
		k->flag_data_malloc = 1;
	}
	k->key = ks > 0 ? room : nullptr;
	k->value = vs > 0 ? room + ks : nullptr;
	k->key_len = ks;
	k->value_len = vs;
}

// Each bucket embeds one record, used first, so that a bucket with a single key needs no allocated
// record. Further records are allocated together with exactly the buffer they need. The caller
// holds the write lock, fills in the key and only then inserts the record into the tree.
kvstore_key *AllocateKey(kvstore_bucket *b, size_t ks, size_t vs)
{
	ZAS_assert(ks + vs >= ks);
	kvstore_key *k;
	if (b->slab_prealloc.flag_available) {
		k = &b->slab_prealloc;
		k->flag_available = 0;
		k->flag_malloc = 0;
	} else {
		k = static_cast<kvstore_key *>(calloc(1, sizeof *k + ks + vs));
		ZAS_check_nonzero(k);
		// Set before KeyBuf runs, which then finds the buffer just large enough and allocates
		// nothing more.
		k->buf_len = ks + vs;
		k->flag_malloc = 1;
	}
	k->magic = KVSTORE_KEY_MAGIC;
	k->counter = 0;
	k->ttl = {0, 0};
	k->type = KVSTORE_TYPE_NONE;
	KeyBuf(k, ks, vs);
	// Read without the bucket lock by kvstore_size and the copy into a clone.
	__atomic_add_fetch(&b->size, 1, __ATOMIC_RELAXED);
	return k;
}

// Drops the key's reference alone. A task that holds or waits for the lock has its own, so the
// semaphore outlives the key until that task is done.
void DropLock(kvstore_key *k)
{
	if (k->lock != nullptr) {
		kvstore_lock_unref(k->lock);
		k->lock = nullptr;
	}
}

// Empties a record but leaves it in place, so that SetKey can refill it while it stays in the
// tree. The lengths are cleared only after the scrub, which needs them to cover the separate room.
void FreeKeyBuf(kvstore_key *k, int scrub)
{
	if (k->flag_data_malloc) {
		// The room starts at the key, or at the value if there is no key, because that is how
		// KeyBuf laid it out.
		char *room = k->key != nullptr ? k->key : k->value;
		if (room != nullptr) {
			if (scrub)
				explicit_bzero(room, k->key_len + k->value_len);
			free(room);
		}
		k->flag_data_malloc = 0;
	}
	if (k->flag_zsc) {
		kvstore_zsc_free(k->zsc);
		k->zsc = nullptr;
		k->flag_zsc = 0;
	}
	DropLock(k);
	k->key = k->value = nullptr;
	k->counter = 0;
	k->ttl = {0, 0};
	k->key_len = k->value_len = 0;
	k->type = KVSTORE_TYPE_NONE;
	if (scrub)
		explicit_bzero(k->buf, k->buf_len);
}

// The record must already be out of the tree. An allocated one is freed, while the bucket's
// embedded one is marked available for the next AllocateKey.
void FreeKey(kvstore_bucket *b, kvstore_key *k, int scrub)
{
	FreeKeyBuf(k, scrub);
	k->magic = 0;
	if (k->flag_malloc) {
		free(k);
	} else {
		k->flag_available = 1;
	}
	ZAS_assert(b->size > 0);
	__atomic_sub_fetch(&b->size, 1, __ATOMIC_RELAXED);
}

// Runs under the write lock. The record leaves the tree before its memory goes, and the bucket
// size and the key counter both drop by one.
void RemoveKey(kvstore_object *s, kvstore_bucket *b, kvstore_key *k)
{
	KeyTree::remove(b->rbtree, k);
	FreeKey(b, k, 0);
	kvstore_zsc_sub(s->num_keys, 1);
}

// Stores text or data under `key`, replacing whatever the key held.
void SetKey(kvstore_object *s, const char *key, size_t klen, const char *value, size_t vlen,
	    void *data, kvstore_type type, long ttl)
{
	// `klen` must be the length of `key` up to its zero byte: the bucket and the record are found
	// by the terminated text, while the copy goes by `klen`.
	CheckStore(s);
	ZAS_check_nonzero(key);
	kvstore_bucket *b = Bucket(s, key);
	// The stored length of a text includes its terminator, so an empty value still takes one byte
	// and differs from a key without a value.
	size_t vs = type == KVSTORE_TYPE_VALUE ? vlen + 1 : 0;
	kvstore_ttl t = TtlFromNow(ttl);
	WriteLock(b);
	kvstore_key *k = Find(b, key);
	bool fresh = k == nullptr;
	if (fresh) {
		k = AllocateKey(b, klen + 1, vs);
	} else {
		// The record stays in the tree while its key is rewritten. The new text equals the old, so
		// its place in the order still holds.
		FreeKeyBuf(k, 0);
		KeyBuf(k, klen + 1, vs);
	}
	memcpy(k->key, key, klen);
	k->key[klen] = '\0';
	if (vs > 0) {
		if (vlen > 0)
			memcpy(k->value, value, vlen);
		k->value[vlen] = '\0';
	}
	k->data = data;
	k->type = type;
	k->ttl = t;
	if (fresh) {
		// Inserted only now because the tree compares key text, which had to be copied first. Find
		// saw no such key under this same write lock, so a conflict cannot occur.
		kvstore_key *cfl = KeyTree::insert(b->rbtree, k);
		ZAS_check_zero(cfl);
		kvstore_zsc_add(s->num_keys, 1);
	}
	Unlock(b);
	s->written = 1;
}

void PrivAutoCount(void *p);
void PrivUnlock(void *p);

// The key's entry with a reference for the caller, from the map of the key's bucket `b`.
// An entry lives while tasks count on it: the map holds none, so keys counted once and
// deleted leave nothing behind.
kvstore_auto_key *AutoKey(kvstore_object *s, kvstore_bucket *b, const char *key, size_t klen)
{
	std::lock_guard<std::mutex> g(b->auto_mtx);
	auto it = b->autos.find(std::string_view(key, klen));
	if (it != b->autos.end()) {
		it->second->refs++;
		return it->second;
	}
	auto *a = new kvstore_auto_key;
	a->magic = KVSTORE_AUTO_KEY_MAGIC;
	a->refs = 1;
	// The entry keeps the life record, not the store, alive: a task may end after the store has
	// been freed and must still be able to find that out.
	a->life = s->life;
	s->life->refs++;
	a->key.assign(key, klen);
	b->autos.emplace(a->key, a);
	return a;
}

// The life pointer is saved first, since the entry that holds it is deleted before the reference
// is dropped.
void AutoKeyDelete(kvstore_auto_key *a)
{
	kvstore_life *life = a->life;
	a->magic = 0;
	delete a;
	kvstore_life_unref(life);
}

// Drops a reference while the store is alive: the last one takes the entry out of the map
// of its key's bucket `b`.
void AutoKeyRelease(kvstore_bucket *b, kvstore_auto_key *a)
{
	{
		std::lock_guard<std::mutex> g(b->auto_mtx);
		if (--a->refs > 0)
			return;
		// Looked up by the entry's own text, so this has to come before the entry is deleted.
		b->autos.erase(a->key);
	}
	AutoKeyDelete(a);
}

// Runs when the task's private data is released and takes back the sum that the task added to the
// counter.
void PrivAutoCount(void *p)
{
	auto *rec = static_cast<kvstore_auto_counter *>(p);
	if (rec->magic != KVSTORE_AUTO_COUNTER_MAGIC)
		ZAS_fail_magic(rec, KVSTORE_AUTO_COUNTER_MAGIC, rec);
	kvstore_auto_key *a = rec->akey;
	bool gone;
	{
		// Held shared across the whole decrement: kvstore_free needs this lock exclusively to mark
		// the store dead, so the buckets cannot go away in the middle.
		std::shared_lock<std::shared_mutex> g(a->life->mtx);
		gone = !a->life->alive;
		if (!gone) {
			kvstore_object *s = a->life->store;
			// The negation is done unsigned, which is defined even for the smallest int64_t. With
			// autodec and max at zero the call neither uses the null context nor leaves a new
			// record behind.
			kvstore_counter(nullptr, s, a->key.c_str(), a->key.size(),
					static_cast<int64_t>(0 - static_cast<uint64_t>(rec->count)),
					0, rec->zeltropstat, nullptr, 0, 0, KVSTORE_TYPE_COUNTER);
			// Dropping the entry here cannot free the life record whose lock is held, because a
			// live store keeps a reference of its own.
			AutoKeyRelease(Bucket(s, a->key.c_str()), a);
		}
	}
	// A store replaced or freed meanwhile takes no decrement; its maps are gone, and the
	// entry goes with the last task that refers to it. The reference is dropped only once
	// the lock is left: the last task may free the life record, lock and all, at once.
	if (gone && --a->refs == 0)
		AutoKeyDelete(a);
	rec->magic = 0;
	delete rec;
}

// The semaphore starts with one token, so one task at a time can hold the lock. The first
// reference belongs to the key.
kvstore_lock_sem *NewLock()
{
	auto *l = new kvstore_lock_sem;
	l->magic = KVSTORE_LOCK_MAGIC;
	if (sem_init(&l->sem, 0, 1) != 0)
		ZAS_Fail(__func__, ZAS_FILE, __LINE__, "sem_init(&l->sem, 0, 1) == 0", ZAS_WRONG);
	l->refs = 1;
	return l;
}

// Releases a lock that the task still held at its end. The token goes back before the reference,
// as dropping the last reference destroys the semaphore.
void PrivUnlock(void *p)
{
	auto *l = static_cast<kvstore_lock_sem *>(p);
	if (l->magic != KVSTORE_LOCK_MAGIC)
		ZAS_fail_magic(l, KVSTORE_LOCK_MAGIC, l);
	sem_post(&l->sem);
	kvstore_lock_unref(l);
}

// With a request the slot comes from ZRT_priv_top, otherwise from ZRT_priv_task. Taking, claiming
// and unlocking all go through here, so they meet in the same slot, which is found by the lock's
// address.
struct zmod_priv *LockSlot(ZRT_CTX ctx, kvstore_lock_sem *l)
{
	return ctx->req != nullptr ? ZRT_priv_top(ctx, l) : ZRT_priv_task(ctx, l);
}

// The caller has already taken the semaphore's token. The slot gets its own reference, and
// PrivUnlock gives both back unless kvstore_unlock does so earlier.
void HoldInSlot(struct zmod_priv *slot, kvstore_lock_sem *l)
{
	l->refs++;
	slot->priv = l;
	slot->len = 1;
	slot->free = PrivUnlock;
}

}  // namespace

void kvstore_lock_unref(kvstore_lock_sem *l)
{
	if (--l->refs == 0) {
		sem_destroy(&l->sem);
		l->magic = 0;
		delete l;
	}
}

void kvstore_life_unref(kvstore_life *l)
{
	if (--l->refs == 0)
		delete l;
}

// Returns null if the bucket array is too large or cannot be allocated; the caller must check for
// it.
kvstore_object *kvstore_init(size_t n, const char *obj_name, const char *zcl_name,
			     kvstore_scope scope)
{
	ZAS_assert(n >= 1);
	ZAS_assert(scope != KVSTORE_SCOPE_NONE);
	// The count comes from the program: an array too large to address or to have is
	// the caller's to report, not a reason to end the process.
	if (n > SIZE_MAX / sizeof(kvstore_bucket))
		return nullptr;
	auto *buckets = static_cast<kvstore_bucket *>(calloc(n, sizeof(kvstore_bucket)));
	if (buckets == nullptr)
		return nullptr;
	auto *s = new (std::nothrow) kvstore_object;
	ZAS_check_nonzero(s);
	s->magic = KVSTORE_OBJECT_MAGIC;
	s->written = 0;
	s->bucket_len = n;
	s->buckets = buckets;
	for (size_t i = 0; i < n; i++) {
		// The zeroed memory holds C++ members such as a mutex and a map, so each bucket is
		// constructed in place; kvstore_free runs the destructors by hand to match.
		kvstore_bucket *b = new (&s->buckets[i]) kvstore_bucket();
		b->rbtree = nullptr;
		b->size = 0;
		CheckRwlock(pthread_rwlock_init(&b->rwlock, nullptr),
			    "pthread_rwlock_init(&b->rwlock, NULL) failed");
		b->slab_prealloc.flag_available = 1;
		b->magic = KVSTORE_BUCKET_MAGIC;
	}
	s->obj_name = obj_name;
	s->obj_name_len = strlen(obj_name);
	s->scope = scope;
	s->zcl_name = scope == KVSTORE_SCOPE_STATIC ? nullptr : zcl_name;
	s->zsc_fmt = scope == KVSTORE_SCOPE_STATIC ? "" : "%s";
	s->num_keys = nullptr;
	s->life = new kvstore_life;
	s->life->store = s;
	// A store of request scope gets no key counter. `num_keys` stays null, which the kvstore_zsc
	// functions accept as nothing to count.
	if (scope != KVSTORE_SCOPE_REQUEST)
		s->num_keys =
		    kvstore_zsc_init(obj_name, s->obj_name_len, "__keys", 6, "Number of keys", 14,
				     0, s->zsc_fmt, s->zcl_name != nullptr ? s->zcl_name : "");
	return s;
}

// No other call may use the store any more, except decrements of ending tasks, which are kept out
// through the life record.
void kvstore_free(kvstore_object *s, int scrub)
{
	CheckStore(s);
	{
		// Waits for decrements already running under the shared lock. Later ones see `alive` as
		// false and leave the buckets alone, so this must come before the first bucket is emptied.
		std::unique_lock<std::shared_mutex> g(s->life->mtx);
		s->life->alive = false;
	}
	for (size_t i = 0; i < s->bucket_len; i++) {
		kvstore_bucket *b = &s->buckets[i];
		WriteLock(b);
		while (kvstore_key *k = KeyTree::min(b->rbtree)) {
			KeyTree::remove(b->rbtree, k);
			kvstore_zsc_sub(s->num_keys, 1);
			FreeKey(b, k, scrub);
		}
		b->magic = 0;
		b->rbtree = nullptr;
		__atomic_store_n(&b->size, 0, __ATOMIC_RELAXED);
		Unlock(b);
		CheckRwlock(pthread_rwlock_destroy(&b->rwlock),
			    "pthread_rwlock_destroy(&b->rwlock) failed");
		// Every entry left belongs to tasks still to end, whose decrements free it.
		b->~kvstore_bucket();
	}
	free(s->buckets);
	kvstore_zsc_free(s->num_keys);
	// Gives up the store's own reference; entries that tasks still hold keep the life record until
	// the last of them ends.
	kvstore_life_unref(s->life);
	s->magic = 0;
	delete s;
}

void kvstore_set_value(kvstore_object *s, const char *key, size_t klen, const char *value,
		       size_t vlen, long ttl)
{
	SetKey(s, key, klen, value != nullptr ? value : "", vlen, nullptr, KVSTORE_TYPE_VALUE, ttl);
}

void kvstore_set_data(kvstore_object *s, const char *key, size_t klen, void *data, long ttl)
{
	ZAS_check_nonzero(data);
	SetKey(s, key, klen, nullptr, 0, data, KVSTORE_TYPE_DATA, ttl);
}

// Returns the size needed with the terminator, or 0 for a missing, expired or non-text key. A
// result above `size` tells the caller that the text was cut.
size_t kvstore_get_value(kvstore_object *s, const char *key, char *buf, size_t size)
{
	CheckStore(s);
	ZAS_check_nonzero(key);
	kvstore_bucket *b = Bucket(s, key);
	ReadLock(b);
	kvstore_key *k = Find(b, key);
	size_t r = 0;
	if (k == nullptr) {
	} else if (Expired(k, nullptr) ||
		   (k->type != KVSTORE_TYPE_VALUE && k->type != KVSTORE_TYPE_COUNTER)) {
		bool expired = Expired(k, nullptr);
		// The shared lock is left first, as kvstore_delete takes the write lock of the same
		// bucket. Its flag 1 checks the expiry again, so a key replaced in between survives.
		Unlock(b);
		if (expired)
			kvstore_delete(s, key, 1);
		return 0;
	} else if (k->type == KVSTORE_TYPE_VALUE) {
		r = k->value_len;
		if (buf != nullptr && size >= 1) {
			size_t c = r < size ? r : size;
			memcpy(buf, k->value, c);
			// Ends the text within the buffer. "hello" needs 6 bytes: with size 4, four are copied
			// and buf[3] becomes the terminator, while with size 10 it lands on buf[5], where it
			// already was.
			buf[size - 1 < c ? size - 1 : c - 1] = '\0';
		}
	} else {
		int64_t v = __atomic_load_n(&k->counter, __ATOMIC_RELAXED);
		if (buf == nullptr || size == 0) {
			// Room for the longest number, the 20 characters of -9223372036854775808, and the
			// terminator. The counter may change before the caller comes back with a buffer, so
			// its present length would not do.
			r = 21;
		} else {
			int n = snprintf(buf, size, "%ld", static_cast<long>(v));
			r = static_cast<size_t>(n) + 1;
		}
	}
	Unlock(b);
	return r;
}

void *kvstore_get_data(kvstore_object *s, const char *key)
{
	CheckStore(s);
	ZAS_check_nonzero(key);
	kvstore_bucket *b = Bucket(s, key);
	ReadLock(b);
	kvstore_key *k = Find(b, key);
	void *data = nullptr;
	bool remove = false;
	if (k != nullptr && k->type == KVSTORE_TYPE_DATA) {
		if (Expired(k, nullptr))
			remove = true;
		else
			data = k->data;
	}
	Unlock(b);
	if (remove)
		kvstore_delete(s, key, 1);
	return data;
}

// Tries the update under the shared lock, and if the key is not ready for it, prepares the key
// under the write lock and goes round again. The second look is needed because the rwlock cannot
// be downgraded, and the key may change while no lock is held.
int64_t kvstore_counter(ZRT_CTX ctx, kvstore_object *s, const char *key, size_t klen, int64_t count,
			long ttl, int zeltropstat, const char *comment, int autodec, int64_t max,
			kvstore_type type)
{
	CheckStore(s);
	ZAS_check_nonzero(key);
	const char *docs = nullptr;
	if (zeltropstat)
		docs = comment != nullptr && comment[0] != '\0' ? comment : "kvstore counter";
	// A counter that is taken back when the task ends goes down as well as up, so its segment is
	// typed as a gauge.
	bool gauge_seg = type == KVSTORE_TYPE_GAUGE || autodec;
	bool want_seg = zeltropstat != 0;
	kvstore_bucket *b = Bucket(s, key);
	for (;;) {
		ReadLock(b);
		kvstore_key *k = Find(b, key);
		// Only a live counter, with its segment when one is asked for, is updated under
		// the shared lock; any change of its type, expiry or segment takes the write lock.
		if (k != nullptr && !Expired(k, nullptr) && k->type == KVSTORE_TYPE_COUNTER &&
		    (!want_seg || k->flag_zsc)) {
			int64_t now;
			if (type == KVSTORE_TYPE_GAUGE) {
				__atomic_store_n(&k->counter, count, __ATOMIC_RELAXED);
				now = count;
			} else {
				// The fetch returns the value before the addition, so `count` is added again for
				// the new one. Unsigned arithmetic makes an overflow wrap around.
				now = static_cast<int64_t>(
				    __atomic_fetch_add(reinterpret_cast<uint64_t *>(&k->counter),
						       static_cast<uint64_t>(count),
						       __ATOMIC_RELAXED) +
				    static_cast<uint64_t>(count));
			}
			if (k->flag_zsc)
				kvstore_zsc_assign(k->zsc, now);
			// A counter at 9 with count 2 and max 10 reaches 11, is set back to 9, and 11 is
			// returned: a result above `max` tells the caller of the refusal. A max of 0 or less
			// sets no limit.
			if (max > 0 && now > max) {
				__atomic_fetch_sub(reinterpret_cast<uint64_t *>(&k->counter),
						   static_cast<uint64_t>(count), __ATOMIC_RELAXED);
				Unlock(b);
				s->written = 1;
				return now;
			}
			if (autodec) {
				// The slot is found by the entry's address. The map keeps one entry per key while
				// tasks refer to it, so repeated counts in a task meet in one record: 1 and then 4
				// are taken back as 5.
				kvstore_auto_key *a = AutoKey(s, b, key, klen);
				struct zmod_priv *slot = ZRT_priv_task(ctx, a);
				// Without a slot nothing would take the count back later, so it is undone at once
				// and the entry's reference is dropped.
				if (slot == nullptr) {
					int64_t back = static_cast<int64_t>(__atomic_sub_fetch(
					    reinterpret_cast<uint64_t *>(&k->counter),
					    static_cast<uint64_t>(count), __ATOMIC_RELAXED));
					AutoKeyRelease(b, a);
					Unlock(b);
					return back;
				}
				if (slot->priv != nullptr) {
					// The task's record already holds the entry.
					AutoKeyRelease(b, a);
					auto *rec = static_cast<kvstore_auto_counter *>(slot->priv);
					if (rec->magic != KVSTORE_AUTO_COUNTER_MAGIC)
						ZAS_fail_magic(rec, KVSTORE_AUTO_COUNTER_MAGIC,
							       rec);
					// Counters wrap around; so does the sum to take back.
					rec->count =
					    static_cast<int64_t>(static_cast<uint64_t>(rec->count) +
								 static_cast<uint64_t>(count));
				} else {
					auto *rec = new kvstore_auto_counter;
					rec->magic = KVSTORE_AUTO_COUNTER_MAGIC;
					rec->zeltropstat = zeltropstat ? 1 : 0;
					rec->akey = a;  // takes the caller's reference
					rec->count = count;
					slot->priv = rec;
					slot->free = PrivAutoCount;
				}
			}
			Unlock(b);
			s->written = 1;
			return now;
		}
		Unlock(b);
		WriteLock(b);
		// Looked up again, because another task may have created, changed or deleted the key
		// between the two locks.
		k = Find(b, key);
		if (k == nullptr) {
			k = AllocateKey(b, klen + 1, 0);
			memcpy(k->key, key, klen);
			k->key[klen] = '\0';
			kvstore_key *cfl = KeyTree::insert(b->rbtree, k);
			ZAS_check_zero(cfl);
			kvstore_zsc_add(s->num_keys, 1);
			k->ttl = TtlFromNow(ttl);
			k->data = nullptr;
			k->counter = 0;
		} else if (Expired(k, nullptr)) {
			k->data = nullptr;
			k->counter = 0;
			k->ttl = TtlFromNow(ttl);
		}
		if (k->type != KVSTORE_TYPE_COUNTER) {
			DropLock(k);
			k->type = KVSTORE_TYPE_COUNTER;
		}
		if (want_seg && !k->flag_zsc) {
			k->zsc = kvstore_zsc_init(s->obj_name, s->obj_name_len, key, klen, docs,
						  strlen(docs), gauge_seg, s->zsc_fmt,
						  s->zcl_name != nullptr ? s->zcl_name : "");
			k->flag_zsc = k->zsc != nullptr;
		}
		// A refused segment is not asked for again: the counter works on without it.
		want_seg = want_seg && k->flag_zsc;
		Unlock(b);
	}
}

// Returns 0 when the lock was taken, 1 when this slot already holds it, 2 for a key of another
// type and 3 without a slot. KVSTORE_LOCK_WAIT hands the semaphore out through `waitp` for the
// caller to wait on with no bucket lock held.
int kvstore_lock_try(ZRT_CTX ctx, kvstore_object *s, const char *key, size_t klen,
		     kvstore_lock_sem **waitp)
{
	CheckStore(s);
	ZAS_check_nonzero(key);
	kvstore_bucket *b = Bucket(s, key);
	for (;;) {
		ReadLock(b);
		kvstore_key *k = Find(b, key);
		if (k != nullptr) {
			int r;
			if (k->type != KVSTORE_TYPE_LOCK) {
				r = 2;
			} else {
				kvstore_lock_sem *l = k->lock;
				// The slot is settled before the token is tried, so a token is never taken without
				// a place to record its holder.
				struct zmod_priv *slot = LockSlot(ctx, l);
				if (slot == nullptr) {
					r = 3;
				} else if (slot->priv != nullptr) {
					r = 1;
				} else if (sem_trywait(&l->sem) == 0) {
					HoldInSlot(slot, l);
					r = 0;
				} else {
					// This reference belongs to the waiting caller and keeps the semaphore alive
					// even if the key is deleted meanwhile. kvstore_lock_claim does not drop it.
					l->refs++;
					*waitp = l;
					r = KVSTORE_LOCK_WAIT;
				}
			}
			Unlock(b);
			return r;
		}
		Unlock(b);
		WriteLock(b);
		// Another task may have made the key between the two locks; then nothing is created, and
		// the next round deals with what it finds.
		if (Find(b, key) == nullptr) {
			k = AllocateKey(b, klen + 1, 0);
			memcpy(k->key, key, klen);
			k->key[klen] = '\0';
			kvstore_key *cfl = KeyTree::insert(b->rbtree, k);
			ZAS_check_zero(cfl);
			k->lock = NewLock();
			k->type = KVSTORE_TYPE_LOCK;
			kvstore_zsc_add(s->num_keys, 1);
			s->written = 1;
		}
		Unlock(b);
	}
}

// The caller has waited on `l` and owns its token, but may not know whether the key still uses
// that lock. Success moves the token into the slot, and every other way out posts it back so that
// the next waiter can go on.
int kvstore_lock_claim(ZRT_CTX ctx, kvstore_object *s, const char *key, kvstore_lock_sem *l)
{
	CheckStore(s);
	kvstore_bucket *b = Bucket(s, key);
	ReadLock(b);
	kvstore_key *k = Find(b, key);
	int r;
	if (k != nullptr && k->type == KVSTORE_TYPE_LOCK && k->lock == l) {
		struct zmod_priv *slot = LockSlot(ctx, l);
		if (slot == nullptr) {
			sem_post(&l->sem);
			r = 3;
		} else if (slot->priv != nullptr) {
			sem_post(&l->sem);
			r = 1;
		} else {
			HoldInSlot(slot, l);
			r = 0;
		}
	} else {
		// The key was replaced while this task slept: give the token back, start over.
		sem_post(&l->sem);
		r = KVSTORE_LOCK_RETRY;
	}
	Unlock(b);
	return r;
}

int kvstore_unlock(ZRT_CTX ctx, kvstore_object *s, const char *key)
{
	CheckStore(s);
	ZAS_check_nonzero(key);
	kvstore_bucket *b = Bucket(s, key);
	ReadLock(b);
	kvstore_key *k = Find(b, key);
	int r;
	if (k == nullptr) {
		r = 1;
	} else if (k->type != KVSTORE_TYPE_LOCK) {
		r = 2;
	} else {
		kvstore_lock_sem *l = k->lock;
		struct zmod_priv *slot = LockSlot(ctx, l);
		// Only the slot that holds the lock may release it; otherwise the token count would rise
		// above one and let two tasks in.
		if (slot != nullptr && slot->priv == l) {
			sem_post(&l->sem);
			slot->priv = nullptr;
			slot->len = 0;
			// With the slot cleared, the end of the task does not post the token a second time.
			slot->free = nullptr;
			// The key still has its reference under the bucket lock, so this is never the last
			// one.
			kvstore_lock_unref(l);
			r = 0;
		} else {
			r = 1;
		}
	}
	Unlock(b);
	return r;
}

// Returns 1 if a key was removed. With flag 1 a key goes only if it has expired, which lets
// readers clean up after leaving their shared lock.
int kvstore_delete(kvstore_object *s, const char *key, int flags)
{
	CheckStore(s);
	ZAS_check_nonzero(key);
	kvstore_bucket *b = Bucket(s, key);
	WriteLock(b);
	kvstore_key *k = Find(b, key);
	int r = 0;
	if (k != nullptr && (!(flags & 1) || Expired(k, nullptr))) {
		RemoveKey(s, b, k);
		r = 1;
	}
	Unlock(b);
	return r;
}

// An expired key counts as absent and is removed on the way, after the shared lock is left.
int kvstore_contains(kvstore_object *s, const char *key)
{
	CheckStore(s);
	ZAS_check_nonzero(key);
	kvstore_bucket *b = Bucket(s, key);
	ReadLock(b);
	kvstore_key *k = Find(b, key);
	bool live = k != nullptr && !Expired(k, nullptr);
	bool expired = k != nullptr && !live;
	Unlock(b);
	if (expired)
		kvstore_delete(s, key, 1);
	return live ? 1 : 0;
}

// Adds up the bucket sizes without locks, so under concurrent changes the sum may match no single
// moment. Expired keys count until something removes them.
size_t kvstore_size(kvstore_object *s)
{
	CheckStore(s);
	size_t n = 0;
	for (size_t i = 0; i < s->bucket_len; i++)
		n += __atomic_load_n(&s->buckets[i].size, __ATOMIC_RELAXED);
	return n;
}

size_t kvstore_compact(kvstore_object *s)
{
	CheckStore(s);
	size_t removed = 0;
	kvstore_ttl now = Now();
	for (size_t i = 0; i < s->bucket_len; i++) {
		kvstore_bucket *b = &s->buckets[i];
		WriteLock(b);
		kvstore_key *k = KeyTree::min(b->rbtree);
		while (k != nullptr) {
			// Fetched before the removal, which frees the record that the step would start from.
			kvstore_key *next = KeyTree::next(k);
			if (Expired(k, &now)) {
				RemoveKey(s, b, k);
				removed++;
			}
			k = next;
		}
		Unlock(b);
	}
	return removed;
}

void kvstore_counter_control(kvstore_object *s, int reveal)
{
	CheckStore(s);
	kvstore_zsc_control(s->num_keys, reveal);
	for (size_t i = 0; i < s->bucket_len; i++) {
		kvstore_bucket *b = &s->buckets[i];
		WriteLock(b);
		// The write lock keeps records and their segments in place during the walk. Only keys that
		// obtained a segment have one to reveal or hide.
		for (kvstore_key *k = KeyTree::min(b->rbtree); k != nullptr; k = KeyTree::next(k))
			if (k->flag_zsc)
				kvstore_zsc_control(k->zsc, reveal);
		Unlock(b);
	}
}

// `to` must be another store: each copy locks a bucket of `to` while one of `from` is held for
// writing. Locks are left out, data pointers are then shared by both stores, and counters arrive
// without a segment.
void kvstore_copy_into(kvstore_object *from, kvstore_object *to)
{
	CheckStore(from);
	CheckStore(to);
	if (!from->written)
		return;
	for (size_t i = 0; i < from->bucket_len; i++) {
		kvstore_bucket *b = &from->buckets[i];
		if (__atomic_load_n(&b->size, __ATOMIC_RELAXED) == 0)
			continue;
		WriteLock(b);
		kvstore_ttl now = Now();
		for (kvstore_key *k = KeyTree::min(b->rbtree); k != nullptr; k = KeyTree::next(k)) {
			long ttl = 0;
			if (k->ttl.sec != 0 || k->ttl.nsec != 0) {
				if (Expired(k, &now))
					continue;
				int64_t left = k->ttl.sec - now.sec;
				// The time left is counted in whole seconds and is at least 1, since 0 would mean
				// no expiry. A key expiring at 100.9 and copied at 100.2 has 0 whole seconds left
				// and gets 1.
				ttl = left > 0 ? static_cast<long>(left) : 1;
			}
			// Stored lengths include the terminator, while the setters expect them without it.
			size_t klen = k->key_len - 1;
			switch (k->type) {
			case KVSTORE_TYPE_VALUE:
				kvstore_set_value(to, k->key, klen, k->value, k->value_len - 1,
						  ttl);
				break;
			case KVSTORE_TYPE_COUNTER:
				kvstore_counter(nullptr, to, k->key, klen,
						__atomic_load_n(&k->counter, __ATOMIC_RELAXED), ttl,
						0, nullptr, 0, 0, KVSTORE_TYPE_COUNTER);
				break;
			case KVSTORE_TYPE_DATA:
				kvstore_set_data(to, k->key, klen, k->data, ttl);
				break;
			case KVSTORE_TYPE_LOCK: break;
			default:
				ZAS_Fail(__func__, ZAS_FILE, __LINE__,
					 "k->type != KVSTORE_TYPE_NONE", ZAS_WRONG);
			}
		}
		Unlock(b);
	}
}

}  // namespace kvmod
