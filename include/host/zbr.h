/*
 * The host's brotli processors, as modules set them up: a program's defaults, kept by the
 * host per program, and the settings of one fetch, which the host's own compression and
 * decompression processors read when it builds that fetch's chain.
 *
 * A module only hands settings over; the host compresses. Every program starts with the
 * host's defaults (below), so the getters always have a record to return.
 */
#ifndef HOST_ZBR_H
#define HOST_ZBR_H

#include <stddef.h>
#include <stdint.h>

#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

struct busyobj;
struct zcl;

/* Encoder modes, with the values of the brotli format's reference encoder. */
#define ZBR_MODE_GENERIC 0
#define ZBR_MODE_TEXT 1
#define ZBR_MODE_FONT 2

/* Limits of the brotli format's quality and window size exponent. */
#define ZBR_QUALITY_MIN 0
#define ZBR_QUALITY_MAX 11
#define ZBR_WINDOW_MIN 10
#define ZBR_WINDOW_MAX 24

/* The encodings a backend request may accept. */
enum zbr_ae_e { ZBR_AE_NONE = 0, ZBR_AE_BR = 1, ZBR_AE_GZIP = 2, ZBR_AE_BOTH = 3 };

#define ZBR_PARAMS_MAGIC 0xA28E7276u
/* Parameters of one brotli stream; the host copies them, the caller keeps its record. */
struct zbr_params {
	unsigned magic;
	size_t max_buf;  /* buffer size in bytes */
	int mode;        /* ZBR_MODE_* */
	int32_t quality; /* ZBR_QUALITY_MIN .. ZBR_QUALITY_MAX */
	int32_t sz_win;  /* window size exponent, ZBR_WINDOW_MIN .. ZBR_WINDOW_MAX */
	unsigned large_win : 1;
};

/*
 * Stores the program's defaults: its parameters (copied), whether brotli is enabled for
 * it, whether responses are transcoded, the encodings its backend requests accept and
 * their q-values (each in [0, 1]).
 */
ZT_API void zbr_ctx_set_params(struct zcl *zcl, const struct zbr_params *params, int enable,
			       int transcode, enum zbr_ae_e encoding, double br_q, double gzip_q);
/* The program's parameters: the host's defaults until set, never NULL. */
ZT_API const struct zbr_params *zbr_ctx_get_params(const struct zcl *zcl);
/* The program's q-values for br and gzip, in [0, 1]. */
ZT_API double zbr_ctx_get_br_q(const struct zcl *zcl);
ZT_API double zbr_ctx_get_gzip_q(const struct zcl *zcl);

/*
 * Copies `params` onto the fetch's workspace as this fetch's parameters. When the
 * workspace cannot hold them it is marked overflowed (WS_Overflowed) and the fetch keeps
 * what it had.
 */
ZT_API void zbr_util_zfp_set_params(struct busyobj *bo, const struct zbr_params *params);
/* Marks the fetch's body for brotli compression or decompression (nonzero: on). */
ZT_API void zbr_util_zfp_set_do_br(struct busyobj *bo, int on);
ZT_API void zbr_util_zfp_set_do_unbr(struct busyobj *bo, int on);

ZT_END_DECLS

#endif
