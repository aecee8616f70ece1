// The storage test driver: stands in for the host's storage glue in libdux4's tests. It
// provides what the glue hands to the engine (counter sets, lock statistics classes, a
// thread maker) and records what the engine hands back (messages and callbacks).
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "dux4/dux4l_host.h"
#include "dux4/dux4l_msg.h"
#include "temp_dir.h"

// Lock and condition statistics classes. The engine only stores and passes them; the
// driver's lock-event hooks count what happens to each.
struct ZSC_lck {
	std::atomic<uint64_t> init{0}, fini{0}, lock{0}, unlock{0};
};
struct ZSC_cond {
	std::atomic<uint64_t> init{0}, fini{0}, signal{0}, broadcast{0}, wait_start{0}, wait_end{0};
};

namespace dux4test {

// The three classes the host installs before it opens anything.
struct StatisticsClasses {
	ZSC_lck lck;
	ZSC_cond cond;
	ZSC_lck qtag_lck;
};

// Points the utility library's two lock-event hooks at counters of the classes above;
// UninstallLockHooks() clears them again.
void InstallLockHooks();
void UninstallLockHooks();

// What the host does first: hands `classes` to libdux4 (every wrapped mutex and condition
// made afterwards is created in them) and installs the counting hooks. Uninstall() hands
// NULL classes and clears the hooks. Programs that load libdux4 with dlopen() do not link
// these two.
void Install(StatisticsClasses *classes);
void Uninstall();

// Counter sets as the host owns them: zero-filled plain memory.
struct CounterSets {
	ZSC_dux4_book book{};
	ZSC_dux4_store store[16]{};
	ZSC_dux4_banjrn banjrn{};
	ZSC_dux4_lru lru{};
};

// One message as a target received it.
struct Message {
	dux4l_msg_e type;
	std::string label;  // "" when the message came without label
	bool has_label;
	std::string text;
};

// A message target that keeps every message; safe to use from engine threads.
class MessageLog {
public:
	MessageLog();
	MessageLog(const MessageLog &) = delete;
	MessageLog &operator=(const MessageLog &) = delete;

	const dux4l_msgtarget *target() const { return &target_; }
	std::vector<Message> messages() const;
	size_t size() const;
	Message last() const;  // precondition: size() > 0
	// Messages of one level, as "[label] text" or "text".
	std::vector<std::string> lines(dux4l_msg_e type) const;
	bool contains(dux4l_msg_e type, const std::string &text) const;
	void clear();

private:
	static void Out(const dux4l_msgtarget *target, dux4l_msg_e type, const char *label,
			const char *msg);
	dux4l_msgtarget target_;
	mutable std::mutex mtx_;
	std::vector<Message> messages_;
};

// The process's thread maker, as the host has one: every thread it starts gets a calldown
// value of its own (a ThreadInfo) and counts its idle calls there.
struct ThreadInfo {
	std::string name;
	std::atomic<uint64_t> idle_calls{0};
};

class ThreadMaker {
public:
	static ThreadMaker &Instance();
	const dux4l_threadmaker *get() const { return &maker_; }
	// Names of the threads started so far, in order.
	std::vector<std::string> names() const;
	// Whether `calldown` is the calldown value of a thread this maker started.
	bool owns(const void *calldown) const;
	uint64_t idle_calls() const;

private:
	ThreadMaker();
	static void Create(pthread_t *thread, const char *name, DUX4L_bgthread_f *func, void *priv);
	static void Idle(void *calldown_priv);
	dux4l_threadmaker maker_;
	mutable std::mutex mtx_;
	std::list<ThreadInfo> threads_;  // stable addresses: they are the calldown values
};

// Records the I/O panic callback.
struct IoPanicRecorder {
	static void Callback(const char *text, void *priv);
	std::atomic<int> calls{0};
	std::mutex mtx;
	std::string text;
};

// A liberator callback that names the slots queued in `victims`, up to max per call.
struct LiberatorScript {
	static uint32_t Callback(uint32_t max, uint32_t *idx, void *priv, void *calldown_priv);
	std::mutex mtx;
	std::vector<uint32_t> victims;
	std::atomic<uint64_t> calls{0};
};

// A sniper callback that records the slots it is asked about and answers `evict`, or what
// `evictor` answers when one is set (before the allocator starts); the evictor deletes the
// object itself, e.g. ObjectModel::Evict (dux4objects.h).
struct SniperRecorder {
	static int Callback(const uint8_t *hash, unsigned hashlen, uint32_t slotidx, void *priv,
			    void *calldown_priv);
	std::atomic<int> evict{1};
	std::function<int(const uint8_t *hash, uint32_t slotidx)> evictor;
	std::mutex mtx;
	std::vector<uint32_t> slots;
};

// A populate callback that keeps every object (or answers `answer`) and counts calls.
struct PopulateRecorder {
	static dux4l_popresult_e Callback(unsigned workerid, const struct dux4f_obj *obj,
					  ztim_real t_ban, void *priv, void *calldown_priv);
	std::atomic<dux4l_popresult_e> answer{dux4l_pop_keep};
	std::atomic<uint64_t> objects{0};
	std::atomic<uint64_t> final_calls{0};
};

// A qtag walk callback that records (slot, key number) pairs and stops when told.
struct QtagWalkRecorder {
	static int Callback(uint32_t slotidx, unsigned keyno, void *priv);
	std::vector<std::pair<uint32_t, unsigned>> hits;
	int stop_after = -1;  // answer non-zero after this many hits; -1: never
};

// An LRU consider callback that answers from a script, then `otherwise`.
struct LruConsiderScript {
	static dux4l_lru_consider_e Callback(dux4l_lru_entry *entry, void *priv);
	std::vector<dux4l_lru_consider_e> answers;
	size_t next = 0;
	dux4l_lru_consider_e otherwise = DUX4L_LRU_ABORT;
	std::vector<dux4l_lru_entry *> seen;
};

// Test directories are shared test infrastructure.
using TempDir = zt::testing::TempDir;

}  // namespace dux4test
