// The key set, the token wallet and its imports: text decoders, sources, provenances,
// the token list and the recorded errors.
#include <gtest/gtest.h>

#include <cstring>

#include "cwt_fixture.h"

namespace cwt_test {
namespace {

// Not properly signed, which is enough here: importing and listing tokens does not verify them.
const std::string kToken = Unsigned(M({{I(1), T("me")}}));

// import_cwt of a base64url or hexadecimal text; "" when imported, else the logged text.
std::string ImportText(bool b64, const std::string &text)
{
	Prog prog;
	EXPECT_EQ(prog.Load(), 0);
	Req req(prog);
	const char *t = req.Keep(text);
	// Exactly one of the two sources is given, so an error comes from the decoder or the token and
	// not from the choice of source.
	const bool ok = b64 ? req.ImportText(t, nullptr) : req.ImportText(nullptr, t);
	EXPECT_FALSE(req.task.failed());
	if (ok)
		return "";
	// A decoding failure is only logged: no wallet is made.
	EXPECT_EQ(req.Tokens(), "");
	const std::string prefix = "cwt.import_cwt: ";
	const std::string last = req.LastError();
	// The prefix is checked and then cut off, so the rows need only hold the message itself.
	EXPECT_EQ(last.rfind(prefix, 0), 0u) << last;
	return last.substr(prefix.size());
}

TEST(CwtDecoders, Base64url)
{
	// "\xa0" (an empty map) is one byte: two characters and the low 4 bits zero.
	const std::string map1 = B64u(kToken);
	// The three tokens differ by one byte of iss text, which covers each possible remainder: one
	// byte over leaves two characters, two bytes over leave three, and none leaves whole groups.
	// The assertions hold the rows to their labels, should kToken change length.
	ASSERT_EQ(map1.size() % 4, 2u) << "the token's length leaves two characters over";
	const std::string map3 = B64u(Unsigned(M({{I(1), T("mee")}})));
	ASSERT_EQ(map3.size() % 4, 3u);
	const std::string map0 = B64u(Unsigned(M({{I(1), T("m")}})));
	ASSERT_EQ(map0.size() % 4, 0u);
	// Padding may be left out, but if present it must be complete. Two characters carry 12 bits
	// for one byte, so the low 4 must be zero; three carry 18 bits for two bytes, so the low 2
	// must be. A final "B" has the value 1 and sets the lowest of them.
	struct Row {
		const char *what;
		std::string text;
		const char *error;
	} rows[] = {
	    {"two over, no padding", map1, ""},
	    {"two over, padded", map1 + "==", ""},
	    {"two over, one =", map1 + "=", "Incomplete base64url padding"},
	    {"two over, three =", map1 + "===", "Data after base64url padding"},
	    {"three over", map3, ""},
	    {"three over, padded", map3 + "=", ""},
	    {"three over, two =", map3 + "==", "Data after base64url padding"},
	    {"complete groups", map0, ""},
	    {"padding after complete groups", map0 + "=", "Unexpected base64url padding"},
	    {"one over", map0 + "A", "Incomplete base64url encoding"},
	    {"low bits of two set", map1.substr(0, map1.size() - 1) + "B",
	     "Invalid base64url padding"},
	    {"low bits of three set", map3.substr(0, map3.size() - 1) + "B",
	     "Invalid base64url padding"},
	    {"data after padding", map1 + "==AA", "Data after base64url padding"},
	    {"starts with =", "=AAA", "Unexpected base64url padding"},
	    {"standard alphabet +", "+" + map0.substr(1), "Invalid base64url encoding"},
	    {"standard alphabet /", map0.substr(0, 4) + "/" + map0.substr(5),
	     "Invalid base64url encoding"},
	    {"blank inside a token", map0.substr(0, 4) + " " + map0.substr(4),
	     "Invalid base64url encoding"},
	    {"line break at the end", map0 + "\n", "Invalid base64url encoding"},
	    {"empty", "", "Missing COSE tag"},
	    {"not CBOR", "_w", "CBOR"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.what);
		const std::string got = ImportText(true, row.text);
		// "_w" decodes to the single byte 0xff, which is no CBOR item by itself. The rest of the
		// message is the CBOR decoder's, so only its first word is compared.
		if (std::string(row.error) == "CBOR") {
			EXPECT_EQ(got.rfind("CBOR", 0), 0u) << got;
		} else {
			EXPECT_EQ(got, row.error);
		}
	}
}

TEST(CwtDecoders, Hexadecimal)
{
	const std::string hex = Hex(kToken);
	// The first cut after three digits falls between the two digits of the second byte, so white
	// space has to be skipped inside a byte as well as between bytes. Empty text decodes to no
	// bytes and is refused later, as a token without a COSE tag.
	struct Row {
		const char *what;
		std::string text;
		const char *error;
	} rows[] = {
	    {"lower case", hex, ""},
	    {"blanks and line breaks anywhere",
	     hex.substr(0, 3) + " \n" + hex.substr(3, 5) + "\t\r\n" + hex.substr(8) + "\n", ""},
	    {"upper case",
	     [&] {
		     std::string u = hex;
		     for (char &c : u)
			     c = static_cast<char>(toupper(c));
		     return u;
	     }(),
	     ""},
	    {"odd digit count", hex + "0", "Incomplete hexadecimal encoding"},
	    {"not a digit", hex.substr(0, 4) + "g" + hex.substr(5), "Invalid hexadecimal encoding"},
	    {"0x prefix", "0x" + hex, "Invalid hexadecimal encoding"},
	    {"empty", "", "Missing COSE tag"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.what);
		EXPECT_EQ(ImportText(false, row.text), row.error);
	}
}

TEST(CwtDecoders, EveryFormGivesTheWorkspaceBack)
{
	Prog prog;
	ASSERT_EQ(prog.Load(), 0);
	Req req(prog);
	(void)req.Slot();
	// Measured once the slot exists, so whatever it takes from the workspace is not mistaken for a
	// loss in decoding.
	const unsigned before = req.task.WsFree();
	// Here "0g" is well-formed base64url: it gives the byte 0xd2, a CBOR tag with nothing after
	// it, and fails only after decoding. The others fail in the decoder, at a bad character, a
	// lone character, short padding or data after the padding.
	for (const char *bad : {"0g", "0", "+", "A", "AA=", "AAA=A"})
		EXPECT_FALSE(req.ImportText(bad, nullptr));
	EXPECT_FALSE(req.ImportText(nullptr, "0g"));
	EXPECT_EQ(req.task.WsFree(), before);
}

TEST(CwtDecoders, OutOfWorkspaceWhileDecoding)
{
	Prog prog;
	ASSERT_EQ(prog.Load(), 0);
	const std::string big = Unsigned(M({{I(1), T(std::string(3000, 'x'))}}));
	for (bool b64 : {true, false}) {
		Req req(prog);
		req.task.WsLeave(1000);
		const char *text = req.Keep(b64 ? B64u(big) : Hex(big));
		EXPECT_FALSE(b64 ? req.ImportText(text, nullptr) : req.ImportText(nullptr, text));
		EXPECT_EQ(req.LastError(), "cwt.import_cwt: Out of workspace");
		// Running out while decoding is only an error of the import. Compare
		// WalletOutOfWorkspaceFailsTheTask, where having no room for the wallet or the token fails
		// the task.
		EXPECT_FALSE(req.task.failed());
	}
}

TEST(CwtWallet, Sources)
{
	Prog prog;
	ASSERT_EQ(prog.Load(), 0);
	for (Req::Source src : {Req::kB64, Req::kHex, Req::kBlob}) {
		Req req(prog);
		EXPECT_TRUE(req.Import(src, kToken));
		EXPECT_EQ(req.Tokens(), "<undefined>");
	}
	{
		Req req(prog);
		// Both texts are the same empty map, the byte 0xa0, so the refusal is due to their number
		// and not their content. It comes before a wallet is made, which is why get_error then
		// finds no CWT.
		EXPECT_FALSE(req.ImportText("oA", "a0"));
		EXPECT_EQ(req.LastError(), "cwt.import_cwt: Can only import CWT from one source");
		EXPECT_EQ(req.Tokens(), "");
		EXPECT_EQ(req.Error(), "Could not find CWT");
		EXPECT_FALSE(req.ImportText(nullptr, nullptr));
		EXPECT_EQ(req.LastError(), "cwt.import_cwt: Missing source to import CWT");
	}
	{
		Req req(prog);
		// Filled in by hand to reach a state in which a source counts as given although its
		// pointer is NULL.
		zmod_import_cwt_arg a = {};
		a.priv_task = req.Slot();
		a.valid_cbor = 1;
		EXPECT_EQ(Cwt().Fn<td_cwt_import_cwt>("import_cwt")(req.ctx(), &a), 0u);
		EXPECT_EQ(req.LastError(), "cwt.import_cwt: Null CBOR blob");
		a.valid_cbor = 1;
		// Sources are counted by their valid_ flags: hex is NULL here and still makes a second
		// source, so this message wins over the one for the null blob.
		a.valid_hex = 1;
		a.hex = nullptr;
		EXPECT_EQ(Cwt().Fn<td_cwt_import_cwt>("import_cwt")(req.ctx(), &a), 0u);
		EXPECT_EQ(req.LastError(), "cwt.import_cwt: Can only import CWT from one source");
	}
}

TEST(CwtWallet, Provenances)
{
	// A token without provenance is taken only into an empty wallet: after "t1" it is refused
	// although it would be the first without a name. The reverse order works, and the list then
	// starts with "<undefined>". That word fails the syntax check as a name, so it cannot be
	// confused with a real provenance.
	struct Row {
		const char *what;
		std::vector<const char *> froms;  // kNoArg: without from
		std::vector<bool> imported;
		const char *tokens;
		const char *error;  // get_error without from after the last import
	} rows[] = {
	    {"two named", {"t1", "t2"}, {true, true}, "t1,t2", "(null)"},
	    {"two without",
	     {kNoArg, kNoArg},
	     {true, false},
	     "<undefined>",
	     "More than one token without provenance"},
	    {"without after named",
	     {"t1", kNoArg},
	     {true, false},
	     "t1",
	     "More than one token without provenance"},
	    {"named after without", {kNoArg, "t1"}, {true, true}, "<undefined>,t1", "(null)"},
	    {"same name twice",
	     {"t1", "t1"},
	     {true, false},
	     "t1",
	     "More than one token with same provenance"},
	    {"name with a blank", {"a b"}, {false}, "", "Invalid token provenance syntax"},
	    {"name starting with a digit", {"1a"}, {false}, "", "Invalid token provenance syntax"},
	    {"<undefined> cannot be named",
	     {"<undefined>"},
	     {false},
	     "",
	     "Invalid token provenance syntax"},
	    {"empty name", {""}, {false}, "", "Empty token provenance"},
	    {"NULL name", {nullptr}, {false}, "", "Null token provenance"},
	    {"names with - and _", {"a-1", "b_2"}, {true, true}, "a-1,b_2", "(null)"},
	};
	Prog prog;
	ASSERT_EQ(prog.Load(), 0);
	for (const Row &row : rows) {
		SCOPED_TRACE(row.what);
		Req req(prog);
		for (size_t i = 0; i < row.froms.size(); i++)
			EXPECT_EQ(req.Import(kToken, row.froms[i]), row.imported[i]) << i;
		// A refused import leaves the list as it was, so the tokens taken before it remain usable.
		EXPECT_EQ(req.Tokens(), row.tokens);
		EXPECT_EQ(req.Error(), row.error);
		if (std::string(row.error) != "(null)") {
			EXPECT_EQ(req.LastError(), std::string("cwt.import_cwt: ") + row.error);
		}
		EXPECT_FALSE(req.task.failed());
	}
}

TEST(CwtWallet, ErrorsAreClearedByTheNextImportOrJudgement)
{
	Prog prog;
	ASSERT_EQ(prog.Load(), 0);
	Req req(prog);
	ASSERT_TRUE(req.Import(kToken, "a"));
	EXPECT_FALSE(req.Import(kToken, "a"));
	EXPECT_EQ(req.Error(), "More than one token with same provenance");
	// Getters and get_error leave it.
	EXPECT_EQ(req.Tokens(), "a");
	EXPECT_EQ(req.Error(), "More than one token with same provenance");
	// A later refusal replaces the recorded text instead of adding to it.
	EXPECT_FALSE(req.Import(kToken + I(1), "b"));
	EXPECT_EQ(req.Error(), "Unexpected CBOR sequence for CWT");
	// A failure in the source is only logged; the recorded error stays.
	EXPECT_FALSE(req.ImportText("+", nullptr));
	EXPECT_EQ(req.Error(), "Unexpected CBOR sequence for CWT");
	EXPECT_TRUE(req.Import(kToken, "c"));
	EXPECT_EQ(req.Error(), "(null)");
	// "b" is missing because its import was refused; the tokens around it keep their import order.
	EXPECT_EQ(req.Tokens(), "a,c");
}

TEST(CwtWallet, GetError)
{
	Prog prog;
	ASSERT_EQ(prog.Load(), 0);
	Req req(prog);
	EXPECT_EQ(req.Error(), "Could not find CWT");
	EXPECT_EQ(req.Error("a"), "Could not find CWT");
	// While there is no wallet, that answer comes first even for a NULL provenance. Once tokens
	// exist, the same call below reports the null.
	EXPECT_EQ(req.Error(nullptr), "Could not find CWT");
	ASSERT_TRUE(req.Import(Unsigned(M({{I(4), I(1)}})), "a"));
	ASSERT_TRUE(req.Import(Unsigned(M({{I(1), I(1)}})), "b"));
	EXPECT_FALSE(req.Validate());
	// Without a provenance the first recorded error in wallet order is given, here that of "a",
	// though "b" has one too.
	EXPECT_EQ(req.Error(), "CWT token expired");
	EXPECT_EQ(req.Error("a"), "CWT token expired");
	EXPECT_EQ(req.Error("b"), "Invalid CBOR type for issuer claim (iss)");
	EXPECT_EQ(req.Error("c"), "Could not find CWT");
	// No provenance check here, and a NULL from is answered, not failed.
	EXPECT_EQ(req.Error("a b"), "Could not find CWT");
	EXPECT_EQ(req.Error(nullptr), "Null token provenance");
	EXPECT_FALSE(req.task.failed());
}

TEST(CwtWallet, GetTokensCacheAndOverflow)
{
	Prog prog;
	ASSERT_EQ(prog.Load(), 0);
	Req req(prog);
	EXPECT_EQ(req.Tokens(), "");
	ASSERT_TRUE(req.Import(kToken, "first"));
	ASSERT_TRUE(req.Import(kToken, "second"));
	// The list "first,second" needs 13 bytes with its terminator, so 4 cannot hold it. The empty
	// list read before the imports must not be handed out again in its place.
	req.task.WsLeave(4);
	EXPECT_EQ(req.Tokens(), "(null)");
	EXPECT_EQ(req.LastError(), "cwt.get_tokens: Out of workspace");
	EXPECT_FALSE(req.task.failed());
}

TEST(CwtWallet, WalletOutOfWorkspaceFailsTheTask)
{
	Prog prog;
	ASSERT_EQ(prog.Load(), 0);
	{
		Req req(prog);
		(void)req.Slot();
		// The slot is taken beforehand, so these 8 bytes are all that the import itself can use.
		req.task.WsLeave(8);
		EXPECT_FALSE(req.ImportText(nullptr, "a0"));  // 1 byte decoded, then no wallet
		EXPECT_TRUE(req.task.failed());
		EXPECT_EQ(req.task.failures().front(), "cwt.import_cwt: Out of workspace");
		EXPECT_EQ(req.LastError(), "cwt.import_cwt: Out of workspace");
	}
	{
		Req req(prog);
		(void)req.Slot();
		req.task.WsLeave(0);
		// Even validate on a request without tokens needs a wallet, to record its error in, so
		// with no room at all it fails the task.
		EXPECT_FALSE(req.Validate());
		EXPECT_EQ(req.task.failures().front(), "cwt.validate: Out of workspace");
	}
	{
		// The wallet fits, the token does not.
		Req req(prog);
		const std::string hex = Hex(kToken);
		(void)req.Slot();
		const char *text = req.Keep(hex);
		// Meant to hold the decoded bytes and the wallet but not the token's own record. The
		// figure follows the size of those structures, so it has to be worked out again if they
		// grow.
		req.task.WsLeave(
		    static_cast<unsigned>(kToken.size() + 1 + sizeof(void *) * 8 + 40));
		EXPECT_FALSE(req.ImportText(nullptr, text, "a"));
		EXPECT_TRUE(req.task.failed());
		EXPECT_EQ(req.task.failures().front(), "cwt.import_cwt: Out of workspace");
		// The wallet exists by now, so the error can be recorded and read back, besides being
		// logged.
		EXPECT_EQ(req.Error(), "Out of workspace");
	}
}

TEST(CwtWallet, ImportCat)
{
	Prog prog;
	ASSERT_EQ(prog.Load(), 0);
	{
		Req req(prog);
		// A request without the header is no error: the result is false, and nothing is logged.
		EXPECT_FALSE(req.ImportCat());
		EXPECT_TRUE(req.Errors().empty());
		EXPECT_EQ(req.Error(), "Could not find CWT");
	}
	{
		Req req(prog);
		ASSERT_TRUE(req.Import(kToken, "q"));
		EXPECT_FALSE(req.Import(kToken, "q"));
		// Although it finds no header, the call clears the error left by the second "q". The log
		// still holds that one line, so its size stays 1.
		EXPECT_FALSE(req.ImportCat());
		EXPECT_TRUE(req.Errors().size() == 1);
		EXPECT_EQ(req.Error(), "(null)");
	}
	{
		Req req(prog);
		// Header names do not depend on case, so the lower-case form must be found as well.
		req.task.req().Add("cta-common-access-token: " + B64u(kToken));
		EXPECT_TRUE(req.ImportCat());
		EXPECT_TRUE(req.Import(kToken, "q"));
		EXPECT_EQ(req.Tokens(), "cat-hdr,q");
		// The header token is filed under the fixed name "cat-hdr", so a second import runs into
		// the first and is refused like any repeated provenance.
		EXPECT_FALSE(req.ImportCat());
		EXPECT_EQ(req.Error(), "More than one token with same provenance");
		EXPECT_EQ(req.LastError(),
			  "cwt.import_cat: More than one token with same provenance");
		EXPECT_EQ(req.Tokens(), "cat-hdr,q");
	}
	struct Row {
		const char *what;
		std::string value;
		const char *error;
	} rows[] = {
	    {"padded", B64u(kToken) + "==", ""},
	    {"blank inside", B64u(kToken).insert(4, " "), "Invalid base64url encoding"},
	    {"bad CBOR", "_w", "CBOR"},
	    {"not a token", B64u(I(1)), "Missing COSE tag"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.what);
		Req req(prog);
		req.task.req().Add("CTA-Common-Access-Token: " + row.value);
		EXPECT_EQ(req.ImportCat(), *row.error == '\0');
		if (*row.error == '\0')
			continue;
		// Unlike import_cwt, import_cat records even a decoding failure: the blank inside the text
		// can be read back through get_error, not only in the log.
		const std::string err = req.Error();
		if (std::string(row.error) == "CBOR") {
			EXPECT_EQ(err.rfind("CBOR", 0), 0u) << err;
		} else {
			EXPECT_EQ(err, row.error);
		}
		EXPECT_EQ(req.LastError(), "cwt.import_cat: " + err);
		EXPECT_EQ(req.Tokens(), "");
	}
}

// Key imports in zcl_init: a failure fails the program's initialisation.
TEST(CwtKeys, Imports)
{
	const TestKey hk = MakeKey(COSE_ALG_HMAC256);
	const std::string key = hk.Map("k1");
	const std::string set = A({hk.Map("k2"), hk.Map("k3")});
	enum Fn { kKey, kSet };
	// In b64 and hex a null pointer means that the source is not given. The words "b64", "b64ws"
	// and "hex" stand for the encoded key or set, and other texts, such as "zz" or "A", are passed
	// on as they are.
	struct Row {
		const char *what;
		Fn fn;
		const char *b64, *hex;
		bool blob;
		std::string bytes;  // of the blob
		const char *error;  // "" loads
	} rows[] = {
	    {"key as hex", kKey, nullptr, "hex", false, "", ""},
	    {"key as base64url with white space", kKey, "b64ws", nullptr, false, "", ""},
	    {"key as blob", kKey, nullptr, nullptr, true, key, ""},
	    {"set as blob", kSet, nullptr, nullptr, true, set, ""},
	    {"key from two sources", kKey, "b64", "hex", false, "",
	     "cwt.import_cose_key: Can only import COSE key from one source"},
	    {"set from three sources", kSet, "b64", "hex", true, set,
	     "cwt.import_cose_keyset: Can only import COSE keyset from one source"},
	    {"key from none", kKey, nullptr, nullptr, false, "",
	     "cwt.import_cose_key: Missing source to import COSE key"},
	    {"set from none", kSet, nullptr, nullptr, false, "",
	     "cwt.import_cose_keyset: Missing source to import COSE keyset"},
	    {"bad hex", kKey, nullptr, "zz", false, "",
	     "cwt.import_cose_key: Invalid hexadecimal encoding"},
	    {"bad base64url", kSet, "A", nullptr, false, "",
	     "cwt.import_cose_keyset: Incomplete base64url encoding"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.what);
		Prog prog;
		const std::string &bytes = row.fn == kKey ? key : set;
		const char *hex = row.hex == nullptr              ? nullptr
				  : std::string(row.hex) == "hex" ? prog.program.Name(Hex(bytes))
								  : row.hex;
		std::string b64text;
		if (row.b64 != nullptr) {
			b64text = B64u(bytes);
			// White space is put in front, in the middle of a group of four and at the end. Key
			// texts allow it, whereas the same blank inside a token is refused.
			if (std::string(row.b64) == "b64ws")
				b64text =
				    " " + b64text.substr(0, 5) + "\n\t" + b64text.substr(5) + " \n";
			else if (std::string(row.b64) != "b64")
				b64text = row.b64;
		}
		const char *b64 = row.b64 == nullptr ? nullptr : prog.program.Name(b64text);
		struct zmod_priv blob = {const_cast<char *>(row.bytes.data()),
					 static_cast<long>(row.bytes.size()), nullptr};
		// The callback captures by reference, so blob and the texts must stay alive until it has
		// run.
		prog.program.Init([&](ZRT_CTX ctx) {
			zmod_import_cose_key_arg a = {};
			a.priv_zcl = prog.Slot();
			a.valid_base64url = b64 != nullptr;
			a.base64url = b64;
			a.valid_hex = hex != nullptr;
			a.hex = hex;
			// The pointer to the blob is set in each case; only this flag decides whether it
			// counts as a source.
			a.valid_cbor = row.blob;
			a.cbor = &blob;
			if (row.fn == kKey) {
				Cwt().Fn<td_cwt_import_cose_key>("import_cose_key")(ctx, &a);
			} else {
				zmod_import_cose_keyset_arg s;
				// The arguments of the two imports are separate types, and the copy takes them to
				// have the same layout. The assertion catches a difference in size, but not fields
				// that have changed places.
				static_assert(sizeof s == sizeof a);
				memcpy(&s, &a, sizeof s);
				Cwt().Fn<td_cwt_import_cose_keyset>("import_cose_keyset")(ctx, &s);
			}
		});
		EXPECT_EQ(prog.Load(), *row.error ? -1 : 0);
		// Compares only the start, so a row with an empty error matches whatever the text is; for
		// those rows the result of Load above is the real check.
		EXPECT_EQ(prog.program.load_error().rfind(row.error, 0), 0u)
		    << prog.program.load_error();
		if (*row.error == '\0') {
			Req req(prog);
			// "k3" is the second key of the set, so verifying with it shows that the import went
			// past the first.
			const char *kid = row.fn == kKey ? "k1" : "k3";
			ASSERT_TRUE(req.Import(Signed(hk, kid, M({}))));
			EXPECT_TRUE(req.Verify()) << req.Error();
		}
	}
}

TEST(CwtKeys, RefusedKeyExplainsItselfWithoutItsSecret)
{
	const TestKey hk = MakeKey(COSE_ALG_HMAC256);
	Prog prog;
	// A symmetric key naming a signature algorithm.
	const std::string bad =
	    M({{I(1), I(4)}, {I(2), B("k")}, {I(3), I(-7)}, {I(-1), B(hk.secret)}});
	prog.AddKeyHex(bad);
	EXPECT_EQ(prog.Load(), -1);
	const std::string err = prog.program.load_error();
	// The message has to name the method, to help whoever wrote the key, but must not repeat the
	// key's secret in hexadecimal.
	EXPECT_NE(err.find("cwt.import_cose_key: "), std::string::npos) << err;
	EXPECT_EQ(err.find(Hex(hk.secret)), std::string::npos) << err;
}

// A key given as text is decoded on the workspace of zcl_init; whether the import takes
// it or not, the workspace goes back to the task without the key's secret in it.
TEST(CwtKeys, ImportLeavesNoSecretInTheWorkspace)
{
	const TestKey hk = MakeKey(COSE_ALG_HMAC256);
	const std::string key = hk.Map("k1");
	const std::string set = A({hk.Map("k2"), hk.Map("k3")});
	// A symmetric key naming a signature algorithm: well-formed, refused.
	const std::string refused =
	    M({{I(1), I(4)}, {I(2), B("k")}, {I(3), I(-7)}, {I(-1), B(hk.secret)}});
	// The two rows with a bad last character matter most: the decoder has written nearly the whole
	// key by the time it fails, so the error path has to wipe the workspace too.
	struct Row {
		const char *what;
		bool b64;
		bool keyset;
		std::string text;
		bool loads;
	} rows[] = {
	    {"key as hex", false, false, Hex(key), true},
	    {"key as base64url", true, false, B64u(key), true},
	    {"set as base64url", true, true, B64u(set), true},
	    {"refused key as hex", false, false, Hex(refused), false},
	    {"key as hex with a bad last digit", false, false, Hex(key) + "z", false},
	    {"key as base64url with a bad last character", true, false, B64u(key) + "!", false},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.what);
		Prog prog;
		const char *text = prog.program.Name(row.text);
		// Starts as false, so the test also fails if the callback does not run.
		bool clean = false;
		prog.program.Init([&](ZRT_CTX ctx) {
			zmod_import_cose_key_arg a = {};
			a.priv_zcl = prog.Slot();
			a.valid_base64url = row.b64;
			a.base64url = row.b64 ? text : nullptr;
			a.valid_hex = !row.b64;
			a.hex = row.b64 ? nullptr : text;
			if (row.keyset) {
				zmod_import_cose_keyset_arg s;
				static_assert(sizeof s == sizeof a);
				memcpy(&s, &a, sizeof s);
				Cwt().Fn<td_cwt_import_cose_keyset>("import_cose_keyset")(ctx, &s);
			} else {
				Cwt().Fn<td_cwt_import_cose_key>("import_cose_key")(ctx, &a);
			}
			const struct ws *ws = ctx->ws;
			// Copies the workspace from its start to its end, not just the part in use, because
			// leftovers would lie in space that was already given back.
			const std::string bytes(ws->s, static_cast<size_t>(ws->e - ws->s));
			// Looks for the first 16 bytes of the raw secret, so a partial remnant holding them is
			// found as well.
			clean = bytes.find(hk.secret.substr(0, 16)) == std::string::npos;
		});
		EXPECT_EQ(prog.Load(), row.loads ? 0 : -1) << prog.program.load_error();
		EXPECT_TRUE(clean);
	}
}

}  // namespace
}  // namespace cwt_test

