/*
 * The storage glue modules use to steer where the storage engines keep an object: the
 * storage governor's overload answer and the DUX4 engine's category tree, per-fetch
 * selection record and object locations.
 */
#ifndef HOST_STORAGE_H
#define HOST_STORAGE_H

#include <stdint.h>

#include "host/zrt.h"
#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

struct objcore;
/* The host's table of functions an object's storage backend serves it with. */
struct obj_methods;

/* Nonzero while the storage governor reports overload. */
ZT_API int GOV_Overloaded(void);

/*
 * DUX3: a storage backend whose engine name is "dux" has this private record, which
 * points back to the backend and holds the engine's environment.
 */
struct dux_env;
#define DUX_STV_PRIV_MAGIC 0x79662873u
struct dux_stv_priv {
	unsigned magic;
	const struct stevedore *stv;
	struct dux_env *env;
};
/* Nonzero when DUX3 is the storage in use. */
ZT_API int DUX_is_dux(void);
/* The fetch's DUX3 selection record: priv the selection text, len the weighting code
 * (1 size, 2 available, 3 smooth, 0 none). NULL without a fetch or room for it. */
ZT_API struct zmod_priv *get_dux_select_priv(ZRT_CTX ctx);
/* Counts the stores of environments that a selection text matches. */
struct dux_store_iter_accumulator {
	int32_t store_count; /* stores matched so far, never negative */
	uint32_t n_seen;     /* stores looked at (the engine's) */
};
ZT_API void dux_init_store_iter_accumulator(struct dux_store_iter_accumulator *acc);
ZT_API void dux_store_accumulate(struct dux_store_iter_accumulator *acc, struct dux_env *env,
				 const char *selection);
/* A number that changes when the environment's stores do. */
ZT_API uint32_t dux_store_fingerprint(const struct dux_env *env);
/* The ids of the store and the book holding a DUX3 object. */
ZT_API const char *dux_store_id(const struct objcore *oc);
ZT_API const char *dux_book_id(const struct objcore *oc);

/* The DUX4 storage context: NULL when DUX4 is not configured. */
struct dux4_storage_ctx;
ZT_API extern struct dux4_storage_ctx *dux4_sc;

/* A category of the DUX4 tree ("" the root, dotted paths below); only a category
 * without children holds objects. */
#define DUX4_CAT_MAGIC 0x4D2C47A1u
struct dux4_cat {
	unsigned magic;
	int idx;             /* the engine's index of the category */
	unsigned n_children; /* 0: a leaf */
	const char *path;
};
/* The category named `name` (not NULL), NULL when the tree has none. */
ZT_API const struct dux4_cat *dux4_cat_lookup(const struct dux4_storage_ctx *sc, const char *name);

/* What the fetch asks of the DUX4 engine for the object it stores. */
#define DUX4_ZMOD_PRIV_MAGIC 0x6E0D4B17u
struct dux4_zmod_priv {
	unsigned magic;
	int32_t catidx;   /* the category's index, -1 until chosen */
	unsigned storage; /* 0 ephemeral (memory only), 1 persisted */
};
/* The fetch's record, made on first use; NULL without a fetch or when it cannot be made. */
ZT_API struct dux4_zmod_priv *dux4_zmod_get_priv(ZRT_CTX ctx);

/* The object methods of persisted DUX4 objects (stevedore.methods). */
ZT_API extern const struct obj_methods DUX4_methods_persisted;
/* The full ids of the store and the book holding a persisted DUX4 object. */
ZT_API const char *dux4_store_fullid(const struct objcore *oc);
ZT_API const char *dux4_book_fullid(const struct objcore *oc);

ZT_END_DECLS

#endif
