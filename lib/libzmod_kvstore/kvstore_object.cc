// The kvstore object: its record and management lock, the three scopes, the process-wide
// cache of STATIC objects, REQUEST clones, the methods and the event function.
#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "host/zsl_task.h"
#include "kvstore_int.h"
#include "zmod_kvstore_if.h"

using namespace kvmod;

// Each ZCL-visible method turns its object into a working record with Resolve, then makes its
// store call through a Reading, which pins the record's current store for that call.
// Re-initialising builds a complete new store off to the side and exchanges it in Swap, so a count
// or seed file that fails leaves the old store in service. GLOBAL and REQUEST records hang on the
// program's kvstore_ctx list, which the warm and cold events walk; STATIC records live in a
// process-wide list with a reference count instead. The load event must come before the first
// constructor, and the program's GLOBAL and REQUEST objects must be finalised before the discard
// event.
#define KVSTORE_INIT_MAGIC 0xC6C7549Du
#define KVSTORE_CTX_MAGIC 0xB2762B10u
#define KVSTORE_STATIC_MAGIC 0x3C781EBAu

struct kvstore_ctx;

// The pointer `object` is read under mgmt_lock held for reading and exchanged under it held for
// writing. `buckets` lies outside that lock and is accessed atomically once the record is
// published. `ctx` and `list` are filled in only for GLOBAL and REQUEST objects; STATIC records
// and per-task clones leave them zero.
struct zmod_kvstore_init {
	uint32_t magic;
	kvstore_object *object;
	kvstore_ctx *ctx;
	pthread_rwlock_t mgmt_lock;
	size_t buckets;
	kvstore_scope scope;
	char *obj_name;
	char *zcl_name;
	struct {
		zmod_kvstore_init *next;
		// Address of the pointer that leads to this record, either the list head or the previous
		// record's `next`, so unlinking needs neither a search nor a special case for the first
		// record.
		zmod_kvstore_init **prev;
	} list;
};

struct kvstore_ctx {
	uint32_t magic;
	zmod_kvstore_init *head;
};

// One cache entry per STATIC object name. ref_count counts the constructor calls that were handed
// zcl_obj and not yet finalised; the record is freed when it falls to 0. `name` is a copy of its
// own, separate from the record's obj_name.
struct kvstore_static {
	uint32_t magic;
	kvstore_static *next;
	char *name;
	zmod_kvstore_init *zcl_obj;
	size_t ref_count;
};

struct kvstore_static_list {
	kvstore_static *first;
};

extern "C" {
// STATIC objects of every loaded program, by object name.
ZT_API kvstore_static_list KVSTORE_STATIC_CACHE = {nullptr};
}

namespace kvmod {
namespace {

void CheckCtx(ZRT_CTX ctx)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
}

void CheckRec(const zmod_kvstore_init *r)
{
	if (r == nullptr || r->magic != KVSTORE_INIT_MAGIC)
		ZAS_fail_magic(obj, KVSTORE_INIT_MAGIC, r);
}

// Pthread calls return their error code rather than setting errno, so the code is copied there
// before the failure is raised. No caller handles a lock error: a nonzero result ends in ZAS_Fail.
void Rw(int err, const char *text)
{
	if (err != 0) {
		errno = err;
		ZAS_Fail(__func__, ZAS_FILE, __LINE__, text, ZAS_WRONG);
	}
}

// Holds a record's management lock for reading around one store call.
class Reading {
public:
	explicit Reading(zmod_kvstore_init *r) : r_(r)
	{
		Rw(pthread_rwlock_rdlock(&r->mgmt_lock),
		   "pthread_rwlock_rdlock(&mgmt_lock) failed");
	}
	~Reading()
	{
		Rw(pthread_rwlock_unlock(&r_->mgmt_lock),
		   "pthread_rwlock_unlock(&mgmt_lock) failed");
	}
	// The pointer is good only while this Reading lives. Once it is destroyed, a Swap in another
	// task may free the store, so callers must not keep it beyond the scope.
	kvstore_object *store() const { return r_->object; }

private:
	zmod_kvstore_init *r_;
};

void Log(ZRT_CTX ctx, const char *fmt, ...) ZT_PRINTF(2, 3);
void Log(ZRT_CTX ctx, const char *fmt, ...)
{
	char text[1024];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(text, sizeof text, fmt, ap);
	va_end(ap);
	zsl_task_log(ctx, SLT_ZCL_Log, "%s", text);
}

// Converts a duration to whole seconds, where 0 means no expiry. Zero, negative and NaN durations
// give 0, and 2.9 gives 2.
long TtlArg(ZCL_DURATION d)
{
	if (!(d > 0))
		return 0;  // NaN included
	// Plain truncation would turn 0.5 into 0 and make a short-lived key permanent, so fractions of
	// a second round up to 1.
	if (d < 1)
		return 1;
	// Converting a double beyond the range of long is undefined behaviour, so huge values,
	// infinity included, are cut to 1e15 first.
	if (d > 1e15)
		return static_cast<long>(1e15);
	return static_cast<long>(d);
}

// The caller owns the result and frees it. NULL is copied as an empty string, so a record's names
// can be passed to string functions without a check.
char *Copy(const char *s)
{
	char *c = strdup(s != nullptr ? s : "");
	ZAS_check_nonzero(c);
	return c;
}

// Returns a record without a store: calloc leaves `object`, `ctx` and the list links NULL. The
// caller must install a store before a method uses the record, or release it with FreeRecord.
zmod_kvstore_init *NewRecord(size_t buckets, kvstore_scope scope, const char *obj_name,
			     const char *zcl_name)
{
	auto *r = static_cast<zmod_kvstore_init *>(calloc(1, sizeof(zmod_kvstore_init)));
	ZAS_check_nonzero(r);
	r->magic = KVSTORE_INIT_MAGIC;
	pthread_rwlockattr_t attr;
	pthread_rwlockattr_init(&attr);
	// Readers pass a waiting writer: a method never queues behind a store swap.
	pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_READER_NP);
	Rw(pthread_rwlock_init(&r->mgmt_lock, &attr), "pthread_rwlock_init(&mgmt_lock) failed");
	pthread_rwlockattr_destroy(&attr);
	r->buckets = buckets;
	r->scope = scope;
	r->obj_name = Copy(obj_name);
	r->zcl_name = Copy(zcl_name);
	return r;
}

