// One suite for every engine kind: byte-exact O_DIRECT round trips, the deadline table,
// full queues and blocked submitters, detach, stop and destroy with requests in flight,
// and kernel results injected through the engines' result seam.
#include <fcntl.h>
#include <pthread.h>

#include <memory>
#include <thread>

#include "aio/aio_core.h"
#include "aio/aio_engines.h"
#include "aio_fixture.h"
#include "syscall_seam.h"

namespace {

using namespace dux4test;

int calldown_marker;

struct TmStart {
	DUX4L_bgthread_f *func;
	void *priv;
};

void *tm_trampoline(void *arg)
{
	TmStart start = *static_cast<TmStart *>(arg);
	delete static_cast<TmStart *>(arg);
	return start.func(start.priv, &calldown_marker);
}

void tm_create(pthread_t *thread, const char *name, DUX4L_bgthread_f *func, void *priv)
{
	if (pthread_create(thread, nullptr, tm_trampoline, new TmStart{func, priv}) != 0)
		abort();
}

const dux4l_threadmaker test_threadmaker = {tm_create, nullptr};

struct Kind {
	const char *label;
	dux4l_aio_e_engine engine;
	uint32_t channels;
	bool threadmaker;
};

std::string KindName(const ::testing::TestParamInfo<Kind> &info)
{
	return info.param.label;
}

// Completion recorder that also checks the engine thread's calldown value.
struct Recorder : Completions {
	void *want_calldown = nullptr;
	std::atomic<int> wrong_calldown{0};
	static void Finish(int error, void *priv, void *priv2, void *calldown)
	{
		auto *self = static_cast<Recorder *>(priv);
		if (calldown != self->want_calldown)
			self->wrong_calldown++;
		Completions::Finish(error, priv, priv2, calldown);
	}
};

class AioEngine : public ::testing::TestWithParam<Kind> {
protected:
	void SetUp() override
	{
		const Kind &k = GetParam();
		if (k.engine == dux4l_aio_e_iouring && !DUX4L_can_iouring())
			GTEST_SKIP() << "io_uring is refused on this machine";
		std::string tag = std::string(k.label) + "-" +
				  ::testing::UnitTest::GetInstance()->current_test_info()->name();
		for (char &c : tag)
			if (c == '/')
				c = '_';
		file_ = std::make_unique<DirectFile>(tag, kFileSize);
		ZSYNC_mtx_init(&mtx_, nullptr);
		dux4l_aio_store_counterptrs(&cp_, &zsc_);
		rec_.want_calldown = k.threadmaker ? &calldown_marker : nullptr;
		ctx_ = log_.Context();
	}

	void TearDown() override
	{
		if (file_ == nullptr)
			return;
		// A test that failed while an engine thread waited at the gate must not hang here.
		gate_.Open();
		if (aio_ != nullptr)
			DUX4L_aio_destroy(&aio_);
		ExpectGaugesZero();
		EXPECT_EQ(rec_.wrong_calldown.load(), 0);
		ZSYNC_mtx_fini(&mtx_);
	}

	dux4l_aio *Make(uint32_t max_io, uint32_t queuelen, int fd = -1)
	{
		const Kind &k = GetParam();
		dux4l_aio_params params = {k.engine, k.channels, max_io, queuelen, &cp_, &mtx_};
		aio_ = DUX4L_aio_new(&ctx_, fd >= 0 ? fd : file_->fd(), &params, "test",
				     k.threadmaker ? &test_threadmaker : nullptr);
		EXPECT_NE(aio_, nullptr);
		return aio_;
	}

	uint64_t Counter(uint64_t ZSC_dux4_store::*field)
	{
		ZSYNC_mtx_lock(&mtx_);
		uint64_t v = zsc_.*field;
		ZSYNC_mtx_unlock(&mtx_);
		return v;
	}

	void ExpectGaugesZero()
	{
		EXPECT_EQ(zsc_.g_io_running, 0u);
		EXPECT_EQ(zsc_.g_io_running_read, 0u);
		EXPECT_EQ(zsc_.g_io_running_write, 0u);
		EXPECT_EQ(zsc_.g_io_running_bytes, 0u);
		EXPECT_EQ(zsc_.g_io_running_bytes_read, 0u);
		EXPECT_EQ(zsc_.g_io_running_bytes_write, 0u);
		EXPECT_EQ(zsc_.g_io_queued, 0u);
		EXPECT_EQ(zsc_.g_io_queued_read, 0u);
		EXPECT_EQ(zsc_.g_io_queued_write, 0u);
		EXPECT_EQ(zsc_.g_io_blocked, 0u);
		EXPECT_EQ(zsc_.g_io_blocked_read, 0u);
		EXPECT_EQ(zsc_.g_io_blocked_write, 0u);
	}

