// Building and sending against the echo server on 127.0.0.1: URL, methods, headers,
// copied headers and bodies, options by name, the loop guard, refusals and
// fire-and-forget sends; no header line can be smuggled in through CR or LF.
#include <strings.h>

#include <climits>
#include <cstring>

#include "http_fixture.h"

namespace {

using httptest::Http;
using httptest::Server;
using httptest::Str;
using zt::host::Fetch;
using zt::host::Object;
using zt::host::Task;
using zt::httpd::Request;

// Sends name 1 of `h` and waits for it; the request the server received.
Request SendAndReceive(Http &h, Server &srv, bool ok = true)
{
	const size_t before = srv.RequestCount();
	EXPECT_TRUE(h.send(1));
	h.wait(1);
	EXPECT_EQ(h.errorcode(1), 0);
	if (!ok || srv.RequestCount() != before + 1)
		return Request();
	return srv.Requests().back();
}

std::vector<std::string> Names(const Request &r)
{
	std::vector<std::string> names;
	for (const auto &[n, v] : r.headers)
		names.push_back(n);
	return names;
}

TEST(HttpRequest, Methods)
{
	struct Case {
		const char *method;  // nullptr: none set
		const char *received;
		bool response_body;
	};
	const Case cases[] = {
	    {nullptr, "GET", true},   {"HEAD", "HEAD", false}, {"get", "get", true},
	    {"PURGE", "PURGE", true}, {"", "GET", true},
	};
	Server srv;
	for (const Case &c : cases) {
		SCOPED_TRACE(Str(c.method));
		Task task(ZCL_MET_RECV);
		Http h(task);
		h.init(1, "NONE");
		h.set_url(1, srv.Url("/m?q=1"));
		h.set_method(1, c.method);
		Request r = SendAndReceive(h, srv);
		EXPECT_EQ(r.method, c.received);
		EXPECT_EQ(r.target, "/m?q=1");
		EXPECT_EQ(h.status(1), 200);
		EXPECT_EQ(h.body_len(1) > 0, c.response_body);
		EXPECT_FALSE(task.failed());
	}
}

TEST(HttpRequest, PostWithACopiedClientBody)
{
	Server srv;
	Task task(ZCL_MET_RECV);
	task.SetBody({"ab", "", "cd"});
	Http h(task);
	h.init(1, "NONE");
	h.set_url(1, srv.Url("/p"));
	h.set_method(1, "POST");
	h.copy_body(1);
	Request r = SendAndReceive(h, srv);
	EXPECT_EQ(r.method, "POST");
	EXPECT_EQ(r.body, "abcd");
}

TEST(HttpRequest, CopiedBodies)
{
	Server srv;
	struct Case {
		const char *what;
		bool backend;
		enum req_body_state_e state;
		bool read_error;
		long long stored_length;  // -2: as stored
		const char *body;         // what the server receives; nullptr: nothing sent
		const char *log;          // a line the copy logs
		const char *failure;
	};
	const Case cases[] = {
	    {"client", false, REQ_BODY_CACHED, false, -2, "client body", nullptr, nullptr},
	    {"client uncached", false, REQ_BODY_WITH_LEN, false, -2, "",
	     "ZMOD http.1.req_copy_body: unbuffered req.body", nullptr},
	    {"client read error", false, REQ_BODY_CACHED, true, -2, "",
	     "ZMOD http.1.req_copy_body: failed", nullptr},
	    {"backend", true, REQ_BODY_CACHED, false, -2, "stored body", nullptr, nullptr},
	    {"backend uncached", true, REQ_BODY_NONE, false, -2, "",
	     "ZMOD http.1.req_copy_body: unbuffered req.body", nullptr},
	    {"backend read error", true, REQ_BODY_CACHED, true, -2, "",
	     "ZMOD http.1.req_copy_body: failed", nullptr},
	    {"backend negative length", true, REQ_BODY_CACHED, false, -1, nullptr, nullptr,
	     "Error: Bad request body length"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Object stored;
		stored.SetBody({"stored", " ", "body"}, c.read_error);
		if (c.stored_length != -2)
			stored.SetLength(c.stored_length);
		std::unique_ptr<Task> task;
		if (c.backend) {
			auto f = std::make_unique<Fetch>();
			f->busyobj()->req_body_status = c.state;
			f->busyobj()->bereq_body = stored.oc();
			task = std::move(f);
		} else {
			task = std::make_unique<Task>(ZCL_MET_RECV);
			task->SetBody({"client", " body"}, c.state);
			task->SetBodyReadError(c.read_error);
		}
		Http h(*task);
		h.init(1, "NONE");
		h.set_url(1, srv.Url("/b"));
		h.copy_body(1);
		if (c.failure != nullptr) {
			EXPECT_EQ(task->failures(), httptest::Texts{c.failure});
			continue;
		}
		EXPECT_FALSE(task->failed());
		if (c.log != nullptr) {
			EXPECT_TRUE(h.Logged(c.log));
		}
		Request r = SendAndReceive(h, srv);
		EXPECT_EQ(r.body, c.body);
		EXPECT_EQ(r.method, *c.body != '\0' ? "POST" : "GET");
	}
}

TEST(HttpRequest, CopyBodyWithoutARequest)
{
	Task task(ZCL_MET_INIT);
	Http h(task);
	h.init(1, "NONE");
	if (h.ctx()->req != nullptr || h.ctx()->bo != nullptr)
		GTEST_SKIP() << "an init task carries a request here";
	h.copy_body(1);
	EXPECT_EQ(task.failures(), httptest::Texts{"Error: Wrong context"});
}

TEST(HttpRequest, HeadersSetUnsetAndReplaced)
{
	Server srv;
	Task task(ZCL_MET_RECV);
	Http h(task);
	h.init(1, "NONE");
	h.set_url(1, srv.Url("/h"));
	h.set_header(1, "X-Empty", "");
	h.set_header(1, "X-None", nullptr);
	h.set_header(1, "X-Gone", "1");
	h.unset_header(1, "x-gone");
	h.unset_header(1, "user-agent");
	h.unset_header(1, "Accept");
	h.set_header(1, "X-Case", "old");
	h.set_header(1, "x-case", "new");
	h.set_header(1, "", "ignored");
	EXPECT_STREQ(h.get_header(1, "X-CASE", "d"), "new");
	EXPECT_STREQ(h.get_header(1, "X-Gone", "d"), "d");
	EXPECT_STREQ(h.get_header(1, "X-Absent", "d"), "d");
	Request r = SendAndReceive(h, srv);
	EXPECT_TRUE(r.HasHeader("X-Empty"));
	EXPECT_EQ(r.Header("X-Empty"), "");
	EXPECT_TRUE(r.HasHeader("X-None"));
	EXPECT_FALSE(r.HasHeader("X-Gone"));
	EXPECT_FALSE(r.HasHeader("User-Agent"));
	EXPECT_FALSE(r.HasHeader("Accept"));
	auto names = Names(r);
	EXPECT_EQ(std::count_if(
		      names.begin(), names.end(),
		      [](const std::string &n) { return strcasecmp(n.c_str(), "x-case") == 0; }),
		  1);
	EXPECT_EQ(r.Header("X-Case"), "new");
	EXPECT_FALSE(task.failed());
}

// Values a client controls never add lines to the request, whatever validate_charset
// says; with it, the stricter checks apply too.
TEST(HttpRequest, NoLineBreaksIntoTheRequest)
{
	struct Case {
		const char *what;
		bool validate;
		std::function<void(Http &)> call;
		const char *failure;
	};
	const Case cases[] = {
	    {"url CR LF", false,
	     [](Http &h) { h.set_url(1, "http://127.0.0.1/\r\nX-Injected: 1"); },
	     "Error: Invalid URL"},
	    {"url LF", false, [](Http &h) { h.set_url(1, "http://127.0.0.1/\nX"); },
	     "Error: Invalid URL"},
	    {"url space, validated", true, [](Http &h) { h.set_url(1, "http://127.0.0.1/a b"); },
	     "Error: Invalid URL"},
	    {"url tab, validated", true, [](Http &h) { h.set_url(1, "http://127.0.0.1/a\tb"); },
	     "Error: Invalid URL"},
	    {"method CR LF", false,
	     [](Http &h) { h.set_method(1, "GET / HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET"); },
	     "Error: Invalid method"},
	    {"method LF", false, [](Http &h) { h.set_method(1, "GET\n"); },
	     "Error: Invalid method"},
	    {"method space, validated", true, [](Http &h) { h.set_method(1, "GE T"); },
	     "Error: Invalid method"},
	    {"header name CR LF", false, [](Http &h) { h.set_header(1, "X\r\nX-Injected", "1"); },
	     "Error: Invalid header"},
	    {"header value CR LF", false,
	     [](Http &h) { h.set_header(1, "X-A", "1\r\nX-Injected: 1"); },
	     "Error: Invalid header"},
	    {"header value CR", false, [](Http &h) { h.set_header(1, "X-A", "1\rX-Injected: 1"); },
	     "Error: Invalid header"},
	    {"header value LF", false, [](Http &h) { h.set_header(1, "X-A", "1\nX-Injected: 1"); },
	     "Error: Invalid header"},
	    {"unset CR LF", false, [](Http &h) { h.unset_header(1, "X\r\nX-Injected: 1"); },
	     "Error: Invalid header"},
	    {"header name space, validated", true, [](Http &h) { h.set_header(1, "X A", "1"); },
	     "Error: Invalid header"},
	    {"header value, validated", true, [](Http &h) { h.set_header(1, "X-A", "\x01"); },
	     "Error: Invalid header"},
	};
	Server srv;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Task task(ZCL_MET_RECV);
		Http h(task);
		h.init(1, "NONE", c.validate);
		h.set_url(1, srv.Url("/before"));
		c.call(h);
		EXPECT_EQ(task.failures(), httptest::Texts{c.failure});
		// The request is as before the call.
		const size_t before = srv.RequestCount();
		ASSERT_TRUE(h.send(1));
		h.wait(1);
		if (srv.RequestCount() != before + 1) {
			ADD_FAILURE() << "the request was not sent: " << h.errorcode(1);
			continue;
		}
		Request r = srv.Requests().back();
		EXPECT_EQ(r.target, "/before");
		EXPECT_EQ(r.method, "GET");
		EXPECT_FALSE(r.HasHeader("X-Injected"));
		EXPECT_FALSE(r.HasHeader("X-A"));
	}
}

TEST(HttpRequest, UnvalidatedTextsPassAsTheyAre)
{
	Server srv;
	Task task(ZCL_MET_RECV);
	Http h(task);
	h.init(1, "NONE");
	h.set_url(1, srv.Url("/u"));
	h.set_header(1, "X-Ctl", "a\tb");
	Request r = SendAndReceive(h, srv);
	EXPECT_EQ(r.Header("X-Ctl"), "a\tb");
	EXPECT_FALSE(task.failed());
}

TEST(HttpRequest, CopiedHeaders)
{
	struct Case {
		const char *list;
		std::vector<std::string> present;
		std::vector<std::string> absent;
		const char *x_a;  // set to "earlier" before the copy
	};
	const Case cases[] = {
	    {"X-A, x-c", {"X-A", "X-C"}, {"X-B", "X-AB"}, "a"},
	    {" ,X-A,,\tX-B ", {"X-A", "X-B"}, {"X-C"}, "a"},
	    // Framing never passes; a named hop-by-hop header does.
	    {"Content-Length, Transfer-Encoding, Connection, X-AB",
	     {"Connection", "X-AB"},
	     {"Content-Length", "Transfer-Encoding", "X-B"},
	     "earlier"},
	    {"",
	     {"X-A", "X-B", "X-C", "X-AB"},
	     {"Content-Length", "Transfer-Encoding", "Connection", "Keep-Alive", "Proxy-Connection",
	      "TE", "Trailer", "Upgrade"},
	     "a"},
	};
	Server srv;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.list);
		Task task(ZCL_MET_RECV);
		for (const char *line :
		     {"X-A: a", "X-B: b", "X-C: c", "X-AB: ab", "Content-Length: 5",
		      "Transfer-Encoding: chunked", "Connection: keep-alive", "Keep-Alive: 5",
		      "Proxy-Connection: x", "TE: trailers", "Trailer: X", "Upgrade: h2c"})
			task.req().Add(line);
		Http h(task);
		h.init(1, "NONE");
		h.set_url(1, srv.Url("/c"));
		h.set_iparam(1, "TIMEOUT_MS", 3000);
		h.set_header(1, "x-a", "earlier");
		h.copy_headers(1, c.list);
		EXPECT_FALSE(task.failed());
		Request r = SendAndReceive(h, srv);
		for (const auto &n : c.present)
			EXPECT_TRUE(r.HasHeader(n)) << n;
		for (const auto &n : c.absent)
			EXPECT_FALSE(r.HasHeader(n)) << n;
		EXPECT_EQ(r.Header("X-A"), c.x_a);
		auto names = Names(r);
		EXPECT_EQ(std::count_if(names.begin(), names.end(),
					[](const std::string &n) {
						return strcasecmp(n.c_str(), "x-a") == 0;
					}),
			  1);
		EXPECT_EQ(r.method, "GET");
		EXPECT_EQ(r.body, "");
	}
}

