// Sequential 1 MiB writes and reads and random 4 KiB reads at queue depth 32 through each
// engine on a 1 GiB O_DIRECT file. The engine keeps the depth: 32 request slots, and the
// submitter waits for a free one before it queues the next request.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "dux4/dux4l_aio.h"

namespace {

// Gives 1024 transfers of 1 MiB, or 262144 blocks of 4 KiB to pick from.
constexpr size_t kFileSize = 1ull << 30;
constexpr uint32_t kDepth = 32;
constexpr size_t kRandomReads = 65536;  // 256 MiB of 4 KiB reads

// The environment variable wins over the path set at build time.
std::string BenchFile()
{
	const char *env = getenv("DUX4AIO_BENCH_FILE");
	return env != nullptr ? env : DUX4AIO_BENCH_FILE;
}

// Gathers the completions of one pass. It lives on the submitter's stack, so the pass must not end
// before its last callback has run.
struct Done {
	std::mutex mtx;
	std::condition_variable cv;
	size_t count = 0;
	std::atomic<int> errors{0};

	static void Finish(int error, void *priv, void *priv2, void *calldown)
	{
		auto *self = static_cast<Done *>(priv);
		// Counted before count is raised under the lock, so once Wait() returns, errors includes
		// every request it waited for.
		if (error != 0)
			self->errors++;
		std::lock_guard<std::mutex> lock(self->mtx);
		self->count++;
		// Notifying with the lock held keeps the waiter from returning, and destroying cv, while
		// this call is still using it.
		self->cv.notify_all();
	}
	void Wait(size_t n)
	{
		std::unique_lock<std::mutex> lock(mtx);
		// The predicate covers completions that came before the wait as well as spurious wake-ups.
		cv.wait(lock, [&] { return count >= n; });
	}
};

enum Workload { kSeqWrite, kSeqRead, kRandRead };

void Run(benchmark::State &state, dux4l_aio_e_engine engine, Workload w)
{
	if (engine == dux4l_aio_e_iouring && !DUX4L_can_iouring()) {
		state.SkipWithError("io_uring is refused on this machine");
		return;
	}
	// O_DIRECT asks for aligned buffers, offsets and lengths, which is why everything below is a
	// multiple of 4096. posix_fallocate() gives the file its full size, so that reads find data up
	// to the end.
	int fd = open(BenchFile().c_str(), O_RDWR | O_CREAT | O_DIRECT | O_CLOEXEC, 0600);
	if (fd < 0 || posix_fallocate(fd, 0, kFileSize) != 0) {
		state.SkipWithError(("cannot open " + BenchFile()).c_str());
		return;
	}
	const size_t bs = w == kRandRead ? 4096 : (1 << 20);
	const size_t n = w == kRandRead ? kRandomReads : kFileSize / bs;
	std::vector<void *> bufs(kDepth);
	for (void *&b : bufs) {
		if (posix_memalign(&b, 4096, bs) != 0)
			abort();
		// Also faults the pages in before the clock runs.
		memset(b, 0x5a, bs);
	}
	dux4l_msg msg = DUX4L_msgsubject_static(&DUX4L_msg_null, nullptr);
	dux4l_aio_params params = {engine, 1, kDepth, kDepth, nullptr, nullptr};
	dux4l_aio *aio = DUX4L_aio_new(&msg, fd, &params, "bench", nullptr);
	if (aio == nullptr) {
		state.SkipWithError("engine creation failed");
		return;
	}
	// State of a xorshift generator: it must not be zero, or it would stay zero. The fixed start
	// makes every run read the same offsets.
	uint64_t rnd = 0x9e3779b97f4a7c15ull;
	for (auto _ : state) {
		Done done;
		for (size_t i = 0; i < n; i++) {
			size_t off;
			if (w == kRandRead) {
				rnd ^= rnd << 13;
				rnd ^= rnd >> 7;
				rnd ^= rnd << 17;
				// The remainder is a block number from 0 to 262143, so the last possible read
				// starts at 1 GiB - 4096 and ends with the file.
				off = (rnd % (kFileSize / bs)) * bs;
			} else {
				off = i * bs;
			}
			// Buffers go round by request number: request 32 takes bufs[0] again. Their contents
			// are not looked at.
			void *buf = bufs[i % kDepth];
			dux4l_aio_result r = w == kSeqWrite
						 ? DUX4L_aio_write(aio, bs, off, buf, 0, -1,
								   Done::Finish, &done, nullptr)
						 : DUX4L_aio_read(aio, bs, off, buf, 0, -1,
								  Done::Finish, &done, nullptr);
			// Wait(n) counts on one callback per request; a request that never started would leave
			// it waiting forever.
			if (r.code != dux4l_aio_e_started)
				abort();
		}
		done.Wait(n);
		if (done.errors.load() != 0)
			state.SkipWithError("transfer errors");
	}
	state.SetBytesProcessed((int64_t)(state.iterations() * n * bs));
	state.SetItemsProcessed((int64_t)(state.iterations() * n));
	// The engine goes before the buffers and the descriptor it was given.
	DUX4L_aio_destroy(&aio);
	for (void *b : bufs)
		free(b);
	close(fd);
}

// Order matters: the file is written before it is read.
#define DUX4AIO_BENCH(engine_name, engine)                                                         \
	BENCHMARK_CAPTURE(Run, engine_name##_seqwrite_1m, engine, kSeqWrite)                       \
	    ->Iterations(1)                                                                        \
	    ->UseRealTime()                                                                        \
	    ->Unit(benchmark::kMillisecond);                                                       \
	BENCHMARK_CAPTURE(Run, engine_name##_seqread_1m, engine, kSeqRead)                         \
	    ->Iterations(1)                                                                        \
	    ->UseRealTime()                                                                        \
	    ->Unit(benchmark::kMillisecond);                                                       \
	BENCHMARK_CAPTURE(Run, engine_name##_randread_4k, engine, kRandRead)                       \
	    ->Iterations(1)                                                                        \
	    ->UseRealTime()                                                                        \
	    ->Unit(benchmark::kMillisecond);

// Each line registers a write, a sequential read and a random read, in that order, each a single
// pass over its whole workload.
DUX4AIO_BENCH(classic, dux4l_aio_e_classic)
DUX4AIO_BENCH(iouring, dux4l_aio_e_iouring)

}  // namespace

BENCHMARK_MAIN();
