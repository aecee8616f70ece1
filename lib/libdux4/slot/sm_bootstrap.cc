// Bootstrap scan: rebuilds from the slot table what is not persisted (free and unseen
// slots, unreachable objects, segment lists and usage, vary library, qtag references) with
// `startup_threads` workers that stripe the table by 4 KB pages, asks the populate callback
// about every object of an online store, and merges the workers' private results. The same
// workers first read the tables from the book in 4 MB pieces: many reads in flight, and the
// first touch of every fresh page of table memory spread over the threads, instead of one
// thread faulting in the whole table while it waits for one large read.
//
// Everything read here comes from the disk: a broken chain is dropped, a contradiction
// between structures is a corrupt book, and neither may crash the start.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "dux4/dux4l_chksum.h"
#include "index/qtag.h"
#include "obj/space.h"
#include "slot/sm.h"
#include "sys_internal.h"
#include "zeltrop/zsb.h"

#define DUX4L_SMBS_SCAN_WORKER_MAGIC 0x602a74b8u
#define DUX4L_SMBS_STOREDATA_MAGIC 0x0448d1abu
#define DUX4L_SMBS_QTAGS_MAGIC 0x5686b93eu
#define DUX4L_SMBS_SCAN_MAGIC 0x3be0c5d1u

// Qtag entries per slot: a reference is slot index * 9 + position.
#define SMBS_QTAG_REFS_PER_SLOT 9u

// One worker's qtag references in scan order, and their places grouped by root: root r's
// are refs[order[first[r]]] up to refs[order[first[r + 1] - 1]]. Each carries a copy of its
// hash, taken while the scan had the slot at hand: the import sorts the copies instead of
// reading every slot again, in an order that jumps all over the table.
struct dux4l_smbs_qtag_part {
	std::vector<uint32_t> first;
	std::vector<uint32_t> order;
	std::vector<dux4l_qtag_keyed_ref> refs;
};

// Handed over once per worker, read only by the import once the workers are joined.
struct dux4l_smbs_qtags {
	uint32_t magic;
	uint32_t n_roots;
	zsync_mtx mtx;
	std::vector<dux4l_smbs_qtag_part> parts ZT_GUARDED_BY(mtx);
};

struct dux4l_smbs_storeseg {
	dux4l_slist objslots;
	size_t used_by4k;
	size_t n_chunks;
};

struct dux4l_smbs_storedata {
	uint32_t magic;
	uint32_t n_objects;
	uint32_t n_segs;
	dux4l_slist_pool *slist_pool;
	dux4l_smbs_storeseg *segs;
	dux4l_zbm *dbg_map;
};

struct dux4l_smbs_scan_worker {
	uint32_t magic;
	dux4l_slotmachine *sm;
	dux4l_smbs_scan *scan;
	pthread_t thread;
	DUX4L_populate_f *func;
	void *func_priv;
	void *calldown_priv;
	uint32_t workerid;
	uint32_t startidx;
	uint32_t endidx;
	uint32_t blocklen;
	uint32_t blockincrement;
	uint32_t maxslotsused;
	uint64_t salt;
	dux4l_zbm *seenmap;
	uint32_t n_seen;
	dux4l_zbm *freemap;
	uint32_t n_free;
	dux4l_zbm *obj_unreach;
	uint32_t n_obj_unreach;
	dux4l_smbs_qtags *qtags;
	// The worker's qtag references, handed to the collection when its scan is done.
	std::vector<dux4l_qtag_keyed_ref> qrefs;
	dux4l_varylib *varylib;
	zsb *varylib_zsb;
	dux4l_sm_seglist seglist;
	struct {
		dux4l_smbs_storedata *data;
		uint32_t n_obj_unreach;
	} stores[DUX4F_BOOK_MAX_STORES];
	char corrupt_text[64];
};

// The workers read the tables in pieces of this size first, each taking the next piece:
// large enough that two workers seldom fault in the same huge page of a table at once.
#define SMBS_READ_CHUNK (4u << 20)
// Pieces of fresh table memory the workers touch: a few dozen pages, so that the pages the
// replay writes (often only a few hundred) still spread over every worker.
#define SMBS_TOUCH_CHUNK (128u << 10)

enum dux4l_smbs_scan_state { SMBS_SCAN_READING = 0, SMBS_SCAN_GO = 1, SMBS_SCAN_CANCEL = 2 };

struct dux4l_smbs_scan {
	uint32_t magic;
	dux4l_slotmachine *sm;
	std::vector<dux4l_smbs_scan_worker *> workers;
	dux4l_smbs_tableread *reads;
	unsigned n_reads;
	uint64_t n_chunks;  // of all reads, numbered through in order
	ztim_real t_reads;
	zsync_mtx mtx;
	zsync_cond cond;
	uint64_t next_chunk ZT_GUARDED_BY(mtx);
	std::vector<uint64_t> chunks_done ZT_GUARDED_BY(mtx);  // per read
	bool read_failed ZT_GUARDED_BY(mtx);
	unsigned n_read_done ZT_GUARDED_BY(mtx);
	dux4l_smbs_scan_state state ZT_GUARDED_BY(mtx);
	// Fresh table memory the workers touch between their reads and the scan: set once
	// under mtx, then only read; pieces taken through next_touch.
	const dux4l_smbs_freshrange *touch ZT_GUARDED_BY(mtx);
	unsigned n_touch;
	uint64_t n_touch_chunks;
	uint64_t next_touch ZT_GUARDED_BY(mtx);
	unsigned n_touch_done ZT_GUARDED_BY(mtx);
	// The starting thread's own: what it told the workers (READING: not yet), when, and
	// the end of the scanned part.
	dux4l_smbs_scan_state released;
	ztim_real t_scan;
	uint32_t endidx;
};

