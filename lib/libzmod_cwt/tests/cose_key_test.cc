// COSE keys and key sets: the common parameters, single keys and key sets imported all
// or nothing with their explanation (key material zeroed), the order keys are found in,
// and keys that outlive the bytes they came from.
#include "cose_fixture.h"

namespace cose_test {
namespace {

const std::string k32 = B(std::string(32, 'K'));

struct Row {
	const char *name;
	std::string key;
	const char *want;
};

TEST(KeyParamsTest, RefusalTexts)
{
	const std::vector<Row> rows = {
	    {"not a map", A({I(1)}), "Unexpected CBOR type for COSE key"},
	    {"text label", M({{T("kty"), I(4)}}), "Unsupported COSE key text label"},
	    {"text label after kty", M({{I(1), I(4)}, {T("x"), I(4)}}),
	     "Unsupported COSE key text label"},
	    {"bytes label", M({{B("\x01"), I(4)}}), "Unexpected CBOR type for COSE key label"},
	    {"array label", M({{A({}), I(4)}}), "Unexpected CBOR type for COSE key label"},
	    {"kty twice", M({{I(1), I(4)}, {I(1), I(4)}}), "More than one COSE key type (kty)"},
	    {"kty text", M({{I(1), T("Symmetric")}}),
	     "Unexpected CBOR type for COSE key type (kty)"},
	    {"kty 0", M({{I(1), I(0)}}), "Unsupported COSE key type (kty)"},
	    {"kty 5", M({{I(1), I(5)}}), "Unsupported COSE key type (kty)"},
	    {"kty -1", M({{I(1), I(-1)}}), "Unsupported COSE key type (kty)"},
	    {"kid twice", M({{I(2), B("a")}, {I(2), B("a")}}),
	     "More than one COSE key identifier (kid)"},
	    {"kid text", M({{I(2), T("a")}}), "Unexpected CBOR type for COSE key identifier (kid)"},
	    {"kid empty", M({{I(2), B("")}}), "Empty COSE key identifier (kid)"},
	    {"alg twice", M({{I(3), I(5)}, {I(3), I(5)}}), "More than one COSE algorithm (alg)"},
	    {"alg text", M({{I(3), T("HS256")}}), "Unexpected CBOR type for COSE algorithm (alg)"},
	    {"alg -35", M({{I(3), I(-35)}}), "Unsupported COSE algorithm (alg)"},
	    {"alg 6", M({{I(3), I(6)}}), "Unsupported COSE algorithm (alg)"},
	    {"alg 0", M({{I(3), I(0)}}), "Unsupported COSE algorithm (alg)"},
	    {"no kty", M({{I(2), B("k1")}, {I(3), I(5)}, {I(-1), k32}}),
	     "Missing COSE key type (kty)"},
	    {"no alg", M({{I(1), I(4)}, {I(2), B("k1")}, {I(-1), k32}}),
	     "Missing COSE algorithm (alg)"},
	    {"no kid", M({{I(1), I(4)}, {I(3), I(5)}, {I(-1), k32}}),
	     "Missing COSE key identifier (kid)"},
	    {"empty map", M({}), "Missing COSE key type (kty)"},
	    {"key_ops and base IV skipped",
	     M({{I(1), I(4)},
		{I(2), B("k1")},
		{I(3), I(5)},
		{I(4), A({I(9)})},
		{I(5), B("iv")},
		{I(-1), k32}}),
	     ""},
	    {"symmetric", M({{I(1), I(4)}, {I(2), B("k1")}, {I(3), I(5)}, {I(-1), k32}}), ""},
	};
	for (const auto &row : rows) {
		KeySet ks;
		std::string explain;
		EXPECT_EQ(ImportKey(ks.set, row.key, &explain), row.want) << row.name;
		if (*row.want != '\0')
			EXPECT_EQ(explain.rfind(
				      std::string("cose_keyset_import_key: ") + row.want + "\n", 0),
				  0u)
			    << explain;
		else
			EXPECT_EQ(explain, "");
	}
}

TEST(KeyParamsTest, ReadsKtyKidAlg)
{
	const std::string map = M({{I(-1), k32}, {I(3), I(4)}, {I(2), B("abc")}, {I(1), I(4)}});
	zbor r;
	ASSERT_EQ(ZBOR_Import(&r, map.data(), map.size()), nullptr);
	zbor_value v;
	ZBOR_Next(&v, &r);
	struct cose_key_params ckp;
	ASSERT_EQ(cose_key_params(&ckp, &v), nullptr);
	EXPECT_EQ(ckp.kty, COSE_KTY_SYMMETRIC);
	EXPECT_EQ(ckp.alg, COSE_ALG_HMAC256_64);
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(ckp.kid.b), 3), "abc");
	EXPECT_EQ(ckp.kid.b, reinterpret_cast<const uint8_t *>(map.data()) + map.size() - 5);
}

