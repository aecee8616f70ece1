// Laying an environment out on disk: per book its directory, lock file, database and
// ban-list journal, per store its preallocated data file with its head, its journal and its
// tables with the whole data area entered as free space. A book is marked precious only
// once it and all its stores exist, so a half-created book is replaced by the next run.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "db_int.h"
#include "dux/duxf_jrnhead.h"
#include "zeltrop/zfil.h"

namespace {

// A unique no other store of the book uses: two stores drawing the same one would share
// their tables.
uint32_t draw_store_unique(const dux_store *store)
{
	const dux_book *book = store->book;
	for (;;) {
		const uint32_t unique = (uint32_t)random();
		bool clash = false;
		for (unsigned i = 0; i < store->no && !clash; i++)
			clash = book->stores_all[i].unique == unique;
		if (!clash)
			return unique;
	}
}

// The uniques of the environment's other books, as far as their directories tell them.
using book_uniques = std::vector<uint32_t>;

const char *const kStoreAlignFailed =
    "Configured store alignment failed read test for file '%s'. Adjust to match your drive "
    "characteristics. (%s)\n";

// Adds the owner of every ban-list journal in a book directory: the ban list is the
// book's own, so its owner is the book's unique even while the book is not open.
void add_banlist_owners(const char *dir, book_uniques *out)
{
	int dirfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dirfd < 0)
		return;
	char idstring[DUXF_IDSTRING_LEN] = {};
	memcpy(idstring, DUXF_JOURNAL_IDSTRING, sizeof DUXF_JOURNAL_IDSTRING);
	struct dirent **names = nullptr;
	const int n = scandirat(dirfd, ".", &names, nullptr, alphasort);
	for (int i = 0; i < n; i++) {
		if (fnmatch("zeltrop-dux-banlist-*.dat", names[i]->d_name, 0) == 0) {
			int fd = openat(dirfd, names[i]->d_name, O_RDONLY | O_CLOEXEC);
			dux_jrnhead head;
			if (fd >= 0 && pread(fd, &head, sizeof head, 0) == (ssize_t)sizeof head &&
			    memcmp(head.idstring, idstring, sizeof idstring) == 0 &&
			    head.byteorder == DUXF_BYTEORDER)
				out->push_back(head.owner_unique);
			if (fd >= 0)
				close_fd(&fd);
		}
		free(names[i]);
	}
	free(names);
	close_fd(&dirfd);
}

// The uniques of every other configured book: the open ones' own, and for the others
// what their directories hold. `dir` is the directory of the book being created, whose
// earlier stores are its own to reuse.
book_uniques other_books(const dux_book *book, const struct stat &dir)
{
	book_uniques out;
	const dux_env *env = book->env;
	for (unsigned i = 0; i < env->n_books_all; i++) {
		const dux_book *other = &env->books_all[i];
		if (other == book)
			continue;
		if (other->is_open) {
			out.push_back(other->unique);
			continue;
		}
		struct stat st;
		if (stat(other->config->path, &st) != 0 || !S_ISDIR(st.st_mode) ||
		    (st.st_dev == dir.st_dev && st.st_ino == dir.st_ino))
			continue;
		add_banlist_owners(other->config->path, &out);
	}
	return out;
}

// 0 when the file may become the store. A file whose head names another book of the
// environment (`others`) is that book's store, named here by mistake: sizing it and
// writing a new head would cost the other book its store, so it is refused before anything
// is written unless forced. Every other file is taken as before: new, blank, of other
// contents, or an earlier store of this book. A file that cannot be read is refused before
// it is sized too.
int check_store_file(dux_msg_f *msg, void *priv, const dux_store *store, int fd,
		     const book_uniques &others)
{
	const char *path = store->config->path;
	dux_storehead head;
	const ssize_t got = store_readtest(fd, store->config->align, &head);
	if (got < 0) {
		msg(priv, MSG_ERR, kStoreAlignFailed, path, strerror(errno));
		return -1;
	}
	char idstring[DUXF_IDSTRING_LEN] = {};
	memcpy(idstring, DUXF_STORE_IDSTRING, sizeof DUXF_STORE_IDSTRING);
	if (got < (ssize_t)sizeof head || memcmp(head.idstring, idstring, sizeof idstring) != 0 ||
	    head.byteorder != DUXF_BYTEORDER)
		return 0;
	for (const uint32_t unique : others) {
		if (head.unique_book == unique) {
			msg(priv, MSG_ERR,
			    "File '%s' holds a store of another book, use force to override\n",
			    path);
			return -1;
		}
	}
	return 0;
}

