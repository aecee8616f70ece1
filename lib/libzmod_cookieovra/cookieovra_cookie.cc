// The request cookie list: the first Cookie header split into name/value pairs, the ZCL
// functions that read and edit them, and the list written back as one header.
#include <climits>
#include <cstdint>
#include <cstring>

#include "cookieovra.h"

namespace {

const char invalid_req_context[] = "Invalid req/bereq context";

void check_list(const cookie *list)
{
	ZAS_check_obj(list, COOKIE_MAGIC);
}

// Allocates a zeroed pair that is on no queue yet. The caller fills in name and value and links
// it, raising the matching count itself. On NULL the task has already failed, so callers just
// return.
cookie_pair *cookie_pair_init(ZRT_CTX ctx)
{
	auto *pair = static_cast<cookie_pair *>(WS_Alloc(ctx->ws, sizeof(cookie_pair)));
	if (pair == nullptr) {
		ZRT_fail(ctx, "cookieovra.cookie_pair_init(): Out of workspace");
		return nullptr;
	}
	memset(pair, 0, sizeof *pair);
	pair->magic = COOKIE_PAIR_MAGIC;
	return pair;
}

// The pair lives on the workspace, so it is wiped and not handed to free(). The cleared magic lets
// a later ZAS_check_obj catch a stale pointer. Wiping clears the queue links too, so the pair must
// be unlinked first unless its whole queue is being dropped.
void cookie_pair_free(cookie_pair *pair)
{
	ZAS_check_obj(pair, COOKIE_PAIR_MAGIC);
	memset(pair, 0, sizeof *pair);
}

// The request head the list belongs to: the backend request's when the task has one,
// else the client request's.
struct http *request_http(ZRT_CTX ctx)
{
	if (ctx->http_bereq != nullptr)
		return ctx->http_bereq;
	return ctx->http_req;
}

// `pair` must be on `cookies`. Its link leads along `deleted` afterwards, so a loop that goes on
// after this call needs CO_FOREACH_SAFE, which has the successor in hand. Both counts change
// together with the queues; zmod_count and the sizing in mark_duplicates rely on that.
void move_to_deleted(cookie *list, cookie_pair *pair)
{
	ZAS_assert(list->cookies_len > 0);
	TAILQ_REMOVE(&list->cookies, pair, list);
	list->cookies_len--;
	TAILQ_INSERT_TAIL(&list->deleted, pair, list);
	list->deleted_len++;
}

// Names are compared exactly; `name_len` is strlen(name).
bool same_name(const cookie_pair *pair, const char *name, size_t name_len)
{
	ZAS_check_obj(pair, COOKIE_PAIR_MAGIC);
	// The lengths are compared first, so memcmp reads no further than either name goes.
	return pair->name_len == name_len && memcmp(pair->name, name, name_len) == 0;
}

// Moves the pairs named `name` (or matching `re`) to `deleted`; kept pairs only with
// `delete_keep`.
void delete_pairs(ZRT_CTX ctx, cookie *list, const char *name, const zre_t *re, bool delete_keep)
{
	// Callers pass either `name` or `re` and NULL for the other; a non-NULL `re` decides alone.
	// The walk does not stop at a match, so deleting "a" from "a=1; b=2; a=3" moves both pairs
	// named a.
	const size_t name_len = name != nullptr ? strlen(name) : 0;
	cookie_pair *pair, *next;
	CO_FOREACH_SAFE(pair, &list->cookies, next)
	{
		ZAS_check_obj(pair, COOKIE_PAIR_MAGIC);
		if (pair->keep && !delete_keep)
			continue;
		if (re != nullptr ? ZRT_re_match(ctx, pair->name, re) != 0
				  : same_name(pair, name, name_len))
			move_to_deleted(list, pair);
	}
}

// Only sets the mark; nothing is dropped here. Unmarked pairs leave the list when cookie_string
// runs with keep_mode set. A pair added afterwards is not covered by an earlier call and needs its
// own mark.
void keep_pairs(ZRT_CTX ctx, cookie *list, const char *name, const zre_t *re)
{
	const size_t name_len = name != nullptr ? strlen(name) : 0;
	cookie_pair *pair;
	TAILQ_FOREACH(pair, &list->cookies, list)
	{
		ZAS_check_obj(pair, COOKIE_PAIR_MAGIC);
		if (re != nullptr ? ZRT_re_match(ctx, pair->name, re) != 0
				  : same_name(pair, name, name_len))
			pair->keep = 1;
	}
}

// Wipes matching pairs that were already moved to `deleted`; pairs still on `cookies` are not
// touched, even with the same name.
void remove_deleted_pairs(ZRT_CTX ctx, cookie *list, const char *name, const zre_t *re)
{
	const size_t name_len = name != nullptr ? strlen(name) : 0;
	cookie_pair *pair, *next;
	CO_FOREACH_SAFE(pair, &list->deleted, next)
	{
		ZAS_check_obj(pair, COOKIE_PAIR_MAGIC);
		if (re != nullptr ? ZRT_re_match(ctx, pair->name, re) != 0
				  : same_name(pair, name, name_len)) {
			ZAS_assert(list->deleted_len > 0);
			// Unlinking has to come before the wipe, since TAILQ_REMOVE reads the links that
			// cookie_pair_free clears.
			TAILQ_REMOVE(&list->deleted, pair, list);
			list->deleted_len--;
			cookie_pair_free(pair);
		}
	}
}

// ---- remove_all_duplicates ----

uint64_t name_hash(const cookie_pair *pair)
{
	// Equal names give equal hashes, which is all the table needs: mark_duplicates compares length
	// and bytes as well, so two names that share a slot cost extra steps but are not taken for
	// duplicates. The multiplication wraps, which is defined for unsigned types.
	uint64_t h = 0xCBF29CE484222325ULL;
	for (size_t i = 0; i < pair->name_len; i++) {
		h ^= static_cast<unsigned char>(pair->name[i]);
		h *= 0x100000001B3ULL;
	}
	return h;
}

// Walking from the end that survives, a pair whose name was met before is marked. With
// room on the workspace the names met go into an open-addressing table there (a
// client's header may hold thousands of pairs); without it every pair is compared with
// those walked before it: the same marks, only slower.
void mark_duplicates(ZRT_CTX ctx, cookie *list, bool keep_last)
{
	cookie_pair *pair;
	// Marks left by an earlier call are cleared first, or a pair that was once a duplicate would
	// be moved out even after its twin had gone.
	TAILQ_FOREACH(pair, &list->cookies, list)
	{
		ZAS_check_obj(pair, COOKIE_PAIR_MAGIC);
		pair->duplicate = 0;
	}
	if (list->cookies_len < 2)
		return;
	// Steps away from the surviving end. For "a=1; b=2; a=3" with keep_last the order is a=3, b=2,
	// a=1, so a=1 is marked; without it the walk starts at a=1 and a=3 is marked.
	auto step = [keep_last](cookie_pair *p) {
		return keep_last ? TAILQ_PREV(p, cookie_pair_queue, list) : TAILQ_NEXT(p, list);
	};
	cookie_pair *start =
	    keep_last ? TAILQ_LAST(&list->cookies, cookie_pair_queue) : TAILQ_FIRST(&list->cookies);

	// A power of two, so that `& (slots - 1)` can stand in for a modulo, and at least twice the
	// number of pairs, so that a probe is sure to meet an empty slot and end. 8 pairs get 16
	// slots, 9 pairs get 32.
	size_t slots = 16;
	while (slots < 2 * list->cookies_len)
		slots *= 2;
	const unsigned room = WS_ReserveAll(ctx->ws);
	auto front = reinterpret_cast<uintptr_t>(WS_Front(ctx->ws));
	// Bytes needed to align the front for pointers: with 8-byte alignment, a front at remainder 5
	// gives 3, and one at remainder 0 gives 0 thanks to the outer modulo.
	const uintptr_t pad =
	    (alignof(cookie_pair *) - front % alignof(cookie_pair *)) % alignof(cookie_pair *);
	// `room >= pad` is tested first because the unsigned subtraction would wrap otherwise.
	if (room >= pad && (room - pad) / sizeof(cookie_pair *) >= slots) {
		auto **table = reinterpret_cast<cookie_pair **>(front + pad);
		memset(table, 0, slots * sizeof *table);
		for (pair = start; pair != nullptr; pair = step(pair)) {
			// Linear probing: the loop ends at the same name or at an empty slot. Only the first
			// pair met with a name enters the table, so that one stays unmarked.
			size_t i = name_hash(pair) & (slots - 1);
			for (; table[i] != nullptr; i = (i + 1) & (slots - 1))
				if (table[i]->name_len == pair->name_len &&
				    memcmp(table[i]->name, pair->name, pair->name_len) == 0)
					break;
			if (table[i] != nullptr)
				pair->duplicate = 1;
			else
				table[i] = pair;
		}
		// The table is scratch space; releasing with 0 gives all of it back. Only the marks on the
		// pairs outlive this function.
		WS_Release(ctx->ws, 0);
		return;
	}
	WS_Release(ctx->ws, 0);
	// Marked pairs can be skipped when comparing: the first pair walked with any name stays
	// unmarked, so it is found for each later one.
	for (pair = start; pair != nullptr; pair = step(pair))
		for (cookie_pair *seen = start; seen != pair; seen = step(seen))
			if (!seen->duplicate && seen->name_len == pair->name_len &&
			    memcmp(seen->name, pair->name, pair->name_len) == 0) {
				pair->duplicate = 1;
				break;
			}
}

// ---- regsub ----

// The text `pair`'s name or value becomes, or NULL after failing the task.
const char *substitute(ZRT_CTX ctx, const cookie_pair *pair, bool on_name, const zre_t *pattern,
		       const char *replace, bool repeat)
{
	const char *result =
	    ZRT_regsub(ctx, repeat ? 1 : 0, on_name ? pair->name : pair->value, pattern, replace);
	if (result == nullptr) {
		ZRT_fail(ctx, "cookieovra.regsub(): Out of workspace");
		return nullptr;
	}
	const co_text_e what = on_name ? CO_TEXT_NAME : CO_TEXT_VALUE;
	// The replacement can bring in bytes that neither the pattern nor the old text had, so the
	// result is checked by the same rules zmod_add applies before it may reach the header.
	if (!cookieovra_text_storable(result, what)) {
		cookieovra_fail_invalid(ctx, "regsub", what);
		return nullptr;
	}
	return result;
}

// One walk over the selected pairs; with `apply` unset it only proves that every
// substitution fits and is storable, so a refused one leaves the whole list as it was.
bool regsub_walk(ZRT_CTX ctx, cookie *list, const zre_t *selector, bool on_name,
		 const zre_t *pattern, const char *replace, bool repeat, bool apply)
{
	cookie_pair *pair, *next;
	CO_FOREACH_SAFE(pair, &list->cookies, next)
	{
		ZAS_check_obj(pair, COOKIE_PAIR_MAGIC);
		// The selector sees the pair's name before this walk has changed it, and each pair is
		// visited once. Both walks therefore select the same pairs, even when names are being
		// rewritten.
		if (ZRT_re_match(ctx, pair->name, selector) == 0)
			continue;
		const char *result = substitute(ctx, pair, on_name, pattern, replace, repeat);
		if (result == nullptr)
			return false;
		if (!apply)
			continue;
		if (on_name) {
			pair->name = result;
			pair->name_len = strlen(result);
			// A pair without a name would be written as "=value", so a name substituted down to
			// nothing takes the pair out of the list. An empty value is fine and stays.
			if (pair->name_len == 0)
				move_to_deleted(list, pair);
		} else {
			pair->value = result;
			pair->value_len = strlen(result);
		}
	}
	return true;
}

}  // namespace

