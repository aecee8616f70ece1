// The header list: creating and parsing it, its entry primitives, init and the resets.
#include <cctype>
#include <climits>
#include <cstring>
#include <strings.h>

#include "headerovra.h"
#include "zeltrop/zas.h"
#include "zeltrop/zct.h"

namespace {

// Keeps an editable list of the lines in one HTTP head, allocated in the task's workspace and hung
// on priv_task. ho_start drops the previous list, creates one through ho_from_priv and lets
// ho_parse add the head's lines. New entries are built by ho_header_new and appended by
// ho_header_link; ho_header_set composes the text for them first. Deleting only sets a flag, and
// ho_visible decides whether an entry still counts. Entries point into their text instead of
// copying it, so that text must outlive the list.
void ho_check_entry(const struct ho_header *e)
{
	ZAS_check_obj(e, HO_HEADER_MAGIC);
	ZAS_assert(e->header[e->name_len] == ':');
	ZAS_assert(e->value[e->value_len] == '\0');
}

bool ho_valid_name(const char *name, size_t len)
{
	// An empty name has to be refused here, because the loop would accept it without testing a
	// single byte.
	if (len == 0)
		return false;
	for (size_t i = 0; i < len; i++)
		if (!(zct_typtab[static_cast<unsigned char>(name[i])] & ZCT_TOKEN))
			return false;
	return true;
}

// A value may hold HTAB but no other control byte: CR or LF would start a new line in
// the head the host sends on.
bool ho_valid_value(const char *value, size_t len)
{
	for (size_t i = 0; i < len; i++) {
		// The cast keeps bytes from 0x80 up from becoming negative table indexes where char is
		// signed.
		unsigned char c = static_cast<unsigned char>(value[i]);
		if (c != '\t' && (zct_typtab[c] & ZCT_CTL))
			return false;
	}
	return true;
}

struct headerovra *ho_init(ZRT_CTX ctx, struct http *scope)
{
	auto *list = static_cast<struct headerovra *>(WS_Alloc(ctx->ws, sizeof(struct headerovra)));
	if (list == nullptr) {
		ZRT_fail(ctx, "headerova.ho_init(): Out of workspace");
		return nullptr;
	}
	*list = {};
	list->magic = HEADEROVRA_MAGIC;
	list->scope = scope;
	list->location = HDR_REQ;
	// The location is settled by comparing pointers: scope must be one of the two heads on the
	// task's own side. Any other scope marks the task as failed, yet the list is still returned
	// with HDR_REQ as its location.
	if (ctx->bo != nullptr) {
		if (scope != nullptr && scope == ctx->http_bereq)
			list->location = HDR_BEREQ;
		else if (scope != nullptr && scope == ctx->http_beresp)
			list->location = HDR_BERESP;
		else
			ZRT_fail(ctx,
				 "headerovra: init(req) used when init(bereq) was appropriate");
	} else {
		if (scope != nullptr && scope == ctx->http_req)
			list->location = HDR_REQ;
		else if (scope != nullptr && scope == ctx->http_resp)
			list->location = HDR_RESP;
		else
			ZRT_fail(ctx,
				 "headerovra: init(bereq) used when init(req) was appropriate");
	}
	return list;
}

// A line without a colon, or one too long, gets no entry and stays in the head as it is;
// running out of workspace stops the parse (the task has failed).
void ho_parse(ZRT_CTX ctx, struct headerovra *list)
{
	// Parsing appends without looking for duplicates, so it must start from an empty list.
	ZAS_assert(list->len == 0);
	const struct http *hp = list->scope;
	for (unsigned i = HTTP_HDR_FIRST; i < hp->nhd; i++) {
		const txt &line = hp->hd[i];
		if (line.b == nullptr)
			continue;
		// The first colon ends the name; later ones, as in "Host: a:80", stay in the value.
		const char *colon = static_cast<const char *>(
		    memchr(line.b, ':', static_cast<size_t>(line.e - line.b)));
		if (colon == nullptr)
			continue;
		const char *value = colon + 1;
		while (value < line.e && isspace(static_cast<unsigned char>(*value)))
			value++;
		// The entry is described by lengths into the line itself. For "Host:  a" the name is 4
		// bytes, the separator 3 (colon and two spaces) and the value 1. With write false the
		// character checks are skipped, and ho_write_to later knows that the line already stands
		// in the head.
		enum ho_set_result r =
		    ho_header_set_hdr(ctx, list, line.b, static_cast<size_t>(colon - line.b),
				      static_cast<size_t>(line.e - value),
				      static_cast<size_t>(value - colon), false, false, false);
		if (r == HO_SET_FAILED)
			return;
	}
}

// init's common tail: drop the old list, make the new one and parse its head.
void ho_start(ZRT_CTX ctx, struct zmod_priv *priv_task, struct http *scope)
{
	// Without this reset ho_from_priv would hand back the existing list and ignore the new scope.
	ho_reset(priv_task);
	struct headerovra *list = ho_from_priv(ctx, priv_task, scope);
	if (list != nullptr && list->scope != nullptr)
		ho_parse(ctx, list);
}

}  // namespace

