// Shared pieces of the book database tests: a book in a fresh directory, transactions
// that end with their scope, and a failure hook that reports on stderr, so death tests can
// see that it ran before the process stopped.
#pragma once

#include <gtest/gtest.h>
#include <lmdb.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "db_int.h"
#include "duxbook.h"

namespace duxtest {

// A book of `options` in a directory named after the running test.
struct BookFixture {
	explicit BookFixture(const BookOptions &options = BookOptions())
	    : tmp(::testing::UnitTest::GetInstance()->current_test_info()->name()),
	      book(tmp.path(), options)
	{
	}
	dux_book *b() const { return book.book(); }
	dux_store *s(unsigned i = 0) const { return book.store(i); }
	TempDir tmp;
	TestBook book;
};

// A write transaction committed (or aborted) when it goes out of scope.
struct Txn {
	explicit Txn(dux_book *book) { dux_db_begin(&ctx, book); }
	~Txn()
	{
		if (ctx.magic == DUX_DB_CTX_MAGIC)
			dux_db_commit(&ctx);
	}
	void Abort() { dux_db_abort(&ctx); }
	void Commit() { dux_db_commit(&ctx); }
	dux_db_ctx *operator->() { return &ctx; }
	dux_db_ctx *get() { return &ctx; }
	dux_db_ctx ctx;
};

// Counts its calls and prints each one on stderr as
// "hook call <n>: <book> <origin> <source> <err>".
inline void *PrintingHook(dux_book *book, const char *origin, dux_da_source source, int err)
{
	static int calls = 0;
	fprintf(stderr, "hook call %d: %s %s %d %d\n", ++calls, book->fullid, origin, (int)source,
		err);
	return nullptr;
}

// The id of the last committed transaction of the book's database.
inline size_t LastTxnId(dux_book *book)
{
	MDB_envinfo info;
	EXPECT_EQ(mdb_env_info(book->mdb, &info), 0);
	return info.me_last_txnid;
}

inline dux_db_obj Obj(uint64_t zxid = 0)
{
	dux_db_obj obj;
	memset(&obj, 0, sizeof obj);
	obj.zxid = zxid;
	return obj;
}

// What a child process left: its wait status and everything it wrote on stderr.
struct ChildResult {
	int status;
	std::string err;
	bool Killed(int sig) const { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }
	bool Exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
	int Count(const std::string &text) const
	{
		int n = 0;
		for (size_t at = err.find(text); at != std::string::npos;
		     at = err.find(text, at + 1))
			n++;
		return n;
	}
};

// Runs `fn` in a forked child that first opens the book's database for itself (an LMDB
// environment belongs to the process that opened it), then exits 0.
template <class F>
ChildResult RunChild(TestBook &book, F fn)
{
	int p[2];
	EXPECT_EQ(pipe(p), 0);
	fflush(stderr);
	const pid_t pid = fork();
	if (pid == 0) {
		dup2(p[1], 2);
		close(p[0]);
		book.book()->mdb = nullptr;  // the parent's, not ours to close
		if (!book.Reopen())
			_exit(90);
		fn();
		_exit(0);
	}
	close(p[1]);
	ChildResult r{0, ""};
	char buf[4096];
	for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
		r.err.append(buf, (size_t)n);
	close(p[0]);
	EXPECT_EQ(waitpid(pid, &r.status, 0), pid);
	return r;
}

// Changes the database behind the library's back, in a transaction of its own.
template <class F>
void Raw(dux_book *book, F fn)
{
	MDB_txn *txn = nullptr;
	ASSERT_EQ(mdb_txn_begin(book->mdb, nullptr, 0, &txn), 0);
	fn(txn);
	ASSERT_EQ(mdb_txn_commit(txn), 0);
}

// A key of the text's bytes without its NUL.
inline MDB_val Val(const char *s)
{
	return MDB_val{strlen(s), const_cast<char *>(s)};
}

}  // namespace duxtest

namespace duxtest {

// Every key of a table, in its order, as records of type T.
template <class T>
std::vector<T> Keys(MDB_txn *txn, MDB_dbi dbi)
{
	std::vector<T> out;
	MDB_cursor *c = nullptr;
	EXPECT_EQ(mdb_cursor_open(txn, dbi, &c), 0);
	MDB_val k, v;
	for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0;
	     rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
		EXPECT_EQ(k.mv_size, sizeof(T));
		T rec;
		memcpy(&rec, k.mv_data, sizeof rec);
		out.push_back(rec);
	}
	mdb_cursor_close(c);
	return out;
}

// The space of a store as dux_db_iter reports it: free extents and allocations by offset.
struct Piece {
	bool free;
	dux_db_ext ext;
	uint64_t objid, objoff;
	bool operator==(const Piece &o) const
	{
		return free == o.free && ext.offset == o.ext.offset && ext.size == o.ext.size &&
		       objid == o.objid && objoff == o.objoff;
	}
};
inline std::ostream &operator<<(std::ostream &os, const Piece &p)
{
	if (p.free)
		return os << "free{" << p.ext.offset << "," << p.ext.size << "}";
	return os << "alloc{" << p.objid << "@" << p.objoff << ":" << p.ext.offset << ","
		  << p.ext.size << "}";
}
inline Piece Free(uint64_t offset, uint64_t size)
{
	return Piece{true, {offset, size}, 0, 0};
}
inline Piece Alloc(uint64_t objid, uint64_t objoff, uint64_t offset, uint64_t size)
{
	return Piece{false, {offset, size}, objid, objoff};
}

inline std::vector<Piece> Space(dux_db_ctx *ctx, dux_store *store)
{
	std::vector<Piece> out;
	dux_db_iter(
	    ctx, store,
	    [](const dux_db_ext *ext, const dux_db_alloc *alloc, void *priv) {
		    auto *v = static_cast<std::vector<Piece> *>(priv);
		    if (ext != nullptr)
			    v->push_back(Free(ext->offset, ext->size));
		    else
			    v->push_back(Alloc(alloc->objid, alloc->objoff, alloc->ext.offset,
					       alloc->ext.size));
	    },
	    &out);
	return out;
}

}  // namespace duxtest
