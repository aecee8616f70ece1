// One search: the name as an IP literal, the answer cache, the hosts file and the
// resolver, in the order the group's rules prefer, and SRV targets as requests of their
// own.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <cstring>
#include <initializer_list>
#include <functional>

#include "dns_search.h"
#include "host/params.h"
#include "zeltrop/zas.h"

namespace {

// Answers a request by trying sources in turn and grading what they yield. SearchMain appends a
// response, then tries the name as an address, the cache, and the lookups that the preference
// allows. Preferences are bit sets of record types, address families and lookups, each split into
// absolute, strong and weak; Walk runs them and the grade of each success is added to
// resp->result. Settle then fixes an automatic mode, drops less preferred records and searches SRV
// targets through SearchMain again. Fresh lists go to the cache last, and failures stay behind as
// bits in resp->fail.
constexpr uint32_t Bit(unsigned v)
{
	return 1u << v;
}

// Runs the group's members: only the lowest absolute one when there is one; otherwise the
// strong ones in ascending order, then, while the response has no grade yet, the weak ones.
void Walk(const struct dns_preference_group &group, const struct dns_response *resp,
	  const std::function<void(unsigned member, uint32_t grade)> &run)
{
	if (group.absolute != 0) {
		run(static_cast<unsigned>(__builtin_ctz(group.absolute)), DNS_RESULT_ABSOLUTE);
		return;
	}
	// Members are bit positions, so values must stay below 32, as Bit also requires.
	for (unsigned v = 0; v < 32; v++)
		if (group.strong & Bit(v))
			run(v, DNS_RESULT_STRONG);
	// Tested once, before the weak loop, so a hit among the weak members does not stop the rest:
	// ADNS_MODE_AUTO with ADNS_IPV_ALL asks for A, AAAA and SRV even when the first one answers.
	if (resp->result != 0)
		return;
	for (unsigned v = 0; v < 32; v++)
		if (group.weak & Bit(v))
			run(v, DNS_RESULT_WEAK);
}

void Settle(struct dns_response_list *rl, const struct dns_request *req,
	    struct dns_preference *pref, struct dns_response *resp, struct dns_srv_cache *cache);

// Chooses the mode from what was found: an SRV record wins, more than one record in an address
// list means DNS, and a single A or AAAA means HOST unless ADNS_IPV_ALL asks for both families.
void DetectMode(struct dns_preference *pref, struct dns_response *resp)
{
	ZAS_assert_text(resp->mode_rule == ADNS_MODE_AUTO, "resp->mode_rule == ADNS_MODE_AUTO");
	if (resp->el_srv.len > 0)
		resp->mode_rule = ADNS_MODE_SRV;
	else if (resp->el_a.len > 1 || resp->el_aaaa.len > 1)
		resp->mode_rule = ADNS_MODE_DNS;
	else if (resp->el_a.len == 1 || resp->el_aaaa.len == 1)
		resp->mode_rule = pref->ipv_rule == ADNS_IPV_ALL ? ADNS_MODE_DNS : ADNS_MODE_HOST;
	else
		return;
	// The arguments are passed by value, so pref can be cleared and rebuilt from its own rules.
	dns_pref_init(pref, resp->mode_rule, pref->ipv_rule, pref->nsswitch_rule,
		      pref->refresh_layer);
	// The automatic mode graded everything weak, so the grades are worked out again under the new
	// preference. A single A record under ADNS_IPV_AUTO becomes HOST and its grade goes from weak
	// to strong.
	resp->result = 0;
	for (enum dns_type_rr t : {DNS_RR_A, DNS_RR_AAAA, DNS_RR_SRV})
		if (dns_resp_get_el(resp, t)->len > 0)
			resp->result |= dns_pref_grade(&pref->group_rr, t);
}

// Empties the lists of weak types once a strong one has answered. With IPv4 preferred, a host
// having both A and AAAA keeps only A; with AAAA alone nothing is strong and it stays. An emptied
// list is then neither cached nor counted in the response's TTL.
void Prune(const struct dns_preference *pref, struct dns_response *resp)
{
	ZAS_assert_text(resp->mode_rule == ADNS_MODE_DNS, "resp->mode_rule == ADNS_MODE_DNS");
	if (!(resp->result & DNS_RESULT_STRONG))
		return;
	for (enum dns_type_rr t : {DNS_RR_A, DNS_RR_AAAA, DNS_RR_SRV}) {
		struct dns_entry_list *el = dns_resp_get_el(resp, t);
		if (el->len > 0 && (pref->group_rr.weak & Bit(t)))
			dns_el_fini(el);
	}
}

// Takes the lowest TTL over the lists that hold records, each after the TTL rule: A 300 and AAAA
// 60 under LESSTHAN 120 give 120 and 60, so 60. A lower value already taken from SRV targets
// stays. It has to follow Settle, so that pruned lists do not count.
void PickRespTtl(const struct dns_request *req, struct dns_response *resp)
{
	for (enum dns_type_rr t : {DNS_RR_A, DNS_RR_AAAA, DNS_RR_SRV}) {
		const struct dns_entry_list *el = dns_resp_get_el(resp, t);
		if (el->len == 0)
			continue;
		const double ttl = dns_pick_ttl(req->ttl, el->ttl, req->ttl_rule);
		ZAS_assert_text(ttl != DNS_SRV_TTL_INIT, "ttl != DNS_SRV_TTL_INIT");
		if (resp->ttl == DNS_SRV_TTL_INIT || ttl < resp->ttl)
			resp->ttl = ttl;
	}
}

// Declared early because the calls form a loop: SearchMain reaches SearchSrv through Settle, and
// SearchSrv calls SearchMain for each target.
struct dns_response *SearchMain(struct dns_response_list *rl, const struct dns_request *req,
				struct dns_preference *pref, struct dns_srv_cache *cache);

void SearchSrv(struct dns_response_list *rl, const struct dns_request *req,
	       const struct dns_preference *pref, struct dns_response *main,
	       struct dns_srv_cache *cache)
{
	ZAS_assert_text(main->mode_rule == ADNS_MODE_SRV, "resp->mode_rule == ADNS_MODE_SRV");
	struct dns_entry *e;
	TAILQ_FOREACH(e, &main->el_srv.entries, list)
	{
		if (strcmp(e->addr, ".") == 0)
			continue;
		// A forced port or a record without one falls back to the request's port. SearchMain has
		// already turned away a request with port 0, so no target can fail for that reason.
		const uint16_t port =
		    req->port_rule == ADNS_PORT_FORCE || e->port == 0 ? req->port : e->port;
		struct dns_request sub;
		dns_req_init(&sub, e->addr, port, req->port_rule, req->ttl, req->ttl_rule,
			     e->priority, e->weight);
		struct dns_preference sub_pref;
		// HOST mode queries addresses only and is not detected again, so a target never leads to
		// another SRV search and the recursion ends after one level.
		dns_pref_init(&sub_pref, ADNS_MODE_HOST, pref->ipv_rule, pref->nsswitch_rule,
			      pref->refresh_layer);
		struct dns_response *target = SearchMain(rl, &sub, &sub_pref, cache);
		// The SRV list by itself is graded weak; a strong or absolute grade can only come from a
		// target that resolved.
		main->result |= target->result;
		if (target->ttl != DNS_SRV_TTL_INIT &&
		    (main->ttl == DNS_SRV_TTL_INIT || target->ttl < main->ttl))
			main->ttl = target->ttl;
	}
}

void Settle(struct dns_response_list *rl, const struct dns_request *req,
	    struct dns_preference *pref, struct dns_response *resp, struct dns_srv_cache *cache)
{
	if (resp->mode_rule == ADNS_MODE_AUTO)
		DetectMode(pref, resp);
	if (resp->mode_rule == ADNS_MODE_DNS)
		Prune(pref, resp);
	if (resp->mode_rule == ADNS_MODE_SRV)
		SearchSrv(rl, req, pref, resp, cache);
}

// Returns true when the name is an address literal, even one of an unwanted family. That case sets
// a fail bit, so SearchMain stops there and does not look the literal up as a host name.
bool FromIp(const struct dns_request *req, const struct dns_preference *pref,
	    struct dns_response *resp)
{
	const int af = dns_check_for_ip(req->name, nullptr);
	if (af == 0)
		return false;
	const enum dns_type_af taf = dns_xaf_to_taf(af);
	const uint32_t grade = dns_pref_grade(&pref->group_af, taf);
	if (grade == 0) {
		resp->fail |= Bit(DNS_FAIL_IP_AF);
		return true;
	}
	resp->result |= grade;
	const enum dns_type_rr trr = dns_taf_to_trr(taf);
	const uint16_t x_rr = dns_trr_to_xrr(trr);
	dns_el_add_entry(dns_resp_get_el(resp, trr), req->name, req->ttl, x_rr, req->port,
			 req->priority, req->weight, req->name);
	dns_entry_log("ip", req->name, req->ttl, x_rr, req->port, req->priority, req->weight,
		      req->name);
	return true;
}

// Any refresh layer other than NONE and HOST passes the cache by, so that the search gets new
// data. A weak-only hit also returns true; SearchMain decides whether it is good enough.
bool FromCache(const struct dns_request *req, const struct dns_preference *pref,
	       struct dns_response *resp, struct dns_srv_cache *cache)
{
	if (pref->refresh_layer != ADNS_REFRESH__NONE && pref->refresh_layer != ADNS_REFRESH_HOST)
		return false;
	ZAS_assert_text(resp->result == 0, "(resp->result) == 0");
	Walk(pref->group_rr, resp, [&](unsigned member, uint32_t grade) {
		auto t = static_cast<enum dns_type_rr>(member);
		if (dns_srv_cache_get(cache, req, dns_resp_get_el(resp, t)) > 0)
			resp->result |= grade;
	});
	return resp->result != 0;
}

int ResolveType(const struct dns_request *req, struct dns_entry_list *el, res_state state)
{
	// A DNS message over TCP has a 16-bit length, so 65535 bytes hold the longest one.
	unsigned char answer[65535];
	memset(answer, 0, sizeof answer);
	const int n =
	    res_nsearch(state, req->name, ns_c_in, dns_trr_to_xrr(el->t_rr), answer, sizeof answer);
	// A name that does not exist or has no such record is an empty answer, not a failure; other
	// resolver errors return -1 and set DNS_FAIL_RESOLVE.
	if (n < 0)
		return state->res_h_errno == HOST_NOT_FOUND || state->res_h_errno == NO_DATA ? 0
											     : -1;
	if (n == 0)
		return 0;
	return dns_parse_answer(answer, n, req, el);
}

void Resolve(const struct dns_request *req, const struct dns_preference *pref,
	     struct dns_response *resp)
{
	// The resolver state belongs to this call, so concurrent searches share none of it.
	struct __res_state state;
	memset(&state, 0, sizeof state);
	if (res_ninit(&state) != 0) {
		res_nclose(&state);
		resp->fail |= Bit(DNS_FAIL_CONFIG);
		return;
	}
	Walk(pref->group_rr, resp, [&](unsigned member, uint32_t grade) {
		struct dns_entry_list *el =
		    dns_resp_get_el(resp, static_cast<enum dns_type_rr>(member));
		const int r = ResolveType(req, el, &state);
		if (r < 0) {
			resp->fail |= Bit(DNS_FAIL_RESOLVE);
			// With DNS_FIRST the hosts file may still fill this list after the failed query;
			// clearing the flag keeps such a stopgap out of the cache.
			el->is_cacheable = 0;
		} else if (r > 0) {
			resp->result |= grade;
		}
	});
	res_nclose(&state);
}

// Collects every matching hosts line whose family is wanted. dns_local_addr reads on from the
// current position and gives the family for a match, 0 for an address line without the name and -1
// at the end, so 0 means carry on. SRV mode has nothing to find here.
void LocalSearch(const struct dns_request *req, const struct dns_preference *pref,
		 struct dns_response *resp)
{
	if (pref->mode_rule == ADNS_MODE_SRV)
		return;
	FILE *hosts = fopen("/etc/hosts", "re");
	if (hosts == nullptr)
		return;
	unsigned char raw[sizeof(struct in6_addr)];
	int af;
	while ((af = dns_local_addr(hosts, req->name, raw)) != -1) {
		if (af == 0)
			continue;
		char text[DNS_NAME_MAX + 1];
		// Writing the address back from its bytes gives one spelling for equal addresses:
		// 0:0:0:0:0:0:0:1 becomes ::1.
		if (inet_ntop(af, raw, text, sizeof text) == nullptr) {
			resp->fail |= Bit(DNS_FAIL_HOSTS_FILE);
			break;
		}
		const enum dns_type_af taf = dns_xaf_to_taf(af);
		const uint32_t grade = dns_pref_grade(&pref->group_af, taf);
		if (grade == 0)
			continue;
		resp->result |= grade;
		const enum dns_type_rr trr = dns_taf_to_trr(taf);
		const uint16_t x_rr = dns_trr_to_xrr(trr);
		// The hosts file states no lifetime, so the TTL is 0: ABIDE keeps it at 0, while MORETHAN
		// raises it to a positive configured value.
		dns_el_add_entry(dns_resp_get_el(resp, trr), text, 0, x_rr, req->port,
				 req->priority, req->weight, req->name);
		dns_entry_log("local", text, 0, x_rr, req->port, req->priority, req->weight,
			      req->name);
	}
	fclose(hosts);
}

// The response is appended before any check, so a rejected request leaves one too, with its fail
// bit set. It also stands ahead of the responses for its SRV targets.
struct dns_response *SearchMain(struct dns_response_list *rl, const struct dns_request *req,
				struct dns_preference *pref, struct dns_srv_cache *cache)
{
	struct dns_response *resp = dns_rl_add_resp(rl, req->name, pref->mode_rule);
	const size_t len = strlen(req->name);
	if (len == 0 || len > DNS_NAME_MAX) {
		resp->fail |= Bit(DNS_FAIL_HOST);
		return resp;
	}
	if (req->port == 0) {
		resp->fail |= Bit(DNS_FAIL_PORT);
		return resp;
	}
	FromIp(req, pref, resp);
	if (resp->result != 0 || resp->fail != 0) {
		resp->mode_rule = ADNS_MODE_HOST;
		PickRespTtl(req, resp);
		return resp;
	}
	if (FromCache(req, pref, resp, cache)) {
		Settle(rl, req, pref, resp, cache);
		// A cached answer suffices only with a strong or absolute grade. For SRV that means at
		// least one target gave an address; for DNS mode, that the preferred type was cached.
		if (resp->result & (DNS_RESULT_STRONG | DNS_RESULT_ABSOLUTE)) {
			PickRespTtl(req, resp);
			return resp;
		}
		// Cached SRV records without a usable target are dropped so that the lookup starts afresh.
		// Emptying alone would keep the old TTL and the cleared is_cacheable, hence the new init;
		// the zeroed result lets the weak members run again.
		if (resp->mode_rule == ADNS_MODE_SRV) {
			dns_el_fini(&resp->el_srv);
			dns_el_init(&resp->el_srv, DNS_RR_SRV, resp->name);
			resp->result = 0;
		}
	}
	// The second source runs only while there is no grade: under FILES_FIRST the resolver is asked
	// only when neither the cache nor the hosts file gave anything.
	Walk(pref->group_lookup, resp, [&](unsigned member, uint32_t) {
		switch (member) {
		case DNS_LU_FILE: LocalSearch(req, pref, resp); break;
		case DNS_LU_RESOLVE: Resolve(req, pref, resp); break;
		default: ZAS_wrong("GOTO: Unsupported lookup type");
		}
	});
	if (resp->result == 0)
		return resp;
	Settle(rl, req, pref, resp, cache);
	// Comes after Settle so that pruned lists are empty and skipped. Lists copied from the cache
	// have is_cacheable cleared and are skipped too, and SRV targets were stored by their own
	// SearchMain.
	for (enum dns_type_rr t : {DNS_RR_A, DNS_RR_AAAA, DNS_RR_SRV}) {
		const struct dns_entry_list *el = dns_resp_get_el(resp, t);
		if (el->is_cacheable && el->len > 0)
			dns_srv_cache_set(cache, req, el);
	}
	PickRespTtl(req, resp);
	return resp;
}

}  // namespace

