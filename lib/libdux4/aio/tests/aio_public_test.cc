// The engines through libdux4.so as its driver sees them: loading, the choice of engine,
// the store wrapper, and DUX4_IOURING_DISABLE (in child processes, since the probes read
// it once per process).
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <vector>
#include <cstring>
#include <string>

#include "dux4/dux4l_aio.h"
#include "dux4/dux4l_store.h"
#include "files_fixture.h"
#include "load_check.h"

namespace {

TEST(AioPublic, LibraryLoadsWithEverySymbolBound)
{
	void *handle = zt::testing::LoadNow(DUX4_SO_PATH);
	ASSERT_NE(handle, nullptr);
	EXPECT_NE(zt::testing::LoadedSymbol(handle, "DUX4L_aio_new"), nullptr);
	EXPECT_NE(zt::testing::LoadedSymbol(handle, "DUX4L_store_aio"), nullptr);
	EXPECT_NE(zt::testing::LoadedSymbol(handle, "DUX4L_zbm_ffs"), nullptr);
}

TEST(AioPublic, UnknownEngineIsRefusedWithOneMessage)
{
	dux4test::MessageLog log;
	dux4l_msg msg = DUX4L_msgsubject_static(log.target(), "test");
	dux4l_aio_params params = {dux4l_aio_e_unknown, 1, 4, 4, nullptr, nullptr};
	EXPECT_EQ(DUX4L_aio_new(&msg, 0, &params, "x", nullptr), nullptr);
	EXPECT_EQ(log.lines(MSG_ERR),
		  std::vector<std::string>{"[test] No such AIO implementation"});
	EXPECT_EQ(log.size(), 1u);

	log.clear();
	params.channels = 2;
	EXPECT_EQ(DUX4L_aio_new(&msg, 0, &params, "x", nullptr), nullptr);
	EXPECT_EQ(log.lines(MSG_ERR),
		  (std::vector<std::string>{"[test] No such AIO implementation",
					    "[test] aio_mux: failed to initialize all channels"}));
}

// The multi-channel engine sends a request to the channel with the least work, the lowest
// on a tie: one after the other, every request goes to channel 0; while channel 0 holds
// one, the next goes to channel 1. Channels are told apart by their threads' calldown
// values from the thread maker.
struct ChannelProbe {
	std::mutex mtx;
	std::condition_variable cv;
	std::vector<void *> calldowns;
	bool hold_first = false;
	bool open = false;

	static void Finish(int error, void *priv, void *priv2, void *calldown)
	{
		auto *self = static_cast<ChannelProbe *>(priv);
		std::unique_lock<std::mutex> lock(self->mtx);
		self->calldowns.push_back(calldown);
		self->cv.notify_all();
		if (priv2 != nullptr)
			self->cv.wait(lock, [&] { return self->open; });
	}
	void WaitFor(size_t n)
	{
		std::unique_lock<std::mutex> lock(mtx);
		ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20),
					[&] { return calldowns.size() >= n; }));
	}
};

