// The full SHA-256 digest, a host member beside the tools' block function.
#include <string.h>

#include "zeltrop/zas.h"
#include "zeltrop/zsha256.h"
#include "zeltrop_internal.h"

// Computes a SHA-256 digest over data that arrives in pieces of any size. ZSHA256_Init must come
// first; ZSHA256_Update hashes whole blocks and keeps the remainder in ctx->buf, with count giving
// both the total length and the fill of that buffer. ZSHA256_Final pads, writes the digest and
// wipes the context, so another digest needs a new ZSHA256_Init.
void ZSHA256_Init(zsha256_ctx *ctx)
{
	static const uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
					  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

	if (ctx == nullptr)
		ZAS_Fail(__func__, ZAS_FILE, __LINE__, "(ctx) != 0", ZAS_ASSERT);
	memcpy(ctx->state, kInit, sizeof ctx->state);
	ctx->count = 0;
	memset(ctx->buf, 0, sizeof ctx->buf);
}

void ZSHA256_Update(zsha256_ctx *ctx, const void *data, size_t len)
{
	const unsigned char *p = static_cast<const unsigned char *>(data);
	size_t have = (size_t)(ctx->count % ZSHA256_BLOCK);

	if (len == 0)
		return;
	if (data == nullptr)
		ZAS_Fail(__func__, ZAS_FILE, __LINE__, "(data) != 0", ZAS_ASSERT);
	ctx->count += len;
	if (have != 0) {
		size_t take = ZSHA256_BLOCK - have;
		if (take > len)
			take = len;
		memcpy(ctx->buf + have, p, take);
		p += take;
		len -= take;
		// Still short of a block: the bytes wait in the buffer for the next call.
		if (have + take < ZSHA256_BLOCK)
			return;
		ZSHA256_Transform(ctx->state, ctx->buf);
	}
	// The whole blocks in one call: the state stays in registers across them.
	zsha256_blocks(ctx->state, p, len / ZSHA256_BLOCK);
	p += len - len % ZSHA256_BLOCK;
	len %= ZSHA256_BLOCK;
	memcpy(ctx->buf, p, len);
}

void ZSHA256_Final(unsigned char digest[32], zsha256_ctx *ctx)
{
	// Taken before padding, which must not count towards the message length.
	const uint64_t bits = ctx->count * 8;
	size_t have = (size_t)(ctx->count % ZSHA256_BLOCK);

	ctx->buf[have++] = 0x80;
	// The last 8 bytes hold the length. A 55-byte tail plus 0x80 just fits; a 56-byte tail needs a
	// second block.
	if (have > ZSHA256_BLOCK - 8) {
		memset(ctx->buf + have, 0, ZSHA256_BLOCK - have);
		ZSHA256_Transform(ctx->state, ctx->buf);
		have = 0;
	}
	memset(ctx->buf + have, 0, ZSHA256_BLOCK - 8 - have);
	for (int i = 0; i < 8; i++)
		ctx->buf[ZSHA256_BLOCK - 1 - i] = (unsigned char)(bits >> (8 * i));
	ZSHA256_Transform(ctx->state, ctx->buf);
	for (int i = 0; i < 8; i++) {
		digest[4 * i] = (unsigned char)(ctx->state[i] >> 24);
		digest[4 * i + 1] = (unsigned char)(ctx->state[i] >> 16);
		digest[4 * i + 2] = (unsigned char)(ctx->state[i] >> 8);
		digest[4 * i + 3] = (unsigned char)ctx->state[i];
	}
	memset(ctx, 0, sizeof *ctx);
}
