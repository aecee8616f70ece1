// set, adds and get on arbitrary format strings, widths and precisions, through the
// module's function table in a test-host task: nothing but the documented failures, and
// accepted formats without length modifiers render as snprintf renders them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "zmod_format_if.h"
#include "zt_host.h"

namespace {

using zt::host::Module;
using zt::host::Task;

Module &Format()
{
	static std::unique_ptr<Module> mod = [] {
		std::string error;
		auto m = Module::Load(ZT_MODULE_FORMAT, "format", &error);
		if (m == nullptr)
			abort();
		return m;
	}();
	return *mod;
}

// A width or precision of five digits or more: snprintf itself would take seconds to
// produce what the module refuses or shortens at once, so the oracle skips it.
bool HasLongNumber(const std::string &fmt)
{
	size_t run = 0;
	for (const char c : fmt) {
		run = (c >= '0' && c <= '9') ? run + 1 : 0;
		if (run >= 5)
			return true;
	}
	return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// format text, NUL, then per conversion: kind byte, width byte, precision byte.
	const void *nul = memchr(data, 0, size);
	if (nul == nullptr)
		return 0;
	const std::string fmt(reinterpret_cast<const char *>(data),
			      static_cast<const uint8_t *>(nul) - data);
	if (fmt.size() > 200)
		return 0;
	const uint8_t *p = static_cast<const uint8_t *>(nul) + 1;
	const uint8_t *end = data + size;
	Task task(ZCL_MET_RECV, 16384);
	int key;
	struct zmod_priv *slot = task.Slot(&key);
	Format().Fn<td_format_set>("set")(task.ctx(), slot, fmt.c_str());
	std::string oracle;  // the snprintf result, while it can be told
	bool comparable = !task.failed() && fmt.find_first_of("hljzt*") == std::string::npos;
	for (int n = 0; n < 8 && end - p >= 3 && !task.failed(); n++, p += 3) {
		const long width = static_cast<int8_t>(p[1]);
		const long precision = p[2] % 40;
		const bool give_width = p[0] & 0x10, give_precision = p[0] & 0x20;
		switch (p[0] & 3) {
		case 0: {
			struct zmod_add_string_arg x = {};
			x.task = slot;
			x.value = (p[0] & 0x40) ? nullptr : "fuzz";
			x.show_null = 1;
			x.valid_width = give_width;
			x.width = width;
			x.valid_precision = give_precision;
			x.precision = precision;
			Format().Fn<td_format_add_string>("add_string")(task.ctx(), &x);
			break;
		}
		case 1: {
			struct zmod_add_int_arg x = {};
			x.task = slot;
			x.value = static_cast<long>(p[1]) * 0x10203040506LL - 77777;
			x.valid_width = give_width;
			x.width = width;
			x.valid_precision = give_precision;
			x.precision = precision;
			Format().Fn<td_format_add_int>("add_int")(task.ctx(), &x);
			break;
		}
		case 2: {
			struct zmod_add_float_arg x = {};
			x.task = slot;
			x.value = (p[1] - 128) * 1234.5678;
			x.valid_width = give_width;
			x.width = width;
			x.valid_precision = give_precision;
			x.precision = precision;
			Format().Fn<td_format_add_float>("add_float")(task.ctx(), &x);
			break;
		}
		default: {
			struct zmod_add_char_arg x = {};
			x.task = slot;
			x.value = p[1];
			x.valid_width = give_width;
			x.width = width;
			x.valid_precision = give_precision;
			x.precision = precision;
			Format().Fn<td_format_add_char>("add_char")(task.ctx(), &x);
		}
		}
	}
	const size_t failures = task.failures().size();
	const char *text = Format().Fn<td_format_get>("get")(task.ctx(), slot);
	if ((text == nullptr) != (task.failures().size() > failures))
		abort();
	// A format of one conversion without modifiers or '*', given one value, is what
	// snprintf makes of it (integers as long long).
	if (text != nullptr && comparable && fmt.size() > 1 && fmt[0] == '%' &&
	    fmt.find_first_not_of(" #'+-0123456789.", 1) == fmt.size() - 1 && !HasLongNumber(fmt)) {
		const char letter = fmt.back();
		char buf[4096];
		const uint8_t *first = static_cast<const uint8_t *>(nul) + 1;
		if (strchr("diouxX", letter) != nullptr) {
			const std::string ll = fmt.substr(0, fmt.size() - 1) + "ll" + letter;
			snprintf(buf, sizeof buf, ll.c_str(),
				 static_cast<long long>(first[1]) * 0x10203040506LL - 77777);
			oracle = buf;
		} else if (strchr("efgEFGaA", letter) != nullptr) {
			snprintf(buf, sizeof buf, fmt.c_str(), (first[1] - 128) * 1234.5678);
			oracle = buf;
		} else {
			return 0;
		}
		if (strlen(text) < sizeof buf - 1 && oracle != text)
			abort();
	}
	return 0;
}
