/*
 * String buffer: text assembled in caller memory (fixed size) or on the heap (growable).
 * An append that cannot complete fails the buffer; later appends are no-ops and the
 * failure is reported once by ZSB_finish().
 *
 * Order of calls: ZSB_new, appends, ZSB_finish, then ZSB_data/ZSB_len; ZSB_clear makes a
 * buffer empty and open again; ZSB_delete/ZSB_destroy end it. Appending to a finished
 * buffer, finishing twice and reading an unfinished buffer are assertion failures.
 */
#ifndef ZELTROP_ZSB_H
#define ZELTROP_ZSB_H

#include <stdarg.h>
#include <stdint.h>
#include <sys/types.h>

#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

#define ZSB_MAGIC 0x4A82DD8A

#define ZSB_GROWABLE 0x00000001   /* caller flag: grow when full */
#define ZSB_USRFLAGMSK 0x0000ffff /* the caller's flag bits */
#define ZSB_DYNAMIC 0x00010000    /* s_buf allocated by the buffer */
#define ZSB_FINISHED 0x00020000   /* text terminated, appends forbidden */
#define ZSB_DYNSTRUCT 0x00080000  /* structure allocated by ZSB_new, freed with it */

typedef struct zsb {
	uint32_t magic;
	int s_error; /* 0, ENOMEM, EINVAL or the errno of a failed formatting call */
	char *s_buf;
	ssize_t s_size; /* bytes in s_buf, terminator included */
	ssize_t s_len;  /* text length, terminator excluded; always < s_size */
	int s_flags;
	int s_indent; /* spaces written at the start of each line */
} zsb;

/* `length` >= 0; flags only in ZSB_USRFLAGMSK. NULL when an allocation fails. */
ZT_API zsb *ZSB_new(zsb *s, char *buf, int length, int flags);
ZT_API zsb *ZSB_newbuf(zsb *s, char *buf, int length, int flags);
ZT_API int ZSB_extend(zsb *s, ssize_t addlen);
ZT_API int ZSB_bcat(zsb *s, const void *buf, ssize_t len);
ZT_API int ZSB_cat(zsb *s, const char *str);
ZT_API int ZSB_printf(zsb *s, const char *fmt, ...) ZT_PRINTF(2, 3);
ZT_API int ZSB_vprintf(zsb *s, const char *fmt, va_list ap) ZT_PRINTF(2, 0);
ZT_API int ZSB_finish(zsb *s);
/* Precondition: the buffer is finished. */
ZT_API char *ZSB_data(const zsb *s);
/* -1 while the buffer has failed. */
ZT_API ssize_t ZSB_len(const zsb *s);
ZT_API void ZSB_clear(zsb *s);
ZT_API void ZSB_delete(zsb *s);
ZT_API void ZSB_destroy(zsb **s);

/* Members the host carries beside the tools' set. */
ZT_API int ZSB_putc(zsb *s, int c);
ZT_API int ZSB_indent(zsb *s, int delta);
ZT_API int ZSB_error(const zsb *s);
/* Quoted output of `len` bytes of `v` (len < 0: up to the NUL); `how` is a ZSB_QUOTE_* set. */
#define ZSB_QUOTE_NONL 1
#define ZSB_QUOTE_JSON 2
#define ZSB_QUOTE_HEX 4
#define ZSB_QUOTE_CSTR 8
#define ZSB_QUOTE_UNSAFE 16
ZT_API void ZSB_quote(zsb *s, const void *v, int len, int how);

ZT_END_DECLS

#endif