TEST(AioPublic, MultiChannelPicksTheLeastBusyChannel)
{
	dux4test::TempDir dir("dux4-aio-mux");
	int fd = open(dir.file("data").c_str(), O_RDWR | O_CREAT | O_DIRECT | O_CLOEXEC, 0600);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(posix_fallocate(fd, 0, 1 << 20), 0);
	dux4test::MessageLog log;
	dux4l_msg msg = DUX4L_msgsubject_static(log.target(), "test");
	dux4l_aio_params params = {dux4l_aio_e_classic, 3, 2, 4, nullptr, nullptr};
	dux4l_aio *aio =
	    DUX4L_aio_new(&msg, fd, &params, "mux", dux4test::ThreadMaker::Instance().get());
	ASSERT_NE(aio, nullptr);
	EXPECT_STREQ(DUX4L_aio_engine(aio), "classic");
	void *p = nullptr;
	ASSERT_EQ(posix_memalign(&p, 4096, 4096), 0);
	memset(p, 1, 4096);
	ChannelProbe probe;
	for (size_t i = 0; i < 4; i++) {
		ASSERT_EQ(
		    DUX4L_aio_write(aio, 4096, 0, p, 0, -1, ChannelProbe::Finish, &probe, nullptr)
			.code,
		    dux4l_aio_e_started);
		probe.WaitFor(i + 1);
		// Until its slot is given back the channel still counts the request.
		while (DUX4L_aio_pending(aio) != 0)
			usleep(1000);
	}
	for (void *c : probe.calldowns)
		EXPECT_EQ(c, probe.calldowns[0]) << "one request at a time stays on channel 0";
	EXPECT_TRUE(dux4test::ThreadMaker::Instance().owns(probe.calldowns[0]));
	// Channel 0 keeps the next one (its thread waits in the callback), so the one after it
	// goes to channel 1, and one more to channel 2.
	ASSERT_EQ(
	    DUX4L_aio_write(aio, 4096, 0, p, 0, -1, ChannelProbe::Finish, &probe, &probe).code,
	    dux4l_aio_e_started);
	probe.WaitFor(5);
	EXPECT_EQ(DUX4L_aio_pending(aio), 1u);
	ASSERT_EQ(
	    DUX4L_aio_write(aio, 4096, 0, p, 0, -1, ChannelProbe::Finish, &probe, &probe).code,
	    dux4l_aio_e_started);
	probe.WaitFor(6);
	ASSERT_EQ(
	    DUX4L_aio_write(aio, 4096, 0, p, 0, -1, ChannelProbe::Finish, &probe, &probe).code,
	    dux4l_aio_e_started);
	probe.WaitFor(7);
	EXPECT_EQ(DUX4L_aio_pending(aio), 3u) << "the sum over the channels";
	{
		std::lock_guard<std::mutex> lock(probe.mtx);
		EXPECT_EQ(probe.calldowns[4], probe.calldowns[0]);
		EXPECT_NE(probe.calldowns[5], probe.calldowns[4]);
		EXPECT_NE(probe.calldowns[6], probe.calldowns[4]);
		EXPECT_NE(probe.calldowns[6], probe.calldowns[5]);
		probe.open = true;
		probe.cv.notify_all();
	}
	DUX4L_aio_stop(aio);
	DUX4L_aio_stop(aio);
	DUX4L_aio_destroy(&aio);
	EXPECT_EQ(aio, nullptr);
	free(p);
	close(fd);
}

// Kernel refusals at creation: reported with the failed step, nothing left behind.
TEST(AioPublic, KernelRefusalsFailCreation)
{
	dux4test::MessageLog log;
	dux4l_msg msg = DUX4L_msgsubject_static(log.target(), "test");
	int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	unsigned long aio_max = 0;
	FILE *f = fopen("/proc/sys/fs/aio-max-nr", "r");
	if (f != nullptr) {
		if (fscanf(f, "%lu", &aio_max) != 1)
			aio_max = 0;
		fclose(f);
	}
	if (aio_max > 0 && aio_max < (1ul << 20)) {
		uint32_t too_many = 1;
		while (too_many <= aio_max)
			too_many <<= 1;
		dux4l_aio_params params = {dux4l_aio_e_classic, 1, too_many, 1, nullptr, nullptr};
		EXPECT_EQ(DUX4L_aio_new(&msg, fd, &params, "x", nullptr), nullptr);
		EXPECT_EQ(log.lines(MSG_ERR),
			  std::vector<std::string>{"[test] aio_classic failed initialization "
						   "(io_setup,Resource temporarily unavailable)"});
		log.clear();
		params.channels = 2;
		EXPECT_EQ(DUX4L_aio_new(&msg, fd, &params, "x", nullptr), nullptr);
		EXPECT_EQ(log.size(), 2u);
		EXPECT_EQ(log.last().text, "aio_mux: failed to initialize all channels");
		log.clear();
	}
	if (DUX4L_can_iouring()) {
		// More ring entries than the kernel allows: the ring is clamped, not refused.
		dux4l_aio_params params = {dux4l_aio_e_iouring, 1, 1u << 16, 1, nullptr, nullptr};
		dux4l_aio *aio = DUX4L_aio_new(&msg, fd, &params, "x", nullptr);
		EXPECT_NE(aio, nullptr);
		EXPECT_TRUE(log.lines(MSG_ERR).empty());
		if (aio != nullptr)
			DUX4L_aio_destroy(&aio);
	}
	close(fd);
}

// A request count or queue length from the configuration that no engine could hold is
// refused at creation with a message, before any slot, thread or kernel context exists;
// nothing is left behind. The count named is the engine's slot count: max(max_io as the
// engine rounds it, queuelen). io_uring clamps its ring to the kernel's largest (32767
// transfers), so a huge max_io alone does not stop it (iouring_slots 0: created).
// With auto, a refused io_uring engine gives way to the classic one, which then refuses
// with its own count after two warnings.
struct HugeCountCase {
	uint32_t max_io;
	uint32_t queuelen;
	uint32_t classic_slots;
	uint32_t iouring_slots;
};

