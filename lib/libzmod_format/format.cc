// The format module: printf-style strings assembled in steps on the task workspace (one
// format context per task, shared by the subroutines of that task), and inline
// templates compiled once per call site and rendered against a JSON text.
#include <pthread.h>
#include <sys/queue.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/ws.h"
#include "host/zrt.h"
#include "tessel/ztl_tessel.h"
#include "zeltrop/zas.h"
#include "zeltrop/zsb.h"
#include "zjson/ztl_json.h"
#include "zmod_format_if.h"

namespace {

#define FORMAT_CTX_MAGIC 0x7A46A06BU
#define FORMAT_PART_MAGIC 0x6C80CC15U
#define TS_TEMPLATE_MAGIC 0x38AC146DU

#define FORMAT_CHECK_CTX(ctx) ZAS_check_obj(ctx, ZRT_CTX_MAGIC)

enum format_type { TYPE_CHAR = 0, TYPE_INT = 1, TYPE_FLOAT = 2, TYPE_STRING = 3, TYPE_NONE = 4 };

const char *const format_type_name[] = {"CHAR", "INT", "FLOAT", "STRING", "NONE"};

union format_param {
	char val_char;
	int64_t val_int;
	double val_float;
	const char *val_string;
};

struct format_part {
	uint32_t magic;
	char *part;  // the literal run, "%", or the whole conversion
	TAILQ_ENTRY(format_part) list;
	format_type param_type;
	format_param param;
	int32_t width;      // as given by the format or the value added; 0 when none
	int32_t precision;  // likewise; -1 when none
	unsigned dyn_width : 1;
	unsigned dyn_precision : 1;
	// Where the length modifier sits in `part` (conversions only): a run of flags may
	// be any length.
	size_t modifier_at;
	size_t modifier_len;
	// The parameter was added. A set that failed keeps conversions that can no longer
	// be given one, so the current part alone cannot tell that all are filled.
	unsigned has_param : 1;
};

struct format_ctx {
	uint32_t magic;
	format_part *curr_part;
	TAILQ_HEAD(format_parts, format_part) format;
	size_t len;
	size_t args_count;
};

struct ts_template {
	uint32_t magic;
	char *vec;
	ssize_t vec_len;
	char *template_text;
	size_t template_len;
	unsigned error : 1;
};

pthread_mutex_t tessel_lock = PTHREAD_MUTEX_INITIALIZER;

const char format_no_ws[] = "Out of workspace";
const char format_no_set[] = "Error: format.fmt() must be called";

// ---- text on the workspace ----

// A fixed string buffer over all free workspace; the reservation stays open until
// ws_text_keep. Its capacity is known here, so what is left of it can be told without
// reaching into the buffer.
struct ws_text {
	zsb buffer;
	zsb *out;
	size_t capacity;
};

bool ws_text_open(struct ws *ws, ws_text *t)
{
	const unsigned space = WS_ReserveAll(ws);
	if (space < 2) {
		WS_Release(ws, 0);
		return false;
	}
	t->capacity = space > INT32_MAX ? INT32_MAX : space;
	t->out = ZSB_new(&t->buffer, static_cast<char *>(WS_Front(ws)),
			 static_cast<int>(t->capacity), 0);
	ZAS_check_nonzero(t->out);
	return true;
}

// Bytes an append may still add (one stays for the terminator).
size_t ws_text_room(const ws_text &t)
{
	const ssize_t len = ZSB_len(t.out);
	return len < 0 ? 0 : t.capacity - static_cast<size_t>(len) - 1;
}

// Ends the reservation keeping the finished text, or nothing (NULL) when `keep` is false
// or the text did not fit.
const char *ws_text_keep(struct ws *ws, ws_text *t, bool keep)
{
	if (ZSB_finish(t->out) != 0 || !keep) {
		WS_Release(ws, 0);
		return nullptr;
	}
	WS_Release(ws, static_cast<unsigned>(ZSB_len(t->out) + 1));
	return ZSB_data(t->out);
}

// ---- the format context ----

// A part is cleared at every set and reset. One memset of its whole size is compiled into
// a `rep stos`, whose start-up costs several times the few vector stores two smaller
// memsets become.
void zero_part(format_part *part)
{
	constexpr size_t kHead = 48;
	static_assert(sizeof(format_part) > kHead && sizeof(format_part) - kHead <= kHead);
	char *bytes = reinterpret_cast<char *>(part);
	memset(bytes, 0, kHead);
	memset(bytes + kHead, 0, sizeof(format_part) - kHead);
}

void format_ctx_fini(void *priv)
{
	if (priv == nullptr)
		return;
	auto *fctx = static_cast<format_ctx *>(priv);
	ZAS_check_obj(fctx, FORMAT_CTX_MAGIC);
	format_part *part;
	while ((part = TAILQ_FIRST(&fctx->format)) != nullptr) {
		ZAS_check_obj(part, FORMAT_PART_MAGIC);
		TAILQ_REMOVE(&fctx->format, part, list);
		fctx->len--;
		if (part->param_type != TYPE_NONE)
			fctx->args_count--;
		zero_part(part);
	}
	ZAS_assert(TAILQ_EMPTY(&fctx->format));
	ZAS_assert(fctx->len == 0 && fctx->args_count == 0);
	memset(fctx, 0, sizeof *fctx);
}

format_ctx *get_format_ctx(ZRT_CTX ctx, struct zmod_priv *slot, bool create)
{
	ZAS_check_nonzero(slot);
	if (slot->priv != nullptr) {
		auto *fctx = static_cast<format_ctx *>(slot->priv);
		ZAS_check_obj(fctx, FORMAT_CTX_MAGIC);
		return fctx;
	}
	if (!create)
		return nullptr;
	auto *fctx = static_cast<format_ctx *>(WS_Alloc(ctx->ws, sizeof(format_ctx)));
	if (fctx == nullptr) {
		ZRT_fail(ctx, "%s", format_no_ws);
		return nullptr;
	}
	memset(fctx, 0, sizeof *fctx);
	fctx->magic = FORMAT_CTX_MAGIC;
	TAILQ_INIT(&fctx->format);
	slot->priv = fctx;
	slot->free = format_ctx_fini;
	return fctx;
}

void format_reset(struct zmod_priv *slot)
{
	ZAS_check_nonzero(slot);
	if (slot->priv == nullptr)
		return;
	format_ctx_fini(slot->priv);
	slot->priv = nullptr;
	slot->free = nullptr;
}

format_part *insert_format_part(ZRT_CTX ctx, format_ctx *fctx, const char *start, size_t len,
				format_type type, bool dyn_width, bool dyn_precision)
{
	auto *part = static_cast<format_part *>(WS_Alloc(ctx->ws, sizeof(format_part)));
	char *text =
	    part ? static_cast<char *>(WS_Alloc(ctx->ws, static_cast<unsigned>(len + 1))) : nullptr;
	if (text == nullptr) {
		ZRT_fail(ctx, "%s", format_no_ws);
		return nullptr;
	}
	zero_part(part);
	memcpy(text, start, len);
	text[len] = '\0';
	part->magic = FORMAT_PART_MAGIC;
	part->part = text;
	part->param_type = type;
	part->dyn_width = dyn_width;
	part->dyn_precision = dyn_precision;
	TAILQ_INSERT_TAIL(&fctx->format, part, list);
	fctx->len++;
	if (type != TYPE_NONE)
		fctx->args_count++;
	return part;
}

void format_update_curr(format_ctx *fctx)
{
	while (fctx->curr_part != nullptr && fctx->curr_part->param_type == TYPE_NONE)
		fctx->curr_part = TAILQ_NEXT(fctx->curr_part, list);
}

bool is_digit(char c)
{
	return c >= '0' && c <= '9';
}

bool is_flag(char c)
{
	switch (c) {
	case ' ':
	case '#':
	case '\'':
	case '+':
	case '-':
	case '0': return true;
	default: return false;
	}
}

bool is_modifier(char c)
{
	return c == 'h' || c == 'j' || c == 'l' || c == 't' || c == 'z';
}

format_type conversion_type(char c)
{
	switch (c) {
	case 'c': return TYPE_CHAR;
	case 'd':
	case 'i':
	case 'o':
	case 'u':
	case 'x':
	case 'X': return TYPE_INT;
	case 'e':
	case 'f':
	case 'g':
	case 'E':
	case 'F':
	case 'G':
	case 'a':
	case 'A': return TYPE_FLOAT;
	case 's': return TYPE_STRING;
	default: return TYPE_NONE;
	}
}

// The modifiers whose argument type is known: an integer conversion's value is cast to
// that type; other runs of h, j, l, t, z would have libc read an argument of a type
// that was never passed.
bool valid_modifier(const char *m, size_t len)
{
	if (len == 0)
		return true;
	static const char *const known[] = {"hh", "h", "l", "ll", "j", "z", "t"};
	for (const char *k : known)
		if (strlen(k) == len && memcmp(k, m, len) == 0)
			return true;
	return false;
}

// A width or precision written in the format, saturated at INT32_MAX (printf refuses
// larger ones itself).
int32_t parse_bound(const char **q)
{
	int64_t v = 0;
	for (; is_digit(**q); (*q)++)
		v = std::min<int64_t>(v * 10 + (**q - '0'), INT32_MAX);
	return static_cast<int32_t>(v);
}

// Parses `fmt` into parts; false after a failure (reported).
bool format_parse(ZRT_CTX ctx, format_ctx *fctx, const char *fmt)
{
	const char *p = fmt;
	while (*p != '\0') {
		if (*p != '%') {
			const size_t len = static_cast<size_t>(strchrnul(p, '%') - p);
			if (!insert_format_part(ctx, fctx, p, len, TYPE_NONE, false, false))
				return false;
			p += len;
			continue;
		}
		if (p[1] == '%') {
			if (!insert_format_part(ctx, fctx, "%", 1, TYPE_NONE, false, false))
				return false;
			p += 2;
			continue;
		}
		const char *q = p + 1;
		while (is_flag(*q))
			q++;
		bool dyn_width = false, dyn_precision = false;
		int32_t width = 0, precision = -1;
		if (*q == '*') {
			dyn_width = true;
			q++;
		} else {
			width = parse_bound(&q);
		}
		if (*q == '.') {
			q++;
			if (*q == '*') {
				dyn_precision = true;
				q++;
			} else if (is_digit(*q)) {
				precision = parse_bound(&q);
			} else {
				ZRT_fail(ctx, "Error: missing * or number in precision");
				return false;
			}
		}
		const char *modifier = q;
		while (is_modifier(*q))
			q++;
		const size_t modifier_len = static_cast<size_t>(q - modifier);
		const format_type type = conversion_type(*q);
		if (type == TYPE_NONE || !valid_modifier(modifier, modifier_len)) {
			ZRT_fail(ctx, "Error: missing or invalid type");
			return false;
		}
		q++;
		format_part *part = insert_format_part(ctx, fctx, p, static_cast<size_t>(q - p),
						       type, dyn_width, dyn_precision);
		if (part == nullptr)
			return false;
		if (!dyn_width)
			part->width = width;
		if (!dyn_precision)
			part->precision = precision;
		part->modifier_at = static_cast<size_t>(modifier - p);
		part->modifier_len = modifier_len;
		p = q;
	}
	fctx->curr_part = TAILQ_FIRST(&fctx->format);
	return true;
}

void format_set(ZRT_CTX ctx, struct zmod_priv *slot, const char *fmt)
{
	if (fmt == nullptr || *fmt == '\0') {
		ZRT_fail(ctx, "No format");
		return;
	}
	format_reset(slot);
	format_ctx *fctx = get_format_ctx(ctx, slot, true);
	if (fctx != nullptr)
		format_parse(ctx, fctx, fmt);
}

struct add_args {
	format_type type;
	bool width_given;
	int64_t width;
	bool precision_given;
	int64_t precision;
	bool show_null;
};

bool add_param(ZRT_CTX ctx, struct zmod_priv *slot, const add_args &a, format_param value)
{
	format_ctx *fctx = get_format_ctx(ctx, slot, false);
	if (fctx == nullptr) {
		ZRT_fail(ctx, "%s", format_no_set);
		return false;
	}
	format_update_curr(fctx);
	format_part *part = fctx->curr_part;
	if (part == nullptr) {
		ZRT_fail(ctx, "Too many parameters added");
		return false;
	}
	if (part->param_type != a.type) {
		ZRT_fail(ctx, "Expected type %s but got %s", format_type_name[part->param_type],
			 format_type_name[a.type]);
		return false;
	}
	if (a.width_given != static_cast<bool>(part->dyn_width)) {
		ZRT_fail(ctx, a.width_given ? "Unexpected width" : "Expected width");
		return false;
	}
	if (a.width_given)
		part->width = static_cast<int32_t>(a.width);
	if (a.precision_given != static_cast<bool>(part->dyn_precision)) {
		ZRT_fail(ctx, a.precision_given ? "Unexpected precision" : "Expected precision");
		return false;
	}
	if (a.precision_given)
		part->precision = static_cast<int32_t>(a.precision);
	if (a.type == TYPE_STRING) {
		if (value.val_string != nullptr) {
			value.val_string =
			    static_cast<const char *>(WS_Copy(ctx->ws, value.val_string, -1));
			if (value.val_string == nullptr) {
				ZRT_fail(ctx, "%s", format_no_ws);
				return false;
			}
		} else if (!a.show_null) {
			value.val_string = "";
		}
	}
	part->param = value;
	part->has_param = 1;
	fctx->curr_part = TAILQ_NEXT(part, list);
	return true;
}

// printf with the part's dynamic width and precision before the value.
template <typename T>
void format_print(zsb *out, const char *conversion, const format_part *part, T value)
{
	if (part->dyn_width && part->dyn_precision)
		ZSB_printf(out, conversion, part->width, part->precision, value);
	else if (part->dyn_width)
		ZSB_printf(out, conversion, part->width, value);
	else if (part->dyn_precision)
		ZSB_printf(out, conversion, part->precision, value);
	else
		ZSB_printf(out, conversion, value);
}

// The value as the signed or the unsigned type of a length modifier (small types reach
// printf promoted to int, as it expects them).
template <typename Signed, typename Unsigned>
void format_print_as(zsb *out, const char *conversion, const format_part *part, bool is_signed)
{
	const int64_t v = part->param.val_int;
	if (is_signed)
		format_print(out, conversion, part, static_cast<Signed>(v));
	else
		format_print(out, conversion, part, static_cast<Unsigned>(v));
}

// An integer conversion without modifier prints the whole 64-bit value; with one, the
// value is cast to the type the modifier names.
void format_print_int(zsb *out, const char *text, size_t len, const format_part *part)
{
	const char letter = text[len - 1];
	const bool is_signed = letter == 'd' || letter == 'i';
	const char *m = part->part + part->modifier_at;
	const size_t mlen = part->modifier_len;
	if (mlen == 0) {
		// "ll" before the letter, on the stack unless a run of flags or digits makes
		// the conversion long.
		char short_copy[64];
		std::string long_copy;
		char *conversion = short_copy;
		if (len + 3 > sizeof short_copy) {
			long_copy.resize(len + 3);
			conversion = long_copy.data();
		}
		memcpy(conversion, text, len - 1);
		memcpy(conversion + len - 1, "ll", 2);
		conversion[len + 1] = letter;
		conversion[len + 2] = '\0';
		format_print_as<long long, unsigned long long>(out, conversion, part, is_signed);
		return;
	}
	const char *conversion = text;
	switch (m[0] == 'h'   ? (mlen == 2 ? 'H' : 'h')
		: m[0] == 'l' ? (mlen == 2 ? 'L' : 'l')
			      : m[0]) {
	case 'H':
		format_print_as<signed char, unsigned char>(out, conversion, part, is_signed);
		return;
	case 'h': format_print_as<short, unsigned short>(out, conversion, part, is_signed); return;
	case 'l': format_print_as<long, unsigned long>(out, conversion, part, is_signed); return;
	case 'L':
		format_print_as<long long, unsigned long long>(out, conversion, part, is_signed);
		return;
	case 'j': format_print_as<intmax_t, uintmax_t>(out, conversion, part, is_signed); return;
	case 'z': format_print_as<ssize_t, size_t>(out, conversion, part, is_signed); return;
	default:
		format_print_as<ptrdiff_t, size_t>(out, conversion, part, is_signed);
		return;  // 't'
	}
}

// A double's exact decimal expansion has at most 767 significant digits, so %g without
// '#' (which drops trailing zeros) prints the same for any precision past this.
constexpr int32_t kMaxUsefulGPrecision = 800;

// Whether a conversion's output has at least `precision` characters.
bool precision_is_a_minimum(format_type type, char letter, bool alternate)
{
	if (type == TYPE_INT)
		return true;
	if (type != TYPE_FLOAT)
		return false;
	return alternate || (letter != 'g' && letter != 'G');
}

// glibc produces every pad and digit a width or precision asks for, even into a full
// buffer: one of hundreds of millions costs seconds of CPU per call. Output that long
// cannot fit the `room` left, so such a conversion is refused at once; a %g precision
// past what can change the output is lowered instead, in an edited copy of the
// conversion when the format wrote it. False when refused.
bool format_bound_part(size_t room_left, format_part *part, const char *text, size_t len,
		       std::string *edited)
{
	const int64_t room = static_cast<int64_t>(room_left);
	const char letter = text[len - 1];
	bool alternate = false;
	for (const char *q = text + 1; is_flag(*q); q++)
		alternate = alternate || *q == '#';
	const int64_t width = std::abs(static_cast<int64_t>(part->width));
	const int64_t precision = part->precision;
	if (width > room ||
	    (precision_is_a_minimum(part->param_type, letter, alternate) && precision > room))
		return false;
	if (part->param_type == TYPE_FLOAT && !alternate && (letter == 'g' || letter == 'G') &&
	    precision > kMaxUsefulGPrecision) {
		// Written past what printf takes (the parse saturates there): printf
		// refuses it.
		if (precision == INT32_MAX)
			return false;
		part->precision = kMaxUsefulGPrecision;
		if (!part->dyn_precision) {
			edited->assign(text, len);
			const size_t dot = edited->find('.');
			const size_t digits_end = edited->find_first_not_of("0123456789", dot + 1);
			const std::string lowered = std::to_string(kMaxUsefulGPrecision);
			edited->replace(dot + 1, digits_end - dot - 1, lowered);
			// The length modifier follows the precision.
			part->modifier_at =
			    part->modifier_at + lowered.size() - (digits_end - dot - 1);
		}
	}
	return true;
}

// False when the part's output cannot fit what is left of the text.
bool format_render_part(const ws_text &text, const format_part *stored)
{
	zsb *out = text.out;
	if (stored->param_type == TYPE_NONE)
		return ZSB_cat(out, stored->part) == 0;
	format_part bounded = *stored;
	const format_part *part = &bounded;
	const size_t len = strlen(stored->part);
	// Most conversions go to printf as the format wrote them; the few edits are made
	// in a copy.
	std::string edited;
	if (!format_bound_part(ws_text_room(text), &bounded, stored->part, len, &edited))
		return false;
	if (part->param_type == TYPE_INT) {
		format_print_int(out, stored->part, len, part);
		return ZSB_error(out) == 0;
	}
	// Modifiers on characters, strings and floating conversions are dropped: the
	// values are a byte, a byte string and a double.
	if (part->modifier_len > 0) {
		if (edited.empty())
			edited.assign(stored->part, len);
		edited.erase(part->modifier_at, part->modifier_len);
	}
	const char *conversion = edited.empty() ? stored->part : edited.c_str();
	switch (part->param_type) {
	case TYPE_CHAR:
		format_print(out, conversion, part,
			     static_cast<int>(static_cast<unsigned char>(part->param.val_char)));
		break;
	case TYPE_FLOAT: format_print(out, conversion, part, part->param.val_float); break;
	default: format_print(out, conversion, part, part->param.val_string); break;
	}
	return ZSB_error(out) == 0;
}

// Whether a conversion still lacks its parameter: a set that failed keeps conversions no
// add can reach any more, so the current part alone cannot tell.
bool lacks_param(const format_ctx *fctx)
{
	const format_part *part;
	TAILQ_FOREACH(part, &fctx->format, list)
	{
		if (part->param_type != TYPE_NONE && !part->has_param)
			return true;
	}
	return false;
}

const char *format_get(ZRT_CTX ctx, struct zmod_priv *slot)
{
	format_ctx *fctx = get_format_ctx(ctx, slot, false);
	if (fctx == nullptr) {
		ZRT_fail(ctx, "%s", format_no_set);
		return nullptr;
	}
	if (lacks_param(fctx)) {
		ZRT_fail(ctx, "Not enough parameters added");
		return nullptr;
	}
	ws_text text;
	if (!ws_text_open(ctx->ws, &text)) {
		ZRT_fail(ctx, "format.get(): Out of workspace");
		return nullptr;
	}
	// Rendering stops at the first part that does not fit.
	bool fits = true;
	const format_part *part;
	TAILQ_FOREACH(part, &fctx->format, list)
	{
		ZAS_check_obj(part, FORMAT_PART_MAGIC);
		if (!format_render_part(text, part)) {
			fits = false;
			break;
		}
	}
	const char *result = ws_text_keep(ctx->ws, &text, fits);
	if (result == nullptr) {
		WS_MarkOverflow(ctx->ws);
		ZRT_fail(ctx, "format.get(): Out of workspace");
	}
	return result;
}

bool add_value(ZRT_CTX ctx, struct zmod_priv *slot, add_args a, format_param value)
{
	FORMAT_CHECK_CTX(ctx);
	return add_param(ctx, slot, a, value);
}

// ---- inline templates ----

void ts_template_free(void *priv)
{
	auto *t = static_cast<ts_template *>(priv);
	ZAS_check_obj(t, TS_TEMPLATE_MAGIC);
	free(t->template_text);
	free(t->vec);
	t->magic = 0;
	free(t);
}

ts_template *ts_template_init(const char *text, const char *sdelim, const char *edelim)
{
	auto *t = static_cast<ts_template *>(calloc(1, sizeof(ts_template)));
	ZAS_assert_text(t != nullptr, "template allocated");
	t->magic = TS_TEMPLATE_MAGIC;
	t->template_len = strlen(text);
	t->template_text = strdup(text);
	ZAS_assert_text(t->template_text != nullptr, "template text allocated");
	ztl_vec_object *vec = ztl_vec_object_alloc();
	if (sdelim != nullptr || edelim != nullptr) {
		const char *s = sdelim ? sdelim : "{{";
		const char *e = edelim ? edelim : "}}";
		ztl_vec_set_delim(vec, s, strlen(s), e, strlen(e));
	}
	ztl_vec_gen_chunk(vec, t->template_text, t->template_len);
	ztl_vec_finish(vec);
	if (vec->error || ztl_vec_length(vec) <= 0) {
		t->error = 1;
		ztl_vec_object_free(vec);
		return t;
	}
	t->vec_len = ztl_vec_length(vec);
	t->vec = static_cast<char *>(malloc(static_cast<size_t>(t->vec_len)));
	ZAS_assert_text(t->vec != nullptr, "program copy allocated");
	memcpy(t->vec, ztl_vec_get(vec), static_cast<size_t>(t->vec_len));
	ztl_vec_object_free(vec);
	return t;
}

// The call site's template, compiled by the first call: read without the lock, and
// published complete under it.
ts_template *ts_template_get(struct zmod_priv *slot, const char *text, const char *sdelim,
			     const char *edelim)
{
	ZAS_check_nonzero(slot);
	auto *t = static_cast<ts_template *>(__atomic_load_n(&slot->priv, __ATOMIC_ACQUIRE));
	if (t == nullptr) {
		ZAS_syscall_ok(pthread_mutex_lock(&tessel_lock));
		t = static_cast<ts_template *>(__atomic_load_n(&slot->priv, __ATOMIC_ACQUIRE));
		if (t == nullptr) {
			t = ts_template_init(text, sdelim, edelim);
			slot->free = ts_template_free;
			__atomic_store_n(&slot->priv, static_cast<void *>(t), __ATOMIC_RELEASE);
		}
		ZAS_syscall_ok(pthread_mutex_unlock(&tessel_lock));
	}
	ZAS_check_obj(t, TS_TEMPLATE_MAGIC);
	return t;
}

// The render's output: the first write that does not fit stops the executor, which
// would otherwise run the whole program with nowhere to write.
struct ts_output {
	zsb *out;
	ztl_object *render;
};

void ztl_zsb_template(void *data, const void *buf, size_t len)
{
	auto *output = static_cast<ts_output *>(data);
	ZAS_check_obj(output->out, ZSB_MAGIC);
	if (ZSB_bcat(output->out, buf, static_cast<ssize_t>(len)) != 0)
		output->render->error = 1;
}

const char *ts_render(ZRT_CTX ctx, const ts_template *t, const char *json_string)
{
	if (t->error) {
		ZRT_fail(ctx, "Error parsing template");
		return nullptr;
	}
	ztl_object *render = ztl_object_alloc();
	ztl_object_vec(render, t->vec, static_cast<size_t>(t->vec_len));
	ztl_json_object *json = ztl_json_object_alloc();
	ztl_json_parse_chunk(json, json_string, strlen(json_string));
	ztl_json_finish(json);
	ztl_object_add_json(render, json)->free_json = 1;
	if (ztl_json_state(json) > ZTL_JSON_OBJECT_DONE) {
		ZRT_fail(ctx, "Invalid JSON");
		ztl_object_free(render);
		return nullptr;
	}
	ws_text text;
	if (!ws_text_open(ctx->ws, &text)) {
		ZRT_fail(ctx, "%s", format_no_ws);
		ztl_object_free(render);
		return nullptr;
	}
	ts_output output = {text.out, render};
	ztl_object_output(render, ztl_zsb_template, &output);
	ztl_parse_chunk(render, t->template_text, t->template_len);
	// An output that did not fit stopped the render: that is the failure to report.
	const bool overflowed = ZSB_error(text.out) != 0;
	const bool failed = render->error;
	ztl_object_free(render);
	if (failed && !overflowed) {
		ZRT_fail(ctx, "Error generating output");
		ws_text_keep(ctx->ws, &text, false);
		return nullptr;
	}
	const char *result = ws_text_keep(ctx->ws, &text, true);
	if (result == nullptr)
		ZRT_fail(ctx, "%s", format_no_ws);
	return result;
}

}  // namespace

