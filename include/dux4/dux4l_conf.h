/*
 * The DUX4 configuration: one env (engine-wide parameters, the books, the store category
 * tree), books (one book file each) and under each book its stores (one store file each).
 * Every tunable value is a parameter: a typed field with a key, a default, optional limits
 * and flags. Trees are loaded from libconfig text, fixed up (soft maxima), validated by the
 * caller, shown as aligned lines and changed at run time.
 *
 * Field types by parameter type: id and string: owned text or NULL; bytes: size_t;
 * bool: int 0 or 1; unsigned: unsigned int; double: double.
 *
 * Run-time changes: DUX4L_conf_*_modify may change a parameter that is not fixed while
 * engine threads read it. Numeric fields are therefore written with relaxed atomic stores;
 * a reader outside the configuration code reads them with DUX4L_CONF_LOAD(obj->field).
 * A text field that may change (aio_engine) is replaced by swapping its pointer; a reader
 * takes it with DUX4L_CONF_TEXT(obj->field), and a replaced text stays valid until its
 * object is destroyed.
 * The configuration objects carry no locks: build, fix up and validate on one thread, and
 * serialise run-time changes in the caller.
 */
#ifndef DUX4_DUX4L_CONF_H
#define DUX4_DUX4L_CONF_H

#include <stddef.h>
#include <stdint.h>
#include <sys/queue.h>

#include "dux4/dux4l_choice.h"
#include "dux4/dux4l_msg.h"
#include "zeltrop/zdefs.h"
#include "zeltrop/zsb.h"

ZT_BEGIN_DECLS

/* Relaxed atomic read of a numeric configuration field that may change at run time
 * (the "+ 0" drops a const qualifier; no field is narrower than int). */
#define DUX4L_CONF_LOAD(field)                                                                     \
	__extension__({                                                                            \
		__typeof__((field) + 0) dux4l_conf_v_;                                             \
		__atomic_load(&(field), &dux4l_conf_v_, __ATOMIC_RELAXED);                         \
		dux4l_conf_v_;                                                                     \
	})

/* Acquire read of a text field that may be replaced at run time. */
#define DUX4L_CONF_TEXT(field) ((const char *)__atomic_load_n(&(field), __ATOMIC_ACQUIRE))

#define DUX4L_CONF_ENV_MAGIC 0xaa2f4727U
#define DUX4L_CONF_BOOK_MAGIC 0x04f01e27U
#define DUX4L_CONF_STORE_MAGIC 0xc76faca6U
#define DUX4L_CONF_CAT_MAGIC 0x7625e6f9U
#define DUX4L_CONF_CATSTORE_MAGIC 0xbe4b7391U

/* An env holds at most this many category nodes, the root included. */
#define DUX4L_CATEGORY_MAX 256

/* Parameter flags. */
#define DUX4L_PARAM_F_DEVICE 0x01  /* defines a device file (id, filename, size) */
#define DUX4L_PARAM_F_NOSHOW 0x04  /* left out of the show listings */
#define DUX4L_PARAM_F_SOFTMAX 0x08 /* the maximum clamps with a warning, never fails */
#define DUX4L_PARAM_F_FIXED 0x10   /* cannot be modified at run time */
#define DUX4L_PARAM_F_RESTART 0x20 /* a run-time change takes effect after a restart */

typedef enum dux4l_e_param_section {
	dux4l_param_section_env = 0,
	dux4l_param_section_book = 1,
	dux4l_param_section_store = 2
} dux4l_e_param_section;

typedef enum dux4l_conf_t {
	dux4l_conf_t_id,
	dux4l_conf_t_string,
	dux4l_conf_t_bytes,
	dux4l_conf_t_bool,
	dux4l_conf_t_unsigned,
	dux4l_conf_t_double
} dux4l_conf_t;

