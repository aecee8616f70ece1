// Host strings as a program's run-time data may give them to dns_backend(): the first
// byte picks the flag word and whether a port argument is given, the rest is the string.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "goto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	const uint8_t mode = data[0];
	const std::string s(reinterpret_cast<const char *>(data + 1), size - 1);
	struct goto_config cfg {};
	cfg.https = mode & 0xFu;
	const char *port = (mode & 0x10u) ? "8080" : "";
	if (key_init_backend(&cfg, s.c_str(), port, (mode & 0x20u) ? "h" : "") != 0)
		abort();
	// Sound results: copies made, no path kept, a word without TLS is 0.
	if (cfg.host == nullptr || cfg.port == nullptr || strchr(cfg.host, '/') != nullptr)
		abort();
	if (cfg.https != 0 && (cfg.https & GOTO_TLS) == 0)
		abort();
	if (cmp_be(&cfg, &cfg) != 0)
		abort();
	goto_config_free(&cfg);
	return 0;
}