namespace {

// How one step of the scan ends.
enum smbs_step { STEP_OK = 0, STEP_DROP = 1, STEP_CORRUPT = 2 };

// The worker stops with one text for every corruption; the line tells where it was found.
#define SMBS_CORRUPT(w) smbs_corrupt(w, __LINE__)
smbs_step smbs_corrupt(dux4l_smbs_scan_worker *w, int line)
{
	if (w->corrupt_text[0] == '\0')
		snprintf(w->corrupt_text, sizeof w->corrupt_text, "dux4l_slotmachine_bootstrap:%d",
			 line);
	return STEP_CORRUPT;
}

// A slot that lies within the scanned part, has `type`, names its own index and checksums.
// A slot of the table whose header names another index was not written there by the
// slot machine and counts as damaged like a failed checksum.
bool smbs_slot_valid(const dux4l_smbs_scan_worker *w, uint32_t idx, unsigned type)
{
	if (idx >= w->endidx)
		return false;
	const dux4f_slot *s = DUX4L_slot_c(w->sm, idx);
	return s->hdr.type == type && s->hdr.idx == idx &&
	       s->hdr.chksum == DUX4F_slot_chksum(s, w->salt);
}

int dux4l_smbs_mark_seen(dux4l_smbs_scan_worker *w, uint32_t idx)
{
	ZAS_assert(idx < w->endidx);
	if (DUX4L_zbm_test(w->seenmap, idx))
		return -1;
	DUX4L_zbm_set(w->seenmap, idx);
	w->n_seen++;
	return 0;
}

// Marks a slot of a kept structure seen and raises the worker's highest used slot.
smbs_step smbs_take(dux4l_smbs_scan_worker *w, uint32_t idx)
{
	if (dux4l_smbs_mark_seen(w, idx) != 0)
		return SMBS_CORRUPT(w);
	if (idx + 1 > w->maxslotsused)
		w->maxslotsused = idx + 1;
	return STEP_OK;
}

// ---- Qtag collection ------------------------------------------------------------------

void smbs_qtags_check(const dux4l_smbs_qtags *qtags)
{
	ZAS_check_obj(qtags, DUX4L_SMBS_QTAGS_MAGIC);
}

// ---- Vary library references ------------------------------------------------------------

// The worker's entry for the VARYLIB chain at vslot with one more reference; NULL with
// *perr clear drops, NULL with *perr set is a corrupt book.
dux4l_varylib_entry *dux4l_smbs_slotvarylib_reference(dux4l_smbs_scan_worker *w, uint32_t vslot,
						      const char **perr)
{
	*perr = NULL;
	if (!smbs_slot_valid(w, vslot, DUX4F_SLOT_VARYLIB))
		return NULL;
	const dux4f_varylib *v = DUX4L_slot_varylib_c(w->sm, vslot);
	if (v->len == 0 || v->len > DUX4F_VARY_DATA_MAX) {
		SMBS_CORRUPT(w);
		*perr = w->corrupt_text;
		return NULL;
	}
	// Indexes are handed out lowest first, one per chain, so a live index is below
	// maxslots; a larger one would make the library build every table up to it.
	if (v->varylib_idx >= w->sm->maxslots) {
		SMBS_CORRUPT(w);
		*perr = w->corrupt_text;
		return NULL;
	}
	dux4l_varylib_entry *e = DUX4L_varylib_get(w->varylib, v->varylib_idx);
	if (e != NULL) {
		if (e->slotidx != vslot) {
			SMBS_CORRUPT(w);
			*perr = w->corrupt_text;
			return NULL;
		}
		DUX4L_varylib_ref_entry(w->varylib, e);
		return e;
	}
	uint32_t links = 0;
	for (uint32_t c = v->hdr.chain_next; c != DUX4F_SLOTCHAIN_END;
	     c = DUX4L_slot_c(w->sm, c)->hdr.chain_next) {
		if (!smbs_slot_valid(w, c, DUX4F_SLOT_VARYCONT))
			return NULL;
		const dux4f_varylib *vc = DUX4L_slot_varycont_c(w->sm, c);
		if (vc->varycont_chainfirst != vslot || vc->len == 0 ||
		    vc->len > DUX4F_VARY_DATA_MAX || ++links > w->endidx) {
			SMBS_CORRUPT(w);
			*perr = w->corrupt_text;
			return NULL;
		}
	}
	e = DUX4L_varylib_ref_idx(w->varylib, v->varylib_idx);
	ZAS_assert(e != NULL && e->refcnt == 1 && e->spec == NULL);
	ZAS_assert(e->slotidx == DUX4F_VARYIDX_NOVARY);
	e->slotidx = vslot;
	return e;
}

smbs_step dux4l_smbs_slotvarylib_process(dux4l_smbs_scan_worker *w, uint32_t vslot)
{
	const char *err = NULL;
	dux4l_varylib_entry *e = dux4l_smbs_slotvarylib_reference(w, vslot, &err);
	if (e == NULL)
		return err != NULL ? STEP_CORRUPT : STEP_DROP;
	if (e->spec != NULL)
		return SMBS_CORRUPT(w);
	ZAS_assert(e->slotidx == vslot);
	ZSB_clear(w->varylib_zsb);
	uint32_t c = vslot;
	while (c != DUX4F_SLOTCHAIN_END) {
		// The chain was checked when the entry was made; it is walked again here.
		if (!smbs_slot_valid(w, c, c == vslot ? DUX4F_SLOT_VARYLIB : DUX4F_SLOT_VARYCONT))
			return SMBS_CORRUPT(w);
		const dux4f_varylib *s = &DUX4L_slot_c(w->sm, c)->varylib;
		if (smbs_take(w, c) != STEP_OK)
			return STEP_CORRUPT;
		ZAS_assert(ZSB_bcat(w->varylib_zsb, s->data, s->len) == 0);
		c = s->hdr.chain_next;
	}
	ZAS_assert(ZSB_finish(w->varylib_zsb) == 0);
	const ssize_t len = ZSB_len(w->varylib_zsb);
	ZAS_assert(len > 0 && len <= UINT32_MAX);
	if (DUX4L_varylib_set_spec(w->varylib, e, ZSB_data(w->varylib_zsb),
				   static_cast<uint32_t>(len)) != 0)
		return SMBS_CORRUPT(w);
	return STEP_OK;
}

// ---- Objects ----------------------------------------------------------------------------

// Entry counts beyond a slot's room would make every reader run past it.
bool smbs_obj_counts_fit(const dux4f_obj *obj)
{
	return dux4f_objdata_n(obj) <= DUX4F_OBJ_DATA_MAX;
}

bool smbs_cont_counts_fit(const dux4f_cont *cont)
{
	return dux4f_contdata_n(cont) <= DUX4F_CONT_DATA_MAX;
}

void smbs_register_qtags(dux4l_smbs_scan_worker *w, uint32_t slotidx, const dux4f_objdata *data,
			 unsigned n_qtag);

smbs_step smbs_obj_unreach(dux4l_smbs_scan_worker *w, uint32_t idx, const dux4f_obj *obj)
{
	if (smbs_take(w, idx) != STEP_OK)
		return STEP_CORRUPT;
	for (uint32_t c = obj->hdr.chain_next; c != DUX4F_SLOTCHAIN_END;
	     c = DUX4L_slot_c(w->sm, c)->hdr.chain_next)
		if (smbs_take(w, c) != STEP_OK)
			return STEP_CORRUPT;
	ZAS_assert(!DUX4L_zbm_test(w->obj_unreach, idx));
	DUX4L_zbm_set(w->obj_unreach, idx);
	w->n_obj_unreach++;
	w->stores[obj->store_id].n_obj_unreach++;
	return STEP_OK;
}

smbs_step smbs_obj_online(dux4l_smbs_scan_worker *w, uint32_t idx, const dux4f_obj *obj)
{
	dux4l_slotmachine *sm = w->sm;
	dux4l_smbs_storedata *sd = w->stores[obj->store_id].data;
	ZAS_check_obj(sd, DUX4L_SMBS_STOREDATA_MAGIC);
	if (w->func != NULL) {
		const dux4l_popresult_e r =
		    w->func(w->workerid, obj, dux4l_sm_qslotaddr(sm, idx)->t_ban, w->func_priv,
			    w->calldown_priv);
		ZAS_assert(r == dux4l_pop_corrupt_book || r == dux4l_pop_drop ||
			   r == dux4l_pop_keep);
		if (r == dux4l_pop_corrupt_book)
			return SMBS_CORRUPT(w);
		if (r == dux4l_pop_drop)
			return STEP_DROP;
	}
	dux4l_sm_seglist_reset(&w->seglist, obj->store_id);
	if (smbs_take(w, idx) != STEP_OK)
		return STEP_CORRUPT;
	smbs_register_qtags(w, idx, obj->objdata, obj->n_qtag);
	if (dux4l_sm_seglist_fill_objslot(&w->seglist, sm, obj) != 0)
		return SMBS_CORRUPT(w);
	for (uint32_t c = obj->hdr.chain_next; c != DUX4F_SLOTCHAIN_END;
	     c = DUX4L_slot_c(sm, c)->hdr.chain_next) {
		const dux4f_cont *cont = DUX4L_slot_cont_c(sm, c);
		if (smbs_take(w, c) != STEP_OK)
			return STEP_CORRUPT;
		smbs_register_qtags(w, c, cont->contdata, cont->n_qtag);
		if (dux4l_sm_seglist_fill_contslot(&w->seglist, sm, cont) != 0)
			return SMBS_CORRUPT(w);
	}
	const dux4l_sm_seglist *sl = &w->seglist;
	for (uint32_t i = 0; i < sl->len; i++) {
		const dux4l_sm_seglist_inner *seg = &sl->seg[i];
		if (seg->segno >= sd->n_segs || seg->n_chunks > seg->size_by4k)
			return SMBS_CORRUPT(w);
	}
	for (uint32_t i = 0; i < sl->len; i++) {
		const dux4l_sm_seglist_inner *seg = &sl->seg[i];
		dux4l_smbs_storeseg *ss = &sd->segs[seg->segno];
		ss->used_by4k += seg->size_by4k;
		ss->n_chunks += seg->n_chunks;
		dux4l_slist_append(&ss->objslots, sd->slist_pool, idx,
				   static_cast<uint32_t>(obj->zxid));
	}
	sd->n_objects++;
	if (sd->dbg_map != NULL)
		dux4l_sm_allocdbg_map_obj(sm, sd->dbg_map, obj, true);
	return STEP_OK;
}

void smbs_register_qtags(dux4l_smbs_scan_worker *w, uint32_t slotidx, const dux4f_objdata *data,
			 unsigned n_qtag)
{
	for (unsigned i = 0; i < n_qtag; i++) {
		const dux4f_qtag *q = &data[i].qtag;
		const uint32_t root = dux4l_sm_qtag_rootno(w->sm, slotidx, q);
		w->qrefs.push_back({{q->hash.uint64[0], q->hash.uint64[1]},
				    slotidx * SMBS_QTAG_REFS_PER_SLOT + i,
				    root});
	}
}

// Hands the worker's qtag references to the collection with their places grouped by root,
// in one lock; the import gathers each root's from every worker's part. Only the grouping
// by root matters (the import orders each root's references by key), so a counting pass
// over the roots groups them in linear time, where a comparison sort of every worker's
// references took longer than its scan. The places are grouped, not the references
// themselves: moving six times as many bytes to places all over a list as large as a cache
// took several times as long.
void smbs_hand_over_qtags(dux4l_smbs_scan_worker *w)
{
	std::vector<dux4l_qtag_keyed_ref> &q = w->qrefs;
	if (q.empty())
		return;
	ZAS_assert(q.size() <= UINT32_MAX);
	const uint32_t n_roots = w->qtags->n_roots;
	std::vector<uint32_t> first(static_cast<size_t>(n_roots) + 1, 0);
	for (const dux4l_qtag_keyed_ref &e : q) {
		ZAS_assert(e.rootno < n_roots);
		first[e.rootno + 1]++;
	}
	for (uint32_t r = 0; r < n_roots; r++)
		first[r + 1] += first[r];
	std::vector<uint32_t> order(q.size());
	{
		std::vector<uint32_t> at(first.begin(), first.end() - 1);
		for (uint32_t i = 0; i < q.size(); i++)
			order[at[q[i].rootno]++] = i;
	}
	dux4l_smbs_qtags_register(w->qtags, &first, &order, &q);
}

// The chain of the head at idx: range, type, checksum, head index and room are checked
// before "already seen", so that a chain running into another object's continuation drops
// this object whichever worker or order met that continuation first.
smbs_step smbs_obj_check_chain(dux4l_smbs_scan_worker *w, uint32_t idx, const dux4f_obj *obj)
{
	uint32_t links = 0;
	for (uint32_t c = obj->hdr.chain_next; c != DUX4F_SLOTCHAIN_END;
	     c = DUX4L_slot_c(w->sm, c)->hdr.chain_next) {
		if (!smbs_slot_valid(w, c, DUX4F_SLOT_CONT))
			return STEP_DROP;
		const dux4f_cont *cont = DUX4L_slot_cont_c(w->sm, c);
		if (cont->objidx != idx || !smbs_cont_counts_fit(cont))
			return STEP_DROP;
		// Every link lies below endidx: a longer chain runs in a circle.
		if (DUX4L_zbm_test(w->seenmap, c) || ++links > w->endidx)
			return SMBS_CORRUPT(w);
	}
	return STEP_OK;
}

smbs_step dux4l_smbs_slotobj(dux4l_smbs_scan_worker *w, uint32_t idx)
{
	const dux4f_obj *obj = DUX4L_slot_obj_c(w->sm, idx);
	if (!smbs_obj_counts_fit(obj))
		return STEP_DROP;
	smbs_step st = smbs_obj_check_chain(w, idx, obj);
	if (st != STEP_OK)
		return st;
	dux4l_varylib_entry *vary = NULL;
	if (obj->vary_slotidx != DUX4F_VARYIDX_NOVARY) {
		if (obj->vary_slotidx >= w->endidx ||
		    DUX4L_slot_c(w->sm, obj->vary_slotidx)->hdr.type != DUX4F_SLOT_VARYLIB)
			return STEP_DROP;
		const char *err = NULL;
		vary = dux4l_smbs_slotvarylib_reference(w, obj->vary_slotidx, &err);
		if (vary == NULL)
			return err != NULL ? STEP_CORRUPT : STEP_DROP;
	}
	if (w->stores[obj->store_id].data != NULL)
		st = smbs_obj_online(w, idx, obj);
	else
		st = smbs_obj_unreach(w, idx, obj);
	if (st != STEP_OK && vary != NULL)
		DUX4L_varylib_deref_entry(w->varylib, &vary);
	return st;
}

// ---- The worker -------------------------------------------------------------------------

smbs_step dux4l_smbs_slotidx(dux4l_smbs_scan_worker *w, uint32_t idx)
{
	const dux4f_slot *s = DUX4L_slot_c(w->sm, idx);
	switch (s->hdr.type) {
	case DUX4F_SLOT_FREE:
		ZAS_assert(dux4l_smbs_mark_seen(w, idx) == 0);
		DUX4L_zbm_set(w->freemap, idx);
		w->n_free++;
		return STEP_OK;
	case DUX4F_SLOT_OBJ:
	case DUX4F_SLOT_VARYLIB:
		if (s->hdr.idx != idx || s->hdr.chksum != DUX4F_slot_chksum(s, w->salt))
			return STEP_DROP;
		// Heads are reached only here and chains mark only continuations.
		if (DUX4L_zbm_test(w->seenmap, idx))
			return SMBS_CORRUPT(w);
		return s->hdr.type == DUX4F_SLOT_OBJ ? dux4l_smbs_slotobj(w, idx)
						     : dux4l_smbs_slotvarylib_process(w, idx);
	default:
		// Continuations come with their chains. A journal-only freelist slot in the
		// table is outside damage: it stays unseen and is freed after start.
		return STEP_OK;
	}
}

void dux4l_smbs_scan_worker_prep(dux4l_smbs_scan_worker *w, void *calldown_priv)
{
	dux4l_slotmachine *sm = w->sm;
	w->calldown_priv = calldown_priv;
	w->freemap = DUX4L_zbm_new(sm->maxslots);
	w->seenmap = DUX4L_zbm_new(w->endidx);
	w->obj_unreach = DUX4L_zbm_new(w->endidx);
	w->varylib = DUX4L_varylib_new();
	w->varylib_zsb = ZSB_new(NULL, NULL, 256, ZSB_GROWABLE);
	ZAS_assert(w->freemap != NULL && w->seenmap != NULL && w->obj_unreach != NULL);
	// Room for one qtag reference per slot of the worker's blocks, the common case, so
	// that the list is not moved to fresh memory again and again as it grows; memory of
	// slots without qtags is reserved but never touched.
	if (w->startidx < w->endidx)
		w->qrefs.reserve((w->endidx - w->startidx) / w->blockincrement * w->blocklen +
				 w->blocklen);
	ZAS_assert(w->varylib != NULL && w->varylib_zsb != NULL);
	uint32_t max_segs = 0;
	for (unsigned i = 0; i < DUX4F_BOOK_MAX_STORES; i++) {
		const dux4l_sm_store *sms = sm->stores[i].sms;
		if (sms == NULL)
			continue;
		ZAS_check_obj(sms, DUX4L_SM_STORE_MAGIC);
		ZAS_assert(sms->n_segs > 0);
		auto *sd =
		    static_cast<dux4l_smbs_storedata *>(calloc(1, sizeof(dux4l_smbs_storedata)));
		ZAS_assert(sd != NULL);
		sd->magic = DUX4L_SMBS_STOREDATA_MAGIC;
		sd->n_segs = sms->n_segs;
		sd->slist_pool = dux4l_slist_pool_new();
		sd->segs = static_cast<dux4l_smbs_storeseg *>(
		    calloc(sd->n_segs, sizeof(dux4l_smbs_storeseg)));
		ZAS_assert(sd->slist_pool != NULL && sd->segs != NULL);
		for (uint32_t s = 0; s < sd->n_segs; s++)
			dux4l_slist_init(&sd->segs[s].objslots);
		if (sms->alloc.dbg_map != NULL) {
			sd->dbg_map = DUX4L_zbm_new(sms->alloc.dbg_map->nbits);
			ZAS_assert(sd->dbg_map != NULL);
		}
		w->stores[i].data = sd;
		if (sms->n_segs > max_segs)
			max_segs = sms->n_segs;
	}
	dux4l_sm_seglist_init(&w->seglist, 0);
	dux4l_sm_seglist_reserve(&w->seglist, max_segs);
}

// Chunk number `chunk` of ranges cut into pieces of `piece` bytes, counted over the
// ranges in order: the range it lies in (returned), its offset there and its length.
template <class Range>
unsigned smbs_chunk_piece(const Range *ranges, unsigned n_ranges, uint64_t chunk, uint64_t piece,
			  uint64_t *at, uint64_t *len)
{
	uint64_t first = 0;
	unsigned r = 0;
	for (;; r++) {
		ZAS_assert(r < n_ranges);
		const uint64_t n = (ranges[r].len + piece - 1) / piece;
		if (chunk < first + n)
			break;
		first += n;
	}
	*at = (chunk - first) * piece;
	*len = ranges[r].len - *at < piece ? ranges[r].len - *at : piece;
	return r;
}

uint64_t smbs_read_chunks_of(const dux4l_smbs_tableread *rd)
{
	return (rd->len + SMBS_READ_CHUNK - 1) / SMBS_READ_CHUNK;
}

// Reads pieces of the tables until none is left or a read failed.
void smbs_read_chunks(dux4l_smbs_scan *scan)
{
	const int fd = scan->sm->book->fd_dio;
	for (;;) {
		ZSYNC_mtx_lock(&scan->mtx);
		const uint64_t chunk = scan->next_chunk;
		const bool stop = scan->read_failed || chunk >= scan->n_chunks;
		if (!stop)
			scan->next_chunk++;
		ZSYNC_mtx_unlock(&scan->mtx);
		if (stop)
			return;
		uint64_t at, len;
		const unsigned r =
		    smbs_chunk_piece(scan->reads, scan->n_reads, chunk, SMBS_READ_CHUNK, &at, &len);
		dux4l_smbs_tableread *rd = &scan->reads[r];
		uint8_t *mem = static_cast<uint8_t *>(rd->mem) + at;
		const ssize_t got = DUX4L_pread_all(fd, mem, len, static_cast<off_t>(rd->off + at));
		const int err = got < 0 ? errno : 0;
		// The first access from this process to a page the device filled can cost
		// several microseconds (a virtual machine mapping guest pages lazily): made here,
		// it overlaps with the other workers' reads instead of stalling the scan.
		for (ssize_t o = 0; o < got; o += DUX4F_PAGE)
			(void)*static_cast<volatile uint8_t *>(mem + o);
		const ztim_real t = ZTIM_real();
		ZSYNC_mtx_lock(&scan->mtx);
		if (got < 0 || static_cast<uint64_t>(got) != len) {
			scan->read_failed = true;
			if (rd->err == 0 && !rd->short_read) {
				rd->err = err;
				rd->short_read = got >= 0;
			}
		}
		if (t - scan->t_reads > rd->seconds)
			rd->seconds = t - scan->t_reads;
		if (++scan->chunks_done[r] == smbs_read_chunks_of(rd) || scan->read_failed)
			ZSYNC_cond_broadcast(&scan->cond);
		ZSYNC_mtx_unlock(&scan->mtx);
	}
}

// Touches pieces of the fresh ranges until none is left. Each first access of a fresh 4 KB
// page is a trap, and where a hypervisor maps guest pages lazily a second one of its own:
// tens of microseconds a page, paid by one thread for every page it writes first. Spread
// over the workers before the replay writes there, they cost a fraction of that. The page
// tables of a piece are filled in one call first, which takes the guest's traps away; the
// write then maps each page for the hypervisor, and keeps the byte it writes.
void smbs_touch_chunks(dux4l_smbs_scan *scan)
{
	for (;;) {
		ZSYNC_mtx_lock(&scan->mtx);
		const uint64_t chunk = scan->next_touch;
		const bool stop = chunk >= scan->n_touch_chunks;
		if (!stop)
			scan->next_touch++;
		const dux4l_smbs_freshrange *ranges = scan->touch;
		ZSYNC_mtx_unlock(&scan->mtx);
		if (stop)
			return;
		uint64_t at, len;
		const unsigned r =
		    smbs_chunk_piece(ranges, scan->n_touch, chunk, SMBS_TOUCH_CHUNK, &at, &len);
		dux4l_smbs_touch(static_cast<uint8_t *>(ranges[r].mem) + at, len);
	}
}

// The reads first, then the wait for the starting thread's word: touch fresh memory (once),
// scan, or end at once without a callback (the start failed before the scan).
bool smbs_read_then_wait(dux4l_smbs_scan_worker *w)
{
	dux4l_smbs_scan *scan = w->scan;
	smbs_read_chunks(scan);
	bool touched = false;
	ZSYNC_mtx_lock(&scan->mtx);
	if (++scan->n_read_done == scan->workers.size())
		ZSYNC_cond_broadcast(&scan->cond);
	for (;;) {
		while (scan->state == SMBS_SCAN_READING && (touched || scan->touch == NULL))
			ZSYNC_cond_wait(&scan->cond, &scan->mtx);
		if (scan->state != SMBS_SCAN_READING || touched)
			break;
		ZSYNC_mtx_unlock(&scan->mtx);
		smbs_touch_chunks(scan);
		ZSYNC_mtx_lock(&scan->mtx);
		touched = true;
		if (++scan->n_touch_done == scan->workers.size())
			ZSYNC_cond_broadcast(&scan->cond);
	}
	const bool go = scan->state == SMBS_SCAN_GO;
	ZSYNC_mtx_unlock(&scan->mtx);
	return go;
}

void *dux4l_smbs_workthread(void *priv, void *calldown_priv)
{
	auto *w = static_cast<dux4l_smbs_scan_worker *>(priv);
	ZAS_check_obj(w, DUX4L_SMBS_SCAN_WORKER_MAGIC);
	if (!smbs_read_then_wait(w))
		return NULL;
	dux4l_smbs_scan_worker_prep(w, calldown_priv);
	bool corrupt = false;
	for (uint64_t start = w->startidx; start < w->endidx && !corrupt;
	     start += w->blockincrement) {
		const uint64_t end =
		    start + w->blocklen < w->endidx ? start + w->blocklen : w->endidx;
		for (uint64_t i = start; i < end && !corrupt; i++)
			corrupt = dux4l_smbs_slotidx(w, static_cast<uint32_t>(i)) == STEP_CORRUPT;
	}
	if (w->func != NULL) {
		const dux4l_popresult_e r =
		    w->func(w->workerid, NULL, 0.0, w->func_priv, w->calldown_priv);
		ZAS_assert(r == dux4l_pop_flushed);
	}
	if (!corrupt)
		smbs_hand_over_qtags(w);
	return corrupt ? w->corrupt_text : NULL;
}

void smbs_worker_free(dux4l_smbs_scan_worker *w)
{
	ZAS_check_obj(w, DUX4L_SMBS_SCAN_WORKER_MAGIC);
	for (unsigned i = 0; i < DUX4F_BOOK_MAX_STORES; i++) {
		dux4l_smbs_storedata *sd = w->stores[i].data;
		if (sd == NULL)
			continue;
		ZAS_check_obj(sd, DUX4L_SMBS_STOREDATA_MAGIC);
		// The lists' arrays belong to the pool and go with it.
		dux4l_slist_pool_destroy(&sd->slist_pool);
		free(sd->segs);
		if (sd->dbg_map != NULL)
			DUX4L_zbm_destroy(&sd->dbg_map);
		free(sd);
	}
	if (w->freemap != NULL)
		DUX4L_zbm_destroy(&w->freemap);
	if (w->seenmap != NULL)
		DUX4L_zbm_destroy(&w->seenmap);
	if (w->obj_unreach != NULL)
		DUX4L_zbm_destroy(&w->obj_unreach);
	if (w->varylib != NULL)
		DUX4L_varylib_destroy(&w->varylib);
	if (w->varylib_zsb != NULL)
		ZSB_delete(w->varylib_zsb);
	dux4l_sm_seglist_cleanup(&w->seglist);
	w->magic = 0;
	delete w;
}

// ---- The merge --------------------------------------------------------------------------

void smbs_corrupt_msg(const dux4l_msg *msg, const char *what)
{
	DUX4L_msg(msg, MSG_ERR, "Bootstrap process found corrupt book (%s)", what);
}

int smbs_merge(const dux4l_msg *msg, dux4l_slotmachine *sm,
	       std::vector<dux4l_smbs_scan_worker *> &ws, uint32_t endidx)
{
	ztim_real t0 = ZTIM_real();
	ZAS_assert(sm->varylib == NULL);
	for (dux4l_smbs_scan_worker *w : ws) {
		if (sm->varylib == NULL) {
			sm->varylib = w->varylib;
			w->varylib = NULL;
			continue;
		}
		if (DUX4L_varylib_merge(sm->varylib, w->varylib) != 0) {
			smbs_corrupt_msg(msg, "Vary library duplicate items");
			return -1;
		}
		DUX4L_varylib_destroy(&w->varylib);
	}

	ZAS_assert(sm->n_freeslots == 0);
	uint64_t n_free = 0;
	for (dux4l_smbs_scan_worker *w : ws) {
		ZAS_assert(DUX4L_zbm_add_disjoint(sm->freeslots, w->freemap) == 0);
		n_free += w->n_free;
	}
	ZAS_assert(n_free <= endidx);
	n_free += DUX4L_zbm_set_range(sm->freeslots, endidx, sm->maxslots);
	sm->n_freeslots = static_cast<uint32_t>(n_free);
	DUX4L_msg(msg, MSG_PROGRESS, "Free slots mapped in %.2fs", ZTIM_real() - t0);

	t0 = ZTIM_real();
	ZAS_assert(sm->unseenslots == NULL);
	// The unseen map is only needed when something below endidx was left over.
	uint64_t n_seen = 0;
	if (endidx > 0) {
		sm->unseenslots = DUX4L_zbm_new(endidx);
		ZAS_assert(sm->unseenslots != NULL);
		for (dux4l_smbs_scan_worker *w : ws) {
			if (DUX4L_zbm_add_disjoint(sm->unseenslots, w->seenmap) != 0) {
				smbs_corrupt_msg(msg, "Slot chain overlap detected");
				DUX4L_zbm_destroy(&sm->unseenslots);
				return -1;
			}
			n_seen += w->n_seen;
		}
	}
	ZAS_assert(n_seen <= endidx);
	sm->n_unseenslots = endidx - static_cast<uint32_t>(n_seen);
	if (sm->n_unseenslots > 0)
		DUX4L_zbm_invert(sm->unseenslots);
	else if (sm->unseenslots != NULL)
		DUX4L_zbm_destroy(&sm->unseenslots);
	DUX4L_msg(msg, MSG_PROGRESS, "Unseen slots mapped in %.2fs", ZTIM_real() - t0);

	for (dux4l_smbs_scan_worker *w : ws) {
		if (w->n_obj_unreach == 0)
			continue;
		if (sm->obj_unreach == NULL) {
			sm->obj_unreach = DUX4L_zbm_new(endidx);
			ZAS_assert(sm->obj_unreach != NULL);
		}
		ZAS_assert(DUX4L_zbm_add_disjoint(sm->obj_unreach, w->obj_unreach) == 0);
		sm->n_obj_unreach += w->n_obj_unreach;
		uint32_t sum = 0;
		for (unsigned i = 0; i < DUX4F_BOOK_MAX_STORES; i++) {
			sm->stores[i].n_obj_unreach += w->stores[i].n_obj_unreach;
			sum += w->stores[i].n_obj_unreach;
		}
		ZAS_assert(sum == w->n_obj_unreach);
	}

	for (unsigned i = 0; i < DUX4F_BOOK_MAX_STORES; i++) {
		dux4l_sm_store *sms = sm->stores[i].sms;
		if (sms == NULL || sms->alloc.dbg_map == NULL)
			continue;
		for (dux4l_smbs_scan_worker *w : ws)
			ZAS_assert_text(DUX4L_zbm_add_disjoint(sms->alloc.dbg_map,
							       w->stores[i].data->dbg_map) == 0,
					"Allocation overlap detected");
	}

	t0 = ZTIM_real();
	for (dux4l_smbs_scan_worker *w : ws) {
		for (unsigned i = 0; i < DUX4F_BOOK_MAX_STORES; i++) {
			dux4l_sm_store *sms = sm->stores[i].sms;
			if (sms == NULL)
				continue;
			dux4l_smbs_storedata *sd = w->stores[i].data;
			ZAS_check_obj(sd, DUX4L_SMBS_STOREDATA_MAGIC);
			ZAS_assert(sd->n_segs == sms->n_segs);
			dux4l_slist_pool_concat(sms->slist_pool, sd->slist_pool);
			for (uint32_t s = 0; s < sd->n_segs; s++) {
				dux4l_sm_storeseg *seg = &sms->segs[s];
				dux4l_smbs_storeseg *ws_seg = &sd->segs[s];
				dux4l_slist_concat(&seg->objslots, &ws_seg->objslots);
				// Objects whose extents overlap can claim more than a segment
				// holds.
				if (seg->used_by4k + ws_seg->used_by4k > seg->size_by4k) {
					smbs_corrupt_msg(msg, "Segment usage beyond its size");
					return -1;
				}
				seg->used_by4k += static_cast<uint32_t>(ws_seg->used_by4k);
				seg->n_chunks += static_cast<uint32_t>(ws_seg->n_chunks);
				sms->used_by4k += ws_seg->used_by4k;
				sms->n_chunks += ws_seg->n_chunks;
			}
			// Within the store, since every segment is.
			ZAS_assert(sms->used_by4k <= sms->si.size_by4k);
			sms->n_objects += sd->n_objects;
			ZAS_assert(sms->n_objects <= sm->maxslots);
		}
	}
	DUX4L_msg(msg, MSG_PROGRESS, "Slists combined in %.2fs", ZTIM_real() - t0);

	for (unsigned i = 0; i < DUX4F_BOOK_MAX_STORES; i++) {
		const dux4l_sm_store *sms = sm->stores[i].sms;
		if (sms == NULL)
			continue;
		size_t used = 0, chunks = 0;
		for (uint32_t s = 0; s < sms->n_segs; s++) {
			used += sms->segs[s].used_by4k;
			chunks += sms->segs[s].n_chunks;
		}
		ZAS_assert(used == sms->used_by4k && chunks == sms->n_chunks);
		ZAS_assert(sms->n_chunks <= sms->used_by4k);
	}

	uint32_t maxused = 0;
	for (dux4l_smbs_scan_worker *w : ws)
		if (w->maxslotsused > maxused)
			maxused = w->maxslotsused;
	sm->maxslotsused = maxused;
	return 0;
}

// Gives table memory from the first page boundary at or after `from` back to the system.
// A huge-page mapping refuses a range that does not start at a huge-page boundary; that
// memory simply stays.
void smbs_release_tail(void *mem, size_t len, uint64_t from_off)
{
	const uint64_t start = (from_off + DUX4F_PAGE - 1) / DUX4F_PAGE * DUX4F_PAGE;
	if (start >= len)
		return;
	if (madvise(static_cast<uint8_t *>(mem) + start, len - start, MADV_DONTNEED) != 0)
		ZAS_assert(errno == EINVAL);
}

// ---- Qtag import ------------------------------------------------------------------------

struct smbs_qtags_import {
	// The workers' parts: no longer written once the workers are joined.
	const std::vector<dux4l_smbs_qtag_part> *parts;
	uint32_t n_roots;
	dux4l_slotmachine *sm;
	zsync_mtx mtx;
	uint32_t n ZT_GUARDED_BY(mtx);
};

uint32_t smbs_root_refs(const std::vector<dux4l_smbs_qtag_part> &parts, uint32_t rootno)
{
	uint32_t n = 0;
	for (const dux4l_smbs_qtag_part &p : parts)
		n += p.first[rootno + 1] - p.first[rootno];
	return n;
}

void *dux4l_smbs_qtags_import_worker(void *priv, void *calldown_priv)
{
	(void)calldown_priv;
	auto *imp = static_cast<smbs_qtags_import *>(priv);
	const std::vector<dux4l_smbs_qtag_part> &parts = *imp->parts;
	std::vector<dux4l_qtag_keyed_ref> keyed;
	std::vector<uint32_t> scratch;
	ZSYNC_mtx_lock(&imp->mtx);
	while (imp->n < imp->n_roots) {
		const uint32_t rootno = imp->n++;
		const uint32_t n_refs = smbs_root_refs(parts, rootno);
		if (n_refs == 0)
			continue;
		ZSYNC_mtx_unlock(&imp->mtx);
		keyed.clear();
		for (const dux4l_smbs_qtag_part &p : parts)
			for (uint32_t i = p.first[rootno]; i < p.first[rootno + 1]; i++)
				keyed.push_back(p.refs[p.order[i]]);
		scratch.resize(n_refs);
		dux4l_sm_qtag_import_keyed(imp->sm, rootno, n_refs, keyed.data(), scratch.data());
		ZSYNC_mtx_lock(&imp->mtx);
	}
	ZSYNC_mtx_unlock(&imp->mtx);
	return NULL;
}

}  // namespace

