// botocore (python3-botocore, its signature-version-4 classes at a fixed time) as the
// peer, both ways, on generated requests: our Authorization and canonical text equal
// botocore's; botocore's header-signed and pre-signed requests verify, and a change of
// method, path, query, a signed header or the body makes them fail.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "run_program.h"
#include "s3_director_fixture.h"
#include "temp_dir.h"

namespace {

using nlohmann::json;
using s3_test::Env;
using s3_test::Request;
using s3_test::SignerSetup;

// Test mode signs at this fixed date.
const char kTestModeDate[] = "20230101T120101Z";
const double kTestModeTime = 1672574461;
const char kHost[] = "bucket.example.com";
const char kToken[] = "FQoGZXIvYXdzEXAMPLETOKEN//+=";

struct Case {
	Request r;
	std::vector<std::pair<std::string, std::string>> extra;  // headers beside Host
	std::string path, query;
	std::string body;
	bool has_body = false;
	bool token = false;
};

std::string Pick(std::mt19937 &rng, const std::vector<std::string> &pool)
{
	return pool[rng() % pool.size()];
}

// Requests with the awkward parts of S3 keys, queries and headers.
std::vector<Case> Generate(unsigned n, bool simple_query)
{
	std::mt19937 rng(4711);
	const std::vector<std::string> segments = {"a",         "",    "~x", "b%20c",
						   "caf%C3%A9", "k.y", "-_", "A%2FB"};
	const std::vector<std::string> params =
	    simple_query
		? std::vector<std::string>{"a=1",      "a-b=3",       "ab=",
					   "x=%3D%26", "list-type=2", "prefix=p%2Fq"}
		: std::vector<std::string>{"a=1", "a=2",      "a-b=3",       "ab",
					   "ab=", "x=%3D%26", "list-type=2", "prefix=p%2Fq",
					   "A=0", "c=%C3%A9"};
	const std::vector<std::string> names = {"x-amz-meta-a", "X-Amz-Meta-A", "x-amz-meta-bb",
						"x-amz-acl", "Content-Type"};
	const std::vector<std::string> values = {
	    "v", "two   words", "  lead", "trail  ", "caf\xc3\xa9", "", "a\tb"};
	const std::vector<std::string> methods = {"GET", "PUT", "DELETE", "HEAD", "POST"};
	std::vector<Case> out;
	for (unsigned i = 0; i < n; i++) {
		Case c;
		c.r.method = Pick(rng, methods);
		c.path = "";
		const unsigned nseg = 1 + rng() % 4;
		for (unsigned s = 0; s < nseg; s++)
			c.path += "/" + Pick(rng, segments);
		if (rng() % 3 == 0)
			c.path += "/";
		const unsigned nq = rng() % 4;
		std::vector<std::string> used;
		for (unsigned q = 0; q < nq; q++) {
			std::string p = Pick(rng, params);
			if (simple_query && std::find(used.begin(), used.end(),
						      p.substr(0, p.find('='))) != used.end())
				continue;
			used.push_back(p.substr(0, p.find('=')));
			c.query += (c.query.empty() ? "" : "&") + p;
		}
		c.r.url = c.path + (c.query.empty() ? "" : "?" + c.query);
		const unsigned nh = rng() % 4;
		for (unsigned h = 0; h < nh; h++)
			c.extra.emplace_back(Pick(rng, names), Pick(rng, values));
		switch (rng() % 3) {
		case 0: break;
		case 1:
			c.has_body = true;
			c.body = "body " + std::to_string(i);
			c.r.stored = true;
			c.r.body = {c.body.substr(0, 3), c.body.substr(3)};
			break;
		default: c.r.streamed = true;
		}
		c.token = !simple_query && rng() % 4 == 0;
		c.r.headers = {std::string("Host: ") + kHost};
		for (const auto &[k, v] : c.extra)
			c.r.headers.push_back(k + ":" + v);
		if (c.token)
			c.r.headers.push_back(std::string("x-amz-security-token: ") + kToken);
		out.push_back(c);
	}
	return out;
}

json CaseJson(const Case &c, const std::string &mode, const std::string &timestamp)
{
	json h = json::array();
	h.push_back({"Host", kHost});
	for (const auto &[k, v] : c.extra)
		h.push_back({k, v});
	json j = {{"mode", mode},
		  {"method", c.r.method},
		  {"host", kHost},
		  {"path_query", c.r.url},
		  {"headers", h},
		  {"body", c.has_body ? json(c.body) : json(nullptr)},
		  {"streamed", c.r.streamed},
		  {"key", s3_test::kKey},
		  {"key_id", s3_test::kKeyId},
		  {"region", "us-east-1"},
		  {"service", "s3"},
		  {"token", c.token ? json(kToken) : json(nullptr)},
		  {"timestamp", timestamp},
		  {"expires", 3600}};
	return j;
}

std::vector<json> Botocore(const std::vector<json> &cases)
{
	zt::testing::TempDir tmp("s3_botocore");
	const std::string in = tmp.path() + "/cases.json";
	std::ofstream(in) << json(cases).dump();
	ProgramResult r = RunProgram("/usr/bin/python3", tmp.path(), {S3_BOTOCORE_PEER, in});
	EXPECT_EQ(r.code, 0) << r.err;
	std::vector<json> out;
	std::istringstream lines(r.out);
	for (std::string line; std::getline(lines, line);)
		out.push_back(json::parse(line));
	EXPECT_EQ(out.size(), cases.size());
	return out;
}

// botocore's header-form signatures of the cases at test mode's date.
std::vector<json> BotocoreHeaderForm(const std::vector<Case> &cases)
{
	std::vector<json> in;
	for (const auto &c : cases)
		in.push_back(CaseJson(c, "header", kTestModeDate));
	return Botocore(in);
}

std::string Record(const std::vector<zt::host::LogRecord> &log, const std::string &prefix)
{
	for (const auto &r : log)
		if (r.text.rfind(prefix, 0) == 0)
			return r.text;
	return "";
}

std::string Replace(std::string s, const std::string &from, const std::string &to)
{
	for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
		s.replace(at, from.size(), to);
	return s;
}

SignerSetup ContentTypeSigner()
{
	SignerSetup s;
	s.signed_headers = "^content-type$";
	return s;
}

TEST(InteropTest, OurSignatureAndCanonicalTextEqualBotocores)
{
	zt::host::ScopedParams mode(
	    [](struct params *p) { p->debug_bits[DBG_ZTC_MODE / 8] |= 1u << (DBG_ZTC_MODE % 8); });
	Env env({ContentTypeSigner()});
	const auto cases = Generate(60, false);
	const auto peer = BotocoreHeaderForm(cases);
	ASSERT_EQ(peer.size(), cases.size());
	for (size_t i = 0; i < cases.size(); i++) {
		SCOPED_TRACE(cases[i].r.method + " " + cases[i].r.url);
		auto ours = s3_test::Sign(env, cases[i].r, kTestModeTime);
		ASSERT_TRUE(ours.ok);
		EXPECT_EQ(ours.authorization, peer[i]["authorization"].get<std::string>());
		const std::string canonical =
		    Replace(peer[i]["canonical"].get<std::string>(), kToken, "<token>");
		EXPECT_EQ(Record(ours.log, "creq_hash: creq"),
			  "creq_hash: creq <<EOF\n" + canonical + "\nEOF");
	}
}

// The director signs at the wall clock as it picks a backend; botocore, told the same
// date, gives the same Authorization. Without keys nothing but Host is set.
TEST(InteropTest, DirectorSignaturesEqualBotocores)
{
	zt::host::SetResolverTable({{kHost, {"192.0.2.1", "192.0.2.2"}}});
	s3_test::DirectorSetup keyed, plain;
	keyed.endpoint = plain.endpoint = kHost;
	keyed.key = s3_test::kKey;
	keyed.key_id = s3_test::kKeyId;
	// botocore signs the Content-Type it adds.
	keyed.signed_headers = "^content-type$";
	plain.name = "d2";
	s3_test::DirEnv env({keyed, plain});
	ASSERT_EQ(env.Load(), 0) << env.prog().load_error();
	std::vector<Case> cases;
	for (const auto &c : Generate(40, true))
		if (!c.has_body && !c.r.streamed && !c.token)
			cases.push_back(c);
	ASSERT_GT(cases.size(), 5u);
	std::vector<json> in;
	std::vector<std::string> ours;
	for (const auto &c : cases) {
		zt::host::Fetch f(ZCL_MET_BACKEND_FETCH, nullptr, zt::host::Task::kDefaultWorkspace,
				  &env.prog());
		f.bereq().SetFirstLine(c.r.method + " " + c.r.url + " HTTP/1.1");
		for (const auto &h : c.r.headers)
			if (h.rfind("Host:", 0) != 0)
				f.bereq().Add(h);
		f.busyobj()->req_body_status = REQ_BODY_NONE;
		ASSERT_NE(f.Resolve(env.Record(0)), nullptr);
		ours.push_back(f.bereq().Get("Authorization").value_or(""));
		in.push_back(CaseJson(c, "header", f.bereq().Get("x-amz-date").value_or("")));

		zt::host::Fetch u(ZCL_MET_BACKEND_FETCH, nullptr, zt::host::Task::kDefaultWorkspace,
				  &env.prog());
		u.bereq().SetFirstLine(c.r.method + " " + c.r.url + " HTTP/1.1");
		ASSERT_NE(u.Resolve(env.Record(1)), nullptr);
		EXPECT_EQ(u.bereq().Lines(),
			  std::vector<std::string>{std::string("Host: ") + kHost});
	}
	const auto peer = Botocore(in);
	ASSERT_EQ(peer.size(), cases.size());
	for (size_t i = 0; i < cases.size(); i++) {
		SCOPED_TRACE(cases[i].r.method + " " + cases[i].r.url);
		EXPECT_EQ(ours[i], peer[i]["authorization"].get<std::string>());
	}
	zt::host::ClearResolverTable();
}

Request FromPeer(const Case &c, const json &peer)
{
	Request r = c.r;
	r.headers.clear();
	for (const auto &h : peer["headers"])
		r.headers.push_back(h[0].get<std::string>() + ": " + h[1].get<std::string>());
	return r;
}

TEST(InteropTest, BotocoreHeaderSignaturesVerify)
{
	Env env({SignerSetup{}});
	const auto cases = Generate(60, false);
	const auto peer = BotocoreHeaderForm(cases);
	ASSERT_EQ(peer.size(), cases.size());
	for (size_t i = 0; i < cases.size(); i++) {
		const Case &c = cases[i];
		SCOPED_TRACE(c.r.method + " " + c.r.url);
		const Request got = FromPeer(c, peer[i]);
		auto v = s3_test::Verify(env, got, kTestModeTime);
		if (c.token) {
			// Session tokens come with instance credentials, which these signers lack.
			EXPECT_EQ(v.error, "Invalid security token");
			continue;
		}
		EXPECT_TRUE(v.ok) << v.error;
		struct Change {
			const char *name;
			Request r;
			std::string want;
		};
		std::vector<Change> changes;
		Request m = got;
		m.method = c.r.method == "GET" ? "PUT" : "GET";
		changes.push_back({"method", m, "Invalid signature"});
		m = got;
		m.url = c.path + "x" + (c.query.empty() ? "" : "?" + c.query);
		changes.push_back({"path", m, "Invalid signature"});
		m = got;
		m.url = c.r.url + (c.query.empty() ? "?" : "&") + "z=1";
		changes.push_back({"query", m, "Invalid signature"});
		m = got;
		m.headers.push_back("x-amz-meta-a: added");
		changes.push_back({"header", m, c.extra.empty() ? "" : "Invalid signature"});
		if (!c.r.streamed) {
			m = got;
			m.stored = true;
			m.body = {"another body"};
			changes.push_back(
			    {"body", m, "x-amz-content-sha256 does not match the body"});
		}
		for (const auto &ch : changes) {
			// A header botocore did not sign may be added freely.
			bool signs_meta_a = false;
			for (const auto &[k, v2] : c.extra)
				signs_meta_a |= strcasecmp(k.c_str(), "x-amz-meta-a") == 0;
			if (std::string(ch.name) == "header" && !signs_meta_a)
				continue;
			SCOPED_TRACE(ch.name);
			auto w = s3_test::Verify(env, ch.r, kTestModeTime);
			EXPECT_FALSE(w.ok);
			EXPECT_EQ(w.error, ch.want);
		}
	}
}

TEST(InteropTest, BotocorePresignedUrlsVerify)
{
	Env env({SignerSetup{}});
	auto cases = Generate(40, true);
	std::vector<json> in;
	for (auto &c : cases) {
		// A pre-signed URL carries no body digest: botocore signs it unsigned.
		c.extra.clear();
		c.has_body = c.r.stored = false;
		c.r.body.clear();
		c.r.headers = {std::string("Host: ") + kHost};
		in.push_back(CaseJson(c, "presign", kTestModeDate));
	}
	const auto peer = Botocore(in);
	ASSERT_EQ(peer.size(), cases.size());
	for (size_t i = 0; i < cases.size(); i++) {
		const Case &c = cases[i];
		Request got = c.r;
		got.url = peer[i]["path_query"].get<std::string>();
		SCOPED_TRACE(c.r.method + " " + got.url);
		auto v = s3_test::Verify(env, got, kTestModeTime + 10);
		EXPECT_TRUE(v.ok) << v.error;
		EXPECT_EQ(s3_test::Verify(env, got, kTestModeTime + 3600 + 61).error,
			  "Pre-signed request expired");
		Request m = got;
		m.method = c.r.method == "GET" ? "PUT" : "GET";
		EXPECT_EQ(s3_test::Verify(env, m, kTestModeTime).error, "Invalid signature");
		m = got;
		m.url = c.path + "x" + got.url.substr(c.path.size());
		EXPECT_EQ(s3_test::Verify(env, m, kTestModeTime).error, "Invalid signature");
		m = got;
		m.url = Replace(got.url, "X-Amz-Expires=3600", "X-Amz-Expires=3601");
		EXPECT_EQ(s3_test::Verify(env, m, kTestModeTime).error, "Invalid signature");
	}
}

}  // namespace
