// The streaming parser: grammar, failure states, nesting limit, decoding, chunking
// independence, linear cost of long tokens in small chunks, and agreement with a
// reference parser on real documents.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "zjson_corpus.h"
#include "zjson_test_util.h"

using namespace zjson_test;

namespace {

constexpr int kNeedMore = ZTL_JSON_OBJECT_NEEDMORE, kDone = ZTL_JSON_OBJECT_DONE,
	      kError = ZTL_JSON_OBJECT_ERROR, kBad = ZTL_JSON_OBJECT_BADJSON,
	      kOom = ZTL_JSON_OBJECT_OOM;

struct GrammarCase {
	const char *text;
	size_t len;  // 0: strlen
	int state;
};

std::string TextOf(const GrammarCase &c)
{
	return std::string(c.text, c.len ? c.len : strlen(c.text));
}

// Documents from the JSON grammar: accepted exactly when they are one JSON value.
const GrammarCase kGrammar[] = {
    {"0", 0, kDone},
    {"-0", 0, kDone},
    {"123", 0, kDone},
    {"1.5e10", 0, kDone},
    {"1E+5", 0, kDone},
    {"-2.5e-3", 0, kDone},
    {"\"x\"", 0, kDone},
    {"\"\"", 0, kDone},
    {"true", 0, kDone},
    {"false", 0, kDone},
    {"null", 0, kDone},
    {"[]", 0, kDone},
    {"{}", 0, kDone},
    {" \t\r\n[ 1 , 2 ]\n ", 0, kDone},
    {"[1,2,3]", 0, kDone},
    {"[[[]],[{}]]", 0, kDone},
    {R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})", 0, kDone},
    {R"({"":0})", 0, kDone},
    {R"({"a":1,"a":2})", 0, kDone},
    {R"(["\u00e9\ud83d\ude00\"\\\/\b\f\n\r\t"])", 0, kDone},
    {"", 0, kBad},
    {"   ", 0, kBad},
    {"[", 0, kBad},
    {"]", 0, kBad},
    {"{", 0, kBad},
    {"}", 0, kBad},
    {":", 0, kBad},
    {",", 0, kBad},
    {"[1,]", 0, kBad},
    {"[,1]", 0, kBad},
    {"[1 2]", 0, kBad},
    {"[1,,2]", 0, kBad},
    {"[1:2]", 0, kBad},
    {"[1}", 0, kBad},
    {R"({"a"})", 0, kBad},
    {R"({"a":})", 0, kBad},
    {R"({"a" 1})", 0, kBad},
    {R"({"a":1,})", 0, kBad},
    {R"({,"a":1})", 0, kBad},
    {R"({"a":1 "b":2})", 0, kBad},
    {R"({"a"::1})", 0, kBad},
    {R"({"a":1:2})", 0, kBad},
    {R"({1:2})", 0, kBad},
    {R"({"a":1])", 0, kBad},
    {R"({"a":1}})", 0, kBad},
    {"[1]]", 0, kBad},
    {"[1] 2", 0, kBad},
    {"[1] [", 0, kBad},
    {"{} x", 0, kBad},
    {"1 2", 0, kBad},
    {"tru", 0, kBad},
    {"trux", 0, kBad},
    {"nul", 0, kBad},
    {"True", 0, kBad},
    {"truefalse", 0, kBad},
    {"+1", 0, kBad},
    {".5", 0, kBad},
    {"1.", 0, kBad},
    {"1e", 0, kBad},
    {"1e+", 0, kBad},
    {"-", 0, kBad},
    {"'a'", 0, kBad},
    {"\"abc", 0, kBad},
    {"\"a\nb\"", 0, kBad},
    {"\"a\\\nb\"", 0, kBad},
    {"\"a\rb\"", 0, kBad},
    {"\"a\x0b\"", 0, kBad},
    {"\"a\0b\"", 5, kBad},
    {"[\"\\u12\"]", 0, kBad},
    {"[\"a\\\rb\"]", 0, kBad},  // a backslash before a raw CR
    {"1e5.3", 0, kBad},         // no point after an exponent
    {"[1E2.0]", 0, kBad},
    {"[1,2 3,]", 0, kBad},            // separators in the wrong places, counts right
    {R"({"a" 1, "b"::2})", 0, kBad},  // likewise in an object
    {R"([1, 2 "x",])", 0, kBad},
    // after a complete root, text that ends inside a token is ERROR, a token BADJSON
    {"[1] \"abc", 0, kError},
    {"[1] \"ab\\u00", 0, kError},
    {"[1] 12", 0, kBad},
    {"[1] tr", 0, kBad},
    {"[1] \"a\nb", 0, kBad},
    // lenient forms kept on purpose
    {"01", 0, kDone},
    {"-.5", 0, kDone},
    {"1.e5", 0, kDone},
    {"[\"a\tb\"]", 0, kDone},
    {"[\"\\x\"]", 0, kDone},
    {"\x0b[1]\x0c", 0, kDone},
};

