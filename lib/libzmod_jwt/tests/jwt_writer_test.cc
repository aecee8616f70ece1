// The writer: what generate writes, checked against OpenSSL's EVP calls in the test.
#include <cstring>
#include <functional>
#include <limits>

#include "jwt_fixture.h"

namespace jwt_test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

class WriterTest : public JwtTest {
protected:
	// The three parts of a generated token, header and payload decoded.
	struct Parts {
		std::string header, payload, signature, input;
	};
	static Parts Split(const std::string &token)
	{
		const size_t a = token.find('.'), b = token.find('.', a + 1);
		Parts p;
		p.header = UnB64u(token.substr(0, a));
		p.payload = UnB64u(token.substr(a + 1, b - a - 1));
		p.signature = token.substr(b + 1);
		p.input = token.substr(0, b);
		return p;
	}
	std::string Generate(const char *key, const char *encoding = "ascii")
	{
		return S(JWT_W(generate, key, E(encoding)));
	}
};

TEST_F(WriterTest, SmallestToken)
{
	JWT_W(set_alg, "HS256");
	JWT_W(set_sub, "me");
	const std::string token = Generate("secret");
	const Parts p = Split(token);
	EXPECT_EQ(p.header, R"({"alg":"HS256","typ":"JWT"})");
	EXPECT_EQ(p.payload, R"({"sub":"me"})");
	EXPECT_EQ(UnB64u(p.signature), EvpSign("HS256", "secret", p.input));
	EXPECT_FALSE(JWT_W(error));
	// generate keeps the token: a second call gives the same text.
	EXPECT_EQ(Generate("secret"), token);
}

TEST_F(WriterTest, EveryAlgorithmVerifiesWithEvp)
{
	for (const std::string &alg : AllAlgs()) {
		SCOPED_TRACE(alg);
		const KeyPair keys = KeysFor(alg);
		NewTask();
		JWT_W(set_alg, alg.c_str());
		JWT_W(set_iss, "issuer");
		const std::string token = Generate(keys.priv.c_str());
		ASSERT_NE(token, "<null>") << testing::PrintToString(Errors());
		const Parts p = Split(token);
		EXPECT_TRUE(EvpVerify(alg, keys.pub, p.input, UnB64u(p.signature)));
		if (alg == "ES512") {
			EXPECT_EQ(UnB64u(p.signature).size(), 132u);
		}
		// And the module's own reader agrees.
		ASSERT_TRUE(Parse(token));
		SetKey(keys.pub.c_str());
		EXPECT_TRUE(Verify(alg.c_str()));
	}
}

TEST_F(WriterTest, MemberOrder)
{
	JWT_W(set_header, R"({"zz":[1, 2],"kid":"old","alg":"RS256","x5t":"t"})");
	JWT_W(set_payload, R"({"custom":{"a" : true},"sub":"old","exp":5})");
	JWT_W(set_alg, "HS384");
	JWT_W(set_kid, "new");
	JWT_W(set_nbf, 30.75);
	JWT_W(set_iat, 20);
	JWT_W(set_exp, 10.9);
	JWT_W(set_jti, "j");
	JWT_W(set_iss, "i");
	JWT_W(set_sub, "s");
	const Parts p = Split(Generate("k"));
	EXPECT_EQ(p.header, R"({"zz":[1,2],"x5t":"t","alg":"HS384","typ":"JWT","kid":"new"})");
	EXPECT_EQ(
	    p.payload,
	    R"({"custom":{"a":true},"sub":"s","iss":"i","jti":"j","exp":10,"iat":20,"nbf":30})");
	EXPECT_THAT(task().LogTexts(SLT_Debug),
		    ElementsAre("JWT set_kid - kid 'old'", "JWT set_kid - kid 'new'"));
}

// Times are whole seconds of any size: past 2038, and far out of range (saturated).
TEST_F(WriterTest, TimesKeepTheirWholeValue)
{
	struct Row {
		double time;
		const char *text;
	} rows[] = {
	    {2147483647, "2147483647"},
	    {2147483648, "2147483648"},
	    {4102444800.7, "4102444800"},
	    {-2147483649.5, "-2147483649"},
	    {-0.5, "0"},
	    {1e19, "9223372036854775807"},
	    {-1e19, "-9223372036854775808"},
	};
	for (const Row &r : rows) {
		NewTask();
		JWT_W(set_alg, "none");
		JWT_W(set_exp, r.time);
		EXPECT_EQ(Split(Generate(nullptr)).payload,
			  std::string(R"({"exp":)") + r.text + "}")
		    << r.time;
	}
}

