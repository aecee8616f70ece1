// Opening and closing environments: each book is half-opened (directory locked, store
// files opened and their heads checked), then fully opened (database, tables, journals). In
// a degradable environment a failing book or store is recorded in the degradable cache and
// skipped. Also the fix-up of a child process after fork and the descriptor listing.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "db_int.h"

namespace {

// Created in the book's directory when absent. Closing a book closes the descriptor and leaves the
// file in place.
const char *const kLockFile = "DUX.lck";

bool degradable(const dux_env *env)
{
	return env->config->degradable != 0;
}

// Opens and checks a store's file without needing the database. The store joins its book's list
// only after the last check, and each earlier failure closes the descriptor, so a failed store
// holds nothing.
int store_halfopen(dux_msg_f *msg, void *priv, dux_store *store)
{
	const dux_env *env = store->book->env;
	const dux_msg_e L = env_failure_level(env);
	const char *path = store->config->path;
	const uint64_t conf_align = store->config->align;
	msg(priv, MSG_PROGRESS, "Opening store '%s' in '%s'\n", store->fullid, path);
	struct stat st;
	int fd = store_open_file(msg, priv, L, store, 0, "Can't open file '%s' (%s)\n", &st);
	if (fd < 0)
		return -1;
	const ssize_t got = store_readtest(fd, conf_align);
	// The configured alignment is proven by reading one block of that size through the O_DIRECT
	// descriptor; a short read counts as failure.
	if (got < 0 || (uint64_t)got != conf_align) {
		msg(priv, L, "Store alignment failed read test for file '%s'. (%s)\n", path,
		    got < 0 ? strerror(errno) : "Short read");
		close_fd(&fd);
		return -1;
	}
	// Loses nothing: store_readtest has refused 0 and values above 32 bits.
	const uint32_t align = (uint32_t)conf_align;
	// A direct read needs a length that is a multiple of the alignment, so whole blocks are read
	// even though only the head at their start is used.
	const size_t headsize = round_up(DUXF_STOREHEAD_LEN, align);
	void *buf = aligned_alloc(align, headsize);
	ZAS_check_nonzero(buf);
	const ssize_t n = storehead_read(fd, buf, headsize);
	if (n < (ssize_t)DUXF_STOREHEAD_LEN) {
		msg(priv, L, "Failed to read head from '%s' (%s)\n", path,
		    n < 0 ? strerror(errno) : "Short read");
		free(buf);
		close_fd(&fd);
		return -1;
	}
	dux_storehead head;
	memcpy(&head, buf, sizeof head);
	free(buf);
	if (const char *problem = storehead_problem(&head, align, (uint64_t)st.st_size)) {
		msg(priv, L, "%s", problem);
		close_fd(&fd);
		return -1;
	}
	store->is_open = 1;
	store->fd = fd;
	// Device and inode identify the file for store_find_dupfd, whatever path it was opened by.
	store->fd_dev = st.st_dev;
	store->fd_ino = st.st_ino;
	store->unique = head.unique;
	store->align = align;
	store->head = head;
	dux::list_append(store->book->stores, store, &dux_store::list);
	store->book->n_stores++;
	return 0;
}

// A store that failed while its book is being opened: the book fails unless the
// environment is degradable, in which case the store is recorded and skipped.
bool degrade_store(dux_msg_f *msg, void *priv, dux_store *store, const char *origin)
{
	// Saved first, since closing the store may change errno and the cache is to record the
	// original cause.
	const int err = errno;
	store_close(store);
	if (!degradable(store->book->env))
		return false;
	dux__env_da_add_store(store, origin, DUX_DA_SOURCE_ERRNO, err);
	msg(priv, MSG_WARN, "degraded store at: '%s', skipping...\n", store->fullid);
	return true;
}

// Returns -1 without cleaning up: the book may by then hold a lock, stores, a database or a
// journal. dux_env_open passes a failed book to book_close, which copes with each of these stages.
int book_fullopen(dux_msg_f *msg, void *priv, dux_book *book)
{
	const int half = book_halfopen(msg, priv, book);
	if (half != 0)
		return -1;
	if (book_open_mdb(msg, priv, book) != 0 || book_check_database(msg, priv, book) != 0)
		return -1;
	// The file name is made from banlist_unique, so this has to come after the database check.
	const dux_jrnfile_file banlist =
	    book_journal_file(book, DUX_JRNFILE_BANLIST, book->banlist_unique);
	book->banlist_jrnfile = dux_jrnfile_open(msg, priv, book->unique, &banlist);
	if (book->banlist_jrnfile == nullptr) {
		msg(priv, MSG_PROGRESS, "Banlist fullopen failed\n");
		return -1;
	}
	for (dux_store *store = book->stores.first, *next; store != nullptr; store = next) {
		// Taken before the checks, because degrade_store closes a failing store and thereby
		// removes it from this list.
		next = store->list.next;
		if (store_check_database(msg, priv, store) == 0) {
			const dux_jrnfile_file jf =
			    book_journal_file(book, DUX_JRNFILE_JOURNAL, store->journal_unique);
			// Opened with the store's number as owner, where the ban-list journal has the book's.
			store->journal_jrnfile = dux_jrnfile_open(msg, priv, store->unique, &jf);
			if (store->journal_jrnfile != nullptr)
				continue;
		}
		if (!degrade_store(msg, priv, store, "book_fullopen"))
			return -1;
	}
	// Single stores may drop out, but a book left with none counts as failed, even in a degradable
	// environment.
	if (book->stores.first == nullptr) {
		msg(priv, MSG_WARN, "All stores degraded for book '%s', skipping...\n",
		    book->config->path);
		return -1;
	}
	dux_db_update_lmdbstats(book);
	msg(priv, MSG_PROGRESS, "Book '%s' fully opened successfully\n", book->fullid);
	return 0;
}

}  // namespace

