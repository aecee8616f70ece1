// Interoperability with independent tools: PyJWT, jwcrypto (JWK sets and kid) and
// python3-cryptography (DER <-> r||s), asked through one python3 worker, and the openssl
// command run as a subprocess.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "jwt_fixture.h"
#include "hex.h"
#include "py_worker.h"

namespace jwt_test {
namespace {

using zt::testing::Hex;
using zt::testing::Unhex;

// Checks the module's tokens against outside tools in both directions: what the writer generates
// must verify elsewhere, and what the tools sign must pass the reader. Shell runs command lines
// and Py hands argument lists to a python worker; both answer with an exit status and text. Keys,
// signing inputs and signatures reach the tools as files in a per-process directory that the
// fixture creates and removes. Each round of a loop builds its own key pair or row and calls
// NewTask before it uses the reader or writer.
struct Result {
	int status;
	std::string out;
};

// Status -1 stands both for a failed popen and for a command that did not exit normally. In a
// pipeline, the stderr redirection and the status belong to the last command only, so the MAC
// checks below compare the text.
Result Shell(const std::string &cmd)
{
	Result r{-1, ""};
	FILE *f = popen((cmd + " 2>&1").c_str(), "r");
	if (f == nullptr)
		return r;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, f)) > 0)
		r.out.append(buf, n);
	const int st = pclose(f);
	r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
	// Trailing line ends are cut so that callers can compare exact text such as "Verified OK";
	// binary output would lose real bytes here.
	while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r'))
		r.out.pop_back();
	return r;
}

// A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
// escaped quote and reopens it: a'b becomes 'a'\''b'.
std::string Quote(const std::string &s)
{
	std::string q = "'";
	for (char c : s)
		q += c == '\'' ? std::string("'\\''") : std::string(1, c);
	return q + "'";
}

class InteropTest : public JwtTest {
protected:
	void SetUp() override
	{
		JwtTest::SetUp();
		// The process id keeps test processes that run at the same time out of each other's files.
		dir_ = std::string(ZT_TEST_TMPDIR) + "/jwt_interop_" + std::to_string(getpid());
		ASSERT_EQ(Shell("mkdir -p " + Quote(dir_)).status, 0);
	}
	void TearDown() override
	{
		Shell("rm -rf " + Quote(dir_));
		JwtTest::TearDown();
	}
	// The temporary stream is closed at the end of its statement, so the content is on disk before
	// a tool gets the path. A repeated name overwrites the earlier file, which lets the loops
	// reuse "key" and "pub".
	std::string File(const std::string &name, const std::string &content)
	{
		const std::string path = dir_ + "/" + name;
		std::ofstream(path, std::ios::binary) << content;
		return path;
	}
	// Arguments travel as a list, not as a command line, so callers pass them without Quote.
	static Result Py(const std::vector<std::string> &args)
	{
		std::vector<std::string> argv{JWT_INTEROP_PY};
		argv.insert(argv.end(), args.begin(), args.end());
		const PyResult r = PyWorker::Get(ZT_PY_WORKER).Run(argv);
		return {r.status, r.out};
	}

	std::string dir_;
};

TEST_F(InteropTest, WriterTokensVerifyWithPyJwt)
{
	for (const std::string &alg : AllAlgs()) {
		SCOPED_TRACE(alg);
		const KeyPair keys = KeysFor(alg);
		NewTask();
		JWT_W(set_alg, alg.c_str());
		JWT_W(set_payload, R"({"n":[1,{"x":"\u00e9"}]})");
		JWT_W(set_sub, "me");
		JWT_W(set_exp, 4102444800);
		const std::string token = S(JWT_W(generate, keys.priv.c_str(), E("ascii")));
		const Result r = Py({"pyjwt-verify", alg, File("pub", keys.pub), token});
		EXPECT_EQ(r.status, 0) << r.out;
		// The payload set first and the claims set after it must end up in one object. The
		// expected text has its names in sorted order.
		EXPECT_EQ(r.out, R"({"exp": 4102444800, "n": [1, {"x": "\u00e9"}], "sub": "me"})");
		// The signature byte changed: refused.
		std::string bad = token;
		// This is the third character of the signature. The last one would be a poor choice: in
		// base64url it can carry unused bits, and changing only those may leave the decoded
		// signature the same.
		bad[token.rfind('.') + 3] ^= 1;
		EXPECT_EQ(Py({"pyjwt-verify", alg, File("pub", keys.pub), bad}).status, 1);
	}
}

