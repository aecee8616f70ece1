// The URL record of a task: obtaining and parsing it, writing the path and the query
// back, sorting and thinning the query, the per-call-site expressions, and the
// whole-URL functions (parse, reset, write, as_string, tolower, toupper).
#include <pthread.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "urlovra.h"
#include "zeltrop/zas.h"
#include "zeltrop/zrnd.h"

namespace {

// Serialises the first compilation at every call site; readers go without it.
pthread_mutex_t regex_lock = PTHREAD_MUTEX_INITIALIZER;

const char invalid_context[] = "Invalid req/bereq context";

void urlovra_regex_free(void *priv)
{
	auto *re = static_cast<zre_t *>(priv);
	ZRE_free(&re);
}

void urlovra_url_free(void *priv)
{
	if (priv == nullptr)
		return;
	auto *url = static_cast<urlovra_url *>(priv);
	ZAS_check_obj(url, URLOVRA_URL_MAGIC);
	query_pair *pair;
	while ((pair = TAILQ_FIRST(&url->query_pairs)) != nullptr)
		urlovra_pair_remove(url, pair);
	url_segment *seg;
	while ((seg = TAILQ_FIRST(&url->url_segments)) != nullptr)
		urlovra_segment_remove(url, seg);
	ZAS_assert(url->query_pairs_len == 0);
	ZAS_assert(url->url_segments_len == 0);
	url->leading_slash = url->trailing_slash = url->is_query_sorted = 0;
	url->url_keep_mode = url->query_keep_mode = 0;
	memset(url, 0, sizeof *url);
}

urlovra_url *urlovra_url_init(ZRT_CTX ctx)
{
	auto *url = static_cast<urlovra_url *>(WS_Alloc(ctx->ws, sizeof(urlovra_url)));
	if (url == nullptr) {
		ZRT_fail(ctx, "urlovra.url_init(): Out of workspace");
		return nullptr;
	}
	memset(url, 0, sizeof *url);
	url->magic = URLOVRA_URL_MAGIC;
	TAILQ_INIT(&url->url_segments);
	TAILQ_INIT(&url->query_pairs);
	return url;
}

urlovra_url *urlovra_url_install(ZRT_CTX ctx, struct zmod_priv *priv_task)
{
	urlovra_url *url = urlovra_url_init(ctx);
	if (url == nullptr)
		return nullptr;
	priv_task->priv = url;
	priv_task->free = urlovra_url_free;
	return url;
}

// The backend request when the task has one, else the client request.
struct http *urlovra_request_head(ZRT_CTX ctx)
{
	if (ctx->http_bereq != nullptr && ctx->http_bereq->magic == HTTP_MAGIC)
		return ctx->http_bereq;
	if (ctx->http_req != nullptr && ctx->http_req->magic == HTTP_MAGIC)
		return ctx->http_req;
	return nullptr;
}

// Cuts `input` into the empty record; false after failing the task.
bool urlovra_parse(ZRT_CTX ctx, urlovra_url *url, const char *input)
{
	ZAS_check_obj(url, URLOVRA_URL_MAGIC);
	ZAS_assert(TAILQ_EMPTY(&url->url_segments) && url->url_segments_len == 0);
	ZAS_assert(TAILQ_EMPTY(&url->query_pairs) && url->query_pairs_len == 0);
	if (input == nullptr || *input == '\0')
		return true;
	auto *copy = static_cast<char *>(WS_Copy(ctx->ws, input, -1));
	if (copy == nullptr) {
		ZRT_fail(ctx, "urlovra.parse(): Out of workspace");
		return false;
	}
	char *p = copy;
	if (*p == '/') {
		url->leading_slash = 1;
		p++;
	}
	if (*p != '\0' && *p != '?') {
		char last = '\0';
		while (*p != '\0' && *p != '?') {
			char *start = p;
			while (*p != '\0' && *p != '/' && *p != '?')
				p++;
			const size_t len = static_cast<size_t>(p - start);
			last = p[-1];
			if (*p == '/') {
				last = '/';
				*p++ = '\0';
			}
			if (len == 0)
				continue;
			url_segment *seg = url_segment_init(ctx);
			if (seg == nullptr)
				return false;
			seg->segment = start;
			seg->segment_len = len;
			urlovra_segment_insert(url, seg, -1);
		}
		url->trailing_slash = last == '/';
	}
	if (*p == '?') {
		*p++ = '\0';
		while (*p != '\0') {
			while (*p == '&')
				p++;
			if (*p == '\0')
				break;
			char *start = p;
			while (*p != '\0' && *p != '&')
				p++;
			char *end = p;
			if (*p == '&')
				*p++ = '\0';
			query_pair *pair = query_pair_init(ctx);
			if (pair == nullptr)
				return false;
			pair->name = start;
			char *eq = static_cast<char *>(
			    memchr(start, '=', static_cast<size_t>(end - start)));
			if (eq != nullptr) {
				*eq = '\0';
				pair->equal_sign_set = 1;
				pair->value = eq + 1;
				pair->value_len = static_cast<size_t>(end - pair->value);
				pair->name_len = static_cast<size_t>(eq - start);
			} else {
				pair->name_len = static_cast<size_t>(end - start);
			}
			urlovra_pair_insert(url, pair, -1);
		}
	}
	url->filename = url->extension = nullptr;
	url_segment *last = TAILQ_LAST(&url->url_segments, url_segment_list);
	if (last != nullptr) {
		const char *dot = strrchr(last->segment, '.');
		if (dot != nullptr && dot[1] != '\0') {
			const size_t cut = static_cast<size_t>(dot - last->segment);
			auto *name =
			    static_cast<char *>(WS_Alloc(ctx->ws, static_cast<unsigned>(cut + 1)));
			if (name == nullptr) {
				ZRT_fail(ctx, "urlovra.parse(): Out of workspace");
				return false;
			}
			memcpy(name, last->segment, cut);
			name[cut] = '\0';
			url->filename = name;
			url->extension = last->segment + cut + 1;
		}
	}
	return true;
}

// Text written straight into a reservation of all free workspace, one byte held back
// for the NUL. A piece that does not fit marks the buffer full and is not written, nor
// is anything after it.
struct urlovra_out {
	char *buf;
	size_t len;
	size_t cap;
	bool full;

