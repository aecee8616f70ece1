// The classifiers of the first stage against the portable one, output for output (the
// positions, the decode words, the state carried between calls and where classification
// stopped).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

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

}  // namespace
