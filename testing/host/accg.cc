// The accounting service: namespaces declared by programs, a state per client request
// or fetch naming its namespace, and the keys a task adds, bounded per namespace.
#include <cstring>
#include <mutex>
#include <optional>

#include "internal.h"
#include "zeltrop/zas.h"

struct accg_key {
	const char *name;  // on the task's workspace, NUL-terminated
	size_t len;
	struct accg_key *next;
};

namespace zt::host {
namespace {

struct Namespace {
	struct accg_nspace ns;
	std::string name;
	long max_keys;
};

struct Accounting {
	std::mutex mtx;
	// Namespaces live as long as the process: states on finished tasks may still name
	// them, as the host's counters outlive the programs that made them.
	std::list<Namespace> spaces;
	AccgCounts counts;
};

Accounting &State()
{
	static Accounting *a = new Accounting;
	return *a;
}

Namespace *Find(const char *name)
{
	for (Namespace &n : State().spaces)
		if (n.name == name)
			return &n;
	return nullptr;
}

void Log(ZRT_CTX ctx, const char *fmt, const char *name)
{
	if (ctx->zsl != nullptr)
		ZSLb(ctx->zsl, SLT_Error, fmt, name);
	else
		ZSL(SLT_Error, 0, fmt, name);
}

}  // namespace

AccgCounts AccountingCounts()
{
	std::lock_guard<std::mutex> g(State().mtx);
	return State().counts;
}

void ResetAccounting()
{
	std::lock_guard<std::mutex> g(State().mtx);
	State().counts = AccgCounts{};
	// Namespaces stay: states on live tasks may point into them. Their bounds go back
	// to "not declared" so a test starts from no namespace.
	for (Namespace &n : State().spaces)
		n.max_keys = -1;
}

std::vector<std::string> AccountingKeys(const struct accg_req *state)
{
	std::vector<std::string> out;
	if (state == nullptr)
		return out;
	ZAS_check_obj(state, ACCG_REQ_MAGIC);
	for (const accg_key *k = state->keys; k != nullptr; k = k->next)
		out.emplace_back(k->name, k->len);
	return {out.rbegin(), out.rend()};
}

std::optional<long> AccountingNamespace(const std::string &name)
{
	std::lock_guard<std::mutex> g(State().mtx);
	Namespace *n = Find(name.c_str());
	if (n == nullptr || n->max_keys < 0)
		return std::nullopt;
	return n->max_keys;
}

}  // namespace zt::host

using zt::host::State;

void ACCG_init(ZRT_CTX ctx)
{
	zt::host::TaskOf(ctx, "ACCG_init");
	std::lock_guard<std::mutex> g(State().mtx);
	State().counts.init++;
}

void ACCG_fini(void)
{
	std::lock_guard<std::mutex> g(State().mtx);
	State().counts.fini++;
}

void ACCG_create_namespace(ZRT_CTX ctx, const char *name, long max_keys)
{
	zt::host::TaskOf(ctx, "ACCG_create_namespace");
	ZAS_check_nonzero(name);
	std::lock_guard<std::mutex> g(State().mtx);
	zt::host::Namespace *n = zt::host::Find(name);
	if (n == nullptr) {
		n = &State().spaces.emplace_back();
		n->name = name;
		n->ns.magic = ACCG_NSPACE_MAGIC;
		n->ns.name = n->name.c_str();
	}
	n->max_keys = max_keys;
}

void ACCG_set_namespace(ZRT_CTX ctx, const char *name, struct accg_req **state, unsigned full_scope)
{
	zt::host::TaskOf(ctx, "ACCG_set_namespace");
	ZAS_check_nonzero(name);
	ZAS_check_nonzero(state);
	zt::host::Namespace *n;
	{
		std::lock_guard<std::mutex> g(State().mtx);
		n = zt::host::Find(name);
		if (n != nullptr && n->max_keys < 0)
			n = nullptr;
	}
	if (n == nullptr) {
		zt::host::Log(ctx, "accounting: unknown namespace '%s'", name);
		return;
	}
	struct accg_req *r = *state;
	if (r == nullptr || r->nspace != &n->ns) {
		// A new namespace starts the task's keys afresh.
		r = static_cast<struct accg_req *>(WS_Alloc(ctx->ws, sizeof *r));
		if (r == nullptr) {
			zt::host::Log(ctx, "accounting: out of workspace for '%s'", name);
			return;
		}
		*r = {};
		r->magic = ACCG_REQ_MAGIC;
		r->nspace = &n->ns;
		*state = r;
	}
	r->full_scope = full_scope != 0;
}

int ACCG_add_key(ZRT_CTX ctx, const char *key, size_t len, struct accg_req *state)
{
	zt::host::TaskOf(ctx, "ACCG_add_key");
	ZAS_check_nonzero(key);
	if (state == nullptr || len == 0)
		return 0;
	ZAS_check_obj(state, ACCG_REQ_MAGIC);
	if (state->nspace == nullptr)
		return 0;
	long max_keys;
	{
		std::lock_guard<std::mutex> g(State().mtx);
		max_keys = zt::host::Find(state->nspace->name)->max_keys;
	}
	if (static_cast<long>(state->n_keys) >= max_keys)
		return 0;
	auto *k = static_cast<accg_key *>(WS_Alloc(ctx->ws, sizeof(accg_key)));
	char *copy = static_cast<char *>(WS_Alloc(ctx->ws, static_cast<unsigned>(len) + 1));
	if (k == nullptr || copy == nullptr)
		return 0;
	memcpy(copy, key, len);
	copy[len] = '\0';
	*k = {copy, len, state->keys};
	state->keys = k;
	state->n_keys++;
	return 1;
}
