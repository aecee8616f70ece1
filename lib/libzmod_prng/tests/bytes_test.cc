// The random body is the fetching thread's generator laid out draw by draw. This program
// can give a thread a fixed stream, so that a body's bytes are known for each seed, size
// and pull size, and so is where the stream stands after the body.
#include <dlfcn.h>
#include <stdint.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "hex.h"
#include "prng_fixture.h"

namespace {

using Stream = std::array<uint64_t, 2>;

// The thread's fixed stream, when a test set one.
thread_local bool fixed_stream_on;
thread_local Stream fixed_stream;

uint64_t Rotl(uint64_t x, int k)
{
	return (x << k) | (x >> (64 - k));
}

uint64_t Draw(Stream &s)
{
	const uint64_t r = Rotl(s[0] * 5, 7) * 9;
	const uint64_t t = s[1] ^ s[0];
	s[0] = Rotl(s[0], 24) ^ t ^ (t << 16);
	s[1] = Rotl(t, 37);
	return r;
}

// What a body of `size` bytes pulled `pull` bytes at a time is, from stream `s`: the test
// host hands each pull a fresh buffer on an 8-byte boundary, so a pull is whole words
// (each drawn once, little-endian here) and then one draw per byte left (its low byte).
std::string ExpectedBody(Stream &s, size_t size, size_t pull)
{
	std::string body;
	while (body.size() < size) {
		const size_t n = std::min(pull, size - body.size());
		size_t i = 0;
		for (; n - i >= 8; i += 8) {
			const uint64_t w = Draw(s);
			for (int b = 0; b < 8; b++)
				body += static_cast<char>(w >> (8 * b));
		}
		for (; i < n; i++)
			body += static_cast<char>(Draw(s));
	}
	return body;
}

using zt::testing::Hex;

// Fetches a random body of `size` in pulls of `pull` on a thread whose stream starts at
// `seed`; `after` is where the stream stands once the body is out.
std::string RandomBodyFrom(const Stream &seed, size_t size, size_t pull, Stream *after)
{
	prng_test::Fn fn;
	prng_test::Fetch fetch;
	fetch.bereq().SetFirstLine("GET /x HTTP/1.1");
	fixed_stream = seed;
	fixed_stream_on = true;
	auto run =
	    prng_test::FetchBody(fetch, fn.random(fetch.ctx(), static_cast<long>(size)), pull);
	fixed_stream_on = false;
	*after = fixed_stream;
	EXPECT_EQ(run.status, ZFP_END);
	return run.body;
}

}  // namespace

// The module binds the generator from the process, and this program's copy comes first: a
// thread with a fixed stream draws from it, every other one from the host's generator.
extern "C" uint64_t ZRND_xshiro128ss(void)
{
	if (fixed_stream_on)
		return Draw(fixed_stream);
	static auto *const host =
	    reinterpret_cast<uint64_t (*)(void)>(dlsym(RTLD_NEXT, "ZRND_xshiro128ss"));
	return host();
}

namespace {

constexpr Stream kSeedSmall{1, 2};
constexpr Stream kSeedWide{0x0123456789abcdefULL, 0xfedcba9876543210ULL};

class PrngBytes : public ::testing::Test {
protected:
	prng_test::Loaded loaded_;
};

// Short bodies written out: whole words, pulls that end mid-word and pulls too short to
// hold a word, around the word size on either side, and one body of five words and a
// byte in a single pull.
TEST_F(PrngBytes, ShortBodiesArePinned)
{
	struct {
		Stream seed;
		size_t size, pull;
		const char *hex;
	} rows[] = {
	    {kSeedSmall, 13, 16384, "80160000000000008080b2f6f0"},
	    {kSeedSmall, 13, 3, "808080b2f6f00e39344994c7eb"},
	    {kSeedSmall, 16, 8, "8016000000000000804380c316000000"},
	    {kSeedSmall, 17, 9, "80160000000000008080430000adb3b586"},
	    {kSeedSmall, 15, 7, "808080b2f6f00e39344994c7eb6d87"},
	    {kSeedSmall, 41, 16384,
	     "8016000000000000804380c31600000080430000adb3b586b29714cda4440080f6087dc7669dfe73f0"},
	    {kSeedWide, 13, 16384, "92819999999999991224986151"},
	    {kSeedWide, 13, 3, "9212249861511f40803e03fe56"},
	    {kSeedWide, 16, 8, "92819999999999991259e6a981999999"},
	    {kSeedWide, 17, 9, "92819999999999991224eb05e51df4918d"},
	    {kSeedWide, 15, 7, "9212249861511f40803e03fe566043"},
	    {kSeedWide, 41, 16384,
	     "92819999999999991259e6a98199999924eb05e51df4918d98fd71fba0bfe19a61027414c917ce6451"},
	};
	for (const auto &row : rows) {
		Stream after;
		const std::string body = RandomBodyFrom(row.seed, row.size, row.pull, &after);
		EXPECT_EQ(Hex(body), row.hex) << row.seed[0] << " " << row.size << "/" << row.pull;
	}
}

// Long bodies against the layout rule, and the stream left exactly as many draws on as
// the body took: a body that drew ahead or skipped a draw would shift the next one.
TEST_F(PrngBytes, LongBodiesFollowTheStreamDrawForDraw)
{
	constexpr size_t kPiece = 64 * 1024;
	struct {
		Stream seed;
		size_t size, pull;
	} rows[] = {
	    {kSeedWide, 4 * kPiece, kPiece},
	    {kSeedWide, 4 * kPiece + 5, kPiece},
	    {kSeedWide, 4 * kPiece - 1, kPiece},
	    {kSeedSmall, 3 * kPiece + 7, kPiece - 1},
	    {kSeedSmall, 100003, 4093},
	    {{0x9E3779B97F4A7C15ULL, 0xD1B54A32D192ED03ULL}, 70000, 16384},
	    {{0x9E3779B97F4A7C15ULL, 0xD1B54A32D192ED03ULL}, 20001, 7},
	};
	for (const auto &row : rows) {
		Stream expected_after = row.seed;
		const std::string expected = ExpectedBody(expected_after, row.size, row.pull);
		Stream after;
		const std::string body = RandomBodyFrom(row.seed, row.size, row.pull, &after);
		ASSERT_EQ(body.size(), row.size);
		EXPECT_TRUE(body == expected) << row.size << "/" << row.pull;
		EXPECT_EQ(after, expected_after) << row.size << "/" << row.pull;
	}
}

}  // namespace
