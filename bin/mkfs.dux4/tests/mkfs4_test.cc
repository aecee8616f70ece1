// mkfs.dux4 run as a process on ext4 files: command lines with their exit codes and both
// output streams, and what the commands leave on disk, read back through libdux4.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dux4/dux4f_slot.h"
#include "dux4/dux4l_banfile.h"
#include "dux4/dux4l_banjrn.h"
#include "dux4/dux4l_book.h"
#include "dux4/dux4l_chksum.h"
#include "dux4/dux4l_conf.h"
#include "dux4/dux4l_slot.h"
#include "dux4/dux4l_slotmachine.h"
#include "dux4/dux4l_obj.h"
#include "dux4/dux4l_store.h"
#include "dux4driver.h"
#include "populate.h"
#include "run_program.h"

namespace {

using dux4test::MessageLog;
using dux4test::TempDir;

std::string ReadFile(const std::string &path)
{
	return ReadWholeFile(path);
}

bool Exists(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0;
}

using Result = ProgramResult;

// Whether `text` is lines (each ending in a newline) of which all but the last start with
// `first`, there being one such line or, when `repeats`, one or more; the last line is
// `last`, or absent when `last` is empty.
bool LinesFit(const std::string &text, const std::string &first, bool repeats,
	      const std::string &last)
{
	if (text.empty() || text.back() != '\n')
		return false;
	std::vector<std::string> lines;
	for (size_t at = 0; at < text.size();) {
		const size_t end = text.find('\n', at);
		lines.push_back(text.substr(at, end - at));
		at = end + 1;
	}
	if (!last.empty()) {
		if (lines.back() != last)
			return false;
		lines.pop_back();
	}
	if (lines.empty() || (!repeats && lines.size() != 1))
		return false;
	for (const std::string &l : lines)
		if (l.compare(0, first.size(), first) != 0)
			return false;
	return true;
}

// The word (letters, digits, '_') that ends `line` right after the last `marker`, or ""
// when the line does not end that way.
std::string WordAfterLast(const std::string &line, const std::string &marker)
{
	const size_t at = line.rfind(marker);
	if (at == std::string::npos || at + marker.size() == line.size())
		return "";
	const std::string word = line.substr(at + marker.size());
	for (char c : word)
		if (!isalnum(static_cast<unsigned char>(c)) && c != '_')
			return "";
	return word;
}

// `text` with every "0x" and 16 lower-case hex digits after it shown as "0x<hex>".
std::string HideHex64(std::string text)
{
	for (size_t at = text.find("0x"); at != std::string::npos; at = text.find("0x", at + 1)) {
		if (text.size() - at < 18)
			break;
		const bool hex =
		    std::all_of(text.begin() + at + 2, text.begin() + at + 18, [](char c) {
			    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
		    });
		if (hex)
			text.replace(at + 2, 16, "<hex>");
	}
	return text;
}

// Runs the tool with `args` in an environment without ZTC_WORKDIR, plus the `env` entries
// ("NAME=value"); one still running after `kill_after_us` (when above 0) is killed (code
// -1).
Result RunTool(const std::string &dir, const std::vector<std::string> &args,
	       const std::vector<std::string> &env = {}, long kill_after_us = 0)
{
	std::vector<std::string> envs;
	for (char **e = environ; *e != nullptr; e++) {
		const std::string kv = *e;
		bool drop = kv.rfind("ZTC_WORKDIR=", 0) == 0;
		for (const std::string &x : env)
			drop = drop || kv.rfind(x.substr(0, x.find('=') + 1), 0) == 0;
		if (!drop)
			envs.push_back(kv);
	}
	envs.insert(envs.end(), env.begin(), env.end());
	return RunProgram(MKFS_DUX4, dir, args, &envs, kill_after_us);
}

std::string RealPath(const std::string &path)
{
	char buf[PATH_MAX];
	return realpath(path.c_str(), buf) != nullptr ? buf : path;
}

// One call the preloaded recorder logged: the function and its paths.
using Call = std::vector<std::string>;

const std::string kUsage =
    "Usage: " MKFS_DUX4 " [options] command [<book-or-store-id>...]\n"
    "\n"
    "Options:\n"
    "\t-c <config-file>    Configuration file (required)                     \n"
    "\t-f                  Use force                                         \n"
    "\t-h                  Print help (this text)                            \n"
    "\t-n <instance>       Zeltrop instance name (hostname by default)       \n"
    "\t-q                  Quiet mode                                        \n"
    "\n"
    "Commands:\n"
    "\tcheck-config        Validate configuration file                       \n"
    "\tconfigure           Create and set up the file devices                \n"
    "\tdelete              Delete the file devices                           \n"
    "\tresize              Resize the file devices                           \n"
    "\theaders             Print configuration information from the file devi\n"
    "\n"
    "See the mkfs.dux4(1) manual page for more information.\n";

// A store of a configuration: id, size and extra settings.
struct StoreSpec {
	std::string id;
	std::string size = "10M";
};
struct BookSpec {
	std::string id;
	std::string size = "10M";
	std::string banjournal = "64k";
	std::vector<StoreSpec> stores;
	std::string dir;  // "" = the test directory
};

class Mkfs4Test : public ::testing::Test {
protected:
	Mkfs4Test() : tmp(::testing::UnitTest::GetInstance()->current_test_info()->name()) {}

	std::string Path(const BookSpec &b, const std::string &name) const
	{
		return (b.dir.empty() ? tmp.path() : b.dir) + "/" + name;
	}
	// Writes the configuration of `books` (and a ban file unless `banfile` is empty).
	std::string Config(const std::vector<BookSpec> &books, const std::string &banfile = "bans",
			   const std::string &name = "dux4.conf")
	{
		std::string t = "env = {\n  storage_statelog_path = \"" + tmp.path() + "\";\n";
		if (!banfile.empty())
			t += "  banfile_filename = \"" + tmp.file(banfile) +
			     "\";\n  banfile_size = \"64k\";\n";
		t += "  books = (\n";
		for (size_t i = 0; i < books.size(); i++) {
			const BookSpec &b = books[i];
			t += std::string(i ? "," : "") + "  { id = \"" + b.id +
			     "\"; filename = \"" + Path(b, b.id + ".book") + "\"; size = \"" +
			     b.size + "\"; banjournal_size = \"" + b.banjournal + "\"; stores = (";
			for (size_t s = 0; s < b.stores.size(); s++)
				t += std::string(s ? "," : "") + " { id = \"" + b.stores[s].id +
				     "\"; filename = \"" + Path(b, b.stores[s].id + ".store") +
				     "\"; size = \"" + b.stores[s].size + "\"; }";
			t += " ); }\n";
		}
		t += "  );\n};\n";
		std::ofstream(tmp.file(name)) << t;
		conf_path = tmp.file(name);
		return conf_path;
	}
	Result Mkfs(std::vector<std::string> args, const std::vector<std::string> &env = {},
		    long kill_after_us = 0)
	{
		args.insert(args.begin(), {"-c", conf_path});
		return RunTool(tmp.path(), args, env, kill_after_us);
	}
	// Runs the tool with the system-call recorder preloaded; `calls` receives what it
	// logged, in order.
	Result MkfsLogged(const std::vector<std::string> &args, std::vector<Call> *calls,
			  std::vector<std::string> env = {})
	{
		const std::string log_file = tmp.file("syscalls.log");
		unlink(log_file.c_str());
		const char *asan = getenv("ASAN_OPTIONS");
		// The recorder comes before a sanitizer runtime in the load order.
		env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
			      ":verify_asan_link_order=0");
		env.push_back("LD_PRELOAD=" SYSCALL_LOG);
		env.push_back("MKFS4_SYSCALL_LOG=" + log_file);
		const Result r = Mkfs(args, env);
		calls->clear();
		std::istringstream in(ReadFile(log_file));
		for (std::string line; std::getline(in, line);) {
			std::istringstream words(line);
			Call c;
			for (std::string w; words >> w;)
				c.push_back(w);
			calls->push_back(c);
		}
		return r;
	}

	// Library views of the configured devices.
	dux4l_conf_env *LoadEnv()
	{
		dux4l_conf_env *env = DUX4L_conf_file(log.target(), conf_path.c_str());
		EXPECT_NE(env, nullptr);
		return env;
	}
	dux4l_conf_book *FindBook(dux4l_conf_env *env, const std::string &id)
	{
		dux4l_conf_book *b;
		TAILQ_FOREACH(b, &env->books, list)
		{
			if (id == b->id)
				return b;
		}
		return nullptr;
	}
	dux4f_book_header BookHeader(const std::string &id)
	{
		dux4l_conf_env *env = LoadEnv();
		dux4f_book_header h{};
		EXPECT_EQ(DUX4L_bookhdr_read(log.target(), FindBook(env, id), &h), 0);
		DUX4L_conf_env_destroy(&env);
		return h;
	}
	dux4f_store_header StoreHeader(const std::string &book, const std::string &id)
	{
		dux4l_conf_env *env = LoadEnv();
		dux4f_store_header h{};
		dux4l_conf_store *s;
		TAILQ_FOREACH(s, &FindBook(env, book)->stores, list)
		{
			if (id == s->id) {
				EXPECT_EQ(DUX4L_storehdr_read(log.target(), s, &h), 0);
			}
		}
		DUX4L_conf_env_destroy(&env);
		return h;
	}
	// The header of `book`'s first store as read from its file, changed by `change` and
	// written back in place.
	void RewriteFirstStoreHeader(const std::string &book,
				     const std::function<void(dux4f_store_header &)> &change)
	{
		dux4l_conf_env *env = LoadEnv();
		dux4l_conf_store *cs = TAILQ_FIRST(&FindBook(env, book)->stores);
		dux4l_fdset fds = DUX4L_storefile_open(log.target(), cs);
		const dux4l_msg msg = DUX4L_conf_store_msg(log.target(), cs);
		dux4f_store_header h;
		const bool read = fds.fd >= 0 && DUX4L_storehdr_read_fd(&msg, fds.fd, &h) == 0;
		if (read) {
			change(h);
			EXPECT_EQ(DUX4L_storehdr_write_fd(&msg, fds.fd, &h), 0);
		}
		if (fds.fd >= 0)
			DUX4L_fdset_close(&fds);
		DUX4L_conf_env_destroy(&env);
		ASSERT_TRUE(read) << "the header of " << book << "'s first store";
	}
	std::vector<std::string> Bans(const std::string &book_id)
	{
		dux4l_conf_env *env = LoadEnv();
		dux4l_book *book = DUX4L_book_open(log.target(), FindBook(env, book_id), nullptr);
		std::vector<std::string> bans;
		EXPECT_NE(book, nullptr);
		if (book != nullptr) {
			dux4l_banjrn *j = DUX4L_book_banjrn(log.target(), book, nullptr);
			EXPECT_NE(j, nullptr);
			if (j != nullptr) {
				DUX4L_banjrn_replay(
				    j,
				    [](const void *d, size_t n, void *p) {
					    static_cast<std::vector<std::string> *>(p)
						->emplace_back(static_cast<const char *>(d), n);
				    },
				    &bans);
				DUX4L_banjrn_close(&j);
			}
			DUX4L_book_close(&book);
		}
		DUX4L_conf_env_destroy(&env);
		return bans;
	}
	void AddBans(const std::string &book_id, unsigned n, size_t len)
	{
		dux4l_conf_env *env = LoadEnv();
		dux4l_book *book = DUX4L_book_open(log.target(), FindBook(env, book_id), nullptr);
		ASSERT_NE(book, nullptr);
		dux4l_banjrn *j = DUX4L_book_banjrn(log.target(), book, nullptr);
		ASSERT_NE(j, nullptr);
		for (unsigned i = 0; i < n; i++) {
			std::string spec(len, 'a' + static_cast<char>(i % 26));
			snprintf(spec.data(), len, "ban-%u", i);
			DUX4L_banjrn_add(j, spec.data(), spec.size());
		}
		DUX4L_banjrn_close(&j);
		DUX4L_book_close(&book);
		DUX4L_conf_env_destroy(&env);
	}

