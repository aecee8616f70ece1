// Verification with secrets, PEM keys and JWK sets, against tokens signed independently
// (OpenSSL's EVP calls in the test, and published example tokens).
#include <openssl/core_names.h>

#include "freed_blocks.h"
#include "jwt_fixture.h"
#include "rsa_exponents.h"

namespace jwt_test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

class VerifyTest : public JwtTest {
protected:
	// The roads a base64url HMAC secret takes into the module.
	enum SecretRoad { kSetKey, kJwk, kGenerate, kGenerateRaw };
	static constexpr SecretRoad kSecretRoads[] = {kSetKey, kJwk, kGenerate, kGenerateRaw};
	// Uses the secret text `form` by one road, in a fresh task (verifying `token` for
	// the reader's roads); whether the use succeeded.
	bool UseSecret(SecretRoad road, const std::string &form, const std::string &token)
	{
		NewTask();
		switch (road) {
		case kSetKey:
			EXPECT_TRUE(Parse(token));
			SetKey(form.c_str(), "base64url");
			return Verify("HS256");
		case kJwk: {
			std::string k;
			for (char c : form)
				k += c == '\n' ? std::string("\\n") : std::string(1, c);
			EXPECT_TRUE(Parse(token));
			EXPECT_EQ(JWT_R(set_jwk, (R"({"kty":"oct","k":")" + k + "\"}").c_str()), 1);
			return Verify("HS256");
		}
		case kGenerate:
			JWT_W(set_alg, "HS256");
			JWT_W(set_sub, "me");
			return JWT_W(generate, form.c_str(), E("base64url")) != nullptr;
		case kGenerateRaw:
			return JWT_W(generate_raw, "HS256", "data", form.c_str(), E("base64url")) !=
			       nullptr;
		}
		return false;
	}
};

std::string HeaderFor(const std::string &alg)
{
	return R"({"alg":")" + alg + R"(","typ":"JWT"})";
}

TEST_F(VerifyTest, EvpSignedTokensOfEveryAlgorithm)
{
	for (const std::string &alg : AllAlgs()) {
		SCOPED_TRACE(alg);
		const KeyPair keys = KeysFor(alg);
		const std::string token =
		    EvpToken(alg, keys.priv, HeaderFor(alg), R"({"sub":"me"})");
		NewTask();
		ASSERT_TRUE(Parse(token));
		ASSERT_TRUE(SetKey(keys.pub.c_str()));
		EXPECT_TRUE(Verify(alg.c_str()));
		EXPECT_THAT(Errors(), IsEmpty());

		// A changed payload, a changed signature byte, or the other algorithm's name.
		const size_t dot1 = token.find('.'), dot2 = token.rfind('.');
		const std::string forged =
		    token.substr(0, dot1 + 1) + B64u(R"({"sub":"you"})") + token.substr(dot2);
		NewTask();
		ASSERT_TRUE(Parse(forged));
		SetKey(keys.pub.c_str());
		EXPECT_FALSE(Verify(alg.c_str()));
		std::string flipped = token;
		flipped[dot2 + 2] = flipped[dot2 + 2] == 'A' ? 'B' : 'A';
		NewTask();
		ASSERT_TRUE(Parse(flipped));
		SetKey(keys.pub.c_str());
		EXPECT_FALSE(Verify(alg.c_str()));
		NewTask();
		ASSERT_TRUE(Parse(token));
		SetKey(keys.pub.c_str());
		EXPECT_FALSE(
		    Verify((alg.substr(0, 2) + (alg.substr(2) == "256" ? "384" : "256")).c_str()));
		EXPECT_FALSE(task().failed());
	}
}

TEST_F(VerifyTest, ExpectedAlgIsMatchedExactly)
{
	const std::string token = EvpToken("HS256", "k", HeaderFor("HS256"), "{}");
	struct Row {
		const char *expected;
		bool ok;
	} rows[] = {
	    {"HS256", true}, {"hs256", false}, {"HS256 ", false}, {"", false}, {nullptr, false}};
	for (const Row &r : rows) {
		NewTask();
		ASSERT_TRUE(Parse(token));
		SetKey("k");
		EXPECT_EQ(Verify(r.expected), r.ok) << S(r.expected);
	}
}

TEST_F(VerifyTest, AlgNoneOnlyWhenExpected)
{
	const std::string token = EvpToken("none", "", R"({"alg":"none"})", R"({"sub":"x"})");
	ASSERT_EQ(token.back(), '.');
	ASSERT_TRUE(Parse(token));
	EXPECT_TRUE(Verify("none"));
	EXPECT_FALSE(Verify("HS256"));
	// A token naming a real algorithm with an empty signature fails.
	NewTask();
	ASSERT_TRUE(Parse(B64u(HeaderFor("HS256")) + "." + B64u("{}") + "."));
	SetKey("k");
	EXPECT_FALSE(Verify("HS256"));
}

TEST_F(VerifyTest, VerifyRawRefusesAlgNone)
{
	EXPECT_FALSE(JWT_R(verify_raw, "none", "anything", "whatever"));
	EXPECT_THAT(Errors(), ElementsAre("JWT verify_raw: alg 'none' is refused"));
	// It leaves a reader usable: the getters answer unset values without failing.
	EXPECT_EQ(JWT_R(get_payload), nullptr);
	EXPECT_EQ(JWT_R(get_header), nullptr);
	EXPECT_FALSE(task().failed());
}

