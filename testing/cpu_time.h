// Processor time of the calling thread, for tests that tell linear from quadratic work:
// unlike the wall clock it does not grow while other programs hold the processor.
#ifndef ZT_TESTING_CPU_TIME_H
#define ZT_TESTING_CPU_TIME_H

#include <time.h>

namespace zt::testing {

inline double ThreadCpuSeconds()
{
	struct timespec ts;
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
	return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace zt::testing

#endif
