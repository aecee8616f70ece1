// Name resolution: getaddrinfo, or a table a test fills so that names resolve without
// any lookup outside the process; single address literals.
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "internal.h"
#include "zeltrop/zas.h"

namespace {

// A table entry: its passes and how many calls it has answered.
struct Entry {
	std::vector<zt::host::ResolverPass> passes;
	size_t calls = 0;
};

std::mutex table_mtx;
// By host, then port ("" for every port).
std::optional<std::map<std::string, std::map<std::string, Entry>>> table;

// The addresses getaddrinfo gives for `host` and `port` with these hints, in its order;
// a negative result with its text when there are none.
int Lookup(const char *host, const char *port, int family, int socktype, int flags,
	   std::vector<struct suckaddr *> *out, const char **errp)
{
	struct addrinfo hints;
	memset(&hints, 0, sizeof hints);
	hints.ai_family = family;
	hints.ai_socktype = socktype;
	hints.ai_flags = flags;
	struct addrinfo *res = nullptr;
	const int r = getaddrinfo(host, port, &hints, &res);
	if (r != 0) {
		if (errp != nullptr)
			*errp = gai_strerror(r);
		return -1;
	}
	for (struct addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
		struct suckaddr *sa = ZSA_Malloc(ai->ai_addr, ai->ai_addrlen);
		if (sa != nullptr)
			out->push_back(sa);
	}
	freeaddrinfo(res);
	return 0;
}

// The pass the table answers this call of `host` and `port` with (a name it does not
// hold answers with itself as the only literal); none without a table.
std::optional<zt::host::ResolverPass> NextPass(const char *host, const char *port)
{
	std::lock_guard<std::mutex> g(table_mtx);
	if (!table.has_value())
		return std::nullopt;
	auto by_host = table->find(host);
	if (by_host == table->end())
		return zt::host::ResolverPass{{host}};
	auto &ports = by_host->second;
	auto it = port != nullptr ? ports.find(port) : ports.end();
	if (it == ports.end())
		it = ports.find("");
	if (it == ports.end())
		return zt::host::ResolverPass{{host}};
	Entry &e = it->second;
	const size_t i = std::min(e.calls, e.passes.size() - 1);
	e.calls++;
	return e.passes[i];
}

}  // namespace

namespace zt::host {

void SetResolverTable(const std::map<std::string, std::vector<std::string>> &names)
{
	std::lock_guard<std::mutex> g(table_mtx);
	table.emplace();
	for (const auto &[name, literals] : names)
		(*table)[name][""] = Entry{{ResolverPass{literals}}};
}

void SetResolverPasses(const std::string &host, const std::string &port,
		       const std::vector<ResolverPass> &passes)
{
	ZAS_assert_text(!passes.empty(), "an entry answers with at least one pass");
	std::lock_guard<std::mutex> g(table_mtx);
	if (!table.has_value())
		table.emplace();
	(*table)[host][port] = Entry{passes};
}

void ClearResolverTable()
{
	std::lock_guard<std::mutex> g(table_mtx);
	table.reset();
}

}  // namespace zt::host

extern "C" {

int ZSS_resolver(const char *host, const char *port, zss_resolved_f *func, void *priv,
		 const char **errp)
{
	ZAS_check_nonzero(host);
	ZAS_check_nonzero(func);
	std::vector<struct suckaddr *> addrs;
	int r = 0;
	const std::optional<zt::host::ResolverPass> pass = NextPass(host, port);
	if (!pass.has_value()) {
		r = Lookup(host, port, AF_UNSPEC, SOCK_STREAM, 0, &addrs, errp);
	} else if (pass->error != 0) {
		if (errp != nullptr)
			*errp = gai_strerror(pass->error);
		r = -1;
	} else {
		// Only literals past the table: a name it does not hold fails here.
		for (const std::string &literal : pass->addresses)
			if ((r = Lookup(literal.c_str(), port, AF_UNSPEC, SOCK_STREAM,
					AI_NUMERICHOST, &addrs, errp)) < 0)
				break;
	}
	for (struct suckaddr *sa : addrs) {
		if (r == 0)
			r = func(priv, sa);
		free(sa);
	}
	return r;
}

struct suckaddr *ZSS_ResolveOne(const char *host, const char *port, int family, int socktype,
				int flags)
{
	ZAS_check_nonzero(host);
	std::vector<struct suckaddr *> addrs;
	// Names are never looked up outside the process: only literals resolve.
	if (Lookup(host, port, family, socktype, flags | AI_NUMERICHOST, &addrs, nullptr) < 0 ||
	    addrs.empty())
		return nullptr;
	for (size_t i = 1; i < addrs.size(); i++)
		free(addrs[i]);
	return addrs[0];
}

}  // extern "C"