// Passes messages on with errors lowered to warnings, for environments that can go on without the
// failing book.
void degrading_msg_f(void *priv, dux_msg_e level, const char *fmt, ...)
{
	const auto *dm = static_cast<const degrading_msg *>(priv);
	va_list ap;
	va_start(ap, fmt);
	const std::string text = dux::format_message(fmt, ap);
	va_end(ap);
	// The finished text goes through "%s", so that a percent sign in a path isn't taken for a
	// conversion a second time.
	dm->msg(dm->priv, level == MSG_ERR ? MSG_WARN : level, "%s", text.c_str());
}

// Returns NULL for a head that fits, else the text of the first mismatch. It needs a nonzero
// align: once h.align equals it, the divisions further down can't divide by zero.
const char *storehead_problem(const dux_storehead *hp, uint32_t align, uint64_t file_size)
{
	const dux_storehead &h = *hp;
	char idstring[DUXF_IDSTRING_LEN] = {};
	memcpy(idstring, DUXF_STORE_IDSTRING, sizeof DUXF_STORE_IDSTRING);
	// The whole field is compared with a zero-filled copy, so the bytes after the ID text must be
	// zero too.
	if (memcmp(h.idstring, idstring, sizeof idstring) != 0)
		return "Bad magic string\n";
	if (h.byteorder != DUXF_BYTEORDER)
		return "Bad byte order\n";
	if (h.version != DUXF_VERSION)
		return "Wrong file version\n";
	if (h.align != align)
		return "Wrong alignment\n";
	if (h.headlen != DUXF_STOREHEAD_LEN || h.headlen > h.headsize ||
	    h.headsize % h.align != 0 || h.headsize >= h.filesize || h.filesize % h.align != 0)
		return "Inconsistent lengths in store head\n";
	// A file longer than its head says is accepted; a shorter one would lack blocks the store
	// counts on.
	if (file_size < h.filesize)
		return "Wrong file size\n";
	return nullptr;
}

// A failing book or store ends the open in an ordinary environment, so it is an error there, but
// merely a warning where it can be skipped.
dux_msg_e env_failure_level(const dux_env *env)
{
	return degradable(env) ? MSG_WARN : MSG_ERR;
}

