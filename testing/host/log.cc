// Log records.
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "internal.h"
#include "zeltrop/zas.h"

namespace {

std::mutex global_mtx;
std::vector<zt::host::LogRecord> global_records;

std::string Format(const char *fmt, va_list ap)
{
	// Formatted in the thread's own room and copied once; only a record longer than the
	// room is formatted a second time, straight into its string. The room is a plain
	// array: records are still written while static objects are destroyed at exit, after
	// a thread-local object with a destructor would be gone.
	thread_local char room[64 * 1024];
	va_list again;
	va_copy(again, ap);
	const int n = vsnprintf(room, sizeof room, fmt, ap);
	ZAS_assert_text(n >= 0, "formatting a log record");
	std::string out;
	if (static_cast<size_t>(n) < sizeof room) {
		out.assign(room, static_cast<size_t>(n));
	} else {
		out.resize(static_cast<size_t>(n));
		vsnprintf(out.data(), out.size() + 1, fmt, again);
	}
	va_end(again);
	return out;
}

// A task's log takes room for a transaction's worth of records with its first one, as
// a host writes into a buffer it already has, instead of growing record by record.
void Push(struct zsl_log *log, enum zsl_tag_e tag, std::string text)
{
	constexpr size_t kFirstRoom = 32;
	std::vector<zt::host::LogRecord> &records = *log->records;
	if (records.capacity() == 0)
		records.reserve(kFirstRoom);
	records.push_back({tag, std::move(text)});
}

}  // namespace

namespace zt::host {

std::vector<LogRecord> GlobalLog()
{
	std::lock_guard<std::mutex> g(global_mtx);
	return global_records;
}

void ClearGlobalLog()
{
	std::lock_guard<std::mutex> g(global_mtx);
	global_records.clear();
}

}  // namespace zt::host

extern "C" {

void ZSLb(struct zsl_log *log, enum zsl_tag_e tag, const char *fmt, ...)
{
	ZAS_check_obj(log, ZSL_LOG_MAGIC);
	va_list ap;
	va_start(ap, fmt);
	Push(log, tag, Format(fmt, ap));
	va_end(ap);
}

void ZSLbv(struct zsl_log *log, enum zsl_tag_e tag, const char *fmt, va_list ap)
{
	ZAS_check_obj(log, ZSL_LOG_MAGIC);
	Push(log, tag, Format(fmt, ap));
}

void ZSLbt(struct zsl_log *log, enum zsl_tag_e tag, txt t)
{
	ZAS_check_obj(log, ZSL_LOG_MAGIC);
	ZAS_assert_text(t.b != nullptr && t.e >= t.b, "a text slice");
	Push(log, tag, std::string(t.b, static_cast<size_t>(t.e - t.b)));
}

void ZSLb_bin(struct zsl_log *log, enum zsl_tag_e tag, size_t len, const void *ptr)
{
	ZAS_check_obj(log, ZSL_LOG_MAGIC);
	ZAS_assert_text(len == 0 || ptr != nullptr, "bytes to log");
	Push(log, tag, std::string(static_cast<const char *>(ptr), len));
}

void ZSLb_ts(struct zsl_log *log, const char *event, double first, double *prev, double now)
{
	ZAS_check_obj(log, ZSL_LOG_MAGIC);
	ZAS_check_nonzero(event);
	ZAS_check_nonzero(prev);
	char text[256];
	snprintf(text, sizeof text, "%s: %.6f %.6f %.6f", event, now, now - first, now - *prev);
	Push(log, SLT_Timestamp, text);
	*prev = now;
}

void ZSLv(enum zsl_tag_e tag, uint64_t vxid, const char *fmt, va_list ap)
{
	(void)vxid;
	std::string text = Format(fmt, ap);
	std::lock_guard<std::mutex> g(global_mtx);
	global_records.push_back({tag, std::move(text)});
}

void ZSL(enum zsl_tag_e tag, uint64_t vxid, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	ZSLv(tag, vxid, fmt, ap);
	va_end(ap);
}

}  // extern "C"
