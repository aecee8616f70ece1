// Typed values: setters, getters and increments of plain keys and composite fields, and
// the id-handle increments.
#include <charconv>
#include <stdlib.h>
#include <string.h>

#include "kvtable_internal.h"

using namespace kvtable;

namespace {

// The remaining time to live as the getters report it.
ztim_dur TtlLeft(const kvstore_entry *e, ztim_mono now)
{
	ztim_mono t = LoadExpire(e);
	if (t < 0)
		return -1;
	// A passed expiry is reported as 0 so that it cannot be taken for the -1 of no expiry: expiry
	// 105 read at 107 gives 0, not -2.
	if (t < now)
		return 0;
	return t - now;
}

void CheckBlob(const kvstore_entry_blob *b)
{
	if (b->magic != KVSTORE_ENTRY_BLOB_MAGIC)
		ZAS_fail_magic(old, KVSTORE_ENTRY_BLOB_MAGIC, b);
}

// Null is accepted because a numeric store replaces no blob and a new string entry had none.
void FreeBlob(kvstore_entry_blob *b)
{
	if (b == nullptr)
		return;
	CheckBlob(b);
	// The magic is cleared first, so that memory which still holds the old bytes no longer passes
	// for a blob.
	b->magic = 0;
	free(b);
}

// Stores the value of a found or created entry, merges the write and releases the claim.
// A string's replaced blob is returned for freeing after the release.
struct Value {
	// Selects which of the three members below counts; the builders IntValue, DblValue and
	// StrValue zero the others.
	kvstore_entry_type type;
	int64_t i;
	double d;
	// Owned by the Value until StoreAndRelease hangs it on the entry, which owns it from then on.
	kvstore_entry_blob *blob;
};

// The entry must already have the type in v, which the callers ensure by asking the lookup for
// v.type. Numbers are stored in place, while a string is stored by swapping the blob pointer.
[[gnu::always_inline]] inline void StoreAndRelease(kvb_trans *bt, kvstore_entry *e, Value *v,
						   ztim_mono now)
{
	ZAS_check_nonzero(e);
	kvstore_entry_blob *old = nullptr;
	switch (v->type) {
	case KVSTORE_TYPE_INT64: StoreInt(e, v->i); break;
	case KVSTORE_TYPE_DBL: StoreDbl(e, v->d); break;
	default:
		old = e->blob;
		// Readers under the read claim follow the pointer: they may be copying the
		// old bytes, and an entry without a string yet is read as well.
		EnsureWrite(bt);
		e->blob = v->blob;
		break;
	}
	// The merge needs the entry, so it comes after the store but before the claim is released.
	if (bt->kv->jrnl_opened)
		JrnlOpMerge(bt, e, KVSTORE_JRNL_NEED_SET, 0, &now);
	kvb_unlock(bt);
	// Freeing waits until the claim is gone to keep the claim short. No reader can still be
	// copying the old bytes, since the write claim was taken before the pointer was swapped.
	FreeBlob(old);
}

// A plain key's bucket is bound (BindKey) before the clock is read: its lines are then on
// their way while the clock is read, and the lookup takes its claim on arrival. Inlined
// into each setter, so that a plain key's set is one call without the composite's branches.
[[gnu::always_inline]] inline void Set(kvstore *kv, const void *key, size_t klen, const void *field,
				       size_t fieldlen, bool compo, Value v, ztim_dur ttl)
{
	kvb_trans bt;
	// A composite's lookup is handed the unbound transaction together with the key, so h stays 0
	// and is not used on that path.
	uint32_t h = compo ? 0 : BindKey(&bt, kv, key, klen, true);
	ztim_mono now = ZTIM_mono();
	kvstore_entry *e =
	    compo ? kvstore_compo_lookup_create(kv, key, klen, field, fieldlen, ttl, v.type,
						KVSTORE_LKCR_FLG_DFLT, now, &bt, nullptr)
		  : LookupCreateBound(&bt, key, klen, h, ttl, v.type, KVSTORE_LKCR_FLG_DFLT, now);
	StoreAndRelease(&bt, e, &v, now);
}

// What a getter copies out of a found entry under its claim; 1 when the type fits. A
// template argument of Get, so that each getter's copy is inlined into its own lookup.
using Reader = int (*)(const kvstore_entry *e, void *out, ztim_mono now);

// Looks the entry up, lets read copy the value out while the claim is held, and only then releases
// it. Returns 0 for an absent or expired key and for a type that read refuses.
template <Reader read>
int Get(kvstore *kv, const void *key, size_t klen, const void *field, size_t fieldlen, bool compo,
	void *out)
{
	kvb_trans bt;
	uint32_t h = compo ? 0 : BindKey(&bt, kv, key, klen, false);
	ztim_mono now = ZTIM_mono(), expire;
	kvstore_entry *e = compo ? kvstore_compo_lookup_bykey(kv, key, klen, field, fieldlen, now,
							      &bt, nullptr, &expire)
				 : LookupBound(&bt, key, klen, h, now, 0, &expire);
	int found = 0;
	if (e != nullptr) {
		// The get is merged before the type is checked, so a read that then fails on the type is
		// merged too.
		if (kv->jrnl_opened)
			JrnlOpMerge(&bt, e, KVSTORE_JRNL_NEED_GET, 0, &now);
		found = read(e, out, now);
		// A lookup that reports an expiry must not also have delivered a value.
		if (found)
			ZAS_assert_text(expire < 0, "t_expire_at < 0");
	}
	kvb_unlock(&bt);
	// The lookup reports an expired key through expire. The key is removed only after the claim is
	// released, and the expiry that was seen goes along with the call. For a field, the key is the
	// composite's.
	if (expire >= 0)
		kvstore_remove_expcheck(kv, key, klen, expire);
	return found;
}

// The target is an int64_t or a double, depending on the ReadNumber instance that receives it;
// either pointer may be null when the caller does not want that result.
struct NumberOut {
	void *vp;
	ztim_dur *ttlp;
};

struct StrOut {
	void *buf;
	size_t bufsz;
	size_t *vszp;
	ztim_dur *ttlp;
	int try_conv;
};

// For a field, the composite's time to live is reported.
const kvstore_entry *TtlOwner(const kvstore_entry *e)
{
	// Only a field has a parent, so a plain entry answers for itself.
	return e->parent != nullptr ? e->parent : e;
}

// There is no conversion between numbers: reading a double as an integer returns 0 and leaves both
// outputs untouched.
template <kvstore_entry_type T>
int ReadNumber(const kvstore_entry *e, void *out, ztim_mono now)
{
	if (e->type != T)
		return 0;
	NumberOut *o = static_cast<NumberOut *>(out);
	if (o->vp != nullptr) {
		if constexpr (T == KVSTORE_TYPE_INT64)
			*static_cast<int64_t *>(o->vp) = LoadInt(e);
		else
			*static_cast<double *>(o->vp) = LoadDbl(e);
	}
	if (o->ttlp != nullptr)
		*o->ttlp = TtlLeft(TtlOwner(e), now);
	return 1;
}

int ReadStr(const kvstore_entry *e, void *out, ztim_mono now)
{
	StrOut *o = static_cast<StrOut *>(out);
	// Numbers pass only with try_conv, strings always; other types are refused either way.
	if (!(e->type == KVSTORE_TYPE_STR ||
	      (o->try_conv && (e->type == KVSTORE_TYPE_INT64 || e->type == KVSTORE_TYPE_DBL))))
		return 0;
	int r = kvstore_entry_to_str(e, o->buf, o->bufsz, o->vszp);
	if (r && o->ttlp != nullptr)
		*o->ttlp = TtlLeft(TtlOwner(e), now);
	return r;
}

// With a negative ttl an existing integer is found by a plain lookup and keeps its expiry. An
// absent key, another type or a ttl of 0 and more goes through the creating lookup, which is given
// the ttl. Returns the value before the addition.
int64_t FetchAdd(kvstore *kv, const void *key, size_t klen, const void *field, size_t fieldlen,
		 bool compo, int64_t v, ztim_dur ttl, kvstore_entry_id *compoid,
		 kvstore_entry_id *id)
{
	kvb_trans bt;
	// The flag is true, as in Set, only when the creating lookup is certain to be used; otherwise
	// the bucket is bound as Get binds it.
	uint32_t h = compo ? 0 : BindKey(&bt, kv, key, klen, ttl >= 0);
	ztim_mono now = ZTIM_mono(), expire;
	kvstore_entry *e = nullptr;
	if (ttl < 0) {
		e = compo ? kvstore_compo_lookup_bykey(kv, key, klen, field, fieldlen, now, &bt,
						       compoid, &expire)
			  : LookupBound(&bt, key, klen, h, now, 0, &expire);
		if (e == nullptr || e->type != KVSTORE_TYPE_INT64) {
			kvb_unlock(&bt);
			// The claim on a wrongly typed entry is gone, so its pointer must not be used again;
			// null sends it down the creating path.
			e = nullptr;
		}
	}
	if (e == nullptr) {
		// A plain key's transaction is still bound to its bucket, without a claim.
		e = compo ? kvstore_compo_lookup_create(kv, key, klen, field, fieldlen, ttl,
							KVSTORE_TYPE_INT64, KVSTORE_LKCR_FLG_DFLT,
							now, &bt, compoid)
			  : LookupCreateBound(&bt, key, klen, h, ttl, KVSTORE_TYPE_INT64,
					      KVSTORE_LKCR_FLG_DFLT, now);
		ZAS_check_nonzero(e);
	}
	// The handle is filled while the claim still holds the entry in place.
	if (id != nullptr)
		FillId(id, e, kv);
	int64_t old;
	// With a journal open the merge does the addition itself and hands back the old value, so
	// adding here as well would count v twice.
	if (kv->jrnl_opened)
		JrnlOpMerge(&bt, e, KVSTORE_JRNL_NEED_INC, v, &now, &old);
	else
		old = static_cast<int64_t>(
		    __atomic_fetch_add(reinterpret_cast<uint64_t *>(&e->int64),
				       static_cast<uint64_t>(v), __ATOMIC_RELAXED));
	kvb_unlock(&bt);
	return old;
}

// Adds through a handle without searching by key and never creates: returns 0 and leaves *vp alone
// when the entry is gone or expired. A null compoid selects the lookup for plain keys.
int IdFetchAdd(const kvstore_entry_id *compoid, const kvstore_entry_id *id, int64_t v, int64_t *vp)
{
	ztim_mono now = ZTIM_mono();
	kvb_trans bt;
	kvstore_entry *e = compoid != nullptr ? kvstore_compo_lookup_byid(compoid, id, &bt, now)
					      : kvstore_lookup_byid(id, &bt, 0, 1);
	int done = 0;
	// The plain lookup is not given the time, so expiry has to be checked here.
	if (e != nullptr && !Expired(e, now)) {
		// The handle must belong to an integer entry; another type is a caller's error, not a
		// miss.
		ZAS_assert(e->type == KVSTORE_TYPE_INT64);
		int64_t old = static_cast<int64_t>(
		    __atomic_fetch_add(reinterpret_cast<uint64_t *>(&e->int64),
				       static_cast<uint64_t>(v), __ATOMIC_RELAXED));
		if (vp != nullptr)
			*vp = old;
		done = 1;
	}
	kvb_unlock(&bt);
	return done;
}

// Signed overflow is undefined in C++, so the sum is made unsigned, matching the atomic addition:
// INT64_MAX and 1 give INT64_MIN.
int64_t Wrapped(int64_t a, int64_t b)
{
	return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

Value IntValue(int64_t v)
{
	return Value{KVSTORE_TYPE_INT64, v, 0, nullptr};
}
Value DblValue(double v)
{
	return Value{KVSTORE_TYPE_DBL, 0, v, nullptr};
}
// The bytes are copied here, before Set runs, so no claim is held during the allocation and the
// copy.
Value StrValue(const void *val, size_t vsz)
{
	return Value{KVSTORE_TYPE_STR, 0, 0, kvstore_str_blob(val, vsz)};
}

}  // namespace

extern "C" {

// Header and bytes share one allocation, so a single free releases both. val must not be null even
// when vsz is 0, which gives a valid blob of size 0.
kvstore_entry_blob *kvstore_str_blob(const void *val, size_t vsz)
{
	ZAS_check_nonzero(val);
	kvstore_entry_blob *b = static_cast<kvstore_entry_blob *>(calloc(1, sizeof *b + vsz));
	ZAS_check_nonzero(b);
	b->magic = KVSTORE_ENTRY_BLOB_MAGIC;
	b->blobsz = vsz;
	if (vsz > 0)
		memcpy(kvstore_blob_data(b), val, vsz);
	return b;
}

int kvstore_entry_to_str(const kvstore_entry *e, void *buf, size_t bufsz, size_t *vszp)
{
	// Large enough for both conversions: an int64 needs at most 20 characters, and a double with
	// 15 digits needs a few more for sign, point and exponent.
	char text[32];
	size_t n;
	switch (e->type) {
	case KVSTORE_TYPE_INT64: {
		auto r = std::to_chars(text, text + sizeof text, LoadInt(e));
		n = static_cast<size_t>(r.ptr - text);
		break;
	}
	case KVSTORE_TYPE_DBL: {
		// Fifteen significant digits hide the binary rounding, so 0.1 becomes "0.1" and 2.0
		// becomes "2".
		auto r = std::to_chars(text, text + sizeof text, LoadDbl(e),
				       std::chars_format::general, 15);
		n = static_cast<size_t>(r.ptr - text);
		break;
	}
	case KVSTORE_TYPE_STR:
		// A string entry that has no blob yet reads as empty: size 0, success, and the buffer is
		// not touched.
		if (e->blob == nullptr) {
			if (vszp != nullptr)
				*vszp = 0;
			return 1;
		}
		// A string is copied as raw bytes with no NUL added: the six bytes of "hello" read into a
		// buffer of 3 give "hel" and a reported size of 6.
		if (buf != nullptr)
			memcpy(buf, kvstore_blob_data(e->blob),
			       bufsz < e->blob->blobsz ? bufsz : e->blob->blobsz);
		if (vszp != nullptr)
			*vszp = e->blob->blobsz;
		return 1;
	default: return 0;
	}
	// A size of 0 must be kept out, because bufsz - 1 would wrap to a huge value.
	if (buf != nullptr && bufsz > 0) {
		// One byte is kept for the NUL: "42" with bufsz 2 copies one character and gives "4",
		// while the size below is still 3.
		size_t c = n < bufsz - 1 ? n : bufsz - 1;
		memcpy(buf, text, c);
		static_cast<char *>(buf)[c] = '\0';
	}
	// The full size is reported even when the text was cut, so a caller can compare it with bufsz
	// and retry.
	if (vszp != nullptr)
		*vszp = n + 1;
	return 1;
}

void kvstore_int64_set(kvstore *kv, const void *key, size_t klen, int64_t v, ztim_dur ttl)
{
	Set(kv, key, klen, nullptr, 0, false, IntValue(v), ttl);
}

void kvstore_dbl_set(kvstore *kv, const void *key, size_t klen, double v, ztim_dur ttl)
{
	Set(kv, key, klen, nullptr, 0, false, DblValue(v), ttl);
}

// Exactly vsz bytes are stored, so a terminating NUL is kept only if the caller counts it. The
// caller's buffer is free for reuse on return.
void kvstore_str_set(kvstore *kv, const void *key, size_t klen, const void *val, size_t vsz,
		     ztim_dur ttl)
{
	Set(kv, key, klen, nullptr, 0, false, StrValue(val, vsz), ttl);
}

void kvstore_compo_int64_set(kvstore *kv, const void *key, size_t klen, const void *field,
			     size_t fieldlen, int64_t v, ztim_dur ttl)
{
	Set(kv, key, klen, field, fieldlen, true, IntValue(v), ttl);
}

void kvstore_compo_dbl_set(kvstore *kv, const void *key, size_t klen, const void *field,
			   size_t fieldlen, double v, ztim_dur ttl)
{
	Set(kv, key, klen, field, fieldlen, true, DblValue(v), ttl);
}

void kvstore_compo_str_set(kvstore *kv, const void *key, size_t klen, const void *field,
			   size_t fieldlen, const void *val, size_t vsz, ztim_dur ttl)
{
	Set(kv, key, klen, field, fieldlen, true, StrValue(val, vsz), ttl);
}

// Returns 1 with the value, or 0 with *vp and *ttlp untouched when the key is absent, expired or
// not an integer.
int kvstore_int64_get(kvstore *kv, const void *key, size_t klen, int64_t *vp, ztim_dur *ttlp)
{
	NumberOut o{vp, ttlp};
	return Get<ReadNumber<KVSTORE_TYPE_INT64>>(kv, key, klen, nullptr, 0, false, &o);
}

int kvstore_dbl_get(kvstore *kv, const void *key, size_t klen, double *vp, ztim_dur *ttlp)
{
	NumberOut o{vp, ttlp};
	return Get<ReadNumber<KVSTORE_TYPE_DBL>>(kv, key, klen, nullptr, 0, false, &o);
}

int kvstore_str_get(kvstore *kv, const void *key, size_t klen, void *buf, size_t bufsz,
		    size_t *vszp, ztim_dur *ttlp, int try_conv)
{
	StrOut o{buf, bufsz, vszp, ttlp, try_conv};
	return Get<ReadStr>(kv, key, klen, nullptr, 0, false, &o);
}

int kvstore_compo_int64_get(kvstore *kv, const void *key, size_t klen, const void *field,
			    size_t fieldlen, int64_t *vp, ztim_dur *ttlp)
{
	NumberOut o{vp, ttlp};
	return Get<ReadNumber<KVSTORE_TYPE_INT64>>(kv, key, klen, field, fieldlen, true, &o);
}

int kvstore_compo_dbl_get(kvstore *kv, const void *key, size_t klen, const void *field,
			  size_t fieldlen, double *vp, ztim_dur *ttlp)
{
	NumberOut o{vp, ttlp};
	return Get<ReadNumber<KVSTORE_TYPE_DBL>>(kv, key, klen, field, fieldlen, true, &o);
}

int kvstore_compo_str_get(kvstore *kv, const void *key, size_t klen, const void *field,
			  size_t fieldlen, void *buf, size_t bufsz, size_t *vszp, ztim_dur *ttlp,
			  int try_conv)
{
	StrOut o{buf, bufsz, vszp, ttlp, try_conv};
	return Get<ReadStr>(kv, key, klen, field, fieldlen, true, &o);
}

int64_t kvstore_int64_fetch_and_add(kvstore *kv, const void *key, size_t klen, int64_t v,
				    ztim_dur ttl, kvstore_entry_id *id)
{
	return FetchAdd(kv, key, klen, nullptr, 0, false, v, ttl, nullptr, id);
}

// The new value is computed from the old one that this call fetched, not read again, so another
// thread's later increment cannot slip into the result.
int64_t kvstore_int64_add_and_fetch(kvstore *kv, const void *key, size_t klen, int64_t v,
				    ztim_dur ttl, kvstore_entry_id *id)
{
	return Wrapped(FetchAdd(kv, key, klen, nullptr, 0, false, v, ttl, nullptr, id), v);
}

// compoid is filled by the composite's lookup and id by FillId; together they serve the id-handle
// increments of fields.
int64_t kvstore_compo_int64_fetch_and_add(kvstore *kv, const void *key, size_t klen,
					  const void *field, size_t fieldlen, int64_t v,
					  ztim_dur ttl, kvstore_entry_id *compoid,
					  kvstore_entry_id *id)
{
	return FetchAdd(kv, key, klen, field, fieldlen, true, v, ttl, compoid, id);
}

int64_t kvstore_compo_int64_add_and_fetch(kvstore *kv, const void *key, size_t klen,
					  const void *field, size_t fieldlen, int64_t v,
					  ztim_dur ttl, kvstore_entry_id *compoid,
					  kvstore_entry_id *id)
{
	return Wrapped(FetchAdd(kv, key, klen, field, fieldlen, true, v, ttl, compoid, id), v);
}

int kvstore_id_int64_fetch_and_add(const kvstore_entry_id *id, int64_t v, int64_t *vp)
{
	return IdFetchAdd(nullptr, id, v, vp);
}

int kvstore_id_int64_add_and_fetch(const kvstore_entry_id *id, int64_t v, int64_t *vp)
{
	// A local takes the old value, so that vp may be null and stays untouched when nothing was
	// added.
	int64_t old;
	int done = IdFetchAdd(nullptr, id, v, &old);
	if (done && vp != nullptr)
		*vp = Wrapped(old, v);
	return done;
}

int kvstore_compo_id_int64_fetch_and_add(const kvstore_entry_id *compoid,
					 const kvstore_entry_id *id, int64_t v, int64_t *vp)
{
	// A null compoid would silently turn this into a plain key's lookup in IdFetchAdd.
	ZAS_check_nonzero(compoid);
	return IdFetchAdd(compoid, id, v, vp);
}

int kvstore_compo_id_int64_add_and_fetch(const kvstore_entry_id *compoid,
					 const kvstore_entry_id *id, int64_t v, int64_t *vp)
{
	ZAS_check_nonzero(compoid);
	int64_t old;
	int done = IdFetchAdd(compoid, id, v, &old);
	if (done && vp != nullptr)
		*vp = Wrapped(old, v);
	return done;
}

}  // extern "C"
