// What the host keeps for the template module (ztl_util_*) and the HTTP rules it
// applies to heads (RFC2616_*).
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "zeltrop/zas.h"
#include "zeltrop/ztim.h"

namespace zt::host {

// State that comes into being on demand: the setters go through State(), which allocates it from
// the task's workspace, while the getters read c->tmpl directly and treat a missing state as all
// defaults. A query therefore never uses workspace. EndTemplateState frees the list entries and
// drops the pointer; the struct itself goes with the workspace.
struct TemplateState {
	unsigned tessel : 1;
	unsigned json : 1;
	unsigned gzip : 1;
	unsigned jsons_made : 1;
	const char *sdelim;
	const char *edelim;
	struct ztl_shared_jsons_zcl jsons;
	ztl_zdp_cb_f *zdp_cb;  // the delivery hook, kept for sub-requests after it ran
};

namespace {

// TaskOf wants a zrt_ctx, so a temporary one is built on the stack with just the magic, the
// workspace and the object at hand. Callers pass exactly one of bo and req, and the workspace
// comes from whichever is set.
Task::Core *TaskOfContext(const struct busyobj *bo, const struct req *req, const char *service)
{
	struct zrt_ctx ctx;
	memset(&ctx, 0, sizeof ctx);
	ctx.magic = ZRT_CTX_MAGIC;
	ctx.ws = bo != nullptr ? bo->ws : req->ws;
	ctx.bo = const_cast<struct busyobj *>(bo);
	ctx.req = const_cast<struct req *>(req);
	return TaskOf(&ctx, service);
}

// Returns the existing state or makes a zeroed one. Null means the workspace had no room, which
// setters report as -1. The list head needs TAILQ_INIT after the memset, because an empty tail
// queue holds a pointer to itself rather than zeros.
TemplateState *State(Task::Core *c)
{
	if (c->tmpl != nullptr)
		return c->tmpl;
	auto *t = static_cast<TemplateState *>(WS_Alloc(&c->ws, sizeof(TemplateState)));
	if (t == nullptr)
		return nullptr;
	memset(t, 0, sizeof *t);
	TAILQ_INIT(&t->jsons);
	c->tmpl = t;
	return t;
}

}  // namespace

Task::Core *TaskOfFetch(const struct busyobj *bo, const char *service)
{
	ZAS_check_obj(bo, BUSYOBJ_MAGIC);
	return TaskOfContext(bo, nullptr, service);
}

Task::Core *TaskOfRequest(const struct req *req, const char *service)
{
	ZAS_check_obj(req, REQ_MAGIC);
	return TaskOfContext(nullptr, req, service);
}

void EndTemplateState(Task::Core *c)
{
	TemplateState *t = c->tmpl;
	if (t == nullptr)
		return;
	// The entries are heap memory, unlike the state that heads the list, so they have to be
	// released one at a time. Each is unlinked before it is freed so that the head never points at
	// freed memory.
	while (!TAILQ_EMPTY(&t->jsons)) {
		struct ztl_shared_json_zcl *e = TAILQ_FIRST(&t->jsons);
		TAILQ_REMOVE(&t->jsons, e, list);
		ZAS_check_obj(e, ZTL_SHARED_JSON_ZCL_MAGIC);
		free(e);
	}
	// Cleared so that a later State() call builds a fresh state instead of returning one whose
	// workspace may be gone.
	c->tmpl = nullptr;
}

}  // namespace zt::host

using zt::host::Task;
using zt::host::TaskOfFetch;
using zt::host::TaskOfRequest;