// ---- the list ----

struct cookie *cookie_get_ctx(ZRT_CTX ctx, struct zmod_priv *priv_task, const char *header)
{
	co_container *container = cookieovra_get_container(ctx, priv_task);
	if (container == nullptr)
		return nullptr;
	// The header is read once per list. Later calls get the same list with its edits, and a header
	// changed in the meantime is not noticed until reset_list has dropped the list.
	if (container->cookies != nullptr) {
		check_list(container->cookies);
		return container->cookies;
	}
	auto *list = static_cast<cookie *>(WS_Alloc(ctx->ws, sizeof(cookie)));
	if (list == nullptr) {
		ZRT_fail(ctx, "cookieovra.cookie_init(): Out of workspace");
		return nullptr;
	}
	memset(list, 0, sizeof *list);
	list->magic = COOKIE_MAGIC;
	TAILQ_INIT(&list->cookies);
	TAILQ_INIT(&list->deleted);
	// Attached before any parsing, so cookieovra_container_free finds the list even if a later
	// step fails. A NULL `header` asks for an empty list, which is how zmod_parse prepares for its
	// own text.
	container->cookies = list;
	if (header == nullptr)
		return list;
	zsl_task_log(ctx, SLT_Debug, "cookieovra.init(%s)", header + 1);
	struct http *http = request_http(ctx);
	if (http == nullptr) {
		ZRT_fail(ctx, "%s", invalid_req_context);
		return nullptr;
	}
	const char *value = nullptr;
	if (http_GetHdr(http, header, &value) != 0)
		cookie_parse(ctx, list, value);
	return list;
}

