/* Entry points of the head-check module: the request head read and edited by its slots. */
#include <string.h>
#include <strings.h>

#include "zeltrop/zas.h"
#include "zeltrop/zsb.h"
#include "zmod_headcheck_if.h"

/*
 * A signing module exports this data symbol under this very name: the host's header
 * must leave it free.
 */
const char H_X_Amz_Content_SHA256[] = "\025x-amz-content-sha256:";

static int headcheck_is_name(const txt *line, const char *name)
{
	size_t n = strlen(name);

	return (size_t)(line->e - line->b) > n && line->b[n] == ':' &&
	       strncasecmp(line->b, name, n) == 0;
}

/*
 * Removes every line named `drop` in place, sets the URL to `url` and returns the lines
 * left that match `pattern`, joined by "|".
 */
ZCL_STRING zmod_edit(ZRT_CTX ctx, ZCL_STRING drop, ZCL_STRING url, ZCL_STRING pattern)
{
	struct http *hp = ctx->http_req;
	const char *error = NULL;
	int offset = 0;
	zre_t *re;
	zsb buffer, *out;
	unsigned u, matched = 0;

	ZAS_check_obj(hp, HTTP_MAGIC);
	for (u = HTTP_HDR_FIRST; u < hp->nhd;) {
		if (drop != NULL && headcheck_is_name(&hp->hd[u], drop)) {
			ZSLbt(ctx->zsl, hp->logtag + HTTP_HDR_FIRST + SLT_HDR_UNSET_DELTA,
			      hp->hd[u]);
			memmove(&hp->hd[u], &hp->hd[u + 1], (hp->nhd - u - 1) * sizeof hp->hd[0]);
			hp->nhd--;
			continue;
		}
		u++;
	}
	if (url != NULL) {
		char *copy = WS_Copy(ctx->ws, url, -1);

		if (copy == NULL) {
			ZRT_fail(ctx, "headcheck.edit: out of workspace");
			return NULL;
		}
		http_SetH(hp, HTTP_HDR_URL, copy);
	}
	re = ZRE_compile(pattern != NULL ? pattern : "", 0, &error, &offset);
	if (re == NULL) {
		ZRT_fail(ctx, "headcheck.edit: %s at %d", error, offset);
		return NULL;
	}
	out = WS_ZSB_new(&buffer, ctx->ws);
	if (out == NULL) {
		ZRE_free(&re);
		ZRT_fail(ctx, "headcheck.edit: out of workspace");
		return NULL;
	}
	for (u = HTTP_HDR_FIRST; u < hp->nhd; u++) {
		const txt *t = &hp->hd[u];

		if (!ZPI_re_lmatch(ctx, re, t->b, (size_t)(t->e - t->b)))
			continue;
		if (matched++ > 0)
			ZSB_putc(out, '|');
		ZSB_bcat(out, t->b, (ssize_t)(t->e - t->b));
	}
	ZRE_free(&re);
	ZAS_assert(re == NULL);
	return WS_ZSB_finish(out, ctx->ws, NULL);
}

/* `s` substituted: mode 0 the first match, 1 every match, 2 the first with \1 to \9. */
ZCL_STRING zmod_sub(ZRT_CTX ctx, ZCL_STRING s, ZCL_STRING pattern, ZCL_STRING sub, ZCL_INT mode)
{
	const char *error = NULL, *r;
	int offset = 0;
	zre_t *re = ZRE_compile(pattern != NULL ? pattern : "", 0, &error, &offset);

	if (re == NULL) {
		ZRT_fail(ctx, "headcheck.sub: %s at %d", error, offset);
		return NULL;
	}
	if (mode == 2)
		r = ZPI_regsub2(ctx, s, re, sub);
	else
		r = ZRT_regsub(ctx, mode == 1, s, re, sub);
	ZRT_re_fini(re);
	return r;
}
