// Reconfiguration: an environment on disk brought in line with a changed configuration.
// Books whose directory cannot be opened are created; every other book is checked as an
// open checks it and its journals are resized to the configured sizes, keeping their live
// records.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "db_int.h"

namespace {

uint64_t whole_pages(uint64_t size)
{
	const uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
	return size / page * page;
}

// After a resize the new journal and its name are made durable before the database names
// it, and the database before the old file goes: a power loss leaves either the old journal
// named and present or the new one complete. false when the old file could not be removed.
bool commit_new_journal(dux_book *book, void (*name_it)(dux_db_ctx *, void *), void *arg,
			const dux_jrnfile_file *old_file)
{
	book_sync_journals(book);
	dux_db_ctx ctx;
	dux_db_begin(&ctx, book);
	name_it(&ctx, arg);
	dux_db_commit(&ctx);
	ZAS_syscall_ok(mdb_env_sync(book->mdb, 1));
	if (!dux_jrnfile_unlink(old_file))
		return false;
	sync_directory(book->config->path);
	return true;
}

struct banlist_name {
	uint64_t keepseq;
	uint32_t unique;
};

void name_banlist(dux_db_ctx *ctx, void *arg)
{
	const auto *n = static_cast<const banlist_name *>(arg);
	ctx->book->stats_tmpcommit.banlist_seq = n->keepseq;
	ctx->book->banlist_unique = n->unique;
	book_write_vars(ctx);
}

struct journal_name {
	dux_store *store;
	uint64_t keepseq;
	uint32_t unique;
};

void name_journal(dux_db_ctx *ctx, void *arg)
{
	const auto *n = static_cast<const journal_name *>(arg);
	n->store->stats_tmpcommit.journal_seq = n->keepseq;
	n->store->journal_unique = n->unique;
	store_write_vars(ctx, n->store);
}

int resize_banlist(dux_msg_f *msg, void *priv, dux_book *book)
{
	const dux_jrnfile_file old =
	    book_journal_file(book, DUX_JRNFILE_BANLIST, book->banlist_unique);
	const jrnfile_resize_op op =
	    dux_jrnfile_resize(msg, priv, book->unique, &old,
			       whole_pages(book->config->banlist_size), book->banlist_keepseq);
	if (op.jrn == nullptr || op.result == -1)
		return -1;
	book->banlist_jrnfile = op.jrn;
	if (op.result != 1)
		return 0;
	msg(priv, MSG_PROGRESS, "Banfile journal in %s has been resized and is now %lu bytes.\n",
	    book->config->path, (unsigned long)book->config->banlist_size);
	banlist_name name = {op.new_keepseq, op.new_unique};
	if (!commit_new_journal(book, name_banlist, &name, &old))
		msg(priv, MSG_WARN, "The old banlist journal in %s could not be deleted.\n",
		    book->config->path);
	return 0;
}

int resize_store_journal(dux_msg_f *msg, void *priv, dux_store *store)
{
	dux_book *book = store->book;
	const dux_jrnfile_file old =
	    book_journal_file(book, DUX_JRNFILE_JOURNAL, store->journal_unique);
	const jrnfile_resize_op op =
	    dux_jrnfile_resize(msg, priv, store->unique, &old,
			       whole_pages(store->config->journal_size), store->journal_keepseq);
	if (op.jrn == nullptr || op.result == -1)
		return -1;
	store->journal_jrnfile = op.jrn;
	if (op.result != 1)
		return 0;
	journal_name name = {store, op.new_keepseq, op.new_unique};
	if (!commit_new_journal(book, name_journal, &name, &old))
		msg(priv, MSG_WARN, "The old store journal in %s could not be deleted.\n",
		    book->config->path);
	msg(priv, MSG_PROGRESS, "Store journal in %s has been resized and is now %lu bytes.\n",
	    book->config->path, (unsigned long)store->config->journal_size);
	return 0;
}

// Steps c to g for one book: 0, -1 when the book failed, -2 when its creation failed.
// `create` reports a creation, which fails the whole reconfiguration.
int reconfigure_book(dux_msg_f *msg, void *priv, dux_msg_f *create, void *create_priv,
		     dux_book *book)
{
	dux_env *env = book->env;
	const int half = book_halfopen(msg, priv, book);
	if (half == 404) {
		if (book_create(create, create_priv, book, 0) != 0)
			return -2;
		book_make_precious(book);
		return 0;
	}
	if (half != 0)
		return -1;
	if (book_open_mdb(msg, priv, book) != 0 || book_check_database(msg, priv, book) != 0 ||
	    resize_banlist(msg, priv, book) != 0)
		return -1;
	for (dux_store *store = book->stores.first, *next; store != nullptr; store = next) {
		next = store->list.next;
		if (store_check_database(msg, priv, store) == 0 &&
		    resize_store_journal(msg, priv, store) == 0)
			continue;
		const int err = errno;
		store_close(store);
		if (!env->config->degradable)
			return -1;
		dux__env_da_add_store(store, "handle_halfopen_book", DUX_DA_SOURCE_ERRNO, err);
		msg(priv, MSG_WARN, "degraded store at: '%s', skipping...\n", store->fullid);
	}
	if (book->stores.first == nullptr) {
		msg(priv, MSG_WARN, "All stores degraded for book '%s', skipping...\n",
		    book->config->path);
		return -1;
	}
	return 0;
}

}  // namespace

