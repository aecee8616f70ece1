/* Entry points of the host-check module: each one calls one family of host services. */
#include <stdlib.h>
#include <string.h>

#include "zeltrop/zas.h"
#include "zmod_hostcheck_if.h"

/* Per-program state: one counter per lifecycle event. */
struct hostcheck_events {
	/* Indexed directly by the event's enum value, so those values must stay between 0 and 3. */
	int seen[4];
};

/* One object made by a program: allocated in zmod_counter__init, freed in zmod_counter__fini, its
   magic checked by the methods in between. */
struct zmod_hostcheck_counter {
	unsigned magic;
#define HOSTCHECK_COUNTER_MAGIC 0x5D0C11E7u
	long value;
};

/* The load event must come first, since it allocates the counters that the other events only look
   up; without it the check on ev ends the process. */
int zmod_event(ZRT_CTX ctx, struct zmod_priv *priv, enum zcl_event_e event)
{
	struct hostcheck_events *ev;

	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	ZAS_check_nonzero(priv);
	if (event == ZCL_EVENT_LOAD) {
		ZAS_assert(priv->priv == NULL);
		priv->priv = calloc(1, sizeof(struct hostcheck_events));
		ZAS_check_nonzero(priv->priv);
		priv->free = free;
	}
	ev = priv->priv;
	ZAS_check_nonzero(ev);
	ev->seen[event]++;
	ZSLb(ctx->zsl, SLT_Debug, "hostcheck event %d", (int)event);
	return 0;
}

ZCL_STRING zmod_echo(ZRT_CTX ctx, ZCL_STRING text)
{
	char *copy;

	/* An unset string is passed on as null and is not a failure; only a full workspace fails the
	   task. */
	if (text == NULL)
		return NULL;
	copy = WS_Copy(ctx->ws, text, -1);
	if (copy == NULL)
		ZRT_fail(ctx, "hostcheck.echo: out of workspace");
	return copy;
}

ZCL_VOID zmod_fail(ZRT_CTX ctx, ZCL_STRING message)
{
	/* A null must not reach %s, hence the substitute text. */
	ZRT_fail(ctx, "hostcheck.fail: %s", message ? message : "(unset)");
}

/* The task slot holds a heap counter released by the host at task end. */
ZCL_INT zmod_count(ZRT_CTX ctx, struct zmod_count_arg *a)
{
	long *n;

	ZAS_check_nonzero(a->priv_task);
	/* Allocates on the first call within a task; later calls find the same counter, so a task sees
	   1, 2, 3. */
	if (a->priv_task->priv == NULL) {
		a->priv_task->priv = calloc(1, sizeof(long));
		ZAS_check_nonzero(a->priv_task->priv);
		a->priv_task->free = free;
	}
	n = a->priv_task->priv;
	*n += 1;
	/* valid_add tells whether the optional argument was given; given, it may still be a null
	   string, so both are tested. */
	if (a->valid_add && a->add != NULL)
		ZSLb(ctx->zsl, SLT_ZCL_Log, "count %ld %s", *n, a->add);
	return *n;
}

ZCL_STRING zmod_pick(ZRT_CTX ctx, ZCL_ENUM which)
{
	(void)ctx;
	/* Compared by address: text that merely spells the same name falls through to "foreign". */
	if (which == zmod_enum_alpha)
		return "first";
	if (which == zmod_enum_beta)
		return "second";
	if (which == zmod_enum_gamma)
		return "third";
	return "foreign";
}

ZCL_STRING zmod_header(ZRT_CTX ctx, ZCL_HEADER name)
{
	const char *value = NULL;
	struct http *hp = ZRT_selecthttp(ctx, name->where);

	if (hp == NULL || !http_GetHdr(hp, name->what, &value))
		return NULL;
	return value;
}

ZCL_VOID zmod_set_header(ZRT_CTX ctx, ZCL_STRING line)
{
	char *copy = WS_Copy(ctx->ws, line, -1);

	if (copy == NULL) {
		ZRT_fail(ctx, "hostcheck.set_header: out of workspace");
		return;
	}
	http_SetHeader(ctx->http_req, copy);
}

/* Called once per piece of the body; priv is the caller's long, and returning 0 lets the iteration
   go on. */
static int hostcheck_sum(void *priv, unsigned flush, unsigned last, const void *ptr, ssize_t len)
{
	(void)flush;
	(void)last;
	(void)ptr;
	*(long *)priv += len;
	return 0;
}

