// The substitution and capture processor: matches a PCRE pattern over the body as it
// streams, also across pulls (hard partial matching keeps an undecided tail in a carry
// buffer), and replaces matches or records them in the task's capture document; and the
// processor that stores a given document instead.
#include <cstdlib>
#include <cstring>

#include "corpix_int.h"
#include "zeltrop/zas.h"

namespace corpix {

namespace {

constexpr int kVectorInts = 30;  // the whole match and groups 1 to 9
constexpr int kStudyOptions = PCRE_STUDY_JIT_COMPILE | PCRE_STUDY_JIT_PARTIAL_HARD_COMPILE;

bool Chopping()
{
	return DBG_Bit(cache_param, DBG_ESI_CHOP) != 0;
}

// ---- Templates ----

// Appends `n` bytes to the expansion, JSON-escaped when asked. An escaped byte takes up
// to six bytes (\u00XX), and libzjson stops quietly at the end of its room, so the room
// is made for the worst case.
void BackrefAdd(struct corpix_backref *br, const char *bytes, size_t n, bool escape)
{
	if (n == 0)
		return;
	const size_t need = escape ? 6 * n + 1 : n;
	if (br->raw == nullptr) {
		br->raw_len = 256;
		br->raw_pos = 0;
		br->raw = static_cast<char *>(malloc(br->raw_len));
		ZAS_check_nonzero(br->raw);
	}
	while (br->raw_len - br->raw_pos < need) {
		br->raw_len *= 2;
		br->raw = static_cast<char *>(realloc(br->raw, br->raw_len));
		ZAS_check_nonzero(br->raw);
	}
	if (escape) {
		br->raw_pos +=
		    ztl_json_to_string(br->raw + br->raw_pos, br->raw_len - br->raw_pos, bytes, n);
	} else {
		memcpy(br->raw + br->raw_pos, bytes, n);
		br->raw_pos += n;
	}
}

bool IsGroupDigit(char c)
{
	return c >= '1' && c <= '9';
}

// Expands the template for the match in `vector` over `subject`.
void BackrefGet(struct corpix_backref *br, const char *subject, size_t subject_len,
		const int *vector)
{
	ZAS_check_obj(br, CORPIX_BACKREF_MAGIC);
	ZAS_assert_text(br->backref_len == 0 && br->raw == nullptr, "no expansion pending");
	if (!br->is_backref && !br->is_capture) {
		br->backref = br->pattern;
		br->backref_len = br->pattern_len;
		return;
	}
	br->backref = nullptr;
	br->backref_len = 0;
	if (br->pattern_len == 0)
		return;
	const char *p = br->pattern;
	const size_t len = br->pattern_len;
	size_t i = 0;
	while (i < len) {
		int group = 0;
		if (!br->is_json && p[i] == '\\' && i + 1 < len && IsGroupDigit(p[i + 1])) {
			group = p[i + 1] - '0';
			i += 2;
		} else if (br->is_json && p[i] == '\\' && i + 2 < len && p[i + 1] == '\\' &&
			   IsGroupDigit(p[i + 2])) {
			group = p[i + 2] - '0';
			i += 3;
		}
		if (group > 0) {
			const int s = vector[2 * group];
			const int e = vector[2 * group + 1];
			if (s >= 0 && e > s && static_cast<size_t>(e) <= subject_len)
				BackrefAdd(br, subject + s, static_cast<size_t>(e - s),
					   br->is_capture);
			continue;
		}
		BackrefAdd(br, p + i, 1, br->is_capture && !br->is_json);
		i++;
	}
	if (br->raw != nullptr) {
		br->backref = br->raw;
		br->backref_len = br->raw_pos;
	}
}

void BackrefDrop(struct corpix_backref *br)
{
	br->backref = nullptr;
	br->backref_len = 0;
	free(br->raw);
	br->raw = nullptr;
	br->raw_len = 0;
	br->raw_pos = 0;
}

void DropExpansions(struct corpix_regex *re)
{
	BackrefDrop(&re->sub);
	if (re->capture_name.is_capture)
		BackrefDrop(&re->capture_name);
}

// ---- Carry buffer ----

// The carry's bytes start at `buffer`, somewhere in `buffer_raw`: bytes leaving the
// front only move that start, and the rest moves to the front only when the free space
// behind it runs out (a body with many matches per pull would otherwise be moved once
// per match).

// Free bytes behind the carry's bytes.
size_t CarryFree(const struct corpix_regex *re)
{
	return re->buffer_raw_len - static_cast<size_t>(re->buffer - re->buffer_raw) -
	       re->buffer_len;
}

// Makes room for `need` bytes in all, from `buffer` on; false when that passes the carry
// limit and the growth is `bounded` (an undecided tail asks for more bytes behind it).
// The bytes of one pull are never refused: the host held them already.
bool CarryReserve(struct corpix_regex *re, size_t need, bool bounded)
{
	if (bounded && need > kCarryLimit)
		return false;
	if (re->buffer_raw == nullptr) {
		re->buffer_raw_len = Chopping() ? static_cast<size_t>((random() & 3) + 1) : 256;
		re->buffer_raw = static_cast<char *>(malloc(re->buffer_raw_len));
		ZAS_check_nonzero(re->buffer_raw);
		re->buffer = re->buffer_raw;
	}
	if (re->buffer != re->buffer_raw && re->buffer_len + CarryFree(re) < need) {
		memmove(re->buffer_raw, re->buffer, re->buffer_len);
		re->buffer = re->buffer_raw;
	}
	if (re->buffer_raw_len >= need)
		return true;
	size_t cap = re->buffer_raw_len;
	while (cap < need)
		cap *= 2;
	if (bounded && cap > kCarryLimit)
		cap = kCarryLimit;
	re->buffer_raw = static_cast<char *>(realloc(re->buffer_raw, cap));
	ZAS_check_nonzero(re->buffer_raw);
	re->buffer = re->buffer_raw;
	re->buffer_raw_len = cap;
	return true;
}

// Subject bytes `start` to `len` (maybe none) into the empty carry buffer.
void CarryAdd(struct corpix_regex *re, const char *subject, size_t len, size_t start)
{
	ZAS_assert_text(re->buffer_len == 0, "an addition to an empty carry");
	if (start >= len)
		return;
	re->buffer = re->buffer_raw;
	(void)CarryReserve(re, len - start, false);
	memcpy(re->buffer, subject + start, len - start);
	re->buffer_len = len - start;
}

// Drops the first n bytes.
void CarryShift(struct corpix_regex *re, size_t n)
{
	ZAS_assert_text(n <= re->buffer_len, "a shift within the carry");
	re->buffer += n;
	re->buffer_len -= n;
	if (re->buffer_len == 0)
		re->buffer = re->buffer_raw;
}

// The first k carry bytes leave for `out`.
void PassOut(struct corpix_regex *re, char *out, ssize_t *out_len, size_t k)
{
	memcpy(out, re->buffer, k);
	*out_len = static_cast<ssize_t>(k);
	CarryShift(re, k);
}

// A failed pull passes nothing on: what `out` holds was never meant for storage.
enum zfp_status CarryFull(struct zfp_ctx *zc, ssize_t *out_len)
{
	*out_len = 0;
	return ZFP_Error(zc, "corpix: carry limit reached");
}

// ---- The capture document ----

void Feed(struct corpix_task *task, const char *text, size_t len)
{
	ztl_json_parse_chunk(task->captures_json, text, len);
}

void RecordPair(struct corpix_regex *re)
{
	corpix_json_pair(re->corpix_task, re->capture_name.backref, re->capture_name.backref_len,
			 re->sub.backref, re->sub.backref_len);
	DropExpansions(re);
}

void RecordGlobal(struct corpix_regex *re)
{
	if (re->capture_name.is_backref) {
		RecordPair(re);
		return;
	}
	if (re->global_json == nullptr) {
		re->global_json = ZSB_new(nullptr, nullptr, 0, ZSB_GROWABLE);
		ZAS_check_nonzero(re->global_json);
	}
	if (ZSB_len(re->global_json) > 0)
		ZSB_bcat(re->global_json, ",", 1);
	ZSB_bcat(re->global_json, "\"", 1);
	if (re->sub.backref_len > 0)
		ZSB_bcat(re->global_json, re->sub.backref,
			 static_cast<ssize_t>(re->sub.backref_len));
	ZSB_bcat(re->global_json, "\"", 1);
	DropExpansions(re);
}

enum zfp_status End(struct zfp_ctx *zc, struct corpix_regex *re)
{
	if (re->mode_global && re->global_json != nullptr) {
		ZAS_assert_text(ZSB_finish(re->global_json) == 0, "the array text was built");
		struct corpix_task *task = re->corpix_task;
		const char *lead =
		    ztl_json_state(task->captures_json) == ZTL_JSON_OBJECT_INIT ? "{" : ",";
		Feed(task, lead, 1);
		Feed(task, "\"", 1);
		Feed(task, re->capture_name.pattern, re->capture_name.pattern_len);
		Feed(task, "\":[", 3);
		Feed(task, ZSB_data(re->global_json),
		     static_cast<size_t>(ZSB_len(re->global_json)));
		Feed(task, "]", 1);
		ZSB_destroy(&re->global_json);
	}
	corpix_zfp_json_end(zc, re->corpix_task);
	return zc->failed ? ZFP_ERROR : ZFP_END;
}

bool IsLimit(int rc)
{
	return rc == PCRE_ERROR_MATCHLIMIT || rc == PCRE_ERROR_RECURSIONLIMIT ||
	       rc == PCRE_ERROR_JIT_STACKLIMIT;
}

// ---- Processor callbacks ----

enum zfp_status RegexInit(struct zfp_ctx *zc, struct zfp_entry *ze)
{
	ZAS_check_obj(zc, ZFP_CTX_MAGIC);
	auto *re = static_cast<struct corpix_regex *>(ze->priv1);
	ZAS_check_obj(re, CORPIX_REGEX_MAGIC);
	// The body's length changes under substitution.
	if (re->type == CORPIX_REGSUB && zc->resp != nullptr)
		http_Unset(zc->resp, H_Content_Length);
	return ZFP_OK;
}

enum zfp_status RegexPull(struct zfp_ctx *zc, struct zfp_entry *ze, void *ptr, ssize_t *out_len)
{
	ZAS_check_obj(zc, ZFP_CTX_MAGIC);
	auto *re = static_cast<struct corpix_regex *>(ze->priv1);
	ZAS_check_obj(re, CORPIX_REGEX_MAGIC);
	char *out = static_cast<char *>(ptr);
	const size_t room = static_cast<size_t>(*out_len);
	size_t limit = room;
	if (Chopping()) {
		const size_t r = static_cast<size_t>(random() & 7);
		if (r > 0 && r < room) {
			limit = r;
			*out_len = static_cast<ssize_t>(r);
		}
	}

