// Common Access Tokens accepted per second through the cwt module: per request the
// CTA-Common-Access-Token header is imported (import_cat) and the token verified and
// validated (accept) against a request its claims allow (exp, catu, cath, catnip), with
// the key among ten. Beside it, bare EVP verification of the same signed structure. ES256,
// Ed25519 and HMAC 256/64; the ratios are printed at the end (goal for ES256 >= 0.7x).
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "bench_results.h"
#include "cbor_writer.h"
#include "zmod_cwt_if.h"
#include "zt_host.h"

namespace {

using namespace cose_test;

// Times two loops over the same tokens, one case per algorithm. Make produces the keys, the
// claims, the signed structure, the header and a loaded program; Get caches that by algorithm
// number, so the module loop and the bare EVP loop check the same bytes. main passes PrintRatios
// to the runner, and it reads the CPU times back from the reporter by benchmark name.
const zt::host::Module &Cwt()
{
	return zt::host::Module::LoadOnce(ZT_MODULE_CWT, "cwt");
}

// Epoch seconds used on both sides: Make sets exp to this plus 3600 and BM_Cwt stores it in
// t_first, so the case does not depend on the wall clock.
const double kArrival = 1700000000;

// Returns exactly width big-endian bytes with leading zeros, since COSE coordinates have a fixed
// length: a P-256 coordinate that fits in 31 bytes still comes out as 32.
std::string Param(EVP_PKEY *k, const char *name, int width)
{
	BIGNUM *bn = nullptr;
	// With bn null on entry the call allocates the BIGNUM, which is why it is freed here.
	EVP_PKEY_get_bn_param(k, name, &bn);
	std::string s(static_cast<size_t>(width), '\0');
	BN_bn2binpad(bn, reinterpret_cast<unsigned char *>(s.data()), width);
	BN_free(bn);
	return s;
}

// secret is filled only for HMAC and der only for ES256, whose signature is needed in two
// encodings. The unique_ptr makes the struct move-only.
struct Case {
	int alg = 0;
	EVP_PKEY *pkey = nullptr;
	std::string secret, key, tbs, sig, der, header;
	std::unique_ptr<zt::host::Program> program;
};

Case Make(int alg)
{
	Case c;
	c.alg = alg;
	// COSE key labels: 1 is the type, 2 the key id, 3 the algorithm; negative ones depend on the
	// type. The branches insert the type in front, which keeps the labels in the order of their
	// encoded bytes (01, 02, 03, 20, 21, 22).
	Pairs key = {{I(2), B("the-key")}, {I(3), I(alg)}};
	if (alg == -7) {
		c.pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
		key.insert(key.begin(), {I(1), I(2)});
		key.push_back({I(-1), I(1)});
		key.push_back({I(-2), B(Param(c.pkey, OSSL_PKEY_PARAM_EC_PUB_X, 32))});
		key.push_back({I(-3), B(Param(c.pkey, OSSL_PKEY_PARAM_EC_PUB_Y, 32))});
	} else if (alg == -19) {
		c.pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
		std::string raw(32, '\0');
		size_t n = raw.size();
		EVP_PKEY_get_raw_public_key(c.pkey, reinterpret_cast<unsigned char *>(raw.data()),
					    &n);
		// Type 1 (OKP) with curve 6 (Ed25519) has a single 32-byte public key, so unlike the EC
		// key there is no label -3.
		key.insert(key.begin(), {I(1), I(1)});
		key.push_back({I(-1), I(6)});
		key.push_back({I(-2), B(raw)});
	} else {
		c.secret.resize(32);
		RAND_bytes(reinterpret_cast<unsigned char *>(c.secret.data()), 32);
		c.pkey = EVP_PKEY_new_raw_private_key(
		    EVP_PKEY_HMAC, nullptr,
		    reinterpret_cast<const unsigned char *>(c.secret.data()), 32);
		key.insert(key.begin(), {I(1), I(4)});
		key.push_back({I(-1), B(c.secret)});
	}
	c.key = M(key);
	const std::string claims =
	    M({{I(1), T("issuer")},
	       {I(4), I(static_cast<int64_t>(kArrival) + 3600)},
	       {I(310), I(1)},
	       {I(311), A({Tag(52, A({I(24), B(std::string("\xc0\x00\x02", 3))}))})},
	       {I(312),
		M({{I(1), M({{I(0), T("media.example")}})}, {I(3), M({{I(1), T("/video/")}})}})},
	       {I(315), M({{T("X-Token"), M({{I(0), T("abc")}})}})}});
	// Kept in encoded form because the signed structure and the token must carry identical bytes.
	const std::string prot = M({{I(1), I(alg)}, {I(4), B("the-key")}});
	const bool mac = alg == 4;
	c.tbs = A({T(mac ? "MAC0" : "Signature1"), B(prot), B(""), B(claims)});
	EVP_MD_CTX *ctx = EVP_MD_CTX_new();
	size_t n = 0;
	const auto *tbs = reinterpret_cast<const unsigned char *>(c.tbs.data());
	// Ed25519 does its own hashing and takes no digest here; the other two use SHA-256.
	EVP_DigestSignInit(ctx, nullptr, alg == -19 ? nullptr : EVP_sha256(), nullptr, c.pkey);
	// The call without a buffer only reports an upper size. A DER signature can be shorter, so the
	// second call updates n and the string is cut to it.
	EVP_DigestSign(ctx, nullptr, &n, tbs, c.tbs.size());
	std::string sig(n, '\0');
	EVP_DigestSign(ctx, reinterpret_cast<unsigned char *>(sig.data()), &n, tbs, c.tbs.size());
	sig.resize(n);
	EVP_MD_CTX_free(ctx);
	// COSE wants r and s side by side, 32 padded bytes each, while EVP works with DER, so both
	// forms are kept. The separate p is needed because d2i advances the pointer it is given.
	if (alg == -7) {
		c.der = sig;
		const auto *p = reinterpret_cast<const unsigned char *>(sig.data());
		ECDSA_SIG *es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
		c.sig.assign(64, '\0');
		BN_bn2binpad(ECDSA_SIG_get0_r(es), reinterpret_cast<unsigned char *>(c.sig.data()),
			     32);
		BN_bn2binpad(ECDSA_SIG_get0_s(es),
			     reinterpret_cast<unsigned char *>(c.sig.data()) + 32, 32);
		ECDSA_SIG_free(es);
	} else {
		// HMAC 256/64 keeps the first 8 of the 32 MAC bytes.
		c.sig = mac ? sig.substr(0, 8) : sig;
	}
	// Tag 61 marks a CWT, inside it 17 is COSE_Mac0 and 18 COSE_Sign1. The key id travels in the
	// protected header; the unprotected map is empty.
	c.header = "CTA-Common-Access-Token: " +
		   zt::testing::B64url(
		       Tag(61, Tag(mac ? 17 : 18, A({B(prot), M({}), B(claims), B(c.sig)}))));
	// Ten keys, the one that verifies last.
	c.program = std::make_unique<zt::host::Program>("cwt_bench");
	c.program->Import(Cwt());
	std::vector<std::string> keys;
	for (int i = 0; i < 9; i++)
		keys.push_back(M({{I(1), I(4)},
				  {I(2), B("other-" + std::to_string(i))},
				  {I(3), I(5)},
				  {I(-1), B(std::string(32, static_cast<char>('a' + i)))}}));
	keys.push_back(c.key);
	for (const auto &k : keys) {
		// The callback captures only the pointer, so the text is held by the program and not by a
		// temporary.
		const char *hex = c.program->Name(Hex(k));
		// The Case is moved into the map on return, so the callback captures the program's heap
		// address, which a move leaves unchanged.
		zt::host::Program *prog = c.program.get();
		c.program->Init([prog, hex](ZRT_CTX ctx) {
			zmod_import_cose_key_arg a = {};
			a.priv_zcl = prog->ModuleSlot(Cwt());
			a.valid_hex = 1;
			a.hex = hex;
			Cwt().Fn<td_cwt_import_cose_key>("import_cose_key")(ctx, &a);
		});
	}
	if (c.program->Load() != 0) {
		std::fprintf(stderr, "key import failed: %s\n", c.program->load_error().c_str());
		std::exit(1);
	}
	return c;
}

// Keys and program are made on first use, before the caller's timed loop. References into a
// std::map stay valid when later algorithms are added.
Case &Get(int alg)
{
	// Kept to the end of the process: a program must not be discarded after the module
	// it imports is unloaded.
	static auto *cases = new std::map<int, Case>;
	auto it = cases->find(alg);
	if (it == cases->end())
		it = cases->emplace(alg, Make(alg)).first;
	return it->second;
}

// One request's worth of module work; the task's wallet is dropped between requests.
void BM_Cwt(benchmark::State &state, int alg)
{
	Case &c = Get(alg);
	zt::host::Task task(ZCL_MET_RECV, zt::host::Task::kDefaultWorkspace, c.program.get());
	task.req().SetFirstLine("GET /video/seg-001.ts HTTP/1.1");
	task.req().Add("Host: media.example");
	task.req().Add("X-Token: abc");
	task.req().Add(c.header);
	task.SetClientIp(zt::host::Ip("192.0.2.10"));
	task.request()->t_first = kArrival;
	static int key;
	struct zmod_priv *slot = task.Slot(&key);
	// Marked after set-up, so the reset in the loop gives back only what one pass allocated.
	const uintptr_t fresh = WS_Snapshot(task.ws());
	zmod_accept_arg a = {};
	// accept works on what import_cat left in the slot, so both need the same slot and this order.
	a.priv_zcl = c.program->ModuleSlot(Cwt());
	a.priv_task = slot;
	auto *import_cat = Cwt().Fn<td_cwt_import_cat>("import_cat");
	auto *accept = Cwt().Fn<td_cwt_accept>("accept");
	for (auto _ : state) {
		slot->priv = nullptr;
		WS_Reset(task.ws(), fresh);
		if (!import_cat(task.ctx(), slot) || !accept(task.ctx(), &a)) {
			state.SkipWithError(task.LogTexts(SLT_ZCL_Error).back().c_str());
			break;
		}
	}
}

// Context creation and release are inside the loop, so per-request set-up counts here too.
void BM_Evp(benchmark::State &state, int alg)
{
	const Case &c = Get(alg);
	const auto *tbs = reinterpret_cast<const unsigned char *>(c.tbs.data());
	for (auto _ : state) {
		EVP_MD_CTX *ctx = EVP_MD_CTX_new();
		int ok;
		if (alg == 4) {
			unsigned char mac[32];
			size_t n = sizeof mac;
			EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, c.pkey);
			EVP_DigestSignUpdate(ctx, tbs, c.tbs.size());
			EVP_DigestSignFinal(ctx, mac, &n);
			// The full MAC is computed, but only the 8 bytes the token carries are compared.
			ok = CRYPTO_memcmp(mac, c.sig.data(), 8) == 0;
		} else if (alg == -19) {
			EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, c.pkey);
			ok = EVP_DigestVerify(ctx,
					      reinterpret_cast<const unsigned char *>(c.sig.data()),
					      c.sig.size(), tbs, c.tbs.size()) == 1;
		} else {
			EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, c.pkey);
			EVP_DigestVerifyUpdate(ctx, tbs, c.tbs.size());
			ok = EVP_DigestVerifyFinal(
				 ctx, reinterpret_cast<const unsigned char *>(c.der.data()),
				 c.der.size()) == 1;
		}
		EVP_MD_CTX_free(ctx);
		if (!ok) {
			state.SkipWithError("raw verification failed");
			break;
		}
	}
}

