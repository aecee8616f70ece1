// Message targets, subjects and the reporting call.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "dux4/dux4l_conf.h"
#include "dux4/dux4l_msg.h"
#include "dux4driver.h"

namespace {

// Tests compare this global count before and after a call, since earlier tests may already have
// raised it.
int Errors()
{
	return __atomic_load_n(&DUX4L_msg_errors, __ATOMIC_RELAXED);
}

// A FILE target over memory, read back as one string.
class FileTarget {
public:
	// The initialisers run in the order in which the members are declared: the buffer fields
	// first, then the stream that receives their addresses, then the target that needs the stream.
	FileTarget() : f_(open_memstream(&buf_, &len_)), target_(DUX4L_msgtarget_file(f_)) {}
	~FileTarget()
	{
		// The stream must be closed before its buffer is freed, because closing still writes to
		// it. Freeing the memory of open_memstream is left to the caller.
		fclose(f_);
		free(buf_);
	}
	const dux4l_msgtarget *target() const { return &target_; }
	std::string text()
	{
		// `buf_` and `len_` are up to date only after a flush or close.
		fflush(f_);
		return std::string(buf_, len_);
	}

private:
	// Keep these two above `f_`. Declared after it, their initialisers would overwrite what
	// open_memstream had already stored.
	char *buf_ = nullptr;
	size_t len_ = 0;
	FILE *f_;
	dux4l_msgtarget target_;
};

// Changes the global quiet level for one scope. The destructor restores it even when a failed
// ASSERT leaves the test early, so later tests are not affected.
class QuietLevel {
public:
	explicit QuietLevel(int level) : saved_(DUX4L_msg_quiet) { DUX4L_msg_quiet = level; }
	~QuietLevel() { DUX4L_msg_quiet = saved_; }

private:
	int saved_;
};

// Sends one message of each type in a fixed order; the expected texts and the count of exactly one
// error depend on it.
void EmitAllLevels(const dux4l_msgtarget *target)
{
	dux4l_msg ctx = DUX4L_msgsubject_static(target, "lbl");
	DUX4L_msg(&ctx, MSG_PROGRESS, "progress %d", 1);
	DUX4L_msg(&ctx, MSG_WARN, "warn %d", 2);
	DUX4L_msg(&ctx, MSG_ERR, "err %d", 3);
	DUX4L_msg(&ctx, MSG_PRINT, "print %d", 4);
}

// Even an error leaves the counter alone when the target is the null target itself.
TEST(Dux4Msg, NullTargetFormatsAndCountsNothing)
{
	int before = Errors();
	dux4l_msg ctx = DUX4L_msgsubject_static(&DUX4L_msg_null, "x");
	DUX4L_msg(&ctx, MSG_ERR, "lost %s", "error");
	EXPECT_EQ(Errors(), before);
}

TEST(Dux4Msg, ErrorsAreCountedForTargetsWithOutput)
{
	dux4test::MessageLog log;
	int before = Errors();
	EmitAllLevels(log.target());
	EXPECT_EQ(Errors(), before + 1);
}

struct QuietCase {
	int quiet;
	const char *expected;
};

class Dux4MsgFileQuiet : public ::testing::TestWithParam<QuietCase> {};

// The three prefixes are padded to nine characters so that labels line up; a print has none. Level
// 1 hides progress, level 2 hides warnings as well, and errors and prints still appear at 5.
TEST_P(Dux4MsgFileQuiet, PrefixesAreNineWideAndQuietHidesLevels)
{
	QuietLevel q(GetParam().quiet);
	FileTarget file;
	EmitAllLevels(file.target());
	EXPECT_EQ(file.text(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Levels, Dux4MsgFileQuiet,
			 ::testing::Values(QuietCase{0, "Info:    [lbl] progress 1\n"
							"Warning: [lbl] warn 2\n"
							"Error:   [lbl] err 3\n"
							"[lbl] print 4\n"},
					   QuietCase{1, "Warning: [lbl] warn 2\n"
							"Error:   [lbl] err 3\n"
							"[lbl] print 4\n"},
					   QuietCase{2, "Error:   [lbl] err 3\n"
							"[lbl] print 4\n"},
					   QuietCase{5, "Error:   [lbl] err 3\n"
							"[lbl] print 4\n"}));

TEST(Dux4Msg, EmptyOrMissingStaticLabelGivesNoBrackets)
{
	FileTarget file;
	dux4l_msg empty = DUX4L_msgsubject_static(file.target(), "");
	dux4l_msg none = DUX4L_msgsubject_static(file.target(), nullptr);
	DUX4L_msg(&empty, MSG_ERR, "a");
	DUX4L_msg(&none, MSG_WARN, "b");
	EXPECT_EQ(file.text(), "Error:   a\nWarning: b\n");

	dux4test::MessageLog log;
	dux4l_msg ctx = DUX4L_msgsubject_static(log.target(), "");
	DUX4L_msg(&ctx, MSG_PRINT, "c");
	ASSERT_EQ(log.size(), 1u);
	// An empty label reaches the target as no label at all, not as an empty text.
	EXPECT_FALSE(log.last().has_label);
}

// The expected text is three messages run together: "Warning: [l] w", "Error: [l] e" and "[l] p".
// Unlike in a file, the prefix is not padded and progress gets none.
TEST(Dux4Msg, StringBufferTargetAppendsWithoutNewline)
{
	zsb sb;
	ASSERT_NE(ZSB_new(&sb, nullptr, 0, ZSB_GROWABLE), nullptr);
	dux4l_msgtarget target = DUX4L_msgtarget_zsb(&sb);
	dux4l_msg ctx = DUX4L_msgsubject_static(&target, "l");
	{
		// With a file target, this level would drop the warning and the progress message.
		QuietLevel q(2);  // not consulted by this target
		DUX4L_msg(&ctx, MSG_WARN, "w");
		DUX4L_msg(&ctx, MSG_ERR, "e");
		DUX4L_msg(&ctx, MSG_PROGRESS, "p");
	}
	ASSERT_EQ(ZSB_finish(&sb), 0);
	EXPECT_STREQ(ZSB_data(&sb), "Warning: [l] wError: [l] e[l] p");
	ZSB_delete(&sb);
}

TEST(Dux4Msg, LongTextsAndLabelsArriveWholeAndErrnoIsKept)
{
	// The label and the message are formatted on the stack up to 63 and 127 characters;
	// one more moves them to the heap. Both sides of each edge, and far past it.
	const struct {
		size_t label, text;
	} cases[] = {{63, 127}, {64, 128}, {63, 128}, {64, 127}, {300, 1000}};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.label) + "/" + std::to_string(c.text));
		dux4test::MessageLog log;
		std::string label(c.label, 'L');
		std::string text(c.text, 't');
		dux4l_msg ctx = DUX4L_msgsubject_static(log.target(), label.c_str());
		// Set directly before the call so that any change made by formatting, allocation or output
		// is noticed.
		errno = EBADF;
		DUX4L_msg(&ctx, MSG_ERR, "%s", text.c_str());
		EXPECT_EQ(errno, EBADF);
		EXPECT_EQ(log.last().label, label);
		EXPECT_EQ(log.last().text, text);
	}
}