namespace {

// The pairs of one parse, cut one after the other from a single reservation of the
// workspace: they lie where one allocation each would have put them, without an
// allocation call per pair. When the reservation has no room left the rest go through
// cookie_pair_init, which fails the task the same way it always does.
class pair_carver {
public:
	explicit pair_carver(ZRT_CTX ctx) : ctx_(ctx)
	{
		// Between here and release() the rest of the workspace belongs to this object. That is why
		// parse_text makes its copy before creating it, and why next() releases before it falls
		// back to an ordinary allocation.
		const unsigned room = WS_ReserveAll(ctx->ws);
		front_ = static_cast<char *>(WS_Front(ctx->ws));
		const auto at = reinterpret_cast<uintptr_t>(front_);
		const size_t pad =
		    (alignof(cookie_pair) - at % alignof(cookie_pair)) % alignof(cookie_pair);
		room_ = room;
		// The padding counts as used, so offsets run from front_ itself and the size given to
		// WS_Release covers the gap before the first pair.
		used_ = pad;
	}
	pair_carver(const pair_carver &) = delete;
	pair_carver &operator=(const pair_carver &) = delete;
	~pair_carver() { release(); }

	cookie_pair *next()
	{
		// The padding alone may exceed the room, in which case `room_ - used_` would wrap to a
		// huge number; the middle test rules that out. Once released, the object stays in fallback
		// mode for all further calls.
		if (!reserved_ || room_ < used_ || room_ - used_ < sizeof(cookie_pair)) {
			release();
			return cookie_pair_init(ctx_);
		}
		auto *pair = reinterpret_cast<cookie_pair *>(front_ + used_);
		used_ += sizeof(cookie_pair);
		carved_ = true;
		memset(pair, 0, sizeof *pair);
		pair->magic = COOKIE_PAIR_MAGIC;
		return pair;
	}

