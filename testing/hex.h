// Lowercase hexadecimal texts of bytes, for tests that write expected bytes as hex, and
// the unpadded base64url text (RFC 4648 section 5) of bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zt::testing {

inline std::string Hex(std::string_view bytes)
{
	static const char digits[] = "0123456789abcdef";
	std::string out;
	for (unsigned char c : bytes) {
		out += digits[c >> 4];
		out += digits[c & 15];
	}
	return out;
}

inline std::string Hex(const void *p, size_t n)
{
	return Hex(std::string_view(static_cast<const char *>(p), n));
}

// Precondition: `hex` holds pairs of hexadecimal digits (a trailing odd digit is ignored).
inline std::string Unhex(std::string_view hex)
{
	std::string out;
	for (size_t i = 0; i + 1 < hex.size(); i += 2)
		out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
	return out;
}

inline std::string B64url(std::string_view bytes)
{
	static const char abc[] =
	    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
	std::string out;
	size_t i = 0;
	for (; i + 2 < bytes.size(); i += 3) {
		const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
				   static_cast<unsigned char>(bytes[i + 1]) << 8 |
				   static_cast<unsigned char>(bytes[i + 2]);
		for (int s = 18; s >= 0; s -= 6)
			out += abc[v >> s & 63];
	}
	if (i < bytes.size()) {
		const bool two = i + 1 < bytes.size();
		const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
				   (two ? static_cast<unsigned char>(bytes[i + 1]) << 8 : 0u);
		out += abc[v >> 18 & 63];
		out += abc[v >> 12 & 63];
		if (two)
			out += abc[v >> 6 & 63];
	}
	return out;
}

}  // namespace zt::testing
