// The qtag index: per-root red-black trees of references into the slot table. The hashes
// stay in the slots; the comparators read them back through the references.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "dux4/dux4l_slot.h"
#include "index/qtag.h"
#include "sys_internal.h"

namespace {

constexpr uint32_t kKeysPerRef = DUX4F_CONT_DATA_MAX;  // ref = slot * 9 + key number
constexpr unsigned kReportRows = 50;

dux4l_sm_qtag_int *qtag_int(const dux4l_slotmachine *sm)
{
	ZAS_check_obj(sm->qtags.qtag_int, DUX4L_SM_QTAG_INT_MAGIC);
	return sm->qtags.qtag_int;
}

dux4l_sm_qtag_root *root_at(const dux4l_slotmachine *sm, uint32_t rootno)
{
	ZAS_assert(rootno < sm->qtags.n_roots);
	return &qtag_int(sm)->roots[rootno];
}

uint32_t low_mask(uint32_t bits)
{
	return bits >= 32 ? 0xffffffffu : (1u << bits) - 1;
}

bool same_qtag(const dux4f_qtag *a, const dux4f_qtag *b)
{
	return a->hash.uint64[0] == b->hash.uint64[0] && a->hash.uint64[1] == b->hash.uint64[1];
}

int cmp_qtag(const dux4f_qtag *a, const dux4f_qtag *b)
{
	for (unsigned w = 0; w < 2; w++)
		if (a->hash.uint64[w] != b->hash.uint64[w])
			return a->hash.uint64[w] < b->hash.uint64[w] ? -1 : 1;
	return 0;
}

// Plain stores in the counter set, made atomic so that racing updaters stay well defined.
void refresh_counters(dux4l_slotmachine *sm, bool bytes)
{
	ZSC_dux4_book *zsc = sm->book->zsc;
	dux4l_forest *forest = qtag_int(sm)->forest;
	dux4l_sm_st(zsc->g_qtag_nodes, DUX4L_forest_used(forest));
	if (bytes)
		dux4l_sm_st(zsc->g_qtag_bytes, DUX4L_forest_bytes_used(forest));
}

void add_keys(dux4l_slotmachine *sm, uint64_t n)
{
	__atomic_add_fetch(&sm->book->zsc->g_qtag_keys, n, __ATOMIC_SEQ_CST);
}

void sub_keys(dux4l_slotmachine *sm, uint64_t n)
{
	__atomic_sub_fetch(&sm->book->zsc->g_qtag_keys, n, __ATOMIC_SEQ_CST);
}

// The qtag entries of an object's chain in register order: the head's, then each
// continuation's until the end of the chain or the first continuation without qtags.
// fn(slot index, key number, qtag).
template <typename F>
unsigned foreach_entry(dux4l_slotmachine *sm, dux4f_obj *obj, F fn)
{
	const uint32_t objidx = obj->hdr.idx;
	unsigned n = 0;
	for (unsigned i = 0; i < obj->n_qtag; i++, n++)
		fn(objidx, i, &obj->objdata[i].qtag);
	for (uint32_t next = obj->hdr.chain_next; next != DUX4F_SLOTCHAIN_END;) {
		dux4f_cont *cont = DUX4L_slot_cont(sm, next);
		ZAS_assert(cont != NULL);
		ZAS_assert(cont->objidx == objidx);
		if (cont->n_qtag == 0)
			break;
		for (unsigned i = 0; i < cont->n_qtag; i++, n++)
			fn(next, i, &cont->contdata[i].qtag);
		next = cont->hdr.chain_next;
	}
	return n;
}

// The order of dux4l_qtag_cmp_sort over references that carry their hashes, in place; the
// sorted references go to `refs`.
void sort_keyed_refs(uint32_t n_refs, dux4l_qtag_keyed_ref *keyed, uint32_t *refs)
{
	std::sort(keyed, keyed + n_refs,
		  [](const dux4l_qtag_keyed_ref &a, const dux4l_qtag_keyed_ref &b) {
			  if (a.hash[0] != b.hash[0])
				  return a.hash[0] < b.hash[0];
			  if (a.hash[1] != b.hash[1])
				  return a.hash[1] < b.hash[1];
			  return a.ref < b.ref;
		  });
	for (uint32_t i = 0; i < n_refs; i++) {
		if (i > 0 && keyed[i].ref == keyed[i - 1].ref)
			ZAS_wrong("Equal qtag references");
		refs[i] = keyed[i].ref;
	}
}

// Builds one root's tree from its sorted references. Precondition: the root is empty.
void import_sorted(dux4l_slotmachine *sm, dux4l_sm_qtag_root *root, uint32_t n_refs,
		   const uint32_t *refs)
{
	dux4l_qtree q;
	DUX4L_qtree_init(&q, qtag_int(sm)->forest);
	ZSYNC_mtx_lock(&root->mtx);
	ZAS_assert(root->n_refs == 0 && root->qtree_root == DUX4L_QTREE_NIL);
	DUX4L_qtree_root(&q, &root->qtree_root);
	ZAS_assert(DUX4L_qtree_import(&q, n_refs, refs) == 0);
	dux4l_sm_st(root->n_refs, n_refs);
	DUX4L_qtree_fini(&q);
	ZSYNC_mtx_unlock(&root->mtx);
	add_keys(sm, n_refs);
	refresh_counters(sm, true);
}

void check_qtag_obj(const dux4l_slotmachine *sm, const dux4f_obj *obj)
{
	ZAS_assert(obj != NULL);
	ZAS_assert(
	    dux4l_sm_checkslot(sm, reinterpret_cast<const dux4f_slot *>(obj), DUX4F_SLOT_OBJ));
}

// The qtag count of a slot that a tree walk reached; the slot may belong to an object
// another thread owns. The count is set before the object is registered and stays until
// it is deregistered, but the owner may meanwhile add extras or allocations, and their
// counts share one storage unit with it: each such change rewrites the unit with the
// qtag count unchanged. The race detector would see the unit, not the field, so this one
// read stays out of its view; the qtags read after it stay in.
__attribute__((no_sanitize("thread"))) unsigned n_qtag_of(const dux4f_slot *slot)
{
	return slot->hdr.type == DUX4F_SLOT_OBJ ? slot->obj.n_qtag : slot->cont.n_qtag;
}

}  // namespace

