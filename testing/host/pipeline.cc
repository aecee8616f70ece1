// Processor chains: the fetch chain a backend body is pulled through (ZFP_*), the
// delivery chain a stored body is pushed through (ZDP_*), the hooks that build them,
// and the host's gzip delivery processor.
#include <zlib.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "zeltrop/zas.h"

namespace zt::host {

namespace {

// Formats in two passes, first to measure and then to write. For "len %d" with 42 the first pass
// returns 6, the buffer gets 7 bytes to hold the terminating NUL, and the string is cut back to 6.
// If measuring fails, the bare format is returned.
std::string Vtext(const char *fmt, va_list ap)
{
	va_list ap2;
	// The measuring pass uses up its argument list, so it runs on a copy and leaves `ap` for the
	// second pass.
	va_copy(ap2, ap);
	const int n = vsnprintf(nullptr, 0, fmt, ap2);
	va_end(ap2);
	if (n < 0)
		return fmt;
	std::string out(static_cast<size_t>(n) + 1, '\0');
	vsnprintf(out.data(), out.size(), fmt, ap);
	out.resize(static_cast<size_t>(n));
	return out;
}

// Finds the task through the context's back pointer. The address comparison also rejects a copy of
// a context, since its `host` would lead to a task whose own `zfc` lies elsewhere.
Task::Core *ChainTask(const struct zfp_ctx *zc, const char *service)
{
	ZAS_check_obj(zc, ZFP_CTX_MAGIC);
	auto *c = static_cast<Task::Core *>(zc->host);
	ZAS_assert_text(c != nullptr && &c->zfc == zc, "a fetch chain the host made");
	(void)service;
	return c;
}

// Called for every piece a processor passes on: the chain leads to its task directly.
Task::Core *ChainTask(const struct req *req, const char *service)
{
	ZAS_check_obj(req, REQ_MAGIC);
	(void)service;
	ZAS_assert_text(req->zdc != nullptr && req->zdc->magic == ZDP_CTX_MAGIC &&
			    req->zdc->req == req,
			"a request being delivered");
	auto *c = static_cast<Task::Core *>(req->zdc->host);
	ZAS_assert_text(&c->zdc == req->zdc, "a delivery chain the host made");
	return c;
}

// The backend body below every processor.
enum zfp_status BodyPull(FetchChain &fc, void *ptr, ssize_t *len)
{
	// `*len` is the room on the way in and the number of bytes filled on the way out.
	const ssize_t room = *len;
	*len = 0;
	// Once the body has ended or failed, later pulls repeat that status with no bytes.
	if (fc.body_closed != 0)
		return static_cast<enum zfp_status>(fc.body_closed);
	const std::vector<std::string> &pieces = *fc.pieces;
	// Steps over used-up and empty pieces but stops on the last one, so the end is still decided
	// below.
	while (fc.piece < pieces.size() && fc.offset == pieces[fc.piece].size() &&
	       fc.piece + 1 < pieces.size()) {
		fc.piece++;
		fc.offset = 0;
	}
	if (fc.piece < pieces.size()) {
		const std::string &p = pieces[fc.piece];
		// One pull never spans two pieces. With "abc" and "de" and room for 2, the pulls give "ab"
		// and "c" with ZFP_OK, then "de" together with ZFP_END, so a caller must take the bytes
		// that arrive with the end.
		const size_t n = std::min(p.size() - fc.offset, static_cast<size_t>(room));
		memcpy(ptr, p.data() + fc.offset, n);
		fc.offset += n;
		*len = static_cast<ssize_t>(n);
		if (fc.offset < p.size() || fc.piece + 1 < pieces.size())
			return ZFP_OK;
	}
	// Reached when the last piece is used up, or at once when there are no pieces at all.
	fc.body_closed = fc.error ? ZFP_ERROR : ZFP_END;
	if (fc.error && *len > 0) {
		// The bytes go up first; the failure answers the next pull.
		fc.body_closed = ZFP_ERROR;
		return ZFP_OK;
	}
	return static_cast<enum zfp_status>(fc.body_closed);
}

// Pulls the entry below `from` (the body below entry 0).
enum zfp_status PullBelow(Task::Core *c, size_t from, void *ptr, ssize_t *len)
{
	FetchChain &fc = c->fetch_chain;
	if (from == 0)
		return BodyPull(fc, ptr, len);
	const size_t i = from - 1;
	// A processor that has ended or failed is not called again; its last status is repeated with
	// no bytes.
	if (fc.closed[i] != 0) {
		*len = 0;
		return static_cast<enum zfp_status>(fc.closed[i]);
	}
	// The cursor tells ZFP_Suck which entry is running. It is put back afterwards because the
	// entry above may suck again before it returns.
	const size_t saved = fc.cursor;
	fc.cursor = i;
	struct zfp_entry *e = fc.entries[i].get();
	enum zfp_status st = e->zfp->pull(&c->zfc, e, ptr, len);
	fc.cursor = saved;
	ZAS_assert_text(st >= ZFP_ERROR && st <= ZFP_NULL, "a fetch processor's status");
	if (st == ZFP_END || st == ZFP_ERROR)
		fc.closed[i] = st;
	// Sticky: even if a processor above hides this error, PullChain still reports the fetch as
	// failed.
	if (st == ZFP_ERROR)
		c->zfc.failed = 1;
	return st;
}

// The client at the end of the delivery chain. A negative `fail_after` means it never fails.
int ClientBytes(DeliverChain &dc, enum zdp_action act, const void *ptr, ssize_t len)
{
	// Tested before the piece is counted, so the piece that crosses the limit still gets through.
	// With a limit of 10 and pieces of 8, the count goes 8, 16, and the third piece is refused.
	if (dc.fail_after >= 0 && dc.received > dc.fail_after)
		return -1;
	dc.received += len;
	if (!dc.record)
		return 0;
	if (len > 0)
		dc.sink.append(static_cast<const char *>(ptr), static_cast<size_t>(len));
	// Recorded for empty pieces too, so a test can see a bare flush or end.
	dc.actions.push_back(act);
	return 0;
}

// Hands a piece to the entry after index `after`, or to the client past the last entry. Storage
// passes -1; with one processor its output arrives with 0, and 1 is already beyond the end.
int PassOn(Task::Core *c, long after, enum zdp_action act, const void *ptr, ssize_t len)
{
	DeliverChain &dc = c->deliver_chain;
	const long next = after + 1;
	if (next >= static_cast<long>(dc.entries.size()))
		return ClientBytes(dc, act, ptr, len);
	const long saved = dc.cursor;
	dc.cursor = next;
	// Processors get the address of `priv` inside the vector, so the vector must not grow during
	// delivery; ZDP_Push refuses once `building` is off.
	DeliverChain::Entry &e = dc.entries[static_cast<size_t>(next)];
	const int r = e.zdp->bytes(c->zdc.req, act, &e.priv, ptr, len);
	dc.cursor = saved;
	return r;
}

// Turns the iterator's flush bits into one action; the end bit wins when both are set.
int DeliverPiece(void *priv, unsigned flush, const void *ptr, ssize_t len)
{
	auto *c = static_cast<Task::Core *>(priv);
	enum zdp_action act = ZDP_NULL;
	if (flush & OBJ_ITER_END)
		act = ZDP_LAST;
	else if (flush & OBJ_ITER_FLUSH)
		act = ZDP_FLUSH;
	return PassOn(c, -1, act, ptr, len);
}

}  // namespace

// Adds a hook at the tail, so hooks run in the order they were registered. The same pair of
// functions is kept once, and a repeat counts as success. A full workspace gives -1 and leaves the
// list as it was.
int AddChainHook(Task::Core *c, ChainHook **list, void (*fetch)(struct busyobj *),
		 void (*deliver)(struct req *))
{
	ChainHook **at = list;
	for (; *at != nullptr; at = &(*at)->next)
		if ((*at)->fetch == fetch && (*at)->deliver == deliver)
			return 0;
	auto *h = static_cast<ChainHook *>(WS_Alloc(&c->ws, sizeof(ChainHook)));
	if (h == nullptr)
		return -1;
	h->fetch = fetch;
	h->deliver = deliver;
	h->next = nullptr;
	*at = h;
	return 0;
}

namespace {

// Makes the fetch's chain (busyobj->zfc) over the scripted body, empty and not yet pulled.
void OpenChain(Task::Core *c, struct busyobj *bo, const std::vector<std::string> &pieces,
	       bool error)
{
	// A fresh chain, but on the arrays of the last one: a host does not allocate its
	// processor table anew for every fetch.
	std::vector<std::unique_ptr<struct zfp_entry>> entries = std::move(c->fetch_chain.entries);
	std::vector<int> closed = std::move(c->fetch_chain.closed);
	entries.clear();
	closed.clear();
	// Resets the position, the errors and the open flag, which would otherwise carry over from the
	// previous fetch.
	c->fetch_chain = FetchChain{};
	FetchChain &fc = c->fetch_chain;
	fc.entries = std::move(entries);
	fc.closed = std::move(closed);
	fc.pieces = &pieces;  // the caller's, which outlive the run
	fc.error = error;
	struct zfp_ctx &zc = c->zfc;
	zc = {};
	zc.magic = ZFP_CTX_MAGIC;
	zc.bo = bo;
	zc.wrk = bo->wrk;
	zc.oc = bo->fetch_objcore;
	zc.resp = bo->beresp;
	zc.zsl = bo->zsl;
	// The back pointer that ChainTask follows and checks.
	zc.host = c;
	bo->zfc = &zc;
}

// Runs the fetch hooks once, each init in push order, pulls the chain `pull` bytes at a
// time until it ends and runs every fini; the chain stays made.
Fetch::FetchRun PullChain(Task::Core *c, struct busyobj *bo, size_t pull, bool pull_body,
			  bool record)
{
	FetchChain &fc = c->fetch_chain;
	struct zfp_ctx &zc = c->zfc;
	ZAS_assert_text(bo->zfc == &zc && !fc.open, "a chain made and not yet pulled");
	ZAS_assert_text(pull > 0, "a pull of at least one byte");
	// Each hook once, in registration order; they are used up by this fetch.
	ChainHook *hooks = c->fetch_hooks;
	// Detached before the hooks run, so one registered from inside a hook waits for the next
	// fetch.
	c->fetch_hooks = nullptr;
	for (ChainHook *h = hooks; h != nullptr; h = h->next)
		h->fetch(bo);
	// Then what ZCL code pushed, over them, in the order it asked; also used up.
	for (ZcpPush *p = c->zcp_pushes; p != nullptr; p = p->next) {
		struct zfp_entry *e = ZFP_Push(&zc, p->zfp);
		// Replaces the default that ZFP_Push copied from the processor's own `priv1`.
		e->priv1 = p->priv;
	}
	c->zcp_pushes = nullptr;
	// From here on pushes are refused, which keeps `closed` at one slot per entry.
	fc.open = true;
	fc.closed.assign(fc.entries.size(), 0);

	Fetch::FetchRun run{};
	int status = ZFP_OK;
	for (auto &e : fc.entries) {
		// Names are listed for the whole chain, also after an init has failed, while no further
		// init is run then.
		run.processors.push_back(e->zfp->name);
		if (status == ZFP_OK && e->zfp->init != nullptr) {
			fc.cursor = static_cast<size_t>(&e - fc.entries.data());
			if (e->zfp->init(&zc, e.get()) != ZFP_OK)
				status = ZFP_ERROR;
		}
	}
	// With no body to pull the chain counts as ended at once; inits and finis still run.
	if (status == ZFP_OK && !pull_body)
		status = ZFP_END;
	if (status == ZFP_OK) {
		// The buffer is kept between fetches and replaced when the pull size changes. The old one
		// is freed first, so the two are never held together.
		if (c->pull_buf_size != pull) {
			c->pull_buf.reset();
			c->pull_buf.reset(new char[pull]());
			c->pull_buf_size = pull;
		}
		char *buf = c->pull_buf.get();
		for (long rounds = 0;; rounds++) {
			// Stops a processor that keeps answering without ever ending the chain.
			ZAS_assert_text(rounds < 100000000, "a fetch chain that never ends");
			// One past the top entry, meaning that no processor is running.
			fc.cursor = fc.entries.size();
			ssize_t len = static_cast<ssize_t>(pull);
			const enum zfp_status st = PullBelow(c, fc.entries.size(), buf, &len);
			ZAS_assert_text(len >= 0 && static_cast<size_t>(len) <= pull,
					"a processor fills at most what was offered");
			if (record)
				run.body.append(buf, static_cast<size_t>(len));
			// Bytes delivered together with the end or an error are counted too.
			run.received += static_cast<size_t>(len);
			if (st == ZFP_END || st == ZFP_ERROR) {
				status = st;
				break;
			}
		}
	}
	// An error raised anywhere in the chain wins over a normal end.
	if (zc.failed)
		status = ZFP_ERROR;
	// Runs for every entry, including one whose init failed or was never reached, so a fini has to
	// cope with state that was not set up.
	for (auto &e : fc.entries) {
		fc.cursor = static_cast<size_t>(&e - fc.entries.data());
		if (e->zfp->fini != nullptr)
			e->zfp->fini(&zc, e.get());
	}
	run.status = status;
	run.errors = fc.errors;
	return run;
}

// Frees the entries and drops the borrowed body. Clearing `bo->zfc` is what lets GetHdrs start
// another fetch.
void CloseChain(Task::Core *c, struct busyobj *bo)
{
	c->fetch_chain.entries.clear();
	c->fetch_chain.open = false;
	c->fetch_chain.pieces = nullptr;
	bo->zfc = nullptr;
}

}  // namespace

// A whole scripted fetch in one call: make the chain, pull it dry, close it. `pieces` is borrowed
// until the return.
Fetch::FetchRun Fetch::RunFetch(const std::vector<std::string> &pieces, size_t pull, bool error,
				bool record)
{
	Task::Core *c = core_.get();
	struct busyobj *bo = busyobj();
	ZAS_assert_text(bo->fetch_objcore != nullptr, "RunFetch needs SetFetched first");
	OpenChain(c, bo, pieces, error);
	FetchRun run = PullChain(c, bo, pull, true, record);
	CloseChain(c, bo);
	return run;
}

// First of three steps, followed by PullBody and FinishBackend. The chain exists before the
// director is asked, so it may push processors of its own; they end up below those of the hooks,
// which run in PullBody.
int Fetch::GetHdrs(const struct director *dir)
{
	ZAS_check_obj(dir, DIRECTOR_MAGIC);
	ZAS_assert_text(dir->gethdrs != nullptr, "a director that answers heads");
	struct busyobj *bo = busyobj();
	ZAS_assert_text(bo->zfc == nullptr, "one backend fetch at a time");
	// A synthetic backend makes its own body: no scripted pieces below the chain.
	static const std::vector<std::string> kNoPieces;
	// The list is static because the chain keeps its address after this function has returned.
	OpenChain(core_.get(), bo, kNoPieces, false);
	return dir->gethdrs(dir, bo->wrk, bo);
}

// Without a connection record, or with body status BS_NONE, nothing is pulled, but the hooks,
// inits and finis still run.
Fetch::FetchRun Fetch::PullBody(size_t pull, bool record)
{
	struct busyobj *bo = busyobj();
	const bool body = bo->htc != nullptr && bo->htc->body_status != BS_NONE;
	return PullChain(core_.get(), bo, pull, body, record);
}

void Fetch::FinishBackend(const struct director *dir)
{
	ZAS_check_obj(dir, DIRECTOR_MAGIC);
	struct busyobj *bo = busyobj();
	ZAS_assert_text(bo->zfc != nullptr, "FinishBackend after GetHdrs");
	// The chain is closed before the director's optional finish, which therefore finds `bo->zfc`
	// null.
	CloseChain(core_.get(), bo);
	if (dir->finish != nullptr)
		dir->finish(dir, bo->wrk, bo);
}

// Makes the delivery chain and lets the hooks push onto it; DeliverBody and CloseDelivery follow.
void OpenDelivery(Task::Core *c, long long fail_after, bool record)
{
	struct req *req = c->task->request();
	ZAS_assert_text(req->objcore != nullptr, "Deliver needs SetObject first");
	c->deliver_chain = DeliverChain{};
	DeliverChain &dc = c->deliver_chain;
	dc.fail_after = fail_after;
	// A recording sink reserves twice the length plus 4096: 6096 bytes for a body of 1000, and
	// 4096 when the length is unknown.
	dc.record = record;
	c->zdc = {};
	c->zdc.magic = ZDP_CTX_MAGIC;
	c->zdc.req = req;
	c->zdc.host = c;
	req->zdc = &c->zdc;
	// An object still being fetched has no length yet: the host streams it as it comes.
	if (HSH_RefBoc(req->objcore) != nullptr) {
		// The length is set before the hooks run, so a processor's init can still overrule it, as
		// gzip does. The reference taken by the test above is given back here.
		req->resp_len = -1;
		HSH_DerefBoc(req->wrk, req->objcore);
	} else {
		req->resp_len = ObjGetLen(req->wrk, req->objcore);
	}
	// The recording client grows in one step for most bodies, so that what a delivery
	// costs is the processors' and not the recording's.
	if (record)
		dc.sink.reserve(static_cast<size_t>(std::max<intmax_t>(req->resp_len, 0)) * 2 +
				4096);

	ChainHook *hooks = c->deliver_hooks;
	c->deliver_hooks = nullptr;
	// Opens the window in which ZDP_Push accepts processors.
	dc.building = true;
	// The first failed push sets `retval` and ends the loop; the hooks after it are dropped.
	for (ChainHook *h = hooks; h != nullptr && c->zdc.retval == 0; h = h->next)
		h->deliver(req);
}

int DeliverBody(Task::Core *c)
{
	struct req *req = c->task->request();
	DeliverChain &dc = c->deliver_chain;
	ZAS_assert_text(req->zdc == &c->zdc, "a chain made and not yet closed");
	dc.building = false;
	// A chain that failed while it was built sends no body at all.
	if (c->zdc.retval == 0) {
		// Before entry 0: pieces from storage enter the chain at its first processor.
		dc.cursor = -1;
		const int r = ObjIterate(req->wrk, req->objcore, c, DeliverPiece, 0);
		if (r != 0)
			c->zdc.retval = r;
	}
	return c->zdc.retval;
}

// Finis run in push order, whether or not the body got through, and their results are ignored. An
// entry whose init failed was already removed by ZDP_Push and gets none.
void CloseDelivery(Task::Core *c)
{
	struct req *req = c->task->request();
	DeliverChain &dc = c->deliver_chain;
	ZAS_assert_text(req->zdc == &c->zdc, "a chain made and not yet closed");
	dc.building = false;
	for (size_t i = 0; i < dc.entries.size(); i++) {
		dc.cursor = static_cast<long>(i);
		if (dc.entries[i].zdp->fini != nullptr)
			(void)dc.entries[i].zdp->fini(req, &dc.entries[i].priv);
	}
	dc.entries.clear();
	req->zdc = nullptr;
}

Task::Delivery Task::Deliver(long long fail_after, bool record)
{
	Task::Core *c = core_.get();
	OpenDelivery(c, fail_after, record);
	DeliverChain &dc = c->deliver_chain;
	Delivery d{};
	// Taken now because CloseDelivery empties the entry list.
	for (const auto &e : dc.entries)
		d.processors.push_back(e.zdp->name);
	(void)DeliverBody(c);
	d.retval = c->zdc.retval;
	// Counts what reached the client after the processors, so with gzip these are compressed
	// bytes.
	d.received = dc.received;
	d.body = std::move(dc.sink);
	d.actions = std::move(dc.actions);
	CloseDelivery(c);
	return d;
}

}  // namespace zt::host

