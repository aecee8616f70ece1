// Object operations: head slots created, committed and deleted; qtags, extras and store
// extents placed along the chain in that order; the chain walked to find them again.
#include <string.h>

#include "dux4/dux4l_obj.h"
#include "index/qtag.h"
#include "obj/obj.h"
#include "obj/space.h"
#include "sys_internal.h"

namespace {

// Adds the time since t0 to *dur, so one counter can accumulate over several calls. With dur NULL
// the clock is not read, and t0 is then the 0 its callers pass.
void dur_add(ztim_dur *dur, ztim_real t0)
{
	if (dur != NULL)
		*dur += ZTIM_real() - t0;
}

dux4f_slot *as_slot(dux4f_obj *obj)
{
	return reinterpret_cast<dux4f_slot *>(obj);
}

// Entry check of the public operations: the slot machine must be valid and obj must be an OBJ slot
// of it, or the assertion fails.
void check_obj(const dux4l_slotmachine *sm, const dux4f_obj *obj)
{
	dux4l_sm_check(sm);
	ZAS_assert(obj != NULL);
	ZAS_assert(
	    dux4l_sm_checkslot(sm, reinterpret_cast<const dux4f_slot *>(obj), DUX4F_SLOT_OBJ));
}

// The entries and counts of an OBJ or CONT slot, seen alike.
struct Entries {
	dux4f_slot *slot;
	dux4f_objdata *data;
	unsigned max;

	// Caches the entry array and its capacity, but not the counts: those are read from the slot at
	// each call, so a view stays right after set_n_extra. Any slot type other than OBJ or CONT
	// fails the assertion.
	explicit Entries(dux4f_slot *s) : slot(s)
	{
		if (s->hdr.type == DUX4F_SLOT_OBJ) {
			data = s->obj.objdata;
			max = DUX4F_OBJ_DATA_MAX;
		} else {
			ZAS_assert(s->hdr.type == DUX4F_SLOT_CONT);
			data = s->cont.contdata;
			max = DUX4F_CONT_DATA_MAX;
		}
		ZAS_assert(total() <= max);
	}
	bool is_head() const { return slot->hdr.type == DUX4F_SLOT_OBJ; }
	unsigned n_qtag() const { return is_head() ? slot->obj.n_qtag : slot->cont.n_qtag; }
	unsigned n_extra() const { return is_head() ? slot->obj.n_extra : slot->cont.n_extra; }
	unsigned n_alloc() const { return is_head() ? slot->obj.n_alloc : slot->cont.n_alloc; }
	unsigned total() const { return n_qtag() + n_extra() + n_alloc(); }
	void set_n_qtag(unsigned n)
	{
		ZAS_assert(n + n_extra() + n_alloc() <= max);
		if (is_head())
			slot->obj.n_qtag = n & 15;
		else
			slot->cont.n_qtag = n & 15;
	}
	// Changes the count only and moves no entries. Extents are found at n_qtag + n_extra, so
	// raising this while the slot holds extents would make their index point at the wrong entries;
	// DUX4L_obj_extra_reserve therefore refuses once there is an extent.
	void set_n_extra(unsigned n)
	{
		ZAS_assert(n_qtag() + n + n_alloc() <= max);
		if (is_head())
			slot->obj.n_extra = n & 15;
		else
			slot->cont.n_extra = n & 15;
	}
	// Extents come after the slot's qtags and extras: with 2 qtags and 3 extras, extent 0 is
	// data[5].
	dux4f_alloc *alloc(unsigned k) const
	{
		ZAS_assert(k < n_alloc());
		return &data[n_qtag() + n_extra() + k].alloc;
	}
};

// The continuation `idx` of the object whose head is `head`.
dux4f_slot *cont_of(dux4l_slotmachine *sm, uint32_t idx, uint32_t head)
{
	dux4f_cont *cont = DUX4L_slot_cont(sm, idx);
	ZAS_assert(cont != NULL);
	// Each CONT names its head, so a chain that leads into another object's slots is caught here
	// instead of being read as this object's.
	ZAS_assert(cont->objidx == head);
	return reinterpret_cast<dux4f_slot *>(cont);
}

}  // namespace

