// The response cookie list: each Set-Cookie field split into name, value and attribute
// text, the ZCL functions that read and edit the list, and the list written back as one
// field per cookie with its attributes in a fixed order.
#include <climits>
#include <cmath>
#include <cstring>
#include <strings.h>

#include "cookieovra.h"
#include "zeltrop/ztim.h"

namespace {

const char invalid_resp_context[] = "Invalid resp/beresp context";

void parse_bytes(ZRT_CTX ctx, setcookie *list, const char *text, size_t len);

void check_list(const setcookie *list)
{
	ZAS_check_obj(list, SETCOOKIE_MAGIC);
}

// The run-time half of the declared restriction: a program may reach these functions
// from a subroutine without a response, through a label or a subroutine call.
bool response_context(ZRT_CTX ctx, const char *function)
{
	if ((ctx->method & (ZCL_MET_BACKEND_RESPONSE | ZCL_MET_DELIVER | ZCL_MET_SYNTH)) != 0)
		return true;
	ZRT_fail(ctx, "cookieovra.%s(): Wrong call context", function);
	return false;
}

struct http *response_http(ZRT_CTX ctx)
{
	if (ctx->http_beresp != nullptr)
		return ctx->http_beresp;
	return ctx->http_resp;
}

setcookie_pair *setcookie_pair_init(ZRT_CTX ctx)
{
	auto *pair = static_cast<setcookie_pair *>(WS_Alloc(ctx->ws, sizeof(setcookie_pair)));
	if (pair == nullptr) {
		ZRT_fail(ctx, "cookieovra.setcookie_pair_init(): Out of workspace");
		return nullptr;
	}
	memset(pair, 0, sizeof *pair);
	pair->magic = SETCOOKIE_PAIR_MAGIC;
	return pair;
}

void setcookie_pair_free(setcookie_pair *pair)
{
	ZAS_check_obj(pair, SETCOOKIE_PAIR_MAGIC);
	memset(pair, 0, sizeof *pair);
}

void remove_pair(setcookie *list, setcookie_pair *pair)
{
	ZAS_assert(list->setcookies_len > 0);
	TAILQ_REMOVE(&list->setcookies, pair, list);
	list->setcookies_len--;
	setcookie_pair_free(pair);
}

// Whether `pair` is selected by `name` (exact) or, without a name, by `re`.
bool selected(ZRT_CTX ctx, const setcookie_pair *pair, const char *name, const zre_t *re)
{
	ZAS_check_obj(pair, SETCOOKIE_PAIR_MAGIC);
	if (re != nullptr)
		return ZRT_re_match(ctx, pair->name, re) != 0;
	return strcmp(pair->name, name) == 0;
}

void delete_pairs(ZRT_CTX ctx, setcookie *list, const char *name, const zre_t *re, bool delete_keep)
{
	setcookie_pair *pair, *next;
	CO_FOREACH_SAFE(pair, &list->setcookies, next)
	{
		ZAS_check_obj(pair, SETCOOKIE_PAIR_MAGIC);
		if (pair->keep && !delete_keep)
			continue;
		if (selected(ctx, pair, name, re))
			remove_pair(list, pair);
	}
}

void keep_pairs(ZRT_CTX ctx, setcookie *list, const char *name, const zre_t *re)
{
	setcookie_pair *pair;
	TAILQ_FOREACH(pair, &list->setcookies, list)
	{
		if (selected(ctx, pair, name, re))
			pair->keep = 1;
	}
}

const char *lookup(ZRT_CTX ctx, setcookie *list, const char *name, const zre_t *re, const char *def)
{
	setcookie_pair *pair;
	TAILQ_FOREACH(pair, &list->setcookies, list)
	{
		if (selected(ctx, pair, name, re))
			return pair->value;
	}
	return def;
}

// The date text of an Expires attribute in `*date`, NULL for none; false when the
// workspace had no room for the text. A field that should expire must not go out without
// its date: the expired field of a deleted cookie would set that cookie instead.
bool expires_text(ZRT_CTX ctx, double ttl, const char **date)
{
	*date = nullptr;
	if (ttl == 0 || std::isnan(ttl))
		return true;
	const char *text = ZRT_TIME_string(ctx, ttl < 0 ? 0.0 : ZTIM_real() + ttl);
	// No text from an overflowed workspace is taken for no room; without the overflow
	// the time has no date text and the attribute is left out.
	if (text == nullptr && WS_Overflowed(ctx->ws))
		return false;
	*date = co_text_empty(text) ? nullptr : text;
	return true;
}

// `pair` as one field named `header` (length-prefixed) added to `http`; false when it
// does not fit the workspace. The field is "%s %s=%s%s%s%s%s%s%s%s%s%s%s" of the pieces
// below, assembled by hand: formatting was most of the writer's time.
bool write_pair(ZRT_CTX ctx, const setcookie_pair *pair, struct http *http, const char *header)
{
	ZAS_check_obj(pair, SETCOOKIE_PAIR_MAGIC);
	ZAS_assert(header[0] != '\0');
	const char *date;
	if (!expires_text(ctx, pair->ttl, &date))
		return false;
	const bool domain = !co_text_empty(pair->domain), path = !co_text_empty(pair->path);
	const bool extra = !co_text_empty(pair->extra);
	const char *const pieces[] = {header + 1,
				      " ",
				      pair->name,
				      "=",
				      pair->value,
				      date != nullptr ? "; Expires=" : "",
				      date != nullptr ? date : "",
				      domain ? "; Domain=" : "",
				      domain ? pair->domain : "",
				      path ? "; Path=" : "",
				      path ? pair->path : "",
				      pair->secure != 0 ? "; Secure" : "",
				      pair->httponly != 0 ? "; HttpOnly" : "",
				      extra ? "; " : "",
				      extra ? pair->extra : ""};
	size_t lengths[sizeof pieces / sizeof pieces[0]];
	size_t total = 0;
	for (size_t i = 0; i < sizeof pieces / sizeof pieces[0]; i++) {
		lengths[i] = strlen(pieces[i]);
		total += lengths[i];
	}
	const unsigned room = WS_ReserveAll(ctx->ws);
	if (total >= room) {
		WS_Release(ctx->ws, 0);
		WS_MarkOverflow(ctx->ws);
		return false;
	}
	char *const text = static_cast<char *>(WS_Front(ctx->ws));
	char *p = text;
	for (size_t i = 0; i < sizeof pieces / sizeof pieces[0]; i++) {
		memcpy(p, pieces[i], lengths[i]);
		p += lengths[i];
	}
	*p = '\0';
	WS_Release(ctx->ws, static_cast<unsigned>(total + 1));
	http_SetHeader(http, text);
	return true;
}

// ---- setcookie_regsub ----

enum regsub_field { FIELD_NAME, FIELD_VALUE, FIELD_ATTRIBUTES };

const char *&field_of(setcookie_pair *pair, regsub_field field)
{
	switch (field) {
	case FIELD_NAME: return pair->name;
	case FIELD_VALUE: return pair->value;
	case FIELD_ATTRIBUTES: break;
	}
	return pair->extra;
}

// One walk over the selected pairs; with `apply` unset it only proves that every
// substitution fits and is storable, so a refused one leaves the whole list as it was.
bool regsub_walk(ZRT_CTX ctx, setcookie *list, const zre_t *selector, regsub_field field,
		 const zre_t *pattern, const char *replace, bool repeat, bool apply)
{
	static const co_text_e kinds[] = {CO_TEXT_NAME, CO_TEXT_VALUE, CO_TEXT_EXTRA};
	setcookie_pair *pair, *next;
	CO_FOREACH_SAFE(pair, &list->setcookies, next)
	{
		ZAS_check_obj(pair, SETCOOKIE_PAIR_MAGIC);
		if (ZRT_re_match(ctx, pair->name, selector) == 0)
			continue;
		const char *&slot = field_of(pair, field);
		const char *result =
		    ZRT_regsub(ctx, repeat ? 1 : 0, slot != nullptr ? slot : "", pattern, replace);
		if (result == nullptr) {
			ZRT_fail(ctx, "cookieovra.setcookie_regsub(): Out of workspace");
			return false;
		}
		if (!cookieovra_text_storable(result, kinds[field])) {
			cookieovra_fail_invalid(ctx, "setcookie_regsub", kinds[field]);
			return false;
		}
		if (!apply)
			continue;
		slot = result;
		if (field == FIELD_NAME && *result == '\0')
			remove_pair(list, pair);
	}
	return true;
}

}  // namespace

