/*
 * Signing: the HMAC-SHA256 key chain, the string to sign, and the preparation of a
 * backend request (x-amz-date, payload digest, session token, signed-header list)
 * before its Authorization header is written.
 */
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "s3_int.h"
#include "zeltrop/zas.h"

namespace {

/* Fetching takes OpenSSL's store lock: once, while the first program loads; signing
 * happens only while a program is loaded. */
EVP_MAC *hmac_mac;

// Stops the process if s3_hmac_global_init() has not run, instead of handing a null algorithm to
// OpenSSL.
EVP_MAC *s3_hmac_mac()
{
	ZAS_check_nonzero(hmac_mac);
	return hmac_mac;
}

/* One MAC context for every step of a signing; in test mode each step's input is
 * collected for a debug record. Keys are never collected. */
struct s3_hmac {
	EVP_MAC_CTX *mac;
	// Null outside test mode and between steps. s3_hmac_sign_init() creates it and
	// s3_hmac_sign_final() destroys it.
	zsb *dbg;
	// May be null, in which case the collected input is dropped without a debug record.
	ZRT_CTX ctx;
};

void s3_hmac_init(s3_hmac *h, ZRT_CTX ctx)
{
	h->mac = EVP_MAC_CTX_new(s3_hmac_mac());
	ZAS_check_nonzero(h->mac);
	h->dbg = nullptr;
	h->ctx = ctx;
}

void s3_hmac_sign_init(s3_hmac *h, const void *key, size_t keylen)
{
	char digest[] = "SHA256";
	// A length of 0 lets OpenSSL measure the string itself. The array is not const because the
	// parameter constructor takes a plain char pointer.
	OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
			       OSSL_PARAM_construct_end()};
	// Initialising again with a new key restarts the same context, so the five HMACs of a signing
	// share one allocation.
	ZAS_assert(EVP_MAC_init(h->mac, static_cast<const unsigned char *>(key), keylen, params) ==
		   1);
	if (s3_test_mode()) {
		h->dbg = ZSB_new(nullptr, nullptr, 0, ZSB_GROWABLE);
		ZAS_check_nonzero(h->dbg);
	}
}

void s3_hmac_sign_update(s3_hmac *h, const void *p, size_t len)
{
	ZAS_assert(EVP_MAC_update(h->mac, static_cast<const unsigned char *>(p), len) == 1);
	if (h->dbg != nullptr)
		ZSB_bcat(h->dbg, p, static_cast<ssize_t>(len));
}

void s3_hmac_sign_update_txt(s3_hmac *h, const char *b, const char *e)
{
	s3_hmac_sign_update(h, b, static_cast<size_t>(e - b));
}

// Ends one step and writes exactly 32 bytes, the size of a SHA-256 result. The context stays
// usable for another s3_hmac_sign_init().
void s3_hmac_sign_final(s3_hmac *h, unsigned char out[32])
{
	size_t len = 0;
	ZAS_assert(EVP_MAC_final(h->mac, out, &len, 32) == 1);
	ZAS_assert(len == 32);
	if (h->dbg == nullptr)
		return;
	if (ZSB_finish(h->dbg) == 0 && h->ctx != nullptr) {
		const char *text = ZSB_data(h->dbg);
		if (strchr(text, '\n') != nullptr)
			ZSLb(h->ctx->zsl, SLT_Debug, "s3_hmac: <<EOF\n%s\nEOF", text);
		else
			ZSLb(h->ctx->zsl, SLT_Debug, "s3_hmac: %s", text);
	}
	ZSB_destroy(&h->dbg);
}

// One complete link of the key chain: HMAC of the text from b up to e under the given key, with
// the result in out.
void s3_hmac_sign_txt(s3_hmac *h, const void *key, size_t keylen, const char *b, const char *e,
		      unsigned char out[32])
{
	s3_hmac_sign_init(h, key, keylen);
	s3_hmac_sign_update_txt(h, b, e);
	s3_hmac_sign_final(h, out);
}

void s3_hmac_fini(s3_hmac *h)
{
	EVP_MAC_CTX_free(h->mac);
	h->mac = nullptr;
	// Frees a debug buffer left by a step that was begun but not finished.
	if (h->dbg != nullptr)
		ZSB_destroy(&h->dbg);
}

txt txt_of(const char *s)
{
	return txt{s, s + strlen(s)};
}

/* Signed-header references on the thread workspace. */
struct hdr_ref {
	const char *b;
	const char *e;
};

