// The two-stage parser against the one-pass parser it must equal byte for byte: after
// every chunk the state, the index bytes, the parser fields and the carried tail agree,
// on every instruction-set path this processor has (the others are skipped, by name),
// for fixtures, edge cases at the 64-byte block edges, every split of small documents
// and random splits of large ones, and for chunks that end at a guard page.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "zjson_corpus.h"
#include "zjson_paths.h"
#include "zjson_test_util.h"

using namespace zjson_test;
using zjson::ParsePath;

namespace {

class ZjsonPaths : public ::testing::TestWithParam<ParsePath> {
protected:
	void SetUp() override
	{
		if (!zjson::ParsePathSupported(GetParam()))
			GTEST_SKIP()
			    << "this processor cannot run the " << PathName(GetParam()) << " path";
	}

	// The path under test agrees with the reference for `text` cut at `cuts`.
	void Agree(const std::string &text, const std::vector<size_t> &cuts,
		   bool every_chunk = true)
	{
		const std::string want = Trace(ParsePath::kReference, text, cuts, every_chunk);
		const std::string got = Trace(GetParam(), text, cuts, every_chunk);
		if (got == want)
			return;
		std::string where;
		for (size_t c : cuts)
			where += std::to_string(c) + " ";
		ADD_FAILURE() << PathName(GetParam()) << " differs from the reference on '"
			      << (text.size() <= 300 ? text : text.substr(0, 300) + "...") << "' ("
			      << text.size() << " bytes) cut at [ " << where << "]";
	}

	// Whole, every single split, chunk sizes 1 to 128 and 4096, and every pair of splits
	// when the text is short.
	void AgreeOnEverySplit(const std::string &text, size_t pairs_up_to = 72)
	{
		Agree(text, {});
		for (size_t cut = 1; cut < text.size(); cut++)
			Agree(text, {cut});
		for (size_t step : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{63},
				    size_t{64}, size_t{65}, size_t{127}, size_t{128}, size_t{4096}})
			Agree(text, Steps(text.size(), step));
		if (text.size() > pairs_up_to)
			return;
		for (size_t a = 1; a < text.size(); a++)
			for (size_t b = a + 1; b < text.size(); b++)
				Agree(text, {a, b});
	}

	static std::vector<size_t> Steps(size_t size, size_t step)
	{
		std::vector<size_t> cuts;
		for (size_t c = step; c < size; c += step)
			cuts.push_back(c);
		return cuts;
	}
};

// Valid, lenient and broken documents, most of them longer than a block so the two
// stages take them.
const char *const kDocuments[] = {
    R"({"a":1,"b":[true,false,null],"c":{"d":"e"},"f":-0,"g":-12.5e+7,"h":"x<y>z"})",
    R"(  [ 1 , 2 , 3 , "four" , { "five" : 5 } , [ ] , { } , "\u00e9\ud83d\ude00" ]  )",
    R"({"long label with spaces" : "and a long value string here", "n" : 12345678901234567890 })",
    R"([123456789012345,1234567890123456,-123456789012345,0.5,1e300,1e999,-0.0,00012])",
    R"({"esc":"\\\"\/\b\f\n\r\t\u0041\x","a":{"a":{"a":{"a":[[[[["deep"]]]]]}}},"z":null})",
    R"({"dup":1,"dup":2,"b":3,"a":4,"dup":5,"c":[{"x":1,"y":2},{"y":3,"x":4},{"x":5,"y":6}]})",
    "[\"tab\tinside\",\"vt outside\"]\x0b\x0c  \r\n",
    R"([1,2 3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29])",
    R"([true,false,null,true,false,null,true,false,null,true,false,null,truex,null])",
    R"([true,false,null,true,false,null,true,false,null,true,false,null,true1,null])",
    R"([1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,1x,26,27,28])",
    R"([1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,1.2.3,26,27])",
    R"([1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,1-2,25,26,27,28])",
    R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":10 "k":11,"l":12})",
    R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":10,"k"::11,"l":12})",
    R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":10,"k":11,"l":12]})",
    R"(["a","b","c","d","e","f","g","h","i","j","k","l","m","n","o","p","q"\"r","s"])",
    R"(["a","b","c","d","e","f","g","h","i","j","k","l","m","n","o","p","q","r" "s"])",
    R"(["a","b","c","d","e","f","g","h","i","j","k","l","m","n","o","p","q","r",'s'])",
    R"(["a","b","c","d","e","f","g","h","i","j","k","l","m","n","o","p","q","r","s)",
    R"(["a","b","c","d","e","f","g","h","i","j","k","l","m","n","o","p","q","r","\u12"])",
    R"([1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27] [1])",
    R"([1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27] "abc)",
    R"([1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27] 12)",
    R"([1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,1e)",
    R"([1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,-)",
    R"([1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,tru)",
    R"([1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,\ 1])",
    R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":10,"k":11,"l":12,"m")",
    R"(["a","b","c","d","e","f","g","h","i","j","k","l","m","n","o","p","q","r","s\\"])",
    "[\"a\",\"b\",\"c\",\"d\",\"e\",\"f\",\"g\",\"h\",\"i\",\"j\",\"k\",\"l\",\"m\",\"n\\\n\"]",
    "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,\x01,28]",
    R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":10,,"k":11,"l":12})",
    R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":10,"k":11,"l":12,})",
    R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":10,"k" 11,"l":12})",
    R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":10,"k",11,"l":12})",
    R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":10,11,"l":12})",
    R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":10,{"k":11},"l":12})",
    R"({"a":"1","b":"2","c":"3","d":"4","e":"5","f":"6","g":"7","h":"8","i":"9","j":[],"k":{}})",
    R"([[1],[2],[3],[4],[5],[6],[7],[8],[9],[10],[11],[12],[13],[14],[15],[16],,[17],[18]])",
    R"([{"a":1},{"a":2},{"a":3},{"a":4},{"a":5},{"a":6},{"a":7},{"a":8},{"a":9},{"a":10},])",
    R"([ "a" , "b" , "c" , "d" , "e" , "f" , "g" , "h" , "i" , "j" , "k" , "l" ,: "m" ])",
    "-12.5e+7",
    "\"\\\\\\\\\\\"\"",
};