// ---- Life cycle -------------------------------------------------------------------------

dux4f_obj *DUX4L_obj_new(dux4l_slotmachine *sm, uint64_t zxid, uint64_t store_unique, ztim_dur *dur)
{
	// The store is looked up before a slot is taken, so an unknown store_unique returns NULL with
	// nothing to undo. Positions in the table may be empty, hence the NULL test on each.
	dux4l_sm_check(sm);
	unsigned pos = 0;
	dux4l_sm_store *sms = NULL;
	for (; pos < DUX4F_BOOK_MAX_STORES; pos++) {
		sms = sm->stores[pos].sms;
		if (sms != NULL && sms->si.store_unique == store_unique)
			break;
	}
	if (pos == DUX4F_BOOK_MAX_STORES)
		return NULL;
	const int idx = dux4l_sm_slot_new(sm, DUX4F_SLOT_OBJ, -1, -1, dur);
	if (idx < 0)
		return NULL;
	dux4f_obj *obj = DUX4L_slot_obj(sm, static_cast<uint32_t>(idx));
	ZAS_assert(obj != NULL);
	obj->zxid = zxid;
	obj->vary_slotidx = DUX4F_VARYIDX_NOVARY;
	// The object keeps the store's position in sm->stores, not its unique number; later operations
	// index the table with it.
	obj->store_id = pos & 15;
	// The store's count and the global one have a mutex each, taken one after the other and never
	// nested here.
	ZSYNC_mtx_lock(&sms->mtx);
	dux4l_sm_st(sms->n_objects, sms->n_objects + 1);
	sms->zsc->g_objects++;
	ZSYNC_mtx_unlock(&sms->mtx);
	ZSYNC_mtx_lock(&sm->freeslots_mtx);
	dux4l_sm_st(sm->n_objects, sm->n_objects + 1);
	sm->book->zsc->g_objects++;
	ZSYNC_mtx_unlock(&sm->freeslots_mtx);
	return obj;
}

void DUX4L_obj_commit(dux4l_slotmachine *sm, dux4f_obj *obj, ztim_dur *dur)
{
	// Commits the whole chain, then lets go of the units held back by earlier trims of this
	// object: slot -1 means the cuts of every slot. The release has to follow the commit, since
	// until then the journal may still name those units.
	check_obj(sm, obj);
	const ztim_real t0 = dur != NULL ? ZTIM_real() : 0;
	dux4l_sm_slot_commitchain(sm, obj->hdr.idx);
	dux4l_sm_alloc_trimcuts_journalled(sm, obj->store_id, obj->hdr.idx, -1);
	dur_add(dur, t0);
}

void DUX4L_obj_update(dux4l_slotmachine *sm, dux4f_obj *obj, ztim_dur *dur)
{
	// Commits the head alone, so only cuts made in the head slot are released. Cuts in
	// continuations stay held until their own slots are journalled.
	check_obj(sm, obj);
	dux4l_sm_slot_commit(sm, obj->hdr.idx, dur);
	dux4l_sm_alloc_trimcuts_journalled(sm, obj->store_id, obj->hdr.idx,
					   static_cast<int>(obj->hdr.idx));
}