	// Keeps the pairs cut so far and ends the reservation.
	void release()
	{
		if (!reserved_)
			return;
		reserved_ = false;
		// If no pair was cut, the padding is given back as well.
		WS_Release(ctx_->ws, carved_ ? static_cast<unsigned>(used_) : 0);
	}

private:
	ZRT_CTX ctx_;
	char *front_;
	size_t room_;
	size_t used_;
	bool reserved_ = true;
	bool carved_ = false;
};

// cookie_parse of the `len` bytes of `text` (NULL when `len` is 0).
void parse_text(ZRT_CTX ctx, struct cookie *list, const char *text, size_t len)
{
	check_list(list);
	// Parsing fills a fresh list and does not merge; callers have to pass one without live pairs.
	ZAS_assert(TAILQ_EMPTY(&list->cookies) && list->cookies_len == 0);
	if (len == 0)
		return;
	// Copies the terminating NUL too, which ends the last value, so `text[len]` must be that NUL.
	// `len < INT_MAX` keeps `len + 1` within an int. The names and values of the pairs point into
	// this copy.
	auto *copy = len < INT_MAX
			 ? static_cast<char *>(WS_Copy(ctx->ws, text, static_cast<int>(len + 1)))
			 : nullptr;
	if (copy == nullptr) {
		ZRT_fail(ctx, "cookieovra.parse(): Out of workspace");
		return;
	}
	char *const end = copy + len;
	pair_carver pairs(ctx);
	for (char *p = copy; p < end;) {
		// For "a=1; b=2" the first round has eq at 1 and semi at 3, giving a value of length 3 - 2
		// = 1, and p moves to 4. The second skips the blank, has eq at 6 and no semicolon, so the
		// value runs to the end: 8 - 7 = 1.
		char *name = p;
		// Only leading blanks and control bytes are dropped; a blank before '=' or ';' remains
		// part of the name or value.
		while (name < end && *name >= 0x01 && *name <= 0x20)
			name++;
		// Names are short: walk to the name's end, then look for the pair's end.
		char *eq = name;
		while (eq < end && *eq != '=' && *eq != ';')
			eq++;
		// The search starts after the first '=', so further ones belong to the value: "a=b=c" is
		// the name a with the value "b=c".
		char *semi = eq;
		if (eq < end && *eq == '=')
			semi = static_cast<char *>(
			    memchr(eq + 1, ';', static_cast<size_t>(end - (eq + 1))));
		else
			eq = nullptr;
		if (semi == end)
			semi = nullptr;
		char *pair_end = semi != nullptr ? semi : end;
		p = semi != nullptr ? semi + 1 : end;
		if (semi != nullptr)
			*semi = '\0';
		// Pieces with no '=' or with nothing before it, such as "flag" or "=x", are left out, so a
		// list written back does not contain them.
		if (eq == nullptr || eq == name)
			continue;
		cookie_pair *pair = pairs.next();
		if (pair == nullptr)
			return;
		*eq = '\0';
		pair->name = name;
		pair->name_len = static_cast<size_t>(eq - name);
		pair->value = eq + 1;
		pair->value_len = static_cast<size_t>(pair_end - (eq + 1));
		TAILQ_INSERT_TAIL(&list->cookies, pair, list);
		list->cookies_len++;
	}
}

}  // namespace

void cookie_parse(ZRT_CTX ctx, struct cookie *list, const char *text)
{
	parse_text(ctx, list, text, co_text_empty(text) ? 0 : strlen(text));
}

