// Random numbers: bytes from the kernel, and per-thread xoroshiro128** streams carved from
// one process-wide state by jumps of 2^64 steps.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "zeltrop/zas.h"
#include "zeltrop/zrnd.h"
#include "zeltrop/zsha256.h"
#include "zeltrop_internal.h"

namespace {

// The device is opened on first use by whoever needs it first, so that a process that
// draws before its seeding step still finds it.
pthread_once_t urandom_once = PTHREAD_ONCE_INIT;
int urandom_fd = -1;
int urandom_errno;  // why the device could not be opened

void urandom_open(void)
{
	urandom_fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
	urandom_errno = urandom_fd < 0 ? errno : 0;
}

// Process-wide generator state; `global_id` 0 means not seeded yet. The words are read
// and written under `global_mtx`; the identifier is also read without it to tell whether
// the calling thread's stream is still current.
pthread_mutex_t global_mtx = PTHREAD_MUTEX_INITIALIZER;
uint64_t global_s[2];
std::atomic<uint64_t> global_id{0};

struct ThreadState {
	uint64_t s[2];
	uint64_t id;  // the global identifier the stream was taken from; 0: none yet
};
// Initial-exec: a draw is a handful of instructions, and the general dynamic model would
// add a call to find the block on every one. The library is linked by programs, never
// opened late, so its block sits in the static TLS area.
thread_local ThreadState thread_state __attribute__((tls_model("initial-exec")));

inline uint64_t rotl(uint64_t x, int k)
{
	return (x << k) | (x >> (64 - k));
}

inline uint64_t xoroshiro_next(uint64_t s[2])
{
	const uint64_t s0 = s[0];
	uint64_t s1 = s[1];
	const uint64_t result = rotl(s0 * 5, 7) * 9;

	s1 ^= s0;
	s[0] = rotl(s0, 24) ^ s1 ^ (s1 << 16);
	s[1] = rotl(s1, 37);
	return result;
}

// Advances `s` by 2^64 steps.
void xoroshiro_jump(uint64_t s[2])
{
	static const uint64_t kJump[] = {0xdf900294d8f554a5ULL, 0x170865df4b3201fcULL};
	uint64_t s0 = 0, s1 = 0;

	for (uint64_t word : kJump) {
		for (int b = 0; b < 64; b++) {
			if (word & (1ULL << b)) {
				s0 ^= s[0];
				s1 ^= s[1];
			}
			(void)xoroshiro_next(s);
		}
	}
	s[0] = s0;
	s[1] = s1;
}

void seed_locked(void)
{
	unsigned char s[16];

	if (!(ZRND_RandomCrypto(s, sizeof s) == 0))
		ZAS_Fail("ZRND_Seed_xshiro128ss", ZAS_FILE, __LINE__,
			 "(ZRND_RandomCrypto(s, sizeof s)) == 0", ZAS_ASSERT);
	memcpy(global_s, s, sizeof s);
	global_id.store(zrnd_seed_id(s), std::memory_order_release);
}

// The library's own random()-style generator: a 31-word additive table seeded by the
// Park-Miller recurrence and stirred 310 times.
constexpr int kDegree = 31;
constexpr int kSeparation = 3;
pthread_mutex_t table_mtx = PTHREAD_MUTEX_INITIALIZER;
int32_t table[kDegree];
int front = kSeparation, rear = 0;
bool table_seeded = false;

int32_t table_next_locked(void)
{
	uint32_t val = (uint32_t)table[front] + (uint32_t)table[rear];

	table[front] = (int32_t)val;
	if (++front >= kDegree) {
		front = 0;
		++rear;
	} else if (++rear >= kDegree) {
		rear = 0;
	}
	return (int32_t)(val >> 1);
}

void table_seed_locked(unsigned int seed)
{
	int32_t word;

	if (seed == 0)
		seed = 1;
	table[0] = (int32_t)seed;
	word = (int32_t)seed;
	for (int i = 1; i < kDegree; i++) {
		// 16807 * word mod (2^31 - 1) without overflow (Schrage)
		const int32_t hi = word / 127773;
		const int32_t lo = word % 127773;
		word = 16807 * lo - 2836 * hi;
		if (word < 0)
			word += 2147483647;
		table[i] = word;
	}
	front = kSeparation;
	rear = 0;
	for (int i = 0; i < kDegree * 10; i++)
		(void)table_next_locked();
	table_seeded = true;
}

}  // namespace

void zrnd_set_state(uint64_t s0, uint64_t s1, uint64_t id)
{
	pthread_mutex_lock(&global_mtx);
	global_s[0] = s0;
	global_s[1] = s1;
	global_id.store(id, std::memory_order_release);
	pthread_mutex_unlock(&global_mtx);
}

