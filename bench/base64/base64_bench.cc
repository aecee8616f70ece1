// The base64 fetch processor's throughput beside whole-buffer encoders on the same body.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_results.h"
#include "zmod_utils_if.h"
#include "zt_host.h"

namespace {

// Encodes one pseudo-random body through the module's fetch processor, with OpenSSL's block
// encoder and with a simple table loop. main loads the module and fills g_body before any
// benchmark runs, and the benchmarks only read them. Every run reports input bytes, not encoded
// ones, so the throughputs that main compares at the end have the same base.
constexpr size_t kBody = 64u << 20;
constexpr size_t kSmallBody = 1u << 20;  // for 1-byte output pieces
constexpr size_t kPiece = 64u << 10;     // backend body pieces and host pulls

const zt::host::Module *g_module;
std::string g_body;

// Cuts the first n bytes of g_body into copies of kPiece bytes, the last one shorter if n is no
// multiple; 1 MiB gives 16. n must not exceed the body's size.
std::vector<std::string> Pieces(size_t n)
{
	std::vector<std::string> out;
	for (size_t at = 0; at < n; at += kPiece)
		out.push_back(g_body.substr(at, std::min(kPiece, n - at)));
	return out;
}

void Pipeline(benchmark::State &state, size_t body, size_t pull)
{
	const std::vector<std::string> pieces = Pieces(body);
	auto *encode = g_module->Fn<td_utils_base64_encode>("base64_encode");
	for (auto _ : state) {
		// Each iteration encodes into a fresh object through a fresh fetch, so no state carries
		// over; setting them up is part of the measured time.
		zt::host::Object obj;
		zt::host::Fetch f(ZCL_MET_BACKEND_RESPONSE);
		f.SetFetched(&obj);
		encode(f.ctx(), g_module->Enum("STD"), 1, 32768);
		const zt::host::Fetch::FetchRun run = f.RunFetch(pieces, pull, false, false);
		// Base64 turns each started group of 3 bytes into 4 characters: 1 MiB must yield 4 *
		// 349526 = 1398104. Only the end status and this length are checked, not the text.
		if (run.status != ZFP_END || run.received != 4 * ((body + 2) / 3))
			state.SkipWithError("wrong output");
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body));
}

void Evp(benchmark::State &state)
{
	// The extra byte is for the terminating NUL that EVP_EncodeBlock writes after the text.
	std::string out(4 * ((kBody + 2) / 3) + 1, '\0');
	for (auto _ : state) {
		EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
				reinterpret_cast<const unsigned char *>(g_body.data()),
				static_cast<int>(kBody));
		benchmark::DoNotOptimize(out.data());
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}

void TableLoop(benchmark::State &state)
{
	static const char kAlpha[] =
	    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
	std::string out(4 * ((kBody + 2) / 3), '\0');
	const auto *in = reinterpret_cast<const unsigned char *>(g_body.data());
	for (auto _ : state) {
		char *o = out.data();
		size_t i = 0;
		for (; i + 3 <= kBody; i += 3, o += 4) {
			// Three bytes make a 24-bit number that is cut into four 6-bit indexes: "Man" gives
			// 19, 22, 5 and 46, that is "TWFu".
			const unsigned v = in[i] << 16 | in[i + 1] << 8 | in[i + 2];
			o[0] = kAlpha[v >> 18];
			o[1] = kAlpha[(v >> 12) & 63];
			o[2] = kAlpha[(v >> 6) & 63];
			o[3] = kAlpha[v & 63];
		}
		// Handles a single leftover byte, so kBody must leave 0 or 1 when divided by 3. The byte's
		// low two bits become the top of the second symbol.
		if (i < kBody) {  // 64 MiB leaves one byte
			o[0] = kAlpha[in[i] >> 2];
			o[1] = kAlpha[(in[i] & 3) << 4];
			o[2] = o[3] = '=';
		}
		benchmark::DoNotOptimize(out.data());
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}

}  // namespace

int main(int argc, char **argv)
{
	g_module = &zt::host::Module::LoadOnce(ZT_MODULE_UTILS, "utils");
	g_body.resize(kBody);
	std::mt19937_64 rng(64);
	// kBody is a multiple of 8, so these steps fill the body completely; the fixed seed repeats it
	// from run to run.
	for (size_t i = 0; i + 8 <= kBody; i += 8) {
		const uint64_t v = rng();
		memcpy(&g_body[i], &v, 8);
	}
	benchmark::RegisterBenchmark("ours/encode_64MiB", [](benchmark::State &s) {
		Pipeline(s, kBody, kPiece);
	})->Unit(benchmark::kMillisecond);
	benchmark::RegisterBenchmark("evp/encode_64MiB", Evp)->Unit(benchmark::kMillisecond);
	benchmark::RegisterBenchmark("loop/encode_64MiB", TableLoop)->Unit(benchmark::kMillisecond);
	benchmark::RegisterBenchmark("ours/encode_1MiB_1B_pieces", [](benchmark::State &s) {
		Pipeline(s, kSmallBody, 1);
	})->Unit(benchmark::kMillisecond);
	zt_bench::ResultsReporter reporter;
	return zt_bench::RunAndPrintRatios(argc, argv, reporter, [&] {
		const double ours = reporter.MBps("ours/encode_64MiB");
		const double evp = reporter.MBps("evp/encode_64MiB");
		const double loop = reporter.MBps("loop/encode_64MiB");
		std::printf("\n%-34s %10s\n", "encoder (64 MiB body)", "MB/s");
		std::printf("%-34s %10.0f\n", "processor through the pipeline", ours);
		std::printf("%-34s %10.0f\n", "EVP_EncodeBlock", evp);
		std::printf("%-34s %10.0f\n", "plain table loop", loop);
		// A throughput is 0 when its benchmark was filtered out, so each ratio needs its divisor
		// tested.
		if (evp > 0) {
			std::printf("processor / EVP_EncodeBlock  %.2f (goal 0.70)\n", ours / evp);
			zt_bench::PrintRatioLine("evp", ours / evp);
		}
		if (loop > 0) {
			std::printf("processor / table loop       %.2f\n", ours / loop);
			zt_bench::PrintRatioLine("loop", ours / loop);
		}
		std::printf("1-byte output pieces (1 MiB body): %.1f MB/s\n",
			    reporter.MBps("ours/encode_1MiB_1B_pieces"));
	});
}
