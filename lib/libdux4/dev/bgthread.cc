// Background threads of the engine: through the host's thread maker, or plain named
// POSIX threads.
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "sys_internal.h"
#include "zeltrop/zas.h"

namespace {

#define DUX4L_BGTHREAD_MAGIC 0x27968d48u

// Start record of a plain thread; owned by the new thread.
struct dux4l_bgthread {
	uint32_t magic;
	char *name;
	DUX4L_bgthread_f *func;
	void *func_priv;
};

void *dux4l_bgthread_start(void *arg)
{
	auto *bg = static_cast<dux4l_bgthread *>(arg);
	ZAS_check_obj(bg, DUX4L_BGTHREAD_MAGIC);
	ZAS_assert(bg->name != NULL);
	ZAS_assert(bg->func != NULL);
	// The kernel limits names to 15 characters; a longer one leaves the thread unnamed.
	(void)pthread_setname_np(pthread_self(), bg->name);
	void *result = bg->func(bg->func_priv, NULL);
	free(bg->name);
	bg->magic = 0;
	free(bg);
	return result;
}

}  // namespace

void dux4l_bgthread_create(const dux4l_threadmaker *tm, pthread_t *thread, const char *name,
			   DUX4L_bgthread_f *func, void *priv)
{
	ZAS_assert(thread != NULL);
	ZAS_assert(name != NULL);
	ZAS_assert(func != NULL);
	if (tm != NULL && tm->create != NULL) {
		tm->create(thread, name, func, priv);
		return;
	}
	auto *bg = static_cast<dux4l_bgthread *>(calloc(1, sizeof(dux4l_bgthread)));
	ZAS_assert(bg != NULL);
	bg->magic = DUX4L_BGTHREAD_MAGIC;
	bg->name = strdup(name);
	ZAS_assert(bg->name != NULL);
	bg->func = func;
	bg->func_priv = priv;
	ZAS_syscall_ok(pthread_create(thread, NULL, dux4l_bgthread_start, bg));
}