// A document of `size` bytes with `mark` at `at` of a string that spans the middle.
std::string WithByte(size_t size, size_t at, char mark, bool in_string)
{
	std::string text;
	if (in_string) {
		text = "[\"" + std::string(size - 4, 'a') + "\"]";
	} else {
		text = "[";
		while (text.size() + 2 < size)
			text += "1,";
		text.resize(size - 2, ' ');
		text += "1]";
	}
	text[at] = mark;
	return text;
}

TEST_P(ZjsonPaths, Fixtures)
{
	for (const char *doc : kDocuments)
		AgreeOnEverySplit(doc);
	// the fuzz corpora of the repository
	for (const char *dir : {"corpus/zjson", "corpus/zjson_index"}) {
		const std::filesystem::path folder = std::filesystem::path(ZJSON_TEST_DIR) / dir;
		if (!std::filesystem::is_directory(folder))
			continue;
		for (const auto &entry : std::filesystem::directory_iterator(folder)) {
			std::ifstream in(entry.path(), std::ios::binary);
			std::stringstream s;
			s << in.rdbuf();
			AgreeOnEverySplit(s.str(), 64);
		}
	}
}

// Runs of backslashes whose last byte lands at offsets 60 to 68 of the text (the block
// edge is at 64), before a quote, before another byte, and in labels.
TEST_P(ZjsonPaths, BackslashRunsAtTheBlockEdge)
{
	for (size_t run = 1; run <= 5; run++) {
		for (size_t end_at = 58; end_at <= 68; end_at++) {
			for (const char *after : {"\"", "n", "\"]", "u0041"}) {
				// text before the run: `["` and padding so the run ends at end_at
				const size_t pad = end_at + 1 - run - 2;
				std::string text = "[\"" + std::string(pad, 'x') +
						   std::string(run, '\\') + after + "\",\"tail\"]";
				Agree(text, {});
				Agree(text, {end_at});
				Agree(text, {end_at + 1});
				std::string label = "{\"" + std::string(pad, 'k') +
						    std::string(run, '\\') + after +
						    "\":1,\"z\":2}";
				Agree(label, {});
			}
		}
	}
}

// Strings of 63 to 65 bytes starting at every offset of a block, and strings of markup
// alone over whole blocks.
TEST_P(ZjsonPaths, StringsAroundTheBlockSize)
{
	for (size_t len = 62; len <= 66; len++) {
		for (size_t lead = 0; lead < 64; lead++) {
			const std::string text = "[" + std::string(lead, ' ') + "\"" +
						 std::string(len, 's') + "\",\"<" +
						 std::string(len, 't') + ">\",1]";
			Agree(text, {});
		}
	}
	// strings of markup alone, over whole blocks, then a plain string
	for (size_t len : {63, 64, 65, 127, 128, 129, 200}) {
		for (size_t lead = 0; lead < 64; lead += 7) {
			const std::string text = "[" + std::string(lead, ' ') + "\"" +
						 std::string(len, '<') + "\",\"" +
						 std::string(len, 'p') + "\",1]";
			Agree(text, {});
		}
	}
	// one that crosses a classification window (4 KiB) with markup near both ends
	const std::string long_text = "[\"<" + std::string(9000, 'w') + ">\",\"" +
				      std::string(8191, 'v') + "\",{\"" + std::string(4095, 'k') +
				      "\":true}]";
	Agree(long_text, {});
	Agree(long_text, Steps(long_text.size(), 4096));
	Agree(long_text, {100, 5000});
}

