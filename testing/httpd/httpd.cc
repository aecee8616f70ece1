// The scripted test server: one accept thread, one thread per connection.
#include "httpd.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace zt::httpd {

namespace {

std::string Lower(std::string s)
{
	// The cast to unsigned char matters: tolower is undefined for negative values other than EOF,
	// which bytes above 127 can be where char is signed.
	std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return tolower(c); });
	return s;
}

std::string Trim(const std::string &s)
{
	size_t b = s.find_first_not_of(" \t");
	if (b == std::string::npos)
		return "";
	size_t e = s.find_last_not_of(" \t");
	return s.substr(b, e - b + 1);
}

bool SplitHeader(const std::string &line, std::pair<std::string, std::string> *out)
{
	// The first colon splits, so "Host: a:80" gives the value "a:80". A line with no colon or an
	// empty name is rejected.
	size_t colon = line.find(':');
	if (colon == std::string::npos || colon == 0)
		return false;
	*out = {line.substr(0, colon), Trim(line.substr(colon + 1))};
	return true;
}

// Names compare without regard to case and the first match wins. An absent header and an empty one
// both give an empty string; HasHeader tells them apart.
std::string Find(const HeaderList &h, const std::string &name)
{
	for (const auto &[n, v] : h)
		if (strcasecmp(n.c_str(), name.c_str()) == 0)
			return v;
	return "";
}

// A made-up certificate for 127.0.0.1, valid for a day.
struct Tls {
	// The certificate is self-signed, and pem holds its text so that a client can be told to trust
	// it.
	SSL_CTX *ctx = nullptr;
	std::string pem;

	Tls()
	{
		EVP_PKEY *key = EVP_EC_gen("P-256");
		X509 *cert = X509_new();
		if (key == nullptr || cert == nullptr)
			throw std::runtime_error("httpd: no key or certificate");
		ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
		X509_gmtime_adj(X509_getm_notBefore(cert), -60);
		X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
		X509_set_pubkey(cert, key);
		X509_NAME *name = X509_get_subject_name(cert);
		X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
					   reinterpret_cast<const unsigned char *>("127.0.0.1"), -1,
					   -1, 0);
		// Subject and issuer are the same name, so the subject entry must be filled in before it
		// is copied here.
		X509_set_issuer_name(cert, name);
		X509V3_CTX v3;
		X509V3_set_ctx_nodb(&v3);
		X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
		// Clients match an IP address against the subject alternative name, so the common name
		// alone would not do.
		X509_EXTENSION *san =
		    X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
		X509_add_ext(cert, san, -1);
		X509_EXTENSION_free(san);
		// The signature covers all the fields above, so any change to the certificate has to come
		// before it.
		X509_sign(cert, key, EVP_sha256());
		BIO *bio = BIO_new(BIO_s_mem());
		PEM_write_bio_X509(bio, cert);
		char *data;
		long n = BIO_get_mem_data(bio, &data);
		// The data pointer belongs to the BIO, so the text is copied out before the BIO is freed.
		pem.assign(data, static_cast<size_t>(n));
		BIO_free(bio);
		ctx = SSL_CTX_new(TLS_server_method());
		if (ctx == nullptr || SSL_CTX_use_certificate(ctx, cert) != 1 ||
		    SSL_CTX_use_PrivateKey(ctx, key) != 1)
			throw std::runtime_error("httpd: TLS context");
		// The context holds its own references to certificate and key, so the local ones can go.
		X509_free(cert);
		EVP_PKEY_free(key);
	}
	~Tls() { SSL_CTX_free(ctx); }
};

}  // namespace

// Returns a connected descriptor that the caller must close, or -1.
int ConnectLoopback(int port)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	struct sockaddr_in sa = {};
	sa.sin_family = AF_INET;
	sa.sin_port = htons(static_cast<uint16_t>(port));
	sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

std::string Request::Header(const std::string &name) const
{
	return Find(headers, name);
}

bool Request::HasHeader(const std::string &name) const
{
	for (const auto &h : headers)
		if (strcasecmp(h.first.c_str(), name.c_str()) == 0)
			return true;
	return false;
}

std::string Request::Path() const
{
	// Without a question mark find gives npos and substr returns the whole target; "/a?b=1" gives
	// "/a".
	return target.substr(0, target.find('?'));
}

