// Statistics over the objects of one key: the host fills a record per key and window,
// the task keeps it so that later questions about the same key cost no new gathering,
// and the answers are computed from the record's sums, extremes and object entries.

#include <math.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "qtag.h"
#include "zeltrop/zas.h"
#include "zeltrop/zsb.h"

using namespace qtag_mod;

namespace {

// The cache's slot is keyed by this text's address, apart from the namespace slot.
const char qtag_priv_stat_id[] = "QTAG_priv_stat_id";

// A rendered head, owned by the task's cache rather than by its record: the ZCL program
// may hold the text while a later question replaces the record, so it lives until the
// task ends.
struct qtag_head {
	struct qtag_head *next;
	zsb *text;
};

#define QTAG_STATS_MAGIC 0x1B097702u
struct qtag_stats {
	uint32_t magic;
	uint32_t n_appended;  // records ever appended; never lowered
	struct qtag_stat *first, *last;
	struct qtag_head *heads;  // every head rendered during the task
};

// Answers of a bad index or type; results, not task failures.
constexpr double kIdxTooLow = -2;
constexpr double kIdxTooHigh = -3;
constexpr double kNoSuchObjectType = -4;
constexpr double kNoSuchTotalType = -5;

struct worker *CallingWorker()
{
	struct worker *wrk = static_cast<struct worker *>(pthread_getspecific(wrk_lts));
	ZAS_check_obj(wrk, WORKER_MAGIC);
	return wrk;
}

void Unlink(struct qtag_stats *cache, struct qtag_stat *st)
{
	if (st->prev != nullptr)
		st->prev->next = st->next;
	else
		cache->first = st->next;
	if (st->next != nullptr)
		st->next->prev = st->prev;
	else
		cache->last = st->prev;
	st->next = st->prev = nullptr;
}

void Release(struct worker *wrk, struct qtag_stat *st)
{
	ZAS_check_obj(st, QTAG_STAT_MAGIC);
	for (uint32_t i = 0; i < st->n_oc; i++) {
		struct qtag_stat_oc *e = &st->oc[i];
		ZAS_check_obj(e, QTAG_STAT_OC_MAGIC);
		ZAS_check_nonzero(e->oc);
		if (e->oaref != 0)
			ObjDerefAttr(wrk, e->oc, &e->oaref);
		e->hdrs = nullptr;  // the cache's list destroys it when the task ends
		HSH_DerefObjCore(wrk, &e->oc);
		e->magic = 0;
	}
	st->magic = 0;
	free(st);
}

void ReleaseCache(void *priv)
{
	struct qtag_stats *cache = static_cast<struct qtag_stats *>(priv);
	ZAS_check_obj(cache, QTAG_STATS_MAGIC);
	struct worker *wrk = CallingWorker();
	while (cache->first != nullptr) {
		struct qtag_stat *st = cache->first;
		Unlink(cache, st);
		Release(wrk, st);
	}
	while (cache->heads != nullptr) {
		struct qtag_head *h = cache->heads;
		cache->heads = h->next;
		ZSB_destroy(&h->text);
		free(h);
	}
	memset(cache, 0, sizeof *cache);
}

bool Reusable(const struct qtag_stat *st, ZCL_INT limit, ZCL_INT offset, ZCL_BOOL expired)
{
	if (static_cast<int64_t>(st->o_oc) > offset)
		return false;
	// limit is checked for range and offset held to 32 bits before a record is made;
	// here a wide sum keeps huge arguments from wrapping into a match.
	if (static_cast<__int128>(limit) + offset > static_cast<__int128>(st->l_oc))
		return false;
	// A record gathered with expired objects that found none holds exactly what one
	// without them would. The reverse does not hold: a record gathered without them
	// counts no expired object because it never looked, not because there is none.
	const bool with_expired = (st->flags & QTAG_STAT_F_EXPIRED) != 0;
	return with_expired == (expired != 0) || (with_expired && st->expired == 0);
}

struct qtag_stat *NewRecord(ZRT_CTX ctx, const qtag &key, ZCL_INT limit, ZCL_INT offset,
			    ZCL_BOOL expired)
{
	// A negative limit or one past 32 bits cannot be a window: refused before the
	// size is computed, so it cannot wrap to a small allocation the host overruns.
	size_t size = 0;
	if (limit < 0 || static_cast<uint64_t>(limit) > UINT32_MAX ||
	    __builtin_mul_overflow(static_cast<size_t>(limit), sizeof(struct qtag_stat_oc),
				   &size) ||
	    __builtin_add_overflow(size, offsetof(struct qtag_stat, oc), &size)) {
		ZRT_fail(ctx, "qtag.stat(): Out of memory");
		return nullptr;
	}
	struct qtag_stat *st = static_cast<struct qtag_stat *>(calloc(1, size));
	if (st == nullptr) {
		ZRT_fail(ctx, "qtag.stat(): Out of memory");
		return nullptr;
	}
	st->magic = QTAG_STAT_MAGIC;
	st->key = key;
	st->flags = expired ? QTAG_STAT_F_EXPIRED : 0;
	st->l_oc = static_cast<uint32_t>(limit);
	// A start outside 32 bits would be cut to a small one and the window would name
	// objects the caller skipped; the largest start leaves the window empty instead.
	st->o_oc = offset >= 0 && static_cast<uint64_t>(offset) <= UINT32_MAX
		       ? static_cast<uint32_t>(offset)
		       : UINT32_MAX;
	st->hits.min = QTAG_STAT_I64_MIN_INIT;
	st->hits.max = QTAG_STAT_I64_MAX_INIT;
	st->bodylen.min = QTAG_STAT_U64_MIN_INIT;
	st->bodylen.max = QTAG_STAT_U64_MAX_INIT;
	for (struct qtag_stat_dbl *m :
	     {&st->ttl, &st->grace, &st->keep, &st->t_origin, &st->timer_when, &st->last_lru}) {
		m->min = QTAG_STAT_DBL_MIN_INIT;
		m->max = QTAG_STAT_DBL_MAX_INIT;
	}
	return st;
}

// The record answering questions about `key` in this window; NULL when there is
// none (a NULL key) or the task failed.
struct qtag_stat *GetRecord(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_STRING key, ZCL_INT limit,
			    ZCL_INT offset, ZCL_BOOL expired, ZCL_BOOL reuse,
			    struct qtag_stats **cachep = nullptr)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	if (key == nullptr)
		return nullptr;
	struct zmod_priv *slot = ZRT_priv_task(ctx, qtag_priv_stat_id);
	if (slot == nullptr) {
		ZRT_fail(ctx, "failed to get priv_stat for zmod qtag");
		return nullptr;
	}
	const struct zmod_priv *ns = Namespace(priv_task);
	struct zmod_priv blob = {};
	blob.priv = const_cast<char *>(key);
	blob.len = static_cast<long>(strlen(key));
	qtag hash;
	ZPI_QTAG_BuildKey(&hash, &blob, ns);

