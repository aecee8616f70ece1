// The uri module's per-task record, its component buffers and the ZCL functions that
// read, replace, recompose and write them back into the request.
#include <cstring>
#include <string>

#include "uri.h"
#include "zeltrop/zas.h"
#include "zeltrop/zhex.h"

namespace {

const char *uri_shown(const char *text)
{
	return text != nullptr ? text : "(null)";
}

// A password in the user information ("user:password") lets whoever reads it log in:
// debug records show what follows the first colon there as "(hidden)".
std::string uri_userinfo_shown(const char *userinfo, size_t len)
{
	const char *colon = static_cast<const char *>(memchr(userinfo, ':', len));
	if (colon == nullptr)
		return std::string(userinfo, len);
	return std::string(userinfo, static_cast<size_t>(colon + 1 - userinfo)) + "(hidden)";
}

// Where parse's input holds a password, [*from, *to), which its debug record shows as
// "(hidden)"; false when it holds none. The user information is the part of the
// authority (after the "//" that begins the input or follows its scheme, up to the first
// '/', '?' or '#') before its last '@', and the password follows its first colon.
bool uri_input_password(const char *input, const char **from, const char **to)
{
	const char *p = input;
	while (uri_in_class(*p, URI_C_SCHEME))
		p++;
	if (p > input && *p == ':')
		p++;
	else
		p = input;
	if (p[0] != '/' || p[1] != '/')
		return false;
	const char *auth = p + 2;
	const char *auth_end = uri_span_until(auth, URI_C_END_PORT);
	const char *at =
	    static_cast<const char *>(memrchr(auth, '@', static_cast<size_t>(auth_end - auth)));
	if (at == nullptr)
		return false;
	const char *colon =
	    static_cast<const char *>(memchr(auth, ':', static_cast<size_t>(at - auth)));
	if (colon == nullptr)
		return false;
	*from = colon + 1;
	*to = at;
	return true;
}

// parse's debug record "uri.parse(%s, %d)", put together by hand: a printf over the
// input cost more than parsing it.
void uri_log_parse(ZRT_CTX ctx, const char *input, bool norm)
{
	static const char head[] = "uri.parse(";
	static const char hidden[] = "(hidden)";
	const char *shown = input != nullptr ? input : "(null)";
	const size_t len = strlen(shown);
	const char *from = shown + len, *to = from;
	// Without an at sign there is no user information to look for.
	const bool hide = input != nullptr && memchr(input, '@', len) != nullptr &&
			  uri_input_password(input, &from, &to);
	const char *tail = norm ? ", 1)" : ", 0)";
	const txt pieces[] = {
	    {head, head + sizeof head - 1},
	    {shown, from},
	    hide ? txt{hidden, hidden + sizeof hidden - 1} : txt{from, from},
	    {to, shown + len},
	    {tail, tail + strlen(tail)},
	};
	zsl_task_log_joined(ctx, SLT_Debug, pieces, sizeof pieces / sizeof pieces[0]);
}

// A setter's value as its debug record shows it.
std::string uri_value_shown(const char *component, const char *value)
{
	if (value == nullptr)
		return "(null)";
	if (strcmp(component, "userinfo") == 0)
		return uri_userinfo_shown(value, strlen(value));
	return value;
}

void uri_check(const struct zmod_uri *uri)
{
	ZAS_check_obj(uri, ZMOD_URI_MAGIC);
}

// The component a getter hands out: from now on it is never overwritten in place.
const char *uri_hand_out(ZRT_CTX ctx, struct uri_buffer *b, bool decode)
{
	b->flags |= URI_F_HANDED_OUT;
	if (!decode)
		return b->head;
	if (b->d == nullptr || b->d[0] == '\0')
		b->d = uri_decode(ctx, b->head, true);
	return b->d;
}

// The component a setter changes, or NULL when there is nothing more to do: no record
// could be made, or a NULL or empty value has unset the component.
struct uri_buffer *uri_setter_target(ZRT_CTX ctx, struct zmod_priv *priv_task,
				     struct uri_buffer zmod_uri::*which, const char *value,
				     struct zmod_uri **uri)
{
	*uri = uri_get_ctx(ctx, priv_task);
	if (*uri == nullptr)
		return nullptr;
	struct uri_buffer *b = &((*uri)->*which);
	if (value == nullptr || *value == '\0') {
		uri_unset(b);
		return nullptr;
	}
	return b;
}

// Shared by the five setters that may percent-encode their value.
void uri_set_encoded(ZRT_CTX ctx, struct zmod_priv *priv_task, struct uri_buffer zmod_uri::*which,
		     const char *value, bool encode, char *(*encoder)(ZRT_CTX, const char *))
{
	struct zmod_uri *uri;
	struct uri_buffer *b = uri_setter_target(ctx, priv_task, which, value, &uri);
	if (b == nullptr)
		return;
	if (encode) {
		value = encoder(ctx, value);
		if (value == nullptr)
			return;
	}
	if (!uri_update(ctx, b, value, strlen(value)))
		uri_unset(b);
}

// `set_scheme` and `set_port`: the value must be exactly what the parser reads as one.
void uri_set_parsed(ZRT_CTX ctx, struct zmod_priv *priv_task, struct uri_buffer zmod_uri::*which,
		    const char *value,
		    const char *(*parser)(ZRT_CTX, struct zmod_uri *, const char *, bool))
{
	struct zmod_uri *uri;
	struct uri_buffer *b = uri_setter_target(ctx, priv_task, which, value, &uri);
	if (b == nullptr)
		return;
	const char *end = parser(ctx, uri, value, false);
	if (end == nullptr)
		return;
	if (*end != '\0')
		uri_unset(b);
}

// A byte that would end or split a header value or the request line.
bool uri_unsafe_on_the_wire(const char *text)
{
	for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != '\0';
	     p++)
		if (*p < 0x21 || *p == 0x7F)
			return true;
	return false;
}

}  // namespace