// The builder methods only append steps; nothing reaches the wire until Play runs them in order.
// The bytes go out exactly as given, so a test can also script malformed replies.
Reply &Reply::Send(std::string bytes)
{
	Step s = Step::Of(Step::kSend);
	s.bytes = std::move(bytes);
	steps_.push_back(std::move(s));
	return *this;
}

Reply &Reply::Status(int status, const std::string &reason, const std::vector<std::string> &headers,
		     const std::string &body)
{
	std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
	bool has_length = false;
	for (const std::string &h : headers) {
		out += h + "\r\n";
		std::string l = Lower(h);
		// rfind with position 0 is a prefix test. A header list that already frames the body
		// suppresses the computed Content-Length, which lets a test announce a length that differs
		// from the body.
		if (l.rfind("content-length:", 0) == 0 || l.rfind("transfer-encoding:", 0) == 0)
			has_length = true;
	}
	if (!has_length)
		out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
	out += "\r\n" + body;
	return Send(std::move(out));
}

Reply &Reply::Interim(int status, const std::string &reason)
{
	// A bare head with no length, so a final reply has to follow it.
	return Send("HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n\r\n");
}

Reply &Reply::ChunkedHead(int status, const std::vector<std::string> &headers)
{
	std::string out = "HTTP/1.1 " + std::to_string(status) + " OK\r\n";
	for (const std::string &h : headers)
		out += h + "\r\n";
	out += "Transfer-Encoding: chunked\r\n\r\n";
	return Send(std::move(out));
}

Reply &Reply::Chunk(const std::string &data)
{
	char size[32];
	// The size line is hexadecimal: 26 bytes give "1a". Empty data gives a zero-size chunk, which
	// a client reads as the end of the body.
	snprintf(size, sizeof size, "%zx\r\n", data.size());
	return Send(size + data + "\r\n");
}

Reply &Reply::GeneratedChunks(uint64_t length, size_t piece)
{
	Step s = Step::Of(Step::kGenerate);
	s.length = length;
	// A piece of zero would leave the loop in Play without progress, so it becomes 1. The chunks
	// are produced during Play, so a huge length needs memory for one piece only. The closing
	// chunk must be added with EndChunks.
	s.piece = piece == 0 ? 1 : piece;
	steps_.push_back(s);
	return *this;
}

Reply &Reply::EndChunks(const std::vector<std::string> &trailers)
{
	std::string out = "0\r\n";
	for (const std::string &t : trailers)
		out += t + "\r\n";
	return Send(out + "\r\n");
}

Reply &Reply::Delay(int ms)
{
	Step s = Step::Of(Step::kDelay);
	s.ms = ms;
	steps_.push_back(s);
	return *this;
}

Reply &Reply::Hang()
{
	steps_.push_back(Step::Of(Step::kHang));
	return *this;
}

Reply &Reply::Close()
{
	steps_.push_back(Step::Of(Step::kClose));
	return *this;
}

// Writes the request back as text: request line, headers, trailers, a blank line, then the body.
Reply Echo(const Request &req)
{
	std::string body = req.method + " " + req.target + " " + req.version + "\n";
	for (const auto &[n, v] : req.headers)
		body += n + ": " + v + "\n";
	for (const auto &[n, v] : req.trailers)
		body += n + ": " + v + "\n";
	body += "\n" + req.body;
	return Reply().Status(200, "OK", {"Content-Type: text/plain"}, body);
}

Handler HeldUntil(std::shared_future<void> release, Reply reply, int max_ms)
{
	return [release = std::move(release), reply = std::move(reply), max_ms](const Request &) {
		// The same reply is sent whether the future became ready or max_ms ran out. Stopping the
		// server does not interrupt this wait, and Stop joins the thread, so max_ms also bounds
		// how long Stop may take.
		release.wait_for(std::chrono::milliseconds(max_ms));
		return reply;
	};
}

struct Server::Impl {
	std::unique_ptr<Tls> tls;
	int listen_fd = -1;
	// A pipe whose read end is polled beside the listening socket; one byte written to it ends the
	// accept loop.
	int wake[2] = {-1, -1};
	int port = 0;
	std::thread acceptor;

	// Guards the members below it. Those above are set before the acceptor thread starts and are
	// then read without the lock, until Stop has joined the threads.
	mutable std::mutex mtx;
	// Shared by Pause and WaitForRequests, which wait for different conditions, so it is signalled
	// with notify_all.
	mutable std::condition_variable cv;
	bool stopping = false;
	std::map<std::string, Handler> routes;
	Handler fallback;
	std::vector<Request> requests;
	int connections = 0;
	std::vector<std::thread> workers;
	// Descriptors of live connections, kept so that Stop can shut them down and wake threads
	// blocked on them.
	std::vector<int> open_fds;

