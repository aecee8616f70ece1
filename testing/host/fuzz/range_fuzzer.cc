// Range texts from arbitrary bytes against a length from the first eight: an accepted
// range lies inside the body, a refused one says why.
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/zrg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 8)
		return 0;
	int64_t raw;
	memcpy(&raw, data, sizeof raw);
	// Small lengths most of the time, so the bounds are met often.
	const ssize_t length = (raw & 1) ? (raw >> 1) : (raw >> 1) % 64;
	const std::string text(reinterpret_cast<const char *>(data) + 8, size - 8);
	ssize_t low = -7, high = -7;
	const char *error = nullptr;
	if (ZRG_gen_dorange(text.c_str(), &low, &high, length, &error) == 0) {
		if (!(0 <= low && low <= high && high < length))
			abort();
	} else if (error == nullptr || *error == '\0') {
		abort();
	}
	return 0;
}
