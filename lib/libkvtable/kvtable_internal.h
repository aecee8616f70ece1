// What the parts of libkvtable share beside the public header: the hash, the trees,
// atomic access to the fields that change under shared claims, and the entry and journal
// operations the other parts call.
#pragma once

#include <stdint.h>
#include <string.h>

#include "kvtable/kvtable.h"
#include "zeltrop/zrbtree.h"

namespace kvtable {

// The entry order, inline for the tree walks (the exported comparator is this one).
inline int EntryOrder(const kvstore_entry *a, const kvstore_entry *b)
{
	if (a->khash != b->khash)
		return a->khash < b->khash ? -1 : 1;
	if (a->klen != b->klen)
		return a->klen < b->klen ? -1 : 1;
	if (a->klen == 0)
		return 0;
	return memcmp(a->key, b->key, a->klen);
}

struct EntryLink {
	static auto &link(kvstore_entry *e) { return e->klink; }
	static int cmp(const kvstore_entry *a, const kvstore_entry *b) { return EntryOrder(a, b); }
};
using EntryTree = zrb::Tree<kvstore_entry, EntryLink>;

// Key hash: DJB2 over the key bytes, then over the four seed bytes in memory order.
uint32_t Hash(const kvstore *kv, const void *key, size_t klen);

// A probe entry for tree searches: only khash, key and klen are set.
kvstore_entry Probe(uint32_t khash, const void *key, size_t klen);

// The entry of a key in a tree, or NULL: the walk of EntryTree::find without a probe
// entry to build. Entries start on a cache line (EntryCreate): the hash, the length and
// the links share the first line, the expiry the second, the value and a short key copy
// the third. Each visited node's three lines are asked for at once, so that a match costs
// one wait instead of two or three: a table sized for its keys holds one or two entries a
// bucket, so the first node visited is most often the one found, and the expiry check
// follows at once.
inline kvstore_entry *FindKey(kvstore_entry *cur, uint32_t khash, const void *key, size_t klen)
{
	while (cur != nullptr) {
		__builtin_prefetch(&cur->t_expire_at);
		__builtin_prefetch(&cur->int64);
		int c;
		if (khash != cur->khash) {
			c = khash < cur->khash ? -1 : 1;
		} else {
			if (klen != cur->klen)
				c = klen < cur->klen ? -1 : 1;
			else
				c = klen == 0 ? 0 : memcmp(key, cur->key, klen);
			if (c == 0)
				return cur;
		}
		cur = c < 0 ? cur->klink.rbe_left : cur->klink.rbe_right;
	}
	return nullptr;
}

// kvb_trans_init for the lookups by key, with the loads of the bucket's lines that the
// claim and the tree walk touch started before anything waits for them: the lock's atomic
// operation would otherwise hold the load of the tree root back until the lock's own line
// has arrived. The bucket index is computed once (a division), and the call stays inline.
// `upgrade` adds the upgrade mutex's lines. Only prefetches touch the bucket here: the
// value operations read the clock next, and the clock read waits for every load issued
// before it, so a load of the bucket (its magic) would make the clock wait for the bucket
// instead of overlapping it. The lookups check the magic (CheckBucket) before they take
// the claim. Precondition: the table's magic was checked.
inline void BindBucket(kvb_trans *bt, kvstore *kv, uint32_t khash, bool upgrade)
{
	ZAS_assert(kv->n_buckets > 0);
	kvstore_bucket *b = &kv->buckets[khash % kv->n_buckets];
	const char *rwl = reinterpret_cast<const char *>(&b->rwl);
	__builtin_prefetch(b, 1);
	__builtin_prefetch(rwl + sizeof b->rwl - 1, 1);
	if (upgrade) {
		const char *ul = reinterpret_cast<const char *>(&b->ul);
		__builtin_prefetch(ul, 1);
		__builtin_prefetch(ul + sizeof b->ul - 1, 1);
	}
	__builtin_prefetch(&b->tree);
	bt->kv = kv;
	bt->b = b;
	bt->claim = KVB_CLAIM_NONE;
}

// The bucket magic check of kvb_trans_init, for a transaction bound by BindBucket.
inline void CheckBucket(const kvb_trans *bt)
{
	if (bt->b->magic != KVSTORE_BUCKET_MAGIC)
		ZAS_fail_magic(bt->b, KVSTORE_BUCKET_MAGIC, bt->b);
}

inline void CheckTable(const kvstore *kv)
{
	if (kv == nullptr || kv->magic != KVSTORE_MAGIC)
		ZAS_fail_magic(kv, KVSTORE_MAGIC, kv);
}

// Asserts the table, hashes the key and binds `bt` to its bucket (BindBucket); returns the
// hash. The value operations do this before they read the clock, so that the bucket's
// lines arrive while the clock is read.
inline uint32_t BindKey(kvb_trans *bt, kvstore *kv, const void *key, size_t klen, bool upgrade)
{
	CheckTable(kv);
	uint32_t h = Hash(kv, key, klen);
	BindBucket(bt, kv, h, upgrade);
	return h;
}

inline ztim_mono LoadExpire(const kvstore_entry *e)
{
	ztim_mono t;
	__atomic_load(&e->t_expire_at, &t, __ATOMIC_RELAXED);
	return t;
}
inline void StoreExpire(kvstore_entry *e, ztim_mono t)
{
	__atomic_store(&e->t_expire_at, &t, __ATOMIC_RELAXED);
}
inline bool Expired(const kvstore_entry *e, ztim_mono now)
{
	ztim_mono t = LoadExpire(e);
	return t >= 0 && t < now;
}
// kvstore_lookup_bykey and kvstore_lookup_create from the claim on: `bt` is bound to the
// bucket of the key's hash `h` (BindKey) and holds no claim.
kvstore_entry *LookupBound(kvb_trans *bt, const void *key, size_t klen, uint32_t h, ztim_mono now,
			   int is_compo, ztim_mono *expirep);

// The find-or-create after its tree walk, under the upgrade claim: `e` is what the walk
// found (NULL: nothing).
kvstore_entry *LookupCreateFound(kvb_trans *bt, kvstore_entry *e, const void *key, size_t klen,
				 uint32_t h, ztim_dur ttl, kvstore_entry_type type, unsigned flags,
				 ztim_mono now);

inline void CheckEntry(const kvstore_entry *e)
{
	if (e == nullptr || e->magic != KVSTORE_ENTRY_MAGIC)
		ZAS_fail_magic(e, KVSTORE_ENTRY_MAGIC, e);
}

// Nearly every set or increment with a time to live finds its key live and of the type
// asked for, and only stores the expiry: that case stays inline in the caller, the others
// (create, take over, retype, refuse) continue in LookupCreateFound.
[[gnu::always_inline]] inline kvstore_entry *
LookupCreateBound(kvb_trans *bt, const void *key, size_t klen, uint32_t h, ztim_dur ttl,
		  kvstore_entry_type type, unsigned flags, ztim_mono now)
{
	CheckBucket(bt);
	kvb_lock_u(bt);
	kvstore_entry *e = FindKey(bt->b->tree.rbh_root, h, key, klen);
	if (e != nullptr) {
		CheckEntry(e);
		ztim_mono t = LoadExpire(e);
		if (e->type == type && type != KVSTORE_TYPE_PH && (t < 0 || t >= now)) {
			if (flags & KVSTORE_LKCR_FLG_TTL)
				StoreExpire(e, ttl < 0 ? -1 : now + ttl);
			return e;
		}
	}
	return LookupCreateFound(bt, e, key, klen, h, ttl, type, flags, now);
}

inline int64_t LoadInt(const kvstore_entry *e)
{
	return __atomic_load_n(&e->int64, __ATOMIC_RELAXED);
}
inline void StoreInt(kvstore_entry *e, int64_t v)
{
	__atomic_store_n(&e->int64, v, __ATOMIC_RELAXED);
}
inline double LoadDbl(const kvstore_entry *e)
{
	double v;
	__atomic_load(&e->dbl, &v, __ATOMIC_RELAXED);
	return v;
}
inline void StoreDbl(kvstore_entry *e, double v)
{
	__atomic_store(&e->dbl, &v, __ATOMIC_RELAXED);
}
inline ztim_dur Grace(const kvstore *kv)
{
	ztim_dur g;
	__atomic_load(&kv->jrnl_grace, &g, __ATOMIC_RELAXED);
	return g;
}
inline void Count(uint64_t *c)
{
	if (c != nullptr)
		__atomic_add_fetch(c, 1, __ATOMIC_RELAXED);
}

void CheckId(const kvstore_entry_id *id);
void FillId(kvstore_entry_id *id, const kvstore_entry *e, kvstore *kv);

// Entries: their life from creation through removal, and the fields of composites.
kvstore_entry *EntryCreate(kvb_trans *bt, const void *key, size_t klen, uint32_t khash,
			   kvstore_entry_type type, ztim_dur ttl);
void EntryDestroy(kvstore_entry **ep);
void EntryDataFini(kvstore_entry *e);
void EntryRemove(kvb_trans *bt, kvstore_entry *e);
int EntryCanRemove(const kvb_trans *bt, const kvstore_entry *e, ztim_mono now);
// Inserts a top-level entry and counts it. Precondition: write claim.
void EntryInsert(kvb_trans *bt, kvstore_entry *e);
// Links a field into its composite. Precondition: write claim, no parent yet.
void FieldInsert(kvstore_entry *compo, kvstore_entry *f);
void FieldUnlink(kvstore_entry *compo, kvstore_entry *f);
// Takes the write claim unless held. Precondition: at least the upgrade claim.
void EnsureWrite(kvb_trans *bt);

// Journal: the queue of changes waiting to be written for an entry.
// With `oldp`, the increment's addition to the integer value is made under the journal
// mutex, before the merge, and the value before it is stored there: a collection then sees
// either both or neither.
void JrnlOpMerge(kvb_trans *bt, kvstore_entry *e, uint32_t op, int64_t incby, ztim_mono *nowp,
		 int64_t *oldp = nullptr);
int JrnlIsIdle(kvb_trans *bt, kvstore_entry *e);
void JrnlDequeueNolock(kvb_trans *bt, kvstore_entry *e);
void JrnlDequeueCondNolock(kvb_trans *bt, kvstore_entry *e);
double JrnlRecTtl(const kvstore_entry *e, ztim_mono now);

}  // namespace kvtable
