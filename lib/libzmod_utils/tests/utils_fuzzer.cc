// Outside input into the module: the first byte picks the target, the rest is split at
// NUL bytes into texts.
//   0: hex2integer, checked against strtoll on the digits after the prefix;
//   1: the dyn_probe constructor's url and request, then probe_custom's url and up to
//      ten headers, whose request text must come out as exactly what went in.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zmod_utils_if.h"
#include "zt_host.h"

namespace {

const zt::host::Module &M()
{
	return zt::host::Module::LoadOnce(ZT_MODULE_UTILS, "utils");
}

void Check(bool ok)
{
	if (!ok)
		abort();
}

void Hex(const std::string &text)
{
	zt::host::Task t(ZCL_MET_RECV);
	const long got = M().Fn<td_utils_hex2integer>("hex2integer")(t.ctx(), text.c_str(), -7);
	long want = -7;
	if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
		// The oracle reads only hexadecimal digits, so blanks and signs never pass.
		const char *digits = text.c_str() + 2;
		bool all_hex = *digits != '\0';
		for (const char *p = digits; *p; p++)
			all_hex &= isxdigit(static_cast<unsigned char>(*p)) != 0;
		if (all_hex) {
			errno = 0;
			char *end = nullptr;
			const long long v = strtoll(digits, &end, 16);
			if (errno == 0 && *end == '\0')
				want = v;
		}
	}
	Check(got == want);
	Check(!t.failed());
}

bool Clean(const std::string &s, bool header)
{
	for (unsigned char c : s)
		if (header ? ((c < 0x20 && c != '\t') || c == 0x7F) : (c < 0x21 || c == 0x7F))
			return false;
	return true;
}

void Probe(const std::vector<std::string> &f)
{
	auto field = [&](size_t i) -> const char * {
		return i < f.size() ? f[i].c_str() : nullptr;
	};
	struct zmod_utils_dyn_probe *dp = nullptr;
	zt::host::Task init(ZCL_MET_INIT);
	struct zmod_dyn_probe__init_arg a = {};
	a.valid_url = field(0) != nullptr && f[0] != "-";
	a.url = a.valid_url ? field(0) : nullptr;
	a.valid_request = field(1) != nullptr && f[1] != "-";
	a.request = a.valid_request ? field(1) : nullptr;
	M().Fn<td_utils_dyn_probe__init>("dyn_probe__init")(init.ctx(), &dp, "p", &a);
	Check((dp != nullptr) != init.failed());
	if (dp == nullptr)
		return;
	zt::host::Task t(ZCL_MET_RECV);
	struct zmod_dyn_probe_probe_custom_arg c = {};
	c.url = field(2);
	const char **h[] = {&c.header1, &c.header2, &c.header3, &c.header4, &c.header5,
			    &c.header6, &c.header7, &c.header8, &c.header9, &c.header10};
	char *v[] = {&c.valid_header1, &c.valid_header2, &c.valid_header3, &c.valid_header4,
		     &c.valid_header5, &c.valid_header6, &c.valid_header7, &c.valid_header8,
		     &c.valid_header9, &c.valid_header10};
	bool clean = c.url != nullptr && Clean(c.url, false);
	std::string want = c.url ? "GET " + std::string(c.url) + " HTTP/1.1\r\n" : "";
	for (size_t i = 0; i < 10 && 3 + i < f.size(); i++) {
		*v[i] = 1;
		*h[i] = field(3 + i);
		clean &= Clean(f[3 + i], true);
		if (!f[3 + i].empty())
			want += f[3 + i] + "\r\n";
	}
	want += "\r\n";
	auto *custom = M().Fn<td_utils_dyn_probe_probe_custom>("dyn_probe_probe_custom");
	ZCL_PROBE main_probe = M().Fn<td_utils_dyn_probe_probe>("dyn_probe_probe")(t.ctx(), dp);
	ZCL_PROBE got = custom(t.ctx(), dp, &c);
	if (want.size() > zt::host::Task::kDefaultWorkspace / 2) {
		// May not fit the workspace: either answer will do.
	} else if (c.url == nullptr || c.url[0] == '\0' || !clean) {
		Check(got == main_probe);
	} else {
		Check(got != main_probe && want == got->request);
		Check(custom(t.ctx(), dp, &c) == got);
	}
	Check(!t.failed());
	M().Fn<td_utils_dyn_probe__fini>("dyn_probe__fini")(&dp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	std::vector<std::string> fields(1);
	for (size_t i = 1; i < size; i++) {
		if (data[i] == 0)
			fields.emplace_back();
		else
			fields.back().push_back(static_cast<char>(data[i]));
	}
	if (data[0] % 2 == 0)
		Hex(std::string(reinterpret_cast<const char *>(data) + 1, size - 1).c_str());
	else
		Probe(fields);
	return 0;
}
