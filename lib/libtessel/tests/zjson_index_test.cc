// The stored index format: byte-exact layouts, the static error indexes, and attaching
// stored indexes, sound or damaged.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "zjson_test_util.h"

using namespace zjson_test;

namespace {

constexpr uint8_t kObject = ZTL_JSON_TOKEN_OBJECT, kArray = ZTL_JSON_TOKEN_ARRAY,
		  kLabel = ZTL_JSON_TOKEN_LABEL, kString = ZTL_JSON_TOKEN_STRING,
		  kNumber = ZTL_JSON_TOKEN_NUMBER, kTrue = ZTL_JSON_TOKEN_TRUE,
		  kNull = ZTL_JSON_TOKEN_NULL;
constexpr uint8_t kInline = ZTL_JSON_LAYOUT_INLINE, kClosed = ZTL_JSON_CONTAINER_CLOSED;
constexpr uint8_t kIndexDone = ZTL_JSON_OBJECT_DONE;

TEST(ZjsonIndexLayout, EmptyArrayIs48Bytes)
{
	Handle h = Parse("[]");
	ASSERT_EQ(ztl_json_state(h.get()), ZTL_JSON_OBJECT_DONE);
	IndexWriter w;
	w.Add(kArray, kClosed, "", "", 0, 0, 40);
	const std::string bytes = IndexBytes(h.get());
	EXPECT_EQ(bytes.size(), 48u);
	EXPECT_EQ(bytes, w.Block(kIndexDone));
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
	EXPECT_EQ(bytes.substr(0, 4), "\xBE\x37\xF2\x9A");
#endif
}

TEST(ZjsonIndexLayout, ArrayOfOneNumber)
{
	Handle h = Parse("[1]");
	IndexWriter w;
	w.Add(kArray, kClosed, "", "", 1, 0, 88);
	EXPECT_EQ(w.Add(kNumber, kInline, "1", IndexWriter::Double(1), 0, 0, 48), 40u);
	const std::string bytes = IndexBytes(h.get());
	EXPECT_EQ(bytes, w.Block(kIndexDone));
	EXPECT_EQ(bytes.size(), 12u + 85u);
}

TEST(ZjsonIndexLayout, DuplicateLabelsTreeKeepsTheLast)
{
	Handle h = Parse(R"({"b":1,"a":2,"b":3})");
	// object 0; label b 40 (36+1 -> 40), value 80 (36+1+8 -> 48); label a 128, value 168;
	// label b 216, value 256; end 304
	IndexWriter w;
	w.Add(kObject, kClosed, "", "", 3, 0, 304, 216, 216);
	w.Add(kLabel, kInline, "b", "", 1, 0, 88);
	w.Add(kNumber, kInline, "1", IndexWriter::Double(1), 0, 40, 48);
	w.Add(kLabel, kInline, "a", "", 1, 0, 88);
	w.Add(kNumber, kInline, "2", IndexWriter::Double(2), 0, 128, 48);
	w.Add(kLabel, kInline, "b", "", 1, 0, 88, 128, 0);
	w.Add(kNumber, kInline, "3", IndexWriter::Double(3), 0, 216, 48);
	EXPECT_EQ(IndexBytes(h.get()), w.Block(kIndexDone));
}

TEST(ZjsonIndexLayout, NestedMembersStringsAndDecodedCopies)
{
	Handle h = Parse(R"({"k<":["a\"b",true,null]})");
	IndexWriter w;
	// label k< carries its decoded copy; the string its unescaped form
	const uint32_t obj = w.Add(kObject, kClosed, "", "", 1, 0, 0);
	const uint32_t label = w.Add(kLabel, kInline, "k<", "k&lt;", 1, obj, 0);
	const uint32_t arr = w.Add(kArray, kClosed, "", "", 3, label, 0);
	w.Add(kString, kInline, "a\\\"b", "a\"b", 0, arr, 48);
	w.Add(kTrue, kInline, "", "", 0, arr, 40);
	w.Add(kNull, kInline, "", "", 0, arr, 40);
	// skips: label 48 + array (40 + 48 + 40 + 40); object 40 + that
	const uint32_t arr_skip = 40 + 48 + 40 + 40, label_skip = 48 + arr_skip;
	IndexWriter x;
	x.Add(kObject, kClosed, "", "", 1, 0, 40 + label_skip, label, label);
	x.Add(kLabel, kInline, "k<", "k&lt;", 1, obj, label_skip);
	x.Add(kArray, kClosed, "", "", 3, label, arr_skip);
	x.Add(kString, kInline, "a\\\"b", "a\"b", 0, arr, 48);
	x.Add(kTrue, kInline, "", "", 0, arr, 40);
	x.Add(kNull, kInline, "", "", 0, arr, 40);
	EXPECT_EQ(IndexBytes(h.get()), x.Block(kIndexDone));
}

