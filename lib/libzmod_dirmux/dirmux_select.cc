// Per-task selection: the overlay of scored entries on the task's workspace, its
// refreshes, the scoring and order, the host's director operations and the per-task
// methods.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "dirmux.h"
#include "zeltrop/zas.h"

namespace {

// Chooses the backend for a fetch from a private, scored copy of the director's entries.
// dirmux_get_overlay finds or creates that copy on the task's workspace and brings the wanted
// parts up to date, entries before scores and health. The per-task methods change the copy and
// clear the refresh bit of whatever they made stale, so the next lookup recomputes it.
// dirmux_resolve then takes the best healthy unused entry and marks it used, which makes a retry
// in the same task move on to the next one.
uint32_t UpdateSeq(const struct zmod_dirmux_director *d)
{
	return __atomic_load_n(&d->tag_update_seq, __ATOMIC_RELAXED);
}

// The slot is looked up with the director as its key, so a task that uses two directors has two
// overlays.
struct zmod_priv *TaskSlot(ZRT_CTX ctx, struct req *req, struct busyobj *bo, struct ws *ws,
			   struct zsl_log *log, const struct zmod_dirmux_director *d)
{
	// A method's own context already names the task; only the host's director
	// operations, which get none, need one made for the lookup.
	if (ctx != nullptr && ctx->ws == ws)
		return ZRT_priv_task(ctx, d);
	struct zrt_ctx c;
	memset(&c, 0, sizeof c);
	c.magic = ZRT_CTX_MAGIC;
	c.ws = ws;
	c.zsl = log;
	if (req != nullptr)
		c.req = req;
	else
		c.bo = bo;
	return ZRT_priv_task(&c, d);
}

// With a method's context the failure fails the task's ZCL; the host's director operations have
// none, so there it is just logged.
void ReportAllocation(ZRT_CTX ctx, struct zsl_log *log)
{
	if (ctx != nullptr)
		ZRT_fail(ctx, "dirmux: allocation failed");
	else
		ZSLb(log, SLT_ZCL_Error, "dirmux: allocation failed");
}

void RefreshBackends(struct dirmux_overlay *ov, struct zmod_dirmux_director *d)
{
	// Wipes used and avoided marks, scores and health as well, so a task that picks up a changed
	// backend list starts over with it.
	memset(ov->scdirs, 0, ov->max_scdir * sizeof *ov->scdirs);
	ov->unsorted = 0;
	const bool subscribed = d->tag != nullptr;
	if (subscribed)
		ZAS_syscall_ok(pthread_rwlock_rdlock(&d->rwlock));
	// The overlay's room was fixed when it was allocated. With room for 4 and a director grown to
	// 6 entries the task sees the first 4; after shrinking to 3 it sees 3.
	ov->n_scdir = std::min(ov->max_scdir, d->n_be);
	for (uint32_t i = 0; i < ov->n_scdir; i++) {
		ZAS_check_obj(&d->zdir[i], DIRMUX_DIR_MAGIC);
		ov->scdirs[i].mxdir = d->zdir[i];
		// Sorting moves entries about, so each remembers its place in the director's array for the
		// fallback score and the dump.
		ov->scdirs[i].position = i;
	}
	// Read under the same lock as the entries. Taken later, it could belong to a newer array and
	// the overlay would miss that update.
	ov->tag_update_seq = d->tag_update_seq;
	if (subscribed)
		ZAS_syscall_ok(pthread_rwlock_unlock(&d->rwlock));
}

double ScoreOf(const struct dirmux_overlay *ov, const struct dirmux_scored_mxdir &e, ZCL_ENUM t)
{
	if (t == zmod_enum_hash)
		return dirmux_weighted_score(dirmux_hash_mix(e.mxdir.hash.h8, ov->obj_hash),
					     e.mxdir.weight);
	if (t == zmod_enum_random) {
		// A fresh random hash stands in for the entry's own, so each refresh draws a new order
		// while the weights still count.
		union dirmux_hash r;
		dirmux_hash_gen(&r);
		return dirmux_weighted_score(dirmux_hash_mix(r.h8, ov->obj_hash), e.mxdir.weight);
	}
	if (t == zmod_enum_fallback) {
		// Earlier entries score higher and weight plays no part: three entries get 1, 0.667 and
		// 0.333. The saved position is used because the array may already be sorted.
		const float n = static_cast<float>(ov->n_scdir);
		return static_cast<double>((n - static_cast<float>(e.position)) / n);
	}
	// An unset or other type gives equal scores, leaving avoided marks and priority to decide.
	return 0;
}

// The mixes of a few entries are independent chains that overlap when they come before
// the logarithms, instead of each waiting behind the previous entry's call.
void ScoreByHash(struct dirmux_overlay *ov, enum dirmux_level_e level)
{
	const uint8_t *obj = ov->obj_hash;
	constexpr uint32_t kBatch = 4;
	for (uint32_t i = 0; i < ov->n_scdir; i += kBatch) {
		// Ten entries go through as 4, 4 and 2; the minimum keeps the last round inside the array.
		const uint32_t k = std::min(kBatch, ov->n_scdir - i);
		uint32_t h[kBatch];
		for (uint32_t j = 0; j < k; j++)
			h[j] = dirmux_hash_mix(ov->scdirs[i + j].mxdir.hash.h8, obj);
		for (uint32_t j = 0; j < k; j++)
			ov->scdirs[i + j].scores[level] =
			    dirmux_weighted_score(h[j], ov->scdirs[i + j].mxdir.weight);
	}
}

void RefreshTypes(struct dirmux_overlay *ov, struct zmod_dirmux_director *d)
{
	// A subscription's update changes the type-level count under the write lock.
	dirmux_types_t current;
	const bool subscribed = d->tag != nullptr;
	if (subscribed)
		ZAS_syscall_ok(pthread_rwlock_rdlock(&d->rwlock));
	// Copied out so that the scoring below runs without the lock.
	memcpy(current, d->types, sizeof current);
	if (subscribed)
		ZAS_syscall_ok(pthread_rwlock_unlock(&d->rwlock));
	// This count holds when the task chose its own type; otherwise the director's record, count
	// included, replaces it just below.
	ov->types[DIRMUX_LEVEL_TYPE].n = ov->n_scdir;
	for (int l = DIRMUX_LEVEL_TYPE; l < DIRMUX_LEVEL__COUNT; l++) {
		struct dirmux_type &ty = ov->types[l];
		// A type set for this task wins over the director's default, and later refreshes keep it.
		if (ty.t == nullptr)
			ty = current[l];
		// An unset subtype has count 0, so its level is not scored.
		if (ty.n == 0)
			break;
		if (ty.t == zmod_enum_hash)
			ScoreByHash(ov, static_cast<enum dirmux_level_e>(l));
		else
			for (uint32_t i = 0; i < ov->n_scdir; i++)
				ov->scdirs[i].scores[l] = ScoreOf(ov, ov->scdirs[i], ty.t);
	}
	// Just marks the order as stale; dirmux_order sorts when something has to walk the entries.
	ov->unsorted = 1;
}

// A backend without a health check of its own counts as healthy.
unsigned AskHealth(const struct director *be, const struct busyobj *bo, double *changed)
{
	ZAS_check_obj(be, DIRECTOR_MAGIC);
	if (be->healthy == nullptr)
		return 1;
	return be->healthy(be, bo, changed);
}

void RefreshOneHealth(struct dirmux_overlay *ov, struct dirmux_scored_mxdir &e,
		      const struct busyobj *bo)
{
	// A placeholder keeps the healthy = 0 it got when the entries were wiped.
	if (dirmux_is_placeholder(e.mxdir.backend))
		return;
	double changed = 0;
	e.healthy = AskHealth(e.mxdir.backend, bo, &changed) & 1u;
	// Holds the latest change over all entries asked so far; asking one entry again can raise it
	// but not lower it.
	ov->health_changed = std::max(ov->health_changed, changed);
}

void RefreshHealth(struct dirmux_overlay *ov, const struct busyobj *bo)
{
	for (uint32_t i = 0; i < ov->n_scdir; i++)
		RefreshOneHealth(ov, ov->scdirs[i], bo);
}

// An avoided entry is still a candidate: being avoided moves it back in the order but does not
// rule it out.
bool Candidate(const struct dirmux_scored_mxdir &e)
{
	return !dirmux_is_placeholder(e.mxdir.backend) && e.healthy && !e.used;
}

// The pointer leads into the overlay's array, and the next sort may put another entry there.
struct dirmux_scored_mxdir *FindEntry(struct dirmux_overlay *ov, const struct director *be)
{
	for (uint32_t i = 0; i < ov->n_scdir; i++)
		if (ov->scdirs[i].mxdir.backend == be)
			return &ov->scdirs[i];
	return nullptr;
}

bool InInit(ZRT_CTX ctx)
{
	return ctx->method == ZCL_MET_INIT;
}

struct dirmux_overlay *TaskOverlay(ZRT_CTX ctx, struct zmod_dirmux_director *d, uint32_t wanted)
{
	return dirmux_get_overlay(ctx, ctx->req, ctx->bo, d, wanted);
}

const char *EnumText(ZCL_ENUM t)
{
	return t != nullptr ? t : "";
}

// What a method that names one backend reports on misuse.
struct NamedMisuse {
	const char *in_init;
	const char *null_backend;
	const char *unknown;  // format: the backend's name
};

struct dirmux_scored_mxdir *NamedEntry(ZRT_CTX ctx, struct zmod_dirmux_director *d,
				       const struct director *be, const NamedMisuse &texts,
				       struct dirmux_overlay **ovp)
{
	ZAS_check_obj(d, DIRMUX_DIRECTOR_MAGIC);
	if (InInit(ctx)) {
		ZRT_fail(ctx, "%s", texts.in_init);
		return nullptr;
	}
	if (be == nullptr) {
		ZRT_fail(ctx, "%s", texts.null_backend);
		return nullptr;
	}
	// The entries must be loaded before one is marked. On a new overlay a later first load would
	// wipe the mark.
	struct dirmux_overlay *ov = TaskOverlay(ctx, d, DIRMUX_REFRESH_BACKENDS);
	if (ov == nullptr)
		return nullptr;
	struct dirmux_scored_mxdir *e = FindEntry(ov, be);
	if (e == nullptr) {
		// The text is itself the format and holds exactly one %s.
		ZRT_fail(ctx, texts.unknown, be->zcl_name);
		return nullptr;
	}
	*ovp = ov;
	return e;
}

}  // namespace