int store_create(dux_msg_f *msg, void *priv, dux_store *store, const book_uniques &others)
{
	dux_book *book = store->book;
	const dux_conf_store *cs = store->config;
	const char *path = cs->path;
	msg(priv, MSG_PROGRESS, "Creating store '%s' in '%s'\n", store->fullid, path);
	// The check for another open store on the file comes before the file is sized: sizing
	// a file another store uses would cut its data.
	struct stat st;
	int fd =
	    store_open_file(msg, priv, MSG_ERR, store, 1, "Can't create file '%s' (%s)\n", &st);
	if (fd < 0)
		return -1;
	if (check_store_file(msg, priv, store, fd, others) != 0) {
		close_fd(&fd);
		return -1;
	}
	if (ZFIL_allocate(fd, (off_t)cs->size, 0) != 0) {
		msg(priv, MSG_ERR, "Can't allocate space for file '%s' (%s)\n", path,
		    strerror(errno));
		close_fd(&fd);
		return -1;
	}
	const uint64_t align = cs->align;
	ZAS_assert(align > 0 && (align & (align - 1)) == 0);
	const ssize_t got = store_readtest(fd, align);
	if (got < 0 || (uint64_t)got != align) {
		msg(priv, MSG_ERR, kStoreAlignFailed, path,
		    got < 0 ? strerror(errno) : "Short read");
		close_fd(&fd);
		return -1;
	}
	store->unique = draw_store_unique(store);
	storehead_fill(store);
	const dux_storehead &h = store->head;
	if (h.headsize >= h.filesize || h.filesize - h.headsize <= 2 * align) {
		msg(priv, MSG_ERR, "Store '%s' is too small for its alignment\n", store->fullid);
		close_fd(&fd);
		return -1;
	}
	void *buf = aligned_alloc(align, h.headsize);
	ZAS_check_nonzero(buf);
	memset(buf, 0, h.headsize);
	memcpy(buf, &h, sizeof h);
	const ssize_t n = storehead_write(fd, buf, h.headsize);
	free(buf);
	if (n < (ssize_t)DUXF_STOREHEAD_LEN) {
		msg(priv, MSG_ERR, "Can't write store head to '%s' (%s)\n", path,
		    n < 0 ? strerror(errno) : "Short write");
		close_fd(&fd);
		return -1;
	}
	dux_jrnfile_file jf = book_journal_file(book, DUX_JRNFILE_JOURNAL, 0);
	store->journal_jrnfile =
	    jrnfile_create_drawn(msg, priv, store->unique, &jf, cs->journal_size);
	if (store->journal_jrnfile == nullptr) {
		close_fd(&fd);
		return -1;
	}
	store->journal_unique = jf.unique;
	store->align = (uint32_t)align;
	dux_db_ctx ctx;
	dux_db_begin(&ctx, book);
	if (store_open_tables(msg, priv, &ctx, store, 1) != 0) {
		dux_db_abort(&ctx);
		dux_jrnfile_close(&store->journal_jrnfile);
		close_fd(&fd);
		return -1;
	}
	memset(&store->stats_tmpcommit, 0, sizeof store->stats_tmpcommit);
	const uint64_t area = (h.filesize - h.headsize) & ~(align - 1);
	dux_db_free_seed(&ctx, store, h.headsize, area);
	store_write_params(&ctx, store);
	store_write_vars(&ctx, store);
	dux_db_write_storestats(&ctx, store);
	// The store is not open yet, so the commit leaves its copies alone.
	dux_db_commit(&ctx);
	store->stats_lastcommit = store->stats_tmpcommit;
	store->journal_keepseq = 0;
	store->is_open = 1;
	store->fd = fd;
	store->fd_dev = st.st_dev;
	store->fd_ino = st.st_ino;
	dux::list_append(book->stores, store, &dux_store::list);
	book->n_stores++;
	return 0;
}

