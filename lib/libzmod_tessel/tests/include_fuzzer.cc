// The texts that name includes, on arbitrary bytes: an include source split into the
// URL and Host it is requested with, and add_json_url_csv's list split into URLs, each
// against a plain reading of the rules.
//
// Input: the source / list, then NUL-separated the prefix and the delimiter set.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zmod_tessel_if.h"
#include "zt_host.h"
#include "ztl_url.h"

namespace {

using zt::host::Module;
using zt::host::Task;

void Check(bool ok)
{
	if (!ok)
		abort();
}

void CheckSplit(const std::string &src)
{
	const tessel::IncludeTarget t = tessel::SplitIncludeSource(src.c_str());
	const char *end = src.c_str() + src.size();
	Check(t.url >= src.c_str() && t.url <= end);
	const bool http = src.rfind("http://", 0) == 0 || src.rfind("https://", 0) == 0;
	const size_t scheme = src.rfind("http://", 0) == 0 ? 7 : 8;
	const bool path = http && src.find('/', scheme) != std::string::npos;
	if (!path) {
		Check(t.url == src.c_str() && t.authority == nullptr);
		return;
	}
	Check(t.authority == src.c_str() + scheme);
	Check(t.authority + t.authority_len == t.url && *t.url == '/');
	Check(memchr(t.authority, '/', t.authority_len) == nullptr);
}

std::vector<std::string> Items(const std::string &list, const std::string &prefix,
			       const std::string &delims)
{
	std::vector<std::string> out;
	std::string item;
	for (char ch : list) {
		if (!delims.empty() && delims.find(ch) != std::string::npos) {
			if (!item.empty())
				out.push_back(prefix + item);
			item.clear();
		} else {
			item += ch;
		}
	}
	if (!item.empty())
		out.push_back(prefix + item);
	return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const std::string all(reinterpret_cast<const char *>(data), size);
	std::vector<std::string> parts;
	size_t at = 0;
	while (parts.size() < 2) {
		const size_t nul = all.find('\0', at);
		if (nul == std::string::npos)
			break;
		parts.push_back(all.substr(at, nul - at));
		at = nul + 1;
	}
	parts.push_back(all.substr(at));
	while (parts.size() < 3)
		parts.push_back("");
	const std::string rest = parts[2].substr(0, parts[2].find('\0'));
	const std::string &text = parts[0];
	CheckSplit(text);

	static const Module &mod = Module::LoadOnce(ZT_MODULE_TESSEL, "tessel");
	Task t(ZCL_MET_DELIVER);
	mod.Fn<td_tessel_add_json_url_csv>("add_json_url_csv")(
	    t.ctx(), text.c_str(), parts[1].c_str(), rest.c_str(), "", 0);
	// The list lives in the workspace too: when that is full it may never have been made.
	std::vector<std::string> urls;
	struct ztl_shared_jsons_zcl *list = ztl_util_get_shared_jsons(t.request());
	for (struct ztl_shared_json_zcl *e = list != nullptr ? TAILQ_FIRST(list) : nullptr;
	     e != nullptr; e = TAILQ_NEXT(e, list))
		urls.push_back(e->json_url);
	const std::vector<std::string> want = Items(text, parts[1], rest);
	if (!t.failed()) {
		Check(urls == want);
		return 0;
	}
	// Many long items with a long prefix outgrow the workspace: the call must say so,
	// and keep only the leading URLs it had room for.
	const std::vector<std::string> &f = t.failures();
	Check(f.size() == 1 && (f[0] == "tessel.add_json_url_csv ran out of workspace" ||
				f[0] == "tessel: ztl_add_json failed (out of WS)"));
	Check(urls.size() < want.size() && std::equal(urls.begin(), urls.end(), want.begin()));
	return 0;
}
