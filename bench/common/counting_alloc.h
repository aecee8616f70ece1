// An allocator that adds every byte it hands out to a counter, for the bytes per element
// of a standard container beside ours.
#pragma once

#include <cstddef>
#include <new>

namespace zt_bench {

template <class T, size_t *Bytes>
struct CountingAlloc {
	using value_type = T;
	template <class U>
	struct rebind {
		using other = CountingAlloc<U, Bytes>;
	};
	CountingAlloc() = default;
	template <class U>
	CountingAlloc(const CountingAlloc<U, Bytes> &)
	{
	}
	T *allocate(size_t n)
	{
		*Bytes += n * sizeof(T);
		return static_cast<T *>(::operator new(n * sizeof(T)));
	}
	void deallocate(T *p, size_t n) { ::operator delete(p, n * sizeof(T)); }
	bool operator==(const CountingAlloc &) const { return true; }
};

}  // namespace zt_bench
