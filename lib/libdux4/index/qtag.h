// The slot machine's qtag index: red-black trees of references (slot index × 9 + key
// number) into the slot table, one tree per root; the hashes stay in the slots. Roots lock
// themselves; no other slot machine lock is taken inside a root's mutex.
#ifndef DUX4_INDEX_QTAG_H
#define DUX4_INDEX_QTAG_H

#include <stdint.h>

#include "dux4/dux4f_slot.h"
#include "dux4/dux4l_qtag.h"
#include "dux4/dux4l_qtree.h"
#include "slot/sm.h"
#include "zeltrop/zsync.h"

#define DUX4L_SM_QTAG_INT_MAGIC 0xe91d246du

// One tree of references; n_refs is read without the lock by the root report.
struct dux4l_sm_qtag_root {
	uint32_t qtree_root ZT_GUARDED_BY(mtx);
	uint32_t n_refs;
	zsync_mtx mtx;
};

// The forest holds maxslots * 9 nodes, one for every possible reference, so registering
// never runs out of nodes.
struct dux4l_sm_qtag_int {
	uint32_t magic;
	dux4l_forest *forest;
	dux4l_sm_qtag_root *roots;  // n_roots of them
};

// The comparator's private pointer: key_arg stands for the reference placed or sought.
struct dux4l_qtag_cmp_tree_ctx {
	dux4l_slotmachine *sm;
	const dux4f_qtag *key_arg;
};

// By key_arg's hash words against ref_tree's qtag, then ref_arg against ref_tree.
int dux4l_qtag_cmp_tree(void *priv, uint32_t ref_arg, uint32_t ref_tree);
// qsort_r order of two references (priv: the slot machine): by qtag, then by value; two
// equal references are an assertion failure.
int dux4l_qtag_cmp_sort(const void *a, const void *b, void *priv);

// After the slot tables exist. Precondition: not yet initialised.
void dux4l_sm_qtag_init(dux4l_slotmachine *sm);
// Walks refuse to run from now on.
void dux4l_sm_qtag_stop(dux4l_slotmachine *sm);
// Precondition: stopped (or never initialised).
void dux4l_sm_qtag_cleanup(dux4l_slotmachine *sm);
// One root's references at start (any order; sorted in place). Precondition: the root is
// empty.
void dux4l_sm_qtag_import(dux4l_slotmachine *sm, uint32_t rootno, uint32_t n_refs, uint32_t *refs);
// A reference with a copy of the hash it names, so that sorting needs no read of the slot;
// `rootno` is the root it belongs to, for callers that group references by root.
struct dux4l_qtag_keyed_ref {
	uint64_t hash[2];
	uint32_t ref;
	uint32_t rootno;
};
// dux4l_sm_qtag_import for references whose hashes were copied where the slots were read
// anyway (the start's scan): `keyed` is sorted in place and `scratch` (room for n_refs)
// receives the sorted references. Precondition: each copy is the hash its reference names.
void dux4l_sm_qtag_import_keyed(dux4l_slotmachine *sm, uint32_t rootno, uint32_t n_refs,
				dux4l_qtag_keyed_ref *keyed, uint32_t *scratch);
// The root of the qtag held by slot `slotidx` (the holding slot's own index).
uint32_t dux4l_sm_qtag_rootno(const dux4l_slotmachine *sm, uint32_t slotidx,
			      const dux4f_qtag *qtag);
// Every qtag of the object's chain; n_keys is the object's qtag total.
void dux4l_sm_qtag_register(dux4l_slotmachine *sm, dux4f_obj *obj, uint32_t n_keys);
void dux4l_sm_qtag_deregister(dux4l_slotmachine *sm, dux4f_obj *obj);
// The qtag a reference names. Precondition: the slot holds that qtag entry.
const dux4f_qtag *dux4l_qtag_from_ref(const dux4l_slotmachine *sm, uint32_t ref);

#endif
