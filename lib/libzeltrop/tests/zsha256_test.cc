// SHA-256 on each of its block functions: the published vectors through both, and the
// SHA-extension one against the portable one over random states, blocks and messages.
// The digest members are compiled in beside the archive so that they follow the block
// function a case selects.
#include <stdint.h>
#include <string.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zeltrop/zsha256.h"
#include "zeltrop_internal.h"

namespace {

const char *ImplName(int impl)
{
	return impl == ZSHA256_IMPL_SHA_NI ? "sha_ni" : "portable";
}

std::string HexOf(const unsigned char *p, size_t n)
{
	static const char kHex[] = "0123456789abcdef";
	std::string hex;
	for (size_t i = 0; i < n; i++) {
		hex += kHex[p[i] >> 4];
		hex += kHex[p[i] & 15];
	}
	return hex;
}

// The digest of `msg` handed to Update in pieces that end at `cuts` (ascending).
std::string ShaDigestHex(const std::string &msg, const std::vector<size_t> &cuts = {})
{
	zsha256_ctx ctx;
	ZSHA256_Init(&ctx);
	size_t at = 0;
	for (size_t cut : cuts) {
		ZSHA256_Update(&ctx, msg.data() + at, cut - at);
		at = cut;
	}
	ZSHA256_Update(&ctx, msg.data() + at, msg.size() - at);
	unsigned char d[ZSHA256_LEN];
	ZSHA256_Final(d, &ctx);
	return HexOf(d, sizeof d);
}

std::string RandomBytes(std::mt19937_64 &rng, size_t n)
{
	std::string s(n, '\0');
	for (char &c : s)
		c = static_cast<char>(rng());
	return s;
}

// The initial state, and the state after the one padded block of "abc" (its digest).
const uint32_t kInitialState[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
				   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
const uint32_t kAbcState[8] = {0xba7816bf, 0x8f01cfea, 0x414140de, 0x5dae2223,
			       0xb00361a3, 0x96177a9c, 0xb410ff61, 0xf20015ad};

struct AbcBlock {
	unsigned char bytes[64] = {'a', 'b', 'c', 0x80};
	AbcBlock() { bytes[63] = 24; }  // the message length in bits
};

// Each case runs once per block function, with every compression of the process on it.
class Sha256Impl : public ::testing::TestWithParam<int> {
protected:
	void SetUp() override
	{
		if (GetParam() == ZSHA256_IMPL_SHA_NI && !zsha256_have_sha_ni())
			GTEST_SKIP() << "this CPU lacks the SHA extensions (sha_ni, SSSE3, "
					"SSE4.1): the fast block function is not checked";
		zsha256_select(GetParam());
	}
	void TearDown() override { zsha256_select(ZSHA256_IMPL_AUTO); }
};

TEST_P(Sha256Impl, FipsVectors)
{
	const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
	const std::string million(1000000, 'a');
	const std::string kMillion =
	    "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
	EXPECT_EQ(ShaDigestHex(""),
		  "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
	EXPECT_EQ(ShaDigestHex("abc"),
		  "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
	EXPECT_EQ(ShaDigestHex(two),
		  "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
	EXPECT_EQ(ShaDigestHex(million), kMillion);
	EXPECT_EQ(ShaDigestHex(million, {1, 64, 999, 65600, 999936}), kMillion);

	// The block function alone, on the padded "abc" block.
	const AbcBlock block;
	uint32_t state[8];
	memcpy(state, kInitialState, sizeof state);
	zsha256_blocks_with(GetParam(), state, block.bytes, 1);
	EXPECT_EQ(0, memcmp(state, kAbcState, sizeof state));
}

TEST_P(Sha256Impl, DigestsAgreeWithThePortableOneAtEveryLengthAndSplit)
{
	std::mt19937_64 rng(20261218);
	std::vector<size_t> lengths;
	for (size_t n = 0; n <= 300; n++)
		lengths.push_back(n);
	for (size_t n : {4096 + 17, 65536, 100003, (1 << 20) + 3})
		lengths.push_back(n);
	for (size_t n : lengths) {
		const std::string msg = RandomBytes(rng, n);
		zsha256_select(ZSHA256_IMPL_PORTABLE);
		const std::string want = ShaDigestHex(msg);
		zsha256_select(GetParam());
		std::vector<size_t> cuts;
		for (size_t at = 0; n > 0;) {
			at += rng() % (n < 200 ? 70 : n / 3);
			if (at >= n)
				break;
			cuts.push_back(at);
		}
		ASSERT_EQ(ShaDigestHex(msg), want) << "length " << n;
		ASSERT_EQ(ShaDigestHex(msg, cuts), want)
		    << "length " << n << ", " << cuts.size() << " splits";
	}
}

INSTANTIATE_TEST_SUITE_P(BlockFunctions, Sha256Impl,
			 ::testing::Values(ZSHA256_IMPL_PORTABLE, ZSHA256_IMPL_SHA_NI),
			 [](const ::testing::TestParamInfo<int> &info) {
				 return std::string(ImplName(info.param));
			 });

TEST(Sha256Blocks, ShaExtensionsAgreeWithThePortableOneOverRandomStates)
{
	if (!zsha256_have_sha_ni())
		GTEST_SKIP() << "this CPU lacks the SHA extensions (sha_ni, SSSE3, SSE4.1): the "
				"fast block function is not checked";
	std::mt19937_64 rng(180);
	// Up to four blocks per call, at any alignment.
	unsigned char buf[4 * 64 + 16];
	for (int round = 0; round < 20000; round++) {
		uint32_t portable[8], fast[8];
		for (uint32_t &w : portable)
			w = static_cast<uint32_t>(rng());
		memcpy(fast, portable, sizeof fast);
		for (unsigned char &c : buf)
			c = static_cast<unsigned char>(rng());
		const size_t offset = rng() % 16, n = 1 + rng() % 4;
		zsha256_blocks_with(ZSHA256_IMPL_PORTABLE, portable, buf + offset, n);
		zsha256_blocks_with(ZSHA256_IMPL_SHA_NI, fast, buf + offset, n);
		ASSERT_EQ(0, memcmp(portable, fast, sizeof fast))
		    << "round " << round << ", " << n << " blocks at offset " << offset;
	}
}

TEST(Sha256Transform, ThreadsThatDecideTheBlockFunctionAtOnceAllHashRight)
{
	zsha256_select(ZSHA256_IMPL_AUTO);
	std::vector<std::thread> threads;
	std::vector<int> wrong(8, 0);
	for (int t = 0; t < 8; t++)
		threads.emplace_back([&wrong, t] {
			const AbcBlock block;
			for (int i = 0; i < 200; i++) {
				uint32_t state[8];
				memcpy(state, kInitialState, sizeof state);
				ZSHA256_Transform(state, block.bytes);
				wrong[t] += memcmp(state, kAbcState, sizeof state) != 0;
			}
		});
	for (std::thread &t : threads)
		t.join();
	for (int t = 0; t < 8; t++)
		EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
