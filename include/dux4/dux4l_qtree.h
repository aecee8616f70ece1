/*
 * Qtree forest: one pool of 12-byte nodes in a single anonymous mapping, from which any
 * number of red-black trees of 31-bit references are built. A tree is only a 32-bit root
 * word kept by its user (DUX4L_QTREE_NIL when empty); a comparison callback turns
 * references into keys. Nodes have no parent link: every walk goes through a cursor
 * (dux4l_qtree, in the caller's memory) that carries the path from the root down.
 *
 * Node (three u32 words): word 0 bit 0 colour (1 red), bits 1..31 the reference; word 1 the
 * left child, word 2 the right child (in a free node: the next node of its free or reserve
 * list). A tree of one node has a red root; the root is not forced black.
 *
 * Locking: a tree has no lock; its user serialises every operation on it. A cursor belongs
 * to one thread at a time. Only the forest's free list and horizon are shared, under
 * free_nodes_mtx (the qtag lock class), taken inside insert (without reserve), reserve and
 * release. Misuse is an assertion failure.
 */
#ifndef DUX4_DUX4L_QTREE_H
#define DUX4_DUX4L_QTREE_H

#include <stddef.h>
#include <stdint.h>

#include "zeltrop/zdefs.h"
#include "zeltrop/zsync.h"

ZT_BEGIN_DECLS

#define DUX4L_QTREE_NIL 0xffffffffu
#define DUX4L_QTREE_MAX_REF 0x7fffffffu
#define DUX4L_QTREE_SDEPTH 64
#define DUX4L_FOREST_MAX_NODES 0xfffffffeu
#define DUX4L_FOREST_MAGIC 0x4f4b9a4cu
#define DUX4L_QTREE_MAGIC 0xdc050963u
#define DUX4L_QTREE_NODE_SIZE 12

typedef struct dux4l_qtree_node {
	uint32_t word[3]; /* colour | ref << 1, left, right */
} dux4l_qtree_node;

typedef struct dux4l_forest {
	uint32_t magic;
	uint32_t max_nodes;
	size_t map_size; /* max_nodes * 12 rounded up to 4096 */
	void *map;       /* MAP_FAILED while there is none */
	dux4l_qtree_node *nodes;
	zsync_mtx free_nodes_mtx;                            /* guards the four fields below */
	uint32_t free_horizon ZT_GUARDED_BY(free_nodes_mtx); /* first node never handed out */
	uint32_t free_start ZT_GUARDED_BY(free_nodes_mtx);
	uint32_t free_end ZT_GUARDED_BY(free_nodes_mtx);
	uint32_t free_n ZT_GUARDED_BY(free_nodes_mtx);
} dux4l_forest;

/* A cursor: the reserve it owns and a path from the root to the current position. */
typedef struct dux4l_qtree {
	uint32_t magic;
	uint32_t depth; /* 0: no position */
	uint32_t reserve_horizon;
	uint32_t reserve_horizon_n;
	uint32_t reserve_start, reserve_end;
	uint32_t reserve_n;
	dux4l_forest *forest;
	uint32_t *proot;
	uint32_t stack[DUX4L_QTREE_SDEPTH];
} dux4l_qtree;

/* Negative when `ref` sorts before `tree_ref`, 0 when equal, positive after. */
typedef int dux4l_qtree_cmp_f(void *priv, uint32_t ref, uint32_t tree_ref);

/* NULL when the mapping fails (also for 0 nodes). max_nodes <= DUX4L_FOREST_MAX_NODES. */
ZT_API dux4l_forest *DUX4L_forest_new(uint32_t max_nodes);
/* Clears *pforest. Trees and cursors still on it are not looked at. */
ZT_API void DUX4L_forest_destroy(dux4l_forest **pforest);
/* Nodes in trees and cursor reserves. */
ZT_API uint32_t DUX4L_forest_used(dux4l_forest *forest);
/* Bytes of nodes ever handed out; never decreases. */
ZT_API size_t DUX4L_forest_bytes_used(dux4l_forest *forest);

ZT_API void DUX4L_qtree_init(dux4l_qtree *q, dux4l_forest *forest);
/* Points the cursor at a tree (*proot NIL or a node) and clears the position. */
ZT_API void DUX4L_qtree_root(dux4l_qtree *q, uint32_t *proot);
/* Gives the reserve back and retires the cursor. */
ZT_API void DUX4L_qtree_fini(dux4l_qtree *q);
/* Holds at least n nodes; the count held, below n only when the forest is exhausted. */
ZT_API uint32_t DUX4L_qtree_reserve(dux4l_qtree *q, uint32_t n);
ZT_API uint32_t DUX4L_qtree_reserved(dux4l_qtree *q);
ZT_API void DUX4L_qtree_release(dux4l_qtree *q);
/* 0; or -1 with errno ENOMEM (no node) or EEXIST (an equal element). ref <= MAX_REF.
 * Clears the position. */
ZT_API int DUX4L_qtree_insert(dux4l_qtree *q, uint32_t ref, dux4l_qtree_cmp_f *cmp, void *priv);
/* Removes the element at the position (required) and clears the position; the node stays
 * in the cursor's reserve. */
ZT_API void DUX4L_qtree_remove(dux4l_qtree *q);
/* The equal element, or NIL; the position is on it, or cleared. */
ZT_API uint32_t DUX4L_qtree_find(dux4l_qtree *q, uint32_t ref, dux4l_qtree_cmp_f *cmp, void *priv);
/* The smallest element not below ref, or NIL; the position is on it, or cleared. */
ZT_API uint32_t DUX4L_qtree_nfind(dux4l_qtree *q, uint32_t ref, dux4l_qtree_cmp_f *cmp, void *priv);
ZT_API uint32_t DUX4L_qtree_min(dux4l_qtree *q);
ZT_API uint32_t DUX4L_qtree_max(dux4l_qtree *q);
ZT_API uint32_t DUX4L_qtree_at(dux4l_qtree *q);
/* Successor / predecessor; NIL at the end (the position stays) or without a position. */
ZT_API uint32_t DUX4L_qtree_next(dux4l_qtree *q);
ZT_API uint32_t DUX4L_qtree_prev(dux4l_qtree *q);
/* Checks order (when cmp is given) and the red-black rules; a broken one is an assertion
 * failure ("Ordering error", "Two red nodes in a row", "Differing blackheight"). */
ZT_API void DUX4L_qtree_verify(dux4l_qtree *q, dux4l_qtree_cmp_f *cmp, void *priv);
/* Builds a balanced tree from n references sorted ascending into the empty tree: 0, or -1
 * with errno ENOMEM when n nodes cannot be reserved. */
ZT_API int DUX4L_qtree_import(dux4l_qtree *q, uint32_t n, const uint32_t *refs);

ZT_END_DECLS

#endif