// Orders names without regard to case, as the signed list must be sorted by lower-case name. When
// one name is the start of the other, the shorter comes first: "x-amz-date" before "x-amz-date-2".
int auth_hdr_cmp(const void *a, const void *b)
{
	const auto *x = static_cast<const hdr_ref *>(a);
	const auto *y = static_cast<const hdr_ref *>(b);
	const size_t xl = static_cast<size_t>(x->e - x->b);
	const size_t yl = static_cast<size_t>(y->e - y->b);
	const int r = strncasecmp(x->b, y->b, xl < yl ? xl : yl);
	if (r != 0)
		return r;
	return xl < yl ? -1 : (xl > yl ? 1 : 0);
}

bool same_name(const hdr_ref &a, const hdr_ref &b)
{
	return a.e - a.b == b.e - b.b && strncasecmp(a.b, b.b, static_cast<size_t>(a.e - a.b)) == 0;
}

// Builds the sorted, lower-case list in creq->auth.hdrs. Host, X-Amz-Date and X-Amz-Content-SHA256
// give "host;x-amz-content-sha256;x-amz-date". The references are scratch data on the thread
// workspace, while the text goes to creq->ws, where it outlives this call. Returns null or an
// error text.
const char *signed_header_list(ZRT_CTX ctx, struct s3_creq *creq,
			       const struct s3_signing_fields *sf)
{
	struct ws *aws = creq->aws;
	ZAS_check_obj(aws, WS_MAGIC);
	const unsigned room = WS_ReserveAll(aws);
	if (room < sizeof(hdr_ref)) {
		WS_Release(aws, 0);
		return "Out of thread workspace";
	}
	auto *refs = static_cast<hdr_ref *>(WS_Front(aws));
	const size_t cap = room / sizeof(hdr_ref);
	size_t n = 0;
	const struct http *hp = creq->hp;
	for (unsigned u = HTTP_HDR_FIRST; u < hp->nhd; u++) {
		const txt &line = hp->hd[u];
		if (line.b == nullptr)
			continue;
		const char *colon = static_cast<const char *>(
		    memchr(line.b, ':', static_cast<size_t>(line.e - line.b)));
		// A line without a colon counts as a name over its whole length.
		const char *ne = colon ? colon : line.e;
		const size_t nlen = static_cast<size_t>(ne - line.b);
		// Authorization is left out even if the pattern matches it, since signing replaces that
		// header.
		if (nlen == 13 && strncasecmp(line.b, "authorization", 13) == 0)
			continue;
		// Host is taken whatever keep_zre says, so the signature is always bound to it when the
		// request has one.
		const bool host = nlen == 4 && strncasecmp(line.b, "host", 4) == 0;
		if (!host && !ZPI_re_lmatch(ctx, sf->keep_zre, line.b, nlen))
			continue;
		if (n == cap) {
			WS_Release(aws, 0);
			return "Out of thread workspace";
		}
		refs[n++] = hdr_ref{line.b, ne};
	}
	if (n == 0) {
		WS_Release(aws, 0);
		return "No header to sign";
	}
	qsort(refs, n, sizeof *refs, auth_hdr_cmp);
	zsb buf;
	const char *err = nullptr;
	if (WS_ZSB_new(&buf, creq->ws) == nullptr) {
		err = "Out of workspace";
	} else {
		for (size_t i = 0; i < n; i++) {
			// Sorting put equal names side by side, so comparing with the previous entry is enough
			// to list a repeated header once.
			if (i > 0 && same_name(refs[i], refs[i - 1]))
				continue;
			if (i > 0)
				ZSB_putc(&buf, ';');
			/* Lower-cased through a small buffer, a piece at a time. */
			char low[64];
			for (const char *p = refs[i].b; p < refs[i].e;) {
				size_t n = 0;
				for (; p < refs[i].e && n < sizeof low; p++)
					low[n++] = (*p >= 'A' && *p <= 'Z') ? *p + ('a' - 'A') : *p;
				ZSB_bcat(&buf, low, static_cast<ssize_t>(n));
			}
		}
		size_t len = 0;
		char *text = WS_ZSB_finish(&buf, creq->ws, &len);
		if (text == nullptr)
			err = "Out of workspace";
		else
			creq->auth.hdrs = txt{text, text + len};
	}
	// Releasing 0 bytes gives the whole reservation back, as the references are no longer needed.
	WS_Release(aws, 0);
	return err;
}