TEST(AioPublic, HugeRequestCountsAreRefusedAtCreation)
{
	const HugeCountCase cases[] = {
	    {1u << 31, 1, 1u << 31, 0},
	    {UINT32_MAX, 1, 1u << 31, 0},
	    {UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX},
	    {4, UINT32_MAX, UINT32_MAX, UINT32_MAX},
	    {4, 1u << 31, 1u << 31, 1u << 31},
	    {4, (1u << 22) + 1, (1u << 22) + 1, (1u << 22) + 1},
	    {(1u << 22) + 1, 1, 1u << 23, 0},
	};
	struct Kind {
		dux4l_aio_e_engine engine;
		uint32_t channels;
		bool iouring;
	};
	const bool auto_iouring = DUX4L_can_iouring() && DUX4L_can_iouring_register_files();
	std::vector<Kind> kinds = {{dux4l_aio_e_classic, 1, false},
				   {dux4l_aio_e_classic, 3, false},
				   {dux4l_aio_e_auto, 1, auto_iouring},
				   {dux4l_aio_e_auto, 2, auto_iouring}};
	if (DUX4L_can_iouring()) {
		kinds.push_back({dux4l_aio_e_iouring, 1, true});
		kinds.push_back({dux4l_aio_e_iouring, 2, true});
	}
	int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	const size_t descriptors = dux4files::OpenDescriptors();
	const size_t threads = dux4test::ThreadMaker::Instance().names().size();
	dux4test::MessageLog log;
	dux4l_msg msg = DUX4L_msgsubject_static(log.target(), "test");
	for (const HugeCountCase &c : cases) {
		for (const Kind &k : kinds) {
			SCOPED_TRACE("max_io " + std::to_string(c.max_io) + " queuelen " +
				     std::to_string(c.queuelen) + " engine " +
				     std::to_string(k.engine) + " channels " +
				     std::to_string(k.channels));
			log.clear();
			dux4l_aio_params params = {k.engine,   k.channels, c.max_io,
						   c.queuelen, nullptr,    nullptr};
			if (k.iouring && c.iouring_slots == 0) {
				// A plain thread: the thread maker's record stays as it was.
				dux4l_aio *aio = DUX4L_aio_new(&msg, fd, &params, "huge", nullptr);
				ASSERT_NE(aio, nullptr);
				EXPECT_STREQ(DUX4L_aio_engine(aio), "iouring");
				EXPECT_EQ(log.size(), 0u);
				DUX4L_aio_destroy(&aio);
				continue;
			}
			EXPECT_EQ(DUX4L_aio_new(&msg, fd, &params, "huge",
						dux4test::ThreadMaker::Instance().get()),
				  nullptr);
			const bool fell_back = k.iouring && k.engine == dux4l_aio_e_auto;
			std::vector<std::string> expected = {"[test] Cannot allocate " +
							     std::to_string(k.iouring && !fell_back
										? c.iouring_slots
										: c.classic_slots) +
							     " I/O requests"};
			if (k.channels > 1)
				expected.push_back(
				    "[test] aio_mux: failed to initialize all channels");
			EXPECT_EQ(log.lines(MSG_ERR), expected);
			if (fell_back) {
				EXPECT_EQ(log.lines(MSG_WARN),
					  (std::vector<std::string>{
					      "[test] Cannot allocate " +
						  std::to_string(c.iouring_slots) + " I/O requests",
					      "[test] aio_iouring unusable, using the classic "
					      "engine"}));
			}
			EXPECT_EQ(log.size(), expected.size() + (fell_back ? 2 : 0));
		}
	}
	EXPECT_EQ(dux4files::OpenDescriptors(), descriptors) << "a nudge descriptor was left open";
	EXPECT_EQ(dux4test::ThreadMaker::Instance().names().size(), threads)
	    << "an engine thread was started";
	close(fd);
}

// One store, one engine configuration: the wrapper writes at store offsets (after the
// header), counts into the store's counters and names its thread after the store.
struct StoreCase {
	const char *engine;
	const char *channels;
	const char *thread_prefix;  // "" for auto
};

class StoreAio : public ::testing::TestWithParam<StoreCase> {};

