// Observatories: one reference-counted receiver per name, each update kept for tests.
#include <cstring>
#include <map>
#include <mutex>

#include "internal.h"
#include "zeltrop/zas.h"

#define OBSTRY_MACHINE_MAGIC 0x0B5EA71Eu
struct obstry_machine {
	unsigned magic;
	const char *name;
};

extern "C" const struct obstry_machine OBSTRY_simple_duration_machine = {OBSTRY_MACHINE_MAGIC,
									 "simple_duration"};

namespace zt::host {
namespace {

struct ReceiverBox {
	struct obstry_receiver rec;
	std::string name, kind, labels;
	const struct obstry_machine *machine;
	int refs;
	std::vector<double> durations;
};

std::mutex obs_mtx;
// Live receivers by name; a box is freed with its last reference.
std::map<std::string, ReceiverBox *> receivers;

ReceiverBox *BoxOf(const struct obstry_receiver *rec)
{
	ZAS_check_obj(rec, OBSTRY_RECEIVER_MAGIC);
	return reinterpret_cast<ReceiverBox *>(const_cast<struct obstry_receiver *>(rec));
}

}  // namespace

std::optional<Observatory> FindObservatory(const std::string &name)
{
	std::lock_guard<std::mutex> g(obs_mtx);
	auto it = receivers.find(name);
	if (it == receivers.end())
		return std::nullopt;
	const ReceiverBox *b = it->second;
	return Observatory{b->kind,      b->machine->name, b->labels,
			   b->rec.flags, b->refs,          b->durations};
}

int LiveObservatories()
{
	std::lock_guard<std::mutex> g(obs_mtx);
	return static_cast<int>(receivers.size());
}

}  // namespace zt::host

using zt::host::ReceiverBox;

extern "C" {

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
	b->labels = labels ? labels : "";
	b->machine = machine;
	b->refs = 1;
	b->rec.magic = OBSTRY_RECEIVER_MAGIC;
	b->rec.flags = flags;
	b->rec.name = b->name.c_str();
	b->rec.kind = b->kind.c_str();
	zt::host::receivers[b->name] = b;
	return &b->rec;
}

void OBSTRY_Release(struct obstry_receiver **receiver)
{
	ZAS_check_nonzero(receiver);
	ReceiverBox *b = zt::host::BoxOf(*receiver);
	*receiver = nullptr;
	std::lock_guard<std::mutex> g(zt::host::obs_mtx);
	ZAS_assert(b->refs > 0);
	if (--b->refs > 0)
		return;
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

}  // extern "C"
