// Building and sending a named request: URL, method, headers, body, libcurl options by
// name, the loop guard, and the hand-over to the engine.
//
// Texts from the program can come from a client's request. Whatever the program asked
// for in `validate_charset`, a CR or LF never reaches a URL, a method or a header line:
// libcurl sends custom methods and header lines as they are, so either would let a
// client add header lines or a second request.
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "host/host.h"
#include "http.h"
#include "zeltrop/zas.h"
#include "zeltrop/zct.h"

namespace {

// The check that applies whatever validate says; the callers use it for URLs, methods, header
// names and values, and text options.
bool HasLineBreak(const char *s)
{
	return strpbrk(s, "\r\n") != nullptr;
}

// Bytes from 0x80 up are not control characters here, so raw UTF-8 passes.
bool IsControl(unsigned char c)
{
	return c < 0x20 || c == 0x7f;
}

// The URL as a trace line shows it. A password in the user information is a login that
// libcurl sends like a USERPWD one, so it is replaced; the rest stays as given.
std::string UrlForTrace(const char *url)
{
	const char *auth = url;
	const char *p = url;
	while (isalnum(static_cast<unsigned char>(*p)) || *p == '+' || *p == '-' || *p == '.')
		p++;
	// libcurl finds the authority after any run of slashes that follows a scheme, one or
	// three as well as two.
	if (p > url && p[0] == ':' && p[1] == '/') {
		auth = p + 1;
		while (*auth == '/')
			auth++;
	}
	// The authority ends at the first slash, question mark or hash, so an at sign in a path or
	// query is not taken for a login. The last at sign is used, which keeps a password that holds
	// one hidden as a whole.
	const size_t auth_len = strcspn(auth, "/?#");
	const char *at = static_cast<const char *>(memrchr(auth, '@', auth_len));
	if (at == nullptr)
		return url;
	const char *colon =
	    static_cast<const char *>(memchr(auth, ':', static_cast<size_t>(at - auth)));
	if (colon == nullptr)
		return url;
	return std::string(url, static_cast<size_t>(colon + 1 - url)) + "(hidden)" + at;
}

// Line breaks are refused in either mode; spaces and other control characters only with validation
// on.
bool UrlAcceptable(const char *url, bool validate)
{
	if (HasLineBreak(url))
		return false;
	if (!validate)
		return true;
	for (const char *p = url; *p != '\0'; p++)
		if (*p == ' ' || IsControl(static_cast<unsigned char>(*p)))
			return false;
	return true;
}

// With validation on, each character must be an HTTP token character, so "GET /x" is refused for
// its space and slash.
bool MethodAcceptable(const char *method, bool validate)
{
	if (HasLineBreak(method))
		return false;
	if (!validate)
		return true;
	for (const char *p = method; *p != '\0'; p++)
		if ((zct_typtab[static_cast<unsigned char>(*p)] & ZCT_TOKEN) == 0)
			return false;
	return true;
}

// The copy is allocated from the request, so it does not depend on how long the program's own text
// lives. libcurl keeps just the pointer for POSTFIELDS and reads it during the transfer.
char *CopyToReq(curz_req *req, const char *s)
{
	const size_t n = strlen(s);
	auto *copy = static_cast<char *>(curz_req_alloc(req, n + 1));
	memcpy(copy, s, n + 1);
	return copy;
}

// The first text need not end in a NUL, as it may point into a header line. Comparing lengths
// first keeps "TE" from matching the start of a longer name.
bool EqualNoCase(const char *a, size_t alen, const char *b)
{
	return strlen(b) == alen && strncasecmp(a, b, alen) == 0;
}

// The source header set of a copy: the backend request's, else the client request's.
struct http *RequestHeaders(ZRT_CTX ctx)
{
	if (ctx->http_bereq != nullptr)
		return ctx->http_bereq;
	return ctx->http_req;
}

// Empty chunks are accepted without touching the buffer. A nonzero result reports a failed append
// to the iterator that called.
int AppendChunk(zsb *sb, const void *ptr, ssize_t len)
{
	if (len <= 0)
		return 0;
	return ZSB_bcat(sb, ptr, len) == 0 ? 0 : -1;
}

int FromRequestBody(void *priv, unsigned flush, unsigned last, const void *ptr, ssize_t len)
{
	(void)flush;
	(void)last;
	return AppendChunk(static_cast<zsb *>(priv), ptr, len);
}

int FromStoredBody(void *priv, unsigned flush, const void *ptr, ssize_t len)
{
	(void)flush;
	return AppendChunk(static_cast<zsb *>(priv), ptr, len);
}

// Options whose text is a password, a key's pass phrase, a bearer token or cookies (a
// session cookie lets its holder act as the user).
bool IsCredential(const char *param)
{
	// The lookup uses the same table as http_set_param, so an option is recognised under each
	// spelling that can set it.
	const curz_param *p = curz_params_get(param);
	if (p == nullptr)
		return false;
	switch (p->value) {
	case CURLOPT_USERPWD:
	case CURLOPT_PROXYUSERPWD:
	case CURLOPT_KEYPASSWD:
	case CURLOPT_PASSWORD:
	case CURLOPT_PROXYPASSWORD:
	case CURLOPT_TLSAUTH_PASSWORD:
	case CURLOPT_PROXY_TLSAUTH_PASSWORD:
	case CURLOPT_PROXY_KEYPASSWD:
	case CURLOPT_XOAUTH2_BEARER:
	case CURLOPT_COOKIE:
	case CURLOPT_COOKIELIST: return true;
	default: return false;
	}
}

// Options whose text is a URL that may carry a login in its user information.
bool IsProxyUrl(const char *param)
{
	const curz_param *p = curz_params_get(param);
	return p != nullptr && (p->value == CURLOPT_PROXY || p->value == CURLOPT_PRE_PROXY);
}

// Stays at the largest value, because a wrap to a negative count would look like no loop at all to
// the next hop.
long SaturatedNext(long count)
{
	return count == LONG_MAX ? LONG_MAX : count + 1;
}

// Shared end of both send calls. On success the request has passed to the engine and the state is
// `target`; on refusal the state stays NAME_INIT and the reason is only logged, without failing
// the task.
bool SendHelper(ZRT_CTX ctx, struct http_name *n, const char *function, bool resp_skip_body,
		enum name_state target)
{
	http_log(ctx, n, CURZ_LOG_LOW, "ZMOD http.%d.%s", n->id, function);
	// A negative maximum turns off both halves of the guard: no header is sent and no count is
	// compared. Otherwise a request that came in with no count goes out with 1, and one that came
	// in with 2 goes out with 3.
	if (n->loop_max >= 0) {
		char count[24];
		snprintf(count, sizeof count, "%ld", SaturatedNext(n->loop_count));
		ZAS_assert(curz_req_set_reqheader(n->req, HTTP_LOOP_HEADER, count, 1) == 0);
	}
	const char *reason = nullptr;
	// The first reason found wins, and the engine is reached only when none applies. With a
	// maximum of 3, counts 0 to 2 are sent and 3 is refused; a maximum of 0 refuses every send.
	if (!n->req->has_req_url)
		reason = "No request URL set";
	else if (n->loop_max >= 0 && n->loop_count >= n->loop_max)
		reason = "Too many loops";
	else if (n->req->cc != CURLE_OK)
		reason = curl_easy_strerror(n->req->cc);
	else
		reason = curz_engine_exec(&n->req, target == NAME_SENT ? &n->task : nullptr,
					  n->log_level == CURZ_LOG_DEBUG, resp_skip_body ? 1 : 0);
	if (reason != nullptr) {
		http_log(ctx, n, CURZ_LOG_LOW, "ZMOD http.%d.%s aborted (%s)", n->id, function,
			 reason);
		return false;
	}
	// The engine must have taken the request, since CheckName allows none in either sent state. A
	// waited send also needs the task pointer that the engine was given to fill.
	ZAS_assert(n->req == nullptr);
	n->state = target;
	return true;
}

}  // namespace

