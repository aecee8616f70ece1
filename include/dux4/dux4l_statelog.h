/*
 * The state log: a small text file per host instance recording when a book or store was
 * taken online or offline. The last entry for a device decides whether it counts as
 * healthy when the cache restarts.
 *
 * File: <directory>/<name>.dux4_statelog, plain text. A fixed header comment (written
 * when the first record goes into an empty file), then records:
 *
 *   <empty line>
 *   # TIME: <local time as "%F %T%z">
 *   # TEXT: <message>                      (only when a message is given)
 *   <name>/<unique as 16 hex digits> ONLINE|OFFLINE    (or "<name> <state>" for unique 0)
 *
 * Lines are at most 254 characters with their newline: a longer one makes the reader
 * refuse the whole log, so the writer keeps a message on one line and within that limit.
 * Readers and writers in every process hold the file's exclusive flock for the whole
 * read or append (waiting for it).
 */
#ifndef DUX4_DUX4L_STATELOG_H
#define DUX4_DUX4L_STATELOG_H

#include <stdint.h>
#include <sys/queue.h>

#include "dux4/dux4l_conf.h"
#include "dux4/dux4l_msg.h"
#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

#define DUX4L_STATELOG_MAGIC 0x7ab5fc72u
#define DUX4L_SLE_MAGIC 0x7d1a7cbeu
#define DUX4L_STATELOG_NAME_MAX 32
#define DUX4L_STATELOG_SUFFIX ".dux4_statelog"

typedef struct dux4l_statelog_entry {
	char name[DUX4L_STATELOG_NAME_MAX + 1];
	uint64_t unique; /* 0 when the line has none */
	int disabled;    /* 1 for OFFLINE, 0 for ONLINE */
} dux4l_statelog_entry;

typedef struct dux4l_sle {
	uint32_t magic;
	dux4l_statelog_entry entry;
	TAILQ_ENTRY(dux4l_sle) list;
} dux4l_sle;

TAILQ_HEAD(dux4l_sle_list, dux4l_sle);

typedef struct dux4l_statelog {
	uint32_t magic;
	struct dux4l_sle_list entries; /* in file order */
} dux4l_statelog;

/* The state log's path (the caller frees it), or NULL with *errp set to a static text.
 * With ZTC_WORKDIR set: <ZTC_WORKDIR>/noname.dux4_statelog. Otherwise an instance name
 * without '/' is the name in the env's statelog_path, an absolute path is the directory
 * with the name "noname", and no name means the host name in statelog_path.
 * Precondition: env is a valid configuration root with statelog_path set. */
ZT_API char *DUX4L_Statelog_Filename(const dux4l_conf_env *env, const char *n_arg,
				     const char **errp);
/* The parsed log, or NULL with *errp set ("Could not open state log", "Could not lock
 * state log", "Could not read state log", "Line too long" and the file name's errors).
 * Lines that do not parse are skipped. */
ZT_API dux4l_statelog *DUX4L_Statelog(const dux4l_conf_env *env, const char *n_arg,
				      const char **errp);
/* The latest entry whose unique equals `unique` (when not 0) or whose name equals `name`
 * (when not NULL), or NULL. */
ZT_API const dux4l_statelog_entry *DUX4L_Statelog_Find(const dux4l_statelog *log, const char *name,
						       uint64_t unique);
/* Frees the log and clears *plog. */
ZT_API void DUX4L_Statelog_Destroy(dux4l_statelog **plog);
/* Appends one record, creating the file with mode 0640 and the header comment when it is
 * empty. A message is kept on one line (line ends become blanks) and cut to fit the line
 * limit. 0, or -1 with errno when the file cannot be opened, locked or written, or when
 * the device name is not 1 to 32 characters without blanks, '/' or '#' (EINVAL).
 * Preconditions: file != NULL, name != NULL. */
ZT_API int DUX4L_Statelog_Record(const char *file, const char *name, uint64_t unique, int disabled,
				 const char *msg);
/* A context labelled "statelog". Precondition: target != NULL. */
ZT_API dux4l_msg DUX4L_statelog_msg(const dux4l_msgtarget *target);

ZT_END_DECLS

#endif