// ---- the list ----

struct setcookie *setcookie_get_ctx(ZRT_CTX ctx, struct zmod_priv *priv_task, const char *header,
				    struct http *http)
{
	co_container *container = cookieovra_get_container(ctx, priv_task);
	if (container == nullptr)
		return nullptr;
	if (container->setcookies != nullptr) {
		check_list(container->setcookies);
		return container->setcookies;
	}
	auto *list = static_cast<setcookie *>(WS_Alloc(ctx->ws, sizeof(setcookie)));
	if (list == nullptr) {
		ZRT_fail(ctx, "cookieovra.setcookie_init(): Out of workspace");
		return nullptr;
	}
	memset(list, 0, sizeof *list);
	list->magic = SETCOOKIE_MAGIC;
	TAILQ_INIT(&list->setcookies);
	container->setcookies = list;
	zsl_task_log(ctx, SLT_Debug, "cookieovra.setcookie.init(%s)", header + 1);
	if (http == nullptr)
		http = response_http(ctx);
	if (http == nullptr) {
		ZRT_fail(ctx, "%s", invalid_resp_context);
		return nullptr;
	}
	const auto name_len = static_cast<size_t>(static_cast<unsigned char>(header[0]));
	for (unsigned i = HTTP_HDR_FIRST; i < http->nhd; i++) {
		const txt &field = http->hd[i];
		if (field.b == nullptr || static_cast<size_t>(field.e - field.b) < name_len ||
		    strncasecmp(field.b, header + 1, name_len) != 0)
			continue;
		// The blank after the colon is optional white space, and so is any more of it.
		const char *value = field.b + name_len;
		while (value < field.e && (*value == ' ' || *value == '\t'))
			value++;
		if (value < field.e)
			parse_bytes(ctx, list, value, static_cast<size_t>(field.e - value));
	}
	return list;
}