// For the list "Host, X-A", the name "x-a" matches the second word and "X-AB" matches none, as the
// lengths must agree. `name` may point into a header line, so `len` marks its end.
bool http_header_in_list(const char *name, size_t len, const char *list)
{
	const char *p = list;
	while (*p != '\0') {
		while (*p != '\0' &&
		       (*p == ',' || (zct_typtab[static_cast<unsigned char>(*p)] & ZCT_SP) != 0))
			p++;
		const char *b = p;
		while (*p != '\0' && *p != ',' &&
		       (zct_typtab[static_cast<unsigned char>(*p)] & ZCT_SP) == 0)
			p++;
		if (p > b && static_cast<size_t>(p - b) == len && strncasecmp(b, name, len) == 0)
			return true;
	}
	return false;
}

// Cookie and Set-Cookie count as well, as a session cookie is as good as a login.
bool http_header_is_credential(const char *name)
{
	return strcasecmp(name, "Authorization") == 0 ||
	       strcasecmp(name, "Proxy-Authorization") == 0 || strcasecmp(name, "Cookie") == 0 ||
	       strcasecmp(name, "Set-Cookie") == 0;
}

bool http_header_is_framing(const char *name, size_t len)
{
	return EqualNoCase(name, len, "Content-Length") ||
	       EqualNoCase(name, len, "Transfer-Encoding");
}

