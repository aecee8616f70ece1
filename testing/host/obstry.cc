// Observatories: one reference-counted receiver per name, each update kept for tests;
// counter observers the test declares; both dumps.
#include <cinttypes>
#include <cstring>
#include <map>
#include <mutex>

#include "internal.h"
#include "zeltrop/zas.h"
#include "zeltrop/zsb.h"

// Stands in for the metrics side of the host in tests: code under test creates receivers and feeds
// them samples, and a test then reads them back as a snapshot, an average or a text dump.
// Receivers and counter observers share one box type but live in two maps, both guarded by one
// mutex. Receivers are counted and go away with their last release, while observers belong to the
// test that sets and clears them. Callers hold a pointer to the record inside the box, and the
// entry points that take one turn it back into its box through a magic check.
#define OBSTRY_MACHINE_MAGIC 0x0B5EA71Eu
struct obstry_machine {
	unsigned magic;
	const char *name;
};

extern "C" {
const struct obstry_machine OBSTRY_simple_duration_machine = {OBSTRY_MACHINE_MAGIC,
							      "simple_duration"};
const struct obstry_machine OBSTRY_simple_event_machine = {OBSTRY_MACHINE_MAGIC, "simple_event"};
const struct obstry_machine OBSTRY_simple_amount_machine = {OBSTRY_MACHINE_MAGIC, "simple_amount"};
}

namespace zt::host {
namespace {

// Half times of the averaging windows, in seconds (ours).
constexpr double kHalfTimes[] = {10, 60, 600, 3600};

// Callers see just `rec`; the rest is the host's. `rec` has to stay the first member, because
// BoxOf casts its address straight to the box. Boxes live on the heap and are held by pointer, so
// `rec.name` and `rec.kind` can point into the strings beside them.
struct ReceiverBox {
	struct obstry_receiver rec;
	std::string name, kind, labels;
	const struct obstry_machine *machine;
	// Used for receivers alone; an observer keeps 0 here and is refused by OBSTRY_Release.
	int refs;
	std::vector<double> durations;
	std::vector<uint64_t> events, amounts;
	bool observer = false;  // a counter observer: `kind` is its type
	double value = 0;
};

// Guards both maps and the contents of the boxes in them. It is not recursive, so the helpers Mean
// and Samples do not lock and expect the caller to hold it.
std::mutex obs_mtx;
// Live receivers by name; a box is freed with its last reference.
std::map<std::string, ReceiverBox *> receivers;
// Counter observers by counter name.
std::map<std::string, ReceiverBox *> observers;

ReceiverBox *BoxOf(const struct obstry_receiver *rec)
{
	ZAS_check_obj(rec, OBSTRY_RECEIVER_MAGIC);
	return reinterpret_cast<ReceiverBox *>(const_cast<struct obstry_receiver *>(rec));
}

// The test host's average: the mean of what was recorded (windows differ only by index).
double Mean(const ReceiverBox *b)
{
	// An observer has no samples; its set value is its average.
	if (b->observer)
		return b->value;
	// The three kinds of sample are pooled with equal weight: durations 1.0 and 2.0 with one event
	// of 3 give 6 / 3 = 2.
	double sum = 0;
	size_t n = 0;
	for (double d : b->durations)
		sum += d, n++;
	for (uint64_t e : b->events)
		sum += static_cast<double>(e), n++;
	for (uint64_t a : b->amounts)
		sum += static_cast<double>(a), n++;
	// Without samples the answer is 0 rather than a division by zero.
	return n == 0 ? 0 : sum / static_cast<double>(n);
}

size_t Samples(const ReceiverBox *b)
{
	return b->durations.size() + b->events.size() + b->amounts.size();
}

}  // namespace

// Looks among receivers alone, so a counter observer's name gives nullopt. The result is built
// under the lock because an update on another thread may grow the vectors.
std::optional<Observatory> FindObservatory(const std::string &name)
{
	std::lock_guard<std::mutex> g(obs_mtx);
	auto it = receivers.find(name);
	if (it == receivers.end())
		return std::nullopt;
	const ReceiverBox *b = it->second;
	return Observatory{b->kind, b->machine->name, b->labels, b->rec.flags,
			   b->refs, b->durations,     b->events, b->amounts};
}

int LiveObservatories()
{
	std::lock_guard<std::mutex> g(obs_mtx);
	return static_cast<int>(receivers.size());
}

// Creates the observer on first use and overwrites its type and value afterwards. The box stays at
// the same address across calls, so a pointer from OBSTRY_FindCounterObserver sees the new value.
void SetCounterObserver(const std::string &counter, const std::string &type, double value)
{
	std::lock_guard<std::mutex> g(obs_mtx);
	// A reference to the map's slot: a missing name inserts a null pointer, and the assignment
	// below fills that slot in place.
	ReceiverBox *&b = observers[counter];
	if (b == nullptr) {
		b = new ReceiverBox;
		b->name = counter;
		b->machine = &OBSTRY_simple_event_machine;
		b->refs = 0;
		b->observer = true;
		b->rec.magic = OBSTRY_RECEIVER_MAGIC;
		b->rec.flags = 0;
	}
	b->kind = type;
	b->value = value;
	// Assigning `kind` may have moved its characters, so the record's pointers are taken again on
	// each call.
	b->rec.name = b->name.c_str();
	b->rec.kind = b->kind.c_str();
}

// Frees the boxes whatever pointers are still out, so a test calls it once nothing uses an
// observer any more.
void ClearCounterObservers()
{
	std::lock_guard<std::mutex> g(obs_mtx);
	for (auto &o : observers) {
		o.second->rec.magic = 0;
		delete o.second;
	}
	observers.clear();
}

}  // namespace zt::host