ZCL_INT zmod_body_length(ZRT_CTX ctx)
{
	long n = 0;

	ZAS_check_obj(ctx->req, REQ_MAGIC);
	/* A body that is not cached gives -1 and a log line but does not fail the task; an empty
	   cached body gives 0, so the two stay distinct. */
	if (ctx->req->req_body_status != REQ_BODY_CACHED) {
		ZSLb(ctx->zsl, SLT_ZCL_Error, "hostcheck.body_length: body not cached");
		return -1;
	}
	if (ZRB_Iterate(ctx->req, hostcheck_sum, &n) < 0)
		return -1;
	return n;
}

ZCL_STRING zmod_attr(ZRT_CTX ctx)
{
	struct req *req = ctx->req;
	const void *ptr = NULL;
	ssize_t len = 0;
	uintptr_t h;
	char *out;

	ZAS_check_obj(req, REQ_MAGIC);
	if (req->objcore == NULL || !ObjCheckFlag(req->wrk, req->objcore, OF_JSONPROC))
		return NULL;
	h = ObjGetAuxAttr(req->wrk, req->objcore, req->oc_oaref, OA_JSONDATA, &len, &ptr);
	if (h == 0)
		return NULL;
	out = NULL;
	if (ptr != NULL && len >= 0) {
		/* One byte more than the data, for the terminator that the attribute's bytes lack. If the
		   workspace is full the result is null and the task is not failed. */
		out = WS_Alloc(ctx->ws, (unsigned)len + 1);
		if (out != NULL) {
			memcpy(out, ptr, (size_t)len);
			out[len] = '\0';
		}
	}
	/* Released on every path that got a handle, and only after the copy, because ptr is borrowed
	   under it. */
	ObjRelAuxAttr(req->wrk, req->objcore, &h);
	ZAS_assert(h == 0);
	return out;
}

ZCL_INT zmod_events(ZRT_CTX ctx, struct zmod_priv *priv_zcl)
{
	const struct hostcheck_events *ev = priv_zcl->priv;

	(void)ctx;
	if (ev == NULL)
		return -1;
	/* Packs the counts into decimal digits: one load, two warm, one cold and no discard read as
	   1210. The digits stay apart only while the last three counts are below ten. */
	return ev->seen[ZCL_EVENT_LOAD] * 1000 + ev->seen[ZCL_EVENT_WARM] * 100 +
	       ev->seen[ZCL_EVENT_COLD] * 10 + ev->seen[ZCL_EVENT_DISCARD];
}

ZCL_INT zmod_call_site(ZRT_CTX ctx, struct zmod_priv *priv_call)
{
	(void)ctx;
	/* The slot's len serves as the counter itself, so each call site counts without allocating
	   anything to free. */
	return ++priv_call->len;
}

ZCL_VOID zmod_counter__init(ZRT_CTX ctx, struct zmod_hostcheck_counter **objp, const char *zcl_name,
			    struct zmod_priv *priv_zcl, ZCL_INT start)
{
	struct zmod_hostcheck_counter *c;

	(void)ctx;
	(void)zcl_name;
	(void)priv_zcl;
	/* The caller's pointer must start out null, or an existing object would be lost. */
	ZAS_assert(*objp == NULL);
	c = calloc(1, sizeof *c);
	ZAS_check_nonzero(c);
	c->magic = HOSTCHECK_COUNTER_MAGIC;
	c->value = start;
	*objp = c;
}

ZCL_VOID zmod_counter__fini(struct zmod_hostcheck_counter **objp)
{
	struct zmod_hostcheck_counter *c = *objp;

	*objp = NULL;
	ZAS_check_obj(c, HOSTCHECK_COUNTER_MAGIC);
	c->magic = 0;
	free(c);
}

ZCL_INT zmod_counter_next(ZRT_CTX ctx, struct zmod_hostcheck_counter *c)
{
	(void)ctx;
	ZAS_check_obj(c, HOSTCHECK_COUNTER_MAGIC);
	/* Returns the value after the step: a counter started at 5 first answers 6. */
	return ++c->value;
}

ZCL_VOID zmod_counter_add(ZRT_CTX ctx, struct zmod_hostcheck_counter *c,
			  struct zmod_counter_add_arg *a)
{
	ZAS_check_obj(c, HOSTCHECK_COUNTER_MAGIC);
	c->value += a->n;
	if (a->valid_note)
		ZSLb(ctx->zsl, SLT_ZCL_Log, "counter add %ld: %s", a->n, a->note);
}
