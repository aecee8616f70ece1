/*
 * The records of one DNS search and the process-wide answer cache that searches share.
 * The cache keeps private copies of entry lists keyed by name and record type in 128
 * buckets, each under its own read-write lock; expiry runs on the monotonic clock.
 * Ports are in network byte order.
 */
#ifndef ASYNCDNS_DNS_CACHE_H
#define ASYNCDNS_DNS_CACHE_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/queue.h>
#include <time.h>

#include "asyncdns/adns.h"
#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

#define DNS_NAME_MAX 1024       /* characters of a name, address or target */
#define DNS_SRV_TTL_INIT (-1.0) /* a TTL not set yet */
#define DNS_SRV_CACHE_BUCKETS 128
#define DNS_SRV_CACHE_COMPACT_INTERVAL 10 /* seconds between compactions */

enum dns_type_af { DNS_AF_NONE = 0, DNS_AF_INET = 1, DNS_AF_INET6 = 2 };
enum dns_type_rr { DNS_RR_NONE = 0, DNS_RR_A = 1, DNS_RR_AAAA = 2, DNS_RR_SRV = 3 };
enum dns_type_lookup { DNS_LU_NONE = 0, DNS_LU_FILE = 1, DNS_LU_RESOLVE = 2 };
enum dns_result { DNS_RES_NONE = 0, DNS_RES_WEAK = 1, DNS_RES_STRONG = 2, DNS_RES_ABSOLUTE = 3 };
enum dns_fail {
	DNS_FAIL_NONE = 0,
	DNS_FAIL_HOST = 1,
	DNS_FAIL_PORT = 2,
	DNS_FAIL_IP_AF = 3,
	DNS_FAIL_RESOLVE = 4,
	DNS_FAIL_CONFIG = 5,
	DNS_FAIL_HOSTS_FILE = 6
};

/* One query. */
#define DNS_REQUEST_MAGIC 0xFCD22DB2
struct dns_request {
	uint32_t magic;
	char name[DNS_NAME_MAX + 1];
	uint16_t port;
	enum adns_port_rule port_rule;
	double ttl; /* configured */
	enum adns_ttl_rule ttl_rule;
	uint16_t priority; /* given to every A and AAAA record of the request */
	uint16_t weight;
};

/* One resolved record. */
#define DNS_ENTRY_MAGIC 0xF2121B63
struct dns_entry {
	uint32_t magic;
	char addr[DNS_NAME_MAX + 1]; /* address (A, AAAA) or target (SRV) */
	char name[DNS_NAME_MAX + 1]; /* the name asked for */
	uint32_t ttl;
	uint16_t x_rr; /* wire type: 1, 28 or 33 */
	uint16_t port;
	uint16_t priority;
	uint16_t weight;
	TAILQ_ENTRY(dns_entry) list;
};
TAILQ_HEAD(dns_entry_head, dns_entry);

/* The records of one name and record type. */
#define DNS_ENTRY_LIST_MAGIC 0x06533BB9
struct dns_entry_list {
	uint32_t magic;
	struct dns_entry_head entries;
	char name[DNS_NAME_MAX + 1];
	int len;
	int is_cacheable;
	enum dns_type_rr t_rr;
	double ttl; /* the first record's, DNS_SRV_TTL_INIT before */
	double tod; /* wall-clock expiry, on cached copies only */
};

/* The holder of the process-wide cache; `cache` exists while references do. */
#define DNS_SRV_CACHE_INSTANCE_MAGIC 0x3AD81C7C
struct dns_srv_cache;
struct dns_srv_cache_instance {
	uint32_t magic;
	struct dns_srv_cache *cache;
	size_t count;
	pthread_mutex_t lock;
	struct timespec ttl; /* monotonic time of the next compaction */
};
ZT_API extern struct dns_srv_cache_instance DNS_SRV_GLOBAL_CACHE;

/* Takes a reference (the first makes the cache) and runs a due compaction. */
ZT_API struct dns_srv_cache *dns_srv_cache_init(void);
/* Drops a reference; the last frees the cache and every key. */
ZT_API void dns_srv_cache_free(void);
/*
 * Copies a fresh answer for (request name, `el`'s record type) into `el` and returns the
 * number of records; 0 for a miss. Records carry the whole seconds left until expiry.
 */
ZT_API int dns_srv_cache_get(struct dns_srv_cache *cache, const struct dns_request *req,
			     struct dns_entry_list *el);
/* Stores a copy of a cacheable, non-empty list. */
ZT_API void dns_srv_cache_set(struct dns_srv_cache *cache, const struct dns_request *req,
			      const struct dns_entry_list *el);
/* Removes every expired key; returns how many. */
ZT_API size_t dns_srv_cache_compact(struct dns_srv_cache *cache);
/* The number of keys, read without locks. */
ZT_API size_t dns_srv_cache_size(struct dns_srv_cache *cache);

ZT_END_DECLS

#endif