// Strings, labels and numbers of lengths around the widths they are copied in, whose data
// ends at every offset near the token area's first capacity and whose text ends at every
// distance from the chunk's end: the copies stay inside the chunk and the area.
TEST_P(ZjsonPaths, TokensAtTheAreaAndChunkEnds)
{
	for (size_t len : {0, 1, 15, 16, 17, 19, 31, 32, 33, 47, 48, 49, 64, 65}) {
		const std::string str(len, 's');
		// up to 19 digits and a sign: the longest the fast path converts
		std::string number = len == 0 ? "0" : std::string(len < 19 ? len : 19, '7');
		if (len == 1 || len == 16 || len == 19)
			number = "-" + number;
		// two labels of one length, told apart by their last byte, plain and decoded
		// (whose room in the area is counted from what they decode to): their records'
		// words are read from the area, whose end one of them meets
		const std::string pair = "{\"" + str + "t\":1,\"" + str + "s\":1}";
		const std::string marked = "{\"" + str + "<t\":1,\"" + str + "<s\":1}";
		for (const std::string &token :
		     {"\"" + str + "\"", "{\"" + str + "\":1}", pair, marked, number}) {
			// the token's data ends 100 bytes before the first capacity to 20 after,
			// with text enough after it for the widest copy
			for (size_t filler = 860; filler <= 1000; filler++) {
				const std::string text = "[\"" + std::string(filler, 'f') + "\"," +
							 token + std::string(80, ' ') + ",2]";
				Agree(text, {});
			}
			// the chunk ends 0 to 60 bytes after the token
			for (size_t gap = 0; gap <= 60; gap++) {
				const std::string text = "[" + std::string(70, ' ') + token +
							 std::string(gap, ' ') + ",2]";
				Agree(text, {text.size() - 3});
				Agree(text, {71, text.size() - 3});
			}
		}
	}
}

// A string without markup right before one that starts with it (with and without a
// separator between), and one that ends with it right before one without, at every offset
// of a block: each string's decoding is decided by its own bytes only.
TEST_P(ZjsonPaths, MarkupInTheNeighbouringString)
{
	for (size_t len = 0; len <= 70; len++) {
		for (size_t lead = 0; lead < 64; lead++) {
			const std::string pad(lead, ' ');
			const std::string plain(len, 'p');
			Agree("[" + pad + "\"" + plain + "\",\"<\",\"" + plain + "\"]", {});
			// no separator: the failure comes after the first string is taken
			Agree("[" + pad + "\"" + plain + "\"\"<\"," + std::string(64, ' ') + "1]",
			      {});
			Agree("[" + pad + "\"" + plain + ">\",\"" + plain + "\",1]", {});
			Agree("{" + pad + "\"" + plain + "\":\"\\n\",\"" + plain + "\":1}", {});
		}
	}
}

// Blocks that hold 0 to 64 token starts, after a block of none: the positions of a block
// are packed 16 at a time.
TEST_P(ZjsonPaths, BlocksOfEveryTokenCount)
{
	for (size_t count = 0; count <= 64; count++) {
		std::string tokens;
		for (size_t k = 0; k < count / 2; k++)
			tokens += "1,";
		if (count % 2 == 1)
			tokens += count == 1 ? "," : " ,";
		// at the start of the block and at its end (so no two counts share positions)
		for (const std::string &block : {tokens + std::string(64 - tokens.size(), ' '),
						 std::string(64 - tokens.size(), ' ') + tokens}) {
			const std::string text = "[" + std::string(63, ' ') + block + "2]";
			Agree(text, {});
			Agree(text, {64});
		}
	}
}

// A misspelled literal that ends the chunk: only the literal its first byte names may be
// compared, since no byte past the chunk is there to read (the chunk is its own allocation).
TEST_P(ZjsonPaths, MisspelledLiteralAtTheChunkEnd)
{
	for (const char *word : {"trux", "nulx", "falsx", "tru", "nul", "fals"}) {
		for (size_t lead = 60; lead <= 70; lead++) {
			const std::string text = "[" + std::string(lead, ' ') + word;
			Agree(text, {});
			Agree(text, {text.size() - 1});
		}
	}
}

// A forbidden or otherwise unusual byte at every offset of two blocks, inside a string
// and among tokens.
TEST_P(ZjsonPaths, UnusualByteAtEveryOffset)
{
	for (const char mark : {'\0', '\n', '\r', '\x0b', '\x0c', '\t', '\\', '"', '<', '}', ']',
				',', ':', 'x', '\x80'}) {
		for (bool in_string : {true, false}) {
			for (size_t at = 1; at < 130; at++) {
				const std::string text = WithByte(132, at, mark, in_string);
				Agree(text, {});
				Agree(text, {at});
			}
		}
	}
}