uint32_t DUX4L_obj_delete(dux4l_slotmachine *sm, dux4f_obj **pobj)
{
	ZAS_assert(pobj != NULL);
	// The caller's pointer is cleared first, and what is needed after the chain is freed (head
	// index, vary index, store) is copied out, because obj must not be read once its slots are
	// free.
	dux4f_obj *obj = *pobj;
	*pobj = NULL;
	check_obj(sm, obj);
	const uint32_t head = obj->hdr.idx;
	const uint32_t vary = obj->vary_slotidx;
	const unsigned store_id = obj->store_id;
	// Qtags and extents are taken off the books while the chain is still intact, as both steps
	// work from the object's slots. dux4l_sm_alloc_freeobj also lowers the store's object count,
	// so only the global count is left to lower below.
	dux4l_sm_qtag_deregister(sm, obj);
	ZAS_check_obj(sm->stores[obj->store_id].sms, DUX4L_SM_STORE_MAGIC);
	dux4l_sm_alloc_freeobj(sm, obj);
	ZSYNC_mtx_lock(&sm->freeslots_mtx);
	ZAS_assert(sm->n_objects > 0);
	dux4l_sm_st(sm->n_objects, sm->n_objects - 1);
	sm->book->zsc->g_objects--;
	ZSYNC_mtx_unlock(&sm->freeslots_mtx);
	// The object's chain is freed before its vary chain: once the vary slots are free
	// (and may be reused) no head on disk names them any more.
	const uint32_t n = dux4l_sm_slot_freechain(sm, head);
	dux4l_sm_alloc_trimcuts_journalled(sm, store_id, head, -1);
	if (vary != DUX4F_VARYIDX_NOVARY)
		dux4l_sm_vary_drop(sm, vary);
	// The number of slots freed from the object's own chain; vary slots are not counted.
	return n;
}

void DUX4L_obj_iterate(dux4l_slotmachine *sm, int store_id, DUX4L_slot_iterator_f *func, void *priv)
{
	// Visits objects in slot index order; a negative store_id selects all stores. No lock is taken
	// here, so keeping objects stable during the walk is up to the caller.
	dux4l_sm_check(sm);
	ZAS_assert(store_id < DUX4F_BOOK_MAX_STORES && func != NULL);
	for (uint32_t i = 0; i < sm->maxslots; i++) {
		dux4f_obj *obj = DUX4L_slot_obj(sm, i);
		if (obj != NULL && (store_id < 0 || obj->store_id == store_id))
			func(obj, priv);
	}
}

uint32_t DUX4L_obj_count(dux4l_slotmachine *sm, int store_id)
{
	// Reads the counters without their mutexes, so the result is a snapshot. A negative store_id
	// gives the global count, a position without a store gives 0.
	dux4l_sm_check(sm);
	if (store_id < 0)
		return dux4l_sm_ld(sm->n_objects);
	ZAS_assert(store_id < DUX4F_BOOK_MAX_STORES);
	const dux4l_sm_store *sms = sm->stores[store_id].sms;
	return sms != NULL ? dux4l_sm_ld(sms->n_objects) : 0;
}

// ---- Qtags -------------------------------------------------------------------------------