	struct qtag_stats *cache = static_cast<struct qtag_stats *>(slot->priv);
	if (cache == nullptr) {
		cache = static_cast<struct qtag_stats *>(WS_Alloc(ctx->ws, sizeof *cache));
		if (cache == nullptr) {
			ZRT_fail(ctx, "qtag.stats(): Out of workspace");
			return nullptr;
		}
		memset(cache, 0, sizeof *cache);
		cache->magic = QTAG_STATS_MAGIC;
		slot->priv = cache;
		slot->free = ReleaseCache;
	} else {
		ZAS_check_obj(cache, QTAG_STATS_MAGIC);
		for (struct qtag_stat *st = cache->first; st != nullptr; st = st->next) {
			ZAS_check_obj(st, QTAG_STAT_MAGIC);
			if (memcmp(st->key.digest, hash.digest, QTAG_LEN) != 0)
				continue;
			if (reuse && Reusable(st, limit, offset, expired)) {
				if (cachep != nullptr)
					*cachep = cache;
				return st;
			}
			Unlink(cache, st);
			Release(CallingWorker(), st);
			break;
		}
	}
	struct qtag_stat *st = NewRecord(ctx, hash, limit, offset, expired);
	if (st == nullptr)
		return nullptr;
	ZPI_QTAG_Stat(ctx, &blob, 1, ns, CallingWorker(), st);
	st->prev = cache->last;
	if (cache->last != nullptr)
		cache->last->next = st;
	else
		cache->first = st;
	cache->last = st;
	cache->n_appended++;
	if (cachep != nullptr)
		*cachep = cache;
	return st;
}

// A deviation from the sums. The record holds only sums, so over large values such as
// times since the epoch the subtraction cancels: a variance that comes out below zero
// is taken as zero, and equal extremes mean no spread at all.
double Deviation(double sum, double sum2, double min, double max, uint32_t n, bool sample)
{
	if (sample && n == 1)
		return -1;
	if (min == max)
		return 0;
	double var = (sum2 - sum * sum / n) / (sample ? n - 1 : n);
	if (!(var > 0))
		var = 0;
	return sqrt(var);
}