TEST(HttpRequest, CopiedHeadersFromTheBackendRequestAndRefusedOnes)
{
	Server srv;
	{
		Fetch f;
		f.bereq().Add("X-Be: 1");
		Http h(f);
		h.init(1, "NONE");
		h.set_url(1, srv.Url("/be"));
		h.copy_headers(1);
		Request r = SendAndReceive(h, srv);
		EXPECT_EQ(r.Header("X-Be"), "1");
	}
	{
		Task task(ZCL_MET_RECV);
		task.req().Add("X-Good: 1");
		task.req().AddRaw("X-Bad\x01: 1");
		Http h(task);
		h.init(1, "NONE");
		h.set_url(1, srv.Url("/bad"));
		h.copy_headers(1);
		EXPECT_EQ(task.failures(), httptest::Texts{"Error: Invalid header"});
		Request r = SendAndReceive(h, srv);
		EXPECT_FALSE(r.HasHeader("X-Good"));
	}
}

TEST(HttpRequest, OptionsByName)
{
	struct Case {
		const char *what;
		std::function<void(Http &)> call;
		const char *line;
	};
	const Case cases[] = {
	    {"integer", [](Http &h) { h.set_iparam(1, "TIMEOUT_MS", 500); },
	     "ZMOD http.1.req_set_iparam(TIMEOUT_MS,500): 0"},
	    {"text option as integer", [](Http &h) { h.set_iparam(1, "CURLOPT_URL", 1); },
	     "ZMOD http.1.req_set_iparam(CURLOPT_URL,1): -1"},
	    {"integer option as text", [](Http &h) { h.set_sparam(1, "CURLOPT_TIMEOUT_MS", "5"); },
	     "ZMOD http.1.req_set_sparam(CURLOPT_TIMEOUT_MS,5): -1"},
	    {"unknown", [](Http &h) { h.set_iparam(1, "CURLOPT_NO_SUCH", 1); },
	     "ZMOD http.1.req_set_iparam(CURLOPT_NO_SUCH,1): -1"},
	    {"text", [](Http &h) { h.set_sparam(1, "USERAGENT", "agent/1"); },
	     "ZMOD http.1.req_set_sparam(USERAGENT,agent/1): 0"},
	    // Text options that libcurl writes into the request head take no line break.
	    {"line break in a header option",
	     [](Http &h) { h.set_sparam(1, "USERAGENT", "a\r\nX-Injected: 1"); },
	     "ZMOD http.1.req_set_sparam(USERAGENT,a\r\nX-Injected: 1): -1"},
	    {"line break in the method option",
	     [](Http &h) {
		     h.set_sparam(1, "CUSTOMREQUEST", "GET /x HTTP/1.1\r\nX-Injected: 1\r\n");
	     },
	     "ZMOD http.1.req_set_sparam(CUSTOMREQUEST,GET /x HTTP/1.1\r\nX-Injected: 1\r\n): -1"},
	    {"line break in another header option",
	     [](Http &h) { h.set_sparam(1, "REFERER", "r\nX-Injected: 1"); },
	     "ZMOD http.1.req_set_sparam(REFERER,r\nX-Injected: 1): -1"},
	};
	Server srv;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Task task(ZCL_MET_RECV);
		Http h(task);
		h.init(1);
		h.set_url(1, srv.Url("/o"));
		c.call(h);
		EXPECT_TRUE(h.Logged(c.line));
		EXPECT_FALSE(task.failed());
		Request r = SendAndReceive(h, srv);
		EXPECT_EQ(r.method, "GET");
		EXPECT_EQ(r.target, "/o");
		EXPECT_FALSE(r.HasHeader("X-Injected"));
	}
	Task task(ZCL_MET_RECV);
	Http h(task);
	h.init(1, "NONE");
	h.set_url(1, srv.Url("/agent"));
	h.set_sparam(1, "USERAGENT", "agent/1");
	h.set_sparam(1, "POSTFIELDS", "a=1\r\nb=2");
	Request r = SendAndReceive(h, srv);
	EXPECT_EQ(r.Header("User-Agent"), "agent/1");
	EXPECT_EQ(r.body, "a=1\r\nb=2");
}

