// The per-task container, the per-call-site expression cache and the checks every text
// passes before the module stores it in a header.
#include <pthread.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdint>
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

// Whole header texts and the free attribute text may hold ';'.
bool semicolon_refused(enum co_text_e what)
{
	return what != CO_TEXT_TEXT && what != CO_TEXT_EXTRA;
}

bool byte_refused(unsigned char c, enum co_text_e what)
{
	return is_control(c) || (semicolon_refused(what) && c == ';') ||
	       (what == CO_TEXT_NAME && c == '=');
}

// Whether one of the kBlock bytes at `p` may be refused; a tab also makes them suspect.
#if defined(__SSE2__)
constexpr size_t kBlock = 16;

[[gnu::always_inline]] inline __m128i block_hits(const char *p, enum co_text_e what)
{
	const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
	const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1F)), bytes);
	__m128i hits = _mm_or_si128(control, _mm_cmpeq_epi8(bytes, _mm_set1_epi8(0x7F)));
	if (semicolon_refused(what))
		hits = _mm_or_si128(hits, _mm_cmpeq_epi8(bytes, _mm_set1_epi8(';')));
	if (what == CO_TEXT_NAME)
		hits = _mm_or_si128(hits, _mm_cmpeq_epi8(bytes, _mm_set1_epi8('=')));
	return hits;
}

bool block_suspect(const char *p, enum co_text_e what)
{
	return _mm_movemask_epi8(block_hits(p, what)) != 0;
}

// The same for four blocks in a row, with one test.
bool blocks_suspect(const char *p, enum co_text_e what)
{
	const __m128i hits = _mm_or_si128(
	    _mm_or_si128(block_hits(p, what), block_hits(p + kBlock, what)),
	    _mm_or_si128(block_hits(p + 2 * kBlock, what), block_hits(p + 3 * kBlock, what)));
	return _mm_movemask_epi8(hits) != 0;
}
#else
constexpr size_t kBlock = 8;
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// Nonzero when a byte of `word` is below `n` (n at most 0x80); it may also flag bytes
// next to such a byte, never a word without one.
uint64_t bytes_below(uint64_t word, uint64_t n)
{
	return (word - kOnes * n) & ~word & kHighBits;
}

uint64_t bytes_equal(uint64_t word, unsigned char c)
{
	return bytes_below(word ^ (kOnes * c), 1);
}

bool block_suspect(const char *p, enum co_text_e what)
{
	uint64_t word;
	memcpy(&word, p, sizeof word);
	uint64_t hits = bytes_below(word, 0x20) | bytes_equal(word, 0x7F);
	if (semicolon_refused(what))
		hits |= bytes_equal(word, ';');
	if (what == CO_TEXT_NAME)
		hits |= bytes_equal(word, '=');
	return hits != 0;
}

bool blocks_suspect(const char *p, enum co_text_e what)
{
	return block_suspect(p, what) || block_suspect(p + kBlock, what) ||
	       block_suspect(p + 2 * kBlock, what) || block_suspect(p + 3 * kBlock, what);
}
#endif

const char *const text_names[] = {"name", "value", "text", "domain", "path", "extra"};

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
	if (container->setcookies != nullptr)
		setcookie_free(container->setcookies);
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
	return text == nullptr || cookieovra_text_storable_len(text, strlen(text), what);
}

bool cookieovra_text_storable_len(const char *text, size_t len, enum co_text_e what)
{
	// Parsed texts are whole client headers: a block at a time, and byte by byte only
	// in blocks that may hold a refused byte.
	size_t i = 0;
	// Four blocks to a test while nothing is suspect.
	for (; i + 4 * kBlock <= len; i += 4 * kBlock) {
		if (!blocks_suspect(text + i, what))
			continue;
		for (size_t k = i; k < i + 4 * kBlock; k++)
			if (byte_refused(static_cast<unsigned char>(text[k]), what))
				return false;
	}
	for (; i + kBlock <= len; i += kBlock) {
		if (!block_suspect(text + i, what))
			continue;
		for (size_t k = i; k < i + kBlock; k++)
			if (byte_refused(static_cast<unsigned char>(text[k]), what))
				return false;
	}
	for (; i < len; i++)
		if (byte_refused(static_cast<unsigned char>(text[i]), what))
			return false;
	return true;
}

void cookieovra_fail_invalid(ZRT_CTX ctx, const char *function, enum co_text_e what)
{
	ZRT_fail(ctx, "cookieovra.%s(): invalid character in %s", function, text_names[what]);
}
