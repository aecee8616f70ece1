/*
 * The canonical request of signature version 4, streamed into one SHA-256 digest and
 * never assembled: method, URI, sorted query, the signed headers, their list and the
 * payload digest. Only the normalised URI and query take workspace, dropped again by
 * resetting to the record's mark.
 */
#include <math.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include "s3_int.h"
#include "zeltrop/zas.h"
#include "zeltrop/zct.h"
#include "zeltrop/zhex.h"

namespace {

bool is_blank(char c)
{
	return (zct_typtab[static_cast<unsigned char>(c)] & ZCT_SP) != 0;
}

constexpr bool unreserved_char(int c)
{
	return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
	       c == '_' || c == '-' || c == '~' || c == '.';
}

/* Looked up rather than tested: every byte of a URL passes through here. */
struct unreserved_table {
	bool is[256];
	constexpr unreserved_table() : is()
	{
		for (int c = 0; c < 256; c++)
			is[c] = unreserved_char(c);
	}
};
constexpr unreserved_table kUnreserved;

bool is_unreserved(int c)
{
	return kUnreserved.is[c & 0xFF];
}

const char kUpperHex[] = "0123456789ABCDEF";

/* Written as itself when it stands literally in the text. */
bool is_kept_literal(char c, char accept)
{
	return c != '%' && c != '+' &&
	       (c == accept || is_unreserved(static_cast<unsigned char>(c)));
}

/* One segment re-encoded byte by byte; -1 on a bad escape. */
int encode_segment(zsb *out, const char *p, const char *end, char accept)
{
	while (p < end) {
		/* A run of bytes that stay as they are goes out in one piece. */
		const char *run = p;
		while (p < end && is_kept_literal(*p, accept))
			p++;
		if (p > run)
			ZSB_bcat(out, run, p - run);
		if (p == end)
			break;
		const bool escaped = *p == '%';
		const bool literal = !escaped && *p != '+';
		const int c = pct_decode(&p, end);
		if (c < 0)
			return -1;
		if ((literal && c == accept) || is_unreserved(c)) {
			ZSB_putc(out, c);
		} else {
			ZSB_putc(out, '%');
			ZSB_putc(out, kUpperHex[(c >> 4) & 0xF]);
			ZSB_putc(out, kUpperHex[c & 0xF]);
		}
	}
	return 0;
}

/* The session token never reaches a debug record. */
const char kHiddenToken[] = "<token>";
const char kSecurityTokenHeader[] = "x-amz-security-token";
const char kTokenParam[] = "X-Amz-Security-Token";

/* One digest of the canonical form; in test mode it also collects what it hashes. */
struct creq_hash_ctx {
	zsha256_ctx sha;
	const char *name;
	zsb *dbg;
};

void hc_init(creq_hash_ctx *hc, const char *name)
{
	ZSHA256_Init(&hc->sha);
	hc->name = name;
	hc->dbg = nullptr;
	if (s3_test_mode()) {
		hc->dbg = ZSB_new(nullptr, nullptr, 0, ZSB_GROWABLE);
		ZAS_check_nonzero(hc->dbg);
	}
}

void hc_feed(creq_hash_ctx *hc, const void *p, size_t len)
{
	ZSHA256_Update(&hc->sha, p, len);
	if (hc->dbg != nullptr)
		ZSB_bcat(hc->dbg, p, static_cast<ssize_t>(len));
}

void hc_feed_str(creq_hash_ctx *hc, const char *s)
{
	hc_feed(hc, s, strlen(s));
}

/* Hashed as it is, shown as "<token>". */
void hc_feed_hidden(creq_hash_ctx *hc, const void *p, size_t len)
{
	ZSHA256_Update(&hc->sha, p, len);
	if (hc->dbg != nullptr)
		ZSB_cat(hc->dbg, kHiddenToken);
}

void hc_abandon(creq_hash_ctx *hc)
{
	if (hc->dbg != nullptr)
		ZSB_destroy(&hc->dbg);
}

void hc_final(creq_hash_ctx *hc, ZRT_CTX ctx, char *hex)
{
	unsigned char digest[ZSHA256_LEN];
	ZSHA256_Final(digest, &hc->sha);
	s3_hmac_hex(hex, digest, sizeof digest);
	if (hc->dbg == nullptr)
		return;
	if (ZSB_finish(hc->dbg) == 0 && ctx != nullptr)
		ZSLb(ctx->zsl, SLT_Debug, "creq_hash: %s <<EOF\n%s\nEOF", hc->name,
		     ZSB_data(hc->dbg));
	ZSB_destroy(&hc->dbg);
}

/* The text `rewrite` writes, kept on the task workspace; NULL or an error text. */
template <class Rewrite>
const char *rewrite_on_ws(txt *out, struct ws *ws, Rewrite rewrite)
{
	zsb buf;
	if (WS_ZSB_new(&buf, ws) == nullptr)
		return "Out of workspace";
	if (rewrite(&buf) != 0) {
		WS_Release(ws, 0);
		return "Invalid URL encoding";
	}
	size_t len = 0;
	char *text = WS_ZSB_finish(&buf, ws, &len);
	if (text == nullptr)
		return "Out of workspace";
	out->b = text;
	out->e = text + len;
	return nullptr;
}

const char *normalise_on_ws(struct ws *ws, const char *b, const char *e, char sep, char accept,
			    bool keep_empty, txt *out)
{
	return rewrite_on_ws(
	    out, ws, [&](zsb *buf) { return s3_url_encode(buf, b, e, sep, accept, keep_empty); });
}

/* Bytes over the shorter length, then the shorter first. */
int cmp_bytes(const char *a, size_t alen, const char *b, size_t blen)
{
	const int r = memcmp(a, b, alen < blen ? alen : blen);
	if (r != 0)
		return r;
	return alen < blen ? -1 : (alen > blen ? 1 : 0);
}

/* Query parameters order by name, then by value, as S3 orders them. */
int cmp_param(const char *a, size_t alen, const char *b, size_t blen)
{
	const char *aeq = static_cast<const char *>(memchr(a, '=', alen));
	const char *beq = static_cast<const char *>(memchr(b, '=', blen));
	const size_t an = aeq ? static_cast<size_t>(aeq - a) : alen;
	const size_t bn = beq ? static_cast<size_t>(beq - b) : blen;
	const int r = cmp_bytes(a, an, b, bn);
	if (r != 0)
		return r;
	const char *av = aeq ? aeq + 1 : a + alen;
	const char *bv = beq ? beq + 1 : b + blen;
	return cmp_bytes(av, static_cast<size_t>(a + alen - av), bv,
			 static_cast<size_t>(b + blen - bv));
}

bool name_is(const char *p, size_t len, const char *name)
{
	const size_t n = strlen(name);
	return len >= n && strncasecmp(p, name, n) == 0;
}

const char *hash_query(creq_hash_ctx *hc, struct s3_creq *creq, const char *b, const char *e)
{
	txt norm;
	const char *err = normalise_on_ws(creq->ws, b, e, '&', '=', false, &norm);
	if (err != nullptr)
		return err;
	const unsigned cap = WS_ReserveAll(creq->ws);
	if (cap == 0) {
		WS_Release(creq->ws, 0);
		return "Out of workspace";
	}
	char *buf = static_cast<char *>(WS_Front(creq->ws));
	size_t used = 0;
	/* Where the last placed parameter starts: clients mostly send their parameters in
	 * order, and one not below the last one goes to the end without a walk. */
	size_t last = 0;
	const char *pos = norm.b;
	int more;
	do {
		txt p;
		more = txt_next(&p, &pos, norm.e, "&");
		const size_t plen = static_cast<size_t>(p.e - p.b);
		if (plen == 0)
			continue;
		if (*p.b == '=') {
			WS_Release(creq->ws, 0);
			return "Malformed query parameter";
		}
		const bool has_eq = memchr(p.b, '=', plen) != nullptr;
		const size_t room = plen + (used > 0 ? 1 : 0) + (has_eq ? 0 : 1);
		if (used + room + 1 > cap) {
			WS_Release(creq->ws, 0);
			return "Out of workspace";
		}
		if (name_is(p.b, plen, "x-amz-signature="))
			continue;
		/* The first placed parameter greater than this one. */
		size_t at = 0;
		if (used > 0 && cmp_param(p.b, plen, buf + last, used - last) >= 0)
			at = used;
		while (at < used) {
			const char *amp =
			    static_cast<const char *>(memchr(buf + at, '&', used - at));
			const size_t seg = amp ? static_cast<size_t>(amp - (buf + at)) : used - at;
			if (cmp_param(p.b, plen, buf + at, seg) < 0)
				break;
			at += seg + 1;
		}
		const size_t ins = plen + (has_eq ? 0 : 1);
		if (at >= used) {
			/* At the end. */
			if (used > 0)
				buf[used++] = '&';
			last = used;
			memcpy(buf + used, p.b, plen);
			if (!has_eq)
				buf[used + plen] = '=';
			used += ins;
		} else {
			memmove(buf + at + ins + 1, buf + at, used - at);
			memcpy(buf + at, p.b, plen);
			if (!has_eq)
				buf[at + plen] = '=';
			buf[at + ins] = '&';
			used += ins + 1;
			last += ins + 1;
		}
	} while (more);
	/* Hashed parameter by parameter, so a debug record can hide the session token. */
	size_t at = 0;
	while (at < used) {
		const char *amp = static_cast<const char *>(memchr(buf + at, '&', used - at));
		const size_t seg = amp ? static_cast<size_t>(amp - (buf + at)) : used - at;
		if (at > 0)
			hc_feed(hc, "&", 1);
		const size_t tn = sizeof kTokenParam - 1;
		if (seg > tn && buf[at + tn] == '=' &&
		    strncasecmp(buf + at, kTokenParam, tn) == 0) {
			hc_feed(hc, buf + at, tn + 1);
			hc_feed_hidden(hc, buf + at + tn + 1, seg - tn - 1);
		} else {
			hc_feed(hc, buf + at, seg);
		}
		at += seg + 1;
	}
	hc_feed(hc, "\n", 1);
	WS_Release(creq->ws, 0);
	WS_Reset(creq->ws, creq->ws_snap);
	return nullptr;
}

/* False only for two ASCII bytes that differ beyond their letter case. */
bool may_match_caseless(char a, char b)
{
	const auto x = static_cast<unsigned char>(a), y = static_cast<unsigned char>(b);
	return (x | 0x20) == (y | 0x20) || x >= 0x80 || y >= 0x80;
}

/* The value's words joined by one blank, without blanks around them. A hidden value is
 * hashed in the same form and shown as "<token>". */
void hash_value(creq_hash_ctx *hc, const char *p, const char *end, bool hidden)
{
	while (p < end && is_blank(*p))
		p++;
	while (end > p && is_blank(end[-1]))
		end--;
	if (hidden && hc->dbg != nullptr)
		ZSB_cat(hc->dbg, kHiddenToken);
	auto feed = [hc, hidden](const char *b, size_t len) {
		if (hidden)
			ZSHA256_Update(&hc->sha, b, len);
		else
			hc_feed(hc, b, len);
	};
	/* Words already joined by a single space go to the digest as one piece. */
	const char *run = p;
	while (p < end) {
		while (p < end && !is_blank(*p))
			p++;
		if (p < end && *p == ' ' && !is_blank(p[1])) {
			p++;
			continue;
		}
		feed(run, static_cast<size_t>(p - run));
		while (p < end && is_blank(*p))
			p++;
		if (p < end)
			feed(" ", 1);
		run = p;
	}
}

/* One line per listed name: its values in the head's order, joined by ",". */
void hash_headers(creq_hash_ctx *hc, const struct s3_creq *creq)
{
	const struct http *hp = creq->hp;
	const char *pos = creq->auth.hdrs.b;
	int more;
	do {
		txt name;
		more = txt_next(&name, &pos, creq->auth.hdrs.e, ";");
		const size_t nlen = static_cast<size_t>(name.e - name.b);
		if (nlen == 0)
			continue;
		const bool hidden = nlen == sizeof kSecurityTokenHeader - 1 &&
				    strncasecmp(name.b, kSecurityTokenHeader, nlen) == 0;
		bool seen = false;
		for (unsigned u = HTTP_HDR_FIRST; u < hp->nhd; u++) {
			const txt &line = hp->hd[u];
			/* The name's last letter rules out most lines before the whole compare. */
			if (line.b == nullptr || static_cast<size_t>(line.e - line.b) <= nlen ||
			    line.b[nlen] != ':' ||
			    !may_match_caseless(line.b[nlen - 1], name.e[-1]) ||
			    strncasecmp(line.b, name.b, nlen) != 0)
				continue;
			if (!seen) {
				hc_feed(hc, name.b, nlen);
				hc_feed(hc, ":", 1);
			} else {
				hc_feed(hc, ",", 1);
			}
			seen = true;
			hash_value(hc, line.b + nlen + 1, line.e, hidden);
		}
		if (seen)
			hc_feed(hc, "\n", 1);
	} while (more);
}

struct body_hash_state {
	creq_hash_ctx hc;
};

int body_obj_cb(void *priv, unsigned flush, const void *ptr, ssize_t len)
{
	(void)flush;
	if (len > 0)
		hc_feed(&static_cast<body_hash_state *>(priv)->hc, ptr, static_cast<size_t>(len));
	return 0;
}

int body_req_cb(void *priv, unsigned flush, unsigned last, const void *ptr, ssize_t len)
{
	(void)last;
	return body_obj_cb(priv, flush, ptr, len);
}

}  // namespace

