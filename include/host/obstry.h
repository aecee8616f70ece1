/*
 * Observatories: named receivers a module feeds with events, amounts or durations,
 * which the host averages and dumps with its statistics. A receiver is shared by every
 * caller that asks for the same name and lives until the last one releases it.
 */
#ifndef HOST_OBSTRY_H
#define HOST_OBSTRY_H

#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

/* How an observatory averages what it receives; the host's own records. */
struct obstry_machine;
/* Durations in seconds, averaged over the host's windows. */
ZT_API extern const struct obstry_machine OBSTRY_simple_duration_machine;

#define OBSTRY_RECEIVER_MAGIC 0x9FD714C4
struct obstry_receiver {
	unsigned magic;
	unsigned long flags; /* as the first caller asked */
	const char *name;
	const char *kind;
};

/*
 * The receiver of `name`: made with `machine`, `flags`, `kind` and the Prometheus
 * `labels` (NULL for none) by the first caller, shared with later ones (who keep the
 * first caller's flags). `scope` 0: reference counted; `lookup` 1: optimistic lookup.
 */
ZT_API struct obstry_receiver *OBSTRY_GetOrCreate(const struct obstry_machine *machine,
						  unsigned long flags, const char *name,
						  const char *kind, const char *labels, int scope,
						  int lookup);
/* Drops the caller's reference and clears *receiver. */
ZT_API void OBSTRY_Release(struct obstry_receiver **receiver);
/* Records one duration in seconds. */
ZT_API void OBSTRY_UpdateDuration(struct obstry_receiver *receiver, double seconds);

ZT_END_DECLS

#endif