namespace {

// A header field need not end in a NUL where its value ends: the copy is made from the
// field's own length and terminated.
void parse_bytes(ZRT_CTX ctx, setcookie *list, const char *text, size_t len)
{
	check_list(list);
	auto *copy = len < INT_MAX
			 ? static_cast<char *>(WS_Alloc(ctx->ws, static_cast<unsigned>(len + 1)))
			 : nullptr;
	if (copy == nullptr) {
		ZRT_fail(ctx, "cookieovra.setcookie_parse(): Out of workspace");
		return;
	}
	memcpy(copy, text, len);
	copy[len] = '\0';
	len = strlen(copy);
	setcookie_pair *pair = setcookie_pair_init(ctx);
	if (pair == nullptr)
		return;
	// The name runs to the first '=' even past a ';', so a field comes back as it came.
	char *value = strchr(copy, '=');
	if (value != nullptr)
		*value++ = '\0';
	else
		value = copy + len;
	char *extra = strchr(value, ';');
	if (extra != nullptr) {
		*extra++ = '\0';
		while (*extra >= 0x01 && *extra <= 0x20)
			extra++;
	} else {
		extra = copy + len;
	}
	if (*copy == '\0') {
		zsl_task_log(
		    ctx, SLT_Error,
		    "cookieovra.setcookie_parse(): malformed Set-Cookie header, empty name");
		setcookie_pair_free(pair);
		return;
	}
	pair->name = copy;
	pair->value = value;
	pair->extra = extra;
	TAILQ_INSERT_TAIL(&list->setcookies, pair, list);
	list->setcookies_len++;
}

}  // namespace

void setcookie_parse(ZRT_CTX ctx, struct setcookie *list, const char *text)
{
	ZAS_check_nonzero(text);
	parse_bytes(ctx, list, text, strlen(text));
}

void setcookie_free(struct setcookie *list)
{
	check_list(list);
	setcookie_pair *pair;
	while ((pair = TAILQ_FIRST(&list->setcookies)) != nullptr)
		remove_pair(list, pair);
	ZAS_assert(list->setcookies_len == 0);
	memset(list, 0, sizeof *list);
}