int txt_next(txt *dst, const char **pos, const char *end, const char *brk)
{
	ZAS_check_nonzero(pos);
	ZAS_check_nonzero(*pos);
	const char *p = *pos;
	if (end == nullptr)
		end = p + strlen(p);
	while (p < end && is_blank(*p))
		p++;
	const char *q = p;
	if (brk[0] != '\0' && brk[1] == '\0') {
		/* One break character, the common case: searched in one sweep. */
		const void *hit = memchr(p, brk[0], static_cast<size_t>(end - p));
		q = hit != nullptr ? static_cast<const char *>(hit) : end;
	} else {
		while (q < end && (*q == '\0' || strchr(brk, *q) == nullptr))
			q++;
	}
	const int found = q < end;
	const char *te = q;
	while (te > p && is_blank(te[-1]))
		te--;
	if (dst != nullptr) {
		dst->b = p;
		dst->e = te;
	}
	*pos = found ? q + 1 : end;
	return found;
}

int pct_decode(const char **p, const char *end)
{
	const char c = *(*p)++;
	if (c == '+')
		return ' ';
	if (c != '%')
		return static_cast<unsigned char>(c);
	if (end - *p < 2)
		return -1;
	const int byte = zt_hex_pair(*p);
	if (byte < 0)
		return -1;
	*p += 2;
	return byte;
}

