// Credentials from the instance-metadata service, played by three local test servers
// (one per request, as test mode asks): the session-token protocol, the role listing,
// the checks of the credentials answer and its expiry, renewal by the warm program's
// worker, timeouts and oversized answers. No record may hold a secret or a token.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "httpd.h"
#include "s3_director_fixture.h"
#include "zeltrop/ztim.h"

namespace {

using s3_test::CountGlobal;
using s3_test::HasGlobal;
using s3_test::WaitGlobal;
using zt::httpd::Reply;

const char kListPath[] = "/latest/meta-data/iam/security-credentials";
const char kTokenPath[] = "/latest/api/token";
const char kSessionToken[] = "IMDS-SESSION-Tk3n==";
const char kKeyId[] = "ASIAIMDSEXAMPLEKEY";
const char kSecret[] = "imds/Secret+Key/EXAMPLE0123456789";
const char kCredToken[] = "Q1JFRFMtVE9LRU4tRVhBTVBMRQ";

// An ISO 8601 UTC time `offset` seconds from the (test host's) wall clock.
std::string Iso(double offset, bool z = true)
{
	const time_t t = static_cast<time_t>(ZTIM_real() + offset);
	struct tm tm;
	gmtime_r(&t, &tm);
	char buf[32];
	strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
	return std::string(buf) + (z ? "Z" : "");
}

struct Field {
	std::string name, json;  // json: the member's value as JSON text; "" drops it
};

std::string CredsJson(const std::vector<Field> &changes = {}, double expires_in = 3600)
{
	std::vector<Field> fields = {
	    {"Code", "\"Success\""},
	    {"LastUpdated", "\"" + Iso(-60) + "\""},
	    {"Type", "\"AWS-HMAC\""},
	    {"AccessKeyId", std::string("\"") + kKeyId + "\""},
	    {"SecretAccessKey", std::string("\"") + kSecret + "\""},
	    {"Token", std::string("\"") + kCredToken + "\""},
	    {"Expiration", "\"" + Iso(expires_in) + "\""},
	};
	for (const auto &c : changes) {
		bool found = false;
		for (auto &f : fields)
			if (f.name == c.name) {
				f.json = c.json;
				found = true;
			}
		if (!found)
			fields.push_back(c);
	}
	std::string out = "{";
	for (const auto &f : fields) {
		if (f.json.empty())
			continue;
		out += (out.size() > 1 ? ",\n  \"" : "\n  \"") + f.name + "\": " + f.json;
	}
	return out + "\n}";
}

// The metadata service: answers scripted per request kind, changeable while it runs.
class Imds {
	// Ahead of the servers, so that they outlive every server's last handler.
	std::mutex mtx_;
	Reply token_reply_, role_reply_, creds_reply_;

public:
	Imds()
	{
		token_.Route(kTokenPath,
			     [this](const zt::httpd::Request &) { return Get(token_reply_); });
		role_.Route(kListPath,
			    [this](const zt::httpd::Request &) { return Get(role_reply_); });
		creds_.Fallback([this](const zt::httpd::Request &) { return Get(creds_reply_); });
		token_url_ = "http://127.0.0.1:" + std::to_string(token_.port());
		role_url_ = "http://127.0.0.1:" + std::to_string(role_.port());
		creds_url_ = "http://127.0.0.1:" + std::to_string(creds_.port());
		SetToken(Reply().Status(200, "OK", {}, kSessionToken));
		SetRole(Reply().Status(200, "OK", {}, "role-a\nrole-b\n"));
		SetCreds(CredsJson());
	}
	void SetToken(const Reply &r) { Set(token_reply_, r); }
	void SetRole(const Reply &r) { Set(role_reply_, r); }
	void SetCreds(const Reply &r) { Set(creds_reply_, r); }
	void SetCreds(const std::string &body) { SetCreds(Reply().Status(200, "OK", {}, body)); }

