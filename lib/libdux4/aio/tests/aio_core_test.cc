// The request core against a simple model: random non-waiting submissions and random
// engine passes (completions with random outcomes, give-back, hand-over to waiting slots,
// starts), with the test itself playing the engine thread, deterministically; the hand-over
// of a freed slot to a submitter that waits for one. Also the parser of
// DUX4_IOURING_DISABLE.
#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "aio/aio_core.h"
#include "aio/aio_engines.h"
#include "dux4/dux4l_host.h"

namespace {

struct Outcome {
	std::vector<int> errors;
};

std::map<uintptr_t, Outcome> *outcomes;

void record(int error, void *priv, void *priv2, void *calldown)
{
	(*outcomes)[(uintptr_t)priv2].errors.push_back(error);
}

// The model: slots are counted; a request is idle, queued (FIFO) or running.
struct Model {
	uint32_t n_req, max_io;
	std::deque<uintptr_t> queue;
	std::vector<uintptr_t> running;
	std::map<uintptr_t, size_t> len;
	uint32_t idle() const { return n_req - (uint32_t)queue.size() - (uint32_t)running.size(); }
};

class AioCoreModel : public ::testing::TestWithParam<uint32_t> {
protected:
	void SetUp() override
	{
		outcomes = &outcomes_;
		ZSYNC_mtx_init(&mtx_, nullptr);
		dux4l_aio_store_counterptrs(&cp_, &zsc_);
		int nudge = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
		ASSERT_GE(nudge, 0);
		dux4l_aio_params p = {dux4l_aio_e_classic, 1, max_io_, queuelen_, &cp_, &mtx_};
		dux4l_aio_common_init(&common_, -1, nudge, &p);
		busy_.init();
	}
	void TearDown() override { ZSYNC_mtx_fini(&mtx_); }

	// One engine pass: report `finish` of the running requests, give back, start.
	void Pass(const std::vector<std::pair<dux4l_aio_req *, int>> &finish, ztim_mono now)
	{
		dux4l_aio_reqlist recycle;
		for (auto [req, error] : finish) {
			dux4l_aio_common_report(req, error, nullptr);
			busy_.remove(req);
			recycle.push_tail(req);
		}
		ZSYNC_mtx_lock(&mtx_);
		while (dux4l_aio_req *req = recycle.pop_head())
			dux4l_aio_common_give_back(&common_, req, now);
		dux4l_aio_common_queue_blocked(&common_);
		while (dux4l_aio_req *req = dux4l_aio_common_next_queued(&common_)) {
			dux4l_aio_common_started(&common_, req, now);
			busy_.push_tail(req);
		}
		common_.nudge_needed = 1;
		dux4l_aio_common_unlock_wake(&common_);
	}

