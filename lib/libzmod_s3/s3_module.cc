/*
 * The s3 module's entry points: the event function with the per-program and
 * process-wide state, the two workers of a warm program, the signing fields and the
 * signer object with its setters, sign() and the verify() forms of the signer and the
 * module.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <curl/curl.h>
#include <openssl/crypto.h>

#include "s3_int.h"
#include "zeltrop/zas.h"
#include "zeltrop/ztim.h"
#include "zmod_s3_if.h"

namespace {

// The default pattern takes the name "host" exactly and each name that begins with "x-amz-". It is
// compiled with ZRE_CASELESS, so "X-Amz-Date" matches as well.
const char kDefaultSignedHeaders[] = "^host$|^x-amz-";

void free_text(char **p)
{
	free(*p);
	*p = nullptr;
}

void ptr_list_init(struct s3_ptr_list *l)
{
	l->magic = S3_PTR_LIST_MAGIC;
	l->len = 0;
	l->entries = nullptr;
}

// Frees the array but not what its entries point to, since the list does not own them. Clearing
// magic makes a later append fail its object check.
void ptr_list_fini(struct s3_ptr_list *l)
{
	ZAS_check_obj(l, S3_PTR_LIST_MAGIC);
	free(l->entries);
	l->entries = nullptr;
	l->len = 0;
	l->magic = 0;
}

void init_thread(struct s3_thread *thr, struct s3_zcl *zcl, s3_thread_handler_f *handler)
{
	// The thread is not created here. init_thread() runs at load and start_thread() when the
	// program turns warm, so a program that stays cold has no workers.
	thr->magic = S3_THREAD_MAGIC;
	ZAS_check_zero(pthread_mutex_init(&thr->mtx, nullptr));
	ZAS_check_zero(pthread_cond_init(&thr->cond, nullptr));
	thr->handler = handler;
	thr->zcl = zcl;
	thr->interval = s3_test_mode() ? 1 : 30;
	thr->run.store(false);
}

// Body of both workers. It holds thr->mtx except while it waits, and calls the handler with the
// mutex held. The wait comes first, so the handler runs one interval after the start and not at
// once.
void *s3_thread_main(void *arg)
{
	auto *thr = static_cast<struct s3_thread *>(arg);
	ZAS_check_obj(thr, S3_THREAD_MAGIC);
	THR_SetName("s3-worker");
	ZAS_check_zero(pthread_mutex_lock(&thr->mtx));
	while (thr->run.load()) {
		// The deadline is absolute wall-clock time, which is what a condition variable created
		// with default attributes expects. With an interval of 30 and a clock of 1000, the wait
		// ends at 1030.
		const struct timespec ts = ZTIM_timespec(ZTIM_real() + thr->interval);
		const int r = pthread_cond_timedwait(&thr->cond, &thr->mtx, &ts);
		// A timeout is the normal way to reach the next round, and a signal or spurious wakeup is
		// accepted too. Other results mean a broken mutex or condition variable and stop the
		// process.
		ZAS_assert(r == 0 || r == ETIMEDOUT || r == EINTR);
		// run is tested again after the wait, so that a stop request ends the loop without one
		// more handler call.
		if (!thr->run.load())
			break;
		thr->handler(thr);
	}
	ZAS_check_zero(pthread_mutex_unlock(&thr->mtx));
	return nullptr;
}

void start_thread(struct s3_thread *thr)
{
	ZAS_check_obj(thr, S3_THREAD_MAGIC);
	ZAS_assert(!thr->run.load());
	// run must be true before the thread exists: the loop tests it on entry, and a thread that saw
	// false would return immediately.
	thr->run.store(true);
	ZAS_check_zero(pthread_create(&thr->thread, nullptr, s3_thread_main, thr));
}

// Returns only after the worker has ended. A handler call in progress is waited for, not cut off.
void stop_thread(struct s3_thread *thr)
{
	ZAS_check_obj(thr, S3_THREAD_MAGIC);
	ZAS_assert(thr->run.load());
	thr->run.store(false);
	// Taking the mutex closes the gap between the worker's test of run and its wait. Without it
	// the signal could fall into that gap and be lost, and the join would last until the interval
	// ran out.
	ZAS_check_zero(pthread_mutex_lock(&thr->mtx));
	ZAS_check_zero(pthread_cond_signal(&thr->cond));
	ZAS_check_zero(pthread_mutex_unlock(&thr->mtx));
	ZAS_check_zero(pthread_join(thr->thread, nullptr));
}

// Needs a worker that was stopped or was never started, because a mutex or condition variable
// still in use must not be destroyed.
void fini_thread(struct s3_thread *thr)
{
	ZAS_check_obj(thr, S3_THREAD_MAGIC);
	ZAS_assert(!thr->run.load());
	ZAS_check_zero(pthread_mutex_destroy(&thr->mtx));
	ZAS_check_zero(pthread_cond_destroy(&thr->cond));
	thr->magic = 0;
}

void log_event(const char *text)
{
	ZSL(SLT_ZCL_Log, 0, "zmod_s3: %s", text);
}

struct zmod_s3_signer *signer_of(struct zmod_s3_signer *s)
{
	ZAS_check_obj(s, S3_SIGNER_MAGIC);
	return s;
}

}  // namespace

struct s3_global *s3_global_state;

char *s3_dup_or_die(const char *s)
{
	char *d = strdup(s);
	ZAS_check_nonzero(d);
	return d;
}

/* Secrets leave the heap wiped. */
void s3_free_secret(char **p)
{
	if (*p != nullptr) {
		OPENSSL_cleanse(*p, strlen(*p));
		free(*p);
		*p = nullptr;
	}
}