	void put(const char *text, size_t n)
	{
		if (full || n > cap - len) {
			full = true;
			return;
		}
		memcpy(buf + len, text, n);
		len += n;
	}
	void put(char c)
	{
		if (full || len == cap) {
			full = true;
			return;
		}
		buf[len++] = c;
	}
};

// False (nothing reserved) when the free workspace cannot hold one character and its
// NUL.
bool urlovra_open_buffer(ZRT_CTX ctx, urlovra_out *out)
{
	const unsigned room = WS_ReserveAll(ctx->ws);
	if (room < 2) {
		WS_Release(ctx->ws, 0);
		return false;
	}
	const unsigned usable = room > INT_MAX ? INT_MAX : room;
	*out = {static_cast<char *>(WS_Front(ctx->ws)), 0, usable - 1U, false};
	return true;
}

// Terminates the text and keeps exactly it and its NUL on the workspace.
const char *urlovra_keep_buffer(ZRT_CTX ctx, urlovra_out *out)
{
	ZAS_assert(!out->full && out->len <= out->cap);
	out->buf[out->len] = '\0';
	WS_Release(ctx->ws, static_cast<unsigned>(out->len) + 1);
	return out->buf;
}

void urlovra_drop_buffer(ZRT_CTX ctx)
{
	WS_Release(ctx->ws, 0);
}

// The whole URL: path, and "?" and the query when there is one.
const char *urlovra_as_string(ZRT_CTX ctx, struct zmod_priv *priv_task, urlovra_slash leading,
			      urlovra_slash trailing, bool keep_equal_sign)
{
	const char *path = url_as_string(ctx, priv_task, -1, -1, leading, trailing);
	if (urlovra_task_failed(ctx))
		return nullptr;
	const char *query = query_as_string(ctx, priv_task, keep_equal_sign);
	// A query that did not fit failed the task: the path alone is not the URL.
	if (urlovra_task_failed(ctx))
		return nullptr;
	if (query == nullptr)
		return path;
	// Both texts are known; copying them is all the "%s?%s" format would do. Too little
	// room marks the workspace overflowed, as a format that did not fit does.
	const size_t path_len = strlen(path), query_len = strlen(query);
	const unsigned room = WS_ReserveAll(ctx->ws);
	if (room < 2 || path_len + query_len > room - 2) {
		WS_Release(ctx->ws, 0);
		WS_MarkOverflow(ctx->ws);
		ZRT_fail(ctx, "urlovra.as_string(): Out of workspace");
		return nullptr;
	}
	auto *whole = static_cast<char *>(WS_Front(ctx->ws));
	memcpy(whole, path, path_len);
	whole[path_len] = '?';
	memcpy(whole + path_len + 1, query, query_len + 1);
	WS_Release(ctx->ws, static_cast<unsigned>(path_len + query_len + 2));
	return whole;
}

// The passes every writer of the whole URL or the query runs first; both change the
// stored list for the rest of the task.
void urlovra_prepare_query(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_BOOL sort_query,
			   ZCL_ENUM query_unique)
{
	const urlovra_unique unique = urlovra_unique_mode(query_unique);
	if (unique != URLOVRA_UNIQUE_NONE)
		query_uniq(ctx, priv_task, unique);
	if (sort_query)
		query_sort(ctx, priv_task);
}

// A byte a request line cannot carry inside its URL field.
bool urlovra_unsafe_in_request_line(const char *text)
{
	for (const auto *p = reinterpret_cast<const unsigned char *>(text); *p != '\0'; p++)
		if (*p < 0x21 || *p == 0x7F)
			return true;
	return false;
}

void urlovra_reset(ZRT_CTX ctx, struct zmod_priv *priv_task)
{
	urlovra_log(ctx, "urlovra.reset()");
	if (priv_task->priv == nullptr)
		return;
	urlovra_url_free(priv_task->priv);
	priv_task->priv = nullptr;
	priv_task->free = nullptr;
}

enum urlovra_convert { CONVERT_ALL, CONVERT_URL, CONVERT_QUERY };

// ASCII letters only, whatever the locale.
void urlovra_case_bytes(char *text, size_t len, bool upper)
{
	for (size_t i = 0; i < len; i++) {
		const auto c = static_cast<unsigned char>(text[i]);
		if (upper && c >= 'a' && c <= 'z')
			text[i] = static_cast<char>(c - 'a' + 'A');
		else if (!upper && c >= 'A' && c <= 'Z')
			text[i] = static_cast<char>(c - 'A' + 'a');
	}
}

void tocase(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_ENUM convert, bool upper)
{
	urlovra_url *url = urlovra_url_get_ctx(ctx, priv_task, true);
	if (url == nullptr)
		return;
	urlovra_convert what = CONVERT_ALL;
	if (convert == zmod_enum_URL)
		what = CONVERT_URL;
	else if (convert == zmod_enum_QUERY)
		what = CONVERT_QUERY;
	if (what != CONVERT_QUERY) {
		url_segment *seg;
		TAILQ_FOREACH(seg, &url->url_segments, list)
		urlovra_case_bytes(seg->segment, seg->segment_len, upper);
	}
	if (what != CONVERT_URL) {
		query_pair *pair;
		TAILQ_FOREACH(pair, &url->query_pairs, list)
		{
			urlovra_case_bytes(pair->name, pair->name_len, upper);
			if (pair->value != nullptr)
				urlovra_case_bytes(pair->value, pair->value_len, upper);
		}
	}
}

// ---- the query's order and uniqueness ----

// Stable bottom-up merge sort of a singly linked chain through tqe_next; returns the
// new head. Equal pairs keep their order because ties take from the left run.
query_pair *urlovra_merge_sort(query_pair *head, size_t n)
{
	for (size_t width = 1; width < n; width *= 2) {
		query_pair *rest = head;
		query_pair *out = nullptr;
		query_pair **tail = &out;
		while (rest != nullptr) {
			query_pair *left = rest;
			query_pair *cut = left;
			for (size_t i = 1; i < width && cut->list.tqe_next != nullptr; i++)
				cut = cut->list.tqe_next;
			query_pair *right = cut->list.tqe_next;
			cut->list.tqe_next = nullptr;
			rest = nullptr;
			if (right != nullptr) {
				cut = right;
				for (size_t i = 1; i < width && cut->list.tqe_next != nullptr; i++)
					cut = cut->list.tqe_next;
				rest = cut->list.tqe_next;
				cut->list.tqe_next = nullptr;
			}
			while (left != nullptr && right != nullptr) {
				if (query_pair_cmp(right, left, true) < 0) {
					*tail = right;
					right = right->list.tqe_next;
				} else {
					*tail = left;
					left = left->list.tqe_next;
				}
				tail = &(*tail)->list.tqe_next;
			}
			*tail = left != nullptr ? left : right;
			while (*tail != nullptr)
				tail = &(*tail)->list.tqe_next;
		}
		head = out;
	}
	return head;
}

// `count` pointers on the free workspace, held by an open reservation that the caller
// ends with WS_Release(ws, 0); NULL, nothing reserved, when they do not fit. The free
// space may start anywhere after a text was trimmed to its length.
query_pair **urlovra_pointer_room(ZRT_CTX ctx, size_t count)
{
	const unsigned room = WS_ReserveAll(ctx->ws);
	auto *front = static_cast<char *>(WS_Front(ctx->ws));
	const size_t align = alignof(query_pair *);
	const size_t pad = (align - reinterpret_cast<uintptr_t>(front) % align) % align;
	if (room < pad || (room - pad) / sizeof(query_pair *) < count) {
		WS_Release(ctx->ws, 0);
		return nullptr;
	}
	return reinterpret_cast<query_pair **>(front + pad);
}

// Stable bottom-up merge sort of `n` pointers, `spare` holding as many; returns
// whichever of the two ends up sorted.
query_pair **urlovra_merge_sort_array(query_pair **a, query_pair **spare, size_t n)
{
	for (size_t width = 1; width < n; width *= 2) {
		for (size_t lo = 0; lo < n; lo += 2 * width) {
			const size_t mid = std::min(lo + width, n),
				     hi = std::min(lo + 2 * width, n);
			size_t l = lo, r = mid, k = lo;
			while (l < mid && r < hi)
				spare[k++] = query_pair_cmp(a[r], a[l], true) < 0 ? a[r++] : a[l++];
			while (l < mid)
				spare[k++] = a[l++];
			while (r < hi)
				spare[k++] = a[r++];
		}
		std::swap(a, spare);
	}
	return a;
}

uint64_t urlovra_hash_bytes(uint64_t h, const char *p, size_t len)
{
	for (size_t i = 0; i < len; i++) {
		h ^= static_cast<unsigned char>(p[i]);
		h *= 0x100000001B3ULL;
	}
	return h;
}

// Keyed by a seed drawn per pass, so names chosen by a client cannot be made to
// collide on purpose.
uint64_t urlovra_pair_hash(const query_pair *pair, bool key_value, uint64_t seed)
{
	uint64_t h = urlovra_hash_bytes(seed ^ 0xCBF29CE484222325ULL, pair->name, pair->name_len);
	if (key_value) {
		// A bare name and an empty value hash apart, as they compare apart.
		const char marker = pair->value == nullptr ? '\0' : '=';
		h = urlovra_hash_bytes(h, &marker, 1);
		if (pair->value != nullptr)
			h = urlovra_hash_bytes(h, pair->value, pair->value_len);
	}
	h ^= h >> 33;
	h *= 0xFF51AFD7ED558CCDULL;
	h ^= h >> 33;
	return h;
}

// The first-occurrence pass by comparing every pair with every later one, for a
// workspace too short to hold the hash table.
void urlovra_uniq_pairwise(urlovra_url *url, bool key_value)
{
	for (query_pair *i = TAILQ_FIRST(&url->query_pairs); i != nullptr;
	     i = TAILQ_NEXT(i, list)) {
		query_pair *j = TAILQ_NEXT(i, list);
		while (j != nullptr) {
			query_pair *next = TAILQ_NEXT(j, list);
			if (query_pair_cmp(i, j, key_value) == 0)
				urlovra_pair_remove(url, j);
			j = next;
		}
	}
}

// "urlovra.parse(%s)": a URL of everyday length is put together on the stack and
// written as it stands; a longer one goes through the format.
void urlovra_log_parse(ZRT_CTX ctx, const char *url_text)
{
	static const char head[] = "urlovra.parse(";
	char text[512];
	const size_t head_len = sizeof head - 1, len = strlen(url_text);
	if (len > sizeof text - head_len - 1) {
		URLOVRA_LOG(ctx, "urlovra.parse(%s)", url_text);
		return;
	}
	memcpy(text, head, head_len);
	memcpy(text + head_len, url_text, len);
	text[head_len + len] = ')';
	ZSLbt(ctx->zsl, SLT_Debug, txt{text, text + head_len + len + 1});
}

}  // namespace