	dux4l_aio_result Write(Buffer &buf, size_t off, ztim_real wq, ztim_real wf,
			       uintptr_t id = 0, size_t len = 0)
	{
		return DUX4L_aio_write(aio_, len ? len : buf.size(), off, buf.data(), wq, wf,
				       Recorder::Finish, &rec_, (void *)id);
	}

	dux4l_aio_result Read(Buffer &buf, size_t off, ztim_real wq, ztim_real wf, uintptr_t id = 0,
			      size_t len = 0)
	{
		return DUX4L_aio_read(aio_, len ? len : buf.size(), off, buf.data(), wq, wf,
				      Recorder::Finish, &rec_, (void *)id);
	}

	// Holds every channel's thread in a completion callback, one gated write each.
	void StallAll()
	{
		for (uint32_t c = 0; c < GetParam().channels; c++) {
			dux4l_aio_result r =
			    DUX4L_aio_write(aio_, kPage, kPage * c, gate_buf_.data(), 0, -1,
					    Gate::Hold, &gate_, nullptr);
			ASSERT_EQ(r.code, dux4l_aio_e_started);
			gate_.WaitEntered((int)c + 1);
		}
	}

	// Takes every free request slot with asynchronous writes; returns how many.
	int FillAll(uintptr_t first_id)
	{
		int n = 0;
		for (;;) {
			dux4l_aio_result r =
			    Write(fill_buf_, kPage * (16 + n), -1, -1, first_id + n);
			if (r.code == dux4l_aio_e_again)
				return n;
			EXPECT_EQ(r.code, dux4l_aio_e_started);
			n++;
		}
	}

	void WaitBlocked(uint64_t n)
	{
		for (int i = 0; i < 2000 && Counter(&ZSC_dux4_store::g_io_blocked) < n; i++)
			usleep(5000);
		ASSERT_EQ(Counter(&ZSC_dux4_store::g_io_blocked), n);
	}

