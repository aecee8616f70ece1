// The journal record checksum against zlib's crc32, by both ways it is computed: every
// length around the word steps, the fold span and the hand-over to zlib, every start
// alignment, chained calls and the check value.
#include "crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Crc = uint32_t (*)(uint32_t, const void *, size_t);
const struct {
	const char *name;
	Crc crc;
} kWays[] = {{"crc32", dux::crc32}, {"crc32_tables", dux::crc32_tables}};

uint32_t Zlib(uint32_t crc, const uint8_t *p, size_t n)
{
	return (uint32_t)crc32_z(crc, p, n);
}

TEST(DuxCrc32, CheckValue)
{
	for (const auto &way : kWays) {
		SCOPED_TRACE(way.name);
		EXPECT_EQ(way.crc(0, "123456789", 9), 0xcbf43926u);
		EXPECT_EQ(way.crc(0, nullptr, 0), 0u);
		EXPECT_EQ(way.crc(0x12345678, nullptr, 0), 0x12345678u);
	}
}

// Lengths 0 to past the zlib hand-over at every alignment, with random, all-ones and
// all-zero bytes (a dropped or doubled inversion shows on the latter two).
TEST(DuxCrc32, SameAsZlibForEveryLengthAndAlignment)
{
	std::mt19937 rng(7);
	std::vector<uint8_t> random(dux::kCrc32ZlibSpan + 64), ones(random.size(), 0xff),
	    zeros(random.size(), 0);
	for (uint8_t &b : random)
		b = (uint8_t)rng();
	const struct {
		const char *name;
		const std::vector<uint8_t> &bytes;
	} inputs[] = {{"random", random}, {"ones", ones}, {"zeros", zeros}};
	for (const auto &way : kWays)
		for (const auto &in : inputs)
			for (size_t start = 0; start < 8; start++)
				for (size_t n = 0; n <= dux::kCrc32ZlibSpan + 24; n++) {
					const uint8_t *p = in.bytes.data() + start;
					ASSERT_EQ(way.crc(0, p, n), Zlib(0, p, n))
					    << way.name << " " << in.name << " start " << start
					    << " length " << n;
				}
}

// A checksum carried across calls, split at every point of a span: the value must not
// depend on where the spans were cut, whatever the value carried in.
TEST(DuxCrc32, ChainedSpansMatchOneSpan)
{
	std::string s;
	for (int i = 0; i < 300; i++)
		s.push_back((char)(i * 37 + 11));
	const auto *p = reinterpret_cast<const uint8_t *>(s.data());
	for (const auto &way : kWays) {
		SCOPED_TRACE(way.name);
		for (size_t cut = 0; cut <= s.size(); cut++) {
			const uint32_t head = way.crc(0, p, cut);
			EXPECT_EQ(way.crc(head, p + cut, s.size() - cut), Zlib(0, p, s.size()))
			    << "cut " << cut;
		}
		for (uint32_t seed : {1u, 0xffffffffu, 0xdeadbeefu})
			for (size_t n : {size_t{7}, size_t{8}, size_t{31}, dux::kCrc32FoldSpan,
					 dux::kCrc32FoldSpan + 1, size_t{255}, size_t{256}})
				EXPECT_EQ(way.crc(seed, p, n), Zlib(seed, p, n))
				    << "seed " << seed << " length " << n;
	}
}

}  // namespace
