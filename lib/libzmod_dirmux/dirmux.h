// The dirmux module's records and the functions its files share: the director and its
// entries, the 32-byte hashes, the per-task overlay, and the identity store.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "host/host.h"
#include "hostport/endpoint_info.h"
#include "zmod_dirmux_if.h"

// Backend hashes, object hashes, identities and identifiers. Digests kept elsewhere may
// lie at any address: code that may meet one reads bytes (or words through memcpy),
// never a misaligned union.
union dirmux_hash {
	uint8_t h8[32];
	uint32_t h32[8];
	uint64_t h64[4];
};
static_assert(sizeof(union dirmux_hash) == 32);

bool dirmux_hash_eq(const uint8_t *a, const uint8_t *b);
int dirmux_hash_cmp(const uint8_t *a, const uint8_t *b);
void dirmux_hash_cpy(union dirmux_hash *dst, const uint8_t *src);
// SHA-256 of `text` without its terminator.
void dirmux_hash_string(union dirmux_hash *dst, const char *text);
// A random hash from the calling thread's generator.
void dirmux_hash_gen(union dirmux_hash *dst);
// The 32-character form (no terminator); dst may be src.
void dirmux_hash_collapse(union dirmux_hash *dst, const uint8_t *src);
// A 32-character text, blanks around it skipped, as the 32 bytes of a hash: 0, or -1
// (dst untouched) for any other length.
int dirmux_hash_txt(union dirmux_hash *dst, const char *text);
// 32 digest bytes used in place as a hash: a byte view, any alignment.
inline const uint8_t *dirmux_hash_digest(const void *bytes)
{
	return static_cast<const uint8_t *>(bytes);
}
// The two hashes mixed into 32 bits (words in native order).
uint32_t dirmux_hash_mix(const uint8_t *a, const uint8_t *b);
// -w / ln(1 - h / 2^32): larger for a smaller h; h = 0 gives -inf for a positive weight.
double dirmux_weighted_score(uint32_t h, double weight);

enum dirmux_level_e { DIRMUX_LEVEL_TYPE = 0, DIRMUX_LEVEL_SUBTYPE = 1, DIRMUX_LEVEL__COUNT = 2 };

struct dirmux_type {
	ZCL_ENUM t;  // zmod_enum_hash, _fallback, _random, or NULL
	uint32_t n;
};
typedef struct dirmux_type dirmux_types_t[DIRMUX_LEVEL__COUNT];
typedef double dirmux_scores_t[DIRMUX_LEVEL__COUNT];

enum dirmux_identity_e {
	DIRMUX_IDENTITY_NONE = 0,
	DIRMUX_IDENTITY_SEARCHING = 1,
	DIRMUX_IDENTITY_FOUND = 2
};

#define DIRMUX_DIR_MAGIC 0x43EEB8BA
struct dirmux_dir {
	unsigned magic;
	const struct director *backend;
	union dirmux_hash hash;
	double weight;
	int64_t priority;
};

struct dirmux_store;

#define DIRMUX_DIRECTOR_MAGIC 0x51AFF5D1
struct zmod_dirmux_director {
	unsigned magic;
	uint32_t n_be;
	uint32_t tag_update_seq;
	// Read without the lock through dirmux_identity_status (atomic); written under
	// the write lock of rwlock, as identity and identity_collapsed are.
	enum dirmux_identity_e id_status;
	union dirmux_hash identity;
	union dirmux_hash identity_collapsed;
	struct director *dir;
	struct dirmux_dir *zdir;
	dirmux_types_t types;
	pthread_rwlock_t rwlock;
	char *tag;
	endpoint_update_cb_f *update_cb;
	struct zcl *zcl;
	struct dirmux_store *id_store;
	struct obstry_receiver *obs_receiver;
	char *host_header;
	uint32_t zdir_room;  // entries allocated in zdir
};

// The placeholder that stands in an entry whose backend could not be made.
extern const struct director dirmux_dummy;

struct zmod_dirmux_director *dirmux_of(const struct director *dir);
// The entry with this hash, or NULL.
const struct dirmux_dir *dirmux_dir_find(const struct zmod_dirmux_director *d, const uint8_t *hash);
// Identity fields read together under the read lock, so a concurrent identification
// is never seen half written.
struct dirmux_identity_view {
	enum dirmux_identity_e status;
	union dirmux_hash identity;
	union dirmux_hash collapsed;
};
void dirmux_identity_read(struct zmod_dirmux_director *d, struct dirmux_identity_view *out);
enum dirmux_identity_e dirmux_identity_status(const struct zmod_dirmux_director *d);

// Subscriptions (dynamic backends). The callback runs on a discovery library's worker
// with that library's lock held; calls for one director never overlap.
void dirmux_tag_update(struct endpoint_info_list *list, struct endpoint_hints *hints, void *priv);
// Fills `entry` from the record: a new host backend, or the placeholder when the host
// refuses one.
void dirmux_mxdir_init(struct dirmux_dir *entry, const struct endpoint_info *info,
		       const struct endpoint_hints *hints, const struct zmod_dirmux_director *d);