	// A book resize refused with `message` before it deleted or wrote anything: book b1
	// still holds `bytes`.
	void ExpectResizeRefused(const Result &r, const std::string &message,
				 const std::string &bytes)
	{
		EXPECT_EQ(r.code, 1);
		EXPECT_NE(r.out.find(message), std::string::npos) << r.out;
		EXPECT_NE(r.out.find("Book resize failed"), std::string::npos);
		EXPECT_EQ(r.out.find("Deleting file device"), std::string::npos);
		EXPECT_EQ(ReadFile(tmp.file("b1.book")), bytes);
	}

	// The maxslots of book b1's layout at `size`.
	uint32_t MaxslotsOf(const char *size)
	{
		dux4l_conf_env *env = LoadEnv();
		dux4l_conf_book *book = FindBook(env, "b1");
		dux4f_book_header want{};
		EXPECT_EQ(DUX4L_conf_book_set(log.target(), book, "size", size), nullptr);
		EXPECT_EQ(DUX4L_bookhdr_init(log.target(), book, &want, 0, 0), 0);
		DUX4L_conf_env_destroy(&env);
		return static_cast<uint32_t>(want.maxslots);
	}

	// The objects of book b1 (zxid -> end of its last extent in 4 KB units), read through
	// a slot machine running on its stores; with `sizes`, objects of those sizes (zxids
	// from first_zxid) are made first on the store at position `store`.
	std::map<uint64_t, uint64_t> BookObjects(const std::vector<uint32_t> &sizes = {},
						 size_t store = 0, uint64_t first_zxid = 1);
	// Configures b with its first store at 20 MB and makes 40 objects of 8 units there.
	std::map<uint64_t, uint64_t> FortyObjects(BookSpec &b)
	{
		b.stores[0].size = "20M";
		Config({b});
		if (Mkfs({"configure"}).code != 0)
			return {};
		return BookObjects(std::vector<uint32_t>(40, 8));
	}

	TempDir tmp;
	MessageLog log;
	std::string conf_path;
};

BookSpec OneBook(unsigned n_stores = 2)
{
	BookSpec b{"b1", "10M", "64k", {}, ""};
	for (unsigned i = 1; i <= n_stores; i++)
		b.stores.push_back({"s" + std::to_string(i), "10M"});
	return b;
}

// ---- command line ------------------------------------------------------------------------

TEST_F(Mkfs4Test, CommandLine)
{
	Config({OneBook()});
	const std::string conf = conf_path;
	const std::string missing = tmp.file("nonexistent.conf");
	const std::string finished = "Info:    [mkfs.dux4] Finished successfully\n";
	struct Row {
		std::vector<std::string> args;
		int code;
		// Exact; or after '~' how its only line starts; or after '+' how each of one or
		// more lines starts, a newline, and the last line whole.
		std::string out;
		bool usage_on_stderr;
	} rows[] = {
	    {{"-h"}, 0, kUsage, false},
	    {{"-c", conf, "-h", "configure"}, 0, kUsage, false},
	    {{}, 1, "Error:   [mkfs.dux4] Missing 'c' argument\n", true},
	    {{"check-config"}, 1, "Error:   [mkfs.dux4] Missing 'c' argument\n", true},
	    {{"-c"}, 1, "Error:   [mkfs.dux4] Missing argument for option 'c'\n", true},
	    {{"-c", conf, "-n"}, 1, "Error:   [mkfs.dux4] Missing argument for option 'n'\n", true},
	    {{"-x", "-c", conf, "check-config"},
	     1,
	     "Error:   [mkfs.dux4] Unrecognized option 'x'\n",
	     true},
	    {{"-c", conf}, 1, "Error:   [mkfs.dux4] No command specified\n", true},
	    {{"-c", conf, "frobnicate"},
	     1,
	     "Error:   [mkfs.dux4] Invalid command 'frobnicate'\n",
	     true},
	    {{"-c", conf, "check-config"}, 0, finished, false},
	    {{"-c", conf, "CHECK-Config"}, 0, finished, false},
	    {{"-c", missing, "-c", conf, "check-config"}, 0, finished, false},
	    {{"-q", "-c", conf, "check-config"}, 0, "", false},
	    {{"-c", conf, "headers", "nosuch"},
	     1,
	     "Error:   [mkfs.dux4] Unknown device 'nosuch'\n",
	     false},
	    {{"-c", conf, "delete", "b1", "BANFILE"},
	     1,
	     "Error:   [mkfs.dux4] Unknown device 'BANFILE'\n",
	     false},
	    {{"-c", missing, "check-config"}, 1, "~Error:   [configuration,", false},
	    {{"-q", "-q", "-c", conf, "headers", "b1"},
	     1,
	     "+Error:   [book,\nError:   [mkfs.dux4] Abnormal exit",
	     false},
	};
	for (const Row &row : rows) {
		std::string line;
		for (const std::string &a : row.args)
			line += a + " ";
		const Result r = RunTool(tmp.path(), row.args);
		EXPECT_EQ(r.code, row.code) << line;
		if (row.out.starts_with('~'))
			EXPECT_TRUE(LinesFit(r.out, row.out.substr(1), false, "")) << line << "\n"
										   << r.out;
		else if (row.out.starts_with('+'))
			EXPECT_TRUE(LinesFit(r.out, row.out.substr(1, row.out.find('\n') - 1), true,
					     row.out.substr(row.out.find('\n') + 1)))
			    << line << "\n"
			    << r.out;
		else
			EXPECT_EQ(r.out, row.out) << line;
		EXPECT_EQ(r.err, row.usage_on_stderr ? kUsage : "") << line;
	}
	// Nothing was made by any of these.
	EXPECT_FALSE(Exists(tmp.file("b1.book")));
	EXPECT_FALSE(Exists(tmp.file("bans")));
}

// The usage text is what -h makes: when it cannot be written, the run failed.
TEST_F(Mkfs4Test, UsageThatCannotBeWrittenFails)
{
	const ProgramResult full = RunProgramWritingTo(MKFS_DUX4, tmp.path(), "/dev/full", {"-h"});
	EXPECT_EQ(full.code, 1);
	EXPECT_NE(full.err.find("write error on standard output"), std::string::npos);
	const ProgramResult null = RunProgramWritingTo(MKFS_DUX4, tmp.path(), "/dev/null", {"-h"});
	EXPECT_EQ(null.code, 0);
	EXPECT_EQ(null.err, "");
}

// Selection by id, case-blind; no ids: the ban file first, then each book and its stores.
TEST_F(Mkfs4Test, DeviceSelectionAndOrder)
{
	Config({OneBook(), {"b2", "10M", "64k", {{"s3", "10M"}}, ""}});
	Result r = Mkfs({"configure"});
	ASSERT_EQ(r.code, 0) << r.out;
	std::vector<std::string> order;
	std::istringstream in(r.out);
	for (std::string l; std::getline(in, l);) {
		const std::string word = WordAfterLast(l, "] Configure ");
		if (!word.empty())
			order.push_back(word);
	}
	EXPECT_EQ(order,
		  (std::vector<std::string>{"banfile", "book", "store", "store", "book", "store"}));

	r = Mkfs({"headers", "b1", "S2"});
	ASSERT_EQ(r.code, 0) << r.out;
	EXPECT_NE(r.out.find("[book,\"b1\","), std::string::npos);
	EXPECT_NE(r.out.find("[store,\"s2\","), std::string::npos);
	EXPECT_EQ(r.out.find("[store,\"s1\","), std::string::npos);
	EXPECT_EQ(r.out.find("[book,\"b2\","), std::string::npos);
	EXPECT_EQ(r.out.find("banfile,"), std::string::npos);

	// One unknown id among known ones: nothing is deleted.
	r = Mkfs({"delete", "s1", "nosuch"});
	EXPECT_EQ(r.code, 1);
	EXPECT_TRUE(Exists(tmp.file("s1.store")));
}

