// The validation call and the verdict: the form POSTed through libhttpxfer, a bounded
// wait, the answer classified into the X-DataDomeResponse header of the client request,
// and the service's headers, redirect and block page applied later. Every failure to
// reach a verdict lets the request pass.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/crypto.h>

#include "dd.h"
#include "zeltrop/zas.h"

namespace {

#define H_X_DataDomeResponse "\023X-DataDomeResponse:"
#define H_X_DataDome_ClientID "\024X-DataDome-ClientID:"

template <class T>
void SetOpt(CURL *easy, CURLoption option, T value)
{
	const CURLcode cc = curl_easy_setopt(easy, option, value);
	if (cc != CURLE_OK)
		ZAS_Fail("dd_post_request", ZAS_FILE, __LINE__, curl_easy_strerror(cc), ZAS_ASSERT);
}

void dd_ctx_free(void *p)
{
	auto *state = static_cast<struct dd_ctx *>(p);
	ZAS_check_obj(state, DD_CTX_MAGIC);
	if (state->req != nullptr)
		curz_req_destroy(&state->req);
	state->magic = 0;
}

// 0 when the service answered, else the verdict to fall back to. *preq is taken at entry
// and given back: the same handle, or NULL once abandoned to the engine.
unsigned dd_post_request(ZRT_CTX ctx, curz_req **preq, const struct zmod_datadome_init *obj)
{
	const int debug = DBG_Bit(cache_param, DBG_ZTC_MODE);
	curz_req *req = *preq;
	*preq = nullptr;
	const char *body;
	size_t len;
	const unsigned built = dd_build_body(ctx, obj, &body, &len);
	if (built != 0) {
		*preq = req;
		return built;
	}
	if (http_GetHdr(ctx->http_req, H_X_DataDome_ClientID, nullptr))
		curz_req_set_reqheader(req, "X-DataDome-X-Set-Cookie", "true", 0);
	char *posted = static_cast<char *>(curz_req_alloc(req, len + 1));
	ZAS_check_nonzero(posted);
	memcpy(posted, body, len + 1);
	// The body now lives in the handle; keeping its buffer would leave a small workspace
	// without room for the verdict header. It opens with the key, which must not stay
	// behind in the workspace given back.
	OPENSSL_cleanse(const_cast<char *>(body), len);
	WS_Release(ctx->ws, 0);

	// Whole milliseconds: a fraction below one makes the wait a poll, a negative timeout
	// a wait without limit. A configured duration past what a wait can take is cut
	// there before it is converted.
	constexpr long kLongestWaitMs = INT_MAX / DD_TRANSFER_TIMEOUT_FACTOR;
	long tmo;
	if (obj->tmo < 0)
		tmo = -1;
	else if (obj->tmo < static_cast<double>(kLongestWaitMs))
		tmo = static_cast<long>(obj->tmo);
	else
		tmo = kLongestWaitMs;
	// Without limits of its own a transfer to a hanging service would hold its engine
	// task long after the wait gave up, until the engine refuses every module's sends.
	// A wait without limit gives up on nothing: its transfer gets the longest limit, not
	// the floor, or a slow answer would be cut short and the request let through.
	long transfer_ms = DD_TRANSFER_TIMEOUT_FACTOR * (tmo < 0 ? kLongestWaitMs : tmo);
	if (transfer_ms < DD_TRANSFER_TIMEOUT_FLOOR_MS)
		transfer_ms = DD_TRANSFER_TIMEOUT_FLOOR_MS;
	SetOpt(req->easy, CURLOPT_URL, obj->url);
	SetOpt(req->easy, CURLOPT_POSTFIELDS, posted);
	SetOpt(req->easy, CURLOPT_SSL_VERIFYPEER, 1L);
	SetOpt(req->easy, CURLOPT_SSL_VERIFYHOST, 2L);
	SetOpt(req->easy, CURLOPT_CONNECTTIMEOUT_MS, transfer_ms);
	SetOpt(req->easy, CURLOPT_TIMEOUT_MS, transfer_ms);

	curz_task *task = nullptr;
	const char *refused = curz_engine_exec(&req, &task, debug, 0);
	if (refused != nullptr) {
		DD_LOG(ctx, "%s(): failed to POST: %s", "dd_post_request", refused);
		*preq = req;
		return 200;
	}
	ZAS_assert(req == nullptr && task != nullptr);
	req = curz_engine_wait(&task, static_cast<int>(tmo));
	if (req == nullptr) {
		curz_engine_detach(&task);
		ZAS_assert(task == nullptr);
		DD_LOG(ctx, "%s(): failed to POST: %s", "dd_post_request",
		       "timeout waiting for response");
		return 200;
	}
	ZAS_assert(task == nullptr);
	ZAS_check_obj(req, CURZ_REQ_MAGIC);
	struct curz_debugline *line;
	STAILQ_FOREACH(line, &req->debuglog, list)
	DD_LOG(ctx, "%s(): %s", "dd_post_request", line->line);
	*preq = req;
	if (req->cc != CURLE_OK) {
		DD_LOG(ctx, "%s(): failed to POST: %s", "dd_post_request",
		       curl_easy_strerror(req->cc));
		return 200;
	}
	return 0;
}

unsigned dd_post_response(ZRT_CTX ctx, curz_req *req, long code)
{
	switch (code) {
	case 401:
	case 403:
		DD_LOG(ctx, "%s(): Request blocked", "dd_post_response");
		DD_COUNT(req_blocked);
		return static_cast<unsigned>(code);
	case 429:
		DD_LOG(ctx, "%s(): Request rate limited", "dd_post_response");
		DD_COUNT(req_limited);
		return 429;
	case 301:
	case 302:
		DD_LOG(ctx, "%s(): Redirect client", "dd_post_response");
		DD_COUNT(req_redirected);
		return static_cast<unsigned>(code);
	default: break;
	}
	if (dd_copy_headers(ctx, req, 0) != 0)
		return 503;
	if (code == 200) {
		DD_LOG(ctx, "%s(): Request passed", "dd_post_response");
		DD_COUNT(req_passed);
	} else if (code == 400) {
		DD_LOG(ctx, "%s(): Invalid credentials (KEY)", "dd_post_response");
		DD_COUNT(req_bad);
	} else {
		DD_LOG(ctx, "%s(): Unexpected status (%ld)", "dd_post_response", code);
		DD_COUNT(req_unknown);
	}
	// The service's status is the verdict: the program, which reads it, decides what a
	// refused key or an outage of the service means for its clients.
	return static_cast<unsigned>(code);
}

unsigned dd_validate_response(ZRT_CTX ctx, curz_req *req)
{
	long code = 0;
	const CURLcode cc = curl_easy_getinfo(req->easy, CURLINFO_RESPONSE_CODE, &code);
	if (cc != CURLE_OK) {
		DD_LOG(ctx, "%s(): Could not get HTTP status: %s", "dd_validate_response",
		       curl_easy_strerror(cc));
		DD_COUNT(req_no_status);
		return 200;
	}
	const char *stated = curz_req_get_respheader(req, "X-DataDomeResponse");
	if (stated != nullptr && strtol(stated, nullptr, 10) != code) {
		DD_LOG(ctx, "%s(): status verification failed", "dd_validate_response");
		DD_COUNT(req_status);
		return 200;
	}
	if ((code == 301 || code == 302) && curz_req_get_respheader(req, "Location") == nullptr) {
		DD_LOG(ctx, "%s(): No Location header", "dd_validate_response");
		DD_COUNT(req_no_location);
		return 200;
	}
	if (code == 0)
		return 200;
	return dd_post_response(ctx, req, code);
}

// The state of a task whose check_request() ran, else the task fails.
struct dd_ctx *State(ZRT_CTX ctx, struct zmod_priv *priv, const char *function)
{
	ZAS_check_nonzero(priv);
	if (priv->priv == nullptr) {
		ZRT_fail(ctx, "ZMOD-DataDome %s(): .check_request() not called in zcl_recv",
			 function);
		return nullptr;
	}
	auto *state = static_cast<struct dd_ctx *>(priv->priv);
	ZAS_check_obj(state, DD_CTX_MAGIC);
	return state;
}

int Verdict(ZRT_CTX ctx, struct http *hp)
{
	const int status = dd_handle_status(ctx, hp);
	if (status < 0)
		ZRT_fail(ctx, "ZMOD-DataDome %s(): No header with name X-DataDomeResponse",
			 "dd_handle_status");
	return status;
}

}  // namespace