int DUX4L_obj_qtag_set(dux4l_slotmachine *sm, dux4f_obj *obj, qtag_list *keys, ztim_dur *dur)
{
	// Fills the head first, then as many CONT slots as needed, each to its capacity before the
	// next is taken. DUX4L_obj_qtag_foreach relies on this dense packing to know where the qtags
	// end.
	check_obj(sm, obj);
	ZAS_check_obj(keys, DUX4L_QTAG_LIST_MAGIC);
	if (TAILQ_EMPTY(&keys->keys)) {
		ZAS_assert(keys->n_keys == 0);
		return 0;
	}
	// Qtags must come first in the chain, so they are refused once the object holds any entry,
	// earlier qtags included. An empty list has already succeeded above.
	if (dux4f_objdata_n(obj) > 0)
		return -1;
	ZAS_assert(obj->hdr.chain_next == DUX4F_SLOTCHAIN_END);
	const int head = static_cast<int>(obj->hdr.idx);
	uint32_t placed = 0;
	dux4f_cont *cont = NULL;
	const qtag_listkey *key;
	TAILQ_FOREACH(key, &keys->keys, list)
	{
		if (placed < DUX4F_OBJ_DATA_MAX) {
			obj->objdata[placed].qtag = key->key;
			obj->n_qtag = (placed + 1) & 15;
		} else {
			if (cont == NULL || cont->n_qtag == DUX4F_CONT_DATA_MAX) {
				const int prev =
				    cont == NULL ? head : static_cast<int>(cont->hdr.idx);
				const int idx =
				    dux4l_sm_slot_new(sm, DUX4F_SLOT_CONT, head, prev, dur);
				if (idx < 0) {
					// No slot to be had: the head forgets its qtags and is cut from the
					// continuations before they are freed, so the object is empty again and the
					// call can be repeated.
					obj->n_qtag = 0;
					if (obj->hdr.chain_next != DUX4F_SLOTCHAIN_END) {
						const uint32_t first = obj->hdr.chain_next;
						obj->hdr.chain_next = DUX4F_SLOTCHAIN_END;
						dux4l_sm_slot_freechain(sm, first);
					}
					return -1;
				}
				cont = DUX4L_slot_cont(sm, static_cast<uint32_t>(idx));
			}
			cont->contdata[cont->n_qtag].qtag = key->key;
			cont->n_qtag = (cont->n_qtag + 1) & 15;
		}
		placed++;
	}
	ZAS_assert(placed == keys->n_keys);
	// Registration waits until every key is placed; the failure path above thus has nothing to
	// deregister.
	dux4l_sm_qtag_register(sm, obj, placed);
	return 0;
}

int DUX4L_obj_qtag_foreach(dux4l_slotmachine *sm, dux4f_obj *obj, dux4l_obj_qtag_foreach_f *func,
			   void *priv)
{
	// Calls func in the order the keys were set and stops at its first nonzero result, which is
	// returned.
	check_obj(sm, obj);
	ZAS_assert(func != NULL);
	for (unsigned i = 0; i < obj->n_qtag; i++)
		if (const int rc = func(&obj->objdata[i].qtag, priv); rc != 0)
			return rc;
	// A slot not full of qtags is the last to hold any. If the keys exactly filled the head, the
	// loop looks at the next slot, finds none there and stops.
	if (obj->n_qtag != DUX4F_OBJ_DATA_MAX)
		return 0;
	for (uint32_t next = obj->hdr.chain_next; next != DUX4F_SLOTCHAIN_END;) {
		const dux4f_cont *cont = &cont_of(sm, next, obj->hdr.idx)->cont;
		for (unsigned i = 0; i < cont->n_qtag; i++)
			if (const int rc = func(&cont->contdata[i].qtag, priv); rc != 0)
				return rc;
		if (cont->n_qtag != DUX4F_CONT_DATA_MAX)
			break;
		next = cont->hdr.chain_next;
	}
	return 0;
}

// ---- Extras ------------------------------------------------------------------------------

dux4f_extra *dux4l_obj_extra_entry(dux4f_slot *slot, uint32_t k)
{
	const Entries e(slot);
	ZAS_assert(k < e.n_extra());
	return &e.data[e.n_qtag() + k].extra;
}