// The caller must hold the last use of the record, since destroying a held lock is an error.
// `object` may still be NULL when the constructor could not get a store. Clearing the magic before
// the free lets CheckRec catch a stale pointer as long as the memory has not been reused.
void FreeRecord(zmod_kvstore_init *r)
{
	if (r->object != nullptr)
		kvstore_free(r->object, 0);
	Rw(pthread_rwlock_destroy(&r->mgmt_lock), "pthread_rwlock_destroy(&mgmt_lock) failed");
	free(r->obj_name);
	free(r->zcl_name);
	r->magic = 0;
	free(r);
}

// Takes ownership of `fresh` and frees the store it replaces. The write lock is granted only when
// no Reading is left on the old store, and later ones see `fresh`, so the old store can be freed
// after unlocking and other tasks do not wait for that work. The caller must not hold a Reading on
// the same record, or it would deadlock with itself.
void Swap(zmod_kvstore_init *r, kvstore_object *fresh, int scrub)
{
	Rw(pthread_rwlock_wrlock(&r->mgmt_lock), "pthread_rwlock_wrlock(&mgmt_lock) failed");
	kvstore_object *old = r->object;
	r->object = fresh;
	Rw(pthread_rwlock_unlock(&r->mgmt_lock), "pthread_rwlock_unlock(&mgmt_lock) failed");
	if (old != nullptr)
		kvstore_free(old, scrub);
}

// Tasks re-initialise a GLOBAL or STATIC object at any time, each with a count of its own.
size_t BucketCount(const zmod_kvstore_init *r)
{
	// Relaxed order is enough because the number stands alone: nobody uses it to judge which store
	// is installed, only to size the next one.
	return __atomic_load_n(&r->buckets, __ATOMIC_RELAXED);
}
void SetBucketCount(zmod_kvstore_init *r, size_t n)
{
	__atomic_store_n(&r->buckets, n, __ATOMIC_RELAXED);
}

void TooManyBuckets(ZRT_CTX ctx, const char *method, long buckets)
{
	ZRT_fail(ctx, "kvstore.%s(): bucket count %ld too large", method, buckets);
}

// A fresh store of `buckets` (0 or less: the record's count) into *n buckets, or NULL when
// it cannot be had: the task is failed and the old store and its count stay.
kvstore_object *FreshStore(ZRT_CTX ctx, const zmod_kvstore_init *r, const char *method,
			   long buckets, size_t *n)
{
	*n = buckets > 0 ? static_cast<size_t>(buckets) : BucketCount(r);
	kvstore_object *fresh = kvstore_init(*n, r->obj_name, r->zcl_name, r->scope);
	if (fresh == nullptr)
		TooManyBuckets(ctx, method, buckets);
	return fresh;
}

// The count is recorded only after the store exists, so a refused count does not become the
// default for a later call that passes 0.
void InitName(ZRT_CTX ctx, zmod_kvstore_init *r, long buckets, int scrub)
{
	size_t n;
	kvstore_object *fresh = FreshStore(ctx, r, "init", buckets, &n);
	if (fresh == nullptr)
		return;
	SetBucketCount(r, n);
	Swap(r, fresh, scrub);
}