struct zmod_uri *uri_init(ZRT_CTX ctx)
{
	auto *uri = static_cast<struct zmod_uri *>(WS_Alloc(ctx->ws, sizeof(struct zmod_uri)));
	if (uri == nullptr) {
		ZRT_fail(ctx, "uri.uri_init(): Out of workspace");
		return nullptr;
	}
	memset(uri, 0, sizeof *uri);
	uri->magic = ZMOD_URI_MAGIC;
	return uri;
}

void uri_free(void *record)
{
	auto *uri = static_cast<struct zmod_uri *>(record);
	uri_check(uri);
	memset(uri, 0, sizeof *uri);
}

struct zmod_uri *uri_get_ctx(ZRT_CTX ctx, struct zmod_priv *priv_task)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	ZAS_check_nonzero(priv_task);
	if (priv_task->priv != nullptr) {
		auto *uri = static_cast<struct zmod_uri *>(priv_task->priv);
		uri_check(uri);
		return uri;
	}
	struct zmod_uri *uri = uri_init(ctx);
	if (uri == nullptr)
		return nullptr;
	priv_task->priv = uri;
	priv_task->free = uri_free;
	uri_parse(ctx, uri, "");
	return uri;
}

int uri_update(ZRT_CTX ctx, struct uri_buffer *buffer, const char *src, size_t len)
{
	if ((buffer->flags & URI_F_HANDED_OUT) == 0 && buffer->head != nullptr &&
	    len < buffer->len) {
		memmove(buffer->head, src, len);
	} else {
		if (len >= UINT32_MAX) {
			ZRT_fail(ctx, "uri.uri_create(): Out of workspace");
			return 0;
		}
		auto *head = static_cast<char *>(WS_Alloc(ctx->ws, static_cast<unsigned>(len + 1)));
		if (head == nullptr) {
			ZRT_fail(ctx, "uri.uri_create(): Out of workspace");
			return 0;
		}
		memcpy(head, src, len);
		buffer->head = head;
		buffer->len = len + 1;
		buffer->flags &= ~URI_F_HANDED_OUT;
	}
	buffer->head[len] = '\0';
	buffer->slen = len;
	buffer->d = nullptr;
	return 1;
}

void uri_unset(struct uri_buffer *buffer)
{
	memset(buffer, 0, sizeof *buffer);
}

char *uri_clone_buffer(ZRT_CTX ctx, const char *text)
{
	auto *copy = static_cast<char *>(WS_Copy(ctx->ws, text, -1));
	if (copy == nullptr)
		ZRT_fail(ctx, "uri.uri_clone_buffer(): Out of workspace");
	return copy;
}

void uri_percent_encode(unsigned char byte, char *out)
{
	static const char digits[] = "0123456789ABCDEF";
	out[0] = digits[byte >> 4];
	out[1] = digits[byte & 0xF];
}

unsigned char uri_percent_decode(char hi, char lo)
{
	const char pair[2] = {hi, lo};
	return static_cast<unsigned char>(zt_hex_pair(pair));
}

// --- the ZCL functions ---

ZCL_VOID zmod_parse(ZRT_CTX ctx, struct zmod_parse_arg *args)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	ZAS_check_nonzero(args);
	zmod_reset(ctx, args->priv_task);
	struct zmod_uri *uri = uri_init(ctx);
	if (uri == nullptr)
		return;
	args->priv_task->priv = uri;
	args->priv_task->free = uri_free;
	const char *input = args->valid_input ? args->input : "";
	uri_log_parse(ctx, input, args->norm != 0);
	if (input == nullptr)
		return;
	if (uri_parse(ctx, uri, input) && args->norm)
		uri_normalize(ctx, uri);
}

