// Substitution templates, patterns and subjects from arbitrary bytes: "pattern NUL
// subject NUL template". Every substitution yields the subject itself when nothing
// matches, a text on the workspace otherwise (NULL only with the workspace overflowed),
// and the template "\0" gives back the subject unchanged.
#include <cstdlib>
#include <cstring>
#include <string>

#include "zt_host.h"

namespace {

void Check(bool ok)
{
	if (!ok)
		abort();
}

void CheckResult(const zt::host::Task &t, const char *subject, const char *result)
{
	if (result == nullptr)
		Check(WS_Overflowed(t.ws()) != 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const std::string in(reinterpret_cast<const char *>(data), size);
	const size_t a = in.find('\0');
	const size_t b = a == std::string::npos ? a : in.find('\0', a + 1);
	if (b == std::string::npos)
		return 0;
	const std::string pattern = in.substr(0, a);
	const std::string subject = in.substr(a + 1, b - a - 1);
	const std::string sub = in.substr(b + 1);
	zre_t *re =
	    ZRE_compile(pattern.c_str(), subject.size() % 2 ? ZRE_CASELESS : 0, nullptr, nullptr);
	if (re == nullptr)
		return 0;
	zt::host::Task t(ZCL_MET_RECV, 256 * 1024);
	const char *s = subject.c_str();
	for (int all = 0; all < 2; all++)
		CheckResult(t, s, ZRT_regsub(t.ctx(), all, s, re, sub.c_str()));
	CheckResult(t, s, ZPI_regsub2(t.ctx(), s, re, sub.c_str()));
	const size_t limit_hits = t.LogTexts(SLT_ZCL_Error).size();
	const char *same = ZRT_regsub(t.ctx(), 1, s, re, "\\0");
	if (same != nullptr && t.LogTexts(SLT_ZCL_Error).size() == limit_hits)
		Check(strcmp(same, s) == 0);
	const int matched = ZRT_re_match(t.ctx(), s, re);
	if (!matched && t.LogTexts(SLT_ZCL_Error).size() == limit_hits)
		Check(ZRT_regsub(t.ctx(), 0, s, re, sub.c_str()) == s);
	ZRE_free(&re);
	Check(re == nullptr);
	return 0;
}
