// Per-call-site compiled patterns, shared by every worker thread that runs the call.
//
// The record and each compiled pattern are published once, under regex_lock, with a
// release store; readers take them with an acquire load and no lock, so a call site that
// has its pattern never waits.
#include <atomic>
#include <cstdlib>
#include <pthread.h>

#include "headerovra.h"
#include "zeltrop/zas.h"

namespace {

pthread_mutex_t regex_lock = PTHREAD_MUTEX_INITIALIZER;

class RegexLockHolder {
public:
	RegexLockHolder() { ZAS_assert(pthread_mutex_lock(&regex_lock) == 0); }
	~RegexLockHolder() { ZAS_assert(pthread_mutex_unlock(&regex_lock) == 0); }
	RegexLockHolder(const RegexLockHolder &) = delete;
	RegexLockHolder &operator=(const RegexLockHolder &) = delete;
};

struct ho_zre *ho_zre_of(struct zmod_priv *priv_call)
{
	std::atomic_ref<void *> slot(priv_call->priv);
	void *p = slot.load(std::memory_order_acquire);
	if (p == nullptr) {
		RegexLockHolder hold;
		p = slot.load(std::memory_order_relaxed);
		if (p == nullptr) {
			auto *zre = static_cast<struct ho_zre *>(calloc(1, sizeof(struct ho_zre)));
			ZAS_check_nonzero(zre);
			zre->magic = HO_ZRE_MAGIC;
			priv_call->free = ho_zre_free_pos;
			slot.store(zre, std::memory_order_release);
			p = zre;
		}
	}
	auto *zre = static_cast<struct ho_zre *>(p);
	ZAS_check_obj(zre, HO_ZRE_MAGIC);
	return zre;
}

}  // namespace

zre_t *ho_zre_get_pos(struct zmod_priv *priv_call, const char *pattern, enum ho_zre_e which)
{
	ZAS_check_nonzero(priv_call);
	ZAS_assert(which >= HO_ZRE_E_NAME && which < HO_ZRE_E__MAX);
	if (pattern == nullptr)
		return nullptr;
	struct ho_zre *zre = ho_zre_of(priv_call);
	std::atomic_ref<zre_t *> slot(zre->re[which]);
	zre_t *re = slot.load(std::memory_order_acquire);
	if (re != nullptr)
		return re;
	RegexLockHolder hold;
	re = slot.load(std::memory_order_relaxed);
	if (re == nullptr) {
		const char *error;
		int offset;
		re = ZRE_compile(pattern, which == HO_ZRE_E_NAME ? ZRE_CASELESS : 0, &error,
				 &offset);
		slot.store(re, std::memory_order_release);
	}
	return re;
}

void ho_zre_free_pos(void *p)
{
	auto *zre = static_cast<struct ho_zre *>(p);
	ZAS_check_obj(zre, HO_ZRE_MAGIC);
	for (zre_t *&re : zre->re)
		ZRE_free(&re);
	zre->magic = 0;
	free(zre);
}
