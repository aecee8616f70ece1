// Running programs through a file object (real sh, ls, env, sleep, sha256sum): output and
// exit code, the gates (allow_exec, x rules, checksums), timeouts, what the child
// inherits, and splitting a text into arguments.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>

#include "file_fixture.h"
#include "run_program.h"

namespace filetest {
namespace {

const char kSlotKey = 0;

// An object without a root (program paths never go below one) allowed to run the system
// programs the cases use and anything in its temporary directory.
class Exec : public ::testing::Test {
protected:
	void SetUp() override
	{
		script = dir.file("script.sh");
		WriteFile(script, "#!/bin/sh\necho script \"$1\"\n");
		ASSERT_EQ(chmod(script.c_str(), 0755), 0);
		ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
		fo = std::make_unique<FileObject>(InitArgs{std::nullopt, std::nullopt, false});
		ASSERT_EQ(fo->load_error(), "");
		for (const std::string &p :
		     {std::string("/bin/"), std::string("/usr/bin/env"), dir.path() + "/"})
			ASSERT_EQ(fo->Rule(true, p.c_str(), "x"), "");
	}

	struct Run {
		std::string out;  // "(null)" for a NULL result
		long code;
		std::string failure;
		std::vector<std::string> log;
	};
	Run Call(const char *path, std::vector<const char *> args, const char *checksum = nullptr,
		 double timeout = 10, unsigned outstd = 1, unsigned errstd = 1,
		 const char *def = "def", unsigned ws = Task::kDefaultWorkspace)
	{
		Task t(ZCL_MET_RECV, ws);
		struct strands s = {static_cast<int>(args.size()), args.data()};
		const char *out =
		    F().exec(t.ctx(), fo->obj(), t.Slot(&kSlotKey), path,
			     args.empty() ? nullptr : &s, checksum, timeout, outstd, errstd, def);
		Run r;
		r.out = out != nullptr ? out : "(null)";
		r.failure = t.failures().empty() ? "" : t.failures().front();
		r.code = F().exec_get_errorcode(t.ctx(), fo->obj(), t.Slot(&kSlotKey));
		r.log = t.LogTexts(SLT_ZCL_Log);
		return r;
	}
	bool Logged(const Run &r, const std::string &prefix)
	{
		return std::any_of(r.log.begin(), r.log.end(),
				   [&](const std::string &l) { return l.rfind(prefix, 0) == 0; });
	}

