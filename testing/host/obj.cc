// Cached objects: the public records, attributes behind counted references and
// mappings, packed heads, bodies, busy states, object references and lifetimes.
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "internal.h"
#include "zeltrop/zas.h"

// Keeps each test object in a State that two sides work on: tests arrange it through Object,
// Storage, Task and Fetch, and the extern "C" calls find the same State through a registry keyed
// by the core's address. Attribute pointers handed out are tied to a reference or a mapping; while
// one is held, replaced bytes are retired instead of freed. During a fetch the busy state moves
// forward, and threads waiting on it sleep on `moved`. Misuse, such as an unknown handle, ends the
// process.
#define AUX_MAPPING_MAGIC 0x77A01C35u
#define ATTR_REF_MAGIC 0x3A7F0E21u

// The core, head and busy state live inside this record, so the pointers handed to callers stay
// good until the Object is destroyed.
struct zt::host::Object::State {
	// `ptr` may lie some way into `owned`, so the storage is freed through `owned`, not through
	// `ptr`.
	struct Attr {
		const void *ptr;
		ssize_t len;
		std::vector<uint64_t> *owned;  // NULL for an attribute stored raw
	};
	// One per reference or mapping given out. Its address is the handle value, and membership in
	// `refs` or `mapped` is what makes it live.
	struct Handle {
		unsigned magic;
		State *state;
	};
	mutable std::mutex mtx;  // everything below, and the busy state's moves
	std::condition_variable moved;
	struct objcore oc {};
	struct objhead oh {};
	struct boc boc {};
	unsigned obj_flags = 0;  // OF_*, apart from the core's OC_F_*
	// Replaced attributes' bytes, kept in place while any reference or mapping is held.
	std::vector<std::vector<uint64_t> *> retired;
	std::map<int, Attr> attrs;
	std::set<Handle *> mapped, refs;
	// Running totals that do not drop when a handle is given back, unlike the sizes of the two
	// sets.
	int taken = 0, refs_taken = 0;
	int object_refs = 0, boc_refs = 0;
	// Replaced whole, never changed in place: a delivery keeps the pieces it started
	// with without copying them.
	std::shared_ptr<const std::vector<std::string>> body =
	    std::make_shared<const std::vector<std::string>>();
	bool body_error = false;
	bool length_set = false;  // ObjGetLen reports `length`, not the body's
	ssize_t length = 0;
	double last_lru = 0;
	bool abandoned = false;
	std::vector<Object::Rearm> rearms;
};

