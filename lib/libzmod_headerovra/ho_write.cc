// Writing the list back into a header set: write, write_req0.
#include <cstring>
#include <strings.h>

#include "headerovra.h"
#include "zeltrop/zas.h"

namespace {

// The same line as the entry's: the name without regard to case, the separator and
// value byte for byte (a value differing only in case is another header).
bool ho_same_line(const struct ho_header *e, const txt &line)
{
	size_t len = static_cast<size_t>(e->value - e->header) + e->value_len;
	if (line.b == nullptr || static_cast<size_t>(line.e - line.b) != len)
		return false;
	return strncasecmp(line.b, e->header, e->name_len) == 0 &&
	       memcmp(line.b + e->name_len, e->header + e->name_len, len - e->name_len) == 0;
}

// Removes every line of the entry's text from `hp`, keeping the others in order.
void ho_http_Unset(struct http *hp, const struct ho_header *e)
{
	unsigned to = HTTP_HDR_FIRST;
	for (unsigned from = HTTP_HDR_FIRST; from < hp->nhd; from++) {
		if (ho_same_line(e, hp->hd[from])) {
			ZSLbt(hp->zsl,
			      static_cast<enum zsl_tag_e>(hp->logtag + HTTP_HDR_FIRST +
							  SLT_HDR_UNSET_DELTA),
			      hp->hd[from]);
			continue;
		}
		if (to != from)
			hp->hd[to] = hp->hd[from];
		to++;
	}
	hp->nhd = static_cast<uint16_t>(to);
}

void ho_unlink(struct headerovra *list, struct ho_header *e)
{
	if (e->prev != nullptr)
		e->prev->next = e->next;
	else
		list->list.first = e->next;
	if (e->next != nullptr)
		e->next->prev = e->prev;
	else
		list->list.last = e->prev;
	ZAS_assert(list->len > 0);
	list->len--;
	*e = {};
}

}  // namespace

bool ho_write_to(ZRT_CTX ctx, struct zmod_priv *priv_task, struct headerovra *list,
		 struct http *target)
{
	ZAS_check_obj(list, HEADEROVRA_MAGIC);
	ZAS_check_obj(target, HTTP_MAGIC);
	for (struct ho_header *e = list->list.first; e != nullptr;) {
		struct ho_header *next = e->next;
		if (!ho_visible(list, e)) {
			// A created entry never reached the set: nothing of it to remove.
			if (!e->write)
				ho_http_Unset(target, e);
			ho_unlink(list, e);
		}
		e = next;
	}
	for (struct ho_header *e = list->list.first; e != nullptr;) {
		struct ho_header *next = e->next;
		if (e->write) {
			unsigned before = target->nhd;
			http_SetHeader(target, e->header);
			if (target->nhd > before)
				ho_unlink(list, e);
			if (WS_Overflowed(ctx->ws))
				return false;
		}
		e = next;
	}
	ho_reset(priv_task);
	return true;
}

ZCL_VOID zmod_write(ZRT_CTX ctx, struct zmod_priv *priv_task)
{
	struct headerovra *list = ho_from_priv(ctx, priv_task, nullptr);
	if (list == nullptr)
		return;
	(void)ho_write_to(ctx, priv_task, list, list->scope);
}

ZCL_VOID zmod_write_req0(ZRT_CTX ctx, struct zmod_priv *priv_task)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	if (ctx->method != ZCL_MET_RECV) {
		ZRT_fail(ctx, "write_req0 can only be called from sub zcl_recv {}");
		return;
	}
	struct req *req = ctx->req;
	ZAS_check_obj(req, REQ_MAGIC);
	if (req->esi_level != 0) {
		ZRT_fail(ctx, "write_req0 can only be called from a top request, not sub requests");
		return;
	}
	struct headerovra *list = ho_from_priv(ctx, priv_task, nullptr);
	if (list == nullptr)
		return;
	HTTP_Copy(req->http0, req->http);
	(void)ho_write_to(ctx, priv_task, list, req->http0);
	if (WS_Overflowed(ctx->ws)) {
		ZRT_fail(ctx, "headerovra.write_req0: http_max_hdr overflow");
		return;
	}
	req->http0_has_trail = 1;
	req->ws_req = WS_Snapshot(req->ws);
}