TEST_P(StoreAio, ReadsAndWritesAfterTheHeader)
{
	const StoreCase &c = GetParam();
	if (strcmp(c.engine, "iouring") == 0 && !DUX4L_can_iouring())
		GTEST_SKIP() << "io_uring is refused on this machine";
	dux4test::TempDir dir(std::string("dux4-store-aio-") + c.engine + c.channels);
	dux4files::Config cfg(dir);
	cfg.Set(cfg.store, "aio_engine", c.engine);
	cfg.Set(cfg.store, "aio_channels", c.channels);
	cfg.Set(cfg.store, "aio_requests", "8");
	cfg.Set(cfg.store, "aio_queue_length", "16");
	ASSERT_EQ(DUX4L_storefile_create(cfg.target(), cfg.store, 0xb00c), 0) << cfg.LastError();
	dux4test::CounterSets counters;
	dux4l_store *store = DUX4L_store_open(cfg.target(), cfg.store, &counters.store[0]);
	ASSERT_NE(store, nullptr) << cfg.LastError();
	dux4l_store_aio *saio =
	    DUX4L_store_aio(cfg.target(), store, dux4test::ThreadMaker::Instance().get());
	ASSERT_NE(saio, nullptr) << cfg.LastError();
	if (strcmp(c.engine, "auto") != 0) {
		EXPECT_STREQ(DUX4L_store_aio_engine(saio), c.engine);
	}
	bool named = false;
	for (const std::string &n : dux4test::ThreadMaker::Instance().names())
		named |= n == std::string(c.thread_prefix) + "store,store1]";
	EXPECT_TRUE(named || *c.thread_prefix == '\0');

	void *p = nullptr;
	ASSERT_EQ(posix_memalign(&p, 4096, 8192), 0);
	auto *buf = static_cast<unsigned char *>(p);
	for (int i = 0; i < 8192; i++)
		buf[i] = (unsigned char)(i * 7 + 3);
	dux4l_aio_result r =
	    DUX4L_store_aio_write(saio, 8192, 0, buf, 0, 0, nullptr, nullptr, nullptr);
	EXPECT_EQ(r.code, dux4l_aio_e_finished);
	unsigned char plain[8192];
	int fd = open(cfg.store->path, O_RDONLY | O_CLOEXEC);
	ASSERT_EQ(pread(fd, plain, sizeof(plain), 4096), 8192);
	close(fd);
	EXPECT_EQ(memcmp(plain, buf, 8192), 0) << "store offset 0 is the page after the header";
	memset(buf, 0, 8192);
	r = DUX4L_store_aio_read(saio, 4096, 4096, buf, 0, 0, nullptr, nullptr, nullptr);
	EXPECT_EQ(r.code, dux4l_aio_e_finished);
	EXPECT_EQ(memcmp(plain + 4096, buf, 4096), 0);

	DUX4L_store_aio_stop(saio);
	r = DUX4L_store_aio_read(saio, 4096, 0, buf, 0, 0, nullptr, nullptr, nullptr);
	EXPECT_EQ(r.code, dux4l_aio_e_canceled);
	DUX4L_store_aio_destroy(&saio);
	EXPECT_EQ(saio, nullptr);
	EXPECT_EQ(counters.store[0].c_io_finished, 2u);
	EXPECT_EQ(counters.store[0].c_io_finished_bytes_write, 8192u);
	EXPECT_EQ(counters.store[0].g_io_running, 0u);
	DUX4L_store_close(&store);
	free(p);
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreAio,
			 ::testing::Values(StoreCase{"classic", "1", "dux4 [caio,"},
					   StoreCase{"iouring", "1", "dux4 [rio,"},
					   StoreCase{"auto", "1", ""},
					   StoreCase{"classic", "3", "dux4 [caio,"},
					   StoreCase{"iouring", "2", "dux4 [rio,"}));

// Runs the probes in a child with DUX4_IOURING_DISABLE set to `value` (unset for NULL);
// returns their answers, the engine "auto" picks, and what the child wrote to stderr.
struct ProbeAnswers {
	std::string answers;
	std::string err;
	int status = -1;
};

// The probes answer once per process, and this program may have asked them before the
// fork: the child therefore starts this program afresh, which runs the probes below
// before main() and exits.
constexpr const char kProbeChildEnv[] = "DUX4_AIO_TEST_PROBE_FD";

