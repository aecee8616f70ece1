// The uri module's parser: a text split into the seven components of RFC 3986, left to
// right, each component parser stopping at the bytes that end its component.
#include <cstring>

#include "uri.h"
#include "zeltrop/zas.h"

namespace {

// Length of the userinfo characters at `text`: unreserved, sub-delimiters, the colon and
// complete %XX escapes.
size_t uri_userinfo_run(const char *text)
{
	const char *p = text;
	for (;;) {
		if (uri_in_class(*p, URI_C_UNRESERVED | URI_C_SUB_DELIM) || *p == ':')
			p++;
		else if (*p == '%' && uri_is_hex(p[1]) && uri_is_hex(p[2]))
			p += 3;
		else
			return static_cast<size_t>(p - text);
	}
}

// The text after the component's delimiter, or NULL when `mode` asks for the delimiter
// and it is not there; in value mode the text itself.
const char *uri_after_delimiter(const char *text, bool mode, char delimiter)
{
	if (!mode)
		return text;
	return *text == delimiter ? text + 1 : nullptr;
}

const char *uri_store(ZRT_CTX ctx, struct uri_buffer *b, const char *from, const char *to,
		      const char *resume)
{
	if (!uri_update(ctx, b, from, static_cast<size_t>(to - from)))
		return nullptr;
	return resume;
}

// The text the default parse reads: "//", the request's Host and its URL.
const char *uri_default_input(ZRT_CTX ctx)
{
	struct http *http = ctx->http_req != nullptr ? ctx->http_req : ctx->http_bereq;
	if (http == nullptr) {
		ZRT_fail(ctx, "Invalid req/bereq context");
		return nullptr;
	}
	const char *host = nullptr;
	if (!http_GetHdr(http, H_Host, &host) || host == nullptr)
		host = "";
	const char *url = http->hd[HTTP_HDR_URL].b;
	const char *text = WS_Printf(ctx->ws, "//%s%s", host, url != nullptr ? url : "");
	if (text == nullptr)
		ZRT_fail(ctx, "uri.parse_default(): Out of workspace");
	return text;
}

}  // namespace

const char *uri_parse_scheme(ZRT_CTX ctx, struct zmod_uri *uri, const char *text, bool mode)
{
	if (!uri_in_class(*text, URI_C_ALPHA))
		return text;
	const char *end = text + 1;
	while (uri_in_class(*end, URI_C_SCHEME))
		end++;
	if (!mode)
		return uri_store(ctx, &uri->scheme, text, end, end);
	if (*end != ':')
		return text;
	return uri_store(ctx, &uri->scheme, text, end, end + 1);
}

const char *uri_parse_userinfo(ZRT_CTX ctx, struct zmod_uri *uri, const char *text, bool mode)
{
	const char *end = text + uri_userinfo_run(text);
	if (!mode)
		return uri_store(ctx, &uri->userinfo, text, end, end);
	if (*end != '@')
		return text;
	return uri_store(ctx, &uri->userinfo, text, end, end + 1);
}

const char *uri_parse_host(ZRT_CTX ctx, struct zmod_uri *uri, const char *text, bool mode)
{
	if (!mode) {
		const char *end = uri_span_until(text, URI_C_END_HOST);
		return uri_store(ctx, &uri->host, text, end, end);
	}
	// An IP literal runs to its closing bracket, which must come before the path,
	// query or fragment; without one there is no host.
	const char *end = uri_span_until(text, URI_C_END_IPLIT);
	if (*end != ']')
		return text;
	return uri_store(ctx, &uri->host, text, end + 1, end + 1);
}

const char *uri_parse_port(ZRT_CTX ctx, struct zmod_uri *uri, const char *text, bool mode)
{
	const char *from = uri_after_delimiter(text, mode, ':');
	if (from == nullptr)
		return text;
	const char *end = uri_span_until(from, URI_C_END_PORT);
	return uri_store(ctx, &uri->port, from, end, end);
}

const char *uri_parse_path(ZRT_CTX ctx, struct zmod_uri *uri, const char *text, bool mode)
{
	if (mode && *text != '/')
		return text;
	const char *end = uri_span_until(text, URI_C_END_PATH);
	return uri_store(ctx, &uri->path, text, end, end);
}

const char *uri_parse_query(ZRT_CTX ctx, struct zmod_uri *uri, const char *text, bool mode)
{
	const char *from = uri_after_delimiter(text, mode, '?');
	if (from == nullptr)
		return text;
	const char *end = uri_span_until(from, URI_C_END_QUERY);
	return uri_store(ctx, &uri->query, from, end, end);
}

const char *uri_parse_fragment(ZRT_CTX ctx, struct zmod_uri *uri, const char *text, bool mode)
{
	const char *from = uri_after_delimiter(text, mode, '#');
	if (from == nullptr)
		return text;
	const char *end = from + strlen(from);
	return uri_store(ctx, &uri->fragment, from, end, end);
}

int uri_parse(ZRT_CTX ctx, struct zmod_uri *uri, const char *input)
{
	ZAS_check_nonzero(input);
	if (*input == '\0') {
		input = uri_default_input(ctx);
		if (input == nullptr)
			return 0;
	}

	// Each step hands on where it stopped: NULL when storing failed, the same position
	// when its component is absent. Once a step used the text up, nothing follows.
	const char *p = input;
	const char *next;
#define URI_STEP(call)                                                                             \
	do {                                                                                       \
		next = (call);                                                                     \
		if (next == nullptr)                                                               \
			return 0;                                                                  \
		if (next != p && *next == '\0')                                                    \
			return 1;                                                                  \
		p = next;                                                                          \
	} while (0)

	URI_STEP(uri_parse_scheme(ctx, uri, p, true));
	if (p[0] == '/' && p[1] == '/') {
		URI_STEP(p + 2);
		if (*p != '[')
			URI_STEP(uri_parse_userinfo(ctx, uri, p, true));
		URI_STEP(uri_parse_host(ctx, uri, p, *p == '['));
		URI_STEP(uri_parse_port(ctx, uri, p, true));
	}
	const bool authority =
	    uri_has_text(&uri->userinfo) || uri_has_text(&uri->host) || uri_has_text(&uri->port);
	URI_STEP(uri_parse_path(ctx, uri, p, authority));
	URI_STEP(uri_parse_query(ctx, uri, p, true));
	URI_STEP(uri_parse_fragment(ctx, uri, p, true));
#undef URI_STEP
	return 1;
}
