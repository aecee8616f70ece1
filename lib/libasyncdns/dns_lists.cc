// Response and entry lists, record-type conversions, TTL choice and the record log line.
#include <arpa/inet.h>
#include <arpa/nameser.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dns_search.h"
#include "host/zsl.h"
#include "zeltrop/zas.h"
#include "zeltrop/zsb.h"

namespace {

// Builds and frees the lists that a search fills, and holds the conversions and the TTL rule
// shared by parser, cache and search. A response list owns its responses, each of which embeds one
// entry list per record type, and the entry lists own their records. Records are appended at the
// tail with their strings copied, and the first one gives the list its TTL. The init functions
// overwrite without freeing, so a list in use has to go through its fini function first.
void CopyName(char *dst, const char *src)
{
	// Names are cut to the 1024 characters a record holds.
	snprintf(dst, DNS_NAME_MAX + 1, "%s", src);
}

}  // namespace

void dns_req_init(struct dns_request *req, const char *name, uint16_t port,
		  enum adns_port_rule port_rule, double ttl, enum adns_ttl_rule ttl_rule,
		  uint16_t priority, uint16_t weight)
{
	ZAS_check_nonzero(req);
	ZAS_check_nonzero(name);
	memset(req, 0, sizeof *req);
	req->magic = DNS_REQUEST_MAGIC;
	// A name too long for the request stops at the assertion; cutting it would search for a
	// different host.
	int ibprintf = snprintf(req->name, sizeof req->name, "%s", name);
	ZAS_assert_text(ibprintf >= 0 && ibprintf < (int)sizeof req->name,
			"ibprintf >= 0 && ibprintf < (int)sizeof req->name");
	req->port = port;
	req->port_rule = port_rule;
	req->ttl = ttl;
	req->ttl_rule = ttl_rule;
	req->priority = priority;
	req->weight = weight;
}

// The whole struct is zeroed before the name is copied, so name must not point into el itself.
void dns_el_init(struct dns_entry_list *el, enum dns_type_rr t_rr, const char *name)
{
	ZAS_check_nonzero(el);
	memset(el, 0, sizeof *el);
	el->magic = DNS_ENTRY_LIST_MAGIC;
	TAILQ_INIT(&el->entries);
	CopyName(el->name, name);
	el->is_cacheable = 1;
	el->t_rr = t_rr;
	el->ttl = DNS_SRV_TTL_INIT;
}

void dns_el_add_entry(struct dns_entry_list *el, const char *addr, double ttl, uint16_t x_rr,
		      uint16_t port, uint16_t priority, uint16_t weight, const char *name)
{
	ZAS_check_obj(el, DNS_ENTRY_LIST_MAGIC);
	auto *e = static_cast<struct dns_entry *>(calloc(1, sizeof(struct dns_entry)));
	ZAS_check_nonzero(e);
	e->magic = DNS_ENTRY_MAGIC;
	CopyName(e->addr, addr);
	CopyName(e->name, name);
	// Converting a double outside the range of uint32_t is undefined, so the value is clamped
	// first: NaN and -5 give 0, 2.9 gives 2, and 1e12 gives 4294967295.
	e->ttl = ttl <= 0 || std::isnan(ttl) ? 0
		 : ttl >= 4294967295.0       ? 4294967295u
					     : (uint32_t)ttl;
	e->x_rr = x_rr;
	e->port = port;
	e->priority = priority;
	e->weight = weight;
	// Later records do not change the list's TTL: 300 followed by 60 leaves it at 300.
	if (el->ttl == DNS_SRV_TTL_INIT)
		el->ttl = e->ttl;
	TAILQ_INSERT_TAIL(&el->entries, e, list);
	el->len++;
}

// Drops records from the tail until len remain, so the oldest ones survive; a len at or above the
// current one changes nothing. The list's TTL is left alone, which is why dns_parse_answer puts it
// back itself.
void dns_el_truncate(struct dns_entry_list *el, int len)
{
	ZAS_check_obj(el, DNS_ENTRY_LIST_MAGIC);
	ZAS_assert(len >= 0);
	while (el->len > len) {
		struct dns_entry *e = TAILQ_LAST(&el->entries, dns_entry_head);
		ZAS_check_obj(e, DNS_ENTRY_MAGIC);
		TAILQ_REMOVE(&el->entries, e, list);
		e->magic = 0;
		free(e);
		el->len--;
	}
}

// Frees the records but not el, and keeps its TTL and is_cacheable. Before refilling the list as
// new, call dns_el_init, or the first new record will not set the TTL.
void dns_el_fini(struct dns_entry_list *el)
{
	dns_el_truncate(el, 0);
}

void dns_rl_init(struct dns_response_list *rl)
{
	ZAS_check_nonzero(rl);
	memset(rl, 0, sizeof *rl);
	rl->magic = DNS_RESPONSE_LIST_MAGIC;
	TAILQ_INIT(&rl->responses);
}

// Each response is allocated on its own, so the returned pointer stays valid while more are
// appended, up to dns_rl_fini. SearchSrv depends on this when it adds targets while walking the
// main response's records.
struct dns_response *dns_rl_add_resp(struct dns_response_list *rl, const char *name,
				     enum adns_mode_rule mode)
{
	ZAS_check_obj(rl, DNS_RESPONSE_LIST_MAGIC);
	auto *resp = static_cast<struct dns_response *>(calloc(1, sizeof(struct dns_response)));
	ZAS_check_nonzero(resp);
	resp->magic = DNS_RESPONSE_MAGIC;
	CopyName(resp->name, name);
	resp->mode_rule = mode;
	resp->ttl = DNS_SRV_TTL_INIT;
	dns_el_init(&resp->el_a, DNS_RR_A, resp->name);
	dns_el_init(&resp->el_aaaa, DNS_RR_AAAA, resp->name);
	dns_el_init(&resp->el_srv, DNS_RR_SRV, resp->name);
	TAILQ_INSERT_TAIL(&rl->responses, resp, list);
	rl->len++;
	return resp;
}