bool is_journal_name(const char *name)
{
	return fnmatch("zeltrop-dux-journal-*.dat", name, 0) == 0 ||
	       fnmatch("zeltrop-dux-banlist-*.dat", name, 0) == 0;
}

int unlink_if_there(int dirfd, const char *name)
{
	if (unlinkat(dirfd, name, 0) == 0 || errno == ENOENT)
		return 0;
	return -1;
}

// Removes an old database and every journal beside it.
int remove_old_book(dux_msg_f *msg, void *priv, dux_book *book, int dirfd)
{
	if (unlink_if_there(dirfd, "data.mdb") != 0 || unlink_if_there(dirfd, "lock.mdb") != 0) {
		msg(priv, MSG_ERR, "Book '%s' failed to delete old database files in '%s' (%s)\n",
		    book->fullid, book->config->path, strerror(errno));
		return -1;
	}
	struct dirent **names = nullptr;
	const int n = scandirat(dirfd, ".", &names, nullptr, alphasort);
	ZAS_assert_text(n >= 0, "the book directory can be listed");
	for (int i = 0; i < n; i++) {
		if (is_journal_name(names[i]->d_name))
			(void)unlinkat(dirfd, names[i]->d_name, 0);
		free(names[i]);
	}
	free(names);
	return 0;
}

// Step 6: an existing database is replaced only when forced or not precious.
int replace_existing(dux_msg_f *msg, void *priv, dux_book *book, int dirfd, int force)
{
	struct stat st;
	if (fstatat(dirfd, "data.mdb", &st, 0) != 0)
		return 0;
	if (!force) {
		// A database that cannot be read may be a finished book: only force replaces it.
		const int precious =
		    book_open_mdb(msg, priv, book) != 0 ? -1 : book_is_precious(msg, priv, book);
		book_close_mdb(book);
		if (precious < 0) {
			msg(priv, MSG_ERR,
			    "Book '%s' failed, previous database cannot be read, use force to "
			    "override\n",
			    book->fullid);
			return -1;
		}
		if (precious) {
			msg(priv, MSG_ERR,
			    "Book '%s' failed, previous configured database exists, use force to "
			    "override\n",
			    book->fullid);
			return -1;
		}
	}
	return remove_old_book(msg, priv, book, dirfd);
}

// Steps 7 to 9: the database with its space reserved, the ban-list journal, the book's
// tables, variables and statistics.
int book_create_database(dux_msg_f *msg, void *priv, dux_book *book)
{
	const dux_conf_book *cb = book->config;
	if (book_open_mdb(msg, priv, book) != 0)
		return -1;
	int datafd = -1;
	ZAS_syscall_ok(mdb_env_get_fd(book->mdb, &datafd));
	if (ZFIL_allocate(datafd, (off_t)cb->db_max_size, 0) != 0) {
		msg(priv, MSG_ERR,
		    "Book '%s' failed to preallocate the required database space (%s)\n",
		    book->fullid, strerror(errno));
		return -1;
	}
	book->fileversion = DUXF_VERSION;
	book->unique = (uint32_t)random();
	dux_jrnfile_file bf = book_journal_file(book, DUX_JRNFILE_BANLIST, 0);
	book->banlist_jrnfile =
	    jrnfile_create_drawn(msg, priv, book->unique, &bf, cb->banlist_size);
	if (book->banlist_jrnfile == nullptr)
		return -1;
	book->banlist_unique = bf.unique;
	dux_db_ctx ctx;
	dux_db_begin(&ctx, book);
	if (book_open_tables(msg, priv, &ctx, 1) != 0) {
		dux_db_abort(&ctx);
		return -1;
	}
	memset(&book->stats_tmpcommit, 0, sizeof book->stats_tmpcommit);
	book_write_vars(&ctx);
	dux_db_write_bookstats(&ctx);
	dux_db_commit(&ctx);
	book->stats_lastcommit = book->stats_tmpcommit;
	book->banlist_keepseq = 0;
	return 0;
}

// The messages of a look at the old degradable cache, held until it is known whether the
// cache was only missing.
struct held_messages {
	std::vector<std::string> texts;
};