dux4l_smbs_qtags *dux4l_smbs_qtags_new(uint32_t n_roots)
{
	ZAS_assert(n_roots > 0);
	auto *qtags = new dux4l_smbs_qtags{};
	qtags->magic = DUX4L_SMBS_QTAGS_MAGIC;
	qtags->n_roots = n_roots;
	ZSYNC_mtx_init(&qtags->mtx, dux4l_zsc_qtag_lck);
	return qtags;
}

void dux4l_smbs_qtags_register(dux4l_smbs_qtags *qtags, std::vector<uint32_t> *first,
			       std::vector<uint32_t> *order,
			       std::vector<dux4l_qtag_keyed_ref> *refs)
{
	smbs_qtags_check(qtags);
	ZAS_assert(first->size() == static_cast<size_t>(qtags->n_roots) + 1);
	ZAS_assert(first->front() == 0 && first->back() == refs->size());
	ZAS_assert(order->size() == refs->size());
	dux4l_smbs_qtag_part part;
	part.first.swap(*first);
	part.order.swap(*order);
	part.refs.swap(*refs);
	ZSYNC_mtx_lock(&qtags->mtx);
	ZAS_assert(qtags->parts.size() < UINT32_MAX);
	qtags->parts.push_back(std::move(part));
	ZSYNC_mtx_unlock(&qtags->mtx);
}

