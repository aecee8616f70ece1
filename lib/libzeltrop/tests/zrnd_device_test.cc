// The loop that reads the kernel's random device: reads of at most 256 bytes, short reads
// continued, a failed read reported, an empty read fatal. This program's read() stands in
// front of the C library's while a test asks it to, and passes everything else on.
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "death.h"
#include "zeltrop/zrnd.h"

namespace {

struct ReadPlan {
	bool active = false;
	ssize_t most = -1;      // the most bytes one read returns; -1: all that were asked
	ssize_t fail_with = 0;  // a result to return instead (0 or -1), after `good_reads` reads
	int good_reads = -1;    // -1: never fail
	std::vector<size_t> asked;
};

ReadPlan plan;

}  // namespace

extern "C" ssize_t read(int fd, void *buf, size_t count)
{
	static auto next =
	    reinterpret_cast<ssize_t (*)(int, void *, size_t)>(dlsym(RTLD_NEXT, "read"));
	if (!plan.active)
		return next(fd, buf, count);
	plan.asked.push_back(count);
	if (plan.good_reads >= 0 && (int)plan.asked.size() > plan.good_reads) {
		if (plan.fail_with < 0)
			errno = EIO;
		return plan.fail_with;
	}
	if (plan.most >= 0 && count > (size_t)plan.most)
		count = (size_t)plan.most;
	return next(fd, buf, count);
}

namespace {

std::vector<size_t> Asked(ReadPlan p, size_t len, int *rc)
{
	std::vector<unsigned char> buf(len);
	plan = p;
	plan.active = true;
	*rc = ZRND_RandomCrypto(buf.data(), buf.size());
	plan.active = false;
	return plan.asked;
}

TEST(RandomDevice, ReadsAtMost256BytesAtATime)
{
	int rc = -1;
	EXPECT_EQ(Asked({}, 1000, &rc), (std::vector<size_t>{256, 256, 256, 232}));
	EXPECT_EQ(rc, 0);
	ReadPlan short_reads;
	short_reads.most = 100;
	EXPECT_EQ(Asked(short_reads, 1000, &rc),
		  (std::vector<size_t>{256, 256, 256, 256, 256, 256, 256, 256, 200, 100}));
	EXPECT_EQ(rc, 0);
}

TEST(RandomDevice, FailedReadReturnsMinusOne)
{
	ReadPlan failing;
	failing.good_reads = 1;
	failing.fail_with = -1;
	int rc = 0;
	EXPECT_EQ(Asked(failing, 1000, &rc).size(), 2u);
	EXPECT_EQ(rc, -1);
	EXPECT_EQ(errno, EIO);
}

class RandomDeviceDeathTest : public zeltrop_test::DeathTest {};

TEST_F(RandomDeviceDeathTest, EmptyReadIsABrokenDevice)
{
	EXPECT_EXIT(
	    {
		    ReadPlan empty;
		    empty.good_reads = 0;
		    int rc;
		    Asked(empty, 16, &rc);
	    },
	    ::testing::KilledBySignal(SIGABRT),
	    "^" + zeltrop_test::Literal("Wrong turn in ZRND_RandomCrypto(), zrnd.cc line ") +
		"[0-9]+" + zeltrop_test::Literal(": Broken urandom device\n") + "$");
}

}  // namespace
