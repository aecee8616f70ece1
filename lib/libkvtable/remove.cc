// Removal, the existence test, the incremental expiry scan and composite keys.
#include "kvtable_internal.h"

using namespace kvtable;

namespace {

constexpr unsigned kReadFlags =
    KVSTORE_LKCR_FLG_CREATE | KVSTORE_LKCR_FLG_REVIVE | KVSTORE_LKCR_FLG_ANYTYPE;

kvstore_entry *FindField(kvstore *kv, kvstore_entry *compo, const void *field, size_t flen)
{
	kvstore_entry *f = FindKey(compo->compo.rbh_root, Hash(kv, field, flen), field, flen);
	if (f != nullptr)
		CheckEntry(f);
	return f;
}

// A placeholder field carrying nothing yet, linked into `compo`. Precondition: upgrade or
// write claim; returns under the write claim.
kvstore_entry *NewPlaceholderField(kvb_trans *bt, kvstore_entry *compo, const void *field,
				   size_t flen)
{
	kvstore_entry *f =
	    EntryCreate(bt, field, flen, Hash(bt->kv, field, flen), KVSTORE_TYPE_PH, -1);
	EnsureWrite(bt);
	FieldInsert(compo, f);
	return f;
}

// The removal test, answered under the write claim when it allows the removal. Readers
// under the read claim may still ask the journal for a placeholder, and wait on it, until
// the write claim is granted: a yes found under the upgrade claim holds only once they are
// out. Precondition: at least the upgrade claim; the write claim is held when it answers 1.
int CanRemoveForWrite(kvb_trans *bt, const kvstore_entry *e, ztim_mono now)
{
	if (!EntryCanRemove(bt, e, now))
		return 0;
	if (bt->claim == KVB_CLAIM_WLOCK)
		return 1;
	EnsureWrite(bt);
	return EntryCanRemove(bt, e, now);
}

// The removal step of the scan for a top-level entry. Returns 1 when it counted.
size_t ScanRemove(kvb_trans *bt, kvstore_entry *e, ztim_mono now)
{
	if (CanRemoveForWrite(bt, e, now)) {
		EntryRemove(bt, e);
		EntryDestroy(&e);
		return 1;
	}
	if (e->type != KVSTORE_TYPE_PH) {
		EnsureWrite(bt);
		ZAS_assert(bt->kv->jrnl_opened);
		kvstore_entry_to_placeholder(bt, e, now);
		JrnlOpMerge(bt, e, KVSTORE_JRNL_DEL_IF_PENDING, 0, &now);
		return 1;
	}
	return 0;
}

size_t CompoExpCheck(kvb_trans *bt, kvstore_entry *e, ztim_mono now)
{
	if (!bt->kv->jrnl_opened)
		return 0;
	kvstore_entry *f = EntryTree::min(e->compo.rbh_root);
	CheckEntry(f);
	if (!CanRemoveForWrite(bt, f, now))
		return 0;
	FieldUnlink(e, f);
	EntryDestroy(&f);
	return 1;
}

}  // namespace

