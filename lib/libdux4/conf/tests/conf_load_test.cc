// The loader over sample files. Each sample states what it expects in its leading
// comments:
//   # load-error: <text>       the load fails with exactly this one error message
//   # validate-error: <text>   it loads, and validation fails with this "[label] text"
//   # warning: <text>          loading warns with this "[label] text"
// A sample with neither error loads and validates without any error.
#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dux4/dux4l_conf.h"
#include "dux4driver.h"

namespace {

// What one .conf file promises about itself, read from its leading comment lines. An empty
// load_error or validate_error means that error is not expected. Each of the two holds a single
// text, so a repeated tag would replace the earlier one, while warnings add up in file order.
struct Sample {
	std::string path;
	std::string load_error, validate_error;
	std::vector<std::string> warnings;
};

// gtest finds this through argument-dependent lookup and uses it when it prints a parameter. Only
// the file name is shown, so test output does not depend on where the samples lie.
void PrintTo(const Sample &s, std::ostream *os)
{
	*os << std::filesystem::path(s.path).filename().string();
}

// Builds the parameter list while gtest registers the tests, before any test body runs. A missing
// sample directory makes directory_iterator throw rather than fail a single test.
std::vector<Sample> Samples()
{
	std::vector<Sample> out;
	for (const auto &e : std::filesystem::directory_iterator(DUX4_CONF_SAMPLES)) {
		// Files with another extension may lie in the directory without becoming tests of their
		// own.
		if (e.path().extension() != ".conf")
			continue;
		Sample s;
		s.path = e.path().string();
		std::ifstream in(s.path);
		std::string line;
		// rfind with position 0 is a prefix test. Reading stops at the first line that does not
		// start with '#', so a tag placed after a blank line or a setting has no effect.
		while (std::getline(in, line) && line.rfind("#", 0) == 0) {
			// Matches the tag literally, with one space after '#' and one after the colon, and
			// keeps the rest of the line untrimmed. With tag "warning", the line "# warning: [env]
			// x" yields "[env] x". A line that does not match leaves the target as it was.
			auto take = [&](const char *tag, std::string *to) {
				std::string t = std::string("# ") + tag + ": ";
				if (line.rfind(t, 0) == 0)
					*to = line.substr(t.size());
			};
			// Declared inside the loop so that it starts empty on each line. Otherwise a warning
			// would be pushed again for every comment line after it.
			std::string w;
			take("load-error", &s.load_error);
			take("validate-error", &s.validate_error);
			take("warning", &w);
			if (!w.empty())
				s.warnings.push_back(w);
		}
		out.push_back(s);
	}
	// Directory iteration has no specified order, so sorting keeps the order of the tests the same
	// between runs and machines.
	std::sort(out.begin(), out.end(),
		  [](const Sample &a, const Sample &b) { return a.path < b.path; });
	return out;
}

class Dux4ConfSample : public ::testing::TestWithParam<Sample> {};

// Takes a sample through the stages its tags describe. A load error ends the test early; otherwise
// the tree is validated and the outcome compared with validate_error.
TEST_P(Dux4ConfSample, LoadsOrFailsAsItSays)
{
	const Sample &s = GetParam();
	dux4test::MessageLog log;
	dux4l_conf_env *env = DUX4L_conf_file(log.target(), s.path.c_str());

	// Compared before the stages part, so a sample that fails to load must list its warnings too.
	// The whole list has to match in number and order, and a sample without warning tags must load
	// without warnings.
	EXPECT_EQ(log.lines(MSG_WARN), s.warnings);
	if (!s.load_error.empty()) {
		EXPECT_EQ(env, nullptr);
		// Warnings may come before the error, but there must be exactly one error, and the checks
		// on the last message below require it to be the final word.
		ASSERT_EQ(log.lines(MSG_ERR).size(), 1u);
		dux4test::Message m = log.last();
		EXPECT_EQ(m.type, MSG_ERR);
		// The text is compared without its label here, so the label, which carries the path as it
		// was passed in, gets its own check.
		EXPECT_EQ(m.label, "configuration," + s.path);
		EXPECT_EQ(m.text, s.load_error);
		return;
	}
	ASSERT_NE(env, nullptr) << (log.size() ? log.last().text : "");
	EXPECT_TRUE(log.lines(MSG_ERR).empty());
	// Dropped so that the checks below see only what validation reports.
	log.clear();
	int rc = DUX4L_conf_env_validate(log.target(), env);
	if (s.validate_error.empty()) {
		EXPECT_EQ(rc, 0) << (log.size() ? log.last().text : "");
	} else {
		EXPECT_EQ(rc, -1);
		// lines() gives each message as "[label] text", so a validate-error tag has to include the
		// label, unlike a load-error tag.
		EXPECT_EQ(log.lines(MSG_ERR), std::vector<std::string>{s.validate_error});
	}
	DUX4L_conf_env_destroy(&env);
}

// gtest accepts only letters, digits and underscores in a test name, so everything else becomes
// '_': "bad-id.conf" turns into "bad_id". Names must also be unique, so "a-b.conf" and "a_b.conf"
// cannot both be samples.
std::string SampleName(const ::testing::TestParamInfo<Sample> &info)
{
	std::string n = std::filesystem::path(info.param.path).stem().string();
	// The cast keeps bytes above 127 from reaching isalnum as negative values, for which its
	// behaviour is undefined.
	std::replace_if(
	    n.begin(), n.end(), [](char c) { return !isalnum((unsigned char)c); }, '_');
	return n;
}

INSTANTIATE_TEST_SUITE_P(Files, Dux4ConfSample, ::testing::ValuesIn(Samples()), SampleName);

// What a loaded tree holds, beyond "it loaded".
class Dux4ConfLoad : public ::testing::Test {
protected:
	// Stores the tree in env_ so that TearDown frees it. The pointer is overwritten without
	// freeing the previous tree, so a test that loads again after a success has to destroy env_
	// first.
	dux4l_conf_env *Load(const std::string &text)
	{
		env_ = DUX4L_conf_string(log.target(), text.c_str());
		return env_;
	}
	// Runs even when an ASSERT has left the test early. The check is needed because destroying a
	// null environment is an assertion failure, and env_ is null after a refused load.
	void TearDown() override
	{
		if (env_ != nullptr)
			DUX4L_conf_env_destroy(&env_);
	}
	dux4test::MessageLog log;
	dux4l_conf_env *env_ = nullptr;
};

// Without a categories group the loader builds the tree itself: a single root whose path is the
// empty string. default_category is then "" as well, which names that root, and this is enough for
// validation to pass.
TEST_F(Dux4ConfLoad, EmptyEnvGetsARootCategoryAndValidates)
{
	dux4l_conf_env *env = Load("env = { };");
	ASSERT_NE(env, nullptr);
	EXPECT_TRUE(TAILQ_EMPTY(&env->books));
	ASSERT_NE(env->categories, nullptr);
	EXPECT_EQ(env->n_categories, 1u);
	EXPECT_STREQ(env->categories->path, "");
	EXPECT_EQ(env->categories->weight, 1u);
	EXPECT_EQ(env->categories->n_stores, 0u);
	EXPECT_STREQ(env->default_category, "");
	EXPECT_EQ(DUX4L_conf_env_validate(log.target(), env), 0);
}

// The generated root category lists stores book by book and, within a book, in file order: x and y
// from b1, then z from b2.
TEST_F(Dux4ConfLoad, DefaultTreeListsEveryStoreInOrder)
{
	dux4l_conf_env *env = Load(R"(env = { books = (
		{ id = "b1"; stores = ( { id = "x"; }, { id = "y"; } ); },
		{ id = "b2"; stores = ( { id = "z"; } ); } ); };)");
	ASSERT_NE(env, nullptr);
	std::vector<std::string> names;
	dux4l_conf_catstore *cs;
	TAILQ_FOREACH(cs, &env->categories->stores, list)
	names.push_back(cs->storename);
	EXPECT_EQ(names, (std::vector<std::string>{"x", "y", "z"}));
	dux4l_conf_book *b2 = TAILQ_LAST(&env->books, dux4l_conf_booklist);
	// A store's full id is the id of its book, a dot and its own id.
	EXPECT_STREQ(TAILQ_FIRST(&b2->stores)->fullid, "b2.z");
}