	// One connection's transport.
	struct Conn {
		explicit Conn(int f) : fd(f) {}
		int fd;
		SSL *ssl = nullptr;
		// Bytes received but not yet consumed. They stay across requests, so a pipelined request
		// is not lost.
		std::string in;

		// Appends whatever one read yields. End of stream and errors both give false; only an
		// interrupted plain socket read is retried.
		bool Fill()
		{
			char buf[16384];
			for (;;) {
				ssize_t n = ssl != nullptr ? SSL_read(ssl, buf, sizeof buf)
							   : recv(fd, buf, sizeof buf, 0);
				if (n > 0) {
					in.append(buf, static_cast<size_t>(n));
					return true;
				}
				if (n < 0 && ssl == nullptr && errno == EINTR)
					continue;
				return false;
			}
		}
		bool Write(const char *p, size_t len)
		{
			while (len > 0) {
				// SSL_write takes an int length, so each call is capped at 1 MiB and the loop
				// sends the rest. For plain sockets MSG_NOSIGNAL turns a vanished peer into an
				// error return instead of SIGPIPE.
				ssize_t n = ssl != nullptr
						? SSL_write(ssl, p,
							    static_cast<int>(
								std::min<size_t>(len, 1 << 20)))
						: send(fd, p, len, MSG_NOSIGNAL);
				if (n <= 0) {
					if (n < 0 && ssl == nullptr && errno == EINTR)
						continue;
					return false;
				}
				p += n;
				len -= static_cast<size_t>(n);
			}
			return true;
		}
		bool Write(const std::string &s) { return Write(s.data(), s.size()); }
		// One line without its line end; false at the end of the stream.
		bool Line(std::string *line)
		{
			for (;;) {
				// Splits at the line feed and drops a carriage return before it, so bare line
				// feeds are accepted too.
				size_t nl = in.find('\n');
				if (nl != std::string::npos) {
					*line = in.substr(0, nl);
					if (!line->empty() && line->back() == '\r')
						line->pop_back();
					in.erase(0, nl + 1);
					return true;
				}
				if (!Fill())
					return false;
			}
		}
		// Nothing is consumed or appended until all n bytes have arrived.
		bool Bytes(size_t n, std::string *out)
		{
			while (in.size() < n)
				if (!Fill())
					return false;
			out->append(in, 0, n);
			in.erase(0, n);
			return true;
		}
	};

	// Header or trailer lines up to the blank line.
	static bool ReadFields(Conn &c, HeaderList *fields)
	{
		std::string line;
		for (;;) {
			if (!c.Line(&line))
				return false;
			if (line.empty())
				return true;
			std::pair<std::string, std::string> h;
			// Lines that do not split into name and value are skipped without failing the request.
			if (SplitHeader(line, &h))
				fields->push_back(h);
		}
	}

	bool ReadRequest(Conn &c, Request *req)
	{
		std::string line;
		// Tolerates empty lines between requests on a kept connection.
		do {
			if (!c.Line(&line))
				return false;
		} while (line.empty());
		// Cuts at the first and last space, so "GET /a b HTTP/1.1" has the target "/a b". With a
		// single space both positions coincide and the request is refused.
		size_t a = line.find(' '), b = line.rfind(' ');
		if (a == std::string::npos || b == a)
			return false;
		req->method = line.substr(0, a);
		req->target = line.substr(a + 1, b - a - 1);
		req->version = line.substr(b + 1);
		if (!ReadFields(c, &req->headers))
			return false;
		// Has to be sent before the body is read, since such a client may hold the body back until
		// it sees this.
		if (Lower(req->Header("Expect")) == "100-continue" &&
		    !c.Write("HTTP/1.1 100 Continue\r\n\r\n"))
			return false;
		// Chunked framing takes precedence over Content-Length. With neither header the body is
		// taken as empty.
		if (Lower(req->Header("Transfer-Encoding")).find("chunked") != std::string::npos) {
			req->chunked = true;
			for (;;) {
				if (!c.Line(&line))
					return false;
				// Parsing stops at the first non-hexadecimal character, so "1a;x=1" is 26 bytes.
				// Zero ends the body and trailers follow.
				size_t n = strtoull(line.c_str(), nullptr, 16);
				if (n == 0)
					break;
				std::string crlf;
				if (!c.Bytes(n, &req->body) || !c.Bytes(2, &crlf))
					return false;
			}
			if (!ReadFields(c, &req->trailers))
				return false;
		} else if (req->HasHeader("Content-Length")) {
			size_t n = strtoull(req->Header("Content-Length").c_str(), nullptr, 10);
			if (!c.Bytes(n, &req->body))
				return false;
		}
		return true;
	}

