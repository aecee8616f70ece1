// A search: a host and service become the addresses to connect to, through the answer
// cache, the hosts file and DNS in the configured order, with SRV records expanded.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "goto_dns.h"
#include "host/zsc.h"
#include "zeltrop/zas.h"
#include "zeltrop/ztim.h"

namespace {

// Up to ten workers of every program count at once.
void Count(uint64_t *counter)
{
	__atomic_fetch_add(counter, 1, __ATOMIC_RELAXED);
}

// The service's port in network order; 0 when it has none.
uint16_t ServicePort(const char *service)
{
	if (service == nullptr)
		return 0;
	// A number is read here as getaddrinfo reads it (strtoul over the whole text), but
	// one above 65535 is refused where getaddrinfo would keep its low 16 bits and connect
	// elsewhere; and it costs nothing, where getaddrinfo would cost as much as a cached
	// answer.
	char *end = nullptr;
	errno = 0;
	const unsigned long number = strtoul(service, &end, 10);
	if (end != service && *end == '\0')
		return errno == 0 && number <= 65535 ? htons(static_cast<uint16_t>(number)) : 0;
	struct addrinfo hints;
	memset(&hints, 0, sizeof hints);
	struct addrinfo *res = nullptr;
	if (getaddrinfo(nullptr, service, &hints, &res) != 0 || res == nullptr)
		return 0;
	uint16_t port = 0;
	if (res->ai_family == AF_INET)
		port = reinterpret_cast<const struct sockaddr_in *>(res->ai_addr)->sin_port;
	else if (res->ai_family == AF_INET6)
		port = reinterpret_cast<const struct sockaddr_in6 *>(res->ai_addr)->sin6_port;
	freeaddrinfo(res);
	return port;
}

bool Wanted(int af, uint16_t type)
{
	return (type == DNS_TYPE_A && af != AF_INET6) || (type == DNS_TYPE_AAAA && af != AF_INET);
}

// Makes room for `more` entries beyond those in use.
struct dns_response *Reserve(struct dns_response *r, size_t *room, size_t more)
{
	if (r->len + more <= *room)
		return r;
	*room = r->len + more;
	return dns_response_expand(*room, r);
}

// Whole seconds an answer whose first record has `first_ttl` is kept for.
unsigned CacheSeconds(const char *ttl_rule, uint32_t first_ttl, double t)
{
	double c = first_ttl;
	if ((strcmp(ttl_rule, "force") == 0 || strcmp(ttl_rule, "morethan") == 0) && t > c)
		c = t;
	if (!(c >= 1))
		return 0;
	return c >= static_cast<double>(UINT_MAX) ? UINT_MAX : static_cast<unsigned>(c);
}

}  // namespace

struct dns_response *dns_cache_or_query(struct dns_srv_cache *cache, const char *name,
					const char *ttl_rule, int *status,
					enum dns_nsswitch_conf order, double ttl)
{
	ZAS_check_nonzero(status);
	struct dns_response *copy = dns_srv_cache_get(cache, name);
	if (copy != nullptr) {
		ZAS_assert(copy->len >= 1);
		const uint32_t first_ttl = copy->entries[0].ttl;
		const double t = dns_ttl_by_rule(ttl_rule, first_ttl, ttl);
		// Kept longer than this caller's rule allows: looked up again.
		if (copy->tod <= ZTIM_real() + t) {
			// The stored TTL is the storing caller's rule's (0 for one that resolves
			// once); a domain refreshes by the TTL it gets, so it gets its own.
			copy->ttl = dns_ttl_by_rule(ttl_rule, first_ttl != 0 ? first_ttl : 1, ttl);
			Count(&ZSC_C_main->goto_dns_cache_hits);
			return copy;
		}
		dns_response_free(copy);
	}
	Count(&ZSC_C_main->goto_dns_lookups);
	struct dns_response *r = nullptr;
	switch (order) {
	case FILE_ONLY: r = dns_local_search(name); break;
	case FILE_FIRST:
		r = dns_local_search(name);
		if (r == nullptr)
			r = dns_query(name, status);
		break;
	case NO_FILE: r = dns_query(name, status); break;
	case FILE_SECOND:
		r = dns_query(name, status);
		if (r == nullptr)
			r = dns_local_search(name);
		break;
	default: ZAS_wrong("unknown lookup order");
	}
	if (r == nullptr) {
		Count(&ZSC_C_main->goto_dns_lookup_fails);
		return nullptr;
	}
	ZAS_assert(r->len >= 1);
	const uint32_t first_ttl = r->entries[0].ttl;
	const double d = first_ttl != 0 ? first_ttl : 1;
	r->ttl = dns_ttl_by_rule(ttl_rule, d, ttl);
	r->tod = ZTIM_real() + r->ttl;
	const unsigned seconds = CacheSeconds(ttl_rule, first_ttl, ttl);
	if (seconds > 0) {
		struct dns_response *stored = dns_response_clone(r);
		dns_srv_cache_set(cache, stored->name, stored, seconds);
	}
	return r;
}

