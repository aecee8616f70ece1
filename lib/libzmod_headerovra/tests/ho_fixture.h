// The headerovra module loaded through the test host, and its calls on one task.
#pragma once

#include <gtest/gtest.h>

#include <memory>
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

inline const Module &HoModule()
{
	static std::unique_ptr<Module> m = [] {
		std::string error;
		auto loaded = Module::Load(ZT_MODULE_HEADEROVRA, "headerovra", &error);
		if (loaded == nullptr)
			ADD_FAILURE() << error;
		return loaded;
	}();
	if (m == nullptr)
		throw std::runtime_error("headerovra module not loaded");
	return *m;
}

// The module's functions on one task, its PRIV_TASK slot and a program's call sites
// (each call site number is one PRIV_CALL slot).
struct Ho {
	Ho(Task &task, Program &program) : t(task), p(program), slot(task.Slot(&HoModule())) {}
	const Module &m() const { return HoModule(); }
	ZRT_CTX ctx() const { return t.ctx(); }
	struct zmod_priv *Site(int site) { return p.CallSlot(site); }

	void Init(struct http *scope) { m().Fn<td_headerovra_init>("init")(ctx(), slot, scope); }
	void InitReq() { m().Fn<td_headerovra_init_req>("init_req")(ctx(), slot); }
	void InitResp() { m().Fn<td_headerovra_init_resp>("init_resp")(ctx(), slot); }
	void Reset() { m().Fn<td_headerovra_reset>("reset")(ctx(), slot); }
	void ResetReq() { m().Fn<td_headerovra_reset_req>("reset_req")(ctx(), slot); }
	void Write() { m().Fn<td_headerovra_write>("write")(ctx(), slot); }
	void WriteReq0() { m().Fn<td_headerovra_write_req0>("write_req0")(ctx(), slot); }
	void Add(const char *name, const char *value, bool keep = true)
	{
		m().Fn<td_headerovra_add>("add")(ctx(), slot, name, value, keep);
	}
	void Set(const char *name, const char *value, bool keep = true)
	{
		m().Fn<td_headerovra_set>("set")(ctx(), slot, name, value, keep);
	}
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
		struct zmod_collapse_arg a = {};
		a.valid_new_name = new_name_given;
		a.priv_task = slot;
		a.name = name;
		a.new_name = new_name;
		a.delim = delim;
		a.keep = keep;
		return m().Fn<td_headerovra_collapse>("collapse")(ctx(), &a);
	}
	const char *CollapseRegex(int site, const char *name_re, const char *new_name,
				  const char *delim = ", ", bool keep = true)
	{
		return m().Fn<td_headerovra_collapse_regex>("collapse_regex")(
		    ctx(), slot, Site(site), name_re, new_name, delim, keep);
	}
	void Split(const char *name, const char *delim = ", ")
	{
		m().Fn<td_headerovra_split>("split")(ctx(), slot, name, delim);
	}
	void Rename(const char *name, const char *new_name, bool remove = true)
	{
		m().Fn<td_headerovra_rename>("rename")(ctx(), slot, name, new_name, remove);
	}
	void RegsubName(int site, const char *name_re, const char *sub, bool all = false,
			bool remove = true)
	{
		m().Fn<td_headerovra_regsub_name>("regsub_name")(ctx(), slot, Site(site), name_re,
								 sub, all, remove);
	}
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
	void RegsubValue(int site, const char *name_re, const char *value_re, const char *sub,
			 bool all = false)
	{
		m().Fn<td_headerovra_regsub_value>("regsub_value")(ctx(), slot, Site(site), name_re,
								   value_re, sub, all);
	}

	Task &t;
	Program &p;
	struct zmod_priv *slot;
};

inline void AddLines(Headers &h, const std::vector<std::string> &lines)
{
	for (const std::string &l : lines)
		h.AddRaw(l);
}

}  // namespace ho_test
