// String buffer members that the host carries beside the tools' set.
#include <string.h>

#include "zeltrop/zas.h"
#include "zeltrop/zsb.h"

namespace {

const char kHex[] = "0123456789abcdef";

// The escape of one byte, or NULL when it is written as it is.
const char *zsb_escape(unsigned char c, int how, char scratch[8])
{
	switch (c) {
	case '"': return (how & ZSB_QUOTE_UNSAFE) ? nullptr : "\\\"";
	case '\\': return "\\\\";
	case '\n': return "\\n";
	case '\r': return "\\r";
	case '\t': return "\\t";
	default: break;
	}
	if (how & ZSB_QUOTE_JSON) {
		if (c == '\b')
			return "\\b";
		if (c == '\f')
			return "\\f";
		if (c < 0x20 || c == 0x7f) {
			memcpy(scratch, "\\u00", 4);
			scratch[4] = kHex[c >> 4];
			scratch[5] = kHex[c & 0xf];
			scratch[6] = '\0';
			return scratch;
		}
		return nullptr;  // UTF-8 passes through
	}
	if (c < 0x20 || c >= 0x7f) {
		scratch[0] = '\\';
		scratch[1] = (char)('0' + ((c >> 6) & 7));
		scratch[2] = (char)('0' + ((c >> 3) & 7));
		scratch[3] = (char)('0' + (c & 7));
		scratch[4] = '\0';
		return scratch;
	}
	return nullptr;
}

}  // namespace

int ZSB_error(const zsb *s)
{
	ZAS_check_obj(s, ZSB_MAGIC);
	return s->s_error;
}

void ZSB_quote(zsb *s, const void *v, int len, int how)
{
	const unsigned char *p = static_cast<const unsigned char *>(v);
	const unsigned char *end;
	char scratch[8];
	int quoted = !(how & ZSB_QUOTE_UNSAFE);

	ZAS_check_obj(s, ZSB_MAGIC);
	if (v == nullptr)
		ZAS_Fail(__func__, ZAS_FILE, __LINE__, "(v) != 0", ZAS_ASSERT);
	if (len < 0)
		len = (int)strlen(static_cast<const char *>(v));
	end = p + len;

	if (how & ZSB_QUOTE_HEX) {
		(void)ZSB_cat(s, "0x");
		for (; p < end; p++) {
			(void)ZSB_putc(s, kHex[*p >> 4]);
			(void)ZSB_putc(s, kHex[*p & 0xf]);
		}
		return;
	}
	if (quoted)
		(void)ZSB_putc(s, '"');
	for (; p < end; p++) {
		const char *esc = zsb_escape(*p, how, scratch);
		if (esc == nullptr)
			(void)ZSB_putc(s, *p);
		else
			(void)ZSB_cat(s, esc);
		// Without NONL a quoted text keeps its line structure: each line break
		// closes the quote and opens it again on the next line. Not in JSON, where
		// two strings side by side are no value at all.
		if (*p == '\n' && quoted && !(how & (ZSB_QUOTE_NONL | ZSB_QUOTE_JSON)) &&
		    p + 1 < end)
			(void)ZSB_cat(s, "\"\n\"");
	}
	if (quoted)
		(void)ZSB_putc(s, '"');
}
