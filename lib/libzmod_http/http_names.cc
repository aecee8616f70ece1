// Named requests: the per-task index, the life of a name from init to the end of the
// task, trace logging and the module-wide queries.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "host/host.h"
#include "host/params.h"
#include "http.h"
#include "zeltrop/zas.h"

namespace {

// The magic number catches a stale or overwritten pointer before the lists are walked.
void CheckIndex(const struct http_index *index)
{
	ZAS_check_obj(index, HTTP_INDEX_MAGIC);
}

// Ties each state to its owner: a name still being built or already answered holds only the
// request, a waited send only the engine task, and a fire-and-forget send neither. Code that
// changes state must move both pointers with it, or the next lookup ends the process here.
void CheckName(const struct http_name *name)
{
	ZAS_check_obj(name, HTTP_NAME_MAGIC);
	switch (name->state) {
	case NAME_INIT:
	case NAME_DONE:
		ZAS_assert_text(name->req != nullptr && name->task == nullptr, "Invalid state");
		break;
	case NAME_SENT:
		ZAS_assert_text(name->req == nullptr && name->task != nullptr, "Invalid state");
		break;
	case NAME_ASYNC:
		ZAS_assert_text(name->req == nullptr && name->task == nullptr, "Invalid state");
		break;
	default: ZAS_wrong("Invalid state");
	}
}

bool NameInRange(long name)
{
	return name >= HTTP_NAME_MIN && name <= HTTP_NAME_MAX;
}

// Searches only the active list, so a retired name is not found and its number can be initialised
// again in the same task. Every entry passed on the way is checked, not just the match.
struct http_name *FindActive(struct http_index *index, long id)
{
	struct http_name *n;
	TAILQ_FOREACH(n, &index->names, list)
	{
		CheckName(n);
		if (n->id == id)
			return n;
	}
	return nullptr;
}

// Relaxed order is enough, since the counters only have to add up and guard no other data.
void CountAdd(uint64_t *counter, uint64_t n)
{
	__atomic_add_fetch(counter, n, __ATOMIC_RELAXED);
}

void CountSub(uint64_t *counter, uint64_t n)
{
	__atomic_sub_fetch(counter, n, __ATOMIC_RELAXED);
}

// Runs through the free hook that zmod_init sets. With three names of which one was finished, it
// counts two as abandoned and three as freed; the freed count balances the additions made at init.
void IndexFree(void *priv)
{
	auto *index = static_cast<struct http_index *>(priv);
	CheckIndex(index);
	uint64_t abandoned = 0;
	struct http_name *n;
	// Retiring moves the entry to the other list, which both ends this loop and turns a running
	// waited send into fire-and-forget before its task is let go below.
	while ((n = TAILQ_FIRST(&index->names)) != nullptr) {
		http_retire_name(index, n);
		abandoned++;
	}
	uint64_t freed = 0;
	while ((n = TAILQ_FIRST(&index->old_names)) != nullptr) {
		// Only the magic is checked here, not the state.
		ZAS_check_obj(n, HTTP_NAME_MAGIC);
		if (n->task != nullptr)
			curz_engine_detach(&n->task);
		if (n->req != nullptr)
			curz_req_destroy(&n->req);
		TAILQ_REMOVE(&index->old_names, n, list);
		// The entry's memory belongs to the workspace and is not freed here; clearing the magic
		// makes later use through an old pointer fail its check.
		n->magic = 0;
		freed++;
	}
	if (abandoned == 0 && freed == 0)
		return;
	ZAS_check_nonzero(curz_zsc);
	CountAdd(&curz_zsc->handle_abandon, abandoned);
	CountAdd(&curz_zsc->handle_freed, freed);
	CountSub(&curz_zsc->handle_count, freed);
}

}  // namespace

// A name at MEDIUM logs its LOW and MEDIUM lines and drops HIGH ones. Without a name the level is
// ignored.
void http_log(ZRT_CTX ctx, const struct http_name *name, enum curz_log_level level, const char *fmt,
	      ...)
{
	if (name != nullptr && name->log_level < level)
		return;
	va_list ap;
	va_start(ap, fmt);
	char small[512];
	int n = vsnprintf(small, sizeof small, fmt, ap);
	va_end(ap);
	if (n < 0)
		return;
	std::string big;
	const char *text = small;
	// vsnprintf returns the length without the NUL: 511 fits the small buffer, 512 does not and
	// needs 513 bytes. The arguments were consumed by the first pass, so they are started again.
	if (static_cast<size_t>(n) >= sizeof small) {
		big.resize(static_cast<size_t>(n) + 1);
		va_start(ap, fmt);
		vsnprintf(big.data(), big.size(), fmt, ap);
		va_end(ap);
		text = big.c_str();
	}
	// The finished text goes through "%s", so a percent sign that came in with a URL or header is
	// not read as a format.
	if (ctx->zsl != nullptr)
		ZSLb(ctx->zsl, SLT_ZCL_Log, "%s", text);
	else
		ZSL(SLT_ZCL_Log, 0, "%s", text);
}

