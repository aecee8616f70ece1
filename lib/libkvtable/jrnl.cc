// The journal: merging local operations into each entry's pending state, waiting for
// their trip to the other copies, collecting them as records and acting on the outcome.
#include <charconv>
#include <cmath>
#include <stdlib.h>
#include <string.h>

#include "kvtable_internal.h"

using namespace kvtable;

namespace {

constexpr uint32_t kPendingShift = 15;

ztim_dur LoadDur(const ztim_dur *d)
{
	ztim_dur v;
	__atomic_load(d, &v, __ATOMIC_RELAXED);
	return v;
}

void RefreshTrust(kvstore *kv, kvstore_entry *e, ztim_mono now)
{
	e->t_trust_until = now + LoadDur(&kv->jrnl_grace);
	e->t_keep_until = e->t_trust_until + LoadDur(&kv->jrnl_keep);
}

void Enqueue(kvb_trans *bt, kvstore_entry *e)
{
	if (!(e->jrnl_flags & KVSTORE_JRNL_NEEDED) || (e->jrnl_flags & KVSTORE_JRNL_QUEUED))
		return;
	kvstore_entry_queue *q = &bt->b->jrnl_q;
	e->jrnl_link.tqe_next = nullptr;
	e->jrnl_link.tqe_prev = q->tqh_last;
	*q->tqh_last = e;
	q->tqh_last = &e->jrnl_link.tqe_next;
	e->jrnl_flags |= KVSTORE_JRNL_QUEUED;
}

void CheckWaiter(const kvstore_jrnl_waiter *w)
{
	if (w->magic != KVSTORE_JRNL_WAITER_MAGIC)
		ZAS_fail_magic(waiter, KVSTORE_JRNL_WAITER_MAGIC, w);
}

// Releases the waiters of `id` whose operation is in `mask`. Precondition: upgrade claim at
// least (or the read claim of a merge that releases nobody) and the journal mutex.
void Signal(kvb_trans *bt, kvstore_entry *e, uint64_t id, uint32_t mask, int will_retry)
    ZT_REQUIRES(bt->b->jrnl_mtx)
{
	for (kvstore_jrnl_waiter *w = e->jrnl_waitq.tqh_first; w != nullptr; w = w->link.tqe_next) {
		CheckWaiter(w);
		ZAS_assert_text(w->mode != KVSTORE_JRNL_ASYNC,
				"waiter->mode != KVSTORE_JRNL_ASYNC");
		if (w->id != id || !(w->op & mask) || (w->mode == KVSTORE_JRNL_SYNC && will_retry))
			continue;
		ZAS_assert_text(w->id != 0, "waiter->id != 0");
		w->id = 0;
		ZAS_assert(bt->b->jrnl_syncwait > 0);
		bt->b->jrnl_syncwait--;
		ZSYNC_cond_signal(&w->cond);
	}
}

// Entered with the journal mutex held; returns with it released and the claim retaken.
void WaitUnlock(kvb_trans *bt, kvstore_entry *e, uint32_t op, kvstore_jrnl_mode mode,
		ztim_mono *nowp) ZT_RELEASE(bt->b->jrnl_mtx)
{
	kvstore *kv = bt->kv;
	kvstore_jrnl_waiter w;
	memset(&w, 0, sizeof w);
	w.magic = KVSTORE_JRNL_WAITER_MAGIC;
	ZSYNC_cond_init(&w.cond, CLOCK_MONOTONIC, kv->cnt.zsc_cond_jrnl);
	w.op = op;
	w.id = e->jrnl_seqid;
	ZAS_assert_text(w.id > 0, "waiter.id > 0");
	w.mode = mode;
	w.link.tqe_next = nullptr;
	w.link.tqe_prev = e->jrnl_waitq.tqh_last;
	*e->jrnl_waitq.tqh_last = &w;
	e->jrnl_waitq.tqh_last = &w.link.tqe_next;
	bt->b->jrnl_syncwait++;

	kvb_claim orig_claim = bt->claim;
	ZAS_assert(orig_claim != KVB_CLAIM_NONE);
	kvb_unlock(bt);
	Count(kv->cnt.n_jrnl_syncp);
	kvstore_jrnl_wait_sync_f *cb;
	__atomic_load(&kv->jrnl_wait_sync_cb, &cb, __ATOMIC_ACQUIRE);
	if (cb != nullptr && bt->b->jrnl_syncwait == 1) {
		void *data = __atomic_load_n(&kv->jrnl_wait_sync_data, __ATOMIC_ACQUIRE);
		ZSYNC_mtx_unlock(&bt->b->jrnl_mtx);
		cb(data);
		ZSYNC_mtx_lock(&bt->b->jrnl_mtx);
	}
	while (w.id != 0)
		ZSYNC_cond_wait(&w.cond, &bt->b->jrnl_mtx);
	ZSYNC_mtx_unlock(&bt->b->jrnl_mtx);
	*nowp = ZTIM_mono();
	switch (orig_claim) {
	case KVB_CLAIM_RLOCK: kvb_lock_r(bt); break;
	case KVB_CLAIM_ULOCK: kvb_lock_u(bt); break;
	case KVB_CLAIM_WLOCK: kvb_lock_w(bt); break;
	default: ZAS_Fail(__func__, ZAS_FILE, __LINE__, "jrnl wait claim", ZAS_ASSERT);
	}
	ZSYNC_mtx_lock(&bt->b->jrnl_mtx);
	if (w.link.tqe_next != nullptr)
		w.link.tqe_next->link.tqe_prev = w.link.tqe_prev;
	else
		e->jrnl_waitq.tqh_last = w.link.tqe_prev;
	*w.link.tqe_prev = w.link.tqe_next;
	ZSYNC_mtx_unlock(&bt->b->jrnl_mtx);
	ZSYNC_cond_fini(&w.cond);
}

// Number texts of records. A whole double carries ".0" and a double whose 15 digits do
// not give it back is written with 17, so that the other copy reads the same double.
size_t FormatInt(char *out, size_t room, int64_t v)
{
	auto r = std::to_chars(out, out + room, v);
	return static_cast<size_t>(r.ptr - out);
}

size_t FormatDbl(char *out, size_t room, double v)
{
	auto r = std::to_chars(out, out + room, v, std::chars_format::general, 15);
	double back = 0;
	std::from_chars(out, r.ptr, back);
	if (back != v && v == v)
		r = std::to_chars(out, out + room, v, std::chars_format::general, 17);
	size_t n = static_cast<size_t>(r.ptr - out);
	size_t digits = n > 0 && out[0] == '-' ? 1 : 0;
	while (digits < n && out[digits] >= '0' && out[digits] <= '9')
		digits++;
	if (digits == n && n + 2 <= room) {
		out[n++] = '.';
		out[n++] = '0';
	}
	return n;
}

// Integers are accepted only as the journal writes them: an optional minus and decimal
// digits without leading zeros.
bool ParseInt(const char *t, size_t len, int64_t *v)
{
	size_t i = len > 0 && t[0] == '-' ? 1 : 0;
	if (i == len)
		return false;
	if (t[i] == '0' && (len - i > 1 || i == 1))
		return false;
	for (size_t k = i; k < len; k++)
		if (t[k] < '0' || t[k] > '9')
			return false;
	auto r = std::from_chars(t, t + len, *v);
	return r.ec == std::errc() && r.ptr == t + len;
}

// A double text needs a point, an exponent or the word inf or nan, unless the entry holds
// a double already.
bool ParseDbl(const char *t, size_t len, bool into_double, double *v)
{
	if (len == 0)
		return false;
	auto r = std::from_chars(t, t + len, *v);
	if (r.ec != std::errc() || r.ptr != t + len)
		return false;
	if (into_double)
		return true;
	for (size_t k = 0; k < len; k++)
		if (strchr(".eEnN", t[k]) != nullptr)
			return true;
	return false;
}

bool ValidValue(const kvstore_jrnl_rec *rec)
{
	// A time to live that is not a number would become an expiry that never passes
	// and that the getters report as the remaining time.
	if (std::isnan(rec->ttl))
		return false;
	if (rec->v == nullptr || rec->vsz == 0)
		return false;
	const void *nul = memchr(rec->v, 0, rec->vsz);
	return nul == rec->v + rec->vsz - 1;
}

void SetValue(kvb_trans *bt, kvstore_entry *e, const kvstore_jrnl_rec *rec, ztim_mono now,
	      uint32_t *clear_needed)
{
	kvstore *kv = bt->kv;
	size_t len = rec->vsz - 1;
	kvstore_entry_type tries[4] = {KVSTORE_TYPE_PH, KVSTORE_TYPE_INT64, KVSTORE_TYPE_DBL,
				       KVSTORE_TYPE_STR};
	if (e->type == KVSTORE_TYPE_INT64 || e->type == KVSTORE_TYPE_DBL ||
	    e->type == KVSTORE_TYPE_STR)
		tries[0] = e->type;
	int64_t iv = 0;
	double dv = 0;
	kvstore_entry_type got = KVSTORE_TYPE_PH;
	for (size_t i = 0; i < 4 && got == KVSTORE_TYPE_PH; i++) {
		if (i > 0 && tries[i] == tries[0])
			continue;
		switch (tries[i]) {
		case KVSTORE_TYPE_INT64:
			if (ParseInt(rec->v, len, &iv))
				got = KVSTORE_TYPE_INT64;
			break;
		case KVSTORE_TYPE_DBL:
			if (ParseDbl(rec->v, len, e->type == KVSTORE_TYPE_DBL, &dv))
				got = KVSTORE_TYPE_DBL;
			break;
		case KVSTORE_TYPE_STR: got = KVSTORE_TYPE_STR; break;
		default: break;
		}
	}
	ZAS_assert_text(got != KVSTORE_TYPE_PH, "i < vcountof(tries)");
	if (got != e->type) {
		if (e->type != KVSTORE_TYPE_PH)
			kvstore_entry_to_placeholder(bt, e, now);
		kvstore_entry_from_placeholder(bt, e, got, 0);
	}
	switch (got) {
	case KVSTORE_TYPE_INT64: StoreInt(e, iv); break;
	case KVSTORE_TYPE_DBL: StoreDbl(e, dv); break;
	default: {
		kvstore_entry_blob *old = e->blob;
		e->blob = kvstore_str_blob(rec->v, rec->vsz);
		if (old != nullptr) {
			if (old->magic != KVSTORE_ENTRY_BLOB_MAGIC)
				ZAS_fail_magic(old, KVSTORE_ENTRY_BLOB_MAGIC, old);
			old->magic = 0;
			free(old);
		}
		break;
	}
	}
	if (e->jrnl_flags & KVSTORE_JRNL_NEED_INC) {
		if (e->type == KVSTORE_TYPE_INT64) {
			__atomic_fetch_add(reinterpret_cast<uint64_t *>(&e->int64),
					   static_cast<uint64_t>(e->jrnl_incby), __ATOMIC_RELAXED);
		} else {
			*clear_needed |= KVSTORE_JRNL_NEED_INC;
			e->jrnl_incby = 0;
		}
	}
	kvstore_entry *top = e->parent != nullptr ? e->parent : e;
	StoreExpire(top, rec->ttl < 0 ? -1 : now + rec->ttl);
	RefreshTrust(kv, e, now);
}

}  // namespace

