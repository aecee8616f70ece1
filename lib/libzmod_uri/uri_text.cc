// The uri module's text side: the format language that recomposes a URI, the
// per-component percent-encoders, the component decoder that reveals reserved
// characters and the ZCL decoder of unreserved ones.
#include <cstring>

#include "uri.h"
#include "zeltrop/zas.h"
#include "zeltrop/zsb.h"

namespace {

// Bytes appended one by one into a reservation of `allowance` bytes; `written` reaches
// `allowance` once something did not fit, and stays there.
void uri_put(char *out, size_t *written, size_t allowance, char c)
{
	if (*written < allowance)
		out[(*written)++] = c;
	else
		*written = allowance;
}

// The component encoders differ only in the characters they keep as they are (beside the
// unreserved characters and the sub-delimiters) and in their failure message.
char *uri_encode(ZRT_CTX ctx, const char *text, const char *kept, const char *out_of_ws)
{
	if (text == nullptr || *text == '\0')
		return nullptr;
	struct ws *ws = ctx->ws;
	const size_t allowance = WS_ReserveAll(ws);
	auto *out = static_cast<char *>(WS_Front(ws));
	size_t w = 0;
	for (const char *p = text; *p != '\0' && w < allowance; p++) {
		const auto c = static_cast<unsigned char>(*p);
		if (uri_is_unreserved(c) || uri_is_sub_delim(c) || strchr(kept, c) != nullptr ||
		    (c == '%' && uri_is_hex(p[1]) && uri_is_hex(p[2]))) {
			uri_put(out, &w, allowance, *p);
			continue;
		}
		if (w + 3 > allowance) {
			w = allowance;
			break;
		}
		out[w++] = '%';
		uri_percent_encode(c, out + w);
		w += 2;
	}
	if (w >= allowance) {
		WS_Release(ws, 0);
		ZRT_fail(ctx, "%s", out_of_ws);
		return nullptr;
	}
	out[w] = '\0';
	WS_Release(ws, static_cast<unsigned>(w + 1));
	return out;
}

}  // namespace

size_t uri_generic_as_string(const struct uri_buffer *buffer, char *out, size_t written,
			     size_t allowance, char prefix, char postfix)
{
	if (buffer->head == nullptr)
		return written;
	const size_t need = (prefix != '\0') + buffer->slen + (postfix != '\0');
	if (written > allowance || need > allowance - written)
		return allowance;
	if (prefix != '\0')
		out[written++] = prefix;
	memcpy(out + written, buffer->head, buffer->slen);
	written += buffer->slen;
	if (postfix != '\0')
		out[written++] = postfix;
	return written;
}

char *uri_as_string(ZRT_CTX ctx, const struct zmod_uri *uri, const char *fmt)
{
	if (fmt == nullptr || *fmt == '\0')
		return nullptr;
	struct ws *ws = ctx->ws;
	const size_t allowance = WS_ReserveAll(ws);
	auto *out = static_cast<char *>(WS_Front(ws));
	size_t w = 0;
	for (const char *f = fmt; *f != '\0' && w < allowance; f++) {
		if (*f != '%') {
			uri_put(out, &w, allowance, *f);
			continue;
		}
		switch (*++f) {
		case 'S':
			w = uri_generic_as_string(&uri->scheme, out, w, allowance, '\0', ':');
			break;
		case 'A':
			if (uri->userinfo.head == nullptr && uri->host.head == nullptr &&
			    uri->port.head == nullptr)
				break;
			uri_put(out, &w, allowance, '/');
			uri_put(out, &w, allowance, '/');
			w = uri_generic_as_string(&uri->userinfo, out, w, allowance, '\0', '@');
			w = uri_generic_as_string(&uri->host, out, w, allowance, '\0', '\0');
			w = uri_generic_as_string(&uri->port, out, w, allowance, ':', '\0');
			break;
		case 'U':
			w = uri_generic_as_string(&uri->userinfo, out, w, allowance, '\0', '@');
			break;
		case 'H':
			w = uri_generic_as_string(&uri->host, out, w, allowance, '\0', '\0');
			break;
		case 'p':
			w = uri_generic_as_string(&uri->port, out, w, allowance, ':', '\0');
			break;
		case 'P':
			w = uri_generic_as_string(&uri->path, out, w, allowance, '\0', '\0');
			break;
		case 'Q':
			w = uri_generic_as_string(&uri->query, out, w, allowance, '?', '\0');
			break;
		case 'F':
			w = uri_generic_as_string(&uri->fragment, out, w, allowance, '#', '\0');
			break;
		case '%': uri_put(out, &w, allowance, '%'); break;
		case '\0':
			// A lone percent sign ends the format.
			uri_put(out, &w, allowance, '%');
			f--;
			break;
		default:
			uri_put(out, &w, allowance, '%');
			uri_put(out, &w, allowance, *f);
			break;
		}
	}
	if (w >= allowance) {
		WS_Release(ws, 0);
		ZRT_fail(ctx, "uri.as_string(): Out of workspace");
		return nullptr;
	}
	out[w] = '\0';
	WS_Release(ws, static_cast<unsigned>(w + 1));
	return out;
}

char *uri_encode_userinfo(ZRT_CTX ctx, const char *text)
{
	return uri_encode(ctx, text, ":", "uri.encode_userinfo(): Out of WS");
}

char *uri_encode_host(ZRT_CTX ctx, const char *text)
{
	return uri_encode(ctx, text, ":[]", "uri.encode_host(): Out of WS");
}

