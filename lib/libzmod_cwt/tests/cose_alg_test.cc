// COSE algorithms: every algorithm verifies what a freshly made OpenSSL key signed and
// refuses it altered; the import texts of each key type; the bounds of key, signature
// and tag lengths; the collect buffer of EdDSA; which key may verify which message.
#include <openssl/bn.h>
#include <openssl/ecdsa.h>

#include "cose_fixture.h"
#include "rsa_exponents.h"

namespace cose_test {
namespace {

// The expected text depends on the algorithm family, not on the exact identifier: ES256 and ESP256
// share one, as do both HMAC lengths. The default covers the EdDSA identifiers.
const char *WrongSignature(cose_alg alg)
{
	switch (alg) {
	case COSE_ALG_ES256:
	case COSE_ALG_ESP256: return "Wrong ES256 signature";
	case COSE_ALG_PS256: return "Wrong PS256 signature";
	case COSE_ALG_HMAC256:
	case COSE_ALG_HMAC256_64: return "Wrong HMAC256 signature";
	default: return "Wrong EdDSA signature";
	}
}

class AlgTest : public ::testing::TestWithParam<cose_alg> {};

// Runs once with the public parameters alone and once with the private ones added to the key map,
// since both forms must import and verify the same message.
TEST_P(AlgTest, VerifiesFreshSignatureAndRefusesAlteredBytes)
{
	const cose_alg alg = GetParam();
	TestKey key = MakeKey(alg);
	for (bool with_private : {false, true}) {
		KeySet ks;
		ASSERT_EQ(ImportKey(ks.set, key.Map("k1", with_private)), "");
		const std::string msg = SimpleMessage(key, "k1");
		EXPECT_EQ(Verify(ks.set, msg), "") << with_private;
		// One bit of the signature or tag (its last and first byte), of the payload
		// (its last byte), of the protected header.
		const size_t sig_len = key.Sign("x").size();
		// The signature or tag is the last item of the message and its length does not depend on
		// what was signed, so signing any text gives the distance back from the end.
		const size_t sig_at = msg.size() - sig_len;
		// Steps back over the head of the signature's byte string and then one byte more. For a
		// 64-byte signature the head is 58 40, so the payload's last byte is at sig_at - 3.
		const size_t payload_end = sig_at - Head(2, sig_len).size() - 1;
		for (size_t at : {msg.size() - 1, sig_at, payload_end, size_t{5}}) {
			std::string bad = msg;
			bad[at] ^= 0x01;
			const std::string err = Verify(ks.set, bad);
			// A changed protected header may name another algorithm or kid.
			if (at == 5)
				EXPECT_NE(err, "") << at;
			else
				EXPECT_EQ(err, WrongSignature(alg)) << at;
		}
	}
	FreeKey(key);
}

// Here alg and kid stand in the unprotected header, because the protected one is empty. The
// payload lengths sit on both sides of the points where a CBOR length head grows: 23 to 24, 255 to
// 256 and 65535 to 65536.
TEST_P(AlgTest, EmptyProtectedHeaderAndPayloadOfEveryHeadSize)
{
	const cose_alg alg = GetParam();
	TestKey key = MakeKey(alg);
	KeySet ks;
	ASSERT_EQ(ImportKey(ks.set, key.Map("kid")), "");
	for (size_t len : {0u, 23u, 24u, 255u, 256u, 65535u, 65536u}) {
		// A text string whose head and content take `len` bytes.
		std::string payload;
		// Searches downwards for the text length whose head and content add up to len; a head
		// takes at most 9 bytes, which bounds the search. For len 24, n = 24 gives 26 bytes and n
		// = 23 gives 1 + 23 = 24, a match. For len 0 the loop is skipped and the payload stays
		// empty.
		for (size_t n = len; len > 0 && n + 9 >= len; n--)
			if ((payload = T(std::string(n, 'p'))).size() == len)
				break;
		// Some totals cannot be reached, such as 25: 23 characters take 24 bytes and 24 take 26. A
		// new length in the list above must be one that a text string can have.
		ASSERT_TRUE(len == 0 || payload.size() == len) << len;
		const std::string msg =
		    Message(key, "", M({{I(1), I(alg)}, {I(4), B("kid")}}), payload);
		std::string fed;
		// The workspace of 1 << 17 bytes leaves room for the 65536-byte payload and the structure
		// around it, which EdDSA has to collect whole. The bytes fed to the check are then
		// compared with the structure built independently by ToBeSigned.
		EXPECT_EQ(Verify(ks.set, msg, 1 << 17, &fed), "") << len;
		EXPECT_EQ(Hex(fed), Hex(ToBeSigned(IsMac(alg), "", payload))) << len;
	}
	FreeKey(key);
}

INSTANTIATE_TEST_SUITE_P(All, AlgTest, ::testing::ValuesIn(kAllAlgs),
			 [](const ::testing::TestParamInfo<cose_alg> &i) {
				 // GoogleTest allows no minus sign in a test name, so the sign becomes a suffix:
				 // -7 gives "alg7neg" and 5 gives "alg5".
				 return "alg" + std::to_string(i.param < 0 ? -i.param : i.param) +
					(i.param < 0 ? "neg" : "");
			 });

// ---- imports: input -> text ----

struct ImportRow {
	const char *name;
	std::string key;  // the COSE_Key map
	// The text the import must return, empty where the key is accepted. The row does not own it,
	// so the string it points to must outlive the row.
	const char *want;
};

// Puts kty, kid and alg in front and appends the other parameters unchanged, so that a row can
// repeat, omit or mistype any of them.
std::string K(int kty, int alg, const Pairs &more)
{
	Pairs p = {{I(1), I(kty)}, {I(2), B("kid")}, {I(3), I(alg)}};
	p.insert(p.end(), more.begin(), more.end());
	return M(p);
}

TEST(AlgImportTest, RefusalTexts)
{
	TestKey ec = MakeKey(COSE_ALG_ES256);
	TestKey ed = MakeKey(COSE_ALG_ED25519);
	TestKey e448 = MakeKey(COSE_ALG_ED448);
	// These values are already encoded CBOR items and go into the rows as they are. They are
	// picked by position, so the order of the parameters in the fixture's pub and priv matters
	// here.
	const std::string x = ec.pub[1].second, y = ec.pub[2].second, d = ec.priv[0].second;
	const std::string ex = ed.pub[1].second, edd = ed.priv[0].second;
	// One byte below, exactly at and one byte above the 32 bytes that the HMAC, ES256 and Ed25519
	// rows need.
	const std::string b31 = B(std::string(31, 'k')), b32 = B(std::string(32, 'k')),
			  b33 = B(std::string(33, 'k'));
	// This coordinate has the right length, so it passes the length check and leaves the refusal
	// to the curve check.
	const std::string not_on_curve = B(std::string(32, '\x01'));
	// Many rows hold one bad parameter and leave out the rest of the key, yet want the text about
	// that parameter: "es x empty" has no crv and must not be reported as a missing curve. So
	// parameters have to be checked before completeness. Algorithms -9 and -19 import without crv,
	// while -7 and -8 are refused without it. The RSA size rows count bits, not bytes: 256 bytes
	// starting with 7f are 2047 bits and too small, those starting with 80 are 2048, and a leading
	// zero byte adds nothing.
	const std::vector<ImportRow> rows = {
	    // HMAC
	    {"hmac kty", K(2, 5, {{I(-1), b32}}), "Wrong key type (kty) for HMAC 256 algoritm"},
	    {"hmac k twice", K(4, 5, {{I(-1), b32}, {I(-1), b32}}),
	     "More than one symmetric key (k)"},
	    {"hmac k type", K(4, 5, {{I(-1), T("k")}}),
	     "Unexpected CBOR type for symmetric key (k)"},
	    {"hmac k empty", K(4, 4, {{I(-1), B("")}}), "Empty symmetric key (k)"},
	    {"hmac no k", K(4, 5, {}), "Missing key (k) for HMAC 256 algoritm"},
	    {"hmac k 31", K(4, 5, {{I(-1), b31}}), "Wrong key length for HMAC 256 algoritm"},
	    {"hmac k 32", K(4, 5, {{I(-1), b32}}), ""},
	    {"hmac k 33", K(4, 4, {{I(-1), b33}}), "Wrong key length for HMAC 256 algoritm"},
	    // ES256
	    {"es kty", K(1, -7, ec.pub), "Wrong key type (kty) for ES256 algoritm"},
	    {"es crv twice", K(2, -7, {{I(-1), I(1)}, {I(-1), I(1)}}),
	     "More than one EC2 curve (crv)"},
	    {"es crv type", K(2, -7, {{I(-1), B("1")}}),
	     "Unexpected CBOR type for EC2 curve (crv)"},
	    {"es crv 4", K(2, -7, {{I(-1), I(4)}}), "Unsupported EC2 curve (crv)"},
	    {"es crv 0", K(2, -7, {{I(-1), I(0)}}), "Unsupported EC2 curve (crv)"},
	    {"es x twice", K(2, -7, {{I(-2), x}, {I(-2), x}}),
	     "More than one EC2 x-coordinate (x)"},
	    {"es x type", K(2, -7, {{I(-2), I(1)}}),
	     "Unexpected CBOR type for EC2 x-coordinate (x)"},
	    {"es x empty", K(2, -7, {{I(-2), B("")}}), "Empty EC2 x-coordinate (x)"},
	    {"es y twice", K(2, -7, {{I(-3), y}, {I(-3), kTrue}}),
	     "More than one EC2 y-coordinate (y)"},
	    {"es y type", K(2, -7, {{I(-3), T("y")}}),
	     "Unexpected CBOR type for EC2 y-coordinate (y)"},
	    {"es y empty", K(2, -7, {{I(-3), B("")}}), "Empty EC2 y-coordinate (y)"},
	    {"es d twice", K(2, -7, {{I(-4), d}, {I(-4), d}}), "More than one EC2 private key (d)"},
	    {"es d type", K(2, -7, {{I(-4), kNull}}),
	     "Unexpected CBOR type for EC2 private key (d)"},
	    {"es d empty", K(2, -7, {{I(-4), B("")}}), "Empty EC2 private key (d)"},
	    {"es no crv", K(2, -7, {{I(-2), x}, {I(-3), y}}),
	     "Missing curve (crv) for ES256 algoritm"},
	    {"esp no crv", K(2, -9, {{I(-2), x}, {I(-3), y}}), ""},
	    {"es crv p384", K(2, -7, {{I(-1), I(2)}, {I(-2), x}, {I(-3), y}}),
	     "Unsupported curve (crv) for ES256 algoritm"},
	    {"esp crv p521", K(2, -9, {{I(-1), I(3)}, {I(-2), x}, {I(-3), y}}),
	     "Unsupported curve (crv) for ES256 algoritm"},
	    {"es d 31", K(2, -7, {{I(-1), I(1)}, {I(-2), x}, {I(-3), y}, {I(-4), b31}}),
	     "Wrong private key length for ES256 algoritm"},
	    {"es d 33", K(2, -7, {{I(-1), I(1)}, {I(-2), x}, {I(-3), y}, {I(-4), b33}}),
	     "Wrong private key length for ES256 algoritm"},
	    {"es d no x", K(2, -7, {{I(-1), I(1)}, {I(-3), y}, {I(-4), d}}),
	     "Not implemented: derive ES256 public key"},
	    {"es d y sign", K(2, -7, {{I(-1), I(1)}, {I(-2), x}, {I(-3), kTrue}, {I(-4), d}}),
	     "Not implemented: derive ES256 public key"},
	    {"es d off curve",
	     K(2, -7, {{I(-1), I(1)}, {I(-2), x}, {I(-3), not_on_curve}, {I(-4), d}}),
	     "Not implemented: derive ES256 public key"},
	    {"es d and point", K(2, -7, {{I(-1), I(1)}, {I(-2), x}, {I(-3), y}, {I(-4), d}}), ""},
	    {"es no x", K(2, -7, {{I(-1), I(1)}, {I(-3), y}}), "Missing EC2 x-coordinate"},
	    {"es no y", K(2, -7, {{I(-1), I(1)}, {I(-2), x}}), "Missing EC2 y-coordinate"},
	    {"es y sign", K(2, -7, {{I(-1), I(1)}, {I(-2), x}, {I(-3), kFalse}}),
	     "Unsupported EC2 compressed y-coordinate"},
	    {"es x 31", K(2, -7, {{I(-1), I(1)}, {I(-2), b31}, {I(-3), y}}),
	     "Wrong x-coordinate length"},
	    {"es x 33", K(2, -7, {{I(-1), I(1)}, {I(-2), b33}, {I(-3), y}}),
	     "Wrong x-coordinate length"},
	    {"es y 31", K(2, -7, {{I(-1), I(1)}, {I(-2), x}, {I(-3), b31}}),
	     "Wrong y-coordinate length"},
	    {"es y 33", K(2, -7, {{I(-1), I(1)}, {I(-2), x}, {I(-3), b33}}),
	     "Wrong y-coordinate length"},
	    {"es off curve", K(2, -7, {{I(-1), I(1)}, {I(-2), x}, {I(-3), not_on_curve}}),
	     "Could not set ES256 coordinates"},
	    // EdDSA
	    {"ed kty", K(2, -8, ed.pub), "Wrong key type (kty) for EdDSA algoritm"},
	    {"ed crv twice", K(1, -8, {{I(-1), I(6)}, {I(-1), I(6)}}),
	     "More than one OKP curve (crv)"},
	    {"ed crv type", K(1, -8, {{I(-1), T("Ed25519")}}),
	     "Unexpected CBOR type for OKP curve (crv)"},
	    {"ed crv 5", K(1, -8, {{I(-1), I(5)}}), "Unsupported OKP curve (crv)"},
	    {"ed crv 8", K(1, -8, {{I(-1), I(8)}}), "Unsupported OKP curve (crv)"},
	    {"ed x twice", K(1, -8, {{I(-2), ex}, {I(-2), ex}}),
	     "More than one OKP public key (x)"},
	    {"ed x type", K(1, -8, {{I(-2), T("x")}}),
	     "Unexpected CBOR type for OKP public key (x)"},
	    {"ed x empty", K(1, -8, {{I(-2), B("")}}), "Empty OKP public key (x)"},
	    {"ed d twice", K(1, -8, {{I(-4), edd}, {I(-4), edd}}),
	     "More than one OKP private key (d)"},
	    {"ed d type", K(1, -8, {{I(-4), I(0)}}),
	     "Unexpected CBOR type for OKP private key (d)"},
	    {"ed d empty", K(1, -8, {{I(-4), B("")}}), "Empty OKP private key (d)"},
	    {"ed no crv", K(1, -8, {{I(-2), ex}}), "Missing curve (crv) for EdDSA algoritm"},
	    {"ed25519 crv 7", K(1, -19, {{I(-1), I(7)}, {I(-2), ex}}),
	     "Wrong curve (crv) for Ed25519 algorithm"},
	    {"ed448 crv 6", K(1, -53, {{I(-1), I(6)}, {I(-2), ex}}),
	     "Wrong curve (crv) for Ed448 algorithm"},
	    {"ed25519 no crv", K(1, -19, {{I(-2), ex}}), ""},
	    {"ed448 no crv", K(1, -53, e448.pub), ""},
	    {"ed x 31", K(1, -19, {{I(-2), b31}}), "Wrong public key length"},
	    {"ed x 33", K(1, -19, {{I(-2), b33}}), "Wrong public key length"},
	    {"ed448 x 56", K(1, -53, {{I(-2), B(std::string(56, 'x'))}}),
	     "Wrong public key length"},
	    {"ed448 x 58", K(1, -53, {{I(-2), B(std::string(58, 'x'))}}),
	     "Wrong public key length"},
	    {"ed d 31", K(1, -19, {{I(-2), ex}, {I(-4), b31}}), "Wrong private key length"},
	    {"ed d 33", K(1, -19, {{I(-2), ex}, {I(-4), b33}}), "Wrong private key length"},
	    {"ed d, x 31", K(1, -19, {{I(-2), b31}, {I(-4), edd}}), "Wrong public key length"},
	    {"ed private only", K(1, -8, {{I(-1), I(6)}, {I(-4), edd}}),
	     "EdDSA public key derivation not implemented"},
	    {"ed neither x nor d", K(1, -8, {{I(-1), I(6)}}), "Missing OKP public key (x)"},
	    {"ed x and d", K(1, -8, {{I(-1), I(6)}, {I(-2), ex}, {I(-4), edd}}), ""},
	    // RSA
	    {"rsa kty", K(4, -37, {{I(-1), b32}}), "Wrong key type (kty) for RSA algoritm"},
	    {"rsa -9", K(3, -37, {{I(-9), A({})}}),
	     "Unsupported RSA other prime infos parameter (other)"},
	    {"rsa -10", K(3, -37, {{I(-10), b32}}), "Unsupported RSA prime factor (r_i)"},
	    {"rsa -11", K(3, -37, {{I(-11), b32}}), "Unsupported RSA d mod (r_i - 1) (d_i)"},
	    {"rsa -12", K(3, -37, {{I(-12), b32}}), "Unsupported RSA CRT coefficient (t_i)"},
	    {"rsa -13 skipped", K(3, -37, {{I(-13), b32}}), "Missing RSA modulus"},
	    {"rsa no n", K(3, -37, {{I(-2), B(std::string("\x01\x00\x01", 3))}}),
	     "Missing RSA modulus"},
	    {"rsa no e", K(3, -37, {{I(-1), B(std::string(256, '\xff'))}}),
	     "Missing RSA public exponent"},
	    {"rsa 2047 bits",
	     K(3, -37,
	       {{I(-1), B("\x7f" + std::string(255, '\xff'))},
		{I(-2), B(std::string("\x01\x00\x01", 3))}}),
	     "RSA key too small"},
	    {"rsa 2048 bits",
	     K(3, -37,
	       {{I(-1), B("\x80" + std::string(255, '\x01'))},
		{I(-2), B(std::string("\x01\x00\x01", 3))}}),
	     ""},
	    {"rsa 2048 bits, leading zero",
	     K(3, -37,
	       {{I(-1), B(std::string(1, '\0') + "\x80" + std::string(255, '\x01'))},
		{I(-2), B("\x03")}}),
	     ""},
	    {"rsa 1024 bits", K(3, -37, {{I(-1), B(std::string(128, '\xff'))}, {I(-2), B("\x03")}}),
	     "RSA key too small"},
	};
	// Ordered by COSE label: the name at index l - 1 belongs to parameter -l, from -1 for the
	// modulus to -8 for the CRT coefficient.
	const char *const rsa_names[] = {"modulus (n)",          "public exponent (e)",
					 "private exponent (d)", "prime factor (p)",
					 "prime factor (q)",     "d mod (p - 1) (dP)",
					 "d mod (q - 1) (dQ)",   "CRT coefficient (qInv)"};
	std::vector<ImportRow> all = rows;
	std::vector<std::string> texts;
	// The rows keep c_str() pointers into these strings, so the vector must not reallocate while
	// it grows. The loop adds 8 * 3 = 24 texts; a further text per label needs a larger reserve.
	texts.reserve(24);
	// Adds three refusals for each of the eight labels: given twice, given as an integer, and
	// given empty. For l = 2 the first text is "More than one RSA public exponent (e)".
	for (int l = 1; l <= 8; l++) {
		const std::string name = rsa_names[l - 1];
		texts.push_back("More than one RSA " + name);
		all.push_back(
		    {"rsa twice", K(3, -37, {{I(-l), b32}, {I(-l), b32}}), texts.back().c_str()});
		texts.push_back("Unexpected CBOR type for RSA " + name);
		all.push_back({"rsa type", K(3, -37, {{I(-l), I(1)}}), texts.back().c_str()});
		texts.push_back("Empty RSA " + name);
		all.push_back({"rsa empty", K(3, -37, {{I(-l), B("")}}), texts.back().c_str()});
	}
	for (const auto &row : all) {
		// A fresh set per row makes the size check exact: an accepted key leaves one entry, and a
		// refused key must leave none behind.
		KeySet ks;
		EXPECT_EQ(ImportKey(ks.set, row.key), row.want) << row.name;
		EXPECT_EQ(ks.Size(), *row.want == '\0' ? 1u : 0u) << row.name;
	}
	FreeKey(ec);
	FreeKey(ed);
	FreeKey(e448);
}

// The RSA key with its private parameters imports and verifies with its public part.
TEST(AlgImportTest, RsaPrivateParametersAreCheckedThenIgnored)
{
	TestKey key = MakeKey(COSE_ALG_PS256);
	KeySet ks;
	ASSERT_EQ(ImportKey(ks.set, key.Map("rsa", true)), "");
	// The map carried the private parameters, but the imported key must have no private half. The
	// message below is then checked with the public half alone.
	EXPECT_EQ(TAILQ_FIRST(&ks.set->keys)->sec, nullptr);
	EXPECT_EQ(Verify(ks.set, SimpleMessage(key, "rsa")), "");
	FreeKey(key);
}

// A public exponent that makes no RSA key is refused at import: with e = 1, a signature
// made without any secret would verify.
TEST(AlgImportTest, RsaPublicExponentMustMakeAKey)
{
	TestKey key = MakeKey(COSE_ALG_PS256);
	const std::string n = BnParam(key.pkey, OSSL_PKEY_PARAM_RSA_N);
	// n + 2, big-endian: the carry runs on when the last bytes overflow (a random key's
	// n ends in 0xff one time in 128).
	std::string n_plus_2 = n;
	// Adding two rather than one keeps the number odd, since n is odd. The refusal must then come
	// from comparing the exponent with the modulus, not from the check for even exponents.
	unsigned carry = 2;
	for (size_t i = n_plus_2.size(); i-- > 0 && carry != 0;) {
		// The cast to unsigned char keeps a byte such as ff from being sign-extended. With the
		// last bytes 12 ff, ff + 2 = 101 hex leaves 01 and carries 1, and the next byte becomes
		// 13, which ends the loop.
		const unsigned sum = static_cast<unsigned char>(n_plus_2[i]) + carry;
		n_plus_2[i] = static_cast<char>(sum & 0xff);
		carry = sum >> 8;
	}
	// A carry left after the first byte makes the number one byte longer than n.
	if (carry != 0)
		n_plus_2.insert(n_plus_2.begin(), static_cast<char>(carry));
	const struct {
		const char *name;
		// Built with explicit lengths in the rows below, because a zero byte would otherwise end
		// the literal and 01 00 01 would shrink to 01.
		std::string e;
		const char *want;
	} rows[] = {
	    {"one", std::string("\x01", 1), "Invalid RSA public exponent (e)"},
	    {"one with a leading zero", std::string("\x00\x01", 2),
	     "Invalid RSA public exponent (e)"},
	    {"two", std::string("\x02", 1), "Invalid RSA public exponent (e)"},
	    {"even", std::string("\x01\x00\x00", 3), "Invalid RSA public exponent (e)"},
	    {"zero", std::string("\x00", 1), "Invalid RSA public exponent (e)"},
	    {"the modulus", n, "Invalid RSA public exponent (e)"},
	    {"past the modulus", n_plus_2, "Invalid RSA public exponent (e)"},
	    {"three", std::string("\x03", 1), ""},
	    {"65537", std::string("\x01\x00\x01", 3), ""},
	};
	// The modulus is the same valid one in each row, so the outcome depends on the exponent alone.
	for (const auto &row : rows) {
		KeySet ks;
		EXPECT_EQ(ImportKey(ks.set, K(3, -37, {{I(-1), B(n)}, {I(-2), B(row.e)}})),
			  row.want)
		    << row.name;
	}
	// The forgery the check stops: a message "signed" with d = 1.
	TestKey forger = key;
	// The copy of the key gets its own pkey here, so forger and key are released separately at the
	// end. With both exponents 1, signing returns the padded message unchanged, and anyone could
	// compute that from public data.
	forger.pkey = zt::testing::RsaWithExponents(key.pkey, 1, 1);
	ASSERT_NE(forger.pkey, nullptr);
	forger.pub = {{I(-1), B(n)}, {I(-2), B(std::string("\x01", 1))}};
	KeySet ks;
	// The returned text is not compared here, since the table above covers it. What counts is that
	// the set stays empty, so the message finds no key to verify it.
	ImportKey(ks.set, forger.Map("f"));
	EXPECT_EQ(ks.Size(), 0u);
	EXPECT_NE(Verify(ks.set, SimpleMessage(forger, "f")), "");
	FreeKey(forger);
	FreeKey(key);
}

// An Edwards public key of small order verifies signatures that no secret made: with R
// such a point and S zero, the check holds for every message whose hash sends the key's
// multiple to -R. No key pair has such a public key, in any of its encodings.
TEST(AlgImportTest, EddsaPublicKeyOfSmallOrderIsRefused)
{
	// Edwards keys are encoded as y in little-endian order with the sign of x in the top bit. For
	// Ed25519, p = 2^255 - 19 is ed, thirty bytes of ff, then 7f. The rows with y = p and y = p +
	// 1 are therefore second spellings of 0 and 1, and a comparison with the reduced encodings
	// alone would miss them.
	const std::string ff29(29, '\xff');
	const struct {
		const char *name;
		int alg;
		std::string x;
	} rows[] = {
	    {"Ed25519 identity", -19, "\x01" + std::string(31, '\0')},
	    {"Ed25519 identity, x sign set", -19, "\x01" + std::string(30, '\0') + "\x80"},
	    {"Ed25519 identity, y = p + 1", -19, "\xee\xff" + ff29 + "\x7f"},
	    {"Ed25519 order 2, y = p - 1", -19, "\xec\xff" + ff29 + "\x7f"},
	    {"Ed25519 order 4, y = 0", -19, std::string(32, '\0')},
	    {"Ed25519 order 4, y = p", -19, "\xed\xff" + ff29 + "\x7f"},
	    {"Ed25519 order 8", -19,
	     Unhex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05")},
	    {"Ed25519 order 8, the other y", -19,
	     Unhex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a")},
	    {"Ed25519 order 8 under EdDSA", -8,
	     Unhex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05")},
	    {"Ed448 order 4, y = 0", -53, std::string(57, '\0')},
	    {"Ed448 order 4, y = 0, x sign set", -53, std::string(56, '\0') + "\x80"},
	    {"Ed448 identity", -53, "\x01" + std::string(56, '\0')},
	    {"Ed448 order 2, y = p - 1", -53,
	     "\xfe" + std::string(27, '\xff') + "\xfe" + std::string(27, '\xff') + '\0'},
	    {"Ed448 order 4 under EdDSA", -8, std::string(57, '\0')},
	};
	for (const auto &row : rows) {
		// Algorithm -8 does not name a curve, so the key length decides: 57 bytes mean Ed448 (crv
		// 7), otherwise Ed25519 (crv 6). The other algorithms imply their curve and get no crv.
		const bool ed448 = row.x.size() == 57;
		Pairs params = {{I(-2), B(row.x)}};
		if (row.alg == -8)
			params.push_back({I(-1), I(ed448 ? 7 : 6)});
		KeySet ks;
		EXPECT_EQ(ImportKey(ks.set, K(1, row.alg, params)),
			  "Could not import EdDSA public key")
		    << row.name;
		EXPECT_EQ(ks.Size(), 0u) << row.name;
		// The forgery the refusal stops: R the identity, S zero, for any payload.
		const std::string ident = "\x01" + std::string(ed448 ? 56 : 31, '\0');
		// The signature is R followed by S, both as long as the public key: 64 bytes for Ed25519
		// and 114 for Ed448.
		const std::string sig = ident + std::string(ident.size(), '\0');
		// With R the identity and S zero, the equation holds when the hash is a multiple of the
		// key's order: for any payload with the identity as key, but for about one in four with a
		// key of order 4. Hence several payloads are tried.
		for (int i = 0; i < 4; i++) {
			const std::string prot = M({{I(1), I(row.alg)}, {I(4), B("kid")}});
			const std::string msg =
			    Tag(18, A({B(prot), M({}), B(M({{I(1), I(i)}})), B(sig)}));
			EXPECT_NE(Verify(ks.set, msg), "") << row.name << " " << i;
		}
	}
	// A key pair's public key still imports.
	for (cose_alg alg : {COSE_ALG_ED25519, COSE_ALG_ED448}) {
		TestKey key = MakeKey(alg);
		KeySet ks;
		EXPECT_EQ(ImportKey(ks.set, key.Map("k")), "") << alg;
		FreeKey(key);
	}
}

// ---- final checks at their bounds ----

// A message of `key` with its signature or tag replaced by `sig`.
std::string WithSignature(const TestKey &key, const std::string &kid, const std::string &sig,
			  int msg_alg)
{
	// The message's algorithm is a separate argument, so a message can name another algorithm than
	// the key that checks it.
	const std::string prot = M({{I(1), I(msg_alg)}, {I(4), B(kid)}});
	// Tag 17 marks a COSE_Mac0 message and 18 a COSE_Sign1 message. The payload is an empty map
	// wrapped in a byte string.
	return Tag(IsMac(key.alg) ? 17 : 18, A({B(prot), M({}), B(M({})), B(sig)}));
}

// Must build the same protected header and payload as WithSignature; if one changes without the
// other, signatures made over this text no longer fit the message.
std::string Tbs(const TestKey &key, const std::string &kid, int msg_alg)
{
	return ToBeSigned(IsMac(key.alg), M({{I(1), I(msg_alg)}, {I(4), B(kid)}}), M({}));
}

// The accepted tag length comes from the key, not from the message: a key with algorithm 4 takes
// exactly 8 bytes and one with algorithm 5 exactly 32, whichever of the two the message names.
TEST(AlgCheckTest, HmacTagLengthFollowsTheKeysAlgorithm)
{
	for (cose_alg key_alg : {COSE_ALG_HMAC256_64, COSE_ALG_HMAC256}) {
		TestKey key = MakeKey(key_alg);
		KeySet ks;
		ASSERT_EQ(ImportKey(ks.set, key.Map("h")), "");
		const size_t want = key_alg == COSE_ALG_HMAC256 ? 32 : 8;
		for (int msg_alg : {4, 5}) {
			// Signing through a copy set to HMAC256 yields the full 32-byte tag even for the
			// 64-bit key. The shorter tags are prefixes of it, so a refusal is due to the length
			// and not to wrong bytes. The copy shares its key material with the original and is
			// not freed.
			TestKey full = key;
			full.alg = COSE_ALG_HMAC256;
			const std::string mac = full.Sign(Tbs(key, "h", msg_alg));
			for (size_t len :
			     {size_t{7}, size_t{8}, size_t{9}, size_t{31}, size_t{32}}) {
				const std::string err = Verify(
				    ks.set, WithSignature(key, "h", mac.substr(0, len), msg_alg));
				EXPECT_EQ(err, len == want ? "" : "Wrong HMAC256 signature length")
				    << key_alg << " " << msg_alg << " " << len;
			}
		}
	}
}

TEST(AlgCheckTest, Es256SignatureLengthAndZeroHalves)
{
	TestKey key = MakeKey(COSE_ALG_ES256);
	KeySet ks;
	ASSERT_EQ(ImportKey(ks.set, key.Map("e")), "");
	const std::string sig = key.Sign(Tbs(key, "e", -7));
	// Shows that the unaltered signature passes, so the refusals below come from the changes made
	// to it.
	ASSERT_EQ(Verify(ks.set, WithSignature(key, "e", sig, -7)), "");
	EXPECT_EQ(Verify(ks.set, WithSignature(key, "e", sig.substr(0, 63), -7)),
		  "Wrong ES256 signature length");
	EXPECT_EQ(Verify(ks.set, WithSignature(key, "e", sig + std::string(1, '\0'), -7)),
		  "Wrong ES256 signature length");
	EXPECT_EQ(Verify(ks.set, WithSignature(key, "e", "", -7)), "Wrong ES256 signature length");
	// Both r and s must lie between 1 and the group order minus 1. Zero is below that range and 32
	// bytes of ff are above it. The length is right in these cases, so the text must be the one
	// for a wrong signature.
	const std::string zero(32, '\0'), ones(32, '\xff');
	for (const std::string &bad :
	     {zero + sig.substr(32), sig.substr(0, 32) + zero, zero + zero, ones + ones})
		EXPECT_EQ(Verify(ks.set, WithSignature(key, "e", bad, -7)),
			  "Wrong ES256 signature");
	// The DER form of r||s: the shortest integers, a leading zero before a high bit.
	uint8_t der[COSE_ES256_DER_MAX];
	const cose_key *k = TAILQ_FIRST(&ks.set->keys);
	// Here r has its high bit set and s is 1. In DER r needs a zero in front and takes 33 bytes,
	// while s shrinks to one byte, so the sequence is 2 + 33 + 2 + 1 = 38 bytes long, the 26 in
	// the expected text.
	const std::string high = std::string(32, '\x80') + std::string(31, '\0') + "\x01";
	const int n =
	    cose_es256_sig_encode(der, k->pub, reinterpret_cast<const uint8_t *>(high.data()));
	EXPECT_EQ(Hex(std::string(reinterpret_cast<char *>(der), static_cast<size_t>(n))),
		  "3026022100" + Hex(std::string(32, '\x80')) + "020101");
	FreeKey(key);
}

// The DER form of every pairing of halves at the edges of the shortest encoding (zero,
// leading zero bytes, the high bit set or not) is what the library's encoder writes.
TEST(AlgCheckTest, Es256DerFormIsTheLibrarysEncoding)
{
	TestKey key = MakeKey(COSE_ALG_ES256);
	KeySet ks;
	ASSERT_EQ(ImportKey(ks.set, key.Map("e")), "");
	const cose_key *k = TAILQ_FIRST(&ks.set->keys);
	// The encoded integer sizes differ along the list: zero and 1 take one byte, 80 takes two with
	// its added zero, 00 80 ... keeps its one leading zero and takes 32, 00 7f ... drops it and
	// takes 31, and a half starting with 80 or ff grows to 33. Pairing each half with each gives
	// 64 cases.
	const std::string halves[] = {
	    std::string(32, '\0'),
	    std::string(31, '\0') + "\x01",
	    std::string(31, '\0') + "\x80",
	    std::string(1, '\0') + "\x80" + std::string(30, '\x01'),
	    std::string(1, '\0') + "\x7f" + std::string(30, '\xff'),
	    "\x7f" + std::string(31, '\xff'),
	    "\x80" + std::string(31, '\0'),
	    std::string(32, '\xff'),
	};
	// The reference encoding. ECDSA_SIG_set0 takes ownership of both numbers, so freeing the
	// signature frees them too. i2d_ECDSA_SIG allocates the output when given a null pointer, and
	// that buffer is released separately once its bytes are copied.
	const auto library = [](const std::string &r, const std::string &s) {
		const auto *rb = reinterpret_cast<const unsigned char *>(r.data());
		const auto *sb = reinterpret_cast<const unsigned char *>(s.data());
		ECDSA_SIG *es = ECDSA_SIG_new();
		ECDSA_SIG_set0(es, BN_bin2bn(rb, 32, nullptr), BN_bin2bn(sb, 32, nullptr));
		unsigned char *der = nullptr;
		const int n = i2d_ECDSA_SIG(es, &der);
		std::string out(reinterpret_cast<char *>(der), static_cast<size_t>(n));
		OPENSSL_free(der);
		ECDSA_SIG_free(es);
		return out;
	};
	for (const std::string &r : halves) {
		for (const std::string &s : halves) {
			const std::string rs = r + s;
			uint8_t der[COSE_ES256_DER_MAX];
			const int n = cose_es256_sig_encode(
			    der, k->pub, reinterpret_cast<const uint8_t *>(rs.data()));
			// Stops before the cast below, where a negative result would become a huge length.
			ASSERT_GT(n, 0);
			EXPECT_EQ(
			    Hex(std::string(reinterpret_cast<char *>(der), static_cast<size_t>(n))),
			    Hex(library(r, s)))
			    << Hex(rs);
		}
	}
	FreeKey(key);
}

// PSS salts: RFC 8230's 32 bytes, and whatever else the library's verify default takes.
TEST(AlgCheckTest, Ps256AcceptsTheRfc8230Salt)
{
	TestKey key = MakeKey(COSE_ALG_PS256);
	KeySet ks;
	ASSERT_EQ(ImportKey(ks.set, key.Map("r")), "");
	const std::string tbs = Tbs(key, "r", -37);
	// 32 is the SHA-256 digest length; the others lie below and above it. RSA_PSS_SALTLEN_MAX asks
	// for the longest salt that fits, 256 - 32 - 2 = 222 bytes with a 2048-bit modulus.
	for (int salt : {32, 0, 20, 64, RSA_PSS_SALTLEN_MAX}) {
		EVP_MD_CTX *ctx = EVP_MD_CTX_new();
		EVP_PKEY_CTX *pctx = nullptr;
		// The call sets pctx to a context that belongs to ctx. The padding and salt length must be
		// set on it before signing, and freeing ctx releases it as well.
		ASSERT_EQ(EVP_DigestSignInit(ctx, &pctx, EVP_sha256(), nullptr, key.pkey), 1);
		EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
		EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, salt);
		unsigned char sig[256];
		// Goes in as the room in sig and comes back as the signature's length.
		size_t n = sizeof sig;
		ASSERT_EQ(EVP_DigestSign(ctx, sig, &n,
					 reinterpret_cast<const unsigned char *>(tbs.data()),
					 tbs.size()),
			  1);
		EVP_MD_CTX_free(ctx);
		EXPECT_EQ(Verify(ks.set,
				 WithSignature(key, "r",
					       std::string(reinterpret_cast<char *>(sig), n), -37)),
			  "")
		    << salt;
	}
	// PKCS #1 v1.5 is another scheme.
	EVP_MD_CTX *ctx = EVP_MD_CTX_new();
	// No padding is set here, so the library uses its RSA default, PKCS #1 v1.5. Key, digest and
	// signed bytes are the same as above, so the padding is what makes the signature wrong.
	ASSERT_EQ(EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key.pkey), 1);
	unsigned char sig[256];
	size_t n = sizeof sig;
	ASSERT_EQ(EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char *>(tbs.data()),
				 tbs.size()),
		  1);
	EVP_MD_CTX_free(ctx);
	EXPECT_EQ(Verify(ks.set, WithSignature(key, "r",
					       std::string(reinterpret_cast<char *>(sig), n), -37)),
		  "Wrong PS256 signature");
	FreeKey(key);
}

// The structure EdDSA collects must fit the caller's buffer; one byte short, verification
// fails instead of passing unchecked.
TEST(AlgCheckTest, EddsaCollectBufferAtItsBound)
{
	for (cose_alg alg : {COSE_ALG_ED25519, COSE_ALG_ED448}) {
		TestKey key = MakeKey(alg);
		KeySet ks;
		ASSERT_EQ(ImportKey(ks.set, key.Map("ed")), "");
		const std::string msg = SimpleMessage(key, "ed");
		std::string fed;
		// A run with ample workspace records the collected bytes, and their count is the exact
		// bound for the runs below: that size passes, one byte less does not.
		ASSERT_EQ(Verify(ks.set, msg, 1 << 16, &fed), "");
		EXPECT_EQ(Verify(ks.set, msg, fed.size()), "");
		EXPECT_EQ(Verify(ks.set, msg, fed.size() - 1), "Out of workspace");
		EXPECT_EQ(Verify(ks.set, msg, 0), "Out of workspace");
		// A bad signature that does not fit is refused all the same.
		std::string bad = msg;
		// The damaged signature must yield the workspace text, not the signature text: an
		// incomplete structure is reported before any signature is judged.
		bad.back() ^= 1;
		EXPECT_EQ(Verify(ks.set, bad, fed.size() - 1), "Out of workspace");
		FreeKey(key);
	}
}

TEST(AlgCheckTest, CollectBufferStopsAtOverflow)
{
	TestKey key = MakeKey(COSE_ALG_ED25519);
	KeySet ks;
	ASSERT_EQ(ImportKey(ks.set, key.Map("ed")), "");
	cose_digest cd;
	// Returns null on success and an error text otherwise, so the digest may be used after this
	// line.
	ASSERT_EQ(cose_key_verify_init(&cd, TAILQ_FIRST(&ks.set->keys)), nullptr);
	uint8_t buf[8] = {};
	cd.buf = buf;
	// The digest is told of 4 bytes although the array has 8. A write past the stated length would
	// land in buf[4], where the comparison below sees it, and still stay inside the array.
	cd.buf_len = 4;
	cose_digest_update(&cd, "abc", 3);
	EXPECT_EQ(cd.buf_used, 3);
	cose_digest_update(&cd, "", 0);
	EXPECT_EQ(cd.buf_used, 3);
	// Filling the buffer to its last byte is not an overflow; the next byte is.
	cose_digest_update(&cd, "d", 1);
	EXPECT_EQ(cd.buf_used, 4);
	cose_digest_update(&cd, "e", 1);
	// -1 marks the overflow and must stick: the later update of one byte may not bring the count
	// back, or a truncated structure could be verified as if complete.
	EXPECT_EQ(cd.buf_used, -1);
	cose_digest_update(&cd, "f", 1);
	EXPECT_EQ(cd.buf_used, -1);
	// The fifth byte must still be zero, which shows that the refused bytes were not written past
	// the limit.
	EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 5), std::string("abcd\0", 5));
	const uint8_t sig[64] = {};
	// The last argument points just past the signature. The overflow has to surface here, as the
	// updates themselves return no error.
	EXPECT_STREQ(cose_alg_verify(&cd, sig, sig + 64), "Out of workspace");
	cose_digest_fini(&cd);
	FreeKey(key);
}

