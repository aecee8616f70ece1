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

/* Host member: a value from 0 to 2^31 - 1 like random(), from the library's own
 * additive generator (seeded by ZRND_SeedAll, else as by seed 1). */
ZT_API long ZRND_RandomTestable(void);
/* Test-support member: restarts that generator from `seed`, so that a test sees a known
 * sequence (the same as random() after srandom(seed)). */
ZT_API void ZRND_SeedTestable(unsigned int seed);

ZT_END_DECLS

#endif
