// The library's records, shared by the group calls (nodes_ctx.cc), the watching
// threads (nodes_watch.cc), the update pass (nodes_update.cc), the file grammar
// (nodes_parse.cc) and the counters (nodes_zsc.cc).
// Lock order: nodes_global_mtx, then the context lock, then nodes_mtx.
#pragma once

#include <pthread.h>
#include <sys/queue.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/lck.h"
#include "peerlist/nodes.h"

#define NODES_HASH_LEN 32

// Counter blocks; the process-wide one changes with atomic additions, a group's only
// under nodes_mtx.
struct ZSC_zmod_nodes {
	uint64_t config_read_fail;
	uint64_t invalid_config;
	uint64_t duplicate_nodes;
	uint64_t config_deleted;
	uint64_t inotify_events;
	uint64_t unknown_events;
	uint64_t dns_fail;
	uint64_t dns_multi_result;
};
struct ZSC_zmod_nodes_cg {
	uint64_t n_nodes;  // gauge
	uint64_t invalid_config;
	uint64_t set_changed;
};
struct zsc_seg;

extern struct ZSC_zmod_nodes *zsc_zmod_nodes;
void ZSC_zmod_nodes_New(void);
void ZSC_zmod_nodes_Destroy(void);
struct ZSC_zmod_nodes_cg *ZSC_zmod_nodes_cg_New(struct zsc_seg **segp, const char *zcl_name,
						const char *object);
void ZSC_zmod_nodes_cg_Destroy(struct zsc_seg **segp);
// Adds one; relaxed atomics, so counters read by the statistics side are never torn.
static inline void nodes_count(uint64_t *counter, uint64_t n = 1)
{
	__atomic_fetch_add(counter, n, __ATOMIC_RELAXED);
}
static inline void nodes_count_set(uint64_t *counter, uint64_t v)
{
	__atomic_store_n(counter, v, __ATOMIC_RELAXED);
}

struct nodes_watcher;

// The watch-list lock, of the library's lock class. Taken, released and waited on only
// through the three wrappers below, which tell the lock annotations what they do.
extern struct lock nodes_mtx;

static inline void nodes_lock(const char *func = __builtin_FUNCTION(), int line = __builtin_LINE())
    ZT_ACQUIRE(nodes_mtx) ZT_NO_THREAD_SAFETY_ANALYSIS
{
	Lck__Lock(&nodes_mtx, func, line);
}
static inline void nodes_unlock(const char *func = __builtin_FUNCTION(),
				int line = __builtin_LINE())
    ZT_RELEASE(nodes_mtx) ZT_NO_THREAD_SAFETY_ANALYSIS
{
	Lck__Unlock(&nodes_mtx, func, line);
}
// Lck_CondWait on nodes_mtx: held on entry and on return.
static inline int nodes_cond_wait(pthread_cond_t *cond, double when) ZT_REQUIRES(nodes_mtx)
{
	return Lck_CondWait(cond, &nodes_mtx, when);
}

#define NODES_SUB_MAGIC 0xCECC0112
struct nodes_sub {
	uint32_t magic;
	endpoint_update_cb_f *update_cb;
	void *priv;
	TAILQ_ENTRY(nodes_sub) list;
};
TAILQ_HEAD(nodes_sub_head, nodes_sub);

#define NODES_TAG_MAGIC 0x85B9F1AA
struct nodes_tag {
	uint32_t magic;
	TAILQ_ENTRY(nodes_tag) list;
	struct nodes_sub_head subscribers_list ZT_GUARDED_BY(nodes_mtx);  // newest first
	char *tag;
	char *zcl_name;
	char *path;
	struct endpoint_info_list info_list ZT_GUARDED_BY(nodes_mtx);
	struct endpoint_hints hints;
	char *port;   // own copy of the program's default port when made
	char *group;  // section name, "" for the whole file
	struct nodes_watcher *watcher;
};
TAILQ_HEAD(nodes_tag_head, nodes_tag);

#define NODES_ZCL_MAGIC 0x12DEC258
struct nodes_zcl {
	uint32_t magic;
	uint32_t refs;
	TAILQ_ENTRY(nodes_zcl) list;
	struct nodes_tag_head tags;
	struct zcl *zcl;
	struct endpoint_hints default_hints;
	char *default_port;  // own copy
};
TAILQ_HEAD(nodes_zcl_head, nodes_zcl);

#define NODES_CTX_MAGIC 0xDD15CA85
struct nodes_ctx {
	uint32_t magic;
	uint32_t warm_count;
	uint32_t refs;
	struct nodes_zcl_head zcls;
	struct lock mtx;
	int pfd[2];  // the watcher's self-pipe; both 0 while no watcher runs
	pthread_t watch_thread;
};

// Watching (nodes_watch.cc).
void nodes_watchlist_init(struct ZSC_lck *cls);
void nodes_watchlist_fini(void);
void nodes_watcher_start(struct nodes_ctx *ctx);
void nodes_watcher_stop(struct nodes_ctx *ctx);
// 0, or 1 when the file cannot be watched. Context lock held.
int nodes_file_watch(struct nodes_ctx *ctx, struct nodes_tag *tag, const char *path);
void nodes_watcher_destroy(struct nodes_watcher **watcherp);
void nodes_watchers_refresh(struct nodes_watcher *watcher);

// The update pass of one group over a file's content (nodes_update.cc); nodes_mtx held.
// 0 after a pass, -1 when the content was rejected.
int nodes_update_tag(struct nodes_tag *tag, struct ZSC_zmod_nodes_cg *zsc, const char *path,
		     const char *buf, size_t buf_len);
// A pass in which every record the group holds is PRESENT, for a subscriber that no load
// of the file can serve now; nodes_mtx held.
void nodes_replay_tag(struct nodes_tag *tag);
// SHA-256, between nodes_digest_init and nodes_digest_fini (the context's life).
void nodes_digest_init(void);
void nodes_digest_fini(void);
void nodes_sha256(const void *data, size_t len, unsigned char out[NODES_HASH_LEN]);

// The file grammar (nodes_parse.cc).
struct nodes_pair {
	std::string key;  // backend name
	std::string value;
};
using nodes_pair_list = std::vector<nodes_pair>;
// Parses `buf` (`buf_len` bytes counting its final NUL) for the section `group` ("" for
// every entry); false, with the reason logged against `path` and its line, when the
// file is rejected.
bool nodes_conf_parse(const char *path, const char *buf, size_t buf_len, const char *group,
		      nodes_pair_list *pairs);
