// Slicing by eight: eight tables, the k-th giving the CRC of a byte followed by k zero
// bytes, so that one 64-bit word takes eight independent lookups instead of a chain of
// eight dependent ones.
#include "crc32.h"

#include <string.h>
#include <zlib.h>

#include <array>
#include <bit>

namespace dux {
namespace {

using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables make_tables()
{
	Tables t{};
	for (uint32_t i = 0; i < 256; i++) {
		uint32_t c = i;
		for (int bit = 0; bit < 8; bit++)
			c = (c & 1) != 0 ? (c >> 1) ^ 0xedb88320u : c >> 1;
		t[0][i] = c;
	}
	for (size_t k = 1; k < t.size(); k++)
		for (uint32_t i = 0; i < 256; i++)
			t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
	return t;
}

constexpr Tables kTables = make_tables();

}  // namespace

uint32_t crc32(uint32_t crc, const void *data, size_t len)
{
	const auto *p = static_cast<const uint8_t *>(data);
	if (len >= kCrc32ZlibSpan || std::endian::native != std::endian::little)
		return (uint32_t)crc32_z(crc, p, len);
	uint32_t c = ~crc;
	for (; len >= 8; p += 8, len -= 8) {
		uint64_t w;
		memcpy(&w, p, sizeof w);
		w ^= c;
		c = kTables[7][w & 0xff] ^ kTables[6][(w >> 8) & 0xff] ^
		    kTables[5][(w >> 16) & 0xff] ^ kTables[4][(w >> 24) & 0xff] ^
		    kTables[3][(w >> 32) & 0xff] ^ kTables[2][(w >> 40) & 0xff] ^
		    kTables[1][(w >> 48) & 0xff] ^ kTables[0][w >> 56];
	}
	if (len >= 4) {
		uint32_t w;
		memcpy(&w, p, sizeof w);
		w ^= c;
		c = kTables[3][w & 0xff] ^ kTables[2][(w >> 8) & 0xff] ^
		    kTables[1][(w >> 16) & 0xff] ^ kTables[0][w >> 24];
		p += 4;
		len -= 4;
	}
	for (; len > 0; p++, len--)
		c = kTables[0][(c ^ *p) & 0xff] ^ (c >> 8);
	return ~c;
}

}  // namespace dux
