/*
 * Ban journal: keeps the host's bans across restarts. Every ban the host adds is
 * appended to a ring of checksummed entries on disk; the host reports every ban it drops
 * (oldest first, in the order it added them), and at start it replays the journal.
 *
 * The journal area is held in memory whole; one writer thread per journal writes the
 * changed pages through the file's O_DIRECT descriptor. When the ring is full the oldest
 * entries go: bans the host had already dropped (stale), or bans it still holds (counted
 * as overflow until the host drops as many). The first write error ends the writer: the
 * journal keeps working in memory, DUX4L_banjrn_get_error returns the error text, and the
 * I/O panic callback is called with it exactly once.
 *
 * A journal comes from DUX4L_book_banjrn (the ban journal section of a book) or from
 * DUX4L_banfile_open (the ban file). Every routine requires a journal opened there (NULL
 * or a wrong magic is an assertion failure). Calls may come from any thread.
 */
#ifndef DUX4_DUX4L_BANJRN_H
#define DUX4_DUX4L_BANJRN_H

#include <stddef.h>

#include <stdint.h>

#include "dux4/dux4l_files.h"
#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

/* Per ban journal; all gauges. */
typedef struct ZSC_dux4_banjrn {
	uint64_t g_space;          /* free ring bytes */
	uint64_t g_bans;           /* journalled bans the host still holds */
	uint64_t g_bytes;          /* their data bytes */
	uint64_t g_overflow_bans;  /* bans dropped to make room */
	uint64_t g_overflow_bytes; /* their data bytes */
} ZSC_dux4_banjrn;

typedef struct dux4l_banjrn dux4l_banjrn;

/* One journalled ban; `data` is valid only during the call. */
typedef void DUX4L_banjrn_replay_f(const void *data, size_t len, void *priv);

/* Calls func(data, len, priv) for every journalled ban, oldest first (func may be NULL).
 * The first replay also finds the journal's head; the callback runs with the journal's
 * lock held and must not call back into the journal. */
ZT_API void DUX4L_banjrn_replay(dux4l_banjrn *banjrn, DUX4L_banjrn_replay_f *func, void *priv);
/* Appends one ban, dropping the oldest entries when the ring is full. Never fails.
 * Preconditions: data != NULL, len > 0. */
ZT_API void DUX4L_banjrn_add(dux4l_banjrn *banjrn, const void *data, size_t len);
/* The host has dropped its oldest ban, of `len` bytes. */
ZT_API void DUX4L_banjrn_drop(dux4l_banjrn *banjrn, size_t len);
/* Forgets every journalled ban. */
ZT_API void DUX4L_banjrn_reset(dux4l_banjrn *banjrn);
/* Installs the callback of the first fatal write error; called at once when the error
 * came first. Preconditions: func != NULL, no callback installed yet. */
ZT_API void DUX4L_banjrn_set_iopanic(dux4l_banjrn *banjrn, DUX4L_iopanic_f *func, void *priv);
/* The error text, or NULL while no write failed. */
ZT_API const char *DUX4L_banjrn_get_error(const dux4l_banjrn *banjrn);
/* Writes everything pending (unless the writer ended on an error), stops the writer,
 * frees the journal, closes the file it came from and clears *pbanjrn. */
ZT_API void DUX4L_banjrn_close(dux4l_banjrn **pbanjrn);

ZT_END_DECLS

#endif
