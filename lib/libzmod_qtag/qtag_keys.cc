// Adding keys to the object being fetched, purging by key, list, header, blob or
// expression, the per-task namespace and the listing of a delivered object's hashes.
// The host keeps the index; this side splits texts, derives URL-tree keys and reports.

#include <math.h>
#include <stdint.h>
#include <string.h>

#include "qtag.h"
#include "zeltrop/zas.h"
#include "zeltrop/zct.h"
#include "zeltrop/zsb.h"

using namespace qtag_mod;

namespace {

// Turns the module's arguments into key blobs and hands them to the host. Adding functions pass
// MayAdd or checks of their own, cut the text with SplitKeys, walk header lines with
// EachHeaderValue, and stop once the task failed; purging functions share the splitting but go
// through all the input and sum the host's counts. zmod_namespace keeps its text on the task
// workspace behind the PRIV_TASK slot, and it applies to adds and purges made after it, except for
// the hashed-key functions, which take no namespace.
#define QTAG_STRINGLIST_MAGIC 0xC093A0E9u
// Builds the hash listing of get_hashed_keys; lives on the stack while it runs.
struct qtag_stringlist {
	// Checked in ListOne, where the struct comes back through a void pointer.
	uint32_t magic;
	zsb *buf;
	// Never NULL or empty: zmod_get_hashed_keys puts "," here in those cases.
	const char *sep;
};

// Soft purges expire objects but keep their grace and keep periods: the host leaves a
// lifetime passed as NaN as it is. The bit pattern is fixed so peers can compare it.
double QuietNan()
{
	const uint64_t bits = 0x7FF8000000000000ull;
	double d;
	// Copying the bytes keeps the exact bit pattern without reading an integer through a double
	// pointer, which the aliasing rules forbid.
	memcpy(&d, &bits, sizeof d);
	return d;
}

struct Lifetimes {
	double ttl, grace, keep;
};

// The ttl is zero either way; soft only decides whether grace and keep are left alone or zeroed as
// well.
Lifetimes PurgeLifetimes(ZCL_BOOL soft)
{
	if (soft)
		return {0.0, QuietNan(), QuietNan()};
	return {0.0, 0.0, 0.0};
}

void CheckContext(ZRT_CTX ctx)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
}

// Adding functions do nothing outside a fetch or after the task failed.
bool MayAdd(ZRT_CTX ctx)
{
	CheckContext(ctx);
	return ctx->bo != nullptr && !Failed(ctx);
}

// Borrows the bytes without copying them, so the blob is valid only as long as the text. A piece
// from SplitKeys has no NUL at its end, and len alone bounds it.
struct zmod_priv TextBlob(const char *p, size_t n)
{
	struct zmod_priv b = {};
	b.priv = const_cast<char *>(p);
	b.len = static_cast<long>(n);
	return b;
}

void AddText(ZRT_CTX ctx, const struct zmod_priv *ns, const char *p, size_t n)
{
	const struct zmod_priv key = TextBlob(p, n);
	ZPI_QTAG_AddKey(ctx, &key, 1, ns);
}

void AddKeys(ZRT_CTX ctx, const struct zmod_priv *ns, const char *text, const char *sep)
{
	SplitKeys(text, sep, [&](const char *p, size_t n) {
		AddText(ctx, ns, p, n);
		// The host can fail the task while it adds a key; the rest of the list is then dropped.
		return !Failed(ctx);
	});
}

void AddHashedKeys(ZRT_CTX ctx, const char *text, const char *sep)
{
	SplitKeys(text, sep, [&](const char *p, size_t n) {
		const struct zmod_priv key = TextBlob(p, n);
		ZPI_QTAG_AddHashedKey(ctx, &key);
		return !Failed(ctx);
	});
}

ZCL_INT PurgeText(ZRT_CTX ctx, const struct zmod_priv *ns, const char *p, size_t n, ZCL_BOOL soft)
{
	const struct zmod_priv key = TextBlob(p, n);
	const Lifetimes l = PurgeLifetimes(soft);
	return ZPI_QTAG_Purge(ctx, &key, 1, ns, l.ttl, l.grace, l.keep);
}

