// Domains and their refresh: the tree of cached domains, reference counting, the heap of
// domains ordered by their next refresh, and per warm program one dispatcher that hands
// due domains to ten workers.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "goto.h"
#include "zeltrop/zas.h"
#include "zeltrop/ztim.h"

namespace {

void AssertLocked(const struct lock *mtx)
{
	ZAS_assert(Lck__Held(mtx));
	ZAS_assert(Lck__Owned(mtx));
}

void Swap(struct goto_expbin *eb, uint32_t a, uint32_t b)
{
	struct goto_domain *t = eb->dom[a];
	eb->dom[a] = eb->dom[b];
	eb->dom[b] = t;
}

// Also makes the first array, since realloc of a null pointer allocates. `cap` must not be below
// `num`, or entries in use would be cut off.
void Resize(struct goto_expbin *eb, uint32_t cap)
{
	void *p = realloc(eb->dom, sizeof *eb->dom * cap);
	ZAS_check_nonzero(p);
	eb->dom = static_cast<struct goto_domain **>(p);
	eb->cap = cap;
}

void BroadcastDomain(struct goto_domain *dom)
{
	ZAS_syscall_ok(pthread_cond_broadcast(&dom->cond));
}

// A worker holds the program lock except while it resolves. The schedule's reference travels with
// the domain from heap to waiting list to worker, and here it is either handed back through
// goto_exp_arm or released.
void *exp_wrk(void *arg)
{
	auto *gctx = static_cast<struct goto_ctx *>(arg);
	ZAS_check_obj(gctx, GOTO_CTX_MAGIC);
	const struct zrt_ctx ctx = goto_bare_ctx(gctx->zcl);
	Lck_Lock(&gctx->mtx);
	while (gctx->run.load()) {
		if (TAILQ_EMPTY(&gctx->waitinglist)) {
			Lck_CondWait(&gctx->wrk_cond, &gctx->mtx, 0);
			continue;
		}
		// The dispatcher inserts at the head and workers take the tail, so domains are served in
		// the order they were queued.
		struct goto_domain *dom = TAILQ_LAST(&gctx->waitinglist, goto_domain_head);
		ZAS_check_obj(dom, GOTO_DOMAIN_MAGIC);
		TAILQ_REMOVE(&gctx->waitinglist, dom, list);
		// A transient domain has no tree reference to drop, but does not end here on its only
		// pass: zmod_dns_backend sets `used` under the same lock hold that schedules it.
		if (!dom->permanent && !dom->used) {
			// Nobody asked for it since its last refresh: the tree's and the
			// schedule's references go; tasks still holding it keep it alive.
			gctx->backends.erase(dom);
			goto_release(dom);
			goto_release(dom);
			continue;
		}
		// A lookup may block for long, and picks and other workers need the lock meanwhile; the
		// carried reference keeps `dom` alive.
		Lck_Unlock(&gctx->mtx);
		int status = DNS_STATUS_NOTHING;
		struct dns_response *answer =
		    dns_srv_goto_resolve(&ctx, dom, gctx->dns_order, &status);
		Lck_Lock(&gctx->mtx);
		const bool applied = gctx->run.load();
		if (applied) {
			goto_update(&ctx, dom, answer, status);
		} else {
			// The program went cold meanwhile: the answer is not applied, but tasks
			// waiting for a first resolution must not sleep on.
			BroadcastDomain(dom);
		}
		dns_response_free(answer);
		// A director resolved once whose only update was skipped stays scheduled, due
		// at once when the program is warm again; dropped, it would never have a
		// backend.
		if (dom->cfg.ttl_config != 0 || (!applied && dom->permanent))
			goto_exp_arm(gctx, dom);
		else
			goto_release(dom);
	}
	Lck_Unlock(&gctx->mtx);
	return nullptr;
}

void *exp_mgr(void *arg)
{
	auto *gctx = static_cast<struct goto_ctx *>(arg);
	ZAS_check_obj(gctx, GOTO_CTX_MAGIC);
	for (pthread_t &w : gctx->wrk)
		ZAS_syscall_ok(pthread_create(&w, nullptr, exp_wrk, gctx));
	Lck_Lock(&gctx->mtx);
	while (gctx->run.load()) {
		struct goto_expbin *eb = &gctx->expbin;
		if (eb->num == 0) {
			Lck_CondWait(&gctx->mgr_cond, &gctx->mtx, 0);
			continue;
		}
		// Only peeked at: the wait below may end early because a domain armed meanwhile has become
		// the root. A `tod` of 0 is due at once.
		struct goto_domain *dom = eb->dom[0];
		ZAS_check_obj(dom, GOTO_DOMAIN_MAGIC);
		if (dom->tod != 0 && dom->tod > ZTIM_real()) {
			Lck_CondWait(&gctx->mgr_cond, &gctx->mtx, dom->tod);
			continue;
		}
		// The assertion itself does the pop, so it must stay compiled in.
		ZAS_assert(exp_pop(eb) == dom);
		TAILQ_INSERT_HEAD(&gctx->waitinglist, dom, list);
		ZAS_syscall_ok(pthread_cond_signal(&gctx->wrk_cond));
	}
	ZAS_syscall_ok(pthread_cond_broadcast(&gctx->wrk_cond));
	Lck_Unlock(&gctx->mtx);
	for (pthread_t &w : gctx->wrk)
		ZAS_syscall_ok(pthread_join(w, nullptr));
	// The ZCL reference goes last, as the workers use gctx->zcl until they are joined.
	const struct zrt_ctx ctx = goto_bare_ctx(gctx->zcl);
	ZRT_rel_zcl(&ctx, &gctx->zclref);
	return nullptr;
}

}  // namespace