void dux4l_smbs_qtags_destroy(dux4l_smbs_qtags **pqtags)
{
	dux4l_smbs_qtags *qtags = *pqtags;
	*pqtags = NULL;
	smbs_qtags_check(qtags);
	ZSYNC_mtx_lock(&qtags->mtx);
	qtags->parts.clear();
	ZSYNC_mtx_unlock(&qtags->mtx);
	ZSYNC_mtx_fini(&qtags->mtx);
	qtags->magic = 0;
	delete qtags;
}

void dux4l_smbs_import_qtags(const dux4l_msg *msg, dux4l_slotmachine *sm, dux4l_smbs_qtags *qtags,
			     unsigned startup_threads)
{
	smbs_qtags_check(qtags);
	const ztim_real t0 = ZTIM_real();
	ZSYNC_mtx_lock(&qtags->mtx);
	const std::vector<dux4l_smbs_qtag_part> *parts = &qtags->parts;
	ZSYNC_mtx_unlock(&qtags->mtx);
	uint32_t k = 0, total = 0, largest = 0;
	for (uint32_t i = 0; i < qtags->n_roots; i++) {
		const uint32_t n = smbs_root_refs(*parts, i);
		if (n > 0)
			k++;
		total += n;
		if (n > largest)
			largest = n;
	}
	if (k > 0) {
		smbs_qtags_import imp;
		imp.parts = parts;
		imp.n_roots = qtags->n_roots;
		imp.sm = sm;
		ZSYNC_mtx_init(&imp.mtx, dux4l_zsc_lck);
		ZSYNC_mtx_lock(&imp.mtx);
		imp.n = 0;
		ZSYNC_mtx_unlock(&imp.mtx);
		const unsigned n_threads = startup_threads < k ? startup_threads : k;
		std::vector<pthread_t> threads(n_threads);
		for (unsigned t = 0; t < n_threads; t++)
			dux4l_bgthread_create(dux4l_sm_threadmaker(sm), &threads[t],
					      "dux4 [qtag bootstrap]",
					      dux4l_smbs_qtags_import_worker, &imp);
		for (unsigned t = 0; t < n_threads; t++)
			ZAS_assert(pthread_join(threads[t], NULL) == 0);
		ZSYNC_mtx_fini(&imp.mtx);
	}
	DUX4L_msg(msg, MSG_PROGRESS, "Qtags sorted in %.2fs (roots=%u keys=%u avg=%u max=%u)",
		  ZTIM_real() - t0, qtags->n_roots, total, total / qtags->n_roots, largest);
}

