// Endpoint strings come from ZCL programs and peer-list files.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hostport/endpoint_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// The copy adds the terminating zero the parser needs; a zero byte inside the input ends the
	// text early.
	std::string text(reinterpret_cast<const char *>(data), size);
	char *host = nullptr, *port = nullptr;
	uint32_t is_ssl = 0;
	endpoint_parse_host(text.c_str(), &host, &port, &is_ssl);
	// The host is cut from the text, so it cannot be longer.
	if (host == nullptr || strlen(host) > text.size())
		abort();
	if (port != nullptr && strlen(host) + strlen(port) > text.size() + 3)
		abort();
	free(host);
	free(port);
	return 0;
}
