/*
 * The host's run-time parameters, read at each use (the operator may change them while
 * programs run).
 */
#ifndef HOST_PARAMS_H
#define HOST_PARAMS_H

#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

/* Debug bits of `debug_bits`, by bit number. */
#define DBG_WAITINGLIST 3          /* log waits for objects fetched elsewhere */
#define DBG_ESI_CHOP 8             /* template fetch processors pull 1 to 4 bytes at a time */
#define DBG_ZTC_MODE 10            /* test mode: short service timeouts, debug logs */
#define DBG_DELAY_DIRMUX_SWAP 28   /* dirmux waits 3 ms before swapping in new backends */
#define DBG_LIBASYNCDNS_DISCARD 31 /* a DNS library's last discard sleeps 3 s */
#define DBG_BITS_BYTES 8

/* Limits of one regular-expression match. */
struct zre_limits {
	unsigned match;
	unsigned match_recursion;
};

struct params {
	unsigned char debug_bits[DBG_BITS_BYTES]; /* bit n: byte n / 8, value 1 << (n % 8) */
	unsigned prefer_ipv6;                     /* boolean */
	double nodes_read_delay;                  /* seconds */
	/* The HTTP client engine. */
	unsigned zmod_http_threads;
	unsigned zmod_http_min_tasks_thread;
	unsigned zmod_http_max_tasks_total;
	unsigned zmod_http_max_conn;
	double zmod_http_pool_timeout;     /* seconds */
	unsigned zmod_http_prefer_http_11; /* boolean */
	unsigned zmod_http_require_http;   /* boolean */
	/* Log records, heads and bodies. */
	unsigned zsl_reclen;          /* bytes of one log record */
	unsigned http_req_hdr_len;    /* bytes of one request header line */
	unsigned http_resp_hdr_len;   /* bytes of one response header line */
	unsigned http_gzip_support;   /* boolean */
	unsigned http_brotli_support; /* boolean */
	unsigned crypto_buffer;       /* bytes of a cipher processor's buffer */
	unsigned max_esi_depth;       /* include levels below a top request */
	double slicer_excess_ratio;   /* how much longer than a slice a whole response may be */
	struct zre_limits zre_limits;
	/* Sessions and programs. */
	double timeout_idle; /* seconds an idle client connection is kept */
	unsigned allow_exec; /* boolean: programs may run executables */
	/* The instance-metadata service: its base address, and in test mode (DBG_ZTC_MODE)
	 * one local base address per request (session token, role listing, credentials). */
	const char *s3_imds_url;
	const char *s3_imds_test_token_url;
	const char *s3_imds_test_role_url;
	const char *s3_imds_test_creds_url;
	/* Connections the host opens. */
	double connect_timeout;     /* seconds to set up a connection */
	double send_timeout;        /* seconds a send may take */
	double tcp_keepalive_time;  /* seconds idle before the first keep-alive probe */
	double tcp_keepalive_intvl; /* seconds between keep-alive probes */
	unsigned tcp_fastopen;      /* boolean: TCP Fast Open */
};

ZT_API extern struct params *cache_param;

/* Nonzero when debug bit `bit` is set in `p`. */
static inline int DBG_Bit(const struct params *p, unsigned bit)
{
	return (p->debug_bits[bit >> 3] >> (bit & 7)) & 1;
}
#define PARAM_DEBUG_BIT(p, bit) DBG_Bit(p, bit)

ZT_END_DECLS

#endif