// Headers print as plain messages, even at -q -q; uniques and salts vary.
TEST_F(Mkfs4Test, HeadersGolden)
{
	Config({{"b1", "10M", "64k", {{"s1", "10M"}}, ""}});
	ASSERT_EQ(Mkfs({"configure"}).code, 0);
	const Result r = Mkfs({"-q", "-q", "headers"});
	ASSERT_EQ(r.code, 0);
	std::string text = HideHex64(r.out);
	const std::string dir = tmp.path();
	for (size_t at = text.find(dir); at != std::string::npos; at = text.find(dir, at + 5))
		text.replace(at, dir.size(), "<dir>");
	const std::string golden = ReadFile(GOLDEN_DIR "/headers.txt");
	EXPECT_EQ(text, golden);
	EXPECT_EQ(r.err, "");
}

// ---- configure, delete ---------------------------------------------------------------------

TEST_F(Mkfs4Test, ConfigureTwiceRecordsStoresOnce)
{
	Config({OneBook()});
	const std::string log_file = tmp.file("noname.dux4_statelog");
	const std::vector<std::string> env{"ZTC_WORKDIR=" + tmp.path()};
	Result r = Mkfs({"configure"}, env);
	ASSERT_EQ(r.code, 0) << r.out;
	const dux4f_book_header bh = BookHeader("b1");
	const dux4f_store_header s1 = StoreHeader("b1", "s1"), s2 = StoreHeader("b1", "s2");
	EXPECT_EQ(s1.book_unique, bh.unique);
	EXPECT_EQ(s2.book_unique, bh.unique);
	EXPECT_TRUE(bh.store[0].store_unique == s1.unique && bh.store[1].store_unique == s2.unique);
	const auto records = [&] {
		std::vector<std::string> out;
		std::istringstream in(ReadFile(log_file));
		for (std::string l; std::getline(in, l);)
			if (l.find(" ONLINE") != std::string::npos)
				out.push_back(l);
		return out;
	};
	char b[64], x1[64], x2[64];
	snprintf(b, sizeof b, "b1/%016jx ONLINE", static_cast<uintmax_t>(bh.unique));
	snprintf(x1, sizeof x1, "s1/%016jx ONLINE", static_cast<uintmax_t>(s1.unique));
	snprintf(x2, sizeof x2, "s2/%016jx ONLINE", static_cast<uintmax_t>(s2.unique));
	EXPECT_EQ(records(), (std::vector<std::string>{b, x1, x2}));

	r = Mkfs({"configure"}, env);
	ASSERT_EQ(r.code, 0) << r.out;
	EXPECT_EQ(r.out.find("Creating"), std::string::npos) << r.out;
	EXPECT_EQ(records(), (std::vector<std::string>{b, x1, x2, b}));
	EXPECT_EQ(BookHeader("b1").unique, bh.unique);

	// -n given twice keeps the last name (outside ZTC_WORKDIR).
	r = Mkfs({"-n", "first", "-n", "second", "configure", "b1"});
	ASSERT_EQ(r.code, 0) << r.out;
	EXPECT_TRUE(Exists(tmp.file("second.dux4_statelog")));
	EXPECT_FALSE(Exists(tmp.file("first.dux4_statelog")));
}

TEST_F(Mkfs4Test, StoreWithoutBookFails)
{
	Config({OneBook(1)});
	const Result r = Mkfs({"configure", "s1"});
	EXPECT_EQ(r.code, 1);
	EXPECT_NE(r.out.find("Error:   [store,\"s1\","), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("Store configuration failed"), std::string::npos);
	EXPECT_FALSE(Exists(tmp.file("b1.book")));
	EXPECT_FALSE(Exists(tmp.file("s1.store")));
}

// A store file made for another book: refused without -f, replaced with it.
TEST_F(Mkfs4Test, StoreOfAnotherBook)
{
	Config({OneBook(1), {"b2", "10M", "64k", {{"s2", "10M"}}, ""}});
	ASSERT_EQ(Mkfs({"configure"}).code, 0);
	const uint64_t b1 = BookHeader("b1").unique;
	// s2's file now holds a store of b1.
	ASSERT_EQ(rename(tmp.file("s1.store").c_str(), tmp.file("s2.store").c_str()), 0);
	Result r = Mkfs({"configure", "s2"});
	EXPECT_EQ(r.code, 1);
	const std::string label = "[store,\"s2\"," + tmp.file("s2.store") + "] ";
	EXPECT_NE(r.out.find("Error:   " + label +
			     "Store is associated with another book\n"
			     "Error:   " +
			     label +
			     "Invalid file device\n"
			     "Error:   " +
			     label + "Store configuration failed\n"),
		  std::string::npos)
	    << r.out;
	EXPECT_EQ(StoreHeader("b2", "s2").book_unique, b1);

	r = Mkfs({"-f", "configure", "s2"});
	EXPECT_EQ(r.code, 0) << r.out;
	EXPECT_NE(r.out.find("Warning: " + label +
			     "Store is associated with another book\n"
			     "Warning: " +
			     label + "Deleting invalid file device\n"),
		  std::string::npos)
	    << r.out;
	const dux4f_store_header s2 = StoreHeader("b2", "s2");
	EXPECT_EQ(s2.book_unique, BookHeader("b2").unique);
	EXPECT_EQ(BookHeader("b2").store[1].store_unique, s2.unique);
}

// A seventeenth store: the table of 16 entries is full.
TEST_F(Mkfs4Test, SeventeenthStore)
{
	BookSpec b = OneBook(16);
	Config({b});
	ASSERT_EQ(Mkfs({"configure"}).code, 0);
	const dux4f_book_header before = BookHeader("b1");
	const uint64_t s5 = StoreHeader("b1", "s5").unique;
	ASSERT_EQ(before.store[4].store_unique, s5);

	b.stores[4] = {"s17", "10M"};
	Config({b});
	Result r = Mkfs({"configure"});
	EXPECT_EQ(r.code, 1);
	EXPECT_NE(r.out.find("The book's store association table is full. Use force to reclaim "
			     "a store entry in the book."),
		  std::string::npos)
	    << r.out;
	EXPECT_EQ(memcmp(BookHeader("b1").store, before.store, sizeof before.store), 0);

	r = Mkfs({"-f", "configure"});
	EXPECT_EQ(r.code, 0) << r.out;
	EXPECT_NE(r.out.find("Processing book in order to reclaim a store entry"),
		  std::string::npos);
	EXPECT_NE(r.out.find("Removed 0 unreachable objects from book"), std::string::npos);
	const dux4f_book_header after = BookHeader("b1");
	const uint64_t s17 = StoreHeader("b1", "s17").unique;
	for (unsigned i = 0; i < 16; i++)
		EXPECT_EQ(after.store[i].store_unique, i == 4 ? s17 : before.store[i].store_unique)
		    << i;
}

// A configured store whose file is there but cannot be read now (a disk briefly gone) may
// hold an entry of the table: the reclaim stops instead of freeing it.
TEST_F(Mkfs4Test, UnreadableStoreStopsReclaim)
{
	BookSpec b = OneBook(16);
	Config({b});
	ASSERT_EQ(Mkfs({"configure"}).code, 0);
	const dux4f_book_header before = BookHeader("b1");
	b.stores[4] = {"s17", "10M"};
	Config({b});
	// s1 (entry 0, the lowest) is unreadable: a directory in its place.
	ASSERT_EQ(rename(tmp.file("s1.store").c_str(), tmp.file("s1.saved").c_str()), 0);
	ASSERT_EQ(mkdir(tmp.file("s1.store").c_str(), 0700), 0);
	const Result r = Mkfs({"-f", "configure"});
	EXPECT_EQ(r.code, 1);
	EXPECT_NE(r.out.find("Failed to reclaim a store entry"), std::string::npos) << r.out;
	EXPECT_EQ(memcmp(BookHeader("b1").store, before.store, sizeof before.store), 0);
	// The directory is not taken for an invalid store either.
	struct stat st;
	ASSERT_EQ(stat(tmp.file("s1.store").c_str(), &st), 0);
	EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// A device whose lock another process holds (a running host) is never deleted, even with
// -f; a damaged one is, with -f only.
TEST_F(Mkfs4Test, InvalidDevicesWithAndWithoutForce)
{
	Config({OneBook(1)});
	struct Row {
		const char *file;
		const char *how;  // "lock" or "damage"
		bool force;
		bool replaced;
	} rows[] = {
	    {"b1.book", "lock", true, false},   {"s1.store", "lock", true, false},
	    {"bans", "lock", true, false},      {"b1.book", "damage", false, false},
	    {"b1.book", "damage", true, true},  {"s1.store", "damage", false, false},
	    {"s1.store", "damage", true, true}, {"bans", "damage", false, false},
	    {"bans", "damage", true, true},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(std::string(row.file) + " " + row.how + (row.force ? " -f" : ""));
		ASSERT_EQ(Mkfs({"delete"}).code, 0);
		ASSERT_EQ(Mkfs({"configure"}).code, 0);
		const std::string path = tmp.file(row.file);
		const std::string before = ReadFile(path).substr(0, 4096);
		int lock_fd = -1;
		if (std::string(row.how) == "lock") {
			lock_fd = open(path.c_str(), O_RDWR);
			ASSERT_EQ(flock(lock_fd, LOCK_EX | LOCK_NB), 0);
		} else {
			const int fd = open(path.c_str(), O_WRONLY);
			ASSERT_EQ(pwrite(fd, "garbage!", 8, 0), 8);
			close(fd);
		}
		const std::string damaged = ReadFile(path).substr(0, 4096);
		const Result r = row.force ? Mkfs({"-f", "configure"}) : Mkfs({"configure"});
		if (lock_fd >= 0)
			close(lock_fd);
		EXPECT_EQ(r.code, row.replaced ? 0 : 1) << r.out;
		const std::string now = ReadFile(path).substr(0, 4096);
		if (row.replaced) {
			EXPECT_NE(now, damaged);
			EXPECT_NE(r.out.find("Deleting invalid file device"), std::string::npos);
		} else {
			EXPECT_EQ(now, damaged);
			EXPECT_EQ(r.out.find("Deleting invalid file device"), std::string::npos)
			    << r.out;
		}
	}
}

// -q hides progress lines, -q -q warnings too; errors and plain prints always show.
TEST_F(Mkfs4Test, QuietLevels)
{
	Config({OneBook(0)});
	const struct Row {
		std::vector<std::string> q;
		bool info, warning;
	} rows[] = {{{}, true, true}, {{"-q"}, false, true}, {{"-q", "-q"}, false, false}};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.q.size());
		ASSERT_EQ(Mkfs({"configure"}).code, 0);
		const int fd = open(tmp.file("bans").c_str(), O_WRONLY);
		ASSERT_EQ(pwrite(fd, "garbage!", 8, 0), 8);
		close(fd);
		std::vector<std::string> args = row.q;
		args.insert(args.end(), {"-f", "configure"});
		const Result r = Mkfs(args);
		EXPECT_EQ(r.code, 0);
		EXPECT_EQ(r.out.find("Info:    ") != std::string::npos, row.info) << r.out;
		EXPECT_EQ(r.out.find("Warning: ") != std::string::npos, row.warning) << r.out;
		const Result e =
		    Mkfs(row.q.empty() ? std::vector<std::string>{"headers", "b1"}
				       : std::vector<std::string>{"-q", "-q", "headers", "b1"});
		EXPECT_NE(e.out.find("Header data:\n"), std::string::npos);
		ASSERT_EQ(unlink(tmp.file("b1.book").c_str()), 0);
		const Result f =
		    Mkfs(row.q.empty() ? std::vector<std::string>{"headers", "b1"}
				       : std::vector<std::string>{"-q", "-q", "headers", "b1"});
		EXPECT_NE(f.out.find("Error:   [mkfs.dux4] Abnormal exit"), std::string::npos);
	}
}

