// The engine against the scripted server on 127.0.0.1: hand-over, waiting, detaching,
// marking, the task limit, set-up failures, protocols, bodies, interim responses,
// redirects and trailers, the body limit, idle reboots, nested starts and stops, and the
// counters.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/params.h"
#include "httpd.h"
#include "httpxfer/curz.h"
#include "zt_host.h"

namespace {

using namespace std::chrono_literals;
using zt::httpd::Reply;
using zt::httpd::Request;

bool Eventually(const std::function<bool()> &cond, int ms = 10000)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
	while (!cond()) {
		if (std::chrono::steady_clock::now() > end)
			return false;
		std::this_thread::sleep_for(2ms);
	}
	return true;
}

uint64_t Counter(const uint64_t &c)
{
	return __atomic_load_n(&c, __ATOMIC_RELAXED);
}

// libcurl's multi handle maker, failing on request: `multi_init_failure` runs in place
// of the failing call (on the thread that made it) and is then cleared.
std::mutex multi_init_mtx;
std::function<void()> multi_init_failure;
// Multi handles made for real: an engine's reboot makes one before it drops the old.
std::atomic<uint64_t> multi_init_made{0};

}  // namespace

extern "C" CURLM *curl_multi_init(void)
{
	static auto *real = reinterpret_cast<CURLM *(*)(void)>(dlsym(RTLD_NEXT, "curl_multi_init"));
	std::function<void()> fail;
	{
		std::lock_guard<std::mutex> lock(multi_init_mtx);
		fail.swap(multi_init_failure);
	}
	if (fail) {
		fail();
		return nullptr;
	}
	CURLM *m = real();
	if (m != nullptr)
		multi_init_made.fetch_add(1);
	return m;
}

namespace {

bool MultiInitFailurePending()
{
	std::lock_guard<std::mutex> lock(multi_init_mtx);
	return static_cast<bool>(multi_init_failure);
}

// Moves the clock past the pool time and waits until the idle engine has replaced its
// multi handle: the engine looks at the clock only between rounds, and a task handed
// over before then cancels the reboot.
bool AdvancePastPoolTimeAndWaitForReboot()
{
	const uint64_t before = multi_init_made.load();
	zt::host::AdvanceClock(61);
	return Eventually([&] { return multi_init_made.load() > before; }, 30000);
}

class Engine : public ::testing::Test {
protected:
	void SetUp() override
	{
		srv_.Route("/slow", [](const Request &) {
			return Reply().Delay(300).Status(200, "OK", {}, "slow");
		});
		srv_.Route("/hang", [](const Request &) { return Reply().Hang(); });
		srv_.Route("/echo", [](const Request &r) { return zt::httpd::Echo(r); });
		// Trailer lines far past any number a response keeps.
		srv_.Route("/trailers", [](const Request &) {
			return Reply().ChunkedHead().Chunk("ab").EndChunks(
			    std::vector<std::string>(200000, "X-T: 0123456789"));
		});
	}
	void TearDown() override
	{
		xfer_.reset();
		params_.reset();
	}

	// Starts the library with the parameters changed by `change` (the engine threads
	// read them, so they are set before).
	void Start(const std::function<void(struct params *)> &change = [](struct params *) {})
	{
		params_.emplace(change);
		xfer_.emplace(HTTPXFER_LIB_PATH);
		ASSERT_TRUE(xfer_->started()) << xfer_->error();
		ASSERT_NE(curz_zsc, nullptr);
	}

	curz_req *New(const std::string &path, int id = 1) const
	{
		curz_req *req = curz_req_new(id, id == CURZ_ID_LABELLED ? "labelled" : nullptr);
		EXPECT_EQ(curl_easy_setopt(req->easy, CURLOPT_URL, srv_.Url(path).c_str()),
			  CURLE_OK);
		return req;
	}

	// Routes `path` to an answer held back until the returned promise is kept or
	// dropped (30 s at most): what a case looks at before then cannot race the answer.
	std::promise<void> Held(const std::string &path)
	{
		std::promise<void> answer;
		srv_.Route(path, zt::httpd::HeldUntil(answer.get_future().share(),
						      Reply().Status(200, "OK", {}, "held")));
		return answer;
	}

