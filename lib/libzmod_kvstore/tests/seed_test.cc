// Seed files read by .init_file and .init_conf.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

#include "alloc_count.h"
#include "kvstore_fixture.h"

namespace {

using namespace kvtest;

std::string WriteSeed(const std::string &text)
{
	static int n = 0;
	std::string path = std::string(ZT_TEST_TMPDIR) + "/kvseed-" + std::to_string(getpid()) +
			   "-" + std::to_string(n++);
	std::ofstream(path, std::ios::binary) << text;
	return path;
}

struct Case {
	const char *name;
	std::string text;
	const char *delimiter;  // nullptr: configuration format
	long count;
	std::map<std::string, std::string> want;  // key -> value ("\x01" for absent)
};

class KvstoreSeed : public ::testing::TestWithParam<Case> {};

TEST_P(KvstoreSeed, StoresWhatTheLinesSay)
{
	const Case &c = GetParam();
	Fn f;
	Prog p;
	auto *o = p.New("seed");
	Task t(ZCL_MET_RECV, 256 * 1024);
	std::string path = WriteSeed(c.text);
	long got = c.delimiter != nullptr ? f.init_file(t.ctx(), o, path.c_str(), c.delimiter, 0)
					  : f.init_conf(t.ctx(), o, path.c_str(), 0);
	EXPECT_EQ(got, c.count);
	for (const auto &kv : c.want) {
		const char *v = f.get(t.ctx(), o, kv.first.c_str(), "\x01");
		EXPECT_EQ(Str(v), kv.second) << "key [" << kv.first << "]";
	}
	EXPECT_FALSE(t.failed());
	unlink(path.c_str());
}

const std::string kLong5000(5000, 'x');

INSTANTIATE_TEST_SUITE_P(
    Lines, KvstoreSeed,
    ::testing::Values(
	Case{"plain_colon",
	     "a:b:c\n:skipped\na\n  \n",
	     ":",
	     3,
	     {{"a", ""}, {"  ", ""}, {"", "\x01"}}},
	Case{"plain_split_first", "a:b:c\n", ":", 1, {{"a", "b:c"}}},
	Case{"two_colons", "a::b:c\nx:y\n", "::", 2, {{"a", "b:c"}, {"x:y", ""}}},
	Case{"crlf", "k1=v1\r\nk2=v2\r\r\n\r\n", "=", 2, {{"k1", "v1"}, {"k2", "v2"}}},
	Case{"duplicates_count", "k=1\nk=2\n", "=", 2, {{"k", "2"}}},
	Case{"empty_file", "", "=", 0, {}}, Case{"empty_delimiter", "a=b\n", "", 1, {{"a=b", ""}}},
	Case{"no_final_newline", "a=b", "=", 1, {{"a", "b"}}},
	// The first line buffer holds 1024 bytes: a line and its end that fill it with the
	// terminating zero, one byte more, and the same at the end of the file without a
	// line end.
	Case{"line_filling_1024",
	     "k=" + std::string(1020, 'v') + "\nnext=1\n",
	     "=",
	     2,
	     {{"k", std::string(1020, 'v')}, {"next", "1"}}},
	Case{"line_one_past_1024",
	     "k=" + std::string(1021, 'v') + "\nnext=1\n",
	     "=",
	     2,
	     {{"k", std::string(1021, 'v')}, {"next", "1"}}},
	Case{"last_line_filling_1024",
	     "k=" + std::string(1021, 'v'),
	     "=",
	     1,
	     {{"k", std::string(1021, 'v')}}},
	Case{"last_line_one_past_1024",
	     "k=" + std::string(1022, 'v'),
	     "=",
	     1,
	     {{"k", std::string(1022, 'v')}}},
	Case{"line_over_1024",
	     "k=" + std::string(1500, 'v') + "\n",
	     "=",
	     1,
	     {{"k", std::string(1500, 'v')}}},
	Case{"line_over_4096",
	     kLong5000 + "=" + kLong5000 + "\nnext=1\n",
	     "=",
	     2,
	     {{kLong5000, kLong5000}, {"next", "1"}}},
	Case{"conf_trims", "  host  =  primary db \n", nullptr, 1, {{"host", "primary db"}}},
	Case{"conf_comment", "# x = 1\n#y=2\n", nullptr, 0, {{"# x", "\x01"}}},
	Case{"conf_sections",
	     "[db]\n host = primary \n x=\n[a=b]\n[ ]\nx=1\n[ s ]\nk=v\n[]\nk=w\n",
	     nullptr,
	     6,
	     {{"db_host", "primary"},
	      {"db_x", ""},
	      {"db_[a", "b]"},
	      {"x", "1"},
	      {"s_k", "v"},
	      {"k", "w"}}},
	Case{"conf_empty_key", "=v\n   \n", nullptr, 0, {{"", "\x01"}}}),
    [](const auto &info) { return std::string(info.param.name); });

// A file that cannot be opened gives -1 and still replaces the store: the object is
// left empty, by either method.
TEST(KvstoreSeedMissing, UnopenableFileEmptiesTheObject)
{
	Fn f;
	Prog p;
	auto *o = p.New("seed");
	Task t(ZCL_MET_RECV);
	for (bool conf : {true, false}) {
		SCOPED_TRACE(conf ? "init_conf" : "init_file");
		f.set(t.ctx(), o, "old", "1", 0);
		EXPECT_EQ(conf ? f.init_conf(t.ctx(), o, "/nonexistent/seed", 0)
			       : f.init_file(t.ctx(), o, "/nonexistent/seed", ":", 0),
			  -1);
		EXPECT_EQ(f.size(t.ctx(), o), 0);
		EXPECT_EQ(Str(f.get(t.ctx(), o, "old", "d")), "d");
	}
	EXPECT_FALSE(t.failed());
}

struct LinesCase {
	const char *name;
	const char *delimiter;  // nullptr: configuration format
	std::string head;       // lines before the repeated one
	std::string line;       // stores the same key each time, longer than any inline text
};

void PrintTo(const LinesCase &c, std::ostream *os)
{
	*os << c.name;
}

class KvstoreSeedAllocations : public ::testing::TestWithParam<LinesCase> {};

// The loader's own buffers only grow: a file costs a few allocations in all, however many
// lines it has. One bucket and one key repeated keep the store from allocating either,
// once the key has its record.
TEST_P(KvstoreSeedAllocations, DoNotGrowWithTheLines)
{
#ifndef KVTEST_ALLOCATION_HOOKS
	GTEST_SKIP() << "allocations are counted through the sanitizer's hooks";
#else
	const LinesCase &c = GetParam();
	ASSERT_TRUE(CountAllocations());
	Fn f;
	Prog p;
	auto *o = p.New("seed");
	auto load = [&](int lines) {
		std::string text = c.head;
		for (int i = 0; i < lines; i++)
			text += c.line;
		const std::string path = WriteSeed(text);
		Task t(ZCL_MET_RECV);
		AllocationCount() = 0;
		const long got = c.delimiter != nullptr
				     ? f.init_file(t.ctx(), o, path.c_str(), c.delimiter, 1)
				     : f.init_conf(t.ctx(), o, path.c_str(), 1);
		const long counted = AllocationCount();
		EXPECT_EQ(got, lines + 1);
		EXPECT_FALSE(t.failed());
		unlink(path.c_str());
		return counted;
	};
	const long few = load(10);
	const long many = load(2000);
	EXPECT_LT(many - few, 10) << "10 lines: " << few << " allocations, 2000: " << many;
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Seed, KvstoreSeedAllocations,
    ::testing::Values(LinesCase{"plain", ":", "first:1\n",
				"a_key_longer_than_inline_text:a value longer than inline text\n"},
		      LinesCase{"conf_section", nullptr, "first=1\n[ a section of its own ]\n",
				"  a_key_longer_than_inline_text  =  a value, inline no more  \n"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
