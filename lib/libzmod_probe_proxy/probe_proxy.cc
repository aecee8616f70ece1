// Health probes through a peer node: the sending side's configuration, the answering
// side's recognition of a proxied probe, and a backend pointing back at this node.
#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "host/backend.h"
#include "host/busyobj.h"
#include "host/director.h"
#include "host/heritage.h"
#include "host/http.h"
#include "host/ws.h"
#include "host/zpp.h"
#include "host/zsa.h"
#include "host/ztcp.h"
#include "zeltrop/zas.h"
#include "zeltrop/znum.h"
#include "zmod_probe_proxy_if.h"

namespace {

// Lets health probes travel through another node's connection pool and lets the receiving node
// recognise and answer them. In zcl_init, override redirects one backend's probe, while
// global_override and set_token configure the whole program and register its cleanup. On the
// receiving side VerifiedProbe checks the configuration, token and marker header; is_probe reports
// the result, and backend depends on it before taking a name from a header. The self function
// finds or creates a backend for one of this node's own listeners, using self_lock as the guard
// for creation.
constexpr unsigned kInitOnly = ZCL_MET_INIT;
// Tested with & to match either method, whereas InitOnly compares for equality with the single
// one.
constexpr unsigned kInitOrFini = ZCL_MET_INIT | ZCL_MET_FINI;

// The first byte is octal: \020 is 16, the 15 characters of ZPP-probe-proxy plus the colon.
#define H_ZPP_PROBE_PROXY "\020ZPP-probe-proxy:"
#define H_ZPP_TOKEN "\012ZPP-token:"
#define H_ZPP_BACKEND_NAME "\021ZPP-backend-name:"
#define H_ZPP_TIMEOUT "\014ZPP-timeout:"
#define H_ZPP_INTERVAL "\015ZPP-interval:"

// The host's header names carry their length (name and colon) in the first byte.
constexpr bool LengthPrefixed(const char *h, size_t size)
{
	// The array size also counts the length byte and the terminating NUL, so an 18-byte array must
	// start with 16.
	return static_cast<size_t>(h[0]) == size - 2;
}
static_assert(LengthPrefixed(H_ZPP_PROBE_PROXY, sizeof H_ZPP_PROBE_PROXY));
static_assert(LengthPrefixed(H_ZPP_TOKEN, sizeof H_ZPP_TOKEN));
static_assert(LengthPrefixed(H_ZPP_BACKEND_NAME, sizeof H_ZPP_BACKEND_NAME));
static_assert(LengthPrefixed(H_ZPP_TIMEOUT, sizeof H_ZPP_TIMEOUT));
static_assert(LengthPrefixed(H_ZPP_INTERVAL, sizeof H_ZPP_INTERVAL));

// In seconds, used when the header is absent or cannot be read as a duration.
constexpr double kDefaultTimeout = 2.0;
constexpr double kDefaultInterval = 5.0;

// Serialises the creation of self backends, so racing tasks make one per listener.
pthread_mutex_t self_lock = PTHREAD_MUTEX_INITIALIZER;

// Returns nullptr for a director that resolves to others or has no backend attached; callers
// report that as a task failure.
struct backend *director2backend(ZCL_BACKEND dir)
{
	ZAS_check_obj(dir, DIRECTOR_MAGIC);
	if (dir->resolve != nullptr)
		return nullptr;
	auto *be = static_cast<struct backend *>(dir->priv);
	if (be != nullptr)
		ZAS_check_obj(be, BACKEND_MAGIC);
	return be;
}

const struct http *ProbeHeaders(ZRT_CTX ctx)
{
	// The client request takes precedence over the fetch request. A context with neither aborts,
	// which is why is_probe and the duration functions refuse zcl_init and zcl_fini first.
	if (ctx->http_req != nullptr)
		return ctx->http_req;
	if (ctx->http_bereq != nullptr)
		return ctx->http_bereq;
	ZAS_wrong("Invalid Context");
}

// Timing-safe for equal lengths: the token is a shared secret a client may probe for.
bool SameToken(const char *got, const char *want)
{
	const size_t n = strlen(want);
	if (strlen(got) != n)
		return false;
	// Differences are collected over the full length instead of returning at the first one, so the
	// time taken does not tell how many leading bytes match. For "abc" against "abd", diff ends as
	// 7.
	unsigned char diff = 0;
	for (size_t i = 0; i < n; i++)
		diff |= static_cast<unsigned char>(got[i] ^ want[i]);
	return diff == 0;
}

// A proxied probe from a peer: proxying is configured, the token (when the program has
// one) matches, and the marker header says so.
bool VerifiedProbe(ZRT_CTX ctx)
{
	ZAS_check_nonzero(ctx->zcl);
	// Tested before the headers are fetched, so a program without proxying never reaches the abort
	// in ProbeHeaders.
	if (!ZPP_is_used(ctx->zcl))
		return false;
	const struct http *hp = ProbeHeaders(ctx);
	const char *token = ZPP_get_token(ctx->zcl);
	if (token != nullptr) {
		const char *got = nullptr;
		if (!http_GetHdr(hp, H_ZPP_TOKEN, &got) || got == nullptr || !SameToken(got, token))
			return false;
	}
	return http_HdrIs(hp, H_ZPP_PROBE_PROXY, "true") != 0;
}

bool InitOnly(ZRT_CTX ctx)
{
	if (ctx->method == kInitOnly)
		return true;
	ZRT_fail(ctx, "probe_proxy: Can only be called in zcl_init");
	return false;
}

bool BackendFetchOnly(ZRT_CTX ctx)
{
	if (ctx->method == ZCL_MET_BACKEND_FETCH)
		return true;
	ZRT_fail(ctx, "probe_proxy: Can only be called in zcl_backend_fetch");
	return false;
}

void global_override_fini(void *priv)
{
	ZPP_fini(static_cast<struct zcl *>(priv));
}

// Ties the proxy state to the program: the slot's free callback receives the stored program
// pointer and runs ZPP_fini on it. A repeated call on the same slot stores the same two values.
void SetProgramSlot(ZRT_CTX ctx, struct zmod_priv *priv)
{
	ZAS_check_nonzero(priv);
	priv->priv = ctx->zcl;
	priv->free = global_override_fini;
}

double zpp_dur_helper(ZRT_CTX ctx, const char *hdr, double def)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	if (ctx->method & kInitOrFini) {
		ZRT_fail(ctx, "Cannot be called in zcl_init or zcl_fini");
		return def;
	}
	const char *value = nullptr;
	if (!http_GetHdr(ProbeHeaders(ctx), hdr, &value) || value == nullptr)
		return def;
	const double d = ZNUM_duration(value);
	// NaN marks a value that is not a duration; it has to be caught here because it would compare
	// false with everything later.
	return std::isnan(d) ? def : d;
}

