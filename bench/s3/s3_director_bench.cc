// resolve() of the s3 director as a backend fetch uses it: the first choice and two
// retries, over 3 and 32 backends, unsigned and signed, on 1 and 8 threads, beside a
// floor doing the least such a choice needs (a read lock, a copy of the backend array,
// a modulo pick per try) plus, when signed, a raw OpenSSL loop per try over the same
// canonical text. Goals: at most 1.5 times the floor unsigned, 1.2 times signed.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_results.h"
#include "s3_director_fixture.h"
#include "s3_raw_sign.h"

namespace {

using s3_test::DirectorSetup;
using s3_test::DirEnv;

const unsigned kTries = 3;  // the first choice and two retries
const char kHost3[] = "three.example";
const char kHost32[] = "many.example";

std::vector<std::string> Addresses(int n)
{
	std::vector<std::string> out;
	for (int i = 1; i <= n; i++)
		out.push_back("192.0.2." + std::to_string(i));
	return out;
}

// Directors: 0 and 1 unsigned (3, 32 backends), 2 and 3 signed.
DirEnv &TheEnv()
{
	static DirEnv *env = [] {
		zt::host::SetResolverTable({{kHost3, Addresses(3)}, {kHost32, Addresses(32)}});
		std::vector<DirectorSetup> setups;
		for (int keyed = 0; keyed < 2; keyed++)
			for (const char *host : {kHost3, kHost32}) {
				DirectorSetup s;
				s.name = std::string(keyed ? "signed" : "plain") +
					 (host == kHost3 ? "3" : "32");
				s.endpoint = host;
				s.bucket = "bucket";
				if (keyed) {
					s.key = s3_test::kKey;
					s.key_id = s3_test::kKeyId;
				}
				setups.push_back(s);
			}
		auto *e = new DirEnv(setups);
		if (e->Load() != 0)
			abort();
		return e;
	}();
	return *env;
}

void Prepare(zt::host::Fetch &f)
{
	f.bereq().SetFirstLine("GET /bucket/key?list-type=2&prefix=a%2Fb HTTP/1.1");
	for (int i = 0; i < 6; i++)
		f.bereq().Add("x-amz-meta-" + std::to_string(i) + ": value " + std::to_string(i));
	f.busyobj()->req_body_status = REQ_BODY_NONE;
}

void FetchOnly(benchmark::State &state)
{
	for (auto _ : state) {
		zt::host::Fetch f(ZCL_MET_BACKEND_FETCH, nullptr, zt::host::Task::kDefaultWorkspace,
				  &TheEnv().prog());
		Prepare(f);
		benchmark::DoNotOptimize(f.ctx());
	}
	state.SetItemsProcessed(state.iterations());
}

// A fetch per iteration resolving kTries times: FetchOnly is subtracted for the ratios.
void ResolveAndFetch(benchmark::State &state, size_t director)
{
	const struct director *rec = TheEnv().Record(director);
	int failed = 0;
	for (auto _ : state) {
		zt::host::Fetch f(ZCL_MET_BACKEND_FETCH, nullptr, zt::host::Task::kDefaultWorkspace,
				  &TheEnv().prog());
		Prepare(f);
		for (unsigned r = 0; r < kTries; r++) {
			f.busyobj()->retries = r;
			failed += rec->resolve(rec, f.worker(), f.busyobj()) == nullptr;
		}
	}
	state.SetItemsProcessed(state.iterations());
	if (failed)
		state.SkipWithError("a choice failed");
}

// The floor of a choice: the task's copy under a read lock, then a pick per try.
pthread_rwlock_t floor_lock = PTHREAD_RWLOCK_INITIALIZER;
std::vector<const void *> floor_list[2] = {std::vector<const void *>(3, &floor_lock),
					   std::vector<const void *>(32, &floor_lock)};

void FloorLoop(benchmark::State &state, int which)
{
	const std::vector<const void *> &list = floor_list[which];
	uint32_t pos = 12345;
	for (auto _ : state) {
		pthread_rwlock_rdlock(&floor_lock);
		const uint32_t len = static_cast<uint32_t>(list.size());
		auto *copy = static_cast<const void **>(malloc(len * sizeof(void *)));
		for (uint32_t i = 0; i < len; i++)
			copy[i] = list[i];
		pthread_rwlock_unlock(&floor_lock);
		for (uint32_t r = 0; r < kTries; r++)
			benchmark::DoNotOptimize(copy[(r + pos) % len]);
		pos = pos * 1103515245u + 12345u;
		free(copy);
	}
	state.SetItemsProcessed(state.iterations());
}

// The canonical text a signed choice hashes (test mode's record of it).
std::string CanonicalText()
{
	zt::host::ScopedParams mode(s3_test::SetTestMode);
	zt::host::Fetch f(ZCL_MET_BACKEND_FETCH, nullptr, zt::host::Task::kDefaultWorkspace,
			  &TheEnv().prog());
	Prepare(f);
	const struct director *rec = TheEnv().Record(2);
	if (rec->resolve(rec, f.worker(), f.busyobj()) == nullptr)
		abort();
	for (const auto &r : f.log())
		if (r.text.rfind("creq_hash: creq <<EOF\n", 0) == 0)
			return r.text.substr(22, r.text.size() - 22 - 4);
	abort();
}

void RawSignLoop(benchmark::State &state)
{
	static const std::string canonical = CanonicalText();
	EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(s3_bench::Mac());
	for (auto _ : state)
		benchmark::DoNotOptimize(s3_bench::Signature(ctx, canonical, s3_test::kKey,
							     "20230101T120101Z", "us-east-1"));
	EVP_MAC_CTX_free(ctx);
	state.SetItemsProcessed(state.iterations());
}

}  // namespace

