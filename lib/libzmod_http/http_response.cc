// Collecting a sent request's response from the engine and reading it. Texts and blobs
// handed back point into the request handle, which lives until the task ends.
#include <limits.h>
#include <string.h>
#include <strings.h>

#include "host/host.h"
#include "http.h"
#include "zeltrop/zas.h"

namespace {

// The engine gave the request back.
void Collect(ZRT_CTX ctx, struct http_name *n, curz_req *req)
{
	// The engine must hand back a live request, so a null or stale pointer stops here. n->req is
	// set before the debug log is written because http_debuglog_to_zsl reads the lines through it.
	ZAS_check_obj(req, CURZ_REQ_MAGIC);
	n->req = req;
	n->state = NAME_DONE;
	http_debuglog_to_zsl(ctx, n);
}

unsigned ElapsedMs(const struct http_name *n)
{
	// Until Collect has run, the log shows 0 ms however long ago the request was sent.
	if (n->state != NAME_DONE)
		return 0;
	// Measured on the wall clock, which may be set back (or far ahead) during a transfer:
	// a time outside what the count holds is shown at its nearest end, not converted as
	// it stands.
	const double ms = n->req->elapsed * 1000.0;
	// Written as a negated comparison so that a NaN ends here too; `ms <= 0` would let it through
	// to the cast.
	if (!(ms > 0))
		return 0;
	// Converting a double beyond the range of unsigned is undefined, so the bound is tested before
	// the cast. An elapsed time of 0.3004 s gives 300.4 and is shown as 300.
	if (ms >= static_cast<double>(UINT_MAX))
		return UINT_MAX;
	return static_cast<unsigned>(ms);
}

}  // namespace

// Needs name->req to be set. The list is walked without being emptied, so a second call logs the
// same lines again.
void http_debuglog_to_zsl(ZRT_CTX ctx, const struct http_name *name)
{
	struct curz_debugline *line;
	STAILQ_FOREACH(line, &name->req->debuglog, list)
	http_log(ctx, name, CURZ_LOG_DEBUG, "%s", line->line);
}

ZCL_BOOL zmod_resp_is_ready(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_INT name)
{
	struct http_name *n = http_lookup_name(ctx, priv_task, name);
	if (n == nullptr)
		return 0;
	// Only a sent request is polled. One already collected answers true again without touching the
	// engine, and one not yet sent answers false.
	if (n->state == NAME_SENT) {
		// With a timeout of 0 a null result just means the transfer is still running, so the state
		// stays NAME_SENT and a later call can try again.
		curz_req *req = curz_engine_wait(&n->task, 0);
		if (req != nullptr)
			Collect(ctx, n, req);
	}
	const bool ready = n->state == NAME_DONE;
	http_log(ctx, n, CURZ_LOG_HIGH, "ZMOD http.%ld.resp_is_ready(): %d, time: %ums", name,
		 ready ? 1 : 0, ElapsedMs(n));
	return ready;
}

ZCL_VOID zmod_resp_wait(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_INT name)
{
	struct http_name *n = http_lookup_name(ctx, priv_task, name);
	if (n == nullptr)
		return;
	// A request that was never sent, or was already collected, has nothing to wait for and falls
	// straight through to the log line.
	if (n->state == NAME_SENT) {
		curz_req *req = curz_engine_wait(&n->task, -1);
		// The wait has no time limit, so a null here is a broken invariant and not a timeout as in
		// zmod_resp_is_ready.
		ZAS_check_nonzero(req);
		Collect(ctx, n, req);
	}
	http_log(ctx, n, CURZ_LOG_LOW, "ZMOD http.%ld.resp_wait(), time: %ums", name, ElapsedMs(n));
}