struct http_name *http_lookup_name(ZRT_CTX ctx, struct zmod_priv *priv_task, long name)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	ZAS_check_nonzero(priv_task);
	if (!NameInRange(name)) {
		ZRT_fail(ctx, "Error: Invalid name");
		return nullptr;
	}
	// The slot stays null until the first init of the task, which is reported like any other
	// uninitialised name.
	auto *index = static_cast<struct http_index *>(priv_task->priv);
	struct http_name *n = nullptr;
	if (index != nullptr) {
		CheckIndex(index);
		n = FindActive(index, name);
	}
	if (n == nullptr)
		ZRT_fail(ctx, "Error: Name has not been initialized");
	return n;
}

struct http_name *http_lookup_expect(ZRT_CTX ctx, struct zmod_priv *priv_task, long name,
				     enum name_state state)
{
	struct http_name *n = http_lookup_name(ctx, priv_task, name);
	if (n != nullptr && n->state != state) {
		ZRT_fail(ctx, "Error: Invalid call order");
		return nullptr;
	}
	return n;
}

// Compares the enum's pointer, not its text, so the argument must be one of the module's own enum
// values.
enum curz_log_level http_log_level(ZCL_ENUM level)
{
	if (level == zmod_enum_NONE)
		return CURZ_LOG_NONE;
	if (level == zmod_enum_LOW)
		return CURZ_LOG_LOW;
	if (level == zmod_enum_MEDIUM)
		return CURZ_LOG_MEDIUM;
	if (level == zmod_enum_HIGH)
		return CURZ_LOG_HIGH;
	if (level == zmod_enum_DEBUG)
		return CURZ_LOG_DEBUG;
	ZAS_wrong("unknown log level");
}

const char *http_log_level_text(enum curz_log_level level)
{
	switch (level) {
	case CURZ_LOG_NONE: return zmod_enum_NONE;
	case CURZ_LOG_LOW: return zmod_enum_LOW;
	case CURZ_LOG_MEDIUM: return zmod_enum_MEDIUM;
	case CURZ_LOG_HIGH: return zmod_enum_HIGH;
	case CURZ_LOG_DEBUG: return zmod_enum_DEBUG;
	}
	ZAS_wrong("unknown log level");
}

void http_set_log_level(ZRT_CTX ctx, struct http_name *name, enum curz_log_level level)
{
	// The new level is stored before logging, so this line shows only when the level being set is
	// HIGH or DEBUG.
	name->log_level = level;
	http_log(ctx, name, CURZ_LOG_HIGH, "ZMOD http.%d.set_log_level(%s)", name->id,
		 http_log_level_text(level));
}

// The entry must be on the active list. Its request or task stays attached and is released in
// IndexFree, not here.
void http_retire_name(struct http_index *index, struct http_name *name)
{
	CheckIndex(index);
	CheckName(name);
	switch (name->state) {
	case NAME_INIT:
	case NAME_DONE:
	case NAME_ASYNC: break;
	case NAME_SENT: curz_engine_mark_async(name->task); break;
	}
	TAILQ_REMOVE(&index->names, name, list);
	TAILQ_INSERT_TAIL(&index->old_names, name, list);
}