	// Sleeps `ms` (forever when negative) unless the server stops first; false when it
	// stopped.
	bool Pause(int ms)
	{
		// The predicate covers both spurious wakeups and a stop that came before the wait began.
		std::unique_lock<std::mutex> g(mtx);
		if (ms < 0)
			cv.wait(g, [this] { return stopping; });
		else
			cv.wait_for(g, std::chrono::milliseconds(ms), [this] { return stopping; });
		return !stopping;
	}

	// Runs a reply; false when the connection is to end.
	bool Play(Conn &c, const Reply &reply)
	{
		for (const Reply::Step &s : reply.steps()) {
			switch (s.kind) {
			case Reply::Step::kSend:
				if (!c.Write(s.bytes))
					return false;
				break;
			case Reply::Step::kDelay:
				if (!Pause(s.ms))
					return false;
				break;
			// Returns only once the server stops, so the connection ends with it.
			case Reply::Step::kHang: Pause(-1); return false;
			case Reply::Step::kGenerate: {
				std::string piece(s.piece, 'x');
				char size[32];
				for (uint64_t left = s.length; left > 0;) {
					// The last chunk may be shorter: a length of 10 with pieces of 4 goes out as
					// 4, 4 and 2.
					size_t n =
					    static_cast<size_t>(std::min<uint64_t>(left, s.piece));
					snprintf(size, sizeof size, "%zx\r\n", n);
					if (!c.Write(size) || !c.Write(piece.data(), n) ||
					    !c.Write("\r\n"))
						return false;
					left -= n;
					// Taken after the writes and released at the end of each round, so a slow
					// client never blocks other threads on the lock.
					std::lock_guard<std::mutex> g(mtx);
					if (stopping)
						return false;
				}
				break;
			}
			case Reply::Step::kClose: return false;
			}
		}
		return true;
	}

	// Runs one connection from handshake to close on its own thread. A failed handshake skips the
	// request loop but still passes through the cleanup below.
	void Serve(int fd, int number)
	{
		Conn c(fd);
		bool ok = true;
		if (tls) {
			c.ssl = SSL_new(tls->ctx);
			SSL_set_fd(c.ssl, fd);
			ok = SSL_accept(c.ssl) == 1;
		}
		while (ok) {
			Request req;
			req.connection = number;
			if (!ReadRequest(c, &req))
				break;
			Handler h;
			{
				std::lock_guard<std::mutex> g(mtx);
				// Recorded before the handler runs, so a test can wait for a request whose reply
				// is still held back.
				requests.push_back(req);
				auto it = routes.find(req.Path());
				// The handler is copied out and called without the lock, so it may block or call
				// the server's own methods, and Route may replace the entry meanwhile.
				h = it != routes.end() ? it->second : fallback;
			}
			cv.notify_all();
			Reply reply = h ? h(req) : Reply().Status(200, "OK", {}, "ok");
			if (!Play(c, reply) || Lower(req.Header("Connection")) == "close")
				break;
		}
		if (c.ssl != nullptr) {
			SSL_shutdown(c.ssl);
			SSL_free(c.ssl);
		}
		// Removal and close happen under one lock. Otherwise Stop could shut down a descriptor
		// number that had been closed and reused for something else.
		std::lock_guard<std::mutex> g(mtx);
		open_fds.erase(std::find(open_fds.begin(), open_fds.end(), fd));
		close(fd);
	}