std::string Hmac(const std::string &kid, char fill = 'K', int alg = 5)
{
	return M({{I(1), I(4)}, {I(2), B(kid)}, {I(3), I(alg)}, {I(-1), B(std::string(32, fill))}});
}

TEST(KeyImportTest, SingleKeyInputs)
{
	KeySet ks;
	std::string explain;
	EXPECT_EQ(ImportKey(ks.set, "", &explain), "Empty CBOR payload");
	EXPECT_EQ(explain, "");
	const std::string two = Hmac("a", 'A') + Hmac("b", 'B');
	EXPECT_EQ(ImportKey(ks.set, two, &explain), "Unexpected CBOR data item after COSE_Key");
	EXPECT_EQ(explain, "cose_keyset_import_key: Unexpected CBOR data item after COSE_Key\n"
			   "CBOR data item: {1: 4, 2: h'61', 3: 5, -1: h'" +
			       std::string(64, '0') +
			       "'}\n"
			       "CBOR data item: {1: 4, 2: h'62', 3: 5, -1: h'" +
			       std::string(64, '0') + "'}\n");
	EXPECT_EQ(ks.Size(), 0u);
	EXPECT_EQ(ImportKey(ks.set, Hmac("a")), "");
	EXPECT_EQ(ks.Size(), 1u);
}

TEST(KeyImportTest, KeySetInputs)
{
	const std::vector<Row> rows = {
	    {"empty", "", "Empty CBOR payload"},
	    {"map", Hmac("a"), "Unexpected CBOR type for COSE_KeySet"},
	    {"tagged array", Tag(1, A({Hmac("a")})), "Unexpected CBOR type for COSE_KeySet"},
	    {"empty array", A({}), "Empty COSE_KeySet array"},
	    {"empty array and more", A({}) + I(1), "Empty COSE_KeySet array"},
	    {"array and more", A({Hmac("a")}) + A({}),
	     "Unexpected CBOR data item after COSE_KeySet"},
	    {"element not a map", A({Hmac("a"), A({})}), "Unexpected CBOR type for COSE key"},
	    {"element refused", A({Hmac("a"), Hmac("b", 'B', 6)}),
	     "Unsupported COSE algorithm (alg)"},
	    {"two keys", A({Hmac("a"), Hmac("b")}), ""},
	};
	for (const auto &row : rows) {
		KeySet ks;
		std::string explain;
		EXPECT_EQ(ImportKeySet(ks.set, row.key, &explain), row.want) << row.name;
		EXPECT_EQ(ks.Size(), *row.want == '\0' ? 2u : 0u) << row.name;
	}
}

