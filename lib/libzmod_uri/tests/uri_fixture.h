// The uri module loaded through the test host, and its calls on one task's slot.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "zmod_uri_if.h"
#include "zt_host.h"

namespace uri_test {

using zt::host::Module;
using zt::host::Task;

// Uri passes this module's address to Task::Slot when it takes its slot, and m() looks the
// functions up in it, so both must get the module from here.
inline const Module &UriModule()
{
	return zt::host::Module::LoadOnce(ZT_MODULE_URI, "uri");
}

using Text = std::optional<std::string>;

// Null becomes unset and "" stays an empty text. The characters are copied, so a result can still
// be compared after the task that returned the pointer is gone.
inline Text Opt(const char *s)
{
	return s != nullptr ? Text(s) : std::nullopt;
}

// The quotes keep an empty component, shown as "", apart from one that is unset in a failure
// message.
inline std::string Show(const Text &t)
{
	return t ? "\"" + *t + "\"" : "unset";
}

// The seven components in record order; unset is nullopt, empty is "".
struct Components {
	std::array<Text, 7> c;
	bool operator==(const Components &o) const { return c == o.c; }
};

inline std::ostream &operator<<(std::ostream &os, const Components &x)
{
	// The order must match kComponents and Row, because the index into c is all that ties a text
	// to its name.
	static const char *const names[] = {"scheme", "userinfo", "host",    "port",
					    "path",   "query",    "fragment"};
	for (size_t i = 0; i < 7; i++)
		os << (i ? " " : "") << names[i] << "=" << Show(x.c[i]);
	return os;
}

inline const char *const kComponents[] = {"scheme", "userinfo", "host",    "port",
					  "path",   "query",    "fragment"};

// The module's functions on one task and its PRIV_TASK slot.
struct Uri {
	// Takes the slot but parses nothing, so a test can call a getter first and see what an
	// unparsed slot gives. The task is held by reference and must outlive this object.
	explicit Uri(Task &task) : t(task), slot(task.Slot(&UriModule())) {}

	const Module &m() const { return UriModule(); }

	// `given` separates an argument left out from a null one: ParseDefault sends null with
	// valid_input off, Parse(nullptr) sends null with it on, and the tests expect different
	// results.
	void Parse(const char *input, bool norm = false, bool given = true)
	{
		struct zmod_parse_arg a = {};
		a.valid_input = given;
		a.priv_task = slot;
		a.input = input;
		a.norm = norm;
		m().Fn<td_uri_parse>("parse")(t.ctx(), &a);
	}
	void ParseDefault(bool norm = false) { Parse(nullptr, norm, false); }
	void Reset() { m().Fn<td_uri_reset>("reset")(t.ctx(), slot); }
	void Write() { m().Fn<td_uri_write>("write")(t.ctx(), slot); }
	const char *AsString(const char *fmt = "%S%A%P%Q%F", bool decode = false)
	{
		return m().Fn<td_uri_as_string>("as_string")(t.ctx(), slot, fmt, decode);
	}
	// The getter of a component by name; the scheme and port take no decode.
	const char *Get(const std::string &name, bool decode = false)
	{
		if (name == "scheme")
			return m().Fn<td_uri_get_scheme>("get_scheme")(t.ctx(), slot);
		if (name == "port")
			return m().Fn<td_uri_get_port>("get_port")(t.ctx(), slot);
		// The other getters are called through the path getter's type, so they must all keep its
		// signature. The name is pasted into the lookup, so a misspelt one shows only at run time.
		return m().Fn<td_uri_get_path>("get_" + name)(t.ctx(), slot, decode);
	}
	void Set(const std::string &name, const char *value, bool encode = false)
	{
		// `encode` is dropped for the scheme and the port, whose setters take no such argument.
		if (name == "scheme")
			return m().Fn<td_uri_set_scheme>("set_scheme")(t.ctx(), slot, value);
		if (name == "port")
			return m().Fn<td_uri_set_port>("set_port")(t.ctx(), slot, value);
		m().Fn<td_uri_set_path>("set_" + name)(t.ctx(), slot, value, encode);
	}
	Components All()
	{
		Components x;
		// Reads with decoding off, so escapes appear as stored. The scheme is asked first, which
		// makes it the getter that meets an unparsed slot.
		for (size_t i = 0; i < 7; i++)
			x.c[i] = Opt(Get(kComponents[i]));
		return x;
	}
	const char *Decode(const std::vector<const char *> &pieces, bool strict = true)
	{
		// The strands point into the caller's vector without a copy, so `pieces` must stay alive
		// and unchanged during the call.
		struct strands s = {static_cast<int>(pieces.size()),
				    const_cast<const char **>(pieces.data())};
		return m().Fn<td_uri_decode>("decode")(t.ctx(), &s, strict);
	}

	Task &t;
	struct zmod_priv *slot;
};

// Components from a row of texts, nullptr for unset.
inline Components Row(const char *scheme, const char *userinfo, const char *host, const char *port,
		      const char *path, const char *query, const char *fragment)
{
	// Row(U, U, "", ...) with a null U expects a host that is present but empty, which differs
	// from a null host.
	return Components{{Opt(scheme), Opt(userinfo), Opt(host), Opt(port), Opt(path), Opt(query),
			   Opt(fragment)}};
}

}  // namespace uri_test