/* The backend request made ready for its signature; NULL or an error text. */
const char *s3_creq_init_bereq(ZRT_CTX ctx, struct s3_creq *creq, struct s3_signing_fields *sf,
			       double now)
{
	struct busyobj *bo = ctx->bo;
	ZAS_check_obj(bo, BUSYOBJ_MAGIC);
	struct http *hp = ctx->http_bereq;
	ZAS_check_obj(hp, HTTP_MAGIC);
	// Zeroing matters for the early returns below: auth.key is then an empty range, and the wipe
	// in sign_creq_wiped() has nothing to do.
	memset(creq, 0, sizeof *creq);
	creq->magic = S3_CREQ_MAGIC;
	creq->ctx = ctx;
	creq->wrk = bo->wrk;
	creq->aws = bo->wrk != nullptr ? bo->wrk->aws : nullptr;
	creq->ws = ctx->ws;
	creq->hp = hp;
	creq->amz_time = floor(now);
	creq->exp_time = NAN;

	// Sixteen characters and the final NUL, as in "20230101T120101Z". Test mode uses this fixed
	// date, so that the results can be repeated.
	char date[17];
	if (s3_test_mode()) {
		memcpy(date, "20230101T120101Z", sizeof date);
	} else {
		const time_t t = static_cast<time_t>(creq->amz_time);
		struct tm tm;
		ZAS_check_nonzero(gmtime_r(&t, &tm));
		ZAS_assert(strftime(date, sizeof date, "%Y%m%dT%H%M%SZ", &tm) == 16);
	}
	// The header, amz_date and cred_date all point into this copy, so it must live on the
	// workspace and not on the stack.
	const char *date_copy = static_cast<const char *>(WS_Copy(ctx->ws, date, -1));
	if (date_copy == nullptr)
		return "Out of workspace";
	http_ForceHeader(hp, H_X_Amz_Date, date_copy);
	creq->amz_date = txt_of(date_copy);

	if (bo->bereq_body != nullptr) {
		creq->body = S3_BODY_OBJECT;
		creq->body_oc = bo->bereq_body;
	}
	// The digest header is added below and not replaced, so one already present has to go first.
	http_Unset(hp, H_X_Amz_Content_SHA256);
	// A digest is possible when the body is held in bereq_body or when there is none. In other
	// cases the body is not at hand here, and the header carries the unsigned-payload marker
	// instead.
	if (bo->bereq_body != nullptr || bo->req_body_status == REQ_BODY_NONE) {
		char hex[S3_HEX_LEN];
		const char *err = s3_creq_hash_body(bo->wrk, hex, creq);
		if (err != nullptr)
			return err;
		// The [1] steps over the length byte in front of the name: "\025" is octal for 21, the
		// length of "x-amz-content-sha256:". The digest is printed by count and needs no NUL.
		http_PrintfHeader(hp, "%s %.*s", &H_X_Amz_Content_SHA256[1], S3_HEX_LEN, hex);
	} else {
		creq->body = S3_BODY_UNSIGNED;
		http_PrintfHeader(hp, "%s %s", &H_X_Amz_Content_SHA256[1], S3_UNSIGNED_PAYLOAD);
	}

	const char *key_id = nullptr, *key = nullptr;
	// Key, key id and token are copied under one read lock, so they come from the same set even if
	// the keys are replaced meanwhile. The copies stay valid after the unlock, when the originals
	// may be freed.
	sf_rdlock(sf);
	key_id = static_cast<const char *>(WS_Copy(ctx->ws, sf->key_id, -1));
	key = static_cast<const char *>(WS_Copy(ctx->ws, sf->key, -1));
	if (sf->iam_token != nullptr) {
		const char *tok = static_cast<const char *>(WS_Copy(ctx->ws, sf->iam_token, -1));
		if (tok != nullptr)
			http_ForceHeader(hp, H_X_Amz_Security_Token, tok);
	}
	sf_unlock(sf);
	if (WS_Overflowed(ctx->ws) || key_id == nullptr || key == nullptr) {
		// auth.key is not set yet, so the caller's wipe would miss this copy of the secret.
		if (key != nullptr)
			OPENSSL_cleanse(const_cast<char *>(key), strlen(key));
		return "Out of workspace";
	}

	struct s3_auth &a = creq->auth;
	a.alg = sf->alg;
	a.key = txt_of(key);
	a.cred_kid = txt_of(key_id);
	// The credential date is the first eight characters of the timestamp: "20230101" out of
	// "20230101T120101Z".
	a.cred_date = txt{date_copy, date_copy + 8};
	a.cred_region = txt_of(sf->region);
	a.cred_svc = txt_of(sf->service);
	a.cred_req = txt_of(S3_REQ_AWS_V4);

	// Must come after the x-amz-date, digest and token headers are set, or they would be missing
	// from the signed list.
	const char *err = signed_header_list(ctx, creq, sf);
	if (err == nullptr) {
		// Taken once the texts the signature needs are in place. sign_creq() goes back to this
		// mark and so drops only what was added later.
		creq->ws_snap = WS_Snapshot(ctx->ws);
		creq->ws_snap_set = true;
	}
	return err;
}

}  // namespace