	curz_task *Exec(curz_req *req, int debuglog = 0, int skip_body = 0)
	{
		curz_task *task = nullptr;
		EXPECT_EQ(curz_engine_exec(&req, &task, debuglog, skip_body), nullptr);
		EXPECT_EQ(req, nullptr);
		EXPECT_NE(task, nullptr);
		return task;
	}

	curz_req *Run(curz_req *req, int debuglog = 0)
	{
		curz_task *task = Exec(req, debuglog);
		curz_req *done = curz_engine_wait(&task, -1);
		EXPECT_EQ(task, nullptr);
		return done;
	}

	// One GET of /echo that must succeed.
	void GetEcho()
	{
		curz_req *req = Run(New("/echo"));
		EXPECT_EQ(req->cc, CURLE_OK);
		curz_req_destroy(&req);
	}

	bool Settled(uint64_t completed) const
	{
		// The async gauge drops last, after the task has left its engine.
		return Eventually([&] {
			return Counter(curz_zsc->handle_completed) == completed &&
			       Counter(curz_zsc->handle_active_async) == 0;
		});
	}

	void ExpectIdle(int id = 1) const
	{
		EXPECT_EQ(Counter(curz_zsc->handle_active), 0u);
		EXPECT_EQ(Counter(curz_zsc->handle_active_async), 0u);
		EXPECT_EQ(Counter(curz_zsc->abandon_queue), 0u);
		EXPECT_EQ(curz_engine_task_count(id, 0), 0);
		EXPECT_EQ(curz_engine_task_count(id, 1), 0);
	}

	zt::httpd::Server srv_;
	std::optional<zt::host::ScopedParams> params_;
	std::optional<zt::host::HttpXfer> xfer_;
};

std::string Body(const curz_req *req)
{
	return req->resp_body == nullptr ? "" : ZSB_data(req->resp_body);
}

long Status(curz_req *req)
{
	long status = 0;
	curl_easy_getinfo(req->easy, CURLINFO_RESPONSE_CODE, &status);
	return status;
}

TEST_F(Engine, ExecWaitReturnsTheResponse)
{
	srv_.Route("/r", [](const Request &) {
		return Reply().Status(201, "Created", {"X-A: 1", "X-A: 2"}, "body");
	});
	Start();
	curz_req *req = New("/r");
	ASSERT_EQ(curz_req_set_reqheader(req, "X-Set", "v", 1), 0);
	ASSERT_EQ(curz_req_set_reqheader(req, "X-Empty", "", 1), 0);
	ASSERT_EQ(curz_req_set_reqheader(req, "Accept", nullptr, 1), 0);
	curz_task *task = Exec(req);
	EXPECT_EQ(curz_engine_task_count(1, 0), 1);
	req = curz_engine_wait(&task, -1);
	ASSERT_NE(req, nullptr);
	EXPECT_EQ(req->cc, CURLE_OK);
	EXPECT_EQ(Status(req), 201);
	EXPECT_STREQ(req->resp_reason, "Created");
	EXPECT_STREQ(curz_req_get_respheader(req, "x-a"), "1");
	EXPECT_EQ(Body(req), "body");
	EXPECT_GT(req->elapsed, 0);
	EXPECT_LT(req->elapsed, 10);
	EXPECT_TRUE(STAILQ_EMPTY(&req->debuglog));
	curz_req_destroy(&req);

	auto got = srv_.Requests();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].method, "GET");
	EXPECT_EQ(got[0].Header("X-Set"), "v");
	EXPECT_TRUE(got[0].HasHeader("X-Empty"));
	EXPECT_FALSE(got[0].HasHeader("Accept"));
	EXPECT_EQ(Counter(curz_zsc->handle_requests), 1u);
	EXPECT_EQ(Counter(curz_zsc->handle_completed), 1u);
	EXPECT_EQ(Counter(curz_zsc->handle_internal_error), 0u);
	ExpectIdle();
}

TEST_F(Engine, WaitLooksOrWaitsAtMostTheTimeout)
{
	// The answer waits for the case, so neither look can find the task finished.
	std::promise<void> answer = Held("/held");
	Start();
	curz_task *task = Exec(New("/held"));
	EXPECT_EQ(curz_engine_wait(&task, 0), nullptr);
	EXPECT_NE(task, nullptr);
	auto t0 = std::chrono::steady_clock::now();
	EXPECT_EQ(curz_engine_wait(&task, 50), nullptr);
	auto waited = std::chrono::steady_clock::now() - t0;
	EXPECT_GE(waited, 49ms);
	EXPECT_LT(waited, 280ms);
	EXPECT_NE(task, nullptr);
	answer.set_value();
	curz_req *req = curz_engine_wait(&task, 5000);
	ASSERT_NE(req, nullptr);
	EXPECT_EQ(task, nullptr);
	EXPECT_EQ(Body(req), "held");
	curz_req_destroy(&req);
}

