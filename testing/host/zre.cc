// Regular expressions on PCRE 8, prepared for its JIT, every match through a context
// bounded by the zre_limits parameter.
#include <pcre.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <string>

#include "internal.h"
#include "zeltrop/zas.h"

#define ZRE_MAGIC 0x1A2E5C0Du

struct zre {
	unsigned magic;
	pcre *re;
	pcre_extra *extra;  // study data, NULL when the study found nothing to add
};

namespace {

std::atomic<bool> jit_on{true};

// Offsets of the match and groups 1 to 9, as every substitution reads them.
constexpr int kPairs = 10;
constexpr int kVector = kPairs * 3;

void CheckRe(const zre_t *re)
{
	ZAS_check_obj(re, ZRE_MAGIC);
}

// A limit or an error stops a match through a context: no match, and one record.
void Report(ZRT_CTX ctx, int rc)
{
	if (ctx->zsl != nullptr)
		ZSLb(ctx->zsl, SLT_ZCL_Error, "Regexp matching returned %d", rc);
	else
		ZSL(SLT_ZCL_Error, 0, "Regexp matching returned %d", rc);
}

int Length(size_t len)
{
	ZAS_assert_text(len <= INT_MAX, "a subject shorter than 2 GiB");
	return static_cast<int>(len);
}

// Matches with the host's limits; a count of pairs set, 0 for no match, -1 when a limit
// or an error stopped the match (reported).
int Match(ZRT_CTX ctx, const zre_t *re, const char *s, int len, int start, unsigned options,
	  int *ov)
{
	int rc = ZRE_exec(re, s, len, start, options, ov, kVector, &cache_param->zre_limits);
	if (rc == 0)
		return kPairs;  // more groups than the vector holds: the first ten are set
	if (rc > 0)
		return rc;
	if (rc == ZRE_ERROR_NOMATCH)
		return 0;
	Report(ctx, rc);
	return -1;
}

void Expand(std::string *out, const char *sub, const char *s, const int *ov, int pairs, char lowest)
{
	for (const char *p = sub; *p != '\0'; p++) {
		if (p[0] == '\\' && p[1] >= lowest && p[1] <= '9') {
			int g = p[1] - '0';
			if (g < pairs && ov[2 * g] >= 0)
				out->append(s + ov[2 * g],
					    static_cast<size_t>(ov[2 * g + 1] - ov[2 * g]));
			p++;
			continue;
		}
		out->push_back(*p);
	}
}

const char *Substitute(const char *service, ZRT_CTX ctx, bool all, const char *s, const zre_t *re,
		       const char *sub, char lowest)
{
	zt::host::TaskOf(ctx, service);
	CheckRe(re);
	if (s == nullptr)
		s = "";
	if (sub == nullptr)
		sub = "";
	const int len = Length(strlen(s));
	int ov[kVector];
	int pairs = Match(ctx, re, s, len, 0, 0, ov);
	if (pairs <= 0)
		return s;
	std::string out;
	int copied = 0;
	for (;;) {
		// \K in a lookahead can end a match before it starts: there is no text to
		// replace, and the next search would find the same match again. The subject
		// comes back, as when an error stops the match.
		if (ov[1] < ov[0])
			return s;
		out.append(s + copied, static_cast<size_t>(ov[0] - copied));
		Expand(&out, sub, s, ov, pairs, lowest);
		copied = ov[1];
		if (!all)
			break;
		// After an empty match the next one may not be empty at the same place.
		const unsigned options = ov[0] == ov[1] ? ZRE_NOTEMPTY_ATSTART : 0;
		if (ov[1] == len && options != 0)
			break;
		pairs = Match(ctx, re, s, len, ov[1], options, ov);
		if (pairs < 0)
			return s;
		if (pairs == 0)
			break;
	}
	out.append(s + copied, static_cast<size_t>(len - copied));
	void *p = WS_Copy(ctx->ws, out.c_str(), -1);
	return static_cast<const char *>(p);
}

}  // namespace

