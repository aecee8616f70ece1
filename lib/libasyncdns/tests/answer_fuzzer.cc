// Resolver answers come from the network.
#include <cstdint>
#include <initializer_list>

#include "dns_search.h"
#include "host/zsl.h"

// The log line goes nowhere here.
extern "C" void ZSL(enum zsl_tag_e, uint64_t, const char *, ...) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct dns_request req;
	dns_req_init(&req, "fuzz.test", 0x5000, ADNS_PORT_ABIDE, 10, ADNS_TTL_ABIDE, 1, 1);
	for (enum dns_type_rr t : {DNS_RR_A, DNS_RR_AAAA, DNS_RR_SRV}) {
		struct dns_entry_list el;
		dns_el_init(&el, t, "fuzz.test");
		const int n = dns_parse_answer(data, static_cast<int>(size), &req, &el);
		// A message that fails leaves the list as it was.
		if (n >= 0 ? n != el.len : el.len != 0)
			__builtin_trap();
		dns_el_fini(&el);
	}
	return 0;
}
