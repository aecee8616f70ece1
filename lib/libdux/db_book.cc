// A book's LMDB environment, its named tables and the variables kept in its MAIN table.
#include <errno.h>
#include <lmdb.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "db_int.h"

namespace {

// Opens and closes a book's LMDB environment and tables, and keeps small variables as records of
// the MAIN table. The key functions format a key, then read, write or compare one record in the
// caller's transaction and return LMDB's result instead of stopping the process. book_open_mdb
// comes first; book_open_tables must then fill book->dbi for the functions that reach MAIN through
// it. book_is_precious opens MAIN itself and can run earlier. The value 1 is the mark that
// book_set_precious stores.
const uint32_t kPrecious = 1;

// Formats a variable's key into `buf`: 1 to 63 bytes.
MDB_val format_key(char (&buf)[DUX_DB_KEYMAX], const char *fmt, va_list ap)
{
	const int n = vsnprintf(buf, sizeof buf, fmt, ap);
	// vsnprintf returns the length it wanted, so the upper bound catches a key that was cut. The
	// result points into `buf`, which must live until the key has been used.
	ZAS_assert(n > 0 && n < DUX_DB_KEYMAX);
	return MDB_val{(size_t)n, buf};
}

int put_key(MDB_txn *txn, MDB_dbi dbi, const void *value, size_t len, const char *fmt, va_list ap)
{
	char buf[DUX_DB_KEYMAX];
	MDB_val k = format_key(buf, fmt, ap);
	MDB_val v = {len, const_cast<void *>(value)};
	return mdb_put(txn, dbi, &k, &v, 0);
}

// Looks up a variable whose value must be `len` bytes: 0, the database result, or
// MDB_BAD_VALSIZE for another length.
int get_key(MDB_txn *txn, MDB_dbi dbi, size_t len, MDB_val *v, const char *fmt, va_list ap)
{
	char buf[DUX_DB_KEYMAX];
	MDB_val k = format_key(buf, fmt, ap);
	// On success `v` points at LMDB's own memory, which is valid only within the transaction.
	const int rc = mdb_get(txn, dbi, &k, v);
	if (rc != 0)
		return rc;
	return v->mv_size == len ? 0 : MDB_BAD_VALSIZE;
}

int check_key(MDB_txn *txn, MDB_dbi dbi, const void *expected, size_t len, const char *fmt,
	      va_list ap)
{
	MDB_val v;
	const int rc = get_key(txn, dbi, len, &v, fmt, ap);
	if (rc != 0)
		return rc;
	// A different value reads as MDB_NOTFOUND, so absent and changed give one answer; a wrong
	// length stays apart as MDB_BAD_VALSIZE.
	return memcmp(v.mv_data, expected, len) == 0 ? 0 : MDB_NOTFOUND;
}

// LMDB maps the whole data file and reads its pages through the map: a page past the end
// of the file is a SIGBUS at the first read that reaches it. Every page a sound database
// refers to lies at or below the last page its current meta page names, and LMDB refuses
// page numbers past that one, so a file that holds the last page is safe to read. The meta
// pages themselves were read with read(2) when the environment opened.
const char *database_problem(MDB_env *env)
{
	MDB_envinfo info;
	MDB_stat st;
	int fd = -1;
	struct stat file;
	if (mdb_env_info(env, &info) != 0 || mdb_env_stat(env, &st) != 0 ||
	    mdb_env_get_fd(env, &fd) != 0 || fstat(fd, &file) != 0)
		return "its size cannot be checked";
	uint64_t need = 0;
	// Pages count from 0, hence the plus one: a last page of 9 with pages of 4096 bytes needs
	// 40960 bytes, and a file one byte shorter is refused. A product that does not fit in 64 bits
	// is refused too.
	if (__builtin_mul_overflow((uint64_t)info.me_last_pgno + 1, (uint64_t)st.ms_psize, &need) ||
	    need > (uint64_t)file.st_size)
		return "data file ends before the last page its meta page names";
	return nullptr;
}

}  // namespace

int db_writekey(MDB_txn *txn, MDB_dbi dbi, const void *value, size_t len, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	const int rc = put_key(txn, dbi, value, len, fmt, ap);
	va_end(ap);
	return rc;
}

// Stores the eight bytes as they lie in memory, in the machine's byte order; db_checkkey_bytes
// compares the same form.
int db_writekey_bytes(MDB_txn *txn, MDB_dbi dbi, uint64_t value, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	const int rc = put_key(txn, dbi, &value, sizeof value, fmt, ap);
	va_end(ap);
	return rc;
}

