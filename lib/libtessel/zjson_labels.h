// The label tree of an object: its labels linked into a balanced binary search tree in
// label order (shorter first, equal lengths bytewise), the last of equal labels standing
// for all of them. Documents repeat the same member lists many times over, so the handle
// remembers the order of recent label sequences and reuses it when a closing object has
// the very same labels.
#pragma once

#include <cstdint>

namespace zjson {

// Links the `n` labels of the object at `object_off` of the token area `area`; the object
// is complete and `end` is the aligned end of its subtree. `cache` is the handle's memory
// of label sequences (null until first used).
void LinkLabels(char *area, uint32_t object_off, uint32_t n, uint32_t end, void **cache);

// Frees the memory of label sequences and clears the pointer.
void FreeLabelCache(void **cache);

}  // namespace zjson