// The capture name becomes the part after the slash, as in BM_Cwt/ES256, which PrintRatios looks
// up.
BENCHMARK_CAPTURE(BM_Cwt, ES256, -7);
BENCHMARK_CAPTURE(BM_Evp, ES256, -7);
BENCHMARK_CAPTURE(BM_Cwt, Ed25519, -19);
BENCHMARK_CAPTURE(BM_Evp, Ed25519, -19);
BENCHMARK_CAPTURE(BM_Cwt, HMAC256_64, 4);
BENCHMARK_CAPTURE(BM_Evp, HMAC256_64, 4);

// Times are nanoseconds per pass, so raw / ours is our rate over the bare rate: 100000 ns bare and
// 125000 ns ours give 0.80.
void PrintRatios(const zt_bench::ResultsReporter &r)
{
	std::printf("\n");
	for (const char *alg : {"ES256", "Ed25519", "HMAC256_64"}) {
		const double ours = r.CpuTime(std::string("BM_Cwt/") + alg);
		const double raw = r.CpuTime(std::string("BM_Evp/") + alg);
		std::printf(
		    "%-10s import_cat + accept %9.0f requests/s, bare EVP %9.0f/s, ratio %.2f%s\n",
		    alg, ours > 0 ? 1e9 / ours : 0, raw > 0 ? 1e9 / raw : 0,
		    ours > 0 ? raw / ours : 0, std::string(alg) == "ES256" ? " (goal >= 0.7)" : "");
		zt_bench::PrintRatioLine(alg, ours > 0 ? raw / ours : 0);
	}
}

}  // namespace

int main(int argc, char **argv)
{
	zt_bench::ResultsReporter reporter;
	return zt_bench::RunAndPrintRatios(argc, argv, reporter, [&] { PrintRatios(reporter); });
}