// Deletes the entry's backend (a placeholder is left alone).
void dirmux_mxdir_fini(struct dirmux_dir *entry, struct zcl *zcl);
// Logs the deletion of the entry's backend and returns it for dirmux_delete_backend,
// or NULL for a placeholder.
const struct director *dirmux_mxdir_retire(const struct dirmux_dir *entry);
void dirmux_delete_backend(const struct director *be, struct zcl *zcl);
void dirmux_mxdir_reuse(struct dirmux_dir *entry, const struct dirmux_dir *old,
			const struct endpoint_info *info);
// Withdraws the subscription and deletes every dynamic backend; nothing when unsubscribed.
// Command-line thread.
void dirmux_unsubscribe(struct zmod_dirmux_director *d);

// The per-task overlay.
#define DIRMUX_REFRESH_BACKENDS 1u
#define DIRMUX_REFRESH_IDENTIFIER 2u
#define DIRMUX_REFRESH_HEALTH 4u
#define DIRMUX_REFRESH_TYPES 8u
#define DIRMUX_REFRESH_ALL 15u

struct dirmux_scored_mxdir {
	struct dirmux_dir mxdir;
	dirmux_scores_t scores;
	uint32_t position;
	uint32_t avoided;
	unsigned used : 1;
	unsigned healthy : 1;
};

#define DIRMUX_OVERLAY_MAGIC 0x5C95002A
struct dirmux_overlay {
	unsigned magic;
	uint32_t refreshed;
	uint32_t n_scdir;
	uint32_t max_scdir;
	uint32_t tag_update_seq;
	double health_changed;
	enum dirmux_identity_e id_status;
	dirmux_types_t types;
	uint32_t resolved;
	const uint8_t *obj_hash;  // 32 bytes kept by the task (digest or blob), not a copy
	const struct director *next_stats_director;
	union dirmux_hash resolved_hash;
	union dirmux_hash identifier;
	// Scores are current but the entries not yet in type-level order: most fetches take
	// one backend, which a scan for the first in order finds without sorting them all.
	uint32_t unsorted;
	struct dirmux_scored_mxdir *scdirs;  // max_scdir entries, right after the header
};

// The task's overlay with the wanted refresh bits current, or NULL (reported).
struct dirmux_overlay *dirmux_get_overlay(ZRT_CTX ctx, struct req *req, struct busyobj *bo,
					  struct zmod_dirmux_director *d, uint32_t wanted);
// Overlay entries in order of the level's sort keys, over the prefix that holds the
// level's count of healthy unused entries.
void dirmux_sort(struct dirmux_overlay *ov, enum dirmux_level_e level);
// Puts the entries in type-level order when a refresh of the types left them unsorted;
// every walk of the overlay in order comes after it.
void dirmux_order(struct dirmux_overlay *ov);
bool dirmux_scdir_before(const struct dirmux_scored_mxdir &a, const struct dirmux_scored_mxdir &b,
			 enum dirmux_level_e level);
void dirmux_refresh_identifier(struct dirmux_overlay *ov, struct zmod_dirmux_director *d);
bool dirmux_is_placeholder(const struct director *be);

unsigned dirmux_healthy(const struct director *dir, const struct busyobj *bo, double *changed);
const struct director *dirmux_resolve(const struct director *dir, struct worker *wrk,
				      struct busyobj *bo);
void dirmux_fetch_duration(const struct director *dir, struct busyobj *bo, double now,
			   enum be_fetch_stat_type_e type);

// The identity store: identifier -> hashes of the entries handed out for it.
#define DIRMUX_STORE_BUCKETS 128u
#define DIRMUX_ID_TTL 30.0
#define DIRMUX_COMPACT_INTERVAL 10

struct dirmux_hash_item {
	union dirmux_hash value;
	double created;
	double expire;
};
#define DIRMUX_HASH_LIST_MAGIC 0x05DB9B69
struct dirmux_hash_list {
	unsigned magic;
	uint32_t len;
	struct dirmux_hash_item *buf;
};
void dirmux_hash_list_free(struct dirmux_hash_list *list);

void dirmux_store_init(struct dirmux_store **store);
// Records `value` for `key` for `ttl` seconds (nothing below 2^-126 s).
void dirmux_store_add(struct dirmux_store *store, const union dirmux_hash *key,
		      const union dirmux_hash *value, double ttl);
// 0 with a copy of the key's live values in *copy (the caller frees it with
// dirmux_hash_list_free), -1 when there are none.
int dirmux_store_get_list(struct dirmux_store *store, const union dirmux_hash *key,
			  struct dirmux_hash_list *copy);
void dirmux_store_fini(struct dirmux_store *store);
void dirmux_store_destroy(struct dirmux_store *store);
void dirmux_store_event(enum zcl_event_e event);
unsigned dirmux_store_bucket_of(const union dirmux_hash *key);
// One compactor pass over every store at `now` (the compactor's mutex taken here).
void dirmux_store_pass(double now);
// Entries left in the store, over all buckets (tests).
uint32_t dirmux_store_entries(struct dirmux_store *store);
// Stores in the process-wide list, 0 without one (tests).
size_t dirmux_store_count();
