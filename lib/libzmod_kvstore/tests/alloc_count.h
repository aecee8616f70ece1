// Heap allocations counted through the sanitizer's hooks, in builds that have them
// (KVTEST_ALLOCATION_HOOKS defined); other builds skip the cases that count.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define KVTEST_ALLOCATION_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KVTEST_ALLOCATION_HOOKS 1
#endif
#endif

#ifdef KVTEST_ALLOCATION_HOOKS
#include <sanitizer/allocator_interface.h>

#include <atomic>
#include <cstddef>

namespace kvtest {

inline std::atomic<long> &AllocationCount()
{
	static std::atomic<long> count;
	return count;
}

// Installs the counting hook, once for the whole program: the sanitizer keeps only a few.
// False when it could not be installed.
inline bool CountAllocations()
{
	static const bool installed =
	    __sanitizer_install_malloc_and_free_hooks(
		[](const volatile void *, size_t) { AllocationCount()++; },
		[](const volatile void *) {}) != 0;
	return installed;
}

}  // namespace kvtest
#endif