int dd_handle_status(ZRT_CTX ctx, struct http *hp)
{
	(void)ctx;
	const char *value = nullptr;
	if (!http_GetHdr(hp, H_X_DataDomeResponse, &value))
		return -1;
	const auto status = static_cast<uint16_t>(strtoul(value, nullptr, 10));
	http_Unset(hp, H_X_DataDomeResponse);
	return status;
}

unsigned dd_copy_headers(ZRT_CTX ctx, curz_req *req, int to_response)
{
	const char *list = curz_req_get_respheader(req, to_response ? "X-DataDome-headers"
								    : "X-DataDome-request-headers");
	if (list == nullptr)
		return 0;
	char *copy = static_cast<char *>(WS_Copy(ctx->ws, list, -1));
	if (copy == nullptr) {
		ZRT_fail(ctx, "ZMOD-DataDome %s(): client_workspace overflowed", "dd_copy_headers");
		DD_COUNT(client_workspace_overflow);
		return 503;
	}
	struct http *target = to_response ? ctx->http_resp : ctx->http_req;
	char *save = nullptr;
	for (char *name = strtok_r(copy, " ", &save); name != nullptr;
	     name = strtok_r(nullptr, " ", &save)) {
		const char *value = curz_req_get_respheader(req, name);
		if (value != nullptr)
			http_PrintfHeader(target, "%s: %s", name, value);
	}
	return 0;
}