TEST_F(Engine, DetachRunningAndFinishedTasks)
{
	Start();
	curz_task *running = Exec(New("/slow"), 1);
	curz_engine_detach(&running);
	EXPECT_EQ(running, nullptr);
	ASSERT_TRUE(Settled(1));

	curz_task *finished = Exec(New("/echo"));
	ASSERT_TRUE(Settled(2));
	curz_engine_detach(&finished);
	EXPECT_EQ(finished, nullptr);
	EXPECT_EQ(srv_.RequestCount(), 2u);
	ExpectIdle();
}

TEST_F(Engine, MarkAsync)
{
	Start();
	curz_task *finished = Exec(New("/echo", 7));
	ASSERT_TRUE(Settled(1));
	curz_engine_mark_async(finished);
	EXPECT_EQ(Counter(curz_zsc->handle_active_async), 0u);
	EXPECT_EQ(curz_engine_task_count(7, 1), 0);
	curz_req *req = curz_engine_wait(&finished, 0);
	ASSERT_NE(req, nullptr);
	EXPECT_NE(Body(req), "");
	curz_req_destroy(&req);

	std::promise<void> answer = Held("/held");
	curz_task *running = Exec(New("/held", 7), 1);
	curz_engine_mark_async(running);
	curz_engine_mark_async(running);
	EXPECT_EQ(Counter(curz_zsc->handle_active_async), 1u);
	EXPECT_EQ(Counter(curz_zsc->abandon_queue), 1u);
	EXPECT_EQ(curz_engine_task_count(7, 1), 1);
	EXPECT_EQ(curz_engine_task_count(7, 0), 1);
	curz_engine_detach(&running);
	answer.set_value();
	ASSERT_TRUE(Settled(2));
	ExpectIdle(7);
}

TEST_F(Engine, FireAndForget)
{
	Start();
	std::promise<void> answer = Held("/held");
	curz_req *req = New("/held", 101);
	EXPECT_EQ(curz_engine_exec(&req, nullptr, 1, 0), nullptr);
	EXPECT_EQ(req, nullptr);
	EXPECT_EQ(curz_engine_task_count(101, 1), 1);
	EXPECT_EQ(Counter(curz_zsc->handle_active_async), 1u);
	EXPECT_EQ(Counter(curz_zsc->abandon_queue), 1u);
	answer.set_value();
	ASSERT_TRUE(Settled(1));
	EXPECT_EQ(srv_.RequestCount(), 1u);
	ExpectIdle(CURZ_ID_LABELLED);
}

TEST_F(Engine, TaskLimit)
{
	for (unsigned limit : {0u, 1u}) {
		SCOPED_TRACE(limit);
		Start([limit](struct params *p) { p->zmod_http_max_tasks_total = limit; });
		curz_task *first = nullptr;
		std::promise<void> answer;
		if (limit == 1) {
			answer = Held("/held");
			first = Exec(New("/held"));
		}
		curz_req *req = New("/echo");
		curz_task *task = nullptr;
		EXPECT_STREQ(curz_engine_exec(&req, &task, 0, 0), "Too many tasks");
		ASSERT_NE(req, nullptr);
		EXPECT_EQ(task, nullptr);
		EXPECT_EQ(req->magic, CURZ_REQ_MAGIC);
		EXPECT_EQ(Counter(curz_zsc->handle_limited), 1u);
		EXPECT_EQ(Counter(curz_zsc->handle_requests), limit);
		curz_req_destroy(&req);
		if (first != nullptr) {
			answer.set_value();
			req = curz_engine_wait(&first, -1);
			curz_req_destroy(&req);
		}
		TearDown();
	}
}

