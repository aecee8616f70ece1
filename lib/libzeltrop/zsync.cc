// Wrapped locks: the exported parts (the hooks and the condition clock set-up); the
// wrappers themselves are inline in the header.
#include <pthread.h>
#include <time.h>

#include "zeltrop/zsync.h"

zsync_mtx_event_f *ZSYNC_mtx_event_func = nullptr;
zsync_cond_event_f *ZSYNC_cond_event_func = nullptr;

void ZSYNC_cond_clock_init(pthread_cond_t *cond, clockid_t *idp, const char *func, const char *file,
			   int line)
{
	pthread_condattr_t attr;

	if (cond == nullptr)
		ZAS_Fail(func, file, line, "cond != NULL", ZAS_ASSERT);
	if (idp == nullptr)
		ZAS_Fail(func, file, line, "idp != NULL", ZAS_ASSERT);
	ZSYNC__call(pthread_condattr_init(&attr), "(pthread_condattr_init(&attr)) failed", func,
		    file, line);
	ZSYNC__call(pthread_condattr_setclock(&attr, *idp),
		    "(pthread_condattr_setclock(&attr, *idp)) failed", func, file, line);
	ZSYNC__call(pthread_cond_init(cond, &attr), "(pthread_cond_init(cond, &attr)) failed", func,
		    file, line);
	ZSYNC__call(pthread_condattr_destroy(&attr), "(pthread_condattr_destroy(&attr)) failed",
		    func, file, line);
}