	// 1. Read.
	const bool in_carry = re->buffer_len > 0;
	enum zfp_status status;
	const char *subject;
	size_t subject_len;
	// A full carry at the limit reads nothing more: what it holds is decided first, and
	// only a tail that stays undecided from the carry's first byte fails the fetch.
	bool starved = false;
	if (in_carry) {
		starved = CarryFree(re) == 0 && !CarryReserve(re, re->buffer_len + 1, true);
		ssize_t n = 0;
		status = ZFP_OK;
		if (!starved) {
			n = static_cast<ssize_t>(CarryFree(re));
			status = ZFP_Suck(zc, re->buffer + re->buffer_len, &n);
		}
		re->buffer_len += static_cast<size_t>(n);
		*out_len = 0;
		if (re->buffer_unload > 0) {
			const size_t k = re->buffer_unload < limit ? re->buffer_unload : limit;
			PassOut(re, out, out_len, k);
			re->buffer_unload -= k;
			return ZFP_OK;
		}
		subject = re->buffer;
		subject_len = re->buffer_len;
	} else {
		ssize_t n = static_cast<ssize_t>(limit);
		status = ZFP_Suck(zc, out, &n);
		*out_len = n;
		if (re->pattern_start && re->iterations > 0)
			re->done = 1;
		subject = out;
		subject_len = static_cast<size_t>(n);
	}
	if (subject_len > 0)
		re->iterations++;
	if (status == ZFP_ERROR)
		return status;
	const bool last = status == ZFP_END;