[[noreturn]] void ProbeAndReport(int out_fd)
{
	DUX4L_can_iouring_runall();
	char line[256];
	const char *engine = "none";
	int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
	dux4l_aio_params params = {dux4l_aio_e_auto, 1, 2, 2, nullptr, nullptr};
	dux4l_msg msg = DUX4L_msgsubject_static(&DUX4L_msg_null, nullptr);
	dux4l_aio *aio = DUX4L_aio_new(&msg, fd, &params, "probe", nullptr);
	int written = 0;
	if (aio != nullptr) {
		engine = DUX4L_aio_engine(aio);
		// The engine moves data with what it was left: a write of one page.
		void *page = nullptr;
		if (posix_memalign(&page, 4096, 4096) == 0) {
			memset(page, 0, 4096);
			written =
			    DUX4L_aio_write(aio, 4096, 0, page, 0, 0, nullptr, nullptr, nullptr)
				.code == dux4l_aio_e_finished;
			free(page);
		}
	}
	int n = snprintf(line, sizeof(line), "%d %d %d %d %d %d %s%s", DUX4L_can_iouring(),
			 DUX4L_can_iouring_register_files(), DUX4L_can_iouring_register_ringfd(),
			 DUX4L_can_iouring_register_buffers(), DUX4L_can_iouring_single_issuer(),
			 DUX4L_can_iouring_coop_taskrun(), engine, written ? "" : " (no transfer)");
	if (aio != nullptr)
		DUX4L_aio_destroy(&aio);
	if (write(out_fd, line, (size_t)n) != n)
		_exit(2);
	_exit(0);
}

[[maybe_unused]] const bool probe_child = [] {
	const char *fd = getenv(kProbeChildEnv);
	if (fd != nullptr)
		ProbeAndReport(atoi(fd));
	return false;
}();

// Starts this program afresh with `child_env` naming the write end of a pipe and
// DUX4_IOURING_DISABLE set to `value` (unset for NULL): what the child wrote, its status
// and its stderr.
ProbeAnswers RunChild(const char *child_env, const char *value)
{
	ProbeAnswers out;
	int pipefd[2];
	FILE *errf = tmpfile();
	if (pipe(pipefd) != 0 || errf == nullptr)
		return out;
	pid_t pid = fork();
	if (pid == 0) {
		close(pipefd[0]);
		dup2(fileno(errf), 2);
		if (value != nullptr)
			setenv("DUX4_IOURING_DISABLE", value, 1);
		else
			unsetenv("DUX4_IOURING_DISABLE");
		setenv(child_env, std::to_string(pipefd[1]).c_str(), 1);
		execl("/proc/self/exe", "dux4_aio_child", (char *)nullptr);
		_exit(3);
	}
	close(pipefd[1]);
	char buf[256];
	ssize_t n;
	while ((n = read(pipefd[0], buf, sizeof(buf))) > 0)
		out.answers.append(buf, (size_t)n);
	close(pipefd[0]);
	waitpid(pid, &out.status, 0);
	rewind(errf);
	while ((n = (ssize_t)fread(buf, 1, sizeof(buf), errf)) > 0)
		out.err.append(buf, (size_t)n);
	fclose(errf);
	return out;
}

ProbeAnswers ProbeInChild(const char *value)
{
	return RunChild(kProbeChildEnv, value);
}

TEST(AioProbes, DisableSwitchesOffWhatItNames)
{
	ProbeAnswers plain = ProbeInChild(nullptr);
	ASSERT_EQ(plain.status, 0);
	if (plain.answers.rfind("0 ", 0) == 0)
		GTEST_SKIP() << "io_uring is refused on this machine: " << plain.answers;
	EXPECT_EQ(plain.answers.substr(0, 2), "1 ");
	EXPECT_NE(plain.answers.find("iouring"), std::string::npos) << "auto picks io_uring";

	ProbeAnswers all = ProbeInChild("all");
	EXPECT_EQ(all.answers, "0 0 0 0 0 0 classic");
	EXPECT_EQ(ProbeInChild("Feature").answers, "0 0 0 0 0 0 classic");

	for (const char *v : {"register_buffers,single_issuer", "register_buffers single_issuer",
			      "REGISTER_BUFFERS , SINGLE_ISSUER"}) {
		ProbeAnswers a = ProbeInChild(v);
		int can, files, ringfd, buffers, single, coop;
		char engine[32];
		ASSERT_EQ(sscanf(a.answers.c_str(), "%d %d %d %d %d %d %31s", &can, &files, &ringfd,
				 &buffers, &single, &coop, engine),
			  7)
		    << v;
		EXPECT_EQ(can, 1) << v;
		EXPECT_EQ(buffers, 0) << v;
		EXPECT_EQ(single, 0) << v;
		EXPECT_STREQ(engine, "iouring") << v << ": the engine works without them";
	}
	EXPECT_EQ(ProbeInChild("").answers, plain.answers);
	EXPECT_EQ(ProbeInChild(" ,, ").answers, plain.answers);
}

