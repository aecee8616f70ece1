// Write transactions with their error latch, the statistics kept with every commit, the
// size classes of extents and the two reports on an open book.
#include <lmdb.h>
#include <stdio.h>
#include <string.h>

#include "db_int.h"

// Runs LMDB write transactions in which an error left in the latch stops the process with a
// report. A context begins in dux_db_begin, carries one transaction, and ends in dux_db_commit or
// dux_db_abort, which both wipe it. Statistics exist as a working copy and as the copy of the last
// commit: commit writes the records that differ and then advances the second copy, while abort
// puts the first one back. The size classes and the reports at the end need no context.
dux_db_f *DUX_Fail_Func = nullptr;

const char *dux_mdb_strerror(int err)
{
	// LMDB's own table for its codes, "Successful return: 0" and the system's texts.
	return mdb_strerror(err);
}

// The magic is checked before the other fields are trusted to be a context's. A latched error goes
// to dux_db_assert, which also reports where it arose.
void db_check(const dux_db_ctx *ctx, const char *func, int line)
{
	if (ctx == nullptr)
		ZAS_Fail(func, ZAS_FILE, line, "(ctx) != NULL", ZAS_ASSERT);
	if (ctx->magic != DUX_DB_CTX_MAGIC) {
		char text[ZAS__MAGIC_TEXT_MAX];
		ZAS_Fail_Dump(func, ZAS_FILE, line, ZAS_magic_cond(ctx, DUX_DB_CTX_MAGIC, text),
			      ctx, ZAS_ASSERT);
	}
	if (ctx->txn == nullptr)
		ZAS_Fail(func, ZAS_FILE, line, "(ctx)->txn != NULL", ZAS_ASSERT);
	if (ctx->err != 0)
		dux_db_assert(ctx);
}

bool db_found(dux_db_ctx *ctx, int rc, const char *func, int line)
{
	// A missing record is an answer and not a failure, so the latch is cleared and the context
	// stays usable. Another error must already be in ctx->err, since db_check looks there and not
	// at `rc`.
	if (rc == MDB_NOTFOUND) {
		ctx->err = 0;
		return false;
	}
	db_check(ctx, func, line);
	return true;
}

void db_check_store(const dux_db_ctx *ctx, const dux_store *store, const char *func, int line)
{
	db_check(ctx, func, line);
	if (store == nullptr)
		ZAS_Fail(func, ZAS_FILE, line, "(store) != NULL", ZAS_ASSERT);
	if (store->magic != DUX_STORE_MAGIC) {
		char text[ZAS__MAGIC_TEXT_MAX];
		ZAS_Fail_Dump(func, ZAS_FILE, line, ZAS_magic_cond(store, DUX_STORE_MAGIC, text),
			      store, ZAS_ASSERT);
	}
	// Table handles belong to one LMDB environment, so a store of another book would name the
	// wrong tables.
	if (store->book != ctx->book)
		ZAS_Fail(func, ZAS_FILE, line, "(store)->book == (ctx)->book", ZAS_ASSERT);
}

void db_stop(int rc, const char *func, int line)
{
	errno = rc;
	ZAS_Fail(func, ZAS_FILE, line, dux_mdb_strerror(rc), ZAS_ASSERT);
}

void dux_db_assert(const dux_db_ctx *ctx)
{
	DUX_CHECK_OBJ(ctx, DUX_DB_CTX_MAGIC);
	DUX_CHECK_OBJ(ctx->book, DUX_BOOK_MAGIC);
	if (ctx->err == 0)
		return;
	// Called before the process stops, so that the failure can still be acted on; its result is
	// ignored.
	if (DUX_Fail_Func != nullptr)
		(void)DUX_Fail_Func(ctx->book, "dux_db_assert", DUX_DA_SOURCE_MDB, ctx->err);
	char text[256];
	(void)snprintf(text, sizeof text, "%s:%s:%s:%s:%u", ctx->book->fullid,
		       dux_mdb_strerror(ctx->err), ctx->err_func ? ctx->err_func : "",
		       ctx->err_file ? ctx->err_file : "", ctx->err_line);
	// Set last, because the callback and the formatting may change errno.
	errno = ctx->err;
	ZAS_Fail(__func__, ZAS_FILE, __LINE__, text, ZAS_ASSERT);
}

