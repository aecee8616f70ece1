// Lowercase hexadecimal texts of bytes, for tests that write expected bytes as hex.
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

}  // namespace zt::testing
