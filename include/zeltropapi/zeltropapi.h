/*
 * The host's shared-memory statistics library: attaching to a running instance and
 * walking its counters. The platform ships it; tests use the stand-in of
 * testing/zeltropapi/.
 */
#ifndef ZELTROPAPI_ZELTROPAPI_H
#define ZELTROPAPI_ZELTROPAPI_H

#include <stdint.h>

#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

struct zsb;
struct zsm;       /* an instance handle */
struct zsc;       /* a counter reader */
struct zscf_json; /* the JSON formatter's state (free with free()) */

/* One counter as a reader hands it over. */
struct ZSC_point {
	const volatile uint64_t *ptr; /* the counter itself */
	const char *name;             /* dotted: "SECTION.ident.name" */
	const char *ctype;            /* "uint64_t" */
	int semantics;                /* 'c' counter, 'g' gauge, 'b' bitmap */
	int format;                   /* 'i' integer, 'B' bytes, 'b' bitmap, 'd' duration */
	const char *sdesc;            /* one-line description */
	const char *ldesc;            /* long description */
	unsigned raw;                 /* the value is passed on as it is */
};

/* Called once per counter; a non-zero result stops the walk. */
typedef int ZSC_iter_f(void *priv, const struct ZSC_point *pt);

ZT_API struct zsm *ZSM_New(void);
/* 'n': the instance's working directory. Negative on a bad argument. */
ZT_API int ZSM_Arg(struct zsm *zsm, char opt, const char *arg);
/* Attaches, waiting at most `timeout` seconds (-1: the default); non-zero on failure. */
ZT_API int ZSM_Attach(struct zsm *zsm, int timeout);
/* The text of the last failure. */
ZT_API const char *ZSM_Error(const struct zsm *zsm);
ZT_API void ZSM_Destroy(struct zsm **zsm);

ZT_API struct zsc *ZSC_New(void);
/* 'f': a glob over counter names (several: any may match); 1 when taken. */
ZT_API int ZSC_Arg(struct zsc *zsc, char opt, const char *arg);
/* Walks the counters the filters select; the stopping callback's result, or 0. */
ZT_API int ZSC_Iter(struct zsc *zsc, struct zsm *zsm, ZSC_iter_f *func, void *priv);
ZT_API void ZSC_Destroy(struct zsc **zsc, struct zsm *zsm);

/* The JSON formatter: `priv` of ZSCF_json is the state ZSCF_priv_json made. */
ZT_API struct zscf_json *ZSCF_priv_json(void);
/* Binds the formatter to an output buffer; 0 on success. */
ZT_API int ZSCF_priv_zsb(struct zscf_json *zscf, struct zsb *zsb);
/* Writes one counter's member, preceded by ",\n" after the first. */
ZT_API int ZSCF_json(void *priv, const struct ZSC_point *pt);

ZT_END_DECLS

#endif