	// Test mode with the three servers, the link-local default left alone.
	void Params(struct params *p) const
	{
		s3_test::SetTestMode(p);
		p->s3_imds_test_token_url = token_url_.c_str();
		p->s3_imds_test_role_url = role_url_.c_str();
		p->s3_imds_test_creds_url = creds_url_.c_str();
	}

	zt::httpd::Server token_, role_, creds_;
	std::string token_url_, role_url_, creds_url_;

private:
	Reply Get(const Reply &r)
	{
		std::lock_guard<std::mutex> g(mtx_);
		return r;
	}
	void Set(Reply &slot, const Reply &r)
	{
		std::lock_guard<std::mutex> g(mtx_);
		slot = r;
	}
};

// A program with one signer (region set) that names `role` (nullopt: asks for it).
class IamProgram {
public:
	explicit IamProgram(std::optional<std::string> role)
	{
		prog_.Import(s3_test::S3());
		prog_.Init(
		    [this, role](ZRT_CTX ctx) {
			    S3_FN(signer__init)(ctx, &signer_, "signer", Slot());
			    S3_FN(signer_set_region)(ctx, signer_, "us-east-1");
			    struct zmod_signer_set_iam_role_arg arg = {};
			    arg.valid_role = role.has_value();
			    arg.role = role.has_value() ? role->c_str() : nullptr;
			    S3_FN(signer_set_iam_role)(ctx, signer_, &arg);
		    },
		    [this] {
			    S3_FN(signer__fini)
			    (&signer_);
		    });
	}
	int Load() { return prog_.Load(); }
	zt::host::Program &prog() { return prog_; }
	struct zmod_priv *Slot() { return prog_.ModuleSlot(s3_test::S3()); }

