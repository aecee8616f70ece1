// Verification of client requests: the published pre-signed vector, our own signatures
// by header, and one table of refusals with the first applicable text.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "s3_fixture.h"

namespace {

using s3_test::Env;
using s3_test::kVectorTime;
using s3_test::Request;
using s3_test::Sign;
using s3_test::SignerSetup;
using s3_test::Verify;
using s3_test::VerifyForm;

const std::string kPresigned =
    "/test.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%"
    "2Fus-east-1%2Fs3%2Faws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-"
    "SignedHeaders=host&X-Amz-Signature="
    "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404";

Request PresignedVector()
{
	Request r;
	r.url = kPresigned;
	r.headers = {"Host: examplebucket.s3.amazonaws.com"};
	return r;
}

std::string Replace(std::string s, const std::string &from, const std::string &to)
{
	const size_t at = s.find(from);
	if (at != std::string::npos)
		s.replace(at, from.size(), to);
	return s;
}

// Replaces the first line of `name` (or appends it); an empty value removes it.
std::vector<std::string> WithHeader(std::vector<std::string> lines, const std::string &name,
				    const std::string &value, bool remove = false)
{
	for (auto it = lines.begin(); it != lines.end(); ++it) {
		if (strncasecmp(it->c_str(), (name + ":").c_str(), name.size() + 1) == 0) {
			if (remove)
				lines.erase(it);
			else
				*it = name + ": " + value;
			return lines;
		}
	}
	if (!remove)
		lines.push_back(name + ": " + value);
	return lines;
}

TEST(VerifyTest, PublishedPresignedVector)
{
	Env env({SignerSetup{}});
	for (auto form : {VerifyForm::kSigner, VerifyForm::kModule}) {
		auto v = Verify(env, PresignedVector(), kVectorTime + 10, 60, form);
		EXPECT_TRUE(v.ok) << v.error;
	}
}

TEST(VerifyTest, OwnSignaturesVerifyAndChangesFail)
{
	Env env({SignerSetup{}});
	Request r;
	r.method = "PUT";
	r.url = "/a//b/?x=1&y";
	r.headers = {"Host: h", "x-amz-meta-a: 1", "Content-Type: text/plain"};
	r.stored = true;
	r.body = {"hello"};
	auto s = Sign(env, r, kVectorTime);
	ASSERT_TRUE(s.ok);
	Request got = s3_test::AsReceived(r, s);
	EXPECT_TRUE(Verify(env, got, kVectorTime).ok);
	struct Row {
		const char *name;
		Request r;
	};
	Request method = got, path = got, query = got, header = got, body = got, unsigned_hdr = got;
	method.method = "POST";
	path.url = "/a/b/?x=1&y";
	query.url = "/a//b/?x=2&y";
	header.headers = WithHeader(got.headers, "x-amz-meta-a", "2");
	body.body = {"HELLO"};
	unsigned_hdr.headers = WithHeader(got.headers, "Content-Type", "x/y");
	for (const auto &row : std::vector<Row>{
		 {"method", method}, {"path", path}, {"query", query}, {"header", header}}) {
		SCOPED_TRACE(row.name);
		auto v = Verify(env, row.r, kVectorTime);
		EXPECT_FALSE(v.ok);
		EXPECT_EQ(v.error, "Invalid signature");
	}
	// A replay with another body: the digest is signed, the body is not.
	auto v = Verify(env, body, kVectorTime);
	EXPECT_FALSE(v.ok);
	EXPECT_EQ(v.error, "x-amz-content-sha256 does not match the body");
	// A header outside the signed list may change.
	EXPECT_TRUE(Verify(env, unsigned_hdr, kVectorTime).ok);
}

struct RefusalRow {
	const char *name;
	Request r;
	std::string want;  // "" for success
	double arrival = kVectorTime;
	double skew = 60;
	VerifyForm form = VerifyForm::kSigner;
	unsigned method = ZCL_MET_RECV;
};

TEST(VerifyTest, RefusalTable)
{
	SignerSetup other_region;
	other_region.region = "eu-west-1";
	SignerSetup service;
	service.service = "other";
	Env env({SignerSetup{}, other_region, service});

	Request base;
	base.url = "/k?a=1";
	base.headers = {"Host: h"};
	auto signed_base = Sign(env, base, kVectorTime);
	ASSERT_TRUE(signed_base.ok);
	const Request hb = s3_test::AsReceived(base, signed_base);
	const std::string auth = signed_base.authorization;
	auto with = [&](const std::string &name, const std::string &value) {
		Request r = hb;
		r.headers = WithHeader(hb.headers, name, value);
		return r;
	};
	auto with_auth = [&](const std::string &value) { return with("Authorization", value); };
	auto pre = [&](const std::string &from, const std::string &to) {
		Request r = PresignedVector();
		r.url = Replace(r.url, from, to);
		return r;
	};
	auto pre_hdr = [&](const std::string &line) {
		Request r = PresignedVector();
		r.headers.push_back(line);
		return r;
	};
	const std::string cred =
	    "Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request";
	const std::string rest = ", SignedHeaders=host;x-amz-date, Signature=abc";
	Request body_none =
	    with("x-amz-content-sha256",
		 "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
	Request up_sig = with_auth(Replace(auth, auth.substr(auth.size() - 64), [&] {
		std::string u = auth.substr(auth.size() - 64);
		for (auto &c : u)
			c = static_cast<char>(toupper(c));
		return u;
	}()));
	Request long_sig = with_auth(auth + "0");
	Request short_sig = with_auth(auth.substr(0, auth.size() - 1));
	Request no_query = pre("?", "#");
	no_query.url = "/test.txt";
	Request strange_query = PresignedVector();
	strange_query.url = "/test.txt?a=1&b";

	const std::vector<RefusalRow> rows = {
	    {"header form", hb, ""},
	    {"module form", hb, "", kVectorTime, 60, VerifyForm::kModule},
	    {"outside recv", hb, "zmod_s3: Verify client requests in zcl_recv", kVectorTime, 60,
	     VerifyForm::kSigner, ZCL_MET_DELIVER},
	    {"bad x-amz-date", with("x-amz-date", "20130524"), "Invalid x-amz-date header"},
	    {"basic scheme", with_auth("Basic abc"), "Unsupported authorization scheme"},
	    {"scheme in lower case", with_auth("aws4-hmac-sha256 " + cred + rest),
	     "Invalid signature"},
	    {"no parameters", with_auth("AWS4-HMAC-SHA256"), "Malformed authorization header"},
	    {"lacks signature", with_auth("AWS4-HMAC-SHA256 " + cred + ", SignedHeaders=host"),
	     "Malformed authorization header"},
	    {"empty value", with_auth("AWS4-HMAC-SHA256 Credential=" + rest),
	     "Malformed authorization header"},
	    {"duplicate credential", with_auth("AWS4-HMAC-SHA256 " + cred + ", " + cred + rest),
	     "Duplicate Credential authorization parameter"},
	    {"duplicate signed headers",
	     with_auth("AWS4-HMAC-SHA256 " + cred + ", SignedHeaders=host" + rest),
	     "Duplicate SignedHeaders authorization parameter"},
	    {"duplicate signature", with_auth("AWS4-HMAC-SHA256 " + cred + rest + ", Signature=x"),
	     "Duplicate Signature authorization parameter"},
	    {"unknown parameter", with_auth("AWS4-HMAC-SHA256 " + cred + rest + ", Foo=1"),
	     "Unknown authorization parameter"},
	    {"four credential parts",
	     with_auth("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3" +
		       rest),
	     "Malformed authorization credential"},
	    {"six credential parts", with_auth("AWS4-HMAC-SHA256 " + cred + "/x" + rest),
	     "Malformed authorization credential"},
	    {"empty region",
	     with_auth(
		 "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524//s3/aws4_request" +
		 rest),
	     "Malformed authorization credential"},
	    {"date mismatch",
	     with_auth("AWS4-HMAC-SHA256 "
		       "Credential=AKIAIOSFODNN7EXAMPLE/20130525/us-east-1/s3/aws4_request" +
		       rest),
	     "Credential date mismatch"},
	    {"request mismatch",
	     with_auth("AWS4-HMAC-SHA256 "
		       "Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_requesT" +
		       rest),
	     "Credential request mismatch"},
	    {"unknown key",
	     with_auth("AWS4-HMAC-SHA256 "
		       "Credential=AKIAIOSFODNN7EXAMPLF/20130524/us-east-1/s3/aws4_request" +
		       rest),
	     "Unknown key ID"},
	    {"token not held", with("x-amz-security-token", "tok"), "Invalid security token"},
	    // The first signing fields holding the key decide.
	    {"wrong region", with_auth(Replace(auth, "us-east-1", "eu-west-1")), "Wrong region",
	     kVectorTime, 60, VerifyForm::kSigner},
	    {"first match decides", with_auth(Replace(auth, "/s3/", "/other/")), "Wrong service",
	     kVectorTime, 60, VerifyForm::kModule},
	    {"skew 60 before", hb, "", kVectorTime + 60},
	    {"skew 61 before", hb, "Clock skew detected", kVectorTime + 61},
	    {"skew 60 after", hb, "", kVectorTime - 60},
	    {"skew 61 after", hb, "Clock skew detected", kVectorTime - 61},
	    {"skew 0 accepts any date", hb, "", kVectorTime + 86400 * 30, 0},
	    {"malformed query",
	     [&] {
		     Request r = hb;
		     r.url = "/k?=x";
		     return r;
	     }(),
	     "Malformed query parameter"},
	    {"bad path escape",
	     [&] {
		     Request r = hb;
		     r.url = "/k%zz?a=1";
		     return r;
	     }(),
	     "Invalid URL encoding"},
	    {"malformed payload digest", with("x-amz-content-sha256", "xyz"),
	     "Malformed x-amz-content-sha256 header"},
	    {"payload digest of 63 digits", with("x-amz-content-sha256", std::string(63, 'a')),
	     "Malformed x-amz-content-sha256 header"},
	    {"payload digest of 65 digits", with("x-amz-content-sha256", std::string(65, 'a')),
	     "Malformed x-amz-content-sha256 header"},
	    {"payload digest of 64 upper-case digits",
	     with("x-amz-content-sha256", std::string(64, 'A')), "Invalid signature"},
	    {"16 characters, not unsigned", with("x-amz-content-sha256", "UNSIGNED-PAYLOAd"),
	     "Malformed x-amz-content-sha256 header"},
	    {"34 characters, not chunked",
	     with("x-amz-content-sha256", "STREAMING-AWS4-HMAC-SHA256-PAYLOAd"),
	     "Malformed x-amz-content-sha256 header"},
	    {"chunked payload", with("x-amz-content-sha256", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"),
	     "Unsupported chunked payload"},
	    {"upper-case signature", up_sig, "Invalid signature"},
	    {"signature one longer", long_sig, "Invalid signature"},
	    {"signature one shorter", short_sig, "Invalid signature"},
	    {"digest of a body not sent", body_none, "Invalid signature"},
	    // Pre-signed form.
	    {"no query", no_query, "Missing authorization header"},
	    {"no known parameter", strange_query, "Missing authorization header"},
	    {"missing signature", pre("&X-Amz-Signature=", "&X-Foo="),
	     "Missing pre-signed X-Amz-Signature query parameter"},
	    {"missing algorithm", pre("X-Amz-Algorithm=", "X-Foo="),
	     "Missing pre-signed X-Amz-Algorithm query parameter"},
	    {"missing credential", pre("X-Amz-Credential=", "X-Foo="),
	     "Missing pre-signed X-Amz-Credential query parameter"},
	    {"missing date", pre("X-Amz-Date=", "X-Foo="),
	     "Missing pre-signed X-Amz-Date query parameter"},
	    {"missing expires", pre("X-Amz-Expires=", "X-Foo="),
	     "Missing pre-signed X-Amz-Expires query parameter"},
	    {"missing signed headers", pre("X-Amz-SignedHeaders=", "X-Foo="),
	     "Missing pre-signed X-Amz-SignedHeaders query parameter"},
	    {"duplicate date", pre("&X-Amz-Expires", "&x-amz-date=1&X-Amz-Expires"),
	     "Duplicate pre-signed X-Amz-Date query parameter"},
	    {"empty signature", pre("X-Amz-Signature=a", "X-Amz-Signature=&a="),
	     "Empty pre-signed X-Amz-Signature query parameter"},
	    {"empty token", pre("&X-Amz-Expires", "&X-Amz-Security-Token=&X-Amz-Expires"),
	     "Empty pre-signed X-Amz-Security-Token query parameter"},
	    {"bad escape", pre("%2F20130524", "%zz20130524"), "Invalid URL encoding"},
	    {"algorithm", pre("AWS4-HMAC-SHA256", "AWS4-HMAC-SHA512"),
	     "Unsupported signing algoritm"},
	    {"with x-amz-date header", pre_hdr("x-amz-date: 20130524T000000Z"),
	     "Pre-signed URL with x-amz-date header"},
	    {"with token header", pre_hdr("x-amz-security-token: t"),
	     "Pre-signed URL with x-amz-security-token header"},
	    {"bad date parameter", pre("X-Amz-Date=20130524T000000Z", "X-Amz-Date=20130524T000000"),
	     "Invalid x-amz-date query parameter"},
	    {"expires 12x", pre("X-Amz-Expires=86400", "X-Amz-Expires=12x"),
	     "Malformed x-amz-expires query parameter"},
	    {"expires signed", pre("X-Amz-Expires=86400", "X-Amz-Expires=%2B5"),
	     "Malformed x-amz-expires query parameter"},
	    {"expires blank", pre("X-Amz-Expires=86400", "X-Amz-Expires=%205"),
	     "Malformed x-amz-expires query parameter"},
	    {"expires seven days", pre("X-Amz-Expires=86400", "X-Amz-Expires=604800"),
	     "Invalid signature"},
	    {"expires one past", pre("X-Amz-Expires=86400", "X-Amz-Expires=604801"),
	     "Invalid x-amz-expires query parameter"},
	    {"expires past 64 bits",
	     pre("X-Amz-Expires=86400", "X-Amz-Expires=99999999999999999999999"),
	     "Invalid x-amz-expires query parameter"},
	    {"token not held", pre("&X-Amz-Expires", "&X-Amz-Security-Token=t&X-Amz-Expires"),
	     "Invalid security token"},
	    {"within skew after expiry", PresignedVector(), "", kVectorTime + 86400 + 60},
	    {"expired", PresignedVector(), "Pre-signed request expired", kVectorTime + 86400 + 61},
	    // Expiry holds whatever the skew: 0 or less allows none.
	    {"expired at skew 0", PresignedVector(), "Pre-signed request expired",
	     kVectorTime + 86401, 0},
	    {"expired at negative skew", PresignedVector(), "Pre-signed request expired",
	     kVectorTime + 86401, -5},
	    {"at expiry, skew 0", PresignedVector(), "", kVectorTime + 86400, 0},
	    {"dated in the future", PresignedVector(), "", kVectorTime - 3600},
	    {"signature parameter changed", pre("X-Amz-Signature=a", "X-Amz-Signature=b"),
	     "Invalid signature"},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		auto v = Verify(env, row.r, row.arrival, row.skew, row.form, 0, row.method);
		EXPECT_EQ(v.ok, row.want.empty());
		EXPECT_EQ(v.error, row.want);
		for (const auto &rec : v.log)
			EXPECT_EQ(rec.text.find(s3_test::kKey), std::string::npos);
	}
}

TEST(VerifyTest, BodyDigestAgainstStoredBody)
{
	Env env({SignerSetup{}});
	Request stored;
	stored.method = "PUT";
	stored.headers = {"Host: h"};
	stored.stored = true;
	stored.body = {"payload"};
	auto s = Sign(env, stored, kVectorTime);
	ASSERT_TRUE(s.ok);
	struct Row {
		const char *name;
		std::vector<std::string> body;
		bool stored, streamed;
		std::string want;
	};
	const std::vector<Row> rows = {
	    {"same body", {"pay", "load"}, true, false, ""},
	    {"another body",
	     {"payloaD"},
	     true,
	     false,
	     "x-amz-content-sha256 does not match the body"},
	    {"no body", {}, false, false, "x-amz-content-sha256 does not match the body"},
	    {"streamed body stays unchecked", {}, false, true, ""},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		Request r = s3_test::AsReceived(stored, s);
		r.body = row.body;
		r.stored = row.stored;
		r.streamed = row.streamed;
		auto v = Verify(env, r, kVectorTime);
		EXPECT_EQ(v.error, row.want);
	}
}

}  // namespace

namespace {

// The signed request `s` arriving in a task of `env`'s program with `left` bytes of
// workspace free.
std::unique_ptr<zt::host::Task> SignedRequestTask(Env &env, const s3_test::Signed &s, unsigned left)
{
	auto t = std::make_unique<zt::host::Task>(ZCL_MET_RECV, zt::host::Task::kDefaultWorkspace,
						  &env.prog());
	t->req().SetFirstLine("GET / HTTP/1.1");
	for (const auto &h : s.lines)
		t->req().Add(h);
	t->request()->t_first = kVectorTime;
	t->WsLeave(left);
	return t;
}

TEST(VerifyTest, WorkspaceTooSmallForTheKey)
{
	Env env({SignerSetup{}});
	Request r;
	r.headers = {"Host: h"};
	auto s = Sign(env, r, kVectorTime);
	ASSERT_TRUE(s.ok);
	for (unsigned left : {0u, 16u}) {
		SCOPED_TRACE(left);
		auto task = SignedRequestTask(env, s, left);
		zt::host::Task &t = *task;
		EXPECT_FALSE(S3_FN(verify)(t.ctx(), env.Slot(), 60));
		ASSERT_FALSE(t.log().empty());
		EXPECT_EQ(t.log().back().text, "s3.verify: Out of workspace");
	}
}

}  // namespace

namespace {

// A workspace that holds the key's copy but not "AWS4" and the key refuses the request
// and keeps no part of the key: the copy is wiped and nothing of the failed formatting
// stays behind in the free workspace.
TEST(VerifyTest, NoPieceOfTheKeyLeftWhenItsSigningKeyDoesNotFit)
{
	Env env({SignerSetup{}});
	Request r;
	r.headers = {"Host: h"};
	auto s = Sign(env, r, kVectorTime);
	ASSERT_TRUE(s.ok);
	const std::string piece = std::string(s3_test::kKey).substr(0, 8);
	const unsigned copy = sizeof s3_test::kKey;  // the key with its NUL
	int refused = 0;
	for (unsigned left = copy; left <= copy + 4 + copy + 8; left++) {
		SCOPED_TRACE(left);
		auto task = SignedRequestTask(env, s, left);
		zt::host::Task &t = *task;
		if (!S3_FN(verify)(t.ctx(), env.Slot(), 60)) {
			refused++;
			ASSERT_FALSE(t.log().empty());
			EXPECT_EQ(t.log().back().text, "s3.verify: Out of workspace");
		}
		const struct ws *ws = t.ws();
		const std::string bytes(ws->s, static_cast<size_t>(ws->e - ws->s));
		EXPECT_EQ(bytes.find(piece), std::string::npos);
	}
	EXPECT_GT(refused, 0);
}

}  // namespace
