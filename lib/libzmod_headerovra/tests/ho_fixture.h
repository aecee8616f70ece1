// The headerovra module loaded through the test host, and its calls on one task.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "zmod_headerovra_if.h"
#include "zt_host.h"

namespace ho_test {

using zt::host::Headers;
using zt::host::Module;
using zt::host::Program;
using zt::host::Task;

// Ho uses this one reference both to look up functions and, by its address, to ask the task for
// the module's slot, so the two belong to the same module object.
inline const Module &HoModule()
{
	return zt::host::Module::LoadOnce(ZT_MODULE_HEADEROVRA, "headerovra");
}

// The module's functions on one task, its PRIV_TASK slot and a program's call sites
// (each call site number is one PRIV_CALL slot).
struct Ho {
	// The slot is fetched once and reused by the calls made through this object, so an init_req()
	// and a later write() work on the same per-task state.
	Ho(Task &task, Program &program) : t(task), p(program), slot(task.Slot(&HoModule())) {}
	const Module &m() const { return HoModule(); }
	ZRT_CTX ctx() const { return t.ctx(); }
	// Passing the same number twice acts like running one call site twice: both calls get the same
	// slot. Use different numbers for calls that stand for different places in the program.
	struct zmod_priv *Site(int site) { return p.CallSlot(site); }

	// The scope is chosen by the caller here, whereas the two calls below pass none.
	void Init(struct http *scope) { m().Fn<td_headerovra_init>("init")(ctx(), slot, scope); }
	void InitReq() { m().Fn<td_headerovra_init_req>("init_req")(ctx(), slot); }
	void InitResp() { m().Fn<td_headerovra_init_resp>("init_resp")(ctx(), slot); }
	void Reset() { m().Fn<td_headerovra_reset>("reset")(ctx(), slot); }
	void ResetReq() { m().Fn<td_headerovra_reset_req>("reset_req")(ctx(), slot); }
	void Write() { m().Fn<td_headerovra_write>("write")(ctx(), slot); }
	void WriteReq0() { m().Fn<td_headerovra_write_req0>("write_req0")(ctx(), slot); }
	void Add(const char *name, const char *value, bool keep = true)
	{
		// The template argument sets the signature and the string picks the function. The two are
		// paired by hand, so change them together.
		m().Fn<td_headerovra_add>("add")(ctx(), slot, name, value, keep);
	}
	void Set(const char *name, const char *value, bool keep = true)
	{
		m().Fn<td_headerovra_set>("set")(ctx(), slot, name, value, keep);
	}
	// With "X: a" and "b" the defaults give "X: a, b". The delimiter is inserted as it is, so its
	// blank is part of the value; `all` extends the other headers of that name as well as the
	// first.
	void Append(const char *name, const char *value, const char *delim = ", ", bool all = false,
		    bool keep = true)
	{
		m().Fn<td_headerovra_append>("append")(ctx(), slot, name, value, delim, all, keep);
	}
	// `new_name_given` false leaves the optional argument out.
	const char *Collapse(const char *name, const char *new_name = nullptr,
			     bool new_name_given = false, const char *delim = ", ",
			     bool keep = true)
	{
		// Cleared first, so that a flag or pointer not set below is passed as zero.
		struct zmod_collapse_arg a = {};
		// Tells an omitted name from one that was passed empty or unset. Since it is a bool in
		// third place, a delimiter put there by mistake converts to true and the default delimiter
		// stays in use.
		a.valid_new_name = new_name_given;
		a.priv_task = slot;
		a.name = name;
		a.new_name = new_name;
		a.delim = delim;
		a.keep = keep;
		return m().Fn<td_headerovra_collapse>("collapse")(ctx(), &a);
	}
	// The new name is required here, unlike in Collapse(), because a pattern may match several
	// names and none of them is the obvious one to keep.
	const char *CollapseRegex(int site, const char *name_re, const char *new_name,
				  const char *delim = ", ", bool keep = true)
	{
		return m().Fn<td_headerovra_collapse_regex>("collapse_regex")(
		    ctx(), slot, Site(site), name_re, new_name, delim, keep);
	}
	// The delimiter is a set of characters, not a string to match: with ", " the value "a, b c"
	// gives a, b and c.
	void Split(const char *name, const char *delim = ", ")
	{
		m().Fn<td_headerovra_split>("split")(ctx(), slot, name, delim);
	}
	// With remove false the old header stays beside the new one.
	void Rename(const char *name, const char *new_name, bool remove = true)
	{
		m().Fn<td_headerovra_rename>("rename")(ctx(), slot, name, new_name, remove);
	}
	// Without `all` just the first match in a name is replaced; with it "a-b-c" and the pattern
	// "-" become "a_b_c".
	void RegsubName(int site, const char *name_re, const char *sub, bool all = false,
			bool remove = true)
	{
		m().Fn<td_headerovra_regsub_name>("regsub_name")(ctx(), slot, Site(site), name_re,
								 sub, all, remove);
	}
	// The text goes before the whole name, not before the matched part: "^x-" with "old-" turns
	// X-Foo into old-X-Foo.
	void Prefix(int site, const char *name_re, const char *prefix, bool remove = true)
	{
		m().Fn<td_headerovra_prefix>("prefix")(ctx(), slot, Site(site), name_re, prefix,
						       remove);
	}
	void Suffix(int site, const char *name_re, const char *suffix, bool remove = true)
	{
		m().Fn<td_headerovra_suffix>("suffix")(ctx(), slot, Site(site), name_re, suffix,
						       remove);
	}
	// The site's single slot serves a call with two patterns, one choosing headers by name and one
	// applied to the value. A header whose value does not match is still moved to the end.
	void RegsubValue(int site, const char *name_re, const char *value_re, const char *sub,
			 bool all = false)
	{
		m().Fn<td_headerovra_regsub_value>("regsub_value")(ctx(), slot, Site(site), name_re,
								   value_re, sub, all);
	}