// Returns the pairs joined as "a=1; b=2", after `prefix` and a blank if one is given. The result
// is "" when nothing is left to write and NULL once the task has failed. With keep_mode set this
// also changes the list: unmarked pairs move to `deleted`.
const char *cookie_string(ZRT_CTX ctx, struct cookie *list, const char *prefix)
{
	check_list(list);
	if (TAILQ_EMPTY(&list->cookies))
		return "";
	// The text is built straight in the reserved workspace, whose final length is not known
	// beforehand. Each way out from here on must release it exactly once, and before ZRT_fail
	// where there is a failure.
	const unsigned room = WS_ReserveAll(ctx->ws);
	char *const out = static_cast<char *>(WS_Front(ctx->ws));
	size_t used = 0;
	// One byte stays for the terminating NUL.
	const size_t limit = room > 0 ? room - 1 : 0;
	auto put = [&](const char *bytes, size_t n) {
		// `used` does not pass `limit`, so the subtraction cannot wrap. A room of 10 bytes leaves
		// 9 for text.
		if (n > limit - used)
			return false;
		memcpy(out + used, bytes, n);
		used += n;
		return true;
	};
	bool fits = room > 0;
	if (fits && prefix != nullptr)
		fits = put(prefix, strlen(prefix)) && put(" ", 1);
	// Counts pairs, not bytes: it decides whether "; " is due, and it tells a bare prefix from a
	// text with cookies in it.
	size_t written = 0;
	cookie_pair *pair, *next;
	CO_FOREACH_SAFE(pair, &list->cookies, next)
	{
		if (!fits)
			break;
		ZAS_check_obj(pair, COOKIE_PAIR_MAGIC);
		ZAS_check_nonzero(pair->value);
		if (list->keep_mode && !pair->keep) {
			move_to_deleted(list, pair);
			continue;
		}
		fits = (written == 0 || put("; ", 2)) && put(pair->name, pair->name_len) &&
		       put("=", 1) && put(pair->value, pair->value_len);
		written++;
	}
	if (!fits) {
		WS_Release(ctx->ws, 0);
		ZRT_fail(ctx, "cookieovra.cookie_string(): Out of workspace");
		return nullptr;
	}
	// All pairs may have been dropped by keep_mode; then the prefix is thrown away too, so
	// zmod_write sees an empty text and sets no header.
	if (written == 0) {
		WS_Release(ctx->ws, 0);
		return "";
	}
	out[used] = '\0';
	// A NUL inside a piece would make the string shorter than the bytes written, and readers would
	// lose the rest unnoticed.
	if (strlen(out) != used) {
		WS_Release(ctx->ws, 0);
		ZRT_fail(ctx, "cookieovra.cookie_string(): Workspace error");
		return nullptr;
	}
	WS_Release(ctx->ws, static_cast<unsigned>(used + 1));
	return out;
}

namespace {

// Wipes every pair of `queue`, counting them off `len`; the queue is left empty. Each pair
// is wiped as the walk leaves it, without unlinking it first: the whole queue goes.
void free_pairs(cookie_pair_queue *queue, size_t *len)
{
	cookie_pair *pair, *next;
	CO_FOREACH_SAFE(pair, queue, next)
	{
		ZAS_assert(*len > 0);
		(*len)--;
		cookie_pair_free(pair);
	}
	// The wiped pairs are still what the queue head points at, so the head is set up anew.
	TAILQ_INIT(queue);
}

}  // namespace

// Wipes the list as well as its pairs. Whoever holds the pointer must clear it, as reset_list
// does, or the next check_list would meet a wiped object.
void cookie_free(struct cookie *list)
{
	check_list(list);
	free_pairs(&list->deleted, &list->deleted_len);
	free_pairs(&list->cookies, &list->cookies_len);
	ZAS_assert(list->cookies_len == 0 && list->deleted_len == 0);
	memset(list, 0, sizeof *list);
}

// ---- the ZCL functions ----

namespace {

// Every call writes a debug record, so the texts are put together by hand instead of
// through a format.
template <size_t N>
void debug_fixed(ZRT_CTX ctx, const char (&text)[N])
{
	zsl_task_log_text(ctx, SLT_Debug, text, N - 1);
}

// "cookieovra.<function>(<argument>)".
void debug_call(ZRT_CTX ctx, const char *function, const char *argument)
{
	static const char head[] = "cookieovra.", lparen[] = "(", rparen[] = ")";
	const char *shown = cookieovra_shown(argument);
	const txt pieces[] = {
	    {head, head + sizeof head - 1}, {function, function + strlen(function)},
	    {lparen, lparen + 1},           {shown, shown + strlen(shown)},
	    {rparen, rparen + 1},
	};
	zsl_task_log_joined(ctx, SLT_Debug, pieces, sizeof pieces / sizeof pieces[0]);
}

// The start of a function named after its main argument: its debug record, then the
// task's list (NULL after a failure).
cookie *list_for(ZRT_CTX ctx, struct zmod_priv *priv_task, const char *function,
		 const char *argument)
{
	CO_CHECK_CTX(ctx);
	debug_call(ctx, function, argument);
	return cookie_get_ctx(ctx, priv_task, H_Cookie);
}

}  // namespace