// The pthread calls return their error code instead of setting errno, so it is passed in and put
// into the text.
[[noreturn]] void LockFailed(const char *what, int err)
{
	char text[96];
	snprintf(text, sizeof text, "%s failed (%d)", what, err);
	ZAS_Fail(__func__, ZAS_FILE, __LINE__, text, ZAS_WRONG);
}

// Makes the backend for the listener under self_lock.
const struct director *gen_director(ZRT_CTX ctx, const struct listen_sock *ls, const char *dir_name)
{
	// The longest result is 63 address characters, 15 for the port, two brackets, a colon and the
	// NUL, 82 bytes in all, so hosthdr has room for it.
	char addr[64], port[16], hosthdr[85];
	ZTCP_name(ls->addr, addr, sizeof addr, port, sizeof port);
	ZAS_assert(ZSA_Port(ls->addr) != 0);
	struct zrt_backend be;
	memset(&be, 0, sizeof be);
	be.magic = ZRT_BACKEND_MAGIC;
	be.zcl_name = dir_name;
	be.port = port;
	// The family decides which address pair is set; the other stays null from the memset. IPv6
	// needs brackets to separate the port from the address's own colons, as in [::1]:8080.
	switch (ZSA_Get_Proto(ls->addr)) {
	case AF_INET:
		be.ipv4_addr = addr;
		be.ipv4_suckaddr = ls->addr;
		snprintf(hosthdr, sizeof hosthdr, "%s:%s", addr, port);
		break;
	case AF_INET6:
		be.ipv6_addr = addr;
		be.ipv6_suckaddr = ls->addr;
		snprintf(hosthdr, sizeof hosthdr, "[%s]:%s", addr, port);
		break;
	default: ZAS_wrong("Invalid IP proto");
	}
	be.hosthdr = hosthdr;
	const struct director *dir = ZRT_new_backend(ctx, &be);
	ZAS_check_nonzero(dir);
	return dir;
}

