// COSE messages: decoding of the six kinds and its refusals, header parameters, and what
// verification feeds and refuses.
#include "cose_fixture.h"

namespace cose_test {
namespace {

// Encoded, this is a2 01 05 04 42 6b 31: alg 5, which reads back as COSE_ALG_HMAC256, and a kid of
// two bytes. The offsets and lengths checked further down rest on these seven bytes.
const std::string kProt = M({{I(1), I(5)}, {I(4), B("k1")}});
const std::string kPayload = M({{I(1), T("iss")}});

// The protected header and the signature are wrapped in byte strings here, but unprot and payload
// go in as they are. A caller therefore passes B(kPayload), not kPayload, and can put any other
// item in the payload's place.
std::string Sign1(const std::string &prot, const std::string &unprot, const std::string &payload,
		  const std::string &sig = std::string(8, 's'))
{
	return Tag(18, A({B(prot), unprot, payload, B(sig)}));
}

// In the verification table, want is the text that Verify returns.
struct MsgRow {
	const char *name;
	std::string msg;
	const char *want;  // text of cose_msg, or of cose_hdr_params when decoding passes
};

// Decoding and then gathering header parameters; the first text, "" when both pass.
std::string Decode(const std::string &bytes, struct cose_msg *out = nullptr,
		   struct cose_hdr_params *chp_out = nullptr)
{
	zbor r;
	const char *err = ZBOR_Import(&r, bytes.data(), bytes.size());
	if (err != nullptr)
		return std::string("import: ") + err;
	// Decoding must work on its own copy of the reader. The comparison comes before err is looked
	// at, so it covers refused messages too.
	const zbor before = r;
	struct cose_msg msg;
	err = cose_msg(&msg, &r);
	EXPECT_EQ(memcmp(&before, &r, sizeof r), 0) << "the reader moved";
	if (err != nullptr)
		return err;
	struct cose_hdr_params chp;
	err = cose_hdr_params(&chp, &msg);
	// Both outputs are filled even when the header parameters are refused, but stay untouched when
	// import or decoding fails. They point into bytes, so the caller's string has to outlive them.
	if (out != nullptr)
		*out = msg;
	if (chp_out != nullptr)
		*chp_out = chp;
	return err != nullptr ? err : "";
}

// Tags 61 (CWT) and 55799 (self-described CBOR) wrap a sound COSE_Sign1 in two rows and are still
// refused: cose_msg does not peel outer tags, so the message tag has to come first.
TEST(MsgDecodeTest, RefusalTexts)
{
	const std::string p = B(kPayload);
	// The protected header is CBOR inside a byte string and is parsed in turn: "\x18" announces a
	// one-byte argument that is not there, hence "CBOR item truncated". A payload is parsed the
	// same way for tags 17 and 18, but not for 16 and 96, where it is ciphertext, so "\xff\xff"
	// passes. Duplicates of alg and kid are counted across both headers together. Signatures are
	// left to verification, which is why a COSE_Sign1 of three elements passes here.
	const std::vector<MsgRow> rows = {
	    {"untagged", A({B(kProt), M({}), p, B("s")}), "Missing COSE tag"},
	    {"integer", I(18), "Missing COSE tag"},
	    {"tag 19", Tag(19, A({B(kProt), M({}), p, B("s")})), "Unknown COSE tag"},
	    {"tag 61", Tag(61, Sign1(kProt, M({}), p)), "Unknown COSE tag"},
	    {"tag 55799", Tag(55799, Sign1(kProt, M({}), p)), "Unknown COSE tag"},
	    {"tag holds a map", Tag(18, M({})), "Unexpected CBOR type for COSE object"},
	    {"empty array", Tag(18, A({})), "Could not extract protected header from COSE object"},
	    {"protected as map", Tag(18, A({kProt, M({}), p, B("s")})),
	     "Could not extract protected header from COSE object"},
	    {"protected malformed", Tag(18, A({B("\x18"), M({}), p, B("s")})),
	     "CBOR item truncated"},
	    {"protected array", Tag(18, A({B(A({})), M({}), p, B("s")})),
	     "Unexpected CBOR type for COSE protected header"},
	    {"protected int", Tag(18, A({B(I(1)), M({}), p, B("s")})),
	     "Unexpected CBOR type for COSE protected header"},
	    {"no unprotected", Tag(18, A({B(kProt)})),
	     "Unexpected CBOR type for COSE unprotected header"},
	    {"unprotected nil", Tag(18, A({B(kProt), kNull, p, B("s")})),
	     "Unexpected CBOR type for COSE unprotected header"},
	    {"nil payload", Tag(18, A({B(kProt), M({}), kNull, B("s")})),
	     "Could not extract payload from COSE object"},
	    {"no payload", Tag(18, A({B(kProt), M({})})),
	     "Could not extract payload from COSE object"},
	    {"text payload", Tag(18, A({B(kProt), M({}), T("x"), B("s")})),
	     "Could not extract payload from COSE object"},
	    {"payload malformed", Tag(18, A({B(kProt), M({}), B("\xff"), B("s")})),
	     "CBOR indefinite length not supported"},
	    {"mac0 payload malformed", Tag(17, A({B(kProt), M({}), B("\x5b"), B("s")})),
	     "CBOR item truncated"},
	    // header parameters
	    {"text label", Sign1(M({{T("alg"), I(5)}}), M({}), p),
	     "Unsupported COSE header text label"},
	    {"unprotected text label", Sign1(kProt, M({{T("kid"), B("k")}}), p),
	     "Unsupported COSE header text label"},
	    {"bytes label", Sign1(kProt, M({{B("1"), I(5)}}), p),
	     "Unexpected CBOR type for COSE header label"},
	    {"alg in both", Sign1(kProt, M({{I(1), I(5)}}), p),
	     "More than one COSE algorithm (alg)"},
	    {"alg twice", Sign1(M({{I(1), I(5)}, {I(1), I(5)}}), M({}), p),
	     "More than one COSE algorithm (alg)"},
	    {"alg text", Sign1(M({{I(1), T("ES256")}}), M({}), p),
	     "Unexpected CBOR type for COSE algorithm (alg)"},
	    {"alg -35", Sign1(M({{I(1), I(-35)}}), M({}), p), "Unsupported COSE algorithm (alg)"},
	    {"alg 0", Sign1(M({{I(1), I(0)}}), M({}), p), "Unsupported COSE algorithm (alg)"},
	    {"kid in both", Sign1(kProt, M({{I(4), B("k1")}}), p),
	     "More than one COSE key identifier (kid)"},
	    {"kid text", Sign1(M({}), M({{I(4), T("k1")}}), p),
	     "Unexpected CBOR type for COSE key identifier (kid)"},
	    {"kid empty", Sign1(M({}), M({{I(4), B("")}}), p), "Empty COSE key identifier (kid)"},
	    {"other labels skipped",
	     Sign1(M({{I(3), T("application/cwt")}, {I(1), I(-7)}}),
		   M({{I(5), B("iv")}, {I(7), A({I(1)})}, {I(-70000), M({})}, {I(4), B("k")}}), p),
	     ""},
	    {"empty protected", Sign1("", M({{I(1), I(-7)}, {I(4), B("k")}}), p), ""},
	    {"empty maps", Sign1(M({}), M({}), p), ""},
	    {"encrypt0 payload not cbor", Tag(16, A({B(kProt), M({}), B("\xff\xff"), B("")})), ""},
	    {"encrypt payload not cbor", Tag(96, A({B(kProt), M({}), B("\x18"), A({})})), ""},
	    {"mac", Tag(97, A({B(kProt), M({}), p, B("t"), A({})})), ""},
	    {"sign", Tag(98, A({B(kProt), M({}), p, A({})})), ""},
	    {"three elements", Tag(18, A({B(kProt), M({}), p})), ""},
	};
	for (const auto &row : rows)
		EXPECT_EQ(Decode(row.msg), row.want) << row.name;
}

TEST(MsgDecodeTest, FieldsPointIntoTheToken)
{
	const std::string bytes = Sign1(kProt, M({{I(3), I(0)}}), B(kPayload), "SIG");
	struct cose_msg msg;
	struct cose_hdr_params chp;
	ASSERT_EQ(Decode(bytes, &msg, &chp), "");
	EXPECT_EQ(msg.type, COSE_MSG_TYPE_SIGN1);
	EXPECT_FALSE(cose_msg_is_encrypted(&msg));
	const auto *base = reinterpret_cast<const uint8_t *>(bytes.data());
	// The tag 18 (d2), the array of four (84) and the byte string head (47) take one byte each, so
	// the protected map starts at offset 3. The length leaves out the head.
	EXPECT_EQ(msg.hdr_prot.cbor_seq, base + 3);
	EXPECT_EQ(msg.hdr_prot.len, kProt.size());
	EXPECT_EQ(msg.payload.len, kPayload.size());
	EXPECT_EQ(
	    std::string(reinterpret_cast<const char *>(msg.payload.cbor_seq), msg.payload.len),
	    kPayload);
	// What follows the payload is kept still encoded: the head 43 and the three bytes of "SIG"
	// make 4.
	EXPECT_EQ(msg.specific.len, 4u);
	EXPECT_EQ(chp.alg, COSE_ALG_HMAC256);
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(chp.kid.b), 2), "k1");
	EXPECT_GE(chp.kid.b, base);
	EXPECT_LT(chp.kid.e, base + bytes.size());
	// The payload 0xff is no valid CBOR item and neither header names alg or kid, so absence has
	// to read as COSE_ALG__NONE and a null kid. For tag 96 a byte string stands where the
	// recipients array belongs; decoding does not look that far.
	for (int tag : {16, 96}) {
		const std::string enc =
		    Tag(static_cast<uint64_t>(tag), A({B(""), M({}), B("\xff"), B("")}));
		ASSERT_EQ(Decode(enc, &msg, &chp), "");
		EXPECT_TRUE(cose_msg_is_encrypted(&msg));
		EXPECT_EQ(chp.alg, COSE_ALG__NONE);
		EXPECT_EQ(chp.kid.b, nullptr);
	}
}

