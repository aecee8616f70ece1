/* Accounting: the state that names a task's accounting namespace and keys. */
#ifndef HOST_ACCG_H
#define HOST_ACCG_H

#include <stddef.h>

#include "host/zrt.h"
#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

#define ACCG_NSPACE_MAGIC 0x801224C1
struct accg_nspace {
	unsigned magic;
	const char *name;
};

struct accg_key;

#define ACCG_REQ_MAGIC 0x8021C1FE
struct accg_req {
	unsigned magic;
	struct accg_nspace *nspace;
	struct accg_key *keys; /* the host's list of the task's keys */
	unsigned n_keys;
	unsigned full_scope;
};

/* The accounting service's share of a program's life: LOAD and DISCARD. */
ZT_API void ACCG_init(ZRT_CTX ctx);
ZT_API void ACCG_fini(void);
/* Declares a namespace that holds at most `max_keys` keys per task. */
ZT_API void ACCG_create_namespace(ZRT_CTX ctx, const char *name, long max_keys);
/*
 * Puts the task's accounting state *state (made when NULL, replaced when it names
 * another namespace) in the declared namespace `name`; full_scope nonzero counts the
 * whole transaction. An unknown name logs an error and leaves *state alone.
 */
ZT_API void ACCG_set_namespace(ZRT_CTX ctx, const char *name, struct accg_req **state,
			       unsigned full_scope);
/* Adds the `len` bytes of `key` to the state's keys; nonzero when the key was added
 * (no state, no namespace
 * or max_keys reached: 0). */
ZT_API int ACCG_add_key(ZRT_CTX ctx, const char *key, size_t len, struct accg_req *state);

ZT_END_DECLS

#endif