// The trace line of an option carrying a credential shows that it was set, not the
// credential: the transaction log is read by more people than the program's author.
TEST(HttpRequest, CredentialOptionsAreNotLogged)
{
	struct Case {
		const char *option;
		const char *value;
	};
	const Case credentials[] = {
	    {"USERPWD", "s3cret"},
	    {"CURLOPT_PROXYUSERPWD", "s3cret"},
	    {"KEYPASSWD", "s3cret"},
	    {"PASSWORD", "s3cret"},
	    {"PROXYPASSWORD", "s3cret"},
	    {"TLSAUTH_PASSWORD", "s3cret"},
	    {"PROXY_TLSAUTH_PASSWORD", "s3cret"},
	    {"PROXY_KEYPASSWD", "s3cret"},
	    {"XOAUTH2_BEARER", "s3cret"},
	    // A proxy is a URL: libcurl sends the login of its user information to the proxy.
	    {"PROXY", "http://user:s3cret@127.0.0.1:3128"},
	    {"CURLOPT_PRE_PROXY", "socks5://user:s3cret@127.0.0.1:1080"},
	};
	for (const Case &c : credentials) {
		SCOPED_TRACE(c.option);
		Task task(ZCL_MET_RECV);
		Http h(task);
		h.init(1, "DEBUG");
		h.set_sparam(1, c.option, c.value);
		bool found = false;
		for (const std::string &line : h.Log()) {
			EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
			found = found || line.rfind("ZMOD http.1.req_set_sparam(", 0) == 0;
		}
		EXPECT_TRUE(found);
	}
	// A proxy without a password shows as it was given.
	{
		Task task(ZCL_MET_RECV);
		Http h(task);
		h.init(1);
		h.set_sparam(1, "PROXY", "http://127.0.0.1:3128");
		EXPECT_TRUE(h.Logged("ZMOD http.1.req_set_sparam(PROXY,http://127.0.0.1:3128): 0"));
	}
	Task task(ZCL_MET_RECV);
	Http h(task);
	h.init(1);
	h.set_sparam(1, "USERNAME", "someone");
	EXPECT_TRUE(h.Logged("ZMOD http.1.req_set_sparam(USERNAME,someone): 0"));
}

