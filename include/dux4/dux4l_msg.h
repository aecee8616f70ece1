/*
 * Messages of the DUX4 engine. The library prints nothing itself: every routine that can
 * fail explains the failure through a message target that its caller hands in. A message
 * context pairs the target with a subject whose label names the object concerned (the
 * configuration, a book, a store, the ban file, the state log), so each message reaches
 * the target as a level, a label and a text.
 *
 * Targets and contexts are plain values: they own nothing and are never freed. A target
 * without an output callback swallows every message and costs two pointer tests.
 */
#ifndef DUX4_DUX4L_MSG_H
#define DUX4_DUX4L_MSG_H

#include <stdint.h>
#include <stdio.h>

#include "zeltrop/zdefs.h"
#include "zeltrop/zsb.h"

ZT_BEGIN_DECLS

typedef enum dux4l_msg_e {
	MSG_PRINT = 0,    /* plain output; never filtered, no prefix */
	MSG_PROGRESS = 1, /* progress and information */
	MSG_WARN = 2,     /* a warning; the operation goes on */
	MSG_ERR = 3       /* an error; the reporting routine fails */
} dux4l_msg_e;

struct dux4l_msgtarget;

/* `label` is NULL when the subject printed no label; both texts live only during the call. */
typedef void dux4l_msgout_f(const struct dux4l_msgtarget *target, dux4l_msg_e type,
			    const char *label, const char *msg);

typedef struct dux4l_msgtarget {
	void *priv;          /* the target's state; opaque to the library */
	dux4l_msgout_f *out; /* NULL: every message is discarded */
} dux4l_msgtarget;

/* Appends the label of the subject `priv` to `sb`. */
typedef void dux4l_msglabel_f(zsb *sb, const void *priv);

typedef struct dux4l_msgsubject {
	const void *priv;        /* the labelled object, or the label text of a static subject */
	dux4l_msglabel_f *label; /* NULL: no label */
} dux4l_msgsubject;

/* A message context; built by value, passed by pointer to const. */
typedef struct dux4l_msg {
	dux4l_msgsubject subject;
	const dux4l_msgtarget *target;
} dux4l_msg;

#define DUX4L_MSGLAST_MAGIC 0x98851f4bU

/* Keeps a copy of the last message it received and forwards every message to `target`. */
typedef struct dux4l_msglast {
	uint32_t magic;
	const dux4l_msgtarget *target; /* never NULL; outlives the recorder */
	dux4l_msg_e last_type;         /* MSG_PRINT until a message arrives */
	char *last_label;              /* owned copy, or NULL */
	char *last_msg;                /* owned copy, or NULL */
} dux4l_msglast;

/* Discards everything. */
ZT_API extern const dux4l_msgtarget DUX4L_msg_null;
/* Read by the FILE target: 1 hides MSG_PROGRESS, 2 or more also MSG_WARN. Set it before
 * work starts. */
ZT_API extern int DUX4L_msg_quiet;
/* MSG_ERR messages handed to targets with an output callback. Bumped atomically from any
 * thread: read it with __atomic_load_n(&DUX4L_msg_errors, __ATOMIC_RELAXED). */
ZT_API extern int DUX4L_msg_errors;

/* One line per message on `f`: "Error:   ", "Warning: " or "Info:    " by level (none for
 * MSG_PRINT), then "[label] ", then the text and a newline. `f` is checked when used. */
ZT_API dux4l_msgtarget DUX4L_msgtarget_file(FILE *f);
/* Appends "Error: " or "Warning: ", "[label] " and the text to `buffer`, without newline.
 * Precondition: `buffer` is a string buffer. One thread at a time. */
ZT_API dux4l_msgtarget DUX4L_msgtarget_zsb(zsb *buffer);

/* Precondition: `target` != NULL. Never returns NULL. */
ZT_API dux4l_msglast *DUX4L_msglast(const dux4l_msgtarget *target);
ZT_API dux4l_msgtarget DUX4L_msglast_target(dux4l_msglast *last);
/* Forgets the texts; last_type keeps its value. */
ZT_API void DUX4L_msglast_reset(dux4l_msglast *last);
/* Precondition: *plast holds a recorder. Clears *plast. */
ZT_API void DUX4L_msglast_destroy(dux4l_msglast **plast);

/* A context labelled with `text` itself (no label when `text` is NULL or empty).
 * Precondition: `target` != NULL; `text` outlives the context. */
ZT_API dux4l_msg DUX4L_msgsubject_static(const dux4l_msgtarget *target, const char *text);

/* Formats one message and hands it to the context's target; errno is left unchanged. */
ZT_API void DUX4L_msg(const dux4l_msg *ctx, dux4l_msg_e type, const char *format, ...)
    ZT_PRINTF(3, 4);

ZT_END_DECLS

#endif