TEST_F(InteropTest, PyJwtTokensVerifyWithTheReader)
{
	for (const std::string &alg : AllAlgs()) {
		SCOPED_TRACE(alg);
		const KeyPair keys = KeysFor(alg);
		const Result r = Py({"pyjwt-sign", alg, File("key", keys.priv),
				     R"({"sub":"py","exp":4102444800})", "kid7"});
		ASSERT_EQ(r.status, 0) << r.out;
		NewTask();
		ASSERT_TRUE(Parse(r.out));
		EXPECT_EQ(S(JWT_R(get_kid)), "kid7");
		EXPECT_EQ(S(JWT_R(get_sub, nullptr)), "py");
		SetKey(keys.pub.c_str());
		EXPECT_TRUE(Verify(alg.c_str()));
		// HMAC secrets are tried a second time in base64url form, which must decode to the same
		// key.
		if (alg[0] == 'H') {
			const std::string encoded = B64u(keys.pub);
			SetKey(encoded.c_str(), "base64url");
			EXPECT_TRUE(Verify(alg.c_str()));
		}
	}
}

TEST_F(InteropTest, JwcryptoKeySets)
{
	const Result set = Py({"jwks", "k1:" + File("k1", kEc256Public),
			       "k2:" + File("k2", kRsaPublic), "k3:" + File("k3", kEc2Public)});
	ASSERT_EQ(set.status, 0) << set.out;
	// Tokens signed with kEc2Private match k3 only; k1 is a different EC key. Under "none" the kid
	// does not restrict the search, so a token naming k1 still verifies through k3, while
	// "optional" holds a token to the kid it carries.
	struct Row {
		const char *name, *alg, *kid, *key, *rule;
		bool ok;
	} rows[] = {
	    {"EC key by kid", "ES256", "k3", kEc2Private, "required", true},
	    {"EC key, optional kid", "ES256", "k3", kEc2Private, "optional", true},
	    {"EC key, no rule", "ES256", "k3", kEc2Private, "none", true},
	    {"RSA key by kid", "RS384", "k2", kRsaPrivate, "required", true},
	    {"wrong kid, required", "ES256", "k1", kEc2Private, "required", false},
	    {"wrong kid, optional", "ES256", "k1", kEc2Private, "optional", false},
	    {"wrong kid, no rule", "ES256", "k1", kEc2Private, "none", true},
	    {"unknown kid, optional", "ES256", "k9", kEc2Private, "optional", false},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		const Result t =
		    Py({"jwcrypto-sign", r.alg, r.kid, File("key", r.key), R"({"a":1})"});
		ASSERT_EQ(t.status, 0) << t.out;
		NewTask();
		ASSERT_TRUE(Parse(t.out));
		ASSERT_EQ(JWT_R(set_jwk, set.out.c_str()), 3);
		EXPECT_EQ(Verify(r.alg, r.rule), r.ok);
	}
	// And the other way: the writer's tokens found by kid in the same set.
	NewTask();
	JWT_W(set_alg, "ES256");
	JWT_W(set_kid, "k3");
	JWT_W(set_sub, "w");
	const std::string token = S(JWT_W(generate, kEc2Private, E("ascii")));
	const Result v = Py({"jwcrypto-verify", "ES256", File("set", set.out), token});
	EXPECT_EQ(v.status, 0) << v.out;
	EXPECT_EQ(v.out, R"({"sub":"w"})");
}

