/*
 * Access control lists: named lists of address ranges a ZCL program declares, which
 * modules match addresses against.
 */
#ifndef HOST_ACL_H
#define HOST_ACL_H

#include "host/zcl_types.h"
#include "host/zrt.h"
#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

#define ZRT_ACL_MAGIC 0x78329D96
struct zrt_acl {
	unsigned magic;
	const char *name; /* the name the program knows it by */
	const void *priv; /* the host's entries */
};

/* Nonzero when the list accepts the address (its port plays no part). */
ZT_API int ZRT_acl_match(ZRT_CTX ctx, ZCL_ACL acl, ZCL_IP ip);

ZT_END_DECLS

#endif
