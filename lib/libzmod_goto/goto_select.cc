// The director operations of every goto domain: whether it can serve, and the backend of
// a fetch, round robin when all backends share priority and weight, else weighted at
// random within the lowest priority group that has a healthy backend.
#include <cerrno>
#include <cmath>

#include "goto.h"
#include "zeltrop/zas.h"
#include "zeltrop/zrnd.h"
#include "zeltrop/ztim.h"

namespace {

void FetchLog(const struct busyobj *bo, const char *fmt, const char *a, const char *b = nullptr)
{
	if (bo == nullptr || bo->zsl == nullptr)
		return;
	if (b == nullptr)
		ZSLb(bo->zsl, SLT_ZCL_Log, fmt, a);
	else
		ZSLb(bo->zsl, SLT_ZCL_Log, fmt, a, b);
}

// Program lock held, the domain still resolving: waits for its first resolution; the
// domain with the lock held, or NULL (nothing held) when it cannot serve.
[[gnu::noinline, gnu::cold]] struct goto_domain *AwaitFirst(const struct director *dir,
							    struct goto_domain *dom,
							    const struct busyobj *bo,
							    struct worker *wrk)
{
	// The worker broadcasts after the first update, and so does a program going cold;
	// a deadline covers whatever else keeps the answer away.
	const double patience =
	    dom->cfg.connect_timeout > 0 ? dom->cfg.connect_timeout : GOTO_WAIT_DEFAULT;
	const double deadline = ZTIM_real() + patience;
	while (dom->state == RESOLVING && dom->run->load())
		if (Lck_CondWait(&dom->cond, dom->mtx, deadline) == ETIMEDOUT)
			break;
	if (bo != nullptr) {
		ZAS_check_obj(wrk, WORKER_MAGIC);
		const double now = ZTIM_real();
		wrk->lastused = now;
		if (bo->zsl != nullptr) {
			auto *fetch = const_cast<struct busyobj *>(bo);
			if (fetch->t_first == 0 || std::isnan(fetch->t_first))
				fetch->t_first = fetch->t_prev = now;
			ZSLb_ts(fetch->zsl, "GotoResolv", fetch->t_first, &fetch->t_prev, now);
		}
	}
	if (dom->state == RESOLVING || !dom->run->load()) {
		Lck_Unlock(dom->mtx);
		FetchLog(bo, "zmod-goto: %s could not resolve host", dir->zcl_name);
		return nullptr;
	}
	return dom;
}

// The common start of both operations: the domain with the program lock held once its
// first resolution is over, or NULL (nothing held) when it cannot serve. Every pick comes
// through here, so only the wait is out of line.
[[gnu::always_inline]] inline struct goto_domain *
Enter(const struct director *dir, const struct busyobj *bo, struct worker *wrk)
{
	ZAS_check_obj(dir, DIRECTOR_MAGIC);
	auto *dom = static_cast<struct goto_domain *>(dir->priv);
	ZAS_check_obj(dom, GOTO_DOMAIN_MAGIC);
	if (!dom->run->load()) {
		FetchLog(bo, "zmod-goto: %s could not resolve host", dir->zcl_name);
		return nullptr;
	}
	Lck_Lock(dom->mtx);
	if (dom->state != RESOLVING)
		return dom;
	return AwaitFirst(dir, dom, bo, wrk);
}

// A pick asks it of every backend it walks.
[[gnu::always_inline]] inline unsigned Healthy(const struct goto_dir *d, const struct busyobj *bo,
					       double *changed)
{
	ZAS_check_obj(d, GOTO_DIR_MAGIC);
	ZAS_check_obj(d->d, DIRECTOR_MAGIC);
	ZAS_check_nonzero(d->d->healthy);
	return d->d->healthy(d->d, bo, changed) & 1u;
}

struct goto_dir *PickRoundRobin(struct goto_domain *dom, const struct busyobj *bo)
{
	struct goto_dir *start = dom->current_dir;
	for (;;) {
		struct goto_dir *d = goto_pick(dom);
		if (Healthy(d, bo, nullptr))
			return d;
		if (d == start)
			return nullptr;
	}
}

struct goto_dir *PickWeighted(struct goto_domain *dom, const struct busyobj *bo)
{
	uint16_t healthy_count = 0;
	uint32_t tw = 0;
	struct goto_dir *group = nullptr;
	uint16_t prev_priority = 0;
	struct goto_dir *d;
	TAILQ_FOREACH(d, &dom->dir, list)
	{
		if (d->priority != prev_priority) {
			if (healthy_count > 0)
				break;
			group = d;
		}
		prev_priority = d->priority;
		if (Healthy(d, bo, nullptr)) {
			d->marked_healthy = 1;
			healthy_count++;
			tw += d->weight;
		}
	}
	if (healthy_count == 0)
		return nullptr;
	const double r = (static_cast<double>(ZRND_RandomTestable()) * std::ldexp(1.0, -31)) * tw;
	ZAS_assert_text(r >= 0 && r <= tw, "r >= 0 && r <= tw");
	struct goto_dir *chosen = nullptr;
	uint64_t sum = 0;
	// Marks exist only in the group: the walk ends with the last of them.
	for (d = group != nullptr ? group : TAILQ_FIRST(&dom->dir);
	     d != nullptr && healthy_count > 0; d = TAILQ_NEXT(d, list)) {
		if (!d->marked_healthy)
			continue;
		d->marked_healthy = 0;
		healthy_count--;
		sum += d->weight;
		if (chosen == nullptr && static_cast<double>(sum) >= r)
			chosen = d;
	}
	ZAS_assert_text(healthy_count == 0, "(healthy_count) == 0");
	return chosen;
}

}  // namespace

