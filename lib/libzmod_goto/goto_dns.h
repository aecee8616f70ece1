/*
 * The goto module's own name resolution: the hosts file and DNS (A, AAAA, SRV) in the
 * order the name-service switch gives for hosts, and a process-wide answer cache shared
 * by every domain of every program. Private to the module: everything here has hidden
 * visibility, since libasyncdns, which may be loaded beside the module, exports
 * functions and an instance of the same names.
 *
 * Ports are in network byte order throughout. Broken invariants (a wrong magic, a name
 * that does not fit its field, an allocation, lock or clock failure, an unknown rule)
 * end the process through ZAS_Fail.
 */
#ifndef ZMOD_GOTO_DNS_H
#define ZMOD_GOTO_DNS_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

#define DNS_NAME_MAX 1024        /* characters of a name, address text or SRV target */
#define DNS_HOSTS_LINE_MAX 65535 /* bytes of a hosts file line, its end included */

/* Wire types of the records kept. */
#define DNS_TYPE_A 1
#define DNS_TYPE_AAAA 28
#define DNS_TYPE_SRV 33

/* One resolved record. */
#define DNS_ENTRY_MAGIC 0xF2121B63
struct dns_entry {
	uint32_t magic;
	char name[DNS_NAME_MAX + 1]; /* address text (A, AAAA) or target (SRV) */
	uint32_t ttl;                /* seconds; 0 from the hosts file and for literals */
	uint16_t type;               /* DNS_TYPE_* */
	uint16_t port;               /* 0 when none */
	uint16_t priority;           /* 1 from DNS A/AAAA and literals, 0 from the hosts file */
	uint16_t weight;             /* likewise */
};

/*
 * The answer for one name, one allocation: the header, then the entries. Its room is
 * known to whoever made it (dns_response_init, dns_response_expand); `len` counts the
 * entries in use.
 */
#define DNS_RESPONSE_MAGIC 0x5C0FC462
struct dns_response {
	uint32_t magic;
	size_t len;
	size_t dropped;              /* entries a search left out past DNS_SEARCH_MAX_ENTRIES */
	char name[DNS_NAME_MAX + 1]; /* the name asked */
	double ttl;                  /* seconds, as the TTL rule chose */
	double tod;                  /* wall-clock time at which the answer expires */
	struct dns_entry entries[];
};

/* Lookup order for hosts. */
enum dns_nsswitch_conf {
	NO_FILE = 0,     /* DNS only */
	FILE_ONLY = 1,   /* the hosts file only */
	FILE_FIRST = 2,  /* the hosts file, then DNS */
	FILE_SECOND = 3, /* DNS, then the hosts file */
};

/* Status of a search. */
enum dns_status {
	DNS_STATUS_NOTHING = -1, /* nothing found, no lookup error reported */
	DNS_STATUS_OK = 0,
	DNS_STATUS_LOOKUP = 1, /* a lookup failed */
	DNS_STATUS_PORT = 2,   /* the service gives no port */
	DNS_STATUS_HOST = 3,   /* no host name, or one too long */
	DNS_STATUS_NOADDR = 4, /* no usable address */
};

/*
 * The answer cache: 128 buckets chosen by the djb2 hash of the name, each an ordered
 * tree of keys under its own read-write lock. A key owns a whole answer; its name
 * points into that answer. Keys expire on the monotonic clock (ZTIM_mono).
 */
#define DNS_SRV_CACHE_BUCKETS 128
#define DNS_SRV_CACHE_COMPACT_INTERVAL 10.0 /* seconds between compactions at most */

#define DNS_SRV_CACHE_KEY_MAGIC 0x764AD40D
struct dns_srv_cache_key {
	uint32_t magic;
	struct {
		struct dns_srv_cache_key *rbe_left, *rbe_right, *rbe_parent;
		int rbe_color;
	} link;
	const char *key;           /* data->name */
	struct dns_response *data; /* owned */
	double ttl;                /* ZTIM_mono at which the key expires */
};

#define DNS_SRV_CACHE_BUCKET_MAGIC 0x9B40D0EC
struct dns_srv_cache_bucket {
	uint32_t magic;
	struct dns_srv_cache_key *root;
	pthread_rwlock_t rwlock;
	size_t size; /* keys in the tree; changed under the write lock */
};

#define DNS_SRV_CACHE_MAGIC 0xD7E0C6AD
struct dns_srv_cache {
	uint32_t magic;
	struct dns_srv_cache_bucket buckets[DNS_SRV_CACHE_BUCKETS];
	size_t bucket_len;
};

/* The process-wide cache, alive while references are held. */
#define DNS_SRV_CACHE_INSTANCE_MAGIC 0x3AD81C7C
struct dns_srv_cache_instance {
	uint32_t magic;
	struct dns_srv_cache *cache;
	size_t count;         /* references held */
	pthread_mutex_t lock; /* guards the fields above and `ttl` */
	double ttl;           /* ZTIM_mono of the next compaction */
};
extern struct dns_srv_cache_instance DNS_SRV_GLOBAL_CACHE;

/*
 * Resolves `name` for `service` (a port number or a service name) into A and AAAA
 * entries with the port to connect to; `af` 0 (both), 2 (IPv4) or 10 (IPv6) filters the
 * families. `ttl_rule` is "abide", "force", "morethan" or "lessthan", `port_rule`
 * "abide" or "force", `ttl` the configured TTL in seconds. Returns an answer the caller
 * frees with dns_response_free, or NULL; *status is an enum dns_status either way.
 */
