// Vary library: tables of keys by index, and a content tree over the keys that hold a
// vary spec.
#include "dux4/dux4l_varylib.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "zeltrop/zas.h"
#include "zeltrop/zrbtree.h"

namespace {

// Keys live in a linked list of fixed-size tables, so an index is its table's start plus a
// position, and a key keeps its address until the library is destroyed. Keys that own spec bytes
// are also linked into a tree ordered by content, which finds duplicates. A key comes into use by
// index, by inserting new bytes or by a merge, and leaves when its last reference is dropped. The
// tables' counts and the library's count change together in key_create and delete_key.
constexpr uint32_t kNoVary = DUX4F_VARYIDX_NOVARY;
constexpr uint32_t kTblKeys = DUX4L_VARYLIB_TBLKEYS;
constexpr uint32_t kMaxCount = 0xffffffffu;

struct KeyLink {
	static auto &link(dux4l_varylib_key *k) { return k->tree; }
	// Content order: shorter first, equal lengths by their bytes.
	static int cmp(const dux4l_varylib_key *a, const dux4l_varylib_key *b)
	{
		// Comparing lengths first means memcmp runs only on equal lengths and stays inside both
		// buffers. The one byte ff therefore sorts before the two bytes 00 01.
		if (a->entry.len != b->entry.len)
			return a->entry.len < b->entry.len ? -1 : 1;
		return std::memcmp(a->entry.spec, b->entry.spec, a->entry.len);
	}
};
using KeyTree = zrb::Tree<dux4l_varylib_key, KeyLink>;

void check_lib(const dux4l_varylib *lib)
{
	ZAS_check_obj(lib, DUX4L_VARYLIB_MAGIC);
}

dux4l_varylib_tbl *new_table(uint32_t start)
{
	auto *tbl = static_cast<dux4l_varylib_tbl *>(std::calloc(1, sizeof(dux4l_varylib_tbl)));
	ZAS_assert(tbl != nullptr);
	tbl->magic = DUX4L_VARYLIB_TBL_MAGIC;
	tbl->start = start;
	return tbl;
}

// The table holding idx; with `create`, the missing tables up to it are appended.
dux4l_varylib_tbl *table_of(dux4l_varylib *lib, uint32_t idx, bool create)
{
	if (lib->first == nullptr) {
		if (!create)
			return nullptr;
		lib->first = new_table(0);
	}
	dux4l_varylib_tbl *tbl = lib->first;
	for (;;) {
		ZAS_check_obj(tbl, DUX4L_VARYLIB_TBL_MAGIC);
		// Starts ascend from 0 and earlier tables were passed because idx lies beyond them, so the
		// unsigned subtraction cannot wrap. With K keys per table, index 2K+3 fails at starts 0
		// and K, then matches at 2K with position 3.
		if (idx - tbl->start < kTblKeys)
			return tbl;
		if (tbl->next == nullptr) {
			if (!create)
				return nullptr;
			tbl->next = new_table(tbl->start + kTblKeys);
		}
		tbl = tbl->next;
	}
}

// The first table with a free key; a new one is appended when all are full.
dux4l_varylib_tbl *table_with_room(dux4l_varylib *lib)
{
	if (lib->first == nullptr)
		lib->first = new_table(0);
	dux4l_varylib_tbl *tbl = lib->first;
	for (;;) {
		ZAS_check_obj(tbl, DUX4L_VARYLIB_TBL_MAGIC);
		// The count shows a full table without a scan of its keys. Positions freed earlier are
		// found first, so their indexes are handed out again.
		if (tbl->n < kTblKeys)
			return tbl;
		if (tbl->next == nullptr)
			tbl->next = new_table(tbl->start + kTblKeys);
		tbl = tbl->next;
	}
}

bool in_use(const dux4l_varylib_key *key)
{
	// The magic doubles as the use flag: a zeroed table starts with its keys free, and delete_key
	// writes 0 again.
	return key->magic == DUX4L_VARYLIB_KEY_MAGIC;
}

// The position must be free, or both counts would be one too high. The key starts with no
// references and no bytes; the caller adds them.
dux4l_varylib_key *key_create(dux4l_varylib *lib, dux4l_varylib_tbl *tbl, uint32_t pos)
{
	dux4l_varylib_key *key = &tbl->keys[pos];
	// A reused position still carries the old index, slot index and tree links.
	std::memset(key, 0, sizeof(*key));
	key->magic = DUX4L_VARYLIB_KEY_MAGIC;
	key->entry.idx = tbl->start + pos;
	key->entry.slotidx = kNoVary;
	tbl->n++;
	lib->n++;
	return key;
}

// The key in use at idx, or nullptr.
dux4l_varylib_key *key_at(dux4l_varylib *lib, uint32_t idx, dux4l_varylib_tbl **ptbl)
{
	dux4l_varylib_tbl *tbl = table_of(lib, idx, false);
	if (tbl == nullptr)
		return nullptr;
	dux4l_varylib_key *key = &tbl->keys[idx - tbl->start];
	if (!in_use(key))
		return nullptr;
	ZAS_assert(key->entry.idx == idx);
	if (ptbl != nullptr)
		*ptbl = tbl;
	return key;
}

dux4l_varylib_key *key_of_entry(dux4l_varylib_entry *entry)
{
	ZAS_assert(entry != nullptr);
	// The entry is embedded in its key, so stepping back by its offset gives the key. The magic
	// check then stops on an entry whose key has been deleted.
	auto *key = reinterpret_cast<dux4l_varylib_key *>(reinterpret_cast<char *>(entry) -
							  offsetof(dux4l_varylib_key, entry));
	ZAS_check_obj(key, DUX4L_VARYLIB_KEY_MAGIC);
	return key;
}

void delete_key(dux4l_varylib *lib, dux4l_varylib_tbl *tbl, dux4l_varylib_key *key)
{
	ZAS_assert(key->entry.refcnt == 0);
	ZAS_assert(key->entry.idx - tbl->start < kTblKeys);
	if (key->entry.spec != nullptr) {
		ZAS_assert(key->entry.len > 0);
		// The key must leave the tree while it still has its bytes, since later searches compare
		// against the bytes of linked keys.
		KeyTree::remove(lib->root.rbh_root, key);
		std::free(key->entry.spec);
		key->entry.spec = nullptr;
		key->entry.len = 0;
	}
	key->magic = 0;
	ZAS_assert(tbl->n > 0 && lib->n > 0);
	tbl->n--;
	lib->n--;
}

// Gives the key a copy of the bytes and links it by content: 0; -1 when another key holds
// the same bytes (the key stays without).
int set_spec(dux4l_varylib *lib, dux4l_varylib_key *key, const void *spec, uint32_t len)
{
	auto *copy = static_cast<uint8_t *>(std::malloc(len));
	ZAS_assert(copy != nullptr);
	std::memcpy(copy, spec, len);
	// Bytes and length go in before the insert, because the tree's comparison reads them from the
	// key.
	key->entry.spec = copy;
	key->entry.len = len;
	if (KeyTree::insert(lib->root.rbh_root, key) != nullptr) {
		std::free(copy);
		key->entry.spec = nullptr;
		key->entry.len = 0;
		return -1;
	}
	return 0;
}

dux4l_varylib_key *find_spec(dux4l_varylib *lib, const void *spec, uint32_t len)
{
	// A temporary key carries the caller's bytes without copying them; the comparison reads only
	// the spec and length.
	dux4l_varylib_key probe{};
	probe.entry.spec = static_cast<uint8_t *>(const_cast<void *>(spec));
	probe.entry.len = len;
	return KeyTree::find(lib->root.rbh_root, &probe);
}

void add_ref(dux4l_varylib_key *key, uint32_t n)
{
	// Comparing with the room left avoids a sum that could wrap. At a count of 0xfffffffd one more
	// reference passes (1 < 2); at 0xfffffffe it fails (1 < 1).
	ZAS_assert(n < kMaxCount - key->entry.refcnt);
	key->entry.refcnt += n;
}

}  // namespace

