/*
 * Host locks: mutexes in named lock classes whose holder (function and line) the host
 * records, and a condition wait on them with an absolute wall-clock deadline.
 * Always take and release through the Lck_Lock / Lck_Unlock macros, which pass the
 * caller's function and line.
 */
#ifndef HOST_LCK_H
#define HOST_LCK_H

#include <pthread.h>

#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

/* A lock statistics class (the same handle the utility library's hooks take). */
struct ZSC_lck;
/* The counter segment that holds a class. */
struct zsc_seg;

/* A host lock; the host's record behind `priv`. Zero it before Lck__New. A lock for the
 * annotations of include/zeltrop/zdefs.h, so a field can name the lock that guards it; the
 * functions below carry none (callers hand locks on in ways the analysis cannot follow), so
 * a user that guards fields takes and releases through annotated wrappers of its own. */
struct ZT_CAPABILITY("mutex") lock {
	void *priv;
};

/*
 * Makes the class `name` and its counter segment; `*seg` must be NULL and receives the
 * segment, which Lck_DestroyClass takes back.
 */
ZT_API struct ZSC_lck *Lck_CreateClass(struct zsc_seg **seg, const char *name);
/* Frees the class and its segment and sets `*seg` to NULL; no lock of it may remain. */
ZT_API void Lck_DestroyClass(struct zsc_seg **seg);

/* Makes `lck` (zeroed, not yet made) a lock named `name` of class `cls`. */
ZT_API void Lck__New(struct lock *lck, struct ZSC_lck *cls, const char *name);
/* Frees a lock nobody holds; `lck->priv` becomes NULL. */
ZT_API void Lck_Delete(struct lock *lck);

ZT_API void Lck__Lock(struct lock *lck, const char *func, int line);
ZT_API void Lck__Unlock(struct lock *lck, const char *func, int line);
/* Nonzero while some thread holds the lock. */
ZT_API int Lck__Held(const struct lock *lck);
/* Nonzero while the calling thread holds it. */
ZT_API int Lck__Owned(const struct lock *lck);

/*
 * Waits on `cond` with `lck` held by the caller, releasing it meanwhile; `when` is an
 * absolute wall-clock time in seconds, 0 for no deadline. Returns 0 when woken (or
 * spuriously), ETIMEDOUT at the deadline. `cond` uses the default (wall) clock.
 */
ZT_API int Lck_CondWait(pthread_cond_t *cond, struct lock *lck, double when);

#define Lck_New(lck, cls) Lck__New(lck, cls, #lck)
#define Lck_Lock(lck) Lck__Lock(lck, __func__, __LINE__)
#define Lck_Unlock(lck) Lck__Unlock(lck, __func__, __LINE__)

ZT_END_DECLS

#endif
