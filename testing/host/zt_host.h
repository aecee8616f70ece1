// The test host: the host services modules call, implemented for tests, and the
// handles through which a test loads a module, runs tasks and programs, and checks
// what the module did. See README.md.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <cstdint>
#include <string>
#include <vector>

#include "host/host.h"

struct dux4l_conf_env;

// OpenSSL's records, named as its headers name them (the test host's TLS sessions).
struct ssl_ctx_st;
struct ssl_st;

namespace zt::host {

struct LogRecord {
	enum zsl_tag_e tag;
	std::string text;
};

// Records written with ZSL() (outside any task) since the last ClearGlobalLog().
std::vector<LogRecord> GlobalLog();
void ClearGlobalLog();

// Where a host lock was taken.
struct LockSite {
	std::string function;
	int line;
};
// The holder's Lck_Lock site while the lock is held, none while it is free.
std::optional<LockSite> LockHolder(const struct lock *lck);
// Threads waiting in Lck_CondWait on the lock. One counted has let go of the lock by the
// time another thread can take it, so a broadcast made under the lock then wakes it.
int LockWaiters(const struct lock *lck);
// "<class>.<lock>", as the lock was made.
std::string LockName(const struct lock *lck);
// Lock classes and locks made and not yet destroyed, process-wide.
int LiveLockClasses();
int LiveLocks();

// The parameters cache_param points at; ResetParams() restores the defaults (README.md).
void ResetParams();
// What ZRT_r_obj_can_esi answers for every task (false until set).
void SetObjCanEsi(bool can);
bool ObjCanEsiAnswer();
// What ZSF_Sliced_verify answers for every fetch (0 until set); a nonzero answer also
// marks the fetch's slicing state failed, as the host does.
void SetSlicedVerify(int answer);
// Changes the parameters for its scope and restores them at its end; both only while
// no task lives (the host changes parameters between tasks, never under one).
class ScopedParams {
public:
	explicit ScopedParams(const std::function<void(struct params *)> &change);
	~ScopedParams();
	ScopedParams(const ScopedParams &) = delete;
	ScopedParams &operator=(const ScopedParams &) = delete;

private:
	struct params saved_;
};
// Moves the process's clocks forward: ZTIM_mono and ZTIM_real, and with them the time
// (ctx->now) of every task whose time was not set with SetNow.
void AdvanceClock(double seconds);
// Whether a task's time follows the wall clock a test moves (the default: every fetch of a
// task's context reads the clocks to see whether it moved). Benchmarks, which never move
// it, turn this off: a task's time then stays where it started, as a host's does during a
// task, and a context fetch costs what the host's handing over of its pointer costs.
void SetTaskTimeFollowsClock(bool follows);
// Names given with THR_SetName since the last ClearThreadNames(), in order.
std::vector<std::string> ThreadNames();
void ClearThreadNames();
// A counter segment made with ZRT_ZSC_Allocv and not yet destroyed.
struct Segment {
	std::string name;                // as given
	std::string suffix;              // printed from the format and its arguments
	std::string json;                // the counter description
	bool visible;                    // revealed (new segments start hidden)
	uint64_t count;                  // the first counter of its block
	std::vector<uint64_t> counters;  // the whole block
};
// The live segments, oldest first.
std::vector<Segment> Segments();
// While on, ZRT_ZSC_Allocv refuses to make segments (returns NULL).
void RefuseSegments(bool on);
// The main counter block ZSC_C_main points at: a copy of it, and all its counters to 0.
struct ZSC_main MainCounters();
void ResetMainCounters();

// Name resolution (ZSS_resolver) goes through getaddrinfo until a table is set; with a
// table, a name it holds answers from its entry, any other text must itself be an
// address literal, so nothing is looked up outside the process. ClearResolverTable()
// goes back to getaddrinfo.
//
// One answer of an entry: its address literals in order (a literal twice gives the
// address twice; none, no address), or, when `error` is an EAI_* code, a failure with
// that code's text and no address.
struct ResolverPass {
	std::vector<std::string> addresses;
	int error = 0;
};
// Makes the table hold exactly these names, each answering every call with its literals
// (a one-pass entry for every port).
void SetResolverTable(const std::map<std::string, std::vector<std::string>> &names);
// Adds to the table (making one if there is none) the entry of `host` and `port` ("" for
// every port; an entry of the very port comes first), replacing an entry of the same
// host and port: its calls take the passes in order, one each, and once they are used up
// the last pass answers every further call.
void SetResolverPasses(const std::string &host, const std::string &port,
		       const std::vector<ResolverPass> &passes);
void ClearResolverTable();

// An address record for an IPv4 or IPv6 literal ("192.0.2.1", "2001:db8::1",
// "::ffff:192.0.2.1", which stays IPv6) and a port, as a ZCL program passes an IP; it
// lives until the process ends. A text that is no literal ends the process.
ZCL_IP Ip(const std::string &text, unsigned port = 0);

// libhttpxfer as the host has it: loaded with RTLD_NOW | RTLD_GLOBAL before any module
// (modules then bind curz_* and libcurl from the process) and started with curz_init on
// the command-line thread; the destructor stops it with curz_fini (when it started) on
// that thread. Set the zmod_http_* parameters before making one: its engine threads read
// them.
class HttpXfer {
public:
	explicit HttpXfer(const std::string &path);
	~HttpXfer();
	HttpXfer(const HttpXfer &) = delete;
	HttpXfer &operator=(const HttpXfer &) = delete;

