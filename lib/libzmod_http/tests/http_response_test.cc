// Collecting and reading responses from the scripted server: polling and waiting,
// status, result code and reason, headers, bodies, headers copied into the response the
// host builds, and the debug lines of a DEBUG name.
#include "http_fixture.h"
#include "zeltrop/ztim.h"

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace {

using httptest::Http;
using httptest::Server;
using httptest::Str;
using zt::host::Fetch;
using zt::host::Task;
using zt::httpd::Reply;
using zt::httpd::Request;

class HttpResponse : public ::testing::Test {
protected:
	void SetUp() override
	{
		srv_.Route("/headers", [](const Request &) {
			return Reply()
			    .Send("HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n")
			    .Send("HTTP/1.1 200 Fine Indeed\r\n"
				  "X-A: 1\r\nX-A: 2\r\nx-b: b\r\nContent-Length: 4\r\n"
				  "Connection: keep-alive\r\nKeep-Alive: timeout=5\r\n\r\nbody");
		});
		srv_.Route("/chunked", [](const Request &) {
			return Reply()
			    .ChunkedHead(201, {"X-C: c"})
			    .Chunk("ab")
			    .Chunk("cd")
			    .EndChunks();
		});
		srv_.Route("/nul", [](const Request &) {
			return Reply().Status(200, "OK", {}, std::string("a\0b", 3));
		});
		// Answers as "/slow" does, but only once the case lets it go: what the case
		// looks at before then cannot race the answer.
		srv_.Route("/held",
			   zt::httpd::HeldUntil(held_.get_future().share(),
						Reply().Delay(300).Status(200, "OK", {}, "slow")));
	}

	// No trace line of `h` holds one of `secrets`, and each of `lines` was written.
	static void ExpectTrace(const Http &h, std::initializer_list<std::string> secrets,
				std::initializer_list<const char *> lines)
	{
		for (const std::string &line : h.Log())
			for (const std::string &secret : secrets)
				EXPECT_EQ(line.find(secret), std::string::npos) << line;
		for (const char *line : lines)
			EXPECT_TRUE(h.Logged(line)) << line;
	}

	// Names 1 and 2 of `h` sent side by side, waited for, and answered 200.
	static void SendBothAndWait(Http &h)
	{
		ASSERT_TRUE(h.send(1, false));
		ASSERT_TRUE(h.send(2, false));
		h.wait(1);
		h.wait(2);
		EXPECT_EQ(h.status(1), 200);
		EXPECT_EQ(h.status(2), 200);
	}

	// The values of header `name` in the requests the server received, sorted.
	std::vector<std::string> Sent(const char *name)
	{
		std::vector<std::string> sent;
		for (const auto &r : srv_.Requests())
			sent.push_back(r.Header(name));
		std::sort(sent.begin(), sent.end());
		return sent;
	}

	// Name 1 of `h` sent to `path` and waited for.
	void Fetched(Http &h, const std::string &path, bool skip_body = false,
		     const char *level = "NONE")
	{
		h.init(1, level);
		h.set_url(1, srv_.Url(path));
		ASSERT_TRUE(h.send(1, skip_body));
		h.wait(1);
	}

	Server srv_;
	// After the server: a case that ends before letting "/held" answer drops the promise
	// first, which lets the answer go before the server stops.
	std::promise<void> held_;
};

TEST_F(HttpResponse, ReadyOnlyOnceFinished)
{
	Task task(ZCL_MET_RECV);
	Http h(task);
	h.init(1);
	h.set_url(1, srv_.Url("/held"));
	ASSERT_TRUE(h.send(1));
	EXPECT_FALSE(h.is_ready(1));
	EXPECT_TRUE(h.Logged("ZMOD http.1.resp_is_ready(): 0, time: 0ms"));
	EXPECT_TRUE(h.req_sent(1));
	EXPECT_EQ(h.status(1), 0);
	EXPECT_EQ(task.failures(), httptest::Texts{"Error: Invalid call order"});
	held_.set_value();
	ASSERT_TRUE(httptest::Eventually([&] { return h.is_ready(1); }));
	EXPECT_TRUE(h.is_ready(1));
	const std::string last = h.Log().back();
	EXPECT_EQ(last.rfind("ZMOD http.1.resp_is_ready(): 1, time: ", 0), 0u) << last;
	EXPECT_NE(last, "ZMOD http.1.resp_is_ready(): 1, time: 0ms");
	EXPECT_EQ(h.status(1), 200);
	EXPECT_STREQ(h.body(1), "slow");
}

TEST_F(HttpResponse, WaitInEveryState)
{
	Task task(ZCL_MET_RECV);
	Http h(task);
	h.init(1, "LOW");
	h.wait(1);
	EXPECT_TRUE(h.Logged("ZMOD http.1.resp_wait(), time: 0ms"));
	h.set_url(1, srv_.Url("/slow"));
	ASSERT_TRUE(h.send(1));
	h.wait(1);
	EXPECT_EQ(h.status(1), 200);
	const std::string last = h.Log().back();
	EXPECT_EQ(last.rfind("ZMOD http.1.resp_wait(), time: ", 0), 0u);
	EXPECT_NE(last, "ZMOD http.1.resp_wait(), time: 0ms");
	EXPECT_FALSE(task.failed());
}

// The transfer time is measured on the wall clock, which may be set back while a transfer
// runs: a time below zero is shown as 0 ms, not converted as it stands.
TEST_F(HttpResponse, WallClockSetBackDuringTheTransfer)
{
	Task task(ZCL_MET_RECV);
	Http h(task);
	h.init(1, "LOW");
	h.set_url(1, srv_.Url("/held"));
	ASSERT_TRUE(h.send(1));
	// The engine takes the start time when it picks the transfer up, before the request
	// goes out; the answer waits until the clock has been set back.
	ASSERT_TRUE(srv_.WaitForRequests(1, 30000));
	ZTIM_AdvanceRealTestable(-3600);
	held_.set_value();
	h.wait(1);
	ZTIM_AdvanceRealTestable(3600);
	EXPECT_EQ(h.status(1), 200);
	EXPECT_EQ(h.Log().back(), "ZMOD http.1.resp_wait(), time: 0ms");
}

TEST_F(HttpResponse, RefusedConnection)
{
	Task task(ZCL_MET_RECV);
	Http h(task);
	h.init(1, "NONE");
	const httptest::RefusingPort refusing;
	h.set_url(1, "http://127.0.0.1:" + std::to_string(refusing.port()) + "/");
	ASSERT_TRUE(h.send(1));
	h.wait(1);
	EXPECT_EQ(h.errorcode(1), CURLE_COULDNT_CONNECT);
	EXPECT_EQ(h.status(1), 0);
	EXPECT_STREQ(h.reason(1), "");
	EXPECT_EQ(h.body(1), nullptr);
	EXPECT_EQ(h.body_len(1), 0);
	EXPECT_FALSE(task.failed());
}

TEST_F(HttpResponse, StatusReasonHeadersAndBody)
{
	Task task(ZCL_MET_RECV);
	Http h(task);
	Fetched(h, "/headers", false, "HIGH");
	EXPECT_EQ(h.status(1), 200);
	EXPECT_EQ(h.errorcode(1), 0);
	EXPECT_STREQ(h.reason(1), "Fine Indeed");
	EXPECT_STREQ(h.resp_header(1, "x-a", "d"), "1");
	EXPECT_STREQ(h.resp_header(1, "X-B"), "b");
	EXPECT_STREQ(h.resp_header(1, "X-Absent", "d"), "d");
	EXPECT_EQ(h.resp_header(1, "X-Absent"), nullptr);
	EXPECT_STREQ(h.body(1), "body");
	EXPECT_EQ(h.body_len(1), 4);
	ZCL_BLOB blob = h.body_blob(1);
	ASSERT_NE(blob, nullptr);
	EXPECT_EQ(std::string(static_cast<const char *>(blob->priv), blob->len), "body");
	for (const char *line :
	     {"ZMOD http.1.resp_get_status(): 200", "ZMOD http.1.resp_get_errorcode(): 0",
	      "ZMOD http.1.resp_get_reason(): Fine Indeed", "ZMOD http.1.resp_get_header(x-a,d): 1",
	      "ZMOD http.1.resp_get_header(X-Absent,d): (null)", "ZMOD http.1.resp_get_body()",
	      "ZMOD http.1.resp_get_body_len(): 4", "ZMOD http.1.resp_get_body_blob()"})
		EXPECT_TRUE(h.Logged(line)) << line;
	// The texts live in the request, which outlives finish.
	const char *body = h.body(1);
	h.finish(1);
	EXPECT_STREQ(body, "body");
	EXPECT_FALSE(task.failed());
}

TEST_F(HttpResponse, Bodies)
{
	struct Case {
		const char *path;
		bool skip_body;
		long status;
		std::string body;  // "(none)" for no body
		long len;
	};
	const Case cases[] = {
	    {"/chunked", false, 201, "abcd", 4},
	    {"/chunked", true, 201, "(none)", 0},
	    {"/nul", false, 200, "a", 3},
	    {"/headers", true, 200, "(none)", 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.path) + (c.skip_body ? " skipped" : ""));
		Task task(ZCL_MET_RECV);
		Http h(task);
		Fetched(h, c.path, c.skip_body);
		EXPECT_EQ(h.status(1), c.status);
		EXPECT_EQ(Str(h.body(1)), c.body);
		EXPECT_EQ(h.body_len(1), c.len);
		ZCL_BLOB blob = h.body_blob(1);
		ASSERT_NE(blob, nullptr);
		EXPECT_EQ(blob->len, c.len);
		EXPECT_EQ(blob->priv == nullptr, c.skip_body);
	}
}

