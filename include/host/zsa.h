/*
 * Socket addresses: the host's record `suckaddr` (opaque; family, address and port),
 * made from a system socket address and freed with free(); the task's own addresses.
 */
#ifndef HOST_ZSA_H
#define HOST_ZSA_H

#include "host/zrt.h"
#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

struct sockaddr;
struct suckaddr;

/* The size of a suckaddr in bytes. */
ZT_API extern const int zsa_suckaddr_len;

/*
 * A malloc'ed record of an AF_INET (`len` 16) or AF_INET6 (`len` 28) socket address;
 * NULL for any other family or length, or when memory is short.
 */
ZT_API struct suckaddr *ZSA_Malloc(const void *sockaddr, unsigned len);
/* 0 when both have the same family, address and port; otherwise a consistent order. */
ZT_API int ZSA_Compare(const struct suckaddr *a, const struct suckaddr *b);
/* A malloc'ed copy, or NULL when memory is short. */
ZT_API struct suckaddr *ZSA_Clone(const struct suckaddr *sa);
/* The address family: AF_INET or AF_INET6. */
ZT_API int ZSA_Get_Proto(const struct suckaddr *sa);
/* The port, in host byte order. */
ZT_API unsigned ZSA_Port(const struct suckaddr *sa);
/*
 * The system socket address inside the record (struct sockaddr_in or sockaddr_in6),
 * valid as long as the record; its length (16 or 28) goes to *len.
 */
ZT_API const struct sockaddr *ZSA_Get_Sockaddr(const struct suckaddr *sa, unsigned *len);
/*
 * The address family (AF_INET or AF_INET6); *bytes points at the raw address inside the
 * record, in network byte order: 4 bytes for AF_INET, 16 for AF_INET6.
 */
ZT_API int ZSA_GetPtr(const struct suckaddr *sa, const unsigned char **bytes);
/*
 * 1 when `sa` is a socket-address record the host made (an AF_INET or AF_INET6
 * address), 0 otherwise (also for NULL); callers assert it before reading one.
 */
ZT_API int ZSA_Sane(const struct suckaddr *sa);
/*
 * Orders addresses without their ports: IPv4 before IPv6, then by the address bytes.
 * 0 exactly when both hold the same address of the same family (an IPv4-mapped IPv6
 * address is not its IPv4 address); otherwise -1 or 1.
 */
ZT_API int ZSA_Compare_IP(const struct suckaddr *a, const struct suckaddr *b);

/*
 * The task's addresses: the client's (its peer) and the server's (the local address the
 * client connected to); NULL when the task has none. They live as long as the task.
 */
ZT_API ZCL_IP ZRT_r_client_ip(ZRT_CTX ctx);
ZT_API ZCL_IP ZRT_r_server_ip(ZRT_CTX ctx);
/*
 * The numeric address of `ip`, without its port, copied to the task's workspace; NULL
 * (the workspace marked overflowed) when it does not fit.
 */
ZT_API const char *ZRT_IP_string(ZRT_CTX ctx, ZCL_IP ip);

ZT_END_DECLS

#endif