// Grows by one slot per call and stores the bare pointer. The array may move, so a pointer to
// l->entries must not be kept across an append. Running out of memory stops the process.
void s3_ptr_list_append(struct s3_ptr_list *l, void *p)
{
	ZAS_check_obj(l, S3_PTR_LIST_MAGIC);
	void **n = static_cast<void **>(realloc(l->entries, (l->len + 1) * sizeof *n));
	ZAS_check_nonzero(n);
	n[l->len++] = p;
	l->entries = n;
}

struct s3_zcl *s3_zcl_of(struct zmod_priv *priv)
{
	ZAS_check_nonzero(priv);
	auto *zcl = static_cast<struct s3_zcl *>(priv->priv);
	ZAS_check_obj(zcl, S3_ZCL_MAGIC);
	return zcl;
}

bool s3_empty(const char *s)
{
	return s == nullptr || *s == '\0';
}

// Region, key, key id and token start as null from the memset, and sign() refuses until key, key
// id and region are set. The service starts as "s3" on the heap, because the setter frees the old
// value.
void signerfields_init(struct s3_signing_fields *sf)
{
	memset(sf, 0, sizeof *sf);
	sf->magic = S3_SIGNING_FIELDS_MAGIC;
	ZAS_check_zero(pthread_rwlock_init(&sf->rwlock, nullptr));
	sf->service = s3_dup_or_die("s3");
	sf->provider = zmod_enum_aws;
	sf->alg = S3_ALG_AWS_V4;
	const char *error = nullptr;
	int offset = 0;
	sf->keep_zre = ZRE_compile(kDefaultSignedHeaders, ZRE_CASELESS, &error, &offset);
	ZAS_check_nonzero(sf->keep_zre);
}

// The secrets go through s3_free_secret(), which wipes them, and the plain texts through
// free_text(). alg points to a constant and is not freed. No other thread may still hold or want
// the lock.
void signerfields_fini(struct s3_signing_fields *sf)
{
	ZAS_check_obj(sf, S3_SIGNING_FIELDS_MAGIC);
	free_text(&sf->region);
	free_text(&sf->iam_role);
	s3_free_secret(&sf->imds_token);
	free_text(&sf->key_id);
	s3_free_secret(&sf->key);
	s3_free_secret(&sf->iam_token);
	free_text(&sf->service);
	ZRE_free(&sf->keep_zre);
	ZAS_check_zero(pthread_rwlock_destroy(&sf->rwlock));
	memset(sf, 0, sizeof *sf);
}