	static constexpr size_t kFileSize = 16 << 20;
	std::unique_ptr<DirectFile> file_;
	zsync_mtx mtx_;
	ZSC_dux4_store zsc_ = {};
	dux4l_aio_counterptrs cp_ = {};
	MessageLog log_;
	dux4l_msg ctx_;
	dux4l_aio *aio_ = nullptr;
	Recorder rec_;
	Gate gate_;
	Buffer gate_buf_{kPage};
	Buffer fill_buf_{kPage};
};

TEST_P(AioEngine, WaitingRoundTripsAreByteExact)
{
	ASSERT_NE(Make(4, 8), nullptr);
	const char *want = GetParam().engine == dux4l_aio_e_iouring ? "iouring" : "classic";
	if (GetParam().engine != dux4l_aio_e_auto) {
		EXPECT_STREQ(DUX4L_aio_engine(aio_), want);
	}
	struct Case {
		size_t len;
		size_t off;
	} cases[] = {
	    {kPage, 0}, {64 << 10, 3 * kPage}, {1 << 20, 8 << 20}, {kPage, kFileSize - kPage}};
	uint32_t seed = 1;
	for (const Case &c : cases) {
		Buffer out(c.len), in(c.len);
		out.Fill(seed++);
		dux4l_aio_result r = Write(out, c.off, 0, 0);
		ASSERT_EQ(r.code, dux4l_aio_e_finished) << c.len << "@" << c.off;
		r = Read(in, c.off, 0, 0);
		ASSERT_EQ(r.code, dux4l_aio_e_finished);
		ASSERT_EQ(memcmp(out.data(), in.data(), c.len), 0) << c.len << "@" << c.off;
		std::vector<unsigned char> plain(c.len);
		int fd = open(file_->path().c_str(), O_RDONLY | O_CLOEXEC);
		ASSERT_EQ(pread(fd, plain.data(), c.len, (off_t)c.off), (ssize_t)c.len);
		close(fd);
		ASSERT_EQ(memcmp(out.data(), plain.data(), c.len), 0) << "file content";
	}
	EXPECT_EQ(rec_.Total(), 0u) << "a waiting submitter's request has no callback";
	DUX4L_aio_destroy(&aio_);
	EXPECT_EQ(aio_, nullptr);
	EXPECT_EQ(zsc_.c_io_finished, 8u);
	EXPECT_EQ(zsc_.c_io_finished_write, 4u);
	EXPECT_EQ(zsc_.c_io_finished_bytes_read, kPage + (64 << 10) + (1 << 20) + kPage);
	uint64_t buckets = zsc_.c_io_read_10us + zsc_.c_io_read_100us + zsc_.c_io_read_1000us +
			   zsc_.c_io_read_10000us + zsc_.c_io_read_100000us +
			   zsc_.c_io_read_1000000us + zsc_.c_io_read_1000000us_up;
	EXPECT_EQ(buckets, 4u);
}

TEST_P(AioEngine, AsynchronousRoundTripsAreByteExact)
{
	ASSERT_NE(Make(8, 16), nullptr);
	constexpr int kReqs = 48;
	constexpr size_t kLen = 64 << 10;
	std::vector<std::unique_ptr<Buffer>> out, in;
	for (int i = 0; i < kReqs; i++) {
		out.push_back(std::make_unique<Buffer>(kLen));
		in.push_back(std::make_unique<Buffer>(kLen));
		out.back()->Fill(100 + i);
		ASSERT_EQ(Write(*out[i], i * kLen, 0, -1, i).code, dux4l_aio_e_started);
	}
	ASSERT_TRUE(rec_.WaitFor(kReqs));
	for (int i = 0; i < kReqs; i++)
		ASSERT_EQ(Read(*in[i], i * kLen, 0, -1, 1000 + i).code, dux4l_aio_e_started);
	ASSERT_TRUE(rec_.WaitFor(2 * kReqs));
	for (int i = 0; i < kReqs; i++) {
		EXPECT_EQ(rec_.ErrorOf(i), 0);
		EXPECT_EQ(rec_.ErrorOf(1000 + i), 0);
		EXPECT_EQ(memcmp(out[i]->data(), in[i]->data(), kLen), 0) << "request " << i;
	}
	DUX4L_aio_destroy(&aio_);
	EXPECT_EQ(zsc_.c_io_finished_bytes_write, kReqs * kLen);
	EXPECT_EQ(zsc_.c_io_finished_read, (uint64_t)kReqs);
}

// A request limit of 1 leaves room for one transfer on every engine.
TEST_P(AioEngine, SingleRequestLimitWorks)
{
	ASSERT_NE(Make(1, 1), nullptr);
	Buffer out(8 * kPage), in(8 * kPage);
	out.Fill(7);
	for (int i = 0; i < 4; i++) {
		ASSERT_EQ(Write(out, i * out.size(), 0, 0).code, dux4l_aio_e_finished);
		ASSERT_EQ(Read(in, i * out.size(), 0, 0).code, dux4l_aio_e_finished);
		ASSERT_EQ(memcmp(out.data(), in.data(), out.size()), 0);
	}
}

// A channel owns max(max_io, queuelen) request slots, and both kernel engines raise the
// asked max_io to a power of two: native AIO uses it whole, io_uring keeps one entry of
// that ring for its nudge read (and a ring of at least 2). Rows at a power of two and one
// past it.
TEST_P(AioEngine, RequestSlotsFollowTheRingSize)
{
	const struct {
		uint32_t asked, classic, iouring;
	} rows[] = {{1, 1, 1},   {2, 2, 1},       {3, 4, 3},       {8, 8, 7},
		    {9, 16, 15}, {100, 128, 127}, {128, 128, 127}, {129, 256, 255}};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.asked);
		{
			std::lock_guard<std::mutex> lock(gate_.mtx);
			gate_.open = false;
			gate_.entered = 0;
			gate_.left = 0;
		}
		ASSERT_NE(Make(row.asked, 1), nullptr);
		const bool uring = strcmp(DUX4L_aio_engine(aio_), "iouring") == 0;
		const uint32_t slots = uring ? row.iouring : row.classic;
		StallAll();
		// The stalled write holds one slot of every channel.
		EXPECT_EQ(FillAll(1), (int)((slots - 1) * GetParam().channels));
		gate_.Open();
		DUX4L_aio_destroy(&aio_);
	}
}

