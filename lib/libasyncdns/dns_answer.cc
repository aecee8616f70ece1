// The answer section of one resolver reply: every address and service record in it joins
// the queried type's list, whatever type was asked.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <cstdio>

#include "dns_search.h"
#include "zeltrop/zas.h"

namespace {

// A message that breaks off part-way is a failed query: the records read from it before
// the fault leave the list again, as does the TTL the first of them gave an empty list.
int Unparsed(struct dns_entry_list *el, int len_before, double ttl_before)
{
	dns_el_truncate(el, len_before);
	el->ttl = ttl_before;
	return -1;
}

}  // namespace

int dns_parse_answer(const unsigned char *msg, int len, const struct dns_request *req,
		     struct dns_entry_list *el)
{
	ZAS_check_obj(req, DNS_REQUEST_MAGIC);
	ZAS_check_obj(el, DNS_ENTRY_LIST_MAGIC);
	ns_msg handle;
	if (len < 0 || ns_initparse(msg, len, &handle) < 0)
		return -1;
	const int count = ns_msg_count(handle, ns_s_an);
	const int len_before = el->len;
	const double ttl_before = el->ttl;
	int appended = 0;
	for (int i = 0; i < count; i++) {
		ns_rr rr;
		if (ns_parserr(&handle, ns_s_an, i, &rr) < 0)
			return Unparsed(el, len_before, ttl_before);
		const uint16_t type = ns_rr_type(rr);
		const unsigned rdlen = ns_rr_rdlen(rr);
		const unsigned char *rdata = ns_rr_rdata(rr);
		char text[DNS_NAME_MAX + 1];
		uint16_t port = req->port, priority = req->priority, weight = req->weight;
		// Aliases and other types carry no address or service, and a record whose data
		// does not have its type's size is skipped rather than misread.
		if (type != ns_t_a && type != ns_t_aaaa && type != ns_t_srv)
			continue;
		if (type == ns_t_a || type == ns_t_aaaa) {
			if (rdlen != (type == ns_t_a ? 4u : 16u))
				continue;
			if (inet_ntop(dns_xrr_to_xaf(type), rdata, text, sizeof text) == nullptr)
				return Unparsed(el, len_before, ttl_before);
		} else {
			if (rdlen < 7)
				continue;
			priority = ns_get16(rdata);
			weight = ns_get16(rdata + 2);
			port = htons(ns_get16(rdata + 4));
			if (dn_expand(ns_msg_base(handle), rdata + rdlen, rdata + 6, text,
				      sizeof text) < 0)
				return Unparsed(el, len_before, ttl_before);
			// The resolver spells the root target (service not offered) as the
			// empty name; it is "." here, as the record writes it.
			if (text[0] == '\0')
				snprintf(text, sizeof text, ".");
		}
		// A TTL with the top bit set is no lifetime but a fault of the sender: it
		// counts as 0.
		const double ttl = ns_rr_ttl(rr) > 0x7FFFFFFFu ? 0 : ns_rr_ttl(rr);
		dns_el_add_entry(el, text, ttl, type, port, priority, weight, req->name);
		appended++;
	}
	// Only an answer read to its end is logged: its records are the ones kept.
	const struct dns_entry *e =
	    appended > 0 ? TAILQ_LAST(&el->entries, dns_entry_head) : nullptr;
	for (int i = 1; i < appended; i++)
		e = TAILQ_PREV(e, dns_entry_head, list);
	for (; e != nullptr; e = TAILQ_NEXT(e, list))
		dns_entry_log("fresh", e->addr, e->ttl, e->x_rr, e->port, e->priority, e->weight,
			      e->name);
	return appended;
}
