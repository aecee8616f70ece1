// Stand-in for the host's statistics library: one instance per process, whose counters
// a test supplies (usually the test host's counter segments, see host_source.cc).
#include <fnmatch.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "zeltrop/zas.h"
#include "zeltrop/zsb.h"
#include "zeltropapi_test.h"

// Each handle type has its own tag, checked on entry to catch a handle of the wrong type.
#define ZSM_MAGIC 0x6E2D1A01u
#define ZSC_MAGIC 0x6E2D1A02u
#define ZSCF_JSON_MAGIC 0x6E2D1A03u

struct zsm {
	unsigned magic;
	std::string workdir;
	std::string error;
	bool attached;
};

struct zsc {
	unsigned magic;
	std::vector<std::string> filters;
};

struct zscf_json {
	unsigned magic;
	struct zsb *zsb;
	unsigned written;
};

namespace {

// Guards the four instance variables below; the atomics after them are read and set without it.
std::mutex instance_mtx;
std::string instance_dir;
bool have_instance = false;
ZTAPI_source_f *instance_source = nullptr;
void *instance_priv = nullptr;
std::atomic<bool> fail_attach{false};
std::atomic<int> stop_after{0};
std::atomic<int> live_handles{0};

// State of one ZSC_Iter call, handed to Visit through the source's opaque emit_priv pointer.
struct Walk {
	struct zsc *zsc;
	ZSC_iter_f *func;
	void *priv;
	int seen;
	int result;
};

// Stands between the source and the reader's callback: applies the filters, then the stop limit,
// then passes the point on.
int Visit(void *priv, const struct ZSC_point *pt)
{
	auto *w = static_cast<Walk *>(priv);
	// A result once nonzero sticks, so a source that keeps emitting after a stop cannot reach the
	// callback again.
	if (w->result != 0)
		return w->result;
	// Filters are shell patterns joined by "or": with "a.*" and "b.*", the name "b.x" is taken. No
	// filters means every counter passes. Without FNM_PATHNAME, "*" also matches a slash.
	if (!w->zsc->filters.empty()) {
		bool taken = false;
		for (const std::string &f : w->zsc->filters)
			taken = taken || fnmatch(f.c_str(), pt->name, 0) == 0;
		if (!taken)
			return 0;
	}
	// Only counters that passed the filters count towards the limit. With a limit of 2, two reach
	// the callback and the third one fails the walk; a walk with just two matches ends normally.
	const int limit = stop_after.load();
	if (limit > 0 && w->seen >= limit) {
		errno = EIO;
		w->result = -1;
		return w->result;
	}
	w->seen++;
	w->result = w->func(w->priv, pt);
	return w->result;
}

void JsonString(struct zsb *zsb, const char *s)
{
	ZSB_putc(zsb, '"');
	for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; p++) {
		switch (*p) {
		case '"': ZSB_cat(zsb, "\\\""); break;
		case '\\': ZSB_cat(zsb, "\\\\"); break;
		case '\n': ZSB_cat(zsb, "\\n"); break;
		case '\t': ZSB_cat(zsb, "\\t"); break;
		case '\r': ZSB_cat(zsb, "\\r"); break;
		default:
			if (*p < 0x20)
				ZSB_printf(zsb, "\\u%04x", *p);
			else
				ZSB_putc(zsb, static_cast<char>(*p));
		}
	}
	ZSB_putc(zsb, '"');
}

}  // namespace