namespace zt::host {

void SetRegexJit(bool on)
{
	jit_on = on;
}

}  // namespace zt::host

extern "C" {

zre_t *ZRE_compile(const char *pattern, unsigned options, const char **error, int *erroroffset)
{
	ZAS_check_nonzero(pattern);
	const char *why = nullptr;
	int at = 0;
	if ((options & ~static_cast<unsigned>(ZRE_CASELESS)) != 0) {
		why = "unknown compile option";
	} else {
		pcre *re = pcre_compile(pattern, (options & ZRE_CASELESS) ? PCRE_CASELESS : 0, &why,
					&at, nullptr);
		if (re != nullptr) {
			pcre_extra *extra =
			    pcre_study(re, jit_on ? PCRE_STUDY_JIT_COMPILE : 0, &why);
			if (why == nullptr) {
				auto *z = static_cast<zre_t *>(calloc(1, sizeof(zre_t)));
				ZAS_check_nonzero(z);
				z->magic = ZRE_MAGIC;
				z->re = re;
				z->extra = extra;
				return z;
			}
			pcre_free(re);
		}
	}
	if (error != nullptr)
		*error = why;
	if (erroroffset != nullptr)
		*erroroffset = at;
	return nullptr;
}

int ZRE_exec(const zre_t *re, const char *subject, int length, int start, unsigned options,
	     int *ovector, int ovecsize, const struct zre_limits *limits)
{
	CheckRe(re);
	ZAS_assert_text((options & ~static_cast<unsigned>(ZRE_NOTEMPTY_ATSTART)) == 0,
			"a known match option");
	pcre_extra extra;
	if (re->extra != nullptr)
		extra = *re->extra;
	else
		memset(&extra, 0, sizeof extra);
	if (limits != nullptr) {
		extra.flags |= PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;
		extra.match_limit = limits->match;
		extra.match_limit_recursion = limits->match_recursion;
	}
	int rc = pcre_exec(re->re, &extra, subject, length, start,
			   (options & ZRE_NOTEMPTY_ATSTART) ? PCRE_NOTEMPTY_ATSTART : 0, ovector,
			   ovecsize);
	if (rc == PCRE_ERROR_MATCHLIMIT || rc == PCRE_ERROR_RECURSIONLIMIT ||
	    rc == PCRE_ERROR_JIT_STACKLIMIT)
		return ZRE_ERROR_LIMIT;
	return rc;
}

void ZRT_re_fini(zre_t *re)
{
	if (re == nullptr)
		return;
	CheckRe(re);
	re->magic = 0;
	pcre_free_study(re->extra);
	pcre_free(re->re);
	free(re);
}

void ZRE_free(zre_t **re)
{
	ZAS_check_nonzero(re);
	ZRT_re_fini(*re);
	*re = nullptr;
}

int ZPI_re_lmatch(ZRT_CTX ctx, const zre_t *re, const char *s, size_t len)
{
	zt::host::ContextTask(ctx, "ZPI_re_lmatch");
	CheckRe(re);
	ZAS_assert_text(s != nullptr || len == 0, "a subject");
	int ov[kVector];
	return Match(ctx, re, s != nullptr ? s : "", Length(len), 0, 0, ov) > 0;
}

int ZRT_re_match(ZRT_CTX ctx, const char *s, const zre_t *re)
{
	zt::host::ContextTask(ctx, "ZRT_re_match");
	CheckRe(re);
	if (s == nullptr)
		s = "";
	int ov[kVector];
	return Match(ctx, re, s, Length(strlen(s)), 0, 0, ov) > 0;
}

const char *ZRT_regsub(ZRT_CTX ctx, int all, const char *s, const zre_t *re, const char *sub)
{
	return Substitute("ZRT_regsub", ctx, all != 0, s, re, sub, '0');
}

const char *ZPI_regsub2(ZRT_CTX ctx, const char *s, const zre_t *re, const char *sub)
{
	return Substitute("ZPI_regsub2", ctx, false, s, re, sub, '1');
}

}  // extern "C"