// ---- shared operations ----

urlovra_slash urlovra_slash_mode(ZCL_ENUM e)
{
	if (e == zmod_enum_TRUE)
		return URLOVRA_SLASH_TRUE;
	if (e == zmod_enum_FALSE)
		return URLOVRA_SLASH_FALSE;
	return URLOVRA_SLASH_FROM_INPUT;
}

urlovra_unique urlovra_unique_mode(ZCL_ENUM e)
{
	if (e == zmod_enum_KEY)
		return URLOVRA_UNIQUE_KEY;
	if (e == zmod_enum_KEY_VALUE)
		return URLOVRA_UNIQUE_KEY_VALUE;
	return URLOVRA_UNIQUE_NONE;
}

bool urlovra_task_failed(ZRT_CTX ctx)
{
	return ctx->handling != nullptr && *ctx->handling == ZCL_RET_FAIL;
}

urlovra_url *urlovra_url_get_ctx(ZRT_CTX ctx, struct zmod_priv *priv_task, bool parse_from_url)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	ZAS_check_nonzero(priv_task);
	if (priv_task->priv != nullptr) {
		auto *url = static_cast<urlovra_url *>(priv_task->priv);
		ZAS_check_obj(url, URLOVRA_URL_MAGIC);
		return url;
	}
	urlovra_url *url = urlovra_url_install(ctx, priv_task);
	if (url == nullptr || !parse_from_url)
		return url;
	struct http *head = urlovra_request_head(ctx);
	if (head == nullptr) {
		ZRT_fail(ctx, invalid_context);
		return nullptr;
	}
	if (!urlovra_parse(ctx, url, head->hd[HTTP_HDR_URL].b))
		return nullptr;
	return url;
}