size_t ho_max_hdr_len(enum gethdr_e location)
{
	if (location == HDR_REQ || location == HDR_BEREQ)
		return cache_param->http_req_hdr_len;
	return cache_param->http_resp_hdr_len;
}

bool ho_visible(const struct headerovra *list, const struct ho_header *e)
{
	// The keep flag has no effect until keep mode is on; from then on an entry without it is
	// hidden, and ho_write_to removes it.
	return !e->delete_ && (!list->keep_mode || e->keep);
}

int ho_hdr_cmp_name(const struct ho_header *e, const char *name, size_t len)
{
	ho_check_entry(e);
	// A length mismatch gives 1 whichever name is longer, so the result tells equal from unequal
	// but cannot be used for sorting.
	if (e->name_len != len)
		return 1;
	return strncasecmp(e->header, name, len);
}

int ho_hdr_cmp_name2(const struct ho_header *a, const struct ho_header *b)
{
	ho_check_entry(b);
	return ho_hdr_cmp_name(a, b->header, b->name_len);
}

// Finds an entry created or stamped since the latest ho_pass_begin, by comparing its gen with the
// list's.
bool ho_is_from_gen(const struct headerovra *list, const char *name, size_t len)
{
	for (const struct ho_header *e = list->list.first; e != nullptr; e = e->next)
		if (ho_visible(list, e) && e->gen == list->gen &&
		    ho_hdr_cmp_name(e, name, len) == 0)
			return true;
	return false;
}

void ho_delete_name(struct headerovra *list, const char *name, size_t len)
{
	// Entries are only marked here; the links stay intact until ho_write_to unlinks them.
	for (struct ho_header *e = list->list.first; e != nullptr; e = e->next)
		if (ho_visible(list, e) && ho_hdr_cmp_name(e, name, len) == 0)
			e->delete_ = 1;
}

struct ho_header *ho_header_new(ZRT_CTX ctx, const struct headerovra *list, const char *text,
				size_t name_len, size_t value_len, size_t sep_len, bool write,
				bool keep, enum ho_set_result *result)
{
	ZAS_check_obj(list, HEADEROVRA_MAGIC);
	const char *value = text + name_len + sep_len;
	// The three lengths must cover the text exactly: a colon right after the name and a terminator
	// right after the value.
	ZAS_assert(text[name_len] == ':');
	ZAS_assert(value[value_len] == '\0');
	if (write && (!ho_valid_name(text, name_len) || !ho_valid_value(value, value_len))) {
		ZRT_fail(ctx, "headerovra: invalid header name or value");
		*result = HO_SET_FAILED;
		return nullptr;
	}
	// The terminator is not counted, and a line exactly at the limit passes: with a limit of 32, 1
	// + 2 + 29 is accepted and 1 + 2 + 30 is refused. A refusal is logged but does not fail the
	// task.
	if (name_len + sep_len + value_len > ho_max_hdr_len(list->location)) {
		ZSLb(ctx->zsl, SLT_ZCL_Log, "Header too long");
		*result = HO_SET_REFUSED;
		return nullptr;
	}
	auto *e = static_cast<struct ho_header *>(WS_Alloc(ctx->ws, sizeof(struct ho_header)));
	if (e == nullptr) {
		ZRT_fail(ctx, "Out of workspace");
		*result = HO_SET_FAILED;
		return nullptr;
	}
	*e = {};
	e->magic = HO_HEADER_MAGIC;
	e->gen = list->gen;
	e->header = text;
	e->name_len = name_len;
	e->value = value;
	e->value_len = value_len;
	e->keep = keep;
	e->write = write;
	*result = HO_SET_ADDED;
	return e;
}

