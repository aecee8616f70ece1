// The template executor: replays a program over the template text, fed again in chunks,
// copying text, skipping tags and evaluating commands against the JSON sources.
#include <cstdlib>
#include <cstring>

#include "tessel_internal.h"
#include "zeltrop/zas.h"

namespace {

#define CHECK_OBJECT(o) ZAS_check_obj(o, ZTL_OBJECT_MAGIC)

// Output that stops once the render failed (the callback itself may fail it).
void Emit(void *data, const void *buf, size_t len)
{
	auto *o = static_cast<ztl_object *>(data);
	if (!o->error)
		o->out(o->out_data, buf, len);
}

ztl_json_context *PushContext(ztl_object *o)
{
	auto *ctx = static_cast<ztl_json_context *>(calloc(1, sizeof(ztl_json_context)));
	ZAS_assert_text(ctx != nullptr, "context allocated");
	ctx->magic = ZTL_JSON_CONTEXT_MAGIC;
	ctx->next = o->json_context;
	o->json_context = ctx;
	return ctx;
}

void PopContext(ztl_object *o)
{
	ztl_json_context *ctx = o->json_context;
	ZAS_assert_text(!(ctx->array_loop && ctx->json_loop), "one kind of loop");
	o->json_context = ctx->next;
	ctx->magic = 0;
	free(ctx);
}

void Reserve(ztl_object *o, size_t need)
{
	tessel::Reserve(&o->buf, &o->buf_alloc, need, 4096);
}

// The input of one call: the chunk, or carried input with the chunk appended.
struct Input {
	const char *bytes;
	size_t len;
	bool carried;
};

// Skips a section body of `body` template bytes; what lies past the input is skipped at
// the start of the next call.
void SkipBody(ztl_object *o, const Input &in, uint64_t body)
{
	const size_t avail = in.len - o->buf_pos;
	if (body <= avail) {
		o->buf_pos += body;
	} else {
		o->buf_skip = body - avail;
		o->buf_pos = in.len;
	}
}

enum class Step { kNext, kWait };

// Command 131 or 134 at program position `start`; o->vec_pos is past its body.
Step Section(ztl_object *o, const Input &in, size_t start, const uint8_t *body, size_t body_len)
{
	size_t pos = o->vec_pos;
	uint8_t kind;
	uint64_t section_len, nested_len;
	if (!tessel::ReadRecord(o->vec, o->vec_len, &pos, &kind, &section_len) ||
	    kind != ZTL_VEC_SECTION_LEN ||
	    !tessel::ReadRecord(o->vec, o->vec_len, &pos, &kind, &nested_len) ||
	    kind != ZTL_VEC_NESTED || nested_len > o->vec_len - pos) {
		o->error = 1;
		return Step::kNext;
	}
	o->vec_pos = pos;
	ztl_json_holder value;
	tessel::Evaluate(o, body + 1, body_len - 1, &value);
	if (o->error)
		return Step::kNext;
	const ztl_json_token *token = value.token;
	const bool truthy = ztl_json_is_truthy(token);
	if (body[0] == ZTL_VEC_C_INVERT || !truthy) {
		// Skipped when the value says so; either way the end record pops a context.
		if (body[0] == ZTL_VEC_C_INVERT ? truthy : !truthy) {
			o->vec_pos = pos + nested_len;
			SkipBody(o, in, section_len);
		}
		PushContext(o);
		return Step::kNext;
	}
	const bool dynamic = token == &value.token_dynamic;
	const bool array = !dynamic && value.json != nullptr && token->type == ZTL_JSON_TOKEN_ARRAY;
	const bool document =
	    !array && !dynamic && value.json != nullptr && ztl_json_isroot_token(value.json, token);
	if (array || document) {
		// A loop replays its body: the whole body must be in the input, and one
		// byte more, so that its end record runs in this call.
		// Only the input from here on is kept: what went before is rendered, and
		// keeping it would hold every earlier loop's body too.
		if (section_len >= in.len - o->buf_pos) {
			const size_t keep = in.len - o->buf_pos;
			if (in.carried) {
				memmove(o->buf, o->buf + o->buf_pos, keep);
			} else {
				Reserve(o, keep);
				memcpy(o->buf, in.bytes + o->buf_pos, keep);
			}
			o->buf_len = keep;
			o->buf_skip = 0;
			o->vec_pos = start;
			return Step::kWait;
		}
	}
	ztl_json_context *ctx = PushContext(o);
	ctx->vec_start = o->vec_pos;
	ctx->buf_pos = o->buf_pos;
	if (array) {
		ctx->json = value.json;
		ctx->base = token;
		ctx->current = ztl_json_next_token(value.json, token);
		ctx->array_loop = 1;
	} else if (document) {
		ctx->json = value.json;
		ctx->base = ctx->current = token;
		ctx->json_loop = 1;
		ctx->pos = tessel::SourceIndex(o, value.json);
	} else if (!dynamic) {
		ctx->json = value.json;
		ctx->current = token;
	}
	return Step::kNext;
}

void Rewind(ztl_object *o, const ztl_json_context *ctx)
{
	o->vec_pos = ctx->vec_start;
	o->buf_pos = ctx->buf_pos;
}

void EndSection(ztl_object *o)
{
	ztl_json_context *ctx = o->json_context;
	if (ctx == nullptr)
		return;
	if (ctx->array_loop) {
		if (++ctx->pos < ztl_json_token_len(ctx->base)) {
			ctx->current = ztl_json_skip_token(ctx->json, ctx->current);
			if (ctx->current != nullptr) {
				Rewind(o, ctx);
				return;
			}
		}
	} else if (ctx->json_loop) {
		while (++ctx->pos < o->jsons_len) {
			const ztl_json_object *json = tessel::ReadableSource(o, ctx->pos);
			if (json != nullptr) {
				ctx->json = json;
				ctx->base = ctx->current = ztl_json_root_token(json);
				Rewind(o, ctx);
				return;
			}
		}
	}
	PopContext(o);
}

void Print(ztl_object *o, const uint8_t *expr, size_t len, int decode)
{
	ztl_json_holder value;
	tessel::Evaluate(o, expr, len, &value);
	if (!o->error && value.token != nullptr)
		ztl_json_print_token(value.json, value.token, Emit, o, decode, 0);
}

// Runs records while there is program and input left. kWait: the input is carried.
Step Replay(ztl_object *o, const Input &in)
{
	while (o->vec_pos < o->vec_len && o->buf_pos < in.len && !o->error) {
		const size_t start = o->vec_pos;
		size_t pos = start;
		uint8_t kind;
		uint64_t len;
		if (!tessel::ReadRecord(o->vec, o->vec_len, &pos, &kind, &len)) {
			o->error = 1;
			break;
		}
		if (kind == ZTL_VEC_TEXT || kind == ZTL_VEC_TAG) {
			if (len == 0 || o->buf_offset >= len) {
				o->error = 1;
				break;
			}
			const uint64_t remain = len - o->buf_offset;
			const size_t avail = in.len - o->buf_pos;
			const size_t take = remain <= avail ? static_cast<size_t>(remain) : avail;
			if (kind == ZTL_VEC_TEXT)
				Emit(o, in.bytes + o->buf_pos, take);
			o->buf_pos += take;
			if (remain <= avail) {
				o->buf_offset = 0;
				o->vec_pos = pos;
			} else {
				o->buf_offset += take;
			}
			continue;
		}
		if (kind != ZTL_VEC_CMD || o->buf_offset != 0 || len == 0 ||
		    len > o->vec_len - pos || !(o->vec[pos] & ZTL_VEC_COMMAND)) {
			o->error = 1;
			break;
		}
		const uint8_t *body = o->vec + pos;
		const size_t body_len = static_cast<size_t>(len);
		o->vec_pos = pos + body_len;
		switch (body[0]) {
		case ZTL_VEC_C_VAR:
		case ZTL_VEC_C_RAW:
			Print(o, body + 1, body_len - 1, body[0] == ZTL_VEC_C_VAR);
			break;
		case ZTL_VEC_C_PARTIAL:
			// [132][name][0]: a stored program may be damaged.
			if (body_len < 2) {
				o->error = 1;
				break;
			}
			if (o->partial != nullptr)
				o->partial(o->partial_data,
					   reinterpret_cast<const char *>(body + 1), body_len - 2);
			break;
		case ZTL_VEC_C_INVERT:
		case ZTL_VEC_C_SECT:
			if (Section(o, in, start, body, body_len) == Step::kWait)
				return Step::kWait;
			break;
		case ZTL_VEC_C_END: EndSection(o); break;
		default: o->error = 1;
		}
	}
	return Step::kNext;
}

}  // namespace