// Nesting at and past the limit of 64 levels below the root.
TEST_P(ZjsonPaths, NestingAtTheLimit)
{
	for (size_t depth = 62; depth <= 67; depth++) {
		const std::string arrays = std::string(depth, '[') + "1" + std::string(depth, ']');
		AgreeOnEverySplit(arrays, 0);
		std::string objects;
		for (size_t k = 0; k < depth; k++)
			objects += "{\"a\":";
		objects += "\"v\"" + std::string(depth, '}');
		AgreeOnEverySplit(objects, 0);
	}
}

// Containers, labels, strings and scalars around the depth past which the two stages leave
// the nesting to the one-pass parser, with tokens after the deepest container so the
// hand-over happens inside the text and the walk takes the next chunk back.
TEST_P(ZjsonPaths, TokensAroundTheDeepestLevel)
{
	for (size_t depth = 60; depth <= 66; depth++) {
		const std::string inner = R"("s",{"k":[1,true],"l":"v"},123,[],{})";
		const std::string arrays = std::string(depth, '[') + inner +
					   std::string(depth - 1, ']') + R"(,{"t":"u"},2])";
		AgreeOnEverySplit(arrays, 0);
		std::string objects;
		for (size_t k = 0; k < depth; k++)
			objects += R"({"a":)";
		objects += "[" + inner + "]" + std::string(depth - 1, '}') + R"(,"b":[3,"w"]})";
		AgreeOnEverySplit(objects, 0);
	}
}

// Every kind of token with its first byte, its closing quote or the colon after it at the
// last byte of a 4 KiB classification window, at the first byte of the next, or one after:
// the walk takes the rest of its entries from the next window.
TEST_P(ZjsonPaths, TokensAcrossTheClassificationWindow)
{
	for (const char *token :
	     {R"("s")", R"("a<b")", R"({"k":1})", R"({"k" : "v"})", "12345", "1234567890123456789",
	      "-7", "true", "false", "null", "[]", "{}", "[[1]]", R"({"k":{"j":[]}})"}) {
		for (size_t at = 4090; at <= 4099; at++) {
			// "[" and a padding string put the token's first byte at `at`
			const std::string text =
			    "[\"" + std::string(at - 4, 'p') + "\"," + token + "," + token + ",1]";
			Agree(text, {});
			Agree(text, {at});
			Agree(text, {4096});
		}
	}
}

TEST_P(ZjsonPaths, LargeDocuments)
{
	std::mt19937 rng(20261214);
	for (const char *name : {"twitter.json", "citm_catalog.json"}) {
		const std::string text = zjson_corpus::Generated(name);
		Agree(text, {}, false);
		Agree(text, Steps(text.size(), 4096), false);
		for (int round = 0; round < 3; round++) {
			std::vector<size_t> cuts;
			std::uniform_int_distribution<size_t> step(1, round == 0 ? 200 : 9000);
			for (size_t c = step(rng); c < text.size(); c += step(rng))
				cuts.push_back(c);
			Agree(text, cuts, false);
		}
	}
}

// Pieces of a large document with a few bytes changed: wherever the damage is, the
// failure (or success) is the reference's, chunk by chunk.
TEST_P(ZjsonPaths, DamagedDocuments)
{
	std::mt19937 rng(7);
	const std::string source = zjson_corpus::Generated("twitter.json").substr(0, 3000);
	const char replacements[] = {'"', '\\', '{', '}', '[', ']',  ',',  ':', ' ',
				     '1', '-',  'e', '.', 't', '\0', '\n', '<', 'x'};
	for (int round = 0; round < 300; round++) {
		std::string text = source;
		const int changes = 1 + round % 3;
		for (int k = 0; k < changes; k++)
			text[rng() % text.size()] = replacements[rng() % sizeof replacements];
		text.resize(200 + rng() % (text.size() - 200));
		Agree(text, {});
		Agree(text, {text.size() / 3, text.size() / 2});
		Agree(text, Steps(text.size(), 64 + rng() % 200));
	}
}

