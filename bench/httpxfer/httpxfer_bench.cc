// Small GETs through the engine beside a plain libcurl multi loop on the same server.
// Callers of the engine are threads that hand a request over and wait for it, as host
// workers do; the plain loop keeps as many transfers in one multi handle.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_results.h"
#include "host/params.h"
#include "httpd.h"
#include "httpxfer/curz.h"
#include "zt_host.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kSeconds = 2.0;

struct Result {
	double rps;
	double p50_us, p99_us;
};

// Takes the samples by value because it sorts them. A percentile is the sample at p * size, cut to
// a whole index and held within the list: for 200 samples p99 is index 198. An empty list gives 0.
Result Summarise(std::vector<double> lat, double seconds)
{
	std::sort(lat.begin(), lat.end());
	auto pct = [&](double p) {
		return lat.empty()
			   ? 0
			   : lat[std::min(lat.size() - 1, static_cast<size_t>(p * lat.size()))];
	};
	return {lat.size() / seconds, pct(0.50), pct(0.99)};
}

double Us(Clock::duration d)
{
	return std::chrono::duration<double, std::micro>(d).count();
}

// libcurl takes any other return value than the full byte count as a write error and aborts the
// transfer.
size_t Discard(char *, size_t size, size_t n, void *)
{
	return size * n;
}

Result Engine(const std::string &url, unsigned engines, int inflight)
{
	// Set before the library starts, and declared before xfer so that it outlives it: the engine
	// count holds from start to teardown.
	zt::host::ScopedParams params(
	    [engines](struct params *p) { p->zmod_http_threads = engines; });
	zt::host::HttpXfer xfer(HTTPXFER_LIB_PATH);
	if (!xfer.started()) {
		fprintf(stderr, "httpxfer: %s\n", xfer.error().c_str());
		exit(1);
	}
	// One list per thread, so samples are stored without a lock. They are merged only after the
	// joins.
	std::vector<std::vector<double>> lat(static_cast<size_t>(inflight));
	std::atomic<bool> stop{false};
	std::vector<std::thread> threads;
	const auto t0 = Clock::now();
	for (int i = 0; i < inflight; i++) {
		threads.emplace_back([&, i] {
			while (!stop.load(std::memory_order_relaxed)) {
				curz_req *req = curz_req_new(1, nullptr);
				curl_easy_setopt(req->easy, CURLOPT_URL, url.c_str());
				curz_task *task = nullptr;
				// The latency covers the hand-over and the wait, but not the building of the
				// request.
				const auto start = Clock::now();
				// A refused request is destroyed and a new one tried. It leaves no sample, so it
				// lowers the rate without touching the percentiles.
				if (curz_engine_exec(&req, &task, 0, 0) != nullptr) {
					curz_req_destroy(&req);
					continue;
				}
				req = curz_engine_wait(&task, -1);
				lat[static_cast<size_t>(i)].push_back(Us(Clock::now() - start));
				if (req->cc != CURLE_OK) {
					fprintf(stderr, "httpxfer: %s\n",
						curl_easy_strerror(req->cc));
					exit(1);
				}
				curz_req_destroy(&req);
			}
		});
	}
	std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
	stop = true;
	for (std::thread &t : threads)
		t.join();
	// Includes the time in which the threads finish their last requests, as those are among the
	// samples.
	const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
	std::vector<double> all;
	for (auto &v : lat)
		all.insert(all.end(), v.begin(), v.end());
	return Summarise(std::move(all), seconds);
}