using zt::host::Task;

extern "C" {

// Puts a processor on top of the chain, or returns null once pulling has begun. The entry returned
// stays at its address while others are pushed, as the vector holds pointers to separately
// allocated entries.
struct zfp_entry *ZFP_Push(struct zfp_ctx *zc, const struct zfp *zfp)
{
	Task::Core *c = zt::host::ChainTask(zc, "ZFP_Push");
	ZAS_check_nonzero(zfp);
	ZAS_assert_text(zfp->pull != nullptr && zfp->name != nullptr, "a processor that pulls");
	zt::host::FetchChain &fc = c->fetch_chain;
	if (fc.open)
		return nullptr;
	auto e = std::make_unique<struct zfp_entry>();
	e->magic = ZFP_ENTRY_MAGIC;
	e->zfp = zfp;
	e->priv1 = const_cast<void *>(zfp->priv1);
	fc.entries.push_back(std::move(e));
	return fc.entries.back().get();
}

// Does not push at once: the request is queued in the workspace, and PullChain applies the queue
// after the hooks. Returns -1 when the chain is already being pulled or the workspace is full.
int ZCP_ZFP_Push(const struct zrt_ctx *ctx, enum zcp_zfp_position position, const struct zfp *zfp,
		 void *priv)
{
	Task::Core *c = zt::host::TaskOf(ctx, "ZCP_ZFP_Push");
	ZAS_assert_text(ctx->bo != nullptr, "ZCP_ZFP_Push in a task with a fetch");
	ZAS_assert_text(position == ZCP_ZFP_TRANSFORM, "a processor position");
	ZAS_check_nonzero(zfp);
	ZAS_assert_text(zfp->pull != nullptr && zfp->name != nullptr, "a processor that pulls");
	if (c->fetch_chain.open)
		return -1;
	auto *p = static_cast<zt::host::ZcpPush *>(WS_Alloc(&c->ws, sizeof(zt::host::ZcpPush)));
	if (p == nullptr)
		return -1;
	p->zfp = zfp;
	p->priv = priv;
	p->next = nullptr;
	zt::host::ZcpPush **at = &c->zcp_pushes;
	while (*at != nullptr)
		at = &(*at)->next;
	*at = p;
	return 0;
}

// Called from a processor's pull to read from its neighbour below, which the cursor identifies.
// `*len` holds the room offered and comes back as the number of bytes filled.
enum zfp_status ZFP_Suck(struct zfp_ctx *zc, void *ptr, ssize_t *len)
{
	Task::Core *c = zt::host::ChainTask(zc, "ZFP_Suck");
	ZAS_assert_text(c->fetch_chain.open, "ZFP_Suck while the chain is pulled");
	ZAS_check_nonzero(len);
	ZAS_assert_text(*len >= 0 && (ptr != nullptr || *len == 0), "a buffer to fill");
	return zt::host::PullBelow(c, c->fetch_chain.cursor, ptr, len);
}

// Logs the message, keeps it for the test and marks the fetch as failed for good. It returns
// ZFP_ERROR so that a processor can return the call's result directly.
enum zfp_status ZFP_Error(struct zfp_ctx *zc, const char *fmt, ...)
{
	Task::Core *c = zt::host::ChainTask(zc, "ZFP_Error");
	va_list ap;
	va_start(ap, fmt);
	std::string text = zt::host::Vtext(fmt, ap);
	va_end(ap);
	ZSLb(zc->zsl, SLT_FetchError, "%s", text.c_str());
	c->fetch_chain.errors.push_back(std::move(text));
	zc->failed = 1;
	return ZFP_ERROR;
}

int ZDP_Push(struct req *req, const struct zdp *zdp, void *priv)
{
	ZAS_check_obj(req, REQ_MAGIC);
	ZAS_check_nonzero(zdp);
	ZAS_assert_text(zdp->bytes != nullptr && zdp->name != nullptr, "a processor with bytes");
	// No delivery under way is an ordinary refusal here; ChainTask would assert on it.
	if (req->zdc == nullptr)
		return -1;
	Task::Core *c = zt::host::ChainTask(req, "ZDP_Push");
	zt::host::DeliverChain &dc = c->deliver_chain;
	if (!dc.building || c->zdc.retval != 0)
		return -1;
	// Added before init runs, because init is given the address of `priv` inside the entry.
	dc.entries.push_back({zdp, priv});
	const long at = static_cast<long>(dc.entries.size()) - 1;
	if (zdp->init != nullptr) {
		const long saved = dc.cursor;
		dc.cursor = at;
		const int r = zdp->init(req, &dc.entries.back().priv);
		dc.cursor = saved;
		if (r != 0) {
			// The entry is taken off without its fini, so a failing init must release what it
			// acquired. Setting `retval` refuses later pushes and keeps the body from being sent.
			dc.entries.pop_back();
			c->zdc.retval = -1;
			return -1;
		}
	}
	return 0;
}

// Called by a processor to send output onward from its own place in the chain. A nonzero result
// means stop, and the processor should return it.
int ZDP_bytes(struct req *req, enum zdp_action act, const void *ptr, ssize_t len)
{
	Task::Core *c = zt::host::ChainTask(req, "ZDP_bytes");
	ZAS_assert_text(act == ZDP_NULL || act == ZDP_FLUSH || act == ZDP_LAST, "a ZDP action");
	ZAS_assert_text(len >= 0 && (ptr != nullptr || len == 0), "bytes to pass on");
	const int r = zt::host::PassOn(c, c->deliver_chain.cursor, act, ptr, len);
	// Keeps the first failure when several calls fail.
	if (r != 0 && c->zdc.retval == 0)
		c->zdc.retval = r;
	return r;
}

// ---- gzip ----

static int zt_gzip_init(struct req *req, void **priv)
{
	// Zeroed memory leaves zlib's allocator hooks null, which selects its defaults.
	auto *zs = static_cast<z_stream *>(calloc(1, sizeof(z_stream)));
	ZAS_check_nonzero(zs);
	// 16 + 15 window bits: a gzip wrapper, as clients expect with "Content-Encoding: gzip".
	ZAS_assert(deflateInit2(zs, 6, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) == Z_OK);
	*priv = zs;
	// The compressed size is not known in advance, so the length header goes and the response
	// length becomes -1.
	http_Unset(req->resp, H_Content_Length);
	http_ForceHeader(req->resp, H_Content_Encoding, "gzip");
	req->resp_len = -1;
	return 0;
}

static int zt_gzip_bytes(struct req *req, enum zdp_action act, void **priv, const void *ptr,
			 ssize_t len)
{
	auto *zs = static_cast<z_stream *>(*priv);
	ZAS_check_nonzero(zs);
	// A flush has to push out what zlib still buffers, and the last piece also has to write the
	// gzip trailer.
	const int flush = act == ZDP_LAST ? Z_FINISH : act == ZDP_FLUSH ? Z_SYNC_FLUSH : Z_NO_FLUSH;
	unsigned char out[16384];
	zs->next_in = static_cast<Bytef *>(const_cast<void *>(ptr));
	zs->avail_in = static_cast<uInt>(len);
	for (;;) {
		zs->next_out = out;
		zs->avail_out = sizeof out;
		const int zr = deflate(zs, flush);
		ZAS_assert(zr == Z_OK || zr == Z_STREAM_END || zr == Z_BUF_ERROR);
		const size_t n = sizeof out - zs->avail_out;
		// A completely filled buffer may mean more output is waiting, so the loop goes round
		// again. For 40000 bytes of output the rounds give 16384, 16384 and 7232, and the third is
		// done.
		const bool done = zs->avail_in == 0 && zs->avail_out != 0;
		// The action travels with the final chunk alone; earlier ones go as ZDP_NULL. A flush or
		// end is passed on even with no bytes, while plain input that zlib merely buffered sends
		// nothing.
		if (n > 0 || (done && act != ZDP_NULL)) {
			const int r =
			    ZDP_bytes(req, done ? act : ZDP_NULL, out, static_cast<ssize_t>(n));
			if (r != 0)
				return r;
		}
		if (done)
			return 0;
	}
}

// Also right for a stream cut short by a failed delivery: zlib's state is released whether or not
// the trailer was written.
static int zt_gzip_fini(struct req *req, void **priv)
{
	(void)req;
	auto *zs = static_cast<z_stream *>(*priv);
	if (zs != nullptr) {
		deflateEnd(zs);
		free(zs);
	}
	*priv = nullptr;
	return 0;
}

// Whatever `priv` is given to ZDP_Push is overwritten by init with the stream state.
const struct zdp ZDP_gzip = {"gzip", zt_gzip_init, zt_gzip_bytes, zt_gzip_fini, nullptr};

}  // extern "C"