	// Signs a backend request; the key id it used ("" when it could not sign) and its
	// session-token header.
	struct Signed {
		bool ok;
		std::string key_id, token, authorization;
		std::vector<zt::host::LogRecord> log;
	};
	Signed Sign()
	{
		zt::host::Fetch f(ZCL_MET_BACKEND_FETCH, nullptr, zt::host::Task::kDefaultWorkspace,
				  &prog_);
		f.bereq().SetFirstLine("GET /k HTTP/1.1");
		f.bereq().Add("Host: bucket.example");
		Signed s;
		s.ok = S3_FN(signer_sign)(f.ctx(), signer_) != 0;
		const std::string auth = f.bereq().Get("Authorization").value_or("");
		const size_t at = auth.find("Credential=");
		if (s.ok && at != std::string::npos)
			s.key_id = auth.substr(at + 11, auth.find('/', at) - at - 11);
		s.token = f.bereq().Get("x-amz-security-token").value_or("");
		s.authorization = auth;
		s.log = f.log();
		return s;
	}

private:
	struct zmod_s3_signer *signer_ = nullptr;
	zt::host::Program prog_;
};

// Threads: eight resolve (and so sign) and verify through the directors of two warm
// programs while their workers swap backend lists and renew credentials every second.
// Defined first: a case below moves the process's clock, after which workers wait long.
class ImdsThreads : public ::testing::Test {
protected:
	void SetUp() override { zt::host::ClearGlobalLog(); }
	Imds imds_;
	zt::host::ScopedParams params_{[this](struct params *p) { imds_.Params(p); }};
};

TEST_F(ImdsThreads, ResolveSignAndVerifyWhileListsSwapAndKeysRenew)
{
	// Renewed at every pass: always within 300 s of expiry.
	imds_.SetCreds(CredsJson({}, 100));
	std::vector<zt::host::ResolverPass> passes;
	for (int i = 0; i < 8; i++)
		passes.push_back({{"192.0.2." + std::to_string(1 + i % 3),
				   "192.0.2." + std::to_string(2 + i % 4), "192.0.2.9"}});
	zt::host::SetResolverPasses("s3.example.com", "80", passes);
	s3_test::DirectorSetup s;
	s.iam_role = "role-a";
	s3_test::DirEnv a({s}, "a"), b({s}, "b");
	ASSERT_EQ(a.Load(), 0);
	ASSERT_EQ(b.Load(), 0);
	a.prog().Warm();
	b.prog().Warm();
	std::atomic<bool> stop{false};
	std::atomic<int> resolved{0}, refused{0}, verified{0}, unverified{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < 8; t++) {
		threads.emplace_back([&, t] {
			s3_test::DirEnv &env = t % 2 ? a : b;
			const struct director *rec = env.Record();
			for (unsigned n = 0; !stop.load(); n++) {
				zt::host::Fetch f(ZCL_MET_BACKEND_FETCH, nullptr,
						  zt::host::Task::kDefaultWorkspace, &env.prog());
				f.bereq().SetFirstLine("GET /k/" + std::to_string(t) + " HTTP/1.1");
				f.busyobj()->req_body_status = REQ_BODY_NONE;
				f.busyobj()->retries = n % 4;
				if (f.Resolve(rec) == nullptr) {
					refused++;
					continue;
				}
				resolved++;
				zt::host::Task v(ZCL_MET_RECV, zt::host::Task::kDefaultWorkspace,
						 &env.prog());
				v.req().SetFirstLine("GET /k/" + std::to_string(t) + " HTTP/1.1");
				for (const auto &h : f.bereq().Lines())
					v.req().Add(h);
				v.SetBody({}, REQ_BODY_NONE);
				v.request()->t_first = 1672574461;  // test mode's signing date
				if (S3_FN(director_verify)(v.ctx(), env.director(), 60) != 0)
					verified++;
				else
					unverified++;
			}
		});
	}
	EXPECT_TRUE(WaitGlobal("zmod_s3: updated iam secret for role 'role-a'", 6, 6));
	EXPECT_TRUE(WaitGlobal("zmod_s3: Reused backend", 2, 4));
	stop.store(true);
	for (auto &th : threads)
		th.join();
	a.prog().Cold();
	b.prog().Cold();
	EXPECT_GT(resolved.load(), 0);
	EXPECT_EQ(refused.load(), 0);
	// The renewals hand out the same keys: every signature verifies.
	EXPECT_GT(verified.load(), 0);
	EXPECT_EQ(unverified.load(), 0);
	EXPECT_FALSE(s3_test::EventsOf(zt::host::BackendEvent::kDeleted).empty());
	zt::host::ClearResolverTable();
}

// COLD waits for the pass in progress, which ends with its transfer's timeout at most.
TEST_F(ImdsThreads, ColdDuringASlowAnswer)
{
	imds_.SetCreds(CredsJson({}, 100));
	IamProgram p("role-a");
	ASSERT_EQ(p.Load(), 0);
	// The renewal is answered 800 ms after it arrives; when it arrived is kept.
	using Clock = std::chrono::steady_clock;
	auto arrived = std::make_shared<std::atomic<Clock::rep>>(0);
	imds_.creds_.Fallback([arrived](const zt::httpd::Request &) {
		arrived->store(Clock::now().time_since_epoch().count());
		return Reply().Delay(800).Status(200, "OK", {}, CredsJson({}, 100));
	});
	p.prog().Warm();
	ASSERT_TRUE(imds_.creds_.WaitForRequests(2, 4000));
	const auto start = Clock::now();
	p.prog().Cold();
	const auto end = Clock::now();
	const double took = std::chrono::duration<double>(end - start).count();
	// Measured from the request, not from COLD: a test thread that comes late to COLD
	// has seen part of the wait go by.
	EXPECT_GE(end - Clock::time_point(Clock::duration(arrived->load())),
		  std::chrono::milliseconds(800));
	EXPECT_LT(took, 2.5);
	EXPECT_TRUE(HasGlobal("zmod_s3: Stopped IAM thread"));
	EXPECT_EQ(p.Sign().key_id, kKeyId);
}

class ImdsTest : public ::testing::Test {
protected:
	void SetUp() override { zt::host::ClearGlobalLog(); }
	Imds imds_;
	zt::host::ScopedParams params_{[this](struct params *p) { imds_.Params(p); }};
};

void ExpectNoSecretIn(const std::vector<zt::host::LogRecord> &log)
{
	for (const auto &r : log)
		for (const char *secret : {kSessionToken, kSecret, kCredToken})
			EXPECT_EQ(r.text.find(secret), std::string::npos) << r.text;
}

TEST_F(ImdsTest, RoleFromTheListingThenCredentialsOverTheSessionToken)
{
	IamProgram p(std::nullopt);
	ASSERT_EQ(p.Load(), 0) << p.prog().load_error();
	const auto token = imds_.token_.Requests();
	ASSERT_EQ(token.size(), 1u);
	EXPECT_EQ(token[0].method, "PUT");
	EXPECT_EQ(token[0].Header("x-aws-ec2-metadata-token-ttl-seconds"), "21600");
	EXPECT_EQ(token[0].body, "");
	const auto role = imds_.role_.Requests();
	ASSERT_EQ(role.size(), 1u);
	EXPECT_EQ(role[0].method, "GET");
	EXPECT_EQ(role[0].target, kListPath);
	EXPECT_EQ(role[0].Header("x-aws-ec2-metadata-token"), kSessionToken);
	const auto creds = imds_.creds_.Requests();
	ASSERT_EQ(creds.size(), 1u);
	EXPECT_EQ(creds[0].method, "GET");
	// The first line of a two-line listing.
	EXPECT_EQ(creds[0].target, std::string(kListPath) + "/role-a");
	EXPECT_EQ(creds[0].Header("x-aws-ec2-metadata-token"), kSessionToken);

	EXPECT_TRUE(HasGlobal("zmod_s3: updated imds token for role ''"));
	EXPECT_TRUE(HasGlobal("zmod_s3: fetch_iam_role: using role 'role-a'"));
	EXPECT_TRUE(HasGlobal("zmod_s3: updated iam secret for role 'role-a'"));
	const auto s = p.Sign();
	EXPECT_TRUE(s.ok);
	EXPECT_EQ(s.key_id, kKeyId);
	EXPECT_EQ(s.token, kCredToken);
	ExpectNoSecretIn(zt::host::GlobalLog());
	ExpectNoSecretIn(p.prog().log());
}

TEST_F(ImdsTest, WithoutTestModeEveryRequestGoesToTheServiceAddress)
{
	zt::httpd::Server service;
	service.Route(kTokenPath, [](const zt::httpd::Request &) {
		return Reply().Status(200, "OK", {}, "T");
	});
	const std::string body = CredsJson();
	service.Fallback(
	    [&body](const zt::httpd::Request &) { return Reply().Status(200, "OK", {}, body); });
	const std::string base = "http://127.0.0.1:" + std::to_string(service.port());
	zt::host::ScopedParams plain([&base](struct params *p) {
		p->debug_bits[DBG_ZTC_MODE / 8] &=
		    static_cast<unsigned char>(~(1u << (DBG_ZTC_MODE % 8)));
		p->s3_imds_url = base.c_str();
	});
	IamProgram p("named-role");
	ASSERT_EQ(p.Load(), 0);
	const auto reqs = service.Requests();
	ASSERT_EQ(reqs.size(), 2u);
	EXPECT_EQ(reqs[0].target, kTokenPath);
	EXPECT_EQ(reqs[1].target, std::string(kListPath) + "/named-role");
	EXPECT_EQ(imds_.token_.RequestCount() + imds_.role_.RequestCount() +
		      imds_.creds_.RequestCount(),
		  0u);
	EXPECT_EQ(p.Sign().key_id, kKeyId);
}

TEST_F(ImdsTest, CredentialsAnswerChecks)
{
	struct Row {
		std::string name;
		Reply reply;
		std::string error;  // "" when the credentials are taken
	};
	auto ok = [](const std::string &body) { return Reply().Status(200, "OK", {}, body); };
	const std::string prefix = "zmod_s3: Error, ";
	const std::vector<Row> rows = {
	    {"code in lower case", ok(CredsJson({{"Code", "\"success\""}})), ""},
	    {"type in lower case", ok(CredsJson({{"Type", "\"aws-hmac\""}})), ""},
	    {"extra member", ok(CredsJson({{"Other", "[1, {}]"}})), ""},
	    {"escaped key", ok(CredsJson({{"AccessKeyId", "\"ASIAIMDS\\u0045XAMPLEKEY\""}})), ""},
	    {"code failure", ok(CredsJson({{"Code", "\"Failure\""}})),
	     prefix + "json secret field Code has unexpected value Failure"},
	    {"code longer", ok(CredsJson({{"Code", "\"Successful\""}})),
	     prefix + "json secret field Code has unexpected value Successful"},
	    {"other type", ok(CredsJson({{"Type", "\"AWS-HMAC2\""}})),
	     prefix + "json secret field Type has unexpected value AWS-HMAC2"},
	    {"no token", ok(CredsJson({{"Token", ""}})),
	     prefix + "json secret missing field Token"},
	    {"empty key id", ok(CredsJson({{"AccessKeyId", "\"\""}})),
	     prefix + "json secret missing field AccessKeyId"},
	    {"numeric token", ok(CredsJson({{"Token", "12"}})),
	     prefix + "json secret missing field Token"},
	    {"no last update", ok(CredsJson({{"LastUpdated", ""}})),
	     prefix + "json secret missing field LastUpdated"},
	    {"array", ok("[" + CredsJson() + "]"), prefix + "json secret missing field Code"},
	    {"broken json", ok("{\"Code\": \"Success\""),
	     prefix + "fetch_iam_secret: error parsing json, state = "},
	    {"empty body", ok(""), prefix + "fetch_iam_secret: response body is empty"},
	    {"not found", Reply().Status(404, "Not Found", {}, CredsJson()),
	     prefix + "fetch_iam_secret: status code 404, expected 200"},
	    // The key id and the token go into header lines of every signed request.
	    {"line break in token", ok(CredsJson({{"Token", "\"Q1JF\\r\\nX-Injected: 1\""}})),
	     prefix + "json secret field Token holds a byte no header may hold"},
	    {"LF in token", ok(CredsJson({{"Token", "\"Q1JF\\nX-Injected: 1\""}})),
	     prefix + "json secret field Token holds a byte no header may hold"},
	    {"CR in key id", ok(CredsJson({{"AccessKeyId", "\"ASIA\\rIMDS\""}})),
	     prefix + "json secret field AccessKeyId holds a byte no header may hold"},
	    {"NUL in key id", ok(CredsJson({{"AccessKeyId", "\"ASIA\\u0000IMDS\""}})),
	     prefix + "json secret field AccessKeyId holds a byte no header may hold"},
	    {"tab in token", ok(CredsJson({{"Token", "\"Q1JF\\tX\""}})), ""},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		zt::host::ClearGlobalLog();
		imds_.SetCreds(row.reply);
		IamProgram p("role-a");
		// A named role's failures are only logged.
		ASSERT_EQ(p.Load(), 0);
		const auto s = p.Sign();
		if (row.error.empty()) {
			EXPECT_TRUE(s.ok);
			EXPECT_EQ(s.key_id, kKeyId);
			EXPECT_TRUE(HasGlobal("zmod_s3: updated iam secret for role 'role-a'"));
		} else {
			EXPECT_FALSE(s.ok);
			EXPECT_TRUE(HasGlobal(row.error));
		}
		EXPECT_EQ(s.token.find_first_of(std::string("\r\n\0", 3)), std::string::npos);
		ExpectNoSecretIn(zt::host::GlobalLog());
	}
}

// The session token is signed in canonical form like every other header value: its
// blanks collapse, so a token whose words are apart by a run of blanks signs as the one
// with single blanks (test mode fixes the date).
TEST_F(ImdsTest, TokenHeaderSignsInCanonicalForm)
{
	auto authorization = [this](const std::string &token) {
		imds_.SetCreds(CredsJson({{"Token", "\"" + token + "\""}}));
		IamProgram p("role-a");
		EXPECT_EQ(p.Load(), 0);
		const auto s = p.Sign();
		EXPECT_TRUE(s.ok);
		EXPECT_EQ(s.token, token);
		// The canonical text of test mode shows the token as a mark only.
		bool shown = false;
		for (const auto &r : s.log) {
			if (r.text.rfind("creq_hash: ", 0) != 0 &&
			    r.text.rfind("s3_hmac: ", 0) != 0)
				continue;
			EXPECT_EQ(r.text.find(token), std::string::npos) << r.text;
			if (r.text.find("\nx-amz-security-token:<token>\n") != std::string::npos)
				shown = true;
		}
		EXPECT_TRUE(shown);
		return s.authorization;
	};
	const std::string single = authorization("Q1JF RE VO");
	ASSERT_NE(single, "");
	EXPECT_EQ(authorization("Q1JF   RE  VO"), single);
	EXPECT_NE(authorization("Q1JFRE VO"), single);
}

TEST_F(ImdsTest, ExpirationChecks)
{
	const std::string prefix = "zmod_s3: Error, fetch_iam_secret: ";
	const std::string long127 = "2030-01-01T00:00:00" + std::string(127 - 19, '0');
	const std::string long128 = long127 + "0";
	struct Row {
		std::string value;
		bool used;
		std::string record;
		bool nearly = false;  // used, though within 300 s of its expiry
	};
	const std::string nearly = "zmod_s3: fetch_iam_secret: secret nearly expired, Expiration '";
	const std::vector<Row> rows = {
	    {Iso(3600), true, "zmod_s3: updated iam secret"},
	    {Iso(3600, false), true, "zmod_s3: updated iam secret"},
	    {Iso(310), true, "zmod_s3: updated iam secret"},
	    {Iso(290), true, nearly + Iso(290, false) + "'", true},
	    {Iso(100), true, nearly + Iso(100, false) + "'", true},
	    {Iso(-10), false,
	     prefix + "not using expired secret, Expiration '" + Iso(-10, false) + "'"},
	    {"tomorrow", false, prefix + "could not parse Expiration 'tomorro'"},
	    {long127, false, prefix + "could not parse Expiration '" + long127 + "'"},
	    {long128, false, prefix + "bad Expiration '" + long128 + "', too long"},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.value);
		zt::host::ClearGlobalLog();
		imds_.SetCreds(CredsJson({{"Expiration", "\"" + row.value + "\""}}));
		IamProgram p("role-a");
		ASSERT_EQ(p.Load(), 0);
		EXPECT_EQ(p.Sign().ok, row.used);
		EXPECT_TRUE(HasGlobal(row.record));
		EXPECT_EQ(HasGlobal(nearly), row.nearly);
	}
}