int db_readkey(MDB_txn *txn, MDB_dbi dbi, void *dst, size_t len, const char *fmt, ...)
{
	ZAS_assert(len == 4);
	va_list ap;
	va_start(ap, fmt);
	MDB_val v;
	const int rc = get_key(txn, dbi, len, &v, fmt, ap);
	va_end(ap);
	// `dst` is written only on success, and the copy outlives the transaction.
	if (rc == 0)
		memcpy(dst, v.mv_data, len);
	return rc;
}

int db_checkkey(MDB_txn *txn, MDB_dbi dbi, const void *expected, size_t len, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	const int rc = check_key(txn, dbi, expected, len, fmt, ap);
	va_end(ap);
	return rc;
}

int db_checkkey_bytes(MDB_txn *txn, MDB_dbi dbi, uint64_t value, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	const int rc = check_key(txn, dbi, &value, sizeof value, fmt, ap);
	va_end(ap);
	return rc;
}

// Sets book->mdb only when everything succeeded. Each step runs only while `rc` is 0, so the first
// failure is the one reported.
int book_open_mdb(dux_msg_f *msg, void *priv, dux_book *book)
{
	DUX_CHECK_MSG(msg);
	DUX_CHECK_OBJ(book, DUX_BOOK_MAGIC);
	ZAS_assert(book->mdb == nullptr);
	const dux_conf_book *cb = book->config;
	MDB_env *env = nullptr;
	int rc = mdb_env_create(&env);
	if (rc == 0)
		rc = mdb_env_set_mapsize(env, cb->db_max_size);
	// This file opens eight tables for each store and three for the book, so two stores use 19 of
	// the 21 allowed. LMDB accepts this limit and the reader limit only before the environment is
	// opened.
	if (rc == 0)
		rc = mdb_env_set_maxdbs(env, 8 * book->n_stores_all + 5);
	if (rc == 0)
		rc = mdb_env_set_maxreaders(env, cb->db_max_readers);
	// Reader slots belong to transaction handles, so read-only contexts may begin on any
	// thread. Records are never written through the map: changes in place go through a
	// reserved copy inside the write transaction (dux_db_obj_get).
	const unsigned flags = MDB_NOTLS | (cb->db_sync ? 0u : (unsigned)MDB_NOSYNC);
	if (rc == 0)
		rc = mdb_env_open(env, cb->path, flags, 0666);
	const char *problem = rc != 0 ? dux_mdb_strerror(rc) : database_problem(env);
	if (problem != nullptr) {
		// LMDB wants the handle closed even when mdb_env_open failed; it is null only when it was
		// never created.
		if (env != nullptr)
			mdb_env_close(env);
		msg(priv, env_failure_level(book->env),
		    "Book '%s' failed to open database at '%s' (%s)\n", book->fullid, cb->path,
		    problem);
		// Here LMDB reported no error and the size check failed. Set after the message callback,
		// which may change errno.
		if (rc == 0)
			errno = EIO;
		return -1;
	}
	book->mdb = env;
	return 0;
}

// Does nothing for a book that is not open. Its transactions must have ended before, since the
// handles and the map go away here.
void book_close_mdb(dux_book *book)
{
	DUX_CHECK_OBJ(book, DUX_BOOK_MAGIC);
	if (book->mdb == nullptr)
		return;
	mdb_env_close(book->mdb);
	book->mdb = nullptr;
	book->lmdb_map = nullptr;
	// Makes dux_db_update_lmdbstats ask for the address and size again after the next open.
	book->lmdb_mapsize = 0;
}

// Returns 1 for a finished book, 0 for one without the mark, and -1 with errno EIO for other
// failures.
int book_is_precious(dux_msg_f *msg, void *priv, dux_book *book)
{
	DUX_CHECK_MSG(msg);
	DUX_CHECK_OBJ(book, DUX_BOOK_MAGIC);
	ZAS_check_nonzero(book->mdb);
	// Only a missing table or mark says the book's creation never finished; any other
	// failure may be damage to a finished book, which must not be taken for a
	// replaceable one.
	MDB_txn *txn = nullptr;
	int rc = mdb_txn_begin(book->mdb, nullptr, MDB_RDONLY, &txn);
	MDB_dbi dbi;
	if (rc == 0)
		rc = mdb_dbi_open(txn, "MAIN", 0, &dbi);
	if (rc == 0)
		rc = db_checkkey(txn, dbi, &kPrecious, sizeof kPrecious, "BOOK_PRECIOUS");
	// Nothing was written, so an abort is enough; it also closes the table handle that was opened
	// in this transaction.
	if (txn != nullptr)
		mdb_txn_abort(txn);
	if (rc == 0 || rc == MDB_NOTFOUND)
		return rc == 0;
	msg(priv, env_failure_level(book->env),
	    "Book '%s' failed to read its database at '%s' (%s)\n", book->fullid,
	    book->config->path, dux_mdb_strerror(rc));
	errno = EIO;
	return -1;
}

