// System helpers shared by every layer of the engine: the host's lock statistics classes,
// background threads, descriptors and random values.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "dux4/dux4l_files.h"
#include "dux4/dux4l_host.h"
#include "dux4/dux4l_status.h"
#include "zeltrop/zsync.h"

// The host's statistics classes (DUX4L_set_zsync_zsc); read whenever a wrapped mutex or
// condition variable is initialised.
extern ZSC_lck *dux4l_zsc_lck;
extern ZSC_cond *dux4l_zsc_cond;
extern ZSC_lck *dux4l_zsc_qtag_lck;

// Starts a named background thread: through the thread maker's create when one is given
// (it names the thread), else as a plain POSIX thread that names itself and runs
// func(priv, NULL). The handle goes to *thread; the caller joins it. A name longer than
// 15 characters leaves a plain thread unnamed. Preconditions: thread, name, func != NULL.
void dux4l_bgthread_create(const dux4l_threadmaker *tm, pthread_t *thread, const char *name,
			   DUX4L_bgthread_f *func, void *priv);

// close(2) that must succeed.
void dux4l_close_fd(int fd);

// A fresh non-zero 64-bit value from the calling thread's generator.
uint64_t dux4l_random_nonzero(void);
