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

// Narrows [*p, *p + *n) to the text without leading and trailing blanks, in place: a
// line costs no copy of its key or value.
void Trim(const char **p, size_t *n)
{
	while (*n > 0 && Blank(**p)) {
		(*p)++;
		(*n)--;
	}
	while (*n > 0 && Blank((*p)[*n - 1]))
		(*n)--;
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
	// Both only grow: the section's name, and the section keys composed from it.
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
			// The key ends where the delimiter began.
			line[klen] = '\0';
			kvstore_set_value(store, line, klen, value, vlen, 0);
			count++;
			continue;
		}
		const char *key = line;
		Trim(&key, &klen);
		Trim(&value, &vlen);
		if (klen > 0 && key[0] == '#')
			continue;
		if (klen >= 2 && key[0] == '[' && key[klen - 1] == ']') {
			const char *name = key + 1;
			size_t nlen = klen - 2;
			Trim(&name, &nlen);
			section.assign(name, nlen);
			continue;
		}
		if (klen == 0)
			continue;
		// Key and value are cut out of the line, which nothing reads any more.
		line[static_cast<size_t>(key - line) + klen] = '\0';
		const_cast<char *>(value)[vlen] = '\0';
		if (!section.empty()) {
			composed.assign(section).append("_").append(key, klen);
			kvstore_set_value(store, composed.c_str(), composed.size(), value, vlen, 0);
		} else {
			kvstore_set_value(store, key, klen, value, vlen, 0);
		}
		count++;
	}
	bool failed = ferror(f) != 0;
	free(line);
	fclose(f);
	// A file that cannot be read to its end is not taken for a shorter one.
	return failed ? -2 : count;
}

}  // namespace kvmod
