// The per-task container, the per-call-site expression cache and the checks every text
// passes before the module stores it in a header.
#include <pthread.h>

#include <cstdlib>
#include <cstring>

#include "cookieovra.h"

namespace {

// Serialises the making of co_zre records and the compiling of their slots; worker
// threads that run one call site meet here only until its slot is set.
pthread_mutex_t regex_lock = PTHREAD_MUTEX_INITIALIZER;

void regex_lock_take()
{
	if (pthread_mutex_lock(&regex_lock) != 0)
		ZAS_Fail(__func__, ZAS_FILE, __LINE__, "pthread_mutex_lock(&regex_lock) failed",
			 ZAS_WRONG);
}

void regex_lock_give()
{
	if (pthread_mutex_unlock(&regex_lock) != 0)
		ZAS_Fail(__func__, ZAS_FILE, __LINE__, "pthread_mutex_unlock(&regex_lock) failed",
			 ZAS_WRONG);
}

co_zre *regex_record(struct zmod_priv *priv_call)
{
	auto *rec = static_cast<co_zre *>(__atomic_load_n(&priv_call->priv, __ATOMIC_ACQUIRE));
	if (rec == nullptr) {
		regex_lock_take();
		rec = static_cast<co_zre *>(__atomic_load_n(&priv_call->priv, __ATOMIC_ACQUIRE));
		if (rec == nullptr) {
			rec = static_cast<co_zre *>(calloc(1, sizeof *rec));
			ZAS_check_nonzero(rec);
			rec->magic = CO_ZRE_MAGIC;
			priv_call->free = cookieovra_regex_free_pos;
			__atomic_store_n(&priv_call->priv, static_cast<void *>(rec),
					 __ATOMIC_RELEASE);
		}
		regex_lock_give();
	}
	ZAS_check_obj(rec, CO_ZRE_MAGIC);
	return rec;
}

bool is_control(unsigned char c)
{
	return (c < 0x20 && c != '\t') || c == 0x7F;
}

const char *const text_names[] = {"name", "value", "text"};

}  // namespace

struct co_container *cookieovra_get_container(ZRT_CTX ctx, struct zmod_priv *priv_task)
{
	CO_CHECK_CTX(ctx);
	ZAS_check_nonzero(priv_task);
	if (priv_task->priv != nullptr) {
		auto *container = static_cast<co_container *>(priv_task->priv);
		ZAS_check_obj(container, CO_CONTAINER_MAGIC);
		return container;
	}
	auto *container = static_cast<co_container *>(WS_Alloc(ctx->ws, sizeof(co_container)));
	if (container == nullptr) {
		ZRT_fail(ctx, "cookieovra.container_init(): Out of workspace");
		return nullptr;
	}
	container->cookies = nullptr;
	container->setcookies = nullptr;
	container->magic = CO_CONTAINER_MAGIC;
	priv_task->priv = container;
	priv_task->free = cookieovra_container_free;
	return container;
}

void cookieovra_container_free(void *priv)
{
	auto *container = static_cast<co_container *>(priv);
	ZAS_check_obj(container, CO_CONTAINER_MAGIC);
	if (container->cookies != nullptr)
		cookie_free(container->cookies);
	memset(container, 0, sizeof *container);
}

const zre_t *cookieovra_regex_get_pos(struct zmod_priv *priv_call, const char *regex,
				      enum co_zre_e pos)
{
	ZAS_check_nonzero(priv_call);
	ZAS_assert(pos >= CO_ZRE_E_NAME && pos < CO_ZRE_E__MAX);
	if (regex == nullptr || *regex == '\0')
		return nullptr;
	co_zre *rec = regex_record(priv_call);
	zre_t *re = __atomic_load_n(&rec->re[pos], __ATOMIC_ACQUIRE);
	if (re != nullptr)
		return re;
	regex_lock_take();
	re = __atomic_load_n(&rec->re[pos], __ATOMIC_ACQUIRE);
	if (re == nullptr) {
		const char *error;
		int offset;
		re = ZRE_compile(regex, 0, &error, &offset);
		if (re != nullptr)
			__atomic_store_n(&rec->re[pos], re, __ATOMIC_RELEASE);
	}
	regex_lock_give();
	return re;
}

void cookieovra_regex_free_pos(void *record)
{
	auto *rec = static_cast<co_zre *>(record);
	ZAS_check_obj(rec, CO_ZRE_MAGIC);
	for (zre_t *&re : rec->re)
		if (re != nullptr)
			ZRE_free(&re);
	rec->magic = 0;
	free(rec);
}

const zre_t *cookieovra_regex_or_fail(ZRT_CTX ctx, struct zmod_priv *priv_call, const char *regex,
				      enum co_zre_e pos)
{
	const zre_t *re = cookieovra_regex_get_pos(priv_call, regex, pos);
	if (re == nullptr)
		ZRT_fail(ctx, "cookieovra bad regex: '%s'", cookieovra_shown(regex));
	return re;
}

bool cookieovra_text_storable(const char *text, enum co_text_e what)
{
	if (text == nullptr)
		return true;
	for (const char *p = text; *p != '\0'; p++) {
		if (is_control(static_cast<unsigned char>(*p)))
			return false;
		if (what != CO_TEXT_TEXT && *p == ';')
			return false;
		if (what == CO_TEXT_NAME && *p == '=')
			return false;
	}
	return true;
}

void cookieovra_fail_invalid(ZRT_CTX ctx, const char *function, enum co_text_e what)
{
	ZRT_fail(ctx, "cookieovra.%s(): invalid character in %s", function, text_names[what]);
}