// Escaped texts take up to six bytes a byte: a kid of control bytes is written whole.
TEST_F(WriterTest, ControlBytesAreEscapedWhole)
{
	const std::string kid(40, '\x01');
	JWT_W(set_alg, "none");
	JWT_W(set_kid, kid.c_str());
	JWT_W(set_sub, "a\"b\\c\n");
	const Parts p = Split(Generate(nullptr));
	std::string escaped;
	for (int i = 0; i < 40; i++)
		escaped += "\\u0001";
	EXPECT_EQ(p.header, R"({"alg":"none","typ":"JWT","kid":")" + escaped + "\"}");
	EXPECT_EQ(p.payload, R"({"sub":"a\"b\\c\n"})");
	// The reader reads back what was written.
	ASSERT_TRUE(Parse(Generate(nullptr)));
	EXPECT_EQ(S(JWT_R(get_kid)), kid);
	EXPECT_EQ(S(JWT_R(get_sub, nullptr)), "a\"b\\c\n");
}

TEST_F(WriterTest, Durations)
{
	JWT_W(set_alg, "none");
	JWT_W(set_duration, 0);
	EXPECT_EQ(Split(Generate(nullptr)).payload,
		  R"({"exp":1700000000,"iat":1700000000,"nbf":1700000000})");
	JWT_W(set_duration, 60.5);
	EXPECT_EQ(Split(Generate(nullptr)).payload,
		  R"({"exp":1700000060,"iat":1700000000,"nbf":1700000000})");
	JWT_W(set_duration, -1);
	EXPECT_THAT(Errors(), ElementsAre("JWT set_duration - duration cant be negative"));
	EXPECT_EQ(JWT_W(generate, nullptr, E("ascii")), nullptr);
	EXPECT_TRUE(JWT_W(error));
	JWT_W(reset);
	EXPECT_FALSE(JWT_W(error));
}

// A time that is no number has no integer to write: it is refused, not written as 0 (an
// exp of 1970, a token that expired before it was issued).
TEST_F(WriterTest, TimeThatIsNoNumberIsRefused)
{
	const double nan = std::numeric_limits<double>::quiet_NaN();
	const struct {
		const char *name;
		std::function<void()> set;
	} rows[] = {
	    {"exp", [&] { JWT_W(set_exp, nan); }},
	    {"nbf", [&] { JWT_W(set_nbf, nan); }},
	    {"iat", [&] { JWT_W(set_iat, nan); }},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		NewTask();
		JWT_W(set_alg, "none");
		r.set();
		EXPECT_TRUE(JWT_W(error));
		EXPECT_EQ(JWT_W(generate, nullptr, E("ascii")), nullptr);
		EXPECT_THAT(Errors(), ElementsAre(std::string("JWT set_") + r.name +
						  " - time is not a number"));
	}
}

// The duration's edges: just below 0 is refused; one that is no number is refused too, as
// it would otherwise issue a token that expired in 1970; one past every time never expires.
TEST_F(WriterTest, DurationEdges)
{
	const struct {
		double duration;
		const char *exp;  // nullptr: refused
	} rows[] = {
	    {0, "1700000000"},
	    {-1e-9, nullptr},
	    {1e300, "9223372036854775807"},
	    {std::numeric_limits<double>::infinity(), "9223372036854775807"},
	    {-std::numeric_limits<double>::infinity(), nullptr},
	    {std::numeric_limits<double>::quiet_NaN(), nullptr},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.duration);
		JWT_W(reset);
		JWT_W(set_alg, "none");
		const size_t errors = Errors().size();
		JWT_W(set_duration, r.duration);
		if (r.exp == nullptr) {
			ASSERT_EQ(Errors().size(), errors + 1);
			EXPECT_EQ(Errors().back(), "JWT set_duration - duration cant be negative");
			EXPECT_EQ(S(JWT_W(generate, nullptr, E("ascii"))), "<null>");
			EXPECT_TRUE(JWT_W(error));
		} else {
			EXPECT_EQ(Split(Generate(nullptr)).payload,
				  std::string(R"({"exp":)") + r.exp +
				      R"(,"iat":1700000000,"nbf":1700000000})");
			EXPECT_FALSE(JWT_W(error));
		}
	}
}

