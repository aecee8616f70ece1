// Keys and messages from other COSE producers: python3-cbor2 with python3-cryptography
// for every algorithm, ruby-cose where it has the algorithm, and the examples of RFC
// 8392. Each verifies, and refuses with one bit changed.
#include <sstream>

#include "cose_fixture.h"
#include "py_worker.h"

namespace cose_test {
namespace {

const char *Wrong(int alg)
{
	switch (alg) {
	case -7:
	case -9: return "Wrong ES256 signature";
	case -37: return "Wrong PS256 signature";
	case 4:
	case 5: return "Wrong HMAC256 signature";
	default: return "Wrong EdDSA signature";
	}
}

// The message with its tag 61 (CWT) taken off, as the cwt module does.
std::string Untag61(const std::string &m)
{
	return m.compare(0, 2, "\xd8\x3d") == 0 ? m.substr(2) : m;
}

void VerifiesAndRefusesAltered(const std::string &key, const std::string &msg, int alg,
			       const std::string &tbs = "")
{
	KeySet ks;
	ASSERT_EQ(ImportKey(ks.set, key), "") << alg;
	std::string fed;
	EXPECT_EQ(Verify(ks.set, Untag61(msg), 1 << 16, &fed), "") << alg;
	if (!tbs.empty()) {
		EXPECT_EQ(Hex(fed), Hex(tbs)) << alg;
	}
	std::string bad = Untag61(msg);
	bad.back() ^= 0x40;
	EXPECT_EQ(Verify(ks.set, bad), Wrong(alg)) << alg;
	bad = Untag61(msg);
	bad[bad.size() / 2] ^= 0x01;  // inside the payload
	EXPECT_NE(Verify(ks.set, bad), "") << alg;
}

// The lines the python3 producer prints for `args`; it must succeed.
std::vector<std::string> PythonLines(const std::vector<std::string> &args)
{
	std::vector<std::string> argv{COSE_INTEROP_PY};
	argv.insert(argv.end(), args.begin(), args.end());
	const PyResult r = PyWorker::Get(ZT_PY_WORKER).Run(argv);
	EXPECT_EQ(r.status, 0) << r.out;
	std::vector<std::string> lines;
	std::istringstream in(r.out);
	for (std::string l; std::getline(in, l);)
		lines.push_back(l);
	return lines;
}

TEST(InteropTest, Cbor2AndCryptographyEveryAlgorithm)
{
	for (int alg : {-7, -9, -8, -19, -53, -37, 4, 5}) {
		const auto lines =
		    PythonLines({"make", std::to_string(alg), "py-" + std::to_string(alg)});
		ASSERT_EQ(lines.size(), 3u) << alg;
		// The bytes fed are cbor2's encoding of the structure it signed.
		VerifiesAndRefusesAltered(Unhex(lines[0]), Unhex(lines[1]), alg, Unhex(lines[2]));
	}
}

TEST(InteropTest, RubyCose)
{
	for (int alg : {-7, -37, 4, 5}) {
		const auto lines = CommandLines(std::string("ruby ") + COSE_INTEROP_RB + " make " +
						std::to_string(alg) + " rb" + std::to_string(alg));
		ASSERT_EQ(lines.size(), 2u) << alg;
		VerifiesAndRefusesAltered(Unhex(lines[0]), Unhex(lines[1]), alg);
	}
}

// RFC 8392 Appendix A: the ECDSA P-256 key and the signed CWT (A.2.3, A.3), the 256-bit
// symmetric key and the MACed CWT (A.2.2, A.4). The symmetric key names an encryption
// algorithm (10); here it is given the HMAC 256/64 that A.4 uses.
TEST(InteropTest, Rfc8392Examples)
{
	VerifiesAndRefusesAltered(Unhex(kRfc8392EcKey), Unhex(kRfc8392SignedCwt), -7);
	std::string hmac_key = Unhex(kRfc8392SymKey);
	ASSERT_EQ(hmac_key.back(), '\x0a');
	hmac_key.back() = '\x04';
	VerifiesAndRefusesAltered(hmac_key, Unhex(kRfc8392MacedCwt), 4);
	// Refused as it stands: an encryption algorithm.
	KeySet ks;
	EXPECT_EQ(ImportKey(ks.set, Unhex(kRfc8392SymKey)), "Unsupported COSE algorithm (alg)");
}

}  // namespace
}  // namespace cose_test