extern "C" {

int kvstore_remove_expcheck(kvstore *kv, const void *key, size_t klen, ztim_mono expire_match)
{
	CheckTable(kv);
	uint32_t h = Hash(kv, key, klen);
	kvb_trans bt;
	kvb_trans_init(&bt, kv, h);
	kvb_lock_u(&bt);
	kvstore_entry *e = FindKey(bt.b->tree.rbh_root, h, key, klen);
	if (e == nullptr) {
		if (kv->jrnl_opened && expire_match < 0) {
			e = EntryCreate(&bt, key, klen, h, KVSTORE_TYPE_PH, -1);
			ztim_mono now = ZTIM_mono();
			kvb_lock_w(&bt);
			EntryInsert(&bt, e);
			JrnlOpMerge(&bt, e, KVSTORE_JRNL_NEED_DEL, 0, &now);
		}
		kvb_unlock(&bt);
		return 0;
	}
	CheckEntry(e);
	if (expire_match >= 0 && LoadExpire(e) != expire_match) {
		kvb_unlock(&bt);
		return 0;
	}
	ztim_mono now = ZTIM_mono();
	if (CanRemoveForWrite(&bt, e, now)) {
		EntryRemove(&bt, e);
		kvb_unlock(&bt);
		EntryDestroy(&e);
		return 1;
	}
	if (e->type != KVSTORE_TYPE_PH || expire_match < 0) {
		EnsureWrite(&bt);
		ZAS_assert(kv->jrnl_opened);
		kvstore_entry_to_placeholder(&bt, e, now);
		JrnlOpMerge(&bt, e, KVSTORE_JRNL_NEED_DEL, 0, &now);
	}
	kvb_unlock(&bt);
	return 1;
}

int kvstore_remove(kvstore *kv, const void *key, size_t klen)
{
	return kvstore_remove_expcheck(kv, key, klen, -1);
}

int kvstore_key_exists(kvstore *kv, const void *key, size_t klen)
{
	ztim_mono now = ZTIM_mono(), expire;
	kvb_trans bt;
	kvstore_entry *e = kvstore_lookup_bykey(kv, key, klen, now, 0, &bt, &expire);
	int found = e != nullptr && e->type != KVSTORE_TYPE_PH;
	kvb_unlock(&bt);
	if (expire >= 0)
		kvstore_remove_expcheck(kv, key, klen, expire);
	return found;
}

size_t kvstore_expiration_check_at(kvstore_entry_id *id, unsigned n, ztim_mono now)
{
	CheckId(id);
	ZAS_assert(n > 0);
	kvstore *kv = id->kv;
	size_t removed = 0;
	for (uint32_t visited = 0; visited < kv->n_buckets && n > 0; visited++) {
		kvb_trans bt;
		kvstore_entry *e = kvstore_lookup_byid(id, &bt, 1, 0);
		while (e != nullptr) {
			CheckEntry(e);
			if (n > 0)
				n--;
			kvstore_entry *next = EntryTree::next(e);
			const uint32_t khash = e->khash;
			if (Expired(e, now) ||
			    (e->type == KVSTORE_TYPE_COMPO && e->compo.rbh_root == nullptr))
				removed += ScanRemove(&bt, e, now);
			else if (e->compo.rbh_root != nullptr)
				removed += CompoExpCheck(&bt, e, now);
			// A placeholder has no id: the cursor names it only as the first entry
			// of its hash. One behind entries of its own hash is visited now, or a
			// call that stops there would start again at those entries for ever.
			if (next != nullptr && n == 0 && (next->uid != 0 || next->khash != khash)) {
				id->uid = next->uid;
				id->khash = next->khash;
				kvb_unlock(&bt);
				return removed;
			}
			e = next;
		}
		// The bucket is done: the next hash selects the next bucket, and after the
		// last one the cursor starts again at 0, so that entries hashing to 0 are
		// visited too.
		uint32_t nextb = id->khash % kv->n_buckets + 1;
		id->khash = nextb == kv->n_buckets ? 0 : nextb;
		kvb_unlock(&bt);
	}
	return removed;
}

size_t kvstore_expiration_check(kvstore_entry_id *id, size_t n)
{
	return kvstore_expiration_check_at(id, static_cast<unsigned>(n), ZTIM_mono());
}

kvstore_entry *kvstore_compo_lookup_create(kvstore *kv, const void *key, size_t klen,
					   const void *field, size_t fieldlen, ztim_dur ttl,
					   kvstore_entry_type type, unsigned flags, ztim_mono now,
					   kvb_trans *bt, kvstore_entry_id *compoid)
{
	ZAS_assert(type != KVSTORE_TYPE_COMPO);
	kvstore_entry *e =
	    kvstore_lookup_create(kv, key, klen, ttl, KVSTORE_TYPE_COMPO, flags, now, bt);
	ZAS_assert_text(e != nullptr, "(e) != NULL");
	if (e->type != KVSTORE_TYPE_COMPO) {
		ZAS_assert(flags != KVSTORE_LKCR_FLG_DFLT);
		return nullptr;
	}
	if (compoid != nullptr)
		FillId(compoid, e, kv);
	kvstore_entry *f = FindField(kv, e, field, fieldlen);
	if (f == nullptr) {
		if (!(flags & KVSTORE_LKCR_FLG_CREATE))
			return nullptr;
		f = EntryCreate(bt, field, fieldlen, Hash(kv, field, fieldlen), type, ttl);
		EnsureWrite(bt);
		FieldInsert(e, f);
	} else if (f->type == type) {
	} else if (f->type == KVSTORE_TYPE_PH) {
		if (!(flags & KVSTORE_LKCR_FLG_REVIVE))
			return nullptr;
		EnsureWrite(bt);
		kvstore_entry_from_placeholder(bt, f, type, 0);
	} else if (flags & KVSTORE_LKCR_FLG_ANYTYPE) {
	} else {
		if (!(flags & KVSTORE_LKCR_FLG_REVIVE))
			return nullptr;
		EnsureWrite(bt);
		kvstore_entry_to_placeholder(bt, f, now);
		kvstore_entry_from_placeholder(bt, f, type, 0);
		if (kv->jrnl_opened)
			JrnlOpMerge(bt, f, KVSTORE_JRNL_DEL_NOWAIT, 0, &now);
	}
	ZAS_assert(f->parent == e);
	return f;
}

kvstore_entry *kvstore_compo_lookup_bykey(kvstore *kv, const void *key, size_t klen,
					  const void *field, size_t flen, ztim_mono now,
					  kvb_trans *bt, kvstore_entry_id *compoid,
					  ztim_mono *expirep)
{
	kvstore_entry *e = kvstore_lookup_bykey(kv, key, klen, now, 1, bt, expirep);
	if (e == nullptr || e->type != KVSTORE_TYPE_COMPO)
		return nullptr;
	if (compoid != nullptr)
		FillId(compoid, e, kv);
	kvstore_entry *f = FindField(kv, e, field, flen);
	if (f != nullptr) {
		ZAS_assert(f->parent == e);
		return f;
	}
	if (!kv->jrnl_opened)
		return nullptr;
	switch (bt->claim) {
	case KVB_CLAIM_RLOCK:
		kvb_unlock(bt);
		return kvstore_compo_lookup_create(kv, key, klen, field, flen, -1, KVSTORE_TYPE_PH,
						   kReadFlags, now, bt, compoid);
	case KVB_CLAIM_ULOCK:
	case KVB_CLAIM_WLOCK: return NewPlaceholderField(bt, e, field, flen);
	default: ZAS_Fail(__func__, ZAS_FILE, __LINE__, "bt->claim != KVB_CLAIM_NONE", ZAS_ASSERT);
	}
}

kvstore_entry *kvstore_compo_lookup_byid(const kvstore_entry_id *compoid,
					 const kvstore_entry_id *id, kvb_trans *bt, ztim_mono now)
{
	CheckId(compoid);
	if (id == nullptr || id->magic != KVSTORE_ENTRY_ID_MAGIC)
		ZAS_fail_magic(id, KVSTORE_ENTRY_ID_MAGIC, id);
	ZAS_assert_text(compoid->kv == id->kv, "kv == id->kv");
	kvstore_entry *e = kvstore_lookup_byid(compoid, bt, 0, 1);
	if (e == nullptr || Expired(e, now))
		return nullptr;
	ZAS_assert(e->type == KVSTORE_TYPE_COMPO);
	kvstore_entry probe = Probe(id->khash, nullptr, 0);
	for (kvstore_entry *f = EntryTree::nfind(e->compo.rbh_root, &probe);
	     f != nullptr && f->khash == id->khash; f = EntryTree::next(f)) {
		if (f->uid == id->uid)
			return f->type != KVSTORE_TYPE_PH ? f : nullptr;
	}
	return nullptr;
}

int kvstore_compo_remove(kvstore *kv, const void *key, size_t klen, const void *field,
			 size_t fieldlen)
{
	CheckTable(kv);
	ztim_mono now = ZTIM_mono();
	kvb_trans bt;
	kvstore_entry *e =
	    kvstore_lookup_create(kv, key, klen, -1, KVSTORE_TYPE_COMPO, kReadFlags, now, &bt);
	if (e == nullptr || e->type != KVSTORE_TYPE_COMPO) {
		kvb_unlock(&bt);
		return 0;
	}
	kvstore_entry *f = FindField(kv, e, field, fieldlen);
	if (f == nullptr) {
		if (kv->jrnl_opened) {
			f = NewPlaceholderField(&bt, e, field, fieldlen);
			JrnlOpMerge(&bt, f, KVSTORE_JRNL_NEED_DEL, 0, &now);
		}
		kvb_unlock(&bt);
		return 0;
	}
	EnsureWrite(&bt);
	if (EntryCanRemove(&bt, f, now)) {
		FieldUnlink(e, f);
		kvb_unlock(&bt);
		EntryDestroy(&f);
		return 1;
	}
	ZAS_assert(kv->jrnl_opened);
	kvstore_entry_to_placeholder(&bt, f, now);
	JrnlOpMerge(&bt, f, KVSTORE_JRNL_NEED_DEL, 0, &now);
	kvb_unlock(&bt);
	return 1;
}

}  // extern "C"