	// Part II: queries, keep and delete, attributes, JSON. An argument left out is given
	// as nullptr where it is optional.
	const char *Get(int site, const char *name, const char *value_re = nullptr,
			bool value_re_given = false, const char *def = nullptr)
	{
		struct zmod_get_arg a = {};
		// A pattern passed without this flag is stored below but marked as left out, so tests that
		// filter by value must set both. The default has no flag; null stands for its absence.
		a.valid_value_re = value_re_given;
		a.priv_task = slot;
		a.priv_call = Site(site);
		a.name = name;
		a.value_re = value_re;
		a.def = def;
		return m().Fn<td_headerovra_get>("get")(ctx(), &a);
	}
	const char *GetRegex(int site, const char *name_re, const char *value_re = nullptr,
			     bool value_re_given = false, const char *def = nullptr)
	{
		struct zmod_get_regex_arg a = {};
		a.valid_value_re = value_re_given;
		a.priv_task = slot;
		a.priv_call = Site(site);
		a.name_re = name_re;
		a.value_re = value_re;
		a.def = def;
		return m().Fn<td_headerovra_get_regex>("get_regex")(ctx(), &a);
	}
	const char *GetNameRegex(int site, const char *name_re, bool name_re_given,
				 const char *value_re = nullptr, bool value_re_given = false)
	{
		struct zmod_get_name_regex_arg a = {};
		// Both patterns are optional here and each has its own flag, so one can be given without
		// the other.
		a.valid_name_re = name_re_given;
		a.valid_value_re = value_re_given;
		a.priv_task = slot;
		a.priv_call = Site(site);
		a.name_re = name_re;
		a.value_re = value_re;
		return m().Fn<td_headerovra_get_name_regex>("get_name_regex")(ctx(), &a);
	}
	long Count(const char *name)
	{
		return m().Fn<td_headerovra_count>("count")(ctx(), slot, name);
	}
	long CountRegex(int site, const char *name_re)
	{
		return m().Fn<td_headerovra_count_regex>("count_regex")(ctx(), slot, Site(site),
									name_re);
	}
	void Keep(const char *name) { m().Fn<td_headerovra_keep>("keep")(ctx(), slot, name); }
	void KeepRegex(int site, const char *name_re)
	{
		m().Fn<td_headerovra_keep_regex>("keep_regex")(ctx(), slot, Site(site), name_re);
	}
	void Delete(const char *name, bool delete_keep = false)
	{
		m().Fn<td_headerovra_delete>("delete")(ctx(), slot, name, delete_keep);
	}
	void DeleteRegex(int site, const char *name_re, bool delete_keep = false)
	{
		m().Fn<td_headerovra_delete_regex>("delete_regex")(ctx(), slot, Site(site), name_re,
								   delete_keep);
	}
	// ENUM arguments are passed as the module's own strings, as the host does.
	const char *Enum(const char *value) const { return m().Enum(value); }
	// Only `which` and `name_case` go through Enum(); the delimiters are ordinary strings and are
	// passed as they are.
	const char *AsList(const char *which = "BOTH", const char *hdr_delim = ", ",
			   const char *value_delim = ": ", bool sort = true,
			   const char *name_case = "NONE")
	{
		return m().Fn<td_headerovra_as_list>("as_list")(ctx(), slot, Enum(which), hdr_delim,
								value_delim, sort, Enum(name_case));
	}
	const char *AsJson(const char *which = "FIRST")
	{
		return m().Fn<td_headerovra_as_json>("as_json")(ctx(), slot, Enum(which));
	}
	// Three bools in a row: the compiler will not notice a swap, so keep the order overwrite,
	// keep, skip.
	void FromJson(const char *json, bool overwrite = false, bool keep = true, bool skip = false)
	{
		m().Fn<td_headerovra_from_json>("from_json")(ctx(), slot, json, overwrite, keep,
							     skip);
	}
	// With no default given, null is passed for it. The case match comes last and must be an
	// enumerator known to the module.
	const char *AttrGet(const char *name, const char *attr, const char *hdr_delim = ", ",
			    const char *attr_delim = "=", const char *def = nullptr,
			    const char *case_match = "EXACT")
	{
		return m().Fn<td_headerovra_attr_get>("attr_get")(
		    ctx(), slot, name, attr, hdr_delim, attr_delim, def, Enum(case_match));
	}
	bool AttrExists(const char *name, const char *attr, const char *hdr_delim = ", ",
			const char *attr_delim = "=", const char *case_match = "EXACT")
	{
		// The module returns an integer, and the comparison turns any non-zero result into true.
		return m().Fn<td_headerovra_attr_exists>("attr_exists")(
			   ctx(), slot, name, attr, hdr_delim, attr_delim, Enum(case_match)) != 0;
	}
	void AttrSet(const char *name, const char *attr, const char *value = "",
		     const char *hdr_delim = ", ", const char *attr_delim = "=",
		     const char *how = "FIRST", const char *case_match = "EXACT")
	{
		m().Fn<td_headerovra_attr_set>("attr_set")(ctx(), slot, name, attr, value,
							   hdr_delim, attr_delim, Enum(how),
							   Enum(case_match));
	}
	// Here `all` stands between the two delimiters, unlike in AttrGet(). An attribute delimiter
	// written in fourth place would silently convert to true and leave "=" in use.
	void AttrDelete(const char *name, const char *attr, const char *hdr_delim = ", ",
			bool all = false, const char *attr_delim = "=",
			const char *case_match = "EXACT")
	{
		m().Fn<td_headerovra_attr_delete>("attr_delete")(ctx(), slot, name, attr, hdr_delim,
								 all, attr_delim, Enum(case_match));
	}
	long AttrCount(const char *name, const char *hdr_delim = ", ", const char *attr_delim = "=")
	{
		return m().Fn<td_headerovra_attr_count>("attr_count")(ctx(), slot, name, hdr_delim,
								      attr_delim);
	}

