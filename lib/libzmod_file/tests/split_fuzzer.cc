// Any text through split_args: either it fails on an unterminated quote, or every
// element is non-empty, found in the text in order, and holds white space only inside
// the quotes that open and close it.
#include <cstring>
#include <string>

#include "file.h"
#include "zeltrop/zas.h"
#include "zt_host.h"

namespace {

bool Space(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 4096)
		return 0;
	const std::string text(reinterpret_cast<const char *>(data), size);
	zt::host::Task t(ZCL_MET_RECV, 64 * 1024);
	ZCL_STRANDS s = zmod_split_args(t.ctx(), text.c_str());
	const size_t len = strlen(text.c_str());
	if (len == 0) {
		ZAS_assert(s == nullptr && !t.failed());
		return 0;
	}
	if (s == nullptr) {
		ZAS_assert(t.failed());
		ZAS_assert(t.failures().front().rfind("Error: unterminated quote: ", 0) == 0);
		return 0;
	}
	ZAS_assert(!t.failed());
	size_t at = 0;
	for (int i = 0; i < s->n; i++) {
		const std::string e = s->p[i];
		ZAS_assert(!e.empty());
		const size_t found = text.find(e, at);
		ZAS_assert(found != std::string::npos);
		at = found + e.size();
		if (e[0] == '\'' || e[0] == '"') {
			ZAS_assert(e.size() >= 2 && e.back() == e[0]);
		} else {
			for (char c : e)
				ZAS_assert(!Space(c));
		}
	}
	return 0;
}
