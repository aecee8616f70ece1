// sign() and verify() of the s3 module (10 headers, 20 query parameters, empty body), on
// 1 and 8 threads, beside a raw OpenSSL loop doing the same cryptography: SHA-256 of the
// canonical text and the five HMAC-SHA256 of the key chain and signature, the MAC
// fetched once. Goals: at most twice the loop's time; 8 threads at least 6 times one.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_results.h"
#include "s3_fixture.h"
#include "s3_raw_sign.h"

namespace {

using s3_test::Env;
using s3_test::Request;

const double kTime = 1369353600;  // 2013-05-24T00:00:00Z
const char kDate[] = "20130524T000000Z";
const char kRegion[] = "us-east-1";

Env &TheEnv()
{
	static Env *env = new Env({s3_test::SignerSetup{}});
	return *env;
}

std::string Query()
{
	std::string q;
	for (int i = 0; i < 20; i++)
		q += (i ? "&" : "") + std::string("p") + static_cast<char>('a' + i) + "=v" +
		     std::to_string(i);
	return q;
}

Request HeaderRequest()
{
	Request r;
	r.url = "/bucket/key?" + Query();
	r.headers = {"Host: bucket.example.com"};
	for (int i = 0; i < 9; i++)
		r.headers.push_back("x-amz-meta-" + std::string(1, static_cast<char>('a' + i)) +
				    ": value " + std::to_string(i));
	return r;
}

// The signature over a canonical text, as the raw loop computes it.
std::string Signature(EVP_MAC_CTX *ctx, const std::string &canonical)
{
	return s3_bench::Signature(ctx, canonical, s3_test::kKey, kDate, kRegion);
}

// A pre-signed GET of HeaderRequest's path and parameters, signed by the raw loop.
Request PresignedRequest()
{
	const std::string cred =
	    std::string(s3_test::kKeyId) + "%2F20130524%2F" + kRegion + "%2Fs3%2Faws4_request";
	// In canonical order: "X-Amz-" sorts before the lower-case operation parameters.
	const std::string q = "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=" + cred +
			      "&X-Amz-Date=" + kDate +
			      "&X-Amz-Expires=86400&X-Amz-SignedHeaders=host&" + Query();
	const std::string canonical =
	    "GET\n/bucket/key\n" + q + "\nhost:bucket.example.com\n\nhost\nUNSIGNED-PAYLOAD";
	EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(s3_bench::Mac());
	const std::string sig = Signature(ctx, canonical);
	EVP_MAC_CTX_free(ctx);
	Request r;
	r.url = "/bucket/key?" + q + "&X-Amz-Signature=" + sig;
	r.headers = {"Host: bucket.example.com"};
	return r;
}

// The canonical text of HeaderRequest as the module hashes it (test mode's record).
std::string CanonicalText()
{
	zt::host::ScopedParams mode(
	    [](struct params *p) { p->debug_bits[DBG_ZTC_MODE / 8] |= 1u << (DBG_ZTC_MODE % 8); });
	auto s = s3_test::Sign(TheEnv(), HeaderRequest(), kTime);
	for (const auto &r : s.log)
		if (r.text.rfind("creq_hash: creq <<EOF\n", 0) == 0)
			return r.text.substr(22, r.text.size() - 22 - 4);
	abort();
}

void RawLoop(benchmark::State &state)
{
	static const std::string canonical = CanonicalText();
	EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(s3_bench::Mac());
	for (auto _ : state)
		benchmark::DoNotOptimize(Signature(ctx, canonical));
	EVP_MAC_CTX_free(ctx);
	state.SetItemsProcessed(state.iterations());
}

// A backend fetch of the request, without a body.
void Prepare(zt::host::Fetch &f, const Request &r)
{
	f.bereq().SetFirstLine("GET " + r.url + " HTTP/1.1");
	for (const auto &h : r.headers)
		f.bereq().Add(h);
	f.busyobj()->req_body_status = REQ_BODY_NONE;
}

void FetchOnly(benchmark::State &state)
{
	const Request r = HeaderRequest();
	for (auto _ : state) {
		zt::host::Fetch f(ZCL_MET_BACKEND_FETCH, nullptr, zt::host::Task::kDefaultWorkspace,
				  &TheEnv().prog());
		Prepare(f, r);
		benchmark::DoNotOptimize(f.ctx());
	}
	state.SetItemsProcessed(state.iterations());
}

// A fetch made and signed per iteration: FetchOnly is subtracted when the ratios print.
void SignAndFetch(benchmark::State &state)
{
	const Request r = HeaderRequest();
	int failed = 0;
	for (auto _ : state) {
		zt::host::Fetch f(ZCL_MET_BACKEND_FETCH, nullptr, zt::host::Task::kDefaultWorkspace,
				  &TheEnv().prog());
		Prepare(f, r);
		f.SetNow(kTime);
		failed += S3_FN(signer_sign)(f.ctx(), TheEnv().signer()) == 0;
	}
	state.SetItemsProcessed(state.iterations());
	if (failed)
		state.SkipWithError("a signing failed");
}

void VerifyLoop(benchmark::State &state, const Request &r)
{
	zt::host::Task t(ZCL_MET_RECV, zt::host::Task::kDefaultWorkspace, &TheEnv().prog());
	t.req().SetFirstLine(r.method + " " + r.url + " HTTP/1.1");
	for (const auto &h : r.headers)
		t.req().Add(h);
	t.request()->t_first = kTime + 1;
	int failed = 0;
	for (auto _ : state) {
		const uintptr_t snap = WS_Snapshot(t.ws());
		failed += S3_FN(signer_verify)(t.ctx(), TheEnv().signer(), 60) == 0;
		WS_Reset(t.ws(), snap);
	}
	state.SetItemsProcessed(state.iterations());
	if (failed)
		state.SkipWithError("a verification failed");
}

Request SignedHeaderRequest()
{
	const Request r = HeaderRequest();
	return s3_test::AsReceived(r, s3_test::Sign(TheEnv(), r, kTime));
}

}  // namespace