double ByWhich(ZCL_ENUM which, double sum, double sum2, double min, double max, uint32_t n)
{
	if (which == zmod_enum_sum)
		return sum;
	if (which == zmod_enum_min)
		return min;
	if (which == zmod_enum_avg)
		return sum / n;
	if (which == zmod_enum_stdev)
		return Deviation(sum, sum2, min, max, n, true);
	if (which == zmod_enum_pstdev)
		return Deviation(sum, sum2, min, max, n, false);
	return max;
}

template <class M>
double Metric(ZCL_ENUM which, const M &m, uint32_t n)
{
	return ByWhich(which, static_cast<double>(m.sum), static_cast<double>(m.sum2),
		       static_cast<double>(m.min), static_cast<double>(m.max), n);
}

double Totals(const struct qtag_stat *st, ZCL_ENUM type, ZCL_ENUM which)
{
	const uint32_t n = st->count;
	if (type == zmod_enum_count)
		return st->count;
	if (type == zmod_enum_expired)
		return st->expired;
	if (type == zmod_enum_not_on_lru)
		return st->no_lru;
	if (type == zmod_enum_hits)
		return Metric(which, st->hits, n);
	if (type == zmod_enum_bodylen)
		return Metric(which, st->bodylen, n);
	if (type == zmod_enum_ttl)
		return Metric(which, st->ttl, n);
	if (type == zmod_enum_grace)
		return Metric(which, st->grace, n);
	if (type == zmod_enum_keep)
		return Metric(which, st->keep, n);
	if (type == zmod_enum_origin)
		return Metric(which, st->t_origin, n);
	if (type == zmod_enum_eviction)
		return Metric(which, st->timer_when, n);
	if (type == zmod_enum_last_lru)
		return Metric(which, st->last_lru, n);
	return kNoSuchTotalType;
}

// The window entry `idx` names, or NULL with *code the answer for a bad index.
struct qtag_stat_oc *Entry(struct qtag_stat *st, ZCL_INT idx, double *code)
{
	if (idx < static_cast<int64_t>(st->o_oc)) {
		*code = kIdxTooLow;
		return nullptr;
	}
	if (idx - static_cast<int64_t>(st->o_oc) >= static_cast<int64_t>(st->n_oc)) {
		*code = kIdxTooHigh;
		return nullptr;
	}
	struct qtag_stat_oc *e = &st->oc[idx - st->o_oc];
	ZAS_check_obj(e, QTAG_STAT_OC_MAGIC);
	ZAS_check_nonzero(e->oc);
	return e;
}

double OneObject(struct qtag_stat *st, ZCL_INT idx, ZCL_ENUM type)
{
	double code = 0;
	struct qtag_stat_oc *e = Entry(st, idx, &code);
	if (e == nullptr)
		return code;
	struct objcore *oc = e->oc;
	if (type == zmod_enum_hits)
		return static_cast<double>(oc->hits);
	if (type == zmod_enum_ttl)
		return oc->ttl;
	if (type == zmod_enum_grace)
		return oc->grace;
	if (type == zmod_enum_keep)
		return oc->keep;
	if (type == zmod_enum_origin)
		return oc->t_origin;
	if (type == zmod_enum_eviction)
		return oc->timer_when;
	if (type == zmod_enum_last_lru)
		return ObjGetLastLRU(oc);
	if (type == zmod_enum_bodylen)
		return static_cast<double>(ObjGetLen(CallingWorker(), oc));
	if (type == zmod_enum_count || type == zmod_enum_expired || type == zmod_enum_not_on_lru)
		return -1;
	return kNoSuchObjectType;
}

unsigned CoreFlags(struct objcore *oc)
{
	if (oc->objhead == nullptr)
		return oc->flags;
	Lck_Lock(&oc->objhead->mtx);
	const unsigned flags = oc->flags;
	Lck_Unlock(&oc->objhead->mtx);
	return flags;
}

}  // namespace

ZCL_REAL zmod_stat_real(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_STRING key, ZCL_ENUM type,
			ZCL_ENUM which, ZCL_INT idx, ZCL_INT limit, ZCL_INT offset,
			ZCL_BOOL expired, ZCL_BOOL reuse)
{
	struct qtag_stat *st = GetRecord(ctx, priv_task, key, limit, offset, expired, reuse);
	if (st == nullptr)
		return -1;
	if (st->count == 0)
		return 0;
	if (idx == -1)
		return Totals(st, type, which);
	return OneObject(st, idx, type);
}

