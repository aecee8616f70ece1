// resolve() against dnsmasq beside c-ares asking the same PTR, then A and AAAA; the
// median time of one confirmation each.
#include <arpa/inet.h>
#include <netdb.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ares_loop.h"
#include "bench_results.h"
#include "dns/dns_env.h"
#include "host/zcl.h"
#include "host/zsa.h"
#include "zmod_resolver_if.h"
#include "zt_host.h"

namespace {

// Times one confirmed reverse lookup, address to name and back to the same address, through the
// module and through c-ares. StartDnsmasq must succeed first: it sets the hosts and nsswitch
// files, starts the server and polls it with Resolve until an answer is confirmed. Timed then
// collects the duration of each successful lookup, and ReportMedian turns them into the p50_us
// counter that main reads back by benchmark name. The server stays up in the global dnsmasq until
// main resets it after the runs.
constexpr const char *kAddress = "192.0.2.40";

const zt::host::Module &Resolver()
{
	return zt::host::Module::LoadOnce(ZT_MODULE_RESOLVER, "resolver");
}

// The caller owns the result and releases it with free.
struct suckaddr *Client()
{
	struct sockaddr_in s4;
	memset(&s4, 0, sizeof s4);
	s4.sin_family = AF_INET;
	inet_pton(AF_INET, kAddress, &s4.sin_addr);
	return ZSA_Malloc(&s4, sizeof s4);
}

bool Resolve(const struct suckaddr *ip)
{
	// Each call makes its own task and takes the slot from it, so this setup is part of the
	// measured time.
	zt::host::Task task(ZCL_MET_RECV);
	static const char key = 0;
	zmod_resolve_arg a = {};
	a.priv_task = task.Slot(&key);
	a.valid_ip = 1;
	a.ip = ip;
	return Resolver().Fn<td_resolver_resolve>("resolve")(task.ctx(), &a) != 0;
}

std::unique_ptr<zt::testing::dns::Dnsmasq> dnsmasq;

bool StartDnsmasq()
{
	namespace env = zt::testing::dns;
	if (!env::Dnsmasq::Problem().empty())
		return false;
	env::SetHostsFile("127.0.0.1 localhost\n");
	env::SetNsswitchFile("hosts: files dns\n");
	dnsmasq = std::make_unique<env::Dnsmasq>(std::vector<std::string>{
	    "--local=/rsv.bench/", "--local=/2.0.192.in-addr.arpa/", "--cache-size=0",
	    "--host-record=web.rsv.bench,192.0.2.40,2001:db8::40"});
	struct suckaddr *ip = Client();
	// The server may not answer at once: up to 100 tries, with 50 ms pauses that add up to 5 s.
	for (int i = 0; i < 100; i++) {
		if (Resolve(ip)) {
			free(ip);
			return true;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
	free(ip);
	return false;
}

void ReportMedian(benchmark::State &state, std::vector<double> &us)
{
	if (us.empty())
		return;
	std::sort(us.begin(), us.end());
	// With 300 samples this is index 150, the upper of the two middle values.
	state.counters["p50_us"] = us[us.size() / 2];
}

template <class F>
void Timed(benchmark::State &state, F &&one)
{
	std::vector<double> us;
	for (auto _ : state) {
		const auto t0 = std::chrono::steady_clock::now();
		if (!one()) {
			state.SkipWithError("lookup did not confirm");
			break;
		}
		us.push_back(
		    std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
			.count());
	}
	ReportMedian(state, us);
}

void BM_ResolverResolve(benchmark::State &state)
{
	struct suckaddr *ip = Client();
	Timed(state, [&] { return Resolve(ip); });
	free(ip);
}

struct AresRun {
	bool done = false;
	bool ok = false;
	std::string name;
};

void PtrDone(void *arg, int status, int, struct hostent *host)
{
	auto *r = static_cast<AresRun *>(arg);
	// Set on failure too, since the poll loop waits for this flag alone. The name is copied below
	// because c-ares frees host after the callback.
	r->done = true;
	r->ok = status == ARES_SUCCESS && host != nullptr && host->h_name != nullptr;
	if (r->ok)
		r->name = host->h_name;
}

void AddrDone(void *arg, int status, int, struct ares_addrinfo *res)
{
	auto *r = static_cast<AresRun *>(arg);
	r->done = true;
	r->ok = false;
	if (status == ARES_SUCCESS && res != nullptr) {
		for (const auto *n = res->nodes; n != nullptr; n = n->ai_next) {
			if (n->ai_family != AF_INET)
				continue;
			const auto *s4 = reinterpret_cast<const struct sockaddr_in *>(n->ai_addr);
			char text[INET_ADDRSTRLEN];
			inet_ntop(AF_INET, &s4->sin_addr, text, sizeof text);
			if (strcmp(text, kAddress) == 0)
				r->ok = true;
		}
	}
	// The callback owns the result list and has to free it.
	ares_freeaddrinfo(res);
}

void BM_CaresPtrThenAddresses(benchmark::State &state)
{
	ares_library_init(ARES_LIB_INIT_ALL);
	ares_channel channel = zt_bench::AresLoopbackChannel();
	struct in_addr addr;
	inet_pton(AF_INET, kAddress, &addr);
	Timed(state, [&] {
		// PtrDone writes through a pointer to this local, so polling must go on until done is set,
		// before ptr leaves scope.
		AresRun ptr;
		ares_gethostbyaddr(channel, &addr, sizeof addr, AF_INET, PtrDone, &ptr);
		while (!ptr.done)
			zt_bench::AresPollOnce(channel);
		if (!ptr.ok)
			return false;
		AresRun fwd;
		struct ares_addrinfo_hints hints;
		memset(&hints, 0, sizeof hints);
		hints.ai_family = AF_UNSPEC;
		ares_getaddrinfo(channel, ptr.name.c_str(), nullptr, &hints, AddrDone, &fwd);
		while (!fwd.done)
			zt_bench::AresPollOnce(channel);
		return fwd.ok;
	});
	ares_destroy(channel);
	ares_library_cleanup();
}

// The fixed count and UseRealTime become part of the benchmark name; the /iterations:300/real_time
// strings in main must change with them.
BENCHMARK(BM_ResolverResolve)->UseRealTime()->Iterations(300);
BENCHMARK(BM_CaresPtrThenAddresses)->UseRealTime()->Iterations(300);

}  // namespace

int main(int argc, char **argv)
{
	if (!StartDnsmasq()) {
		fprintf(stderr, "resolver_bench: needs the DNS namespace and dnsmasq\n");
		return 1;
	}
	zt_bench::ResultsReporter reporter;
	const int rc = zt_bench::RunAndPrintRatios(argc, argv, reporter, [&] {
		const double ours =
		    reporter.Counter("BM_ResolverResolve/iterations:300/real_time", "p50_us");
		const double cares =
		    reporter.Counter("BM_CaresPtrThenAddresses/iterations:300/real_time", "p50_us");
		if (ours > 0 && cares > 0) {
			printf("resolve p50 / c-ares p50: %.2f (goal <= 1.5)\n", ours / cares);
			zt_bench::PrintRatioLine("p50", ours / cares);
		}
	});
	dnsmasq.reset();
	return rc;
}