void dux4l_obj_extra_find(dux4l_slotmachine *sm, dux4f_obj *obj, uint32_t type, dux4l_extraset *set)
{
	// Adds one slot's range to the set; the size counts whole entries, so it is the capacity and
	// not the length stored.
	auto record = [set](dux4f_slot *slot, uint32_t start, uint32_t end) {
		ZAS_assert(set->n < DUX4L_EXTRASET_N);
		set->slots[set->n] = {slot, start, end};
		set->n++;
		set->size += DUX4F_EXTRA_ENTRY_BYTES * (end - start);
	};
	// The first to the last entry of the type in one slot.
	auto within = [&](dux4f_slot *slot) {
		const Entries e(slot);
		int first = -1, last = -1;
		for (unsigned k = 0; k < e.n_extra(); k++)
			if (dux4l_obj_extra_entry(slot, k)->type == type) {
				if (first < 0)
					first = static_cast<int>(k);
				last = static_cast<int>(k);
			}
		if (first >= 0)
			record(slot, static_cast<uint32_t>(first), static_cast<uint32_t>(last) + 1);
	};
	within(as_slot(obj));
	// Extents end the order along the chain, so no extra can follow a slot that has one. The
	// slot's own extras are scanned before this test, as they precede its extents.
	if (obj->n_alloc > 0)
		return;
	for (uint32_t next = obj->hdr.chain_next; next != DUX4F_SLOTCHAIN_END && set->n < 2;) {
		dux4f_slot *slot = cont_of(sm, next, obj->hdr.idx);
		const Entries e(slot);
		if (e.n_extra() > 0) {
			if (set->n == 1) {
				// The extra may go on at the start of this slot's extras.
				ZAS_assert(e.n_qtag() == 0);
				// The extra was found in an earlier slot. It continues here only if this slot's
				// first extra has the same type; otherwise it was complete.
				if (dux4l_obj_extra_entry(slot, 0)->type != type)
					break;
				uint32_t end = 1;
				while (end < e.n_extra() &&
				       dux4l_obj_extra_entry(slot, end)->type == type)
					end++;
				record(slot, 0, end);
			} else {
				within(slot);
			}
		}
		if (e.n_alloc() > 0)
			break;
		next = slot->hdr.chain_next;
	}
}

void dux4l_obj_extra_memcpy(void *buf, uint32_t len, const dux4l_extraset *set, bool from_buf)
{
	// Walks the ranges in chain order, a full entry at a time: with 14 bytes per entry, 30 bytes
	// go as 14, 14 and 2. The rest of the last entry is left as it was.
	auto *p = static_cast<uint8_t *>(buf);
	for (uint32_t s = 0; s < set->n && len > 0; s++)
		for (uint32_t k = set->slots[s].start; k < set->slots[s].end && len > 0; k++) {
			dux4f_extra *x = dux4l_obj_extra_entry(set->slots[s].slot, k);
			const uint32_t n =
			    len < DUX4F_EXTRA_ENTRY_BYTES ? len : DUX4F_EXTRA_ENTRY_BYTES;
			if (from_buf)
				memcpy(x->bytes, p, n);
			else
				memcpy(p, x->bytes, n);
			p += n;
			len -= n;
		}
	// Fails when the set was smaller than len; both callers compare the sizes beforehand.
	ZAS_assert(len == 0);
}