ZCL_INT zmod_stat_int(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_STRING key, ZCL_ENUM type,
		      ZCL_ENUM which, ZCL_INT idx, ZCL_INT limit, ZCL_INT offset, ZCL_BOOL expired,
		      ZCL_BOOL reuse)
{
	const double r =
	    zmod_stat_real(ctx, priv_task, key, type, which, idx, limit, offset, expired, reuse);
	// Converting a NaN or a value outside INT's range is undefined: such an answer has
	// no integer form and is reported as -1.
	if (!(r > -9223372036854775808.0 && r < 9223372036854775808.0))
		return -1;
	return static_cast<ZCL_INT>(r);
}

ZCL_INT zmod_stat_flag(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_STRING key, ZCL_ENUM type,
		       ZCL_INT idx, ZCL_INT limit, ZCL_INT offset, ZCL_BOOL expired, ZCL_BOOL reuse)
{
	struct qtag_stat *st = GetRecord(ctx, priv_task, key, limit, offset, expired, reuse);
	if (st == nullptr)
		return -1;
	if (idx == -1) {
		if (type == zmod_enum_hfm)
			return st->f_hfm;
		if (type == zmod_enum_hfp)
			return st->f_hfp;
		return static_cast<ZCL_INT>(kNoSuchTotalType);
	}
	double code = 0;
	struct qtag_stat_oc *e = Entry(st, idx, &code);
	if (e == nullptr)
		return static_cast<ZCL_INT>(code);
	if (type == zmod_enum_hfm)
		return (CoreFlags(e->oc) & OC_F_HFM) != 0;
	if (type == zmod_enum_hfp)
		return (CoreFlags(e->oc) & OC_F_HFP) != 0;
	return static_cast<ZCL_INT>(kNoSuchObjectType);
}

ZCL_STRING zmod_stat_header(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_STRING key, ZCL_INT idx,
			    ZCL_INT limit, ZCL_INT offset, ZCL_BOOL expired, ZCL_BOOL reuse,
			    ZCL_STRING delim)
{
	struct qtag_stats *cache = nullptr;
	struct qtag_stat *st =
	    GetRecord(ctx, priv_task, key, limit, offset, expired, reuse, &cache);
	if (st == nullptr)
		return nullptr;
	ZAS_check_obj(cache, QTAG_STATS_MAGIC);
	double code = 0;
	struct qtag_stat_oc *e = Entry(st, idx, &code);
	if (e == nullptr)
		return code == kIdxTooLow ? "qtag.stat_header: invalid idx (too low)"
					  : "qtag.stat_header: invalid idx (too high)";
	if (e->hdrs != nullptr)
		return ZSB_data(e->hdrs);
	static const char not_ready[] = "qtag.stat_header: object not ready, try again later";
	struct worker *wrk = CallingWorker();
	uintptr_t ref = ObjTryRefAttr(wrk, e->oc);
	if (ref == 0)
		return not_ready;
	ssize_t len = 0;
	const char *packed =
	    static_cast<const char *>(ObjGetAttr(wrk, e->oc, ref, OA_HEADERS, &len));
	if (packed == nullptr || len < 4) {
		ObjDerefAttr(wrk, e->oc, &ref);
		return not_ready;
	}
	const char *proto = packed + 4;
	const char *status = proto + strlen(proto) + 1;
	const char *reason = status + strlen(status) + 1;
	struct qtag_head *owner = static_cast<struct qtag_head *>(calloc(1, sizeof *owner));
	zsb *head = owner != nullptr ? ZSB_new(nullptr, nullptr, 0, ZSB_GROWABLE) : nullptr;
	if (head == nullptr) {
		free(owner);
		ObjDerefAttr(wrk, e->oc, &ref);
		ZRT_fail(ctx, "qtag.stat(): Out of memory");
		return nullptr;
	}
	(void)ZSB_printf(head, "%s %s %s", proto, status, reason);
	const char *sep = delim != nullptr ? delim : "";
	const char *line = nullptr;
	while (HTTP_IterHdrPack(wrk, e->oc, ref, &line))
		(void)ZSB_printf(head, "%s%s", sep, line);
	if (ZSB_finish(head) != 0) {
		ZSB_destroy(&head);
		free(owner);
		ObjDerefAttr(wrk, e->oc, &ref);
		ZRT_fail(ctx, "qtag.stat(): Out of memory");
		return nullptr;
	}
	owner->text = head;
	owner->next = cache->heads;
	cache->heads = owner;
	e->hdrs = head;
	e->oaref = ref;
	return ZSB_data(head);
}