void s3_hmac_global_init()
{
	// A second call without s3_hmac_global_fini() between would leak the fetched algorithm, so it
	// is refused.
	ZAS_assert(hmac_mac == nullptr);
	hmac_mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
	ZAS_check_nonzero(hmac_mac);
}

void s3_hmac_global_fini()
{
	EVP_MAC_free(hmac_mac);
	hmac_mac = nullptr;
}

void s3_wipe_txt(txt t)
{
	if (t.b != nullptr && t.e > t.b)
		OPENSSL_cleanse(const_cast<char *>(t.b), static_cast<size_t>(t.e - t.b));
}

// Derives the signing key, signs the string to sign and writes the hex signature to sig_hex. On an
// error sig_hex is not written. creq needs a valid ws_snap, since the workspace is reset to it on
// the way.
const char *sign_creq(struct s3_creq *creq, char *sig_hex)
{
	ZAS_check_obj(creq, S3_CREQ_MAGIC);
	char creq_hex[S3_HEX_LEN];
	const char *err = s3_creq_hash(creq->wrk, creq_hex, creq);
	if (err != nullptr)
		return err;
	const struct s3_auth &a = creq->auth;
	/* "AWS4" and the key, written only once it is known to fit: a formatting cut short
	 * would leave part of the key in the free workspace. */
	const size_t keylen = static_cast<size_t>(a.key.e - a.key.b);
	const size_t klen = 4 + keylen;
	const unsigned room = WS_ReserveAll(creq->ws);
	// One byte more than klen is needed for the NUL: a key of 40 characters makes klen 44 and
	// needs 45 bytes.
	if (room < klen + 1) {
		WS_Release(creq->ws, 0);
		WS_MarkOverflow(creq->ws);
		return "Out of workspace";
	}
	char *k = static_cast<char *>(WS_Front(creq->ws));
	memcpy(k, "AWS4", 4);
	memcpy(k + 4, a.key.b, keylen);
	k[klen] = '\0';
	WS_Release(creq->ws, static_cast<unsigned>(klen + 1));
	s3_hmac h;
	s3_hmac_init(&h, creq->ctx);
	unsigned char k1[32], k2[32];
	s3_hmac_sign_txt(&h, k, klen, a.cred_date.b, a.cred_date.e, k1);
	// Wiped before the reset, because WS_Reset() hands the space back and the key would otherwise
	// stay in it.
	OPENSSL_cleanse(k, klen);
	WS_Reset(creq->ws, creq->ws_snap);
	// k1 and k2 take turns as key and result: date gives k1, region k2, service k1, and
	// "aws4_request" leaves the final signing key in k2.
	s3_hmac_sign_txt(&h, k1, sizeof k1, a.cred_region.b, a.cred_region.e, k2);
	s3_hmac_sign_txt(&h, k2, sizeof k2, a.cred_svc.b, a.cred_svc.e, k1);
	s3_hmac_sign_txt(&h, k1, sizeof k1, a.cred_req.b, a.cred_req.e, k2);

	// The string to sign is four lines without a final newline: the algorithm, the timestamp, the
	// scope and the hex digest of the canonical request. With region "eu-west-1" the scope reads
	// "20230101/eu-west-1/s3/aws4_request".
	s3_hmac_sign_init(&h, k2, sizeof k2);
	s3_hmac_sign_update(&h, a.alg, strlen(a.alg));
	s3_hmac_sign_update(&h, "\n", 1);
	s3_hmac_sign_update_txt(&h, creq->amz_date.b, creq->amz_date.e);
	s3_hmac_sign_update(&h, "\n", 1);
	// A scope that was already given is hashed as it stands. The backend path leaves it null, and
	// the scope is put together from its four parts.
	if (a.cred_scope.b != nullptr) {
		s3_hmac_sign_update_txt(&h, a.cred_scope.b, a.cred_scope.e);
	} else {
		s3_hmac_sign_update_txt(&h, a.cred_date.b, a.cred_date.e);
		s3_hmac_sign_update(&h, "/", 1);
		s3_hmac_sign_update_txt(&h, a.cred_region.b, a.cred_region.e);
		s3_hmac_sign_update(&h, "/", 1);
		s3_hmac_sign_update_txt(&h, a.cred_svc.b, a.cred_svc.e);
		s3_hmac_sign_update(&h, "/", 1);
		s3_hmac_sign_update_txt(&h, a.cred_req.b, a.cred_req.e);
	}
	s3_hmac_sign_update(&h, "\n", 1);
	s3_hmac_sign_update(&h, creq_hex, S3_HEX_LEN);
	unsigned char sig[32];
	s3_hmac_sign_final(&h, sig);
	s3_hmac_fini(&h);
	OPENSSL_cleanse(k1, sizeof k1);
	OPENSSL_cleanse(k2, sizeof k2);
	s3_hmac_hex(sig_hex, sig, sizeof sig);
	return nullptr;
}