// The table holds 16 entries: the 16th store is associated without force.
TEST_F(Mkfs4Test, SixteenthStoreFits)
{
	BookSpec b = OneBook(15);
	Config({b});
	ASSERT_EQ(Mkfs({"configure"}).code, 0);
	b.stores.push_back({"s16", "10M"});
	Config({b});
	const Result r = Mkfs({"configure", "s16"});
	EXPECT_EQ(r.code, 0) << r.out;
	EXPECT_NE(r.out.find("Store associated with book"), std::string::npos);
	EXPECT_EQ(BookHeader("b1").store[15].store_unique, StoreHeader("b1", "s16").unique);
}

// Damaged devices are refused with the library's message, by every command; never a crash,
// and never a wait: a FIFO in a device's place is refused at once.
TEST_F(Mkfs4Test, DamagedDevicesNeverCrash)
{
	BookSpec b = OneBook(1);
	Config({b});
	struct Damage {
		const char *file;
		const char *what;
		off_t off;          // where the mask is applied, or the length to truncate to
		std::string bytes;  // a mask XORed in at off, so the bytes always change (a
				    // plain write may match a random field); empty: truncate;
				    // "checkpoints": both journal checkpoints overwritten;
				    // "fifo": a FIFO in the file's place
	} damages[] = {
	    {"b1.book", "header checksum", 100, "\xff\xff\xff\xff"},
	    {"b1.book", "empty file", 0, ""},
	    {"b1.book", "short header", 100, ""},
	    {"b1.book", "short file", 1 << 20, ""},
	    {"b1.book", "both checkpoints", 0, "checkpoints"},
	    {"s1.store", "header checksum", 80, "\x01"},
	    {"s1.store", "short header", 50, ""},
	    {"bans", "header checksum", 60, "\x01"},
	    {"bans", "empty file", 0, ""},
	    {"b1.book", "FIFO", 0, "fifo"},
	    {"s1.store", "FIFO", 0, "fifo"},
	    {"bans", "FIFO", 0, "fifo"},
	};
	const std::vector<std::vector<std::string>> commands = {
	    {"headers"}, {"configure"}, {"resize"}, {"write-unsupported-bans"}, {"-f", "resize"}};
	for (const Damage &d : damages) {
		SCOPED_TRACE(std::string(d.file) + ": " + d.what);
		ASSERT_EQ(Mkfs({"delete"}).code, 0);
		ASSERT_EQ(Mkfs({"configure"}).code, 0);
		const std::string path = tmp.file(d.file);
		if (d.bytes == "checkpoints") {
			const dux4f_book_header h = BookHeader("b1");
			const int fd = open(path.c_str(), O_WRONLY);
			for (uint32_t i = 0; i < h.n_sections; i++)
				if (h.section[i].type == DUX4F_BOOK_SECTION_SLOTJOURNAL) {
					const std::string junk(8192, 'x');
					ASSERT_EQ(pwrite(fd, junk.data(), junk.size(),
							 static_cast<off_t>(h.section[i].offset)),
						  8192);
				}
			close(fd);
		} else if (d.bytes == "fifo") {
			ASSERT_EQ(unlink(path.c_str()), 0);
			ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
		} else if (d.bytes.empty()) {
			ASSERT_EQ(truncate(path.c_str(), d.off), 0);
		} else {
			const int fd = open(path.c_str(), O_RDWR);
			std::string damaged(d.bytes.size(), '\0');
			ASSERT_EQ(pread(fd, damaged.data(), damaged.size(), d.off),
				  static_cast<ssize_t>(damaged.size()));
			for (size_t i = 0; i < damaged.size(); i++)
				damaged[i] = static_cast<char>(damaged[i] ^ d.bytes[i]);
			ASSERT_EQ(pwrite(fd, damaged.data(), damaged.size(), d.off),
				  static_cast<ssize_t>(damaged.size()));
			close(fd);
		}
		b.size = "12M";  // a resize has work to do
		Config({b});
		for (const std::vector<std::string> &cmd : commands) {
			const Result r = Mkfs(cmd, {}, 30 * 1000 * 1000);
			EXPECT_TRUE(r.code == 0 || r.code == 1)
			    << cmd.back() << " " << r.code << "\n"
			    << r.out << r.err;
			EXPECT_EQ(r.err, "") << cmd.back();
		}
		// headers fails exactly when a header is damaged.
		const std::string what = d.what;
		const Result h = Mkfs({"headers"}, {}, 30 * 1000 * 1000);
		EXPECT_EQ(h.code, what == "both checkpoints" || what == "short file" ? 0 : 1)
		    << h.out;
		if (d.bytes == "fifo") {
			EXPECT_NE(h.out.find("File exists, but is not a regular file"),
				  std::string::npos)
			    << h.out;
			// Nothing deletes what is not a regular file.
			struct stat st;
			ASSERT_EQ(lstat(path.c_str(), &st), 0);
			EXPECT_TRUE(S_ISFIFO(st.st_mode));
			ASSERT_EQ(unlink(path.c_str()), 0);
		}
		b.size = "10M";
		Config({b});
	}
}

TEST_F(Mkfs4Test, Delete)
{
	Config({OneBook(2)});
	ASSERT_EQ(Mkfs({"configure"}).code, 0);
	Result r = Mkfs({"delete", "S2"});
	EXPECT_EQ(r.code, 0);
	EXPECT_NE(r.out.find("Deleting store"), std::string::npos);
	EXPECT_FALSE(Exists(tmp.file("s2.store")));
	EXPECT_TRUE(Exists(tmp.file("s1.store")) && Exists(tmp.file("b1.book")));
	r = Mkfs({"delete"});
	EXPECT_EQ(r.code, 0) << r.out;
	for (const char *f : {"s1.store", "b1.book", "bans"})
		EXPECT_FALSE(Exists(tmp.file(f))) << f;
	EXPECT_NE(r.out.find("Deleting ban journal"), std::string::npos);
	// Deleting what is gone succeeds; a directory in the way fails.
	ASSERT_EQ(mkdir(tmp.file("b1.book").c_str(), 0700), 0);
	r = Mkfs({"delete"});
	EXPECT_EQ(r.code, 1);
	EXPECT_NE(r.out.find("Abnormal exit"), std::string::npos);
}

// A device file whose lock another process holds (a running host) is not pulled from under
// it by delete; the devices nobody holds are still deleted.
TEST_F(Mkfs4Test, DeleteLeavesALockedDevice)
{
	Config({OneBook(2)});
	const char *files[] = {"b1.book", "s1.store", "bans"};
	for (const char *held : files) {
		SCOPED_TRACE(held);
		ASSERT_EQ(Mkfs({"configure"}).code, 0);
		const std::string before = ReadFile(tmp.file(held));
		const int lock_fd = open(tmp.file(held).c_str(), O_RDWR);
		ASSERT_GE(lock_fd, 0);
		ASSERT_EQ(flock(lock_fd, LOCK_EX | LOCK_NB), 0);
		const Result r = Mkfs({"delete"});
		close(lock_fd);
		EXPECT_EQ(r.code, 1) << r.out;
		EXPECT_NE(r.out.find("Failed to acquire file lock"), std::string::npos) << r.out;
		EXPECT_NE(r.out.find("Abnormal exit"), std::string::npos);
		EXPECT_TRUE(ReadFile(tmp.file(held)) == before);
		for (const char *f : files)
			EXPECT_EQ(Exists(tmp.file(f)), std::string(f) == held) << f;
		EXPECT_FALSE(Exists(tmp.file("s2.store")));
		ASSERT_EQ(Mkfs({"delete"}).code, 0);
	}
}

TEST_F(Mkfs4Test, WriteUnsupportedBans)
{
	Config({OneBook(1), {"b2", "10M", "0", {}, ""}, {"b3", "10M", "64k", {}, ""}});
	ASSERT_EQ(Mkfs({"configure"}).code, 0);
	Result r = Mkfs({"write-unsupported-bans", "b1", "s1"});
	ASSERT_EQ(r.code, 0) << r.out;
	const std::vector<std::string> bans = Bans("b1");
	ASSERT_EQ(bans.size(), 1u);
	const std::string expect("\x80\x00\x00\x19\x01qtag:foo\0\0\0\0", 17);
	EXPECT_EQ(bans[0].size(), 25u);
	EXPECT_EQ(bans[0].substr(8), expect);
	double t;
	memcpy(&t, bans[0].data(), sizeof t);
	EXPECT_NEAR(t, static_cast<double>(time(nullptr)), 60.0);

	// b2 has no ban journal: the command stops there; b3 is not visited.
	r = Mkfs({"write-unsupported-bans"});
	EXPECT_EQ(r.code, 1);
	EXPECT_NE(r.out.find("Book has no ban journal"), std::string::npos);
	EXPECT_EQ(Bans("b1").size(), 2u);
	EXPECT_EQ(Bans("b3").size(), 0u);
}