TEST_F(Engine, SetupFailuresFinishWithoutTraffic)
{
	Start();
	curz_req *preset = New("/echo");
	preset->cc = CURLE_BAD_FUNCTION_ARGUMENT;
	curz_req *broken_body = New("/echo");
	char one[2];
	broken_body->req_body = ZSB_new(nullptr, one, sizeof one, 0);
	ZSB_bcat(broken_body->req_body, "toolong", 7);
	for (curz_req *req : {preset, broken_body}) {
		CURLcode before = req->cc;
		req = Run(req);
		ASSERT_NE(req, nullptr);
		EXPECT_NE(req->cc, CURLE_OK);
		if (before != CURLE_OK) {
			EXPECT_EQ(req->cc, before);
		}
		curz_req_destroy(&req);
	}
	EXPECT_EQ(Counter(curz_zsc->handle_internal_error), 2u);
	EXPECT_EQ(srv_.RequestCount(), 0u);
	ExpectIdle();
}

// A URL made from request data must not read local files, whether or not http is
// required; http itself still passes without the requirement.
TEST_F(Engine, FileUrlsAreRefused)
{
	for (unsigned require : {1u, 0u}) {
		SCOPED_TRACE(require);
		Start([require](struct params *p) { p->zmod_http_require_http = require; });
		curz_req *req = curz_req_new(1, nullptr);
		ASSERT_EQ(curl_easy_setopt(req->easy, CURLOPT_URL, "file:///etc/passwd"), CURLE_OK);
		req = Run(req);
		EXPECT_EQ(req->cc, CURLE_UNSUPPORTED_PROTOCOL);
		EXPECT_EQ(req->resp_body, nullptr);
		curz_req_destroy(&req);
		EXPECT_EQ(Counter(curz_zsc->handle_internal_error), 1u);
		req = Run(New("/echo"));
		EXPECT_EQ(req->cc, CURLE_OK);
		curz_req_destroy(&req);
		TearDown();
	}
}

// With HTTP/1.1 preferred the engine overrides a caller's HTTP/2 request, so an
// HTTP/1.1-only server answers it.
TEST_F(Engine, PreferHttp11)
{
	for (unsigned prefer : {0u, 1u}) {
		SCOPED_TRACE(prefer);
		Start([prefer](struct params *p) { p->zmod_http_prefer_http_11 = prefer; });
		curz_req *req = New("/echo");
		ASSERT_EQ(curl_easy_setopt(req->easy, CURLOPT_HTTP_VERSION,
					   static_cast<long>(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE)),
			  CURLE_OK);
		ASSERT_EQ(curl_easy_setopt(req->easy, CURLOPT_TIMEOUT_MS, 2000L), CURLE_OK);
		req = Run(req);
		if (prefer) {
			EXPECT_EQ(req->cc, CURLE_OK);
			EXPECT_EQ(Status(req), 200);
		} else {
			EXPECT_NE(req->cc, CURLE_OK);
		}
		curz_req_destroy(&req);
		TearDown();
	}
}

TEST_F(Engine, PostBodies)
{
	Start();
	for (std::string body : {std::string(), std::string("abc"), std::string(100000, 'b')}) {
		SCOPED_TRACE(body.size());
		curz_req *req = New("/echo");
		req->req_body = ZSB_new(nullptr, nullptr, 0, ZSB_GROWABLE);
		ZSB_bcat(req->req_body, body.data(), static_cast<ssize_t>(body.size()));
		req = Run(req);
		EXPECT_EQ(req->cc, CURLE_OK);
		curz_req_destroy(&req);
		Request got = srv_.Requests().back();
		EXPECT_EQ(got.method, "POST");
		EXPECT_EQ(got.Header("Content-Length"), std::to_string(body.size()));
		EXPECT_EQ(got.body, body);
	}
}

// A 307 or 308 answer to a POST asks for the same body again at the new place: libcurl
// then rewinds the body it read, which a request's own body must allow.
TEST_F(Engine, PostBodyFollowsA307Or308)
{
	for (int status : {307, 308})
		srv_.Route("/moved" + std::to_string(status), [status](const Request &) {
			return Reply().Status(status, "Moved", {"Location: /echo"});
		});
	Start();
	const struct {
		int status;
		size_t length;
	} cases[] = {{307, 3}, {308, 100000}, {307, 0}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.status);
		SCOPED_TRACE(c.length);
		curz_req *req = New("/moved" + std::to_string(c.status));
		ASSERT_EQ(curl_easy_setopt(req->easy, CURLOPT_FOLLOWLOCATION, 1L), CURLE_OK);
		const std::string body(c.length, 'b');
		req->req_body = ZSB_new(nullptr, nullptr, 0, ZSB_GROWABLE);
		ZSB_bcat(req->req_body, body.data(), static_cast<ssize_t>(body.size()));
		req = Run(req);
		EXPECT_EQ(req->cc, CURLE_OK) << curl_easy_strerror(req->cc);
		EXPECT_EQ(Status(req), 200);
		curz_req_destroy(&req);
		Request got = srv_.Requests().back();
		EXPECT_EQ(got.target, "/echo");
		EXPECT_EQ(got.method, "POST");
		EXPECT_EQ(got.body, body);
	}
}