TEST_F(HttpResponse, BlobOfANameNeverInitialisedAndWithoutWorkspace)
{
	Task task(ZCL_MET_RECV);
	Http h(task);
	ZCL_BLOB blob = h.body_blob(9);
	ASSERT_NE(blob, nullptr);
	EXPECT_EQ(blob->priv, nullptr);
	EXPECT_EQ(blob->len, 0);
	task.WsLeave(4);
	EXPECT_EQ(h.body_blob(9), nullptr);
	ASSERT_EQ(task.failures().size(), 2u);
	EXPECT_EQ(task.failures()[1], "Error: No workspace");
}

// Every header of the fetched response, interim and repeated ones included, but never
// what framed or carried that message.
TEST_F(HttpResponse, CopiedIntoTheResponseBeingBuilt)
{
	struct Case {
		const char *header;
		std::vector<std::string> lines;
	};
	const Case cases[] = {
	    {"", {"Link: </a>", "X-A: 1", "X-A: 2", "x-b: b"}},
	    {"x-a", {"X-A: 1", "X-A: 2"}},
	    {"Content-Length", {}},
	    {"Connection", {"Connection: keep-alive"}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.header);
		for (bool backend : {false, true}) {
			std::unique_ptr<Task> task;
			if (backend)
				task = std::make_unique<Fetch>(ZCL_MET_BACKEND_RESPONSE);
			else
				task = std::make_unique<Task>(ZCL_MET_DELIVER);
			zt::host::Headers &target = backend ? task->beresp() : task->resp();
			target.Add("X-Kept: 1");
			Http h(*task);
			Fetched(h, "/headers");
			h.resp_copy_headers(1, c.header);
			std::vector<std::string> want = {"X-Kept: 1"};
			want.insert(want.end(), c.lines.begin(), c.lines.end());
			EXPECT_EQ(target.Lines(), want);
			EXPECT_FALSE(task->failed());
		}
	}
}

