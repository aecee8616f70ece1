// The library context, program records, groups, their configuration and subscriptions.
// Lock order: the global mutex, then the context lock "adns_lck".
#include <arpa/inet.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "adns_ctx.h"
#include "host/params.h"
#include "host/zcl.h"
#include "host/zrt.h"
#include "host/zsl.h"
#include "zeltrop/zas.h"
#include "zeltrop/ztim.h"

namespace {

// Guards the load count and the context pointer below. A caller that finds the context takes its
// lock before letting go of this mutex, so the last DISCARD, which needs both, cannot free the
// context in between.
pthread_mutex_t adns_global_mtx = PTHREAD_MUTEX_INITIALIZER;
// LOAD events not yet matched by a DISCARD, summed over all programs: the first LOAD creates the
// context, the DISCARD that brings this back to 0 deletes it. Two programs loaded once each give
// 2.
uint32_t adns_global_load_count;
struct adns_ctx *adns_global_ctx;
struct zsc_seg *adns_seg;

// Seconds that DISCARD pauses, with the context lock held, when the DBG_LIBASYNCDNS_DISCARD debug
// bit is set.
constexpr double kDiscardDebugSleep = 3.0;

void GlobalLock()
{
	ZAS_assert_text(pthread_mutex_lock(&adns_global_mtx) == 0,
			"pthread_mutex_lock(&adns_global_mtx) failed");
}

void GlobalUnlock()
{
	ZAS_assert_text(pthread_mutex_unlock(&adns_global_mtx) == 0,
			"pthread_mutex_unlock(&adns_global_mtx) failed");
}

void CheckZcl(const struct zcl *zcl)
{
	ZAS_check_obj(zcl, ZCL_MAGIC);
}

// Finds the context, taking its lock, and the program's record (which may be absent).
// ADNS_ERR_NOTLOADED without any lock.
enum adns_err ZclGetLocked(struct zcl *zcl, struct adns_ctx **ctxp, struct adns_zcl **azclp)
{
	CheckZcl(zcl);
	GlobalLock();
	struct adns_ctx *ctx = adns_global_ctx;
	if (adns_global_load_count == 0 || ctx == nullptr) {
		GlobalUnlock();
		return ADNS_ERR_NOTLOADED;
	}
	// Taken before the global mutex is released. In the opposite order the last DISCARD could
	// delete the context between the two calls.
	Lck_Lock(&ctx->mtx);
	GlobalUnlock();
	auto it = ctx->zcl_tree.find(zcl);
	*ctxp = ctx;
	*azclp = it == ctx->zcl_tree.end() ? nullptr : it->second;
	if (*azclp != nullptr)
		ZAS_check_obj(*azclp, ADNS_ZCL_MAGIC);
	return ADNS_ERR_NONE;
}

// As ZclGetLocked, then the group by name; ADNS_ERR_NOZCL after releasing the lock when
// the program has no record; otherwise the lock is held and the group may be absent.
enum adns_err TagGetLocked(const char *tag, struct zcl *zcl, struct adns_ctx **ctxp,
			   struct adns_zcl **azclp, struct adns_tag **tagp)
{
	ZAS_check_nonzero(tag);
	enum adns_err err = ZclGetLocked(zcl, ctxp, azclp);
	if (err != ADNS_ERR_NONE)
		return err;
	if (*azclp == nullptr) {
		Lck_Unlock(&(*ctxp)->mtx);
		return ADNS_ERR_NOZCL;
	}
	// The program's groups are keyed by name, so two programs may each have a group of the same
	// name without sharing it.
	auto it = (*azclp)->tag_tree.find(tag);
	*tagp = it == (*azclp)->tag_tree.end() ? nullptr : it->second;
	if (*tagp != nullptr)
		ZAS_check_obj(*tagp, ADNS_TAG_MAGIC);
	return ADNS_ERR_NONE;
}

// Events arrive with no request context, but taking and releasing a program reference needs one.
// This builds a zeroed context holding just the magic and the program, and it lives only for that
// call.
struct zrt_ctx BareContext(struct zcl *zcl)
{
	struct zrt_ctx local;
	memset(&local, 0, sizeof local);
	local.magic = ZRT_CTX_MAGIC;
	local.zcl = zcl;
	return local;
}

// Runs once the record has neither groups nor loads. Whichever goes last calls it: EventDiscard
// when no group is left, or adns_tag_rel_locked when the last group outlives the last DISCARD.
void FreeZcl(struct adns_zcl *azcl)
{
	ZAS_assert_text(azcl->tag_tree.empty(), "a program record is freed without groups");
	azcl->magic = 0;
	delete azcl;
}

void CheckRules(const struct adns_rules *rules)
{
	ZAS_check_obj(rules, ADNS_RULES_MAGIC);
}

// A group's own rule set holds every rule, never AUTO name-service order.
void CheckGroupRules(const struct adns_rules &r)
{
	ZAS_assert_text(r.ipv > ADNS_IPV__NONE && r.ipv < ADNS_IPV__LAST, "group ipv rule");
	ZAS_assert_text(r.ttl > ADNS_TTL__NONE && r.ttl < ADNS_TTL__LAST, "group ttl rule");
	ZAS_assert_text(r.port > ADNS_PORT__NONE && r.port < ADNS_PORT__LAST, "group port rule");
	ZAS_assert_text(r.mode > ADNS_MODE__NONE && r.mode < ADNS_MODE__LAST, "group mode rule");
	ZAS_assert_text(r.update > ADNS_UPDATE__NONE && r.update < ADNS_UPDATE__LAST,
			"group update rule");
	ZAS_assert_text(r.nsswitch > ADNS_NSSWITCH_AUTO && r.nsswitch < ADNS_NSSWITCH__LAST,
			"group nsswitch rule");
	ZAS_assert_text(r.hash > ADNS_HASH__NONE && r.hash < ADNS_HASH__LAST, "group hash rule");
}

// Copies just the rules that are set; a rule left at its NONE value keeps what `into` had. AUTO
// name-service order counts as set, so a caller merging into a group must replace it afterwards,
// before CheckGroupRules.
void MergeRules(struct adns_rules *into, const struct adns_rules *given)
{
	CheckRules(given);
	if (given->ipv != ADNS_IPV__NONE)
		into->ipv = given->ipv;
	if (given->ttl != ADNS_TTL__NONE)
		into->ttl = given->ttl;
	if (given->port != ADNS_PORT__NONE)
		into->port = given->port;
	if (given->mode != ADNS_MODE__NONE)
		into->mode = given->mode;
	if (given->update != ADNS_UPDATE__NONE)
		into->update = given->update;
	if (given->nsswitch != ADNS_NSSWITCH__NONE)
		into->nsswitch = given->nsswitch;
	if (given->hash != ADNS_HASH__NONE)
		into->hash = given->hash;
}

// A part counts as given when its own magic is set, so a zeroed backend or probe leaves the
// earlier one in place. The host text is not merged here; ADNS_config points it at the group's own
// copy.
void MergeHints(struct endpoint_hints *into, const struct endpoint_hints *given)
{
	ZAS_check_obj(given, ENDPOINT_HINTS_MAGIC);
	if (given->backend.magic == BACKEND_MAGIC)
		into->backend = given->backend;
	if (given->probe.magic == ZRT_BACKEND_PROBE_MAGIC)
		into->probe = given->probe;
}

// Service and TTL as both configuration calls take them; on failure the code to return.
enum adns_err ApplyService(const char *service, uint16_t *port)
{
	// No service means keep the current port. Port 0 is the failure result of port_from_service,
	// and `*port` is then left as it was.
	if (service == nullptr)
		return ADNS_ERR_NONE;
	const uint16_t p = port_from_service(service);
	if (p == 0)
		return ADNS_ERR_BADPORT;
	*port = p;
	return ADNS_ERR_NONE;
}

enum adns_err ApplyTtl(double ttl, double *into)
{
	// 0 means keep the current TTL.
	if (ttl == 0)
		return ADNS_ERR_NONE;
	// Written as a negation so that NaN, which fails every comparison, is refused too. 0.5 and -1
	// give ADNS_ERR_BADTTL, 1 is the smallest TTL accepted.
	if (!(ttl >= 1))
		return ADNS_ERR_BADTTL;
	*into = ttl;
	return ADNS_ERR_NONE;
}

void EventLoad(struct zcl *zcl)
{
	GlobalLock();
	// The first LOAD of any program builds the shared context under the global mutex, so two
	// programs loading at once cannot each make one.
	if (adns_global_load_count == 0) {
		ZAS_assert_text(adns_global_ctx == nullptr, "(adns_global_ctx) == 0");
		(void)dns_srv_cache_init();
		auto *ctx = new struct adns_ctx;
		ctx->magic = ADNS_CTX_MAGIC;
		ctx->run_count = 0;
		ctx->running = 0;
		ctx->mtx.priv = nullptr;
		struct ZSC_lck *cls = Lck_CreateClass(&adns_seg, "libasyncdns");
		Lck__New(&ctx->mtx, cls, "adns_lck");
		ctx->nsswitch_rule = update_nsswitch_config();
		TAILQ_INIT(&ctx->tag_queue);
		ctx->expbin = nullptr;
		adns_exp_create(ctx);
		adns_global_ctx = ctx;
		ZSL(SLT_ADNS, 0, "libasyncdns: Loaded");
	}
	// Counted before the mutex is released: this load's share keeps the context alive while the
	// code below uses it without the global mutex.
	adns_global_load_count++;
	struct adns_ctx *ctx = adns_global_ctx;
	GlobalUnlock();

	Lck_Lock(&ctx->mtx);
	// A reference to the map slot: a program seen for the first time gets a null entry, and the
	// assignment below fills it in place. Later LOADs of the same program find the record and only
	// raise its load count.
	struct adns_zcl *&azcl = ctx->zcl_tree[zcl];
	if (azcl == nullptr) {
		azcl = new struct adns_zcl;
		azcl->magic = ADNS_ZCL_MAGIC;
		azcl->zcl = zcl;
		azcl->zclref = nullptr;
		azcl->load_count = 0;
		azcl->warm_count = 0;
		azcl->busy = 0;
		// Defaults a new group copies until ADNS_config_default changes them: port 80 in network
		// byte order and a TTL of 10 seconds. Groups that already exist keep their own values.
		azcl->default_port = htons(80);
		azcl->default_ttl = 10;
		// AUTO name-service order is allowed here but not in a group; ADNS_tag replaces it with
		// the order the context read at its creation.
		azcl->default_rules = {ADNS_RULES_MAGIC,   ADNS_IPV_AUTO,
				       ADNS_TTL_ABIDE,     ADNS_PORT_ABIDE,
				       ADNS_MODE_AUTO,     ADNS_UPDATE_IGNORE_ERROR,
				       ADNS_NSSWITCH_AUTO, ADNS_HASH_SOCKET};
		// Zeroed parts carry no magic, which MergeHints and readers of the hints can tell from
		// parts that were given.
		memset(&azcl->default_hints, 0, sizeof azcl->default_hints);
		azcl->default_hints.magic = ENDPOINT_HINTS_MAGIC;
	}
	azcl->load_count++;
	Lck_Unlock(&ctx->mtx);
}

// WARM, COLD and DISCARD come for a program the library has loaded: with the context
// lock held, the program's record.
struct adns_zcl *LoadedZclLocked(struct zcl *zcl, struct adns_ctx **ctxp, const char *event)
{
	struct adns_zcl *azcl;
	// The call inside the assertion is what takes the context lock; the caller must release it.
	ZAS_assert_text(ZclGetLocked(zcl, ctxp, &azcl) == ADNS_ERR_NONE, event);
	ZAS_check_obj(azcl, ADNS_ZCL_MAGIC);
	return azcl;
}

void EventWarm(struct zcl *zcl)
{
	struct adns_ctx *ctx;
	struct adns_zcl *azcl = LoadedZclLocked(zcl, &ctx, "WARM while libasyncdns is loaded");
	// Two counts are kept: run_count over all programs decides when the workers start, warm_count
	// per program decides when it takes its reference. If A is warm and B warms, run_count becomes
	// 2 and B's warm_count 1, so B takes a reference but starts nothing.
	const uint32_t run = ++ctx->run_count;
	if (++azcl->warm_count == 1) {
		struct zrt_ctx local = BareContext(zcl);
		// The reference is held while the program is warm; the COLD that brings warm_count back to
		// 0 releases it.
		azcl->zclref = ZRT_ref_zcl(&local, "libasyncdns");
		// Groups may have been configured or subscribed to while the program was cold, so they are
		// armed now.
		for (auto &[name, tag] : azcl->tag_tree)
			adns_exp_arm_locked(ctx, tag);
	}
	if (run == 1) {
		adns_exp_start_locked(ctx);
		ZSL(SLT_ADNS, 0, "libasyncdns: Warmed");
	}
	Lck_Unlock(&ctx->mtx);
}

void EventCold(struct zcl *zcl)
{
	struct adns_ctx *ctx;
	struct adns_zcl *azcl = LoadedZclLocked(zcl, &ctx, "COLD while libasyncdns is loaded");
	ZAS_assert_text(ctx->run_count > 0, "(ctx->run_count) > 0");
	ZAS_assert_text(azcl->warm_count > 0, "(adns_zcl->warm_count) > 0");
	// The workers are joined before the program's reference is released below. While another
	// program is still warm they keep running and this step is skipped.
	if (--ctx->run_count == 0) {
		adns_exp_join_locked(ctx);
		ZSL(SLT_ADNS, 0, "libasyncdns: Cooled");
	}
	if (--azcl->warm_count == 0) {
		struct zrt_ctx local = BareContext(zcl);
		ZRT_rel_zcl(&local, &azcl->zclref);
	}
	Lck_Unlock(&ctx->mtx);
}

void EventDiscard(struct zcl *zcl)
{
	struct adns_ctx *ctx;
	struct adns_zcl *azcl = LoadedZclLocked(zcl, &ctx, "DISCARD while libasyncdns is loaded");
	// The host frees the program after its last DISCARD: a worker still resolving one of
	// its groups (another program keeps the workers running) must first be done with it.
	// The record stays loaded meanwhile, so a worker's release cannot free it.
	if (azcl->load_count == 1)
		while (azcl->busy > 0)
			(void)Lck_CondWait(&ctx->idle_cond, &ctx->mtx, 0);
	// After the last load the program can no longer be looked up. If a reference still holds one
	// of its groups, the record stays allocated until adns_tag_rel_locked drops the last group.
	if (--azcl->load_count == 0) {
		ctx->zcl_tree.erase(zcl);
		if (azcl->tag_tree.empty())
			FreeZcl(azcl);
	}
	ZAS_check_nonzero(cache_param);
	if (PARAM_DEBUG_BIT(cache_param, DBG_LIBASYNCDNS_DISCARD))
		ZTIM_sleep(kDiscardDebugSleep);
	// Lock order puts the global mutex first, so the context lock is given up and both are taken
	// again. The context survives the gap because this program's share of the global load count is
	// not yet returned.
	Lck_Unlock(&ctx->mtx);
	GlobalLock();
	Lck_Lock(&ctx->mtx);
	if (--adns_global_load_count == 0) {
		ZAS_assert_text(ctx->run_count == 0 && ctx->running == 0,
				"libasyncdns is discarded cold");
		adns_exp_destroy_locked(ctx);
		// From here the context can be torn down without its own lock: lookups reach it through
		// the global mutex, which stays held until the pointer is null.
		Lck_Unlock(&ctx->mtx);
		Lck_Delete(&ctx->mtx);
		Lck_DestroyClass(&adns_seg);
		ZAS_assert_text(ctx->zcl_tree.empty(), "(ctx->zcl_tree) empty");
		ZAS_assert_text(pthread_cond_destroy(&ctx->mgr_cond) == 0,
				"pthread_cond_destroy(&ctx->mgr_cond) failed");
		ZAS_assert_text(pthread_cond_destroy(&ctx->wrk_cond) == 0,
				"pthread_cond_destroy(&ctx->wrk_cond) failed");
		ZAS_assert_text(pthread_cond_destroy(&ctx->idle_cond) == 0,
				"pthread_cond_destroy(&ctx->idle_cond) failed");
		ctx->magic = 0;
		delete ctx;
		adns_global_ctx = nullptr;
		dns_srv_cache_free();
		ZSL(SLT_ADNS, 0, "libasyncdns: Discarded");
	} else {
		Lck_Unlock(&ctx->mtx);
	}
	GlobalUnlock();
}

}  // namespace