	void Accept()
	{
		for (;;) {
			struct pollfd p[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
			if (poll(p, 2, -1) < 0) {
				if (errno == EINTR)
					continue;
				return;
			}
			// Checked before accepting, so a stop wins over clients still in the queue.
			if (p[1].revents != 0)
				return;
			int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
			if (fd < 0)
				continue;
			int one = 1;
			// Sends small writes at once, so that scripted steps are not merged or held back by
			// Nagle's algorithm.
			setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
			std::lock_guard<std::mutex> g(mtx);
			// Stop may have walked open_fds since the poll. A connection added now would never be
			// shut down and its thread could block forever, so it is closed here.
			if (stopping) {
				close(fd);
				return;
			}
			open_fds.push_back(fd);
			// Connections are numbered from 1 in order of acceptance, and each request carries its
			// connection's number.
			int number = ++connections;
			workers.emplace_back([this, fd, number] { Serve(fd, number); });
		}
	}
};

Server::Server() : Server(Options{}) {}

Server::Server(Options options) : impl_(std::make_unique<Impl>())
{
	if (options.tls) {
		// OpenSSL writes with write(2): a client gone before the close notification
		// would end the test with SIGPIPE.
		signal(SIGPIPE, SIG_IGN);
		impl_->tls = std::make_unique<Tls>();
	}
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_in sa = {};
	sa.sin_family = AF_INET;
	sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof sa;
	// The port is left at zero, so the kernel picks a free one and getsockname reads it back.
	if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0 ||
	    listen(fd, 512) != 0 ||
	    getsockname(fd, reinterpret_cast<struct sockaddr *>(&sa), &len) != 0 ||
	    pipe(impl_->wake) != 0)
		throw std::runtime_error("httpd: cannot listen on 127.0.0.1");
	impl_->listen_fd = fd;
	impl_->port = ntohs(sa.sin_port);
	// Started last, because the thread uses the listening socket, the wake pipe and the TLS
	// context right away.
	impl_->acceptor = std::thread([this] { impl_->Accept(); });
}

Server::~Server()
{
	Stop();
}

void Server::Stop()
{
	Impl &m = *impl_;
	{
		std::lock_guard<std::mutex> g(m.mtx);
		// Makes a repeated call harmless, such as the destructor's after an explicit Stop.
		if (m.stopping)
			return;
		m.stopping = true;
		// Replies waiting for a request or blocked in a send end at once.
		for (int fd : m.open_fds)
			shutdown(fd, SHUT_RDWR);
	}
	m.cv.notify_all();
	char c = 0;
	if (write(m.wake[1], &c, 1) != 1)
		abort();
	// Joined before the workers are collected, since only this thread adds to that list.
	m.acceptor.join();
	std::vector<std::thread> workers;
	{
		std::lock_guard<std::mutex> g(m.mtx);
		// The list is moved out so that joining happens without the lock, which each worker needs
		// for its own cleanup.
		workers.swap(m.workers);
	}
	for (std::thread &t : workers)
		t.join();
	// Closed only after the acceptor has ended, as it polls two of these descriptors.
	close(m.listen_fd);
	close(m.wake[0]);
	close(m.wake[1]);
}

// Replaces an earlier handler for the same path. The lookup uses the path without its query and
// needs an exact match; other requests get the fallback or, without one, a plain 200 "ok".
void Server::Route(const std::string &path, Handler handler)
{
	std::lock_guard<std::mutex> g(impl_->mtx);
	impl_->routes[path] = std::move(handler);
}

void Server::Fallback(Handler handler)
{
	std::lock_guard<std::mutex> g(impl_->mtx);
	impl_->fallback = std::move(handler);
}

int Server::port() const
{
	return impl_->port;
}

std::string Server::Url(const std::string &path) const
{
	return std::string(impl_->tls ? "https" : "http") +
	       "://127.0.0.1:" + std::to_string(impl_->port) + path;
}

std::string Server::CertificatePem() const
{
	return impl_->tls ? impl_->tls->pem : "";
}

std::vector<Request> Server::Requests() const
{
	// A snapshot is returned, so the caller can read it while connections keep adding requests.
	std::lock_guard<std::mutex> g(impl_->mtx);
	return impl_->requests;
}

size_t Server::RequestCount() const
{
	std::lock_guard<std::mutex> g(impl_->mtx);
	return impl_->requests.size();
}

int Server::Connections() const
{
	std::lock_guard<std::mutex> g(impl_->mtx);
	// Counts accepted connections since the start; closed ones are not subtracted.
	return impl_->connections;
}

bool Server::WaitForRequests(size_t n, int ms) const
{
	std::unique_lock<std::mutex> g(impl_->mtx);
	// Counts requests since the server started, not since this call, so it returns at once if n
	// have already come. False means the time ran out first.
	return impl_->cv.wait_for(g, std::chrono::milliseconds(ms),
				  [&] { return impl_->requests.size() >= n; });
}

}  // namespace zt::httpd