// Returns the number of keys loaded, 0 when no store could be had (the task is then failed), or -1
// when the file could not be read.
long InitNameFile(ZRT_CTX ctx, zmod_kvstore_init *r, const char *method, const char *path,
		  const char *delimiter, int conf, long buckets)
{
	size_t n;
	kvstore_object *fresh = FreshStore(ctx, r, method, buckets, &n);
	if (fresh == nullptr)
		return 0;
	// Loading goes into the unpublished store, so other tasks keep using the old one without
	// waiting for file input and do not see a half-filled store.
	long got = kvstore_loadfile(path, delimiter, fresh, conf);
	// Both read failures reach the caller as -1, but with different effects: after -2 the old
	// store stays, while after the loader's own -1 the empty new store takes its place.
	if (got == -2) {
		// A seed read only in part is not taken for a shorter one: it replaces nothing.
		kvstore_free(fresh, 0);
		return -1;
	}
	// A seed that cannot be opened still replaces the store: a program re-seeding from a
	// file its operator removed must not go on serving the old keys.
	SetBucketCount(r, n);
	Swap(r, fresh, 0);
	return got;
}

// Called by the host through slot->free with the clone that Resolve put in slot->priv. The scope
// assertion keeps a shared GLOBAL or STATIC record from being freed as if it were a task's copy.
void CloneFree(void *p)
{
	auto *c = static_cast<zmod_kvstore_init *>(p);
	CheckRec(c);
	ZAS_assert(c->scope == KVSTORE_SCOPE_REQUEST);
	FreeRecord(c);
}

// The record a method works on: the object itself, or in REQUEST scope outside program
// initialisation the task's own copy. NULL after failing the task.
zmod_kvstore_init *Resolve(ZRT_CTX ctx, zmod_kvstore_init *r)
{
	CheckRec(r);
	// During program initialisation the object itself is returned even in REQUEST scope, so what
	// is set there fills the template that later tasks copy.
	if (ctx->method == ZCL_MET_INIT || r->scope != KVSTORE_SCOPE_REQUEST)
		return r;
	// The slot is keyed by the object's address, so a task using two REQUEST objects gets two
	// separate clones, and repeated calls on one object find the same clone with the task's
	// earlier changes.
	struct zmod_priv *slot = ZRT_priv_task(ctx, r);
	if (slot == nullptr) {
		ZRT_fail(ctx, "Workspace failure");
		return nullptr;
	}
	if (slot->priv != nullptr) {
		auto *c = static_cast<zmod_kvstore_init *>(slot->priv);
		CheckRec(c);
		return c;
	}
	zmod_kvstore_init *c =
	    NewRecord(BucketCount(r), KVSTORE_SCOPE_REQUEST, r->obj_name, r->zcl_name);
	c->object = kvstore_init(c->buckets, c->obj_name, c->zcl_name, KVSTORE_SCOPE_REQUEST);
	// The template's count was had once; failing now is the process out of memory.
	ZAS_check_nonzero(c->object);
	{
		Reading g(r);
		kvstore_copy_into(g.store(), c->object);
	}
	// The slot is filled last, once the clone has its store and keys, so the early return above
	// always finds a complete record.
	slot->priv = c;
	slot->free = CloneFree;
	return c;
}

int64_t Counter(ZRT_CTX ctx, zmod_kvstore_init *r, const char *key, int64_t count, long ttl,
		int zeltropstat, const char *comment, int autodec, int64_t max, kvstore_type type)
{
	int64_t v;
	{
		Reading g(r);
		v = kvstore_counter(ctx, g.store(), key, strlen(key), count, ttl, zeltropstat,
				    comment, autodec, max, type);
	}
	// The workspace is tested after the count has been made: on overflow the task is failed, yet
	// the count is not taken back here and v is still returned.
	if (WS_Overflowed(ctx->ws))
		ZRT_fail(ctx, "kvstore.counter: WS overflow");
	return v;
}