// A word that is no keyword is an operator's fault: it is reported on stderr and the process
// ends with a failure status before any probe answers, a known keyword beside it or not.
TEST(AioProbes, UnknownKeywordEndsTheProcess)
{
	for (const char *v :
	     {"register_files", "register_files,coop_taskrun", "coop_taskrun bogus"}) {
		ProbeAnswers typo = ProbeInChild(v);
		EXPECT_TRUE(WIFEXITED(typo.status) && WEXITSTATUS(typo.status) != 0)
		    << v << ": status " << typo.status;
		EXPECT_EQ(typo.err, "Unrecognized keyword in DUX4_IOURING_DISABLE\n") << v;
		EXPECT_EQ(typo.answers, "") << v;
	}
}

// auto when the probes said yes but this process cannot set up a ring (here a filter
// refuses io_uring_setup with ENOMEM after the probes ran, as a locked-memory limit
// would): the classic engine takes over, for one channel and for several, and the reason
// is a warning; io_uring asked by name still fails. Run in a child started afresh, which
// writes one line per case.
constexpr const char kNoRingChildEnv[] = "DUX4_AIO_TEST_NO_RING_FD";

struct LineTarget {
	std::string lines;
	dux4l_msgtarget target{this, Out};
	static void Out(const dux4l_msgtarget *t, dux4l_msg_e type, const char *label,
			const char *msg)
	{
		auto *self = static_cast<LineTarget *>(t->priv);
		self->lines += " [" + std::to_string(type) + " " + msg + "]";
	}
};

[[noreturn]] void NoRingAndReport(int out_fd)
{
	DUX4L_can_iouring_runall();
	std::string report;
	if (!DUX4L_can_iouring() || !DUX4L_can_iouring_register_files()) {
		report = "skip";
	} else {
		struct sock_filter filter[] = {
		    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
		    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
		    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOMEM),
		    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
		};
		struct sock_fprog prog = {sizeof filter / sizeof filter[0], filter};
		if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
		    prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
			_exit(4);
		int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
		const struct {
			dux4l_aio_e_engine engine;
			uint32_t channels;
		} cases[] = {
		    {dux4l_aio_e_auto, 1}, {dux4l_aio_e_auto, 2}, {dux4l_aio_e_iouring, 1}};
		for (const auto &c : cases) {
			LineTarget log;
			dux4l_msg msg = DUX4L_msgsubject_static(&log.target, nullptr);
			dux4l_aio_params params = {c.engine, c.channels, 4, 4, nullptr, nullptr};
			const int errors = __atomic_load_n(&DUX4L_msg_errors, __ATOMIC_RELAXED);
			dux4l_aio *aio = DUX4L_aio_new(&msg, fd, &params, "noring", nullptr);
			report += aio != nullptr ? DUX4L_aio_engine(aio) : "none";
			report += " errors=" + std::to_string(__atomic_load_n(&DUX4L_msg_errors,
									      __ATOMIC_RELAXED) -
							      errors);
			report += log.lines + "\n";
			if (aio != nullptr)
				DUX4L_aio_destroy(&aio);
		}
	}
	if (write(out_fd, report.data(), report.size()) != (ssize_t)report.size())
		_exit(2);
	_exit(0);
}

[[maybe_unused]] const bool no_ring_child = [] {
	const char *fd = getenv(kNoRingChildEnv);
	if (fd != nullptr)
		NoRingAndReport(atoi(fd));
	return false;
}();

TEST(AioProbes, AutoFallsBackWhenTheRingCannotBeSetUp)
{
	const ProbeAnswers child = RunChild(kNoRingChildEnv, nullptr);
	const std::string &out = child.answers;
	ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0)
	    << child.status << " " << out << child.err;
	if (out == "skip")
		GTEST_SKIP() << "io_uring is refused on this machine";
	const std::string refused =
	    "aio_iouring failed initialization (io_uring_queue_init, Cannot allocate memory)";
	const std::string fallback = "aio_iouring unusable, using the classic engine";
	EXPECT_EQ(out, "classic errors=0 [2 " + refused + "] [2 " + fallback + "]\n" +
			   "classic errors=0 [2 " + refused + "] [2 " + fallback + "]\n" +
			   "none errors=1 [3 " + refused + "]\n");
}

}  // namespace
