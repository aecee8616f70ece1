// Opening and closing environments on disk: the half-open and full open of books and
// stores, damaged and foreign files, degradable environments, the descriptor listing and
// the hand-over of an open environment to a child process.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <lmdb.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "db_int.h"
#include "env_fixture.h"
#include "lmdb_damage.h"
#include "lmdb_mirror.h"

namespace {

namespace lmdb = duxtest::lmdb;

// While set, /proc reads as not mounted: the library's archive is linked into this program,
// so its calls of opendir come here first.
bool g_no_proc = false;

}  // namespace

// Catches every path that starts with the five characters "/proc", so "/proc/self/fd" is caught as
// well. Other names, and all names while g_no_proc is false, pass on to the next definition.
extern "C" DIR *opendir(const char *name)
{
	if (g_no_proc && strncmp(name, "/proc", 5) == 0) {
		// An absent directory gives ENOENT, so a caller that looks at errno sees the same as on a
		// host without /proc.
		errno = ENOENT;
		return nullptr;
	}
	using opendir_f = DIR *(const char *);
	// RTLD_NEXT looks past this program's own symbol to the next definition in search order. A
	// plain call of opendir here would recurse without end.
	return reinterpret_cast<opendir_f *>(dlsym(RTLD_NEXT, "opendir"))(name);
}