struct goto_domain *goto_find(domain_tree *dt, const struct goto_domain *key)
{
	auto it = dt->find(const_cast<struct goto_domain *>(key));
	return it == dt->end() ? nullptr : *it;
}

void goto_insert(domain_tree *dt, struct goto_domain *dom)
{
	ZAS_assert_text(dt->insert(dom).second, "(domain_tree_ZRB_INSERT(dt, dom)) == 0");
}

// The last release frees the domain, so a caller without another reference must not touch it
// afterwards. The lock belongs to the program and outlives the domain.
void goto_release(struct goto_domain *dom)
{
	ZAS_check_obj(dom, GOTO_DOMAIN_MAGIC);
	AssertLocked(dom->mtx);
	ZAS_assert(dom->refcnt > 0);
	if (--dom->refcnt == 0)
		free_domain(dom);
}

void free_domain(struct goto_domain *dom)
{
	ZAS_check_obj(dom, GOTO_DOMAIN_MAGIC);
	ZAS_assert(dom->refcnt == 0);
	struct goto_ctx *gctx = dom->gctx;
	const struct zrt_ctx ctx = goto_bare_ctx(gctx->zcl);
	// Reads the host and port, so it has to come before goto_config_free.
	goto_log(nullptr, "destroying %s://%s:%s", goto_scheme(&dom->cfg), dom->cfg.host,
		 dom->cfg.port);
	goto_config_free(&dom->cfg);
	free(const_cast<char *>(dom->v_dir.zcl_name));
	dom->v_dir.zcl_name = nullptr;
	ZAS_syscall_ok(pthread_cond_destroy(&dom->cond));
	dom->current_dir = nullptr;
	struct goto_dir *dir;
	while ((dir = TAILQ_FIRST(&dom->dir)) != nullptr)
		goto_retire_dir(&ctx, dom, dir);
	dom->magic = 0;
	delete dom;
}

void exp_put(struct goto_expbin *eb, struct goto_domain *dom)
{
	ZAS_check_obj(eb, GOTO_EXPBIN_MAGIC);
	uint32_t n = eb->num++;
	// Growing as soon as the array is full keeps a slot free for the next call: with a cap of 64,
	// the 64th entry goes to slot 63 and the cap becomes 128.
	if (eb->num == eb->cap)
		Resize(eb, eb->cap * 2);
	eb->dom[n] = dom;
	// Moves the entry up while it is due earlier than its parent: from slot 5 it is compared with
	// slot 2, then slot 0.
	while (n > 0) {
		const uint32_t parent = (n - 1) / 2;
		if (!(eb->dom[n]->tod < eb->dom[parent]->tod))
			break;
		Swap(eb, n, parent);
		n = parent;
	}
}

struct goto_domain *exp_pop(struct goto_expbin *eb)
{
	ZAS_check_obj(eb, GOTO_EXPBIN_MAGIC);
	ZAS_assert(eb->num > 0);
	struct goto_domain *top = eb->dom[0];
	// The last entry fills the root and sinks below earlier children. With a single entry the root
	// is copied onto itself, `num` becomes 0 and the loop ends at once.
	eb->dom[0] = eb->dom[--eb->num];
	uint32_t n = 0;
	for (;;) {
		uint32_t best = n;
		const uint32_t l = 2 * n + 1, r = 2 * n + 2;
		if (l < eb->num && eb->dom[l]->tod < eb->dom[best]->tod)
			best = l;
		if (r < eb->num && eb->dom[r]->tod < eb->dom[best]->tod)
			best = r;
		if (best == n)
			break;
		Swap(eb, n, best);
		n = best;
	}
	// Halving only below a quarter leaves room to grow again: at a cap of 256, 63 entries keep 128
	// slots.
	if (eb->num < eb->cap / 4 && eb->cap > GOTO_EXPBIN_MIN)
		Resize(eb, eb->cap / 2);
	return top;
}

