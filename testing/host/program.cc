// Programs: per-program and per-call-site slots and the lifecycle events.
#include <algorithm>

#include "internal.h"
#include "zeltrop/zas.h"

namespace zt::host {

namespace {

// The free function runs only when there is a value for it. Both fields are then cleared, so
// freeing a slot twice calls it once.
void FreeSlot(struct zmod_priv *p)
{
	if (p->free != nullptr && p->priv != nullptr)
		p->free(p->priv);
	p->priv = nullptr;
	p->free = nullptr;
}

// The host holds the program's temperature lock for writing while it warms or cools it.
class TemperatureLock {
public:
	explicit TemperatureLock(struct zcl *zcl) : zcl_(zcl)
	{
		ZAS_syscall_ok(pthread_rwlock_wrlock(&zcl_->temp_rwl));
	}
	~TemperatureLock() { ZAS_syscall_ok(pthread_rwlock_unlock(&zcl_->temp_rwl)); }
	// A copy would unlock the same lock a second time.
	TemperatureLock(const TemperatureLock &) = delete;
	TemperatureLock &operator=(const TemperatureLock &) = delete;

private:
	struct zcl *zcl_;
};

}  // namespace

Program::Program() : Program("boot") {}

Program::Program(const std::string &name) : zcl_(new ::zcl), name_(name)
{
	zcl_->magic = ZCL_MAGIC;
	ZAS_syscall_ok(pthread_rwlock_init(&zcl_->temp_rwl, nullptr));
	zcl_->host = this;
	// Both C strings point into this object's own std::string members, so they live as long as the
	// program and must be set again when a member changes.
	zcl_->loaded_name = name_.c_str();
	zcl_->zcl_path = path_.c_str();
}

void Program::SetPath(const std::string &path)
{
	path_ = path;
	zcl_->zcl_path = path_.c_str();
}

// Finishes whatever part of the lifecycle is open: a warm program gets cold and then discard, a
// loaded cold one only discard, and one never loaded gets neither event.
Program::~Program()
{
	if (loaded_ && !discarded_) {
		if (warm_)
			Cold();
		Discard();
	}
	// Call sites, then the modules' own slots: a call site's state may use its module's.
	for (auto it = calls_.rbegin(); it != calls_.rend(); ++it)
		FreeSlot(it->second.get());
	for (auto it = imports_.rbegin(); it != imports_.rend(); ++it)
		FreeSlot(it->slot.get());
	ForgetProgramDirectors(zcl_);
	// Checked after the slots' free functions have run, so references that those drop still count
	// as released in time.
	ZAS_assert_text(zclrefs_.load() == 0, "program references are released before the program");
	ZAS_syscall_ok(pthread_rwlock_destroy(&zcl_->temp_rwl));
	zcl_->magic = 0;
	delete zcl_;
}

// A repeated import is ignored, so a module has one slot and hears an event once. Import order is
// also the order of events.
void Program::Import(const Module &module)
{
	ZAS_assert_text(!loaded_, "modules are imported before the program loads");
	for (const auto &i : imports_)
		if (i.module == &module)
			return;
	imports_.push_back({&module, std::make_unique<struct zmod_priv>()});
}

// A failure does not stop the round: everyone still hears the event and the first nonzero result
// is returned, so results 0, 3 and 5 give 3. Discard runs the other way round, listeners first and
// then modules from last to first.
int Program::Send(enum zcl_event_e event)
{
	const unsigned method = event == ZCL_EVENT_LOAD      ? ZCL_MET_INIT
				: event == ZCL_EVENT_DISCARD ? ZCL_MET_FINI
							     : 0u;
	int first = 0;
	auto send = [&](Import_ &i) {
		zmod_event_f *fn = i.module->event();
		if (fn == nullptr)
			return;
		// Each module gets a task of its own. Its failures and log are moved to the program after
		// End(), once the task has written everything.
		Task task(method, Task::kDefaultWorkspace, this);
		int r = fn(task.ctx(), i.slot.get(), event);
		task.End();
		AdoptTaskRecords(task, &failures_, &log_);
		if (r != 0 && first == 0)
			first = r;
	};
	auto listen = [&] {
		for (auto &fn : listeners_) {
			int r = fn(event);
			if (r != 0 && first == 0)
				first = r;
		}
	};
	if (event == ZCL_EVENT_DISCARD) {
		listen();
		std::for_each(imports_.rbegin(), imports_.rend(), send);
	} else {
		std::for_each(imports_.begin(), imports_.end(), send);
		listen();
	}
	return first;
}

void Program::Init(std::function<void(ZRT_CTX)> construct, std::function<void()> destruct)
{
	ZAS_assert_text(!loaded_, "objects are declared before the program loads");
	ZAS_check_nonzero(construct);
	objects_.push_back({std::move(construct), std::move(destruct)});
}

const char *Program::Name(const std::string &text)
{
	return names_.emplace_back(text).c_str();
}

// Objects are built in declaration order up to the first failure. The failing one is counted too,
// so if the second of three fails, constructed_ is 2 and Destruct() visits the second and then the
// first.
void Program::Construct(int *result)
{
	if (objects_.empty())
		return;
	ZAS_assert_text(IS_CLI(), "objects are constructed on cli_thread");
	Task task(ZCL_MET_INIT, Task::kDefaultWorkspace, this);
	zsb *msg = ZSB_new(nullptr, nullptr, 0, ZSB_GROWABLE);
	ZAS_check_nonzero(msg);
	// The host hands the initialising task its failure buffer.
	const_cast<struct zrt_ctx *>(task.ctx())->msg = msg;
	for (auto &o : objects_) {
		o.construct(task.ctx());
		constructed_++;
		if (task.failed())
			break;
	}
	// Detached before the buffer is destroyed, so the context does not keep a pointer to freed
	// memory.
	const_cast<struct zrt_ctx *>(task.ctx())->msg = nullptr;
	ZAS_assert_text(ZSB_finish(msg) == 0, "the load's failure text fits memory");
	load_error_ = ZSB_data(msg);
	ZSB_destroy(&msg);
	task.End();
	AdoptTaskRecords(task, &failures_, &log_);
	// An error from a module's load event is kept; -1 stands for an object failure alone.
	if (task.failed() && *result == 0)
		*result = -1;
}

void Program::Destruct()
{
	if (constructed_ == 0)
		return;
	ZAS_assert_text(IS_CLI(), "objects are destroyed on cli_thread");
	while (constructed_ > 0) {
		// Counting down before the call gives reverse order and lets each object be destroyed at
		// most once.
		auto &o = objects_[--constructed_];
		if (o.destruct)
			o.destruct();
	}
}

int Program::Load()
{
	ZAS_assert_text(!loaded_ && !discarded_, "a program loads once");
	// Set before the events go out, so a failed load still counts as loaded and gets its discard.
	// Objects are constructed even when a module's event failed.
	loaded_ = true;
	int r = Send(ZCL_EVENT_LOAD);
	Construct(&r);
	return r;
}

int Program::Warm()
{
	ZAS_assert_text(loaded_ && !discarded_ && !warm_, "a loaded cold program warms");
	// The state changes whatever the modules answer, so a program whose warm event failed must
	// still be cooled before Discard().
	warm_ = true;
	TemperatureLock hold(zcl_);
	return Send(ZCL_EVENT_WARM);
}

int Program::Cold()
{
	ZAS_assert_text(warm_, "a warm program cools");
	warm_ = false;
	TemperatureLock hold(zcl_);
	return Send(ZCL_EVENT_COLD);
}

int Program::Discard()
{
	ZAS_assert_text(loaded_ && !warm_ && !discarded_, "a loaded cold program is discarded");
	discarded_ = true;
	// Every object goes before its modules hear of the discard.
	Destruct();
	return Send(ZCL_EVENT_DISCARD);
}

struct zmod_priv *Program::ModuleSlot(const Module &module)
{
	for (auto &i : imports_)
		if (i.module == &module)
			return i.slot.get();
	ZAS_wrong("module not imported by this program");
}

// The slot is made on first use and found again by site number. Creation order matters, as the
// destructor frees call slots newest first.
struct zmod_priv *Program::CallSlot(int site)
{
	for (auto &c : calls_)
		if (c.first == site)
			return c.second.get();
	calls_.emplace_back(site, std::make_unique<struct zmod_priv>());
	return calls_.back().second.get();
}

}  // namespace zt::host

namespace zt::host {

// One counter goes up and down, the other only up: deltas +1, +1 and -1 leave one reference held
// and two taken.
void Program::AddZclRef(int delta)
{
	ZAS_assert_text(zclrefs_.load() + delta >= 0, "a program reference is released once");
	zclrefs_ += delta;
	if (delta > 0)
		zclrefs_taken_ += delta;
}

}  // namespace zt::host