bool http_header_is_hop_by_hop(const char *name, size_t len)
{
	static const char *const kHopByHop[] = {"Connection", "Keep-Alive", "Proxy-Connection",
						"TE",         "Trailer",    "Upgrade"};
	for (const char *h : kHopByHop)
		if (EqualNoCase(name, len, h))
			return true;
	return false;
}

// Strict about form: "12a", "+1" and " 1" all give 0, as if no count had come.
long http_parse_loop_count(const char *value)
{
	if (value == nullptr || *value == '\0')
		return 0;
	long count = 0;
	for (const char *p = value; *p != '\0'; p++) {
		if (*p < '0' || *p > '9')
			return 0;
		const int digit = *p - '0';
		// A count past what a long holds is still a count: it stays the largest, so the
		// guard refuses rather than wraps.
		if (count > (LONG_MAX - digit) / 10)
			count = LONG_MAX;
		else
			count = count * 10 + digit;
	}
	return count;
}

// Needs a name that holds a request. The text must already live as long as the request, because
// for POSTFIELDS libcurl stores only the pointer.
int http_set_param(struct http_name *name, const char *param, const char *text, long integer,
		   bool is_string)
{
	curz_req *req = name->req;
	ZAS_check_nonzero(req->easy);
	if (is_string)
		ZAS_check_nonzero(text);
	if (param == nullptr || *param == '\0')
		return -1;
	const curz_param *p = curz_params_get(param);
	// The first libcurl error sticks: later options are refused, so SendHelper reports that error
	// as its reason.
	if (p == nullptr || req->cc != CURLE_OK)
		return -1;
	// curl_easy_setopt takes variable arguments and cannot check their type; a number given for a
	// text option would be read as a pointer.
	if (p->type != (is_string ? CURZ_PARAM_STRINGPOINT : CURZ_PARAM_LONG))
		return -1;
	// libcurl writes most text options into the request head as they are (the URL,
	// the custom method, User-Agent, Referer, Cookie...): only a body may hold a line
	// break.
	if (is_string && p->value != CURLOPT_POSTFIELDS && HasLineBreak(text))
		return -1;
	// libcurl takes as many bytes from the POSTFIELDS text as POSTFIELDSIZE says, without
	// looking for its end: a size past the text would send the memory behind it.
	const long text_len = is_string ? static_cast<long>(strlen(text)) : 0;
	// Covers the order size first, text second: after a size of 10, the three-byte text "abc" is
	// refused. An unset size is -1 and never exceeds a length.
	if (p->value == CURLOPT_POSTFIELDS && name->postfields_size > text_len)
		return -1;
	// Covers the other order: after the text "hello", a size of 5 is accepted and 6 is refused. A
	// size of -1 passes, and libcurl then measures the text itself.
	if (p->value == CURLOPT_POSTFIELDSIZE && name->postfields_len >= 0 &&
	    integer > name->postfields_len)
		return -1;
	const auto option = static_cast<CURLoption>(p->value);
	CURLcode rc = is_string ? curl_easy_setopt(req->easy, option, text)
				: curl_easy_setopt(req->easy, option, integer);
	req->cc = rc;
	// Recorded only after libcurl has accepted the value, so the two fields describe what the
	// handle really holds.
	if (rc == CURLE_OK && p->value == CURLOPT_POSTFIELDS)
		name->postfields_len = text_len;
	if (rc == CURLE_OK && p->value == CURLOPT_POSTFIELDSIZE)
		name->postfields_size = integer;
	return static_cast<int>(rc);
}

