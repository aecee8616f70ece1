// Hostile and unusual tokens, one row each: how claims and header parameters are read
// (their exact decoded text, member names decoded), what verify decides, and the records
// it leaves. The last column says what PyJWT 2.6 and jwcrypto 1.1 decide for the same
// token where they decide at all (found with their Debian packages, not run here; the
// interop test runs them on tokens of its own).
#include <functional>

#include "jwt_fixture.h"

namespace jwt_test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

const std::string kSecret = KeysFor("HS256").priv;

// A token of exactly these header and payload parts, signed over them.
std::string Signed(const std::string &alg, const std::string &key, const std::string &header,
		   const std::string &payload)
{
	const std::string input = header + "." + payload;
	return input + "." + (alg == "none" ? "" : B64u(EvpSign(alg, key, input)));
}

std::string Hs(const std::string &header, const std::string &payload)
{
	return EvpToken("HS256", kSecret, header, payload);
}

std::string Part(const std::string &token, int n)
{
	size_t from = 0;
	for (int i = 0; i < n; i++)
		from = token.find('.', from) + 1;
	const size_t to = n == 2 ? token.size() : token.find('.', from);
	return token.substr(from, to - from);
}

// The same bytes written another way: with padding, in the standard alphabet, or with
// the unused low bits of the last character set. Empty when the text has no such form.
std::string Padded(const std::string &b)
{
	return b.size() % 4 == 0 ? "" : b + std::string(4 - b.size() % 4, '=');
}
std::string StandardAlphabet(std::string b)
{
	bool changed = false;
	for (char &c : b)
		if (c == '-' || c == '_') {
			c = c == '-' ? '+' : '/';
			changed = true;
		}
	return changed ? b : "";
}
std::string StrayBits(std::string b)
{
	static const std::string kAlphabet =
	    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
	if (b.size() % 4 != 2 && b.size() % 4 != 3)
		return "";
	b.back() = kAlphabet[kAlphabet.find(b.back()) + 1];
	return b;
}

// A row names only what differs from an HS256 token that parses and verifies.
struct Row {
	std::string name;
	std::string token;
	const char *expected_alg = "HS256";
	std::string key = kSecret;       // set_key text, or a JWK set when `kid_rule` is given
	const char *kid_rule = nullptr;  // nullptr: set_key and no kid rule
	bool parses = true, verifies = true;
	std::vector<std::string> errors = {};  // SLT_Error records of parse and verify
	const char *sub = nullptr;             // get_sub when given
	const char *peers = "";
};

class TokenRowsTest : public JwtTest {
protected:
	void Check(const Row &r)
	{
		SCOPED_TRACE(r.name + " [" + r.peers + "] " + r.token);
		NewTask();
		ASSERT_EQ(Parse(r.token), r.parses);
		if (r.parses) {
			if (r.kid_rule != nullptr)
				EXPECT_GT(JWT_R(set_jwk, r.key.c_str()), 0);
			else
				SetKey(r.key.c_str());
			EXPECT_EQ(
			    Verify(r.expected_alg, r.kid_rule != nullptr ? r.kid_rule : "none"),
			    r.verifies);
			if (r.sub != nullptr) {
				EXPECT_EQ(S(JWT_R(get_sub, nullptr)), r.sub);
			}
		}
		EXPECT_EQ(Errors(), r.errors);
		EXPECT_FALSE(task().failed());
	}
	// The token a writer makes of `token` with parse and generate.
	std::string Resigned(const std::string &token)
	{
		NewTask();
		JWT_W(parse, token.c_str());
		const std::string out = S(JWT_W(generate, kSecret.c_str(), E("ascii")));
		EXPECT_FALSE(JWT_W(error));
		return out;
	}
};

const char kHsJwt[] = R"({"alg":"HS256","typ":"JWT"})";

