/*
 * Name resolution: a host name (or address literal) and a port (number or service name)
 * become socket addresses, handed one by one to a callback.
 */
#ifndef HOST_ZSS_H
#define HOST_ZSS_H

#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

struct suckaddr;

/*
 * Called once per address with the caller's `priv`; the address is lent for the call
 * only (copy it with ZSA_Clone). A nonzero result stops the resolution and becomes its
 * result.
 */
typedef int zss_resolved_f(void *priv, const struct suckaddr *sa);

/*
 * Resolves `host` and `port` (`port` may be NULL for port 0) and calls `func` for each
 * address in the resolver's order. Returns a negative value and sets `*errp` (when
 * given) to a static text when the name or port cannot be resolved; otherwise 0 after
 * every address, or the first nonzero result of `func`.
 */
ZT_API int ZSS_resolver(const char *host, const char *port, zss_resolved_f *func, void *priv,
			const char **errp);

/*
 * The first address `getaddrinfo` gives for `host` and `port` (NULL for port 0) with the
 * hints `family` (AF_UNSPEC, AF_INET or AF_INET6), `socktype` and `flags` (AI_*), as a
 * malloc'ed record (free it with free()); NULL when there is none.
 */
ZT_API struct suckaddr *ZSS_ResolveOne(const char *host, const char *port, int family, int socktype,
				       int flags);

ZT_END_DECLS

#endif