// Called with the context lock held. Each ADNS_tag, each subscription and each waiting
// ADNS_refresh holds one reference.
void adns_tag_ref_locked(struct adns_ctx *ctx, struct adns_tag *tag)
{
	ZAS_check_obj(ctx, ADNS_CTX_MAGIC);
	ZAS_check_obj(tag, ADNS_TAG_MAGIC);
	tag->refcount++;
}

// Drops one reference with the context lock held. While others remain, `*tagp` is put back and the
// group stays usable; after the last one the group is freed and `*tagp` is null, so a caller can
// tell by the pointer.
void adns_tag_rel_locked(struct adns_ctx *ctx, struct adns_tag **tagp)
{
	ZAS_check_obj(ctx, ADNS_CTX_MAGIC);
	ZAS_check_nonzero(tagp);
	struct adns_tag *tag = *tagp;
	*tagp = nullptr;
	ZAS_check_obj(tag, ADNS_TAG_MAGIC);
	ZAS_assert_text(tag->refcount > 0, "(tag->refcount) > 0");
	if (--tag->refcount > 0) {
		*tagp = tag;
		return;
	}
	ZAS_assert_text(!tag->armed && !tag->enqueued, "a released group is in no queue");
	ZAS_assert_text(TAILQ_EMPTY(&tag->subscribers), "a released group has no subscribers");
	struct adns_zcl *azcl = tag->adns_zcl;
	// The lookup reads the group's name, so it must come before that text is freed below.
	azcl->tag_tree.erase(tag->tag);
	// The program has had its last DISCARD and this was its last group, so EventDiscard left the
	// record for this call to free.
	if (azcl->tag_tree.empty() && azcl->load_count == 0)
		FreeZcl(azcl);
	while (struct endpoint_info *info = TAILQ_FIRST(&tag->info_list.head)) {
		TAILQ_REMOVE(&tag->info_list.head, info, list);
		endpoint_info_free(&info);
	}
	free(tag->tag);
	free(tag->host);
	ZAS_assert_text(pthread_cond_destroy(&tag->update_cond) == 0,
			"pthread_cond_destroy(&tag->update_cond) failed");
	tag->magic = 0;
	free(tag);
}