ZCL_STRING zmod_get(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_STRING name, ZCL_STRING def,
		    ZCL_ENUM occurrence)
{
	cookie *list = list_for(ctx, priv_task, "get", name);
	if (list == nullptr || co_text_empty(name))
		return def;
	// With "a=1; a=2" the default ends at 1, while LAST walks on and ends at 2. A cookie with an
	// empty value yields "" and not `def`, because `found` is set.
	const bool last = occurrence == zmod_enum_LAST;
	const size_t name_len = strlen(name);
	const char *found = nullptr;
	cookie_pair *pair;
	TAILQ_FOREACH(pair, &list->cookies, list)
	{
		if (!same_name(pair, name, name_len))
			continue;
		found = pair->value;
		if (!last)
			break;
	}
	return found != nullptr ? found : def;
}

ZCL_STRING zmod_get_regex(ZRT_CTX ctx, struct zmod_priv *priv_task, struct zmod_priv *priv_call,
			  ZCL_STRING regex, ZCL_STRING def)
{
	cookie *list = list_for(ctx, priv_task, "get_regex", regex);
	if (list == nullptr)
		return def;
	// An empty expression fails the task here, since cookieovra_regex_get_pos returns NULL for it,
	// whereas zmod_get merely returns `def` for an empty name.
	const zre_t *re = cookieovra_regex_or_fail(ctx, priv_call, regex, CO_ZRE_E_NAME);
	if (re == nullptr)
		return def;
	cookie_pair *pair;
	TAILQ_FOREACH(pair, &list->cookies, list)
	{
		ZAS_check_obj(pair, COOKIE_PAIR_MAGIC);
		if (ZRT_re_match(ctx, pair->name, re) != 0)
			return pair->value;
	}
	return def;
}

ZCL_VOID zmod_delete(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_STRING name,
		     ZCL_BOOL delete_keep)
{
	cookie *list = list_for(ctx, priv_task, "delete", name);
	if (list == nullptr || co_text_empty(name))
		return;
	delete_pairs(ctx, list, name, nullptr, delete_keep != 0);
}

ZCL_VOID zmod_add(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_STRING name, ZCL_STRING value,
		  ZCL_BOOL keep, ZCL_BOOL override)
{
	CO_CHECK_CTX(ctx);
	zsl_task_log(ctx, SLT_Debug, "cookieovra.add(%s)", cookieovra_shown(name));
	// Names and values reach the Cookie header as given: a line break would split it,
	// a ';' would smuggle another cookie to the backend.
	if (!cookieovra_text_storable(name, CO_TEXT_NAME)) {
		cookieovra_fail_invalid(ctx, "add", CO_TEXT_NAME);
		return;
	}
	if (!cookieovra_text_storable(value, CO_TEXT_VALUE)) {
		cookieovra_fail_invalid(ctx, "add", CO_TEXT_VALUE);
		return;
	}
	cookie *list = cookie_get_ctx(ctx, priv_task, H_Cookie);
	if (list == nullptr || co_text_empty(name))
		return;
	// Passes 1 for delete_keep, so pairs marked by an earlier keep are replaced too. This must run
	// before the new pair is linked, or it would be removed along with the old ones.
	if (override)
		zmod_delete(ctx, priv_task, name, 1);
	cookie_pair *pair = cookie_pair_init(ctx);
	if (pair == nullptr)
		return;
	// The pair stores the caller's pointers without copying, so both texts must stay valid as long
	// as the list is used.
	pair->name = name;
	pair->name_len = strlen(name);
	pair->value = value != nullptr ? value : "";
	pair->value_len = strlen(pair->value);
	pair->keep = keep ? 1 : 0;
	// At the head, so zmod_get without LAST finds the added pair before one of the same name from
	// the header.
	TAILQ_INSERT_HEAD(&list->cookies, pair, list);
	list->cookies_len++;
}

ZCL_VOID zmod_delete_regex(ZRT_CTX ctx, struct zmod_priv *priv_task, struct zmod_priv *priv_call,
			   ZCL_STRING regex, ZCL_BOOL delete_keep)
{
	cookie *list = list_for(ctx, priv_task, "delete_regex", regex);
	if (list == nullptr)
		return;
	const zre_t *re = cookieovra_regex_or_fail(ctx, priv_call, regex, CO_ZRE_E_NAME);
	if (re != nullptr)
		delete_pairs(ctx, list, nullptr, re, delete_keep != 0);
}

