// nsswitch.conf is the administrator's text: any bytes as the file.
#include <cstdint>
#include <cstdio>
#include <string>

#include "goto_dns.h"

// Parses the input through a memory stream and traps on a lookup order other than the four named
// ones.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	// fmemopen takes a non-const buffer, so the input is copied first.
	std::string text(reinterpret_cast<const char *>(data), size);
	FILE *f = fmemopen(text.data(), text.size(), "r");
	if (f == nullptr)
		return 0;
	const enum dns_nsswitch_conf order = dns_nsswitch_config_of(f);
	if (order != NO_FILE && order != FILE_ONLY && order != FILE_FIRST && order != FILE_SECOND)
		__builtin_trap();
	fclose(f);
	return 0;
}