// Decides whether a group may be resolved now: the library and its program are warm, host and port
// are set, and someone subscribes. Otherwise a pending refresh is cancelled, its waiters are woken
// and `*tagp` becomes null. No reference is dropped in either case, and a null group simply gives
// 0.
int adns_tag_checkpoint(struct adns_ctx *ctx, struct adns_tag **tagp)
{
	struct adns_tag *tag = *tagp;
	if (tag == nullptr)
		return 0;
	ZAS_check_obj(tag, ADNS_TAG_MAGIC);
	if (ctx->run_count > 0 && tag->adns_zcl->warm_count > 0 && tag->host != nullptr &&
	    tag->port != 0 && !TAILQ_EMPTY(&tag->subscribers))
		return 1;
	if (tag->refresh_layer != ADNS_REFRESH__NONE) {
		tag->refresh_layer = ADNS_REFRESH__NONE;
		ZAS_syscall_ok(pthread_cond_broadcast(&tag->update_cond));
	}
	*tagp = nullptr;
	return 0;
}

// Clears pending refreshes in every loaded program and wakes the threads blocked in ADNS_refresh,
// which would otherwise wait for an update that is not coming. Call with the context lock held.
void adns_cancel_refreshes_locked(struct adns_ctx *ctx)
{
	for (auto &[zcl, azcl] : ctx->zcl_tree)
		for (auto &[name, tag] : azcl->tag_tree)
			if (tag->refresh_layer != ADNS_REFRESH__NONE) {
				tag->refresh_layer = ADNS_REFRESH__NONE;
				ZAS_syscall_ok(pthread_cond_broadcast(&tag->update_cond));
			}
}

