// The assertion reporter: its text on standard error for each kind, the errno line, the
// backtrace it logs, and the abort that ends the process.
#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "death.h"
#include "zeltrop/zas.h"
#include "zeltrop/zsb.h"
#include "zeltrop_internal.h"

namespace {

using zeltrop_test::Exact;

class ZasTest : public zeltrop_test::DeathTest {};

struct ReportCase {
	zas_e kind;
	int err;
	const char *report;
};

const ReportCase kReports[] = {
    {ZAS_ASSERT, 0, "Assert error in fn(), file.c line 12:\n  Condition((x) != 0) not true.\n"},
    {ZAS_ZCL, 0, "Assert error in fn(), file.c line 12:\n  Condition((x) != 0) not true.\n"},
    {ZAS_MISSING, 0,
     "Missing error handling code in fn(), file.c line 12:\n  Condition((x) != 0) not true.\n"},
    {ZAS_INCOMPLETE, 0, "Incomplete code in fn(), file.c line 12:\n"},
    {ZAS_WRONG, 0, "Wrong turn in fn(), file.c line 12: (x) != 0\n"},
    {ZAS_WRONG, ENOSPC,
     "Wrong turn in fn(), file.c line 12: (x) != 0\n  errno = 28 (No space left on device)\n"},
    {ZAS_ASSERT, EINVAL,
     "Assert error in fn(), file.c line 12:\n  Condition((x) != 0) not true.\n"
     "  errno = 22 (Invalid argument)\n"},
};

TEST_F(ZasTest, ReportTextPerKindThenAbort)
{
	for (const ReportCase &c : kReports) {
		SCOPED_TRACE(c.report);
		EXPECT_EXIT(
		    {
			    errno = c.err;
			    ZAS_Fail("fn", "file.c", 12, "(x) != 0", c.kind);
		    },
		    ::testing::KilledBySignal(SIGABRT), Exact(c.report));
	}
}

TEST_F(ZasTest, DumpDoesNotPrintTheAddress)
{
	static int object;
	EXPECT_EXIT(
	    {
		    errno = 0;
		    ZAS_Fail_Dump("fn", "file.c", 3, "(o)->magic == 0x1", &object, ZAS_ASSERT);
	    },
	    ::testing::KilledBySignal(SIGABRT),
	    Exact("Assert error in fn(), file.c line 3:\n  Condition((o)->magic == 0x1) not "
		  "true.\n"));
}

struct Object {
	unsigned magic;
};

void CheckObject(const Object *obj)
{
	ZAS_check_obj(obj, 0x1234ABCDu);
}

int FailingCall()
{
	return EBUSY;
}

void MustSucceed()
{
	ZAS_syscall_ok(FailingCall());
}

TEST_F(ZasTest, ConditionWordingOfTheMacros)
{
	const std::string file = __FILE_NAME__;
	EXPECT_EXIT(
	    {
		    errno = 0;
		    CheckObject(nullptr);
	    },
	    ::testing::KilledBySignal(SIGABRT),
	    zeltrop_test::AssertReport("CheckObject", file, "(obj) != NULL"));
	static Object wrong{7};
	EXPECT_EXIT(
	    {
		    errno = 0;
		    CheckObject(&wrong);
	    },
	    ::testing::KilledBySignal(SIGABRT),
	    zeltrop_test::AssertReport("CheckObject", file, "(obj)->magic == 0x1234ABCD"));
	EXPECT_EXIT(
	    {
		    errno = 0;
		    MustSucceed();
	    },
	    ::testing::KilledBySignal(SIGABRT),
	    "^" + zeltrop_test::Literal("Wrong turn in MustSucceed(), " + file + " line ") +
		"[0-9]+" +
		zeltrop_test::Literal(
		    ": (FailingCall()) failed\n  errno = 16 (Device or resource busy)\n") +
		"$");
}

// Magics as definitions write them: case, leading zeros and suffixes vary.
#define ZAS_TEST_LOWER_MAGIC 0x0dbbd28bu
#define ZAS_TEST_UPPER_MAGIC 0xC3EA6202
#define ZAS_TEST_LONG_MAGIC 0x6BB8F0DBUL

void CheckLower(const Object *obj)
{
	ZAS_check_obj(obj, ZAS_TEST_LOWER_MAGIC);
}

void CheckUpper(const Object *obj)
{
	ZAS_check_obj(obj, ZAS_TEST_UPPER_MAGIC);
}

void CheckLong(const Object *obj)
{
	ZAS_check_obj(obj, ZAS_TEST_LONG_MAGIC);
}

void CheckNamedOtherwise(const Object *w)
{
	if (w->magic != ZAS_TEST_LOWER_MAGIC)
		ZAS_fail_magic(waiter, ZAS_TEST_LOWER_MAGIC, w);
}

TEST_F(ZasTest, MagicIsReportedAsItsDefinitionWritesIt)
{
	const std::string file = __FILE_NAME__;
	struct Case {
		void (*check)(const Object *);
		const char *func;
		const char *cond;
	};
	const Case cases[] = {
	    {CheckLower, "CheckLower", "(obj)->magic == 0x0dbbd28b"},
	    {CheckUpper, "CheckUpper", "(obj)->magic == 0xC3EA6202"},
	    {CheckLong, "CheckLong", "(obj)->magic == 0x6BB8F0DB"},
	    {CheckNamedOtherwise, "CheckNamedOtherwise", "(waiter)->magic == 0x0dbbd28b"},
	};
	static Object wrong{0x0dbbd28a};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.func);
		EXPECT_EXIT(
		    {
			    errno = 0;
			    c.check(&wrong);
		    },
		    ::testing::KilledBySignal(SIGABRT),
		    zeltrop_test::AssertReport(c.func, file, c.cond));
	}
}

