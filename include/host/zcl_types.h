/*
 * Values that cross between a ZCL program and a module: the C type of every ZCL
 * argument and return type, the private-state slot, the subroutine bits a task runs
 * under and the program lifecycle events.
 */
#ifndef HOST_ZCL_TYPES_H
#define HOST_ZCL_TYPES_H

#include <stdint.h>

#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

struct director;
struct http;
struct stevedore;
struct strands;
struct suckaddr;
struct zrt_acl;
struct zrt_backend_probe;

/*
 * A private-state slot. The host calls free(priv) when the slot's scope ends (the
 * task, the call site's program or the program) and free is set. Small value record:
 * no magic.
 */
typedef void zmod_priv_free_f(void *priv);
struct zmod_priv {
	void *priv;
	long len;
	zmod_priv_free_f *free;
};

/* Which header set a HEADER argument names. */
enum gethdr_e {
	HDR_REQ = 0,
	HDR_REQ_TOP = 1,
	HDR_RESP = 2,
	HDR_OBJ = 3,
	HDR_BEREQ = 4,
	HDR_BERESP = 5
};
struct gethdr_s {
	enum gethdr_e where;
	const char *what; /* length-prefixed name, see host/http.h */
};

typedef void ZCL_VOID;
typedef const char *ZCL_STRING;
typedef const struct strands *ZCL_STRANDS;
typedef long ZCL_INT;
typedef double ZCL_REAL;
typedef unsigned ZCL_BOOL;
typedef double ZCL_BYTES;
typedef double ZCL_DURATION;
typedef double ZCL_TIME;
/* A blob: `priv` holds the bytes, `len` their count. */
typedef const struct zmod_priv *ZCL_BLOB;
/* One of the module's own zmod_enum_<value> strings; compare by pointer. */
typedef const char *ZCL_ENUM;
typedef const struct gethdr_s *ZCL_HEADER;
typedef struct http *ZCL_HTTP;
typedef const struct suckaddr *ZCL_IP;
typedef struct zrt_acl *ZCL_ACL;
typedef const struct director *ZCL_BACKEND;
typedef const struct zrt_backend_probe *ZCL_PROBE;
typedef const struct stevedore *ZCL_STEVEDORE;
typedef struct zmod_priv *ZCL_PRIV;
/* Encoded CBOR bytes, carried like a blob. */
typedef const struct zmod_priv *ZCL_CBOR;

/* A text made of pieces (a ZCL string concatenation). */
struct strands {
	int n;
	const char **p;
};

/*
 * Subroutine bits of zrt_ctx.method: exactly one is set while a task runs ZCL code.
 */
#define ZCL_MET_RECV 0x2u
#define ZCL_MET_PIPE 0x4u
#define ZCL_MET_PASS 0x8u
#define ZCL_MET_HASH 0x10u
#define ZCL_MET_PURGE 0x20u
#define ZCL_MET_MISS 0x40u
#define ZCL_MET_HIT 0x80u
#define ZCL_MET_DELIVER 0x100u
#define ZCL_MET_SYNTH 0x200u
#define ZCL_MET_CONNECT 0x400u
#define ZCL_MET_BACKEND_FETCH 0x800u
#define ZCL_MET_BACKEND_RESPONSE 0x1000u
#define ZCL_MET_BACKEND_ERROR 0x2000u
#define ZCL_MET_ZHA_INTERNAL 0x4000u
#define ZCL_MET_INIT 0x8000u
#define ZCL_MET_FINI 0x10000u
/* Set-up code runs in init or fini. */
#define ZCL_MET_TASK_H 0x18000u
#define ZCL_MET_TASK_C 0x7FEu
#define ZCL_MET_TASK_B 0x7800u

/* Program lifecycle events passed to a module's event function. */
enum zcl_event_e {
	ZCL_EVENT_LOAD = 0,
	ZCL_EVENT_WARM = 1,
	ZCL_EVENT_COLD = 2,
	ZCL_EVENT_DISCARD = 3
};

ZT_END_DECLS

#endif