// The deadline table with every slot taken: negative does not wait, a passed deadline
// gives up, 0 waits without limit, and the outcome of a slot wait then depends on
// when_finish.
TEST_P(AioEngine, DeadlinesWhileEverySlotIsTaken)
{
	ASSERT_NE(Make(2, 4), nullptr);
	StallAll();
	int filled = FillAll(1);
	ASSERT_GT(filled, 0);
	EXPECT_GT(Counter(&ZSC_dux4_store::c_io_limited), 0u) << "requests wait behind max_io";
	uint64_t queued = Counter(&ZSC_dux4_store::g_io_queued);
	Buffer buf(kPage);

	dux4l_aio_result r = Write(buf, 0, -1, 0);
	EXPECT_EQ(r.code, dux4l_aio_e_again);
	EXPECT_EQ(r.errno_val, 0);
	EXPECT_EQ(Counter(&ZSC_dux4_store::g_io_queued), queued) << "again changes no counter";
	EXPECT_EQ(Counter(&ZSC_dux4_store::g_io_blocked), 0u);

	ztim_real t0 = ZTIM_real();
	r = Write(buf, 0, t0 + 0.2, 0);
	EXPECT_EQ(r.code, dux4l_aio_e_again);
	EXPECT_GE(ZTIM_real() - t0, 0.15);
	EXPECT_EQ(Counter(&ZSC_dux4_store::g_io_blocked), 0u);

	Buffer b1(kPage), b2(kPage), b3(kPage);
	b1.Fill(11);
	b2.Fill(12);
	b3.Fill(13);
	dux4l_aio_result r1{}, r2{}, r3{};
	std::thread t1([&] { r1 = Write(b1, 100 * kPage, 0, -1, 501); });
	std::thread t2([&] { r2 = Write(b2, 101 * kPage, 0, 0, 502); });
	std::thread t3([&] { r3 = Write(b3, 102 * kPage, ZTIM_real() + 60, 0, 503); });
	WaitBlocked(3);
	EXPECT_EQ(DUX4L_aio_pending(aio_), GetParam().channels + filled + 3);
	gate_.Open();
	t1.join();
	t2.join();
	t3.join();
	EXPECT_EQ(r1.code, dux4l_aio_e_started);
	EXPECT_EQ(r2.code, dux4l_aio_e_finished);
	EXPECT_EQ(r3.code, dux4l_aio_e_finished);
	ASSERT_TRUE(rec_.WaitFor(filled + 1));
	EXPECT_EQ(rec_.ErrorOf(501), 0);
	for (int i = 1; i <= filled; i++)
		EXPECT_EQ(rec_.ErrorOf(i), 0);
	EXPECT_EQ(rec_.Total(), (size_t)filled + 1)
	    << "waiters that got their outcome get no callback";
	Buffer in(kPage);
	ASSERT_EQ(Read(in, 101 * kPage, 0, 0).code, dux4l_aio_e_finished);
	EXPECT_EQ(memcmp(in.data(), b2.data(), kPage), 0);
}

TEST_P(AioEngine, FinishDeadlineDetachesToTheCallback)
{
	ASSERT_NE(Make(2, 4), nullptr);
	StallAll();
	Buffer out(4 * kPage);
	out.Fill(21);
	ztim_real t0 = ZTIM_real();
	dux4l_aio_result r = Write(out, 40 * kPage, 0, t0 + 0.2, 77);
	EXPECT_EQ(r.code, dux4l_aio_e_timeout_detach);
	EXPECT_GE(ZTIM_real() - t0, 0.15);
	EXPECT_EQ(rec_.Total(), 0u);
	gate_.Open();
	ASSERT_TRUE(rec_.WaitFor(1));
	EXPECT_EQ(rec_.ErrorOf(77), 0);
	Buffer in(4 * kPage);
	ASSERT_EQ(Read(in, 40 * kPage, 0, 0).code, dux4l_aio_e_finished);
	EXPECT_EQ(memcmp(in.data(), out.data(), out.size()), 0);
}

// Stop with queued requests, requests in the kernel and submitters waiting for a slot:
// each request is reported exactly once, the waiting submitters are canceled, later
// submissions are refused, and every gauge returns to 0.
TEST_P(AioEngine, StopCancelsQueuedAndWaiting)
{
	ASSERT_NE(Make(2, 4), nullptr);
	StallAll();
	int filled = FillAll(1);
	Buffer b1(kPage), b2(kPage);
	dux4l_aio_result r1{}, r2{};
	std::thread t1([&] { r1 = Write(b1, 0, 0, 0, 601); });
	std::thread t2([&] { r2 = Write(b2, 0, 0, -1, 602); });
	WaitBlocked(2);
	DUX4L_aio_stop(aio_);
	DUX4L_aio_stop(aio_);
	EXPECT_EQ(Write(b1, 0, 0, 0).code, dux4l_aio_e_canceled);
	EXPECT_EQ(Write(b1, 0, -1, -1).code, dux4l_aio_e_canceled);
	gate_.Open();
	// Destroy may come while the canceled submitters are still on their way out.
	DUX4L_aio_destroy(&aio_);
	t1.join();
	t2.join();
	EXPECT_EQ(r1.code, dux4l_aio_e_canceled);
	EXPECT_EQ(r2.code, dux4l_aio_e_canceled);
	ASSERT_TRUE(rec_.WaitFor(filled));
	int canceled = 0;
	for (int i = 1; i <= filled; i++) {
		int e = rec_.ErrorOf(i);
		EXPECT_TRUE(e == 0 || e == ECANCELED) << e;
		canceled += e == ECANCELED;
	}
	EXPECT_GT(canceled, 0) << "queued requests never reach the kernel after stop";
	EXPECT_EQ(rec_.Total(), (size_t)filled);
}

// A completion callback may submit to its own engine when it waits for nothing: a chain
// of writes, each started from the callback of the one before, runs to its end while
// other submitters use the engine, and the written pages read back.
struct Chain {
	dux4l_aio *aio = nullptr;
	unsigned char *base = nullptr;
	int length = 0;
	std::atomic<int> next{1};
	std::atomic<int> refused{0};
	Completions done;