	// True once curz_init succeeded; otherwise error() says why (dlopen's text or
	// curz_init's).
	bool started() const { return started_; }
	const std::string &error() const { return error_; }
	// A symbol of the library, nullptr when it has none.
	void *Symbol(const char *name) const;

private:
	void *handle_ = nullptr;
	bool started_ = false;
	std::string error_;
};

// A loaded module: its descriptor checked against its description, its table members
// reachable by name.
class Module {
public:
	// dlopen()s `path` with RTLD_NOW | RTLD_LOCAL and checks the descriptor
	// Zmod_<name>_Data: version fields, module name, interface identifier, host version
	// and that the function table matches the JSON description. On failure returns
	// nullptr and explains in *error.
	static std::unique_ptr<Module> Load(const std::string &path, const std::string &name,
					    std::string *error);
	// The module at `path`, loaded by the first call and kept for the rest of the process
	// (test programs share one load); a load that fails ends the process with its error.
	static const Module &LoadOnce(const std::string &path, const std::string &name);
	~Module();
	Module(const Module &) = delete;
	Module &operator=(const Module &) = delete;

	const std::string &name() const { return name_; }
	const struct zmod_data *data() const { return data_; }
	// The table member (e.g. "parse", "obj__init", "obj_method"); nullptr when unknown.
	void *Member(const std::string &member) const;
	template <class F>
	F *Fn(const std::string &member) const
	{
		return reinterpret_cast<F *>(Member(member));
	}
	// The module's own string for an ENUM value; nullptr when it has none.
	ZCL_ENUM Enum(const std::string &value) const;
	zmod_event_f *event() const { return event_; }
	// Subroutine bits the description restricts a member to; 0 when unrestricted.
	unsigned Restriction(const std::string &member) const;
	// Table members in table order.
	std::vector<std::string> Members() const;

private:
	struct Entry {
		std::string member;
		void *fn;
		unsigned restrict_mask;
	};
	Module() = default;
	std::string name_;
	void *handle_ = nullptr;
	const struct zmod_data *data_ = nullptr;
	zmod_event_f *event_ = nullptr;
	std::vector<Entry> entries_;
	std::vector<std::pair<std::string, ZCL_ENUM>> enums_;
};

// An observatory receiver (OBSTRY_GetOrCreate) while it lives: what it was made with,
// the references held on it and every duration it recorded, in order.
struct Observatory {
	std::string kind;
	std::string machine;  // "simple_duration"
	std::string labels;   // "" for none
	unsigned long flags;  // the first caller's
	int refs;
	std::vector<double> durations;
	std::vector<uint64_t> events;   // each OBSTRY_UpdateEvent's count
	std::vector<uint64_t> amounts;  // each OBSTRY_UpdateAmount's amount
};
std::optional<Observatory> FindObservatory(const std::string &name);
int LiveObservatories();
// Gives the counter `counter` a host observer of `type` reading `value` (its average
// too), or changes the one it has; ClearCounterObservers() removes them all.
void SetCounterObserver(const std::string &counter, const std::string &type, double value);
void ClearCounterObservers();

// A plain host backend as a director record (name "backend", `priv` its `struct
// backend`): no resolve, a `healthy` that answers what the test set and counts its
// calls (from any thread).
class Backend {
public:
	explicit Backend(const std::string &zcl_name, bool healthy = true, double changed = 0);
	~Backend();
	Backend(const Backend &) = delete;
	Backend &operator=(const Backend &) = delete;
	const struct director *dir() const;
	// The health bit and the time of its last change (what `*changed` is raised to).
	void SetHealth(bool healthy, double changed);
	// Gives the backend record an address record as the host fills it for a configured
	// backend: the address texts and port ("" for none: NULL in the record), a Unix-socket
	// path ("" for a network backend) and the TLS flags (ZRT_BACKEND_SSL...).
	void SetEndpoint(const std::string &ipv4, const std::string &ipv6, const std::string &port,
			 const std::string &path = "", unsigned sslflags = 0);
	int HealthyCalls() const;
	void ResetCalls();

	struct State;

private:
	std::unique_ptr<State> state_;
};

// A load-balancing director record over `members` (backends or other directors, which
// must outlive it): `healthy` when any member is (with a fetch, asking each; `*changed`
// raised over them), `resolve` to the first healthy member in list order, none when no
// member is healthy.
class LoadBalancer {
public:
	LoadBalancer(const std::string &zcl_name, std::vector<const struct director *> members);
	~LoadBalancer();
	LoadBalancer(const LoadBalancer &) = delete;
	LoadBalancer &operator=(const LoadBalancer &) = delete;
	const struct director *dir() const;

	struct State;

private:
	std::unique_ptr<State> state_;
};

class Headers;

// A cached object: flags, attributes, a head and a body, lifetimes and an optional busy
// state. References, mappings and busy-state references are counted so a test can
// check that a module gave every one back. The object must outlive every task it is
// attached to.
class Object {
public:
	Object();
	~Object();
	Object(const Object &) = delete;
	Object &operator=(const Object &) = delete;