TEST_F(VerifyTest, VerifyRawSignsTheDataAlone)
{
	for (const std::string &alg : AllAlgs()) {
		SCOPED_TRACE(alg);
		const KeyPair keys = KeysFor(alg);
		const std::string sig = B64u(EvpSign(alg, keys.priv, "some data"));
		NewTask();
		SetKey(keys.pub.c_str());
		EXPECT_TRUE(JWT_R(verify_raw, alg.c_str(), "some data", sig.c_str()));
		EXPECT_FALSE(JWT_R(verify_raw, alg.c_str(), "some datA", sig.c_str()));
		EXPECT_FALSE(JWT_R(verify_raw, "", "some data", sig.c_str()));
	}
}

// RFC 7515 A.1 (HS256 with a JWK "oct" key) and A.3 (ES256 with a JWK "EC" key); RFC
// 7797 section 4 (unencoded payload) through verify_raw.
const char kA1Key[] =
    "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow";
const char kA1Payload[] = "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNv"
			  "bS9pc19yb290Ijp0cnVlfQ";
const std::string kA1Token = std::string("eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9.") + kA1Payload +
			     ".dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
const std::string kA3Token =
    std::string("eyJhbGciOiJFUzI1NiJ9.") + kA1Payload +
    ".DtEhU3ljbEg8L38VWAfUAqOyKAM6-Xx-F4GawxaepmXFCgfTjDxw5djxLa8ISlSApmWQxfKTUJqPP3-Kg6NU1Q";
const char kA3Jwk[] =
    R"({"kty":"EC","crv":"P-256","x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU",)"
    R"("y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"})";

TEST_F(VerifyTest, PublishedExamples)
{
	ASSERT_TRUE(Parse(kA1Token));
	EXPECT_EQ(S(JWT_R(get_iss, nullptr)), "joe");
	EXPECT_EQ(JWT_R(get_exp), 1300819380);
	EXPECT_TRUE(JWT_R(get_claim_bool, "http://example.com/is_root", false));
	EXPECT_EQ(JWT_R(set_jwk, (std::string(R"({"kty":"oct","k":")") + kA1Key + "\"}").c_str()),
		  1);
	EXPECT_FALSE(Verify("HS256"));  // expired in 2011
	EXPECT_TRUE(Verify("HS256", "none", false));
	// The same secret given as base64url text.
	SetKey(kA1Key, "base64url");
	EXPECT_TRUE(Verify("HS256", "none", false));

	NewTask();
	ASSERT_TRUE(Parse(kA3Token));
	EXPECT_EQ(JWT_R(set_jwk, kA3Jwk), 1);
	EXPECT_TRUE(Verify("ES256", "none", false));

	NewTask();
	SetKey(kA1Key, "base64url");
	const std::string input = "eyJhbGciOiJIUzI1NiIsImI2NCI6ZmFsc2UsImNyaXQiOlsiYjY0Il19.$.02";
	EXPECT_TRUE(JWT_R(verify_raw, "HS256", input.c_str(),
			  "A5dxf2s96_n5FLueVuW1Z_vh161FwXZC4YLPff6dmDY"));
	EXPECT_FALSE(JWT_R(verify_raw, "HS256", input.c_str(),
			   "A5dxf2s96_n5FLueVuW1Z_vh161FwXZC4YLPff6dmDZ"));
}

TEST_F(VerifyTest, UnencodedPayloadIsSignedRaw)
{
	const std::string h = B64u(R"({"alg":"HS256","b64":false,"crit":["b64"]})");
	const std::string sig = B64u(EvpSign("HS256", "key", h + ".raw payload"));
	ASSERT_TRUE(Parse(h + ".raw payload." + sig));
	SetKey("key");
	EXPECT_TRUE(Verify("HS256"));
}

TEST_F(VerifyTest, HmacComparison)
{
	const std::string token = EvpToken("HS512", "secret", HeaderFor("HS512"), "{}");
	struct Row {
		const char *name;
		std::string token;
		bool ok;
	} rows[] = {
	    {"as signed", token, true},
	    {"padded", token + "==", false},  // 64 bytes encode to 86 symbols and two pads
	    {"cut short", token.substr(0, token.size() - 1), false},
	    {"one more symbol", token + "A", false},
	};
	for (const Row &r : rows) {
		NewTask();
		ASSERT_TRUE(Parse(r.token));
		SetKey("secret");
		EXPECT_EQ(Verify("HS512"), r.ok) << r.name;
	}
}

TEST_F(VerifyTest, Base64urlSecret)
{
	const std::string secret = "binary\x01\x7f secret";
	const std::string token = EvpToken("HS256", secret, HeaderFor("HS256"), "{}");
	const std::string encoded = B64u(secret);
	ASSERT_TRUE(Parse(token));
	SetKey(encoded.c_str(), "base64url");
	EXPECT_TRUE(Verify("HS256"));
	SetKey(secret.c_str());
	EXPECT_TRUE(Verify("HS256"));
	SetKey(encoded.c_str());
	EXPECT_FALSE(Verify("HS256"));
	SetKey("!!!", "base64url");
	EXPECT_FALSE(Verify("HS256"));
	EXPECT_THAT(Errors(), ElementsAre("JWT hmac_sign: could not base64url decode key"));
}

