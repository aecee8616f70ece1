// The visible headers as one JSON object (as_json) and headers added from the string
// members of a JSON object (from_json). Imported names and values are taken as written
// between their quotes, escapes included; a name or value that is no valid header text
// fails the task as every header the module creates.
#include <array>
#include <cctype>
#include <cstring>

#include "headerovra.h"
#include "zeltrop/zas.h"
#include "zeltrop/zsb.h"
#include "zjson/ztl_json.h"

namespace {

// Collects the text in a stack buffer and hands it to the string buffer in large pieces:
// one append per member instead of one per quote, colon and escaped run.
class ho_json_out {
public:
	explicit ho_json_out(zsb *sb) : sb_(sb) {}
	~ho_json_out() { flush(); }
	ho_json_out(const ho_json_out &) = delete;
	ho_json_out &operator=(const ho_json_out &) = delete;

	void put(char c)
	{
		if (len_ == sizeof(buf_))
			flush();
		buf_[len_++] = c;
	}
	// A JSON string: quotes around the escaped text (an escape takes at most 6 bytes).
	void string(const char *text, size_t len)
	{
		put('"');
		if (len > (sizeof(buf_) - 1) / 6) {
			flush();
			ztl_json_to_zsb(sb_, text, len);
		} else {
			if (6 * len + 1 > sizeof(buf_) - len_)
				flush();
			// Plain runs are copied; libzjson escapes the rest.
			size_t i = 0;
			while (i < len) {
				size_t run = i;
				while (run < len && plain(text[run]))
					run++;
				memcpy(buf_ + len_, text + i, run - i);
				len_ += run - i;
				if (run == len)
					break;
				if (text[run] == '"' || text[run] == '\\') {
					buf_[len_++] = '\\';
					buf_[len_++] = text[run];
				} else {
					len_ += ztl_json_to_string(buf_ + len_, sizeof(buf_) - len_,
								   text + run, 1);
				}
				i = run + 1;
			}
		}
		put('"');
	}
	void flush()
	{
		if (len_ > 0)
			ZSB_bcat(sb_, buf_, static_cast<ssize_t>(len_));
		len_ = 0;
	}

private:
	static bool plain(char c) { return kPlain[static_cast<unsigned char>(c)]; }
	static constexpr std::array<bool, 256> kPlain = [] {
		std::array<bool, 256> t{};
		for (unsigned u = 0x20; u < 256; u++)
			t[u] = u != '"' && u != '\\';
		return t;
	}();

	zsb *sb_;
	size_t len_ = 0;
	char buf_[2048];
};

bool ho_same_visible(const struct headerovra *list, const struct ho_header *a,
		     const struct ho_header *b)
{
	return ho_visible(list, b) && ho_hdr_cmp_name2(a, b) == 0;
}

enum ho_json_result { HO_JSON_REFUSED = 0, HO_JSON_ADDED = 1, HO_JSON_IGNORED = -1 };

// One header from a JSON string token; anything but a string is ignored.
enum ho_json_result ho_json_add(ZRT_CTX ctx, struct headerovra *list, const ztl_json_token *value,
				const char *name, size_t name_len, bool overwrite, bool keep)
{
	if (value == nullptr || value->type != ZTL_JSON_TOKEN_STRING)
		return HO_JSON_IGNORED;
	size_t len = 0;
	const char *text = ztl_json_string_buf(value, &len, 0);
	while (len > 0 && isspace(static_cast<unsigned char>(*text))) {
		text++;
		len--;
	}
	return ho_header_set(ctx, list, name, name_len, text, len, overwrite, keep) == HO_SET_ADDED
		   ? HO_JSON_ADDED
		   : HO_JSON_REFUSED;
}

bool ho_visible_name(const struct headerovra *list, const char *name, size_t len)
{
	for (const struct ho_header *e = list->list.first; e != nullptr; e = e->next)
		if (ho_visible(list, e) && ho_hdr_cmp_name(e, name, len) == 0)
			return true;
	return false;
}

// The members of the document's top-level object; false once a header was refused.
bool ho_json_walk(ZRT_CTX ctx, struct headerovra *list, const ztl_json_object *json, bool overwrite,
		  bool keep, bool skip)
{
	const ztl_json_token *key = ztl_json_itkv_init(json, nullptr);
	const ztl_json_token *value = ztl_json_it_value(json, key);
	for (; ztl_json_itkv_valid(json, nullptr, key, value);
	     key = ztl_json_skip_token(json, key), value = ztl_json_it_value(json, key)) {
		size_t name_len = 0;
		const char *name = ztl_json_string_buf(key, &name_len, 0);
		if (name == nullptr)
			name = "";
		if (skip && ho_visible_name(list, name, name_len))
			continue;
		const bool replace = overwrite && !ho_is_from_gen(list, name, name_len);
		if (value->type == ZTL_JSON_TOKEN_STRING) {
			if (ho_json_add(ctx, list, value, name, name_len, replace, keep) ==
			    HO_JSON_REFUSED)
				return false;
			continue;
		}
		if (value->type != ZTL_JSON_TOKEN_ARRAY)
			continue;
		bool first = true;
		for (const ztl_json_token *item = ztl_json_it_init(json, value);
		     ztl_json_it_valid(json, value, item); item = ztl_json_skip_token(json, item)) {
			if (ho_json_add(ctx, list, item, name, name_len, first && replace, keep) ==
			    HO_JSON_REFUSED)
				return false;
			first = false;
		}
	}
	return true;
}

}  // namespace

