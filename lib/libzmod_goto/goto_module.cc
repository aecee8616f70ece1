// The module's entry points: program lifecycle, the dns_director object and the
// dns_backend() function, each handing ZCL the director of one domain.
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "goto.h"
#include "zeltrop/zas.h"
#include "zmod_goto_if.h"

namespace {

// Counts the loaded programs: the lock class is made at the first load and destroyed at the last
// discard. It has no lock of its own, as zmod_event insists on the CLI thread.
uint32_t loadcnt;
struct zsc_seg *seg_goto;
struct ZSC_lck *lck_goto;

char *CopyOrNull(const char *s)
{
	if (s == nullptr)
		return nullptr;
	char *c = strdup(s);
	ZAS_check_nonzero(c);
	return c;
}

struct goto_ctx *ProgramState(struct zmod_priv *priv)
{
	ZAS_check_nonzero(priv);
	auto *gctx = static_cast<struct goto_ctx *>(priv->priv);
	ZAS_check_obj(gctx, GOTO_CTX_MAGIC);
	return gctx;
}

// The domain fields every entry point fills alike from the ZCL arguments (the
// constructor's and the function's records have the same fields).
template <typename Args>
void InitKey(ZRT_CTX ctx, struct goto_domain *dom, struct goto_ctx *gctx, const Args *a)
{
	// Expects a zeroed domain: a probe or ACL that was not given simply stays null.
	dom->magic = GOTO_DOMAIN_MAGIC;
	dom->mtx = &gctx->mtx;
	dom->run = &gctx->run;
	dom->gctx = gctx;
	dom->ttl = a->ttl;
	TAILQ_INIT(&dom->dir);
	struct goto_config *cfg = &dom->cfg;
	cfg->af = a->ip_version == zmod_enum_ipv4   ? AF_INET
		  : a->ip_version == zmod_enum_ipv6 ? AF_INET6
						    : AF_UNSPEC;
	// The SNI and peer flags are inverted, set when the feature is turned off. With ssl and
	// ssl_sni true and both verify arguments false, the result is GOTO_TLS |
	// GOTO_TLS_NO_VERIFY_PEER.
	cfg->https = (a->ssl ? GOTO_TLS : 0u) | (a->ssl_sni ? 0u : GOTO_TLS_NO_SNI) |
		     (a->ssl_verify_peer ? 0u : GOTO_TLS_NO_VERIFY_PEER) |
		     (a->ssl_verify_host ? GOTO_TLS_VERIFY_HOST : 0u);
	cfg->connect_timeout = a->connect_timeout;
	cfg->first_byte_timeout = a->first_byte_timeout;
	cfg->between_bytes_timeout = a->between_bytes_timeout;
	cfg->last_byte_timeout = a->last_byte_timeout;
	cfg->max_connections = static_cast<uint32_t>(a->max_connections);
	if (a->valid_probe && a->probe != nullptr) {
		ZAS_check_obj(a->probe, ZRT_BACKEND_PROBE_MAGIC);
		cfg->probe = a->probe;
	}
	if (a->valid_acl && a->acl != nullptr) {
		ZAS_check_obj(a->acl, ZRT_ACL_MAGIC);
		cfg->acl = a->acl;
	}
	cfg->ttl_config = a->ttl;
	cfg->ttl_rule = a->ttl_rule;
	cfg->ignore_update = a->ignore_update;
	cfg->port_rule = a->port_rule;
	// These strings are copied, while the probe, ACL and rule names above are kept as plain
	// pointers.
	cfg->certificate = CopyOrNull(a->certificate);
	cfg->extra_string = CopyOrNull(a->extra_string);
	goto_log(ctx, "parsing (%s)", a->s != nullptr ? a->s : "(null)");
}

// Parses the host string; a negative TTL is refused with it, and so is one that is no
// number: its refresh would be due at once, every time, and a worker would resolve the
// name without pause.
bool ParseKey(ZRT_CTX ctx, struct goto_domain *dom, const char *s, const char *port,
	      const char *host_header)
{
	// Written as a negated >= because a comparison with NaN is false; a test for < 0 would let NaN
	// through.
	if (!(dom->cfg.ttl_config >= 0) || key_init_backend(&dom->cfg, s, port, host_header) != 0) {
		ZRT_fail(ctx, "parsing failed");
		return false;
	}
	// The rule is compared by address, not by text, so `ttl_rule` has to hold one of the module's
	// enum pointers.
	if (dom->cfg.ttl_config == 0 && dom->cfg.ttl_rule != zmod_enum_force) {
		goto_log(ctx, "%s",
			 "TTL = 0 with a TTL_Rule other than force reverts to a TTL_Rule of force");
		dom->cfg.ttl_rule = zmod_enum_force;
	}
	return true;
}

// Runs as the `free` callback of a task's slot and gives back each reference that AddTaskReference
// recorded. It takes the program lock itself, so it must not be called with that lock held.
void release_domain_withlock(void *p)
{
	auto *refs = static_cast<struct domrefs *>(p);
	ZAS_check_obj(refs, GOTO_DOMREFS_MAGIC);
	if (refs->len > 0) {
		// Every domain of a program shares the program lock.
		struct lock *mtx = refs->doms[0]->mtx;
		Lck_Lock(mtx);
		for (int i = 0; i < refs->len; i++)
			goto_release(refs->doms[i]);
		Lck_Unlock(mtx);
	}
	refs->magic = 0;
	free(refs->doms);
	free(refs);
}

// Records a reference the caller has already counted. A domain used several times by one task is
// listed once per call, and each listing is released separately.
void AddTaskReference(struct zmod_priv *slot, struct goto_domain *dom)
{
	ZAS_check_nonzero(slot);
	auto *refs = static_cast<struct domrefs *>(slot->priv);
	if (refs == nullptr) {
		refs = static_cast<struct domrefs *>(calloc(1, sizeof(struct domrefs)));
		ZAS_check_nonzero(refs);
		refs->magic = GOTO_DOMREFS_MAGIC;
		refs->cap = 8;
		refs->doms = static_cast<struct goto_domain **>(calloc(8, sizeof *refs->doms));
		ZAS_check_nonzero(refs->doms);
		slot->priv = refs;
	}
	ZAS_check_obj(refs, GOTO_DOMREFS_MAGIC);
	// Doubles a full array: the ninth reference of a task takes it from 8 slots to 16.
	if (refs->len == refs->cap) {
		refs->cap *= 2;
		void *p = realloc(refs->doms, sizeof *refs->doms * static_cast<size_t>(refs->cap));
		ZAS_check_nonzero(p);
		refs->doms = static_cast<struct goto_domain **>(p);
	}
	refs->doms[refs->len++] = dom;
	slot->free = release_domain_withlock;
}

void Discard(struct goto_ctx *gctx)
{
	// Going cold leaves the dispatcher unjoined, so it is joined here, before the lock is taken. A
	// program that was never warm has none.
	if (gctx->running)
		goto_exp_join(gctx);
	// The threads are gone by now, but goto_release asserts that the lock is owned.
	Lck_Lock(&gctx->mtx);
	goto_exp_destroy(gctx);
	Lck_Unlock(&gctx->mtx);
	const struct zrt_ctx ctx = goto_bare_ctx(gctx->zcl);
	struct goto_cluster *cl;
	while ((cl = TAILQ_FIRST(&gctx->cls)) != nullptr) {
		ZAS_check_obj(cl, GOTO_CLUSTER_MAGIC);
		TAILQ_REMOVE(&gctx->cls, cl, list);
		ZRT_ZSM_Cluster_Destroy(&ctx, &cl->vc);
		cl->magic = 0;
		free(cl);
	}
	// Gives back the reference taken at load; the cache lives on while other programs hold theirs.
	dns_srv_cache_free();
	Lck_Delete(&gctx->mtx);
}

}  // namespace