// The index is created by the first call in a task. A number that is still active is refused; it
// must be finished before it can be used again.
ZCL_VOID zmod_init(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_INT name, ZCL_ENUM log_level,
		   ZCL_BOOL validate_charset)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	ZAS_check_nonzero(priv_task);
	if (!NameInRange(name)) {
		ZRT_fail(ctx, "Error: Invalid name");
		return;
	}
	auto *index = static_cast<struct http_index *>(priv_task->priv);
	if (index == nullptr) {
		index = static_cast<struct http_index *>(WS_Alloc(ctx->ws, sizeof *index));
		if (index == nullptr) {
			ZRT_fail(ctx, "Error: Out of workspace");
			return;
		}
		memset(index, 0, sizeof *index);
		// The index is made complete before it is stored in the slot, because IndexFree checks its
		// magic and walks both lists even if the entry allocation below fails.
		index->magic = HTTP_INDEX_MAGIC;
		TAILQ_INIT(&index->names);
		TAILQ_INIT(&index->old_names);
		priv_task->priv = index;
		priv_task->free = IndexFree;
	}
	CheckIndex(index);
	if (FindActive(index, name) != nullptr) {
		ZRT_fail(ctx, "Error: Invalid call order");
		return;
	}
	// Converted before the entry exists, as an unknown level ends the process.
	const enum curz_log_level level = http_log_level(log_level);
	auto *n = static_cast<struct http_name *>(WS_Alloc(ctx->ws, sizeof(struct http_name)));
	if (n == nullptr) {
		ZRT_fail(ctx, "Error: Out of workspace");
		return;
	}
	memset(n, 0, sizeof *n);
	n->magic = HTTP_NAME_MAGIC;
	n->id = static_cast<int>(name);
	n->state = NAME_INIT;
	n->log_level = CURZ_LOG_NONE;
	n->validate = validate_charset ? 1 : 0;
	n->postfields_len = -1;
	n->postfields_size = -1;
	// The request must be in place before the entry is linked, since CheckName demands one for
	// NAME_INIT on the next search.
	n->req = curz_req_new(n->id, nullptr);
	TAILQ_INSERT_TAIL(&index->names, n, list);

	// The entry has no level of its own yet, so the wanted level is tested by hand and the line is
	// logged without a name.
	if (level >= CURZ_LOG_HIGH)
		http_log(ctx, nullptr, CURZ_LOG_HIGH, "ZMOD http.%ld.init()", name);
	http_set_log_level(ctx, n, level);

	ZAS_check_nonzero(curz_zsc);
	CountAdd(&curz_zsc->handle_allocations, 1);
	CountAdd(&curz_zsc->handle_count, 1);

	// Parameters are multiplied by 1000 for libcurl's millisecond options, so 3.5 becomes 3500;
	// the cast drops any fraction. An error from one of these defaults stays in the request's cc,
	// blocks later options and aborts the send.
	http_set_iparam(ctx, n, "CURLOPT_CONNECTTIMEOUT_MS",
			static_cast<long>(cache_param->connect_timeout * 1000.0));
	http_set_iparam(ctx, n, "CURLOPT_TIMEOUT_MS",
			static_cast<long>(cache_param->send_timeout * 1000.0));
	http_set_iparam(ctx, n, "CURLOPT_TCP_KEEPALIVE", 1);
	http_set_iparam(ctx, n, "CURLOPT_TCP_KEEPIDLE",
			static_cast<long>(cache_param->tcp_keepalive_time));
	http_set_iparam(ctx, n, "CURLOPT_TCP_KEEPINTVL",
			static_cast<long>(cache_param->tcp_keepalive_intvl));
	if (cache_param->tcp_fastopen)
		http_set_iparam(ctx, n, "CURLOPT_TCP_FASTOPEN", 1);

	// With a maximum of 1, a request that arrives without a loop count may send and one that
	// arrives with a count of 1 is refused. The program can change it with req_set_max_loops.
	n->loop_max = 1;
	http_get_loops(ctx, n);
}

ZCL_VOID zmod_finish(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_INT name)
{
	struct http_name *n = http_lookup_name(ctx, priv_task, name);
	if (n == nullptr)
		return;
	http_log(ctx, n, CURZ_LOG_HIGH, "ZMOD http.%ld.finish()", name);
	// The successful lookup proves that the slot holds an index.
	http_retire_name(static_cast<struct http_index *>(priv_task->priv), n);
}

// True from a waited send until the name is finished, also once its response is there. An
// uninitialised name fails the task as well as giving false.
ZCL_BOOL zmod_req_sent(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_INT name)
{
	struct http_name *n = http_lookup_name(ctx, priv_task, name);
	return n != nullptr && (n->state == NAME_SENT || n->state == NAME_DONE);
}

// Allowed in any state, but SendHelper tells the engine at send time whether the level is DEBUG,
// so DEBUG should be set before the send.
ZCL_VOID zmod_set_log_level(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_INT name,
			    ZCL_ENUM log_level)
{
	struct http_name *n = http_lookup_name(ctx, priv_task, name);
	if (n == nullptr)
		return;
	http_set_log_level(ctx, n, http_log_level(log_level));
}

ZCL_VOID zmod_debug_print(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_INT name)
{
	zmod_set_log_level(ctx, priv_task, name, zmod_enum_DEBUG);
}

// The value is a snapshot and can be out of date as soon as it is read.
ZCL_INT zmod_get_request_count(ZRT_CTX ctx, ZCL_BOOL async_only)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	ZAS_check_nonzero(curz_zsc);
	const uint64_t *c = async_only ? &curz_zsc->handle_active_async : &curz_zsc->handle_active;
	return static_cast<ZCL_INT>(__atomic_load_n(c, __ATOMIC_RELAXED));
}

// Needs no initialised name, only a number in range, because the engine is asked and not this
// task's index.
ZCL_INT zmod_task_count(ZRT_CTX ctx, ZCL_INT name, ZCL_BOOL async_only)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	if (!NameInRange(name)) {
		ZRT_fail(ctx, "Error: Invalid name");
		return 0;
	}
	return curz_engine_task_count(static_cast<int>(name), async_only);
}

ZCL_STRING zmod_version(ZRT_CTX ctx)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	const curl_version_info_data *info = curl_version_info(CURLVERSION_NOW);
	const char *v = WS_Printf(ctx->ws, "%s_%s", "1.2", info->version);
	if (v == nullptr) {
		ZRT_fail(ctx, "Error: No workspace");
		return "";
	}
	return v;
}
