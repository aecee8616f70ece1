// The least the engines' design lets a request cost: one thread that waits for at least one
// completion, takes every completion there is, and hands all their replacements to the kernel
// in one call per pass (io_submit for native AIO, io_uring_submit_and_wait for io_uring),
// as the engine thread does. No submitter thread, lock, request slot, wake-up descriptor or
// callback. The same workloads as dux4aio_bench on the same file, at queue depth 32:
//
//   dux4aio_floor classic|iouring seqwrite_1m|seqread_1m|randread_4k
//
// prints "<MB/s> <IOPS>". The file is DUX4AIO_BENCH_FILE, as for dux4aio_bench, which writes
// it first.
#include <errno.h>
#include <fcntl.h>
#include <liburing.h>
#include <linux/aio_abi.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// This and the two constants below must equal those of dux4aio_bench, or the figures cannot be
// compared.
constexpr size_t kFileSize = 1ull << 30;
constexpr unsigned kDepth = 32;
constexpr size_t kRandomReads = 65536;

// Messages go to stderr, leaving stdout to the result line. Since it does not return, main() may
// use it as the last branch where a variable is still unset.
[[noreturn]] void Die(const char *what)
{
	fprintf(stderr, "dux4aio_floor: %s\n", what);
	exit(1);
}

// The offsets of dux4aio_bench, in its order.
struct Offsets {
	bool random;
	size_t bs;
	// Number of the next block; used by the sequential workloads only.
	size_t next = 0;
	uint64_t rnd = 0x9e3779b97f4a7c15ull;

	// Sequential calls with 1 MiB blocks give 0, 1048576, 2097152 and so on. Nothing here stops at
	// the end of the file: the callers issue no more than n requests.
	size_t Next()
	{
		if (!random)
			return next++ * bs;
		rnd ^= rnd << 13;
		rnd ^= rnd >> 7;
		rnd ^= rnd << 17;
		return (rnd % (kFileSize / bs)) * bs;
	}
};

// bs stands here and again in offsets, and the two must agree. A Workload serves one run, because
// drawing offsets advances it.
struct Workload {
	bool write;
	size_t bs;
	size_t n;
	Offsets offsets;
};

// Returns the seconds from the first request's preparation to the last completion. Slot i owns
// cbs[i] and bufs[i], and is prepared again only after its request has completed.
double RunClassic(int fd, Workload &w, const std::vector<void *> &bufs)
{
	// io_setup() refuses a context that is not zero.
	aio_context_t ctx = 0;
	if (syscall(SYS_io_setup, kDepth, &ctx) != 0)
		Die("io_setup failed");
	// Never resized afterwards, since batch holds pointers to its elements.
	std::vector<struct iocb> cbs(kDepth);
	std::vector<struct iocb *> batch;
	std::vector<struct io_event> events(kDepth);
	size_t issued = 0, done = 0;
	auto prepare = [&](unsigned i) {
		struct iocb &cb = cbs[i];
		memset(&cb, 0, sizeof cb);
		// The kernel hands this back in the event, which tells the loop which slot is free again.
		cb.aio_data = i;
		cb.aio_lio_opcode = w.write ? IOCB_CMD_PWRITE : IOCB_CMD_PREAD;
		cb.aio_fildes = static_cast<uint32_t>(fd);
		cb.aio_buf = reinterpret_cast<uintptr_t>(bufs[i]);
		cb.aio_nbytes = w.bs;
		cb.aio_offset = static_cast<int64_t>(w.offsets.Next());
		batch.push_back(&cb);
		issued++;
	};
	auto submit = [&] {
		size_t at = 0;
		// io_submit() may accept only part of the batch: if it takes 20 of 32, the next call
		// starts at entry 20 with the remaining 12. An empty batch makes no call.
		while (at < batch.size()) {
			const long k =
			    syscall(SYS_io_submit, ctx, batch.size() - at, batch.data() + at);
			if (k <= 0)
				Die("io_submit refused");
			at += static_cast<size_t>(k);
		}
		batch.clear();
	};
	const auto start = std::chrono::steady_clock::now();
	for (unsigned i = 0; i < kDepth && issued < w.n; i++)
		prepare(i);
	submit();
	while (done < w.n) {
		// Waits without a time limit for at least one event and takes up to 32, as many as can be
		// in flight.
		const long k = syscall(SYS_io_getevents, ctx, 1, kDepth, events.data(), nullptr);
		if (k < 0 && errno == EINTR)
			continue;
		if (k < 0)
			Die("io_getevents failed");
		for (size_t e = 0; e < static_cast<size_t>(k); e++) {
			// res is the byte count or a negative error, so one comparison catches both failures
			// and short transfers.
			if (events[e].res != static_cast<long long>(w.bs))
				Die("a transfer failed or came back short");
			done++;
			// Near the end nothing is left to issue: the last completions get no replacement, and
			// the depth runs down to zero.
			if (issued < w.n)
				prepare(static_cast<unsigned>(events[e].data));
		}
		submit();
	}
	// Read before the context is torn down, to keep that out of the figure.
	const double seconds =
	    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	syscall(SYS_io_destroy, ctx);
	return seconds;
}