extern "C" {

void ADNS_event(struct zcl *zcl, enum zcl_event_e event)
{
	CheckZcl(zcl);
	switch (event) {
	case ZCL_EVENT_LOAD: EventLoad(zcl); break;
	case ZCL_EVENT_WARM: EventWarm(zcl); break;
	case ZCL_EVENT_COLD: EventCold(zcl); break;
	case ZCL_EVENT_DISCARD: EventDiscard(zcl); break;
	default: break;
	}
}

enum adns_err ADNS_config_default(struct zcl *zcl, const char *service, double ttl,
				  const struct adns_rules *rules,
				  const struct endpoint_hints *hints)
{
	struct adns_ctx *ctx;
	struct adns_zcl *azcl;
	enum adns_err err = ZclGetLocked(zcl, &ctx, &azcl);
	if (err != ADNS_ERR_NONE)
		return err;
	// From here the lock is held, so errors are collected in `err` and pass through the single
	// unlock at the end. The steps stop at the first error, but those already done stay: a good
	// service with a bad TTL still changes the default port.
	if (azcl == nullptr)
		err = ADNS_ERR_NOZCL;
	if (err == ADNS_ERR_NONE)
		err = ApplyService(service, &azcl->default_port);
	if (err == ADNS_ERR_NONE)
		err = ApplyTtl(ttl, &azcl->default_ttl);
	if (err == ADNS_ERR_NONE && rules != nullptr)
		MergeRules(&azcl->default_rules, rules);
	if (err == ADNS_ERR_NONE && hints != nullptr)
		MergeHints(&azcl->default_hints, hints);
	Lck_Unlock(&ctx->mtx);
	return err;
}

enum adns_err ADNS_tag(const char *name, struct zcl *zcl)
{
	struct adns_ctx *ctx;
	struct adns_zcl *azcl;
	struct adns_tag *tag;
	enum adns_err err = TagGetLocked(name, zcl, &ctx, &azcl, &tag);
	if (err != ADNS_ERR_NONE)
		return err;
	// A new group starts with no references, host or subscribers and copies the program's
	// defaults. Until ADNS_config gives it a host, adns_tag_checkpoint refuses to resolve it.
	if (tag == nullptr) {
		tag = static_cast<struct adns_tag *>(calloc(1, sizeof(struct adns_tag)));
		ZAS_check_nonzero(tag);
		tag->magic = ADNS_TAG_MAGIC;
		tag->tag = strdup(name);
		ZAS_check_nonzero(tag->tag);
		tag->port = azcl->default_port;
		tag->ttl = azcl->default_ttl;
		tag->rules = azcl->default_rules;
		tag->hints = azcl->default_hints;
		// AUTO is settled per group at creation, since CheckGroupRules ends the process on it.
		if (tag->rules.nsswitch == ADNS_NSSWITCH_AUTO)
			tag->rules.nsswitch = ctx->nsswitch_rule;
		CheckGroupRules(tag->rules);
		tag->ssl_verify_peer = ENDPOINT_SSL_VERIFY_PEER_UNSET;
		tag->info_list.magic = ENDPOINT_INFO_LIST_MAGIC;
		TAILQ_INIT(&tag->info_list.head);
		TAILQ_INIT(&tag->subscribers);
		tag->adns_zcl = azcl;
		ZAS_syscall_ok(pthread_cond_init(&tag->update_cond, nullptr));
		azcl->tag_tree[tag->tag] = tag;
	}
	// Taken for new and existing groups alike: tagging one name twice gives a count of 2 and needs
	// two ADNS_untag calls.
	adns_tag_ref_locked(ctx, tag);
	Lck_Unlock(&ctx->mtx);
	return ADNS_ERR_NONE;
}

void ADNS_untag(const char *name, struct zcl *zcl)
{
	struct adns_ctx *ctx;
	struct adns_zcl *azcl;
	struct adns_tag *tag;
	if (TagGetLocked(name, zcl, &ctx, &azcl, &tag) != ADNS_ERR_NONE)
		return;
	if (tag != nullptr)
		adns_tag_rel_locked(ctx, &tag);
	Lck_Unlock(&ctx->mtx);
}

enum adns_err ADNS_config(const char *name, struct zcl *zcl, const char *host, const char *service,
			  double ttl, const struct adns_rules *rules,
			  const struct endpoint_hints *hints, uint32_t is_ssl,
			  enum endpoint_ssl_verify_peer ssl_verify_peer)
{
	struct adns_ctx *ctx;
	struct adns_zcl *azcl;
	struct adns_tag *tag;
	enum adns_err err = TagGetLocked(name, zcl, &ctx, &azcl, &tag);
	if (err != ADNS_ERR_NONE)
		return err;
	if (tag == nullptr)
		err = ADNS_ERR_NOTAG;
	if (err == ADNS_ERR_NONE && host != nullptr) {
		// Reads at most one byte past the limit, enough to tell a name that is too long:
		// DNS_NAME_MAX bytes pass, one more gives ADNS_ERR_BADHOST, as does an empty name.
		const size_t len = strnlen(host, DNS_NAME_MAX + 1);
		if (len == 0 || len > DNS_NAME_MAX) {
			err = ADNS_ERR_BADHOST;
		} else if (tag->host == nullptr || strcmp(tag->host, host) != 0) {
			free(tag->host);
			tag->host = strdup(host);
			ZAS_check_nonzero(tag->host);
			// The hints name the group's host text; never leave them on the old one,
			// even when a later step fails.
			tag->hints.host = tag->host;
		}
	}
	if (err == ADNS_ERR_NONE)
		err = ApplyService(service, &tag->port);
	if (err == ADNS_ERR_NONE)
		err = ApplyTtl(ttl, &tag->ttl);
	if (err == ADNS_ERR_NONE) {
		if (rules != nullptr) {
			MergeRules(&tag->rules, rules);
			if (tag->rules.nsswitch == ADNS_NSSWITCH_AUTO)
				tag->rules.nsswitch = ctx->nsswitch_rule;
			CheckGroupRules(tag->rules);
		}
		if (hints != nullptr)
			MergeHints(&tag->hints, hints);
		tag->hints.host = tag->host;
		// Unlike host, service, TTL and rules, this has no "keep" value: each successful call sets
		// it anew. The peer verification below does keep its old value when given as UNSET.
		tag->is_ssl = is_ssl;
		if (ssl_verify_peer != ENDPOINT_SSL_VERIFY_PEER_UNSET)
			tag->ssl_verify_peer = ssl_verify_peer;
		// Reached only when every step succeeded, so that the new settings take effect in the
		// group's schedule.
		adns_exp_arm_locked(ctx, tag);
	}
	Lck_Unlock(&ctx->mtx);
	return err;
}

enum adns_err ADNS_refresh(const char *name, struct zcl *zcl, enum adns_refresh_layer layer,
			   int wait)
{
	ZAS_assert_text(layer > ADNS_REFRESH__NONE && layer < ADNS_REFRESH__LAST,
			"refresh layer HOST, CACHE or INFO");
	struct adns_ctx *ctx;
	struct adns_zcl *azcl;
	struct adns_tag *tag;
	enum adns_err err = TagGetLocked(name, zcl, &ctx, &azcl, &tag);
	if (err != ADNS_ERR_NONE)
		return err;
	// A group that is missing or may not be resolved now is skipped, and the call still returns
	// ADNS_ERR_NONE. With `wait`, a return therefore does not mean that new addresses were found.
	if (adns_tag_checkpoint(ctx, &tag)) {
		tag->refresh_layer = layer;
		adns_exp_enqueue_locked(ctx, tag);
		if (wait) {
			// Held across the wait, so the group outlives the wake-up.
			adns_tag_ref_locked(ctx, tag);
			(void)Lck_CondWait(&tag->update_cond, &ctx->mtx, 0);
			adns_tag_rel_locked(ctx, &tag);
		}
	}
	Lck_Unlock(&ctx->mtx);
	return ADNS_ERR_NONE;
}

enum adns_err ADNS_subscribe(const char *name, struct zcl *zcl, endpoint_update_cb_f *update_cb,
			     void *priv)
{
	ZAS_check_nonzero(update_cb);
	ZAS_check_nonzero(priv);
	struct adns_ctx *ctx;
	struct adns_zcl *azcl;
	struct adns_tag *tag;
	enum adns_err err = TagGetLocked(name, zcl, &ctx, &azcl, &tag);
	if (err != ADNS_ERR_NONE)
		return err;
	if (tag == nullptr) {
		Lck_Unlock(&ctx->mtx);
		return ADNS_ERR_NOTAG;
	}
	auto *sub = static_cast<struct adns_sub *>(calloc(1, sizeof(struct adns_sub)));
	ZAS_check_nonzero(sub);
	sub->magic = ADNS_SUB_MAGIC;
	sub->update_cb = update_cb;
	sub->priv = priv;
	// The same callback and `priv` may be added more than once; each entry has its own reference
	// and needs its own ADNS_unsubscribe.
	TAILQ_INSERT_TAIL(&tag->subscribers, sub, list);
	adns_tag_ref_locked(ctx, tag);
	// A subscriber is one of the conditions of adns_tag_checkpoint, so a group that could not be
	// resolved before may be ready now.
	adns_exp_arm_locked(ctx, tag);
	Lck_Unlock(&ctx->mtx);
	return ADNS_ERR_NONE;
}

void ADNS_unsubscribe(const char *name, struct zcl *zcl, endpoint_update_cb_f *update_cb,
		      void *priv)
{
	struct adns_ctx *ctx;
	struct adns_zcl *azcl;
	struct adns_tag *tag;
	if (TagGetLocked(name, zcl, &ctx, &azcl, &tag) != ADNS_ERR_NONE)
		return;
	if (tag != nullptr) {
		struct adns_sub *sub;
		// A subscription is identified by callback and `priv` together; the first match is taken.
		// Without a match the loop ends with `sub` null and nothing is released.
		TAILQ_FOREACH(sub, &tag->subscribers, list)
		{
			if (sub->update_cb == update_cb && sub->priv == priv)
				break;
		}
		if (sub != nullptr) {
			// Unlinked before the reference is dropped, because releasing the last reference
			// requires an empty subscriber list.
			TAILQ_REMOVE(&tag->subscribers, sub, list);
			sub->magic = 0;
			free(sub);
			adns_tag_rel_locked(ctx, &tag);
		}
	}
	Lck_Unlock(&ctx->mtx);
}

const char *ADNS_err(enum adns_err err)
{
	// A C caller may pass any int, which C++ may not read as this enum when it is
	// none of its values: the code is read as the int it was passed as.
	static_assert(sizeof(err) == sizeof(int));
	int code;
	memcpy(&code, &err, sizeof(code));
	switch (code) {
	case ADNS_ERR_NONE: return "OK";
	case ADNS_ERR_NOTLOADED: return "libasyncdns not loaded";
	case ADNS_ERR_NOZCL: return "Unknown ZCL";
	case ADNS_ERR_NOTAG: return "Unknown tag";
	case ADNS_ERR_BADHOST: return "Invalid host";
	case ADNS_ERR_BADPORT: return "Invalid port";
	case ADNS_ERR_BADTTL: return "Invalid ttl";
	}
	return "Unknown errno";
}

}  // extern "C"
