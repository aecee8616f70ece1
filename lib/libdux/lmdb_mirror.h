// The leading fields of the database environment record of the one LMDB release this
// library was checked against (0.9.24, as packaged for Debian bookworm). LMDB publishes
// neither the owner process of an environment nor its note that the process holds its
// reader-liveness lock, and both must be reset in a child after fork. Only the fields up to
// those two (and the user context right after, which the layout test uses as a marker) are
// mirrored; pointers stand in for every pointer type.
//
// The release is checked when the library is built (DUX_LMDB_MIRRORED) and at run time
// (lmdb_mirror_problem), and the layout by a test against the values LMDB publishes.
#pragma once

#include <lmdb.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#define DUX_LMDB_MIRROR_VERSION MDB_VERINT(0, 9, 24)
#define DUX_LMDB_MIRRORED (MDB_VERSION_FULL == DUX_LMDB_MIRROR_VERSION)

struct lmdb_env_mirror {
	int me_fd;   // the data file
	int me_lfd;  // the lock file
	int me_mfd;  // the data file again, for meta-page writes
	uint32_t me_flags;
	unsigned int me_psize;
	unsigned int me_os_psize;
	unsigned int me_maxreaders;
	volatile int me_close_readers;
	MDB_dbi me_numdbs;
	MDB_dbi me_maxdbs;
	pid_t me_pid;  // the owner process
	char *me_path;
	char *me_map;
	void *me_txns;
	void *me_metas[2];
	void *me_pbuf;
	void *me_txn;
	void *me_txn0;
	size_t me_mapsize;
	off_t me_size;
	size_t me_maxpg;
	void *me_dbxs;
	uint16_t *me_dbflags;
	unsigned int *me_dbiseqs;
	pthread_key_t me_txkey;
	size_t me_pgoldest;
	struct {
		void *mf_pghead;
		size_t mf_pglast;
	} me_pgstate;
	void *me_dpages;
	void *me_free_pgs;
	void *me_dirty_list;
	int me_maxfree_1pg;
	unsigned int me_nodemax;
	int me_live_reader;  // this process holds its reader-liveness lock
	void *me_userctx;
};

// NULL when the running LMDB is the mirrored release and the environment's mirrored fields
// agree with what LMDB publishes of them; else a text naming the mismatch.
const char *lmdb_mirror_problem(MDB_env *env);