// ---- the ZCL functions ----

namespace {

setcookie *default_list(ZRT_CTX ctx, struct zmod_priv *priv_task)
{
	return setcookie_get_ctx(ctx, priv_task, H_Set_Cookie, nullptr);
}

// The start of a restricted function named after its main argument: the subroutine
// check, its debug record, then the task's list (NULL after a failure).
setcookie *restricted_list(ZRT_CTX ctx, struct zmod_priv *priv_task, const char *function,
			   const char *argument)
{
	CO_CHECK_CTX(ctx);
	if (!response_context(ctx, function))
		return nullptr;
	zsl_task_log(ctx, SLT_Debug, "cookieovra.%s(%s)", function, cookieovra_shown(argument));
	return default_list(ctx, priv_task);
}

void drop_list(ZRT_CTX ctx, struct zmod_priv *priv_task)
{
	co_container *container = cookieovra_get_container(ctx, priv_task);
	if (container == nullptr || container->setcookies == nullptr)
		return;
	setcookie_free(container->setcookies);
	container->setcookies = nullptr;
}

}  // namespace

ZCL_STRING zmod_setcookie_get(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_STRING name,
			      ZCL_STRING def)
{
	CO_CHECK_CTX(ctx);
	if (!response_context(ctx, "setcookie_get"))
		return "";
	zsl_task_log(ctx, SLT_Debug, "cookieovra.setcookie_get(%s)", cookieovra_shown(name));
	if (co_text_empty(name))
		return def;
	setcookie *list = default_list(ctx, priv_task);
	if (list == nullptr)
		return "";
	return lookup(ctx, list, name, nullptr, def);
}

ZCL_STRING zmod_setcookie_get_regex(ZRT_CTX ctx, struct zmod_priv *priv_task,
				    struct zmod_priv *priv_call, ZCL_STRING regex, ZCL_STRING def)
{
	CO_CHECK_CTX(ctx);
	if (!response_context(ctx, "setcookie_get_regex"))
		return "";
	zsl_task_log(ctx, SLT_Debug, "cookieovra.setcookie_get_regex(%s)", cookieovra_shown(regex));
	if (co_text_empty(regex))
		return def;
	setcookie *list = default_list(ctx, priv_task);
	if (list == nullptr)
		return "";
	const zre_t *re = cookieovra_regex_or_fail(ctx, priv_call, regex, CO_ZRE_E_NAME);
	if (re == nullptr)
		return def;
	return lookup(ctx, list, nullptr, re, def);
}

ZCL_VOID zmod_setcookie_delete(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_STRING name,
			       ZCL_BOOL delete_keep)
{
	setcookie *list = restricted_list(ctx, priv_task, "setcookie_delete", name);
	if (list == nullptr || co_text_empty(name))
		return;
	delete_pairs(ctx, list, name, nullptr, delete_keep != 0);
}

ZCL_VOID zmod_setcookie_add(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_STRING name,
			    ZCL_STRING value, ZCL_DURATION ttl, ZCL_STRING domain, ZCL_STRING path,
			    ZCL_BOOL secure, ZCL_BOOL httponly, ZCL_STRING extra, ZCL_BOOL keep,
			    ZCL_BOOL override)
{
	CO_CHECK_CTX(ctx);
	if (!response_context(ctx, "setcookie_add"))
		return;
	zsl_task_log(ctx, SLT_Debug, "cookieovra.setcookie_add(%s)", cookieovra_shown(name));
	// Every text lands in a response header as it is: a line break would split it, a ';'
	// outside `extra` would add attributes the program never set.
	const struct {
		const char *text;
		co_text_e what;
	} texts[] = {{name, CO_TEXT_NAME},
		     {value, CO_TEXT_VALUE},
		     {domain, CO_TEXT_DOMAIN},
		     {path, CO_TEXT_PATH},
		     {extra, CO_TEXT_EXTRA}};
	for (const auto &t : texts) {
		if (!cookieovra_text_storable(t.text, t.what)) {
			cookieovra_fail_invalid(ctx, "setcookie_add", t.what);
			return;
		}
	}
	setcookie *list = default_list(ctx, priv_task);
	if (list == nullptr || co_text_empty(name))
		return;
	if (override)
		zmod_setcookie_delete(ctx, priv_task, name, 1);
	setcookie_pair *pair = setcookie_pair_init(ctx);
	if (pair == nullptr)
		return;
	pair->name = name;
	pair->value = value != nullptr ? value : "";
	pair->ttl = ttl;
	pair->domain = domain;
	pair->path = path;
	pair->secure = secure != 0 ? 1 : 0;
	pair->httponly = httponly != 0 ? 1 : 0;
	pair->extra = extra;
	pair->keep = keep ? 1 : 0;
	TAILQ_INSERT_TAIL(&list->setcookies, pair, list);
	list->setcookies_len++;
}

