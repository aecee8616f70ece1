// One DNS search: requests, preferences, responses and the sources they consult.
#pragma once

#include <stdio.h>
#include <sys/queue.h>

#include "asyncdns/dns_cache.h"

#define DNS_GRADE(v) (1u << (v))
#define DNS_RESULT_WEAK DNS_GRADE(DNS_RES_WEAK)
#define DNS_RESULT_STRONG DNS_GRADE(DNS_RES_STRONG)
#define DNS_RESULT_ABSOLUTE DNS_GRADE(DNS_RES_ABSOLUTE)

// Members of a preference group: value v is a member when bit 1 << v is set.
struct dns_preference_group {
	uint32_t absolute;
	uint32_t strong;
	uint32_t weak;
};

#define DNS_PREFERENCE_MAGIC 0x573B2720
struct dns_preference {
	uint32_t magic;
	struct dns_preference_group group_af;      // dns_type_af
	struct dns_preference_group group_rr;      // dns_type_rr
	struct dns_preference_group group_lookup;  // dns_type_lookup
	enum adns_mode_rule mode_rule;
	enum adns_ipv_rule ipv_rule;
	enum adns_nsswitch_rule nsswitch_rule;
	enum adns_refresh_layer refresh_layer;
};

#define DNS_RESPONSE_MAGIC 0x5C0FC462
struct dns_response {
	uint32_t magic;
	char name[DNS_NAME_MAX + 1];
	struct dns_entry_list el_a;
	struct dns_entry_list el_aaaa;
	struct dns_entry_list el_srv;
	uint32_t result;  // DNS_GRADE(dns_result) bits
	uint32_t fail;    // DNS_GRADE(dns_fail) bits
	double ttl;       // DNS_SRV_TTL_INIT while unset
	enum adns_mode_rule mode_rule;
	TAILQ_ENTRY(dns_response) list;
};
TAILQ_HEAD(dns_response_head, dns_response);

#define DNS_RESPONSE_LIST_MAGIC 0x5CBD1601
// The first response is the searched name's; SRV targets' follow.
struct dns_response_list {
	uint32_t magic;
	struct dns_response_head responses;
	int len;
};

// Lists.
void dns_rl_init(struct dns_response_list *rl);
struct dns_response *dns_rl_add_resp(struct dns_response_list *rl, const char *name,
				     enum adns_mode_rule mode);
void dns_rl_fini(struct dns_response_list *rl);
struct dns_entry_list *dns_resp_get_el(struct dns_response *resp, enum dns_type_rr t_rr);
void dns_el_init(struct dns_entry_list *el, enum dns_type_rr t_rr, const char *name);
void dns_el_add_entry(struct dns_entry_list *el, const char *addr, double ttl, uint16_t x_rr,
		      uint16_t port, uint16_t priority, uint16_t weight, const char *name);
// Drops the entries after the first `len` (0 <= len).
void dns_el_truncate(struct dns_entry_list *el, int len);
void dns_el_fini(struct dns_entry_list *el);
void dns_req_init(struct dns_request *req, const char *name, uint16_t port,
		  enum adns_port_rule port_rule, double ttl, enum adns_ttl_rule ttl_rule,
		  uint16_t priority, uint16_t weight);

// Conversions; other inputs end the process.
enum dns_type_af dns_xaf_to_taf(int xaf);
enum dns_type_rr dns_taf_to_trr(enum dns_type_af taf);
uint16_t dns_trr_to_xrr(enum dns_type_rr trr);
int dns_xrr_to_xaf(uint16_t xrr);

double dns_pick_ttl(double configured, double dns, enum adns_ttl_rule rule);
void dns_entry_log(const char *source, const char *addr, double ttl, uint16_t x_rr, uint16_t port,
		   uint16_t priority, uint16_t weight, const char *name);

// Preferences, search.
void dns_pref_init(struct dns_preference *pref, enum adns_mode_rule mode, enum adns_ipv_rule ipv,
		   enum adns_nsswitch_rule nsswitch, enum adns_refresh_layer layer);
uint32_t dns_pref_grade(const struct dns_preference_group *group, unsigned value);
void dns_search(struct dns_response_list *rl, const char *name, uint16_t port, double ttl,
		const struct adns_rules *rules, enum adns_refresh_layer layer);
int dns_check_for_ip(const char *text, void *raw);

// Answer of one query: appends every A, AAAA and SRV record of `msg` to `el` (each with
// its own wire type) and returns how many it appended, or -1 for a message that cannot
// be parsed to its end (and then leaves `el` as it was).
int dns_parse_answer(const unsigned char *msg, int len, const struct dns_request *req,
		     struct dns_entry_list *el);

// Hosts file: AF_INET / AF_INET6 for a line naming `name` (raw address in `raw`, 16
// bytes), 0 for an address line without it, -1 at end of file.
int dns_local_addr(FILE *hosts, const char *name, void *raw);
// The name-service order of an open nsswitch file (never AUTO).
enum adns_nsswitch_rule dns_nsswitch_rule_of(FILE *nsswitch);
enum adns_nsswitch_rule update_nsswitch_config(void);
// A port number or service name as a port in network order; 0 when it gives none.
uint16_t port_from_service(const char *service);
