// Observatory objects: each binds a ZCL name to a receiver of the host's observatory
// engine and forwards registrations and reads; the engine shares receivers by name.
#include <math.h>
#include <cstdlib>

#include "host/zsl_task.h"
#include "stat.h"
#include "zeltrop/zas.h"

// Each kind of record has its own magic number, so a pointer to one kind handed to another kind's
// method fails the check there.
#define STAT_EVENT_OBS_MAGIC 0x147D7F4Bu
#define STAT_AMOUNT_OBS_MAGIC 0x6E824934u
#define STAT_DURATION_OBS_MAGIC 0xF650E2ACu
#define STAT_INTERNAL_OBS_MAGIC 0xEF660BBAu

// Made zeroed by Make and torn down by Destroy, as are the amount and duration records. All three
// need the fields magic and receiver under these names, since both templates reach them by name.
struct zmod_stat_event_observatory {
	unsigned magic;
	struct obstry_receiver *receiver;
};
struct zmod_stat_amount_observatory {
	unsigned magic;
	struct obstry_receiver *receiver;
};
struct zmod_stat_duration_observatory {
	unsigned magic;
	struct obstry_receiver *receiver;
};
// Unlike the other three, this one neither creates nor releases its receiver, so it stays out of
// Make and Destroy. The receiver may be NULL for the record's whole life, and each getter tests
// for that.
struct zmod_stat_internal_observatory {
	unsigned magic;
	struct obstry_receiver *receiver;  // the host's observer, not ours to release
};

namespace {

// Enum values are told apart by comparing with the module's own constants, hence the chain of ifs.
// The result becomes the receiver's flags: create gives 1, skip gives 0.
unsigned long CounterFlags(ZCL_ENUM counter)
{
	if (counter == zmod_enum_create)
		return 1;
	if (counter == zmod_enum_skip)
		return 0;
	ZAS_wrong("counter is create or skip");
}

// The record with its receiver, or NULL (the load fails) when it cannot be allocated
// or the name given is NULL (an unset value: the engine names every receiver).
template <class Obs>
Obs *Make(ZRT_CTX ctx, unsigned magic, const struct obstry_machine *machine, unsigned long flags,
	  const char *name, const char *kind, const char *labels, const char *function)
{
	// Tested before the allocation, so this failure leaves nothing to free.
	if (name == nullptr) {
		ZRT_fail(ctx, "NULL name in zmod_stat_obs(%s", function);
		return nullptr;
	}
	auto *obs = static_cast<Obs *>(calloc(1, sizeof(Obs)));
	if (obs == nullptr) {
		ZRT_fail(ctx, "stat: out of memory in %s", function);
		return nullptr;
	}
	obs->magic = magic;
	// Since receivers are shared by name, the one returned may carry other flags than those asked
	// for. If one observatory made it with create (1) and a second of the same name asks for skip
	// (0), the second still gets a working record, and only a debug line tells of the difference.
	obs->receiver = OBSTRY_GetOrCreate(machine, flags, name, kind, labels, 0, 1);
	ZAS_check_obj(obs->receiver, OBSTRY_RECEIVER_MAGIC);
	// Constructors run in zcl_init, whose task has no transaction log.
	if (obs->receiver->flags != flags)
		zsl_task_log(ctx, SLT_Debug,
			     "Flag(s) mismatch: %lu was requested, but existing object has %lu",
			     flags, obs->receiver->flags);
	return obs;
}

// Precondition: the caller checked the record's magic.
template <class Obs>
void Destroy(Obs **obsp)
{
	Obs *obs = *obsp;
	*obsp = nullptr;
	// An init that failed in Make left NULL here, so there is no record to undo.
	if (obs == nullptr)
		return;
	// Gives back what OBSTRY_GetOrCreate handed out. The call must also clear the field, which the
	// next line asserts.
	OBSTRY_Release(&obs->receiver);
	ZAS_assert(obs->receiver == nullptr);
	obs->magic = 0;
	free(obs);
}

}  // namespace

ZCL_DURATION zmod_get_observatory_half_time(ZRT_CTX ctx, ZCL_INT i)
{
	(void)ctx;
	return OBSTRY_GetHalfTime(static_cast<unsigned>(i));
}

