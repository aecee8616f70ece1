/*
 * The s3 module's private records and the routines its files share: signing fields,
 * the per-program state with its two workers, the canonical-request record and the
 * text routines of the canonical form.
 */
#ifndef ZMOD_S3_INT_H
#define ZMOD_S3_INT_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "host/host.h"
#include "zeltrop/zsb.h"
#include "zeltrop/zsha256.h"

extern "C" {
ZT_API extern const char H_X_Amz_Date[];
ZT_API extern const char H_X_Amz_Content_SHA256[];
ZT_API extern const char H_X_Amz_Security_Token[];
ZT_API extern const char S3_ALG_AWS_V4[];
ZT_API extern const char S3_ALG_GCP_V4[];
ZT_API extern const char S3_REQ_AWS_V4[];
}

#define S3_EMPTY_SHA256 "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
#define S3_UNSIGNED_PAYLOAD "UNSIGNED-PAYLOAD"
#define S3_STREAMING_PAYLOAD "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"
#define S3_HEX_LEN 64
/* Pre-signed requests live at most seven days. */
#define S3_MAX_EXPIRES 604800u

/* Key, key id and session token sit under `rwlock`; the rest changes only in zcl_init. */
#define S3_SIGNING_FIELDS_MAGIC 0x63EF5714
struct s3_signing_fields {
	unsigned magic;
	pthread_rwlock_t rwlock;
	char *region;
	char *service;
	ZCL_ENUM provider;
	const char *alg;
	zre_t *keep_zre;
	char *key;
	char *key_id;
	char *iam_role;
	double imds_token_exp;
	char *imds_token;
	double iam_secret_exp;
	char *iam_token;
};

#define S3_SIGNER_MAGIC 0xC0A2E946
struct zmod_s3_signer {
	unsigned magic;
	struct s3_signing_fields sf;
};

/* A list of borrowed pointers, grown by one entry per append. */
#define S3_PTR_LIST_MAGIC 0x6990DADB
struct s3_ptr_list {
	unsigned magic;
	uint32_t len;
	void **entries;
};

struct s3_zcl;
struct s3_thread;
typedef void s3_thread_handler_f(struct s3_thread *thr);

#define S3_THREAD_MAGIC 0xAF99EDA0
struct s3_thread {
	unsigned magic;
	pthread_mutex_t mtx;
	pthread_cond_t cond;
	pthread_t thread;
	s3_thread_handler_f *handler;
	struct s3_zcl *zcl;
	int interval;
	/* Read by the worker under `mtx` and by handlers between steps; atomic so a stop
	 * needs no lock to tell them. */
	std::atomic<bool> run;
};

#define S3_ZCL_MAGIC 0x96E1CCF0
struct s3_zcl {
	unsigned magic;
	struct s3_thread res;
	struct s3_thread iam;
	struct s3_ptr_list s3_ptr_list;
	struct s3_ptr_list sf_ptr_list;
};

enum s3_body_kind {
	S3_BODY_NONE = 0,
	S3_BODY_UNSIGNED, /* the payload is not hashed */
	S3_BODY_OBJECT,   /* a backend request's stored body */
	S3_BODY_REQUEST   /* a client request's cached body */
};

struct s3_auth {
	const char *alg;
	txt key;
	txt iam_tok;
	txt cred;
	txt cred_kid, cred_date, cred_region, cred_svc, cred_req;
	txt cred_scope;
	txt hdrs;
	txt sig;
};

#define S3_CREQ_MAGIC 0x06846057
struct s3_creq {
	unsigned magic;
	ZRT_CTX ctx; /* for the debug records of test mode */
	struct ws *aws;
	struct ws *ws;
	uintptr_t ws_snap;
	bool ws_snap_set;
	const struct http *hp;
	enum s3_body_kind body;
	struct objcore *body_oc;
	struct req *body_req;
	struct worker *wrk;
	txt amz_date;
	double amz_time;
	double exp_time;
	struct s3_auth auth;
};

enum key_match {
	KEY_MATCH_NOT_FOUND = 0,
	KEY_MATCH_FOUND = 1,
	KEY_MATCH_BAD_IAM_TOKEN = 2,
	KEY_MATCH_BAD_REGION = 3,
	KEY_MATCH_BAD_SERVICE = 4,
	KEY_MATCH_WS_OVERFLOW = 5
};

/* True in test mode (DBG_ZTC_MODE): fixed dates, debug records, short intervals. */
bool s3_test_mode();

/* Text routines of the canonical form. */
/* Precondition: *pos set; end NULL or between *pos and its NUL. */
int txt_next(txt *dst, const char **pos, const char *end, const char *brk);
/* One decoding step at *p (advanced); the byte, or -1 on a bad escape. */
int pct_decode(const char **p, const char *end);
/*
 * Rewrites [b, e) percent-encoded: segments between `sep` are normalised. With
 * `keep_empty` every separator is kept as it is (an S3 key's "//" and trailing "/");
 * otherwise empty segments and blanks around separators are dropped. 0, or -1 on a
 * bad escape. Precondition: sep and accept nonzero.
 */
int s3_url_encode(zsb *out, const char *b, const char *e, char sep, char accept, bool keep_empty);
int s3_url_decode(zsb *out, const char *b, const char *e);
const char *creq_presigned_decode(txt *out, struct ws *ws, const char *b, const char *e);
bool s3_hmac_ishex(const char *p, size_t len);
void s3_hmac_hex(char *hex, const unsigned char *bin, size_t len);

/* Canonical request (64 lowercase hex digits, no NUL); NULL or an error text. */
const char *s3_creq_hash(struct worker *wrk, char *hex, struct s3_creq *creq);
const char *s3_creq_hash_body(struct worker *wrk, char *hex, struct s3_creq *creq);
double s3_parse_date(const char *b, const char *e);

/* Signing. */
const char *sign_creq(struct s3_creq *creq, char *sig_hex);
/* sign_creq unless `err` is already set; the record's key copy is wiped either way. */
const char *sign_creq_wiped(struct s3_creq *creq, const char *err, char *sig_hex);
const char *sign_s3v4(ZRT_CTX ctx, struct s3_signing_fields *sf, double now);
void s3_wipe_txt(txt t);
/* The HMAC algorithm, fetched with the process-wide state and freed with it. */
void s3_hmac_global_init();
void s3_hmac_global_fini();

/* Verification. */
const char *verify_s3v4(ZRT_CTX ctx, struct s3_zcl *zcl, double clock_skew,
			struct s3_signing_fields *sf);

/* Lock wrappers: a failing lock call ends the process. */
void sf_rdlock(struct s3_signing_fields *sf);
void sf_wrlock(struct s3_signing_fields *sf);
void sf_unlock(struct s3_signing_fields *sf);

#endif
