// A small CBOR writer with shortest heads (through the host's head writer), for the COSE
// layer's tests, fuzzers and benchmark.
#ifndef ZMOD_CWT_TESTS_CBOR_WRITER_H
#define ZMOD_CWT_TESTS_CBOR_WRITER_H

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "host/zbor.h"
#include "hex.h"

namespace cose_test {

using zt::testing::Hex;
using zt::testing::Unhex;

inline std::string Head(int major, uint64_t arg)
{
	// The host's writer emits an array head; its low five bits hold the argument form, so
	// replacing the top three changes the major type and leaves the length bytes alone. Head(2,
	// 24) turns 98 18 into 58 18.
	uint8_t h[ZBOB_HEAD_MAX];
	const size_t n = ZBOB_FormatArray(h, arg);
	h[0] = static_cast<uint8_t>((h[0] & 0x1f) | major << 5);
	return std::string(reinterpret_cast<char *>(h), n);
}
inline std::string I(int64_t v)
{
	// CBOR stores a negative v as -1 - v, which cannot overflow even for the smallest int64_t: -7
	// becomes argument 6, the byte 26.
	return v >= 0 ? Head(0, static_cast<uint64_t>(v)) : Head(1, static_cast<uint64_t>(-1 - v));
}
inline std::string B(const std::string &bytes)
{
	return Head(2, bytes.size()) + bytes;
}
inline std::string T(const std::string &text)
{
	return Head(3, text.size()) + text;
}
inline std::string A(std::initializer_list<std::string> items)
{
	std::string s = Head(4, items.size());
	for (const auto &i : items)
		s += i;
	return s;
}
inline std::string Av(const std::vector<std::string> &items)
{
	std::string s = Head(4, items.size());
	for (const auto &i : items)
		s += i;
	return s;
}
using Pairs = std::vector<std::pair<std::string, std::string>>;
// Pairs are written in the given order with duplicates kept, which lets the import tests build
// maps that repeat a label.
inline std::string M(const Pairs &pairs)
{
	std::string s = Head(5, pairs.size());
	for (const auto &p : pairs)
		s += p.first + p.second;
	return s;
}
inline std::string Tag(uint64_t n, const std::string &item)
{
	return Head(6, n) + item;
}
inline const std::string kTrue = "\xf5", kFalse = "\xf4", kNull = "\xf6";

}  // namespace cose_test

#endif
