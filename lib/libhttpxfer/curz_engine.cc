// The engine: threads that each drive one libcurl multi handle, fed with task pointers
// through a pipe, and the calls that hand requests over, wait for, detach and count them.
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <span>
#include <string>
#include <vector>

#include "host/cli.h"
#include "host/params.h"
#include "host/thr.h"
#include "host/zsl.h"
#include "httpxfer/curz.h"
#include "httpxfer_int.h"
#include "zeltrop/zas.h"
#include "zeltrop/ztim.h"

#define CURZ_ENGINE_MAGIC 0x95A1D5CCu
#define CURZ_TASK_MAGIC 0xCFFFB232u

namespace {

// Task flags set by the submitter before the hand-over and changed only under the
// engine's mutex afterwards; the engine thread reads kDebuglog in its callbacks.
enum : unsigned { kAsync = 1u, kDetached = 2u, kFinished = 4u, kDebuglog = 8u };

constexpr size_t kPipeBatch = 16;
constexpr int kWaitMs = 100;
constexpr char kTooMany[] = "Too many tasks";
// The records a kept response header line costs besides its bytes.
constexpr size_t kHeaderLineCost = 128;

struct curz_engine;

}  // namespace

struct curz_task {
	uint32_t magic;
	curz_engine *engine;
	curz_req *req;
	struct curl_slist *req_headers;
	size_t req_body_bytes;
	size_t resp_header_cost;  // the engine thread's: what the header lines kept cost
	std::atomic<unsigned> flags;
	// Each written by one side only, so none shares a word with another writer's.
	bool has_cond;
	bool seen_body;
	bool on_multi;
	pthread_cond_t cond;
	TAILQ_ENTRY(curz_task) list;
};

namespace {

TAILQ_HEAD(curz_task_head, curz_task);

struct curz_engine {
	uint32_t magic;
	int pair[2];
	CURLM *multi;
	pthread_t thread;
	pthread_mutex_t mtx;
	std::atomic<int> n_task;  // changed under mtx, read without it by submitters
	double t_reboot;          // under mtx; NaN: no reboot pending
	curz_task_head tasks;     // the engine thread's own
};

std::atomic<int> engine_refcnt;
int n_engine;
curz_engine *engines;
pthread_mutex_t global_mtx = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t global_cond = PTHREAD_COND_INITIALIZER;
int n_running;  // under global_mtx
std::atomic<int> n_sync[CURZ_N_IDS];
std::atomic<int> n_async[CURZ_N_IDS];
std::string protocols_nofile;

const struct params &Params()
{
	return *cache_param;
}

void Count(uint64_t *counter, int64_t delta)
{
	__atomic_fetch_add(counter, static_cast<uint64_t>(delta), __ATOMIC_RELAXED);
}

void CountAsync(int delta)
{
	uint64_t v = __atomic_add_fetch(&curz_zsc->handle_active_async,
					static_cast<uint64_t>(delta), __ATOMIC_RELAXED);
	__atomic_store_n(&curz_zsc->abandon_queue, v, __ATOMIC_RELAXED);
}

void Lock(curz_engine *e)
{
	ZAS_syscall_ok(pthread_mutex_lock(&e->mtx));
}

void Unlock(curz_engine *e)
{
	ZAS_syscall_ok(pthread_mutex_unlock(&e->mtx));
}

void CheckTask(const curz_task *t)
{
	ZAS_check_obj(t, CURZ_TASK_MAGIC);
}

void MultiOk(CURLMcode mc)
{
	if (mc != CURLM_OK)
		ZAS_Fail(__func__, ZAS_FILE, __LINE__, curl_multi_strerror(mc), ZAS_WRONG);
}

void SetSkip(curz_req *req)
{
	__atomic_store_n(&req->resp_skip, 1, __ATOMIC_RELAXED);
	__atomic_store_n(&req->resp_skip_body, 1, __ATOMIC_RELAXED);
}

void TaskDestroy(curz_task *t)
{
	CheckTask(t);
	ZAS_assert(t->flags.load() & kFinished);
	if (t->has_cond)
		ZAS_syscall_ok(pthread_cond_destroy(&t->cond));
	if (t->req != nullptr)
		curz_req_destroy(&t->req);
	t->magic = 0;
	delete t;
}

// The multi handle learns that its transfers must not use signals from a throw-away easy
// handle that passes through it.
void StampNosignal(CURLM *multi)
{
	CURL *easy = curl_easy_init();
	ZAS_check_nonzero(easy);
	ZAS_assert(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK);
	MultiOk(curl_multi_add_handle(multi, easy));
	MultiOk(curl_multi_remove_handle(multi, easy));
	curl_easy_cleanup(easy);
}

void SetMaxConn(CURLM *multi, unsigned max_conn)
{
	MultiOk(curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(max_conn)));
}