struct dns_response *dns_search(const char *name, int af, const char *service, int *status,
				const char *ttl_rule, enum dns_nsswitch_conf order,
				const char *port_rule, double ttl);
/*
 * Entries of one search at most. SRV records times the addresses of their targets are
 * bounded only by what a server sends (millions from two large TCP replies), and one
 * domain's backends are counted in 16 bits by a weighted pick. Entries past it, in the
 * order the answers give them, are counted in `dropped` and not kept.
 */
#define DNS_SEARCH_MAX_ENTRIES 65535u
/* dns_search with another bound, for tests. */
struct dns_response *dns_search_bounded(const char *name, int af, const char *service, int *status,
					const char *ttl_rule, enum dns_nsswitch_conf order,
					const char *port_rule, double ttl, size_t max_entries);
/* The cached answer for `name` if the rule allows it, else a fresh lookup (stored). */
struct dns_response *dns_cache_or_query(struct dns_srv_cache *cache, const char *name,
					const char *ttl_rule, int *status,
					enum dns_nsswitch_conf order, double ttl);
/* A, AAAA and SRV from DNS; sets *status to 1 or 4 on failure only. */
struct dns_response *dns_query(const char *name, int *status);
/* The entries of /etc/hosts for `name`, or NULL. */
struct dns_response *dns_local_search(const char *name);
/* The same, from an open hosts file (read to its end). */
struct dns_response *dns_local_search_in(FILE *hosts, const char *name);
/* The hosts lookup order of /etc/nsswitch.conf. */
enum dns_nsswitch_conf update_nsswitch_config(void);
/* The same, from an open nsswitch.conf. */
enum dns_nsswitch_conf dns_nsswitch_config_of(FILE *nsswitch);

/* qsort order of two dns_entry: priority, weight (0 first, then descending), name,
 * port (as stored), TTL. */
int dns_entry_srv_cmp(const void *a, const void *b);
/* The port of an address reached through an SRV record: "force" the service's, "abide"
 * the record's. */
uint16_t dns_pick_port(const char *port_rule, uint16_t service_port, uint16_t srv_port);
/* The TTL `rule` makes of a DNS TTL `d` and the configured `t`. */
double dns_ttl_by_rule(const char *rule, double d, double t);

/* Bytes of an answer with room for n entries (overflow ends the process). */
size_t dns_response_size(size_t n);
/* A zeroed answer for `name` (it must fit the field) with room for n >= 1 entries. */
struct dns_response *dns_response_init(size_t n, const char *name);
/* Grows `r` to room for n entries; returns the moved answer. */
struct dns_response *dns_response_expand(size_t n, struct dns_response *r);
/* A copy with room for exactly its entries (one at least). */
struct dns_response *dns_response_clone(const struct dns_response *r);
/* NULL allowed. */
void dns_response_free(struct dns_response *r);
/* Fills `dst` from `src`'s TTL, priority and weight; name, type and port from the
 * arguments, or from `src` where they are NULL or 0. */
void dns_entry_copy(struct dns_entry *dst, const struct dns_entry *src, const char *name,
		    uint16_t type, uint16_t port);

/*
 * A resolver reply: the number of answer records, or -1 when the message does not
 * parse; then its A, AAAA and SRV records appended to `r`, which must have room for
 * that many more. Records whose data has not their type's size are skipped. Returns 0,
 * or -1 when an SRV target cannot be expanded.
 */
int dns_answer_count(const unsigned char *msg, int len);
int dns_answer_parse(const unsigned char *msg, int len, struct dns_response *r);

/* Family (2 or 10) of an IP literal, 0 otherwise (NULL too); the address goes to `raw`
 * (16 bytes) when given. */
int dns_check_for_ip(const char *name, void *raw);
/*
 * Reads `hosts` up to the next line that carries an address: its family when one of its
 * names is `name` (the address in `raw`, 16 bytes), else 0; -1 at the end of the file.
 */
int dns_local_addr(FILE *hosts, const char *name, void *raw);

uint64_t dns_srv_cache_hash_djb2(const char *name);
/* A reference on the process-wide cache (the first makes it); runs a due compaction. */
struct dns_srv_cache *dns_srv_cache_init(void);
/* Drops a reference; the last frees the cache with every key. */
void dns_srv_cache_free(void);
/* Removes the expired keys; returns how many. */
size_t dns_srv_cache_compact(struct dns_srv_cache *cache);
/* A copy of the unexpired answer stored for `name`, or NULL. */
struct dns_response *dns_srv_cache_get(struct dns_srv_cache *cache, const char *name);
/* Stores `data` (taken over) under `name` for `seconds`; 0 frees it instead. */
void dns_srv_cache_set(struct dns_srv_cache *cache, const char *name, struct dns_response *data,
		       unsigned seconds);
/* Removes the key of `name` if it is still expired; whether it did. */
int dns_srv_cache_delete(struct dns_srv_cache *cache, const char *name);
int dns_srv_cache_key_expired(const struct dns_srv_cache_key *key, double now);
void dns_srv_cache_key_free(struct dns_srv_cache_key *key);

ZT_END_DECLS

#endif
