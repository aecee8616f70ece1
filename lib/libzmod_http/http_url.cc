// URLs that point back at this server, at a chosen backend, or at the next item of a
// numbered series (for prefetching).
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "host/host.h"
#include "http.h"
#include "zeltrop/zas.h"
#include "zeltrop/zhex.h"

namespace {

// Guards the first compile of a call site's expression.
pthread_mutex_t prefetch_regex_lock = PTHREAD_MUTEX_INITIALIZER;

// Directors never resolve in a circle; a broken chain ends here instead of looping.
constexpr int kMaxResolveSteps = 64;

constexpr unsigned kBackendSubroutines =
    ZCL_MET_BACKEND_FETCH | ZCL_MET_BACKEND_RESPONSE | ZCL_MET_BACKEND_ERROR;

bool Present(const char *s)
{
	return s != nullptr && *s != '\0';
}

void http_prefetch_regex_free(void *priv)
{
	auto *re = static_cast<zre_t *>(priv);
	if (re != nullptr)
		ZRE_free(&re);
}

// The call site's expression, compiled from `prefix` on first use: NULL when that
// compile failed (for the rest of the program's life). The slot is shared by every task
// running the call site, so it is published with release and read with acquire.
const zre_t *http_prefetch_regex_get(struct zmod_priv *priv_call, const char *prefix)
{
	ZAS_check_nonzero(priv_call);
	if (__atomic_load_n(&priv_call->len, __ATOMIC_ACQUIRE) != 0)
		return static_cast<const zre_t *>(
		    __atomic_load_n(&priv_call->priv, __ATOMIC_ACQUIRE));
	ZAS_assert(pthread_mutex_lock(&prefetch_regex_lock) == 0);
	if (__atomic_load_n(&priv_call->len, __ATOMIC_ACQUIRE) == 0) {
		const char *error = nullptr;
		int offset = 0;
		zre_t *re = ZRE_compile(prefix, 0, &error, &offset);
		priv_call->free = http_prefetch_regex_free;
		__atomic_store_n(&priv_call->priv, static_cast<void *>(re), __ATOMIC_RELEASE);
		__atomic_store_n(&priv_call->len, 1L, __ATOMIC_RELEASE);
	}
	const auto *re =
	    static_cast<const zre_t *>(__atomic_load_n(&priv_call->priv, __ATOMIC_ACQUIRE));
	ZAS_assert(pthread_mutex_unlock(&prefetch_regex_lock) == 0);
	return re;
}

bool IsSeriesDigit(char c, bool decimal)
{
	if (decimal)
		return c >= '0' && c <= '9';
	return zt_hex_value(c) >= 0;
}

const char *BackendUrl(ZRT_CTX ctx, ZCL_BACKEND be, const char *url)
{
	if (url == nullptr)
		url = "";
	const struct director *dir = be;
	ZAS_check_obj(dir, DIRECTOR_MAGIC);
	if (dir->resolve != nullptr) {
		ZAS_check_obj(ctx->bo, BUSYOBJ_MAGIC);
		for (int steps = 0; dir->resolve != nullptr; steps++) {
			if (steps == kMaxResolveSteps)
				return "";
			dir = dir->resolve(dir, ctx->bo->wrk, ctx->bo);
			if (dir == nullptr)
				return "";
			ZAS_check_obj(dir, DIRECTOR_MAGIC);
		}
	} else if (!ZRT_Healthy(ctx, be, nullptr)) {
		return "";
	}
	const auto *b = static_cast<const struct backend *>(dir->priv);
	if (b == nullptr || b->magic != BACKEND_MAGIC || b->endpoint == nullptr)
		return "";
	const struct endpoint *ep = b->endpoint;
	ZAS_check_obj(ep, ENDPOINT_MAGIC);
	const bool v6 = Present(ep->ipv6_addr);
	if ((!v6 && !Present(ep->ipv4_addr)) || !Present(ep->port) || Present(ep->path))
		return "";
	return WS_Printf(ctx->ws, "%s://%s%s%s:%s%s", b->sslflags != 0 ? "https" : "http",
			 v6 ? "[" : "", v6 ? ep->ipv6_addr : ep->ipv4_addr, v6 ? "]" : "", ep->port,
			 url);
}

}  // namespace

const char *http_zeltrop_url(ZRT_CTX ctx, const char *url)
{
	if (url == nullptr)
		url = "";
	ZCL_IP ip = ZRT_r_server_ip(ctx);
	if (ip == nullptr)
		return "";
	const unsigned port = ZSA_Port(ip);
	const bool v6 = ZSA_Get_Proto(ip) == AF_INET6;
	const char *addr = ZRT_IP_string(ctx, ip);
	if (addr == nullptr)
		return nullptr;
	return WS_Printf(ctx->ws, "%s://%s%s%s:%u%s", port == 443 ? "https" : "http", v6 ? "[" : "",
			 addr, v6 ? "]" : "", port, url);
}

