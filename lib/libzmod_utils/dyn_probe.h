// The dyn_probe object: a main health-probe description made once, and custom ones
// (the same settings, their own request text) made on first demand and shared by every
// later caller that asks for the same text.
//
// Records, all on the heap:
//   zmod_utils_dyn_probe   one per ZCL object: the main entry, and a tree of custom
//                          entries keyed by request text (strcmp order, unique) with
//                          their count, both under `rwlock`.
//   dyn_probe_entry        the probe record handed out (`p`) and the texts it points
//                          at. Entries are never changed or removed while the object
//                          lives, so a handed-out record stays valid without a lock.
#pragma once

#include <pthread.h>

#include "utils.h"

// At most this many custom entries per object: request texts come from requests, and
// entries are never evicted (handed-out records must live on).
constexpr unsigned kDynProbeMaxCustom = 1024;

#define DYN_PROBE_ENTRY_MAGIC 0xB98DA66Bu
struct dyn_probe_entry {
	unsigned magic;
	struct {
		struct dyn_probe_entry *rbe_left, *rbe_right, *rbe_parent;
		int rbe_color;
	} entry;
	struct zrt_backend_probe p;
	char *url_buf;      // p.url; NULL for custom entries
	char *request_buf;  // p.request; the tree key
};

#define ZMOD_UTILS_DYN_PROBE_MAGIC 0x7D34E891u
struct zmod_utils_dyn_probe {
	unsigned magic;
	struct dyn_probe_entry *tree;  // guarded by rwlock
	struct dyn_probe_entry *dp_main;
	unsigned n_entry;  // guarded by rwlock
	// Every look-up writes the lock's reader count, and every call reads the fields
	// above: kept a cache line apart, other threads' look-ups do not keep taking the
	// line those fields sit on away from each caller.
	char lock_apart[64];
	pthread_rwlock_t rwlock;
};
