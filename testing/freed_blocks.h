// How many heap blocks freed while a piece of code ran still held a text: for tests that
// show a secret does not stay behind in memory given back. Freed blocks are read through
// AddressSanitizer's allocator hooks; without AddressSanitizer nothing can be watched.
#pragma once

#include <atomic>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define ZT_FREED_BLOCKS_WATCHABLE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZT_FREED_BLOCKS_WATCHABLE 1
#endif
#endif
#ifdef ZT_FREED_BLOCKS_WATCHABLE
#include <sanitizer/allocator_interface.h>
#endif

namespace zt::testing {

#ifdef ZT_FREED_BLOCKS_WATCHABLE
inline constexpr bool kFreedBlocksWatchable = true;
#else
inline constexpr bool kFreedBlocksWatchable = false;
#endif

namespace freed_blocks_internal {
inline std::atomic<const char *> needle{nullptr};
inline std::atomic<int> holding{0};
#ifdef ZT_FREED_BLOCKS_WATCHABLE
inline void NoteAllocation(const volatile void *, size_t) {}
inline void NoteFree(const volatile void *ptr)
{
	const char *text = needle.load();
	if (text == nullptr || ptr == nullptr)
		return;
	const void *p = const_cast<const void *>(ptr);
	if (memmem(p, __sanitizer_get_allocated_size(p), text, strlen(text)) != nullptr)
		holding++;
}
#endif
}  // namespace freed_blocks_internal

// The blocks freed while `run` ran that held `text`; -1 when nothing can be watched.
template <class Run>
int FreedBlocksHolding(const char *text, Run &&run)
{
	namespace in = freed_blocks_internal;
#ifdef ZT_FREED_BLOCKS_WATCHABLE
	static const bool installed =
	    __sanitizer_install_malloc_and_free_hooks(in::NoteAllocation, in::NoteFree) != 0;
	if (!installed)
		return -1;
	in::holding = 0;
	in::needle = text;
	run();
	in::needle = nullptr;
	return in::holding.load();
#else
	(void)text;
	(void)run;
	return -1;
#endif
}

}  // namespace zt::testing