// The recorder holds the type, label and text of the latest message only, while the target behind
// it receives both messages sent before the reset.
TEST(Dux4Msg, RecorderKeepsTheLastMessageAndForwards)
{
	dux4test::MessageLog forward;
	dux4l_msglast *last = DUX4L_msglast(forward.target());
	dux4l_msgtarget target = DUX4L_msglast_target(last);
	dux4l_msg labelled = DUX4L_msgsubject_static(&target, "first");
	dux4l_msg bare = DUX4L_msgsubject_static(&target, nullptr);

	// The type reported before any message has arrived.
	EXPECT_EQ(last->last_type, MSG_PRINT);
	DUX4L_msg(&labelled, MSG_WARN, "one");
	DUX4L_msg(&bare, MSG_ERR, "two");
	EXPECT_EQ(last->last_type, MSG_ERR);
	// The second message has no label, so the "first" of the previous message must be gone rather
	// than left over.
	EXPECT_EQ(last->last_label, nullptr);
	EXPECT_STREQ(last->last_msg, "two");
	ASSERT_EQ(forward.size(), 2u);
	EXPECT_EQ(forward.lines(MSG_WARN), std::vector<std::string>{"[first] one"});

	DUX4L_msg(&labelled, MSG_PROGRESS, "three");
	EXPECT_STREQ(last->last_label, "first");
	DUX4L_msglast_reset(last);
	EXPECT_EQ(last->last_label, nullptr);
	EXPECT_EQ(last->last_msg, nullptr);
	// A reset clears the label and the text but leaves the type of the last message in place.
	EXPECT_EQ(last->last_type, MSG_PROGRESS);

	// Takes the address of the pointer and sets it to null. `target` and the subjects built on it
	// must not be used afterwards.
	DUX4L_msglast_destroy(&last);
	EXPECT_EQ(last, nullptr);
}

