/*
 * Builds a book without the library's own creation path: a generated configuration becomes the
 * environment's records, and internal database calls then fill a fresh database. The book's tables
 * are committed first, then each store in a transaction of its own, and only then are the precious
 * mark set and the records linked into the open lists. Reopening reads the same data back through
 * those lists and refuses a database without the mark. The destructor unlinks what was opened
 * before it closes the database and frees the environment.
 */
#include "duxbook.h"

#include <gtest/gtest.h>
#include <string.h>

#include "db_int.h"

namespace duxtest {

// Store ids and file names carry the index: with dir "/d" and two stores the text names s0 at
// /d/store0 and s1 at /d/store1.
std::string BookConfig(const std::string &dir, const BookOptions &o)
{
	std::string text = "env = { id = \"e\"; books = ( { id = \"b\"; directory = \"" + dir +
			   "\"; database_size = \"" + o.database_size +
			   "\"; database_readers = " + std::to_string(o.readers) +
			   "; database_sync = " + (o.sync ? "true" : "false") + "; stores = ( ";
	for (unsigned i = 0; i < o.stores; i++) {
		if (i > 0)
			text += ", ";
		text += "{ id = \"s" + std::to_string(i) + "\"; filename = \"" + dir + "/store" +
			std::to_string(i) + "\"; size = \"" + o.store_size + "\"; align = \"" +
			o.align + "\"; minfreechunk = \"" + o.minfreechunk + "\"; }";
	}
	return text + " ); } ); };";
}

namespace {

// Sets flags, lists and counters together; the destructor takes the same three back, stores before
// the book.
void mark_open(dux_book *book)
{
	for (unsigned i = 0; i < book->n_stores_all; i++) {
		dux_store *store = &book->stores_all[i];
		store->is_open = 1;
		dux::list_append(book->stores, store, &dux_store::list);
		book->n_stores++;
	}
	book->is_open = 1;
	dux::list_append(book->env->books, book, &dux_book::list);
	book->env->n_books++;
}

}  // namespace

TestBook::TestBook(const std::string &dir, const BookOptions &options) : dir_(dir)
{
	dux_conf_env *conf =
	    dux_config_string(MessageLog::Callback, &log_, BookConfig(dir, options).c_str());
	if (conf == nullptr) {
		ADD_FAILURE() << "configuration refused: " << log_.error();
		return;
	}
	// Takes over the configuration and nulls `conf`, so only env_ is left to free.
	env_ = dux_env_new(&conf);
	dux_book *b = book();
	b->fileversion = DUXF_VERSION;
	b->unique = 0xb00c;
	b->banlist_unique = 0xba4;
	if (book_open_mdb(MessageLog::Callback, &log_, b) != 0) {
		ADD_FAILURE() << "database refused: " << log_.error();
		return;
	}
	dux_db_ctx ctx;
	dux_db_begin(&ctx, b);
	if (book_open_tables(MessageLog::Callback, &log_, &ctx, 1) != 0)
		ADD_FAILURE() << "book tables: " << log_.error();
	memset(&b->stats_tmpcommit, 0, sizeof b->stats_tmpcommit);
	book_write_vars(&ctx);
	dux_db_write_bookstats(&ctx);
	dux_db_commit(&ctx);
	for (unsigned i = 0; i < b->n_stores_all; i++) {
		dux_store *s = store(i);
		// Numbers differ per store: store 1 gets 0x5101 here and 0x7001 for its journal.
		s->unique = StoreUnique(i);
		s->journal_unique = 0x7000 + i;
		// Has to precede the free-space seed, which takes its offset and length from this head.
		storehead_fill(s);
		dux_db_begin(&ctx, b);
		if (store_open_tables(MessageLog::Callback, &log_, &ctx, s, 1) != 0)
			ADD_FAILURE() << "store tables: " << log_.error();
		memset(&s->stats_tmpcommit, 0, sizeof s->stats_tmpcommit);
		// Free space starts right behind the head and runs to the end of the file, hence the
		// length filesize - headsize.
		dux_db_free_seed(&ctx, s, s->head.headsize, s->head.filesize - s->head.headsize);
		store_write_params(&ctx, s);
		store_write_vars(&ctx, s);
		dux_db_write_storestats(&ctx, s);
		// The store is not open yet, so the commit leaves its copies alone.
		dux_db_commit(&ctx);
		s->stats_lastcommit = s->stats_tmpcommit;
	}
	book_set_precious(b);
	mark_open(b);
}

TestBook::~TestBook()
{
	// A refused configuration leaves env_ null, and there is nothing to undo.
	if (env_ == nullptr)
		return;
	dux_book *b = book();
	// Takes the first entry anew each round, because removal changes the links a walk would
	// follow.
	while (b->stores.first != nullptr) {
		dux_store *s = b->stores.first;
		dux::list_remove(b->stores, s, &dux_store::list);
		s->is_open = 0;
		b->n_stores--;
	}
	if (b->is_open) {
		dux::list_remove(env_->books, b, &dux_book::list);
		env_->n_books--;
		b->is_open = 0;
	}
	book_close_mdb(b);
	dux_env_free(&env_);
}

void TestBook::CloseDatabase()
{
	book_close_mdb(book());
}

bool TestBook::OpenExisting()
{
	dux_book *b = book();
	if (book_open_mdb(MessageLog::Callback, &log_, b) != 0)
		return false;
	if (book_is_precious(MessageLog::Callback, &log_, b) != 1) {
		book_close_mdb(b);
		return false;
	}
	dux_db_ctx ctx;
	dux_db_begin(&ctx, b);
	// The 0 opens the tables without creating them, where the constructor passes 1; the first
	// failing step ends the chain, and the transaction is aborted before the database closes.
	if (book_open_tables(MessageLog::Callback, &log_, &ctx, 0) != 0 ||
	    book_check_params(MessageLog::Callback, &log_, &ctx) != 0 ||
	    book_read_vars(MessageLog::Callback, &log_, &ctx) != 0 ||
	    dux_db_read_bookstats(&ctx) != 0) {
		dux_db_abort(&ctx);
		book_close_mdb(b);
		return false;
	}
	dux_db_commit(&ctx);
	// Walks the open list, not stores_all, so it relies on the constructor having reached
	// mark_open.
	for (dux_store *s = b->stores.first; s != nullptr; s = s->list.next) {
		dux_db_begin(&ctx, b);
		if (store_check_params(MessageLog::Callback, &log_, &ctx, s) != 0 ||
		    store_read_vars(MessageLog::Callback, &log_, &ctx, s) != 0 ||
		    store_open_tables(MessageLog::Callback, &log_, &ctx, s, 0) != 0 ||
		    dux_db_read_storestats(&ctx, s) != 0) {
			dux_db_abort(&ctx);
			book_close_mdb(b);
			return false;
		}
		dux_db_commit(&ctx);
	}
	return true;
}

bool TestBook::Reopen()
{
	CloseDatabase();
	return OpenExisting();
}

}  // namespace duxtest