TEST_F(TokenRowsTest, ClaimAndHeaderTexts)
{
	const std::string jwk_a =
	    R"({"keys":[{"kty":"oct","kid":"a","k":")" + B64u(kSecret) + "\"}]}";
	const std::vector<Row> rows = {
	    {.name = "sub with < and >",
	     .token = Hs(kHsJwt, R"({"sub":"<b>"})"),
	     .sub = "<b>",
	     .peers = "both: sub <b>"},
	    {.name = "sub with > and &",
	     .token = Hs(kHsJwt, R"({"sub":"a>b&c"})"),
	     .sub = "a>b&c",
	     .peers = "both: sub a>b&c"},
	    {.name = "sub of \\u escapes",
	     .token = Hs(kHsJwt, R"({"sub":"\u003cb\u003e"})"),
	     .sub = "<b>",
	     .peers = "both: sub <b>"},
	    {.name = "sub spelling an entity",
	     .token = Hs(kHsJwt, R"({"sub":"&lt;"})"),
	     .sub = "&lt;",
	     .peers = "both: sub &lt;"},
	    {.name = "sub of a surrogate pair",
	     .token = Hs(kHsJwt, R"({"sub":"\ud83d\ude00\u00e9"})"),
	     .sub = "\xf0\x9f\x98\x80\xc3\xa9",
	     .peers = "both: the same"},
	    {.name = "escaped member names",
	     .token = Hs(R"({"\u0061lg":"HS256","typ":"JWT"})", R"({"\u0073ub":"s"})"),
	     .sub = "s",
	     .peers = "both: alg HS256, sub s"},
	    {.name = "alg twice, the last one written escaped",
	     .token = Hs(R"({"alg":"none","\u0061lg":"HS256"})", R"({"sub":"x"})"),
	     .peers = "both: alg HS256"},
	    {.name = "alg with an escaped NUL",
	     .token = Hs(R"({"alg":"HS256\u0000junk"})", R"({"sub":"x"})"),
	     .verifies = false,
	     .peers = "both refuse"},
	    {.name = "kid with an escaped NUL, kid required",
	     .token = Hs(R"({"alg":"HS256","kid":"a\u0000b"})", "{}"),
	     .key = jwk_a,
	     .kid_rule = "required",
	     .verifies = false,
	     .errors = {"JWT verify_signature: alg: HS256, unable to verify with any of the "
			"JWKs in the key set"}},
	    {.name = "kid escaped, kid required",
	     .token = Hs(R"({"alg":"HS256","kid":"\u0061"})", "{}"),
	     .key = jwk_a,
	     .kid_rule = "required"},
	    // A claim handed on as a text would end at an escaped NUL: "admin" is not what
	    // was signed.
	    {.name = "sub with an escaped NUL",
	     .token = Hs(kHsJwt, R"({"sub":"admin\u0000x"})"),
	     .parses = false,
	     .errors = {"JWT set_sub - sub field is not string"}},
	    {.name = "iss with an escaped NUL",
	     .token = Hs(kHsJwt, R"({"iss":"a\u0000"})"),
	     .parses = false,
	     .errors = {"JWT set_iss - iss field is not string"}},
	    {.name = "jti with an escaped NUL",
	     .token = Hs(kHsJwt, R"({"jti":"\u0000"})"),
	     .parses = false,
	     .errors = {"JWT set_jti - jti field is not string"}},
	    {.name = "typ with an escaped NUL",
	     .token = Hs(R"({"alg":"HS256","typ":"JWT\u0000x"})", "{}"),
	     .parses = false,
	     .errors = {"JWT set_typ - typ field is not string"}},
	};
	for (const Row &r : rows)
		Check(r);
	// The alg of a token whose alg is written twice is the last one.
	NewTask();
	ASSERT_TRUE(Parse(rows[6].token));
	EXPECT_FALSE(Verify("none"));
}

// A claim is data: parse and generate give back the same bytes.
TEST_F(TokenRowsTest, ClaimsSurviveParseAndGenerate)
{
	for (const std::string payload :
	     {R"({"n":"<i>","sub":"<b>"})", R"({"sub":"a>b&c"})", R"({"sub":"&lt;","iss":"&"})"}) {
		SCOPED_TRACE(payload);
		const std::string token = Resigned(Hs(kHsJwt, payload));
		EXPECT_EQ(UnB64u(Part(token, 1)), payload);
	}
	// Escapes are written again only where JSON needs them: the texts stay the same.
	const std::string token =
	    Resigned(Hs(kHsJwt, R"({"\u0073ub":"\u003c\"\u003e","x":"\u003c"})"));
	EXPECT_EQ(UnB64u(Part(token, 1)), R"({"x":"\u003c","sub":"<\">"})");
	NewTask();
	ASSERT_TRUE(Parse(token));
	EXPECT_EQ(S(JWT_R(get_sub, nullptr)), "<\">");
	EXPECT_EQ(S(JWT_R(get_claim_string, "x", nullptr)), "<");
	EXPECT_EQ(S(JWT_R(get_claim, "x", nullptr)), "<");
}

