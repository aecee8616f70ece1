// The library context, program records, groups and subscribers, and the entry points.
// Lock order: nodes_global_mtx (finding, making and freeing the context), the context
// lock (programs, groups, temperature), nodes_mtx (watches, subscribers, records).
#include <cstdlib>
#include <cstring>

#include "host/cli.h"
#include "host/zcl.h"
#include "host/zcl_name.h"
#include "host/zsl.h"
#include "nodes_int.h"
#include "zeltrop/zas.h"

namespace {

// Guards nodes_global_ctx, which is null while no program has the library loaded.
pthread_mutex_t nodes_global_mtx = PTHREAD_MUTEX_INITIALIZER;
struct nodes_ctx *nodes_global_ctx;
struct zsc_seg *nodes_seg;
struct ZSC_lck *nodes_lck;

// Each program record starts with its own heap copy, which NODES_config_default may free and
// replace.
constexpr char kDefaultPort[] = "80";

void GlobalLock()
{
	ZAS_assert_text(pthread_mutex_lock(&nodes_global_mtx) == 0,
			"pthread_mutex_lock(&nodes_global_mtx) failed");
}

void GlobalUnlock()
{
	ZAS_assert_text(pthread_mutex_unlock(&nodes_global_mtx) == 0,
			"pthread_mutex_unlock(&nodes_global_mtx) failed");
}

// Events, groups and subscriptions are handled on the CLI thread only; NODES_config_default does
// not make this check.
void AssertCli()
{
	ZAS_assert_text(IS_CLI(), "IS_CLI()");
}

char *Copy(const char *text)
{
	char *copy = strdup(text);
	ZAS_check_nonzero(copy);
	return copy;
}

// A group being made is not shared yet: its record list starts empty without the lock.
void InitInfoList(struct nodes_tag *tag) ZT_NO_THREAD_SAFETY_ANALYSIS
{
	tag->info_list.magic = ENDPOINT_INFO_LIST_MAGIC;
	TAILQ_INIT(&tag->info_list.head);
}

// The context with its lock held, or NC_ERR_NOTLOADED holding nothing.
enum nodes_err nodes_get_ctx_locked(struct nodes_ctx **ctxp)
{
	GlobalLock();
	struct nodes_ctx *ctx = nodes_global_ctx;
	if (ctx == nullptr) {
		GlobalUnlock();
		return NC_ERR_NOTLOADED;
	}
	ZAS_check_obj(ctx, NODES_CTX_MAGIC);
	// The context lock is taken before the global one is released. In the gap, a discard could
	// otherwise free the context that was just found.
	Lck_Lock(&ctx->mtx);
	GlobalUnlock();
	*ctxp = ctx;
	return NC_ERR_NONE;
}

// As nodes_get_ctx_locked, and the program's record (NULL when it never loaded us).
enum nodes_err nodes_get_zcl_locked(struct zcl *zcl, struct nodes_ctx **ctxp,
				    struct nodes_zcl **nzclp)
{
	ZAS_check_obj(zcl, ZCL_MAGIC);
	const enum nodes_err err = nodes_get_ctx_locked(ctxp);
	if (err != NC_ERR_NONE)
		return err;
	struct nodes_zcl *nzcl;
	// The loop leaves nzcl null when it runs off the end, which is how a missing record is
	// reported.
	TAILQ_FOREACH(nzcl, &(*ctxp)->zcls, list)
	{
		ZAS_check_obj(nzcl, NODES_ZCL_MAGIC);
		if (nzcl->zcl == zcl)
			break;
	}
	*nzclp = nzcl;
	return NC_ERR_NONE;
}

// As nodes_get_zcl_locked, then the group by name (NULL when absent, lock held);
// NC_ERR_NOZCL after releasing the lock when the program has no record.
enum nodes_err nodes_get_tag_locked(const char *tag, struct zcl *zcl, struct nodes_ctx **ctxp,
				    struct nodes_tag **tagp)
{
	ZAS_check_nonzero(tag);
	struct nodes_zcl *nzcl;
	const enum nodes_err err = nodes_get_zcl_locked(zcl, ctxp, &nzcl);
	if (err != NC_ERR_NONE)
		return err;
	// Callers unlock only after NC_ERR_NONE, so every other result must leave the lock released.
	if (nzcl == nullptr) {
		Lck_Unlock(&(*ctxp)->mtx);
		return NC_ERR_NOZCL;
	}
	struct nodes_tag *t;
	TAILQ_FOREACH(t, &nzcl->tags, list)
	{
		ZAS_check_obj(t, NODES_TAG_MAGIC);
		if (strcmp(t->tag, tag) == 0)
			break;
	}
	*tagp = t;
	return NC_ERR_NONE;
}

// The caller has already taken the group off its program's list. The watcher goes first, before
// nodes_mtx is taken to empty the subscriber and record lists.
void nodes_tag_destroy(struct nodes_tag *tag)
{
	ZAS_check_obj(tag, NODES_TAG_MAGIC);
	if (tag->watcher != nullptr)
		nodes_watcher_destroy(&tag->watcher);
	nodes_lock();
	// Each element is unlinked before it is freed, so the list head never points at freed memory.
	while (struct nodes_sub *sub = TAILQ_FIRST(&tag->subscribers_list)) {
		TAILQ_REMOVE(&tag->subscribers_list, sub, list);
		sub->magic = 0;
		free(sub);
	}
	while (struct endpoint_info *info = TAILQ_FIRST(&tag->info_list.head)) {
		TAILQ_REMOVE(&tag->info_list.head, info, list);
		endpoint_info_free(&info);
	}
	nodes_unlock();
	free(tag->tag);
	free(tag->zcl_name);
	free(tag->path);
	free(tag->port);
	free(tag->group);
	tag->magic = 0;
	free(tag);
}

// Runs with the context lock held, when the program's last load has been discarded; its groups go
// with it.
void nodes_zcl_destroy(struct nodes_ctx *ctx, struct nodes_zcl *nzcl)
{
	ZAS_assert_text(nzcl->refs == 0, "(nc_zcl->refs) == 0");
	TAILQ_REMOVE(&ctx->zcls, nzcl, list);
	while (struct nodes_tag *tag = TAILQ_FIRST(&nzcl->tags)) {
		TAILQ_REMOVE(&nzcl->tags, tag, list);
		nodes_tag_destroy(tag);
	}
	free(nzcl->default_port);
	nzcl->magic = 0;
	free(nzcl);
}

// The caller holds nodes_global_mtx and has released the context lock, which is deleted here.
// Clearing nodes_global_ctx makes later lookups return NC_ERR_NOTLOADED.
void nodes_ctx_free(struct nodes_ctx *ctx)
{
	ZAS_assert_text(ctx->refs == 0 && ctx->pfd[0] == 0 && ctx->pfd[1] == 0 &&
			    TAILQ_EMPTY(&ctx->zcls),
			"a freed context is unused");
	Lck_Delete(&ctx->mtx);
	Lck_DestroyClass(&nodes_seg);
	nodes_lck = nullptr;
	nodes_global_ctx = nullptr;
	ctx->magic = 0;
	free(ctx);
}

// The first load makes the context, and every load then adds one to both counts. If program A
// loads twice and B once, ctx->refs is 3, A's record has 2 and B's has 1.
void nodes_evt_load(struct zcl *zcl)
{
	GlobalLock();
	if (nodes_global_ctx == nullptr) {
		auto *ctx = static_cast<struct nodes_ctx *>(calloc(1, sizeof(struct nodes_ctx)));
		ZAS_check_nonzero(ctx);
		ctx->magic = NODES_CTX_MAGIC;
		nodes_lck = Lck_CreateClass(&nodes_seg, "libpeerlist");
		Lck__New(&ctx->mtx, nodes_lck, "nodes_lck");
		TAILQ_INIT(&ctx->zcls);
		nodes_watchlist_init(nodes_lck);
		nodes_digest_init();
		ZSC_zmod_nodes_New();
		// Published last and under the global mutex, so no other thread finds a half-made context.
		nodes_global_ctx = ctx;
		ZSL(SLT_Debug, 0, "nodes: loaded");
	}
	// Must come before the lookup below, which takes the same mutex again and would otherwise
	// block on itself.
	GlobalUnlock();
	struct nodes_ctx *ctx;
	struct nodes_zcl *nzcl;
	ZAS_assert_text(nodes_get_zcl_locked(zcl, &ctx, &nzcl) == NC_ERR_NONE, "context made");
	ctx->refs++;
	if (nzcl == nullptr) {
		nzcl = static_cast<struct nodes_zcl *>(calloc(1, sizeof(struct nodes_zcl)));
		ZAS_check_nonzero(nzcl);
		nzcl->magic = NODES_ZCL_MAGIC;
		TAILQ_INIT(&nzcl->tags);
		nzcl->zcl = zcl;
		// Only the outer magic is set. The backend and probe parts stay zeroed, without their own
		// magics, until NODES_config_default fills them.
		nzcl->default_hints.magic = ENDPOINT_HINTS_MAGIC;
		nzcl->default_port = Copy(kDefaultPort);
		TAILQ_INSERT_HEAD(&ctx->zcls, nzcl, list);
	}
	nzcl->refs++;
	Lck_Unlock(&ctx->mtx);
}

// A later event of a program: the context, locked.
struct nodes_ctx *LoadedCtxLocked(const char *event)
{
	struct nodes_ctx *ctx;
	ZAS_assert_text(nodes_get_ctx_locked(&ctx) == NC_ERR_NONE, event);
	return ctx;
}

// The watcher is shared by all programs and runs while at least one is warm: with two warm
// programs it starts at the first WARM and stops at the second COLD.
void nodes_evt_warm()
{
	struct nodes_ctx *ctx = LoadedCtxLocked("WARM after LOAD");
	if (ctx->warm_count == 0) {
		nodes_watcher_start(ctx);
		ZSL(SLT_Debug, 0, "nodes: Warmed");
	}
	ctx->warm_count++;
	Lck_Unlock(&ctx->mtx);
}

void nodes_evt_cold()
{
	struct nodes_ctx *ctx = LoadedCtxLocked("COLD after LOAD");
	ZAS_assert_text(ctx->warm_count > 0, "(nodes_global_ctx->warm_count) > 0");
	// Each COLD must match an earlier WARM; the assertion above catches a count that would go
	// below zero.
	if (--ctx->warm_count == 0) {
		nodes_watcher_stop(ctx);
		ZSL(SLT_Debug, 0, "nodes: Cooled");
	}
	Lck_Unlock(&ctx->mtx);
}

// The global mutex is held throughout, so a caller that looks for the context on
// another thread (NODES_config_default) finds it whole or not at all.
void nodes_evt_discard(struct zcl *zcl)
{
	GlobalLock();
	struct nodes_ctx *ctx = nodes_global_ctx;
	ZAS_assert_text(ctx != nullptr, "DISCARD after LOAD");
	ZAS_check_obj(ctx, NODES_CTX_MAGIC);
	Lck_Lock(&ctx->mtx);
	struct nodes_zcl *nzcl;
	// The record is searched for here because nodes_get_zcl_locked would take the global mutex
	// that is already held.
	TAILQ_FOREACH(nzcl, &ctx->zcls, list)
	{
		if (nzcl->zcl == zcl)
			break;
	}
	// Also catches a program without a record, for which the loop ends with nzcl null.
	ZAS_check_obj(nzcl, NODES_ZCL_MAGIC);
	ZAS_assert_text(nzcl->refs > 0, "(nc_zcl->refs) > 0");
	if (--nzcl->refs == 0)
		nodes_zcl_destroy(ctx, nzcl);
	ZAS_assert_text(ctx->refs > 0, "(nodes_global_ctx->refs) > 0");
	// Loads remain, of this program or of others, so the context stays and both locks are
	// released.
	if (--ctx->refs != 0) {
		Lck_Unlock(&ctx->mtx);
		GlobalUnlock();
		return;
	}
	// By the last discard every WARM must have had its COLD, so the watcher is already stopped.
	ZAS_assert_text(ctx->warm_count == 0, "(nodes_global_ctx->warm_count) == 0");
	ZAS_assert_text(TAILQ_EMPTY(&ctx->zcls), "no program is left");
	nodes_watchlist_fini();
	// The lock has to be free before nodes_ctx_free deletes it.
	Lck_Unlock(&ctx->mtx);
	nodes_ctx_free(ctx);
	nodes_digest_fini();
	GlobalUnlock();
	ZSC_zmod_nodes_Destroy();
	ZSL(SLT_Debug, 0, "nodes: Discarded");
}

}  // namespace

