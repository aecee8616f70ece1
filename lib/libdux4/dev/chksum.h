// The checksum implementation table. One variant exists ("generic"); the table keeps
// the slot and journal-slot checksums, which run for every slot written and every slot
// read at start-up, behind one indirection that a faster variant could fill.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dux4/dux4l_chksum.h"

struct dux4l_xxhash_variant {
	const char *variant;
	uint64_t (*oneshot)(const void *ptr, size_t len);
	void (*reset)(dux4l_xxh3_state *state);
	void (*zero_update)(dux4l_xxh3_state *state, const void *ptr, size_t len);
	void (*update)(dux4l_xxh3_state *state, const void *ptr, size_t len);
	uint64_t (*digest)(const dux4l_xxh3_state *state);
	uint64_t (*slot)(const dux4f_slot *slot, uint64_t salt);
	uint64_t (*slotjrn)(const dux4f_slot *slot, uint64_t seq, uint64_t salt);
};

extern const dux4l_xxhash_variant dux4l_xxhash_generic;

// Bytes of a slot; the slot's checksum field is its first 8 bytes.
inline constexpr size_t kDux4SlotBytes = 168;
