// The template compiler: programs byte for byte, chunk independence, the failures, the
// length widths and the expression forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessel_test_util.h"
#include "cpu_time.h"

namespace {

using tessel_test::Compile;
using tessel_test::CompileCuts;
using tessel_test::CompileExpressionText;
using tessel_test::Hex;

TEST(TesselCompile, WorkedExamples)
{
	struct Case {
		const char *tmpl;
		const char *hex;
	} cases[] = {
	    {"Hi {{name}}!", "25 31 03 51 06 81 B2 6E 61 6D 65 41 08 31 01"},
	    {"{{#a}}x{{/a}}", "25 41 06 51 03 86 B2 61 61 01 71 02 31 01 51 01 87 41 06"},
	    {"", "25"},
	    {"abc", "25 31 03"},
	    {"{{}}", "25 41 04"},
	    {"{{ ! note }}", "25 41 0C"},
	    {"{{^a}}{{/}}", "25 41 06 51 03 83 B2 61 61 00 71 00 51 01 87 41 05"},
	    {"{{&x}}", "25 51 03 82 B2 78 41 06"},
	    {"{{> p }}", "25 51 03 84 70 00 41 08"},
	    {"{{{x}}}", "25 51 04 81 B2 7B 78 41 06 31 01"},
	    {"{{'2'}}", "25 51 0A 81 B4 00 00 00 00 00 00 00 40 41 07"},
	    {"{{\"s\"}}", "25 51 03 81 B3 73 41 07"},
	    {"{{$pos}}", "25 51 02 81 B8 41 08"},
	    {"{{a == b}}", "25 51 0A 81 C1 71 02 B2 61 71 02 B2 62 41 0A"},
	    {"{{=<% %>=}}<%x%>", "25 41 0B 51 03 81 B2 78 41 05"},
	    {"{{#a}}{{#b}}y{{/b}}{{/a}}",
	     "25 41 06 51 03 86 B2 61 61 0D 71 12 41 06 51 03 86 B2 62 61 01 71 02 31 01 51 01 "
	     "87 41 06 51 01 87 41 06"},
	};
	for (const Case &c : cases) {
		auto got = Compile(c.tmpl);
		ASSERT_TRUE(got.ok) << c.tmpl;
		EXPECT_EQ(Hex(got.program), c.hex) << c.tmpl;
	}
}

TEST(TesselCompile, Failures)
{
	const std::string over(1025, 'x'), at(1024, 'x');
	struct Case {
		std::string tmpl;
		bool ok;
	} cases[] = {
	    {"{{#a}}x{{/}}", true},
	    {"{{#a}}x{{/b}}", false},
	    {"{{/a}}", false},
	    {"{{#a}}", false},
	    {"{{#}}x{{/}}", false},
	    {"{{^ }}x{{/}}", false},
	    {"text {{", false},
	    {"text {", false},
	    {"text {{x}", false},
	    {"{{" + at + "}}", true},
	    {"{{" + over + "}}", false},
	    {"{{  " + at + "  }}", true},
	    {"{{& " + at + "}}", true},
	    {"{{&" + over + "}}", false},
	    {"{{> " + at + "}}", true},
	    {"{{>" + over + "}}", false},
	    {"{{#" + at + "}}{{/}}", true},
	    {"{{#" + over + "}}{{/}}", false},
	    {"{{#a}}{{/" + over + "}}", false},
	    {"{{!" + over + over + "}}", true},
	    {"{{=" + over + "=}}", true},
	    {"{{" + std::string(100, '!') + "a}}", true},  // a comment
	    {"{{ " + std::string(100, '(') + "a" + std::string(100, ')') + "}}", true},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(Compile(c.tmpl).ok, c.ok) << c.tmpl.substr(0, 40);
		// Fed in pieces, an unfinished tag is carried and judged as it grows.
		for (size_t step : {1, 7, 1000})
			EXPECT_EQ(CompileCuts(c.tmpl, tessel_test::Steps(c.tmpl.size(), step)).ok,
				  c.ok)
			    << c.tmpl.substr(0, 40) << " step " << step;
	}

	// No chunk at all fails; one empty chunk is the empty template.
	ztl_vec_object *o = ztl_vec_object_alloc();
	ztl_vec_finish(o);
	EXPECT_EQ(ztl_vec_length(o), 0);
	EXPECT_EQ(ztl_vec_get(o), nullptr);
	ztl_vec_object_free(o);
}

// Operators nest one level deeper per operand; 100 levels compile, 101 do not.
TEST(TesselCompile, NestingDepth)
{
	struct Case {
		int depth;
		bool ok;
	} cases[] = {{99, true}, {100, true}, {101, false}};
	for (const Case &c : cases) {
		std::string nots(c.depth, '!');
		EXPECT_EQ(Compile("{{#" + nots + "a}}{{/}}").ok, c.ok) << c.depth;
		std::string sum = "a";
		for (int k = 0; k < c.depth; k++)
			sum = "b + (" + sum + ")";
		EXPECT_EQ(Compile("{{" + sum + "}}").ok, c.ok) << c.depth;
		EXPECT_EQ(Compile("{{#" + sum + "}}{{/}}").ok, c.ok) << c.depth;
	}
}

TEST(TesselCompile, LengthWidths)
{
	struct Case {
		size_t run;
		const char *head;  // the record type and length bytes
	} cases[] = {
	    {255, "31 FF"},
	    {256, "32 01 00"},
	    {65535, "32 FF FF"},
	    {65536, "34 00 00 00 00 00 01 00 00"},
	};
	for (const Case &c : cases) {
		auto text = Compile(std::string(c.run, 'x'));
		ASSERT_TRUE(text.ok);
		EXPECT_EQ(Hex(text.program), std::string("25 ") + c.head) << c.run;
		// A comment tag of the same total length: "{{!" + filler + "}}".
		auto tag = Compile("{{!" + std::string(c.run - 5, 'y') + "}}");
		ASSERT_TRUE(tag.ok);
		std::string want = std::string("25 ") + c.head;
		want[3] = '4';
		EXPECT_EQ(Hex(tag.program), want) << c.run;
	}
	// A section body of 256 bytes: 2-byte section length.
	auto sect = Compile("{{#a}}" + std::string(256, 'z') + "{{/a}}");
	ASSERT_TRUE(sect.ok);
	EXPECT_EQ(Hex(sect.program),
		  "25 41 06 51 03 86 B2 61 62 01 00 71 03 32 01 00 51 01 87 41 06");
}

// A section's lengths count the headers of the sections inside it, each written in its
// smallest width.
TEST(TesselCompile, NestedSectionHeaders)
{
	auto two = Compile("{{#a}}{{#b}}" + std::string(256, 'z') + "{{/b}}{{/a}}");
	ASSERT_TRUE(two.ok);
	EXPECT_EQ(Hex(two.program), "25 41 06 51 03 86 B2 61 62 01 0C 71 14 "
				    "41 06 51 03 86 B2 62 62 01 00 71 03 32 01 00 51 01 87 41 06 "
				    "51 01 87 41 06");
	// Three levels, text between them, rendered.
	const std::string three =
	    "{{#a}}1{{#b}}2{{#c}}" + std::string(300, '3') + "{{/c}}4{{/b}}5{{/a}}6{{#a}}7{{/a}}";
	EXPECT_EQ(tessel_test::Render(three, {R"({"a":1,"b":2,"c":3})"}),
		  "12" + std::string(300, '3') + "4567");
}

std::string NestedSections(size_t depth)
{
	std::string text;
	for (size_t k = 0; k < depth; k++)
		text += "{{#a}}";
	text += "x";
	for (size_t k = 0; k < depth; k++)
		text += "{{/a}}";
	return text;
}

// Closing a section costs its own header, not a copy of what nests inside it: 64 Ki
// nested sections (768 KB) compile about as fast as the same bytes of flat sections.
TEST(TesselCompile, DeepNestingCompilesInLinearTime)
{
	constexpr size_t kDepth = 65536;
	const std::string nested = NestedSections(kDepth);
	std::string flat;
	for (size_t k = 0; k < kDepth; k++)
		flat += "{{#a}}{{/a}}";
	flat += "x";
	const double t0 = zt::testing::ThreadCpuSeconds();
	const bool flat_ok = Compile(flat).ok;
	const double t1 = zt::testing::ThreadCpuSeconds();
	const bool nested_ok = Compile(nested).ok;
	const double t2 = zt::testing::ThreadCpuSeconds();
	EXPECT_TRUE(flat_ok);
	EXPECT_TRUE(nested_ok);
	EXPECT_LT(t2 - t1, 10 * (t1 - t0) + 0.3);
	// Deep enough that the outer sections' nested lengths take 8 bytes.
	auto deep = Compile(NestedSections(6000));
	ASSERT_TRUE(deep.ok);
	EXPECT_EQ(deep.program.substr(0, 9), std::string("%\x41\x06\x51\x03\x86\xB2\x61\x64", 9));
	EXPECT_EQ(tessel_test::Render(NestedSections(6000), {R"({"a":true})"}), "x");
}

TEST(TesselCompile, Delimiters)
{
	struct Case {
		const char *tmpl;
		const char *hex;
	} cases[] = {
	    // switched for the rest: the switching tag has its old length
	    {"{{=<% %>=}}<%a%>{{b}}", "25 41 0B 51 03 81 B2 61 41 05 31 05"},
	    {"{{=<%%>=}}<%a%>", "25 41 0A 31 05"},
	    {"{{= <% %> =}}<%a%>", "25 41 0D 31 05"},
	    {"{{=ab=}}ab", "25 41 08 31 02"},
	    {"{{=a  b=}}axb", "25 41 0A 51 03 81 B2 78 41 03"},
	    {"{{=a b c=}}a", "25 41 0B 31 01"},
	    {"{{=a =}}a", "25 41 08 31 01"},
	    {"{{=a= b=}}a", "25 41 0A 31 01"},
	    // single-byte delimiters, back to the defaults
	    {"{{=< >=}}<x><={{ }}=>{{y}}",
	     "25 41 09 51 03 81 B2 78 41 03 41 09 51 03 81 B2 79 41 05"},
	};
	for (const Case &c : cases) {
		auto got = Compile(c.tmpl);
		ASSERT_TRUE(got.ok) << c.tmpl;
		EXPECT_EQ(Hex(got.program), c.hex) << c.tmpl;
	}
	auto custom = CompileCuts("[[a]]{{b}}", {}, "[[", "]]");
	ASSERT_TRUE(custom.ok);
	EXPECT_EQ(Hex(custom.program), "25 51 03 81 B2 61 41 05 31 05");
}

TEST(TesselCompile, ValidFlagTellsWhetherATagWasSeen)
{
	EXPECT_FALSE(Compile("plain { text }").valid);
	EXPECT_TRUE(Compile("{{!c}}").valid);
}

// Every template compiles to the same program (or fails alike) whichever way its text
// is cut: 1-byte chunks and every single cut.
TEST(TesselCompile, ChunkBoundariesDoNotMatter)
{
	const char *templates[] = {
	    "Hi {{name}}!",
	    "{{#a}}x{{/a}}",
	    "a{b{{c}}d}}e{{{x}}}",
	    "{{=<% %>=}}<%a%>{<%#b%>x<%/b%>",
	    "{{=<<< >>>=}}<<<a>>> << <<<<!c>>>>",
	    "{{ a == 'x' && ($pos > '1d' || !b) }}tail",
	    "{{#a}}{{^b}}{{c}}{{/b}}{{/a}}{",
	    "{{#a}}open",
	    "{{x}",
	    "}} {{",
	    "{{!}}}}",
	};
	for (const char *t : templates) {
		const std::string tmpl = t;
		auto whole = Compile(tmpl);
		auto bytes = CompileCuts(tmpl, tessel_test::Steps(tmpl.size(), 1));
		EXPECT_EQ(bytes.ok, whole.ok) << tmpl;
		EXPECT_EQ(Hex(bytes.program), Hex(whole.program)) << tmpl;
		for (size_t cut = 0; cut <= tmpl.size(); cut++) {
			auto split = CompileCuts(tmpl, {cut});
			EXPECT_EQ(split.ok, whole.ok) << tmpl << " cut " << cut;
			EXPECT_EQ(Hex(split.program), Hex(whole.program)) << tmpl << " cut " << cut;
		}
	}
}

// A "{{" that never closes fails as soon as the tag text can no longer compile, instead
// of carrying and rescanning the rest of the template; long comments still compile.
TEST(TesselCompile, StrayStartDelimiterFailsEarly)
{
	ztl_vec_object *o = ztl_vec_object_alloc();
	const std::string head = "text {{ ";
	ztl_vec_gen_chunk(o, head.data(), head.size());
	const std::string kilo(1024, 'x');
	ztl_vec_gen_chunk(o, kilo.data(), kilo.size());
	EXPECT_FALSE(o->error) << "1024 bytes of tag text may still compile";
	ztl_vec_gen_chunk(o, "y", 1);
	EXPECT_TRUE(o->error) << "1025 bytes cannot";
	EXPECT_EQ(o->buf_len, 0U);
	ztl_vec_finish(o);
	EXPECT_EQ(ztl_vec_length(o), 0);
	ztl_vec_object_free(o);

	// Trailing blanks may still be trimmed: 1024 bytes and blanks are not a failure.
	const std::string blanks = "{{" + kilo + std::string(3000, ' ') + "}}";
	EXPECT_TRUE(CompileCuts(blanks, tessel_test::Steps(blanks.size(), 7)).ok);
	const std::string comment = "{{!" + std::string(200000, 'c') + "}}after";
	auto c = CompileCuts(comment, tessel_test::Steps(comment.size(), 1000));
	ASSERT_TRUE(c.ok);
	EXPECT_EQ(Hex(c.program), "25 44 00 00 00 00 00 03 0D 45 31 05");
}

TEST(TesselCompile, ExpressionForms)
{
	struct Case {
		const char *text;
		const char *form;
	} cases[] = {
	    {"a", "a"},
	    {"10", "10"},
	    {"10d", "'10'"},
	    {"1.5e1F", "'15'"},
	    {"x10d", "x10d"},
	    {"1-d", "1-d"},
	    {"'10'", "'10'"},
	    {"'abc'", "()"},
	    {"'1e999'", "()"},
	    {"\"s p\"", "\"s p\""},
	    {"\"", "\""},
	    {"$", "$first"},
	    {"$p", "$pos"},
	    {"$l", "$last"},
	    {"$size", "$size"},
	    {"$sizes", "$sizes"},
	    {"$t", "$type"},
	    {"a+b", "a+b"},
	    {"a + b * c", "(* (+ a b) c)"},
	    {"a - b - c", "(- (- a b) c)"},
	    {"a && b || c", "(|| (&& a b) c)"},
	    {"a || b == c", "(|| a (== b c))"},
	    {"!a", "?"},  // a comment tag, no variable: negation starts operands and section names
	    {"x && !a == b", "(&& x (== (! () a) b))"},
	    {"x || ! a", "(|| x (! () a))"},
	    {"x == !", "(== x (! () ()))"},
	    {"(a)", "a"},
	    {"((a == b))", "(== a b)"},
	    {"(a) + (b)", "(+ a b)"},
	    {"a + (b * c)", "(+ a (* b c))"},
	    {"a\t==\n\nb", "(== a b)"},
	    {"a >= b", "(>= a b)"},
	    {"a > b", "(> a b)"},
	    {"a <= b", "(<= a b)"},
	    {"a < b", "(< a b)"},
	    {"a != b", "(!= a b)"},
	    {"a % b", "(% a b)"},
	    {"a / b", "(/ a b)"},
	    {"a ==", "(== a ())"},
	    {"\"x == y\"", "\"x == y\""},
	    {"a == \"x && y\"", "(== a \"x && y\")"},
	    {"(a == b", "(== (a b)"},
	    {"a == b\"", "a == b\""},
	    {"count > '3'", "(> count '3')"},
	    {"count > 3", "(> count 3)"},
	};
	for (const Case &c : cases)
		EXPECT_EQ(CompileExpressionText(c.text), c.form) << c.text;
}

}  // namespace
