/*
 * Named DNS groups that stay fresh for their subscribers. A module forwards its
 * program's lifecycle events (ADNS_event), makes a group (ADNS_tag), configures it
 * (ADNS_config) and subscribes (ADNS_subscribe). While the program is warm and the group
 * has a host, a port and a subscriber, background workers resolve it again and again and
 * call every subscriber with the group's endpoint records and hints, on a worker thread
 * with the library lock and the program's temperature lock held: a callback copies what
 * it keeps and never calls back into this library.
 *
 * Ports are in network byte order; TTLs are seconds.
 */
#ifndef ASYNCDNS_ADNS_H
#define ASYNCDNS_ADNS_H

#include <stdint.h>

#include "host/zcl_types.h"
#include "hostport/endpoint_info.h"
#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

struct zcl;

/* In a rule set given to a configuration call, 0 (__NONE) leaves that rule unchanged. */
enum adns_ipv_rule {
	ADNS_IPV__NONE = 0,
	ADNS_IPV_AUTO = 1,
	ADNS_IPV_IPV4 = 2,
	ADNS_IPV_IPV6 = 3,
	ADNS_IPV_ALL = 4,
	ADNS_IPV__LAST = 5
};
/* Which TTL: the configured one, the DNS one, the larger, the smaller. */
enum adns_ttl_rule {
	ADNS_TTL__NONE = 0,
	ADNS_TTL_FORCE = 1,
	ADNS_TTL_ABIDE = 2,
	ADNS_TTL_MORETHAN = 3,
	ADNS_TTL_LESSTHAN = 4,
	ADNS_TTL__LAST = 5
};
/* The SRV record's port, or the configured one. */
enum adns_port_rule {
	ADNS_PORT__NONE = 0,
	ADNS_PORT_ABIDE = 1,
	ADNS_PORT_FORCE = 2,
	ADNS_PORT__LAST = 3
};
/* One endpoint for the name, one per address, SRV service, or decided by the answer. */
enum adns_mode_rule {
	ADNS_MODE__NONE = 0,
	ADNS_MODE_AUTO = 1,
	ADNS_MODE_HOST = 2,
	ADNS_MODE_DNS = 3,
	ADNS_MODE_SRV = 4,
	ADNS_MODE__LAST = 5
};
/* Whether an answer without records replaces the endpoints. */
enum adns_update_rule {
	ADNS_UPDATE__NONE = 0,
	ADNS_UPDATE_ALWAYS = 1,
	ADNS_UPDATE_IGNORE_EMPTY = 2,
	ADNS_UPDATE_IGNORE_ERROR = 3,
	ADNS_UPDATE__LAST = 4
};
/* Order of resolver and hosts file; AUTO follows the system's name-service order. */
enum adns_nsswitch_rule {
	ADNS_NSSWITCH__NONE = 0,
	ADNS_NSSWITCH_AUTO = 1,
	ADNS_NSSWITCH_DNS_ONLY = 2,
	ADNS_NSSWITCH_DNS_FIRST = 3,
	ADNS_NSSWITCH_FILES_ONLY = 4,
	ADNS_NSSWITCH_FILES_FIRST = 5,
	ADNS_NSSWITCH__LAST = 6
};
/* Identity of endpoint records: digest of the socket addresses or of the name. */
enum adns_hash_rule {
	ADNS_HASH__NONE = 0,
	ADNS_HASH_SOCKET = 1,
	ADNS_HASH_SERVICE = 2,
	ADNS_HASH__LAST = 3
};
/* Depth of a requested refresh: resolve again; past the answer cache; and report every
 * kept record UPDATED. */
enum adns_refresh_layer {
	ADNS_REFRESH__NONE = 0,
	ADNS_REFRESH_HOST = 1,
	ADNS_REFRESH_CACHE = 2,
	ADNS_REFRESH_INFO = 3,
	ADNS_REFRESH__LAST = 4
};

#define ADNS_RULES_MAGIC 0x88A6A2F0
struct adns_rules {
	uint32_t magic;
	enum adns_ipv_rule ipv;
	enum adns_ttl_rule ttl;
	enum adns_port_rule port;
	enum adns_mode_rule mode;
	enum adns_update_rule update;
	enum adns_nsswitch_rule nsswitch;
	enum adns_hash_rule hash;
};

enum adns_err {
	ADNS_ERR_NONE = 0,
	ADNS_ERR_NOTLOADED = 1, /* no program has the library loaded */
	ADNS_ERR_NOZCL = 2,     /* the program sent no LOAD, or was discarded */
	ADNS_ERR_NOTAG = 3,     /* the program has no group of that name */
	ADNS_ERR_BADHOST = 4,   /* empty, or longer than 1024 characters */
	ADNS_ERR_BADPORT = 5,   /* the service text gives no port */
	ADNS_ERR_BADTTL = 6     /* neither 0 nor at least 1 second */
};

/* LOAD, WARM, COLD and DISCARD of a program; other events are ignored. */
ZT_API void ADNS_event(struct zcl *zcl, enum zcl_event_e event);
/*
 * The program's defaults for groups made afterwards: a service (port number or name),
 * a TTL (0 keeps it), a rule set (0 fields keep theirs), hints (templates with their
 * magic are taken). A failing step leaves the earlier ones applied.
 */
ZT_API enum adns_err ADNS_config_default(struct zcl *zcl, const char *service, double ttl,
					 const struct adns_rules *rules,
					 const struct endpoint_hints *hints);
/* Makes the group from the program's defaults, or takes one more reference on it. */
ZT_API enum adns_err ADNS_tag(const char *tag, struct zcl *zcl);
/* Drops one reference; nothing when the library, program or group is not there. */
ZT_API void ADNS_untag(const char *tag, struct zcl *zcl);
/*
 * Changes the group (NULL host, service, rules or hints and TTL 0 keep theirs; `is_ssl`
 * always replaces; an UNSET verification keeps the current one) and arms it.
 */
ZT_API enum adns_err ADNS_config(const char *tag, struct zcl *zcl, const char *host,
				 const char *service, double ttl, const struct adns_rules *rules,
				 const struct endpoint_hints *hints, uint32_t is_ssl,
				 enum endpoint_ssl_verify_peer ssl_verify_peer);
/*
 * Queues an immediate refresh of a live group (HOST, CACHE or INFO); with `wait`, returns
 * after its next update pass (or when it stops being live, or the library stops).
 */
ZT_API enum adns_err ADNS_refresh(const char *tag, struct zcl *zcl, enum adns_refresh_layer layer,
				  int wait);
/* Adds (update_cb, priv) to the group's subscribers; the same pair may come twice. */
ZT_API enum adns_err ADNS_subscribe(const char *tag, struct zcl *zcl,
				    endpoint_update_cb_f *update_cb, void *priv);
/* Removes the first subscription with this callback and private pointer. */
ZT_API void ADNS_unsubscribe(const char *tag, struct zcl *zcl, endpoint_update_cb_f *update_cb,
			     void *priv);
/* A constant text for the code. */
ZT_API const char *ADNS_err(enum adns_err err);

ZT_END_DECLS

#endif