// Takes over one reference from the caller. `tod` must be set before and stay unchanged while the
// domain is in the heap, which is not reordered later.
void goto_exp_arm(struct goto_ctx *gctx, struct goto_domain *dom)
{
	AssertLocked(&gctx->mtx);
	exp_put(&gctx->expbin, dom);
	// Only a new earliest domain shortens the dispatcher's sleep; otherwise its present deadline
	// still holds.
	if (gctx->expbin.dom[0] == dom)
		ZAS_syscall_ok(pthread_cond_signal(&gctx->mgr_cond));
}

void goto_exp_create(struct goto_ctx *gctx)
{
	ZAS_assert(!gctx->run.load() && !gctx->running);
	gctx->expbin.magic = GOTO_EXPBIN_MAGIC;
	gctx->expbin.num = 0;
	gctx->expbin.cap = 0;
	gctx->expbin.dom = nullptr;
	Resize(&gctx->expbin, GOTO_EXPBIN_MIN);
	ZAS_syscall_ok(pthread_cond_init(&gctx->mgr_cond, nullptr));
	ZAS_syscall_ok(pthread_cond_init(&gctx->wrk_cond, nullptr));
	TAILQ_INIT(&gctx->waitinglist);
}

void goto_exp_start(struct goto_ctx *gctx)
{
	ZAS_assert(!gctx->run.load());
	// `running` means a dispatcher still has to be joined, even after a stop. The old threads must
	// be gone before `run` is 1 again, or they would carry on beside the new ones.
	if (gctx->running)
		goto_exp_join(gctx);
	const struct zrt_ctx ctx = goto_bare_ctx(gctx->zcl);
	gctx->zclref = ZRT_ref_zcl(&ctx, "zmod goto");
	Lck_Lock(&gctx->mtx);
	// Set before the thread exists, or exp_mgr could read 0 and quit at once.
	gctx->run.store(1);
	Lck_Unlock(&gctx->mtx);
	ZAS_syscall_ok(pthread_create(&gctx->dispatcher, nullptr, exp_mgr, gctx));
	gctx->running = 1;
}

void goto_exp_stop(struct goto_ctx *gctx)
{
	ZAS_assert(gctx->running && gctx->run.load());
	// Clearing `run` under the lock means that a thread which has just read it as 1 is already
	// asleep when the wake-ups come, and cannot miss them.
	Lck_Lock(&gctx->mtx);
	gctx->run.store(0);
	ZAS_syscall_ok(pthread_cond_signal(&gctx->mgr_cond));
	// Tasks waiting for a first resolution re-check `run` and give up; a domain a worker
	// holds now is broadcast by that worker.
	for (uint32_t i = 0; i < gctx->expbin.num; i++)
		BroadcastDomain(gctx->expbin.dom[i]);
	struct goto_domain *dom;
	TAILQ_FOREACH(dom, &gctx->waitinglist, list)
	BroadcastDomain(dom);
	for (struct goto_domain *d : gctx->backends)
		BroadcastDomain(d);
	Lck_Unlock(&gctx->mtx);
}

// The caller must not hold the program lock, which the threads need in order to finish.
void goto_exp_join(struct goto_ctx *gctx)
{
	ZAS_assert(!gctx->run.load() && gctx->running);
	struct timespec deadline;
	// pthread_timedjoin_np takes an absolute time on the realtime clock.
	ZAS_syscall_ok(clock_gettime(CLOCK_REALTIME, &deadline));
	deadline.tv_sec += static_cast<time_t>(GOTO_JOIN_PATIENCE);
	int err = pthread_timedjoin_np(gctx->dispatcher, nullptr, &deadline);
	if (err == ETIMEDOUT) {
		// A worker sits in a slow lookup; it needs the program state, so wait on.
		ZSL(SLT_Error, 0, "libzmod_goto did not quit timely");
		err = pthread_join(gctx->dispatcher, nullptr);
	}
	ZAS_syscall_ok(err);
	gctx->running = 0;
}

void goto_exp_destroy(struct goto_ctx *gctx)
{
	AssertLocked(&gctx->mtx);
	ZAS_assert(!gctx->run.load() && !gctx->running);
	struct goto_domain *dom;
	while ((dom = TAILQ_FIRST(&gctx->waitinglist)) != nullptr) {
		TAILQ_REMOVE(&gctx->waitinglist, dom, list);
		goto_release(dom);
	}
	while (gctx->expbin.num > 0)
		goto_release(exp_pop(&gctx->expbin));
	while (!gctx->backends.empty()) {
		dom = *gctx->backends.begin();
		gctx->backends.erase(gctx->backends.begin());
		// The schedule's references went above and tasks must have ended by now, so only the
		// tree's reference may be left.
		ZAS_assert_text(dom->refcnt == 1, "dom->refcnt == 1");
		goto_release(dom);
	}
	free(gctx->expbin.dom);
	gctx->expbin.dom = nullptr;
	gctx->expbin.magic = 0;
	ZAS_syscall_ok(pthread_cond_destroy(&gctx->mgr_cond));
	ZAS_syscall_ok(pthread_cond_destroy(&gctx->wrk_cond));
}