ZCL_VOID zmod_set(ZRT_CTX ctx, struct zmod_priv *task, ZCL_STRING fmt)
{
	FORMAT_CHECK_CTX(ctx);
	format_set(ctx, task, fmt);
}

ZCL_VOID zmod_add_string(ZRT_CTX ctx, struct zmod_add_string_arg *args)
{
	format_param v;
	v.val_string = args->value;
	add_value(ctx, args->task,
		  {TYPE_STRING, args->valid_width != 0, args->width, args->valid_precision != 0,
		   args->precision, args->show_null != 0},
		  v);
}

ZCL_VOID zmod_add_int(ZRT_CTX ctx, struct zmod_add_int_arg *args)
{
	format_param v;
	v.val_int = args->value;
	add_value(ctx, args->task,
		  {TYPE_INT, args->valid_width != 0, args->width, args->valid_precision != 0,
		   args->precision, false},
		  v);
}

ZCL_VOID zmod_add_float(ZRT_CTX ctx, struct zmod_add_float_arg *args)
{
	format_param v;
	v.val_float = args->value;
	add_value(ctx, args->task,
		  {TYPE_FLOAT, args->valid_width != 0, args->width, args->valid_precision != 0,
		   args->precision, false},
		  v);
}

ZCL_VOID zmod_add_char(ZRT_CTX ctx, struct zmod_add_char_arg *args)
{
	format_param v;
	v.val_char = static_cast<char>(args->value & 0xFF);
	add_value(ctx, args->task,
		  {TYPE_CHAR, args->valid_width != 0, args->width, args->valid_precision != 0,
		   args->precision, false},
		  v);
}