int main(int argc, char **argv)
{
	TheEnv();
	static const Request header = SignedHeaderRequest();
	static const Request presigned = PresignedRequest();
	CanonicalText();
	for (int threads : {1, 8}) {
		benchmark::RegisterBenchmark("raw_openssl", RawLoop)
		    ->Threads(threads)
		    ->UseRealTime();
		benchmark::RegisterBenchmark("fetch_only", FetchOnly)
		    ->Threads(threads)
		    ->UseRealTime();
		benchmark::RegisterBenchmark("sign_and_fetch", SignAndFetch)
		    ->Threads(threads)
		    ->UseRealTime();
		benchmark::RegisterBenchmark("verify_header",
					     [](benchmark::State &s) { VerifyLoop(s, header); })
		    ->Threads(threads)
		    ->UseRealTime();
		benchmark::RegisterBenchmark("verify_presigned",
					     [](benchmark::State &s) { VerifyLoop(s, presigned); })
		    ->Threads(threads)
		    ->UseRealTime();
	}
	zt_bench::ResultsReporter reporter;
	return zt_bench::RunAndPrintRatios(argc, argv, reporter, [&reporter] {
		// Seconds per operation, from the operations per second of all threads together.
		auto t = [&](const char *name, int threads) {
			const double ips = reporter.Counter(
			    std::string(name) + "/real_time/threads:" + std::to_string(threads),
			    "items_per_second");
			return ips > 0 ? 1 / ips : 0;
		};
		std::printf(
		    "\nRatios (time per operation over the raw OpenSSL loop's; goal <= 2):\n");
		const double raw = t("raw_openssl", 1);
		const double s1 = t("sign_and_fetch", 1) - t("fetch_only", 1);
		const double s8 = t("sign_and_fetch", 8) - t("fetch_only", 8);
		std::printf("  sign %.2f, verify header %.2f, verify pre-signed %.2f\n", s1 / raw,
			    t("verify_header", 1) / raw, t("verify_presigned", 1) / raw);
		zt_bench::PrintRatioLine("sign", s1 / raw);
		zt_bench::PrintRatioLine("verify_header", t("verify_header", 1) / raw);
		zt_bench::PrintRatioLine("verify_presigned", t("verify_presigned", 1) / raw);
		std::printf("Scaling (operations per second, 8 threads over 1; goal >= 6):\n");
		for (const char *name : {"raw_openssl", "verify_header", "verify_presigned"}) {
			std::printf("  %s %.2f\n", name, t(name, 1) / t(name, 8));
			zt_bench::PrintRatioLine(std::string("scaling/") + name,
						 t(name, 1) / t(name, 8));
		}
		std::printf("  sign %.2f\n", s1 / s8);
		zt_bench::PrintRatioLine("scaling/sign", s1 / s8);
	});
}