TEST_F(WriterTest, Deletions)
{
	JWT_W(set_alg, "none");
	JWT_W(set_payload, R"({"sub":"a","iss":"b","jti":"c","exp":1,"nbf":2,"iat":3,"k":0})");
	JWT_W(delete_sub);
	JWT_W(delete_iss);
	JWT_W(delete_jti);
	JWT_W(delete_exp);
	JWT_W(delete_nbf);
	JWT_W(delete_iat);
	EXPECT_EQ(Split(Generate(nullptr)).payload, R"({"k":0})");
}

TEST_F(WriterTest, PayloadShapes)
{
	// alg none: no key, an empty signature part.
	JWT_W(set_alg, "none");
	JWT_W(set_jti, "1");
	const std::string token = Generate(nullptr);
	EXPECT_EQ(token.back(), '.');
	EXPECT_EQ(Split(token).header, R"({"alg":"none","typ":"JWT"})");
	EXPECT_THAT(Errors(), IsEmpty());

	// Neither a JWT nor a payload: nothing to sign.
	NewTask();
	JWT_W(set_alg, "none");
	EXPECT_EQ(JWT_W(generate, nullptr, E("ascii")), nullptr);
	EXPECT_THAT(Errors(), ElementsAre("JWT compute_signature - no encoded payload"));

	// A JWT without payload or claims gets {}.
	NewTask();
	JWT_W(set_alg, "none");
	JWT_W(set_typ, "jwt");
	EXPECT_EQ(Split(Generate(nullptr)).payload, "{}");
	EXPECT_EQ(Split(Generate(nullptr)).header, R"({"alg":"none","typ":"jwt"})");

	// A stored empty payload: an empty part and a record, no error.
	NewTask();
	JWT_W(set_alg, "none");
	JWT_W(set_typ, "JWT");
	JWT_W(set_payload, "");
	const std::string empty = Generate(nullptr);
	EXPECT_EQ(empty, B64u(R"({"alg":"none","typ":"JWT"})") + "..");
	EXPECT_THAT(Errors(), ElementsAre("JWT get_payload_encoded - empty payload"));
	EXPECT_FALSE(JWT_W(error));

	// A payload that is not JSON makes a JWS: no typ, the text encoded.
	NewTask();
	JWT_W(set_alg, "HS256");
	JWT_W(set_payload, "just text");
	const Parts p = Split(Generate("k"));
	EXPECT_EQ(p.header, R"({"alg":"HS256"})");
	EXPECT_EQ(p.payload, "just text");
	EXPECT_EQ(UnB64u(p.signature), EvpSign("HS256", "k", p.input));
}

// A payload that is no JSON object holds no claims a JWT could carry: the writer signs
// no token in its place, neither {} nor the claims set beside it.
TEST_F(WriterTest, PayloadThatIsNoObjectIsNotDropped)
{
	for (const char *payload : {"[1,2]", "7", "\"text\"", "null", "true"}) {
		for (const bool with_claim : {false, true}) {
			SCOPED_TRACE(std::string(payload) + (with_claim ? " with sub" : ""));
			NewTask();
			JWT_W(set_alg, "HS256");
			JWT_W(set_payload, payload);
			if (with_claim)
				JWT_W(set_sub, "me");
			EXPECT_EQ(JWT_W(generate, "k", E("ascii")), nullptr);
			EXPECT_TRUE(JWT_W(error));
			EXPECT_THAT(Errors(),
				    ElementsAre("JWT get_payload_encoded - payload is not "
						"a JSON object"));
		}
	}
	// A payload that is no JSON at all, of a token made a JWT after it was given.
	const std::pair<const char *, std::function<void()>> later[] = {
	    {"set_sub", [&] { JWT_W(set_sub, "me"); }},
	    {"set_typ", [&] { JWT_W(set_typ, "JWT"); }},
	    {"set_header", [&] { JWT_W(set_header, R"({"alg":"HS256","typ":"JWT"})"); }},
	    {"delete_exp", [&] { JWT_W(delete_exp); }},
	};
	for (const auto &[name, make_jwt] : later) {
		SCOPED_TRACE(name);
		NewTask();
		JWT_W(set_alg, "HS256");
		JWT_W(set_payload, "just text");
		make_jwt();
		EXPECT_EQ(JWT_W(generate, "k", E("ascii")), nullptr);
		EXPECT_TRUE(JWT_W(error));
		EXPECT_THAT(Errors(),
			    ElementsAre("JWT get_payload_encoded - payload is not a JSON object"));
	}
	// An object, empty or not, still makes the token.
	NewTask();
	JWT_W(set_alg, "HS256");
	JWT_W(set_payload, "{}");
	EXPECT_EQ(Split(Generate("k")).payload, "{}");
	EXPECT_FALSE(JWT_W(error));
}