// The length of the name and colon of a header line that carries credentials (libcurl
// writes the USERPWD login into Authorization; a session cookie lets its holder act as
// the user), 0 for any other line.
size_t CredentialFieldLength(const char *line, size_t len, bool request)
{
	static const char *const kRequest[] = {"Authorization:", "Proxy-Authorization:", "Cookie:"};
	static const char *const kResponse[] = {"Set-Cookie:"};
	for (const char *name : request ? std::span<const char *const>(kRequest)
					: std::span<const char *const>(kResponse)) {
		const size_t n = strlen(name);
		if (len >= n && strncasecmp(line, name, n) == 0)
			return n;
	}
	return 0;
}

void Debuglog(curz_task *t, const char *kind, const char *data, size_t size)
{
	if (!(t->flags.load(std::memory_order_relaxed) & kDebuglog))
		return;
	const bool request = strcmp(kind, "req_header") == 0;
	const char *p = data, *e = data + size;
	while (p < e) {
		const char *q = p;
		while (q < e && *q != '\r' && *q != '\n')
			q++;
		const size_t len = static_cast<size_t>(q - p);
		const size_t field = CredentialFieldLength(p, len, request);
		if (field > 0)
			curz_req_add_debuglog(t->req, "ZMOD %s.debug.%s: %.*s (hidden)",
					      t->req->label, kind, static_cast<int>(field), p);
		else if (q > p)
			curz_req_add_debuglog(t->req, "ZMOD %s.debug.%s: %.*s", t->req->label, kind,
					      static_cast<int>(len), p);
		p = q + 1;
	}
}

size_t ReadCb(char *buf, size_t size, size_t nitems, void *priv)
{
	auto *t = static_cast<curz_task *>(priv);
	CheckTask(t);
	size_t room = size * nitems;
	ZAS_assert(room > 0);
	const zsb *body = t->req->req_body;
	if (body == nullptr)
		return 0;
	size_t total = static_cast<size_t>(body->s_len);
	size_t n = total - t->req_body_bytes;
	if (n > room)
		n = room;
	if (n > 0)
		memcpy(buf, body->s_buf + t->req_body_bytes, n);
	t->req_body_bytes += n;
	return n;
}

// libcurl sends a body again from its start after a 307 or 308 redirect and when it
// retries on a fresh connection; without this it fails the transfer instead.
int SeekCb(void *priv, curl_off_t offset, int origin)
{
	auto *t = static_cast<curz_task *>(priv);
	CheckTask(t);
	const zsb *body = t->req->req_body;
	const curl_off_t total = body == nullptr ? 0 : static_cast<curl_off_t>(body->s_len);
	if (origin != SEEK_SET || offset < 0 || offset > total)
		return CURL_SEEKFUNC_CANTSEEK;
	t->req_body_bytes = static_cast<size_t>(offset);
	return CURL_SEEKFUNC_OK;
}

size_t WriteCb(char *ptr, size_t size, size_t nmemb, void *priv)
{
	auto *t = static_cast<curz_task *>(priv);
	CheckTask(t);
	t->seen_body = true;
	return curz_req_respbody_data(t->req, ptr, size * nmemb);
}