namespace kvtable {

void JrnlOpMerge(kvb_trans *bt, kvstore_entry *e, uint32_t op, int64_t incby, ztim_mono *nowp,
		 int64_t *oldp)
{
	CheckEntry(e);
	kvb_assert_claim_min(bt, KVB_CLAIM_RLOCK);
	kvstore *kv = bt->kv;
	ZAS_assert(kv->jrnl_opened);
	ZAS_assert(op != 0);
	bool nowait = false, if_pending = false;
	if (op == KVSTORE_JRNL_DEL_NOWAIT || op == KVSTORE_JRNL_DEL_IF_PENDING) {
		if_pending = op == KVSTORE_JRNL_DEL_IF_PENDING;
		nowait = true;
		op = KVSTORE_JRNL_NEED_DEL;
	}
	ZAS_assert_text((op & KVSTORE_JRNL_NEEDED) == op && __builtin_popcount(op) == 1,
			"(op & KVSTORE_JRNL_NEEDED) == op");
	ZAS_assert(op == KVSTORE_JRNL_NEED_INC || incby == 0);
	if (op == KVSTORE_JRNL_NEED_INC && incby == 0)
		op = KVSTORE_JRNL_NEED_GET;
	if (op == KVSTORE_JRNL_NEED_SET || op == KVSTORE_JRNL_NEED_DEL)
		kvb_assert_claim_min(bt, KVB_CLAIM_ULOCK);
	ztim_mono now = *nowp;

	ZSYNC_mtx_lock(&bt->b->jrnl_mtx);
	if (oldp != nullptr) {
		// Collection reads the value of a pending write under this mutex: an increment
		// added outside it and merged after a collection would reach the other copies
		// twice, in the write's value and again as an increment.
		ZAS_assert(e->type == KVSTORE_TYPE_INT64);
		*oldp = static_cast<int64_t>(
		    __atomic_fetch_add(reinterpret_cast<uint64_t *>(&e->int64),
				       static_cast<uint64_t>(incby), __ATOMIC_RELAXED));
	}
	uint32_t &flags = e->jrnl_flags;
	if (if_pending && !(flags & (KVSTORE_JRNL_NEED_INC | KVSTORE_JRNL_NEED_SET))) {
		ZSYNC_mtx_unlock(&bt->b->jrnl_mtx);
		return;
	}
	uint32_t pending = flags & KVSTORE_JRNL_NEEDED;
	kvstore_jrnl_mode mode;
	switch (op) {
	case KVSTORE_JRNL_NEED_GET:
		if (now < e->t_trust_until) {
			ZSYNC_mtx_unlock(&bt->b->jrnl_mtx);
			Count(kv->cnt.n_jrnl_trustedp);
			return;
		}
		if (pending) {
			flags |= KVSTORE_JRNL_NEED_GET;
		} else if (!(flags & KVSTORE_JRNL_GET)) {
			flags |= KVSTORE_JRNL_NEED_GET;
			e->jrnl_seqid++;
		}
		mode = kv->jrnl_rmode;
		break;
	case KVSTORE_JRNL_NEED_INC:
		ZAS_assert(e->type == KVSTORE_TYPE_INT64);
		if (now < e->t_trust_until)
			RefreshTrust(kv, e, now);
		if (flags & KVSTORE_JRNL_NEED_SET) {
			ZAS_assert_text(!(flags & KVSTORE_JRNL_NEED_INC), "!IS_NEEDED(e, INC)");
		} else {
			if (!pending)
				e->jrnl_seqid++;
			flags |= KVSTORE_JRNL_NEED_INC;
			e->jrnl_incby = static_cast<int64_t>(static_cast<uint64_t>(e->jrnl_incby) +
							     static_cast<uint64_t>(incby));
		}
		mode = kv->jrnl_wmode;
		break;
	case KVSTORE_JRNL_NEED_SET:
		ZAS_assert(e->type != KVSTORE_TYPE_COMPO);
		RefreshTrust(kv, e, now);
		Signal(bt, e, e->jrnl_seqid, KVSTORE_JRNL_NEED_GET, 0);
		if (flags & KVSTORE_JRNL_NEED_SET) {
		} else if (flags & KVSTORE_JRNL_NEED_INC) {
			flags = (flags & ~KVSTORE_JRNL_NEED_INC) | KVSTORE_JRNL_NEED_SET;
			e->jrnl_incby = 0;
		} else {
			if (!pending)
				e->jrnl_seqid++;
			flags |= KVSTORE_JRNL_NEED_SET;
		}
		mode = kv->jrnl_wmode;
		break;
	default:
		RefreshTrust(kv, e, now);
		Signal(bt, e, e->jrnl_seqid, KVSTORE_JRNL_NEED_GET, 0);
		if ((flags & (KVSTORE_JRNL_NEEDED | KVSTORE_JRNL_INC | KVSTORE_JRNL_SET |
			      KVSTORE_JRNL_DEL)) != KVSTORE_JRNL_DEL) {
			// A delete over pending work keeps its sequence number, so that the
			// acknowledgement of the delete releases the waiters of what it replaced.
			if (!pending)
				e->jrnl_seqid++;
			flags = (flags & ~KVSTORE_JRNL_NEEDED) | KVSTORE_JRNL_NEED_DEL;
			e->jrnl_incby = 0;
		}
		mode = kv->jrnl_dmode;
		break;
	}
	Enqueue(bt, e);
	if (nowait) {
		ZSYNC_mtx_unlock(&bt->b->jrnl_mtx);
		return;
	}
	if (op == KVSTORE_JRNL_NEED_GET && now < e->t_keep_until) {
		ZSYNC_mtx_unlock(&bt->b->jrnl_mtx);
		Count(kv->cnt.n_jrnl_keptp);
		return;
	}
	if (mode == KVSTORE_JRNL_ASYNC) {
		ZSYNC_mtx_unlock(&bt->b->jrnl_mtx);
		return;
	}
	WaitUnlock(bt, e, op, mode, nowp);
}

int JrnlIsIdle(kvb_trans *bt, kvstore_entry *e)
{
	kvb_assert_claim_min(bt, KVB_CLAIM_RLOCK);
	ZSYNC_mtx_lock(&bt->b->jrnl_mtx);
	uint32_t flags = e->jrnl_flags;
	if (flags & KVSTORE_JRNL_NEEDED)
		ZAS_assert_text(flags & KVSTORE_JRNL_QUEUED, "IS_QUEUED(e)");
	int idle = !(flags & (KVSTORE_JRNL_NEEDED | KVSTORE_JRNL_TYPES)) &&
		   e->jrnl_waitq.tqh_first == nullptr;
	ZSYNC_mtx_unlock(&bt->b->jrnl_mtx);
	return idle;
}

void JrnlDequeueNolock(kvb_trans *bt, kvstore_entry *e)
{
	kvb_assert_claim_min(bt, KVB_CLAIM_RLOCK);
	ZSYNC_mtx_assert_held(&bt->b->jrnl_mtx);
	ZAS_assert(bt->kv->jrnl_opened);
	ZAS_assert_text(e->jrnl_flags & KVSTORE_JRNL_QUEUED, "IS_QUEUED(e)");
	if (e->jrnl_link.tqe_next != nullptr)
		e->jrnl_link.tqe_next->jrnl_link.tqe_prev = e->jrnl_link.tqe_prev;
	else
		bt->b->jrnl_q.tqh_last = e->jrnl_link.tqe_prev;
	*e->jrnl_link.tqe_prev = e->jrnl_link.tqe_next;
	e->jrnl_link.tqe_next = nullptr;
	e->jrnl_link.tqe_prev = nullptr;
	e->jrnl_flags &= ~KVSTORE_JRNL_QUEUED;
}

void JrnlDequeueCondNolock(kvb_trans *bt, kvstore_entry *e)
{
	if (e->jrnl_flags & KVSTORE_JRNL_QUEUED)
		JrnlDequeueNolock(bt, e);
}

double JrnlRecTtl(const kvstore_entry *e, ztim_mono now)
{
	ZAS_assert(e->parent == NULL);
	ztim_mono t = LoadExpire(e);
	if (t < 0 || e->type == KVSTORE_TYPE_PH)
		return -1;
	if (t < now)
		return 0;
	return t - now;
}

}  // namespace kvtable

