// aclovra: an address matched against an address list that arrives as text at run time.
//
// A list is entries separated by runs of commas and blanks; an entry is an optional "!"
// (negation), a numeric IPv4 or IPv6 address and an optional "/bits". The last positive
// entry that matches decides; a matching negation, or any malformed entry reached, ends
// the walk with no result. Nothing is kept between calls.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cstring>

#include "host/host.h"
#include "host/zsl_task.h"
#include "zeltrop/zas.h"
#include "zmod_aclovra_if.h"

namespace {

constexpr size_t kAddressMax = 127;

bool is_separator(char c)
{
	return c == ',' || isblank(static_cast<unsigned char>(c));
}

// Nonzero when the leading `bits` bits of `a` and `b` agree.
bool prefix_equal(const unsigned char *a, const unsigned char *b, unsigned bits)
{
	const unsigned whole = bits / 8, rest = bits % 8;
	if (memcmp(a, b, whole) != 0)
		return false;
	if (rest == 0)
		return true;
	const unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
	return ((a[whole] ^ b[whole]) & mask) == 0;
}

// The prefix text after the entry's "/": one to three decimal digits. A sign or any
// other byte would turn the entry into another network than it reads ("/-0" into /0).
bool parse_prefix(const char *b, const char *e, long *bits)
{
	const size_t n = static_cast<size_t>(e - b);
	if (n < 1 || n > 3)
		return false;
	long v = 0;
	for (const char *p = b; p < e; p++) {
		if (*p < '0' || *p > '9')
			return false;
		v = v * 10 + (*p - '0');
	}
	*bits = v;
	return true;
}

// getaddrinfo takes the legacy IPv4 forms ("10.1", octal "012.0.0.0", "0x0a.0.0.1", a
// bare 32-bit number), each naming another network than it reads: an address without
// ':' must be four plain decimal octets.
bool plain_ipv4_or_ipv6(const char *addr)
{
	if (strchr(addr, ':') != nullptr)
		return true;
	struct in_addr a;
	return inet_pton(AF_INET, addr, &a) == 1;
}

enum class entry_result { no_match, match, skip, malformed };

// One entry [b, e) (without its "!") against the tested address. A matching negation
// ends the walk with no answer, so only a positive entry's match is recorded.
entry_result check_entry(ZRT_CTX ctx, const char *b, const char *e, bool negated, int family,
			 const unsigned char *tested)
{
	const int len = static_cast<int>(e - b);
	const char *slash = nullptr;
	for (const char *p = e - 1; p > b; p--) {
		if (*p == '/') {
			slash = p;
			break;
		}
	}
	long bits = family == AF_INET ? 32 : 128;
	const char *addr_end = e;
	if (slash != nullptr) {
		if (slash + 1 == e) {
			zsl_task_log(ctx, SLT_Error, "Missing prefix in: %.*s", len, b);
			return entry_result::malformed;
		}
		if (!parse_prefix(slash + 1, e, &bits)) {
			zsl_task_log(ctx, SLT_Error, "Invalid prefix bits: %.*s", len, b);
			return entry_result::malformed;
		}
		addr_end = slash;
	}
	const size_t alen = static_cast<size_t>(addr_end - b);
	if (alen < 1 || alen > kAddressMax) {
		zsl_task_log(ctx, SLT_Error, "Address invalid or range too short: %.*s",
			     static_cast<int>(alen), b);
		return entry_result::malformed;
	}
	char addr[kAddressMax + 1];
	memcpy(addr, b, alen);
	addr[alen] = '\0';

	struct addrinfo hints = {};
	hints.ai_flags = AI_NUMERICHOST;
	hints.ai_socktype = SOCK_STREAM;
	hints.ai_family = AF_UNSPEC;
	struct addrinfo *res = nullptr;
	if (!plain_ipv4_or_ipv6(addr) || getaddrinfo(addr, nullptr, &hints, &res) != 0 ||
	    res == nullptr) {
		if (res != nullptr)
			freeaddrinfo(res);
		zsl_task_log(ctx, SLT_Error, "getaddrinfo() failed to resolve: %s", addr);
		return entry_result::malformed;
	}
	entry_result out = entry_result::no_match;
	if (res->ai_family != family) {
		zsl_task_log(ctx, SLT_Debug, "ACLovra %s: Different address spaces used", addr);
		out = entry_result::skip;
	} else if (family == AF_INET) {
		if (bits > 32) {
			zsl_task_log(ctx, SLT_Error,
				     "Prefix bits are larger than address space: %d",
				     static_cast<int>(bits));
			out = entry_result::malformed;
		} else {
			const auto *sin =
			    reinterpret_cast<const struct sockaddr_in *>(res->ai_addr);
			if (prefix_equal(reinterpret_cast<const unsigned char *>(&sin->sin_addr),
					 tested, static_cast<unsigned>(bits)))
				out = entry_result::match;
		}
	} else {
		if (bits > 128) {
			zsl_task_log(ctx, SLT_Error,
				     "Prefix bits are larger than address space: %d",
				     static_cast<int>(bits));
			out = entry_result::malformed;
		} else {
			const auto *sin6 =
			    reinterpret_cast<const struct sockaddr_in6 *>(res->ai_addr);
			if (prefix_equal(sin6->sin6_addr.s6_addr, tested,
					 static_cast<unsigned>(bits)))
				out = entry_result::match;
		}
	}
	if (out == entry_result::match && !negated)
		zsl_task_log(ctx, SLT_Debug, "ACLovra %s with prefix: %d  %s match found", addr,
			     static_cast<int>(bits), family == AF_INET ? "IPv4" : "IPv6");
	freeaddrinfo(res);
	return out;
}

const char *acl_find(ZRT_CTX ctx, ZCL_IP address, ZCL_STRING list)
{
	if (address == nullptr) {
		ZRT_fail(ctx, "zmod-aclovra: null IP address");
		return nullptr;
	}
	if (list == nullptr) {
		ZRT_fail(ctx, "zmod-aclovra: null ACL string");
		return nullptr;
	}
	ZAS_assert(ZSA_Sane(address));
	unsigned salen;
	const struct sockaddr *sa = ZSA_Get_Sockaddr(address, &salen);
	ZAS_check_nonzero(sa);
	const int family = sa->sa_family;
	const unsigned char *tested;
	if (family == AF_INET)
		tested = reinterpret_cast<const unsigned char *>(
		    &reinterpret_cast<const struct sockaddr_in *>(sa)->sin_addr);
	else
		tested = reinterpret_cast<const struct sockaddr_in6 *>(sa)->sin6_addr.s6_addr;

	// The deciding entry is copied once, at the end: a long list of matches costs no
	// workspace on the way.
	const char *found = nullptr;
	size_t found_len = 0;
	const char *p = list;
	for (;;) {
		while (is_separator(*p))
			p++;
		if (*p == '\0')
			break;
		bool negated = false;
		if (*p == '!') {
			negated = true;
			p++;
			while (is_separator(*p))
				p++;
		}
		const char *b = p;
		while (*p != '\0' && !is_separator(*p))
			p++;
		if (b == p) {
			// A "!" with nothing after it negates no address: malformed.
			zsl_task_log(ctx, SLT_Error, "Address invalid or range too short: ");
			return nullptr;
		}
		switch (check_entry(ctx, b, p, negated, family, tested)) {
		case entry_result::malformed: return nullptr;
		case entry_result::match:
			if (negated)
				return nullptr;
			found = b;
			found_len = static_cast<size_t>(p - b);
			break;
		case entry_result::no_match:
		case entry_result::skip: break;
		}
	}
	if (found == nullptr)
		return nullptr;
	char *copy = static_cast<char *>(WS_Alloc(ctx->ws, static_cast<unsigned>(found_len + 1)));
	if (copy == nullptr) {
		ZRT_fail(ctx, "zmod-aclovra: Out of WS");
		return nullptr;
	}
	memcpy(copy, found, found_len);
	copy[found_len] = '\0';
	return copy;
}

}  // namespace

ZCL_BOOL zmod_match(ZRT_CTX ctx, ZCL_IP address, ZCL_STRING list)
{
	return acl_find(ctx, address, list) != nullptr;
}

ZCL_STRING zmod_find(ZRT_CTX ctx, ZCL_IP address, ZCL_STRING list)
{
	return acl_find(ctx, address, list);
}