void hold_message(void *priv, dux_msg_e level, const char *fmt, ...)
{
	const int err = errno;
	if (level != MSG_PROGRESS) {
		va_list ap;
		va_start(ap, fmt);
		static_cast<held_messages *>(priv)->texts.push_back(dux::format_message(fmt, ap));
		va_end(ap);
	}
	errno = err;
}

// Step 3: 0 when creation may go on. A cache that does not open is made afresh; one that
// exists but cannot be read is said so first, as an open would say it.
int check_old_cache(dux_msg_f *msg, void *priv, dux_env *env, int mode)
{
	held_messages held;
	if (dux_env_da_open(hold_message, &held, env) != 0) {
		const bool missing = errno == ENOENT;
		// A cache that failed half-way through its lines keeps none of them.
		dux_env_da_close(env);
		if (!missing)
			for (const std::string &text : held.texts)
				msg(priv, MSG_WARN, "%s", text.c_str());
		return 0;
	}
	const bool refuse = mode != DUX_ENV_CREATE_FORCE && env_degraded(env);
	dux_env_da_close(env);
	if (refuse) {
		msg(priv, MSG_ERR, "Environment '%s' is degraded, use force to override\n",
		    env->fullid);
		return -1;
	}
	return 0;
}

void sync_fd(int fd)
{
	ZAS_assert(fdatasync(fd) == 0);
}

void sync_journal(const dux_jrnfile *jrn)
{
	ZAS_assert(msync(jrn->data, jrn->size, MS_SYNC) == 0);
	sync_fd(jrn->fd);
}

}  // namespace

void storehead_fill(dux_store *store)
{
	const uint64_t align = store->config->align;
	dux_storehead &h = store->head;
	memset(&h, 0, sizeof h);
	memcpy(h.idstring, DUXF_STORE_IDSTRING, sizeof DUXF_STORE_IDSTRING);
	h.byteorder = DUXF_BYTEORDER;
	h.version = DUXF_VERSION;
	h.unique = store->unique;
	h.unique_book = store->book->unique;
	h.align = (uint32_t)align;
	h.headlen = DUXF_STOREHEAD_LEN;
	h.headsize = (uint32_t)round_up(DUXF_STOREHEAD_LEN, align);
	h.filesize = store->config->size & ~(align - 1);
	store->align = (uint32_t)align;
}

void sync_directory(const char *path)
{
	const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	ZAS_assert_text(fd >= 0, "a directory to flush can be opened");
	ZAS_assert(fsync(fd) == 0);
	ZAS_assert(close(fd) == 0);
}

void book_sync_journals(const dux_book *book)
{
	if (book->banlist_jrnfile != nullptr)
		sync_journal(book->banlist_jrnfile);
	for (const dux_store *s = book->stores.first; s != nullptr; s = s->list.next)
		if (s->journal_jrnfile != nullptr)
			sync_journal(s->journal_jrnfile);
	sync_directory(book->config->path);
}

namespace {

// A store's head went out through O_DIRECT into space only reserved, and the file may be
// new: its data, its extents and its directory entry reach the disk only with a flush.
void sync_store_file(const dux_store *store)
{
	sync_fd(store->fd);
	const std::string path = store->config->path;
	const size_t slash = path.rfind('/');
	const std::string dir = slash == std::string::npos ? "."
				: slash == 0               ? "/"
							   : path.substr(0, slash);
	sync_directory(dir.c_str());
}

}  // namespace

void book_make_precious(dux_book *book)
{
	// The mark says the book is complete: everything it names must be on disk first, and
	// the mark itself too, even when the database does not synchronise its commits.
	for (const dux_store *s = book->stores.first; s != nullptr; s = s->list.next)
		sync_store_file(s);
	book_sync_journals(book);
	book_set_precious(book);
	ZAS_syscall_ok(mdb_env_sync(book->mdb, 1));
}