dux4l_smbs_scan *dux4l_smbs_scan_start(dux4l_slotmachine *sm, unsigned startup_threads,
				       DUX4L_populate_f *func, void *priv,
				       dux4l_smbs_tableread *reads, unsigned n_reads)
{
	ZAS_assert(startup_threads >= 1);
	ZAS_assert(n_reads == 0 || reads != NULL);
	auto *scan = new dux4l_smbs_scan{};
	scan->magic = DUX4L_SMBS_SCAN_MAGIC;
	scan->sm = sm;
	scan->reads = reads;
	scan->n_reads = n_reads;
	for (unsigned r = 0; r < n_reads; r++) {
		reads[r].err = 0;
		reads[r].short_read = false;
		reads[r].seconds = 0;
		scan->n_chunks += smbs_read_chunks_of(&reads[r]);
	}
	ZSYNC_mtx_init(&scan->mtx, dux4l_zsc_lck);
	ZSYNC_cond_init(&scan->cond, CLOCK_MONOTONIC, dux4l_zsc_cond);
	ZSYNC_mtx_lock(&scan->mtx);
	scan->next_chunk = 0;
	scan->chunks_done.assign(n_reads, 0);
	scan->read_failed = false;
	scan->n_read_done = 0;
	scan->state = SMBS_SCAN_READING;
	scan->released = SMBS_SCAN_READING;
	scan->touch = NULL;
	scan->next_touch = 0;
	scan->n_touch_done = 0;
	ZSYNC_mtx_unlock(&scan->mtx);
	scan->t_reads = ZTIM_real();
	scan->workers.reserve(startup_threads);
	for (unsigned u = 0; u < startup_threads; u++) {
		auto *w = new dux4l_smbs_scan_worker{};
		w->magic = DUX4L_SMBS_SCAN_WORKER_MAGIC;
		w->sm = sm;
		w->scan = scan;
		w->func = func;
		w->func_priv = priv;
		w->workerid = u;
		w->blocklen = DUX4F_SLOTS_PER_PAGE;
		const uint64_t inc = static_cast<uint64_t>(startup_threads) * DUX4F_SLOTS_PER_PAGE;
		w->blockincrement = inc < UINT32_MAX ? static_cast<uint32_t>(inc) : UINT32_MAX;
		w->salt = sm->book->hdr.table_salt;
		scan->workers.push_back(w);
	}
	// Every worker exists before the first runs: each counts the others when it is done
	// reading.
	for (dux4l_smbs_scan_worker *w : scan->workers)
		dux4l_bgthread_create(dux4l_sm_threadmaker(sm), &w->thread, "dux4 [bootstrap]",
				      dux4l_smbs_workthread, w);
	return scan;
}

