/* Socket addresses as text. */
#ifndef HOST_ZTCP_H
#define HOST_ZTCP_H

#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

struct suckaddr;

/*
 * Prints the numeric address into `abuf` (`alen` bytes) and the decimal port into
 * `pbuf` (`plen` bytes); either buffer may be NULL. Texts are cut to fit and always
 * terminated.
 */
ZT_API void ZTCP_name(const struct suckaddr *addr, char *abuf, unsigned alen, char *pbuf,
		      unsigned plen);

ZT_END_DECLS

#endif