	struct objcore *oc() const { return oc_; }
	void SetFlag(enum obj_flags flag, bool on);
	// OC_F_* bits of oc()->flags, under the head's lock.
	void SetCoreFlag(unsigned flag, bool on);
	// Stores a copy of `len` bytes as the attribute.
	void SetAttr(enum obj_attr attr, const void *data, size_t len);
	// The same copy, placed `misalign` (below 16) bytes past a 16-byte boundary: the host
	// maps attributes wherever they lie, so a holder may meet one at an odd address.
	void SetAttrAt(enum obj_attr attr, const void *data, size_t len, size_t misalign);
	// Stores exactly this address and length (a damaged object may hold no bytes).
	void SetAttrRaw(enum obj_attr attr, const void *ptr, ssize_t len);
	void RemoveAttr(enum obj_attr attr);
	std::optional<std::string> Attr(enum obj_attr attr) const;
	// Stores the packed head OA_HEADERS from a status line and "Name: value" lines.
	void SetHead(unsigned status, const std::string &reason,
		     const std::vector<std::string> &lines, const std::string &proto = "HTTP/1.1");
	void SetHead(unsigned status, const std::string &reason, const Headers &headers,
		     const std::string &proto = "HTTP/1.1");
	// The stored body, handed to ObjIterate in these pieces; with `read_error`,
	// ObjIterate fails after the pieces.
	void SetBody(const std::vector<std::string> &pieces, bool read_error = false);
	// The length ObjGetLen reports from now on instead of the body's, as a damaged
	// object may (negative, or not what the pieces add up to).
	void SetLength(ssize_t len);
	// Lifetimes, as the host keeps them (timer_when follows: origin + ttl + grace + keep).
	void SetLifetimes(double t_origin, float ttl, float grace, float keep);
	void SetHits(int64_t hits);
	void SetLastLRU(double when);
	// The storage backend the object is kept in (nullptr: none).
	void SetStorage(const struct stevedore *stv);
	// Starts a busy state at BOS_REQ_DONE (the object is being fetched).
	void StartBusy();
	// Moves the busy state (from any thread) and wakes those waiting on it; at
	// BOS_FINISHED or BOS_FAILED the object becomes complete once no busy-state
	// reference is held.
	void SetBusyState(enum boc_state_e state);
	// Every attribute moves to a new 8-byte aligned address, flags kept, as a host
	// reloading the object would. No reference or mapping may be held.
	void Restart();

	// Handles mapped and not yet released.
	int AuxRefs() const;
	// Handles ever mapped.
	int AuxTaken() const;
	// Attribute references held and ever taken.
	int AttrRefs() const;
	int AttrRefsTaken() const;
	// Object references (HSH_Ref) held; busy-state references held.
	int ObjectRefs() const;
	int BocRefs() const;
	// Every EXP_Rearm call, in order.
	struct Rearm {
		double now, ttl, grace, keep;
	};
	std::vector<Rearm> Rearms() const;
	bool abandoned() const;