	// References, not copies: the task and the program must outlive this object.
	Task &t;
	Program &p;
	// Borrowed from the task, and valid no longer than the task is.
	struct zmod_priv *slot;
};

// Adds the lines in the given order and unparsed, so a test can supply ones without a colon or
// with odd blanks after it.
inline void AddLines(Headers &h, const std::vector<std::string> &lines)
{
	for (const std::string &l : lines)
		h.AddRaw(l);
}

// One row of a head table: the request's lines, the calls between init_req() and
// write(), and what they come to.
using Text = std::optional<std::string>;

inline Text Opt(const char *s)
{
	return s != nullptr ? Text(s) : std::nullopt;
}

// A row may stop after `want`; the defaults then demand an empty log, no failures and the usual
// limit. To set hdr_len, write log and failures too.
struct Case {
	const char *what;
	std::vector<std::string> lines;          // the request's header lines as received
	std::function<void(Ho &)> edit;          // between init_req() and write()
	std::vector<std::string> want;           // the lines after write()
	std::vector<std::string> log = {};       // SLT_ZCL_Log records
	std::vector<std::string> failures = {};  // the task's failures
	unsigned hdr_len = 8192;                 // http_req_hdr_len
};

// Must stay in the namespace of Case, where GoogleTest looks it up by argument type.
inline void PrintTo(const Case &c, std::ostream *os)
{
	*os << c.what;
}

// Runs a whole row for a test body that has nothing to add. Locals are destroyed in reverse order,
// so the task goes before the program and the parameters go last.
inline void RunCase(const Case &c)
{
	// Set before the task exists, so init_req() and the edits see the row's limit.
	zt::host::ScopedParams params([&](struct params *p) { p->http_req_hdr_len = c.hdr_len; });
	Program program;
	Task task(ZCL_MET_RECV, Task::kDefaultWorkspace, &program);
	AddLines(task.req(), c.lines);
	Ho h(task, program);
	h.InitReq();
	c.edit(h);
	// Skipped after a failure, so the lines checked below are then the request as the edit left
	// it.
	if (!task.failed())
		h.Write();
	EXPECT_EQ(task.req().Lines(), c.want);
	EXPECT_EQ(task.LogTexts(SLT_ZCL_Log), c.log);
	EXPECT_EQ(task.failures(), c.failures);
}

// Name generator for INSTANTIATE_TEST_SUITE_P. Titles must remain unique once each character other
// than a letter or digit is an underscore: "set leaves one" becomes set_leaves_one.
inline std::string CaseName(const ::testing::TestParamInfo<Case> &info)
{
	std::string n;
	for (const char *p = info.param.what; *p != '\0'; p++)
		n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
	return n;
}

}  // namespace ho_test
