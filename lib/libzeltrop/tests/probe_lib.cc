// A library that, like the storage libraries, takes the utility functions from the
// program that loads it.
#include "zeltrop/zdefs.h"
#include "zeltrop/zsb.h"

extern "C" ZT_API const char *zeltrop_probe_run(void)
{
	static char mem[64];
	static zsb s;
	ZSB_new(&s, mem, sizeof mem, 0);
	ZSB_cat(&s, "bound from the program:");
	ZSB_printf(&s, " %d", 5);
	return ZSB_finish(&s) == 0 ? ZSB_data(&s) : "failed";
}