void dux_db_begin(dux_db_ctx *ctx, dux_book *book)
{
	ZAS_check_nonzero(ctx);
	DUX_CHECK_OBJ(book, DUX_BOOK_MAGIC);
	ZAS_check_nonzero(book->mdb);
	// Whatever `ctx` held is lost, so it must not carry a live transaction.
	memset(ctx, 0, sizeof *ctx);
	ctx->magic = DUX_DB_CTX_MAGIC;
	ctx->book = book;
	ctx->err_func = "";
	ctx->err_file = "";
	// Flags of 0 make this a write transaction. LMDB allows one writer at a time, so the call
	// waits for another one to end.
	ctx->err = mdb_txn_begin(book->mdb, nullptr, 0, &ctx->txn);
	// A refused begin leaves no handle: the check of the handle stops the process.
	DB_CHECK(ctx);
}

namespace {

bool stats_changed(const dux_book *book)
{
	return memcmp(&book->stats_tmpcommit, &book->stats_lastcommit,
		      sizeof book->stats_tmpcommit) != 0;
}

bool stats_changed(const dux_store *store)
{
	// A closed store counts as unchanged, so the commit, which walks all stores of the book,
	// passes over it.
	return store->is_open && memcmp(&store->stats_tmpcommit, &store->stats_lastcommit,
					sizeof store->stats_tmpcommit) != 0;
}

}  // namespace

void dux_db_commit(dux_db_ctx *ctx)
{
	DB_CHECK(ctx);
	dux_book *book = ctx->book;
	DUX_CHECK_OBJ(book, DUX_BOOK_MAGIC);
	// The statistics go into the same transaction as the changes they count, so both take effect
	// or neither does.
	if (stats_changed(book))
		dux_db_write_bookstats(ctx);
	for (unsigned i = 0; i < book->n_stores_all; i++)
		if (stats_changed(&book->stores_all[i]))
			dux_db_write_storestats(ctx, &book->stores_all[i]);
	DB_MUST(ctx, mdb_txn_commit(ctx->txn));
	// The records written are exactly those whose copies still differ. Keep positions
	// move only once the changes they cover are durable.
	if (stats_changed(book)) {
		book->stats_lastcommit = book->stats_tmpcommit;
		book->banlist_keepseq = book->stats_lastcommit.banlist_seq;
	}
	for (unsigned i = 0; i < book->n_stores_all; i++) {
		dux_store *store = &book->stores_all[i];
		if (!stats_changed(store))
			continue;
		store->stats_lastcommit = store->stats_tmpcommit;
		store->journal_keepseq = store->stats_lastcommit.journal_seq;
	}
	// With the magic gone, a further use of the context fails in db_check.
	memset(ctx, 0, sizeof *ctx);
}

// Discards the transaction and the statistics changed in it. The keep positions need no reset, as
// they move only after a commit or a read. The check at the top means that a context with a
// latched error stops the process here.
void dux_db_abort(dux_db_ctx *ctx)
{
	DB_CHECK(ctx);
	dux_book *book = ctx->book;
	DUX_CHECK_OBJ(book, DUX_BOOK_MAGIC);
	mdb_txn_abort(ctx->txn);
	book->stats_tmpcommit = book->stats_lastcommit;
	for (dux_store *store = book->stores.first; store != nullptr; store = store->list.next) {
		DUX_CHECK_OBJ(store, DUX_STORE_MAGIC);
		ZAS_assert(store->is_open);
		store->stats_tmpcommit = store->stats_lastcommit;
	}
	memset(ctx, 0, sizeof *ctx);
}