ZCL_INT zmod_resp_get_status(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_INT name)
{
	struct http_name *n = http_lookup_expect(ctx, priv_task, name, NAME_DONE);
	if (n == nullptr)
		return 0;
	long status = 0;
	// The status is read only from a transfer that succeeded. If a 200 arrives and the body is
	// then cut short, cc is an error and the answer is 0, with the cause left to
	// zmod_resp_get_errorcode.
	if (n->req->cc == CURLE_OK &&
	    curl_easy_getinfo(n->req->easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK)
		status = 0;
	http_log(ctx, n, CURZ_LOG_MEDIUM, "ZMOD http.%ld.resp_get_status(): %ld", name, status);
	return status;
}

ZCL_INT zmod_resp_get_errorcode(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_INT name)
{
	struct http_name *n = http_lookup_expect(ctx, priv_task, name, NAME_DONE);
	if (n == nullptr)
		return 0;
	// CURLE_OK is 0, the same number that is returned when the lookup gives no request.
	const long cc = static_cast<long>(n->req->cc);
	http_log(ctx, n, CURZ_LOG_MEDIUM, "ZMOD http.%ld.resp_get_errorcode(): %ld", name, cc);
	return cc;
}

ZCL_STRING zmod_resp_get_reason(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_INT name)
{
	struct http_name *n = http_lookup_expect(ctx, priv_task, name, NAME_DONE);
	if (n == nullptr)
		return "";
	const char *reason = n->req->resp_reason != nullptr ? n->req->resp_reason : "";
	http_log(ctx, n, CURZ_LOG_HIGH, "ZMOD http.%ld.resp_get_reason(): %s", name, reason);
	return reason;
}

const char *http_get_header(ZRT_CTX ctx, struct zmod_priv *priv_task, long name,
			    const char *header_name, const char *default_, bool response)
{
	if (header_name == nullptr || *header_name == '\0')
		return default_;
	// Request headers are read before sending and response headers after collecting, so the wanted
	// state depends on the side asked for.
	struct http_name *n =
	    http_lookup_expect(ctx, priv_task, name, response ? NAME_DONE : NAME_INIT);
	if (n == nullptr)
		return default_;
	const char *value = response ? curz_req_get_respheader(n->req, header_name)
				     : curz_req_get_reqheader(n->req, header_name);
	http_log(ctx, n, CURZ_LOG_HIGH, "ZMOD http.%ld.%s(%s,%s): %s", name,
		 response ? "resp_get_header" : "req_get_header", header_name, http_str(default_),
		 value != nullptr && http_header_is_credential(header_name) ? "(hidden)"
									    : http_str(value));
	// Only a missing header selects the default; one that is present with an empty value is
	// returned as the empty text.
	if (value == nullptr)
		return default_;
	// A request handle can go before the task does (a fire-and-forget send frees it when
	// its transfer ends), so a request's text is handed out as a copy on the workspace.
	if (!response) {
		value = static_cast<const char *>(WS_Copy(ctx->ws, value, -1));
		if (value == nullptr) {
			ZRT_fail(ctx, "Error: No workspace");
			return default_;
		}
	}
	return value;
}

ZCL_STRING zmod_resp_get_header(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_INT name,
				ZCL_STRING header_name, ZCL_STRING default_)
{
	return http_get_header(ctx, priv_task, name, header_name, default_, true);
}

ZCL_VOID zmod_resp_copy_headers(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_INT name,
				ZCL_STRING header_name)
{
	struct http_name *n = http_lookup_expect(ctx, priv_task, name, NAME_DONE);
	if (n == nullptr)
		return;
	// The backend response wins when the context has both.
	struct http *target = ctx->http_beresp != nullptr ? ctx->http_beresp : ctx->http_resp;
	if (target == nullptr || target->ws == nullptr) {
		ZRT_fail(ctx, "Error: Invalid resp/beresp context");
		return;
	}
	ZAS_check_obj(target, HTTP_MAGIC);
	http_log(ctx, n, CURZ_LOG_HIGH, "ZMOD http.%ld.resp_copy_header(%s)", name,
		 http_str(header_name));
	const bool all = header_name == nullptr || *header_name == '\0';
	struct curz_header *h;
	TAILQ_FOREACH(h, &n->req->resp_headers, list)
	{
		ZAS_check_obj(h, CURZ_HEADER_MAGIC);
		const size_t len = strlen(h->name);
		// The fetched message's framing would corrupt the one the host is building; the
		// copy-all form also leaves out what described the fetch's connection.
		if (http_header_is_framing(h->name, len))
			continue;
		// The test differs by form: copy-all drops hop-by-hop headers, while a named copy drops
		// every other name. A hop-by-hop header asked for by name is therefore copied, unless the
		// framing test above has already dropped it.
		if (all ? http_header_is_hop_by_hop(h->name, len)
			: strcasecmp(h->name, header_name) != 0)
			continue;
		// Each match is written by its own call, so two Set-Cookie headers are passed on as two
		// and not merged.
		http_PrintfHeader(target, "%s: %s", h->name, h->resp_value);
	}
}

ZCL_BLOB zmod_resp_get_body_blob(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_INT name)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	// Allocated before the lookup so that a failed lookup still returns an empty blob; null is
	// kept for a full workspace.
	auto *blob = static_cast<struct zmod_priv *>(WS_Alloc(ctx->ws, sizeof(struct zmod_priv)));
	if (blob == nullptr) {
		ZRT_fail(ctx, "Error: No workspace");
		return nullptr;
	}
	memset(blob, 0, sizeof *blob);
	struct http_name *n = http_lookup_expect(ctx, priv_task, name, NAME_DONE);
	if (n == nullptr)
		return blob;
	if (n->req->resp_body != nullptr) {
		blob->priv = ZSB_data(n->req->resp_body);
		blob->len = static_cast<long>(ZSB_len(n->req->resp_body));
	}
	http_log(ctx, n, CURZ_LOG_HIGH, "ZMOD http.%ld.resp_get_body_blob()", name);
	return blob;
}

ZCL_STRING zmod_resp_get_body(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_INT name)
{
	struct http_name *n = http_lookup_expect(ctx, priv_task, name, NAME_DONE);
	if (n == nullptr)
		return nullptr;
	http_log(ctx, n, CURZ_LOG_HIGH, "ZMOD http.%ld.resp_get_body()", name);
	// A missing body is null, not an empty text. Read as a C string, a body with a zero byte seems
	// to end there; the blob and zmod_resp_get_body_len carry the full length.
	return n->req->resp_body != nullptr ? ZSB_data(n->req->resp_body) : nullptr;
}

ZCL_INT zmod_resp_get_body_len(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_INT name)
{
	struct http_name *n = http_lookup_expect(ctx, priv_task, name, NAME_DONE);
	if (n == nullptr)
		return 0;
	const long len =
	    n->req->resp_body != nullptr ? static_cast<long>(ZSB_len(n->req->resp_body)) : 0;
	http_log(ctx, n, CURZ_LOG_HIGH, "ZMOD http.%ld.resp_get_body_len(): %ld", name, len);
	return len;
}