url_segment *url_segment_init(ZRT_CTX ctx)
{
	auto *seg = static_cast<url_segment *>(WS_Alloc(ctx->ws, sizeof(url_segment)));
	if (seg == nullptr) {
		ZRT_fail(ctx, "urlovra.url_segment_init(): Out of workspace");
		return nullptr;
	}
	memset(seg, 0, sizeof *seg);
	seg->magic = URL_SEGMENT_MAGIC;
	return seg;
}

query_pair *query_pair_init(ZRT_CTX ctx)
{
	auto *pair = static_cast<query_pair *>(WS_Alloc(ctx->ws, sizeof(query_pair)));
	if (pair == nullptr) {
		ZRT_fail(ctx, "urlovra.query_pair_init(): Out of workspace");
		return nullptr;
	}
	memset(pair, 0, sizeof *pair);
	pair->magic = QUERY_PAIR_MAGIC;
	return pair;
}

void urlovra_segment_insert(urlovra_url *url, url_segment *seg, long position)
{
	url_segment *at = nullptr;
	if (position >= 0 && static_cast<size_t>(position) < url->url_segments_len) {
		at = TAILQ_FIRST(&url->url_segments);
		for (long i = 0; i < position; i++)
			at = TAILQ_NEXT(at, list);
	}
	if (at != nullptr)
		TAILQ_INSERT_BEFORE(at, seg, list);
	else
		TAILQ_INSERT_TAIL(&url->url_segments, seg, list);
	url->url_segments_len++;
}