TEST(ZjsonGrammar, AcceptReject)
{
	for (const GrammarCase &c : kGrammar) {
		const std::string text = TextOf(c);
		Handle whole = Parse(text);
		EXPECT_EQ(ztl_json_state(whole.get()), c.state) << "'" << text << "'";
		if (c.state != kDone) {
			EXPECT_EQ(ztl_json_index_length(whole.get()), 12u) << text;
		}
		// byte by byte gives the same outcome
		Handle bytes = ParseStep(text, 1);
		EXPECT_EQ(ztl_json_state(bytes.get()), c.state) << "'" << text << "' byte by byte";
	}
}

TEST(ZjsonGrammar, AgreesWithReferenceOnStrictCases)
{
	for (const GrammarCase &c : kGrammar) {
		const std::string text = TextOf(c);
		const bool lenient = text == "01" || text == "-.5" || text == "1.e5" ||
				     text.find('\t') != std::string::npos ||
				     text.find("\\x") != std::string::npos || text[0] == '\x0b';
		if (lenient)
			continue;
		const bool reference = nlohmann::json::accept(text);
		EXPECT_EQ(reference, c.state == kDone) << "'" << text << "'";
	}
}

TEST(ZjsonParser, NumberCarriedToFinish)
{
	Handle h(ztl_json_object_alloc());
	EXPECT_EQ(ztl_json_state(h.get()), ZTL_JSON_OBJECT_INIT);
	ztl_json_parse_chunk(h.get(), "123", 3);
	EXPECT_EQ(ztl_json_state(h.get()), ZTL_JSON_OBJECT_NEEDMORE);
	EXPECT_EQ(h->parser.buf_len, 3u);
	EXPECT_EQ(ztl_json_root_token(h.get()), nullptr);
	ztl_json_finish(h.get());
	ASSERT_EQ(ztl_json_state(h.get()), ZTL_JSON_OBJECT_DONE);
	const ztl_json_token *t = ztl_json_root_token(h.get());
	ASSERT_NE(t, nullptr);
	EXPECT_EQ(t->type, ZTL_JSON_TOKEN_NUMBER);
	int error;
	EXPECT_EQ(ztl_json_get_double(t, &error), 123.0);
	EXPECT_EQ(error, 0);
}

TEST(ZjsonParser, ChunksAfterFailureChangeNothing)
{
	Handle h(ztl_json_object_alloc());
	ztl_json_parse_chunk(h.get(), "[1,]", 4);
	EXPECT_EQ(ztl_json_state(h.get()), kBad);
	ztl_json_parse_chunk(h.get(), "[2]", 3);
	EXPECT_EQ(ztl_json_state(h.get()), kBad);
	ztl_json_finish(h.get());
	EXPECT_EQ(ztl_json_state(h.get()), kBad);
	EXPECT_EQ(ztl_json_index_length(h.get()), 12u);
	EXPECT_EQ(ztl_json_root_token(h.get()), nullptr);
}

