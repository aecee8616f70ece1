// The uri module's normalisation (RFC 3986 sections 6.2.2 and 6.2.3): case, percent-
// encoding, dot segments, default ports and the "/" of an empty path after an authority.
// Everything but that "/" works in place and only shortens a component.
#include <cstring>

#include "uri.h"
#include "zeltrop/zas.h"

namespace {

char uri_lower(char c)
{
	return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool uri_is_default_port(const struct uri_buffer *scheme, const struct uri_buffer *port)
{
	static const struct {
		const char *scheme;
		const char *port;
	} defaults[] = {{"http", "80"}, {"https", "443"}, {"ftp", "21"}, {"ssh", "22"}};
	for (const auto &d : defaults)
		if (strcmp(scheme->head, d.scheme) == 0 && strcmp(port->head, d.port) == 0)
			return true;
	return false;
}

// True when `p` (with `left` bytes) starts with `prefix`.
bool uri_starts(const char *p, size_t left, const char *prefix)
{
	const size_t n = strlen(prefix);
	return left >= n && memcmp(p, prefix, n) == 0;
}

// True when the `left` bytes at `p` are exactly `whole`.
bool uri_is(const char *p, size_t left, const char *whole)
{
	return left == strlen(whole) && memcmp(p, whole, left) == 0;
}

// The two bytes of a dot segment that a formatted URI needs in front of this path to read
// it back as a path, or NULL. With no authority written before it, a leading "//" would
// read as one (RFC 3986 section 3.3); with no scheme either, a first segment such as
// "a:b" would read as scheme "a" (section 4.2). Dot-segment removal and decoded escapes
// make such paths out of ones that read well.
const char *uri_path_guard(const struct zmod_uri *uri)
{
	if (uri->userinfo.head != nullptr || uri->host.head != nullptr || uri->port.head != nullptr)
		return nullptr;
	const char *path = uri->path.head;
	if (path[0] == '/' && path[1] == '/')
		return "/.";
	if (uri->scheme.head != nullptr || !uri_in_class(path[0], URI_C_ALPHA))
		return nullptr;
	const char *p = path + 1;
	while (uri_in_class(*p, URI_C_SCHEME))
		p++;
	return *p == ':' ? "./" : nullptr;
}

// Puts the two bytes of `guard` in front of the path: in place when there is room, which
// the removal that made the guard necessary always left; else in a new buffer.
int uri_guard_path(ZRT_CTX ctx, struct uri_buffer *path, const char *guard)
{
	if ((path->flags & URI_F_HANDED_OUT) == 0 && path->slen + 2 < path->len) {
		memmove(path->head + 2, path->head, path->slen + 1);
		memcpy(path->head, guard, 2);
		path->slen += 2;
		path->d = nullptr;
		return 1;
	}
	char *text = WS_Printf(ctx->ws, "%.2s%s", guard, path->head);
	if (text == nullptr) {
		ZRT_fail(ctx, "uri.uri_create(): Out of workspace");
		return 0;
	}
	return uri_update(ctx, path, text, path->slen + 2);
}

}  // namespace

void uri_normalize_generic(struct uri_buffer *buffer, bool to_lower)
{
	if (!uri_has_text(buffer))
		return;
	char *text = buffer->head;
	char *w = text;
	for (const char *r = text; *r != '\0'; r++) {
		if (*r == '%' && uri_is_hex(r[1]) && uri_is_hex(r[2])) {
			const unsigned char c = uri_percent_decode(r[1], r[2]);
			// A hexadecimal digit decoded right after a lone '%' (and maybe one digit)
			// would make a new escape out of text that was none, and the next
			// normalisation would decode that: such a digit stays encoded.
			const bool joins = uri_is_hex(static_cast<char>(c)) &&
					   ((w - text >= 1 && w[-1] == '%') ||
					    (w - text >= 2 && w[-2] == '%' && uri_is_hex(w[-1])));
			if (uri_is_unreserved(c) && !joins) {
				*w++ = to_lower ? uri_lower(static_cast<char>(c))
						: static_cast<char>(c);
			} else {
				*w++ = '%';
				uri_percent_encode(c, w);
				w += 2;
			}
			r += 2;
			continue;
		}
		*w++ = to_lower ? uri_lower(*r) : *r;
	}
	*w = '\0';
	buffer->slen = static_cast<size_t>(w - text);
}

size_t uri_remove_dot_segments(char *path, size_t len, bool *escaped)
{
	// RFC 3986's input and output buffers share the path: the output [0, o) never grows
	// past the input position i. Removing the output's last segment scans back over
	// bytes that leave the output for good, so the whole walk stays linear.
	size_t i = 0, o = 0;
	auto drop_last_segment = [&]() {
		if (o == 0) {
			*escaped = true;
			return;
		}
		while (o > 0 && path[o - 1] != '/')
			o--;
		if (o > 0)
			o--;
	};
	while (i < len) {
		const char *in = path + i;
		const size_t left = len - i;
		if (uri_starts(in, left, "../")) {
			*escaped = true;
			i += 3;
		} else if (uri_starts(in, left, "./")) {
			i += 2;
		} else if (uri_starts(in, left, "/./")) {
			i += 2;
		} else if (uri_is(in, left, "/.")) {
			i += 1;
			path[i] = '/';
		} else if (uri_starts(in, left, "/../")) {
			i += 3;
			drop_last_segment();
		} else if (uri_is(in, left, "/..")) {
			i += 2;
			path[i] = '/';
			drop_last_segment();
		} else if (uri_is(in, left, ".")) {
			i += 1;
		} else if (uri_is(in, left, "..")) {
			*escaped = true;
			i += 2;
		} else {
			// The first segment, with its leading slash, moves to the output.
			do
				path[o++] = path[i++];
			while (i < len && path[i] != '/');
		}
	}
	path[o] = '\0';
	return o;
}

void uri_normalize(ZRT_CTX ctx, struct zmod_uri *uri)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	ZAS_check_obj(uri, ZMOD_URI_MAGIC);

	if (uri->scheme.head != nullptr)
		for (char *p = uri->scheme.head; *p != '\0'; p++)
			*p = uri_lower(*p);
	uri_normalize_generic(&uri->userinfo, false);
	uri_normalize_generic(&uri->host, true);
	if (uri_has_text(&uri->scheme) && uri_has_text(&uri->port) &&
	    uri_is_default_port(&uri->scheme, &uri->port))
		uri_unset(&uri->port);

	if (uri_has_text(&uri->path)) {
		uri_normalize_generic(&uri->path, false);
		bool escaped = false;
		uri->path.slen = uri_remove_dot_segments(uri->path.head, uri->path.slen, &escaped);
		if (escaped)
			zsl_task_log(ctx, SLT_ZCL_Log,
				     "uri.normalize: WARN:path is trying to escape root");
		const char *guard = uri->path.slen > 0 ? uri_path_guard(uri) : nullptr;
		if (guard != nullptr && !uri_guard_path(ctx, &uri->path, guard))
			return;
	}
	if (!uri_has_text(&uri->path) &&
	    (uri_has_text(&uri->userinfo) || uri_has_text(&uri->host) ||
	     uri_has_text(&uri->port)) &&
	    !uri_update(ctx, &uri->path, "/", 1))
		return;
	uri_normalize_generic(&uri->query, false);
	uri_normalize_generic(&uri->fragment, false);
}