namespace {

// The key length leaves out the terminating null.
const MDB_val kBookStatsKey = {sizeof DUXF_BOOKSTATS_KEY - 1, (void *)DUXF_BOOKSTATS_KEY};
const MDB_val kStoreStatsKey = {sizeof DUXF_STORESTATS_KEY - 1, (void *)DUXF_STORESTATS_KEY};

// Reads one statistics record into the working copy: false when it is missing.
bool read_stats(dux_db_ctx *ctx, MDB_dbi dbi, const MDB_val *key, void *dst, size_t size,
		const char *what)
{
	MDB_val k = *key, v;
	if (!DB_FOUND(ctx, mdb_get(ctx->txn, dbi, &k, &v)))
		return false;
	// Checked before the copy, which takes `size` bytes whatever the record holds. LMDB's pointer
	// lasts only until the transaction writes or ends, hence the copy.
	ZAS_assert_text(v.mv_size == size, what);
	memcpy(dst, v.mv_data, size);
	return true;
}

}  // namespace

// Returns -1 and leaves the book's copies alone when there is no record. Afterwards both copies
// agree, so the next commit writes the record only if something changed in between.
int dux_db_read_bookstats(dux_db_ctx *ctx)
{
	DB_CHECK(ctx);
	dux_book *book = ctx->book;
	if (!read_stats(ctx, book->dbi[DBI_BOOK_MAIN], &kBookStatsKey, &book->stats_tmpcommit,
			sizeof book->stats_tmpcommit, "BOOKSTATS record is 24 bytes"))
		return -1;
	book->stats_lastcommit = book->stats_tmpcommit;
	book->banlist_keepseq = book->stats_lastcommit.banlist_seq;
	return 0;
}

int dux_db_read_storestats(dux_db_ctx *ctx, dux_store *store)
{
	DB_CHECK_STORE(ctx, store);
	if (!read_stats(ctx, store->dbi[DBI_STORE_MISC], &kStoreStatsKey, &store->stats_tmpcommit,
			sizeof store->stats_tmpcommit, "STORESTATS record is 424 bytes"))
		return -1;
	store->stats_lastcommit = store->stats_tmpcommit;
	store->journal_keepseq = store->stats_lastcommit.journal_seq;
	return 0;
}

// Writes even when the two copies agree, a case in which the commit alone would write nothing.
void dux_db_write_bookstats(dux_db_ctx *ctx)
{
	DB_CHECK(ctx);
	dux_book *book = ctx->book;
	MDB_val k = kBookStatsKey;
	MDB_val v = db_val(&book->stats_tmpcommit);
	DB_MUST(ctx, mdb_put(ctx->txn, book->dbi[DBI_BOOK_MAIN], &k, &v, 0));
}

void dux_db_write_storestats(dux_db_ctx *ctx, dux_store *store)
{
	DB_CHECK_STORE(ctx, store);
	MDB_val k = kStoreStatsKey;
	MDB_val v = db_val(&store->stats_tmpcommit);
	DB_MUST(ctx, mdb_put(ctx->txn, store->dbi[DBI_STORE_MISC], &k, &v, 0));
}

namespace {

// Exclusive upper bounds of the size classes; the last class takes every size up to the
// largest 64-bit value as well.
const uint64_t kExtstatBounds[EXTSTAT_E__MAX] = {
    uint64_t{16} << 10,  uint64_t{32} << 10,  uint64_t{64} << 10, uint64_t{128} << 10,
    uint64_t{256} << 10, uint64_t{512} << 10, uint64_t{1} << 20,  uint64_t{2} << 20,
    uint64_t{4} << 20,   uint64_t{8} << 20,   UINT64_MAX};

}  // namespace

// A bound belongs to the next class: 16383 bytes give 0, 16384 give 1 and 8 MiB give 10. Only
// UINT64_MAX lies below no bound and reaches the last return.
unsigned dux_db_extstat_level(uint64_t size)
{
	for (unsigned i = 0; i < EXTSTAT_E__MAX; i++)
		if (size < kExtstatBounds[i])
			return i;
	return EXTSTAT_E_large;
}

void dux_db_extstat_add(dux_db_extstat *stat, const dux_db_ext *ext)
{
	ZAS_check_nonzero(stat);
	ZAS_check_nonzero(ext);
	ZAS_assert(ext->size > 0);
	const unsigned level = dux_db_extstat_level(ext->size);
	stat->e[level].extents++;
	stat->e[level].bytes += ext->size;
}

