// Health probes and probe proxying per program, connection pools, director lookups by
// name, and the listen sockets the host inherits.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "host/director.h"
#include "host/heritage.h"
#include "host/zpp.h"
#include "internal.h"
#include "zeltrop/zas.h"

// Marks a live pool. The pool functions check it on every pool they are given, and FreeConnPool
// clears it before the delete.
#define CONN_POOL_MAGIC 0x2F6B0C91u
struct conn_pool {
	unsigned magic;
	std::string backend;
};

struct heritage heritage = {HERITAGE_MAGIC, nullptr};

namespace zt::host {
namespace {

// Guards the four containers below. Functions take it for short map or vector work and hand back
// copies, so callers hold no lock.
std::mutex zpp_mtx;
std::map<const struct zcl *, ProbeProxyState> zpp_states;
std::vector<std::string> zpp_finis;
std::vector<ProbeChange> probe_changes;
// Directors keep the order in which AddDirector got them, so when two share a name the lookup
// finds the earlier one.
std::map<const struct zcl *, std::vector<const struct director *>> declared;

// Owns everything its listen_sock points at: name, address, transport and TLS marker. The entries
// are held through unique_ptr, so these addresses stay put while the vector grows.
struct Listener {
	struct listen_sock sock;
	struct transport transport;
	std::string name, path;
	struct suckaddr *addr = nullptr;
	int tls_config = 0;  // what `tls` points at when the listener has TLS
	~Listener() { free(addr); }
};
std::vector<std::unique_ptr<Listener>> listeners;

// Splits at the last colon, so "[::1]:8080" gives host "[::1]" and port 8080. inet_pton takes
// numeric addresses only, so a host name fails the assertion. The result is on the heap and the
// Listener frees it.
struct suckaddr *ParseListenAddress(const std::string &text)
{
	const size_t colon = text.rfind(':');
	ZAS_assert_text(colon != std::string::npos, "a listen address has a port");
	std::string host = text.substr(0, colon);
	const int port = atoi(text.c_str() + colon + 1);
	// Brackets are what selects IPv6. They are stripped first because inet_pton does not accept
	// them.
	if (host.size() >= 2 && host.front() == '[') {
		host = host.substr(1, host.size() - 2);
		struct sockaddr_in6 s6;
		memset(&s6, 0, sizeof s6);
		s6.sin6_family = AF_INET6;
		s6.sin6_port = htons(static_cast<uint16_t>(port));
		ZAS_assert(inet_pton(AF_INET6, host.c_str(), &s6.sin6_addr) == 1);
		return ZSA_Malloc(&s6, sizeof s6);
	}
	struct sockaddr_in s4;
	memset(&s4, 0, sizeof s4);
	s4.sin_family = AF_INET;
	s4.sin_port = htons(static_cast<uint16_t>(port));
	ZAS_assert(inet_pton(AF_INET, host.c_str(), &s4.sin_addr) == 1);
	return ZSA_Malloc(&s4, sizeof s4);
}

}  // namespace

struct conn_pool *NewConnPool(const std::string &backend)
{
	return new conn_pool{CONN_POOL_MAGIC, backend};
}

void FreeConnPool(struct conn_pool *pool)
{
	if (pool == nullptr)
		return;
	ZAS_check_obj(pool, CONN_POOL_MAGIC);
	pool->magic = 0;
	delete pool;
}

// The maps are keyed by address, and the allocator may give a later program the same one, so
// ~Program calls this before it frees the zcl.
void ForgetProgramDirectors(const struct zcl *zcl)
{
	std::lock_guard<std::mutex> g(zpp_mtx);
	declared.erase(zcl);
	// A program that never reached ZPP_fini leaves nothing for a later one at its address.
	zpp_states.erase(zcl);
}

void Program::AddDirector(const struct director *dir)
{
	ZAS_check_obj(dir, DIRECTOR_MAGIC);
	std::lock_guard<std::mutex> g(zpp_mtx);
	declared[zcl_].push_back(dir);
}

std::vector<ProbeChange> ProbeChanges()
{
	std::lock_guard<std::mutex> g(zpp_mtx);
	return probe_changes;
}

void ClearProbeChanges()
{
	std::lock_guard<std::mutex> g(zpp_mtx);
	probe_changes.clear();
}

std::optional<ProbeProxyState> ProbeProxyOf(const struct zcl *zcl)
{
	std::lock_guard<std::mutex> g(zpp_mtx);
	auto it = zpp_states.find(zcl);
	if (it == zpp_states.end())
		return std::nullopt;
	return it->second;
}

std::vector<std::string> ProbeProxyFinis()
{
	std::lock_guard<std::mutex> g(zpp_mtx);
	return zpp_finis;
}

// Replaces the whole set, so pointers to earlier listen sockets end here. The list is linked in
// the first loop and the transports are attached in the second.
void SetListenSockets(const std::vector<ListenSocket> &socks)
{
	listeners.clear();
	heritage.socks = nullptr;
	// Points at the link to fill next: first the list head, then the `next` of the newest socket.
	// This keeps the list in the order of `socks`.
	struct listen_sock **tail = &heritage.socks;
	for (const ListenSocket &s : socks) {
		auto l = std::make_unique<Listener>();
		l->name = s.name;
		l->path = s.address;
		l->transport = {TRANSPORT_MAGIC, nullptr, nullptr, nullptr};
		// Zeroing leaves `next` null, which ends the list at the newest socket, and leaves `addr`
		// null for a Unix socket.
		memset(&l->sock, 0, sizeof l->sock);
		l->sock.magic = LISTEN_SOCK_MAGIC;
		l->sock.name = l->name.c_str();
		l->sock.uds = s.uds ? 1 : 0;
		if (!s.uds) {
			l->addr = ParseListenAddress(s.address);
			l->sock.addr = l->addr;
		}
		l->sock.tls = s.tls ? &l->tls_config : nullptr;
		*tail = &l->sock;
		tail = &l->sock.next;
		listeners.push_back(std::move(l));
	}
	// Transport names point into the listeners, which no longer move.
	for (size_t i = 0; i < socks.size(); i++) {
		// `path` held the address until now and is reused for the transport name. c_str() must be
		// taken after the assignment, which may move the text.
		listeners[i]->path = socks[i].transport;
		listeners[i]->transport.name = listeners[i]->path.c_str();
		listeners[i]->sock.transport = &listeners[i]->transport;
	}
}

}  // namespace zt::host

