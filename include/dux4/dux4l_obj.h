/*
 * Objects of a running slot machine, as the host's storage glue keeps them: an object is a
 * chain of slots, one OBJ head and CONT continuations, holding in this order its qtags
 * (secondary keys), its extras (small typed values), and its store extents; it may refer
 * to a shared vary spec persisted as its own VARYLIB chain.
 *
 * The handle is the address of the head slot in the slot table; every operation asserts
 * that it is a live OBJ slot of this slot machine. Operations change slots in memory only:
 * DUX4L_obj_commit (whole chain) or DUX4L_obj_update (head only) submit them to the
 * journal, DUX4L_slotmachine_sync waits until they are written. The library keeps no lock
 * per object: the caller runs the operations of one object from one thread at a time.
 *
 * Order on one object: new, then qtags (only while it holds nothing else), a vary spec,
 * extras (before the first allocation), allocations (write the data and store_chksum),
 * commit; later updates, trims followed by a commit, reads, and finally delete.
 *
 * Bad requests are results (-1, NULL, {0, NULL}); wrong pointers, types above 254, zero
 * lengths and broken chains are assertion failures. `dur`, where given, receives the
 * wall-clock seconds spent.
 */
#ifndef DUX4_DUX4L_OBJ_H
#define DUX4_DUX4L_OBJ_H

#include <stddef.h>
#include <stdint.h>
#include <sys/queue.h>

#include "dux4/dux4f_slot.h"
#include "dux4/dux4l_slot.h"
#include "dux4/dux4l_varylib.h"
#include "zeltrop/zdefs.h"
#include "zeltrop/ztim.h"

ZT_BEGIN_DECLS

#define DUX4L_QTAG_LIST_MAGIC 0x8bc8ff01u

/* One allocation of an object: its offset inside the object in 4096-byte units and its
 * entry in the object's chain (NULL when there is none). */
typedef struct dux4l_objalloc {
	size_t objoff_by4k;
	dux4f_alloc *alloc;
} dux4l_objalloc;

/* The qtags of an object, as the storage glue builds them. */
typedef struct qtag_listkey {
	uint32_t magic;
	TAILQ_ENTRY(qtag_listkey) list;
	dux4f_qtag key;
} qtag_listkey;

typedef struct qtag_list {
	uint32_t magic; /* DUX4L_QTAG_LIST_MAGIC */
	uint32_t n_keys;
	TAILQ_HEAD(qtag_listkey_head, qtag_listkey) keys;
} qtag_list;

/* Called for every OBJ slot of an iteration. */
typedef void DUX4L_slot_iterator_f(dux4f_obj *obj, void *priv);
/* Called for every qtag of an object: 0 goes on, non-zero stops and is returned. */
typedef int dux4l_obj_qtag_foreach_f(const dux4f_qtag *qtag, void *priv);

/* A new head slot on the online store with this unique, holding nothing; NULL when there
 * is no such store or no free slot. Nothing is journalled. */
ZT_API dux4f_obj *DUX4L_obj_new(dux4l_slotmachine *sm, uint64_t zxid, uint64_t store_unique,
				ztim_dur *dur);
/* Journals every slot of the chain, the head last. */
ZT_API void DUX4L_obj_commit(dux4l_slotmachine *sm, dux4f_obj *obj, ztim_dur *dur);
/* Journals the head slot alone: enough for changes confined to it. */
ZT_API void DUX4L_obj_update(dux4l_slotmachine *sm, dux4f_obj *obj, ztim_dur *dur);

/* Places the keys in queue order: 0, or -1 when the object holds any entry already or a
 * continuation slot cannot be had (nothing is left placed then). */
ZT_API int DUX4L_obj_qtag_set(dux4l_slotmachine *sm, dux4f_obj *obj, qtag_list *keys,
			      ztim_dur *dur);
ZT_API int DUX4L_obj_qtag_foreach(dux4l_slotmachine *sm, dux4f_obj *obj,
				  dux4l_obj_qtag_foreach_f *func, void *priv);

/* Reserves room for an extra of `type` (<= 254) of len (> 0) bytes: the capacity (14 per
 * entry, at least len), or -1 for len above 126, an extra of that type already there, an
 * allocation already there, or no continuation slot. */
ZT_API int DUX4L_obj_extra_reserve(dux4l_slotmachine *sm, dux4f_obj *obj, uint32_t type,
				   uint32_t len, ztim_dur *dur);
/* Stores buflen (> 0) bytes: 0, or -1 when the extra is missing or smaller. */
ZT_API int DUX4L_obj_extra_set(dux4l_slotmachine *sm, dux4f_obj *obj, uint32_t type,
			       const void *buf, uint32_t buflen);
/* The stored length (buf NULL), or copies it to buf: the length, or -1 when the extra is
 * missing or buflen is shorter. */
ZT_API int DUX4L_obj_extra_get(dux4l_slotmachine *sm, dux4f_obj *obj, uint32_t type, void *buf,
			       uint32_t buflen);
/* The reserved capacity, or -1 when the extra is missing. */
ZT_API int DUX4L_obj_extra_size(dux4l_slotmachine *sm, dux4f_obj *obj, uint32_t type);

/* The vary spec the object refers to (no reference taken), or NULL. */
ZT_API dux4l_varylib_entry *DUX4L_obj_get_varyspec(dux4l_slotmachine *sm, dux4f_obj *obj);
/* Drops the object's vary spec and, unless spec is NULL, gives it this one: 0, or -1 when
 * no slot could be had for a new one (the object has none then). */
ZT_API int DUX4L_obj_set_varyspec(dux4l_slotmachine *sm, dux4f_obj *obj, const void *spec,
				  uint32_t len);

/* A new last extent of between min and size bytes (0 < min <= size, at most 8 MB):
 * {its offset in the object, its entry}, or {0, NULL} when the store is offline, the
 * allocator refuses, no slot can be had or tmo seconds (0: none, < 0: no limit) pass. */
ZT_API dux4l_objalloc DUX4L_obj_alloc(dux4l_slotmachine *sm, dux4f_obj *obj, size_t min,
				      size_t size, ztim_dur tmo, ztim_dur *dur);
/* The extent holding byte objoff, or {total size in 4 KB units, NULL} past the last. */
ZT_API dux4l_objalloc DUX4L_obj_find_alloc(dux4l_slotmachine *sm, dux4f_obj *obj, size_t objoff);
/* Shortens the last extent (at alloc_objoff_by4k) to newsize_by4k units (0 drops it);
 * the caller commits afterwards. */
ZT_API void DUX4L_obj_trim_last_alloc(dux4l_slotmachine *sm, dux4f_obj *obj,
				      size_t alloc_objoff_by4k, size_t newsize_by4k);
/* Deletes the object, clears *pobj, and returns the slots of its chain given back. */
ZT_API uint32_t DUX4L_obj_delete(dux4l_slotmachine *sm, dux4f_obj **pobj);

/* Calls func for every object of store position store_id (< 0: every store). */
ZT_API void DUX4L_obj_iterate(dux4l_slotmachine *sm, int store_id, DUX4L_slot_iterator_f *func,
			      void *priv);
/* Objects of store position store_id (<= 15), 0 for a position without an online store;
 * store_id < 0: of the whole book. */
ZT_API uint32_t DUX4L_obj_count(dux4l_slotmachine *sm, int store_id);

ZT_END_DECLS

#endif
