/*
 * What the host's worker processes inherit: the listen sockets, in their configured
 * order. Read-only for modules; the list does not change while programs run.
 */
#ifndef HOST_HERITAGE_H
#define HOST_HERITAGE_H

#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

struct suckaddr;

struct boc;
struct req;

/* Called when a request delivers its response: the transport sends it (its body through
 * the request's delivery chain). `boc` is the object's busy state, NULL when complete. */
typedef void transport_deliver_f(struct req *req, struct boc *boc);
/* Called from the thread that completed the object a parked request waits for; the
 * transport continues the request (on its own worker). */
typedef int transport_reembark_f(struct req *req);

/* How a listener's connections speak (e.g. "HTTP/1", "PROXY"), and how the responses of
 * requests it owns leave; callbacks a transport does not need are NULL. */
#define TRANSPORT_MAGIC 0xD1E6A5C3
struct transport {
	unsigned magic;
	const char *name;
	transport_deliver_f *deliver;
	transport_reembark_f *reembark;
};

#define LISTEN_SOCK_MAGIC 0x999E4B52
struct listen_sock {
	unsigned magic;
	struct listen_sock *next; /* the next listener in configured order, NULL at the end */
	const char *name;
	const struct suckaddr *addr; /* NULL for a Unix-domain socket */
	int uds;                     /* nonzero: a Unix-domain socket */
	const void *tls;             /* the TLS configuration, NULL for plain connections */
	const struct transport *transport;
};

#define HERITAGE_MAGIC 0x7DD0F1AA
struct heritage {
	unsigned magic;
	struct listen_sock *socks; /* the first listener, NULL when none */
};

ZT_API extern struct heritage heritage;

ZT_END_DECLS

#endif