void urlovra_pair_insert(urlovra_url *url, query_pair *pair, long position)
{
	query_pair *at = nullptr;
	if (position >= 0 && static_cast<size_t>(position) < url->query_pairs_len) {
		at = TAILQ_FIRST(&url->query_pairs);
		for (long i = 0; i < position; i++)
			at = TAILQ_NEXT(at, list);
	}
	if (at != nullptr)
		TAILQ_INSERT_BEFORE(at, pair, list);
	else
		TAILQ_INSERT_TAIL(&url->query_pairs, pair, list);
	url->query_pairs_len++;
}

void urlovra_segment_remove(urlovra_url *url, url_segment *seg)
{
	ZAS_check_obj(seg, URL_SEGMENT_MAGIC);
	ZAS_assert(url->url_segments_len > 0);
	TAILQ_REMOVE(&url->url_segments, seg, list);
	url->url_segments_len--;
	memset(seg, 0, sizeof *seg);
}

void urlovra_pair_remove(urlovra_url *url, query_pair *pair)
{
	ZAS_check_obj(pair, QUERY_PAIR_MAGIC);
	ZAS_assert(url->query_pairs_len > 0);
	TAILQ_REMOVE(&url->query_pairs, pair, list);
	url->query_pairs_len--;
	memset(pair, 0, sizeof *pair);
}

