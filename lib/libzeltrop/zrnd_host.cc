// Random number members that the host carries beside the tools' set.
#include "zeltrop/zrnd.h"
#include "zeltrop_internal.h"

long ZRND_RandomTestable(void)
{
	return zrnd_random();
}

void ZRND_SeedTestable(unsigned int seed)
{
	zrnd_srandom(seed);
}
