/* Thread services of the host. */
#ifndef HOST_THR_H
#define HOST_THR_H

#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

/* Names the calling thread (for the host's diagnostics and the system's thread name). */
ZT_API void THR_SetName(const char *name);

ZT_END_DECLS

#endif
