// The cookieovra module's records, private to the module. Every record of a task lives
// on the task workspace and is never freed one by one: releasing a record clears its
// magic and links, so a stale pointer is caught at its next check.
#pragma once

#include <sys/queue.h>

#include <cstddef>
#include <cstdint>

#include "host/http.h"
#include "host/ws.h"
#include "host/zre.h"
#include "host/zsl_task.h"
#include "host/zrt.h"
#include "host/zsl.h"
#include "zeltrop/zas.h"
#include "zeltrop/zsb.h"
#include "zmod_cookieovra_if.h"

#define CO_CONTAINER_MAGIC 0x36A590FCU
#define CO_ZRE_MAGIC 0x0594E8C9U
#define COOKIE_MAGIC 0x71389C73U
#define COOKIE_PAIR_MAGIC 0x494037A6U
#define SETCOOKIE_MAGIC 0x7D2A16FFU
#define SETCOOKIE_PAIR_MAGIC 0xDB367EA6U

#define CO_CHECK_CTX(ctx) ZAS_check_obj(ctx, ZRT_CTX_MAGIC)

// Whether an optional text argument is missing or empty.
inline bool co_text_empty(const char *text)
{
	return text == nullptr || *text == '\0';
}

struct cookie;
struct setcookie;

// One per task, in the module's PRIV_TASK slot; each list is made when first needed.
struct co_container {
	uint32_t magic;
	struct cookie *cookies;        // the request's Cookie pairs
	struct setcookie *setcookies;  // the response's Set-Cookie fields
};

// Which expression of a call site: the one that selects cookies by name, or the
// substitution pattern of a regsub.
enum co_zre_e { CO_ZRE_E_NAME = 0, CO_ZRE_E_PATTERN = 1, CO_ZRE_E__MAX = 2 };

// One per call site that passes an expression, in its PRIV_CALL slot, on the heap. A slot
// of `re` is published once, with release order, and read without the lock after that.
struct co_zre {
	uint32_t magic;
	zre_t *re[CO_ZRE_E__MAX];
};

struct cookie_pair {
	uint32_t magic;
	unsigned keep : 1;       // survives keep mode
	unsigned duplicate : 1;  // marked by remove_all_duplicates
	const char *name;        // never empty while in `cookies`
	size_t name_len;
	const char *value;  // may be empty, never NULL
	size_t value_len;
	TAILQ_ENTRY(cookie_pair) list;  // in exactly one of the two queues
};
TAILQ_HEAD(cookie_pair_queue, cookie_pair);

// A walk over a queue of pairs whose body may move or release the current pair.
#define CO_FOREACH_SAFE(var, head, next)                                                           \
	for ((var) = TAILQ_FIRST(head);                                                            \
	     (var) != nullptr && ((next) = TAILQ_NEXT(var, list), true); (var) = (next))

// The request cookie list: current pairs in header order, and the pairs deleted so far
// in the order of deletion (they feed the expiring Set-Cookie fields).
struct cookie {
	uint32_t magic;
	unsigned keep_mode : 1;  // only pairs with `keep` count, serialise and export
	struct cookie_pair_queue cookies;
	size_t cookies_len;
	struct cookie_pair_queue deleted;
	size_t deleted_len;
};

// ---- the container and the per-call-site expressions (cookieovra_container.cc) ----

// The task's container, made on first use; NULL after failing the task when the
// workspace has no room. Precondition: `priv_task` is the module's PRIV_TASK slot.
struct co_container *cookieovra_get_container(ZRT_CTX ctx, struct zmod_priv *priv_task);
// The PRIV_TASK free callback.
void cookieovra_container_free(void *container);

// The call site's compiled expression at `pos`: the first one that compiled there, for
// the program's life. NULL for a NULL or empty `regex` or one that does not compile.
// Precondition: `priv_call` is the call's PRIV_CALL slot.
const zre_t *cookieovra_regex_get_pos(struct zmod_priv *priv_call, const char *regex,
				      enum co_zre_e pos);
// The PRIV_CALL free callback.
void cookieovra_regex_free_pos(void *record);
// As cookieovra_regex_get_pos, failing the task with the bad-regex message on NULL.
const zre_t *cookieovra_regex_or_fail(ZRT_CTX ctx, struct zmod_priv *priv_call, const char *regex,
				      enum co_zre_e pos);