// Gives the same overlay on each call for a task and director, creating it at the first. The
// request is used when there is one, otherwise the fetch; with neither there is no workspace to
// hold the overlay and the result is NULL.
struct dirmux_overlay *dirmux_get_overlay(ZRT_CTX ctx, struct req *req, struct busyobj *bo,
					  struct zmod_dirmux_director *d, uint32_t wanted)
{
	ZAS_check_obj(d, DIRMUX_DIRECTOR_MAGIC);
	struct ws *ws;
	struct zsl_log *log;
	if (req != nullptr) {
		ZAS_check_obj(req, REQ_MAGIC);
		ws = req->ws;
		log = req->zsl;
	} else if (bo != nullptr) {
		ZAS_check_obj(bo, BUSYOBJ_MAGIC);
		ws = bo->ws;
		log = bo->zsl;
	} else {
		ZSL(SLT_ZCL_Error, 0, "dirmux: request context unsupported");
		return nullptr;
	}
	struct zmod_priv *slot = TaskSlot(ctx, req, bo, ws, log, d);
	if (slot == nullptr) {
		ReportAllocation(ctx, log);
		return nullptr;
	}
	auto *ov = static_cast<struct dirmux_overlay *>(slot->priv);
	if (ov == nullptr) {
		// A subscription's update may be swapping the array in right now.
		const uint32_t room = __atomic_load_n(&d->n_be, __ATOMIC_RELAXED);
		// Header and entries share one workspace block, so nothing here frees them. The count read
		// above just sets the room; RefreshBackends limits itself to it if the array has changed
		// by then.
		const size_t bytes = sizeof *ov + room * sizeof(struct dirmux_scored_mxdir);
		ov = static_cast<struct dirmux_overlay *>(
		    WS_Alloc(ws, static_cast<unsigned>(bytes)));
		if (ov == nullptr) {
			ReportAllocation(ctx, log);
			return nullptr;
		}
		memset(static_cast<void *>(ov), 0, bytes);
		ov->magic = DIRMUX_OVERLAY_MAGIC;
		ov->max_scdir = room;
		ov->scdirs = reinterpret_cast<struct dirmux_scored_mxdir *>(ov + 1);
		// Points at the task's digest without copying it. A fetch with a slice is ranked by
		// top_digest, so slices that share that digest score the backends alike.
		if (req != nullptr)
			ov->obj_hash = dirmux_hash_digest(req->digest);
		else if (bo->slice != nullptr)
			ov->obj_hash = dirmux_hash_digest(bo->top_digest);
		else
			ov->obj_hash = dirmux_hash_digest(bo->digest);
		slot->priv = ov;
	}
	ZAS_check_obj(ov, DIRMUX_OVERLAY_MAGIC);