ZCL_INT PurgeKeys(ZRT_CTX ctx, const struct zmod_priv *ns, const char *text, const char *sep,
		  ZCL_BOOL soft)
{
	ZCL_INT sum = 0;
	SplitKeys(text, sep, [&](const char *p, size_t n) {
		sum += PurgeText(ctx, ns, p, n, soft);
		// Goes on whatever the state of the task, unlike AddKeys. The keys "a,b" split at "," make
		// two purges, and counts of 2 and 3 return 5.
		return true;
	});
	return sum;
}

// Calls `each(value)` for the value of every line of the header the argument names,
// leading blanks skipped, when anything is left; stops when `each` returns false.
template <class F>
void EachHeaderValue(ZRT_CTX ctx, ZCL_HEADER hdr, F each)
{
	ZAS_check_nonzero(hdr);
	struct http *hp = ZRT_selecthttp(ctx, hdr->where);
	ZAS_check_nonzero(hp);
	const char *name = hdr->what;
	ZAS_check_nonzero(name);
	// The first byte is the length of the name with its colon. For "Foo:" it is 4, and name[4] is
	// the colon because the length byte shifts the text by one.
	const size_t n = static_cast<unsigned char>(name[0]);
	ZAS_assert_text(n > 0 && strlen(name + 1) == n && name[n] == ':',
			"a length-prefixed header name ending in a colon");
	for (unsigned u = HTTP_HDR_FIRST; u < hp->nhd; u++) {
		const char *line = hp->hd[u].b;
		// The n compared bytes include the colon, so "Foo:" does not match a line that starts with
		// "Foobar:". Case is ignored.
		if (line == nullptr || strncasecmp(line, name + 1, n) != 0)
			continue;
		const char *v = line + n;
		while (*v != '\0' && (zct_typtab[static_cast<unsigned char>(*v)] & ZCT_SP) != 0)
			v++;
		// A value of blanks only is skipped without calling each, and the walk goes on to the next
		// line.
		if (*v != '\0' && !each(v))
			return;
	}
}

}  // namespace

namespace qtag_mod {

const struct zmod_priv *Namespace(const struct zmod_priv *priv_task)
{
	ZAS_check_nonzero(priv_task);
	if (priv_task->priv == nullptr)
		return nullptr;
	struct qtag_namespace_container *c =
	    static_cast<struct qtag_namespace_container *>(priv_task->priv);
	ZAS_check_obj(c, QTAG_NAMESPACE_CONTAINER_MAGIC);
	// After zmod_namespace_reset this is a blob with a NULL priv and length 0, not a NULL pointer,
	// so callers can pass on either form.
	return &c->ns;
}

}  // namespace qtag_mod

ZCL_VOID zmod_add_key(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_STRING key)
{
	if (!MayAdd(ctx) || key == nullptr)
		return;
	// The whole string is one key, with no splitting. An empty string is passed on too, with
	// length 0.
	AddText(ctx, Namespace(priv_task), key, strlen(key));
}

ZCL_VOID zmod_add_keys(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_STRING keys, ZCL_STRING sep)
{
	if (!MayAdd(ctx) || keys == nullptr)
		return;
	AddKeys(ctx, Namespace(priv_task), keys, sep);
}

ZCL_VOID zmod_add_hashed_keys(ZRT_CTX ctx, ZCL_STRING keys, ZCL_STRING sep)
{
	if (!MayAdd(ctx) || keys == nullptr)
		return;
	AddHashedKeys(ctx, keys, sep);
}

ZCL_VOID zmod_add_header(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_HEADER hdr, ZCL_STRING sep)
{
	if (!MayAdd(ctx))
		return;
	const struct zmod_priv *ns = Namespace(priv_task);
	EachHeaderValue(ctx, hdr, [&](const char *v) {
		AddKeys(ctx, ns, v, sep);
		// Needed besides the same check in AddKeys, which only leaves the current line's list;
		// this one ends the walk over the header lines.
		return !Failed(ctx);
	});
}

