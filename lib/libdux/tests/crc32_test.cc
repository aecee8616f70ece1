// The journal record checksum against zlib's crc32: every length around the word steps and
// the hand-over to zlib, every start alignment, chained calls and the check value.
#include "crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

namespace {

uint32_t Zlib(uint32_t crc, const uint8_t *p, size_t n)
{
	return (uint32_t)crc32_z(crc, p, n);
}

TEST(DuxCrc32, CheckValue)
{
	const char *text = "123456789";
	EXPECT_EQ(dux::crc32(0, text, 9), 0xcbf43926u);
	EXPECT_EQ(dux::crc32(0, nullptr, 0), 0u);
	EXPECT_EQ(dux::crc32(0x12345678, nullptr, 0), 0x12345678u);
}

// Lengths 0 to past the zlib hand-over at every alignment, with random and with all-ones
// bytes (a dropped or doubled inversion shows on the latter).
TEST(DuxCrc32, SameAsZlibForEveryLengthAndAlignment)
{
	std::mt19937 rng(7);
	std::vector<uint8_t> random(dux::kCrc32ZlibSpan + 64), ones(random.size(), 0xff);
	for (uint8_t &b : random)
		b = (uint8_t)rng();
	const struct {
		const char *name;
		const std::vector<uint8_t> &bytes;
	} inputs[] = {{"random", random}, {"ones", ones}};
	for (const auto &in : inputs)
		for (size_t start = 0; start < 8; start++)
			for (size_t n = 0; start + n <= in.bytes.size() &&
					   n <= dux::kCrc32ZlibSpan + 24;
			     n++) {
				const uint8_t *p = in.bytes.data() + start;
				ASSERT_EQ(dux::crc32(0, p, n), Zlib(0, p, n))
				    << in.name << " start " << start << " length " << n;
			}
}

// A checksum carried across calls, split at every point of a record-sized span: the value
// must not depend on where the spans were cut.
TEST(DuxCrc32, ChainedSpansMatchOneSpan)
{
	std::string s;
	for (int i = 0; i < 300; i++)
		s.push_back((char)(i * 37 + 11));
	const auto *p = reinterpret_cast<const uint8_t *>(s.data());
	for (size_t cut = 0; cut <= s.size(); cut++) {
		const uint32_t head = dux::crc32(0, p, cut);
		EXPECT_EQ(dux::crc32(head, p + cut, s.size() - cut), Zlib(0, p, s.size()))
		    << "cut " << cut;
	}
	for (uint32_t seed : {1u, 0xffffffffu, 0xdeadbeefu})
		for (size_t n : {size_t{7}, size_t{31}, size_t{255}, size_t{256}})
			EXPECT_EQ(dux::crc32(seed, p, n), Zlib(seed, p, n))
			    << "seed " << seed << " length " << n;
}

}  // namespace