const char *url_as_string(ZRT_CTX ctx, struct zmod_priv *priv_task, long start_range,
			  long end_range, urlovra_slash leading, urlovra_slash trailing)
{
	urlovra_url *url = urlovra_url_get_ctx(ctx, priv_task, true);
	if (url == nullptr || url->url_segments_len == 0)
		return "/";
	const long n = static_cast<long>(url->url_segments_len);
	if (end_range < 0 || end_range > n)
		end_range = n;
	if (end_range < start_range)
		return "";
	if (start_range < 0)
		start_range = 0;
	else if (start_range > n)
		start_range = n;

	urlovra_out out;
	if (!urlovra_open_buffer(ctx, &out)) {
		ZRT_fail(ctx, "url_as_string(): Out of workspace");
		return "/";
	}
	const bool first_sep =
	    !(leading == URLOVRA_SLASH_FALSE ||
	      (leading == URLOVRA_SLASH_FROM_INPUT && start_range == 0 && !url->leading_slash));
	bool written = false;
	long pos = 0;
	url_segment *seg;
	TAILQ_FOREACH(seg, &url->url_segments, list)
	{
		ZAS_check_obj(seg, URL_SEGMENT_MAGIC);
		const bool shown = !url->url_keep_mode || seg->keep;
		if (shown && pos >= start_range && pos <= end_range) {
			if (written || first_sep)
				out.put('/');
			out.put(seg->segment, seg->segment_len);
			if (out.full)
				break;
			written = true;
		}
		pos++;
	}
	if (!out.full && written &&
	    (trailing == URLOVRA_SLASH_TRUE ||
	     (trailing == URLOVRA_SLASH_FROM_INPUT && url->trailing_slash)))
		out.put('/');
	if (out.full) {
		urlovra_drop_buffer(ctx);
		ZRT_fail(ctx, "url_as_string(): Out of workspace");
		return "/";
	}
	if (!written) {
		urlovra_drop_buffer(ctx);
		return "/";
	}
	return urlovra_keep_buffer(ctx, &out);
}

const char *query_as_string(ZRT_CTX ctx, struct zmod_priv *priv_task, bool keep_equal_sign)
{
	urlovra_url *url = urlovra_url_get_ctx(ctx, priv_task, true);
	if (url == nullptr || url->query_pairs_len == 0)
		return nullptr;
	urlovra_out out;
	if (!urlovra_open_buffer(ctx, &out)) {
		ZRT_fail(ctx, "query_as_string(): Out of workspace");
		return nullptr;
	}
	bool written = false;
	query_pair *pair;
	TAILQ_FOREACH(pair, &url->query_pairs, list)
	{
		ZAS_check_obj(pair, QUERY_PAIR_MAGIC);
		if (url->query_keep_mode && !pair->keep)
			continue;
		if (written)
			out.put('&');
		out.put(pair->name, pair->name_len);
		if (out.full)
			break;
		written = true;
		if (pair->value_len != 0) {
			out.put('=');
			out.put(pair->value, pair->value_len);
		} else if (pair->equal_sign_set && keep_equal_sign) {
			out.put('=');
		}
		if (out.full)
			break;
	}
	if (out.full) {
		urlovra_drop_buffer(ctx);
		ZRT_fail(ctx, "query_as_string(): Out of workspace");
		return nullptr;
	}
	if (!written) {
		urlovra_drop_buffer(ctx);
		return nullptr;
	}
	return urlovra_keep_buffer(ctx, &out);
}