// The extent must have the size it was added with. One added at 20 KiB sits in class 1, but at 10
// KiB it would be sought in class 0. The assertions keep the unsigned counters from wrapping.
void dux_db_extstat_sub(dux_db_extstat *stat, const dux_db_ext *ext)
{
	ZAS_check_nonzero(stat);
	ZAS_check_nonzero(ext);
	ZAS_assert(ext->size > 0);
	const unsigned level = dux_db_extstat_level(ext->size);
	ZAS_assert(stat->e[level].extents > 0);
	ZAS_assert(stat->e[level].bytes >= ext->size);
	stat->e[level].extents--;
	stat->e[level].bytes -= ext->size;
}

namespace {

uint64_t tree_pages(const MDB_stat &st)
{
	return st.ms_branch_pages + st.ms_leaf_pages + st.ms_overflow_pages;
}

uint64_t table_pages(MDB_txn *txn, MDB_dbi dbi)
{
	MDB_stat st;
	ZAS_syscall_ok(mdb_stat(txn, dbi, &st));
	return tree_pages(st);
}

}  // namespace

void dux_db_update_lmdbstats(dux_book *book)
{
	DUX_CHECK_OBJ(book, DUX_BOOK_MAGIC);
	ZAS_check_nonzero(book->mdb);
	// Fetched once per opening: book_close_mdb sets the size back to 0.
	if (book->lmdb_mapsize == 0) {
		MDB_envinfo info;
		ZAS_syscall_ok(mdb_env_info(book->mdb, &info));
		book->lmdb_map = info.me_mapaddr;
		book->lmdb_mapsize = info.me_mapsize;
	}
	MDB_stat st;
	// Covers LMDB's unnamed main table; the free-page table and the named tables are added below.
	ZAS_syscall_ok(mdb_env_stat(book->mdb, &st));
	book->lmdb_pagesize = st.ms_psize;
	uint64_t pages = tree_pages(st);
	MDB_txn *txn = nullptr;
	// A write transaction, although nothing is written, so it waits for another writer and must
	// not be begun by a thread that holds one.
	ZAS_syscall_ok(mdb_txn_begin(book->mdb, nullptr, 0, &txn));
	pages += table_pages(txn, 0);  // LMDB's free-page table
	// Three handles for the book and eight for each store, as book_open_tables and
	// store_open_tables fill them.
	for (unsigned i = 0; i < 3; i++)
		pages += table_pages(txn, book->dbi[i]);
	for (dux_store *store = book->stores.first; store != nullptr; store = store->list.next) {
		DUX_CHECK_OBJ(store, DUX_STORE_MAGIC);
		ZAS_assert(store->is_open);
		for (unsigned i = 0; i < 8; i++)
			pages += table_pages(txn, store->dbi[i]);
	}
	mdb_txn_abort(txn);
	book->lmdb_pagecount = pages;
}

namespace {

struct reader_walk {
	dux_db_lmdbreader_iter_f *func;
	void *priv;
	unsigned lines;
};

int dux_db_lmdbreader_func(const char *line, void *priv)
{
	// The 0 returned keeps LMDB listing, whatever the caller's function answers.
	auto *walk = static_cast<reader_walk *>(priv);
	(void)walk->func(line, walk->priv);
	walk->lines++;
	return 0;
}

}  // namespace

unsigned dux_db_lmdbreader_iter(dux_book *book, dux_db_lmdbreader_iter_f *func, void *priv)
{
	DUX_CHECK_OBJ(book, DUX_BOOK_MAGIC);
	ZAS_check_nonzero(func);
	if (book->mdb == nullptr)
		return 0;
	reader_walk walk = {func, priv, 0};
	(void)mdb_reader_list(book->mdb, dux_db_lmdbreader_func, &walk);
	// LMDB prints a heading before the readers, or a single line when there are none: three lines
	// mean two readers, one line means 0.
	return walk.lines > 0 ? walk.lines - 1 : 0;
}
