// The hosts and nsswitch files are the system administrator's text.
#include <cstdint>
#include <cstdio>
#include <string>

#include "dns_search.h"
#include "host/zsl.h"

// Runs one input through dns_local_addr until it returns -1, then through dns_nsswitch_rule_of on
// the same stream, and traps on any result outside the accepted values.
extern "C" void ZSL(enum zsl_tag_e, uint64_t, const char *, ...) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	std::string text(reinterpret_cast<const char *>(data), size);
	FILE *f = fmemopen(text.data(), text.size(), "r");
	if (f == nullptr)
		return 0;
	unsigned char raw[16];
	int af;
	while ((af = dns_local_addr(f, "web", raw)) != -1)
		if (af != 0 && af != 2 && af != 10)
			__builtin_trap();
	// The lookup loop has consumed the stream, so the second parser must start again at the first
	// byte.
	rewind(f);
	const enum adns_nsswitch_rule rule = dns_nsswitch_rule_of(f);
	if (rule <= ADNS_NSSWITCH_AUTO || rule >= ADNS_NSSWITCH__LAST)
		__builtin_trap();
	fclose(f);
	return 0;
}
