// A scripted HTTP/1.1 server for tests: real sockets on 127.0.0.1 (optionally TLS with a
// certificate made when the server starts), replies scripted per path, and a record of
// every request received.
//
//   zt::httpd::Server srv;
//   srv.Route("/slow", [](const zt::httpd::Request &) {
//           return zt::httpd::Reply().Delay(200).Status(200, "OK", {"X-A: 1"}, "body");
//   });
//   ... fetch srv.Url("/slow") ...
//   EXPECT_EQ(srv.Requests()[0].method, "GET");
//
// A reply is a list of steps run in order on the connection: bytes sent as they are
// (canned status and header blocks, folded or repeated lines, 1xx responses), pauses, a
// hang until the server stops, chunks with trailers, bodies generated on the fly, and a
// close. Paths without a route get 200 "ok". Connections are kept alive until the client
// closes them or a reply closes them; `Request::connection` tells which one a request
// came on (numbered from 1 in accept order).
#ifndef ZT_HTTPD_HTTPD_H
#define ZT_HTTPD_HTTPD_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zt::httpd {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
	int connection = 0;
	std::string method, target, version;
	HeaderList headers;   // in arrival order, names as sent, values trimmed
	std::string body;     // de-chunked
	HeaderList trailers;  // of a chunked body
	bool chunked = false;

	// The first value of `name` (without regard to case), "" when absent.
	std::string Header(const std::string &name) const;
	bool HasHeader(const std::string &name) const;
	// The target without its query.
	std::string Path() const;
};

class Reply {
public:
	struct Step {
		enum Kind { kSend, kDelay, kHang, kGenerate, kClose } kind = kSend;
		std::string bytes;    // kSend
		int ms = 0;           // kDelay
		uint64_t length = 0;  // kGenerate: bytes of body in chunks
		size_t piece = 0;     // kGenerate: bytes per chunk

		static Step Of(Kind k)
		{
			Step s;
			s.kind = k;
			return s;
		}
	};

	// Bytes sent as they are.
	Reply &Send(std::string bytes);
	// A complete response: status line, each header line as given ("Name: value"), a
	// Content-Length unless `headers` holds one or a Transfer-Encoding, the blank line
	// and the body.
	Reply &Status(int status, const std::string &reason = "OK",
		      const std::vector<std::string> &headers = {}, const std::string &body = "");
	// An interim response "HTTP/1.1 <status> <reason>" with its blank line.
	Reply &Interim(int status = 100, const std::string &reason = "Continue");
	// The head of a chunked response; chunks and the end follow.
	Reply &ChunkedHead(int status = 200, const std::vector<std::string> &headers = {});
	Reply &Chunk(const std::string &data);
	// `length` bytes of body in chunks of `piece` bytes, made while they are sent.
	Reply &GeneratedChunks(uint64_t length, size_t piece = 64 * 1024);
	// The last chunk, the trailer lines ("Name: value") and the blank line.
	Reply &EndChunks(const std::vector<std::string> &trailers = {});
	Reply &Delay(int ms);
	// Nothing more until the server stops.
	Reply &Hang();
	// Closes the connection (after the steps before it).
	Reply &Close();

	const std::vector<Step> &steps() const { return steps_; }

private:
	std::vector<Step> steps_;
};

using Handler = std::function<Reply(const Request &)>;

// A reply whose body describes the request: the request line, every header line and
// the trailers as received, a blank line, the body.
Reply Echo(const Request &req);

// A handler that answers `reply` once `release` is ready (its promise kept or dropped), or
// after `max_ms`, whichever comes first: what a case looks at before it lets the answer
// go cannot race the answer. Drop the promise before the server stops, or a held answer
// keeps the stop waiting until `max_ms`.
Handler HeldUntil(std::shared_future<void> release, Reply reply, int max_ms = 30000);

// A TCP connection to 127.0.0.1:<port> (a descriptor to close), -1 when none is made.
int ConnectLoopback(int port);

class Server {
public:
	struct Options {
		bool tls = false;
	};

	Server();
	explicit Server(Options options);
	~Server();
	Server(const Server &) = delete;
	Server &operator=(const Server &) = delete;

	// Replies to requests whose path (target without query) is `path`; set routes
	// before requests arrive that use them.
	void Route(const std::string &path, Handler handler);
	// Replies to paths without a route.
	void Fallback(Handler handler);

	int port() const;
	// "http://127.0.0.1:<port><path>" (https with TLS).
	std::string Url(const std::string &path = "/") const;
	// The server's certificate (PEM) with TLS, for a client's CA file.
	std::string CertificatePem() const;

	// Every request received so far, in order of arrival.
	std::vector<Request> Requests() const;
	size_t RequestCount() const;
	// Connections accepted so far.
	int Connections() const;
	// Waits until `n` requests have arrived or `ms` passed; true when they have.
	bool WaitForRequests(size_t n, int ms) const;

	// Closes the listener and every connection (hanging replies end) and joins its
	// threads; the destructor does it too.
	void Stop();

	struct Impl;

private:
	std::unique_ptr<Impl> impl_;
};

}  // namespace zt::httpd

#endif
