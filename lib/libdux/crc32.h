// The checksum journal records carry (see dux/duxf_jrnrecord.h): the zlib CRC-32, reflected
// polynomial 0xedb88320 with inverted start and end. Records are a few dozen bytes, where
// zlib walks byte by byte and its tables fall out of the cache between records; short
// spans are folded with carry-less multiplies where the processor has them, other spans
// up to kCrc32ZlibSpan walk eight bytes a step, and long spans go to zlib.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace dux {

// The same value as zlib's crc32(crc, data, len) for every input. `data` may be null only
// when `len` is 0.
uint32_t crc32(uint32_t crc, const void *data, size_t len);

// The same without carry-less multiplies: what crc32 falls back to on other processors.
uint32_t crc32_tables(uint32_t crc, const void *data, size_t len);

// Spans at least this long go to zlib, whose braided walk is as quick there.
constexpr size_t kCrc32ZlibSpan = 256;
// Spans from 8 bytes up to this long are folded with carry-less multiplies when possible.
constexpr size_t kCrc32FoldSpan = 64;

}  // namespace dux