// A key set whose third key is refused leaves the set as it was; the explanation shows
// the whole input with every key's secret zeroed.
TEST(KeyImportTest, KeySetIsAllOrNothing)
{
	KeySet ks;
	ASSERT_EQ(ImportKey(ks.set, Hmac("old")), "");
	const cose_key *old = TAILQ_FIRST(&ks.set->keys);
	const std::string input =
	    A({Hmac("a", 'A'), Hmac("b", 'B'), M({{I(1), I(4)}, {I(2), B("c")}, {I(3), I(5)}})});
	std::string explain;
	EXPECT_EQ(ImportKeySet(ks.set, input, &explain), "Missing key (k) for HMAC 256 algoritm");
	EXPECT_EQ(ks.Size(), 1u);
	EXPECT_EQ(TAILQ_FIRST(&ks.set->keys), old);
	const std::string z = "h'" + std::string(64, '0') + "'";
	EXPECT_EQ(explain, "cose_keyset_import: Missing key (k) for HMAC 256 algoritm\n"
			   "CBOR data item: [{1: 4, 2: h'61', 3: 5, -1: " +
			       z + "}, {1: 4, 2: h'62', 3: 5, -1: " + z +
			       "}, {1: 4, 2: h'63', 3: 5}]\n");
}

// What the explanation shows of each key type: public parameters as they are, private
// ones zeroed; with no usable kty, every label that is private under some key type.
TEST(KeyImportTest, ExplanationZeroesKeyMaterial)
{
	TestKey ec = MakeKey(COSE_ALG_ES256), ed = MakeKey(COSE_ALG_ED25519),
		rsa = MakeKey(COSE_ALG_PS256), mac = MakeKey(COSE_ALG_HMAC256);
	struct Case {
		const char *name;
		std::string key;
		std::vector<std::string> hidden;  // byte strings that must not show
		std::vector<std::string> shown;
	};
	auto bytes_of = [](const Pairs &p, size_t i) {
		zbor r;
		ZBOR_Import(&r, p[i].second.data(), p[i].second.size());
		zbor_value v;
		ZBOR_Next(&v, &r);
		return std::string(reinterpret_cast<const char *>(v.val.data.ptr), v.val.data.len);
	};
	// Each key refused after its secret was read: a trailing text label.
	auto refused = [](const std::string &map) {
		std::string m = map;
		m[0] = static_cast<char>(m[0] + 1);  // one more pair
		return m + T("x") + I(0);
	};
	std::vector<Case> cases = {
	    {"ec2",
	     refused(ec.Map("e", true)),
	     {bytes_of(ec.priv, 0)},
	     {bytes_of(ec.pub, 1), bytes_of(ec.pub, 2)}},
	    {"okp", refused(ed.Map("o", true)), {bytes_of(ed.priv, 0)}, {bytes_of(ed.pub, 1)}},
	    {"symmetric", refused(mac.Map("s", true)), {mac.secret}, {}},
	    {"rsa", refused(rsa.Map("r", true)), {}, {bytes_of(rsa.pub, 0), bytes_of(rsa.pub, 1)}},
	    {"no kty",
	     M({{I(-1), B(mac.secret)}, {I(-4), B("dddd")}, {I(-2), B("xxxx")}}),
	     {mac.secret, "dddd"},
	     {"xxxx"}},
	    {"kty text",
	     M({{I(1), T("EC2")}, {I(-4), B("dddd")}, {I(-8), B("qinv")}}),
	     {"dddd", "qinv"},
	     {}},
	    {"nested in a set", A({I(7), A({refused(mac.Map("s", true))})}), {mac.secret}, {}},
	};
	for (size_t i = 0; i < rsa.priv.size(); i++)
		cases[3].hidden.push_back(bytes_of(rsa.priv, i));
	for (const auto &c : cases) {
		for (bool set : {false, true}) {
			KeySet ks;
			std::string explain;
			const std::string input = set ? A({c.key}) : c.key;
			const std::string before = input;
			EXPECT_NE(set ? ImportKeySet(ks.set, input, &explain)
				      : ImportKey(ks.set, input, &explain),
				  "");
			EXPECT_EQ(input, before) << "the caller's bytes changed";
			for (const auto &h : c.hidden) {
				EXPECT_EQ(explain.find(Hex(h)), std::string::npos) << c.name;
				EXPECT_NE(explain.find("h'" + std::string(2 * h.size(), '0') + "'"),
					  std::string::npos)
				    << c.name;
			}
			for (const auto &s : c.shown)
				EXPECT_NE(explain.find(Hex(s)), std::string::npos) << c.name;
		}
	}
	for (TestKey *k : {&ec, &ed, &rsa, &mac})
		FreeKey(*k);
}