namespace {

using State = zt::host::Object::State;

// Held only for the lookup or change in the map; StateOf lets go of it before its callers lock the
// State's own mutex.
std::mutex registry_mtx;
std::map<const struct objcore *, State *> registry;

std::mutex refuse_mtx;
// 0 refuses nothing, a positive value counts down to the write to refuse, and kRefuseAlways
// refuses them all.
int refuse_nth = 0;

struct ZSC_lck *objhead_class;
struct zsc_seg *objhead_seg;

std::mutex stv_mtx;
std::vector<const struct stevedore *> storages;

// The test host's state of an object it made; anything else ends the process.
State *StateOf(const struct objcore *oc)
{
	// The map is searched before the core's magic is read, so an unknown address is rejected
	// without being dereferenced.
	ZAS_check_nonzero(oc);
	std::lock_guard<std::mutex> g(registry_mtx);
	auto it = registry.find(oc);
	ZAS_assert_text(it != registry.end() && oc->magic == OBJCORE_MAGIC,
			"an object of the test host");
	return it->second;
}

State *Checked(struct worker *wrk, const struct objcore *oc)
{
	ZAS_check_obj(wrk, WORKER_MAGIC);
	return StateOf(oc);
}

// Whether this attribute write is to be refused; each call counts once.
bool RefuseWrite()
{
	// Set to 3, the counter drops to 2 and 1 while two writes pass, then reaches 0 and the third
	// is refused. It stays at 0, so later writes pass again.
	std::lock_guard<std::mutex> g(refuse_mtx);
	if (refuse_nth == zt::host::kRefuseAlways)
		return true;
	if (refuse_nth > 0 && --refuse_nth == 0)
		return true;
	return false;
}

void FreeRetired(State *s)
{
	for (auto *bytes : s->retired)
		delete bytes;
	s->retired.clear();
}

// A reader holding a reference or a mapping may still read the bytes: they go once
// the last one is given back.
void DropAttr(State *s, int attr)
{
	auto it = s->attrs.find(attr);
	if (it == s->attrs.end())
		return;
	// Raw attributes have no storage here; their bytes belong to whoever set them and are left
	// alone.
	if (it->second.owned != nullptr)
		s->retired.push_back(it->second.owned);
	s->attrs.erase(it);
	if (s->refs.empty() && s->mapped.empty())
		FreeRetired(s);
}

// A copy of `len` bytes in fresh 8-byte aligned storage, `offset` bytes in.
State::Attr Store(const void *data, size_t len, size_t offset = 0)
{
	// Rounds up to whole words and adds one, so even an empty attribute gets a non-null address: 5
	// bytes at offset 0 take (5 + 7) / 8 + 1 = 2 words, and 0 bytes take 1. The vector starts
	// zeroed, which is what a caller passing no data gets.
	auto *words = new std::vector<uint64_t>((len + offset + 7) / 8 + 1);
	char *at = reinterpret_cast<char *>(words->data()) + offset;
	if (data != nullptr)
		memcpy(at, data, len);
	return {at, static_cast<ssize_t>(len), words};
}

// Callers hold the State's mutex. The handle is a heap address and so never 0, which leaves 0 free
// to mean that nothing was taken.
uintptr_t Take(std::set<State::Handle *> *set, State *s, unsigned magic, int *taken)
{
	auto *h = new State::Handle{magic, s};
	set->insert(h);
	(*taken)++;
	return reinterpret_cast<uintptr_t>(h);
}

void Give(State *s, std::set<State::Handle *> *set, uintptr_t *handle, const char *what)
{
	ZAS_check_nonzero(handle);
	auto *h = reinterpret_cast<State::Handle *>(*handle);
	// The set is asked by address before the handle is touched, so one already given back, or one
	// from another object, stops here without being read.
	ZAS_assert_text(h != nullptr && set->count(h) == 1, what);
	set->erase(h);
	h->magic = 0;
	delete h;
	*handle = 0;
	// References and mappings both keep retired bytes alive, so the bytes go only when both sets
	// are empty.
	if (s->refs.empty() && s->mapped.empty())
		FreeRetired(s);
}

// The live attribute reference `ref` of the object, or the process ends.
void CheckRef(const State *s, uintptr_t ref)
{
	auto *h = reinterpret_cast<State::Handle *>(ref);
	ZAS_assert_text(ref != 0 && s->refs.count(h) == 1,
			"a live attribute reference of this object");
}

// The core's busy pointer, not the state's value, decides this: a finished fetch still counts as
// incomplete while someone holds a busy-state reference.
bool Complete(const State *s)
{
	return s->oc.boc == nullptr;
}

// After a move of the busy state: a finished or failed fetch leaves the object
// complete once nobody holds its busy state.
void Settle(State *s)
{
	// Only the core's pointer is cleared. The state value stays, so ObjWaitState can still tell a
	// failed fetch from a finished one.
	if (s->oc.boc != nullptr && s->boc.state >= BOS_FINISHED && s->boc_refs == 0)
		s->oc.boc = nullptr;
}

// The packed head's parts: the status, then protocol, status text, reason and the
// lines, each NUL-terminated inside the attribute; a head that breaks the layout ends
// the process.
struct Pack {
	uint16_t status = 0;
	std::vector<const char *> lines;
};

// Callers hold the State's mutex. Returns false when there is no head at all. The lines collected
// point into the attribute itself and are not copies.
bool ReadPack(const State *s, Pack *pack)
{
	auto it = s->attrs.find(OA_HEADERS);
	if (it == s->attrs.end())
		return false;
	const char *p = static_cast<const char *>(it->second.ptr);
	const ssize_t len = it->second.len;
	ZAS_assert_text(p != nullptr && len >= 4, "a packed head of at least 4 bytes");
	uint16_t count;
	// The first 4 bytes are two 16-bit numbers in the host's byte order, status then line count;
	// memcpy is used because the attribute may be misaligned.
	memcpy(&pack->status, p, 2);
	memcpy(&count, p + 2, 2);
	const char *end = p + len;
	const char *at = p + 4;
	// The count covers only the header lines; protocol, status text and reason come before them. A
	// count of 2 means five texts, of which the last two are kept.
	for (unsigned i = 0; i < 3u + count; i++) {
		const void *nul = memchr(at, 0, static_cast<size_t>(end - at));
		ZAS_assert_text(nul != nullptr, "a packed head whose texts end inside it");
		if (i >= 3)
			pack->lines.push_back(at);
		at = static_cast<const char *>(nul) + 1;
	}
	return true;
}

}  // namespace

