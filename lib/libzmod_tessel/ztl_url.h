// How an include's source names what it requests: an absolute source
// ("http://authority/path" or "https://...") is requested with its path and the
// authority as its Host; anything else is requested as it is.
#pragma once

#include <cstddef>
#include <cstring>

namespace tessel {

struct IncludeTarget {
	const char *url;        // a suffix of the source
	const char *authority;  // inside the source, NULL when the Host is left alone
	size_t authority_len;
};

inline IncludeTarget SplitIncludeSource(const char *src)
{
	IncludeTarget t{src, nullptr, 0};
	size_t scheme = 0;
	if (strncmp(src, "http://", 7) == 0)
		scheme = 7;
	else if (strncmp(src, "https://", 8) == 0)
		scheme = 8;
	if (scheme == 0)
		return t;
	const char *slash = strchr(src + scheme, '/');
	// Without a path the whole source stays the URL.
	if (slash == nullptr)
		return t;
	t.url = slash;
	t.authority = src + scheme;
	t.authority_len = static_cast<size_t>(slash - t.authority);
	return t;
}

}  // namespace tessel
