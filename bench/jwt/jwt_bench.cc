// Verifications and signatures per second of the jwt module, beside libjwt decoding and
// encoding the same tokens with the same keys. Each benchmark runs on 1 and on N threads
// (N = the cores the process may use); every thread has its own task, as the host's worker threads do.
#include <benchmark/benchmark.h>
#include <jwt.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "zmod_jwt_if.h"
#include "zt_host.h"

namespace {

// Fixed keys: RSA 2048 and P-256 pairs and nine further P-256 public keys (the JWK set).
struct Keys {
	// The first four are PEM text and jwks is a JSON document. They stay text because parsing the
	// key is part of what each verification is timed for.
	std::string rsa_priv, rsa_pub, ec_priv, ec_pub, jwks;
};

// Writes the key to a memory BIO and copies the text out. The copy must come before BIO_free,
// since p points into the BIO's own buffer.
std::string Pem(EVP_PKEY *k, bool priv)
{
	BIO *b = BIO_new(BIO_s_mem());
	if (priv)
		PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
	else
		PEM_write_bio_PUBKEY(b, k);
	char *p = nullptr;
	long n = BIO_get_mem_data(b, &p);
	std::string s(p, static_cast<size_t>(n));
	BIO_free(b);
	return s;
}

std::string B64u(const unsigned char *bytes, size_t len)
{
	// Room for the padded text plus the terminating zero that EVP_EncodeBlock writes. For 32 bytes
	// that is 44 + 1; the resize drops the zero and the loop one '=', leaving 43 characters.
	std::string out(4 * ((len + 2) / 3) + 1, '\0');
	int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), bytes,
				static_cast<int>(len));
	out.resize(static_cast<size_t>(n));
	while (!out.empty() && out.back() == '=')
		out.pop_back();
	// Swaps the two characters in which base64url differs from plain base64.
	for (char &c : out)
		c = c == '+' ? '-' : c == '/' ? '_' : c;
	return out;
}

// Renders the public point of a P-256 key as a JWK with the given kid. The coordinates are public,
// so no private part gets into the set.
std::string EcJwk(EVP_PKEY *k, const std::string &kid)
{
	auto coord = [&](const char *name) {
		BIGNUM *b = nullptr;
		EVP_PKEY_get_bn_param(k, name, &b);
		unsigned char buf[32];
		// Pads with leading zeros to 32 bytes. A coordinate that happens to be shorter would
		// otherwise give a JWK member of the wrong length.
		BN_bn2binpad(b, buf, 32);
		BN_free(b);
		return B64u(buf, 32);
	};
	return R"({"kty":"EC","crv":"P-256","kid":")" + kid + R"(","x":")" +
	       coord(OSSL_PKEY_PARAM_EC_PUB_X) + R"(","y":")" + coord(OSSL_PKEY_PARAM_EC_PUB_Y) +
	       "\"}";
}

// Generates all the keys on the first call and keeps them for the process, so tokens signed at the
// start go on matching them.
const Keys &K()
{
	static const Keys keys = [] {
		Keys k;
		// The bit count travels through a variadic argument that OpenSSL reads as size_t, so the
		// cast is needed.
		EVP_PKEY *rsa =
		    EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
		k.rsa_priv = Pem(rsa, true);
		k.rsa_pub = Pem(rsa, false);
		EVP_PKEY_free(rsa);
		EVP_PKEY *ec = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
		k.ec_priv = Pem(ec, true);
		k.ec_pub = Pem(ec, false);
		k.jwks = "{\"keys\":[";
		for (int i = 0; i < 9; i++) {
			EVP_PKEY *other = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
			k.jwks += EcJwk(other, "k" + std::to_string(i)) + ",";
			EVP_PKEY_free(other);
		}
		// The pair that signs the tokens goes last, after k0 to k8. JwkCoord depends on that
		// place, and Token on the name k9.
		k.jwks += EcJwk(ec, "k9") + "]}";
		EVP_PKEY_free(ec);
		return k;
	}();
	return keys;
}

