// COSE verification per second: a COSE_Sign1 (ES256, Ed25519, PS256 with a 2048-bit key)
// or COSE_Mac0 (HMAC 256/64) over a 300-byte payload, decoded, its key found in a set of
// ten and verified, beside raw EVP verification of the same prebuilt Sig_structure (what
// `openssl speed` measures). And the host's CBOR reader importing and walking a 1 KB map
// beside libcbor's cbor_load. Ratios are printed at the end (goals: COSE >= 0.9x raw EVP,
// HMAC >= 0.7x; CBOR walk >= 2x libcbor).
#include <benchmark/benchmark.h>
#include <cbor.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench_results.h"
#include "cbor_writer.h"
#include "cose.h"

namespace {

using namespace cose_test;

// Everything the two benchmarks of one algorithm share, so both verify the same bytes under the
// same key. The struct has no destructor: pkey and set are plain pointers that stay alive with the
// cached Case until the process ends.
struct Case {
	cose_alg alg;
	EVP_PKEY *pkey = nullptr;  // signing key; for HMAC the MAC key
	std::string secret;        // HMAC
	std::string tbs;           // the Sig_structure / MAC_structure
	std::string sig;           // as COSE carries it
	std::string der;           // ES256: the DER form
	std::string msg;           // the whole message
	cose_keyset *set = nullptr;
};

// Reads one big-number parameter of a key as big-endian bytes. A width above 0 pads on the left
// with zeros: an EC coordinate with 31 significant bytes still comes out as 32. Width 0 takes the
// shortest form, as used for the RSA numbers.
std::string Bn(EVP_PKEY *k, const char *name, int width)
{
	BIGNUM *bn = nullptr;
	// With bn null on entry, OpenSSL allocates the number, so it is freed here.
	EVP_PKEY_get_bn_param(k, name, &bn);
	std::string s(static_cast<size_t>(width > 0 ? width : BN_num_bytes(bn)), '\0');
	BN_bn2binpad(bn, reinterpret_cast<unsigned char *>(s.data()), static_cast<int>(s.size()));
	BN_free(bn);
	return s;
}

// Asks twice: the null buffer only gets the length, which sizes the string for the second call.
std::string RawPub(EVP_PKEY *k)
{
	size_t n = 0;
	EVP_PKEY_get_raw_public_key(k, nullptr, &n);
	std::string s(n, '\0');
	EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char *>(s.data()), &n);
	return s;
}

// Signs in one shot, because Ed25519 has no update/final form in EVP. md is null for Ed25519,
// which does its own hashing.
std::string Sign(EVP_PKEY *k, const EVP_MD *md, const std::string &tbs, bool pss)
{
	EVP_MD_CTX *ctx = EVP_MD_CTX_new();
	EVP_PKEY_CTX *pctx = nullptr;
	EVP_DigestSignInit(ctx, &pctx, md, nullptr, k);
	if (pss) {
		EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
		// PS256 uses a salt as long as the SHA-256 digest, 32 bytes.
		EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32);
	}
	size_t n = 0;
	const auto *p = reinterpret_cast<const unsigned char *>(tbs.data());
	EVP_DigestSign(ctx, nullptr, &n, p, tbs.size());
	std::string sig(n, '\0');
	EVP_DigestSign(ctx, reinterpret_cast<unsigned char *>(sig.data()), &n, p, tbs.size());
	// The first call gave an upper bound. A DER ECDSA signature varies in length, so for P-256 a
	// string made for 72 bytes may be cut to 70 or 71 here.
	sig.resize(n);
	EVP_MD_CTX_free(ctx);
	return sig;
}

// Adds one encoded COSE key to the set. A failure ends the process, so Make has no error to hand
// back.
void ImportOrDie(cose_keyset *set, const std::string &key)
{
	zbor r;
	zsb *msg = ZSB_new(nullptr, nullptr, 0, ZSB_GROWABLE);
	if (ZBOR_Import(&r, key.data(), key.size()) != nullptr ||
	    cose_keyset_import_key(msg, set, &r) != nullptr) {
		std::fprintf(stderr, "key import failed\n");
		std::exit(1);
	}
	ZSB_delete(msg);
}