void ho_header_link(struct headerovra *list, struct ho_header *e, bool overwrite)
{
	ho_check_entry(e);
	// Older entries are marked before the new one is linked; the other way round the new entry
	// would be deleted with them.
	if (overwrite)
		ho_delete_name(list, e->header, e->name_len);
	e->next = nullptr;
	e->prev = list->list.last;
	if (list->list.last != nullptr)
		list->list.last->next = e;
	else
		list->list.first = e;
	list->list.last = e;
	// Entries marked as deleted stay in this count until they are unlinked.
	list->len++;
}

enum ho_set_result ho_header_set_hdr(ZRT_CTX ctx, struct headerovra *list, const char *text,
				     size_t name_len, size_t value_len, size_t sep_len, bool write,
				     bool overwrite, bool keep)
{
	enum ho_set_result r;
	struct ho_header *e =
	    ho_header_new(ctx, list, text, name_len, value_len, sep_len, write, keep, &r);
	// Overwriting happens only once the new entry exists, so a refused or failed line leaves the
	// old ones visible.
	if (e != nullptr)
		ho_header_link(list, e, overwrite);
	return r;
}

// Gives the pass a number that earlier entries do not carry, so a pass can recognise what it has
// already handled by comparing gen with it.
zsb *ho_pass_begin(ZRT_CTX ctx, struct headerovra *list, zsb *buffer, uint32_t *pass)
{
	*pass = ++list->gen;
	zsb *sb = WS_ZSB_new(buffer, ctx->ws);
	if (sb == nullptr)
		ZRT_fail(ctx, "Out of workspace");
	return sb;
}

const char *ho_pass_end(ZRT_CTX ctx, zsb *sb, size_t *len)
{
	const char *text = WS_ZSB_finish(sb, ctx->ws, len);
	if (text == nullptr)
		ZRT_fail(ctx, "Out of workspace");
	return text;
}

const char *ho_join(ZRT_CTX ctx, std::initializer_list<std::string_view> pieces, size_t *len)
{
	size_t total = 0;
	for (std::string_view p : pieces)
		total += p.size();
	// The terminator is included in the test because the size is narrowed to unsigned below and
	// would otherwise wrap.
	if (total + 1 > UINT_MAX)
		return nullptr;
	auto *text = static_cast<char *>(WS_Alloc(ctx->ws, static_cast<unsigned>(total + 1)));
	if (text == nullptr)
		return nullptr;
	char *at = text;
	for (std::string_view p : pieces) {
		// An empty piece may have a null data pointer, which memcpy must not be given even for
		// zero bytes.
		if (!p.empty())
			memcpy(at, p.data(), p.size());
		at += p.size();
	}
	*at = '\0';
	*len = total;
	return text;
}

enum ho_set_result ho_header_set(ZRT_CTX ctx, struct headerovra *list, const char *name,
				 size_t name_len, const char *value, size_t value_len,
				 bool overwrite, bool keep)
{
	size_t len;
	const char *text = ho_join(ctx, {{name, name_len}, ": ", {value, value_len}}, &len);
	if (text == nullptr) {
		ZRT_fail(ctx, "Out of workspace");
		return HO_SET_FAILED;
	}
	// The separator length 2 matches the ": " joined above.
	return ho_header_set_hdr(ctx, list, text, name_len, value_len, 2, true, overwrite, keep);
}

void ho_free(void *p)
{
	auto *list = static_cast<struct headerovra *>(p);
	ZAS_check_obj(list, HEADEROVRA_MAGIC);
	// The memory belongs to the workspace, so nothing is released; entries are wiped so that a
	// stale pointer fails its magic check.
	while (list->list.first != nullptr) {
		struct ho_header *e = list->list.first;
		ZAS_check_obj(e, HO_HEADER_MAGIC);
		list->list.first = e->next;
		*e = {};
		list->len--;
	}
	ZAS_assert(list->len == 0);
	*list = {};
}