const dux4f_qtag *dux4l_qtag_from_ref(const dux4l_slotmachine *sm, uint32_t ref)
{
	const uint32_t slotidx = ref / kKeysPerRef;
	const unsigned keyno = ref % kKeysPerRef;
	ZAS_assert(slotidx < sm->maxslots);
	const dux4f_slot *slot = DUX4L_slot_c(sm, slotidx);
	ZAS_assert(slot != NULL);
	switch (slot->hdr.type) {
	case DUX4F_SLOT_OBJ:
		ZAS_assert(keyno < n_qtag_of(slot));
		return &slot->obj.objdata[keyno].qtag;
	case DUX4F_SLOT_CONT:
		ZAS_assert(keyno < n_qtag_of(slot));
		return &slot->cont.contdata[keyno].qtag;
	default: ZAS_wrong("Bad slot type");
	}
}

int dux4l_qtag_cmp_tree(void *priv, uint32_t ref_arg, uint32_t ref_tree)
{
	const auto *ctx = static_cast<const dux4l_qtag_cmp_tree_ctx *>(priv);
	const int r = cmp_qtag(ctx->key_arg, dux4l_qtag_from_ref(ctx->sm, ref_tree));
	if (r != 0)
		return r;
	return ref_arg < ref_tree ? -1 : ref_arg > ref_tree ? 1 : 0;
}

int dux4l_qtag_cmp_sort(const void *a, const void *b, void *priv)
{
	const auto *sm = static_cast<const dux4l_slotmachine *>(priv);
	const uint32_t ra = *static_cast<const uint32_t *>(a);
	const uint32_t rb = *static_cast<const uint32_t *>(b);
	const int r = cmp_qtag(dux4l_qtag_from_ref(sm, ra), dux4l_qtag_from_ref(sm, rb));
	if (r != 0)
		return r;
	if (ra == rb)
		ZAS_wrong("Equal qtag references");
	return ra < rb ? -1 : 1;
}

uint32_t dux4l_sm_qtag_rootno(const dux4l_slotmachine *sm, uint32_t slotidx, const dux4f_qtag *qtag)
{
	const dux4l_sm_qtags *qt = &sm->qtags;
	const uint32_t key = static_cast<uint32_t>(qtag->hash.uint64[0]) & low_mask(qt->key_bits);
	const uint32_t rootno = (slotidx & low_mask(qt->slot_bits)) | (key << qt->slot_bits);
	ZAS_assert(rootno < qt->n_roots);
	return rootno;
}