// Chunks that end right before an unreadable page: the classifier reads nothing past a
// chunk's end, whatever the chunk ends inside.
TEST_P(ZjsonPaths, ChunkEndsAtAGuardPage)
{
	const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
	char *map = static_cast<char *>(
	    mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
	ASSERT_NE(map, MAP_FAILED);
	ASSERT_EQ(mprotect(map + 2 * page, page, PROT_NONE), 0);
	char *const guard = map + 2 * page;
	const std::string doc = kDocuments[0];
	for (const std::string &text :
	     {doc, std::string(kDocuments[3]), "[\"" + std::string(100, 'a'),
	      "[" + std::string(70, ' ') + "123", "[" + std::string(127, ' ') + "t",
	      std::string(200, ' ') + "\"x"}) {
		for (size_t len = 1; len <= text.size(); len++) {
			for (ParsePath path : {ParsePath::kReference, GetParam()}) {
				zjson::ForceParsePath(path);
				ztl_json_object *o = ztl_json_object_alloc();
				memcpy(guard - len, text.data(), len);
				ztl_json_parse_chunk(o, guard - len, len);
				ztl_json_object_free(o);
			}
		}
	}
	zjson::ForceParsePath(ParsePath::kAuto);
	munmap(map, 3 * page);
}

std::string Member(const std::string &label, const std::string &value)
{
	return "\"" + label + "\":" + value;
}

std::string Object(const std::vector<std::string> &labels, const std::string &value = "1")
{
	std::string text = "{";
	for (size_t k = 0; k < labels.size(); k++)
		text += (k == 0 ? "" : ",") + Member(labels[k], value);
	return text + "}";
}

// Documents whose objects meet every way their label trees are built: lists of one to
// four labels over two small alphabets (every sequence, so every order and every duplicate,
// each twice so the second meets the remembered order), labels of 15 to 17 bytes that
// differ only at the edges of the compared words, more distinct lists than the memory of
// lists has places, lists whose labels agree in length and first 16 bytes (same hash),
// lists that agree in all a place is chosen by, lists of every remembered length, lists
// around the longest remembered length, and labels recorded across nested objects.
std::vector<std::pair<std::string, std::string>> LabelTreeDocuments()
{
	std::vector<std::pair<std::string, std::string>> docs;
	// one alphabet of labels of one length, one with the empty label and a longer one
	for (const std::vector<std::string> &letters :
	     {std::vector<std::string>{"a", "b", "c", "d"},
	      std::vector<std::string>{"b", "", "ab", "a"}}) {
		std::string text = "[{}";
		for (size_t n = 1; n <= 4; n++) {
			size_t count = 1;
			for (size_t k = 0; k < n; k++)
				count *= 4;
			for (size_t code = 0; code < count; code++) {
				std::vector<std::string> labels;
				for (size_t k = 0, c = code; k < n; k++, c /= 4)
					labels.push_back(letters[c % 4]);
				text +=
				    "," + Object(labels) + "," + Object(labels, "[2,{\"z\":3}]");
			}
		}
		docs.push_back({"lists of 1 to 4 labels of {" + letters[0] + "," + letters[1] +
				    "," + letters[2] + "," + letters[3] + "}",
				text + "]"});
	}
	{
		const std::string base = "abcdefghijklmnopqrstuvwxyz";
		std::vector<std::string> words;
		for (size_t len : {15, 16, 17}) {
			std::string w = base.substr(0, len);
			words.push_back(w);
			for (size_t at : {size_t{0}, size_t{7}, size_t{8}, size_t{14}, len - 1}) {
				std::string v = w;
				if (at < len) {
					v[at] = 'A';
					words.push_back(v);
				}
			}
		}
		std::mt19937 rng(15);
		std::string text = "[";
		for (int round = 0; round < 60; round++) {
			std::vector<std::string> labels;
			const size_t n = 2 + round % 6;
			for (size_t k = 0; k < n; k++)
				labels.push_back(words[rng() % words.size()]);
			for (int twice = 0; twice < 2; twice++)
				text += (text.size() > 1 ? "," : "") + Object(labels);
		}
		docs.push_back({"labels of 15, 16 and 17 bytes", text + "]"});
	}
	{
		// at every length up to 17, labels that differ only in their last byte, and the
		// label one byte shorter
		const std::string base = "abcdefghijklmnopq";
		std::string text = "[";
		for (size_t len = 1; len <= base.size(); len++) {
			std::string last = base.substr(0, len);
			last[len - 1] = 'Z';
			const std::vector<std::string> labels = {base.substr(0, len), last,
								 base.substr(0, len - 1)};
			for (int twice = 0; twice < 2; twice++)
				text += (text.size() > 1 ? "," : "") + Object(labels) + "," +
					Object({labels[1], labels[2], labels[0], labels[1]}) + "," +
					Object({labels[2], labels[0], labels[1], labels[0], "x"});
		}
		docs.push_back({"labels that differ in their last byte", text + "]"});
	}
	{
		// labels longer than 16 bytes whose texts differ at one byte past the 16th, at every
		// such byte of tails of 1 to 18 bytes: the lists agree in lengths and first 16
		// bytes, so only the tails tell the second list from the remembered first, and the
		// two labels of a pair apart
		const std::string p = "0123456789abcdef";
		std::string text = "[";
		for (size_t tail = 1; tail <= 18; tail++)
			for (size_t at = 0; at < tail; at++) {
				const std::string low = p + std::string(tail, 'a');
				std::string high = low;
				high[16 + at] = 'b';
				for (int twice = 0; twice < 2; twice++)
					text += (text.size() > 1 ? "," : "") +
						Object({low, high, "c", "d"}) + "," +
						Object({high, low, "c", "d"}) + "," +
						Object({low, high}) + "," + Object({high, low}) +
						"," + Object({high, high});
			}
		docs.push_back({"labels that differ past their 16th byte", text + "]"});
	}
	{
		// lists of 4 to 7 labels, each met twice, then again with one label, at every
		// place in turn, one byte longer or shorter: the words of its first 16 bytes stay
		// the same, so only its length tells the list from the remembered one
		const std::string sixteen = "abcdefghijklmnop";
		std::string text = "[";
		for (size_t n = 4; n <= 7; n++) {
			std::vector<std::string> labels;
			for (size_t k = 0; k < n; k++)
				labels.push_back(k % 2 == 0 ? sixteen : sixteen + char('q' + k));
			for (size_t at = 0; at < n; at++) {
				std::vector<std::string> other = labels;
				other[at] = at % 2 == 0 ? sixteen + 'z' : sixteen;
				for (const auto &list : {labels, labels, other, other, labels})
					text += (text.size() > 1 ? "," : "") + Object(list);
			}
		}
		docs.push_back({"lists that differ in one label's length only", text + "]"});
	}
	{
		std::string text = "[";
		for (int round = 0; round < 3; round++)
			for (int list = 0; list < 200; list++)
				text += (text.size() > 1 ? "," : "") +
					Object({"m" + std::to_string(list), "b", "a",
						"c" + std::to_string(list % 7)});
		docs.push_back({"more lists than remembered places", text + "]"});
	}
	{
		const std::string p = "0123456789abcdef";
		std::vector<std::string> same = {p + "w", p + "x", p + "y", p + "z"};
		std::string text = "[";
		std::sort(same.begin(), same.end());
		do {
			for (int twice = 0; twice < 2; twice++)
				text += (text.size() > 1 ? "," : "") + Object(same);
		} while (std::next_permutation(same.begin(), same.end()));
		text += "," + Object({p + "w", p + "w", p + "x", p + "y"});
		text += "," + Object({p + "x", p + "w", p + "w", p + "y"});
		text += "," + Object({p + "wwwwwwww", p + "wwwwwwwx", p + "xwwwwwww", p + "w"});
		text += "," + Object({p + "wwwwwwwx", p + "wwwwwwww", p + "xwwwwwww", p + "w"});
		docs.push_back({"lists of one hash", text + "]"});
	}
	{
		std::mt19937 rng(64);
		std::string text = "[";
		for (size_t n : {63, 64, 65}) {
			std::vector<std::string> labels;
			for (size_t k = 0; k < n; k++)
				labels.push_back("l" + std::to_string(rng() % 90));
			for (int twice = 0; twice < 2; twice++)
				text += (text.size() > 1 ? "," : "") + Object(labels);
			std::shuffle(labels.begin(), labels.end(), rng);
			text += "," + Object(labels);
		}
		docs.push_back({"lists around the longest remembered", text + "]"});
	}
	{
		// lists of 24 labels that agree in length, in the lengths of their labels and in
		// their first, last and two inner labels, and differ in one other label: in its
		// first 8 bytes, its second 8, past its 16th or in its length; each alternates with
		// the list it differs from, so each check of one meets the other remembered
		std::vector<std::string> base;
		for (int k = 0; k < 24; k++)
			base.push_back("label-" + std::to_string(100 + k) + "-of-a-long-list");
		std::string text = "[";
		for (size_t at : {size_t{5}, size_t{17}, size_t{23}})
			for (size_t change : {size_t{3}, size_t{12}, size_t{20}, size_t{99}}) {
				std::vector<std::string> other = base;
				if (change == 99)
					other[at] += "x";
				else
					other[at][change] = '#';
				for (int round = 0; round < 3; round++)
					text += (text.size() > 1 ? "," : "") + Object(base) + "," +
						Object(other);
			}
		// three such lists in turn: each meets the other two remembered, then not
		std::vector<std::string> second = base, third = base;
		second[5][12] = '#';
		third[17][20] = '#';
		for (int round = 0; round < 3; round++)
			text += "," + Object(base) + "," + Object(second) + "," + Object(third) +
				"," + Object(third) + "," + Object(second);
		docs.push_back(
		    {"lists that differ away from the labels they are placed by", text + "]"});
	}
	{
		// lists of every length from 4 to 64, more of them than there are places, so
		// places are taken over by lists of other lengths
		std::string text = "[";
		for (int round = 0; round < 2; round++) {
			std::mt19937 rng(129);  // the second round repeats the first
			for (size_t n = 4; n <= 64; n++)
				for (int variant = 0; variant < 4; variant++) {
					std::vector<std::string> labels;
					for (size_t k = 0; k < n; k++)
						labels.push_back("v" + std::to_string(variant) +
								 "k" +
								 std::to_string(rng() % (n + 3)));
					text += (text.size() > 1 ? "," : "") + Object(labels);
				}
		}
		docs.push_back({"lists of every remembered length", text + "]"});
	}
	{
		// an outer object of 257 members (the records grow past their first 256) whose
		// values are objects recorded on top of it
		std::string text = "{";
		for (int k = 0; k < 257; k++)
			text += (k == 0 ? "" : ",") +
				Member("o" + std::to_string((k * 37) % 257),
				       Object({"z", "y" + std::to_string(k % 3), "x", "w"}));
		docs.push_back({"labels recorded across nested objects", text + "}"});
	}
	return docs;
}

TEST_P(ZjsonPaths, LabelTreesHaveTheBalancedShape)
{
	for (const auto &[name, text] : LabelTreeDocuments()) {
		for (ParsePath path : {ParsePath::kReference, GetParam()}) {
			zjson::ForceParsePath(path);
			for (size_t step : {size_t{0}, size_t{7}}) {
				Handle h = step == 0 ? Parse(text) : ParseStep(text, step);
				const std::string where = name + " on " + PathName(path) +
							  " in chunks of " + std::to_string(step);
				ASSERT_EQ(ztl_json_state(h.get()), ZTL_JSON_OBJECT_DONE) << where;
				std::string wrong;
				EXPECT_TRUE(LabelTreesAreBalanced(h.get(), &wrong))
				    << where << ": " << wrong;
				// a finished parse keeps no label records or remembered lists
				EXPECT_EQ(h->parser.label_cache, nullptr) << where;
			}
		}
		zjson::ForceParsePath(ParsePath::kAuto);
		Agree(text, {});
		Agree(text, Steps(text.size(), 64), false);
	}
}

// `text` parsed on `path` in one chunk, or cut at `cut`.
Handle ParseOn(ParsePath path, const std::string &text, size_t cut = 0)
{
	zjson::ForceParsePath(path);
	Handle h = cut == 0 ? Parse(text) : ParseCuts(text, {cut});
	zjson::ForceParsePath(ParsePath::kAuto);
	return h;
}

// Integers around the 8-digit words and the 19 digits that convert in one word, signed and
// not, followed by the bytes that end them, continue them or are no part of a number (':'
// and '/' sit right beside the digits), with many bytes after them and with few. Past 2^53
// the conversion rounds: ties to even, and past 2^63, where the word is unsigned.
TEST_P(ZjsonPaths, NumbersAroundTheDigitWords)
{
	std::vector<std::string> numbers = {"0",
					    "-0",
					    "00000000",
					    "-000000000",
					    "0000000000000001",
					    "0000000000000000000001",
					    "9007199254740993",
					    "-9007199254740995",
					    "9223372036854775807",
					    "9223372036854775808",
					    "-9223372036854776833",
					    "9999999999999999999",
					    "18446744073709551615",
					    "18446744073709551617"};
	for (size_t digits : {1, 7, 8, 9, 15, 16, 17, 18, 19, 20, 24, 25}) {
		std::string n;
		for (size_t k = 0; k < digits; k++)
			n += static_cast<char>('1' + (k * 7) % 9);
		numbers.push_back(n);
		numbers.push_back("-" + n);
		numbers.push_back("9" + std::string(digits - 1, '0'));
	}
	for (const std::string &number : numbers) {
		for (const char *after : {"", " ", ".5", "e2", ":", "/", "x"}) {
			const bool valid = std::strchr(":/x", after[0]) == nullptr || after[0] == 0;
			const std::string written = number + after;
			const std::string token_text = after[0] == ' ' ? number : written;
			for (bool room_after : {true, false}) {
				const std::string pad(70, ' ');
				const std::string text = room_after ? "[" + written + pad + "]"
								    : "[" + pad + written + "]";
				const size_t at = room_after ? 1 : 1 + pad.size();
				for (size_t cut :
				     {size_t{0}, at + number.size() / 2, at + number.size()}) {
					for (ParsePath path : {ParsePath::kReference, GetParam()}) {
						Handle h = ParseOn(path, text, cut);
						const std::string where =
						    text + " on " + PathName(path) + " cut at " +
						    std::to_string(cut);
						if (!valid) {
							EXPECT_EQ(ztl_json_state(h.get()),
								  ZTL_JSON_OBJECT_BADJSON)
							    << where;
							continue;
						}
						ASSERT_EQ(ztl_json_state(h.get()),
							  ZTL_JSON_OBJECT_DONE)
						    << where;
						const ztl_json_token *t = ztl_json_array_index(
						    h.get(), ztl_json_root_token(h.get()), 0);
						int error = 1;
						const double got = ztl_json_get_double(t, &error);
						const double want =
						    std::strtod(written.c_str(), nullptr);
						EXPECT_EQ(error, 0) << where;
						EXPECT_EQ(got, want) << where;
						EXPECT_EQ(std::signbit(got), std::signbit(want))
						    << where;
						EXPECT_EQ(std::string(
							      reinterpret_cast<const char *>(t + 1),
							      t->raw_len),
							  token_text)
						    << where;
					}
				}
				Agree(text, {});
			}
		}
	}
}

// One escape or markup byte at every offset of strings longer than the 16-byte runs the
// decoder copies, in strings and labels, near the start of the text and across the first
// 64-byte block edge: the decoded copy is the text with that piece replaced, whatever the
// offset.
TEST_P(ZjsonPaths, EscapesAtEveryOffset)
{
	struct Piece {
		const char *written;
		std::string decoded;
	} pieces[] = {
	    {"\\n", "\n"},           {"\\\\", "\\"},
	    {"\\\"", "\""},          {"<", "&lt;"},
	    {">", "&gt;"},           {"\\u0041", "A"},
	    {"\\u00e9", "\xc3\xa9"}, {"\\uD83D\\uDE00", "\xf0\x9f\x98\x80"},
	    {"\\q", "\\q"},          {"\\n\\t\\u0042<", "\n\tB&lt;"},
	};
	for (const Piece &piece : pieces) {
		for (size_t before = 0; before <= 40; before++) {
			for (size_t after : {size_t{0}, size_t{5}, size_t{17}}) {
				const std::string raw = std::string(before, 'a') + piece.written +
							std::string(after, 'b');
				const std::string want = std::string(before, 'a') + piece.decoded +
							 std::string(after, 'b');
				for (int form = 0; form < 4; form++) {
					const bool label = form % 2 == 1;
					const std::string lead(form < 2 ? 0 : 50, ' ');
					const std::string text =
					    label ? "{" + lead + "\"" + raw + "\":1," +
							std::string(64, ' ') + "\"z\":2}"
						  : "[" + lead + "\"" + raw + "\"," +
							std::string(64, ' ') + "1]";
					for (ParsePath path : {ParsePath::kReference, GetParam()}) {
						Handle h = ParseOn(path, text);
						ASSERT_EQ(ztl_json_state(h.get()),
							  ZTL_JSON_OBJECT_DONE)
						    << text;
						const ztl_json_token *root =
						    ztl_json_root_token(h.get());
						const ztl_json_token *t =
						    label ? ztl_json_it_init(h.get(), root)
							  : ztl_json_array_index(h.get(), root, 0);
						size_t len = 0;
						const char *s = ztl_json_string_buf(t, &len, 1);
						EXPECT_EQ(std::string(s, len), want)
						    << text << " on " << PathName(path);
					}
					Agree(text, {});
				}
			}
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Isa, ZjsonPaths,
			 ::testing::Values(ParsePath::kScalar, ParsePath::kAvx2,
					   ParsePath::kAvx512),
			 [](const ::testing::TestParamInfo<ParsePath> &info) {
				 return std::string(PathName(info.param));
			 });

TEST(ZjsonPathChoice, ForcingAPathTheProcessorLacksChangesNothing)
{
	for (ParsePath path : {ParsePath::kAvx2, ParsePath::kAvx512}) {
		if (zjson::ParsePathSupported(path))
			continue;
		const zjson::Stage1Fn before = zjson::ActiveStage1();
		EXPECT_FALSE(zjson::ForceParsePath(path));
		EXPECT_EQ(zjson::ActiveStage1(), before);
	}
	EXPECT_TRUE(zjson::ForceParsePath(ParsePath::kReference));
	EXPECT_EQ(zjson::ActiveStage1(), nullptr);
	EXPECT_TRUE(zjson::ForceParsePath(ParsePath::kScalar));
	EXPECT_EQ(zjson::ActiveStage1(), &zjson::Stage1Scalar);
	EXPECT_TRUE(zjson::ForceParsePath(ParsePath::kAuto));
	// by default the two stages with the widest classifier that runs, else the one-pass
	// parser
	zjson::Stage1Fn widest = nullptr;
	if (zjson::ParsePathSupported(ParsePath::kAvx512))
		widest = &zjson::Stage1Avx512;
	else if (zjson::ParsePathSupported(ParsePath::kAvx2))
		widest = &zjson::Stage1Avx2;
	EXPECT_EQ(zjson::ActiveStage1(), widest);
}

}  // namespace
