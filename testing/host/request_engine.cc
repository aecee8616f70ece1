// The request engine (include/host/cnt.h): requests made on a client's session, each a
// task of its own run on the caller's worker through RECV, LOOKUP and TRANSMIT over an
// in-memory cache of URL -> object.
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal.h"
#include "zeltrop/zas.h"

namespace zt::host {

namespace {

// Keeps all requests in one mutex-guarded state and advances a request one step for each
// CNT_Request call. The first run records the head, calls the test's callback and looks the URL
// up; a busy object parks the request until Complete wakes it, and otherwise the next run delivers
// the object. A caller goes through Req_New, ZCL_TaskEnter and CNT_Request, again after
// REQ_FSM_DISEMBARK, and must have cleared the worker, chain and program and ended the log before
// Req_Release. Other calls keep the references, charges and step records that tests read.
struct EngineRequest {
	std::unique_ptr<Task> task;
	Task::Core *core = nullptr;
	std::string url;
	Object *object = nullptr;
	bool entered = false;  // ZCL_TaskEnter
	bool parked = false;   // waiting at R_STP_LOOKUP for its object
	bool woken = false;    // the object's completion continued it
	bool log_ended = false;
};

// Shared by the threads of all requests and guarded by mtx, which is not recursive: code holding
// it must not call a function here that locks. The map owns its records by pointer, so an
// EngineRequest keeps its address while other requests come and go.
struct Engine {
	std::mutex mtx;
	std::condition_variable parked_cv;
	std::map<std::string, Object *> cache;
	std::function<void(struct req *, Task &)> recv;
	RequestEngine::Fault fault = RequestEngine::Fault::kNone;
	std::map<const struct req *, std::unique_ptr<EngineRequest>> requests;
	std::map<const struct sess *, int> sess_refs;
	std::map<const struct req *, bool> zst_active;
	std::vector<RequestEngine::Seen> seen;
	std::vector<RequestEngine::EndedLog> ended;
	std::vector<std::string> zst;
	int charged = 0;
	bool handle = false;
};

Engine &E()
{
	// Allocated once and never deleted, so threads still running at process exit find it alive.
	static Engine *engine = new Engine;
	return *engine;
}

std::atomic<unsigned> next_xid{1000};
thread_local struct req *current_request = nullptr;

// The object a URL finds when the test put none there: empty, without attributes.
Object *MissingObject()
{
	static Object *missing = new Object;
	return missing;
}

// The caller holds E().mtx: Find reads the map without locking, and taking the lock here would
// deadlock its callers. A request the engine did not make fails under the name of the calling
// service.
EngineRequest *Find(const struct req *req, const char *service)
{
	ZAS_check_obj(req, REQ_MAGIC);
	auto it = E().requests.find(req);
	if (it == E().requests.end())
		ZAS_Fail(service, ZAS_FILE, __LINE__, "a request the engine made", ZAS_ASSERT);
	return it->second.get();
}

struct ZSC_lck *SessionLockClass()
{
	static struct zsc_seg *seg = nullptr;
	static struct ZSC_lck *cls = Lck_CreateClass(&seg, "sess");
	return cls;
}

std::string Slot(const struct http *hp, unsigned i)
{
	return i < hp->nhd && hp->hd[i].b != nullptr ? std::string(hp->hd[i].b, hp->hd[i].e) : "";
}

// What a step-accounting call does to the request's record.
enum class StepRecord { kKeep, kOpen, kClose };

// Records the call as "<call> <step> <url>" and opens or closes the request's record.
void AccountStep(const char *call, const struct req *req, unsigned step, StepRecord what)
{
	ZAS_check_obj(req, REQ_MAGIC);
	std::lock_guard<std::mutex> g(E().mtx);
	if (what == StepRecord::kOpen)
		E().zst_active[req] = true;
	else if (what == StepRecord::kClose)
		E().zst_active.erase(req);
	// Not Find, which would fail on a request the engine did not make. The URL is read from the
	// head as it is now, since the record's own url stays empty until Recv.
	auto it = E().requests.find(req);
	const std::string url = it != E().requests.end() ? Slot(req->http, HTTP_HDR_URL) : "";
	E().zst.push_back(std::string(call) + " " + std::to_string(step) + " " + url);
}

// Works in two locked stretches with the callback between them. Without a fault it ends either at
// TRANSMIT with the worker kept, or parked at LOOKUP with the worker cleared; both return
// REQ_FSM_DISEMBARK.
enum req_fsm_nxt Recv(struct req *req, EngineRequest *r)
{
	const std::string url = Slot(req->http, HTTP_HDR_URL);
	std::function<void(struct req *, Task &)> recv;
	{
		std::lock_guard<std::mutex> g(E().mtx);
		r->url = url;
		RequestEngine::Seen s{url, req->esi_level, {}};
		for (unsigned i = 0; i < req->http->nhd; i++)
			s.slots.push_back(Slot(req->http, i));
		E().seen.push_back(std::move(s));
		// Copied so that the callback runs without the lock; it may then call Put or other
		// functions here that lock.
		recv = E().recv;
	}
	if (recv) {
		recv(req, *r->task);
		if (r->task->failed())
			req->doclose = SC_ZCL_FAILURE;
	}
	std::lock_guard<std::mutex> g(E().mtx);
	// The lookup uses the URL read before the callback, so a callback that rewrites the head does
	// not change which object is found.
	auto it = E().cache.find(url);
	r->object = it != E().cache.end() ? it->second : MissingObject();
	if (E().fault == RequestEngine::Fault::kFirstRunFinishes)
		return REQ_FSM_DONE;
	// Lookup, busy check and parking share one hold of the lock, which Complete also takes to
	// finish the object. Either this sees a finished object or Complete sees a parked request, so
	// its wake-up is not lost.
	if (HSH_RefBoc(r->object->oc()) != nullptr) {
		HSH_DerefBoc(req->wrk, r->object->oc());
		r->parked = true;
		req->req_step = R_STP_LOOKUP;
		req->waitinglist_gen = 1;
		// Cleared after HSH_DerefBoc has used it and before the lock goes: once Complete finds the
		// request parked, another thread may embark it, and CNT_Embark accepts only a null worker
		// or the same one.
		req->wrk = nullptr;
		E().parked_cv.notify_all();
		return REQ_FSM_DISEMBARK;
	}
	req->req_step = R_STP_TRANSMIT;
	return REQ_FSM_DISEMBARK;
}

enum req_fsm_nxt Transmit(struct req *req, EngineRequest *r)
{
	{
		std::lock_guard<std::mutex> g(E().mtx);
		if (E().fault == RequestEngine::Fault::kSecondRunDisembarks)
			return REQ_FSM_DISEMBARK;
	}
	struct objcore *oc = r->object->oc();
	HSH_Ref(oc);
	req->objcore = oc;
	req->oc_oaref = ObjRefAttr(req->wrk, oc);
	req->resp_sendbody = 1;
	OpenDelivery(r->core, -1, true);
	// A nonzero retval after opening the chain skips the delivery; the request still ends as done.
	if (r->core->zdc.retval == 0 && req->transport->deliver != nullptr)
		req->transport->deliver(req, nullptr);
	r->core->deliver_chain.building = false;
	req->req_step = R_STP_DONE;
	return REQ_FSM_DONE;
}

}  // namespace

// SES_Ref creates the lock on first use, so a session that was never referenced has none to
// delete.
void EndSession(struct sess *sp)
{
	if (sp->mtx.priv != nullptr)
		Lck_Delete(&sp->mtx);
}

RequestEngine::RequestEngine()
{
	std::lock_guard<std::mutex> g(E().mtx);
	ZAS_assert_text(!E().handle, "one request engine handle at a time");
	ZAS_assert_text(E().requests.empty(), "no request alive when the engine is reset");
	E().handle = true;
	E().cache.clear();
	E().recv = nullptr;
	E().fault = Fault::kNone;
	E().seen.clear();
	E().ended.clear();
	E().zst.clear();
	E().charged = 0;
}

// Leaves the seen requests, ended logs, step records and charge count in place; the next
// constructor clears them.
RequestEngine::~RequestEngine()
{
	std::lock_guard<std::mutex> g(E().mtx);
	E().handle = false;
	E().cache.clear();
	E().recv = nullptr;
	E().fault = Fault::kNone;
}

void RequestEngine::Put(const std::string &url, Object *object)
{
	std::lock_guard<std::mutex> g(E().mtx);
	E().cache[url] = object;
}

void RequestEngine::OnRecv(std::function<void(struct req *, Task &)> fn)
{
	std::lock_guard<std::mutex> g(E().mtx);
	E().recv = std::move(fn);
}

void RequestEngine::SetFault(Fault fault)
{
	std::lock_guard<std::mutex> g(E().mtx);
	E().fault = fault;
}

// Recv notifies under the same mutex after parking, so a request parked before or during the wait
// is counted. There is no timeout: with fewer than n requests it keeps blocking.
void RequestEngine::WaitParked(const std::string &url, size_t n) const
{
	std::unique_lock<std::mutex> g(E().mtx);
	E().parked_cv.wait(g, [&] {
		size_t parked = 0;
		for (const auto &r : E().requests)
			parked += r.second->parked && r.second->url == url;
		return parked >= n;
	});
}

size_t RequestEngine::Complete(const std::string &url)
{
	std::vector<struct req *> woken;
	{
		std::lock_guard<std::mutex> g(E().mtx);
		auto it = E().cache.find(url);
		ZAS_assert_text(it != E().cache.end(), "a URL put in the cache");
		it->second->SetBusyState(BOS_FINISHED);
		for (auto &r : E().requests) {
			if (!r.second->parked || r.second->url != url)
				continue;
			// parked must drop before reembark, since CNT_Embark and CNT_Request reject a parked
			// request; woken is what the LOOKUP run and HSH_AssertWakeUp then demand.
			r.second->parked = false;
			r.second->woken = true;
			woken.push_back(const_cast<struct req *>(r.first));
		}
	}
	// Continued after the lock is released, because reembark may lead to CNT_Embark or
	// CNT_Request, which take it again. The order is that of the map's pointer keys, not the order
	// of parking.
	for (struct req *req : woken) {
		ZAS_assert_text(req->transport != nullptr && req->transport->reembark != nullptr,
				"a parked request whose transport continues it");
		ZAS_assert(req->transport->reembark(req) == 1);
	}
	return woken.size();
}

std::vector<RequestEngine::Seen> RequestEngine::SeenRequests() const
{
	std::lock_guard<std::mutex> g(E().mtx);
	return E().seen;
}

std::vector<RequestEngine::EndedLog> RequestEngine::EndedLogs() const
{
	std::lock_guard<std::mutex> g(E().mtx);
	return E().ended;
}

std::vector<std::string> RequestEngine::StepRecords() const
{
	std::lock_guard<std::mutex> g(E().mtx);
	return E().zst;
}

int RequestEngine::LiveRequests()
{
	std::lock_guard<std::mutex> g(E().mtx);
	return static_cast<int>(E().requests.size());
}

int RequestEngine::SessionRefs(const struct sess *sp)
{
	std::lock_guard<std::mutex> g(E().mtx);
	auto it = E().sess_refs.find(sp);
	return it != E().sess_refs.end() ? it->second : 0;
}

int RequestEngine::Charged()
{
	std::lock_guard<std::mutex> g(E().mtx);
	return E().charged;
}

struct req *RequestEngine::CurrentRequest()
{
	return current_request;
}

}  // namespace zt::host

