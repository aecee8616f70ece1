// The space allocator's internal state: free maps of mapped segments, sorted into twelve
// power-of-two size classes, the queue of waiting requests, and the array pool. Shared by
// alloc.cc and its white-box tests.
//
// Every function here that names no other lock requires the store mtx.
#ifndef DUX4_OBJ_ALLOC_INT_H
#define DUX4_OBJ_ALLOC_INT_H

#include <sys/queue.h>

#include "obj/space.h"

#define DUX4L_SM_ALLOC_INT_MAGIC 0x6dc94300u
#define DUX4L_SM_FREEMAP_MAGIC 0x1b3be31fu
#define DUX4L_SM_ALLOCQUEUE_MAGIC 0xecb9b140u

// Class c holds free extents of 2^c <= len < 2^(c+1) units; the last class every length
// from 2048 up. No request and no free extent of a map is longer than 2048 units.
#define DUX4L_SM_CLASS_MAX 11
#define DUX4L_SM_N_CLASSES (DUX4L_SM_CLASS_MAX + 1)
#define DUX4L_SM_ALLOC_MAX_BY4K 2048u
#define DUX4L_EXT_FREE_LEN_MAX 0xfffu
#define DUX4L_SM_EXT_ARRAY_N 6
#define DUX4L_SM_EXT_ARRAY_SET_N 47
// An object spans at most this many units.
#define DUX4L_SM_OBJ_MAX_BY4K 0xffffffffull
#define DUX4L_SM_ALLOC_PRUNE_SEGS 5

enum { seg_unmapped = 0, seg_mapped = 1 };

// bits 0..19 offset inside the segment, 20..31 length; length 0: empty.
typedef uint32_t ext_free;

static inline uint32_t ext_free_off(ext_free e)
{
	return e & DUX4L_EXT_FREE_OFF_MAX;
}
static inline uint32_t ext_free_len(ext_free e)
{
	return e >> 20;
}
static inline ext_free ext_free_make(uint32_t off, uint32_t len)
{
	ZAS_assert(off <= DUX4L_EXT_FREE_OFF_MAX && len <= DUX4L_EXT_FREE_LEN_MAX);
	return off | (len << 20);
}

// Filled from entry 0 upwards, emptied from the highest non-empty entry downwards.
struct ext_array {
	STAILQ_ENTRY(ext_array) list;
	ext_free a[DUX4L_SM_EXT_ARRAY_N];
};
STAILQ_HEAD(ext_array_head, ext_array);

// The unit in which arrays are allocated (1512 bytes).
struct ext_array_set {
	SLIST_ENTRY(ext_array_set) list;
	ext_array arrays[DUX4L_SM_EXT_ARRAY_SET_N];
};
SLIST_HEAD(ext_array_set_head, ext_array_set);

struct dux4l_sm_freemap {
	uint32_t magic;
	uint32_t segno;
	TAILQ_ENTRY(dux4l_sm_freemap) list;
	struct {
		ext_array_head head;  // newest array first
		uint32_t n;           // extents
	} cls[DUX4L_SM_N_CLASSES];
};
TAILQ_HEAD(dux4l_sm_freemap_head, dux4l_sm_freemap);

struct dux4l_sm_allocreq {
	uint32_t objidx;
	uint32_t zxid;
	uint32_t chain_last;  // the slot that receives the new entry
	uint32_t min_by4k;
	uint32_t size_by4k;
	// The segments the object occupies already; NULL for an object whose head is its only
	// slot, whose extents are looked at instead.
	dux4l_sm_seglist *seglist;
};

// A waiting request; on the requester's stack.
struct dux4l_sm_allocqueue {
	uint32_t magic;
	uint32_t triggered;
	zsync_cond cond;
	TAILQ_ENTRY(dux4l_sm_allocqueue) list;
	dux4l_sm_allocreq arq;
	dux4f_alloc *return_alloc;
};
TAILQ_HEAD(dux4l_sm_allocqueue_head, dux4l_sm_allocqueue);

