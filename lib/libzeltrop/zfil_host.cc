// File members that the host carries beside the tools' set.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "zeltrop/zas.h"
#include "zeltrop/zfil.h"

namespace {

// Offers `candidate` when it names an existing file; 0 when accepted.
int zfil_offer(const std::string &candidate, zfil_search_f *cb, void *priv, char **result)
{
	struct stat st;

	if (stat(candidate.c_str(), &st) != 0)
		return -1;
	if (cb != nullptr && cb(priv, candidate.c_str()) != 0)
		return -1;
	*result = strdup(candidate.c_str());
	if (*result == nullptr)
		ZAS_Fail(__func__, ZAS_FILE, __LINE__, "(*result) != 0", ZAS_ASSERT);
	return 0;
}

}  // namespace

int ZFIL_searchpath(const char *path, zfil_search_f *cb, void *priv, const char *fn, char **result)
{
	if (fn == nullptr)
		ZAS_Fail(__func__, ZAS_FILE, __LINE__, "(fn) != 0", ZAS_ASSERT);
	if (result == nullptr)
		ZAS_Fail(__func__, ZAS_FILE, __LINE__, "(result) != 0", ZAS_ASSERT);
	*result = nullptr;
	if (fn[0] == '/') {
		if (zfil_offer(fn, cb, priv, result) == 0)
			return 0;
		errno = ENOENT;
		return -1;
	}
	// An empty element, like a missing path, stands for the current directory.
	const char *p = path != nullptr ? path : "";
	for (;;) {
		const char *end = strchr(p, ':');
		std::string dir(p, end != nullptr ? (size_t)(end - p) : strlen(p));
		std::string candidate = dir.empty() ? std::string(fn) : dir + "/" + fn;

		if (zfil_offer(candidate, cb, priv, result) == 0)
			return 0;
		if (end == nullptr)
			break;
		p = end + 1;
	}
	errno = ENOENT;
	return -1;
}
