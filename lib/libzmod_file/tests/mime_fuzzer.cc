// mime.types texts from outside: read into a map, then every extension the text names
// looked up, against a plain reading of the same text (later lines win, case ignored,
// words of 16 characters or more skipped).
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include "file.h"
#include "zeltrop/zas.h"

namespace {

std::string Lower(std::string s)
{
	for (char &c : s)
		c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
	return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static std::string path = [] {
		char tmpl[] = "/tmp/file_mime_fuzz.XXXXXX";
		const int fd = mkstemp(tmpl);
		ZAS_assert(fd >= 0);
		close(fd);
		return std::string(tmpl);
	}();
	FILE *f = fopen(path.c_str(), "w");
	ZAS_assert(f != nullptr);
	fwrite(data, 1, size, f);
	fclose(f);

	struct zmod_file_init obj {};
	obj.magic = ZMOD_FILE_INIT_MAGIC;
	fbe_mime_readdb(&obj, path.c_str());

	// The reference: lines end at '\n', text stops at a NUL within a line.
	std::map<std::string, std::string> want;
	std::string text(reinterpret_cast<const char *>(data), size);
	std::istringstream lines(text);
	std::string line;
	while (std::getline(lines, line)) {
		line = line.substr(0, line.find('\0'));
		for (char &c : line)
			if (c == '\t' || c == '\v' || c == '\f' || c == '\r')
				c = ' ';
		std::istringstream words(line);
		std::string type, ext;
		if (!(words >> type) || type[0] == '#')
			continue;
		while (words >> ext)
			if (ext.size() < 16)
				want[Lower(ext)] = type;
	}
	for (const auto &[ext, type] : want) {
		if (ext.find('.') != std::string::npos)
			continue;
		const char *got = fbe_mime_lookup(&obj, ("x." + ext).c_str());
		ZAS_assert(got != nullptr && type == got);
	}
	fbe_mime_cleanup(&obj);
	return 0;
}
