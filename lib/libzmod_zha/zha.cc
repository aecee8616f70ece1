// The replication agent reads only what this module writes into the transaction log;
// the record texts below are its protocol and must not change.
#include <stdlib.h>
#include <string.h>

#include "host/busyobj.h"
#include "host/http.h"
#include "host/obj.h"
#include "host/params.h"
#include "host/req.h"
#include "host/zsl.h"
#include "zeltrop/zas.h"
#include "zmod_zha_if.h"

namespace {

// Each piece of a replicated body is logged behind this prefix. The length leaves out the
// terminating NUL, so it is 9 and body bytes start at offset 9 of a record.
constexpr char kBodyPrefix[] = "zha-body:";
constexpr size_t kBodyPrefixLen = sizeof kBodyPrefix - 1;

bool IsTokenChar(unsigned char c)
{
	if (c >= '0' && c <= '9')
		return true;
	// Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 'a' (0x61). No byte outside
	// the two letter ranges lands between 'a' and 'z' this way.
	if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')
		return true;
	// strchr also finds the terminating NUL of its string, so c == '\0' has to be ruled out
	// separately.
	return strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// The agent replays "name: value" as a request header: a CR or LF in either would give
// it headers nobody asked for.
bool IsSafeHeader(const char *name, const char *value)
{
	// An empty name would pass the loop below, which rejects only bad characters. An empty value
	// is accepted.
	if (*name == '\0')
		return false;
	for (const char *p = name; *p != '\0'; p++)
		if (!IsTokenChar(static_cast<unsigned char>(*p)))
			return false;
	for (const char *p = value; *p != '\0'; p++) {
		// Compared as unsigned: where char is signed, a byte such as 0xE9 would be negative and
		// fail the test for control bytes.
		unsigned char c = static_cast<unsigned char>(*p);
		if ((c < 0x20 && c != '\t') || c == 0x7F)
			return false;
	}
	return true;
}

// Marks the task as not to be replicated. priv->priv holds the caller's pointer, not a copy, so
// the reason must stay valid for as long as zmod_replicate_body may print it. A later call
// replaces the earlier reason and logs both records again.
void Forbid(ZRT_CTX ctx, struct zmod_priv *priv, const char *reason)
{
	// A null pointer in priv->priv means "allowed", so a missing reason needs a text for the ban
	// to take effect.
	if (reason == nullptr)
		reason = "no reason given";
	priv->priv = const_cast<char *>(reason);
	ZSLb(ctx->zsl, SLT_ZCL_Log, "Forbidding replication: %s", reason);
	ZSLb(ctx->zsl, SLT_Debug, "zha-forbid: *");
}

// What DumpPiece needs besides the bytes: the log to write to and the record size limit taken when
// the dump began.
struct BodyDump {
	struct zsl_log *zsl;
	unsigned reclen;
};

// Callback for ZRB_Iterate: logs one piece of the body as one or more records, each with the
// prefix. A piece is split by length alone, so record borders say nothing about the content. A
// piece of length zero writes no record.
int DumpPiece(void *priv, unsigned flush, unsigned last, const void *ptr, ssize_t len)
{
	(void)flush;
	(void)last;
	auto *dump = static_cast<BodyDump *>(priv);
	// A record too short for the prefix and one byte cannot carry the body.
	if (dump->reclen <= kBodyPrefixLen + 1)
		return 1;
	// With a reclen of 255, room is 254 and a record carries 245 body bytes, so a piece of 600
	// bytes becomes records of 245, 245 and 110. The check above keeps this share at one byte or
	// more; at zero the loop would never end.
	size_t room = dump->reclen - 1;
	char *buf = static_cast<char *>(malloc(room));
	ZAS_assert(buf != nullptr);
	memcpy(buf, kBodyPrefix, kBodyPrefixLen);
	const char *p = static_cast<const char *>(ptr);
	size_t left = len > 0 ? static_cast<size_t>(len) : 0;
	while (left > 0) {
		size_t n = left < room - kBodyPrefixLen ? left : room - kBodyPrefixLen;
		memcpy(buf + kBodyPrefixLen, p, n);
		// The text is passed as a begin and end pointer because body bytes may include NUL, which
		// would cut a "%s" short.
		ZSLbt(dump->zsl, SLT_Debug, txt{buf, buf + kBodyPrefixLen + n});
		p += n;
		left -= n;
	}
	free(buf);
	return 0;
}

}  // namespace

extern "C" {

ZCL_VOID zmod_add_header(ZRT_CTX ctx, ZCL_STRING name, ZCL_STRING value)
{
	// A header taken from an unset string is skipped without a log record, unlike a malformed one,
	// which is reported below.
	if (name == nullptr || value == nullptr)
		return;
	if (!IsSafeHeader(name, value)) {
		ZSLb(ctx->zsl, SLT_ZCL_Error,
		     "zha.add_header(): not an HTTP header name, or a control byte in the value");
		return;
	}
	ZSLb(ctx->zsl, SLT_Debug, "zha-header:%s: %s", name, value);
}

ZCL_VOID zmod_forbid_replication(ZRT_CTX ctx, struct zmod_priv *priv, ZCL_STRING reason)
{
	Forbid(ctx, priv, reason);
}

// True until Forbid has stored a reason in the same priv, whether through zmod_forbid_replication
// or zmod_check.
ZCL_BOOL zmod_replication_allowed(ZRT_CTX ctx, struct zmod_priv *priv)
{
	(void)ctx;
	return priv->priv == nullptr;
}

// Logs the request body for the agent. Replication must not have been forbidden and the body must
// already be cached. When either does not hold, an error is logged and no body record is written.
ZCL_VOID zmod_replicate_body(ZRT_CTX ctx, struct zmod_priv *priv)
{
	if (priv->priv != nullptr) {
		ZSLb(ctx->zsl, SLT_ZCL_Error,
		     "zha-log: aborting body dump as replication was forbidden (%s)",
		     static_cast<const char *>(priv->priv));
		return;
	}
	struct req *req = ctx->req;
	ZAS_assert(req != nullptr && req->magic == REQ_MAGIC);
	if (req->req_body_status != REQ_BODY_CACHED) {
		ZSLb(ctx->zsl, SLT_ZCL_Error,
		     "zha-log: Unbuffered req.body (use std.cache_req_body() to buffer it)");
		return;
	}
	BodyDump dump{ctx->zsl, cache_param->zsl_reclen};
	if (ZRB_Iterate(req, DumpPiece, &dump) < 0)
		ZSLb(
		    ctx->zsl, SLT_ZCL_Error,
		    "zha-log: Iteration on req.body didn't succeed. Maybezsl_reclen is too small?");
}

// Forbids replication when a request line part or header is too long for one log record. It reads
// http0, the same copy zmod_rollback restores from, so changes made to req->http do not count.
ZCL_VOID zmod_check(ZRT_CTX ctx, struct zmod_priv *priv)
{
	struct req *req = ctx->req;
	ZAS_assert(req != nullptr && req->http0 != nullptr);
	const struct http *hp = req->http0;
	size_t limit = cache_param->zsl_reclen - 1;
	for (unsigned u = 0; u < hp->nhd; u++) {
		const txt &t = hp->hd[u];
		if (t.b == nullptr)
			continue;
		// With a zsl_reclen of 255 the limit is 254: a field of 254 bytes passes, one of 255
		// forbids. The first such field settles it, so the scan stops there.
		if (static_cast<size_t>(t.e - t.b) > limit) {
			Forbid(ctx, priv,
			       "header/url too longto replicate, forbidding. To avoid this, "
			       "increase zsl_reclen");
			return;
		}
	}
}

ZCL_VOID zmod_rollback(ZRT_CTX ctx)
{
	if (ctx->method != ZCL_MET_MISS) {
		ZRT_fail(ctx, "zha.rollback can only happen in zcl_miss");
		return;
	}
	ZAS_assert(ctx->req != nullptr);
	// Overwrites the working headers with those in http0, so edits made to req->http before this
	// point are lost.
	HTTP_Copy(ctx->req->http, ctx->req->http0);
}

ZCL_BACKEND zmod_fail_backend(ZRT_CTX ctx)
{
	(void)ctx;
	return nullptr;
}

// The message goes through "%s", so percent signs in it are not read as a format. Without a log in
// the context, the record is written by ZSL with id 0.
ZCL_VOID zmod_log(ZRT_CTX ctx, ZCL_STRING msg)
{
	if (msg == nullptr)
		msg = "";
	if (ctx->zsl != nullptr)
		ZSLb(ctx->zsl, SLT_ZHA6, "%s", msg);
	else
		ZSL(SLT_ZHA6, 0, "%s", msg);
}

ZCL_BOOL zmod_is_esi(ZRT_CTX ctx)
{
	if (ctx->req == nullptr || ctx->req->objcore == nullptr)
		return 0;
	return ZRT_r_obj_can_esi(ctx) != 0;
}

// Looks up a storage backend by its exact, case-sensitive name. A match is returned from any
// method; a null, empty or unknown name falls back to the storage of the current request or fetch,
// and the call fails where there is neither.
ZCL_STEVEDORE zmod_stevedore(ZRT_CTX ctx, ZCL_STRING name)
{
	if (name != nullptr && *name != '\0')
		for (const struct stevedore *stv = STV__iter(nullptr); stv != nullptr;
		     stv = STV__iter(stv))
			if (stv->zcl_name != nullptr && strcmp(stv->zcl_name, name) == 0)
				return stv;
	// A task that never chose a storage backend holds NULL, the default: that is what
	// it gets back, and the record names no backend.
	if (ctx->method & ZCL_MET_TASK_C) {
		ZAS_assert(ctx->req != nullptr);
		const struct stevedore *stv = ctx->req->storage;
		ZSLb(ctx->zsl, SLT_ZCL_Log, "str2stv(\"%s\"): Not found, return \"%s\"",
		     name != nullptr ? name : "",
		     stv != nullptr && stv->zcl_name != nullptr ? stv->zcl_name : "");
		return stv;
	}
	// ctx->method is tested as a bit mask, so one test covers both backend methods. Here the
	// storage comes from the busy object, and the fallback is not logged.
	if (ctx->method & (ZCL_MET_BACKEND_RESPONSE | ZCL_MET_BACKEND_ERROR)) {
		ZAS_assert(ctx->bo != nullptr);
		return ctx->bo->storage;
	}
	ZRT_fail(ctx, "str2stv(): Invalid calling location");
	return nullptr;
}

ZCL_VOID zmod_skip_ban(ZRT_CTX ctx)
{
	if (ctx->req == nullptr) {
		ZRT_fail(ctx, "Must be used in a request context");
		return;
	}
	ctx->req->skip_ban = 1;
}

// Returns the object's TTL in seconds. A TTL of 0.0004 is returned as 0.001, while zero and
// negative values pass unchanged. Outside zcl_deliver the call fails and the 0 returned is only a
// filler.
ZCL_DURATION zmod_get_ttl_full(ZRT_CTX ctx)
{
	if (ctx->method != ZCL_MET_DELIVER) {
		ZRT_fail(ctx, "zha.get_ttl_whole() can only be used in zcl_deliver");
		return 0;
	}
	ZAS_assert(ctx->req != nullptr && ctx->req->objcore != nullptr);
	double ttl = ctx->req->objcore->ttl;
	// The agent reads a positive TTL as "cache it": keep it from printing as zero.
	if (ttl > 0 && ttl < 0.001)
		ttl = 0.001;
	return ttl;
}

ZCL_TIME zmod_get_insertion_time(ZRT_CTX ctx)
{
	if (ctx->method != ZCL_MET_DELIVER) {
		ZRT_fail(ctx, "zha.get_insertion_time() can only be used in zcl_deliver");
		return 0;
	}
	ZAS_assert(ctx->req != nullptr && ctx->req->objcore != nullptr);
	return ctx->req->objcore->t_origin;
}

// Sets t_origin on the object being fetched, the field zmod_get_insertion_time reads at delivery.
// The time is stored as given, without a range check.
ZCL_VOID zmod_set_insertion_time(ZRT_CTX ctx, ZCL_TIME time)
{
	if (ctx->method != ZCL_MET_BACKEND_RESPONSE) {
		ZRT_fail(ctx, "zha.set_insertion_time() can only be used in zcl_backend_response");
		return;
	}
	ZAS_assert(ctx->bo != nullptr && ctx->bo->fetch_objcore != nullptr);
	ctx->bo->fetch_objcore->t_origin = time;
	ZSLb(ctx->zsl, SLT_ZCL_Log, "zha.set_insertion_time(%lf)", time);
}

}  // extern "C"