TEST(ZjsonIndexLayout, TokenSizeAndOrder)
{
	EXPECT_EQ(ztl_json_token_size(nullptr, 0), 36u);
	EXPECT_EQ(ztl_json_token_size(nullptr, 1), 40u);
	Handle h = Parse("[1]");
	const ztl_json_token *n = ztl_json_get_token(h.get(), 40);
	EXPECT_EQ(ztl_json_token_size(n, 0), 45u);
	EXPECT_EQ(ztl_json_token_size(n, 1), 48u);
	EXPECT_LT(ztl_json_token_cmp("zz", 2, "aaa", 3), 0);
	EXPECT_GT(ztl_json_token_cmp("aaa", 3, "zz", 2), 0);
	EXPECT_LT(ztl_json_token_cmp("ab", 2, "ac", 2), 0);
	EXPECT_EQ(ztl_json_token_cmp("ab", 2, "ab", 2), 0);
}

TEST(ZjsonIndexLayout, StaticErrorIndexes)
{
	struct Case {
		enum ztl_json_object_state state;
		uint8_t want;
	} cases[] = {{ZTL_JSON_OBJECT_BADJSON, ZTL_JSON_OBJECT_BADJSON},
		     {ZTL_JSON_OBJECT_OOM, ZTL_JSON_OBJECT_OOM},
		     {ZTL_JSON_OBJECT_ERROR, ZTL_JSON_OBJECT_ERROR},
		     {ZTL_JSON_OBJECT_DONE, ZTL_JSON_OBJECT_ERROR},
		     {ZTL_JSON_OBJECT_INIT, ZTL_JSON_OBJECT_ERROR}};
	for (const Case &c : cases) {
		const ztl_json_index *index = ztl_json_error_index(c.state);
		EXPECT_EQ(index->magic, ZTL_JSON_INDEX_MAGIC);
		EXPECT_EQ(index->state, c.want);
		EXPECT_EQ(index->length, 0u);
	}
}

// ---- attaching stored indexes ----

class ZjsonAttach : public ::testing::Test {
protected:
	// Attaches `bytes` to a fresh caller-owned handle; returns the result.
	int Attach(const std::string &bytes)
	{
		stored_ = std::make_unique<StoredIndex>(bytes);
		ztl_json_object_init(&handle_);
		return ztl_json_index_set(&handle_, stored_->data(), stored_->size());
	}
	ztl_json_object handle_;
	std::unique_ptr<StoredIndex> stored_;
};

TEST_F(ZjsonAttach, ParsedIndexReadsInPlace)
{
	Handle h = Parse(R"({"a":{"b":[10,20]},"c":"x"})");
	const std::string bytes = IndexBytes(h.get());
	ASSERT_EQ(Attach(bytes), static_cast<int>(bytes.size() - 12));
	EXPECT_EQ(ztl_json_index_length(&handle_), bytes.size());
	EXPECT_EQ(ztl_json_state(&handle_), ZTL_JSON_OBJECT_DONE);
	const ztl_json_token *t =
	    ztl_json_search(&handle_, ztl_json_root_token(&handle_), "a.b[1]", 6, 0);
	ASSERT_NE(t, nullptr);
	EXPECT_EQ(Print(&handle_, t), "20");
	ReadEverything(&handle_);
}