// libcurl takes as many bytes of the POSTFIELDS text as POSTFIELDSIZE says, in either
// order of setting them: a size past the text is refused rather than sending the
// memory behind it.
TEST(HttpRequest, PostfieldsSizeWithinTheText)
{
	struct Case {
		const char *what;
		std::vector<std::pair<const char *, const char *>> options;  // value or size
		std::vector<std::string> lines;
		std::string body;
	};
	const Case cases[] = {
	    {"size of the text",
	     {{"POSTFIELDS", "a=1"}, {"POSTFIELDSIZE", "3"}},
	     {"ZMOD http.1.req_set_iparam(POSTFIELDSIZE,3): 0"},
	     "a=1"},
	    {"shorter", {{"POSTFIELDS", "a=1"}, {"POSTFIELDSIZE", "2"}}, {}, "a="},
	    {"one past the text",
	     {{"POSTFIELDS", "a=1"}, {"POSTFIELDSIZE", "4"}},
	     {"ZMOD http.1.req_set_iparam(POSTFIELDSIZE,4): -1"},
	     "a=1"},
	    {"far past the text", {{"POSTFIELDS", "a=1"}, {"POSTFIELDSIZE", "100000"}}, {}, "a=1"},
	    {"size first, text shorter",
	     {{"POSTFIELDSIZE", "100000"}, {"POSTFIELDS", "a=1"}},
	     {"ZMOD http.1.req_set_iparam(POSTFIELDSIZE,100000): 0",
	      "ZMOD http.1.req_set_sparam(POSTFIELDS,a=1): -1"},
	     ""},
	    {"size first, text as long",
	     {{"POSTFIELDSIZE", "3"}, {"POSTFIELDS", "a=1"}},
	     {"ZMOD http.1.req_set_sparam(POSTFIELDS,a=1): 0"},
	     "a=1"},
	    {"a shorter text after the size",
	     {{"POSTFIELDS", "a=1"}, {"POSTFIELDSIZE", "3"}, {"POSTFIELDS", "b"}},
	     {"ZMOD http.1.req_set_sparam(POSTFIELDS,b): -1"},
	     "a=1"},
	    {"size back to the text's own length",
	     {{"POSTFIELDSIZE", "3"}, {"POSTFIELDSIZE", "-1"}, {"POSTFIELDS", "b"}},
	     {"ZMOD http.1.req_set_sparam(POSTFIELDS,b): 0"},
	     "b"},
	};
	Server srv;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Task task(ZCL_MET_RECV);
		Http h(task);
		h.init(1);
		h.set_url(1, srv.Url("/p"));
		for (const auto &[option, value] : c.options) {
			if (std::string(option) == "POSTFIELDS")
				h.set_sparam(1, option, value);
			else
				h.set_iparam(1, option, std::stol(value));
		}
		for (const std::string &line : c.lines)
			EXPECT_TRUE(h.Logged(line)) << line;
		Request r = SendAndReceive(h, srv);
		EXPECT_EQ(r.body, c.body);
	}
}

