#include "zjson_stage1.h"

#include <atomic>

namespace zjson {
namespace {

std::atomic<int> forced_path{static_cast<int>(ParsePath::kAuto)};

bool HasAvx2()
{
	__builtin_cpu_init();
	return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul") &&
	       __builtin_cpu_supports("popcnt");
}

bool HasAvx512()
{
	__builtin_cpu_init();
	return HasAvx2() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
}

// Without AVX2 the one-pass parser is faster than the byte-at-a-time classifier: the
// portable classifier is there to be tested against, not chosen.
Stage1Fn Best()
{
	if (HasAvx512())
		return Stage1Avx512;
	if (HasAvx2())
		return Stage1Avx2;
	return nullptr;
}

}  // namespace

bool ParsePathSupported(ParsePath path)
{
	switch (path) {
	case ParsePath::kAvx2: return HasAvx2();
	case ParsePath::kAvx512: return HasAvx512();
	default: return true;
	}
}

bool ForceParsePath(ParsePath path)
{
	if (!ParsePathSupported(path))
		return false;
	forced_path.store(static_cast<int>(path), std::memory_order_relaxed);
	return true;
}

Stage1Fn ActiveStage1()
{
	static const Stage1Fn best = Best();
	switch (static_cast<ParsePath>(forced_path.load(std::memory_order_relaxed))) {
	case ParsePath::kReference: return nullptr;
	case ParsePath::kScalar: return Stage1Scalar;
	case ParsePath::kAvx2: return Stage1Avx2;
	case ParsePath::kAvx512: return Stage1Avx512;
	default: return best;
	}
}

}  // namespace zjson
