// Forward-confirmed reverse DNS: the reverse name of an address counts only when a
// forward lookup of that name gives the same address back.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "host/ws.h"
#include "host/zsa.h"
#include "zeltrop/zas.h"
#include "zmod_resolver_if.h"

namespace {

enum rsv_result {
	RSV_NO_RESULT = 0,
	RSV_VERIFIED = 1,
	RSV_NO_IP = 2,
	RSV_NO_SOCKADDR = 3,
	RSV_NO_NAMEINFO = 4,
	RSV_NO_ADDRINFO = 5,
	RSV_NO_MATCH = 6,
};

#define RESOLVER_MAGIC 0xC8F9E8DE
// NI_MAXHOST: the longest name getnameinfo writes, with its NUL.
constexpr size_t kDomainBufLen = 1025;

struct resolver {
	unsigned magic;
	char domain_buf[kDomainBufLen];
	enum rsv_result result;
};

constexpr const char *kNoResultText = "RSV: No previous complete call to resolve";

void rsv_free(void *priv)
{
	// The memory is the workspace's; only the state is wiped so a stale pointer trips.
	auto *rsv = static_cast<struct resolver *>(priv);
	ZAS_check_obj(rsv, RESOLVER_MAGIC);
	memset(rsv, 0, sizeof *rsv);
}

struct resolver *rsv_from_priv(ZRT_CTX ctx, struct zmod_priv *slot)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	ZAS_check_nonzero(slot);
	if (slot->priv != nullptr) {
		auto *rsv = static_cast<struct resolver *>(slot->priv);
		ZAS_check_obj(rsv, RESOLVER_MAGIC);
		return rsv;
	}
	auto *rsv = static_cast<struct resolver *>(WS_Alloc(ctx->ws, sizeof(struct resolver)));
	if (rsv == nullptr) {
		ZRT_fail(ctx, "resolver.rsv_init: Out of workspace");
		return nullptr;
	}
	memset(rsv, 0, sizeof *rsv);
	rsv->magic = RESOLVER_MAGIC;
	slot->priv = rsv;
	slot->len = 0;
	slot->free = rsv_free;
	return rsv;
}

bool SameAddress(const struct sockaddr *want, const struct sockaddr *got)
{
	if (got->sa_family != want->sa_family)
		return false;
	if (want->sa_family == AF_INET) {
		const auto *a = reinterpret_cast<const struct sockaddr_in *>(want);
		const auto *b = reinterpret_cast<const struct sockaddr_in *>(got);
		return memcmp(&a->sin_addr, &b->sin_addr, sizeof a->sin_addr) == 0;
	}
	if (want->sa_family == AF_INET6) {
		const auto *a = reinterpret_cast<const struct sockaddr_in6 *>(want);
		const auto *b = reinterpret_cast<const struct sockaddr_in6 *>(got);
		return memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
	}
	return false;
}

// A reverse name that reads as an address (in any form the forward lookup would take as
// one) names nothing: whoever runs the reverse zone can set it to the client's own
// address, which the forward lookup then "confirms" without asking any name server.
bool IsAddressText(const char *name)
{
	struct addrinfo hints;
	memset(&hints, 0, sizeof hints);
	hints.ai_flags = AI_NUMERICHOST;
	struct addrinfo *answers = nullptr;
	if (getaddrinfo(name, nullptr, &hints, &answers) != 0)
		return false;
	freeaddrinfo(answers);
	return true;
}

enum rsv_result Confirm(struct resolver *rsv, ZCL_IP ip)
{
	if (ip == nullptr)
		return RSV_NO_IP;
	unsigned len = 0;
	const struct sockaddr *sa = ZSA_Get_Sockaddr(ip, &len);
	if (sa == nullptr || len == 0)
		return RSV_NO_SOCKADDR;
	if (getnameinfo(sa, len, rsv->domain_buf, sizeof rsv->domain_buf, nullptr, 0,
			NI_NAMEREQD) != 0 ||
	    IsAddressText(rsv->domain_buf))
		return RSV_NO_NAMEINFO;
	struct addrinfo hints;
	memset(&hints, 0, sizeof hints);
	struct addrinfo *answers = nullptr;
	if (getaddrinfo(rsv->domain_buf, nullptr, &hints, &answers) != 0)
		return RSV_NO_ADDRINFO;
	enum rsv_result result = RSV_NO_MATCH;
	for (const struct addrinfo *ai = answers; ai != nullptr; ai = ai->ai_next) {
		ZAS_check_nonzero(ai->ai_addr);
		if (SameAddress(sa, ai->ai_addr)) {
			result = RSV_VERIFIED;
			break;
		}
	}
	freeaddrinfo(answers);
	return result;
}

}  // namespace

extern "C" {

ZCL_BOOL zmod_resolve(ZRT_CTX ctx, struct zmod_resolve_arg *args)
{
	ZAS_check_nonzero(args);
	struct resolver *rsv = rsv_from_priv(ctx, args->priv_task);
	if (rsv == nullptr)
		return 0;
	const ZCL_IP ip = args->valid_ip ? args->ip : ZRT_r_client_ip(ctx);
	rsv->result = Confirm(rsv, ip);
	return rsv->result == RSV_VERIFIED;
}

ZCL_STRING zmod_domain(ZRT_CTX ctx, struct zmod_priv *priv_task)
{
	const struct resolver *rsv = rsv_from_priv(ctx, priv_task);
	if (rsv == nullptr || rsv->result != RSV_VERIFIED)
		return nullptr;
	// A copy: the program may keep the text while a later resolve() rewrites the buffer.
	auto *copy = static_cast<const char *>(WS_Copy(ctx->ws, rsv->domain_buf, -1));
	if (copy == nullptr)
		ZRT_fail(ctx, "resolver.rsv_init: Out of workspace");
	return copy;
}

ZCL_STRING zmod_error(ZRT_CTX ctx, struct zmod_priv *priv_task)
{
	const struct resolver *rsv = rsv_from_priv(ctx, priv_task);
	if (rsv == nullptr)
		return kNoResultText;
	switch (rsv->result) {
	case RSV_NO_RESULT: return kNoResultText;
	case RSV_VERIFIED: return nullptr;
	case RSV_NO_IP: return "RSV: IP is not set";
	case RSV_NO_SOCKADDR: return "RSV: Sockaddr family is not IPv4 or IPv6";
	case RSV_NO_NAMEINFO: return "RSV: Reverse DNS lookup failed";
	case RSV_NO_ADDRINFO: return "RSV: Forward DNS lookup failed";
	case RSV_NO_MATCH: return "RSV: Reverse DNS lookup could not be forward confirmed";
	}
	ZAS_wrong("RSV: Unknown result value");
}

}  // extern "C"