	static void Finish(int error, void *priv, void *priv2, void *calldown)
	{
		auto *self = static_cast<Chain *>(priv);
		int i = self->next.fetch_add(1);
		if (error == 0 && i < self->length) {
			dux4l_aio_result r = DUX4L_aio_write(
			    self->aio, kPage, (size_t)i * kPage, self->base + (size_t)i * kPage, -1,
			    -1, Chain::Finish, self, (void *)(uintptr_t)i);
			if (r.code == dux4l_aio_e_started)
				return Completions::Finish(error, &self->done, priv2, calldown);
			self->refused++;
		}
		Completions::Finish(error, &self->done, priv2, calldown);
	}
};

TEST_P(AioEngine, CallbackSubmitsToItsOwnEngine)
{
	ASSERT_NE(Make(4, 64), nullptr);
	constexpr int kLength = 40;
	Buffer pages(kLength * kPage);
	pages.Fill(31);
	Chain chain;
	chain.aio = aio_;
	chain.base = pages.data();
	chain.length = kLength;
	ASSERT_EQ(DUX4L_aio_write(aio_, kPage, 0, pages.data(), 0, -1, Chain::Finish, &chain,
				  (void *)(uintptr_t)0)
		      .code,
		  dux4l_aio_e_started);
	// Waiting submitters at the same time, on their own pages.
	Buffer other(kPage), back(kPage);
	other.Fill(32);
	for (int i = 0; i < 20; i++)
		ASSERT_EQ(Write(other, (size_t)(kLength + i) * kPage, 0, 0).code,
			  dux4l_aio_e_finished);
	ASSERT_TRUE(chain.done.WaitFor(kLength));
	EXPECT_EQ(chain.refused.load(), 0);
	for (int i = 0; i < kLength; i++)
		EXPECT_EQ(chain.done.ErrorOf((uintptr_t)i), 0);
	Buffer in(kLength * kPage);
	ASSERT_EQ(Read(in, 0, 0, 0, 0, in.size()).code, dux4l_aio_e_finished);
	EXPECT_EQ(memcmp(in.data(), pages.data(), pages.size()), 0);
	ASSERT_EQ(Read(back, (size_t)(kLength + 19) * kPage, 0, 0).code, dux4l_aio_e_finished);
	EXPECT_EQ(memcmp(back.data(), other.data(), kPage), 0);
}

// Destroy while submitter threads race with it and requests are in the kernel: every
// submission that was started is reported exactly once, none other is.
TEST_P(AioEngine, DestroyWithRequestsInFlight)
{
	ASSERT_NE(Make(8, 16), nullptr);
	constexpr int kThreads = 3;
	std::vector<std::vector<uintptr_t>> started(kThreads);
	std::atomic<bool> go{false};
	std::atomic<int> submitted{0};
	std::vector<std::thread> threads;
	// A submitter that saw canceled may still have requests in the kernel: the buffers
	// stay until destroy has reported every request.
	std::vector<std::unique_ptr<Buffer>> bufs;
	for (int t = 0; t < kThreads; t++) {
		bufs.push_back(std::make_unique<Buffer>(256 << 10));
		bufs.back()->Fill(t);
	}
	for (int t = 0; t < kThreads; t++) {
		threads.emplace_back([&, t] {
			Buffer &buf = *bufs[t];
			while (!go.load())
				std::this_thread::yield();
			for (uintptr_t i = 0;; i++) {
				uintptr_t id = ((uintptr_t)(t + 1) << 20) | i;
				size_t off =
				    ((t * 20 + i % 20) * buf.size()) % (kFileSize - buf.size());
				dux4l_aio_result r = Write(buf, off, 0, -1, id);
				if (r.code == dux4l_aio_e_canceled)
					break;
				if (r.code == dux4l_aio_e_again)
					continue;  // woken without a slot while stopping
				EXPECT_EQ(r.code, dux4l_aio_e_started);
				started[t].push_back(id);
				submitted++;
			}
		});
	}
	go = true;
	for (int i = 0; i < 4000 && submitted.load() < 40; i++)
		usleep(5000);
	usleep(10000);
	DUX4L_aio_stop(aio_);
	for (auto &th : threads)
		th.join();
	DUX4L_aio_destroy(&aio_);
	size_t n = 0;
	for (int t = 0; t < kThreads; t++) {
		for (uintptr_t id : started[t]) {
			int e = rec_.ErrorOf(id);
			EXPECT_TRUE(e == 0 || e == ECANCELED) << e;
		}
		n += started[t].size();
	}
	EXPECT_EQ(rec_.Total(), n);
	EXPECT_GT(n, 0u);
}

