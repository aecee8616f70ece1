// The SHA-256 compression function: a portable one, and one on the x86 SHA extensions
// that is taken where the CPU has them.
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define ZSHA256_X86 1
#endif

#include "zeltrop/zsha256.h"
#include "zeltrop_internal.h"

namespace {

alignas(16) const uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

inline uint32_t rotr(uint32_t x, int n)
{
	return (x >> n) | (x << (32 - n));
}

void PortableBlock(uint32_t state[8], const unsigned char block[64])
{
	uint32_t w[64];
	uint32_t a, b, c, d, e, f, g, h;

	for (int i = 0; i < 16; i++)
		w[i] = (uint32_t)block[4 * i] << 24 | (uint32_t)block[4 * i + 1] << 16 |
		       (uint32_t)block[4 * i + 2] << 8 | (uint32_t)block[4 * i + 3];
	for (int i = 16; i < 64; i++) {
		const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
		const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
		w[i] = w[i - 16] + s0 + w[i - 7] + s1;
	}
	a = state[0];
	b = state[1];
	c = state[2];
	d = state[3];
	e = state[4];
	f = state[5];
	g = state[6];
	h = state[7];
	for (int i = 0; i < 64; i++) {
		const uint32_t S1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
		const uint32_t ch = (e & f) ^ (~e & g);
		const uint32_t t1 = h + S1 + ch + kRound[i] + w[i];
		const uint32_t S0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
		const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
		const uint32_t t2 = S0 + maj;
		h = g;
		g = f;
		f = e;
		e = d + t1;
		d = c;
		c = b;
		b = a;
		a = t1 + t2;
	}
	state[0] += a;
	state[1] += b;
	state[2] += c;
	state[3] += d;
	state[4] += e;
	state[5] += f;
	state[6] += g;
	state[7] += h;
}

void PortableBlocks(uint32_t state[8], const unsigned char *blocks, size_t n)
{
	for (; n > 0; n--, blocks += ZSHA256_BLOCK)
		PortableBlock(state, blocks);
}

#ifdef ZSHA256_X86

#define ZSHA256_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// Four rounds: `w` holds the four message words, big-endian already.
ZSHA256_SHA_TARGET inline void ShaRounds4(__m128i &abef, __m128i &cdgh, __m128i w, int first)
{
	__m128i wk =
	    _mm_add_epi32(w, _mm_load_si128(reinterpret_cast<const __m128i *>(kRound + first)));
	cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
	wk = _mm_shuffle_epi32(wk, 0x0e);
	abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);
}

// The next four schedule words from the sixteen before them, oldest in `w0`.
ZSHA256_SHA_TARGET inline __m128i ShaSchedule(__m128i w0, __m128i w1, __m128i w2, __m128i w3)
{
	const __m128i t = _mm_add_epi32(_mm_sha256msg1_epu32(w0, w1), _mm_alignr_epi8(w3, w2, 4));
	return _mm_sha256msg2_epu32(t, w3);
}

