/*
 * Vary library: interns vary specs (opaque byte strings many objects share) under
 * small integer indexes, counts the references to each, finds an entry by its bytes, and
 * tells its caller when the last reference is gone. The library never touches slots: its
 * callers persist each entry as a VARYLIB/VARYCONT chain and keep `slotidx`.
 *
 * Indexes live in tables of 1024 keys (start 0, 1024, 2048, ... without gaps, allocated
 * whole and kept until destroy); a new entry by content takes the lowest free index. Keys
 * holding a vary spec are also in a tree ordered by length, then bytes (unsigned).
 *
 * No lock: the caller serialises every call. Duplicates and a full library are results;
 * every broken invariant, count overflow or underflow, index NIL and out of memory are
 * assertion failures.
 */
#ifndef DUX4_DUX4L_VARYLIB_H
#define DUX4_DUX4L_VARYLIB_H

#include <stdint.h>

#include "dux4/dux4f_slot.h"
#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

#define DUX4L_VARYLIB_MAGIC 0x265b1f96u
#define DUX4L_VARYLIB_TBL_MAGIC 0xa0e29f3cu
#define DUX4L_VARYLIB_KEY_MAGIC 0xc7dce6bbu
#define DUX4L_VARYLIB_TBLKEYS 1024

typedef struct dux4l_varylib_entry {
	uint32_t idx;
	uint32_t slotidx; /* head slot of the persisted chain, DUX4F_VARYIDX_NOVARY while none */
	uint32_t refcnt;
	uint32_t len;  /* 0 while there is no vary spec */
	uint8_t *spec; /* the library's copy, NULL while there is none */
} dux4l_varylib_entry;

typedef struct dux4l_varylib_key dux4l_varylib_key;
struct dux4l_varylib_key {
	uint32_t magic; /* DUX4L_VARYLIB_KEY_MAGIC in use, 0 free */
	dux4l_varylib_entry entry;
	struct {
		dux4l_varylib_key *rbe_left, *rbe_right, *rbe_parent;
		int rbe_color;
	} tree;
};

typedef struct dux4l_varylib_tbl {
	uint32_t magic;
	uint32_t n;     /* keys in use */
	uint32_t start; /* index of keys[0] */
	struct dux4l_varylib_tbl *next;
	dux4l_varylib_key keys[DUX4L_VARYLIB_TBLKEYS];
} dux4l_varylib_tbl;

typedef struct dux4l_varylib_rbtree {
	dux4l_varylib_key *rbh_root;
} dux4l_varylib_rbtree;

typedef struct dux4l_varylib {
	uint32_t magic;
	uint32_t n; /* entries in use */
	dux4l_varylib_tbl *first;
	dux4l_varylib_rbtree root;
} dux4l_varylib;

/* 0 goes on; non-zero stops the walk and is returned. The callback may drop the entry it
 * is given. */
typedef int DUX4L_varylib_iter_f(dux4l_varylib_entry *entry, void *priv);

ZT_API dux4l_varylib *DUX4L_varylib_new(void);
/* Frees everything and clears *plib; reference counts are not looked at. */
ZT_API void DUX4L_varylib_destroy(dux4l_varylib **plib);
/* The entry of idx or NULL; takes no reference. */
ZT_API dux4l_varylib_entry *DUX4L_varylib_get(dux4l_varylib *lib, uint32_t idx);
/* One more reference on idx, creating it empty (no vary spec) when absent. */
ZT_API dux4l_varylib_entry *DUX4L_varylib_ref_idx(dux4l_varylib *lib, uint32_t idx);
ZT_API void DUX4L_varylib_ref_entry(dux4l_varylib *lib, dux4l_varylib_entry *entry);
/* The entry holding exactly these bytes with one more reference, or NULL. len > 0. */
ZT_API dux4l_varylib_entry *DUX4L_varylib_ref_find(dux4l_varylib *lib, const void *spec,
						   uint32_t len);
/* A new entry under the lowest free index holding a copy of the bytes, count 1; NULL when
 * another entry holds the same bytes or the library is full. len > 0. */
ZT_API dux4l_varylib_entry *DUX4L_varylib_ref_insert(dux4l_varylib *lib, const void *spec,
						     uint32_t len);
/* One reference less: 1 when that deleted the entry (its index becomes free), else 0. */
ZT_API int DUX4L_varylib_deref_idx(dux4l_varylib *lib, uint32_t idx);
/* As deref_idx on (*pentry)->idx; clears *pentry. */
ZT_API int DUX4L_varylib_deref_entry(dux4l_varylib *lib, dux4l_varylib_entry **pentry);
/* Gives an entry without a vary spec a copy of the bytes: 0; -1 when another entry
 * holds the same bytes (the entry stays without one). */
ZT_API int DUX4L_varylib_set_spec(dux4l_varylib *lib, dux4l_varylib_entry *entry, const void *spec,
				  uint32_t len);
/* Moves every entry of src into dest by index, adding counts: 0; -1 when an index or its
 * bytes conflict (entries moved so far stay in dest; both libraries stay valid). */
ZT_API int DUX4L_varylib_merge(dux4l_varylib *dest, dux4l_varylib *src);
ZT_API uint32_t DUX4L_varylib_entries(dux4l_varylib *lib);
/* Every entry in index order: 0 after a full walk, else the first non-zero answer. */
ZT_API int DUX4L_varylib_iterate(dux4l_varylib *lib, DUX4L_varylib_iter_f *func, void *priv);

ZT_END_DECLS

#endif
