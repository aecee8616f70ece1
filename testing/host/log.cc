// Log records.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include "internal.h"
#include "zeltrop/zas.h"

namespace {

std::mutex global_mtx;
std::vector<zt::host::LogRecord> global_records;

// Formats a record and hands its text to `take` (a const char * and a length). Formatted
// in the thread's own room; only a record longer than the room is formatted a second time,
// into a string of its own. The room is a plain array: records are still written while
// static objects are destroyed at exit, after a thread-local object with a destructor would
// be gone.
template <class Take>
void Format(const char *fmt, va_list ap, Take take)
{
	thread_local char room[64 * 1024];
	va_list again;
	va_copy(again, ap);
	const int n = vsnprintf(room, sizeof room, fmt, ap);
	ZAS_assert_text(n >= 0, "formatting a log record");
	if (static_cast<size_t>(n) < sizeof room) {
		take(room, static_cast<size_t>(n));
	} else {
		std::string out(static_cast<size_t>(n), '\0');
		vsnprintf(out.data(), out.size() + 1, fmt, again);
		take(out.data(), out.size());
	}
	va_end(again);
}

void Push(struct zsl_log *log, enum zsl_tag_e tag, const char *text, size_t len)
{
	log->records->Append(tag, text, len);
}

constexpr size_t kLogBlock = 16 * 1024;

// What logs that ended leave to the logs of the tasks that follow (their blocks, their
// entry arrays), at most kMax of them: a host writes its records into memory it already
// has, and a fresh log's first touch of new pages cost a page fault every few records,
// more than the records themselves.
template <class T, size_t kMax>
class Spares {
public:
	std::optional<T> Take()
	{
		std::lock_guard<std::mutex> g(mtx_);
		if (kept_.empty())
			return std::nullopt;
		T t = std::move(kept_.back());
		kept_.pop_back();
		return t;
	}
	void Keep(T t)
	{
		std::lock_guard<std::mutex> g(mtx_);
		if (kept_.size() < kMax)
			kept_.push_back(std::move(t));
	}

private:
	std::mutex mtx_;
	std::vector<T> kept_;
};

struct SpareLogRoom {
	Spares<std::unique_ptr<char[]>, 4096> blocks;  // 64 MiB
	Spares<std::vector<zt::host::LogEntry>, 16> entry_arrays;
};

// Never destroyed: logs still end while static objects are destroyed at exit.
SpareLogRoom &Spare()
{
	static SpareLogRoom *const spare = new SpareLogRoom;
	return *spare;
}

void PushFormatted(struct zsl_log *log, enum zsl_tag_e tag, const char *fmt, va_list ap)
{
	Format(fmt, ap, [&](const char *text, size_t len) { Push(log, tag, text, len); });
}

}  // namespace

namespace zt::host {

// A log takes room for a transaction's worth of records with its first one, as a host
// writes into a buffer it already has; a record longer than a block gets one of its own.
void RecordLog::Append(enum zsl_tag_e tag, const char *text, size_t len)
{
	constexpr size_t kFirstRecords = 32;
	if (entries_.capacity() == 0) {
		if (auto kept = Spare().entry_arrays.Take())
			entries_ = std::move(*kept);
		entries_.reserve(kFirstRecords);
	}
	char *at;
	if (len > kLogBlock) {
		long_records_.push_back(std::make_unique_for_overwrite<char[]>(len));
		at = long_records_.back().get();
	} else {
		if (len > room_left_) {
			auto kept = Spare().blocks.Take();
			blocks_.push_back(kept ? std::move(*kept)
					       : std::make_unique_for_overwrite<char[]>(kLogBlock));
			room_ = blocks_.back().get();
			room_left_ = kLogBlock;
		}
		at = room_;
		room_ += len;
		room_left_ -= len;
	}
	if (len > 0)
		memcpy(at, text, len);
	entries_.push_back({tag, at, len});
}

RecordLog::~RecordLog()
{
	for (std::unique_ptr<char[]> &block : blocks_)
		Spare().blocks.Keep(std::move(block));
	entries_.clear();
	Spare().entry_arrays.Keep(std::move(entries_));
}

const std::vector<LogRecord> &RecordLog::Records() const
{
	std::lock_guard<std::mutex> g(made_mtx_);
	for (size_t i = made_.size(); i < entries_.size(); i++)
		made_.push_back({entries_[i].tag, std::string(entries_[i].text, entries_[i].len)});
	return made_;
}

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
	PushFormatted(log, tag, fmt, ap);
	va_end(ap);
}

void ZSLbv(struct zsl_log *log, enum zsl_tag_e tag, const char *fmt, va_list ap)
{
	ZAS_check_obj(log, ZSL_LOG_MAGIC);
	PushFormatted(log, tag, fmt, ap);
}

void ZSLbt(struct zsl_log *log, enum zsl_tag_e tag, txt t)
{
	ZAS_check_obj(log, ZSL_LOG_MAGIC);
	ZAS_assert_text(t.b != nullptr && t.e >= t.b, "a text slice");
	Push(log, tag, t.b, static_cast<size_t>(t.e - t.b));
}

void ZSLb_bin(struct zsl_log *log, enum zsl_tag_e tag, size_t len, const void *ptr)
{
	ZAS_check_obj(log, ZSL_LOG_MAGIC);
	ZAS_assert_text(len == 0 || ptr != nullptr, "bytes to log");
	Push(log, tag, static_cast<const char *>(ptr), len);
}

void ZSLb_ts(struct zsl_log *log, const char *event, double first, double *prev, double now)
{
	ZAS_check_obj(log, ZSL_LOG_MAGIC);
	ZAS_check_nonzero(event);
	ZAS_check_nonzero(prev);
	char text[256];
	snprintf(text, sizeof text, "%s: %.6f %.6f %.6f", event, now, now - first, now - *prev);
	Push(log, SLT_Timestamp, text, strlen(text));
	*prev = now;
}

void ZSLv(enum zsl_tag_e tag, uint64_t vxid, const char *fmt, va_list ap)
{
	(void)vxid;
	Format(fmt, ap, [&](const char *text, size_t len) {
		std::lock_guard<std::mutex> g(global_mtx);
		global_records.push_back({tag, std::string(text, len)});
	});
}

void ZSL(enum zsl_tag_e tag, uint64_t vxid, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	ZSLv(tag, vxid, fmt, ap);
	va_end(ap);
}

}  // extern "C"