// A program may ask for a POST or an upload without giving a body: libcurl then reads
// one through its default read function, the process's standard input, which is no
// request's to send (and may block the engine on a terminal).
TEST_F(Engine, OptionsAskingForABodyWithoutOneReadNoStandardInput)
{
	const int saved = dup(STDIN_FILENO);
	ASSERT_GE(saved, 0);
	Start();
	const struct {
		CURLoption option;
		const char *method;
	} cases[] = {{CURLOPT_POST, "POST"}, {CURLOPT_UPLOAD, "PUT"}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.method);
		int pair[2];
		ASSERT_EQ(pipe(pair), 0);
		const std::string secret = "from standard input";
		ASSERT_EQ(write(pair[1], secret.data(), secret.size()),
			  static_cast<ssize_t>(secret.size()));
		ASSERT_EQ(close(pair[1]), 0);
		ASSERT_EQ(dup2(pair[0], STDIN_FILENO), STDIN_FILENO);
		ASSERT_EQ(close(pair[0]), 0);
		curz_req *req = New("/echo");
		ASSERT_EQ(curl_easy_setopt(req->easy, c.option, 1L), CURLE_OK);
		req = Run(req);
		EXPECT_EQ(req->cc, CURLE_OK);
		curz_req_destroy(&req);
		Request got = srv_.Requests().back();
		EXPECT_EQ(got.method, c.method);
		EXPECT_EQ(got.body, "");
	}
	ASSERT_EQ(dup2(saved, STDIN_FILENO), STDIN_FILENO);
	ASSERT_EQ(close(saved), 0);
}

TEST_F(Engine, InterimRedirectAndTrailersInArrivalOrder)
{
	srv_.Route("/r1", [](const Request &) {
		return Reply()
		    .Send("HTTP/1.1 103 Early Hints\r\nLink: </s>\r\n\r\n")
		    .Status(302, "Found", {"Location: /r2"});
	});
	srv_.Route("/r2", [](const Request &) {
		return Reply()
		    .ChunkedHead(200, {"X-B: 2", "X-Folded: a", "\tb"})
		    .Chunk("ab")
		    .EndChunks({"X-Trailer: t"});
	});
	Start();
	curz_req *req = New("/r1");
	ASSERT_EQ(curl_easy_setopt(req->easy, CURLOPT_FOLLOWLOCATION, 1L), CURLE_OK);
	req = Run(req, 1);
	ASSERT_EQ(req->cc, CURLE_OK);
	EXPECT_STREQ(req->resp_reason, "OK");
	EXPECT_EQ(Body(req), "ab");
	std::vector<std::string> names;
	struct curz_header *h;
	TAILQ_FOREACH(h, &req->resp_headers, list)
	names.push_back(std::string(h->name) + "=" + h->resp_value);
	EXPECT_EQ(names, (std::vector<std::string>{"Link=</s>", "Location=/r2", "Content-Length=0",
						   "X-B=2", "X-Folded=a b",
						   "Transfer-Encoding=chunked", "X-Trailer=t"}));
	std::vector<std::string> lines;
	struct curz_debugline *d;
	STAILQ_FOREACH(d, &req->debuglog, list)
	lines.emplace_back(d->line);
	auto has = [&](const std::string &l) {
		return std::find(lines.begin(), lines.end(), l) != lines.end();
	};
	EXPECT_TRUE(has("ZMOD http.1.debug.req_header: GET /r1 HTTP/1.1"))
	    << ::testing::PrintToString(lines);
	EXPECT_TRUE(has("ZMOD http.1.debug.req_header: GET /r2 HTTP/1.1"));
	EXPECT_TRUE(has("ZMOD http.1.debug.resp_header: HTTP/1.1 103 Early Hints"));
	EXPECT_TRUE(has("ZMOD http.1.debug.resp_header: Location: /r2"));
	EXPECT_TRUE(has("ZMOD http.1.debug.resp_trailer: X-Trailer: t"));
	for (const std::string &l : lines)
		EXPECT_FALSE(l.empty() || l.find_first_of("\r\n") != std::string::npos) << l;
	curz_req_destroy(&req);
}

