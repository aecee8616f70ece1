// Outside input the module parses: URLs and prefixes of a numbered series, the incoming
// loop header's value and the list of header names to copy. The first byte picks the
// parser; the rest is split at NUL bytes into its texts.
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host/host.h"
#include "http.h"
#include "zt_host.h"

namespace {

std::vector<std::string> Split(const uint8_t *data, size_t size)
{
	std::vector<std::string> parts(1);
	for (size_t i = 0; i < size; i++) {
		if (data[i] == 0)
			parts.emplace_back();
		else
			parts.back().push_back(static_cast<char>(data[i]));
	}
	return parts;
}

void Prefetch(const std::vector<std::string> &p, uint8_t selector)
{
	static const char *const kBases[] = {zmod_enum_DECIMAL, zmod_enum_HEX, zmod_enum_HEX_UPPER};
	zt::host::Program program;
	zt::host::Task task(ZCL_MET_RECV, 4096, &program);
	task.SetServerIp(zt::host::Ip("192.0.2.1", 443));
	const std::string &url = p[0];
	const std::string prefix = p.size() > 1 ? p[1] : "";
	const long count = p.size() > 2 ? strtol(p[2].c_str(), nullptr, 10) : 1;
	const char *r = http_prefetch_next_url(task.ctx(), program.CallSlot(1), prefix.c_str(), "",
					       url.c_str(), count, kBases[selector % 3]);
	if (r == nullptr || *r == '\0')
		return;
	// The result keeps what surrounds the number.
	if (strncmp(r, "https://192.0.2.1:443", 21) != 0)
		__builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	const uint8_t selector = data[0];
	std::vector<std::string> p = Split(data + 1, size - 1);
	switch (selector % 3) {
	case 0: Prefetch(p, static_cast<uint8_t>(selector / 3)); break;
	case 1: {
		const long count = http_parse_loop_count(p[0].c_str());
		if (count < 0 ||
		    (count > 0 && p[0].find_first_not_of("0123456789") != std::string::npos))
			__builtin_trap();
		break;
	}
	case 2: {
		const std::string list = p.size() > 1 ? p[1] : "";
		const bool in = http_header_in_list(p[0].data(), p[0].size(), list.c_str());
		// A name is in a list that is only that name, and in none that is empty.
		if (list.empty() && in)
			__builtin_trap();
		if (!p[0].empty() && p[0].find_first_of(", \t") == std::string::npos &&
		    !http_header_in_list(p[0].data(), p[0].size(), p[0].c_str()))
			__builtin_trap();
		break;
	}
	}
	return 0;
}