// ---- which key may verify which message ----

TEST(AlgMatchTest, KeyAlgorithmAgainstMessageAlgorithm)
{
	TestKey ed25519 = MakeKey(COSE_ALG_ED25519), ed448 = MakeKey(COSE_ALG_ED448),
		ec = MakeKey(COSE_ALG_ES256), rsa = MakeKey(COSE_ALG_PS256),
		mac = MakeKey(COSE_ALG_HMAC256);
	KeySet ks;
	struct Imported {
		const char *name;
		const cose_key *key;
	};
	std::vector<Imported> keys;
	// Imports a copy under another algorithm and name, then takes the first key of the set, which
	// is the new one as long as imports insert at the head. The stored pointers refer to keys in
	// ks, so ks must outlive them. A failed assertion leaves just this lambda, and the later keys
	// would then no longer line up with their rows in want.
	auto add = [&](const char *name, TestKey &k, int alg, const Pairs &pub) {
		TestKey copy = k;
		copy.alg = static_cast<cose_alg>(alg);
		copy.pub = pub;
		ASSERT_EQ(ImportKey(ks.set, copy.Map(name)), "") << name;
		keys.push_back({name, TAILQ_FIRST(&ks.set->keys)});
	};
	add("eddsa/25519", ed25519, -8, ed25519.pub);
	add("eddsa/448", ed448, -8, ed448.pub);
	add("ed25519", ed25519, -19, ed25519.pub);
	add("ed448", ed448, -53, ed448.pub);
	add("es256", ec, -7, ec.pub);
	add("esp256", ec, -9, ec.pub);
	add("ps256", rsa, -37, rsa.pub);
	add("hmac64", mac, 4, mac.pub);
	add("hmac", mac, 5, mac.pub);
	// Message algorithms 0 (none), -8, -19, -53, -7, -9, -37, 4, 5: 1 where the key fits.
	const int msg_algs[] = {0, -8, -19, -53, -7, -9, -37, 4, 5};
	// Rows follow the order of the add calls and columns that of msg_algs. For eddsa/448,
	// "110100000" means that the key serves messages with no algorithm, -8 and -53, but not -19:
	// its curve decides, not merely the algorithm it was imported with.
	const std::vector<std::string> want = {
	    "111000000",  // eddsa/25519
	    "110100000",  // eddsa/448
	    "111000000",  // ed25519
	    "110100000",  // ed448
	    "000011000",  // es256 ... none too: below
	    "000011000", "000000100", "000000011", "000000011",
	};
	for (size_t k = 0; k < keys.size(); k++) {
		std::string got;
		for (int a : msg_algs)
			got += cose_alg_match(static_cast<cose_alg>(a), keys[k].key->params.alg,
					      keys[k].key->pub)
				   ? '1'
				   : '0';
		std::string w = want[k];
		// The two HMAC rows keep their 0 in the first column: a MAC key does not serve a message
		// that names no algorithm.
		if (k == 4 || k == 5 || k == 6)
			w[0] = '1';  // ES256, ESP256 and PS256 keys serve messages without alg
		EXPECT_EQ(got, w) << keys[k].name;
	}
	// The same rule asked directly, without the dispatch by key algorithm: keys[0] is on Ed25519
	// and keys[1] on Ed448.
	EXPECT_TRUE(cose_eddsa_match(COSE_ALG__NONE, keys[0].key->pub));
	EXPECT_FALSE(cose_eddsa_match(COSE_ALG_ED448, keys[0].key->pub));
	EXPECT_FALSE(cose_eddsa_match(COSE_ALG_ES256, keys[1].key->pub));
	// The copies made in add share their key material with these five, so freeing the originals
	// once is enough.
	for (TestKey *k : {&ed25519, &ed448, &ec, &rsa, &mac})
		FreeKey(*k);
}

}  // namespace
}  // namespace cose_test