ZCL_VOID zmod_add_hashed_header(ZRT_CTX ctx, ZCL_HEADER hdr, ZCL_STRING sep)
{
	if (!MayAdd(ctx))
		return;
	EachHeaderValue(ctx, hdr, [&](const char *v) {
		AddHashedKeys(ctx, v, sep);
		return !Failed(ctx);
	});
}

ZCL_VOID zmod_add_blob(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_BLOB blob)
{
	if (!MayAdd(ctx) || blob == nullptr)
		return;
	// The blob goes to the host whole, with 0 where text keys pass 1.
	ZPI_QTAG_AddKey(ctx, blob, 0, Namespace(priv_task));
}

// Adds one key for each directory level of the path and one for the full path. For "/a/b?x=1" with
// the prefix "p" the keys are "p/", "p/a/" and "p/a/b". max_depth counts from 0: 0 adds only "p/",
// 1 adds "p/a/" as well, and a negative value adds nothing.
ZCL_VOID zmod_add_tree_keys(ZRT_CTX ctx, struct zmod_add_tree_keys_arg *args)
{
	CheckContext(ctx);
	ZAS_check_nonzero(args);
	if (Failed(ctx))
		return;
	// Fails the task in a wrong method, where the other adding functions silently do nothing
	// without a fetch.
	if ((ctx->method & (ZCL_MET_BACKEND_RESPONSE | ZCL_MET_BACKEND_ERROR)) == 0) {
		ZRT_fail(ctx,
			 "can only be called from zcl_backend_response{} or zcl_backend_error{}");
		return;
	}
	ZAS_check_obj(ctx->bo, BUSYOBJ_MAGIC);
	// A path that was given but is NULL does not fall back to the request's URL; it ends in the
	// return below.
	const char *path = args->valid_path ? args->path : ZRT_r_bereq_url(ctx);
	if (path == nullptr || *path == '\0')
		return;
	const ZCL_INT max_depth = args->valid_max_depth ? args->max_depth : 2147483647;
	const char *prefix = args->valid_prefix && args->prefix != nullptr ? args->prefix : "";
	// Cuts off the query string and fragment. A path that starts with "?" leaves nothing and adds
	// no key.
	const size_t path_len = strcspn(path, "?#");
	if (path_len == 0)
		return;
	const size_t prefix_len = strlen(prefix);
	// The host's allocation size is 32 bits; a key list that large is refused as
	// workspace exhaustion, as a smaller one that does not fit is.
	const uint64_t need64 = static_cast<uint64_t>(prefix_len) + path_len;
	const unsigned need = need64 > UINT32_MAX ? UINT32_MAX : static_cast<unsigned>(need64);
	char *buf = need64 > UINT32_MAX ? nullptr : static_cast<char *>(WS_Alloc(ctx->ws, need));
	if (buf == nullptr) {
		ZRT_fail(ctx, "qtag.add_tree_keys: insufficient workspace (need %u bytes)", need);
		return;
	}
	// One buffer serves all the keys, since each is a leading part of it passed with its length.
	// That is also why no NUL is stored.
	memcpy(buf, prefix, prefix_len);
	memcpy(buf + prefix_len, path, path_len);
	const struct zmod_priv *ns = Namespace(args->priv_task);
	int64_t added = 0;  // 64 bits: max_depth + 1 must not wrap
	for (size_t i = 0; i < path_len && added <= max_depth && !Failed(ctx); i++) {
		if (path[i] != '/')
			continue;
		AddText(ctx, ns, buf, prefix_len + i + 1);
		added++;
	}
	// A path that ends in a slash had its full key added by the loop, so adding it here would
	// repeat it.
	if (path[path_len - 1] != '/' && added <= max_depth && !Failed(ctx))
		AddText(ctx, ns, buf, prefix_len + path_len);
}

ZCL_INT zmod_purge(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_STRING key, ZCL_BOOL soft)
{
	CheckContext(ctx);
	if (key == nullptr)
		return 0;
	return PurgeText(ctx, Namespace(priv_task), key, strlen(key), soft);
}

