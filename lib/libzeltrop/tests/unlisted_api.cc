// A library whose export list forgets one of its ZT_API functions: its exports test must
// fail and name the function.
#include "zeltrop/zdefs.h"

extern "C" {

ZT_API int zeltrop_listed_api(void)
{
	return 1;
}

ZT_API int zeltrop_forgotten_api(void)
{
	return 2;
}

}  // extern "C"