TEST_F(ImdsTest, TokenAndListingFailuresFailSetIamRoleWithoutARole)
{
	const std::string prefix = "zmod_s3: Error, ";
	struct Row {
		std::string name;
		Reply token, role;
		std::string logged;
	};
	const Reply good_token = Reply().Status(200, "OK", {}, kSessionToken);
	const std::vector<Row> rows = {
	    {"token refused", Reply().Status(403, "Forbidden"), Reply(),
	     prefix + "fetch_imds_token: status code 403, expected 200"},
	    {"empty token", Reply().Status(200, "OK", {}, ""), Reply(),
	     prefix + "fetch_imds_token: response vb is empty"},
	    {"listing refused", good_token, Reply().Status(500, "Oops"),
	     prefix + "fetch_iam_role: status code 500, expected 200"},
	    {"empty listing", good_token, Reply().Status(200, "OK", {}, ""),
	     prefix + "fetch_iam_role: no IAM role attached to this EC2 instance?"},
	    {"empty first line", good_token, Reply().Status(200, "OK", {}, "\nrole-b\n"),
	     prefix + "fetch_iam_role: no IAM role attached to this EC2 instance?"},
	    {"connection closed", Reply().Close(), Reply(),
	     prefix + "fetch_imds_token: curl error: "},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		zt::host::ClearGlobalLog();
		imds_.SetToken(row.token);
		imds_.SetRole(row.role);
		const size_t creds_before = imds_.creds_.RequestCount();
		IamProgram p(std::nullopt);
		EXPECT_EQ(p.Load(), -1);
		EXPECT_EQ(p.prog().load_error(), "set_iam_role: failed to fetch role from IAM");
		EXPECT_TRUE(HasGlobal(row.logged));
		EXPECT_EQ(imds_.creds_.RequestCount(), creds_before);
	}
}