dux4l_varylib *DUX4L_varylib_new(void)
{
	auto *lib = static_cast<dux4l_varylib *>(std::calloc(1, sizeof(dux4l_varylib)));
	ZAS_assert(lib != nullptr);
	lib->magic = DUX4L_VARYLIB_MAGIC;
	return lib;
}

void DUX4L_varylib_destroy(dux4l_varylib **plib)
{
	ZAS_assert(plib != nullptr);
	dux4l_varylib *lib = *plib;
	*plib = nullptr;
	check_lib(lib);
	// Remaining references are not checked, so entries still held elsewhere dangle afterwards. The
	// tree needs no unlinking, as its nodes lie inside the tables being freed.
	for (dux4l_varylib_tbl *tbl = lib->first, *next; tbl != nullptr; tbl = next) {
		ZAS_check_obj(tbl, DUX4L_VARYLIB_TBL_MAGIC);
		next = tbl->next;
		for (dux4l_varylib_key &key : tbl->keys) {
			if (in_use(&key))
				std::free(key.entry.spec);
			key.magic = 0;
		}
		tbl->magic = 0;
		std::free(tbl);
	}
	lib->magic = 0;
	std::free(lib);
}

dux4l_varylib_entry *DUX4L_varylib_get(dux4l_varylib *lib, uint32_t idx)
{
	check_lib(lib);
	ZAS_assert(idx != kNoVary);
	// No reference is taken: the entry is good only as long as someone else's reference keeps the
	// key in use.
	dux4l_varylib_key *key = key_at(lib, idx, nullptr);
	return key == nullptr ? nullptr : &key->entry;
}

