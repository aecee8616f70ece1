// The crypto module's filters on a 64 MiB body (an encrypting fetch, a decrypting
// delivery) for three cipher buffer sizes, and its sha256 hash, each beside OpenSSL's EVP
// loop over the same buffers, and that loop with every byte copied once (the floor of an
// engine that takes the bytes in before it gives results back): copied in before it is
// ciphered, or ciphered into a buffer and copied out, the cheaper of the two and what the
// module's OpenSSL provider does on a fetch (a delivery lends it the stored bytes, which
// it deciphers straight into the read buffer, with no copy); the ratios come last, then
// `openssl speed` for scale.
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_results.h"
#include "zmod_crypto_if.h"
#include "zt_host.h"

namespace {

using zt::host::Fetch;
using zt::host::Module;
using zt::host::Object;
using zt::host::ScopedParams;
using zt::host::Task;

constexpr size_t kBody = 64u << 20;
const std::string kKey(16, 'k');

const Module &Crypto()
{
	return Module::LoadOnce(ZT_MODULE_CRYPTO, "crypto");
}

const std::string &Body()
{
	static const std::string b = [] {
		std::string s(kBody, '\0');
		for (size_t i = 0; i < s.size(); i++)
			s[i] = static_cast<char>('a' + i % 23);
		return s;
	}();
	return b;
}

std::vector<std::string> Pieces(const std::string &s, size_t piece)
{
	std::vector<std::string> out;
	for (size_t i = 0; i < s.size(); i += piece)
		out.push_back(s.substr(i, piece));
	return out;
}

struct zmod_priv *Priv(Task &t)
{
	static const char key = 0;
	return t.Slot(&key);
}

void Key(Task &t)
{
	std::string key = kKey;
	struct zmod_priv blob = {key.data(), static_cast<long>(key.size()), nullptr};
	struct zmod_aes_key_arg a {};
	a.priv_task = Priv(t);
	a.key = &blob;
	a.algorithm = "";
	Crypto().Fn<td_crypto_aes_key>("aes_key")(t.ctx(), &a);
}

const std::vector<std::string> &BodyPieces()
{
	static const std::vector<std::string> p = Pieces(Body(), 64 << 10);
	return p;
}

// The host's fetch alone, with (range 1) or without the module's processor: what the
// test host's chain costs is taken off the module's figure.
void BM_FetchEncrypt(benchmark::State &state)
{
	const unsigned buffer = static_cast<unsigned>(state.range(0)) << 10;
	const bool filter = state.range(1) != 0;
	// Made before the clock starts: the first case timed must not pay for the body.
	const std::vector<std::string> &pieces = BodyPieces();
	ScopedParams params([&](struct params *p) { p->crypto_buffer = buffer; });
	for (auto _ : state) {
		Object o;
		Fetch f(ZCL_MET_BACKEND_RESPONSE);
		f.SetFetched(&o);
		Key(f);
		if (filter)
			Crypto().Fn<td_crypto_aes_encrypt_response>("aes_encrypt_response")(
			    f.ctx(), Priv(f));
		benchmark::DoNotOptimize(f.RunFetch(pieces, buffer, false, false).status);
	}
	state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBody));
}

void BM_DeliverDecrypt(benchmark::State &state)
{
	const unsigned buffer = static_cast<unsigned>(state.range(0)) << 10;
	const bool filter = state.range(1) != 0;
	Object o;
	o.SetBody(BodyPieces());
	ScopedParams params([&](struct params *p) { p->crypto_buffer = buffer; });
	for (auto _ : state) {
		Task t(ZCL_MET_DELIVER);
		t.SetObject(&o);
		Key(t);
		if (filter)
			Crypto().Fn<td_crypto_aes_decrypt_response>("aes_decrypt_response")(
			    t.ctx(), Priv(t));
		benchmark::DoNotOptimize(t.Deliver(-1, false).received);
	}
	state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBody));
}

// How the EVP loop handles each buffer: ciphered straight from the body, or with every
// byte copied once, as an engine whose send hands the bytes over (a socket buffer) before
// a read gives the result back must: copied into a staging buffer and ciphered from there
// (the kernel's way), or ciphered into a staging buffer and copied out of it (the
// module's OpenSSL provider: the copy reads bytes just written, and the cipher's reads of
// the body overlap its work).
enum Staging { kDirect = 0, kCopyIn = 1, kCopyOut = 2 };

// EVP aes-128-cbc over the body in buffers of the same size, into one output buffer,
// staged as range 2 says.
void BM_EvpCbc(benchmark::State &state)
{
	const size_t buffer = static_cast<size_t>(state.range(0)) << 10;
	const bool encrypt = state.range(1) != 0;
	const auto staging = static_cast<Staging>(state.range(2));
	std::string out(buffer + 32, '\0');
	std::string stage(buffer + 32, '\0');
	const std::string &in = Body();
	for (auto _ : state) {
		EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
		unsigned char iv[16] = {};
		EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr,
				  reinterpret_cast<const unsigned char *>(kKey.data()), iv,
				  encrypt);
		EVP_CIPHER_CTX_set_padding(ctx, 0);
		for (size_t at = 0; at < in.size(); at += buffer) {
			const size_t len = std::min(buffer, in.size() - at);
			const char *from = in.data() + at;
			if (staging == kCopyIn) {
				memcpy(stage.data(), from, len);
				from = stage.data();
			}
			char *to = staging == kCopyOut ? stage.data() : out.data();
			int n = 0;
			EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char *>(to), &n,
					 reinterpret_cast<const unsigned char *>(from),
					 static_cast<int>(len));
			if (staging == kCopyOut)
				memcpy(out.data(), to, static_cast<size_t>(n));
			benchmark::DoNotOptimize(n);
		}
		EVP_CIPHER_CTX_free(ctx);
	}
	state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBody));
}