// The session token is the service's whole answer and travels on in a header line of the
// next requests: a byte that would end or cut that line is refused.
TEST_F(ImdsTest, SessionTokenThatWouldBreakItsHeaderLineIsRefused)
{
	auto ok = [](const std::string &body) { return Reply().Status(200, "OK", {}, body); };
	struct Row {
		std::string name;
		Reply token;
		bool taken;
	};
	const std::vector<Row> rows = {
	    {"CR LF", ok("IMDS\r\nX-Injected: 1"), false}, {"LF", ok("IMDS\nX-Injected: 1"), false},
	    {"ends in LF", ok("IMDS\n"), false},           {"CR", ok("IMDS\rX"), false},
	    {"NUL", ok(std::string("IMDS\0X", 6)), false}, {"tab", ok("IMDS\tX"), true},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		zt::host::ClearGlobalLog();
		imds_.SetToken(row.token);
		const size_t roles_before = imds_.role_.RequestCount();
		IamProgram p(std::nullopt);
		const int loaded = p.Load();
		const auto roles = imds_.role_.Requests();
		for (size_t i = roles_before; i < roles.size(); i++)
			EXPECT_FALSE(roles[i].HasHeader("X-Injected"));
		EXPECT_EQ(roles.size(), roles_before + (row.taken ? 1 : 0));
		EXPECT_EQ(loaded, row.taken ? 0 : -1);
		EXPECT_EQ(HasGlobal("zmod_s3: Error, fetch_imds_token: response holds a byte no "
				    "header may hold"),
			  !row.taken);
	}
}