int book_create(dux_msg_f *msg, void *priv, dux_book *book, int force)
{
	DUX_CHECK_MSG(msg);
	DUX_CHECK_OBJ(book, DUX_BOOK_MAGIC);
	ZAS_assert(!book->is_open);
	ZAS_assert(book->mdb == nullptr);
	dux_env *env = book->env;
	const char *dir = book->config->path;
	msg(priv, MSG_PROGRESS, "Creating book '%s' in '%s'\n", book->fullid, dir);
	struct stat st;
	if (stat(dir, &st) != 0) {
		if (errno != ENOENT || mkdir(dir, 0775) != 0) {
			msg(priv, MSG_ERR, "Book '%s' failed to create directory '%s' (%s)\n",
			    book->fullid, dir, strerror(errno));
			return -1;
		}
	} else if (!S_ISDIR(st.st_mode)) {
		msg(priv, MSG_ERR, "Book '%s' failed ('%s' is not a directory)\n", book->fullid,
		    dir);
		return -1;
	}
	int dirfd = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (dirfd < 0) {
		msg(priv, MSG_ERR, "Book '%s' failed to access directory '%s' (%s)\n", book->fullid,
		    dir, strerror(errno));
		return -1;
	}
	int lockfd = -1;
	if (fstat(dirfd, &st) != 0) {
		msg(priv, MSG_ERR, "Book '%s' failed to access directory '%s' (%s)\n", book->fullid,
		    dir, strerror(errno));
		goto fail;
	}
	if (const dux_book *other = book_find_dupdir(env, st.st_dev, st.st_ino)) {
		msg(priv, MSG_ERR, "Book '%s' failed, directory '%s' already opened by '%s'\n",
		    book->fullid, dir, other->fullid);
		goto fail;
	}
	lockfd = zfl_openat(dirfd, "DUX.lck", O_RDONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
	if (lockfd < 0) {
		msg(priv, MSG_ERR, "Failed to lock book directory '%s' (%s)\n", dir,
		    strerror(errno));
		goto fail;
	}
	if (replace_existing(msg, priv, book, dirfd, force) != 0 ||
	    book_create_database(msg, priv, book) != 0)
		goto fail;
	{
		const book_uniques others = force ? book_uniques() : other_books(book, st);
		for (unsigned i = 0; i < book->n_stores_all; i++)
			if (store_create(msg, priv, &book->stores_all[i], others) != 0)
				goto fail;
	}
	close_fd(&dirfd);
	book_mark_open(book, lockfd, st);
	msg(priv, MSG_PROGRESS, "Book '%s' created successfully\n", book->fullid);
	return 0;
fail:
	while (book->stores.first != nullptr)
		store_close(book->stores.first);
	if (book->banlist_jrnfile != nullptr)
		dux_jrnfile_close(&book->banlist_jrnfile);
	book_close_mdb(book);
	close_fd(&dirfd);
	close_fd(&lockfd);
	return -1;
}

int dux_env_create(dux_msg_f *msg, void *priv, dux_env *env, int mode)
{
	const storehead_session heads;
	DUX_CHECK_MSG(msg);
	DUX_CHECK_OBJ(env, DUX_ENV_MAGIC);
	ZAS_assert(!env->is_open);
	ZAS_assert(mode == DUX_ENV_CREATE || mode == DUX_ENV_CREATE_FORCE);
	msg(priv, MSG_PROGRESS, "Creating environment '%s'\n", env->fullid);
	if (env_validate(msg, priv, env) != 0)
		return -1;
	if (check_old_cache(msg, priv, env, mode) != 0)
		return -1;
	if (dux_env_da_create(msg, priv, env) != 0) {
		// A cache that failed after its directory lock was taken still holds it.
		dux_env_da_close(env);
		return -1;
	}
	for (unsigned i = 0; i < env->n_books_all; i++) {
		dux_book *book = &env->books_all[i];
		if (book_create(msg, priv, book, mode == DUX_ENV_CREATE_FORCE) != 0) {
			dux_env_close(env);
			return -1;
		}
		for (unsigned s = 0; s < book->n_stores_all; s++)
			ZAS_assert(book->stores_all[s].is_open);
		book_make_precious(book);
	}
	env->is_open = 1;
	ZAS_assert(!env_degraded(env));
	msg(priv, MSG_PROGRESS, "Environment '%s' created successfully\n", env->fullid);
	return 0;
}
