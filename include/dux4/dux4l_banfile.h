/*
 * The ban file: one engine-wide ban journal kept apart from any book (env parameters
 * banfile_filename and banfile_size). A 4096-byte header page, then one ban journal
 * area. The storage tool creates and deletes it; the host opens it and uses the journal.
 *
 * Creation writes every other part of the file first and the header last, so a file
 * left behind by a crash during creation is never taken for a ban file. Errors are
 * MSG_ERR on the context passed in (normally DUX4L_banfile_msg).
 */
#ifndef DUX4_DUX4L_BANFILE_H
#define DUX4_DUX4L_BANFILE_H

#include <stddef.h>

#include "dux4/dux4f_banfile.h"
#include "dux4/dux4l_banjrn.h"
#include "dux4/dux4l_conf.h"
#include "dux4/dux4l_files.h"
#include "dux4/dux4l_msg.h"
#include "zeltrop/zdefs.h"
#include "zeltrop/zsb.h"

ZT_BEGIN_DECLS

#define DUX4L_BANFILE_MAGIC 0x712e38e2u

/* A context labelled "banfile," and the configured banfile_filename ("<undefined>" when
 * none is set). Preconditions: target != NULL, env a valid configuration root. */
ZT_API dux4l_msg DUX4L_banfile_msg(const dux4l_msgtarget *target, const dux4l_conf_env *env);
/* Fills a new header for a file of `filesize` bytes (rounded down to 4096); 0, or -1
 * after "Filesize too small". */
ZT_API int DUX4L_banfile_init_header(const dux4l_msg *msg, dux4f_banfile_header *hdr,
				     size_t filesize);
/* Creates and initialises the ban file; 0, or -1 with nothing left behind. */
ZT_API int DUX4L_banfile_create(const dux4l_msg *msg, const char *path, size_t filesize);
/* Opens the file read-only, reads and checks its header; 0 or -1 (then "Failed to open
 * ban journal" follows the specific message). */
ZT_API int DUX4L_banfile_read_header(const dux4l_msg *msg, const char *path,
				     dux4f_banfile_header *hdr);
/* Opens the ban file and its journal; the journal, or NULL. */
ZT_API dux4l_banjrn *DUX4L_banfile_open(const dux4l_msg *msg, const char *path,
					ZSC_dux4_banjrn *zsc);
/* The same on a descriptor pair that stays the caller's; `label` names the journal.
 * Preconditions: both descriptors open, label != NULL. */
ZT_API dux4l_banjrn *DUX4L_banfile_open_fdset(const dux4l_msg *msg, const dux4l_fdset *set,
					      const char *label, ZSC_dux4_banjrn *zsc);
/* 0 when deleted or absent, else -1. */
ZT_API int DUX4L_banfile_delete(const dux4l_msg *msg, const char *path);
/* Appends a listing of the header, one "name: value" line per field. */
ZT_API void DUX4L_banfile_dump_header(const dux4f_banfile_header *hdr, zsb *sb);

ZT_END_DECLS

#endif