// A refused option stays in the request: later ones are not set and the send aborts
// with libcurl's text; the task goes on.
TEST(HttpRequest, RefusedOptionAbortsTheSend)
{
	Task task(ZCL_MET_RECV);
	Http h(task);
	h.init(1, "LOW");
	h.set_url(1, "http://127.0.0.1:1/");
	h.set_iparam(1, "CURLOPT_HTTP_VERSION", 999);
	h.set_iparam(1, "TIMEOUT_MS", 5);
	EXPECT_FALSE(h.send(1));
	CURL *easy = curl_easy_init();
	const std::string text =
	    curl_easy_strerror(curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, 999L));
	curl_easy_cleanup(easy);
	EXPECT_TRUE(h.Logged("ZMOD http.1.req_send() aborted (" + text + ")")) << text;
	EXPECT_FALSE(task.failed());
	EXPECT_FALSE(h.req_sent(1));
}

TEST(HttpRequest, NoUrl)
{
	Server srv;
	Task task(ZCL_MET_RECV);
	Http h(task);
	h.init(1, "LOW");
	h.set_url(1, "");
	h.set_url(1, nullptr);
	EXPECT_FALSE(h.send(1));
	EXPECT_TRUE(h.Logged("ZMOD http.1.req_send() aborted (No request URL set)"));
	h.set_url(1, srv.Url("/later"));
	EXPECT_EQ(SendAndReceive(h, srv).target, "/later");
	EXPECT_FALSE(task.failed());
}