TEST_F(WriterTest, UnencodedPayload)
{
	JWT_W(set_alg, "HS256");
	JWT_W(set_b64, false);
	JWT_W(set_payload, "$02 raw");
	const std::string token = Generate("k");
	const size_t a = token.find('.'), b = token.rfind('.');
	EXPECT_EQ(UnB64u(token.substr(0, a)), R"({"alg":"HS256","b64":false,"crit":["b64"]})");
	EXPECT_EQ(token.substr(a + 1, b - a - 1), "$02 raw");
	EXPECT_EQ(UnB64u(token.substr(b + 1)), EvpSign("HS256", "k", token.substr(0, b)));
	EXPECT_FALSE(JWT_W(error));
	// set_b64(true) leaves it unencoded.
	JWT_W(set_b64, true);
	EXPECT_EQ(S(JWT_W(generate, "k", E("ascii"))), token);
}

// A payload given encoded in another form than the one base64url text of its bytes
// (padding, the standard alphabet, stray low bits) is written in that one form: the
// reader takes no other, so the token would never verify.
TEST_F(WriterTest, EncodedPayloadIsWrittenCanonical)
{
	ASSERT_EQ(B64u("text?>"), "dGV4dD8-");
	ASSERT_EQ(B64u("text"), "dGV4dA");
	struct Row {
		const char *name, *given, *written;
	} rows[] = {
	    {"as it should be", "dGV4dD8-", "dGV4dD8-"},
	    {"standard alphabet", "dGV4dD8+", "dGV4dD8-"},
	    {"padded", "dGV4dA==", "dGV4dA"},
	    {"stray bits", "dGV4dF", "dGV4dA"},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		NewTask();
		JWT_W(set_alg, "HS256");
		JWT_W(set_payload_encoded, r.given);
		const std::string token = Generate("k");
		const size_t a = token.find('.'), b = token.find('.', a + 1);
		EXPECT_EQ(token.substr(a + 1, b - a - 1), r.written);
		EXPECT_FALSE(JWT_W(error));
		EXPECT_TRUE(Parse(token) && SetKey("k") && Verify("HS256"));
	}
}

// A raw payload holding a dot would be split there by every reader, its rest taken for
// the signature: such a token is not written, whichever setter brought the payload.
TEST_F(WriterTest, UnencodedPayloadWithADotIsNotWritten)
{
	for (const bool encoded : {false, true}) {
		SCOPED_TRACE(encoded ? "set_payload_encoded" : "set_payload");
		NewTask();
		JWT_W(set_alg, "HS256");
		JWT_W(set_b64, false);
		if (encoded)
			JWT_W(set_payload_encoded, "a.b");
		else
			JWT_W(set_payload, "a.b");
		EXPECT_FALSE(JWT_W(error));
		EXPECT_EQ(JWT_W(generate, "k", E("ascii")), nullptr);
		EXPECT_TRUE(JWT_W(error));
		EXPECT_THAT(Errors(), ElementsAre("JWT get_payload_encoded - bad payload"));
		EXPECT_FALSE(task().failed());
	}
}

// A payload given encoded before set_b64(false) is written raw, as its bytes: bytes that
// no compact token can carry raw are refused, not cut short at a NUL byte.
TEST_F(WriterTest, EncodedPayloadMadeUnencodedLater)
{
	struct Row {
		const char *encoded;
		const char *raw;  // the payload part written, nullptr when refused
	} rows[] = {
	    {"YWJj", "abc"},   {"YS5i", nullptr},  // a.b
	    {"AGFi", nullptr},                     // NUL a b
	    {"YQBi", nullptr},                     // a NUL b
	    {"YWIA", nullptr},                     // a b NUL
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.encoded);
		NewTask();
		JWT_W(set_alg, "HS256");
		JWT_W(set_payload_encoded, r.encoded);
		JWT_W(set_b64, false);
		ASSERT_FALSE(JWT_W(error));
		const char *token = JWT_W(generate, "k", E("ascii"));
		if (r.raw == nullptr) {
			EXPECT_EQ(token, nullptr) << S(token);
			EXPECT_TRUE(JWT_W(error));
			EXPECT_THAT(Errors(), ElementsAre("JWT get_payload_encoded - bad payload"));
			continue;
		}
		ASSERT_NE(token, nullptr);
		const std::string t = token;
		const size_t a = t.find('.'), b = t.find('.', a + 1);
		EXPECT_EQ(t.substr(a + 1, b - a - 1), r.raw);
		EXPECT_EQ(UnB64u(t.substr(b + 1)), EvpSign("HS256", "k", t.substr(0, b)));
	}
}

