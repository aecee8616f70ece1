/*
 * The descriptor every module exports as Zmod_<name>_Data, and the limits the host
 * checks when it loads one. A module's descriptor, function table, argument records
 * and ENUM strings are generated from its interface description.
 */
#ifndef HOST_ZMOD_H
#define HOST_ZMOD_H

#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

/* Version fields a loadable module carries. */
#define ZMOD_MAJOR 0u
#define ZMOD_MINOR 0u
/* Hexadecimal digits of the interface identifier. */
#define ZMOD_ID_LEN 64
/* Version of the host interface the descriptor was generated for. */
#define ZMOD_HOST_VERSION "zeltropd host interface 1"

struct zmod_data {
	unsigned major;           /* ZMOD_MAJOR */
	unsigned minor;           /* ZMOD_MINOR */
	const char *file_id;      /* ZMOD_ID_LEN hex digits: SHA-256 of `json` */
	const char *name;         /* the module name */
	const void *func;         /* Zmod_<name>_Func */
	int func_len;             /* its size in bytes */
	unsigned char host_use;   /* read and written by the host only; 0 in the descriptor */
	const char *proto;        /* C declarations of the table and the entry points */
	const char *json;         /* the JSON interface description */
	const char *host_version; /* ZMOD_HOST_VERSION */
};

ZT_END_DECLS

#endif