// Returns 0 when the task holds the lock, or the nonzero code of kvstore_lock_try or
// kvstore_lock_claim for the caller to report. Each round tries, sleeps on the semaphore if the
// lock is taken, then claims it; a RETRY means the key's lock changed during the sleep, so the
// round starts again.
int Lock(ZRT_CTX ctx, zmod_kvstore_init *r, const char *key)
{
	for (;;) {
		kvstore_lock_sem *sem = nullptr;
		int res;
		{
			Reading g(r);
			res = kvstore_lock_try(ctx, g.store(), key, strlen(key), &sem);
		}
		if (res != KVSTORE_LOCK_WAIT)
			return res;
		// Sleep holding no lock: the holder may write to this bucket or re-initialise
		// the object before it unlocks.
		while (sem_wait(&sem->sem) != 0)
			ZAS_assert(errno == EINTR);
		{
			// The store is fetched anew because the object may have been re-initialised during the
			// sleep. The semaphore itself is still valid through the reference that
			// kvstore_lock_try took.
			Reading g(r);
			res = kvstore_lock_claim(ctx, g.store(), key, sem);
		}
		// Drops the reference from kvstore_lock_try. It must follow the claim, which still uses
		// the semaphore, and must happen on every outcome before the loop returns or tries again.
		kvstore_lock_unref(sem);
		if (res != KVSTORE_LOCK_RETRY)
			return res;
	}
}

kvstore_static *FindStatic(const char *name)
{
	for (kvstore_static *s = KVSTORE_STATIC_CACHE.first; s != nullptr; s = s->next)
		if (strcmp(s->name, name) == 0)
			return s;
	return nullptr;
}

// Returns true when the last reference went and the record is to be freed.
bool StaticReturn(const char *name)
{
	// pp points at the link that leads to the entry, so removing the first entry and a later one
	// is the same assignment.
	kvstore_static **pp = &KVSTORE_STATIC_CACHE.first;
	while (*pp != nullptr && strcmp((*pp)->name, name) != 0)
		pp = &(*pp)->next;
	kvstore_static *s = *pp;
	ZAS_assert_text(s != nullptr && s->magic == KVSTORE_STATIC_MAGIC && s->ref_count > 0,
			"static cache entry");
	if (--s->ref_count > 0)
		return false;
	*pp = s->next;
	// This frees the entry's own copy of the name; the `name` argument is the record's obj_name
	// and stays valid until the caller frees the record.
	free(s->name);
	s->magic = 0;
	free(s);
	return true;
}

// Zero passes, because re-initialising with 0 keeps the record's present count. The constructor
// has no earlier count to fall back on and so refuses 0 itself.
bool BadBuckets(ZRT_CTX ctx, const char *method, ZCL_INT buckets)
{
	if (buckets >= 0)
		return false;
	ZRT_fail(ctx, "kvstore.%s(): bucket count %ld below 0", method, static_cast<long>(buckets));
	return true;
}

}  // namespace
}  // namespace kvmod