TEST_F(TokenRowsTest, ClaimGettersGiveExactTexts)
{
	ASSERT_TRUE(Parse(Hs(kHsJwt, R"({"a":"<\u003e&","o":{"k":["<x>","\"",1]},"bad":"\q"})")));
	EXPECT_EQ(S(JWT_R(get_claim_string, "a", nullptr)), "<>&");
	EXPECT_EQ(S(JWT_R(get_claim, "a", nullptr)), "<>&");
	EXPECT_EQ(S(JWT_R(get_claim, "o", nullptr)), R"({"k":["<x>","\"",1]})");
	// An escape JSON does not have: the default, with a record.
	EXPECT_EQ(S(JWT_R(get_claim_string, "bad", "dflt")), "dflt");
	EXPECT_THAT(task().LogTexts(SLT_ZCL_Log),
		    ElementsAre("JWT get_claim_string - bad is not a valid string"));
	EXPECT_FALSE(task().failed());
	// A text with an escaped NUL cannot be handed on whole: the default, with a record;
	// inside a claim printed as JSON it stays escaped.
	NewTask();
	ASSERT_TRUE(Parse(Hs(kHsJwt, R"({"role":"admin\u0000x","o":["a\u0000"]})")));
	EXPECT_EQ(S(JWT_R(get_claim_string, "role", "dflt")), "dflt");
	EXPECT_EQ(S(JWT_R(get_claim, "role", "dflt")), "dflt");
	EXPECT_EQ(S(JWT_R(get_claim, "o", nullptr)), R"(["a\u0000"])");
	EXPECT_THAT(task().LogTexts(SLT_ZCL_Log),
		    ElementsAre("JWT get_claim_string - role is not a valid string",
				"JWT get_claim - role is not a valid string"));
	EXPECT_FALSE(task().failed());
}

TEST_F(TokenRowsTest, UnsecuredAndMismatchedKeys)
{
	const std::string none_h = B64u(R"({"alg":"none"})"), p = B64u(R"({"sub":"x"})");
	const std::vector<Row> rows = {
	    {.name = "none, empty signature",
	     .token = none_h + "." + p + ".",
	     .expected_alg = "none"},
	    {.name = "none with a signature",
	     .token = none_h + "." + p + ".AAAA",
	     .expected_alg = "none",
	     .verifies = false,
	     .errors = {"JWT verify_signature: alg none with a non-empty signature"},
	     .peers = "both refuse"},
	    {.name = "ES256 signed with a P-384 key",
	     .token = EvpToken("ES256", kEc384Private, R"({"alg":"ES256"})", "{}"),
	     .expected_alg = "ES256",
	     .key = kEc384Public,
	     .verifies = false,
	     .errors = {"JWT ec_verify: a P-384 key does not serve alg ES256"},
	     .peers = "jwcrypto refuses; PyJWT 2.6 accepts"},
	    {.name = "ES384 signed with a P-256 key",
	     .token = EvpToken("ES384", kEc256Private, R"({"alg":"ES384"})", "{}"),
	     .expected_alg = "ES384",
	     .key = kEc256Public,
	     .verifies = false,
	     .errors = {"JWT ec_verify: a P-256 key does not serve alg ES384"},
	     .peers = "jwcrypto refuses; PyJWT 2.6 accepts"},
	};
	for (const Row &r : rows)
		Check(r);
	// Nor is such a token written.
	NewTask();
	JWT_W(set_alg, "ES256");
	JWT_W(set_sub, "x");
	EXPECT_EQ(JWT_W(generate, kEc384Private, E("ascii")), nullptr);
	EXPECT_THAT(Errors(), ElementsAre("JWT ecdsa_sign: a P-384 key does not serve alg ES256",
					  "JWT compute_signature - signature error"));
}

