/*
 * The task workspace: one memory block per task, handed out from its front and
 * dropped whole when the task ends. A reservation claims all free space; the caller
 * then keeps a part with WS_Release. Running out marks the workspace overflowed.
 */
#ifndef HOST_WS_H
#define HOST_WS_H

#include <stddef.h>
#include <stdint.h>

#include "zeltrop/zdefs.h"
#include "zeltrop/zsb.h"

ZT_BEGIN_DECLS

#define WS_MAGIC 0x35FAC554

struct ws {
	unsigned magic;
	char id[4]; /* id[0] is '\0' once overflowed */
	char *s;    /* start of the block */
	char *f;    /* first free byte */
	char *r;    /* end of the open reservation, NULL when none */
	char *e;    /* end of the block */
};

/* `bytes` rounded up to pointer alignment; NULL (and overflowed) when it does not fit. */
ZT_API void *WS_Alloc(struct ws *ws, unsigned bytes);
/* `len` bytes of `str`, or with len -1 the string and its NUL. NULL when it does not fit. */
ZT_API void *WS_Copy(struct ws *ws, const void *str, int len);
ZT_API char *WS_Printf(struct ws *ws, const char *fmt, ...) ZT_PRINTF(2, 3);

/*
 * Reserves all free space and returns its size; the space starts at WS_Front().
 * Precondition: no reservation is open. Every reservation ends with WS_Release or
 * WS_ReleaseP.
 */
ZT_API unsigned WS_ReserveAll(struct ws *ws);
/* Reserves `bytes` when that many are free (returns them), else 0 and nothing is open. */
ZT_API unsigned WS_ReserveSize(struct ws *ws, unsigned bytes);
ZT_API void *WS_Front(const struct ws *ws);
/* Ends the reservation keeping its first `bytes` (at most the reserved size). */
ZT_API void WS_Release(struct ws *ws, unsigned bytes);
/* Ends the reservation keeping everything before `end`. */
ZT_API void WS_ReleaseP(struct ws *ws, const char *end);
/* Free bytes (none while a reservation is open). */
ZT_API unsigned WS_Free(const struct ws *ws);

ZT_API void WS_MarkOverflow(struct ws *ws);
ZT_API int WS_Overflowed(const struct ws *ws);
/* A mark of the current front; WS_Reset drops everything allocated after it. */
ZT_API uintptr_t WS_Snapshot(struct ws *ws);
ZT_API void WS_Reset(struct ws *ws, uintptr_t snapshot);

/*
 * A fixed string buffer over the free workspace (a reservation stays open); NULL and
 * nothing reserved when less than 2 bytes are free.
 */
ZT_API zsb *WS_ZSB_new(zsb *buffer, struct ws *ws);
/*
 * Finishes the buffer and keeps its text and NUL on the workspace; returns the text
 * and its length in *szp (when given), or NULL (workspace overflowed) when the text
 * did not fit.
 */
ZT_API char *WS_ZSB_finish(zsb *buffer, struct ws *ws, size_t *szp);

ZT_END_DECLS

#endif