TEST(ZjsonParser, EmptyChunkLeavesInit)
{
	Handle h(ztl_json_object_alloc());
	ztl_json_parse_chunk(h.get(), "", 0);
	EXPECT_EQ(ztl_json_state(h.get()), ZTL_JSON_OBJECT_INIT);
}

TEST(ZjsonParser, IndexIsReadableBetweenChunks)
{
	Handle h(ztl_json_object_alloc());
	const std::string part = R"({"a":[1,2],"b":{"c":)";
	ztl_json_parse_chunk(h.get(), part.data(), part.size());
	ASSERT_EQ(ztl_json_state(h.get()), ZTL_JSON_OBJECT_NEEDMORE);
	const ztl_json_token *ctx = ztl_json_context_token(h.get());
	ASSERT_NE(ctx, nullptr);
	EXPECT_EQ(ctx->type, ZTL_JSON_TOKEN_LABEL);
	// the partial index is sound: it attaches and every reader walks it
	const std::string bytes = IndexBytes(h.get());
	StoredIndex stored(bytes);
	ztl_json_object reader;
	ztl_json_object_init(&reader);
	ASSERT_EQ(ztl_json_index_set(&reader, stored.data(), stored.size()),
		  static_cast<int>(bytes.size() - 12));
	ReadEverything(&reader);
	// the open root has no label tree yet; its members are reached by iteration
	const ztl_json_token *key = ztl_json_itkv_init(&reader, nullptr);
	EXPECT_EQ(Print(&reader, ztl_json_it_value(&reader, key)), "[1,2]");
}

std::string Nested(int arrays)
{
	return std::string(arrays, '[') + "1" + std::string(arrays, ']');
}

std::string NestedObjects(int objects)
{
	std::string s;
	for (int i = 0; i < objects; i++)
		s += R"({"a":)";
	s += "1";
	return s + std::string(objects, '}');
}

TEST(ZjsonParser, NestingLimit)
{
	EXPECT_EQ(StateOf(Nested(64)), kDone);
	EXPECT_EQ(StateOf(Nested(65)), kBad);
	Handle h(ztl_json_object_alloc());
	const std::string deep = Nested(65);
	ztl_json_parse_chunk(h.get(), deep.data(), deep.size());
	EXPECT_EQ(ztl_json_state(h.get()), kOom);
	// a label and its value are a level each
	EXPECT_EQ(StateOf(NestedObjects(32)), kDone);
	EXPECT_EQ(StateOf(NestedObjects(33)), kBad);
}

