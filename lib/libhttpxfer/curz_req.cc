// Request handles: memory owned by the request, request headers, and the parser of the
// response header lines libcurl delivers.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <bit>

#include "host/params.h"
#include "httpxfer/curz.h"
#include "httpxfer_int.h"
#include "zeltrop/zas.h"
#include "zeltrop/zct.h"

namespace {

// "http.100" and its NUL.
constexpr size_t kLabelRoom = 9;

bool IsWs(char c)
{
	return (zct_typtab[static_cast<unsigned char>(c)] & ZCT_SP) != 0;
}

bool IsToken(char c)
{
	return (zct_typtab[static_cast<unsigned char>(c)] & ZCT_TOKEN) != 0;
}

// A control character other than tab: what ends a value.
bool EndsValue(char c)
{
	return c != '\t' && (zct_typtab[static_cast<unsigned char>(c)] & ZCT_CTL) != 0;
}

bool IsDigit(char c)
{
	return c >= '0' && c <= '9';
}

// CR LF or LF starts at p (a lone CR is no line end).
bool LineEndAt(const char *p, const char *e)
{
	return p < e && (*p == '\n' || (*p == '\r' && p + 1 < e && p[1] == '\n'));
}

// A line end at p that is the last thing in the data.
bool LineEndCloses(const char *p, const char *e)
{
	return (e - p == 1 && *p == '\n') || (e - p == 2 && p[0] == '\r' && p[1] == '\n');
}

void CheckReq(const curz_req *req)
{
	ZAS_check_obj(req, CURZ_REQ_MAGIC);
}

const char *SkipWs(const char *p, const char *e)
{
	while (p < e && IsWs(*p))
		p++;
	return p;
}

// The end of a value starting at p: its first control character other than tab, which
// must begin a line end; NULL otherwise.
const char *ValueEnd(const char *p, const char *e)
{
	while (p < e && !EndsValue(*p))
		p++;
	return LineEndAt(p, e) ? p : nullptr;
}

const char *TrimWs(const char *b, const char *e)
{
	while (e > b && IsWs(e[-1]))
		e--;
	return e;
}

char *Copy(curz_req *req, const char *b, size_t n)
{
	auto *s = static_cast<char *>(curz_req_alloc(req, n + 1));
	if (n > 0)
		memcpy(s, b, n);
	s[n] = '\0';
	return s;
}

// The room a response value of `len` bytes is kept in. A folded value grows in place
// within it, so a server sending many continuation lines costs memory in proportion to
// what it sent rather than a new copy of the whole value per line.
size_t ValueRoom(size_t len)
{
	return std::bit_ceil(len + 1);
}

char *CopyValue(curz_req *req, const char *b, size_t n)
{
	auto *s = static_cast<char *>(curz_req_alloc(req, ValueRoom(n)));
	if (n > 0)
		memcpy(s, b, n);
	s[n] = '\0';
	return s;
}

// Every white-space byte becomes one space: a value never carries a tab onward.
void SpacesOnly(char *s)
{
	for (; *s != '\0'; s++)
		if (IsWs(*s))
			*s = ' ';
}

char *Printf(curz_req *req, const char *fmt, ...) ZT_PRINTF(2, 3);
char *Printf(curz_req *req, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(nullptr, 0, fmt, ap);
	va_end(ap);
	ZAS_assert(n >= 0);
	auto *s = static_cast<char *>(curz_req_alloc(req, static_cast<size_t>(n) + 1));
	va_start(ap, fmt);
	int m = vsnprintf(s, static_cast<size_t>(n) + 1, fmt, ap);
	va_end(ap);
	ZAS_assert(m == n);
	return s;
}

struct curz_header *NewHeader(curz_req *req)
{
	auto *h =
	    static_cast<struct curz_header *>(curz_req_alloc(req, sizeof(struct curz_header)));
	memset(h, 0, sizeof *h);
	h->magic = CURZ_HEADER_MAGIC;
	return h;
}

// The first entry named `name` without regard to case; none for none or an empty name.
const struct curz_header *FindHeader(struct curz_header_head *head, const char *name)
{
	if (name == nullptr || *name == '\0')
		return nullptr;
	struct curz_header *h;
	TAILQ_FOREACH(h, head, list)
	{
		ZAS_check_obj(h, CURZ_HEADER_MAGIC);
		if (strcasecmp(h->name, name) == 0)
			return h;
	}
	return nullptr;
}

void DropReqHeaders(curz_req *req, const char *name)
{
	struct curz_header *h, *next;
	for (h = TAILQ_FIRST(&req->req_headers); h != nullptr; h = next) {
		ZAS_check_obj(h, CURZ_HEADER_MAGIC);
		next = TAILQ_NEXT(h, list);
		if (strcasecmp(h->name, name) == 0)
			TAILQ_REMOVE(&req->req_headers, h, list);
	}
}

// Status line rules; false when the line is not one.
bool ParseStatusLine(curz_req *req, const char *p, const char *e)
{
	if (e - p <= 5 || memcmp(p, "HTTP/", 5) != 0 || !IsDigit(p[5]))
		return false;
	const char *q = p + 5;
	while (q < e && IsDigit(*q))
		q++;
	if (q >= e || *q != '.')
		return false;
	q++;
	if (q >= e || !IsDigit(*q))
		return false;
	while (q < e && IsDigit(*q))
		q++;
	if (q >= e || !IsWs(*q))
		return false;
	q = SkipWs(q, e);
	if (q >= e || !IsDigit(*q))
		return false;
	while (q < e && IsDigit(*q))
		q++;
	if (LineEndAt(q, e)) {
		req->resp_reason = nullptr;
		return true;
	}
	if (q >= e || !IsWs(*q))
		return false;
	const char *r = SkipWs(q, e);
	q = r;
	while (q < e && !EndsValue(*q))
		q++;
	if (!LineEndCloses(q, e))
		return false;
	char *reason = Copy(req, r, static_cast<size_t>(TrimWs(r, q) - r));
	SpacesOnly(reason);
	req->resp_reason = reason;
	return true;
}

void ParseHeaderLine(curz_req *req, const char *p, const char *e)
{
	if (IsWs(*p)) {
		const char *b = SkipWs(p, e);
		const char *v = ValueEnd(b, e);
		if (v == nullptr)
			return;
		v = TrimWs(b, v);
		struct curz_header *last = TAILQ_LAST(&req->resp_headers, curz_header_head);
		if (v == b || last == nullptr)
			return;
		ZAS_check_obj(last, CURZ_HEADER_MAGIC);
		const size_t old = strlen(last->resp_value), add = static_cast<size_t>(v - b);
		const size_t len = old + 1 + add;
		char *joined = last->resp_value;
		if (ValueRoom(len) > ValueRoom(old)) {
			joined = static_cast<char *>(curz_req_alloc(req, ValueRoom(len)));
			memcpy(joined, last->resp_value, old);
		}
		joined[old] = ' ';
		memcpy(joined + old + 1, b, add);
		joined[len] = '\0';
		SpacesOnly(joined + old);
		last->resp_value = joined;
		return;
	}
	const char *n = p;
	while (n < e && IsToken(*n))
		n++;
	if (n == p || n >= e || *n != ':')
		return;
	const char *b = SkipWs(n + 1, e);
	const char *v = ValueEnd(b, e);
	if (v == nullptr)
		return;
	v = TrimWs(b, v);
	struct curz_header *h = NewHeader(req);
	h->name = Copy(req, p, static_cast<size_t>(n - p));
	h->resp_value = CopyValue(req, b, static_cast<size_t>(v - b));
	SpacesOnly(h->resp_value);
	TAILQ_INSERT_TAIL(&req->resp_headers, h, list);
}

}  // namespace

