// The table, its buckets and entries, the claims' users and the three lookups.
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "kvtable_internal.h"

namespace kvtable {

namespace {

// 33 to the powers 0 to 8, modulo 2^32.
constexpr auto kPow33 = [] {
	// The array sits in a struct because a function cannot return a bare C array by value.
	struct {
		uint32_t p[9];
		constexpr uint32_t operator[](int i) const { return p[i]; }
	} t{};
	t.p[0] = 1;
	// From the seventh power on the product no longer fits 32 bits: 33^7 is 42618442977 and is
	// stored as 3963737313. Unsigned wrap-around is defined and is the same reduction Hash works
	// under.
	for (int i = 1; i < 9; i++)
		t.p[i] = t.p[i - 1] * 33u;
	return t;
}();

}  // namespace

// Eight (then four) steps of h * 33 + b at once: h * 33^8 + b0 * 33^7 + ... + b7, the same sum modulo
// 2^32 with the multiplications side by side instead of one chain of seventeen.
uint32_t Hash(const kvstore *kv, const void *key, size_t klen)
{
	uint32_t h = 5381;
	const unsigned char *p = static_cast<const unsigned char *>(key);
	// A 15-byte key takes one round of eight here, one step of four below and three single bytes.
	// An empty key skips all three and still mixes in the seed.
	for (; klen >= 8; p += 8, klen -= 8)
		h = h * kPow33[8] + p[0] * kPow33[7] + p[1] * kPow33[6] + p[2] * kPow33[5] +
		    p[3] * kPow33[4] + p[4] * kPow33[3] + p[5] * kPow33[2] + p[6] * kPow33[1] +
		    p[7];
	if (klen >= 4) {
		h = h * kPow33[4] + p[0] * kPow33[3] + p[1] * kPow33[2] + p[2] * kPow33[1] + p[3];
		p += 4;
		klen -= 4;
	}
	for (size_t i = 0; i < klen; i++)
		h = h * 33 + p[i];
	const unsigned char *s = kv->hash_seed_b;
	return h * kPow33[4] + s[0] * kPow33[3] + s[1] * kPow33[2] + s[2] * kPow33[1] + s[3];
}

// With a null key and length 0 the probe sorts before the longer keys of the same hash, so
// EntryTree::nfind lands on the first entry of that hash, or on the next higher hash if there is
// none. The magic stays 0, so a probe does not pass CheckEntry.
kvstore_entry Probe(uint32_t khash, const void *key, size_t klen)
{
	kvstore_entry p;
	memset(&p, 0, sizeof p);
	p.khash = khash;
	p.key = const_cast<void *>(key);
	p.klen = klen;
	return p;
}

void CheckId(const kvstore_entry_id *id)
{
	if (id == nullptr || id->magic != KVSTORE_ENTRY_ID_MAGIC)
		ZAS_fail_magic(id, KVSTORE_ENTRY_ID_MAGIC, id);
	CheckTable(id->kv);
}

// The id holds no entry pointer, so it can outlive the entry. A retyped or revived entry draws a
// new uid, and the old id then stops matching it.
void FillId(kvstore_entry_id *id, const kvstore_entry *e, kvstore *kv)
{
	memset(id, 0, sizeof *id);
	id->magic = KVSTORE_ENTRY_ID_MAGIC;
	id->khash = e->khash;
	id->uid = e->uid;
	id->kv = kv;
}

// Calling it again under the write claim does nothing, so helpers can call it without knowing what
// their caller already took.
void EnsureWrite(kvb_trans *bt)
{
	kvb_assert_claim_min(bt, KVB_CLAIM_ULOCK);
	if (bt->claim != KVB_CLAIM_WLOCK)
		kvb_lock_w(bt);
}

// The new entry is linked nowhere: the caller owns it until EntryInsert or FieldInsert. The
// upgrade claim is enough here, so the allocation and the key copy can be done before readers are
// shut out.
kvstore_entry *EntryCreate(kvb_trans *bt, const void *key, size_t klen, uint32_t khash,
			   kvstore_entry_type type, ztim_dur ttl)
{
	kvb_assert_claim_min(bt, KVB_CLAIM_ULOCK);
	// The key copy lives in the entry's own block: a lookup touches one allocation. The
	// block starts on a cache line so that the hash, the length and the tree links a walk
	// reads share one line, and the value and a short key another (FindKey).
	constexpr size_t kLine = 64;
	// aligned_alloc wants a size that is a multiple of the alignment. If the struct took 200
	// bytes, a 10-byte key would give 273 / 64 = 4 lines, or 256 bytes.
	size_t size = (sizeof(kvstore_entry) + klen + kLine - 1) / kLine * kLine;
	kvstore_entry *e = static_cast<kvstore_entry *>(aligned_alloc(kLine, size));
	ZAS_check_nonzero(e);
	memset(e, 0, size);
	e->magic = KVSTORE_ENTRY_MAGIC;
	// Every entry starts as a placeholder, because kvstore_entry_from_placeholder asserts that
	// state before it gives the entry a type.
	e->type = KVSTORE_TYPE_PH;
	e->khash = khash;
	e->jrnl_waitq.tqh_first = nullptr;
	e->jrnl_waitq.tqh_last = &e->jrnl_waitq.tqh_first;
	e->key = e + 1;
	if (klen > 0)
		memcpy(e->key, key, klen);
	e->klen = klen;
	if (type != KVSTORE_TYPE_PH) {
		kvstore_entry_from_placeholder(bt, e, type, 1);
		// This must follow the conversion, which resets the expiry to -1. A negative ttl leaves it
		// there, meaning no expiry.
		if (ttl >= 0)
			StoreExpire(e, ZTIM_mono() + ttl);
	} else {
		// A placeholder ignores ttl and gets the grace time instead; EntryCanRemove asserts that
		// its expiry is not negative.
		StoreExpire(e, ZTIM_mono() + Grace(bt->kv));
	}
	return e;
}

// Goes by the current type, so it must run before the type is changed, or a string's blob would
// leak.
void EntryDataFini(kvstore_entry *e)
{
	if (e->type == KVSTORE_TYPE_STR && e->blob != nullptr) {
		kvstore_entry_blob *b = e->blob;
		if (b->magic != KVSTORE_ENTRY_BLOB_MAGIC)
			ZAS_fail_magic(b, KVSTORE_ENTRY_BLOB_MAGIC, b);
		b->magic = 0;
		free(b);
		e->blob = nullptr;
	}
}

// The insert returns an entry already there under the same key, so a duplicate field fails the
// check instead of being dropped silently.
void FieldInsert(kvstore_entry *compo, kvstore_entry *f)
{
	ZAS_check_zero(f->parent);
	f->parent = compo;
	kvstore_entry *cfl = EntryTree::insert(compo->compo.rbh_root, f);
	ZAS_check_zero(cfl);
}

void FieldUnlink(kvstore_entry *compo, kvstore_entry *f)
{
	ZAS_assert(f->parent == compo);
	EntryTree::remove(compo->compo.rbh_root, f);
	f->parent = nullptr;
}

// The entry must already be out of its tree and have no parent. No claim is needed then, so
// callers may unlock the bucket first. The recursion goes one level deep, since a field is never a
// composite.
void EntryDestroy(kvstore_entry **ep)
{
	kvstore_entry *e = *ep;
	*ep = nullptr;
	CheckEntry(e);
	ZAS_assert(e->parent == NULL);
	EntryDataFini(e);
	while (kvstore_entry *f = EntryTree::min(e->compo.rbh_root)) {
		ZAS_assert(f->type != KVSTORE_TYPE_COMPO);
		FieldUnlink(e, f);
		EntryDestroy(&f);
	}
	e->magic = 0;
	free(e);
}

void EntryInsert(kvb_trans *bt, kvstore_entry *e)
{
	kvb_assert_claim(bt, KVB_CLAIM_WLOCK);
	kvstore_entry *cfl = EntryTree::insert(bt->b->tree.rbh_root, e);
	ZAS_check_zero(cfl);
	// kvstore_count reads the sizes without a claim.
	__atomic_store_n(&bt->b->size, bt->b->size + 1, __ATOMIC_RELAXED);
}

// Unlinks without freeing: the entry passes to the caller, who ends it with EntryDestroy.
void EntryRemove(kvb_trans *bt, kvstore_entry *e)
{
	kvb_assert_claim(bt, KVB_CLAIM_WLOCK);
	ZAS_assert(e->parent == NULL);
	EntryTree::remove(bt->b->tree.rbh_root, e);
	ZAS_assert(bt->b->size > 0);
	__atomic_store_n(&bt->b->size, bt->b->size - 1, __ATOMIC_RELAXED);
}

// Without a journal any entry may go at once. With one, an entry that still has a value must first
// become a placeholder; that placeholder may go once its grace time is over, the journal is idle
// for it and its fields, and nobody waits on it.
int EntryCanRemove(const kvb_trans *bt, const kvstore_entry *e, ztim_mono now)
{
	kvb_assert_claim_min(bt, KVB_CLAIM_ULOCK);
	if (!bt->kv->jrnl_opened) {
		ZAS_assert(e->type != KVSTORE_TYPE_PH);
		return 1;
	}
	if (e->type != KVSTORE_TYPE_PH)
		return 0;
	ZAS_assert(e->t_expire_at >= 0);
	// An expiry equal to now already allows removal, whereas Expired wants it strictly past: at
	// now = 100, an expiry of 100 passes here but is not yet Expired.
	if (LoadExpire(e) > now)
		return 0;
	kvb_trans *mbt = const_cast<kvb_trans *>(bt);
	kvstore_entry *me = const_cast<kvstore_entry *>(e);
	if (!JrnlIsIdle(mbt, me))
		return 0;
	// EntryDestroy frees the fields along with the composite, so a field with journal work pending
	// must hold the whole composite back.
	for (kvstore_entry *f = EntryTree::min(me->compo.rbh_root); f != nullptr;
	     f = EntryTree::next(f)) {
		ZAS_assert(f->type == KVSTORE_TYPE_PH);
		ZAS_assert(f->parent == e);
		if (!JrnlIsIdle(mbt, f))
			return 0;
	}
	// Under the upgrade claim a reader may have come to wait on the entry since it was
	// found idle, and links its waiter under the journal mutex; under the write claim
	// nobody can.
	ZSYNC_mtx_lock(&mbt->b->jrnl_mtx);
	const bool waited = e->jrnl_waitq.tqh_first != nullptr;
	ZSYNC_mtx_unlock(&mbt->b->jrnl_mtx);
	if (bt->claim == KVB_CLAIM_WLOCK)
		ZAS_assert_text(!waited, "ZTAILQ_EMPTY(&e->jrnl_waitq)");
	return waited ? 0 : 1;
}

namespace {

// A bucket being made is not shared yet: its journal queue starts empty without the lock.
void InitJournalQueue(kvstore_bucket *b) ZT_NO_THREAD_SAFETY_ANALYSIS
{
	b->jrnl_q.tqh_first = nullptr;
	b->jrnl_q.tqh_last = &b->jrnl_q.tqh_first;
}

// The bucket array of a large table is spread over more pages than the TLB covers: every
// lookup would walk the page tables before its first bucket line arrives. An array of a
// few huge pages or more is mapped on its own and asked for huge pages; a small one stays
// on the heap.
constexpr size_t kHugePage = size_t{2} << 20;

// Allocation and release both take the length from here, so they agree: an array of 3 MiB is
// mapped as 4 MiB.
size_t BucketsMapSize(unsigned n)
{
	return (n * sizeof(kvstore_bucket) + kHugePage - 1) / kHugePage * kHugePage;
}

kvstore_bucket *BucketsAlloc(unsigned n)
{
	void *p;
	// BucketsFree repeats this test to tell a mapping from a heap block, so the two must stay the
	// same. Either way the memory starts zeroed, which the bucket sizes and uid counters rely on.
	if (size_t{n} * sizeof(kvstore_bucket) >= kHugePage) {
		size_t len = BucketsMapSize(n);
		// Over-map by one huge page so that the array can start on a huge-page boundary.
		char *raw =
		    static_cast<char *>(mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE,
					     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
		ZAS_assert(raw != MAP_FAILED);
		uintptr_t a = reinterpret_cast<uintptr_t>(raw);
		// For a 4 MiB array mapped at 5 MiB, the mapping runs to 11 MiB and start is 6 MiB: 1 MiB
		// is cut off in front and 1 MiB behind, from 10 MiB. If the address is already aligned,
		// nothing is cut in front and 2 MiB behind.
		uintptr_t start = (a + kHugePage - 1) & ~(kHugePage - 1);
		if (start > a)
			munmap(raw, start - a);
		if (a + kHugePage > start)
			munmap(reinterpret_cast<char *>(start) + len, a + kHugePage - start);
		p = reinterpret_cast<void *>(start);
		(void)madvise(p, len, MADV_HUGEPAGE);
	} else {
		p = calloc(n, sizeof(kvstore_bucket));
		ZAS_check_nonzero(p);
	}
	return static_cast<kvstore_bucket *>(p);
}

void BucketsFree(kvstore_bucket *b, unsigned n)
{
	if (size_t{n} * sizeof(kvstore_bucket) >= kHugePage)
		munmap(b, BucketsMapSize(n));
	else
		free(b);
}

}  // namespace

}  // namespace kvtable

using namespace kvtable;

extern "C" {

kvstore *kvstore_create(unsigned n_buckets, uint32_t hash_seed)
{
	return kvstore_create_ex(n_buckets, hash_seed, nullptr);
}

kvstore *kvstore_create_ex(unsigned n_buckets, uint32_t hash_seed, const kvstore_counters *cnt)
{
	ZAS_assert(n_buckets != 0);
	kvstore *kv = static_cast<kvstore *>(calloc(1, sizeof *kv));
	ZAS_check_nonzero(kv);
	kv->magic = KVSTORE_MAGIC;
	kv->n_buckets = n_buckets;
	kv->hash_seed = hash_seed;
	// Without counters the copy stays zeroed from calloc, and the mutexes below are given null
	// counter pointers.
	if (cnt != nullptr)
		kv->cnt = *cnt;
	kv->buckets = BucketsAlloc(n_buckets);
	for (unsigned i = 0; i < n_buckets; i++) {
		kvstore_bucket *b = &kv->buckets[i];
		b->magic = KVSTORE_BUCKET_MAGIC;
		int err = pthread_rwlock_init(&b->rwl, nullptr);
		if (err != 0) {
			// The pthread calls return their error instead of setting errno.
			errno = err;
			ZAS_Fail(__func__, ZAS_FILE, __LINE__,
				 "pthread_rwlock_init(&kv->buckets[i].rwl, ((void *)0)) failed",
				 ZAS_WRONG);
		}
		ZSYNC_mtx_init(&b->ul, kv->cnt.zsc_lck_ul);
		b->tree.rbh_root = nullptr;
		ZSYNC_mtx_init(&b->jrnl_mtx, kv->cnt.zsc_lck_jrnl);
		InitJournalQueue(b);
	}
	kv->jrnl_opened = 0;
	kv->jrnl_rmode = kv->jrnl_wmode = kv->jrnl_dmode = KVSTORE_JRNL_SYNC;
	kv->jrnl_grace = 0;
	kv->jrnl_keep = 0;
	return kv;
}

// No other thread may still use the table: its locks are destroyed and its memory freed bucket by
// bucket. The caller's pointer is cleared first.
void kvstore_destroy(kvstore **kvp)
{
	ZAS_check_nonzero(kvp);
	kvstore *kv = *kvp;
	*kvp = nullptr;
	CheckTable(kv);
	for (unsigned i = 0; i < kv->n_buckets; i++) {
		kvb_trans bt;
		// The index serves as the hash: i is below n_buckets, so i modulo n_buckets selects bucket
		// i.
		kvb_trans_init(&bt, kv, i);
		kvb_lock_w(&bt);
		// Held over the whole drain because the Nolock dequeues expect it. EntryCanRemove takes
		// this mutex itself, so it must not be called in this loop.
		ZSYNC_mtx_lock(&bt.b->jrnl_mtx);
		while (kvstore_entry *e = EntryTree::min(bt.b->tree.rbh_root)) {
			// A journalled field sits on the queue of its composite's bucket: it
			// leaves the queue before its composite frees it.
			for (kvstore_entry *f = EntryTree::min(e->compo.rbh_root); f != nullptr;
			     f = EntryTree::next(f))
				JrnlDequeueCondNolock(&bt, f);
			JrnlDequeueCondNolock(&bt, e);
			EntryRemove(&bt, e);
			EntryDestroy(&e);
		}
		// An entry still queued here would already have been freed.
		ZAS_assert_text(bt.b->jrnl_q.tqh_first == nullptr, "ZTAILQ_EMPTY(&bt.b->jrnl_q)");
		ZSYNC_mtx_unlock(&bt.b->jrnl_mtx);
		kvb_unlock(&bt);
		int err = pthread_rwlock_destroy(&bt.b->rwl);
		if (err != 0) {
			errno = err;
			ZAS_Fail(__func__, ZAS_FILE, __LINE__,
				 "pthread_rwlock_destroy(&kv->buckets[i].rwl) failed", ZAS_WRONG);
		}
		ZSYNC_mtx_fini(&bt.b->ul);
		ZSYNC_mtx_fini(&bt.b->jrnl_mtx);
	}
	BucketsFree(kv->buckets, kv->n_buckets);
	kv->magic = 0;
	free(kv);
}

// Buckets are read one after another, so the sum is no snapshot while others write. Placeholders
// and expired entries not yet removed count too; fields of composites do not.
size_t kvstore_count(kvstore *kv)
{
	CheckTable(kv);
	size_t n = 0;
	for (unsigned i = 0; i < kv->n_buckets; i++)
		n += __atomic_load_n(&kv->buckets[i].size, __ATOMIC_RELAXED);
	return n;
}

int kvstore_entry_cmp(const kvstore_entry *a, const kvstore_entry *b)
{
	return EntryOrder(a, b);
}

// A new entry is exempt from the write claim because no other thread can reach it yet.
void kvstore_entry_from_placeholder(kvb_trans *bt, kvstore_entry *e, kvstore_entry_type type,
				    int is_new)
{
	if (!is_new)
		kvb_assert_claim(bt, KVB_CLAIM_WLOCK);
	CheckEntry(e);
	ZAS_assert(e->type == KVSTORE_TYPE_PH);
	switch (type) {
	case KVSTORE_TYPE_INT64:
	case KVSTORE_TYPE_DBL:
	case KVSTORE_TYPE_STR: e->int64 = 0; break;
	// The field tree is left alone: placeholder fields with journal work may have stayed linked
	// when the entry lost its value.
	case KVSTORE_TYPE_COMPO: break;
	default: ZAS_Fail(__func__, ZAS_FILE, __LINE__, "type", ZAS_WRONG);
	}
	// The counter starts at 0 and is raised before use, so the first uid is 1 and 0 remains the
	// mark of a placeholder. Fields draw from the counter of their composite's bucket.
	e->uid = __atomic_add_fetch(&bt->b->uidseq, 1, __ATOMIC_RELAXED);
	e->type = type;
	StoreExpire(e, -1);
}

// Also valid on an entry that is already a placeholder, whose grace time then starts anew. Without
// a journal every field is freed; with one, fields that cannot go yet become placeholders
// themselves and stay linked.
void kvstore_entry_to_placeholder(kvb_trans *bt, kvstore_entry *e, ztim_mono now)
{
	kvb_assert_claim(bt, KVB_CLAIM_WLOCK);
	EntryDataFini(e);
	kvstore_entry *f = EntryTree::min(e->compo.rbh_root);
	while (f != nullptr) {
		// Taken before the field may be freed below.
		kvstore_entry *next = EntryTree::next(f);
		ZAS_assert(f->type != KVSTORE_TYPE_COMPO);
		ZAS_assert(f->parent == e);
		if (EntryCanRemove(bt, f, now)) {
			FieldUnlink(e, f);
			EntryDestroy(&f);
		} else {
			kvstore_entry_to_placeholder(bt, f, now);
			if (bt->kv->jrnl_opened)
				JrnlOpMerge(bt, f, KVSTORE_JRNL_DEL_IF_PENDING, 0, &now);
		}
		f = next;
	}
	if (e->type != KVSTORE_TYPE_PH) {
		e->t_trust_until = 0;
		e->t_keep_until = 0;
	}
	e->type = KVSTORE_TYPE_PH;
	e->uid = 0;
	StoreExpire(e, now + Grace(bt->kv));
}

// The claim is still held on return, even when the result is NULL, so the caller must kvb_unlock
// in either case. An expirep of 0 or more reports an expired entry left in place, which the caller
// can pass to kvstore_remove_expcheck after unlocking.
kvstore_entry *kvstore_lookup_bykey(kvstore *kv, const void *key, size_t klen, ztim_mono now,
				    int is_compo, kvb_trans *bt, ztim_mono *expirep)
{
	CheckTable(kv);
	ZAS_check_nonzero(bt);
	uint32_t h = BindKey(bt, kv, key, klen, false);
	return LookupBound(bt, key, klen, h, now, is_compo, expirep);
}

// Returns with the claim held, also on NULL. Without exact_match a miss yields the first entry at
// or after the id's hash, which lets the expiry scan use an id as a cursor: an id of hash 7 in a
// bucket holding hashes 5 and 9 gives the entry of 9.
kvstore_entry *kvstore_lookup_byid(const kvstore_entry_id *id, kvb_trans *bt, int ulock,
				   int exact_match)
{
	CheckId(id);
	ZAS_check_nonzero(bt);
	kvb_trans_init(bt, id->kv, id->khash);
	if (ulock)
		kvb_lock_u(bt);
	else
		kvb_lock_r(bt);
	kvstore_entry probe = Probe(id->khash, nullptr, 0);
	kvstore_entry *r = EntryTree::nfind(bt->b->tree.rbh_root, &probe);
	if (r == nullptr)
		return nullptr;
	for (kvstore_entry *e = r; e != nullptr && e->khash == id->khash; e = EntryTree::next(e)) {
		if (e->uid == id->uid) {
			if (e->type != KVSTORE_TYPE_PH)
				return e;
			break;
		}
	}
	return exact_match ? nullptr : r;
}

kvstore_entry *kvstore_lookup_create(kvstore *kv, const void *key, size_t klen, ztim_dur ttl,
				     kvstore_entry_type type, unsigned flags, ztim_mono now,
				     kvb_trans *bt)
{
	CheckTable(kv);
	ZAS_check_nonzero(bt);
	uint32_t h = BindKey(bt, kv, key, klen, true);
	return LookupCreateBound(bt, key, klen, h, ttl, type, flags, now);
}

}  // extern "C"

namespace kvtable {

kvstore_entry *LookupBound(kvb_trans *bt, const void *key, size_t klen, uint32_t h, ztim_mono now,
			   int is_compo, ztim_mono *expirep)
{
	kvstore *kv = bt->kv;
	CheckBucket(bt);
	kvb_lock_r(bt);
	kvstore_entry *e = FindKey(bt->b->tree.rbh_root, h, key, klen);
	kvstore_entry_type type = is_compo ? KVSTORE_TYPE_COMPO : KVSTORE_TYPE_PH;
	*expirep = -1;
	if (e == nullptr) {
		if (!kv->jrnl_opened)
			return nullptr;
	} else if (Expired(e, now)) {
		if (!kv->jrnl_opened) {
			*expirep = LoadExpire(e);
			return nullptr;
		}
	} else if (!(kv->jrnl_opened && e->type == KVSTORE_TYPE_PH && is_compo)) {
		// A live entry goes back under the read claim. The exception is a journalled placeholder
		// wanted as a composite, which has to be converted under a stronger claim.
		return e;
	}
	// The read claim is dropped before the upgrade claim is taken, so the entry may change or
	// vanish in between. LookupCreateBound therefore searches again instead of using e.
	kvb_unlock(bt);
	*expirep = -1;
	return LookupCreateBound(
	    bt, key, klen, h, -1, type,
	    KVSTORE_LKCR_FLG_CREATE | KVSTORE_LKCR_FLG_REVIVE | KVSTORE_LKCR_FLG_ANYTYPE, now);
}

kvstore_entry *LookupCreateFound(kvb_trans *bt, kvstore_entry *e, const void *key, size_t klen,
				 uint32_t h, ztim_dur ttl, kvstore_entry_type type, unsigned flags,
				 ztim_mono now)
{
	kvstore *kv = bt->kv;
	if (e == nullptr) {
		// A refusal returns NULL with the upgrade claim still held, here and below.
		if (!(flags & KVSTORE_LKCR_FLG_CREATE))
			return nullptr;
		// The entry is built before the write claim, so readers wait just for the insert. Its ttl
		// applies without KVSTORE_LKCR_FLG_TTL and counts from a fresh clock reading, not from
		// now.
		e = EntryCreate(bt, key, klen, h, type, ttl);
		kvb_lock_w(bt);
		EntryInsert(bt, e);
		return e;
	}
	CheckEntry(e);
	if (Expired(e, now) || e->type == KVSTORE_TYPE_PH) {
		if (!(flags & KVSTORE_LKCR_FLG_REVIVE))
			return nullptr;
		kvb_lock_w(bt);
		kvstore_entry_to_placeholder(bt, e, now);
		if (type != KVSTORE_TYPE_PH)
			kvstore_entry_from_placeholder(bt, e, type, 0);
	} else if (e->type != type && !(flags & KVSTORE_LKCR_FLG_ANYTYPE)) {
		// Reached by a live entry of another type when the caller does not accept any type. With
		// KVSTORE_LKCR_FLG_ANYTYPE it is returned unconverted.
		if (!(flags & KVSTORE_LKCR_FLG_RETYPE))
			return nullptr;
		kvb_lock_w(bt);
		kvstore_entry_to_placeholder(bt, e, now);
		if (type != KVSTORE_TYPE_PH)
			kvstore_entry_from_placeholder(bt, e, type, 0);
		if (kv->jrnl_opened)
			JrnlOpMerge(bt, e, KVSTORE_JRNL_DEL_NOWAIT, 0, &now);
	}
	// Comes last because both conversions overwrite the expiry. With now = 1000, a ttl of 250
	// stores 1250 and a negative one stores -1.
	if (flags & KVSTORE_LKCR_FLG_TTL)
		StoreExpire(e, ttl < 0 ? -1 : now + ttl);
	return e;
}

}  // namespace kvtable
