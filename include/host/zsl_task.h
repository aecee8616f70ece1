/*
 * A module's record for its task: into the transaction's log, or, for a task that has
 * none (zcl_init and zcl_fini), into the global log, where a record through the missing
 * log would stop the process.
 */
#ifndef HOST_ZSL_TASK_H
#define HOST_ZSL_TASK_H

#include <stdarg.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "host/zrt.h"
#include "host/zsl.h"
#include "zeltrop/zas.h"
#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

static inline void zsl_task_logv(ZRT_CTX ctx, enum zsl_tag_e tag, const char *fmt, va_list ap)
    ZT_PRINTF(3, 0);
static inline void zsl_task_logv(ZRT_CTX ctx, enum zsl_tag_e tag, const char *fmt, va_list ap)
{
	if (ctx->zsl != NULL)
		ZSLbv(ctx->zsl, tag, fmt, ap);
	else
		ZSLv(tag, 0, fmt, ap);
}

static inline void zsl_task_log(ZRT_CTX ctx, enum zsl_tag_e tag, const char *fmt, ...)
    ZT_PRINTF(3, 4);
static inline void zsl_task_log(ZRT_CTX ctx, enum zsl_tag_e tag, const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	zsl_task_logv(ctx, tag, fmt, ap);
	va_end(ap);
}

/* A record whose text is made already: its `len` bytes at `text`, with no format. */
static inline void zsl_task_log_text(ZRT_CTX ctx, enum zsl_tag_e tag, const char *text, size_t len)
{
	if (ctx->zsl != NULL) {
		txt t;

		t.b = text;
		t.e = text + len;
		ZSLbt(ctx->zsl, tag, t);
	} else {
		ZSL(tag, 0, "%.*s", (int)len, text);
	}
}

/*
 * A record whose text is the `n` pieces at `pieces` one after the other, with no format:
 * joined on the stack when it is short, else on the heap.
 */
static inline void zsl_task_log_joined(ZRT_CTX ctx, enum zsl_tag_e tag, const txt *pieces, size_t n)
{
	char small[256];
	char *text = small, *w;
	size_t len = 0, i;

	for (i = 0; i < n; i++)
		len += (size_t)(pieces[i].e - pieces[i].b);
	if (len > sizeof small) {
		text = (char *)malloc(len);
		ZAS_check_nonzero(text);
	}
	w = text;
	for (i = 0; i < n; i++) {
		memcpy(w, pieces[i].b, (size_t)(pieces[i].e - pieces[i].b));
		w += pieces[i].e - pieces[i].b;
	}
	zsl_task_log_text(ctx, tag, text, len);
	if (text != small)
		free(text);
}

ZT_END_DECLS

#endif