ZCL_STRING zmod_as_json(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_ENUM which)
{
	struct headerovra *list = ho_from_priv(ctx, priv_task, nullptr);
	if (list == nullptr)
		return nullptr;
	uint32_t pass;
	zsb buffer;
	zsb *sb = ho_pass_begin(ctx, list, &buffer, &pass);
	if (sb == nullptr)
		return nullptr;
	ho_json_out out(sb);
	out.put('{');
	bool any = false;
	for (struct ho_header *e = list->list.first; e != nullptr; e = e->next) {
		if (!ho_visible(list, e) || e->name_len == 0)
			continue;
		if (which != zmod_enum_ALL && ho_is_from_gen(list, e->header, e->name_len))
			continue;
		if (any)
			out.put(',');
		any = true;
		const struct ho_header *shown = e;
		if (which == zmod_enum_LAST)
			for (const struct ho_header *l = e->next; l != nullptr; l = l->next)
				if (ho_same_visible(list, e, l))
					shown = l;
		out.string(shown->header, shown->name_len);
		out.put(':');
		if (which == zmod_enum_ARRAY) {
			out.put('[');
			out.string(e->value, e->value_len);
			for (const struct ho_header *l = e->next; l != nullptr; l = l->next) {
				if (!ho_same_visible(list, e, l))
					continue;
				out.put(',');
				out.string(l->value, l->value_len);
			}
			out.put(']');
		} else {
			out.string(shown->value, shown->value_len);
		}
		e->gen = pass;
	}
	out.put('}');
	out.flush();
	return ho_pass_end(ctx, sb, nullptr);
}

ZCL_VOID zmod_from_json(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_STRING json,
			ZCL_BOOL overwrite, ZCL_BOOL keep, ZCL_BOOL skip)
{
	if (overwrite && skip) {
		ZRT_fail(ctx,
			 "header.zmod_from_json: setting both overwrite and skip is an invalid "
			 "combination");
		return;
	}
	if (json == nullptr || *json == '\0')
		return;
	struct headerovra *list = ho_from_priv(ctx, priv_task, nullptr);
	if (list == nullptr)
		return;
	ztl_json_object *parsed = ztl_json_object_alloc();
	ztl_json_parse_chunk(parsed, json, strlen(json));
	ztl_json_finish(parsed);
	const enum ztl_json_object_state state = ztl_json_state(parsed);
	if (state != ZTL_JSON_OBJECT_DONE) {
		ZSLb(ctx->zsl, SLT_ZCL_Log, "JSON parsing error: %s", ztl_json_object_state(state));
	} else {
		list->gen++;
		(void)ho_json_walk(ctx, list, parsed, overwrite != 0, keep != 0, skip != 0);
	}
	ztl_json_object_free(parsed);
}
