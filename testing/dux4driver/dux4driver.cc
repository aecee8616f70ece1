/*
 * Supplies the callbacks that a test hands to the engine and records what comes back through them.
 * Lock and condition events are counted in the statistics class that arrives with each event,
 * while messages and storage callbacks reach their recorder through a private pointer, since plain
 * C function pointers carry no object. The thread maker has no such pointer and goes through its
 * single instance instead. Callbacks may run on engine threads, so several recorders use a mutex
 * or atomics, but the qtag and LRU ones have neither and need calls one at a time.
 */
#include "dux4driver.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <stdexcept>

#include "zeltrop/zsync.h"

namespace dux4test {

namespace {

// Plain and retried locks share one counter. The class must be non-null, because the count goes
// straight through it.
void MutexEvent(const char *func, const char *file, int line, zsync_mtx_event event, ZSC_lck *zsc)
{
	(void)func, (void)file, (void)line;
	switch (event) {
	case ZSYNC_MTX_INIT: zsc->init++; break;
	case ZSYNC_MTX_FINI: zsc->fini++; break;
	case ZSYNC_MTX_LOCK:
	case ZSYNC_MTX_LOCK_RETRY: zsc->lock++; break;
	case ZSYNC_MTX_UNLOCK: zsc->unlock++; break;
	}
}

void CondEvent(const char *func, const char *file, int line, zsync_cond_event event,
	       ZSC_cond *cond_zsc, ZSC_lck *mutex_zsc, uint32_t waiting, double *start_atp)
{
	(void)func, (void)file, (void)line, (void)mutex_zsc, (void)waiting, (void)start_atp;
	switch (event) {
	case ZSYNC_COND_INIT: cond_zsc->init++; break;
	case ZSYNC_COND_FINI: cond_zsc->fini++; break;
	case ZSYNC_COND_SIGNAL: cond_zsc->signal++; break;
	case ZSYNC_COND_BROADCAST: cond_zsc->broadcast++; break;
	case ZSYNC_COND_WAIT_START: cond_zsc->wait_start++; break;
	case ZSYNC_COND_WAIT_END: cond_zsc->wait_end++; break;
	}
}

// Start record of a thread made by the test thread maker.
struct ThreadStart {
	DUX4L_bgthread_f *func;
	void *priv;
	ThreadInfo *info;
};

void *ThreadBody(void *arg)
{
	// The thread owns the heap record, so it copies the fields and frees it before entering a
	// function that may run for a long time.
	ThreadStart start = *static_cast<ThreadStart *>(arg);
	delete static_cast<ThreadStart *>(arg);
	// Names longer than the kernel's 15 characters are cut, as the host would.
	std::string name = start.info->name.substr(0, 15);
	// The call rejects a longer name outright instead of cutting it; the full name stays in the
	// ThreadInfo.
	pthread_setname_np(pthread_self(), name.c_str());
	return start.func(start.priv, start.info);
}

}  // namespace

void InstallLockHooks()
{
	ZSYNC_mtx_event_func = MutexEvent;
	ZSYNC_cond_event_func = CondEvent;
}

void UninstallLockHooks()
{
	ZSYNC_mtx_event_func = nullptr;
	ZSYNC_cond_event_func = nullptr;
}

MessageLog::MessageLog() : target_{this, Out} {}

void MessageLog::Out(const dux4l_msgtarget *target, dux4l_msg_e type, const char *label,
		     const char *msg)
{
	MessageLog *log = static_cast<MessageLog *>(target->priv);
	std::lock_guard<std::mutex> g(log->mtx_);
	// A null label and an empty one both store "", so has_label keeps them apart: lines() gives
	// "text" for the first and "[] text" for the second.
	log->messages_.push_back(Message{type, label != nullptr ? label : "", label != nullptr,
					 msg != nullptr ? msg : ""});
}

std::vector<Message> MessageLog::messages() const
{
	std::lock_guard<std::mutex> g(mtx_);
	// Returns a copy, so the caller can walk it while other threads keep logging.
	return messages_;
}

size_t MessageLog::size() const
{
	std::lock_guard<std::mutex> g(mtx_);
	return messages_.size();
}

Message MessageLog::last() const
{
	std::lock_guard<std::mutex> g(mtx_);
	if (messages_.empty())
		throw std::logic_error("no message recorded");
	return messages_.back();
}

std::vector<std::string> MessageLog::lines(dux4l_msg_e type) const
{
	std::lock_guard<std::mutex> g(mtx_);
	std::vector<std::string> out;
	for (const Message &m : messages_)
		if (m.type == type)
			out.push_back(m.has_label ? "[" + m.label + "] " + m.text : m.text);
	return out;
}

bool MessageLog::contains(dux4l_msg_e type, const std::string &text) const
{
	std::lock_guard<std::mutex> g(mtx_);
	for (const Message &m : messages_)
		if (m.type == type && m.text == text)
			return true;
	return false;
}

void MessageLog::clear()
{
	std::lock_guard<std::mutex> g(mtx_);
	messages_.clear();
}

ThreadMaker::ThreadMaker() : maker_{Create, Idle} {}

ThreadMaker &ThreadMaker::Instance()
{
	static ThreadMaker maker;
	return maker;
}

void ThreadMaker::Create(pthread_t *thread, const char *name, DUX4L_bgthread_f *func, void *priv)
{
	ThreadMaker &self = Instance();
	ThreadInfo *info;
	{
		std::lock_guard<std::mutex> g(self.mtx_);
		// The entry exists before the thread does, so owns() already recognises the calldown value
		// when the thread first runs.
		info = &self.threads_.emplace_back();
		info->name = name != nullptr ? name : "";
	}
	ThreadStart *start = new ThreadStart{func, priv, info};
	// The callback returns nothing, so a failed start cannot be reported to the engine.
	if (pthread_create(thread, nullptr, ThreadBody, start) != 0)
		abort();
}

void ThreadMaker::Idle(void *calldown_priv)
{
	static_cast<ThreadInfo *>(calldown_priv)->idle_calls++;
}

std::vector<std::string> ThreadMaker::names() const
{
	std::lock_guard<std::mutex> g(mtx_);
	std::vector<std::string> out;
	for (const ThreadInfo &t : threads_)
		out.push_back(t.name);
	return out;
}

// Compares addresses without dereferencing, so a null or foreign pointer just gives false.
bool ThreadMaker::owns(const void *calldown) const
{
	std::lock_guard<std::mutex> g(mtx_);
	for (const ThreadInfo &t : threads_)
		if (&t == calldown)
			return true;
	return false;
}

uint64_t ThreadMaker::idle_calls() const
{
	std::lock_guard<std::mutex> g(mtx_);
	uint64_t n = 0;
	for (const ThreadInfo &t : threads_)
		n += t.idle_calls.load();
	return n;
}

void IoPanicRecorder::Callback(const char *text, void *priv)
{
	IoPanicRecorder *r = static_cast<IoPanicRecorder *>(priv);
	std::lock_guard<std::mutex> g(r->mtx);
	r->text = text != nullptr ? text : "";
	r->calls++;
}

// With victims 5, 7, 9 and max 2, the first call names 5 and 7, the next names 9, and later ones
// return 0 but still count.
uint32_t LiberatorScript::Callback(uint32_t max, uint32_t *idx, void *priv, void *calldown_priv)
{
	(void)calldown_priv;
	LiberatorScript *s = static_cast<LiberatorScript *>(priv);
	s->calls++;
	std::lock_guard<std::mutex> g(s->mtx);
	uint32_t n = 0;
	while (n < max && !s->victims.empty()) {
		idx[n++] = s->victims.front();
		s->victims.erase(s->victims.begin());
	}
	return n;
}

int SniperRecorder::Callback(const uint8_t *hash, unsigned hashlen, uint32_t slotidx, void *priv,
			     void *calldown_priv)
{
	(void)hashlen, (void)calldown_priv;
	SniperRecorder *r = static_cast<SniperRecorder *>(priv);
	{
		std::lock_guard<std::mutex> g(r->mtx);
		r->slots.push_back(slotidx);
	}
	// Runs after the mutex is released, so a slow evictor does not block other callers from
	// recording.
	return r->evictor ? r->evictor(hash, slotidx) : r->evict.load();
}

dux4l_popresult_e PopulateRecorder::Callback(unsigned workerid, const struct dux4f_obj *obj,
					     ztim_real t_ban, void *priv, void *calldown_priv)
{
	(void)workerid, (void)t_ban, (void)calldown_priv;
	PopulateRecorder *r = static_cast<PopulateRecorder *>(priv);
	// A null object marks a final call, counted apart from the objects and never given the
	// scripted answer.
	if (obj == nullptr) {
		r->final_calls++;
		return dux4l_pop_flushed;
	}
	r->objects++;
	return r->answer.load();
}

int QtagWalkRecorder::Callback(uint32_t slotidx, unsigned keyno, void *priv)
{
	QtagWalkRecorder *r = static_cast<QtagWalkRecorder *>(priv);
	r->hits.emplace_back(slotidx, keyno);
	// The hit is stored before the test, so stop_after 2 stops at the second hit, and 0 still
	// records one.
	return r->stop_after >= 0 && (int)r->hits.size() >= r->stop_after ? 1 : 0;
}

dux4l_lru_consider_e LruConsiderScript::Callback(dux4l_lru_entry *entry, void *priv)
{
	LruConsiderScript *s = static_cast<LruConsiderScript *>(priv);
	s->seen.push_back(entry);
	if (s->next < s->answers.size())
		return s->answers[s->next++];
	return s->otherwise;
}

}  // namespace dux4test
