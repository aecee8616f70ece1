// The string buffer: fixed and growable buffers, growth steps, failures that stick until
// the buffer is finished, indentation, and the misuse that ends the process.
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <optional>
#include <string>
#include <vector>

#include "death.h"
#include "zeltrop/zsb.h"

namespace {

// EXPECT is used here because an ASSERT cannot return from a function that yields a value. The
// string is built up to the first NUL, so a text with NUL bytes inside must be read with its
// length instead. Each call finishes the buffer, so a second one needs ZSB_clear in between.
std::string Finished(zsb *s)
{
	EXPECT_EQ(ZSB_finish(s), 0);
	return ZSB_data(s);
}

TEST(Zsb, GrowableFromNothingStartsAt16AndGrowsTo32)
{
	// With neither a record nor memory given, both are allocated, which is what the DYNSTRUCT and
	// DYNAMIC flags record for the release.
	zsb *s = ZSB_new(nullptr, nullptr, 0, ZSB_GROWABLE);
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(s->s_size, 16);
	EXPECT_EQ(s->s_flags, ZSB_GROWABLE | ZSB_DYNAMIC | ZSB_DYNSTRUCT);
	// One byte stays reserved for the terminator: 16 characters need 17 bytes, so the buffer of 16
	// has to grow to 32.
	ASSERT_EQ(ZSB_bcat(s, "0123456789abcdef", 16), 0);
	EXPECT_EQ(s->s_size, 32);
	EXPECT_EQ(ZSB_len(s), 16);
	EXPECT_EQ(Finished(s), "0123456789abcdef");
	ZSB_destroy(&s);
	EXPECT_EQ(s, nullptr);
}

TEST(Zsb, InitialSizeOfAGrowableBufferIsRounded)
{
	// Zero gives the minimum of 16. Other lengths go up to a power of two as far as 4096 (17 to
	// 32, 2049 to 4096), and 4097 goes to the next multiple of 4096.
	const struct {
		int length;
		ssize_t size;
	} cases[] = {{0, 16},      {16, 16},     {17, 32},    {1000, 1024},
		     {2049, 4096}, {4096, 4096}, {4097, 8192}};
	for (const auto &c : cases) {
		// The record is on the stack, so DYNSTRUCT is absent and the buffer is released with
		// ZSB_delete. That also wipes the magic number, by which later use is caught.
		zsb s;
		ASSERT_EQ(ZSB_new(&s, nullptr, c.length, ZSB_GROWABLE), &s);
		EXPECT_EQ(s.s_size, c.size) << c.length;
		EXPECT_EQ(s.s_flags, ZSB_GROWABLE | ZSB_DYNAMIC);
		ZSB_delete(&s);
		EXPECT_EQ(s.magic, 0u);
	}
}

TEST(Zsb, GrowthDoublesTo4096ThenStepsByPages)
{
	zsb *s = ZSB_new(nullptr, nullptr, 0, ZSB_GROWABLE);
	std::vector<ssize_t> sizes{s->s_size};
	// 10000 characters need 10001 bytes, which is past 8192 and so ends at 12288. A size is noted
	// only when it differs from the last, which leaves the bare sequence of steps.
	for (int i = 0; i < 10000; i++) {
		ASSERT_EQ(ZSB_putc(s, 'x'), 0);
		if (s->s_size != sizes.back())
			sizes.push_back(s->s_size);
	}
	EXPECT_EQ(sizes,
		  (std::vector<ssize_t>{16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 12288}));
	ZSB_destroy(&s);
}

TEST(Zsb, OneLargeAppendGrowsByTheMissingBytes)
{
	// A new buffer of 16 has 15 usable bytes. Appending 4095 lacks 4080, and 16 + 4080 = 4096 fits
	// exactly; adding the whole length to the old size would give 4111 and round to 8192.
	// Appending 8192 wants 8193 bytes and gets 12288.
	const struct {
		ssize_t len;
		ssize_t size;
	} cases[] = {{15, 16}, {16, 32}, {100, 128}, {4095, 4096}, {4096, 8192}, {8192, 12288}};
	for (const auto &c : cases) {
		std::string text(static_cast<size_t>(c.len), 'y');
		zsb *s = ZSB_new(nullptr, nullptr, 0, ZSB_GROWABLE);
		ASSERT_EQ(ZSB_bcat(s, text.data(), c.len), 0);
		EXPECT_EQ(s->s_size, c.size) << c.len;
		EXPECT_EQ(Finished(s), text);
		ZSB_destroy(&s);
	}
}

TEST(Zsb, FixedBufferTakesNineOfTenBytesByBcatButNotByPrintf)
{
	char mem[10];
	zsb s;
	ASSERT_EQ(ZSB_new(&s, mem, sizeof mem, 0), &s);
	EXPECT_EQ(s.s_flags, 0);
	EXPECT_EQ(ZSB_bcat(&s, "123456789", 9), 0);
	EXPECT_EQ(ZSB_len(&s), 9);
	EXPECT_EQ(Finished(&s), "123456789");

	ZSB_clear(&s);
	// The same nine characters that ZSB_bcat accepted now count as an overflow, although all of
	// them are stored, as the ZSB_data check below shows.
	EXPECT_EQ(ZSB_printf(&s, "%s", "123456789"), -1);
	EXPECT_EQ(s.s_error, ENOMEM);
	EXPECT_EQ(ZSB_len(&s), -1);
	// errno is cleared first so that the ENOMEM seen afterwards must have come from ZSB_finish,
	// which passes on the stored error.
	errno = 0;
	EXPECT_EQ(ZSB_finish(&s), -1);
	EXPECT_EQ(errno, ENOMEM);
	EXPECT_EQ(ZSB_len(&s), -1);
	EXPECT_STREQ(ZSB_data(&s), "123456789");
	EXPECT_EQ(ZSB_data(&s), mem);
	ZSB_delete(&s);
}

TEST(Zsb, FailureSticksUntilClear)
{
	char mem[8];
	zsb s;
	ZSB_new(&s, mem, sizeof mem, 0);
	EXPECT_EQ(ZSB_cat(&s, "abc"), 0);
	EXPECT_EQ(ZSB_cat(&s, "defghij"), -1);  // does not fit: nothing of it is appended
	// The field is read directly because ZSB_len answers -1 once the buffer has failed.
	EXPECT_EQ(s.s_len, 3);
	EXPECT_EQ(ZSB_cat(&s, "d"), -1);  // would fit, but the buffer has failed
	EXPECT_EQ(ZSB_printf(&s, "%d", 1), -1);
	EXPECT_EQ(ZSB_putc(&s, 'x'), -1);
	// Even an append of no bytes is refused: the stored error is looked at before the length
	// matters.
	EXPECT_EQ(ZSB_bcat(&s, "", 0), -1);
	EXPECT_EQ(ZSB_finish(&s), -1);
	EXPECT_STREQ(ZSB_data(&s), "abc");

	ZSB_clear(&s);
	EXPECT_EQ(s.s_error, 0);
	EXPECT_EQ(ZSB_len(&s), 0);
	EXPECT_EQ(ZSB_cat(&s, "again"), 0);
	EXPECT_EQ(Finished(&s), "again");
	ZSB_delete(&s);
}

TEST(Zsb, PrintfKeepsWhatFitsAFixedBuffer)
{
	char mem[8];
	zsb s;
	ZSB_new(&s, mem, sizeof mem, 0);
	// Eight bytes hold seven characters and the terminator, so "hello world" is cut to "hello w".
	// ZSB_cat differs: when its text does not fit it appends none of it.
	EXPECT_EQ(ZSB_printf(&s, "hello %s", "world"), -1);
	EXPECT_EQ(ZSB_finish(&s), -1);
	EXPECT_STREQ(ZSB_data(&s), "hello w");
	ZSB_delete(&s);
}

TEST(Zsb, PrintfGrowsAGrowableBuffer)
{
	zsb *s = ZSB_new(nullptr, nullptr, 0, ZSB_GROWABLE);
	std::string expected;
	for (int i = 0; i < 500; i++) {
		// Many of these calls meet a buffer too small for the line. The comparison at the end
		// shows that such a line is neither cut nor written twice when the buffer grows.
		ASSERT_EQ(ZSB_printf(s, "line %d of %s\n", i, "text"), 0);
		expected += "line " + std::to_string(i) + " of text\n";
	}
	EXPECT_EQ(ZSB_len(s), static_cast<ssize_t>(expected.size()));
	EXPECT_EQ(Finished(s), expected);
	ZSB_destroy(&s);
}

TEST(Zsb, FormattingErrorFailsWithItsErrno)
{
	zsb *s = ZSB_new(nullptr, nullptr, 0, ZSB_GROWABLE);
	// In the C locale a character outside ASCII has no multibyte form.
	EXPECT_EQ(ZSB_printf(s, "%ls", L"\u00e9"), -1);
	// The stored error is the one from the formatting, not ENOMEM, and ZSB_finish hands the same
	// value back through errno.
	EXPECT_EQ(s->s_error, EILSEQ);
	errno = 0;
	EXPECT_EQ(ZSB_finish(s), -1);
	EXPECT_EQ(errno, EILSEQ);
	ZSB_destroy(&s);
}

TEST(Zsb, GrowableOverCallerMemoryMovesToTheHeap)
{
	char mem[16];
	// The filler makes sure that the digits found in the array at the end were written there by
	// the buffer.
	memset(mem, '#', sizeof mem);
	zsb s;
	ASSERT_EQ(ZSB_new(&s, mem, sizeof mem, ZSB_GROWABLE), &s);
	EXPECT_EQ(s.s_size, 16);  // a caller's size is not rounded
	EXPECT_EQ(s.s_flags, ZSB_GROWABLE);
	ASSERT_EQ(ZSB_cat(&s, "0123456789"), 0);
	EXPECT_EQ(s.s_buf, mem);
	// 10 + 10 characters and a terminator need 21 bytes, more than the 16 of the array. The text
	// moves to allocated memory, DYNAMIC is set from then on, and the array keeps what it held
	// before the move.
	ASSERT_EQ(ZSB_cat(&s, "abcdefghij"), 0);
	EXPECT_NE(s.s_buf, mem);
	EXPECT_EQ(s.s_flags, ZSB_GROWABLE | ZSB_DYNAMIC);
	EXPECT_EQ(Finished(&s), "0123456789abcdefghij");
	EXPECT_EQ(std::string(mem, 10), "0123456789");
	ZSB_delete(&s);  // frees the heap copy only; the caller's array is on the stack
}

TEST(Zsb, FixedBufferAllocatedByTheBuffer)
{
	zsb *s = ZSB_new(nullptr, nullptr, 4, 0);
	ASSERT_NE(s, nullptr);
	// Without ZSB_GROWABLE the length is taken as it is: 4 bytes, room for three characters and
	// the terminator.
	EXPECT_EQ(s->s_size, 4);
	EXPECT_EQ(s->s_flags, ZSB_DYNAMIC | ZSB_DYNSTRUCT);
	EXPECT_EQ(ZSB_cat(s, "abc"), 0);
	EXPECT_EQ(ZSB_putc(s, 'd'), -1);
	EXPECT_EQ(s->s_error, ENOMEM);
	ZSB_destroy(&s);
}

// A record the caller allocated and hands over to the buffer is freed with it.
TEST(Zsb, NewbufOnARecordHandedOverToTheBuffer)
{
	zsb *s = static_cast<zsb *>(malloc(sizeof(zsb)));
	ASSERT_NE(s, nullptr);
	ASSERT_EQ(ZSB_newbuf(s, nullptr, 0, ZSB_GROWABLE), s);
	EXPECT_EQ(s->s_size, 16);
	EXPECT_EQ(s->s_flags, ZSB_GROWABLE | ZSB_DYNAMIC);
	// ZSB_newbuf leaves this flag off because the record came from the caller. Setting it makes
	// ZSB_destroy free the record too, so it may only be set on a record from the heap.
	s->s_flags |= ZSB_DYNSTRUCT;
	EXPECT_EQ(ZSB_printf(s, "%s-%d", "book", 7), 0);
	EXPECT_EQ(Finished(s), "book-7");
	ZSB_destroy(&s);  // both blocks: the sanitizer reports a leak otherwise
	EXPECT_EQ(s, nullptr);
}

TEST(Zsb, IndentationStartsEachLine)
{
	zsb *s = ZSB_new(nullptr, nullptr, 0, ZSB_GROWABLE);
	// The amount is relative to the current indentation, so the later -2 brings it back to 0 and
	// "w" starts at the margin. Padding is written when an append begins at the start of a line;
	// ZSB_cat also pads after a newline inside its text, ZSB_printf does not.
	ASSERT_EQ(ZSB_indent(s, 2), 0);
	EXPECT_EQ(ZSB_cat(s, "a\nb"), 0);
	EXPECT_EQ(ZSB_cat(s, "c\n"), 0);              // continues the line: no indentation
	EXPECT_EQ(ZSB_printf(s, "%s", "x\ny\n"), 0);  // only the start of the append is indented
	EXPECT_EQ(ZSB_putc(s, 'z'), 0);
	EXPECT_EQ(ZSB_indent(s, -2), 0);
	EXPECT_EQ(ZSB_cat(s, "\nw"), 0);
	EXPECT_EQ(Finished(s), "  a\n  bc\n  x\ny\n  z\nw");
	ZSB_destroy(&s);
}

TEST(Zsb, IndentationGrowsAFullBufferOrFailsAFixedOne)
{
	char mem[4];
	zsb s;
	ZSB_new(&s, mem, sizeof mem, 0);
	// Four spaces alone exceed the three usable bytes, so the append fails before its text is
	// reached.
	ZSB_indent(&s, 4);
	EXPECT_EQ(ZSB_cat(&s, "a"), -1);
	EXPECT_EQ(s.s_error, ENOMEM);
	ZSB_delete(&s);

	zsb *g = ZSB_new(nullptr, nullptr, 0, ZSB_GROWABLE);
	// 20 spaces, one letter and the terminator make 22 bytes: the padding itself has to grow the
	// buffer of 16.
	ZSB_indent(g, 20);
	EXPECT_EQ(ZSB_cat(g, "a"), 0);
	EXPECT_EQ(Finished(g), std::string(20, ' ') + "a");
	ZSB_destroy(&g);
}

TEST(Zsb, NegativeIndentationIsAnError)
{
	zsb *s = ZSB_new(nullptr, nullptr, 0, ZSB_GROWABLE);
	ZSB_indent(s, 2);
	// 2 - 3 would be -1. The old indentation is kept, but the error sticks like a failed append
	// and makes ZSB_cat and ZSB_finish fail as well.
	EXPECT_EQ(ZSB_indent(s, -3), -1);
	EXPECT_EQ(s->s_indent, 2);
	EXPECT_EQ(s->s_error, EINVAL);
	EXPECT_EQ(ZSB_cat(s, "x"), -1);
	errno = 0;
	EXPECT_EQ(ZSB_finish(s), -1);
	EXPECT_EQ(errno, EINVAL);
	ZSB_destroy(&s);
}

TEST(Zsb, ClearReopensAFinishedBuffer)
{
	zsb *s = ZSB_new(nullptr, nullptr, 0, ZSB_GROWABLE);
	ZSB_indent(s, 2);
	ZSB_cat(s, "first");
	ASSERT_EQ(ZSB_finish(s), 0);
	ZSB_clear(s);
	EXPECT_EQ(ZSB_len(s), 0);
	EXPECT_EQ(s->s_error, 0);
	// The indentation is reset together with the state, so "second" comes out without the two
	// spaces that "first" had.
	EXPECT_EQ(s->s_indent, 0);
	EXPECT_EQ(s->s_flags & ZSB_FINISHED, 0);
	EXPECT_EQ(ZSB_cat(s, "second"), 0);
	EXPECT_EQ(Finished(s), "second");
	ZSB_destroy(&s);
}

TEST(Zsb, CatOfEmptyTextsAndBytesWithNul)
{
	zsb *s = ZSB_new(nullptr, nullptr, 0, ZSB_GROWABLE);
	EXPECT_EQ(ZSB_cat(s, ""), 0);
	EXPECT_EQ(ZSB_bcat(s, "a\0b", 3), 0);
	EXPECT_EQ(ZSB_len(s), 3);
	ASSERT_EQ(ZSB_finish(s), 0);
	// Both strings are built with an explicit length, since a plain conversion would stop at the
	// NUL after "a".
	EXPECT_EQ(std::string(ZSB_data(s), 3), std::string("a\0b", 3));
	ZSB_destroy(&s);
}

// Misuse ends the process with the report of the check that caught it.
class ZsbMisuse : public zeltrop_test::DeathTest {};

using zeltrop_test::AssertReport;

TEST_F(ZsbMisuse, ReadingOrAppendingInTheWrongState)
{
	// The report is compared as text, so rewording the check in zsb.cc means changing this string
	// too. The three cases are reading before the finish, appending after it, and finishing twice.
	const std::string state = "(s->s_flags & 0x00020000) == state";
	EXPECT_EXIT(
	    {
		    zsb *s = ZSB_new(nullptr, nullptr, 0, ZSB_GROWABLE);
		    errno = 0;
		    ZSB_data(s);
	    },
	    ::testing::KilledBySignal(SIGABRT), AssertReport("_assert_ZSB_state", "zsb.cc", state));
	EXPECT_EXIT(
	    {
		    zsb *s = ZSB_new(nullptr, nullptr, 0, ZSB_GROWABLE);
		    ZSB_finish(s);
		    errno = 0;
		    ZSB_cat(s, "more");
	    },
	    ::testing::KilledBySignal(SIGABRT), AssertReport("_assert_ZSB_state", "zsb.cc", state));
	EXPECT_EXIT(
	    {
		    zsb *s = ZSB_new(nullptr, nullptr, 0, ZSB_GROWABLE);
		    ZSB_finish(s);
		    errno = 0;
		    ZSB_finish(s);
	    },
	    ::testing::KilledBySignal(SIGABRT), AssertReport("_assert_ZSB_state", "zsb.cc", state));
}

TEST_F(ZsbMisuse, IntegrityChecks)
{
	EXPECT_EXIT(
	    {
		    errno = 0;
		    ZSB_len(nullptr);
	    },
	    ::testing::KilledBySignal(SIGABRT),
	    AssertReport("_assert_ZSB_integrity", "zsb.cc", "s != ((void *)0)"));
	EXPECT_EXIT(
	    {
		    zsb s;
		    ZSB_new(&s, nullptr, 0, ZSB_GROWABLE);
		    ZSB_delete(&s);  // invalidates it
		    errno = 0;
		    ZSB_cat(&s, "x");
	    },
	    ::testing::KilledBySignal(SIGABRT),
	    AssertReport("_assert_ZSB_integrity", "zsb.cc", "s->magic == 0x4a82dd8a"));
	// The old block is freed before the pointer is cleared, so the null buffer is the only thing
	// wrong with the record.
	EXPECT_EXIT(
	    {
		    zsb s;
		    ZSB_new(&s, nullptr, 0, ZSB_GROWABLE);
		    free(s.s_buf);
		    s.s_buf = nullptr;
		    errno = 0;
		    ZSB_cat(&s, "x");
	    },
	    ::testing::KilledBySignal(SIGABRT),
	    AssertReport("_assert_ZSB_integrity", "zsb.cc", "s->s_buf != ((void *)0)"));
	// The length must stay below the size so that the terminator has a place; equal values already
	// break the rule.
	EXPECT_EXIT(
	    {
		    zsb s;
		    ZSB_new(&s, nullptr, 0, ZSB_GROWABLE);
		    s.s_len = s.s_size;
		    errno = 0;
		    ZSB_cat(&s, "x");
	    },
	    ::testing::KilledBySignal(SIGABRT),
	    AssertReport("_assert_ZSB_integrity", "zsb.cc", "s->s_len < s->s_size"));
}

// Growth rounds the wanted size up to whole pages; the largest wanted size whose rounding
// fits is SSIZE_MAX - 4095 (its allocation then fails like any other), one more cannot be
// rounded, and a wanted size past SSIZE_MAX cannot even be added up.
TEST_F(ZsbMisuse, GrowthAtTheLargestRoundedSizeAndPast)
{
	// The child asks for the largest size for real; the sanitizer must answer NULL then,
	// as the C library does, instead of stopping the child. AddressSanitizer and
	// ThreadSanitizer each read their own options.
	static const char *const vars[] = {"ASAN_OPTIONS", "TSAN_OPTIONS"};
	// An optional tells a variable that was unset from one that was empty, so that each can be put
	// back as it was.
	std::optional<std::string> saved[2];
	for (size_t i = 0; i < 2; i++) {
		const char *v = getenv(vars[i]);
		if (v != nullptr)
			saved[i] = v;
		setenv(vars[i], (saved[i].value_or("") + ":allocator_may_return_null=1").c_str(),
		       1);
	}
	// The wanted total, SSIZE_MAX - 4095, is already a multiple of 4096 and needs no rounding. The
	// refused allocation returns -1, keeps the size of 16 and leaves no sticking error, so the
	// next append works.
	EXPECT_EXIT(
	    {
		    zsb *s = ZSB_new(nullptr, nullptr, 0, ZSB_GROWABLE);
		    const bool refused = ZSB_extend(s, SSIZE_MAX - 4095 - s->s_size) == -1;
		    exit(refused && s->s_size == 16 && ZSB_cat(s, "still usable") == 0 ? 0 : 1);
	    },
	    ::testing::ExitedWithCode(0), "");
	for (size_t i = 0; i < 2; i++) {
		if (saved[i])
			setenv(vars[i], saved[i]->c_str(), 1);
		else
			unsetenv(vars[i]);
	}

	// The first value is the wanted total, so the present size is subtracted from it; rounding it
	// up would pass SSIZE_MAX. The second is used as the increment itself, so adding the present
	// size overflows.
	for (ssize_t past : {(ssize_t)(SSIZE_MAX - 4094), (ssize_t)SSIZE_MAX}) {
		SCOPED_TRACE(past);
		EXPECT_EXIT(
		    {
			    zsb *s = ZSB_new(nullptr, nullptr, 0, ZSB_GROWABLE);
			    ZSB_extend(s, past - (past == SSIZE_MAX ? 0 : s->s_size));
		    },
		    ::testing::KilledBySignal(SIGABRT),
		    AssertReport("zsb_roundup", "zsb.cc", "newsize >= size"));
	}
}

TEST_F(ZsbMisuse, BadArguments)
{
	char mem[1];
	// Reading the pointer through volatile keeps the compiler from knowing that it is null and
	// acting on that at compile time.
	const char *volatile no_text = nullptr;
	// The calls are plain function pointers, so the lambdas cannot capture anything and get the
	// array and the null text as arguments.
	const struct {
		const char *func;
		const char *cond;
		void (*call)(char *, const char *);
	} cases[] = {
	    {"ZSB_new", "length >= 0",
	     [](char *, const char *) { ZSB_new(nullptr, nullptr, -1, 0); }},
	    {"ZSB_new", "(flags & ~0x0000ffff) == 0",
	     [](char *, const char *) { ZSB_new(nullptr, nullptr, 0, ZSB_FINISHED); }},
	    {"ZSB_newbuf", "s->s_size > 1",
	     [](char *m, const char *) {
		     // One byte would hold the terminator and nothing else, so the size must be at least
		     // 2.
		     zsb s;
		     ZSB_new(&s, m, 1, 0);
	     }},
	    {"ZSB_bcat", "len >= 0",
	     [](char *, const char *) { ZSB_bcat(ZSB_new(nullptr, nullptr, 0, 1), "x", -1); }},
	    {"ZSB_cat", "str != ((void *)0)",
	     [](char *, const char *t) { ZSB_cat(ZSB_new(nullptr, nullptr, 0, 1), t); }},
	    {"ZSB_vprintf", "fmt != ((void *)0)",
	     [](char *, const char *t) { ZSB_printf(ZSB_new(nullptr, nullptr, 0, 1), t, 1); }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.cond);
		EXPECT_EXIT(
		    {
			    errno = 0;
			    c.call(mem, no_text);
		    },
		    ::testing::KilledBySignal(SIGABRT), AssertReport(c.func, "zsb.cc", c.cond));
	}
}

}  // namespace