// A base64url secret is decoded the same whichever road its text takes through the
// codec: symbols only (either alphabet), or with padding or leading blanks; the filter
// that reads the latter takes no line break inside the text.
TEST_F(VerifyTest, Base64urlSecretForms)
{
	const std::string secrets[] = {"\xfb\xff\xbf secret", "\xfb\xff\xbfkey!",
				       "\xfb\xff\xbf key", std::string(200, '\xfe')};
	for (const std::string &secret : secrets) {
		const std::string url = B64u(secret);
		std::string standard = url;
		for (char &c : standard)
			c = c == '-' ? '+' : c == '_' ? '/' : c;
		std::string padded = url;
		while (padded.size() % 4 != 0)
			padded += '=';
		struct Row {
			const char *name;
			std::string text;
			bool ok;
		} rows[] = {
		    {"base64url", url, true},
		    {"standard alphabet", standard, true},
		    {"padded", padded, url.size() % 4 != 0},
		    {"leading blanks", " \t" + url, true},
		    {"line break", url.substr(0, 8) + "\n" + url.substr(8), false},
		    {"blank inside a line", url.substr(0, 5) + " " + url.substr(5), false},
		    {"stray character", url.substr(0, 5) + "*" + url.substr(5), false},
		};
		const std::string token = EvpToken("HS256", secret, HeaderFor("HS256"), "{}");
		for (const Row &r : rows) {
			NewTask();
			ASSERT_TRUE(Parse(token));
			SetKey(r.text.c_str(), "base64url");
			EXPECT_EQ(Verify("HS256"), r.ok) << r.name << ": " << r.text;
		}
	}
}

// A base64url secret that does not decode is refused with the hmac record alone: its
// text, which is all but the secret itself, stands in no record, whichever road it took
// (the reader's key, a JWK "k", the writer's key for generate or generate_raw).
TEST_F(VerifyTest, UndecodableSecretStaysOutOfTheLog)
{
	const std::string secret = "a secret that no record may hold";
	const std::string url = B64u(secret);
	ASSERT_EQ(url.find_first_of("-_"), std::string::npos);
	const std::string forms[] = {
	    url.substr(0, 8) + "\n" + url.substr(8),
	    url.substr(0, 5) + " " + url.substr(5),
	    url.substr(0, 5) + "*" + url.substr(5),
	};
	const std::string token = EvpToken("HS256", secret, HeaderFor("HS256"), "{}");
	for (const std::string &form : forms) {
		for (SecretRoad road : kSecretRoads) {
			SCOPED_TRACE(testing::Message() << "road " << road << ": " << form);
			EXPECT_FALSE(UseSecret(road, form, token));
			EXPECT_FALSE(task().failed());
			EXPECT_THAT(Errors(), testing::Contains(
						  "JWT hmac_sign: could not base64url decode key"));
			for (const zt::host::LogRecord &rec : task().log())
				EXPECT_EQ(rec.text.find(url.substr(10, 12)), std::string::npos)
				    << rec.text;
		}
	}
}

// A base64url secret is decoded on the task workspace for its one use: afterwards no
// copy of it, decoded or on its way there, is left in the workspace, whether the text
// decoded or not and whichever road it took.
TEST_F(VerifyTest, DecodedSecretStaysOutOfTheWorkspace)
{
	const std::string secret = "Zq7xW: a secret no workspace may keep";
	const std::string url = B64u(secret);
	ASSERT_EQ(url.find_first_of("-_"), std::string::npos);
	std::string padded = url;
	while (padded.size() % 4 != 0)
		padded += '=';
	const std::string forms[] = {
	    url,
	    padded,
	    " " + url,
	    url.substr(0, 8) + "\n" + url.substr(8),
	    url.substr(0, 5) + "*" + url.substr(5),
	};
	const std::string token = EvpToken("HS256", secret, HeaderFor("HS256"), "{}");
	for (const std::string &form : forms) {
		for (SecretRoad road : kSecretRoads) {
			SCOPED_TRACE(testing::Message() << "road " << road << ": " << form);
			UseSecret(road, form, token);
			EXPECT_FALSE(task().failed());
			const struct ws *ws = task().ctx()->ws;
			const std::string bytes(ws->s, static_cast<size_t>(ws->e - ws->s));
			EXPECT_EQ(bytes.find("Zq7xW"), std::string::npos);
			EXPECT_EQ(bytes.find(url.substr(10, 12)), std::string::npos);
		}
	}
}

// A JWK set is parsed into an index that grows with the text: the "k" of an oct key read
// before a growth must not stay behind in the memory the index left.
TEST_F(VerifyTest, JwkSecretStaysOutOfFreedMemory)
{
	if (!zt::testing::kFreedBlocksWatchable)
		GTEST_SKIP() << "freed blocks are read through the sanitizer's hooks";
	const std::string secret = "Zq7xW: a secret no freed block may keep";
	const std::string url = B64u(secret);
	std::string jwk = R"({"keys":[{"kty":"oct","kid":"a","k":")" + url + "\"}";
	for (int i = 0; i < 64; i++)
		jwk += R"(,{"kty":"oct","kid":"b)" + std::to_string(i) +
		       R"(","k":"AAAAAAAAAAAAAAAA"})";
	jwk += "]}";
	const std::string token = EvpToken("HS256", secret, HeaderFor("HS256"), "{}");
	const std::string needle = url.substr(10, 12);
	EXPECT_EQ(zt::testing::FreedBlocksHolding(needle.c_str(),
						  [&] {
							  ASSERT_TRUE(Parse(token));
							  EXPECT_EQ(JWT_R(set_jwk, jwk.c_str()),
								    65);
							  EXPECT_TRUE(Verify("HS256"));
							  NewTask();
						  }),
		  0);
}

