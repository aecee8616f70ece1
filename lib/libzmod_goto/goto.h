/*
 * The goto module's records: per program a goto_ctx with its lock, refresh heap and
 * threads; per director a goto_domain (its configuration, the backends resolved for it
 * and the director handed to ZCL); per backend a goto_dir. Private to the module.
 *
 * One host lock per program (goto_ctx.mtx, "lck_goto") guards every field below that is
 * not a constant of its record, in every domain of the program; it is never held across a
 * DNS lookup, a backend creation or retirement, or a join.
 */
#ifndef ZMOD_GOTO_H
#define ZMOD_GOTO_H

#include <pthread.h>
#include <stdint.h>
#include <sys/queue.h>

#include <atomic>
#include <set>

#include "goto_dns.h"
#include "host/host.h"

#define GOTO_WORKERS 10
#define GOTO_EXPBIN_MIN 16      /* room of the refresh heap, never less */
#define GOTO_JOIN_PATIENCE 10.0 /* seconds a join waits before it says so */
#define GOTO_WAIT_DEFAULT 5.0   /* seconds a task waits for a first resolution */
#define GOTO_CLUSTER_BYTES 16384
/* Backends of one domain at most: a weighted pick counts the healthy backends of a
 * priority group in 16 bits (and their weights, 16 bits each, in 32). */
#define GOTO_DOMAIN_MAX_BACKENDS DNS_SEARCH_MAX_ENTRIES

/* TLS flag word: passed to the host unchanged as a backend's TLS flags. */
#define GOTO_TLS 0x1u
#define GOTO_TLS_NO_SNI 0x2u
#define GOTO_TLS_NO_VERIFY_PEER 0x4u
#define GOTO_TLS_VERIFY_HOST 0x8u

struct goto_domain;
struct goto_dir;
struct goto_cluster;

TAILQ_HEAD(goto_domain_head, goto_domain);
TAILQ_HEAD(goto_dir_head, goto_dir);
TAILQ_HEAD(goto_cluster_head, goto_cluster);

/* A domain's configuration, which is also its identity among cached domains. */
struct goto_config {
	int af;
	uint32_t https;
	uint32_t max_connections;
	char *host, *port, *hosthdr, *certificate, *extra_string;
	double connect_timeout, first_byte_timeout, between_bytes_timeout, last_byte_timeout;
	double ttl_config;
	ZCL_ENUM ttl_rule, ignore_update, port_rule;
	ZCL_PROBE probe;
	ZCL_ACL acl;
};

/* Orders configurations; 0 for the same identity. */
int cmp_be(const struct goto_config *a, const struct goto_config *b);

struct goto_domain_less {
	bool operator()(const struct goto_domain *a, const struct goto_domain *b) const;
};
typedef std::set<struct goto_domain *, goto_domain_less> domain_tree;

/* Binary min-heap of domains on `tod`. */
#define GOTO_EXPBIN_MAGIC 0x4FD024F6
struct goto_expbin {
	uint32_t magic;
	uint32_t num;
	uint32_t cap;
	struct goto_domain **dom;
};

#define GOTO_CTX_MAGIC 0xCF26E5A2
struct goto_ctx {
	uint32_t magic;
	/* Read without the lock by director callbacks, so that a cold program answers at once. */
	std::atomic<int> run;
	int running;
	struct lock mtx;
	domain_tree backends;
	pthread_cond_t mgr_cond;
	pthread_cond_t wrk_cond;
	pthread_t dispatcher;
	pthread_t wrk[GOTO_WORKERS];
	struct goto_domain_head waitinglist;
	struct goto_expbin expbin;
	struct zcl *zcl;
	struct zclref *zclref;
	uint32_t serial;
	struct goto_cluster_head cls;
	enum dns_nsswitch_conf dns_order;
};

enum goto_state { RESOLVING = 0, DONE = 1 };

#define GOTO_DOMAIN_MAGIC 0x6887BC23
struct goto_domain {
	uint32_t magic;
	uint32_t refcnt;
	uint32_t permanent;
	enum goto_state state;
	int used;
	struct lock *mtx;
	pthread_cond_t cond;
	struct goto_config cfg;
	struct director v_dir;
	struct goto_dir_head dir;
	struct goto_dir *current_dir;
	double ttl;
	double tod;
	TAILQ_ENTRY(goto_domain) list;
	std::atomic<int> *run;
	struct goto_ctx *gctx;
};

