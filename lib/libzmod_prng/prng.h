// Body generators of the prng module, visible to its benchmark.
#pragma once

#include <stddef.h>

namespace prng {

// Fills `len` bytes at `buf` with zeros.
void FillZeros(void *buf, size_t len);
// Fills `len` bytes at `buf` from the calling thread's xoroshiro128** generator: a draw
// per byte up to 8-byte alignment (low byte kept), a draw per aligned 64-bit word
// (native order), a draw per remaining byte.
void FillRandom(void *buf, size_t len);

}  // namespace prng
