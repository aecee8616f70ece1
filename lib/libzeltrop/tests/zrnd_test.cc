// Random numbers and the SHA-256 block function. The generator's streams are checked
// against a second computation of the jump: the xoroshiro128 state transition as a
// 128x128 matrix over GF(2), raised to the power 2^64 by squaring.
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>

#include <array>
#include <set>
#include <thread>
#include <vector>

#include "death.h"
#include "zeltrop/zrnd.h"
#include "zeltrop/zsha256.h"
#include "zeltrop_internal.h"

namespace {

// ---- reference model -----------------------------------------------------------------

using State = std::array<uint64_t, 2>;

uint64_t Rotl(uint64_t x, int k)
{
	return (x << k) | (x >> (64 - k));
}

uint64_t Next(State &s)
{
	const uint64_t s0 = s[0];
	uint64_t s1 = s[1];
	const uint64_t result = Rotl(s0 * 5, 7) * 9;
	s1 ^= s0;
	s[0] = Rotl(s0, 24) ^ s1 ^ (s1 << 16);
	s[1] = Rotl(s1, 37);
	return result;
}

// A linear map of 128-bit states: column j is the image of state bit j.
struct Matrix {
	std::array<State, 128> col{};
};

State Apply(const Matrix &m, const State &v)
{
	State out{0, 0};
	for (int j = 0; j < 128; j++) {
		if ((v[j / 64] >> (j % 64)) & 1) {
			out[0] ^= m.col[j][0];
			out[1] ^= m.col[j][1];
		}
	}
	return out;
}

Matrix Square(const Matrix &m)
{
	Matrix r;
	for (int j = 0; j < 128; j++)
		r.col[j] = Apply(m, m.col[j]);
	return r;
}

// One step of the generator, raised to the power 2^k.
Matrix StepPower(int k)
{
	Matrix m;
	for (int j = 0; j < 128; j++) {
		State unit{0, 0};
		unit[j / 64] = 1ULL << (j % 64);
		Next(unit);
		m.col[j] = unit;
	}
	for (int i = 0; i < k; i++)
		m = Square(m);
	return m;
}

// The state 2^64 steps ahead.
State JumpByMatrix(const State &s)
{
	static const Matrix jump = StepPower(64);
	return Apply(jump, s);
}

std::vector<uint64_t> Draws(State s, int n)
{
	std::vector<uint64_t> out;
	for (int i = 0; i < n; i++)
		out.push_back(Next(s));
	return out;
}

// ---- SHA-256 block function ----------------------------------------------------------

const uint32_t kSha256Init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
				 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

TEST(Sha256Transform, FipsAbcVector)
{
	unsigned char block[64] = {'a', 'b', 'c', 0x80};
	block[63] = 24;  // message length in bits
	uint32_t state[8];
	memcpy(state, kSha256Init, sizeof state);
	ZSHA256_Transform(state, block);
	const uint32_t expected[8] = {0xba7816bf, 0x8f01cfea, 0x414140de, 0x5dae2223,
				      0xb00361a3, 0x96177a9c, 0xb410ff61, 0xf20015ad};
	EXPECT_EQ(0, memcmp(state, expected, sizeof state));
}

TEST(Sha256Transform, SeedIdentifierIsTheDigestPrefix)
{
	// SHA-256 of 16 zero bytes begins 37 47 08 ff f7 71 9d d5.
	const unsigned char zeros[16] = {};
	const unsigned char prefix[8] = {0x37, 0x47, 0x08, 0xff, 0xf7, 0x71, 0x9d, 0xd5};
	uint64_t expected;
	memcpy(&expected, prefix, sizeof expected);
	EXPECT_EQ(zrnd_seed_id(zeros), expected);
}

// ---- xoroshiro128** streams ----------------------------------------------------------

constexpr State kFixed{0x0123456789abcdefULL, 0xfedcba9876543210ULL};

TEST(Xoroshiro, ReferenceMatrixAgreesWithSteppingOnSmallPowers)
{
	// The squaring machinery itself, checked on 2^4 steps where stepping is possible.
	State stepped = kFixed;
	for (int i = 0; i < 16; i++)
		Next(stepped);
	EXPECT_EQ(Apply(StepPower(4), kFixed), stepped);
}

TEST(Xoroshiro, NewThreadTakesTheJumpedStateAndFollowsTheRecurrence)
{
	std::vector<uint64_t> got;
	std::thread([&] {
		zrnd_set_state(kFixed[0], kFixed[1], 0x1111);
		for (int i = 0; i < 8; i++)
			got.push_back(ZRND_xshiro128ss());
	}).join();
	const State jumped = JumpByMatrix(kFixed);
	EXPECT_EQ(got, Draws(jumped, 8));
	State global;
	uint64_t id;
	zrnd_get_state(&global[0], &global[1], &id);
	EXPECT_EQ(global, jumped);  // the taken stream is gone from the process-wide state
	EXPECT_EQ(id, 0x1111u);
}

TEST(Xoroshiro, ReseedingGivesARunningThreadANewStream)
{
	std::vector<uint64_t> got;
	std::thread([&] {
		zrnd_set_state(kFixed[0], kFixed[1], 0x2222);
		got.push_back(ZRND_xshiro128ss());
		zrnd_set_state(~kFixed[0], ~kFixed[1], 0x3333);
		got.push_back(ZRND_xshiro128ss());
		got.push_back(ZRND_xshiro128ss());
	}).join();
	const std::vector<uint64_t> second = Draws(JumpByMatrix({~kFixed[0], ~kFixed[1]}), 2);
	EXPECT_EQ(got[0], Draws(JumpByMatrix(kFixed), 1)[0]);
	EXPECT_EQ(got[1], second[0]);
	EXPECT_EQ(got[2], second[1]);
}

TEST(Xoroshiro, TwoThreadsDrawDistinctStreams)
{
	zrnd_set_state(kFixed[0], kFixed[1], 0x4444);
	std::vector<uint64_t> a, b;
	auto draw = [](std::vector<uint64_t> *out) {
		for (int i = 0; i < 1000; i++)
			out->push_back(ZRND_xshiro128ss());
	};
	std::thread ta(draw, &a), tb(draw, &b);
	ta.join();
	tb.join();
	const State first = JumpByMatrix(kFixed);
	const std::set<std::vector<uint64_t>> expected{Draws(first, 1000),
						       Draws(JumpByMatrix(first), 1000)};
	EXPECT_EQ((std::set<std::vector<uint64_t>>{a, b}), expected);
}

TEST(Xoroshiro, ManyThreadsNeverShareAStream)
{
	std::vector<std::thread> threads;
	std::vector<uint64_t> first(8);
	for (size_t i = 0; i < first.size(); i++)
		threads.emplace_back([&first, i] { first[i] = ZRND_xshiro128ss(); });
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(std::set<uint64_t>(first.begin(), first.end()).size(), first.size());
}

// ---- the kernel device ---------------------------------------------------------------

TEST(RandomCrypto, FillsLongBuffers)
{
	std::vector<unsigned char> buf(1000, 0);
	EXPECT_EQ(ZRND_RandomCrypto(buf.data(), buf.size()), 0);
	// 1000 zero bytes from the device are not a credible outcome.
	size_t zeros = 0;
	for (unsigned char c : buf)
		zeros += c == 0;
	EXPECT_LT(zeros, 50u);
	EXPECT_EQ(ZRND_RandomCrypto(buf.data(), 0), 0);
}

class RandomDeathTest : public zeltrop_test::DeathTest {};

// A process that draws before its seeding step opens the device itself.
TEST_F(RandomDeathTest, DrawingBeforeSeedingWorks)
{
	EXPECT_EXIT(
	    {
		    uint64_t a = ZRND_xshiro128ss();
		    uint64_t b = ZRND_xshiro128ss();
		    unsigned char buf[16];
		    int rc = ZRND_RandomCrypto(buf, sizeof buf);
		    ZRND_SeedAll();
		    uint64_t c = ZRND_xshiro128ss();
		    fprintf(stderr, "%s", rc == 0 && a != b && b != c ? "ok" : "bad");
		    exit(0);
	    },
	    ::testing::ExitedWithCode(0), "^ok$");
}

TEST_F(RandomDeathTest, NullDestination)
{
	EXPECT_EXIT(
	    {
		    errno = 0;
		    ZRND_RandomCrypto(nullptr, 1);
	    },
	    ::testing::KilledBySignal(SIGABRT),
	    zeltrop_test::AssertReport("ZRND_RandomCrypto", "zrnd.cc", "(ptr) != 0"));
}

// ---- the library's own random() ------------------------------------------------------

TEST(RandomTable, MatchesTheCLibraryGeneratorForTheSameSeed)
{
	for (unsigned int seed : {0u, 1u, 42u, 0x80000001u, 0xffffffffu}) {
		SCOPED_TRACE(seed);
		char statebuf[128];
		struct random_data rd {};
		ASSERT_EQ(initstate_r(seed, statebuf, sizeof statebuf, &rd), 0);
		zrnd_srandom(seed);
		for (int i = 0; i < 1000; i++) {
			int32_t want;
			random_r(&rd, &want);
			ASSERT_EQ(zrnd_random(), want) << i;
		}
	}
}

}  // namespace