ztl_object *ztl_object_alloc(void)
{
	auto *o = static_cast<ztl_object *>(calloc(1, sizeof(ztl_object)));
	ZAS_assert_text(o != nullptr, "executor allocated");
	o->magic = ZTL_OBJECT_MAGIC;
	return o;
}

ztl_json_holder *ztl_object_add_json(ztl_object *o, ztl_json_object *json)
{
	CHECK_OBJECT(o);
	auto *holder = static_cast<ztl_json_holder *>(calloc(1, sizeof(ztl_json_holder)));
	ZAS_assert_text(holder != nullptr, "source allocated");
	holder->magic = ZTL_JSON_HOLDER_MAGIC;
	holder->json = json;
	ztl_json_holder **tail = &o->jsons;
	while (*tail != nullptr)
		tail = &(*tail)->next;
	*tail = holder;
	o->jsons_len++;
	return holder;
}

void ztl_object_clone_json(ztl_object *to, const ztl_object *from)
{
	CHECK_OBJECT(to);
	ZAS_assert_text(to->jsons == nullptr && to->json_context == nullptr,
			"the receiver has no sources and no contexts");
	if (from == nullptr)
		return;
	CHECK_OBJECT(from);
	for (const ztl_json_holder *h = from->jsons; h != nullptr; h = h->next)
		ztl_object_add_json(to, h->json);
	const ztl_json_context *inner = from->json_context;
	if (inner != nullptr && inner->json != nullptr && inner->current != nullptr) {
		ztl_json_context *ctx = PushContext(to);
		ctx->json = inner->json;
		ctx->current = inner->current;
	}
}