// A read-only text of about `total` bytes: `head`, `fill` repeated, `tail`. It is a few
// physical segments mapped over and over, so documents near the size limits cost little
// memory.
class RepeatedText {
public:
	RepeatedText(const std::string &head, char fill, size_t total, const std::string &tail)
	{
		const int first = Segment(head, fill, ""), middle = Segment("", fill, ""),
			  last = Segment("", fill, tail);
		segments_ = (total + kSegment - 1) / kSegment;
		void *base = mmap(nullptr, segments_ * kSegment, PROT_NONE,
				  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		EXPECT_NE(base, MAP_FAILED);
		base_ = static_cast<char *>(base);
		for (size_t i = 0; i < segments_; i++) {
			const int fd = i == 0 ? first : i + 1 == segments_ ? last : middle;
			EXPECT_NE(mmap(base_ + i * kSegment, kSegment, PROT_READ,
				       MAP_SHARED | MAP_FIXED, fd, 0),
				  MAP_FAILED);
		}
		for (int fd : {first, middle, last})
			close(fd);
	}
	~RepeatedText() { munmap(base_, segments_ * kSegment); }
	RepeatedText(const RepeatedText &) = delete;
	RepeatedText &operator=(const RepeatedText &) = delete;
	const char *data() const { return base_; }
	size_t size() const { return segments_ * kSegment; }

private:
	static constexpr size_t kSegment = size_t{1} << 21;
	static int Segment(const std::string &prefix, char fill, const std::string &suffix)
	{
		const int fd = memfd_create("zjson-text", 0);
		EXPECT_GE(fd, 0);
		EXPECT_EQ(ftruncate(fd, kSegment), 0);
		void *p = mmap(nullptr, kSegment, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
		EXPECT_NE(p, MAP_FAILED);
		char *c = static_cast<char *>(p);
		memset(c, fill, kSegment);
		memcpy(c, prefix.data(), prefix.size());
		memcpy(c + kSegment - suffix.size(), suffix.data(), suffix.size());
		munmap(p, kSegment);
		return fd;
	}
	char *base_ = nullptr;
	size_t segments_ = 0;
};

int StateOfChunks(std::initializer_list<std::pair<const char *, size_t>> chunks)
{
	Handle h(ztl_json_object_alloc());
	for (const auto &c : chunks)
		ztl_json_parse_chunk(h.get(), c.first, c.second);
	ztl_json_finish(h.get());
	return ztl_json_state(h.get());
}

// A root value whose token cannot fit the largest token area is a document too large,
// like text at or beyond position 2^30; text that has no value before that point is no
// document at all.
TEST(ZjsonParser, SizeLimits)
{
	{
		const RepeatedText huge_string("\"", 'a', size_t{1} << 29, "\"");
		EXPECT_EQ(StateOfChunks({{huge_string.data(), huge_string.size()}}), kOom);
	}
	const RepeatedText blanks(" ", ' ', ZTL_JSON_MAXSIZE, "");
	EXPECT_EQ(StateOfChunks({{blanks.data(), blanks.size()}, {"1", 1}}), kBad);
	// A value may still start at the last position below 2^30, and no later.
	struct Case {
		size_t blanks;       // the value's position
		int state_fed;       // once the value is fed
		int state_finished;  // after the finish
	} cases[] = {
	    {ZTL_JSON_MAXSIZE - 1, kNeedMore, kDone},
	    {ZTL_JSON_MAXSIZE, kOom, kBad},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.blanks);
		Handle h(ztl_json_object_alloc());
		ztl_json_parse_chunk(h.get(), blanks.data(), c.blanks);
		ztl_json_parse_chunk(h.get(), "1", 1);
		EXPECT_EQ(ztl_json_state(h.get()), c.state_fed);
		ztl_json_finish(h.get());
		EXPECT_EQ(ztl_json_state(h.get()), c.state_finished);
	}
}

// Feeds `total` bytes of `text` (repeated) in pieces of at most `piece` bytes, or until
// the parse no longer needs more.
void FeedRepeated(ztl_json_object *o, const char *text, size_t piece, size_t total)
{
	for (size_t fed = 0; fed < total && ztl_json_state(o) == ZTL_JSON_OBJECT_NEEDMORE;) {
		const size_t n = std::min(piece, total - fed);
		ztl_json_parse_chunk(o, text, n);
		fed += n;
	}
}

// A token cut by the end of a chunk is carried until it ends. Once the carried part
// alone can no longer fit the largest token area (2^29 bytes) after the tokens before it,
// the parse ends as a memory error and the carry is dropped, however much text follows:
// a string that never closes or a number that never ends holds bounded memory.
TEST(ZjsonParser, CarriedTokenEndsAtTheLargestArea)
{
	constexpr size_t kLargestArea = size_t{1} << 29;
	// An array whose first element, a string given in one chunk, leaves 2 MiB of the
	// largest area: the array token takes 40 bytes, the string 36 + its text, rounded.
	const RepeatedText first("[\"", 's', kLargestArea - (size_t{2} << 20), "\",");
	const size_t first_text = first.size() - 4;
	const size_t second_data = 40 + ((36 + first_text + 7) & ~size_t{7}) + 36;
	const size_t room = kLargestArea - 1 - second_data;  // the longest text that fits
	const std::string piece(size_t{1} << 16, 'x');
	struct Case {
		const char *what;
		size_t text;         // bytes of the second string
		size_t more;         // fed after them before the closing quote
		int state_fed;       // after the closing quote and bracket
		int state_finished;  // after the finish
	} cases[] = {
	    {"at the bound", room, 0, kNeedMore, kDone},
	    {"one past, and more fed", room + 1, size_t{4} << 20, kOom, kBad},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Handle h(ztl_json_object_alloc());
		ztl_json_parse_chunk(h.get(), first.data(), first.size());
		ztl_json_parse_chunk(h.get(), "\"", 1);
		FeedRepeated(h.get(), piece.data(), piece.size(), c.text - 1);
		// while the token can still fit, its text is all carried, with its quote
		ASSERT_EQ(h->parser.buf_len, c.text);
		ztl_json_parse_chunk(h.get(), piece.data(), 1);
		FeedRepeated(h.get(), piece.data(), piece.size(), c.more);
		ztl_json_parse_chunk(h.get(), "\"]", 2);
		EXPECT_EQ(ztl_json_state(h.get()), c.state_fed);
		if (c.state_fed == kOom) {
			EXPECT_EQ(h->parser.buf, nullptr);
			EXPECT_EQ(h->parser.buf_len, 0u);
		}
		ztl_json_finish(h.get());
		EXPECT_EQ(ztl_json_state(h.get()), c.state_finished);
		if (c.state_finished == kDone) {
			const ztl_json_token *last =
			    ztl_json_array_index(h.get(), ztl_json_root_token(h.get()), 1);
			ASSERT_NE(last, nullptr);
			EXPECT_EQ(last->raw_len, room);
		}
	}
}

// A root number that never ends is a document too large, not one without a value.
TEST(ZjsonParser, RootCarriedPastTheLargestAreaIsTooLarge)
{
	constexpr size_t kLargestArea = size_t{1} << 29;
	const RepeatedText digits("", '7', kLargestArea - (size_t{2} << 20), "");
	Handle h(ztl_json_object_alloc());
	ztl_json_parse_chunk(h.get(), digits.data(), digits.size());
	// the number's token holds its header and every digit: 2^29 - 37 digits still fit
	const std::string piece(size_t{1} << 16, '7');
	FeedRepeated(h.get(), piece.data(), piece.size(), kLargestArea - 37 - digits.size());
	ASSERT_EQ(ztl_json_state(h.get()), kNeedMore);
	EXPECT_EQ(h->parser.buf_len, kLargestArea - 37);
	ztl_json_parse_chunk(h.get(), "7", 1);
	EXPECT_EQ(ztl_json_state(h.get()), kOom);
	EXPECT_EQ(h->parser.buf, nullptr);
	ztl_json_parse_chunk(h.get(), piece.data(), piece.size());
	EXPECT_EQ(h->parser.buf, nullptr);
	ztl_json_finish(h.get());
	EXPECT_EQ(ztl_json_state(h.get()), kOom);
}

// ---- decoding ----

std::string Decoded(const std::string &json_string)
{
	Handle h = Parse(json_string);
	if (ztl_json_state(h.get()) != kDone)
		return "<failed>";
	size_t len;
	const char *s = ztl_json_string_buf(ztl_json_root_token(h.get()), &len, 1);
	return std::string(s, len);
}

TEST(ZjsonDecode, EscapesAndMarkup)
{
	struct Case {
		const char *json;
		std::string want;
	} cases[] = {
	    {R"("plain")", "plain"},
	    {R"("a<b>c")", "a&lt;b&gt;c"},
	    {R"("\u003cscript\u003E")", "&lt;script&gt;"},  // escaped markup is made safe too
	    {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
	    {R"("\u00e9")", "\xc3\xa9"},
	    {R"("\u07FF")", "\xdf\xbf"},      // the last two-byte code point
	    {R"("\u0800")", "\xe0\xa0\x80"},  // the first three-byte one
	    {R"("\u20AC")", "\xe2\x82\xac"},
	    {R"("\uD800\uDC00")", "\xf0\x90\x80\x80"},  // the first pair
	    {R"("\uDBFF\uDFFF")", "\xf4\x8f\xbf\xbf"},  // the last one, U+10FFFF
	    {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
	    {R"("a\ud83db")", "ab"},  // a high surrogate alone disappears
	    {R"("\ude00")", "?"},     // a low one alone is replaced
	    {R"("\ud800\ud83d\ude00")", "\xf0\x9f\x98\x80"},
	    {R"("\q")", "\\q"},
	    {R"("\u0041\u00zz")", std::string("A\0", 2)},
	};
	for (const Case &c : cases)
		EXPECT_EQ(Decoded(c.json), c.want) << c.json;
	EXPECT_EQ(StateOf(R"("\u12")"), kBad);
}

TEST(ZjsonDecode, Utf8WhateverTheLocale)
{
	const std::string before = setlocale(LC_CTYPE, nullptr);
	ASSERT_NE(setlocale(LC_CTYPE, "C"), nullptr);
	EXPECT_EQ(Decoded(R"("\u00e9")"), "\xc3\xa9");
	ztl_json_enable_codepoints();
	EXPECT_STREQ(setlocale(LC_CTYPE, nullptr), "C");  // the library leaves the locale alone
	EXPECT_EQ(Decoded(R"("\u00e9")"), "\xc3\xa9");
	setlocale(LC_CTYPE, before.c_str());
}

TEST(ZjsonDecode, OnlyTextWithBackslashOrMarkupHasACopy)
{
	Handle h = Parse(R"(["abc","a\nb","a<b"])");
	const ztl_json_token *a = ztl_json_array_index(h.get(), ztl_json_root_token(h.get()), 0);
	const ztl_json_token *b = ztl_json_array_index(h.get(), ztl_json_root_token(h.get()), 1);
	const ztl_json_token *c = ztl_json_array_index(h.get(), ztl_json_root_token(h.get()), 2);
	EXPECT_EQ(a->enc_len, 0u);
	EXPECT_EQ(b->enc_len, 3u);
	EXPECT_EQ(c->raw_len, 3u);
	EXPECT_EQ(c->enc_len, 6u);
}

// ---- chunking ----

const char *const kSmallDocuments[] = {
    R"({"a":{"b":[10,20]},"x.y":1,"x":{"z":-1.5e-3},"s":"q\"\\<>\u00e9\ud83d\ude00"})",
    R"([true,false,null,"",[],{},[[1]],{"k":{"k":{"k":"v"}}}])",
    R"(  {"long label with spaces" : "and a long value string here",  "n" : 12345678901234567890 } )",
    "-12.5e+7",
    R"("\\\\\"")",
};