	uint32_t max_io_ = GetParam();
	uint32_t queuelen_ = GetParam() * 2 + 1;
	zsync_mtx mtx_;
	ZSC_dux4_store zsc_ = {};
	dux4l_aio_counterptrs cp_ = {};
	dux4l_aio_common common_;
	dux4l_aio_reqlist busy_;
	std::map<uintptr_t, Outcome> outcomes_;
	alignas(4096) static unsigned char page_[4096 * 4];
};

alignas(4096) unsigned char AioCoreModel::page_[4096 * 4];

TEST_P(AioCoreModel, RandomOperationsMatchTheModel)
{
	std::mt19937 rng(GetParam());
	Model m{common_.n_req, max_io_, {}, {}, {}};
	ASSERT_EQ(common_.n_req, std::max(max_io_, queuelen_));
	std::map<uintptr_t, int> expect_error;
	std::map<uintptr_t, dux4l_aio_req *> slot_of;
	uint64_t limited = 0, finished = 0, finished_bytes = 0;
	uintptr_t next_id = 1;
	ztim_mono now = 0;

	for (int step = 0; step < 3000; step++) {
		now += 0.00003 * (rng() % 100);
		if (rng() % 3 != 0) {
			size_t len = 4096 * (1 + rng() % 4);
			dux4l_aio_oper oper = rng() % 2 ? aio_read : aio_write;
			uintptr_t id = next_id++;
			ZSYNC_mtx_lock(&mtx_);
			dux4l_aio_result r = dux4l_aio_common_submit_unlock(
			    &common_, oper, len, 0, page_, -1, -1, record, nullptr, (void *)id);
			if (m.idle() == 0) {
				ASSERT_EQ(r.code, dux4l_aio_e_again) << "step " << step;
				continue;
			}
			ASSERT_EQ(r.code, dux4l_aio_e_started) << "step " << step;
			m.queue.push_back(id);
			m.len[id] = len;
			if (m.queue.size() + m.running.size() > m.max_io)
				limited++;
		} else {
			// Complete a random subset of the running requests, in random order.
			std::vector<std::pair<dux4l_aio_req *, int>> finish;
			std::vector<uintptr_t> keep;
			std::shuffle(m.running.begin(), m.running.end(), rng);
			for (uintptr_t id : m.running) {
				if (rng() % 2) {
					int error = rng() % 4 == 0 ? EIO : 0;
					finish.emplace_back(slot_of[id], error);
					expect_error[id] = error;
					finished++;
					finished_bytes += m.len[id];
				} else {
					keep.push_back(id);
				}
			}
			m.running = keep;
			Pass(finish, now);
			while (m.running.size() < m.max_io && !m.queue.empty()) {
				m.running.push_back(m.queue.front());
				m.queue.pop_front();
			}
			// The started requests are the busy list's tail, in queue order.
			std::vector<uintptr_t> busy_ids;
			for (dux4l_aio_req *r = busy_.first; r != nullptr; r = r->next) {
				uintptr_t id = (uintptr_t)r->data.func_priv2;
				busy_ids.push_back(id);
				slot_of[id] = r;
			}
			std::vector<uintptr_t> want = m.running;
			std::sort(want.begin(), want.end());
			std::sort(busy_ids.begin(), busy_ids.end());
			ASSERT_EQ(busy_ids, want) << "step " << step;
		}
		ZSYNC_mtx_lock(&mtx_);
		ASSERT_EQ(common_.n_queued, m.queue.size());
		ASSERT_EQ(common_.n_running, m.running.size());
		ASSERT_EQ(common_.n_idle, m.idle());
		ASSERT_EQ(zsc_.g_io_queued, m.queue.size());
		ASSERT_EQ(zsc_.g_io_running, m.running.size());
		ASSERT_EQ(zsc_.g_io_queued_read + zsc_.g_io_queued_write, m.queue.size());
		uint64_t running_bytes = 0;
		for (uintptr_t id : m.running)
			running_bytes += m.len[id];
		ASSERT_EQ(zsc_.g_io_running_bytes, running_bytes);
		ASSERT_EQ(zsc_.c_io_limited, limited);
		ASSERT_EQ(zsc_.c_io_finished, finished);
		ASSERT_EQ(zsc_.c_io_finished_bytes, finished_bytes);
		ZSYNC_mtx_unlock(&mtx_);
		ASSERT_EQ(dux4l_aio_common_pending(&common_), m.queue.size() + m.running.size());
	}

	// Shut-down: the engine reports what it holds canceled, then the core cancels the queue.
	dux4l_aio_common_stop(&common_);
	ZSYNC_mtx_lock(&mtx_);
	dux4l_aio_result r = dux4l_aio_common_submit_unlock(&common_, aio_read, 4096, 0, page_, 0,
							    0, record, nullptr, (void *)next_id);
	EXPECT_EQ(r.code, dux4l_aio_e_canceled);
	dux4l_aio_reqlist canceled;
	while (dux4l_aio_req *req = busy_.pop_head()) {
		dux4l_aio_common_report_canceled(req, nullptr);
		canceled.push_tail(req);
	}
	ZSYNC_mtx_lock(&mtx_);
	while (dux4l_aio_req *req = canceled.pop_head())
		dux4l_aio_common_give_back_canceled(&common_, req);
	ZSYNC_mtx_unlock(&mtx_);
	dux4l_aio_common_cancel(&common_, nullptr);
	for (uintptr_t id : m.running)
		expect_error[id] = ECANCELED;
	for (uintptr_t id : m.queue)
		expect_error[id] = ECANCELED;

	EXPECT_EQ(zsc_.g_io_queued, 0u);
	EXPECT_EQ(zsc_.g_io_running, 0u);
	EXPECT_EQ(zsc_.g_io_running_bytes, 0u);
	EXPECT_EQ(zsc_.c_io_finished, finished) << "canceled requests are not finished";
	ASSERT_EQ(outcomes_.size(), expect_error.size());
	for (auto &[id, error] : expect_error) {
		ASSERT_EQ(outcomes_[id].errors.size(), 1u) << "request " << id;
		EXPECT_EQ(outcomes_[id].errors[0], error) << "request " << id;
	}
	uint64_t buckets = 0;
	for (uint64_t *c :
	     {&zsc_.c_io_read_10us, &zsc_.c_io_read_100us, &zsc_.c_io_read_1000us,
	      &zsc_.c_io_read_10000us, &zsc_.c_io_read_100000us, &zsc_.c_io_read_1000000us,
	      &zsc_.c_io_read_1000000us_up, &zsc_.c_io_write_10us, &zsc_.c_io_write_100us,
	      &zsc_.c_io_write_1000us, &zsc_.c_io_write_10000us, &zsc_.c_io_write_100000us,
	      &zsc_.c_io_write_1000000us, &zsc_.c_io_write_1000000us_up})
		buckets += *c;
	EXPECT_EQ(buckets, finished);
	dux4l_aio_common_fini(&common_);
}

INSTANTIATE_TEST_SUITE_P(Limits, AioCoreModel, ::testing::Values(1u, 3u, 8u));

// A core of one slot with its own lock and counters; the test plays the engine thread.
class AioCoreOneSlot : public ::testing::Test {
protected:
	void SetUp() override
	{
		ZSYNC_mtx_init(&mtx, nullptr);
		dux4l_aio_store_counterptrs(&cp, &zsc);
		dux4l_aio_params p = {dux4l_aio_e_classic, 1, 1, 1, &cp, &mtx};
		ASSERT_TRUE(dux4l_aio_common_init(&common, -1, eventfd(0, EFD_CLOEXEC), &p));
	}
	void TearDown() override
	{
		dux4l_aio_common_stop(&common);
		dux4l_aio_common_cancel(&common, nullptr);
		dux4l_aio_common_fini(&common);
		ZSYNC_mtx_fini(&mtx);
	}