void ztl_object_vec(ztl_object *o, const char *vec, size_t vec_len)
{
	CHECK_OBJECT(o);
	ZAS_assert_text(vec != nullptr || vec_len == 0, "a program of some length has bytes");
	o->vec = reinterpret_cast<const uint8_t *>(vec);
	o->vec_len = vec_len;
	o->vec_pos = 0;
	// A stored program comes back from outside: one that is not ours fails the render.
	if (vec_len > 0 && vec[0] != ZTL_VEC_PLAIN)
		o->error = 1;
}

void ztl_object_output(ztl_object *o, ztl_output_f *out, void *data)
{
	CHECK_OBJECT(o);
	ZAS_check_nonzero(out);
	o->out = out;
	o->out_data = data;
}

void ztl_object_partial(ztl_object *o, ztl_load_partial_f *partial, void *data)
{
	CHECK_OBJECT(o);
	ZAS_check_nonzero(partial);
	o->partial = partial;
	o->partial_data = data;
}

void ztl_parse_chunk(ztl_object *o, const char *ibuf, size_t len)
{
	CHECK_OBJECT(o);
	ZAS_assert_text(o->out != nullptr, "an output is set");
	o->buf_pos = 0;
	if (len == 0) {
		o->out(o->out_data, ibuf != nullptr ? ibuf : "", 0);
		return;
	}
	ZAS_check_nonzero(ibuf);
	if (o->error)
		return;
	if (o->vec_len == 0) {
		Emit(o, ibuf, len);
		return;
	}
	if (o->vec_pos == 0) {
		if (o->vec[0] != ZTL_VEC_PLAIN) {
			o->error = 1;
			return;
		}
		o->vec_pos = 1;
	}
	Input in{ibuf, len, false};
	if (o->buf_len > 0) {
		Reserve(o, o->buf_len + len);
		memcpy(o->buf + o->buf_len, ibuf, len);
		o->buf_len += len;
		in = {o->buf, o->buf_len, true};
	}
	if (o->buf_skip > 0) {
		if (in.len < o->buf_skip) {
			o->buf_skip -= in.len;
			o->buf_len = 0;
			return;
		}
		o->buf_pos = o->buf_skip;
		o->buf_skip = 0;
	}
	if (Replay(o, in) == Step::kNext && in.carried)
		o->buf_len = 0;
}

void ztl_object_free(ztl_object *o)
{
	if (o == nullptr)
		return;
	CHECK_OBJECT(o);
	while (o->json_context != nullptr) {
		ztl_json_context *ctx = o->json_context;
		o->json_context = ctx->next;
		ctx->magic = 0;
		free(ctx);
	}
	while (o->jsons != nullptr) {
		ztl_json_holder *h = o->jsons;
		o->jsons = h->next;
		if (h->free_json)
			ztl_json_object_free(h->json);
		h->magic = 0;
		free(h);
	}
	free(o->buf);
	o->magic = 0;
	free(o);
}
