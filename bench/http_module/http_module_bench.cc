// A ZCL task's outgoing request through the http module beside the same request made
// directly through libhttpxfer: 32 threads, each a host worker running one task after
// another, against the scripted server on 127.0.0.1. Requests per second, one run.
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_results.h"
#include "host/host.h"
#include "httpd.h"
#include "httpxfer/curz.h"
#include "zmod_http_if.h"
#include "zt_host.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kSeconds = 2.0;
// Both the number of threads and the number of requests in flight, since each thread waits for its
// request before starting the next.
constexpr int kInFlight = 32;

// Runs `one` on kInFlight threads for kSeconds; requests per second.
double Rate(const std::function<bool()> &one)
{
	std::atomic<bool> stop{false};
	std::atomic<long> done{0};
	std::vector<std::thread> threads;
	const auto t0 = Clock::now();
	for (int i = 0; i < kInFlight; i++)
		threads.emplace_back([&] {
			// The flag is read between requests, so a thread always finishes and counts the one it
			// has begun.
			while (!stop.load(std::memory_order_relaxed)) {
				// One failure ends the whole process, so no rate is ever printed for a run with
				// errors.
				if (!one()) {
					fprintf(stderr, "a request failed\n");
					exit(1);
				}
				done.fetch_add(1, std::memory_order_relaxed);
			}
		});
	std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
	stop = true;
	for (auto &t : threads)
		t.join();
	// The clock is read after the joins, so the requests that finish after the stop are matched by
	// the time they took.
	return done.load() / std::chrono::duration<double>(Clock::now() - t0).count();
}

// Sends the same URL and three headers as ThroughModule, so the difference in rate comes from the
// module and the task around it.
bool Direct(const std::string &url)
{
	curz_req *req = curz_req_new(1, nullptr);
	curl_easy_setopt(req->easy, CURLOPT_URL, url.c_str());
	curz_req_set_reqheader(req, "X-One", "1", 0);
	curz_req_set_reqheader(req, "X-Two", "2", 0);
	curz_req_set_reqheader(req, "X-Three", "3", 0);
	curz_task *task = nullptr;
	// A non-null result means that the request was not taken: it is still the caller's to destroy.
	// Once accepted, it comes back from the wait below.
	if (curz_engine_exec(&req, &task, 0, 0) != nullptr) {
		curz_req_destroy(&req);
		return false;
	}
	req = curz_engine_wait(&task, -1);
	long status = 0;
	curl_easy_getinfo(req->easy, CURLINFO_RESPONSE_CODE, &status);
	const bool ok = req->cc == CURLE_OK && status == 200 && req->resp_body != nullptr;
	curz_req_destroy(&req);
	return ok;
}

// Looks up the functions once per run, not per request. The member m has to stay first, because
// the initialisers after it call m.Fn in declaration order.
struct Calls {
	const zt::host::Module &m;
	td_http_init *init = m.Fn<td_http_init>("init");
	td_http_req_set_url *set_url = m.Fn<td_http_req_set_url>("req_set_url");
	td_http_req_set_header *set_header = m.Fn<td_http_req_set_header>("req_set_header");
	td_http_req_send *send = m.Fn<td_http_req_send>("req_send");
	td_http_resp_wait *wait = m.Fn<td_http_resp_wait>("resp_wait");
	td_http_resp_get_status *status = m.Fn<td_http_resp_get_status>("resp_get_status");
	td_http_resp_get_body *body = m.Fn<td_http_resp_get_body>("resp_get_body");
};

// Creates and ends a whole task for each request, so the cost of a task is part of the module's
// rate.
bool ThroughModule(const Calls &c, const std::string &url)
{
	zt::host::Task task(ZCL_MET_RECV);
	ZRT_CTX ctx = task.ctx();
	struct zmod_priv *slot = task.Slot(&c.m);
	c.init(ctx, slot, 1, c.m.Enum("NONE"), 0);
	c.set_url(ctx, slot, 1, url.c_str());
	c.set_header(ctx, slot, 1, "X-One", "1");
	c.set_header(ctx, slot, 1, "X-Two", "2");
	c.set_header(ctx, slot, 1, "X-Three", "3");
	if (!c.send(ctx, slot, 1, 0))
		return false;
	c.wait(ctx, slot, 1);
	const bool ok = c.status(ctx, slot, 1) == 200 && c.body(ctx, slot, 1) != nullptr;
	task.End();
	// Asked after End, so a failure recorded while the task winds up also counts.
	return ok && !task.failed();
}

}  // namespace

int main()
{
	zt::httpd::Server srv;
	srv.Fallback([](const zt::httpd::Request &) {
		return zt::httpd::Reply().Status(200, "OK", {}, "ok");
	});
	const std::string url = srv.Url("/small");
	double direct, module;
	{
		// Lives only in this block: it must be started before the module is loaded and used, and
		// it is gone before the server is stopped.
		zt::host::HttpXfer xfer(HTTPXFER_LIB_PATH);
		if (!xfer.started()) {
			fprintf(stderr, "httpxfer: %s\n", xfer.error().c_str());
			return 1;
		}
		const Calls calls{zt::host::Module::LoadOnce(ZT_MODULE_HTTP, "http")};
		// The two runs follow one another, so they never compete for the server or the cores.
		direct = Rate([&] { return Direct(url); });
		module = Rate([&] { return ThroughModule(calls, url); });
	}
	printf("libhttpxfer directly, %d in flight: %9.0f req/s\n", kInFlight, direct);
	printf("http module,          %d in flight: %9.0f req/s\n", kInFlight, module);
	printf("  ratio to the direct rate: %.2f (goal >= 0.9)\n", module / direct);
	zt_bench::PrintRatioLine("requests", module / direct);
	srv.Stop();
	return 0;
}