TEST_F(ZjsonAttach, HeaderChecks)
{
	const std::string good = IndexBytes(Parse("[1,2]").get());
	EXPECT_EQ(Attach(good), static_cast<int>(good.size() - 12));
	ztl_json_object_init(&handle_);
	EXPECT_EQ(ztl_json_index_set(&handle_, nullptr, 12), -1);
	EXPECT_EQ(Attach(good.substr(0, 11)), -1);
	std::string bad_magic = good;
	bad_magic[0] ^= 1;
	EXPECT_EQ(Attach(bad_magic), -1);
	// len one short of the stored length + 12
	stored_ = std::make_unique<StoredIndex>(good);
	ztl_json_object_init(&handle_);
	EXPECT_EQ(ztl_json_index_set(&handle_, stored_->data(), stored_->size() - 1), -1);
	EXPECT_EQ(ztl_json_index_length(&handle_), 0u);
	// the static error index attaches with length 0
	ztl_json_object_init(&handle_);
	EXPECT_EQ(ztl_json_index_set(&handle_, ztl_json_error_index(ZTL_JSON_OBJECT_OOM), 12), 0);
	EXPECT_EQ(ztl_json_root_token(&handle_), nullptr);
	// A token area reaches at most 2^29 - 1 bytes: a header claiming more is refused
	// before any token is read (the block here holds the header alone).
	for (uint32_t claimed : {0x20000000u, 0x80000000u, 0xFFFFFFF3u}) {
		ztl_json_index header = {
		    ZTL_JSON_INDEX_MAGIC, ZTL_JSON_OBJECT_DONE, {0, 0, 0}, claimed};
		ztl_json_object_init(&handle_);
		EXPECT_EQ(ztl_json_index_set(&handle_, &header, claimed + 12), -1) << claimed;
	}
}

// A holder may keep the index at any address (a mapped attribute, a workspace copy):
// it attaches there and every reader gives what it gives on an aligned copy.
TEST_F(ZjsonAttach, AnyAddressReadsLikeAligned)
{
	Handle h = Parse(R"({"a":{"b":[10,2.5e3]},"s":"q\"<\u00e9","t":[true,false,null],"u":{}})");
	const std::string good = IndexBytes(h.get());
	const std::string want = Print(h.get(), ztl_json_root_token(h.get()));
	for (size_t shift = 0; shift < 8; shift++) {
		SCOPED_TRACE(shift);
		std::vector<uint64_t> words(good.size() / 8 + 2);
		char *p = reinterpret_cast<char *>(words.data()) + shift;
		memcpy(p, good.data(), good.size());
		ztl_json_object_init(&handle_);
		ASSERT_EQ(ztl_json_index_set(&handle_, p, static_cast<uint32_t>(good.size())),
			  static_cast<int>(good.size() - 12));
		EXPECT_EQ(ztl_json_state(&handle_), ZTL_JSON_OBJECT_DONE);
		EXPECT_EQ(ztl_json_index_length(&handle_), good.size());
		const ztl_json_token *root = ztl_json_root_token(&handle_);
		EXPECT_EQ(Print(&handle_, root), want);
		EXPECT_EQ(Print(&handle_, root, 1, 1),
			  Print(h.get(), ztl_json_root_token(h.get()), 1, 1));
		const ztl_json_token *n = ztl_json_search(&handle_, root, "a.b[1]", 6, 0);
		int error = 1;
		EXPECT_EQ(ztl_json_get_double(n, &error), 2500.0);
		EXPECT_EQ(error, 0);
		EXPECT_EQ(ztl_json_token_len(ztl_json_search(&handle_, root, "t", 1, 0)), 3u);
		size_t len = 0;
		const char *s =
		    ztl_json_string_buf(ztl_json_search(&handle_, root, "s", 1, 0), &len, 1);
		EXPECT_EQ(std::string(s, len), "q\"&lt;\xc3\xa9");
		ReadEverything(&handle_);
	}
}