	struct State;

private:
	struct objcore *oc_;
	State *state_;
};

// The secondary-key index (ZPI_QTAG_*, QTAG_*, include/host/qtag.h), process-wide.
// A key added during a fetch lands on the fetch's object (busyobj->fetch_objcore).
struct QtagSeen {
	std::string key;                // the key's bytes
	bool text;                      // given as text (not as a BLOB)
	bool hashed;                    // through ZPI_QTAG_AddHashedKey
	std::optional<std::string> ns;  // the namespace, none for NULL or a blob without bytes
	const struct objcore *oc;       // the object being fetched
};
struct QtagPurge {
	std::string key;  // "" for an expression
	bool text;
	std::optional<std::string> ns;
	std::string expr;           // an expression's structure, "" for a key purge
	uint64_t ttl, grace, keep;  // bit patterns of the doubles passed
	long count;                 // objects purged
};
// Forgets every object's keys, the records below and the switches.
void QtagReset();
// Stores the hash of text key `key` in namespace `ns` ("" for none) on the object.
void QtagTag(const Object &object, const std::string &key, const std::string &ns = "");
// Takes an object with keys off (or back onto) the eviction list, as Stat counts it.
void QtagSetOffLru(const Object &object, bool off);
// The hash of a text key as 32 lower-case hexadecimal digits.
std::string QtagHex(const std::string &key, const std::string &ns = "");
// Every key added, and every purge (by key or expression), in order.
std::vector<QtagSeen> QtagSeenKeys();
std::vector<QtagPurge> QtagPurges();
// QTAG_ExprPurgeFailed calls; ZPI_QTAG_Stat gatherings.
int QtagExprFailures();
int QtagStatCalls();
// While on, additions are only counted (QtagCounted), nothing stored: for benchmarks.
void QtagCountOnly(bool on);
uint64_t QtagCounted();
// The n-th addition from now fails the task ("qtag: the object's key list is full");
// 0 never.
void QtagFailAdd(int nth);

// Attribute writes (ObjSetAttr, ObjSetAuxAttr) of every object, process-wide: never
// refused (0), always (kRefuseAlways), or only the n-th call from now (n > 0).
constexpr int kRefuseAlways = -1;
void RefuseAttrWrites(int nth);

// The host's secret that crypto_util_get_secret hands out, process-wide: these bytes
// (held by the host until replaced), or none (nullopt, the default).
void SetCryptoSecret(const std::optional<std::string> &secret);
// With true, crypto_util_set_zfp_cb and crypto_util_set_zdp_cb refuse (nonzero), as a
// host out of room for the hook would.
void RefuseCryptoHooks(bool refuse);
// corpix_util_set_zfp_cb refuses (nonzero) while set.
void RefuseCorpixHooks(bool refuse);

// Backends made for modules (ZRT_new_backend), from any thread. Every accepted
// description is kept, oldest first, with its texts and socket addresses ("addr:port",
// "" for none) copied; every creation, refusal, deletion and free is an event, with
// its ZTIM_mono time. A deleted backend is freed once every task alive at the deletion
// has ended (at once when none was).
struct MadeBackend {
	std::string zcl_name, ipv4_addr, ipv6_addr, hosthdr, certificate;
	std::string ipv4_suckaddr, ipv6_suckaddr;
	double connect_timeout, first_byte_timeout, between_bytes_timeout, last_byte_timeout;
	double backend_wait_timeout;
	unsigned max_connections, proxy_header, sslflags, backend_wait_limit;
	int dscp;
	std::string probe_url;  // the probe's URL, "(request)" for a request text, "" for none
	struct zcl *zcl;        // the program of the context it was made through
	uint64_t cluster = 0;   // the counter cluster's serial (ZRT_new_backend_clustered), or 0
};
struct BackendEvent {
	enum Kind { kCreated, kRefused, kDeleted, kFreed } kind;
	std::string zcl_name;
	double when;
};
std::vector<MadeBackend> MadeBackends();
std::vector<BackendEvent> BackendEvents();
void ClearBackendRecords();
// Backends made and not yet freed.
int LiveMadeBackends();
// ZRT_new_backend refuses: never (0), always (kRefuseAlways), or only the n-th call from
// now (n > 0); shaped as RefuseAttrWrites.
void RefuseBackends(int nth);
// Counter clusters (ZRT_ZSM_Cluster_New/Destroy, ZRT_new_backend_clustered): the bytes a
// backend's counters need (ZRT_backend_zsm_need; 400 by default, 1 to 16384), clusters
// made ever and not yet destroyed. A clustered backend takes `need` bytes of its cluster
// until it is freed; one that finds no room, or a cluster destroyed with backends left
// in it, ends the process.
void SetBackendZsmNeed(unsigned need);
int ZsmClustersMade();
int LiveZsmClusters();

// Every backend record (Backend's and those ZRT_new_backend makes) has its own
// connection pool (`struct backend` `pool`), freed with the record.
// Health-probe changes (ZBP_Remove, ZBP_Insert), in order: the backend's name, the probe
// inserted and the pool it is sent over (NULL for a removal). ZBP_Insert sets the
// record's `probe`, ZBP_Remove clears it.
struct ProbeChange {
	enum Kind { kRemove, kInsert } kind;
	std::string backend;
	const struct zrt_backend_probe *probe;
	const struct conn_pool *pool;
};
std::vector<ProbeChange> ProbeChanges();
void ClearProbeChanges();
// A program's probe-proxy state (ZPP_*): the pool its probes use (NULL: not proxied) and
// its token; nothing once ZPP_fini dropped it (or before anything was set).
struct ProbeProxyState {
	const struct conn_pool *pool;
	std::optional<std::string> token;
};
std::optional<ProbeProxyState> ProbeProxyOf(const struct zcl *zcl);
// Names of the programs whose state ZPP_fini dropped, in order (a slot freed at
// program end calls it after the program's other state is gone).
std::vector<std::string> ProbeProxyFinis();

// The host's listen sockets (`heritage`), in configured order: a name, an address
// ("192.0.2.1:80", "[2001:db8::1]:80"; a path for a Unix-domain socket), with TLS or
// not, and the transport's name. Set before tasks read them; replaces earlier ones.
struct ListenSocket {
	std::string name;
	std::string address;
	bool uds = false;
	bool tls = false;
	std::string transport = "HTTP/1";
};
void SetListenSockets(const std::vector<ListenSocket> &socks);

// An access control list as a program declares one (ZRT_acl_match): entries
// "address[/prefix]", "!" in front for one that refuses; the first entry that covers an
// address decides, none covering it refuses. A bad entry ends the process.
class Acl {
public:
	Acl(const std::string &name, const std::vector<std::string> &entries);
	~Acl();
	Acl(const Acl &) = delete;
	Acl &operator=(const Acl &) = delete;
	ZCL_ACL acl() { return &acl_; }
	// What ZRT_acl_match answers; counted.
	bool Match(ZCL_IP ip) const;
	// ZRT_acl_match calls, from any thread.
	int Matches() const { return matches_.load(); }

private:
	struct Entry {
		bool refuse;
		int family;
		unsigned char addr[16];
		unsigned prefix;
	};
	struct zrt_acl acl_;
	std::string name_;
	std::vector<Entry> entries_;
	mutable std::atomic<int> matches_{0};
};

// A configured storage backend while it lives, in the order made (STV__iter).
class Storage {
public:
	Storage(const std::string &name, const std::string &zcl_name);
	~Storage();
	Storage(const Storage &) = delete;
	Storage &operator=(const Storage &) = delete;
	const struct stevedore *stv() const { return &stv_; }
	struct stevedore *mutable_stv() { return &stv_; }
	// The engine's object methods (stevedore.methods), nullptr by default.
	void SetMethods(const struct obj_methods *methods);

private:
	std::string name_, zcl_name_;
	struct stevedore stv_;
};

// Header set of a task: the public `struct http` over slots whose texts the set keeps
// for its whole life (removed lines stay readable).
class Headers {
public:
	static constexpr unsigned kDefaultCapacity = 64;
	// `tag` is the set's header-line tag (SLT_ReqHeader, ...): the set logs slot n under
	// tag - HTTP_HDR_FIRST + n.
	explicit Headers(struct ws *ws, enum zsl_tag_e tag, struct zsl_log *log);
	~Headers();
	Headers(const Headers &) = delete;
	Headers &operator=(const Headers &) = delete;
	struct http *http() const { return hp_; }
	// A header line "Name: value" (it must hold a colon), as received: not logged. A full
	// set drops it and marks the workspace overflowed.
	void Add(const std::string &line);
	// Any bytes as one line, as received (a line without a colon, say).
	void AddRaw(const std::string &bytes);
	// The first line as received: a status line "HTTP/1.1 200 OK" fills slots 2 to 4 and
	// `status`, a request line "GET /url HTTP/1.1" slots 0 to 2.
	void SetFirstLine(const std::string &line);
	// Room for `slots` slots (first line included); at least HTTP_HDR_FIRST and `nhd`.
	void SetCapacity(unsigned slots);
	// The first value of `name` (without colon), if present.
	std::optional<std::string> Get(const std::string &name) const;
	// The header lines (slots from HTTP_HDR_FIRST).
	std::vector<std::string> Lines() const;
	// Every slot in use, "" for an unset one.
	std::vector<std::string> Slots() const;
	// Takes copies of `other`'s slot texts and its status, growing to hold them.
	void CopyFrom(const Headers &other);

private:
	const char *Keep(const std::string &text);
	struct State;
	std::unique_ptr<State> state_;
	struct http *hp_;
};

// Regular expressions compile for the JIT unless a test turns it off (the interpreter
// also honours the recursion limit); applies to expressions compiled afterwards.
void SetRegexJit(bool on);

class Program;
class Task;

// The storage governor's overload answer (GOV_Overloaded), off until set.
void SetGovOverloaded(bool on);

// A DUX3 storage backend while it lives: a Storage named "dux" whose private record
// (dux_stv_priv) holds `env` (not owned), which libdux built (dux_config_string,
// dux_env_new); DUX_is_dux() answers 1 while one lives. libdux must be loaded
// RTLD_GLOBAL first (its dux_store_match counts the stores a selection matches).
// Place() records where a DUX3 object lies (dux_store_id, dux_book_id).
class DuxStorage {
public:
	DuxStorage(const std::string &zcl_name, struct dux_env *env);
	~DuxStorage();
	DuxStorage(const DuxStorage &) = delete;
	DuxStorage &operator=(const DuxStorage &) = delete;
	const struct stevedore *stv() const { return storage_.stv(); }
	static void Place(const Object &object, const std::string &store, const std::string &book);

private:
	Storage storage_;
	struct dux_stv_priv priv_;
};
// The fetch's DUX3 selection record (get_dux_select_priv), nullptr until made.
struct zmod_priv *DuxSelection(Task &task);

// DUX4 configured while this lives (dux4_sc set): the category tree of a configuration
// read by libdux4, and where persisted objects lie (dux4_store_fullid,
// dux4_book_fullid; an object needs a storage whose methods are
// DUX4_methods_persisted). One at a time.
class Dux4Storage {
public:
	explicit Dux4Storage(const struct dux4l_conf_env *env);
	~Dux4Storage();
	Dux4Storage(const Dux4Storage &) = delete;
	Dux4Storage &operator=(const Dux4Storage &) = delete;
	void Place(const Object &object, const std::string &store, const std::string &book);

private:
	struct dux4_storage_ctx *ctx_;
};
// The fetch's DUX4 selection record (dux4_zmod_get_priv), nullptr until made.
struct dux4_zmod_priv *Dux4Selection(Task &task);
// The corpix registration of a task's fetch: a hook registered and enabled; the body
// held back while it is fetched (corpix_util_set_dont_stream).
bool CorpixEnabled(Task &task);
bool CorpixDontStream(Task &task);

// The accounting service (ACCG_*): how often programs started and stopped it, the
// namespaces declared (max_keys; none when not declared since ResetAccounting), and the
// keys an accounting state holds, in the order added.
struct AccgCounts {
	int init = 0, fini = 0;
};
AccgCounts AccountingCounts();
void ResetAccounting();
std::optional<long> AccountingNamespace(const std::string &name);
std::vector<std::string> AccountingKeys(const struct accg_req *state);

// A TLS connection made in memory: a client and a server handshake over a BIO pair,
// with keys and certificates made for it, so the server side is what the host holds for
// a client's TLS connection (ZTLS_tls_ctx in a client task) and the client side what it
// holds for a fetch over TLS (ZTLS_tls_ctx in a backend task, Fetch::SetTls). The client
// offers what the options say.
class TlsSession {
public:
	enum class Key { kP256, kRsa2048, kEd25519 };
	// The client's certificate: none, one issued by the session's test CA (which the
	// server trusts), or one signed by its own key.
	enum class ClientCert { kNone, kFromCa, kSelfSigned };
	struct Options {
		// The client's TLS 1.2 cipher list (OpenSSL's syntax); "" keeps the default.
		std::string cipher_list;
		// The client's TLS 1.3 suites; "" keeps the default.
		std::string ciphersuites;
		// Highest and lowest protocol version both sides allow (TLS1_2_VERSION, ...);
		// 0 keeps the library's bound.
		int max_version = 0;
		int min_version = 0;
		// The name the client asks for (SNI); "" sends none.
		std::string server_name;
		// The server's key; its certificate is self-signed for "zt-test-server".
		Key server_key = Key::kP256;
		// Whether the server asks for a client certificate (it verifies it against the
		// test CA and keeps the result, but completes the handshake either way), and the
		// certificate the client has, for `client_cn`.
		bool ask_client_cert = false;
		ClientCert client_cert = ClientCert::kNone;
		Key client_key = Key::kP256;
		std::string client_cn = "zt-test-client";
		// ALPN: the protocols the client offers and those the server accepts (the
		// server takes the first of its own the client offered); empty: none.
		std::vector<std::string> client_alpn, server_alpn;
		// SSL_OP_ENABLE_KTLS on both ends.
		bool ktls = false;
	};
	TlsSession();
	explicit TlsSession(const Options &options);
	~TlsSession();
	TlsSession(const TlsSession &) = delete;
	TlsSession &operator=(const TlsSession &) = delete;
	// True once the handshake completed; otherwise error() holds OpenSSL's reasons.
	bool ok() const { return ok_; }
	const std::string &error() const { return error_; }
	// The two ends (OpenSSL SSL *), alive as long as this object.
	struct ssl_st *server() const { return server_; }
	struct ssl_st *client() const { return client_; }
	// The server end's BIO answers BIO_CTRL_GET_KTLS_SEND and _RECV with these (0, no
	// kernel TLS, until set); everything else passes to the BIO pair.
	void SetKtlsAnswers(long send, long recv);
	// Takes the server end's write or read BIO away (SSL_get_wbio / _rbio then NULL).
	void DropServerBio(bool write);

