/*
 * The client connection's TLS session: the library's connection object and the JA3 text
 * of the client's hello. A module reads them with OpenSSL's own getters, bound from the
 * host process; the host keeps both for as long as the task.
 */
#ifndef HOST_ZTLS_H
#define HOST_ZTLS_H

#include "host/zrt.h"
#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

struct ssl_st;

/* The server side of the client's TLS connection (an OpenSSL SSL *), NULL for plain
 * HTTP. */
ZT_API struct ssl_st *ZTLS_tls_ctx(ZRT_CTX ctx);
/* The JA3 text of the client's hello, NULL when the connection has none. */
ZT_API const char *ZTLS_ja3(ZRT_CTX ctx);

ZT_END_DECLS

#endif
