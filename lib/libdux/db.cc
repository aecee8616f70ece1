// The host's failure hook and the database's error texts.
#include <lmdb.h>

#include "dux_int.h"

dux_db_f *DUX_Fail_Func = nullptr;

const char *dux_mdb_strerror(int err)
{
	// LMDB's own table for its codes, "Successful return: 0" and the system's texts.
	return mdb_strerror(err);
}
