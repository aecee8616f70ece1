// The livedns module's objects and the helpers its two files share.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "asyncdns/adns.h"
#include "host/host.h"
#include "hostport/endpoint_info.h"
#include "zmod_livedns_if.h"

#define LIVEDNS_DNS_GROUP_MAGIC 0x7BF98173
struct zmod_livedns_dns_group {
	unsigned magic;
	char *tag;  // "ADNS:<ZCL name>"
	struct zcl *zcl;
	enum endpoint_ssl_verify_peer ssl_verify_peer;
	// The library takes the TLS flag of every configuration call: the flag last given
	// is passed again by the setters that do not change it, so a TTL or a rule does not
	// turn an https group into plain HTTP.
	std::atomic<uint32_t> is_ssl;
	// Setters run on any task thread: the flag is read, passed to the library and (when
	// the library took the call) recorded under this lock, so that it always is the
	// flag the group has.
	std::mutex config_mtx;
};

#define LIVEDNS_MONITOR_MAGIC 0x5471891B
struct zmod_livedns_monitor {
	unsigned magic;
	char *dns_group;  // the subscribed tag, or NULL
	struct zcl *zcl;
	endpoint_update_cb_f *update_cb;
	pthread_mutex_t update_mtx;  // the copies and the TTL; taken by the library's worker
	struct endpoint_info_list info_list;
	std::atomic<double> ttl;
	// The tag record above and the library calls made with it: monitor methods run on any
	// task thread. Never taken by the callback, which runs under the library lock.
	pthread_mutex_t tag_mtx;
};

// The library value of a rule or layer ENUM; another value is a broken invariant.
int livedns_ipv_rule(ZCL_ENUM e);
int livedns_ttl_rule(ZCL_ENUM e);
int livedns_port_rule(ZCL_ENUM e);
int livedns_mode_rule(ZCL_ENUM e);
int livedns_update_rule(ZCL_ENUM e);
int livedns_nsswitch_rule(ZCL_ENUM e);
int livedns_hash_rule(ZCL_ENUM e);
int livedns_layer(ZCL_ENUM e);
