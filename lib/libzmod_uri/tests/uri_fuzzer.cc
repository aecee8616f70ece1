// URIs from outside through the module's function table in a test-host task:
// parse, format and parse again gives the same components; normalising is idempotent;
// an encoder's output encodes to itself; decode never lengthens, does not depend on
// where the strands split and leaves its own output as it is.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "zmod_uri_if.h"
#include "zt_host.h"

namespace {

using zt::host::Module;
using zt::host::Task;
using Text = std::optional<std::string>;
using Components = std::array<Text, 7>;

const Module &Uri()
{
	return Module::LoadOnce(ZT_MODULE_URI, "uri");
}

// A broken property names its line before the fuzzer reports the input.
#define Check(ok)                                                                                  \
	do {                                                                                       \
		if (!(ok)) {                                                                       \
			fprintf(stderr, "uri_fuzzer: property at line %d broken\n", __LINE__);     \
			abort();                                                                   \
		}                                                                                  \
	} while (0)

Text Opt(const char *s)
{
	return s != nullptr ? Text(s) : std::nullopt;
}

struct Calls {
	explicit Calls(Task &task) : t(task), slot(task.Slot(&Uri())) {}

	void Parse(const std::string &input, bool norm)
	{
		struct zmod_parse_arg a = {};
		a.valid_input = 1;
		a.priv_task = slot;
		a.input = input.c_str();
		a.norm = norm;
		Uri().Fn<td_uri_parse>("parse")(t.ctx(), &a);
	}
	std::string Format()
	{
		const char *s =
		    Uri().Fn<td_uri_as_string>("as_string")(t.ctx(), slot, "%S%A%P%Q%F", 0);
		Check(s != nullptr);
		return s;
	}
	Components All()
	{
		Components c;
		c[0] = Opt(Uri().Fn<td_uri_get_scheme>("get_scheme")(t.ctx(), slot));
		c[1] = Get("userinfo");
		c[2] = Get("host");
		c[3] = Opt(Uri().Fn<td_uri_get_port>("get_port")(t.ctx(), slot));
		c[4] = Get("path");
		c[5] = Get("query");
		c[6] = Get("fragment");
		return c;
	}
	Text Get(const std::string &name)
	{
		return Opt(Uri().Fn<td_uri_get_path>("get_" + name)(t.ctx(), slot, 0));
	}
	void Set(const std::string &name, const char *value)
	{
		Uri().Fn<td_uri_set_path>("set_" + name)(t.ctx(), slot, value, 1);
	}
	Text Decode(const char *a, const char *b, bool strict)
	{
		const char *pieces[] = {a, b};
		struct strands s = {2, pieces};
		return Opt(Uri().Fn<td_uri_decode>("decode")(t.ctx(), &s, strict));
	}

	Task &t;
	struct zmod_priv *slot;
};

bool Hex(char c)
{
	return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

bool HasText(const Text &t)
{
	return t && !t->empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 4096)
		return 0;
	const size_t split = data[0];
	std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
	text = text.c_str();
	if (text.empty())
		return 0;
	Task task(ZCL_MET_RECV, 256 * 1024);
	Calls uri(task);

	// Parse, format, parse again.
	uri.Parse(text, false);
	const Components parsed = uri.All();
	const std::string formatted = uri.Format();
	if (!formatted.empty()) {
		uri.Parse(formatted, false);
		Check(uri.All() == parsed);
	}

	// Normalising the text of a normalised URI gives that text again, and that text
	// parses back into the normalised components, up to an empty one read as unset (a
	// path that would read otherwise keeps a dot segment in front). The one exception:
	// an authority whose parts are all empty, with no path, writes "//" alone.
	uri.Parse(text, true);
	const Components normal = uri.All();
	const std::string once = uri.Format();
	if (!once.empty()) {
		const bool bare = !normal[4] && (normal[1] || normal[2] || normal[3]);
		uri.Parse(once, false);
		const Components back = uri.All();
		bool same = true;
		for (size_t i = 0; i < back.size(); i++)
			same = same && back[i].value_or("") == normal[i].value_or("");
		uri.Parse(once, true);
		if (!same || uri.Format() != once) {
			const bool authority =
			    HasText(normal[1]) || HasText(normal[2]) || HasText(normal[3]);
			Check(!authority && bare);
		}
	}

	// An encoder's output is made of its kept characters and escapes, and encodes to
	// itself.
	for (const char *name : {"userinfo", "host", "path", "query", "fragment"}) {
		uri.Set(name, text.c_str());
		const Text encoded = uri.Get(name);
		Check(encoded.has_value());
		for (size_t i = 0; i < encoded->size(); i++) {
			const auto c = static_cast<unsigned char>((*encoded)[i]);
			Check(c > 0x20 && c < 0x7F && c != '#');
			if (c == '%')
				Check(Hex((*encoded)[i + 1]) && Hex((*encoded)[i + 2]));
		}
		uri.Set(name, encoded->c_str());
		Check(uri.Get(name) == encoded);
	}

	// decode: never longer than its input, the same wherever the strands split, and a
	// strict result (when there is one) equals the lenient one.
	const size_t at = split % (text.size() + 1);
	const std::string head = text.substr(0, at), tail = text.substr(at);
	const Text lenient = uri.Decode(text.c_str(), nullptr, false);
	Check(lenient.has_value() && lenient->size() <= text.size());
	Check(uri.Decode(head.c_str(), tail.c_str(), false) == lenient);
	// Its output decodes to itself: it never makes an escape the input did not have.
	Check(uri.Decode(lenient->c_str(), nullptr, false) == lenient);
	const Text strict = uri.Decode(head.c_str(), tail.c_str(), true);
	if (strict)
		Check(strict == lenient);
	else
		Check(task.failures().size() == 1 &&
		      task.failures()[0] == "zmod_uri: strict parsing failed");
	if (strict)
		Check(!task.failed());
	return 0;
}
