/*
 * The host's run-time parameters, read at each use (the operator may change them while
 * programs run).
 */
#ifndef HOST_PARAMS_H
#define HOST_PARAMS_H

#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

/* Debug bits of `debug_bits`. */
#define DBG_LIBASYNCDNS_DISCARD 31 /* a DNS library's last discard sleeps 3 s */
#define DBG_BITS_BYTES 8

struct params {
	unsigned char debug_bits[DBG_BITS_BYTES]; /* bit n: byte n / 8, value 1 << (n % 8) */
	unsigned prefer_ipv6;                     /* boolean */
	double nodes_read_delay;                  /* seconds */
};

ZT_API extern struct params *cache_param;

/* Nonzero when debug bit `bit` is set in `p`. */
#define PARAM_DEBUG_BIT(p, bit) (((p)->debug_bits[(bit) >> 3] >> ((bit)&7)) & 1)

ZT_END_DECLS

#endif
