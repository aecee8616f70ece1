// Counters as JSON: the per-task format record, the two synthetic backends and their
// body processor, string_json and get_value. Every read attaches to the instance anew.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "stat.h"
#include "zeltrop/zas.h"

namespace {

int JsonHead(struct stat_fmt *fmt);
int JsonTail(struct stat_fmt *fmt);
// Declared ahead because the directors and the processor table below hold the addresses of these
// four.
int StatGethdrs(const struct director *dir, struct worker *wrk, struct busyobj *bo);
void StatFinish(const struct director *dir, struct worker *wrk, struct busyobj *bo);
enum zfp_status PullBuffer(struct zfp_ctx *zc, struct zfp_entry *entry, void *buf, ssize_t *len);
void FiniBuffer(struct zfp_ctx *zc, struct zfp_entry *entry);

// Both backends share the same callbacks, and StatGethdrs() tells them apart by zcl_name. `priv`
// stays null here; CopyDirector() sets it in the task's copy.
struct director StatDirector(const char *zcl_name)
{
	struct director d = {};
	d.magic = DIRECTOR_MAGIC;
	d.name = "stat";
	d.zcl_name = zcl_name;
	d.gethdrs = StatGethdrs;
	d.finish = StatFinish;
	return d;
}

const struct director kJsonDirector = StatDirector("stat_json");
const struct director kPrometheusDirector = StatDirector("stat_prometheus");
const struct zfp kBufferProcessor = {"SBE_ZFP_ZSB", nullptr, PullBuffer, FiniBuffer, nullptr};

// The size of the last body made: scrapes recur with much the same text, and a buffer
// started that large is not copied again and again while it grows page by page.
std::atomic<size_t> last_body_size{0};
// With the eighth that StatGethdrs() adds, the largest starting size is 2^28 + 2^25 = 301989888,
// which still fits the int it is cast to.
constexpr size_t kMaxSizeHint = size_t{1} << 28;

// Leaves two objects open, the outer one and "counters"; JsonTail() closes both.
constexpr char kJsonHead[] = "{\n  \"version\": 1,\n  \"counters\": {\n";

// On false the task has already been failed, so the callers just return their neutral value.
bool InBackend(ZRT_CTX ctx, const char *function)
{
	if ((ctx->method & ZCL_MET_TASK_B) != 0)
		return true;
	ZRT_fail(ctx, "stat: .%s() can only be called froma zcl_backend_* subroutine", function);
	return false;
}

// The record lies on the workspace and must not go to free(); the formatter state it points to is
// on the heap.
void FreeFmt(void *p)
{
	auto *fmt = static_cast<struct stat_fmt *>(p);
	ZAS_check_obj(fmt, STAT_FMT_MAGIC);
	free(fmt->zscf);
	fmt->zscf = nullptr;
}

// The first call in a task makes the record and hangs it on `priv`; later calls get the same one.
// That is how a filter set by add_filter() reaches a backend made afterwards.
struct stat_fmt *GetFmt(ZRT_CTX ctx, struct zmod_priv *priv)
{
	ZAS_check_nonzero(priv);
	if (priv->priv != nullptr) {
		auto *fmt = static_cast<struct stat_fmt *>(priv->priv);
		ZAS_check_obj(fmt, STAT_FMT_MAGIC);
		return fmt;
	}
	auto *fmt = static_cast<struct stat_fmt *>(WS_Alloc(ctx->ws, sizeof(struct stat_fmt)));
	if (fmt == nullptr) {
		ZRT_fail(ctx, "stat: .stat_init out of workspace");
		return nullptr;
	}
	*fmt = {};
	fmt->magic = STAT_FMT_MAGIC;
	priv->priv = fmt;
	priv->len = sizeof *fmt;
	priv->free = FreeFmt;
	return fmt;
}

// Replaces the record's formatter state by a new one writing into `zsb`.
void BindJson(struct stat_fmt *fmt, struct zsb *zsb)
{
	// A task can bind more than once, for example by calling string_json() twice, so the earlier
	// state is freed first. On a new record it is null, which free() accepts.
	free(fmt->zscf);
	fmt->zscf = ZSCF_priv_json();
	ZAS_check_nonzero(fmt->zscf);
	ZAS_assert(ZSCF_priv_zsb(fmt->zscf, zsb) == 0);
}

// An instance handle and a counter reader, or false (with a log record in `log` when
// given) when the instance cannot be attached.
bool Attach(struct zsl_log *log, struct zsm **zsmp, struct zsc **zscp)
{
	// Cleared so that the log does not show an old error when the attach fails without setting
	// errno.
	errno = 0;
	struct zsm *zsm = ZSM_New();
	ZAS_check_nonzero(zsm);
	if (ZSM_Arg(zsm, 'n', stat_workdir) < 0 || ZSM_Attach(zsm, -1) != 0) {
		if (log != nullptr)
			ZSLb(log, SLT_FetchError, "zmod_stat: %s (%s)", ZSM_Error(zsm),
			     strerror(errno));
		// The out parameters are still untouched, so after false a caller has nothing to detach.
		// After true it owns both handles and gives them back through Detach().
		ZSM_Destroy(&zsm);
		return false;
	}
	struct zsc *zsc = ZSC_New();
	ZAS_check_nonzero(zsc);
	*zsmp = zsm;
	*zscp = zsc;
	return true;
}

void Detach(struct zsm **zsmp, struct zsc **zscp)
{
	// The reader's destructor takes the instance handle, so the reader has to go first.
	ZSC_Destroy(zscp, *zsmp);
	ZSM_Destroy(zsmp);
}

// Attaches and adds the record's name filters; `local` becomes the formatters' context.
bool PrepareRead(struct stat_fmt *fmt, struct zrt_ctx *local, struct busyobj *bo,
		 unsigned *handling, struct zsm **zsmp, struct zsc **zscp)
{
	*local = {};
	// StatGethdrs() is handed no context, so one is put together from the busyobj. `local` and
	// `handling` live in the caller's frame, which is why both callers clear fmt->ctx before they
	// return.
	local->magic = ZRT_CTX_MAGIC;
	local->method = ZCL_MET_BACKEND_FETCH;
	local->handling = handling;
	local->zsl = bo->zsl;
	local->zcl = bo->zcl;
	local->ws = bo->ws;
	local->bo = bo;
	if (!Attach(bo->zsl, zsmp, zscp))
		return false;
	if (fmt->filters != nullptr) {
		// strtok_r() writes into the text it splits, so it works on a copy. Commas and spaces both
		// separate and runs of them count as one: "a, b" gives the filters "a" and "b".
		const uintptr_t mark = WS_Snapshot(bo->ws);
		auto *text = static_cast<char *>(
		    WS_Copy(bo->ws, fmt->filters, static_cast<int>(strlen(fmt->filters) + 1)));
		if (text == nullptr) {
			ZSLb(bo->zsl, SLT_FetchError, "stat: workspace allocation error");
			// False tells the caller that nothing is attached, so the handles are given up here.
			Detach(zsmp, zscp);
			return false;
		}
		char *save = nullptr;
		for (char *tok = strtok_r(text, ", ", &save); tok != nullptr;
		     tok = strtok_r(nullptr, ", ", &save)) {
			ZSLb(bo->zsl, SLT_ZCL_Log, "stat: filter %s", tok);
			ZAS_assert(ZSC_Arg(*zscp, 'f', tok) > 0);
		}
		// Gives back the workspace of the copy; the tokens point into it and must not be used
		// after this.
		WS_Reset(bo->ws, mark);
	}
	fmt->ctx = local;
	fmt->sep = "";
	return true;
}

int JsonHead(struct stat_fmt *fmt)
{
	return ZSB_cat(fmt->zsb, kJsonHead);
}

int JsonTail(struct stat_fmt *fmt)
{
	ZSB_cat(fmt->zsb, "\n  }\n");
	if (fmt->include_observatory) {
		struct zsb *dump = OBSTRY_JSONDump();
		ZAS_check_nonzero(dump);
		// An empty dump drops the member altogether, since a key without a value would not be
		// valid JSON. The comma belongs to this member, so none is left over without it.
		if (ZSB_len(dump) > 0) {
			ZSB_cat(fmt->zsb, ",\n\"observatory\": ");
			ZSB_bcat(fmt->zsb, ZSB_data(dump), ZSB_len(dump));
		}
		ZSB_destroy(&dump);
	}
	return ZSB_cat(fmt->zsb, "}\n");
}

// For the exits taken before the body processor owns the buffer.
void ReleaseBuffer(struct stat_fmt *fmt)
{
	ZSB_destroy(&fmt->zsb);
}

// Makes the whole body before the headers: the counters are read into a buffer, its length goes
// into a 200 response, and a body processor is pushed to hand the bytes out. The exits that return
// -1 release the buffer first.
int StatGethdrs(const struct director *dir, struct worker *wrk, struct busyobj *bo)
{
	(void)wrk;
	ZAS_check_obj(dir, DIRECTOR_MAGIC);
	ZAS_check_obj(bo, BUSYOBJ_MAGIC);
	auto *fmt = static_cast<struct stat_fmt *>(dir->priv);
	ZAS_check_obj(fmt, STAT_FMT_MAGIC);

	const size_t hint = std::min(last_body_size.load(std::memory_order_relaxed), kMaxSizeHint);
	// The spare eighth leaves room for a body somewhat larger than the last: a hint of 80000
	// starts at 90000. Beyond that the buffer grows.
	fmt->zsb = ZSB_new(nullptr, nullptr, static_cast<int>(hint + hint / 8), ZSB_GROWABLE);
	ZAS_check_nonzero(fmt->zsb);
	// `dir` is a workspace copy, so its address differs from the prototype's and the name has to
	// decide.
	if (strcmp(dir->zcl_name, kJsonDirector.zcl_name) == 0) {
		BindJson(fmt, fmt->zsb);
		fmt->pre = JsonHead;
		fmt->iter = ZSCF_json;
		fmt->post = JsonTail;
		fmt->content_type = "application/json";
	} else {
		fmt->pre = nullptr;
		fmt->iter = stat_prometheus_iter;
		fmt->post = fmt->include_observatory ? stat_prometheus_tail : nullptr;
		fmt->content_type = "text/plain; version=0.0.4; charset=utf-8";
	}

	struct zrt_ctx local;
	unsigned handling = 0;
	struct zsm *zsm = nullptr;
	struct zsc *zsc = nullptr;
	if (!PrepareRead(fmt, &local, bo, &handling, &zsm, &zsc)) {
		ReleaseBuffer(fmt);
		return -1;
	}
	if (fmt->pre != nullptr)
		fmt->pre(fmt);
	// ZSCF_json works on its own formatter state, while the Prometheus formatter takes the whole
	// record.
	void *iter_priv = fmt->iter == ZSCF_json ? static_cast<void *>(fmt->zscf) : fmt;
	if (ZSC_Iter(zsc, zsm, fmt->iter, iter_priv) != 0) {
		// Logged before Detach(), because the error text is asked of the handle that Detach()
		// destroys.
		ZSLb(bo->zsl, SLT_FetchError, "zmod_stat: %s (%s)", ZSM_Error(zsm),
		     strerror(errno));
		Detach(&zsm, &zsc);
		ReleaseBuffer(fmt);
		fmt->ctx = nullptr;
		return -1;
	}
	if (fmt->post != nullptr)
		fmt->post(fmt);
	const int finished = ZSB_finish(fmt->zsb);
	Detach(&zsm, &zsc);
	fmt->ctx = nullptr;
	// A buffer that does not finish cleanly is dropped whole, so no partial body is sent.
	if (finished != 0) {
		ReleaseBuffer(fmt);
		return -1;
	}

	ZAS_assert_text(bo->htc == nullptr, "a fetch without a connection");
	auto *htc = static_cast<struct http_conn *>(WS_Alloc(bo->ws, sizeof(struct http_conn)));
	if (htc == nullptr) {
		ZSLb(bo->zsl, SLT_FetchError, "stat: workspace allocation error");
		ReleaseBuffer(fmt);
		return -1;
	}
	const ssize_t length = ZSB_len(fmt->zsb);
	// One more than the text, for the closing NUL. Relaxed order is enough because the number is
	// just a hint and no other data depends on it.
	last_body_size.store(static_cast<size_t>(length) + 1, std::memory_order_relaxed);
	*htc = {};
	htc->magic = HTTP_CONN_MAGIC;
	htc->body_status = BS_LENGTH;
	htc->content_length = length;
	bo->htc = htc;
	http_PutResponse(bo->beresp, "HTTP/1.1", 200, nullptr);
	http_PrintfHeader(bo->beresp, "Content-Length: %jd", static_cast<intmax_t>(length));
	struct zfp_entry *entry = ZFP_Push(bo->zfc, &kBufferProcessor);
	if (entry == nullptr) {
		ZSLb(bo->zsl, SLT_FetchError,
		     "stat: couldn't push ZFP (possible allocation error)");
		ReleaseBuffer(fmt);
		*htc = {};
		// Undoes the connection record, so StatFinish() finds null and returns at once.
		bo->htc = nullptr;
		return -1;
	}
	// priv1 holds the buffer and priv2 the offset of the next byte to hand out.
	entry->priv1 = fmt->zsb;
	entry->priv2 = 0;
	// The body processor owns the buffer from here.
	fmt->zsb = nullptr;
	http_PrintfHeader(bo->beresp, "Content-Type: %s", fmt->content_type);
	return 0;
}

void StatFinish(const struct director *dir, struct worker *wrk, struct busyobj *bo)
{
	(void)dir;
	(void)wrk;
	ZAS_check_obj(bo, BUSYOBJ_MAGIC);
	if (bo->htc == nullptr)
		return;
	ZAS_check_obj(bo->htc, HTTP_CONN_MAGIC);
	// The record is workspace memory, so it is marked dead and let go, not freed.
	bo->htc->magic = 0;
	bo->htc = nullptr;
}

enum zfp_status PullBuffer(struct zfp_ctx *zc, struct zfp_entry *entry, void *buf, ssize_t *len)
{
	(void)zc;
	ZAS_check_obj(entry, ZFP_ENTRY_MAGIC);
	auto *zsb = static_cast<struct zsb *>(entry->priv1);
	ZAS_check_obj(zsb, ZSB_MAGIC);
	const ssize_t total = ZSB_len(zsb);
	// Takes what fits or what is left, whichever is less. With 10000 bytes and room for 4096, the
	// pulls give 4096, 4096 and 1808, and the third already returns ZFP_END. An empty body ends on
	// the first pull with 0 bytes.
	const ssize_t n = std::min(*len, total - entry->priv2);
	memcpy(buf, ZSB_data(zsb) + entry->priv2, static_cast<size_t>(n));
	*len = n;
	entry->priv2 += n;
	return entry->priv2 == total ? ZFP_END : ZFP_OK;
}

void FiniBuffer(struct zfp_ctx *zc, struct zfp_entry *entry)
{
	(void)zc;
	ZAS_check_obj(entry, ZFP_ENTRY_MAGIC);
	auto *zsb = static_cast<struct zsb *>(entry->priv1);
	// priv1 is null until StatGethdrs() has filled the entry, and again after this has run.
	if (zsb != nullptr)
		ZSB_destroy(&zsb);
	entry->priv1 = nullptr;
	entry->priv2 = 0;
}

// A copy of `proto` on the workspace, bound to the task's record.
const struct director *CopyDirector(ZRT_CTX ctx, struct stat_fmt *fmt, const struct director *proto)
{
	// The prototypes are constant and shared by all tasks, while `priv` differs from task to task,
	// so each backend gets a copy.
	auto *dir = static_cast<struct director *>(WS_Copy(ctx->ws, proto, sizeof *proto));
	if (dir == nullptr) {
		ZRT_fail(ctx, "stat: workspace allocation error");
		return nullptr;
	}
	dir->priv = fmt;
	return dir;
}

// The record outlives the call, so SKIP has to clear the bit that an earlier INCLUDE may have set.
void SetObservatory(struct stat_fmt *fmt, ZCL_ENUM which)
{
	if (which == zmod_enum_INCLUDE)
		fmt->include_observatory = 1;
	else if (which == zmod_enum_SKIP)
		fmt->include_observatory = 0;
	else
		ZAS_wrong("experimental_observatory is INCLUDE or SKIP");
}

int MatchCounter(void *priv, const struct ZSC_point *pt)
{
	auto *m = static_cast<struct stat_match_priv *>(priv);
	ZAS_check_obj(m, STAT_MATCH_MAGIC);
	if (pt == nullptr || pt->name == nullptr || strcmp(pt->name, m->name) != 0)
		return 0;
	uint64_t value = *pt->ptr;
	// A 'g' counter that has dropped below zero reads as 0 unless it is raw. Otherwise a stored -1
	// would look like get_value()'s answer for a name that was not found.
	if (!pt->raw && pt->semantics == 'g' && static_cast<int64_t>(value) < 0)
		value = 0;
	m->value = static_cast<int64_t>(value);
	m->found = true;
	return 1;
}

}  // namespace

