// Records behind the opaque host types, shared by the test host's sources.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "zt_host.h"

namespace zt::host {

// One record of a RecordLog: its text lies in one of the log's blocks.
struct LogEntry {
	enum zsl_tag_e tag;
	const char *text;
	size_t len;
};

// A log's records as a host keeps them: their bytes one after another in blocks taken as
// the log fills, with no allocation per record. Tests read them as LogRecords, made when
// they ask; records already handed out stay as they were. A log that ends hands its
// blocks and its entry array on to the logs that follow.
class RecordLog {
public:
	~RecordLog();
	// Precondition: one writer at a time, as a host's log has.
	void Append(enum zsl_tag_e tag, const char *text, size_t len);
	const std::vector<LogRecord> &Records() const;

private:
	std::vector<std::unique_ptr<char[]>> blocks_;        // of a whole block each
	std::vector<std::unique_ptr<char[]>> long_records_;  // a record longer than a block each
	char *room_ = nullptr;                               // the free end of the last block
	size_t room_left_ = 0;
	std::vector<LogEntry> entries_;
	mutable std::mutex made_mtx_;  // readers may ask from several threads at once
	mutable std::vector<LogRecord> made_;
};

}  // namespace zt::host

#define ZSL_LOG_MAGIC 0x1D7E40A3u
struct zsl_log {
	unsigned magic;
	zt::host::RecordLog *records;
};

// A socket address: an AF_INET or AF_INET6 system address behind the host's magic.
#define SUCKADDR_MAGIC 0x4C1A5A11u
struct suckaddr {
	unsigned magic;
	union {
		struct sockaddr sa;
		struct sockaddr_in sa4;
		struct sockaddr_in6 sa6;
	};
};

