/* Entry points of the object-check module: each prints what it read of the object. */
#include <stdio.h>
#include <string.h>

#include "zeltrop/zas.h"
#include "zmod_objcheck_if.h"

/* Checks the request and, if there is one, its object. A request without an object gives NULL,
   which every caller has to handle. */
static struct objcore *oc_of(ZRT_CTX ctx)
{
	ZAS_check_obj(ctx->req, REQ_MAGIC);
	if (ctx->req->objcore != NULL)
		ZAS_check_obj(ctx->req->objcore, OBJCORE_MAGIC);
	return ctx->req->objcore;
}

ZCL_STRING zmod_fields(ZRT_CTX ctx)
{
	struct objcore *oc = oc_of(ctx);
	unsigned flags;

	if (oc == NULL)
		return "none";
	ZAS_check_obj(oc->objhead, OBJHEAD_MAGIC);
	/* The flags are read under the object head's mutex, and the value is copied so that the lock
	   is not held while printing. */
	Lck_Lock(&oc->objhead->mtx);
	flags = oc->flags;
	Lck_Unlock(&oc->objhead->mtx);
	return WS_Printf(ctx->ws, "ttl=%.1f grace=%.1f keep=%.1f origin=%.0f hits=%lld flags=%u",
			 (double)oc->ttl, (double)oc->grace, (double)oc->keep, oc->t_origin,
			 (long long)oc->hits, flags);
}

/* "<status> <name's value or ->|<line>|<line>..." read through a reference of its own. */
ZCL_STRING zmod_head(ZRT_CTX ctx, ZCL_STRING name)
{
	struct objcore *oc = oc_of(ctx);
	struct worker *wrk = ctx->req->wrk;
	char hdr[258];
	const char *value, *line = NULL;
	uintptr_t ref;
	size_t n = strlen(name);
	char *out;

	/* With n at most 250 the length byte is at most 251 and the last index written is 252, inside
	   hdr's 258 bytes. */
	if (oc == NULL || n == 0 || n > 250)
		return "none";
	ref = ObjTryRefAttr(wrk, oc);
	if (ref == 0)
		return "not ready";
	/* The length counts the colon: "Host" gives 5 followed by "Host:". */
	hdr[0] = (char)(n + 1);
	memcpy(hdr + 1, name, n);
	hdr[n + 1] = ':';
	hdr[n + 2] = '\0';
	value = HTTP_GetHdrPack(wrk, oc, ref, hdr);
	out = WS_Printf(ctx->ws, "%u %s", (unsigned)HTTP_GetStatusPack(wrk, oc, ref),
			value != NULL ? value : "-");
	/* `line` starts as NULL and carries the position between calls. Each round prints the whole
	   text again, so a full workspace ends the loop with a null result. */
	while (out != NULL && HTTP_IterHdrPack(wrk, oc, ref, &line))
		out = WS_Printf(ctx->ws, "%s|%s", out, line);
	/* Reached also when printing failed, so the reference taken above is always given back. */
	ObjDerefAttr(wrk, oc, &ref);
	ZAS_assert(ref == 0);
	return out;
}

/* The body is gathered in a workspace reservation. */
struct body_text {
	char *at;
	unsigned room, used, pieces;
};

static int body_piece(void *priv, unsigned flush, const void *ptr, ssize_t len)
{
	struct body_text *b = priv;

	(void)flush;
	if (len <= 0)
		return 0;
	/* Equality is refused to keep a byte for the NUL: with room 10 and 6 used, 3 bytes fit and 4
	   do not. */
	if ((size_t)len >= b->room - b->used)
		return -2;
	memcpy(b->at + b->used, ptr, (size_t)len);
	b->used += (unsigned)len;
	b->pieces++;
	return 0;
}

/* "<length> <pieces> <result> <body>". */
ZCL_STRING zmod_body(ZRT_CTX ctx)
{
	struct objcore *oc = oc_of(ctx);
	struct worker *wrk = ctx->req->wrk;
	struct body_text b = {NULL, 0, 0, 0};
	ssize_t len;
	int result;
	char *text;

	if (oc == NULL)
		return "none";
	len = ObjGetLen(wrk, oc);
	b.room = WS_ReserveAll(ctx->ws);
	b.at = WS_Front(ctx->ws);
	result = b.room > 0 ? ObjIterate(wrk, oc, &b, body_piece, 0) : -3;
	if (b.room == 0) {
		/* A reservation has to be released even when it is empty. */
		WS_Release(ctx->ws, 0);
		return NULL;
	}
	b.at[b.used] = '\0';
	/* Keeps the body and its NUL. The release must come before WS_Printf, which needs the same
	   workspace. */
	WS_Release(ctx->ws, b.used + 1);
	text = b.at;
	return WS_Printf(ctx->ws, "%zd %u %d %s", len, b.pieces, result, text);
}
