// Tasks: the context, failures, private slots, header-set selection and the cached
// request body.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <atomic>
#include <cmath>
#include <mutex>
#include <set>
#include <unordered_map>

#include "internal.h"
#include "zeltrop/zas.h"
#include "zeltrop/ztim.h"

namespace zt::host {

namespace {

struct ReqBox {
	struct req req;
	unsigned magic;
	Task::Core *core;
};
#define REQ_BOX_MAGIC 0x6C0B9E11u

std::string Vformat(const char *fmt, va_list ap)
{
	va_list ap2;
	va_copy(ap2, ap);
	int n = vsnprintf(nullptr, 0, fmt, ap2);
	va_end(ap2);
	if (n < 0)
		return std::string("(unprintable: ") + fmt + ")";
	std::string out(static_cast<size_t>(n) + 1, '\0');
	vsnprintf(out.data(), out.size(), fmt, ap);
	out.resize(static_cast<size_t>(n));
	return out;
}

// Live tasks by their workspace: a context a module built names its task by `ws`.
std::mutex live_mtx;
std::unordered_map<const struct ws *, Task::Core *> live_tasks;
std::set<uint64_t> live_serials;
uint64_t newest_serial = 0;
// Moves on (under live_mtx) whenever a task ends. A thread keeps the task it last found
// by its workspace together with the count it saw then: while the count stands, no task
// has ended since, so that task is still live and the map need not be asked again. Modules
// ask for their context's task on every call, and a process-wide lock there would
// serialise the worker threads the tests and benchmarks run.
std::atomic<uint64_t> live_ended{0};
struct LastFound {
	const struct ws *ws = nullptr;
	Task::Core *core = nullptr;
	uint64_t ended = 0;
};
thread_local LastFound last_found;
std::atomic<bool> time_follows_clock{true};

double UnmovedRealtime()
{
	struct timespec ts;
	ZAS_syscall_ok(clock_gettime(CLOCK_REALTIME, &ts));
	return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

double ClockShift()
{
	// The moved clock is read between two reads of the unmoved one; a thread held up
	// between them would count the wait as a move, so the reads are made again until
	// they lie close enough to leave the millisecond whole (a machine too slow for that
	// even once in a thousand tries takes the last).
	double shift = 0;
	for (int tries = 0; tries < 1000; tries++) {
		const double before = UnmovedRealtime();
		const double moved = ZTIM_real();
		const double after = UnmovedRealtime();
		shift = std::round((moved - (before + after) / 2) * 1000) / 1000;
		if (after - before < 0.0002)
			break;
	}
	return shift;
}

Task::Core *ContextTask(ZRT_CTX ctx, const char *service)
{
	if (ctx == nullptr)
		ZAS_Fail(service, ZAS_FILE, __LINE__, "(ctx) != NULL", ZAS_ASSERT);
	if (ctx->magic != ZRT_CTX_MAGIC)
		ZAS_Fail_Dump(service, ZAS_FILE, __LINE__, "(ctx)->magic == 0x6BB8F0DB", ctx,
			      ZAS_ASSERT);
	if (ctx->ws == nullptr)
		return nullptr;
	Task::Core *c;
	LastFound &last = last_found;
	if (last.ws == ctx->ws && last.ended == live_ended.load(std::memory_order_acquire)) {
		c = last.core;
	} else {
		std::lock_guard<std::mutex> g(live_mtx);
		auto it = live_tasks.find(ctx->ws);
		if (it == live_tasks.end())
			ZAS_Fail(service, ZAS_FILE, __LINE__,
				 "a context's workspace is a live task's (this one is no task's)",
				 ZAS_ASSERT);
		c = it->second;
		last = {ctx->ws, c, live_ended.load(std::memory_order_relaxed)};
	}
	if (ctx == &c->box.ctx)
		return c;
	if (ctx->req != nullptr && ctx->req != c->task->request())
		ZAS_Fail(service, ZAS_FILE, __LINE__,
			 "a context's request is its workspace's task's (this one is another's)",
			 ZAS_ASSERT);
	if (ctx->bo != nullptr && ctx->bo != &c->bo)
		ZAS_Fail(service, ZAS_FILE, __LINE__,
			 "a context's fetch is its workspace's task's (this one is another's)",
			 ZAS_ASSERT);
	return c;
}

void SetTaskTimeFollowsClock(bool follows)
{
	time_follows_clock.store(follows, std::memory_order_relaxed);
}

void AdvanceClock(double seconds)
{
	ZTIM_AdvanceTestable(seconds);
	ZTIM_AdvanceRealTestable(seconds);
}

uint64_t NewestTaskSerial()
{
	std::lock_guard<std::mutex> g(live_mtx);
	return newest_serial;
}

uint64_t OldestLiveTaskSerial()
{
	std::lock_guard<std::mutex> g(live_mtx);
	return live_serials.empty() ? UINT64_MAX : *live_serials.begin();
}

int LiveTasks()
{
	std::lock_guard<std::mutex> g(live_mtx);
	return static_cast<int>(live_tasks.size());
}

Task::Core *TaskOf(ZRT_CTX ctx, const char *service)
{
	Task::Core *c = ContextTask(ctx, service);
	if (c == nullptr)
		ZAS_Fail(service, ZAS_FILE, __LINE__,
			 "a task's context (this one has no workspace: it is off-task)",
			 ZAS_ASSERT);
	return c;
}

Task::Task(unsigned method, unsigned ws_size, Program *program) : core_(new Core)
{
	Core &c = *core_;
	memset(&c.box, 0, sizeof c.box);
	c.box.magic = TASK_BOX_MAGIC;
	c.box.core = &c;
	c.task = this;
	c.ws_mem = static_cast<char *>(malloc(ws_size ? ws_size : 1));
	ZAS_check_nonzero(c.ws_mem);
	// The workspace starts with none of what an earlier user of the heap left in it (as
	// the sanitizers' allocator hands it out), so a test that searches it for what a
	// module left behind finds only the module's bytes; not zero, so that nothing passes
	// by reading unwritten workspace as terminated.
	memset(c.ws_mem, 0xbe, ws_size);
	c.ws = {};
	c.ws.magic = WS_MAGIC;
	memcpy(c.ws.id, "tsk", 4);
	c.ws.s = c.ws.f = c.ws_mem;
	c.ws.e = c.ws_mem + ws_size;
	c.ws.r = nullptr;
	c.log.magic = ZSL_LOG_MAGIC;
	c.log.records = &c.records;
	const double start = ZTIM_real();
	struct zcl *zcl = program ? program->zcl() : nullptr;

	c.aws_mem = static_cast<char *>(malloc(kThreadWorkspace));
	ZAS_check_nonzero(c.aws_mem);
	c.aws.magic = WS_MAGIC;
	memcpy(c.aws.id, "thr", 4);
	c.aws.s = c.aws.f = c.aws_mem;
	c.aws.e = c.aws_mem + kThreadWorkspace;
	c.aws.r = nullptr;
	c.wrk.magic = WORKER_MAGIC;
	c.wrk.aws = &c.aws;
	c.wrk.stats = &c.stats;
	c.wrk.lastused = start;
	c.sess.magic = SESS_MAGIC;
	c.sess.timeout_idle = NAN;

	auto *rb = static_cast<ReqBox *>(calloc(1, sizeof(ReqBox)));
	ZAS_check_nonzero(rb);
	rb->magic = REQ_BOX_MAGIC;
	rb->core = &c;
	c.req_box = rb;

	req_hdr_ = std::make_unique<Headers>(&c.ws, SLT_ReqHeader, &c.log);
	resp_hdr_ = std::make_unique<Headers>(&c.ws, SLT_RespHeader, &c.log);
	bereq_hdr_ = std::make_unique<Headers>(&c.ws, SLT_BereqHeader, &c.log);
	beresp_hdr_ = std::make_unique<Headers>(&c.ws, SLT_BerespHeader, &c.log);
	req0_hdr_ = std::make_unique<Headers>(&c.ws, SLT_ReqHeader, &c.log);
	bereq0_hdr_ = std::make_unique<Headers>(&c.ws, SLT_BereqHeader, &c.log);

	struct req &r = rb->req;
	r.magic = REQ_MAGIC;
	r.req_body_status = REQ_BODY_NONE;
	r.wrk = &c.wrk;
	r.top = &r;
	r.http = req_hdr_->http();
	r.http0 = req0_hdr_->http();
	r.resp = resp_hdr_->http();
	r.sp = &c.sess;
	r.ws = &c.ws;
	r.zsl = &c.log;
	r.t_first = r.t_prev = start;
	r.zcl = zcl;

	struct busyobj &bo = c.bo;
	bo.magic = BUSYOBJ_MAGIC;
	bo.ws = &c.ws;
	bo.zsl = &c.log;
	bo.wrk = &c.wrk;
	bo.zcl = zcl;
	bo.bereq = bereq_hdr_->http();
	bo.bereq0 = bereq0_hdr_->http();
	bo.beresp = beresp_hdr_->http();
	bo.storage_stats = &c.storage_stats;
	bo.t_first = bo.t_prev = bo.t_fetch_start = start;

	struct zrt_ctx &x = c.box.ctx;
	x.magic = ZRT_CTX_MAGIC;
	x.syntax = 41;
	x.handling = &c.handling;
	x.zcl_version = 1;
	x.zsl = &c.log;
	x.zcl = zcl;
	x.ws = &c.ws;
	c.now_base = std::floor(start);
	c.clock_shift = ClockShift();
	x.now = c.now_base;
	SetMethod(method);

	{
		std::lock_guard<std::mutex> g(live_mtx);
		live_tasks[&c.ws] = &c;
		c.serial = ++newest_serial;
		live_serials.insert(c.serial);
	}
	c.prev_worker = pthread_getspecific(wrk_lts);
	ZAS_syscall_ok(pthread_setspecific(wrk_lts, &c.wrk));
}

Task::~Task()
{
	End();
	if (pthread_getspecific(wrk_lts) == &core_->wrk)
		ZAS_syscall_ok(pthread_setspecific(wrk_lts, core_->prev_worker));
	{
		std::lock_guard<std::mutex> g(live_mtx);
		live_tasks.erase(&core_->ws);
		live_serials.erase(core_->serial);
		live_ended.fetch_add(1, std::memory_order_release);
	}
	ReapBackends();
	// Header sets first: their lines may point into the workspace.
	req_hdr_.reset();
	resp_hdr_.reset();
	bereq_hdr_.reset();
	beresp_hdr_.reset();
	req0_hdr_.reset();
	bereq0_hdr_.reset();
	auto *rb = static_cast<ReqBox *>(core_->req_box);
	rb->magic = 0;
	rb->req.magic = 0;
	free(rb);
	core_->box.magic = 0;
	core_->box.ctx.magic = 0;
	core_->ws.magic = 0;
	core_->bo.magic = 0;
	core_->wrk.magic = 0;
	core_->aws.magic = 0;
	EndSession(&core_->sess);
	core_->sess.magic = 0;
	free(core_->ws_mem);
	free(core_->aws_mem);
	free(core_->client_ip);
	free(core_->server_ip);
	if (core_->synth_body != nullptr)
		ZSB_destroy(&core_->synth_body);
}

ZRT_CTX Task::ctx() const
{
	Core &c = *core_;
	if (!c.now_set && time_follows_clock.load(std::memory_order_relaxed)) {
		// The task's time follows the clock a test moves; written only when it moved.
		const double now = c.now_base + (ClockShift() - c.clock_shift);
		if (c.box.ctx.now != now)
			c.box.ctx.now = now;
	}
	return &c.box.ctx;
}

struct req *Task::request()
{
	return &static_cast<ReqBox *>(core_->req_box)->req;
}

struct busyobj *Task::busyobj()
{
	return &core_->bo;
}

struct worker *Task::worker()
{
	return &core_->wrk;
}

struct sess *Task::session()
{
	return &core_->sess;
}

namespace {

Program *ProgramOfTask(Task *client, Program *program)
{
	if (program != nullptr || client == nullptr || client->ctx()->zcl == nullptr)
		return program;
	return static_cast<Program *>(client->ctx()->zcl->host);
}

}  // namespace

Fetch::Fetch(unsigned method, Task *client, unsigned ws_size, Program *program)
    : Task(method, ws_size, ProgramOfTask(client, program)), client_(client)
{
	ZAS_assert_text((method & ZCL_MET_TASK_B) != 0, "a fetch runs a backend subroutine");
	if (client == nullptr)
		return;
	core_->client = client;
	SetMethod(method);
	struct busyobj *bo = busyobj();
	const struct req *req = client->request();
	bereq().CopyFrom(client->req());
	memcpy(bo->digest, req->digest, sizeof bo->digest);
	bo->req = client->request();
	bo->req_body_status = req->req_body_status;
	bo->storage = req->storage;
	SetClientIp(ZRT_r_client_ip(client->ctx()));
	SetServerIp(ZRT_r_server_ip(client->ctx()));
}

void Task::Received()
{
	HTTP_Copy(req0_hdr_->http(), req_hdr_->http());
	HTTP_Copy(bereq0_hdr_->http(), bereq_hdr_->http());
}

void Task::SetNow(double now)
{
	core_->now_set = true;
	core_->box.ctx.now = now;
}

void Task::SetTransactionLog(bool on)
{
	core_->box.ctx.zsl = on ? &core_->log : nullptr;
}

void Task::SetMethod(unsigned method)
{
	struct zrt_ctx &x = core_->box.ctx;
	x.method = method;
	x.req = nullptr;
	x.http_req = x.http_req_top = x.http_resp = nullptr;
	x.bo = nullptr;
	x.sp = nullptr;
	x.http_bereq = x.http_beresp = nullptr;
	x.specific = nullptr;
	core_->wrk.seen_methods |= method;
	if (method & (ZCL_MET_SYNTH | ZCL_MET_BACKEND_ERROR)) {
		if (core_->synth_body == nullptr) {
			core_->synth_body = ZSB_new(nullptr, nullptr, 0, ZSB_GROWABLE);
			ZAS_check_nonzero(core_->synth_body);
		}
		x.specific = core_->synth_body;
	}
	if (method & ZCL_MET_TASK_C) {
		x.req = request();
		x.sp = core_->sessionless ? nullptr : &core_->sess;
		x.http_req = x.http_req_top = req_hdr_->http();
		x.http_resp = resp_hdr_->http();
	} else if (method & ZCL_MET_TASK_B) {
		x.bo = &core_->bo;
		x.http_bereq = bereq_hdr_->http();
		x.http_beresp = beresp_hdr_->http();
		// zcl_zha_internal runs for a client request with the fetch in hand: it sees both.
		if (method == ZCL_MET_ZHA_INTERNAL && core_->client != nullptr) {
			x.req = core_->client->request();
			x.sp = core_->client->session();
		}
	}
}

std::vector<Fetch::TtlCall> Fetch::TtlCalls() const
{
	return core_->ttl_calls;
}

void Task::SetBody(const std::vector<std::string> &pieces, enum req_body_state_e state)
{
	core_->body = pieces;
	struct req *r = request();
	r->req_body_status = state;
	r->acct.req_bodybytes = 0;
	for (const auto &p : pieces)
		r->acct.req_bodybytes += p.size();
}

std::string Task::SynthBody() const
{
	const zsb *b = core_->synth_body;
	return b == nullptr ? std::string() : std::string(b->s_buf, static_cast<size_t>(b->s_len));
}

void Task::SetSession(bool on)
{
	core_->sessionless = !on;
	request()->sp = on ? &core_->sess : nullptr;
	SetMethod(core_->box.ctx.method);
}

void Task::SetServerHostname(const std::string &name)
{
	core_->server_hostname = name;
}

void Task::SetTls(const TlsSession *session)
{
	core_->tls = session != nullptr ? session->server() : nullptr;
}

void Fetch::SetTls(const TlsSession *session)
{
	core_->tls = session != nullptr ? session->client() : nullptr;
}

void Task::SetJa3(const char *ja3)
{
	core_->has_ja3 = ja3 != nullptr;
	core_->ja3 = ja3 != nullptr ? ja3 : "";
}

void Task::SetBodyReadError(bool on)
{
	core_->body_error = on;
}

void Task::SetObject(Object *object)
{
	core_->object = object;
	request()->objcore = object ? object->oc() : nullptr;
}

bool Task::failed() const
{
	return core_->handling == ZCL_RET_FAIL;
}
const std::vector<std::string> &Task::failures() const
{
	return core_->failures;
}
const std::vector<LogRecord> &Task::log() const
{
	return core_->records.Records();
}

std::vector<std::string> Task::LogTexts(enum zsl_tag_e tag) const
{
	std::vector<std::string> out;
	for (const auto &r : core_->records.Records())
		if (r.tag == tag)
			out.push_back(r.text);
	return out;
}

struct zmod_priv *Task::Slot(const void *key)
{
	return ZRT_priv_task(ctx(), key);
}
size_t Task::SlotCount() const
{
	return core_->slots.size();
}

struct ws *Task::ws() const
{
	return &core_->ws;
}
unsigned Task::WsFree() const
{
	return WS_Free(&core_->ws);
}

void Task::WsLeave(unsigned left)
{
	unsigned free_now = WS_ReserveAll(&core_->ws);
	WS_Release(&core_->ws, free_now > left ? free_now - left : 0);
}

void Task::AwsLeave(unsigned left)
{
	// Modules give their thread-workspace reservations back before returning, so the
	// front is reset first: each call sets the room anew.
	core_->aws.f = core_->aws.s;
	core_->aws.id[0] = 't';
	unsigned free_now = WS_ReserveAll(&core_->aws);
	WS_Release(&core_->aws, free_now > left ? free_now - left : 0);
}

unsigned Task::AwsFree() const
{
	return WS_Free(&core_->aws);
}

void Task::End()
{
	if (core_->ended)
		return;
	core_->ended = true;
	ReleaseHeldRefs(core_.get());
	EndTemplateState(core_.get());
	// Later slots may refer to earlier ones: release in reverse order of making.
	for (auto it = core_->slots.rbegin(); it != core_->slots.rend(); ++it) {
		struct zmod_priv *p = it->priv;
		if (p->free != nullptr && p->priv != nullptr)
			p->free(p->priv);
		p->priv = nullptr;
		p->free = nullptr;
	}
}

bool Task::ended() const
{
	return core_->ended;
}

void AdoptTaskRecords(Task &task, std::vector<std::string> *failures, std::vector<LogRecord> *log)
{
	for (const auto &f : task.failures())
		failures->push_back(f);
	for (const auto &r : task.log())
		log->push_back(r);
}

}  // namespace zt::host

using zt::host::Task;
using zt::host::TaskOf;

extern "C" {

void ZRT_fail(ZRT_CTX ctx, const char *fmt, ...)
{
	Task::Core *c = TaskOf(ctx, "ZRT_fail");
	va_list ap;
	va_start(ap, fmt);
	std::string text = zt::host::Vformat(fmt, ap);
	va_end(ap);
	// While a program loads, its failure text is what the load reports.
	if (ctx->msg != nullptr)
		ZSB_printf(ctx->msg, "%s%s", c->failures.empty() ? "" : "\n", text.c_str());
	c->failures.push_back(std::move(text));
	c->handling = ZCL_RET_FAIL;
}

static struct zmod_priv *zt_host_priv(ZRT_CTX ctx, const void *key, bool top)
{
	Task::Core *c = TaskOf(ctx, top ? "ZRT_priv_top" : "ZRT_priv_task");
	ZAS_assert_text(!c->ended, "a slot asked for after the task ended");
	for (const auto &s : c->slots)
		if (s.key == key && s.top == top)
			return s.priv;
	// Slots live on the workspace, as the task's other state does.
	auto *p = static_cast<struct zmod_priv *>(WS_Alloc(&c->ws, sizeof(struct zmod_priv)));
	if (p == nullptr)
		return nullptr;
	memset(p, 0, sizeof *p);
	c->slots.push_back({key, top, p});
	return p;
}

struct zmod_priv *ZRT_priv_task(ZRT_CTX ctx, const void *key)
{
	return zt_host_priv(ctx, key, false);
}

struct zmod_priv *ZRT_priv_top(ZRT_CTX ctx, const void *key)
{
	return zt_host_priv(ctx, key, true);
}

struct zmod_priv *ZCL_TaskPrivLookup(const struct req *req, const struct busyobj *bo,
				     const void *key)
{
	Task::Core *c = bo != nullptr ? zt::host::TaskOfFetch(bo, "ZCL_TaskPrivLookup")
				      : zt::host::TaskOfRequest(req, "ZCL_TaskPrivLookup");
	for (const auto &s : c->slots)
		if (s.key == key && !s.top)
			return s.priv;
	return nullptr;
}

struct http *ZRT_selecthttp(ZRT_CTX ctx, enum gethdr_e where)
{
	TaskOf(ctx, "ZRT_selecthttp");
	switch (where) {
	case HDR_REQ: return ctx->http_req;
	case HDR_REQ_TOP: return ctx->http_req_top;
	case HDR_RESP: return ctx->http_resp;
	case HDR_BEREQ: return ctx->http_bereq;
	case HDR_BERESP: return ctx->http_beresp;
	case HDR_OBJ: return nullptr;
	}
	ZAS_wrong("unknown header set");
}

const char *ZRT_TIME_string(ZRT_CTX ctx, ZCL_TIME t)
{
	static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
	static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
					     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
	TaskOf(ctx, "ZRT_TIME_string");
	// time_t is 64 bits here; the bound keeps the conversion defined, gmtime the rest.
	if (!(std::fabs(t) < 9.2e18))
		return nullptr;
	const time_t tt = static_cast<time_t>(std::floor(t));
	struct tm tm;
	if (gmtime_r(&tt, &tm) == nullptr)
		return nullptr;
	return WS_Printf(ctx->ws, "%s, %02d %s %04lld %02d:%02d:%02d GMT", days[tm.tm_wday],
			 tm.tm_mday, months[tm.tm_mon], static_cast<long long>(tm.tm_year) + 1900,
			 tm.tm_hour, tm.tm_min, tm.tm_sec);
}

const char *ZRT_r_server_hostname(ZRT_CTX ctx)
{
	return TaskOf(ctx, "ZRT_r_server_hostname")->server_hostname.c_str();
}

const char *ZRT_r_bereq_url(ZRT_CTX ctx)
{
	TaskOf(ctx, "ZRT_r_bereq_url");
	ZAS_assert_text(ctx->http_bereq != nullptr, "a backend request");
	return ctx->http_bereq->hd[HTTP_HDR_URL].b;
}

void ZRT_l_sess_timeout_idle(ZRT_CTX ctx, ZCL_DURATION timeout)
{
	TaskOf(ctx, "ZRT_l_sess_timeout_idle");
	ZAS_assert_text(ctx->sp != nullptr && ctx->sp->magic == SESS_MAGIC,
			"sess.timeout_idle needs the client's session");
	ctx->sp->timeout_idle = timeout;
}

ZCL_DURATION ZRT_r_sess_timeout_idle(ZRT_CTX ctx)
{
	TaskOf(ctx, "ZRT_r_sess_timeout_idle");
	ZAS_assert_text(ctx->sp != nullptr && ctx->sp->magic == SESS_MAGIC,
			"sess.timeout_idle needs the client's session");
	return ctx->sp->timeout_idle;
}

// Only its address matters: callers end their lists of pieces with it.
const void *const zrt_magic_string_end = &zrt_magic_string_end;

void ZRT_l_resp_body(ZRT_CTX ctx, const char *first, ...)
{
	TaskOf(ctx, "ZRT_l_resp_body");
	ZAS_assert_text(ctx->method & (ZCL_MET_SYNTH | ZCL_MET_BACKEND_ERROR),
			"resp.body is set in zcl_synth or zcl_backend_error");
	auto *body = static_cast<zsb *>(ctx->specific);
	ZAS_check_obj(body, ZSB_MAGIC);
	ZSB_clear(body);
	va_list ap;
	va_start(ap, first);
	for (const char *p = first; p != zrt_magic_string_end; p = va_arg(ap, const char *))
		if (p != nullptr)
			ZSB_cat(body, p);
	va_end(ap);
}

ssize_t ZRB_Iterate(struct req *req, zrb_iterate_f *func, void *priv)
{
	ZAS_check_obj(req, REQ_MAGIC);
	ZAS_check_nonzero(func);
	auto *rb = reinterpret_cast<zt::host::ReqBox *>(req);
	ZAS_assert_text(rb->magic == REQ_BOX_MAGIC, "request made by a test host task");
	Task::Core *c = rb->core;
	if (req->req_body_status != REQ_BODY_CACHED)
		return -1;
	ssize_t total = 0;
	const size_t n = c->body.size();
	for (size_t i = 0; i < n; i++) {
		const std::string &p = c->body[i];
		const unsigned last = (i + 1 == n && !c->body_error) ? 1u : 0u;
		if (func(priv, last, last, p.data(), static_cast<ssize_t>(p.size())) != 0)
			return -1;
		total += static_cast<ssize_t>(p.size());
	}
	if (c->body_error)
		return -1;
	return total;
}

}  // extern "C"