	zsync_mtx mtx;
	ZSC_dux4_store zsc = {};
	dux4l_aio_counterptrs cp = {};
	dux4l_aio_common common;
	alignas(4096) static unsigned char page[4096];
};

alignas(4096) unsigned char AioCoreOneSlot::page[4096];

double Past(double bound)
{
	return std::nextafter(bound, 2 * bound);
}

// Latency buckets: the first bound the latency does not exceed.
TEST_F(AioCoreOneSlot, LatencyBuckets)
{
	const struct {
		double latency;
		uint64_t ZSC_dux4_store::*bucket;
	} table[] = {
	    {0.00001, &ZSC_dux4_store::c_io_write_10us},
	    {0.00005, &ZSC_dux4_store::c_io_write_100us},
	    {0.001, &ZSC_dux4_store::c_io_write_1000us},
	    {0.01, &ZSC_dux4_store::c_io_write_10000us},
	    {0.1, &ZSC_dux4_store::c_io_write_100000us},
	    {0.9, &ZSC_dux4_store::c_io_write_1000000us},
	    {3, &ZSC_dux4_store::c_io_write_1000000us_up},
	    // Each bound belongs to its own bucket; the next larger double to the next one.
	    {Past(0.00001), &ZSC_dux4_store::c_io_write_100us},
	    {0.0001, &ZSC_dux4_store::c_io_write_100us},
	    {Past(0.0001), &ZSC_dux4_store::c_io_write_1000us},
	    {Past(0.001), &ZSC_dux4_store::c_io_write_10000us},
	    {Past(0.01), &ZSC_dux4_store::c_io_write_100000us},
	    {Past(0.1), &ZSC_dux4_store::c_io_write_1000000us},
	    {1, &ZSC_dux4_store::c_io_write_1000000us},
	    {Past(1), &ZSC_dux4_store::c_io_write_1000000us_up},
	};
	for (const auto &row : table) {
		ZSYNC_mtx_lock(&mtx);
		ASSERT_EQ(dux4l_aio_common_submit_unlock(&common, aio_write, 4096, 0, page, -1, -1,
							 nullptr, nullptr, nullptr)
			      .code,
			  dux4l_aio_e_started);
		ZSYNC_mtx_lock(&mtx);
		dux4l_aio_req *req = dux4l_aio_common_next_queued(&common);
		ASSERT_NE(req, nullptr);
		dux4l_aio_common_started(&common, req, 0.0);
		ZSYNC_mtx_unlock(&mtx);
		dux4l_aio_common_report(req, 0, nullptr);
		ZSYNC_mtx_lock(&mtx);
		dux4l_aio_common_give_back(&common, req, row.latency);
		ZSYNC_mtx_unlock(&mtx);
		EXPECT_EQ(zsc.*row.bucket, 1u) << row.latency;
		zsc.*row.bucket = 0;
	}
}

// A submitter waiting for a free slot that the engine thread hands one returns without
// taking the engine lock again: the engine thread wakes it only after releasing the lock,
// so the submitter never wakes just to sleep on that lock while the engine thread goes on
// with its pass. The test plays the engine thread and holds the engine lock while the
// submitter must return.
TEST_F(AioCoreOneSlot, SubmitterGivenASlotReturnsWithoutTheEngineLock)
{
	// The only slot runs a transfer.
	ZSYNC_mtx_lock(&mtx);
	ASSERT_EQ(dux4l_aio_common_submit_unlock(&common, aio_write, 4096, 0, page, -1, -1, nullptr,
						 nullptr, nullptr)
		      .code,
		  dux4l_aio_e_started);
	ZSYNC_mtx_lock(&mtx);
	dux4l_aio_req *first = dux4l_aio_common_next_queued(&common);
	ASSERT_NE(first, nullptr);
	dux4l_aio_common_started(&common, first, 0.0);
	ZSYNC_mtx_unlock(&mtx);

	std::promise<dux4l_aio_result> returned;
	std::future<dux4l_aio_result> result = returned.get_future();
	std::thread submitter([&] {
		ZSYNC_mtx_lock(&mtx);
		returned.set_value(dux4l_aio_common_submit_unlock(
		    &common, aio_read, 4096, 4096, page, 0, -1, nullptr, nullptr, nullptr));
	});
	for (bool blocked = false; !blocked;
	     std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
		ZSYNC_mtx_lock(&mtx);
		blocked = common.n_blocked == 1;
		ZSYNC_mtx_unlock(&mtx);
	}
	EXPECT_EQ(zsc.g_io_blocked_read, 1u);

	// One pass: the transfer completes and its slot goes to the waiting submitter.
	dux4l_aio_common_report(first, 0, nullptr);
	ZSYNC_mtx_lock(&mtx);
	dux4l_aio_common_give_back(&common, first, 0.0);
	dux4l_aio_common_queue_blocked(&common);
	dux4l_aio_req *second = dux4l_aio_common_next_queued(&common);
	ASSERT_NE(second, nullptr);
	EXPECT_EQ(second->data.off, 4096u);
	dux4l_aio_common_started(&common, second, 0.0);
	common.nudge_needed = 1;
	dux4l_aio_common_unlock_wake(&common);

	ZSYNC_mtx_lock(&mtx);
	EXPECT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready)
	    << "the submitter given a slot waits for the engine lock";
	EXPECT_EQ(zsc.g_io_blocked, 0u);
	EXPECT_EQ(zsc.g_io_blocked_read, 0u);
	EXPECT_EQ(common.n_blocked, 0u);
	ZSYNC_mtx_unlock(&mtx);
	submitter.join();
	EXPECT_EQ(result.get().code, dux4l_aio_e_started);