int s3_url_encode(zsb *out, const char *b, const char *e, char sep, char accept, bool keep_empty)
{
	ZAS_assert(sep != 0 && accept != 0);
	if (keep_empty) {
		const char *p = b;
		while (p < e) {
			const char *s =
			    static_cast<const char *>(memchr(p, sep, static_cast<size_t>(e - p)));
			const char *segend = s ? s : e;
			if (encode_segment(out, p, segend, accept) != 0)
				return -1;
			if (s == nullptr)
				break;
			ZSB_putc(out, sep);
			p = s + 1;
		}
		return 0;
	}
	int state = (b < e && *b == sep) ? 1 : 0;
	const char brk[2] = {sep, '\0'};
	const char *pos = b;
	int more;
	do {
		txt seg;
		more = txt_next(&seg, &pos, e, brk);
		if (seg.e == seg.b)
			continue;
		if (state != 0)
			ZSB_putc(out, sep);
		if (encode_segment(out, seg.b, seg.e, accept) != 0)
			return -1;
		state = 2;
	} while (more);
	if (state == 1)
		ZSB_putc(out, sep);
	return 0;
}

int s3_url_decode(zsb *out, const char *b, const char *e)
{
	const char *p = b;
	while (p < e) {
		if (*p != '%') {
			const char *pct =
			    static_cast<const char *>(memchr(p, '%', static_cast<size_t>(e - p)));
			const char *run_end = pct != nullptr ? pct : e;
			ZSB_bcat(out, p, run_end - p);
			p = run_end;
			continue;
		}
		const int c = pct_decode(&p, e);
		if (c < 0)
			return -1;
		if (c == '%')
			ZSB_cat(out, "%25");
		else
			ZSB_putc(out, c);
	}
	return 0;
}

