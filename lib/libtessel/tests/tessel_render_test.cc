// The executor: rendering against documents, chunk independence, sources and partials,
// and programs that come back damaged from storage.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tessel_test_util.h"

namespace {

using tessel_test::Compile;
using tessel_test::Json;
using tessel_test::ParseJson;
using tessel_test::Render;
using tessel_test::Rendered;
using tessel_test::RenderProgram;

// One row of the table. `want` is compared with what Render returns, so a row can also ask for a
// failure mark, as the last one does with "!compile".
struct Case {
	std::string tmpl;
	// An empty list means no source at all, which is not the same as an empty document:
	// `{{$type}}` gives "array" for the text `[]` and nothing without a source.
	std::vector<std::string> jsons;
	std::string want;
};

const std::vector<Case> &Cases()
{
	// Some results follow from rules that are easy to miss. Operators have no precedence and group
	// from the left: with 1, 2 and 3, `a + b * c` is (1 + 2) * 3 = 9, and 10 - 2 - 3 is 5. A bare
	// 3 is a name to look up, so `count > 3` is false until the document has a key "3", while '3'
	// in quotes is a number. `%` cuts both operands to integers first: '7.9' % '-3' is 7 % -3 = 1,
	// and '5' % '0.5' outputs nothing because its divisor becomes 0.
	static const std::vector<Case> cases = {
	    // loops, inverted sections, climbing lookups
	    {"{{#list}}[{{.}}]{{/list}}", {R"({"list":[1,2,3]})"}, "[1][2][3]"},
	    {"{{#list}}[{{.}}]{{/list}}", {R"({"list":[]})"}, ""},
	    {"{{#list}}[{{.}}]{{/list}}", {R"({})"}, ""},
	    {"{{^list}}none{{/list}}", {R"({})"}, "none"},
	    {"{{^list}}none{{/list}}", {R"({"list":false})"}, "none"},
	    {"{{^list}}none{{/list}}", {R"({"list":null})"}, "none"},
	    {"{{^list}}none{{/list}}", {R"({"list":[]})"}, "none"},
	    {"{{^list}}none{{/list}}", {R"({"list":[0]})"}, ""},
	    {"{{^list}}none{{/list}}", {R"({"list":0})"}, ""},
	    {"{{^list}}none{{/list}}", {R"({"list":""})"}, ""},
	    {"{{#obj}}{{x}}{{/obj}}", {R"({"obj":{"x":1},"x":2})"}, "1"},
	    {"{{#obj}}{{x}}{{/obj}}", {R"({"obj":{},"x":2})"}, "2"},
	    {"{{#a}}{{#b}}{{c}}{{/b}}{{/a}}", {R"({"a":{"b":{"d":1}},"c":"top"})"}, "top"},
	    {"{{#l}}{{#.}}<{{.}}>{{/.}}{{/l}}", {R"({"l":[[1,2],[3]]})"}, "<1><2><3>"},
	    {"{{#l}}{{n}}{{/l}}", {R"({"l":[{"n":1},{"m":2}],"n":0})"}, "10"},
	    {"{{#s}}[{{.}}]{{/s}}", {R"({"s":"text"})"}, "[text]"},
	    {"{{#t}}yes{{/t}}{{^t}}no{{/t}}", {R"({"t":true})"}, "yes"},
	    // documents
	    {"{{#.}}{{a}},{{/.}}", {R"({"a":1})", R"({"a":2})"}, "1,2,"},
	    {"{{#.}}{{b}};{{/.}}", {R"({"a":1})", R"({"b":2})"}, ";2;"},
	    {"{{b}}", {R"({"a":1})", R"({"b":2})"}, "2"},
	    {"{{#.}}{{.}}{{/.}}", {R"([1,2])", R"([3])"}, "12"},
	    {"{{#.}}{{$last}},{{/.}}", {"{}", "{}", "{}"}, "false,false,true,"},
	    // values
	    {"{{v}}|{{&v}}", {R"({"v":"a\"b"})"}, "a\"b|a\\\"b"},
	    {"{{v}}", {R"({"v":"caf\u00e9"})"}, "caf\xC3\xA9"},
	    {"{{o}}",
	     {R"({"o":{"a":[1,"x",true,null],"b":{}}})"},
	     R"({"a":[1,"x",true,null],"b":{}})"},
	    {"{{n}} {{f}} {{z}}", {R"({"n":null,"f":false,"z":-0.5e1})"}, "null false -0.5e1"},
	    {"{{a.b[1]}}", {R"({"a":{"b":[7,8]}})"}, "8"},
	    {"{{&a == b}}", {R"({"a == b":"lit","a":1,"b":1})"}, "lit"},
	    {"{{a+b}}", {R"({"a+b":5,"a":1,"b":2})"}, "5"},
	    {"{{missing}}|", {"{}"}, "|"},
	    {"{{\"lit\"}} {{'2.50'}} {{7d}}", {}, "lit 2.5 7"},
	    // operators
	    {"{{a == b}}", {R"({"a":"x","b":"x"})"}, "true"},
	    {"{{a == b}}", {R"({"a":1,"b":1.0})"}, "true"},
	    {"{{a == b}}", {R"({"a":1,"b":"1"})"}, "false"},
	    {"{{a == b}}", {R"({"b":null})"}, "true"},
	    {"{{a == \"x\"}}", {R"({})"}, "false"},
	    {"{{a == b}}", {R"({"a":"\u0041","b":"A"})"}, "false"},
	    {"{{a == b}}", {R"({"a":true,"b":true})"}, "true"},
	    {"{{a == b}}", {R"({"a":{},"b":{}})"}, "false"},
	    {"{{a != b}}", {R"({"a":1,"b":2})"}, "true"},
	    {"{{count > '3'}}", {R"({"count":5})"}, "true"},
	    {"{{count > 3}}", {R"({"count":5})"}, "false"},
	    {"{{count > 3}}", {R"({"count":5,"3":1})"}, "true"},
	    {"{{count >= '5'}}{{count <= '4'}}{{count < '6'}}",
	     {R"({"count":5})"},
	     "truefalsetrue"},
	    {"{{s > '1'}}", {R"({"s":"5"})"}, "false"},
	    {"{{a + b * c}}", {R"({"a":1,"b":2,"c":3})"}, "9"},
	    {"{{a - b - c}}", {R"({"a":10,"b":2,"c":3})"}, "5"},
	    {"{{a / b}}|", {R"({"a":1,"b":0})"}, "|"},
	    {"{{'1' / '3'}}", {}, "0.333333"},
	    {"{{'7' % '3'}} {{'-7' % '3'}} {{'7.9' % '-3'}}", {}, "1 -1 1"},
	    {"{{s + '1'}}|", {R"({"s":"1"})"}, "|"},
	    {"{{x && y}}{{x || z}}", {R"({"x":"","y":0})"}, "truetrue"},
	    {"{{z && x}}{{z || w}}", {R"({"x":1})"}, "falsefalse"},
	    {"{{#x == !z}}yes{{/}}", {R"({"x":true})"}, "yes"},
	    {"{{#! z}}yes{{/}}", {R"({})"}, "yes"},
	    {"{{(a)}} {{((a == b))}}", {R"({"a":1,"b":1})"}, "1 true"},
	    // the remainder of integers that a double holds: [-2^63, 2^63)
	    {"{{'-9223372036854775808' % '-1'}}", {}, "0"},
	    {"{{'-9223372036854775808' % '10'}}", {}, "-8"},
	    {"{{'9223372036854774784' % '10'}}", {}, "4"},
	    {"{{'9223372036854775808' % '10'}}|", {}, "|"},
	    {"{{'10' % '9223372036854775808'}}|", {}, "|"},
	    {"{{'1e300' % '7'}}|", {}, "|"},
	    {"{{'5' % '0.5'}}|", {}, "|"},
	    // special names
	    {"{{$first}}{{$last}}{{$pos}}{{$size}}", {"[1,2,3]"}, "truetrue03"},
	    {"{{#l}}{{$pos}}{{$first}}{{$last}} {{/l}}",
	     {R"({"l":["a","b"]})"},
	     "0truefalse 1falsetrue "},
	    {"{{#l}}{{$size}},{{/l}}", {R"({"l":[[1,2],[3],{"a":1}]})"}, "2,1,1,"},
	    {"{{#l}}{{$type}} {{/l}}",
	     {R"({"l":[1,"a",{},[],null,true,false]})"},
	     "number string object array null true false "},
	    {"{{$type}}", {"[]"}, "array"},
	    {"{{$type}}|", {}, "|"},
	    {"{{#o}}{{$pos}}{{/o}}", {R"({"o":{}})"}, "0"},
	    // sections over literal and computed values: no document position
	    {"{{#\"s\"}}{{a}}{{/}}", {R"({"a":1})"}, "1"},
	    {"{{#a == '1'}}{{$type}}{{/}}", {R"({"a":1})"}, "object"},
	    // comments, delimiters, brace forms
	    {"a{{! c }}b{{}}c", {}, "abc"},
	    {"{{=<% %>=}}<%a%>{{a}}", {R"({"a":1})"}, "1{{a}}"},
	    {"{{{x}}}", {R"({"{x":"v"})"}, "v}"},
	    {"{{x}", {}, "!compile"},
	};
	return cases;
}

TEST(TesselRender, Table)
{
	for (const Case &c : Cases())
		EXPECT_EQ(Render(c.tmpl, c.jsons), c.want) << c.tmpl;
}

// Measures against the render in one piece, not against `want`, so a row with a wrong `want` fails
// in Table and not here. Render compiles the template whole each time; the cuts apply to the
// rendered input only.
TEST(TesselRender, ChunkBoundariesDoNotMatter)
{
	for (const Case &c : Cases()) {
		const std::string whole = Render(c.tmpl, c.jsons);
		// A step of 1 cuts after each byte: `{{b}}` has 5 bytes, gets the cuts 1, 2, 3 and 4 and
		// arrives as five chunks.
		EXPECT_EQ(Render(c.tmpl, c.jsons, tessel_test::Steps(c.tmpl.size(), 1)), whole)
		    << c.tmpl;
		for (size_t cut = 1; cut < c.tmpl.size(); cut++)
			EXPECT_EQ(Render(c.tmpl, c.jsons, {cut}), whole)
			    << c.tmpl << " cut " << cut;
	}
}

// Calls ztl_parse_chunk directly because RenderProgram leaves out empty pieces, which are the
// subject here. Collect counts output calls of length 0, so the flush shows up in `empty_calls`
// and not in `out`.
TEST(TesselRender, EmptyChunkFlushesOnce)
{
	auto c = Compile("a{{x}}b");
	ASSERT_TRUE(c.ok);
	ztl_object *o = ztl_object_alloc();
	Rendered r;
	ztl_object_vec(o, c.program.data(), c.program.size());
	ztl_object_output(o, tessel_test::Collect, &r);
	ztl_parse_chunk(o, "a{{", 3);
	ztl_parse_chunk(o, nullptr, 0);
	EXPECT_EQ(r.empty_calls, 1);
	ztl_parse_chunk(o, "x}}b", 4);
	EXPECT_EQ(r.out, "ab");
	EXPECT_FALSE(o->error);
	ztl_object_free(o);
}

// An empty program reaches the object as a null pointer with length 0. Tags then count as plain
// text, and the cut at 3 falls between the two opening braces to check that they come out
// unchanged.
TEST(TesselRender, WithoutProgramPassesInputThrough)
{
	Rendered r = RenderProgram("", "a {{x}} b", {}, {3});
	EXPECT_FALSE(r.error);
	EXPECT_EQ(r.out, "a {{x}} b");
}

// A loop replays its body, so it renders once its whole body and one byte more are in.
TEST(TesselRender, LoopWaitsForItsWholeBody)
{
	const std::string tmpl = "<{{#l}}x{{.}}{{/l}}>";
	auto c = Compile(tmpl);
	ASSERT_TRUE(c.ok);
	Json doc = ParseJson(R"({"l":[1,2]})");
	ztl_object *o = ztl_object_alloc();
	Rendered r;
	ztl_object_vec(o, c.program.data(), c.program.size());
	ztl_object_output(o, tessel_test::Collect, &r);
	ztl_object_add_json(o, doc.get());
	// This is 13: 1 byte for `<`, 6 for the opening tag, 1 for x and 5 for `{{.}}`. The first
	// chunk therefore holds the complete body but nothing after it.
	const size_t body_end = tmpl.find("{{/l}}");
	ztl_parse_chunk(o, tmpl.data(), body_end);
	EXPECT_EQ(r.out, "<");
	ztl_parse_chunk(o, tmpl.data() + body_end, 1);
	EXPECT_EQ(r.out, "<x1x2");
	ztl_parse_chunk(o, tmpl.data() + body_end + 1, tmpl.size() - body_end - 1);
	EXPECT_EQ(r.out, "<x1x2>");
	ztl_object_free(o);
}

// A waiting loop carries the input from its own start only, not the input of the loops
// that were rendered from carried input before it: one loop after another, each cut in
// its body, keep no more than one body at a time.
TEST(TesselRender, WaitingLoopCarriesOnlyItsOwnBody)
{
	const std::string body(200, 'x');
	const std::string loop = "{{#l}}" + body + "{{/l}}";
	std::string tmpl, want;
	std::vector<size_t> cuts;
	for (int k = 0; k < 50; k++) {
		// `tmpl` is still without loop k here, so its size is where that loop starts. A loop has 6
		// + 200 + 6 = 212 bytes and is cut at 106, after 100 bytes of body. The cuts are 106, 318,
		// 530 and so on, and each chunk between them ends one loop and begins the next.
		cuts.push_back(tmpl.size() + loop.size() / 2);
		tmpl += loop;
		want += body + body;
	}
	auto c = Compile(tmpl);
	ASSERT_TRUE(c.ok);
	Json doc = ParseJson(R"({"l":[1,2]})");
	size_t most = 0;
	Rendered r = RenderProgram(c.program, tmpl, {doc.get()}, cuts,
				   [&](const ztl_object *o) { most = std::max(most, o->buf_len); });
	EXPECT_FALSE(r.error);
	EXPECT_EQ(r.out, want);
	// If the first loop were still held at the second cut, over 300 bytes would be carried and
	// this check would fail.
	EXPECT_LE(most, loop.size());
}

// A source that did not parse is passed over by document loops, as by lookups: each
// readable document renders once, in order, and the last one is $last.
TEST(TesselRender, DocumentLoopPassesOverUnreadableSources)
{
	// Prints the value and both position flags per document, so an unreadable source that was
	// counted would show: in the first row it would take `$first` away from the document with 1.
	const std::string tmpl = "{{#.}}{{a}}{{$first}}{{$last}},{{/.}}";
	auto c = Compile(tmpl);
	ASSERT_TRUE(c.ok);
	struct Row {
		std::vector<const char *> jsons;  // nullptr: no document; "bad": not JSON
		const char *want;
	} rows[] = {
	    {{"bad", R"({"a":1})", R"({"a":2})"}, "1truefalse,2falsetrue,"},
	    {{R"({"a":1})", "bad", R"({"a":2})"}, "1truefalse,2falsetrue,"},
	    {{R"({"a":1})", R"({"a":2})", "bad"}, "1truefalse,2falsetrue,"},
	    {{nullptr, R"({"a":1})", nullptr}, "1truetrue,"},
	};
	for (const Row &row : rows) {
		std::vector<Json> owned;
		std::vector<ztl_json_object *> docs;
		for (const char *j : row.jsons) {
			// Two kinds of unreadable source: nullptr adds a source without a document, while
			// "bad" gives an object whose parse failed.
			owned.push_back(j ? ParseJson(j) : Json());
			docs.push_back(owned.back().get());
		}
		Rendered r = RenderProgram(c.program, tmpl, docs);
		EXPECT_FALSE(r.error);
		EXPECT_EQ(r.out, row.want);
	}
}

// What the callback needs, handed over as its `data` pointer. `rendered` and `includer` are
// borrowed from the test and must outlive the render; `names` logs the calls in order.
struct PartialRun {
	Rendered *rendered;
	ztl_object *includer;
	std::string program;
	std::string body;
	std::vector<std::string> names;
};

void RenderPartial(void *data, const char *name, size_t len)
{
	auto *run = static_cast<PartialRun *>(data);
	run->names.emplace_back(name, len);
	ztl_object *inner = ztl_object_alloc();
	ztl_object_vec(inner, run->program.data(), run->program.size());
	// The inner object writes to the includer's collector. That is what puts the partial's text in
	// place, after what the includer has output so far and before what follows.
	ztl_object_output(inner, tessel_test::Collect, run->rendered);
	// This has to come before the body is parsed. It takes over the includer's documents and its
	// position at this moment, so x is 1 inside the section on o and 2 outside.
	ztl_object_clone_json(inner, run->includer);
	ztl_parse_chunk(inner, run->body.data(), run->body.size());
	ztl_object_free(inner);
}

// A partial renders in place with its includer's documents and position.
TEST(TesselRender, PartialsRenderInPlaceWithTheIncludersPosition)
{
	const std::string tmpl = "a{{#o}}[{{> inner }}]{{/o}}{{>top}}b";
	auto c = Compile(tmpl);
	auto p = Compile("{{x}}");
	ASSERT_TRUE(c.ok && p.ok);
	Json doc = ParseJson(R"({"o":{"x":1},"x":2})");
	// The second pass sets no callback: partial tags then output nothing and are no error, which
	// leaves `a[]b`.
	for (bool with_callback : {true, false}) {
		ztl_object *o = ztl_object_alloc();
		Rendered r;
		PartialRun run{&r, o, p.program, "{{x}}", {}};
		ztl_object_vec(o, c.program.data(), c.program.size());
		ztl_object_output(o, tessel_test::Collect, &r);
		if (with_callback)
			ztl_object_partial(o, RenderPartial, &run);
		ztl_object_add_json(o, doc.get());
		ztl_parse_chunk(o, tmpl.data(), tmpl.size());
		EXPECT_FALSE(o->error);
		EXPECT_EQ(r.out, with_callback ? "a[1]2b" : "a[]b");
		const std::vector<std::string> called{"inner", "top"};
		EXPECT_EQ(run.names, with_callback ? called : std::vector<std::string>());
		ztl_object_free(o);
	}
}

TEST(TesselRender, CloneCopiesSourcesWithoutOwningThem)
{
	ztl_object *from = ztl_object_alloc();
	ztl_json_holder *owned = ztl_object_add_json(from, ztl_json_object_alloc());
	owned->free_json = 1;
	// A source without a document is still a source: it is cloned too, which makes the length 2.
	ztl_object_add_json(from, nullptr);
	ztl_object *to = ztl_object_alloc();
	ztl_object_clone_json(to, from);
	EXPECT_EQ(to->jsons_len, 2U);
	EXPECT_EQ(to->jsons->json, owned->json);
	// If the flag were copied, both objects would free the same document.
	EXPECT_FALSE(to->jsons->free_json);
	EXPECT_EQ(to->json_context, nullptr);
	ztl_object_free(to);  // the document stays: freed once, with `from`
	ztl_object *none = ztl_object_alloc();
	ztl_object_clone_json(none, nullptr);
	EXPECT_EQ(none->jsons_len, 0U);
	ztl_object_free(none);
	ztl_object_free(from);
}

struct FailAfter {
	std::string out;
	ztl_object *o;
	size_t limit;
};

// The callback has no return value, so it reports failure through the object's `error` flag. The
// bytes are stored before the check, so the call that reaches the limit is still part of `out`.
void FailingOutput(void *data, const void *buf, size_t len)
{
	auto *f = static_cast<FailAfter *>(data);
	f->out.append(static_cast<const char *>(buf), len);
	if (f->out.size() >= f->limit)
		f->o->error = 1;
}

// An output that fails stops the render: nothing more is output, later chunks too.
TEST(TesselRender, FailingOutputStopsTheRender)
{
	const std::string tmpl = "ab{{o}}cd{{x}}";
	auto c = Compile(tmpl);
	ASSERT_TRUE(c.ok);
	Json doc = ParseJson(R"({"o":[1,2,3],"x":1})");
	ztl_object *o = ztl_object_alloc();
	FailAfter f{"", o, 3};
	ztl_object_vec(o, c.program.data(), c.program.size());
	ztl_object_output(o, FailingOutput, &f);
	ztl_object_add_json(o, doc.get());
	ztl_parse_chunk(o, tmpl.data(), 4);
	ztl_parse_chunk(o, tmpl.data() + 4, tmpl.size() - 4);
	EXPECT_TRUE(o->error);
	// With the limit of 3, `ab` passes and the array's opening bracket is the third byte. The
	// render stops inside the value: neither its items nor the text and tag after it follow.
	EXPECT_EQ(f.out, "ab[");
	ztl_object_free(o);
}

// Takes ints because a value such as 0xFF in a braced list of char is a narrowing error where char
// is signed.
std::string Bytes(std::initializer_list<int> bytes)
{
	std::string s;
	for (int b : bytes)
		s.push_back(static_cast<char>(b));
	return s;
}

// Programs come back from storage: damaged ones fail the render, never the process.
TEST(TesselRender, DamagedProgramsFailTheRender)
{
	const std::string body = "abcdefgh{{x}}ijkl";
	// Programs written by hand, each spoilt in the way `what` says. `out` is empty in all rows but
	// one, where two bytes of the body come out before the bad part is reached.
	struct Row {
		const char *what;
		std::string program;
		const char *out;  // what is output before the failure
	} rows[] = {
	    {"no '%'", Bytes({'X', 0x31, 0x02}), ""},
	    {"partial of length 1", Bytes({'%', 0x31, 0x02, 0x51, 0x01, 0x84}), "ab"},
	    {"truncated length", Bytes({'%', 0x34, 0x00, 0x00}), ""},
	    {"unknown width: length 0", Bytes({'%', 0x33, 0x05}), ""},
	    {"8-byte command length past the end",
	     Bytes({'%', 0x54, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 0x81, 0xB2}), ""},
	    {"command body past the end", Bytes({'%', 0x51, 0x05, 0x81, 0xB2, 0x61}), ""},
	    {"no command bit", Bytes({'%', 0x51, 0x01, 0x05}), ""},
	    {"unknown command", Bytes({'%', 0x51, 0x01, 0x88}), ""},
	    {"unknown variable type", Bytes({'%', 0x51, 0x02, 0x81, 0x50}), ""},
	    {"number of 4 bytes", Bytes({'%', 0x51, 0x06, 0x81, 0xB4, 0, 0, 0, 0}), ""},
	    {"operand past the payload",
	     Bytes({'%', 0x51, 0x06, 0x81, 0xCB, 0x71, 0x01, 0xB1, 0x71}), ""},
	    {"operator 207",
	     Bytes({'%', 0x51, 0x08, 0x81, 0xCF, 0x71, 0x01, 0xB1, 0x71, 0x01, 0xB1}), ""},
	    {"operand of length 0",
	     Bytes({'%', 0x51, 0x07, 0x81, 0xCB, 0x71, 0x00, 0x71, 0x01, 0xB1}), ""},
	    {"section record where a record is expected", Bytes({'%', 0x61, 0x01}), ""},
	    {"section without its length records", Bytes({'%', 0x51, 0x03, 0x86, 0xB2, 0x61}), ""},
	    {"nested program past the end",
	     Bytes({'%', 0x51, 0x03, 0x86, 0xB2, 0x61, 0x61, 0x01, 0x74, 0xFF, 0xFF, 0xFF, 0xFF,
		    0xFF, 0xFF, 0xFF, 0xFF}),
	     ""},
	    {"text of length 0", Bytes({'%', 0x31, 0x00}), ""},
	};
	for (const Row &row : rows) {
		// 0 stands for no cut. The second pass cuts the 17-byte body after `abc`, to check that
		// the failure and the output before it do not depend on chunks.
		for (size_t cut : {size_t{0}, size_t{3}}) {
			std::vector<size_t> cuts;
			if (cut)
				cuts.push_back(cut);
			Rendered r = RenderProgram(row.program, body, {}, cuts);
			EXPECT_TRUE(r.error) << row.what;
			EXPECT_EQ(r.out, row.out) << row.what;
		}
	}
	// Lengths as large as 8 bytes hold neither wrap nor read past the input.
	Rendered huge = RenderProgram(
	    Bytes({'%', 0x34, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), body, {}, {5});
	// A length greater than the input is no error here, as more input could still come.
	EXPECT_FALSE(huge.error);
	EXPECT_EQ(huge.out, body);
	// Here the length belongs to input that is skipped, so the render neither fails nor outputs a
	// byte of the body.
	Rendered skip =
	    RenderProgram(Bytes({'%',  0x51, 0x02, 0x86, 0xB1, 0x64, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
				 0xFF, 0xFF, 0xFF, 0x71, 0x00, 0x51, 0x01, 0x87, 0x31, 0x01}),
			  body, {}, {5});
	EXPECT_FALSE(skip.error);
	EXPECT_EQ(skip.out, "");
}

}  // namespace