using zt::host::ReceiverBox;

extern "C" {

// The first caller's machine, flags, kind and labels stick: a later call with the same name gets
// the existing receiver, and its own values are ignored. Each successful call takes one reference,
// to be returned with OBSTRY_Release.
struct obstry_receiver *OBSTRY_GetOrCreate(const struct obstry_machine *machine,
					   unsigned long flags, const char *name, const char *kind,
					   const char *labels, int scope, int lookup)
{
	ZAS_check_obj(machine, OBSTRY_MACHINE_MAGIC);
	ZAS_check_nonzero(name);
	ZAS_check_nonzero(kind);
	ZAS_assert_text(scope == 0, "receivers are reference counted (scope 0)");
	(void)lookup;
	std::lock_guard<std::mutex> g(zt::host::obs_mtx);
	auto it = zt::host::receivers.find(name);
	if (it != zt::host::receivers.end()) {
		it->second->refs++;
		return &it->second->rec;
	}
	auto *b = new ReceiverBox;
	b->name = name;
	b->kind = kind;
	// Null labels are stored as an empty string, which the Prometheus dump tests for.
	b->labels = labels ? labels : "";
	b->machine = machine;
	b->refs = 1;
	b->rec.magic = OBSTRY_RECEIVER_MAGIC;
	b->rec.flags = flags;
	// These borrow from the box's own strings, so they must be taken after `name` and `kind` are
	// set and stay good as long as the box does.
	b->rec.name = b->name.c_str();
	b->rec.kind = b->kind.c_str();
	zt::host::receivers[b->name] = b;
	return &b->rec;
}

// Clears the caller's pointer even when other references remain. After two OBSTRY_GetOrCreate
// calls for one name, the first release leaves refs at 1 and returns; the second reaches 0,
// unlinks the box and frees it.
void OBSTRY_Release(struct obstry_receiver **receiver)
{
	ZAS_check_nonzero(receiver);
	ReceiverBox *b = zt::host::BoxOf(*receiver);
	ZAS_assert_text(!b->observer, "counter observers are the host's");
	*receiver = nullptr;
	std::lock_guard<std::mutex> g(zt::host::obs_mtx);
	ZAS_assert(b->refs > 0);
	if (--b->refs > 0)
		return;
	// Unlinked before the free, since the key is read from the box itself.
	zt::host::receivers.erase(b->name);
	b->rec.magic = 0;
	delete b;
}

void OBSTRY_UpdateDuration(struct obstry_receiver *receiver, double seconds)
{
	ReceiverBox *b = zt::host::BoxOf(receiver);
	std::lock_guard<std::mutex> g(zt::host::obs_mtx);
	b->durations.push_back(seconds);
}

void OBSTRY_UpdateEvent(struct obstry_receiver *receiver, uint64_t n)
{
	ReceiverBox *b = zt::host::BoxOf(receiver);
	std::lock_guard<std::mutex> g(zt::host::obs_mtx);
	b->events.push_back(n);
}

void OBSTRY_UpdateAmount(struct obstry_receiver *receiver, uint64_t amount)
{
	ReceiverBox *b = zt::host::BoxOf(receiver);
	std::lock_guard<std::mutex> g(zt::host::obs_mtx);
	b->amounts.push_back(amount);
}

// The index picks no real window: 0 to 3 all give the same mean, and anything higher gives 0. An
// observer is accepted too and yields its set value.
double OBSTRY_GetEwa(const struct obstry_receiver *receiver, unsigned i)
{
	const ReceiverBox *b = zt::host::BoxOf(receiver);
	if (i >= std::size(zt::host::kHalfTimes))
		return 0;
	std::lock_guard<std::mutex> g(zt::host::obs_mtx);
	return zt::host::Mean(b);
}

double OBSTRY_GetHalfTime(unsigned i)
{
	return i < std::size(zt::host::kHalfTimes) ? zt::host::kHalfTimes[i] : 0;
}

// Returns null for a counter the test has not declared. No reference is taken: the pointer is
// borrowed and dies with ClearCounterObservers.
struct obstry_receiver *OBSTRY_FindCounterObserver(const char *name)
{
	ZAS_check_nonzero(name);
	std::lock_guard<std::mutex> g(zt::host::obs_mtx);
	auto it = zt::host::observers.find(name);
	return it == zt::host::observers.end() ? nullptr : &it->second->rec;
}

const char *OBSTRY_CounterObserverGetType(const struct obstry_receiver *observer)
{
	const ReceiverBox *b = zt::host::BoxOf(observer);
	ZAS_assert_text(b->observer, "a counter observer");
	return b->rec.kind;
}

double OBSTRY_CounterObserverGetValue(const struct obstry_receiver *observer)
{
	const ReceiverBox *b = zt::host::BoxOf(observer);
	ZAS_assert_text(b->observer, "a counter observer");
	std::lock_guard<std::mutex> g(zt::host::obs_mtx);
	return b->value;
}

// Lists receivers in name order, as the map sorts them, and leaves observers out. Null means the
// buffer could not be made.
struct zsb *OBSTRY_JSONDump(void)
{
	struct zsb *out = ZSB_new(nullptr, nullptr, 0, ZSB_GROWABLE);
	if (out == nullptr)
		return nullptr;
	std::lock_guard<std::mutex> g(zt::host::obs_mtx);
	// The separator doubles as the opening brace: the first entry is preceded by "{\n" and later
	// ones by ",\n". With no receivers neither brace is written and the text stays empty.
	const char *sep = "{\n";
	for (const auto &r : zt::host::receivers) {
		const ReceiverBox *b = r.second;
		ZSB_cat(out, sep);
		ZSB_quote(out, b->name.c_str(), -1, ZSB_QUOTE_JSON);
		ZSB_cat(out, ": {\"kind\": ");
		ZSB_quote(out, b->kind.c_str(), -1, ZSB_QUOTE_JSON);
		ZSB_printf(out, ", \"samples\": %zu, \"ewa\": %.6f}", zt::host::Samples(b),
			   zt::host::Mean(b));
		sep = ",\n";
	}
	if (!zt::host::receivers.empty())
		ZSB_cat(out, "\n}\n");
	ZSB_finish(out);
	return out;
}

struct zsb *OBSTRY_PrometheusDump(void)
{
	struct zsb *out = ZSB_new(nullptr, nullptr, 0, ZSB_GROWABLE);
	if (out == nullptr)
		return nullptr;
	std::lock_guard<std::mutex> g(zt::host::obs_mtx);
	for (const auto &r : zt::host::receivers) {
		// Labels are appended as ready-made text, with a comma just when there are some: labels
		// a="1" end the list as kind="k",a="1".
		const ReceiverBox *b = r.second;
		// Names and labels are the program's own; the test host writes them as given.
		ZSB_printf(out,
			   "\n# TYPE zeltrop_observatory_samples gauge\n"
			   "zeltrop_observatory_samples{name=\"%s\",kind=\"%s\"%s%s} %zu\n",
			   b->name.c_str(), b->kind.c_str(), b->labels.empty() ? "" : ",",
			   b->labels.c_str(), zt::host::Samples(b));
	}
	ZSB_finish(out);
	return out;
}

}  // extern "C"