// A server that streams without end ends the transfer with a write error once the body
// reaches its limit; the process keeps its memory.
TEST_F(Engine, HugeBodyEndsInAWriteError)
{
	srv_.Route("/huge", [](const Request &) {
		return Reply().ChunkedHead().GeneratedChunks(100ull << 20, 1 << 20).EndChunks();
	});
	Start();
	curz_req *req = New("/huge");
	// Large reads keep the 64 MiB quick under the sanitizers.
	ASSERT_EQ(curl_easy_setopt(req->easy, CURLOPT_BUFFERSIZE, 512L * 1024), CURLE_OK);
	req = Run(req);
	EXPECT_EQ(req->cc, CURLE_WRITE_ERROR);
	ASSERT_NE(req->resp_body, nullptr);
	EXPECT_LE(static_cast<size_t>(ZSB_len(req->resp_body)), CURZ_RESP_BODY_MAX);
	curz_req_destroy(&req);
	EXPECT_EQ(Counter(curz_zsc->handle_internal_error), 1u);

	srv_.Route("/big", [](const Request &) {
		return Reply().ChunkedHead().GeneratedChunks(8 << 20, 1 << 20).EndChunks();
	});
	curz_req *skipped = New("/big");
	curz_task *task = Exec(skipped, 0, 1);
	skipped = curz_engine_wait(&task, -1);
	EXPECT_EQ(skipped->cc, CURLE_OK);
	EXPECT_EQ(skipped->resp_body, nullptr);
	curz_req_destroy(&skipped);
}

// libcurl bounds a response's header block but passes trailer lines on without end:
// a server streaming them ends the transfer with a write error once the lines kept
// reach their limit, as a body does.
TEST_F(Engine, EndlessTrailersEndInAWriteError)
{
	Start();
	curz_req *req = Run(New("/trailers"));
	EXPECT_EQ(req->cc, CURLE_WRITE_ERROR);
	size_t kept = 0;
	struct curz_header *h;
	TAILQ_FOREACH(h, &req->resp_headers, list)
	kept++;
	EXPECT_LE(kept, CURZ_RESP_HEADERS_MAX / 128);
	curz_req_destroy(&req);
}

// A fire-and-forget task discards its response but still records the header lines as
// debug lines when asked: endless trailers must not grow those without end either.
TEST_F(Engine, EndlessTrailersOfAFireAndForgetDebugTaskEndInAWriteError)
{
	Start();
	curz_req *req = New("/trailers");
	ASSERT_EQ(curz_engine_exec(&req, nullptr, 1, 0), nullptr);
	ASSERT_TRUE(Settled(1));
	EXPECT_EQ(Counter(curz_zsc->handle_internal_error), 1u);
	ExpectIdle();
}

// An engine idle for the pool time replaces its multi handle and with it its
// connections; one busy before then keeps them.
TEST_F(Engine, IdleReboot)
{
	Start();
	GetEcho();
	GetEcho();
	EXPECT_EQ(srv_.Connections(), 1);
	zt::host::AdvanceClock(30);
	std::this_thread::sleep_for(400ms);
	GetEcho();
	EXPECT_EQ(srv_.Connections(), 1);
	ASSERT_TRUE(AdvancePastPoolTimeAndWaitForReboot());
	GetEcho();
	EXPECT_EQ(srv_.Connections(), 2);
}

