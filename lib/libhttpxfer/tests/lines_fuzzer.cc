// The response line parser and the request header line reader on arbitrary bytes: what
// they keep has token-only names and values without control bytes.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "httpxfer/curz.h"
#include "zeltrop/zct.h"

namespace {

bool Token(const char *s)
{
	if (*s == '\0')
		return false;
	for (; *s != '\0'; s++)
		if (!(zct_typtab[static_cast<unsigned char>(*s)] & ZCT_TOKEN))
			return false;
	return true;
}

bool NoControl(const char *s, bool tab_ok)
{
	for (; *s != '\0'; s++)
		if ((zct_typtab[static_cast<unsigned char>(*s)] & ZCT_CTL) &&
		    !(tab_ok && *s == '\t'))
			return false;
	return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static curz_req *req = nullptr;
	if (req != nullptr)
		curz_req_destroy(&req);
	req = curz_req_new(1, nullptr);
	const char *p = reinterpret_cast<const char *>(data), *e = p + size;
	// Lines as libcurl hands them over: each up to and with its LF.
	while (p < e) {
		const char *q = p;
		while (q < e && *q != '\n')
			q++;
		if (q < e)
			q++;
		curz_req_respheader_data(req, p, static_cast<size_t>(q - p));
		p = q;
	}
	struct curz_header *h;
	TAILQ_FOREACH(h, &req->resp_headers, list)
	{
		if (!Token(h->name) || !NoControl(h->resp_value, false))
			abort();
	}
	if (req->resp_reason != nullptr && !NoControl(req->resp_reason, false))
		abort();
	txt t = {reinterpret_cast<const char *>(data), reinterpret_cast<const char *>(data) + size};
	h = curz_req_header_from_txt(req, t);
	if (h != nullptr && (!Token(h->name) || !NoControl(h->req_hdrline, true)))
		abort();
	return 0;
}