size_t HeaderCb(char *ptr, size_t size, size_t nitems, void *priv)
{
	auto *t = static_cast<curz_task *>(priv);
	CheckTask(t);
	size_t n = size * nitems;
	// libcurl bounds a response's header block but passes the trailers after a chunked
	// body on without end: refusing a line ends the transfer with a write error, as the
	// body's limit does, before the lines kept take the process's memory. A task whose
	// response is discarded may still keep every line as a debug line.
	if (!__atomic_load_n(&t->req->resp_skip, __ATOMIC_RELAXED) ||
	    (t->flags.load(std::memory_order_relaxed) & kDebuglog)) {
		t->resp_header_cost += n + kHeaderLineCost;
		if (t->resp_header_cost > CURZ_RESP_HEADERS_MAX)
			return 0;
	}
	Debuglog(t, t->seen_body ? "resp_trailer" : "resp_header", ptr, n);
	return curz_req_respheader_data(t->req, ptr, n);
}

int DebugCb(CURL *easy, curl_infotype type, char *data, size_t size, void *priv)
{
	auto *t = static_cast<curz_task *>(priv);
	CheckTask(t);
	if (type == CURLINFO_HEADER_OUT)
		Debuglog(t, "req_header", data, size);
	return 0;
}

// The options the engine sets on a request; the first failure is the result.
CURLcode SetOptions(curz_task *t)
{
	curz_req *req = t->req;
	CURL *easy = req->easy;
	const struct params &p = Params();
	CURLcode cc;
#define CURZ_SET(opt, value)                                                                       \
	do {                                                                                       \
		if ((cc = curl_easy_setopt(easy, opt, value)) != CURLE_OK)                         \
			return cc;                                                                 \
	} while (0)
	CURZ_SET(CURLOPT_HTTPHEADER, t->req_headers);
	CURZ_SET(CURLOPT_HEADER, 0L);
	CURZ_SET(CURLOPT_HEADERFUNCTION, HeaderCb);
	CURZ_SET(CURLOPT_HEADERDATA, t);
	CURZ_SET(CURLOPT_WRITEFUNCTION, WriteCb);
	CURZ_SET(CURLOPT_WRITEDATA, t);
	if (req->req_body != nullptr) {
		ZAS_check_obj(req->req_body, ZSB_MAGIC);
		// A body buffer that failed while it was filled holds an incomplete text.
		if (ZSB_len(req->req_body) < 0)
			return CURLE_READ_ERROR;
		t->req_body_bytes = 0;
		CURZ_SET(CURLOPT_POSTFIELDS, static_cast<char *>(nullptr));
		CURZ_SET(CURLOPT_READFUNCTION, ReadCb);
		CURZ_SET(CURLOPT_READDATA, t);
		CURZ_SET(CURLOPT_SEEKFUNCTION, SeekCb);
		CURZ_SET(CURLOPT_SEEKDATA, t);
		CURZ_SET(CURLOPT_POST, 1L);
		CURZ_SET(CURLOPT_POSTFIELDSIZE_LARGE,
			 static_cast<curl_off_t>(req->req_body->s_len));
	} else {
		// Options set by name (a POST, an upload) can still ask libcurl for a body;
		// without this its own read function would take the process's standard input.
		CURZ_SET(CURLOPT_READFUNCTION, ReadCb);
		CURZ_SET(CURLOPT_READDATA, t);
		CURZ_SET(CURLOPT_SEEKFUNCTION, SeekCb);
		CURZ_SET(CURLOPT_SEEKDATA, t);
	}
	// A URL built from request data must not read local files or reach other services:
	// with http required only http and https pass, and even without, file never does.
	if (p.zmod_http_require_http) {
		CURZ_SET(CURLOPT_PROTOCOLS_STR, "http,https");
		CURZ_SET(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
	} else {
		CURZ_SET(CURLOPT_PROTOCOLS_STR, protocols_nofile.c_str());
	}
	if (p.zmod_http_prefer_http_11)
		CURZ_SET(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
	if (t->flags.load() & kDebuglog) {
		CURZ_SET(CURLOPT_VERBOSE, 1L);
		CURZ_SET(CURLOPT_DEBUGFUNCTION, DebugCb);
		CURZ_SET(CURLOPT_DEBUGDATA, t);
	} else {
		CURZ_SET(CURLOPT_VERBOSE, 0L);
	}
	CURZ_SET(CURLOPT_NOSIGNAL, 1L);
#undef CURZ_SET
	return CURLE_OK;
}

void TaskSetup(curz_engine *e, curz_task *t)
{
	CheckTask(t);
	ZAS_assert(t->engine == e);
	curz_req *req = t->req;
	TAILQ_INSERT_TAIL(&e->tasks, t, list);
	req->elapsed = ZTIM_real();
	if (req->cc != CURLE_OK)
		return;
	struct curz_header *h;
	TAILQ_FOREACH(h, &req->req_headers, list)
	{
		ZAS_check_obj(h, CURZ_HEADER_MAGIC);
		t->req_headers = curl_slist_append(t->req_headers, h->req_hdrline);
		ZAS_check_nonzero(t->req_headers);
	}
	req->cc = SetOptions(t);
	if (req->cc != CURLE_OK)
		return;
	ZAS_assert(curl_easy_setopt(req->easy, CURLOPT_PRIVATE, t) == CURLE_OK);
	MultiOk(curl_multi_add_handle(e->multi, req->easy));
	t->on_multi = true;
}

// The engine thread's own part of a completion, before the task's owner may see it.
void TaskRelease(curz_engine *e, curz_task *t)
{
	CheckTask(t);
	curz_req *req = t->req;
	CURL *easy = req->easy;
	if (t->on_multi) {
		MultiOk(curl_multi_remove_handle(e->multi, easy));
		t->on_multi = false;
	}
	if (req->cc != CURLE_OK)
		Count(&curz_zsc->handle_internal_error, 1);
	req->elapsed = ZTIM_real() - req->elapsed;
	ZAS_assert(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, static_cast<void *>(nullptr)) ==
		   CURLE_OK);
	curl_slist_free_all(t->req_headers);
	t->req_headers = nullptr;
	for (CURLoption opt :
	     {CURLOPT_HEADERFUNCTION, CURLOPT_HEADERDATA, CURLOPT_WRITEFUNCTION, CURLOPT_WRITEDATA,
	      CURLOPT_DEBUGFUNCTION, CURLOPT_DEBUGDATA, CURLOPT_PRIVATE})
		ZAS_assert(curl_easy_setopt(easy, opt, static_cast<void *>(nullptr)) == CURLE_OK);
	curz_req_respfinish(req);
	Count(&curz_zsc->handle_active, -1);
	Count(&curz_zsc->handle_completed, 1);
}

// Completes the tasks that finished in one round. A waiter woken by its signal wants the
// mutex next and, woken while the engine still holds it, goes back to sleep until the
// unlock wakes it again: settling the round's tasks under one hold pays that second
// wake-up once a round rather than once a task. Entries of tasks handed back to their
// owners are cleared.
void TaskFinish(curz_engine *e, std::span<curz_task *> done)
{
	for (curz_task *t : done)
		TaskRelease(e, t);
	int async = 0;
	Lock(e);
	for (curz_task *&t : done) {
		const int id = t->req->id;
		TAILQ_REMOVE(&e->tasks, t, list);
		int left = e->n_task.load() - 1;
		ZAS_assert(left >= 0);
		e->n_task.store(left);
		unsigned f = t->flags.load();
		if (f & kAsync) {
			n_async[id].fetch_sub(1);
			async++;
		} else {
			n_sync[id].fetch_sub(1);
		}
		if (left == 0)
			e->t_reboot = ZTIM_real() + Params().zmod_http_pool_timeout;
		t->flags.fetch_or(kFinished);
		if (!(f & kDetached)) {
			ZAS_assert(t->has_cond);
			ZAS_syscall_ok(pthread_cond_signal(&t->cond));
			// Its owner may collect and free it once the mutex is released.
			t = nullptr;
		}
	}
	Unlock(e);
	for (curz_task *t : done)
		if (t != nullptr)
			TaskDestroy(t);
	for (; async > 0; async--)
		CountAsync(-1);
}

// An idle engine drops its connections by replacing its multi handle.
void Reboot(curz_engine *e, unsigned *max_conn)
{
	ZAS_assert(TAILQ_EMPTY(&e->tasks));
	CURLM *m = curl_multi_init();
	if (m == nullptr) {
		ZSL(SLT_Error, 0, "zmod_http: Failed to reboot engine");
		// A task handed over meanwhile has cancelled the reboot: its transfer will
		// run on this multi handle, and its completion arms the next one.
		Lock(e);
		if (e->n_task.load() == 0)
			e->t_reboot = ZTIM_real() + Params().zmod_http_pool_timeout;
		Unlock(e);
		return;
	}
	StampNosignal(m);
	*max_conn = Params().zmod_http_max_conn;
	SetMaxConn(m, *max_conn);
	MultiOk(curl_multi_cleanup(e->multi));
	e->multi = m;
	Lock(e);
	e->t_reboot = NAN;
	Unlock(e);
}

void Shutdown(curz_engine *e)
{
	ZAS_assert(engine_refcnt.load() == 0);
	curz_task *t;
	while ((t = TAILQ_FIRST(&e->tasks)) != nullptr) {
		ZAS_assert_text(t->flags.load() & kDetached, "a task left at shutdown is detached");
		curz_task *one[] = {t};
		TaskFinish(e, one);
	}
	ZAS_assert(e->n_task.load() == 0);
	ZAS_assert(close(e->pair[0]) == 0);
	e->pair[0] = -1;
	MultiOk(curl_multi_cleanup(e->multi));
	e->multi = nullptr;
	ZAS_syscall_ok(pthread_mutex_destroy(&e->mtx));
	ZAS_syscall_ok(pthread_mutex_lock(&global_mtx));
	n_running--;
	ZAS_syscall_ok(pthread_mutex_unlock(&global_mtx));
}

// Reads whole task pointers; 0 when none is waiting, -1 at end of file.
int ReadTasks(curz_engine *e, curz_task **batch)
{
	char *buf = reinterpret_cast<char *>(batch);
	const size_t room = kPipeBatch * sizeof(curz_task *);
	size_t got = 0;
	for (;;) {
		ssize_t r = read(e->pair[0], buf + got, room - got);
		if (r < 0) {
			if (errno == EINTR)
				continue;
			ZAS_assert(errno == EAGAIN);
			if (got == 0)
				return 0;
			continue;  // the rest of a pointer is on its way
		}
		if (r == 0) {
			ZAS_assert(got == 0);
			return -1;
		}
		got += static_cast<size_t>(r);
		if (got % sizeof(curz_task *) == 0)
			return static_cast<int>(got / sizeof(curz_task *));
		ZAS_assert(got < room);
	}
}

void *EngineThread(void *arg)
{
	auto *e = static_cast<curz_engine *>(arg);
	ZAS_check_obj(e, CURZ_ENGINE_MAGIC);
	THR_SetName("engine-thread");
	e->t_reboot = NAN;
	StampNosignal(e->multi);
	unsigned max_conn = Params().zmod_http_max_conn;
	SetMaxConn(e->multi, max_conn);
	ZAS_syscall_ok(pthread_mutex_init(&e->mtx, nullptr));
	ZAS_syscall_ok(pthread_mutex_lock(&global_mtx));
	ZAS_assert(n_running < n_engine);
	if (++n_running == n_engine)
		ZAS_syscall_ok(pthread_cond_signal(&global_cond));
	ZAS_syscall_ok(pthread_mutex_unlock(&global_mtx));

	std::vector<curz_task *> done;
	for (;;) {
		struct curl_waitfd wfd = {e->pair[0], CURL_WAIT_POLLIN, 0};
		MultiOk(curl_multi_wait(e->multi, &wfd, 1, kWaitMs, nullptr));
		Lock(e);
		double t_reboot = e->t_reboot;
		Unlock(e);
		if (!isnan(t_reboot) && t_reboot < ZTIM_real())
			Reboot(e, &max_conn);
		unsigned want = Params().zmod_http_max_conn;
		if (want != max_conn) {
			SetMaxConn(e->multi, want);
			max_conn = want;
		}
		// libcurl reports no hang-up of the extra descriptor, so the pipe is read
		// without blocking on every round: its end of file is the stop.
		curz_task *batch[kPipeBatch];
		int n = ReadTasks(e, batch);
		if (n < 0) {
			Shutdown(e);
			return nullptr;
		}
		done.clear();
		for (int i = 0; i < n; i++) {
			TaskSetup(e, batch[i]);
			if (batch[i]->req->cc != CURLE_OK)
				done.push_back(batch[i]);
		}
		int running;
		CURLMcode mc;
		do
			mc = curl_multi_perform(e->multi, &running);
		while (mc == CURLM_CALL_MULTI_PERFORM);
		MultiOk(mc);
		CURLMsg *msg;
		int queued;
		while ((msg = curl_multi_info_read(e->multi, &queued)) != nullptr) {
			char *priv = nullptr;
			ZAS_assert(curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv) ==
				   CURLE_OK);
			auto *t = reinterpret_cast<curz_task *>(priv);
			CheckTask(t);
			ZAS_assert(t->engine == e && t->req->easy == msg->easy_handle);
			t->req->cc =
			    msg->msg == CURLMSG_DONE ? msg->data.result : static_cast<CURLcode>(1);
			done.push_back(t);
		}
		if (!done.empty())
			TaskFinish(e, done);
	}
}