/* The parameters, in table order: env 0-16, book 17-40, store 41-58. */
typedef enum dux4l_e_param {
	dux4l_param_invalid = -1,
	dux4l_param_env_memcache_chunksize = 0,
	dux4l_param_env_debug_meta_min,
	dux4l_param_env_unused_varylib_tblsize,
	dux4l_param_env_unused_force_values,
	dux4l_param_env_banfile_path,
	dux4l_param_env_banfile_size,
	dux4l_param_env_statelog_path,
	dux4l_param_env_required_all,
	dux4l_param_env_default_subdivisions,
	dux4l_param_env_default_reorder_interval,
	dux4l_param_env_eviction_busy_promotion,
	dux4l_param_env_lru_linear_ordering,
	dux4l_param_env_default_storeselect,
	dux4l_param_env_default_category,
	dux4l_param_env_eviction_batch_size,
	dux4l_param_env_bootstrap_quiet,
	dux4l_param_env_log_background_chunk_faults,
	dux4l_param_book_id, /* 17 */
	dux4l_param_book_path,
	dux4l_param_book_size,
	dux4l_param_book_required,
	dux4l_param_book_slots_max,
	dux4l_param_book_banjournal_size,
	dux4l_param_book_slotjournal_pct,
	dux4l_param_book_slotjournal_linelen,
	dux4l_param_book_slot_do_reserved_hugetlb,
	dux4l_param_book_slot_do_transparent_hugetlb,
	dux4l_param_book_qslot_do_reserved_hugetlb,
	dux4l_param_book_qslot_do_transparent_hugetlb,
	dux4l_param_book_hugetlb_size,
	dux4l_param_book_qtag_key_bits,
	dux4l_param_book_qtag_slot_bits,
	dux4l_param_book_slot_dirty_segsize,
	dux4l_param_book_qslot_dirty_segsize,
	dux4l_param_book_aio_engine,
	dux4l_param_book_checkpoint_n_aio,
	dux4l_param_book_unused_qslot_n_aio,
	dux4l_param_book_liberator_batch_size,
	dux4l_param_book_liberator_goal,
	dux4l_param_book_liberator_goal_abs,
	dux4l_param_book_alloc_dbg,
	dux4l_param_store_id, /* 41 */
	dux4l_param_store_path,
	dux4l_param_store_size,
	dux4l_param_store_required,
	dux4l_param_store_segsize,
	dux4l_param_store_reserve_chunksize,
	dux4l_param_store_reserve_size,
	dux4l_param_store_alloc_chunksize,
	dux4l_param_store_remap_threshold,
	dux4l_param_store_segments_min,
	dux4l_param_store_lru_painted,
	dux4l_param_store_aio_engine,
	dux4l_param_store_aio_channels,
	dux4l_param_store_aio_requests,
	dux4l_param_store_aio_queuelen,
	dux4l_param_store_chksum_write,
	dux4l_param_store_chksum_verify,
	dux4l_param_store_chksum_algo,
	dux4l_param__MAX /* 59 */
} dux4l_e_param;

struct dux4l_conf_book;
struct dux4l_conf_store;
struct dux4l_conf_cat;
struct dux4l_conf_catstore;

TAILQ_HEAD(dux4l_conf_booklist, dux4l_conf_book);
TAILQ_HEAD(dux4l_conf_storelist, dux4l_conf_store);
TAILQ_HEAD(dux4l_conf_catlist, dux4l_conf_cat);
TAILQ_HEAD(dux4l_conf_catstores, dux4l_conf_catstore);
typedef struct dux4l_conf_catlist dux4l_conf_catlist;
typedef struct dux4l_conf_catstores dux4l_conf_catstores;

/* One store name listed by a category. */
typedef struct dux4l_conf_catstore {
	uint32_t magic; /* DUX4L_CONF_CATSTORE_MAGIC */
	TAILQ_ENTRY(dux4l_conf_catstore) list;
	char *storename;
} dux4l_conf_catstore;

/* One node of the category tree. */
typedef struct dux4l_conf_cat {
	uint32_t magic; /* DUX4L_CONF_CAT_MAGIC */
	unsigned idx;   /* creation number; the root is 0 */
	TAILQ_ENTRY(dux4l_conf_cat) list;
	struct dux4l_conf_cat *parent; /* NULL for the root */
	dux4l_conf_catlist children;
	unsigned n_children;
	char *path;              /* full dotted path; "" for the root */
	unsigned weight;         /* memory weight; 0: not given; the root's is 1 */
	unsigned subs;           /* subdivisions 1..8; 0: the env's default_subdivisions */
	double reorder_interval; /* seconds; -1: the env's default_reorder_interval */
	dux4l_conf_catstores stores;
	unsigned n_stores;
	dux4l_conf_storeselect storeselect; /* DUX4L_SS_DEFAULT when not given */
} dux4l_conf_cat;