TEST_F(HttpResponse, CopyWithoutAResponse)
{
	Task task(ZCL_MET_INIT);
	Http h(task);
	Fetched(h, "/headers");
	if (h.ctx()->http_resp != nullptr || h.ctx()->http_beresp != nullptr)
		GTEST_SKIP() << "an init task carries a response here";
	h.resp_copy_headers(1);
	EXPECT_EQ(task.failures(), httptest::Texts{"Error: Invalid resp/beresp context"});
}

TEST_F(HttpResponse, DebugLinesOfADebugName)
{
	Task task(ZCL_MET_RECV);
	Http h(task);
	Fetched(h, "/headers", false, "DEBUG");
	auto log = h.Log();
	EXPECT_GT(std::count_if(
		      log.begin(), log.end(),
		      [](const std::string &l) { return l.rfind("ZMOD http.1.debug.", 0) == 0; }),
		  0);
	Task quiet(ZCL_MET_RECV);
	Http q(quiet);
	Fetched(q, "/headers", false, "HIGH");
	log = q.Log();
	EXPECT_EQ(std::count_if(
		      log.begin(), log.end(),
		      [](const std::string &l) { return l.find(".debug.") != std::string::npos; }),
		  0);
}

// Credentials reach the server but no trace line: neither the header lines set by the
// program nor the Authorization line libcurl writes for a USERPWD login.
TEST_F(HttpResponse, CredentialsStayOutOfTheTrace)
{
	Task task(ZCL_MET_RECV);
	Http h(task);
	h.init(1, "DEBUG");
	h.set_url(1, srv_.Url("/headers"));
	h.set_sparam(1, "USERPWD", "user:s3cret-pwd");
	h.init(2, "DEBUG");
	h.set_url(2, srv_.Url("/headers"));
	h.set_header(2, "authorization", "Bearer s3cret-token");
	h.set_header(2, "Proxy-Authorization", "Basic s3cret-proxy");
	h.set_header(2, "X-Other", "shown");
	EXPECT_STREQ(h.get_header(2, "Authorization"), "Bearer s3cret-token");
	ASSERT_NO_FATAL_FAILURE(SendBothAndWait(h));
	const std::string basic = "dXNlcjpzM2NyZXQtcHdk";  // base64 of user:s3cret-pwd
	ExpectTrace(h, {"s3cret", basic},
		    {"ZMOD http.1.debug.req_header: Authorization: (hidden)",
		     "ZMOD http.2.debug.req_header: authorization: (hidden)",
		     "ZMOD http.2.debug.req_header: Proxy-Authorization: (hidden)",
		     "ZMOD http.2.debug.req_header: X-Other: shown",
		     "ZMOD http.2.req_set_header(authorization,(hidden))",
		     "ZMOD http.2.req_set_header(X-Other,shown)",
		     "ZMOD http.2.req_get_header(Authorization,(null)): (hidden)"});
	EXPECT_EQ(Sent("Authorization"),
		  (std::vector<std::string>{"Basic " + basic, "Bearer s3cret-token"}));
}

