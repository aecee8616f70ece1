/*
 * libkvtable: the host's bucketed key-value table with typed values, composite keys,
 * expiry on the monotonic clock and a journal that keeps the table in step with other
 * copies of it.
 *
 * Every operation on a key runs inside a bucket transaction (kvb_trans) holding one claim
 * on the key's bucket: read, upgrade or write. Lookups bind the caller's fresh transaction
 * and return with a claim held in every case; the caller releases it with kvb_unlock, and
 * an entry pointer stays valid only while that claim is held. A thread holds claims on at
 * most one bucket at a time. Lock order inside a bucket: upgrade mutex, read-write lock,
 * journal mutex.
 *
 * Nothing here returns an error code: an absent key is a NULL or 0 result, and a broken
 * precondition ends the process through ZAS_Fail. Times are seconds as doubles on the
 * monotonic clock (ZTIM_mono); a negative expiry time means never, a negative TTL none.
 */
#ifndef KVTABLE_KVTABLE_H
#define KVTABLE_KVTABLE_H

#include <errno.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "zeltrop/zas.h"
#include "zeltrop/zdefs.h"
#include "zeltrop/zsync.h"
#include "zeltrop/ztim.h"

ZT_BEGIN_DECLS

#define KVSTORE_MAGIC 0x9e0781c0u
#define KVSTORE_BUCKET_MAGIC 0x7ca23591u
#define KVSTORE_ENTRY_MAGIC 0x354909deu
#define KVSTORE_ENTRY_ID_MAGIC 0x65a9fb71u
#define KVSTORE_ENTRY_BLOB_MAGIC 0x9c248cbau
#define KVSTORE_JRNL_WAITER_MAGIC 0xd5288dacu
#define KVSTORE_JRNL_REC_MAGIC 0xaa64c782u

typedef enum kvstore_entry_type {
	KVSTORE_TYPE_PH = 0, /* placeholder: no value, kept while the journal needs it */
	KVSTORE_TYPE_COMPO = 1,
	KVSTORE_TYPE_INT64 = 2,
	KVSTORE_TYPE_DBL = 3,
	KVSTORE_TYPE_STR = 4
} kvstore_entry_type;

typedef enum kvstore_jrnl_mode {
	KVSTORE_JRNL_SYNC = 0,     /* wait until acted on without a retry announced */
	KVSTORE_JRNL_TRY_SYNC = 1, /* wait for the first outcome */
	KVSTORE_JRNL_ASYNC = 2     /* never wait */
} kvstore_jrnl_mode;

/* Journal flags of an entry: in-flight bits, pending bits (in-flight << 15), queued. */
#define KVSTORE_JRNL_GET 0x1u
#define KVSTORE_JRNL_INC 0x2u
#define KVSTORE_JRNL_SET 0x4u
#define KVSTORE_JRNL_DEL 0x8u
#define KVSTORE_JRNL_TYPES 0xfu
#define KVSTORE_JRNL_RETRY 0x4000u /* record action: the operations will be tried again */
#define KVSTORE_JRNL_NEED_GET 0x8000u
#define KVSTORE_JRNL_NEED_INC 0x10000u
#define KVSTORE_JRNL_NEED_SET 0x20000u
#define KVSTORE_JRNL_NEED_DEL 0x40000u
#define KVSTORE_JRNL_NEEDED 0x78000u
/* Delete variants that never wait: a type change, and a delete merged only over a
 * pending increment or write. */
#define KVSTORE_JRNL_DEL_NOWAIT 0x80000u
#define KVSTORE_JRNL_DEL_IF_PENDING 0x100000u
#define KVSTORE_JRNL_QUEUED 0x80000000u