// What libcurl offers less file, for transfers that need not be http.
std::string ProtocolsNoFile()
{
	std::string out;
	const curl_version_info_data *info = curl_version_info(CURLVERSION_NOW);
	for (const char *const *p = info->protocols; *p != nullptr; p++) {
		if (strcmp(*p, "file") == 0)
			continue;
		if (!out.empty())
			out += ',';
		out += *p;
	}
	return out;
}

void DropEngines(int prepared)
{
	for (int i = 0; i < prepared; i++) {
		curz_engine *e = &engines[i];
		for (int fd : e->pair)
			if (fd >= 0)
				close(fd);
		if (e->multi != nullptr)
			curl_multi_cleanup(e->multi);
	}
	delete[] engines;
	engines = nullptr;
	n_engine = 0;
}

}  // namespace

int curz_engine_pick(const int *n_tasks, int n, unsigned min_tasks, unsigned *total)
{
	int chosen = -1, least = 0;
	unsigned sum = 0;
	for (int i = 0; i < n; i++) {
		int c = n_tasks[i];
		sum += static_cast<unsigned>(c);
		if (chosen < 0 && static_cast<unsigned>(c) < min_tasks)
			chosen = i;
		if (c < n_tasks[least])
			least = i;
	}
	*total = sum;
	return chosen >= 0 ? chosen : least;
}