extern "C" {

int ztl_util_is_tessel(const struct busyobj *bo)
{
	Task::Core *c = TaskOfFetch(bo, "ztl_util_is_tessel");
	return c->tmpl != nullptr && c->tmpl->tessel;
}

int ztl_util_is_json(const struct busyobj *bo)
{
	Task::Core *c = TaskOfFetch(bo, "ztl_util_is_json");
	return c->tmpl != nullptr && c->tmpl->json;
}

int ztl_util_set_tessel(struct busyobj *bo)
{
	zt::host::TemplateState *t = zt::host::State(TaskOfFetch(bo, "ztl_util_set_tessel"));
	if (t == nullptr)
		return -1;
	t->tessel = 1;
	return 0;
}

int ztl_util_set_json(struct busyobj *bo)
{
	zt::host::TemplateState *t = zt::host::State(TaskOfFetch(bo, "ztl_util_set_json"));
	if (t == nullptr)
		return -1;
	t->json = 1;
	return 0;
}

int ztl_util_set_zfp_cb(struct busyobj *bo, ztl_zfp_cb_f *cb)
{
	ZAS_check_nonzero(cb);
	Task::Core *c = TaskOfFetch(bo, "ztl_util_set_zfp_cb");
	return zt::host::AddChainHook(c, &c->fetch_hooks, cb, nullptr);
}

// Drops the whole fetch hook chain, including callbacks added by ztl_util_set_zfp_cb. The template
// flags and delimiters stay as they were.
void zcp_zfp_reset(struct busyobj *bo)
{
	Task::Core *c = TaskOfFetch(bo, "zcp_zfp_reset");
	c->fetch_hooks = nullptr;
	c->zcp_pushes = nullptr;
}

int ztl_util_set_delims(struct busyobj *bo, const char *sdelim, const char *edelim)
{
	zt::host::TemplateState *t = zt::host::State(TaskOfFetch(bo, "ztl_util_set_delims"));
	if (t == nullptr)
		return -1;
	// Only the pointers are kept, so both strings must outlive the state.
	t->sdelim = sdelim;
	t->edelim = edelim;
	return 0;
}

const char *ztl_util_get_sdelim(const struct busyobj *bo)
{
	Task::Core *c = TaskOfFetch(bo, "ztl_util_get_sdelim");
	return c->tmpl != nullptr ? c->tmpl->sdelim : nullptr;
}

const char *ztl_util_get_edelim(const struct busyobj *bo)
{
	Task::Core *c = TaskOfFetch(bo, "ztl_util_get_edelim");
	return c->tmpl != nullptr ? c->tmpl->edelim : nullptr;
}

// Creates the state if needed, so the caller gets a usable, possibly empty list, or null when the
// workspace is full. Entries linked into it are later passed to free() by EndTemplateState and
// must carry its magic and come from malloc.
struct ztl_shared_jsons_zcl *ztl_util_get_shared_jsons(struct req *req)
{
	zt::host::TemplateState *t =
	    zt::host::State(TaskOfRequest(req, "ztl_util_get_shared_jsons"));
	if (t == nullptr)
		return nullptr;
	t->jsons_made = 1;
	return &t->jsons;
}

int ztl_util_set_zdp_cb(struct req *req, ztl_zdp_cb_f *cb)
{
	ZAS_check_nonzero(cb);
	Task::Core *c = TaskOfRequest(req, "ztl_util_set_zdp_cb");
	zt::host::TemplateState *t = zt::host::State(c);
	if (t == nullptr)
		return -1;
	t->zdp_cb = cb;
	return zt::host::AddChainHook(c, &c->deliver_hooks, nullptr, cb);
}

// Carries the delivery callback and the gzip flag from one request to another and hooks the
// callback into the target's own chain. The JSON list and the delimiters are not carried over.
// Without a callback in the source nothing is copied, not even gzip, and the result is 0.
int ztl_util_clone_context(struct req *dst, const struct req *src)
{
	Task::Core *from = TaskOfRequest(src, "ztl_util_clone_context");
	Task::Core *to = TaskOfRequest(dst, "ztl_util_clone_context");
	ZAS_assert_text(from != to, "a context cloned into another request");
	if (from->tmpl == nullptr || from->tmpl->zdp_cb == nullptr)
		return 0;
	zt::host::TemplateState *t = zt::host::State(to);
	if (t == nullptr)
		return -1;
	t->zdp_cb = from->tmpl->zdp_cb;
	t->gzip = from->tmpl->gzip;
	return zt::host::AddChainHook(to, &to->deliver_hooks, nullptr, t->zdp_cb);
}

int ztl_util_set_gzip(struct req *req)
{
	zt::host::TemplateState *t = zt::host::State(TaskOfRequest(req, "ztl_util_set_gzip"));
	if (t == nullptr)
		return -1;
	t->gzip = 1;
	return 0;
}

int ztl_util_do_gzip(const struct req *req)
{
	Task::Core *c = TaskOfRequest(req, "ztl_util_do_gzip");
	return c->tmpl != nullptr && c->tmpl->gzip;
}

// The seconds of a "name=digits" directive of a Cache-Control value; -1 when absent.
static double zt_cache_directive(const char *value, const char *name)
{
	const size_t n = strlen(name);
	// A match counts only at the start of a directive and when a digit follows the equals sign.
	// Looking for max-age in "x-max-age=5, max-age=60", the first hit follows a hyphen and is
	// skipped, and the second gives 60.
	for (const char *p = value; (p = strstr(p, name)) != nullptr; p += n) {
		const bool starts = p == value || p[-1] == ' ' || p[-1] == ',' || p[-1] == '\t';
		if (!starts || p[n] != '=' || !isdigit(static_cast<unsigned char>(p[n + 1])))
			continue;
		return strtod(p + n + 1, nullptr);
	}
	return -1;
}

void RFC2616_Ttl(struct busyobj *bo, double now, double *t_origin, float *ttl, float *grace,
		 float *keep)
{
	Task::Core *c = TaskOfFetch(bo, "RFC2616_Ttl");
	ZAS_check_nonzero(t_origin);
	ZAS_check_nonzero(ttl);
	ZAS_check_nonzero(grace);
	ZAS_check_nonzero(keep);
	// The arguments are recorded before anything is computed, output pointers included.
	c->ttl_calls.push_back({now, t_origin, ttl, grace, keep});
	*t_origin = now;
	const char *v;
	double secs = -1;
	// s-maxage wins over max-age, and Expires is consulted only when neither gave a number. With
	// none of them *ttl keeps the caller's value; grace and keep are never written here.
	if (http_GetHdr(bo->beresp, H_Cache_Control, &v)) {
		secs = zt_cache_directive(v, "s-maxage");
		if (secs < 0)
			secs = zt_cache_directive(v, "max-age");
	}
	// The leading octal 010 is the length byte, 8, counting the name with its colon.
	if (secs < 0 && http_GetHdr(bo->beresp, "\010Expires:", &v)) {
		// Zero is taken as an unreadable date and ignored. A past date gives zero, not a negative
		// lifetime: with now at 1000 and Expires at 940, the -60 becomes 0.
		const double when = ZTIM_parse(v);
		if (when != 0)
			secs = std::fmax(when - now, 0);
	}
	if (secs >= 0)
		*ttl = static_cast<float>(secs);
}

int RFC2616_Req_Gzip(const struct http *hp)
{
	const char *v = nullptr;
	if (!http_GetHdr(hp, H_Accept_Encoding, &v))
		return 0;
	// Each coding: a token, then parameters; q=0 refuses it.
	const char *p = v;
	// The wildcard's verdict is held back until the end because an explicit gzip entry overrides
	// it wherever it stands. "*, gzip;q=0" yields 0, and "br, *;q=0.5" yields 1.
	int star = 0;
	while (*p != '\0') {
		while (*p == ' ' || *p == '\t' || *p == ',')
			p++;
		const char *tok = p;
		while (*p != '\0' && *p != ',' && *p != ';' && *p != ' ' && *p != '\t')
			p++;
		const size_t tlen = static_cast<size_t>(p - tok);
		double q = 1;
		// Walks the parameters up to the next comma; without a q parameter the weight stays 1.
		while (*p != '\0' && *p != ',') {
			if (*p == ';') {
				p++;
				while (*p == ' ' || *p == '\t')
					p++;
				if ((*p == 'q' || *p == 'Q') && p[1] == '=')
					q = strtod(p + 2, nullptr);
			} else {
				p++;
			}
		}
		if (tlen == 4 && strncasecmp(tok, "gzip", 4) == 0)
			return q > 0;
		if (tlen == 1 && *tok == '*')
			star = q > 0;
	}
	return star;
}

void RFC2616_Weaken_Etag(struct http *hp)
{
	const char *v = nullptr;
	if (!http_GetHdr(hp, H_ETag, &v))
		return;
	// An already weak tag is left alone, so repeated calls do not stack prefixes.
	if ((v[0] == 'W' || v[0] == 'w') && v[1] == '/')
		return;
	// The new value lives in the header's own workspace. If that is full, the tag stays unchanged.
	const char *weak = WS_Printf(hp->ws, "W/%s", v);
	if (weak != nullptr)
		http_ForceHeader(hp, H_ETag, weak);
}

}  // extern "C"
