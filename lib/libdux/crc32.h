// The checksum journal records carry (see dux/duxf_jrnrecord.h): the zlib CRC-32, reflected
// polynomial 0xedb88320 with inverted start and end. Records are a few dozen bytes, where
// zlib walks byte by byte; this walks eight bytes a step and leaves long spans to zlib.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace dux {

// The same value as zlib's crc32(crc, data, len) for every input. `data` may be null only
// when `len` is 0.
uint32_t crc32(uint32_t crc, const void *data, size_t len);

// Spans at least this long go to zlib, whose braided walk is as quick there.
constexpr size_t kCrc32ZlibSpan = 256;

}  // namespace dux