// ---- resize ---------------------------------------------------------------------------------

// The bytes of one section of a book file, and its checkpoint record 0.
struct BookImage {
	dux4f_book_header hdr;
	std::string slots, qslots;
	dux4f_slotjrn_checkpoint cp;
};
BookImage ReadImage(const std::string &path)
{
	BookImage im{};
	const std::string all = ReadFile(path);
	memcpy(&im.hdr, all.data(), sizeof im.hdr);
	for (uint32_t i = 0; i < im.hdr.n_sections; i++) {
		const dux4f_book_section &s = im.hdr.section[i];
		if (s.type == DUX4F_BOOK_SECTION_SLOTS)
			im.slots = all.substr(s.offset, s.size);
		if (s.type == DUX4F_BOOK_SECTION_QSLOTS)
			im.qslots = all.substr(s.offset, s.size);
		if (s.type == DUX4F_BOOK_SECTION_SLOTJOURNAL)
			memcpy(&im.cp, all.data() + s.offset, sizeof im.cp);
	}
	return im;
}

TEST_F(Mkfs4Test, ResizeBookUpAndDownKeepsSlotsAndBans)
{
	BookSpec b = OneBook(2);
	Config({b});
	const std::vector<std::string> env{"ZTC_WORKDIR=" + tmp.path()};
	ASSERT_EQ(Mkfs({"configure"}, env).code, 0);
	AddBans("b1", 50, 40);
	ASSERT_TRUE(mkfs4test::Populate(tmp.file("b1.book"), 1000));
	const BookImage old = ReadImage(tmp.file("b1.book"));
	const std::vector<std::string> bans = Bans("b1");
	ASSERT_EQ(bans.size(), 50u);

	// Same configuration: nothing is touched.
	const std::string bytes = ReadFile(tmp.file("b1.book"));
	Result r = Mkfs({"resize", "b1"});
	ASSERT_EQ(r.code, 0) << r.out;
	EXPECT_NE(r.out.find("No resize necessary"), std::string::npos);
	EXPECT_EQ(ReadFile(tmp.file("b1.book")), bytes);

	for (const char *size : {"14M", "8M"}) {
		SCOPED_TRACE(size);
		b.size = size;
		Config({b});
		r = Mkfs({"resize"});
		ASSERT_EQ(r.code, 0) << r.out;
		EXPECT_NE(r.out.find("Writing 1000 slots from the previous book into the interim "
				     "book"),
			  std::string::npos)
		    << r.out;
		const BookImage now = ReadImage(tmp.file("b1.book"));
		EXPECT_EQ(now.hdr.filesize, b.size == std::string("14M") ? 14u << 20 : 8u << 20);
		// 42 slot pages and 2 quick-slot pages are carried; the rest stays zero.
		EXPECT_EQ(now.slots.substr(0, 42 * 4096), old.slots.substr(0, 42 * 4096));
		EXPECT_EQ(now.slots.substr(42 * 4096, 4096), std::string(4096, '\0'));
		EXPECT_EQ(now.qslots.substr(0, 2 * 4096), old.qslots.substr(0, 2 * 4096));
		EXPECT_EQ(now.cp.maxslotsused, 1000u);
		EXPECT_EQ(now.cp.seq, 0u);
		EXPECT_EQ(now.cp.chksum,
			  DUX4F_slotjrn_cpoint_chksum(&now.cp, now.hdr.journal_salt));
		EXPECT_EQ(now.hdr.table_salt, old.hdr.table_salt);
		// Same identity and store table: the stores still belong to it untouched.
		EXPECT_EQ(now.hdr.unique, old.hdr.unique);
		EXPECT_EQ(memcmp(now.hdr.store, old.hdr.store, sizeof old.hdr.store), 0);
		EXPECT_EQ(Bans("b1"), bans);
		// A second configure finds everything valid.
		const Result c = Mkfs({"configure"}, env);
		EXPECT_EQ(c.code, 0) << c.out;
		EXPECT_EQ(c.out.find("Creating"), std::string::npos) << c.out;
	}
	// No interim file is left behind.
	EXPECT_EQ(system(("ls " + tmp.path() + " | grep -q book-resize-").c_str()) == 0, false);
}

// The new layout's maxslots is the bound: a book using exactly that many slots is carried
// over; one slot more is refused before anything is created or deleted.
TEST_F(Mkfs4Test, ResizeBookUsedSlotsAgainstNewMaxslots)
{
	BookSpec b = OneBook(1);
	Config({b});
	const uint32_t limit = MaxslotsOf("8M");
	for (const uint32_t used : {limit + 1, limit}) {
		SCOPED_TRACE(used);
		b.size = "10M";
		Config({b});
		ASSERT_EQ(Mkfs({"delete"}).code, 0);
		ASSERT_EQ(Mkfs({"configure"}).code, 0);
		ASSERT_TRUE(mkfs4test::Populate(tmp.file("b1.book"), used));
		const BookImage old = ReadImage(tmp.file("b1.book"));
		const std::string bytes = ReadFile(tmp.file("b1.book"));
		b.size = "8M";
		Config({b});
		// The delete-first path: a late refusal would find the old book gone.
		const Result r = Mkfs({"-f", "resize", "b1"}, {"ZTC_WORKDIR=" + tmp.path()});
		if (used > limit) {
			ExpectResizeRefused(r, "more than the", bytes);
		} else {
			EXPECT_EQ(r.code, 0) << r.out;
			const BookImage now = ReadImage(tmp.file("b1.book"));
			EXPECT_EQ(now.cp.maxslotsused, used);
			const size_t pages = (used + 23) / 24;
			EXPECT_EQ(now.slots.substr(0, pages * 4096),
				  old.slots.substr(0, pages * 4096));
		}
	}
}

// Every start refuses a vary index at or past maxslots, and indexes follow the peak number
// of vary specs ever alive, not the slots in use: a shrink whose maxslots is not above the
// highest index in use is refused before anything is written; at the bound the resized
// book starts with its vary spec.
TEST_F(Mkfs4Test, ResizeBookVaryIndexAgainstNewMaxslots)
{
	BookSpec b = OneBook(1);
	Config({b});
	const uint32_t limit = MaxslotsOf("8M");
	for (const uint32_t vary_idx : {limit, limit - 1}) {
		SCOPED_TRACE(vary_idx);
		b.size = "10M";
		Config({b});
		ASSERT_EQ(Mkfs({"delete"}).code, 0);
		ASSERT_EQ(Mkfs({"configure"}).code, 0);
		ASSERT_TRUE(mkfs4test::PopulateVary(tmp.file("b1.book"), vary_idx));
		const std::string bytes = ReadFile(tmp.file("b1.book"));
		b.size = "8M";
		Config({b});
		// The delete-first path: a late refusal would find the old book gone.
		const Result r = Mkfs({"-f", "resize", "b1"}, {"ZTC_WORKDIR=" + tmp.path()});
		if (vary_idx >= limit) {
			ExpectResizeRefused(r,
					    "Book uses vary index " + std::to_string(vary_idx) +
						", not below the " + std::to_string(limit) +
						" slots of the new size",
					    bytes);
			continue;
		}
		ASSERT_EQ(r.code, 0) << r.out;
		dux4l_conf_env *env = LoadEnv();
		dux4l_book *book = DUX4L_book_open(log.target(), FindBook(env, "b1"), nullptr);
		ASSERT_NE(book, nullptr);
		int err = 0;
		dux4l_slotmachine *sm = DUX4L_slotmachine_start(log.target(), book, 0, nullptr,
								nullptr, 1, nullptr, nullptr, &err);
		EXPECT_EQ(err, 0) << (log.size() > 0 ? log.last().text : "");
		if (sm != nullptr) {
			EXPECT_EQ(DUX4L_slot_c(sm, 0)->varylib.varylib_idx, vary_idx);
			EXPECT_EQ(DUX4L_slot_c(sm, 1)->obj.vary_slotidx, 0u);
			DUX4L_slotmachine_destroy(&sm);
		}
		DUX4L_book_close(&book);
		DUX4L_conf_env_destroy(&env);
	}
}

