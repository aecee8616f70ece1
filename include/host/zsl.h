/*
 * Log records: per transaction through the context's log, or outside any
 * transaction. Each record has a tag telling what it is.
 */
#ifndef HOST_ZSL_H
#define HOST_ZSL_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "host/txt.h"
#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

struct zsl_log;

enum zsl_tag_e {
	SLT_Debug = 1,
	SLT_Error = 2,
	SLT_FetchError = 14,
	/* Each head's slots, from its first-line fields to its removed lines. */
	SLT_ReqMethod = 22,
	SLT_ReqURL = 23,
	SLT_ReqProtocol = 24,
	SLT_ReqStatus = 25,
	SLT_ReqReason = 26,
	SLT_ReqHeader = 27,
	SLT_ReqUnset = 33, /* removed request headers: SLT_ReqHeader + 6 */
	SLT_RespMethod = 34,
	SLT_RespURL = 35,
	SLT_RespProtocol = 36,
	SLT_RespStatus = 37,
	SLT_RespReason = 38,
	SLT_RespHeader = 39,
	SLT_RespUnset = 45,
	SLT_BereqMethod = 46,
	SLT_BereqURL = 47,
	SLT_BereqProtocol = 48,
	SLT_BereqStatus = 49,
	SLT_BereqReason = 50,
	SLT_BereqHeader = 51,
	SLT_BereqUnset = 57,
	SLT_BerespMethod = 58,
	SLT_BerespURL = 59,
	SLT_BerespProtocol = 60,
	SLT_BerespStatus = 61,
	SLT_BerespReason = 62,
	SLT_BerespHeader = 63,
	SLT_BerespUnset = 69,
	SLT_ZCL_Log = 72,
	SLT_ZCL_Error = 73,
	SLT_Link = 75,
	SLT_Begin = 76,
	SLT_Timestamp = 79,
	SLT_Tessel = 94,
	SLT_Crypto = 95,
	SLT_Corpix = 97,
	SLT_ZHA6 = 98,
	SLT_QTAG = 100,
	SLT_Body = 101,
	SLT_ADNS = 103,
	SLT_DataDome = 111,
	SLT_Nodes = 112
};

/* Removed headers are logged under the header set's tag increased by this. */
#define SLT_HDR_UNSET_DELTA 6

/* A record in the transaction's log. */
ZT_API void ZSLb(struct zsl_log *log, enum zsl_tag_e tag, const char *fmt, ...) ZT_PRINTF(3, 4);
/* The same with the arguments as a list. */
ZT_API void ZSLbv(struct zsl_log *log, enum zsl_tag_e tag, const char *fmt, va_list ap)
    ZT_PRINTF(3, 0);
/* A record of the bytes of `t`, as they are (they may hold any byte). */
ZT_API void ZSLbt(struct zsl_log *log, enum zsl_tag_e tag, txt t);
/* A record of `len` raw bytes at `ptr` (any byte, NUL included). */
ZT_API void ZSLb_bin(struct zsl_log *log, enum zsl_tag_e tag, size_t len, const void *ptr);
/*
 * A timestamp record "<event>: <now> <since first> <since *prev>" (seconds); *prev
 * becomes `now`.
 */
ZT_API void ZSLb_ts(struct zsl_log *log, const char *event, double first, double *prev, double now);
/* A record outside any transaction; `vxid` is 0. */
ZT_API void ZSL(enum zsl_tag_e tag, uint64_t vxid, const char *fmt, ...) ZT_PRINTF(3, 4);
/* The same with the arguments as a list. */
ZT_API void ZSLv(enum zsl_tag_e tag, uint64_t vxid, const char *fmt, va_list ap) ZT_PRINTF(3, 0);

ZT_END_DECLS

#endif