void http_set_iparam(ZRT_CTX ctx, struct http_name *name, const char *param, long value)
{
	int r = http_set_param(name, param, nullptr, value, false);
	http_log(ctx, name, CURZ_LOG_HIGH, "ZMOD http.%d.req_set_iparam(%s,%ld): %d", name->id,
		 param, value, r);
}

// Reads the header afresh on every call, so a program that changes or removes it and then calls
// this also changes what the guard compares. Without a header set, the stored count is left as it
// was.
long http_get_loops(ZRT_CTX ctx, struct http_name *name)
{
	struct http *hp = RequestHeaders(ctx);
	if (hp == nullptr)
		return 0;
	const char *value = nullptr;
	if (!http_GetHdr(hp, HTTP_LOOP_HEADER_LP, &value))
		value = nullptr;
	const long count = http_parse_loop_count(value);
	http_log(ctx, name, CURZ_LOG_HIGH, "ZMOD http.%d.req_get_loops(): %ld (%s)", name->id,
		 count, value != nullptr ? value : "none");
	name->loop_count = count;
	return count;
}

ZCL_VOID zmod_req_set_url(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_INT name, ZCL_STRING url)
{
	struct http_name *n = http_lookup_expect(ctx, priv_task, name, NAME_INIT);
	if (n == nullptr)
		return;
	// Logged before any check, so a URL that is then ignored or refused still shows up in the
	// trace.
	http_log(ctx, n, CURZ_LOG_LOW, "ZMOD http.%ld.req_set_url(%s)", name,
		 url != nullptr ? UrlForTrace(url).c_str() : http_str(url));
	// An empty URL is ignored without failing the task, and a URL set earlier stays in force.
	if (n->req->cc != CURLE_OK || url == nullptr || *url == '\0')
		return;
	if (!UrlAcceptable(url, n->validate)) {
		ZRT_fail(ctx, "Error: Invalid URL");
		return;
	}
	char *copy = CopyToReq(n->req, url);
	n->req->cc = curl_easy_setopt(n->req->easy, CURLOPT_URL, copy);
	// SendHelper refuses a request without this flag, so it is set only once libcurl has taken the
	// URL.
	if (n->req->cc == CURLE_OK)
		n->req->has_req_url = 1;
}