// Roots are filled in before any other thread can see the index.
void dux4l_sm_qtag_init(dux4l_slotmachine *sm) ZT_NO_THREAD_SAFETY_ANALYSIS
{
	dux4l_sm_qtags *qt = &sm->qtags;
	ZAS_assert(!qt->init && qt->qtag_int == NULL);
	qt->key_bits = sm->book->conf->qtag_key_bits;
	qt->slot_bits = sm->book->conf->qtag_slot_bits;
	ZAS_assert(qt->key_bits + qt->slot_bits <= DUX4L_QTAG_BITS_MAX);
	qt->n_roots = 1u << (qt->key_bits + qt->slot_bits);
	auto *qi = static_cast<dux4l_sm_qtag_int *>(calloc(1, sizeof(dux4l_sm_qtag_int)));
	ZAS_assert(qi != NULL);
	qi->roots =
	    static_cast<dux4l_sm_qtag_root *>(calloc(qt->n_roots, sizeof(dux4l_sm_qtag_root)));
	ZAS_assert(qi->roots != NULL);
	qi->magic = DUX4L_SM_QTAG_INT_MAGIC;
	ZAS_assert(static_cast<uint64_t>(sm->maxslots) * kKeysPerRef <= DUX4L_QTREE_MAX_REF);
	qi->forest = DUX4L_forest_new(sm->maxslots * kKeysPerRef);
	ZAS_assert(qi->forest != NULL);
	for (uint32_t r = 0; r < qt->n_roots; r++) {
		ZSYNC_mtx_init(&qi->roots[r].mtx, dux4l_zsc_qtag_lck);
		qi->roots[r].qtree_root = DUX4L_QTREE_NIL;
		qi->roots[r].n_refs = 0;
	}
	qt->qtag_int = qi;
	qt->init = 1;
}

void dux4l_sm_qtag_stop(dux4l_slotmachine *sm)
{
	dux4l_sm_st(sm->qtags.stop, 1);
}

void dux4l_sm_qtag_cleanup(dux4l_slotmachine *sm)
{
	dux4l_sm_qtags *qt = &sm->qtags;
	if (!qt->init) {
		ZAS_assert(qt->qtag_int == NULL);
		return;
	}
	ZAS_assert(dux4l_sm_ld(qt->stop));
	dux4l_sm_qtag_int *qi = qtag_int(sm);
	for (uint32_t r = 0; r < qt->n_roots; r++) {
		ZAS_assert(!qi->roots[r].mtx.held);
		ZSYNC_mtx_fini(&qi->roots[r].mtx);
	}
	DUX4L_forest_destroy(&qi->forest);
	free(qi->roots);
	qi->magic = 0;
	free(qi);
	qt->qtag_int = NULL;
	qt->init = 0;
}

void dux4l_sm_qtag_import(dux4l_slotmachine *sm, uint32_t rootno, uint32_t n_refs, uint32_t *refs)
{
	ZAS_assert(sm->qtags.init);
	dux4l_sm_qtag_root *root = root_at(sm, rootno);
	if (n_refs == 0)
		return;
	ZAS_assert(refs != NULL);
	// The sort compares copies of the hashes, so each slot is read once instead of at
	// every comparison, where the reads land all over the table.
	std::vector<dux4l_qtag_keyed_ref> keyed(n_refs);
	for (uint32_t i = 0; i < n_refs; i++) {
		const dux4f_qtag *q = dux4l_qtag_from_ref(sm, refs[i]);
		keyed[i] = {{q->hash.uint64[0], q->hash.uint64[1]}, refs[i], rootno};
	}
	sort_keyed_refs(n_refs, keyed.data(), refs);
	import_sorted(sm, root, n_refs, refs);
}

void dux4l_sm_qtag_import_keyed(dux4l_slotmachine *sm, uint32_t rootno, uint32_t n_refs,
				dux4l_qtag_keyed_ref *keyed, uint32_t *scratch)
{
	ZAS_assert(sm->qtags.init);
	dux4l_sm_qtag_root *root = root_at(sm, rootno);
	if (n_refs == 0)
		return;
	ZAS_assert(keyed != NULL && scratch != NULL);
	sort_keyed_refs(n_refs, keyed, scratch);
	import_sorted(sm, root, n_refs, scratch);
}