	struct KtlsAnswers {
		long send = 0, recv = 0;
	};

private:
	struct ssl_ctx_st *server_ctx_ = nullptr, *client_ctx_ = nullptr;
	struct ssl_st *server_ = nullptr, *client_ = nullptr;
	KtlsAnswers ktls_;
	std::vector<std::string> server_alpn_;
	bool ok_ = false;
	std::string error_;
};

// One task running ZCL code in one subroutine. Its end (End() or destruction) runs the
// free callbacks of its private slots.
class Task {
public:
	static constexpr unsigned kDefaultWorkspace = 64 * 1024;
	explicit Task(unsigned method, unsigned ws_size = kDefaultWorkspace,
		      Program *program = nullptr);
	~Task();
	Task(const Task &) = delete;
	Task &operator=(const Task &) = delete;

	ZRT_CTX ctx() const;
	// Changes the running subroutine (e.g. recv, then deliver); the header sets follow.
	// zcl_synth and zcl_backend_error tasks carry the synthetic body (a zsb) in
	// ctx()->specific, one per task kept across method changes; other methods have none.
	void SetMethod(unsigned method);
	// The synthetic body's bytes so far ("" when the task never ran a synthetic method).
	std::string SynthBody() const;
	// The task's current time (ctx()->now), seconds since the epoch; a new task takes the
	// wall clock's whole seconds.
	void SetNow(double now);
	// With false, the task runs without a transaction log (ctx()->zsl NULL), as the host's
	// zcl_init and zcl_fini tasks do: what a module logs then must go elsewhere (ZSL, the
	// global log). True gives the log back; records written before stay in log().
	void SetTransactionLog(bool on);

