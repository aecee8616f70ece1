/*
 * DUX3 degradable cache: the books and stores of an environment that failed, kept across
 * restarts in "<env id>.env" in the environment's cache directory (an append-only log of
 * insert and remove lines), so that the next start skips them.
 */
#ifndef DUX_DUX_DA_H
#define DUX_DUX_DA_H

#include <stddef.h>
#include <stdint.h>

#include "dux/dux_conf.h"
#include "dux/dux_list.h"
#include "zeltrop/zdefs.h"
#include "zeltrop/zsb.h"

ZT_BEGIN_DECLS

struct dux_env;
struct dux_book;
struct dux_store;

typedef enum dux_da_action { DUX_DA_ACTION_INSERT = 1, DUX_DA_ACTION_REMOVE = 2 } dux_da_action;
typedef enum dux_da_type { DUX_DA_TYPE_BOOK = 1, DUX_DA_TYPE_STORE = 2 } dux_da_type;
typedef enum dux_da_source {
	DUX_DA_SOURCE_ERRNO = 1,
	DUX_DA_SOURCE_SIGNAL = 2,
	DUX_DA_SOURCE_MDB = 3,
	DUX_DA_SOURCE_CLI = 4
} dux_da_source;

/* The fields of a record line, in order. */
typedef enum dux_dac_field {
	DUX_DAC_FIELD_TIME = 0,
	DUX_DAC_FIELD_ACTION = 1,
	DUX_DAC_FIELD_TYPE = 2,
	DUX_DAC_FIELD_ID = 3,
	DUX_DAC_FIELD_SOURCE = 4,
	DUX_DAC_FIELD_ERROR = 5,
	DUX_DAC_FIELD_ORIGIN = 6,
	DUX_DAC_FIELD_ERR_STR = 7
} dux_dac_field;

#define DUX_DA_IDLEN 51  /* a store's full id and its NUL */
#define DUX_DA_ORGLEN 64 /* origin and its NUL */
/* The error number of a command-line record. */
#define DUX_DA_CLI_ERR 200

#define DUX_DA_MAGIC 0x092319d0u
typedef struct dux_da {
	uint32_t magic;
	DUX_LINK(dux_da) list;
	struct dux_env *env;
	char id[DUX_DA_IDLEN];
	dux_da_action action;
	dux_da_type type;
	dux_da_source source;
	char origin[DUX_DA_ORGLEN];
	int err;
	double added;
	void *priv;
} dux_da;

/* sizeof(dux_da), for hosts that make records of their own. */
ZT_API extern const size_t dux_da_len;

/* Replays the cache file and opens it for appending: 0, or -1 after a report (errno kept
 * from a failed read, so ENOENT tells a missing file). 0 without doing anything when the
 * environment is not degradable or names no cache directory. */
ZT_API int dux_env_da_open(dux_msg_f *msg, void *priv, struct dux_env *env);
/* Makes the directory and writes a fresh file holding only the version line. */
ZT_API int dux_env_da_create(dux_msg_f *msg, void *priv, struct dux_env *env);
/* Releases the directory lock, closes the file and empties the list. */
ZT_API void dux_env_da_close(struct dux_env *env);
/* Applies the record to the list and appends its line to the open file; takes `*da`
 * (clears it). With `clone`, the list keeps a copy and the caller's record is released. */
ZT_API void dux_env_da_insert(struct dux_env *env, dux_da **da, int clone);
ZT_API dux_da *dux_env_da_find(const struct dux_env *env, const char *id);
ZT_API size_t dux_env_da_count(const struct dux_env *env);
/* Appends the record's line (with its "\n") to `sb`. */
ZT_API void dux_da_str(zsb *sb, const dux_da *da);
/* Inserts a record of source errno for a book or store that failed in `origin`. */
ZT_API void dux__env_da_add_book(struct dux_book *book, const char *origin, dux_da_source source,
				 int err);
ZT_API void dux__env_da_add_store(struct dux_store *store, const char *origin, dux_da_source source,
				  int err);

ZT_END_DECLS

#endif