	const uint32_t a = ov->refreshed;
	uint32_t todo = wanted & ~a;
	// A newer sequence number means the copied entries are out of date, and with them everything
	// derived from them. With backends and health current (5) and types wanted (8), an unchanged
	// director needs just 8; after an update 13 is redone.
	if ((a & DIRMUX_REFRESH_BACKENDS) != 0 && ov->tag_update_seq < UpdateSeq(d)) {
		ZSLb(log, SLT_ZCL_Log, "dirmux: Refreshing backends for task");
		todo = a | wanted;
	}
	ov->refreshed = a | wanted;
	// Has to come first: it clears the entries that the scores and health are then written into.
	if (todo & DIRMUX_REFRESH_BACKENDS)
		RefreshBackends(ov, d);
	if (todo & DIRMUX_REFRESH_TYPES)
		RefreshTypes(ov, d);
	if (todo & DIRMUX_REFRESH_IDENTIFIER)
		dirmux_refresh_identifier(ov, d);
	if (todo & DIRMUX_REFRESH_HEALTH)
		RefreshHealth(ov, bo);
	return ov;
}

namespace {

// The sort keys of one entry at one level.
struct SortKeys {
	uint32_t avoided;
	int64_t priority;
	double score;
};

SortKeys KeysOf(const struct dirmux_scored_mxdir &e, enum dirmux_level_e level)
{
	return {e.avoided, e.mxdir.priority, e.scores[level]};
}

// Fewer avoid marks come first, then the lower priority number, then the score. An entry avoided
// once with priority 1 thus sorts behind an unavoided one with priority 2, whatever their scores.
bool KeysBefore(const SortKeys &a, const SortKeys &b)
{
	if (a.avoided != b.avoided)
		return a.avoided < b.avoided;
	if (a.priority != b.priority)
		return a.priority < b.priority;
	// Higher scores first; a NaN (weight 0 and h 0) ranks below every number, so the
	// order stays a strict weak order.
	const double x = a.score, y = b.score;
	const bool xn = std::isnan(x), yn = std::isnan(y);
	// True just when b alone is a NaN; two NaNs are equivalent, as std::sort requires.
	if (xn || yn)
		return !xn && yn;
	return x > y;
}

}  // namespace