void sf_set_access_key(ZRT_CTX ctx, struct s3_signing_fields *sf, const char *key,
		       const char *key_id)
{
	if (s3_empty(key)) {
		ZRT_fail(ctx, "set_access_key: key is empty");
		return;
	}
	if (s3_empty(key_id)) {
		ZRT_fail(ctx, "set_access_key: key_id is empty");
		return;
	}
	// The copies are made before the lock is taken, so readers are held up only while the pointers
	// are swapped.
	char *k = s3_dup_or_die(key);
	char *kid = s3_dup_or_die(key_id);
	sf_wrlock(sf);
	char *old_key = sf->key, *old_kid = sf->key_id, *old_tok = sf->iam_token;
	sf->key = k;
	sf->key_id = kid;
	// A session token belongs to the key pair it was issued with, so a new pair drops it.
	// Otherwise the next signature would send the old token with the new key.
	sf->iam_token = nullptr;
	sf_unlock(sf);
	// Freed after the unlock: signing copies these texts under the read lock, so once the write
	// lock was held no reader still uses the old ones.
	s3_free_secret(&old_key);
	free_text(&old_kid);
	s3_free_secret(&old_tok);
}

// An empty or null value fails the task and leaves the field as it was. The field must hold null
// or heap memory, as it is freed here.
void sf_set_text(ZRT_CTX ctx, char **field, const char *value, const char *what)
{
	if (s3_empty(value)) {
		ZRT_fail(ctx, "%s is empty", what);
		return;
	}
	free(*field);
	*field = s3_dup_or_die(value);
}

void sf_set_provider(struct s3_signing_fields *sf, ZCL_ENUM provider)
{
	// A provider other than gcp is taken as aws, so provider and alg stay a matching pair.
	sf->provider = provider == zmod_enum_gcp ? zmod_enum_gcp : zmod_enum_aws;
	sf->alg = provider == zmod_enum_gcp ? S3_ALG_GCP_V4 : S3_ALG_AWS_V4;
}

// Extends the default pattern and does not replace it: "^content-type$" becomes
// "^host$|^x-amz-|^content-type$". An empty regex goes back to the default alone.
void sf_set_signed_headers(ZRT_CTX ctx, struct s3_signing_fields *sf, const char *regex)
{
	char *pattern = nullptr;
	if (s3_empty(regex)) {
		pattern = s3_dup_or_die(kDefaultSignedHeaders);
	} else {
		ZAS_check_nonzero(asprintf(&pattern, "%s|%s", kDefaultSignedHeaders, regex) >= 0);
	}
	const char *error = nullptr;
	int offset = 0;
	zre_t *re = ZRE_compile(pattern, ZRE_CASELESS, &error, &offset);
	// The old expression is freed only when the new one has compiled, so a bad pattern leaves
	// keep_zre usable.
	if (re == nullptr) {
		ZRT_fail(ctx, "set_signed_headers: ZRE_compile '%s' failed: %s", pattern,
			 error != nullptr ? error : "");
	} else {
		ZRE_free(&sf->keep_zre);
		sf->keep_zre = re;
	}
	free(pattern);
}

bool s3_in_recv(ZRT_CTX ctx)
{
	if (ctx->method == ZCL_MET_RECV)
		return true;
	ZRT_fail(ctx, "zmod_s3: Verify client requests in zcl_recv");
	return false;
}

bool s3_test_mode()
{
	// cache_param is tested first, so a call made while it is null reads as normal mode.
	return cache_param != nullptr && DBG_Bit(cache_param, DBG_ZTC_MODE);
}

void sf_rdlock(struct s3_signing_fields *sf)
{
	ZAS_check_zero(pthread_rwlock_rdlock(&sf->rwlock));
}

void sf_wrlock(struct s3_signing_fields *sf)
{
	ZAS_check_zero(pthread_rwlock_wrlock(&sf->rwlock));
}

void sf_unlock(struct s3_signing_fields *sf)
{
	ZAS_check_zero(pthread_rwlock_unlock(&sf->rwlock));
}