	Headers &req() { return *req_hdr_; }
	Headers &resp() { return *resp_hdr_; }
	Headers &bereq() { return *bereq_hdr_; }
	Headers &beresp() { return *beresp_hdr_; }
	// The heads as received (req->http0, busyobj->bereq0), empty until Received().
	Headers &req0() { return *req0_hdr_; }
	Headers &bereq0() { return *bereq0_hdr_; }
	// The heads have arrived: copies the request head into http0 and the backend
	// request into bereq0 (HTTP_Copy).
	void Received();
	struct req *request();
	// The task's fetch (a backend task's), worker and session (a client task's).
	struct busyobj *busyobj();
	struct worker *worker();
	struct sess *session();

	// The client request body, delivered in these pieces, and its state.
	void SetBody(const std::vector<std::string> &pieces,
		     enum req_body_state_e state = REQ_BODY_CACHED);
	// Makes ZRB_Iterate report a read error after delivering the pieces.
	void SetBodyReadError(bool on);
	// The object being delivered (client tasks).
	void SetObject(Object *object);
	// The same, holding an attribute reference in req->oc_oaref until the task ends.
	void AttachObject(Object *object);
	// The task's client and server addresses (ZRT_r_client_ip, ZRT_r_server_ip): the task
	// keeps copies; NULL (the default) leaves it without one. A fetch made for a client
	// task starts with the client's.
	void SetClientIp(ZCL_IP ip);
	void SetServerIp(ZCL_IP ip);
	// With false, client subroutines run without a session (ctx()->sp NULL), as a host
	// task that serves no client connection does; true gives it back. Applies at once
	// and to every later SetMethod.
	void SetSession(bool on);
	// The server's host name (ZRT_r_server_hostname), "zt-test-server" by default.
	void SetServerHostname(const std::string &name);
	// The client connection's TLS session (ZTLS_tls_ctx: its server end) and JA3 text
	// (ZTLS_ja3); nullptr (the default) for none. The session must outlive the task.
	// A Fetch's SetTls hands its backend connection: the session's client end.
	void SetTls(const TlsSession *session);
	void SetJa3(const char *ja3);

