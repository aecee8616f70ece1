/*
 * Endpoint records: what the discovery libraries hand their subscribers. A producer
 * keeps one list per group; in each update pass it marks every record NEW, PRESENT,
 * UPDATED or REMOVED, calls the subscribers with the list and the group's hints, then
 * frees the REMOVED records and clears every state.
 */
#ifndef HOSTPORT_ENDPOINT_INFO_H
#define HOSTPORT_ENDPOINT_INFO_H

#include <stdint.h>
#include <sys/queue.h>

#include "host/backend.h"
#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

struct suckaddr;

enum endpoint_info_state {
	ENDPOINT_INFO__NONE = 0,
	ENDPOINT_INFO_NEW = 1,     /* first seen in this pass */
	ENDPOINT_INFO_PRESENT = 2, /* seen again, unchanged */
	ENDPOINT_INFO_UPDATED = 3, /* seen again with changed addresses, or refreshed by request */
	ENDPOINT_INFO_REMOVED = 4, /* gone; the producer frees it after the pass */
	ENDPOINT_INFO__LAST = 5
};

enum endpoint_ssl_verify_peer {
	ENDPOINT_SSL_VERIFY_PEER_UNSET = 0, /* the consumer's default */
	ENDPOINT_SSL_VERIFY_PEER_TRUE = 1,
	ENDPOINT_SSL_VERIFY_PEER_FALSE = 2
};

#define ENDPOINT_INFO_MAGIC 0x33EF7D1E
#define ENDPOINT_INFO_HASH_LEN 32

/* One endpoint. It owns every pointer's target. */
struct endpoint_info {
	uint32_t magic;
	uint32_t is_ssl;
	enum endpoint_ssl_verify_peer ssl_verify_peer;
	char *be_name;
	char *host;
	char *addr_a;    /* IPv4 address text */
	char *addr_aaaa; /* IPv6 address text */
	struct suckaddr *zsa4;
	struct suckaddr *zsa6;
	TAILQ_ENTRY(endpoint_info) list;
	enum endpoint_info_state state;
	uint16_t priority;
	uint16_t weight;
	/* identity across passes, compared byte for byte */
	unsigned char hash[ENDPOINT_INFO_HASH_LEN];
};

TAILQ_HEAD(endpoint_info_head, endpoint_info);

#define ENDPOINT_INFO_LIST_MAGIC 0x3911F4BA
/*
 * The records of one group, in the order they were appended. During a pass each
 * counter is the number of records in that state; between passes all are 0.
 */
struct endpoint_info_list {
	uint32_t magic;
	struct endpoint_info_head head;
	uint32_t n_new;
	uint32_t n_present;
	uint32_t n_updated;
	uint32_t n_removed;
};

#define ENDPOINT_HINTS_MAGIC 0xB964C6ED
/* What a group passes beside its list; the templates count only with their magic. */
struct endpoint_hints {
	uint32_t magic;
	struct backend backend;
	struct zrt_backend_probe probe;
	const char *host; /* the group's host name, not owned */
	double ttl;       /* seconds until the group's next refresh */
};

/* Called once per pass; reads the list and hints during the call only. */
typedef void endpoint_update_cb_f(struct endpoint_info_list *list, struct endpoint_hints *hints,
				  void *priv);

/*
 * A new record in state NONE on no list: copies of the four texts (NULL stays NULL);
 * takes over *zsa4 and *zsa6 (malloc'ed, either may be NULL) and sets both to NULL.
 * `hash` (32 bytes) and both address pointers must be given.
 */
ZT_API struct endpoint_info *endpoint_info_alloc(const char *addr_a, const char *addr_aaaa,
						 struct suckaddr **zsa4, struct suckaddr **zsa6,
						 uint16_t priority, uint16_t weight,
						 const unsigned char *hash, const char *host,
						 const char *be_name, uint32_t is_ssl,
						 enum endpoint_ssl_verify_peer ssl_verify_peer);
/* Frees the record and what it owns, and sets *infop to NULL. Unlink it first. */
ZT_API void endpoint_info_free(struct endpoint_info **infop);
/* Stores the state (NEW to REMOVED) and counts it; clear an earlier state first. */
ZT_API void endpoint_info_state_set(struct endpoint_info_list *list, struct endpoint_info *info,
				    enum endpoint_info_state state);
/* Uncounts the record's state (NEW to REMOVED) and sets it to NONE. */
ZT_API void endpoint_info_state_clear(struct endpoint_info_list *list, struct endpoint_info *info);
/*
 * Splits "[http://|https://]host[:port][/path]" (an IPv6 host in brackets) into new
 * host and port texts the caller frees; the port is the scheme's ("80", "443") when the
 * text names none, NULL without a scheme. *host and *port must be NULL on entry; the
 * port text is not checked.
 */
ZT_API void endpoint_parse_host(const char *text, char **host, char **port, uint32_t *is_ssl);

ZT_END_DECLS

#endif
