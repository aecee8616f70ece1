// Journal appends (records/s) and decode walks (MB/s) of libdux, each beside a bare loop
// that does the same work by hand: the record head, memcpy of the data and zlib crc32 into
// a shared mapping of a journal file of the same size, wrapping at the same places.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "bench_results.h"
#include "dux/dux.h"

namespace {

constexpr uint64_t kDataSize = 64ull << 20;  // data area of the benchmark journal
constexpr uint32_t kOwner = 1;

void Quiet(void *, dux_msg_e, const char *, ...) {}

// One journal file for the whole run, recreated per benchmark.
struct BenchJournal {
	BenchJournal()
	{
		file = {DUX3JRN_BENCH_DIR, "dux3jrn-bench-%08x.dat", 1};
		(void)dux_jrnfile_unlink(&file);
		jrn = dux_jrnfile_create(Quiet, nullptr, kOwner, &file,
					 kDataSize + (uint64_t)sysconf(_SC_PAGESIZE));
		if (jrn == nullptr)
			abort();
		// Touch every page once, so that neither side pays for the first faults.
		memset(jrn->data, 0, jrn->size);
	}
	~BenchJournal()
	{
		dux_jrnfile_close(&jrn);
		(void)dux_jrnfile_unlink(&file);
	}
	dux_jrnfile_file file;
	dux_jrnfile *jrn;
};

inline void PutBe(uint8_t *p, uint64_t v, int width)
{
	for (int i = width - 1; i >= 0; i--, v >>= 8)
		p[i] = (uint8_t)v;
}

inline uint64_t GetBe(const uint8_t *p, int width)
{
	uint64_t v = 0;
	for (int i = 0; i < width; i++)
		v = v << 8 | p[i];
	return v;
}

// The same bytes a record gets, written by hand.
inline void BareEncode(uint8_t *dst, uint64_t seq, unsigned type, unsigned len, const void *data)
{
	PutBe(dst, seq, 8);
	dst[8] = (uint8_t)type;
	PutBe(dst + 9, len, 2);
	if (data != nullptr)
		memcpy(dst + 11, data, len);
	else
		memset(dst + 11, 0, len);
	PutBe(dst + 11 + len, crc32(0, dst, 11 + len), 4);
}

void BM_Append(benchmark::State &state)
{
	BenchJournal j;
	const unsigned len = (unsigned)state.range(0);
	std::vector<uint8_t> data(len, 0x42);
	uint64_t seq = 0;
	for (auto _ : state) {
		// Everything before seq counts as moved into the database: the journal never fills.
		if (dux_jrnfile_record(j.jrn, &seq, seq, 1, len, data.data()) != 0)
			abort();
	}
	state.SetItemsProcessed(state.iterations());
}

void BM_BareAppend(benchmark::State &state)
{
	BenchJournal j;
	const unsigned len = (unsigned)state.range(0);
	std::vector<uint8_t> data(len, 0x42);
	const uint64_t size = j.jrn->size;
	uint8_t *area = j.jrn->data;
	uint64_t seq = 0;
	for (auto _ : state) {
		uint64_t off = seq % size;
		if (off + len + 30 > size) {
			BareEncode(area + off, seq, 0, (unsigned)(size - off - 15), nullptr);
			seq += size - off;
			off = 0;
		}
		BareEncode(area + off, seq, 1, len, data.data());
		seq += len + 15;
		benchmark::DoNotOptimize(area);
	}
	state.SetItemsProcessed(state.iterations());
}

// Fills the journal with 200-byte records from sequence 0; returns the end.
uint64_t FillBans(dux_jrnfile *jrn)
{
	std::vector<uint8_t> data(200, 0x17);
	uint64_t seq = 0;
	while (dux_jrnfile_record(jrn, &seq, 0, 2, 200, data.data()) == 0) {
	}
	return seq;
}

void BM_DecodeWalk(benchmark::State &state)
{
	BenchJournal j;
	const uint64_t end = FillBans(j.jrn);
	for (auto _ : state) {
		uint64_t seq = 0, n;
		unsigned type, len;
		const uint8_t *data;
		while ((n = dux_jrnfile_decode(j.jrn, seq, &type, &len, &data)) != 0)
			seq += n;
		if (seq != end)
			abort();
		benchmark::DoNotOptimize(data);
	}
	state.SetBytesProcessed((int64_t)(state.iterations() * end));
}

void BM_BareDecodeWalk(benchmark::State &state)
{
	BenchJournal j;
	const uint64_t end = FillBans(j.jrn);
	const uint64_t size = j.jrn->size;
	const uint8_t *area = j.jrn->data;
	for (auto _ : state) {
		uint64_t seq = 0;
		for (;;) {
			const uint64_t off = seq % size;
			if (off + 15 > size)
				break;
			const uint8_t *p = area + off;
			const unsigned len = (unsigned)GetBe(p + 9, 2);
			if (off + 15 + len > size || GetBe(p, 8) != seq ||
			    crc32(0, p, 11 + len) != GetBe(p + 11 + len, 4))
				break;
			seq += 15 + len;
		}
		if (seq != end)
			abort();
	}
	state.SetBytesProcessed((int64_t)(state.iterations() * end));
}

}  // namespace

BENCHMARK(BM_Append)->Arg(20)->Arg(200);
BENCHMARK(BM_BareAppend)->Arg(20)->Arg(200);
BENCHMARK(BM_DecodeWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareDecodeWalk)->Unit(benchmark::kMillisecond);
int main(int argc, char **argv)
{
	zt_bench::ResultsReporter reporter;
	return zt_bench::RunAndPrintRatios(argc, argv, reporter, [&] {
		reporter.ForEachPair("BM_Append/", "BM_BareAppend/", "items_per_second",
				     [](const std::string &rest, double ours, double bare) {
					     std::printf("append %s B: %.0f records/s, bare %.0f, "
							 "ratio %.2f\n",
							 rest.c_str(), ours, bare, ours / bare);
					     zt_bench::PrintRatioLine("append/" + rest,
								      ours / bare);
				     });
		const double walk = reporter.MBps("BM_DecodeWalk"),
			     bare = reporter.MBps("BM_BareDecodeWalk");
		if (bare > 0) {
			std::printf("decode walk: %.1f MB/s, bare %.1f MB/s, ratio %.2f\n", walk,
				    bare, walk / bare);
			zt_bench::PrintRatioLine("decode", walk / bare);
		}
	});
}
