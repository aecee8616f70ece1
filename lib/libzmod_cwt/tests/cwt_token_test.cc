// Token import and the registered claims: what import_cwt takes, and how validate (not
// strict) and accept (strict, after verification) judge each claim.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "cwt_fixture.h"

namespace cwt_test {
namespace {

// Encodes a CBOR single-precision float: the initial byte 0xfa, then the four IEEE 754 bytes,
// highest first. The shifts run 24, 16, 8, 0, so the result does not depend on the host's byte
// order: 1.0f is 3f800000 and gives fa 3f 80 00 00.
std::string F32(float f)
{
	uint32_t u;
	memcpy(&u, &f, 4);
	std::string s = "\xfa";
	for (int i = 3; i >= 0; i--)
		s += static_cast<char>(u >> (8 * i));
	return s;
}
// The double-precision counterpart of F32: the initial byte 0xfb and eight bytes, highest first,
// with shifts from 56 down to 0.
std::string F64(double d)
{
	uint64_t u;
	memcpy(&u, &d, 8);
	std::string s = "\xfb";
	for (int i = 7; i >= 0; i--)
		s += static_cast<char>(u >> (8 * i));
	return s;
}

// No keys are loaded and the signatures are the plain text "s", so a row that imports shows that
// import_cwt checks the structure and leaves the signature to verify.
TEST(CwtImport, Shapes)
{
	const std::string claims = M({{I(1), T("me")}});
	const std::string sign1 = Unsigned(claims);
	// The four members of a COSE_Sign1 without their tag: protected header as a byte string,
	// unprotected header, payload, signature. Inside tag 61 this must still be refused, since the
	// COSE tag is what tells the kinds of message apart.
	const std::string body = A({B(M({{I(1), I(-7)}})), M({}), B(claims), B("s")});
	// In the rows tag 61 is CWT, 18 is COSE_Sign1, 16 is COSE_Encrypt0 and 55799 is self-described
	// CBOR. Claim keys may be integers or text; the row with a good key before the array key shows
	// that the check goes past the first entry. An encrypted payload is not looked into.
	struct Row {
		const char *what;
		std::string bytes;
		const char *error;  // "" when imported
	} rows[] = {
	    {"CWT tag around COSE_Sign1", Tag(61, sign1), ""},
	    {"bare COSE_Sign1", sign1, ""},
	    {"CWT tag around an untagged array", Tag(61, body), "Missing COSE tag"},
	    {"self-describe tag around COSE_Sign1", Tag(55799, sign1), "Unknown COSE tag"},
	    {"CWT tag twice", Tag(61, Tag(61, sign1)), "Unknown COSE tag"},
	    {"two items", sign1 + I(1), "Unexpected CBOR sequence for CWT"},
	    {"payload an array", Tag(18, A({B(""), M({}), B(A({})), B("s")})),
	     "Unexpected CBOR type for claims"},
	    {"payload empty", Tag(18, A({B(""), M({}), B(""), B("s")})),
	     "Unexpected CBOR type for claims"},
	    {"payload a map and more", Tag(18, A({B(""), M({}), B(M({}) + I(1)), B("s")})),
	     "Unexpected CBOR sequence for claims"},
	    {"byte-string claim key", Unsigned(M({{B("k"), I(1)}})),
	     "Invalid CBOR type for claim identifier"},
	    {"array claim key after a good one", Unsigned(M({{I(1), T("a")}, {A({}), I(1)}})),
	     "Invalid CBOR type for claim identifier"},
	    {"text claim key", Unsigned(M({{T("exp"), T("soon")}})), ""},
	    {"COSE_Encrypt0", Tag(16, A({B(""), M({}), B("\x01\x02")})), ""},
	    {"COSE_Encrypt0 in the CWT tag", Tag(61, Tag(16, A({B(""), M({}), B("x")}))), ""},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.what);
		Prog prog;
		ASSERT_EQ(prog.Load(), 0);
		Req req(prog);
		EXPECT_EQ(req.Import(row.bytes), *row.error == '\0');
		if (*row.error == '\0') {
			EXPECT_EQ(req.Error(), "(null)");
			EXPECT_TRUE(req.Errors().empty());
		} else {
			// The refusal has to show up twice with the same text: bare from get_error, and in the
			// log behind the method's name.
			EXPECT_EQ(req.Error(), row.error);
			EXPECT_EQ(req.LastError(), std::string("cwt.import_cwt: ") + row.error);
		}
		// A refused token is an ordinary false result for the caller; the task itself goes on.
		EXPECT_FALSE(req.task.failed());
	}
}

// Each claims map as validate and as accept judge it, with an HMAC key that signs them.
TEST(CwtClaims, RegisteredClaims)
{
	const double t = kArrival;
	const float inf = INFINITY;
	// Both time limits are inclusive and widened by the skew: with 60 seconds, exp = t - 60 passes
	// and t - 61 is expired, while nbf = t + 60 passes and t + 61 is too early. NaN has rows of
	// its own because it compares false with every number. The half-precision bytes f9 3c 00 are
	// 1.0, long past; their length is given because the last one is zero.
	struct Row {
		const char *what;
		std::string claims;
		std::optional<double> skew;
		const char *validate;  // "" passes
		// The two differ on claims the module does not know: validate passes over them, accept
		// refuses them. A text key "exp" counts as unknown, not as claim 4, so its long past value
		// does not make validate fail.
		const char *accept;    // "" passes; nullptr: as validate
	} rows[] = {
	    {"exp at the arrival", M({{I(4), I(t)}}), {}, "", nullptr},
	    {"exp one second before", M({{I(4), I(t - 1)}}), {}, "CWT token expired", nullptr},
	    {"exp at the skew", M({{I(4), I(t - 60)}}), 60.0, "", nullptr},
	    {"exp past the skew", M({{I(4), I(t - 61)}}), 60.0, "CWT token expired", nullptr},
	    {"exp a double", M({{I(4), F64(1.7e9)}}), {}, "", nullptr},
	    {"exp a float", M({{I(4), F32(1.7e9f)}}), {}, "", nullptr},
	    {"exp a half-precision float",
	     M({{I(4), std::string("\xf9\x3c\x00", 3)}}),
	     {},
	     "CWT token expired",
	     nullptr},
	    {"exp text digits",
	     M({{I(4), T("1700000000")}}),
	     {},
	     "Invalid CBOR type for expiration time claim (exp)",
	     nullptr},
	    {"exp infinite",
	     M({{I(4), F32(inf)}}),
	     {},
	     "Invalid value for expiration time claim (exp)",
	     nullptr},
	    {"exp NaN",
	     M({{I(4), F64(NAN)}}),
	     {},
	     "Invalid value for expiration time claim (exp)",
	     nullptr},
	    {"nbf at the arrival", M({{I(5), I(t)}}), {}, "", nullptr},
	    {"nbf one second after",
	     M({{I(5), I(t + 1)}}),
	     {},
	     "CWT token not ready to use",
	     nullptr},
	    {"nbf at the skew", M({{I(5), I(t + 60)}}), 60.0, "", nullptr},
	    {"nbf past the skew", M({{I(5), I(t + 61)}}), 60.0, "CWT token not ready to use",
	     nullptr},
	    {"nbf a byte string",
	     M({{I(5), B("1")}}),
	     {},
	     "Invalid CBOR type for not before claim (nbf)",
	     nullptr},
	    {"nbf minus infinity",
	     M({{I(5), F64(-INFINITY)}}),
	     {},
	     "Invalid value for not before claim (nbf)",
	     nullptr},
	    {"iat far in the future", M({{I(6), I(t + 1e6)}}), {}, "", nullptr},
	    {"iat null",
	     M({{I(6), kNull}}),
	     {},
	     "Invalid CBOR type for issued at claim (iat)",
	     nullptr},
	    {"iat NaN",
	     M({{I(6), F32(NAN)}}),
	     {},
	     "Invalid value for issued at claim (iat)",
	     nullptr},
	    {"iss an integer",
	     M({{I(1), I(7)}}),
	     {},
	     "Invalid CBOR type for issuer claim (iss)",
	     nullptr},
	    {"sub a byte string",
	     M({{I(2), B("x")}}),
	     {},
	     "Invalid CBOR type for subject claim (sub)",
	     nullptr},
	    {"aud a text", M({{I(3), T("x")}}), {}, "", nullptr},
	    {"aud an empty array", M({{I(3), A({})}}), {}, "", nullptr},
	    {"aud texts", M({{I(3), A({T("a"), T("b")})}}), {}, "", nullptr},
	    {"aud text and integer",
	     M({{I(3), A({T("a"), I(1)})}}),
	     {},
	     "Invalid CBOR type for audience claim (aud)",
	     nullptr},
	    {"aud a map",
	     M({{I(3), M({})}}),
	     {},
	     "Invalid CBOR type for audience claim (aud)",
	     nullptr},
	    {"cti bytes", M({{I(7), B("\x0b\x71")}}), {}, "", nullptr},
	    {"cti text",
	     M({{I(7), T("id")}}),
	     {},
	     "Invalid CBOR type for CWT ID claim (cti)",
	     nullptr},
	    {"map order decides",
	     M({{I(4), I(t - 10)}, {I(1), I(7)}}),
	     {},
	     "CWT token expired",
	     nullptr},
	    {"map order decides, reversed",
	     M({{I(1), I(7)}, {I(4), I(t - 10)}}),
	     {},
	     "Invalid CBOR type for issuer claim (iss)",
	     nullptr},
	    {"a repeated claim is judged twice",
	     M({{I(1), T("a")}, {I(1), I(7)}}),
	     {},
	     "Invalid CBOR type for issuer claim (iss)",
	     nullptr},
	    {"claim 8", M({{I(8), I(1)}}), {}, "", "Unknown CWT claim"},
	    {"claim 314", M({{I(314), I(1)}}), {}, "", "Unknown CWT claim"},
	    {"negative claim", M({{I(-1), I(1)}}), {}, "", "Unknown CWT claim"},
	    {"text-keyed exp, expired", M({{T("exp"), I(1)}}), {}, "", "Unknown CWT string claim"},
	    {"empty claims", M({}), {}, "", nullptr},
	};
	const TestKey key = MakeKey(COSE_ALG_HMAC256);
	for (const Row &row : rows) {
		SCOPED_TRACE(row.what);
		Prog prog({key.Map("hk")});
		ASSERT_EQ(prog.Load(), 0);
		Req req(prog);
		ASSERT_TRUE(req.Import(Signed(key, "hk", row.claims)));
		// Runs before any verification, so the outcome comes from the claims alone.
		EXPECT_EQ(req.Validate(row.skew), *row.validate == '\0');
		EXPECT_EQ(req.Error(), *row.validate ? row.validate : "(null)");
		if (*row.validate) {
			EXPECT_EQ(req.LastError(), std::string("cwt.validate: ") + row.validate);
		}
		const char *accept = row.accept ? row.accept : row.validate;
		// Judges the same Req again, so accept must replace what validate recorded: for claim 8
		// the error goes from "(null)" to "Unknown CWT claim".
		EXPECT_EQ(req.Accept(row.skew), *accept == '\0');
		EXPECT_EQ(req.Error(), *accept ? accept : "(null)");
		if (*accept) {
			EXPECT_EQ(req.LastError(), std::string("cwt.accept: ") + accept);
		}
		EXPECT_FALSE(req.task.failed());
	}
}

TEST(CwtClaims, SkewOutsideItsRangeCountsAsNone)
{
	const std::string token = Unsigned(M({{I(4), I(kArrival - 1)}}));
	// None of these may widen the limit: an infinite skew taken at its word would let a token of
	// any age pass. The expiry one second back therefore stays expired, until a skew of 1.0 brings
	// it exactly to the inclusive limit.
	for (double skew : {-5.0, 0.0, double(INFINITY), double(NAN)}) {
		SCOPED_TRACE(skew);
		Prog prog;
		ASSERT_EQ(prog.Load(), 0);
		Req req(prog);
		ASSERT_TRUE(req.Import(token));
		EXPECT_FALSE(req.Validate(skew));
		EXPECT_EQ(req.Error(), "CWT token expired");
		EXPECT_TRUE(req.Validate(1.0));
	}
}

TEST(CwtClaims, TimesAreJudgedAtArrival)
{
	Prog prog;
	ASSERT_EQ(prog.Load(), 0);
	Req req(prog);
	const double exp = kArrival + 1;
	// The clock now stands two seconds past exp, yet validate passes because it compares with
	// t_first. Only moving t_first to exp + 1 makes the token expire, so a long-running request
	// does not lose its token on the way.
	req.task.SetNow(exp + 2);
	ASSERT_TRUE(req.Import(Unsigned(M({{I(4), I(exp)}}))));
	EXPECT_TRUE(req.Validate());
	req.task.request()->t_first = exp + 1;
	EXPECT_FALSE(req.Validate());
}

TEST(CwtClaims, EncryptedTokenImportsButIsNeverJudgedGood)
{
	const TestKey key = MakeKey(COSE_ALG_HMAC256);
	Prog prog({key.Map("hk")});
	ASSERT_EQ(prog.Load(), 0);
	Req req(prog);
	// The unprotected header names the loaded key "hk", and the three members form a well-shaped
	// COSE_Encrypt0. The import therefore succeeds, and the refusals below come from the
	// encryption, not from the shape.
	ASSERT_TRUE(req.Import(Tag(16, A({B(M({{I(1), I(1)}})), M({{I(4), B("hk")}}), B("ct")}))));
	EXPECT_FALSE(req.Validate());
	EXPECT_EQ(req.Error(), "Encrypted CWT cannot be validated");
	EXPECT_FALSE(req.Verify());
	EXPECT_FALSE(req.Accept());
	zmod_get_claim_int_arg a = {};
	a.priv_task = req.Slot();
	// Asks for claim 4 by its integer key. The claims lie inside the ciphertext, so the getter
	// logs that it found none and returns 0.
	a.valid_key = 1;
	a.key = 4;
	EXPECT_EQ(Cwt().Fn<td_cwt_get_claim_int>("get_claim_int")(req.ctx(), &a), 0);
	EXPECT_EQ(req.LastError(), "cwt.get_claim_int: CWT claim not found");
}

}  // namespace
}  // namespace cwt_test