// The director is embedded in the domain and its `priv` points back to it, so a domain must not be
// copied or moved once this has run.
void init_dom(struct goto_domain *dom, const char *name)
{
	memset(&dom->v_dir, 0, sizeof dom->v_dir);
	dom->v_dir.magic = DIRECTOR_MAGIC;
	dom->v_dir.name = "goto";
	dom->v_dir.zcl_name = CopyOrNull(name);
	ZAS_check_nonzero(dom->v_dir.zcl_name);
	dom->v_dir.healthy = find_healthy;
	dom->v_dir.resolve = resolve_backend;
	dom->v_dir.priv = dom;
	dom->v_dir.admin_health = ZDI_AH_HEALTHY;
	// Makes a first pick wait for the resolution instead of finding an empty list.
	dom->state = RESOLVING;
	dom->current_dir = nullptr;
	ZAS_syscall_ok(pthread_cond_init(&dom->cond, nullptr));
}

int zmod_event(ZRT_CTX ctx, struct zmod_priv *priv, enum zcl_event_e event)
{
	ZAS_assert(IS_CLI());
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	ZAS_check_nonzero(priv);
	switch (event) {
	case ZCL_EVENT_LOAD: {
		ZAS_assert(priv->priv == nullptr);
		// The class has to exist before Lck__New makes this program's lock from it.
		if (loadcnt++ == 0)
			lck_goto = Lck_CreateClass(&seg_goto, "goto.director");
		auto *gctx = new goto_ctx();
		gctx->magic = GOTO_CTX_MAGIC;
		dns_srv_cache_init();
		gctx->dns_order = update_nsswitch_config();
		priv->priv = gctx;
		gctx->zcl = ctx->zcl;
		Lck__New(&gctx->mtx, lck_goto, "lck_goto");
		TAILQ_INIT(&gctx->cls);
		goto_exp_create(gctx);
		break;
	}
	case ZCL_EVENT_WARM: goto_exp_start(ProgramState(priv)); break;
	case ZCL_EVENT_COLD: goto_exp_stop(ProgramState(priv)); break;
	case ZCL_EVENT_DISCARD: {
		ZAS_assert(loadcnt > 0);
		struct goto_ctx *gctx = ProgramState(priv);
		Discard(gctx);
		// Comes after Discard, which deletes the program's lock of this class.
		if (--loadcnt == 0)
			Lck_DestroyClass(&seg_goto);
		gctx->magic = 0;
		delete gctx;
		priv->priv = nullptr;
		break;
	}
	}
	return 0;
}

