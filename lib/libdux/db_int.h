// What the book database code shares inside the library: the write transaction's call
// discipline, the key comparators, the book and store tables and variables, and the space
// records that book creation and the journals use.
#pragma once

#include <lmdb.h>
#include <stdint.h>
#include <string.h>

#include "dux_int.h"

// ---- call discipline ----

// Checks that the context is begun and stops the process through dux_db_assert when an
// error is latched.
void db_check(const dux_db_ctx *ctx, const char *func, int line);
#define DB_CHECK(ctx) db_check((ctx), __func__, __LINE__)

// Latches the result of one database call (with its place when it failed) and returns it.
inline int db_note(dux_db_ctx *ctx, int rc, const char *func, const char *file, unsigned line)
{
	ctx->err = rc;
	if (rc != 0) {
		ctx->err_func = func;
		ctx->err_file = file;
		ctx->err_line = line;
	}
	return rc;
}
#define DB_CALL(ctx, call) db_note((ctx), (call), __func__, ZAS_FILE, __LINE__)
// A call that must succeed: any error is asserted at once.
#define DB_MUST(ctx, call)                                                                         \
	do {                                                                                       \
		DB_CALL(ctx, call);                                                                \
		DB_CHECK(ctx);                                                                     \
	} while (0)
// A call that may find nothing: true when it found something, false after clearing a
// not-found; every other error is asserted.
#define DB_FOUND(ctx, call) db_found((ctx), DB_CALL(ctx, call), __func__, __LINE__)
bool db_found(dux_db_ctx *ctx, int rc, const char *func, int line);

// Entry checks of an operation on a store: context begun, store open in ctx->book.
void db_check_store(const dux_db_ctx *ctx, const dux_store *store, const char *func, int line);
#define DB_CHECK_STORE(ctx, store) db_check_store((ctx), (store), __func__, __LINE__)

// A database error outside the write transactions (read-only contexts, page counts): the
// process stops with the database's text.
[[noreturn]] void db_stop(int rc, const char *func, int line);
#define DB_STOP_IF(call)                                                                           \
	do {                                                                                       \
		const int db_rc_ = (call);                                                         \
		if (db_rc_ != 0)                                                                   \
			db_stop(db_rc_, __func__, __LINE__);                                       \
	} while (0)

// A cursor of the write transaction, closed when it goes out of scope.
struct wcursor {
	MDB_cursor *c = nullptr;
	wcursor(dux_db_ctx *ctx, MDB_dbi dbi) { DB_MUST(ctx, mdb_cursor_open(ctx->txn, dbi, &c)); }
	~wcursor() { mdb_cursor_close(c); }
	wcursor(const wcursor &) = delete;
	wcursor &operator=(const wcursor &) = delete;
};

// Unaligned-safe reads and the byte view of a record.
inline uint64_t load_u64(const void *p)
{
	uint64_t v;
	memcpy(&v, p, sizeof v);
	return v;
}
inline uint32_t load_u32(const void *p)
{
	uint32_t v;
	memcpy(&v, p, sizeof v);
	return v;
}
template <class T>
MDB_val db_val(T *record, size_t size = sizeof(T))
{
	return MDB_val{size, const_cast<void *>(static_cast<const void *>(record))};
}

// ---- key comparators (installed per table) ----

int dux_db_obj_cmp(const MDB_val *a, const MDB_val *b);
int dux_db_ext_cmp_offset(const MDB_val *a, const MDB_val *b);
int dux_db_ext_cmp_size(const MDB_val *a, const MDB_val *b);
int dux_db_alloc_cmp_objoff(const MDB_val *a, const MDB_val *b);
int dux_db_alloc_cmp_offset(const MDB_val *a, const MDB_val *b);
int dux_db_qtag_cmp_key(const MDB_val *a, const MDB_val *b);
int dux_db_qtag_cmp_objid(const MDB_val *a, const MDB_val *b);
int dux_db_banlist_cmp(const MDB_val *a, const MDB_val *b);
int dux_db_varylib_cmp(const MDB_val *a, const MDB_val *b);

// ---- the book database and its variables ----

#define DUX_DB_KEYMAX 64  // a variable's key is shorter than this
#define DUX_DB_TABLEMAX 512