typedef struct dux4l_conf_env {
	uint32_t magic; /* DUX4L_CONF_ENV_MAGIC */
	struct dux4l_conf_booklist books;
	dux4l_conf_cat *categories; /* root of the category tree, or NULL */
	unsigned n_categories;
	size_t memcache_chunksize;
	size_t debug_meta_min;
	size_t unused_varylib_tblsize;
	int unused_force_values;
	char *banfile_path;
	size_t banfile_size;
	char *statelog_path;
	int required_all;
	unsigned default_subdivisions;
	double default_reorder_interval;
	unsigned eviction_busy_promotion;
	int lru_linear_ordering;
	char *default_storeselect;
	char *default_category;
	unsigned eviction_batch_size;
	unsigned bootstrap_quiet;
	int log_background_chunk_faults;
} dux4l_conf_env;

typedef struct dux4l_conf_book {
	uint32_t magic; /* DUX4L_CONF_BOOK_MAGIC */
	TAILQ_ENTRY(dux4l_conf_book) list;
	struct dux4l_conf_storelist stores;
	char *id;
	char *path;
	size_t size;
	int required;
	unsigned slots_max;
	size_t banjournal_size;
	double slotjournal_pct;
	unsigned slotjournal_linelen;
	int slot_do_reserved_hugetlb;
	int slot_do_transparent_hugetlb;
	int qslot_do_reserved_hugetlb;
	int qslot_do_transparent_hugetlb;
	size_t hugetlb_size;
	unsigned qtag_key_bits;
	unsigned qtag_slot_bits;
	size_t slot_dirty_segsize;
	size_t qslot_dirty_segsize;
	char *aio_engine;
	unsigned checkpoint_n_aio;
	unsigned unused_qslot_n_aio;
	unsigned liberator_batch_size;
	double liberator_goal;
	unsigned liberator_goal_abs;
	int alloc_dbg;
} dux4l_conf_book;

typedef struct dux4l_conf_store {
	uint32_t magic; /* DUX4L_CONF_STORE_MAGIC */
	char *id_pfx;   /* copy of the owning book's id, or NULL */
	char *fullid;   /* "<book id>.<id>", the id alone without prefix, NULL without id */
	TAILQ_ENTRY(dux4l_conf_store) list;
	char *id;
	char *path;
	size_t size;
	int required;
	size_t segsize;
	size_t reserve_chunksize;
	size_t reserve_size;
	size_t alloc_chunksize;
	double remap_threshold;
	unsigned segments_min;
	double lru_painted;
	char *aio_engine;
	unsigned aio_channels;
	unsigned aio_requests;
	unsigned aio_queuelen;
	int chksum_write;
	int chksum_verify;
	char *chksum_algo;
} dux4l_conf_store;

/* Creation at defaults; never NULL (out of memory is an assertion failure). A book given
 * an env is appended to it, a store given a book is appended to it. */
ZT_API dux4l_conf_env *DUX4L_conf_env(void);
ZT_API dux4l_conf_book *DUX4L_conf_book(dux4l_conf_env *env);
ZT_API dux4l_conf_store *DUX4L_conf_store(dux4l_conf_book *book);

/* Sets the parameter `key` (case-insensitive) from `text` (NULL: the default). NULL on
 * success, else a static error text; the object is unchanged on error. */
ZT_API const char *DUX4L_conf_env_set(const dux4l_msgtarget *target, dux4l_conf_env *env,
				      const char *key, const char *text);
ZT_API const char *DUX4L_conf_book_set(const dux4l_msgtarget *target, dux4l_conf_book *book,
				       const char *key, const char *text);
ZT_API const char *DUX4L_conf_store_set(const dux4l_msgtarget *target, dux4l_conf_store *store,
					const char *key, const char *text);

/* 0 when valid, else -1 after one MSG_ERR message. The env validation covers its books,
 * their stores and the category tree. */
ZT_API int DUX4L_conf_env_validate(const dux4l_msgtarget *target, const dux4l_conf_env *env);
ZT_API int DUX4L_conf_book_validate(const dux4l_msgtarget *target, const dux4l_conf_book *book);
ZT_API int DUX4L_conf_store_validate(const dux4l_msgtarget *target, const dux4l_conf_store *store);

/* Clamp values above soft maxima, warning for each. */
ZT_API void DUX4L_conf_env_fixup(const dux4l_msgtarget *target, dux4l_conf_env *env);
ZT_API void DUX4L_conf_book_fixup(const dux4l_msgtarget *target, dux4l_conf_book *book);
ZT_API void DUX4L_conf_store_fixup(const dux4l_msgtarget *target, dux4l_conf_store *store);