void zmod_dns_director__init(ZRT_CTX ctx, struct zmod_goto_dns_director **objp,
			     const char *zcl_name, struct zmod_dns_director__init_arg *args)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	ZAS_check_nonzero(objp);
	ZAS_assert(*objp == nullptr);
	ZAS_check_nonzero(zcl_name);
	ZAS_check_nonzero(args);
	struct goto_ctx *gctx = ProgramState(args->priv_zcl);
	auto *dom = new goto_domain();
	InitKey(ctx, dom, gctx, args);
	// Keeps the workers from dropping the domain when no request has used it between refreshes.
	dom->permanent = 1;
	const bool parsed = ParseKey(ctx, dom, args->s, args->port, args->host_header);
	init_dom(dom, zcl_name);
	// This reference is the object's own, released by the fini function. A domain that did not
	// parse keeps just this one and is never scheduled.
	dom->refcnt = 1;
	if (parsed) {
		Lck_Lock(&gctx->mtx);
		// The schedule's reference. With a TTL of 0 it goes after the one applied refresh, and the
		// count falls from 2 back to 1.
		dom->refcnt++;
		goto_exp_arm(gctx, dom);
		Lck_Unlock(&gctx->mtx);
	}
	*objp = reinterpret_cast<struct zmod_goto_dns_director *>(dom);
}

