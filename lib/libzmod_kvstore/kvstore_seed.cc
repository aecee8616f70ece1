// Seed files: plain lines of key, delimiter and value, or configuration lines with
// trimming, comments and bracketed sections that prefix the keys.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "kvstore_int.h"

namespace kvmod {

namespace {

bool Blank(char c)
{
	return static_cast<unsigned char>(c) <= 0x20;
}

std::string Trim(const char *p, size_t n)
{
	size_t a = 0;
	while (a < n && Blank(p[a]))
		a++;
	while (n > a && Blank(p[n - 1]))
		n--;
	return std::string(p + a, n - a);
}

}  // namespace

long kvstore_loadfile(const char *path, const char *delimiter, kvstore_object *store,
		      int conf_format)
{
	ZAS_check_nonzero(path);
	ZAS_check_nonzero(delimiter);
	ZAS_check_nonzero(store);
	FILE *f = fopen(path, "r");
	if (f == nullptr)
		return -1;
	char *line = nullptr;
	size_t cap = 0;
	long count = 0;
	std::string section, composed;
	size_t dlen = strlen(delimiter);
	while (getline(&line, &cap, f) >= 0) {
		size_t len = strlen(line);  // text after a zero byte is not seen
		while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r'))
			len--;
		line[len] = '\0';
		if (len == 0)
			continue;
		const char *split = dlen > 0 ? strstr(line, delimiter) : nullptr;
		size_t klen = split != nullptr ? static_cast<size_t>(split - line) : len;
		const char *value = split != nullptr ? split + dlen : line + len;
		size_t vlen = static_cast<size_t>(line + len - value);
		if (!conf_format) {
			if (klen == 0)
				continue;
			std::string key(line, klen);
			kvstore_set_value(store, key.c_str(), key.size(), value, vlen, 0);
			count++;
			continue;
		}
		std::string key = Trim(line, klen);
		std::string val = Trim(value, vlen);
		if (!key.empty() && key[0] == '#')
			continue;
		if (key.size() >= 2 && key.front() == '[' && key.back() == ']') {
			section = Trim(key.data() + 1, key.size() - 2);
			continue;
		}
		if (key.empty())
			continue;
		if (!section.empty()) {
			composed = section + "_" + key;
			key = composed;
		}
		kvstore_set_value(store, key.c_str(), key.size(), val.c_str(), val.size(), 0);
		count++;
	}
	bool failed = ferror(f) != 0;
	free(line);
	fclose(f);
	// A file that cannot be read to its end is not taken for a shorter one.
	return failed ? -2 : count;
}

}  // namespace kvmod