// One signature, one token text: the decoder would take padding, the standard alphabet
// and stray low bits, so every part must be in the one form base64url gives.
TEST_F(TokenRowsTest, NonCanonicalBase64urlInAnyPart)
{
	const std::string not_canonical =
	    "JWT verify_signature: signature is not canonical base64url";
	std::vector<Row> rows;
	for (const std::string &alg : AllAlgs()) {
		const KeyPair keys = KeysFor(alg);
		const std::string header = R"({"alg":")" + alg + "\"}";
		// A signature with a '-' or '_' in it, for the standard-alphabet row.
		std::string token;
		for (int i = 0; i < 200 && StandardAlphabet(Part(token, 2)).empty(); i++)
			token = EvpToken(alg, keys.priv, header,
					 R"({"jti":")" + std::to_string(i) + "\"}");
		const std::string sig = Part(token, 2);
		const std::string input = token.substr(0, token.rfind('.') + 1);
		rows.push_back({.name = alg + " canonical",
				.token = token,
				.expected_alg = alg.c_str(),
				.key = keys.pub,
				.peers = "both accept"});
		for (const auto &[how, other] :
		     {std::pair<const char *, std::string>{"padded", Padded(sig)},
		      {"standard alphabet", StandardAlphabet(sig)},
		      {"stray bits", StrayBits(sig)}}) {
			if (!other.empty())
				rows.push_back({.name = alg + " signature " + how,
						.token = input + other,
						.expected_alg = alg.c_str(),
						.key = keys.pub,
						.verifies = false,
						.errors = {not_canonical},
						.peers = "both accept"});
		}
	}
	// Header and payload parts signed as they stand, still refused.
	const std::string h = B64u(R"({"alg":"HS256","x":12})"), p = B64u(R"({"sub":"x"})");
	ASSERT_NE(Padded(h), "");
	ASSERT_NE(StrayBits(p), "");
	rows.push_back({.name = "header padded",
			.token = Signed("HS256", kSecret, Padded(h), p),
			.parses = false,
			.errors = {"JWT parse - header is not canonical base64url"},
			.peers = "both accept"});
	rows.push_back({.name = "payload with stray bits",
			.token = Signed("HS256", kSecret, h, StrayBits(p)),
			.parses = false,
			.errors = {"JWT parse - payload is not canonical base64url"},
			.peers = "both accept"});
	for (const Row &r : rows)
		Check(r);
}

TEST_F(TokenRowsTest, CriticalHeaderParameters)
{
	auto raw = [](const std::string &header) {
		return Signed("HS256", kSecret, B64u(header), "test");
	};
	const std::string not_understood =
	    "JWT load_header - crit names an extension that is not understood";
	const std::string not_a_list = "JWT load_header - crit is not a list of names";
	const std::vector<Row> rows = {
	    {.name = "crit names an unknown extension",
	     .token = Hs(R"({"alg":"HS256","crit":["exp"],"exp":1})", "{}"),
	     .parses = false,
	     .errors = {not_understood},
	     .peers = "both refuse"},
	    {.name = "crit names b64 and more",
	     .token = Hs(R"({"alg":"HS256","crit":["b64","x"],"b64":true,"x":1})", "{}"),
	     .parses = false,
	     .errors = {not_understood},
	     .peers = "both refuse"},
	    {.name = "crit empty",
	     .token = Hs(R"({"alg":"HS256","crit":[]})", "{}"),
	     .parses = false,
	     .errors = {not_a_list},
	     .peers = "PyJWT refuses, jwcrypto accepts"},
	    {.name = "crit a string",
	     .token = Hs(R"({"alg":"HS256","crit":"b64","b64":true})", "{}"),
	     .parses = false,
	     .errors = {not_a_list},
	     .peers = "both refuse"},
	    {.name = "crit names b64, no b64",
	     .token = Hs(R"({"alg":"HS256","crit":["b64"]})", "{}"),
	     .parses = false,
	     .errors = {"JWT load_header - crit names a parameter the header does not have"},
	     .peers = "both refuse"},
	    {.name = "crit names b64, b64 true",
	     .token = Hs(R"({"alg":"HS256","crit":["b64"],"b64":true})", "{}"),
	     .peers = "both accept"},
	    {.name = "b64 false without crit",
	     .token = raw(R"({"alg":"HS256","b64":false})"),
	     .parses = false,
	     .errors = {"JWT load_header - b64 false is not listed in crit"},
	     .peers = "PyJWT accepts"},
	    {.name = "b64 false listed in crit",
	     .token = raw(R"({"alg":"HS256","b64":false,"crit":["b64"]})"),
	     .peers = "PyJWT accepts"},
	    {.name = "b64 false listed escaped",
	     .token = raw(R"({"alg":"HS256","b64":false,"crit":["\u0062\u0036\u0034"]})"),
	     .peers = "PyJWT accepts"},
	};
	for (const Row &r : rows)
		Check(r);
}