TEST(ZjsonChunking, EverySplitGivesTheSameIndex)
{
	for (const char *doc : kSmallDocuments) {
		const std::string text = doc;
		Handle whole = Parse(text);
		ASSERT_EQ(ztl_json_state(whole.get()), kDone) << text;
		const std::string want = IndexBytes(whole.get());
		for (size_t cut = 1; cut < text.size(); cut++)
			EXPECT_EQ(IndexBytes(ParseCuts(text, {cut}).get()), want)
			    << text << " cut at " << cut;
		for (size_t a = 1; a < text.size(); a += 3)
			for (size_t b = a + 1; b < text.size(); b += 5)
				EXPECT_EQ(IndexBytes(ParseCuts(text, {a, b}).get()), want)
				    << text << " " << a << "," << b;
		EXPECT_EQ(IndexBytes(ParseStep(text, 1).get()), want) << text;
	}
}

TEST(ZjsonChunking, RandomSplitsOfLargeDocuments)
{
	std::mt19937 rng(20261214);
	for (const char *name : {"twitter.json", "citm_catalog.json"}) {
		const std::string text = zjson_corpus::Generated(name);
		ASSERT_FALSE(text.empty()) << name;
		Handle whole = Parse(text);
		ASSERT_EQ(ztl_json_state(whole.get()), kDone) << name;
		const std::string want = IndexBytes(whole.get());
		for (int round = 0; round < 4; round++) {
			std::vector<size_t> cuts;
			std::uniform_int_distribution<size_t> step(1, round % 2 ? 17 : 5000);
			for (size_t c = step(rng); c < text.size(); c += step(rng))
				cuts.push_back(c);
			EXPECT_EQ(IndexBytes(ParseCuts(text, cuts).get()), want)
			    << name << " round " << round;
		}
		EXPECT_EQ(IndexBytes(ParseStep(text, 4096).get()), want) << name;
	}
}

