// Common Access Token claims judged against the client request: version, network,
// URI, method and header, with the match maps that URI and header entries share.
#include <sys/socket.h>

#include <cstring>

#include "cwt.h"
#include "zeltrop/zct.h"
#include "zeltrop/zhex.h"

// match_err_nomatch means that a byte differs or the text ended first; match_err_inexact means
// that the match was used up with text left over. The suffix search in match_entry() depends on
// the difference.
const char match_err_nomatch[] = "match_err_nomatch";
const char match_err_inexact[] = "match_err_inexact";

namespace {

bool is_sentinel(const char *r)
{
	return r == match_err_nomatch || r == match_err_inexact;
}

char lower(char c)
{
	return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

void check_txt(const txt &t)
{
	ZAS_assert(t.b != nullptr && t.e != nullptr && t.b <= t.e);
}

}  // namespace

int hex_digit(txt *t)
{
	ZAS_check_nonzero(t);
	check_txt(*t);
	if (t->b == t->e)
		return -1;
	const int v = zt_hex_value(*t->b);
	if (v < 0)
		return -1;
	t->b++;
	return v;
}

void txt_trim(txt *t)
{
	ZAS_check_nonzero(t);
	check_txt(*t);
	// The cast keeps bytes above 0x7f from becoming a negative index where char is signed. A text
	// of blanks only ends up empty here, and the second loop then has nothing to do.
	while (t->b < t->e && (zct_typtab[static_cast<unsigned char>(*t->b)] & ZCT_SP))
		t->b++;
	while (t->e > t->b && (zct_typtab[static_cast<unsigned char>(t->e[-1])] & ZCT_SP))
		t->e--;
}

bool txt_next(txt *dst, const char **cursor, const char *end, const char *brk)
{
	ZAS_check_nonzero(cursor);
	ZAS_check_nonzero(*cursor);
	ZAS_check_nonzero(brk);
	const char *b = *cursor;
	if (end == nullptr)
		end = b + strlen(b);
	ZAS_assert(b <= end);
	const char *p = b;
	while (p < end && strchr(brk, *p) == nullptr)
		p++;
	if (dst != nullptr) {
		dst->b = b;
		dst->e = p;
	}
	// The break character is skipped, so cursor - 1 is its position; catu_init() uses that to end
	// the host and the parent path.
	if (p < end) {
		*cursor = p + 1;
		return true;
	}
	*cursor = end;
	return false;
}

// Walks both texts side by side until the match is used up. With CAT_MATCH_DECODE the text "a%41b"
// and the match "aA" leave "b" over, which gives NULL for a prefix and match_err_inexact when
// `exact` is set.
const char *match_from(txt text, unsigned flags, txt match, unsigned exact)
{
	check_txt(text);
	check_txt(match);
	const bool fold = (flags & CAT_MATCH_FOLD) != 0;
	while (match.b < match.e) {
		if (text.b == text.e)
			return match_err_nomatch;
		const char c = *text.b;
		const char m = *match.b;
		if (c == '%' && (flags & CAT_MATCH_DECODE)) {
			txt t = {text.b + 1, text.e};
			if (m == '%') {
				// Both encoded: the digits compare by value, so %2f equals %2F.
				txt mt = {match.b + 1, match.e};
				for (int i = 0; i < 2; i++) {
					const int a = hex_digit(&t);
					if (a < 0)
						return "Incomplete percent encoding in URI "
						       "component";
					const int b = hex_digit(&mt);
					if (b < 0)
						return "Incomplete percent encoding in CAT match";
					if (a != b)
						return match_err_nomatch;
				}
				text.b = t.b;
				match.b = mt.b;
				continue;
			}
			const int hi = hex_digit(&t);
			const int lo = hi < 0 ? -1 : hex_digit(&t);
			if (lo < 0)
				return "Incomplete percent encoding in URI component";
			// For "%2F" hi is 2 and lo is 15, so d is 0x2f, a "/".
			const char d = static_cast<char>(hi << 4 | lo);
			if (fold ? lower(d) != lower(m) : d != m)
				return match_err_nomatch;
			text.b = t.b;
			match.b++;
			continue;
		}
		if (fold ? lower(c) != lower(m) : c != m)
			return match_err_nomatch;
		text.b++;
		match.b++;
	}
	if (exact && text.b < text.e)
		return match_err_inexact;
	return nullptr;
}

namespace {

txt value_txt(const zbor_value &v)
{
	return txt{v.val.txt.ptr, v.val.txt.ptr + v.val.txt.len};
}

// Never gives NULL: the shape is checked first, one text followed by texts or nulls only, and a
// well-formed expression still ends in an error. A match map with such an entry therefore cannot
// hold.
const char *match_regex(const zbor_value &v)
{
	if (v.type != ZBOR_ARRAY)
		return "Invalid CBOR type for CAT regular expression match";
	zbor items = v.val.zbor;
	zbor_value item;
	if (ZBOR_Next(&item, &items) <= ZBOR_END)
		return "Missing regular expression for CAT match";
	if (item.type != ZBOR_TEXT)
		return "Invalid CBOR type for CAT regular expression";
	while (ZBOR_Next(&item, &items) > ZBOR_END)
		if (item.type != ZBOR_TEXT && item.type != ZBOR_NULL)
			return "Invalid CBOR type for CAT regular expression field";
	return "CAT regular expression match not supported";
}

const char *match_entry(txt text, unsigned flags, int64_t kind, const zbor_value &v)
{
	switch (kind) {
	case 0:
		if (v.type != ZBOR_TEXT)
			return "Invalid CBOR type for CAT exact match";
		return match_from(text, flags, value_txt(v), 1);
	case 1:
		if (v.type != ZBOR_TEXT)
			return "Invalid CBOR type for CAT prefix match";
		return match_from(text, flags, value_txt(v), 0);
	case 2:
		if (v.type != ZBOR_TEXT)
			return "Invalid CBOR type for CAT suffix match";
		// Tries longer and longer tails, from the empty one back to the whole text. For "b.jpg"
		// and the suffix ".jpg" the tails "", "g", "pg" and "jpg" give match_err_nomatch and
		// ".jpg" holds. Any other result ends the search: success, an error text, or
		// match_err_inexact, where the tail goes on after the match.
		for (const char *p = text.e;; p--) {
			const char *r = match_from(txt{p, text.e}, flags, value_txt(v), 1);
			if (r != match_err_nomatch)
				return r;
			// Tested after the comparison, so that the whole text is tried too and p never moves
			// in front of text.b.
			if (p == text.b)
				return match_err_nomatch;
		}
	case 3:
		if (v.type != ZBOR_TEXT)
			return "Invalid CBOR type for CAT contains match";
		for (const char *p = text.b; p < text.e; p++) {
			const char *r = match_from(txt{p, text.e}, flags, value_txt(v), 0);
			if (r != match_err_nomatch)
				return r;
		}
		return match_err_nomatch;
	case 4: return match_regex(v);
	case -1:
		return v.type == ZBOR_DATA ? "CAT SHA-256 match not supported"
					   : "Invalid CBOR type for CAT SHA-256 match";
	case -2:
		return v.type == ZBOR_DATA ? "CAT SHA-512/256 match not supported"
					   : "Invalid CBOR type for CAT SHA-256/512 match";
	default: return "Invalid CAT URI claim (catu) match";
	}
}

}  // namespace

// Entries are joined by "and" in map order, and the first that fails decides between a sentinel
// and an error text. A map with the prefix "/a" and the suffix ".js" holds for "/a/x.js" but not
// for "/a/x.css".
const char *cat_match(txt text, unsigned flags, const zbor_value *map)
{
	check_txt(text);
	ZAS_check_nonzero(map);
	ZAS_assert(map->type == ZBOR_MAP);
	zbor pairs = map->val.zbor;
	for (;;) {
		zbor_value kind, value;
		if (ZBOR_Next(&kind, &pairs) <= ZBOR_END || ZBOR_Next(&value, &pairs) <= ZBOR_END)
			return nullptr;
		if (kind.type != ZBOR_INT)
			return "Invalid CBOR type for CAT URI claim (catu) match";
		const char *r = match_entry(text, flags, kind.val.i64, value);
		if (r != nullptr)
			return r;
	}
}

// ---- claims ----

const char *cwt_claim_validate_catv(const struct cwt_params *params, const zbor_value *value)
{
	ZAS_check_obj(params, CWT_PARAMS_MAGIC);
	ZAS_check_nonzero(value);
	if (value->type != ZBOR_INT)
		return "Invalid CBOR type for CAT version claim (catv)";
	return value->val.i64 == 1 ? nullptr : "Unsupported CAT version (catv)";
}

const char *cwt_claim_validate_catm(const struct cwt_params *params, const zbor_value *value)
{
	ZAS_check_obj(params, CWT_PARAMS_MAGIC);
	ZAS_check_nonzero(value);
	ZAS_check_obj(params->req_http, HTTP_MAGIC);
	if (value->type != ZBOR_ARRAY)
		return "Invalid CBOR type for CAT Method claim (catm)";
	const txt method = params->req_http->hd[HTTP_HDR_METHOD];
	// Without a method both pointers may be null; length 0 then keeps memcmp() below from being
	// called with them.
	const size_t mlen = method.b == nullptr ? 0 : static_cast<size_t>(method.e - method.b);
	bool allowed = false;
	zbor items = value->val.zbor;
	zbor_value item;
	// The loop runs on after a match, so an element of the wrong type fails the claim wherever it
	// stands. Methods are compared byte for byte: "get" does not allow GET.
	while (ZBOR_Next(&item, &items) > ZBOR_END) {
		if (item.type != ZBOR_TEXT)
			return "Invalid CBOR type for CAT Method claim (catm) element";
		if (item.val.txt.len == mlen &&
		    (mlen == 0 || memcmp(item.val.txt.ptr, method.b, mlen) == 0))
			allowed = true;
	}
	return allowed ? nullptr : "Method not allowed by CAT Method claim (catm)";
}

namespace {

const char kCatnipElement[] = "Invalid CAT Network IP claim (catnip) element";
const char kCatnipClear[] = "CAT Network IP claim (catnip) not encrypted";

// Whether the client address lies in the prefix of `bits` bits given by `bytes` (trailing
// zero bytes left out).
bool catnip_match(const uint8_t *addr, unsigned bits, const uint8_t *bytes, size_t n)
{
	size_t i = 0;
	// Whole bytes come first. With 20 bits and the bytes 0a 01 f0, two bytes are compared here;
	// then bits is 4, the mask is 0xf0 and addr[2] must lie between 0xf0 and 0xff.
	for (; bits >= 8; bits -= 8, i++)
		if (addr[i] != (i < n ? bytes[i] : 0))
			return false;
	if (bits == 0)
		return true;
	const uint8_t mask = static_cast<uint8_t>(0xff << (8 - bits));
	return (addr[i] & mask) == (i < n ? bytes[i] : 0);
}

// One IPv4 (tag 52) or IPv6 (tag 54) element: NULL with *matched, or an error text.
const char *catnip_addr(bool *matched, const struct cwt_params *params, const zbor &content)
{
	const int fam = content.tag == 52 ? AF_INET : AF_INET6;
	const unsigned width = fam == AF_INET ? 32 : 128;
	const unsigned clear_above = fam == AF_INET ? 24 : 56;
	zbor r = content;
	zbor_value v;
	ZBOR_Next(&v, &r);
	if (v.type == ZBOR_DATA) {
		if (v.val.data.len > width / 8)
			return kCatnipElement;
		return kCatnipClear;
	}
	if (v.type != ZBOR_ARRAY)
		return kCatnipElement;
	zbor items = v.val.zbor;
	zbor_value len, bytes, extra;
	if (ZBOR_Next(&len, &items) != ZBOR_INT || ZBOR_Next(&bytes, &items) != ZBOR_DATA ||
	    ZBOR_Next(&extra, &items) != ZBOR_END)
		return kCatnipElement;
	if (len.val.i64 < 1 || len.val.i64 > width)
		return kCatnipElement;
	const unsigned bits = static_cast<unsigned>(len.val.i64);
	const size_t full = (bits + 7) / 8;
	const size_t n = bytes.val.data.len;
	const uint8_t *b = bytes.val.data.ptr;
	// Each prefix has one spelling: 20 bits take at most 3 bytes, and trailing zero bytes must be
	// left out, so 0a 00 is refused where 0a is accepted.
	if (n > full || (n > 0 && b[n - 1] == 0))
		return kCatnipElement;
	// With 20 bits the mask is 0xff >> 4, or 0x0f: the low half of the third byte must be zero.
	// catnip_match() relies on this, as it masks only the client's byte.
	if (n == full && bits % 8 != 0 && (b[n - 1] & (0xff >> (bits % 8))) != 0)
		return kCatnipElement;
	if (bits > clear_above)
		return kCatnipClear;
	*matched = fam == params->addr_fam && catnip_match(params->addr, bits, b, n);
	return nullptr;
}

}  // namespace

const char *cwt_claim_validate_catnip(const struct cwt_params *params, const zbor_value *value)
{
	ZAS_check_obj(params, CWT_PARAMS_MAGIC);
	ZAS_check_nonzero(value);
	ZAS_check_nonzero(params->addr);
	if (value->type != ZBOR_ARRAY)
		return "Invalid CBOR type for CAT Network IP claim (catnip)";
	zbor items = value->val.zbor;
	zbor_value item;
	bool any = false, matched = false;
	while (ZBOR_Next(&item, &items) > ZBOR_END) {
		any = true;
		if (item.type == ZBOR_INT) {
			// An element is at least 1, so a client without a number, whose params->asn is 0,
			// matches none.
			if (item.val.i64 < 1 || item.val.i64 > UINT32_MAX)
				return "Invalid Network IP claim (catnip) ASN";
			if (item.val.i64 == static_cast<int64_t>(params->asn))
				matched = true;
			continue;
		}
		if (item.type != ZBOR_TAG || (item.val.zbor.tag != 52 && item.val.zbor.tag != 54))
			return kCatnipElement;
		bool m = false;
		const char *err = catnip_addr(&m, params, item.val.zbor);
		if (err != nullptr)
			return err;
		// A match does not end the loop, so a malformed or too precise element after it still
		// fails the claim.
		matched = matched || m;
	}
	if (!any)
		return "Empty CAT Network IP claim (catnip)";
	return matched ? nullptr : "Could not match Network IP claim (catnip)";
}

namespace {

// The values are the keys of the catu map: a key is range-checked and then used as index into the
// parts and kCatuFlags. Reordering them would change which component a token restricts.
enum catu_part {
	CATU_SCHEME,
	CATU_HOST,
	CATU_PORT,
	CATU_PATH,
	CATU_QUERY,
	CATU_PARENT,
	CATU_FILE,
	CATU_STEM,
	CATU_EXT,
	CATU__MAX
};

// In the order of catu_part: scheme and host ignore case, the port is compared as it stands, and
// the rest have the escapes in the request's text decoded while case still counts.
const unsigned kCatuFlags[CATU__MAX] = {
    CAT_MATCH_FOLD,   CAT_MATCH_FOLD,   0,
    CAT_MATCH_DECODE, CAT_MATCH_DECODE, CAT_MATCH_DECODE,
    CAT_MATCH_DECODE, CAT_MATCH_DECODE, CAT_MATCH_DECODE,
};

// The request URI split into the components a catu claim names.
struct catu {
	txt part[CATU__MAX];
};

void catu_init(struct catu *cu, const struct http *hp)
{
	static const char https[] = "https";
	cu->part[CATU_SCHEME] = txt{https, https + 5};
	const char *host;
	if (!http_GetHdr(hp, H_Host, &host))
		host = "";
	const char *end = host + strlen(host);
	const char *cursor = host;
	if (*host == '[') {
		// An IPv6 literal holds colons of its own: the port's colon is the first one
		// after "]". Whatever stands between the two stays the host's, so that no byte
		// of the header escapes both components.
		const char *close =
		    static_cast<const char *>(memchr(host, ']', static_cast<size_t>(end - host)));
		cursor = close == nullptr ? end : close + 1;
		if (txt_next(nullptr, &cursor, end, ":")) {
			cu->part[CATU_HOST] = txt{host, cursor - 1};
			cu->part[CATU_PORT] = txt{cursor, end};
		} else {
			cu->part[CATU_HOST] = txt{host, end};
			cu->part[CATU_PORT] = txt{end, end};
		}
	} else if (txt_next(&cu->part[CATU_HOST], &cursor, end, ":")) {
		cu->part[CATU_PORT] = txt{cursor, end};
	} else {
		cu->part[CATU_PORT] = txt{end, end};
	}
	txt &port = cu->part[CATU_PORT];
	// The default port of https reads as no port: the hosts "a" and "a:443" both give an empty
	// port, while "a:8443" gives "8443".
	if (port.e - port.b == 3 && memcmp(port.b, "443", 3) == 0)
		port.e = port.b;

	const txt url = hp->hd[HTTP_HDR_URL];
	const char *ub = url.b == nullptr ? "" : url.b;
	const char *ue = url.b == nullptr ? ub : url.e;
	cursor = ub;
	if (txt_next(&cu->part[CATU_PATH], &cursor, ue, "?"))
		cu->part[CATU_QUERY] = txt{cursor, ue};
	else
		cu->part[CATU_QUERY] = txt{ue, ue};
	const txt path = cu->part[CATU_PATH];
	// parent ends before the "/" that precedes file; without any "/" it is empty.
	const char *file_b = path.b, *parent_e = path.b;
	// For "/a/b.tar.gz" the last turn leaves the parent "/a" and the file "b.tar.gz". Below, only
	// the last dot splits the file, into the stem "b.tar" and the ext ".gz", which keeps its dot.
	cursor = path.b;
	txt piece;
	while (txt_next(&piece, &cursor, path.e, "/")) {
		parent_e = cursor - 1;
		file_b = cursor;
	}
	cu->part[CATU_PARENT] = txt{path.b, parent_e};
	cu->part[CATU_FILE] = txt{file_b, path.e};
	const char *dot = nullptr;
	for (const char *p = file_b; p < path.e; p++)
		if (*p == '.')
			dot = p;
	cu->part[CATU_STEM] = txt{file_b, dot == nullptr ? path.e : dot};
	cu->part[CATU_EXT] = txt{dot == nullptr ? path.e : dot, path.e};
}

// Whether the percent-decoded path holds a "." or ".." segment: an origin that resolves
// dot-segments would serve another path than the one the claim matched.
bool path_has_dot_segment(txt path)
{
	size_t len = 0;
	bool dots_only = true;  // of the segment so far
	for (const char *p = path.b;;) {
		const bool end = p == path.e;
		char c = '/';
		if (!end && *p == '%') {
			txt t = {p + 1, path.e};
			const int hi = hex_digit(&t);
			const int lo = hi < 0 ? -1 : hex_digit(&t);
			c = lo < 0 ? '%' : static_cast<char>(hi << 4 | lo);
			p = lo < 0 ? p + 1 : t.b;
		} else if (!end) {
			c = *p++;
		}
		if (c != '/') {
			len++;
			dots_only = dots_only && c == '.';
			continue;
		}
		// The length matters too: an empty segment, as in "//", has dots_only true with len 0, and
		// "..." has len 3, and neither counts.
		if (dots_only && (len == 1 || len == 2))
			return true;
		if (end)
			return false;
		len = 0;
		dots_only = true;
	}
}

// Header names compare without regard to case.
bool same_name(txt name, const zbor_value &key)
{
	if (static_cast<size_t>(name.e - name.b) != key.val.txt.len)
		return false;
	for (size_t i = 0; i < key.val.txt.len; i++)
		if (lower(name.b[i]) != lower(key.val.txt.ptr[i]))
			return false;
	return true;
}

}  // namespace

const char *cwt_claim_validate_catu(const struct cwt_params *params, const zbor_value *value)
{
	ZAS_check_obj(params, CWT_PARAMS_MAGIC);
	ZAS_check_nonzero(value);
	ZAS_check_obj(params->req_http, HTTP_MAGIC);
	if (value->type != ZBOR_MAP)
		return "Invalid CBOR type for CAT URI claim (catu)";
	struct catu cu;
	catu_init(&cu, params->req_http);
	int dot_segment = -1;  // not looked at yet
	zbor pairs = value->val.zbor;
	for (;;) {
		zbor_value key, match;
		if (ZBOR_Next(&key, &pairs) <= ZBOR_END || ZBOR_Next(&match, &pairs) <= ZBOR_END)
			return nullptr;
		if (key.type != ZBOR_INT)
			return "Invalid CBOR type for CAT URI claim (catu) key";
		if (match.type != ZBOR_MAP)
			return "Invalid CBOR type for CAT URI claim (catu) match";
		if (key.val.i64 < 0 || key.val.i64 >= CATU__MAX)
			return "Invalid CAT URI claim (catu) key";
		const int part = static_cast<int>(key.val.i64);
		// These are the components cut from the path; a claim on scheme, host, port or query alone
		// is judged without the dot-segment test.
		if (part == CATU_PATH || part >= CATU_PARENT) {
			if (dot_segment < 0)
				dot_segment = path_has_dot_segment(cu.part[CATU_PATH]);
			if (dot_segment)
				return "Could not match CAT URI claim (catu)";
		}
		const char *r = cat_match(cu.part[part], kCatuFlags[part], &match);
		if (is_sentinel(r))
			return "Could not match CAT URI claim (catu)";
		if (r != nullptr)
			return r;
	}
}

// Each name in the claim needs at least one header line that holds, so an absent header fails. Of
// several lines with the same name one is enough: with the values "1" and "2", an exact match for
// "2" holds on the second.
const char *cwt_claim_validate_cath(const struct cwt_params *params, const zbor_value *value)
{
	ZAS_check_obj(params, CWT_PARAMS_MAGIC);
	ZAS_check_nonzero(value);
	const struct http *hp = params->req_http;
	ZAS_check_obj(hp, HTTP_MAGIC);
	if (value->type != ZBOR_MAP)
		return "Invalid CBOR type for CAT Header claim (cath)";
	zbor pairs = value->val.zbor;
	for (;;) {
		zbor_value name, match;
		if (ZBOR_Next(&name, &pairs) <= ZBOR_END || ZBOR_Next(&match, &pairs) <= ZBOR_END)
			return nullptr;
		if (name.type != ZBOR_TEXT)
			return "Invalid CBOR type for CAT Header claim (cath) key";
		if (match.type != ZBOR_MAP)
			return "Invalid CBOR type for CAT Header claim (cath) match";
		bool held = false;
		for (unsigned u = HTTP_HDR_FIRST; u < hp->nhd && !held; u++) {
			const txt line = hp->hd[u];
			const char *colon = static_cast<const char *>(
			    memchr(line.b, ':', static_cast<size_t>(line.e - line.b)));
			ZAS_check_nonzero(colon);
			if (!same_name(txt{line.b, colon}, name))
				continue;
			txt v = {colon + 1, line.e};
			txt_trim(&v);
			const char *r = cat_match(v, 0, &match);
			// A mismatch rules out this line only and the search moves on, while an error text,
			// such as that of an unsupported match kind, fails the claim at once.
			if (is_sentinel(r))
				continue;
			if (r != nullptr)
				return r;
			held = true;
		}
		if (!held)
			return "Could not match CAT Header claim (cath)";
	}
}
