// The DUX3 test driver: stands in for what a host of libdux hands it and keeps what the
// library hands back: messages through the message callback and calls of the failure
// hook.
#pragma once

#include <stdarg.h>

#include <mutex>
#include <string>
#include <vector>

#include "dux/dux.h"
#include "temp_dir.h"

namespace duxtest {

using TempDir = zt::testing::TempDir;

// One message as the callback received it, formatted.
struct Message {
	dux_msg_e level;
	std::string text;
};

// A message callback that keeps every message: pass MessageLog::Callback with the log as
// priv.
class MessageLog {
public:
	static void Callback(void *priv, dux_msg_e level, const char *fmt, ...) ZT_PRINTF(3, 4);

	std::vector<Message> messages() const;
	// Texts of one level, in order.
	std::vector<std::string> texts(dux_msg_e level) const;
	// The only message of level MSG_ERR, or "" with a test failure when there is not
	// exactly one.
	std::string error() const;
	bool contains(dux_msg_e level, const std::string &text) const;
	void clear();

private:
	mutable std::mutex mtx_;
	std::vector<Message> messages_;
};

// One call of DUX_Fail_Func.
struct FailCall {
	const dux_book *book;
	std::string origin;
	dux_da_source source;
	int err;
};

// Records calls of the failure hook; Install() points `*hook` (the library's
// DUX_Fail_Func) at the recorder, the destructor clears it again.
class FailRecorder {
public:
	explicit FailRecorder(dux_db_f **hook);
	~FailRecorder();
	FailRecorder(const FailRecorder &) = delete;
	FailRecorder &operator=(const FailRecorder &) = delete;
	std::vector<FailCall> calls() const;
	static void *Hook(dux_book *book, const char *origin, dux_da_source source, int err);

private:
	dux_db_f **hook_;
};

// The first position from `at` on at which the journal holds no record: where a host
// appends after an open.
inline uint64_t EndOfLog(const dux_jrnfile *jrn, uint64_t at)
{
	const uint8_t *data = nullptr;
	for (uint64_t n; (n = dux_jrnfile_decode(jrn, at, nullptr, nullptr, &data)) != 0;)
		at += n;
	return at;
}

// The records other than padding from `at` on.
inline unsigned RecordsFrom(const dux_jrnfile *jrn, uint64_t at)
{
	unsigned n = 0, type = 0;
	const uint8_t *data = nullptr;
	for (uint64_t size; (size = dux_jrnfile_decode(jrn, at, &type, nullptr, &data)) != 0;
	     at += size)
		n += type != 0;
	return n;
}

}  // namespace duxtest