// The name given in the program wins over the object's own ZCL name. A name that is given but NULL
// does not fall back to zcl_name: Make refuses it, *obsp stays NULL and the load fails.
ZCL_VOID zmod_event_observatory__init(ZRT_CTX ctx, struct zmod_stat_event_observatory **obsp,
				      const char *zcl_name,
				      struct zmod_event_observatory__init_arg *args)
{
	ZAS_check_nonzero(obsp);
	// A record already stored here would be overwritten and its receiver never released.
	ZAS_assert(*obsp == nullptr);
	*obsp = Make<zmod_stat_event_observatory>(
	    ctx, STAT_EVENT_OBS_MAGIC, &OBSTRY_simple_event_machine, CounterFlags(args->counter),
	    args->valid_name ? args->name : zcl_name, "user_event",
	    args->valid_prometheus_labels ? args->prometheus_labels : nullptr, __func__);
}

// The magic is checked here because Destroy, shared by three record types, is not told which one
// to expect.
ZCL_VOID zmod_event_observatory__fini(struct zmod_stat_event_observatory **obsp)
{
	ZAS_check_nonzero(obsp);
	if (*obsp != nullptr)
		ZAS_check_obj(*obsp, STAT_EVENT_OBS_MAGIC);
	Destroy(obsp);
}

ZCL_VOID zmod_event_observatory_register_event(ZRT_CTX ctx, struct zmod_stat_event_observatory *obs,
					       ZCL_INT n)
{
	ZAS_check_obj(obs, STAT_EVENT_OBS_MAGIC);
	// Must come before the cast to unsigned: -1 would otherwise be recorded as
	// 18446744073709551615. Zero is accepted.
	if (n < 0) {
		ZRT_fail(ctx, "Negative count to event observatory.");
		return;
	}
	OBSTRY_UpdateEvent(obs->receiver, static_cast<uint64_t>(n));
}

ZCL_REAL zmod_event_observatory_get_ewa(ZRT_CTX ctx, struct zmod_stat_event_observatory *obs,
					ZCL_INT i)
{
	(void)ctx;
	// Reading tolerates a missing observatory and answers -1, while registering needs a real one.
	if (obs == nullptr)
		return -1;
	ZAS_check_obj(obs, STAT_EVENT_OBS_MAGIC);
	return OBSTRY_GetEwa(obs->receiver, static_cast<uint32_t>(i));
}

ZCL_VOID zmod_amount_observatory__init(ZRT_CTX ctx, struct zmod_stat_amount_observatory **obsp,
				       const char *zcl_name,
				       struct zmod_amount_observatory__init_arg *args)
{
	ZAS_check_nonzero(obsp);
	ZAS_assert(*obsp == nullptr);
	*obsp = Make<zmod_stat_amount_observatory>(
	    ctx, STAT_AMOUNT_OBS_MAGIC, &OBSTRY_simple_amount_machine, CounterFlags(args->counter),
	    args->valid_name ? args->name : zcl_name, "user_amounts",
	    args->valid_prometheus_labels ? args->prometheus_labels : nullptr, __func__);
}

ZCL_VOID zmod_amount_observatory__fini(struct zmod_stat_amount_observatory **obsp)
{
	ZAS_check_nonzero(obsp);
	if (*obsp != nullptr)
		ZAS_check_obj(*obsp, STAT_AMOUNT_OBS_MAGIC);
	Destroy(obsp);
}

ZCL_VOID zmod_amount_observatory_register_amount(ZRT_CTX ctx,
						 struct zmod_stat_amount_observatory *obs,
						 ZCL_INT amount)
{
	ZAS_check_obj(obs, STAT_AMOUNT_OBS_MAGIC);
	// As with events, a negative number is refused before the cast could turn it into a huge one.
	if (amount < 0) {
		ZRT_fail(ctx, "Negative number for amount observatory.");
		return;
	}
	OBSTRY_UpdateAmount(obs->receiver, static_cast<uint64_t>(amount));
}

ZCL_REAL zmod_amount_observatory_get_ewa(ZRT_CTX ctx, struct zmod_stat_amount_observatory *obs,
					 ZCL_INT i)
{
	(void)ctx;
	if (obs == nullptr)
		return -1;
	ZAS_check_obj(obs, STAT_AMOUNT_OBS_MAGIC);
	return OBSTRY_GetEwa(obs->receiver, static_cast<uint32_t>(i));
}

ZCL_VOID zmod_duration_observatory__init(ZRT_CTX ctx, struct zmod_stat_duration_observatory **obsp,
					 const char *zcl_name,
					 struct zmod_duration_observatory__init_arg *args)
{
	ZAS_check_nonzero(obsp);
	ZAS_assert(*obsp == nullptr);
	// There is no counter argument here: the flag follows a debug bit, read once at construction.
	// Changing the bit later does not alter the flags this observatory asked for.
	const unsigned long flags = DBG_Bit(cache_param, DBG_ZTC_MODE) ? 1 : 0;
	*obsp = Make<zmod_stat_duration_observatory>(
	    ctx, STAT_DURATION_OBS_MAGIC, &OBSTRY_simple_duration_machine, flags,
	    args->valid_name ? args->name : zcl_name, "user_durations",
	    args->valid_prometheus_labels ? args->prometheus_labels : nullptr, __func__);
}