ZCL_VOID zmod_req_set_method(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_INT name,
			     ZCL_STRING method)
{
	struct http_name *n = http_lookup_expect(ctx, priv_task, name, NAME_INIT);
	if (n == nullptr)
		return;
	http_log(ctx, n, CURZ_LOG_MEDIUM, "ZMOD http.%ld.req_set_method(%s)", name,
		 http_str(method));
	curz_req *req = n->req;
	if (req->cc != CURLE_OK || method == nullptr || *method == '\0')
		return;
	if (!MethodAcceptable(method, n->validate)) {
		ZRT_fail(ctx, "Error: Invalid method");
		return;
	}
	// All three options are written on every call, so a later method fully replaces an earlier
	// one: POST after PURGE clears the custom method. The comparison minds case, so "post" is sent
	// as a custom method.
	long nobody = 0, post = 0;
	const char *custom = nullptr;
	if (strcmp(method, "HEAD") == 0)
		nobody = 1;
	else if (strcmp(method, "POST") == 0)
		post = 1;
	else
		custom = CopyToReq(req, method);
	req->cc = curl_easy_setopt(req->easy, CURLOPT_NOBODY, nobody);
	if (req->cc == CURLE_OK)
		req->cc = curl_easy_setopt(req->easy, CURLOPT_POST, post);
	if (req->cc == CURLE_OK)
		req->cc = curl_easy_setopt(req->easy, CURLOPT_CUSTOMREQUEST, custom);
}

ZCL_VOID zmod_req_set_header(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_INT name,
			     ZCL_STRING header, ZCL_STRING value)
{
	// Tested before the lookup, so an empty header name does nothing even for a name that was
	// never initialised.
	if (header == nullptr || *header == '\0')
		return;
	// A null value would mean removal to curz_req_set_reqheader, as req_unset_header uses it, so a
	// missing value becomes an empty one.
	if (value == nullptr)
		value = "";
	struct http_name *n = http_lookup_expect(ctx, priv_task, name, NAME_INIT);
	if (n == nullptr)
		return;
	http_log(ctx, n, CURZ_LOG_MEDIUM, "ZMOD http.%ld.req_set_header(%s,%s)", name, header,
		 http_header_is_credential(header) ? "(hidden)" : value);
	if (HasLineBreak(header) || HasLineBreak(value) ||
	    curz_req_set_reqheader(n->req, header, value, n->validate) != 0)
		ZRT_fail(ctx, "Error: Invalid header");
}

ZCL_VOID zmod_req_unset_header(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_INT name,
			       ZCL_STRING header)
{
	if (header == nullptr || *header == '\0')
		return;
	struct http_name *n = http_lookup_expect(ctx, priv_task, name, NAME_INIT);
	if (n == nullptr)
		return;
	http_log(ctx, n, CURZ_LOG_HIGH, "ZMOD http.%ld.req_unset_header(%s)", name, header);
	if (HasLineBreak(header) ||
	    curz_req_set_reqheader(n->req, header, nullptr, n->validate) != 0)
		ZRT_fail(ctx, "Error: Invalid header");
}

ZCL_STRING zmod_req_get_header(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_INT name,
			       ZCL_STRING header_name, ZCL_STRING default_)
{
	return http_get_header(ctx, priv_task, name, header_name, default_, false);
}