// Thirty-two characters, 256 bits, as long as an HS256 digest.
const char kSecret[] = "a benchmark secret of thirty-two";

// Loads the module once. Without it there is nothing to measure, so a failure prints its reason
// and aborts.
const zt::host::Module &Jwt()
{
	static std::unique_ptr<zt::host::Module> m = [] {
		std::string error;
		auto loaded = zt::host::Module::Load(ZT_MODULE_JWT, "jwt", &error);
		if (loaded == nullptr) {
			fprintf(stderr, "%s\n", error.c_str());
			abort();
		}
		return loaded;
	}();
	return *m;
}

// Creates one reader and one writer in an init task. All threads use these same two objects, each
// passing the context of its own task.
struct Objects {
	struct zmod_jwt_reader *reader = nullptr;
	struct zmod_jwt_writer *writer = nullptr;
	Objects()
	{
		zt::host::Task init(ZCL_MET_INIT);
		Jwt().Fn<td_jwt_reader__init>("reader__init")(init.ctx(), &reader, "r");
		Jwt().Fn<td_jwt_writer__init>("writer__init")(init.ctx(), &writer, "w");
	}
};
const Objects &O()
{
	static const Objects o;
	return o;
}

// The values index the token table in Token, so a new kind needs a larger table there.
enum Kind { kHS256, kRS256, kES256, kES256Jwks };

// Kinds other than the first two are ES256: the JWK set changes where the key comes from, not the
// algorithm.
const char *AlgOf(Kind k)
{
	return k == kHS256 ? "HS256" : k == kRS256 ? "RS256" : "ES256";
}

// The token of each kind, signed by the module's writer; the JWK set's carries the kid
// of its key, the last of ten, and is verified with check_kid required.
const std::string &Token(Kind kind)
{
	// Filled on first use without a lock. That is sound because main asks for all four before a
	// timed thread exists.
	static std::string tokens[4];
	std::string &t = tokens[kind];
	if (t.empty()) {
		zt::host::Task task(ZCL_MET_RECV);
		auto *w = O().writer;
		const auto &J = Jwt();
		J.Fn<td_jwt_writer_set_alg>("writer_set_alg")(task.ctx(), w, AlgOf(kind));
		if (kind == kES256Jwks)
			J.Fn<td_jwt_writer_set_kid>("writer_set_kid")(task.ctx(), w, "k9");
		J.Fn<td_jwt_writer_set_sub>("writer_set_sub")(task.ctx(), w, "user-1234567890");
		J.Fn<td_jwt_writer_set_iss>("writer_set_iss")(task.ctx(), w,
							      "https://issuer.example");
		// Far beyond iat and the clock that ModuleVerify sets, so the token does not expire during
		// a run.
		J.Fn<td_jwt_writer_set_exp>("writer_set_exp")(task.ctx(), w, 4102444800.0);
		J.Fn<td_jwt_writer_set_iat>("writer_set_iat")(task.ctx(), w, 1700000000.0);
		const char *key = kind == kHS256   ? kSecret
				  : kind == kRS256 ? K().rsa_priv.c_str()
						   : K().ec_priv.c_str();
		// Copied into the string while the task is alive, as the generated text need not outlast
		// its workspace.
		t = J.Fn<td_jwt_writer_generate>("writer_generate")(task.ctx(), w, key,
								    J.Enum("ascii"));
	}
	return t;
}

