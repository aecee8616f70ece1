// Name resolution: getaddrinfo, or a table a test fills so that names resolve without
// any lookup outside the process.
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "internal.h"
#include "zeltrop/zas.h"

namespace {

std::mutex table_mtx;
std::optional<std::map<std::string, std::vector<std::string>>> table;

// The addresses of `host` and `port` in the resolver's order; a negative result with
// its text when there are none.
int Lookup(const char *host, const char *port, int flags, std::vector<struct suckaddr *> *out,
	   const char **errp)
{
	struct addrinfo hints;
	memset(&hints, 0, sizeof hints);
	hints.ai_family = AF_UNSPEC;
	hints.ai_socktype = SOCK_STREAM;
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

}  // namespace

namespace zt::host {

void SetResolverTable(const std::map<std::string, std::vector<std::string>> &names)
{
	std::lock_guard<std::mutex> g(table_mtx);
	table = names;
}

void ClearResolverTable()
{
	std::lock_guard<std::mutex> g(table_mtx);
	table.reset();
}

}  // namespace zt::host

extern "C" int ZSS_resolver(const char *host, const char *port, zss_resolved_f *func, void *priv,
			    const char **errp)
{
	ZAS_check_nonzero(host);
	ZAS_check_nonzero(func);
	std::vector<struct suckaddr *> addrs;
	int r = 0;
	std::optional<std::vector<std::string>> literals;
	{
		std::lock_guard<std::mutex> g(table_mtx);
		if (table.has_value()) {
			auto it = table->find(host);
			literals = it != table->end() ? it->second : std::vector<std::string>{host};
		}
	}
	if (!literals.has_value()) {
		r = Lookup(host, port, 0, &addrs, errp);
	} else {
		// Only literals past the table: a name it does not hold fails here.
		for (const std::string &literal : *literals)
			if ((r = Lookup(literal.c_str(), port, AI_NUMERICHOST, &addrs, errp)) < 0)
				break;
	}
	for (struct suckaddr *sa : addrs) {
		if (r == 0)
			r = func(priv, sa);
		free(sa);
	}
	return r;
}