// 1073741824 is 2^30, the same as "1G", and still fits a plain integer literal. libconfig keeps
// slot_reserve and Slot_Reserve as two members, but both reach the same parameter, so the second
// one in the file decides: 2, not 1.
TEST_F(Dux4ConfLoad, IntegerAndTextSizesAgreeAndLaterSettingsWin)
{
	dux4l_conf_env *env = Load(R"(env = { books = (
		{ id = "a"; size = 1073741824; },
		{ id = "b"; size = "1G"; },
		{ id = "c"; size = 1.5; slot_reserve = 1; Slot_Reserve = 2; } ); };)");
	ASSERT_NE(env, nullptr);
	dux4l_conf_book *a = TAILQ_FIRST(&env->books);
	dux4l_conf_book *b = TAILQ_NEXT(a, list);
	dux4l_conf_book *c = TAILQ_NEXT(b, list);
	EXPECT_EQ(a->size, 1073741824u);
	EXPECT_EQ(b->size, 1073741824u);
	EXPECT_EQ(c->size, 1u);  // "1.500000" without unit is truncated
	// The slot_reserve parameter is stored in the field liberator_goal.
	EXPECT_EQ(c->liberator_goal, 2.0);
}

// Members written as *name* are settings of the group they stand in; other members are child
// categories. A child given as a plain number, such as cold = 7, is a category with that weight.
// Indexes are handed out depth first: hot 1, hot.fast 2, hot.slow 3, cold 4, which with the root
// makes five.
TEST_F(Dux4ConfLoad, CategoriesKeepFileOrderAndTheirSettings)
{
	dux4l_conf_env *env = Load(R"(env = { categories = {
		*subdivisions* = 3; *reorder_interval* = 1;
		hot = { *memory_weight* = 5; *store_select* = "ROUND Robin";
		        fast = 1; slow = { *memory_weight* = 2; *reorder_interval* = 0.25; }; };
		cold = 7; }; };)");
	ASSERT_NE(env, nullptr);
	EXPECT_EQ(env->n_categories, 5u);
	const dux4l_conf_cat *root = env->categories;
	EXPECT_EQ(root->subs, 3u);
	EXPECT_EQ(root->reorder_interval, 1.0);
	const dux4l_conf_cat *hot = TAILQ_FIRST(&root->children);
	const dux4l_conf_cat *cold = TAILQ_NEXT(hot, list);
	EXPECT_STREQ(hot->path, "hot");
	EXPECT_EQ(hot->idx, 1u);
	EXPECT_EQ(hot->weight, 5u);
	EXPECT_EQ(hot->storeselect, DUX4L_SS_ROUNDROBIN);
	const dux4l_conf_cat *fast = TAILQ_FIRST(&hot->children);
	const dux4l_conf_cat *slow = TAILQ_NEXT(fast, list);
	EXPECT_STREQ(fast->path, "hot.fast");
	EXPECT_EQ(fast->idx, 2u);
	// No interval was given for fast. It holds -1 and does not take over the root's 1.0.
	EXPECT_EQ(fast->reorder_interval, -1.0);
	EXPECT_STREQ(slow->path, "hot.slow");
	EXPECT_EQ(slow->idx, 3u);
	EXPECT_EQ(slow->reorder_interval, 0.25);
	EXPECT_EQ(slow->parent, hot);
	EXPECT_STREQ(cold->path, "cold");
	EXPECT_EQ(cold->idx, 4u);
	EXPECT_EQ(cold->weight, 7u);
	EXPECT_EQ(DUX4L_conf_env_validate(log.target(), env), 0);
}