const char *curz_protocols_nofile(void)
{
	return protocols_nofile.c_str();
}

const char *curz_engine_init(void)
{
	ZAS_assert(IS_CLI());
	if (engine_refcnt.fetch_add(1) > 0) {
		ZAS_check_nonzero(engines);
		return nullptr;
	}
	CURLcode gc = curl_global_init(CURL_GLOBAL_ALL);
	if (gc != CURLE_OK) {
		engine_refcnt.fetch_sub(1);
		return curl_easy_strerror(gc);
	}
	curz_params_init();
	protocols_nofile = ProtocolsNoFile();
	ZAS_assert(n_running == 0);
	ZAS_assert(Params().zmod_http_threads > 0);
	n_engine = static_cast<int>(Params().zmod_http_threads);
	engines = new curz_engine[n_engine]();
	const char *err = nullptr;
	int i;
	for (i = 0; i < n_engine; i++) {
		curz_engine *e = &engines[i];
		e->magic = CURZ_ENGINE_MAGIC;
		TAILQ_INIT(&e->tasks);
		e->pair[0] = e->pair[1] = -1;
		if (pipe2(e->pair, O_CLOEXEC) != 0) {
			err = strerror(errno);
			break;
		}
		ZAS_assert(fcntl(e->pair[0], F_SETFL, O_NONBLOCK) == 0);
		e->multi = curl_multi_init();
		if (e->multi == nullptr) {
			err = "curl_multi_init() error";
			break;
		}
	}
	if (err != nullptr) {
		DropEngines(i + 1);
		curz_params_free();
		curl_global_cleanup();
		engine_refcnt.fetch_sub(1);
		return err;
	}
	for (i = 0; i < n_engine; i++)
		ZAS_syscall_ok(
		    pthread_create(&engines[i].thread, nullptr, EngineThread, &engines[i]));
	ZAS_syscall_ok(pthread_mutex_lock(&global_mtx));
	while (n_running < n_engine)
		ZAS_syscall_ok(pthread_cond_wait(&global_cond, &global_mtx));
	ZAS_syscall_ok(pthread_mutex_unlock(&global_mtx));
	return nullptr;
}