struct dux4l_sm_alloc_int {
	uint32_t magic;
	void *calldown_priv;
	dux4l_sm_store *sms;
	uint32_t reserve_class_min;
	size_t reserve_by4k;  // 2^c for every mapped extent of a class c >= reserve_class_min
	dux4l_sm_allocqueue_head queue;
	uint32_t n_queue;
	dux4l_sm_freemap_head maps;  // published, oldest first
	dux4l_sm_freemap_head maps_removed;
	uint32_t mapped[DUX4L_SM_N_CLASSES];
	// Bit c set exactly while mapped[c] > 0: a request finds its class with one bit scan
	// instead of a walk over the counts.
	uint32_t mapped_classes;
	ext_array_head free_arrays;
	ext_array_set_head cleanup_sets;
	// Round-robin positions of the remap and prune passes, kept across passes.
	uint32_t remap_pos;
	uint32_t prune_pos;
};

// The class whose extents all cover s units (s > 0): the smallest c with 2^c >= s; above
// DUX4L_SM_CLASS_MAX for s > 2048.
unsigned dux4l_sm_class_roundup(uint32_t s);
// floor(log2 len), at most DUX4L_SM_CLASS_MAX. Precondition: len > 0.
unsigned dux4l_sm_size_to_class(uint32_t len);

// Steps of the start that need no thread: the state, its condition, the reserve class;
// `started` set. dux4l_sm_alloc_start runs it and then the thread.
void dux4l_sm_alloc_prepare(dux4l_sm_store *sms);
dux4f_alloc *dux4l_sm_alloc_stage2(dux4l_sm_alloc_int *ai, dux4l_sm_allocreq *arq);
// Without the store mtx: a new, unpublished map of an unmapped segment.
dux4l_sm_freemap *dux4l_sm_alloc_build_freemap(dux4l_sm_alloc_int *ai, uint32_t segno,
					       bool do_prune);
// An empty map of segno and one more free extent in it (no counter changes).
dux4l_sm_freemap *dux4l_sm_freemap_new(uint32_t segno);
void dux4l_sm_freemap_put(dux4l_sm_alloc_int *ai, dux4l_sm_freemap *map, uint32_t off_by4k,
			  uint32_t len_by4k);
// True when the map holds no extent of a class >= reserve_class_min.
bool dux4l_sm_freemap_empty(const dux4l_sm_alloc_int *ai, const dux4l_sm_freemap *map);
void dux4l_sm_freemap_add(dux4l_sm_alloc_int *ai, dux4l_sm_freemap *map);
void dux4l_sm_freemap_remove(dux4l_sm_alloc_int *ai, dux4l_sm_freemap **pmap);
void dux4l_sm_freemap_destroy(dux4l_sm_alloc_int *ai, dux4l_sm_freemap **pmap);
void dux4l_sm_alloc_clean_freemap(dux4l_sm_alloc_int *ai);
ext_array *dux4l_sm_alloc_get_array(dux4l_sm_alloc_int *ai);
// Whether the thread tries an unmapped segment: its fill is at most
// size * remap_threshold^(failed_maps + 1).
bool dux4l_sm_alloc_eval_seg(const dux4l_sm_store *sms, uint32_t segno);
// Publishes a built map that holds reserve-class space after a journal sync that
// returned sync_rc; else destroys it. True when published.
bool dux4l_sm_alloc_publish_synced(dux4l_sm_alloc_int *ai, dux4l_sm_freemap **pmap, int sync_rc);
void *dux4l_sm_alloc_thread(void *priv, void *calldown_priv);

static inline dux4l_sm_alloc_int *dux4l_sm_alloc_state(dux4l_sm_store *sms)
{
	auto *ai = static_cast<dux4l_sm_alloc_int *>(sms->alloc.ai);
	ZAS_check_obj(ai, DUX4L_SM_ALLOC_INT_MAGIC);
	return ai;
}

#endif