// Category paths are compared without regard to case, while libconfig keeps members whose
// names differ only in case apart: a second such member would be a node no path can reach,
// and its children would be hung under the first.
TEST_F(Dux4ConfLoad, CategoryNamesDifferingOnlyInCaseAreRefused)
{
	const struct {
		const char *text;
		const char *error;
	} cases[] = {
	    {"env = { categories = {\n hot = 1;\n HOT = { x = 1; }; }; };",
	     "Parse error in key 'HOT' at line 3 (Duplicate category)"},
	    {"env = { categories = {\n hot = { a = 1;\n A = 2; }; }; };",
	     "Parse error in key 'A' at line 3 (Duplicate category)"},
	};
	for (const auto &c : cases) {
		log.clear();
		// A refused load leaves env_ null, so the loop may load again without destroying anything.
		EXPECT_EQ(Load(c.text), nullptr) << c.text;
		ASSERT_EQ(log.size(), 1u) << c.text;
		EXPECT_EQ(log.last().text, c.error);
	}
	// Different names in one group and the same name in two groups stay apart.
	log.clear();
	ASSERT_NE(Load("env = { categories = { a = { x = 1; }; b = { x = 1; }; }; };"), nullptr);
	// The root, a, a.x, b and b.x.
	EXPECT_EQ(env_->n_categories, 5u);
}