const char *http_prefetch_next_url(ZRT_CTX ctx, struct zmod_priv *priv_call, const char *prefix,
				   const char *url_prefix, const char *url, long count,
				   ZCL_ENUM base)
{
	if (!Present(url_prefix)) {
		url_prefix = http_zeltrop_url(ctx, "");
		if (url_prefix == nullptr)
			return nullptr;
	}
	const size_t url_len = strlen(url);
	size_t pos = 0;
	if (Present(prefix)) {
		const zre_t *re = http_prefetch_regex_get(priv_call, prefix);
		if (re == nullptr)
			return "";
		if (url_len > INT_MAX)
			return "";
		// Three offsets hold the whole match; an expression with groups answers 0 then,
		// and the match is still there.
		int ovector[3];
		if (ZRE_exec(re, url, static_cast<int>(url_len), 0, 0, ovector, 3,
			     &cache_param->zre_limits) < 0)
			return "";
		pos = static_cast<size_t>(ovector[1]);
	}
	const bool decimal = strcmp(base, "DECIMAL") == 0;
	const bool hex_lower = strcmp(base, "HEX") == 0;
	while (pos < url_len && !IsSeriesDigit(url[pos], decimal))
		pos++;
	if (pos == url_len)
		return "";
	size_t end = pos;
	while (end < url_len && IsSeriesDigit(url[end], decimal))
		end++;
	const size_t run_len = end - pos;
	if (run_len > INT_MAX)
		return "";
	// The run is parsed on its own: a following letter must not extend it.
	char *run = WS_Printf(ctx->ws, "%.*s", static_cast<int>(run_len), url + pos);
	if (run == nullptr)
		return nullptr;
	errno = 0;
	long value = strtol(run, nullptr, decimal ? 10 : 16);
	// A run too long for a long, or a count that carries it past the range, has no next
	// item.
	if (errno == ERANGE)
		return "";
	long next;
	if (__builtin_add_overflow(value, count, &next))
		return "";
	char *number;
	if (decimal)
		number = WS_Printf(ctx->ws, "%0*ld", static_cast<int>(run_len), next);
	else if (hex_lower)
		number = WS_Printf(ctx->ws, "%0*lx", static_cast<int>(run_len),
				   static_cast<unsigned long>(next));
	else
		number = WS_Printf(ctx->ws, "%0*lX", static_cast<int>(run_len),
				   static_cast<unsigned long>(next));
	if (number == nullptr)
		return nullptr;
	return WS_Printf(ctx->ws, "%s%.*s%s%s", url_prefix, static_cast<int>(pos), url, number,
			 url + end);
}

ZCL_STRING zmod_zeltrop_url(ZRT_CTX ctx, ZCL_STRING url)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	if ((ctx->method & kBackendSubroutines) != 0) {
		ZRT_fail(ctx, "Error: Can only be called on client side");
		return nullptr;
	}
	const char *r = http_zeltrop_url(ctx, url);
	if (r == nullptr) {
		ZRT_fail(ctx, "Error: No workspace");
		return "";
	}
	http_log(ctx, nullptr, CURZ_LOG_NONE, "ZMOD http.zeltrop_url(%s): '%s'", http_str(url), r);
	return r;
}

ZCL_STRING zmod_backend_url(ZRT_CTX ctx, ZCL_BACKEND be, ZCL_STRING url)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	if (ctx->method != ZCL_MET_BACKEND_FETCH) {
		ZRT_fail(ctx, "Error: Can only be called in zcl_backend_fetch");
		return "";
	}
	if (be == nullptr) {
		http_log(ctx, nullptr, CURZ_LOG_NONE, "ZMOD http.backend_url(%s): '%s'",
			 http_str(url), "null");
		return "";
	}
	const char *r = BackendUrl(ctx, be, url);
	if (r == nullptr) {
		ZRT_fail(ctx, "Error: Out of workspace");
		return "";
	}
	http_log(ctx, nullptr, CURZ_LOG_NONE, "ZMOD http.backend_url(%s): '%s'", http_str(url), r);
	return r;
}

ZCL_STRING zmod_prefetch_next_url(ZRT_CTX ctx, struct zmod_priv *priv_call, ZCL_STRING prefix,
				  ZCL_STRING url_prefix, ZCL_STRING url, ZCL_INT count,
				  ZCL_ENUM base)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	if ((ctx->method & kBackendSubroutines) != 0) {
		ZRT_fail(ctx, "Error: Can only be called on client side");
		return "";
	}
	if (!Present(url)) {
		struct http *hp = ctx->http_bereq != nullptr ? ctx->http_bereq : ctx->http_req;
		if (hp == nullptr) {
			ZRT_fail(ctx, "Invalid req/bereq context");
			return "";
		}
		ZAS_check_obj(hp, HTTP_MAGIC);
		url = hp->hd[HTTP_HDR_URL].b != nullptr ? hp->hd[HTTP_HDR_URL].b : "";
	}
	ZAS_check_nonzero(base);
	const char *r = http_prefetch_next_url(ctx, priv_call, prefix != nullptr ? prefix : "",
					       url_prefix, url, count, base);
	if (r == nullptr) {
		ZRT_fail(ctx, "Error: No workspace");
		return "";
	}
	http_log(ctx, nullptr, CURZ_LOG_NONE, "ZMOD http.prefetch_next_url(%s,%s,%s,%ld,%s): '%s'",
		 http_str(prefix), http_str(url_prefix), url, count, base, r);
	return r;
}