// With a list, copies the headers named in it; without one, all but the hop-by-hop ones. Framing
// headers are left out even when the list names them.
ZCL_VOID zmod_req_copy_headers(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_INT name,
			       ZCL_STRING list)
{
	struct http_name *n = http_lookup_expect(ctx, priv_task, name, NAME_INIT);
	if (n == nullptr)
		return;
	struct http *src = RequestHeaders(ctx);
	if (src == nullptr) {
		ZRT_fail(ctx, "Error: Invalid req/bereq context");
		return;
	}
	ZAS_check_obj(src, HTTP_MAGIC);
	http_log(ctx, n, CURZ_LOG_MEDIUM, "ZMOD http.%ld.req_copy_headers(%s)", name,
		 http_str(list));
	const bool all = list == nullptr || *list == '\0';
	// Headers are gathered in a local list and handed to the request only after all have
	// converted, so a bad one fails the task without a partial set being installed.
	struct curz_header_head copies;
	TAILQ_INIT(&copies);
	for (unsigned u = HTTP_HDR_FIRST; u < src->nhd; u++) {
		const txt &t = src->hd[u];
		if (t.b == nullptr)
			continue;
		const char *colon = static_cast<const char *>(memchr(t.b, ':', t.e - t.b));
		if (colon == nullptr)
			continue;
		const size_t len = static_cast<size_t>(colon - t.b);
		// Framing belongs to the message it came with; the copy-all form also leaves
		// out what describes the client's connection.
		if (http_header_is_framing(t.b, len))
			continue;
		// The two forms test opposite things: copy-all skips what is on the hop-by-hop list, the
		// other skips what is not on the caller's list. Naming Connection in the list therefore
		// does copy it.
		if (all ? http_header_is_hop_by_hop(t.b, len)
			: !http_header_in_list(t.b, len, list))
			continue;
		struct curz_header *h = curz_req_header_from_txt(n->req, t);
		if (h == nullptr) {
			ZRT_fail(ctx, "Error: Invalid header");
			return;
		}
		TAILQ_INSERT_TAIL(&copies, h, list);
	}
	curz_req_replace_reqheaders(n->req, &copies);
}

// Takes the client's body on the client side and the stored backend request body on the backend
// side. Only a cached body can be copied; otherwise the call logs a line and leaves the request's
// present body alone.
ZCL_VOID zmod_req_copy_body(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_INT name)
{
	struct http_name *n = http_lookup_expect(ctx, priv_task, name, NAME_INIT);
	if (n == nullptr)
		return;
	ssize_t len;
	struct req *creq = nullptr;
	struct busyobj *bo = nullptr;
	if (ctx->req != nullptr) {
		creq = ctx->req;
		ZAS_check_obj(creq, REQ_MAGIC);
		if (creq->req_body_status != REQ_BODY_CACHED) {
			// Logged without a name, so the line appears whatever the name's log level is.
			http_log(ctx, nullptr, CURZ_LOG_NONE,
				 "ZMOD http.%ld.req_copy_body: unbuffered req.body", name);
			return;
		}
		len = static_cast<ssize_t>(creq->acct.req_bodybytes);
	} else if (ctx->bo != nullptr) {
		bo = ctx->bo;
		ZAS_check_obj(bo, BUSYOBJ_MAGIC);
		if (bo->req_body_status != REQ_BODY_CACHED || bo->bereq_body == nullptr) {
			http_log(ctx, nullptr, CURZ_LOG_NONE,
				 "ZMOD http.%ld.req_copy_body: unbuffered req.body", name);
			return;
		}
		len = ObjGetLen(bo->wrk, bo->bereq_body);
		if (len < 0) {
			ZRT_fail(ctx, "Error: Bad request body length");
			return;
		}
	} else {
		ZRT_fail(ctx, "Error: Wrong context");
		return;
	}
	// The first size only saves regrowing; a body past what the buffer's size holds
	// still grows it.
	const int initial = len > INT_MAX ? INT_MAX : static_cast<int>(len);
	zsb *sb = ZSB_new(nullptr, nullptr, initial, ZSB_GROWABLE);
	bool ok = sb != nullptr;
	// The iterators report differently: ZRB_Iterate fails below zero, ObjIterate on anything but
	// zero.
	if (ok && creq != nullptr)
		ok = ZRB_Iterate(creq, FromRequestBody, sb) >= 0;
	else if (ok)
		ok = ObjIterate(bo->wrk, bo->bereq_body, sb, FromStoredBody, 0) == 0;
	if (ok)
		ok = ZSB_finish(sb) == 0;
	if (!ok) {
		http_log(ctx, nullptr, CURZ_LOG_NONE, "ZMOD http.%ld.req_copy_body: failed", name);
		if (sb != nullptr)
			ZSB_destroy(&sb);
		return;
	}
	// The old body is dropped only now that the new one is complete, so a failed copy keeps it.
	// From here the request holds the buffer.
	if (n->req->req_body != nullptr)
		ZSB_destroy(&n->req->req_body);
	n->req->req_body = sb;
}