TEST(MsgVerifyTest, RefusalTexts)
{
	TestKey mac = MakeKey(COSE_ALG_HMAC256), ec = MakeKey(COSE_ALG_ES256);
	KeySet ks;
	ASSERT_EQ(ImportKey(ks.set, mac.Map("k1")), "");
	ASSERT_EQ(ImportKey(ks.set, ec.Map("e1")), "");
	const std::string p = B(kPayload);
	const std::string eprot = M({{I(1), I(-7)}, {I(4), B("e1")}});
	// Apart from the two rows that expect no key, the messages name the kid and alg of an imported
	// key, so a failed search cannot hide the refusal under test. The three-element COSE_Sign1
	// passes decoding above and is refused only here. The last row is well formed and gets as far
	// as the ES256 check, which wants 64 bytes and gets none.
	const std::vector<MsgRow> rows = {
	    {"encrypt0", Tag(16, A({B(kProt), M({}), B("c"), B("")})),
	     "Operation verify not supported for COSE_Encrypt0 objects"},
	    {"encrypt", Tag(96, A({B(kProt), M({}), B("c"), A({})})),
	     "Operation verify not supported for COSE_Encrypt objects"},
	    {"mac", Tag(97, A({B(kProt), M({}), p, B("t"), A({})})),
	     "Verification not implemented for COSE_Mac objects"},
	    {"sign", Tag(98, A({B(eprot), M({}), p, A({})})),
	     "Verification not implemented for COSE_Sign objects"},
	    {"sign1 three", Tag(18, A({B(eprot), M({}), p})),
	     "Unexpected CBOR type for COSE_Sign1 signature"},
	    {"sign1 text signature", Tag(18, A({B(eprot), M({}), p, T("s")})),
	     "Unexpected CBOR type for COSE_Sign1 signature"},
	    {"sign1 five", Tag(18, A({B(eprot), M({}), p, B("s"), B("s")})),
	     "Unexpected CBOR sequence for COSE_Sign1"},
	    {"mac0 three", Tag(17, A({B(kProt), M({}), p})),
	     "Unexpected CBOR type for COSE_Mac0 signature"},
	    {"mac0 five", Tag(17, A({B(kProt), M({}), p, B("t"), I(0)})),
	     "Unexpected CBOR sequence for COSE_Mac0"},
	    {"no key for kid",
	     Tag(17, A({B(M({{I(1), I(5)}, {I(4), B("k2")}})), M({}), p, B("t")})),
	     "Could not find a COSE key"},
	    {"hmac without alg", Tag(17, A({B(M({{I(4), B("k1")}})), M({}), p, B("t")})),
	     "Could not find a COSE key"},
	    {"sign1 empty signature", Tag(18, A({B(eprot), M({}), p, B("")})),
	     "Wrong ES256 signature length"},
	};
	for (const auto &row : rows)
		EXPECT_EQ(Verify(ks.set, row.msg), row.want) << row.name;
	FreeKey(mac);
	FreeKey(ec);
}