/* Flags of kvstore_lookup_create. */
#define KVSTORE_LKCR_FLG_CREATE 0x01u  /* create the entry when the key is absent */
#define KVSTORE_LKCR_FLG_REVIVE 0x02u  /* take over an expired entry or a placeholder */
#define KVSTORE_LKCR_FLG_RETYPE 0x04u  /* replace a live entry of another type */
#define KVSTORE_LKCR_FLG_ANYTYPE 0x08u /* accept a live entry of any type unchanged */
#define KVSTORE_LKCR_FLG_TTL 0x10u     /* set the expiry of a found or taken-over entry */
#define KVSTORE_LKCR_FLG_DFLT 0x17u    /* the setters' set: CREATE REVIVE RETYPE TTL */

typedef struct kvstore kvstore;
typedef struct kvstore_entry kvstore_entry;
typedef struct kvstore_jrnl_waiter kvstore_jrnl_waiter;
typedef void kvstore_jrnl_wait_sync_f(void *data);

/* Statistics hooks; every field may be NULL. Counters belong to the caller, must outlive
 * the table and are raised by atomic adds of 1. */
typedef struct kvstore_counters {
	ZSC_lck *zsc_lck_ul;
	ZSC_lck *zsc_lck_jrnl;
	ZSC_cond *zsc_cond_jrnl;
	uint64_t *n_lck_rp;
	uint64_t *n_lck_up;
	uint64_t *n_lck_u2wp;
	uint64_t *n_lck_wp;
	uint64_t *n_jrnl_act_setp;
	uint64_t *n_jrnl_act_delp;
	uint64_t *n_jrnl_syncp;
	uint64_t *n_jrnl_trustedp;
	uint64_t *n_jrnl_keptp;
} kvstore_counters;

typedef struct kvstore_entry_tree {
	kvstore_entry *rbh_root;
} kvstore_entry_tree;

typedef struct kvstore_entry_queue {
	kvstore_entry *tqh_first;
	kvstore_entry **tqh_last;
} kvstore_entry_queue;

typedef struct kvstore_jrnl_waitq {
	kvstore_jrnl_waiter *tqh_first;
	kvstore_jrnl_waiter **tqh_last;
} kvstore_jrnl_waitq;

/* A string value: one allocation of the header and, right behind it, blobsz bytes stored
 * as passed. */
typedef struct kvstore_entry_blob {
	uint32_t magic;
	size_t blobsz;
} kvstore_entry_blob;

static inline unsigned char *kvstore_blob_data(const kvstore_entry_blob *b)
{
	return (unsigned char *)(b + 1);
}

struct kvstore_entry {
	uint32_t magic;
	kvstore_entry_type type;
	uint32_t khash; /* of the key; for a field, of the field name */
	uint64_t uid;   /* this incarnation's id; 0 while a placeholder */
	void *key;      /* owned copy, not terminated */
	size_t klen;
	kvstore_entry *parent; /* the composite holding this field; NULL at top level */
	struct {
		kvstore_entry *rbe_left;
		kvstore_entry *rbe_right;
		kvstore_entry *rbe_parent;
		int rbe_color;
	} klink;
	ztim_mono t_expire_at; /* negative: never; read and written atomically */
	struct {
		kvstore_entry *tqe_next;
		kvstore_entry **tqe_prev;
	} jrnl_link;
	ztim_mono t_trust_until;
	ztim_mono t_keep_until;
	uint32_t jrnl_flags;
	uint64_t jrnl_seqid;
	int64_t jrnl_incby;
	kvstore_jrnl_waitq jrnl_waitq;
	kvstore_entry_tree compo;
	union { /* by type; int64 and dbl read and written atomically */
		int64_t int64;
		double dbl;
		kvstore_entry_blob *blob;
	};
};

typedef struct kvstore_bucket {
	uint32_t magic;
	pthread_rwlock_t rwl;
	zsync_mtx ul; /* the upgrade mutex */
	size_t size;  /* top-level entries, placeholders and empty composites included */
	uint64_t uidseq;
	zsync_mtx jrnl_mtx; /* guards jrnl_q, jrnl_syncwait and the entries' journal state */
	kvstore_entry_queue jrnl_q ZT_GUARDED_BY(jrnl_mtx);
	size_t jrnl_syncwait ZT_GUARDED_BY(jrnl_mtx);
	kvstore_entry_tree tree;
} kvstore_bucket;

