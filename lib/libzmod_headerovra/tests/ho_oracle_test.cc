// regsub_name and regsub_value on generated names and values against Python's re.sub,
// with patterns that both read alike.
#include <fstream>
#include <random>
#include <sstream>

#include "ho_fixture.h"
#include "run_program.h"
#include "temp_dir.h"

namespace ho_test {
namespace {

// Tells whether a rewritten name can still be a header name, and so which outcome the test
// expects. The loop takes unsigned char because isalnum is undefined for negative values.
bool IsToken(const std::string &name)
{
	if (name.empty())
		return false;
	for (unsigned char c : name)
		if (!isalnum(c) &&
		    std::string("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string::npos)
			return false;
	return true;
}

// One generated case: the substitution, whether it replaces all matches or the first, and the
// header it is applied to.
struct Row {
	std::string pattern, sub;
	bool all;
	std::string name, value;
};

std::vector<Row> GeneratedRows(size_t n)
{
	// Every pattern has a first group, so \1 can be used with any of them.
	static const char *const patterns[] = {"(a)",     "(a+)",    "(a)(b)?", "^(a)",   "(b)$",
					       "([ab])-", "(x|a)b*", "(-)",     "(b)(=)?"};
	static const char *const subs[] = {"Z", "<\\1>", "\\1\\1", "", "q\\2"};
	// The fixed seed gives the same rows on every run, so a failing label can be reproduced.
	std::mt19937 rng(20261215);
	// Adds 0 to 7 characters to the minimum: names are 1 to 8 long, values 0 to 7.
	auto text = [&](const std::string &alphabet, size_t min) {
		std::string s;
		size_t len = min + rng() % 8;
		for (size_t i = 0; i < len; i++)
			s += alphabet[rng() % alphabet.size()];
		return s;
	};
	std::vector<Row> rows;
	for (size_t i = 0; i < n; i++) {
		Row r;
		size_t p = rng() % std::size(patterns);
		r.pattern = patterns[p];
		// \2 only where the pattern has a second group.
		do
			r.sub = subs[rng() % std::size(subs)];
		while (r.sub.find("\\2") != std::string::npos && r.pattern != "(a)(b)?" &&
		       r.pattern != "(b)(=)?");
		r.all = rng() % 2 != 0;
		r.name = text("abAB-x", 1);
		// The separator takes the blanks that follow the colon.
		r.value = text("abAB =;,", 0);
		// For an empty or all-blank value the search gives npos, and the erase then clears the
		// string.
		r.value.erase(0, r.value.find_first_not_of(' '));
		rows.push_back(r);
	}
	return rows;
}

TEST(HoRegsubOracle, AgreesWithPythonReSub)
{
	const std::vector<Row> rows = GeneratedRows(1500);
	zt::testing::TempDir dir("headerovra_regsub");
	const std::string list = dir.path() + "/rows";
	{
		// The inner block closes the file before Python reads it. No generated field can hold a
		// tab or a line break, so the fields need no escaping.
		std::ofstream out(list, std::ios::binary);
		for (const Row &r : rows)
			out << r.pattern << '\t' << r.sub << '\t' << (r.all ? 1 : 0) << '\t'
			    << r.name << '\t' << r.value << '\n';
	}
	ProgramResult py = RunProgram("/usr/bin/python3", dir.path(), {HO_ORACLE_PY, list});
	ASSERT_EQ(py.code, 0) << py.err;
	std::istringstream lines(py.out);
	for (const Row &r : rows) {
		std::string line;
		// Python answers one line per row in the same order; a short answer ends the test here.
		ASSERT_TRUE(std::getline(lines, line));
		const size_t tab = line.find('\t');
		const std::string want_name = line.substr(0, tab);
		const std::string want_value = line.substr(tab + 1);
		const std::string label = r.pattern + " / " + r.sub + (r.all ? " all" : "") +
					  " on " + r.name + ": " + r.value;

		// Each task is a new program: its call sites compile this row's pattern.
		Program program;
		Task task(ZCL_MET_RECV, Task::kDefaultWorkspace, &program);
		task.req().Add(r.name + ": " + r.value);
		Ho h(task, program);
		h.InitReq();
		// The value and name substitutions use sites 1 and 2, because a site keeps the first
		// pattern it compiled.
		h.RegsubValue(1, ".", r.pattern.c_str(), r.sub.c_str(), r.all);
		h.Write();
		ASSERT_FALSE(task.failed()) << label;
		EXPECT_EQ(task.req().Lines(), std::vector<std::string>{r.name + ": " + want_value})
		    << label;

		// The first Write dropped the list. The new one starts from the head with its value
		// already substituted, so want_value holds in both checks below.
		h.InitReq();
		h.RegsubName(2, r.pattern.c_str(), r.sub.c_str(), r.all);
		h.Write();
		// Every substitution here changes what it matches.
		if (want_name == r.name) {
			EXPECT_EQ(task.req().Lines(),
				  std::vector<std::string>{r.name + ": " + want_value})
			    << label;
		} else if (!IsToken(want_name)) {
			// "<\1>" on the name "a" gives "<a>", and an empty replacement can leave no name at
			// all; both must be refused.
			EXPECT_EQ(
			    task.failures(),
			    std::vector<std::string>{"headerovra: invalid header name or value"})
			    << label;
		} else {
			EXPECT_EQ(task.req().Lines(),
				  std::vector<std::string>{want_name + ": " + want_value})
			    << label;
		}
	}
}

}  // namespace
}  // namespace ho_test