bool dirmux_scdir_before(const struct dirmux_scored_mxdir &a, const struct dirmux_scored_mxdir &b,
			 enum dirmux_level_e level)
{
	return KeysBefore(KeysOf(a, level), KeysOf(b, level));
}

void dirmux_sort(struct dirmux_overlay *ov, enum dirmux_level_e level)
{
	const uint32_t want = ov->types[level].n;
	if (want == 0)
		return;
	uint32_t end = 0, count = 0;
	// Finds the shortest prefix with the wanted number of candidates. For a count of 2 and the
	// entries ok, sick, ok, ok it ends after the third, and the fourth keeps its place. With too
	// few candidates the whole array is sorted.
	while (end < ov->n_scdir) {
		if (Candidate(ov->scdirs[end]))
			count++;
		end++;
		if (count == want)
			break;
	}
	// Avoid marks and priority still lead at the subtype level, so the subscore reorders entries
	// that tie on both.
	std::sort(
	    ov->scdirs, ov->scdirs + end,
	    [level](const struct dirmux_scored_mxdir &a, const struct dirmux_scored_mxdir &b) {
		    return dirmux_scdir_before(a, b, level);
	    });
}

void dirmux_order(struct dirmux_overlay *ov)
{
	if (!ov->unsorted)
		return;
	dirmux_sort(ov, DIRMUX_LEVEL_TYPE);
	// Cleared so that repeated calls keep the order, including a subtype sort done on top of it.
	ov->unsorted = 0;
}

// For a fetch the answer comes from its overlay, so a director whose healthy entries are all used
// up counts as sick for that task. Without a fetch the live entries are asked under the read lock,
// stopping at the first healthy one.
unsigned dirmux_healthy(const struct director *dir, const struct busyobj *bo, double *changed)
{
	struct zmod_dirmux_director *d = dirmux_of(dir);
	if (bo != nullptr) {
		struct dirmux_overlay *ov =
		    dirmux_get_overlay(nullptr, nullptr, const_cast<struct busyobj *>(bo), d,
				       DIRMUX_REFRESH_BACKENDS | DIRMUX_REFRESH_HEALTH);
		if (ov == nullptr)
			return 0;
		// Raises the caller's time when ours is later and leaves it alone otherwise; the caller
		// may pass NULL.
		if (changed != nullptr && ov->health_changed > *changed)
			*changed = ov->health_changed;
		for (uint32_t i = 0; i < ov->n_scdir; i++)
			if (Candidate(ov->scdirs[i]))
				return 1;
		return 0;
	}
	unsigned healthy = 0;
	ZAS_syscall_ok(pthread_rwlock_rdlock(&d->rwlock));
	for (uint32_t i = 0; i < d->n_be && !healthy; i++) {
		const struct director *be = d->zdir[i].backend;
		if (!dirmux_is_placeholder(be) && (AskHealth(be, nullptr, changed) & 1u) != 0)
			healthy = 1;
	}
	ZAS_syscall_ok(pthread_rwlock_unlock(&d->rwlock));
	return healthy;
}

