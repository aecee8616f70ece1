// For tests of what a caller sees when no slot can be had: a running liberator makes such
// a caller wait for the slots it frees, so these tests stop and join it first, as the
// freeze would.
#pragma once

#include <pthread.h>

#include "slot/sm.h"

namespace dux4test {

inline void StopLiberator(dux4l_slotmachine *sm)
{
	ZSYNC_mtx_lock(&sm->freeslots_mtx);
	const bool running = sm->liberator.running;
	dux4l_sm_st(sm->liberator.stop, 1);
	ZSYNC_cond_broadcast(&sm->liberator.cond);
	ZSYNC_mtx_unlock(&sm->freeslots_mtx);
	if (!running)
		return;
	pthread_join(sm->liberator.thread, nullptr);
	// As if it had never run: a stop flag left set would read as a stopping book.
	ZSYNC_mtx_lock(&sm->freeslots_mtx);
	sm->liberator.running = 0;
	dux4l_sm_st(sm->liberator.stop, 0);
	ZSYNC_mtx_unlock(&sm->freeslots_mtx);
}

}  // namespace dux4test
