/* Random numbers: /dev/urandom bytes and per-thread xoroshiro128** streams carved from
 * one process-wide state. */
#ifndef ZELTROP_ZRND_H
#define ZELTROP_ZRND_H

#include <stddef.h>
#include <stdint.h>

#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

/* Fills `len` bytes from /dev/urandom; 0, or -1 when a read fails. */
ZT_API int ZRND_RandomCrypto(void *ptr, size_t len);
ZT_API void ZRND_Seed_xshiro128ss(void);
/* The next value of the calling thread's generator; never fails. */
ZT_API uint64_t ZRND_xshiro128ss(void);
/* Seeds every generator of the process; run once at start. */
ZT_API void ZRND_SeedAll(void);

/* Host member: a 31-bit value like random(), from a generator tests can seed. */
ZT_API long ZRND_RandomTestable(void);

ZT_END_DECLS

#endif