void zrnd_get_state(uint64_t *s0, uint64_t *s1, uint64_t *id)
{
	pthread_mutex_lock(&global_mtx);
	*s0 = global_s[0];
	*s1 = global_s[1];
	*id = global_id.load(std::memory_order_relaxed);
	pthread_mutex_unlock(&global_mtx);
}

uint64_t zrnd_seed_id(const unsigned char seed[16])
{
	static const uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
					  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
	uint32_t state[8];
	unsigned char block[64] = {};
	unsigned char digest[8];
	uint64_t id;

	// One padded block: the 16 bytes, the end marker, the length in bits (128).
	memcpy(block, seed, 16);
	block[16] = 0x80;
	block[63] = 128;
	memcpy(state, kInit, sizeof state);
	ZSHA256_Transform(state, block);
	for (int i = 0; i < 2; i++) {
		digest[4 * i] = (unsigned char)(state[i] >> 24);
		digest[4 * i + 1] = (unsigned char)(state[i] >> 16);
		digest[4 * i + 2] = (unsigned char)(state[i] >> 8);
		digest[4 * i + 3] = (unsigned char)state[i];
	}
	memcpy(&id, digest, sizeof id);
	return id != 0 ? id : 1;
}

void zrnd_srandom(unsigned int seed)
{
	pthread_mutex_lock(&table_mtx);
	table_seed_locked(seed);
	pthread_mutex_unlock(&table_mtx);
}

long zrnd_random(void)
{
	int32_t r;

	pthread_mutex_lock(&table_mtx);
	if (!table_seeded)
		table_seed_locked(1);
	r = table_next_locked();
	pthread_mutex_unlock(&table_mtx);
	return r;
}

int ZRND_RandomCrypto(void *ptr, size_t len)
{
	unsigned char *p = static_cast<unsigned char *>(ptr);

	if (ptr == nullptr)
		ZAS_Fail(__func__, ZAS_FILE, __LINE__, "(ptr) != 0", ZAS_ASSERT);
	errno = 0;
	(void)pthread_once(&urandom_once, urandom_open);
	if (urandom_fd < 0) {
		errno = urandom_errno;
		return -1;
	}
	while (len > 0) {
		size_t l2 = len < 256 ? len : 256;
		ssize_t l = read(urandom_fd, p, l2);

		if (l < 0)
			return -1;
		if (l == 0)
			ZAS_Fail(__func__, ZAS_FILE, __LINE__, "Broken urandom device", ZAS_WRONG);
		if (!((size_t)l <= l2))
			ZAS_Fail(__func__, ZAS_FILE, __LINE__, "l <= l2", ZAS_ASSERT);
		p += l;
		len -= (size_t)l;
	}
	return 0;
}

void ZRND_Seed_xshiro128ss(void)
{
	pthread_mutex_lock(&global_mtx);
	seed_locked();
	pthread_mutex_unlock(&global_mtx);
}

namespace {

// Seeds the process on its first draw and gives the calling thread a fresh stream when
// it has none or the process was seeded again since it took one. Kept out of line so
// that the draw itself saves no registers.
[[gnu::noinline, gnu::cold]] void take_stream(ThreadState &t)
{
	pthread_mutex_lock(&global_mtx);
	if (global_id.load(std::memory_order_relaxed) == 0)
		seed_locked();
	const uint64_t id = global_id.load(std::memory_order_relaxed);
	if (t.id != id) {
		xoroshiro_jump(global_s);
		t.s[0] = global_s[0];
		t.s[1] = global_s[1];
		t.id = id;
	}
	pthread_mutex_unlock(&global_mtx);
}

}  // namespace

uint64_t ZRND_xshiro128ss(void)
{
	ThreadState &t = thread_state;
	const uint64_t id = global_id.load(std::memory_order_acquire);

	if (__builtin_expect(id == 0 || t.id != id, 0))
		take_stream(t);
	return xoroshiro_next(t.s);
}

void ZRND_SeedAll(void)
{
	uint64_t seed;

	(void)pthread_once(&urandom_once, urandom_open);
	if (!(ZRND_RandomCrypto(&seed, sizeof seed) == 0))
		ZAS_Fail(__func__, ZAS_FILE, __LINE__,
			 "(ZRND_RandomCrypto(&seed, sizeof seed)) == 0", ZAS_ASSERT);
	srandom((unsigned int)seed);
	if (!(ZRND_RandomCrypto(&seed, sizeof seed) == 0))
		ZAS_Fail(__func__, ZAS_FILE, __LINE__,
			 "(ZRND_RandomCrypto(&seed, sizeof seed)) == 0", ZAS_ASSERT);
	zrnd_srandom((unsigned int)seed);
	if (!(ZRND_RandomCrypto(&seed, sizeof seed) == 0))
		ZAS_Fail(__func__, ZAS_FILE, __LINE__,
			 "(ZRND_RandomCrypto(&seed, sizeof seed)) == 0", ZAS_ASSERT);
	srand48((long)seed);
	ZRND_Seed_xshiro128ss();
}