// Gives the highest class that contains the value, or 0 when the value is not wanted: FromIp then
// fails the search, LocalSearch passes over the line.
uint32_t dns_pref_grade(const struct dns_preference_group *group, unsigned value)
{
	if (group->absolute & Bit(value))
		return DNS_RESULT_ABSOLUTE;
	if (group->strong & Bit(value))
		return DNS_RESULT_STRONG;
	if (group->weak & Bit(value))
		return DNS_RESULT_WEAK;
	return 0;
}

// Turns the rules into the three bit-set groups. DNS mode with ADNS_IPV_AUTO and prefer_ipv6 set
// makes AAAA strong and A weak, so Resolve asks for A only when AAAA gives nothing.
void dns_pref_init(struct dns_preference *pref, enum adns_mode_rule mode, enum adns_ipv_rule ipv,
		   enum adns_nsswitch_rule nsswitch, enum adns_refresh_layer layer)
{
	ZAS_check_nonzero(pref);
	ZAS_check_nonzero(cache_param);
	memset(pref, 0, sizeof *pref);
	pref->magic = DNS_PREFERENCE_MAGIC;
	pref->mode_rule = mode;
	pref->ipv_rule = ipv;
	pref->nsswitch_rule = nsswitch;
	pref->refresh_layer = layer;
	struct dns_preference_group &rr = pref->group_rr, &af = pref->group_af;
	const uint32_t a = Bit(DNS_RR_A), aaaa = Bit(DNS_RR_AAAA), srv = Bit(DNS_RR_SRV);
	const uint32_t inet = Bit(DNS_AF_INET), inet6 = Bit(DNS_AF_INET6);
	switch (mode) {
	case ADNS_MODE_HOST:
	case ADNS_MODE_DNS: rr.strong = a | aaaa; break;
	case ADNS_MODE_SRV: rr.weak = srv; break;
	case ADNS_MODE_AUTO: rr.weak = a | aaaa | srv; break;
	default: ZAS_wrong("GOTO: Unsupported DNS mode_rule!");
	}
	switch (ipv) {
	case ADNS_IPV_AUTO:
		if (mode == ADNS_MODE_DNS) {
			const bool v6 = cache_param->prefer_ipv6 != 0;
			af.strong = v6 ? inet6 : inet;
			af.weak = v6 ? inet : inet6;
			rr.strong = v6 ? aaaa : a;
			rr.weak = v6 ? a : aaaa;
			break;
		}
		// Outside DNS mode ADNS_IPV_AUTO has no favourite family and accepts both alike.
		[[fallthrough]];
	case ADNS_IPV_ALL: af.strong = inet | inet6; break;
	// A single family removes the other's record type from the set the mode chose: HOST keeps only
	// A as strong, AUTO keeps A and SRV as weak. The SRV bit stays, as its targets are filtered by
	// their own preference.
	case ADNS_IPV_IPV4:
		af.absolute = inet;
		rr.strong &= ~aaaa;
		rr.weak &= ~aaaa;
		break;
	case ADNS_IPV_IPV6:
		af.absolute = inet6;
		rr.strong &= ~a;
		rr.weak &= ~a;
		break;
	default: ZAS_wrong("GOTO: Unsupported DNS ipv_rule!");
	}
	struct dns_preference_group &lu = pref->group_lookup;
	const uint32_t file = Bit(DNS_LU_FILE), resolve = Bit(DNS_LU_RESOLVE);
	switch (nsswitch) {
	// An absolute member is the only one Walk runs, so the other source is not tried even when
	// this one finds nothing.
	case ADNS_NSSWITCH_DNS_ONLY: lu.absolute = resolve; break;
	case ADNS_NSSWITCH_DNS_FIRST:
		lu.strong = resolve;
		lu.weak = file;
		break;
	case ADNS_NSSWITCH_FILES_ONLY: lu.absolute = file; break;
	case ADNS_NSSWITCH_FILES_FIRST:
		lu.strong = file;
		lu.weak = resolve;
		break;
	default: ZAS_wrong("GOTO: Unsupported nsswitch_rule!");
	}
}

// Appends to rl, which the caller must have initialised and later empties with dns_rl_fini. The
// cache reference is held for the whole search, SRV targets included, so the cache cannot be freed
// under it.
void dns_search(struct dns_response_list *rl, const char *name, uint16_t port, double ttl,
		const struct adns_rules *rules, enum adns_refresh_layer layer)
{
	ZAS_check_obj(rl, DNS_RESPONSE_LIST_MAGIC);
	ZAS_check_obj(rules, ADNS_RULES_MAGIC);
	struct dns_srv_cache *cache = dns_srv_cache_init();
	struct dns_request req;
	dns_req_init(&req, name, port, rules->port, ttl, rules->ttl, 1, 1);
	struct dns_preference pref;
	dns_pref_init(&pref, rules->mode, rules->ipv, rules->nsswitch, layer);
	SearchMain(rl, &req, &pref, cache);
	dns_srv_cache_free();
}