ZCL_VOID zmod_add_filter(ZRT_CTX ctx, struct zmod_priv *priv, ZCL_ENUM filter)
{
	if (!InBackend(ctx, "add_filter"))
		return;
	struct stat_fmt *fmt = GetFmt(ctx, priv);
	if (fmt == nullptr) {
		ZRT_fail(ctx, "stat: .add_filter failed to get stat_fmt");
		return;
	}
	// The two bits are independent and stay set in the record, so calling once with each value
	// turns on both.
	if (filter == zmod_enum_zcl)
		fmt->filter_zcl = 1;
	else if (filter == zmod_enum_accounting)
		fmt->filter_accg = 1;
	else
		ZAS_wrong("filter is zcl or accounting");
}

ZCL_VOID zmod_remove_filters(ZRT_CTX ctx, struct zmod_priv *priv)
{
	if (!InBackend(ctx, "remove_filters"))
		return;
	struct stat_fmt *fmt = GetFmt(ctx, priv);
	if (fmt == nullptr) {
		ZRT_fail(ctx, "stat: .remove_filters failed to get stat_fmt");
		return;
	}
	// Clears the two bits alone; the name filters given to a backend sit in fmt->filters and stay.
	fmt->filter_zcl = 0;
	fmt->filter_accg = 0;
}