TEST_F(Dux4ConfLoad, TextSourceIsLabelledAsInput)
{
	EXPECT_EQ(Load("env = { nonsense = 1; };"), nullptr);
	ASSERT_EQ(log.size(), 1u);
	EXPECT_EQ(log.last().label, "configuration,<input>");
	EXPECT_EQ(log.last().text, "Parse error in key 'nonsense' at line 1 (Unknown key)");

	log.clear();
	EXPECT_EQ(Load("env = {"), nullptr);
	ASSERT_EQ(log.size(), 1u);
	EXPECT_EQ(log.last().text.rfind("Parse error on line '1' (", 0), 0u) << log.last().text;
}

TEST_F(Dux4ConfLoad, UnreadableFileIsAnIoError)
{
	dux4test::TempDir dir("dux4conf_load_io");
	std::string missing = dir.file("missing.conf");
	EXPECT_EQ(DUX4L_conf_file(log.target(), missing.c_str()), nullptr);
	ASSERT_EQ(log.size(), 1u);
	EXPECT_EQ(log.last().label, "configuration," + missing);
	EXPECT_EQ(log.last().text, "IO error (No such file or directory)");

	// A directory opens but cannot be read; neither "Success" nor an older errno of the
	// caller may stand as the reason.
	log.clear();
	// Planted so that a loader which passes on a stale errno would report the wrong reason, here
	// that of ENOSPC.
	errno = ENOSPC;
	EXPECT_EQ(DUX4L_conf_file(log.target(), dir.path().c_str()), nullptr);
	ASSERT_EQ(log.size(), 1u);
	EXPECT_EQ(log.last().text, "IO error (Is a directory)");
}

// The limit of 256 includes the root. With c1 to c256 the last one would be number 257 and is
// refused by name, while c1 to c255 plus the root fill the limit exactly.
TEST_F(Dux4ConfLoad, TwoHundredFiftySeventhCategoryIsRefused)
{
	std::string text = "env = { categories = {";
	for (int i = 1; i <= 256; i++)
		text += " c" + std::to_string(i) + " = 1;";
	text += " }; };";
	EXPECT_EQ(Load(text), nullptr);
	ASSERT_EQ(log.size(), 1u);
	EXPECT_EQ(log.last().text, "Parse error in key 'c256' at line 1 (Too many categories)");

	log.clear();
	text = "env = { categories = {";
	for (int i = 1; i <= 255; i++)
		text += " c" + std::to_string(i) + " = 1;";
	text += " }; };";
	ASSERT_NE(Load(text), nullptr);
	EXPECT_EQ(env_->n_categories, 256u);
}