namespace {

using duxtest::BookDir;
using duxtest::DiskEnv;
using duxtest::StorePath;

// Two books with two stores each leave an intact sibling beside whatever a case damages. Tests
// change `options` before they call Config(), which is where the changes take effect.
struct LifecycleTest : duxtest::EnvFixture {
	LifecycleTest()
	{
		options.books = 2;
		options.stores = 2;
	}
	std::string Store(unsigned b, unsigned s) const { return StorePath(tmp.path(), b, s); }
	std::string Dir(unsigned b) const { return BookDir(tmp.path(), b); }
	std::string Data(unsigned b) const { return Dir(b) + "/data.mdb"; }
	// What a book whose data file misses pages says.
	std::string ShortDatabase(unsigned b) const
	{
		return "Book 'e.b" + std::to_string(b) + "' failed to open database at '" + Dir(b) +
		       "' (data file ends before the last page its meta page names)\n";
	}
	// Writes `len` bytes at `offset` of a file, past O_DIRECT.
	static void Poke(const std::string &path, off_t offset, const void *bytes, size_t len)
	{
		// Opened without O_CREAT or O_TRUNC: a missing file fails the assertion, and the bytes
		// outside the written range stay as they were. Without O_DIRECT any length and offset will
		// do.
		const int fd = open(path.c_str(), O_WRONLY);
		ASSERT_GE(fd, 0) << path;
		ASSERT_EQ(pwrite(fd, bytes, len, offset), (ssize_t)len);
		close(fd);
	}
	// The value goes out in the byte order of the host running the test.
	static void Poke32(const std::string &path, off_t offset, uint32_t v)
	{
		Poke(path, offset, &v, 4);
	}
	// The file name depends on journal_unique, which is read from the opened store, so this opens
	// the whole environment and has to run while the files are still intact. It checks with EXPECT
	// because ASSERT cannot be used in a function that returns a value.
	std::string JournalPath(unsigned b, unsigned s)
	{
		DiskEnv e(Config());
		EXPECT_EQ(e.Open(), 0);
		char path[DUX_JRNFILE_PATHLEN];
		const dux_jrnfile_file f = book_journal_file(e.book(b), DUX_JRNFILE_JOURNAL,
							     e.store(b, s)->journal_unique);
		dux_jrnfile_resolve_filepath(&f, path);
		return path;
	}
};

struct OpenCase {
	const char *name;
	std::function<void(LifecycleTest &)> damage;
	// The message of the failure, as an environment that cannot degrade reports it.
	std::function<std::string(LifecycleTest &)> message;
	// A book is named like "e.b1" and a store like "e.b1.s0"; ExpectFailOrDegrade tells the two
	// apart by length.
	const char *failed;  // the component a degradable environment records
};

// Each case damages a freshly created environment and opens it, once as an environment
// that cannot degrade and once as a degradable one.
template <size_t N>
void ExpectFailOrDegrade(LifecycleTest &t, const OpenCase (&cases)[N])
{
	for (const OpenCase &c : cases) {
		// Both modes need their own creation: the damage of the previous round is still on disk,
		// and Config() has to carry the new `degradable` value when the files are made.
		for (const bool degradable : {false, true}) {
			SCOPED_TRACE(std::string(c.name) + (degradable ? ", degradable" : ""));
			t.options.degradable = degradable;
			{
				// The inner scope ends this object before the files are damaged, so the open under
				// test starts from a separate DiskEnv.
				DiskEnv fresh(t.Config());
				ASSERT_EQ(fresh.Create(DUX_ENV_CREATE_FORCE), 0)
				    << fresh.log.error();
			}
			// Computed before the damage, which may remove what it names.
			const std::string text = c.message(t);
			c.damage(t);
			DiskEnv e(t.Config());
			const int r = e.Open();
			// Without degradation one bad component fails the whole open. The books that did open
			// must be closed again, hence the empty list and is_open at 0.
			if (!degradable) {
				EXPECT_EQ(r, -1);
				EXPECT_TRUE(e.log.contains(MSG_ERR, text)) << text;
				EXPECT_TRUE(e.log.contains(MSG_WARN,
							   "At least one book failed and "
							   "environment is not degradable\n"));
				EXPECT_EQ(e.env->is_open, 0);
				EXPECT_EQ(e.env->books.first, nullptr);
				continue;
			}
			// The text that was an error above is now only a warning, the open succeeds, and the
			// component is on record in the degraded list.
			EXPECT_EQ(r, 0);
			EXPECT_TRUE(e.log.contains(MSG_WARN, text)) << text;
			// The streamed part is evaluated only when the expectation fails, that is when the
			// list has an element 0.
			EXPECT_TRUE(e.log.texts(MSG_ERR).empty()) << e.log.texts(MSG_ERR)[0];
			EXPECT_NE(dux_env_da_find(e.env, c.failed), nullptr);
			EXPECT_TRUE(e.log.contains(MSG_WARN, "Environment 'e' has degraded\n"));
			// The next open skips the component without looking at it.
			e.Close();
			// Without this the checks below could be met by messages left from the first open.
			e.log.clear();
			ASSERT_EQ(e.Open(), 0);
			// "e.b1" has 4 characters and is a book; "e.b1.s0" has 7 and is a store. This holds as
			// long as book numbers have one digit.
			const bool book = strlen(c.failed) == 4;
			EXPECT_TRUE(e.log.contains(
			    MSG_WARN, std::string(book ? "degraded book" : "degraded store") +
					  " at: '" + c.failed + "', skipping...\n"));
			EXPECT_TRUE(e.log.contains(MSG_WARN, "Environment 'e' is degraded\n"));
			EXPECT_TRUE(e.log.texts(MSG_ERR).empty());
			// The search includes both quotes, so for a degraded 'e.b1' a line about 'e.b1.s0'
			// would not count as a match. The loop variable hides the fixture `t`.
			for (const std::string &t : e.log.texts(MSG_PROGRESS))
				EXPECT_EQ(t.find(std::string("'") + c.failed + "'"),
					  std::string::npos)
				    << t;
		}
	}
}

// The cases go from whole files and directories that are gone, through single fields of the store
// head, to files that are well formed but belong to something else. Each one names the component
// that has to take the blame.
TEST_F(LifecycleTest, DamagedComponentsFailOrDegrade)
{
	const OpenCase cases[] = {
	    {"missing book directory",
	     [](LifecycleTest &t) { ASSERT_EQ(system(("rm -rf " + t.Dir(1)).c_str()), 0); },
	     [](LifecycleTest &t) {
		     return "Failed to open directory '" + t.Dir(1) +
			    "' (No such file or directory)\n";
	     },
	     "e.b1"},
	    {"missing store file", [](LifecycleTest &t) { unlink(t.Store(1, 0).c_str()); },
	     [](LifecycleTest &t) {
		     return "Can't open file '" + t.Store(1, 0) + "' (No such file or directory)\n";
	     },
	     "e.b1.s0"},
	    {"truncated store file",
	     [](LifecycleTest &t) { ASSERT_EQ(truncate(t.Store(0, 1).c_str(), 512 * 1024), 0); },
	     [](LifecycleTest &) { return std::string("Wrong file size\n"); }, "e.b0.s1"},
	    {"store file one byte short",
	     [](LifecycleTest &t) { ASSERT_EQ(truncate(t.Store(0, 1).c_str(), 1048575), 0); },
	     [](LifecycleTest &) { return std::string("Wrong file size\n"); }, "e.b0.s1"},
	    {"bad magic", [](LifecycleTest &t) { t.Poke(t.Store(0, 0), 0, "DUX2", 4); },
	     [](LifecycleTest &) { return std::string("Bad magic string\n"); }, "e.b0.s0"},
	    {"other byte order", [](LifecycleTest &t) { t.Poke32(t.Store(0, 0), 16, 0x78563412); },
	     [](LifecycleTest &) { return std::string("Bad byte order\n"); }, "e.b0.s0"},
	    {"other version", [](LifecycleTest &t) { t.Poke32(t.Store(0, 0), 20, 5); },
	     [](LifecycleTest &) { return std::string("Wrong file version\n"); }, "e.b0.s0"},
	    {"other alignment", [](LifecycleTest &t) { t.Poke32(t.Store(0, 0), 32, 8192); },
	     [](LifecycleTest &) { return std::string("Wrong alignment\n"); }, "e.b0.s0"},
	    {"head length", [](LifecycleTest &t) { t.Poke32(t.Store(0, 0), 36, 57); },
	     [](LifecycleTest &) { return std::string("Inconsistent lengths in store head\n"); },
	     "e.b0.s0"},
	    {"head size not aligned", [](LifecycleTest &t) { t.Poke32(t.Store(0, 0), 40, 4000); },
	     [](LifecycleTest &) { return std::string("Inconsistent lengths in store head\n"); },
	     "e.b0.s0"},
	    {"head size past the file size",
	     [](LifecycleTest &t) {
		     // The field at offset 48 is 8 bytes wide, so Poke32 would change only half of it.
		     // Only the head's claim changes; the file keeps its real length.
		     const uint64_t size = 4096;
		     t.Poke(t.Store(0, 0), 48, &size, 8);
	     },
	     [](LifecycleTest &) { return std::string("Inconsistent lengths in store head\n"); },
	     "e.b0.s0"},
	    {"file size not aligned",
	     [](LifecycleTest &t) {
		     // 1048575 is 1048576 - 1, an odd number and so no multiple of any alignment above 1.
		     const uint64_t size = 1048575;
		     t.Poke(t.Store(0, 0), 48, &size, 8);
	     },
	     [](LifecycleTest &) { return std::string("Inconsistent lengths in store head\n"); },
	     "e.b0.s0"},
	    {"store of another book",
	     [](LifecycleTest &t) {
		     // The rename puts book 1's store in the place of e.b0.s1, and the copy then gives
		     // book 1 its file back. Book 1 is therefore complete again, and e.b0.s1 is the store
		     // that fails.
		     ASSERT_EQ(rename(t.Store(1, 1).c_str(), t.Store(0, 1).c_str()), 0);
		     ASSERT_EQ(system(("cp " + t.Store(0, 1) + " " + t.Store(1, 1)).c_str()), 0);
	     },
	     [](LifecycleTest &) { return std::string("Wrong book instance\n"); }, "e.b0.s1"},
	    {"journal of another owner",
	     [](LifecycleTest &t) {
		     // The path is fetched first because JournalPath opens the environment, which would no
		     // longer succeed after the poke.
		     const std::string path = t.JournalPath(1, 1);
		     t.Poke32(path, 28, 0x12345);
	     },
	     [](LifecycleTest &t) {
		     return "Wrong owner unique value in file '" + t.JournalPath(1, 1) + "'\n";
	     },
	     "e.b1.s1"},
	    {"store journal missing",
	     [](LifecycleTest &t) { ASSERT_EQ(unlink(t.JournalPath(0, 0).c_str()), 0); },
	     [](LifecycleTest &t) {
		     // Works only because the message is built before the damage: once the journal is
		     // unlinked, JournalPath could not open the environment to learn its name.
		     return "Can't open file '" + t.JournalPath(0, 0) +
			    "' (No such file or directory)\n";
	     },
	     "e.b0.s0"},
	};
	ExpectFailOrDegrade(*this, cases);
}

// A data file that misses pages its meta page names would stop the opener with SIGBUS at
// the first read of such a page; one whose tables cannot be read is no book to replace.
TEST_F(LifecycleTest, DamagedDatabasesFailOrDegrade)
{
	const OpenCase cases[] = {
	    {"database truncated to 16 KiB",
	     [](LifecycleTest &t) { ASSERT_EQ(truncate(t.Data(1).c_str(), 16384), 0); },
	     [](LifecycleTest &t) { return t.ShortDatabase(1); }, "e.b1"},
	    {"database one page short",
	     [](LifecycleTest &t) {
		     const std::string data = t.Data(1);
		     // Pages count from 0, so a last page L means a file of (L + 1) pages. Cutting to L
		     // pages drops just the last one: with L = 9 and 4096-byte pages, 36864 bytes stay of
		     // 40960.
		     const uint64_t last = lmdb::MetaField(data, lmdb::kLastPageField);
		     ASSERT_EQ(truncate(data.c_str(), (off_t)(last * lmdb::PageSize(data))), 0);
	     },
	     [](LifecycleTest &t) { return t.ShortDatabase(1); }, "e.b1"},
	    {"meta page names a last page and a root past the map",
	     [](LifecycleTest &t) {
		     const std::string data = t.Data(1);
		     // With 4096-byte pages, 16 MiB is 4096 pages, so this gives page 4112. Last page and
		     // root move together, so the root is not beyond the last page and it is the file
		     // length that gives the damage away.
		     const uint64_t past = (16 << 20) / lmdb::PageSize(data) + 16;
		     lmdb::SetMetaField(data, lmdb::kLastPageField, past);
		     lmdb::SetMetaField(data, lmdb::kMainRootField, past);
	     },
	     [](LifecycleTest &t) { return t.ShortDatabase(1); }, "e.b1"},
	    {"main table root past the last page",
	     [](LifecycleTest &t) {
		     const std::string data = t.Data(1);
		     // Only the root moves. The last page still fits the file, so the length check passes
		     // and the failure comes from LMDB when the main table is read, with a different
		     // message.
		     lmdb::SetMetaField(data, lmdb::kMainRootField,
					lmdb::MetaField(data, lmdb::kLastPageField) + 1000);
	     },
	     [](LifecycleTest &t) {
		     return "Book 'e.b1' failed to read its database at '" + t.Dir(1) + "' (" +
			    dux_mdb_strerror(MDB_PAGE_NOTFOUND) + ")\n";
	     },
	     "e.b1"},
	};
	ExpectFailOrDegrade(*this, cases);
}

TEST_F(LifecycleTest, ConflictsBetweenProcessesAndConfigurations)
{
	CreateOnDisk();
	{
		SCOPED_TRACE("book locked by another holder");
		// A flock belongs to the open file description, not to the process. This separate open
		// therefore conflicts with the library's own, just as another process would.
		const int fd = open((Dir(1) + "/DUX.lck").c_str(), O_RDONLY);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
		DiskEnv e(Config());
		EXPECT_EQ(e.Open(), -1);
		EXPECT_TRUE(e.log.contains(MSG_ERR, "Failed to lock book directory '" + Dir(1) +
							"' (Resource temporarily unavailable)\n"));
		// Closing the only descriptor of this description releases the lock, which the following
		// blocks need in order to open the book.
		close(fd);
	}
	{
		SCOPED_TRACE("environment open in another process");
		DiskEnv first(Config());
		ASSERT_EQ(first.Open(), 0);
		const pid_t child = fork();
		ASSERT_GE(child, 0);
		if (child == 0) {
			// The child builds a configuration and environment of its own. It opens the lock file
			// anew and so meets the lock that `first` holds, instead of sharing the inherited one.
			duxtest::MessageLog log;
			dux_conf_env *conf = dux_config_string(duxtest::MessageLog::Callback, &log,
							       Config().c_str());
			dux_env *env = dux_env_new(&conf);
			const int r = dux_env_open(duxtest::MessageLog::Callback, &log, env);
			// Test failures recorded in the child would never reach the parent, so the verdict
			// travels in the exit status. _exit also skips destructors and exit handlers, leaving
			// the inherited `first` alone.
			_exit(r == -1 && log.error().find("Failed to lock book directory") == 0
				  ? 0
				  : 1);
		}
		int status = 0;
		// Waiting here keeps `first` open, and its locks held, until the child has made its
		// attempt.
		ASSERT_EQ(waitpid(child, &status, 0), child);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	}
	{
		SCOPED_TRACE("two stores on one file");
		std::string text = Config();
		const std::string from = "filename = \"" + Store(0, 1) + "\"";
		text.replace(text.find(from), from.size(), "filename = \"" + Store(0, 0) + "\"");
		DiskEnv e(text);
		EXPECT_EQ(e.Open(), -1);
		EXPECT_TRUE(e.log.contains(
		    MSG_ERR, "File '" + Store(0, 0) + "' already referenced by store 'e.b0.s0'\n"));
	}
	{
		SCOPED_TRACE("two books in one directory");
		std::string text = Config();
		const std::string from = "directory = \"" + Dir(1) + "\"";
		// The added "/." makes the two paths differ as text while they lead to the same directory,
		// so comparing the configured strings would miss the conflict.
		text.replace(text.find(from), from.size(), "directory = \"" + Dir(0) + "/.\"");
		DiskEnv e(text);
		EXPECT_EQ(e.Open(), -1);
		EXPECT_TRUE(e.log.contains(MSG_ERR, "Book at directory '" + Dir(0) +
							"/.' already opened by 'e.b0'\n"));
	}
}

// An alignment the head cannot hold (32 bits) fails the store's read test, whatever the
// file holds; cut down to those bits it would pass as an alignment of 0.
TEST_F(LifecycleTest, AnAlignmentTheHeadCannotHoldFailsTheStore)
{
	CreateOnDisk();
	for (const char *align : {"4G", "8G"}) {
		SCOPED_TRACE(align);
		// Changed after creation, so the files on disk stay good and only the configuration asks
		// for the odd alignment. 4G is 2^32 and 8G is 2^33; the low 32 bits of both are zero.
		options.align = align;
		DiskEnv e(Config());
		EXPECT_EQ(e.Open(), -1);
		EXPECT_TRUE(e.log.contains(MSG_ERR, "Store alignment failed read test for file '" +
							Store(0, 0) + "'. (Invalid argument)\n"))
		    << e.log.error();
	}
}

TEST_F(LifecycleTest, BooksMustBeCompleteAndOfThisVersion)
{
	CreateOnDisk();
	// Reach into the database of book 1 as a stopped creation or an older tool leaves it.
	auto edit = [&](const std::function<void(MDB_txn *, MDB_dbi)> &change) {
		MDB_env *env = nullptr;
		ASSERT_EQ(mdb_env_create(&env), 0);
		// LMDB refuses to open a named table such as MAIN unless maxdbs was set before
		// mdb_env_open.
		ASSERT_EQ(mdb_env_set_maxdbs(env, 32), 0);
		ASSERT_EQ(mdb_env_set_mapsize(env, 16 << 20), 0);
		ASSERT_EQ(mdb_env_open(env, Dir(1).c_str(), 0, 0666), 0);
		MDB_txn *txn = nullptr;
		ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
		MDB_dbi dbi;
		// No MDB_CREATE, so a book without a MAIN table fails here instead of getting an empty
		// one.
		ASSERT_EQ(mdb_dbi_open(txn, "MAIN", 0, &dbi), 0);
		change(txn, dbi);
		ASSERT_EQ(mdb_txn_commit(txn), 0);
		mdb_env_close(env);
	};
	edit([](MDB_txn *txn, MDB_dbi dbi) {
		const uint32_t version = 5;
		ASSERT_EQ(db_writekey(txn, dbi, &version, 4, "FILEVERSION"), 0);
	});
	{
		DiskEnv e(Config());
		EXPECT_EQ(e.Open(), -1);
		EXPECT_EQ(e.log.error(),
			  "Book 'e.b1' has incompatible file version 5. Expected 6.\n");
	}
	edit([](MDB_txn *txn, MDB_dbi dbi) {
		// 13 is the length of the key without its terminating zero. LMDB compares keys by length
		// too, so 14 would not find the entry.
		MDB_val k = {13, (void *)"BOOK_PRECIOUS"};
		ASSERT_EQ(mdb_del(txn, dbi, &k, nullptr), 0);
	});
	{
		DiskEnv e(Config());
		EXPECT_EQ(e.Open(), -1);
		// The version is still 5 from the first edit, yet the missing mark is what gets reported:
		// whether a book is complete counts before its version.
		EXPECT_EQ(e.log.error(), "Book 'e.b1' isn't precious. Please run mkfs.dux.\n");
	}
}

// A missing cache must not be read as "nothing has degraded", as that would bring components back
// into use that were taken out before.
TEST_F(LifecycleTest, DegradableEnvironmentNeedsItsCache)
{
	options.degradable = true;
	CreateOnDisk();
	ASSERT_EQ(unlink((tmp.path() + "/da/e.env").c_str()), 0);
	DiskEnv e(Config());
	EXPECT_EQ(e.Open(), -1);
	EXPECT_TRUE(e.log.contains(
	    MSG_ERR, "Environment 'e' is degradedable, but degradable state not created. "
		     "Run mkfs.dux -c <dux.conf> -r\n"));
}

// An open that fails on a damaged cache leaves the environment closed, its cache list
// empty: once the operator has mended the file, the same environment opens with what the
// file now says, not with the lines read before the damage.
TEST_F(LifecycleTest, AFailedOpenOnADamagedCacheKeepsNoneOfItsLines)
{
	options.degradable = true;
	CreateOnDisk();
	const std::string cache = tmp.path() + "/da/e.env";
	const std::string version = "DUX 3 \"e\";\n\n";
	// The temporary stream truncates the file and closes it at the end of the statement, so all of
	// the text is there before Open. The first entry is well formed and would take out e.b0; "1 2
	// 3" then breaks the parse.
	std::ofstream(cache) << version
			     << "1700000000.25 insert book e.b0 errno 5 \"dux_env_open "
				"Input/output error\"\n1 2 3\n";
	DiskEnv e(Config());
	EXPECT_EQ(e.Open(), -1);
	EXPECT_EQ(e.log.error(), "Failed to parse file in '/" + cache + "'\n");
	EXPECT_EQ(dux_env_da_count(e.env), 0u);
	std::ofstream(cache) << version;
	e.log.clear();
	ASSERT_EQ(e.Open(), 0) << e.log.error();
	// Had the e.b0 line survived the failed open, that book would be skipped here and the count
	// would be 1.
	EXPECT_EQ(e.env->n_books, 2u);
	EXPECT_FALSE(e.log.contains(MSG_WARN, "Environment 'e' is degraded\n"));
}

// A missing directory gives 404 instead of a general failure, so that a caller can treat a book
// that is not there differently from one that is broken.
TEST_F(LifecycleTest, HalfOpenTellsAMissingDirectoryApart)
{
	CreateOnDisk();
	ASSERT_EQ(system(("rm -rf " + Dir(1)).c_str()), 0);
	DiskEnv e(Config());
	EXPECT_EQ(book_halfopen(duxtest::MessageLog::Callback, &e.log, e.book(0)), 0);
	EXPECT_EQ(book_halfopen(duxtest::MessageLog::Callback, &e.log, e.book(1)), 404);
	// After the half-open the book already has its stores attached and holds its directory lock;
	// book_close has to undo both states and unlink the book from the environment.
	EXPECT_EQ(e.book(0)->n_stores, 2u);
	EXPECT_GE(e.book(0)->lockfd, 0);
	book_close(e.book(0));
	EXPECT_EQ(e.book(0)->lockfd, -1);
	EXPECT_EQ(e.env->books.first, nullptr);
}

// Each level is closed twice, from store to book to environment. The second call must change
// nothing: a counter lowered twice would show 0 where 1 is expected. The same objects must then
// open again in full.
TEST_F(LifecycleTest, ClosingTwiceAndReopening)
{
	CreateOnDisk();
	DiskEnv e(Config());
	ASSERT_EQ(e.Open(), 0);
	EXPECT_EQ(e.env->n_books, 2u);
	dux_store_close(e.store(1, 1));
	dux_store_close(e.store(1, 1));
	EXPECT_EQ(e.book(1)->n_stores, 1u);
	EXPECT_EQ(e.store(1, 1)->fd, -1);
	dux_book_close(e.book(1));
	dux_book_close(e.book(1));
	EXPECT_EQ(e.env->n_books, 1u);
	EXPECT_EQ(e.book(1)->lockfd, -1);
	e.Close();
	e.Close();
	EXPECT_EQ(e.env->is_open, 0);
	ASSERT_EQ(e.Open(), 0);
	EXPECT_EQ(e.env->n_books, 2u);
	EXPECT_EQ(e.book(1)->n_stores, 2u);
}

std::string FdTarget(int fd)
{
	// readlink does not terminate its result, so the string is built from the returned length. A
	// failure gives an empty string, which matches none of the expected paths.
	char link[64], target[4096];
	snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
	const ssize_t n = readlink(link, target, sizeof target - 1);
	return n > 0 ? std::string(target, (size_t)n) : std::string();
}

std::vector<int> ListedFds(dux_env *env)
{
	std::vector<int> fds;
	// The lambda captures nothing, so it converts to a plain function pointer; the vector reaches
	// it through `priv`.
	dux_env_iter_fd(
	    env, [](void *priv, int fd) { static_cast<std::vector<int> *>(priv)->push_back(fd); },
	    &fds);
	return fds;
}

TEST_F(LifecycleTest, ListsEveryDescriptorInOrder)
{
	options.stores = 1;
	CreateOnDisk();
	DiskEnv e(Config());
	ASSERT_EQ(e.Open(), 0);
	const std::vector<int> fds = ListedFds(e.env);
	// A process without /proc (a host started in a bare chroot) gets the same list.
	g_no_proc = true;
	const std::vector<int> without_proc = ListedFds(e.env);
	// Cleared right after the one call that needs it, so no later opendir in this process is
	// turned away.
	g_no_proc = false;
	EXPECT_EQ(without_proc, fds);
	std::vector<std::string> targets;
	for (int fd : fds)
		targets.push_back(FdTarget(fd));
	auto journal = [&](unsigned b, const char *tmpl, uint32_t unique) {
		char path[DUX_JRNFILE_PATHLEN];
		const dux_jrnfile_file f = book_journal_file(e.book(b), tmpl, unique);
		dux_jrnfile_resolve_filepath(&f, path);
		return std::string(path);
	};
	std::vector<std::string> want;
	// Seven descriptors per book, 14 in all: the directory lock, three from LMDB, the ban list,
	// then the store followed by its journal. data.mdb appears twice because LMDB holds two
	// descriptors on it.
	for (unsigned b = 0; b < 2; b++) {
		want.push_back(Dir(b) + "/DUX.lck");
		want.push_back(Dir(b) + "/data.mdb");
		want.push_back(Dir(b) + "/lock.mdb");
		want.push_back(Dir(b) + "/data.mdb");
		want.push_back(journal(b, DUX_JRNFILE_BANLIST, e.book(b)->banlist_unique));
		want.push_back(Store(b, 0));
		want.push_back(journal(b, DUX_JRNFILE_JOURNAL, e.store(b, 0)->journal_unique));
	}
	EXPECT_EQ(targets, want);
	// The two data-file descriptors are distinct.
	EXPECT_NE(fds[1], fds[3]);
	int data = -1;
	ASSERT_EQ(mdb_env_get_fd(e.book(0)->mdb, &data), 0);
	EXPECT_EQ(fds[1], data);
}

// Lays the mirrored struct over LMDB's private environment and compares its fields with what the
// public getters return. A field that moved in the layout would show up as a mismatch.
TEST_F(LifecycleTest, MirroredDatabaseFieldsMatchWhatLmdbPublishes)
{
	options.books = 1;
	CreateOnDisk();
	DiskEnv e(Config());
	ASSERT_EQ(e.Open(), 0);
	MDB_env *env = e.book()->mdb;
	// The address of a local is a value that no other field is likely to hold, which makes it a
	// good probe for the user context.
	int marker = 0;
	ASSERT_EQ(mdb_env_set_userctx(env, &marker), 0);
	EXPECT_EQ(lmdb_mirror_problem(env), nullptr);
	const auto *m = reinterpret_cast<const lmdb_env_mirror *>(env);
	int fd = -1;
	unsigned readers = 0;
	const char *path = nullptr;
	MDB_envinfo info;
	MDB_stat st;
	ASSERT_EQ(mdb_env_get_fd(env, &fd), 0);
	ASSERT_EQ(mdb_env_get_maxreaders(env, &readers), 0);
	ASSERT_EQ(mdb_env_get_path(env, &path), 0);
	ASSERT_EQ(mdb_env_info(env, &info), 0);
	ASSERT_EQ(mdb_env_stat(env, &st), 0);
	EXPECT_EQ(m->me_fd, fd);
	EXPECT_EQ(m->me_maxreaders, readers);
	// Compares the pointers, not the text: the field must be the very string LMDB hands out.
	EXPECT_EQ(m->me_path, path);
	unsigned flags = 0;
	ASSERT_EQ(mdb_env_get_flags(env, &flags), 0);
	// The field may carry internal bits that the getter leaves out, so only the published ones
	// have to be present.
	EXPECT_EQ(m->me_flags & flags, flags);
	EXPECT_EQ(m->me_mapsize, info.me_mapsize);
	EXPECT_EQ(m->me_psize, st.ms_psize);
	EXPECT_EQ(m->me_pid, getpid());
	EXPECT_EQ(m->me_userctx, &marker);
	// Opening read a precious mark, so this process already holds its liveness lock.
	EXPECT_EQ(m->me_live_reader, 1);
	// The marker lives on this stack frame; LMDB must not keep its address after the test returns.
	ASSERT_EQ(mdb_env_set_userctx(env, nullptr), 0);
	int major = 0, minor = 0, patch = 0;
	mdb_version(&major, &minor, &patch);
	// mdb_version reports the library that is really linked, while the mirror is written for one
	// fixed version. A different LMDB could lay out its struct differently.
	EXPECT_EQ(MDB_VERINT(major, minor, patch), DUX_LMDB_MIRROR_VERSION);
	EXPECT_TRUE(DUX_LMDB_MIRRORED);
}

// The reader-table lines that name `pid`.
unsigned ReaderLines(dux_book *book, pid_t pid)
{
	struct Walk {
		std::string pid;
		unsigned n = 0;
	} walk{std::to_string(pid)};
	dux_db_lmdbreader_iter(
	    book,
	    [](const char *line, void *priv) {
		    auto *w = static_cast<Walk *>(priv);
		    char first[32] = "";
		    // The first word of a line is the process id, with leading blanks skipped. Comparing
		    // it whole keeps 12 from matching 123, and the column titles match no number. The
		    // width 31 leaves room for the terminator.
		    if (sscanf(line, "%31s", first) == 1 && w->pid == first)
			    w->n++;
		    return 0;
	    },
	    &walk);
	return walk.n;
}

TEST_F(LifecycleTest, ChildTakesTheDatabaseOverAfterFork)
{
	options.books = 1;
	CreateOnDisk();
	DiskEnv e(Config());
	ASSERT_EQ(e.Open(), 0);
	// One pipe for each direction: `up` says that the child has its reader slot, `down` lets the
	// child go once the parent has counted it.
	int up[2], down[2];
	ASSERT_EQ(pipe(up), 0);
	ASSERT_EQ(pipe(down), 0);
	const pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		dux_env_forked(e.env);
		const auto *m = reinterpret_cast<const lmdb_env_mirror *>(e.book()->mdb);
		// The lock by which LMDB knows a live reader is not inherited across fork. After the
		// hand-over the child must count as not holding it, or it would never take its own.
		int code = m->me_pid == getpid() && m->me_live_reader == 0 ? 0 : 10;
		MDB_txn *txn = nullptr;
		// The first read transaction claims a reader slot under the child's pid and takes the
		// lock, so the flag turns to 1. A later failure overwrites the code of an earlier one.
		if (mdb_txn_begin(e.book()->mdb, nullptr, MDB_RDONLY, &txn) != 0)
			code = 11;
		else if (m->me_live_reader != 1)
			code = 12;
		char c = 'r';
		if (write(up[1], &c, 1) != 1 || read(down[0], &c, 1) != 1)
			code = 13;
		// Leaves without closing anything: the parent's slots stay as they are.
		_exit(code);
	}
	char c;
	ASSERT_EQ(read(up[0], &c, 1), 1);
	EXPECT_EQ(ReaderLines(e.book(), child), 1u);
	ASSERT_EQ(write(down[1], &c, 1), 1);
	int status = 0;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);
	EXPECT_EQ(ReaderLines(e.book(), child), 1u);  // until a stale-reader check runs
	int dead = 0;
	// The check finds that the child's lock is gone and frees its slot. Exactly 1 shows that the
	// parent's own slots were not taken for dead.
	ASSERT_EQ(mdb_reader_check(e.book()->mdb, &dead), 0);
	EXPECT_EQ(dead, 1);
	EXPECT_EQ(ReaderLines(e.book(), child), 0u);
	// The parent goes on writing.
	dux_db_ctx ctx;
	dux_db_begin(&ctx, e.book());
	dux_db_obj obj{};
	dux_db_obj_new(&ctx, e.store(), &obj);
	dux_db_commit(&ctx);
	// The first object in a fresh store gets id 1, so nothing the child did has used up an id.
	EXPECT_EQ(obj.objid, 1u);
}

using LifecycleDeathTest = LifecycleTest;

// EXPECT_DEATH runs its statement in a child process, so the environment here survives each abort
// and keeps its state for the next check. The second argument is a pattern searched for in the
// child's error output.
TEST_F(LifecycleDeathTest, MisuseIsABrokenInvariant)
{
	options.books = 1;
	CreateOnDisk();
	DiskEnv e(Config());
	EXPECT_DEATH(dux_env_forked(e.env), "is_open");
	ASSERT_EQ(e.Open(), 0);
	EXPECT_DEATH(e.Open(), "is_open");
	// Freeing needs a closed environment: while books are still linked, the assertion on the list
	// stops it.
	EXPECT_DEATH(dux_env_free(&e.env), "books.first == nullptr");
}

}  // namespace