// Hand-built indexes that are damaged in one way each: all rejected.
TEST_F(ZjsonAttach, DamagedTokenAreasAreRejected)
{
	struct Case {
		const char *what;
		std::string bytes;
	};
	std::vector<Case> cases;
	{
		IndexWriter w;  // skip leads past the area
		w.Add(kArray, kClosed, "", "", 1, 0, 4096);
		w.Add(kTrue, kInline, "", "", 0, 0, 40);
		cases.push_back({"skip past the end", w.Block(kIndexDone)});
	}
	{
		IndexWriter w;  // raw_len leads past the area
		w.Add(kArray, kClosed, "", "", 1, 0, 88);
		w.Add(kString, kInline, "abcd", "", 0, 0, 48);
		std::string b = w.Block(kIndexDone);
		uint32_t big = 100000;
		memcpy(&b[12 + 40 + 8], &big, 4);
		cases.push_back({"raw_len past the end", b});
	}
	{
		IndexWriter w;  // parent names no enclosing token
		w.Add(kArray, kClosed, "", "", 1, 0, 80);
		w.Add(kTrue, kInline, "", "", 0, 9999, 40);
		cases.push_back({"foreign parent", w.Block(kIndexDone)});
	}
	{
		IndexWriter w;  // size disagrees with the children
		w.Add(kArray, kClosed, "", "", 5, 0, 80);
		w.Add(kTrue, kInline, "", "", 0, 0, 40);
		cases.push_back({"array size", w.Block(kIndexDone)});
	}
	{
		IndexWriter w;  // a label whose left child is itself: a search would loop
		w.Add(kObject, kClosed, "", "", 1, 0, 120, 40, 40);
		w.Add(kLabel, kInline, "a", "", 1, 0, 80, 40, 0);
		w.Add(kTrue, kInline, "", "", 0, 40, 40);
		cases.push_back({"label tree cycle", w.Block(kIndexDone)});
	}
	{
		IndexWriter w;  // tree order broken
		w.Add(kObject, kClosed, "", "", 2, 0, 200, 40, 40);
		w.Add(kLabel, kInline, "a", "", 1, 0, 80, 120, 0);  // "b" must not sit left of "a"
		w.Add(kTrue, kInline, "", "", 0, 40, 40);
		w.Add(kLabel, kInline, "b", "", 1, 0, 80);
		w.Add(kTrue, kInline, "", "", 0, 120, 40);
		cases.push_back({"label tree order", w.Block(kIndexDone)});
	}
	{
		IndexWriter w;  // tree node that is not a label of this object
		w.Add(kObject, kClosed, "", "", 1, 0, 120, 80, 80);
		w.Add(kLabel, kInline, "a", "", 1, 0, 80);
		w.Add(kTrue, kInline, "", "", 0, 40, 40);
		cases.push_back({"tree node not a label", w.Block(kIndexDone)});
	}
	{
		IndexWriter w;  // tree root in the middle of a token
		w.Add(kObject, kClosed, "", "", 1, 0, 128, 48, 48);
		w.Add(kLabel, kInline, "aaaaaaaaaaaa", "", 1, 0, 88);
		w.Add(kTrue, kInline, "", "", 0, 40, 40);
		cases.push_back({"tree root inside a token", w.Block(kIndexDone)});
	}
	{
		IndexWriter w;  // a label value that is a label
		w.Add(kObject, kClosed, "", "", 1, 0, 120, 40, 40);
		w.Add(kLabel, kInline, "a", "", 1, 0, 80);
		w.Add(kLabel, kInline, "b", "", 0, 40, 40);
		cases.push_back({"label under a label", w.Block(kIndexDone)});
	}
	{
		IndexWriter w;  // two roots
		w.Add(kTrue, kInline, "", "", 0, 0, 40);
		w.Add(kTrue, kInline, "", "", 0, 0, 40);
		cases.push_back({"two roots", w.Block(kIndexDone)});
	}
	{
		IndexWriter w;  // a token with a pointer layout
		w.Add(kString, ZTL_JSON_LAYOUT_PTR, "abcdefgh", "", 0, 0, 48);
		cases.push_back({"pointer layout", w.Block(kIndexDone)});
	}
	{
		IndexWriter w;  // bad token magic
		w.Add(kTrue, kInline, "", "", 0, 0, 40);
		std::string b = w.Block(kIndexDone);
		b[12] ^= 0x55;
		cases.push_back({"token magic", b});
	}
	{
		IndexWriter w;  // length not ending at the last token
		w.Add(kString, kInline, "abc", "", 0, 0, 40);
		std::string b = w.Block(kIndexDone) + std::string(2, '\0');
		uint32_t len = 41;
		memcpy(&b[8], &len, 4);
		cases.push_back({"length past the last token", b});
	}
	{
		IndexWriter w;  // 66 nested arrays: deeper than any parse produces
		const int n = 66;
		std::vector<uint32_t> offs;
		for (int i = 0; i < n; i++)
			offs.push_back(w.Add(kArray, kClosed, "", "", i + 1 < n ? 1 : 0,
					     i ? offs.back() : 0,
					     40u * static_cast<uint32_t>(n - i)));
		cases.push_back({"too deep", w.Block(kIndexDone)});
	}
	for (const Case &c : cases)
		EXPECT_EQ(Attach(c.bytes), -1) << c.what;
}

// Token fields by their offset in the token header.
enum Field : size_t {
	kType = 4,
	kLayout = 5,
	kZero = 6,
	kRawLen = 8,
	kEncLen = 12,
	kSize = 16,
	kSkip = 24,
	kLeft = 28,
	kRight = 32,
};

void Put32(std::string &block, uint32_t token, size_t field, uint32_t value)
{
	memcpy(&block[12 + token + field], &value, 4);
}