// One long string or number fed in small chunks is carried without rescanning it:
// quadratic work here would take far beyond the test's time limit.
TEST(ZjsonChunking, LongTokensInSmallChunksStayLinear)
{
	std::string body;
	for (size_t i = 0; body.size() < (size_t{4} << 20); i++) {
		if (i % 7 == 0)
			body += "\\n";
		else
			body += static_cast<char>('a' + i % 26);
	}
	const std::string digits(1 << 20, '7');
	const std::string text = "[\"" + body + "\"," + digits + "]";
	Handle h = ParseStep(text, 16);
	ASSERT_EQ(ztl_json_state(h.get()), kDone);
	const ztl_json_token *s = ztl_json_array_index(h.get(), ztl_json_root_token(h.get()), 0);
	EXPECT_EQ(s->raw_len, body.size());
	const ztl_json_token *num = ztl_json_array_index(h.get(), ztl_json_root_token(h.get()), 1);
	EXPECT_EQ(num->raw_len, 1u << 20);
	EXPECT_EQ(IndexBytes(h.get()), IndexBytes(Parse(text).get()));
}

// ---- agreement with a reference parser ----

void Compare(const ztl_json_object *o, const ztl_json_token *t, const nlohmann::ordered_json &j,
	     const std::string &where)
{
	ASSERT_NE(t, nullptr) << where;
	switch (j.type()) {
	case nlohmann::json::value_t::object: {
		ASSERT_EQ(t->type, ZTL_JSON_TOKEN_OBJECT) << where;
		ASSERT_EQ(t->size, j.size()) << where;
		const ztl_json_token *key = ztl_json_itkv_init(o, t);
		const ztl_json_token *value = ztl_json_it_value(o, key);
		for (auto it = j.begin(); it != j.end(); ++it) {
			ASSERT_TRUE(ztl_json_itkv_valid(o, t, key, value)) << where;
			size_t len;
			const char *k = ztl_json_string_buf(key, &len, 1);
			std::string want = it.key();
			for (size_t p = 0; (p = want.find_first_of("<>", p)) != std::string::npos;)
				want.replace(p, 1, want[p] == '<' ? "&lt;" : "&gt;");
			ASSERT_EQ(std::string(k, len), want) << where;
			// the label tree finds each (distinct) member
			const char *raw = ztl_json_string_buf(key, &len, 0);
			EXPECT_EQ(ztl_json_search(o, t, raw, len, 0) != nullptr, true) << where;
			Compare(o, value, it.value(), where + "." + it.key());
			key = ztl_json_skip_token(o, key);
			value = ztl_json_it_value(o, key);
		}
		EXPECT_FALSE(ztl_json_itkv_valid(o, t, key, value)) << where;
		return;
	}
	case nlohmann::json::value_t::array: {
		ASSERT_EQ(t->type, ZTL_JSON_TOKEN_ARRAY) << where;
		ASSERT_EQ(t->size, j.size()) << where;
		const ztl_json_token *item = ztl_json_it_init(o, t);
		for (size_t i = 0; i < j.size(); i++) {
			ASSERT_TRUE(ztl_json_it_valid(o, t, item)) << where;
			EXPECT_EQ(item, ztl_json_array_index(o, t, i));
			Compare(o, item, j[i], where + "[" + std::to_string(i) + "]");
			item = ztl_json_skip_token(o, item);
		}
		EXPECT_FALSE(ztl_json_it_valid(o, t, item)) << where;
		return;
	}
	case nlohmann::json::value_t::string: {
		ASSERT_EQ(t->type, ZTL_JSON_TOKEN_STRING) << where;
		size_t len;
		const char *s = ztl_json_string_buf(t, &len, 1);
		std::string want = j.get<std::string>();
		for (size_t p = 0; (p = want.find_first_of("<>", p)) != std::string::npos;)
			want.replace(p, 1, want[p] == '<' ? "&lt;" : "&gt;");
		EXPECT_EQ(std::string(s, len), want) << where;
		return;
	}
	case nlohmann::json::value_t::boolean:
		EXPECT_EQ(t->type, j.get<bool>() ? ZTL_JSON_TOKEN_TRUE : ZTL_JSON_TOKEN_FALSE)
		    << where;
		return;
	case nlohmann::json::value_t::null:
		EXPECT_EQ(t->type, ZTL_JSON_TOKEN_NULL) << where;
		return;
	default: {
		ASSERT_EQ(t->type, ZTL_JSON_TOKEN_NUMBER) << where;
		int error;
		const double v = ztl_json_get_double(t, &error);
		EXPECT_EQ(error, 0) << where;
		EXPECT_EQ(v, j.get<double>()) << where;
		return;
	}
	}
}