// ECDSA signatures are r||s of the key's curve width: any other length, or a DER
// signature, fails with the length record.
TEST_F(VerifyTest, EcdsaSignatureShape)
{
	const std::string h = B64u(HeaderFor("ES256")), p = B64u("{}");
	const std::string input = h + "." + p;
	const std::string rs = EvpSign("ES256", kEc256Private, input);
	ASSERT_EQ(rs.size(), 64u);
	Pkey k = LoadPem(kEc256Private, true);
	EVP_MD_CTX *md = EVP_MD_CTX_new();
	size_t der_len = 0;
	EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, k.get());
	EVP_DigestSign(md, nullptr, &der_len, reinterpret_cast<const unsigned char *>(input.data()),
		       input.size());
	std::string der(der_len, '\0');
	EVP_DigestSign(md, reinterpret_cast<unsigned char *>(der.data()), &der_len,
		       reinterpret_cast<const unsigned char *>(input.data()), input.size());
	der.resize(der_len);
	EVP_MD_CTX_free(md);
	struct Row {
		const char *name;
		std::string sig;
		bool ok;
		int len;
	} rows[] = {
	    {"64 bytes", rs, true, 0},
	    {"63 bytes", rs.substr(0, 63), false, 63},
	    {"65 bytes", rs + "x", false, 65},
	    {"DER", der, false, static_cast<int>(der.size())},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		NewTask();
		ASSERT_TRUE(Parse(input + "." + B64u(r.sig)));
		SetKey(kEc256Public);
		EXPECT_EQ(Verify("ES256"), r.ok);
		if (r.ok) {
			EXPECT_THAT(Errors(), IsEmpty());
		} else {
			EXPECT_THAT(
			    Errors(),
			    ElementsAre(
				"JWT ec_verify: (bn_len * 2) != rs_sig_bin->len! bn_bits 256, "
				"bn_len 32, rs_sig_bin->len " +
				std::to_string(r.len)));
		}
	}
}

// The key's curve gives the width, not the alg: a P-521 key makes 132-byte signatures.
TEST_F(VerifyTest, Es512WidthComesFromTheCurve)
{
	for (int i = 0; i < 8; i++) {
		const std::string payload = "{\"n\":" + std::to_string(i) + "}";
		const std::string input = B64u(HeaderFor("ES512")) + "." + B64u(payload);
		const std::string rs = EvpSign("ES512", kEc521Private, input);
		ASSERT_EQ(rs.size(), 132u);
		NewTask();
		ASSERT_TRUE(Parse(input + "." + B64u(rs)));
		SetKey(kEc521Public);
		EXPECT_TRUE(Verify("ES512"));
	}
}

// The workspace each signature step reserves must hold its whole result: a MAC or digest
// of up to 64 bytes, an RSA signature of the key's size, the r||s form of the key's curve.
// Room is handed out in steps of 8, so every room from none upwards is tried: the
// largest refused is the step below the bound, and the bound itself is never refused.
TEST_F(VerifyTest, WorkspaceReservationsAtTheirBounds)
{
	struct Row {
		const char *alg;
		bool sign;            // the writer's generate_raw, else the reader's verify
		std::string refusal;  // the step's task failure up to the room it found
		unsigned largest_refused;
	} rows[] = {
	    {"HS512", true, "Out of workspace ", 56},
	    {"HS512", false, "Out of workspace ", 56},
	    {"RS256", true, "Out of workspace ", 248},  // the digest, then 256 bytes
	    {"ES256", true, "Out of workspace: rs_sig_len (64) > available (", 56},
	    {"ES512", true, "Out of workspace: rs_sig_len (132) > available (", 128},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(std::string(r.alg) + (r.sign ? " sign" : " verify"));
		const KeyPair keys = KeysFor(r.alg);
		const std::string token = EvpToken(r.alg, keys.priv, HeaderFor(r.alg), "{}");
		long largest = -1;
		bool done = false;
		for (unsigned left = 0; left <= 4096 && !done; left += 8) {
			NewTask();
			if (r.sign) {
				JWT_W(reset);
			} else {
				ASSERT_TRUE(Parse(token));
				SetKey(keys.pub.c_str());
			}
			task().WsLeave(left);
			done = r.sign ? JWT_W(generate_raw, r.alg, "data", keys.priv.c_str(),
					      E("ascii")) != nullptr
				      : Verify(r.alg);
			for (const std::string &f : task().failures()) {
				if (f.rfind(r.refusal, 0) != 0 || f.size() == r.refusal.size())
					continue;
				const long room = std::stol(f.substr(r.refusal.size()));
				largest = std::max(largest, room);
			}
		}
		EXPECT_TRUE(done);
		EXPECT_EQ(largest, static_cast<long>(r.largest_refused));
	}
}