	// 2. A pending expansion goes first.
	if (re->sub.backref_len > 0) {
		if (!in_carry && subject_len > 0)
			CarryAdd(re, subject, subject_len, 0);
		const size_t k = re->sub.backref_len < room ? re->sub.backref_len : room;
		memcpy(out, re->sub.backref, k);
		re->sub.backref += k;
		re->sub.backref_len -= k;
		*out_len = static_cast<ssize_t>(k);
		if (re->sub.backref_len == 0)
			DropExpansions(re);
		return ZFP_OK;
	}

	// Bytes passed out up to a limit may end inside a UTF-8 character, and PCRE takes
	// no subject that starts with the rest of one: that rest passes out first.
	if (!re->done && in_carry && re->utf8) {
		size_t lead = 0;
		while (lead < re->buffer_len &&
		       (static_cast<unsigned char>(re->buffer[lead]) & 0xC0) == 0x80)
			lead++;
		if (lead > 0) {
			PassOut(re, out, out_len, lead < limit ? lead : limit);
			return ZFP_OK;
		}
	}

	if (!re->done && (subject_len > 0 || re->pattern_end)) {
		int vector[kVectorInts];
		memset(vector, 0, sizeof vector);
		int rc = pcre_exec(re->re, re->re_extra, subject, static_cast<int>(subject_len), 0,
				   last ? 0 : PCRE_PARTIAL_HARD, vector, kVectorInts);
		// In UTF-8 mode a pull may end inside a character, and PCRE then refuses the
		// whole subject: the bytes before that character are matched alone, and the
		// character's first bytes wait in the carry like an undecided tail (else the
		// next pull would start inside the character and be refused too).
		if (rc == PCRE_ERROR_SHORTUTF8 && !last && vector[0] >= 0 &&
		    static_cast<size_t>(vector[0]) < subject_len) {
			const int cut = vector[0];
			memset(vector, 0, sizeof vector);
			rc = pcre_exec(re->re, re->re_extra, subject, cut, 0, PCRE_PARTIAL_HARD,
				       vector, kVectorInts);
			if (rc == PCRE_ERROR_NOMATCH) {
				rc = PCRE_ERROR_PARTIAL;
				vector[0] = cut;
				vector[1] = static_cast<int>(subject_len);
			}
		}
		re->pcre_ret = rc;
		// \K in a look-ahead can end a match before its start: there is nothing to
		// replace or record, and acting on it would hand the same bytes back forever.
		if (rc > 0 && vector[0] > vector[1]) {
			// Passed through as no match.
		} else if (rc > 0) {
			const size_t s = static_cast<size_t>(vector[0]);
			const size_t e = static_cast<size_t>(vector[1]);
			const unsigned was_done = re->done;
			bool act = true;
			if (re->pattern_start) {
				re->done = 1;
			} else if (re->pattern_end && !last) {
				// Such a pattern acts only in the final pull.
				re->pcre_ret = 0;
				act = false;
			}
			if (act) {
				re->hits++;
				if ((re->max > 0 && re->hits >= re->max) || !re->mode_global)
					re->done = 1;
				BackrefGet(&re->sub, subject, subject_len, vector);
				if (re->type == CORPIX_CAPTURE)
					BackrefGet(&re->capture_name, subject, subject_len, vector);
				if (s == e)
					re->done = 1;
				auto put_back = [&]() {
					DropExpansions(re);
					re->hits--;
					re->done = was_done;
				};
				if (re->type == CORPIX_REGSUB) {
					size_t n;
					if (in_carry) {
						if (s >= limit) {
							PassOut(re, out, out_len, limit);
							put_back();
							return ZFP_OK;
						}
						memcpy(out, re->buffer, s);
						CarryShift(re, e);
						n = limit - s;
					} else {
						CarryAdd(re, subject, subject_len, e);
						n = subject_len - s;
					}
					if (re->sub.backref_len > n) {
						memcpy(out + s, re->sub.backref, n);
						re->sub.backref += n;
						re->sub.backref_len -= n;
						*out_len = static_cast<ssize_t>(s + n);
					} else {
						if (re->sub.backref_len > 0)
							memcpy(out + s, re->sub.backref,
							       re->sub.backref_len);
						*out_len =
						    static_cast<ssize_t>(s + re->sub.backref_len);
						DropExpansions(re);
					}
					return ZFP_OK;
				}
				if (!re->mode_global) {
					RecordPair(re);
				} else if (!in_carry) {
					CarryAdd(re, subject, subject_len, e);
					*out_len = static_cast<ssize_t>(e);
					RecordGlobal(re);
					return ZFP_OK;
				} else {
					if (e <= limit) {
						PassOut(re, out, out_len, e);
					} else {
						PassOut(re, out, out_len, limit);
						if (s >= limit) {
							put_back();
							return ZFP_OK;
						}
						re->buffer_unload = e - limit;
					}
					RecordGlobal(re);
					return ZFP_OK;
				}
			}
		} else if (rc == PCRE_ERROR_PARTIAL) {
			const size_t s = static_cast<size_t>(vector[0]);
			if (in_carry) {
				if (s == 0 && starved)
					return CarryFull(zc, out_len);
				PassOut(re, out, out_len, s < limit ? s : limit);
				return ZFP_OK;
			}
			CarryAdd(re, subject, subject_len, s);
			*out_len = static_cast<ssize_t>(s);
			return ZFP_OK;
		} else if (IsLimit(rc) && !re->limit_logged) {
			re->limit_logged = 1;
			ZSLb(zc->zsl, SLT_Error, "corpix: %s-%zu match limit reached (%d)",
			     re->name, re->pos, rc);
		}
	}

