/*
 * Directors: what the host fetches through. A load balancer fills `healthy` and
 * `resolve` (resolving to another director); a plain backend or a synthetic one fills
 * `gethdrs` and `finish`. The host calls the operations with the director record; an
 * empty operation is one the director does not offer.
 */
#ifndef HOST_DIRECTOR_H
#define HOST_DIRECTOR_H

#include "zeltrop/zdefs.h"
#include "host/zcl_types.h"

ZT_BEGIN_DECLS

struct busyobj;
struct req;
struct suckaddr;
struct worker;
struct zcl;
struct zrt_ctx;
struct zsb;

/* Administrative health: what the operator set, over what probes found. */
enum zdi_admin_health {
	ZDI_AH_PROBE = 0,   /* health as the probe or the director says */
	ZDI_AH_HEALTHY = 1, /* forced healthy */
	ZDI_AH_SICK = 2,    /* forced sick */
	ZDI_AH_DELETED = 3  /* retired, not to be chosen */
};

/* Moments of a fetch whose duration a director may record. */
enum be_fetch_stat_type_e {
	BACKEND_FETCH_RETRY_FROM_RESP = 0,  /* a retry decided on a response */
	BACKEND_FETCH_RETRY_FROM_ERROR = 1, /* a retry decided on an error */
	BACKEND_FETCH_BODY_FINISHED = 2     /* the body was fetched whole */
};

/* Passes a client connection through to the backend; 0 on success. */
typedef int zdi_http1pipe_f(const struct director *dir, struct req *req, struct busyobj *bo);
/* Bit 0 of the result: healthy. *changed (when given) is raised to the last health change. */
typedef unsigned zdi_healthy_f(const struct director *dir, const struct busyobj *bo,
			       double *changed);
/* The director to fetch through next, NULL for none. */
typedef const struct director *zdi_resolve_f(const struct director *dir, struct worker *wrk,
					     struct busyobj *bo);
/* Writes the backend response head (gethdrs), trailers (gettrls) or starts the body
 * (getbody); 0 on success, -1 fails the fetch. */
typedef int zdi_gethdrs_f(const struct director *dir, struct worker *wrk, struct busyobj *bo);
typedef int zdi_getbody_f(const struct director *dir, struct worker *wrk, struct busyobj *bo);
/* The address of the connection the fetch uses, NULL for none. */
typedef const struct suckaddr *zdi_getip_f(const struct director *dir, struct worker *wrk,
					   struct busyobj *bo);
/* The fetch is over: releases what gethdrs took. */
typedef void zdi_finish_f(const struct director *dir, struct worker *wrk, struct busyobj *bo);
/* The program's temperature changed. */
typedef void zdi_event_f(const struct director *dir, enum zcl_event_e event);
/* The director is being retired. */
typedef void zdi_destroy_f(const struct director *dir);
/* Writes the director's state into a crash report. */
typedef void zdi_panic_f(const struct director *dir, struct zsb *zsb);
/* Lists the director's state for the operator: `pflag` plain detail, `jflag` JSON. */
typedef void zdi_list_f(const struct zrt_ctx *ctx, const struct director *dir, struct zsb *zsb,
			int pflag, int jflag);
/* Records how long a fetch took at the moment `type`, at time `now`. */
typedef void zdi_fetch_duration_f(const struct director *dir, struct busyobj *bo, double now,
				  enum be_fetch_stat_type_e type);

#define DIRECTOR_MAGIC 0x3336351D
struct director {
	unsigned magic;
	const char *name;     /* the kind of director, e.g. "dirmux" */
	const char *zcl_name; /* the name the program knows it by */
	zdi_http1pipe_f *http1pipe;
	zdi_healthy_f *healthy;
	zdi_resolve_f *resolve;
	zdi_gethdrs_f *gethdrs;
	zdi_gethdrs_f *gettrls;
	zdi_getbody_f *getbody;
	zdi_getip_f *getip;
	zdi_finish_f *finish;
	zdi_event_f *event;
	zdi_destroy_f *destroy;
	zdi_panic_f *panic;
	zdi_list_f *list;
	zdi_fetch_duration_f *fetch_duration;
	void *priv;
	const void *priv2;
	const char *display_name;
	struct zcl *zcl; /* the program that made it, NULL for none */
	unsigned flags;
	enum zdi_admin_health admin_health;
	double health_changed; /* time of the last health change */
};

/*
 * Whether the director `be` is healthy for the task (its `healthy` operation asked with
 * the task's fetch, when it has one); a director without that operation is healthy.
 * *changed (when given) is raised to the last health change.
 */
ZT_API ZCL_BOOL ZRT_Healthy(const struct zrt_ctx *ctx, ZCL_BACKEND be, double *changed);

/*
 * The director (a backend or any other) that the context's program knows by `name`,
 * NULL when it has none of that name.
 */
ZT_API const struct director *ZPI_LookupDirector(const struct zrt_ctx *ctx, const char *name);

ZT_END_DECLS

#endif