TEST_F(VerifyTest, WrongKeys)
{
	struct Row {
		const char *name;
		const char *alg;
		const char *sign_key;
		const char *key;
		std::string error;  // prefix of the one record
	} rows[] = {
	    {"certificate for RS", "RS256", kRsaPrivate, kEcCertificate,
	     "JWT rsa_verify: Could not load PUBLIC KEY!  PEM_read_bio_RSA_PUBKEY FAILED: "},
	    {"EC key for RS", "RS256", kRsaPrivate, kEc256Public,
	     "JWT rsa_verify: Could not load PUBLIC KEY!  PEM_read_bio_RSA_PUBKEY FAILED: "},
	    {"RSA key for ES", "ES256", kEc256Private, kRsaPublic,
	     "JWT ecdsa_verify: public key type 6 is not EVP_PKEY_EC (408)"},
	    {"Ed25519 key for ES", "ES256", kEc256Private, kEd25519Public,
	     "JWT ecdsa_verify: public key type 1087 is not EVP_PKEY_EC (408)"},
	    {"certificate for ES", "ES256", kEc256Private, kEcCertificate,
	     "JWT ecdsa_verify: Could not load public key! PEM_read_bio_PUBKEY FAILED: "},
	    {"not PEM", "ES384", kEc384Private, "hello",
	     "JWT ecdsa_verify: Could not load public key! PEM_read_bio_PUBKEY FAILED: "},
	    {"other RSA key", "RS512", kRsaPrivate, kRsa2Public, ""},
	    {"other EC key", "ES256", kEc256Private, kEc2Public, ""},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		NewTask();
		ASSERT_TRUE(Parse(EvpToken(r.alg, r.sign_key, HeaderFor(r.alg), "{}")));
		SetKey(r.key);
		EXPECT_FALSE(Verify(r.alg));
		if (r.error.empty()) {
			EXPECT_THAT(Errors(), IsEmpty());
		} else {
			ASSERT_EQ(Errors().size(), 1u);
			EXPECT_EQ(Errors()[0].substr(0, r.error.size()), r.error);
		}
	}
}

// A program that expects RS256 never accepts an HS256 token made with its public key as
// the secret; only a program that asks for HS256 uses the key text as a secret.
TEST_F(VerifyTest, AlgorithmConfusionNeedsTheProgramsConsent)
{
	const std::string forged =
	    EvpToken("HS256", kRsaPublic, HeaderFor("HS256"), R"({"sub":"admin"})");
	ASSERT_TRUE(Parse(forged));
	SetKey(kRsaPublic);
	EXPECT_FALSE(Verify("RS256"));
	EXPECT_TRUE(Verify("HS256"));
	// A JWK of kty RSA never serves an HS token.
	NewTask();
	ASSERT_TRUE(Parse(EvpToken("HS256", "AQAB", HeaderFor("HS256"), "{}")));
	ASSERT_EQ(JWT_R(set_jwk, R"({"kty":"RSA","n":"AQAB","e":"AQAB"})"), 1);
	EXPECT_FALSE(Verify("HS256"));
}

TEST_F(VerifyTest, KeyRules)
{
	const std::string token = EvpToken("HS256", "k", HeaderFor("HS256"), "{}");
	ASSERT_TRUE(Parse(token));
	EXPECT_FALSE(Verify("HS256"));
	EXPECT_THAT(Errors(),
		    ElementsAre("JWT verify_signature: must have an HMAC key or a JWK json key"));
	NewTask();
	ASSERT_TRUE(Parse(EvpToken("RS256", kRsaPrivate, HeaderFor("RS256"), "{}")));
	EXPECT_FALSE(Verify("RS256"));
	EXPECT_THAT(Errors(), ElementsAre("must have a public key or a JWK json key"));

	// Keys may come before parse; set_key and set_jwk replace each other.
	NewTask();
	SetKey("k");
	ASSERT_TRUE(Parse(token));
	EXPECT_TRUE(Verify("HS256"));
	EXPECT_EQ(JWT_R(set_jwk, R"({"kty":"oct","k":"eA"})"), 1);
	EXPECT_FALSE(Verify("HS256"));  // the JWK's secret is "x"
	SetKey("k");
	EXPECT_TRUE(Verify("HS256"));
	EXPECT_EQ(
	    JWT_R(set_jwk, (std::string(R"({"kty":"oct","k":")") + B64u("k") + "\"}").c_str()), 1);
	EXPECT_TRUE(Verify("HS256"));

	// An empty key marks the token: verify then fails the task until the next parse.
	EXPECT_FALSE(SetKey(""));
	EXPECT_THAT(Errors().back(), "JWT set_key: key is empty");
	EXPECT_FALSE(Verify("HS256"));
	EXPECT_THAT(task().failures(), ElementsAre("jwt_object->has_error"));
	NewTask();
	SetKey("");
	ASSERT_TRUE(Parse(token));
	SetKey("k");
	EXPECT_TRUE(Verify("HS256"));
}

TEST_F(VerifyTest, UnsupportedAlgorithms)
{
	struct Row {
		const char *alg;
		std::string error;
	} rows[] = {
	    {"HS1", "JWT verify_signature: alg HS1 not supported HS algotithm"},
	    {"RS257", "JWT verify_signature: alg RS257 not supported RS algotithm"},
	    {"ES256K", "JWT verify_signature: alg ES256K not supported ES algotithm"},
	    {"PS256", ""},
	    {"X", ""},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.alg);
		NewTask();
		ASSERT_TRUE(Parse(B64u(HeaderFor(r.alg)) + "." + B64u("{}") + ".c2ln"));
		SetKey("k");
		EXPECT_FALSE(Verify(r.alg));
		EXPECT_EQ(Errors(), r.error.empty() ? std::vector<std::string>()
						    : std::vector<std::string>{r.error});
	}
}

// ---- JWK ----

