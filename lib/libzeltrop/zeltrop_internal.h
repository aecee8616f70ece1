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

}  // extern "C"
