// COSE messages from outside: whatever the CBOR reader imports is decoded, its header
// parameters gathered and, when a key of a fixed set fits, verified, without ending the
// process; a collect buffer that overflows never counts as a good signature.
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cbor_writer.h"
#include "cose.h"

namespace {

using cose_test::B;
using cose_test::Head;
using cose_test::I;

// The COSE_Key {1: kty, 2: kid, 3: alg, params...}.
std::string Key(int kty, const char *kid, int alg,
		const std::vector<std::pair<int, std::string>> &params)
{
	// The head counts pairs, not items: the P-256 key below has three parameters and so opens as a
	// map of six.
	std::string m = Head(5, 3 + params.size()) + I(1) + I(kty) + I(2) + B(kid) + I(3) + I(alg);
	for (const auto &p : params)
		m += I(p.first) + p.second;
	return m;
}

std::string Raw(EVP_PKEY *k)
{
	// The first call passes no buffer and only reports the length, which sizes the string for the
	// second.
	size_t n = 0;
	EVP_PKEY_get_raw_public_key(k, nullptr, &n);
	std::string s(n, '\0');
	EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char *>(s.data()), &n);
	return s;
}

cose_keyset *Keys()
{
	// Built on the first input and kept for the life of the process. The asymmetric keys are fresh
	// in each run; only the two HMAC secrets are fixed, and as both carry kid "h", the kid alone
	// does not single one out.
	static cose_keyset *set = [] {
		cose_keyset *s = cose_keyset_alloc();
		std::vector<std::string> keys;
		keys.push_back(Key(4, "h", 5, {{-1, B(std::string(32, 'k'))}}));
		keys.push_back(Key(4, "h", 4, {{-1, B(std::string(32, 'q'))}}));
		EVP_PKEY *ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
		keys.push_back(Key(1, "e", -8, {{-1, I(6)}, {-2, B(Raw(ed))}}));
		EVP_PKEY *ed448 = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED448");
		keys.push_back(Key(1, "d", -53, {{-2, B(Raw(ed448))}}));
		EVP_PKEY *ec = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
		// An uncompressed P-256 point is a 0x04 byte, 32 bytes of x and 32 of y, so x starts at 1
		// and y at 33.
		unsigned char pt[65];
		size_t n = sizeof pt;
		EVP_PKEY_get_octet_string_param(ec, "encoded-pub-key", pt, sizeof pt, &n);
		const std::string x(reinterpret_cast<char *>(pt + 1), 32),
		    y(reinterpret_cast<char *>(pt + 33), 32);
		keys.push_back(Key(2, "c", -7, {{-1, I(1)}, {-2, B(x)}, {-3, B(y)}}));
		EVP_PKEY *rsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
		BIGNUM *bn = nullptr;
		EVP_PKEY_get_bn_param(rsa, "n", &bn);
		std::string nb(256, '\0');
		BN_bn2binpad(bn, reinterpret_cast<unsigned char *>(nb.data()), 256);
		BN_free(bn);
		// The exponent 65537 has a zero byte in the middle, so its length is given; a bare literal
		// would end after the first byte.
		keys.push_back(
		    Key(3, "r", -37, {{-1, B(nb)}, {-2, B(std::string("\x01\x00\x01", 3))}}));
		zsb *msg = ZSB_new(nullptr, nullptr, 0, ZSB_GROWABLE);
		for (const auto &k : keys) {
			zbor r;
			if (ZBOR_Import(&r, k.data(), k.size()) != nullptr ||
			    cose_keyset_import_key(msg, s, &r) != nullptr)
				abort();
		}
		ZSB_delete(msg);
		// The set was filled from the encoded keys, not from these handles, so they can be
		// released here.
		EVP_PKEY_free(ed);
		EVP_PKEY_free(ed448);
		EVP_PKEY_free(ec);
		EVP_PKEY_free(rsa);
		return s;
	}();
	return set;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	cose_keyset *set = Keys();
	if (size == 0)
		return 0;
	// The first byte sizes the collect buffer.
	const size_t buf_len = static_cast<size_t>(data[0]) * 8;
	std::vector<uint8_t> bytes(data + 1, data + size);
	zbor r;
	if (ZBOR_Import(&r, bytes.data(), bytes.size()) != nullptr || r.len == 0)
		return 0;
	struct cose_msg msg;
	if (cose_msg(&msg, &r) != nullptr)
		return 0;
	struct cose_hdr_params chp;
	if (cose_hdr_params(&chp, &msg) != nullptr)
		return 0;
	const cose_key *key = cose_keyset_search(set, &chp);
	if (key == nullptr)
		return 0;
	cose_digest cd;
	if (cose_key_verify_init(&cd, key) != nullptr)
		return 0;
	std::vector<uint8_t> buf(buf_len);
	cd.buf = buf.data();
	cd.buf_len = buf_len;
	// A first byte of 0 gives an empty vector, whose data() may be null. The collect pointer then
	// gets this byte instead, while buf_len stays 0.
	uint8_t dummy;
	if (cd.buf == nullptr)
		cd.buf = &dummy;
	// A negative buf_used marks an overflow; success together with it is the outcome that aborts.
	// A refused message is an ordinary end.
	const char *err = cose_msg_verify(&msg, &cd);
	if (err == nullptr && cd.buf_used < 0)
		abort();
	cose_digest_fini(&cd);
	return 0;
}
