// io_uring capability probes: each sets up a small throw-away ring once per process and
// caches its answer. The operator switches io_uring, or any optional feature of it, off
// with DUX4_IOURING_DISABLE, read once by the first probe.
#include <liburing.h>
#include <pthread.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "aio_engines.h"
#include "sys_internal.h"

namespace {

int can_iouring_disable;
int can_iouring;
int can_iouring_register_files;
int can_iouring_register_ringfd;
int can_iouring_register_buffers;
int can_iouring_single_issuer;
int can_iouring_coop_taskrun;

pthread_once_t pto_iouring = PTHREAD_ONCE_INIT;
pthread_once_t pto_iouring_register = PTHREAD_ONCE_INIT;
pthread_once_t pto_iouring_single_issuer = PTHREAD_ONCE_INIT;
pthread_once_t pto_iouring_coop_taskrun = PTHREAD_ONCE_INIT;

const struct {
	const char *keyword;
	int bit;
} disable_keywords[] = {
    {"feature", DUX4L_IOURING_DISABLE_FEATURE},
    {"all", DUX4L_IOURING_DISABLE_FEATURE},
    {"register_ringfd", DUX4L_IOURING_DISABLE_RINGFD},
    {"register_buffers", DUX4L_IOURING_DISABLE_BUFFERS},
    {"single_issuer", DUX4L_IOURING_DISABLE_SINGLE_ISSUER},
    {"coop_taskrun", DUX4L_IOURING_DISABLE_COOP_TASKRUN},
};

void test_iouring()
{
	can_iouring_disable = dux4l_iouring_parse_disable(getenv("DUX4_IOURING_DISABLE"), stderr);
	// No probe may answer for a set-up the operator did not mean; the message is out.
	if (can_iouring_disable < 0)
		_exit(EXIT_FAILURE);
	if (can_iouring_disable & DUX4L_IOURING_DISABLE_FEATURE)
		return;
	struct io_uring ring;
	if (io_uring_queue_init(1, &ring, 0) == 0) {
		can_iouring = 1;
		io_uring_queue_exit(&ring);
	}
}

void test_iouring_register()
{
	if (!DUX4L_can_iouring())
		return;
	// A probe that cannot even start (out of descriptors or locked memory) answers no:
	// the engine choice then falls back instead of ending the process.
	int efd = eventfd(0, EFD_CLOEXEC);
	if (efd < 0)
		return;
	struct io_uring ring;
	if (io_uring_queue_init(1, &ring, 0) != 0) {
		dux4l_close_fd(efd);
		return;
	}
	if (io_uring_register_files(&ring, &efd, 1) == 0)
		can_iouring_register_files = 1;
	if (!(can_iouring_disable & DUX4L_IOURING_DISABLE_RINGFD) &&
	    io_uring_register_ring_fd(&ring) == 1)
		can_iouring_register_ringfd = 1;
	if (!(can_iouring_disable & DUX4L_IOURING_DISABLE_BUFFERS)) {
		uint64_t value = 0;
		struct iovec iov = {&value, sizeof(value)};
		if (io_uring_register_buffers(&ring, &iov, 1) == 0)
			can_iouring_register_buffers = 1;
	}
	io_uring_queue_exit(&ring);
	dux4l_close_fd(efd);
}

// A ring of one entry with `flag`, unless io_uring or the flag is switched off.
int test_setup_flag(unsigned flag, int disable_bit)
{
	if (!DUX4L_can_iouring() || (can_iouring_disable & disable_bit))
		return 0;
	struct io_uring ring;
	if (io_uring_queue_init(1, &ring, flag) != 0)
		return 0;
	io_uring_queue_exit(&ring);
	return 1;
}

void test_iouring_single_issuer()
{
	can_iouring_single_issuer =
	    test_setup_flag(IORING_SETUP_SINGLE_ISSUER, DUX4L_IOURING_DISABLE_SINGLE_ISSUER);
}

void test_iouring_coop_taskrun()
{
	can_iouring_coop_taskrun =
	    test_setup_flag(IORING_SETUP_COOP_TASKRUN, DUX4L_IOURING_DISABLE_COOP_TASKRUN);
}

void once(pthread_once_t *control, void (*routine)())
{
	ZAS_assert(pthread_once(control, routine) == 0);
}

}  // namespace

int dux4l_iouring_parse_disable(const char *value, FILE *warn)
{
	if (value == nullptr)
		return 0;
	char *copy = strdup(value);
	ZAS_assert(copy != nullptr);
	int bits = 0;
	char *save = nullptr;
	for (char *word = strtok_r(copy, " \t,", &save); word != nullptr;
	     word = strtok_r(nullptr, " \t,", &save)) {
		bool known = false;
		for (const auto &k : disable_keywords) {
			if (strcasecmp(word, k.keyword) == 0) {
				bits |= k.bit;
				known = true;
			}
		}
		// A misspelt switch would leave on what the operator meant to turn off, so the
		// whole value is refused rather than half applied.
		if (!known) {
			if (warn != nullptr)
				fputs("Unrecognized keyword in DUX4_IOURING_DISABLE\n", warn);
			bits = -1;
			break;
		}
	}
	free(copy);
	return bits;
}

int DUX4L_can_iouring(void)
{
	once(&pto_iouring, test_iouring);
	return can_iouring;
}

int DUX4L_can_iouring_register_files(void)
{
	once(&pto_iouring_register, test_iouring_register);
	return can_iouring_register_files;
}

int DUX4L_can_iouring_register_ringfd(void)
{
	once(&pto_iouring_register, test_iouring_register);
	return can_iouring_register_ringfd;
}

int DUX4L_can_iouring_register_buffers(void)
{
	once(&pto_iouring_register, test_iouring_register);
	return can_iouring_register_buffers;
}

int DUX4L_can_iouring_single_issuer(void)
{
	once(&pto_iouring_single_issuer, test_iouring_single_issuer);
	return can_iouring_single_issuer;
}

int DUX4L_can_iouring_coop_taskrun(void)
{
	once(&pto_iouring_coop_taskrun, test_iouring_coop_taskrun);
	return can_iouring_coop_taskrun;
}

void DUX4L_can_iouring_runall(void)
{
	(void)DUX4L_can_iouring();
	(void)DUX4L_can_iouring_register_ringfd();
	(void)DUX4L_can_iouring_register_buffers();
	(void)DUX4L_can_iouring_single_issuer();
	(void)DUX4L_can_iouring_coop_taskrun();
}