// A reboot that fails is tried again later only while the engine stays idle: a task
// handed over meanwhile must not find its transfer's multi handle replaced (the engine
// ends the process on a reboot with a task on it).
TEST_F(Engine, FailedRebootIsRetriedOnlyWhileIdle)
{
	srv_.Route("/slower", [](const Request &) {
		return Reply().Delay(1500).Status(200, "OK", {}, "slower");
	});
	Start([](struct params *p) { p->zmod_http_threads = 1; });
	GetEcho();
	{
		std::lock_guard<std::mutex> lock(multi_init_mtx);
		multi_init_failure = [] {};
	}
	zt::host::AdvanceClock(61);
	ASSERT_TRUE(Eventually([] { return !MultiInitFailurePending(); }));
	std::this_thread::sleep_for(400ms);
	GetEcho();
	EXPECT_EQ(srv_.Connections(), 1);
	ASSERT_TRUE(AdvancePastPoolTimeAndWaitForReboot());
	GetEcho();
	EXPECT_EQ(srv_.Connections(), 2);

	curz_req *req = nullptr;
	curz_task *task = nullptr;
	{
		std::lock_guard<std::mutex> lock(multi_init_mtx);
		multi_init_failure = [&] {
			curz_req *busy = New("/slower");
			EXPECT_EQ(curz_engine_exec(&busy, &task, 0, 0), nullptr);
		};
	}
	zt::host::AdvanceClock(61);
	ASSERT_TRUE(Eventually([] { return !MultiInitFailurePending(); }));
	ASSERT_TRUE(srv_.WaitForRequests(4, 5000));
	zt::host::AdvanceClock(61);
	std::this_thread::sleep_for(400ms);
	req = curz_engine_wait(&task, -1);
	ASSERT_NE(req, nullptr);
	EXPECT_EQ(req->cc, CURLE_OK);
	EXPECT_EQ(Body(req), "slower");
	curz_req_destroy(&req);
}

TEST_F(Engine, NestedStartsStartThreadsOnce)
{
	zt::host::ClearThreadNames();
	Start([](struct params *p) { p->zmod_http_threads = 3; });
	EXPECT_EQ(curz_init(), nullptr);
	auto names = zt::host::ThreadNames();
	EXPECT_EQ(std::count(names.begin(), names.end(), "engine-thread"), 3);
	EXPECT_EQ(zt::host::Segments().size(), 1u);
	curz_fini();
	ASSERT_NE(curz_zsc, nullptr);
	curz_req *req = Run(New("/echo"));
	EXPECT_EQ(req->cc, CURLE_OK);
	curz_req_destroy(&req);
	xfer_.reset();
	EXPECT_EQ(curz_zsc, nullptr);
	EXPECT_TRUE(zt::host::Segments().empty());
	names = zt::host::ThreadNames();
	EXPECT_EQ(std::count(names.begin(), names.end(), "engine-thread"), 3);
}

TEST_F(Engine, StopCompletesDetachedTasks)
{
	Start();
	curz_task *task = Exec(New("/hang"));
	curz_req *req = New("/hang", 2);
	ASSERT_EQ(curz_engine_exec(&req, nullptr, 0, 0), nullptr);
	ASSERT_TRUE(srv_.WaitForRequests(2, 5000));
	curz_engine_detach(&task);
	xfer_.reset();
	EXPECT_EQ(curz_zsc, nullptr);
	EXPECT_EQ(curz_engine_task_count(1, 0), 0);
	EXPECT_EQ(curz_engine_task_count(2, 0), 0);
}

// A start that fails (here: no descriptor left for an engine's pipe) says why and leaves
// the library stopped, its counter segment gone, so a later start begins afresh.
TEST_F(Engine, FailedStartLeavesNothingBehind)
{
	// One start and stop first: the sanitizers' runtime makes what it needs on first use,
	// and must not meet the descriptor limit below.
	Start();
	xfer_.reset();
	struct rlimit old;
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
	int lowest = dup(0);
	ASSERT_GE(lowest, 0);
	close(lowest);
	struct rlimit tight = old;
	tight.rlim_cur = static_cast<rlim_t>(lowest);
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
	const char *err = curz_init();
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
	EXPECT_STREQ(err, strerror(EMFILE));
	EXPECT_EQ(curz_zsc, nullptr);
	EXPECT_TRUE(zt::host::Segments().empty());
	Start();
	curz_req *req = Run(New("/echo"));
	EXPECT_EQ(req->cc, CURLE_OK);
	curz_req_destroy(&req);
	EXPECT_EQ(zt::host::Segments().size(), 1u);
}

// A free port on 127.0.0.1 for a server started outside the test.
int FreePort()
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in sa = {};
	sa.sin_family = AF_INET;
	sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof sa;
	bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa);
	getsockname(fd, reinterpret_cast<struct sockaddr *>(&sa), &len);
	close(fd);
	return ntohs(sa.sin_port);
}

bool Listening(int port)
{
	int fd = zt::httpd::ConnectLoopback(port);
	if (fd >= 0)
		close(fd);
	return fd >= 0;
}

