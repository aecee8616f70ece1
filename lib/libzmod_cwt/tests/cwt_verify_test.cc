// verify, validate and accept over a wallet: every algorithm, wallets of several
// tokens, provenances, the test-mode dumps and the collect buffer's overflow.
#include <gtest/gtest.h>

#include <functional>

#include "cwt_fixture.h"

namespace cwt_test {
namespace {

// Passes validate and accept alike: iss is a text, and exp lies 60 seconds after the arrival.
const std::string kGood = M({{I(1), T("me")}, {I(4), I(kArrival + 60)}});
// Expired by exactly 60 seconds, so a skew of 60.0 lets it pass again; the wallet test below
// relies on that.
const std::string kExpired = M({{I(4), I(kArrival - 60)}});
// A token with empty claims built by Unsigned. It serves the rows where a provenance finds no
// token, so its signature is not reached.
std::string SignedToken()
{
	return Unsigned(M({}));
}

// The token with its signature's (or tag's) last byte changed.
std::string Tampered(std::string token)
{
	// The signature is the token's last member, so changing one bit of the last byte leaves
	// lengths and CBOR structure as they were: the token imports, and only verification can tell
	// the difference.
	token.back() = static_cast<char>(token.back() ^ 1);
	return token;
}

// Resets the parameters first, so that off means the reset state and on adds a single bit to it.
// Bit n sits in byte n / 8 under the mask 1 << (n % 8): n = 10 would be byte 1, mask 0x04. The
// setting outlives the call, so a test that turns it on has to turn it off again.
void TestMode(bool on)
{
	zt::host::ResetParams();
	if (on)
		cache_param->debug_bits[DBG_ZTC_MODE / 8] |=
		    static_cast<unsigned char>(1u << (DBG_ZTC_MODE % 8));
}

TEST(CwtVerify, EveryAlgorithm)
{
	for (cose_alg alg : kAllAlgs) {
		SCOPED_TRACE(alg);
		TestKey key = MakeKey(alg);
		Prog prog({key.Map("kid1")});
		ASSERT_EQ(prog.Load(), 0);
		{
			Req req(prog);
			ASSERT_TRUE(req.Import(Tag(61, Signed(key, "kid1", kGood))));
			EXPECT_TRUE(req.Verify()) << req.Error();
			EXPECT_TRUE(req.Accept()) << req.Error();
			EXPECT_EQ(req.Error(), "(null)");
		}
		{
			Req req(prog);
			ASSERT_TRUE(req.Import(Tampered(Signed(key, "kid1", kGood))));
			EXPECT_FALSE(req.Verify());
			// The text may differ between algorithms, so the test asks only that there is one,
			// that the log carries it, and that accept later reports the same.
			const std::string err = req.Error();
			EXPECT_NE(err, "(null)");
			EXPECT_EQ(req.LastError(), "cwt.verify: " + err);
			EXPECT_FALSE(req.Accept());
			EXPECT_EQ(req.Error(), err);
			// Still passes, because validate does not look at the signature.
			EXPECT_TRUE(req.Validate());
		}
		{
			Req req(prog);
			ASSERT_TRUE(req.Import(Signed(key, "other", kGood)));
			EXPECT_FALSE(req.Verify());
			EXPECT_EQ(req.Error(), "Could not find a COSE key");
			EXPECT_TRUE(req.Validate());
			EXPECT_FALSE(req.Accept());
			EXPECT_EQ(req.LastError(), "cwt.accept: Could not find a COSE key");
		}
		{
			// Signed well, but its claims fail: accept judges them after the signature.
			Req req(prog);
			ASSERT_TRUE(req.Import(Signed(key, "kid1", kExpired)));
			EXPECT_TRUE(req.Verify());
			EXPECT_FALSE(req.Accept());
			EXPECT_EQ(req.Error(), "CWT token expired");
		}
		FreeKey(key);
	}
}

TEST(CwtVerify, WalletsOfSeveralTokens)
{
	TestKey key = MakeKey(COSE_ALG_ES256);
	Prog prog({key.Map("k")});
	ASSERT_EQ(prog.Load(), 0);
	const std::string good = Signed(key, "k", kGood);
	const std::string bad = Tampered(good);
	const std::string expired = Signed(key, "k", kExpired);
	{
		// verify stops at the first failing token; accept passes on one good one.
		Req req(prog);
		ASSERT_TRUE(req.Import(good, "a"));
		ASSERT_TRUE(req.Import(bad, "b"));
		ASSERT_TRUE(req.Import(bad, "c"));
		// Tokens are taken in import order: "a" verifies, "b" fails, and "c" is not reached, so it
		// has no error and one line is logged.
		EXPECT_FALSE(req.Verify());
		const std::string b_err = req.Error("b");
		EXPECT_NE(b_err, "(null)");
		EXPECT_EQ(req.Error("c"), "(null)");
		EXPECT_EQ(req.Errors().size(), 1u);
		// Judging "a" alone clears the error kept for "b" as well.
		EXPECT_TRUE(req.Verify("a"));
		EXPECT_EQ(req.Error("b"), "(null)");
		// The good "a" comes first, yet "b" and "c" end up with errors: accept goes on through the
		// whole wallet instead of stopping at its first success.
		EXPECT_TRUE(req.Accept());
		EXPECT_EQ(req.Error("a"), "(null)");
		EXPECT_EQ(req.Error("b"), b_err);
		EXPECT_EQ(req.Error("c"), b_err);
	}
	{
		// Two failing tokens: the first one's text decides, each keeps its own.
		Req req(prog);
		ASSERT_TRUE(req.Import(Unsigned(M({{I(1), I(1)}}), "nokey"), "a"));
		ASSERT_TRUE(req.Import(expired, "b"));
		EXPECT_FALSE(req.Validate());
		EXPECT_EQ(req.LastError(),
			  "cwt.validate: Invalid CBOR type for issuer claim (iss)");
		EXPECT_EQ(req.Error("a"), "Invalid CBOR type for issuer claim (iss)");
		EXPECT_EQ(req.Error("b"), "CWT token expired");
		EXPECT_FALSE(req.Validate({}, {}, "b"));
		EXPECT_EQ(req.LastError(), "cwt.validate: CWT token expired");
		EXPECT_EQ(req.Error("a"), "(null)");
		// A larger skew afterwards: the tokens stayed.
		EXPECT_TRUE(req.Validate(60.0, {}, "b"));
		// Accept needs the signature before the claims, so "a" now fails for want of a key, where
		// validate had complained of its iss.
		EXPECT_FALSE(req.Accept());
		EXPECT_EQ(req.LastError(), "cwt.accept: Could not find a COSE key");
	}
	{
		// The CAT header token and a named one take part alike.
		Req req(prog);
		req.task.req().Add("CTA-Common-Access-Token: " + B64u(bad));
		ASSERT_TRUE(req.ImportCat());
		ASSERT_TRUE(req.Import(good, "q"));
		EXPECT_FALSE(req.Verify());
		EXPECT_TRUE(req.Verify("q"));
		EXPECT_TRUE(req.Accept());
		// A token from the header is filed under the provenance "cat-hdr". Its failure stays on
		// record although accept passed thanks to "q".
		EXPECT_NE(req.Error("cat-hdr"), "(null)");
	}
	FreeKey(key);
}

TEST(CwtVerify, NothingToJudge)
{
	Prog prog;
	ASSERT_EQ(prog.Load(), 0);
	// The text of what, up to its comma, must be the method's name: the loop cuts "verify" out of
	// "verify, empty wallet" to build "cwt.verify: " and puts the recorded error behind it. A new
	// row has to keep that form.
	struct Row {
		const char *what;
		std::function<bool(Req &)> call;
		const char *error;
	} rows[] = {
	    {"verify, empty wallet", [](Req &r) { return r.Verify(); },
	     "cwt.verify: Could not find CWT to verify"},
	    {"validate, empty wallet", [](Req &r) { return r.Validate(); },
	     "cwt.validate: Could not find CWT to validate"},
	    {"accept, empty wallet", [](Req &r) { return r.Accept(); },
	     "cwt.accept: Could not find CWT to validate"},
	    {"verify, no such provenance",
	     [](Req &r) { return r.Import(SignedToken(), "a") && r.Verify("b"); },
	     "cwt.verify: Could not find CWT to verify"},
	    {"validate, no such provenance",
	     [](Req &r) { return r.Import(SignedToken(), "a") && r.Validate({}, {}, "b"); },
	     "cwt.validate: Could not find CWT to validate"},
	    {"verify, bad provenance", [](Req &r) { return r.Verify("a b"); },
	     "cwt.verify: Invalid token provenance syntax"},
	    {"validate, empty provenance", [](Req &r) { return r.Validate({}, {}, ""); },
	     "cwt.validate: Empty token provenance"},
	    {"validate, NULL provenance", [](Req &r) { return r.Validate({}, {}, nullptr); },
	     "cwt.validate: Null token provenance"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.what);
		Req req(prog);
		EXPECT_FALSE(row.call(req));
		EXPECT_EQ(req.LastError(), row.error);
		EXPECT_EQ("cwt." +
			      std::string(row.what).substr(0, std::string(row.what).find(',')) +
			      ": " + req.Error(),
			  row.error);
		EXPECT_FALSE(req.task.failed());
	}
}

// In test mode every verification that reaches the signature dumps what was signed.
TEST(CwtVerify, TestModeDumps)
{
	TestKey key = MakeKey(COSE_ALG_HMAC256);
	Prog prog({key.Map("k")});
	ASSERT_EQ(prog.Load(), 0);
	// Must equal, byte for byte, the protected header that Signed writes, because those bytes are
	// part of what is signed.
	const std::string prot = M({{I(1), I(key.alg)}, {I(4), B("k")}});
	const std::string token = Signed(key, "k", kGood);
	const std::string tbs = ToBeSigned(true, prot, kGood);
	for (bool on : {false, true}) {
		TestMode(on);
		// Tampering touches only the tag, which is not part of the signed structure, so both
		// tokens must give the same dump.
		for (const std::string &t : {token, Tampered(token)}) {
			Req req(prog);
			ASSERT_TRUE(req.Import(t));
			EXPECT_EQ(req.Verify(), t == token);
			const auto dumps = req.task.LogTexts(SLT_Debug);
			if (!on) {
				EXPECT_TRUE(dumps.empty());
				continue;
			}
			ASSERT_EQ(dumps.size(), 2u);
			EXPECT_EQ(dumps[0], "cwt.verify(cbor): " + Hex(tbs));
			EXPECT_EQ(dumps[1].rfind("cwt.verify(diag): [\"MAC0\", h'", 0), 0u)
			    << dumps[1];
		}
		Req req(prog);
		// Without a matching key the signature is not reached, so nothing is dumped even in test
		// mode.
		ASSERT_TRUE(req.Import(Signed(key, "nokey", kGood)));
		EXPECT_FALSE(req.Verify());
		EXPECT_TRUE(req.task.LogTexts(SLT_Debug).empty());
	}
	TestMode(false);
	FreeKey(key);
}

// EdDSA needs the whole signed structure at once: it is collected on the workspace.
TEST(CwtVerify, SignedStructureOutOfWorkspace)
{
	TestKey ed = MakeKey(COSE_ALG_ED25519);
	TestKey es = MakeKey(COSE_ALG_ES256);
	Prog prog({ed.Map("ed"), es.Map("es")});
	ASSERT_EQ(prog.Load(), 0);
	const std::string claims = M({{I(1), T(std::string(4000, 'i'))}});
	for (unsigned left : {3000u, 20000u}) {
		SCOPED_TRACE(left);
		Req req(prog);
		ASSERT_TRUE(req.Import(Signed(ed, "ed", claims), "ed"));
		ASSERT_TRUE(req.Import(Signed(es, "es", claims), "es"));
		// Comes after the imports, which need workspace of their own; the shortage is to hit
		// verification only.
		req.task.WsLeave(left);
		// The iss text alone takes 4000 bytes, so the structure cannot fit in 3000 but does in
		// 20000. The 4100 merely separates the two cases and is not an exact limit.
		const bool fits = left > 4100;
		EXPECT_EQ(req.Verify("ed"), fits);
		EXPECT_EQ(req.Error("ed"), fits ? "(null)" : "Out of workspace");
		// Streamed: no room needed.
		EXPECT_TRUE(req.Verify("es"));
		// Whether collected or refused, the buffer must be handed back in full.
		EXPECT_EQ(req.task.WsFree(), left);
		EXPECT_FALSE(req.task.failed());
	}
	FreeKey(ed);
	FreeKey(es);
}

}  // namespace
}  // namespace cwt_test