// A value's text goes through a 512-byte buffer: 511 characters and the terminator fit.
TEST_F(Dux4ConfLoad, ValueTextAtTheKeyBufferAndOnePast)
{
	const struct {
		size_t len;
		bool refused;
	} cases[] = {{511, false}, {512, true}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.len);
		log.clear();
		// The accepted case leaves a tree in env_, which the next Load would overwrite and leak.
		if (env_ != nullptr)
			DUX4L_conf_env_destroy(&env_);
		// The slash counts too, so the path is exactly c.len characters long.
		const std::string path = "/" + std::string(c.len - 1, 'p');
		dux4l_conf_env *env = Load("env = { banfile_filename = \"" + path + "\"; };");
		if (c.refused) {
			EXPECT_EQ(env, nullptr);
			ASSERT_EQ(log.lines(MSG_ERR).size(), 1u);
			EXPECT_EQ(log.last().text,
				  "Parse error in key 'banfile_filename' at line 1 "
				  "(Key buffer overflow)");
			continue;
		}
		ASSERT_NE(env, nullptr) << (log.size() ? log.last().text : "");
		EXPECT_EQ(env->banfile_path, path);
	}
}

// libconfig keeps an integer literal without the L suffix in 32 bits and drops the rest
// silently; such a literal must refuse the whole text instead of sizing a device wrongly.
struct WideIntCase {
	const char *name;
	// Has to stay on a single line, since the test expects the error on a fixed line number.
	const char *setting;  // the store's size line, with whatever surrounds it
	bool refused;
	uint64_t size;  // the store size loaded when not refused
};

void PrintTo(const WideIntCase &c, std::ostream *os)
{
	*os << c.name;
}

class Dux4ConfWideInt : public ::testing::TestWithParam<WideIntCase> {};

TEST_P(Dux4ConfWideInt, TooWideForAnIntIsRefusedOnItsLine)
{
	const WideIntCase &c = GetParam();
	// Lines counted through a block comment and a string that each span two lines.
	std::string text = std::string("env = { /* first\n") +
			   "  second */ books = ( { id = \"b\"; filename = \"x\\\"\n" +
			   "y\"; stores = (\n" + "  { id = \"s\";\n" + "    " + c.setting + "\n" +
			   "  } ); } ); };\n";
	dux4test::MessageLog log;
	dux4l_conf_env *env = DUX4L_conf_string(log.target(), text.c_str());
	if (c.refused) {
		EXPECT_EQ(env, nullptr);
		ASSERT_EQ(log.size(), 1u);
		EXPECT_EQ(log.last().type, MSG_ERR);
		EXPECT_EQ(log.last().label, "configuration,<input>");
		EXPECT_EQ(log.last().text,
			  "Parse error on line '5' (Integer value too large (use a "
			  "string with a unit, or the L suffix))");
		return;
	}
	ASSERT_NE(env, nullptr) << (log.size() ? log.last().text : "");
	EXPECT_TRUE(log.lines(MSG_ERR).empty());
	dux4l_conf_store *store = TAILQ_FIRST(&TAILQ_FIRST(&env->books)->stores);
	EXPECT_EQ(store->size, c.size);
	DUX4L_conf_env_destroy(&env);
}