// The backtrace goes to the log sink; the test's sink puts it on standard error.
void LogToStderr(const char *text)
{
	fprintf(stderr, "LOG<%s>", text);
}

TEST_F(ZasTest, BacktraceLinesAreIndentedFrames)
{
	EXPECT_EXIT(
	    {
		    zas_set_log(LogToStderr);
		    errno = 0;
		    ZAS_Fail("fn", "file.c", 1, "c", ZAS_ASSERT);
	    },
	    ::testing::KilledBySignal(SIGABRT),
	    "LOG<Backtrace:\n(  ip=0x[0-9a-f]+ sp=0x[0-9a-f]+( "
	    "<([^\n<>]*|<unknown>)\\+0x[0-9a-f]+>)?\n)+>$");
	// The reporter's own frames are named.
	EXPECT_EXIT(
	    {
		    zas_set_log(LogToStderr);
		    ZAS_Fail("fn", "file.c", 1, "c", ZAS_ASSERT);
	    },
	    ::testing::KilledBySignal(SIGABRT), "<ZAS_Fail_Dump\\+0x[0-9a-f]+>\n");
}

}  // namespace

// The reporter's default sink is the system log. This program's own syslog() takes the
// message in its place (a program's definition comes before the C library's), so that a
// test sees the priority and the format the reporter passes; other tests see nothing of it.
static bool syslog_to_stderr = false;

extern "C" void syslog(int pri, const char *fmt, ...)
{
	va_list ap;
	if (!syslog_to_stderr)
		return;
	va_start(ap, fmt);
	if (strcmp(fmt, "%s") == 0)
		fprintf(stderr, "SYSLOG<%d><%s>", pri, va_arg(ap, const char *));
	else
		fprintf(stderr, "SYSLOG<%d> with format <%s>", pri, fmt);
	va_end(ap);
}

namespace {

TEST_F(ZasTest, BacktraceGoesToTheSystemLogAtDebugPriority)
{
	EXPECT_EXIT(
	    {
		    zas_set_log(nullptr);
		    syslog_to_stderr = true;
		    errno = 0;
		    ZAS_Fail("fn", "file.c", 1, "c", ZAS_ASSERT);
	    },
	    ::testing::KilledBySignal(SIGABRT),
	    "^Assert error in fn\\(\\), file.c line 1:\n  Condition\\(c\\) not true.\n"
	    "SYSLOG<7><Backtrace:\n  ip=0x[0-9a-f]+ .*>$");
}

// A deep stack makes more text than the 4096-byte buffer holds: it is cut, not
// overrun, and still logged.
void ReportLength(const char *text)
{
	size_t n = strlen(text);
	fprintf(stderr, "%s",
		n > 3900 && n < 4096 && strncmp(text, "Backtrace:\n", 11) == 0 ? "CUT" : "WRONG");
}

int Recurse(int depth);
// Called through a pointer the optimiser cannot see through, so every level keeps a frame.
int (*volatile recurse_next)(int) = Recurse;

__attribute__((noinline)) int Recurse(int depth)
{
	if (depth == 0)
		ZAS_Fail("fn", "file.c", 1, "c", ZAS_ASSERT);
	volatile int after = depth < 0 ? 0 : recurse_next(depth - 1);
	return after + 1;
}

TEST_F(ZasTest, LongBacktraceIsCutToTheBuffer)
{
	EXPECT_EXIT(
	    {
		    zas_set_log(ReportLength);
		    Recurse(200);
	    },
	    ::testing::KilledBySignal(SIGABRT), "CUT$");
}

TEST(ZasExecinfo, FallbackLinesNameEachAddress)
{
	zsb *sb = ZSB_new(nullptr, nullptr, 0, ZSB_GROWABLE);
	ASSERT_NE(sb, nullptr);
	ASSERT_EQ(ZSB_indent(sb, 2), 0);
	zas_backtrace_execinfo(sb);
	ASSERT_EQ(ZSB_finish(sb), 0);
	std::string text = ZSB_data(sb);
	ZSB_destroy(&sb);
	const std::string head = "  Falling back to execinfo backtrace\n";
	ASSERT_EQ(text.compare(0, head.size(), head), 0) << text;
	size_t lines = 0;
	for (size_t pos = head.size(); pos < text.size(); lines++) {
		size_t nl = text.find('\n', pos);
		ASSERT_NE(nl, std::string::npos) << text;
		std::string line = text.substr(pos, nl - pos);
		EXPECT_EQ(line.rfind("  0x", 0), 0u) << line;
		EXPECT_NE(line.find(": "), std::string::npos) << line;
		pos = nl + 1;
	}
	EXPECT_GE(lines, 2u);
	EXPECT_LE(lines, 20u);
}

}  // namespace
