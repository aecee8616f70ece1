/* SHA-256 (FIPS 180-4). */
#ifndef ZELTROP_ZSHA256_H
#define ZELTROP_ZSHA256_H

#include <stddef.h>
#include <stdint.h>

#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

#define ZSHA256_LEN 32
#define ZSHA256_BLOCK 64

/* The compression function over one 64-byte block. */
ZT_API void ZSHA256_Transform(uint32_t state[8], const unsigned char block[64]);

/* Host members: the full digest. */
typedef struct zsha256_ctx {
	uint32_t state[8];
	uint64_t count; /* bytes hashed */
	unsigned char buf[64];
} zsha256_ctx;
ZT_API void ZSHA256_Init(zsha256_ctx *ctx);
ZT_API void ZSHA256_Update(zsha256_ctx *ctx, const void *data, size_t len);
ZT_API void ZSHA256_Final(unsigned char digest[32], zsha256_ctx *ctx);

ZT_END_DECLS

#endif
