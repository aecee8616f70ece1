/*
 * Socket addresses: the host's record `suckaddr` (opaque; family, address and port),
 * made from a system socket address and freed with free().
 */
#ifndef HOST_ZSA_H
#define HOST_ZSA_H

#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

struct suckaddr;

/* The size of a suckaddr in bytes. */
ZT_API extern const int zsa_suckaddr_len;

/*
 * A malloc'ed record of an AF_INET (`len` 16) or AF_INET6 (`len` 28) socket address;
 * NULL for any other family or length, or when memory is short.
 */
ZT_API struct suckaddr *ZSA_Malloc(const void *sockaddr, unsigned len);
/* 0 when both have the same family, address and port; otherwise a consistent order. */
ZT_API int ZSA_Compare(const struct suckaddr *a, const struct suckaddr *b);
/* A malloc'ed copy, or NULL when memory is short. */
ZT_API struct suckaddr *ZSA_Clone(const struct suckaddr *sa);
/* The address family: AF_INET or AF_INET6. */
ZT_API int ZSA_Get_Proto(const struct suckaddr *sa);

ZT_END_DECLS

#endif