	// Pass through. Bytes that leave unmatched end a caret pattern's chance: what
	// stays in the carry behind them is no body start.
	if (re->pattern_start && subject_len > 0)
		re->done = 1;
	if (in_carry) {
		if (re->buffer_len > limit) {
			PassOut(re, out, out_len, limit);
			return ZFP_OK;
		}
		PassOut(re, out, out_len, re->buffer_len);
	}
	if (last)
		return End(zc, re);
	return status;
}

void RegexFini(struct zfp_ctx *zc, struct zfp_entry *ze)
{
	auto *re = static_cast<struct corpix_regex *>(ze->priv1);
	if (re == nullptr)
		return;
	ZAS_check_obj(re, CORPIX_REGEX_MAGIC);
	ZSLb(zc->zsl, SLT_Corpix, "%s-%zu %zu", re->name, re->pos, re->hits);
	ze->priv1 = nullptr;
}

enum zfp_status SetInit(struct zfp_ctx *zc, struct zfp_entry *ze)
{
	ZAS_check_obj(zc, ZFP_CTX_MAGIC);
	ZAS_check_obj(static_cast<struct corpix_task *>(ze->priv1), CORPIX_TASK_MAGIC);
	return ZFP_OK;
}

enum zfp_status SetPull(struct zfp_ctx *zc, struct zfp_entry *ze, void *ptr, ssize_t *out_len)
{
	auto *task = static_cast<struct corpix_task *>(ze->priv1);
	ZAS_check_obj(task, CORPIX_TASK_MAGIC);
	const enum zfp_status st = ZFP_Suck(zc, ptr, out_len);
	if (st != ZFP_END)
		return st;
	ztl_json_object *json = ztl_json_object_alloc();
	ztl_json_parse_chunk(json, task->captures_set, strlen(task->captures_set));
	ztl_json_finish(json);
	if (ztl_json_state(json) != ZTL_JSON_OBJECT_DONE) {
		ztl_json_object_free(json);
		return ZFP_ERROR;
	}
	if (!corpix_store_index(zc, json)) {
		ztl_json_object_free(json);
		return ZFP_ERROR;
	}
	ZSLb(zc->zsl, SLT_Corpix, "JSON_SET %u %s", ztl_json_index_length(json), "");
	ztl_json_object_free(json);
	return ZFP_END;
}

}  // namespace

void corpix_json_pair(struct corpix_task *task, const char *name, size_t name_len,
		      const char *value, size_t value_len)
{
	ZAS_check_obj(task, CORPIX_TASK_MAGIC);
	ZAS_check_nonzero(task->captures_json);
	const char *lead = ztl_json_state(task->captures_json) == ZTL_JSON_OBJECT_INIT ? "{" : ",";
	Feed(task, lead, 1);
	Feed(task, "\"", 1);
	if (name_len > 0)
		Feed(task, name, name_len);
	Feed(task, "\":\"", 3);
	if (value_len > 0)
		Feed(task, value, value_len);
	Feed(task, "\"", 1);
}

bool corpix_store_index(struct zfp_ctx *zc, const ztl_json_object *json)
{
	const uint32_t len = ztl_json_index_length(json);
	void *at = nullptr;
	uintptr_t h = ObjSetAuxAttr(zc->wrk, zc->oc, 0, OA_CORPIXDATA, static_cast<ssize_t>(len),
				    zc->bo != nullptr ? zc->bo->storage_stats : nullptr, &at);
	if (h == 0) {
		(void)ZFP_Error(zc, "Could not allocate storage for corpixdata");
		return false;
	}
	memcpy(at, ztl_json_index_get(json), len);
	ObjRelAuxAttr(zc->wrk, zc->oc, &h);
	return true;
}

void corpix_zfp_json_end(struct zfp_ctx *zc, struct corpix_task *task)
{
	ZAS_check_obj(task, CORPIX_TASK_MAGIC);
	ZAS_assert_text(task->end_len < task->zfps_len, "each processor ends once");
	task->end_len++;
	if (task->end_len != task->zfps_len)
		return;
	ztl_json_object *json = task->captures_json;
	if (json == nullptr)
		return;
	if (ztl_json_state(json) != ZTL_JSON_OBJECT_INIT) {
		Feed(task, "}", 1);
		ztl_json_finish(json);
		const enum ztl_json_object_state state = ztl_json_state(json);
		// The text comes from the backend's body: a document that does not close (too
		// large for the index, say) fails the fetch rather than the process.
		if (state != ZTL_JSON_OBJECT_DONE)
			(void)ZFP_Error(zc, "corpix: capture document %s",
					ztl_json_object_state(state));
		else if (corpix_store_index(zc, json))
			ZSLb(zc->zsl, SLT_Corpix, "JSON %u", ztl_json_index_length(json));
	}
	ztl_json_object_free(json);
	task->captures_json = nullptr;
}

int corpix_pattern_calc(ZRT_CTX ctx, struct corpix_regex *regex)
{
	ZAS_check_obj(regex, CORPIX_REGEX_MAGIC);
	if (regex->type == CORPIX_CAPTURE) {
		const char *n = regex->capture_name.pattern;
		const size_t len = regex->capture_name.pattern_len;
		for (size_t i = 0; i + 2 < len; i++)
			if (n[i] == '\\' && n[i + 1] == '\\' && IsGroupDigit(n[i + 2]))
				regex->capture_name.is_backref = 1;
	}
	const char *t = regex->sub.pattern;
	regex->sub.pattern_len = strlen(t);
	for (size_t i = 0; i + 1 < regex->sub.pattern_len; i++)
		if (t[i] == '\\' && IsGroupDigit(t[i + 1]))
			regex->sub.is_backref = 1;
	if (regex->pattern[0] == '^')
		regex->pattern_start = 1;
	else if (regex->pattern[0] == '$')
		regex->pattern_end = 1;

	const char *error = nullptr;
	int erroffset = 0;
	regex->re = pcre_compile(regex->pattern, 0, &error, &erroffset, nullptr);
	if (regex->re == nullptr) {
		ZSLb(ctx->zsl, SLT_Error, "corpix BAD PATTERN: '%s'", regex->pattern);
		return 1;
	}
	unsigned long options = 0;
	if (pcre_fullinfo(regex->re, nullptr, PCRE_INFO_OPTIONS, &options) == 0 &&
	    (options & PCRE_UTF8) != 0)
		regex->utf8 = 1;
	regex->re_extra = pcre_study(regex->re, kStudyOptions, &error);
	if (regex->re_extra == nullptr) {
		regex->re_extra = static_cast<pcre_extra *>(calloc(1, sizeof(pcre_extra)));
		ZAS_check_nonzero(regex->re_extra);
		regex->own_extra = 1;
	}
	// Bodies are outside input and a match attempt re-runs every pull: backtracking is
	// bounded as for every other expression the host runs.
	regex->re_extra->flags |= PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;
	regex->re_extra->match_limit = cache_param->zre_limits.match;
	regex->re_extra->match_limit_recursion = cache_param->zre_limits.match_recursion;

	if (regex->mode == nullptr)
		regex->mode = "";
	for (const char *m = regex->mode; *m != '\0'; m++) {
		if (*m != 'g') {
			corpix_regex_free(regex);
			ZRT_fail(ctx, "corpix BAD MODE: '%s'", regex->mode);
			return 1;
		}
		regex->mode_global = 1;
	}
	regex->name = regex->type == CORPIX_REGSUB
			  ? WS_Printf(ctx->ws, "CORPIX_REGSUB_%.8s", regex->pattern)
			  : WS_Printf(ctx->ws, "CORPIX_CAPTURE_%.8s", regex->capture_name.pattern);
	if (regex->name == nullptr) {
		corpix_regex_free(regex);
		ZRT_fail(ctx, "corpix not enough workspace");
		return 1;
	}
	return 0;
}

void corpix_regex_free(struct corpix_regex *regex)
{
	ZAS_check_obj(regex, CORPIX_REGEX_MAGIC);
	if (regex->re_extra != nullptr) {
		if (regex->own_extra)
			free(regex->re_extra);
		else
			pcre_free_study(regex->re_extra);
		regex->re_extra = nullptr;
	}
	if (regex->re != nullptr) {
		pcre_free(regex->re);
		regex->re = nullptr;
	}
	free(regex->buffer_raw);
	regex->buffer_raw = nullptr;
	regex->buffer = nullptr;
	regex->buffer_len = 0;
	BackrefDrop(&regex->sub);
	if (regex->capture_name.raw != nullptr)
		BackrefDrop(&regex->capture_name);
	if (regex->global_json != nullptr)
		ZSB_destroy(&regex->global_json);
}

const struct zfp corpix_regex_zfp = {"CORPIX_REGEX", RegexInit, RegexPull, RegexFini, nullptr};
const struct zfp corpix_set_zfp = {"CORPIX_CAPTURE_SET", SetInit, SetPull, nullptr, nullptr};

}  // namespace corpix