namespace zt::host {

// Sets one counter shared by all objects. ObjSetAttr and ObjSetAuxAttr use it up; the Object
// setters do not.
void RefuseAttrWrites(int nth)
{
	ZAS_assert(nth >= kRefuseAlways);
	std::lock_guard<std::mutex> g(refuse_mtx);
	refuse_nth = nth;
}

Object::Object() : state_(new State)
{
	oc_ = &state_->oc;
	oc_->magic = OBJCORE_MAGIC;
	oc_->objhead = &state_->oh;
	state_->oh.magic = OBJHEAD_MAGIC;
	state_->boc.magic = BOC_MAGIC;
	{
		std::lock_guard<std::mutex> g(registry_mtx);
		// All object heads share one lock class, made with the first object. The registry mutex
		// keeps two threads from both making it.
		if (objhead_class == nullptr)
			objhead_class = Lck_CreateClass(&objhead_seg, "objhdr");
		registry[oc_] = state_;
	}
	Lck__New(&state_->oh.mtx, objhead_class, "mtx");
}

// The core leaves the registry before its state is torn down, so a later call with it fails the
// lookup. Handles still held are freed here and must not be given back afterwards. The head's lock
// has to be free, because Lck_Delete asserts it.
Object::~Object()
{
	QtagForget(oc_);
	{
		std::lock_guard<std::mutex> g(registry_mtx);
		registry.erase(oc_);
	}
	for (auto &a : state_->attrs)
		delete a.second.owned;
	FreeRetired(state_);
	for (auto *set : {&state_->mapped, &state_->refs})
		for (auto *h : *set) {
			h->magic = 0;
			delete h;
		}
	Lck_Delete(&state_->oh.mtx);
	oc_->magic = 0;
	state_->oh.magic = 0;
	delete state_;
}

// Goes through the host call with no worker, a case ObjSetFlag allows for this.
void Object::SetFlag(enum obj_flags flag, bool on)
{
	ObjSetFlag(nullptr, oc_, flag, on);
}

void Object::SetCoreFlag(unsigned flag, bool on)
{
	// Core flags are guarded by the object head's host lock, unlike the object flags, which sit
	// under the State's mutex. The calling thread must not hold that lock already, since Lck__Lock
	// asserts against it.
	Lck_Lock(&state_->oh.mtx);
	if (on)
		oc_->flags |= flag;
	else
		oc_->flags &= ~flag;
	Lck_Unlock(&state_->oh.mtx);
}

void Object::SetAttr(enum obj_attr attr, const void *data, size_t len)
{
	std::lock_guard<std::mutex> g(state_->mtx);
	DropAttr(state_, attr);
	state_->attrs[attr] = Store(data, len);
}

// Places the bytes `misalign` past a 16-byte boundary, so that readers can be tested on chosen
// alignments.
void Object::SetAttrAt(enum obj_attr attr, const void *data, size_t len, size_t misalign)
{
	ZAS_assert(misalign < 16);
	std::lock_guard<std::mutex> g(state_->mtx);
	DropAttr(state_, attr);
	// Words are 8-byte aligned; one more word when the first lies off a 16-byte line.
	State::Attr a = Store(nullptr, len, misalign + 8);
	const uintptr_t base = reinterpret_cast<uintptr_t>(a.owned->data());
	// Moves up to the next 16-byte line, or not at all if already on one, then adds the offset. A
	// base ending in hex 8 with misalign 3 gives 8 + 3 = 11 bytes in, an address ending in hex 3.
	// The 8 extra bytes asked of Store cover the move.
	char *at = reinterpret_cast<char *>(a.owned->data()) + ((16 - (base & 15)) & 15) + misalign;
	memcpy(at, data, len);
	a.ptr = at;
	state_->attrs[attr] = a;
}

// Keeps the caller's pointer and length as given, null or negative included. The bytes must
// outlive the attribute, and Restart does not move them.
void Object::SetAttrRaw(enum obj_attr attr, const void *ptr, ssize_t len)
{
	std::lock_guard<std::mutex> g(state_->mtx);
	DropAttr(state_, attr);
	state_->attrs[attr] = {ptr, len, nullptr};
}

void Object::RemoveAttr(enum obj_attr attr)
{
	std::lock_guard<std::mutex> g(state_->mtx);
	DropAttr(state_, attr);
}

std::optional<std::string> Object::Attr(enum obj_attr attr) const
{
	std::lock_guard<std::mutex> g(state_->mtx);
	auto it = state_->attrs.find(attr);
	if (it == state_->attrs.end())
		return std::nullopt;
	if (it->second.ptr == nullptr || it->second.len <= 0)
		return std::string();
	return std::string(static_cast<const char *>(it->second.ptr),
			   static_cast<size_t>(it->second.len));
}

void Object::SetHead(unsigned status, const std::string &reason,
		     const std::vector<std::string> &lines, const std::string &proto)
{
	// Both numbers are stored in 16 bits, so larger ones would be cut off silently.
	ZAS_assert(status <= 0xFFFF && lines.size() <= 0xFFFF);
	std::string packed(4, '\0');
	const uint16_t st = static_cast<uint16_t>(status), n = static_cast<uint16_t>(lines.size());
	memcpy(&packed[0], &st, 2);
	memcpy(&packed[2], &n, 2);
	// Lays out what ReadPack expects. Status 200, reason "OK", protocol "HTTP/1.1" and one line
	// "Age: 5" make 4 + 9 + 4 + 3 + 7 = 27 bytes, each text counted with its NUL.
	for (const std::string &part : {proto, std::to_string(status), reason}) {
		packed += part;
		packed += '\0';
	}
	for (const auto &line : lines) {
		packed += line;
		packed += '\0';
	}
	// SetAttr takes the State's mutex itself, so it is not held while packing.
	SetAttr(OA_HEADERS, packed.data(), packed.size());
}

void Object::SetHead(unsigned status, const std::string &reason, const Headers &headers,
		     const std::string &proto)
{
	SetHead(status, reason, headers.Lines(), proto);
}

// The sum of the piece sizes becomes the length ObjGetLen reports, unless SetLength has overridden
// it: "ab" and "cde" give 5. Iterations already running keep the old pieces.
void Object::SetBody(const std::vector<std::string> &pieces, bool read_error)
{
	std::lock_guard<std::mutex> g(state_->mtx);
	state_->body = std::make_shared<const std::vector<std::string>>(pieces);
	state_->body_error = read_error;
	uint64_t len = 0;
	for (const auto &p : pieces)
		len += p.size();
	state_->boc.fetched_so_far = len;
}

void Object::SetLength(ssize_t len)
{
	std::lock_guard<std::mutex> g(state_->mtx);
	state_->length_set = true;
	state_->length = len;
}

void Object::SetLifetimes(double t_origin, float ttl, float grace, float keep)
{
	std::lock_guard<std::mutex> g(state_->mtx);
	oc_->t_origin = t_origin;
	oc_->ttl = ttl;
	oc_->grace = grace;
	oc_->keep = keep;
	// The timer falls at the end of all three periods: origin 1000 with ttl 10, grace 5 and keep 1
	// gives 1016.
	oc_->timer_when = t_origin + ttl + grace + keep;
}

void Object::SetHits(int64_t hits)
{
	std::lock_guard<std::mutex> g(state_->mtx);
	oc_->hits = hits;
}

void Object::SetLastLRU(double when)
{
	std::lock_guard<std::mutex> g(state_->mtx);
	state_->last_lru = when;
}

void Object::SetStorage(const struct stevedore *stv)
{
	std::lock_guard<std::mutex> g(state_->mtx);
	oc_->stevedore = stv;
}

void Object::StartBusy()
{
	std::lock_guard<std::mutex> g(state_->mtx);
	ZAS_assert_text(oc_->boc == nullptr, "an object not being fetched already");
	// A new fetch starts the state over, even when an earlier one left it finished or failed. From
	// here on ObjRefAttr blocks until the state reaches BOS_PREP_STREAM.
	state_->boc.state = BOS_REQ_DONE;
	oc_->boc = &state_->boc;
}

void Object::SetBusyState(enum boc_state_e state)
{
	{
		std::lock_guard<std::mutex> g(state_->mtx);
		ZAS_assert_text(oc_->boc != nullptr, "an object being fetched");
		// Setting the same state again is allowed; going back is not, since waiters may already
		// have acted on the later state.
		ZAS_assert_text(state >= state_->boc.state, "a busy state that moves forward");
		state_->boc.state = state;
		Settle(state_);
	}
	state_->moved.notify_all();
}

// Moves each owned attribute to a new address with the same contents, so that data holding
// absolute pointers into its old place shows up. An offset given through SetAttrAt is not kept.
void Object::Restart()
{
	std::lock_guard<std::mutex> g(state_->mtx);
	ZAS_assert_text(state_->refs.empty() && state_->mapped.empty(),
			"a restart with no reference or mapping held");
	for (auto &a : state_->attrs) {
		if (a.second.owned == nullptr)
			continue;
		// The new copy is made before the old one goes: its address differs.
		State::Attr moved = Store(a.second.ptr, static_cast<size_t>(a.second.len));
		delete a.second.owned;
		a.second = moved;
	}
}

int Object::AuxRefs() const
{
	std::lock_guard<std::mutex> g(state_->mtx);
	return static_cast<int>(state_->mapped.size());
}

int Object::AuxTaken() const
{
	std::lock_guard<std::mutex> g(state_->mtx);
	return state_->taken;
}

int Object::AttrRefs() const
{
	std::lock_guard<std::mutex> g(state_->mtx);
	return static_cast<int>(state_->refs.size());
}

int Object::AttrRefsTaken() const
{
	std::lock_guard<std::mutex> g(state_->mtx);
	return state_->refs_taken;
}

int Object::ObjectRefs() const
{
	std::lock_guard<std::mutex> g(state_->mtx);
	return state_->object_refs;
}

int Object::BocRefs() const
{
	std::lock_guard<std::mutex> g(state_->mtx);
	return state_->boc_refs;
}

std::vector<Object::Rearm> Object::Rearms() const
{
	std::lock_guard<std::mutex> g(state_->mtx);
	return state_->rearms;
}

bool Object::abandoned() const
{
	std::lock_guard<std::mutex> g(state_->mtx);
	return state_->abandoned;
}

// The stevedore points at this object's own strings, and its address is put on the list, so a
// Storage has to stay where it was built. Backends are listed in order of construction.
Storage::Storage(const std::string &name, const std::string &zcl_name)
    : name_(name), zcl_name_(zcl_name)
{
	stv_.magic = STEVEDORE_MAGIC;
	stv_.name = name_.c_str();
	stv_.zcl_name = zcl_name_.c_str();
	stv_.priv = nullptr;
	stv_.methods = nullptr;
	std::lock_guard<std::mutex> g(stv_mtx);
	storages.push_back(&stv_);
}

void Storage::SetMethods(const struct obj_methods *methods)
{
	stv_.methods = methods;
}

Storage::~Storage()
{
	std::lock_guard<std::mutex> g(stv_mtx);
	// Taken off the list before the magic is cleared, so STV__iter does not hand out a dead
	// backend.
	std::erase(storages, &stv_);
	stv_.magic = 0;
}

// Holds a reference in *ref for the task, giving back the one held there before.
static void HoldRef(Task::Core *core, Object *object, uintptr_t *ref)
{
	// Entries are found by the address of the slot, not by object, so each slot holds at most one
	// reference through this list.
	for (auto it = core->held_refs.begin(); it != core->held_refs.end(); ++it)
		if (it->second == ref) {
			// ObjDerefAttr zeroes the slot, so 0 means the reference was already given back and
			// only the entry is left to drop.
			if (*ref != 0)
				ObjDerefAttr(&core->wrk, it->first->oc(), ref);
			core->held_refs.erase(it);
			break;
		}
	// A null object only releases what the slot held before.
	if (object == nullptr)
		return;
	*ref = ObjRefAttr(&core->wrk, object->oc());
	core->held_refs.emplace_back(object, ref);
}

// Blocks if the object is being fetched and has not reached BOS_PREP_STREAM, because the reference
// comes from ObjRefAttr. Fetch::SetStale behaves the same way.
void Task::AttachObject(Object *object)
{
	SetObject(object);
	HoldRef(core_.get(), object, &request()->oc_oaref);
}

void Fetch::SetFetched(Object *object)
{
	busyobj()->fetch_objcore = object ? object->oc() : nullptr;
}

void Fetch::SetStale(Object *object)
{
	busyobj()->stale_oc = object ? object->oc() : nullptr;
	HoldRef(core_.get(), object, &busyobj()->stale_oaref);
}

const struct ZSC_stv &Fetch::StorageStats() const
{
	return core_->storage_stats;
}

// The objects have to exist still, as each reference is given back through its object's core.
// Slots already at 0 are skipped.
void ReleaseHeldRefs(Task::Core *core)
{
	for (auto &held : core->held_refs)
		if (*held.second != 0)
			ObjDerefAttr(&core->wrk, held.first->oc(), held.second);
	core->held_refs.clear();
}

}  // namespace zt::host