TEST_F(WriterTest, KindConflicts)
{
	struct Row {
		const char *name;
		std::function<void()> steps;
		std::string error;
	} rows[] = {
	    {"b64 false after typ JWT",
	     [this] {
		     JWT_W(set_typ, "JWT");
		     JWT_W(set_b64, false);
	     },
	     "JWT set_b64 - invalid jwt object"},
	    {"b64 false after a JSON payload",
	     [this] {
		     JWT_W(set_payload, "{}");
		     JWT_W(set_b64, false);
	     },
	     "JWT set_b64 - invalid b64 payload"},
	    {"typ JWT on an unencoded payload",
	     [this] {
		     JWT_W(set_b64, false);
		     JWT_W(set_typ, "application/jwt");
	     },
	     "JWT set_typ - cant have non b64 payload"},
	    {"claim on a JWS",
	     [this] {
		     JWT_W(set_b64, false);
		     JWT_W(set_exp, 5);
	     },
	     "JWT can_set_claim - jws is not jwt"},
	    {"a header turning a JWT into a JWS",
	     [this] {
		     JWT_W(set_sub, "x");
		     JWT_W(set_header, R"({"alg":"none","b64":false})");
	     },
	     "JWT load_header - jws is not jwt"},
	    {"a header turning a JWS into a JWT",
	     [this] {
		     JWT_W(set_header, R"({"alg":"none","b64":false})");
		     JWT_W(set_header, R"({"alg":"none","typ":"JWT"})");
	     },
	     "JWT load_header - jws is not jwt"},
	    {"a JSON payload on a JWS",
	     [this] {
		     JWT_W(set_b64, false);
		     JWT_W(set_payload_encoded, "{\"a\":1}");
	     },
	     "JWT load_payload - attempting to set JWT payload on JWS"},
	    {"an unknown alg", [this] { JWT_W(set_alg, "HS1024"); },
	     "JWT set_alg - invalid algorithm"},
	    {"no alg", [this] { JWT_W(set_alg, nullptr); }, "JWT set_alg - invalid algorithm"},
	    {"header without alg", [this] { JWT_W(set_header, R"({"typ":"JWT"})"); },
	     "JWT set_alg - could not find alg field in the header"},
	    {"header of bad base64", [this] { JWT_W(set_header_encoded, "e30AA"); },
	     "JWT load_header - could not decode header"},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		NewTask();
		r.steps();
		EXPECT_THAT(Errors(), ElementsAre(r.error));
		EXPECT_TRUE(JWT_W(error));
		// Sticky: the next setter and generate do nothing.
		JWT_W(set_alg, "none");
		EXPECT_EQ(JWT_W(generate, "k", E("ascii")), nullptr);
		EXPECT_EQ(Errors().size(), 1u);
		EXPECT_FALSE(task().failed());
	}
}

TEST_F(WriterTest, SigningFailures)
{
	struct Row {
		const char *alg;
		const char *key;
		std::string error;  // prefix of the first record
	} rows[] = {
	    {"HS256", "", "JWT compute_signature - key is empty"},
	    {"HS256", nullptr, "JWT compute_signature - key is empty"},
	    {"RS256", kEc256Private,
	     "JWT rsa_sign: Could not load PRIVATE KEY!  PEM_read_bio_RSA_PRIVKEY FAILED: "},
	    {"ES256", kRsaPrivate, "JWT ecdsa_sign: private key type 6 is not EVP_PKEY_EC (408)"},
	    {"ES256", kEcEncryptedPrivate,
	     "JWT ecdsa_sign: Could not load PRIVATE KEY! PEM_read_bio_PrivateKey FAILED: "},
	    {"ES256", kEc256Public,
	     "JWT ecdsa_sign: Could not load PRIVATE KEY! PEM_read_bio_PrivateKey FAILED: "},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(std::string(r.alg) + " " + S(r.key).substr(0, 30));
		NewTask();
		JWT_W(set_alg, r.alg);
		JWT_W(set_sub, "s");
		EXPECT_EQ(JWT_W(generate, r.key, E("ascii")), nullptr);
		ASSERT_FALSE(Errors().empty());
		EXPECT_EQ(Errors()[0].substr(0, r.error.size()), r.error);
		if (Errors().size() > 1) {
			EXPECT_EQ(Errors().back(), "JWT compute_signature - signature error");
		}
		EXPECT_TRUE(JWT_W(error));
	}
}

