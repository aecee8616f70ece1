// The request and response cookies as one flat JSON object.
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <climits>
#include <cstring>

#include "cookieovra.h"
#include "zjson/ztl_json.h"

namespace {

// The bytes the escaper rewrites; every other byte, 0x7F and above included, it copies.
bool needs_escape(unsigned char c)
{
	return c < 0x20 || c == '"' || c == '\\';
}

// Copies `len` bytes of `text` to `out` when none needs escaping; false otherwise, with
// `out` partly written.
bool copy_plain(char *out, const char *text, size_t len)
{
	size_t i = 0;
#if defined(__SSE2__)
	for (; i + 16 <= len; i += 16) {
		const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + i));
		__m128i hits = _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1F)), bytes);
		hits = _mm_or_si128(hits, _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')));
		hits = _mm_or_si128(hits, _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\')));
		if (_mm_movemask_epi8(hits) != 0)
			return false;
		_mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), bytes);
	}
#endif
	for (; i < len; i++) {
		if (needs_escape(static_cast<unsigned char>(text[i])))
			return false;
		out[i] = text[i];
	}
	return true;
}

// Most names and values are plain printable ASCII with nothing to escape: those are
// copied in one piece, everything else goes through the escaper.
void put_escaped(struct zsb *zsb, const char *text, size_t len)
{
	for (size_t i = 0; i < len; i++) {
		if (needs_escape(static_cast<unsigned char>(text[i]))) {
			ztl_json_to_zsb(zsb, text, len);
			return;
		}
	}
	ZSB_bcat(zsb, text, static_cast<ssize_t>(len));
}

// A member with nothing to escape, assembled on the stack and appended in one piece;
// false when it holds a byte to escape or is too long for that.
bool put_plain_member(struct zsb *zsb, bool comma, const char *prefix, size_t prefix_len,
		      const char *name, size_t name_len, const char *value, size_t value_len)
{
	char member[512];
	const size_t fixed = (comma ? 1 : 0) + 5;  // ,"  ":"  "
	if (prefix_len > sizeof member || name_len > sizeof member || value_len > sizeof member ||
	    fixed + prefix_len + name_len + value_len > sizeof member)
		return false;
	char *p = member;
	if (comma)
		*p++ = ',';
	*p++ = '"';
	if (!copy_plain(p, prefix, prefix_len))
		return false;
	p += prefix_len;
	if (!copy_plain(p, name, name_len))
		return false;
	p += name_len;
	memcpy(p, "\":\"", 3);
	p += 3;
	if (!copy_plain(p, value, value_len))
		return false;
	p += value_len;
	*p++ = '"';
	ZSB_bcat(zsb, member, p - member);
	return true;
}

}  // namespace

void cookieovra_json_to_zsb(struct zsb *zsb, const char *prefix, size_t prefix_len,
			    const char *name, size_t name_len, const char *value, size_t value_len)
{
	ZAS_check_nonzero(name);
	ZAS_check_nonzero(value);
	ZAS_assert(name_len > 0);
	const bool comma = ZSB_len(zsb) > 1;
	if (put_plain_member(zsb, comma, prefix, prefix_len, name, name_len, value, value_len))
		return;
	if (comma)
		ZSB_putc(zsb, ',');
	ZSB_putc(zsb, '"');
	put_escaped(zsb, prefix, prefix_len);
	put_escaped(zsb, name, name_len);
	ZSB_bcat(zsb, "\":\"", 3);
	put_escaped(zsb, value, value_len);
	ZSB_putc(zsb, '"');
}

ZCL_STRING zmod_as_json(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_STRING prefix, ZCL_ENUM print)
{
	CO_CHECK_CTX(ctx);
	cookie *request = nullptr;
	setcookie *response = nullptr;
	if (print != zmod_enum_SETCOOKIE)
		request = cookie_get_ctx(ctx, priv_task, H_Cookie);
	if (print != zmod_enum_COOKIE)
		response = setcookie_get_ctx(ctx, priv_task, H_Set_Cookie, nullptr);
	if ((request == nullptr || TAILQ_EMPTY(&request->cookies)) &&
	    (response == nullptr || TAILQ_EMPTY(&response->setcookies)))
		return "{}";
	if (prefix == nullptr)
		prefix = "";
	const size_t prefix_len = strlen(prefix);

	const unsigned room = WS_ReserveAll(ctx->ws);
	if (room < 2) {
		WS_Release(ctx->ws, 0);
		ZRT_fail(ctx, "cookieovra; Out of workspace");
		return nullptr;
	}
	zsb buffer;
	zsb *out = ZSB_new(&buffer, static_cast<char *>(WS_Front(ctx->ws)),
			   room > INT_MAX ? INT_MAX : static_cast<int>(room), 0);
	ZAS_check_nonzero(out);
	ZSB_putc(out, '{');
	if (request != nullptr) {
		const cookie_pair *pair;
		TAILQ_FOREACH(pair, &request->cookies, list)
		{
			ZAS_check_obj(pair, COOKIE_PAIR_MAGIC);
			if (request->keep_mode && !pair->keep)
				continue;
			cookieovra_json_to_zsb(out, prefix, prefix_len, pair->name, pair->name_len,
					       pair->value, pair->value_len);
		}
	}
	if (response != nullptr) {
		const setcookie_pair *pair;
		TAILQ_FOREACH(pair, &response->setcookies, list)
		{
			ZAS_check_obj(pair, SETCOOKIE_PAIR_MAGIC);
			if (response->keep_mode && !pair->keep)
				continue;
			cookieovra_json_to_zsb(out, prefix, prefix_len, pair->name,
					       strlen(pair->name), pair->value,
					       strlen(pair->value));
		}
	}
	ZSB_putc(out, '}');
	if (ZSB_error(out) != 0 || ZSB_finish(out) != 0) {
		ZSB_delete(out);
		WS_Release(ctx->ws, 0);
		ZRT_fail(ctx, "cookieovra: Out of workspace");
		return nullptr;
	}
	const auto len = static_cast<unsigned>(ZSB_len(out));
	char *text = ZSB_data(out);
	ZSB_delete(out);
	WS_Release(ctx->ws, len + 1);
	return text;
}