int zmod_event(ZRT_CTX ctx, struct zmod_priv *priv, enum zcl_event_e event)
{
	(void)ctx;
	ZAS_check_nonzero(priv);
	switch (event) {
	case ZCL_EVENT_LOAD: {
		// The first program to load creates the process-wide state and later ones only raise
		// load_count. With two programs loaded the count is 2, the first discard leaves 1 and
		// keeps the state, and the second frees it.
		if (s3_global_state == nullptr) {
			s3_global_state =
			    static_cast<struct s3_global *>(calloc(1, sizeof *s3_global_state));
			ZAS_check_nonzero(s3_global_state);
			s3_global_state->magic = S3_GLOBAL_MAGIC;
			ZAS_check_zero(pthread_rwlock_init(&s3_global_state->rwlock, nullptr));
			s3_hmac_global_init();
			// Once, with the process-wide state: libcurl counts its initialisations,
			// and only the last discard cleans up.
			curl_global_init(3);
		}
		s3_global_state->load_count++;
		ZAS_assert(priv->priv == nullptr);
		auto *zcl = new s3_zcl{};
		zcl->magic = S3_ZCL_MAGIC;
		ptr_list_init(&zcl->s3_ptr_list);
		ptr_list_init(&zcl->sf_ptr_list);
		init_thread(&zcl->res, zcl, s3_resolve_handler);
		init_thread(&zcl->iam, zcl, s3_iam_handler);
		priv->priv = zcl;
		break;
	}
	case ZCL_EVENT_WARM: {
		struct s3_zcl *zcl = s3_zcl_of(priv);
		log_event("Starting DNS resolver...");
		start_thread(&zcl->res);
		log_event("Started DNS resolver");
		log_event("Starting IAM thread...");
		start_thread(&zcl->iam);
		log_event("Started IAM thread");
		break;
	}
	// The workers are stopped one after the other, each joined before the next step. This has to
	// happen before a discard, where fini_thread() asserts that run is false.
	case ZCL_EVENT_COLD: {
		struct s3_zcl *zcl = s3_zcl_of(priv);
		log_event("Stopping DNS resolver...");
		stop_thread(&zcl->res);
		log_event("Stopped DNS resolver");
		log_event("Stopping IAM thread...");
		stop_thread(&zcl->iam);
		log_event("Stopped IAM thread");
		break;
	}
	case ZCL_EVENT_DISCARD: {
		struct s3_zcl *zcl = s3_zcl_of(priv);
		fini_thread(&zcl->res);
		fini_thread(&zcl->iam);
		ptr_list_fini(&zcl->s3_ptr_list);
		ptr_list_fini(&zcl->sf_ptr_list);
		zcl->magic = 0;
		delete zcl;
		priv->priv = nullptr;
		ZAS_check_obj(s3_global_state, S3_GLOBAL_MAGIC);
		ZAS_assert(s3_global_state->load_count > 0);
		// The endpoint tree is emptied while the state and its lock still exist, and n_leaf must
		// then be 0. The pointer is reset so that a later load builds everything again.
		if (--s3_global_state->load_count == 0) {
			s3_endpoint_tree_free(s3_global_state);
			ZAS_assert(s3_global_state->n_leaf == 0);
			ZAS_check_zero(pthread_rwlock_destroy(&s3_global_state->rwlock));
			free(s3_global_state);
			s3_global_state = nullptr;
			s3_hmac_global_fini();
			curl_global_cleanup();
		}
		break;
	}
	default: break;
	}
	return 0;
}

void zmod_signer__init(ZRT_CTX ctx, struct zmod_s3_signer **sp, const char *name,
		       struct zmod_priv *priv)
{
	(void)ctx;
	(void)name;
	ZAS_check_nonzero(sp);
	ZAS_assert(*sp == nullptr);
	struct s3_zcl *zcl = s3_zcl_of(priv);
	auto *s = static_cast<struct zmod_s3_signer *>(calloc(1, sizeof(struct zmod_s3_signer)));
	ZAS_check_nonzero(s);
	s->magic = S3_SIGNER_MAGIC;
	signerfields_init(&s->sf);
	s3_ptr_list_append(&zcl->sf_ptr_list, &s->sf);
	*sp = s;
}

void zmod_signer__fini(struct zmod_s3_signer **sp)
{
	ZAS_check_nonzero(sp);
	// The caller's pointer is cleared before the object is freed, and a null signer is accepted.
	struct zmod_s3_signer *s = *sp;
	*sp = nullptr;
	if (s == nullptr)
		return;
	signer_of(s);
	signerfields_fini(&s->sf);
	s->magic = 0;
	free(s);
}

