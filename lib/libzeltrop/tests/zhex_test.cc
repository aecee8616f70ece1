// The hexadecimal digit readers, against a plain search of the digit alphabets.
#include <memory>

#include <gtest/gtest.h>

#include "zeltrop/zhex.h"

namespace {

// The position of `c` in either alphabet, or -1.
int Reference(int c)
{
	static const char kLower[] = "0123456789abcdef";
	static const char kUpper[] = "0123456789ABCDEF";
	for (int i = 0; i < 16; i++)
		if (c == kLower[i] || c == kUpper[i])
			return i;
	return -1;
}

// Every byte, every value a plain char widens to (negative above 0x7f) and values past a
// byte whose low eight bits spell a digit ('a' + 0x100 must not read as 10).
TEST(ZhexValue, EveryValueMatchesTheAlphabets)
{
	for (int c = -256; c < 512; c++)
		EXPECT_EQ(zt_hex_value(c), Reference(c)) << "c = " << c;
	for (int b = 0; b < 256; b++) {
		const char plain = static_cast<char>(b);
		EXPECT_EQ(zt_hex_value(plain), Reference(plain)) << "plain char " << b;
	}
}

TEST(ZhexPair, EveryPairOfBytesMatchesTheDigits)
{
	for (int hi = 0; hi < 256; hi++) {
		for (int lo = 0; lo < 256; lo++) {
			const char p[2] = {static_cast<char>(hi), static_cast<char>(lo)};
			const int want = Reference(hi) < 0 || Reference(lo) < 0
					     ? -1
					     : Reference(hi) * 16 + Reference(lo);
			ASSERT_EQ(zt_hex_pair(p), want) << "bytes " << hi << ", " << lo;
		}
	}
}

// A string that ends after its first character: the second is not read when the first is
// no digit (the sanitizers see a read past this one-byte allocation).
TEST(ZhexPair, StopsAtAFirstNonDigit)
{
	for (const char c : {'\0', 'g', '%', '\xff'}) {
		const auto one = std::make_unique<char[]>(1);
		one[0] = c;
		// Read back through a volatile: gcc, seeing the one-byte allocation, would flag
		// the read of the second byte on the path that never runs.
		char *volatile hidden = one.get();
		EXPECT_EQ(zt_hex_pair(hidden), -1) << static_cast<int>(c);
	}
}

// Usable where a constant is needed, as tables built at compile time rely on.
static_assert(zt_hex_value('F') == 15 && zt_hex_value('g') == -1);
static_assert(zt_hex_pair("7f") == 0x7f && zt_hex_pair("x0") == -1);

}  // namespace
