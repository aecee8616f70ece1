// Byte ranges: one "bytes=" range of a Range header against a body length.
#include <strings.h>

#include <cstdint>
#include <cstring>

#include "internal.h"
#include "zeltrop/zas.h"

namespace {

// Decides whether a request asks for a byte range and turns one "bytes=" value into inclusive low
// and high offsets within a known body length. The parser walks one cursor through the text, each
// helper moving it past what it accepts, and checks syntax before satisfiability. The offsets are
// written only on success; a failure returns -1 with a reason text.
void SkipBlanks(const char **p)
{
	while (**p == ' ' || **p == '\t')
		(*p)++;
}

// A decimal number at *p: false when there is none or it does not fit.
bool Number(const char **p, ssize_t *out)
{
	const char *s = *p;
	ssize_t n = 0;
	for (; *s >= '0' && *s <= '9'; s++) {
		// Tested before multiplying, so n cannot overflow: with a 64-bit ssize_t,
		// 922337203685477580 may still take a 7 but not an 8.
		if (n > (SSIZE_MAX - (*s - '0')) / 10)
			return false;
		n = n * 10 + (*s - '0');
	}
	if (s == *p)
		return false;
	*p = s;
	*out = n;
	return true;
}

int Refuse(const char **error, const char *why)
{
	if (error != nullptr)
		*error = why;
	return -1;
}

}  // namespace

extern "C" {

int ZRG_range_method(const struct req *req)
{
	ZAS_check_obj(req, REQ_MAGIC);
	const char *method = http_GetMethod(req->http);
	if (method == nullptr || strcmp(method, "GET") != 0)
		return 1;
	return http_GetHdr(req->http, H_Range, nullptr) ? 0 : 1;
}

int ZRG_gen_dorange(const char *range, ssize_t *low, ssize_t *high, ssize_t length,
		    const char **error)
{
	ZAS_check_nonzero(low);
	ZAS_check_nonzero(high);
	if (range == nullptr)
		return Refuse(error, "no range");
	if (length < 0)
		return Refuse(error, "body length unknown");
	const char *p = range;
	SkipBlanks(&p);
	if (strncasecmp(p, "bytes", 5) != 0)
		return Refuse(error, "not a bytes range");
	p += 5;
	SkipBlanks(&p);
	if (*p != '=')
		return Refuse(error, "not a bytes range");
	p++;
	SkipBlanks(&p);
	// -1 marks an absent first position, which Number cannot produce, so a negative first further
	// down means a suffix range.
	ssize_t first = -1, last = -1;
	if (*p != '-' && !Number(&p, &first))
		return Refuse(error, "malformed range");
	if (*p != '-')
		return Refuse(error, "malformed range");
	p++;
	const bool has_last = *p >= '0' && *p <= '9';
	if (has_last && !Number(&p, &last))
		return Refuse(error, "malformed range");
	SkipBlanks(&p);
	if (*p == ',')
		return Refuse(error, "more than one range");
	if (*p != '\0')
		return Refuse(error, "malformed range");
	if (first < 0 && !has_last)
		return Refuse(error, "malformed range");
	if (first < 0) {
		// A suffix: the last `last` bytes.
		if (last == 0 || length == 0)
			return Refuse(error, "range not satisfiable");
		*low = last >= length ? 0 : length - last;
		*high = length - 1;
		return 0;
	}
	if (has_last && last < first)
		return Refuse(error, "malformed range");
	// Offsets count from 0: a 200-byte body ends at 199, so "bytes=200-" is refused and
	// "bytes=150-900" becomes 150 to 199.
	if (first >= length)
		return Refuse(error, "range not satisfiable");
	*low = first;
	*high = !has_last || last >= length ? length - 1 : last;
	return 0;
}

}  // extern "C"