// A secret wrapped in an array, a tag (an embedded CBOR item, a bignum) or a map, at any
// depth, is zeroed like a plain one: bytes and texts alike.
TEST(KeyImportTest, ExplanationZeroesWrappedKeyMaterial)
{
	const std::string secret = "wrapped secret 0123456789";
	const std::vector<std::pair<const char *, std::string>> wrappings = {
	    {"array", A({B(secret)})},
	    {"text in an array", A({T(secret)})},
	    {"tag 24", Tag(24, B(secret))},
	    {"tag 2", Tag(2, B(secret))},
	    {"map value", M({{I(1), B(secret)}})},
	    {"map label", M({{B(secret), I(1)}})},
	    {"deep", A({M({{T("x"), Tag(24, A({Tag(2, T(secret))}))}})})},
	};
	struct Label {
		const char *name;
		int64_t kty, label;
	} labels[] = {
	    {"k", COSE_KTY_SYMMETRIC, -1}, {"EC d", COSE_KTY_EC2, -4},  {"RSA d", COSE_KTY_RSA, -3},
	    {"RSA p", COSE_KTY_RSA, -4},   {"RSA q", COSE_KTY_RSA, -5},
	};
	for (const Label &l : labels) {
		for (const auto &w : wrappings) {
			SCOPED_TRACE(std::string(l.name) + ", " + w.first);
			const std::string key = M({{I(1), I(l.kty)},
						   {I(2), B("w")},
						   {I(3), I(5)},
						   {I(l.label), w.second}});
			KeySet ks;
			std::string explain;
			EXPECT_NE(ImportKey(ks.set, key, &explain), "");
			EXPECT_NE(explain, "");
			EXPECT_EQ(explain.find(Hex(secret)), std::string::npos) << explain;
			EXPECT_EQ(explain.find(secret), std::string::npos) << explain;
			EXPECT_EQ(explain.find("w0123"), std::string::npos) << explain;
		}
	}
}

// A key whose kty names one key type and whose alg names another is refused; its secret
// stands under the labels of the type its algorithm names and must not show either.
TEST(KeyImportTest, ExplanationZeroesSecretsOfTheAlgorithmsKeyType)
{
	const std::string secret(32, 'S');
	const std::string shown = "public 0123";
	struct Case {
		const char *name;
		int kty, alg, label;
		const char *want;
	} cases[] = {
	    {"hmac k under OKP", COSE_KTY_OKP, COSE_ALG_HMAC256, -1,
	     "Wrong key type (kty) for HMAC 256 algoritm"},
	    {"hmac k under EC2", COSE_KTY_EC2, COSE_ALG_HMAC256_64, -1,
	     "Wrong key type (kty) for HMAC 256 algoritm"},
	    {"ec2 d under symmetric", COSE_KTY_SYMMETRIC, COSE_ALG_ES256, -4,
	     "Wrong key type (kty) for ES256 algoritm"},
	    {"okp d under symmetric", COSE_KTY_SYMMETRIC, COSE_ALG_EDDSA, -4,
	     "Wrong key type (kty) for EdDSA algoritm"},
	    {"rsa d under EC2", COSE_KTY_EC2, COSE_ALG_PS256, -3,
	     "Wrong key type (kty) for RSA algoritm"},
	    {"rsa qInv under OKP", COSE_KTY_OKP, COSE_ALG_PS256, -8,
	     "Wrong key type (kty) for RSA algoritm"},
	};
	for (const Case &c : cases) {
		for (bool set : {false, true}) {
			SCOPED_TRACE(std::string(c.name) + (set ? ", in a set" : ""));
			// Label -2 is public under every key type: it stays as it is.
			const std::string key = M({{I(1), I(c.kty)},
						   {I(2), B("m")},
						   {I(3), I(c.alg)},
						   {I(c.label), B(secret)},
						   {I(-2), B(shown)}});
			KeySet ks;
			std::string explain;
			EXPECT_EQ(set ? ImportKeySet(ks.set, A({key}), &explain)
				      : ImportKey(ks.set, key, &explain),
				  c.want);
			EXPECT_EQ(explain.find(Hex(secret)), std::string::npos) << explain;
			EXPECT_NE(explain.find("h'" + std::string(64, '0') + "'"),
				  std::string::npos)
			    << explain;
			EXPECT_NE(explain.find(Hex(shown)), std::string::npos) << explain;
		}
	}
}