namespace zt::host {

struct CryptoHooks;
struct CorpixHooks;

// How far the test has moved the wall clock (AdvanceClock), to the millisecond.
double ClockShift();

// A hook a module registers for the building of a chain, on the task's workspace.
struct ChainHook {
	void (*fetch)(struct busyobj *);  // a fetch chain's hook
	void (*deliver)(struct req *);    // a delivery chain's hook
	ChainHook *next;
};

// A processor ZCL code asked for (ZCP_ZFP_Push), on the task's workspace.
struct ZcpPush {
	const struct zfp *zfp;
	void *priv;
	ZcpPush *next;
};

// The fetch processors of a task's fetch while RunFetch pulls them (pipeline.cc).
struct FetchChain {
	std::vector<std::unique_ptr<struct zfp_entry>> entries;  // push order
	std::vector<int> closed;  // per entry: 0, or the ZFP_END / ZFP_ERROR it answered
	size_t cursor = 0;        // the entry pulling now; entries.size() for the host
	bool open = false;        // being pulled: pushes are refused
	// The scripted backend body: the caller's pieces, which outlive the run.
	const std::vector<std::string> *pieces = nullptr;
	size_t piece = 0, offset = 0;
	bool error = false;  // the body fails after its pieces
	int body_closed = 0;
	std::vector<std::string> errors;  // ZFP_Error texts
};

// The delivery processors of a task's request while Deliver runs them.
struct DeliverChain {
	struct Entry {
		const struct zdp *zdp;
		void *priv;
	};
	std::vector<Entry> entries;  // push order: later ones sit closer to the client
	long cursor = -1;            // the entry passing bytes on now; -1 for the host
	bool building = false;       // hooks are running: pushes are taken
	std::string sink;
	std::vector<int> actions;
	long long received = 0;  // bytes the client was given
	bool record = true;      // the client keeps the bytes and actions
	long long fail_after = -1;
};

// The template module's state of a task (ztl_util_*), on the workspace.
struct TemplateState;

#define TASK_BOX_MAGIC 0x0DD5C0A7u

struct Task::Core {
	// The context first in a plain record: the services find the task from the context
	// they are given.
	struct Box {
		struct zrt_ctx ctx;
		unsigned magic;
		Core *core;
	} box;
	Task *task;
	unsigned handling = ZCL_RET_OK;
	struct ws ws;
	char *ws_mem = nullptr;
	// The worker's thread workspace (wrk.aws): scratch space a module reserves and gives
	// back within one call.
	struct ws aws;
	char *aws_mem = nullptr;
	struct wrk_stats stats {};
	struct worker wrk {};
	struct busyobj bo {};
	struct sess sess {};
	void *prev_worker = nullptr;  // the thread's worker before this task's, restored at the end
	bool now_set = false;         // SetNow fixed ctx.now; otherwise it follows the clock
	double now_base = 0;          // ctx.now at the start, before any clock move
	double clock_shift = 0;       // how far the clock had been moved at the start
	void *req_box = nullptr;      // the request record, in a box that leads back here
	struct zsl_log log;
	RecordLog records;
	std::vector<std::string> failures;
	struct Slot {
		const void *key;
		bool top;
		struct zmod_priv *priv;
	};
	std::vector<Slot> slots;
	std::vector<std::string> body;
	bool body_error = false;
	Object *object = nullptr;
	// Attribute references the task holds for the test (AttachObject, SetStale), given
	// back when it ends.
	std::vector<std::pair<Object *, uintptr_t *>> held_refs;
	struct ZSC_stv storage_stats {};
	bool ended = false;
	struct dux4_zmod_priv *dux4_priv = nullptr;  // on the workspace, made on first use
	struct zmod_priv *dux_priv = nullptr;        // the same
	bool sessionless = false;  // SetSession(false): client subroutines without ctx->sp
	// The client's and the server's address (ZRT_r_client_ip, ZRT_r_server_ip): the
	// task's own malloc'ed copies, or NULL.
	struct suckaddr *client_ip = nullptr;
	struct suckaddr *server_ip = nullptr;
	uint64_t serial = 0;  // order of making, process-wide (backend retirement)
	// Processor chains and the hooks that build them (pipeline.cc).
	ChainHook *fetch_hooks = nullptr;
	ChainHook *deliver_hooks = nullptr;
	ZcpPush *zcp_pushes = nullptr;  // in push order
	struct zfp_ctx zfc {};
	struct zdp_ctx zdc {};
	FetchChain fetch_chain;
	// What the host's pulls fill, kept from fetch to fetch as a host keeps its buffers:
	// a fetch does not pay for a new, cleared one. Made anew only for another size, so
	// that a processor writing past what it was offered still runs off its end.
	std::unique_ptr<char[]> pull_buf;
	size_t pull_buf_size = 0;
	DeliverChain deliver_chain;
	TemplateState *tmpl = nullptr;
	// The brotli settings of the fetch (zbr_util_*, zbr.cc).
	Fetch::BrotliFetch brotli;
	// The client task a fetch was made for (its request is the zha-internal task's too).
	Task *client = nullptr;
	std::vector<Fetch::TtlCall> ttl_calls;  // RFC2616_Ttl, in order
	// The server's host name (ZRT_r_server_hostname).
	std::string server_hostname = "zt-test-server";
	// The synthetic body of a zcl_synth or zcl_backend_error task (ctx->specific), made
	// when the task first runs one of them.
	struct zsb *synth_body = nullptr;
	// The client connection's TLS session (ZTLS_tls_ctx, ZTLS_ja3): the test's, or none.
	struct ssl_st *tls = nullptr;
	bool has_ja3 = false;
	std::string ja3;
	CryptoHooks *crypto = nullptr;  // crypto_util.cc
	CorpixHooks *corpix = nullptr;  // corpix_util.cc
};

// The task a context belongs to: the one that made it, or, for a context a module built,
// the live task whose workspace is its `ws` (its `req` and `bo` that task's or NULL). A
// context without `ws` is off-task: NULL. Any other context ends the process, reported
// as a failure of `service`.
Task::Core *ContextTask(ZRT_CTX ctx, const char *service);
// Tasks made and not yet destroyed, process-wide.
int LiveTasks();
// Serials of tasks: the newest one given out, and the oldest still alive (UINT64_MAX
// when none is).
uint64_t NewestTaskSerial();
uint64_t OldestLiveTaskSerial();
// Frees the deleted backends that no live task can still hold (a task's end).
void ReapBackends();
// The backend made through `zcl`'s contexts (ZRT_new_backend) and not deleted, that is
// named `name`; NULL when none is.
const struct director *FindMadeBackend(const struct zcl *zcl, const char *name);
// A connection pool for a backend record (every backend has one), and its end.
struct conn_pool *NewConnPool(const std::string &backend);
void FreeConnPool(struct conn_pool *pool);
// Drops what a program registered for director lookups (its destruction).
void ForgetProgramDirectors(const struct zcl *zcl);
// The same for a task service: an off-task context ends the process too.
Task::Core *TaskOf(ZRT_CTX ctx, const char *service);
// Drops a destroyed object from the key index.
void QtagForget(const struct objcore *oc);

// Where tests placed the objects of one storage engine: the ids of their store and
// book. Asking for an object never placed ends the process.
class Placements {
public:
	void Place(const struct objcore *oc, const std::string &store, const std::string &book);
	const char *Store(const struct objcore *oc);
	const char *Book(const struct objcore *oc);

private:
	const std::pair<std::string, std::string> &At(const struct objcore *oc);
	std::mutex mtx_;
	std::map<const struct objcore *, std::pair<std::string, std::string>> at_;
};

// A fetch's storage-glue record, made on the fetch's workspace on first use as `init`:
// NULL without a fetch or room for it.
template <class T>
T *FetchRecord(ZRT_CTX ctx, T *Task::Core::*slot, const T &init, const char *service)
{
	Task::Core *c = TaskOf(ctx, service);
	if (ctx->bo == nullptr)
		return nullptr;
	if (c->*slot == nullptr) {
		auto *p = static_cast<T *>(WS_Alloc(ctx->ws, sizeof(T)));
		if (p == nullptr)
			return nullptr;
		*p = init;
		c->*slot = p;
	}
	return c->*slot;
}

// The live task whose fetch or request this is (a module hands the host only those).
Task::Core *TaskOfFetch(const struct busyobj *bo, const char *service);
Task::Core *TaskOfRequest(const struct req *req, const char *service);
// Adds a hook to a chain's list (once per function); 0, or -1 when the workspace is
// exhausted.
int AddChainHook(Task::Core *c, ChainHook **list, void (*fetch)(struct busyobj *),
		 void (*deliver)(struct req *));
// A delivery of the task's request in three steps (Task::Deliver, the request engine):
// the chain made and the delivery hooks run; the body sent through it; every fini run and
// the chain taken down.
void OpenDelivery(Task::Core *c, long long fail_after, bool record);
int DeliverBody(Task::Core *c);
void CloseDelivery(Task::Core *c);
// Deletes the session's lock when the request engine made one (a task's end).
void EndSession(struct sess *sp);
// Frees what the template state holds outside the workspace (Task::End).
void EndTemplateState(Task::Core *c);

// Gives back the attribute references the task holds (Task::End).
void ReleaseHeldRefs(Task::Core *core);

// Program events run in a task of the program; its failures and log go to the program.
void AdoptTaskRecords(Task &task, std::vector<std::string> *failures, std::vector<LogRecord> *log);

}  // namespace zt::host