extern "C" {

int ObjCheckFlag(struct worker *wrk, struct objcore *oc, enum obj_flags of)
{
	State *s = Checked(wrk, oc);
	std::lock_guard<std::mutex> g(s->mtx);
	return (s->obj_flags & of) != 0;
}

void ObjSetFlag(struct worker *wrk, struct objcore *oc, enum obj_flags of, int val)
{
	if (wrk != nullptr)
		ZAS_check_obj(wrk, WORKER_MAGIC);
	State *s = StateOf(oc);
	std::lock_guard<std::mutex> g(s->mtx);
	if (val)
		s->obj_flags |= of;
	else
		s->obj_flags &= ~static_cast<unsigned>(of);
}

int ObjHasAttr(struct worker *wrk, struct objcore *oc, enum obj_attr attr)
{
	State *s = Checked(wrk, oc);
	std::lock_guard<std::mutex> g(s->mtx);
	return s->attrs.count(attr) != 0;
}

// Returns 0 where ObjRefAttr would wait: while a fetch has not yet reached BOS_PREP_STREAM.
uintptr_t ObjTryRefAttr(struct worker *wrk, struct objcore *oc)
{
	State *s = Checked(wrk, oc);
	std::lock_guard<std::mutex> g(s->mtx);
	if (s->oc.boc != nullptr && s->boc.state < BOS_PREP_STREAM)
		return 0;
	return Take(&s->refs, s, ATTR_REF_MAGIC, &s->refs_taken);
}

uintptr_t ObjRefAttr(struct worker *wrk, struct objcore *oc)
{
	State *s = Checked(wrk, oc);
	std::unique_lock<std::mutex> g(s->mtx);
	// The wait lets go of the mutex, so another thread can move the state on with SetBusyState or
	// HSH_Abandon.
	s->moved.wait(g, [s] { return s->oc.boc == nullptr || s->boc.state >= BOS_PREP_STREAM; });
	return Take(&s->refs, s, ATTR_REF_MAGIC, &s->refs_taken);
}

void ObjDerefAttr(struct worker *wrk, struct objcore *oc, uintptr_t *ref)
{
	State *s = Checked(wrk, oc);
	std::lock_guard<std::mutex> g(s->mtx);
	Give(s, &s->refs, ref, "a live attribute reference of this object");
}

const void *ObjGetAttr(struct worker *wrk, struct objcore *oc, uintptr_t ref, enum obj_attr attr,
		       ssize_t *len)
{
	State *s = Checked(wrk, oc);
	std::lock_guard<std::mutex> g(s->mtx);
	CheckRef(s, ref);
	auto it = s->attrs.find(attr);
	// For a missing attribute *len is left untouched, so callers have to look at the result first.
	if (it == s->attrs.end())
		return nullptr;
	if (len != nullptr)
		*len = it->second.len;
	// The pointer outlives the mutex because the caller's reference keeps the bytes, even if the
	// attribute is replaced meanwhile.
	return it->second.ptr;
}

void *ObjSetAttr(struct worker *wrk, struct objcore *oc, uintptr_t ref, enum obj_attr attr,
		 ssize_t len, const void *ptr)
{
	State *s = Checked(wrk, oc);
	ZAS_assert(len >= 0);
	std::lock_guard<std::mutex> g(s->mtx);
	CheckRef(s, ref);
	// Refused before the old value is dropped, so a failed write leaves the attribute as it was.
	if (RefuseWrite())
		return nullptr;
	// CheckRef has shown that a reference is held, so the old bytes are retired, not freed, and
	// `ptr` may point into them.
	DropAttr(s, attr);
	State::Attr a = Store(ptr, static_cast<size_t>(len));
	s->attrs[attr] = a;
	return const_cast<void *>(a.ptr);
}

uintptr_t ObjGetAuxAttr(struct worker *wrk, struct objcore *oc, uintptr_t oaref, enum obj_attr attr,
			ssize_t *len, const void **ptr)
{
	State *s = Checked(wrk, oc);
	ZAS_check_nonzero(len);
	ZAS_check_nonzero(ptr);
	std::lock_guard<std::mutex> g(s->mtx);
	// The reference is optional here: 0 skips the check, and the mapping taken below keeps the
	// bytes alive by itself.
	if (oaref != 0)
		CheckRef(s, oaref);
	auto it = s->attrs.find(attr);
	if (it == s->attrs.end())
		return 0;
	*len = it->second.len;
	*ptr = it->second.ptr;
	return Take(&s->mapped, s, AUX_MAPPING_MAGIC, &s->taken);
}

uintptr_t ObjSetAuxAttr(struct worker *wrk, struct objcore *oc, uintptr_t oaref, enum obj_attr attr,
			ssize_t len, struct ZSC_stv *stats, void **ptr)
{
	State *s = Checked(wrk, oc);
	ZAS_check_nonzero(ptr);
	std::lock_guard<std::mutex> g(s->mtx);
	if (oaref != 0)
		CheckRef(s, oaref);
	// A length of 0 or less fails before RefuseWrite is asked, so it does not use up the refusal
	// counter.
	if (len <= 0 || RefuseWrite()) {
		if (stats != nullptr)
			stats->c_fail++;
		return 0;
	}
	DropAttr(s, attr);
	// The space comes zeroed; the caller fills it through *ptr while holding the mapping.
	State::Attr a = Store(nullptr, static_cast<size_t>(len));
	s->attrs[attr] = a;
	if (stats != nullptr) {
		stats->c_req++;
		stats->c_bytes += static_cast<uint64_t>(len);
	}
	*ptr = const_cast<void *>(a.ptr);
	return Take(&s->mapped, s, AUX_MAPPING_MAGIC, &s->taken);
}

void ObjRelAuxAttr(struct worker *wrk, struct objcore *oc, uintptr_t *handle)
{
	State *s = Checked(wrk, oc);
	std::lock_guard<std::mutex> g(s->mtx);
	Give(s, &s->mapped, handle, "a mapped attribute handle of this object");
}

int ObjIterate(struct worker *wrk, struct objcore *oc, void *priv, objiterate_f *func, int final)
{
	(void) final;
	State *s = Checked(wrk, oc);
	ZAS_check_nonzero(func);
	// Sharing the pieces lets the callback run without the mutex, so it may call back into the
	// object, and a SetBody meanwhile does not disturb this pass.
	std::shared_ptr<const std::vector<std::string>> pieces;
	bool error;
	{
		std::lock_guard<std::mutex> g(s->mtx);
		pieces = s->body;
		error = s->body_error;
	}
	const std::vector<std::string> &body = *pieces;
	for (size_t i = 0; i < body.size(); i++) {
		// With a read error set, no piece carries the end flags; all pieces are delivered and then
		// -1 is returned.
		const bool last = i + 1 == body.size() && !error;
		int r = func(priv, last ? OBJ_ITER_FLUSH | OBJ_ITER_END : 0, body[i].data(),
			     static_cast<ssize_t>(body[i].size()));
		if (r != 0)
			return r;
	}
	if (error)
		return -1;
	// An empty body still needs its end announced, so the callback gets one call with no bytes.
	if (body.empty())
		return func(priv, OBJ_ITER_FLUSH | OBJ_ITER_END, nullptr, 0);
	return 0;
}

ssize_t ObjGetLen(struct worker *wrk, struct objcore *oc)
{
	State *s = Checked(wrk, oc);
	std::lock_guard<std::mutex> g(s->mtx);
	// While a fetch is on, or a busy-state reference is still held, the length is not settled and
	// asking for it ends the process.
	ZAS_assert_text(Complete(s), "the length of a complete object");
	return s->length_set ? s->length : static_cast<ssize_t>(s->boc.fetched_so_far);
}

double ObjGetLastLRU(const struct objcore *oc)
{
	State *s = StateOf(oc);
	std::lock_guard<std::mutex> g(s->mtx);
	return s->last_lru;
}

enum boc_state_e ObjWaitState(const struct objcore *oc, enum boc_state_e want)
{
	State *s = StateOf(oc);
	std::unique_lock<std::mutex> g(s->mtx);
	// Also wakes for a finished or failed fetch, which may never reach `want`; the caller has to
	// check the state returned.
	s->moved.wait(g, [s, want] {
		return s->oc.boc == nullptr || s->boc.state >= want || s->boc.state >= BOS_FINISHED;
	});
	// An object never fetched here is as complete as a finished one.
	return s->boc.state == BOS_INVALID ? BOS_FINISHED : s->boc.state;
}

uint16_t HTTP_GetStatusPack(struct worker *wrk, struct objcore *oc, uintptr_t ref)
{
	State *s = Checked(wrk, oc);
	std::lock_guard<std::mutex> g(s->mtx);
	CheckRef(s, ref);
	Pack pack;
	return ReadPack(s, &pack) ? pack.status : 0;
}

const char *HTTP_GetHdrPack(struct worker *wrk, struct objcore *oc, uintptr_t ref, const char *hdr)
{
	State *s = Checked(wrk, oc);
	ZAS_check_nonzero(hdr);
	const size_t n = static_cast<unsigned char>(hdr[0]);
	// The first byte counts the name with its colon: "\005Host:" has 5, and hdr[5] is the colon.
	ZAS_assert_text(n > 1 && hdr[n] == ':', "a length-prefixed header name");
	std::lock_guard<std::mutex> g(s->mtx);
	CheckRef(s, ref);
	Pack pack;
	if (!ReadPack(s, &pack))
		return nullptr;
	for (const char *line : pack.lines) {
		// The colon takes part in the comparison, so "Host:" does not match a line "Hostname: x".
		// The first matching line wins.
		if (strncasecmp(line, hdr + 1, n) != 0)
			continue;
		const char *v = line + n;
		while (*v == ' ' || *v == '\t')
			v++;
		return v;
	}
	return nullptr;
}

int HTTP_IterHdrPack(struct worker *wrk, struct objcore *oc, uintptr_t ref, const char **cursor)
{
	State *s = Checked(wrk, oc);
	ZAS_check_nonzero(cursor);
	std::lock_guard<std::mutex> g(s->mtx);
	CheckRef(s, ref);
	Pack pack;
	if (!ReadPack(s, &pack) || pack.lines.empty())
		return 0;
	if (*cursor == nullptr) {
		*cursor = pack.lines.front();
		return 1;
	}
	// Finds its place by pointer, not by text, so equal lines are told apart. A head replaced
	// between calls leaves the cursor on no line, which ends the process.
	for (size_t i = 0; i + 1 < pack.lines.size(); i++)
		if (pack.lines[i] == *cursor) {
			*cursor = pack.lines[i + 1];
			return 1;
		}
	ZAS_assert_text(*cursor == pack.lines.back(), "a cursor on a line of the packed head");
	return 0;
}

void HSH_Ref(struct objcore *oc)
{
	State *s = StateOf(oc);
	std::lock_guard<std::mutex> g(s->mtx);
	s->object_refs++;
}

// Drops the count and clears the caller's pointer. Reaching 0 frees nothing; the Object owns the
// memory.
void HSH_DerefObjCore(struct worker *wrk, struct objcore **ocp)
{
	ZAS_check_nonzero(ocp);
	State *s = Checked(wrk, *ocp);
	std::lock_guard<std::mutex> g(s->mtx);
	ZAS_assert_text(s->object_refs > 0, "an object reference held");
	s->object_refs--;
	*ocp = nullptr;
}

void HSH_Abandon(struct objcore *oc)
{
	State *s = StateOf(oc);
	{
		std::lock_guard<std::mutex> g(s->mtx);
		s->abandoned = true;
		// Only a fetch still running is turned into a failed one; a finished state is kept.
		if (s->oc.boc != nullptr && s->boc.state < BOS_FINISHED) {
			s->boc.state = BOS_FAILED;
			Settle(s);
		}
	}
	s->moved.notify_all();
}

struct boc *HSH_RefBoc(const struct objcore *oc)
{
	State *s = StateOf(oc);
	std::lock_guard<std::mutex> g(s->mtx);
	// A fetch that has ended gives no new references, even while older ones keep the busy state in
	// place.
	if (s->oc.boc == nullptr || s->boc.state >= BOS_FINISHED)
		return nullptr;
	s->boc_refs++;
	return &s->boc;
}

void HSH_DerefBoc(struct worker *wrk, struct objcore *oc)
{
	State *s = Checked(wrk, oc);
	std::lock_guard<std::mutex> g(s->mtx);
	ZAS_assert_text(s->boc_refs > 0, "a busy-state reference held");
	s->boc_refs--;
	// Needs no wakeup: Settle acts only from BOS_FINISHED on, a state that already satisfies the
	// waits in ObjRefAttr and ObjWaitState.
	Settle(s);
}

void EXP_Rearm(struct objcore *oc, double now, double ttl, double grace, double keep)
{
	State *s = StateOf(oc);
	std::lock_guard<std::mutex> g(s->mtx);
	// Recorded exactly as passed, NaN included, before any of it is applied.
	s->rearms.push_back({now, ttl, grace, keep});
	struct objcore &o = s->oc;
	// NaN leaves a value unchanged. The ttl is given from `now` but kept from t_origin: origin
	// 100, now 130 and ttl 60 store 90, so the object still expires at 190.
	if (!std::isnan(ttl))
		o.ttl = static_cast<float>(now + ttl - o.t_origin);
	if (!std::isnan(grace))
		o.grace = static_cast<float>(grace);
	if (!std::isnan(keep))
		o.keep = static_cast<float>(keep);
	o.timer_when = o.t_origin + o.ttl + o.grace + o.keep;
}

// Null starts the walk, and null is returned after the last backend. A `prev` that is not on the
// list, such as one destroyed during the walk, ends the process.
const struct stevedore *STV__iter(const struct stevedore *prev)
{
	std::lock_guard<std::mutex> g(stv_mtx);
	if (prev == nullptr)
		return storages.empty() ? nullptr : storages.front();
	for (size_t i = 0; i < storages.size(); i++)
		if (storages[i] == prev)
			return i + 1 < storages.size() ? storages[i + 1] : nullptr;
	ZAS_wrong("a configured storage backend");
}

}  // extern "C"