// The same loop as RunClassic() on a ring; the liburing calls return a negative error number
// instead of setting errno.
double RunIouring(int fd, Workload &w, const std::vector<void *> &bufs)
{
	struct io_uring ring;
	if (io_uring_queue_init(kDepth, &ring, 0) != 0)
		Die("io_uring_queue_init failed");
	size_t issued = 0, done = 0;
	auto prepare = [&](unsigned i) {
		// The ring has 32 entries and at most 32 are prepared between two submissions, so one is
		// expected to be free.
		struct io_uring_sqe *sqe = io_uring_get_sqe(&ring);
		if (sqe == nullptr)
			Die("no submission entry");
		const size_t off = w.offsets.Next();
		if (w.write)
			io_uring_prep_write(sqe, fd, bufs[i], static_cast<unsigned>(w.bs), off);
		else
			io_uring_prep_read(sqe, fd, bufs[i], static_cast<unsigned>(w.bs), off);
		io_uring_sqe_set_data64(sqe, i);
		issued++;
	};
	const auto start = std::chrono::steady_clock::now();
	for (unsigned i = 0; i < kDepth && issued < w.n; i++)
		prepare(i);
	// Slots completed in this pass. They are kept aside so that new requests are prepared only
	// after the completion entries have been given back.
	unsigned finished[kDepth];
	while (done < w.n) {
		// One call both submits what was prepared and waits for a completion; the first pass also
		// sends off the initial 32 requests.
		const int submitted = io_uring_submit_and_wait(&ring, 1);
		if (submitted == -EINTR)
			continue;
		if (submitted < 0)
			Die("io_uring_submit_and_wait failed");
		unsigned head, k = 0;
		struct io_uring_cqe *cqe;
		io_uring_for_each_cqe(&ring, head, cqe)
		{
			if (cqe->res != static_cast<int>(w.bs))
				Die("a transfer failed or came back short");
			finished[k++] = static_cast<unsigned>(cqe->user_data);
		}
		// Hands the entries back to the kernel, which may then overwrite them; no cqe is read
		// after this.
		io_uring_cq_advance(&ring, k);
		done += k;
		for (unsigned e = 0; e < k && issued < w.n; e++)
			prepare(finished[e]);
	}
	const double seconds =
	    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	io_uring_queue_exit(&ring);
	return seconds;
}

}  // namespace

int main(int argc, char **argv)
{
	if (argc != 3)
		Die("usage: dux4aio_floor classic|iouring seqwrite_1m|seqread_1m|randread_4k");
	const std::string engine = argv[1], name = argv[2];
	Workload w;
	// kFileSize >> 20 is 1024, the number of 1 MiB blocks in the file.
	if (name == "seqwrite_1m")
		w = {true, 1 << 20, kFileSize >> 20, {false, 1 << 20}};
	else if (name == "seqread_1m")
		w = {false, 1 << 20, kFileSize >> 20, {false, 1 << 20}};
	else if (name == "randread_4k")
		w = {false, 4096, kRandomReads, {true, 4096}};
	else
		Die("unknown workload");
	// The same choice of path as in dux4aio_bench, so both work on one file.
	const char *env = getenv("DUX4AIO_BENCH_FILE");
	const std::string path = env != nullptr ? env : DUX4AIO_BENCH_FILE;
	const int fd = open(path.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);  // as the engines' stores
	if (fd < 0)
		Die("cannot open the benchmark file");
	std::vector<void *> bufs(kDepth);
	for (void *&b : bufs) {
		if (posix_memalign(&b, 4096, w.bs) != 0)
			Die("out of memory");
		memset(b, 0x5a, w.bs);
	}
	double seconds;
	if (engine == "classic")
		seconds = RunClassic(fd, w, bufs);
	else if (engine == "iouring")
		seconds = RunIouring(fd, w, bufs);
	else
		Die("unknown engine");
	// Megabytes are decimal here: 1 GiB in 0.5 s prints 2147.5, and its 1024 requests print 2048.
	printf("%.1f %.0f\n", static_cast<double>(w.n * w.bs) / seconds / 1e6,
	       static_cast<double>(w.n) / seconds);
	for (void *b : bufs)
		free(b);
	close(fd);
	return 0;
}