int DUX4L_obj_extra_reserve(dux4l_slotmachine *sm, dux4f_obj *obj, uint32_t type, uint32_t len,
			    ztim_dur *dur)
{
	// Returns the capacity reserved, which is len rounded up to whole entries, or -1 if len is too
	// large, the type is already present, an extent exists or no slot is free.
	check_obj(sm, obj);
	ZAS_assert(type <= DUX4F_OBJEXTRA_TYPE_MAX && len > 0);
	if (len > DUX4F_EXTRA_MAXLEN)
		return -1;
	dux4l_extraset set{};
	dux4l_obj_extra_find(sm, obj, type, &set);
	ZAS_assert(set.size <= DUX4F_EXTRA_MAXLEN);
	if (set.n > 0)
		return -1;
	// Rounds up: at 14 bytes per entry, 30 bytes need (30 + 13) / 14 = 3 entries, a capacity of
	// 42.
	const uint32_t n = (len + DUX4F_EXTRA_ENTRY_BYTES - 1) / DUX4F_EXTRA_ENTRY_BYTES;
	// Guarantees that one new CONT can hold the whole extra, so it never spans more than two
	// slots, which is what dux4l_extraset has room for.
	ZAS_assert(n <= DUX4F_CONT_DATA_MAX);
	if (obj->n_alloc > 0)
		return -1;
	dux4f_slot *last = as_slot(obj);
	// Finds the last slot of the chain and makes sure no extent was placed on the way, since
	// extras must precede all extents.
	for (uint32_t next = obj->hdr.chain_next; next != DUX4F_SLOTCHAIN_END;) {
		last = cont_of(sm, next, obj->hdr.idx);
		if (last->cont.n_alloc > 0)
			return -1;
		next = last->hdr.chain_next;
	}
	Entries tail(last);
	// The free entries of the last slot are used first. Needing 5 with 2 free puts 2 there and 3
	// in a new CONT; with none free, all 5 go to the new one.
	const uint32_t room = tail.max - tail.total();
	const uint32_t w = n < room ? n : room;
	dux4f_slot *spill = NULL;
	if (n > w) {
		// The new slot is taken before any entry is written, so a failure leaves the object's
		// entries unchanged.
		const int idx =
		    dux4l_sm_slot_new(sm, DUX4F_SLOT_CONT, static_cast<int>(obj->hdr.idx),
				      static_cast<int>(last->hdr.idx), dur);
		if (idx < 0)
			return -1;
		spill = DUX4L_slot(sm, static_cast<uint32_t>(idx));
	}
	auto place = [type](dux4f_slot *slot, uint32_t count) {
		Entries e(slot);
		const uint32_t first = e.n_extra();
		// The count goes up first because dux4l_obj_extra_entry asserts that k is below it.
		e.set_n_extra(first + count);
		for (uint32_t k = first; k < first + count; k++) {
			dux4f_extra *x = dux4l_obj_extra_entry(slot, k);
			// Zeroing also sets the length to 0, so DUX4L_obj_extra_get reports an empty extra
			// until DUX4L_obj_extra_set has stored something.
			memset(x, 0, sizeof *x);
			x->type = static_cast<uint8_t>(type);
		}
	};
	place(last, w);
	if (spill != NULL)
		place(spill, n - w);
	return static_cast<int>(DUX4F_EXTRA_ENTRY_BYTES * n);
}

int DUX4L_obj_extra_set(dux4l_slotmachine *sm, dux4f_obj *obj, uint32_t type, const void *buf,
			uint32_t buflen)
{
	check_obj(sm, obj);
	ZAS_assert(type <= DUX4F_OBJEXTRA_TYPE_MAX && buf != NULL && buflen > 0);
	dux4l_extraset set{};
	dux4l_obj_extra_find(sm, obj, type, &set);
	if (set.n == 0)
		return -1;
	ZAS_assert(set.size > 0);
	// Needs an earlier reserve with enough capacity; the space never grows here. A shorter value
	// is accepted and replaces the recorded length.
	if (set.size < buflen)
		return -1;
	dux4f_extra *first = dux4l_obj_extra_entry(set.slots[0].slot, set.slots[0].start);
	ZAS_assert(first->type == type);
	// Only the first entry's len is written and read; the others carry just type and bytes.
	first->len = static_cast<uint8_t>(buflen);
	dux4l_obj_extra_memcpy(const_cast<void *>(buf), buflen, &set, true);
	return 0;
}

int DUX4L_obj_extra_get(dux4l_slotmachine *sm, dux4f_obj *obj, uint32_t type, void *buf,
			uint32_t buflen)
{
	// With buf NULL the stored length is returned, so a caller can size its buffer first. A result
	// of -1 means either no such extra or a buffer too short, and nothing is copied then.
	check_obj(sm, obj);
	ZAS_assert(type <= DUX4F_OBJEXTRA_TYPE_MAX);
	ZAS_assert(buf == NULL || buflen > 0);
	dux4l_extraset set{};
	dux4l_obj_extra_find(sm, obj, type, &set);
	if (set.n == 0)
		return -1;
	const dux4f_extra *first = dux4l_obj_extra_entry(set.slots[0].slot, set.slots[0].start);
	ZAS_assert(first->type == type);
	const uint32_t len = first->len;
	if (buf == NULL)
		return static_cast<int>(len);
	if (buflen < len)
		return -1;
	ZAS_assert(len <= set.size);
	dux4l_obj_extra_memcpy(buf, len, &set, false);
	return static_cast<int>(len);
}

