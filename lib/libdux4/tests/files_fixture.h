// Shared pieces of the device file tests: configurations built through the public
// configuration interface, raw file access behind the library's back, and waiting.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dux4/dux4l_conf.h"
#include "dux4devices.h"
#include "dux4driver.h"

namespace dux4files {

// An env with one book and one store whose files live in a temporary directory.
using Config = dux4test::Devices;

inline bool Exists(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0;
}

inline off_t FileSize(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Reads or writes bytes of a file directly, as a foreign writer or a damaged disk would.
inline std::vector<uint8_t> ReadBytes(const std::string &path, off_t off, size_t len)
{
	std::vector<uint8_t> buf(len);
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	EXPECT_GE(fd, 0);
	ssize_t n = pread(fd, buf.data(), len, off);
	EXPECT_EQ(n, static_cast<ssize_t>(len));
	close(fd);
	return buf;
}

inline void WriteBytes(const std::string &path, off_t off, const void *data, size_t len)
{
	int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(pwrite(fd, data, len, off), static_cast<ssize_t>(len));
	close(fd);
}

template <typename Header>
Header ReadHeader(const std::string &path)
{
	Header h;
	auto bytes = ReadBytes(path, 0, sizeof h);
	memcpy(&h, bytes.data(), sizeof h);
	return h;
}

template <typename Header>
void WriteHeader(const std::string &path, const Header &h)
{
	WriteBytes(path, 0, &h, sizeof h);
}

// Number of descriptors this process has open.
inline size_t OpenDescriptors()
{
	size_t n = 0;
	for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd"))
		(void)e, n++;
	return n;
}

// Lowers the file size limit for the lifetime of the object, so that the kernel refuses
// writes and allocations past it for real (EFBIG, with SIGXFSZ ignored).
class FileSizeLimit {
public:
	explicit FileSizeLimit(rlim_t limit)
	{
		getrlimit(RLIMIT_FSIZE, &old_);
		old_handler_ = signal(SIGXFSZ, SIG_IGN);
		struct rlimit r = old_;
		r.rlim_cur = limit;
		EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &r), 0);
	}
	~FileSizeLimit()
	{
		setrlimit(RLIMIT_FSIZE, &old_);
		signal(SIGXFSZ, old_handler_);
	}

private:
	struct rlimit old_;
	sighandler_t old_handler_;
};

// Polls `done` for up to 10 seconds.
inline bool WaitFor(const std::function<bool()> &done)
{
	for (int i = 0; i < 1000; i++) {
		if (done())
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return done();
}

}  // namespace dux4files