void dux4l_smbs_scan_wait_reads(dux4l_smbs_scan *scan)
{
	ZAS_check_obj(scan, DUX4L_SMBS_SCAN_MAGIC);
	ZSYNC_mtx_lock(&scan->mtx);
	while (scan->n_read_done < scan->workers.size())
		ZSYNC_cond_wait(&scan->cond, &scan->mtx);
	ZSYNC_mtx_unlock(&scan->mtx);
}

bool dux4l_smbs_scan_wait_range(dux4l_smbs_scan *scan, unsigned r)
{
	ZAS_check_obj(scan, DUX4L_SMBS_SCAN_MAGIC);
	ZAS_assert(r < scan->n_reads);
	const dux4l_smbs_tableread *rd = &scan->reads[r];
	ZSYNC_mtx_lock(&scan->mtx);
	while (!scan->read_failed && scan->chunks_done[r] < smbs_read_chunks_of(rd))
		ZSYNC_cond_wait(&scan->cond, &scan->mtx);
	const bool read = !scan->read_failed;
	ZSYNC_mtx_unlock(&scan->mtx);
	return read;
}

void dux4l_smbs_touch(void *mem, uint64_t len)
{
	ZAS_assert(len % DUX4F_PAGE == 0);
	(void)madvise(mem, len, MADV_POPULATE_WRITE);
	for (uint64_t o = 0; o < len; o += DUX4F_PAGE)
		(void)__atomic_fetch_or(static_cast<uint8_t *>(mem) + o, 0, __ATOMIC_RELAXED);
}