int main(int argc, char **argv)
{
	TheEnv();
	CanonicalText();
	const char *names[] = {"resolve_plain3", "resolve_plain32", "resolve_signed3",
			       "resolve_signed32"};
	for (int threads : {1, 8}) {
		benchmark::RegisterBenchmark("fetch_only", FetchOnly)
		    ->Threads(threads)
		    ->UseRealTime();
		benchmark::RegisterBenchmark("floor3", [](benchmark::State &s) { FloorLoop(s, 0); })
		    ->Threads(threads)
		    ->UseRealTime();
		benchmark::RegisterBenchmark("floor32",
					     [](benchmark::State &s) { FloorLoop(s, 1); })
		    ->Threads(threads)
		    ->UseRealTime();
		benchmark::RegisterBenchmark("raw_sign", RawSignLoop)
		    ->Threads(threads)
		    ->UseRealTime();
		for (size_t d = 0; d < 4; d++)
			benchmark::RegisterBenchmark(
			    names[d], [d](benchmark::State &s) { ResolveAndFetch(s, d); })
			    ->Threads(threads)
			    ->UseRealTime();
	}
	zt_bench::ResultsReporter reporter;
	return zt_bench::RunAndPrintRatios(argc, argv, reporter, [&reporter, &names] {
		auto t = [&](const std::string &name, int threads) {
			const double ips =
			    reporter.Counter(name + "/real_time/threads:" + std::to_string(threads),
					     "items_per_second");
			return ips > 0 ? 1 / ips : 0;
		};
		std::printf("\nRatios (a fetch's three choices over the floor's; goals: unsigned "
			    "<= 1.5, signed <= 1.2):\n");
		for (int threads : {1, 8}) {
			const double fetch = t("fetch_only", threads);
			const double sign = t("raw_sign", threads) * kTries;
			for (size_t d = 0; d < 4; d++) {
				const bool many = d % 2 == 1, keyed = d >= 2;
				const double floor =
				    t(many ? "floor32" : "floor3", threads) + (keyed ? sign : 0);
				const double ours = t(names[d], threads) - fetch;
				std::printf("  %-17s threads %d: %.2f\n", names[d], threads,
					    floor > 0 ? ours / floor : 0);
				zt_bench::PrintRatioLine(std::string(names[d]) + "/" +
							     std::to_string(threads),
							 floor > 0 ? ours / floor : 0);
			}
		}
	});
}