void zmod_dns_director__fini(struct zmod_goto_dns_director **objp)
{
	ZAS_check_nonzero(objp);
	auto *dom = reinterpret_cast<struct goto_domain *>(*objp);
	*objp = nullptr;
	if (dom == nullptr)
		return;
	ZAS_check_obj(dom, GOTO_DOMAIN_MAGIC);
	// Read out first, as the release may free the domain while the lock still has to be unlocked.
	struct lock *mtx = dom->mtx;
	Lck_Lock(mtx);
	goto_release(dom);
	Lck_Unlock(mtx);
}

// Does not wait for an address: that happens in the director's own operations, when a backend is
// picked or its health is asked.
ZCL_BACKEND zmod_dns_director_backend(ZRT_CTX ctx, struct zmod_goto_dns_director *obj)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	auto *dom = reinterpret_cast<struct goto_domain *>(obj);
	ZAS_check_obj(dom, GOTO_DOMAIN_MAGIC);
	return &dom->v_dir;
}

ZCL_BACKEND zmod_dns_backend(ZRT_CTX ctx, struct zmod_dns_backend_arg *args)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	ZAS_check_nonzero(args);
	if ((ctx->method & (ZCL_MET_TASK_B | ZCL_MET_PIPE | ZCL_MET_CONNECT)) == 0) {
		ZRT_fail(ctx, "Error: goto.dns_backend() can only be called from "
			      "zcl_backend_*, zcl_pipe, or zcl_connect");
		return nullptr;
	}
	struct goto_ctx *gctx = ProgramState(args->priv_zcl);
	// The key owns copied strings, so each path below either frees its config or hands it to a new
	// domain.
	struct goto_domain key {};
	InitKey(ctx, &key, gctx, args);
	if (!ParseKey(ctx, &key, args->s, args->port, args->host_header)) {
		goto_config_free(&key.cfg);
		return nullptr;
	}
	goto_log(ctx, "looking for host=%s, port=%s, https=%s", key.cfg.host, key.cfg.port,
		 key.cfg.https != 0 ? "true" : "false");

	// Search and insert share one lock hold; otherwise two tasks could both miss the same key, and
	// the second goto_insert would end the process.
	Lck_Lock(&gctx->mtx);
	struct goto_domain *dom = goto_find(&gctx->backends, &key);
	if (dom != nullptr) {
		goto_config_free(&key.cfg);
	} else {
		dom = new goto_domain();
		*dom = key;
		// An empty tail queue head points to itself, so the head copied from `key` would still
		// point into this stack frame.
		TAILQ_INIT(&dom->dir);
		char *name = nullptr;
		ZAS_assert_text(asprintf(&name, "goto.(%s://%s:%s)", goto_scheme(&dom->cfg),
					 dom->cfg.host, dom->cfg.port) >= 0,
				"asprintf");
		init_dom(dom, name);
		free(name);
		// Counts the schedule's reference. With the tree's and the task's below, a new cached
		// domain ends up at 3 and a transient one at 2.
		dom->refcnt = 1;
		goto_exp_arm(gctx, dom);
		// A transient domain is not put in the tree, so later calls cannot find it, and it is
		// freed once its refresh and its task are both done.
		if (dom->cfg.ttl_config == 0) {
			goto_log(ctx, "%s", "no entry, creating a transient one");
		} else {
			goto_log(ctx, "%s", "no entry, creating a cached one");
			dom->refcnt++;
			goto_insert(&gctx->backends, dom);
		}
	}
	dom->used = 1;
	// Taken before the unlock, or a worker could free the domain while its director is being
	// returned. The pointer stays valid until the task's slot is freed.
	dom->refcnt++;
	AddTaskReference(args->priv_task, dom);
	Lck_Unlock(&gctx->mtx);
	return &dom->v_dir;
}
