// Address lists from outside against a few addresses of both families, through the
// test host's loader. The first byte picks the address, the rest is the list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "zmod_aclovra_if.h"
#include "zt_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const std::unique_ptr<zt::host::Module> mod = [] {
		std::string error;
		auto m = zt::host::Module::Load(ZT_MODULE_ACLOVRA, "aclovra", &error);
		if (!m)
			abort();
		return m;
	}();
	static const char *const kAddresses[] = {"10.1.2.3", "0.0.0.0",     "255.255.255.255",
						 "::",       "2001:db8::1", "::ffff:10.1.2.3"};
	if (size == 0)
		return 0;
	const char *address = kAddresses[data[0] % 6];
	const std::string list(reinterpret_cast<const char *>(data + 1), size - 1);
	zt::host::Task t(ZCL_MET_RECV);
	const char *found =
	    mod->Fn<td_aclovra_find>("find")(t.ctx(), zt::host::Ip(address), list.c_str());
	const bool matched =
	    mod->Fn<td_aclovra_match>("match")(t.ctx(), zt::host::Ip(address), list.c_str());
	// The answer is an entry of the list, and match agrees with find.
	if ((found != nullptr) != matched)
		abort();
	if (found != nullptr && (found[0] == '\0' || list.find(found) == std::string::npos))
		abort();
	return 0;
}