// The public JWK members of a PEM key.
std::string JwkOf(const char *pem, const std::string &extra = "")
{
	Pkey k = LoadPem(pem, false);
	auto bn = [&](const char *name) {
		BIGNUM *b = nullptr;
		EVP_PKEY_get_bn_param(k.get(), name, &b);
		std::string bytes(static_cast<size_t>(BN_num_bytes(b)), '\0');
		BN_bn2bin(b, reinterpret_cast<unsigned char *>(bytes.data()));
		BN_free(b);
		return B64u(bytes);
	};
	std::string body;
	if (EVP_PKEY_get_base_id(k.get()) == EVP_PKEY_RSA) {
		body = R"("kty":"RSA","n":")" + bn(OSSL_PKEY_PARAM_RSA_N) + R"(","e":")" +
		       bn(OSSL_PKEY_PARAM_RSA_E) + "\"";
	} else {
		char group[32] = {};
		EVP_PKEY_get_utf8_string_param(k.get(), OSSL_PKEY_PARAM_GROUP_NAME, group,
					       sizeof group, nullptr);
		const std::string g = group;
		const std::string crv = g == "prime256v1"  ? "P-256"
					: g == "secp384r1" ? "P-384"
							   : "P-521";
		body = R"("kty":"EC","crv":")" + crv + R"(","x":")" + bn(OSSL_PKEY_PARAM_EC_PUB_X) +
		       R"(","y":")" + bn(OSSL_PKEY_PARAM_EC_PUB_Y) + "\"";
	}
	return "{" + body + extra + "}";
}

// A public exponent that makes no RSA key verifies nothing, from PEM or JWK: with e = 1 a
// token "signed" without any secret would pass.
TEST_F(VerifyTest, RsaPublicExponentMustMakeAKey)
{
	const std::string header = HeaderFor("RS256"), input = B64u(header) + "." + B64u("{}");
	Pkey forger(zt::testing::RsaWithExponents(LoadPem(kRsaPublic, false).get(), 1, 1));
	ASSERT_TRUE(forger);
	EVP_MD_CTX *md = EVP_MD_CTX_new();
	size_t len = 512;
	std::string sig(len, '\0');
	ASSERT_EQ(EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, forger.get()), 1);
	ASSERT_EQ(EVP_DigestSign(md, reinterpret_cast<unsigned char *>(sig.data()), &len,
				 reinterpret_cast<const unsigned char *>(input.data()),
				 input.size()),
		  1);
	EVP_MD_CTX_free(md);
	sig.resize(len);
	const std::string forged = input + "." + B64u(sig);

	BIO *bio = BIO_new(BIO_s_mem());
	ASSERT_EQ(PEM_write_bio_PUBKEY(bio, forger.get()), 1);
	char *pem_bytes = nullptr;
	const long pem_len = BIO_get_mem_data(bio, &pem_bytes);
	const std::string pem(pem_bytes, static_cast<size_t>(pem_len));
	BIO_free(bio);
	const std::string jwk_real = JwkOf(kRsaPublic);
	const std::string n = jwk_real.substr(0, jwk_real.find(",\"e\""));  // {"kty":..,"n":".."
	const std::string n_b64 = n.substr(n.find("\"n\":\"") + 5);
	const struct {
		const char *name;
		std::string e;  // base64url
	} jwk_rows[] = {{"1", "AQ"},
			{"1 with a leading zero", "AAE"},
			{"2", "Ag"},
			{"65536", "AQAA"},
			{"the modulus", n_b64.substr(0, n_b64.size() - 1)}};

	NewTask();
	ASSERT_TRUE(Parse(forged));
	SetKey(pem.c_str());
	EXPECT_FALSE(Verify("RS256"));
	EXPECT_THAT(Errors(), testing::ElementsAre("JWT rsa_verify: Invalid RSA public exponent"));
	for (const auto &row : jwk_rows) {
		SCOPED_TRACE(row.name);
		NewTask();
		ASSERT_TRUE(Parse(forged));
		const std::string jwk = n + ",\"e\":\"" + row.e + "\"}";
		ASSERT_EQ(JWT_R(set_jwk, jwk.c_str()), 1);
		EXPECT_FALSE(Verify("RS256"));
		EXPECT_THAT(Errors(),
			    testing::ElementsAre("JWT rsa_verify: Invalid RSA public exponent"));
	}
}

TEST_F(VerifyTest, JwkOfEveryFamily)
{
	for (const std::string &alg : AllAlgs()) {
		SCOPED_TRACE(alg);
		const KeyPair keys = KeysFor(alg);
		const std::string jwk = alg[0] == 'H'
					    ? R"({"kty":"oct","k":")" + B64u(keys.pub) + "\"}"
					    : JwkOf(keys.pub.c_str());
		NewTask();
		ASSERT_TRUE(Parse(EvpToken(alg, keys.priv, HeaderFor(alg), "{}")));
		ASSERT_EQ(JWT_R(set_jwk, jwk.c_str()), 1);
		EXPECT_TRUE(Verify(alg.c_str()));
		EXPECT_THAT(Errors(), IsEmpty());
	}
}