// A key written with text labels (as JOSE names them: "k", "d") is refused for its first
// text label; the values under labels that are no integers cannot be told secret or not,
// and none of them shows, while the labels themselves do.
TEST(KeyImportTest, ExplanationZeroesValuesOfLabelsThatAreNoIntegers)
{
	const std::string secret = "text-labelled secret 0123456789";
	const struct {
		const char *name;
		std::string key;
		const char *label;  // as the explanation shows it
	} cases[] = {
	    {"k of a JOSE-style key", M({{T("kty"), T("oct")}, {T("k"), B(secret)}}), "\"k\""},
	    {"d after integer labels",
	     M({{I(1), I(2)}, {I(2), B("t")}, {I(3), I(-7)}, {T("d"), B(secret)}}), "\"d\""},
	    {"k as text", M({{I(1), I(4)}, {T("k"), T(secret)}}), "\"k\""},
	    {"k wrapped", M({{T("k"), A({Tag(24, B(secret))})}}), "\"k\""},
	    {"a byte-string label", M({{B("k"), B(secret)}}), "h'6b'"},
	};
	for (const auto &c : cases) {
		for (bool set : {false, true}) {
			SCOPED_TRACE(std::string(c.name) + (set ? ", in a set" : ""));
			KeySet ks;
			std::string explain;
			EXPECT_NE(set ? ImportKeySet(ks.set, A({c.key}), &explain)
				      : ImportKey(ks.set, c.key, &explain),
				  "");
			EXPECT_EQ(explain.find(Hex(secret)), std::string::npos) << explain;
			EXPECT_EQ(explain.find(secret), std::string::npos) << explain;
			EXPECT_NE(explain.find(c.label), std::string::npos) << explain;
		}
	}
}

// ---- order and search ----

TEST(KeySearchTest, NewestFirstAndKeySetOrder)
{
	KeySet ks;
	ASSERT_EQ(ImportKey(ks.set, Hmac("same", '1')), "");
	ASSERT_EQ(ImportKeySet(ks.set, A({Hmac("x", '2'), Hmac("same", '3'), Hmac("y", '4')})), "");
	ASSERT_EQ(ImportKey(ks.set, Hmac("z", '5')), "");
	std::string order;
	const cose_key *k;
	TAILQ_FOREACH(k, &ks.set->keys, list)
	order += std::string(reinterpret_cast<const char *>(k->params.kid.b),
			     static_cast<size_t>(k->params.kid.e - k->params.kid.b)) +
		 ",";
	EXPECT_EQ(order, "z,y,same,x,same,");
	// A message MACed with the later "same" key verifies; one made with the earlier
	// does not, since the later key is found first.
	TestKey later = MakeKey(COSE_ALG_HMAC256), earlier = MakeKey(COSE_ALG_HMAC256);
	later.secret = std::string(32, '3');
	earlier.secret = std::string(32, '1');
	EXPECT_EQ(Verify(ks.set, SimpleMessage(later, "same")), "");
	EXPECT_EQ(Verify(ks.set, SimpleMessage(earlier, "same")), "Wrong HMAC256 signature");
}