// Takes the result of the preparation as err, so a failed preparation skips the signing but still
// passes through the wipe.
const char *sign_creq_wiped(struct s3_creq *creq, const char *err, char *sig_hex)
{
	if (err == nullptr)
		err = sign_creq(creq, sig_hex);
	/* The secret's copy is not left on the workspace for the rest of the task. */
	s3_wipe_txt(creq->auth.key);
	return err;
}

const char *sign_s3v4(ZRT_CTX ctx, struct s3_signing_fields *sf, double now)
{
	ZAS_check_obj(sf, S3_SIGNING_FIELDS_MAGIC);
	struct s3_creq creq;
	const char *err = s3_creq_init_bereq(ctx, &creq, sf, now);
	char sig[S3_HEX_LEN];
	err = sign_creq_wiped(&creq, err, sig);
	if (err != nullptr)
		return err;
	const struct s3_auth &a = creq.auth;
	struct http *hp = ctx->http_bereq;
	/* Written before the old header goes: a line that does not fit must neither pass for a
	 * signature nor cost the request the Authorization header it had. The pieces are
	 * copied as "%s %s %s=%.*s/%.*s/%.*s/%.*s/%s, %s=%.*s, %s=%.*s" formats them, a
	 * counted piece ending at a NUL within its count. */
	auto counted = [](const char *b, const char *e) {
		return txt{b, b + strnlen(b, static_cast<size_t>(e - b))};
	};
	const txt pieces[] = {
	    txt_of(&H_Authorization[1]),
	    txt_of(" "),
	    txt_of(a.alg),
	    txt_of(" Credential="),
	    counted(a.cred_kid.b, a.cred_kid.e),
	    txt_of("/"),
	    counted(a.cred_date.b, a.cred_date.b + 8),
	    txt_of("/"),
	    counted(a.cred_region.b, a.cred_region.e),
	    txt_of("/"),
	    counted(a.cred_svc.b, a.cred_svc.e),
	    txt_of("/"),
	    txt_of(S3_REQ_AWS_V4),
	    txt_of(", SignedHeaders="),
	    counted(a.hdrs.b, a.hdrs.e),
	    txt_of(", Signature="),
	    counted(sig, sig + S3_HEX_LEN),
	};
	size_t len = 0;
	for (const txt &t : pieces)
		len += static_cast<size_t>(t.e - t.b);
	const unsigned room = WS_ReserveAll(ctx->ws);
	// The comparison includes equality because of the NUL: a line of 200 bytes needs 201. Until
	// this test has passed, the request keeps its old Authorization header.
	if (room <= len) {
		WS_Release(ctx->ws, 0);
		WS_MarkOverflow(ctx->ws);
		return "Out of workspace";
	}
	char *line = static_cast<char *>(WS_Front(ctx->ws));
	char *p = line;
	for (const txt &t : pieces) {
		memcpy(p, t.b, static_cast<size_t>(t.e - t.b));
		p += t.e - t.b;
	}
	*p = '\0';
	// Keeps exactly the line and its NUL on the workspace, as the header set below points to it.
	WS_Release(ctx->ws, static_cast<unsigned>(len + 1));
	http_Unset(hp, H_Authorization);
	http_SetHeader(hp, line);
	if (WS_Overflowed(ctx->ws))
		return "Out of workspace";
	return nullptr;
}