ZCL_VOID zmod_keep(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_STRING name)
{
	cookie *list = list_for(ctx, priv_task, "keep", name);
	if (list == nullptr)
		return;
	// Set even when the name is empty or matches nothing. A call with an empty name on an
	// otherwise unmarked list therefore makes the next write drop every pair.
	list->keep_mode = 1;
	if (!co_text_empty(name))
		keep_pairs(ctx, list, name, nullptr);
}

ZCL_VOID zmod_keep_regex(ZRT_CTX ctx, struct zmod_priv *priv_task, struct zmod_priv *priv_call,
			 ZCL_STRING regex)
{
	cookie *list = list_for(ctx, priv_task, "keep_regex", regex);
	ZAS_check_nonzero(priv_call);
	if (list == nullptr)
		return;
	// As in zmod_keep, the mode is switched on before the empty check, and an empty expression
	// does not fail the task here.
	list->keep_mode = 1;
	if (co_text_empty(regex))
		return;
	const zre_t *re = cookieovra_regex_or_fail(ctx, priv_call, regex, CO_ZRE_E_NAME);
	if (re != nullptr)
		keep_pairs(ctx, list, nullptr, re);
}

ZCL_VOID zmod_remove_deleted(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_STRING name)
{
	cookie *list = list_for(ctx, priv_task, "remove_deleted", name);
	if (list == nullptr || co_text_empty(name))
		return;
	remove_deleted_pairs(ctx, list, name, nullptr);
}

ZCL_VOID zmod_remove_deleted_regex(ZRT_CTX ctx, struct zmod_priv *priv_task,
				   struct zmod_priv *priv_call, ZCL_STRING regex)
{
	cookie *list = list_for(ctx, priv_task, "remove_deleted_regex", regex);
	if (list == nullptr)
		return;
	const zre_t *re = cookieovra_regex_or_fail(ctx, priv_call, regex, CO_ZRE_E_NAME);
	if (re != nullptr)
		remove_deleted_pairs(ctx, list, nullptr, re);
}

ZCL_VOID zmod_remove_duplicate(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_STRING name,
			       ZCL_ENUM keep)
{
	cookie *list = list_for(ctx, priv_task, "remove_duplicate", name);
	if (list == nullptr || co_text_empty(name))
		return;
	const size_t name_len = strlen(name);
	cookie_pair *pair;
	// The search starts at the end opposite the one to keep, and at most one pair is moved per
	// call: with "a=1; a=2; a=3", LAST moves a=1 and leaves the other two.
	if (keep == zmod_enum_LAST) {
		TAILQ_FOREACH(pair, &list->cookies, list)
		{
			if (same_name(pair, name, name_len))
				break;
		}
	} else {
		TAILQ_FOREACH_REVERSE(pair, &list->cookies, cookie_pair_queue, list)
		{
			if (same_name(pair, name, name_len))
				break;
		}
	}
	if (pair != nullptr)
		move_to_deleted(list, pair);
}

ZCL_VOID zmod_remove_all_duplicates(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_ENUM keep)
{
	cookie *list = list_for(ctx, priv_task, "remove_all_duplicates", keep);
	if (list == nullptr)
		return;
	mark_duplicates(ctx, list, keep == zmod_enum_LAST);
	cookie_pair *pair, *next;
	CO_FOREACH_SAFE(pair, &list->cookies, next)
	{
		ZAS_check_obj(pair, COOKIE_PAIR_MAGIC);
		if (pair->duplicate)
			move_to_deleted(list, pair);
	}
}

ZCL_INT zmod_count(ZRT_CTX ctx, struct zmod_priv *priv_task)
{
	CO_CHECK_CTX(ctx);
	cookie *list = cookie_get_ctx(ctx, priv_task, H_Cookie);
	long n = 0;
	// In keep mode this counts the marked pairs, which are the ones cookie_string would write, but
	// without moving the others out.
	if (list != nullptr && list->keep_mode) {
		cookie_pair *pair;
		TAILQ_FOREACH(pair, &list->cookies, list)
		{
			ZAS_check_obj(pair, COOKIE_PAIR_MAGIC);
			n += pair->keep;
		}
	} else if (list != nullptr) {
		n = static_cast<long>(list->cookies_len);
	}
	zsl_task_log(ctx, SLT_Debug, "cookieovra.count(%ld)", n);
	return n;
}