// Builds the key, the key set, the signed structure and the finished message for one algorithm.
// The signature is made here with OpenSSL directly, so BM_Cose checks a message that the code
// under test did not produce.
Case Make(cose_alg alg)
{
	Case c;
	c.alg = alg;
	Pairs params;
	int kty;
	switch (alg) {
	case COSE_ALG_ES256:
		kty = COSE_KTY_EC2;
		c.pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
		params = {{I(-1), I(1)},
			  {I(-2), B(Bn(c.pkey, OSSL_PKEY_PARAM_EC_PUB_X, 32))},
			  {I(-3), B(Bn(c.pkey, OSSL_PKEY_PARAM_EC_PUB_Y, 32))}};
		break;
	case COSE_ALG_ED25519:
		kty = COSE_KTY_OKP;
		c.pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
		params = {{I(-1), I(6)}, {I(-2), B(RawPub(c.pkey))}};
		break;
	case COSE_ALG_PS256:
		kty = COSE_KTY_RSA;
		c.pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
		params = {{I(-1), B(Bn(c.pkey, OSSL_PKEY_PARAM_RSA_N, 0))},
			  {I(-2), B(Bn(c.pkey, OSSL_PKEY_PARAM_RSA_E, 0))}};
		break;
	default:
		kty = COSE_KTY_SYMMETRIC;
		c.secret.resize(32);
		RAND_bytes(reinterpret_cast<unsigned char *>(c.secret.data()), 32);
		// The same secret as an EVP key, which the raw HMAC loop needs; the key set gets the bytes
		// themselves through params.
		c.pkey = EVP_PKEY_new_raw_private_key(
		    EVP_PKEY_HMAC, nullptr,
		    reinterpret_cast<const unsigned char *>(c.secret.data()), 32);
		params = {{I(-1), B(c.secret)}};
		break;
	}
	const bool mac = kty == COSE_KTY_SYMMETRIC;
	// Ten keys: the one that verifies was imported first, so the search passes the
	// other nine (HMAC keys of other kids) before it.
	c.set = cose_keyset_alloc();
	// The kid and algorithm here must stay equal to those in the protected header below, which is
	// what the message offers for finding its key.
	Pairs key = {{I(1), I(kty)}, {I(2), B("the-key")}, {I(3), I(alg)}};
	key.insert(key.end(), params.begin(), params.end());
	ImportOrDie(c.set, M(key));
	for (int i = 0; i < 9; i++)
		ImportOrDie(c.set, M({{I(1), I(4)},
				      {I(2), B("other-" + std::to_string(i))},
				      {I(3), I(5)},
				      {I(-1), B(std::string(32, static_cast<char>('a' + i)))}}));
	// A 300-byte payload: a claims map.
	std::string payload = M({{I(1), T("issuer")}, {I(4), I(1700000000)}, {I(8), T("")}});
	payload = M({{I(1), T("issuer")},
		     {I(4), I(1700000000)},
		     {I(8), T(std::string(300 - payload.size() - 1, 'c'))}});
	const std::string prot = M({{I(1), I(alg)}, {I(4), B("the-key")}});
	// The verifier has to arrive at these exact bytes, so prot and payload are encoded once and
	// reused unchanged in the message.
	c.tbs = A({T(mac ? "MAC0" : "Signature1"), B(prot), B(""), B(payload)});
	if (mac) {
		unsigned char tag[32];
		size_t n = 0;
		EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, c.secret.data(), 32,
			  reinterpret_cast<const unsigned char *>(c.tbs.data()), c.tbs.size(), tag,
			  sizeof tag, &n);
		// HMAC 256/64 keeps only the first 8 of the 32 tag bytes.
		c.sig.assign(reinterpret_cast<char *>(tag), 8);
	} else if (alg == COSE_ALG_ES256) {
		// ES256 needs two forms of one signature: EVP takes DER, while COSE carries r and s side
		// by side as 64 bytes.
		c.der = Sign(c.pkey, EVP_sha256(), c.tbs, false);
		// d2i moves the pointer it is given, hence a separate one.
		const auto *p = reinterpret_cast<const unsigned char *>(c.der.data());
		ECDSA_SIG *es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(c.der.size()));
		std::string rs(64, '\0');
		// Padding each number to 32 bytes keeps s at offset 32 even when r is short.
		BN_bn2binpad(ECDSA_SIG_get0_r(es), reinterpret_cast<unsigned char *>(rs.data()),
			     32);
		BN_bn2binpad(ECDSA_SIG_get0_s(es),
			     reinterpret_cast<unsigned char *>(rs.data()) + 32, 32);
		// r and s belong to es, so it is freed only after both are copied out.
		ECDSA_SIG_free(es);
		c.sig = rs;
	} else {
		c.sig = Sign(c.pkey, alg == COSE_ALG_PS256 ? EVP_sha256() : nullptr, c.tbs,
			     alg == COSE_ALG_PS256);
	}
	// Tag 17 marks a COSE_Mac0 and 18 a COSE_Sign1.
	c.msg = Tag(mac ? 17 : 18, A({B(prot), M({}), B(payload), B(c.sig)}));
	return c;
}