// Book header counts that do not fit their sections, checksum sealed: resize refuses the
// book before it writes anything, on the delete-first path too, where the old code
// crashed; the counts at their bounds resize.
TEST_F(Mkfs4Test, ResizeBookChecksTheHeaderCounts)
{
	BookSpec b = OneBook(1);
	auto sec = [](dux4f_book_header &h, unsigned type) -> dux4f_book_section & {
		for (dux4f_book_section &s : h.section)
			if (s.type == type)
				return s;
		ADD_FAILURE() << "no section " << type;
		return h.section[0];
	};
	auto journal = [&](dux4f_book_header & h) -> auto &
	{
		return sec(h, DUX4F_BOOK_SECTION_SLOTJOURNAL).secdata.slotjournal;
	};
	auto ring = [&](dux4f_book_header &h) {
		return (sec(h, DUX4F_BOOK_SECTION_SLOTJOURNAL).size / 4096 - 2) * 24;
	};
	struct Row {
		const char *name;
		std::function<void(dux4f_book_header &)> edit;
		bool refused;
	} rows[] = {
	    {"journal count a page past its section",
	     [&](dux4f_book_header &h) { journal(h).n_slots = ring(h) + 24; }, true},
	    {"journal count 0", [&](dux4f_book_header &h) { journal(h).n_slots = 0; }, true},
	    {"checkpoint every page",
	     [&](dux4f_book_header &h) { journal(h).checkpoint_seqdelta = 24; }, false},
	    {"checkpoint interval 25",
	     [&](dux4f_book_header &h) { journal(h).checkpoint_seqdelta = 25; }, true},
	    {"checkpoint every ring",
	     [&](dux4f_book_header &h) { journal(h).checkpoint_seqdelta = ring(h); }, false},
	    {"checkpoint interval a page past the ring",
	     [&](dux4f_book_header &h) { journal(h).checkpoint_seqdelta = ring(h) + 24; }, true},
	    {"checkpoint interval 2^64-256",
	     [&](dux4f_book_header &h) { journal(h).checkpoint_seqdelta = ~0ull - 255; }, true},
	    {"quickslot count one past its section",
	     [&](dux4f_book_header &h) {
		     dux4f_book_section &q = sec(h, DUX4F_BOOK_SECTION_QSLOTS);
		     q.secdata.qslots.n_slots = q.size / 4096 * 512 + 1;
	     },
	     true},
	    {"slot count one past its section",
	     [&](dux4f_book_header &h) {
		     dux4f_book_section &q = sec(h, DUX4F_BOOK_SECTION_SLOTS);
		     q.secdata.slots.n_slots = q.size / 4096 * 24 + 1;
	     },
	     true},
	    {"maxslots one past the slot count",
	     [&](dux4f_book_header &h) {
		     h.maxslots = sec(h, DUX4F_BOOK_SECTION_SLOTS).secdata.slots.n_slots + 1;
	     },
	     true},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		b.size = "10M";
		Config({b});
		ASSERT_EQ(Mkfs({"delete"}).code, 0);
		ASSERT_EQ(Mkfs({"configure"}).code, 0);
		ASSERT_TRUE(mkfs4test::Populate(tmp.file("b1.book"), 100));
		dux4f_book_header h = ReadImage(tmp.file("b1.book")).hdr;
		row.edit(h);
		h.chksum = DUX4F_bookhdr_chksum(&h);
		const int fd = open(tmp.file("b1.book").c_str(), O_WRONLY | O_CLOEXEC);
		ASSERT_EQ(pwrite(fd, &h, sizeof h, 0), static_cast<ssize_t>(sizeof h));
		close(fd);
		const std::string bytes = ReadFile(tmp.file("b1.book"));
		b.size = "12M";
		Config({b});
		// A header the start takes on trust could hang every sync: a deadline.
		const Result r =
		    Mkfs({"-f", "resize", "b1"}, {"ZTC_WORKDIR=" + tmp.path()}, 60 * 1000 * 1000);
		EXPECT_EQ(r.err, "");
		if (row.refused) {
			ExpectResizeRefused(r, "Invalid book header (", bytes);
		} else {
			EXPECT_EQ(r.code, 0) << r.out;
			EXPECT_EQ(ReadImage(tmp.file("b1.book")).cp.maxslotsused, 100u);
		}
	}
}

// The interim book is flushed after its last write and before the rename that makes it the
// book, and the directory after the rename: a crash between them never leaves the name on
// a book whose tables are still in flight.
TEST_F(Mkfs4Test, ResizeBookFlushesTheInterimBookBeforeItsRename)
{
	BookSpec b = OneBook(1);
	Config({b});
	ASSERT_EQ(Mkfs({"configure"}).code, 0);
	ASSERT_TRUE(mkfs4test::Populate(tmp.file("b1.book"), 100));
	b.size = "12M";
	Config({b});
	std::vector<Call> calls;
	const Result r = MkfsLogged({"resize", "b1"}, &calls);
	ASSERT_EQ(r.code, 0) << r.out << r.err;
	const std::string dir = RealPath(tmp.path()), book = RealPath(tmp.file("b1.book"));
	auto is = [&](size_t i, const std::vector<std::string> &fns, const std::string &path) {
		return calls[i].size() >= 2 && calls[i][1] == path &&
		       std::find(fns.begin(), fns.end(), calls[i][0]) != fns.end();
	};
	size_t rename_at = calls.size();
	for (size_t i = 0; i < calls.size(); i++)
		if (calls[i].size() == 3 && calls[i][0] == "rename" && calls[i][2] == book)
			rename_at = i;
	ASSERT_LT(rename_at, calls.size()) << "no rename onto the book";
	const std::string interim = calls[rename_at][1];
	EXPECT_EQ(interim.rfind(dir + "/book-resize-", 0), 0u) << interim;
	size_t last_write = calls.size();
	for (size_t i = 0; i < rename_at; i++)
		if (is(i, {"pwrite"}, interim))
			last_write = i;
	ASSERT_LT(last_write, rename_at) << "the interim book was never written";
	bool flushed = false, dir_synced = false;
	for (size_t i = last_write + 1; i < rename_at; i++)
		flushed = flushed || is(i, {"fdatasync", "fsync"}, interim);
	for (size_t i = rename_at + 1; i < calls.size(); i++)
		dir_synced = dir_synced || is(i, {"fsync"}, dir);
	EXPECT_TRUE(flushed) << "no flush of " << interim
			     << " between its last write and its rename";
	EXPECT_TRUE(dir_synced) << "no flush of " << dir << " after the rename";
}

// configure -f judges a device by the open that takes its lock and reads it: a host that
// takes the lock after an earlier look (here: the second lock of the file fails, as it
// would) can never make a live device look invalid and be deleted.
TEST_F(Mkfs4Test, ConfigureForceJudgesADeviceByItsOwnLockedOpen)
{
	Config({OneBook(1)});
	const struct Row {
		const char *file;
		std::vector<std::string> args;
	} rows[] = {
	    {"b1.book", {"-f", "configure", "b1"}},
	    {"s1.store", {"-f", "configure", "s1"}},
	    {"bans", {"-f", "configure"}},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.file);
		ASSERT_EQ(Mkfs({"delete"}).code, 0);
		ASSERT_EQ(Mkfs({"configure"}).code, 0);
		const std::string path = tmp.file(row.file);
		const std::string before = ReadFile(path).substr(0, 4096);
		std::vector<Call> calls;
		const Result r =
		    MkfsLogged(row.args, &calls, {"MKFS4_FAIL_FLOCK=2:" + RealPath(path)});
		EXPECT_EQ(r.code, 0) << r.out;
		EXPECT_EQ(r.out.find("Deleting invalid file device"), std::string::npos) << r.out;
		EXPECT_EQ(ReadFile(path).substr(0, 4096), before);
	}
}

// Two devices on one file would overwrite each other's data: check-config and configure
// refuse such a configuration and name both devices, whether the paths are the same text
// or lead to one file.
TEST_F(Mkfs4Test, TwoDevicesOnOneFileAreRefused)
{
	Config({OneBook(2)});
	ASSERT_EQ(Mkfs({"configure"}).code, 0);
	ASSERT_EQ(symlink(tmp.file("s1.store").c_str(), tmp.file("link.store").c_str()), 0);
	const std::string conf = ReadFile(conf_path);
	const std::string s2 = tmp.file("s2.store"), s1 = tmp.file("s1.store");
	const struct Row {
		const char *name;
		std::string from, to;  // s2's or s1's configured filename replaced
		const char *message;
	} rows[] = {
	    {"same path", s2, s1, "The store 's1' and the store 's2' name the same file"},
	    {"another spelling", s2, tmp.path() + "/./s1.store",
	     "The store 's1' and the store 's2' name the same file"},
	    {"a link", s2, tmp.file("link.store"),
	     "The store 's1' and the store 's2' name the same file"},
	    {"a store on its book", s1, tmp.file("b1.book"),
	     "The book 'b1' and the store 's1' name the same file"},
	};
	const std::string book_before = ReadFile(tmp.file("b1.book"));
	const std::string store_before = ReadFile(s1);
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		std::string t = conf;
		const size_t at = t.find("\"" + row.from + "\"");
		ASSERT_NE(at, std::string::npos);
		t.replace(at + 1, row.from.size(), row.to);
		std::ofstream(conf_path) << t;
		for (const char *cmd : {"check-config", "configure"}) {
			const Result r = Mkfs({cmd});
			EXPECT_EQ(r.code, 1) << cmd;
			EXPECT_NE(r.out.find(row.message), std::string::npos) << cmd << "\n"
									      << r.out;
		}
		EXPECT_EQ(ReadFile(tmp.file("b1.book")), book_before);
		EXPECT_EQ(ReadFile(s1), store_before);
	}
}

// Bans the smaller journal cannot hold fail the resize; the old book stays.
TEST_F(Mkfs4Test, ResizeBookFailsOnLostBans)
{
	BookSpec b = OneBook(1);
	b.banjournal = "1M";
	Config({b});
	ASSERT_EQ(Mkfs({"configure"}).code, 0);
	AddBans("b1", 2000, 100);
	const std::string bytes = ReadFile(tmp.file("b1.book"));
	b.banjournal = "16k";
	Config({b});
	const Result r = Mkfs({"resize", "b1"});
	EXPECT_EQ(r.code, 1);
	EXPECT_NE(r.out.find("Failed to write ban journal ("), std::string::npos) << r.out;
	EXPECT_EQ(ReadFile(tmp.file("b1.book")), bytes);
}

TEST_F(Mkfs4Test, ResizeBookStores)
{
	BookSpec b = OneBook(2);
	Config({b});
	ASSERT_EQ(Mkfs({"configure"}).code, 0);
	const uint64_t unique = BookHeader("b1").unique;
	b.size = "12M";
	// A store of another book among the stores: refused.
	Config({b, {"b2", "10M", "64k", {{"s9", "10M"}}, ""}});
	ASSERT_EQ(Mkfs({"configure", "b2", "s9"}).code, 0);
	ASSERT_EQ(rename(tmp.file("s9.store").c_str(), tmp.file("s2.store").c_str()), 0);
	Result r = Mkfs({"resize", "b1"});
	EXPECT_EQ(r.code, 1);
	EXPECT_NE(r.out.find("Store is associated with another book"), std::string::npos);
	// A missing store: refused without -f, left out with it.
	ASSERT_EQ(unlink(tmp.file("s2.store").c_str()), 0);
	r = Mkfs({"resize", "b1"});
	EXPECT_EQ(r.code, 1);
	EXPECT_NE(r.out.find("Store is not reachable for update after book resize. Use force to "
			     "override."),
		  std::string::npos);
	EXPECT_EQ(BookHeader("b1").filesize, 10u << 20);
	r = Mkfs({"-f", "resize", "b1"});
	EXPECT_EQ(r.code, 0) << r.out;
	EXPECT_NE(r.out.find("Resizing anyways."), std::string::npos);
	EXPECT_EQ(BookHeader("b1").filesize, 12u << 20);
	EXPECT_EQ(BookHeader("b1").unique, unique);
	EXPECT_EQ(StoreHeader("b1", "s1").book_unique, unique);
}