ZCL_VOID zmod_write(ZRT_CTX ctx, struct zmod_priv *priv_task)
{
	CO_CHECK_CTX(ctx);
	debug_fixed(ctx, "cookieovra.write()");
	cookie *list = cookie_get_ctx(ctx, priv_task, H_Cookie);
	if (list == nullptr)
		return;
	// The new text is made before the old header is removed, so a failure leaves the request as it
	// was. An empty text means the header is removed and not replaced.
	const char *text = cookie_string(ctx, list, &H_Cookie[1]);
	if (text == nullptr)
		return;
	struct http *http = request_http(ctx);
	if (http == nullptr) {
		ZRT_fail(ctx, "%s", invalid_req_context);
		return;
	}
	http_Unset(http, H_Cookie);
	if (*text != '\0')
		http_SetHeader(http, text);
}

ZCL_STRING zmod_as_string(ZRT_CTX ctx, struct zmod_priv *priv_task)
{
	CO_CHECK_CTX(ctx);
	debug_fixed(ctx, "cookieovra.as_string()");
	cookie *list = cookie_get_ctx(ctx, priv_task, H_Cookie);
	if (list == nullptr)
		return "";
	const char *text = cookie_string(ctx, list, nullptr);
	return text != nullptr ? text : "";
}

namespace {

void reset_list(ZRT_CTX ctx, struct zmod_priv *priv_task, co_container **out)
{
	// `*out` is NULL only if the container could not be made, which lets zmod_parse tell that
	// failure from there having been no list to drop.
	co_container *container = cookieovra_get_container(ctx, priv_task);
	*out = container;
	if (container == nullptr || container->cookies == nullptr)
		return;
	cookie_free(container->cookies);
	container->cookies = nullptr;
}

}  // namespace

ZCL_VOID zmod_reset(ZRT_CTX ctx, struct zmod_priv *priv_task)
{
	CO_CHECK_CTX(ctx);
	debug_fixed(ctx, "cookieovra.reset()");
	co_container *container;
	// The next function that needs the list parses the Cookie header again, so edits not yet
	// written are lost, and keep_mode and the marks with them.
	reset_list(ctx, priv_task, &container);
}

ZCL_VOID zmod_parse(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_STRING cookies)
{
	CO_CHECK_CTX(ctx);
	debug_fixed(ctx, "cookieovra.parse()");
	// The text may come from the client; what write puts into the header must stay one
	// header line.
	const size_t len = cookies != nullptr ? strlen(cookies) : 0;
	if (!cookieovra_text_storable_len(cookies != nullptr ? cookies : "", len, CO_TEXT_TEXT)) {
		cookieovra_fail_invalid(ctx, "parse", CO_TEXT_TEXT);
		return;
	}
	co_container *container;
	// Comes after the check, so a refused text leaves the present list alone. The list fetched
	// next is new and empty, as parse_text requires; a NULL or empty text simply leaves it that
	// way.
	reset_list(ctx, priv_task, &container);
	if (container == nullptr)
		return;
	cookie *list = cookie_get_ctx(ctx, priv_task, nullptr);
	if (list != nullptr)
		parse_text(ctx, list, cookies, len);
}

ZCL_VOID zmod_regsub(ZRT_CTX ctx, struct zmod_priv *priv_task, struct zmod_priv *priv_call,
		     ZCL_STRING name, ZCL_ENUM where, ZCL_STRING pattern, ZCL_STRING replace,
		     ZCL_BOOL repeat)
{
	CO_CHECK_CTX(ctx);
	zsl_task_log(ctx, SLT_Debug, "cookieovra.regsub('%s', %s, '%s', '%s', %u)",
		     cookieovra_shown(name), cookieovra_shown(where), cookieovra_shown(pattern),
		     cookieovra_shown(replace), repeat ? 1U : 0U);
	ZAS_check_nonzero(priv_call);
	cookie *list = cookie_get_ctx(ctx, priv_task, H_Cookie);
	if (list == nullptr || co_text_empty(name) || co_text_empty(pattern))
		return;
	const zre_t *selector = cookieovra_regex_or_fail(ctx, priv_call, name, CO_ZRE_E_NAME);
	if (selector == nullptr)
		return;
	// The two expressions use different slots of the call site's record, so neither is returned in
	// place of the other.
	const zre_t *re = cookieovra_regex_or_fail(ctx, priv_call, pattern, CO_ZRE_E_PATTERN);
	if (re == nullptr)
		return;
	const bool on_name = where == zmod_enum_NAME;
	// The proving walk's texts are dropped again; the second walk makes the same ones.
	const uintptr_t mark = WS_Snapshot(ctx->ws);
	const bool storable =
	    regsub_walk(ctx, list, selector, on_name, re, replace, repeat != 0, false);
	// Nothing points into the dropped texts, because the proving walk stores no result in a pair.
	// The second walk starts from the same mark and so has the same room.
	WS_Reset(ctx->ws, mark);
	if (storable)
		regsub_walk(ctx, list, selector, on_name, re, replace, repeat != 0, true);
}
