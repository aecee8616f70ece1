// The cwt module through the test host: a program whose zcl_init imports keys, and one
// client request in zcl_recv calling the module's functions as a ZCL program would.
// Tokens are made with the COSE layer's test signer.
#ifndef ZMOD_CWT_TESTS_CWT_FIXTURE_H
#define ZMOD_CWT_TESTS_CWT_FIXTURE_H

#include <gtest/gtest.h>

#include <list>
#include <optional>
#include <string>
#include <vector>

#include "cose_fixture.h"
#include "zmod_cwt_if.h"
#include "zt_host.h"

namespace cwt_test {

using namespace cose_test;

inline const zt::host::Module &Cwt()
{
	return zt::host::Module::LoadOnce(ZT_MODULE_CWT, "cwt");
}

// An optional argument left out (a NULL `from` is a given argument holding NULL).
inline const char kNoArg[] = "<not given>";

// The time every request arrived, unless a test says otherwise.
inline constexpr double kArrival = 1700000000;

// A token the layer decodes but nobody signed: for validation, which does not verify.
inline std::string Unsigned(const std::string &claims, const std::string &kid = "k")
{
	return Tag(18, A({B(M({{I(1), I(COSE_ALG_ES256)}, {I(4), B(kid)}})), M({}), B(claims),
			  B(std::string(64, '\1'))}));
}
// A token signed (or MACed) by `key` under `kid`.
inline std::string Signed(const TestKey &key, const std::string &kid, const std::string &claims)
{
	return Message(key, M({{I(1), I(key.alg)}, {I(4), B(kid)}}), M({}), claims);
}

inline std::string B64u(const std::string &bytes)
{
	return zt::testing::B64url(bytes);
}

// A program importing the cwt module; `keys` are COSE_Key maps imported one by one in
// zcl_init (as hexadecimal text).
class Prog {
public:
	explicit Prog(std::vector<std::string> keys = {})
	{
		program.Import(Cwt());
		for (auto &k : keys)
			AddKeyHex(k);
	}
	void AddKeyHex(const std::string &cbor)
	{
		const char *hex = program.Name(Hex(cbor));
		program.Init([this, hex](ZRT_CTX ctx) {
			zmod_import_cose_key_arg a = {};
			a.priv_zcl = Slot();
			a.valid_hex = 1;
			a.hex = hex;
			Cwt().Fn<td_cwt_import_cose_key>("import_cose_key")(ctx, &a);
		});
	}
	int Load() { return program.Load(); }
	struct zmod_priv *Slot() { return program.ModuleSlot(Cwt()); }
	zt::host::Program program{"cwt"};
};

// One client request in zcl_recv: GET /video/a.ts?x=1 from 192.0.2.1, arrived at
// kArrival.
class Req {
public:
	explicit Req(Prog &prog, unsigned ws = zt::host::Task::kDefaultWorkspace)
	    : prog_(prog), task(ZCL_MET_RECV, ws, &prog.program)
	{
		task.req().SetFirstLine("GET /video/a.ts?x=1 HTTP/1.1");
		task.SetClientIp(zt::host::Ip("192.0.2.1"));
		task.request()->t_first = kArrival;
	}

	ZRT_CTX ctx() const { return task.ctx(); }
	struct zmod_priv *Slot() { return task.Slot(&Cwt()); }

	enum Source { kB64, kHex, kBlob };
	bool Import(Source src, const std::string &bytes, const char *from = kNoArg)
	{
		zmod_import_cwt_arg a = {};
		a.priv_task = Slot();
		switch (src) {
		case kB64: a.valid_base64url = 1, a.base64url = Keep(B64u(bytes)); break;
		case kHex: a.valid_hex = 1, a.hex = Keep(Hex(bytes)); break;
		case kBlob: a.valid_cbor = 1, a.cbor = Blob(bytes); break;
		}
		SetFrom(a, from);
		return Cwt().Fn<td_cwt_import_cwt>("import_cwt")(ctx(), &a) != 0;
	}
	bool Import(const std::string &bytes, const char *from = kNoArg)
	{
		return Import(kHex, bytes, from);
	}
	// import_cwt with the texts as given (nullptr: not given).
	bool ImportText(const char *b64, const char *hex, const char *from = kNoArg)
	{
		zmod_import_cwt_arg a = {};
		a.priv_task = Slot();
		a.valid_base64url = b64 != nullptr;
		a.base64url = b64;
		a.valid_hex = hex != nullptr;
		a.hex = hex;
		SetFrom(a, from);
		return Cwt().Fn<td_cwt_import_cwt>("import_cwt")(ctx(), &a) != 0;
	}
	bool ImportCat() { return Cwt().Fn<td_cwt_import_cat>("import_cat")(ctx(), Slot()) != 0; }
	bool Verify(const char *from = kNoArg)
	{
		zmod_verify_arg a = {};
		a.priv_zcl = prog_.Slot();
		a.priv_task = Slot();
		SetFrom(a, from);
		return Cwt().Fn<td_cwt_verify>("verify")(ctx(), &a) != 0;
	}
	bool Validate(std::optional<double> skew = {}, std::optional<long> asn = {},
		      const char *from = kNoArg)
	{
		zmod_validate_arg a = {};
		a.priv_task = Slot();
		a.valid_clock_skew = skew.has_value();
		a.clock_skew = skew.value_or(0);
		a.valid_asn = asn.has_value();
		a.asn = asn.value_or(0);
		SetFrom(a, from);
		return Cwt().Fn<td_cwt_validate>("validate")(ctx(), &a) != 0;
	}
	bool Accept(std::optional<double> skew = {}, std::optional<long> asn = {})
	{
		zmod_accept_arg a = {};
		a.priv_zcl = prog_.Slot();
		a.priv_task = Slot();
		a.valid_clock_skew = skew.has_value();
		a.clock_skew = skew.value_or(0);
		a.valid_asn = asn.has_value();
		a.asn = asn.value_or(0);
		return Cwt().Fn<td_cwt_accept>("accept")(ctx(), &a) != 0;
	}
	// get_error; "(null)" for NULL.
	std::string Error(const char *from = kNoArg)
	{
		zmod_get_error_arg a = {};
		a.priv_task = Slot();
		SetFrom(a, from);
		const char *e = Cwt().Fn<td_cwt_get_error>("get_error")(ctx(), &a);
		return e == nullptr ? "(null)" : e;
	}
	std::string Tokens()
	{
		const char *t = Cwt().Fn<td_cwt_get_tokens>("get_tokens")(ctx(), Slot());
		return t == nullptr ? "(null)" : t;
	}
	// The SLT_ZCL_Error records so far, and the last one ("" when none).
	std::vector<std::string> Errors() const { return task.LogTexts(SLT_ZCL_Error); }
	std::string LastError() const
	{
		auto e = Errors();
		return e.empty() ? "" : e.back();
	}

	const char *Keep(const std::string &s) { return kept_.emplace_back(s).c_str(); }
	ZCL_BLOB Blob(const std::string &bytes)
	{
		const std::string &b = kept_.emplace_back(bytes);
		auto &p = blobs_.emplace_back();
		p.priv = const_cast<char *>(b.data());
		p.len = static_cast<long>(b.size());
		return &p;
	}
	template <class Arg>
	static void SetFrom(Arg &a, const char *from)
	{
		a.valid_from = from != kNoArg;
		a.from = from == kNoArg ? nullptr : from;
	}

private:
	Prog &prog_;
	std::list<std::string> kept_;
	std::list<struct zmod_priv> blobs_;

public:
	zt::host::Task task;
};

}  // namespace cwt_test

#endif