TEST_F(Mkfs4Test, ResizeDeleteFirstUnderWorkdir)
{
	BookSpec b = OneBook(1);
	Config({b});
	ASSERT_EQ(Mkfs({"configure"}).code, 0);
	AddBans("b1", 3, 30);
	b.size = "12M";
	Config({b});
	const Result r = Mkfs({"-f", "resize"}, {"ZTC_WORKDIR=" + tmp.path()});
	EXPECT_EQ(r.code, 0) << r.out;
	EXPECT_NE(r.out.find("Warning: [book,\"b1\"," + tmp.file("b1.book") +
			     "] Deleting file device to make space"),
		  std::string::npos)
	    << r.out;
	EXPECT_EQ(BookHeader("b1").filesize, 12u << 20);
	EXPECT_EQ(Bans("b1").size(), 3u);
}

TEST_F(Mkfs4Test, ResizeStore)
{
	BookSpec b = OneBook(1);
	Config({b});
	ASSERT_EQ(Mkfs({"configure"}).code, 0);
	struct Row {
		const char *size;
		const char *progress;
		uint64_t filesize;
	} rows[] = {
	    {"10M", "No resize necessary", 10u << 20},
	    {"12M", "Increasing store size", 12u << 20},
	    {"10M", "Decreasing store size", 10u << 20},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.size);
		b.stores[0].size = row.size;
		Config({b});
		const Result r = Mkfs({"resize", "s1"});
		EXPECT_EQ(r.code, 0) << r.out;
		EXPECT_NE(r.out.find(row.progress), std::string::npos) << r.out;
		const dux4f_store_header h = StoreHeader("b1", "s1");
		EXPECT_EQ(h.filesize, row.filesize);
		EXPECT_EQ(h.maintenance, 0u);
		struct stat st;
		ASSERT_EQ(stat(tmp.file("s1.store").c_str(), &st), 0);
		EXPECT_EQ(static_cast<uint64_t>(st.st_size), row.filesize);
	}
	const Result r = Mkfs({"resize", "s1"});
	EXPECT_EQ(r.out.find("Evicted"), std::string::npos);

	// A header left in maintenance is refused.
	ASSERT_NO_FATAL_FAILURE(
	    RewriteFirstStoreHeader("b1", [](dux4f_store_header &h) { h.maintenance = 1; }));
	b.stores[0].size = "12M";
	Config({b});
	const Result m = Mkfs({"resize", "s1"});
	EXPECT_EQ(m.code, 1);
	EXPECT_NE(m.out.find("Store file left in maintenance mode and is corrupt"),
		  std::string::npos);
	EXPECT_NE(m.out.find("Store resize failed"), std::string::npos);
}

// A book of the test's configuration with its slot machine running on every store of the
// configuration, as the host would run it; closed again by the destructor.
class LiveBook {
public:
	// Takes env (freed by the destructor); cb is a book of it.
	LiveBook(dux4l_conf_env *env, dux4l_conf_book *cb) : env_(env)
	{
		book_ = DUX4L_book_open(log_.target(), cb, nullptr);
		EXPECT_NE(book_, nullptr);
		if (book_ == nullptr)
			return;
		dux4l_conf_store *cs;
		TAILQ_FOREACH(cs, &cb->stores, list)
		{
			dux4l_store *st = DUX4L_store_open(log_.target(), cs, nullptr);
			EXPECT_NE(st, nullptr) << cs->id;
			if (st != nullptr)
				stores_.push_back(st);
		}
		sm = DUX4L_slotmachine_start(log_.target(), book_,
					     static_cast<unsigned>(stores_.size()), stores_.data(),
					     nullptr, 1, nullptr, nullptr, nullptr);
		EXPECT_NE(sm, nullptr);
	}
	~LiveBook()
	{
		if (sm != nullptr) {
			EXPECT_EQ(DUX4L_slotmachine_sync(sm), 0);
			DUX4L_slotmachine_destroy(&sm);
		}
		for (dux4l_store *&st : stores_)
			DUX4L_store_close(&st);
		if (book_ != nullptr)
			DUX4L_book_close(&book_);
		DUX4L_conf_env_destroy(&env_);
	}
	LiveBook(const LiveBook &) = delete;
	LiveBook &operator=(const LiveBook &) = delete;

	// Objects of `sizes[i]` 4 KB units each, zxid first_zxid + i, on the store at
	// position `store` of the configuration.
	void Make(const std::vector<uint32_t> &sizes, size_t store = 0, uint64_t first_zxid = 1)
	{
		ASSERT_NE(sm, nullptr);
		ASSERT_LT(store, stores_.size());
		const uint64_t unique = DUX4L_store_unique(stores_[store]);
		ASSERT_EQ(DUX4L_slotmachine_start_alloc(sm, unique), 0);
		for (size_t i = 0; i < sizes.size(); i++) {
			dux4f_obj *obj = DUX4L_obj_new(sm, first_zxid + i, unique, nullptr);
			ASSERT_NE(obj, nullptr);
			const size_t bytes = static_cast<size_t>(sizes[i]) * 4096;
			const dux4l_objalloc a =
			    DUX4L_obj_alloc(sm, obj, bytes, bytes, 5.0, nullptr);
			ASSERT_NE(a.alloc, nullptr) << i;
			DUX4L_obj_commit(sm, obj, nullptr);
		}
	}
	// zxid -> end of its last extent, in 4 KB units of the data area.
	std::map<uint64_t, uint64_t> Objects()
	{
		std::map<uint64_t, uint64_t> out;
		if (sm != nullptr)
			DUX4L_obj_iterate(
			    sm, -1,
			    [](dux4f_obj *obj, void *priv) {
				    uint64_t end = 0;
				    const unsigned first = obj->n_qtag + obj->n_extra;
				    for (unsigned i = 0; i < obj->n_alloc; i++) {
					    const dux4f_ext &e = obj->objdata[first + i].alloc.ext;
					    end = std::max<uint64_t>(end, e.off_by4k + e.size_by4k);
				    }
				    (*static_cast<std::map<uint64_t, uint64_t> *>(
					priv))[obj->zxid] = end;
			    },
			    &out);
		return out;
	}

	dux4l_slotmachine *sm = nullptr;

private:
	MessageLog log_;
	dux4l_conf_env *env_;
	dux4l_book *book_ = nullptr;
	std::vector<dux4l_store *> stores_;
};

std::map<uint64_t, uint64_t> Mkfs4Test::BookObjects(const std::vector<uint32_t> &sizes,
						    size_t store, uint64_t first_zxid)
{
	dux4l_conf_env *env = LoadEnv();
	LiveBook live(env, FindBook(env, "b1"));
	if (!sizes.empty())
		live.Make(sizes, store, first_zxid);
	return live.Objects();
}

// Shrinking a store deletes exactly the objects with an extent ending at or beyond the new
// size (in the data area's 4 KB units): one ending exactly there goes, the nearest one
// ending before it stays.
TEST_F(Mkfs4Test, ResizeStoreEvictsObjectsBeyondTheEnd)
{
	BookSpec b = OneBook(1);
	b.stores[0].size = "20M";
	Config({b});
	ASSERT_EQ(Mkfs({"configure"}).code, 0);
	const std::map<uint64_t, uint64_t> made =
	    BookObjects({1,   37,  256, 255, 250, 2,   129, 256, 211, 64,
			 256, 200, 3,   256, 100, 256, 77,  256, 256, 1});
	ASSERT_EQ(made.size(), 20u);
	// The new size: the end of the first object that ends at or beyond 10 MB.
	uint64_t newsize_by4k = UINT64_MAX;
	for (const auto &[z, end] : made)
		if (end >= 2560)
			newsize_by4k = std::min(newsize_by4k, end);
	ASSERT_NE(newsize_by4k, UINT64_MAX);
	std::map<uint64_t, uint64_t> kept;
	unsigned evicted = 0;
	for (const auto &[z, end] : made)
		if (end >= newsize_by4k)
			evicted++;
		else
			kept[z] = end;
	ASSERT_FALSE(kept.empty());

	b.stores[0].size = std::to_string(newsize_by4k * 4096);
	Config({b});
	const Result r = Mkfs({"resize", "s1"});
	ASSERT_EQ(r.code, 0) << r.out << r.err;
	EXPECT_NE(r.out.find("Evicted " + std::to_string(evicted) + " objects from store"),
		  std::string::npos)
	    << r.out;
	EXPECT_EQ(StoreHeader("b1", "s1").filesize, newsize_by4k * 4096);
	EXPECT_EQ(BookObjects(), kept);
}

// A store whose header is two pages long, as its header may say: a shrink measures the
// store's objects against the data area behind that header, and never stops on it.
TEST_F(Mkfs4Test, ShrinkOfAStoreWithALongerHeader)
{
	BookSpec b = OneBook(1);
	b.stores[0].size = "20M";
	Config({b});
	ASSERT_EQ(Mkfs({"configure"}).code, 0);
	ASSERT_NO_FATAL_FAILURE(
	    RewriteFirstStoreHeader("b1", [](dux4f_store_header &h) { h.headsize = 2 * 4096; }));

	b.stores[0].size = "12M";
	Config({b});
	const Result r = Mkfs({"resize", "s1"});
	EXPECT_EQ(r.code, 0) << r.out << r.err;
	EXPECT_NE(r.out.find("Evicted 0 objects from store"), std::string::npos) << r.out;
	const dux4f_store_header h = StoreHeader("b1", "s1");
	EXPECT_EQ(h.filesize, 12u << 20);
	EXPECT_EQ(h.headsize, 2u * 4096);
	EXPECT_EQ(h.maintenance, 0u);
}