extern "C" {

void kvstore_jrnl_open(kvstore *kv, ztim_dur grace, ztim_dur keep, kvstore_jrnl_mode m_read,
		       kvstore_jrnl_mode m_write, kvstore_jrnl_mode m_del)
{
	CheckTable(kv);
	ZAS_check_zero(kv->jrnl_opened);
	kv->jrnl_grace = grace;
	kv->jrnl_keep = keep;
	kv->jrnl_rmode = m_read;
	kv->jrnl_wmode = m_write;
	kv->jrnl_dmode = m_del;
	kv->jrnl_opened = 1;
}

void kvstore_jrnl_set_grace(kvstore *kv, ztim_dur grace, ztim_dur keep)
{
	CheckTable(kv);
	ZAS_check_nonzero(kv->jrnl_opened);
	__atomic_store(&kv->jrnl_grace, &grace, __ATOMIC_RELAXED);
	__atomic_store(&kv->jrnl_keep, &keep, __ATOMIC_RELAXED);
}

void kvstore_jrnl_set_wait_sync_cb(kvstore *kv, kvstore_jrnl_wait_sync_f *cb, void *userdata)
{
	CheckTable(kv);
	__atomic_store_n(&kv->jrnl_wait_sync_data, userdata, __ATOMIC_RELEASE);
	__atomic_store(&kv->jrnl_wait_sync_cb, &cb, __ATOMIC_RELEASE);
}

kvstore_jrnl_rec *kvstore_jrnl_get_records(kvstore_entry_id *id, void *buf, size_t bufsz,
					   size_t *n_recsp)
{
	ZAS_assert_text(id != nullptr, "(id) != NULL");
	CheckId(id);
	ZAS_check_nonzero(n_recsp);
	kvstore *kv = id->kv;
	ztim_mono now = ZTIM_mono();
	*n_recsp = 0;
	uintptr_t start = reinterpret_cast<uintptr_t>(buf);
	uintptr_t aligned = (start + alignof(kvstore_jrnl_rec) - 1) &
			    ~static_cast<uintptr_t>(alignof(kvstore_jrnl_rec) - 1);
	if (buf == nullptr || aligned - start > bufsz)
		bufsz = 0;
	kvstore_jrnl_rec *recs = reinterpret_cast<kvstore_jrnl_rec *>(aligned);
	char *lo = reinterpret_cast<char *>(aligned);
	char *hi = bufsz > 0 ? static_cast<char *>(buf) + bufsz : lo;
	size_t n = 0;
	bool full = false;
	uint32_t visited = 0;
	while (visited < kv->n_buckets && !full) {
		uint32_t idx = (id->khash + visited) % kv->n_buckets;
		visited++;
		kvb_trans bt;
		kvb_trans_init(&bt, kv, idx);
		kvb_lock_r(&bt);
		ZSYNC_mtx_lock(&bt.b->jrnl_mtx);
		kvstore_entry *e = bt.b->jrnl_q.tqh_first;
		while (e != nullptr) {
			kvstore_entry *next = e->jrnl_link.tqe_next;
			if (static_cast<size_t>(hi - lo) < sizeof(kvstore_jrnl_rec)) {
				full = true;
				break;
			}
			kvstore_jrnl_rec rec;
			memset(&rec, 0, sizeof rec);
			rec.magic = KVSTORE_JRNL_REC_MAGIC;
			rec.recid = e->jrnl_seqid;
			const kvstore_entry *top = e->parent != nullptr ? e->parent : e;
			rec.key = top->key;
			rec.klen = top->klen;
			if (e->parent != nullptr) {
				rec.field = e->key;
				rec.fieldlen = e->klen;
			}
			rec.ttl = JrnlRecTtl(top, now);
			uint32_t flags = e->jrnl_flags;
			ZAS_assert_text(flags & KVSTORE_JRNL_NEEDED,
					"e->jrnl_flags & KVSTORE_JRNL_NEEDED");
			char text[40];
			const void *value = nullptr;
			size_t vsz = 0;
			bool number = false, inc = false;
			if (flags & KVSTORE_JRNL_NEED_SET) {
				ZAS_assert_text(!(flags & KVSTORE_JRNL_NEED_INC),
						"!(e->jrnl_flags & KVSTORE_JRNL_NEED_INC)");
				if (e->type == KVSTORE_TYPE_INT64) {
					vsz = FormatInt(text, sizeof text - 1, LoadInt(e)) + 1;
					number = true;
				} else if (e->type == KVSTORE_TYPE_DBL) {
					vsz = FormatDbl(text, sizeof text - 1, LoadDbl(e)) + 1;
					number = true;
				} else if (e->type == KVSTORE_TYPE_STR && e->blob != nullptr) {
					value = kvstore_blob_data(e->blob);
					vsz = e->blob->blobsz;
				}
			} else if (flags & KVSTORE_JRNL_NEED_INC) {
				vsz = FormatInt(text, sizeof text - 1, e->jrnl_incby) + 1;
				number = inc = true;
			}
			if (number) {
				text[vsz - 1] = '\0';
				value = text;
			}
			char *lo_after = lo + sizeof(kvstore_jrnl_rec);
			if (vsz > static_cast<size_t>(hi - lo_after)) {
				full = true;
				break;
			}
			if (vsz > 0) {
				hi -= vsz;
				memcpy(hi, value, vsz);
				rec.v = hi;
				rec.vsz = vsz;
				if (inc)
					e->jrnl_incby = 0;
			}
			rec.ref = e;
			ZAS_assert_text(!(flags & KVSTORE_JRNL_TYPES),
					"!(e->jrnl_flags & KVSTORE_JRNL_TYPES)");
			rec.type = (flags & KVSTORE_JRNL_NEEDED) >> kPendingShift;
			e->jrnl_flags = (flags & ~KVSTORE_JRNL_NEEDED) | rec.type;
			JrnlDequeueNolock(&bt, e);
			memcpy(lo, &rec, sizeof rec);
			lo = lo_after;
			n++;
			e = next;
		}
		ZSYNC_mtx_unlock(&bt.b->jrnl_mtx);
		kvb_unlock(&bt);
	}
	id->khash += visited;
	if (n > 0) {
		*n_recsp = n;
		return recs;
	}
	*n_recsp = full ? 1 : 0;
	return nullptr;
}

void kvstore_jrnl_records_act(kvstore *kv, kvstore_jrnl_rec *recs, size_t n_recs)
{
	CheckTable(kv);
	ZAS_assert(kv->n_buckets < 0xffffffffu);
	ztim_mono now = ZTIM_mono();
	if (n_recs == 0)
		return;
	kvb_trans bt;
	bt.claim = KVB_CLAIM_NONE;
	uint32_t cur = 0;
	for (size_t i = 0; i < n_recs; i++) {
		kvstore_jrnl_rec *rec = &recs[i];
		if (rec->magic != KVSTORE_JRNL_REC_MAGIC)
			ZAS_fail_magic(&recs[i], KVSTORE_JRNL_REC_MAGIC, rec);
		kvstore_entry *e = rec->ref;
		CheckEntry(e);
		kvstore_entry *top = e->parent != nullptr ? e->parent : e;
		uint32_t idx = top->khash % kv->n_buckets;
		if (bt.claim == KVB_CLAIM_NONE || idx != cur) {
			if (bt.claim != KVB_CLAIM_NONE)
				kvb_unlock(&bt);
			kvb_trans_init(&bt, kv, idx);
			kvb_lock_u(&bt);
			cur = idx;
		}
		ZAS_assert_text(!(rec->actions & (KVSTORE_JRNL_GET | KVSTORE_JRNL_INC)),
				"!(rec->actions & (KVSTORE_JRNL_GET|KVSTORE_JRNL_INC))");
		if (rec->actions & (KVSTORE_JRNL_SET | KVSTORE_JRNL_DEL))
			EnsureWrite(&bt);
		uint32_t clear_needed = 0;
		if (rec->actions & KVSTORE_JRNL_SET) {
			ZAS_assert_text(!(rec->actions & KVSTORE_JRNL_DEL),
					"!(rec->actions & KVSTORE_JRNL_DEL)");
			// A value that is not one NUL-terminated text, or comes with a time
			// to live that is not a number, comes from a broken peer: it is not
			// applied, and the record is acted on otherwise. A field whose
			// composite was deleted or replaced here since the record left is
			// answered by that newer change: a value under a placeholder or a
			// plain value would break them, and the record's time to live is not
			// theirs.
			const bool orphan =
			    e->parent != nullptr && e->parent->type != KVSTORE_TYPE_COMPO;
			if (!(e->jrnl_flags & (KVSTORE_JRNL_NEED_SET | KVSTORE_JRNL_NEED_DEL)) &&
			    !orphan && ValidValue(rec)) {
				Count(kv->cnt.n_jrnl_act_setp);
				clear_needed = e->jrnl_flags & KVSTORE_JRNL_NEED_GET;
				SetValue(&bt, e, rec, now, &clear_needed);
			}
		} else if (rec->actions & KVSTORE_JRNL_DEL) {
			if (!(e->jrnl_flags & (KVSTORE_JRNL_NEED_INC | KVSTORE_JRNL_NEED_SET))) {
				Count(kv->cnt.n_jrnl_act_delp);
				clear_needed =
				    e->jrnl_flags & (KVSTORE_JRNL_NEED_DEL | KVSTORE_JRNL_NEED_GET);
				if (e->type != KVSTORE_TYPE_PH)
					kvstore_entry_to_placeholder(&bt, e, now);
				RefreshTrust(kv, e, now);
			}
		}
		ZSYNC_mtx_lock(&bt.b->jrnl_mtx);
		if (!(rec->actions & KVSTORE_JRNL_RETRY))
			e->jrnl_flags &= ~KVSTORE_JRNL_TYPES;
		if (clear_needed != 0) {
			ZAS_assert_text((e->jrnl_flags & clear_needed) == clear_needed,
					"(e->jrnl_flags & clear_needed) == clear_needed");
			e->jrnl_flags &= ~clear_needed;
			uint32_t answered = clear_needed;
			if (!(e->jrnl_flags & KVSTORE_JRNL_NEEDED)) {
				JrnlDequeueCondNolock(&bt, e);
				// No record will carry this sequence number any more: a write or
				// increment that a delete replaced under it is answered too.
				answered = KVSTORE_JRNL_NEEDED;
			}
			Signal(&bt, e, e->jrnl_seqid, answered, 0);
			// With a retry the flight goes on, but the number merged behind it will
			// never be collected. A read or delete that joins the flight later waits
			// on the entry's number, so that must be the one the flight carries.
			if (!(e->jrnl_flags & KVSTORE_JRNL_NEEDED) &&
			    (e->jrnl_flags & KVSTORE_JRNL_TYPES))
				e->jrnl_seqid = rec->recid;
		}
		Signal(&bt, e, rec->recid, KVSTORE_JRNL_NEEDED,
		       (rec->actions & KVSTORE_JRNL_RETRY) != 0);
		ZSYNC_mtx_unlock(&bt.b->jrnl_mtx);
	}
	kvb_unlock(&bt);
}

}  // extern "C"
