// Tasks: the context, failures, private slots, header-set selection and the cached
// request body.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "internal.h"
#include "zeltrop/zas.h"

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

}  // namespace

Task::Core *CoreOf(ZRT_CTX ctx)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC, "0x6BB8F0DB");
	const auto *box = reinterpret_cast<const Task::Core::Box *>(ctx);
	ZAS_assert_text(box->magic == TASK_BOX_MAGIC, "context made by a test host task");
	return box->core;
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
	c.ws = {};
	c.ws.magic = WS_MAGIC;
	memcpy(c.ws.id, "tsk", 4);
	c.ws.s = c.ws.f = c.ws_mem;
	c.ws.e = c.ws_mem + ws_size;
	c.ws.r = nullptr;
	c.log.magic = ZSL_LOG_MAGIC;
	c.log.records = &c.records;

	auto *rb = static_cast<ReqBox *>(calloc(1, sizeof(ReqBox)));
	ZAS_check_nonzero(rb);
	rb->magic = REQ_BOX_MAGIC;
	rb->core = &c;
	c.req_box = rb;

	req_hdr_ = std::make_unique<Headers>(&c.ws, SLT_ReqHeader, &c.log);
	resp_hdr_ = std::make_unique<Headers>(&c.ws, SLT_RespHeader, &c.log);
	bereq_hdr_ = std::make_unique<Headers>(&c.ws, SLT_BereqHeader, &c.log);
	beresp_hdr_ = std::make_unique<Headers>(&c.ws, SLT_BerespHeader, &c.log);

	struct req &r = rb->req;
	r.magic = REQ_MAGIC;
	r.req_body_status = REQ_BODY_NONE;
	r.wrk = &c.wrk;
	r.top = &r;
	r.http = req_hdr_->http();
	r.resp = resp_hdr_->http();

	struct zrt_ctx &x = c.box.ctx;
	x.magic = ZRT_CTX_MAGIC;
	x.syntax = 41;
	x.handling = &c.handling;
	x.zcl_version = 1;
	x.zsl = &c.log;
	x.zcl = program ? program->zcl() : nullptr;
	x.ws = &c.ws;
	x.now = static_cast<double>(time(nullptr));
	SetMethod(method);
}

Task::~Task()
{
	End();
	// Header sets first: their lines may point into the workspace.
	req_hdr_.reset();
	resp_hdr_.reset();
	bereq_hdr_.reset();
	beresp_hdr_.reset();
	auto *rb = static_cast<ReqBox *>(core_->req_box);
	rb->magic = 0;
	rb->req.magic = 0;
	free(rb);
	core_->box.magic = 0;
	core_->box.ctx.magic = 0;
	core_->ws.magic = 0;
	free(core_->ws_mem);
}

ZRT_CTX Task::ctx() const
{
	return &core_->box.ctx;
}

struct req *Task::request()
{
	return &static_cast<ReqBox *>(core_->req_box)->req;
}

void Task::SetNow(double now)
{
	core_->box.ctx.now = now;
}

void Task::SetMethod(unsigned method)
{
	struct zrt_ctx &x = core_->box.ctx;
	x.method = method;
	x.req = nullptr;
	x.http_req = x.http_req_top = x.http_resp = nullptr;
	x.bo = nullptr;
	x.http_bereq = x.http_beresp = nullptr;
	if (method & ZCL_MET_TASK_C) {
		x.req = request();
		x.http_req = x.http_req_top = req_hdr_->http();
		x.http_resp = resp_hdr_->http();
	} else if (method & ZCL_MET_TASK_B) {
		x.bo = &core_->bo;
		x.http_bereq = bereq_hdr_->http();
		x.http_beresp = beresp_hdr_->http();
	}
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
	return core_->records;
}

std::vector<std::string> Task::LogTexts(enum zsl_tag_e tag) const
{
	std::vector<std::string> out;
	for (const auto &r : core_->records)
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

void Task::End()
{
	if (core_->ended)
		return;
	core_->ended = true;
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

using zt::host::CoreOf;
using zt::host::Task;

extern "C" {

void ZRT_fail(ZRT_CTX ctx, const char *fmt, ...)
{
	Task::Core *c = CoreOf(ctx);
	va_list ap;
	va_start(ap, fmt);
	c->failures.push_back(zt::host::Vformat(fmt, ap));
	va_end(ap);
	c->handling = ZCL_RET_FAIL;
}

static struct zmod_priv *zt_host_priv(ZRT_CTX ctx, const void *key, bool top)
{
	Task::Core *c = CoreOf(ctx);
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

struct http *ZRT_selecthttp(ZRT_CTX ctx, enum gethdr_e where)
{
	CoreOf(ctx);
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

ssize_t ZRB_Iterate(struct req *req, zrb_iterate_f *func, void *priv)
{
	ZAS_check_obj(req, REQ_MAGIC, "0x2751AAA1");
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
