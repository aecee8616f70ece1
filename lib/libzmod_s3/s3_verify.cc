/*
 * Verification of client requests signed by an Authorization header or as a
 * pre-signed URL. Every refusal is a text the entry point logs; the request itself is
 * never changed. Order of checks, so the first applicable text is the one reported:
 * x-amz-date syntax, authorization parsing, credential, key match, time, canonical
 * request, signature, then the stored body against its declared digest.
 */
#include <errno.h>
#include <math.h>
#include <string.h>
#include <strings.h>

#include <openssl/crypto.h>

#include "s3_int.h"
#include "zeltrop/zas.h"

namespace {

// Decides whether a client request carries the signature expected for its key: nullptr accepts it,
// any other result is the text of the refusal. verify_s3v4 keeps one s3_creq on its stack;
// s3_creq_init_req fills it from the headers or the query and copies the matching key into it, and
// sign_creq_wiped computes the signature to compare with. Parsed values are slices with a begin
// and an end, not owned strings, so the record must not outlive the request and the workspace.
// Each step needs the one before: the credential check reads the parsed date, and the key match
// reads the split credential.
size_t txt_len(txt t)
{
	return static_cast<size_t>(t.e - t.b);
}

bool txt_is_caseless(txt t, const char *s)
{
	// A txt is bounded by its end pointer and not by a terminator, so lengths are compared first.
	// That also keeps a prefix from matching, such as "Sig" (3) against "Signature" (9).
	const size_t n = strlen(s);
	return txt_len(t) == n && strncasecmp(t.b, s, n) == 0;
}

/* The algorithm as one of the module's own constants, NULL for another. */
const char *known_alg(txt t)
{
	if (txt_is_caseless(t, S3_ALG_GCP_V4))
		return S3_ALG_GCP_V4;
	if (txt_is_caseless(t, S3_ALG_AWS_V4))
		return S3_ALG_AWS_V4;
	return nullptr;
}

bool txt_equal(txt a, const char *s)
{
	const size_t n = strlen(s);
	return txt_len(a) == n && memcmp(a.b, s, n) == 0;
}

/* Secrets compare in time independent of where they differ. */
bool txt_equal_secret(txt a, const char *s)
{
	const size_t n = strlen(s);
	// CRYPTO_memcmp reads n bytes from both sides, so the lengths must be known to be equal before
	// it runs.
	return txt_len(a) == n && CRYPTO_memcmp(a.b, s, n) == 0;
}

// Splits the header value into the scheme and comma-separated name=value parts, storing slices of
// the header text. The three parameters may come in any order but must each appear once; an
// unknown one is refused, whereas the query parser passes over unknown names.
const char *creq_parse_auth(struct s3_creq *creq, const char *auth)
{
	const char *pos = auth;
	txt scheme;
	txt_next(&scheme, &pos, nullptr, " \t");
	creq->auth.alg = known_alg(scheme);
	if (creq->auth.alg == nullptr)
		return "Unsupported authorization scheme";
	struct s3_auth &a = creq->auth;
	bool have_cred = false, have_hdrs = false, have_sig = false;
	const char *end = pos + strlen(pos);
	int more;
	do {
		txt part;
		more = txt_next(&part, &pos, end, ",");
		// Only the first '=' separates name from value, so "Signature=a=b" yields the value "a=b".
		const char *eq = static_cast<const char *>(memchr(part.b, '=', txt_len(part)));
		if (eq == nullptr)
			return "Malformed authorization header";
		txt name{part.b, eq};
		// Drops blanks between the name and '='. The lower bound stops a name made of blanks at
		// length 0, which is refused below.
		while (name.e > name.b && (name.e[-1] == ' ' || name.e[-1] == '\t'))
			name.e--;
		const txt value{eq + 1, part.e};
		if (txt_len(name) == 0 || txt_len(value) == 0)
			return "Malformed authorization header";
		if (txt_is_caseless(name, "Credential")) {
			if (have_cred)
				return "Duplicate Credential authorization parameter";
			a.cred = value;
			have_cred = true;
		} else if (txt_is_caseless(name, "SignedHeaders")) {
			if (have_hdrs)
				return "Duplicate SignedHeaders authorization parameter";
			a.hdrs = value;
			have_hdrs = true;
		} else if (txt_is_caseless(name, "Signature")) {
			if (have_sig)
				return "Duplicate Signature authorization parameter";
			a.sig = value;
			have_sig = true;
		} else {
			return "Unknown authorization parameter";
		}
	} while (more);
	if (!have_cred || !have_hdrs || !have_sig)
		return "Malformed authorization header";
	const char *tok = nullptr;
	// Without this header iam_tok.b keeps the null from the memset in s3_creq_init_req, which the
	// key match takes as "no token sent".
	if (http_GetHdr(creq->hp, H_X_Amz_Security_Token, &tok))
		a.iam_tok = txt{tok, tok + strlen(tok)};
	return nullptr;
}

// Index into kPresign and into both arrays of presign_params, so the table rows must keep this
// order and P_COUNT must stay last. The order also decides which of several missing parameters
// gets named.
enum presign_param { P_ALG, P_CRED, P_DATE, P_EXPIRES, P_HDRS, P_TOKEN, P_SIG, P_COUNT };

struct presign_param_desc {
	const char *name;
	const char *duplicate;
	const char *empty;
	// Null for the optional token. A search for missing parameters has to skip that row, because
	// returning its null would read as success.
	const char *missing;
};

const presign_param_desc kPresign[P_COUNT] = {
    {"X-Amz-Algorithm", "Duplicate pre-signed X-Amz-Algorithm query parameter",
     "Empty pre-signed X-Amz-Algorithm query parameter",
     "Missing pre-signed X-Amz-Algorithm query parameter"},
    {"X-Amz-Credential", "Duplicate pre-signed X-Amz-Credential query parameter",
     "Empty pre-signed X-Amz-Credential query parameter",
     "Missing pre-signed X-Amz-Credential query parameter"},
    {"X-Amz-Date", "Duplicate pre-signed X-Amz-Date query parameter",
     "Empty pre-signed X-Amz-Date query parameter",
     "Missing pre-signed X-Amz-Date query parameter"},
    {"X-Amz-Expires", "Duplicate pre-signed X-Amz-Expires query parameter",
     "Empty pre-signed X-Amz-Expires query parameter",
     "Missing pre-signed X-Amz-Expires query parameter"},
    {"X-Amz-SignedHeaders", "Duplicate pre-signed X-Amz-SignedHeaders query parameter",
     "Empty pre-signed X-Amz-SignedHeaders query parameter",
     "Missing pre-signed X-Amz-SignedHeaders query parameter"},
    {"X-Amz-Security-Token", "Duplicate pre-signed X-Amz-Security-Token query parameter",
     "Empty pre-signed X-Amz-Security-Token query parameter", nullptr},
    {"X-Amz-Signature", "Duplicate pre-signed X-Amz-Signature query parameter",
     "Empty pre-signed X-Amz-Signature query parameter",
     "Missing pre-signed X-Amz-Signature query parameter"},
};

struct presign_params {
	bool seen[P_COUNT];
	txt value[P_COUNT];
};

// Files one query part under its table row. Parts without '=' and unknown names are passed over,
// since a URL may carry other parameters too. Names match in any case, so X-Amz-Date followed by
// x-amz-date is a duplicate.
const char *creq_parse_presigned_param(struct s3_creq *creq, presign_params *pp, txt part)
{
	const char *eq = static_cast<const char *>(memchr(part.b, '=', txt_len(part)));
	if (eq == nullptr)
		return nullptr;
	txt name{part.b, eq};
	while (name.e > name.b && (name.e[-1] == ' ' || name.e[-1] == '\t'))
		name.e--;
	for (int i = 0; i < P_COUNT; i++) {
		if (!txt_is_caseless(name, kPresign[i].name))
			continue;
		if (pp->seen[i])
			return kPresign[i].duplicate;
		if (eq + 1 == part.e)
			return kPresign[i].empty;
		pp->seen[i] = true;
		return creq_presigned_decode(&pp->value[i], creq->ws, eq + 1, part.e);
	}
	return nullptr;
}

/* X-Amz-Expires: decimal digits only, at most seven days. */
const char *parse_expires(txt t, unsigned long long *out)
{
	unsigned long long v = 0;
	bool too_big = false;
	for (const char *p = t.b; p < t.e; p++) {
		if (*p < '0' || *p > '9')
			return "Malformed x-amz-expires query parameter";
		// The bound is the largest v for which v * 10 + 9 still fits, so the sum below cannot
		// wrap. The loop runs on after too_big is set, so that a later non-digit is still reported
		// as malformed and not as out of range.
		if (v > (~0ULL - 9) / 10)
			too_big = true;
		else
			v = v * 10 + static_cast<unsigned>(*p - '0');
	}
	if (too_big || v > S3_MAX_EXPIRES)
		return "Invalid x-amz-expires query parameter";
	*out = v;
	return nullptr;
}

// Collects the X-Amz-* parameters first and checks them afterwards, so their order in the URL does
// not matter. A request with none of the required ones counts as unsigned; with at least one it
// counts as pre-signed, and the first missing one is named.
const char *creq_parse_presigned_url(struct s3_creq *creq)
{
	const txt url = creq->hp->hd[HTTP_HDR_URL];
	if (url.b == nullptr)
		return "Missing authorization header";
	const char *q = static_cast<const char *>(memchr(url.b, '?', txt_len(url)));
	if (q == nullptr)
		return "Missing authorization header";
	presign_params pp;
	memset(&pp, 0, sizeof pp);
	const char *pos = q + 1;
	int more;
	do {
		txt part;
		more = txt_next(&part, &pos, url.e, "&");
		const char *err = creq_parse_presigned_param(creq, &pp, part);
		if (err != nullptr)
			return err;
	} while (more);
	bool any = false;
	// A security token alone does not make a URL pre-signed, so it is left out here.
	for (int i = 0; i < P_COUNT; i++)
		if (i != P_TOKEN && pp.seen[i])
			any = true;
	if (!any)
		return "Missing authorization header";
	for (int i = 0; i < P_COUNT; i++)
		if (i != P_TOKEN && !pp.seen[i])
			return kPresign[i].missing;
	creq->auth.alg = known_alg(pp.value[P_ALG]);
	if (creq->auth.alg == nullptr)
		return "Unsupported signing algoritm";
	// The date and the token come from the query in this form. A header giving either again is
	// refused, so there is no question of which one counts.
	if (http_GetHdr(creq->hp, H_X_Amz_Date, nullptr))
		return "Pre-signed URL with x-amz-date header";
	if (http_GetHdr(creq->hp, H_X_Amz_Security_Token, nullptr))
		return "Pre-signed URL with x-amz-security-token header";
	creq->amz_date = pp.value[P_DATE];
	creq->amz_time = s3_parse_date(creq->amz_date.b, creq->amz_date.e);
	if (isnan(creq->amz_time))
		return "Invalid x-amz-date query parameter";
	if (pp.seen[P_TOKEN])
		creq->auth.iam_tok = pp.value[P_TOKEN];
	creq->auth.cred = pp.value[P_CRED];
	creq->auth.hdrs = pp.value[P_HDRS];
	creq->auth.sig = pp.value[P_SIG];
	unsigned long long expires = 0;
	const char *err = parse_expires(pp.value[P_EXPIRES], &expires);
	if (err != nullptr)
		return err;
	// A date of 1000 with 60 seconds to live gives 1060. A value other than NAN here is also what
	// tells verify_s3v4 that the request was pre-signed.
	creq->exp_time = creq->amz_time + static_cast<double>(expires);
	// Replaces the S3_BODY_REQUEST that s3_creq_init_req may have set for a cached body before
	// this parser ran.
	creq->body = S3_BODY_UNSIGNED;
	return nullptr;
}

// Splits the credential into exactly five pieces at '/', as in KID/20130524/us-east-1/s3/REQ.
// Running out early or having text left after the fifth is malformed, so a key ID containing '/'
// is refused too.
const char *creq_verify_cred(struct s3_creq *creq)
{
	struct s3_auth &a = creq->auth;
	txt *parts[5] = {&a.cred_kid, &a.cred_date, &a.cred_region, &a.cred_svc, &a.cred_req};
	const char *pos = a.cred.b;
	int more = 1;
	for (int i = 0; i < 5; i++) {
		if (!more)
			return "Malformed authorization credential";
		more = txt_next(parts[i], &pos, a.cred.e, "/");
	}
	if (more || txt_len(a.cred_region) == 0 || txt_len(a.cred_svc) == 0)
		return "Malformed authorization credential";
	// The first eight characters of the request date must repeat the credential's date: 20130524
	// goes with 20130524T000000Z. A request signed by header but without x-amz-date has a null
	// amz_date and ends here.
	if (creq->amz_date.b == nullptr || txt_len(a.cred_date) != 8 ||
	    txt_len(creq->amz_date) < 8 || memcmp(a.cred_date.b, creq->amz_date.b, 8) != 0)
		return "Credential date mismatch";
	if (!txt_equal(a.cred_req, S3_REQ_AWS_V4))
		return "Credential request mismatch";
	// The pieces lie side by side in one text, so the scope is the stretch from the date to the
	// end of the last piece and needs no copy.
	a.cred_scope = txt{a.cred_date.b, a.cred_req.e};
	return nullptr;
}

// Expects the caller to hold the lock of sf. Once the key ID matches, every later result differs
// from KEY_MATCH_NOT_FOUND, which ends the search in creq_find_key.
enum key_match creq_match_key_locked(struct s3_creq *creq, const struct s3_signing_fields *sf)
{
	struct s3_auth &a = creq->auth;
	if (sf->key_id == nullptr || !txt_equal(a.cred_kid, sf->key_id))
		return KEY_MATCH_NOT_FOUND;
	const char *key = sf->key != nullptr ? sf->key : "";
	const char *copy = static_cast<const char *>(WS_Copy(creq->ws, key, -1));
	if (copy == nullptr)
		return KEY_MATCH_WS_OVERFLOW;
	a.key = txt{copy, copy + strlen(copy)};
	// The token must be on both sides or on neither: a token sent for fields without one is
	// refused, as is a missing one.
	const bool req_tok = a.iam_tok.b != nullptr;
	const bool sf_tok = sf->iam_token != nullptr;
	if (req_tok != sf_tok || (req_tok && !txt_equal_secret(a.iam_tok, sf->iam_token)))
		return KEY_MATCH_BAD_IAM_TOKEN;
	// Fields without a region accept whatever region the credential names.
	if (sf->region != nullptr && !txt_equal(a.cred_region, sf->region))
		return KEY_MATCH_BAD_REGION;
	if (!txt_equal(a.cred_svc, sf->service))
		return KEY_MATCH_BAD_SERVICE;
	return KEY_MATCH_FOUND;
}

enum key_match creq_match_key(struct s3_creq *creq, struct s3_signing_fields *sf)
{
	ZAS_check_obj(sf, S3_SIGNING_FIELDS_MAGIC);
	// The lock covers both the comparison and the copy of the key, so the key used after the
	// unlock belongs to the ID and token that were compared.
	sf_rdlock(sf);
	const enum key_match m = creq_match_key_locked(creq, sf);
	sf_unlock(sf);
	if (m != KEY_MATCH_FOUND) {
		/* A refused match leaves no copy of the secret behind. */
		s3_wipe_txt(creq->auth.key);
		creq->auth.key = txt{nullptr, nullptr};
	}
	return m;
}

const char *key_match_text(enum key_match m)
{
	switch (m) {
	case KEY_MATCH_NOT_FOUND: return "Unknown key ID";
	case KEY_MATCH_FOUND: return nullptr;
	case KEY_MATCH_BAD_IAM_TOKEN: return "Invalid security token";
	case KEY_MATCH_BAD_REGION: return "Wrong region";
	case KEY_MATCH_BAD_SERVICE: return "Wrong service";
	case KEY_MATCH_WS_OVERFLOW: return "Out of workspace";
	}
	// Reached only by a value outside the enumerators; leaving out a default case lets compilers
	// warn when a new one is not handled.
	return "Unknown key ID";
}

// The first entry with the requested key ID decides, even when its token, region or service is
// wrong; later entries with the same ID are not tried.
enum key_match creq_find_key(struct s3_creq *creq, struct s3_zcl *zcl)
{
	ZAS_check_obj(zcl, S3_ZCL_MAGIC);
	for (uint32_t i = 0; i < zcl->sf_ptr_list.len; i++) {
		auto *sf = static_cast<struct s3_signing_fields *>(zcl->sf_ptr_list.entries[i]);
		const enum key_match m = creq_match_key(creq, sf);
		if (m != KEY_MATCH_NOT_FOUND)
			return m;
	}
	return KEY_MATCH_NOT_FOUND;
}

// Fills creq from scratch and returns the first error. There is no early return: a failed step
// makes the later ones skip themselves, and the snapshot at the end is taken on every path.
const char *s3_creq_init_req(ZRT_CTX ctx, struct s3_creq *creq, struct s3_zcl *zcl,
			     struct s3_signing_fields *sf)
{
	struct req *req = ctx->req;
	ZAS_check_obj(req, REQ_MAGIC);
	memset(creq, 0, sizeof *creq);
	creq->magic = S3_CREQ_MAGIC;
	creq->ctx = ctx;
	creq->ws = ctx->ws;
	creq->wrk = req->wrk;
	creq->aws = req->wrk != nullptr ? req->wrk->aws : nullptr;
	creq->hp = ctx->http_req;
	ZAS_check_obj(creq->hp, HTTP_MAGIC);
	// Zero would be a valid time, so NAN marks a time that was not given.
	creq->amz_time = NAN;
	creq->exp_time = NAN;