void dux4l_sm_qtag_register(dux4l_slotmachine *sm, dux4f_obj *obj, uint32_t n_keys)
{
	ZAS_assert(sm->qtags.init);
	check_qtag_obj(sm, obj);
	if (obj->n_qtag == 0) {
		ZAS_assert(n_keys == 0);
		return;
	}
	dux4l_qtree q;
	DUX4L_qtree_init(&q, qtag_int(sm)->forest);
	(void)DUX4L_qtree_reserve(&q, n_keys);
	uint32_t done = 0;
	foreach_entry(sm, obj, [&](uint32_t slotidx, unsigned keyno, const dux4f_qtag *qtag) {
		ZAS_assert(done < n_keys);
		dux4l_sm_qtag_root *root = root_at(sm, dux4l_sm_qtag_rootno(sm, slotidx, qtag));
		dux4l_qtag_cmp_tree_ctx ctx = {sm, qtag};
		ZSYNC_mtx_lock(&root->mtx);
		DUX4L_qtree_root(&q, &root->qtree_root);
		ZAS_assert(DUX4L_qtree_insert(&q, slotidx * kKeysPerRef + keyno,
					      dux4l_qtag_cmp_tree, &ctx) == 0);
		dux4l_sm_st(root->n_refs, root->n_refs + 1);
		ZSYNC_mtx_unlock(&root->mtx);
		done++;
	});
	ZAS_assert(done == n_keys);
	DUX4L_qtree_fini(&q);
	add_keys(sm, n_keys);
	refresh_counters(sm, true);
}

void dux4l_sm_qtag_deregister(dux4l_slotmachine *sm, dux4f_obj *obj)
{
	ZAS_assert(sm->qtags.init);
	check_qtag_obj(sm, obj);
	if (obj->n_qtag == 0)
		return;
	dux4l_qtree q;
	DUX4L_qtree_init(&q, qtag_int(sm)->forest);
	const unsigned removed =
	    foreach_entry(sm, obj, [&](uint32_t slotidx, unsigned keyno, const dux4f_qtag *qtag) {
		    dux4l_sm_qtag_root *root = root_at(sm, dux4l_sm_qtag_rootno(sm, slotidx, qtag));
		    dux4l_qtag_cmp_tree_ctx ctx = {sm, qtag};
		    const uint32_t ref = slotidx * kKeysPerRef + keyno;
		    ZSYNC_mtx_lock(&root->mtx);
		    ZAS_assert(root->n_refs > 0);
		    DUX4L_qtree_root(&q, &root->qtree_root);
		    ZAS_assert(DUX4L_qtree_find(&q, ref, dux4l_qtag_cmp_tree, &ctx) == ref);
		    DUX4L_qtree_remove(&q);
		    dux4l_sm_st(root->n_refs, root->n_refs - 1);
		    ZSYNC_mtx_unlock(&root->mtx);
	    });
	DUX4L_qtree_fini(&q);
	sub_keys(sm, removed);
	refresh_counters(sm, false);
}

void DUX4L_qtag_iter_prep(dux4l_slotmachine *sm, dux4l_qtag_iter_ctx *ctx, const void *hash,
			  size_t len)
{
	dux4l_sm_check(sm);
	ZAS_assert(ctx != NULL);
	ZAS_assert(len > 0);
	ZAS_assert(hash != NULL);
	const dux4l_sm_qtags *qt = &sm->qtags;
	*ctx = dux4l_qtag_iter_ctx{};
	memcpy(ctx->qtag.hash.bytes, hash, std::min<size_t>(len, DUX4F_QTAG_LEN));
	const uint32_t key =
	    static_cast<uint32_t>(ctx->qtag.hash.uint64[0]) & low_mask(qt->key_bits);
	ctx->root = key << qt->slot_bits;
	ZAS_assert(ctx->root < qt->n_roots);
	ctx->roots_to_go = 1u << qt->slot_bits;
	ctx->ref = 0;
}

