// The degradable cache: creating and replaying its file, the record lines, the directory
// lock shared inside a process and refused to others, and a failing disk under appends.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <lmdb.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "conf_fixture.h"

namespace {

using duxtest::Loaded;
using duxtest::LoadText;
using duxtest::MessageLog;
using duxtest::TempDir;

// A file that can't be opened reads as an empty string instead of failing the test here, so a
// missing cache file shows up as a mismatch in the caller's comparison.
std::string Slurp(const std::string &path)
{
	std::ifstream in(path);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

// A degradable environment "e" (book "b", store "s") whose cache directory is `dir`.
struct DaEnv {
	// Builds the configuration and the environment but leaves the cache closed; a test picks Open
	// or Create itself. `degradable` is pasted in as a bare word, so "false" gives the same
	// environment with the feature off. The components' full ids come out as "e.b" and "e.b.s".
	explicit DaEnv(const std::string &dir, const char *degradable = "true")
	{
		LoadText(loaded,
			 "env = { id = \"e\"; degradable = " + std::string(degradable) +
			     "; degradable_cache = \"" + dir +
			     "\"; books = ( { id = \"b\"; directory = \"/d\"; stores = ( { id = "
			     "\"s\"; filename = \"/f\"; } ); } ); };");
		EXPECT_NE(loaded.conf, nullptr) << loaded.errors();
		env = dux_env_new(&loaded.conf);
	}
	~DaEnv()
	{
		// This also runs after a failed Open and after a test has already closed the cache, so
		// dux_env_da_close has to accept an environment that has nothing open. It needs `env` and
		// must come before the free.
		dux_env_da_close(env);
		dux_env_free(&env);
	}
	int Open() { return dux_env_da_open(MessageLog::Callback, &log, env); }
	int Create() { return dux_env_da_create(MessageLog::Callback, &log, env); }
	dux_book *book() { return &env->books_all[0]; }
	dux_store *store() { return &env->books_all[0].stores_all[0]; }
	Loaded loaded;
	MessageLog log;
	dux_env *env = nullptr;
};

class DuxDa : public ::testing::Test {
protected:
	// These three members depend on one another in declaration order: dir_ is built from tmp_ and
	// file_ from dir_. Reordering them would use a member before it is constructed.
	TempDir tmp_{"dux_da"};
	// Just a path at this point. The directory appears when Create, WriteCache or the test itself
	// makes it, which lets tests start from a missing one.
	std::string dir_ = tmp_.file("cache");
	// The cache file as the library names it.
	std::string file_ = "/" + dir_ + "/e.env";

	void WriteCache(const std::string &text)
	{
		// The result is ignored because the replay test calls this once per case and the directory
		// exists from the second call on.
		mkdir(dir_.c_str(), 0775);
		// Opening truncates the file, so no text of an earlier case survives. The temporary stream
		// is destroyed at the end of the statement, which flushes and closes the file before the
		// cache is opened.
		std::ofstream(dir_ + "/e.env") << text;
	}
	// Whether another open file description can take the directory's lock now.
	bool Lockable()
	{
		// flock belongs to the open file description, so a fresh open() conflicts with a lock held
		// elsewhere in this same process. O_CREAT lets the probe work where no lock file exists
		// yet, but the directory itself must exist.
		int fd = open((dir_ + "/DUX.lck").c_str(), O_RDONLY | O_CREAT, 0666);
		EXPECT_GE(fd, 0);
		const bool ok = flock(fd, LOCK_EX | LOCK_NB) == 0;
		// Closing drops the lock if the probe got it; otherwise the probe would block the next
		// Open.
		close(fd);
		return ok;
	}
};

TEST_F(DuxDa, CreateWritesAFreshFileInANewDirectory)
{
	DaEnv e(dir_);
	ASSERT_EQ(e.Create(), 0) << e.log.error();
	EXPECT_TRUE(
	    e.log.contains(MSG_PROGRESS, "Creating degradable_cache for 'e' in '" + dir_ + "'\n"));
	struct stat st;
	ASSERT_EQ(stat(dir_.c_str(), &st), 0);
	EXPECT_TRUE(S_ISDIR(st.st_mode));
	// The fresh file is the version line with the quoted environment id, followed by an empty
	// line.
	EXPECT_EQ(Slurp(dir_ + "/e.env"), "DUX 3 \"e\";\n\n");
	EXPECT_FALSE(Lockable());
	// Records go to the list only until the cache is opened fully.
	dux__env_da_add_book(e.book(), "dux_env_open", DUX_DA_SOURCE_ERRNO, ENOENT);
	EXPECT_EQ(dux_env_da_count(e.env), 1u);
	EXPECT_EQ(Slurp(dir_ + "/e.env"), "DUX 3 \"e\";\n\n");
	dux_env_da_close(e.env);
	EXPECT_TRUE(Lockable());
	// Closing empties the list. As the record never reached the file, the Open below finds nothing
	// to replay.
	EXPECT_EQ(dux_env_da_count(e.env), 0u);
	ASSERT_EQ(e.Open(), 0);
	EXPECT_EQ(dux_env_da_count(e.env), 0u);
}

TEST_F(DuxDa, CreateRefusesWhatIsNotADirectory)
{
	{
		std::ofstream(dir_) << "x";
		DaEnv e(dir_);
		EXPECT_EQ(e.Create(), -1);
		EXPECT_EQ(e.log.error(), "'e' failed ('" + dir_ + "' is not a directory)\n");
	}
	{
		// Two levels are missing here. Create makes the last directory but not its parents, so the
		// attempt ends with ENOENT.
		const std::string deep = tmp_.file("no/such");
		DaEnv e(deep);
		EXPECT_EQ(e.Create(), -1);
		EXPECT_EQ(e.log.error(), "'e' failed to create directory '" + deep +
					     "' (No such file or directory)\n");
	}
}

// One replayed text and its expected outcome. `ids` must name the complete list, because its size
// is compared with the entry count, also for texts that fail to open.
struct ReplayCase {
	const char *name;
	std::string text;
	const char *reason;             // NULL: opens
	std::vector<const char *> ids;  // listed afterwards
};

// The same text that Create writes for environment "e"; record lines are appended to it.
const std::string kV = "DUX 3 \"e\";\n\n";
std::string Line(const std::string &action, const std::string &type, const std::string &id,
		 const std::string &origin = "book_halfopen")
{
	// A line has eight fields: time, action, type, id, source, error code, origin and message. The
	// last two share one pair of quotes, and the first blank inside them ends the origin. That is
	// why `"origin"` alone, in the seven-field case, fails to parse.
	return "1700000000.250000 " + action + " " + type + " " + id + " errno 5 \"" + origin +
	       " Input/output error\"\n";
}

TEST_F(DuxDa, ReplayOfFileTexts)
{
	// The strings sit on both sides of the id limit: 50 characters load, 51 fail the parse. The
	// cases hold a raw pointer into id50, so it must outlive the array.
	const std::string id50(50, 'i'), id51(51, 'i');
	// Well-formed lines with an unknown action, type or source are skipped, while a wrong field
	// count or a bad number ends the replay. One remove clears an id that was inserted twice. In
	// the version line a 16-character id is still read and compared, giving an id mismatch; with
	// 17 the line itself no longer matches, giving a version mismatch.
	const ReplayCase cases[] = {
	    {"only the version line", kV, nullptr, {}},
	    {"version line without the empty line", "DUX 3 \"e\";", nullptr, {}},
	    {"insert, insert, remove",
	     kV + Line("insert", "book", "e.b") + Line("insert", "book", "e.b") +
		 Line("remove", "book", "e.b"),
	     nullptr,
	     {}},
	    {"then inserted again",
	     kV + Line("insert", "book", "e.b") + Line("remove", "book", "e.b") +
		 Line("insert", "book", "e.b"),
	     nullptr,
	     {"e.b"}},
	    {"remove of everything",
	     kV + Line("insert", "book", "e.b") + Line("insert", "store", "e.b.s") +
		 Line("remove", "book", "*"),
	     nullptr,
	     {}},
	    {"unknown words are skipped",
	     kV + Line("insert", "shelf", "x") + Line("append", "book", "y") +
		 "1 insert book z errno2 5 \"o t\"\n" + Line("insert", "store", "e.b.s"),
	     nullptr,
	     {"e.b.s"}},
	    {"comments and empty lines",
	     kV + "# a comment\n// another\n\n" + Line("insert", "book", "e.b"),
	     nullptr,
	     {"e.b"}},
	    {"last line without its newline",
	     kV + "1 insert book e.b errno 5 \"o t\"",
	     nullptr,
	     {"e.b"}},
	    {"blanks and tabs between fields",
	     kV + "1  insert\tbook   e.b errno 5 \"o t\"\n",
	     nullptr,
	     {"e.b"}},
	    {"id of 50", kV + Line("insert", "store", id50), nullptr, {id50.c_str()}},
	    {"id of 51", kV + Line("insert", "store", id51), "Failed to parse file", {}},
	    {"origin of 63",
	     kV + Line("insert", "book", "e.b", std::string(63, 'o')),
	     nullptr,
	     {"e.b"}},
	    {"origin of 64",
	     kV + Line("insert", "book", "e.b", std::string(64, 'o')),
	     "Failed to parse file",
	     {}},
	    {"seven fields",
	     kV + "1 insert book e.b errno 5 \"origin\"\n",
	     "Failed to parse file",
	     {}},
	    {"entries before a bad line stay",
	     kV + Line("insert", "book", "e.b") + "1 2 3\n",
	     "Failed to parse file",
	     {"e.b"}},
	    {"time not a number",
	     kV + "soon insert book e.b errno 5 \"o t\"\n",
	     "Failed to parse time",
	     {}},
	    {"error code not a number",
	     kV + "1 insert book e.b errno 5x \"o t\"\n",
	     "Failed to parse error code",
	     {}},
	    {"empty file", "", "Failed to parse version", {}},
	    {"another version", "DUX 4 \"e\";\n", "Version mismatch", {}},
	    {"id of 16 in the version line",
	     "DUX 3 \"abcdefghijklmnop\";\n",
	     "Environment id mismatch",
	     {}},
	    {"id too long for the version line",
	     "DUX 3 \"abcdefghijklmnopq\";\n",
	     "Version mismatch",
	     {}},
	    {"another environment", "DUX 3 \"f\";\n", "Environment id mismatch", {}},
	};
	for (const ReplayCase &c : cases) {
		SCOPED_TRACE(c.name);
		WriteCache(c.text);
		// Constructed inside the loop so that its destructor closes the cache and frees the lock
		// before the next case rewrites the file.
		DaEnv e(dir_);
		const int r = e.Open();
		if (c.reason == nullptr) {
			EXPECT_EQ(r, 0) << e.log.error();
			EXPECT_FALSE(Lockable());
		} else {
			EXPECT_EQ(r, -1);
			EXPECT_EQ(e.log.error(), std::string(c.reason) + " in '" + file_ + "'\n");
			// A failed replay has to give the directory lock back, or a later attempt to create or
			// open the cache would be refused.
			EXPECT_TRUE(Lockable());
		}
		// Checked for failures too: replay doesn't roll back, so one good line followed by "1 2 3"
		// returns -1 and still leaves one entry listed.
		EXPECT_EQ(dux_env_da_count(e.env), c.ids.size());
		for (const char *id : c.ids)
			EXPECT_NE(dux_env_da_find(e.env, id), nullptr) << id;
	}
}

TEST_F(DuxDa, MissingFileIsReportedWithItsErrno)
{
	mkdir(dir_.c_str(), 0775);
	DaEnv e(dir_);
	// Cleared so that the ENOENT below must come from Open and not from an earlier call.
	errno = 0;
	EXPECT_EQ(e.Open(), -1);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_EQ(e.log.error(), "Can't open file '" + file_ + "' (No such file or directory)\n");
	EXPECT_TRUE(Lockable());
	DaEnv nodir(tmp_.file("absent"));
	EXPECT_EQ(nodir.Open(), -1);
	// The missing directory is looked up among the warnings, unlike the missing file above, which
	// is read from error().
	EXPECT_EQ(nodir.log.texts(MSG_WARN),
		  std::vector<std::string>{"Failed to open directory '" + tmp_.file("absent") +
					   "' (No such file or directory)\n"});
}

// A message callback that leaves errno changed, as a logger does whose own calls fail
// harmlessly.
ZT_PRINTF(3, 4) void ErrnoChangingCallback(void *priv, dux_msg_e level, const char *fmt, ...)
{
	// Callback takes variadic arguments, not a va_list, so the message is formatted here first. It
	// is then passed through "%s", which keeps a percent sign in a path from being read as a
	// format.
	char text[1024];
	va_list ap;
	va_start(ap, fmt);
	(void)vsnprintf(text, sizeof text, fmt, ap);
	va_end(ap);
	MessageLog::Callback(priv, level, "%s", text);
	// Set last so that nothing in this function overwrites it; EIO is easy to tell from the ENOENT
	// the test expects.
	errno = EIO;
}

// Reconfiguration creates a cache that is missing, directory or file, and tells that case
// by errno alone: whatever the message callback leaves there must not hide it.
TEST_F(DuxDa, AMissingCacheIsToldByErrnoWhateverTheCallbackLeaves)
{
	// The order matters: the second pass creates the directory and nothing removes it, so the
	// missing-directory pass has to run first.
	for (const bool with_dir : {false, true}) {
		SCOPED_TRACE(with_dir ? "file missing" : "directory missing");
		if (with_dir)
			mkdir(dir_.c_str(), 0775);
		DaEnv e(dir_);
		errno = 0;
		EXPECT_EQ(dux_env_da_open(ErrnoChangingCallback, &e.log, e.env), -1);
		EXPECT_EQ(errno, ENOENT);
		// Proves that the callback ran and changed errno. Without a logged message the ENOENT
		// check above would show nothing.
		EXPECT_FALSE(e.log.texts(MSG_ERR).empty() && e.log.texts(MSG_WARN).empty());
		// Lockable can't create its lock file in a directory that doesn't exist.
		if (with_dir) {
			EXPECT_TRUE(Lockable());
		}
	}
}

TEST_F(DuxDa, RecordsReadBackAfterARestart)
{
	{
		DaEnv e(dir_);
		// Create and the recording use separate environments because records reach the file only
		// after an Open.
		ASSERT_EQ(e.Create(), 0);
	}
	{
		DaEnv e(dir_);
		ASSERT_EQ(e.Open(), 0);
		dux__env_da_add_store(e.store(), "book_halfopen", DUX_DA_SOURCE_ERRNO, 5);
		dux__env_da_add_book(e.book(), "dux_env_open", DUX_DA_SOURCE_ERRNO, 2);
		// A second failure of a listed component adds nothing.
		dux__env_da_add_store(e.store(), "book_fullopen", DUX_DA_SOURCE_ERRNO, 7);
		// Three calls give two entries. The store keeps its first failure, so error 5 and
		// "book_halfopen" are read back below, not 7 and "book_fullopen".
		EXPECT_EQ(dux_env_da_count(e.env), 2u);
	}
	const std::string text = Slurp(dir_ + "/e.env");
	// The search starts at the blank after the timestamp, which differs from run to run.
	EXPECT_NE(text.find(" insert store e.b.s errno 5 \"book_halfopen Input/output error\"\n"),
		  std::string::npos)
	    << text;
	DaEnv e(dir_);
	ASSERT_EQ(e.Open(), 0);
	ASSERT_EQ(dux_env_da_count(e.env), 2u);
	const dux_da *s = dux_env_da_find(e.env, "e.b.s");
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(s->type, DUX_DA_TYPE_STORE);
	EXPECT_EQ(s->source, DUX_DA_SOURCE_ERRNO);
	EXPECT_EQ(s->action, DUX_DA_ACTION_INSERT);
	EXPECT_EQ(s->err, 5);
	EXPECT_STREQ(s->origin, "book_halfopen");
	EXPECT_EQ(s->env, e.env);
	EXPECT_NEAR(s->added, time(nullptr), 60);
	const dux_da *b = dux_env_da_find(e.env, "e.b");
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(b->type, DUX_DA_TYPE_BOOK);
	EXPECT_STREQ(b->origin, "dux_env_open");
	// Ids are compared exactly; a trailing blank makes a different id.
	EXPECT_EQ(dux_env_da_find(e.env, "e.b.s "), nullptr);
}

TEST_F(DuxDa, HostRecordsCloneAndRemove)
{
	WriteCache(kV);
	DaEnv e(dir_);
	ASSERT_EQ(e.Open(), 0);
	auto *da = static_cast<dux_da *>(calloc(1, dux_da_len));
	da->magic = DUX_DA_MAGIC;
	da->action = DUX_DA_ACTION_INSERT;
	da->type = DUX_DA_TYPE_BOOK;
	da->source = DUX_DA_SOURCE_SIGNAL;
	da->err = SIGKILL;
	da->added = 12.5;
	strcpy(da->id, "e.b");
	strcpy(da->origin, "host");
	// Copied before the insert, which takes over the record and sets `da` to null.
	dux_da copy = *da;
	dux_env_da_insert(e.env, &da, 1);
	EXPECT_EQ(da, nullptr);
	const dux_da *listed = dux_env_da_find(e.env, "e.b");
	ASSERT_NE(listed, nullptr);
	EXPECT_EQ(listed->err, SIGKILL);
	auto *rm = static_cast<dux_da *>(malloc(dux_da_len));
	*rm = copy;
	// The copy keeps the id and the time, so the remove finds the listed entry, and its line
	// repeats 12.500000.
	rm->action = DUX_DA_ACTION_REMOVE;
	rm->source = DUX_DA_SOURCE_CLI;
	rm->err = 200;
	dux_env_da_insert(e.env, &rm, 0);
	EXPECT_EQ(dux_env_da_count(e.env), 0u);
	// Removing an entry appends a line and leaves the insert line in place; the empty list results
	// from replaying both.
	EXPECT_EQ(Slurp(dir_ + "/e.env"),
		  kV + "12.500000 insert book e.b signal 9 \"host Killed\"\n" +
		      "12.500000 remove book e.b cli 200 \"host OK\"\n");
}

TEST_F(DuxDa, LinesOfEachSource)
{
	dux_da da{};
	da.magic = DUX_DA_MAGIC;
	da.action = DUX_DA_ACTION_INSERT;
	da.type = DUX_DA_TYPE_STORE;
	da.added = 1.0;
	strcpy(da.id, "e.b.s");
	strcpy(da.origin, "o");
	const struct {
		dux_da_source source;
		int err;
		const char *line;
	} cases[] = {
	    {DUX_DA_SOURCE_ERRNO, EIO,
	     "1.000000 insert store e.b.s errno 5 \"o Input/output error\"\n"},
	    {DUX_DA_SOURCE_SIGNAL, SIGSEGV,
	     "1.000000 insert store e.b.s signal 11 \"o Segmentation fault\"\n"},
	    {DUX_DA_SOURCE_MDB, MDB_NOTFOUND,
	     "1.000000 insert store e.b.s mdb -30798 \"o MDB_NOTFOUND: No matching key/data pair "
	     "found\"\n"},
	    {DUX_DA_SOURCE_CLI, 200, "1.000000 insert store e.b.s cli 200 \"o OK\"\n"},
	};
	for (const auto &c : cases) {
		da.source = c.source;
		da.err = c.err;
		// A new buffer for each case, so that the data compared is that one line.
		zsb *sb = ZSB_new(nullptr, nullptr, 0, ZSB_GROWABLE);
		dux_da_str(sb, &da);
		ASSERT_EQ(ZSB_finish(sb), 0);
		EXPECT_EQ(std::string(ZSB_data(sb)), c.line);
		ZSB_destroy(&sb);
	}
	EXPECT_STREQ(dux_mdb_strerror(0), "Successful return: 0");
}

TEST_F(DuxDa, TwoEnvironmentsShareOneLock)
{
	WriteCache(kV);
	DaEnv a(dir_), b(dir_);
	ASSERT_EQ(a.Open(), 0);
	ASSERT_EQ(b.Open(), 0);
	EXPECT_FALSE(Lockable());
	// Closing one user must not release the lock while the other environment still has the cache
	// open; the last close frees it.
	dux_env_da_close(a.env);
	EXPECT_FALSE(Lockable());
	dux_env_da_close(b.env);
	EXPECT_TRUE(Lockable());
}

TEST_F(DuxDa, AnotherProcessIsRefused)
{
	WriteCache(kV);
	DaEnv e(dir_);
	ASSERT_EQ(e.Open(), 0);
	// This is the text for EWOULDBLOCK, the errno of a non-blocking flock that meets another
	// holder. The parent keeps its cache open while the child tries.
	const std::string want =
	    "Failed to lock directory '" + dir_ + "' (Resource temporarily unavailable)\n";
	// The child has its own process-wide list of locked directories.
	EXPECT_EXIT(
	    {
		    dux_env_da_close(
			e.env);  // forget the inherited lock's entry, keep the kernel's
		    DaEnv other(dir_);
		    const int r = other.Open();
		    _exit(r == -1 && other.log.error() == want ? 0 : 1);
	    },
	    ::testing::ExitedWithCode(0), "");
}

// In a child: opens the cache, limits the file size so that no line fits any more, and
// records two failures; exits 0 when both are listed.
void AppendOnAFullDisk(const std::string &dir)
{
	// By default SIGXFSZ kills a process that writes past its file size limit. Ignored, it lets
	// the write fail with EFBIG, which the library then has to handle.
	signal(SIGXFSZ, SIG_IGN);
	DaEnv e(dir);
	// Status 2 marks a failed setup, as distinct from 3 for a wrong count.
	if (e.Open() != 0)
		_exit(2);
	struct stat st;
	stat((dir + "/e.env").c_str(), &st);
	// The file may grow by a few bytes, not by a whole line.
	struct rlimit rl;
	// Ten bytes of room allow a short write instead of an outright failure, so a piece of a line
	// can reach the file and must not stay there. The limit can't be raised again, which is one
	// reason to run this in a child.
	rl.rlim_cur = rl.rlim_max = (rlim_t)st.st_size + 10;
	setrlimit(RLIMIT_FSIZE, &rl);
	dux__env_da_add_store(e.store(), "book_halfopen", DUX_DA_SOURCE_ERRNO, EIO);
	dux__env_da_add_book(e.book(), "dux_env_open", DUX_DA_SOURCE_ERRNO, EIO);
	// Three is the replayed "e.x" plus the two new failures, which stay listed although neither
	// could be written.
	_exit(dux_env_da_count(e.env) == 3 ? 0 : 3);
}

TEST_F(DuxDa, AFailingAppendKeepsTheEntryAndTheFile)
{
	// "e.x" isn't a configured book; replay lists it all the same, so ids aren't checked against
	// the configuration.
	WriteCache(kV + Line("insert", "book", "e.x"));
	EXPECT_EXIT(AppendOnAFullDisk(dir_), ::testing::ExitedWithCode(0), "");
	DaEnv e(dir_);
	ASSERT_EQ(e.Open(), 0) << e.log.error();
	// The child's two entries lived in its memory alone, so the file yields just the original one,
	// and its text is unchanged to the byte.
	EXPECT_EQ(dux_env_da_count(e.env), 1u);
	EXPECT_EQ(Slurp(dir_ + "/e.env"), kV + Line("insert", "book", "e.x"));
}

TEST_F(DuxDa, NothingHappensWithoutDegradableOrDirectory)
{
	DaEnv plain(dir_, "false");
	// Both calls return 0 here, so their result doesn't tell a caller whether a cache is in use.
	EXPECT_EQ(plain.Open(), 0);
	EXPECT_EQ(plain.Create(), 0);
	EXPECT_EQ(dux_env_da_count(plain.env), 0u);
	EXPECT_EQ(dux_env_da_find(plain.env, "e.b"), nullptr);
	DaEnv nodir("");
	EXPECT_EQ(nodir.Open(), 0);
	EXPECT_EQ(nodir.Create(), 0);
	EXPECT_TRUE(nodir.log.messages().empty());
	struct stat st;
	// Shows that neither environment's Create made the directory.
	EXPECT_NE(stat(dir_.c_str(), &st), 0);
}

using DuxDaDeathTest = DuxDa;

TEST_F(DuxDaDeathTest, RecordsOutsideTheEnumerationsStopTheProcess)
{
	dux_da da{};
	da.magic = DUX_DA_MAGIC;
	da.action = DUX_DA_ACTION_INSERT;
	da.type = DUX_DA_TYPE_BOOK;
	da.source = DUX_DA_SOURCE_ERRNO;
	zsb *sb = ZSB_new(nullptr, nullptr, 0, ZSB_GROWABLE);
	da.action = (dux_da_action)3;
	// EXPECT_DEATH runs the statement in a child process, so `da` and `sb` survive here and are
	// reused for the next check.
	EXPECT_DEATH(dux_da_str(sb, &da), "Unexpected action");
	// Each bad field is made valid before the next one is broken, so the expected message can come
	// from one cause alone.
	da.action = DUX_DA_ACTION_REMOVE;
	// Zero is what a zeroed record holds, so a record whose type was never set is stopped as well.
	da.type = (dux_da_type)0;
	EXPECT_DEATH(dux_da_str(sb, &da), "Unexpected type");
	da.type = DUX_DA_TYPE_STORE;
	da.source = (dux_da_source)5;
	EXPECT_DEATH(dux_da_str(sb, &da), "Unexpected source");
	da.source = DUX_DA_SOURCE_CLI;
	// A CLI record with error 5 is rejected, whereas the tests above write CLI records with 200.
	da.err = 5;
	EXPECT_DEATH(dux_da_str(sb, &da), "DUX_DA_CLI_ERR");
	ZSB_destroy(&sb);
	WriteCache(kV);
	DaEnv e(dir_);
	ASSERT_EQ(e.Open(), 0);
	// Opening twice without a close in between stops the process; it isn't reported as an ordinary
	// -1.
	EXPECT_DEATH(e.Open(), "dac");
}

}  // namespace
