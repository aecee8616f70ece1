// Internal interfaces between the utility library's families, and the seams its own
// tests use. Nothing here is exported from any deliverable.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "zeltrop/zsb.h"

extern "C" {

// Where the assertion reporter sends its backtrace text; NULL restores syslog.
typedef void zas_log_f(const char *text);
void zas_set_log(zas_log_f *sink);
// The backtrace without libunwind, as the reporter appends it when unwinding fails.
void zas_backtrace_execinfo(zsb *sb);

// The process-wide xoroshiro128** state: its two words and its seed identifier.
void zrnd_set_state(uint64_t s0, uint64_t s1, uint64_t id);
void zrnd_get_state(uint64_t *s0, uint64_t *s1, uint64_t *id);
// The identifier derived from 16 seed bytes (never 0).
uint64_t zrnd_seed_id(const unsigned char seed[16]);
// The library's own random()-style generator (31-word additive table).
void zrnd_srandom(unsigned int seed);

// Shift of the monotonic clock (seconds), moved by ZTIM_AdvanceTestable.
extern double ztim_mono_shift;
// Shift of the wall clock (seconds), moved by ZTIM_AdvanceRealTestable.
extern double ztim_real_shift;
long zrnd_random(void);

// The SHA-256 block functions behind ZSHA256_Transform: the portable one and the one on
// the x86 SHA extensions; AUTO is this CPU's choice.
enum { ZSHA256_IMPL_AUTO = -1, ZSHA256_IMPL_PORTABLE = 0, ZSHA256_IMPL_SHA_NI = 1 };
// Whether this CPU runs the SHA-extension block function.
bool zsha256_have_sha_ni(void);
// Compresses `n` consecutive 64-byte blocks into `state` with this CPU's block function.
void zsha256_blocks(uint32_t state[8], const unsigned char *blocks, size_t n);
// The same with the named block function (the portable one where the CPU lacks it).
void zsha256_blocks_with(int impl, uint32_t state[8], const unsigned char *blocks, size_t n);
// Makes every later compression use `impl`; AUTO decides again on the next use.
void zsha256_select(int impl);

}  // extern "C"