ZCL_VOID zmod_req_set_sparam(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_INT name,
			     ZCL_STRING param, ZCL_STRING value, ZCL_INT debug_param)
{
	(void)debug_param;
	// An empty value is ignored, so this call cannot clear an option that was set before.
	if (param == nullptr || *param == '\0' || value == nullptr || *value == '\0')
		return;
	struct http_name *n = http_lookup_expect(ctx, priv_task, name, NAME_INIT);
	if (n == nullptr)
		return;
	// Copied before the option is checked; a refused value just stays in the request's memory. The
	// result shows in the trace line alone and does not fail the task.
	int r = http_set_param(n, param, CopyToReq(n->req, value), 0, true);
	// The transaction log is no place for a credential.
	const std::string shown = IsCredential(param) ? "(hidden)"
				  : IsProxyUrl(param) ? UrlForTrace(value)
						      : value;
	http_log(ctx, n, CURZ_LOG_HIGH, "ZMOD http.%ld.req_set_sparam(%s,%s): %d", name, param,
		 shown.c_str(), r);
}

ZCL_VOID zmod_req_set_iparam(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_INT name,
			     ZCL_STRING param, ZCL_INT value, ZCL_INT debug_param)
{
	(void)debug_param;
	if (param == nullptr || *param == '\0')
		return;
	struct http_name *n = http_lookup_expect(ctx, priv_task, name, NAME_INIT);
	if (n == nullptr)
		return;
	http_set_iparam(ctx, n, param, value);
}

// Accepted in any state, but it matters only before the send, when SendHelper compares it. A
// negative value turns the guard off.
ZCL_VOID zmod_req_set_max_loops(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_INT name,
				ZCL_INT loops)
{
	struct http_name *n = http_lookup_name(ctx, priv_task, name);
	if (n == nullptr)
		return;
	http_log(ctx, n, CURZ_LOG_HIGH, "ZMOD http.%ld.req_set_max_loops(%ld)", name, loops);
	n->loop_max = loops;
}

ZCL_INT zmod_req_get_loops(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_INT name)
{
	struct http_name *n = http_lookup_name(ctx, priv_task, name);
	if (n == nullptr)
		return 0;
	return http_get_loops(ctx, n);
}

// True for any incoming count above 0, whatever maximum is set, so it can be true for a request
// that the guard would still send. A failed lookup gives false.
ZCL_BOOL zmod_req_is_loop(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_INT name)
{
	return zmod_req_get_loops(ctx, priv_task, name) > 0;
}

// A refused send gives false and leaves the name open, so the program can still finish it; reading
// a response needs a successful send first.
ZCL_BOOL zmod_req_send(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_INT name,
		       ZCL_BOOL resp_skip_body)
{
	struct http_name *n = http_lookup_expect(ctx, priv_task, name, NAME_INIT);
	if (n == nullptr)
		return 0;
	return SendHelper(ctx, n, "req_send()", resp_skip_body != 0, NAME_SENT);
}

ZCL_BOOL zmod_req_send_and_finish(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_INT name,
				  ZCL_BOOL flush)
{
	(void)flush;
	struct http_name *n = http_lookup_expect(ctx, priv_task, name, NAME_INIT);
	if (n == nullptr)
		return 0;
	const bool sent = SendHelper(ctx, n, "req_send_and_finish()", false, NAME_ASYNC);
	// Retired even when the send was refused; the entry then still holds its request, which
	// IndexFree destroys at the end of the task. In both cases the number is free for a new init
	// at once.
	http_retire_name(static_cast<struct http_index *>(priv_task->priv), n);
	return sent;
}