void curz_engine_fini(void)
{
	ZAS_assert(IS_CLI());
	ZAS_assert(engine_refcnt.load() > 0);
	if (engine_refcnt.fetch_sub(1) > 1)
		return;
	for (int i = 0; i < n_engine; i++) {
		ZAS_assert(close(engines[i].pair[1]) == 0);
		engines[i].pair[1] = -1;
	}
	for (int i = 0; i < n_engine; i++) {
		ZAS_syscall_ok(pthread_join(engines[i].thread, nullptr));
		ZAS_assert(engines[i].multi == nullptr && engines[i].pair[0] == -1);
		engines[i].magic = 0;
	}
	ZAS_syscall_ok(pthread_mutex_lock(&global_mtx));
	ZAS_assert(n_running == 0);
	ZAS_syscall_ok(pthread_mutex_unlock(&global_mtx));
	delete[] engines;
	engines = nullptr;
	n_engine = 0;
	curz_params_free();
	curl_global_cleanup();
}

const char *curz_engine_exec(curz_req **preq, curz_task **ptask, int do_debuglog,
			     int resp_skip_body)
{
	ZAS_assert(engine_refcnt.load() > 0 && engines != nullptr);
	ZAS_check_nonzero(preq);
	ZAS_check_obj(*preq, CURZ_REQ_MAGIC);
	int stack_counts[16];
	std::vector<int> heap_counts;
	int *counts = stack_counts;
	if (n_engine > 16) {
		heap_counts.resize(static_cast<size_t>(n_engine));
		counts = heap_counts.data();
	}
	for (int i = 0; i < n_engine; i++)
		counts[i] = engines[i].n_task.load(std::memory_order_relaxed);
	unsigned total;
	curz_engine *e = &engines[curz_engine_pick(counts, n_engine,
						   Params().zmod_http_min_tasks_thread, &total)];
	if (total >= Params().zmod_http_max_tasks_total) {
		Count(&curz_zsc->handle_limited, 1);
		return kTooMany;
	}
	Lock(e);
	e->n_task.fetch_add(1);
	e->t_reboot = NAN;
	Unlock(e);

	curz_req *req = *preq;
	*preq = nullptr;
	ZAS_assert(req->id >= 0 && req->id < CURZ_N_IDS);
	ZAS_check_nonzero(req->easy);
	auto *t = new curz_task{};
	t->magic = CURZ_TASK_MAGIC;
	t->engine = e;
	t->req = req;
	__atomic_store_n(&req->resp_skip_body, resp_skip_body ? 1 : 0, __ATOMIC_RELAXED);
	t->flags.store(do_debuglog ? kDebuglog : 0u);
	// Counted before the engine can see the task, so no gauge dips below zero.
	Count(&curz_zsc->handle_requests, 1);
	Count(&curz_zsc->handle_active, 1);
	if (ptask != nullptr) {
		ZAS_syscall_ok(pthread_cond_init(&t->cond, nullptr));
		t->has_cond = true;
		*ptask = t;
		n_sync[req->id].fetch_add(1);
	} else {
		t->flags.fetch_or(kAsync | kDetached);
		SetSkip(req);
		CountAsync(1);
		n_async[req->id].fetch_add(1);
	}
	ssize_t w;
	do
		w = write(e->pair[1], &t, sizeof t);
	while (w < 0 && errno == EINTR);
	ZAS_assert(w == static_cast<ssize_t>(sizeof t));
	return nullptr;
}

