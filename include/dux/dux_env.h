/*
 * DUX3 environment, book and store records. An environment is built from a configuration
 * tree, which it then owns; a book is a directory with its database and journals, a store
 * one data file beginning with a head (duxf_storehead.h).
 */
#ifndef DUX_DUX_ENV_H
#define DUX_DUX_ENV_H

#include <stdint.h>
#include <sys/types.h>

#include "dux/dux_conf.h"
#include "dux/dux_da.h"
#include "dux/dux_db.h"
#include "dux/dux_jrnfile.h"
#include "dux/dux_list.h"
#include "dux/duxf_storehead.h"
#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

struct MDB_env;
struct dux_das;
struct dux_env;
struct dux_book;

#define DUX_ID_MAX 16
#define DUX_ENV_FULLID 17   /* id and NUL */
#define DUX_BOOK_FULLID 34  /* "env.book" and NUL */
#define DUX_STORE_FULLID 51 /* "env.book.store" and NUL */

#define DUX_STORE_MAGIC 0x90af00d1u
typedef struct dux_store {
	uint32_t magic;
	dux_conf_store *config;
	char fullid[DUX_STORE_FULLID];
	DUX_LINK(dux_store) list;
	struct dux_book *book;
	unsigned no;
	void *priv;
	int is_open;
	int fd;
	dev_t fd_dev;
	ino_t fd_ino;
	uint32_t unique;
	uint32_t align;
	dux_storehead head;
	dux_db_storestats *stats;
	dux_db_storestats stats_lastcommit;
	dux_db_storestats stats_tmpcommit;
	uint32_t journal_unique;
	dux_jrnfile *journal_jrnfile;
	uint64_t journal_keepseq;
	unsigned int dbi[8];
} dux_store;

#define DUX_BOOK_MAGIC 0x9e7654cdu
typedef struct dux_book {
	uint32_t magic;
	dux_conf_book *config;
	char fullid[DUX_BOOK_FULLID];
	DUX_LINK(dux_book) list;
	struct dux_env *env;
	dux_store *stores_all;
	unsigned n_stores_all;
	DUX_LIST(dux_store) stores;
	unsigned n_stores;
	unsigned no;
	void *priv;
	int is_open;
	int lockfd;
	dev_t dir_dev;
	ino_t dir_ino;
	uint32_t fileversion;
	uint32_t unique;
	struct MDB_env *mdb;
	dux_db_bookstats *stats;
	dux_db_bookstats stats_lastcommit;
	dux_db_bookstats stats_tmpcommit;
	uint64_t lmdb_pagesize;
	uint64_t lmdb_pagecount;
	void *lmdb_map;
	uint64_t lmdb_mapsize;
	uint32_t banlist_unique;
	dux_jrnfile *banlist_jrnfile;
	uint64_t banlist_keepseq;
	unsigned int dbi[3];
} dux_book;

#define DUX_ENV_MAGIC 0x88d91f93u
typedef struct dux_env {
	uint32_t magic;
	dux_conf_env *top_config;
	dux_conf_env *config;
	char fullid[DUX_ENV_FULLID];
	DUX_LIST(dux_book) books;
	unsigned n_books;
	dux_book *books_all;
	unsigned n_books_all;
	void *priv;
	int is_open;
	struct dux_das *das; /* only when degradable */
} dux_env;

/* The store-selection name reserved for objects kept in memory only: "none". */
ZT_API extern const char *const dux_memory_only;

/* Takes the tree (clears `*conf`) and builds the records; no input or output. */
ZT_API dux_env *dux_env_new(dux_conf_env **conf);
/* Clears `*env` and frees a closed environment with its configuration. */
ZT_API void dux_env_free(dux_env **env);
/* 1 when `tag` is NULL, the book's own id or one of its tags; else 0. */
ZT_API int dux_book_match(const dux_book *book, const char *tag);
/* 1 when `tag` is NULL, the store's full id, own id, file name or one of its tags. */
ZT_API int dux_store_match(const dux_store *store, const char *tag);

/* ---- lifecycle ---- */

/* Opens an environment that exists on disk: 0, or -1 with the environment left closed.
 * Precondition: the environment is not open. In a degradable environment a failing book or
 * store is recorded in the degradable cache and skipped. */
ZT_API int dux_env_open(dux_msg_f *msg, void *priv, dux_env *env);
/* Closes the degradable cache and every open book; the environment may be opened again. */
ZT_API void dux_env_close(dux_env *env);
/* Close one book (with its stores) or one store; a closed one is left alone. */
ZT_API void dux_book_close(dux_book *book);
ZT_API void dux_store_close(dux_store *store);
/* In a child process after fork, before it uses the open environment: the book databases
 * take the child as their owner and release reader slots of processes that are gone. Stops
 * the process when the database library is not the release whose layout libdux knows. */
ZT_API void dux_env_forked(dux_env *env);
/* Calls `func(priv, fd)` for every descriptor of the open environment: per open book its
 * lock file, the database's data file, lock file and meta-page descriptor, the ban-list
 * journal, then per open store its data file and its journal. */
typedef void dux_env_iter_fd_f(void *priv, int fd);
ZT_API void dux_env_iter_fd(dux_env *env, dux_env_iter_fd_f *func, void *priv);

/* Create modes of dux_env_create(). */
#define DUX_ENV_CREATE 0
#define DUX_ENV_CREATE_FORCE 1
#define DUX_ENV_RECONFIGURE 2

/* Lays the configured environment out on disk and leaves it open: 0 or -1. Mode 0 refuses
 * to replace a precious book or to work on a degraded environment; 1 forces both.
 * Precondition: the environment is not open. */
ZT_API int dux_env_create(dux_msg_f *msg, void *priv, dux_env *env, int mode);

typedef struct dux_env_create_options {
	unsigned mode; /* DUX_ENV_RECONFIGURE */
	int verbose;   /* carried for the caller */
} dux_env_create_options;

/* Brings an existing environment in line with its configuration: books whose directory
 * cannot be opened are created, journals resized to their configured sizes with their live
 * records. The books handled are left open but the environment is not marked open: close it
 * with dux_env_close(). NULL options stand for mode DUX_ENV_RECONFIGURE. 0 or -1. */
ZT_API int dux_env_reconfigure(dux_msg_f *msg, void *priv, dux_env *env,
			       const dux_env_create_options *options);

ZT_END_DECLS

#endif