// A session cookie lets its holder act as the user: the cookies sent (a header or the
// COOKIE option) and the ones the server sets reach the program but no trace line.
TEST_F(HttpResponse, SessionCookiesStayOutOfTheTrace)
{
	srv_.Route("/login", [](const Request &) {
		return Reply().Status(200, "OK", {"Set-Cookie: sid=s3cret-set; HttpOnly", "X-D: d"},
				      "in");
	});
	Task task(ZCL_MET_RECV);
	Http h(task);
	h.init(1, "DEBUG");
	h.set_url(1, srv_.Url("/login"));
	h.set_header(1, "Cookie", "sid=s3cret-sent");
	h.init(2, "DEBUG");
	h.set_url(2, srv_.Url("/headers"));
	h.set_sparam(2, "COOKIE", "sid=s3cret-option");
	EXPECT_STREQ(h.get_header(1, "cookie"), "sid=s3cret-sent");
	ASSERT_NO_FATAL_FAILURE(SendBothAndWait(h));
	EXPECT_STREQ(h.resp_header(1, "Set-Cookie"), "sid=s3cret-set; HttpOnly");
	ExpectTrace(h, {"s3cret"},
		    {"ZMOD http.1.req_set_header(Cookie,(hidden))",
		     "ZMOD http.1.req_get_header(cookie,(null)): (hidden)",
		     "ZMOD http.1.debug.req_header: Cookie: (hidden)",
		     "ZMOD http.1.debug.resp_header: Set-Cookie: (hidden)",
		     "ZMOD http.1.debug.resp_header: X-D: d",
		     "ZMOD http.1.resp_get_header(Set-Cookie,(null)): (hidden)",
		     "ZMOD http.2.req_set_sparam(COOKIE,(hidden)): 0",
		     "ZMOD http.2.debug.req_header: Cookie: (hidden)"});
	EXPECT_EQ(Sent("Cookie"),
		  (std::vector<std::string>{"sid=s3cret-option", "sid=s3cret-sent"}));
}

// A password in the URL's user information is a login like USERPWD: libcurl sends it,
// the trace line of req_set_url shows the URL without it.
TEST_F(HttpResponse, UrlPasswordStaysOutOfTheTrace)
{
	struct Row {
		std::string url;
		std::string shown;
	};
	const std::string host = srv_.Url("/headers").substr(7);  // after "http://"
	const std::vector<Row> rows = {
	    {"http://user:s3cret-url@" + host, "http://user:(hidden)@" + host},
	    {"http://user:s3cret:url@" + host, "http://user:(hidden)@" + host},
	    {"http://:s3cret-url@" + host, "http://:(hidden)@" + host},
	    {"user:s3cret-url@" + host, "user:(hidden)@" + host},
	    {"http://user@" + host, "http://user@" + host},
	    {"http://" + host + "?a=b:c@d", "http://" + host + "?a=b:c@d"},
	    {"http://" + host + "#x:y@z", "http://" + host + "#x:y@z"},
	    {"http://" + host, "http://" + host},
	    // libcurl takes the authority after one slash, or three, as well as after two.
	    {"http:/user:s3cret-url@" + host, "http:/user:(hidden)@" + host},
	    {"HTTP:///user:s3cret-url@" + host, "HTTP:///user:(hidden)@" + host},
	};
	Task task(ZCL_MET_RECV);
	Http h(task);
	long name = 0;
	for (const auto &row : rows) {
		SCOPED_TRACE(row.url);
		name++;
		h.init(name, "DEBUG");
		h.set_url(name, row.url);
		EXPECT_TRUE(h.Logged("ZMOD http." + std::to_string(name) + ".req_set_url(" +
				     row.shown + ")"));
	}
	// The first row, and the one with a single slash, reach the server with the login.
	for (const long sent : {1L, static_cast<long>(rows.size()) - 1}) {
		ASSERT_TRUE(h.send(sent, false));
		h.wait(sent);
		EXPECT_EQ(h.status(sent), 200);
		ASSERT_FALSE(srv_.Requests().empty());
		// base64 of user:s3cret-url
		EXPECT_EQ(srv_.Requests().back().Header("Authorization"),
			  "Basic dXNlcjpzM2NyZXQtdXJs");
	}
	for (const std::string &line : h.Log())
		EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

}  // namespace