// An object of n one-letter labels "a", "b", ... holding 1, 2, ...; its labels sit at
// 40 + 88 k (a 40-byte label, a 48-byte number).
std::string Letters(int n)
{
	std::string text = "{";
	for (int k = 0; k < n; k++)
		text += std::string(k ? "," : "") + "\"" + static_cast<char>('a' + k) +
			"\":" + std::to_string(k + 1);
	return IndexBytes(Parse(text + "}").get());
}
constexpr uint32_t LetterLabel(int k)
{
	return 40 + 88 * static_cast<uint32_t>(k);
}

// The labels of Letters(n) relinked as a chain to the right: a search tree still, but
// as deep as it has nodes.
std::string LetterChain(int n)
{
	std::string b = Letters(n);
	Put32(b, 0, kLeft, LetterLabel(0));
	Put32(b, 0, kRight, LetterLabel(0));
	for (int k = 0; k < n; k++) {
		Put32(b, LetterLabel(k), kLeft, 0);
		Put32(b, LetterLabel(k), kRight, k + 1 < n ? LetterLabel(k + 1) : 0);
	}
	return b;
}

// A stored index is attached only when a parse could have produced it: every reader then
// agrees with every other (a label found by iteration is found by search).
TEST_F(ZjsonAttach, WhatNoParseProducesIsRefused)
{
	struct Case {
		const char *what;
		std::string bytes;
		bool attaches;
	};
	std::vector<Case> cases;
	auto parsed = [](const char *text) { return IndexBytes(Parse(text).get()); };
	auto changed = [&](const char *text, uint32_t token, size_t field, uint32_t value) {
		std::string b = parsed(text);
		Put32(b, token, field, value);
		return b;
	};
	auto byte = [&](const char *text, size_t at, char value) {
		std::string b = parsed(text);
		b[at] = value;
		return b;
	};
	// {"a":1,"b":2,"c":3}: the tree is b (128) over a (40) and c (216)
	cases.push_back({"label tree as parsed", Letters(3), true});
	cases.push_back({"label tree with a node unlinked",
			 changed(R"({"a":1,"b":2,"c":3})", 128, kRight, 0), false});
	cases.push_back({"label tree rooted at a leaf",
			 [&] {
				 std::string b = Letters(3);
				 Put32(b, 0, kLeft, 40);
				 Put32(b, 0, kRight, 40);
				 return b;
			 }(),
			 false});
	// {"a":1,"a":2}: the tree holds the later a (128); the earlier one (40) has no links
	cases.push_back({"duplicate labels as parsed", parsed(R"({"a":1,"a":2})"), true});
	cases.push_back({"earlier duplicate with a misaligned link",
			 changed(R"({"a":1,"a":2})", 40, kRight, 3), false});
	cases.push_back({"earlier duplicate linked to the later",
			 changed(R"({"a":1,"a":2})", 40, kRight, 128), false});
	cases.push_back({"tree holding the earlier duplicate",
			 [&] {
				 std::string b = parsed(R"({"a":1,"a":2})");
				 Put32(b, 0, kLeft, 40);
				 Put32(b, 0, kRight, 40);
				 return b;
			 }(),
			 false});
	// a search tree as deep as a red-black tree of its nodes may be, and one deeper
	cases.push_back({"6 labels in a chain", LetterChain(6), true});
	cases.push_back({"7 labels in a chain", LetterChain(7), false});
	// zero filler and unused fields
	cases.push_back({"header filler", byte("[1]", 5, 1), false});
	cases.push_back({"header filler, last byte", byte("[1]", 7, 1), false});
	cases.push_back({"token filler", byte("[1]", 12 + 40 + kZero, 1), false});
	cases.push_back({"padding after a token", byte("[1,2]", 12 + 40 + 45, 1), false});
	cases.push_back({"padding, last byte", byte("[1,2]", 12 + 40 + 47, 1), false});
	cases.push_back({"left on a number", changed("[1]", 40, kLeft, 8), false});
	cases.push_back({"right on a literal", changed("[true]", 40, kRight, 8), false});
	cases.push_back({"links on an array", changed("[[]]", 40, kLeft, 40), false});
	cases.push_back({"skip not a multiple of 8", changed("[1]", 0, kSkip, 87), false});
	// states: a finished document is closed, one between chunks may be open at its end
	cases.push_back({"state beyond the last", byte("[1]", 4, 7), false});
	cases.push_back(
	    {"failed state with tokens", byte("[1]", 4, ZTL_JSON_OBJECT_BADJSON), false});
	cases.push_back({"finished, container open", byte("[1]", 12 + kLayout, 0), false});
	cases.push_back({"between chunks, container open",
			 [&] {
				 std::string b = byte("[1]", 12 + kLayout, 0);
				 b[4] = ZTL_JSON_OBJECT_NEEDMORE;
				 return b;
			 }(),
			 true});
	cases.push_back({"between chunks, open inside a closed container",
			 [&] {
				 std::string b = byte("[[]]", 12 + 40 + kLayout, 0);
				 b[4] = ZTL_JSON_OBJECT_NEEDMORE;
				 return b;
			 }(),
			 false});
	cases.push_back({"between chunks, open before the end",
			 [&] {
				 std::string b = byte("[[],1]", 12 + 40 + kLayout, 0);
				 b[4] = ZTL_JSON_OBJECT_NEEDMORE;
				 return b;
			 }(),
			 false});
	// each scalar's bytes are what the parser makes of its type
	cases.push_back({"string as a literal", changed(R"(["ab"])", 40, kType, 6), false});
	cases.push_back({"number as a string", changed("[12]", 40, kType, 4), false});
	cases.push_back({"string as a number", changed(R"(["12"])", 40, kType, 5), false});
	cases.push_back({"literal as a number", changed("[null]", 40, kType, 5), false});
	cases.push_back({"object as an array", changed(R"({"a":1})", 0, kType, 2), false});
	cases.push_back({"number text not a number", byte("[12]", 12 + 40 + 36 + 1, 'x'), false});
	cases.push_back({"number value not its text", byte("[12]", 12 + 40 + 36 + 2, 1), false});
	cases.push_back({"string with a bare quote", byte(R"(["ab"])", 12 + 40 + 36, '"'), false});
	cases.push_back({"string with a raw LF", byte(R"(["ab"])", 12 + 40 + 36, '\n'), false});
	cases.push_back(
	    {"string ending in a backslash", byte(R"(["ab"])", 12 + 40 + 36 + 1, '\\'), false});
	cases.push_back(
	    {"decoded copy not its text", byte(R"(["a<"])", 12 + 40 + 36 + 2, 'x'), false});
	cases.push_back({"decoded copy missing", changed(R"(["a<"])", 40, kEncLen, 0), false});
	cases.push_back({"label with a bare quote", byte(R"({"ab":1})", 12 + 40 + 36, '"'), false});
	// a lone high surrogate decodes to nothing: an empty decoded copy
	cases.push_back({"string decoding to nothing", parsed(R"(["\uD800"])"), true});
	cases.push_back({"label decoding to nothing", parsed(R"({"\uD800":1})"), true});
	for (const Case &c : cases) {
		EXPECT_EQ(Attach(c.bytes) >= 0, c.attaches) << c.what;
		if (c.attaches)
			ReadEverything(&handle_);
	}
}

