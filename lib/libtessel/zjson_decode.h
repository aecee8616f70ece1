// Decoding of a JSON string's source text (between the quotes) into the text it stands
// for: escapes resolved, \u escapes as UTF-8 whatever the process locale, and '<' and
// '>' (written or escaped) as "&lt;" and "&gt;" so decoded text can be embedded in markup.
#pragma once

#include <cstddef>

namespace zjson {

// Decoded text is never longer than this for `n` source bytes ('<' becomes 4 bytes).
inline constexpr size_t DecodedBound(size_t n)
{
	return 4 * n;
}

// Writes the decoded form of `raw` to `out` (room for DecodedBound(n) bytes, or for
// exactly DecodedLength(raw, n)). Returns its length, or -1 when a \u escape lacks its
// four characters.
long DecodeString(const char *raw, size_t n, char *out);

// The length DecodeString would return.
long DecodedLength(const char *raw, size_t n);

}  // namespace zjson
