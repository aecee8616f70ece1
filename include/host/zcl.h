/*
 * The host's record of a loaded ZCL program, as modules and libraries see it: the
 * temperature lock the host holds for writing while it warms or cools the program, so a
 * thread holding it for reading sees the program's temperature unchanged, and the
 * program's names.
 */
#ifndef HOST_ZCL_H
#define HOST_ZCL_H

#include <pthread.h>

#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

#define ZCL_MAGIC 0x214188F2
struct zcl {
	unsigned magic;
	pthread_rwlock_t temp_rwl;
	void *host;              /* the host's own record of the program */
	const char *loaded_name; /* the name the program was loaded as */
	const char *zcl_path;    /* where its files are searched, ':' between folders */
};

ZT_END_DECLS

#endif