	const char *err = nullptr;
	const char *date = nullptr;
	if (http_GetHdr(creq->hp, H_X_Amz_Date, &date)) {
		creq->amz_date = txt{date, date + strlen(date)};
		creq->amz_time = s3_parse_date(creq->amz_date.b, creq->amz_date.e);
		if (isnan(creq->amz_time))
			err = "Invalid x-amz-date header";
	}
	if (err == nullptr && req->req_body_status == REQ_BODY_CACHED) {
		creq->body = S3_BODY_REQUEST;
		creq->body_req = req;
	}
	if (err == nullptr) {
		const char *auth = nullptr;
		if (http_GetHdr(creq->hp, H_Authorization, &auth))
			err = creq_parse_auth(creq, auth);
		else
			err = creq_parse_presigned_url(creq);
	}
	if (err == nullptr)
		err = creq_verify_cred(creq);
	if (err == nullptr) {
		const enum key_match m =
		    sf != nullptr ? creq_match_key(creq, sf) : creq_find_key(creq, zcl);
		err = key_match_text(m);
	}
	ZAS_assert(!creq->ws_snap_set);
	// Taken after the parameters were decoded and the key was copied, so going back to this point
	// keeps them.
	creq->ws_snap = WS_Snapshot(creq->ws);
	creq->ws_snap_set = true;
	return err;
}

/* A stored body must be the one its declared digest names. */
const char *check_body_digest(struct s3_creq *creq, struct req *req)
{
	const char *sha = nullptr;
	// A value of any other length, such as UNSIGNED-PAYLOAD, is not a digest in hex and leaves
	// nothing to compare.
	if (!http_GetHdr(creq->hp, H_X_Amz_Content_SHA256, &sha) || strlen(sha) != S3_HEX_LEN)
		return nullptr;
	char hex[S3_HEX_LEN];
	if (req->req_body_status == REQ_BODY_CACHED) {
		// Set again because a pre-signed request was marked as having an unsigned body, while the
		// hash here is to cover the stored one.
		creq->body = S3_BODY_REQUEST;
		creq->body_req = req;
	} else if (req->req_body_status == REQ_BODY_NONE) {
		creq->body = S3_BODY_NONE;
	} else {
		return nullptr; /* a streamed body cannot be checked here */
	}
	const char *err = s3_creq_hash_body(creq->wrk, hex, creq);
	if (err != nullptr)
		return err;
	// hex has no terminator, so the comparison is bounded; the declared digest may use either case
	// of letters.
	if (strncasecmp(hex, sha, S3_HEX_LEN) != 0)
		return "x-amz-content-sha256 does not match the body";
	return nullptr;
}

}  // namespace

