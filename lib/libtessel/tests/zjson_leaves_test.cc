// The classifiers of the first stage against the portable one, output for output (the
// positions, the decode words, the state carried between calls and where classification
// stopped); the string decoder writing into room of exactly the length it reports; numbers
// converted as strtod converts them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "zjson_decode.h"
#include "zjson_number.h"
#include "zjson_stage1.h"

using zjson::kStage1Block;
using zjson::kStage1Window;
using zjson::ParsePath;
using zjson::Stage1Fn;
using zjson::Stage1State;

namespace {

// Everything a classifier gives for `text` classified window by window (`window` bytes,
// a multiple of the block size, at most kStage1Window), as one comparable string.
std::string Classified(Stage1Fn classify, const std::string &text, size_t window)
{
	std::string out;
	const auto put = [&out](const void *p, size_t n) {
		out.append(static_cast<const char *>(p), n);
	};
	Stage1State state = {0, 0, 0, 0, ~size_t{0}};
	std::vector<uint32_t> pos(kStage1Window + 32);
	std::vector<uint64_t> decode(kStage1Window / kStage1Block);
	for (size_t from = 0; from < text.size() && state.stopped_at == ~size_t{0};) {
		const size_t to = text.size() - from > window ? from + window : text.size();
		const size_t count =
		    classify(text.data(), from, to, &state, pos.data(), decode.data());
		put(&count, sizeof count);
		put(pos.data(), count * sizeof pos[0]);
		// the words of the blocks classified: up to the one that stopped, if one did
		const size_t end = state.stopped_at != ~size_t{0} ? state.stopped_at : to;
		put(decode.data(),
		    (end - from + kStage1Block - 1) / kStage1Block * sizeof decode[0]);
		put(&state, sizeof state);
		from = to;
	}
	return out;
}

class ZjsonClassifiers : public ::testing::TestWithParam<ParsePath> {
protected:
	void SetUp() override
	{
		if (!zjson::ParsePathSupported(GetParam()))
			GTEST_SKIP() << "this processor cannot run this classifier";
	}

	Stage1Fn Classifier() const
	{
		return GetParam() == ParsePath::kAvx512 ? zjson::Stage1Avx512 : zjson::Stage1Avx2;
	}

