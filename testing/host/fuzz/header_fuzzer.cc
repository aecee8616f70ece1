// Header lines through add, unset, force, copy and capacity changes, driven by arbitrary
// bytes and checked against a plain list of lines after every step: slots keep their
// order, removal is by name without case, a full set drops lines, every text ends in NUL.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zt_host.h"

namespace {

void Check(bool ok)
{
	if (!ok)
		abort();
}

bool IsLine(const std::string &line, const std::string &name)
{
	return line.size() > name.size() && line[name.size()] == ':' &&
	       strncasecmp(line.c_str(), name.c_str(), name.size()) == 0;
}

void CheckSet(const zt::host::Headers &h, const std::vector<std::string> &model)
{
	const struct http *hp = h.http();
	Check(hp->nhd >= HTTP_HDR_FIRST && hp->nhd <= hp->hd_cap);
	for (unsigned u = HTTP_HDR_FIRST; u < hp->nhd; u++)
		Check(*hp->hd[u].e == '\0');
	Check(h.Lines() == model);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	zt::host::Task t(ZCL_MET_RECV, 64 * 1024);
	zt::host::Headers &h = t.req();
	std::vector<std::string> model;
	size_t capacity = zt::host::Headers::kDefaultCapacity;
	const std::string in(reinterpret_cast<const char *>(data), size);
	size_t at = 0;
	while (at < in.size()) {
		size_t end = in.find('\n', at);
		if (end == std::string::npos)
			end = in.size();
		const std::string step = in.substr(at, end - at);
		at = end + 1;
		if (step.empty())
			continue;
		const char op = step[0];
		std::string arg = step.substr(1);
		const size_t nul = arg.find('\0');
		if (nul != std::string::npos)
			arg.resize(nul);  // texts a module hands over end at their NUL
		const std::string name = arg.substr(0, arg.find(':'));
		switch (op % 5) {
		case 0: {  // a line as received
			h.AddRaw(arg);
			if (HTTP_HDR_FIRST + model.size() < capacity)
				model.push_back(arg);
			break;
		}
		case 1: {  // a line a module sets
			const char *text =
			    static_cast<const char *>(WS_Copy(t.ws(), arg.c_str(), -1));
			if (text == nullptr)
				return 0;
			http_SetHeader(h.http(), text);
			if (HTTP_HDR_FIRST + model.size() < capacity)
				model.push_back(arg);
			break;
		}
		case 2:
		case 3: {  // unset or force a name
			if (name.size() + 1 > 255)
				break;
			const std::string hdr =
			    std::string(1, static_cast<char>(name.size() + 1)) + name + ":";
			std::vector<std::string> kept;
			for (const auto &l : model)
				if (!IsLine(l, name))
					kept.push_back(l);
			model = kept;
			if (op % 5 == 2) {
				http_Unset(h.http(), hdr.c_str());
				Check(!http_GetHdr(h.http(), hdr.c_str(), nullptr));
				break;
			}
			http_ForceHeader(h.http(), hdr.c_str(), "v");
			const bool added = HTTP_HDR_FIRST + model.size() < capacity;
			if (added)
				model.push_back(name + ": v");
			const char *v = nullptr;
			Check(http_GetHdr(h.http(), hdr.c_str(), &v) == added);
			Check(!added || strcmp(v, "v") == 0);
			break;
		}
		case 4: {  // a copy over another set and back, or a new capacity
			const size_t want =
			    HTTP_HDR_FIRST +
			    static_cast<unsigned char>(arg.empty() ? 0 : arg[0]) % 16;
			if (want >= HTTP_HDR_FIRST + model.size()) {
				h.SetCapacity(static_cast<unsigned>(want));
				capacity = want;
			}
			// Exactly the room the copy needs, unless the other set holds more already.
			const size_t need = HTTP_HDR_FIRST + model.size();
			if (need >= t.resp().http()->nhd)
				t.resp().SetCapacity(static_cast<unsigned>(need));
			HTTP_Copy(t.resp().http(), h.http());
			Check(t.resp().Lines() == model);
			HTTP_Copy(h.http(), t.resp().http());
			break;
		}
		}
		CheckSet(h, model);
	}
	return 0;
}