TEST_F(VerifyTest, SetJwkCountsUsableKeys)
{
	const std::string rsa = JwkOf(kRsaPublic), ec = JwkOf(kEc256Public);
	struct Row {
		const char *name;
		std::string jwk;
		long count;
		std::vector<std::string> errors;
	} rows[] = {
	    {"one key", rsa, 1, {}},
	    {"a set", "{\"keys\":[" + rsa + "," + ec + "]}", 2, {}},
	    {"first element a string", "{\"keys\":[\"x\"," + rsa + "]}", 0, {}},
	    {"a string after a key", "{\"keys\":[" + rsa + ",\"x\"," + ec + "]}", 1, {}},
	    {"EC key without y",
	     "{\"keys\":[" + rsa + R"(,{"kty":"EC","crv":"P-256","x":"AA"}]})",
	     1,
	     {"JWT check_jwk_key_fields: missing 'y' for EC key"}},
	    {"EC key without x",
	     R"({"kty":"EC","crv":"P-256","y":"AA"})",
	     0,
	     {"JWT check_jwk_key_fields: missing 'x' for EC key"}},
	    {"EC key without crv",
	     R"({"kty":"EC","x":"AA","y":"AA"})",
	     0,
	     {"JWT check_jwk_key_fields: missing 'crv' for EC key"}},
	    {"P-224",
	     R"({"kty":"EC","crv":"P-224","x":"AA","y":"AA"})",
	     0,
	     {"JWT check_jwk_key_fields: crv 'P-224' not supported"}},
	    {"RSA without e",
	     R"({"kty":"RSA","n":"AA"})",
	     0,
	     {"JWT check_jwk_key_fields: missing 'e' for RSA key"}},
	    {"RSA without n",
	     R"({"kty":"RSA","e":"AQAB"})",
	     0,
	     {"JWT check_jwk_key_fields: missing 'n' for RSA key"}},
	    {"RSA with empty n",
	     R"({"kty":"RSA","e":"AQAB","n":""})",
	     0,
	     {"JWT check_jwk_key_fields: missing 'n' for RSA key"}},
	    {"oct without k",
	     R"({"kty":"oct","k":5})",
	     0,
	     {"JWT check_jwk_key_fields: missing 'k' for oct key"}},
	    {"kty RSA alg ES256",
	     R"({"kty":"RSA","alg":"ES256","n":"AA","e":"AQAB"})",
	     0,
	     {"JWT get_jwk_alg_set: kty 'RSA' and alg 'ES256' are not from the same algorithm "
	      "family"}},
	    {"kty in lower case",
	     R"({"kty":"rsa","n":"AA","e":"AQAB"})",
	     0,
	     {"JWT get_jwk_alg_set: bad kty 'rsa'"}},
	    {"no kty nor alg",
	     R"({"n":"AA","e":"AQAB"})",
	     0,
	     {"JWT get_jwk_alg_set: key doesn't have a kty or alg"}},
	    {"alg alone", R"({"alg":"HS384","k":"AA"})", 1, {}},
	    {"alg of one character",
	     R"({"kty":"oct","alg":"H","k":"AA"})",
	     0,
	     {"JWT get_jwk_alg_set: bad alg 'H'"}},
	    {"alg outside its family",
	     R"({"kty":"oct","alg":"HS257","k":"AA"})",
	     0,
	     {"JWT get_jwk_alg_set: bad alg 'HS257'"}},
	    {"alg none", R"({"alg":"none","k":"AA"})", 0, {"JWT get_jwk_alg_set: bad alg 'none'"}},
	    {"keys not an array", R"({"keys":{}})", 0, {"JWT set_jwk: keys is not an array"}},
	    {"root an array", "[" + rsa + "]", 0, {"JWT set_jwk: bad root token"}},
	    {"not JSON", "{", 0, {"JWT set_jwk: error parsing json"}},
	    {"empty", "", 0, {"JWT set_jwk: empty jwk"}},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		NewTask();
		EXPECT_EQ(JWT_R(set_jwk, r.jwk.c_str()), r.count);
		EXPECT_EQ(Errors(), r.errors);
		EXPECT_FALSE(task().failed());
	}
}

// A set of keys: candidates in document order, the kid rule of verify, and a family
// or alg that does not fit skips a key.
TEST_F(VerifyTest, JwkSetCandidatesAndKidRules)
{
	const std::string k1 = JwkOf(kEc256Public, R"(,"kid":"one")");
	const std::string k2 = JwkOf(kEc2Public, R"(,"kid":"two")");
	const std::string k2_nokid = JwkOf(kEc2Public);
	const std::string rsa = JwkOf(kRsaPublic, R"(,"kid":"two")");
	auto token = [](const char *priv, const char *kid) {
		std::string h = R"({"alg":"ES256")";
		if (kid != nullptr)
			h += std::string(R"(,"kid":")") + kid + "\"";
		return EvpToken("ES256", priv, h + "}", "{}");
	};
	struct Row {
		const char *name;
		std::string set;
		std::string token;
		const char *rule;
		bool ok;
		std::vector<std::string> debug;
	} rows[] = {
	    {"second key, no rule",
	     "[" + k1 + "," + k2 + "]",
	     token(kEc2Private, "two"),
	     "none",
	     true,
	     {}},
	    {"second key, optional kid",
	     "[" + k1 + "," + k2 + "]",
	     token(kEc2Private, "two"),
	     "optional",
	     true,
	     {"JWT get_jwk_fields: optional kid 'two' matches JWK"}},
	    {"optional kid, key without kid",
	     "[" + k1 + "," + k2_nokid + "]",
	     token(kEc2Private, "two"),
	     "optional",
	     true,
	     {"JWT get_jwk_fields: optional kid 'two' matches JWK"}},
	    {"optional kid, token without kid",
	     "[" + k1 + "," + k2 + "]",
	     token(kEc2Private, nullptr),
	     "optional",
	     true,
	     {"JWT get_jwk_fields: optional kid '' matches JWK",
	      "JWT get_jwk_fields: optional kid '' matches JWK"}},
	    {"optional kid, wrong kid",
	     "[" + k1 + "," + k2 + "]",
	     token(kEc2Private, "one"),
	     "optional",
	     false,
	     {"JWT get_jwk_fields: optional kid 'one' matches JWK"}},
	    {"required kid",
	     "[" + k1 + "," + k2 + "]",
	     token(kEc2Private, "two"),
	     "required",
	     true,
	     {"JWT get_jwk_fields: required kid 'two' matches JWK"}},
	    {"required kid, key without kid",
	     "[" + k1 + "," + k2_nokid + "]",
	     token(kEc2Private, "two"),
	     "required",
	     false,
	     {}},
	    {"RSA key of the same kid skipped",
	     "[" + rsa + "," + k2 + "]",
	     token(kEc2Private, "two"),
	     "required",
	     true,
	     {"JWT get_jwk_fields: required kid 'two' matches JWK",
	      "JWT get_jwk_fields: required kid 'two' matches JWK"}},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		NewTask();
		ASSERT_TRUE(Parse(r.token));
		ASSERT_GT(JWT_R(set_jwk, ("{\"keys\":" + r.set + "}").c_str()), 0);
		EXPECT_EQ(Verify("ES256", r.rule), r.ok);
		std::vector<std::string> debug;
		for (const std::string &d : task().LogTexts(SLT_Debug))
			if (d.rfind("JWT set_kid", 0) != 0)
				debug.push_back(d);
		EXPECT_EQ(debug, r.debug);
		if (!r.ok) {
			EXPECT_THAT(
			    Errors(),
			    ElementsAre(
				"JWT verify_signature: alg: ES256, unable to verify with any of "
				"the JWKs in the key set"));
		}
	}
	// Required kid with a token that has none: refused before any key is tried.
	NewTask();
	ASSERT_TRUE(Parse(token(kEc2Private, nullptr)));
	ASSERT_EQ(JWT_R(set_jwk, ("{\"keys\":[" + k2 + "]}").c_str()), 1);
	EXPECT_FALSE(Verify("ES256", "required"));
	EXPECT_THAT(Errors(),
		    ElementsAre("JWT verify_signature: check_kid is 'required', but the JWS/JWT "
				"header has no kid field"));
}