void ho_reset(struct zmod_priv *priv_task)
{
	ZAS_check_nonzero(priv_task);
	if (priv_task->priv == nullptr)
		return;
	ho_free(priv_task->priv);
	// Both fields are cleared so that ho_free is not run again on the wiped list and ho_from_priv
	// can create a new one.
	priv_task->priv = nullptr;
	priv_task->free = nullptr;
}

struct headerovra *ho_from_priv(ZRT_CTX ctx, struct zmod_priv *priv_task, struct http *scope)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	ZAS_check_nonzero(priv_task);
	// An existing list wins and scope is ignored; callers that pass a null scope accept only a
	// list made earlier by an init.
	if (priv_task->priv != nullptr) {
		auto *list = static_cast<struct headerovra *>(priv_task->priv);
		ZAS_check_obj(list, HEADEROVRA_MAGIC);
		return list;
	}
	if (scope == nullptr) {
		ZRT_fail(ctx, "Headerovra: Need to call .init() first");
		return nullptr;
	}
	struct headerovra *list = ho_init(ctx, scope);
	if (list == nullptr)
		return nullptr;
	priv_task->priv = list;
	priv_task->free = ho_free;
	return list;
}

ZCL_VOID zmod_init(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_HTTP scope)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	if (scope == nullptr) {
		// No head to parse: fail as for any head the task does not own.
		ho_reset(priv_task);
		ZRT_fail(ctx, ctx->bo != nullptr
				  ? "headerovra: init(req) used when init(bereq) was appropriate"
				  : "headerovra: init(bereq) used when init(req) was appropriate");
		return;
	}
	ho_start(ctx, priv_task, scope);
}

namespace {

// init_req and init_resp: the fetch's head in a backend task, else the request's.
void ho_init_side(ZRT_CTX ctx, struct zmod_priv *priv_task, struct http *backend,
		  struct http *client, const char *message)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	struct http *scope = ctx->bo != nullptr ? backend : ctx->req != nullptr ? client : nullptr;
	// Returning here leaves an earlier list in place, since ho_start has not run yet.
	if (scope == nullptr) {
		ZRT_fail(ctx, "%s", message);
		return;
	}
	ho_start(ctx, priv_task, scope);
}

}  // namespace

ZCL_VOID zmod_init_req(ZRT_CTX ctx, struct zmod_priv *priv_task)
{
	ho_init_side(ctx, priv_task, ctx->http_bereq, ctx->http_req,
		     "headerovra.init_req: invalid ZCL subroutine");
}

ZCL_VOID zmod_init_resp(ZRT_CTX ctx, struct zmod_priv *priv_task)
{
	ho_init_side(ctx, priv_task, ctx->http_beresp, ctx->http_resp,
		     "headerovra.init_resp: invalid ZCL subroutine");
}

ZCL_VOID zmod_reset(ZRT_CTX ctx, struct zmod_priv *priv_task)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	ho_reset(priv_task);
}

ZCL_VOID zmod_reset_req(ZRT_CTX ctx, struct zmod_priv *priv_task)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	struct http *target;
	struct http *source;
	const char *what;
	if (ctx->bo != nullptr) {
		target = ctx->bo->bereq;
		// A backend task that still has a client request copies from that request's http0; one
		// without takes bereq0.
		source = ctx->req != nullptr ? ctx->req->http0 : ctx->bo->bereq0;
		what = "bereq";
	} else {
		ZAS_check_nonzero(ctx->req);
		target = ctx->req->http;
		source = ctx->req->http0;
		what = "req";
	}
	ZAS_check_nonzero(target);
	ZAS_check_nonzero(source);
	ZAS_assert(target != source);
	// The list may describe the head about to be overwritten, so its pending edits are dropped
	// before the copy.
	ho_reset(priv_task);
	HTTP_Copy(target, source);
	ZSLb(ctx->zsl, SLT_ZCL_Log, "Reset %s", what);
}