// The generated backend is given just an IP address and port, so Unix sockets, TLS listeners and
// those expecting a PROXY preamble are passed over. A null name accepts any remaining listener.
bool PlainListener(const struct listen_sock *ls, const char *name)
{
	ZAS_check_obj(ls, LISTEN_SOCK_MAGIC);
	if (ls->uds || ls->tls != nullptr)
		return false;
	if (ls->transport != nullptr && ls->transport->name != nullptr &&
	    strcmp(ls->transport->name, "PROXY") == 0)
		return false;
	return name == nullptr || strcmp(ls->name, name) == 0;
}

// An optional name argument: *name stays NULL when left out; false (task failed) when
// given empty.
bool GivenName(ZRT_CTX ctx, char valid, const char *arg, const char **name)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	// A left-out argument leaves *name untouched, so callers set it to nullptr beforehand. Null or
	// empty text counts as an error only when the argument was actually given.
	if (!valid)
		return true;
	if (arg == nullptr || *arg == '\0') {
		ZRT_fail(ctx, "probe_proxy: Must pass in a non-empty backend name");
		return false;
	}
	*name = arg;
	return true;
}

}  // namespace

extern "C" {

ZCL_VOID zmod_override(ZRT_CTX ctx, ZCL_BACKEND be, ZCL_PROBE p, ZCL_BACKEND new_location)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	if (!InitOnly(ctx))
		return;
	if (ZPP_is_used(ctx->zcl)) {
		ZRT_fail(ctx,
			 "probe_proxy: Cannot use override and global_override at the same time");
		return;
	}
	if (be == nullptr || p == nullptr || new_location == nullptr) {
		ZRT_fail(
		    ctx,
		    "probe_proxy: Must specify a backend, probe and new location for the probe");
		return;
	}
	struct backend *target = director2backend(be);
	// The new location is looked at only once the target has proved to be a backend, and one
	// message covers both.
	struct backend *via = target == nullptr ? nullptr : director2backend(new_location);
	if (target == nullptr || via == nullptr) {
		ZRT_fail(ctx, "probe_proxy: Must pass in a backend not a director");
		return;
	}
	ZAS_check_obj(p, ZRT_BACKEND_PROBE_MAGIC);
	ZAS_check_nonzero(via->pool);
	// An existing probe is removed first, so the new one replaces it instead of being added beside
	// it. The new probe uses the other backend's connection pool.
	if (target->probe != nullptr)
		ZBP_Remove(target);
	ZBP_Insert(target, p, via->pool);
}

ZCL_VOID zmod_global_override(ZRT_CTX ctx, struct zmod_priv *priv_zcl, ZCL_BACKEND be)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	if (!InitOnly(ctx))
		return;
	if (be == nullptr) {
		ZRT_fail(ctx, "probe_proxy: Must pass in a backend");
		return;
	}
	struct backend *via = director2backend(be);
	if (via == nullptr) {
		ZRT_fail(ctx, "probe_proxy: Must pass in a backend not a director");
		return;
	}
	ZAS_check_nonzero(via->pool);
	// Only the pool is handed over, not the backend; the slot is filled afterwards so that
	// ZPP_fini runs when it is released.
	ZPP_set_conn_pool(ctx->zcl, via->pool);
	SetProgramSlot(ctx, priv_zcl);
}

ZCL_VOID zmod_set_token(ZRT_CTX ctx, struct zmod_priv *priv_zcl, ZCL_STRING token)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	if (!InitOnly(ctx))
		return;
	if (token == nullptr || *token == '\0') {
		ZRT_fail(ctx, "probe_proxy: Must pass in a non-empty token");
		return;
	}
	ZPP_set_token(ctx->zcl, token);
	SetProgramSlot(ctx, priv_zcl);
}

