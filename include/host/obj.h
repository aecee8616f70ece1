/*
 * Cached objects: the object record and its head, the busy state of an object still
 * being fetched, the storage backends, and the services that read and write what is
 * stored with an object.
 *
 * Attributes are read and written through an attribute reference (ObjRefAttr,
 * ObjTryRefAttr), which keeps the stored attributes where they are until it is
 * dropped (ObjDerefAttr). Auxiliary attributes are mapped and get a handle that keeps
 * the bytes in place until it is released (ObjRelAuxAttr). Every reference, mapping
 * and handle taken must be given back exactly once. Stored attributes are 8-byte
 * aligned.
 */
#ifndef HOST_OBJ_H
#define HOST_OBJ_H

#include <stdint.h>
#include <sys/types.h>

#include "host/lck.h"
#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

struct req;
struct worker;

#define OBJCORE_MAGIC 0x4D301302u
#define OBJHEAD_MAGIC 0x1B96615Du
#define BOC_MAGIC 0x70C98476u
#define STEVEDORE_MAGIC 0x4BAF4A5Du

/* Attribute slots. */
enum obj_attr {
	OA_CRYPTOPAD = 5,  /* the cipher module's 24-byte padding record */
	OA_HEADERS = 7,    /* the stored response head, packed (below) */
	OA_EXTRADATA = 8,  /* a compiled template program */
	OA_JSONDATA = 9,   /* the JSON token index of the body */
	OA_CORPIXDATA = 10 /* body captures, as a JSON token index */
};

/* Object flags. */
enum obj_flags {
	OF_ZTLPROC = 0x20, /* OA_EXTRADATA holds a template program */
	OF_JSONPROC = 0x40 /* OA_JSONDATA holds the body's index */
};

/* Object-core flags (`objcore.flags`); read and written under the head's `mtx`. */
#define OC_F_HFM 0x4u        /* hit-for-miss marker */
#define OC_F_HFP 0x8u        /* hit-for-pass marker */
#define OC_F_PRIVATE 0x20u   /* a private object, never shared */
#define OC_F_FAST304 0x400u  /* revalidated from the stale copy */
#define OC_F_USESTALE 0x800u /* deliver the stale copy while this one is fetched */
#define OC_F_SLICED 0x1000u  /* stored as a series of segments */
#define OC_F_SLICE 0x2000u   /* one segment of a sliced object */

/* How far the fetch of an object has come; BOS_FINISHED and BOS_FAILED end it. */
enum boc_state_e {
	BOS_INVALID = 0,
	BOS_REQ_DONE = 1,    /* the backend request was sent */
	BOS_PREP_STREAM = 2, /* the head is stored */
	BOS_STREAM = 3,      /* the body is arriving */
	BOS_FINISHED = 4,    /* the whole object is stored */
	BOS_FAILED = 5       /* the fetch failed */
};

/* The busy state of an object still being fetched. */
struct boc {
	unsigned magic;
	enum boc_state_e state;  /* changes under the host's own lock: wait with ObjWaitState */
	uint64_t fetched_so_far; /* body bytes stored so far */
};

/* The head of the objects stored under one cache key. */
struct objhead {
	unsigned magic;
	struct lock mtx;         /* guards the flags of its objects */
	struct req *waitinglist; /* the first request waiting on the head, NULL for none */
};

struct obj_methods;

/* A storage backend. */
struct stevedore {
	unsigned magic;
	const char *name;                  /* engine name, e.g. "malloc" */
	const char *zcl_name;              /* the name the ZCL program gives it */
	void *priv;                        /* the engine's own record */
	const struct obj_methods *methods; /* how the engine serves its objects */
};

/* A storage backend's counters; each allocation for an object is counted here. */
struct ZSC_stv {
	uint64_t c_req;   /* allocations made */
	uint64_t c_fail;  /* allocations refused */
	uint64_t c_bytes; /* bytes allocated */
};

/* A cached object. */
struct objcore {
	unsigned magic;
	unsigned flags; /* OC_F_* */
	int64_t hits;
	struct objhead *objhead;
	struct boc *boc; /* NULL once the object is complete */
	const struct stevedore *stevedore;
	double t_origin;   /* when the lifetimes start */
	double timer_when; /* when the expiry timer fires */
	float ttl;         /* seconds, from t_origin */
	float grace;       /* seconds after the TTL */
	float keep;        /* seconds after the grace */
};

ZT_API int ObjCheckFlag(struct worker *wrk, struct objcore *oc, enum obj_flags of);
ZT_API void ObjSetFlag(struct worker *wrk, struct objcore *oc, enum obj_flags of, int val);
ZT_API int ObjHasAttr(struct worker *wrk, struct objcore *oc, enum obj_attr attr);

/* An attribute reference; never 0 (ObjRefAttr waits until the head is stored). */
ZT_API uintptr_t ObjRefAttr(struct worker *wrk, struct objcore *oc);
/* The same, or 0 while the object cannot give one (its head is not stored yet). */
ZT_API uintptr_t ObjTryRefAttr(struct worker *wrk, struct objcore *oc);
/* Drops a reference of ObjRefAttr or ObjTryRefAttr and clears *ref. */
ZT_API void ObjDerefAttr(struct worker *wrk, struct objcore *oc, uintptr_t *ref);

