// Reading an index: paths, navigation, iteration, values, printing and escaping.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zeltrop/zsb.h"
#include "zjson_corpus.h"
#include "zjson_test_util.h"

using namespace zjson_test;

namespace {

const ztl_json_token *Find(const ztl_json_object *o, const std::string &path)
{
	// the path in a heap block of its exact size: reading past it is caught
	std::vector<char> p(path.begin(), path.end());
	return ztl_json_search(o, ztl_json_root_token(o), p.data(), p.size(), 0);
}

std::string At(const ztl_json_object *o, const std::string &path)
{
	const ztl_json_token *t = Find(o, path);
	return t == nullptr ? "<none>" : Print(o, t);
}

TEST(ZjsonSearch, PathTable)
{
	Handle h = Parse(
	    R"({"a":{"b":[10,20]},"x.y":1,"x":{"z":2},"a[x]":3,"k":1,"k":4,"arr":[[1,2],{"k":"v"}],"":{"e":5},"pqr":6,"st":7,"stu":8})");
	ASSERT_EQ(ztl_json_state(h.get()), ZTL_JSON_OBJECT_DONE);
	const std::string root = Print(h.get(), ztl_json_root_token(h.get()));
	struct Case {
		const char *path;
		std::string want;
	} cases[] = {
	    {"a.b[1]", "20"},
	    {"a.b", "[10,20]"},
	    {"a.b[0]", "10"},
	    {"a[0]", "<none>"},
	    {"", root},
	    {".", root},
	    {"x.y", "1"},  // found by retrying with the dot in the label
	    {"x.z", "2"},
	    {"a.b[ 1]", "20"},
	    {"a.b[+1]", "20"},
	    {"a.b[-1]", "<none>"},  // a negative index is part of a label
	    {"a.b[5]", "<none>"},
	    {"a.b[1", "<none>"},
	    {"a.b[99999999999999999999999]", "<none>"},
	    {".a.b[0]", "10"},           // a leading dot is ignored
	    {"a..b", "[10,20]"},         // so is a doubled one
	    {"a.", R"({"b":[10,20]})"},  // a trailing dot designates the value
	    {"a[x]", "3"},
	    {"k", "4"},  // the last of equal labels
	    {"arr[0][1]", "2"},
	    {"arr[1].k", "\"v\""},
	    {"arr[1]k", "\"v\""},  // text after ']' is the next label
	    {"arr[2]", "<none>"},
	    {"missing", "<none>"},
	    {"a.b.c", "<none>"},
	    // a label matches only a fragment of its whole length
	    {"pq", "<none>"},
	    {"pqr", "6"},
	    {"pqrs", "<none>"},
	    {"st", "7"},
	    {"stu", "8"},
	    {"s", "<none>"},
	    {"stuv", "<none>"},
	};
	for (const Case &c : cases)
		EXPECT_EQ(At(h.get(), c.path), c.want) << "path '" << c.path << "'";
}

// Every member of a wide object is found through its label tree, whatever its bytes
// (also above 0x7F, which order as unsigned); labels that sort between, before or after
// them are not.
TEST(ZjsonSearch, EveryLabelOfAWideObject)
{
	std::vector<std::string> labels;
	for (int i = 0; i < 300; i++)
		labels.push_back("k" + std::to_string(1000 + i * 7));
	for (const char *l :
	     {"\xc3\xa9", "\xc3\xa9t\xc3\xa9", "\xe2\x82\xac", "~", "A", "\x7f", "k"})
		labels.push_back(l);
	std::string text = "{";
	for (size_t i = 0; i < labels.size(); i++)
		text += (i ? "," : "") + std::string("\"") + labels[i] + "\":" + std::to_string(i);
	text += "}";
	Handle h = Parse(text);
	ASSERT_EQ(ztl_json_state(h.get()), ZTL_JSON_OBJECT_DONE);
	for (size_t i = 0; i < labels.size(); i++)
		EXPECT_EQ(At(h.get(), labels[i]), std::to_string(i)) << labels[i];
	for (const char *absent :
	     {"k1001", "k3100", "k0999", "\xc3\xa8", "\xc3", "\xe2\x82\xad", "kk", "\xff", "B"})
		EXPECT_EQ(At(h.get(), absent), "<none>") << absent;
}

TEST(ZjsonSearch, ArrayRootAndScalars)
{
	Handle h = Parse(R"([[1,2],{"k":"v"}])");
	EXPECT_EQ(At(h.get(), "[0][1]"), "2");
	EXPECT_EQ(At(h.get(), "[1].k"), "\"v\"");
	Handle s = Parse("7");
	EXPECT_EQ(At(s.get(), "a"), "<none>");
	EXPECT_EQ(At(s.get(), ""), "7");
}

// A path goes at most 64 levels of search depth: each index or label that leads deeper
// takes two, each retry with a separator taken into the label takes one.
TEST(ZjsonSearch, DepthLimit)
{
	Handle arrays = Parse(std::string(64, '[') + "1" + std::string(64, ']'));
	ASSERT_EQ(ztl_json_state(arrays.get()), ZTL_JSON_OBJECT_DONE);
	std::string dotted = "a";
	for (int i = 0; i < 64; i++)
		dotted += ".a";
	Handle labels = Parse("{\"" + dotted + "\":1,\"" + dotted + ".a\":2}");
	ASSERT_EQ(ztl_json_state(labels.get()), ZTL_JSON_OBJECT_DONE);
	std::string indexes;
	for (int i = 0; i < 33; i++)
		indexes += "[0]";
	struct Case {
		const ztl_json_object *o;
		std::string path;
		std::string want;
	} cases[] = {
	    {arrays.get(), indexes, std::string(31, '[') + "1" + std::string(31, ']')},
	    {arrays.get(), indexes + "[0]", "<none>"},
	    {labels.get(), dotted, "1"},  // found after 64 retries
	    {labels.get(), dotted + ".a", "<none>"},
	};
	for (const Case &c : cases)
		EXPECT_EQ(At(c.o, c.path), c.want) << "path of " << c.path.size() << " bytes";
}

TEST(ZjsonNavigation, StepsAndIteration)
{
	Handle h = Parse(R"({"e":[],"k":1,"k":2,"o":{"p":null}})");
	const ztl_json_object *o = h.get();
	const ztl_json_token *root = ztl_json_root_token(o);
	EXPECT_TRUE(ztl_json_isroot_token(o, root));
	EXPECT_FALSE(ztl_json_isroot_token(nullptr, root));
	EXPECT_EQ(ztl_json_parent_token(o, root), root);
	EXPECT_EQ(ztl_json_get_tindex(o, root), 0u);
	const ztl_json_token *e_label = ztl_json_next_token(o, root);
	EXPECT_EQ(ztl_json_parent_token(o, e_label), root);
	const ztl_json_token *empty = ztl_json_it_value(o, e_label);
	ASSERT_EQ(empty->type, ZTL_JSON_TOKEN_ARRAY);
	EXPECT_EQ(empty->skip, 40u);
	// the next token after an empty array is its sibling, which is no child of it
	const ztl_json_token *after = ztl_json_next_token(o, empty);
	ASSERT_NE(after, nullptr);
	EXPECT_EQ(after->type, ZTL_JSON_TOKEN_LABEL);
	EXPECT_FALSE(ztl_json_it_valid(o, empty, ztl_json_it_init(o, empty)));
	// members, duplicates included
	std::vector<std::string> seen;
	const ztl_json_token *key = ztl_json_itkv_init(o, nullptr);
	const ztl_json_token *value = ztl_json_it_value(o, key);
	for (; ztl_json_itkv_valid(o, nullptr, key, value);
	     key = ztl_json_skip_token(o, key), value = ztl_json_it_value(o, key))
		seen.push_back(Print(o, key));
	EXPECT_EQ(seen, (std::vector<std::string>{"\"e\":[]", "\"k\":1", "\"k\":2",
						  "\"o\":{\"p\":null}"}));
	// children of the root: its labels
	int children = 0;
	for (const ztl_json_token *t = ztl_json_it_init(o, nullptr);
	     ztl_json_it_valid(o, nullptr, t); t = ztl_json_skip_token(o, t))
		children++;
	EXPECT_EQ(children, 4);
	// member iteration over the empty array starts at its sibling and stops at once
	const ztl_json_token *stray = ztl_json_itkv_init(o, empty);
	EXPECT_FALSE(ztl_json_itkv_valid(o, empty, stray, ztl_json_it_value(o, stray)));
	// the end of the index
	const ztl_json_token *last = ztl_json_search(o, root, "o.p", 3, 0);
	EXPECT_EQ(ztl_json_next_token(o, last), nullptr);
	EXPECT_EQ(ztl_json_skip_token(o, root), nullptr);
	// offsets from outside: misses answer none
	EXPECT_EQ(ztl_json_get_token(o, 8), nullptr);
	EXPECT_EQ(ztl_json_get_token(o, 1u << 20), nullptr);
	EXPECT_EQ(ztl_json_head_token(o, empty), nullptr);
}

// A string's decoded copy may hold any bytes, token headers among them: an offset from
// outside the index that falls on such bytes, and a step from the token found there,
// answer a token only when it lies inside the area, so reading its text never leaves the
// index.
TEST(ZjsonNavigation, OutsideOffsetsNeverReachPastTheArea)
{
	// Escapes for the bytes of token headers (the one byte of the magic that is not ASCII
	// raw): a TRUE token with 4 bytes of data that fits, then, where the step from it leads,
	// a STRING token whose source text would be 1 MiB long.
	const auto escaped = [](std::initializer_list<int> bytes) {
		std::string out;
		char esc[8];
		for (int b : bytes) {
			snprintf(esc, sizeof esc, "\\u%04x", b);
			out += esc;
		}
		return out;
	};
	const std::string magic = "l\xE0;\\\"";
	const std::string fits =
	    magic + escaped({6, 1, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0}) +
	    escaped({0, 0, 0, 0, 0, 0, 0, 0, 40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
	const std::string too_long =
	    magic + escaped({4, 1, 0, 0, 0, 0, 16, 0, 0, 0, 0, 0}) +
	    escaped({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
	// padded with 0 to 7 escapes so that one decoded copy starts at a multiple of 8
	std::string text = "[";
	for (int pad = 0; pad < 8; pad++) {
		text += pad ? ",\"" : "\"";
		for (int k = 0; k < pad; k++)
			text += "\\/";  // two bytes of source, one decoded
		text += fits + too_long + "\"";
	}
	text += "]";
	Handle h = Parse(text);
	const ztl_json_object *o = h.get();
	ASSERT_EQ(ztl_json_state(o), ZTL_JSON_OBJECT_DONE);
	const uint32_t length = ztl_json_index_length(o) - ZTL_JSON_INDEX_HEADER_SIZE;
	const char *area =
	    reinterpret_cast<const char *>(ztl_json_index_get(o)) + ZTL_JSON_INDEX_HEADER_SIZE;
	const auto inside = [&](const ztl_json_token *t) {
		const uint64_t off =
		    static_cast<uint64_t>(reinterpret_cast<const char *>(t) - area);
		return off + ztl_json_token_size(t, 0) <= length;
	};
	int found = 0, fitting = 0;
	for (uint32_t off = 0; off < length; off += 8) {
		const ztl_json_token *t = ztl_json_get_token(o, off);
		if (t == nullptr)
			continue;
		found++;
		EXPECT_TRUE(inside(t)) << "offset " << off;
		if (t->type != ZTL_JSON_TOKEN_TRUE)
			continue;
		fitting++;
		const ztl_json_token *next = ztl_json_next_token(o, t);
		EXPECT_TRUE(next == nullptr || inside(next)) << "after offset " << off;
	}
	// the array, its eight strings and the one header that fits
	EXPECT_EQ(found, 10);
	EXPECT_EQ(fitting, 1);
}

TEST(ZjsonNavigation, FailedParseAnswersNone)
{
	Handle h = Parse("[1,");
	const ztl_json_object *o = h.get();
	EXPECT_EQ(ztl_json_root_token(o), nullptr);
	EXPECT_EQ(ztl_json_it_init(o, nullptr), nullptr);
	EXPECT_EQ(ztl_json_itkv_init(o, nullptr), nullptr);
	EXPECT_EQ(ztl_json_get_token(o, 0), nullptr);
	char buf[8] = "x";
	EXPECT_EQ(ztl_json_print(o, nullptr, buf, sizeof buf), 0u);
	ztl_json_object empty;
	ztl_json_object_init(&empty);
	EXPECT_EQ(ztl_json_index_length(&empty), 0u);
}

// ---- values ----

TEST(ZjsonValues, TruthTypesAndNames)
{
	Handle h = Parse(R"([[],{},0,"",false,null,true])");
	const ztl_json_object *o = h.get();
	const ztl_json_token *root = ztl_json_root_token(o);
	const int want[] = {0, 1, 1, 1, 0, 0, 1};
	for (size_t i = 0; i < 7; i++)
		EXPECT_EQ(ztl_json_is_truthy(ztl_json_array_index(o, root, i)), want[i]) << i;
	EXPECT_EQ(ztl_json_is_truthy(nullptr), 0);
	EXPECT_TRUE(ztl_json_is_null(nullptr));
	EXPECT_TRUE(ztl_json_is_null(ztl_json_array_index(o, root, 5)));
	EXPECT_FALSE(ztl_json_is_null(ztl_json_array_index(o, root, 4)));
	const ztl_json_token *num = ztl_json_array_index(o, root, 2);
	const ztl_json_token *str = ztl_json_array_index(o, root, 3);
	EXPECT_EQ(ztl_json_compare_type(str, nullptr), ZTL_JSON_TOKEN_NULL);
	EXPECT_EQ(ztl_json_compare_type(num, num), ZTL_JSON_TOKEN_NUMBER);
	EXPECT_EQ(ztl_json_compare_type(num, str), ZTL_JSON_TOKEN_UNDEF);
	EXPECT_EQ(ztl_json_type(nullptr), ZTL_JSON_TOKEN_UNDEF);
	EXPECT_EQ(ztl_json_token_len(root), 7u);
	EXPECT_EQ(ztl_json_token_len(num), 0u);
	EXPECT_EQ(ztl_json_token_len(nullptr), 0u);
	const char *types[] = {"undefined", "object", "array", "label", "string",
			       "number",    "true",   "false", "null",  "unknown"};
	for (int i = 0; i < 10; i++)
		EXPECT_STREQ(ztl_json_token_type(static_cast<enum ztl_json_token_type>(i)),
			     types[i]);
	const char *states[] = {"init",  "index",    "need more",    "done",
				"error", "bad json", "memory error", "unknown"};
	for (int i = 0; i < 8; i++)
		EXPECT_STREQ(ztl_json_object_state(static_cast<enum ztl_json_object_state>(i)),
			     states[i]);
	EXPECT_EQ(ztl_json_static_token(ZTL_JSON_TOKEN_TRUE)->type, ZTL_JSON_TOKEN_TRUE);
	EXPECT_EQ(ztl_json_static_token(ZTL_JSON_TOKEN_FALSE)->type, ZTL_JSON_TOKEN_FALSE);
	EXPECT_EQ(ztl_json_static_token(ZTL_JSON_TOKEN_NULL), nullptr);
	size_t len = 99;
	EXPECT_EQ(ztl_json_string_buf(num, &len, 1), nullptr);
	EXPECT_EQ(len, 0u);
}

TEST(ZjsonValues, StringToDoubleReadsOnlyItsBytes)
{
	struct Case {
		const char *text;
		size_t len;
		int error;
		double value;
	} cases[] = {
	    {"1.5e37", 5, 0, 1500},  // a further digit in memory is not read
	    {"1.5e3x", 6, 1, 0},
	    {"-0.25", 5, 0, -0.25},
	    {" 12", 3, 0, 12},
	    {"+1", 2, 0, 1},
	    {"0x10", 4, 0, 16},
	    {"0x", 2, 1, 0},
	    {"0x-1", 4, 1, 0},
	    {"-0x1p4", 6, 0, -16},
	    {"1e999", 5, 1, 0},
	    {"-1e999", 6, 1, 0},
	    {"1e-999", 6, 0, 0},
	    {"1,5", 3, 1, 0},
	    {"", 0, 1, 0},
	    {"-", 1, 1, 0},
	    {"+-1", 3, 1, 0},
	    {"abc", 3, 1, 0},
	    {"12345678901234567890", 20, 0, 12345678901234567890.0},
	};
	for (const Case &c : cases) {
		std::vector<char> exact(c.text, c.text + c.len);  // no terminator after the bytes
		int error = -1;
		const double v = ztl_json_str_to_double(exact.data(), exact.size(), &error);
		EXPECT_EQ(error, c.error) << c.text;
		EXPECT_EQ(v, c.value) << c.text;
	}
	int error;
	EXPECT_TRUE(std::isinf(ztl_json_str_to_double("inf", 3, &error)));
	EXPECT_EQ(error, 0);
}

TEST(ZjsonValues, ConversionIgnoresTheProcessLocale)
{
	const std::string before = setlocale(LC_NUMERIC, nullptr);
	if (setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr &&
	    setlocale(LC_NUMERIC, "fr_FR.UTF-8") == nullptr)
		GTEST_SKIP() << "no locale with a decimal comma installed";
	int error;
	EXPECT_EQ(ztl_json_str_to_double("1.5", 3, &error), 1.5);
	EXPECT_EQ(error, 0);
	Handle h = Parse("[2.5]");
	const ztl_json_token *n = ztl_json_array_index(h.get(), ztl_json_root_token(h.get()), 0);
	EXPECT_EQ(ztl_json_get_double(n, &error), 2.5);
	setlocale(LC_NUMERIC, before.c_str());
}

// Tokens built outside an index: a number without source text, a string by pointer.
TEST(ZjsonValues, TokensBuiltByCallers)
{
	struct NumberToken {
		ztl_json_token head;
		char value[8];
	};
	const struct {
		double v;
		const char *want;
	} numbers[] = {{1.5, "1.5"}, {2, "2"},     {-0.0, "-0"},
		       {100, "100"}, {0.1, "0.1"}, {1e20, "100000000000000000000"}};
	for (const auto &c : numbers) {
		NumberToken t{};
		t.head.magic = ZTL_JSON_TOKEN_MAGIC;
		t.head.type = ZTL_JSON_TOKEN_NUMBER;
		t.head.layout = ZTL_JSON_LAYOUT_INLINE;
		t.head.enc_len = 8;
		memcpy(t.value, &c.v, 8);
		EXPECT_EQ(Print(nullptr, &t.head), c.want);
		int error;
		EXPECT_EQ(ztl_json_get_double(&t.head, &error), c.v);
	}
	struct PtrToken {
		ztl_json_token head;
		char ptr[sizeof(char *)];
	} s{};
	const char *text = "a\"b";
	s.head.magic = ZTL_JSON_TOKEN_MAGIC;
	s.head.type = ZTL_JSON_TOKEN_STRING;
	s.head.layout = ZTL_JSON_LAYOUT_PTR;
	s.head.raw_len = 3;
	memcpy(s.ptr, &text, sizeof text);
	size_t len;
	EXPECT_EQ(ztl_json_string_buf(&s.head, &len, 0), text);
	EXPECT_EQ(len, 3u);
	EXPECT_EQ(Print(nullptr, &s.head, 1, 1), "\"a\\\"b\"");
}

// ---- printing ----

TEST(ZjsonPrint, CompactIntoABuffer)
{
	Handle h = Parse(R"( { "a" : [ 1 , true , null ] } )");
	const std::string want = R"({"a":[1,true,null]})";
	std::vector<char> buf(want.size() + 1, 'x');
	EXPECT_EQ(ztl_json_print(h.get(), nullptr, buf.data(), buf.size()), want.size());
	EXPECT_STREQ(buf.data(), want.c_str());
	EXPECT_EQ(ztl_json_print(h.get(), nullptr, buf.data(), want.size()), 0u);
	EXPECT_STREQ(buf.data(), "");
	// a label prints its own text only
	const ztl_json_token *label = ztl_json_next_token(h.get(), ztl_json_root_token(h.get()));
	char small[4];
	EXPECT_EQ(ztl_json_print(h.get(), label, small, sizeof small), 1u);
	EXPECT_STREQ(small, "a");
	// The label and its terminator exactly fill the buffer; one byte less leaves nothing.
	memcpy(small, "xyz", sizeof small);
	EXPECT_EQ(ztl_json_print(h.get(), label, small, 2), 1u);
	EXPECT_STREQ(small, "a");
	EXPECT_EQ(ztl_json_print(h.get(), label, small, 1), 0u);
	EXPECT_STREQ(small, "");
	EXPECT_EQ(ztl_json_print(h.get(), nullptr, nullptr, 10), 0u);
}

TEST(ZjsonPrint, DecodedTextInsideQuotesIsEscaped)
{
	Handle h = Parse(R"({"q\"k":"a\"b\\c\n\u0001<"})");
	const ztl_json_object *o = h.get();
	const ztl_json_token *root = ztl_json_root_token(o);
	const ztl_json_token *s = ztl_json_search(o, root, "q\\\"k", 4, 0);
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(Print(o, s, 0, 1), R"("a\"b\\c\n\u0001<")");
	EXPECT_EQ(Print(o, s, 0, 0), R"(a\"b\\c\n\u0001<)");
	EXPECT_EQ(Print(o, s, 1, 0), "a\"b\\c\n\x01&lt;");
	EXPECT_EQ(Print(o, s, 1, 1), R"("a\"b\\c\n\u0001&lt;")");
	// decoded output of a whole document is JSON again
	const std::string decoded = Print(o, root, 1, 1);
	ASSERT_TRUE(nlohmann::json::accept(decoded)) << decoded;
	EXPECT_EQ(nlohmann::json::parse(decoded)["q\"k"], "a\"b\\c\n\x01&lt;");
}

// Blanks are not stored, so the index of the compact print is the index itself.
TEST(ZjsonPrint, ParsePrintParseIsAFixedPoint)
{
	std::vector<std::string> docs = {
	    R"( { "a" : [ 1 , -2.50e+3 , true , null , "s\"<" ] , "b" : { } , "c" : [ ] } )",
	    "\"\\u00e9\"", "0", zjson_corpus::Generated("twitter.json"),
	    zjson_corpus::Generated("citm_catalog.json")};
	for (const std::string &doc : docs) {
		Handle first = Parse(doc);
		ASSERT_EQ(ztl_json_state(first.get()), ZTL_JSON_OBJECT_DONE);
		const std::string printed = Print(first.get(), ztl_json_root_token(first.get()));
		Handle second = Parse(printed);
		ASSERT_EQ(ztl_json_state(second.get()), ZTL_JSON_OBJECT_DONE);
		EXPECT_EQ(IndexBytes(second.get()), IndexBytes(first.get()));
		EXPECT_EQ(Print(second.get(), ztl_json_root_token(second.get())), printed);
		EXPECT_TRUE(nlohmann::json::accept(printed));
	}
}

// ---- escaping ----

TEST(ZjsonEscape, ToStringStopsBeforeAnEscapeThatDoesNotFit)
{
	struct Case {
		std::string in;
		size_t out_len;
		std::string want;
	} cases[] = {
	    {"abc", 3, "ab"},
	    {"\"", 3, "\\\""},
	    {"\"", 2, ""},  // two bytes of escape would reach the last byte
	    {"a\"", 3, "a"},
	    {std::string("\0", 1), 7, "\\u0000"},
	    {std::string("\0", 1), 6, ""},
	    {"\x01\x1f\x7f", 32, "\\u0001\\u001f\x7f"},
	    {"\b\t\n\f\r\\/", 32, "\\b\\t\\n\\f\\r\\\\/"},
	    {"\xc3\xa9", 8, "\xc3\xa9"},
	    {"x\ny", 4, "x\\n"},
	    {"x\ny", 3, "x"},
	};
	for (const Case &c : cases) {
		std::vector<char> out(c.out_len + 4, '#');
		const size_t n =
		    ztl_json_to_string(out.data(), c.out_len, c.in.data(), c.in.size());
		EXPECT_EQ(std::string(out.data(), n), c.want) << c.in;
		for (size_t i = n; i < out.size(); i++)
			ASSERT_EQ(out[i], '#') << c.in << " wrote at " << i;
	}
}

TEST(ZjsonEscape, ZsbMatchesToString)
{
	std::string in;
	for (int c = 0; c < 256; c++)
		in += static_cast<char>(c);
	std::vector<char> out(6 * in.size() + 1);
	const size_t n = ztl_json_to_string(out.data(), out.size(), in.data(), in.size());
	zsb *s = ZSB_new(nullptr, nullptr, 0, ZSB_GROWABLE);
	ASSERT_NE(s, nullptr);
	ztl_json_to_zsb(s, in.data(), in.size());
	ASSERT_EQ(ZSB_finish(s), 0);
	EXPECT_EQ(std::string(ZSB_data(s), ZSB_len(s)), std::string(out.data(), n));
	ZSB_delete(s);
	// and it is a JSON string's content
	const std::string quoted = "\"" + std::string(out.data(), n) + "\"";
	std::string valid_utf8 = quoted;
	for (char &c : valid_utf8)
		if (static_cast<unsigned char>(c) >= 0x80)
			c = 'x';
	ASSERT_TRUE(nlohmann::json::accept(valid_utf8));
}

// ---- misuse ends the process with the condition text ----

using ZjsonDeathTest = ::testing::Test;

TEST_F(ZjsonDeathTest, MisuseIsAnAssertionFailure)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(
	    {
		    Handle h = Parse("1");
		    ztl_json_finish(h.get());
	    },
	    "object->index->state != ZTL_JSON_OBJECT_DONE");
	EXPECT_DEATH(
	    {
		    Handle h = Parse("[");
		    ztl_json_parse_chunk(h.get(), "1", 1);
	    },
	    "\\(object->index\\) != NULL");
	EXPECT_DEATH(
	    {
		    ztl_json_object o;
		    ztl_json_object_init(&o);
		    ztl_json_index_set(&o, ztl_json_error_index(ZTL_JSON_OBJECT_OOM), 12);
		    ztl_json_index_set(&o, ztl_json_error_index(ZTL_JSON_OBJECT_OOM), 12);
	    },
	    "\\(object->search\\) == 0");
	EXPECT_DEATH(
	    {
		    Handle h = Parse("[1]");
		    ztl_json_get_token(h.get(), 4);
	    },
	    "sizeof\\(void \\*\\) - 1");
	EXPECT_DEATH(ztl_json_static_token(ZTL_JSON_TOKEN_NUMBER), "Invalid token type");
	EXPECT_DEATH(ztl_json_print_token(nullptr, nullptr, nullptr, nullptr, 0, 0),
		     "\\(callback\\) != 0");
	EXPECT_DEATH(ztl_json_root_token(nullptr), "\\(object\\) != NULL");
}

}  // namespace