ZCL_VOID zmod_setcookie_add_deleted(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_BOOL keep)
{
	CO_CHECK_CTX(ctx);
	if (!response_context(ctx, "setcookie_add_deleted"))
		return;
	zsl_task_log(ctx, SLT_Debug, "cookieovra.setcookie_add_deleted()");
	cookie *request = cookie_get_ctx(ctx, priv_task, H_Cookie);
	if (request == nullptr || default_list(ctx, priv_task) == nullptr ||
	    TAILQ_EMPTY(&request->deleted))
		return;
	cookie_pair *pair;
	TAILQ_FOREACH(pair, &request->deleted, list)
	{
		ZAS_check_obj(pair, COOKIE_PAIR_MAGIC);
		zmod_setcookie_add(ctx, priv_task, pair->name, "deleted", -1.0, "", "", 0, 0, "",
				   keep, 1);
	}
}

ZCL_VOID zmod_setcookie_delete_regex(ZRT_CTX ctx, struct zmod_priv *priv_task,
				     struct zmod_priv *priv_call, ZCL_STRING regex,
				     ZCL_BOOL delete_keep)
{
	setcookie *list = restricted_list(ctx, priv_task, "setcookie_delete_regex", regex);
	if (list == nullptr)
		return;
	const zre_t *re = cookieovra_regex_or_fail(ctx, priv_call, regex, CO_ZRE_E_NAME);
	if (re != nullptr)
		delete_pairs(ctx, list, nullptr, re, delete_keep != 0);
}

ZCL_VOID zmod_setcookie_keep(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_STRING name)
{
	CO_CHECK_CTX(ctx);
	zsl_task_log(ctx, SLT_Debug, "cookieovra.setcookie_keep(%s)", cookieovra_shown(name));
	setcookie *list = default_list(ctx, priv_task);
	if (list == nullptr)
		return;
	list->keep_mode = 1;
	if (!co_text_empty(name))
		keep_pairs(ctx, list, name, nullptr);
}

ZCL_VOID zmod_setcookie_keep_regex(ZRT_CTX ctx, struct zmod_priv *priv_task,
				   struct zmod_priv *priv_call, ZCL_STRING regex)
{
	CO_CHECK_CTX(ctx);
	zsl_task_log(ctx, SLT_Debug, "cookieovra.setcookie_keep_regex(%s)",
		     cookieovra_shown(regex));
	ZAS_check_nonzero(priv_call);
	setcookie *list = default_list(ctx, priv_task);
	if (list == nullptr)
		return;
	list->keep_mode = 1;
	if (co_text_empty(regex))
		return;
	const zre_t *re = cookieovra_regex_or_fail(ctx, priv_call, regex, CO_ZRE_E_NAME);
	if (re != nullptr)
		keep_pairs(ctx, list, nullptr, re);
}

ZCL_INT zmod_setcookie_count(ZRT_CTX ctx, struct zmod_priv *priv_task)
{
	CO_CHECK_CTX(ctx);
	setcookie *list = default_list(ctx, priv_task);
	long n = 0;
	if (list != nullptr && list->keep_mode) {
		setcookie_pair *pair;
		TAILQ_FOREACH(pair, &list->setcookies, list)
		{
			ZAS_check_obj(pair, SETCOOKIE_PAIR_MAGIC);
			n += pair->keep;
		}
	} else if (list != nullptr) {
		n = static_cast<long>(list->setcookies_len);
	}
	zsl_task_log(ctx, SLT_Debug, "cookieovra.setcookie_count(%ld)", n);
	return n;
}