void dux4l_smbs_scan_touch(dux4l_smbs_scan *scan, const dux4l_smbs_freshrange *ranges, unsigned n)
{
	ZAS_check_obj(scan, DUX4L_SMBS_SCAN_MAGIC);
	uint64_t n_chunks = 0;
	for (unsigned r = 0; r < n; r++) {
		ZAS_assert(ranges[r].len % DUX4F_PAGE == 0);
		n_chunks += (ranges[r].len + SMBS_TOUCH_CHUNK - 1) / SMBS_TOUCH_CHUNK;
	}
	if (n_chunks == 0)
		return;
	ZSYNC_mtx_lock(&scan->mtx);
	ZAS_assert(scan->touch == NULL && scan->state == SMBS_SCAN_READING);
	ZAS_assert(scan->n_read_done == scan->workers.size());
	scan->n_touch = n;
	scan->n_touch_chunks = n_chunks;
	scan->touch = ranges;
	ZSYNC_cond_broadcast(&scan->cond);
	ZSYNC_mtx_unlock(&scan->mtx);
	smbs_touch_chunks(scan);
	ZSYNC_mtx_lock(&scan->mtx);
	while (scan->n_touch_done < scan->workers.size())
		ZSYNC_cond_wait(&scan->cond, &scan->mtx);
	ZSYNC_mtx_unlock(&scan->mtx);
}