struct kvstore {
	uint32_t magic;
	uint32_t n_buckets;
	union {
		uint32_t hash_seed;
		unsigned char hash_seed_b[4];
	};
	int jrnl_opened;
	kvstore_jrnl_mode jrnl_rmode;
	kvstore_jrnl_mode jrnl_wmode;
	kvstore_jrnl_mode jrnl_dmode;
	ztim_dur jrnl_grace;
	ztim_dur jrnl_keep;
	kvstore_jrnl_wait_sync_f *jrnl_wait_sync_cb;
	void *jrnl_wait_sync_data;
	kvstore_counters cnt;
	kvstore_bucket *buckets;
};

/* Names one incarnation of an entry; also the cursor of the scans (start it with the
 * magic, the table, hash and id 0). Owned by the caller. */
typedef struct kvstore_entry_id {
	uint32_t magic;
	uint32_t khash;
	uint64_t uid;
	kvstore *kv;
} kvstore_entry_id;

typedef enum kvb_claim {
	KVB_CLAIM_NONE = 0,
	KVB_CLAIM_RLOCK = 1,
	KVB_CLAIM_ULOCK = 2,
	KVB_CLAIM_WLOCK = 3
} kvb_claim;

/* One claim on one bucket, on the caller's stack for the span of one operation. */
typedef struct kvb_trans {
	kvstore *kv;
	kvstore_bucket *b;
	kvb_claim claim;
} kvb_trans;

/* A blocked journal caller, on its stack. */
struct kvstore_jrnl_waiter {
	uint32_t magic;
	zsync_cond cond;
	uint32_t op;
	uint64_t id; /* the entry's jrnl_seqid when it began; 0 once released */
	kvstore_jrnl_mode mode;
	struct {
		kvstore_jrnl_waiter *tqe_next;
		kvstore_jrnl_waiter **tqe_prev;
	} link;
};

/* A journal record exchanged with the host. key, field and v point into the table's
 * memory (collection) or the host's (a received value); vsz counts the value's final NUL. */
typedef struct kvstore_jrnl_rec {
	uint32_t magic;
	uint32_t type; /* in-flight bits collected */
	uint64_t recid;
	const void *key;
	size_t klen;
	const void *field;
	size_t fieldlen;
	kvstore_entry *ref;
	double ttl;
	const char *v;
	size_t vsz;
	uint32_t actions; /* set by the host: SET, DEL, RETRY */
} kvstore_jrnl_rec;

/* ---- claims ------------------------------------------------------------------------- */

static inline void kvb__count(uint64_t *c)
{
	if (c != NULL)
		__atomic_add_fetch(c, 1, __ATOMIC_RELAXED);
}

static inline void kvb__rw(int err, const char *text)
{
	if (err != 0) {
		errno = err;
		ZAS_Fail("kvb_lock", ZAS_FILE, __LINE__, text, ZAS_WRONG);
	}
}

static inline void kvb_trans_init(kvb_trans *bt, kvstore *kv, uint32_t khash)
{
	if (kv == NULL || kv->magic != KVSTORE_MAGIC)
		ZAS_fail_magic(kv, KVSTORE_MAGIC, kv);
	ZAS_assert(kv->n_buckets > 0);
	bt->kv = kv;
	bt->b = &kv->buckets[khash % kv->n_buckets];
	bt->claim = KVB_CLAIM_NONE;
	if (bt->b->magic != KVSTORE_BUCKET_MAGIC)
		ZAS_fail_magic(bt->b, KVSTORE_BUCKET_MAGIC, bt->b);
}

/* The bucket's update lock passes from one call to the next in the transaction's claim,
 * which the lock annotations cannot follow: these four are not checked. */
static inline void kvb_lock_u(kvb_trans *bt) ZT_NO_THREAD_SAFETY_ANALYSIS;
static inline void kvb_lock_w(kvb_trans *bt) ZT_NO_THREAD_SAFETY_ANALYSIS;
static inline void kvb_unlock(kvb_trans *bt) ZT_NO_THREAD_SAFETY_ANALYSIS;