using namespace zt::host;

// Only a pool counts as use: a program that has set just a token still gets 0.
extern "C" int ZPP_is_used(const struct zcl *zcl)
{
	ZAS_check_nonzero(zcl);
	std::lock_guard<std::mutex> g(zpp_mtx);
	auto it = zpp_states.find(zcl);
	return it != zpp_states.end() && it->second.pool != nullptr;
}

extern "C" void ZPP_set_conn_pool(struct zcl *zcl, struct conn_pool *pool)
{
	ZAS_check_nonzero(zcl);
	ZAS_check_obj(pool, CONN_POOL_MAGIC);
	std::lock_guard<std::mutex> g(zpp_mtx);
	// Indexing creates the state when it is not there yet, so pool and token may be set in either
	// order.
	zpp_states[zcl].pool = pool;
}

extern "C" void ZPP_set_token(struct zcl *zcl, const char *token)
{
	ZAS_check_nonzero(zcl);
	ZAS_check_nonzero(token);
	std::lock_guard<std::mutex> g(zpp_mtx);
	zpp_states[zcl].token = token;
}

// The pointer leads into the stored state. It holds until the token is set again or the state is
// erased by ZPP_fini or ForgetProgramDirectors.
extern "C" const char *ZPP_get_token(const struct zcl *zcl)
{
	ZAS_check_nonzero(zcl);
	std::lock_guard<std::mutex> g(zpp_mtx);
	auto it = zpp_states.find(zcl);
	if (it == zpp_states.end() || !it->second.token)
		return nullptr;
	return it->second.token->c_str();
}

// The call is recorded even when the program had no state, with an empty string for a null name.
extern "C" void ZPP_fini(struct zcl *zcl)
{
	ZAS_check_obj(zcl, ZCL_MAGIC);
	std::lock_guard<std::mutex> g(zpp_mtx);
	zpp_states.erase(zcl);
	zpp_finis.push_back(zcl->loaded_name == nullptr ? "" : zcl->loaded_name);
}

extern "C" void ZBP_Remove(struct backend *be)
{
	ZAS_check_obj(be, BACKEND_MAGIC);
	ZAS_assert_text(be->probe != nullptr, "a backend's probe is removed only when it has one");
	std::lock_guard<std::mutex> g(zpp_mtx);
	// Recorded before the field is cleared, because the record takes the old probe from it.
	probe_changes.push_back({ProbeChange::kRemove, be->zcl_name, be->probe, nullptr});
	be->probe = nullptr;
}

extern "C" void ZBP_Insert(struct backend *be, const struct zrt_backend_probe *probe,
			   struct conn_pool *pool)
{
	ZAS_check_obj(be, BACKEND_MAGIC);
	ZAS_check_obj(probe, ZRT_BACKEND_PROBE_MAGIC);
	ZAS_check_obj(pool, CONN_POOL_MAGIC);
	ZAS_assert_text(be->probe == nullptr, "a backend runs one probe at a time");
	std::lock_guard<std::mutex> g(zpp_mtx);
	probe_changes.push_back({ProbeChange::kInsert, be->zcl_name, probe, pool});
	be->probe = probe;
}

// Directors added by hand win over made backends of the same name. The inner block ends the lock,
// so FindMadeBackend runs without zpp_mtx.
extern "C" const struct director *ZPI_LookupDirector(const struct zrt_ctx *ctx, const char *name)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	ZAS_check_nonzero(ctx->zcl);
	ZAS_check_nonzero(name);
	{
		std::lock_guard<std::mutex> g(zpp_mtx);
		auto it = declared.find(ctx->zcl);
		if (it != declared.end())
			for (const struct director *d : it->second)
				if (d->zcl_name != nullptr && strcmp(d->zcl_name, name) == 0)
					return d;
	}
	return FindMadeBackend(ctx->zcl, name);
}
