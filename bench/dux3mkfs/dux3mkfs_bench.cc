// Creation and replay throughput of DUX3:
//  - mkfs.dux laying out one book of 16 stores of 1 GiB (with its open test) beside
//    `fallocate -l 1G` of the same 16 files, both run as processes;
//  - dux_journal_play of 100k TTLCHG records in one transaction beside a raw loop of
//    mdb_get, copy, change and mdb_put over the same objects in one transaction.
// The figures mean little on a loaded machine; the ratios at the end are what to read.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <lmdb.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_results.h"
#include "db_int.h"
#include "env_fixture.h"

// posix_spawnp() takes the environment as an argument; handing it this one gives the child
// processes the environment of the benchmark itself.
extern char **environ;

namespace {

constexpr unsigned kStores = 16;
// Both the number of objects created and the number of records in a batch, so a batch changes each
// object exactly once.
constexpr uint64_t kRecords = 100000;

// Runs a program found through PATH and waits for it. Returns its exit status, or -1 if it could
// not be started or was ended by a signal. args must hold at least the program's name.
int Spawn(const std::vector<std::string> &args)
{
	std::vector<char *> argv;
	// The pointers lead into the strings of args, which outlive the child's start; the cast only
	// satisfies the char * in the signature.
	for (const std::string &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	// Only standard output is dropped; error messages still reach the terminal.
	posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
	pid_t pid;
	if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
		return -1;
	posix_spawn_file_actions_destroy(&fa);
	int status = 0;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Layout {
	// Must stay ahead of conf, whose initializer already asks it for a path.
	duxtest::TempDir tmp{"dux3mkfs_bench"};
	std::string conf = tmp.file("dux.conf");
	Layout()
	{
		std::string t = "env = { id = \"e\"; books = ( { id = \"b\"; directory = \"" +
				tmp.file("book") + "\"; database_size = \"64M\"; stores = ( ";
		for (unsigned s = 0; s < kStores; s++)
			t += std::string(s ? ", " : "") + "{ id = \"s" + std::to_string(s) +
			     "\"; filename = \"" + Store(s) + "\"; size = \"1G\"; }";
		// The temporary stream is destroyed at the end of this statement, so the file is flushed
		// and closed before a child process reads it.
		std::ofstream(conf) << t << " ); } ); };";
	}
	std::string Store(unsigned s) const { return tmp.file("store" + std::to_string(s)); }
	// Called before every pass, so that both contenders create their files anew, and once after
	// the last. Files that do not exist yet are no error.
	void ClearStores()
	{
		for (unsigned s = 0; s < kStores; s++)
			unlink(Store(s).c_str());
		(void)Spawn({"rm", "-rf", tmp.file("book")});
	}
};

void BM_MkfsDux16x1G(benchmark::State &state)
{
	Layout l;
	for (auto _ : state) {
		state.PauseTiming();
		l.ClearStores();
		state.ResumeTiming();
		if (Spawn({MKFS_DUX, "-c", l.conf}) != 0)
			state.SkipWithError("mkfs.dux failed");
	}
	l.ClearStores();
	state.SetBytesProcessed(state.iterations() * kStores * (int64_t{1} << 30));
}

void BM_Fallocate16x1G(benchmark::State &state)
{
	Layout l;
	for (auto _ : state) {
		state.PauseTiming();
		l.ClearStores();
		state.ResumeTiming();
		// Sixteen processes one after the other, where mkfs.dux is a single one: the peer's time
		// includes sixteen process starts.
		for (unsigned s = 0; s < kStores; s++)
			if (Spawn({"fallocate", "-l", "1G", l.Store(s)}) != 0)
				state.SkipWithError("fallocate failed");
	}
	l.ClearStores();
	state.SetBytesProcessed(state.iterations() * kStores * (int64_t{1} << 30));
}

// One store of kRecords objects with a journal that holds kRecords TTLCHG records.
struct ReplayEnv {
	duxtest::TempDir tmp{"dux3replay_bench"};
	// Declared after tmp and therefore destroyed before it: the environment goes first, then the
	// directory it lives in.
	std::unique_ptr<duxtest::DiskEnv> e;
	// Journal position handed by address to each append; kept here so that a batch continues where
	// the last one ended.
	uint64_t seq = 0;
	// Shared by both benchmarks and raised by one for each batch or raw pass, so every pass writes
	// a value the objects do not hold yet.
	float ttl = 0;
	ReplayEnv()
	{
		duxtest::EnvOptions o;
		// Room for one batch: 4 MiB over 100000 records leaves about 41 bytes for each.
		o.journal_size = "4M";
		o.database_size = "512M";
		o.store_size = "1G";
		{
			// The inner scope ends the creating instance before a second one opens the same
			// directory.
			duxtest::DiskEnv fresh(duxtest::EnvConfig(tmp.path(), o));
			fresh.Create();
		}
		e = std::make_unique<duxtest::DiskEnv>(duxtest::EnvConfig(tmp.path(), o));
		e->Open();
		dux_db_ctx ctx;
		dux_db_begin(&ctx, e->book());
		for (uint64_t i = 0; i < kRecords; i++) {
			dux_db_obj obj{};
			dux_db_obj_new(&ctx, e->store(), &obj);
		}
		dux_db_commit(&ctx);
		seq = e->store()->journal_keepseq;
	}
	void Append()
	{
		ttl += 1;
		// Ids count from 1, and the raw loop looks up the same range, aborting if one is missing.
		for (uint64_t id = 1; id <= kRecords; id++)
			if (dux_journal_record_ttlchg(e->store(), &seq, id, ttl, 1, 2) != 0)
				abort();
	}
};

ReplayEnv &TheReplayEnv()
{
	// Built on the first call, ahead of the caller's timed loop, and then used by both benchmarks,
	// so the objects are created only once.
	static ReplayEnv env;
	return env;
}

void BM_JournalPlay100k(benchmark::State &state)
{
	ReplayEnv &r = TheReplayEnv();
	for (auto _ : state) {
		state.PauseTiming();
		// Appending stays outside the clock. Each batch is replayed and committed before the next
		// is written.
		r.Append();
		state.ResumeTiming();
		dux_db_ctx ctx;
		dux_db_begin(&ctx, r.e->book());
		dux_journal_play(&ctx, r.e->store());
		dux_db_commit(&ctx);
	}
	state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_RawGetPut100k(benchmark::State &state)
{
	ReplayEnv &r = TheReplayEnv();
	MDB_env *env = r.e->book()->mdb;
	// The very table the objects of the replay are stored in, reached without the library's own
	// calls.
	const MDB_dbi objects = r.e->store()->dbi[DBI_STORE_OBJECTS];
	for (auto _ : state) {
		r.ttl += 1;
		MDB_txn *txn = nullptr;
		mdb_txn_begin(env, nullptr, 0, &txn);
		for (uint64_t id = 1; id <= kRecords; id++) {
			MDB_val k = {sizeof id, &id}, v;
			if (mdb_get(txn, objects, &k, &v) != 0)
				abort();
			dux_db_obj obj;
			// mdb_get() points into the memory map, which must not be written to and may move with
			// the next put, hence the copy.
			memcpy(&obj, v.mv_data, sizeof obj);
			obj.ttl = r.ttl;
			obj.grace = 1;
			obj.keep = 2;
			v = {sizeof obj, &obj};
			mdb_put(txn, objects, &k, &v, 0);
		}
		mdb_txn_commit(txn);
	}
	state.SetItemsProcessed(state.iterations() * kRecords);
}

// Iterations() and UseRealTime() become part of the benchmark's name, which main() looks up
// literally: changing them here means changing the strings there. Wall-clock time is needed
// because the work happens in child processes.
BENCHMARK(BM_MkfsDux16x1G)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Fallocate16x1G)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_JournalPlay100k)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_RawGetPut100k)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char **argv)
{
	zt_bench::ResultsReporter reporter;
	return zt_bench::RunAndPrintRatios(argc, argv, reporter, [&] {
		auto ratio = [&](const char *what, const char *ours, const char *peer,
				 const char *counter) {
			const double a = reporter.Counter(ours, counter);
			const double b = reporter.Counter(peer, counter);
			// A run left out by a filter gives no positive figure; its pair is then skipped
			// instead of divided by zero.
			if (a > 0 && b > 0) {
				printf("%s: %.2fx the peer's speed (target at least 0.8x)\n", what,
				       a / b);
				zt_bench::PrintRatioLine(ours, a / b);
			}
		};
		ratio("mkfs.dux 16 x 1 GiB beside fallocate",
		      "BM_MkfsDux16x1G/iterations:3/real_time",
		      "BM_Fallocate16x1G/iterations:3/real_time", "bytes_per_second");
		ratio("replay of 100k TTLCHG beside mdb_get + mdb_put",
		      "BM_JournalPlay100k/iterations:20", "BM_RawGetPut100k/iterations:20",
		      "items_per_second");
	});
}
