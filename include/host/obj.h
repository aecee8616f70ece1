/*
 * Cached objects: flags and attributes stored with an object. A module maps an
 * auxiliary attribute and gets a handle that keeps the bytes in place until it is
 * released; every handle taken must be released exactly once.
 */
#ifndef HOST_OBJ_H
#define HOST_OBJ_H

#include <stdint.h>
#include <sys/types.h>

#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

struct objcore;
struct worker;

/* Attribute slots. */
enum obj_attr {
	OA_CRYPTOPAD = 5,  /* the cipher module's 24-byte padding record */
	OA_HEADERS = 7,    /* the stored response head */
	OA_EXTRADATA = 8,  /* a compiled template program */
	OA_JSONDATA = 9,   /* the JSON token index of the body */
	OA_CORPIXDATA = 10 /* body captures, as a JSON token index */
};

/* Object flags. */
enum obj_flags {
	OF_ZTLPROC = 0x20, /* OA_EXTRADATA holds a template program */
	OF_JSONPROC = 0x40 /* OA_JSONDATA holds the body's index */
};

/* Object-core flags. */
#define OC_F_HFM 0x4u
#define OC_F_PRIVATE 0x20u
#define OC_F_FAST304 0x400u

ZT_API int ObjCheckFlag(struct worker *wrk, struct objcore *oc, enum obj_flags of);
ZT_API void ObjSetFlag(struct worker *wrk, struct objcore *oc, enum obj_flags of, int val);
ZT_API int ObjHasAttr(struct worker *wrk, struct objcore *oc, enum obj_attr attr);

/*
 * Maps auxiliary attribute `attr` of the object (through the attribute reference
 * `oaref`, 0 for none) and returns a nonzero handle with *len and *ptr set, or 0 when
 * the object has no such attribute. Release the handle with ObjRelAuxAttr.
 */
ZT_API uintptr_t ObjGetAuxAttr(struct worker *wrk, struct objcore *oc, uintptr_t oaref,
			       enum obj_attr attr, ssize_t *len, const void **ptr);
/*
 * Allocates attribute `attr` of `len` bytes (replacing a former one) and returns a
 * handle with *ptr at the writable bytes, or 0 when it cannot be stored.
 */
ZT_API uintptr_t ObjSetAuxAttr(struct worker *wrk, struct objcore *oc, uintptr_t oaref,
			       enum obj_attr attr, ssize_t len, void **ptr);
/* Releases a handle of ObjGetAuxAttr or ObjSetAuxAttr and clears *handle. */
ZT_API void ObjRelAuxAttr(struct worker *wrk, struct objcore *oc, uintptr_t *handle);

ZT_END_DECLS

#endif
