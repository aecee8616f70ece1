// The hosts file and nsswitch.conf are the administrator's text: any bytes as either.
#include <cstdint>
#include <cstdio>
#include <string>

#include "goto_dns.h"

// Feeds one memory stream to the address reader, the hosts search and the nsswitch reader in turn,
// and traps on a result outside the expected set.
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
	// The loop has read on until -1, so without going back to the start the search would miss the
	// text already consumed.
	rewind(f);
	struct dns_response *r = dns_local_search_in(f, "web");
	if (r != nullptr) {
		for (size_t i = 0; i < r->len; i++)
			if (dns_check_for_ip(r->entries[i].name, nullptr) == 0)
				__builtin_trap();
		dns_response_free(r);
	}
	rewind(f);
	const enum dns_nsswitch_conf order = dns_nsswitch_config_of(f);
	if (order != NO_FILE && order != FILE_ONLY && order != FILE_FIRST && order != FILE_SECOND)
		__builtin_trap();
	fclose(f);
	return 0;
}
