// Socket addresses read by their parts and compared without ports, the task's client and
// server addresses, and the address records tests pass as ZCL IP values.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "internal.h"
#include "zeltrop/zas.h"

namespace {

// The address bytes of a checked record, and how many there are.
std::pair<const unsigned char *, size_t> AddressBytes(const struct suckaddr *sa)
{
	if (sa->sa.sa_family == AF_INET)
		return {reinterpret_cast<const unsigned char *>(&sa->sa4.sin_addr),
			sizeof sa->sa4.sin_addr};
	return {reinterpret_cast<const unsigned char *>(&sa->sa6.sin6_addr),
		sizeof sa->sa6.sin6_addr};
}

// A malloc'ed copy of `ip`, or NULL for none.
struct suckaddr *CopyOf(ZCL_IP ip)
{
	if (ip == nullptr)
		return nullptr;
	ZAS_assert_text(ZSA_Sane(ip), "a task's address is a socket-address record");
	struct suckaddr *copy = ZSA_Clone(ip);
	ZAS_check_nonzero(copy);
	return copy;
}

// Held by Ip() from lookup to insertion, so two threads asking for the same address cannot both
// build a record.
std::mutex ips_mtx;
// Records Ip() handed out, by text and port: each lives until the process ends.
std::map<std::pair<std::string, unsigned>, std::unique_ptr<struct suckaddr, decltype(&free)>> ips;

}  // namespace

namespace zt::host {

// Equal text and port give the same pointer each time. The key is the text as written, so "::1"
// and "0:0:0:0:0:0:0:1" get separate records although ZSA_Compare_IP finds them equal.
ZCL_IP Ip(const std::string &text, unsigned port)
{
	ZAS_assert_text(port <= 65535, "a port fits 16 bits");
	std::lock_guard<std::mutex> g(ips_mtx);
	auto it = ips.find({text, port});
	if (it != ips.end())
		return it->second.get();
	struct sockaddr_in sin = {};
	struct sockaddr_in6 sin6 = {};
	struct suckaddr *sa = nullptr;
	// IPv4 is tried first; a text that does not parse as IPv4 is then tried as IPv6, and one that
	// is neither ends in ZAS_Fail.
	if (inet_pton(AF_INET, text.c_str(), &sin.sin_addr) == 1) {
		sin.sin_family = AF_INET;
		sin.sin_port = htons(static_cast<uint16_t>(port));
		sa = ZSA_Malloc(&sin, sizeof sin);
	} else if (inet_pton(AF_INET6, text.c_str(), &sin6.sin6_addr) == 1) {
		sin6.sin6_family = AF_INET6;
		sin6.sin6_port = htons(static_cast<uint16_t>(port));
		sa = ZSA_Malloc(&sin6, sizeof sin6);
	} else {
		ZAS_Fail("zt::host::Ip", ZAS_FILE, __LINE__,
			 ("an IPv4 or IPv6 address literal (\"" + text + "\" is none)").c_str(),
			 ZAS_ASSERT);
	}
	ZAS_check_nonzero(sa);
	// The map takes ownership and releases with free, while the caller only borrows the pointer.
	ips.emplace(std::make_pair(text, port),
		    std::unique_ptr<struct suckaddr, decltype(&free)>(sa, &free));
	return sa;
}

void Task::SetClientIp(ZCL_IP ip)
{
	// The copy is made before the old record is freed, so a caller may pass the task's own current
	// address.
	struct suckaddr *copy = CopyOf(ip);
	free(core_->client_ip);
	core_->client_ip = copy;
}

void Task::SetServerIp(ZCL_IP ip)
{
	// Copied before the free for the same reason as in SetClientIp.
	struct suckaddr *copy = CopyOf(ip);
	free(core_->server_ip);
	core_->server_ip = copy;
}

}  // namespace zt::host

extern "C" {

unsigned ZSA_Port(const struct suckaddr *sa)
{
	ZAS_check_obj(sa, SUCKADDR_MAGIC);
	return ntohs(sa->sa.sa_family == AF_INET ? sa->sa4.sin_port : sa->sa6.sin6_port);
}

// The result points into the record itself, so it is good only as long as the record is.
const struct sockaddr *ZSA_Get_Sockaddr(const struct suckaddr *sa, unsigned *len)
{
	ZAS_check_obj(sa, SUCKADDR_MAGIC);
	ZAS_check_nonzero(len);
	*len = sa->sa.sa_family == AF_INET ? sizeof sa->sa4 : sizeof sa->sa6;
	return &sa->sa;
}

// The returned family tells the caller how many bytes it may read: 4 for AF_INET, 16 for AF_INET6.
int ZSA_GetPtr(const struct suckaddr *sa, const unsigned char **bytes)
{
	ZAS_check_obj(sa, SUCKADDR_MAGIC);
	ZAS_check_nonzero(bytes);
	*bytes = AddressBytes(sa).first;
	return sa->sa.sa_family;
}

// Answers 0 for a null pointer, a wrong magic or another family, which lets callers such as
// Acl::Match put it inside their own assertion.
int ZSA_Sane(const struct suckaddr *sa)
{
	return sa != nullptr && sa->magic == SUCKADDR_MAGIC &&
	       (sa->sa.sa_family == AF_INET || sa->sa.sa_family == AF_INET6);
}

int ZSA_Compare_IP(const struct suckaddr *a, const struct suckaddr *b)
{
	ZAS_check_obj(a, SUCKADDR_MAGIC);
	ZAS_check_obj(b, SUCKADDR_MAGIC);
	// Different families never compare equal: IPv4 sorts before IPv6, even when the IPv6 address
	// maps the same IPv4 one.
	if (a->sa.sa_family != b->sa.sa_family)
		return a->sa.sa_family == AF_INET ? -1 : 1;
	const auto [pa, n] = AddressBytes(a);
	const int r = memcmp(pa, AddressBytes(b).first, n);
	return r < 0 ? -1 : r > 0 ? 1 : 0;
}

ZCL_IP ZRT_r_client_ip(ZRT_CTX ctx)
{
	return zt::host::TaskOf(ctx, "ZRT_r_client_ip")->client_ip;
}

ZCL_IP ZRT_r_server_ip(ZRT_CTX ctx)
{
	return zt::host::TaskOf(ctx, "ZRT_r_server_ip")->server_ip;
}

const char *ZRT_IP_string(ZRT_CTX ctx, ZCL_IP ip)
{
	zt::host::TaskOf(ctx, "ZRT_IP_string");
	ZAS_check_obj(ip, SUCKADDR_MAGIC);
	char text[INET6_ADDRSTRLEN];
	ZAS_assert(inet_ntop(ip->sa.sa_family, AddressBytes(ip).first, text, sizeof text) !=
		   nullptr);
	// The text buffer is on this function's stack, so the result must be a copy in the context's
	// workspace.
	return static_cast<const char *>(WS_Copy(ctx->ws, text, -1));
}

}  // extern "C"