int book_check_database(dux_msg_f *msg, void *priv, dux_book *book)
{
	const dux_msg_e L = env_failure_level(book->env);
	const int precious = book_is_precious(msg, priv, book);
	// Below 0 the check itself failed, while 0 means it worked and the book is not marked; only
	// the second case gets a message here.
	if (precious < 0)
		return -1;
	if (precious == 0) {
		msg(priv, L, "Book '%s' isn't precious. Please run mkfs.dux.\n", book->fullid);
		return -1;
	}
	dux_db_ctx ctx;
	dux_db_begin(&ctx, book);
	int r = -1;
	if (book_open_tables(msg, priv, &ctx, 0) != 0 || book_check_params(msg, priv, &ctx) != 0 ||
	    book_read_vars(msg, priv, &ctx) != 0) {
		// reported
	} else if (book->fileversion != DUXF_VERSION) {
		msg(priv, L, "Book '%s' has incompatible file version %u. Expected %u.\n",
		    book->fullid, book->fileversion, DUXF_VERSION);
	} else if (dux_db_read_bookstats(&ctx) != 0) {
		msg(priv, L, "Book '%s' has no statistics record\n", book->fullid);
	} else {
		r = 0;
	}
	// Success commits although this is a check: LMDB closes a table handle that was opened inside
	// a transaction when that transaction is aborted.
	if (r == 0)
		dux_db_commit(&ctx);
	else
		dux_db_abort(&ctx);
	return r;
}

int store_check_database(dux_msg_f *msg, void *priv, dux_store *store)
{
	dux_book *book = store->book;
	// The store's head names the book it was made for; a file that belongs to another book is
	// turned away before any of its records are read.
	if (store->head.unique_book != book->unique) {
		msg(priv, env_failure_level(book->env), "Wrong book instance\n");
		return -1;
	}
	dux_db_ctx ctx;
	dux_db_begin(&ctx, book);
	if (store_check_params(msg, priv, &ctx, store) != 0 ||
	    store_read_vars(msg, priv, &ctx, store) != 0 ||
	    store_open_tables(msg, priv, &ctx, store, 0) != 0) {
		dux_db_abort(&ctx);
		return -1;
	}
	if (dux_db_read_storestats(&ctx, store) != 0) {
		msg(priv, env_failure_level(book->env), "Store '%s' has no statistics record\n",
		    store->fullid);
		dux_db_abort(&ctx);
		return -1;
	}
	dux_db_commit(&ctx);
	return 0;
}

// Opens the file for direct I/O and fills *st for the caller. open_failed is a format taking the
// path and the error text. With create set a missing file is made, but an existing one is opened
// as it is and not refused.
int store_open_file(dux_msg_f *msg, void *priv, dux_msg_e level, const dux_store *store, int create,
		    const char *open_failed, struct stat *st)
{
	const char *path = store->config->path;
	int fd = create ? open(path, O_RDWR | O_CREAT | O_DIRECT | O_CLOEXEC, 0666)
			: open(path, O_RDWR | O_DIRECT | O_CLOEXEC);
	if (fd < 0) {
		msg(priv, level, open_failed, path, strerror(errno));
		return -1;
	}
	if (fstat(fd, st) != 0) {
		msg(priv, level, "Can't stat file '%s' (%s)\n", path, strerror(errno));
		close_fd(&fd);
		return -1;
	}
	if (!S_ISREG(st->st_mode)) {
		msg(priv, level, "'%s' is not a regular file\n", path);
		close_fd(&fd);
		return -1;
	}
	// Compares device and inode, so a second path, symbolic link or hard link to a file already in
	// use is found. This is reported as an error whatever level the caller chose.
	if (const dux_store *other = store_find_dupfd(store->book->env, st->st_dev, st->st_ino)) {
		msg(priv, MSG_ERR, "File '%s' already referenced by store '%s'\n", path,
		    other->fullid);
		close_fd(&fd);
		return -1;
	}
	return fd;
}

// From here on the book owns lockfd, is found by book_find_dupdir and is closed with the
// environment.
void book_mark_open(dux_book *book, int lockfd, const struct stat &dir)
{
	book->is_open = 1;
	book->lockfd = lockfd;
	book->dir_dev = dir.st_dev;
	book->dir_ino = dir.st_ino;
	dux::list_append(book->env->books, book, &dux_book::list);
	book->env->n_books++;
}

int env_note_degraded(dux_msg_f *msg, void *priv, const dux_env *env)
{
	const int degraded = env_degraded(env);
	if (degraded)
		msg(priv, MSG_WARN, "Environment '%s' is degraded\n", env->fullid);
	return degraded;
}

