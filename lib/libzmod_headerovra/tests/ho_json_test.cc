// JSON export and import: the edge-case table, and Python's json module reparsing every
// exported text and writing the imported ones.
#include <algorithm>
#include <fstream>
#include <sstream>

#include "hex.h"
#include "ho_fixture.h"
#include "run_program.h"
#include "temp_dir.h"

namespace ho_test {
namespace {

// One name on both sides of another, so that first, last and grouped output differ.
const std::vector<std::string> kAba = {"A: 1", "B: 2", "A: 3"};

// Each row gives a name, the head, the calls, the expected lines, then optionally the expected log
// texts, the expected failures and a header length limit.
const Case kJsonCases[] = {
    {"as_json FIRST, LAST, ARRAY, ALL", kAba,
     [](Ho &h) {
	     // A keeps its place before B in the first three forms, whichever value is taken. ARRAY
	     // wraps even the single value of B, and ALL writes the key A twice, which leaves the
	     // choice to the reader of the JSON.
	     EXPECT_EQ(Opt(h.AsJson()), Text(R"({"A":"1","B":"2"})"));
	     EXPECT_EQ(Opt(h.AsJson("LAST")), Text(R"({"A":"3","B":"2"})"));
	     EXPECT_EQ(Opt(h.AsJson("ARRAY")), Text(R"({"A":["1","3"],"B":["2"]})"));
	     EXPECT_EQ(Opt(h.AsJson("ALL")), Text(R"({"A":"1","B":"2","A":"3"})"));
     },
     kAba},
    {"as_json spells each name as the entry written",
     {"a-x: 1", "A-X: 2"},
     [](Ho &h) {
	     // a-x and A-X count as one header, and the key takes the spelling of the entry whose
	     // value is written: the first for FIRST, the second for LAST.
	     EXPECT_EQ(Opt(h.AsJson()), Text(R"({"a-x":"1"})"));
	     EXPECT_EQ(Opt(h.AsJson("LAST")), Text(R"({"A-X":"2"})"));
     },
     {"a-x: 1", "A-X: 2"}},
    {"as_json escapes quotes and backslashes",
     {"X: a\"b\\c"},
     [](Ho &h) { EXPECT_EQ(Opt(h.AsJson()), Text(R"({"X":"a\"b\\c"})")); },
     {"X: a\"b\\c"}},
    {"as_json of long values, escaped, with many members",
     {"X: " + std::string(400, '"'), "Y: " + std::string(300, 'y'), "Z: " + std::string(300, '\\')},
     [](Ho &h) {
	     // Escaping doubles the 400 quotes to 800 bytes and the 300 backslashes to 600; with 300
	     // plain bytes and the framing the text is 1722 bytes long, so output must grow well
	     // beyond the size of the values.
	     std::string want = "{\"X\":\"";
	     for (int i = 0; i < 400; i++)
		     want += "\\\"";
	     want += "\",\"Y\":\"" + std::string(300, 'y') + "\",\"Z\":\"";
	     for (int i = 0; i < 300; i++)
		     want += "\\\\";
	     want += "\"}";
	     EXPECT_EQ(Opt(h.AsJson()), Text(want));
     },
     {"X: " + std::string(400, '"'), "Y: " + std::string(300, 'y'),
      "Z: " + std::string(300, '\\')}},
    {"as_json of nothing visible is an empty object",
     {"X: 1"},
     [](Ho &h) {
	     // A deletion shows in queries at once, before any write.
	     h.Delete("X");
	     EXPECT_EQ(Opt(h.AsJson("ARRAY")), Text("{}"));
     },
     {}},
    {"as_json passes over hidden entries",
     {"X: 1", "Y: 2", "X: 3"},
     [](Ho &h) {
	     // Keep marks both X entries and hides Y. Delete without its second argument then passes
	     // over marked entries, so 1 and 3 stay, and the added 4 is marked by default.
	     h.Keep("X");
	     h.Delete("X");
	     h.Add("X", "4");
	     EXPECT_EQ(Opt(h.AsJson("ARRAY")), Text(R"({"X":["1","3","4"]})"));
     },
     {"X: 1", "X: 3", "X: 4"}},
    // from_json.
    {"from_json strings and arrays; other values ignored",
     {},
     [](Ho &h) { h.FromJson(R"({"X-A":"1","X-B":["2",3,"3"],"X-C":4,"X-D":{"a":"b"}})"); },
     {"X-A: 1", "X-B: 2", "X-B: 3"}},
    {"from_json overwrite replaces what was there before the call",
     {"X-A: 1", "Y: 0"},
     [](Ho &h) { h.FromJson(R"({"X-A":["2","3"],"x-a":"4"})", true); },
     {"Y: 0", "X-A: 2", "X-A: 3", "x-a: 4"}},
    {"from_json overwrite by a non-string first item",
     {"X-A: 1"},
     [](Ho &h) { h.FromJson(R"({"X-A":[null,"2"]})", true); },
     {"X-A: 1", "X-A: 2"}},
    {"from_json overwrite again in a later call",
     {"X-A: 1"},
     [](Ho &h) {
	     // Overwrite replaces what stood in the list when the call began, including what an
	     // earlier import put there: 1 gives way to 2, then 2 to 3. Within one call, repeated
	     // names pile up instead, as the row with x-a shows.
	     h.FromJson(R"({"X-A":"2"})", true);
	     h.FromJson(R"({"X-A":"3"})", true);
     },
     {"X-A: 3"}},
    {"from_json skip leaves existing names",
     {"X-A: 1"},
     [](Ho &h) { h.FromJson(R"({"X-A":"2","X-B":"3"})", false, true, true); },
     {"X-A: 1", "X-B: 3"}},
    {"from_json keeps escapes as written and skips leading blanks",
     {},
     [](Ho &h) { h.FromJson(R"({"X":"  a\"b\\c"})"); },
     {"X: a\\\"b\\\\c"}},
    {"from_json with keep false in keep mode",
     {"K: 1"},
     [](Ho &h) {
	     // Keep mode stays on for later additions: A comes in unmarked and is gone after the
	     // write, while B has the default mark and stays.
	     h.Keep("K");
	     h.FromJson(R"({"A":"1"})", false, false);
	     h.FromJson(R"({"B":"2"})");
     },
     {"K: 1", "B: 2"}},
    {"from_json of a document that is no object adds nothing",
     {},
     [](Ho &h) {
	     // An array, a bare string, an empty text and an unset one are all passed over without a
	     // log line or a failure.
	     h.FromJson(R"(["X","1"])");
	     h.FromJson(R"("X")");
	     h.FromJson("");
	     h.FromJson(nullptr);
     },
     {}},
    {"from_json of truncated JSON logs and changes nothing",
     {"X: 1"},
     [](Ho &h) { h.FromJson(R"({"X":"2","Y":["3")", true); },
     {"X: 1"},
     {"JSON parsing error: bad json"}},
    {"from_json of bad JSON",
     {"X: 1"},
     [](Ho &h) { h.FromJson(R"({"X":"2",})"); },
     {"X: 1"},
     {"JSON parsing error: bad json"}},
    {"from_json with overwrite and skip fails",
     {"X: 1"},
     [](Ho &h) { h.FromJson(R"({"X":"2"})", true, true, true); },
     {"X: 1"},
     {},
     {"header.zmod_from_json: setting both overwrite and skip is an invalid combination"}},
    {"from_json stops at a refused header and keeps the ones before",
     {},
     [](Ho &h) {
	     // With the limit at 32, "A: 1" fits and B needs 3 + 40 = 43 bytes. The import ends there,
	     // so C is not added although it would fit. The task is not failed; there is only the log
	     // line.
	     h.FromJson(
		 ("{\"A\":\"1\",\"B\":\"" + std::string(40, 'v') + "\",\"C\":\"3\"}").c_str());
     },
     {"A: 1"},
     {"Header too long"},
     {},
     32},
    // Keys and values are header text: what is none fails the task and stops.
    {"from_json of an empty key fails",
     {},
     [](Ho &h) {
	     // Members are added as they are read, so A is already in the list when the empty key
	     // stops the import, and C is never reached. The head itself still ends up without A.
	     h.FromJson(R"({"A":"1","":"2","C":"3"})");
	     EXPECT_EQ(h.Count("A"), 1);
	     EXPECT_EQ(h.Count("C"), 0);
     },
     {},
     {},
     {"headerovra: invalid header name or value"}},
    {"from_json of a key with a colon or a blank fails",
     {},
     [](Ho &h) {
	     // The second call runs on a task that has already failed and still reports its own
	     // message, hence two equal entries.
	     h.FromJson(R"({"A:B":"1"})");
	     h.FromJson(R"({"A B":"1"})");
     },
     {},
     {},
     {"headerovra: invalid header name or value", "headerovra: invalid header name or value"}},
    {"from_json of a raw control byte in a value fails",
     {},
     [](Ho &h) { h.FromJson("{\"X\":\"a\x01b\"}"); },
     {},
     {},
     {"headerovra: invalid header name or value"}},
    {"from_json of an escaped line break stays escaped",
     {},
     [](Ho &h) { h.FromJson(R"({"X":"a\r\nY: b"})"); },
     {"X: a\\r\\nY: b"}},
};

class JsonTable : public ::testing::TestWithParam<Case> {};

TEST_P(JsonTable, LinesLogAndFailures)
{
	RunCase(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Heads, JsonTable, ::testing::ValuesIn(kJsonCases), CaseName);

using zt::testing::Hex;

// The mode names both the input file and what the script is to do. The stream is a temporary, so
// the file is flushed and closed at the end of that statement, before Python opens it.
ProgramResult Python(const zt::testing::TempDir &dir, const std::string &mode,
		     const std::string &input)
{
	const std::string path = dir.path() + "/" + mode;
	std::ofstream(path, std::ios::binary) << input;
	return RunProgram("/usr/bin/python3", dir.path(), {HO_JSON_CHECK_PY, mode, path});
}

// Every byte a received line can hold in its value (all C0 controls but CR and LF,
// DEL, bytes from 0x80) comes back from Python's json as it was.
TEST(HoJsonPython, EveryExportReparses)
{
	std::vector<std::pair<std::string, std::string>> pairs;
	// The values 1 to 255 without CR and LF make 253 headers, each with a name of its own.
	for (int c = 1; c < 256; c++) {
		if (c == '\r' || c == '\n')
			continue;
		// The tail is a quote, a backslash and a 'b': were the backslash left unescaped, Python
		// would read the last two as a backspace and the comparison would fail.
		pairs.emplace_back("X-" + std::to_string(c),
				   "a" + std::string(1, static_cast<char>(c)) + "\"\\b");
	}
	std::string texts;
	std::string want;
	// A head holds a few dozen lines: one task per batch.
	for (size_t from = 0; from < pairs.size(); from += 40) {
		// Six batches of 40 and a last one of 13.
		const size_t to = std::min(pairs.size(), from + 40);
		Program program;
		Task task(ZCL_MET_RECV, Task::kDefaultWorkspace, &program);
		for (size_t i = from; i < to; i++)
			task.req().AddRaw(pairs[i].first + ": " + pairs[i].second);
		Ho h(task, program);
		h.InitReq();
		for (const char *which : {"FIRST", "LAST", "ARRAY", "ALL"}) {
			const char *json = h.AsJson(which);
			ASSERT_NE(json, nullptr) << which;
			// One exported text to a line, which works because no value holds a raw line feed.
			texts += std::string(json) + "\n";
			// Every name occurs once in the head, so all four modes must yield the same pairs. Hex
			// lets control bytes pass through a line-based comparison.
			for (size_t i = from; i < to; i++)
				want += Hex(pairs[i].first) + "=" + Hex(pairs[i].second) + "\n";
			want += "---\n";
		}
		ASSERT_FALSE(task.failed());
	}
	zt::testing::TempDir dir("headerovra_json");
	ProgramResult py = Python(dir, "parse", texts);
	ASSERT_EQ(py.code, 0) << py.err;
	EXPECT_EQ(py.out, want);
}

// Texts Python's json writes are read member by member; values keep their escapes.
TEST(HoJsonPython, ImportsWhatPythonWrites)
{
	zt::testing::TempDir dir("headerovra_json");
	// Python writes the document that the module then reads, so the spacing and the escapes in it
	// are Python's own.
	ProgramResult py = Python(
	    dir, "dump",
	    R"({"X-A": "1", "X-B": ["2", "3"], "X-C": 4, "X-D": "q\"b\\", "X-E": "\u00e9\t"})");
	ASSERT_EQ(py.code, 0) << py.err;
	Program program;
	Task task(ZCL_MET_RECV, Task::kDefaultWorkspace, &program);
	Ho h(task, program);
	h.InitReq();
	h.FromJson(py.out.c_str());
	h.Write();
	EXPECT_EQ(task.req().Lines(),
		  (std::vector<std::string>{"X-A: 1", "X-B: 2", "X-B: 3", "X-D: q\\\"b\\\\",
					    "X-E: \\u00e9\\t"}));
	EXPECT_TRUE(task.failures().empty());
}

}  // namespace
}  // namespace ho_test
