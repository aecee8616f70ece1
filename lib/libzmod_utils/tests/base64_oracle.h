// OpenSSL's whole-buffer base64 as the oracle of the streaming encoder: its standard
// padded text, turned into the variant asked for.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <string>

inline std::string Base64Oracle(const void *data, size_t n, bool url, bool pad)
{
	std::string out(4 * ((n + 2) / 3) + 1, '\0');
	const int len =
	    EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
			    static_cast<const unsigned char *>(data), static_cast<int>(n));
	out.resize(static_cast<size_t>(len));
	if (url)
		for (char &c : out)
			c = c == '+' ? '-' : c == '/' ? '_' : c;
	if (!pad)
		out.erase(out.find_last_not_of('=') + 1);
	return out;
}