// Speaks up only on the change from whole to degraded; an environment degraded from the start was
// announced by env_note_degraded.
void env_note_degradation(dux_msg_f *msg, void *priv, const dux_env *env, int was_degraded)
{
	if (!was_degraded && env_degraded(env))
		msg(priv, MSG_WARN, "Environment '%s' has degraded\n", env->fullid);
}

bool skip_degraded_book(dux_msg_f *msg, void *priv, const dux_book *book)
{
	if (dux_env_da_find(book->env, book->fullid) == nullptr)
		return false;
	msg(priv, MSG_WARN, "degraded book at: '%s', skipping...\n", book->fullid);
	return true;
}

dux_book *book_find_dupdir(const dux_env *env, dev_t dev, ino_t ino)
{
	for (dux_book *b = env->books.first; b != nullptr; b = b->list.next)
		if (b->is_open && b->dir_dev == dev && b->dir_ino == ino)
			return b;
	return nullptr;
}

// Goes through all configured books and not just the listed ones: a book that is still being
// half-opened has stores on its list but isn't in env->books yet, and two of its stores could name
// the same file.
dux_store *store_find_dupfd(const dux_env *env, dev_t dev, ino_t ino)
{
	for (unsigned i = 0; i < env->n_books_all; i++) {
		const dux_book *b = &env->books_all[i];
		for (dux_store *s = b->stores.first; s != nullptr; s = s->list.next)
			if (s->is_open && s->fd_dev == dev && s->fd_ino == ino)
				return s;
	}
	return nullptr;
}

// Reads one block from the start of the file and returns the bytes read, or -1 with errno set. If
// head is given, it is filled only when the block was long enough to hold one, so the caller must
// check the result before using it.
ssize_t store_readtest(int fd, uint64_t align, dux_storehead *head)
{
	// The head keeps the alignment in 32 bits; cut down to them a larger one would test
	// nothing (an alignment of 0) and then be compared with what no head can hold.
	if (align == 0 || align > UINT32_MAX) {
		errno = EINVAL;
		return -1;
	}
	void *buf = aligned_alloc(align, align);
	ZAS_check_nonzero(buf);
	const ssize_t n = pread(fd, buf, align, 0);
	// Kept across free, as callers print errno when the result is negative.
	const int err = errno;
	if (head != nullptr && n >= (ssize_t)sizeof *head)
		memcpy(head, buf, sizeof *head);
	free(buf);
	errno = err;
	return n;
}

