// Outside input through the corpix module. Byte 0 chooses what the rest is:
//   0: a stream: byte 1 picks a pattern from a safe grammar (no anchors, no look-arounds,
//      no repeated group that can match empty), byte 2 the mode, byte 3 the pull size,
//      the rest is the body, cut into backend pieces at the positions its bytes name;
//      the cut, pulled and chopped pass gives the body and document of one whole pass;
//   1: a text for set(): stored only when it is one complete JSON value, and then read
//      back without a mapping left over.
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "zmod_corpix_if.h"
#include "zt_host.h"

namespace {

using zt::host::Fetch;
using zt::host::Object;
using zt::host::ScopedParams;
using zt::host::Task;

void Check(bool ok)
{
	if (!ok)
		abort();
}

const zt::host::Module &M()
{
	return zt::host::Module::LoadOnce(ZT_MODULE_CORPIX, "corpix");
}

const void *Key()
{
	static const char key = 0;
	return &key;
}

struct Result {
	int status;
	std::string body, doc;
};

// The filter's texts live as long as the process, as a program's strings outlive a task.
const char *Keep(const std::string &s)
{
	static std::deque<std::string> kept;
	kept.push_back(s);
	return kept.back().c_str();
}

Result Pass(bool capture, const char *pattern, const char *mode,
	    const std::vector<std::string> &pieces, size_t pull)
{
	Result r;
	Object o;
	{
		Fetch f(ZCL_MET_BACKEND_RESPONSE);
		f.SetFetched(&o);
		struct zmod_priv *slot = f.Slot(Key());
		if (capture)
			M().Fn<td_corpix_capture>("capture")(f.ctx(), slot, "k\\1", pattern,
							     "<\\1\\2>", mode, 0);
		else
			M().Fn<td_corpix_regsub>("regsub")(f.ctx(), slot, pattern, "[\\2\\1]", mode,
							   0);
		const auto run = f.RunFetch(pieces, pull);
		r.status = run.status;
		r.body = run.body;
		f.End();
	}
	Task d(ZCL_MET_DELIVER);
	d.SetObject(&o);
	const char *all = M().Fn<td_corpix_get_all>("get_all")(d.ctx(), d.Slot(Key()));
	r.doc = all != nullptr ? all : "(null)";
	Check(o.AuxRefs() == 0);
	return r;
}

const char *const kPatterns[] = {
    "a(b+)c",
    "<([a-z]+)>",
    "(x)|(y)",
    "a.*?z",
    "([0-9]{2,4})",
    "(ab|a)(c)?",
    "<[^>]*>",
    "(a+)(b*)c",
    "q",
    "(\\w+)=([^;]*);",
    "(a)(b)(c)(d)(e)",
    "x*",
    "(.)\\1",
    "((ab)+)c",
    "[^<]+(<)",
    // UTF-8 mode: the body is made of whole characters, and cuts fall inside them too.
    "(*UTF8)(.)z",
    "(*UTF8)(\xc3\xa9+)(\xe2\x82\xac)?",
    "(*UTF8)([^z]{2})",
};

// Each byte becomes one of a few characters of one to four bytes.
std::string Widen(const std::string &bytes)
{
	static const char *const chars[] = {"a", "z", "\xc3\xa9", "\xe2\x82\xac",
					    "\xf0\x9d\x84\x9e"};
	std::string out;
	for (unsigned char c : bytes)
		out += chars[c % 5];
	return out;
}

void Stream(const uint8_t *data, size_t size)
{
	if (size < 4)
		return;
	const char *pattern = kPatterns[data[1] % (sizeof kPatterns / sizeof kPatterns[0])];
	const bool capture = data[2] & 1;
	const char *mode = (data[2] & 2) ? "g" : "";
	const size_t pull = 1 + data[3] % 32;
	const std::string rest(reinterpret_cast<const char *>(data + 4), size - 4);
	const std::string head =
	    rest.substr(0, rest.size() / 2 + 1 < 64 ? rest.size() / 2 + 1 : 64);
	const std::string body = std::string(pattern).rfind("(*UTF8)", 0) == 0 ? Widen(head) : head;
	std::vector<size_t> cuts;
	for (size_t i = head.size(); i < rest.size() && cuts.size() < 8; i++)
		cuts.push_back(static_cast<uint8_t>(rest[i]) % (body.size() + 1));
	std::sort(cuts.begin(), cuts.end());
	std::vector<std::string> pieces;
	size_t at = 0;
	for (size_t c : cuts) {
		pieces.push_back(body.substr(at, c - at));
		at = c;
	}
	pieces.push_back(body.substr(at));
	const Result whole = Pass(capture, pattern, mode, {body}, 16384);
	const Result cut = Pass(capture, pattern, mode, pieces, pull);
	Check(whole.status == ZFP_END && cut.status == ZFP_END);
	Check(whole.body == cut.body && whole.doc == cut.doc);
	if (capture)
		Check(whole.body == body);
	{
		ScopedParams chop([](struct params *p) {
			p->debug_bits[DBG_ESI_CHOP >> 3] |= 1u << (DBG_ESI_CHOP & 7);
		});
		const Result chopped = Pass(capture, pattern, mode, pieces, pull);
		Check(chopped.body == whole.body && chopped.doc == whole.doc);
	}
}

void SetText(const uint8_t *data, size_t size)
{
	const char *text = Keep(std::string(reinterpret_cast<const char *>(data + 1), size - 1));
	Object o;
	{
		Fetch f(ZCL_MET_BACKEND_RESPONSE);
		f.SetFetched(&o);
		M().Fn<td_corpix_set>("set")(f.ctx(), f.Slot(Key()), text);
		const auto run = f.RunFetch({"body"});
		Check(run.body.size() <= 4);
		Check((run.status == ZFP_END) == o.Attr(OA_CORPIXDATA).has_value() ||
		      *text == '\0');
		f.End();
	}
	Task d(ZCL_MET_DELIVER);
	d.SetObject(&o);
	const char *all = M().Fn<td_corpix_get_all>("get_all")(d.ctx(), d.Slot(Key()));
	Check(all != nullptr);
	(void)M().Fn<td_corpix_get>("get")(d.ctx(), d.Slot(Key()), "a.b[0]", "d");
	Check(o.AuxRefs() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	if (data[0] % 2 == 0)
		Stream(data, size);
	else
		SetText(data, size);
	return 0;
}