// Destroy while reads are in the kernel: each is reported exactly once, and only after the
// kernel is done with its buffer, so a buffer no longer changes once its request was
// reported.
struct Snapshot {
	std::mutex mtx;
	std::map<uintptr_t, std::vector<unsigned char>> taken;
	std::map<uintptr_t, int> errors;
	std::map<uintptr_t, const unsigned char *> buffers;
	size_t len = 0;

	static void Finish(int error, void *priv, void *priv2, void *calldown)
	{
		auto *self = static_cast<Snapshot *>(priv);
		std::lock_guard<std::mutex> lock(self->mtx);
		uintptr_t id = (uintptr_t)priv2;
		const unsigned char *b = self->buffers[id];
		self->taken[id].assign(b, b + self->len);
		self->errors[id] = error;
	}
};

TEST_P(AioEngine, DestroyReportsOnlyAfterTheKernelIsDone)
{
	constexpr int kReqs = 16;
	constexpr size_t kLen = 512 << 10;
	ASSERT_NE(Make(kReqs, kReqs), nullptr);
	Buffer pattern(kLen);
	pattern.Fill(99);
	for (int i = 0; i < kReqs; i++)
		ASSERT_EQ(Write(pattern, i * kLen, 0, 0).code, dux4l_aio_e_finished);
	Snapshot snap;
	snap.len = kLen;
	std::vector<std::unique_ptr<Buffer>> bufs;
	for (int i = 0; i < kReqs; i++) {
		bufs.push_back(std::make_unique<Buffer>(kLen));
		snap.buffers[i + 1] = bufs.back()->data();
	}
	// A slot comes back a moment after the write that held it was reported, so each read
	// may wait for one; a read that failed to start must not end the test before destroy,
	// while the others still report into `snap`.
	for (int i = 0; i < kReqs; i++)
		EXPECT_EQ(DUX4L_aio_read(aio_, kLen, i * kLen, bufs[i]->data(), 0, -1,
					 Snapshot::Finish, &snap, (void *)(uintptr_t)(i + 1))
			      .code,
			  dux4l_aio_e_started)
		    << "request " << i + 1;
	DUX4L_aio_destroy(&aio_);
	ASSERT_EQ(snap.taken.size(), (size_t)kReqs) << "every request reported by destroy";
	usleep(50000);
	for (int i = 0; i < kReqs; i++) {
		int e = snap.errors[i + 1];
		EXPECT_TRUE(e == 0 || e == ECANCELED) << e;
		EXPECT_EQ(memcmp(snap.taken[i + 1].data(), bufs[i]->data(), kLen), 0)
		    << "request " << i + 1 << " changed its buffer after it was reported";
		if (e == 0) {
			EXPECT_EQ(memcmp(bufs[i]->data(), pattern.data(), kLen), 0);
		}
	}
}

// Results injected through the seam, on the first completion of the marked request only.
struct Injection {
	const char *label;
	long (*result)(long res);
	dux4l_aio_e_result want;
	int want_errno;
	bool retried;
};

std::atomic<const void *> inject_ptr{nullptr};
std::atomic<long (*)(long)> inject_fn{nullptr};

long inject_hook(const dux4l_aio_req *req, long res)
{
	const void *want = inject_ptr.load();
	if (want != nullptr && req->data.ptr == want &&
	    inject_ptr.compare_exchange_strong(want, nullptr))
		return inject_fn.load()(res);
	return res;
}

const Injection injections[] = {
    {"short", [](long res) { return res / 2 / 4096 * 4096; }, dux4l_aio_e_finished, 0, true},
    {"again", [](long) { return (long)-EAGAIN; }, dux4l_aio_e_finished, 0, true},
    {"zero", [](long) { return 0L; }, dux4l_aio_e_errno, EIO, false},
    {"eio", [](long) { return (long)-EIO; }, dux4l_aio_e_errno, EIO, false},
    {"enospc", [](long) { return (long)-ENOSPC; }, dux4l_aio_e_errno, ENOSPC, false},
};