	bool failed() const;
	const std::vector<std::string> &failures() const;
	const std::vector<LogRecord> &log() const;
	std::vector<std::string> LogTexts(enum zsl_tag_e tag) const;

	// ZRT_priv_task(ctx(), key).
	struct zmod_priv *Slot(const void *key);
	// Slots made so far.
	size_t SlotCount() const;

	struct ws *ws() const;
	unsigned WsFree() const;
	// Allocates workspace until only `left` bytes are free.
	void WsLeave(unsigned left);
	// The worker's thread workspace (worker()->aws, kThreadWorkspace bytes): AwsLeave
	// empties it, then allocates until only `left` bytes are free.
	static constexpr unsigned kThreadWorkspace = 4096;
	void AwsLeave(unsigned left);
	unsigned AwsFree() const;

	// What a delivery gave the client, and how it went.
	struct Delivery {
		int retval;                // the chain's: nonzero when the delivery failed
		std::string body;          // the bytes the client received (when recorded)
		long long received;        // how many bytes the client received
		std::vector<int> actions;  // each ZDP_bytes call's action that reached the client
		std::vector<std::string> processors;  // names of the processors pushed, in order
	};
	// Delivers the attached object (SetObject) as the host does: resp_len is the body's
	// length (ObjGetLen), the delivery hooks registered on the request run once, then
	// the body goes through the pushed processors in its stored pieces (the last as
	// ZDP_LAST) into a recording client, and every processor's fini runs. A client
	// told `fail_after` fails (-1) every call once it received more than that many bytes;
	// one told not to `record` only counts them (for benchmarks: no copies).
	Delivery Deliver(long long fail_after = -1, bool record = true);

	// Runs the free callbacks of every slot (once) and ends the task.
	void End();
	bool ended() const;

	struct Core;

protected:
	std::unique_ptr<Core> core_;

private:
	std::unique_ptr<Headers> req_hdr_, resp_hdr_, bereq_hdr_, beresp_hdr_;
	std::unique_ptr<Headers> req0_hdr_, bereq0_hdr_;
};

// A backend task: its own fetch record (busyobj), workspace, log, worker and backend
// heads, running a backend subroutine. Made for a client task, the fetch starts from
// its request (heads, digest, body) and program; made alone, it runs on its own.
class Fetch : public Task {
public:
	explicit Fetch(unsigned method = ZCL_MET_BACKEND_FETCH, Task *client = nullptr,
		       unsigned ws_size = kDefaultWorkspace, Program *program = nullptr);
	Task *client() const { return client_; }
	// The fetch's backend connection over TLS (ZTLS_tls_ctx: the session's client end,
	// the proxy being the client); nullptr for none.
	void SetTls(const TlsSession *session);
	// The object being fetched (busyobj->fetch_objcore) and the stale copy
	// (stale_oc, with an attribute reference in stale_oaref until the task ends).
	void SetFetched(Object *object);
	void SetStale(Object *object);
	// Every RFC2616_Ttl call on this fetch, in order: its time and where it wrote.
	struct TtlCall {
		double now;
		double *t_origin;
		float *ttl, *grace, *keep;
	};
	std::vector<TtlCall> TtlCalls() const;
	// The fetch's storage counters (busyobj->storage_stats).
	const struct ZSC_stv &StorageStats() const;

	// What a fetch through the processor chain gave storage, and how it went.
	struct FetchRun {
		int status;                           // ZFP_END, or ZFP_ERROR when the fetch failed
		std::string body;                     // the bytes the chain passed on
		size_t received = 0;                  // their count (also when not recorded)
		std::vector<std::string> errors;      // ZFP_Error texts, in order
		std::vector<std::string> processors;  // names of the processors pushed, in order
	};
	// Fetches as the host does, into the object set with SetFetched: the fetch hooks
	// registered on the fetch run once, each processor's init runs in push order, then
	// the chain is pulled `pull` bytes at a time until it ends, and every fini runs. The
	// backend body answers each pull with at most the rest of its current piece, the
	// last bytes with ZFP_END, or, with `error`, ZFP_ERROR once the pieces are out.
	// Told not to `record` (benchmarks), the run only counts the bytes (`received`).
	FetchRun RunFetch(const std::vector<std::string> &pieces, size_t pull = 16384,
			  bool error = false, bool record = true);

	// The brotli settings given to this fetch (zbr_util_*).
	struct BrotliFetch {
		const struct zbr_params *params = nullptr;  // the copy on the workspace, or NULL
		int do_br = 0, do_unbr = 0;
		std::vector<std::string> calls;  // "set_params", "set_do_br", "set_do_unbr"
	};
	const BrotliFetch &Brotli() const;

	// A synthetic backend, driven as the host drives it. GetHdrs makes the fetch's chain
	// (busyobj->zfc, empty and not yet pulled, with no scripted body below it) and returns
	// dir->gethdrs(dir, wrk, busyobj()): the backend writes the head into beresp() and
	// pushes the processor that makes its body. PullBody then runs the fetch hooks and
	// inits and pulls the chain `pull` bytes at a time until it answers ZFP_END or
	// ZFP_ERROR, then runs every fini; it pulls nothing (ZFP_END, no bytes) when the
	// backend set no connection (busyobj->htc) or announced no body (BS_NONE). Told not
	// to `record` (benchmarks), it only counts the bytes (`received`).
	// FinishBackend drops the chain and calls dir->finish, as the host does once the fetch
	// is over (also after a failed GetHdrs, without PullBody). SetFetched is not needed.
	int GetHdrs(const struct director *dir);
	FetchRun PullBody(size_t pull = 16384, bool record = true);
	void FinishBackend(const struct director *dir);