// Each iteration is a full request's worth of work: parse the token, set the key as text, verify.
// That way no parsed key is carried over by this loop.
void ModuleVerify(benchmark::State &state, Kind kind)
{
	const std::string &token = Token(kind);
	const auto &J = Jwt();
	auto *r = O().reader;
	auto parse = J.Fn<td_jwt_reader_parse>("reader_parse");
	auto set_key = J.Fn<td_jwt_reader_set_key>("reader_set_key");
	auto set_jwk = J.Fn<td_jwt_reader_set_jwk>("reader_set_jwk");
	auto verify = J.Fn<td_jwt_reader_verify>("reader_verify");
	const char *key = kind == kHS256   ? kSecret
			  : kind == kRS256 ? K().rsa_pub.c_str()
					   : K().ec_pub.c_str();
	zt::host::Task task(ZCL_MET_RECV);
	// The task's time equals the token's iat and lies before its exp, so the result does not
	// depend on when the benchmark runs.
	task.SetNow(1700000000);
	// An untimed first parse: what the module places on the workspace the first time lies below
	// the mark and survives the resets.
	parse(task.ctx(), r, token.c_str());
	const uintptr_t mark = WS_Snapshot(task.ws());
	int64_t ok = 0;
	for (auto _ : state) {
		parse(task.ctx(), r, token.c_str());
		if (kind == kES256Jwks)
			set_jwk(task.ctx(), r, K().jwks.c_str());
		else
			set_key(task.ctx(), r, key, J.Enum("ascii"));
		ok += verify(task.ctx(), r, AlgOf(kind),
			     J.Enum(kind == kES256Jwks ? "required" : "none"), 1, 1);
		// Gives back the iteration's memory, so the workspace cannot run out in a long run.
		WS_Reset(task.ws(), mark);
	}
	// Each thread adds up its own successes. Comparing once at the end keeps the check out of the
	// loop, yet a single rejected token still voids the run.
	if (ok != state.iterations())
		state.SkipWithError("a verification failed");
	state.SetItemsProcessed(state.iterations());
}

void LibjwtVerify(benchmark::State &state, Kind kind)
{
	const std::string &token = Token(kind);
	const std::string key = kind == kHS256   ? kSecret
				: kind == kRS256 ? K().rsa_pub
						 : K().ec_pub;
	int64_t ok = 0;
	for (auto _ : state) {
		jwt_t *j = nullptr;
		// jwt_decode returns 0 on success, so the comparison adds 1 for each good token.
		ok += jwt_decode(&j, token.c_str(),
				 reinterpret_cast<const unsigned char *>(key.data()),
				 static_cast<int>(key.size())) == 0;
		jwt_free(j);
	}
	if (ok != state.iterations())
		state.SkipWithError("a verification failed");
	state.SetItemsProcessed(state.iterations());
}

// Takes kHS256 or an ES256 kind only: anything but kHS256 is signed with the EC private key.
void ModuleSign(benchmark::State &state, Kind kind)
{
	const auto &J = Jwt();
	auto *w = O().writer;
	const char *key = kind == kHS256 ? kSecret : K().ec_priv.c_str();
	zt::host::Task task(ZCL_MET_RECV);
	// Runs before the mark, so what it leaves on the workspace stays in place when each iteration
	// resets to that point.
	J.Fn<td_jwt_writer_reset>("writer_reset")(task.ctx(), w);
	const uintptr_t mark = WS_Snapshot(task.ws());
	auto set_alg = J.Fn<td_jwt_writer_set_alg>("writer_set_alg");
	auto set_sub = J.Fn<td_jwt_writer_set_sub>("writer_set_sub");
	auto set_exp = J.Fn<td_jwt_writer_set_exp>("writer_set_exp");
	auto generate = J.Fn<td_jwt_writer_generate>("writer_generate");
	int64_t ok = 0;
	for (auto _ : state) {
		// Sets the algorithm and the same two claims as LibjwtSign, sub and exp, so both sides are
		// asked for tokens of like content.
		set_alg(task.ctx(), w, AlgOf(kind));
		set_sub(task.ctx(), w, "user-1234567890");
		set_exp(task.ctx(), w, 4102444800.0);
		ok += generate(task.ctx(), w, key, J.Enum("ascii")) != nullptr;
		WS_Reset(task.ws(), mark);
	}
	if (ok != state.iterations())
		state.SkipWithError("a signature failed");
	state.SetItemsProcessed(state.iterations());
}