ZCL_VOID zmod_reset(ZRT_CTX ctx, struct zmod_priv *priv_task)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	ZAS_check_nonzero(priv_task);
	static const char record[] = "uri.reset()";
	zsl_task_log_text(ctx, SLT_Debug, record, sizeof record - 1);
	if (priv_task->priv == nullptr)
		return;
	uri_free(priv_task->priv);
	priv_task->priv = nullptr;
	priv_task->free = nullptr;
}

ZCL_STRING zmod_as_string(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_STRING fmt, ZCL_BOOL decode)
{
	struct zmod_uri *uri = uri_get_ctx(ctx, priv_task);
	if (uri == nullptr)
		return nullptr;
	zsl_task_log(ctx, SLT_Debug, "uri.as_string(%s, %d)", uri_shown(fmt), decode ? 1 : 0);
	char *text = uri_as_string(ctx, uri, fmt);
	if (text == nullptr || !decode)
		return text;
	return uri_decode(ctx, text, false);
}

ZCL_VOID zmod_write(ZRT_CTX ctx, struct zmod_priv *priv_task)
{
	struct zmod_uri *uri = uri_get_ctx(ctx, priv_task);
	if (uri == nullptr)
		return;
	struct http *http = ctx->http_req != nullptr ? ctx->http_req : ctx->http_bereq;
	if (http == nullptr) {
		ZRT_fail(ctx, "Invalid req/bereq context");
		return;
	}
	const char *host = uri_as_string(ctx, uri, "%H%p");
	const char *url = uri_as_string(ctx, uri, "%P%Q%F");
	// Setters store any bytes; here they would end the Host line or split the request
	// line, so the request is left as it was.
	if (host != nullptr && uri_unsafe_on_the_wire(host)) {
		ZRT_fail(ctx, "uri.write(): invalid character in Host");
		return;
	}
	if (url != nullptr && uri_unsafe_on_the_wire(url)) {
		ZRT_fail(ctx, "uri.write(): invalid character in URL");
		return;
	}
	if (host != nullptr)
		http_ForceHeader(http, H_Host, host);
	if (url != nullptr)
		http_SetH(http, HTTP_HDR_URL, url);
	zsl_task_log(ctx, SLT_Debug, "uri.write(): %s %s", uri_shown(host), uri_shown(url));
}

#define URI_GETTER(name)                                                                           \
	ZCL_STRING zmod_get_##name(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_BOOL decode)      \
	{                                                                                          \
		struct zmod_uri *uri = uri_get_ctx(ctx, priv_task);                                \
		if (uri == nullptr)                                                                \
			return nullptr;                                                            \
		zsl_task_log(ctx, SLT_Debug, "uri.get_" #name "(%d)", decode ? 1 : 0);             \
		return uri_hand_out(ctx, &uri->name, decode != 0);                                 \
	}

#define URI_SETTER(name)                                                                           \
	ZCL_VOID zmod_set_##name(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_STRING value,       \
				 ZCL_BOOL encode)                                                  \
	{                                                                                          \
		ZAS_check_obj(ctx, ZRT_CTX_MAGIC);                                                 \
		zsl_task_log(ctx, SLT_Debug, "uri.set_" #name "(%s, %d)",                          \
			     uri_value_shown(#name, value).c_str(), encode ? 1 : 0);               \
		uri_set_encoded(ctx, priv_task, &zmod_uri::name, value, encode != 0,               \
				uri_encode_##name);                                                \
	}

URI_GETTER(userinfo)
URI_GETTER(host)
URI_GETTER(path)
URI_GETTER(query)
URI_GETTER(fragment)
URI_SETTER(userinfo)
URI_SETTER(host)
URI_SETTER(path)
URI_SETTER(query)
URI_SETTER(fragment)

ZCL_STRING zmod_get_scheme(ZRT_CTX ctx, struct zmod_priv *priv_task)
{
	struct zmod_uri *uri = uri_get_ctx(ctx, priv_task);
	if (uri == nullptr)
		return nullptr;
	zsl_task_log(ctx, SLT_Debug, "uri.get_scheme()");
	return uri_hand_out(ctx, &uri->scheme, false);
}

ZCL_STRING zmod_get_port(ZRT_CTX ctx, struct zmod_priv *priv_task)
{
	struct zmod_uri *uri = uri_get_ctx(ctx, priv_task);
	if (uri == nullptr)
		return nullptr;
	zsl_task_log(ctx, SLT_Debug, "uri.get_port()");
	return uri_hand_out(ctx, &uri->port, false);
}

ZCL_VOID zmod_set_scheme(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_STRING value)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	zsl_task_log(ctx, SLT_Debug, "uri.set_scheme(%s)", uri_shown(value));
	uri_set_parsed(ctx, priv_task, &zmod_uri::scheme, value, uri_parse_scheme);
}

ZCL_VOID zmod_set_port(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_STRING value)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	zsl_task_log(ctx, SLT_Debug, "uri.set_port(%s)", uri_shown(value));
	uri_set_parsed(ctx, priv_task, &zmod_uri::port, value, uri_parse_port);
}