TEST(HttpRequest, LoopGuard)
{
	struct Case {
		const char *incoming;  // nullptr: no header
		long max;              // 1 is the default
		long loops;
		bool sent;
		const char *outgoing;  // nullptr: no header
	};
	const Case cases[] = {
	    {nullptr, 1, 0, true, "1"},
	    {"0", 1, 0, true, "1"},
	    {"1", 1, 1, false, nullptr},
	    {"1", 2, 1, true, "2"},
	    {"2", 2, 2, false, nullptr},
	    {"1", -1, 1, true, nullptr},
	    {"3x", 1, 0, true, "1"},
	    {"", 1, 0, true, "1"},
	    {"-1", 1, 0, true, "1"},
	    {"99999999999999999999999", 1, LONG_MAX, false, nullptr},
	    {"99999999999999999999999", -1, LONG_MAX, true, nullptr},
	    {"9223372036854775806", LONG_MAX, LONG_MAX - 1, true, "9223372036854775807"},
	};
	Server srv;
	for (const Case &c : cases) {
		SCOPED_TRACE(Str(c.incoming) + " max " + std::to_string(c.max));
		Task task(ZCL_MET_RECV);
		if (c.incoming != nullptr)
			task.req().Add(std::string("ZMOD-http-loops: ") + c.incoming);
		Http h(task);
		h.init(1, "LOW");
		if (c.max != 1)
			h.set_max_loops(1, c.max);
		EXPECT_EQ(h.get_loops(1), c.loops);
		EXPECT_EQ(h.is_loop(1), c.loops > 0);
		h.set_url(1, srv.Url("/loop"));
		const size_t before = srv.RequestCount();
		EXPECT_EQ(h.send(1), c.sent);
		if (!c.sent) {
			EXPECT_TRUE(h.Logged("ZMOD http.1.req_send() aborted (Too many loops)"));
			continue;
		}
		h.wait(1);
		ASSERT_EQ(srv.RequestCount(), before + 1);
		Request r = srv.Requests().back();
		EXPECT_EQ(r.HasHeader("ZMOD-http-loops"), c.outgoing != nullptr);
		if (c.outgoing != nullptr) {
			EXPECT_EQ(r.Header("ZMOD-http-loops"), c.outgoing);
		}
	}
}