extern "C" {

void ZTAPI_SetInstance(const char *workdir, ZTAPI_source_f *source, void *source_priv)
{
	std::lock_guard<std::mutex> g(instance_mtx);
	have_instance = workdir != nullptr;
	instance_dir = workdir != nullptr ? workdir : "";
	instance_source = source;
	instance_priv = source_priv;
}

void ZTAPI_FailAttach(int on)
{
	fail_attach = on != 0;
}

void ZTAPI_StopIterationAfter(int n)
{
	stop_after = n;
}

int ZTAPI_LiveHandles(void)
{
	return live_handles.load();
}

struct zsm *ZSM_New(void)
{
	struct zsm *handle = new struct zsm;
	handle->magic = ZSM_MAGIC;
	handle->attached = false;
	live_handles++;
	return handle;
}

// Returns 1 when the option is taken and -1 with an error text otherwise. A repeated 'n' replaces
// the earlier directory.
int ZSM_Arg(struct zsm *zsm, char opt, const char *arg)
{
	ZAS_check_obj(zsm, ZSM_MAGIC);
	if (opt != 'n' || arg == nullptr) {
		zsm->error = "Unknown option";
		return -1;
	}
	zsm->workdir = arg;
	return 1;
}

int ZSM_Attach(struct zsm *zsm, int timeout)
{
	ZAS_check_obj(zsm, ZSM_MAGIC);
	(void)timeout;
	std::lock_guard<std::mutex> g(instance_mtx);
	// The directories must match character for character; no path is normalised, so "/tmp/x/" does
	// not match "/tmp/x".
	if (fail_attach || !have_instance || zsm->workdir != instance_dir) {
		zsm->error = "Could not open the instance";
		errno = ENOENT;
		return -1;
	}
	zsm->attached = true;
	return 0;
}

const char *ZSM_Error(const struct zsm *zsm)
{
	ZAS_check_obj(zsm, ZSM_MAGIC);
	// The pointer belongs to the handle and is good only until its error text changes or it is
	// destroyed.
	return zsm->error.c_str();
}

void ZSM_Destroy(struct zsm **zsmp)
{
	ZAS_check_nonzero(zsmp);
	ZAS_check_obj(*zsmp, ZSM_MAGIC);
	(*zsmp)->magic = 0;
	delete *zsmp;
	*zsmp = nullptr;
	live_handles--;
}

struct zsc *ZSC_New(void)
{
	struct zsc *reader = new struct zsc;
	reader->magic = ZSC_MAGIC;
	return reader;
}

int ZSC_Arg(struct zsc *zsc, char opt, const char *arg)
{
	ZAS_check_obj(zsc, ZSC_MAGIC);
	if (opt != 'f' || arg == nullptr)
		return -1;
	// Filters add up over repeated calls, unlike the single directory in ZSM_Arg.
	zsc->filters.emplace_back(arg);
	return 1;
}

int ZSC_Iter(struct zsc *zsc, struct zsm *zsm, ZSC_iter_f *func, void *priv)
{
	ZAS_check_obj(zsc, ZSC_MAGIC);
	ZAS_check_obj(zsm, ZSM_MAGIC);
	ZAS_assert_text(zsm->attached, "a walk of an attached instance");
	Walk w{zsc, func, priv, 0, 0};
	ZTAPI_source_f *source;
	void *source_priv;
	{
		// Source and argument are copied as a pair, and the lock is released before the walk, so
		// the source and the callback may themselves call functions that take this mutex.
		std::lock_guard<std::mutex> g(instance_mtx);
		source = instance_source;
		source_priv = instance_priv;
	}
	if (source != nullptr)
		source(source_priv, Visit, &w);
	// Set for a stop by the limit and for a nonzero return from the callback alike; the caller
	// gets that value back.
	if (w.result != 0)
		zsm->error = "Iteration stopped";
	return w.result;
}

void ZSC_Destroy(struct zsc **zscp, struct zsm *zsm)
{
	ZAS_check_nonzero(zscp);
	ZAS_check_obj(*zscp, ZSC_MAGIC);
	ZAS_check_obj(zsm, ZSM_MAGIC);
	(*zscp)->magic = 0;
	delete *zscp;
	*zscp = nullptr;
}

struct zscf_json *ZSCF_priv_json(void)
{
	// Zeroed memory leaves zsb null, so ZSCF_priv_zsb must run before ZSCF_json. The memory comes
	// from calloc, so it is to be released with free, not delete.
	auto *f = static_cast<struct zscf_json *>(calloc(1, sizeof(struct zscf_json)));
	if (f != nullptr)
		f->magic = ZSCF_JSON_MAGIC;
	return f;
}

int ZSCF_priv_zsb(struct zscf_json *zscf, struct zsb *zsb)
{
	ZAS_check_obj(zscf, ZSCF_JSON_MAGIC);
	if (zsb == nullptr)
		return -1;
	zscf->zsb = zsb;
	// Restarting the count lets the same state write to another buffer without a leading comma.
	zscf->written = 0;
	return 0;
}

// A ZSC_iter_f callback whose priv is the zscf_json state. It appends one member per counter and
// leaves the enclosing braces to the caller.
int ZSCF_json(void *priv, const struct ZSC_point *pt)
{
	auto *f = static_cast<struct zscf_json *>(priv);
	ZAS_check_obj(f, ZSCF_JSON_MAGIC);
	ZAS_check_nonzero(f->zsb);
	if (pt == nullptr)
		return 0;
	const uint64_t value = *pt->ptr;
	// The separator goes before each member but the first, so no trailing comma is left whenever
	// the walk ends.
	if (f->written++ > 0)
		ZSB_cat(f->zsb, ",\n");
	ZSB_cat(f->zsb, "    ");
	JsonString(f->zsb, pt->name);
	ZSB_cat(f->zsb, ": {\n      \"description\": ");
	JsonString(f->zsb, pt->sdesc != nullptr ? pt->sdesc : "");
	ZSB_printf(f->zsb, ",\n      \"flag\": \"%c\",\n      \"format\": \"%c\",\n", pt->semantics,
		   pt->format);
	ZSB_printf(f->zsb, "      \"value\": %ju\n    }", static_cast<uintmax_t>(value));
	return 0;
}

}  // extern "C"
