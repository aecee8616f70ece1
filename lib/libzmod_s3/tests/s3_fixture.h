// The s3 module through the test host: a loaded program with signers, a backend
// request signed by one of them, and a client request verified by the three forms.
#ifndef S3_FIXTURE_H
#define S3_FIXTURE_H

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "zmod_s3_if.h"
#include "zt_host.h"

namespace s3_test {

inline const zt::host::Module &S3()
{
	// Never unloaded: a fuzzer's program stays loaded until the process ends.
	static zt::host::Module *m = [] {
		std::string error;
		auto loaded = zt::host::Module::Load(ZT_MODULE_S3, "s3", &error);
		if (loaded == nullptr) {
			fprintf(stderr, "s3 module: %s\n", error.c_str());
			abort();
		}
		return loaded.release();
	}();
	return *m;
}

#define S3_FN(member) s3_test::S3().Fn<td_s3_##member>(#member)

inline constexpr char kKeyId[] = "AKIAIOSFODNN7EXAMPLE";
inline constexpr char kKey[] = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
// 2013-05-24T00:00:00Z
inline constexpr double kVectorTime = 1369353600;

struct SignerSetup {
	std::string key = kKey, key_id = kKeyId, region = "us-east-1", service;
	std::string signed_headers;
	bool gcp = false;
};

// A program importing the module, with one signer per setup, loaded (and warm on
// request).
class Env {
public:
	explicit Env(const std::vector<SignerSetup> &setups, bool warm = false)
	{
		signers_.assign(setups.size(), nullptr);
		prog_.Import(S3());
		for (size_t i = 0; i < setups.size(); i++) {
			SignerSetup s = setups[i];
			prog_.Init(
			    [this, i, s](ZRT_CTX ctx) {
				    S3_FN(signer__init)(ctx, &signers_[i], "signer", Slot());
				    struct zmod_s3_signer *g = signers_[i];
				    if (!s.key.empty() || !s.key_id.empty())
					    S3_FN(signer_set_access_key)
				    (ctx, g, s.key.c_str(), s.key_id.c_str());
				    if (!s.region.empty())
					    S3_FN(signer_set_region)(ctx, g, s.region.c_str());
				    if (!s.service.empty())
					    S3_FN(signer_set_service)(ctx, g, s.service.c_str());
				    if (!s.signed_headers.empty())
					    S3_FN(signer_set_signed_headers)
				    (ctx, g, s.signed_headers.c_str());
				    if (s.gcp)
					    S3_FN(signer_set_provider)(ctx, g, S3().Enum("gcp"));
			    },
			    [this, i] {
				    S3_FN(signer__fini)
				    (&signers_[i]);
			    });
		}
		if (prog_.Load() != 0)
			abort();
		if (warm)
			prog_.Warm();
	}
	zt::host::Program &prog() { return prog_; }
	struct zmod_priv *Slot() { return prog_.ModuleSlot(S3()); }
	struct zmod_s3_signer *signer(size_t i = 0) { return signers_[i]; }

private:
	// Declared first: the program's destructors still reach the signers.
	std::vector<struct zmod_s3_signer *> signers_;
	zt::host::Program prog_;
};

// A request to sign or verify.
struct Request {
	std::string method = "GET";
	std::string url = "/";
	std::vector<std::string> headers;
	std::vector<std::string> body;  // pieces of a stored body
	bool stored = false;            // the body is stored (else: none, or streamed)
	bool streamed = false;          // a body that is sent without being stored
};

// A backend fetch of the request, signed at `now` by `signer`.
struct Signed {
	bool ok;
	std::vector<std::string> lines;  // header lines after signing
	std::vector<zt::host::LogRecord> log;
	std::string authorization;
};

inline Signed Sign(Env &env, const Request &r, double now, size_t signer = 0,
		   unsigned ws = zt::host::Task::kDefaultWorkspace, int aws_left = -1)
{
	zt::host::Fetch f(ZCL_MET_BACKEND_FETCH, nullptr, ws, &env.prog());
	f.bereq().SetFirstLine(r.method + " " + r.url + " HTTP/1.1");
	for (const auto &h : r.headers)
		f.bereq().Add(h);
	zt::host::Object body;
	if (r.stored) {
		body.SetBody(r.body);
		f.busyobj()->bereq_body = body.oc();
		f.busyobj()->req_body_status = REQ_BODY_CACHED;
	} else {
		f.busyobj()->req_body_status = r.streamed ? REQ_BODY_WITH_LEN : REQ_BODY_NONE;
	}
	f.SetNow(now);
	if (aws_left >= 0)
		f.AwsLeave(static_cast<unsigned>(aws_left));
	Signed s;
	s.ok = S3_FN(signer_sign)(f.ctx(), env.signer(signer)) != 0;
	s.lines = f.bereq().Lines();
	s.log = f.log();
	s.authorization = f.bereq().Get("Authorization").value_or("");
	return s;
}

enum class VerifyForm { kSigner, kModule };

struct Verified {
	bool ok;
	std::string error;  // the logged text after its prefix
	std::vector<zt::host::LogRecord> log;
	bool failed;
};

// Verifies a client request arriving at `arrival`.
inline Verified Verify(Env &env, const Request &r, double arrival, double skew = 60,
		       VerifyForm form = VerifyForm::kSigner, size_t signer = 0,
		       unsigned method = ZCL_MET_RECV)
{
	zt::host::Task t(method, zt::host::Task::kDefaultWorkspace, &env.prog());
	t.req().SetFirstLine(r.method + " " + r.url + " HTTP/1.1");
	for (const auto &h : r.headers)
		t.req().Add(h);
	if (r.stored)
		t.SetBody(r.body, REQ_BODY_CACHED);
	else
		t.SetBody({}, r.streamed ? REQ_BODY_WITH_LEN : REQ_BODY_NONE);
	t.request()->t_first = arrival;
	Verified v;
	if (form == VerifyForm::kSigner)
		v.ok = S3_FN(signer_verify)(t.ctx(), env.signer(signer), skew) != 0;
	else
		v.ok = S3_FN(verify)(t.ctx(), env.Slot(), skew) != 0;
	v.log = t.log();
	v.failed = t.failed();
	for (const auto &rec : v.log) {
		const std::string p1 = "zmod_s3: Error, signer.verify: ", p2 = "s3.verify: ";
		if (rec.text.rfind(p1, 0) == 0)
			v.error = rec.text.substr(p1.size());
		else if (rec.text.rfind(p2, 0) == 0)
			v.error = rec.text.substr(p2.size());
	}
	if (v.failed && !t.failures().empty())
		v.error = t.failures()[0];
	return v;
}

// The request as it left signing: its header lines and, for verification, its body.
inline Request AsReceived(const Request &r, const Signed &s)
{
	Request out = r;
	out.headers = s.lines;
	return out;
}

}  // namespace s3_test

#endif
