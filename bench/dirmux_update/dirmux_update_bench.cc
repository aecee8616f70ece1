// One update of a subscribed director with 1,000 records, to the swap: all PRESENT, then
// 10% UPDATED (those backends deleted and made anew). The baseline builds the same array
// from the same list through an unordered_map by hash and makes the same host calls,
// without the director's names, log lines and lock.
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_results.h"
#include "dirmux.h"
#include "synthetic_list.h"
#include "zt_host.h"

namespace {

using dmtest::Rec;
using dmtest::SyntheticList;

// Times the rebuild of a backend array from an update list, through dirmux_tag_update and through
// a hand-written loop. Records makes the input and SyntheticList turns it into the list both sides
// read. Each side is first filled from a NEW list and then gets one PRESENT list again and again;
// the benchmark argument sets how often a record in it is UPDATED.
constexpr unsigned kRecords = 1000;

// The records keep c_str() pointers into these strings, so main fills the vector before any
// benchmark and it must not change afterwards.
std::vector<std::string> addresses;

std::vector<Rec> Records(enum endpoint_info_state state, unsigned updated_every)
{
	std::vector<Rec> recs;
	for (unsigned i = 0; i < kRecords; i++) {
		Rec r{i + 256, state, addresses[i].c_str()};
		// A step of 10 marks records 0, 10, up to 990, which is 100 of 1,000. Zero marks none and
		// is tested first, as it cannot be a divisor.
		if (updated_every != 0 && i % updated_every == 0)
			r.state = ENDPOINT_INFO_UPDATED;
		recs.push_back(r);
	}
	return recs;
}

// The host's records of what was made and logged grow with every update; emptied while
// the clock is stopped.
void Trim(benchmark::State &state, int64_t &n)
{
	// Cleans up on every 64th call only, to keep timer stops rare. The caller owns the count.
	if (++n % 64 != 0)
		return;
	state.PauseTiming();
	zt::host::ClearBackendRecords();
	zt::host::ClearGlobalLog();
	state.ResumeTiming();
}

struct Director {
	zt::host::Program program{"bench"};
	struct zmod_dirmux_director *d = nullptr;
	Director()
	{
		// The load event comes before the director is made, and the destructor mirrors it: fini
		// first, then discard.
		dirmux_store_event(ZCL_EVENT_LOAD);
		zt::host::Task init(ZCL_MET_INIT, zt::host::Task::kDefaultWorkspace, &program);
		zmod_director__init(init.ctx(), &d, "d", zmod_enum_hash);
		d->tag = strdup("BENCH:list");
		d->zcl = program.zcl();
		// This first update gives the director its backends, so the timed lists find them already
		// there.
		SyntheticList first(Records(ENDPOINT_INFO_NEW, 0));
		dirmux_tag_update(first.list(), first.hints(), d);
	}
	~Director()
	{
		zmod_director__fini(&d);
		dirmux_store_event(ZCL_EVENT_DISCARD);
		zt::host::ClearBackendRecords();
		zt::host::ClearGlobalLog();
	}
};

void BM_TagUpdate(benchmark::State &state)
{
	Director dir;
	SyntheticList list(Records(ENDPOINT_INFO_PRESENT, static_cast<unsigned>(state.range(0))));
	int64_t n = 0;
	for (auto _ : state) {
		dirmux_tag_update(list.list(), list.hints(), dir.d);
		Trim(state, n);
	}
}

// The key is already a hash, so its first bytes serve as the bucket hash. It must point to at
// least sizeof(size_t) readable bytes.
struct Key {
	size_t operator()(const uint8_t *h) const
	{
		size_t v;
		memcpy(&v, h, sizeof v);
		return v;
	}
};
// Compares the 32 bytes pointed to; the default would compare addresses, and the list's hashes lie
// elsewhere than the array's.
struct Eq {
	bool operator()(const uint8_t *a, const uint8_t *b) const { return memcmp(a, b, 32) == 0; }
};

// A context with only its magic and zcl set and all else zero, for the calls that make and delete
// backends.
struct zrt_ctx Bare(struct zcl *zcl)
{
	struct zrt_ctx c;
	memset(&c, 0, sizeof c);
	c.magic = ZRT_CTX_MAGIC;
	c.zcl = zcl;
	return c;
}

const struct director *Make(struct zcl *zcl, const struct endpoint_info *info)
{
	struct zrt_backend be;
	memset(&be, 0, sizeof be);
	be.magic = ZRT_BACKEND_MAGIC;
	be.zcl_name = info->addr_a;
	be.ipv4_addr = info->addr_a;
	be.ipv4_suckaddr = info->zsa4;
	const struct zrt_ctx c = Bare(zcl);
	return ZRT_new_backend(&c, &be);
}

void BM_Baseline(benchmark::State &state)
{
	zt::host::Program program{"baseline"};
	std::vector<struct dirmux_dir> cur(kRecords);
	{
		// This list is gone after the block, so the hash bytes are copied into cur and not pointed
		// to.
		SyntheticList first(Records(ENDPOINT_INFO_NEW, 0));
		size_t i = 0;
		struct endpoint_info *info;
		TAILQ_FOREACH(info, &first.list()->head, list)
		{
			cur[i].magic = DIRMUX_DIR_MAGIC;
			cur[i].backend = Make(program.zcl(), info);
			memcpy(cur[i].hash.h8, info->hash, 32);
			i++;
		}
	}
	SyntheticList list(Records(ENDPOINT_INFO_PRESENT, static_cast<unsigned>(state.range(0))));
	const struct zrt_ctx bare = Bare(program.zcl());
	int64_t n = 0;
	for (auto _ : state) {
		std::unordered_map<const uint8_t *, struct dirmux_dir *, Key, Eq> index;
		index.reserve(cur.size());
		// The index points into cur, which is neither resized nor replaced until the swap.
		for (auto &e : cur)
			index.emplace(e.hash.h8, &e);
		std::vector<struct dirmux_dir> fresh(kRecords);
		size_t used = 0;
		struct endpoint_info *info;
		TAILQ_FOREACH(info, &list.list()->head, list)
		{
			// The lookup is not checked: both lists come from the same ids and addresses, so each
			// hash has an entry.
			struct dirmux_dir *old = index.find(info->hash)->second;
			struct dirmux_dir &e = fresh[used++];
			if (info->state == ENDPOINT_INFO_UPDATED) {
				ZRT_delete_backend(&bare, old->backend);
				e.magic = DIRMUX_DIR_MAGIC;
				e.backend = Make(program.zcl(), info);
				memcpy(e.hash.h8, info->hash, 32);
			} else {
				// Copies the backend pointer, so the new entry takes over the backend and the old
				// one must not delete it.
				e = *old;
			}
			e.priority = info->priority;
			e.weight = info->weight;
		}
		// The old array ends up in fresh and goes away with this pass, while its surviving
		// backends live on in cur.
		cur.swap(fresh);
		benchmark::DoNotOptimize(cur.data());
		Trim(state, n);
	}
	for (auto &e : cur)
		ZRT_delete_backend(&bare, e.backend);
	zt::host::ClearBackendRecords();
}

BENCHMARK(BM_TagUpdate)->Arg(0)->Arg(10);
BENCHMARK(BM_Baseline)->Arg(0)->Arg(10);

}  // namespace

int main(int argc, char **argv)
{
	// Blocks of 250 keep the last octet at 249 or less: record 999 becomes 10.1.3.249.
	for (unsigned i = 0; i < kRecords; i++)
		addresses.push_back("10.1." + std::to_string(i / 250) + "." +
				    std::to_string(i % 250));
	benchmark::Initialize(&argc, argv);
	zt_bench::ResultsReporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	for (const char *arg : {"/0", "/10"}) {
		const double dm = reporter.CpuTime(std::string("BM_TagUpdate") + arg);
		const double base = reporter.CpuTime(std::string("BM_Baseline") + arg);
		printf("%s: tag_update %.0f ns, baseline %.0f ns, ratio %.2f (goal <= 1.5)\n",
		       std::string(arg) == "/0" ? "all PRESENT" : "10% UPDATED", dm, base,
		       base > 0 ? dm / base : 0);
		zt_bench::PrintRatioLine(std::string(arg) == "/0" ? "present" : "updated",
					 base > 0 ? dm / base : 0);
	}
	benchmark::Shutdown();
	return 0;
}