static inline void kvb_lock_r(kvb_trans *bt)
{
	ZAS_assert(bt->claim == KVB_CLAIM_NONE);
	kvb__rw(pthread_rwlock_rdlock(&bt->b->rwl), "pthread_rwlock_rdlock(&bt->b->rwl) failed");
	bt->claim = KVB_CLAIM_RLOCK;
	kvb__count(bt->kv->cnt.n_lck_rp);
}

static inline void kvb_lock_u(kvb_trans *bt)
{
	ZAS_assert(bt->claim == KVB_CLAIM_NONE);
	ZSYNC_mtx__lock(&bt->b->ul, "kvb_lock_u", ZAS_FILE, __LINE__);
	bt->claim = KVB_CLAIM_ULOCK;
	kvb__count(bt->kv->cnt.n_lck_up);
}

static inline void kvb_lock_w(kvb_trans *bt)
{
	switch (bt->claim) {
	case KVB_CLAIM_NONE: ZSYNC_mtx__lock(&bt->b->ul, "kvb_lock_w", ZAS_FILE, __LINE__); break;
	case KVB_CLAIM_ULOCK:
		ZSYNC_mtx__assert_held(&bt->b->ul, "kvb_lock_w", ZAS_FILE, __LINE__);
		kvb__count(bt->kv->cnt.n_lck_u2wp);
		break;
	case KVB_CLAIM_RLOCK: ZAS_Fail(__func__, ZAS_FILE, __LINE__, "lock r2w", ZAS_WRONG);
	case KVB_CLAIM_WLOCK:
	default: ZAS_Fail(__func__, ZAS_FILE, __LINE__, "lock w2w", ZAS_WRONG);
	}
	kvb__rw(pthread_rwlock_wrlock(&bt->b->rwl), "pthread_rwlock_wrlock(&bt->b->rwl) failed");
	bt->claim = KVB_CLAIM_WLOCK;
	kvb__count(bt->kv->cnt.n_lck_wp);
}

static inline void kvb_unlock(kvb_trans *bt)
{
	switch (bt->claim) {
	case KVB_CLAIM_RLOCK:
		kvb__rw(pthread_rwlock_unlock(&bt->b->rwl),
			"pthread_rwlock_unlock(&bt->b->rwl) failed");
		break;
	case KVB_CLAIM_ULOCK:
		ZSYNC_mtx__unlock(&bt->b->ul, "kvb_unlock", ZAS_FILE, __LINE__);
		break;
	case KVB_CLAIM_WLOCK:
		kvb__rw(pthread_rwlock_unlock(&bt->b->rwl),
			"pthread_rwlock_unlock(&bt->b->rwl) failed");
		ZSYNC_mtx__unlock(&bt->b->ul, "kvb_unlock", ZAS_FILE, __LINE__);
		break;
	case KVB_CLAIM_NONE:
	default: ZAS_Fail(__func__, ZAS_FILE, __LINE__, "unlock", ZAS_WRONG);
	}
	bt->claim = KVB_CLAIM_NONE;
}

static inline void kvb_assert_claim(const kvb_trans *bt, kvb_claim claim)
{
	ZAS_assert(bt->claim == claim);
}

static inline void kvb_assert_claim_min(const kvb_trans *bt, kvb_claim claim)
{
	ZAS_assert(bt->claim >= claim);
}

/* ---- the table ---------------------------------------------------------------------- */

/* Precondition: n_buckets > 0. The journal starts closed. */
ZT_API kvstore *kvstore_create(unsigned n_buckets, uint32_t hash_seed);
/* `cnt` (may be NULL) is copied. */
ZT_API kvstore *kvstore_create_ex(unsigned n_buckets, uint32_t hash_seed,
				  const kvstore_counters *cnt);