ZCL_VOID zmod_duration_observatory__fini(struct zmod_stat_duration_observatory **obsp)
{
	ZAS_check_nonzero(obsp);
	if (*obsp != nullptr)
		ZAS_check_obj(*obsp, STAT_DURATION_OBS_MAGIC);
	Destroy(obsp);
}

// The test is written !(dur >= 0) because comparisons with NaN are false, so dur < 0 would let NaN
// through. Positive infinity passes that half and needs isinf.
ZCL_VOID zmod_duration_observatory_register_duration(ZRT_CTX ctx,
						     struct zmod_stat_duration_observatory *obs,
						     ZCL_DURATION dur)
{
	ZAS_check_obj(obs, STAT_DURATION_OBS_MAGIC);
	// A duration that is no number, or has no end, is refused too: recorded, it would
	// turn every average the engine keeps for this observatory into no number (or an
	// endless one) from then on.
	if (!(dur >= 0) || isinf(dur)) {
		// Also the message for NaN and infinity, not just for values below zero.
		ZRT_fail(ctx, "Negative number for duration observatory.");
		return;
	}
	OBSTRY_UpdateDuration(obs->receiver, dur);
}

// The name is a required argument naming an existing counter, so zcl_name is no fallback.
ZCL_VOID zmod_internal_observatory__init(ZRT_CTX ctx, struct zmod_stat_internal_observatory **obsp,
					 const char *zcl_name, ZCL_STRING name)
{
	(void)zcl_name;
	ZAS_check_nonzero(obsp);
	ZAS_assert(*obsp == nullptr);
	if (name == nullptr) {
		ZRT_fail(ctx, "NULL name in zmod_stat_obs(%s", __func__);
		return;
	}
	auto *obs = static_cast<zmod_stat_internal_observatory *>(
	    calloc(1, sizeof(zmod_stat_internal_observatory)));
	if (obs == nullptr) {
		ZRT_fail(ctx, "stat: out of memory in %s", __func__);
		return;
	}
	obs->magic = STAT_INTERNAL_OBS_MAGIC;
	// Looked up once, and a NULL result is kept without failing the load. Nothing repeats the
	// lookup, so such an observatory stays without a receiver.
	obs->receiver = OBSTRY_FindCounterObserver(name);
	*obsp = obs;
}

ZCL_VOID zmod_internal_observatory__fini(struct zmod_stat_internal_observatory **obsp)
{
	ZAS_check_nonzero(obsp);
	struct zmod_stat_internal_observatory *obs = *obsp;
	*obsp = nullptr;
	if (obs == nullptr)
		return;
	ZAS_check_obj(obs, STAT_INTERNAL_OBS_MAGIC);
	// The pointer is just dropped, because the observer belongs to the host; going through Destroy
	// would release it.
	obs->receiver = nullptr;
	obs->magic = 0;
	free(obs);
}

ZCL_STRING zmod_internal_observatory_get_type(ZRT_CTX ctx,
					      struct zmod_stat_internal_observatory *obs)
{
	(void)ctx;
	ZAS_check_obj(obs, STAT_INTERNAL_OBS_MAGIC);
	// NULL when the lookup at construction found no observer.
	return obs->receiver != nullptr ? OBSTRY_CounterObserverGetType(obs->receiver) : nullptr;
}

ZCL_REAL zmod_internal_observatory_get_value(ZRT_CTX ctx,
					     struct zmod_stat_internal_observatory *obs)
{
	(void)ctx;
	ZAS_check_obj(obs, STAT_INTERNAL_OBS_MAGIC);
	// A result of 0 does not tell a counter that was not found from one that stands at 0.
	return obs->receiver != nullptr ? OBSTRY_CounterObserverGetValue(obs->receiver) : 0;
}

ZCL_REAL zmod_internal_observatory_get_ewa(ZRT_CTX ctx, struct zmod_stat_internal_observatory *obs,
					   ZCL_INT i)
{
	(void)ctx;
	ZAS_check_obj(obs, STAT_INTERNAL_OBS_MAGIC);
	// A missing receiver gives 0 here, not the -1 that the event and amount getters return for a
	// missing observatory.
	return obs->receiver != nullptr ? OBSTRY_GetEwa(obs->receiver, static_cast<uint32_t>(i))
					: 0;
}