void dns_rl_fini(struct dns_response_list *rl)
{
	ZAS_check_obj(rl, DNS_RESPONSE_LIST_MAGIC);
	// Each response is unlinked before it is freed, so the next TAILQ_FIRST never reads freed
	// memory. The list itself stays initialised and can be filled again.
	while (struct dns_response *resp = TAILQ_FIRST(&rl->responses)) {
		ZAS_check_obj(resp, DNS_RESPONSE_MAGIC);
		TAILQ_REMOVE(&rl->responses, resp, list);
		dns_el_fini(&resp->el_a);
		dns_el_fini(&resp->el_aaaa);
		dns_el_fini(&resp->el_srv);
		resp->magic = 0;
		free(resp);
	}
	rl->len = 0;
}

// The result points into resp and lives no longer than it does.
struct dns_entry_list *dns_resp_get_el(struct dns_response *resp, enum dns_type_rr t_rr)
{
	ZAS_check_obj(resp, DNS_RESPONSE_MAGIC);
	switch (t_rr) {
	case DNS_RR_A: return &resp->el_a;
	case DNS_RR_AAAA: return &resp->el_aaaa;
	case DNS_RR_SRV: return &resp->el_srv;
	case DNS_RR_NONE: ZAS_wrong("GOTO: RR was DNS_RR_NONE");
	}
	ZAS_wrong("GOTO: Unsupported T RR");
}

enum dns_type_af dns_xaf_to_taf(int xaf)
{
	switch (xaf) {
	case AF_UNSPEC: return DNS_AF_NONE;
	case AF_INET: return DNS_AF_INET;
	case AF_INET6: return DNS_AF_INET6;
	}
	ZAS_wrong("GOTO: Unsupported X AF");
}

enum dns_type_rr dns_taf_to_trr(enum dns_type_af taf)
{
	switch (taf) {
	case DNS_AF_NONE: return DNS_RR_NONE;
	case DNS_AF_INET: return DNS_RR_A;
	case DNS_AF_INET6: return DNS_RR_AAAA;
	}
	ZAS_wrong("GOTO: Unsupported T AF");
}

uint16_t dns_trr_to_xrr(enum dns_type_rr trr)
{
	switch (trr) {
	case DNS_RR_A: return ns_t_a;
	case DNS_RR_AAAA: return ns_t_aaaa;
	case DNS_RR_SRV: return ns_t_srv;
	case DNS_RR_NONE: ZAS_wrong("GOTO: DNS RR was 0");
	}
	ZAS_wrong("GOTO: Unsupported T RR");
}

// An SRV record names a host and has no address family, so callers must sort it out before asking,
// as dns_parse_answer does.
int dns_xrr_to_xaf(uint16_t xrr)
{
	switch (xrr) {
	case ns_t_a: return AF_INET;
	case ns_t_aaaa: return AF_INET6;
	case ns_t_srv: ZAS_wrong("GOTO: Cannot infer AF from SRV RR");
	}
	ZAS_wrong("GOTO: Unsupported X RR");
}

// With 10 configured and 300 from the record, FORCE gives 10, ABIDE 300, MORETHAN the larger 300
// and LESSTHAN the smaller 10. The configured value is thus a floor under MORETHAN and a ceiling
// under LESSTHAN.
double dns_pick_ttl(double configured, double dns, enum adns_ttl_rule rule)
{
	switch (rule) {
	case ADNS_TTL_FORCE: return configured;
	case ADNS_TTL_ABIDE: return dns;
	case ADNS_TTL_MORETHAN: return dns > configured ? dns : configured;
	case ADNS_TTL_LESSTHAN: return dns < configured ? dns : configured;
	default: ZAS_wrong("Unsupported ttl_rule");
	}
}

void dns_entry_log(const char *source, const char *addr, double ttl, uint16_t x_rr, uint16_t port,
		   uint16_t priority, uint16_t weight, const char *name)
{
	ZAS_assert_text(x_rr == ns_t_a || x_rr == ns_t_aaaa || x_rr == ns_t_srv,
			"x_rr == T_A || x_rr == T_AAAA || x_rr == T_SRV");
	zsb *sb = ZSB_new(nullptr, nullptr, 0, ZSB_GROWABLE);
	ZAS_check_nonzero(sb);
	ZSB_printf(sb, "Resolved %s ", source);
	ZSB_cat(sb, x_rr == ns_t_a ? "A " : x_rr == ns_t_aaaa ? "AAAA " : "SRV ");
	// Clamps before the cast, as an out-of-range double has no defined int value: 4294967295 logs
	// as 2147483647. The negated comparison also catches NaN, which becomes INT_MIN.
	const int whole = !(ttl > INT_MIN) ? INT_MIN : ttl >= INT_MAX ? INT_MAX : (int)ttl;
	ZSB_printf(sb, "from %s, addr: %s, ttl: %d", name, addr, whole);
	if (x_rr == ns_t_srv) {
		// The port is kept in network byte order, priority and weight in host order, so only the
		// port is converted.
		ZSB_printf(sb, ", port: %u, ", (unsigned)ntohs(port));
		ZSB_printf(sb, "pri: %u, ", (unsigned)priority);
		ZSB_printf(sb, "wgt: %u", (unsigned)weight);
	}
	ZAS_assert_text(ZSB_finish(sb) == 0, "ZSB_finish(zsb) == 0");
	ZSL(SLT_ADNS, 0, "libasyncdns: %s", ZSB_data(sb));
	ZSB_destroy(&sb);
}