#define GOTO_DIR_MAGIC 0x713D51BA
struct goto_dir {
	uint32_t magic;
	char *name;
	const struct director *d;
	struct suckaddr *zsa;
	TAILQ_ENTRY(goto_dir) list;
	uint32_t touched;
	struct goto_cluster_head *cls;
	struct goto_cluster *cl;
	uint16_t port;
	uint16_t priority;
	uint16_t weight;
	uint16_t marked_healthy;
};

#define GOTO_CLUSTER_MAGIC 0x4E4C32E7
struct goto_cluster {
	uint32_t magic;
	size_t total;
	size_t allocated;
	size_t freed;
	struct zsmw_cluster *vc;
	TAILQ_ENTRY(goto_cluster) list;
};

/* The domains a task took references on through dns_backend(). */
#define GOTO_DOMREFS_MAGIC 0xCB38B9C9
struct domrefs {
	uint32_t magic;
	int len;
	int cap;
	struct goto_domain **doms;
};

/* Host string parsing: fills host, port and hosthdr and adjusts the flag word. 0, or -1
 * when `s` is NULL. `port` and `host_header` may be NULL. */
int key_init_backend(struct goto_config *cfg, const char *s, const char *port,
		     const char *host_header);
/* Frees the configuration's strings. */
void goto_config_free(struct goto_config *cfg);
/* "https" or "http" by the flag word. */
const char *goto_scheme(const struct goto_config *cfg);

/* A context for host calls off any task: the magic and the program, no log. */
struct zrt_ctx goto_bare_ctx(struct zcl *zcl);

/* Sets up the domain's director; `name` is copied. */
void init_dom(struct goto_domain *dom, const char *name);

/* Tree of cached domains. */
struct goto_domain *goto_find(domain_tree *dt, const struct goto_domain *key);
void goto_insert(domain_tree *dt, struct goto_domain *dom);

/* Program lock held: drops one reference; the last frees the domain and retires its
 * backends (releasing the lock meanwhile). */
void goto_release(struct goto_domain *dom);
void free_domain(struct goto_domain *dom);

/* Refresh heap. */
void exp_put(struct goto_expbin *eb, struct goto_domain *dom);
struct goto_domain *exp_pop(struct goto_expbin *eb);
/* Program lock held: schedules the domain by its `tod`. */
void goto_exp_arm(struct goto_ctx *gctx, struct goto_domain *dom);

/* Program lifecycle; see the event function. */
void goto_exp_create(struct goto_ctx *gctx);
void goto_exp_start(struct goto_ctx *gctx);
void goto_exp_stop(struct goto_ctx *gctx);
/* Program lock not held. */
void goto_exp_join(struct goto_ctx *gctx);
/* Program lock held; the dispatcher joined. */
void goto_exp_destroy(struct goto_ctx *gctx);

/* Director operations. */
unsigned find_healthy(const struct director *dir, const struct busyobj *bo, double *changed);
const struct director *resolve_backend(const struct director *dir, struct worker *wrk,
				       struct busyobj *bo);
struct goto_dir *goto_pick(struct goto_domain *dom);

/* Backend update. */
struct dns_response *dns_srv_goto_resolve(ZRT_CTX ctx, struct goto_domain *dom,
					  enum dns_nsswitch_conf order, int *status);
void goto_update(ZRT_CTX ctx, struct goto_domain *dom, const struct dns_response *answer,
		 int status);
struct goto_cluster *grab_cluster(ZRT_CTX ctx, struct goto_cluster_head *cls);
void release_cluster(ZRT_CTX ctx, struct goto_cluster_head *cls, struct goto_cluster *cl);
void insert_dir(struct goto_domain *dom, struct goto_dir *dir);
/* Program lock held: unlinks, retires and frees one backend (the lock is released
 * around the retirement). */
void goto_retire_dir(ZRT_CTX ctx, struct goto_domain *dom, struct goto_dir *dir);

/* Logs "zmod-goto: ..." as SLT_ZCL_Log on the context's log, else the global log. */
void goto_log(ZRT_CTX ctx, const char *fmt, ...) ZT_PRINTF(2, 3);

#endif