TEST_F(WriterTest, GenerateRaw)
{
	JWT_W(set_sub, "discarded");
	JWT_W(set_alg, "HS1");  // an error, discarded too
	const std::string sig = S(JWT_W(generate_raw, "HS256", "data", "k", E("ascii")));
	EXPECT_EQ(UnB64u(sig), EvpSign("HS256", "k", "data"));
	EXPECT_FALSE(JWT_W(error));
	EXPECT_EQ(S(JWT_W(generate_raw, "none", "data", nullptr, E("ascii"))), "");
	EXPECT_EQ(S(JWT_W(generate_raw, "HS256", "data", B64u("k").c_str(), E("base64url"))), sig);
	for (const std::string &alg : AllAlgs()) {
		const KeyPair keys = KeysFor(alg);
		const std::string s =
		    S(JWT_W(generate_raw, alg.c_str(), "data", keys.priv.c_str(), E("ascii")));
		EXPECT_TRUE(EvpVerify(alg, keys.pub, "data", UnB64u(s))) << alg;
	}
	struct Row {
		const char *alg;
		const char *data;
		std::string error;
	} rows[] = {
	    {"", "d", "JWT compute_signature - algorithm is empty"},
	    {"H", "d", "JWT compute_signature - bad alg 'H'"},
	    {"XS256", "d", "JWT compute_signature - bad alg 'XS256'"},
	    {"RS1", "d", "JWT compute_signature: alg RS1 not supported RS algotithm"},
	    {"ES1", "d", "JWT compute_signature: alg ES1 not supported ES algotithm"},
	    {"HS1", "d", "JWT compute_signature: alg HS1 not supported HS algotithm"},
	    {"HS256", nullptr, "JWT compute_signature - no encoded payload"},
	};
	for (const Row &r : rows) {
		NewTask();
		EXPECT_EQ(JWT_W(generate_raw, r.alg, r.data, "k", E("ascii")), nullptr);
		EXPECT_THAT(Errors(), ElementsAre(r.error));
		EXPECT_TRUE(JWT_W(error));
	}
}

TEST_F(WriterTest, ParseAndResign)
{
	const std::string bad = EvpToken("HS256", "wrong", R"({"alg":"HS256","typ":"JWT","x":1})",
					 R"({"sub":"s","n":2})");
	JWT_W(parse, bad.c_str());
	EXPECT_FALSE(JWT_W(error));
	const std::string token = Generate("right");
	const Parts p = Split(token);
	EXPECT_EQ(p.header, R"({"x":1,"alg":"HS256","typ":"JWT"})");
	EXPECT_EQ(p.payload, R"({"n":2,"sub":"s"})");
	EXPECT_TRUE(EvpVerify("HS256", "right", p.input, UnB64u(p.signature)));

	for (const char *t : {"a.b", "", "x"}) {
		NewTask();
		JWT_W(from_string, t);
		EXPECT_TRUE(JWT_W(error)) << t;
		EXPECT_THAT(Errors(), IsEmpty());
	}
	NewTask();
	JWT_W(parse, nullptr);
	EXPECT_TRUE(JWT_W(error));
}

// A workspace too small for the signature fails the task, not the process.
TEST_F(WriterTest, SmallWorkspace)
{
	for (unsigned left : {0u, 16u, 100u, 300u, 600u}) {
		SCOPED_TRACE(left);
		NewTask();
		JWT_W(set_alg, "RS256");
		JWT_W(set_sub, "x");
		task().WsLeave(left);
		EXPECT_EQ(JWT_W(generate, kRsaPrivate, E("ascii")), nullptr);
		EXPECT_TRUE(task().failed());
	}
}

}  // namespace
}  // namespace jwt_test
