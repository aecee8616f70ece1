/* The DUX3 storage library, libdux. */
#ifndef DUX_DUX_H
#define DUX_DUX_H

#include "dux/dux_conf.h"
#include "dux/dux_da.h"
#include "dux/dux_db.h"
#include "dux/dux_dbro.h"
#include "dux/dux_env.h"
#include "dux/dux_jrnfile.h"
#include "dux/dux_journal.h"

#endif
