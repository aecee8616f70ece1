// The request and response cookies as one flat JSON object.
#include <climits>
#include <cstring>

#include "cookieovra.h"
#include "zjson/ztl_json.h"

namespace {

// Most names and values are plain printable ASCII with nothing to escape: those are
// copied in one piece, everything else goes through the escaper.
void put_escaped(struct zsb *zsb, const char *text, size_t len)
{
	for (size_t i = 0; i < len; i++) {
		const auto c = static_cast<unsigned char>(text[i]);
		if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') {
			ztl_json_to_zsb(zsb, text, len);
			return;
		}
	}
	ZSB_bcat(zsb, text, static_cast<ssize_t>(len));
}

}  // namespace

void cookieovra_json_to_zsb(struct zsb *zsb, const char *prefix, size_t prefix_len,
			    const char *name, size_t name_len, const char *value, size_t value_len)
{
	ZAS_check_nonzero(name);
	ZAS_check_nonzero(value);
	ZAS_assert(name_len > 0);
	if (ZSB_len(zsb) > 1)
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
