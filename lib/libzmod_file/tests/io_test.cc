// The object's file methods over a temporary root: reading into strings, blobs and the
// synthetic body, atomic replacement, appending, deleting trees (links never followed)
// and inspecting files, each with its result, log lines and task failure.
#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "as_user.h"
#include "file_fixture.h"

namespace filetest {
namespace {

// Calls the object's file methods on real files and checks the return value, the task's failure
// and the log together. The Io fixture builds a new tree for each test, in which the root may be
// read and written except below secret/. Many tests are tables run in order on that one tree, so a
// later row can depend on what an earlier one left. A missing file or wrong file type shows in the
// result and at most in the log, whereas a denied path fails the task, except in exists(), which
// logs it.
mode_t Umask()
{
	// umask() cannot be read without setting it, so the mask is changed for a moment and put back.
	// It is process-wide, so no other thread should be creating files meanwhile.
	const mode_t m = umask(022);
	umask(m);
	return m;
}

mode_t ModeOf(const std::string &path)
{
	struct stat st;
	// A missing path gives 07777, a value none of the callers expects, so the comparison fails
	// instead of passing by accident.
	if (lstat(path.c_str(), &st) != 0)
		return 07777;
	return st.st_mode & 07777;
}

// Uses lstat, so a link counts as present even if its target is gone. The link tests need this to
// tell a removed link from a dangling one.
bool Exists(const std::string &path)
{
	struct stat st;
	return lstat(path.c_str(), &st) == 0;
}

// Names in a directory that look like a writer's temporary files.
std::vector<std::string> Leftovers(const std::string &dir)
{
	std::vector<std::string> out;
	DIR *d = opendir(dir.c_str());
	if (d == nullptr)
		return out;
	for (struct dirent *e; (e = readdir(d)) != nullptr;) {
		const std::string n = e->d_name;
		// A temporary name ends in a dot and six characters, so the dot is seventh from the end:
		// "keep.txt.Ab12Cd" has 15 bytes and its dot at index 8. Files made by the tests should
		// not have a dot in that place.
		if (n.size() > 7 && n[n.size() - 7] == '.')
			out.push_back(n);
	}
	closedir(d);
	return out;
}

// Looks for a whole record with exactly this text anywhere in the task's log, so other records
// around it do not matter.
bool HasLog(const Task &t, const std::string &text)
{
	const auto logs = t.LogTexts(SLT_ZCL_Log);
	return std::find(logs.begin(), logs.end(), text) != logs.end();
}

// Gives the first failure, or an empty string for a task that did not fail, so tables can use ""
// for success.
std::string Failure(const Task &t)
{
	return t.failures().empty() ? "" : t.failures().front();
}

class Io : public ::testing::Test {
protected:
	void SetUp() override
	{
		root = dir.file("www");
		ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
		ASSERT_EQ(mkdir((root + "/dir").c_str(), 0755), 0);
		ASSERT_EQ(mkdir((root + "/secret").c_str(), 0755), 0);
		WriteFile(root + "/hello.txt", "hello");
		WriteFile(root + "/secret/s", "hidden");
		// The explicit length keeps the bytes after the NUL; a plain literal would be cut to "ab".
		WriteFile(root + "/nul.bin", std::string("ab\0cd", 5));
		WriteFile(dir.file("outside"), "outside");
		fo = std::make_unique<FileObject>(InitArgs{root, std::nullopt, false});
		ASSERT_EQ(fo->load_error(), "");
		// The constructor's own rule grants reading alone. An empty rule path covers the whole
		// root, so this adds writing for the tree, and the deny rule that follows takes secret/
		// out again.
		ASSERT_EQ(fo->Rule(true, "", "rw"), "");
		ASSERT_EQ(fo->Rule(false, "secret/", "rw"), "");
	}
	struct zmod_file_init *obj() { return fo->obj(); }

