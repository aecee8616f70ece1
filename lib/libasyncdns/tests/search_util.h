// Helpers shared by the search and group tests.
#pragma once

#include <arpa/inet.h>

#include <sstream>
#include <string>

#include "dns_env.h"
#include "dns_search.h"

namespace adns_test {

// The result is filled by position, in the member order of adns_rules, which is not the parameter
// order: mode comes first here but is stored after port.
inline struct adns_rules Rules(enum adns_mode_rule mode, enum adns_ipv_rule ipv = ADNS_IPV_AUTO,
			       enum adns_ttl_rule ttl = ADNS_TTL_ABIDE,
			       enum adns_nsswitch_rule ns = ADNS_NSSWITCH_DNS_ONLY,
			       enum adns_port_rule port = ADNS_PORT_ABIDE)
{
	return {ADNS_RULES_MAGIC, ipv, ttl, port, mode, ADNS_UPDATE_IGNORE_ERROR, ns,
		ADNS_HASH_SOCKET};
}

inline std::string Entries(const struct dns_entry_list *el)
{
	std::string out;
	const struct dns_entry *e;
	TAILQ_FOREACH(e, &el->entries, list)
	{
		// The comma goes before every record but the first, so two records read like "a:80,b:80"
		// and an empty list gives an empty string.
		if (!out.empty())
			out += ",";
		out += std::string(e->addr) + ":" + std::to_string(ntohs(e->port));
	}
	return out;
}

// One line per response: name, mode, grades, failures, TTL and the records.
inline std::string Summary(struct dns_response_list *rl)
{
	std::ostringstream out;
	const struct dns_response *r;
	TAILQ_FOREACH(r, &rl->responses, list)
	{
		out << r->name << " mode=" << r->mode_rule << " res=" << r->result
		    << " fail=" << r->fail << " ttl=" << r->ttl;
		// A record type without entries leaves out its label too, so a response without records
		// ends after its TTL.
		if (r->el_a.len)
			out << " A=" << Entries(&r->el_a);
		if (r->el_aaaa.len)
			out << " AAAA=" << Entries(&r->el_aaaa);
		if (r->el_srv.len)
			out << " SRV=" << Entries(&r->el_srv);
		out << "\n";
	}
	return out.str();
}

inline std::string Search(const char *name, unsigned port, double ttl,
			  const struct adns_rules &rules,
			  enum adns_refresh_layer layer = ADNS_REFRESH__NONE)
{
	struct dns_response_list rl;
	dns_rl_init(&rl);
	dns_search(&rl, name, htons(static_cast<uint16_t>(port)), ttl, &rules, layer);
	// Summary copies the text out of the list, so it has to run before dns_rl_fini.
	std::string s = Summary(&rl);
	dns_rl_fini(&rl);
	return s;
}

}  // namespace adns_test