/*
 * The stored attribute and its length in *len (when len is given), read through the
 * live reference `ref`; NULL when the object has none. The bytes stay valid while the
 * reference is held.
 */
ZT_API const void *ObjGetAttr(struct worker *wrk, struct objcore *oc, uintptr_t ref,
			      enum obj_attr attr, ssize_t *len);
/*
 * Stores a copy of `len` bytes at `ptr` (NULL: zeroed) as attribute `attr`, replacing a
 * former one; returns the stored bytes, or NULL when storage refused them.
 */
ZT_API void *ObjSetAttr(struct worker *wrk, struct objcore *oc, uintptr_t ref, enum obj_attr attr,
			ssize_t len, const void *ptr);

/*
 * Maps auxiliary attribute `attr` of the object (through the attribute reference
 * `oaref`, 0 for none) and returns a nonzero handle with *len and *ptr set, or 0 when
 * the object has no such attribute. Release the handle with ObjRelAuxAttr.
 */
ZT_API uintptr_t ObjGetAuxAttr(struct worker *wrk, struct objcore *oc, uintptr_t oaref,
			       enum obj_attr attr, ssize_t *len, const void **ptr);
/*
 * Allocates attribute `attr` of `len` bytes (replacing a former one), counted in the
 * fetch's storage counters `stats`, and returns a handle with *ptr at the writable
 * bytes, or 0 when it cannot be stored (counted as refused).
 */
ZT_API uintptr_t ObjSetAuxAttr(struct worker *wrk, struct objcore *oc, uintptr_t oaref,
			       enum obj_attr attr, ssize_t len, struct ZSC_stv *stats, void **ptr);
/* Releases a handle of ObjGetAuxAttr or ObjSetAuxAttr and clears *handle. */
ZT_API void ObjRelAuxAttr(struct worker *wrk, struct objcore *oc, uintptr_t *handle);

/* OBJ_ITER_* bits of `flush`: pass on what is held; this is the last piece. */
#define OBJ_ITER_FLUSH 0x01u
#define OBJ_ITER_END 0x02u
/* Called for each piece of the stored body in order; a nonzero result stops. */
typedef int objiterate_f(void *priv, unsigned flush, const void *ptr, ssize_t len);
/*
 * Feeds the stored body to `func`; `final` tells that the caller is the object's last
 * reader. Returns 0, the callee's nonzero result, or -1 when reading failed.
 */
ZT_API int ObjIterate(struct worker *wrk, struct objcore *oc, void *priv, objiterate_f *func,
		      int final);
/* The stored body's length; the object must be complete. */
ZT_API ssize_t ObjGetLen(struct worker *wrk, struct objcore *oc);
/* When the object was last moved on its eviction list. */
ZT_API double ObjGetLastLRU(const struct objcore *oc);
/* Waits until the fetch reaches `want` or ends; returns the state reached. */
ZT_API enum boc_state_e ObjWaitState(const struct objcore *oc, enum boc_state_e want);

/*
 * The packed head OA_HEADERS: the status and the number of header lines (16 bits each,
 * native order), then the protocol, the status and the reason, then each header line
 * ("Name: value"), every one NUL-terminated.
 */
ZT_API uint16_t HTTP_GetStatusPack(struct worker *wrk, struct objcore *oc, uintptr_t ref);
/*
 * The value of the first line of `hdr` (length-prefixed, as http_GetHdr), leading
 * blanks skipped, inside the stored head; NULL when there is none.
 */
ZT_API const char *HTTP_GetHdrPack(struct worker *wrk, struct objcore *oc, uintptr_t ref,
				   const char *hdr);
/*
 * Steps *cursor (NULL to start) to the next header line of the stored head; returns
 * 1 with *cursor at it, 0 at the end.
 */
ZT_API int HTTP_IterHdrPack(struct worker *wrk, struct objcore *oc, uintptr_t ref,
			    const char **cursor);

/* Object references. */
ZT_API void HSH_Ref(struct objcore *oc);
/* Drops a reference and clears *ocp. */
ZT_API void HSH_DerefObjCore(struct worker *wrk, struct objcore **ocp);
/* The fetch of the object gave up: its busy state fails. */
ZT_API void HSH_Abandon(struct objcore *oc);
/* A reference on the busy state, or NULL when the object is complete. */
ZT_API struct boc *HSH_RefBoc(const struct objcore *oc);
ZT_API void HSH_DerefBoc(struct worker *wrk, struct objcore *oc);

/*
 * New lifetimes counted from `now`: the TTL ends `ttl` seconds after `now`, grace and
 * keep follow it; a NaN leaves that lifetime as it is.
 */
ZT_API void EXP_Rearm(struct objcore *oc, double now, double ttl, double grace, double keep);

/* The storage backend after `prev` (NULL: the first); NULL after the last. */
ZT_API const struct stevedore *STV__iter(const struct stevedore *prev);

ZT_END_DECLS

#endif