void zmod_signer_set_access_key(ZRT_CTX ctx, struct zmod_s3_signer *s, ZCL_STRING key,
				ZCL_STRING key_id)
{
	sf_set_access_key(ctx, &signer_of(s)->sf, key, key_id);
}

void zmod_signer_set_iam_role(ZRT_CTX ctx, struct zmod_s3_signer *s,
			      struct zmod_signer_set_iam_role_arg *arg)
{
	ZAS_check_nonzero(arg);
	// An omitted role reaches s3_set_iam_role() as null, because arg->role means something only
	// when valid_role is set.
	s3_set_iam_role(ctx, &signer_of(s)->sf, arg->valid_role ? arg->role : nullptr);
}

void zmod_signer_set_region(ZRT_CTX ctx, struct zmod_s3_signer *s, ZCL_STRING region)
{
	sf_set_text(ctx, &signer_of(s)->sf.region, region, "set_region: region");
}

void zmod_signer_set_service(ZRT_CTX ctx, struct zmod_s3_signer *s, ZCL_STRING service)
{
	sf_set_text(ctx, &signer_of(s)->sf.service, service, "set_service: service");
}

void zmod_signer_set_provider(ZRT_CTX ctx, struct zmod_s3_signer *s, ZCL_ENUM provider)
{
	(void)ctx;
	sf_set_provider(&signer_of(s)->sf, provider);
}

void zmod_signer_set_signed_headers(ZRT_CTX ctx, struct zmod_s3_signer *s, ZCL_STRING regex)
{
	sf_set_signed_headers(ctx, &signer_of(s)->sf, regex);
}

ZCL_BOOL zmod_signer_sign(ZRT_CTX ctx, struct zmod_s3_signer *s)
{
	struct s3_signing_fields *sf = &signer_of(s)->sf;
	const char *missing = nullptr;
	// The fields are tested under the read lock, as another thread may be swapping the keys.
	// missing points to literals, so it can be logged after the unlock.
	sf_rdlock(sf);
	if (s3_empty(sf->key))
		missing = "signer: key has not been set";
	else if (s3_empty(sf->key_id))
		missing = "signer: key_id has not been set";
	else if (s3_empty(sf->region))
		missing = "signer: region name has not been set";
	sf_unlock(sf);
	if (missing != nullptr) {
		ZSLb(ctx->zsl, SLT_ZCL_Error, "zmod_s3: Error, %s", missing);
		return 0;
	}
	const char *err = sign_s3v4(ctx, sf, ctx->now);
	if (err != nullptr) {
		ZSLb(ctx->zsl, SLT_ZCL_Error, "zmod_s3: Error, signer: %s", err);
		return 0;
	}
	return 1;
}

ZCL_BOOL zmod_signer_verify(ZRT_CTX ctx, struct zmod_s3_signer *s, ZCL_DURATION clock_skew)
{
	struct s3_signing_fields *sf = &signer_of(s)->sf;
	if (!s3_in_recv(ctx))
		return 0;
	// The signer form passes its own fields and no program state. The module form below does the
	// reverse, passing the program state and null fields.
	const char *err = verify_s3v4(ctx, nullptr, clock_skew, sf);
	if (err != nullptr) {
		ZSLb(ctx->zsl, SLT_ZCL_Error, "zmod_s3: Error, signer.verify: %s", err);
		return 0;
	}
	return 1;
}

ZCL_BOOL zmod_verify(ZRT_CTX ctx, struct zmod_priv *priv, ZCL_DURATION clock_skew)
{
	if (!s3_in_recv(ctx))
		return 0;
	const char *err = verify_s3v4(ctx, s3_zcl_of(priv), clock_skew, nullptr);
	if (err != nullptr) {
		// A failed check is logged as an ordinary log record here, while the signer form logs it
		// as an error. Both return false to the caller.
		ZSLb(ctx->zsl, SLT_ZCL_Log, "s3.verify: %s", err);
		return 0;
	}
	return 1;
}
