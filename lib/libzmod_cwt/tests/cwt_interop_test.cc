// Tokens from another producer through the module: python3-cbor2 with
// python3-cryptography for every algorithm, as a blob, hexadecimal and base64url text
// and the CAT header, with keys imported in zcl_init; and the examples of RFC 8392.
#include <iterator>

#include "cwt_fixture.h"

namespace cwt_test {
namespace {

enum Source { kBlob, kHex, kB64Padded, kB64, kHeader };

// The request the producer's claims allow: GET /video/a.ts from 192.0.2.1 with X-Token.
void Allowed(Req &req)
{
	req.task.req().Add("Host: media.example");
	req.task.req().Add("X-Token:  abc ");
}

TEST(CwtInterop, Cbor2EveryAlgorithmAndSource)
{
	const int algs[] = {-7, -9, -8, -19, -53, -37, 4, 5};
	for (int wrap : {0, 1}) {
		// One producer run per form: starting the interpreter costs more than the tokens.
		const auto all = CommandLines(
		    "/usr/bin/python3 " CWT_INTEROP_PY " make -7,-9,-8,-19,-53,-37,4,5 py " +
		    std::to_string(static_cast<long>(kArrival) + 60) + " " + std::to_string(wrap));
		ASSERT_EQ(all.size(), 5u * std::size(algs));
		for (size_t i = 0; i < std::size(algs); i++) {
			SCOPED_TRACE(algs[i]);
			const std::vector<std::string> lines(all.begin() + 5 * i,
							     all.begin() + 5 * i + 5);
			const std::string token = Unhex(lines[1]);
			Prog prog;
			prog.AddKeyHex(Unhex(lines[0]));
			ASSERT_EQ(prog.Load(), 0) << prog.program.load_error();
			for (Source src : {kBlob, kHex, kB64Padded, kB64, kHeader}) {
				SCOPED_TRACE(src);
				Req req(prog);
				Allowed(req);
				bool imported = false;
				switch (src) {
				case kBlob: imported = req.Import(Req::kBlob, token); break;
				case kHex:
					imported = req.ImportText(nullptr, req.Keep(lines[1]));
					break;
				case kB64Padded:
					imported = req.ImportText(req.Keep(lines[2]), nullptr);
					break;
				case kB64:
					imported = req.ImportText(req.Keep(lines[3]), nullptr);
					break;
				case kHeader:
					req.task.req().Add("CTA-Common-Access-Token: " + lines[2]);
					imported = req.ImportCat();
					break;
				}
				ASSERT_TRUE(imported) << req.LastError();
				EXPECT_TRUE(req.Verify()) << req.Error();
				EXPECT_TRUE(req.Validate()) << req.Error();
				EXPECT_TRUE(req.Accept()) << req.Error();
			}
			// Refused where a claim does not allow the request.
			Req req(prog);
			req.task.req().SetFirstLine("GET /video/a.mp4 HTTP/1.1");
			Allowed(req);
			ASSERT_TRUE(req.Import(Req::kBlob, token));
			EXPECT_TRUE(req.Verify());
			EXPECT_FALSE(req.Accept());
			EXPECT_EQ(req.Error(), "Could not match CAT URI claim (catu)");
			req.task.request()->t_first = kArrival + 61;
			EXPECT_FALSE(req.Validate());
			EXPECT_EQ(req.Error(), "CWT token expired");
		}
	}
}

// The test-mode dump of what was signed is cbor2's encoding of the structure.
TEST(CwtInterop, TestModeDumpIsCbor2sStructure)
{
	const int algs[] = {-7, -8, 5};
	const auto all = CommandLines("/usr/bin/python3 " CWT_INTEROP_PY " make -7,-8,5 dump " +
				      std::to_string(static_cast<long>(kArrival)) + " 1");
	ASSERT_EQ(all.size(), 5u * std::size(algs));
	for (size_t i = 0; i < std::size(algs); i++) {
		const int alg = algs[i];
		SCOPED_TRACE(alg);
		const std::vector<std::string> lines(all.begin() + 5 * i, all.begin() + 5 * i + 5);
		zt::host::ScopedParams test_mode([](struct params *p) {
			p->debug_bits[DBG_ZTC_MODE / 8] |=
			    static_cast<unsigned char>(1u << (DBG_ZTC_MODE % 8));
		});
		Prog prog;
		prog.AddKeyHex(Unhex(lines[0]));
		ASSERT_EQ(prog.Load(), 0);
		Req req(prog);
		ASSERT_TRUE(req.ImportText(nullptr, req.Keep(lines[1])));
		EXPECT_TRUE(req.Verify());
		const auto dumps = req.task.LogTexts(SLT_Debug);
		ASSERT_EQ(dumps.size(), 2u);
		EXPECT_EQ(dumps[0], "cwt.verify(cbor): " + lines[4]);
		const char *context = alg == 5 ? "MAC0" : "Signature1";
		EXPECT_EQ(
		    dumps[1].rfind(std::string("cwt.verify(diag): [\"") + context + "\", h'", 0),
		    0u)
		    << dumps[1];
	}
}

// The decoders take what Python's base64 and binascii write, byte for byte, across the
// decoders' staging sizes and beyond.
TEST(CwtInterop, DecodersAgreeWithPython)
{
	const auto lines = CommandLines("/usr/bin/python3 " CWT_INTEROP_PY " decoders 48");
	ASSERT_EQ(lines.size() % 3, 0u);
	ASSERT_GE(lines.size(), 3u * 41);
	Prog prog;
	ASSERT_EQ(prog.Load(), 0);
	for (size_t i = 0; i < lines.size(); i += 3) {
		const std::string raw = Unhex(lines[i]);
		SCOPED_TRACE(raw.size());
		Req req(prog);
		ASSERT_TRUE(req.ImportText(req.Keep(lines[i + 1]), nullptr, "b"))
		    << req.LastError();
		ASSERT_TRUE(req.ImportText(nullptr, req.Keep(Unhex(lines[i + 2])), "h"))
		    << req.LastError();
		for (const char *from : {"b", "h"}) {
			zmod_get_cti_arg a = {};
			a.priv_task = req.Slot();
			Req::SetFrom(a, from);
			ZCL_BLOB cti = Cwt().Fn<td_cwt_get_cti>("get_cti")(req.ctx(), &a);
			if (raw.empty()) {
				// An empty value is neutral: the getter reports nothing wrong.
				EXPECT_TRUE(cti == nullptr || cti->len == 0);
				continue;
			}
			ASSERT_NE(cti, nullptr) << from;
			EXPECT_EQ(std::string(static_cast<const char *>(cti->priv),
					      static_cast<size_t>(cti->len)),
				  raw)
			    << from;
		}
	}
}

// RFC 8392 Appendix A: the signed CWT (A.3) under the P-256 key (A.2.3); the MACed CWT
// (A.4) under the symmetric key (A.2.2) given the HMAC 256/64 that A.4 uses.
TEST(CwtInterop, Rfc8392Examples)
{
	std::string sym_key = Unhex(kRfc8392SymKey);
	sym_key.back() = '\x04';
	Prog prog;
	prog.AddKeyHex(Unhex(kRfc8392EcKey));
	prog.AddKeyHex(sym_key);
	ASSERT_EQ(prog.Load(), 0) << prog.program.load_error();
	const double exp = 1444064944;
	for (const std::string &cwt : {kRfc8392SignedCwt, kRfc8392MacedCwt}) {
		Req req(prog);
		req.task.request()->t_first = exp;
		ASSERT_TRUE(req.ImportText(nullptr, req.Keep(cwt)));
		EXPECT_TRUE(req.Accept()) << req.Error();
		zmod_get_sub_arg a = {};
		a.priv_task = req.Slot();
		EXPECT_STREQ(Cwt().Fn<td_cwt_get_sub>("get_sub")(req.ctx(), &a), "erikw");
		req.task.request()->t_first = exp + 1;
		EXPECT_FALSE(req.Accept());
		EXPECT_EQ(req.Error(), "CWT token expired");
	}
}

}  // namespace
}  // namespace cwt_test