const char *creq_presigned_decode(txt *out, struct ws *ws, const char *b, const char *e)
{
	return rewrite_on_ws(out, ws, [&](zsb *buf) { return s3_url_decode(buf, b, e); });
}

bool s3_hmac_ishex(const char *p, size_t len)
{
	for (size_t i = 0; i < len; i++)
		if (zt_hex_value(p[i]) < 0)
			return false;
	return true;
}

void s3_hmac_hex(char *hex, const unsigned char *bin, size_t len)
{
	static const char digits[] = "0123456789abcdef";
	for (size_t i = 0; i < len; i++) {
		hex[2 * i] = digits[bin[i] >> 4];
		hex[2 * i + 1] = digits[bin[i] & 0xF];
	}
}

double s3_parse_date(const char *b, const char *e)
{
	char text[32];
	const size_t len = static_cast<size_t>(e - b);
	if (len == 0 || len >= sizeof text)
		return NAN;
	memcpy(text, b, len);
	text[len] = '\0';
	struct tm tm;
	memset(&tm, 0, sizeof tm);
	const char *rest = strptime(text, "%Y%m%dT%H%M%SZ", &tm);
	if (rest == nullptr || *rest != '\0')
		return NAN;
	return static_cast<double>(timegm(&tm));
}

const char *s3_creq_hash_body(struct worker *wrk, char *hex, struct s3_creq *creq)
{
	ZAS_check_obj(creq, S3_CREQ_MAGIC);
	ZAS_assert(creq->body != S3_BODY_UNSIGNED);
	if (creq->body == S3_BODY_NONE) {
		memcpy(hex, S3_EMPTY_SHA256, S3_HEX_LEN);
		return nullptr;
	}
	body_hash_state st;
	hc_init(&st.hc, "body");
	bool failed;
	if (creq->body == S3_BODY_OBJECT)
		failed = ObjIterate(wrk, creq->body_oc, &st, body_obj_cb, 0) != 0;
	else
		failed = ZRB_Iterate(creq->body_req, body_req_cb, &st) < 0;
	if (failed) {
		hc_abandon(&st.hc);
		return "Could not hash request body";
	}
	hc_final(&st.hc, creq->ctx, hex);
	return nullptr;
}