ZCL_BACKEND zmod_backend_json(ZRT_CTX ctx, struct zmod_priv *priv, ZCL_STRING filters,
			      ZCL_ENUM experimental_observatory)
{
	if (!InBackend(ctx, "backend_json"))
		return nullptr;
	struct stat_fmt *fmt = GetFmt(ctx, priv);
	if (fmt == nullptr) {
		ZRT_fail(ctx, "stat: .backend_json() failed to get stat_fmt");
		return nullptr;
	}
	const struct director *dir = CopyDirector(ctx, fmt, &kJsonDirector);
	if (dir == nullptr)
		return nullptr;
	// The pointer is kept and read when the fetch runs, so the string must live until then. The
	// record belongs to the task, so the settings of the latest call are the ones in force.
	fmt->filters = filters;
	SetObservatory(fmt, experimental_observatory);
	return dir;
}

ZCL_BACKEND zmod_backend_prometheus(ZRT_CTX ctx, struct zmod_priv *priv, ZCL_STRING filters,
				    ZCL_BOOL hostnames, ZCL_INT resolution,
				    ZCL_ENUM experimental_observatory)
{
	if (!InBackend(ctx, "backend_prometheus"))
		return nullptr;
	struct stat_fmt *fmt = GetFmt(ctx, priv);
	if (fmt == nullptr) {
		ZRT_fail(ctx, "stat: .backend_prometheus() failed to get stat_fmt");
		return nullptr;
	}
	fmt->incl_hostnames = hostnames ? 1 : 0;
	// Checked whole: cut to 8 bits first, 257 would pass as 1.
	if (resolution < 1 || resolution > 64) {
		ZRT_fail(ctx, "stat: .backend_prometheus() invalid resolution");
		return nullptr;
	}
	// The check above limits the value to 1 to 64, so the cast loses nothing.
	fmt->cnt_resolution = static_cast<uint8_t>(resolution);
	const struct director *dir = CopyDirector(ctx, fmt, &kPrometheusDirector);
	if (dir == nullptr)
		return nullptr;
	fmt->filters = filters;
	SetObservatory(fmt, experimental_observatory);
	return dir;
}

