// Signing backend requests: the published vector, the canonical text of test mode as a
// table, the headers signing sets, setters and their refusals, secrets kept out of logs
// and off the workspace.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "s3_fixture.h"

namespace {

using s3_test::Env;
using s3_test::kKey;
using s3_test::kKeyId;
using s3_test::kVectorTime;
using s3_test::Request;
using s3_test::Sign;
using s3_test::SignerSetup;

const char kEmptySha[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

zt::host::ScopedParams TestMode()
{
	return zt::host::ScopedParams(
	    [](struct params *p) { p->debug_bits[DBG_ZTC_MODE / 8] |= 1u << (DBG_ZTC_MODE % 8); });
}

std::string Record(const std::vector<zt::host::LogRecord> &log, const std::string &prefix)
{
	for (const auto &r : log)
		if (r.text.rfind(prefix, 0) == 0)
			return r.text;
	return "";
}

TEST(LoadTest, LoadsThroughTheHostLoader)
{
	std::string error;
	auto m = zt::host::Module::Load(ZT_MODULE_S3, "s3", &error);
	ASSERT_NE(m, nullptr) << error;
	for (const char *member :
	     {"signer__init", "signer__fini", "signer_set_access_key", "signer_set_region",
	      "signer_set_service", "signer_set_provider", "signer_set_signed_headers",
	      "signer_sign", "signer_verify", "verify"})
		EXPECT_NE(m->Fn<void(void)>(member), nullptr) << member;
	EXPECT_STREQ(m->Enum("aws"), "aws");
	EXPECT_STREQ(m->Enum("gcp"), "gcp");
}

TEST(SignTest, PublishedGetObjectVector)
{
	SignerSetup s;
	s.signed_headers = "^range$";
	Env env({s});
	Request r;
	r.url = "/test.txt";
	r.headers = {"Host: examplebucket.s3.amazonaws.com", "Range: bytes=0-9"};
	auto out = Sign(env, r, kVectorTime);
	ASSERT_TRUE(out.ok);
	EXPECT_EQ(out.authorization,
		  "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/"
		  "aws4_request, SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
		  "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
	EXPECT_EQ(env.prog().zcl() != nullptr, true);
}

// The canonical request of test mode, one row per edge of the canonical form.
struct CanonRow {
	const char *name;
	std::string url;
	std::vector<std::string> extra;  // header lines beside Host
	std::string want;                // canonical text, or the error text
	bool error = false;
};

std::string Canon(const std::string &uri_query, const std::string &hdrs, const std::string &list)
{
	return "GET\n" + uri_query + "\nhost:h\nx-amz-content-sha256:" + kEmptySha +
	       "\nx-amz-date:20230101T120101Z\n" + hdrs + "\n" + list + "\n" + kEmptySha;
}

const std::string kList = "host;x-amz-content-sha256;x-amz-date";

TEST(SignTest, CanonicalTextOfTestMode)
{
	auto mode = TestMode();
	const std::vector<CanonRow> rows = {
	    // An S3 key keeps its runs of "/" and its trailing "/".
	    {"slash runs", "//a//b/", {}, Canon("//a//b/\n", "", kList)},
	    {"root", "/", {}, Canon("/\n", "", kList)},
	    {"empty path", "?x=1", {}, Canon("\nx=1", "", kList)},
	    {"plus", "/a+b", {}, Canon("/a%20b\n", "", kList)},
	    {"encoded slash", "/a%2fb", {}, Canon("/a%2Fb\n", "", kList)},
	    {"utf-8", "/caf%c3%A9", {}, Canon("/caf%C3%A9\n", "", kList)},
	    {"unreserved", "/~.!", {}, Canon("/~.%21\n", "", kList)},
	    {"query order",
	     "/?b=2&a=1&A=3&x-amz-signature=abc&c",
	     {},
	     Canon("/\nA=3&a=1&b=2&c=", "", kList)},
	    // By name, then value: a name that prefixes another comes first.
	    {"name before value", "/?a-b=2&a=1&a=0", {}, Canon("/\na=0&a=1&a-b=2", "", kList)},
	    // A parameter placed in front moves the last one: the next is judged against it.
	    {"after a front insertion",
	     "/?b=2&c=3&a=1&bb=4",
	     {},
	     Canon("/\na=1&b=2&bb=4&c=3", "", kList)},
	    {"zero escape", "/?a=%00", {}, Canon("/\na=%00", "", kList)},
	    {"encoded separators", "/?a=%3d%26", {}, Canon("/\na=%3D%26", "", kList)},
	    {"repeated header",
	     "/",
	     {"x-amz-meta-a: first value", "X-Amz-Meta-A: second value"},
	     Canon("/\n", "x-amz-meta-a:first value,second value\n",
		   "host;x-amz-content-sha256;x-amz-date;x-amz-meta-a")},
	    {"blank runs",
	     "/",
	     {"x-amz-meta-b:   two   words   "},
	     Canon("/\n", "x-amz-meta-b:two words\n",
		   "host;x-amz-content-sha256;x-amz-date;x-amz-meta-b")},
	    {"single blanks beside a tab and a run",
	     "/",
	     {"x-amz-meta-b: one two\tthree  four five"},
	     Canon("/\n", "x-amz-meta-b:one two three four five\n",
		   "host;x-amz-content-sha256;x-amz-date;x-amz-meta-b")},
	    {"empty value",
	     "/",
	     {"x-amz-meta-c:"},
	     Canon("/\n", "x-amz-meta-c:\n", "host;x-amz-content-sha256;x-amz-date;x-amz-meta-c")},
	    {"malformed parameter", "/?=x", {}, "Malformed query parameter", true},
	    {"short escape", "/a%4", {}, "Invalid URL encoding", true},
	    {"bad escape", "/?a=%zz", {}, "Invalid URL encoding", true},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		Env env({SignerSetup{}});
		Request r;
		r.url = row.url;
		r.headers = {"Host: h"};
		for (const auto &h : row.extra)
			r.headers.push_back(h);
		auto out = Sign(env, r, kVectorTime);
		if (row.error) {
			EXPECT_FALSE(out.ok);
			EXPECT_EQ(Record(out.log, "zmod_s3: Error"),
				  "zmod_s3: Error, signer: " + row.want);
			EXPECT_EQ(out.authorization, "");
			continue;
		}
		ASSERT_TRUE(out.ok);
		EXPECT_EQ(Record(out.log, "creq_hash: creq"),
			  "creq_hash: creq <<EOF\n" + row.want + "\nEOF");
	}
}

TEST(SignTest, PayloadHeaderAndDate)
{
	Env env({SignerSetup{}});
	struct Row {
		const char *name;
		Request r;
		std::string want;
	};
	Request none, stored, streamed;
	none.headers = stored.headers = streamed.headers = {"Host: h"};
	stored.stored = true;
	stored.body = {"Welcome to ", "Amazon S3."};
	streamed.streamed = true;
	const std::vector<Row> rows = {
	    {"no body", none, kEmptySha},
	    {"stored body", stored,
	     "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"},
	    {"streamed body", streamed, "UNSIGNED-PAYLOAD"},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		auto out = Sign(env, row.r, kVectorTime);
		ASSERT_TRUE(out.ok);
		std::vector<std::string> sha;
		for (const auto &l : out.lines)
			if (l.rfind("x-amz-content-sha256:", 0) == 0)
				sha.push_back(l);
		EXPECT_EQ(sha, std::vector<std::string>{"x-amz-content-sha256: " + row.want});
		EXPECT_NE(
		    std::find(out.lines.begin(), out.lines.end(), "x-amz-date: 20130524T000000Z"),
		    out.lines.end());
	}
	auto mode = TestMode();
	auto out = Sign(env, none, kVectorTime);
	EXPECT_NE(std::find(out.lines.begin(), out.lines.end(), "x-amz-date: 20230101T120101Z"),
		  out.lines.end());
}

TEST(SignTest, SignedHeaderListAndAuthorization)
{
	struct Row {
		const char *name;
		std::string regex;
		bool gcp;
		std::vector<std::string> headers;
		std::string list;
		std::string alg;
	};
	const std::vector<Row> rows = {
	    {"only host",
	     "",
	     false,
	     {"Host: h"},
	     "host;x-amz-content-sha256;x-amz-date",
	     "AWS4-HMAC-SHA256"},
	    {"repeated names once",
	     "",
	     false,
	     {"Host: h", "x-amz-meta-a: 1", "X-AMZ-META-A: 2", "Accept: x"},
	     "host;x-amz-content-sha256;x-amz-date;x-amz-meta-a",
	     "AWS4-HMAC-SHA256"},
	    {"extra expression",
	     "x-foo",
	     false,
	     {"Host: h", "X-Foo-Bar: 1", "Authorization: old"},
	     "host;x-amz-content-sha256;x-amz-date;x-foo-bar",
	     "AWS4-HMAC-SHA256"},
	    {"long name lower-cased",
	     "x-long",
	     false,
	     {"Host: h", "X-Long-" + std::string(70, 'Q') + ": 1"},
	     "host;x-amz-content-sha256;x-amz-date;x-long-" + std::string(70, 'q'),
	     "AWS4-HMAC-SHA256"},
	    {"gcp",
	     "",
	     true,
	     {"Host: h"},
	     "host;x-amz-content-sha256;x-amz-date",
	     "GOOG4-RSA-SHA256"},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		SignerSetup s;
		s.signed_headers = row.regex;
		s.gcp = row.gcp;
		Env env({s});
		Request r;
		r.headers = row.headers;
		auto out = Sign(env, r, kVectorTime);
		ASSERT_TRUE(out.ok);
		const std::string prefix =
		    row.alg + " Credential=" + kKeyId +
		    "/20130524/us-east-1/s3/aws4_request, SignedHeaders=" + row.list +
		    ", Signature=";
		EXPECT_EQ(out.authorization.substr(0, prefix.size()), prefix);
		EXPECT_EQ(out.authorization.size(), prefix.size() + 64);
		int auths = 0;
		for (const auto &l : out.lines)
			auths += l.rfind("Authorization:", 0) == 0;
		EXPECT_EQ(auths, 1);
	}
}

TEST(SignTest, SignRefusals)
{
	struct Row {
		const char *name;
		SignerSetup setup;
		std::string want;
	};
	SignerSetup no_keys, no_region;
	no_keys.key = no_keys.key_id = "";
	no_region.region = "";
	const std::vector<Row> rows = {
	    {"no key", no_keys, "zmod_s3: Error, signer: key has not been set"},
	    {"no region", no_region, "zmod_s3: Error, signer: region name has not been set"},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		Env env({row.setup});
		Request r;
		r.headers = {"Host: h"};
		auto out = Sign(env, r, kVectorTime);
		EXPECT_FALSE(out.ok);
		EXPECT_EQ(Record(out.log, "zmod_s3: Error"), row.want);
	}
	// Workspaces too small for the signing.
	Env env({SignerSetup{}});
	Request r;
	r.headers = {"Host: h", "x-amz-meta-a: 1"};
	struct WsRow {
		const char *name;
		unsigned ws;
		int aws_left;
		std::string want;
	};
	const std::vector<WsRow> ws_rows = {
	    {"thread workspace holds one name", 8192, 16, "Out of thread workspace"},
	    {"thread workspace holds none", 8192, 8, "Out of thread workspace"},
	    {"task workspace", 200, -1, "Out of workspace"},
	};
	for (const auto &row : ws_rows) {
		SCOPED_TRACE(row.name);
		auto out = Sign(env, r, kVectorTime, 0, row.ws, row.aws_left);
		EXPECT_FALSE(out.ok);
		EXPECT_EQ(Record(out.log, "zmod_s3: Error"), "zmod_s3: Error, signer: " + row.want);
	}
	// Nearly full: room for exactly the four names signs.
	auto out = Sign(env, r, kVectorTime, 0, zt::host::Task::kDefaultWorkspace, 4 * 16);
	EXPECT_TRUE(out.ok);
}

// Whatever room the task workspace has, signing either writes its Authorization header
// or refuses and leaves the one the request had: never success without a signature.
TEST(SignTest, TaskWorkspaceSizesSignWholeOrRefuse)
{
	Env env({SignerSetup{}});
	int signed_count = 0, refused = 0;
	// A signed request carries the new line; a refused one says why and keeps the line
	// it had when there was one to keep.
	auto judge = [&](const s3_test::Signed &out, const char *kept) {
		if (out.ok) {
			signed_count++;
			EXPECT_EQ(out.authorization.rfind("AWS4-HMAC-SHA256 Credential=", 0), 0u)
			    << out.authorization;
			return;
		}
		refused++;
		EXPECT_EQ(Record(out.log, "zmod_s3: Error"),
			  "zmod_s3: Error, signer: Out of workspace");
		if (kept != nullptr) {
			EXPECT_EQ(out.authorization, kept);
		}
	};
	Request r;
	r.headers = {"Host: h", "x-amz-meta-a: 1", "Authorization: old"};
	for (unsigned ws = 200; ws <= 1200; ws += 4) {
		SCOPED_TRACE(ws);
		judge(Sign(env, r, kVectorTime, 0, ws), "old");
	}
	EXPECT_GT(signed_count, 0);
	EXPECT_GT(refused, 0);
	// The same with a header set that fills up.
	signed_count = refused = 0;
	for (size_t n = 50; n <= 60; n++) {
		SCOPED_TRACE(n);
		Request full;
		full.headers = {"Host: h"};
		for (size_t i = full.headers.size(); i < n; i++)
			full.headers.push_back("x-foo-" + std::to_string(i) + ": 1");
		judge(Sign(env, full, kVectorTime), nullptr);
	}
	EXPECT_GT(signed_count, 0);
	EXPECT_GT(refused, 0);
}

TEST(SignTest, SetterRefusals)
{
	Env env({SignerSetup{}});
	struct Row {
		const char *name;
		std::function<void(ZRT_CTX, struct zmod_s3_signer *)> call;
		std::string want;
	};
	const std::vector<Row> rows = {
	    {"empty key",
	     [](ZRT_CTX c, struct zmod_s3_signer *s) {
		     S3_FN(signer_set_access_key)(c, s, "", "id");
	     },
	     "set_access_key: key is empty"},
	    {"both empty",
	     [](ZRT_CTX c, struct zmod_s3_signer *s) {
		     S3_FN(signer_set_access_key)(c, s, nullptr, nullptr);
	     },
	     "set_access_key: key is empty"},
	    {"empty key id",
	     [](ZRT_CTX c, struct zmod_s3_signer *s) {
		     S3_FN(signer_set_access_key)(c, s, "k", "");
	     },
	     "set_access_key: key_id is empty"},
	    {"empty region",
	     [](ZRT_CTX c, struct zmod_s3_signer *s) {
		     S3_FN(signer_set_region)
		     (c, s, "");
	     },
	     "set_region: region is empty"},
	    {"empty service",
	     [](ZRT_CTX c, struct zmod_s3_signer *s) {
		     S3_FN(signer_set_service)
		     (c, s, nullptr);
	     },
	     "set_service: service is empty"},
	    {"bad expression",
	     [](ZRT_CTX c, struct zmod_s3_signer *s) {
		     S3_FN(signer_set_signed_headers)(c, s, "(");
	     },
	     "set_signed_headers: ZRE_compile '^host$|^x-amz-|(' failed: "},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		zt::host::Task t(ZCL_MET_INIT, zt::host::Task::kDefaultWorkspace, &env.prog());
		row.call(t.ctx(), env.signer());
		ASSERT_TRUE(t.failed());
		EXPECT_EQ(t.failures()[0].substr(0, row.want.size()), row.want);
	}
	// The old keys stay: the published vector still signs.
	Request r;
	r.url = "/test.txt";
	r.headers = {"Host: examplebucket.s3.amazonaws.com"};
	auto out = Sign(env, r, kVectorTime);
	ASSERT_TRUE(out.ok);
	EXPECT_NE(out.authorization.find(std::string("Credential=") + kKeyId), std::string::npos);
}

bool Contains(const std::vector<zt::host::LogRecord> &log, const std::string &text)
{
	for (const auto &r : log)
		if (r.text.find(text) != std::string::npos)
			return true;
	return false;
}

TEST(SignTest, SecretsStayOutOfLogsAndWorkspace)
{
	auto mode = TestMode();
	Env env({SignerSetup{}});
	zt::host::Fetch f(ZCL_MET_BACKEND_FETCH, nullptr, zt::host::Task::kDefaultWorkspace,
			  &env.prog());
	f.bereq().SetFirstLine("GET /k?X-Amz-Security-Token=QUERYTOKEN&a=1 HTTP/1.1");
	f.bereq().Add("Host: h");
	f.bereq().Add("x-amz-security-token: HEADERTOKEN");
	f.busyobj()->req_body_status = REQ_BODY_NONE;
	ASSERT_TRUE(S3_FN(signer_sign)(f.ctx(), env.signer()));
	const std::string creq = Record(f.log(), "creq_hash: creq");
	EXPECT_NE(creq.find("x-amz-security-token:<token>\n"), std::string::npos) << creq;
	EXPECT_NE(creq.find("X-Amz-Security-Token=<token>&a=1\n"), std::string::npos) << creq;
	EXPECT_NE(Record(f.log(), "s3_hmac: <<EOF\nAWS4-HMAC-SHA256\n"), "");
	for (const char *secret : {"QUERYTOKEN", "HEADERTOKEN", kKey})
		EXPECT_FALSE(Contains(f.log(), secret)) << secret;
	// Neither the key nor "AWS4" and the key is left on the task workspace.
	const struct ws *ws = f.ws();
	const std::string bytes(ws->s, static_cast<size_t>(ws->e - ws->s));
	EXPECT_EQ(bytes.find(kKey), std::string::npos);
}

}  // namespace

namespace {

TEST(SignTest, UnreadableBodies)
{
	Env env({SignerSetup{}});
	zt::host::Object body;
	body.SetBody({"abc"}, true);
	zt::host::Fetch f(ZCL_MET_BACKEND_FETCH, nullptr, zt::host::Task::kDefaultWorkspace,
			  &env.prog());
	f.bereq().SetFirstLine("PUT /k HTTP/1.1");
	f.bereq().Add("Host: h");
	f.busyobj()->bereq_body = body.oc();
	f.busyobj()->req_body_status = REQ_BODY_CACHED;
	EXPECT_FALSE(S3_FN(signer_sign)(f.ctx(), env.signer()));
	EXPECT_EQ(Record(f.log(), "zmod_s3: Error"),
		  "zmod_s3: Error, signer: Could not hash request body");
	EXPECT_FALSE(f.bereq().Get("Authorization").has_value());

	// A stored client body that cannot be read is not taken for its digest.
	Request r;
	r.method = "PUT";
	r.headers = {"Host: h"};
	r.stored = true;
	r.body = {"abc"};
	auto s = Sign(env, r, kVectorTime);
	ASSERT_TRUE(s.ok);
	zt::host::Task t(ZCL_MET_RECV, zt::host::Task::kDefaultWorkspace, &env.prog());
	t.req().SetFirstLine("PUT / HTTP/1.1");
	for (const auto &h : s.lines)
		t.req().Add(h);
	t.SetBody({"abc"}, REQ_BODY_CACHED);
	t.SetBodyReadError(true);
	t.request()->t_first = kVectorTime;
	EXPECT_FALSE(S3_FN(signer_verify)(t.ctx(), env.signer(), 60));
	EXPECT_EQ(Record(t.log(), "zmod_s3: Error"),
		  "zmod_s3: Error, signer.verify: Could not hash request body");
}

}  // namespace