// The engine of a caller's task, checked.
static curz_engine *EngineOf(curz_task *t)
{
	CheckTask(t);
	ZAS_check_obj(t->engine, CURZ_ENGINE_MAGIC);
	return t->engine;
}

curz_req *curz_engine_wait(curz_task **ptask, int timeout_ms)
{
	ZAS_check_nonzero(ptask);
	curz_task *t = *ptask;
	curz_engine *e = EngineOf(t);
	Lock(e);
	ZAS_assert_text(!(t->flags.load() & kDetached), "a detached task is not waited for");
	ZAS_assert(t->has_cond);
	if (!(t->flags.load() & kFinished)) {
		if (timeout_ms > 0) {
			// The condition variable keeps the system's wall clock, whatever the
			// process's own clock says.
			struct timespec deadline;
			ZAS_assert(clock_gettime(CLOCK_REALTIME, &deadline) == 0);
			deadline.tv_sec += timeout_ms / 1000;
			deadline.tv_nsec += (timeout_ms % 1000) * 1000000L;
			if (deadline.tv_nsec >= 1000000000L) {
				deadline.tv_sec++;
				deadline.tv_nsec -= 1000000000L;
			}
			while (!(t->flags.load() & kFinished)) {
				int rc = pthread_cond_timedwait(&t->cond, &e->mtx, &deadline);
				if (rc == ETIMEDOUT)
					break;
				ZAS_assert(rc == 0 || rc == EINTR);
			}
		} else if (timeout_ms < 0) {
			while (!(t->flags.load() & kFinished))
				ZAS_syscall_ok(pthread_cond_wait(&t->cond, &e->mtx));
		}
	}
	curz_req *req = nullptr;
	if (t->flags.load() & kFinished) {
		req = t->req;
		t->req = nullptr;
		*ptask = nullptr;
	}
	Unlock(e);
	if (req != nullptr)
		TaskDestroy(t);
	return req;
}