// Over HTTP/2 (h2c with prior knowledge, against nghttpd) libcurl reports "HTTP/2 200",
// which is no status line: the reason stays unset while the header lines still parse.
TEST_F(Engine, NghttpdH2cHeadersWithoutStatusLine)
{
	if (access("/usr/sbin/nghttpd", X_OK) != 0)
		GTEST_SKIP() << "nghttpd (nghttp2-server) is not installed";
	char dir[] = "/tmp/httpxfer-h2-XXXXXX";
	ASSERT_NE(mkdtemp(dir), nullptr);
	const std::string file = std::string(dir) + "/x";
	FILE *f = fopen(file.c_str(), "w");
	ASSERT_NE(f, nullptr);
	fputs("hello", f);
	fclose(f);
	const int port = FreePort();
	const std::string port_text = std::to_string(port);
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		int null = open("/dev/null", O_WRONLY);
		dup2(null, 1);
		dup2(null, 2);
		execl("/usr/sbin/nghttpd", "nghttpd", "--no-tls", "-d", dir, port_text.c_str(),
		      static_cast<char *>(nullptr));
		_exit(127);
	}
	ASSERT_TRUE(Eventually([&] { return Listening(port); }, 5000));
	Start();
	curz_req *req = curz_req_new(1, nullptr);
	const std::string url = "http://127.0.0.1:" + port_text + "/x";
	ASSERT_EQ(curl_easy_setopt(req->easy, CURLOPT_URL, url.c_str()), CURLE_OK);
	ASSERT_EQ(curl_easy_setopt(req->easy, CURLOPT_HTTP_VERSION,
				   static_cast<long>(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE)),
		  CURLE_OK);
	req = Run(req);
	kill(pid, SIGTERM);
	waitpid(pid, nullptr, 0);
	unlink(file.c_str());
	rmdir(dir);
	ASSERT_EQ(req->cc, CURLE_OK);
	EXPECT_EQ(Status(req), 200);
	EXPECT_EQ(req->resp_reason, nullptr);
	EXPECT_STREQ(curz_req_get_respheader(req, "content-length"), "5");
	EXPECT_EQ(Body(req), "hello");
	curz_req_destroy(&req);
}

// Many threads hand over, wait, detach and mark at once against replies of random delay.
TEST_F(Engine, ThreadsExecWaitDetachMark)
{
	srv_.Fallback([](const Request &r) {
		int ms = std::stoi(r.Path().substr(1));
		return Reply().Delay(ms).Status(200, "OK", {}, r.Path());
	});
	Start([](struct params *p) { p->zmod_http_threads = 3; });
	constexpr int kThreads = 16, kRounds = 12;
	std::atomic<int> handed{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++) {
		threads.emplace_back([&, t] {
			std::mt19937 rng(static_cast<unsigned>(t));
			for (int i = 0; i < kRounds; i++) {
				int ms = static_cast<int>(rng() % 20);
				curz_req *req = curz_req_new(t % 4, nullptr);
				std::string url = srv_.Url("/" + std::to_string(ms));
				curl_easy_setopt(req->easy, CURLOPT_URL, url.c_str());
				curz_task *task = nullptr;
				unsigned how = rng() % 4;
				if (curz_engine_exec(&req, how == 3 ? nullptr : &task,
						     static_cast<int>(rng() % 2), 0) != nullptr) {
					curz_req_destroy(&req);
					continue;
				}
				handed++;
				std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 15));
				if (how == 0) {
					curz_req *done = curz_engine_wait(&task, -1);
					EXPECT_EQ(done->cc, CURLE_OK);
					EXPECT_EQ(Body(done), "/" + std::to_string(ms));
					curz_req_destroy(&done);
				} else if (how == 1) {
					curz_engine_detach(&task);
				} else if (how == 2) {
					curz_engine_mark_async(task);
					curz_engine_detach(&task);
				}
			}
		});
	}
	for (std::thread &t : threads)
		t.join();
	ASSERT_TRUE(Settled(static_cast<uint64_t>(handed.load())));
	EXPECT_EQ(Counter(curz_zsc->handle_requests), static_cast<uint64_t>(handed.load()));
	EXPECT_EQ(Counter(curz_zsc->handle_internal_error), 0u);
	for (int id = 0; id < 4; id++)
		ExpectIdle(id);
}

}  // namespace