const struct director *dirmux_resolve(const struct director *dir, struct worker *wrk,
				      struct busyobj *bo)
{
	(void)wrk;
	struct zmod_dirmux_director *d = dirmux_of(dir);
	// The host may resolve outside a fetch; the overlay lookup reports that and gives
	// no overlay, so no backend.
	struct dirmux_overlay *ov = dirmux_get_overlay(
	    nullptr, nullptr, bo, d,
	    DIRMUX_REFRESH_BACKENDS | DIRMUX_REFRESH_HEALTH | DIRMUX_REFRESH_TYPES);
	if (ov == nullptr)
		return nullptr;
	// Puts this director at the head of the fetch's statistics chain and remembers whoever was
	// there. On a retry it may already be the head, and linking again would make it its own
	// successor.
	if (d->obs_receiver != nullptr && bo->stats_director != dir) {
		ov->next_stats_director = bo->stats_director;
		bo->stats_director = dir;
	}
	// A subtype count of 1 cannot change which candidate comes first, so the full sort is skipped.
	// Above 1 the type-level order must be in place, as it decides which entries the subtype may
	// reorder.
	if (ov->types[DIRMUX_LEVEL_SUBTYPE].n > 1) {
		dirmux_order(ov);
		dirmux_sort(ov, DIRMUX_LEVEL_SUBTYPE);
	}
	// In order, the first candidate; unsorted, the candidate that would sort first. The
	// best keys so far stay in locals, so one step of the scan does not wait on loads
	// through the previous pick.
	struct dirmux_scored_mxdir *pick = nullptr;
	if (!ov->unsorted) {
		for (uint32_t i = 0; i < ov->n_scdir && pick == nullptr; i++)
			if (Candidate(ov->scdirs[i]))
				pick = &ov->scdirs[i];
	} else {
		SortKeys best = {};
		for (uint32_t i = 0; i < ov->n_scdir; i++) {
			struct dirmux_scored_mxdir &e = ov->scdirs[i];
			if (!Candidate(e))
				continue;
			const SortKeys k = KeysOf(e, DIRMUX_LEVEL_TYPE);
			// On equal keys the earlier entry stays.
			if (pick == nullptr || KeysBefore(k, best)) {
				pick = &e;
				best = k;
			}
		}
	}
	if (pick != nullptr) {
		struct dirmux_scored_mxdir &e = *pick;
		// Later resolves in this task skip the entry: from A, B, C they give A, B, C and then
		// NULL, unless the mark is reset or the backends are reloaded.
		e.used = 1;
		ov->resolved_hash = e.mxdir.hash;
		ov->resolved = 1;
		// The overlay's status leaves NONE when this task asks for an identifier, so fetches that
		// did not ask record nothing in the store.
		if (ov->id_status == DIRMUX_IDENTITY_SEARCHING) {
			// The store keeps its own copy of what it is given.
			const union dirmux_hash value = e.mxdir.hash;
			dirmux_store_add(d->id_store, &ov->identifier, &value, DIRMUX_ID_TTL);
		}
		return e.mxdir.backend;
	}
	return nullptr;
}

