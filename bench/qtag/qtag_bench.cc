// add_keys over one value of 1,000 keys beside a plain strspn/strcspn split: both hand
// every piece to ZPI_QTAG_AddKey of an index that only counts.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench_results.h"
#include "zmod_qtag_if.h"
#include "zt_host.h"

namespace {

// Compares the key rate of the module's add_keys with a hand-written splitter over the same text.
// Ours and Peer each build the value, attach an object to a fetch, switch key adding to counting,
// and then time the splitting. Both compare the final count with iterations * 1000, so lost or
// extra keys turn the run into an error. main prints ours / peer in keys per second, where above 1
// means the module is faster.
constexpr int kKeys = 1000;
const char kSep[] = ", ";
const char kSlot = 0;

std::string Value()
{
	std::string v;
	// The keys are distinct: product-0, product-7919, up to product-7911081, with no separator
	// before the first.
	for (int i = 0; i < kKeys; i++)
		v += (i ? ", " : "") + std::string("product-") + std::to_string(i * 7919);
	return v;
}

void Ours(benchmark::State &state)
{
	const std::string v = Value();
	auto *add_keys =
	    zt::host::Module::LoadOnce(ZT_MODULE_QTAG, "qtag").Fn<td_qtag_add_keys>("add_keys");
	zt::host::Object obj;
	zt::host::Fetch fetch(ZCL_MET_BACKEND_RESPONSE);
	fetch.SetFetched(&obj);
	struct zmod_priv *slot = fetch.Slot(&kSlot);
	zt::host::QtagCountOnly(true);
	for (auto _ : state)
		add_keys(fetch.ctx(), slot, v.c_str(), kSep);
	if (zt::host::QtagCounted() != static_cast<uint64_t>(state.iterations()) * kKeys)
		state.SkipWithError("keys lost");
	state.SetItemsProcessed(state.iterations() * kKeys);
}

void Peer(benchmark::State &state)
{
	const std::string v = Value();
	zt::host::Object obj;
	zt::host::Fetch fetch(ZCL_MET_BACKEND_RESPONSE);
	fetch.SetFetched(&obj);
	zt::host::QtagCountOnly(true);
	ZRT_CTX ctx = fetch.ctx();
	for (auto _ : state) {
		const char *p = v.c_str();
		for (;;) {
			// kSep is a set of characters here, so a run of commas and spaces counts as one gap
			// and no empty key arises.
			p += strspn(p, kSep);
			if (*p == '\0')
				break;
			const size_t n = strcspn(p, kSep);
			// The key points into v without a copy or a terminating NUL; n bounds it, 9 for
			// product-0.
			struct zmod_priv key = {const_cast<char *>(p), static_cast<long>(n),
						nullptr};
			ZPI_QTAG_AddKey(ctx, &key, 1, nullptr);
			p += n;
		}
	}
	if (zt::host::QtagCounted() != static_cast<uint64_t>(state.iterations()) * kKeys)
		state.SkipWithError("keys lost");
	state.SetItemsProcessed(state.iterations() * kKeys);
}

}  // namespace

int main(int argc, char **argv)
{
	benchmark::RegisterBenchmark("ours/add_keys_1000", Ours);
	benchmark::RegisterBenchmark("peer/add_keys_1000", Peer);
	zt_bench::ResultsReporter reporter;
	return zt_bench::RunAndPrintRatios(argc, argv, reporter, [&] {
		std::printf("\n%-40s %14s %14s %8s\n", "operation", "ours keys/s", "peer keys/s",
			    "ratio");
		reporter.ForEachPair("ours/", "peer/", "items_per_second",
				     [](const std::string &op, double ours, double peer) {
					     std::printf("%-40s %14.0f %14.0f %8.2f (goal 0.80)\n",
							 op.c_str(), ours, peer, ours / peer);
					     zt_bench::PrintRatioLine(op, ours / peer);
				     });
	});
}