void curz_engine_detach(curz_task **ptask)
{
	ZAS_check_nonzero(ptask);
	curz_task *t = *ptask;
	*ptask = nullptr;
	curz_engine *e = EngineOf(t);
	Lock(e);
	t->flags.fetch_and(~kDebuglog);
	unsigned f = t->flags.load();
	ZAS_assert_text(!(f & kDetached), "a task is detached once");
	if (!(f & kFinished)) {
		SetSkip(t->req);
		t->flags.fetch_or(kDetached);
		Unlock(e);
		return;
	}
	Unlock(e);
	TaskDestroy(t);
}

void curz_engine_mark_async(curz_task *task)
{
	curz_engine *e = EngineOf(task);
	if (task->flags.load() & kAsync)
		return;
	Lock(e);
	unsigned f = task->flags.load();
	if (!(f & (kAsync | kFinished))) {
		task->flags.fetch_or(kAsync);
		task->flags.fetch_and(~kDebuglog);
		SetSkip(task->req);
		// Moved under the mutex: the engine's completion, which takes it too, then sees
		// the task in the async counts it leaves.
		const int id = task->req->id;
		CountAsync(1);
		n_sync[id].fetch_sub(1);
		n_async[id].fetch_add(1);
	}
	Unlock(e);
}

int curz_engine_task_count(int id, unsigned async_only)
{
	ZAS_assert(id >= 0 && id < CURZ_N_IDS);
	int n = n_async[id].load();
	if (!async_only)
		n += n_sync[id].load();
	return n;
}
