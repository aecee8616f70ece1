// Shared pieces of the engine tests: a real O_DIRECT file on ext4, page-aligned buffers, a
// message recorder, completion recorders, and a gate that holds an engine thread inside a
// completion callback so that its request slots stay taken.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "dux4/dux4l_aio.h"
#include "dux4/dux4l_host.h"
#include "dux4/dux4l_msg.h"

namespace dux4test {

constexpr size_t kPage = 4096;

// A page-aligned buffer.
class Buffer {
public:
	explicit Buffer(size_t len) : len_(len)
	{
		void *p = nullptr;
		if (posix_memalign(&p, kPage, len) != 0)
			abort();
		ptr_ = static_cast<unsigned char *>(p);
		memset(ptr_, 0, len);
	}
	~Buffer() { free(ptr_); }
	Buffer(const Buffer &) = delete;
	Buffer &operator=(const Buffer &) = delete;
	unsigned char *data() { return ptr_; }
	size_t size() const { return len_; }
	// A pattern that differs for every page and seed.
	void Fill(uint32_t seed)
	{
		for (size_t i = 0; i < len_; i++)
			ptr_[i] = (unsigned char)((i * 131 + seed * 7 + (i >> 12) * 13) & 0xff);
	}

private:
	unsigned char *ptr_;
	size_t len_;
};

// Collects every message a context reports.
struct MessageLog {
	std::mutex mtx;
	std::vector<std::string> lines;
	dux4l_msgtarget target{this, &MessageLog::Out};
	dux4l_msg Context() { return DUX4L_msgsubject_static(&target, "test"); }
	static void Out(const dux4l_msgtarget *t, dux4l_msg_e type, const char *label,
			const char *msg)
	{
		auto *self = static_cast<MessageLog *>(t->priv);
		std::lock_guard<std::mutex> lock(self->mtx);
		self->lines.push_back(std::to_string(type) + " " + msg);
	}
};

// Counts callbacks per request and remembers their errors; a request reported twice is a
// test failure.
struct Completions {
	std::mutex mtx;
	std::condition_variable cv;
	std::map<uintptr_t, std::vector<int>> calls;
	size_t total = 0;

	static void Finish(int error, void *priv, void *priv2, void *calldown)
	{
		auto *self = static_cast<Completions *>(priv);
		std::lock_guard<std::mutex> lock(self->mtx);
		self->calls[(uintptr_t)priv2].push_back(error);
		self->total++;
		self->cv.notify_all();
	}
	bool WaitFor(size_t n, double seconds = 20)
	{
		std::unique_lock<std::mutex> lock(mtx);
		return cv.wait_for(lock, std::chrono::duration<double>(seconds),
				   [&] { return total >= n; });
	}
	bool WaitForId(uintptr_t id, double seconds = 20)
	{
		std::unique_lock<std::mutex> lock(mtx);
		return cv.wait_for(lock, std::chrono::duration<double>(seconds),
				   [&] { return calls.count(id) > 0; });
	}
	size_t Total()
	{
		std::lock_guard<std::mutex> lock(mtx);
		return total;
	}
	// The errors of request `id`, which must have been reported exactly once.
	int ErrorOf(uintptr_t id)
	{
		std::lock_guard<std::mutex> lock(mtx);
		auto it = calls.find(id);
		if (it == calls.end()) {
			ADD_FAILURE() << "request " << id << " never reported";
			return -1;
		}
		EXPECT_EQ(it->second.size(), 1u) << "request " << id << " reported more than once";
		return it->second[0];
	}
};

// Holds the engine thread that runs its callback until opened.
struct Gate {
	std::mutex mtx;
	std::condition_variable cv;
	bool open = false;
	int entered = 0;
	int left = 0;

	static void Hold(int error, void *priv, void *priv2, void *calldown)
	{
		auto *self = static_cast<Gate *>(priv);
		std::unique_lock<std::mutex> lock(self->mtx);
		self->entered++;
		self->cv.notify_all();
		self->cv.wait(lock, [&] { return self->open; });
		self->left++;
		self->cv.notify_all();
	}
	void WaitEntered(int n)
	{
		std::unique_lock<std::mutex> lock(mtx);
		ASSERT_TRUE(
		    cv.wait_for(lock, std::chrono::seconds(20), [&] { return entered >= n; }));
	}
	void Open()
	{
		std::lock_guard<std::mutex> lock(mtx);
		open = true;
		cv.notify_all();
	}
};

// A file of `size` bytes under the test directory, opened O_DIRECT; removed at the end.
class DirectFile {
public:
	DirectFile(const std::string &tag, size_t size)
	{
		const char *base = getenv("ZT_TEST_TMPDIR");
		std::string dir = base != nullptr ? base : ZT_TEST_TMPDIR;
		path_ = dir + "/dux4aio-" + tag + "-" + std::to_string(getpid());
		fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_DIRECT | O_CLOEXEC, 0600);
		if (fd_ < 0 || posix_fallocate(fd_, 0, (off_t)size) != 0)
			ADD_FAILURE() << "cannot create " << path_ << ": " << strerror(errno);
	}
	~DirectFile()
	{
		if (fd_ >= 0)
			close(fd_);
		unlink(path_.c_str());
	}
	int fd() const { return fd_; }
	const std::string &path() const { return path_; }

private:
	std::string path_;
	int fd_ = -1;
};

}  // namespace dux4test