/* Deep copies; a copied book or store belongs to no parent. */
ZT_API dux4l_conf_env *DUX4L_conf_env_dup(const dux4l_conf_env *src);
ZT_API dux4l_conf_book *DUX4L_conf_book_dup(const dux4l_conf_book *src);
ZT_API dux4l_conf_store *DUX4L_conf_store_dup(const dux4l_conf_store *src);

/* Precondition: *p holds an object that is not linked into a parent (a whole tree through
 * its env). Frees it with everything it owns and clears *p. */
ZT_API void DUX4L_conf_env_destroy(dux4l_conf_env **penv);
ZT_API void DUX4L_conf_book_destroy(dux4l_conf_book **pbook);
ZT_API void DUX4L_conf_store_destroy(dux4l_conf_store **pstore);

/* Contexts labelled "env", "book,\"<id>\",<filename>" and "store,\"<id>\",<filename>". */
ZT_API dux4l_msg DUX4L_conf_env_msg(const dux4l_msgtarget *target, const dux4l_conf_env *env);
ZT_API dux4l_msg DUX4L_conf_book_msg(const dux4l_msgtarget *target, const dux4l_conf_book *book);
ZT_API dux4l_msg DUX4L_conf_store_msg(const dux4l_msgtarget *target, const dux4l_conf_store *store);

/* Category tree. Each returns NULL on success or a static error text, leaving the tree
 * unchanged on error. The root (path "") comes first, with weight 1. */
ZT_API const char *DUX4L_conf_category_add(dux4l_conf_env *env, const char *path, unsigned weight,
					   unsigned subs, dux4l_conf_storeselect ss,
					   double reorder_interval);
ZT_API const char *DUX4L_conf_category_add_store(dux4l_conf_env *env, const char *path,
						 const char *store);
/* Without a tree: a root listing every store, and default_category "". */
ZT_API const char *DUX4L_conf_category_add_default(dux4l_conf_env *env);

/* Loads a configuration in libconfig syntax: a complete, fixed-up, not yet validated tree,
 * or NULL after at least one MSG_ERR message with nothing left behind. An integer that
 * does not fit in 32 bits needs the L suffix (or a string with a unit) and is refused
 * without it. @include'd files are read by libconfig and not checked for it. */
ZT_API dux4l_conf_env *DUX4L_conf_file(const dux4l_msgtarget *target, const char *filename);
ZT_API dux4l_conf_env *DUX4L_conf_string(const dux4l_msgtarget *target, const char *text);

/* Receives one formatted, unfinished line in `line`; 0 stops the listing with -1. */
typedef int dux4l_conf_show_f(void *userdata, zsb *line);

/* Hands one line per shown parameter to `cb`: "<key padded> <value> [<type>]" with
 * " (default)" when the value equals the default. `match` selects one key (exact case);
 * `changed` leaves out parameters at their default. `val` is scratch space. Returns the
 * number of lines, or -1. A book or store must have an id. */
ZT_API int DUX4L_conf_env_show(const dux4l_conf_env *env, zsb *line, zsb *val, const char *match,
			       unsigned changed, dux4l_conf_show_f *cb, void *userdata);
ZT_API int DUX4L_conf_book_show(const dux4l_conf_book *book, zsb *line, zsb *val, const char *match,
				unsigned changed, dux4l_conf_show_f *cb, void *userdata);
ZT_API int DUX4L_conf_store_show(const dux4l_conf_store *store, zsb *line, zsb *val,
				 const char *match, unsigned changed, dux4l_conf_show_f *cb,
				 void *userdata);

/* Changes one parameter at run time: NULL on success or a static error text, with the old
 * value back in place. *need_restartp is 1 when the change waits for a restart. */
ZT_API const char *DUX4L_conf_env_modify(const dux4l_msgtarget *target, dux4l_conf_env *env,
					 const char *key, const char *text,
					 unsigned *need_restartp);
ZT_API const char *DUX4L_conf_book_modify(const dux4l_msgtarget *target, dux4l_conf_book *book,
					  const char *key, const char *text,
					  unsigned *need_restartp);
ZT_API const char *DUX4L_conf_store_modify(const dux4l_msgtarget *target, dux4l_conf_store *store,
					   const char *key, const char *text,
					   unsigned *need_restartp);

ZT_END_DECLS

#endif
