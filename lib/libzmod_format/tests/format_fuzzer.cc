// set, adds and get on arbitrary format strings, widths and precisions, through the
// module's function table in a test-host task: nothing but the documented failures, and
// accepted formats whose conversion takes its value whole render as snprintf renders
// them. Inputs that start with byte 1 render an inline template against a JSON text
// instead: a text or a failure, within the time limit.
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

const Module &Format()
{
	return Module::LoadOnce(ZT_MODULE_FORMAT, "format");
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

// Format text as written in an input: byte 0x7F and a 16-bit big-endian count repeat the
// byte before it that many more times, so that long runs of flags fit a small input.
std::string Expand(const std::string &text)
{
	std::string out;
	for (size_t k = 0; k < text.size(); k++) {
		if (text[k] == '\x7F' && !out.empty() && k + 2 < text.size()) {
			const size_t n = static_cast<uint8_t>(text[k + 1]) * 256u +
					 static_cast<uint8_t>(text[k + 2]);
			out.append(n, out.back());
			k += 2;
		} else {
			out += text[k];
		}
	}
	return out;
}

// 1, template, NUL, JSON text.
void RenderTemplate(const uint8_t *data, size_t size)
{
	const void *nul = memchr(data, 0, size);
	if (nul == nullptr)
		return;
	const std::string tmpl(reinterpret_cast<const char *>(data),
			       static_cast<const uint8_t *>(nul) - data);
	const std::string json(static_cast<const char *>(nul) + 1,
			       data + size - static_cast<const uint8_t *>(nul) - 1);
	Task task(ZCL_MET_RECV, 16384);
	int key;
	struct zmod_tessel_arg x = {};
	x.call = task.Slot(&key);
	x.template_ = tmpl.c_str();
	x.json_string = json.c_str();
	const char *text = Format().Fn<td_format_tessel>("tessel")(task.ctx(), &x);
	if ((text == nullptr) != task.failed())
		abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 0 && data[0] == 1) {
		RenderTemplate(data + 1, size - 1);
		return 0;
	}
	// format text, NUL, then per conversion: kind byte, width byte, precision byte.
	const void *nul = memchr(data, 0, size);
	if (nul == nullptr)
		return 0;
	const std::string written(reinterpret_cast<const char *>(data),
				  static_cast<const uint8_t *>(nul) - data);
	if (written.size() > 200)
		return 0;
	const std::string fmt = Expand(written);
	const uint8_t *p = static_cast<const uint8_t *>(nul) + 1;
	const uint8_t *end = data + size;
	Task task(ZCL_MET_RECV, static_cast<unsigned>(16384 + 2 * fmt.size()));
	int key;
	struct zmod_priv *slot = task.Slot(&key);
	Format().Fn<td_format_set>("set")(task.ctx(), slot, fmt.c_str());
	std::string oracle;  // the snprintf result, while it can be told
	// A floating conversion drops its length modifier: the oracle prints without it.
	std::string plain = fmt;
	if (plain.size() > 2 && strchr("efgEFGaA", plain.back()) != nullptr) {
		const size_t last = plain.find_last_not_of("hljzt", plain.size() - 2);
		if (last != std::string::npos)
			plain.erase(last + 1, plain.size() - 2 - last);
	}
	bool comparable = !task.failed() && plain.find_first_of("hljzt*") == std::string::npos;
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
	if (text != nullptr && comparable && plain.size() > 1 && plain[0] == '%' &&
	    plain.find_first_not_of(" #'+-0123456789.", 1) == plain.size() - 1 &&
	    !HasLongNumber(plain)) {
		const char letter = plain.back();
		char buf[4096];
		const uint8_t *first = static_cast<const uint8_t *>(nul) + 1;
		if (strchr("diouxX", letter) != nullptr) {
			const std::string ll = fmt.substr(0, fmt.size() - 1) + "ll" + letter;
			snprintf(buf, sizeof buf, ll.c_str(),
				 static_cast<long long>(first[1]) * 0x10203040506LL - 77777);
			oracle = buf;
		} else if (strchr("efgEFGaA", letter) != nullptr) {
			snprintf(buf, sizeof buf, plain.c_str(), (first[1] - 128) * 1234.5678);
			oracle = buf;
		} else {
			return 0;
		}
		if (strlen(text) < sizeof buf - 1 && oracle != text)
			abort();
	}
	return 0;
}