int query_pair_cmp(const query_pair *a, const query_pair *b, bool key_value)
{
	const int names = strcmp(a->name, b->name);
	if (names != 0 || !key_value)
		return names;
	if (a->value == nullptr || b->value == nullptr)
		return (a->value != nullptr) - (b->value != nullptr);
	return strcmp(a->value, b->value);
}

void query_sort(ZRT_CTX ctx, struct zmod_priv *priv_task)
{
	urlovra_log(ctx, "urlovra.query_sort()");
	urlovra_url *url = urlovra_url_get_ctx(ctx, priv_task, true);
	if (url == nullptr || url->is_query_sorted)
		return;
	url->is_query_sorted = 1;
	if (url->query_pairs_len < 2)
		return;
	const size_t n = url->query_pairs_len;
	query_pair **array = urlovra_pointer_room(ctx, 2 * n);
	if (array != nullptr) {
		size_t i = 0;
		query_pair *pair;
		TAILQ_FOREACH(pair, &url->query_pairs, list)
		array[i++] = pair;
		query_pair **sorted = urlovra_merge_sort_array(array, array + n, n);
		TAILQ_INIT(&url->query_pairs);
		for (i = 0; i < n; i++)
			TAILQ_INSERT_TAIL(&url->query_pairs, sorted[i], list);
		WS_Release(ctx->ws, 0);
		return;
	}
	// Too short a workspace for the pointers: the list's own next links carry the chain
	// while it is sorted, and the tail queue is then rebuilt in the new order.
	query_pair *head = urlovra_merge_sort(TAILQ_FIRST(&url->query_pairs), n);
	TAILQ_INIT(&url->query_pairs);
	size_t linked = 0;
	while (head != nullptr) {
		query_pair *next = head->list.tqe_next;
		TAILQ_INSERT_TAIL(&url->query_pairs, head, list);
		head = next;
		linked++;
	}
	ZAS_assert(linked == n);
}

void query_uniq(ZRT_CTX ctx, struct zmod_priv *priv_task, urlovra_unique unique)
{
	urlovra_url *url = urlovra_url_get_ctx(ctx, priv_task, true);
	if (url == nullptr || url->query_pairs_len < 2)
		return;
	const bool key_value = unique == URLOVRA_UNIQUE_KEY_VALUE;
	// Open addressing over the free workspace, held only for this pass: at most half
	// full, or fuller when the workspace is short, never full.
	const size_t n = url->query_pairs_len;
	size_t slots = 1;
	while (slots < 2 * n)
		slots *= 2;
	query_pair **table = urlovra_pointer_room(ctx, slots);
	while (table == nullptr && slots / 2 > n) {
		slots /= 2;
		table = urlovra_pointer_room(ctx, slots);
	}
	if (table == nullptr) {
		urlovra_uniq_pairwise(url, key_value);
		return;
	}
	memset(table, 0, slots * sizeof *table);
	const size_t mask = slots - 1;
	const uint64_t seed = ZRND_xshiro128ss();
	query_pair *pair = TAILQ_FIRST(&url->query_pairs);
	while (pair != nullptr) {
		query_pair *next = TAILQ_NEXT(pair, list);
		size_t i = static_cast<size_t>(urlovra_pair_hash(pair, key_value, seed)) & mask;
		bool seen = false;
		while (table[i] != nullptr) {
			if (query_pair_cmp(table[i], pair, key_value) == 0) {
				seen = true;
				break;
			}
			i = (i + 1) & mask;
		}
		if (seen)
			urlovra_pair_remove(url, pair);
		else
			table[i] = pair;
		pair = next;
	}
	WS_Release(ctx->ws, 0);
}