TEST_F(VerifyTest, JwkAlgServesOnlyThatAlg)
{
	const std::string oct = std::string(R"({"kty":"oct","k":")") + B64u("s") + "\"";
	struct Row {
		std::string jwk;
		const char *alg;
		bool ok;
	} rows[] = {
	    {oct + "}", "HS256", true},
	    {oct + "}", "HS384", true},
	    {oct + "}", "HS512", true},
	    {oct + R"(,"alg":"HS256"})", "HS256", true},
	    {oct + R"(,"alg":"HS256"})", "HS512", false},
	    {JwkOf(kRsaPublic, R"(,"alg":"RS256")"), "RS256", true},
	    {JwkOf(kRsaPublic, R"(,"alg":"RS256")"), "RS512", false},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.jwk + " " + r.alg);
		const KeyPair keys = KeysFor(r.alg);
		NewTask();
		ASSERT_TRUE(Parse(
		    EvpToken(r.alg, r.alg[0] == 'H' ? "s" : keys.priv, HeaderFor(r.alg), "{}")));
		ASSERT_EQ(JWT_R(set_jwk, r.jwk.c_str()), 1);
		EXPECT_EQ(Verify(r.alg), r.ok);
	}
}

TEST_F(VerifyTest, JwkPointOffTheCurve)
{
	// The key of A.3 with y changed in its first symbol.
	const char jwk[] =
	    R"({"kty":"EC","crv":"P-256","x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU",)"
	    R"("y":"y_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"})";
	ASSERT_TRUE(Parse(kA3Token));
	ASSERT_EQ(JWT_R(set_jwk, jwk), 1);
	EXPECT_FALSE(Verify("ES256", "none", false));
	ASSERT_EQ(Errors().size(), 1u);
	EXPECT_EQ(Errors()[0].rfind(
		      "JWT ecdsa_verify_jwk: EC_POINT_set_affine_coordinates_GFp FAILED: ", 0),
		  0u)
	    << Errors()[0];
}

// A key set is outside input: a member whose text holds an escaped NUL has no C text that
// stands for it. Such a key is no candidate, whichever member holds the NUL; the process
// goes on, and another key of the set still verifies.
TEST_F(VerifyTest, JwkMemberWithAnEscapedNulIsNoKey)
{
	const std::string x = "f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU";
	const std::string y = "x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0";
	const std::string ec[] = {
	    R"({"kty":"EC","crv":"P-256","x":"\u0000)" + x + R"(","y":")" + y + R"("})",
	    R"({"kty":"EC","crv":"P-256","x":")" + x + R"(","y":"\u0000)" + y + R"("})",
	    R"({"kty":"EC","crv":"P-256","x":")" + x + R"(\u0000","y":")" + y + R"("})",
	};
	for (const std::string &bad : ec) {
		SCOPED_TRACE(bad);
		NewTask();
		ASSERT_TRUE(Parse(kA3Token));
		JWT_R(set_jwk, bad.c_str());
		EXPECT_FALSE(Verify("ES256", "none", false));
		EXPECT_FALSE(task().failed());
		// The good key after it still serves.
		NewTask();
		ASSERT_TRUE(Parse(kA3Token));
		const std::string set = R"({"keys":[)" + bad +
					R"(,{"kty":"EC","crv":"P-256","x":")" + x + R"(","y":")" +
					y + R"("}]})";
		JWT_R(set_jwk, set.c_str());
		EXPECT_TRUE(Verify("ES256", "none", false));
	}
}

}  // namespace
}  // namespace jwt_test