// The writer writes alg, typ, b64, kid, crit and the registered claims itself: a stored
// member of the same decoded name is dropped, never written beside its own.
TEST_F(TokenRowsTest, WriterWritesEachParameterOnce)
{
	struct W {
		const char *name;
		std::function<void()> steps;
		std::string header, payload;
	} rows[] = {
	    {"escaped alg replaced",
	     [this] {
		     JWT_W(set_header, R"({"\u0061lg":"none","x":1})");
		     JWT_W(set_alg, "HS256");
		     JWT_W(set_payload, "text");
	     },
	     R"({"x":1,"alg":"HS256"})", ""},
	    {"escaped kid replaced",
	     [this] {
		     JWT_W(set_header, R"({"k\u0069d":"old","alg":"HS256"})");
		     JWT_W(set_kid, "new");
		     JWT_W(set_payload, "text");
	     },
	     R"({"alg":"HS256","kid":"new"})", ""},
	    {"escaped claims replaced",
	     [this] {
		     JWT_W(parse, Hs(kHsJwt, R"({"\u0073ub":"a","n":1,"\u0065xp":5})").c_str());
		     JWT_W(set_sub, "b");
	     },
	     R"({"alg":"HS256","typ":"JWT"})", R"({"n":1,"sub":"b","exp":5})"},
	    {"unencoded payload with its crit",
	     [this] {
		     JWT_W(set_header, R"({"alg":"HS256","b64":false,"crit":["b64"]})");
		     JWT_W(set_payload, "raw");
	     },
	     R"({"alg":"HS256","b64":false,"crit":["b64"]})", "raw"},
	    {"crit of a stored header kept, b64 added",
	     [this] {
		     JWT_W(set_header, R"({"x":1,"crit":["x"],"alg":"HS256"})");
		     JWT_W(set_b64, false);
		     JWT_W(set_payload, "raw");
	     },
	     R"({"x":1,"alg":"HS256","b64":false,"crit":["x","b64"]})", "raw"},
	    {"kid with an escaped NUL kept whole",
	     [this] { JWT_W(parse, Hs(R"({"alg":"HS256","kid":"a\u0000b"})", "{}").c_str()); },
	     R"({"alg":"HS256","typ":"JWT","kid":"a\u0000b"})", "{}"},
	    {"b64 true leaves with its crit entry",
	     [this] {
		     JWT_W(parse, Hs(R"({"alg":"HS256","b64":true,"crit":["b64"]})", "{}").c_str());
	     },
	     R"({"alg":"HS256","typ":"JWT"})", "{}"},
	    {"b64 true leaves crit with its other names",
	     [this] {
		     JWT_W(set_header, R"({"x":1,"crit":["b64","x"],"b64":true,"alg":"HS256"})");
		     JWT_W(set_payload, "{}");
	     },
	     R"({"x":1,"alg":"HS256","typ":"JWT","crit":["x"]})", "{}"},
	};
	for (const W &w : rows) {
		SCOPED_TRACE(w.name);
		NewTask();
		w.steps();
		const std::string token = S(JWT_W(generate, kSecret.c_str(), E("ascii")));
		EXPECT_EQ(UnB64u(Part(token, 0)), w.header);
		const std::string payload = Part(token, 1);
		if (!w.payload.empty()) {
			EXPECT_EQ(w.payload == "raw" ? payload : UnB64u(payload), w.payload);
		}
		EXPECT_THAT(Errors(), IsEmpty());
	}
	// A token the reader takes, re-signed, is taken again.
	NewTask();
	JWT_W(parse, Hs(R"({"alg":"HS256","b64":true,"crit":["b64"]})", "{}").c_str());
	ASSERT_TRUE(Parse(S(JWT_W(generate, kSecret.c_str(), E("ascii")))));
	SetKey(kSecret.c_str());
	EXPECT_TRUE(Verify("HS256"));
	// The writer's unencoded tokens are the reader's.
	NewTask();
	JWT_W(set_alg, "HS256");
	JWT_W(set_b64, false);
	JWT_W(set_payload, "raw");
	const std::string token = S(JWT_W(generate, kSecret.c_str(), E("ascii")));
	ASSERT_TRUE(Parse(token));
	SetKey(kSecret.c_str());
	EXPECT_TRUE(Verify("HS256"));
}

}  // namespace
}  // namespace jwt_test
