// Resolver replies come from the network: any bytes as the reply to one query.
#include <cstdint>
#include <cstring>

#include "goto_dns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 65535)
		return 0;
	const int count = dns_answer_count(data, static_cast<int>(size));
	if (count < 0)
		return 0;
	struct dns_response *r = dns_response_init(count > 0 ? static_cast<size_t>(count) : 1, "q");
	if (dns_answer_parse(data, static_cast<int>(size), r) == 0) {
		if (r->len > static_cast<size_t>(count))
			__builtin_trap();
		for (size_t i = 0; i < r->len; i++) {
			const struct dns_entry *e = &r->entries[i];
			if (memchr(e->name, '\0', sizeof e->name) == nullptr || e->name[0] == '\0')
				__builtin_trap();
			if (e->type != DNS_TYPE_A && e->type != DNS_TYPE_AAAA &&
			    e->type != DNS_TYPE_SRV)
				__builtin_trap();
			// An address record's text is an address of its own type.
			const int af = dns_check_for_ip(e->name, nullptr);
			if ((e->type == DNS_TYPE_A && af != 2) ||
			    (e->type == DNS_TYPE_AAAA && af != 10))
				__builtin_trap();
		}
	}
	dns_response_free(r);
	return 0;
}