	dux4l_aio_common_report(second, 0, nullptr);
	ZSYNC_mtx_lock(&mtx);
	dux4l_aio_common_give_back(&common, second, 0.0);
	ZSYNC_mtx_unlock(&mtx);
}

TEST(AioIouringDisable, KeywordTable)
{
	const struct {
		const char *value;
		int bits;
		bool warns;
	} table[] = {
	    {nullptr, 0, false},
	    {"", 0, false},
	    {" , ,,", 0, false},
	    {"all", DUX4L_IOURING_DISABLE_FEATURE, false},
	    {"FEATURE", DUX4L_IOURING_DISABLE_FEATURE, false},
	    {"register_ringfd", DUX4L_IOURING_DISABLE_RINGFD, false},
	    {"register_buffers,single_issuer",
	     DUX4L_IOURING_DISABLE_BUFFERS | DUX4L_IOURING_DISABLE_SINGLE_ISSUER, false},
	    {"Register_Buffers  \tCoop_Taskrun",
	     DUX4L_IOURING_DISABLE_BUFFERS | DUX4L_IOURING_DISABLE_COOP_TASKRUN, false},
	    // A word that is no keyword spoils the whole value, wherever it stands.
	    {"register_files", -1, true},
	    {"coop_taskrun,bogus,single_issuer", -1, true},
	    {"all x", -1, true},
	};
	for (const auto &row : table) {
		char *text = nullptr;
		size_t size = 0;
		FILE *warn = open_memstream(&text, &size);
		ASSERT_NE(warn, nullptr);
		EXPECT_EQ(dux4l_iouring_parse_disable(row.value, warn), row.bits)
		    << (row.value ? row.value : "(null)");
		fclose(warn);
		EXPECT_EQ(size > 0, row.warns)
		    << (row.value ? row.value : "(null)") << ": " << text;
		free(text);
	}
}

}  // namespace