const zre_t *urlovra_regex_get(struct zmod_priv *priv_call, const char *regex)
{
	ZAS_check_nonzero(priv_call);
	if (regex == nullptr || *regex == '\0')
		return nullptr;
	// The slot is published once, under the lock, expression before mark; readers
	// pair their acquire loads with those release stores.
	if (__atomic_load_n(&priv_call->len, __ATOMIC_ACQUIRE) != 0)
		return static_cast<const zre_t *>(
		    __atomic_load_n(&priv_call->priv, __ATOMIC_ACQUIRE));
	void *held = __atomic_load_n(&priv_call->priv, __ATOMIC_ACQUIRE);
	if (held != nullptr)
		return static_cast<const zre_t *>(held);
	ZAS_syscall_ok(pthread_mutex_lock(&regex_lock));
	if (__atomic_load_n(&priv_call->len, __ATOMIC_ACQUIRE) == 0) {
		const char *error = nullptr;
		int offset = 0;
		zre_t *re = ZRE_compile(regex, 0, &error, &offset);
		priv_call->free = urlovra_regex_free;
		__atomic_store_n(&priv_call->priv, static_cast<void *>(re), __ATOMIC_RELEASE);
		__atomic_store_n(&priv_call->len, 1L, __ATOMIC_RELEASE);
	}
	const auto *re =
	    static_cast<const zre_t *>(__atomic_load_n(&priv_call->priv, __ATOMIC_ACQUIRE));
	ZAS_syscall_ok(pthread_mutex_unlock(&regex_lock));
	return re;
}

// ---- ZCL functions ----

void zmod_parse(ZRT_CTX ctx, struct zmod_priv *task, ZCL_STRING url_text)
{
	urlovra_log_parse(ctx, urlovra_str(url_text));
	urlovra_reset(ctx, task);
	urlovra_url *url = urlovra_url_install(ctx, task);
	if (url != nullptr)
		(void)urlovra_parse(ctx, url, url_text);
}

void zmod_reset(ZRT_CTX ctx, struct zmod_priv *task)
{
	urlovra_reset(ctx, task);
}

void zmod_write(ZRT_CTX ctx, struct zmod_priv *task, ZCL_BOOL sort_query, ZCL_ENUM query_unique,
		ZCL_ENUM leading_slash, ZCL_ENUM trailing_slash, ZCL_BOOL query_keep_equal_sign)
{
	urlovra_log(ctx, "urlovra.write()");
	urlovra_prepare_query(ctx, task, sort_query, query_unique);
	const char *text =
	    urlovra_as_string(ctx, task, urlovra_slash_mode(leading_slash),
			      urlovra_slash_mode(trailing_slash), query_keep_equal_sign != 0);
	if (text == nullptr)
		return;
	// Nothing here is encoded: a blank, CR or LF from the client's URL or from a
	// program's text would split the request line the host sends on.
	if (urlovra_unsafe_in_request_line(text)) {
		ZRT_fail(ctx, "urlovra.write(): invalid character in URL");
		return;
	}
	struct http *head = urlovra_request_head(ctx);
	if (head == nullptr) {
		ZRT_fail(ctx, invalid_context);
		return;
	}
	http_SetH(head, HTTP_HDR_URL, text);
	urlovra_reset(ctx, task);
}

ZCL_STRING zmod_as_string(ZRT_CTX ctx, struct zmod_priv *task, ZCL_BOOL sort_query,
			  ZCL_ENUM query_unique, ZCL_ENUM leading_slash, ZCL_ENUM trailing_slash,
			  ZCL_BOOL query_keep_equal_sign)
{
	urlovra_log(ctx, "urlovra.as_string()");
	urlovra_prepare_query(ctx, task, sort_query, query_unique);
	return urlovra_as_string(ctx, task, urlovra_slash_mode(leading_slash),
				 urlovra_slash_mode(trailing_slash), query_keep_equal_sign != 0);
}

void zmod_tolower(ZRT_CTX ctx, struct zmod_priv *task, ZCL_ENUM convert)
{
	urlovra_log(ctx, "urlovra.tolower()");
	tocase(ctx, task, convert, false);
}

void zmod_toupper(ZRT_CTX ctx, struct zmod_priv *task, ZCL_ENUM convert)
{
	urlovra_log(ctx, "urlovra.toupper()");
	tocase(ctx, task, convert, true);
}

ZCL_STRING zmod_query_as_string(ZRT_CTX ctx, struct zmod_priv *task, ZCL_BOOL sort_query,
				ZCL_ENUM query_unique, ZCL_BOOL query_keep_equal_sign)
{
	urlovra_log(ctx, "urlovra.query_as_string()");
	urlovra_prepare_query(ctx, task, sort_query, query_unique);
	return query_as_string(ctx, task, query_keep_equal_sign != 0);
}
