// Clocks: the tools' members.
#include <math.h>
#include <stdint.h>
#include <time.h>

#include "zeltrop/zas.h"
#include "zeltrop/ztim.h"
#include "zeltrop_internal.h"

// Seconds added to every monotonic reading; only the test-support member moves it.
double ztim_mono_shift = 0;
// Seconds added to every wall-clock reading; likewise.
double ztim_real_shift = 0;

ztim_mono ZTIM_mono(void)
{
	struct timespec ts;

	if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
		ZAS_Fail(__func__, ZAS_FILE, __LINE__, "(clock_gettime(1, &ts)) == 0", ZAS_ASSERT);
	double shift;
	__atomic_load(&ztim_mono_shift, &shift, __ATOMIC_RELAXED);
	return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9 + shift;
}

ztim_real ZTIM_real(void)
{
	struct timespec ts;

	if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
		ZAS_Fail(__func__, ZAS_FILE, __LINE__, "(clock_gettime(0, &ts)) == 0", ZAS_ASSERT);
	double shift;
	__atomic_load(&ztim_real_shift, &shift, __ATOMIC_RELAXED);
	return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9 + shift;
}

struct timespec ZTIM_timespec(double t)
{
	// time_t cannot hold every double: a time beyond its range (an infinite deadline
	// included) becomes the farthest time it can hold instead of an undefined conversion.
	constexpr double kLimit = 9223372036854775808.0;  // 2^63
	struct timespec ts;

	if (isnan(t))
		ZAS_Fail(__func__, ZAS_FILE, __LINE__, "(__builtin_isnan (t)) == 0", ZAS_ASSERT);
	if (t >= kLimit) {
		ts.tv_sec = INT64_MAX;
		ts.tv_nsec = 0;
		return ts;
	}
	if (t <= -kLimit) {
		ts.tv_sec = INT64_MIN;
		ts.tv_nsec = 0;
		return ts;
	}
	ts.tv_sec = (time_t)t;
	ts.tv_nsec = (int32_t)((t - (double)ts.tv_sec) * 1e9);
	return ts;
}
