/*
 * Keeps what the library reports so that tests can compare it later. Messages are formatted on
 * arrival and stored in the log passed as `priv`, while failure calls go to one process-wide list,
 * as the hook's signature has no `priv`. Each store has its own mutex, and readers get copies.
 */
#include "duxdriver.h"

#include <gtest/gtest.h>
#include <stdio.h>

namespace duxtest {

namespace {

std::mutex g_fail_mtx;
std::vector<FailCall> g_fail_calls;

}  // namespace

void MessageLog::Callback(void *priv, dux_msg_e level, const char *fmt, ...)
{
	auto *log = static_cast<MessageLog *>(priv);
	va_list ap;
	va_start(ap, fmt);
	char *text = nullptr;
	const int n = vasprintf(&text, fmt, ap);
	va_end(ap);
	std::lock_guard<std::mutex> lock(log->mtx_);
	// When formatting fails the message is still recorded with an empty text, so counts by level
	// stay right.
	log->messages_.push_back({level, n >= 0 ? std::string(text, (size_t)n) : std::string()});
	free(text);
}

std::vector<Message> MessageLog::messages() const
{
	std::lock_guard<std::mutex> lock(mtx_);
	return messages_;
}

std::vector<std::string> MessageLog::texts(dux_msg_e level) const
{
	std::lock_guard<std::mutex> lock(mtx_);
	std::vector<std::string> out;
	for (const Message &m : messages_)
		if (m.level == level)
			out.push_back(m.text);
	return out;
}

std::string MessageLog::error() const
{
	// texts() takes the lock itself; holding mtx_ here would deadlock, as std::mutex is not
	// recursive.
	const std::vector<std::string> errors = texts(MSG_ERR);
	if (errors.size() != 1) {
		ADD_FAILURE() << errors.size() << " error messages, expected one";
		for (const std::string &e : errors)
			ADD_FAILURE() << "  " << e;
		return "";
	}
	return errors[0];
}

bool MessageLog::contains(dux_msg_e level, const std::string &text) const
{
	for (const std::string &t : texts(level))
		if (t == text)
			return true;
	return false;
}

void MessageLog::clear()
{
	std::lock_guard<std::mutex> lock(mtx_);
	messages_.clear();
}

FailRecorder::FailRecorder(dux_db_f **hook) : hook_(hook)
{
	std::lock_guard<std::mutex> lock(g_fail_mtx);
	// Starts from an empty list, so calls seen by an earlier recorder do not show up in this one.
	g_fail_calls.clear();
	*hook_ = &FailRecorder::Hook;
}

FailRecorder::~FailRecorder()
{
	*hook_ = nullptr;
}

std::vector<FailCall> FailRecorder::calls() const
{
	std::lock_guard<std::mutex> lock(g_fail_mtx);
	return g_fail_calls;
}

void *FailRecorder::Hook(dux_book *book, const char *origin, dux_da_source source, int err)
{
	std::lock_guard<std::mutex> lock(g_fail_mtx);
	// A null origin is stored as "", since a std::string cannot be built from a null pointer.
	g_fail_calls.push_back({book, origin != nullptr ? origin : "", source, err});
	return nullptr;
}

}  // namespace duxtest
