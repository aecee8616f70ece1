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
	return HasAvx2() && __builtin_cpu_supports("avx512f") &&
	       __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi") &&
	       __builtin_cpu_supports("avx512vbmi2");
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

// By default the two stages run with the widest classifier the processor has (AVX-512,
// else AVX2): with either they beat the one-pass parser on large documents. The portable
// classifier is far slower, so without AVX2 the one-pass parser stays. A forced path takes
// the two stages with the classifier named.
Stage1Fn ActiveStage1()
{
	switch (static_cast<ParsePath>(forced_path.load(std::memory_order_relaxed))) {
	case ParsePath::kReference: return nullptr;
	case ParsePath::kScalar: return Stage1Scalar;
	case ParsePath::kAvx2: return Stage1Avx2;
	case ParsePath::kAvx512: return Stage1Avx512;
	default: {
		static const Stage1Fn best = HasAvx512() ? Stage1Avx512
					     : HasAvx2() ? Stage1Avx2
							 : nullptr;
		return best;
	}
	}
}

}  // namespace zjson