int DUX4L_obj_extra_size(dux4l_slotmachine *sm, dux4f_obj *obj, uint32_t type)
{
	// Reports the reserved capacity, whereas DUX4L_obj_extra_get with a NULL buffer reports the
	// length stored.
	check_obj(sm, obj);
	ZAS_assert(type <= DUX4F_OBJEXTRA_TYPE_MAX);
	dux4l_extraset set{};
	dux4l_obj_extra_find(sm, obj, type, &set);
	if (set.n == 0)
		return -1;
	ZAS_assert(set.size > 0 && set.size <= DUX4F_EXTRA_MAXLEN);
	return static_cast<int>(set.size);
}

// ---- Store extents -----------------------------------------------------------------------

dux4l_objalloc DUX4L_obj_alloc(dux4l_slotmachine *sm, dux4f_obj *obj, size_t min, size_t size,
			       ztim_dur tmo, ztim_dur *dur)
{
	check_obj(sm, obj);
	ZAS_assert(min > 0 && min <= size);
	dux4l_sm_store *sms = sm->stores[obj->store_id].sms;
	if (sms == NULL)
		return {0, NULL};
	// Sizes past what a request can take are refused or cut by the allocator.
	auto units = [](size_t bytes) -> uint32_t {
		// Rounds up by quotient and remainder, as adding DUX4F_PAGE - 1 first could wrap for sizes
		// near SIZE_MAX. One byte over a page gives 2 units; counts beyond 32 bits are capped.
		const size_t u = bytes / DUX4F_PAGE + (bytes % DUX4F_PAGE != 0);
		return u > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(u);
	};
	const ztim_real t0 = dur != NULL ? ZTIM_real() : 0;
	uint32_t objoff = 0;
	dux4f_alloc *a = dux4l_sm_alloc(sms, obj, units(min), units(size), tmo, &objoff);
	dur_add(dur, t0);
	if (a == NULL)
		return {0, NULL};
	return {objoff, a};
}

dux4l_objalloc DUX4L_obj_find_alloc(dux4l_slotmachine *sm, dux4f_obj *obj, size_t objoff)
{
	// Takes a byte offset but returns the extent's start in pages. With extents of 4 and 8 pages,
	// an offset in page 5 skips the first (4 is not above 5) and yields start 4 with the second.
	// Past the end, the result is the object's total size, 12, and NULL.
	check_obj(sm, obj);
	const size_t target = objoff / DUX4F_PAGE;
	size_t acc = 0;
	for (dux4f_slot *slot = as_slot(obj);;) {
		const Entries e(slot);
		for (unsigned k = 0; k < e.n_alloc(); k++) {
			dux4f_alloc *a = e.alloc(k);
			const size_t sz = a->ext.size_by4k;
			ZAS_assert(sz > 0);
			if (acc + sz > target)
				return {acc, a};
			acc += sz;
		}
		if (slot->hdr.chain_next == DUX4F_SLOTCHAIN_END)
			break;
		slot = cont_of(sm, slot->hdr.chain_next, obj->hdr.idx);
	}
	return {acc, NULL};
}

void DUX4L_obj_trim_last_alloc(dux4l_slotmachine *sm, dux4f_obj *obj, size_t alloc_objoff_by4k,
			       size_t newsize_by4k)
{
	check_obj(sm, obj);
	ZAS_check_obj(sm->stores[obj->store_id].sms, DUX4L_SM_STORE_MAGIC);
	// Bounds both values before the casts below can cut them short. dux4l_sm_alloc_trim further
	// asserts that the offset is the start of the object's last extent and that the new size is no
	// larger; size 0 removes the extent.
	ZAS_assert(alloc_objoff_by4k <= UINT32_MAX && newsize_by4k <= DUX4F_EXT_SIZE_MAX);
	dux4l_sm_alloc_trim(sm, obj, static_cast<uint32_t>(alloc_objoff_by4k),
			    static_cast<uint32_t>(newsize_by4k));
}