dux4l_varylib_entry *DUX4L_varylib_ref_idx(dux4l_varylib *lib, uint32_t idx)
{
	check_lib(lib);
	ZAS_assert(idx != kNoVary);
	// Missing tables up to idx are created too, so a high index costs memory for the whole range
	// below it. A new key has no bytes until they are set.
	dux4l_varylib_tbl *tbl = table_of(lib, idx, true);
	dux4l_varylib_key *key = &tbl->keys[idx - tbl->start];
	if (!in_use(key))
		key = key_create(lib, tbl, idx - tbl->start);
	ZAS_assert(key->entry.idx == idx);
	add_ref(key, 1);
	return &key->entry;
}

void DUX4L_varylib_ref_entry(dux4l_varylib *lib, dux4l_varylib_entry *entry)
{
	check_lib(lib);
	dux4l_varylib_key *key = key_of_entry(entry);
	// Looking the index up again proves that the entry belongs to this library, which its magic
	// alone cannot show.
	ZAS_assert(key_at(lib, entry->idx, nullptr) == key);
	add_ref(key, 1);
}

dux4l_varylib_entry *DUX4L_varylib_ref_find(dux4l_varylib *lib, const void *spec, uint32_t len)
{
	check_lib(lib);
	ZAS_assert(spec != nullptr && len > 0);
	dux4l_varylib_key *key = find_spec(lib, spec, len);
	if (key == nullptr)
		return nullptr;
	add_ref(key, 1);
	return &key->entry;
}

dux4l_varylib_entry *DUX4L_varylib_ref_insert(dux4l_varylib *lib, const void *spec, uint32_t len)
{
	check_lib(lib);
	ZAS_assert(spec != nullptr && len > 0);
	if (lib->n >= DUX4F_VARYIDX_MAXIDX)
		return nullptr;
	dux4l_varylib_tbl *tbl = table_with_room(lib);
	uint32_t pos = 0;
	// The table has room, so the scan ends at its lowest free position.
	while (in_use(&tbl->keys[pos]))
		pos++;
	ZAS_assert(pos < kTblKeys && tbl->start + pos != kNoVary);
	dux4l_varylib_key *key = key_create(lib, tbl, pos);
	// When the bytes are already present, the new key is undone while its count is still 0, as
	// delete_key demands. The existing key gains no reference; ref_find is the way to get one.
	if (set_spec(lib, key, spec, len) != 0) {
		delete_key(lib, tbl, key);
		return nullptr;
	}
	key->entry.refcnt = 1;
	return &key->entry;
}

int DUX4L_varylib_deref_idx(dux4l_varylib *lib, uint32_t idx)
{
	check_lib(lib);
	ZAS_assert(idx != kNoVary);
	dux4l_varylib_tbl *tbl = nullptr;
	dux4l_varylib_key *key = key_at(lib, idx, &tbl);
	ZAS_assert(key != nullptr);
	ZAS_assert(key->entry.refcnt > 0);
	// A count of 2 drops to 1 and returns 0; a count of 1 drops to 0, deletes the key and returns
	// 1.
	if (--key->entry.refcnt > 0)
		return 0;
	delete_key(lib, tbl, key);
	return 1;
}

int DUX4L_varylib_deref_entry(dux4l_varylib *lib, dux4l_varylib_entry **pentry)
{
	ZAS_assert(pentry != nullptr && *pentry != nullptr);
	// The index is read before the caller's pointer is cleared.
	uint32_t idx = (*pentry)->idx;
	*pentry = nullptr;
	return DUX4L_varylib_deref_idx(lib, idx);
}