	// As the host fetches through `dir`: busyobj->director_req = dir, then each
	// director that offers `resolve` is resolved in turn (a load balancer may resolve to
	// another one); returns the director reached, which offers no `resolve`, or NULL
	// when one resolved to none.
	const struct director *Resolve(const struct director *dir);
	// Bit 0 of dir->healthy(dir, busyobj(), changed).
	bool Healthy(const struct director *dir, double *changed = nullptr);
	// As the host records a fetch's duration: the `fetch_duration` of the fetch's
	// `stats_director` at `now`; false (nothing called) when it has none.
	bool FetchDuration(double now, enum be_fetch_stat_type_e type);

private:
	Task *client_;
};

// A ZCL program importing modules: per-program and per-call-site slots and the
// lifecycle events LOAD, WARM, COLD and DISCARD.
class Program {
public:
	Program();
	// A program named `name` (ZCL_Name); Program() is named "boot".
	explicit Program(const std::string &name);
	// Cools and discards a program still loaded, then frees its slots.
	~Program();
	Program(const Program &) = delete;
	Program &operator=(const Program &) = delete;

	void Import(const Module &module);
	// Declares a director of the program (a Backend's, a LoadBalancer's, a module's
	// object): ZPI_LookupDirector finds it by its zcl_name, as it finds the backends made
	// through the program's contexts. It must outlive the program or its lookups.
	void AddDirector(const struct director *dir);
	// Also sends every event to `fn`, as an imported module's event function would get
	// it (after the modules, DISCARD before them): a test forwards events to a library.
	void Listen(std::function<int(enum zcl_event_e)> fn)
	{
		listeners_.push_back(std::move(fn));
	}
	// Construction of the program's objects: Load() runs each `construct` after LOAD, in
	// order, in one zcl_init task on cli_thread, whose ctx->msg collects the failures; the
	// first constructor that fails its task stops construction and fails Load() (-1,
	// load_error() the text). The `destruct` of every constructor that ran is run, in
	// reverse order, before DISCARD (also of a program that failed to load).
	void Init(std::function<void(ZRT_CTX)> construct, std::function<void()> destruct = {});
	// A copy of `text` that lives as long as the program (an object's ZCL name).
	const char *Name(const std::string &text);
	const std::string &load_error() const { return load_error_; }
	// Each sends the event to every imported module with an event function, in import
	// order (DISCARD in reverse order); returns the first nonzero result, else 0.
	int Load();
	int Warm();
	int Cold();
	int Discard();
	bool warm() const { return warm_; }

	// The module's per-program slot (its PRIV_ZCL argument).
	struct zmod_priv *ModuleSlot(const Module &module);
	// The per-call-site slot of call site `site` (a PRIV_CALL argument).
	struct zmod_priv *CallSlot(int site);
	// Failures recorded by event functions.
	const std::vector<std::string> &failures() const { return failures_; }
	const std::vector<LogRecord> &log() const { return log_; }
	struct zcl *zcl() const { return zcl_; }
	// References taken with ZRT_ref_zcl and not yet released, and ever taken.
	int ZclRefs() const { return zclrefs_.load(); }
	int ZclRefsTaken() const { return zclrefs_taken_.load(); }
	// Called by the host services.
	void AddZclRef(int delta);
	const std::string &name() const { return name_; }
	// The folders the program's files are searched in (zcl_path), ':' between them; "" by
	// default.
	void SetPath(const std::string &path);

	// The program's brotli defaults (zbr_ctx_*): the host's until a module sets them.
	struct BrotliProgram {
		struct zbr_params params = {ZBR_PARAMS_MAGIC, 32768, ZBR_MODE_GENERIC, 6, 22, 0};
		int enable = 0, transcode = 0;
		enum zbr_ae_e encoding = ZBR_AE_BOTH;
		double br_q = 1, gzip_q = 1;
		// "set_params", "get_params", "get_br_q", "get_gzip_q", in order.
		std::vector<std::string> calls;
	};
	const BrotliProgram &Brotli() const { return brotli_; }
	BrotliProgram &BrotliRecord() { return brotli_; }  // for the host services

private:
	int Send(enum zcl_event_e event);
	struct Import_ {
		const Module *module;
		std::unique_ptr<struct zmod_priv> slot;
	};
	std::vector<Import_> imports_;
	std::vector<std::pair<int, std::unique_ptr<struct zmod_priv>>> calls_;
	std::vector<std::string> failures_;
	std::vector<LogRecord> log_;
	struct zcl *zcl_;
	struct Object_ {
		std::function<void(ZRT_CTX)> construct;
		std::function<void()> destruct;
	};
	void Construct(int *result);
	void Destruct();
	std::vector<Object_> objects_;
	size_t constructed_ = 0;
	std::string load_error_;
	std::list<std::string> names_;
	std::string name_;
	std::string path_;
	bool loaded_ = false, warm_ = false, discarded_ = false;
	std::atomic<int> zclrefs_{0}, zclrefs_taken_{0};
	std::vector<std::function<int(enum zcl_event_e)>> listeners_;
	BrotliProgram brotli_;
};

}  // namespace zt::host
#include "request_engine.h"
