// File utilities on real file systems: ext4 under the test directory and tmpfs.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "death.h"
#include "zeltrop/zfil.h"

namespace {

namespace fs = std::filesystem;

constexpr long kExtMagic = 0xEF53;
constexpr long kTmpfsMagic = 0x01021994;

// A fresh folder per test under `base`, removed afterwards.
class Folder {
public:
	explicit Folder(const std::string &base)
	{
		const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
		path_ = base + "/zfil-" + std::to_string(getpid()) + "-" + info->name();
		fs::remove_all(path_);
		fs::create_directories(path_);
	}
	~Folder() { fs::remove_all(path_); }
	const std::string &path() const { return path_; }
	std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
	std::string path_;
};

std::string TestDir()
{
	const char *env = getenv("ZT_TEST_TMPDIR");
	return env != nullptr ? env : ZT_TEST_TMPDIR;
}

long FsType(const std::string &path)
{
	struct statfs s;
	return statfs(path.c_str(), &s) == 0 ? (long)s.f_type : -1;
}

TEST(ZfilReadWrite, RoundTripWithAndWithoutPrefix)
{
	Folder dir(TestDir());
	const std::string text = "line one\nline two\n";
	// A relative name with a prefix opens "/<prefix>/<name>".
	const std::string prefix = dir.path().substr(1);
	ASSERT_EQ(ZFIL_writefile(prefix.c_str(), "a.txt", text.data(), text.size()), 0);
	ssize_t sz = -1;
	char *got = ZFIL_readfile(nullptr, (dir / "a.txt").c_str(), &sz);
	ASSERT_NE(got, nullptr);
	EXPECT_EQ(sz, static_cast<ssize_t>(text.size()));
	EXPECT_EQ(std::string(got), text);
	free(got);
	// An absolute name ignores the prefix; a prefix starting with '/' gives "//...".
	got = ZFIL_readfile("nowhere", (dir / "a.txt").c_str(), nullptr);
	ASSERT_NE(got, nullptr);
	free(got);
	got = ZFIL_readfile(dir.path().c_str(), "a.txt", &sz);
	ASSERT_NE(got, nullptr);
	free(got);
}

TEST(ZfilReadWrite, WriteCreatesWithMode0660AndTruncates)
{
	Folder dir(TestDir());
	mode_t old = umask(0);
	ASSERT_EQ(ZFIL_writefile(nullptr, (dir / "m").c_str(), "0123456789", 10), 0);
	umask(old);
	struct stat st;
	ASSERT_EQ(stat((dir / "m").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0660u);
	ASSERT_EQ(ZFIL_writefile(nullptr, (dir / "m").c_str(), "ab", 2), 0);
	ssize_t sz;
	char *got = ZFIL_readfile(nullptr, (dir / "m").c_str(), &sz);
	ASSERT_NE(got, nullptr);
	EXPECT_STREQ(got, "ab");
	EXPECT_EQ(sz, 2);
	free(got);
}

TEST(ZfilReadWrite, LargeFileIsReadWhole)
{
	Folder dir(TestDir());
	std::string text(3 * 1024 * 1024 + 17, 'z');
	for (size_t i = 0; i < text.size(); i += 4093)
		text[i] = static_cast<char>('a' + i % 26);
	ASSERT_EQ(ZFIL_writefile(nullptr, (dir / "big").c_str(), text.data(), text.size()), 0);
	ssize_t sz;
	char *got = ZFIL_readfile(nullptr, (dir / "big").c_str(), &sz);
	ASSERT_NE(got, nullptr);
	EXPECT_EQ(std::string(got, static_cast<size_t>(sz)), text);
	EXPECT_EQ(got[sz], '\0');
	free(got);
}

TEST(ZfilReadWrite, EmptyFileDirectoryAndMissingFile)
{
	Folder dir(TestDir());
	ASSERT_EQ(ZFIL_writefile(nullptr, (dir / "empty").c_str(), "", 0), 0);
	ssize_t sz = -1;
	char *got = ZFIL_readfile(nullptr, (dir / "empty").c_str(), &sz);
	ASSERT_NE(got, nullptr);
	EXPECT_STREQ(got, "");
	EXPECT_EQ(sz, 0);
	free(got);

	EXPECT_EQ(ZFIL_readfile(nullptr, dir.path().c_str(), &sz), nullptr);
	errno = 0;
	EXPECT_EQ(ZFIL_readfile(nullptr, (dir / "missing").c_str(), &sz), nullptr);
	EXPECT_EQ(errno, ENOENT);
	errno = 0;
	EXPECT_EQ(ZFIL_writefile(nullptr, (dir / "no/such/dir").c_str(), "x", 1), -1);
	EXPECT_EQ(errno, ENOENT);
}

TEST(ZfilReadWrite, SpecialFileIsNotRead)
{
	ssize_t sz = 77;
	EXPECT_EQ(ZFIL_readfile("dev", "null", &sz), nullptr);
	EXPECT_EQ(sz, 77);
}

TEST(ZfilReadWrite, NamedPipeWithoutWriterIsNotWaitedFor)
{
	// Only a regular file is read, so nothing may wait for a writer that never comes: a
	// configured path that names a pipe would hold its reader (and the locks it holds).
	Folder dir(TestDir());
	const std::string fifo = dir / "pipe";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	ssize_t sz = 77;
	auto read = std::async(std::launch::async,
			       [&] { return ZFIL_readfile(nullptr, fifo.c_str(), &sz); });
	// A hang guard, not a speed check: the open either returns at once or never.
	const bool returned = read.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
	if (!returned) {
		// Release the waiting reader so the test can end.
		const int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
		if (w >= 0)
			close(w);
	}
	EXPECT_TRUE(returned) << "ZFIL_readfile waited for a writer of a named pipe";
	EXPECT_EQ(read.get(), nullptr);
	EXPECT_EQ(sz, 77);
}

class ZfilDeathTest : public zeltrop_test::DeathTest {};

TEST_F(ZfilDeathTest, OverlongPrefixedPath)
{
	const std::string name(5000, 'n');
	EXPECT_EXIT(
	    {
		    errno = 0;
		    ZFIL_readfile("tmp", name.c_str(), nullptr);
	    },
	    ::testing::KilledBySignal(SIGABRT),
	    zeltrop_test::AssertReport("zfil_openfile", "zfil.cc",
				       "ibprintf >= 0 && ibprintf < (int)sizeof fnb"));
}

TEST_F(ZfilDeathTest, PrefixedPathAtItsBound)
{
	// "/tmp/" and the name: 4096 characters and the terminator fill the path buffer
	// exactly; the kernel then refuses the name, the reporter is not involved.
	const std::string fits(4096 - 5, 'n');
	errno = 0;
	EXPECT_EQ(ZFIL_readfile("tmp", fits.c_str(), nullptr), nullptr);
	EXPECT_EQ(errno, ENAMETOOLONG);
	const std::string over(4096 - 5 + 1, 'n');
	EXPECT_EXIT(
	    {
		    errno = 0;
		    ZFIL_readfile("tmp", over.c_str(), nullptr);
	    },
	    ::testing::KilledBySignal(SIGABRT),
	    zeltrop_test::AssertReport("zfil_openfile", "zfil.cc",
				       "ibprintf >= 0 && ibprintf < (int)sizeof fnb"));
}

// ---- ZFIL_allocate -----------------------------------------------------------------

struct Opened {
	explicit Opened(const std::string &path)
	    : fd(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600))
	{
	}
	~Opened()
	{
		if (fd >= 0)
			close(fd);
	}
	struct stat Stat() const
	{
		struct stat st {};
		fstat(fd, &st);
		return st;
	}
	int fd;
};

uintmax_t FreeBytes(int fd)
{
	struct statvfs v;
	return fstatvfs(fd, &v) == 0 ? (uintmax_t)v.f_bavail * v.f_frsize : 0;
}

bool AllZero(int fd, off_t size)
{
	std::vector<char> buf(65536);
	off_t off = 0;
	while (off < size) {
		ssize_t n = pread(fd, buf.data(), buf.size(), off);
		if (n <= 0)
			return false;
		for (ssize_t i = 0; i < n; i++)
			if (buf[i] != 0)
				return false;
		off += n;
	}
	return true;
}

constexpr off_t kSize = 1 << 20;

TEST(ZfilAllocate, Ext4ReservesTheSpaceWithOrWithoutInsist)
{
	const std::string base = TestDir();
	if (FsType(base) != kExtMagic)
		GTEST_SKIP() << base << " is not on ext4";
	Folder dir(base);
	for (int insist : {0, 1}) {
		Opened f(dir / ("f" + std::to_string(insist)));
		ASSERT_GE(f.fd, 0);
		ASSERT_EQ(ZFIL_allocate(f.fd, kSize, insist), 0);
		struct stat st = f.Stat();
		EXPECT_EQ(st.st_size, kSize);
		EXPECT_GE(st.st_blocks * 512, kSize) << "space not reserved, insist " << insist;
	}
}

TEST(ZfilAllocate, TmpfsIsSparseUnlessInsisted)
{
	const std::string base = "/dev/shm";
	if (FsType(base) != kTmpfsMagic)
		GTEST_SKIP() << base << " is not tmpfs";
	Folder dir(base);

	Opened sparse(dir / "sparse");
	ASSERT_EQ(ZFIL_allocate(sparse.fd, kSize, 0), 0);
	EXPECT_EQ(sparse.Stat().st_size, kSize);
	EXPECT_EQ(sparse.Stat().st_blocks, 0);

	// Insisting writes zeros over every byte, old content included, and ends at offset 0.
	Opened full(dir / "full");
	ASSERT_EQ(write(full.fd, "old data", 8), 8);
	const off_t odd = kSize + 12345;
	ASSERT_EQ(ZFIL_allocate(full.fd, odd, 1), 0);
	EXPECT_EQ(full.Stat().st_size, odd);
	EXPECT_GE(full.Stat().st_blocks * 512, odd);
	EXPECT_TRUE(AllZero(full.fd, odd));
	EXPECT_EQ(lseek(full.fd, 0, SEEK_CUR), 0);

	// Up to 65536 bytes are zeroed from one buffer of the file's size; past it, in
	// 65536-byte writes with a short last one.
	for (off_t size : {(off_t)100, (off_t)65536, (off_t)65537}) {
		SCOPED_TRACE(size);
		Opened small(dir / ("small" + std::to_string(size)));
		ASSERT_EQ(ZFIL_allocate(small.fd, size, 1), 0);
		EXPECT_EQ(small.Stat().st_size, size);
		EXPECT_GE(small.Stat().st_blocks * 512, size);
		EXPECT_TRUE(AllZero(small.fd, size));
		EXPECT_EQ(lseek(small.fd, 0, SEEK_CUR), 0);
	}
}

TEST(ZfilAllocate, MoreThanTheFreeSpaceIsEnospc)
{
	for (const std::string &base : {TestDir(), std::string("/dev/shm")}) {
		SCOPED_TRACE(base);
		Folder dir(base);
		Opened f(dir / "huge");
		ASSERT_GE(f.fd, 0);
		const off_t size = (off_t)(FreeBytes(f.fd) + (1ull << 30));
		for (int insist : {0, 1}) {
			errno = 0;
			EXPECT_EQ(ZFIL_allocate(f.fd, size, insist), -1);
			EXPECT_EQ(errno, ENOSPC);
			// Only the size changed: no block was taken.
			EXPECT_EQ(f.Stat().st_size, size);
			EXPECT_EQ(f.Stat().st_blocks, 0);
		}
	}
}

TEST(ZfilAllocate, BadDescriptor)
{
	errno = 0;
	EXPECT_EQ(ZFIL_allocate(-1, kSize, 1), -1);
	EXPECT_EQ(errno, EBADF);
}

}  // namespace