// Makes a Case on first use and keeps it, since the library may call a benchmark function several
// times and an RSA key is slow to generate. References into a std::map stay valid as later cases
// are added.
const Case &Get(cose_alg alg)
{
	static std::map<int, Case> cases;
	auto it = cases.find(alg);
	if (it == cases.end())
		it = cases.emplace(alg, Make(alg)).first;
	return it->second;
}

// Each iteration starts from the raw message bytes, so decoding, header parsing and key search are
// timed along with the verification.
void BM_Cose(benchmark::State &state, cose_alg alg)
{
	const Case &c = Get(alg);
	// Allocated once and lent to each digest, which keeps this allocation out of the timing.
	std::vector<uint8_t> buf(4096);
	for (auto _ : state) {
		zbor r;
		struct cose_msg msg;
		struct cose_hdr_params chp;
		cose_digest cd;
		const char *err = ZBOR_Import(&r, c.msg.data(), c.msg.size());
		if (err == nullptr)
			err = cose_msg(&msg, &r);
		if (err == nullptr)
			err = cose_hdr_params(&chp, &msg);
		// A decoding error leaves key null, so it too is reported as "no key".
		const cose_key *key = err == nullptr ? cose_keyset_search(c.set, &chp) : nullptr;
		if (key == nullptr || cose_key_verify_init(&cd, key) != nullptr) {
			state.SkipWithError("no key");
			break;
		}
		cd.buf = buf.data();
		cd.buf_len = buf.size();
		err = cose_msg_verify(&msg, &cd);
		// Runs before err is looked at, so a failed verification also releases its digest.
		cose_digest_fini(&cd);
		if (err != nullptr) {
			state.SkipWithError(err);
			break;
		}
	}
}

// What `openssl speed` measures: the verification alone, over the prebuilt structure.
void BM_Evp(benchmark::State &state, cose_alg alg)
{
	const Case &c = Get(alg);
	const auto *tbs = reinterpret_cast<const unsigned char *>(c.tbs.data());
	const auto *sig = reinterpret_cast<const unsigned char *>(c.sig.data());
	for (auto _ : state) {
		EVP_MD_CTX *ctx = EVP_MD_CTX_new();
		EVP_PKEY_CTX *pctx = nullptr;
		int ok;
		// EVP has no verify operation for HMAC: the tag is computed anew and its first 8 bytes
		// compared.
		if (alg == COSE_ALG_HMAC256_64) {
			unsigned char mac[32];
			size_t n = sizeof mac;
			EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, c.pkey);
			EVP_DigestSignUpdate(ctx, tbs, c.tbs.size());
			EVP_DigestSignFinal(ctx, mac, &n);
			ok = CRYPTO_memcmp(mac, sig, 8) == 0;
		} else if (alg == COSE_ALG_ED25519) {
			EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, c.pkey);
			ok = EVP_DigestVerify(ctx, sig, c.sig.size(), tbs, c.tbs.size()) == 1;
		} else {
			EVP_DigestVerifyInit(ctx, &pctx, EVP_sha256(), nullptr, c.pkey);
			// The padding belongs to the context that the init call has just set up, so it can't
			// be set earlier.
			if (alg == COSE_ALG_PS256)
				EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
			EVP_DigestVerifyUpdate(ctx, tbs, c.tbs.size());
			// DER is ready-made for ES256, so no conversion is timed here.
			const std::string &s = alg == COSE_ALG_ES256 ? c.der : c.sig;
			ok = EVP_DigestVerifyFinal(
				 ctx, reinterpret_cast<const unsigned char *>(s.data()),
				 s.size()) == 1;
		}
		EVP_MD_CTX_free(ctx);
		if (!ok) {
			state.SkipWithError("raw verification failed");
			break;
		}
	}
}

// A 1 KB map of integer labels to texts, arrays and byte strings.
const std::string &KbMap()
{
	static const std::string m = [] {
		Pairs p;
		std::string s;
		// Encodes the whole map again after each entry and stops once it reaches 1024 bytes, so
		// the result may run slightly over. Entry 3 is a text, entry 4 the array [4, -4, "xy"],
		// entry 5 a byte string.
		for (int i = 0; s.size() < 1024; i++) {
			p.push_back({I(i), i % 3 == 0   ? T("value-" + std::to_string(i))
					   : i % 3 == 1 ? A({I(i), I(-i), B("xy")})
							: B(std::string(12, 'b'))});
			s = M(p);
		}
		return s;
	}();
	return m;
}

