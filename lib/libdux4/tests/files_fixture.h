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
#include "dux4driver.h"

namespace dux4files {

// An env with one book and one store whose files live in `dir`.
struct Config {
	dux4l_conf_env *env = nullptr;
	dux4l_conf_book *book = nullptr;
	dux4l_conf_store *store = nullptr;
	dux4test::MessageLog log;

	explicit Config(const dux4test::TempDir &dir)
	{
		env = DUX4L_conf_env();
		book = DUX4L_conf_book(env);
		store = DUX4L_conf_store(book);
		Set(book, "id", "book1");
		Set(book, "filename", dir.file("book1").c_str());
		Set(book, "size", "10M");
		Set(book, "banjournal_size", "64k");
		Set(store, "id", "store1");
		Set(store, "filename", dir.file("store1").c_str());
		Set(store, "size", "10M");
		SetEnv("banfile_filename", dir.file("banfile").c_str());
		SetEnv("storage_statelog_path", dir.path().c_str());
	}
	~Config() { DUX4L_conf_env_destroy(&env); }
	Config(const Config &) = delete;
	Config &operator=(const Config &) = delete;

	void Set(dux4l_conf_book *b, const char *key, const char *value)
	{
		ASSERT_EQ(DUX4L_conf_book_set(log.target(), b, key, value), nullptr) << key;
	}
	void Set(dux4l_conf_store *s, const char *key, const char *value)
	{
		ASSERT_EQ(DUX4L_conf_store_set(log.target(), s, key, value), nullptr) << key;
	}
	void SetEnv(const char *key, const char *value)
	{
		ASSERT_EQ(DUX4L_conf_env_set(log.target(), env, key, value), nullptr) << key;
	}
	const dux4l_msgtarget *target() const { return log.target(); }
	// Texts of the MSG_ERR messages, oldest first.
	std::vector<std::string> Errors() const { return Texts(MSG_ERR); }
	std::vector<std::string> Texts(dux4l_msg_e type) const
	{
		std::vector<std::string> out;
		for (const dux4test::Message &m : log.messages())
			if (m.type == type)
				out.push_back(m.text);
		return out;
	}
	// Text of the last MSG_ERR message, "" when none.
	std::string LastError() const
	{
		auto errs = Errors();
		return errs.empty() ? "" : errs.back();
	}
};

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

template <typename Header> Header ReadHeader(const std::string &path)
{
	Header h;
	auto bytes = ReadBytes(path, 0, sizeof h);
	memcpy(&h, bytes.data(), sizeof h);
	return h;
}

template <typename Header> void WriteHeader(const std::string &path, const Header &h)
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
