// Visitor tuple lists and identifier lists as a client may send them. The first byte
// picks a ttl and the time (an odd byte a time around the epoch, where made expiries
// fall on both sides of it); the rest, up to the first NUL, is the list, and after it
// the identifiers.
// A list that parses is written back and must read the same again; a made list never
// holds more than the capacity and is already clean.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "zmod_paywall_if.h"
#include "zt_host.h"

namespace {

const zt::host::Module &Paywall()
{
	static std::unique_ptr<zt::host::Module> m = [] {
		std::string error;
		auto loaded = zt::host::Module::Load(ZT_MODULE_PAYWALL, "paywall", &error);
		if (loaded == nullptr)
			abort();
		return loaded;
	}();
	return *m;
}

template <class F>
F *Fn(const char *name)
{
	return Paywall().Fn<F>(name);
}

void Check(bool ok)
{
	if (!ok)
		abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 8192)
		return 0;
	static auto *count = Fn<td_paywall_tuple_count>("tuple_count");
	static auto *clean = Fn<td_paywall_clean_tuples>("clean_tuples");
	static auto *make = Fn<td_paywall_make_tuples>("make_tuples");
	static auto *authorize = Fn<td_paywall_authorize>("authorize");
	static auto *denied = Fn<td_paywall_denied>("denied");
	const std::string ttl = std::to_string(static_cast<int>(data[0]) - 64);
	const double now = (data[0] & 1) != 0 ? static_cast<double>(data[0]) - 200 : 1000;
	std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
	const size_t nul = rest.find('\0');
	const std::string list = rest.substr(0, nul);
	const std::string pids = nul == std::string::npos ? "" : rest.substr(nul + 1).c_str();

	zt::host::Task task(ZCL_MET_RECV, 256 * 1024);
	ZRT_CTX ctx = task.ctx();
	const long n = count(ctx, list.c_str());
	Check(n >= 0 && n <= 128);
	const char *canon = clean(ctx, list.c_str(), 0);
	Check(canon != nullptr);
	// Written lists parse, and cleaning them again changes nothing.
	const size_t errors = task.LogTexts(SLT_Debug).size();
	Check(count(ctx, canon) <= n);
	const char *again = clean(ctx, canon, 0);
	Check(again != nullptr && strcmp(again, canon) == 0);
	Check(task.LogTexts(SLT_Debug).size() == errors);

	(void)authorize(ctx, list.c_str(), now, pids.c_str());
	(void)denied(ctx, list.c_str(), now, pids.c_str());
	const char *made = make(ctx, list.c_str(), now, pids.c_str(), ttl.c_str());
	Check(made != nullptr);
	const size_t before = task.LogTexts(SLT_Debug).size();
	const long m = count(ctx, made);
	Check(m >= 0 && m <= 128);
	const char *made_clean = clean(ctx, made, now);
	Check(made_clean != nullptr && strcmp(made_clean, made) == 0);
	Check(task.LogTexts(SLT_Debug).size() == before);
	return 0;
}