int DUX4L_varylib_set_spec(dux4l_varylib *lib, dux4l_varylib_entry *entry, const void *spec,
			   uint32_t len)
{
	check_lib(lib);
	dux4l_varylib_key *key = key_of_entry(entry);
	ZAS_assert(key_at(lib, entry->idx, nullptr) == key);
	// Bytes can be given only once, since changing them in place would break the tree's order.
	ZAS_assert(entry->spec == nullptr && entry->len == 0);
	ZAS_assert(spec != nullptr && len > 0);
	return set_spec(lib, key, spec, len);
}

int DUX4L_varylib_merge(dux4l_varylib *dest, dux4l_varylib *src)
{
	check_lib(dest);
	check_lib(src);
	// Keys move one at a time. On a conflict, those already moved stay in dest, while the
	// conflicting key and the ones after it stay in src.
	for (dux4l_varylib_tbl *stbl = src->first; stbl != nullptr; stbl = stbl->next) {
		ZAS_check_obj(stbl, DUX4L_VARYLIB_TBL_MAGIC);
		// Each move lowers the table's count, so the scan stops once its last key has gone.
		for (uint32_t pos = 0; pos < kTblKeys && stbl->n > 0; pos++) {
			dux4l_varylib_key *k = &stbl->keys[pos];
			if (!in_use(k))
				continue;
			uint32_t idx = stbl->start + pos;
			ZAS_assert(k->entry.idx == idx && k->entry.refcnt > 0);
			dux4l_varylib_tbl *dtbl = table_of(dest, idx, true);
			dux4l_varylib_key *d = &dtbl->keys[idx - dtbl->start];
			const dux4l_varylib_entry &ke = k->entry;
			// If src lacks the bytes there is nothing to compare, and only the references are
			// added.
			if (in_use(d) && d->entry.spec != nullptr) {
				if (ke.spec != nullptr &&
				    (ke.len != d->entry.len || ke.slotidx != d->entry.slotidx ||
				     std::memcmp(ke.spec, d->entry.spec, ke.len) != 0))
					return -1;
			} else if (in_use(d)) {
				// dest knows the index without its bytes. When dest holds
				// those bytes under another index (two chains of one
				// vary spec, as a torn journal batch can leave) that is
				// a conflict like any other.
				if (ke.spec != nullptr) {
					if (set_spec(dest, d, ke.spec, ke.len) != 0)
						return -1;
					d->entry.slotidx = ke.slotidx;
				}
			} else {
				// Checked before the key is created, so that a conflict leaves no key without
				// references in dest.
				if (ke.spec != nullptr &&
				    find_spec(dest, ke.spec, ke.len) != nullptr)
					return -1;
				d = key_create(dest, dtbl, idx - dtbl->start);
				if (ke.spec != nullptr) {
					ZAS_assert(set_spec(dest, d, ke.spec, ke.len) == 0);
					d->entry.slotidx = ke.slotidx;
				}
			}
			// References are carried over, not dropped: 3 in dest and 2 in src become 5. The
			// source count is then zeroed because delete_key insists on it.
			add_ref(d, k->entry.refcnt);
			k->entry.refcnt = 0;
			delete_key(src, stbl, k);
		}
		ZAS_assert(stbl->n == 0);
	}
	ZAS_assert(src->n == 0);
	return 0;
}

uint32_t DUX4L_varylib_entries(dux4l_varylib *lib)
{
	check_lib(lib);
	return lib->n;
}

int DUX4L_varylib_iterate(dux4l_varylib *lib, DUX4L_varylib_iter_f *func, void *priv)
{
	check_lib(lib);
	ZAS_assert(func != nullptr);
	for (dux4l_varylib_tbl *tbl = lib->first; tbl != nullptr; tbl = tbl->next) {
		ZAS_check_obj(tbl, DUX4L_VARYLIB_TBL_MAGIC);
		for (uint32_t pos = 0; pos < kTblKeys; pos++) {
			dux4l_varylib_key *key = &tbl->keys[pos];
			if (!in_use(key))
				continue;
			ZAS_assert(key->entry.idx == tbl->start + pos && key->entry.refcnt > 0);
			// The walk goes in index order and a nonzero result ends it. The key is not touched
			// after the call and tables outlive their keys, so the callback may drop the entry's
			// last reference.
			int rc = func(&key->entry, priv);
			if (rc != 0)
				return rc;
		}
	}
	return 0;
}