// The index a handle reads between chunks is sound too: wherever the text is cut, it
// attaches, and so does the finished one.
TEST_F(ZjsonAttach, IndexesBetweenChunksAttach)
{
	const std::string text =
	    R"({"a":[1,{"b":"x\"<"},[]],"c":{"d":true,"e":null,"d":-1.5e3},"f":false})";
	for (size_t cut = 1; cut <= text.size(); cut++) {
		Handle h(ztl_json_object_alloc());
		ztl_json_parse_chunk(h.get(), text.data(), cut);
		ASSERT_EQ(ztl_json_state(h.get()), ZTL_JSON_OBJECT_NEEDMORE);
		if (cut == text.size())
			ztl_json_finish(h.get());
		const std::string bytes = IndexBytes(h.get());
		EXPECT_EQ(Attach(bytes), static_cast<int>(bytes.size() - 12))
		    << text.substr(0, cut);
		ReadEverything(&handle_);
	}
}

// Every single-byte change of a parsed index is either rejected or still readable.
TEST_F(ZjsonAttach, EveryByteFlipIsRejectedOrReadable)
{
	const std::string good =
	    IndexBytes(Parse(R"({"a":[1,"x<",{"bb":null,"c":true}],"d":{},"e":[]})").get());
	for (size_t i = 0; i < good.size(); i++) {
		for (unsigned char flip : {0x01, 0x80, 0xFF}) {
			std::string bad = good;
			bad[i] = static_cast<char>(bad[i] ^ flip);
			if (Attach(bad) >= 0)
				ReadEverything(&handle_);
		}
	}
}

}  // namespace