curz_req *curz_req_new(int id, const char *label)
{
	ZAS_assert(id >= 0 && id <= CURZ_ID_LABELLED);
	if (id == CURZ_ID_LABELLED)
		ZAS_check_nonzero(label);
	auto *req = static_cast<curz_req *>(calloc(1, sizeof(curz_req) + kLabelRoom));
	ZAS_check_nonzero(req);
	req->magic = CURZ_REQ_MAGIC;
	req->id = id;
	if (id == CURZ_ID_LABELLED) {
		req->label = label;
	} else {
		char *own = reinterpret_cast<char *>(req + 1);
		int n = snprintf(own, kLabelRoom, "http.%d", id);
		ZAS_assert(n > 0 && static_cast<size_t>(n) < kLabelRoom);
		req->label = own;
	}
	TAILQ_INIT(&req->req_headers);
	TAILQ_INIT(&req->resp_headers);
	STAILQ_INIT(&req->debuglog);
	req->easy = curl_easy_init();
	ZAS_check_nonzero(req->easy);
	long max_age = static_cast<long>(cache_param->zmod_http_pool_timeout);
	ZAS_assert(curl_easy_setopt(req->easy, CURLOPT_MAXAGE_CONN, max_age) == CURLE_OK);
	return req;
}

void curz_req_destroy(curz_req **preq)
{
	ZAS_check_nonzero(preq);
	curz_req *req = *preq;
	*preq = nullptr;
	CheckReq(req);
	curl_easy_cleanup(req->easy);
	req->easy = nullptr;
	if (req->req_body != nullptr)
		ZSB_destroy(&req->req_body);
	if (req->resp_body != nullptr)
		ZSB_destroy(&req->resp_body);
	struct curz_alloc *a = req->allocs;
	while (a != nullptr) {
		ZAS_check_obj(a, CURZ_ALLOC_MAGIC);
		struct curz_alloc *next = a->next;
		a->magic = 0;
		free(a);
		a = next;
	}
	req->magic = 0;
	free(req);
}

