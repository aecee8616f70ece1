/*
 * DUX3 journal file: a fixed-size circular log of records in a shared mapping
 * (formats in duxf_jrnhead.h and duxf_jrnrecord.h). A record is addressed by its sequence
 * number, the count of journal bytes written before it; it lies at seq modulo the size.
 * The owner keeps the write position `seq` and the keep position `keepseq` (records from
 * there on must survive), keepseq <= seq <= keepseq + size.
 *
 * One thread at a time per journal; no locks.
 */
#ifndef DUX_DUX_JRNFILE_H
#define DUX_DUX_JRNFILE_H

#include <stdint.h>

#include "dux/dux_conf.h"
#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

#define DUX_JRNFILE_MAGIC 0x029b6fb5u
typedef struct dux_jrnfile {
	uint32_t magic;
	uint32_t unique;
	int fd;
	uint64_t size; /* of the data area */
	uint8_t *data; /* the shared mapping of the data area */
} dux_jrnfile;

/* Names a journal file: `path` is the directory, `filename_template` holds one "%08x". */
typedef struct dux_jrnfile_file {
	const char *path;
	const char *filename_template;
	uint32_t unique;
} dux_jrnfile_file;

#define DUX_JRNFILE_BANLIST "zeltrop-dux-banlist-%08x.dat"
#define DUX_JRNFILE_JOURNAL "zeltrop-dux-journal-%08x.dat"
#define DUX_JRNFILE_PATHLEN 4096

typedef struct jrnfile_resize_op {
	dux_jrnfile *jrn;
	uint64_t new_keepseq;
	uint32_t new_unique;
	int result; /* 1 resized, 0 unchanged, -1 failed */
} jrnfile_resize_op;

/* "<path>/<name>" into `buffer` (DUX_JRNFILE_PATHLEN bytes); its length. */
ZT_API unsigned dux_jrnfile_resolve_filepath(const dux_jrnfile_file *file, char *buffer);
/* A new journal of `size` bytes (rounded down to the page size, more than one page). The
 * file must not exist yet: an existing one is refused with errno EEXIST. */
ZT_API dux_jrnfile *dux_jrnfile_create(dux_msg_f *msg, void *priv, uint32_t owner_unique,
				       const dux_jrnfile_file *file, uint64_t size);
ZT_API dux_jrnfile *dux_jrnfile_open(dux_msg_f *msg, void *priv, uint32_t owner_unique,
				     const dux_jrnfile_file *file);
ZT_API void dux_jrnfile_close(dux_jrnfile **jrn);
/* Nonzero when the file was removed. */
ZT_API int dux_jrnfile_unlink(const dux_jrnfile_file *file);
/* Appends one record at `*seq` and advances it: 0, -1 full (the caller's `*seq` keeps any
 * padding written), -2 the record can never fit. Preconditions: keepseq <= *seq,
 * 1 <= type <= 255. */
ZT_API int dux_jrnfile_record(dux_jrnfile *jrn, uint64_t *seq, uint64_t keepseq, unsigned type,
			      unsigned len, const void *data);
/* The size (15 + len) of the valid record at `seq` with its type, length and data inside
 * the mapping; 0 and NULL data when none starts there. */
ZT_API uint64_t dux_jrnfile_decode(const dux_jrnfile *jrn, uint64_t seq, unsigned *type,
				   unsigned *len, const uint8_t **data);
/* The start of the lap after the next one: size * (seq / size + 2). */
ZT_API uint64_t dux_jrnfile_resetseq(const dux_jrnfile *jrn, uint64_t seq);
/* Copies the live records from `inseq` on into a new journal of `newsize` (a multiple of
 * the page size, more than one page). The old file stays on disk. */
ZT_API jrnfile_resize_op dux_jrnfile_resize(dux_msg_f *msg, void *priv, uint32_t owner_unique,
					    const dux_jrnfile_file *infile, uint64_t newsize,
					    uint64_t inseq);

ZT_END_DECLS

#endif