	void Agree(const std::string &text, size_t window = kStage1Window)
	{
		if (Classified(Classifier(), text, window) ==
		    Classified(zjson::Stage1Scalar, text, window))
			return;
		std::string shown;
		for (unsigned char c : text.substr(0, 200))
			shown += c >= 0x20 && c < 0x7f ? std::string(1, static_cast<char>(c))
						       : "\\x" + std::to_string(c);
		ADD_FAILURE() << "differs from the portable classifier on '" << shown << "' ("
			      << text.size() << " bytes, windows of " << window << ")";
	}
};

// Every byte value at every offset of two blocks, inside a string, among tokens and
// right after a backslash: each byte has exactly the classes the portable classifier
// gives it, in both halves of a block and at its edges.
TEST_P(ZjsonClassifiers, EveryByteValueAtEveryOffset)
{
	for (int value = 0; value < 256; value++) {
		const char c = static_cast<char>(value);
		for (size_t at = 2; at < 2 * kStage1Block; at++) {
			// in a string that spans both blocks
			std::string in_string = "[\"" + std::string(2 * kStage1Block, 'a') + "\"]";
			in_string[at] = c;
			Agree(in_string);
			// among tokens
			std::string among(2 * kStage1Block + 2, ' ');
			among[0] = '[';
			for (size_t k = 1; k + 1 < among.size(); k += 4)
				among.replace(k, 3, "1, ");
			among[at] = c;
			Agree(among);
			// escaped inside a string
			in_string[at - 1] = '\\';
			Agree(in_string);
		}
	}
}

// Texts of random bytes from an alphabet of the bytes that matter, from one byte to three
// windows long, classified in windows of one block, a few blocks and the whole window.
TEST_P(ZjsonClassifiers, RandomTexts)
{
	static const char kAlphabet[] = "\"\"\"\"\\\\\\<>{}[],: \t\n\r\x0b\x0c\0ab1-\x80\xff";
	std::mt19937 random(29);
	for (int round = 0; round < 3000; round++) {
		const size_t size = round < 2000 ? 1 + random() % 300 : 1 + random() % 13000;
		std::string text(size, ' ');
		// a text mostly of one kind of byte runs longer between the rare ones
		const size_t alphabet = round % 3 == 0 ? 4 : sizeof kAlphabet - 1;
		for (char &c : text)
			c = random() % 8 == 0 ? kAlphabet[random() % (sizeof kAlphabet - 1)]
					      : kAlphabet[random() % alphabet];
		for (size_t window : {kStage1Block, 3 * kStage1Block, kStage1Window})
			Agree(text, window);
	}
}

// Texts that end at every offset of a block, and strings that hold a byte to decode
// across 1 to 3 block edges: the last partial block and the carries.
TEST_P(ZjsonClassifiers, PartialBlocksAndCarries)
{
	for (size_t size = 1; size <= 3 * kStage1Block + 1; size++) {
		for (const char *fill : {"a", "<", "\\\\", "\\\"", ","}) {
			std::string text = "\"";
			while (text.size() < size)
				text += fill;
			text.resize(size);
			Agree(text);
			Agree(text, kStage1Block);
			Agree("[" + text + "\"]");
			Agree("[1,\"<\"," + text);
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Isa, ZjsonClassifiers,
			 ::testing::Values(ParsePath::kAvx2, ParsePath::kAvx512),
			 [](const ::testing::TestParamInfo<ParsePath> &info) {
				 return std::string(info.param == ParsePath::kAvx2 ? "avx2"
										   : "avx512");
			 });

// A string's source with one piece at every offset, decoded into room of exactly the
// length reported: the decoder copies runs 16 bytes at a time and the rest in pieces, and
// writes no byte past that length (the room is its own heap block).
TEST(ZjsonDecodeRoom, WritesOnlyTheLengthItReports)
{
	struct Piece {
		const char *written;
		std::string decoded;
	} pieces[] = {
	    {"", ""},
	    {"\\n", "\n"},
	    {"<", "&lt;"},
	    {">>", "&gt;&gt;"},
	    {"\\u00e9", "\xc3\xa9"},
	    {"\\u20AC", "\xe2\x82\xac"},
	    {"\\uD83D\\uDE00", "\xf0\x9f\x98\x80"},
	    {"\\uD83D", ""},  // a high surrogate alone gives nothing
	    {"\\uDE00", "?"},
	    {"\\u003c", "&lt;"},
	    {"\\q", "\\q"},
	    {"\\/\\\"\\\\", "/\"\\"},
	};
	for (const Piece &piece : pieces) {
		for (size_t before = 0; before <= 40; before++) {
			for (size_t after : {0, 1, 7, 8, 15, 16, 17, 33}) {
				const std::string raw = std::string(before, 'a') + piece.written +
							std::string(after, 'b');
				const std::string want = std::string(before, 'a') + piece.decoded +
							 std::string(after, 'b');
				ASSERT_EQ(zjson::DecodedLength(raw.data(), raw.size()),
					  static_cast<long>(want.size()))
				    << raw;
				const auto room = std::make_unique<char[]>(want.size());
				ASSERT_EQ(zjson::DecodeString(raw.data(), raw.size(), room.get()),
					  static_cast<long>(want.size()))
				    << raw;
				EXPECT_EQ(std::string(room.get(), want.size()), want) << raw;
			}
		}
	}
	// a backslash that ends the source is kept; a \u escape cut short is an error
	for (const char *raw : {"\\", "abcdefghijklmnopqrstuvwxyz\\"}) {
		const size_t n = strlen(raw);
		const auto room = std::make_unique<char[]>(n);
		EXPECT_EQ(zjson::DecodeString(raw, n, room.get()), static_cast<long>(n)) << raw;
		EXPECT_EQ(std::string(room.get(), n), raw);
	}
	for (const char *raw : {"\\u", "\\u12", "abcdefghijklmnopq\\u123"})
		EXPECT_EQ(zjson::DecodedLength(raw, strlen(raw)), -1) << raw;
}

// Integers of 1 to 21 digits (those of up to 19 convert in 64 bits, digits 8 at a time)
// around the powers that bound them, where a double must round, and with a byte that ends
// the digits early at every offset: each converts (or fails) exactly as strtod reads it.
TEST(ZjsonNumbers, IntegersConvertAsStrtod)
{
	std::vector<std::string> numbers = {
	    "0",
	    "-0",
	    "00012",
	    "-00000000000000000001",
	    "9007199254740992",     // 2^53
	    "9007199254740993",     // 2^53 + 1: halfway, rounds to even (down)
	    "9007199254740995",     // halfway, rounds to even (up)
	    "18014398509481983",    // 2^54 - 1
	    "9223372036854775807",  // 2^63 - 1
	    "9223372036854775808",
	    "9999999999999999999",
	    "10000000000000000000",  // 20 digits: past 64 bits' digit count
	    "18446744073709551615",
	    "18446744073709551616",
	    "123456789012345678901",
	    "505874924095815681",
	    "-505874924095815681"};
	for (size_t digits = 1; digits <= 21; digits++) {
		numbers.push_back(std::string(digits, '9'));
		numbers.push_back("-1" + std::string(digits - 1, '0'));
		std::string counting;
		for (size_t k = 0; k < digits; k++)
			counting += static_cast<char>('1' + k % 9);
		numbers.push_back(counting);
		// a byte that is no digit, or ends the number early, at every offset
		for (size_t at = 0; at < digits; at++) {
			for (char c : {'/', ':', 'x', '.', 'e', ' ', '-'}) {
				std::string broken = counting;
				broken[at] = c;
				numbers.push_back(broken);
			}
		}
	}
	for (const std::string &text : numbers) {
		char *end = nullptr;
		const double want = std::strtod(text.c_str(), &end);
		const bool whole = end == text.c_str() + text.size() && !std::isinf(want);
		double got = 12345;
		ASSERT_EQ(zjson::ConvertNumber(text.data(), text.size(), &got), whole) << text;
		if (whole) {
			EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0)
			    << text << ": " << got << " against " << want;
		}
	}
}

}  // namespace