// Returns 0 on success, 404 when the directory can't be opened and -1 for later failures, so
// callers test for nonzero and not for -1. On failure the stores opened so far are closed again
// and the book stays unlisted.
int book_halfopen(dux_msg_f *msg, void *priv, dux_book *book)
{
	DUX_CHECK_MSG(msg);
	DUX_CHECK_OBJ(book, DUX_BOOK_MAGIC);
	ZAS_assert(!book->is_open);
	dux_env *env = book->env;
	const dux_msg_e L = env_failure_level(env);
	const char *dir = book->config->path;
	msg(priv, MSG_PROGRESS, "Opening book '%s' in '%s'\n", book->fullid, dir);
	// O_PATH suffices, since the descriptor serves just to identify the directory and to open the
	// lock file in it.
	int dirfd = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (dirfd < 0) {
		msg(priv, L, "Failed to open directory '%s' (%s)\n", dir, strerror(errno));
		return 404;
	}
	struct stat st;
	int lockfd = -1;
	if (fstat(dirfd, &st) != 0) {
		msg(priv, L, "Failed to stat '%s' (%s)\n", dir, strerror(errno));
		goto fail;
	}
	if (const dux_book *other = book_find_dupdir(env, st.st_dev, st.st_ino)) {
		msg(priv, L, "Book at directory '%s' already opened by '%s'\n", dir, other->fullid);
		goto fail;
	}
	// Comes before the stores, so that no store file is opened in a directory whose lock couldn't
	// be had.
	lockfd = zfl_openat(dirfd, kLockFile, O_RDONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
	if (lockfd < 0) {
		msg(priv, L, "Failed to lock book directory '%s' (%s)\n", dir, strerror(errno));
		goto fail;
	}
	for (unsigned i = 0; i < book->n_stores_all; i++) {
		dux_store *store = &book->stores_all[i];
		// Stores already recorded as degraded are not tried again, even if their file is readable
		// by now.
		if (dux_env_da_find(env, store->fullid) != nullptr) {
			msg(priv, MSG_WARN, "degraded store at: '%s', skipping...\n",
			    store->fullid);
			continue;
		}
		if (store_halfopen(msg, priv, store) != 0 &&
		    !degrade_store(msg, priv, store, "book_halfopen"))
			goto fail;
	}
	if (book->stores.first == nullptr) {
		msg(priv, MSG_WARN, "All stores degraded for book '%s', skipping...\n", dir);
		goto fail;
	}
	close_fd(&dirfd);
	// Last step, so other lookups don't see the book as open until its lock and stores are in
	// place.
	book_mark_open(book, lockfd, st);
	msg(priv, MSG_PROGRESS, "Book '%s' opened successfully\n", book->fullid);
	return 0;
fail:
	// The clean-up closes files and may change errno, which dux_env_open records as the cause of a
	// degraded book.
	const int err = errno;
	while (book->stores.first != nullptr)
		store_close(book->stores.first);
	close_fd(&dirfd);
	close_fd(&lockfd);
	errno = err;
	return -1;
}

// Does nothing on a store that isn't open, so it can be called again or after a failed half-open.
// It unlinks the store, so a loop over the list must fetch the next element first.
void store_close(dux_store *store)
{
	DUX_CHECK_OBJ(store, DUX_STORE_MAGIC);
	if (!store->is_open)
		return;
	dux_book *book = store->book;
	dux::list_remove(book->stores, store, &dux_store::list);
	book->n_stores--;
	// NULL for a store that got no further than the half-open.
	if (store->journal_jrnfile != nullptr)
		dux_jrnfile_close(&store->journal_jrnfile);
	close_fd(&store->fd);
	store->is_open = 0;
	store->fd_dev = 0;
	store->fd_ino = 0;
	store->unique = 0;
	memset(&store->head, 0, sizeof store->head);
}

void book_close(dux_book *book)
{
	DUX_CHECK_OBJ(book, DUX_BOOK_MAGIC);
	// A book that failed during its open holds stores, a journal or a database without
	// being open yet; close what it holds either way.
	while (book->stores.first != nullptr)
		store_close(book->stores.first);
	// Only an open book is in env->books; removing one that failed earlier would damage the list
	// and the count.
	if (book->is_open) {
		dux::list_remove(book->env->books, book, &dux_book::list);
		book->env->n_books--;
	}
	if (book->banlist_jrnfile != nullptr)
		dux_jrnfile_close(&book->banlist_jrnfile);
	book_close_mdb(book);
	// The lock goes last, after the stores, the journal and the database are closed, so nobody
	// else can take the directory while they are in use.
	close_fd(&book->lockfd);
	book->is_open = 0;
	book->dir_dev = 0;
	book->dir_ino = 0;
	book->unique = 0;
}

void dux_book_close(dux_book *book)
{
	book_close(book);
}

void dux_store_close(dux_store *store)
{
	store_close(store);
}

// Opens all books, or none if one fails and the environment isn't degradable. A degradable
// environment returns 0 even when every book was skipped, so env->books may be empty after
// success.
int dux_env_open(dux_msg_f *msg, void *priv, dux_env *env)
{
	const storehead_session heads;
	DUX_CHECK_MSG(msg);
	DUX_CHECK_OBJ(env, DUX_ENV_MAGIC);
	msg(priv, MSG_PROGRESS, "Opening environment '%s'\n", env->fullid);
	ZAS_assert(!env->is_open);
	if (env_validate(msg, priv, env) != 0)
		return -1;
	if (dux_env_da_open(msg, priv, env) != 0) {
		// Read before the cache is closed, which may change errno.
		const bool missing = errno == ENOENT;
		// A file that failed half-way through its lines leaves those before the failing
		// one listed; an environment that failed to open keeps none of them.
		dux_env_da_close(env);
		if (missing)
			msg(priv, MSG_ERR,
			    "Environment '%s' is degradedable, but degradable state not created. "
			    "Run mkfs.dux -c <dux.conf> -r\n",
			    env->fullid);
		return -1;
	}
	const int was_degraded = env_note_degraded(msg, priv, env);
	dux_msg_f *book_msg = msg;
	void *book_priv = priv;
	// Declared outside the loop because book_priv may point to it during each book's open.
	degrading_msg dm;
	env_book_msg(env, &book_msg, &book_priv, &dm);
	for (unsigned i = 0; i < env->n_books_all; i++) {
		dux_book *book = &env->books_all[i];
		if (skip_degraded_book(msg, priv, book))
			continue;
		if (book_fullopen(book_msg, book_priv, book) == 0)
			continue;
		// Saved before book_close, for the same reason as in degrade_store.
		const int err = errno;
		book_close(book);
		if (degradable(env)) {
			dux__env_da_add_book(book, "dux_env_open", DUX_DA_SOURCE_ERRNO, err);
			msg(priv, MSG_WARN, "degraded book at: '%s', skipping...\n", book->fullid);
			continue;
		}
		// The failed book is closed already; this undoes the books that were opened before it.
		while (env->books.first != nullptr)
			book_close(env->books.first);
		dux_env_da_close(env);
		msg(priv, MSG_WARN, "At least one book failed and environment is not degradable\n");
		return -1;
	}
	env_note_degradation(msg, priv, env, was_degraded);
	env->is_open = 1;
	msg(priv, MSG_PROGRESS, "Environment '%s' opened successfully\n", env->fullid);
	return 0;
}

// Doesn't require the environment to be open, so it also clears up what an incomplete open left
// behind.
void dux_env_close(dux_env *env)
{
	DUX_CHECK_OBJ(env, DUX_ENV_MAGIC);
	dux_env_da_close(env);
	while (env->books.first != nullptr)
		book_close(env->books.first);
	// Books that failed half-way may hold a lock or stores without being listed.
	for (unsigned i = 0; i < env->n_books_all; i++)
		book_close(&env->books_all[i]);
	env->is_open = 0;
}

// To be called in the child after fork, before it uses the databases. lmdb_forked stops the
// process when the running LMDB isn't the release it knows, so this either succeeds for each book
// or doesn't return.
void dux_env_forked(dux_env *env)
{
	DUX_CHECK_OBJ(env, DUX_ENV_MAGIC);
	ZAS_assert(env->is_open);
	for (dux_book *book = env->books.first; book != nullptr; book = book->list.next) {
		DUX_CHECK_OBJ(book, DUX_BOOK_MAGIC);
		ZAS_assert(book->is_open);
		ZAS_check_nonzero(book->mdb);
		lmdb_forked(book->mdb);
	}
}

// Calls func for each descriptor the open books hold. A book with two stores and all three LMDB
// descriptors known gives 1 + 3 + 1 + 2 * 2 = 9 calls. The descriptors stay in use by the
// environment.
void dux_env_iter_fd(dux_env *env, dux_env_iter_fd_f *func, void *priv)
{
	DUX_CHECK_OBJ(env, DUX_ENV_MAGIC);
	ZAS_check_nonzero(func);
	for (dux_book *book = env->books.first; book != nullptr; book = book->list.next) {
		DUX_CHECK_OBJ(book, DUX_BOOK_MAGIC);
		ZAS_assert(book->is_open);
		ZAS_check_nonzero(book->mdb);
		DUX_CHECK_OBJ(book->banlist_jrnfile, DUX_JRNFILE_MAGIC);
		func(priv, book->lockfd);
		int fds[3];
		lmdb_fds(book->mdb, book->config->path, fds);
		// A descriptor that is closed or couldn't be found is -1 and is left out.
		for (int fd : fds)
			if (fd >= 0)
				func(priv, fd);
		func(priv, book->banlist_jrnfile->fd);
		for (dux_store *store = book->stores.first; store != nullptr;
		     store = store->list.next) {
			DUX_CHECK_OBJ(store, DUX_STORE_MAGIC);
			ZAS_assert(store->is_open);
			DUX_CHECK_OBJ(store->journal_jrnfile, DUX_JRNFILE_MAGIC);
			func(priv, store->fd);
			func(priv, store->journal_jrnfile->fd);
		}
	}
}
