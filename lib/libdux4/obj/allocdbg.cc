// Allocation debug map: one bit per unit of a store, set while the unit belongs to an
// object. Any unit handed out twice or released twice ends the process.
#include "obj/space.h"

// Single extents and whole objects both end in this bit loop, which asserts each bit's old state
// before flipping it. The functions that take a store hold dbg_mtx around their use of the shared
// dbg_map; the ones that take a map lock nothing, so a caller passing dbg_map must already hold
// that mutex.
void dux4l_sm_allocdbg_map_alloc(dux4l_zbm *map, const dux4f_alloc *alloc, bool do_set)
{
	ZAS_check_obj(map, DUX4L_ZBM_MAGIC);
	ZAS_assert(alloc != NULL);
	// With offset 10 and size 3 the loop visits units 10, 11 and 12; a size of 0 touches no bit.
	const uint64_t off = alloc->ext.off_by4k;
	const uint64_t end = off + alloc->ext.size_by4k;
	for (uint64_t u = off; u < end; u++) {
		// Tested on the 64-bit value, before the cast below could wrap a large unit onto a low
		// bit.
		ZAS_assert(u < map->nbits);
		const auto bit = static_cast<uint32_t>(u);
		if (do_set) {
			ZAS_assert(!DUX4L_zbm_test(map, bit));
			DUX4L_zbm_set(map, bit);
		} else {
			ZAS_assert(DUX4L_zbm_test(map, bit));
			DUX4L_zbm_clr(map, bit);
		}
	}
}

void dux4l_sm_allocdbg_update(dux4l_sm_store *sms, const dux4f_alloc *alloc, bool do_set)
{
	ZAS_check_obj(sms, DUX4L_SM_STORE_MAGIC);
	ZSYNC_mtx_lock(&sms->alloc.dbg_mtx);
	dux4l_sm_allocdbg_map_alloc(sms->alloc.dbg_map, alloc, do_set);
	ZSYNC_mtx_unlock(&sms->alloc.dbg_mtx);
}

static void allocdbg_map_entries(dux4l_zbm *map, const dux4f_objdata *data, unsigned first,
				 unsigned n, bool do_set)
{
	for (unsigned i = first; i < first + n; i++)
		dux4l_sm_allocdbg_map_alloc(map, &data[i].alloc, do_set);
}

void dux4l_sm_allocdbg_map_obj(dux4l_slotmachine *sm, dux4l_zbm *map, const dux4f_obj *obj,
			       bool do_set)
{
	dux4l_sm_check(sm);
	ZAS_check_obj(map, DUX4L_ZBM_MAGIC);
	ZAS_assert(obj != NULL && obj->hdr.type == DUX4F_SLOT_OBJ);
	ZAS_assert(dux4f_objdata_n(obj) <= DUX4F_OBJ_DATA_MAX);
	// Extents sit behind the qtag and extra entries: with 2 and 1 of those, the first extent is
	// objdata[3].
	allocdbg_map_entries(map, obj->objdata, obj->n_qtag + obj->n_extra, obj->n_alloc, do_set);
	for (uint32_t next = obj->hdr.chain_next; next != DUX4F_SLOTCHAIN_END;) {
		const dux4f_cont *cont = DUX4L_slot_cont_c(sm, next);
		ZAS_assert(cont != NULL);
		ZAS_assert(dux4f_contdata_n(cont) <= DUX4F_CONT_DATA_MAX);
		allocdbg_map_entries(map, cont->contdata, cont->n_qtag + cont->n_extra,
				     cont->n_alloc, do_set);
		next = cont->hdr.chain_next;
	}
}

// Follows the object's chain, so its continuation slots must still be intact when this runs.
void dux4l_sm_allocdbg_freeobj(dux4l_sm_store *sms, const dux4f_obj *obj)
{
	ZAS_check_obj(sms, DUX4L_SM_STORE_MAGIC);
	ZSYNC_mtx_lock(&sms->alloc.dbg_mtx);
	dux4l_sm_allocdbg_map_obj(sms->sm, sms->alloc.dbg_map, obj, false);
	ZSYNC_mtx_unlock(&sms->alloc.dbg_mtx);
}

// Tests a single unit, not an extent, and changes nothing.
void dux4l_sm_allocdbg_assert_free(dux4l_sm_store *sms, uint64_t off_by4k)
{
	ZAS_check_obj(sms, DUX4L_SM_STORE_MAGIC);
	ZSYNC_mtx_lock(&sms->alloc.dbg_mtx);
	dux4l_zbm *map = sms->alloc.dbg_map;
	ZAS_check_obj(map, DUX4L_ZBM_MAGIC);
	ZAS_assert(off_by4k < map->nbits);
	const bool used = DUX4L_zbm_test(map, static_cast<uint32_t>(off_by4k)) != 0;
	ZSYNC_mtx_unlock(&sms->alloc.dbg_mtx);
	if (used)
		ZAS_wrong("Overlapping allocation error");
}
