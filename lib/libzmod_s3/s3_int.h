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
struct ztl_json_object;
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

/*
 * The director: one dynamic backend per resolved address of one endpoint. The two
 * lists are parallel (entry i of `be_list` is the backend of endpoint i of `ep_list`)
 * and are replaced together under `rwlock` by the resolver worker, their only writer.
 */
#define S3_ENDPOINT_MAGIC 0x217EC234
struct s3_endpoint {
	unsigned magic;
	char addr_str[64];
	char port_str[16];
	struct suckaddr *sua; /* owned */
};

#define S3_LIST_MAGIC 0x6990DADB
struct s3_endpoint_list {
	unsigned magic;
	uint32_t len;
	struct s3_endpoint *entries;
};

#define S3_BACKEND_MAGIC 0x85D2C329
struct s3_backend {
	unsigned magic;
	const struct director *be;
	/* Handed on to a newer list: not deleted with this one. */
	unsigned reused : 1;
};

struct s3_backend_list {
	unsigned magic;
	uint32_t len;
	struct s3_backend *entries;
};

#define S3_DIRECTOR_MAGIC 0x8CE3E6C2
struct zmod_s3_director {
	unsigned magic;
	struct director *dir;
	struct zcl *zcl;
	struct s3_endpoint_list *ep_list;
	struct s3_backend_list *be_list;
	pthread_rwlock_t rwlock;
	char *bucket;
	char *host;
	char *port;
	unsigned tls : 1;
	struct s3_signing_fields sf;
};

/* A task's choice: a random start and its own copy of the backends, so that retries
 * move on without locking. */
#define S3_TASK_MAGIC 0xD988C778
struct s3_task {
	unsigned magic;
	uint32_t pos;
	uint32_t len;
	const struct director **be_list; /* heap */
};

/* The endpoint cache: the last resolution of each host and port, for all programs. */
#define S3_ENDPOINT_LEAF_MAGIC 0x506C1964
struct s3_endpoint_leaf {
	unsigned magic;
	struct s3_endpoint_leaf *rbe_left, *rbe_right, *rbe_parent;
	int rbe_color;
	char *host;
	char *port;
	struct s3_endpoint_list *ep_list;
};

/* One per process. */
#define S3_GLOBAL_MAGIC 0x3856F74C
struct s3_global {
	unsigned magic;
	unsigned n_leaf;
	unsigned load_count;
	pthread_rwlock_t rwlock;
	struct s3_endpoint_leaf *s3_endpoint_tree;
};
extern struct s3_global *s3_global_state;

/* An endpoint text split into host and port (heap copies the caller frees) and TLS. */
struct s3_endpoint_parts {
	char *host;
	char *port;
	bool tls;
};
/* Precondition: `endpoint` is not NULL. The caller frees host and port. */
void s3_endpoint_parse(const char *endpoint, struct s3_endpoint_parts *out);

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

/* Director and resolver worker. */
void s3_resolve_handler(struct s3_thread *thr);
/* Frees every cached endpoint; at the last discard. */
void s3_endpoint_tree_free(struct s3_global *g);

/* Instance-metadata credentials. */
void s3_iam_handler(struct s3_thread *thr);
/* zcl_init: names the role (or learns it) and fetches credentials. */
void s3_set_iam_role(ZRT_CTX ctx, struct s3_signing_fields *sf, const char *role);
/* Renews the session token and the credentials when they are due. */
void update_iam_secret(struct s3_signing_fields *sf);
/*
 * Checks a credentials answer (logging what is wrong) and reads its expiry at `now`;
 * true with heap copies of the three credentials and the renewal time in `out`.
 */
struct s3_iam_secret {
	char *key_id;
	char *key;
	char *token;
	double exp;
};
bool s3_parse_iam_secret(const char *body, size_t len, double now, struct s3_iam_secret *out);
void s3_iam_secret_free(struct s3_iam_secret *s);
void s3_iam_handler_cb(struct s3_thread *thr, struct s3_signing_fields *sf);
void s3_sf_iterate(struct s3_thread *thr,
		   void (*cb)(struct s3_thread *, struct s3_signing_fields *));
/* The decoded text of the top-level string member `name` (not terminated), or NULL. */
const char *get_json_str_p(const struct ztl_json_object *json, const char *name, size_t *len);
/* A heap copy of it; NULL when absent or empty. */
char *dup_json_str(const struct ztl_json_object *json, const char *name);

/* Shared by the objects' setters. */
char *s3_dup_or_die(const char *s);
void s3_free_secret(char **p);
bool s3_empty(const char *s);
void s3_ptr_list_append(struct s3_ptr_list *l, void *p);
void signerfields_init(struct s3_signing_fields *sf);
void signerfields_fini(struct s3_signing_fields *sf);
void sf_set_access_key(ZRT_CTX ctx, struct s3_signing_fields *sf, const char *key,
		       const char *key_id);
void sf_set_text(ZRT_CTX ctx, char **field, const char *value, const char *what);
void sf_set_provider(struct s3_signing_fields *sf, ZCL_ENUM provider);
void sf_set_signed_headers(ZRT_CTX ctx, struct s3_signing_fields *sf, const char *regex);
struct s3_zcl *s3_zcl_of(struct zmod_priv *priv);
bool s3_in_recv(ZRT_CTX ctx);

/* Lock wrappers: a failing lock call ends the process. */
void sf_rdlock(struct s3_signing_fields *sf);
void sf_wrlock(struct s3_signing_fields *sf);
void sf_unlock(struct s3_signing_fields *sf);

#endif
