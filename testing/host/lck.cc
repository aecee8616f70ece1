// Host locks: classes, mutexes that remember their holder, condition waits.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "internal.h"
#include "zeltrop/zas.h"
#include "zeltrop/ztim.h"

namespace {

#define LOCK_CLASS_MAGIC 0x1C0A55E5u
struct LockClass {
	unsigned magic;
	std::string name;
	std::atomic<int> locks{0};
};

#define LOCK_SEG_MAGIC 0x5E61C1A5u
struct LockSeg {
	unsigned magic;
	LockClass *cls;
};

#define LOCK_REC_MAGIC 0x10C4ED11u
struct LockRec {
	unsigned magic;
	pthread_mutex_t mtx;
	LockClass *cls;
	std::string name;
	// Written by the holder only, under the mutex; read by others for Lck__Held and the
	// test handles. The holder's own writes need no fence (a host lock writes them as
	// plain words): the mutex orders them for the next holder, and a thread asking
	// whether it holds the lock reads its own writes. `held` is written last and read
	// first, so a reader that sees it set sees the holder's site too.
	std::atomic<bool> held{false};
	std::atomic<pthread_t> owner{};
	std::atomic<const char *> func{nullptr};
	std::atomic<int> line{0};
	// Threads in Lck_CondWait, counted before they let go of the lock.
	std::atomic<int> waiters{0};
};

std::atomic<int> live_classes{0};
std::atomic<int> live_locks{0};

LockRec *RecOf(const struct lock *lck)
{
	ZAS_check_nonzero(lck);
	auto *rec = static_cast<LockRec *>(lck->priv);
	ZAS_check_obj(rec, LOCK_REC_MAGIC);
	return rec;
}

constexpr auto kRelaxed = std::memory_order_relaxed;

bool OwnedByMe(const LockRec *rec)
{
	return rec->held.load(std::memory_order_acquire) &&
	       pthread_equal(rec->owner.load(kRelaxed), pthread_self());
}

void TakeOver(LockRec *rec, const char *func, int line)
{
	ZAS_assert_text(!rec->held.load(kRelaxed), "a host lock is taken once");
	rec->owner.store(pthread_self(), kRelaxed);
	rec->func.store(func, kRelaxed);
	rec->line.store(line, kRelaxed);
	rec->held.store(true, std::memory_order_release);
}

void GiveUp(LockRec *rec)
{
	ZAS_assert_text(OwnedByMe(rec), "a host lock is released by its holder");
	rec->held.store(false, kRelaxed);
	rec->func.store(nullptr, kRelaxed);
	rec->line.store(0, kRelaxed);
}

}  // namespace

namespace zt::host {

std::optional<LockSite> LockHolder(const struct lock *lck)
{
	LockRec *rec = RecOf(lck);
	if (!rec->held.load(std::memory_order_acquire))
		return std::nullopt;
	const char *func = rec->func.load(kRelaxed);
	if (func == nullptr)
		return std::nullopt;
	return LockSite{func, rec->line.load(kRelaxed)};
}

int LockWaiters(const struct lock *lck)
{
	return RecOf(lck)->waiters.load();
}

std::string LockName(const struct lock *lck)
{
	LockRec *rec = RecOf(lck);
	return rec->cls->name + "." + rec->name;
}

int LiveLockClasses()
{
	return live_classes.load();
}

int LiveLocks()
{
	return live_locks.load();
}

}  // namespace zt::host

extern "C" {

struct ZSC_lck *Lck_CreateClass(struct zsc_seg **seg, const char *name)
{
	ZAS_check_nonzero(seg);
	ZAS_check_zero(*seg);
	ZAS_check_nonzero(name);
	auto *cls = new LockClass;
	cls->magic = LOCK_CLASS_MAGIC;
	cls->name = name;
	*seg = reinterpret_cast<struct zsc_seg *>(new LockSeg{LOCK_SEG_MAGIC, cls});
	live_classes++;
	return reinterpret_cast<struct ZSC_lck *>(cls);
}

void Lck_DestroyClass(struct zsc_seg **segp)
{
	ZAS_check_nonzero(segp);
	auto *seg = reinterpret_cast<LockSeg *>(*segp);
	ZAS_check_obj(seg, LOCK_SEG_MAGIC);
	ZAS_check_obj(seg->cls, LOCK_CLASS_MAGIC);
	ZAS_assert_text(seg->cls->locks.load() == 0, "a lock class outlives its locks");
	seg->cls->magic = 0;
	delete seg->cls;
	seg->magic = 0;
	delete seg;
	*segp = nullptr;
	live_classes--;
}

void Lck__New(struct lock *lck, struct ZSC_lck *cls, const char *name)
{
	ZAS_check_nonzero(lck);
	ZAS_check_zero(lck->priv);
	auto *c = reinterpret_cast<LockClass *>(cls);
	ZAS_check_obj(c, LOCK_CLASS_MAGIC);
	ZAS_check_nonzero(name);
	auto *rec = new LockRec;
	ZAS_syscall_ok(pthread_mutex_init(&rec->mtx, nullptr));
	rec->cls = c;
	rec->name = name;
	rec->magic = LOCK_REC_MAGIC;
	c->locks++;
	live_locks++;
	lck->priv = rec;
}

void Lck_Delete(struct lock *lck)
{
	LockRec *rec = RecOf(lck);
	ZAS_assert_text(!rec->held.load(), "a host lock is deleted while free");
	ZAS_syscall_ok(pthread_mutex_destroy(&rec->mtx));
	rec->cls->locks--;
	rec->magic = 0;
	delete rec;
	lck->priv = nullptr;
	live_locks--;
}

void Lck__Lock(struct lock *lck, const char *func, int line)
{
	LockRec *rec = RecOf(lck);
	ZAS_assert_text(!OwnedByMe(rec), "a host lock is not taken again by its holder");
	ZAS_syscall_ok(pthread_mutex_lock(&rec->mtx));
	TakeOver(rec, func, line);
}

void Lck__Unlock(struct lock *lck, const char *func, int line)
{
	(void)func;
	(void)line;
	LockRec *rec = RecOf(lck);
	GiveUp(rec);
	ZAS_syscall_ok(pthread_mutex_unlock(&rec->mtx));
}

int Lck__Held(const struct lock *lck)
{
	return RecOf(lck)->held.load() ? 1 : 0;
}

int Lck__Owned(const struct lock *lck)
{
	return OwnedByMe(RecOf(lck)) ? 1 : 0;
}

int Lck_CondWait(pthread_cond_t *cond, struct lock *lck, double when)
{
	ZAS_check_nonzero(cond);
	LockRec *rec = RecOf(lck);
	ZAS_assert_text(!std::isnan(when) && when >= 0, "a wait deadline is a time or 0");
	const char *func = rec->func.load();
	const int line = rec->line.load();
	rec->waiters.fetch_add(1);
	GiveUp(rec);
	int err;
	if (when == 0) {
		err = pthread_cond_wait(cond, &rec->mtx);
	} else {
		// The deadline is on the wall clock a test may have moved; the condition
		// waits on the unmoved one.
		struct timespec ts = ZTIM_timespec(std::max(when - zt::host::ClockShift(), 0.0));
		err = pthread_cond_timedwait(cond, &rec->mtx, &ts);
	}
	ZAS_assert_text(err == 0 || err == ETIMEDOUT || err == EINTR,
			"err == 0 || err == ETIMEDOUT || err == EINTR");
	TakeOver(rec, func, line);
	rec->waiters.fetch_sub(1);
	return err == ETIMEDOUT ? ETIMEDOUT : 0;
}

}  // extern "C"