// PyJWT and the reader agree on what a token with escaped texts and names says, and on
// refusing an alg that an escaped NUL does not end. (PyJWT's crit rules came with a
// later package update: the token rows test records its verdicts instead.)
TEST_F(InteropTest, EscapedTextsAsPyJwtReadsThem)
{
	const KeyPair keys = KeysFor("HS256");
	// In the fourth row the escaped name decodes to a second alg, and the later one counts: HS256,
	// not none.
	struct Row {
		const char *header, *payload;
		bool ok;
		const char *sub;  // what both read, when they accept
	} rows[] = {
	    {R"({"alg":"HS256"})", R"({"sub":"<b>"})", true, "<b>"},
	    {R"({"alg":"HS256"})", R"({"sub":"\u003cb\u003e&"})", true, "<b>&"},
	    {R"({"\u0061lg":"HS256"})", R"({"\u0073ub":"s"})", true, "s"},
	    {R"({"alg":"none","\u0061lg":"HS256"})", R"({"sub":"last"})", true, "last"},
	    {R"({"alg":"HS256\u0000x"})", R"({"sub":"x"})", false, nullptr},
	};
	const std::string key = File("key", keys.pub);
	for (const Row &r : rows) {
		SCOPED_TRACE(std::string(r.header) + " " + r.payload);
		const std::string token = EvpToken("HS256", keys.priv, r.header, r.payload);
		const Result py = Py({"pyjwt-verify", "HS256", key, token});
		EXPECT_EQ(py.status, r.ok ? 0 : 1) << py.out;
		NewTask();
		// A refusal at any of the three steps counts as a refusal, since PyJWT's status does not
		// tell them apart either.
		const bool ours = Parse(token) && SetKey(keys.pub.c_str()) && Verify("HS256");
		EXPECT_EQ(ours, r.ok);
		// Refused rows have a null sub, which must not reach the string concatenation.
		if (r.ok) {
			EXPECT_EQ(py.out, std::string(R"({"sub": ")") + r.sub + "\"}");
			EXPECT_EQ(S(JWT_R(get_sub, nullptr)), r.sub);
		}
	}
}

// The openssl command signs and verifies the signing input itself; ECDSA signatures go
// through python3-cryptography between DER and r||s.
TEST_F(InteropTest, OpensslCommand)
{
	for (const std::string &alg : AllAlgs()) {
		SCOPED_TRACE(alg);
		const KeyPair keys = KeysFor(alg);
		const std::string dgst = "-sha" + alg.substr(2);
		// Bytes in each of r and s. ES512 uses a 521-bit curve, so 66 bytes; algorithms outside
		// the ES family also get 66 but never use it.
		const unsigned width = alg == "ES256" ? 32 : alg == "ES384" ? 48 : 66;

		// Module -> openssl.
		NewTask();
		JWT_W(set_alg, alg.c_str());
		JWT_W(set_sub, "o");
		const std::string token = S(JWT_W(generate, keys.priv.c_str(), E("ascii")));
		const size_t dot = token.rfind('.');
		// The signing input is everything before the last dot, header and payload still encoded.
		const std::string input = File("input", token.substr(0, dot));
		std::string sig = UnB64u(token.substr(dot + 1));
		if (alg[0] == 'H') {
			const Result mac =
			    Shell("openssl dgst " + dgst + " -hmac " + Quote(keys.priv) +
				  " -binary " + input + " | od -An -tx1 | tr -d ' \\n'");
			EXPECT_EQ(mac.out, Hex(sig));
		} else {
			// A token carries r and s joined at fixed width, while openssl expects them as DER.
			if (alg[0] == 'E')
				sig = Unhex(Py({"rs2der", Hex(sig)}).out);
			const Result v = Shell("openssl dgst " + dgst + " -verify " +
					       Quote(File("pub", keys.pub)) + " -signature " +
					       Quote(File("sig", sig)) + " " + input);
			EXPECT_EQ(v.out, "Verified OK");
		}

		// openssl -> module.
		const std::string h = B64u(R"({"alg":")" + alg + R"(","typ":"JWT"})") + "." +
				      B64u(R"({"sub":"ossl"})");
		const std::string in2 = File("input2", h);
		std::string sig2;
		if (alg[0] == 'H') {
			sig2 = Unhex(Shell("openssl dgst " + dgst + " -hmac " + Quote(keys.priv) +
					   " -binary " + in2 + " | od -An -tx1 | tr -d ' \\n'")
					 .out);
		} else {
			// The signature goes through a file because Shell would strip trailing bytes that look
			// like line ends.
			const std::string out = dir_ + "/sig2";
			ASSERT_EQ(Shell("openssl dgst " + dgst + " -sign " +
					Quote(File("key", keys.priv)) + " -out " + out + " " + in2)
				      .status,
				  0);
			std::ifstream f(out, std::ios::binary);
			sig2.assign(std::istreambuf_iterator<char>(f), {});
			// DER integers drop leading zeros, so the width is needed to pad r and s back to full
			// length.
			if (alg[0] == 'E')
				sig2 = Unhex(Py({"der2rs", std::to_string(width), Hex(sig2)}).out);
		}
		NewTask();
		ASSERT_TRUE(Parse(h + "." + B64u(sig2)));
		SetKey(keys.pub.c_str());
		EXPECT_TRUE(Verify(alg.c_str()));
	}
}

}  // namespace
}  // namespace jwt_test