/* Precondition: no other thread uses the table and no journal caller waits on it. */
ZT_API void kvstore_destroy(kvstore **kvp);
/* Top-level entries, read without claims (a snapshot). */
ZT_API size_t kvstore_count(kvstore *kv);
/* By key hash, then key length, then key bytes. */
ZT_API int kvstore_entry_cmp(const kvstore_entry *a, const kvstore_entry *b);
/* Precondition: write claim. */
ZT_API void kvstore_entry_to_placeholder(kvb_trans *bt, kvstore_entry *e, ztim_mono now);
/* Precondition: `e` is a placeholder; write claim unless `is_new`. */
ZT_API void kvstore_entry_from_placeholder(kvb_trans *bt, kvstore_entry *e, kvstore_entry_type type,
					   int is_new);

/* Lookups: `bt` is fresh; a claim is held in it on return, NULL results included. */
ZT_API kvstore_entry *kvstore_lookup_bykey(kvstore *kv, const void *key, size_t klen, ztim_mono now,
					   int is_compo, kvb_trans *bt, ztim_mono *expirep);
ZT_API kvstore_entry *kvstore_lookup_byid(const kvstore_entry_id *id, kvb_trans *bt, int ulock,
					  int exact_match);
ZT_API kvstore_entry *kvstore_lookup_create(kvstore *kv, const void *key, size_t klen, ztim_dur ttl,
					    kvstore_entry_type type, unsigned flags, ztim_mono now,
					    kvb_trans *bt);

/* ---- removal, expiry, composite keys ------------------------------------------------- */

ZT_API int kvstore_remove_expcheck(kvstore *kv, const void *key, size_t klen,
				   ztim_mono expire_match);
ZT_API int kvstore_remove(kvstore *kv, const void *key, size_t klen);
ZT_API int kvstore_key_exists(kvstore *kv, const void *key, size_t klen);
/* Precondition: n > 0. */
ZT_API size_t kvstore_expiration_check_at(kvstore_entry_id *id, unsigned n, ztim_mono now);
ZT_API size_t kvstore_expiration_check(kvstore_entry_id *id, size_t n);
ZT_API kvstore_entry *kvstore_compo_lookup_create(kvstore *kv, const void *key, size_t klen,
						  const void *field, size_t fieldlen, ztim_dur ttl,
						  kvstore_entry_type type, unsigned flags,
						  ztim_mono now, kvb_trans *bt,
						  kvstore_entry_id *compoid);
ZT_API kvstore_entry *kvstore_compo_lookup_bykey(kvstore *kv, const void *key, size_t klen,
						 const void *field, size_t flen, ztim_mono now,
						 kvb_trans *bt, kvstore_entry_id *compoid,
						 ztim_mono *expirep);
ZT_API kvstore_entry *kvstore_compo_lookup_byid(const kvstore_entry_id *compoid,
						const kvstore_entry_id *id, kvb_trans *bt,
						ztim_mono now);
ZT_API int kvstore_compo_remove(kvstore *kv, const void *key, size_t klen, const void *field,
				size_t fieldlen);

/* ---- typed values ------------------------------------------------------------------- */

ZT_API void kvstore_int64_set(kvstore *kv, const void *key, size_t klen, int64_t v, ztim_dur ttl);
ZT_API void kvstore_dbl_set(kvstore *kv, const void *key, size_t klen, double v, ztim_dur ttl);
ZT_API void kvstore_str_set(kvstore *kv, const void *key, size_t klen, const void *val, size_t vsz,
			    ztim_dur ttl);
ZT_API int kvstore_int64_get(kvstore *kv, const void *key, size_t klen, int64_t *vp,
			     ztim_dur *ttlp);
ZT_API int kvstore_dbl_get(kvstore *kv, const void *key, size_t klen, double *vp, ztim_dur *ttlp);
ZT_API int kvstore_str_get(kvstore *kv, const void *key, size_t klen, void *buf, size_t bufsz,
			   size_t *vszp, ztim_dur *ttlp, int try_conv);
ZT_API int64_t kvstore_int64_fetch_and_add(kvstore *kv, const void *key, size_t klen, int64_t v,
					   ztim_dur ttl, kvstore_entry_id *id);