ZCL_BOOL zmod_is_probe(ZRT_CTX ctx)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	// Neither method has request headers to examine.
	if (ctx->method & kInitOrFini) {
		ZRT_fail(ctx, "Cannot be called in zcl_init or zcl_fini");
		return 0;
	}
	return VerifiedProbe(ctx) ? 1 : 0;
}

ZCL_BACKEND zmod_backend(ZRT_CTX ctx, struct zmod_backend_arg *args)
{
	ZAS_check_nonzero(args);
	const char *name = nullptr;
	// A name passed by the program is looked up directly; the probe check below applies only to
	// names taken from a header.
	if (!GivenName(ctx, args->valid_name, args->name, &name))
		return nullptr;
	if (name == nullptr) {
		// Only a verified peer probe may choose the backend: a client's header must not
		// pick one (and bypass the cache where the program forces fresh fetches).
		if (!VerifiedProbe(ctx))
			return nullptr;
		if (!http_GetHdr(ProbeHeaders(ctx), H_ZPP_BACKEND_NAME, &name) || name == nullptr)
			return nullptr;
	}
	return ZPI_LookupDirector(ctx, name);
}

ZCL_BACKEND zmod_self(ZRT_CTX ctx, struct zmod_self_arg *args)
{
	ZAS_check_nonzero(args);
	const char *name = nullptr;
	if (!GivenName(ctx, args->valid_name, args->name, &name))
		return nullptr;
	ZAS_check_obj(&heritage, HERITAGE_MAGIC);
	const struct listen_sock *ls = heritage.socks;
	// Takes the first match in list order. Finding none returns nullptr without failing the task.
	while (ls != nullptr && !PlainListener(ls, name))
		ls = ls->next;
	if (ls == nullptr)
		return nullptr;
	// The name doubles as the lookup key: listener a0 gives probe_proxy.a0, whether it was asked
	// for by name or picked as the first match.
	const char *dir_name = WS_Printf(ctx->ws, "probe_proxy.%s", ls->name);
	if (dir_name == nullptr) {
		ZRT_fail(ctx, "Out of workspace");
		return nullptr;
	}
	// Tried without the lock, so calls after the first creation do not wait on each other.
	const struct director *dir = ZPI_LookupDirector(ctx, dir_name);
	if (dir != nullptr)
		return dir;
	int err = pthread_mutex_lock(&self_lock);
	if (err != 0)
		LockFailed("pthread_mutex_lock(&self_lock)", err);
	// Another task may have created the backend between the first lookup and taking the lock;
	// without this second look there would be two of the same name.
	dir = ZPI_LookupDirector(ctx, dir_name);
	if (dir == nullptr)
		dir = gen_director(ctx, ls, dir_name);
	err = pthread_mutex_unlock(&self_lock);
	if (err != 0)
		LockFailed("pthread_mutex_unlock(&self_lock)", err);
	return dir;
}

ZCL_VOID zmod_skip_health_check(ZRT_CTX ctx)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	if (!BackendFetchOnly(ctx))
		return;
	ZAS_check_obj(ctx->bo, BUSYOBJ_MAGIC);
	// Set on the fetch itself, so it applies to this busyobj and not to the backend. The method
	// check comes first because bo belongs to a fetch.
	ctx->bo->skip_health = 1;
}

ZCL_VOID zmod_force_fresh(ZRT_CTX ctx)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	if (!BackendFetchOnly(ctx))
		return;
	ZAS_check_obj(ctx->bo, BUSYOBJ_MAGIC);
	ctx->bo->force_fresh = 1;
}

ZCL_DURATION zmod_timeout(ZRT_CTX ctx)
{
	return zpp_dur_helper(ctx, H_ZPP_TIMEOUT, kDefaultTimeout);
}

ZCL_DURATION zmod_interval(ZRT_CTX ctx)
{
	return zpp_dur_helper(ctx, H_ZPP_INTERVAL, kDefaultInterval);
}

}  // extern "C"
