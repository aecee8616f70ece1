/*
 * Observatories: named receivers a module feeds with events, amounts or durations,
 * which the host averages and dumps with its statistics. A receiver is shared by every
 * caller that asks for the same name and lives until the last one releases it.
 */
#ifndef HOST_OBSTRY_H
#define HOST_OBSTRY_H

#include <stdint.h>

#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

struct zsb;

/* How an observatory averages what it receives; the host's own records. */
struct obstry_machine;
/* Durations in seconds, averaged over the host's windows. */
ZT_API extern const struct obstry_machine OBSTRY_simple_duration_machine;
/* Event counts per unit of time. */
ZT_API extern const struct obstry_machine OBSTRY_simple_event_machine;
/* Amounts (sizes, counts of things), averaged per report. */
ZT_API extern const struct obstry_machine OBSTRY_simple_amount_machine;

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
/* Records `n` events. */
ZT_API void OBSTRY_UpdateEvent(struct obstry_receiver *receiver, uint64_t n);
/* Records one amount. */
ZT_API void OBSTRY_UpdateAmount(struct obstry_receiver *receiver, uint64_t amount);
/* The exponentially weighted average over averaging window `i` (0 outside the windows). */
ZT_API double OBSTRY_GetEwa(const struct obstry_receiver *receiver, unsigned i);
/* The half time in seconds of averaging window `i` (0 outside the windows). */
ZT_API double OBSTRY_GetHalfTime(unsigned i);

/*
 * The host's observer of a named counter, NULL when the counter has none. Observers are
 * receivers the host keeps (OBSTRY_GetEwa reads them); modules never release them.
 */
ZT_API struct obstry_receiver *OBSTRY_FindCounterObserver(const char *name);
/* The observed counter's type text ("counter", "gauge", ...). */
ZT_API const char *OBSTRY_CounterObserverGetType(const struct obstry_receiver *observer);
/* The observed counter's current value. */
ZT_API double OBSTRY_CounterObserverGetValue(const struct obstry_receiver *observer);

/*
 * Every observatory as a JSON value, or as Prometheus text blocks, in a new finished
 * buffer the caller deletes (ZSB_destroy); empty when there is nothing to report.
 * NULL only when memory runs out.
 */
ZT_API struct zsb *OBSTRY_JSONDump(void);
ZT_API struct zsb *OBSTRY_PrometheusDump(void);

ZT_END_DECLS

#endif