const char *verify_s3v4(ZRT_CTX ctx, struct s3_zcl *zcl, double clock_skew,
			struct s3_signing_fields *sf)
{
	struct s3_creq creq;
	const char *err = s3_creq_init_req(ctx, &creq, zcl, sf);
	if (err == nullptr) {
		const double t = ctx->req->t_first;
		if (!isnan(creq.exp_time)) {
			/* Expiry is always checked; a skew of 0 or less allows none. */
			const double skew = clock_skew > 0 ? clock_skew : 0;
			// With an expiry of 1060 and a skew of 10, a request at 1065 passes and one at 1071 is
			// refused.
			if (!(t < creq.exp_time) && t - creq.exp_time > skew)
				err = "Pre-signed request expired";
		} else if (clock_skew > 0 && fabs(t - creq.amz_time) > clock_skew) {
			err = "Clock skew detected";
		}
	}
	char sig[S3_HEX_LEN];
	// Runs after a refusal too, with the error passed in, because creq holds a workspace snapshot
	// by then and may hold a key copy.
	err = sign_creq_wiped(&creq, err, sig);
	if (err != nullptr)
		return err;
	const txt rs = creq.auth.sig;
	// The length test has to come first, as a shorter signature would make the comparison read
	// past its end.
	if (txt_len(rs) != S3_HEX_LEN || CRYPTO_memcmp(rs.b, sig, S3_HEX_LEN) != 0) {
		ZSLb(ctx->zsl, SLT_Debug, "zmod_s3: verify_s3v4 expected %.*s",
		     static_cast<int>(txt_len(rs)), rs.b);
		return "Invalid signature";
	}
	return check_body_digest(&creq, ctx->req);
}