void *curz_req_alloc(curz_req *req, size_t size)
{
	CheckReq(req);
	if (size == 0)
		return nullptr;
	ZAS_assert(size <= SIZE_MAX - sizeof(struct curz_alloc));
	auto *a = static_cast<struct curz_alloc *>(malloc(sizeof(struct curz_alloc) + size));
	ZAS_check_nonzero(a);
	a->magic = CURZ_ALLOC_MAGIC;
	a->next = req->allocs;
	req->allocs = a;
	return a + 1;
}

int curz_req_set_reqheader(curz_req *req, const char *name, const char *value, int validate)
{
	CheckReq(req);
	ZAS_check_nonzero(name);
	if (validate) {
		if (*name == '\0')
			return -1;
		for (const char *p = name; *p != '\0'; p++)
			if (!IsToken(*p))
				return -1;
		for (const char *p = value; p != nullptr && *p != '\0'; p++)
			if (EndsValue(*p))
				return -1;
	}
	struct curz_header *h = NewHeader(req);
	h->name = Copy(req, name, strlen(name));
	if (value == nullptr)
		h->req_hdrline = Printf(req, "%s:", name);
	else if (*value == '\0')
		h->req_hdrline = Printf(req, "%s;", name);
	else
		h->req_hdrline = Printf(req, "%s: %s", name, value);
	DropReqHeaders(req, name);
	TAILQ_INSERT_HEAD(&req->req_headers, h, list);
	return 0;
}

const char *curz_req_get_reqheader(curz_req *req, const char *name)
{
	CheckReq(req);
	const struct curz_header *h = FindHeader(&req->req_headers, name);
	if (h == nullptr)
		return nullptr;
	const char *colon = strchr(h->req_hdrline, ':');
	if (colon == nullptr || colon[1] == '\0')
		return nullptr;
	const char *v = colon + 1;
	while (*v == ' ')
		v++;
	return v;
}

struct curz_header *curz_req_header_from_txt(curz_req *req, txt t)
{
	CheckReq(req);
	ZAS_assert(t.b != nullptr && t.e != nullptr && t.b <= t.e);
	const char *n = t.b;
	while (n < t.e && IsToken(*n))
		n++;
	if (n == t.b || n >= t.e || *n != ':')
		return nullptr;
	const char *v = SkipWs(n + 1, t.e);
	for (const char *p = v; p < t.e; p++)
		if (EndsValue(*p))
			return nullptr;
	struct curz_header *h = NewHeader(req);
	h->name = Copy(req, t.b, static_cast<size_t>(n - t.b));
	if (v == t.e)
		h->req_hdrline = Printf(req, "%s;", h->name);
	else
		h->req_hdrline = Printf(req, "%.*s: %.*s", static_cast<int>(n - t.b), t.b,
					static_cast<int>(t.e - v), v);
	return h;
}