ZT_API int64_t kvstore_int64_add_and_fetch(kvstore *kv, const void *key, size_t klen, int64_t v,
					   ztim_dur ttl, kvstore_entry_id *id);
ZT_API int kvstore_id_int64_fetch_and_add(const kvstore_entry_id *id, int64_t v, int64_t *vp);
ZT_API int kvstore_id_int64_add_and_fetch(const kvstore_entry_id *id, int64_t v, int64_t *vp);
ZT_API void kvstore_compo_int64_set(kvstore *kv, const void *key, size_t klen, const void *field,
				    size_t fieldlen, int64_t v, ztim_dur ttl);
ZT_API void kvstore_compo_dbl_set(kvstore *kv, const void *key, size_t klen, const void *field,
				  size_t fieldlen, double v, ztim_dur ttl);
ZT_API void kvstore_compo_str_set(kvstore *kv, const void *key, size_t klen, const void *field,
				  size_t fieldlen, const void *val, size_t vsz, ztim_dur ttl);
ZT_API int kvstore_compo_int64_get(kvstore *kv, const void *key, size_t klen, const void *field,
				   size_t fieldlen, int64_t *vp, ztim_dur *ttlp);
ZT_API int kvstore_compo_dbl_get(kvstore *kv, const void *key, size_t klen, const void *field,
				 size_t fieldlen, double *vp, ztim_dur *ttlp);
ZT_API int kvstore_compo_str_get(kvstore *kv, const void *key, size_t klen, const void *field,
				 size_t fieldlen, void *buf, size_t bufsz, size_t *vszp,
				 ztim_dur *ttlp, int try_conv);
ZT_API int64_t kvstore_compo_int64_fetch_and_add(kvstore *kv, const void *key, size_t klen,
						 const void *field, size_t fieldlen, int64_t v,
						 ztim_dur ttl, kvstore_entry_id *compoid,
						 kvstore_entry_id *id);
ZT_API int64_t kvstore_compo_int64_add_and_fetch(kvstore *kv, const void *key, size_t klen,
						 const void *field, size_t fieldlen, int64_t v,
						 ztim_dur ttl, kvstore_entry_id *compoid,
						 kvstore_entry_id *id);
ZT_API int kvstore_compo_id_int64_fetch_and_add(const kvstore_entry_id *compoid,
						const kvstore_entry_id *id, int64_t v, int64_t *vp);
ZT_API int kvstore_compo_id_int64_add_and_fetch(const kvstore_entry_id *compoid,
						const kvstore_entry_id *id, int64_t v, int64_t *vp);
/* Precondition: val not NULL. The caller owns the blob until an entry takes it. */
ZT_API kvstore_entry_blob *kvstore_str_blob(const void *val, size_t vsz);
/* The value as text into buf (bufsz bytes); *vszp the full size. 0 for no value. */
ZT_API int kvstore_entry_to_str(const kvstore_entry *e, void *buf, size_t bufsz, size_t *vszp);

/* ---- journal ------------------------------------------------------------------------ */

/* Once per table, before it is shared. */
ZT_API void kvstore_jrnl_open(kvstore *kv, ztim_dur grace, ztim_dur keep, kvstore_jrnl_mode m_read,
			      kvstore_jrnl_mode m_write, kvstore_jrnl_mode m_del);
ZT_API void kvstore_jrnl_set_grace(kvstore *kv, ztim_dur grace, ztim_dur keep);
ZT_API void kvstore_jrnl_set_wait_sync_cb(kvstore *kv, kvstore_jrnl_wait_sync_f *cb,
					  void *userdata);
/* Collects pending operations as records into buf; NULL with *n_recsp 1 when buf cannot
 * hold the first one. `id` is the bucket cursor. */
ZT_API kvstore_jrnl_rec *kvstore_jrnl_get_records(kvstore_entry_id *id, void *buf, size_t bufsz,
						  size_t *n_recsp);
/* Acts on the records of the last collection, in array order. */
ZT_API void kvstore_jrnl_records_act(kvstore *kv, kvstore_jrnl_rec *recs, size_t n_recs);

ZT_END_DECLS

#endif