struct goto_dir *goto_pick(struct goto_domain *dom)
{
	if (TAILQ_EMPTY(&dom->dir))
		return nullptr;
	ZAS_check_obj(dom->current_dir, GOTO_DIR_MAGIC);
	struct goto_dir *next = TAILQ_NEXT(dom->current_dir, list);
	dom->current_dir = next != nullptr ? next : TAILQ_FIRST(&dom->dir);
	return dom->current_dir;
}

unsigned find_healthy(const struct director *dir, const struct busyobj *bo, double *changed)
{
	if (bo != nullptr)
		ZAS_check_obj(bo, BUSYOBJ_MAGIC);
	struct goto_domain *dom = Enter(dir, bo, bo != nullptr ? bo->wrk : nullptr);
	if (dom == nullptr)
		return 0;
	if (changed != nullptr)
		*changed = 0;
	unsigned healthy = 0;
	struct goto_dir *d;
	TAILQ_FOREACH(d, &dom->dir, list)
	{
		double c = 0;
		healthy = Healthy(d, bo, &c);
		if (changed != nullptr && c > *changed)
			*changed = c;
		if (healthy)
			break;
	}
	if (TAILQ_EMPTY(&dom->dir))
		FetchLog(bo, "zmod-goto: %s contains no backends", dir->zcl_name);
	else if (!healthy)
		FetchLog(bo, "zmod-goto: %s contains no healthy backends", dir->zcl_name);
	Lck_Unlock(dom->mtx);
	return healthy;
}

const struct director *resolve_backend(const struct director *dir, struct worker *wrk,
				       struct busyobj *bo)
{
	ZAS_check_obj(wrk, WORKER_MAGIC);
	if (bo != nullptr)
		ZAS_check_obj(bo, BUSYOBJ_MAGIC);
	struct goto_domain *dom = Enter(dir, bo, wrk);
	if (dom == nullptr)
		return nullptr;
	struct goto_dir *chosen = nullptr;
	if (TAILQ_EMPTY(&dom->dir))
		FetchLog(bo, "zmod-goto: %s director contains no backends", dir->zcl_name);
	else {
		chosen =
		    dom->current_dir != nullptr ? PickRoundRobin(dom, bo) : PickWeighted(dom, bo);
		if (chosen == nullptr)
			FetchLog(bo, "zmod-goto: %s contains no healthy backends", dir->zcl_name);
		else
			FetchLog(bo, "zmod-goto: %s returning backend %s", dir->zcl_name,
				 chosen->name);
	}
	const struct director *be = chosen != nullptr ? chosen->d : nullptr;
	Lck_Unlock(dom->mtx);
	if (be != nullptr)
		ZAS_check_obj(be, DIRECTOR_MAGIC);
	return be;
}
