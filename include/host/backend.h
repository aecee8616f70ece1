/*
 * The host's backend and health-probe records, as modules copy them into templates.
 * A record is meaningful only while it carries its magic.
 */
#ifndef HOST_BACKEND_H
#define HOST_BACKEND_H

#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

struct director;

#define ZRT_BACKEND_PROBE_MAGIC 0x84998490
struct zrt_backend_probe {
	unsigned magic;
	const char *url;
	const char *request;
	double timeout;
	double interval;
	unsigned tcponly;
	unsigned exp_status;
	unsigned window;
	unsigned threshold;
	unsigned initial;
	unsigned exp_close;
};

#define BACKEND_MAGIC 0x64C4C7C6
struct backend {
	unsigned magic;
	const char *zcl_name;
	const char *ipv4_addr;
	const char *ipv6_addr;
	const char *port;
	const char *hosthdr;
	const char *path; /* a Unix-domain socket, NULL for a network backend */
	double connect_timeout;
	double first_byte_timeout;
	double between_bytes_timeout;
	unsigned max_connections;
	const struct zrt_backend_probe *probe;
	struct director *director;
};

ZT_END_DECLS

#endif
