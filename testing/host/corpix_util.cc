// What the host keeps for the corpix module (corpix_util_*): the fetch hook, the state
// attached to the fetch and the enabling and streaming switches.
#include "host/corpix_util.h"

#include <atomic>
#include <cstring>

#include "internal.h"
#include "zeltrop/zas.h"

namespace zt::host {

// Holds one fetch's callback, private pointer and switches in a record that lives in the task's
// workspace. The setters create the record through HooksOf on first use, while the readers only
// look it up and treat a missing one as everything off. Registering a callback also puts
// CorpixFetchHook on the task's fetch chain, and that calls the module only when both a callback
// and the enabled switch are set.
struct CorpixHooks {
	corpix_zfp_cb_f *zfp_cb;
	void *priv;
	bool enabled;
	bool dont_stream;
};

namespace {

std::atomic<bool> refuse_corpix_hooks{false};

// Returns the existing record, or creates one if make is set. Null means either that none exists
// and make is false, or that the workspace had no room.
CorpixHooks *HooksOf(const struct busyobj *bo, bool make, const char *service)
{
	ZAS_check_nonzero(bo);
	Task::Core *c = TaskOfFetch(bo, service);
	if (c->corpix != nullptr || !make)
		return c->corpix;
	auto *h = static_cast<CorpixHooks *>(WS_Alloc(&c->ws, sizeof(CorpixHooks)));
	if (h == nullptr)
		return nullptr;
	// Workspace memory is not cleared, and the readers rely on null pointers and false switches as
	// the starting state.
	memset(h, 0, sizeof *h);
	c->corpix = h;
	return h;
}

void CorpixFetchHook(struct busyobj *bo)
{
	CorpixHooks *h = HooksOf(bo, false, "corpix fetch hook");
	if (h != nullptr && h->enabled && h->zfp_cb != nullptr)
		h->zfp_cb(bo);
}

}  // namespace

// Affects only later registrations; callbacks already set keep running.
void RefuseCorpixHooks(bool refuse)
{
	refuse_corpix_hooks = refuse;
}

bool CorpixEnabled(Task &task)
{
	const struct busyobj *bo = task.ctx()->bo;
	CorpixHooks *h = bo != nullptr ? HooksOf(bo, false, "CorpixEnabled") : nullptr;
	return h != nullptr && h->enabled && h->zfp_cb != nullptr;
}

bool CorpixDontStream(Task &task)
{
	const struct busyobj *bo = task.ctx()->bo;
	CorpixHooks *h = bo != nullptr ? HooksOf(bo, false, "CorpixDontStream") : nullptr;
	return h != nullptr && h->dont_stream;
}

}  // namespace zt::host

using zt::host::Task;

extern "C" {

int corpix_util_set_zfp_cb(struct busyobj *bo, corpix_zfp_cb_f *cb)
{
	ZAS_check_nonzero(cb);
	if (zt::host::refuse_corpix_hooks)
		return -1;
	zt::host::CorpixHooks *h = zt::host::HooksOf(bo, true, "corpix_util_set_zfp_cb");
	if (h == nullptr)
		return -1;
	Task::Core *c = zt::host::TaskOfFetch(bo, "corpix_util_set_zfp_cb");
	// The callback is stored only after the chain accepts the hook. If that fails, the record
	// remains without a callback, and CorpixEnabled stays false.
	if (zt::host::AddChainHook(c, &c->fetch_hooks, zt::host::CorpixFetchHook, nullptr) != 0)
		return -1;
	h->zfp_cb = cb;
	return 0;
}

void corpix_util_set_priv(struct busyobj *bo, void *priv)
{
	zt::host::CorpixHooks *h = zt::host::HooksOf(bo, true, "corpix_util_set_priv");
	// The hook is registered first, so the record exists unless the workspace ran out
	// in between; then there is nothing to attach to.
	if (h != nullptr)
		h->priv = priv;
}

void *corpix_util_get_priv(const struct busyobj *bo)
{
	zt::host::CorpixHooks *h = zt::host::HooksOf(bo, false, "corpix_util_get_priv");
	return h != nullptr ? h->priv : nullptr;
}

void corpix_util_set_enabled(struct busyobj *bo)
{
	zt::host::CorpixHooks *h = zt::host::HooksOf(bo, true, "corpix_util_set_enabled");
	if (h != nullptr)
		h->enabled = true;
}

void corpix_util_set_dont_stream(struct busyobj *bo)
{
	zt::host::CorpixHooks *h = zt::host::HooksOf(bo, true, "corpix_util_set_dont_stream");
	if (h != nullptr)
		h->dont_stream = true;
}

// Clears the record but keeps it and the chain entry in place. CorpixFetchHook then finds the
// switch off and calls nothing until a callback and the switch are set again.
void corpix_util_reset(struct busyobj *bo)
{
	zt::host::CorpixHooks *h = zt::host::HooksOf(bo, false, "corpix_util_reset");
	if (h != nullptr)
		memset(h, 0, sizeof *h);
}

}  // extern "C"