// The border is the signed 32-bit range: 2147483647 passes and 2147483648 is refused, in hex as
// well, although 0x80000000 would fit 32 unsigned bits. 5368709120 is 5 * 2^30, or 0x140000000. An
// L or LL suffix lifts the limit, and floats, strings and comments are not integer literals, so
// digits in them do not count.
INSTANTIATE_TEST_SUITE_P(
    Literals, Dux4ConfWideInt,
    ::testing::Values(
	WideIntCase{"PlainDecimal", "size = 5368709120;", true, 0},
	WideIntCase{"FourGigabytes", "size = 4294967296;", true, 0},
	WideIntCase{"HugeDecimal", "size = 99999999999999999999999;", true, 0},
	WideIntCase{"Hex", "size = 0x140000000;", true, 0},
	WideIntCase{"HexIntMinBits", "size = 0x80000000;", true, 0},
	WideIntCase{"Negative", "size = -5368709120;", true, 0},
	WideIntCase{"BelowIntMin", "size = -2147483649;", true, 0},
	WideIntCase{"IntMaxPlusOne", "size = 2147483648;", true, 0},
	WideIntCase{"Plus", "size = +2147483648;", true, 0},
	WideIntCase{"InAnArray", "size = \"1G\"; x = [1, 2147483648];", true, 0},
	WideIntCase{"AfterAComment", "/* 1 */ size = 2147483648; # 2", true, 0},
	WideIntCase{"IntMax", "size = 2147483647;", false, 2147483647u},
	WideIntCase{"HexIntMax", "size = 0x7fffffff;", false, 0x7fffffffu},
	WideIntCase{"LSuffix", "size = 5368709120L;", false, 5368709120u},
	WideIntCase{"LLSuffix", "size = 5368709120LL;", false, 5368709120u},
	WideIntCase{"HexLSuffix", "size = 0x140000000L;", false, 5368709120u},
	WideIntCase{"InAString", "size = \"5368709120\";", false, 5368709120u},
	WideIntCase{"InAStringAfterAnEscape", "filename = \"\\\" 5368709120\"; size = \"1G\";",
		    false, 1073741824u},
	WideIntCase{"InAHashComment", "size = \"1G\"; # 5368709120", false, 1073741824u},
	WideIntCase{"InASlashComment", "size = \"1G\"; // 5368709120", false, 1073741824u},
	WideIntCase{"InABlockComment", "/* 5368709120 */ size = \"1G\";", false, 1073741824u},
	WideIntCase{"Float", "size = 5368709120.0;", false, 5368709120u},
	WideIntCase{"FloatExponent", "size = 5368709120e0;", false, 5368709120u},
	WideIntCase{"FloatSignedExponent", "size = 1.0e+10;", false, 10000000000u}),
    [](const ::testing::TestParamInfo<WideIntCase> &info) { return std::string(info.param.name); });

// -2147483648 is the smallest 32-bit value and passes, although its digits without the sign would
// be too large. The member stands outside env, which shows that the check covers the whole text.
TEST(Dux4ConfWideIntText, IntMinFitsAndEveryMemberOfTheTextIsChecked)
{
	dux4test::MessageLog log;
	dux4l_conf_env *env = DUX4L_conf_string(log.target(), "env = {};\nother = -2147483648;");
	ASSERT_NE(env, nullptr) << (log.size() ? log.last().text : "");
	DUX4L_conf_env_destroy(&env);

	// A member the loader ignores would be cut just the same, so it refuses the text too.
	EXPECT_EQ(DUX4L_conf_string(log.target(), "env = {};\nother = 2147483648;"), nullptr);
	ASSERT_EQ(log.size(), 1u);
	EXPECT_EQ(log.last().text, "Parse error on line '2' (Integer value too large (use a string "
				   "with a unit, or the L suffix))");
}

TEST(Dux4ConfWideIntFile, FileIsCheckedLikeText)
{
	dux4test::TempDir dir("dux4conf_load_wideint");
	std::string path = dir.file("wide.conf");
	std::ofstream(path) << "# 5368709120\nenv = {\n  banfile_size = 5368709120;\n};\n";
	dux4test::MessageLog log;
	EXPECT_EQ(DUX4L_conf_file(log.target(), path.c_str()), nullptr);
	ASSERT_EQ(log.size(), 1u);
	EXPECT_EQ(log.last().label, "configuration," + path);
	EXPECT_EQ(log.last().text, "Parse error on line '3' (Integer value too large (use a string "
				   "with a unit, or the L suffix))");

	log.clear();
	std::ofstream(path) << "env = {\n  banfile_size = 5368709120L;\n};\n";
	dux4l_conf_env *env = DUX4L_conf_file(log.target(), path.c_str());
	ASSERT_NE(env, nullptr) << (log.size() ? log.last().text : "");
	EXPECT_EQ(env->banfile_size, 5368709120u);
	DUX4L_conf_env_destroy(&env);

	// The text read for the check is the one parsed, NUL bytes included.
	log.clear();
	std::ofstream(path) << std::string("env = {};\n\0\n", 12);
	EXPECT_EQ(DUX4L_conf_file(log.target(), path.c_str()), nullptr);
	ASSERT_EQ(log.size(), 1u);
	EXPECT_EQ(log.last().text.rfind("Parse error on line '2' (", 0), 0u) << log.last().text;
}

