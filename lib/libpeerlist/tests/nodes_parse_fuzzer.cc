// The peer-list file grammar over arbitrary bytes: the first byte picks the group ("",
// "s" or "a_b"); the rest is the file. Every accepted entry must be a valid name with a
// value that has no surrounding white space.
#include <cstdint>
#include <cstring>
#include <string>

#include "host/zct_name.h"
#include "../nodes_int.h"
#include "zeltrop/zas.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	static const char *const groups[] = {"", "s", "a_b"};
	const char *group = groups[data[0] % 3];
	std::string buf(reinterpret_cast<const char *>(data + 1), size - 1);
	buf.push_back('\0');
	nodes_pair_list pairs;
	if (!nodes_conf_parse("fuzz", buf.data(), buf.size(), group, &pairs))
		return 0;
	for (const nodes_pair &p : pairs) {
		ZAS_assert(!p.key.empty() && !p.value.empty());
		ZAS_assert(ZCT_invalid_name(p.key.data(), p.key.data() + p.key.size()) == nullptr);
		ZAS_assert(strchr(" \t\r\n\v\f", p.value.front()) == nullptr);
		ZAS_assert(strchr(" \t\r\n\v\f", p.value.back()) == nullptr);
		if (*group != '\0')
			ZAS_assert(p.key.compare(0, strlen(group) + 1, std::string(group) + "_") ==
				   0);
	}
	return 0;
}