	// Declared before fo and so destroyed after it: the directory outlives the object that uses
	// it.
	zt::testing::TempDir dir{"file_io"};
	std::string root;
	std::unique_ptr<FileObject> fo;
};

TEST_F(Io, ReadTable)
{
	struct Row {
		const char *file, *def, *want;  // want nullptr: the NULL default came back
		std::string failure, log;
	} rows[] = {
	    {"hello.txt", "d", "hello", "", "file.read(hello.txt)"},
	    {"/hello.txt", "d", "hello", "", ""},
	    {"nul.bin", "d", "ab", "", ""},
	    {"missing", "d", "d", "", "Error: " + root + "/missing No such file or directory"},
	    {"missing", nullptr, nullptr, "", ""},
	    {"dir", "d", "d", "", "Error: " + root + "/dir Is a directory"},
	    {"secret/s", "d", "d", "Error: File blacklisted: " + root + "/secret/s", ""},
	    // ".." climbs above the root as text, where no rule allows anything.
	    {"../outside", "d", "d", "Error: File blacklisted: " + dir.file("outside"), ""},
	};
	// A new task for each row keeps the failure and the log records of one row from satisfying the
	// next.
	for (const Row &r : rows) {
		Task t(ZCL_MET_RECV);
		const char *got = F().read(t.ctx(), obj(), r.file, r.def);
		if (r.want == nullptr)
			EXPECT_EQ(got, nullptr) << r.file;
		else
			EXPECT_STREQ(got, r.want) << r.file;
		EXPECT_EQ(Failure(t), r.failure) << r.file;
		// An empty log text means that the row makes no claim about the log, not that nothing was
		// logged.
		if (!r.log.empty()) {
			EXPECT_TRUE(HasLog(t, r.log)) << r.file << ": " << r.log;
		}
	}
}

// The file must be smaller than the free workspace: its terminator needs the last byte.
TEST_F(Io, ReadNeedsOneByteMoreThanTheFile)
{
	WriteFile(root + "/k.txt", std::string(1000, 'k'));
	struct Row {
		unsigned free;
		bool fits;
	} rows[] = {{1000, false}, {1001, true}, {999, false}};
	// The file has 1000 bytes and its terminator makes 1001, so 1001 free bytes are just enough,
	// while 1000 gives the default and a failed task.
	for (const Row &r : rows) {
		Task t(ZCL_MET_RECV);
		t.WsLeave(r.free);
		ASSERT_EQ(t.WsFree(), r.free);
		const char *got = F().read(t.ctx(), obj(), "k.txt", "def");
		EXPECT_STREQ(got, r.fits ? std::string(1000, 'k').c_str() : "def") << r.free;
		EXPECT_EQ(Failure(t), r.fits ? "" : "Error: Out of workspace") << r.free;
	}
}

TEST_F(Io, ReadBlob)
{
	struct Row {
		const char *file, *def;
		const char *want;
		long len;
	} rows[] = {
	    {"hello.txt", nullptr, "hello", 5},
	    {"nul.bin", nullptr, "ab", 2},  // ends at the NUL byte
	    {"missing", "dflt", "dflt", 4},
	    {"missing", nullptr, nullptr, 0},
	};
	for (const Row &r : rows) {
		Task t(ZCL_MET_RECV);
		ZCL_BLOB b = F().read_blob(t.ctx(), obj(), r.file, r.def);
		// A missing file without a default still yields a blob, with length 0 and no data. A null
		// pointer is kept for the case below, where the workspace cannot hold the result.
		ASSERT_NE(b, nullptr) << r.file;
		EXPECT_EQ(b->len, r.len) << r.file;
		if (r.want == nullptr)
			EXPECT_EQ(b->priv, nullptr);
		else
			EXPECT_EQ(std::string(static_cast<const char *>(b->priv),
					      static_cast<size_t>(b->len)),
				  r.want);
		EXPECT_TRUE(HasLog(t, std::string("file.read_blob(") + r.file + ")"));
	}
	Task t(ZCL_MET_RECV);
	// With no workspace left the call returns null and fails the task. The expected text has the
	// prefix "file.Error:", unlike the failures of read().
	t.WsLeave(0);
	EXPECT_EQ(F().read_blob(t.ctx(), obj(), "hello.txt", nullptr), nullptr);
	EXPECT_EQ(Failure(t), "file.Error: Out of workspace");
}

TEST_F(Io, ReadIntoSynth)
{
	const std::string big(100 * 1024, 'b');  // larger than the task's workspace: streamed
	WriteFile(root + "/big", big);
	struct Row {
		unsigned method;
		const char *file, *def;
		std::string body, failure;
	} rows[] = {
	    {ZCL_MET_SYNTH, "nul.bin", "d", std::string("ab\0cd", 5), ""},
	    {ZCL_MET_BACKEND_ERROR, "nul.bin", "d", std::string("ab\0cd", 5), ""},
	    {ZCL_MET_SYNTH, "big", "d", big, ""},
	    {ZCL_MET_SYNTH, "missing", "d", "d", ""},
	    {ZCL_MET_SYNTH, "missing", nullptr, "", ""},
	    {ZCL_MET_SYNTH, "dir", "d", "d", ""},
	    {ZCL_MET_BACKEND_ERROR, "secret/s", "d", "d",
	     "Error: File blacklisted: " + root + "/secret/s"},
	    {ZCL_MET_RECV, "hello.txt", "d", "",
	     "Error: Can only be called in zcl_synth or zcl_backend_error"},
	};
	for (const Row &r : rows) {
		Task t(r.method);
		F().read_into_synth(t.ctx(), obj(), r.file, r.def);
		// The synthetic body receives all 5 bytes of nul.bin, where read() stops at the NUL.
		// Unreadable and denied files put the default in the body, but a call from the wrong
		// method adds nothing, not even the default.
		EXPECT_EQ(t.SynthBody(), r.body) << r.file;
		EXPECT_EQ(Failure(t), r.failure) << r.file;
	}
}

TEST_F(Io, WriteTable)
{
	const mode_t um = Umask();
	WriteFile(root + "/old.txt", "old");
	// The explicit mode makes the old file 0644 whatever the umask is, so that finding 0600
	// afterwards shows it was replaced.
	ASSERT_EQ(chmod((root + "/old.txt").c_str(), 0644), 0);
	struct Row {
		const char *file, *data;
		unsigned create_path;
		// The mask is a decimal number whose digits are taken as octal places: 755 means 0755, and
		// 758 gives 7*64 + 5*8 + 8 = 496, which is 0760. A negative mask counts as 0. Rows p and q
		// create a file below a directory without permission bits, so they count on a privileged
		// test process.
		long mask;
		long result;
		std::string failure, log, content;
		std::vector<std::pair<std::string, mode_t>> dirs;  // made, with their bits
	} rows[] = {
	    {"new.txt", "abc", 0, 755, 3, "", "file.write(new.txt)", "abc", {}},
	    {"old.txt", "replaced", 0, 755, 8, "", "", "replaced", {}},
	    {"empty.txt", "", 0, 755, 0, "", "", "", {}},
	    {"null.txt", nullptr, 0, 755, 0, "", "", "", {}},
	    {"a/b/c.txt", "x", 0, 755, -1, "", "Error: Cannot create path", "(missing)", {}},
	    {"a/b/c.txt", "x", 1, 750, 1, "", "", "x", {{"a", 0750}, {"a/b", 0750}}},
	    // mkdir drops set-id bits: 7777 leaves 1777.
	    {"m/f", "x", 1, 7777, 1, "", "", "x", {{"m", 01777}}},
	    {"n/f", "x", 1, 7778, -1, "Error: Bad permission 7778", "", "(missing)", {}},
	    {"o/f", "x", 1, 758, 1, "", "", "x", {{"o", 0760}}},  // 8 counts as 8
	    {"p/f", "x", 1, 0, 1, "", "", "x", {{"p", 0}}},
	    {"q/f", "x", 1, -5, 1, "", "", "x", {{"q", 0}}},
	    {"dir", "x", 0, 755, -1, "", "Error: " + root + "/dir Is a directory", "(missing)", {}},
	    {"hello.txt/x",
	     "x",
	     0,
	     755,
	     -1,
	     "",
	     "Error: hello.txt/x Not a directory",
	     "(missing)",
	     {}},
	    {"secret/new",
	     "x",
	     1,
	     755,
	     0,
	     "Error: File blacklisted: " + root + "/secret/new",
	     "",
	     "(missing)",
	     {}},
	    {"../above",
	     "x",
	     0,
	     755,
	     0,
	     "Error: File blacklisted: " + dir.file("above"),
	     "",
	     "(missing)",
	     {}},
	};
	for (const Row &r : rows) {
		struct stat before {};
		// Taken before the call, because afterwards a replaced file and a new one look the same.
		const bool existed = stat((root + "/" + r.file).c_str(), &before) == 0;
		Task t(ZCL_MET_RECV);
		EXPECT_EQ(F().write(t.ctx(), obj(), r.file, r.data, r.create_path, r.mask),
			  r.result)
		    << r.file;
		EXPECT_EQ(Failure(t), r.failure) << r.file;
		if (!r.log.empty()) {
			EXPECT_TRUE(HasLog(t, r.log)) << r.file << ": " << r.log;
		}
		// The "dir" row expects no content, yet the path exists and ReadFile() returns an empty
		// string for a directory, so that comparison is left out.
		if (r.content != "(missing)" || !existed) {
			EXPECT_EQ(ReadFile(root + "/" + r.file), r.content) << r.file;
		}
		// A result of 0 has two meanings, an empty file written or a denied path. The failure text
		// tells them apart, and just the first leaves a file to inspect.
		if (r.result > 0 || (r.result == 0 && r.failure.empty())) {
			struct stat after {};
			ASSERT_EQ(stat((root + "/" + r.file).c_str(), &after), 0);
			EXPECT_EQ(after.st_mode & 07777, 0600u) << r.file;
			if (existed) {
				// A new inode number proves that another file took the name. Writing into the old
				// file would have kept the number, and a reader could have seen it half written.
				EXPECT_NE(after.st_ino, before.st_ino) << r.file;
			}
		}
		// The umask applies to the created directories: with a umask of 022, the expected 01777
		// becomes 01755.
		for (const auto &[d, bits] : r.dirs)
			EXPECT_EQ(ModeOf(root + "/" + d), bits & ~um) << d;
	}
	// Checked after the failing rows as well, such as the write onto a directory, so an abandoned
	// temporary file in the root would show here.
	EXPECT_EQ(Leftovers(root), std::vector<std::string>{});
}

// The temporary file beside the target adds ".XXXXXX": a resolved target path of 4088
// bytes leaves room for it within 4095, one of 4089 does not.
TEST_F(Io, WritePathRoomForTheTemporaryName)
{
	struct Row {
		const char *top;
		size_t resolved;
		long result;
		bool refused;
	} rows[] = {{"at", 4088, 1, false}, {"past", 4089, -1, true}};
	for (const Row &r : rows) {
		// Directories of 200 bytes, then the file's own name with what remains.
		std::string file = r.top;
		// Adds a '/' and 200 bytes while at least a '/' and 10 bytes remain afterwards. The file
		// name built below is then 10 to 210 bytes long, so even with the 7 bytes of the temporary
		// suffix it stays under 255, and the path length is the limit being tested.
		while (root.size() + 1 + file.size() + 1 + 200 + 1 + 10 <= r.resolved)
			file += "/" + std::string(200, 'd');
		file += "/";
		file += std::string(r.resolved - root.size() - 1 - file.size(), 'f');
		ASSERT_EQ(root.size() + 1 + file.size(), r.resolved);
		Task t(ZCL_MET_RECV);
		EXPECT_EQ(F().write(t.ctx(), obj(), file.c_str(), "x", 1, 755), r.result) << r.top;
		if (r.refused) {
			// Running out of room for the name fails the task, unlike the -1 results that come
			// from ordinary file errors and are just logged.
			EXPECT_EQ(Failure(t),
				  "Error: " + root + "/" + file + " " + strerror(ENAMETOOLONG));
		} else {
			EXPECT_EQ(Failure(t), "");
			EXPECT_EQ(ReadFile(root + "/" + file), "x");
		}
	}
}

TEST_F(Io, WriteBlob)
{
	const std::string bytes("x\0y", 3);
	struct zmod_priv full = {const_cast<char *>(bytes.data()), 3, nullptr};
	struct zmod_priv empty = {const_cast<char *>(""), 0, nullptr};
	// Claims 3 bytes but has no data, so the pointer must be checked as well as the length before
	// anything is copied.
	struct zmod_priv nodata = {nullptr, 3, nullptr};
	struct Row {
		const char *file;
		const struct zmod_priv *blob;
		long result;
		std::string content;
	} rows[] = {
	    {"blob", &full, 3, bytes},
	    {"b-empty", &empty, -1, "(missing)"},
	    {"b-nodata", &nodata, -1, "(missing)"},
	    {"b-null", nullptr, -1, "(missing)"},
	};
	// A blob without bytes is an error and creates no file, whereas write() with an empty string
	// makes an empty file and returns 0. The call is logged in both cases.
	for (const Row &r : rows) {
		Task t(ZCL_MET_RECV);
		EXPECT_EQ(F().write_blob(t.ctx(), obj(), r.file, r.blob, 0, 755), r.result)
		    << r.file;
		EXPECT_EQ(ReadFile(root + "/" + r.file), r.content) << r.file;
		EXPECT_TRUE(HasLog(t, std::string("file.write_blob(") + r.file + ")"));
	}
}

TEST_F(Io, WriteReqBody)
{
	struct Row {
		unsigned method;
		enum req_body_state_e state;
		bool read_error;
		long result;
		std::string failure, log, content;
	} rows[] = {
	    {ZCL_MET_RECV, REQ_BODY_CACHED, false, 5, "", "", "ab\0cd"},
	    {ZCL_MET_RECV, REQ_BODY_CACHED, true, -1, "", "Error: failed to read req.body",
	     "(missing)"},
	    {ZCL_MET_RECV, REQ_BODY_WITH_LEN, false, -1, "Error: Unbuffered req body", "",
	     "(missing)"},
	    {ZCL_MET_DELIVER, REQ_BODY_CACHED, false, -1, "Error: Can only be called in zcl_recv",
	     "", "(missing)"},
	};
	// The table's literal was converted as a C string and holds just "ab", so the full five bytes
	// are put in here.
	rows[0].content = std::string("ab\0cd", 5);
	for (const Row &r : rows) {
		Task t(r.method);
		// The body arrives in three pieces, 2 + 2 + 1 bytes, with a NUL at the start of the
		// second. The result of 5 shows that the pieces are joined by length and not by
		// terminator.
		t.SetBody({"ab", std::string("\0c", 2), "d"}, r.state);
		t.SetBodyReadError(r.read_error);
		(void)unlink((root + "/body").c_str());
		// Each row starts without the file, so "(missing)" after a failure means that this call
		// left nothing behind.
		EXPECT_EQ(F().write_req_body(t.ctx(), obj(), "body", 0, 755), r.result);
		EXPECT_EQ(Failure(t), r.failure);
		if (!r.log.empty()) {
			EXPECT_TRUE(HasLog(t, r.log)) << r.log;
		}
		EXPECT_EQ(ReadFile(root + "/body"), r.content);
	}
	EXPECT_EQ(Leftovers(root), std::vector<std::string>{});
}

// A write that cannot finish (the file size limit of the writer) leaves the old file
// whole and no temporary file beside it.
TEST_F(Io, FailedWriteKeepsTheOldFile)
{
	WriteFile(root + "/keep.txt", "old content");
	// The unprivileged user must be able to enter the directory, create files in the root and open
	// the old file. Otherwise the write would fail for lack of permission and never reach the size
	// limit.
	ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
	ASSERT_EQ(chmod(root.c_str(), 0777), 0);
	ASSERT_EQ(chmod((root + "/keep.txt").c_str(), 0666), 0);
	struct zmod_file_init *o = obj();
	const int code = zt::testing::RunAsNobody([o] {
		// Passing the file size limit raises SIGXFSZ, which ends the process by default. With the
		// signal ignored, write() returns an error instead and the method can clean up.
		signal(SIGXFSZ, SIG_IGN);
		// The limit is 4 bytes and the new content has 19, so the write cannot be completed.
		struct rlimit lim = {4, 4};
		if (setrlimit(RLIMIT_FSIZE, &lim) != 0)
			return 2;
		Task t(ZCL_MET_RECV);
		const long r = F().write(t.ctx(), o, "keep.txt", "much longer content", 0, 755);
		// Exit code 2 means that the limit could not be set, 1 that the method gave a wrong
		// result, and 0 that it returned -1 without failing the task.
		return r == -1 && !t.failed() ? 0 : 1;
	});
	EXPECT_EQ(code, 0);
	EXPECT_EQ(ReadFile(root + "/keep.txt"), "old content");
	EXPECT_EQ(Leftovers(root), std::vector<std::string>{});
}

// With links refused, a file that does not exist yet can still be created, while a path
// through a link cannot.
TEST_F(Io, WriteWithLinksRefused)
{
	// The link points to a directory inside the root, which the rules allow, so a refusal can come
	// just from its being a link.
	ASSERT_EQ(symlink("dir", (root + "/ln").c_str()), 0);
	// A second object over the same root, since link handling is fixed at construction. It starts
	// with the default read rule and needs its own write rule.
	FileObject strict({root, std::nullopt, true});
	ASSERT_EQ(strict.load_error(), "");
	ASSERT_EQ(strict.Rule(true, "", "rw"), "");
	struct Row {
		const char *file;
		long result;
		bool made;
	} rows[] = {{"fresh.txt", 2, true}, {"ln/x", -1, false}, {"ln", -1, false}};
	for (const Row &r : rows) {
		Task t(ZCL_MET_RECV);
		EXPECT_EQ(F().write(t.ctx(), strict.obj(), r.file, "ok", 0, 755), r.result)
		    << r.file;
		EXPECT_EQ(ReadFile(root + "/" + r.file) == "ok", r.made) << r.file;
	}
	// "ln/x" would have landed in dir/x, so this shows that nothing was written through the link.
	EXPECT_EQ(ReadFile(root + "/dir/x"), "(missing)");
}

TEST_F(Io, Append)
{
	const mode_t um = Umask();
	struct Row {
		const char *file, *str;
		unsigned create_path;
		long mask;
		long result;
		std::string failure, content;
	} rows[] = {
	    {"log.txt", "one\n", 0, 755, 4, "", "one\n"},
	    {"log.txt", "two\n", 0, 755, 4, "", "one\ntwo\n"},
	    {"log.txt", nullptr, 0, 755, 0, "", "one\ntwo\n"},
	    {"nothing.txt", nullptr, 0, 755, 0, "", ""},
	    {"d1/d2/l", "x", 0, 755, -1, "", "(missing)"},
	    {"d1/d2/l", "x", 1, 700, 1, "", "x"},
	    {"bad", "x", 0, 7778, -1, "Error: Bad permission 7778", "(missing)"},
	    {"secret/l", "x", 0, 755, 0, "Error: File blacklisted: " + root + "/secret/l",
	     "(missing)"},
	};
	// The rows build on each other: the second sees the first one's line, and d1/d2 is refused
	// before the next row has it created.
	for (const Row &r : rows) {
		for (unsigned lock : {1u, 0u}) {
			// Rows that return something other than 0 run once, because a second pass would append
			// the text again and no longer match the expected content.
			if (lock == 0 && r.result != 0)
				continue;  // the unlocked path is the same but for the mutex
			Task t(ZCL_MET_RECV);
			EXPECT_EQ(
			    F().append(t.ctx(), obj(), r.file, r.str, r.create_path, r.mask, lock),
			    r.result)
			    << r.file;
			EXPECT_EQ(Failure(t), r.failure) << r.file;
			EXPECT_EQ(ReadFile(root + "/" + r.file), r.content) << r.file;
			EXPECT_TRUE(HasLog(t, std::string("file.append(") + r.file + ") " +
						  std::to_string(lock)));
		}
	}
	// An appended file is created with ordinary permissions under the umask, unlike the 0600 of a
	// file made by write(). The null string was enough to create it.
	EXPECT_EQ(ModeOf(root + "/nothing.txt"), 0666 & ~um);
	EXPECT_EQ(ModeOf(root + "/d1"), 0700 & ~um);
}

TEST_F(Io, DeleteTable)
{
	ASSERT_EQ(mkdir((root + "/tree").c_str(), 0755), 0);
	ASSERT_EQ(mkdir((root + "/tree/sub").c_str(), 0755), 0);
	WriteFile(root + "/tree/sub/f", "f");
	WriteFile(root + "/tree/g", "g");
	WriteFile(root + "/plain", "p");
	struct Row {
		const char *path;
		unsigned recursive;
		bool result;
		std::string failure, log;
		bool gone;
	} rows[] = {
	    {"plain", 0, true, "", "file.delete(plain)", true},
	    {"missing", 0, false, "", "Error: " + root + "/missing No such file or directory",
	     false},
	    {"tree", 0, false, "", "Error: can't delete directory non recursively", false},
	    {"secret/s", 0, false, "Error: File blacklisted: " + root + "/secret/s", "", false},
	    {"tree", 1, true, "", "", true},
	};
	// Order matters: the non-recursive call has to leave the tree in place for the recursive call
	// in the last row.
	for (const Row &r : rows) {
		Task t(ZCL_MET_RECV);
		EXPECT_EQ(F().del(t.ctx(), obj(), r.path, r.recursive), r.result ? 1u : 0u)
		    << r.path;
		EXPECT_EQ(Failure(t), r.failure) << r.path;
		if (!r.log.empty()) {
			EXPECT_TRUE(HasLog(t, r.log)) << r.path << ": " << r.log;
		}
		if (r.result) {
			EXPECT_EQ(Exists(root + "/" + r.path), !r.gone) << r.path;
		}
	}
}

// Deleting a tree never follows a link out of it: the rules saw only the tree's text.
TEST_F(Io, DeleteNeverFollowsLinks)
{
	const std::string outside = dir.file("precious");
	ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
	WriteFile(outside + "/data", "keep me");
	ASSERT_EQ(mkdir((root + "/tree").c_str(), 0755), 0);
	WriteFile(root + "/tree/f", "f");
	// One link to a directory and one to a file, both leading outside. Following either would
	// destroy data that the rules never judged.
	ASSERT_EQ(symlink(outside.c_str(), (root + "/tree/to-dir").c_str()), 0);
	ASSERT_EQ(symlink((outside + "/data").c_str(), (root + "/tree/to-file").c_str()), 0);
	ASSERT_EQ(symlink(outside.c_str(), (root + "/top-link").c_str()), 0);

	// The deletions on the first object share this task, so the failure check after the last of
	// them covers them all.
	Task t(ZCL_MET_RECV);
	EXPECT_EQ(F().del(t.ctx(), obj(), "tree", 1), 1u);
	EXPECT_EQ(Failure(t), "");
	EXPECT_FALSE(Exists(root + "/tree"));
	// A link named itself is removed as a link, also when asked recursively.
	EXPECT_EQ(F().del(t.ctx(), obj(), "top-link", 1), 1u);
	EXPECT_FALSE(Exists(root + "/top-link"));
	EXPECT_EQ(ReadFile(outside + "/data"), "keep me");
	// A trailing '/' names the same entry: the link, not the directory it points to.
	ASSERT_EQ(symlink(outside.c_str(), (root + "/slash-link").c_str()), 0);
	// Path resolution normally follows a link that has a '/' after it, so the method has to drop
	// the slash before it looks at the entry.
	EXPECT_EQ(F().del(t.ctx(), obj(), "slash-link/", 1), 1u);
	EXPECT_FALSE(Exists(root + "/slash-link"));
	EXPECT_EQ(ReadFile(outside + "/data"), "keep me");
	ASSERT_EQ(mkdir((root + "/slash-dir").c_str(), 0755), 0);
	WriteFile(root + "/slash-dir/f", "f");
	EXPECT_EQ(F().del(t.ctx(), obj(), "slash-dir/", 1), 1u);
	EXPECT_FALSE(Exists(root + "/slash-dir"));
	EXPECT_EQ(Failure(t), "");

	// With links refused, a link inside the tree ends the deletion.
	FileObject strict({root, std::nullopt, true});
	ASSERT_EQ(strict.Rule(true, "", "rw"), "");
	ASSERT_EQ(mkdir((root + "/t2").c_str(), 0755), 0);
	ASSERT_EQ(symlink(outside.c_str(), (root + "/t2/l").c_str()), 0);
	Task t2(ZCL_MET_RECV);
	EXPECT_EQ(F().del(t2.ctx(), strict.obj(), "t2", 1), 0u);
	// The message names the tree that was asked for, not the link inside it that stopped the walk.
	EXPECT_TRUE(HasLog(t2, "Error: " + root + "/t2 " + strerror(ELOOP)));
	EXPECT_EQ(ReadFile(outside + "/data"), "keep me");
}

// A tree as deep as the longest path allows (one-letter directories) is removed on a
// worker-sized stack: the walk's depth follows the tree, not the stack.
TEST_F(Io, DeleteDeepTreeOnSmallStack)
{
	const std::string top = root + "/deep";
	ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
	// The tree is built relative to a descriptor, so a step does not have to resolve the ever
	// longer path from the top.
	int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	// The longest path the module takes is 4095 bytes; the file at the bottom fits too.
	size_t levels = 0;
	// The 4 bytes are the "/d" about to be added and the "/f" of the file at the bottom, so the
	// deepest file path is at most 4095 bytes.
	for (size_t len = top.size(); len + 4 <= 4095; len += 2, levels++) {
		ASSERT_EQ(mkdirat(fd, "d", 0755), 0);
		const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		ASSERT_GE(next, 0);
		// The parent is closed once the child is open. Keeping nearly two thousand descriptors
		// could exceed the process limit.
		close(fd);
		fd = next;
	}
	const int file = openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
	ASSERT_GE(file, 0);
	close(file);
	close(fd);
	// Guards the point of the test: a long temporary path would leave fewer levels. The check
	// holds while top is at most 291 bytes long.
	ASSERT_GT(levels, 1900u);

	struct Run {
		struct zmod_file_init *obj;
		unsigned result;
		std::string failure;
	} run = {obj(), 0, ""};
	pthread_attr_t attr;
	ASSERT_EQ(pthread_attr_init(&attr), 0);
	// 256 KiB over more than 1900 levels is under 140 bytes a level, far too little for a walk
	// that calls itself for each directory.
	ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
	pthread_t th;
	ASSERT_EQ(pthread_create(
		      &th, &attr,
		      [](void *p) -> void * {
			      // The lambda captures nothing because pthread_create takes a plain function
			      // pointer, so its input and results travel through Run. The failure text is
			      // copied out since the task ends with the thread.
			      auto *r = static_cast<Run *>(p);
			      Task t(ZCL_MET_RECV);
			      r->result = F().del(t.ctx(), r->obj, "deep", 1);
			      r->failure = Failure(t);
			      return nullptr;
		      },
		      &run),
		  0);
	// The join must come before run is read and before it goes out of scope, as the thread writes
	// into it.
	ASSERT_EQ(pthread_join(th, nullptr), 0);
	pthread_attr_destroy(&attr);
	EXPECT_EQ(run.result, 1u);
	EXPECT_EQ(run.failure, "");
	EXPECT_FALSE(Exists(top));
}

// A deny rule inside the tree stops the walk there: the task fails and what was removed
// before stays removed.
TEST_F(Io, DenyRuleStopsTheDeletion)
{
	ASSERT_EQ(mkdir((root + "/tree").c_str(), 0755), 0);
	WriteFile(root + "/tree/keep", "k");
	// Denying "w" alone is enough, since deletion is judged as writing.
	ASSERT_EQ(fo->Rule(false, "tree/keep", "w"), "");
	Task t(ZCL_MET_RECV);
	EXPECT_EQ(F().del(t.ctx(), obj(), "tree", 1), 0u);
	// The failure names the tree that was asked for, not the entry whose rule matched.
	EXPECT_EQ(Failure(t), "Error: File blacklisted: " + root + "/tree");
	EXPECT_EQ(ReadFile(root + "/tree/keep"), "k");
}

// The rules judge each entry by its own path after the walk came back from a
// subdirectory: beside many emptied subdirectories, below one whose last entry was a
// directory, and below a path given with a trailing '/'.
TEST_F(Io, DenyRuleAfterReturningFromSubdirectories)
{
	struct Row {
		const char *given, *denied;
	} rows[] = {
	    {"tree", "tree/keep"},
	    {"tree/", "tree/keep"},
	    {"tree", "tree/d/e"},
	    {"tree/", "tree/d"},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(std::string(r.given) + " " + r.denied);
		const std::string tree = root + "/tree";
		ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
		// The order in which a directory lists its entries is not defined. Sixteen subdirectories
		// make it likely that the walk has come back from one before it meets the denied entry. A
		// path not cut back properly, such as tree/s3/keep, would miss the rule and the file would
		// be removed.
		for (int i = 0; i < 16; i++) {
			const std::string sub = tree + "/s" + std::to_string(i);
			ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
			WriteFile(sub + "/f", "f");
		}
		WriteFile(tree + "/keep", "k");
		ASSERT_EQ(mkdir((tree + "/d").c_str(), 0755), 0);
		ASSERT_EQ(mkdir((tree + "/d/e").c_str(), 0755), 0);
		// With nothing else in e, the walk returns from "last" and goes straight on to judge e
		// itself, which must again be seen as tree/d/e.
		ASSERT_EQ(mkdir((tree + "/d/e/last").c_str(), 0755), 0);
		ASSERT_EQ(fo->Rule(false, r.denied, "w"), "");
		Task t(ZCL_MET_RECV);
		EXPECT_EQ(F().del(t.ctx(), obj(), r.given, 1), 0u);
		// The path is shown as given, so a trailing '/' appears in the message.
		EXPECT_EQ(Failure(t), "Error: File blacklisted: " + root + "/" + r.given);
		EXPECT_TRUE(Exists(root + "/" + r.denied));
		// A fresh tree and object for the next row: the rules only grow.
		std::filesystem::remove_all(tree);
		fo.reset();
		fo = std::make_unique<FileObject>(InitArgs{root, std::nullopt, false});
		ASSERT_EQ(fo->Rule(true, "", "rw"), "");
	}
}

TEST_F(Io, ExistsSizeAndTimes)
{
	// The two times differ, so a method that reads the wrong one is caught. Nothing below reads
	// the file's content, which could move the access time.
	struct timespec times[2] = {{1000000000, 5}, {1100000000, 7}};
	ASSERT_EQ(utimensat(AT_FDCWD, (root + "/hello.txt").c_str(), times, 0), 0);
	const ZCL_ENUM FILE_ = F().FILE_, DIR_ = F().DIR_, BOTH_ = F().BOTH_;
	struct Row {
		const char *path, *mode;
		ZCL_ENUM type;
		bool exists;
		std::string failure, log;
	} rows[] = {
	    {"hello.txt", "r", FILE_, true, "", ""},
	    {"hello.txt", "rw", DIR_, false, "",
	     "Error: " + root + "/hello.txt " + strerror(ENOTDIR)},
	    {"dir", "r", FILE_, false, "", "Error: " + root + "/dir " + strerror(EISDIR)},
	    {"dir", "r", DIR_, true, "", ""},
	    {"dir", "r", BOTH_, true, "", ""},
	    {"missing", "r", BOTH_, false, "", "Error: " + root + "/missing " + strerror(ENOENT)},
	    {"secret/s", "r", FILE_, false, "", "Error: File blacklisted: " + root + "/secret/s"},
	    {"hello.txt", "x", FILE_, false, "",
	     "Error: Can't access a file with exec privlages with allow_exec disabled"},
	    {"hello.txt", "rr", FILE_, false,
	     "Error: Mode can only be 3 characters consisting of r, w, or x", ""},
	};
	// Here a denied path and a forbidden 'x' are just logged and answered with false, while a
	// malformed mode string fails the task.
	for (const Row &r : rows) {
		Task t(ZCL_MET_RECV);
		EXPECT_EQ(F().exists(t.ctx(), obj(), r.path, r.mode, r.type), r.exists ? 1u : 0u)
		    << r.path << " " << r.type;
		EXPECT_EQ(Failure(t), r.failure) << r.path;
		if (!r.log.empty()) {
			EXPECT_TRUE(HasLog(t, r.log)) << r.log;
		}
	}

	Task t(ZCL_MET_RECV);
	EXPECT_EQ(F().size(t.ctx(), obj(), "hello.txt", FILE_), 5);
	EXPECT_TRUE(HasLog(t, "file.size(hello.txt): FILE"));
	EXPECT_EQ(F().lastaccess(t.ctx(), obj(), "hello.txt", FILE_), 1000000000);
	EXPECT_EQ(F().lastmodified(t.ctx(), obj(), "hello.txt", BOTH_), 1100000000);
	struct stat st;
	// The status change time cannot be set by a program, so the expected value is read from the
	// file itself.
	ASSERT_EQ(stat((root + "/hello.txt").c_str(), &st), 0);
	EXPECT_EQ(F().laststatus(t.ctx(), obj(), "hello.txt", FILE_),
		  static_cast<double>(st.st_ctim.tv_sec));
	// On error size() returns -1, as 0 is a valid size, while the time methods return 0.
	EXPECT_EQ(F().size(t.ctx(), obj(), "dir", FILE_), -1);
	EXPECT_EQ(F().lastmodified(t.ctx(), obj(), "missing", FILE_), 0);
	EXPECT_EQ(F().lastaccess(t.ctx(), obj(), "dir", FILE_), 0);
	EXPECT_FALSE(t.failed());
	// The denied path comes last because it fails the shared task, and the check before it needs a
	// task that has not failed yet.
	EXPECT_EQ(F().size(t.ctx(), obj(), "secret/s", FILE_), -1);
	EXPECT_TRUE(t.failed());
}

}  // namespace
}  // namespace filetest