TEST_P(AioEngine, InjectedKernelResults)
{
	ASSERT_NE(Make(4, 4), nullptr);
	dux4l_aio_result_hook = inject_hook;
	uint64_t retried = 0;
	size_t off = 0;
	for (const Injection &inj : injections) {
		for (dux4l_aio_oper oper : {aio_write, aio_read}) {
			SCOPED_TRACE(std::string(inj.label) +
				     (oper == aio_read ? " read" : " write"));
			Buffer out(16 * kPage), in(16 * kPage);
			out.Fill((uint32_t)off);
			ASSERT_EQ(Write(out, off, 0, 0).code, dux4l_aio_e_finished);
			Buffer &target = oper == aio_read ? in : out;
			inject_fn = inj.result;
			inject_ptr = target.data();
			dux4l_aio_result r =
			    oper == aio_read ? Read(in, off, 0, 0) : Write(out, off, 0, 0);
			EXPECT_EQ(inject_ptr.load(), nullptr) << "the seam saw the request";
			EXPECT_EQ(r.code, inj.want);
			EXPECT_EQ(r.errno_val, inj.want_errno);
			retried += inj.retried;
			if (inj.want == dux4l_aio_e_finished) {
				ASSERT_EQ(Read(in, off, 0, 0).code, dux4l_aio_e_finished);
				EXPECT_EQ(memcmp(in.data(), out.data(), out.size()), 0);
			}
			// The same outcome through the callback of an asynchronous request.
			inject_fn = inj.result;
			inject_ptr = target.data();
			uintptr_t id = 900 + off / kPage;
			r = oper == aio_read ? Read(in, off, 0, -1, id)
					     : Write(out, off, 0, -1, id);
			EXPECT_EQ(r.code, dux4l_aio_e_started);
			ASSERT_TRUE(rec_.WaitForId(id));
			EXPECT_EQ(rec_.ErrorOf(id), inj.want_errno);
			retried += inj.retried;
			off += 16 * kPage;
		}
	}
	dux4l_aio_result_hook = nullptr;
	DUX4L_aio_destroy(&aio_);
	EXPECT_EQ(zsc_.c_io_retried, retried);
}

