// Feeds outside text to the number, size, duration and date readers.
#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "zeltrop/znum.h"
#include "zeltrop/ztim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	// The first byte picks the percentage base; the rest is the text.
	const uintmax_t rel = data[0] % 4 == 0 ? 0 : (uintmax_t)data[0] * 1000;
	const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
	const char *p = text.c_str();

	uintmax_t bytes = 0;
	(void)ZNUM_2bytes(p, &bytes, rel);
	volatile double sink = ZNUM(p);
	sink = ZNUM_duration(p);
	const char *rest = nullptr;
	sink = ZNUMpfx(p, &rest);
	if (rest != nullptr && (rest < p || rest > p + text.size()))
		__builtin_trap();
	const double t = ZTIM_parse(p);
	if (t != 0) {
		char out[ZTIM_FORMAT_SIZE];
		ZTIM_format(t, out);
		// A date that was read and printed reads back as the same second.
		if (floor(ZTIM_parse(out)) != floor(t) && t >= 0 && t < 253402300800.0)
			__builtin_trap();
	}
	(void)sink;
	return 0;
}