// A book with objects and bans resized up and down keeps every object and every ban.
TEST_F(Mkfs4Test, ResizePopulatedBookKeepsObjects)
{
	BookSpec b = OneBook(1);
	const std::map<uint64_t, uint64_t> made = FortyObjects(b);
	ASSERT_EQ(made.size(), 40u);
	AddBans("b1", 20, 50);
	const std::vector<std::string> bans = Bans("b1");
	for (const char *size : {"14M", "8M"}) {
		SCOPED_TRACE(size);
		b.size = size;
		Config({b});
		const Result r = Mkfs({"resize"});
		ASSERT_EQ(r.code, 0) << r.out;
		EXPECT_EQ(Bans("b1"), bans);
		EXPECT_EQ(BookObjects(), made);
	}
}

// Reclaiming the entry of a store that left the configuration deletes that store's
// objects and no others.
TEST_F(Mkfs4Test, ReclaimDeletesOnlyTheFreedEntrysObjects)
{
	BookSpec b = OneBook(16);
	Config({b});
	ASSERT_EQ(Mkfs({"configure"}).code, 0);
	BookObjects(std::vector<uint32_t>(5, 4), 4, 100);  // on s5
	const std::map<uint64_t, uint64_t> made =
	    BookObjects(std::vector<uint32_t>(7, 4), 5, 200);  // on s6
	ASSERT_EQ(made.size(), 12u);
	b.stores[4] = {"s17", "10M"};
	Config({b});
	const Result r = Mkfs({"-f", "configure"});
	ASSERT_EQ(r.code, 0) << r.out;
	EXPECT_NE(r.out.find("Removed 5 unreachable objects from book"), std::string::npos)
	    << r.out;
	std::map<uint64_t, uint64_t> kept;
	for (const auto &[z, end] : made)
		if (z >= 200)
			kept[z] = end;
	EXPECT_EQ(BookObjects(), kept);
}

// A book short of free slots: the liberator of a slot machine started by the tool must
// not delete objects of healthy stores.
TEST_F(Mkfs4Test, BookShortOfFreeSlotsKeepsObjects)
{
	BookSpec b = OneBook(1);
	const std::map<uint64_t, uint64_t> made = FortyObjects(b);
	ASSERT_EQ(made.size(), 40u);
	// A reserve larger than the book: every slot machine the tool starts finds fewer free
	// slots than its liberator's goal.
	const auto short_of_slots = [&] {
		std::string text = ReadFile(conf_path);
		text.replace(text.find("id = \"b1\";"), 11,
			     "id = \"b1\"; slot_reserve_abs = 100000000;");
		std::ofstream(conf_path) << text;
	};
	short_of_slots();
	const std::vector<std::vector<std::string>> commands = {
	    {"resize", "b1"}, {"resize", "s1"}, {"-f", "configure"}};
	for (const std::vector<std::string> &cmd : commands) {
		SCOPED_TRACE(cmd.back());
		if (cmd.back() == "b1")
			b.size = "12M";
		else if (cmd.back() == "s1")
			b.stores[0].size = "24M";
		Config({b});
		short_of_slots();
		const Result r = Mkfs(cmd);
		ASSERT_EQ(r.code, 0) << r.out << r.err;
		EXPECT_EQ(BookObjects(), made);
	}
}

// A store of the book that another process holds while a sibling store is shrunk: its
// objects are not the shrink's to judge, and a book short of free slots must not have its
// liberator free them as unreachable.
TEST_F(Mkfs4Test, ShrinkKeepsTheObjectsOfAHeldSiblingStore)
{
	BookSpec b = OneBook(2);
	b.stores[0].size = "20M";
	b.stores[1].size = "20M";
	Config({b});
	ASSERT_EQ(Mkfs({"configure"}).code, 0);
	BookObjects(std::vector<uint32_t>(10, 8), 0, 100);  // on s1, all kept by the shrink
	const std::map<uint64_t, uint64_t> made =
	    BookObjects(std::vector<uint32_t>(30, 8), 1, 200);  // on s2
	ASSERT_EQ(made.size(), 40u);
	b.stores[0].size = "16M";
	Config({b});
	std::string text = ReadFile(conf_path);
	text.replace(text.find("id = \"b1\";"), 11, "id = \"b1\"; slot_reserve_abs = 100000000;");
	std::ofstream(conf_path) << text;

	const int lock_fd = open(tmp.file("s2.store").c_str(), O_RDWR);
	ASSERT_GE(lock_fd, 0);
	ASSERT_EQ(flock(lock_fd, LOCK_EX | LOCK_NB), 0);
	const Result r = Mkfs({"resize", "s1"});
	close(lock_fd);
	EXPECT_EQ(r.code, 1) << r.out;
	EXPECT_NE(r.out.find("Error:   [store,\"s2\"," + tmp.file("s2.store") +
			     "] Store is not reachable; its objects in the book could be freed. "
			     "Use force to override."),
		  std::string::npos)
	    << r.out;
	EXPECT_NE(r.out.find("Store resize failed"), std::string::npos) << r.out;
	EXPECT_EQ(StoreHeader("b1", "s1").filesize, 20u << 20);
	EXPECT_EQ(BookObjects(), made);

	// Once the store is free again the shrink goes through and keeps every object.
	const Result again = Mkfs({"resize", "s1"});
	EXPECT_EQ(again.code, 0) << again.out;
	EXPECT_EQ(StoreHeader("b1", "s1").filesize, 16u << 20);
	EXPECT_EQ(BookObjects(), made);

	// With -f the held store is only warned about.
	b.stores[0].size = "12M";
	Config({b});
	const int held_fd = open(tmp.file("s2.store").c_str(), O_RDWR);
	ASSERT_GE(held_fd, 0);
	ASSERT_EQ(flock(held_fd, LOCK_EX | LOCK_NB), 0);
	const Result forced = Mkfs({"-f", "resize", "s1"});
	close(held_fd);
	EXPECT_EQ(forced.code, 0) << forced.out;
	EXPECT_NE(forced.out.find("Warning: [store,\"s2\"," + tmp.file("s2.store") +
				  "] Store is not reachable; its objects in the book may be "
				  "freed. Resizing anyways."),
		  std::string::npos)
	    << forced.out;
	EXPECT_EQ(StoreHeader("b1", "s1").filesize, 12u << 20);
}

TEST_F(Mkfs4Test, ResizeBanfile)
{
	Config({OneBook(0)});
	ASSERT_EQ(Mkfs({"configure"}).code, 0);
	Result r = Mkfs({"resize"});
	EXPECT_EQ(r.code, 0) << r.out;
	std::string text = ReadFile(conf_path);
	text.replace(text.find("\"64k\""), 5, "\"128k\"");
	std::ofstream(conf_path) << text;
	r = Mkfs({"resize"});
	EXPECT_EQ(r.code, 1);
	EXPECT_NE(r.out.find("Error:   [banfile," + tmp.file("bans") +
			     "] Resize of banfile is not implemented"),
		  std::string::npos)
	    << r.out;
}

// ---- a small file system ---------------------------------------------------------------------

class Mkfs4SmallFs : public Mkfs4Test {
protected:
	void SetUp() override
	{
		if (geteuid() != 0)
			GTEST_SKIP() << "a loop-mounted file system needs root";
		img = tmp.file("fs.img");
		mnt = tmp.file("mnt");
		ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
		ASSERT_EQ(system(("truncate -s 64M " + img + " && mkfs.ext4 -q -F " + img).c_str()),
			  0);
		if (system(("mount -o loop " + img + " " + mnt + " 2>/dev/null").c_str()) != 0)
			GTEST_SKIP() << "cannot mount a loop device here";
		mounted = true;
	}
	void TearDown() override
	{
		if (!mounted)
			return;
		// The kernel may let go of the files the tool wrote a moment after the tool was
		// reaped: until then the file system is busy. Wait for that, but not for ever.
		int rc = umount(mnt.c_str());
		int err = rc == 0 ? 0 : errno;
		for (int i = 0; i < 3000 && err == EBUSY; i++) {
			usleep(10000);
			rc = umount(mnt.c_str());
			err = rc == 0 ? 0 : errno;
		}
		EXPECT_EQ(rc, 0) << strerror(err);
	}
	std::string img, mnt;
	bool mounted = false;
};

TEST_F(Mkfs4SmallFs, ResizeBookWithoutSpace)
{
	BookSpec b{"b1", "16M", "64k", {{"s1", "10M"}}, mnt};
	Config({b});
	ASSERT_EQ(Mkfs({"configure"}).code, 0);
	AddBans("b1", 5, 30);
	const std::string bytes = ReadFile(b.dir + "/b1.book");
	b.size = "32M";
	Config({b});
	Result r = Mkfs({"resize", "b1"});
	EXPECT_EQ(r.code, 1);
	EXPECT_NE(r.out.find("No space to create interim book device. Use force to delete "
			     "current device before creating the new device."),
		  std::string::npos)
	    << r.out;
	EXPECT_EQ(ReadFile(b.dir + "/b1.book"), bytes);

	r = Mkfs({"-f", "resize", "b1"});
	EXPECT_EQ(r.code, 0) << r.out;
	EXPECT_NE(r.out.find("Deleting file device to make space"), std::string::npos);
	EXPECT_EQ(BookHeader("b1").filesize, 32u << 20);
	EXPECT_EQ(Bans("b1").size(), 5u);
	EXPECT_EQ(StoreHeader("b1", "s1").book_unique, BookHeader("b1").unique);
}

TEST_F(Mkfs4SmallFs, FailedStoreGrowthIsUndone)
{
	BookSpec b{"b1", "10M", "64k", {{"s1", "10M"}}, mnt};
	Config({b});
	ASSERT_EQ(Mkfs({"configure"}).code, 0);
	b.stores[0].size = "128M";
	Config({b});
	const Result r = Mkfs({"resize", "s1"});
	EXPECT_EQ(r.code, 1);
	EXPECT_NE(r.out.find("Failed to allocate file ("), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("Store resize failed"), std::string::npos);
	const dux4f_store_header h = StoreHeader("b1", "s1");
	EXPECT_EQ(h.filesize, 10u << 20);
	EXPECT_EQ(h.maintenance, 0u);
	struct stat st;
	ASSERT_EQ(stat((b.dir + "/s1.store").c_str(), &st), 0);
	EXPECT_EQ(st.st_size, 10 << 20);
}

}  // namespace