ZSHA256_SHA_TARGET void ShaBlocks(uint32_t state[8], const unsigned char *blocks, size_t n)
{
	// Each 32-bit word of the message is big-endian.
	const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);

	// The round instruction keeps the working variables as (A, B, E, F) and (C, D, G, H),
	// A and C in the highest lanes.
	__m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i *>(state));
	__m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i *>(state + 4));
	const __m128i cdab = _mm_shuffle_epi32(dcba, 0xb1);
	const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1b);
	__m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
	__m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xf0);

	for (; n > 0; n--, blocks += ZSHA256_BLOCK) {
		const __m128i abef0 = abef, cdgh0 = cdgh;
		const __m128i *in = reinterpret_cast<const __m128i *>(blocks);
		__m128i w0 = _mm_shuffle_epi8(_mm_loadu_si128(in), swap);
		__m128i w1 = _mm_shuffle_epi8(_mm_loadu_si128(in + 1), swap);
		__m128i w2 = _mm_shuffle_epi8(_mm_loadu_si128(in + 2), swap);
		__m128i w3 = _mm_shuffle_epi8(_mm_loadu_si128(in + 3), swap);

		for (int r = 0; r < 48; r += 16) {
			ShaRounds4(abef, cdgh, w0, r);
			w0 = ShaSchedule(w0, w1, w2, w3);
			ShaRounds4(abef, cdgh, w1, r + 4);
			w1 = ShaSchedule(w1, w2, w3, w0);
			ShaRounds4(abef, cdgh, w2, r + 8);
			w2 = ShaSchedule(w2, w3, w0, w1);
			ShaRounds4(abef, cdgh, w3, r + 12);
			w3 = ShaSchedule(w3, w0, w1, w2);
		}
		ShaRounds4(abef, cdgh, w0, 48);
		ShaRounds4(abef, cdgh, w1, 52);
		ShaRounds4(abef, cdgh, w2, 56);
		ShaRounds4(abef, cdgh, w3, 60);

		abef = _mm_add_epi32(abef, abef0);
		cdgh = _mm_add_epi32(cdgh, cdgh0);
	}

	const __m128i feba = _mm_shuffle_epi32(abef, 0x1b);
	const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xb1);
	dcba = _mm_blend_epi16(feba, dchg, 0xf0);
	hgfe = _mm_alignr_epi8(dchg, feba, 8);
	_mm_storeu_si128(reinterpret_cast<__m128i *>(state), dcba);
	_mm_storeu_si128(reinterpret_cast<__m128i *>(state + 4), hgfe);
}

#undef ZSHA256_SHA_TARGET

bool CpuProbeSha()
{
	unsigned int a, b, c, d;

	if (__get_cpuid(1, &a, &b, &c, &d) == 0)
		return false;
	if ((c & (1u << 9)) == 0 || (c & (1u << 19)) == 0)  // SSSE3, SSE4.1
		return false;
	if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0)
		return false;
	return (b & (1u << 29)) != 0;
}

#else

bool CpuProbeSha()
{
	return false;
}

#endif

// Asked once: CPUID leaves a virtual machine on every call.
bool CpuHasSha()
{
	static const bool has = CpuProbeSha();
	return has;
}

using BlocksFn = void(uint32_t state[8], const unsigned char *blocks, size_t n);

// Constant-initialised, so a static initialiser elsewhere that hashes before this file's
// turn still finds it; decided on first use. Threads racing to decide store the same
// pointer, so relaxed order is enough.
std::atomic<BlocksFn *> chosen_blocks{nullptr};

// The named block function, the portable one where the CPU lacks the other.
BlocksFn *ImplBlocks(int impl)
{
#ifdef ZSHA256_X86
	if (impl == ZSHA256_IMPL_SHA_NI && CpuHasSha())
		return ShaBlocks;
#endif
	(void)impl;
	return PortableBlocks;
}

BlocksFn *ChosenBlocks()
{
	BlocksFn *fn = chosen_blocks.load(std::memory_order_relaxed);
	if (fn == nullptr) {
		fn = ImplBlocks(ZSHA256_IMPL_SHA_NI);  // the fast one where the CPU has it
		chosen_blocks.store(fn, std::memory_order_relaxed);
	}
	return fn;
}

}  // namespace

void ZSHA256_Transform(uint32_t state[8], const unsigned char block[64])
{
	ChosenBlocks()(state, block, 1);
}

void zsha256_blocks(uint32_t state[8], const unsigned char *blocks, size_t n)
{
	if (n > 0)
		ChosenBlocks()(state, blocks, n);
}

bool zsha256_have_sha_ni(void)
{
	return CpuHasSha();
}

void zsha256_blocks_with(int impl, uint32_t state[8], const unsigned char *blocks, size_t n)
{
	ImplBlocks(impl)(state, blocks, n);
}

void zsha256_select(int impl)
{
	chosen_blocks.store(impl == ZSHA256_IMPL_AUTO ? nullptr : ImplBlocks(impl),
			    std::memory_order_relaxed);
}
