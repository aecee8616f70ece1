// Failures of the cookie functions: exhausted workspace at each step, expressions that
// do not compile, a task without a request head, texts that would break the header, and
// broken records, which end the process.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "cookie_fixture.h"

namespace {

using cookie_test::Cookies;
using cookie_test::Mod;
using Pairs = std::vector<std::string>;

// ---- workspace ----

struct NeutralRow {
	const char *function;
	std::function<std::string(Cookies &)> call;  // its result as text ("" for VOID)
	// What the lambda must return after a failed call: the default passed in for get and
	// get_regex, 0 for count, and an empty text for the rest, which for VOID functions comes from
	// the lambda itself.
	const char *neutral;
};

// The arguments in each row are valid ones, so a failure can come from the missing workspace and
// not from a refused text or a bad expression. A new module function needs a row here to be
// covered by the test below.
const std::vector<NeutralRow> &AllFunctions()
{
	static const std::vector<NeutralRow> rows = {
	    {"get", [](Cookies &c) { return c.Get("a", "dflt"); }, "dflt"},
	    {"get_regex", [](Cookies &c) { return c.GetRegex(1, "a", "dflt"); }, "dflt"},
	    {"add",
	     [](Cookies &c) {
		     c.Add("a", "1");
		     return std::string();
	     },
	     ""},
	    {"delete",
	     [](Cookies &c) {
		     c.Delete("a");
		     return std::string();
	     },
	     ""},
	    {"delete_regex",
	     [](Cookies &c) {
		     c.DeleteRegex(1, "a");
		     return std::string();
	     },
	     ""},
	    {"keep",
	     [](Cookies &c) {
		     c.Keep("a");
		     return std::string();
	     },
	     ""},
	    {"keep_regex",
	     [](Cookies &c) {
		     c.KeepRegex(1, "a");
		     return std::string();
	     },
	     ""},
	    {"remove_deleted",
	     [](Cookies &c) {
		     c.RemoveDeleted("a");
		     return std::string();
	     },
	     ""},
	    {"remove_deleted_regex",
	     [](Cookies &c) {
		     c.RemoveDeletedRegex(1, "a");
		     return std::string();
	     },
	     ""},
	    {"remove_duplicate",
	     [](Cookies &c) {
		     c.RemoveDuplicate("a", false);
		     return std::string();
	     },
	     ""},
	    {"remove_all_duplicates",
	     [](Cookies &c) {
		     c.RemoveAllDuplicates(false);
		     return std::string();
	     },
	     ""},
	    {"count", [](Cookies &c) { return std::to_string(c.Count()); }, "0"},
	    {"write",
	     [](Cookies &c) {
		     c.Write();
		     return std::string();
	     },
	     ""},
	    {"as_string", [](Cookies &c) { return c.AsString(); }, ""},
	    {"parse",
	     [](Cookies &c) {
		     c.Parse("a=1");
		     return std::string();
	     },
	     ""},
	    {"reset",
	     [](Cookies &c) {
		     c.Reset();
		     return std::string();
	     },
	     ""},
	    {"regsub",
	     [](Cookies &c) {
		     c.Regsub(1, "a", false, "1", "2");
		     return std::string();
	     },
	     ""},
	};
	return rows;
}

TEST(CookieWorkspace, NoRoomForTheContainerFailsEveryFunction)
{
	for (const auto &row : AllFunctions()) {
		Cookies c;
		c.Header("a=1");
		// No module function has run yet at this point, so the container still has to be made and
		// the call under test meets that step with nothing left.
		c.task().WsLeave(0);
		EXPECT_EQ(row.call(c), row.neutral) << row.function;
		EXPECT_STREQ(c.last_failure(), "cookieovra.container_init(): Out of workspace")
		    << row.function;
		EXPECT_EQ(c.head().Lines(), (Pairs{"Cookie: a=1"})) << row.function;
	}
}

// Every amount of free workspace from none to plenty: each step's message shows up at
// some amount, and the function returns its neutral value whenever the task failed.
TEST(CookieWorkspace, EachStepRunsOutInTurn)
{
	struct Row {
		const char *what;
		std::function<std::string(Cookies &)> call;
		std::string success;
		// The exact set of first failures over the whole sweep, so a step that never runs out and
		// an unexpected message both break the test.
		std::set<std::string> messages;
	} rows[] = {
	    {"as_string",
	     [](Cookies &c) { return c.AsString(); },
	     "a=1; bb=22",
	     {"cookieovra.container_init(): Out of workspace",
	      "cookieovra.cookie_init(): Out of workspace", "cookieovra.parse(): Out of workspace",
	      "cookieovra.cookie_pair_init(): Out of workspace",
	      "cookieovra.cookie_string(): Out of workspace"}},
	    {"write",
	     [](Cookies &c) {
		     c.Write();
		     return c.head().Lines().empty() ? std::string() : c.head().Lines()[0];
	     },
	     "Cookie: a=1; bb=22",
	     {"cookieovra.container_init(): Out of workspace",
	      "cookieovra.cookie_init(): Out of workspace", "cookieovra.parse(): Out of workspace",
	      "cookieovra.cookie_pair_init(): Out of workspace",
	      "cookieovra.cookie_string(): Out of workspace"}},
	    {"add",
	     [](Cookies &c) {
		     c.Add("x", "y", true, false);
		     return c.Current().empty() ? std::string() : c.Current()[0];
	     },
	     "x=y",
	     {"cookieovra.container_init(): Out of workspace",
	      "cookieovra.cookie_init(): Out of workspace", "cookieovra.parse(): Out of workspace",
	      "cookieovra.cookie_pair_init(): Out of workspace"}},
	    {"regsub",
	     [](Cookies &c) {
		     // Only bb matches the name expression b. The first 2 of its value 22 is replaced by
		     // six copies of the match and the second 2 stays, which makes seven.
		     c.Regsub(1, "b", false, "2", "\\0\\0\\0\\0\\0\\0");
		     return c.Current().size() < 2 ? std::string() : c.Current()[1];
	     },
	     "bb=2222222",
	     {"cookieovra.container_init(): Out of workspace",
	      "cookieovra.cookie_init(): Out of workspace", "cookieovra.parse(): Out of workspace",
	      "cookieovra.cookie_pair_init(): Out of workspace",
	      "cookieovra.regsub(): Out of workspace"}},
	};
	for (const auto &r : rows) {
		std::set<std::string> seen;
		bool succeeded = false;
		// One byte more each round, with a fresh task, so no narrow range in which just one step
		// fails is jumped over. The first amount that is enough ends the sweep; 512 is the bound
		// in case none is.
		for (unsigned left = 0; left < 512 && !succeeded; left++) {
			Cookies c;
			c.Header("a=1; bb=22");
			c.task().WsLeave(left);
			const std::string result = r.call(c);
			if (!c.task().failed()) {
				EXPECT_EQ(result, r.success) << r.what << " with " << left;
				succeeded = true;
				continue;
			}
			// A parse that ran out keeps its first pairs, and the function goes on
			// with them: a second failure may follow the first.
			seen.insert(c.task().failures()[0]);
			const bool unserialised = c.task().failures().back() ==
						  "cookieovra.cookie_string(): Out of workspace";
			if (std::string(r.what) == "as_string" && unserialised) {
				EXPECT_EQ(result, "") << left;
			}
			if (std::string(r.what) == "write" && unserialised) {
				// write must not drop the old line before the new text exists; otherwise the
				// request would lose its cookies.
				EXPECT_EQ(c.head().Lines(), (Pairs{"Cookie: a=1; bb=22"})) << left;
			}
			// Both pairs have to be parsed for this check; with less workspace bb may be absent.
			// The pair must keep its old value instead of a half-made one.
			if (std::string(r.what) == "regsub" && c.Current().size() == 2) {
				EXPECT_EQ(c.Current()[1], "bb=22") << "the pair stays, " << left;
			}
		}
		EXPECT_TRUE(succeeded) << r.what;
		EXPECT_EQ(seen, r.messages) << r.what;
	}
}

TEST(CookieWorkspace, AParseThatRunsOutKeepsThePairsSoFar)
{
	bool partial = false;
	for (unsigned left = 0; left < 512; left++) {
		Cookies c;
		c.Header("a=1; b=2; c=3; d=4");
		// Count makes the container and reads the header, and Reset empties the list, both before
		// the workspace is cut. What remains is then spent on the parsed text, and none of a to d
		// can turn up in the result.
		c.Count();
		c.Reset();
		c.task().WsLeave(left);
		c.Parse("p=1; q=2; r=3");
		const Pairs pairs = c.Current();
		if (!c.task().failed()) {
			EXPECT_EQ(pairs, (Pairs{"p=1", "q=2", "r=3"}));
			break;
		}
		EXPECT_LE(pairs.size(), 2U);
		if (!pairs.empty()) {
			partial = true;
			EXPECT_EQ(pairs[0], "p=1");
			EXPECT_STREQ(c.last_failure(),
				     "cookieovra.cookie_pair_init(): Out of workspace");
		}
	}
	EXPECT_TRUE(partial);
}

// ---- expressions ----

TEST(CookieRegex, ExpressionsThatDoNotCompile)
{
	struct Row {
		const char *function;
		const char *regex;
		// Takes the expression as an argument so the row can also show it in messages. VOID
		// functions return d themselves, which lets one comparison serve all rows.
		std::function<std::string(Cookies &, const char *)> call;
		const char *failure;  // "" for none
		const char *text;     // as_string afterwards
	} rows[] = {
	    {"get_regex", nullptr,
	     [](Cookies &c, const char *re) { return c.GetRegex(1, re, "d"); },
	     "cookieovra bad regex: '(null)'", "a=1; b=2"},
	    {"get_regex", "", [](Cookies &c, const char *re) { return c.GetRegex(1, re, "d"); },
	     "cookieovra bad regex: ''", "a=1; b=2"},
	    {"get_regex", "(", [](Cookies &c, const char *re) { return c.GetRegex(1, re, "d"); },
	     "cookieovra bad regex: '('", "a=1; b=2"},
	    {"delete_regex", nullptr,
	     [](Cookies &c, const char *re) {
		     c.DeleteRegex(1, re);
		     return std::string("d");
	     },
	     "cookieovra bad regex: '(null)'", "a=1; b=2"},
	    {"delete_regex", "[",
	     [](Cookies &c, const char *re) {
		     c.DeleteRegex(1, re);
		     return std::string("d");
	     },
	     "cookieovra bad regex: '['", "a=1; b=2"},
	    {"remove_deleted_regex", "",
	     [](Cookies &c, const char *re) {
		     // Nothing has been deleted in this task, yet the failure is expected: the expression
		     // is checked even when the deleted queue is empty.
		     c.RemoveDeletedRegex(1, re);
		     return std::string("d");
	     },
	     "cookieovra bad regex: ''", "a=1; b=2"},
	    {"remove_deleted_regex", "a)",
	     [](Cookies &c, const char *re) {
		     c.RemoveDeletedRegex(1, re);
		     return std::string("d");
	     },
	     "cookieovra bad regex: 'a)'", "a=1; b=2"},
	    // keep mode is set before the expression is looked at
	    {"keep_regex", nullptr,
	     [](Cookies &c, const char *re) {
		     // A NULL or empty expression is no failure for keep_regex, but keep mode is on with
		     // no pair marked, so as_string gives an empty text instead of a=1; b=2.
		     c.KeepRegex(1, re);
		     return std::string("d");
	     },
	     "", ""},
	    {"keep_regex", "",
	     [](Cookies &c, const char *re) {
		     c.KeepRegex(1, re);
		     return std::string("d");
	     },
	     "", ""},
	    {"keep_regex", "(",
	     [](Cookies &c, const char *re) {
		     c.KeepRegex(1, re);
		     return std::string("d");
	     },
	     "cookieovra bad regex: '('", ""},
	    {"regsub name", nullptr,
	     [](Cookies &c, const char *re) {
		     // regsub takes a NULL name expression, like the empty pattern further down, as
		     // nothing to do: no failure and no change.
		     c.Regsub(1, re, false, "1", "x");
		     return std::string("d");
	     },
	     "", "a=1; b=2"},
	    {"regsub name", "(",
	     [](Cookies &c, const char *re) {
		     c.Regsub(1, re, false, "1", "x");
		     return std::string("d");
	     },
	     "cookieovra bad regex: '('", "a=1; b=2"},
	    {"regsub pattern", "",
	     [](Cookies &c, const char *re) {
		     c.Regsub(1, "a", false, re, "x");
		     return std::string("d");
	     },
	     "", "a=1; b=2"},
	    {"regsub pattern", "*",
	     [](Cookies &c, const char *re) {
		     c.Regsub(1, "a", false, re, "x");
		     return std::string("d");
	     },
	     "cookieovra bad regex: '*'", "a=1; b=2"},
	};
	for (const auto &r : rows) {
		Cookies c;
		c.Header("a=1; b=2");
		const std::string shown = std::string(r.function) + " " + Cookies::Text(r.regex);
		EXPECT_EQ(r.call(c, r.regex), "d") << shown;
		EXPECT_STREQ(c.last_failure(), r.failure) << shown;
		EXPECT_EQ(c.AsString(), r.text) << shown;
	}
}

TEST(CookieRegex, AFailedSiteIsTriedAgainAndTheFirstCompiledWins)
{
	// Shared by all the tasks below, so call site 1 keeps its record from one task to the next.
	zt::host::Program program;
	for (int i = 0; i < 3; i++) {
		Cookies c(ZCL_MET_RECV, zt::host::Task::kDefaultWorkspace, &program);
		c.Header("a=1; b=2");
		// A failed compile leaves nothing behind in the site, so the same message has to come back
		// in each of the three tasks.
		EXPECT_EQ(c.GetRegex(1, "(", "d"), "d");
		EXPECT_STREQ(c.last_failure(), "cookieovra bad regex: '('");
	}
	// ^b$ compiles first and stays with the site. From then on ^a$ still finds b and returns 2
	// rather than 1, and ( raises no failure because it is not compiled at all.
	for (const char *regex : {"^b$", "^a$", "(", ""}) {
		Cookies c(ZCL_MET_RECV, zt::host::Task::kDefaultWorkspace, &program);
		c.Header("a=1; b=2");
		const bool empty = regex[0] == '\0';
		// A NULL or empty expression never reaches the site's record.
		EXPECT_EQ(c.GetRegex(1, regex, "d"), empty ? "d" : "2") << regex;
		EXPECT_EQ(c.task().failed(), empty) << regex;
	}
}

// ---- request heads ----

TEST(CookieContext, ATaskWithoutRequestHeadFails)
{
	Cookies c(ZCL_MET_INIT);
	EXPECT_EQ(c.Get("a", "d"), "d");
	EXPECT_EQ(c.task().failures(), (Pairs{"Invalid req/bereq context"}));
	// The empty list stays: later calls see no cookies, write still has nowhere to go.
	EXPECT_EQ(c.Count(), 0);
	c.Add("x", "1");
	EXPECT_EQ(c.AsString(), "x=1");
	EXPECT_EQ(c.task().failures().size(), 1U);
	c.Write();
	EXPECT_EQ(c.task().failures(),
		  (Pairs{"Invalid req/bereq context", "Invalid req/bereq context"}));

	// When write is the first call, reading and writing both lack a head, but one failure is
	// reported, not two.
	Cookies w(ZCL_MET_INIT);
	w.Write();
	EXPECT_EQ(w.task().failures(), (Pairs{"Invalid req/bereq context"}));
}

// ---- texts that would break the header ----

struct InvalidRow {
	const char *what;
	std::function<void(Cookies &)> call;
	// The expected message, or in TextsThatStayOneHeaderAreTaken the text as_string should give.
	const char *failure;
};

TEST(CookieInvalid, TextsThatWouldBreakTheHeaderChangeNothing)
{
	const InvalidRow rows[] = {
	    {"add CRLF in value", [](Cookies &c) { c.Add("x", "1\r\nX-Injected: y"); },
	     "cookieovra.add(): invalid character in value"},
	    {"add LF in value", [](Cookies &c) { c.Add("a", "1\n"); },
	     "cookieovra.add(): invalid character in value"},
	    {"add CR in name", [](Cookies &c) { c.Add("a\r", "1"); },
	     "cookieovra.add(): invalid character in name"},
	    {"add ';' in value", [](Cookies &c) { c.Add("a", "1; admin=1"); },
	     "cookieovra.add(): invalid character in value"},
	    {"add ';' in name", [](Cookies &c) { c.Add("admin=1;a", "1"); },
	     "cookieovra.add(): invalid character in name"},
	    {"add '=' in name", [](Cookies &c) { c.Add("a=b", "1"); },
	     "cookieovra.add(): invalid character in name"},
	    {"add DEL in value", [](Cookies &c) { c.Add("a", "\x7f"); },
	     "cookieovra.add(): invalid character in value"},
	    {"add 0x01 in name",
	     [](Cookies &c) {
		     // The literal is split because a hex escape takes as many hex digits as follow: \x01a
		     // would be the one byte 0x1A.
		     c.Add("\x01"
			   "a",
			   "1");
	     },
	     "cookieovra.add(): invalid character in name"},
	    {"add 0x1F in value", [](Cookies &c) { c.Add("a", "\x1f"); },
	     "cookieovra.add(): invalid character in value"},
	    {"parse CRLF", [](Cookies &c) { c.Parse("p=1\r\nX-Injected: y"); },
	     "cookieovra.parse(): invalid character in text"},
	    {"parse LF", [](Cookies &c) { c.Parse("p=1;\nq=2"); },
	     "cookieovra.parse(): invalid character in text"},
	    {"regsub value with CRLF",
	     [](Cookies &c) { c.Regsub(1, "b", false, "2", "2\r\nX: y"); },
	     "cookieovra.regsub(): invalid character in value"},
	    {"regsub value with ';'", [](Cookies &c) { c.Regsub(1, ".", false, "$", ";admin=1"); },
	     "cookieovra.regsub(): invalid character in value"},
	    {"regsub name with '='", [](Cookies &c) { c.Regsub(1, "b", true, "b", "b=x"); },
	     "cookieovra.regsub(): invalid character in name"},
	    {"regsub name with ';'", [](Cookies &c) { c.Regsub(1, "k", true, "k", "k;"); },
	     "cookieovra.regsub(): invalid character in name"},
	    {"regsub value to CR", [](Cookies &c) { c.Regsub(1, ".", false, "^2$", "\r"); },
	     "cookieovra.regsub(): invalid character in value"},
	};
	for (const auto &r : rows) {
		Cookies c;
		c.Header("a=1; b=2");
		// Together with the Delete this leaves k=v and b=2 in the current queue and a=1 in the
		// deleted one, so a refused call that touched either would show.
		c.Add("k", "v", true, false);
		c.Delete("a");
		const Pairs current = c.Current(), deleted = c.Deleted();
		r.call(c);
		EXPECT_EQ(c.task().failures(), (Pairs{r.failure})) << r.what;
		EXPECT_EQ(c.Current(), current) << r.what;
		EXPECT_EQ(c.Deleted(), deleted) << r.what;
		c.Write();
		EXPECT_EQ(c.head().Lines(), (Pairs{"Cookie: k=v; b=2"})) << r.what;
	}
}

// The first pair would take the substitution; the second, which carries a control byte
// from the client's header, would not: neither changes.
TEST(CookieInvalid, ARegsubRefusedOnALaterPairLeavesTheEarlierOnes)
{
	Cookies c;
	c.Header("k=v; b=2\x01");
	// The value v would become xv, and 2 followed by 0x01 would become x2 with the same byte.
	// Reading that byte from the header raised no failure, so it is met only here, and the results
	// for all pairs have to be checked before the first is stored.
	c.Regsub(1, ".", false, "^", "x");
	EXPECT_EQ(c.task().failures(), (Pairs{"cookieovra.regsub(): invalid character in value"}));
	EXPECT_EQ(c.Current(), (Pairs{"k=v", "b=2\x01"}));
	// Another site, since the first expression compiled at a site stays in use there and the dot
	// would match b too. With k alone matched, the bad byte in b does not stand in the way.
	c.Regsub(2, "k", false, "^", "x");
	EXPECT_EQ(c.Current(), (Pairs{"k=xv", "b=2\x01"}));
}

TEST(CookieInvalid, TextsThatStayOneHeaderAreTaken)
{
	// parse replaces the header's a=1 and drops the tabs before names, while add keeps tab and
	// blank inside a value. In the last row the value 1 becomes ==, which after the name and its =
	// reads a===.
	const InvalidRow rows[] = {
	    {"'=' in value", [](Cookies &c) { c.Add("x", "a=b=="); }, "x=a=b==; a=1"},
	    {"tab and blanks", [](Cookies &c) { c.Add("x y", "\t1 "); }, "x y=\t1 ; a=1"},
	    {"bytes above 0x7F", [](Cookies &c) { c.Add("x", "\xc3\xa9"); }, "x=\xc3\xa9; a=1"},
	    {"parse with tabs", [](Cookies &c) { c.Parse("\tp=1;\tq=2"); }, "p=1; q=2"},
	    {"regsub value to '='", [](Cookies &c) { c.Regsub(1, "a", false, "1", "=="); }, "a==="},
	};
	for (const auto &r : rows) {
		Cookies c;
		c.Header("a=1");
		r.call(c);
		EXPECT_FALSE(c.task().failed()) << r.what << ": " << c.last_failure();
		EXPECT_EQ(c.AsString(), r.failure) << r.what;
	}
}

// Long texts are checked many bytes at a time: a refused byte is found wherever it sits,
// in a run of whole blocks, in a lone block or in the tail, and a long clean text passes.
TEST(CookieInvalid, LongTextsAreCheckedAtEveryPosition)
{
	// Neither 100 nor 70 is a multiple of 8, 16, 32 or 64, so blocks of such a size leave some
	// bytes for the tail: with 16, 100 leaves 4 and 70 leaves 6.
	const std::string clean_text(100, 'a'), clean_name(70, 'n');
	for (size_t at = 0; at < clean_text.size(); at++)
		for (const char bad : {'\n', '\x01', '\x7f'}) {
			std::string text = clean_text;
			text[at] = bad;
			Cookies c;
			c.Parse(text.c_str());
			EXPECT_STREQ(c.last_failure(),
				     "cookieovra.parse(): invalid character in text")
			    << at << " " << static_cast<int>(bad);
		}
	for (size_t at = 0; at < clean_name.size(); at++)
		for (const char bad : {'=', ';', '\r'}) {
			std::string name = clean_name;
			name[at] = bad;
			Cookies c;
			c.Add(name.c_str(), "1");
			EXPECT_STREQ(c.last_failure(),
				     "cookieovra.add(): invalid character in name")
			    << at << " " << static_cast<int>(bad);
		}
	// A tab is a control byte that is allowed, and = is allowed inside a value, so neither may be
	// refused in a long text. p, q and the added name make the count of 3.
	std::string text = "p=" + clean_text + "\t;q=" + clean_text + "==" + clean_text;
	Cookies c;
	c.Parse(text.c_str());
	c.Add((clean_name + "\t").c_str(), "1");
	EXPECT_FALSE(c.task().failed()) << c.last_failure();
	EXPECT_EQ(c.Count(), 3);
}

// ---- broken records end the process ----

class CookieDeath : public ::testing::Test {
protected:
	// In this style the child process starts the test binary afresh and runs up to the death
	// statement, instead of going on from a plain fork, which matters if other threads exist.
	void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(CookieDeath, BrokenContextsSlotsAndRecords)
{
	// Each statement runs in a child process, so the damage it does stays out of the test itself.
	// The second argument is a pattern that the child's error output must match, which pins the
	// check that ended it.
	EXPECT_DEATH(CO_FN(count)(nullptr, nullptr), "ctx");
	EXPECT_DEATH(
	    {
		    Cookies c;
		    struct zrt_ctx copy = *c.ctx();
		    copy.magic = 0;
		    CO_FN(count)(&copy, c.slot());
	    },
	    "0x6BB8F0DB");
	EXPECT_DEATH(
	    {
		    Cookies c;
		    CO_FN(count)(c.ctx(), nullptr);
	    },
	    "priv_task");
	EXPECT_DEATH(
	    {
		    Cookies c;
		    static uint32_t other = 0x12345678;
		    c.slot()->priv = &other;
		    CO_FN(count)(c.ctx(), c.slot());
	    },
	    "0x36A590FC");
	// Count comes first because the container and its list are made by a module call; without it
	// there would be no list whose magic could be changed.
	EXPECT_DEATH(
	    {
		    Cookies c;
		    c.Header("a=1");
		    c.Count();
		    static_cast<co_container *>(c.slot()->priv)->cookies->magic = 1;
		    c.Count();
	    },
	    "0x71389C73");
	EXPECT_DEATH(
	    {
		    Cookies c;
		    c.Header("a=1");
		    c.Count();
		    TAILQ_FIRST(&static_cast<co_container *>(c.slot()->priv)->cookies->cookies)
			->magic = 0;
		    c.Get("a");
	    },
	    "0x494037A6");
	// One pair is queued while the counter says 5, and Reset has to find the two in disagreement.
	EXPECT_DEATH(
	    {
		    Cookies c;
		    c.Header("a=1");
		    c.Count();
		    static_cast<co_container *>(c.slot()->priv)->cookies->cookies_len = 5;
		    c.Reset();
	    },
	    "cookies_len");
	// Both spellings are accepted, as the number may be printed with or without its leading zero.
	EXPECT_DEATH(
	    {
		    Cookies c;
		    static uint32_t other = 0x12345678;
		    c.site(1)->priv = &other;
		    c.GetRegex(1, "a");
	    },
	    "0x594E8C9|0x0594E8C9");
}

}  // namespace