TEST(Dux4ConfWideIntFile, IncludedFilesAreCheckedOnTheirOwnLines)
{
	// libconfig reads an included file itself, behind the check of the including text.
	dux4test::TempDir dir("dux4conf_load_wideint_include");
	std::string top = dir.file("top.conf"), inner = dir.file("inner.conf"),
		    store = dir.file("store.conf");
	std::ofstream(top) << "env = {\n  @include \"" << inner << "\"\n};\n";
	std::ofstream(inner) << "books = ( { id = \"b\"; stores = ( {\n"
			     << "  @include \"" << store << "\"\n} ); } );\n";
	std::ofstream(store) << "id = \"s\";\n\nsize = 5368709120;\n";
	const std::string too_wide =
	    "Parse error on line '3' (Integer value too large (use a string with a unit, or the L "
	    "suffix))";

	dux4test::MessageLog log;
	EXPECT_EQ(DUX4L_conf_file(log.target(), top.c_str()), nullptr);
	ASSERT_EQ(log.size(), 1u);
	EXPECT_EQ(log.last().label, "configuration," + store);
	EXPECT_EQ(log.last().text, too_wide);

	log.clear();
	std::string text = "env = {\n@include \"" + inner + "\"\n};\n";
	EXPECT_EQ(DUX4L_conf_string(log.target(), text.c_str()), nullptr);
	ASSERT_EQ(log.size(), 1u);
	// Even when the outermost text is a string, the label is the path of the file with the literal
	// and not "<input>".
	EXPECT_EQ(log.last().label, "configuration," + store);
	EXPECT_EQ(log.last().text, too_wide);

	// Written with the L suffix the same size loads whole; an include of itself ends the
	// check instead of running it without end.
	log.clear();
	std::ofstream(store) << "id = \"s\";\n\nsize = 5368709120L;\n";
	dux4l_conf_env *env = DUX4L_conf_file(log.target(), top.c_str());
	ASSERT_NE(env, nullptr) << (log.size() ? log.last().text : "");
	EXPECT_EQ(TAILQ_FIRST(&TAILQ_FIRST(&env->books)->stores)->size, 5368709120u);
	DUX4L_conf_env_destroy(&env);

	log.clear();
	// store.conf now includes itself. Which line and reason are reported is left open; what
	// matters is that loading ends with a single error.
	std::ofstream(store) << "@include \"" << store << "\"\n";
	EXPECT_EQ(DUX4L_conf_file(log.target(), top.c_str()), nullptr);
	ASSERT_EQ(log.size(), 1u);
	EXPECT_EQ(log.last().text.rfind("Parse error on line '", 0), 0u) << log.last().text;
}

}  // namespace

namespace {

// Zero messages after load and validation means that the example may not cause a warning either.
TEST(Dux4ConfExample, ShippedExampleLoadsAndValidatesWithoutAWord)
{
	dux4test::MessageLog log;
	dux4l_conf_env *env = DUX4L_conf_file(log.target(), DUX4_EXAMPLE_CONF);
	ASSERT_NE(env, nullptr) << (log.size() ? log.last().text : "");
	EXPECT_EQ(DUX4L_conf_env_validate(log.target(), env), 0);
	// gtest evaluates the streamed text only when the check fails, so last() is called only on a
	// log that holds a message.
	EXPECT_EQ(log.size(), 0u) << log.last().text;
	EXPECT_EQ(env->n_categories, 3u);
	DUX4L_conf_env_destroy(&env);
}

}  // namespace
