// State log: file names, the line parser, the latest-entry lookup that decides ONLINE or
// OFFLINE at restart, and the writer (one line per message, failed writes reported).
#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dux4/dux4l_statelog.h"
#include "files_fixture.h"

namespace {

std::string Slurp(const std::string &path)
{
	std::ifstream f(path);
	std::stringstream ss;
	ss << f.rdbuf();
	return ss.str();
}

// Whether `text` is one record: its time line, then `body`. The time is any text on its
// line, or with `dated` a local time with its offset ("2024-05-17 09:30:00+0200").
bool IsRecord(const std::string &text, const std::string &body, bool dated)
{
	const std::string head = "\n# TIME: ";
	if (text.compare(0, head.size(), head) != 0)
		return false;
	const size_t end = text.find('\n', head.size());
	if (end == std::string::npos || end == head.size() ||
	    text.compare(end + 1, std::string::npos, body) != 0)
		return false;
	if (!dated)
		return true;
	const std::string shape = "0000-00-00 00:00:00+0000";
	const std::string stamp = text.substr(head.size(), end - head.size());
	if (stamp.size() != shape.size())
		return false;
	for (size_t i = 0; i < shape.size(); i++) {
		const bool fits = shape[i] == '0'
				      ? isdigit(static_cast<unsigned char>(stamp[i])) != 0
				  : shape[i] == '+' ? stamp[i] == '+' || stamp[i] == '-'
						    : stamp[i] == shape[i];
		if (!fits)
			return false;
	}
	return true;
}

class StatelogTest : public ::testing::Test {
protected:
	StatelogTest() : dir("dux4-statelog"), cfg(dir), file(dir.file("noname.dux4_statelog"))
	{
		unsetenv("ZTC_WORKDIR");
	}
	~StatelogTest() override { unsetenv("ZTC_WORKDIR"); }
	// The log in `dir`, read as the host reads it at restart.
	dux4l_statelog *Read(const char **errp)
	{
		return DUX4L_Statelog(cfg.env, dir.path().c_str(), errp);
	}
	void WriteLog(const std::string &text)
	{
		std::ofstream f(file, std::ios::trunc);
		f << text;
	}
	std::vector<dux4l_statelog_entry> Entries()
	{
		const char *err = nullptr;
		dux4l_statelog *log = Read(&err);
		EXPECT_NE(log, nullptr) << err;
		std::vector<dux4l_statelog_entry> out;
		if (log == nullptr)
			return out;
		const dux4l_sle *sle;
		TAILQ_FOREACH(sle, &log->entries, list)
		out.push_back(sle->entry);
		DUX4L_Statelog_Destroy(&log);
		EXPECT_EQ(log, nullptr);
		return out;
	}
	dux4test::TempDir dir;
	dux4files::Config cfg;
	std::string file;
};

TEST_F(StatelogTest, ParseTable)
{
	const std::string name32(32, 'n');
	const struct {
		std::string line;
		bool entry = false;
		const char *name = nullptr;
		uint64_t unique = 0;
		int disabled = 0;
	} cases[] = {
	    {"book1/0123456789abcdef offline # taken out", true, "book1", 0x0123456789abcdefull, 1},
	    {"book1 ONLINE", true, "book1", 0, 0},
	    {"  spaced\tOnLine  and more words", true, "spaced", 0, 0},
	    {"s/0123456789ABCDEF OFFLINE", true, "s", 0x0123456789ABCDEFull, 1},
	    {"s/0123456789abcdeX ONLINE", true, "s", 0x0123456789abcdeull, 0},
	    {"s/0123456789abcde ONLINE", true, "s", 0, 0},    // 15 characters
	    {"s/0123456789abcdef0 ONLINE", true, "s", 0, 0},  // 17 characters
	    {name32 + " ONLINE", true, name32.c_str(), 0, 0},
	    {name32 + "x ONLINE", false},  // 33 characters
	    {"book1 ONLINE5", false},
	    {"book1 OFFLINEX", false},
	    {"book1", false},
	    {"book1   ", false},
	    {"book1/0123456789abcdef", false},   // nothing after the unique
	    {"book1/0123456789abcdef ", false},  // no state
	    {"# book1 ONLINE", false},
	    {"book1 # ONLINE", false},
	    {"", false},
	    {"/0123456789abcdef ONLINE", false},  // no name
	    {"book1 ONLINE#OFFLINE", true, "book1", 0, 0},
	};
	std::string text;
	std::vector<size_t> want;
	for (size_t i = 0; i < std::size(cases); i++) {
		text += cases[i].line + "\n";
		if (cases[i].entry)
			want.push_back(i);
	}
	WriteLog(text);
	const std::vector<dux4l_statelog_entry> got = Entries();
	ASSERT_EQ(got.size(), want.size());
	for (size_t k = 0; k < got.size(); k++) {
		const auto &c = cases[want[k]];
		SCOPED_TRACE(c.line);
		EXPECT_STREQ(got[k].name, c.name);
		EXPECT_EQ(got[k].unique, c.unique);
		EXPECT_EQ(got[k].disabled, c.disabled);
	}
}

TEST_F(StatelogTest, LineLimit)
{
	const std::string fits = "# " + std::string(251, 'x') + "\n";  // 254 with the newline
	WriteLog(fits + "book1 ONLINE\n");
	EXPECT_EQ(Entries().size(), 1u);
	WriteLog("book1 ONLINE\n# " + std::string(252, 'x') + "\nbook2 ONLINE\n");
	const char *err = nullptr;
	EXPECT_EQ(Read(&err), nullptr);
	EXPECT_STREQ(err, "Line too long");
	// A last line without newline that fills the buffer is refused too.
	WriteLog("# " + std::string(253, 'x'));
	EXPECT_EQ(Read(&err), nullptr);
	EXPECT_STREQ(err, "Line too long");
	// A NUL byte (a damaged file) does not end a line: the limit counts every byte, so
	// no piece of an overlong line is read as an entry of its own.
	const std::string nul(1, '\0');
	WriteLog("# " + nul + std::string(250, 'x') + "\nbook1 ONLINE\n");  // 254 with the newline
	EXPECT_EQ(Entries().size(), 1u);
	WriteLog("book1 ONLINE\n#" + nul + std::string(253, 'x') + "book2 OFFLINE\n");
	EXPECT_EQ(Read(&err), nullptr);
	EXPECT_STREQ(err, "Line too long");
}

TEST_F(StatelogTest, RecordWritesHeaderOnceThenRecords)
{
	ASSERT_FALSE(dux4files::Exists(file));
	ASSERT_EQ(DUX4L_Statelog_Record(file.c_str(), "book1", 0x1234, 0, "mkfs.dux4"), 0);
	struct stat st;
	ASSERT_EQ(stat(file.c_str(), &st), 0);
	const mode_t mask = umask(0);
	umask(mask);
	EXPECT_EQ(st.st_mode & 0777, 0640u & ~mask);
	const std::string one = Slurp(file);
	const std::string header =
	    "# This file records state changes for DUX4 books and stores. The\n"
	    "# recorded state also defines which books and stores are considered\n"
	    "# healthy on cache restarts. If the very last entry for a name is\n"
	    "# marked `OFFLINE` it will be considered unhealthy and not used.\n"
	    "# Conversely if the very last entry marks it `ONLINE` it will be used.\n"
	    "\n"
	    "# Format: <Name>[/<Unique>] <ONLINE/OFFLINE>\n";
	ASSERT_EQ(header.size(), 381u);
	ASSERT_EQ(one.compare(0, header.size(), header), 0);
	EXPECT_TRUE(IsRecord(one.substr(header.size()),
			     "# TEXT: mkfs.dux4\nbook1/0000000000001234 ONLINE\n", true))
	    << one;

	ASSERT_EQ(DUX4L_Statelog_Record(file.c_str(), "store1", 0, 1, nullptr), 0);
	const std::string two = Slurp(file);
	ASSERT_EQ(two.compare(0, one.size(), one), 0);
	EXPECT_TRUE(IsRecord(two.substr(one.size()), "store1 OFFLINE\n", false)) << two;
	EXPECT_EQ(two.find("# This file", header.size()), std::string::npos);
}

TEST_F(StatelogTest, LatestEntryDecidesAtRestart)
{
	const std::string f = file;
	ASSERT_EQ(DUX4L_Statelog_Record(f.c_str(), "book1", 0xb1, 0, "mkfs.dux4"), 0);
	ASSERT_EQ(DUX4L_Statelog_Record(f.c_str(), "store1", 0x51, 0, "mkfs.dux4"), 0);
	ASSERT_EQ(DUX4L_Statelog_Record(f.c_str(), "store2", 0x52, 0, "mkfs.dux4"), 0);
	ASSERT_EQ(DUX4L_Statelog_Record(f.c_str(), "store1", 0x51, 1, "I/O errors"), 0);
	ASSERT_EQ(DUX4L_Statelog_Record(f.c_str(), "book1", 0xb1, 0, nullptr), 0);
	ASSERT_EQ(DUX4L_Statelog_Record(f.c_str(), "store2", 0x52, 1, "replaced"), 0);
	ASSERT_EQ(DUX4L_Statelog_Record(f.c_str(), "store2", 0x52, 0, "back"), 0);

	const char *err = nullptr;
	dux4l_statelog *log = Read(&err);
	ASSERT_NE(log, nullptr) << err;
	const dux4l_statelog_entry *e = DUX4L_Statelog_Find(log, "store1", 0);
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(e->disabled, 1);  // OFFLINE: not used
	e = DUX4L_Statelog_Find(log, nullptr, 0x52);
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(e->disabled, 0);  // ONLINE again
	e = DUX4L_Statelog_Find(log, "book1", 0xb1);
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(e->disabled, 0);
	EXPECT_EQ(DUX4L_Statelog_Find(log, "store3", 0x53), nullptr);
	EXPECT_EQ(DUX4L_Statelog_Find(log, nullptr, 0), nullptr);
	DUX4L_Statelog_Destroy(&log);

	// A name match on a later entry wins over a unique match on an earlier one.
	WriteLog("a/00000000000000aa OFFLINE\nb/00000000000000bb ONLINE\n");
	log = Read(&err);
	ASSERT_NE(log, nullptr);
	e = DUX4L_Statelog_Find(log, "b", 0xaa);
	ASSERT_NE(e, nullptr);
	EXPECT_STREQ(e->name, "b");
	DUX4L_Statelog_Destroy(&log);
}

// A message can neither forge an entry line nor make the log unreadable.
TEST_F(StatelogTest, MessagesStayOnOneLineWithinTheLimit)
{
	ASSERT_EQ(DUX4L_Statelog_Record(file.c_str(), "store1", 0, 0, "ok"), 0);
	ASSERT_EQ(DUX4L_Statelog_Record(file.c_str(), "book1", 0, 0, "fine\nstore1 OFFLINE\r\n"),
		  0);
	const std::string long_msg(1000, 'm');
	ASSERT_EQ(DUX4L_Statelog_Record(file.c_str(), "book1", 0, 0, long_msg.c_str()), 0);
	const std::vector<dux4l_statelog_entry> got = Entries();
	ASSERT_EQ(got.size(), 3u);
	EXPECT_STREQ(got[0].name, "store1");
	EXPECT_EQ(got[0].disabled, 0);
	EXPECT_STREQ(got[1].name, "book1");
	EXPECT_STREQ(got[2].name, "book1");
	std::istringstream lines(Slurp(file));
	std::string line;
	size_t longest = 0;
	while (std::getline(lines, line))
		longest = std::max(longest, line.size() + 1);
	EXPECT_EQ(longest, 254u);  // the long message, cut to the limit
	EXPECT_NE(Slurp(file).find("# TEXT: fine store1 OFFLINE  \n"), std::string::npos);
}

TEST_F(StatelogTest, FailuresAreReported)
{
	// The kernel refuses the append for real.
	ASSERT_EQ(DUX4L_Statelog_Record(file.c_str(), "book1", 0, 0, nullptr), 0);
	{
		dux4files::FileSizeLimit limit(static_cast<rlim_t>(dux4files::FileSize(file)) + 10);
		errno = 0;
		EXPECT_EQ(DUX4L_Statelog_Record(file.c_str(), "book1", 0, 1, "full"), -1);
		EXPECT_EQ(errno, EFBIG);
	}
	// Names that would not read back as written.
	for (const std::string &name :
	     {std::string(""), std::string(33, 'n'), std::string("a b"), std::string("a/b"),
	      std::string("a#b"), std::string("a\nb")}) {
		errno = 0;
		EXPECT_EQ(DUX4L_Statelog_Record(file.c_str(), name.c_str(), 0, 0, nullptr), -1)
		    << name;
		EXPECT_EQ(errno, EINVAL);
	}
	EXPECT_EQ(DUX4L_Statelog_Record(dir.file("missing/x").c_str(), "book1", 0, 0, nullptr), -1);
	EXPECT_EQ(errno, ENOENT);

	const char *err = nullptr;
	unlink(file.c_str());
	EXPECT_EQ(Read(&err), nullptr);
	EXPECT_STREQ(err, "Could not open state log");
	EXPECT_FALSE(dux4files::Exists(file));  // reading never creates it

	// A log that opens but cannot be read is no log at all: read as empty, or cut short
	// at the error, it would lose the OFFLINE entries that keep a device out.
	ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
	err = nullptr;
	dux4l_statelog *log = Read(&err);
	EXPECT_EQ(log, nullptr);
	EXPECT_STREQ(err, "Could not read state log");
	if (log != nullptr)
		DUX4L_Statelog_Destroy(&log);
	ASSERT_EQ(rmdir(file.c_str()), 0);
}

TEST_F(StatelogTest, FileNames)
{
	const char *err = "unset";
	char *name = DUX4L_Statelog_Filename(cfg.env, "inst", &err);
	ASSERT_NE(name, nullptr);
	EXPECT_EQ(err, nullptr);
	EXPECT_EQ(std::string(name), dir.path() + "/inst.dux4_statelog");
	free(name);

	name = DUX4L_Statelog_Filename(cfg.env, "/srv/dux", &err);
	ASSERT_NE(name, nullptr);
	EXPECT_STREQ(name, "/srv/dux/noname.dux4_statelog");
	free(name);

	EXPECT_EQ(DUX4L_Statelog_Filename(cfg.env, "work/dir", &err), nullptr);
	EXPECT_STREQ(err, "n_arg is not an absolute path");

	char host[128] = {};
	ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
	for (const char *none : {static_cast<const char *>(nullptr), ""}) {
		name = DUX4L_Statelog_Filename(cfg.env, none, &err);
		ASSERT_NE(name, nullptr);
		EXPECT_EQ(std::string(name), dir.path() + "/" + host + ".dux4_statelog");
		free(name);
	}

	const std::string huge = "/" + std::string(5000, 'd');
	EXPECT_EQ(DUX4L_Statelog_Filename(cfg.env, huge.c_str(), &err), nullptr);
	EXPECT_STREQ(err, "State log path too long");
	// The path and its terminator fill the 4096-byte buffer; one character more does not fit.
	const std::string suffix = "/noname.dux4_statelog";
	const std::string fits = "/" + std::string(4095 - suffix.size() - 1, 'd');
	err = "unset";
	name = DUX4L_Statelog_Filename(cfg.env, fits.c_str(), &err);
	ASSERT_NE(name, nullptr);
	EXPECT_EQ(err, nullptr);
	EXPECT_EQ(std::string(name), fits + suffix);
	EXPECT_EQ(strlen(name), 4095u);
	free(name);
	EXPECT_EQ(DUX4L_Statelog_Filename(cfg.env, (fits + "d").c_str(), &err), nullptr);
	EXPECT_STREQ(err, "State log path too long");

	// ZTC_WORKDIR overrides everything.
	setenv("ZTC_WORKDIR", dir.path().c_str(), 1);
	name = DUX4L_Statelog_Filename(cfg.env, "inst", &err);
	ASSERT_NE(name, nullptr);
	EXPECT_EQ(std::string(name), dir.path() + "/noname.dux4_statelog");
	free(name);
	setenv("ZTC_WORKDIR", dir.file("absent").c_str(), 1);
	EXPECT_EQ(DUX4L_Statelog_Filename(cfg.env, "inst", &err), nullptr);
	EXPECT_STREQ(err, "Failed to stat ZTC_WORKDIR");
	ASSERT_EQ(DUX4L_Statelog_Record(file.c_str(), "book1", 0, 0, nullptr), 0);
	setenv("ZTC_WORKDIR", file.c_str(), 1);
	EXPECT_EQ(DUX4L_Statelog_Filename(cfg.env, "inst", &err), nullptr);
	EXPECT_STREQ(err, "ZTC_WORKDIR is not a directory");
	EXPECT_EQ(DUX4L_Statelog(cfg.env, "inst", &err), nullptr);
	EXPECT_STREQ(err, "ZTC_WORKDIR is not a directory");
}

TEST_F(StatelogTest, Label)
{
	const dux4l_msg m = DUX4L_statelog_msg(cfg.target());
	DUX4L_msg(&m, MSG_WARN, "x");
	EXPECT_EQ(cfg.log.last().label, "statelog");
}

// Appends from several threads (each with its own open file) never interleave.
TEST_F(StatelogTest, ConcurrentAppendsStayWhole)
{
	constexpr int kThreads = 4, kRecords = 50;
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++)
		threads.emplace_back([&, t] {
			const std::string name = "dev" + std::to_string(t);
			for (int i = 0; i < kRecords; i++)
				EXPECT_EQ(DUX4L_Statelog_Record(file.c_str(), name.c_str(), i + 1,
								i % 2, "concurrent"),
					  0);
		});
	for (std::thread &t : threads)
		t.join();
	const std::vector<dux4l_statelog_entry> got = Entries();
	EXPECT_EQ(got.size(), static_cast<size_t>(kThreads * kRecords));
	EXPECT_EQ(Slurp(file).find("# This file", 1), std::string::npos);
}

}  // namespace
