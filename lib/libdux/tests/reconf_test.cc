// Reconfiguration of an environment on disk: new books created, journals resized with their
// live records, changed persisted parameters refused, failures degraded, and the order in
// which a resized journal is made durable before the old one goes.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <lmdb.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "db_int.h"
#include "env_fixture.h"

namespace {

// Calls recorded while `g_recording` is set: "<call> <file>" in order.
bool g_recording = false;
// Filled by the wrappers below and read by the two durability tests, which compare positions in
// it.
std::vector<std::string> g_calls;

// fdatasync and fsync get only a descriptor, while the tests look for files by path, so the path
// is read back from the /proc link. Gives "?" when the link cannot be read.
std::string FdPath(int fd)
{
	char link[64], target[4096];
	snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
	const ssize_t n = readlink(link, target, sizeof target - 1);
	// readlink writes no terminator, so the string is built from the returned length.
	return n > 0 ? std::string(target, (size_t)n) : "?";
}

// Finds the definition that follows this program's own in the lookup order, which is the real one;
// calling the function by its plain name from a wrapper would enter the wrapper again.
template <class F>
F *Next(const char *name)
{
	return reinterpret_cast<F *>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// The library's archive is linked into this program, so its calls come here first.
extern "C" int fdatasync(int fd)
{
	// Recorded before the call is passed on, so the list keeps the order in which calls were made,
	// whatever they return.
	if (g_recording)
		g_calls.push_back("fdatasync " + FdPath(fd));
	return Next<int(int)>("fdatasync")(fd);
}
extern "C" int fsync(int fd)
{
	if (g_recording)
		g_calls.push_back("fsync " + FdPath(fd));
	return Next<int(int)>("fsync")(fd);
}
extern "C" int unlink(const char *path)
{
	if (g_recording)
		g_calls.push_back(std::string("unlink ") + path);
	return Next<int(const char *)>("unlink")(path);
}
extern "C" int mdb_txn_commit(MDB_txn *txn)
{
	if (g_recording)
		g_calls.push_back("commit");
	return Next<int(MDB_txn *)>("mdb_txn_commit")(txn);
}
extern "C" int mdb_env_sync(MDB_env *env, int force)
{
	if (g_recording)
		g_calls.push_back("mdb_env_sync " + std::to_string(force));
	return Next<int(MDB_env *, int)>("mdb_env_sync")(env, force);
}

namespace {

using duxtest::DirNames;
using duxtest::DiskEnv;
using duxtest::Replace;

// Two books with two stores each unless a test says otherwise: two ban lists and four store
// journals, the six journals that the counts below refer to.
struct ReconfTest : duxtest::EnvFixture {
	ReconfTest()
	{
		options.books = 2;
		options.stores = 2;
	}
	std::string Dir(unsigned b) const { return duxtest::BookDir(tmp.path(), b); }
	// Appends `n` TTLCHG records to every store's journal and `n` bans to every book's
	// ban list, none of them moved into the database.
	void AppendUnreplayed(unsigned n)
	{
		DiskEnv e(Config());
		ASSERT_EQ(e.Open(), 0) << e.log.error();
		for (unsigned b = 0; b < options.books; b++) {
			dux_book *book = e.book(b);
			uint64_t bseq = book->banlist_keepseq;
			for (unsigned i = 0; i < n; i++)
				ASSERT_EQ(dux_banlist_append(book, &bseq, 5, "ban-x"), 0);
			for (unsigned s = 0; s < options.stores; s++) {
				dux_store *store = e.store(b, s);
				dux_db_ctx ctx;
				// The object is committed before TTL records name it, so that a later replay finds
				// it in the database.
				dux_db_begin(&ctx, book);
				dux_db_obj obj{};
				dux_db_obj_new(&ctx, store, &obj);
				dux_db_commit(&ctx);
				uint64_t seq = store->journal_keepseq;
				// Record i carries TTL i + 1, so with n = 50 the last one sets 50, which the
				// resize test reads back.
				for (unsigned i = 0; i < n; i++)
					ASSERT_EQ(dux_journal_record_ttlchg(store, &seq, obj.objid,
									    (float)(i + 1), 0, 0),
						  0);
			}
		}
	}
	std::unique_ptr<DiskEnv> Reopened()
	{
		auto e = std::make_unique<DiskEnv>(Config());
		// EXPECT and not ASSERT, since ASSERT returns without a value and this function has to
		// return the environment, even after a failed open.
		EXPECT_EQ(e->Open(), 0) << e->log.error();
		return e;
	}
};

TEST_F(ReconfTest, NewBookIsCreatedAndOthersStayAsTheyWere)
{
	options.books = 1;
	CreateOnDisk();
	uint32_t unique;
	{
		// The number is copied out because the environment is gone after this block; an equal one
		// at the end shows that book 0 was not created anew.
		auto e = Reopened();
		unique = e->book()->unique;
	}
	options.books = 2;
	DiskEnv e(Config());
	ASSERT_EQ(e.Reconfigure(), 0) << e.log.error();
	EXPECT_TRUE(e.log.contains(MSG_ERR, "Failed to open directory '" + Dir(1) +
						"' (No such file or directory)\n"));
	EXPECT_TRUE(e.log.contains(MSG_PROGRESS, "Book 'e.b1' created successfully\n"));
	EXPECT_TRUE(e.log.contains(MSG_PROGRESS, "Environment 'e' reconfigured successfully\n"));
	EXPECT_EQ(e.env->is_open, 0);
	EXPECT_EQ(e.env->n_books, 2u);
	e.Close();
	auto after = Reopened();
	EXPECT_EQ(after->book(0)->unique, unique);
	EXPECT_EQ(book_is_precious(duxtest::MessageLog::Callback, &after->log, after->book(1)), 1);
}

TEST_F(ReconfTest, JournalsGrowWithTheirLiveRecords)
{
	CreateOnDisk();
	AppendUnreplayed(50);
	options.journal_size = "16k";
	options.banlist_size = "16k";
	std::vector<uint32_t> old_uniques;
	{
		auto e = Reopened();
		for (unsigned b = 0; b < 2; b++)
			for (unsigned s = 0; s < 2; s++)
				old_uniques.push_back(e->store(b, s)->journal_unique);
	}
	{
		DiskEnv e(Config());
		ASSERT_EQ(e.Reconfigure(), 0) << e.log.error();
		for (unsigned b = 0; b < 2; b++) {
			EXPECT_TRUE(e.log.contains(
			    MSG_PROGRESS, "Banfile journal in " + Dir(b) +
					      " has been resized and is now 16384 bytes.\n"));
			EXPECT_TRUE(e.log.contains(
			    MSG_PROGRESS, "Store journal in " + Dir(b) +
					      " has been resized and is now 16384 bytes.\n"));
		}
	}
	auto e = Reopened();
	for (unsigned b = 0; b < 2; b++) {
		// One ban list and two store journals per book: the files of the old size are gone.
		EXPECT_EQ(DirNames(Dir(b), "zeltrop-dux-banlist-").size(), 1u);
		EXPECT_EQ(DirNames(Dir(b), "zeltrop-dux-journal-").size(), 2u);
		// Of the 16384 bytes configured, 4096 are not counted in this size, which leaves 12288.
		EXPECT_EQ(e->book(b)->banlist_jrnfile->size, 16384u - 4096u);
		EXPECT_EQ(
		    duxtest::RecordsFrom(e->book(b)->banlist_jrnfile, e->book(b)->banlist_keepseq),
		    50u);
		for (unsigned s = 0; s < 2; s++) {
			dux_store *store = e->store(b, s);
			// A resized journal has a new unique. The old ones were gathered book by book, so
			// store s of book b is at b * 2 + s: store 1 of book 1 is entry 3.
			EXPECT_NE(store->journal_unique, old_uniques[b * 2 + s]);
			EXPECT_EQ(store->journal_jrnfile->size, 16384u - 4096u);
			EXPECT_EQ(
			    duxtest::RecordsFrom(store->journal_jrnfile, store->journal_keepseq),
			    50u);
			// The replay is committed and then read in a second transaction, so the TTL is checked
			// as stored. The records set 1 to 50 in turn and the last one stands.
			dux_db_ctx ctx;
			dux_db_begin(&ctx, e->book(b));
			dux_journal_play(&ctx, store);
			dux_db_commit(&ctx);
			dux_db_begin(&ctx, e->book(b));
			dux_db_obj obj{};
			obj.objid = 1;
			ASSERT_EQ(dux_db_obj_read(&ctx, store, &obj), 0);
			EXPECT_EQ(obj.ttl, 50);
			dux_db_abort(&ctx);
		}
	}
	e.reset();
	// Once more with the same sizes: nothing to do.
	DiskEnv again(Config());
	ASSERT_EQ(again.Reconfigure(), 0);
	for (unsigned b = 0; b < 2; b++)
		EXPECT_TRUE(again.log.contains(MSG_PROGRESS, "Journal in " + Dir(b) +
								 " did not have to resized\n"));
	// Ban lists and store journals share one message text, so only a count shows that none was
	// resized: 2 books times (1 ban list + 2 store journals) = 6.
	unsigned unchanged = 0;
	for (const auto &m : again.log.messages())
		unchanged += m.text.find("did not have to resized") != std::string::npos;
	EXPECT_EQ(unchanged, 6u);
}

// A journal's configured size counts in whole pages: a page less a byte more is the size
// it has, a whole page more is a resize.
TEST_F(ReconfTest, JournalSizesCountInWholePages)
{
	ASSERT_EQ(sysconf(_SC_PAGESIZE), 4096);
	CreateOnDisk();  // 8k each
	const struct {
		const char *size;
		unsigned unchanged;  // of the six journals
	} rows[] = {
	    {"12287", 6},
	    {"12288", 0},
	};
	// 12287 / 4096 rounds down to 2 pages, the 8192 bytes the files already have; 12288 is 3
	// pages. The first row resizes nothing, so the second also starts from 8k.
	for (const auto &r : rows) {
		SCOPED_TRACE(r.size);
		options.journal_size = r.size;
		options.banlist_size = r.size;
		DiskEnv e(Config());
		ASSERT_EQ(e.Reconfigure(), 0) << e.log.error();
		unsigned unchanged = 0;
		for (const auto &m : e.log.messages())
			unchanged += m.text.find("did not have to resized") != std::string::npos;
		EXPECT_EQ(unchanged, r.unchanged);
	}
	auto e = Reopened();
	for (unsigned b = 0; b < 2; b++) {
		EXPECT_EQ(e->book(b)->banlist_jrnfile->size, 12288u - 4096u);
		for (unsigned s = 0; s < 2; s++)
			EXPECT_EQ(e->store(b, s)->journal_jrnfile->size, 12288u - 4096u);
	}
}

// A resized journal reaches the disk, with its directory entry, before the database names
// it; the database reaches the disk before the old journal is removed.
TEST_F(ReconfTest, ResizedJournalIsDurableBeforeTheOldOneGoes)
{
	options.books = 1;
	options.stores = 1;
	CreateOnDisk();
	options.banlist_size = "16k";
	std::string old_banlist;
	{
		auto e = Reopened();
		old_banlist = Dir(0) + "/" + DirNames(Dir(0), "zeltrop-dux-banlist-")[0];
	}
	DiskEnv e(Config());
	g_calls.clear();
	g_recording = true;
	const int r = e.Reconfigure();
	// Recording stops before the first check, so a failed one cannot leave it on for later tests.
	g_recording = false;
	ASSERT_EQ(r, 0) << e.log.error();
	// Once the old file is removed the list holds one name, so entry 0 is the new ban list; equal
	// names would mean that no resize took place.
	const std::string new_banlist = Dir(0) + "/" + DirNames(Dir(0), "zeltrop-dux-banlist-")[0];
	ASSERT_NE(new_banlist, old_banlist);
	auto at = [&](const std::string &call) {
		for (size_t i = 0; i < g_calls.size(); i++)
			if (g_calls[i] == call)
				return (long)i;
		ADD_FAILURE() << "no call " << call;
		return -1L;
	};
	const long synced = at("fdatasync " + new_banlist);
	const long dir_synced = at("fsync " + Dir(0));
	const long unlinked = at("unlink " + old_banlist);
	long commit = -1, db_synced = -1;
	// Looks only between the directory sync and the unlink: the first commit there, then the last
	// forced sync after it. If one is missing, its position stays -1 and a check below fails.
	for (long i = dir_synced; i >= 0 && i < unlinked; i++) {
		if (g_calls[(size_t)i] == "commit" && commit < 0)
			commit = i;
		if (g_calls[(size_t)i] == "mdb_env_sync 1" && commit >= 0)
			db_synced = i;
	}
	EXPECT_LT(synced, dir_synced);
	EXPECT_GT(commit, dir_synced) << "the commit naming the new journal follows its sync";
	EXPECT_GT(db_synced, commit);
	EXPECT_GT(unlinked, db_synced);
}

// The precious mark says a book is complete: each store file it names, with its head and
// its directory entry, reaches the disk before the mark is committed.
TEST_F(ReconfTest, StoreFilesAreDurableBeforeTheBookIsMarkedPrecious)
{
	options.books = 1;
	options.stores = 2;
	g_calls.clear();
	g_recording = true;
	CreateOnDisk();
	g_recording = false;
	// Walks back from the end to the last forced sync, then to the nearest commit before it, which
	// is taken as the one that sets the mark. For "commit, mdb_env_sync 1, commit" that is the
	// first commit.
	long precious = -1;
	for (long i = (long)g_calls.size() - 1; i >= 0 && precious < 0; i--)
		if (g_calls[(size_t)i] == "mdb_env_sync 1")
			for (long j = i - 1; j >= 0 && precious < 0; j--)
				if (g_calls[(size_t)j] == "commit")
					precious = j;
	ASSERT_GE(precious, 0);
	// Position of the last such call before that commit, or -1: a flush made only afterwards does
	// not count.
	auto last_before = [&](const std::string &call) {
		long at = -1;
		for (long i = 0; i < precious; i++)
			if (g_calls[(size_t)i] == call)
				at = i;
		return at;
	};
	for (unsigned s = 0; s < options.stores; s++)
		EXPECT_GE(last_before("fdatasync " + duxtest::StorePath(tmp.path(), 0, s)), 0)
		    << "store " << s << " is not flushed before the precious mark";
	EXPECT_GE(last_before("fsync " + tmp.path()), 0)
	    << "the directory of the store files is not flushed before the precious mark";
}

TEST_F(ReconfTest, ChangedStoresFailOrDegrade)
{
	CreateOnDisk();
	struct Case {
		const char *name;
		// A function and not a finished text, because the configuration is built from
		// options.degradable, which the loop changes.
		std::function<std::string(ReconfTest &)> config;
		std::string message;
		const char *degraded;
	};
	const Case cases[] = {
	    {"a store added to a book",
	     [](ReconfTest &t) {
		     return Replace(t.Config(), " ); }",
				    ", { id = \"s9\"; filename = \"" + t.tmp.path() +
					"/new-store\"; } ); }");
	     },
	     "", "e.b0.s9"},
	    {"a store size changed",
	     [](ReconfTest &t) {
		     return Replace(
			 t.Config(),
			 "id = \"s1\"; filename = \"" + duxtest::StorePath(t.tmp.path(), 1, 1) +
			     "\"; size = \"1M\"",
			 "id = \"s1\"; filename = \"" + duxtest::StorePath(t.tmp.path(), 1, 1) +
			     "\"; size = \"2M\"");
	     },
	     "Parameter 'size' in store 'e.b1.s1' has changed. Book needs to be reinitialized.",
	     "e.b1.s1"},
	};
	for (const Case &c : cases) {
		// The strict run comes first and must refuse the change. For the degradable run the
		// environment is created again by force, as its books are already on disk.
		for (const bool degradable : {false, true}) {
			SCOPED_TRACE(std::string(c.name) + (degradable ? ", degradable" : ""));
			options.degradable = degradable;
			if (degradable) {
				DiskEnv fresh(Config());
				ASSERT_EQ(fresh.Create(DUX_ENV_CREATE_FORCE), 0);
			}
			const std::string text = c.config(*this);
			DiskEnv e(text);
			const int r = e.Reconfigure();
			// An empty message in the table stands for the missing-file text, which is built here
			// from the temporary path.
			const std::string message =
			    c.message.empty() ? "Can't open file '" + tmp.path() +
						    "/new-store' (No such file or directory)\n"
					      : c.message;
			if (!degradable) {
				EXPECT_EQ(r, -1);
				EXPECT_TRUE(e.log.contains(MSG_ERR, message)) << message;
				continue;
			}
			EXPECT_EQ(r, 0);
			EXPECT_TRUE(e.log.contains(MSG_WARN, message)) << message;
			EXPECT_TRUE(e.log.texts(MSG_ERR).empty());
			EXPECT_NE(dux_env_da_find(e.env, c.degraded), nullptr);
			EXPECT_TRUE(e.log.contains(MSG_WARN, "Environment 'e' has degraded\n"));
			// The next reconfiguration leaves the book alone.
			e.Close();
			e.log.clear();
			ASSERT_EQ(e.Reconfigure(), 0);
			// The first four characters of the store's full name are the book's: "e.b0.s9" gives
			// "e.b0".
			EXPECT_TRUE(
			    e.log.contains(MSG_WARN, std::string("no reconfigure for book '") +
							 std::string(c.degraded, 4) + "'\n"));
		}
	}
}

TEST_F(ReconfTest, ABookWhoseStoresAllFailIsDegradedItself)
{
	options.degradable = true;
	options.books = 1;
	CreateOnDisk();
	options.align = "8k";  // a persisted parameter of every store
	DiskEnv e(Config());
	// Every store of the only book is refused over its alignment, yet the call returns 0: the book
	// is left out and the count of books falls to 0.
	ASSERT_EQ(e.Reconfigure(), 0);
	EXPECT_TRUE(e.log.contains(MSG_WARN,
				   "All stores degraded for book '" + Dir(0) + "', skipping...\n"));
	EXPECT_NE(dux_env_da_find(e.env, "e.b0"), nullptr);
	EXPECT_TRUE(e.log.contains(MSG_WARN, "degraded book at: 'e.b0', skipping...\n"));
	EXPECT_EQ(e.env->n_books, 0u);
}

}  // namespace