TEST(KeySearchTest, ByKidAlgorithmAndKeyType)
{
	TestKey ec = MakeKey(COSE_ALG_ES256), ed = MakeKey(COSE_ALG_ED25519),
		e448 = MakeKey(COSE_ALG_ED448), rsa = MakeKey(COSE_ALG_PS256),
		mac = MakeKey(COSE_ALG_HMAC256);
	KeySet ks;
	// Oldest last in the search order: mac "m", rsa "r", ed448 "d", ed25519 "d", ec "e".
	ASSERT_EQ(ImportKey(ks.set, mac.Map("m")), "");
	ASSERT_EQ(ImportKey(ks.set, rsa.Map("r")), "");
	ASSERT_EQ(ImportKey(ks.set, e448.Map("d")), "");
	ASSERT_EQ(ImportKey(ks.set, ed.Map("d")), "");
	ASSERT_EQ(ImportKey(ks.set, ec.Map("e")), "");
	struct SearchRow {
		const char *kid;  // nullptr: none
		int alg;
		const char *found;  // kid and alg of the key found, or "none"
	};
	const SearchRow rows[] = {
	    {"e", -7, "e/-7"},      {"e", -9, "e/-7"},       {"e", 0, "e/-7"},
	    {"e", -8, "none"},      {"e", 5, "none"},        {"d", -19, "d/-19"},
	    {"d", -53, "d/-53"},    {"d", -8, "d/-19"},      {"d", 0, "d/-19"},
	    {"d", -7, "none"},      {"m", 4, "m/5"},         {"m", 5, "m/5"},
	    {"m", 0, "none"},       {"r", -37, "r/-37"},     {"r", 0, "r/-37"},
	    {"nope", -7, "none"},   {"", 0, "none"},         {nullptr, 0, "e/-7"},
	    {nullptr, -8, "d/-19"}, {nullptr, -53, "d/-53"}, {nullptr, -37, "r/-37"},
	    {nullptr, 4, "m/5"},    {nullptr, -9, "e/-7"},
	};
	for (const auto &row : rows) {
		struct cose_hdr_params chp = {};
		chp.magic = COSE_HDR_PARAMS_MAGIC;
		chp.alg = static_cast<cose_alg>(row.alg);
		if (row.kid != nullptr) {
			chp.kid.b = reinterpret_cast<const uint8_t *>(row.kid);
			chp.kid.e = chp.kid.b + strlen(row.kid);
		}
		const cose_key *k = cose_keyset_search(ks.set, &chp);
		const std::string got =
		    k == nullptr
			? "none"
			: std::string(reinterpret_cast<const char *>(k->params.kid.b),
				      static_cast<size_t>(k->params.kid.e - k->params.kid.b)) +
			      "/" + std::to_string(k->params.alg);
		EXPECT_EQ(got, row.found) << (row.kid ? row.kid : "(none)") << " " << row.alg;
	}
	for (TestKey *k : {&ec, &ed, &e448, &rsa, &mac})
		FreeKey(*k);
}

// A key keeps its own copy: the bytes it was imported from may go.
TEST(KeyImportTest, KeyOutlivesItsInput)
{
	TestKey ec = MakeKey(COSE_ALG_ES256);
	KeySet ks;
	{
		auto *input = new std::string(ec.Map("gone", true));
		ASSERT_EQ(ImportKey(ks.set, *input), "");
		std::fill(input->begin(), input->end(), '\xee');
		delete input;
	}
	const cose_key *k = TAILQ_FIRST(&ks.set->keys);
	EXPECT_EQ(k->key.type, ZBOR_MAP);
	EXPECT_EQ(k->key.val.zbor.cbor_seq, k->cbor);
	EXPECT_NE(k->sec, nullptr);
	EXPECT_EQ(Verify(ks.set, SimpleMessage(ec, "gone")), "");
	FreeKey(ec);
}

}  // namespace
}  // namespace cose_test