int dux_env_reconfigure(dux_msg_f *msg, void *priv, dux_env *env,
			const dux_env_create_options *options)
{
	const storehead_session heads;
	DUX_CHECK_MSG(msg);
	DUX_CHECK_OBJ(env, DUX_ENV_MAGIC);
	ZAS_assert(!env->is_open);
	ZAS_assert(options == nullptr || options->mode == DUX_ENV_RECONFIGURE);
	msg(priv, MSG_PROGRESS, "Reconfiguring environment '%s'\n", env->fullid);
	if (env_validate(msg, priv, env) != 0)
		return -1;
	if (dux_env_da_open(msg, priv, env) != 0 &&
	    (errno != ENOENT || dux_env_da_create(msg, priv, env) != 0)) {
		// A cache that failed after its directory lock was taken still holds it.
		dux_env_da_close(env);
		return -1;
	}
	const int was_degraded = env_note_degraded(msg, priv, env);
	dux_msg_f *book_msg = msg;
	void *book_priv = priv;
	degrading_msg dm;
	env_book_msg(env, &book_msg, &book_priv, &dm);
	for (unsigned i = 0; i < env->n_books_all; i++) {
		dux_book *book = &env->books_all[i];
		if (skip_degraded_book(msg, priv, book))
			continue;
		const dux_store *degraded = nullptr;
		for (unsigned s = 0; s < book->n_stores_all && degraded == nullptr; s++)
			if (dux_env_da_find(env, book->stores_all[s].fullid) != nullptr)
				degraded = &book->stores_all[s];
		if (degraded != nullptr) {
			msg(priv, MSG_WARN, "degraded store at: '%s' for '%s', skipping...\n",
			    degraded->fullid, book->fullid);
			msg(priv, MSG_WARN, "no reconfigure for book '%s'\n", book->fullid);
			continue;
		}
		const int r = reconfigure_book(book_msg, book_priv, msg, priv, book);
		if (r == 0)
			continue;
		const int err = errno;
		book_close(book);
		if (r == -2 || !env->config->degradable) {
			dux_env_da_close(env);
			return -1;
		}
		dux__env_da_add_book(book, "book_reconfigure", DUX_DA_SOURCE_ERRNO, err);
		msg(priv, MSG_WARN, "degraded book at: '%s', skipping...\n", book->fullid);
	}
	env_note_degradation(msg, priv, env, was_degraded);
	msg(priv, MSG_PROGRESS, "Environment '%s' reconfigured successfully\n", env->fullid);
	return 0;
}
