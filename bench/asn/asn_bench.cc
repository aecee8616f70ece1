// The asn module's lookups beside libmaxminddb's on the same 500,000 ranges: the table
// is loaded once (its load time printed), the database built once by the MaxMind DB
// writer, then both answer the same random addresses.
#include <benchmark/benchmark.h>
#include <maxminddb.h>
#include <netdb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_results.h"
#include "range_table.h"
#include "temp_dir.h"
#include "zmod_asn_if.h"
#include "zt_host.h"

namespace {

// Setup writes one set of ranges to a text table, which the module loads and from which the
// MaxMind writer makes its database, so both sides index the same data. It then draws the probe
// addresses and keeps each in the two forms the lookups take. Both benchmark functions read all of
// this through the global fx, so Setup has to finish before any of them runs. After the run main
// divides the two lookup rates.
constexpr int kRangesPerFamily = 250000;
// Must stay a power of two: the lookups wrap their index with & (kProbes - 1), so 65535 is
// followed by 0.
constexpr int kProbes = 1 << 16;

// ips[i] and sockaddrs[i] hold the same address, so both benchmarks walk the same sequence.
struct Fixture {
	std::unique_ptr<zt::host::Module> module;
	td_asn_init_asn *asn = nullptr;
	struct zmod_asn_init *obj = nullptr;
	MMDB_s db;
	std::vector<ZCL_IP> ips;
	std::vector<struct sockaddr_storage> sockaddrs;
};

Fixture *fx;

void Setup(const std::string &dir)
{
	fx = new Fixture;
	std::string error;
	fx->module = zt::host::Module::Load(ZT_MODULE_ASN, "asn", &error);
	if (!fx->module) {
		fprintf(stderr, "%s\n", error.c_str());
		exit(1);
	}
	fx->asn = fx->module->Fn<td_asn_init_asn>("init_asn");
	const auto ranges = asn_test::DisjointRanges(kRangesPerFamily, 500000);
	const std::string table = dir + "/ranges.txt", db = dir + "/ranges.mmdb";
	{
		// The inner scope closes and flushes the file before the module reads it.
		std::ofstream out(table);
		for (const auto &r : ranges)
			out << asn_test::TableLine(r);
	}
	{
		zt::host::Task task(ZCL_MET_INIT);
		const auto start = std::chrono::steady_clock::now();
		fx->module->Fn<td_asn_init__init>("init__init")(task.ctx(), &fx->obj, "ranges",
								table.c_str());
		const double s =
		    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
		printf("asn table load: %d ranges in %.3f s\n", 2 * kRangesPerFamily, s);
		if (task.failed())
			exit(1);
	}
	const auto start = std::chrono::steady_clock::now();
	// The database is opened only if the writer exited with 0, since || stops at the first
	// failure.
	if (std::system(("perl " ASN_MMDB_WRITER " " + table + " " + db).c_str()) != 0 ||
	    MMDB_open(db.c_str(), MMDB_MODE_MMAP, &fx->db) != MMDB_SUCCESS)
		exit(1);
	printf("MaxMind DB written in %.1f s\n",
	       std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
	std::mt19937 rng(7);
	const uint32_t last = ranges.back().high;
	// Even probes are IPv4 and odd ones IPv6. The last range must end above 0x01000000, or the
	// modulus would be zero or wrap.
	for (int i = 0; i < kProbes; i++) {
		const std::string text = asn_test::AddressText(
		    i % 2 ? AF_INET6 : AF_INET, 0x01000000 + rng() % (last - 0x01000000));
		fx->ips.push_back(zt::host::Ip(text));
		struct addrinfo hints = {}, *res = nullptr;
		// The text is only parsed as a numeric address; no name lookup takes place.
		hints.ai_flags = AI_NUMERICHOST;
		if (getaddrinfo(text.c_str(), nullptr, &hints, &res) != 0)
			exit(1);
		struct sockaddr_storage ss = {};
		memcpy(&ss, res->ai_addr, res->ai_addrlen);
		freeaddrinfo(res);
		fx->sockaddrs.push_back(ss);
	}
}

void Module(benchmark::State &state)
{
	zt::host::Task task(ZCL_MET_RECV);
	ZRT_CTX ctx = task.ctx();
	size_t i = 0, found = 0;
	// Adding up the hits gives the calls a used result, so the compiler can't drop them.
	for (auto _ : state)
		found += fx->asn(ctx, fx->obj, fx->ips[i++ & (kProbes - 1)]) != nullptr;
	benchmark::DoNotOptimize(found);
	state.counters["lookups"] = benchmark::Counter(static_cast<double>(state.iterations()),
						       benchmark::Counter::kIsRate);
}

void Libmaxminddb(benchmark::State &state)
{
	size_t i = 0, found = 0;
	for (auto _ : state) {
		int error = 0;
		const auto &ss = fx->sockaddrs[i++ & (kProbes - 1)];
		MMDB_lookup_result_s r = MMDB_lookup_sockaddr(
		    &fx->db, reinterpret_cast<const struct sockaddr *>(&ss), &error);
		found += r.found_entry;
	}
	benchmark::DoNotOptimize(found);
	state.counters["lookups"] = benchmark::Counter(static_cast<double>(state.iterations()),
						       benchmark::Counter::kIsRate);
}

}  // namespace

int main(int argc, char **argv)
{
	zt::testing::TempDir dir("asn-bench");
	Setup(dir.path());
	benchmark::RegisterBenchmark("lookup/module", Module);
	benchmark::RegisterBenchmark("lookup/libmaxminddb", Libmaxminddb);
	zt_bench::ResultsReporter reporter;
	return zt_bench::RunAndPrintRatios(argc, argv, reporter, [&] {
		const double ours = reporter.Counter("lookup/module", "lookups");
		const double peer = reporter.Counter("lookup/libmaxminddb", "lookups");
		// The peer's rate is 0 when the command line filtered it out; the test avoids dividing by
		// it.
		if (peer > 0)
			printf("asn lookups: %.0f/s, libmaxminddb %.0f/s, ratio %.2f (goal 0.70)\n",
			       ours, peer, ours / peer);
		if (peer > 0)
			zt_bench::PrintRatioLine("lookup", ours / peer);
	});
}