void curz_req_replace_reqheaders(curz_req *req, struct curz_header_head *headers)
{
	CheckReq(req);
	ZAS_check_nonzero(headers);
	struct curz_header *h;
	TAILQ_FOREACH(h, headers, list)
	{
		ZAS_check_obj(h, CURZ_HEADER_MAGIC);
		DropReqHeaders(req, h->name);
	}
	TAILQ_CONCAT(&req->req_headers, headers, list);
}

const char *curz_req_get_respheader(curz_req *req, const char *name)
{
	CheckReq(req);
	const struct curz_header *h = FindHeader(&req->resp_headers, name);
	return h == nullptr ? nullptr : h->resp_value;
}

size_t curz_req_respheader_data(curz_req *req, const char *ptr, size_t len)
{
	CheckReq(req);
	if (len == 0)
		return 0;
	ZAS_check_nonzero(ptr);
	if (__atomic_load_n(&req->resp_skip, __ATOMIC_RELAXED))
		return len;
	if (!ParseStatusLine(req, ptr, ptr + len))
		ParseHeaderLine(req, ptr, ptr + len);
	return len;
}

size_t curz_req_respbody_data(curz_req *req, const char *ptr, size_t len)
{
	CheckReq(req);
	if (len == 0)
		return 0;
	ZAS_check_nonzero(ptr);
	if (__atomic_load_n(&req->resp_skip, __ATOMIC_RELAXED) ||
	    __atomic_load_n(&req->resp_skip_body, __ATOMIC_RELAXED))
		return len;
	size_t kept = req->resp_body == nullptr ? 0 : static_cast<size_t>(req->resp_body->s_len);
	// A server may stream without end: refusing the bytes ends the transfer with a write
	// error rather than the process once memory is gone.
	if (len > CURZ_RESP_BODY_MAX - kept)
		return 0;
	if (req->resp_body == nullptr) {
		req->resp_body = ZSB_new(nullptr, nullptr, 0, ZSB_GROWABLE);
		if (req->resp_body == nullptr)
			return 0;
	}
	// The buffer on its own grows by what an append needs, so a large body would be
	// copied once per piece libcurl hands over: grow it by doubling instead.
	zsb *b = req->resp_body;
	size_t room = static_cast<size_t>(b->s_size - b->s_len - 1);
	if (len > room) {
		const size_t size = static_cast<size_t>(b->s_size), need = len - room;
		const size_t cap =
		    CURZ_RESP_BODY_MAX + 1 > size ? CURZ_RESP_BODY_MAX + 1 - size : 0;
		const size_t grow = std::max(need, std::min(size, cap));
		if (ZSB_extend(b, static_cast<ssize_t>(grow)) != 0)
			return 0;
	}
	if (ZSB_bcat(b, ptr, static_cast<ssize_t>(len)) != 0)
		return 0;
	return len;
}

void curz_req_respfinish(curz_req *req)
{
	CheckReq(req);
	if (req->resp_body == nullptr)
		return;
	// Only a refused append leaves the buffer in error; its text is then incomplete and
	// the transfer has failed, so no body is handed on.
	if (ZSB_finish(req->resp_body) != 0)
		ZSB_destroy(&req->resp_body);
}

void curz_req_add_debuglog(curz_req *req, const char *fmt, ...)
{
	CheckReq(req);
	ZAS_check_nonzero(fmt);
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(nullptr, 0, fmt, ap);
	va_end(ap);
	if (n < 0)
		return;
	auto *d = static_cast<struct curz_debugline *>(
	    curz_req_alloc(req, sizeof(struct curz_debugline) + static_cast<size_t>(n) + 1));
	va_start(ap, fmt);
	int m = vsnprintf(d->line, static_cast<size_t>(n) + 1, fmt, ap);
	va_end(ap);
	ZAS_assert(m == n);
	STAILQ_INSERT_TAIL(&req->debuglog, d, list);
}