	zt::host::ScopedParams exec_on{[](struct params *p) { p->allow_exec = 1; }};
	zt::testing::TempDir dir{"file_exec"};
	std::string script;
	std::unique_ptr<FileObject> fo;
};

TEST_F(Exec, OutputAndExitCode)
{
	struct Row {
		const char *name;
		std::vector<const char *> args;
		unsigned outstd, errstd;
		std::string out;
		long code;
	} rows[] = {
	    {"echo", {"-c", "echo hi"}, 1, 1, "hi\n", 0},
	    {"exit 3 keeps its output", {"-c", "echo x; exit 3"}, 1, 1, "x\n", 3},
	    {"both streams", {"-c", "echo out; echo err >&2"}, 1, 1, "out\nerr\n", 0},
	    {"stdout only", {"-c", "echo out; echo err >&2"}, 1, 0, "out\n", 0},
	    {"stderr only", {"-c", "echo out; echo err >&2"}, 0, 1, "err\n", 0},
	    {"neither", {"-c", "echo out; echo err >&2"}, 0, 0, "", 0},
	    {"killed by a signal", {"-c", "kill -9 $$"}, 1, 1, "", -1},
	    {"empty and NULL arguments skipped",
	     {"-c", "", "echo $0-$1", nullptr, "A", "B"},
	     1,
	     1,
	     "A-B\n",
	     0},
	    {"stdin is empty", {"-c", "cat; echo end"}, 1, 1, "end\n", 0},
	    // An uncollected stream cannot fill up and block the program.
	    {"1 MiB to an uncollected stream",
	     {"-c", "head -c 1048576 /dev/zero >&2; echo done"},
	     1,
	     0,
	     "done\n",
	     0},
	};
	for (const Row &r : rows) {
		const Run run = Call("/bin/sh", r.args, nullptr, 10, r.outstd, r.errstd);
		EXPECT_EQ(run.out, r.out) << r.name;
		EXPECT_EQ(run.code, r.code) << r.name;
		EXPECT_EQ(run.failure, "") << r.name;
		EXPECT_TRUE(Logged(run, "Script took: ")) << r.name;
	}
	// The environment is empty (a shell would add PWD of its own).
	const Run env = Call("/usr/bin/env", {});
	EXPECT_EQ(env.out, "");
	// argv[0] is the resolved path.
	const Run argv0 = Call("/bin/./sh", {"-c", "tr '\\0' ' ' < /proc/$$/cmdline"});
	EXPECT_EQ(argv0.out.rfind("/bin/sh -c ", 0), 0u) << argv0.out;
	const Run logged = Call("/bin/sh", {"-c", "true"});
	EXPECT_TRUE(Logged(logged, "file.exec(): arg -c"));
	EXPECT_TRUE(Logged(logged, "file.exec(/bin/sh)"));
}

TEST_F(Exec, Scripts)
{
	const Run run = Call(script.c_str(), {"arg"});
	EXPECT_EQ(run.out, "script arg\n");
	EXPECT_EQ(run.code, 0);
}

TEST_F(Exec, Timeouts)
{
	const Run slow = Call("/bin/sh", {"-c", "sleep 5"}, nullptr, 0.2);
	EXPECT_EQ(slow.out, "def");
	EXPECT_EQ(slow.code, -1);
	// The message gives the time waited: the limit at least, and short of the program's
	// own 5 s; how far past the limit depends on the machine's load, not on the module.
	const std::string timed_out = "Error: Script timed out after ";
	const auto line = std::find_if(slow.log.begin(), slow.log.end(), [&](const std::string &l) {
		return l.rfind(timed_out, 0) == 0;
	});
	ASSERT_NE(line, slow.log.end()) << slow.log.back();
	const double waited = std::stod(line->substr(timed_out.size()));
	EXPECT_GE(waited, 0.2) << *line;
	EXPECT_LT(waited, 5) << *line;
	// The child was killed and reaped: nothing is left to wait for.
	errno = 0;
	EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
	EXPECT_EQ(errno, ECHILD);

	const Run unlimited = Call("/bin/sh", {"-c", "sleep 0.3; echo late"}, nullptr, 0);
	EXPECT_EQ(unlimited.out, "late\n");
	EXPECT_EQ(unlimited.code, 0);

	// Below 0, by however little, and no number at all are refused: neither is a limit,
	// and taken as none a hanging program would hold the task for good.
	for (const double t : {-1.0, -1e-9, std::numeric_limits<double>::quiet_NaN()}) {
		SCOPED_TRACE(t);
		const Run refused = Call("/bin/sh", {"-c", "true"}, nullptr, t);
		EXPECT_EQ(refused.out, "def");
		EXPECT_EQ(refused.failure, "Error: Timeout should be greater than or equal to 0");
	}
}

TEST_F(Exec, Checksums)
{
	ASSERT_EQ(mkdir(dir.file("sum").c_str(), 0755), 0);
	const ProgramResult pr = RunProgram("/usr/bin/sha256sum", dir.file("sum"), {script});
	ASSERT_EQ(pr.code, 0);
	std::string sum = pr.out.substr(0, 64);
	std::string upper = sum;
	std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
	ASSERT_NE(upper, sum);
	std::string wrong = sum;
	wrong[10] = wrong[10] == '0' ? '1' : '0';
	struct Row {
		std::string checksum, out, failure;
	} rows[] = {
	    {sum, "script \n", ""},
	    {wrong, "def", "Error: Failed checksum"},
	    {upper, "def", "Error: Failed checksum"},
	    {sum.substr(0, 63), "def", "Error: Failed checksum"},
	    {sum + "0", "def", "Error: Failed checksum"},
	};
	for (const Row &r : rows) {
		const Run run = Call(script.c_str(), {}, r.checksum.c_str());
		EXPECT_EQ(run.out, r.out) << r.checksum;
		EXPECT_EQ(run.failure, r.failure) << r.checksum;
		EXPECT_TRUE(Logged(run, "file.exec(): checksum " + r.checksum));
	}
}

TEST_F(Exec, GatesAndPaths)
{
	struct Row {
		const char *path;
		std::string failure, log;
	} rows[] = {
	    {"/usr/bin/true", "Error: File blacklisted: /usr/bin/true", ""},
	    {"/bin/missing-program", "", "Error: /bin/missing-program No such file or directory"},
	};
	const std::string sub = dir.file("sub");
	const Row more[] = {
	    {sub.c_str(), "", "Error: " + sub + " Is a directory"},
	};
	for (const auto *set : {static_cast<const Row *>(rows), more}) {
		for (size_t i = 0; i < (set == more ? 1u : 2u); i++) {
			const Row &r = set[i];
			const Run run = Call(r.path, {});
			EXPECT_EQ(run.out, "def") << r.path;
			EXPECT_EQ(run.failure, r.failure) << r.path;
			if (!r.log.empty()) {
				EXPECT_TRUE(Logged(run, r.log)) << r.log;
			}
			EXPECT_EQ(run.code, -1) << r.path;
		}
	}

	// A relative program path is taken from the working directory.
	char cwd[4096];
	ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
	ASSERT_EQ(chdir(dir.path().c_str()), 0);
	const Run rel = Call("script.sh", {"rel"});
	ASSERT_EQ(chdir(cwd), 0);
	EXPECT_EQ(rel.out, "script rel\n");

	// allow_exec off: the gate holds even with an x rule, and no code was ever set.
	zt::host::ScopedParams off([](struct params *p) { p->allow_exec = 0; });
	Task t(ZCL_MET_RECV);
	EXPECT_STREQ(F().exec(t.ctx(), fo->obj(), t.Slot(&kSlotKey), "/bin/sh", nullptr, nullptr,
			      10, 1, 1, "def"),
		     "def");
	EXPECT_EQ(t.failures().front(), "Error: Cannot use .exec() with allow_exec disabled");
	EXPECT_EQ(F().exec_get_errorcode(t.ctx(), fo->obj(), t.Slot(&kSlotKey)), -1);
	EXPECT_EQ(t.failures().back(), "Error: .exec() has not been called");
}

// The child holds only the standard descriptors (and the program's, for a script): no
// socket or file of the host leaks into it.
TEST_F(Exec, ChildInheritsNoHostDescriptor)
{
	const int leaky = open("/dev/null", O_RDONLY);  // not close-on-exec
	ASSERT_GE(leaky, 0);
	const int sock = socket(AF_INET, SOCK_STREAM, 0);
	ASSERT_GE(sock, 0);
	const Run run = Call("/bin/ls", {"/proc/self/fd"});
	close(leaky);
	close(sock);
	EXPECT_EQ(run.out, "0\n1\n2\n3\n");  // 3: ls's own listing of the directory
}

TEST_F(Exec, OutputBeyondTheWorkspace)
{
	const Run run = Call("/bin/sh", {"-c", "head -c 200000 /dev/zero | tr '\\0' x"}, nullptr,
			     10, 1, 1, "def", 64 * 1024);
	EXPECT_EQ(run.out, "def");
	EXPECT_EQ(run.failure, "Error: Out of workspace");
	errno = 0;
	EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

// The output takes the workspace up to its last byte, which its terminator needs: output
// one byte shorter than the room fits, output as long as the room does not.
TEST_F(Exec, OutputUpToTheLastByteOfTheWorkspace)
{
	struct Out {
		std::string text, failure;
		unsigned free_after;
	};
	auto exec = [&](size_t bytes) {
		Task t(ZCL_MET_RECV, 64 * 1024);
		// The count has a fixed width: every run takes the same workspace before it.
		char count[16];
		snprintf(count, sizeof count, "%08zu", bytes);
		const std::string cmd = std::string("head -c ") + count + " /dev/zero | tr '\\0' x";
		std::vector<const char *> args = {"-c", cmd.c_str()};
		struct strands s = {static_cast<int>(args.size()), args.data()};
		const char *out = F().exec(t.ctx(), fo->obj(), t.Slot(&kSlotKey), "/bin/sh", &s,
					   nullptr, 10, 1, 1, "def");
		return Out{out != nullptr ? out : "(null)",
			   t.failures().empty() ? "" : t.failures().front(), t.WsFree()};
	};
	const Out small = exec(10);
	ASSERT_EQ(small.text, std::string(10, 'x')) << small.failure;
	const unsigned room = small.free_after + 10 + 1;
	const Out fits = exec(room - 1);
	EXPECT_TRUE(fits.text == std::string(room - 1, 'x')) << fits.text.size();
	EXPECT_EQ(fits.failure, "");
	EXPECT_EQ(fits.free_after, 0u);
	const Out past = exec(room);
	EXPECT_EQ(past.text, "def");
	EXPECT_EQ(past.failure, "Error: Out of workspace");
}

TEST(SplitArgs, Table)
{
	struct Row {
		const char *text;
		bool null;
		std::vector<std::string> want;
		std::string failure;
	} rows[] = {
	    {"a 'b c' d", false, {"a", "'b c'", "d"}, ""},
	    {"'x'y' z", false, {"'x'y'", "z"}, ""},
	    {"\"a b\"", false, {"\"a b\""}, ""},
	    {"x\"y z", false, {"x\"y", "z"}, ""},
	    {"'' a", false, {"''", "a"}, ""},
	    {" \t\na\v\fb\r ", false, {"a", "b"}, ""},
	    {"   ", false, {}, ""},
	    {"'x", true, {}, "Error: unterminated quote: '"},
	    {"a \"b", true, {}, "Error: unterminated quote: \""},
	    {"'", true, {}, "Error: unterminated quote: '"},
	    {"", true, {}, ""},
	    {nullptr, true, {}, ""},
	};
	for (const Row &r : rows) {
		Task t(ZCL_MET_RECV);
		ZCL_STRANDS s = F().split_args(t.ctx(), r.text);
		EXPECT_EQ(s == nullptr, r.null) << (r.text ? r.text : "(null)");
		std::vector<std::string> got;
		for (int i = 0; s != nullptr && i < s->n; i++)
			got.emplace_back(s->p[i]);
		EXPECT_EQ(got, r.want) << (r.text ? r.text : "(null)");
		EXPECT_EQ(t.failures().empty() ? "" : t.failures().front(), r.failure);
		EXPECT_EQ(t.LogTexts(SLT_ZCL_Log), std::vector<std::string>{"file.split_args()"});
	}
	// The pointers need one slot per byte of the text: exactly that much room, and one
	// byte less.
	const std::string text = "a b c d";
	for (const unsigned short_by : {0u, 1u}) {
		Task t(ZCL_MET_RECV);
		t.WsLeave(static_cast<unsigned>(8 + sizeof(struct strands) +
						text.size() * sizeof(char *) - short_by));
		const struct strands *s = F().split_args(t.ctx(), text.c_str());
		if (short_by == 0) {
			ASSERT_NE(s, nullptr);
			EXPECT_EQ(s->n, 4);
			EXPECT_TRUE(t.failures().empty());
		} else {
			EXPECT_EQ(s, nullptr);
			EXPECT_EQ(t.failures().front(), "Error: Out of workspace");
		}
	}
}

}  // namespace
}  // namespace filetest