const std::string &HashText()
{
	static const std::string s = Body().substr(0, 1 << 20);
	return s;
}

void BM_HashSha256(benchmark::State &state)
{
	for (auto _ : state) {
		Task t(ZCL_MET_RECV);
		benchmark::DoNotOptimize(Crypto().Fn<td_crypto_hash>("hash")(
		    t.ctx(), Priv(t), Crypto().Enum("sha256"), HashText().c_str()));
	}
	state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(HashText().size()));
}

void BM_EvpSha256(benchmark::State &state)
{
	unsigned char md[32];
	for (auto _ : state) {
		unsigned n = 0;
		EVP_Digest(HashText().data(), HashText().size(), md, &n, EVP_sha256(), nullptr);
		benchmark::DoNotOptimize(md);
	}
	state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(HashText().size()));
}

BENCHMARK(BM_FetchEncrypt)->ArgsProduct({{16, 64, 128}, {1, 0}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeliverDecrypt)->ArgsProduct({{16, 64, 128}, {1, 0}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EvpCbc)
    ->ArgsProduct({{16, 64, 128}, {1, 0}, {kDirect, kCopyIn, kCopyOut}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashSha256);
BENCHMARK(BM_EvpSha256);

void PrintRatios(const zt_bench::ResultsReporter &r)
{
	std::printf("\n");
	// Seconds per byte of the chain with the filter, less the chain without it.
	auto filter_only = [&r](const std::string &name) {
		const double with = r.MBps(name + "/1"), without = r.MBps(name + "/0");
		if (with <= 0 || without <= 0 || 1 / with <= 1 / without)
			return with;
		return 1 / (1 / with - 1 / without);
	};
	for (const char *kb : {"16", "64", "128"}) {
		const double enc = filter_only(std::string("BM_FetchEncrypt/") + kb);
		const double dec = filter_only(std::string("BM_DeliverDecrypt/") + kb);
		const double evp_enc = r.MBps(std::string("BM_EvpCbc/") + kb + "/1/0");
		const double evp_dec = r.MBps(std::string("BM_EvpCbc/") + kb + "/0/0");
		const double in_enc = r.MBps(std::string("BM_EvpCbc/") + kb + "/1/1");
		const double in_dec = r.MBps(std::string("BM_EvpCbc/") + kb + "/0/1");
		const double staged_enc = r.MBps(std::string("BM_EvpCbc/") + kb + "/1/2");
		const double staged_dec = r.MBps(std::string("BM_EvpCbc/") + kb + "/0/2");
		std::printf("crypto_buffer %3s KiB, the test host's chain taken off: fetch-encrypt "
			    "%.0f MB/s (EVP %.0f, ratio %.2f), "
			    "delivery-decrypt %.0f MB/s (EVP %.0f, ratio %.2f) (goal >= 0.8)\n",
			    kb, enc, evp_enc, evp_enc > 0 ? enc / evp_enc : 0, dec, evp_dec,
			    evp_dec > 0 ? dec / evp_dec : 0);
		std::printf(
		    "  EVP with every byte copied in first: encrypt %.0f MB/s (%.2f of EVP), "
		    "decrypt %.0f MB/s (%.2f of EVP)\n",
		    in_enc, evp_enc > 0 ? in_enc / evp_enc : 0, in_dec,
		    evp_dec > 0 ? in_dec / evp_dec : 0);
		std::printf("  EVP with every byte copied out after (the engine's floor): encrypt "
			    "%.0f MB/s (%.2f of EVP), decrypt %.0f MB/s (%.2f of EVP)\n",
			    staged_enc, evp_enc > 0 ? staged_enc / evp_enc : 0, staged_dec,
			    evp_dec > 0 ? staged_dec / evp_dec : 0);
		if (evp_enc > 0)
			zt_bench::PrintRatioLine(std::string("floor_encrypt/") + kb + "KiB",
						 staged_enc / evp_enc);
		if (evp_dec > 0)
			zt_bench::PrintRatioLine(std::string("floor_decrypt/") + kb + "KiB",
						 staged_dec / evp_dec);
		if (evp_enc > 0)
			zt_bench::PrintRatioLine(std::string("encrypt/") + kb + "KiB",
						 enc / evp_enc);
		if (evp_dec > 0)
			zt_bench::PrintRatioLine(std::string("decrypt/") + kb + "KiB",
						 dec / evp_dec);
	}
	const double h = r.MBps("BM_HashSha256"), e = r.MBps("BM_EvpSha256");
	std::printf("hash sha256: %.0f MB/s (EVP %.0f, ratio %.2f) (goal >= 0.95)\n", h, e,
		    e > 0 ? h / e : 0);
	if (e > 0)
		zt_bench::PrintRatioLine("hash_sha256", h / e);
	std::fflush(stdout);
	std::printf("openssl speed -evp aes-128-cbc (16 KiB blocks, 1 s):\n");
	std::fflush(stdout);
	if (std::system(
		"openssl speed -seconds 1 -bytes 16384 -evp aes-128-cbc 2>/dev/null | tail -1") !=
	    0)
		std::printf("(openssl speed did not run)\n");
}

}  // namespace

int main(int argc, char **argv)
{
	zt_bench::ResultsReporter reporter;
	return zt_bench::RunAndPrintRatios(argc, argv, reporter, [&] { PrintRatios(reporter); });
}