void zmod_init_check_request(ZRT_CTX ctx, struct zmod_datadome_init *obj, struct zmod_priv *priv)
{
	ZAS_check_obj(obj, DD_INIT_MAGIC);
	ZAS_check_nonzero(priv);
	if (!(ctx->method & ZCL_MET_RECV)) {
		ZRT_fail(ctx, "ZMOD-DataDome %s(): not zcl_recv", "zmod_init_check_request");
		return;
	}
	if (priv->priv != nullptr) {
		ZRT_fail(ctx, "ZMOD-DataDome %s(): can only be called once",
			 "zmod_init_check_request");
		return;
	}
	auto *state = static_cast<struct dd_ctx *>(WS_Alloc(ctx->ws, sizeof(struct dd_ctx)));
	if (state == nullptr) {
		ZRT_fail(ctx, "ZMOD-DataDome %s(): client_workspace overflowed",
			 "zmod_init_check_request");
		DD_COUNT(client_workspace_overflow);
		return;
	}
	state->magic = DD_CTX_MAGIC;
	state->req = nullptr;
	priv->priv = state;
	priv->free = dd_ctx_free;
	DD_COUNT(req);

	curz_req *req = curz_req_new(DD_REQUEST_ID, DD_REQUEST_LABEL);
	ZAS_check_obj(req, CURZ_REQ_MAGIC);
	unsigned verdict = dd_post_request(ctx, &req, obj);
	if (verdict != 0) {
		DD_COUNT(req_failed);
	} else {
		DD_COUNT(req_sent);
		verdict = dd_validate_response(ctx, req);
	}
	state->req = req;
	http_Unset(ctx->http_req, H_X_DataDomeResponse);
	http_PrintfHeader(ctx->http_req, "X-DataDomeResponse: %lu",
			  static_cast<unsigned long>(verdict));
}

ZCL_INT zmod_init_synth(ZRT_CTX ctx, struct zmod_datadome_init *obj, struct zmod_priv *priv)
{
	ZAS_check_obj(obj, DD_INIT_MAGIC);
	if (!(ctx->method & ZCL_MET_SYNTH)) {
		ZRT_fail(ctx, "ZMOD-DataDome %s(): must be called from zcl_synth",
			 "zmod_init_synth");
		return -1;
	}
	struct dd_ctx *state = State(ctx, priv, "zmod_init_synth");
	if (state == nullptr)
		return -1;
	curz_req *req = state->req;
	if (req == nullptr)
		return 0;
	const int verdict = Verdict(ctx, ctx->http_req);
	if (verdict < 0)
		return -1;
	if (static_cast<uint16_t>(verdict) != ctx->http_resp->status) {
		DD_LOG(ctx, "%s(): Inconsistent status code (DataDome vs. Zeltrop)",
		       "zmod_init_synth");
		return 0;
	}
	if (dd_copy_headers(ctx, req, 1) != 0)
		return -1;
	switch (verdict) {
	case 301:
	case 302: {
		const char *location = curz_req_get_respheader(req, "Location");
		if (location == nullptr) {
			ZRT_fail(ctx, "ZMOD-DataDome %s(): No Location header",
				 "dd_copy_location_header");
			return -1;
		}
		http_PrintfHeader(ctx->http_resp, "Location: %s", location);
		break;
	}
	case 401:
	case 403:
	case 429: break;
	default: return 0;
	}
	if (req->resp_body != nullptr)
		ZRT_l_resp_body(ctx, ZSB_data(req->resp_body), zrt_magic_string_end);
	return 1;
}

void zmod_init_deliver(ZRT_CTX ctx, struct zmod_datadome_init *obj, struct zmod_priv *priv)
{
	ZAS_check_obj(obj, DD_INIT_MAGIC);
	if (!(ctx->method & ZCL_MET_DELIVER)) {
		ZRT_fail(ctx, "ZMOD-DataDome %s(): must be called from zcl_deliver",
			 "zmod_init_deliver");
		return;
	}
	struct dd_ctx *state = State(ctx, priv, "zmod_init_deliver");
	if (state == nullptr || state->req == nullptr)
		return;
	if (Verdict(ctx, ctx->http_req) < 0)
		return;
	dd_copy_headers(ctx, state->req, 1);
}

void zmod_init_fetch(ZRT_CTX ctx, struct zmod_datadome_init *obj)
{
	ZAS_check_obj(obj, DD_INIT_MAGIC);
	if (!(ctx->method & ZCL_MET_BACKEND_FETCH)) {
		ZRT_fail(ctx, "ZMOD-DataDome %s(): must be called from zcl_backend_fetch",
			 "zmod_init_fetch");
		return;
	}
	Verdict(ctx, ctx->http_bereq);
}