// Builds a fresh token object for each signature and encodes it. As in ModuleSign, any kind but
// kHS256 uses the EC key.
void LibjwtSign(benchmark::State &state, Kind kind)
{
	const std::string key = kind == kHS256 ? kSecret : K().ec_priv;
	int64_t ok = 0;
	for (auto _ : state) {
		jwt_t *j = nullptr;
		jwt_new(&j);
		jwt_set_alg(j, kind == kHS256 ? JWT_ALG_HS256 : JWT_ALG_ES256,
			    reinterpret_cast<const unsigned char *>(key.data()),
			    static_cast<int>(key.size()));
		jwt_add_grant(j, "sub", "user-1234567890");
		jwt_add_grant_int(j, "exp", 4102444800L);
		// The text is allocated for the caller, who frees it. A null marks a failed signature, and
		// free accepts that.
		char *s = jwt_encode_str(j);
		ok += s != nullptr;
		free(s);
		jwt_free(j);
	}
	if (ok != state.iterations())
		state.SkipWithError("a signature failed");
	state.SetItemsProcessed(state.iterations());
}

// The floor: per token, only the OpenSSL calls the module's design makes it make, in its
// order (key text read from PEM through a memory BIO on every call, the digest named by
// the algorithm, the key checked), with no token parsing, workspace or host. Its scaling
// over threads bounds the module's: what these calls share inside OpenSSL (name and method
// stores, decoders, ex_data) is shared by the module too.
struct Parts {
	std::string header, payload, signature;
};

// Cuts the token at its two dots, which must both be there. For "aa.bb.cc" a is 2 and b is 5, so
// the payload is two characters from index 3.
Parts Split(const std::string &token)
{
	const size_t a = token.find('.'), b = token.find('.', a + 1);
	return {token.substr(0, a), token.substr(a + 1, b - a - 1), token.substr(b + 1)};
}

// Restores the plain alphabet and the padding, then decodes. The text must be valid base64url,
// because the result of EVP_DecodeBlock is used as a length unchecked.
std::string B64uDecode(const std::string &text)
{
	std::string std_text = text;
	for (char &c : std_text)
		c = c == '-' ? '+' : c == '_' ? '/' : c;
	while (std_text.size() % 4 != 0)
		std_text += '=';
	std::string out(std_text.size() / 4 * 3, '\0');
	const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
				      reinterpret_cast<const unsigned char *>(std_text.data()),
				      static_cast<int>(std_text.size()));
	// EVP_DecodeBlock counts padding as zero bytes, so one byte is taken off per '=' added. A
	// 64-byte signature is 86 characters: padded to 88 it decodes to 66, less 2 is 64.
	out.resize(static_cast<size_t>(n) - (std_text.size() - text.size()));
	return out;
}

// Feeds header, dot and payload in turn, which equals hashing the signed part of the token without
// joining it first.
bool FloorHmac(const Parts &p, const std::string &mac_expected)
{
	HMAC_CTX *h = HMAC_CTX_new();
	unsigned char mac[EVP_MAX_MD_SIZE];
	unsigned len = 0;
	const bool ok = HMAC_Init_ex(h, kSecret, static_cast<int>(strlen(kSecret)), EVP_sha256(),
				     nullptr) == 1 &&
			HMAC_Update(h, reinterpret_cast<const unsigned char *>(p.header.data()),
				    p.header.size()) == 1 &&
			HMAC_Update(h, reinterpret_cast<const unsigned char *>("."), 1) == 1 &&
			HMAC_Update(h, reinterpret_cast<const unsigned char *>(p.payload.data()),
				    p.payload.size()) == 1 &&
			HMAC_Final(h, mac, &len) == 1;
	HMAC_CTX_free(h);
	// The lengths are compared first, so the byte comparison stays within the expected MAC.
	return ok && len == mac_expected.size() &&
	       CRYPTO_memcmp(mac, mac_expected.data(), len) == 0;
}

