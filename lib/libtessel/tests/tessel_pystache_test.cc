// Differential test on the subset of the language that plain mustache shares with it
// (names, dotted names, sections, inverted sections, comments, delimiter changes, raw
// variables), against the python3-pystache renderer with escaping off. Data holds only
// non-empty strings and non-zero integers (here "" and 0 are truthy), and templates
// start and end with text, so that no tag stands alone on its line.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tessel_test_util.h"

namespace {

// Lookups here climb the document tree, while mustache climbs its context stack: the two
// agree when every section descends into the value it stands on. The generator opens
// sections only on keys that each value of the current kind holds (or on keys that are
// empty or missing everywhere), so the context stack is the chain of ancestors.
const char *const kData[] = {
    R"({"s1":"x1","s2":"y2","s3":"z3",)"
    R"("L1":[{"s1":"i1","L3":[{"s2":"j1"}]},{"s1":"i2","s2":"k2","L3":[]},)"
    R"({"s1":"i3","s3":"k","L3":[{"s3":"j3"},{"s1":"j4"}]}],)"
    R"("O1":{"s1":"o1","s2":"o2","L3":[{"s1":"p"}]},"N1":["n1","n2"],"E":[]})",
    R"({"s1":7,"s2":-3,"L1":[],"O1":{"s3":"q","s1":5,"L3":[{"s2":"r"}]},"N1":[1,2,3],"E":[]})",
    R"({"s1":"t","L1":[{"s1":"a","L3":[{"s1":"b"}]}],"N1":["z"],"O1":{"s1":"c","L3":[]}})",
};

const char *const kText[] = {"a", "b-", "_", " ", ",", ".;", "x y", ":"};
const char *const kScalars[] = {"s1", "s2", "s3", "O1.s1", "O1.s3", "M"};

// The keys a section may open on, by the kind of value the context stands on.
std::vector<std::string> SectionKeys(const std::string &kind)
{
	if (kind == "top")
		return {"L1", "O1", "N1", "E", "M", "s1"};
	if (kind == "L1" || kind == "O1")
		return {"L3", "s1", "E", "M"};
	return {"E", "M"};
}

class Generator {
public:
	explicit Generator(unsigned seed) : rng_(seed) {}

	std::string Template()
	{
		open_ = "{{";
		close_ = "}}";
		std::string body = "[" + Sequence(0, "top") + "]";
		return body;
	}

private:
	size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

	std::string Tag(const std::string &text) { return open_ + text + close_; }

	std::string Sequence(int depth, const std::string &kind)
	{
		std::string out;
		const size_t items = 1 + Pick(4);
		for (size_t k = 0; k < items; k++) {
			switch (Pick(depth < 3 ? 8 : 5)) {
			case 0: out += kText[Pick(std::size(kText))]; break;
			case 1: out += Tag(kScalars[Pick(std::size(kScalars))]); break;
			case 2:
				out += Tag(std::string("& ") + kScalars[Pick(std::size(kScalars))]);
				break;
			case 3: out += Tag("! note "); break;
			case 4:
				if (kind == "N1")
					out += Tag(" . ");
				else
					out += kText[Pick(std::size(kText))];
				break;
			case 5: {
				const bool to_angle = open_ == "{{";
				out += Tag(to_angle ? "=<% %>=" : "={{ }}=");
				open_ = to_angle ? "<%" : "{{";
				close_ = to_angle ? "%>" : "}}";
				break;
			}
			default: {
				const std::vector<std::string> keys = SectionKeys(kind);
				const std::string key = keys[Pick(keys.size())];
				const bool inverted = Pick(3) == 0;
				out += Tag((inverted ? "^" : "#") + key);
				out += Sequence(depth + 1, inverted ? kind : key);
				out += Tag("/" + key);
			}
			}
		}
		return out;
	}

	std::mt19937 rng_;
	std::string open_, close_;
};

const char kRenderer[] = R"(import json, sys
import pystache
renderer = pystache.Renderer(escape=lambda u: u, missing_tags='ignore')
for line in sys.stdin:
    case = json.loads(line)
    print(json.dumps(renderer.render(case['t'], json.loads(case['d']))))
)";

std::string Quote(const std::string &s)
{
	std::string out = "\"";
	for (char c : s) {
		if (c == '"' || c == '\\')
			out += '\\';
		out += c;
	}
	return out + "\"";
}

TEST(TesselPystache, MustacheSubsetRendersAlike)
{
	const std::string dir = ZT_TEST_TMPDIR;
	const std::string script = dir + "/tessel_pystache.py";
	const std::string input = dir + "/tessel_pystache.in";
	const std::string output = dir + "/tessel_pystache.out";
	std::ofstream(script) << kRenderer;

	struct Row {
		std::string tmpl;
		size_t data;
	};
	std::vector<Row> rows;
	Generator gen(20261214);
	for (int k = 0; k < 400; k++)
		rows.push_back({gen.Template(), static_cast<size_t>(k) % std::size(kData)});
	{
		std::ofstream in(input);
		for (const Row &row : rows)
			in << "{\"t\":" << Quote(row.tmpl) << ",\"d\":" << Quote(kData[row.data])
			   << "}\n";
	}
	// Debian's interpreter: the one the package installs into.
	const std::string cmd = "/usr/bin/python3 " + script + " < " + input + " > " + output;
	ASSERT_EQ(system(cmd.c_str()), 0) << cmd;

	std::ifstream out(output);
	std::string line;
	size_t k = 0;
	while (std::getline(out, line) && k < rows.size()) {
		// The expected text is one JSON string: read it with libzjson.
		tessel_test::Json j = tessel_test::ParseJson(line);
		ASSERT_EQ(ztl_json_state(j.get()), ZTL_JSON_OBJECT_DONE) << line;
		size_t len;
		const char *text = ztl_json_string_buf(ztl_json_root_token(j.get()), &len, 1);
		const std::string want(text, len);
		const Row &row = rows[k++];
		EXPECT_EQ(tessel_test::Render(row.tmpl, {kData[row.data]}), want)
		    << row.tmpl << " with " << kData[row.data];
	}
	EXPECT_EQ(k, rows.size());
}

}  // namespace