using zt::host::E;
using zt::host::EngineRequest;
using zt::host::Find;

extern "C" {

struct req *Req_New(struct worker *wrk, struct sess *sp)
{
	ZAS_check_obj(wrk, WORKER_MAGIC);
	ZAS_check_obj(sp, SESS_MAGIC);
	// A task takes the thread's worker key while it lives; a request runs on the worker
	// it is embarked on instead.
	void *thread_worker = pthread_getspecific(wrk_lts);
	auto r = std::make_unique<EngineRequest>();
	r->task = std::make_unique<zt::host::Task>(ZCL_MET_RECV);
	ZAS_syscall_ok(pthread_setspecific(wrk_lts, thread_worker));
	struct req *req = r->task->request();
	r->core = zt::host::TaskOfRequest(req, "Req_New");
	req->wrk = wrk;
	req->sp = sp;
	// The request starts without a program; whoever sets one has to drop it again before
	// Req_Release, which asserts a null zcl.
	req->zcl = nullptr;
	req->t_first = req->t_prev = 0;
	std::lock_guard<std::mutex> g(E().mtx);
	E().requests[req] = std::move(r);
	return req;
}

void Req_Release(struct req *req)
{
	std::unique_ptr<EngineRequest> r;
	{
		std::lock_guard<std::mutex> g(E().mtx);
		EngineRequest *found = Find(req, "Req_Release");
		ZAS_assert_text(req->wrk == nullptr, "a released request has left its worker");
		ZAS_assert_text(req->zdc == nullptr, "a released request's chain is closed");
		ZAS_assert_text(req->zcl == nullptr, "a released request holds no program");
		ZAS_assert_text(found->log_ended, "a released request's log has ended");
		ZAS_assert_text(!found->parked, "a released request is not parked");
		auto it = E().requests.find(req);
		r = std::move(it->second);
		E().requests.erase(it);
		E().zst_active.erase(req);
	}
	// Destroyed outside the lock, so that the task's teardown cannot deadlock on mtx if it calls
	// back into the engine. req came from this task and must not be used afterwards.
	r.reset();
}

void Req_AcctLogCharge(struct wrk_stats *stats, struct req *req)
{
	ZAS_check_nonzero(stats);
	std::lock_guard<std::mutex> g(E().mtx);
	(void)Find(req, "Req_AcctLogCharge");
	E().charged++;
}

void SES_Ref(struct sess *sp)
{
	ZAS_check_obj(sp, SESS_MAGIC);
	std::lock_guard<std::mutex> g(E().mtx);
	// Created under the engine's lock, so two threads taking the first reference cannot both make
	// it. It outlives the last reference and goes in EndSession.
	if (sp->mtx.priv == nullptr)
		Lck__New(&sp->mtx, zt::host::SessionLockClass(), "sess.mtx");
	E().sess_refs[sp]++;
}

void SES_Rel(struct sess *sp)
{
	ZAS_check_obj(sp, SESS_MAGIC);
	std::lock_guard<std::mutex> g(E().mtx);
	auto it = E().sess_refs.find(sp);
	ZAS_assert_text(it != E().sess_refs.end() && it->second > 0, "a session reference held");
	// Dropping the entry at zero makes SessionRefs answer 0 and a further release fail the
	// assertion above.
	if (--it->second == 0)
		E().sess_refs.erase(it);
}

unsigned ZXID_Get(struct worker *wrk, unsigned marker)
{
	ZAS_check_obj(wrk, WORKER_MAGIC);
	// The counter fills the low 30 bits and the marker is laid over them: the first id, with
	// marker 0x40000000, is 0x3E8 | 0x40000000 = 0x400003E8.
	return (zt::host::next_xid++ & 0x3FFFFFFFu) | marker;
}

void ZSL_End(struct zsl_log *log)
{
	ZAS_check_obj(log, ZSL_LOG_MAGIC);
	std::lock_guard<std::mutex> g(E().mtx);
	// Matched by the address of the log within each task's core, so a request must end its log
	// before Req_Release drops the record. The URL stored is empty when the first run never
	// happened.
	for (auto &r : E().requests) {
		if (&r.second->core->log != log)
			continue;
		ZAS_assert_text(!r.second->log_ended, "a log ended once");
		r.second->log_ended = true;
		E().ended.push_back({r.second->url, log->records->Records()});
		return;
	}
	ZAS_Fail("ZSL_End", ZAS_FILE, __LINE__, "the log of a request the engine made", ZAS_ASSERT);
}

void ZCL_Ref(struct zcl *zcl)
{
	if (zcl == nullptr)
		return;
	ZAS_check_obj(zcl, ZCL_MAGIC);
	static_cast<zt::host::Program *>(zcl->host)->AddZclRef(1);
}

void ZCL_Rel(struct zcl **zclp)
{
	ZAS_check_nonzero(zclp);
	if (*zclp == nullptr)
		return;
	ZAS_check_obj(*zclp, ZCL_MAGIC);
	static_cast<zt::host::Program *>((*zclp)->host)->AddZclRef(-1);
	*zclp = nullptr;
}

void ZCL_TaskEnter(struct req *req)
{
	std::lock_guard<std::mutex> g(E().mtx);
	Find(req, "ZCL_TaskEnter")->entered = true;
}

void THR_SetRequest(struct req *req)
{
	zt::host::current_request = req;
}

void CNT_Embark(struct worker *wrk, struct req *req)
{
	ZAS_check_obj(wrk, WORKER_MAGIC);
	std::lock_guard<std::mutex> g(E().mtx);
	EngineRequest *r = Find(req, "CNT_Embark");
	ZAS_assert_text(!r->parked, "an embarked request is not parked");
	ZAS_assert_text(req->wrk == nullptr || req->wrk == wrk, "a request on one worker");
	req->wrk = wrk;
}

// An idle object takes two runs, RECV then TRANSMIT; a busy one takes three: RECV, LOOKUP after
// the wake-up, then TRANSMIT.
enum req_fsm_nxt CNT_Request(struct req *req)
{
	EngineRequest *r;
	{
		std::lock_guard<std::mutex> g(E().mtx);
		r = Find(req, "CNT_Request");
		ZAS_assert_text(r->entered, "a request runs after ZCL_TaskEnter");
		ZAS_assert_text(!r->parked, "a parked request runs once continued");
	}
	ZAS_check_obj(req->wrk, WORKER_MAGIC);
	ZAS_assert_text(req->transport != nullptr, "a request with a transport");
	// Dispatched without the lock, as the steps take it themselves; r stays valid because only
	// Req_Release removes the record.
	switch (req->req_step) {
	case R_STP_RECV: return zt::host::Recv(req, r);
	case R_STP_LOOKUP: {
		std::lock_guard<std::mutex> g(E().mtx);
		ZAS_assert_text(r->woken, "a parked request continued by its object's completion");
		r->woken = false;
		req->req_step = R_STP_TRANSMIT;
		return REQ_FSM_DISEMBARK;
	}
	case R_STP_TRANSMIT: return zt::host::Transmit(req, r);
	default:
		ZAS_Fail("CNT_Request", ZAS_FILE, __LINE__, "a request at RECV, LOOKUP or TRANSMIT",
			 ZAS_ASSERT);
	}
}

void HSH_AssertWakeUp(struct req *req)
{
	std::lock_guard<std::mutex> g(E().mtx);
	EngineRequest *r = Find(req, "HSH_AssertWakeUp");
	ZAS_assert_text(r->woken && !r->parked, "a request woken from the waiting list");
}

int ZDP_DeliverObj(struct req *req)
{
	zt::host::Task::Core *c = zt::host::TaskOfRequest(req, "ZDP_DeliverObj");
	return zt::host::DeliverBody(c);
}

void ZDP_close(struct req *req)
{
	zt::host::Task::Core *c = zt::host::TaskOfRequest(req, "ZDP_close");
	if (req->zdc != nullptr)
		zt::host::CloseDelivery(c);
}

void ZST_TaskSwitch(struct worker *wrk, struct req *req, unsigned step)
{
	ZAS_check_obj(wrk, WORKER_MAGIC);
	zt::host::AccountStep("TaskSwitch", req, step, zt::host::StepRecord::kOpen);
}

void ZST_Enter(struct req *req, unsigned step, double t)
{
	ZAS_assert_text(t > 0, "a step entered at a time");
	zt::host::AccountStep("Enter", req, step, zt::host::StepRecord::kOpen);
}

void ZST_TaskId(struct req *req, unsigned xid, unsigned parent_xid)
{
	// The ids are only checked, not recorded: for the URL /a the entry is "TaskId 0 /a".
	ZAS_assert_text(xid != 0 && parent_xid != xid, "a task's own id beside its parent's");
	zt::host::AccountStep("TaskId", req, 0, zt::host::StepRecord::kKeep);
}

void ZST_Pause(struct req *req, unsigned step)
{
	zt::host::AccountStep("Pause", req, step, zt::host::StepRecord::kKeep);
}

void ZST_Resume(struct req *req)
{
	zt::host::AccountStep("Resume", req, 0, zt::host::StepRecord::kOpen);
}

void ZST_Step(struct req *req, unsigned step)
{
	zt::host::AccountStep("Step", req, step, zt::host::StepRecord::kKeep);
}

void ZST_Stop(struct req *req)
{
	zt::host::AccountStep("Stop", req, 0, zt::host::StepRecord::kClose);
}

int ZST_Active(const struct req *req)
{
	ZAS_check_obj(req, REQ_MAGIC);
	std::lock_guard<std::mutex> g(E().mtx);
	return E().zst_active.count(req) != 0 ? 1 : 0;
}

}  // extern "C"
