// Book database throughput: dux_dbro_obj_get and dux_dbro_find_alloc over a store of
// --objects objects (default 1M) from 1 to 8 threads beside mdb_get and mdb_cursor_get
// on the same tables, each thread with its own read-only transaction renewed per batch;
// and object lifecycles (new, expand by one alignment, delete) beside the same puts and
// deletes made directly.
#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <random>
#include <string>

#include "bench_results.h"
#include "db_int.h"
#include "duxbook.h"

namespace {

uint64_t g_objects = 1000000;
constexpr uint64_t kAlign = 4096;
constexpr int kBatch = 1000;  // lookups per snapshot

struct Book {
	duxtest::TempDir tmp{"dux3db_bench"};
	std::unique_ptr<duxtest::TestBook> book;
	Book()
	{
		duxtest::BookOptions o;
		o.store_size = std::to_string((g_objects + 1024) * 2 * kAlign / 1024) + "k";
		o.database_size = "4G";
		book = std::make_unique<duxtest::TestBook>(tmp.path(), o);
		dux_store *s = book->store();
		for (uint64_t done = 0; done < g_objects;) {
			dux_db_ctx ctx;
			dux_db_begin(&ctx, book->book());
			for (int i = 0; i < 10000 && done < g_objects; i++, done++) {
				dux_db_obj obj;
				memset(&obj, 0, sizeof obj);
				dux_db_obj_new(&ctx, s, &obj);
				// Two allocations per object, so the lookup has to pick one.
				dux_db_obj_expand(&ctx, s, obj.objid, kAlign);
				dux_db_obj_expand(&ctx, s, obj.objid, 2 * kAlign);
			}
			dux_db_commit(&ctx);
		}
	}
	dux_store *store() const { return book->store(); }
};

Book &TheBook()
{
	static Book book;
	return book;
}

uint64_t Pick(std::mt19937_64 &rng)
{
	return 1 + rng() % g_objects;
}

// Batches of lookups through one read-only context per thread; `lookup` returns a value
// taken from the record found.
template <class Lookup>
void RunDbro(benchmark::State &state, Lookup lookup)
{
	dux_dbro_ctx ro;
	dux_dbro_init(&ro, TheBook().store());
	std::mt19937_64 rng(state.thread_index());
	uint64_t sum = 0;
	for (auto _ : state) {
		dux_dbro_begin(&ro);
		for (int i = 0; i < kBatch; i++)
			sum += lookup(&ro, rng);
		dux_dbro_end(&ro);
	}
	benchmark::DoNotOptimize(sum);
	dux_dbro_fini(&ro);
	state.SetItemsProcessed(state.iterations() * kBatch);
}

// The same with one raw read-only transaction (and cursor on `table`) per thread.
template <class Lookup>
void RunRaw(benchmark::State &state, dux_e_dbi_store table, Lookup lookup)
{
	dux_store *s = TheBook().store();
	MDB_txn *txn = nullptr;
	mdb_txn_begin(s->book->mdb, nullptr, MDB_RDONLY, &txn);
	MDB_cursor *cur = nullptr;
	mdb_cursor_open(txn, s->dbi[table], &cur);
	mdb_txn_reset(txn);
	std::mt19937_64 rng(state.thread_index());
	uint64_t sum = 0;
	for (auto _ : state) {
		mdb_txn_renew(txn);
		mdb_cursor_renew(txn, cur);
		for (int i = 0; i < kBatch; i++)
			sum += lookup(txn, cur, s, rng);
		mdb_txn_reset(txn);
	}
	benchmark::DoNotOptimize(sum);
	mdb_cursor_close(cur);
	mdb_txn_abort(txn);
	state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_DbroObjGet(benchmark::State &state)
{
	RunDbro(state, [](dux_dbro_ctx *ro, std::mt19937_64 &rng) {
		return dux_dbro_obj_get(ro, Pick(rng))->objid;
	});
}

void BM_RawMdbGet(benchmark::State &state)
{
	RunRaw(state, DBI_STORE_OBJECTS,
	       [](MDB_txn *txn, MDB_cursor *, dux_store *s, std::mt19937_64 &rng) {
		       uint64_t id = Pick(rng);
		       MDB_val k = {8, &id}, v;
		       mdb_get(txn, s->dbi[DBI_STORE_OBJECTS], &k, &v);
		       return static_cast<const dux_db_obj *>(v.mv_data)->objid;
	       });
}

void BM_DbroFindAlloc(benchmark::State &state)
{
	RunDbro(state, [](dux_dbro_ctx *ro, std::mt19937_64 &rng) {
		dux_db_alloc a;
		const uint64_t id = Pick(rng);
		dux_dbro_find_alloc(ro, id, rng() % (2 * kAlign), &a);
		return a.ext.offset;
	});
}

void BM_RawCursorGet(benchmark::State &state)
{
	RunRaw(state, DBI_STORE_ALLOC_OBJOFF,
	       [](MDB_txn *, MDB_cursor *cur, dux_store *, std::mt19937_64 &rng) {
		       const uint64_t id = Pick(rng);
		       dux_db_alloc key = {id, rng() % (2 * kAlign) + 1, {0, 0}};
		       MDB_val k = {sizeof key, &key}, v;
		       if (mdb_cursor_get(cur, &k, &v, MDB_SET_RANGE) == 0)
			       mdb_cursor_get(cur, &k, &v, MDB_PREV);
		       else
			       mdb_cursor_get(cur, &k, &v, MDB_LAST);
		       dux_db_alloc a;
		       memcpy(&a, k.mv_data, sizeof a);
		       return a.ext.offset;
	       });
}

constexpr int kLifecycles = 100;  // per write transaction

void BM_ObjectLifecycle(benchmark::State &state)
{
	dux_store *s = TheBook().store();
	for (auto _ : state) {
		dux_db_ctx ctx;
		dux_db_begin(&ctx, s->book);
		for (int i = 0; i < kLifecycles; i++) {
			dux_db_obj obj;
			memset(&obj, 0, sizeof obj);
			dux_db_obj_new(&ctx, s, &obj);
			dux_db_obj_expand(&ctx, s, obj.objid, kAlign);
			dux_db_obj_delete(&ctx, s, obj.objid);
		}
		dux_db_commit(&ctx);
	}
	state.SetItemsProcessed(state.iterations() * kLifecycles);
}

// The puts and deletes one lifecycle makes, against the same tables: the object, the free
// extent taken (two tables) and its rest put back (two), the allocation in and out (two
// each), the extent returned merged (two out, two in), the object out, and the statistics
// record once per commit.
void BM_RawLifecycle(benchmark::State &state)
{
	dux_store *s = TheBook().store();
	MDB_env *env = s->book->mdb;
	const MDB_dbi *d = s->dbi;
	uint64_t id = UINT64_MAX / 2;
	for (auto _ : state) {
		MDB_txn *txn = nullptr;
		mdb_txn_begin(env, nullptr, 0, &txn);
		// The free extent at the end of the data area.
		MDB_cursor *cur = nullptr;
		mdb_cursor_open(txn, d[DBI_STORE_FREE_SIZE], &cur);
		MDB_val k, v = {0, nullptr};
		mdb_cursor_get(cur, &k, &v, MDB_LAST);
		dux_db_ext free_ext;
		memcpy(&free_ext, k.mv_data, sizeof free_ext);
		mdb_cursor_close(cur);
		for (int i = 0; i < kLifecycles; i++, id++) {
			dux_db_obj obj;
			memset(&obj, 0, sizeof obj);
			obj.objid = id;
			MDB_val ok = {8, &id}, ov = {sizeof obj, &obj}, e = {0, nullptr};
			mdb_put(txn, d[DBI_STORE_OBJECTS], &ok, &ov, MDB_NOOVERWRITE);
			dux_db_ext rest = {free_ext.offset + kAlign, free_ext.size - kAlign};
			MDB_val fk = {sizeof free_ext, &free_ext}, rk = {sizeof rest, &rest};
			mdb_del(txn, d[DBI_STORE_FREE_OFFSET], &fk, nullptr);
			mdb_del(txn, d[DBI_STORE_FREE_SIZE], &fk, nullptr);
			mdb_put(txn, d[DBI_STORE_FREE_OFFSET], &rk, &e, MDB_NOOVERWRITE);
			mdb_put(txn, d[DBI_STORE_FREE_SIZE], &rk, &e, MDB_NOOVERWRITE);
			dux_db_alloc alloc = {id, 0, {free_ext.offset, kAlign}};
			MDB_val ak = {sizeof alloc, &alloc};
			mdb_put(txn, d[DBI_STORE_ALLOC_OBJOFF], &ak, &e, MDB_NOOVERWRITE);
			mdb_put(txn, d[DBI_STORE_ALLOC_OFFSET], &ak, &e, MDB_NOOVERWRITE);
			mdb_del(txn, d[DBI_STORE_ALLOC_OBJOFF], &ak, nullptr);
			mdb_del(txn, d[DBI_STORE_ALLOC_OFFSET], &ak, nullptr);
			mdb_del(txn, d[DBI_STORE_FREE_OFFSET], &rk, nullptr);
			mdb_del(txn, d[DBI_STORE_FREE_SIZE], &rk, nullptr);
			mdb_put(txn, d[DBI_STORE_FREE_OFFSET], &fk, &e, MDB_NOOVERWRITE);
			mdb_put(txn, d[DBI_STORE_FREE_SIZE], &fk, &e, MDB_NOOVERWRITE);
			mdb_del(txn, d[DBI_STORE_OBJECTS], &ok, nullptr);
		}
		MDB_val sk = {10, (void *)"STORESTATS"}, sv;
		mdb_get(txn, d[DBI_STORE_MISC], &sk, &sv);
		dux_db_storestats st;
		memcpy(&st, sv.mv_data, sizeof st);
		sv.mv_data = &st;
		mdb_put(txn, d[DBI_STORE_MISC], &sk, &sv, 0);
		mdb_txn_commit(txn);
	}
	state.SetItemsProcessed(state.iterations() * kLifecycles);
}

BENCHMARK(BM_DbroObjGet)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_RawMdbGet)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_DbroFindAlloc)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_RawCursorGet)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_ObjectLifecycle);
BENCHMARK(BM_RawLifecycle);

}  // namespace

int main(int argc, char **argv)
{
	int kept = 1;
	for (int i = 1; i < argc; i++) {
		if (strncmp(argv[i], "--objects=", 10) == 0)
			g_objects = strtoull(argv[i] + 10, nullptr, 10);
		else
			argv[kept++] = argv[i];
	}
	argc = kept;
	TheBook();
	zt_bench::ResultsReporter reporter;
	return zt_bench::RunAndPrintRatios(argc, argv, reporter, [&] {
		std::printf("\nitems/s, book database / raw LMDB:\n");
		auto pair = [&](const char *what, const char *ours, const char *peer) {
			reporter.ForEachPair(
			    ours, peer, "items_per_second",
			    [&](const std::string &rest, double o, double p) {
				    std::printf("  %-12s %-24s %12.0f %12.0f  ratio %.2f\n", what,
						rest.c_str(), o, p, o / p);
				    zt_bench::PrintRatioLine(std::string(what) + "/" + rest, o / p);
			    });
		};
		pair("get", "BM_DbroObjGet/", "BM_RawMdbGet/");
		pair("find_alloc", "BM_DbroFindAlloc/", "BM_RawCursorGet/");
		pair("lifecycle", "BM_ObjectLifecycle", "BM_RawLifecycle");
	});
}