// The walk inside one root, from ctx->ref; the cursor is pointed at the root's tree.
static int walk_root(dux4l_slotmachine *sm, dux4l_qtag_iter_ctx *ctx, dux4l_qtree *q,
		     dux4l_sm_qtag_root *root, dux4l_qtag_iter_f *func, void *priv)
{
	dux4l_qtag_cmp_tree_ctx cmp = {sm, &ctx->qtag};
	int result = 0;
	ZSYNC_mtx_lock(&root->mtx);
	DUX4L_qtree_root(q, &root->qtree_root);
	ctx->ref = DUX4L_qtree_nfind(q, ctx->ref, dux4l_qtag_cmp_tree, &cmp);
	while (ctx->ref != DUX4L_QTREE_NIL) {
		if (dux4l_sm_ld(sm->qtags.stop)) {
			result = -1;
			break;
		}
		if (!same_qtag(dux4l_qtag_from_ref(sm, ctx->ref), &ctx->qtag))
			break;
		result = func(ctx->ref / kKeysPerRef, ctx->ref % kKeysPerRef, priv);
		ctx->ref = DUX4L_qtree_next(q);
		if (result != 0) {
			// The walk resumes with nfind(qtag, ref): a next reference of another
			// qtag may be smaller than the ones already reported, and the search
			// would land on them again. Nothing of this qtag is left in the root.
			if (ctx->ref != DUX4L_QTREE_NIL &&
			    !same_qtag(dux4l_qtag_from_ref(sm, ctx->ref), &ctx->qtag))
				ctx->ref = DUX4L_QTREE_NIL;
			break;
		}
	}
	ZSYNC_mtx_unlock(&root->mtx);
	return result;
}

int DUX4L_qtag_iter(dux4l_slotmachine *sm, dux4l_qtag_iter_ctx *ctx, dux4l_qtag_iter_f *func,
		    void *priv)
{
	dux4l_sm_check(sm);
	ZAS_assert(ctx != NULL);
	ZAS_assert(func != NULL);
	ZAS_assert(sm->qtags.init);
	if (dux4l_sm_ld(sm->qtags.stop))
		return -1;
	// One cursor for the whole walk: it holds no reserve, so moving it between trees
	// costs nothing.
	dux4l_qtree q;
	DUX4L_qtree_init(&q, qtag_int(sm)->forest);
	int result = 0;
	while (ctx->roots_to_go > 0) {
		dux4l_sm_qtag_root *root = root_at(sm, ctx->root);
		if (dux4l_sm_ld(sm->qtags.stop)) {
			result = -1;
			break;
		}
		// A walk stopped on a root's last reference resumes with nothing left there.
		if (dux4l_sm_ld(root->n_refs) != 0 && ctx->ref != DUX4L_QTREE_NIL)
			result = walk_root(sm, ctx, &q, root, func, priv);
		if (result != 0)
			break;
		ctx->ref = 0;
		ctx->root++;
		ctx->roots_to_go--;
	}
	DUX4L_qtree_fini(&q);
	return result;
}

void DUX4L_qtag_debug_roots(dux4l_slotmachine *sm, zsb *sb)
{
	dux4l_sm_check(sm);
	ZAS_assert(sb != NULL);
	const dux4l_sm_qtags *qt = &sm->qtags;
	if (dux4l_sm_ld(qt->stop) || !qt->init) {
		ZSB_cat(sb, "Qtag subsystem is stopped\n");
		return;
	}
	const dux4l_sm_qtag_int *qi = qtag_int(sm);
	struct dux4l_qtag_debug_roots {
		uint32_t rootno;
		uint32_t keys;
	};
	using row = dux4l_qtag_debug_roots;
	std::vector<row> rows(qt->n_roots);
	for (uint32_t r = 0; r < qt->n_roots; r++)
		rows[r] = {r, dux4l_sm_ld(qi->roots[r].n_refs)};
	const size_t n = std::min<size_t>(kReportRows, rows.size());
	std::partial_sort(rows.begin(), rows.begin() + static_cast<ptrdiff_t>(n), rows.end(),
			  [](const row &a, const row &b) {
				  return a.keys != b.keys ? a.keys > b.keys : a.rootno < b.rootno;
			  });
	ZSB_cat(sb, "Top 50 Qtag roots:\n");
	for (size_t i = 0; i < n; i++)
		ZSB_printf(sb, "Root %2u: %u keys\n", rows[i].rootno, rows[i].keys);
}