char *uri_encode_path(ZRT_CTX ctx, const char *text)
{
	return uri_encode(ctx, text, ":@/", "uri.encode_path(): Out of WS");
}

char *uri_encode_query(ZRT_CTX ctx, const char *text)
{
	return uri_encode(ctx, text, ":@/?", "uri.encode_query(): Out of WS");
}

char *uri_encode_fragment(ZRT_CTX ctx, const char *text)
{
	return uri_encode(ctx, text, ":@/?", "uri.encode_fragment(): Out of WS");
}

char *uri_decode(ZRT_CTX ctx, char *text, bool copy)
{
	if (text == nullptr || *text == '\0')
		return nullptr;
	if (copy) {
		text = uri_clone_buffer(ctx, text);
		if (text == nullptr)
			return nullptr;
	}
	char *w = text;
	for (const char *r = text; *r != '\0'; r++) {
		if (*r == '%' && uri_is_hex(r[1]) && uri_is_hex(r[2])) {
			const unsigned char c = uri_percent_decode(r[1], r[2]);
			if (uri_is_reserved(c)) {
				*w++ = static_cast<char>(c);
				r += 2;
				continue;
			}
		}
		*w++ = *r;
	}
	*w = '\0';
	return text;
}

namespace {

// The output of `decode`. A bad escape copied as text leaves a lone percent sign (maybe
// with one digit) in the output; a hexadecimal digit decoded right after it would make a
// new escape out of what was none, which the next decoding would read as a character the
// input never held (a lone "%" then "%32" and "%65" giving "%2e"). Such a digit stays
// encoded. After a lone percent sign alone it joins only when a digit follows it, so it
// waits for the next byte.
struct uri_decoded {
	struct zsb *zsb;
	char last[2] = {'\0', '\0'};  // the two bytes written last, the latest first
	bool held = false;            // a decoded digit waits right after a lone percent sign
	char held_escape[3] = {};     // that digit's escape as it was written

	void write(char c)
	{
		ZSB_putc(zsb, c);
		last[1] = last[0];
		last[0] = c;
	}
	void release(bool digit_follows)
	{
		if (!held)
			return;
		held = false;
		if (digit_follows) {
			for (char e : held_escape)
				write(e);
		} else {
			write(
			    static_cast<char>(uri_percent_decode(held_escape[1], held_escape[2])));
		}
	}
	// A byte copied as it was read.
	void copy(char c)
	{
		release(uri_is_hex(c));
		write(c);
	}
	// The character that the escape `%hi lo` decodes to.
	void decoded(char c, char hi, char lo)
	{
		release(uri_is_hex(c));
		if (uri_is_hex(c) && last[0] == '%') {
			held = true;
			held_escape[0] = '%';
			held_escape[1] = hi;
			held_escape[2] = lo;
			return;
		}
		if (uri_is_hex(c) && last[1] == '%' && uri_is_hex(last[0])) {
			write('%');
			write(hi);
			write(lo);
			return;
		}
		write(c);
	}
};

}  // namespace

int uri_decode_strands(const struct strands *strands, bool strict, struct zsb *zsb)
{
	// An escape may begin in one strand and end in a later one: the state carries over.
	enum { TEXT, PERCENT, ONE_DIGIT } state = TEXT;
	char first = '\0';
	uri_decoded out{zsb};
	for (int i = 0; strands != nullptr && i < strands->n; i++) {
		const char *s = strands->p[i];
		if (s == nullptr)
			continue;
		for (const char *p = s; *p != '\0'; p++) {
			const char c = *p;
			// The byte that breaks an escape is read again as text: it may start the
			// next escape.
			for (bool again = true; again;) {
				again = false;
				switch (state) {
				case TEXT:
					if (c == '%')
						state = PERCENT;
					else
						out.copy(c);
					break;
				case PERCENT:
					if (uri_is_hex(c)) {
						first = c;
						state = ONE_DIGIT;
						break;
					}
					if (strict)
						return 1;
					out.copy('%');
					state = TEXT;
					again = true;
					break;
				case ONE_DIGIT:
					state = TEXT;
					if (uri_is_hex(c)) {
						const unsigned char v =
						    uri_percent_decode(first, c);
						if (uri_is_unreserved(v)) {
							out.decoded(static_cast<char>(v), first, c);
						} else {
							out.copy('%');
							out.copy(first);
							out.copy(c);
						}
						break;
					}
					if (strict)
						return 1;
					out.copy('%');
					out.copy(first);
					again = true;
					break;
				}
			}
		}
	}
	if (state != TEXT && strict)
		return 1;
	if (state != TEXT)
		out.copy('%');
	if (state == ONE_DIGIT)
		out.copy(first);
	out.release(false);
	return 0;
}

ZCL_STRING zmod_decode(ZRT_CTX ctx, ZCL_STRANDS in, ZCL_BOOL strict)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	struct ws *ws = ctx->ws;
	const uintptr_t before = WS_Snapshot(ws);
	zsb buffer;
	if (WS_ZSB_new(&buffer, ws) == nullptr) {
		ZRT_fail(ctx, "zmod_uri: Out of workspace");
		return nullptr;
	}
	const int bad = uri_decode_strands(in, strict != 0, &buffer);
	char *text = WS_ZSB_finish(&buffer, ws, nullptr);
	if (bad) {
		if (text != nullptr)
			WS_Reset(ws, before);
		ZRT_fail(ctx, "zmod_uri: strict parsing failed");
		return nullptr;
	}
	if (text == nullptr) {
		ZRT_fail(ctx, "zmod_uri: Out of workspace");
		return nullptr;
	}
	return text;
}