namespace {

// Tells the waiting workers to go on (scan) or to end; once only.
void smbs_scan_release(dux4l_smbs_scan *scan, dux4l_smbs_scan_state state, dux4l_smbs_qtags *qtags)
{
	ZAS_check_obj(scan, DUX4L_SMBS_SCAN_MAGIC);
	ZAS_assert(state != SMBS_SCAN_READING && scan->released == SMBS_SCAN_READING);
	dux4l_slotmachine *sm = scan->sm;
	const uint32_t endidx = sm->maxslotsused;
	ZAS_assert(endidx <= sm->maxslots);
	scan->endidx = endidx;
	scan->t_scan = ZTIM_real();
	scan->released = state;
	for (dux4l_smbs_scan_worker *w : scan->workers) {
		// Beyond 2^32 the start of a worker's first block lies past any table.
		const uint64_t start = static_cast<uint64_t>(w->workerid) * DUX4F_SLOTS_PER_PAGE;
		w->startidx = start < endidx ? static_cast<uint32_t>(start) : endidx;
		w->endidx = endidx;
		w->qtags = qtags;
	}
	ZSYNC_mtx_lock(&scan->mtx);
	scan->state = state;
	ZSYNC_cond_broadcast(&scan->cond);
	ZSYNC_mtx_unlock(&scan->mtx);
}

// Releases the workers unless that was done, and frees the session once they are joined;
// returns what smbs_merge returned, or -1 when a worker found corruption.
int smbs_scan_end(const dux4l_msg *msg, dux4l_smbs_scan *scan, dux4l_smbs_scan_state state,
		  dux4l_smbs_qtags *qtags)
{
	ZAS_check_obj(scan, DUX4L_SMBS_SCAN_MAGIC);
	if (scan->released == SMBS_SCAN_READING)
		smbs_scan_release(scan, state, qtags);
	ZAS_assert(scan->released == state);
	dux4l_slotmachine *sm = scan->sm;
	const uint32_t endidx = scan->endidx;
	bool corrupt = false;
	for (dux4l_smbs_scan_worker *w : scan->workers) {
		void *text = NULL;
		ZAS_assert(pthread_join(w->thread, &text) == 0);
		if (text != NULL) {
			smbs_corrupt_msg(msg, static_cast<const char *>(text));
			corrupt = true;
		}
	}
	int rc = -1;
	if (state == SMBS_SCAN_GO && !corrupt) {
		DUX4L_msg(msg, MSG_PROGRESS, "Slot table scanned in %.2fs",
			  ZTIM_real() - scan->t_scan);
		rc = smbs_merge(msg, sm, scan->workers, endidx);
	}
	for (dux4l_smbs_scan_worker *w : scan->workers)
		smbs_worker_free(w);
	ZSYNC_cond_fini(&scan->cond);
	ZSYNC_mtx_fini(&scan->mtx);
	scan->magic = 0;
	delete scan;
	return rc;
}

}  // namespace

void dux4l_smbs_scan_go(dux4l_smbs_scan *scan, dux4l_smbs_qtags *qtags)
{
	smbs_qtags_check(qtags);
	smbs_scan_release(scan, SMBS_SCAN_GO, qtags);
}

void dux4l_smbs_scan_cancel(dux4l_smbs_scan *scan)
{
	(void)smbs_scan_end(NULL, scan, SMBS_SCAN_CANCEL, NULL);
}

int dux4l_smbs_scan_finish(const dux4l_msg *msg, dux4l_smbs_scan *scan, dux4l_smbs_qtags *qtags)
{
	smbs_qtags_check(qtags);
	dux4l_slotmachine *sm = scan->sm;
	if (smbs_scan_end(msg, scan, SMBS_SCAN_GO, qtags) != 0)
		return -1;
	if (sm->maxslotsused < sm->maxslots) {
		smbs_release_tail(sm->slotsmem_addr, sm->slotsmem_len,
				  dux4f_slot_offset(sm->maxslotsused));
		smbs_release_tail(sm->qslotsmem_addr, sm->qslotsmem_len,
				  static_cast<uint64_t>(sm->maxslotsused) * sizeof(dux4f_qslot));
	}
	return 0;
}
