// The corpix module as the test programs reach it: one load per process, members by
// name, filters registered in a backend response and fetched through the test host's
// chain, the stored capture document read back at delivery, and the oracles.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "hex.h"
#include "zmod_corpix_if.h"
#include "zt_host.h"

namespace corpix_test {

inline const zt::host::Module &M()
{
	return zt::host::Module::LoadOnce(ZT_MODULE_CORPIX, "corpix");
}

#define CX(member) corpix_test::M().Fn<td_corpix_##member>(#member)

// The key of the PRIV_TASK slot the host would hand the module.
inline const void *SlotKey()
{
	static const char key = 0;
	return &key;
}

// A filter as a program registers it in zcl_backend_response.
struct Filter {
	enum Kind { kRegsub, kCapture, kHash, kLog, kSet } kind;
	// regsub: pattern, substitution; capture: name, pattern, value; hash: algorithm,
	// name; set: the text.
	std::string a, b, c;
	std::string mode;
	double max = 0;
	bool flag = false;  // hash: do_stream
};

inline Filter Regsub(std::string p, std::string s, std::string mode = "g", long max = 0)
{
	return {Filter::kRegsub,         std::move(p), std::move(s), "", std::move(mode),
		static_cast<double>(max)};
}
inline Filter Capture(std::string name, std::string p, std::string v, std::string mode = "",
		      long max = 0)
{
	return {Filter::kCapture, std::move(name), std::move(p),
		std::move(v),     std::move(mode), static_cast<double>(max)};
}
inline Filter Hash(std::string alg, std::string name = "", bool do_stream = false)
{
	return {Filter::kHash, std::move(alg), std::move(name), "", "", 0, do_stream};
}
inline Filter Log(double max = 4096)
{
	return {Filter::kLog, "", "", "", "", max};
}
inline Filter Set(std::string json)
{
	return {Filter::kSet, std::move(json), "", "", "", 0};
}

// The module keeps the texts it is given for the task, as a program's strings live that
// long: copies that outlive every task.
inline const Filter &Keep(const Filter &f)
{
	static std::deque<Filter> kept;
	kept.push_back(f);
	return kept.back();
}

inline void Register(zt::host::Task &t, const Filter &given)
{
	const Filter &f = Keep(given);
	struct zmod_priv *slot = t.Slot(SlotKey());
	switch (f.kind) {
	case Filter::kRegsub:
		CX(regsub)
		(t.ctx(), slot, f.a.c_str(), f.b.c_str(), f.mode.c_str(), static_cast<long>(f.max));
		break;
	case Filter::kCapture:
		CX(capture)
		(t.ctx(), slot, f.a.c_str(), f.b.c_str(), f.c.c_str(), f.mode.c_str(),
		 static_cast<long>(f.max));
		break;
	case Filter::kHash: CX(hash_body)(t.ctx(), slot, M().Enum(f.a), f.b.c_str(), f.flag); break;
	case Filter::kLog: CX(log_body)(t.ctx(), slot, f.max); break;
	case Filter::kSet: CX(set)(t.ctx(), slot, f.a.c_str()); break;
	}
}

// What one fetch through the filters did.
struct Outcome {
	zt::host::Fetch::FetchRun run;
	std::optional<std::string> attr;    // OA_CORPIXDATA as stored
	std::string doc;                    // get_all() at delivery
	std::vector<std::string> corpix;    // SLT_Corpix records
	std::vector<std::string> body_log;  // SLT_Body records
	std::vector<std::string> errors;    // SLT_Error records
	std::vector<std::string> failures;
};

// `cutter` splits the body into the backend's pieces.
inline std::vector<std::string> Cut(const std::string &body, const std::vector<size_t> &cuts)
{
	std::vector<std::string> pieces;
	size_t at = 0;
	for (size_t c : cuts) {
		if (c < at || c > body.size())
			continue;
		pieces.push_back(body.substr(at, c - at));
		at = c;
	}
	pieces.push_back(body.substr(at));
	return pieces;
}

inline Outcome Run(const std::vector<Filter> &filters, const std::vector<std::string> &pieces,
		   size_t pull = 16384)
{
	Outcome out;
	zt::host::Object o;
	{
		zt::host::Fetch f(ZCL_MET_BACKEND_RESPONSE);
		f.SetFetched(&o);
		for (const Filter &x : filters)
			Register(f, x);
		out.run = f.RunFetch(pieces, pull);
		out.corpix = f.LogTexts(SLT_Corpix);
		out.body_log = f.LogTexts(SLT_Body);
		out.errors = f.LogTexts(SLT_Error);
		out.failures = f.failures();
		f.End();
	}
	out.attr = o.Attr(OA_CORPIXDATA);
	zt::host::Task d(ZCL_MET_DELIVER);
	d.SetObject(&o);
	const char *all = CX(get_all)(d.ctx(), d.Slot(SlotKey()));
	out.doc = all != nullptr ? all : "(null)";
	EXPECT_EQ(o.AuxRefs(), 0);
	d.End();
	return out;
}

// The index a fetch through set(json) stores ("" when it stores none).
inline std::string StoredIndex(const std::string &json)
{
	zt::host::Object o;
	{
		zt::host::Fetch f(ZCL_MET_BACKEND_RESPONSE);
		f.SetFetched(&o);
		Register(f, Set(json));
		(void)f.RunFetch({"x"});
		f.End();
	}
	return o.Attr(OA_CORPIXDATA).value_or("");
}

// A program's standard output with `input` written to its standard input through a
// file; `status` gets the exit status.
inline std::string Shell(const std::string &cmd, const std::string &input = "",
			 int *status = nullptr)
{
	char path[] = "/tmp/corpix_in_XXXXXX";
	const int fd = mkstemp(path);
	EXPECT_GE(fd, 0);
	std::ofstream(path, std::ios::binary)
	    .write(input.data(), static_cast<std::streamsize>(input.size()));
	close(fd);
	FILE *p = popen((cmd + " < " + path).c_str(), "r");
	std::string text;
	char buf[65536];
	size_t n;
	while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0)
		text.append(buf, n);
	const int st = p != nullptr ? pclose(p) : -1;
	if (status != nullptr)
		*status = st;
	unlink(path);
	return text;
}

using zt::testing::Hex;
using zt::testing::Unhex;

}  // namespace corpix_test