// Hashes the signed part first and hands RSA_verify the finished digest. The null test leads the
// chain, so an unreadable key gives false, and the frees below accept null.
bool FloorRsaVerify(const Parts &p, const std::string &sig)
{
	BIO *bio = BIO_new_mem_buf(K().rsa_pub.data(), static_cast<int>(K().rsa_pub.size()));
	RSA *rsa = PEM_read_bio_RSA_PUBKEY(bio, nullptr, nullptr, nullptr);
	BIO_free(bio);
	const EVP_MD *md = EVP_get_digestbyname("SHA256");
	EVP_MD_CTX *m = EVP_MD_CTX_new();
	unsigned char digest[EVP_MAX_MD_SIZE];
	unsigned len = 0;
	const bool ok =
	    rsa != nullptr && EVP_DigestInit_ex(m, md, nullptr) == 1 &&
	    EVP_DigestUpdate(m, p.header.data(), p.header.size()) == 1 &&
	    EVP_DigestUpdate(m, ".", 1) == 1 &&
	    EVP_DigestUpdate(m, p.payload.data(), p.payload.size()) == 1 &&
	    EVP_DigestFinal_ex(m, digest, &len) == 1 &&
	    RSA_verify(NID_sha256, digest, len, reinterpret_cast<const unsigned char *>(sig.data()),
		       static_cast<unsigned>(sig.size()), rsa) == 1;
	EVP_MD_CTX_free(m);
	RSA_free(rsa);
	return ok;
}