const char *s3_creq_hash(struct worker *wrk, char *hex, struct s3_creq *creq)
{
	ZAS_check_obj(creq, S3_CREQ_MAGIC);
	ZAS_assert(creq->ws_snap_set);
	const struct http *hp = creq->hp;
	const char *method = http_GetMethod(hp);
	ZAS_check_nonzero(method);
	creq_hash_ctx hc;
	hc_init(&hc, "creq");
	hc_feed_str(&hc, method);
	hc_feed(&hc, "\n", 1);

	const txt url = hp->hd[HTTP_HDR_URL];
	const char *ub = url.b != nullptr ? url.b : "";
	const char *ue = url.b != nullptr ? url.e : ub;
	const char *pos = ub;
	txt path;
	const int has_query = txt_next(&path, &pos, ue, "?");
	/* An S3 key keeps its runs of "/" and its trailing "/". */
	txt norm;
	const char *err = normalise_on_ws(creq->ws, path.b, path.e, '/', '/', true, &norm);
	if (err != nullptr) {
		hc_abandon(&hc);
		return err;
	}
	hc_feed(&hc, norm.b, static_cast<size_t>(norm.e - norm.b));
	WS_Reset(creq->ws, creq->ws_snap);
	if (!has_query) {
		hc_feed(&hc, "\n\n", 2);
	} else {
		hc_feed(&hc, "\n", 1);
		err = hash_query(&hc, creq, pos, ue);
		if (err != nullptr) {
			hc_abandon(&hc);
			return err;
		}
	}
	hash_headers(&hc, creq);
	hc_feed(&hc, "\n", 1);
	hc_feed(&hc, creq->auth.hdrs.b, static_cast<size_t>(creq->auth.hdrs.e - creq->auth.hdrs.b));
	hc_feed(&hc, "\n", 1);

	const char *sha = nullptr;
	if (http_GetHdr(hp, H_X_Amz_Content_SHA256, &sha)) {
		const size_t len = strlen(sha);
		hc_feed(&hc, sha, len);
		if (len == sizeof S3_UNSIGNED_PAYLOAD - 1) {
			err = strcmp(sha, S3_UNSIGNED_PAYLOAD) == 0
				  ? nullptr
				  : "Malformed x-amz-content-sha256 header";
		} else if (len == sizeof S3_STREAMING_PAYLOAD - 1 &&
			   strcmp(sha, S3_STREAMING_PAYLOAD) == 0) {
			err = "Unsupported chunked payload";
		} else if (len != S3_HEX_LEN || !s3_hmac_ishex(sha, len)) {
			err = "Malformed x-amz-content-sha256 header";
		}
		if (err != nullptr) {
			hc_abandon(&hc);
			return err;
		}
	} else if (creq->body == S3_BODY_UNSIGNED) {
		hc_feed_str(&hc, S3_UNSIGNED_PAYLOAD);
	} else {
		char body_hex[S3_HEX_LEN];
		err = s3_creq_hash_body(wrk, body_hex, creq);
		if (err != nullptr) {
			hc_abandon(&hc);
			return err;
		}
		hc_feed(&hc, body_hex, S3_HEX_LEN);
	}
	hc_final(&hc, creq->ctx, hex);
	return nullptr;
}