namespace cwt_test {
namespace {

TEST(CwtModule, TableAndRestrictions)
{
	EXPECT_NE(Cwt().event(), nullptr);
	// Compares whole vectors, so a new, missing or moved member fails the test; the order is part
	// of what is checked.
	EXPECT_EQ(Cwt().Members(),
		  (std::vector<std::string>{"import_cose_key", "import_cose_keyset",
					    "import_cwt",      "import_cat",
					    "verify",          "validate",
					    "accept",          "get_tokens",
					    "get_error",       "get_claim_blob",
					    "get_claim_int",   "get_claim_string",
					    "get_claim_time",  "get_iss",
					    "get_sub",         "get_exp",
					    "get_nbf",         "get_iat",
					    "get_cti",         "get_catv"}));
	// Keys can be imported only during initialisation, so no request changes the key set while
	// others read it.
	for (const char *m : {"import_cose_key", "import_cose_keyset"})
		EXPECT_EQ(Cwt().Restriction(m), ZCL_MET_INIT) << m;
	for (const char *m : {"import_cwt", "import_cat", "verify", "validate", "accept"})
		EXPECT_EQ(Cwt().Restriction(m), ZCL_MET_RECV) << m;
	EXPECT_EQ(Cwt().Restriction("get_error"), Cwt().Restriction("get_catv"));
	// Errors can still be read while delivering, after the request was judged, but not in
	// initialisation, where there is no token to ask about.
	EXPECT_NE(Cwt().Restriction("get_error") & ZCL_MET_DELIVER, 0u);
	EXPECT_EQ(Cwt().Restriction("get_error") & ZCL_MET_INIT, 0u);
}

}  // namespace
}  // namespace cwt_test