TEST_F(ImdsTest, SilentServiceFailsSetIamRoleAfterTheTimeout)
{
	imds_.SetToken(Reply().Hang());
	IamProgram p(std::nullopt);
	const auto start = std::chrono::steady_clock::now();
	EXPECT_EQ(p.Load(), -1);
	const double took =
	    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	EXPECT_EQ(p.prog().load_error(), "set_iam_role: failed to fetch role from IAM");
	EXPECT_TRUE(HasGlobal("zmod_s3: Error, fetch_imds_token: curl error: Timeout was reached"));
	EXPECT_GE(took, 1.9);
	EXPECT_LT(took, 4.0);
	imds_.token_.Stop();
}

// Answers are kept up to 64 KiB; a longer one is refused while it arrives instead of
// being buffered whole.
TEST_F(ImdsTest, AnswerPastTheLimitIsRefused)
{
	const size_t limit = 64 * 1024;
	auto padded = [](size_t total) {
		std::string body = CredsJson();
		body.insert(1, total - body.size(), ' ');
		return Reply().Status(200, "OK", {}, body);
	};
	struct Row {
		std::string name;
		Reply reply;
		bool used;
	};
	const std::vector<Row> rows = {
	    {"at the limit", padded(limit), true},
	    {"one past", padded(limit + 1), false},
	    {"100 MiB", Reply().ChunkedHead(200).GeneratedChunks(100u << 20).EndChunks(), false},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		zt::host::ClearGlobalLog();
		imds_.SetCreds(row.reply);
		IamProgram p("role-a");
		const auto start = std::chrono::steady_clock::now();
		ASSERT_EQ(p.Load(), 0);
		EXPECT_LT(
		    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
		    1.5);
		EXPECT_EQ(p.Sign().ok, row.used);
		EXPECT_EQ(HasGlobal("zmod_s3: Error, fetch_iam_secret: curl error: "), !row.used);
	}
}

