// What the parts of libdux share inside the library: record checks, the intrusive lists,
// the message callback's checks and the operations the environment code calls.
#pragma once

#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "dux/dux.h"
#include "zeltrop/zas.h"

// A record pointer and its magic, as every operation checks them on entry.
#define DUX_CHECK_OBJ(obj, magic) ZAS_check_obj(obj, magic)
// The message callback is mandatory everywhere.
#define DUX_CHECK_MSG(msg) ZAS_check_nonzero(msg)

namespace dux {

// Memory exhaustion while building records is a broken invariant, not a reported failure.
void *alloc_zeroed(size_t size, const char *what);
char *copy_string(const char *s);
// A message callback's text, formatted.
std::string format_message(const char *fmt, va_list ap);

template <class Head>
void list_init(Head &head)
{
	head.first = nullptr;
	head.last = &head.first;
}

template <class Head, class T, class Link>
void list_append(Head &head, T *elem, Link T::*link)
{
	if (head.last == nullptr)
		list_init(head);
	(elem->*link).next = nullptr;
	(elem->*link).prev = head.last;
	*head.last = elem;
	head.last = &(elem->*link).next;
}

template <class Head, class T, class Link>
void list_remove(Head &head, T *elem, Link T::*link)
{
	T *next = (elem->*link).next;
	if (next != nullptr)
		(next->*link).prev = (elem->*link).prev;
	else
		head.last = (elem->*link).prev;
	*(elem->*link).prev = next;
	(elem->*link).next = nullptr;
	(elem->*link).prev = nullptr;
}

}  // namespace dux

// Environment validation before open or create: 0, or -1 after reporting the first
// problem.
int env_validate(dux_msg_f *msg, void *priv, const dux_env *env);
// 1 when the environment is degradable and its cache lists a component.
int env_degraded(const dux_env *env);

// The lock file "DUX.lck" in the directory `dirfd`, created if missing and held with an
// exclusive non-blocking flock; -1 with errno when it cannot be taken.
int zfl_openat(int dirfd, const char *name, int flags, int mode);

// The degradable-cache state of a degradable environment.
dux_das *da_state_new(void);
void da_state_free(dux_das **das);

// ---- environment lifecycle (open.cc) ----

// MSG_WARN in a degradable environment, MSG_ERR otherwise: the level of a failure that
// only takes a component out of service when the environment may degrade.
dux_msg_e env_failure_level(const dux_env *env);
// In a degradable environment a failing component only goes out of service: the messages
// of the calls that check it are passed on with MSG_ERR lowered to MSG_WARN.
struct degrading_msg {
	dux_msg_f *msg;
	void *priv;
};
void degrading_msg_f(void *priv, dux_msg_e level, const char *fmt, ...) ZT_PRINTF(3, 4);
// The callback and priv to use for the books of `env`: `*dm` lowers levels when the
// environment is degradable, else `msg` and `priv` are used as they are.
inline void env_book_msg(const dux_env *env, dux_msg_f **msg, void **priv, degrading_msg *dm)
{
	if (!env->config->degradable)
		return;
	*dm = degrading_msg{*msg, *priv};
	*msg = degrading_msg_f;
	*priv = dm;
}
// Half-opens a book: directory checked and locked, its stores' files opened and their heads
// checked. 0, -1, or 404 when the directory cannot be opened.
int book_halfopen(dux_msg_f *msg, void *priv, dux_book *book);
// The store part of a full open and of reconfiguration, in one write transaction: the head
// names this book, parameters, variables, tables, statistics. 0 or -1 after a report.
int store_check_database(dux_msg_f *msg, void *priv, dux_store *store);
// The book part, after its database is open: precious, tables, parameters, variables, file
// version, statistics. 0 or -1 after a report.
int book_check_database(dux_msg_f *msg, void *priv, dux_book *book);
// Close one book (with its stores) or one store; a closed one is left alone.
void book_close(dux_book *book);
void store_close(dux_store *store);
// Opens (or with `create`, creates) a store's data file with O_DIRECT and checks that it is
// a regular file no other open store of the environment uses: the descriptor with `*st`
// filled, or -1 after a report (`open_failed` formats the path and the system's text).
int store_open_file(dux_msg_f *msg, void *priv, dux_msg_e level, const dux_store *store, int create,
		    const char *open_failed, struct stat *st);
