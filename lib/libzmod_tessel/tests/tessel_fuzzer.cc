// End to end: a template fetched through the "TESSEL" processor in pieces of one size
// and delivered through "ZTL" in pieces of another, against one JSON text, renders
// exactly as the template compiled and rendered in one piece; a template that does not
// compile is stored as nothing and delivered unchanged.
//
// Input: byte 0 the fetch piece size, byte 1 the delivery piece size (1 to 32 each),
// then the template, a NUL byte, and the JSON text (up to a further NUL).
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "tessel_direct.h"
#include "zmod_tessel_if.h"
#include "zt_host.h"

namespace {

using zt::host::Fetch;
using zt::host::Module;
using zt::host::Object;
using zt::host::Task;

const Module &Tessel()
{
	return Module::LoadOnce(ZT_MODULE_TESSEL, "tessel");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return 0;
	const size_t fetch_piece = data[0] % 32 + 1;
	const size_t deliver_piece = data[1] % 32 + 1;
	const std::string rest(reinterpret_cast<const char *>(data) + 2, size - 2);
	const size_t cut = rest.find('\0');
	const std::string tmpl = rest.substr(0, cut);
	std::string json = cut == std::string::npos ? "" : rest.substr(cut + 1);
	json = json.substr(0, json.find('\0'));

	const Module &mod = Tessel();
	Object o;
	{
		Fetch f(ZCL_MET_BACKEND_RESPONSE);
		f.SetFetched(&o);
		mod.Fn<td_tessel_parse_response>("parse_response")(f.ctx());
		auto run = f.RunFetch(tessel_direct::Split(tmpl, fetch_piece), fetch_piece);
		if (run.status != ZFP_END || run.body != tmpl)
			abort();
	}
	const std::string program = tessel_direct::DirectCompile(tmpl);
	if (o.Attr(OA_EXTRADATA).value_or("") != program)
		abort();

	Task t(ZCL_MET_DELIVER);
	o.SetBody(tessel_direct::Split(tmpl, deliver_piece));
	t.SetObject(&o);
	if (!json.empty())
		mod.Fn<td_tessel_add_json>("add_json")(t.ctx(), json.c_str());
	mod.Fn<td_tessel_execute>("execute")(t.ctx(), 0);
	auto d = t.Deliver();
	if (o.AuxRefs() != 0)
		abort();
	std::vector<std::optional<std::string>> docs;
	if (!json.empty())
		docs.push_back(json);
	const std::string want = program.empty() ? tmpl : tessel_direct::DirectRender(tmpl, docs);
	if (d.body != want)
		abort();
	return 0;
}