// The JOSE r||s signature to DER, the key checked, then the digest verification.
bool FloorEcVerifyKey(EVP_PKEY *pkey, EC_KEY *eckey, const Parts &p, const std::string &rs)
{
	// Comes before the signature is allocated, so this early return leaves nothing to free.
	if (EC_KEY_check_key(eckey) != 1)
		return false;
	ECDSA_SIG *sig = ECDSA_SIG_new();
	const auto *b = reinterpret_cast<const unsigned char *>(rs.data());
	// rs must hold 64 bytes, r in the first 32 and s in the rest. set0 passes both numbers to sig,
	// so freeing sig frees them too.
	ECDSA_SIG_set0(sig, BN_bin2bn(b, 32, nullptr), BN_bin2bn(b + 32, 32, nullptr));
	// i2d_ECDSA_SIG moves q past what it wrote, so der keeps the start. A P-256 signature takes at
	// most 2 + 2 * (2 + 33) = 72 bytes and fits in 80.
	unsigned char der[80], *q = der;
	const int der_len = i2d_ECDSA_SIG(sig, &q);
	EVP_MD_CTX *m = EVP_MD_CTX_new();
	const bool ok = EVP_DigestVerifyInit(m, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
			EVP_DigestVerifyUpdate(m, p.header.data(), p.header.size()) == 1 &&
			EVP_DigestVerifyUpdate(m, ".", 1) == 1 &&
			EVP_DigestVerifyUpdate(m, p.payload.data(), p.payload.size()) == 1 &&
			EVP_DigestVerifyFinal(m, der, static_cast<size_t>(der_len)) == 1;
	EVP_MD_CTX_free(m);
	ECDSA_SIG_free(sig);
	return ok;
}

bool FloorEcVerify(const Parts &p, const std::string &rs)
{
	BIO *bio = BIO_new_mem_buf(K().ec_pub.data(), static_cast<int>(K().ec_pub.size()));
	EVP_PKEY *pkey = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
	BIO_free(bio);
	// get1 returns a reference of its own, so the EC key and pkey are both freed below.
	EC_KEY *eckey = EVP_PKEY_get1_EC_KEY(pkey);
	const bool ok = eckey != nullptr && FloorEcVerifyKey(pkey, eckey, p, rs);
	EC_KEY_free(eckey);
	EVP_PKEY_free(pkey);
	return ok;
}

// The key of the set that the kid names, built from its members as a JWK key is.
bool FloorEcVerifyJwk(const Parts &p, const std::string &rs, const std::string &x,
		      const std::string &y)
{
	// No PEM is read on this path: the curve is named directly and the point set from decoded
	// coordinates.
	EC_KEY *eckey = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
	// Borrowed from eckey, so it is not freed here and is valid only as long as eckey is.
	const EC_GROUP *group = EC_KEY_get0_group(eckey);
	BIGNUM *bx = BN_bin2bn(reinterpret_cast<const unsigned char *>(x.data()),
			       static_cast<int>(x.size()), nullptr);
	BIGNUM *by = BN_bin2bn(reinterpret_cast<const unsigned char *>(y.data()),
			       static_cast<int>(y.size()), nullptr);
	EC_POINT *point = EC_POINT_new(group);
	EVP_PKEY *pkey = nullptr;
	// The chain stops at the first failure, and pkey is then still null or unfinished, which
	// EVP_PKEY_free handles. The check comes before the key is wrapped, as a point read from a JWK
	// may not lie on the curve.
	bool ok = EC_POINT_set_affine_coordinates_GFp(group, point, bx, by, nullptr) == 1 &&
		  EC_KEY_set_public_key(eckey, point) == 1 && EC_KEY_check_key(eckey) == 1 &&
		  (pkey = EVP_PKEY_new()) != nullptr && EVP_PKEY_set1_EC_KEY(pkey, eckey) == 1;
	ok = ok && FloorEcVerifyKey(pkey, eckey, p, rs);
	EVP_PKEY_free(pkey);
	EC_POINT_free(point);
	BN_free(bx);
	BN_free(by);
	EC_KEY_free(eckey);
	return ok;
}

// Reads the private key from PEM, checks it, signs, and parses the DER result back into r and s,
// the form a JOSE signature is made from.
bool FloorEcSign(const Parts &p)
{
	BIO *bio = BIO_new_mem_buf(K().ec_priv.data(), static_cast<int>(K().ec_priv.size()));
	EVP_PKEY *pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
	BIO_free(bio);
	EC_KEY *eckey = EVP_PKEY_get1_EC_KEY(pkey);
	EVP_MD_CTX *m = EVP_MD_CTX_new();
	unsigned char der[80];
	// Goes in as the capacity of der and comes back from EVP_DigestSignFinal as the true length,
	// which the parse then uses.
	size_t der_len = sizeof der;
	const unsigned char *q = der;
	ECDSA_SIG *sig = nullptr;
	const bool ok = eckey != nullptr && EC_KEY_check_key(eckey) == 1 &&
			EVP_DigestSignInit(m, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
			EVP_DigestSignUpdate(m, p.header.data(), p.header.size()) == 1 &&
			EVP_DigestSignUpdate(m, ".", 1) == 1 &&
			EVP_DigestSignUpdate(m, p.payload.data(), p.payload.size()) == 1 &&
			EVP_DigestSignFinal(m, der, &der_len) == 1 &&
			(sig = d2i_ECDSA_SIG(nullptr, &q, static_cast<long>(der_len))) != nullptr;
	ECDSA_SIG_free(sig);
	EVP_MD_CTX_free(m);
	EC_KEY_free(eckey);
	EVP_PKEY_free(pkey);
	return ok;
}

// The coordinate of the JWK set's last key, the one its tokens name.
std::string JwkCoord(const char *name)
{
	const std::string &jwks = K().jwks;
	// The last match belongs to the last key of the set. Quote, name, quote, colon, quote is the
	// name's length plus 4 characters, so at lands on the first character of the value, which runs
	// to the next quote.
	const size_t at = jwks.rfind(std::string("\"") + name + "\":\"") + strlen(name) + 4;
	return B64uDecode(jwks.substr(at, jwks.find('"', at) - at));
}

void Floor(benchmark::State &state, Kind kind, bool sign)
{
	// Token and coordinates are decoded once before the loop, so the floor times the cryptography
	// alone.
	const Parts p = Split(Token(kind));
	const std::string sig = B64uDecode(p.signature);
	const std::string x = JwkCoord("x"), y = JwkCoord("y");
	int64_t ok = 0;
	for (auto _ : state) {
		// sign matters only for kES256. An HMAC is computed the same way for signing and for
		// verifying, so kHS256 serves both.
		switch (kind) {
		case kHS256: ok += FloorHmac(p, sig); break;
		case kRS256: ok += FloorRsaVerify(p, sig); break;
		case kES256: ok += sign ? FloorEcSign(p) : FloorEcVerify(p, sig); break;
		case kES256Jwks: ok += FloorEcVerifyJwk(p, sig, x, y); break;
		}
	}
	if (ok != state.iterations())
		state.SkipWithError("a floor operation failed");
	state.SetItemsProcessed(state.iterations());
}

// The cores this process may run on: under taskset the thread count follows the set given.
int Cores()
{
	cpu_set_t set;
	if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
		return CPU_COUNT(&set);
	return static_cast<int>(std::thread::hardware_concurrency());
}

// Registers each case for the module, the floor and libjwt, on 1 thread and on one per usable
// core. Wall-clock time is used, so the rates show how the work scales over threads.
void Register()
{
	const int n = Cores();
	struct {
		const char *name;
		Kind kind;
	} verifies[] = {
	    {"HS256", kHS256}, {"RS256", kRS256}, {"ES256", kES256}, {"ES256_JWKS10", kES256Jwks}};
	for (const auto &v : verifies) {
		// A copy for the lambdas to capture by value, since they run long after this loop and its
		// table are gone.
		const Kind kind = v.kind;
		benchmark::RegisterBenchmark((std::string("verify/module/") + v.name).c_str(),
					     [kind](benchmark::State &s) { ModuleVerify(s, kind); })
		    ->Threads(1)
		    ->Threads(n)
		    ->UseRealTime();
		benchmark::RegisterBenchmark((std::string("verify/floor/") + v.name).c_str(),
					     [kind](benchmark::State &s) { Floor(s, kind, false); })
		    ->Threads(1)
		    ->Threads(n)
		    ->UseRealTime();
		benchmark::RegisterBenchmark((std::string("verify/libjwt/") + v.name).c_str(),
					     [kind](benchmark::State &s) {
						     // The libjwt call takes a single key, so the JWK set case is measured
						     // there with the plain ES256 token and key.
						     LibjwtVerify(s, kind == kES256Jwks ? kES256
											: kind);
					     })
		    ->Threads(1)
		    ->Threads(n)
		    ->UseRealTime();
	}
	// RS256 is left out, because the two signing functions choose only between the shared secret
	// and the EC key.
	for (Kind kind : {kHS256, kES256}) {
		benchmark::RegisterBenchmark((std::string("sign/module/") + AlgOf(kind)).c_str(),
					     [kind](benchmark::State &s) { ModuleSign(s, kind); })
		    ->Threads(1)
		    ->Threads(n)
		    ->UseRealTime();
		benchmark::RegisterBenchmark((std::string("sign/floor/") + AlgOf(kind)).c_str(),
					     [kind](benchmark::State &s) { Floor(s, kind, true); })
		    ->Threads(1)
		    ->Threads(n)
		    ->UseRealTime();
		benchmark::RegisterBenchmark((std::string("sign/libjwt/") + AlgOf(kind)).c_str(),
					     [kind](benchmark::State &s) { LibjwtSign(s, kind); })
		    ->Threads(1)
		    ->Threads(n)
		    ->UseRealTime();
	}
}

}  // namespace

int main(int argc, char **argv)
{
	// Keys, tokens and objects are made before any timed thread starts.
	for (Kind k : {kHS256, kRS256, kES256, kES256Jwks})
		Token(k);
	// Has to precede RunSpecifiedBenchmarks, which runs only what is registered by then.
	Register();
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
