// Built twice under one set of exported names: each copy must call its own definitions
// even when the other copy was loaded first into the global scope.
#include "zeltrop/zdefs.h"

extern "C" {

ZT_API __attribute__((noinline)) const char *zeltrop_twin_name(void)
{
	return ZELTROP_TWIN_NAME;
}

ZT_API const char *zeltrop_twin_whoami(void)
{
	return zeltrop_twin_name();
}

}  // extern "C"