ZCL_INT zmod_purge_keys(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_STRING keys, ZCL_STRING sep,
			ZCL_BOOL soft)
{
	CheckContext(ctx);
	if (keys == nullptr)
		return 0;
	return PurgeKeys(ctx, Namespace(priv_task), keys, sep, soft);
}

ZCL_INT zmod_purge_header(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_HEADER hdr, ZCL_STRING sep,
			  ZCL_BOOL soft)
{
	CheckContext(ctx);
	// Without a request or a fetch there are no headers to select, and EachHeaderValue would stop
	// on its assertion.
	if (ctx->req == nullptr && ctx->bo == nullptr)
		return 0;
	const struct zmod_priv *ns = Namespace(priv_task);
	ZCL_INT sum = 0;
	EachHeaderValue(ctx, hdr, [&](const char *v) {
		sum += PurgeKeys(ctx, ns, v, sep, soft);
		return true;
	});
	return sum;
}

ZCL_INT zmod_purge_blob(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_BLOB blob, ZCL_BOOL soft)
{
	CheckContext(ctx);
	if (blob == nullptr)
		return 0;
	const Lifetimes l = PurgeLifetimes(soft);
	return ZPI_QTAG_Purge(ctx, blob, 0, Namespace(priv_task), l.ttl, l.grace, l.keep);
}

ZCL_INT zmod_purge_expr(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_STRING expression,
			ZCL_BOOL soft)
{
	CheckContext(ctx);
	// The purge runs on a worker, taken from the client request if there is one and otherwise from
	// the fetch.
	struct worker *wrk = ctx->req != nullptr  ? ctx->req->wrk
			     : ctx->bo != nullptr ? ctx->bo->wrk
						  : nullptr;
	if (wrk == nullptr) {
		ZRT_fail(ctx, "qtag.purge_expr: wrong context");
		return -1;
	}
	char err[QTAG_EXPR_ERRLEN];
	// Makes err a valid string for the log line whatever the compile step writes.
	err[0] = '\0';
	struct qtag_expr *expr = QTAG_ExprCompile(expression != nullptr ? expression : "",
						  Namespace(priv_task), err, sizeof err);
	if (expr == nullptr) {
		// A bad expression is logged but does not fail the task; the caller sees -1, which no
		// count of purged objects can be.
		QTAG_ExprPurgeFailed();
		ZSLb(ctx->zsl, SLT_QTAG, "purge_expr: parse error: %s", err);
		return -1;
	}
	QTAG_ExprDebugLog(ctx->zsl, expr);
	const Lifetimes l = PurgeLifetimes(soft);
	const uint32_t n = QTAG_ExprPurge(wrk, expr, ctx->now, l.ttl, l.grace, l.keep);
	QTAG_ExprFree(&expr);
	return static_cast<ZCL_INT>(n);
}

namespace {

void ListOne(const unsigned char *hash, size_t len, void *priv)
{
	struct qtag_stringlist *sl = static_cast<struct qtag_stringlist *>(priv);
	ZAS_check_obj(sl, QTAG_STRINGLIST_MAGIC);
	// Text already in the buffer means an earlier hash, so separators stand only between hashes:
	// the bytes 0a ff and then 01 give "0aff,01".
	if (ZSB_len(sl->buf) > 0)
		(void)ZSB_cat(sl->buf, sl->sep);
	// The results of the appends are ignored because a buffer that ran full is reported by
	// ZSB_finish in zmod_get_hashed_keys.
	for (size_t i = 0; i < len; i++)
		(void)ZSB_printf(sl->buf, "%.2x", hash[i]);
}

}  // namespace