// Keeps inflight transfers going from a single thread: whenever one completes, its handle is put
// straight back for the next request.
Result Plain(const std::string &url, int inflight)
{
	CURLM *multi = curl_multi_init();
	// As large as the highest number in flight that main asks for, so idle connections can be kept
	// for reuse.
	curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 64L);
	std::vector<CURL *> easy(static_cast<size_t>(inflight));
	std::vector<Clock::time_point> started(easy.size());
	auto add = [&](size_t i) {
		curl_easy_setopt(easy[i], CURLOPT_URL, url.c_str());
		curl_easy_setopt(easy[i], CURLOPT_WRITEFUNCTION, Discard);
		// The private pointer carries the index itself, not an address. It leads from a completed
		// handle back to its start time.
		curl_easy_setopt(easy[i], CURLOPT_PRIVATE, reinterpret_cast<char *>(i));
		curl_easy_setopt(easy[i], CURLOPT_NOSIGNAL, 1L);
		started[i] = Clock::now();
		curl_multi_add_handle(multi, easy[i]);
	};
	for (size_t i = 0; i < easy.size(); i++) {
		easy[i] = curl_easy_init();
		add(i);
	}
	std::vector<double> lat;
	const auto t0 = Clock::now();
	const auto end = t0 + std::chrono::duration_cast<Clock::duration>(
				  std::chrono::duration<double>(kSeconds));
	while (Clock::now() < end) {
		int running;
		curl_multi_perform(multi, &running);
		CURLMsg *msg;
		int queued;
		while ((msg = curl_multi_info_read(multi, &queued)) != nullptr) {
			char *priv;
			curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
			size_t i = reinterpret_cast<size_t>(priv);
			// The index has been read by now: msg is no longer valid once its handle is removed,
			// and the handle must leave the multi before it can be added again.
			lat.push_back(Us(Clock::now() - started[i]));
			curl_multi_remove_handle(multi, msg->easy_handle);
			add(i);
		}
		// Sleeps until a socket is ready or 100 ms have passed, instead of spinning.
		curl_multi_wait(multi, nullptr, 0, 100, nullptr);
	}
	// Read before the clean-up, so tearing down the handles is not charged to the transfers.
	const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
	// Each easy handle leaves the multi before it is freed, and the multi goes last.
	for (CURL *e : easy) {
		curl_multi_remove_handle(multi, e);
		curl_easy_cleanup(e);
	}
	curl_multi_cleanup(multi);
	return Summarise(std::move(lat), seconds);
}

void Print(const char *what, int inflight, const Result &r)
{
	printf("%-22s in flight %2d: %9.0f req/s  p50 %8.1f us  p99 %8.1f us\n", what, inflight,
	       r.rps, r.p50_us, r.p99_us);
}

}  // namespace

int main()
{
	// Done while the process has no other threads, since global initialisation is not thread-safe
	// in every libcurl build.
	curl_global_init(CURL_GLOBAL_ALL);
	zt::httpd::Server srv;
	srv.Fallback([](const zt::httpd::Request &) {
		return zt::httpd::Reply().Status(200, "OK", {}, "ok");
	});
	const std::string url = srv.Url("/small");
	// The server alone, as wrk sees it, bounds what any client can reach.
	std::string cmd = "wrk -t2 -c64 -d2s " + url + " 2>&1";
	// Optional: without wrk the shell's complaint lands in the pipe, no line matches, and nothing
	// is printed.
	if (FILE *p = popen(cmd.c_str(), "r")) {
		char line[256];
		while (fgets(line, sizeof line, p) != nullptr)
			if (strstr(line, "Requests/sec") != nullptr)
				printf("server alone (wrk, 64 connections): %s", line);
		pclose(p);
	}
	for (int inflight : {1, 8, 64}) {
		// One plain run per concurrency serves as the reference for both engine counts.
		Result plain = Plain(url, inflight);
		Print("plain multi loop", inflight, plain);
		for (unsigned engines : {1u, 2u}) {
			Result r = Engine(url, engines, inflight);
			std::string what = "httpxfer " + std::to_string(engines) + " engine" +
					   (engines > 1 ? "s" : "");
			Print(what.c_str(), inflight, r);
			if (inflight == 64)
				printf(
				    "  ratio to the plain loop: req/s %.2f (goal >= 0.8), p99 %.2f "
				    "(goal <= 1.5)\n",
				    r.rps / plain.rps, r.p99_us / plain.p99_us);
			// Ratios are recorded only at 64 in flight, under keys such as 1_engines/rps and
			// 2_engines/p99.
			if (inflight == 64) {
				const std::string key = std::to_string(engines) + "_engines";
				zt_bench::PrintRatioLine(key + "/rps", r.rps / plain.rps);
				zt_bench::PrintRatioLine(key + "/p99", r.p99_us / plain.p99_us);
			}
		}
	}
	srv.Stop();
	curl_global_cleanup();
	return 0;
}