TEST(HttpRequest, LoopCountFromTheBackendRequestAndWithoutHeaders)
{
	Fetch f;
	f.bereq().Add("ZMOD-http-loops: 4");
	Http h(f);
	h.init(1);
	EXPECT_EQ(h.get_loops(1), 4);
	EXPECT_TRUE(h.Logged("ZMOD http.1.req_get_loops(): 4 (4)"));
}

TEST(HttpRequest, FireAndForget)
{
	Server srv;
	Task task(ZCL_MET_RECV);
	Http h(task);
	h.init(1, "LOW");
	h.set_url(1, srv.Url("/ff"));
	EXPECT_TRUE(h.send_and_finish(1));
	EXPECT_TRUE(h.Logged("ZMOD http.1.req_send_and_finish()"));
	EXPECT_TRUE(srv.WaitForRequests(1, 5000));
	EXPECT_EQ(srv.Requests()[0].target, "/ff");
	// The name is finished: it can be initialised again.
	h.init(1, "LOW");
	EXPECT_FALSE(h.send_and_finish(1));
	EXPECT_TRUE(h.Logged("ZMOD http.1.req_send_and_finish() aborted (No request URL set)"));
	h.set_url(1, srv.Url("/x"));
	EXPECT_EQ(task.failures(), httptest::Texts{"Error: Name has not been initialized"});
}

// A text read from a request stays valid for the rest of the task, also when the request
// went fire-and-forget and the engine has since freed it.
TEST(HttpRequest, HeaderReadBeforeAFireAndForgetSendOutlivesIt)
{
	Server srv;
	Task task(ZCL_MET_RECV);
	Http h(task);
	const long async_before = h.get_request_count(true);
	h.init(1, "NONE");
	h.set_url(1, srv.Url("/ff"));
	h.set_header(1, "X-Kept", "kept-value");
	const char *value = h.get_header(1, "X-Kept");
	ASSERT_NE(value, nullptr);
	EXPECT_TRUE(h.send_and_finish(1));
	EXPECT_TRUE(srv.WaitForRequests(1, 5000));
	// The engine frees a fire-and-forget request before it leaves the async count.
	EXPECT_TRUE(httptest::Eventually(
	    [&] { return h.task_count(1) == 0 && h.get_request_count(true) <= async_before; }));
	EXPECT_STREQ(value, "kept-value");
	EXPECT_FALSE(task.failed());

	// Without room for the copy the task fails and the default comes back.
	h.init(2, "NONE");
	h.set_header(2, "X-Kept", "kept-value");
	task.WsLeave(4);
	EXPECT_STREQ(h.get_header(2, "X-Kept", "dflt"), "dflt");
	EXPECT_EQ(task.failures(), httptest::Texts{"Error: No workspace"});
}

TEST(HttpRequest, BuildersNeedAnUnsentName)
{
	Server srv;
	Task task(ZCL_MET_RECV);
	Http h(task);
	h.init(1, "NONE");
	h.set_url(1, srv.Url("/once"));
	ASSERT_TRUE(h.send(1));
	h.set_header(1, "X-Late", "1");
	EXPECT_FALSE(h.send(1));
	ASSERT_EQ(task.failures().size(), 2u);
	EXPECT_EQ(task.failures()[0], "Error: Invalid call order");
	h.wait(1);
	EXPECT_EQ(h.status(1), 200);
}

}  // namespace