ZCL_STRING zmod_string_json(ZRT_CTX ctx, struct zmod_priv *priv, ZCL_STRING filter)
{
	if (!InBackend(ctx, "string_json"))
		return "";
	ZAS_check_obj(ctx->bo, BUSYOBJ_MAGIC);
	struct stat_fmt *fmt = GetFmt(ctx, priv);
	if (fmt == nullptr) {
		ZRT_fail(ctx, "stat: .string_json() failed to get stat_fmt");
		return "";
	}
	fmt->filters = filter;
	// The buffer's header is allocated before the reservation below, which claims the rest of the
	// workspace for the text.
	auto *zsb = static_cast<struct zsb *>(WS_Alloc(ctx->ws, sizeof(struct zsb)));
	if (zsb == nullptr) {
		ZRT_fail(ctx, "zmod_string_json(): Out of workspace");
		return nullptr;
	}
	struct zrt_ctx local;
	unsigned handling = 0;
	struct zsm *zsm = nullptr;
	struct zsc *zsc = nullptr;
	if (!PrepareRead(fmt, &local, ctx->bo, &handling, &zsm, &zsc))
		return nullptr;
	// `local` ends with this function. The JSON formatter is passed its own state and not the
	// record, so the context can go already.
	fmt->ctx = nullptr;
	const unsigned room = WS_ReserveAll(ctx->ws);
	// Room for at least one character and the NUL.
	if (room < 2) {
		WS_Release(ctx->ws, 0);
		ZRT_fail(ctx, "zmod_string_json(): Out of workspace");
		Detach(&zsm, &zsc);
		return nullptr;
	}
	char *text = static_cast<char *>(WS_Front(ctx->ws));
	// Written straight into the reserved space and without ZSB_GROWABLE, so text that does not fit
	// ends in the failure below instead of moving elsewhere.
	ZAS_check_nonzero(ZSB_new(zsb, text, static_cast<int>(room), 0));
	fmt->zsb = zsb;
	BindJson(fmt, zsb);
	JsonHead(fmt);
	(void)ZSC_Iter(zsc, zsm, ZSCF_json, fmt->zscf);
	JsonTail(fmt);
	Detach(&zsm, &zsc);
	// The header is workspace memory used for this call alone, so the record must not go on
	// pointing to it.
	fmt->zsb = nullptr;
	const ssize_t length = ZSB_len(zsb);
	if (length < 0 || ZSB_finish(zsb) != 0) {
		ZSB_delete(zsb);
		WS_Release(ctx->ws, 0);
		ZRT_fail(ctx, "zmod_string_json(): Out of workspace");
		return nullptr;
	}
	if (length == 0) {
		ZSB_delete(zsb);
		WS_Release(ctx->ws, 0);
		return nullptr;
	}
	// Keeps the text and its NUL and gives back the rest: a length of 100 keeps 101 bytes. The
	// returned string therefore lives as long as the workspace.
	WS_Release(ctx->ws, static_cast<unsigned>(length) + 1);
	ZSB_delete(zsb);
	return text;
}

// Takes no record and has no backend check. Walks the counters for an exact name and answers -1
// for a null or empty name, a failed attach or a name that is not found.
ZCL_INT zmod_get_value(ZRT_CTX ctx, ZCL_STRING name)
{
	if (name == nullptr || name[0] == '\0')
		return -1;
	struct zsm *zsm = nullptr;
	struct zsc *zsc = nullptr;
	// Without a fetch there is no log to write to, and Attach() then fails silently.
	if (!Attach(ctx->bo != nullptr ? ctx->bo->zsl : nullptr, &zsm, &zsc))
		return -1;
	struct stat_match_priv match = {STAT_MATCH_MAGIC, name, 0, false};
	(void)ZSC_Iter(zsc, zsm, MatchCounter, &match);
	Detach(&zsm, &zsc);
	// `found` is kept apart from the value because 0 is a proper reading.
	return match.found ? match.value : -1;
}
