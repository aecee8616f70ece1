/*
 * The host's backend records: the description a module hands the host to make a
 * backend (`zrt_backend`), the health-probe description, and the host's own record of a
 * backend (`backend`, which templates copy) with its address record (`endpoint`).
 * A record is meaningful only while it carries its magic.
 */
#ifndef HOST_BACKEND_H
#define HOST_BACKEND_H

#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

struct director;
struct suckaddr;
struct zrt_ctx;

#define ZRT_BACKEND_PROBE_MAGIC 0x84998490
struct zrt_backend_probe {
	unsigned magic;
	const char *url;     /* probe this URL, or */
	const char *request; /* send this whole request text */
	double timeout;
	double interval;
	unsigned tcponly;
	unsigned exp_status; /* the status a healthy backend answers */
	unsigned window;     /* of the last `window` probes, */
	unsigned threshold;  /* at least `threshold` must pass */
	unsigned initial;    /* probes counted as passed at the start */
	unsigned exp_close;  /* the backend is expected to close the connection */
};

/* Bits of `sslflags`. */
#define ZRT_BACKEND_SSL 1u          /* reach the backend over TLS */
#define ZRT_BACKEND_SSL_NOVERIFY 4u /* do not verify the peer's certificate */

#define ENDPOINT_MAGIC 0xCC419347
/* Where a backend is reached: its addresses with their texts, or a Unix socket path. */
struct endpoint {
	unsigned magic;
	const struct suckaddr *ipv4;
	const struct suckaddr *ipv6;
	const char *ipv4_addr; /* the texts of the two addresses */
	const char *ipv6_addr;
	const char *port;
	const char *path; /* a Unix-domain socket, NULL for a network backend */
};

/*
 * What a module asks the host to make a backend from (ZRT_new_backend). Every field not
 * set is zero: the host's default. The texts and addresses are copied by the host.
 */
#define ZRT_BACKEND_MAGIC 0x4799CE6C
struct zrt_backend {
	unsigned magic;
	const char *zcl_name;
	const char *ipv4_addr;
	const char *ipv6_addr;
	const char *hosthdr;
	double connect_timeout;
	double first_byte_timeout;
	double between_bytes_timeout;
	double last_byte_timeout;
	double backend_wait_timeout;
	unsigned max_connections;
	unsigned proxy_header; /* PROXY protocol version, 0 for none */
	unsigned sslflags;     /* ZRT_BACKEND_SSL* */
	unsigned backend_wait_limit;
	int dscp;
	const char *certificate;
	const struct suckaddr *ipv4_suckaddr;
	const struct suckaddr *ipv6_suckaddr;
	const struct zrt_backend_probe *probe;
	const struct endpoint *endpoint;
	const char *port;
	const char *path;
};

/* The host's record of a plain backend (the `priv` of its director). */
#define BACKEND_MAGIC 0x64C4C7C6
struct backend {
	unsigned magic;
	const char *zcl_name;
	struct endpoint *endpoint;
	const char *hosthdr;
	double connect_timeout;
	double first_byte_timeout;
	double between_bytes_timeout;
	double last_byte_timeout;
	double backend_wait_timeout;
	unsigned max_connections;
	unsigned proxy_header;
	unsigned sslflags;
	unsigned backend_wait_limit;
	int dscp;
	const char *certificate;
	const struct zrt_backend_probe *probe;
	struct director *director;
	struct conn_pool *pool; /* the host's connections to it */
};

/*
 * Makes a host backend from the description, from any thread: the context may be a bare
 * one carrying only the context magic and the program. Returns the backend's director
 * record (name "backend", `priv` its `struct backend`), or NULL when the host refuses.
 */
ZT_API struct director *ZRT_new_backend(const struct zrt_ctx *ctx, const struct zrt_backend *be);
/*
 * Retires a backend made by ZRT_new_backend, from any thread (a bare context will do).
 * Tasks that hold it may go on using it: the host frees it once they are done.
 */
ZT_API void ZRT_delete_backend(const struct zrt_ctx *ctx, const struct director *be);

/*
 * Shared-memory counter clusters: a module that makes many backends asks for room for
 * their counters in blocks, each holding the counters of several backends.
 */
struct zsmw_cluster;
/* Bytes of counters one backend needs in a cluster (1 to 16384). */
ZT_API unsigned ZRT_backend_zsm_need(const struct zrt_ctx *ctx);
/* A cluster of `size` bytes; never NULL. */
ZT_API struct zsmw_cluster *ZRT_ZSM_Cluster_New(const struct zrt_ctx *ctx, unsigned size);
/* Frees *vc, whose backends must all be gone, and sets it to NULL. */
ZT_API void ZRT_ZSM_Cluster_Destroy(const struct zrt_ctx *ctx, struct zsmw_cluster **vc);
/* As ZRT_new_backend, with the backend's counters in cluster `vc`, which must have room. */
ZT_API struct director *ZRT_new_backend_clustered(const struct zrt_ctx *ctx,
						  struct zsmw_cluster *vc,
						  const struct zrt_backend *be);

ZT_END_DECLS

#endif
