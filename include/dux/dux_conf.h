/*
 * DUX3 configuration: a libconfig text turned into a tree of plain records, one
 * environment with its books and each book's stores, every setting checked against a
 * fixed key table. Problems are reported through the caller's message callback, one
 * complete line each.
 */
#ifndef DUX_DUX_CONF_H
#define DUX_DUX_CONF_H

#include <stddef.h>
#include <stdint.h>

#include "dux/dux_list.h"
#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

typedef enum dux_msg_e { MSG_WARN = 0, MSG_ERR = 1, MSG_PROGRESS = 2 } dux_msg_e;

/* The message callback every fallible operation takes with its `priv`; never NULL. */
typedef void dux_msg_f(void *priv, dux_msg_e level, const char *fmt, ...) ZT_PRINTF(3, 4);

/* `n_tags` followed by that many owned strings, allocated as one block of n_tags + 1
 * words; DUX_TAGS() gives the strings. */
typedef struct dux_tag_list {
	size_t n_tags;
} dux_tag_list;
#define DUX_TAGS(list) ((char **)((list) + 1))

#define DUX_CONF_STORE_MAGIC 0xdc466b9cu
typedef struct dux_conf_store {
	uint32_t magic;
	DUX_LINK(dux_conf_store) list;
	char *id;
	char *path; /* key "filename" */
	uint64_t size;
	uint64_t align;
	uint64_t minfreechunk;
	uint32_t aio_requests;
	uint32_t aio_db_handles;
	int aio_write_queue_overflow;
	uint32_t aio_write_queue_overflow_len;
	uint64_t journal_size;
	double lru_painted;         /* key "waterlevel_painted" */
	uint32_t hoic_threads;      /* key "waterlevel_threads" */
	uint64_t hoic_minchunksize; /* key "waterlevel_minchunksize" */
	double hoic_wl;             /* key "waterlevel" */
	double hoic_wl_hyst;        /* key "waterlevel_hysterisis" */
	uint32_t hoic_wl_snipe;     /* key "waterlevel_snipecount" */
	dux_tag_list *tags;
} dux_conf_store;

#define DUX_CONF_BOOK_MAGIC 0x97a44131u
typedef struct dux_conf_book {
	uint32_t magic;
	DUX_LINK(dux_conf_book) list;
	DUX_LIST(dux_conf_store) stores;
	unsigned n_stores;
	char *id;
	char *path;           /* key "directory" */
	uint64_t db_max_size; /* key "database_size" */
	uint64_t banlist_size;
	int db_sync;
	double db_wl;
	double db_wl_hyst;
	uint32_t db_wl_snipe;
	uint32_t db_max_readers;
	double db_insert_timeout;
	dux_tag_list *tags;
} dux_conf_book;

#define DUX_CONF_ENV_MAGIC 0x0335fa00u
typedef struct dux_conf_env {
	uint32_t magic;
	DUX_LIST(dux_conf_book) books;
	unsigned n_books;
	char *id;
	int64_t memcache_size; /* -1: "auto" */
	uint64_t memcache_chunksize;
	uint64_t memcache_metachunksize;
	char *default_stores;
	uint64_t varylib_tblsize;
	int force_values;
	int degradable;
	char *degradable_cache;
} dux_conf_env;

/* Precondition: `msg` and `filename` are not NULL. The tree, or NULL after a report. */
ZT_API dux_conf_env *dux_config_file(dux_msg_f *msg, void *priv, const char *filename);
/* As dux_config_file() from text; messages name the source "<input>". */
ZT_API dux_conf_env *dux_config_string(dux_msg_f *msg, void *priv, const char *string);
/* Clears `*conf` and frees the whole tree. Precondition: `*conf` is a tree. */
ZT_API void dux_config_free(dux_conf_env **conf);

ZT_END_DECLS

#endif