ZCL_STRING zmod_get(ZRT_CTX ctx, struct zmod_priv *task)
{
	FORMAT_CHECK_CTX(ctx);
	return format_get(ctx, task);
}

ZCL_VOID zmod_reset(ZRT_CTX ctx, struct zmod_priv *task)
{
	FORMAT_CHECK_CTX(ctx);
	format_reset(task);
}

ZCL_STRING zmod_quick(ZRT_CTX ctx, struct zmod_quick_arg *args)
{
	FORMAT_CHECK_CTX(ctx);
	format_set(ctx, args->task, args->fmt);
	if (*ctx->handling == ZCL_RET_FAIL)
		return nullptr;
	const format_ctx *fctx = get_format_ctx(ctx, args->task, false);
	const size_t n = fctx ? fctx->args_count : 0;
	const char valid[] = {1,
			      args->valid_value2,
			      args->valid_value3,
			      args->valid_value4,
			      args->valid_value5,
			      args->valid_value6,
			      args->valid_value7,
			      args->valid_value8,
			      args->valid_value9,
			      args->valid_value10,
			      args->valid_value11,
			      args->valid_value12,
			      args->valid_value13,
			      args->valid_value14,
			      args->valid_value15,
			      args->valid_value16,
			      args->valid_value17,
			      args->valid_value18,
			      args->valid_value19,
			      args->valid_value20,
			      args->valid_value21,
			      args->valid_value22,
			      args->valid_value23,
			      args->valid_value24,
			      args->valid_value25,
			      args->valid_value26,
			      args->valid_value27,
			      args->valid_value28,
			      args->valid_value29,
			      args->valid_value30};
	const char *const values[] = {
	    args->value1,  args->value2,  args->value3,  args->value4,  args->value5,
	    args->value6,  args->value7,  args->value8,  args->value9,  args->value10,
	    args->value11, args->value12, args->value13, args->value14, args->value15,
	    args->value16, args->value17, args->value18, args->value19, args->value20,
	    args->value21, args->value22, args->value23, args->value24, args->value25,
	    args->value26, args->value27, args->value28, args->value29, args->value30};
	size_t given = 0;
	for (size_t k = 0; k < sizeof valid; k++) {
		if (!valid[k])
			continue;
		// Values not given leave no gap: the count of values given, not the
		// argument's position, must stay within the conversions.
		if (++given > n && k > 0) {
			ZRT_fail(ctx, "Parameters called out of order");
			return nullptr;
		}
		format_param v;
		v.val_string = values[k];
		if (!add_param(ctx, args->task,
			       {TYPE_STRING, false, 0, false, 0, args->show_null != 0}, v))
			return nullptr;
	}
	return format_get(ctx, args->task);
}

ZCL_STRING zmod_tessel(ZRT_CTX ctx, struct zmod_tessel_arg *args)
{
	FORMAT_CHECK_CTX(ctx);
	if (args->template_ == nullptr || args->json_string == nullptr) {
		ZRT_fail(ctx, "Need a template and json_string");
		return nullptr;
	}
	if (args->valid_sdelimiter && (args->sdelimiter == nullptr || *args->sdelimiter == '\0')) {
		ZRT_fail(ctx, "Invalid start delimiter");
		return nullptr;
	}
	if (args->valid_edelimiter && (args->edelimiter == nullptr || *args->edelimiter == '\0')) {
		ZRT_fail(ctx, "Invalid end delimiter");
		return nullptr;
	}
	const char *sdelim = args->valid_sdelimiter ? args->sdelimiter : nullptr;
	const char *edelim = args->valid_edelimiter ? args->edelimiter : nullptr;
	if (args->cache)
		return ts_render(ctx, ts_template_get(args->call, args->template_, sdelim, edelim),
				 args->json_string);
	ts_template *t = ts_template_init(args->template_, sdelim, edelim);
	const char *out = ts_render(ctx, t, args->json_string);
	ts_template_free(t);
	return out;
}