// Commits the mark in a write transaction of its own, so the caller must hold none. As the mark
// declares the creation finished, the rest of the book has to be committed before this call. MAIN
// must be open.
void book_set_precious(dux_book *book)
{
	dux_db_ctx ctx;
	dux_db_begin(&ctx, book);
	DB_MUST(&ctx, db_writekey(ctx.txn, book->dbi[DBI_BOOK_MAIN], &kPrecious, sizeof kPrecious,
				  "BOOK_PRECIOUS"));
	dux_db_commit(&ctx);
}

int db_open_table(dux_msg_f *msg, void *priv, dux_db_ctx *ctx, MDB_dbi *dbi, unsigned flags,
		  MDB_cmp_func *cmp, const char *fmt, ...)
{
	DUX_CHECK_MSG(msg);
	DB_CHECK(ctx);
	char name[DUX_DB_TABLEMAX];
	va_list ap;
	va_start(ap, fmt);
	const int n = vsnprintf(name, sizeof name, fmt, ap);
	va_end(ap);
	ZAS_assert(n > 0 && n < DUX_DB_TABLEMAX);
	if (DB_CALL(ctx, mdb_dbi_open(ctx->txn, name, flags, dbi)) != 0) {
		msg(priv, MSG_ERR, "Can't open table '%s' (%s)\n", name,
		    dux_mdb_strerror(ctx->err));
		// The caller decides what a table that does not open means. Left in the latch, the error
		// would stop the process at the next check of the context.
		ctx->err = 0;
		return -1;
	}
	// LMDB does not store the order of a table, so the function must be set after each opening and
	// before the table is used. It must also stay the one the existing records were sorted by.
	if (cmp != nullptr)
		DB_MUST(ctx, mdb_set_compare(ctx->txn, *dbi, cmp));
	return 0;
}

// With `create` set, missing tables are made and existing ones opened as they are; without it a
// missing table is a failure. The handles outlast the transaction only if the caller commits it.
int book_open_tables(dux_msg_f *msg, void *priv, dux_db_ctx *ctx, int create)
{
	DB_CHECK(ctx);
	dux_book *book = ctx->book;
	const unsigned flags = create ? MDB_CREATE : 0;
	struct table {
		dux_e_dbi_book dbi;
		MDB_cmp_func *cmp;
		const char *name;
	};
	static const table tables[] = {{DBI_BOOK_MAIN, nullptr, "MAIN"},
				       {DBI_BOOK_BANLIST, dux_db_banlist_cmp, "BANLIST"},
				       {DBI_BOOK_VARYLIB, dux_db_varylib_cmp, "VARYLIB"}};
	for (const table &t : tables)
		if (db_open_table(msg, priv, ctx, &book->dbi[t.dbi], flags, t.cmp, "%s", t.name) !=
		    0)
			return -1;
	return 0;
}

// The store's unique number is part of each name: for 0x1a the objects are in
// STORE_0000001a_OBJECTS. The flags and the life of the handles are as in book_open_tables.
int store_open_tables(dux_msg_f *msg, void *priv, dux_db_ctx *ctx, dux_store *store, int create)
{
	DB_CHECK_STORE(ctx, store);
	const unsigned flags = create ? MDB_CREATE : 0;
	struct table {
		dux_e_dbi_store dbi;
		MDB_cmp_func *cmp;
		const char *suffix;
	};
	// The suffixes are names in the database, so changing one would keep existing tables from
	// being found. The two QTAG tables are stored under RTAG names.
	static const table tables[] = {
	    {DBI_STORE_MISC, nullptr, "MISC"},
	    {DBI_STORE_OBJECTS, dux_db_obj_cmp, "OBJECTS"},
	    {DBI_STORE_FREE_OFFSET, dux_db_ext_cmp_offset, "FREE_OFFSET"},
	    {DBI_STORE_FREE_SIZE, dux_db_ext_cmp_size, "FREE_SIZE"},
	    {DBI_STORE_ALLOC_OBJOFF, dux_db_alloc_cmp_objoff, "ALLOC_OBJOFF"},
	    {DBI_STORE_ALLOC_OFFSET, dux_db_alloc_cmp_offset, "ALLOC_OFFSET"},
	    {DBI_STORE_QTAG_KEYS, dux_db_qtag_cmp_key, "RTAG_KEYS"},
	    {DBI_STORE_QTAG_OBJID, dux_db_qtag_cmp_objid, "RTAG_OBJID"}};
	for (const table &t : tables)
		if (db_open_table(msg, priv, ctx, &store->dbi[t.dbi], flags, t.cmp, "STORE_%08x_%s",
				  store->unique, t.suffix) != 0)
			return -1;
	return 0;
}

