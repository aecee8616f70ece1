// Traceparent values as clients send them, through validate() and generate(): every
// generated value is one W3C peers take, and a usable parent's trace id and flags carry
// over in lower case.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "zmod_otel_if.h"
#include "zt_host.h"

namespace {

const zt::host::Module &Otel()
{
	static std::unique_ptr<zt::host::Module> m = [] {
		std::string error;
		auto loaded = zt::host::Module::Load(ZT_MODULE_OTEL, "otel", &error);
		if (loaded == nullptr)
			abort();
		return loaded;
	}();
	return *m;
}

void Check(bool ok)
{
	if (!ok)
		abort();
}

bool LowerHex(const char *p, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (!isdigit(static_cast<unsigned char>(p[i])) && (p[i] < 'a' || p[i] > 'f'))
			return false;
	return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static auto *validate = Otel().Fn<td_otel_validate>("validate");
	static auto *generate = Otel().Fn<td_otel_generate>("generate");
	if (size > 4096)
		return 0;
	const std::string text(reinterpret_cast<const char *>(data), size);
	const char *tp = text.c_str();  // up to the first NUL, as ZCL hands strings over
	zt::host::Task task(ZCL_MET_RECV);
	const bool valid = validate(task.ctx(), tp) != 0;
	struct zmod_generate_arg a = {};
	a.valid_traceparent = 1;
	a.traceparent = tp;
	a.valid_sample = size % 3 != 0;
	a.sample = size % 3 == 1;
	const char *v = generate(task.ctx(), &a);
	Check(v != nullptr && strlen(v) == 55);
	Check(v[2] == '-' && v[35] == '-' && v[52] == '-');
	Check(LowerHex(v, 2) && LowerHex(v + 3, 32) && LowerHex(v + 36, 16) && LowerHex(v + 53, 2));
	Check(!(v[0] == 'f' && v[1] == 'f'));
	Check(strspn(v + 3, "0") < 32);
	const bool kept = task.LogTexts(SLT_ZCL_Log).size() == 2 &&
			  task.LogTexts(SLT_ZCL_Log)[0].rfind("otel-parent-context: ", 0) == 0;
	Check(!kept || valid);
	if (kept)
		for (size_t i = 3; i < 35; i++)
			Check(v[i] == tolower(static_cast<unsigned char>(tp[i])));
	if (a.valid_sample)
		Check(v[54] == (a.sample ? '1' : '0'));
	return 0;
}
