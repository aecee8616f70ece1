// Claim getters: typed ones with their cache, generic ones by name or number, the token
// they read and what they record.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "cwt_fixture.h"

namespace cwt_test {
namespace {

// Wraps the getters as plain calls on one request, turning a NULL string into "(null)" so that
// results compare as text. The tests import unsigned tokens, since reading claims needs no
// verification, and then read them through typed getters or by name or number. A failure is looked
// for in three places: the neutral value returned, the last log record and get_error. Errors
// outlive the call that caused them, so the order of imports, reads and get_error calls matters.
struct Getters {
	Req &req;
	// Fits any argument struct with priv_task and the `from` pair; zeroing it leaves the other
	// optional arguments marked as not given.
	template <class Arg>
	Arg Args(const char *from)
	{
		Arg a = {};
		a.priv_task = req.Slot();
		Req::SetFrom(a, from);
		return a;
	}
	std::string Iss(const char *from = kNoArg)
	{
		auto a = Args<zmod_get_iss_arg>(from);
		const char *s = Cwt().Fn<td_cwt_get_iss>("get_iss")(req.ctx(), &a);
		return s == nullptr ? "(null)" : s;
	}
	double Exp(const char *from = kNoArg)
	{
		auto a = Args<zmod_get_exp_arg>(from);
		return Cwt().Fn<td_cwt_get_exp>("get_exp")(req.ctx(), &a);
	}
	ZCL_BLOB Cti()
	{
		auto a = Args<zmod_get_cti_arg>(kNoArg);
		return Cwt().Fn<td_cwt_get_cti>("get_cti")(req.ctx(), &a);
	}
	long Catv()
	{
		auto a = Args<zmod_get_catv_arg>(kNoArg);
		return Cwt().Fn<td_cwt_get_catv>("get_catv")(req.ctx(), &a);
	}
	// kNoArg is recognised by its address, not its text, so a null name still counts as given. A
	// key of 0 counts as given too, which lets the tests tell a bad argument from a missing one.
	template <class Arg>
	Arg Generic(const char *name, std::optional<long> key, const char *from)
	{
		auto a = Args<Arg>(from);
		a.valid_name = name != kNoArg;
		a.name = name == kNoArg ? nullptr : name;
		a.valid_key = key.has_value();
		a.key = key.value_or(0);
		return a;
	}
	std::string String(const char *name, std::optional<long> key = {},
			   const char *from = kNoArg)
	{
		auto a = Generic<zmod_get_claim_string_arg>(name, key, from);
		const char *s =
		    Cwt().Fn<td_cwt_get_claim_string>("get_claim_string")(req.ctx(), &a);
		return s == nullptr ? "(null)" : s;
	}
	long Int(const char *name, std::optional<long> key = {})
	{
		auto a = Generic<zmod_get_claim_int_arg>(name, key, kNoArg);
		return Cwt().Fn<td_cwt_get_claim_int>("get_claim_int")(req.ctx(), &a);
	}
	double Time(const char *name, std::optional<long> key = {})
	{
		auto a = Generic<zmod_get_claim_time_arg>(name, key, kNoArg);
		return Cwt().Fn<td_cwt_get_claim_time>("get_claim_time")(req.ctx(), &a);
	}
	ZCL_BLOB Blob(const char *name, std::optional<long> key = {})
	{
		auto a = Generic<zmod_get_claim_blob_arg>(name, key, kNoArg);
		return Cwt().Fn<td_cwt_get_claim_blob>("get_claim_blob")(req.ctx(), &a);
	}
};

// Holds a repeated key, values of the wrong type, a text key and a key past 32 bits. 4294967297 is
// 2^32 + 1, so a key cut to 32 bits would be mistaken for claim 1.
const std::string kClaims = M({
    {I(1), T("issuer")},
    {I(1), T("second issuer")},
    {I(3), A({T("a"), T("b")})},
    {I(4), I(1700000100)},
    {I(5), std::string("\xf9\x7c\x00", 3)},  // +infinity, half precision
    {I(6), T("yesterday")},
    {I(7), B(std::string("\x0b\x00\x71", 3))},
    {I(-1), I(-77)},
    {I(310), I(1)},
    {I(2), T(std::string("su\0b", 4))},
    {T("name"), T("text-keyed")},
    {I(4294967297), T("past 32 bits")},
});

TEST(CwtGetters, Claims)
{
	Prog prog;
	ASSERT_EQ(prog.Load(), 0);
	Req req(prog);
	Getters g{req};
	ASSERT_TRUE(req.Import(Unsigned(kClaims)));
	// The first of a repeated claim.
	EXPECT_EQ(g.Iss(), "issuer");
	// The typed getter, the name and the number 4 must all reach the same claim.
	EXPECT_EQ(g.Exp(), 1700000100.0);
	EXPECT_EQ(g.Time("exp"), 1700000100.0);
	EXPECT_EQ(g.Time(kNoArg, 4), 1700000100.0);
	// Getters do not validate.
	EXPECT_EQ(g.Time("nbf"), INFINITY);
	EXPECT_EQ(g.Int(kNoArg, -1), -77);
	EXPECT_EQ(g.Catv(), 1);
	EXPECT_EQ(g.Int("catv"), 1);
	// A text copy ends at a NUL inside the claim.
	EXPECT_EQ(g.String("sub"), "su");
	ZCL_BLOB cti = g.Cti();
	ASSERT_NE(cti, nullptr);
	// The claim has a zero byte in the middle, so its length has to come from the blob. Asserting
	// it first also keeps the three-byte read below within bounds.
	ASSERT_EQ(cti->len, 3);
	EXPECT_EQ(std::string(static_cast<const char *>(cti->priv), 3),
		  std::string("\x0b\x00\x71", 3));
	// Equal pointers show that the typed and the generic getter hand out the same bytes, not a
	// copy each.
	EXPECT_EQ(g.Blob(kNoArg, 7)->priv, cti->priv);
	// Successful reads leave neither a log record nor a token error behind.
	EXPECT_TRUE(req.Errors().empty());
	EXPECT_EQ(req.Error(), "(null)");
	EXPECT_FALSE(req.task.failed());
}

TEST(CwtGetters, Failures)
{
	Prog prog;
	ASSERT_EQ(prog.Load(), 0);
	Req req(prog);
	Getters g{req};
	// Named so that its claims can still be asked for by provenance after the rows have imported
	// their own tokens.
	ASSERT_TRUE(req.Import(Unsigned(kClaims), "t"));
	// Bad name or key arguments and an unknown provenance are only logged, so their token_error is
	// null. Claim failures and malformed provenance must also show up in get_error.
	struct Row {
		const char *what;
		std::function<bool()> call;  // true when the neutral value came back
		const char *log;
		const char *token_error;  // get_error without from afterwards
	} rows[] = {
	    {"iat is text", [&] { return g.Time("iat") == 0.0; },
	     "cwt.get_claim_time: Wrong CBOR type for claim", "Wrong CBOR type for claim"},
	    {"aud is an array", [&] { return g.String("aud") == "(null)"; },
	     "cwt.get_claim_string: Wrong CBOR type for claim", "Wrong CBOR type for claim"},
	    {"no claim 999", [&] { return g.Int(kNoArg, 999) == 0; },
	     "cwt.get_claim_int: CWT claim not found", "CWT claim not found"},
	    {"name and key", [&] { return g.Time("exp", 4) == 0.0; },
	     "cwt.get_claim_time: Cannot have both claim name and key arguments", nullptr},
	    {"neither", [&] { return g.Blob(kNoArg) == nullptr; },
	     "cwt.get_claim_blob: Missing both claim name and key arguments", nullptr},
	    {"key 0", [&] { return g.Int(kNoArg, 0) == 0; },
	     "cwt.get_claim_int: Invalid key argument", nullptr},
	    {"key past 32 bits", [&] { return g.String(kNoArg, 4294967297) == "(null)"; },
	     "cwt.get_claim_string: Invalid key argument", nullptr},
	    {"key below 32 bits", [&] { return g.Int(kNoArg, -2147483649L) == 0; },
	     "cwt.get_claim_int: Invalid key argument", nullptr},
	    {"key at the 32-bit edge", [&] { return g.Int(kNoArg, 2147483647) == 0; },
	     "cwt.get_claim_int: CWT claim not found", "CWT claim not found"},
	    {"key one past the 32-bit edge", [&] { return g.Int(kNoArg, 2147483648L) == 0; },
	     "cwt.get_claim_int: Invalid key argument", nullptr},
	    {"key at the low 32-bit edge", [&] { return g.Int(kNoArg, -2147483648L) == 0; },
	     "cwt.get_claim_int: CWT claim not found", "CWT claim not found"},
	    {"empty name", [&] { return g.String("") == "(null)"; },
	     "cwt.get_claim_string: Invalid name argument", nullptr},
	    {"NULL name", [&] { return g.String(nullptr) == "(null)"; },
	     "cwt.get_claim_string: Invalid name argument", nullptr},
	    {"unknown name", [&] { return g.String("foo") == "(null)"; },
	     "cwt.get_claim_string: Unknown claim name", nullptr},
	    {"names are case-sensitive", [&] { return g.String("ISS") == "(null)"; },
	     "cwt.get_claim_string: Unknown claim name", nullptr},
	    {"names are not trimmed", [&] { return g.String("aud ") == "(null)"; },
	     "cwt.get_claim_string: Unknown claim name", nullptr},
	    {"no such provenance", [&] { return g.Iss("u") == "(null)"; },
	     "cwt.get_iss: Could not find CWT", nullptr},
	    {"bad provenance", [&] { return g.Iss("a b") == "(null)"; },
	     "cwt.get_iss: Invalid token provenance syntax", "Invalid token provenance syntax"},
	    {"empty provenance", [&] { return g.String("iss", {}, "") == "(null)"; },
	     "cwt.get_claim_string: Empty token provenance", "Empty token provenance"},
	};
	// The key rows pin both ends of the range: 2147483647 and -2147483648 get as far as the lookup
	// and are merely not found, while one step further out, or 0, is refused as an argument.
	for (const Row &row : rows) {
		SCOPED_TRACE(row.what);
		// Each row adds an empty token, r0, r1 and so on, yet getters without `from` go on reading
		// "t". Were the newest token read instead, the iat row would report a missing claim, not a
		// wrong type.
		ASSERT_TRUE(
		    req.Import(Unsigned(M({})), req.Keep("r" + std::to_string(&row - rows))));
		EXPECT_EQ(req.Error(), "(null)");  // the import cleared what the last row left
		EXPECT_TRUE(row.call());
		EXPECT_EQ(req.LastError(), row.log);
		EXPECT_EQ(req.Error(), row.token_error ? row.token_error : "(null)");
		EXPECT_FALSE(req.task.failed());
	}
	// The named token's claims, read by provenance.
	EXPECT_EQ(g.String("iss", {}, "t"), "issuer");
	// r0 is the empty token of the first row. The failed read is recorded on that token, where
	// get_error finds it by the same provenance.
	EXPECT_EQ(g.String("iss", {}, "r0"), "(null)");
	EXPECT_EQ(req.Error("r0"), "CWT claim not found");
}

// A blob is read in place, so a claim changed under the module shows what was cached.
TEST(CwtGetters, TypedGettersCacheWhatTheyRead)
{
	Prog prog;
	ASSERT_EQ(prog.Load(), 0);
	Req req(prog);
	Getters g{req};
	std::string bytes = Unsigned(M({{I(4), I(1700000100)}, {I(1), T("me")}}));
	// Made by hand because Req::Import would copy the bytes, and the edits below would then miss
	// what the module reads. `bytes` must not be resized while the blob points into it.
	struct zmod_priv blob = {bytes.data(), static_cast<long>(bytes.size()), nullptr};
	zmod_import_cwt_arg a = {};
	a.priv_task = req.Slot();
	a.valid_cbor = 1;
	a.cbor = &blob;
	ASSERT_EQ(Cwt().Fn<td_cwt_import_cwt>("import_cwt")(req.ctx(), &a), 1u);
	// These first reads fill the caches, so they have to come before the bytes are changed.
	EXPECT_EQ(g.Exp(), 1700000100.0);
	EXPECT_EQ(g.Iss(), "me");
	const size_t at = bytes.find(I(1700000100));
	ASSERT_NE(at, std::string::npos);
	// The integer is encoded as a head byte and four big-endian bytes, so offset 4 is the lowest
	// one. Raising it from 0x64 to 0x65 gives 1700000101 without a carry.
	bytes[at + 4] = static_cast<char>(bytes[at + 4] + 1);
	bytes[bytes.find("me")] = 'w';
	// The typed getters still return the old values, while the generic ones below decode the claim
	// again and see the edits.
	EXPECT_EQ(g.Exp(), 1700000100.0);
	EXPECT_EQ(g.Iss(), "me");
	EXPECT_EQ(g.Time("exp"), 1700000101.0);
	EXPECT_EQ(g.String("iss"), "we");
	EXPECT_TRUE(req.Errors().empty());
}

TEST(CwtGetters, WithoutAnyToken)
{
	Prog prog;
	ASSERT_EQ(prog.Load(), 0);
	Req req(prog);
	Getters g{req};
	EXPECT_EQ(g.Iss(), "(null)");
	EXPECT_EQ(req.LastError(), "cwt.get_iss: Could not find CWT");
	EXPECT_EQ(g.Catv(), 0);
	EXPECT_EQ(req.LastError(), "cwt.get_catv: Could not find CWT");
	// The error can be read even though the request has no token to attach it to.
	EXPECT_EQ(req.Error(), "Could not find CWT");
	EXPECT_FALSE(req.task.failed());
}

TEST(CwtGetters, OutOfWorkspaceIsLoggedOnly)
{
	Prog prog;
	ASSERT_EQ(prog.Load(), 0);
	Req req(prog);
	Getters g{req};
	// The issuer is long enough that its text copy cannot fit in the eight bytes left below, while
	// the cti is a single byte.
	ASSERT_TRUE(req.Import(Unsigned(M({{I(1), T(std::string(200, 'i'))}, {I(7), B("c")}}))));
	req.task.WsLeave(8);
	EXPECT_EQ(g.Iss(), "(null)");
	EXPECT_EQ(req.LastError(), "cwt.get_iss: Out of workspace");
	// With nothing left, even the one-byte cti cannot be returned, so get_cti needs some workspace
	// of its own.
	req.task.WsLeave(0);
	EXPECT_EQ(g.Cti(), nullptr);
	EXPECT_EQ(req.LastError(), "cwt.get_cti: Out of workspace");
	EXPECT_EQ(req.Error(), "Out of workspace");
	// Running out of workspace in a getter costs only that result; the task itself carries on.
	EXPECT_FALSE(req.task.failed());
}

}  // namespace
}  // namespace cwt_test
