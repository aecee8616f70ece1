/* Accounting: the state that names a task's accounting namespace and keys. */
#ifndef HOST_ACCG_H
#define HOST_ACCG_H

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

ZT_END_DECLS

#endif