// What a text is about to become: a cookie name, a cookie value, a whole header text, or
// a Set-Cookie attribute (Domain, Path, or the free attribute text).
enum co_text_e {
	CO_TEXT_NAME,
	CO_TEXT_VALUE,
	CO_TEXT_TEXT,
	CO_TEXT_DOMAIN,
	CO_TEXT_PATH,
	CO_TEXT_EXTRA
};
// False when `text` holds a byte that would break the header it goes into: a control
// byte (HTAB allowed) anywhere, ';' in a name, value, domain or path, '=' in a name.
// NULL is fine.
bool cookieovra_text_storable(const char *text, enum co_text_e what);
// The same for the `len` bytes at `text`, which is not NULL.
bool cookieovra_text_storable_len(const char *text, size_t len, enum co_text_e what);
// Fails the task with "cookieovra.<function>(): invalid character in <what>".
void cookieovra_fail_invalid(ZRT_CTX ctx, const char *function, enum co_text_e what);

// `text` for a debug record: "(null)" for NULL.
inline const char *cookieovra_shown(const char *text)
{
	return text != nullptr ? text : "(null)";
}

// ---- the request cookie list (cookieovra_cookie.cc) ----

// The task's list, made on first use; with `header` (H_Cookie) a new list is parsed from
// the request's header. NULL after a failure of the task.
struct cookie *cookie_get_ctx(ZRT_CTX ctx, struct zmod_priv *priv_task, const char *header);
// Splits `text` into pairs appended to `list`. Precondition: `list` is empty.
void cookie_parse(ZRT_CTX ctx, struct cookie *list, const char *text);
// The current pairs as "a=1; b=2" after `prefix` and a blank (no prefix: none), on the
// workspace; in keep mode unkept pairs move to `deleted` on the way. NULL after failing
// the task.
const char *cookie_string(ZRT_CTX ctx, struct cookie *list, const char *prefix);
// Releases every pair of both queues and the list itself.
void cookie_free(struct cookie *list);

// ---- the response cookie list (cookieovra_setcookie.cc) ----

// One Set-Cookie field. Parsed pairs point into a workspace copy of the field and keep
// every attribute in `extra`; added pairs reference the program's strings.
struct setcookie_pair {
	uint32_t magic;
	unsigned keep : 1;
	const char *name;    // never empty while in a list
	const char *value;   // may be empty, never NULL
	double ttl;          // 0: no Expires; negative: the epoch; else seconds from writing
	const char *domain;  // NULL or empty: absent (likewise path and extra)
	const char *path;
	int32_t secure;
	int32_t httponly;
	const char *extra;  // attributes written after all the others, as they are
	TAILQ_ENTRY(setcookie_pair) list;
};
TAILQ_HEAD(setcookie_pair_queue, setcookie_pair);

// The response cookie list in field order; there is no deleted queue on this side.
struct setcookie {
	uint32_t magic;
	unsigned keep_mode : 1;  // only pairs with `keep` count, are written and exported
	struct setcookie_pair_queue setcookies;
	size_t setcookies_len;
};

// The task's list, made on first use and then filled from the fields `header`
// (length-prefixed) of `http`, or of the default response set when `http` is NULL. NULL
// after a failure of the task.
struct setcookie *setcookie_get_ctx(ZRT_CTX ctx, struct zmod_priv *priv_task, const char *header,
				    struct http *http);
// Splits one field value into a pair appended to `list`.
void setcookie_parse(ZRT_CTX ctx, struct setcookie *list, const char *text);
// Releases every pair and the list itself.
void setcookie_free(struct setcookie *list);

// ---- the JSON view (cookieovra_json.cc) ----

// Appends one member "<prefix><name>":"<value>" to `zsb`, after a comma unless the buffer
// holds only the opening brace. Precondition: `name` and `value` not NULL, `name_len` > 0.
void cookieovra_json_to_zsb(struct zsb *zsb, const char *prefix, size_t prefix_len,
			    const char *name, size_t name_len, const char *value, size_t value_len);