// Opens the book's LMDB environment in its directory: 0, or -1 after a report. A data file
// too short for the pages its meta page names is refused before any page is read.
// Precondition: book->mdb is NULL.
int book_open_mdb(dux_msg_f *msg, void *priv, dux_book *book);
// Closes the environment when there is one.
void book_close_mdb(dux_book *book);
// 1 when the database's MAIN table holds "BOOK_PRECIOUS" = 1; 0 when the table or the
// mark is missing or the mark holds another 4-byte value; -1 after a report when the
// database cannot be read.
int book_is_precious(dux_msg_f *msg, void *priv, dux_book *book);
// Writes "BOOK_PRECIOUS" = 1 in a transaction of its own.
void book_set_precious(dux_book *book);

// Opens one named table in ctx's transaction and installs its comparator: 0, or -1 after
// reporting "Can't open table".
int db_open_table(dux_msg_f *msg, void *priv, dux_db_ctx *ctx, MDB_dbi *dbi, unsigned flags,
		  MDB_cmp_func *cmp, const char *fmt, ...) ZT_PRINTF(7, 8);
int book_open_tables(dux_msg_f *msg, void *priv, dux_db_ctx *ctx, int create);
int store_open_tables(dux_msg_f *msg, void *priv, dux_db_ctx *ctx, dux_store *store, int create);
void book_write_vars(dux_db_ctx *ctx);
void store_write_vars(dux_db_ctx *ctx, dux_store *store);
int book_read_vars(dux_msg_f *msg, void *priv, dux_db_ctx *ctx);
int store_read_vars(dux_msg_f *msg, void *priv, dux_db_ctx *ctx, dux_store *store);
// The book has no persisted parameters: always 0.
int book_check_params(dux_msg_f *msg, void *priv, dux_db_ctx *ctx);
// Compares the persisted size and align with the configuration: 0, or the database result
// of the failed comparison after a report.
int store_check_params(dux_msg_f *msg, void *priv, dux_db_ctx *ctx, dux_store *store);
// Writes the persisted size and align of a new store.
void store_write_params(dux_db_ctx *ctx, dux_store *store);

// Variables under a printf-formatted key (1 to 63 bytes). db_readkey reads 4-byte values
// only: MDB_BAD_VALSIZE for any other stored length. The check functions give
// MDB_BAD_VALSIZE for another length and MDB_NOTFOUND for other bytes.
int db_writekey(MDB_txn *txn, MDB_dbi dbi, const void *value, size_t len, const char *fmt, ...)
    ZT_PRINTF(5, 6);
int db_writekey_bytes(MDB_txn *txn, MDB_dbi dbi, uint64_t value, const char *fmt, ...)
    ZT_PRINTF(4, 5);
int db_readkey(MDB_txn *txn, MDB_dbi dbi, void *dst, size_t len, const char *fmt, ...)
    ZT_PRINTF(5, 6);
int db_checkkey(MDB_txn *txn, MDB_dbi dbi, const void *expected, size_t len, const char *fmt, ...)
    ZT_PRINTF(5, 6);
int db_checkkey_bytes(MDB_txn *txn, MDB_dbi dbi, uint64_t value, const char *fmt, ...)
    ZT_PRINTF(4, 5);

// ---- space records ----

void dux_db_free_add(dux_db_ctx *ctx, dux_store *store, const dux_db_ext *ext);
void dux_db_free_remove(dux_db_ctx *ctx, dux_store *store, const dux_db_ext *ext);
void dux_db_free_release(dux_db_ctx *ctx, dux_store *store, const dux_db_ext *ext);
void dux_db_free_seed(dux_db_ctx *ctx, dux_store *store, uint64_t offset, uint64_t size);
void dux_db_alloc_add(dux_db_ctx *ctx, dux_store *store, const dux_db_alloc *alloc);
void dux_db_alloc_remove(dux_db_ctx *ctx, dux_store *store, const dux_db_alloc *alloc);
int dux_db_alloc_last(dux_db_ctx *ctx, dux_store *store, uint64_t objid, dux_db_alloc *alloc);

// Deletes whole ban chunks from the oldest on within `prune` bytes; the bytes dropped.
uint64_t dux_db_banlist_prune(dux_db_ctx *ctx, uint64_t prune);