struct dns_response *dns_search(const char *name, int af, const char *service, int *status,
				const char *ttl_rule, enum dns_nsswitch_conf order,
				const char *port_rule, double ttl)
{
	return dns_search_bounded(name, af, service, status, ttl_rule, order, port_rule, ttl,
				  DNS_SEARCH_MAX_ENTRIES);
}

struct dns_response *dns_search_bounded(const char *name, int af, const char *service, int *status,
					const char *ttl_rule, enum dns_nsswitch_conf order,
					const char *port_rule, double ttl, size_t max_entries)
{
	ZAS_assert(max_entries >= 1);
	ZAS_check_nonzero(status);
	ZAS_assert_text(af == 0 || af == AF_INET || af == AF_INET6, "af is 0, 2 or 10");
	*status = DNS_STATUS_NOTHING;
	if (name == nullptr || name[0] == '\0' || strlen(name) > DNS_NAME_MAX) {
		*status = DNS_STATUS_HOST;
		return nullptr;
	}
	const uint16_t service_port = ServicePort(service);
	if (service_port == 0) {
		*status = DNS_STATUS_PORT;
		return nullptr;
	}

	const int literal = dns_check_for_ip(name, nullptr);
	if (literal != 0) {
		const uint16_t type = literal == AF_INET ? DNS_TYPE_A : DNS_TYPE_AAAA;
		if (!Wanted(af, type)) {
			*status = DNS_STATUS_NOADDR;
			return nullptr;
		}
		struct dns_response *r = dns_response_init(1, name);
		struct dns_entry *e = &r->entries[0];
		e->magic = DNS_ENTRY_MAGIC;
		strcpy(e->name, name);
		e->type = type;
		e->port = service_port;
		e->priority = 1;
		e->weight = 1;
		r->len = 1;
		r->ttl = ttl;
		r->tod = ZTIM_real() + ttl;
		*status = DNS_STATUS_OK;
		return r;
	}

	struct dns_srv_cache *cache = dns_srv_cache_init();
	struct dns_response *answer = dns_cache_or_query(cache, name, ttl_rule, status, order, ttl);
	if (answer == nullptr) {
		dns_srv_cache_free();
		return nullptr;
	}
	size_t room = answer->len < max_entries ? answer->len : max_entries;
	struct dns_response *r = dns_response_init(room, answer->name);
	r->ttl = answer->ttl;
	r->tod = answer->tod;
	bool sort = false;
	for (size_t i = 0; i < answer->len; i++) {
		const struct dns_entry *e = &answer->entries[i];
		ZAS_check_obj(e, DNS_ENTRY_MAGIC);
		if (e->type == DNS_TYPE_SRV) {
			if (strcmp(e->name, ".") == 0)
				continue;
			sort = true;
			const int target_literal = dns_check_for_ip(e->name, nullptr);
			const uint16_t literal_type =
			    target_literal == AF_INET ? DNS_TYPE_A : DNS_TYPE_AAAA;
			if (target_literal != 0 && Wanted(af, literal_type)) {
				if (r->len >= max_entries) {
					r->dropped++;
					continue;
				}
				r = Reserve(r, &room, 1);
				dns_entry_copy(&r->entries[r->len++], e, nullptr, literal_type, 0);
				continue;
			}
			int target_status = DNS_STATUS_NOTHING;
			struct dns_response *target = dns_cache_or_query(
			    cache, e->name, ttl_rule, &target_status, order, ttl);
			if (target == nullptr)
				continue;
			const size_t left = max_entries - r->len;
			r = Reserve(r, &room, target->len < left ? target->len : left);
			const uint16_t port = dns_pick_port(port_rule, service_port, e->port);
			for (size_t j = 0; j < target->len; j++) {
				const struct dns_entry *a = &target->entries[j];
				if (!Wanted(af, a->type))
					continue;
				if (r->len >= max_entries)
					r->dropped++;
				else
					dns_entry_copy(&r->entries[r->len++], e, a->name, a->type,
						       port);
			}
			dns_response_free(target);
		} else if (Wanted(af, e->type)) {
			if (r->len >= max_entries) {
				r->dropped++;
				continue;
			}
			r = Reserve(r, &room, 1);
			dns_entry_copy(&r->entries[r->len++], e, nullptr, 0, service_port);
		}
	}
	if (r->len == 0) {
		dns_response_free(r);
		r = nullptr;
		*status = DNS_STATUS_NOADDR;
		Count(&ZSC_C_main->goto_dns_lookup_fails);
	} else {
		*status = DNS_STATUS_OK;
		if (sort)
			qsort(r->entries, r->len, sizeof r->entries[0], dns_entry_srv_cmp);
	}
	dns_response_free(answer);
	dns_srv_cache_free();
	return r;
}