void dirmux_fetch_duration(const struct director *dir, struct busyobj *bo, double now,
			   enum be_fetch_stat_type_e type)
{
	struct zmod_dirmux_director *d = dirmux_of(dir);
	ZAS_check_obj(bo, BUSYOBJ_MAGIC);
	if (d->obs_receiver == nullptr) {
		ZSLb(bo->zsl, SLT_Debug, "No observer in DIRMUX director");
		return;
	}
	// A wall clock stepped back makes `now` earlier than the fetch's start: that is no
	// reason to end the process, and a duration is never negative.
	const double ttfb = std::max(0.0, now - bo->t_fetch_start);
	switch (type) {
	case BACKEND_FETCH_RETRY_FROM_RESP:
		ZSLb(bo->zsl, SLT_Debug, "Retry from resp, ttfb: %g", ttfb);
		OBSTRY_UpdateDuration(d->obs_receiver, ttfb);
		break;
	case BACKEND_FETCH_RETRY_FROM_ERROR:
		ZSLb(bo->zsl, SLT_Debug, "Retry from error, ttfb: %g", ttfb);
		OBSTRY_UpdateDuration(d->obs_receiver, ttfb);
		break;
	case BACKEND_FETCH_BODY_FINISHED: {
		// By now the body has been read, so the time to the headers is what gets recorded. With
		// the start at 100.0, headers at 100.2 and now at 103.0, the observer gets 0.2 and the 3.0
		// is just logged.
		const double head = std::max(0.0, bo->t_fetch_headers - bo->t_fetch_start);
		ZSLb(bo->zsl, SLT_Debug, "Body finished, but ttfb was %g", head);
		OBSTRY_UpdateDuration(d->obs_receiver, head);
		ZSLb(bo->zsl, SLT_Debug, "Body finished, ttlb: %g (ignored)", ttfb);
		break;
	}
	default: ZAS_wrong("a fetch-duration moment the host defines");
	}
	struct dirmux_overlay *ov = dirmux_get_overlay(nullptr, nullptr, bo, d, 0);
	if (ov == nullptr || ov->next_stats_director == nullptr)
		return;
	const struct director *next = ov->next_stats_director;
	ZAS_check_obj(next, DIRECTOR_MAGIC);
	// Forwarding to ourselves would recurse.
	ZAS_assert(next != dir);
	// Cleared during the call, so a chain that leads back here ends instead of looping, and put
	// back afterwards for the fetch's next report.
	ov->next_stats_director = nullptr;
	if (next->fetch_duration != nullptr)
		next->fetch_duration(next, bo, now, type);
	ov->next_stats_director = next;
}