TEST(ZjsonReference, RealDocumentsAgree)
{
	for (const char *name : {"twitter.json", "citm_catalog.json"}) {
		const std::string text = zjson_corpus::Generated(name);
		Handle h = Parse(text);
		ASSERT_EQ(ztl_json_state(h.get()), kDone) << name;
		const nlohmann::ordered_json j = nlohmann::ordered_json::parse(text);
		Compare(h.get(), ztl_json_root_token(h.get()), j, name);
		// member lists repeat here, so most trees come from remembered lists
		std::string wrong;
		EXPECT_TRUE(LabelTreesAreBalanced(h.get(), &wrong)) << name << ": " << wrong;
	}
}

TEST(ZjsonReference, SmallDocumentsAgree)
{
	for (const char *doc : kSmallDocuments) {
		Handle h = Parse(doc);
		Compare(h.get(), ztl_json_root_token(h.get()), nlohmann::ordered_json::parse(doc),
			doc);
	}
}

}  // namespace

namespace {

// Member lists that repeat reuse their label order; lists that only look alike must not.
TEST(ZjsonLabelTrees, RepeatedAndLookAlikeMemberLists)
{
	const std::string doc =
	    R"([{"abcdefghZ":1,"abcdefghA":2},{"abcdefghA":3,"abcdefghZ":4},{"abcdefghZ":5,"abcdefghA":6},)"
	    R"({"a":1,"b":2,"a":3},{"a":4,"b":5,"a":6},{"b":7,"a":8,"b":9}])";
	Handle h = Parse(doc);
	ASSERT_EQ(ztl_json_state(h.get()), kDone);
	const ztl_json_object *o = h.get();
	struct Case {
		const char *path;
		const char *want;
	} cases[] = {
	    {"[0].abcdefghZ", "1"}, {"[0].abcdefghA", "2"}, {"[1].abcdefghA", "3"},
	    {"[1].abcdefghZ", "4"}, {"[2].abcdefghZ", "5"}, {"[2].abcdefghA", "6"},
	    {"[3].a", "3"},         {"[3].b", "2"},         {"[4].a", "6"},
	    {"[4].b", "5"},         {"[5].a", "8"},         {"[5].b", "9"},
	};
	for (const Case &c : cases) {
		const ztl_json_token *t =
		    ztl_json_search(o, ztl_json_root_token(o), c.path, strlen(c.path), 0);
		ASSERT_NE(t, nullptr) << c.path;
		EXPECT_EQ(Print(o, t), c.want) << c.path;
	}
	// the same trees as objects parsed one by one, where nothing is remembered
	for (size_t i = 0; i < 6; i++) {
		const ztl_json_token *obj = ztl_json_array_index(o, ztl_json_root_token(o), i);
		Handle alone = Parse(Print(o, obj));
		const ztl_json_token *root = ztl_json_root_token(alone.get());
		const ztl_json_token *head = ztl_json_head_token(o, obj);
		const ztl_json_token *head_alone = ztl_json_head_token(alone.get(), root);
		EXPECT_EQ(Print(o, head), Print(alone.get(), head_alone)) << i;
	}
}

}  // namespace
