// The test server against a raw socket client (what it parses and records, what it
// sends) and against libcurl over TLS.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "httpd.h"

namespace {

using zt::httpd::Reply;
using zt::httpd::Request;
using zt::httpd::Server;

// A failed connect is recorded with EXPECT_GE because GoogleTest's ASSERT macros need a function
// that returns void.
int Connect(int port)
{
	int fd = zt::httpd::ConnectLoopback(port);
	EXPECT_GE(fd, 0);
	return fd;
}

// Sends `out`, then reads until the server closes the connection.
std::string Exchange(int port, const std::string &out)
{
	// Each `out` must lead the server to close, through a "Connection: close" header or a reply
	// ending in Close(). On a connection kept alive the read loop below would wait forever.
	int fd = Connect(port);
	EXPECT_EQ(send(fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
	std::string in;
	char buf[4096];
	ssize_t n;
	while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
		in.append(buf, static_cast<size_t>(n));
	close(fd);
	return in;
}

TEST(Httpd, RecordsWhatItReceives)
{
	struct Case {
		const char *what;
		std::string bytes;
		std::string method, target, body;
		std::vector<std::pair<std::string, std::string>> trailers;
	};
	const Case cases[] = {
	    {"plain GET",
	     "GET /a?x=1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
	     "GET",
	     "/a?x=1",
	     "",
	     {}},
	    {"body by length",
	     "POST /p HTTP/1.1\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello",
	     "POST",
	     "/p",
	     "hello",
	     {}},
	    {"chunked with trailers",
	     "PUT /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
	     "3\r\nabc\r\n2\r\nde\r\n0\r\nX-T: 1\r\nX-U: two\r\n\r\n",
	     "PUT",
	     "/c",
	     "abcde",
	     {{"X-T", "1"}, {"X-U", "two"}}},
	    {"bare line ends", "GET /lf HTTP/1.1\nConnection: close\n\n", "GET", "/lf", "", {}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// A fresh server for each case keeps its record to one request, so reqs[0] belongs to this
		// case.
		Server srv;
		std::string got = Exchange(srv.port(), c.bytes);
		// rfind with position 0 can match only at the start, so this is a prefix test.
		EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
		auto reqs = srv.Requests();
		ASSERT_EQ(reqs.size(), 1u);
		EXPECT_EQ(reqs[0].method, c.method);
		EXPECT_EQ(reqs[0].target, c.target);
		EXPECT_EQ(reqs[0].body, c.body);
		EXPECT_EQ(reqs[0].trailers, c.trailers);
		EXPECT_EQ(reqs[0].Header("connection"), "close");
	}
}

TEST(Httpd, KeepsConnectionsAliveAndAnswersExpect)
{
	Server srv;
	srv.Route("/echo", [](const Request &r) { return zt::httpd::Echo(r); });
	// Both requests go out in one send. Content-Length 2 ends the first body after "hi", so the
	// server must keep the bytes already read past it and parse "GET /b" from them. Only the
	// second request asks for the close that ends Exchange.
	std::string got = Exchange(
	    srv.port(), "POST /echo HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi"
			"GET /b HTTP/1.1\r\nConnection: close\r\n\r\n");
	EXPECT_EQ(got.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", 0), 0u) << got;
	EXPECT_NE(got.find("POST /echo HTTP/1.1\nExpect: 100-continue\nContent-Length: 2\n\nhi"),
		  std::string::npos)
	    << got;
	auto reqs = srv.Requests();
	ASSERT_EQ(reqs.size(), 2u);
	EXPECT_EQ(reqs[0].connection, reqs[1].connection);
	EXPECT_EQ(srv.Connections(), 1);
}

TEST(Httpd, PlaysScriptedSteps)
{
	Server srv;
	// The request has no "Connection: close", so the final Close() step is what lets Exchange
	// return.
	srv.Route("/s", [](const Request &) {
		return Reply()
		    .Interim(103, "Early Hints")
		    .Delay(50)
		    .ChunkedHead(200, {"X-A: 1", "X-A: 2", " folded"})
		    .Chunk("ab")
		    .GeneratedChunks(5, 2)
		    .EndChunks({"X-Trailer: t"})
		    .Close();
	});
	auto t0 = std::chrono::steady_clock::now();
	std::string got = Exchange(srv.port(), "GET /s HTTP/1.1\r\n\r\n");
	// Only a lower bound is checked, so a slow machine cannot fail the test.
	EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
	// GeneratedChunks(5, 2) splits 5 bytes into chunks of 2, 2 and 1. The header lines appear
	// unchanged and in order, the folded one included, with Transfer-Encoding added after them.
	EXPECT_EQ(
	    got,
	    "HTTP/1.1 103 Early Hints\r\n\r\n"
	    "HTTP/1.1 200 OK\r\nX-A: 1\r\nX-A: 2\r\n folded\r\nTransfer-Encoding: chunked\r\n\r\n"
	    "2\r\nab\r\n2\r\nxx\r\n2\r\nxx\r\n1\r\nx\r\n0\r\nX-Trailer: t\r\n\r\n");
}

TEST(Httpd, StopEndsHangingReplies)
{
	Server srv;
	srv.Route("/hang",
		  [](const Request &) { return Reply().Send("HTTP/1.1 200 OK\r\n").Hang(); });
	int fd = Connect(srv.port());
	const std::string out = "GET /hang HTTP/1.1\r\n\r\n";
	ASSERT_EQ(send(fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
	std::string got;
	char buf[64];
	ssize_t n;
	// The status line with its CRLF is 17 bytes. Reading stops there because the hanging reply
	// sends nothing more and another recv would block. Having the bytes also proves that the reply
	// was under way before Stop().
	while (got.size() < 17 && (n = recv(fd, buf, sizeof buf, 0)) > 0)
		got.append(buf, static_cast<size_t>(n));
	EXPECT_EQ(got, "HTTP/1.1 200 OK\r\n");
	srv.Stop();
	// A result of 0 is an orderly close; a reset connection would give -1.
	EXPECT_EQ(recv(fd, buf, sizeof buf, 0), 0);
	close(fd);
}

// libcurl treats a return value other than the number of bytes it passed as a write error and
// aborts the transfer.
size_t Collect(char *p, size_t size, size_t n, void *out)
{
	static_cast<std::string *>(out)->append(p, size * n);
	return size * n;
}

TEST(Httpd, ServesTlsWithItsOwnCertificate)
{
	Server srv(Server::Options{.tls = true});
	// mkstemp replaces the X characters in place, so this must be a writable array; `path` then
	// holds the real name.
	char path[] = "/tmp/httpd-ca-XXXXXX";
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	std::string pem = srv.CertificatePem();
	ASSERT_EQ(write(fd, pem.data(), pem.size()), static_cast<ssize_t>(pem.size()));
	close(fd);
	CURL *easy = curl_easy_init();
	std::string body;
	curl_easy_setopt(easy, CURLOPT_URL, srv.Url("/x").c_str());
	curl_easy_setopt(easy, CURLOPT_CAINFO, path);
	curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Collect);
	curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
	EXPECT_EQ(curl_easy_perform(easy), CURLE_OK);
	curl_easy_cleanup(easy);
	unlink(path);
	EXPECT_EQ(body, "ok");
	EXPECT_EQ(srv.RequestCount(), 1u);
}

}  // namespace