extern "C" {

// Events other than these four are ignored.
void NODES_event(struct zcl *zcl, enum zcl_event_e event)
{
	AssertCli();
	ZAS_check_obj(zcl, ZCL_MAGIC);
	switch (event) {
	case ZCL_EVENT_LOAD: nodes_evt_load(zcl); break;
	case ZCL_EVENT_WARM: nodes_evt_warm(); break;
	case ZCL_EVENT_COLD: nodes_evt_cold(); break;
	case ZCL_EVENT_DISCARD: nodes_evt_discard(zcl); break;
	default: break;
	}
}

// Makes a group from copies of the caller's texts and the program's current defaults. Nothing is
// watched until NODES_config is called for it.
enum nodes_err NODES_tag(const char *name, struct zcl *zcl, const char *path, const char *group)
{
	AssertCli();
	ZAS_check_nonzero(path);
	ZAS_check_nonzero(group);
	struct nodes_ctx *ctx;
	struct nodes_tag *tag;
	const enum nodes_err err = nodes_get_tag_locked(name, zcl, &ctx, &tag);
	if (err != NC_ERR_NONE)
		return err;
	// A name may be used once per program; a second group of the same name is a caller's error,
	// not a returned code.
	ZAS_assert_text(tag == nullptr, "(nc_tag) == 0");
	struct nodes_zcl *nzcl;
	// The record is certain to be found: nodes_get_tag_locked has just seen it, and the context
	// lock has been held since.
	TAILQ_FOREACH(nzcl, &ctx->zcls, list)
	{
		if (nzcl->zcl == zcl)
			break;
	}
	tag = static_cast<struct nodes_tag *>(calloc(1, sizeof(struct nodes_tag)));
	ZAS_check_nonzero(tag);
	tag->magic = NODES_TAG_MAGIC;
	TAILQ_INIT(&tag->subscribers_list);
	tag->tag = Copy(name);
	tag->zcl_name = Copy(ZCL_Name(zcl));
	tag->path = Copy(path);
	InitInfoList(tag);
	// Hints and port are copied, so a later NODES_config_default affects only groups made after
	// it.
	tag->hints = nzcl->default_hints;
	tag->port = Copy(nzcl->default_port);
	tag->group = Copy(group);
	TAILQ_INSERT_HEAD(&nzcl->tags, tag, list);
	Lck_Unlock(&ctx->mtx);
	return NC_ERR_NONE;
}

// Starts watching the path given to NODES_tag. When the watch fails the group itself remains.
enum nodes_err NODES_config(struct zcl *zcl, const char *name)
{
	AssertCli();
	struct nodes_ctx *ctx;
	struct nodes_tag *tag;
	enum nodes_err err = nodes_get_tag_locked(name, zcl, &ctx, &tag);
	if (err != NC_ERR_NONE)
		return err;
	if (tag == nullptr)
		err = NC_ERR_NOTAG;
	// A group is watched once; configuring it again changes nothing.
	else if (tag->watcher == nullptr && nodes_file_watch(ctx, tag, tag->path) != 0)
		err = NC_ERR_NOFILE;
	Lck_Unlock(&ctx->mtx);
	return err;
}

enum nodes_err NODES_config_default(struct zcl *zcl, const char *port,
				    const struct endpoint_hints *hints)
{
	struct nodes_ctx *ctx;
	struct nodes_zcl *nzcl;
	enum nodes_err err = nodes_get_zcl_locked(zcl, &ctx, &nzcl);
	if (err != NC_ERR_NONE)
		return err;
	if (nzcl == nullptr) {
		err = NC_ERR_NOZCL;
	} else {
		// A null port or null hints leaves that default as it was.
		if (port != nullptr) {
			free(nzcl->default_port);
			nzcl->default_port = Copy(port);
		}
		if (hints != nullptr) {
			ZAS_check_obj(hints, ENDPOINT_HINTS_MAGIC);
			// Backend and probe are taken separately, each only if its own magic is set, so a
			// caller can change one and keep the other.
			if (hints->backend.magic == BACKEND_MAGIC)
				nzcl->default_hints.backend = hints->backend;
			if (hints->probe.magic == ZRT_BACKEND_PROBE_MAGIC)
				nzcl->default_hints.probe = hints->probe;
		}
	}
	Lck_Unlock(&ctx->mtx);
	return err;
}

// The same callback and priv may be added twice and then have two entries, since no duplicate is
// looked for.
enum nodes_err NODES_subscribe(const char *name, struct zcl *zcl, endpoint_update_cb_f *update_cb,
			       void *priv)
{
	AssertCli();
	ZAS_check_nonzero(update_cb);
	struct nodes_ctx *ctx;
	struct nodes_tag *tag;
	const enum nodes_err err = nodes_get_tag_locked(name, zcl, &ctx, &tag);
	if (err != NC_ERR_NONE)
		return err;
	if (tag == nullptr) {
		Lck_Unlock(&ctx->mtx);
		return NC_ERR_NOTAG;
	}
	auto *sub = static_cast<struct nodes_sub *>(calloc(1, sizeof(struct nodes_sub)));
	ZAS_check_nonzero(sub);
	sub->magic = NODES_SUB_MAGIC;
	sub->update_cb = update_cb;
	sub->priv = priv;
	// nodes_mtx is taken inside the context lock, in the order given at the top.
	nodes_lock();
	TAILQ_INSERT_HEAD(&tag->subscribers_list, sub, list);
	nodes_unlock();
	// Read while the context lock is still held; the refresh itself runs after both locks are
	// released.
	struct nodes_watcher *watcher = tag->watcher;
	Lck_Unlock(&ctx->mtx);
	// Without a watcher (not configured, or its file could not be watched) there is
	// no content to bring the subscriber up to date with.
	if (watcher != nullptr)
		nodes_watchers_refresh(watcher);
	return NC_ERR_NONE;
}

// Does nothing when the library, the program, the group or the subscription is unknown.
void NODES_unsubscribe(const char *name, struct zcl *zcl, endpoint_update_cb_f *update_cb,
		       void *priv)
{
	AssertCli();
	struct nodes_ctx *ctx;
	struct nodes_tag *tag;
	if (nodes_get_tag_locked(name, zcl, &ctx, &tag) != NC_ERR_NONE)
		return;
	if (tag != nullptr) {
		nodes_lock();
		struct nodes_sub *sub;
		TAILQ_FOREACH(sub, &tag->subscribers_list, list)
		{
			ZAS_check_obj(sub, NODES_SUB_MAGIC);
			// Both callback and priv must match, and the search stops at the first hit, so a pair
			// subscribed twice has to be unsubscribed twice.
			if (sub->update_cb == update_cb && sub->priv == priv)
				break;
		}
		if (sub != nullptr) {
			TAILQ_REMOVE(&tag->subscribers_list, sub, list);
			sub->magic = 0;
			free(sub);
		}
		nodes_unlock();
	}
	Lck_Unlock(&ctx->mtx);
}

// The texts are constants that the caller must not free; a code outside the enum gives "Unknown
// error".
const char *NODES_err(enum nodes_err err)
{
	// A C caller may pass any int, which C++ may not read as this enum when it is
	// none of its values: the code is read as the int it was passed as.
	static_assert(sizeof(err) == sizeof(int));
	int code;
	memcpy(&code, &err, sizeof(code));
	switch (code) {
	case NC_ERR_NONE: return "OK";
	case NC_ERR_NOTLOADED: return "libpeerlist not loaded";
	case NC_ERR_NOZCL: return "Unknown ZCL";
	case NC_ERR_NOTAG: return "Unknown tag";
	case NC_ERR_NOFILE: return "Config file error";
	case NC_ERR_BADCONF: return "Config error";
	}
	return "Unknown error";
}

}  // extern "C"
