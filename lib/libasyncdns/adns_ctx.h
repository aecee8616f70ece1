// The library context, its program records and groups, shared by the group calls and
// the refresh machinery.
#pragma once

#include <pthread.h>
#include <sys/queue.h>

#include <atomic>
#include <map>
#include <string>

#include "asyncdns/adns.h"
#include "dns_search.h"
#include "host/lck.h"

#define ADNS_WORKERS 10
#define ADNS_EXPBIN_MIN_CAP 16u

struct adns_tag;
struct adns_zcl;

#define ADNS_SUB_MAGIC 0xA2ECC793
struct adns_sub {
	uint32_t magic;
	endpoint_update_cb_f *update_cb;
	void *priv;
	TAILQ_ENTRY(adns_sub) list;
};
TAILQ_HEAD(adns_sub_head, adns_sub);

#define ADNS_TAG_MAGIC 0x11FD7330
struct adns_tag {
	uint32_t magic;
	uint32_t is_ssl;
	enum endpoint_ssl_verify_peer ssl_verify_peer;
	char *tag;
	char *host;  // NULL until configured
	uint16_t port;
	double ttl;
	double tod;  // wall-clock due time; 0: at once
	struct adns_rules rules;
	struct endpoint_hints hints;
	struct endpoint_info_list info_list;
	struct adns_sub_head subscribers;
	struct adns_zcl *adns_zcl;
	pthread_cond_t update_cond;
	TAILQ_ENTRY(adns_tag) queue;
	enum adns_refresh_layer refresh_layer;
	uint32_t refcount;
	uint32_t armed;
	uint32_t enqueued;
};
TAILQ_HEAD(adns_tag_queue, adns_tag);

#define ADNS_ZCL_MAGIC 0xE8038E42
struct adns_zcl {
	uint32_t magic;
	struct zcl *zcl;
	struct zclref *zclref;
	uint32_t load_count;
	uint32_t warm_count;
	// Workers resolving a group of this program: each takes the program's temperature
	// lock after its lookup, so the program's last DISCARD waits until none is left.
	uint32_t busy;
	std::map<std::string, struct adns_tag *> tag_tree;
	uint16_t default_port;
	double default_ttl;
	struct adns_rules default_rules;
	struct endpoint_hints default_hints;
};

#define ADNS_EXPBIN_MAGIC 0x0814906E
struct adns_expbin {
	uint32_t magic;
	uint32_t num;
	uint32_t cap;
	struct adns_tag **tag;
};

#define ADNS_CTX_MAGIC 0xAA61C667
struct adns_ctx {
	uint32_t magic;
	std::atomic<uint32_t> run_count;  // read by workers without the lock
	uint32_t running;
	struct lock mtx;
	pthread_cond_t mgr_cond;
	pthread_cond_t wrk_cond;
	pthread_cond_t idle_cond;  // a program's busy count fell to 0
	pthread_t dispatcher;
	pthread_t wrk[ADNS_WORKERS];
	struct adns_tag_queue tag_queue;
	struct adns_expbin *expbin;
	enum adns_nsswitch_rule nsswitch_rule;
	std::map<struct zcl *, struct adns_zcl *> zcl_tree;
};

// Group references and liveness (context lock held).
void adns_tag_ref_locked(struct adns_ctx *ctx, struct adns_tag *tag);
void adns_tag_rel_locked(struct adns_ctx *ctx, struct adns_tag **tagp);
int adns_tag_checkpoint(struct adns_ctx *ctx, struct adns_tag **tagp);

// The refresh machinery.
void adns_exp_create(struct adns_ctx *ctx);
void adns_exp_start_locked(struct adns_ctx *ctx);
void adns_exp_join_locked(struct adns_ctx *ctx);
void adns_exp_destroy_locked(struct adns_ctx *ctx);
void adns_exp_arm_locked(struct adns_ctx *ctx, struct adns_tag *tag);
void adns_exp_enqueue_locked(struct adns_ctx *ctx, struct adns_tag *tag);
// Cancels every pending refresh request, waking its waiters (the library stops).
void adns_cancel_refreshes_locked(struct adns_ctx *ctx);
