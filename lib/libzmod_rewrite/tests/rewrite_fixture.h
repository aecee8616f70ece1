// The rewrite module loaded through the test host, and a ruleset built as the host
// builds objects: in a program's zcl_init, on the command-line thread.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>
#include <cstring>

#include "zmod_rewrite_if.h"
#include "zt_host.h"

namespace rewrite_test {

inline const zt::host::Module &Rewrite()
{
	return zt::host::Module::LoadOnce(ZT_MODULE_REWRITE, "rewrite");
}

// What a rule text is read with: a file or a string, the rules' type and separator.
struct Source {
	std::optional<std::string> path, text;
	const char *type = "regex";
	const char *fs = "quoted";
	const char *raw_type = nullptr;  // a type word not among the module's own strings
};

inline Source Text(const std::string &text, const char *type = "regex", const char *fs = "quoted")
{
	Source s;
	s.text = text;
	s.type = type;
	s.fs = fs;
	return s;
}

inline Source File(const std::string &path, const char *type = "regex", const char *fs = "quoted")
{
	Source s = Text("", type, fs);
	s.text.reset();
	s.path = path;
	return s;
}

// One program holding one ruleset named "rs"; load_error() is "" when it was built.
class Ruleset {
public:
	explicit Ruleset(const Source &src, long min_fields = 2) : program_("rewrite")
	{
		const zt::host::Module &m = Rewrite();
		program_.Import(m);
		const char *name = program_.Name("rs");
		const char *path = Opt(src.path), *text = Exact(src.text);
		program_.Init(
		    [this, &m, name, src, path, text, min_fields](ZRT_CTX ctx) {
			    m.Fn<td_rewrite_ruleset__init>("ruleset__init")(
				ctx, &rs_, name, path, text, min_fields,
				src.raw_type != nullptr ? src.raw_type : m.Enum(src.type),
				m.Enum(src.fs));
		    },
		    [this, &m] { m.Fn<td_rewrite_ruleset__fini>("ruleset__fini")(&rs_); });
		if (program_.Load() != 0)
			error_ = program_.load_error();
	}

	const std::string &load_error() const { return error_; }
	struct zmod_rewrite_ruleset *rs() const { return rs_; }
	zt::host::Program &program() { return program_; }

	// add_rules in a zcl_init task of its own on this thread; "" or the failure text.
	std::string AddRules(const Source &src)
	{
		zt::host::Task t(ZCL_MET_INIT, zt::host::Task::kDefaultWorkspace, &program_);
		const zt::host::Module &m = Rewrite();
		m.Fn<td_rewrite_ruleset_add_rules>("ruleset_add_rules")(
		    t.ctx(), rs_, Opt(src.path), Exact(src.text), m.Enum(src.type), m.Enum(src.fs));
		std::string out;
		for (const std::string &f : t.failures())
			out += f;
		return out;
	}

	// The calls, in a task the caller gives.
	bool Match(zt::host::Task &t, const char *term) const
	{
		return Rewrite().Fn<td_rewrite_ruleset_match>("ruleset_match")(t.ctx(), rs_, term);
	}
	const char *Rw(zt::host::Task &t, long field, const char *mode = "regsuball") const
	{
		return Rewrite().Fn<td_rewrite_ruleset_rewrite>("ruleset_rewrite")(
		    t.ctx(), rs_, field, Rewrite().Enum(mode));
	}
	const char *Field(zt::host::Task &t, long field) const
	{
		return Rewrite().Fn<td_rewrite_ruleset_field>("ruleset_field")(t.ctx(), rs_, field);
	}
	const char *MatchRewrite(zt::host::Task &t, const char *term, long field = 2,
				 const char *mode = "regsuball") const
	{
		return Rewrite().Fn<td_rewrite_ruleset_match_rewrite>("ruleset_match_rewrite")(
		    t.ctx(), rs_, term, field, Rewrite().Enum(mode));
	}
	const char *Replace(zt::host::Task &t, const char *term, long field = 2,
			    const char *mode = "regsuball") const
	{
		return Rewrite().Fn<td_rewrite_ruleset_replace>("ruleset_replace")(
		    t.ctx(), rs_, term, field, Rewrite().Enum(mode));
	}

private:
	static const char *Opt(const std::optional<std::string> &s)
	{
		return s ? s->c_str() : nullptr;
	}
	// A text in storage of exactly its size, so a read past its end is caught.
	const char *Exact(const std::optional<std::string> &s)
	{
		if (!s)
			return nullptr;
		texts_.push_back(std::make_unique<char[]>(s->size() + 1));
		memcpy(texts_.back().get(), s->c_str(), s->size() + 1);
		return texts_.back().get();
	}
	std::vector<std::unique_ptr<char[]>> texts_;
	zt::host::Program program_;
	struct zmod_rewrite_ruleset *rs_ = nullptr;
	std::string error_;
};

// "" for NULL, so results compare as strings.
inline std::string Str(const char *s)
{
	return s != nullptr ? s : "<null>";
}

}  // namespace rewrite_test
