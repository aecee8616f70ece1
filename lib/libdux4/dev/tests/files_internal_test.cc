// File helpers, background threads and creation order, on a copy of the library whose
// system calls go through the test's seam.
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <string>

#include <gtest/gtest.h>

#include "dev/banjrn.h"
#include "banjrn_fixture.h"
#include "dux4/dux4l_book.h"
#include "dux4/dux4l_files.h"
#include "dux4/dux4l_store.h"
#include "sys_internal.h"
#include "syscall_seam.h"

namespace {

using dux4files::Config;
using dux4files::Exists;

// Exercises file creation, opening, locking and transfer with system calls that can be recorded,
// cut short or made to fail, then background threads, lock statistics and ban journal errors
// without those faults. A seam test arms the seam, sets its faults, makes the library calls, and
// disarms before it inspects the files. The configuration supplies the book and store and collects
// the messages that the tests compare word for word. Thread tests hand results back through a
// structure that is read after the join.
class SeamTest : public ::testing::Test {
protected:
	SeamTest() : dir("dux4-seam"), cfg(dir) {}
	// A failed ASSERT returns from the test body early, so the seam is disarmed here as well;
	// otherwise its faults would reach the next test.
	~SeamTest() override { seam::Disarm(); }
	dux4l_msg msg() const { return DUX4L_msgsubject_static(cfg.target(), "t"); }
	// The calls made on descriptors other than -1 (unlink has none), by name.
	static std::vector<std::string> Sequence()
	{
		// Only a pwrite carries its place and size: 104 bytes at offset 0 become "pwrite@0+104".
		// Other calls appear by name alone.
		std::vector<std::string> out;
		for (const seam::Call &c : seam::Calls()) {
			if (c.fn == "pwrite")
				out.push_back("pwrite@" + std::to_string(c.off) + "+" +
					      std::to_string(c.len));
			else
				out.push_back(c.fn);
		}
		return out;
	}
	// Must be declared before cfg: members are initialised in declaration order, and cfg is built
	// from dir.
	dux4test::TempDir dir;
	Config cfg;
};

// Everything else is on disk before the header that makes the file a ban file.
TEST_F(SeamTest, BanFileHeaderIsWrittenLast)
{
	const std::string path = dir.file("bans");
	const dux4l_msg m = msg();
	seam::Arm();
	ASSERT_EQ(DUX4L_banfile_create(&m, path.c_str(), 65536), 0);
	// The two 4096-byte tails go out first, and fdatasync is the barrier: without it the header
	// could reach the disk before them. The final fsync then makes the header itself durable.
	EXPECT_EQ(Sequence(), (std::vector<std::string>{"pwrite@4096+8192", "fdatasync",
							"pwrite@0+104", "fsync"}));
}

TEST_F(SeamTest, BookHeaderIsWrittenLast)
{
	seam::Arm();
	ASSERT_EQ(DUX4L_bookfile_create(cfg.target(), cfg.book, 0, 0), 0);
	dux4f_book_header h = dux4files::ReadHeader<dux4f_book_header>(cfg.book->path);
	// The place of the journal checkpoint depends on the layout chosen at creation, so it is
	// looked up in the header just written.
	const uint64_t cp = DUX4L_bookhdr_find_section(&h, DUX4F_BOOK_SECTION_SLOTJOURNAL)->offset;
	EXPECT_EQ(Sequence(), (std::vector<std::string>{"pwrite@4096+8192",
							"pwrite@" + std::to_string(cp) + "+4096",
							"fdatasync", "pwrite@0+888", "fsync"}));
}

// A creation failing at any step leaves no file behind.
TEST_F(SeamTest, EveryFailedCreationStepRemovesTheFile)
{
	struct Step {
		const char *what;
		const char *fn;
		// Counts from 0 since the seam was armed, and only calls of the named function: pwrite 1
		// is the header of a ban file but the checkpoint of a book, whose header is pwrite 2.
		int nth;
		std::function<int()> create;
		std::string path;
		const char *message;
	};
	const std::string banfile = dir.file("bans");
	const dux4l_msg m = msg();
	// Each call creates the same file anew, so the steps can share one path as long as the step
	// before has removed it.
	auto make_ban = [&] { return DUX4L_banfile_create(&m, banfile.c_str(), 65536); };
	auto make_book = [&] { return DUX4L_bookfile_create(cfg.target(), cfg.book, 0, 0); };
	auto make_store = [&] { return DUX4L_storefile_create(cfg.target(), cfg.store, 1); };
	const Step steps[] = {
	    {"ban tails", "pwrite", 0, make_ban, banfile,
	     "Failed to write ban journal tails (No space left on device)"},
	    {"ban sync", "fdatasync", 0, make_ban, banfile,
	     "Failed to sync file (No space left on device)"},
	    {"ban header", "pwrite", 1, make_ban, banfile,
	     "Failed to write banfile header (No space left on device)"},
	    {"ban header sync", "fsync", 0, make_ban, banfile,
	     "Failed to sync file (No space left on device)"},
	    {"book tails", "pwrite", 0, make_book, cfg.book->path,
	     "Failed to write ban journal tails (No space left on device)"},
	    {"book checkpoint", "pwrite", 1, make_book, cfg.book->path,
	     "Failed to write initial journal checkpoint (No space left on device)"},
	    {"book sync", "fdatasync", 0, make_book, cfg.book->path,
	     "Failed to sync file (No space left on device)"},
	    {"book header", "pwrite", 2, make_book, cfg.book->path,
	     "Failed to write book header (No space left on device)"},
	    {"book header sync", "fsync", 0, make_book, cfg.book->path,
	     "Failed to sync file (No space left on device)"},
	    {"store header", "pwrite", 0, make_store, cfg.store->path,
	     "Failed to write store header (No space left on device)"},
	    {"store header sync", "fsync", 0, make_store, cfg.store->path,
	     "Failed to sync file (No space left on device)"},
	};
	for (const Step &s : steps) {
		SCOPED_TRACE(s.what);
		// Arming again for each step starts the call count over, which the nth values in the table
		// rely on.
		seam::Arm();
		seam::FailAt(s.fn, s.nth, ENOSPC);
		cfg.log.clear();
		// Cleared so that a value left by the step before cannot satisfy the check below.
		errno = 0;
		EXPECT_EQ(s.create(), -1);
		// Checked before anything else runs, since later calls may change errno.
		EXPECT_EQ(errno, ENOSPC);  // the cause, not the clean-up's
		seam::Disarm();
		EXPECT_EQ(cfg.LastError(), s.message);
		EXPECT_FALSE(Exists(s.path));
	}
	// When even the clean-up fails, that is said too.
	cfg.log.clear();
	seam::Arm();
	seam::FailAt("fsync", 0, EIO);
	seam::FailAt("unlink", 0, EPERM);
	EXPECT_EQ(make_store(), -1);
	seam::Disarm();
	// The cause comes first and the clean-up failure second, while errno must still hold the
	// cause, EIO rather than EPERM.
	EXPECT_EQ(cfg.Errors(),
		  (std::vector<std::string>{"Failed to sync file (Input/output error)",
					    "Failed to delete file (Operation not permitted)"}));
	EXPECT_EQ(errno, EIO);
}

// Book and store need a block size that divides 4096 or is a multiple of it; the ban file
// does not look.
TEST_F(SeamTest, FileSystemBlockSize)
{
	// The files are made before a block size is faked, so only the opening below meets the odd
	// sizes.
	ASSERT_EQ(DUX4L_bookfile_create(cfg.target(), cfg.book, 0, 0), 0);
	ASSERT_EQ(DUX4L_storefile_create(cfg.target(), cfg.store, 1), 0);
	const std::string banfile = dir.file("bans");
	const dux4l_msg m = msg();
	ASSERT_EQ(DUX4L_banfile_create(&m, banfile.c_str(), 65536), 0);
	// 512 divides 4096 eight times and 8192 is twice 4096, which works but earns a warning. 6144
	// is one and a half times 4096, and 3072 does not divide it, so both are refused.
	const struct {
		blksize_t bs;
		const char *error;    // nullptr: opens
		const char *warning;  // nullptr: none
	} cases[] = {
	    {512, nullptr, nullptr},
	    {4096, nullptr, nullptr},
	    {8192, nullptr, "Inefficient file system block size (bs 8192)"},
	    {6144, "Invalid file system block size (bs 6144)", nullptr},
	    {3072, "Invalid file system block size (bs 3072)", nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.bs);
		seam::Arm();
		seam::BlockSize(c.bs);
		cfg.log.clear();
		dux4l_book *book = DUX4L_book_open(cfg.target(), cfg.book, nullptr);
		dux4l_store *store = DUX4L_store_open(cfg.target(), cfg.store, nullptr);
		dux4l_banjrn *bans = DUX4L_banfile_open(&m, banfile.c_str(), nullptr);
		seam::Disarm();
		EXPECT_NE(bans, nullptr);
		if (c.error != nullptr) {
			EXPECT_EQ(book, nullptr);
			EXPECT_EQ(store, nullptr);
			// One message from the book and one from the store. The ban file opens in every row
			// and adds none.
			EXPECT_EQ(cfg.Errors(), (std::vector<std::string>{c.error, c.error}));
		} else {
			EXPECT_NE(book, nullptr);
			EXPECT_NE(store, nullptr);
			EXPECT_TRUE(cfg.Errors().empty());
		}
		const std::vector<std::string> warnings = cfg.Texts(MSG_WARN);
		// Twice for the same reason: book and store each warn.
		if (c.warning != nullptr)
			EXPECT_EQ(warnings, (std::vector<std::string>{c.warning, c.warning}));
		else
			EXPECT_TRUE(warnings.empty());
		// In the refused rows there is no book to close.
		if (book != nullptr)
			DUX4L_book_close(&book);
		DUX4L_store_close(&store);
		if (bans != nullptr)
			DUX4L_banjrn_close(&bans);
	}
	// A failing fstat is reported for a book.
	seam::Arm();
	seam::FailAt("fstat", 0, EIO);
	cfg.log.clear();
	EXPECT_EQ(DUX4L_book_open(cfg.target(), cfg.book, nullptr), nullptr);
	seam::Disarm();
	EXPECT_EQ(cfg.LastError(), "Failed to stat file (Input/output error)");
}

TEST_F(SeamTest, WritesContinueAfterShortTransfers)
{
	const std::string path = dir.file("f");
	int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
	ASSERT_GE(fd, 0);
	std::string data(10000, 'q');
	seam::Arm();
	seam::ShortWrites(3000);
	// At most 3000 bytes go out per call: 3000 + 3000 + 3000 + 1000, hence the four calls, and the
	// full length is returned.
	EXPECT_EQ(DUX4L_pwrite_all(fd, data.data(), data.size(), 5), 10000);
	EXPECT_EQ(seam::Calls().size(), 4u);
	seam::FailAt("pwrite", 5, EIO);  // the second call after the four above
	// Call 4 still writes 3000 bytes and call 5 fails. The result is -1, not the partial count, so
	// a caller cannot take it for a short success.
	EXPECT_EQ(DUX4L_pwrite_all(fd, data.data(), data.size(), 0), -1);
	EXPECT_EQ(errno, EIO);
	seam::Disarm();
	EXPECT_EQ(DUX4L_pwrite_all(fd, data.data(), 0, 0), 0);
	// The first transfer began at offset 5 and ended at 10005; the failed one stayed within that.
	EXPECT_EQ(dux4files::FileSize(path), 10005);

	std::vector<char> buf(888);
	ASSERT_EQ(ftruncate(fd, 100), 0);
	// The buffer asks for 888 bytes and the file has 100. Reaching the end is not an error, so
	// callers must compare the count with what they need.
	EXPECT_EQ(DUX4L_pread_all(fd, buf.data(), buf.size(), 0), 100);  // stops at the end
	EXPECT_EQ(DUX4L_pread_all(fd, buf.data(), 0, 0), 0);
	// A start beyond the end gives 0 in the same way.
	EXPECT_EQ(DUX4L_pread_all(fd, buf.data(), buf.size(), 4096), 0);
	close(fd);
	EXPECT_EQ(DUX4L_pread_all(fd, buf.data(), buf.size(), 0), -1);
	EXPECT_EQ(errno, EBADF);
}

TEST_F(SeamTest, OpenAndLockMessages)
{
	const dux4l_msg m = msg();
	const std::string path = dir.file("f");
	int fd = DUX4L_open(&m, path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
	ASSERT_GE(fd, 0);
	// O_EXCL refuses a file that exists. The message depends on the flags: "create" here,
	// "open[O_DIRECT]" for the call below.
	EXPECT_EQ(DUX4L_open(&m, path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600), -1);
	EXPECT_EQ(cfg.LastError(), "Failed to create file (File exists)");
	EXPECT_EQ(DUX4L_open(&m, dir.file("none").c_str(), O_RDWR | O_DIRECT, 0), -1);
	EXPECT_EQ(cfg.LastError(), "Failed to open[O_DIRECT] file (No such file or directory)");
	EXPECT_EQ(DUX4L_file_lock(&m, fd), 0);

	// Counted while fd is still open, which matters for both comparisons below.
	const size_t fds = dux4files::OpenDescriptors();
	dux4l_fdset set = DUX4L_fdset_open(&m, path.c_str());
	// The lock held through fd stops a second opening even in the same process, so it belongs to
	// the open file and not to the process. On failure both members are -1 and nothing stays open.
	EXPECT_EQ(set.fd, -1);
	EXPECT_EQ(set.fd_dio, -1);
	EXPECT_EQ(cfg.LastError(),
		  "Failed to acquire file lock (Resource temporarily unavailable)");
	EXPECT_EQ(dux4files::OpenDescriptors(), fds);
	// Closing the descriptor releases its lock, which lets the next opening succeed.
	close(fd);

	set = DUX4L_fdset_open(&m, path.c_str());
	ASSERT_GE(set.fd, 0);
	ASSERT_GE(set.fd_dio, 0);
	EXPECT_EQ(fcntl(set.fd_dio, F_GETFL) & O_DIRECT, O_DIRECT);
	EXPECT_EQ(fcntl(set.fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
	EXPECT_EQ(DUX4L_file_allocate(&m, set.fd, 0, 0, 8192), 0);
	// Cuts back the 8192 bytes just allocated, so the size found afterwards shows the truncation.
	EXPECT_EQ(DUX4L_file_truncate(&m, set.fd, 4096), 0);
	EXPECT_EQ(dux4files::FileSize(path), 4096);
	DUX4L_fdset_close(&set);
	EXPECT_EQ(set.fd, -1);
	EXPECT_EQ(set.fd_dio, -1);
	// One fewer than before because fd has been closed since; the set has given back both of its
	// own.
	EXPECT_EQ(dux4files::OpenDescriptors(), fds - 1);

	// On a read-only descriptor the kernel refuses the two operations with different errors:
	// EINVAL for truncating, EBADF for allocating.
	fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	EXPECT_EQ(DUX4L_file_truncate(&m, fd, 0), -1);
	EXPECT_EQ(cfg.LastError(), "Failed to truncate file (Invalid argument)");
	EXPECT_EQ(DUX4L_file_allocate(&m, fd, 0, 0, 4096), -1);
	EXPECT_EQ(cfg.LastError(), "Failed to allocate file (Bad file descriptor)");
	close(fd);
	EXPECT_EQ(DUX4L_fdset_open(&m, dir.file("none").c_str()).fd, -1);
	EXPECT_EQ(cfg.LastError(), "Failed to open file (No such file or directory)");
}

struct ThreadSeen {
	// Starts as a non-null value, so a null found later must have been stored by the thread.
	void *calldown = reinterpret_cast<void *>(1);
	std::string comm;
};

// Runs in the new thread, where /proc/thread-self means that thread. The creator may read the
// structure only after joining, and the returned priv lets it check the thread's result.
void *RecordThread(void *priv, void *calldown)
{
	auto *seen = static_cast<ThreadSeen *>(priv);
	seen->calldown = calldown;
	std::ifstream f("/proc/thread-self/comm");
	std::getline(f, seen->comm);
	return priv;
}

TEST(BackgroundThread, PlainThreadsNameThemselves)
{
	// A new thread inherits the name of its creator, so this is what an unnamed one will show.
	std::string own;
	{
		std::ifstream f("/proc/thread-self/comm");
		std::getline(f, own);
	}
	ThreadSeen seen;
	pthread_t t;
	// Without a thread maker a plain thread is started, and it gets a null calldown.
	dux4l_bgthread_create(nullptr, &t, "dux4 [fifteen~", RecordThread, &seen);
	void *result = nullptr;
	ASSERT_EQ(pthread_join(t, &result), 0);
	EXPECT_EQ(result, &seen);
	EXPECT_EQ(seen.calldown, nullptr);
	EXPECT_EQ(seen.comm, "dux4 [fifteen~");

	// A name beyond the kernel's 15 characters is not set at all.
	ThreadSeen long_name;
	// A maker with null members must still lead to a running thread. The name has 23 characters.
	dux4l_threadmaker none{nullptr, nullptr};
	dux4l_bgthread_create(&none, &t, "dux4 [checkpoint,book1]", RecordThread, &long_name);
	ASSERT_EQ(pthread_join(t, nullptr), 0);
	EXPECT_EQ(long_name.comm, own);

	// At the kernel's limit and one character past it.
	const struct {
		const char *name;
		bool named;
	} rows[] = {{"dux4 [fifteen~~", true}, {"dux4 [sixteen~~~", false}};
	// 15 characters fit the kernel's 16-byte buffer with its terminator. With 16 the name is
	// refused rather than cut, and the inherited one remains.
	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		ThreadSeen got;
		dux4l_bgthread_create(nullptr, &t, row.name, RecordThread, &got);
		ASSERT_EQ(pthread_join(t, nullptr), 0);
		EXPECT_EQ(got.comm, row.named ? std::string(row.name) : own);
	}
}

TEST(BackgroundThread, ThreadMakerMakesTheThread)
{
	dux4test::ThreadMaker &tm = dux4test::ThreadMaker::Instance();
	ThreadSeen seen;
	pthread_t t;
	dux4l_bgthread_create(tm.get(), &t, "dux4 [test,tm]", RecordThread, &seen);
	ASSERT_EQ(pthread_join(t, nullptr), 0);
	// The calldown handed to the thread must come from this maker, which shows that the maker
	// started it. The result can still be joined like a plain thread.
	EXPECT_TRUE(tm.owns(seen.calldown));
	EXPECT_EQ(tm.names().back(), "dux4 [test,tm]");
}

TEST(StatisticsClasses, AreKeptForLaterLocks)
{
	dux4test::StatisticsClasses classes;
	// The library keeps these pointers and not copies, so the classes must outlive their use; they
	// are set back to null before this test ends.
	DUX4L_set_zsync_zsc(&classes.lck, &classes.cond, &classes.qtag_lck);
	EXPECT_EQ(dux4l_zsc_lck, &classes.lck);
	EXPECT_EQ(dux4l_zsc_cond, &classes.cond);
	EXPECT_EQ(dux4l_zsc_qtag_lck, &classes.qtag_lck);
	// A ban journal's mutex and condition variable are created in them.
	dux4test::InstallLockHooks();
	dux4test::TempDir dir("dux4-zsc");
	dux4files::BanFile file(dir, 16384);
	// The journal is opened, used and closed between installing and removing the hooks, so that
	// creation, locking and destruction are all counted.
	dux4l_banjrn *j = file.Open();
	ASSERT_NE(j, nullptr);
	DUX4L_banjrn_add(j, "b", 1);
	DUX4L_banjrn_close(&j);
	dux4test::UninstallLockHooks();
	DUX4L_set_zsync_zsc(nullptr, nullptr, nullptr);
	// One mutex created and one destroyed, so closing the journal leaves none behind. The third
	// class stays at 0 because a ban journal has no lock in it.
	EXPECT_EQ(classes.lck.init.load(), 1u);
	EXPECT_EQ(classes.lck.fini.load(), 1u);
	EXPECT_GT(classes.lck.lock.load(), 0u);
	EXPECT_EQ(classes.cond.init.load(), 1u);
	EXPECT_EQ(classes.qtag_lck.init.load(), 0u);
}

struct PanicCount {
	static void Callback(const char *text, void *priv)
	{
		static_cast<PanicCount *>(priv)->calls++;
	}
	// Atomic because the journal's writer can raise it while the test thread is reading.
	std::atomic<int> calls{0};
};

// A writer that meets its first write error while another journal is recording one
// waits its turn: the error is recorded and reported, never dropped.
TEST(BanJournalError, RecordedWhileAnotherJournalHoldsTheErrorLock)
{
	dux4test::TempDir dir("dux4-errlock");
	dux4files::BanFile file(dir, 16384);
	// The journal's data cannot be written, so the first ban added leads to a write error. The
	// name reappears in the error text.
	dux4l_banjrn *j = file.OpenReadOnlyData("held");
	ASSERT_NE(j, nullptr);
	PanicCount panic;
	DUX4L_banjrn_set_iopanic(j, PanicCount::Callback, &panic);

	// The test plays the other journal by holding the lock itself. Adding a ban must still return,
	// since the write and its error happen in the writer and not in the caller.
	ZSYNC_mtx_lock(&dux4l_banjrn_error_mtx);
	DUX4L_banjrn_add(j, "x", 1);
	// Gives the writer time to fail and reach the lock. A slower writer cannot make the two checks
	// below fail.
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	EXPECT_EQ(DUX4L_banjrn_get_error(j), nullptr);
	EXPECT_EQ(panic.calls.load(), 0);
	ZSYNC_mtx_unlock(&dux4l_banjrn_error_mtx);

	// The writer goes on at some moment after the unlock, so the test polls. Once the callback has
	// run, the error text must already be there.
	ASSERT_TRUE(dux4files::WaitFor([&] { return panic.calls.load() == 1; }));
	ASSERT_NE(DUX4L_banjrn_get_error(j), nullptr);
	// Searching backwards from position 0 can match only at the start, so this tests the prefix
	// and leaves the rest of the text open.
	EXPECT_EQ(std::string(DUX4L_banjrn_get_error(j)).rfind("[banjournal,held] IO panic at", 0),
		  0u);
	DUX4L_banjrn_close(&j);
	// Closing must not report the same error a second time.
	EXPECT_EQ(panic.calls.load(), 1);
}

}  // namespace
