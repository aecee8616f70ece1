// The operation tables of the engine implementations and the internals of engine choice.
#ifndef LIBDUX4_AIO_ENGINES_H
#define LIBDUX4_AIO_ENGINES_H

#include <stdio.h>

#include "dux4/dux4l_aio.h"
#include "dux4/dux4l_store.h"

extern const dux4l_aio_methods dux4l_aio_null_methods;
extern const dux4l_aio_methods dux4l_aio_classic_methods;
extern const dux4l_aio_methods dux4l_aio_iouring_methods;
extern const dux4l_aio_methods dux4l_aio_mux_methods;

// The table of a single-channel engine of the kind asked for: auto picks io_uring when it
// is usable and can register files, else the native engine; unknown kinds get the null
// table, whose creation refuses.
const dux4l_aio_methods *dux4l_aio_choose_methods(dux4l_aio_e_engine engine);

// Creates a single-channel engine of the kind asked for (params->channels is not read).
// With auto, an io_uring engine that cannot be set up gives way to the classic engine: the
// reason and the fallback are reported as warnings. NULL after a MSG_ERR message.
dux4l_aio *dux4l_aio_new_single(const dux4l_msg *msg, int fd, const dux4l_aio_params *params,
				const char *name, const dux4l_threadmaker *tm);

// Points every engine counter at the field of the same name in a store's counter set.
void dux4l_aio_store_counterptrs(dux4l_aio_counterptrs *cp, ZSC_dux4_store *zsc);

// Disable bits of DUX4_IOURING_DISABLE.
#define DUX4L_IOURING_DISABLE_FEATURE 0x01
#define DUX4L_IOURING_DISABLE_RINGFD 0x04
#define DUX4L_IOURING_DISABLE_BUFFERS 0x08
#define DUX4L_IOURING_DISABLE_SINGLE_ISSUER 0x10
#define DUX4L_IOURING_DISABLE_COOP_TASKRUN 0x20

// The disable bits of a DUX4_IOURING_DISABLE value (keywords separated by blanks and/or
// commas, case-insensitive). A word that is no keyword is reported on `warn` (when not NULL)
// and makes the result -1. NULL gives 0.
int dux4l_iouring_parse_disable(const char *value, FILE *warn);

#endif