// Real kernel answers that make no progress or refuse a request end it with an error
// instead of retrying for ever.
TEST_P(AioEngine, EndOfFileAndRefusedRequestsFail)
{
	ASSERT_NE(Make(4, 4), nullptr);
	Buffer buf(2 * kPage);
	dux4l_aio_result r = Read(buf, kFileSize, 0, 0, 0, kPage);
	EXPECT_EQ(r.code, dux4l_aio_e_errno);
	EXPECT_EQ(r.errno_val, EIO);
	r = Read(buf, kFileSize - kPage, 0, 0);
	EXPECT_EQ(r.code, dux4l_aio_e_errno) << "straddling the end of the file";
	EXPECT_EQ(r.errno_val, EIO);
	DUX4L_aio_destroy(&aio_);

	int ro = open(file_->path().c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
	ASSERT_GE(ro, 0);
	ASSERT_NE(Make(4, 4, ro), nullptr);
	r = Write(buf, 0, 0, 0);
	EXPECT_EQ(r.code, dux4l_aio_e_errno);
	EXPECT_EQ(r.errno_val, EBADF);
	ASSERT_EQ(Write(buf, 0, 0, -1, 5).code, dux4l_aio_e_started);
	ASSERT_TRUE(rec_.WaitFor(1));
	EXPECT_EQ(rec_.ErrorOf(5), EBADF);
	r = Read(buf, 0, 0, 0);
	EXPECT_EQ(r.code, dux4l_aio_e_finished) << "the engine goes on after a refusal";
	DUX4L_aio_destroy(&aio_);
	close(ro);
}

// The kernel may take none of a batch (io_submit answering 0): the first request then
// ends with EAGAIN, as a refusal does, instead of being offered again for ever.
TEST_P(AioEngine, SubmitTakingNothingFailsWithEagain)
{
	if (GetParam().engine != dux4l_aio_e_classic)
		GTEST_SKIP() << "io_submit is the native AIO engine's";
	ASSERT_NE(Make(4, 4), nullptr);
	Buffer buf(kPage);
	seam::SubmitTakesNothingAt(0);
	dux4l_aio_result r = Write(buf, 0, 0, 0);
	seam::SubmitTakesNothingAt(-1);
	EXPECT_EQ(r.code, dux4l_aio_e_errno);
	EXPECT_EQ(r.errno_val, EAGAIN);
	EXPECT_EQ(Write(buf, 0, 0, 0).code, dux4l_aio_e_finished) << "the engine goes on";
}

const Kind kinds[] = {
    {"classic", dux4l_aio_e_classic, 1, false},
    {"iouring", dux4l_aio_e_iouring, 1, false},
    {"auto", dux4l_aio_e_auto, 1, true},
    {"mux_classic", dux4l_aio_e_classic, 2, true},
    {"mux_iouring", dux4l_aio_e_iouring, 3, false},
};

INSTANTIATE_TEST_SUITE_P(Engines, AioEngine, ::testing::ValuesIn(kinds), KindName);

// The kernel refuses io_uring rings above 32768 entries: larger request counts are
// clamped to the largest ring, for io_uring asked by name and for auto alike.
TEST(AioIouringRing, RequestCountsAboveTheLargestRingAreClamped)
{
	if (!DUX4L_can_iouring() || !DUX4L_can_iouring_register_files())
		GTEST_SKIP() << "io_uring is refused on this machine";
	DirectFile file("ring", 1 << 20);
	Buffer out(kPage), in(kPage);
	MessageLog log;
	dux4l_msg ctx = log.Context();
	const uint32_t counts[] = {32767, 32768, 32769, 65536, 4294967295u};
	uint32_t seed = 1;
	for (dux4l_aio_e_engine engine : {dux4l_aio_e_iouring, dux4l_aio_e_auto}) {
		for (uint32_t max_io : counts) {
			SCOPED_TRACE(std::to_string(engine) + " " + std::to_string(max_io));
			dux4l_aio_params params = {engine, 1, max_io, 4, nullptr, nullptr};
			dux4l_aio *aio = DUX4L_aio_new(&ctx, file.fd(), &params, "ring", nullptr);
			ASSERT_NE(aio, nullptr) << (log.lines.empty() ? "" : log.lines.back());
			EXPECT_STREQ(DUX4L_aio_engine(aio), "iouring");
			out.Fill(seed++);
			EXPECT_EQ(DUX4L_aio_write(aio, kPage, 0, out.data(), 0, 0, nullptr, nullptr,
						  nullptr)
				      .code,
				  dux4l_aio_e_finished);
			EXPECT_EQ(DUX4L_aio_read(aio, kPage, 0, in.data(), 0, 0, nullptr, nullptr,
						 nullptr)
				      .code,
				  dux4l_aio_e_finished);
			EXPECT_EQ(memcmp(in.data(), out.data(), kPage), 0);
			DUX4L_aio_destroy(&aio);
		}
	}
	EXPECT_TRUE(log.lines.empty());
}

// Destroying a multi-channel engine while completion callbacks on every channel keep
// submitting to it: the callbacks meet a stopped engine, never a channel being torn down,
// and every write that was started is reported exactly once.
struct Resubmitter {
	dux4l_aio *aio = nullptr;
	unsigned char *page = nullptr;
	std::atomic<long> started{0};
	std::atomic<long> reported{0};

	static void Finish(int error, void *priv, void *priv2, void *calldown)
	{
		auto *self = static_cast<Resubmitter *>(priv);
		if (error == 0) {
			dux4l_aio_result r =
			    DUX4L_aio_write(self->aio, kPage, (uintptr_t)priv2, self->page, -1, -1,
					    Finish, self, priv2);
			if (r.code == dux4l_aio_e_started)
				self->started++;
		}
		self->reported++;
	}
};

struct MuxKind {
	const char *label;
	dux4l_aio_e_engine engine;
	uint32_t channels;
};

class AioMuxDestroy : public ::testing::TestWithParam<MuxKind> {};

TEST_P(AioMuxDestroy, CallbacksResubmittingWhileDestroyed)
{
	const MuxKind &k = GetParam();
	if (k.engine == dux4l_aio_e_iouring && !DUX4L_can_iouring())
		GTEST_SKIP() << "io_uring is refused on this machine";
	DirectFile file(k.label, 1 << 20);
	Buffer page(kPage);
	page.Fill(7);
	MessageLog log;
	dux4l_msg ctx = log.Context();
	constexpr int kRounds = 30;
	const int chains = (int)k.channels * 3;
	for (int round = 0; round < kRounds; round++) {
		SCOPED_TRACE(round);
		dux4l_aio_params params = {k.engine, k.channels, 4, 8, nullptr, nullptr};
		Resubmitter rs;
		rs.aio = DUX4L_aio_new(&ctx, file.fd(), &params, "mux", nullptr);
		ASSERT_NE(rs.aio, nullptr);
		rs.page = page.data();
		for (int c = 0; c < chains; c++) {
			dux4l_aio_result r = DUX4L_aio_write(
			    rs.aio, kPage, (size_t)c * kPage, page.data(), -1, -1,
			    Resubmitter::Finish, &rs, (void *)(uintptr_t)(c * kPage));
			ASSERT_EQ(r.code, dux4l_aio_e_started);
			rs.started++;
		}
		// Let the chains run a little: destroy then meets callbacks on every channel.
		while (rs.reported.load() < (long)chains * (1 + round % 4))
			std::this_thread::yield();
		dux4l_aio *aio = rs.aio;
		DUX4L_aio_destroy(&aio);
		EXPECT_EQ(aio, nullptr);
		EXPECT_EQ(rs.reported.load(), rs.started.load());
	}
	EXPECT_TRUE(log.lines.empty());
}

const MuxKind mux_kinds[] = {
    {"classic_2", dux4l_aio_e_classic, 2},
    {"classic_4", dux4l_aio_e_classic, 4},
    {"iouring_2", dux4l_aio_e_iouring, 2},
    {"iouring_4", dux4l_aio_e_iouring, 4},
};

INSTANTIATE_TEST_SUITE_P(Channels, AioMuxDestroy, ::testing::ValuesIn(mux_kinds),
			 [](const ::testing::TestParamInfo<MuxKind> &info) {
				 return std::string(info.param.label);
			 });

}  // namespace
