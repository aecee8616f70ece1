// What the host keeps for the crypto module (crypto_util_*): the chain hooks, the state
// attached to a fetch or a request, the enabling switch and the host's secret.
#include "host/crypto_util.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "internal.h"
#include "zeltrop/zas.h"

namespace zt::host {

// Keeps a module's callback, private pointer and enabled switch separately for the fetch and the
// delivery of a task, and hands out a secret shared by the whole process. Both halves sit in one
// workspace record that Hooks creates on first need, and HookOf picks the half from whether a
// busyobj or a req was passed. Registration chains CryptoFetchHook or DeliverHook, which call the
// module only once the half has been enabled.
struct CryptoHook {
	crypto_zfp_cb_f *zfp_cb;
	crypto_zdp_cb_f *zdp_cb;
	void *priv;
	bool enabled;
};

struct CryptoHooks {
	CryptoHook fetch;
	CryptoHook deliver;
};

namespace {

// Makes both registration calls return -1 before they touch the task, so a test can drive a
// module's failure path.
std::atomic<bool> refuse_hooks{false};

// The blob borrows its pointer and length from bytes, so the two must change together under mtx.
struct Secret {
	std::mutex mtx;
	bool set = false;
	std::string bytes;
	struct zmod_priv blob {};
};

Secret &TheSecret()
{
	static Secret s;
	return s;
}

// One allocation serves both halves, so whichever side asks first creates the record for the other
// as well.
CryptoHooks *Hooks(Task::Core *c)
{
	if (c->crypto != nullptr)
		return c->crypto;
	auto *h = static_cast<CryptoHooks *>(WS_Alloc(&c->ws, sizeof(CryptoHooks)));
	if (h == nullptr)
		return nullptr;
	// A half that was never registered must read as disabled and without a callback.
	memset(h, 0, sizeof *h);
	c->crypto = h;
	return h;
}

CryptoHook *HookOf(struct req *req, struct busyobj *bo, bool make, const char *service)
{
	// Passing both or neither is a caller's error, because the side could not be chosen.
	ZAS_assert_text((req == nullptr) != (bo == nullptr), "one of req and bo");
	Task::Core *c = bo != nullptr ? TaskOfFetch(bo, service) : TaskOfRequest(req, service);
	// Readers pass make as false, so asking for state that was never set uses no workspace and
	// yields null.
	CryptoHooks *h = make ? Hooks(c) : c->crypto;
	if (h == nullptr)
		return nullptr;
	return bo != nullptr ? &h->fetch : &h->deliver;
}

void CryptoFetchHook(struct busyobj *bo)
{
	CryptoHook *h = HookOf(nullptr, bo, false, "crypto fetch hook");
	if (h != nullptr && h->enabled && h->zfp_cb != nullptr)
		h->zfp_cb(bo);
}

void DeliverHook(struct req *req)
{
	CryptoHook *h = HookOf(req, nullptr, false, "crypto delivery hook");
	if (h != nullptr && h->enabled && h->zdp_cb != nullptr)
		h->zdp_cb(req);
}

}  // namespace

void SetCryptoSecret(const std::optional<std::string> &secret)
{
	Secret &s = TheSecret();
	std::lock_guard<std::mutex> g(s.mtx);
	s.set = secret.has_value();
	s.bytes = secret.value_or("");
	// The pointer is taken after the assignment, since assigning may move the string's buffer. A
	// blob handed out earlier is this same object, so it shows the new secret too.
	s.blob.priv = s.bytes.data();
	s.blob.len = static_cast<long>(s.bytes.size());
	s.blob.free = nullptr;
}

void RefuseCryptoHooks(bool refuse)
{
	refuse_hooks = refuse;
}

}  // namespace zt::host

using zt::host::Task;

extern "C" {

int crypto_util_set_zfp_cb(struct busyobj *bo, crypto_zfp_cb_f *cb)
{
	ZAS_check_nonzero(cb);
	ZAS_check_nonzero(bo);
	if (zt::host::refuse_hooks)
		return -1;
	zt::host::CryptoHook *h = zt::host::HookOf(nullptr, bo, true, "crypto_util_set_zfp_cb");
	if (h == nullptr)
		return -1;
	Task::Core *c = zt::host::TaskOfFetch(bo, "crypto_util_set_zfp_cb");
	// The chain hook comes first and the callback last, so a failed registration leaves nothing
	// for the hook to call.
	if (zt::host::AddChainHook(c, &c->fetch_hooks, zt::host::CryptoFetchHook, nullptr) != 0)
		return -1;
	h->zfp_cb = cb;
	return 0;
}

int crypto_util_set_zdp_cb(struct req *req, crypto_zdp_cb_f *cb)
{
	ZAS_check_nonzero(cb);
	ZAS_check_nonzero(req);
	if (zt::host::refuse_hooks)
		return -1;
	zt::host::CryptoHook *h = zt::host::HookOf(req, nullptr, true, "crypto_util_set_zdp_cb");
	if (h == nullptr)
		return -1;
	Task::Core *c = zt::host::TaskOfRequest(req, "crypto_util_set_zdp_cb");
	// The same order as for the fetch, but on the delivery chain and with the request hook in the
	// last argument.
	if (zt::host::AddChainHook(c, &c->deliver_hooks, nullptr, zt::host::DeliverHook) != 0)
		return -1;
	h->zdp_cb = cb;
	return 0;
}

void crypto_util_set_priv(struct req *req, struct busyobj *bo, void *priv)
{
	zt::host::CryptoHook *h = zt::host::HookOf(req, bo, true, "crypto_util_set_priv");
	// The module registers its hook first, so the record exists unless the workspace
	// ran out in between; then there is nothing to attach to.
	if (h != nullptr)
		h->priv = priv;
}

void *crypto_util_get_priv(struct req *req, struct busyobj *bo)
{
	zt::host::CryptoHook *h = zt::host::HookOf(req, bo, false, "crypto_util_get_priv");
	return h != nullptr ? h->priv : nullptr;
}

void crypto_util_set_enabled(struct req *req, struct busyobj *bo)
{
	zt::host::CryptoHook *h = zt::host::HookOf(req, bo, true, "crypto_util_set_enabled");
	if (h != nullptr)
		h->enabled = true;
}

ZCL_BLOB crypto_util_get_secret(ZRT_CTX ctx)
{
	(void)zt::host::TaskOf(ctx, "crypto_util_get_secret");
	zt::host::Secret &s = zt::host::TheSecret();
	std::lock_guard<std::mutex> g(s.mtx);
	// Null means that no secret is set. Otherwise the caller borrows the shared blob, which must
	// not be freed.
	return s.set ? &s.blob : nullptr;
}

}  // extern "C"