// Counts items depth first, a container before its contents: [4, -4, "xy"] adds 4. The reader is
// passed by value, so the caller's own position does not move.
void Walk(zbor r, size_t *items)
{
	zbor_value v;
	while (ZBOR_Next(&v, &r) != ZBOR_END) {
		(*items)++;
		if (v.type == ZBOR_ARRAY || v.type == ZBOR_MAP || v.type == ZBOR_TAG)
			Walk(v.val.zbor, items);
	}
}

void BM_ZborWalk(benchmark::State &state)
{
	const std::string &m = KbMap();
	for (auto _ : state) {
		zbor r;
		if (ZBOR_Import(&r, m.data(), m.size()) != nullptr) {
			state.SkipWithError("import");
			break;
		}
		size_t items = 0;
		Walk(r, &items);
		// Keeps the count in use, so the compiler can't drop the walk.
		benchmark::DoNotOptimize(items);
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.size()));
}

void BM_LibcborLoad(benchmark::State &state)
{
	const std::string &m = KbMap();
	for (auto _ : state) {
		cbor_load_result res;
		cbor_item_t *item =
		    cbor_load(reinterpret_cast<const unsigned char *>(m.data()), m.size(), &res);
		if (item == nullptr) {
			state.SkipWithError("cbor_load");
			break;
		}
		// Freeing the tree that cbor_load built is part of the timed work.
		cbor_decref(&item);
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.size()));
}

// PrintRatios looks results up by these names, such as "BM_Cose/ES256"; a renamed capture must be
// renamed there too.
BENCHMARK_CAPTURE(BM_Cose, ES256, COSE_ALG_ES256);
BENCHMARK_CAPTURE(BM_Evp, ES256, COSE_ALG_ES256);
BENCHMARK_CAPTURE(BM_Cose, Ed25519, COSE_ALG_ED25519);
BENCHMARK_CAPTURE(BM_Evp, Ed25519, COSE_ALG_ED25519);
BENCHMARK_CAPTURE(BM_Cose, PS256, COSE_ALG_PS256);
BENCHMARK_CAPTURE(BM_Evp, PS256, COSE_ALG_PS256);
BENCHMARK_CAPTURE(BM_Cose, HMAC256_64, COSE_ALG_HMAC256_64);
BENCHMARK_CAPTURE(BM_Evp, HMAC256_64, COSE_ALG_HMAC256_64);
BENCHMARK(BM_ZborWalk);
BENCHMARK(BM_LibcborLoad);

// Ratios divide the peer's time by ours, so higher is better: raw 90000 ns against 100000 ns for
// COSE gives 0.90, and 10000 verifications/s. A time of 0 prints as 0 instead of being divided by.
// The goals are only printed, not enforced.
void PrintRatios(const zt_bench::ResultsReporter &r)
{
	std::printf("\n");
	for (const char *alg : {"ES256", "Ed25519", "PS256", "HMAC256_64"}) {
		const double ours = r.CpuTime(std::string("BM_Cose/") + alg);
		const double raw = r.CpuTime(std::string("BM_Evp/") + alg);
		std::printf("%-10s COSE %9.0f verifications/s, raw EVP %9.0f/s, ratio %.2f "
			    "(goal >= %.1f)\n",
			    alg, ours > 0 ? 1e9 / ours : 0, raw > 0 ? 1e9 / raw : 0,
			    ours > 0 ? raw / ours : 0,
			    std::string(alg) == "HMAC256_64" ? 0.7 : 0.9);
		zt_bench::PrintRatioLine(alg, ours > 0 ? raw / ours : 0);
	}
	const double walk = r.CpuTime("BM_ZborWalk"), load = r.CpuTime("BM_LibcborLoad");
	std::printf("CBOR 1 KB map: import + walk %.0f ns, libcbor cbor_load %.0f ns, "
		    "ratio %.2f (goal >= 2)\n",
		    walk, load, walk > 0 ? load / walk : 0);
	zt_bench::PrintRatioLine("cbor_walk", walk > 0 ? load / walk : 0);
}

}  // namespace

int main(int argc, char **argv)
{
	zt_bench::ResultsReporter reporter;
	// The lambda holds reporter by reference, so it reads the results that the run has put there.
	return zt_bench::RunAndPrintRatios(argc, argv, reporter, [&] { PrintRatios(reporter); });
}