extern "C" {

// Creates the per-program context on load, reveals or hides counters on warm and cold, and frees
// the context on discard. STATIC records are not on the context's list, so their counters are left
// alone when a program changes temperature.
int init_function(ZRT_CTX ctx, struct zmod_priv *priv, enum zcl_event_e event)
{
	CheckCtx(ctx);
	ZAS_check_nonzero(priv);
	auto *kc = static_cast<kvstore_ctx *>(priv->priv);
	switch (event) {
	case ZCL_EVENT_LOAD:
		kc = static_cast<kvstore_ctx *>(calloc(1, sizeof(kvstore_ctx)));
		ZAS_check_nonzero(kc);
		kc->magic = KVSTORE_CTX_MAGIC;
		priv->priv = kc;
		break;
	case ZCL_EVENT_WARM:
	case ZCL_EVENT_COLD:
		ZAS_assert(kc != nullptr && kc->magic == KVSTORE_CTX_MAGIC);
		for (zmod_kvstore_init *r = kc->head; r != nullptr; r = r->list.next) {
			Reading g(r);
			kvstore_counter_control(g.store(), event == ZCL_EVENT_WARM);
		}
		break;
	case ZCL_EVENT_DISCARD:
		ZAS_assert(kc != nullptr && kc->magic == KVSTORE_CTX_MAGIC);
		// The list must be empty here, since each remaining record would hold a `ctx` and a
		// list.prev pointing into the memory about to be freed.
		ZAS_assert(kc->head == nullptr);
		kc->magic = 0;
		free(kc);
		priv->priv = nullptr;
		break;
	default: break;
	}
	return 0;
}

void zmod_init__init(ZRT_CTX ctx, struct zmod_kvstore_init **objp, const char *name,
		     struct zmod_priv *priv, ZCL_INT buckets, ZCL_ENUM scope)
{
	CheckCtx(ctx);
	ZAS_check_nonzero(objp);
	ZAS_check_zero(*objp);
	ZAS_check_nonzero(scope);
	ZAS_check_nonzero(name);
	ZAS_assert(priv != nullptr && priv->priv != nullptr);
	auto *kc = static_cast<kvstore_ctx *>(priv->priv);
	ZAS_assert(kc->magic == KVSTORE_CTX_MAGIC);
	// On this path *objp stays NULL, which the finaliser accepts as an object that was not
	// constructed.
	if (buckets <= 0) {
		ZRT_fail(ctx, "kvstore.init(): bucket count %ld below 1",
			 static_cast<long>(buckets));
		return;
	}
	kvstore_scope sc = strcmp(scope, "GLOBAL") == 0    ? KVSTORE_SCOPE_GLOBAL
			   : strcmp(scope, "REQUEST") == 0 ? KVSTORE_SCOPE_REQUEST
			   : strcmp(scope, "STATIC") == 0  ? KVSTORE_SCOPE_STATIC
							   : KVSTORE_SCOPE_NONE;
	ZAS_assert(sc != KVSTORE_SCOPE_NONE);
	const char *zcl_name = ZCL_Name(ctx->zcl);
	zmod_kvstore_init *r;
	kvstore_static *s = nullptr;
	if (sc == KVSTORE_SCOPE_STATIC) {
		s = FindStatic(name);
		// A later program naming the same STATIC object shares the existing record with its keys.
		// Its own bucket count is ignored, and the record keeps the zcl_name of the program that
		// created it.
		if (s != nullptr) {
			s->ref_count++;
			*objp = s->zcl_obj;
			return;
		}
	}
	r = NewRecord(static_cast<size_t>(buckets), sc, name, zcl_name);
	// The store is made before the record is published: a count too large leaves no
	// object behind.
	kvstore_object *store = kvstore_init(r->buckets, r->obj_name, r->zcl_name, sc);
	if (store == nullptr) {
		FreeRecord(r);
		TooManyBuckets(ctx, "init", static_cast<long>(buckets));
		return;
	}
	// The record has no store yet, so this only installs the first one; nothing is freed.
	Swap(r, store, 0);
	if (sc == KVSTORE_SCOPE_STATIC) {
		s = static_cast<kvstore_static *>(calloc(1, sizeof(kvstore_static)));
		ZAS_check_nonzero(s);
		s->magic = KVSTORE_STATIC_MAGIC;
		s->name = Copy(name);
		s->zcl_obj = r;
		s->ref_count = 1;
		s->next = KVSTORE_STATIC_CACHE.first;
		KVSTORE_STATIC_CACHE.first = s;
	} else {
		r->ctx = kc;
		// Walks to the last link and appends there, so the list keeps construction order. After
		// the loop pp is the address of the link that was NULL, which is also what list.prev
		// needs.
		zmod_kvstore_init **pp = &kc->head;
		while (*pp != nullptr)
			pp = &(*pp)->list.next;
		*pp = r;
		r->list.prev = pp;
		r->list.next = nullptr;
	}
	*objp = r;
}

void zmod_init__fini(struct zmod_kvstore_init **objp)
{
	ZAS_check_nonzero(objp);
	zmod_kvstore_init *r = *objp;
	*objp = nullptr;
	if (r == nullptr)
		return;  // the constructor failed
	CheckRec(r);
	// A STATIC record is freed only when its last user is finalised; until then just the count
	// drops. The other scopes have a single owner and are unlinked before being freed, so a warm
	// or cold event cannot reach a freed record.
	if (r->scope == KVSTORE_SCOPE_STATIC) {
		if (!StaticReturn(r->obj_name))
			return;
	} else if (r->ctx != nullptr) {
		*r->list.prev = r->list.next;
		if (r->list.next != nullptr)
			r->list.next->list.prev = r->list.prev;
	}
	FreeRecord(r);
}

// In REQUEST scope outside program initialisation this replaces only the task's clone, and the
// template keeps its keys. A bucket count of 0 keeps the current count.
void zmod_init_init(ZRT_CTX ctx, struct zmod_kvstore_init *obj, ZCL_INT buckets, ZCL_BOOL scrub)
{
	CheckCtx(ctx);
	if (BadBuckets(ctx, "init", buckets))
		return;
	zmod_kvstore_init *r = Resolve(ctx, obj);
	if (r != nullptr)
		InitName(ctx, r, buckets, scrub ? 1 : 0);
}

// Arguments are checked before Resolve, so a bad call does not create a clone. A result of 0 can
// mean an empty seed or a failed task.
static ZCL_INT InitFile(ZRT_CTX ctx, struct zmod_kvstore_init *obj, const char *method,
			ZCL_STRING path, ZCL_STRING delimiter, int conf, ZCL_INT buckets)
{
	CheckCtx(ctx);
	if (path == nullptr) {
		ZRT_fail(ctx, "kvstore.%s(): missing path", method);
		return 0;
	}
	if (delimiter == nullptr) {
		ZRT_fail(ctx, "kvstore.%s(): missing delimiter", method);
		return 0;
	}
	if (BadBuckets(ctx, method, buckets))
		return 0;
	zmod_kvstore_init *r = Resolve(ctx, obj);
	if (r == nullptr)
		return 0;
	return InitNameFile(ctx, r, method, path, delimiter, conf, buckets);
}

ZCL_INT zmod_init_init_file(ZRT_CTX ctx, struct zmod_kvstore_init *obj, ZCL_STRING path,
			    ZCL_STRING delimiter, ZCL_INT buckets)
{
	return InitFile(ctx, obj, "init_file", path, delimiter, 0, buckets);
}

ZCL_INT zmod_init_init_conf(ZRT_CTX ctx, struct zmod_kvstore_init *obj, ZCL_STRING path,
			    ZCL_INT buckets)
{
	return InitFile(ctx, obj, "init_conf", path, "=", 1, buckets);
}

ZCL_STRING zmod_init_get(ZRT_CTX ctx, struct zmod_kvstore_init *obj, ZCL_STRING key,
			 ZCL_STRING dflt)
{
	CheckCtx(ctx);
	if (key == nullptr)
		return dflt;
	zmod_kvstore_init *r = Resolve(ctx, obj);
	if (r == nullptr)
		return nullptr;
	// The value is copied straight into the task's workspace, which outlives the Reading, so a
	// later delete or store swap cannot pull the returned string away. Every path from here must
	// call WS_Release, even when nothing could be reserved.
	unsigned u = WS_ReserveAll(ctx->ws);
	char *p = static_cast<char *>(WS_Front(ctx->ws));
	if (u == 0) {
		WS_Release(ctx->ws, 0);
		return dflt;
	}
	size_t n;
	{
		Reading g(r);
		n = kvstore_get_value(g.store(), key, p, u);
	}
	// With 100 bytes reserved, n = 6 keeps 6 bytes and returns them. 0 (no value) and 101 (too
	// long for the room) both give the default.
	if (n >= 1 && n <= u) {
		WS_Release(ctx->ws, static_cast<unsigned>(n));
		return p;
	}
	WS_Release(ctx->ws, 0);
	return dflt;
}

// Tries the comma-separated keys from left to right and returns the first value found. Each key is
// first copied into the workspace because the store wants a terminated string, and its value is
// read in right behind it. Spaces are not trimmed and count as part of a key.
ZCL_STRING zmod_init_get_any(ZRT_CTX ctx, struct zmod_kvstore_init *obj, ZCL_STRING keys,
			     ZCL_STRING dflt)
{
	CheckCtx(ctx);
	if (keys == nullptr)
		return dflt;
	zmod_kvstore_init *r = Resolve(ctx, obj);
	if (r == nullptr)
		return nullptr;
	unsigned u = WS_ReserveAll(ctx->ws);
	char *p = static_cast<char *>(WS_Front(ctx->ws));
	const char *pos = keys;
	while (u > 0 && *pos != '\0') {
		const char *comma = strchr(pos, ',');
		size_t klen = comma != nullptr ? static_cast<size_t>(comma - pos) : strlen(pos);
		// A key that fills what is left can still be missing, and the walk go on.
		if (klen + 1 > u)
			break;
		memcpy(p, pos, klen);
		p[klen] = '\0';
		char *rest = p + klen + 1;
		// For keys "a,bc" and 100 reserved bytes, "a" takes 2 bytes with its terminator and leaves
		// 98 for the value. If it is missing, "bc" overwrites it from p and leaves 97.
		size_t restsz = u - klen - 1;
		size_t n;
		{
			Reading g(r);
			n = kvstore_get_value(g.store(), p, rest, restsz);
		}
		if (n > 0) {
			// A value that is found but does not fit ends the search with the default; later keys
			// are not tried in its place.
			if (n > restsz)
				break;
			// Moves the value down over the key so that only its own n bytes stay allocated. The
			// two ranges overlap when the value is longer than the key and its terminator, hence
			// memmove.
			memmove(p, rest, n);
			WS_Release(ctx->ws, static_cast<unsigned>(n));
			return p;
		}
		if (comma == nullptr)
			break;
		pos = comma + 1;
	}
	WS_Release(ctx->ws, 0);
	return dflt;
}

void zmod_init_set(ZRT_CTX ctx, struct zmod_kvstore_init *obj, ZCL_STRING key, ZCL_STRING value,
		   ZCL_DURATION ttl)
{
	CheckCtx(ctx);
	if (key == nullptr)
		return;
	if (value == nullptr)
		value = "";
	long t = TtlArg(ttl);
	zmod_kvstore_init *r = Resolve(ctx, obj);
	if (r == nullptr)
		return;
	Reading g(r);
	kvstore_set_value(g.store(), key, strlen(key), value, strlen(value), t);
}

// Shared by gauge and counter, which differ in the type they pass and in that a gauge has no
// automatic decrement.
static ZCL_INT CountCall(ZRT_CTX ctx, struct zmod_kvstore_init *obj, ZCL_STRING key, ZCL_INT value,
			 ZCL_DURATION ttl, ZCL_BOOL zeltropstat, ZCL_STRING comment,
			 ZCL_BOOL autodec, kvstore_type type)
{
	CheckCtx(ctx);
	if (key == nullptr)
		return 0;
	int zs = zeltropstat ? 1 : 0;
	// Key and comment end up in JSON text, so a character that would break it turns the statistic
	// off. The count itself still goes ahead.
	if (zs) {
		const char *bad = kvstore_valid_json_str(key);
		if (bad == nullptr)
			bad = kvstore_valid_json_str(comment);
		if (bad != nullptr) {
			Log(ctx,
			    "kvstore: Illegal character (%c) in key/comment, setting zeltropstat "
			    "to "
			    "false",
			    *bad);
			zs = 0;
		}
	}
	long t = TtlArg(ttl);
	zmod_kvstore_init *r = Resolve(ctx, obj);
	if (r == nullptr)
		return 0;
	// A REQUEST store is private to one task, so its counters get no statistics segment. Automatic
	// decrement is refused there, and in the other scopes it is refused together with a TTL; t is
	// already rounded, so even a TTL of 0.5 counts as one.
	if (r->scope == KVSTORE_SCOPE_REQUEST) {
		zs = 0;
		if (autodec) {
			ZRT_fail(ctx, "auto_decrement cannot be used in a REQUEST scope");
			return 0;
		}
	} else if (autodec && t != 0) {
		ZRT_fail(ctx, "auto_decrement cannot be used with a TTL");
		return 0;
	}
	return Counter(ctx, r, key, value, t, zs, comment, autodec ? 1 : 0, 0, type);
}

ZCL_INT zmod_init_gauge(ZRT_CTX ctx, struct zmod_kvstore_init *obj, ZCL_STRING key, ZCL_INT value,
			ZCL_DURATION ttl, ZCL_BOOL zeltropstat, ZCL_STRING comment)
{
	return CountCall(ctx, obj, key, value, ttl, zeltropstat, comment, 0, KVSTORE_TYPE_GAUGE);
}

ZCL_INT zmod_init_counter(ZRT_CTX ctx, struct zmod_kvstore_init *obj, ZCL_STRING key, ZCL_INT count,
			  ZCL_DURATION ttl, ZCL_BOOL zeltropstat, ZCL_STRING comment,
			  ZCL_BOOL autodec)
{
	return CountCall(ctx, obj, key, count, ttl, zeltropstat, comment, autodec,
			 KVSTORE_TYPE_COUNTER);
}

// Counts with automatic decrement and no TTL, then compares: with max 10, a returned count of 10
// is within the limit and 11 is not. A NULL key or a failed task gives false, the same answer as
// an exceeded limit.
ZCL_BOOL zmod_init_limit(ZRT_CTX ctx, struct zmod_kvstore_init *obj, ZCL_STRING key, ZCL_INT max,
			 ZCL_INT count)
{
	CheckCtx(ctx);
	if (key == nullptr)
		return 0;
	zmod_kvstore_init *r = Resolve(ctx, obj);
	if (r == nullptr)
		return 0;
	if (r->scope == KVSTORE_SCOPE_REQUEST) {
		ZRT_fail(ctx, "kvstore.limit() cannot be used in a REQUEST scope");
		return 0;
	}
	int64_t v = Counter(ctx, r, key, count, 0, 0, nullptr, 1, max, KVSTORE_TYPE_COUNTER);
	Log(ctx, "kvstore.limit(%s, %ld, %ld): %ld", key, static_cast<long>(max),
	    static_cast<long>(count), static_cast<long>(v));
	return v <= max;
}

ZCL_BACKEND zmod_init_get_backend(ZRT_CTX ctx, struct zmod_kvstore_init *obj, ZCL_STRING key,
				  ZCL_BACKEND dflt)
{
	CheckCtx(ctx);
	if (key == nullptr)
		return dflt;
	zmod_kvstore_init *r = Resolve(ctx, obj);
	if (r == nullptr)
		return nullptr;
	// The data is a bare backend pointer, and a STATIC record can outlive the program that stored
	// it. Both backend methods therefore refuse that scope.
	if (r->scope == KVSTORE_SCOPE_STATIC) {
		ZRT_fail(ctx, "kvstore.get_backend() cannot be used in a STATIC scope");
		return nullptr;
	}
	void *d;
	{
		Reading g(r);
		d = kvstore_get_data(g.store(), key);
	}
	return d != nullptr ? static_cast<ZCL_BACKEND>(d) : dflt;
}

void zmod_init_set_backend(ZRT_CTX ctx, struct zmod_kvstore_init *obj, ZCL_STRING key,
			   ZCL_BACKEND value, ZCL_DURATION ttl)
{
	CheckCtx(ctx);
	if (key == nullptr)
		return;
	if (value == nullptr) {
		ZRT_fail(ctx, "kvstore.set_backend(): missing backend");
		return;
	}
	long t = TtlArg(ttl);
	zmod_kvstore_init *r = Resolve(ctx, obj);
	if (r == nullptr)
		return;
	if (r->scope == KVSTORE_SCOPE_STATIC) {
		ZRT_fail(ctx, "kvstore.set_backend() cannot be used in a STATIC scope");
		return;
	}
	Reading g(r);
	kvstore_set_data(g.store(), key, strlen(key),
			 const_cast<void *>(static_cast<const void *>(value)), t);
}

// What .lock and .unlock share: the key check, the log line and the STATIC record.
static zmod_kvstore_init *LockRecord(ZRT_CTX ctx, struct zmod_kvstore_init *obj, ZCL_STRING key,
				     const char *method)
{
	CheckCtx(ctx);
	if (key == nullptr) {
		ZRT_fail(ctx, "kvstore.%s() null key", method);
		return nullptr;
	}
	// The line is logged before the scope is checked, so a refused call shows up in the task's log
	// too. On a NULL result the task has already been failed, and callers simply return.
	Log(ctx, "kvstore.%s(%s)", method, key);
	zmod_kvstore_init *r = Resolve(ctx, obj);
	if (r != nullptr && r->scope != KVSTORE_SCOPE_STATIC) {
		ZRT_fail(ctx, "kvstore.%s() can only be used in a STATIC scope", method);
		return nullptr;
	}
	return r;
}

void zmod_init_lock(ZRT_CTX ctx, struct zmod_kvstore_init *obj, ZCL_STRING key)
{
	zmod_kvstore_init *r = LockRecord(ctx, obj, key, "lock");
	if (r == nullptr)
		return;
	// Codes 1 and 2 have messages of their own; any other nonzero code is reported as workspace
	// overflow. Lock has already dealt with WAIT and RETRY, so neither arrives here.
	switch (Lock(ctx, r, key)) {
	case 0: break;
	case 1: ZRT_fail(ctx, "kvstore.lock() double lock"); break;
	case 2: ZRT_fail(ctx, "kvstore.lock() not a lock"); break;
	default: ZRT_fail(ctx, "kvstore.lock() WS overflow"); break;
	}
}

void zmod_init_unlock(ZRT_CTX ctx, struct zmod_kvstore_init *obj, ZCL_STRING key)
{
	zmod_kvstore_init *r = LockRecord(ctx, obj, key, "unlock");
	if (r == nullptr)
		return;
	int res;
	{
		Reading g(r);
		res = kvstore_unlock(ctx, g.store(), key);
	}
	// The failure is raised after the Reading has ended, so the management lock is not held while
	// the task is being failed.
	if (res != 0)
		ZRT_fail(ctx, "kvstore.unlock() no lock");
}

void zmod_init_delete(ZRT_CTX ctx, struct zmod_kvstore_init *obj, ZCL_STRING key)
{
	CheckCtx(ctx);
	if (key == nullptr)
		return;
	zmod_kvstore_init *r = Resolve(ctx, obj);
	if (r == nullptr)
		return;
	Reading g(r);
	kvstore_delete(g.store(), key, 0);
}

ZCL_INT zmod_init_size(ZRT_CTX ctx, struct zmod_kvstore_init *obj)
{
	CheckCtx(ctx);
	zmod_kvstore_init *r = Resolve(ctx, obj);
	if (r == nullptr)
		return 0;
	Reading g(r);
	return static_cast<ZCL_INT>(kvstore_size(g.store()));
}

ZCL_INT zmod_init_compact(ZRT_CTX ctx, struct zmod_kvstore_init *obj)
{
	CheckCtx(ctx);
	zmod_kvstore_init *r = Resolve(ctx, obj);
	if (r == nullptr)
		return 0;
	Reading g(r);
	return static_cast<ZCL_INT>(kvstore_compact(g.store()));
}

ZCL_BOOL zmod_init_contains(ZRT_CTX ctx, struct zmod_kvstore_init *obj, ZCL_STRING key)
{
	CheckCtx(ctx);
	// An empty key is answered with false before Resolve, so it does not make a REQUEST task clone
	// the template.
	if (key == nullptr || key[0] == '\0')
		return 0;
	zmod_kvstore_init *r = Resolve(ctx, obj);
	if (r == nullptr)
		return 0;
	Reading g(r);
	return kvstore_contains(g.store(), key) ? 1 : 0;
}

}  // extern "C"
