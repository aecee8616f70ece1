// Number members that the host carries beside the tools' set.
#include <math.h>
#include <string.h>

#include "zeltrop/znum.h"

double ZNUM_duration(const char *p)
{
	static const struct {
		const char *unit;
		double seconds;
	} kUnits[] = {
	    // "ms" before "m", so that milliseconds are not read as minutes
	    {"ms", 1e-3}, {"s", 1},      {"m", 60},       {"h", 3600},
	    {"d", 86400}, {"w", 604800}, {"y", 31536000},
	};
	const char *t = nullptr;
	double v;

	if (p == nullptr)
		return NAN;
	v = ZNUMpfx(p, &t);
	if (isnan(v) || t == nullptr)
		return v;
	for (const auto &u : kUnits) {
		size_t l = strlen(u.unit);
		if (strncmp(t, u.unit, l) != 0)
			continue;
		t += l;
		while (*t == ' ' || *t == '\t')
			t++;
		return *t == '\0' ? v * u.seconds : NAN;
	}
	return NAN;
}