// A book whose directory is locked and whose stores are open joins the environment's open
// books.
void book_mark_open(dux_book *book, int lockfd, const struct stat &dir);
// Warns that the environment is degraded when it is; whether it was.
int env_note_degraded(dux_msg_f *msg, void *priv, const dux_env *env);
// Warns when the environment degraded since env_note_degraded() said it was not.
void env_note_degradation(dux_msg_f *msg, void *priv, const dux_env *env, int was_degraded);
// true, after its warning, for a book the degradable cache lists.
bool skip_degraded_book(dux_msg_f *msg, void *priv, const dux_book *book);
// The open book of the environment on that directory, or the open store on that file.
dux_book *book_find_dupdir(const dux_env *env, dev_t dev, ino_t ino);
dux_store *store_find_dupfd(const dux_env *env, dev_t dev, ino_t ino);
// Reads `align` bytes at offset 0 into an aligned buffer: the byte count, or -1 with errno.
// With `head`, the first bytes read are copied there when the read reached past them.
ssize_t store_readtest(int fd, uint64_t align, dux_storehead *head = nullptr);
// Marks an open book complete: its journals and directory made durable, then the precious
// mark committed and the database synchronised.
void book_make_precious(dux_book *book);
// The book's directory and its journals on stable storage.
void book_sync_journals(const dux_book *book);
// Synchronises a directory (its entries) given by path; errors are broken invariants.
void sync_directory(const char *path);

// A journal file of the book, in its directory.
inline dux_jrnfile_file book_journal_file(const dux_book *book, const char *tmpl, uint32_t unique)
{
	return dux_jrnfile_file{book->config->path, tmpl, unique};
}

// ---- store heads (storehead.cc) ----

// What is wrong with a store head read from a file of `file_size` bytes that is configured
// with `align`: the message line, or NULL for a sound head.
const char *storehead_problem(const dux_storehead *head, uint32_t align, uint64_t file_size);

// The head block of a store: headsize bytes at offset 0, moved by one native asynchronous
// request through `buf` (aligned to the store's alignment). The bytes transferred, or -1
// with errno when the request cannot be set up or completes with an error.
ssize_t storehead_read(int fd, void *buf, size_t headsize);
// While one lives on the calling thread, head requests share one context, destroyed when
// the outermost ends.
struct storehead_session {
	storehead_session();
	~storehead_session();
	storehead_session(const storehead_session &) = delete;
	storehead_session &operator=(const storehead_session &) = delete;
};
ssize_t storehead_write(int fd, const void *buf, size_t headsize);
// `v` rounded up to `align`, a power of two.
// Closes *fd when open (a failed close is a broken invariant) and marks it closed.
inline void close_fd(int *fd)
{
	if (*fd >= 0)
		ZAS_assert(close(*fd) == 0);
	*fd = -1;
}

inline uint64_t round_up(uint64_t v, uint64_t align)
{
	return (v + align - 1) & ~(align - 1);
}

// ---- creation (create.cc) ----

// Fills the store's head (and `align`) as creation writes it, from its configuration, its
// unique and its book's unique.
void storehead_fill(dux_store *store);

// Creates one closed book without database with all its stores and leaves it open.
int book_create(dux_msg_f *msg, void *priv, dux_book *book, int force);

// ---- journals (jrnfile.cc) ----

// As dux_jrnfile_create(); with `quiet_exists`, an existing file is not reported (errno
// EEXIST), so that the caller can draw another name.
dux_jrnfile *jrnfile_create(dux_msg_f *msg, void *priv, uint32_t owner_unique,
			    const dux_jrnfile_file *file, uint64_t size, bool quiet_exists);
// A new journal under a freshly drawn unique (random(); drawn again while that name
// exists); the unique is stored in file->unique.
dux_jrnfile *jrnfile_create_drawn(dux_msg_f *msg, void *priv, uint32_t owner_unique,
				  dux_jrnfile_file *file, uint64_t size);

// As dux_jrnfile_decode() where the caller knows the record's place in the data area:
// `off` must be seq % jrn->size. A walk keeps the place itself (the next record starts at
// off + size, or at 0 where that is the end of the area) and so divides once, not per
// record.
uint64_t jrnfile_decode_at(const dux_jrnfile *jrn, uint64_t seq, uint64_t off, unsigned *type,
			   unsigned *len, const uint8_t **data);
// The place of the record after one of `size` bytes at `off`, for such a walk.
uint64_t jrnfile_next_off(const dux_jrnfile *jrn, uint64_t off, uint64_t size);

// ---- the database's process bookkeeping (lmdb_fork.cc) ----

// In a child after fork: the database takes the calling process as its owner and takes its
// own reader-liveness lock at its next read; then stale reader slots are released.
void lmdb_forked(struct MDB_env *mdb);
// The database's descriptors in the order data file, lock file, meta-page writer; -1 for
// one that is not open. Needs no /proc where the database record is mirrored; elsewhere a
// descriptor /proc cannot name is -1.
void lmdb_fds(struct MDB_env *mdb, const char *dir, int fds[3]);