// The warm program's worker renews (1 s passes in test mode): credentials once within
// 300 s of their expiry, keeping the previous ones when the renewal fails; the session
// token once 21300 s have passed. The only case of its program that moves the clock.
TEST_F(ImdsTest, WorkerRenewsWhatIsDue)
{
	imds_.SetCreds(CredsJson({}, 100));
	IamProgram p("role-a");
	ASSERT_EQ(p.Load(), 0);
	ASSERT_EQ(p.Sign().key_id, kKeyId);
	imds_.SetCreds(CredsJson({{"Token", ""}}, 3600));
	p.prog().Warm();
	EXPECT_TRUE(imds_.creds_.WaitForRequests(2, 4000));
	EXPECT_TRUE(WaitGlobal("zmod_s3: Error, json secret missing field Token", 1));
	// Kept: the previous credentials still sign.
	auto s = p.Sign();
	EXPECT_EQ(s.key_id, kKeyId);
	EXPECT_EQ(s.token, kCredToken);

	imds_.SetCreds(CredsJson({{"AccessKeyId", "\"ASIANEWKEY\""}}, 3600));
	EXPECT_TRUE(WaitGlobal("zmod_s3: updated iam secret for role 'role-a'", 2));
	EXPECT_EQ(p.Sign().key_id, "ASIANEWKEY");
	const size_t creds = imds_.creds_.RequestCount();
	EXPECT_EQ(imds_.token_.RequestCount(), 1u);
	// Fresh credentials: passes ask for nothing.
	std::this_thread::sleep_for(std::chrono::milliseconds(1500));
	EXPECT_EQ(imds_.creds_.RequestCount(), creds);
	EXPECT_EQ(imds_.token_.RequestCount(), 1u);
	p.prog().Cold();

	// The session token once 21300 s have passed. The worker waits until a wall-clock
	// deadline, so the clock moves only while it waits for the first pass of a warm
	// period, and only once: every later deadline lies that far ahead.
	const size_t before = imds_.creds_.RequestCount();
	zt::host::ClearThreadNames();
	p.prog().Warm();
	// A worker that has not yet taken its first deadline would take it after the move,
	// that far ahead: the move waits until both workers run.
	const auto started = std::chrono::steady_clock::now();
	auto workers = [] {
		const auto names = zt::host::ThreadNames();
		return std::count(names.begin(), names.end(), "s3-worker");
	};
	while (workers() < 2 &&
	       std::chrono::steady_clock::now() - started < std::chrono::seconds(30))
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	ASSERT_EQ(workers(), 2);
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	zt::host::AdvanceClock(21300 + 5);
	EXPECT_TRUE(imds_.token_.WaitForRequests(2, 4000));
	// The credentials expired with the move: the pass asked for them again.
	EXPECT_TRUE(imds_.creds_.WaitForRequests(before + 1, 4000));
	p.prog().Cold();
	ExpectNoSecretIn(zt::host::GlobalLog());
}

}  // namespace