TEST(Dux4Msg, SilentRecorderInFrontOfTheNullTarget)
{
	dux4l_msglast *last = DUX4L_msglast(&DUX4L_msg_null);
	dux4l_msgtarget target = DUX4L_msglast_target(last);
	dux4l_msg ctx = DUX4L_msgsubject_static(&target, "s");
	int before = Errors();
	DUX4L_msg(&ctx, MSG_ERR, "reason");
	EXPECT_STREQ(last->last_msg, "reason");
	// The recorder has an output callback, so the error counts.
	EXPECT_EQ(Errors(), before + 1);
	DUX4L_msglast_destroy(&last);
}

TEST(Dux4MsgDeath, DestroyingNoRecorderIsAnAssertion)
{
	dux4l_msglast *last = nullptr;
	// The statement runs in a child process, and the text is matched against what that process
	// writes to its error output.
	EXPECT_DEATH(DUX4L_msglast_destroy(&last), "Assert error in DUX4L_msglast_destroy");
}

TEST(Dux4Msg, ConfigurationLabelsReadTheObjectAtMessageTime)
{
	dux4test::MessageLog log;
	dux4l_conf_env *env = DUX4L_conf_env();
	dux4l_conf_book *book = DUX4L_conf_book(env);
	dux4l_conf_store *store = DUX4L_conf_store(book);

	// The subjects are created once, before any id is set, and used again after the sets. The
	// changed labels below prove that the names are looked up for each message.
	dux4l_msg env_ctx = DUX4L_conf_env_msg(log.target(), env);
	dux4l_msg book_ctx = DUX4L_conf_book_msg(log.target(), book);
	dux4l_msg store_ctx = DUX4L_conf_store_msg(log.target(), store);

	// Nothing set yet: neither id nor file name reaches "%s" as NULL.
	DUX4L_msg(&book_ctx, MSG_PRINT, "b");
	DUX4L_msg(&store_ctx, MSG_PRINT, "s");
	ASSERT_EQ(DUX4L_conf_book_set(log.target(), book, "id", "bk"), nullptr);
	ASSERT_EQ(DUX4L_conf_book_set(log.target(), book, "filename", "/d/book"), nullptr);
	// The store's filename stays unset, so its second label mixes a real id with "<undefined>".
	ASSERT_EQ(DUX4L_conf_store_set(log.target(), store, "id", "st"), nullptr);
	DUX4L_msg(&env_ctx, MSG_PRINT, "e");
	DUX4L_msg(&book_ctx, MSG_PRINT, "b");
	DUX4L_msg(&store_ctx, MSG_PRINT, "s");

	// The expected vector stands in parentheses because the preprocessor would otherwise split the
	// macro arguments at the commas between the braces.
	EXPECT_EQ(
	    log.lines(MSG_PRINT),
	    (std::vector<std::string>{"[book,\"<undefined>\",<undefined>] b",
				      "[store,\"<undefined>\",<undefined>] s", "[env] e",
				      "[book,\"bk\",/d/book] b", "[store,\"st\",<undefined>] s"}));
	DUX4L_conf_env_destroy(&env);
}

}  // namespace