ZCL_STRING zmod_get_hashed_keys(ZRT_CTX ctx, ZCL_STRING sep)
{
	CheckContext(ctx);
	if ((ctx->method & (ZCL_MET_HIT | ZCL_MET_DELIVER)) == 0) {
		ZRT_fail(ctx, "can only be called from zcl_hit{} or zcl_deliver{}");
		return nullptr;
	}
	ZAS_check_obj(ctx->req, REQ_MAGIC);
	ZAS_check_nonzero(ctx->req->objcore);
	ZAS_check_obj(ctx->req->wrk, WORKER_MAGIC);
	struct qtag_stringlist sl = {};
	sl.magic = QTAG_STRINGLIST_MAGIC;
	sl.sep = sep != nullptr && *sep != '\0' ? sep : ",";
	// The length of the listing is not known beforehand, so all the free workspace is taken. Each
	// way out below has to release it once, or the task could not allocate again.
	const unsigned room = WS_ReserveAll(ctx->ws);
	// A fixed buffer needs two bytes: one for text and one for its NUL.
	zsb zbuf;
	if (room < 2) {
		WS_Release(ctx->ws, 0);
		WS_MarkOverflow(ctx->ws);
		ZRT_fail(ctx, "No workspace for QTags");
		return nullptr;
	}
	char *front = static_cast<char *>(WS_Front(ctx->ws));
	// The size parameter is an int, hence the cap on very large workspaces.
	sl.buf = ZSB_new(&zbuf, front, static_cast<int>(room > INT32_MAX ? INT32_MAX : room), 0);
	ZAS_check_nonzero(sl.buf);
	QTAG_List(ctx->req->wrk, ctx->req->objcore, ListOne, &sl);
	if (ZSB_finish(sl.buf) != 0) {
		WS_Release(ctx->ws, 0);
		WS_MarkOverflow(ctx->ws);
		ZRT_fail(ctx, "No workspace for QTags");
		ZSB_delete(sl.buf);
		return nullptr;
	}
	const size_t len = static_cast<size_t>(ZSB_len(sl.buf));
	// Keeps the text and its NUL and gives back the rest. An object without hashes returns an
	// empty string, not NULL.
	WS_Release(ctx->ws, static_cast<unsigned>(len + 1));
	ZSB_delete(sl.buf);
	return front;
}

ZCL_VOID zmod_namespace(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_STRING text)
{
	CheckContext(ctx);
	ZAS_check_nonzero(priv_task);
	// Empty text does not clear the namespace; zmod_namespace_reset does that.
	if (text == nullptr || *text == '\0')
		return;
	const size_t len = strlen(text);
	if (len > INT32_MAX) {
		ZRT_fail(ctx, "qtag.namespace(): Out of workspace");
		return;
	}
	// The container is allocated once per task and reused, so a later call only replaces the text
	// pointer and length.
	struct qtag_namespace_container *c =
	    static_cast<struct qtag_namespace_container *>(priv_task->priv);
	if (c == nullptr) {
		c = static_cast<struct qtag_namespace_container *>(WS_Alloc(ctx->ws, sizeof *c));
		if (c == nullptr) {
			ZRT_fail(ctx, "qtag.namespace(): Out of workspace");
			return;
		}
		memset(c, 0, sizeof *c);
		c->magic = QTAG_NAMESPACE_CONTAINER_MAGIC;
		// Stored before the text is copied. If the copy then fails, the container holds a NULL
		// text of length 0, the same state a reset leaves.
		priv_task->priv = c;
	}
	ZAS_check_obj(c, QTAG_NAMESPACE_CONTAINER_MAGIC);
	// A copy that does not fit leaves the former namespace in place.
	void *copy = WS_Copy(ctx->ws, text, -1);
	if (copy == nullptr) {
		ZRT_fail(ctx, "qtag.namespace(): Out of workspace");
		return;
	}
	c->ns.priv = copy;
	c->ns.len = static_cast<long>(len);
}

ZCL_VOID zmod_namespace_reset(ZRT_CTX ctx, struct zmod_priv *priv_task)
{
	CheckContext(ctx);
	ZAS_check_nonzero(priv_task);
	if (priv_task->priv == nullptr)
		return;
	struct qtag_namespace_container *c =
	    static_cast<struct qtag_namespace_container *>(priv_task->priv);
	ZAS_check_obj(c, QTAG_NAMESPACE_CONTAINER_MAGIC);
	// The container stays in the slot, so the next zmod_namespace needs workspace only for its
	// text.
	c->ns.priv = nullptr;
	c->ns.len = 0;
}