void book_write_vars(dux_db_ctx *ctx)
{
	DB_CHECK(ctx);
	dux_book *book = ctx->book;
	const MDB_dbi main = book->dbi[DBI_BOOK_MAIN];
	// The length of 4 is the one that db_readkey asserts, and the key names must match those in
	// book_read_vars.
	DB_MUST(ctx, db_writekey(ctx->txn, main, &book->fileversion, 4, "FILEVERSION"));
	DB_MUST(ctx, db_writekey(ctx->txn, main, &book->unique, 4, "BOOK_UNIQUE"));
	DB_MUST(ctx, db_writekey(ctx->txn, main, &book->banlist_unique, 4, "BANLIST_UNIQUE"));
}

int book_read_vars(dux_msg_f *msg, void *priv, dux_db_ctx *ctx)
{
	DUX_CHECK_MSG(msg);
	DB_CHECK(ctx);
	dux_book *book = ctx->book;
	const MDB_dbi main = book->dbi[DBI_BOOK_MAIN];
	struct var {
		uint32_t *dst;
		const char *key;
	};
	const var vars[] = {{&book->fileversion, "FILEVERSION"},
			    {&book->unique, "BOOK_UNIQUE"},
			    {&book->banlist_unique, "BANLIST_UNIQUE"}};
	// Stops at the first key that cannot be read; variables before it have already been stored in
	// the book.
	for (const var &v : vars) {
		if (db_readkey(ctx->txn, main, v.dst, 4, "%s", v.key) != 0) {
			msg(priv, MSG_ERR, "Missing required key '%s' in DB\n", v.key);
			return -1;
		}
	}
	return 0;
}

int book_check_params(dux_msg_f *msg, void *priv, dux_db_ctx *ctx)
{
	DUX_CHECK_MSG(msg);
	(void)priv;
	DB_CHECK(ctx);
	return 0;
}

// Records the configured size and alignment as eight-byte values, under keys such as
// STORE_PARAM_0000001a_size, for store_check_params to compare at a later opening.
void store_write_params(dux_db_ctx *ctx, dux_store *store)
{
	DB_CHECK_STORE(ctx, store);
	const MDB_dbi main = ctx->book->dbi[DBI_BOOK_MAIN];
	DB_MUST(ctx, db_writekey_bytes(ctx->txn, main, store->config->size, "STORE_PARAM_%08x_%s",
				       store->unique, "size"));
	DB_MUST(ctx, db_writekey_bytes(ctx->txn, main, store->config->align, "STORE_PARAM_%08x_%s",
				       store->unique, "align"));
}

int store_check_params(dux_msg_f *msg, void *priv, dux_db_ctx *ctx, dux_store *store)
{
	DUX_CHECK_MSG(msg);
	DB_CHECK_STORE(ctx, store);
	const MDB_dbi main = ctx->book->dbi[DBI_BOOK_MAIN];
	struct param {
		const char *name;
		uint64_t value;
	};
	const param params[] = {{"size", store->config->size}, {"align", store->config->align}};
	for (const param &p : params) {
		// The result stays in `rc` and out of the context's latch, so the caller can still end the
		// transaction normally. A changed value arrives as MDB_NOTFOUND, and the code itself is
		// returned, so callers should test for nonzero and not for -1.
		const int rc = db_checkkey_bytes(ctx->txn, main, p.value, "STORE_PARAM_%08x_%s",
						 store->unique, p.name);
		if (rc != 0) {
			msg(priv, MSG_ERR,
			    "Parameter '%s' in store '%s' has changed. Book needs to be "
			    "reinitialized.",
			    p.name, store->fullid);
			return rc;
		}
	}
	return 0;
}

void store_write_vars(dux_db_ctx *ctx, dux_store *store)
{
	DB_CHECK_STORE(ctx, store);
	// store_read_vars builds its key from the same format and number; if the two differed, the
	// value would not be found.
	DB_MUST(ctx, db_writekey(ctx->txn, ctx->book->dbi[DBI_BOOK_MAIN], &store->journal_unique, 4,
				 "STORE_VAR_%08x_JOURNAL_UNIQUE", store->unique));
}

int store_read_vars(dux_msg_f *msg, void *priv, dux_db_ctx *ctx, dux_store *store)
{
	DUX_CHECK_MSG(msg);
	DB_CHECK_STORE(ctx, store);
	// When the lookup fails, store->journal_unique keeps its previous value.
	if (db_readkey(ctx->txn, ctx->book->dbi[DBI_BOOK_MAIN], &store->journal_unique, 4,
		       "STORE_VAR_%08x_JOURNAL_UNIQUE", store->unique) != 0) {
		msg(priv, MSG_ERR,
		    "Missing required journal unique value in DB for store '%s' in DB\n",
		    store->fullid);
		return -1;
	}
	return 0;
}