// The bytes fed are the Sig_structure as RFC 9052 builds it: the protected bytes as they
// stand (a non-shortest head inside them is kept), an empty protected header as 0x40.
TEST(MsgVerifyTest, FeedsTheStructureAsItStands)
{
	TestKey key = MakeKey(COSE_ALG_ES256);
	KeySet ks;
	ASSERT_EQ(ImportKey(ks.set, key.Map("k")), "");
	const std::string loose_prot = "\xa1\x01\x38\x06";  // {1: -7}, -7 with a 1-byte argument
	// M writes -7 as the single byte 26, the loose form as 38 06. Both decode alike, but feeding a
	// re-encoded header would change the signed bytes and break the signature. With no protected
	// header, alg has to move to the unprotected one.
	for (const std::string &prot : {std::string(), loose_prot, M({{I(1), I(-7)}})}) {
		const std::string unprot =
		    prot.empty() ? M({{I(1), I(-7)}, {I(4), B("k")}}) : M({{I(4), B("k")}});
		const std::string msg = Message(key, prot, unprot, kPayload);
		std::string fed;
		EXPECT_EQ(Verify(ks.set, msg, 1 << 16, &fed), "") << Hex(prot);
		EXPECT_EQ(Hex(fed), Hex(ToBeSigned(false, prot, kPayload)));
	}
	std::string fed;
	Verify(ks.set, Message(key, "", M({{I(1), I(-7)}, {I(4), B("k")}}), ""), 1 << 16, &fed);
	// 84 opens an array of four, 6a and ten bytes are the text "Signature1", and the three 40s are
	// the empty protected header, external data and payload.
	EXPECT_EQ(Hex(fed), "846a5369676e61747572653140"
			    "40"
			    "40");
	FreeKey(key);
}

// A message without alg is verified by the newest key of a fitting type, never by an
// HMAC key.
TEST(MsgVerifyTest, MessageWithoutAlg)
{
	TestKey ed = MakeKey(COSE_ALG_ED25519), mac = MakeKey(COSE_ALG_HMAC256);
	KeySet ks;
	ASSERT_EQ(ImportKey(ks.set, ed.Map("same")), "");
	// The HMAC key comes second under the same kid, so a search that took the newest key without
	// looking at its type would pick it for the messages below.
	ASSERT_EQ(ImportKey(ks.set, mac.Map("same")), "");
	EXPECT_EQ(Verify(ks.set, Message(ed, M({{I(4), B("same")}}), M({}), kPayload)), "");
	EXPECT_EQ(Verify(ks.set, Message(ed, M({}), M({}), kPayload)), "");
	// The message was made with the HMAC key, yet without alg the search passes that key over and
	// settles on the Ed25519 one, which refuses it.
	EXPECT_EQ(Verify(ks.set, Message(mac, M({{I(4), B("same")}}), M({}), kPayload)),
		  "Wrong EdDSA signature");
	FreeKey(ed);
	FreeKey(mac);
}

}  // namespace
}  // namespace cose_test
