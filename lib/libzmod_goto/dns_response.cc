// Answers and their entries: allocation, copies, the SRV order and the two rules.
#include <cstdlib>
#include <cstring>

#include "goto_dns.h"
#include "zeltrop/zas.h"

// Builds and frees the one-block answers that lookups and searches pass around: a header followed
// by its entries, sized here with overflow checks. The room in a block is not recorded in it, so
// whoever appends entries keeps that number and calls the expansion before writing past it. The
// entry helpers serve the search, which copies records into its result, applies the port and TTL
// rules and sorts with the comparator.
size_t dns_response_size(size_t n)
{
	size_t bytes = 0;
	ZAS_assert_text(!__builtin_mul_overflow(n, sizeof(struct dns_entry), &bytes) &&
			    !__builtin_add_overflow(bytes, sizeof(struct dns_response), &bytes),
			"dns_response entry count overflow");
	return bytes;
}

struct dns_response *dns_response_init(size_t n, const char *name)
{
	ZAS_assert(n >= 1);
	ZAS_check_nonzero(name);
	const size_t name_len = strlen(name);
	ZAS_assert_text(name_len <= DNS_NAME_MAX, "name does not fit a dns_response");
	auto *r = static_cast<struct dns_response *>(calloc(1, dns_response_size(n)));
	ZAS_check_nonzero(r);
	r->magic = DNS_RESPONSE_MAGIC;
	memcpy(r->name, name, name_len + 1);
	return r;
}

// The block may move, so the old pointer and pointers to its entries are dead afterwards. The
// added room is not zeroed, so a new entry must be filled in whole.
struct dns_response *dns_response_expand(size_t n, struct dns_response *r)
{
	ZAS_check_obj(r, DNS_RESPONSE_MAGIC);
	ZAS_assert(n >= r->len && n >= 1);
	auto *grown = static_cast<struct dns_response *>(realloc(r, dns_response_size(n)));
	ZAS_check_nonzero(grown);
	return grown;
}

struct dns_response *dns_response_clone(const struct dns_response *r)
{
	ZAS_check_obj(r, DNS_RESPONSE_MAGIC);
	// The clone has room for the used entries only: 5 entries in a room of 8 give a clone with
	// room for 5.
	const size_t bytes = dns_response_size(r->len > 0 ? r->len : 1);
	auto *copy = static_cast<struct dns_response *>(malloc(bytes));
	ZAS_check_nonzero(copy);
	memcpy(copy, r, dns_response_size(r->len));
	return copy;
}

void dns_response_free(struct dns_response *r)
{
	if (r == nullptr)
		return;
	ZAS_check_obj(r, DNS_RESPONSE_MAGIC);
	r->magic = 0;
	free(r);
}

// A null name and a zero type or port keep the source's values. For an SRV target, src is the SRV
// record, so its priority, weight and TTL go with the address's name and type.
void dns_entry_copy(struct dns_entry *dst, const struct dns_entry *src, const char *name,
		    uint16_t type, uint16_t port)
{
	ZAS_check_nonzero(dst);
	ZAS_check_obj(src, DNS_ENTRY_MAGIC);
	if (name == nullptr)
		name = src->name;
	const size_t name_len = strlen(name);
	ZAS_assert_text(name_len <= DNS_NAME_MAX, "name does not fit a dns_entry");
	// memmove: `name` may be dst's own name when dst and src are one entry.
	memmove(dst->name, name, name_len + 1);
	dst->magic = DNS_ENTRY_MAGIC;
	dst->ttl = src->ttl;
	dst->type = type != 0 ? type : src->type;
	dst->port = port != 0 ? port : src->port;
	dst->priority = src->priority;
	dst->weight = src->weight;
}

// Ties fall through to name, port and TTL because qsort is not stable. Within one priority,
// weights 20, 0 and 60 sort as 0, 60, 20.
int dns_entry_srv_cmp(const void *pa, const void *pb)
{
	const auto *a = static_cast<const struct dns_entry *>(pa);
	const auto *b = static_cast<const struct dns_entry *>(pb);
	ZAS_check_obj(a, DNS_ENTRY_MAGIC);
	ZAS_check_obj(b, DNS_ENTRY_MAGIC);
	if (a->priority != b->priority)
		return a->priority < b->priority ? -1 : 1;
	if (a->weight != b->weight) {
		// Weight 0 first (RFC 2782 orders those ahead), then the heavier first.
		if (a->weight == 0)
			return -1;
		if (b->weight == 0)
			return 1;
		return a->weight > b->weight ? -1 : 1;
	}
	const int by_name = strcmp(a->name, b->name);
	if (by_name != 0)
		return by_name < 0 ? -1 : 1;
	if (a->port != b->port)
		return a->port < b->port ? -1 : 1;
	if (a->ttl != b->ttl)
		return a->ttl < b->ttl ? -1 : 1;
	return 0;
}

uint16_t dns_pick_port(const char *port_rule, uint16_t service_port, uint16_t srv_port)
{
	ZAS_check_nonzero(port_rule);
	if (strcmp(port_rule, "force") == 0)
		return service_port;
	if (strcmp(port_rule, "abide") == 0)
		return srv_port;
	ZAS_wrong("Unsupported port rule");
}

// With d = 30 and t = 10, "abide" and "morethan" give 30, "force" and "lessthan" give 10.
double dns_ttl_by_rule(const char *rule, double d, double t)
{
	ZAS_check_nonzero(rule);
	if (strcmp(rule, "abide") == 0)
		return d;
	if (strcmp(rule, "force") == 0)
		return t;
	if (strcmp(rule, "morethan") == 0)
		return d > t ? d : t;
	if (strcmp(rule, "lessthan") == 0)
		return d < t ? d : t;
	ZAS_wrong("Unsupported TTL rule");
}