ZCL_VOID zmod_setcookie_reset(ZRT_CTX ctx, struct zmod_priv *priv_task)
{
	CO_CHECK_CTX(ctx);
	if (!response_context(ctx, "setcookie_reset"))
		return;
	zsl_task_log(ctx, SLT_Debug, "cookieovra.setcookie_reset()");
	drop_list(ctx, priv_task);
}

ZCL_VOID zmod_setcookie_write(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_HEADER header)
{
	CO_CHECK_CTX(ctx);
	const char *name = header != nullptr ? header->what : H_Set_Cookie;
	ZAS_check_nonzero(name);
	zsl_task_log(ctx, SLT_Debug, "cookieovra.setcookie_write(%s)", name + 1);
	// The list always comes from the response's own Set-Cookie fields; `header` names
	// only where it goes.
	setcookie *list = default_list(ctx, priv_task);
	if (list == nullptr)
		return;
	struct http *http = header != nullptr ? ZRT_selecthttp(ctx, header->where) : nullptr;
	if (http == nullptr)
		http = response_http(ctx);
	if (http == nullptr) {
		ZRT_fail(ctx, "%s", invalid_resp_context);
		return;
	}
	http_Unset(http, name);
	setcookie_pair *pair, *next;
	CO_FOREACH_SAFE(pair, &list->setcookies, next)
	{
		ZAS_check_obj(pair, SETCOOKIE_PAIR_MAGIC);
		if (list->keep_mode && !pair->keep) {
			remove_pair(list, pair);
			continue;
		}
		if (!response_context(ctx, "setcookie_write"))
			continue;
		if (!write_pair(ctx, pair, http, name))
			ZRT_fail(ctx, "cookieovra.setcookie_write(): Out of workspace");
	}
	zmod_setcookie_reset(ctx, priv_task);
}

ZCL_VOID zmod_setcookie_parse(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_HEADER header)
{
	CO_CHECK_CTX(ctx);
	ZAS_check_nonzero(header);
	ZAS_check_nonzero(header->what);
	if (!response_context(ctx, "setcookie_parse"))
		return;
	zsl_task_log(ctx, SLT_Debug, "cookieovra.setcookie_parse(%s)", header->what + 1);
	zmod_setcookie_reset(ctx, priv_task);
	setcookie_get_ctx(ctx, priv_task, header->what, ZRT_selecthttp(ctx, header->where));
}

ZCL_VOID zmod_setcookie_regsub(ZRT_CTX ctx, struct zmod_priv *priv_task,
			       struct zmod_priv *priv_call, ZCL_STRING name, ZCL_ENUM where,
			       ZCL_STRING pattern, ZCL_STRING replace, ZCL_BOOL repeat)
{
	CO_CHECK_CTX(ctx);
	zsl_task_log(ctx, SLT_Debug, "cookieovra.setcookie_regsub('%s', %s, '%s', '%s', %u)",
		     cookieovra_shown(name), cookieovra_shown(where), cookieovra_shown(pattern),
		     cookieovra_shown(replace), repeat ? 1U : 0U);
	ZAS_check_nonzero(priv_call);
	setcookie *list = default_list(ctx, priv_task);
	if (list == nullptr || co_text_empty(name) || co_text_empty(pattern))
		return;
	const zre_t *selector = cookieovra_regex_or_fail(ctx, priv_call, name, CO_ZRE_E_NAME);
	if (selector == nullptr)
		return;
	const zre_t *re = cookieovra_regex_or_fail(ctx, priv_call, pattern, CO_ZRE_E_PATTERN);
	if (re == nullptr)
		return;
	const regsub_field field = where == zmod_enum_NAME    ? FIELD_NAME
				   : where == zmod_enum_VALUE ? FIELD_VALUE
							      : FIELD_ATTRIBUTES;
	// The proving walk's texts are dropped again; the second walk makes the same ones.
	const uintptr_t mark = WS_Snapshot(ctx->ws);
	const bool storable =
	    regsub_walk(ctx, list, selector, field, re, replace, repeat != 0, false);
	WS_Reset(ctx->ws, mark);
	if (storable)
		regsub_walk(ctx, list, selector, field, re, replace, repeat != 0, true);
}
