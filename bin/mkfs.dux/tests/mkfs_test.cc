// mkfs.dux run as a process: command lines with their exit codes and both output streams,
// the files it lays out, and runs killed at random moments.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "duxdriver.h"
#include "lmdb_damage.h"
#include "run_program.h"

namespace {

using duxtest::MessageLog;
using duxtest::TempDir;

// Compared byte for byte, tabs included: with standard output for -h, and with standard error for
// command lines that are refused. It contains MKFS_DUX because the program is started under that
// same path. The options -x, -C and -v are accepted in the cases below although this text does not
// list them.
const std::string kUsage =
    "Usage: " MKFS_DUX " [-c input.conf] [-r] [-h] [-f]\n"
    "  -c, --config\t\tInput DUX configuration file.\n"
    "  -r, --reconfigure\tAttempt to create any new, missing books and stores.\n"
    "              \t\tAlso, resize upwards any journals.\n"
    "  -f, --force\t\tDelete old and create new books.\n"
    "  -h, --help\t\tDisplay this information.\n";

std::string ReadFile(const std::string &path)
{
	return ReadWholeFile(path);
}

using Result = ProgramResult;

// Runs mkfs.dux with `args`, its output streams into files of `dir`; with `kill_after_us`
// above 0 it is killed with SIGKILL after that long.
Result RunMkfs(const std::string &dir, const std::vector<std::string> &args, long kill_after_us = 0)
{
	return RunProgram(MKFS_DUX, dir, args, nullptr, kill_after_us);
}

// Gives each test a temporary directory of its own, from which all paths are derived. Book and
// store paths depend only on their indexes, so two configurations written by one test under
// different names describe the same files on disk. The tests that resize journals depend on this.
struct MkfsTest : ::testing::Test {
	MkfsTest() : tmp(::testing::UnitTest::GetInstance()->current_test_info()->name()) {}
	// Writes a configuration of `books` books with two stores each; its path.
	std::string Config(unsigned books = 2, const std::string &store_size = "1M",
			   const std::string &journal_size = "8k",
			   const std::string &banlist_size = "8k",
			   const std::string &name = "dux.conf")
	{
		// Two tests later search for the exact text "force_values = true;" to insert more
		// settings, so its spelling and spacing must stay as they are.
		std::string t = "env = { id = \"e\"; force_values = true; books = ( ";
		for (unsigned b = 0; b < books; b++) {
			// With the default of two books this yields b0 and b1, each with stores s0 and s1. The
			// separator is written before every element but the first, so the lists have no
			// trailing comma.
			t +=
			    std::string(b ? ", " : "") + "{ id = \"b" + std::to_string(b) +
			    "\"; directory = \"" + Dir(b) +
			    "\"; database_size = \"8M\"; database_sync = false; banlist_size = \"" +
			    banlist_size + "\"; stores = ( ";
			for (unsigned s = 0; s < 2; s++)
				t += std::string(s ? ", " : "") + "{ id = \"s" + std::to_string(s) +
				     "\"; filename = \"" + Store(b, s) + "\"; size = \"" +
				     store_size + "\"; journal_size = \"" + journal_size + "\"; }";
			t += " ); }";
		}
		t += " ); };";
		// The temporary stream is destroyed at the end of this statement, which flushes and closes
		// the file before its path is returned to a caller that starts the program on it.
		std::ofstream(tmp.file(name)) << t;
		return tmp.file(name);
	}
	std::string Dir(unsigned b) const { return tmp.file("book" + std::to_string(b)); }
	std::string Store(unsigned b, unsigned s) const
	{
		// Store files lie beside the book directories, not inside them: store 1 of book 0 is
		// "store-0-1".
		return tmp.file("store-" + std::to_string(b) + "-" + std::to_string(s));
	}
	// Lists the ban journal and the store journals found in a book's directory. Callers use only
	// the number of entries, which keep the line ends from ls. A book with two stores should give
	// three: one ban journal and one journal per store.
	std::vector<std::string> Journals(unsigned b) const
	{
		std::vector<std::string> out;
		const std::string d = Dir(b);
		for (const char *pattern : {"zeltrop-dux-banlist-", "zeltrop-dux-journal-"}) {
			FILE *p = popen(("ls " + d + " | grep ^" + pattern).c_str(), "r");
			char line[256];
			while (p != nullptr && fgets(line, sizeof line, p) != nullptr)
				out.push_back(line);
			if (p != nullptr)
				pclose(p);
		}
		return out;
	}
	Result Mkfs(const std::vector<std::string> &args) { return RunMkfs(tmp.path(), args); }
	TempDir tmp;
};

// The program's last line after a successful open. The name 'e' is the environment id that Config
// writes.
const char kSuccess[] = "Environment 'e' opened successfully\n";

bool EndsWith(const std::string &s, const std::string &end)
{
	// The length is compared first because the unsigned subtraction would wrap around for a text
	// shorter than the ending.
	return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// The cases run in table order on one configuration and build on each other's files. "check before
// creation" needs an empty directory, "create again" needs the book that "create" made, and
// "check", "force" and "reconfigure" need an environment that exists. New cases have to be placed
// with that state in mind.
TEST_F(MkfsTest, CommandLines)
{
	const std::string conf = Config();
	const std::string golden = GOLDEN_DIR;
	struct Case {
		const char *name;
		std::vector<std::string> args;
		int code;
		std::string out;  // exact, or with a leading '~' a text the output must end with
		// Always compared exactly, so an empty string demands that nothing is written to standard
		// error.
		std::string err;
	};
	// The entry for a missing configuration file has just "~" as its output. The ending to look
	// for is then empty, which every text satisfies, so that case checks only the exit code and
	// standard error.
	const Case cases[] = {
	    {"help", {"-h"}, 0, kUsage, ""},
	    {"help, long", {"--help"}, 0, kUsage, ""},
	    {"nothing", {}, 1, "", "Error: Missing -c arg\n\n" + kUsage},
	    {"unknown option", {"-Z"}, 1, "", kUsage},
	    {"missing option argument", {"-c"}, 1, "", kUsage},
	    {"print env", {"-x", "env"}, 0, ReadFile(golden + "/env.rst"), ""},
	    {"print book, long", {"--print", "book"}, 0, ReadFile(golden + "/book.rst"), ""},
	    {"print store", {"-x", "store"}, 0, ReadFile(golden + "/store.rst"), ""},
	    {"print an unknown section", {"-x", "stores"}, 1, "", kUsage},
	    {"print at once, later options unread",
	     {"-x", "book", "-Z"},
	     0,
	     ReadFile(golden + "/book.rst"),
	     ""},
	    {"print after a mode", {"-r", "-x", "store"}, 0, ReadFile(golden + "/store.rst"), ""},
	    {"two modes", {"-c", conf, "-r", "-f"}, 1, "", "Cannot mix other processing modes\n"},
	    {"one mode twice",
	     {"-c", conf, "-C", "-C"},
	     1,
	     "",
	     "Cannot mix other processing modes\n"},
	    {"check before creation",
	     {"-c", conf, "-C"},
	     1,
	     "~At least one book failed and environment is not degradable\n",
	     "Failed open test\n"},
	    {"missing configuration file", {"-c", tmp.file("nothing.conf")}, 1, "~", "Failed\n"},
	    {"a mode without its dash", {"-c", conf, "C"}, 1, "", kUsage},
	    {"a word after the options", {"-c", conf, "-C", "now"}, 1, "", kUsage},
	    {"create", {"-c", conf}, 0, std::string("~") + kSuccess, ""},
	    {"create again",
	     {"-c", conf},
	     1,
	     "~Error: Book 'e.b0' failed, previous configured database exists, use force to "
	     "override\n",
	     "Failed\n"},
	    {"check", {"--config", conf, "--check"}, 0, std::string("~") + kSuccess, ""},
	    {"force", {"-c", conf, "-f"}, 0, std::string("~") + kSuccess, ""},
	    {"reconfigure", {"-c", conf, "-r", "-v"}, 0, std::string("~") + kSuccess, ""},
	};
	for (const Case &c : cases) {
		// Names the case in any failure below. The checks are EXPECT, so the table runs on after a
		// failed case.
		SCOPED_TRACE(c.name);
		const Result r = Mkfs(c.args);
		EXPECT_EQ(r.code, c.code);
		EXPECT_EQ(r.err, c.err);
		// The '~' is only a marker and is cut off before the comparison. It suits runs whose
		// earlier output is of no interest to the case.
		if (!c.out.empty() && c.out[0] == '~')
			EXPECT_TRUE(EndsWith(r.out, c.out.substr(1))) << r.out;
		else
			EXPECT_EQ(r.out, c.out);
	}
}

// The documentation and the usage text are what these runs make: when they cannot be
// written, the run failed, whatever a script reading the status would otherwise believe.
TEST_F(MkfsTest, OutputThatCannotBeWrittenFails)
{
	// Each kind of text is covered: the three printed sections and the usage.
	const std::vector<std::string> cases[] = {
	    {"-x", "env"}, {"-x", "book"}, {"--print", "store"}, {"-h"}};
	for (const std::vector<std::string> &args : cases) {
		SCOPED_TRACE(args[0] + " " + (args.size() > 1 ? args[1] : ""));
		// Writes to /dev/full fail with ENOSPC. Output that is buffered may meet this error only
		// when it is flushed, so a program that ignores the flush would still exit with 0.
		const ProgramResult full =
		    RunProgramWritingTo(MKFS_DUX, tmp.path(), "/dev/full", args);
		EXPECT_EQ(full.code, 1);
		EXPECT_FALSE(full.err.empty());
		// The counterpart: the same arguments with an output that accepts everything must succeed,
		// which ties the failure above to the write and not to the command line.
		const ProgramResult null =
		    RunProgramWritingTo(MKFS_DUX, tmp.path(), "/dev/null", args);
		EXPECT_EQ(null.code, 0);
		EXPECT_EQ(null.err, "");
	}
}

TEST_F(MkfsTest, LibraryMessagesCarryTheirLevel)
{
	const std::string conf = Config(1);
	// Makes the book that the second, identical run then finds in its way; that refusal supplies
	// the error message checked next.
	ASSERT_EQ(Mkfs({"-c", conf}).code, 0);
	const Result again = Mkfs({"-c", conf});
	// A progress message carries no level prefix, whereas the error is expected to begin its line
	// with "Error: ".
	EXPECT_NE(again.out.find("Creating environment 'e'\n"), std::string::npos);
	EXPECT_NE(again.out.find("\nError: Book 'e.b0' failed"), std::string::npos);
	// A store whose persisted size changed, in a degradable environment: a warning.
	std::string text = ReadFile(conf);
	// 20 is the length of the text being replaced, which is put back followed by the new settings.
	// The cache directory is set as well because its documented default lies under /var/lib,
	// outside the test's directory.
	text.replace(text.find("force_values = true;"), 20,
		     "force_values = true; degradable = true; degradable_cache = \"" + tmp.path() +
			 "/da\";");
	// The first match is the size of store s0, since the database size before it is "8M" and the
	// journal sizes are "8k". The 11 is the length of the replaced text.
	text.replace(text.find("size = \"1M\""), 11, "size = \"2M\"");
	std::ofstream(conf) << text;
	const Result r = Mkfs({"-c", conf, "-r"});
	// The changed size is only warned about; the run still has to succeed.
	EXPECT_EQ(r.code, 0) << r.out << r.err;
	EXPECT_NE(r.out.find("Warning: Parameter 'size' in store 'e.b0.s0' has changed."),
		  std::string::npos)
	    << r.out;
	EXPECT_NE(r.out.find("\n\nOpening environment 'e'\n"), std::string::npos)
	    << "an empty line before the open test";
}

bool Contains(const std::string &s, const std::string &part)
{
	return s.find(part) != std::string::npos;
}

// A book whose database is damaged stops every mode with a message, never with a signal,
// and only force replaces it.
TEST_F(MkfsTest, DamagedDatabaseIsRefusedUntilForced)
{
	const std::string conf = Config(1);
	const std::string data = Dir(0) + "/data.mdb";
	// The damage is a plain function pointer, so the lambdas can capture nothing and get the path
	// of the data file as their argument.
	struct Case {
		const char *name;
		void (*damage)(const std::string &data);
		std::string error;
	};
	// The two cases fail at different stages. The truncated file is already refused when the
	// database is opened, whereas the bad root page is met when it is read. The second text stops
	// at the bracket, so the reason given there is left open.
	const Case cases[] = {
	    {"truncated to 16 KiB",
	     [](const std::string &d) { ASSERT_EQ(truncate(d.c_str(), 16384), 0); },
	     "Error: Book 'e.b0' failed to open database at '" + Dir(0) +
		 "' (data file ends before the last page its meta page names)\n"},
	    {"main table root past the last page",
	     [](const std::string &d) {
		     // A page number 1000 beyond the last page the meta page names can belong to no page
		     // of the database, while the file keeps its length.
		     duxtest::lmdb::SetMetaField(
			 d, duxtest::lmdb::kMainRootField,
			 duxtest::lmdb::MetaField(d, duxtest::lmdb::kLastPageField) + 1000);
	     },
	     "Error: Book 'e.b0' failed to read its database at '" + Dir(0) + "' ("},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Force gives every case a fresh, sound database, whatever the case before left behind.
		ASSERT_EQ(Mkfs({"-c", conf, "-f"}).code, 0);
		c.damage(data);
		// Taken after the damage, so the later comparison covers all three refused runs: check,
		// reconfigure and create.
		const std::string before = ReadFile(data);
		const Result check = Mkfs({"-c", conf, "-C"});
		EXPECT_EQ(check.code, 1);
		EXPECT_EQ(check.err, "Failed open test\n");
		EXPECT_TRUE(Contains(check.out, c.error)) << check.out;
		EXPECT_FALSE(Contains(check.out, "isn't precious")) << check.out;
		const Result reconf = Mkfs({"-c", conf, "-r"});
		EXPECT_EQ(reconf.code, 1);
		EXPECT_EQ(reconf.err, "Failed\n");
		EXPECT_TRUE(Contains(reconf.out, c.error)) << reconf.out;
		const Result create = Mkfs({"-c", conf});
		EXPECT_EQ(create.code, 1);
		EXPECT_EQ(create.err, "Failed\n");
		EXPECT_TRUE(Contains(create.out, "Error: Book 'e.b0' failed, previous database "
						 "cannot be read, use force to override\n"))
		    << create.out;
		// Compared inside EXPECT_TRUE because EXPECT_EQ would print both database files in full on
		// a mismatch.
		EXPECT_TRUE(ReadFile(data) == before) << "the database is untouched";
		const Result force = Mkfs({"-c", conf, "-f"});
		EXPECT_EQ(force.code, 0) << force.out << force.err;
	}
}

// Creation makes a damaged degradable cache afresh, and says what an open says of it.
TEST_F(MkfsTest, ForceReportsADamagedDegradableCache)
{
	const std::string conf = Config(1);
	std::string text = ReadFile(conf);
	text.replace(text.find("force_values = true;"), 20,
		     "force_values = true; degradable = true; degradable_cache = \"" + tmp.path() +
			 "/da\";");
	std::ofstream(conf) << text;
	ASSERT_EQ(Mkfs({"-c", conf}).code, 0);
	// Replaces the cache file with a header for environment "e" and a line that does not parse as
	// an entry. The name follows from the environment id plus ".env".
	std::ofstream(tmp.path() + "/da/e.env") << "DUX 3 \"e\";\n\n1 2 3\n";
	const Result check = Mkfs({"-c", conf, "-C"});
	EXPECT_EQ(check.code, 1);
	const size_t at = check.out.find("Error: Failed to parse file in '");
	ASSERT_NE(at, std::string::npos) << check.out;
	// Cuts out the message without its level but with its line end. "Error: " has 7 characters, so
	// for a message of m characters the newline stands at at + 7 + m and the length comes to m +
	// 1. The same text is then expected after "Error: " from -r and after "Warning: " from -f.
	const std::string said = check.out.substr(at + 7, check.out.find('\n', at) + 1 - at - 7);
	// Reconfiguration keeps what the cache lists: it stops rather than start a new cache.
	const Result reconf = Mkfs({"-c", conf, "-r"});
	EXPECT_EQ(reconf.code, 1);
	EXPECT_TRUE(Contains(reconf.out, "Error: " + said)) << reconf.out;
	// The refused reconfiguration must leave the damaged file exactly as it was written.
	EXPECT_EQ(ReadFile(tmp.path() + "/da/e.env"), "DUX 3 \"e\";\n\n1 2 3\n");
	const Result force = Mkfs({"-c", conf, "-f"});
	EXPECT_EQ(force.code, 0) << force.out << force.err;
	EXPECT_TRUE(Contains(force.out, "Warning: " + said)) << force.out;
	EXPECT_TRUE(EndsWith(force.out, kSuccess)) << force.out;
}

TEST_F(MkfsTest, LaysOutFilesHeadsAndFreeSpace)
{
	const std::string conf = Config(1, "1G");
	const Result r = Mkfs({"-c", conf});
	ASSERT_EQ(r.code, 0) << r.out << r.err;
	struct stat st;
	ASSERT_EQ(stat(Store(0, 0).c_str(), &st), 0);
	EXPECT_EQ(st.st_size, 1073741824);
	// st_blocks counts units of 512 bytes. A sparse file would show the right st_size but far
	// fewer blocks, and the check is "at least" because a file system may allocate more than was
	// asked for.
	EXPECT_GE((long long)st.st_blocks * 512, 1073741824LL) << "the space is reserved";
	// Filled with 'x' so that bytes a short read did not deliver cannot pass for the zeros
	// expected after the head.
	std::string head(4096, 'x');
	std::ifstream(Store(0, 0), std::ios::binary).read(head.data(), 4096);
	dux_storehead h;
	memcpy(&h, head.data(), sizeof h);
	// The length is given explicitly because the field is padded with four NUL bytes, at which an
	// ordinary C string comparison would stop.
	EXPECT_EQ(std::string(h.idstring, 16), std::string("DUX3 STORAGE\0\0\0\0", 16));
	EXPECT_EQ(h.byteorder, 0x12345678u);
	EXPECT_EQ(h.version, 6u);
	EXPECT_EQ(h.align, 4096u);
	EXPECT_EQ(h.headlen, 56u);
	// The head uses 56 bytes of the 4096 set aside for it, and the rest must be zero.
	EXPECT_EQ(h.headsize, 4096u);
	EXPECT_EQ(h.filesize, 1073741824u);
	EXPECT_EQ(head.substr(56), std::string(4096 - 56, '\0'));
	EXPECT_EQ(Journals(0).size(), 3u);
	// The free space as the library reads it back.
	MessageLog log;
	dux_conf_env *c = dux_config_file(MessageLog::Callback, &log, conf.c_str());
	ASSERT_NE(c, nullptr);
	dux_env *env = dux_env_new(&c);
	ASSERT_EQ(dux_env_open(MessageLog::Callback, &log, env), 0);
	dux_store *store = &env->books_all[0].stores_all[0];
	// The identifiers in the file's head must agree with those the library reports for the opened
	// store and book.
	EXPECT_EQ(h.unique, store->unique);
	EXPECT_EQ(h.unique_book, env->books_all[0].unique);
	EXPECT_EQ(store->stats->extents_free, 1u);
	// The whole file except its head: 1073741824 - 4096 = 1073737728 bytes, in a single free
	// extent.
	EXPECT_EQ(store->stats->bytes_free, 1073737728u);
	dux_db_ctx ctx;
	dux_db_begin(&ctx, &env->books_all[0]);
	uint64_t offset = 0;
	// The callback has no captures and writes through the last argument. With one free extent, the
	// offset left there is that extent's start, directly behind the head.
	dux_db_iter(
	    &ctx, store,
	    [](const dux_db_ext *ext, const dux_db_alloc *, void *priv) {
		    if (ext != nullptr)
			    *static_cast<uint64_t *>(priv) = ext->offset;
	    },
	    &offset);
	dux_db_abort(&ctx);
	EXPECT_EQ(offset, 4096u);
	dux_env_close(env);
	dux_env_free(&env);
}

TEST_F(MkfsTest, ReconfigureLeavesOneJournalEach)
{
	ASSERT_EQ(Mkfs({"-c", Config()}).code, 0);
	for (int round = 0; round < 2; round++) {
		// Both sizes grow in every round: the store journals from 8k to 12k to 16k, the ban
		// journals from 8k to 16k to 24k. The paths stay the same, so each run has to resize the
		// journals of the run before.
		const std::string conf =
		    Config(2, "1M", round ? "16k" : "12k", round ? "24k" : "16k");
		const Result r = Mkfs({"-c", conf, "-r"});
		ASSERT_EQ(r.code, 0) << r.out << r.err;
		// Still one ban journal and two store journals. A replaced journal left in the directory
		// would raise the count to four or more.
		for (unsigned b = 0; b < 2; b++)
			EXPECT_EQ(Journals(b).size(), 3u) << round << " " << b;
	}
}

TEST_F(MkfsTest, TheExampleConfigurationIsLaidOut)
{
	std::string text = ReadFile(EXAMPLE_CONF);
	ASSERT_FALSE(text.empty());
	// 12 is the length of "/var/lib/dux". Each search starts from the beginning again, so the loop
	// ends only because the temporary path does not itself contain that text.
	for (size_t at; (at = text.find("/var/lib/dux")) != std::string::npos;)
		text.replace(at, 12, tmp.path());
	std::ofstream(tmp.file("example.conf")) << text;
	// The order matters: the first run creates the files that the other two reconfigure and check.
	// The empty mode adds no argument, since even an empty word after the options would be one
	// argument too many.
	for (const char *mode : {"", "-r", "-C"}) {
		SCOPED_TRACE(mode);
		std::vector<std::string> args{"-c", tmp.file("example.conf")};
		if (*mode != '\0')
			args.push_back(mode);
		const Result r = Mkfs(args);
		EXPECT_EQ(r.code, 0) << r.out << r.err;
		EXPECT_TRUE(EndsWith(r.out, "Environment 'demo' opened successfully\n"));
	}
}

// Appends records the database does not hold yet: one TTLCHG per store object and bans.
void AppendLive(const std::string &conf, unsigned n)
{
	MessageLog log;
	dux_conf_env *c = dux_config_file(MessageLog::Callback, &log, conf.c_str());
	ASSERT_NE(c, nullptr);
	dux_env *env = dux_env_new(&c);
	ASSERT_EQ(dux_env_open(MessageLog::Callback, &log, env), 0) << log.error();
	for (unsigned b = 0; b < env->n_books_all; b++) {
		dux_book *book = &env->books_all[b];
		uint64_t bseq = book->banlist_keepseq;
		// ASSERT leaves only this function. The caller goes on, and its own count of the records
		// then exposes the failure.
		for (unsigned i = 0; i < n; i++)
			ASSERT_EQ(dux_banlist_append(book, &bseq, 3, "ban"), 0);
		for (unsigned s = 0; s < book->n_stores_all; s++) {
			dux_store *store = &book->stores_all[s];
			// The object is committed first, so that the journal records written next refer to an
			// id the database knows.
			dux_db_ctx ctx;
			dux_db_begin(&ctx, book);
			dux_db_obj obj{};
			dux_db_obj_new(&ctx, store, &obj);
			dux_db_commit(&ctx);
			uint64_t seq = store->journal_keepseq;
			for (unsigned i = 0; i < n; i++)
				ASSERT_EQ(dux_journal_record_flag_killed(store, &seq, obj.objid),
					  0);
		}
	}
	dux_env_close(env);
	dux_env_free(&env);
}

// Opens the environment and counts, per journal, the records from its keep position on.
std::vector<unsigned> LiveRecords(const std::string &conf)
{
	// The order is ban journal, then store journals, book by book. Two books with two stores each
	// therefore give six numbers.
	std::vector<unsigned> out;
	MessageLog log;
	dux_conf_env *c = dux_config_file(MessageLog::Callback, &log, conf.c_str());
	// EXPECT with an explicit return, because ASSERT can be used only in functions returning void.
	EXPECT_NE(c, nullptr);
	if (c == nullptr)
		return out;
	dux_env *env = dux_env_new(&c);
	EXPECT_EQ(dux_env_open(MessageLog::Callback, &log, env), 0) << log.error();
	for (dux_book *b = env->books.first; b != nullptr; b = b->list.next) {
		out.push_back(duxtest::RecordsFrom(b->banlist_jrnfile, b->banlist_keepseq));
		for (dux_store *s = b->stores.first; s != nullptr; s = s->list.next)
			out.push_back(duxtest::RecordsFrom(s->journal_jrnfile, s->journal_keepseq));
	}
	dux_env_close(env);
	dux_env_free(&env);
	return out;
}

long Microseconds(const std::vector<std::string> &args, const std::string &dir)
{
	timespec a, b;
	clock_gettime(CLOCK_MONOTONIC, &a);
	(void)RunMkfs(dir, args);
	clock_gettime(CLOCK_MONOTONIC, &b);
	// The nanosecond part may be negative without harm: from 1.9 s to 2.1 s gives 1000000 - 800000
	// = 200000 microseconds.
	return (b.tv_sec - a.tv_sec) * 1000000L + (b.tv_nsec - a.tv_nsec) / 1000;
}

TEST_F(MkfsTest, CreationKilledAtRandomIsRepairedByTheNextRun)
{
	// The seed is the test framework's, so the draws follow from that seed and the time measured
	// below.
	std::mt19937 rng(::testing::UnitTest::GetInstance()->random_seed());
	const std::string conf = Config(1, "64M");
	// A complete run sets the upper bound for the kill, so the delays spread over its whole
	// length. It uses -f because it must work whether or not files exist.
	const long full = Microseconds({"-c", conf, "-f"}, tmp.path());
	for (int round = 0; round < 10; round++) {
		SCOPED_TRACE(round);
		// Every round starts without the book or its stores, so that the killed run is a first
		// creation.
		ASSERT_EQ(
		    system(("rm -rf " + Dir(0) + " " + Store(0, 0) + " " + Store(0, 1)).c_str()),
		    0);
		// The lower bound is 1 because a delay of 0 means that the program is not killed at all.
		const long at = std::uniform_int_distribution<long>(1, full)(rng);
		(void)RunMkfs(tmp.path(), {"-c", conf}, at);
		// Run without force: what an interrupted creation left behind must not stand in the way of
		// a new one.
		const Result next = Mkfs({"-c", conf});
		if (next.code != 0) {
			// Only a book the killed run completed stops a new creation, and then the
			// environment is whole.
			ASSERT_NE(next.out.find("previous configured database exists"),
				  std::string::npos)
			    << next.out << next.err;
			EXPECT_EQ(Mkfs({"-c", conf, "-C"}).code, 0);
		}
		// Whichever way the round went, the environment has to open in the end.
		EXPECT_EQ(Mkfs({"-c", conf, "-C"}).code, 0);
	}
}

TEST_F(MkfsTest, ReconfigurationKilledAtRandomKeepsEveryLiveRecord)
{
	std::mt19937 rng(::testing::UnitTest::GetInstance()->random_seed());
	// Two configurations of the same books and stores which differ only in their journal sizes.
	const std::string small = Config(2, "1M", "8k", "8k", "small.conf");
	const std::string large = Config(2, "1M", "32k", "32k", "large.conf");
	// Two books with one ban journal and two store journals each make six journals, with 40
	// records in each.
	const std::vector<unsigned> want(6, 40u);
	ASSERT_EQ(Mkfs({"-c", small, "-f"}).code, 0);
	AppendLive(small, 40);
	// Confirms before any kill that writing and counting agree, so a later difference must come
	// from the reconfiguration.
	ASSERT_EQ(LiveRecords(small), want);
	const long full = Microseconds({"-c", large, "-r"}, tmp.path());
	for (int round = 0; round < 6; round++) {
		SCOPED_TRACE(round);
		// From the small journals again, killed part of the way through.
		ASSERT_EQ(Mkfs({"-c", small, "-f"}).code, 0);
		AppendLive(small, 40);
		const long at = std::uniform_int_distribution<long>(1, full)(rng);
		(void)RunMkfs(tmp.path(), {"-c", large, "-r"}, at);
		// Right after the kill the environment must open, with all records present, before
		// anything has had a chance to repair it.
		EXPECT_EQ(LiveRecords(large), want);
		const Result again = Mkfs({"-c", large, "-r"});
		EXPECT_EQ(again.code, 0) << again.out << again.err;
		// The completed run must neither lose records nor carry them over twice; either would
		// change the 40.
		EXPECT_EQ(LiveRecords(large), want);
	}
}

}  // namespace