extern "C" {

ZCL_VOID zmod_director_set_type(ZRT_CTX ctx, struct zmod_dirmux_director *d, ZCL_ENUM type)
{
	ZAS_check_obj(d, DIRMUX_DIRECTOR_MAGIC);
	if (InInit(ctx)) {
		d->types[DIRMUX_LEVEL_TYPE].t = type;
		return;
	}
	struct dirmux_overlay *ov = TaskOverlay(ctx, d, 0);
	if (ov == nullptr)
		return;
	// Setting the same type again keeps the scores, which for the random type also keeps the order
	// already drawn.
	if (type != ov->types[DIRMUX_LEVEL_TYPE].t)
		ov->refreshed &= ~DIRMUX_REFRESH_TYPES;
	ov->types[DIRMUX_LEVEL_TYPE].t = type;
}

ZCL_VOID zmod_director_set_subtype(ZRT_CTX ctx, struct zmod_dirmux_director *d, ZCL_ENUM subtype,
				   ZCL_INT top)
{
	ZAS_check_obj(d, DIRMUX_DIRECTOR_MAGIC);
	// A count of zero or less is ignored and leaves an earlier subtype in force.
	if (top <= 0)
		return;
	// A count past what 32 bits hold already covers every entry.
	const uint32_t n =
	    top > static_cast<ZCL_INT>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(top);
	if (InInit(ctx)) {
		d->types[DIRMUX_LEVEL_SUBTYPE] = {subtype, n};
		return;
	}
	struct dirmux_overlay *ov = TaskOverlay(ctx, d, 0);
	if (ov == nullptr)
		return;
	struct dirmux_type &ty = ov->types[DIRMUX_LEVEL_SUBTYPE];
	// A new count alone also calls for a refresh: the entries must return to type-level order
	// before a different number of them is reordered.
	if (ty.t != subtype || ty.n != n)
		ov->refreshed &= ~DIRMUX_REFRESH_TYPES;
	ty = {subtype, n};
}

ZCL_VOID zmod_director_set_hash(ZRT_CTX ctx, struct zmod_dirmux_director *d, ZCL_BLOB hash)
{
	ZAS_check_obj(d, DIRMUX_DIRECTOR_MAGIC);
	if (InInit(ctx)) {
		ZRT_fail(ctx, "dirmux: .set_hash() cannot be used in zcl_init");
		return;
	}
	if (hash == nullptr || hash->priv == nullptr) {
		ZRT_fail(ctx, "dirmux: blob is NULL");
		return;
	}
	if (hash->len != static_cast<long>(sizeof(union dirmux_hash))) {
		ZRT_fail(ctx, "dirmux: blob is %d bytes (expected %d)", static_cast<int>(hash->len),
			 static_cast<int>(sizeof(union dirmux_hash)));
		return;
	}
	struct dirmux_overlay *ov = TaskOverlay(ctx, d, 0);
	if (ov == nullptr)
		return;
	const uint8_t *bytes = dirmux_hash_digest(hash->priv);
	// Compares addresses, not contents. The blob's bytes must stay in place and unchanged while
	// the task runs, for a change made in place would not cause new scores.
	if (ov->obj_hash != bytes)
		ov->refreshed &= ~DIRMUX_REFRESH_TYPES;
	ov->obj_hash = bytes;
}

ZCL_VOID zmod_director_exhaust_backend(ZRT_CTX ctx, struct zmod_dirmux_director *d, ZCL_BACKEND be)
{
	static const NamedMisuse texts = {"dirmux: .exhaust_backend() cannot be used in zcl_init",
					  "dirmux: NULL backend cannot be exhausted",
					  "dirmux: .exhaust_backend(%s) failed: unknown backend"};
	struct dirmux_overlay *ov;
	struct dirmux_scored_mxdir *e = NamedEntry(ctx, d, be, texts, &ov);
	// No refresh bit is cleared, because used is not a sort key and the scores still hold.
	if (e != nullptr)
		e->used = 1;
}

ZCL_VOID zmod_director_avoid_backend(ZRT_CTX ctx, struct zmod_dirmux_director *d, ZCL_BACKEND be)
{
	static const NamedMisuse texts = {"dirmux: .avoid_backend() cannot be used in zcl_init",
					  "dirmux: .avoid_backend() failed: NULL backend",
					  "dirmux: .avoid_backend(%s) failed: unknown backend"};
	struct dirmux_overlay *ov;
	struct dirmux_scored_mxdir *e = NamedEntry(ctx, d, be, texts, &ov);
	if (e == nullptr)
		return;
	// Marks add up: an entry avoided twice sorts behind one avoided once. The types refresh is
	// what makes the new order take effect.
	e->avoided++;
	ov->refreshed &= ~DIRMUX_REFRESH_TYPES;
}

ZCL_VOID zmod_director_reset(ZRT_CTX ctx, struct zmod_dirmux_director *d,
			     struct zmod_director_reset_arg *arg)
{
	ZAS_check_obj(d, DIRMUX_DIRECTOR_MAGIC);
	ZAS_check_nonzero(arg);
	if (InInit(ctx)) {
		ZRT_fail(ctx, "dirmux: .reset() cannot be used in zcl_init");
		return;
	}
	struct dirmux_overlay *ov = TaskOverlay(ctx, d, DIRMUX_REFRESH_BACKENDS);
	if (ov == nullptr)
		return;
	const ZCL_ENUM what = arg->reset;
	if (arg->valid_be && arg->be != nullptr) {
		struct dirmux_scored_mxdir *e = FindEntry(ov, arg->be);
		if (e == nullptr) {
			ZRT_fail(ctx, "dirmux: .reset(%s) failed: unknown backend",
				 arg->be->zcl_name);
			return;
		}
		if (what == zmod_enum_exhausted) {
			e->used = 0;
		} else if (what == zmod_enum_avoided) {
			e->avoided = 0;
			ov->refreshed &= ~DIRMUX_REFRESH_TYPES;
		} else if (what == zmod_enum_health && (ov->refreshed & DIRMUX_REFRESH_HEALTH)) {
			// Asks this one backend again at once. When health is not current there is nothing to
			// do, since the next full refresh asks them all.
			RefreshOneHealth(ov, *e, ctx->bo);
		}
		return;
	}
	if (what == zmod_enum_health) {
		// Nothing is asked here; the backends are asked at the next lookup that wants health.
		ov->refreshed &= ~DIRMUX_REFRESH_HEALTH;
	} else if (what == zmod_enum_avoided) {
		ov->refreshed &= ~DIRMUX_REFRESH_TYPES;
		for (uint32_t i = 0; i < ov->n_scdir; i++)
			ov->scdirs[i].avoided = 0;
	} else if (what == zmod_enum_exhausted) {
		for (uint32_t i = 0; i < ov->n_scdir; i++)
			ov->scdirs[i].used = 0;
	}
}

ZCL_STRING zmod_director_dump(ZRT_CTX ctx, struct zmod_dirmux_director *d, ZCL_ENUM fmt)
{
	ZAS_check_obj(d, DIRMUX_DIRECTOR_MAGIC);
	struct dirmux_overlay *ov = TaskOverlay(
	    ctx, d, DIRMUX_REFRESH_BACKENDS | DIRMUX_REFRESH_HEALTH | DIRMUX_REFRESH_TYPES);
	// Without an overlay the result is an empty text; a failed allocation further down fails the
	// task and gives NULL.
	if (ov == nullptr)
		return "";
	dirmux_order(ov);
	zsb buffer;
	zsb *b = WS_ZSB_new(&buffer, ctx->ws);
	if (b == nullptr) {
		ZRT_fail(ctx, "dirmux: allocation failed");
		return nullptr;
	}
	if (fmt == zmod_enum_json) {
		union dirmux_hash text;
		struct dirmux_identity_view id;
		dirmux_identity_read(d, &id);
		// The object hash is raw bytes, so it is collapsed before printing, and %.32s bounds the
		// text, which has no terminator. The loop reuses this buffer for each entry's hash.
		dirmux_hash_collapse(&text, ov->obj_hash);
		ZSB_printf(b, "{\n");
		ZSB_indent(b, 2);
		ZSB_printf(b, "\"hash\": \"%.32s\",\n", reinterpret_cast<const char *>(text.h8));
		ZSB_printf(b, "\"type\": \"%s\",\n", EnumText(ov->types[DIRMUX_LEVEL_TYPE].t));
		if (ov->types[DIRMUX_LEVEL_SUBTYPE].t != nullptr)
			ZSB_printf(b, "\"subtype\": \"%s\",\n",
				   EnumText(ov->types[DIRMUX_LEVEL_SUBTYPE].t));
		else
			ZSB_printf(b, "\"subtype\": null,\n");
		if (id.status == DIRMUX_IDENTITY_FOUND)
			ZSB_printf(b, "\"identity\": \"%.32s\",\n",
				   reinterpret_cast<const char *>(id.collapsed.h8));
		else
			ZSB_printf(b, "\"identity\": null,\n");
		ZSB_printf(b, "\"backends\": [");
		ZSB_indent(b, 2);
		for (uint32_t i = 0; i < ov->n_scdir; i++) {
			const struct dirmux_scored_mxdir &e = ov->scdirs[i];
			dirmux_hash_collapse(&text, e.mxdir.hash.h8);
			// The comma goes before each entry but the first, so none trails the last.
			ZSB_printf(b, "%s\n", i == 0 ? "" : ",");
			ZSB_printf(b, "{\n");
			ZSB_indent(b, 2);
			ZSB_printf(b, "\"name\": \"%s\",\n", e.mxdir.backend->zcl_name);
			ZSB_printf(b, "\"used\": %s,\n", e.used ? "true" : "false");
			ZSB_printf(b, "\"avoided\": %u,\n", e.avoided);
			ZSB_printf(b, "\"healthy\": %s,\n", e.healthy ? "true" : "false");
			ZSB_printf(b, "\"score\": %f,\n", e.scores[DIRMUX_LEVEL_TYPE]);
			ZSB_printf(b, "\"subscore\": %f,\n", e.scores[DIRMUX_LEVEL_SUBTYPE]);
			ZSB_printf(b, "\"position\": %u,\n", e.position);
			ZSB_printf(b, "\"weight\": %f,\n", e.mxdir.weight);
			ZSB_printf(b, "\"priority\": %lld,\n",
				   static_cast<long long>(e.mxdir.priority));
			ZSB_printf(b, "\"hash\": \"%.32s\"\n",
				   reinterpret_cast<const char *>(text.h8));
			ZSB_indent(b, -2);
			ZSB_printf(b, "}");
		}
		// Takes back both outer indents of 2, which is why the closing bracket below carries its
		// own two spaces.
		ZSB_indent(b, -4);
		ZSB_printf(b, "\n  ]\n}");
	} else {
		// The plain form lists names in selection order, including used, sick and placeholder
		// entries.
		for (uint32_t i = 0; i < ov->n_scdir; i++)
			ZSB_printf(b, "%s%s", i == 0 ? "" : ", ",
				   ov->scdirs[i].mxdir.backend->zcl_name);
	}
	char *out = WS_ZSB_finish(b, ctx->ws, nullptr);
	if (out == nullptr) {
		ZRT_fail(ctx, "dirmux: allocation failed");
		return nullptr;
	}
	return out;
}

}  // extern "C"
