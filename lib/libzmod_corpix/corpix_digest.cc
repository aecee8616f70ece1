// The digest processor (a digest of the body into the capture document), the log
// processor (the body's first bytes as raw log records) and the digest steps that also
// serve a client request body.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "corpix_int.h"
#include "zeltrop/zas.h"
#include "zmod_corpix_if.h"

namespace corpix {

namespace {

// Digests or logs a response body as it is pulled through the fetch's processor chain, and offers
// the digest steps to request body callers. HashPull feeds pulled bytes to HashUpdate and, at the
// end of the body, puts the hex digest into the task's shared capture document. LogPull cuts the
// bytes into records of reclen bytes, and LogFini writes the partial record left over and reports
// what the limit cut off. A digest must go through corpix_hash_init before its first update, and a
// log filter through corpix_log_setup before its first pull.
void HashUpdate(struct corpix_hash *hash, const void *ptr, size_t len)
{
	int ok = 1;
	switch (hash->alg) {
	case CORPIX_MD5: ok = MD5_Update(&hash->md5, ptr, len); break;
	case CORPIX_SHA1: ok = SHA1_Update(&hash->sha1, ptr, len); break;
	case CORPIX_SHA224: ok = SHA224_Update(&hash->sha224, ptr, len); break;
	case CORPIX_SHA256: ok = SHA256_Update(&hash->sha256, ptr, len); break;
	case CORPIX_SHA384: ok = SHA384_Update(&hash->sha384, ptr, len); break;
	case CORPIX_SHA512: ok = SHA512_Update(&hash->sha512, ptr, len); break;
	default: ZAS_wrong("a digest algorithm");
	}
	ZAS_assert_text(ok == 1, "the digest took the bytes");
	hash->bytes += len;
}

enum zfp_status HashInit(struct zfp_ctx *zc, struct zfp_entry *ze)
{
	ZAS_check_obj(zc, ZFP_CTX_MAGIC);
	ZAS_check_obj(static_cast<struct corpix_hash *>(ze->priv1), CORPIX_HASH_MAGIC);
	return ZFP_OK;
}

enum zfp_status HashPull(struct zfp_ctx *zc, struct zfp_entry *ze, void *ptr, ssize_t *len)
{
	auto *hash = static_cast<struct corpix_hash *>(ze->priv1);
	ZAS_check_obj(hash, CORPIX_HASH_MAGIC);
	const enum zfp_status st = ZFP_Suck(zc, ptr, len);
	if (st == ZFP_ERROR)
		return st;
	// The pull that returns ZFP_END may still carry bytes, so they are hashed before the status is
	// acted on.
	if (*len > 0)
		HashUpdate(hash, ptr, static_cast<size_t>(*len));
	if (st != ZFP_END)
		return st;
	unsigned char digest[kDigestMax];
	const size_t n = corpix_hash_final(hash, digest);
	char hex[2 * kDigestMax + 1];
	// Each round writes two digits and a NUL that the next round overwrites; SHA-512's 64 bytes
	// fill 128 of the 129 characters.
	for (size_t i = 0; i < n; i++)
		snprintf(hex + 2 * i, 3, "%.2x", digest[i]);
	hex[2 * n] = '\0';
	// An escaped byte takes up to six bytes (\u00XX); libzjson stops quietly when full.
	const size_t name_len = strlen(hash->name);
	std::string escaped(6 * name_len + 1, '\0');
	escaped.resize(ztl_json_to_string(escaped.data(), escaped.size(), hash->name, name_len));
	corpix_json_pair(hash->corpix_task, escaped.data(), escaped.size(), hex, 2 * n);
	corpix_zfp_json_end(zc, hash->corpix_task);
	// The two calls above return nothing, so a failure in them shows only in zc->failed.
	if (zc->failed)
		return ZFP_ERROR;
	ZSLb(zc->zsl, SLT_Corpix, "%s-%zu %zu %s", hash->name, hash->pos, hash->bytes, hex);
	return ZFP_END;
}

// Writes `n` body bytes as one raw record.
void LogRecord(struct zfp_ctx *zc, const char *bytes, size_t n)
{
	ZSLb_bin(zc->zsl, SLT_Body, n, bytes);
}

enum zfp_status LogInit(struct zfp_ctx *zc, struct zfp_entry *ze)
{
	ZAS_check_obj(zc, ZFP_CTX_MAGIC);
	ZAS_check_obj(static_cast<struct corpix_log *>(ze->priv1), CORPIX_LOG_MAGIC);
	return ZFP_OK;
}

// Leaves the body unchanged and moves only the cursor log->in. With reclen 100 and max 250, a pull
// of 60 bytes waits in the buffer; a next pull of 300 adds 40 to it and logs 100, then logs 100
// and 50 straight from the pulled bytes and counts the last 110 as missing.
enum zfp_status LogPull(struct zfp_ctx *zc, struct zfp_entry *ze, void *ptr, ssize_t *len)
{
	auto *log = static_cast<struct corpix_log *>(ze->priv1);
	ZAS_check_obj(log, CORPIX_LOG_MAGIC);
	const enum zfp_status st = ZFP_Suck(zc, ptr, len);
	if (st == ZFP_ERROR)
		return st;
	log->in = static_cast<const char *>(ptr);
	log->in_len = *len;
	auto take = [log](size_t k) {
		log->in += k;
		log->in_len -= static_cast<ssize_t>(k);
	};
	if (log->reclen > 0 && log->max > 0 && log->in_len > 0) {
		const size_t reclen = log->reclen;
		// Only a remainder shorter than a record waits in the buffer; whole records are
		// logged straight from the pulled bytes.
		if (!(log->buf_size == 0 && static_cast<size_t>(log->in_len) > reclen)) {
			size_t k = reclen - log->buf_size;
			if (static_cast<size_t>(log->in_len) < k)
				k = static_cast<size_t>(log->in_len);
			memcpy(log->buf + log->buf_size, log->in, k);
			log->buf_size += k;
			take(k);
		}
		if (log->buf_size == reclen) {
			const size_t w = log->max < reclen ? log->max : reclen;
			LogRecord(zc, log->buf, w);
			log->missing += reclen - w;
			log->max -= w;
			log->buf_size = 0;
		}
		while (log->in_len > 0 && log->max > 0) {
			// The buffer is empty whenever this loop runs, so the tail can go to its start. It is
			// charged to max only when written.
			if (static_cast<size_t>(log->in_len) < reclen) {
				memcpy(log->buf, log->in, static_cast<size_t>(log->in_len));
				log->buf_size = static_cast<size_t>(log->in_len);
				take(static_cast<size_t>(log->in_len));
				break;
			}
			const size_t w = log->max < reclen ? log->max : reclen;
			LogRecord(zc, log->in, w);
			log->max -= w;
			take(w);
		}
		if (log->max == 0) {
			log->missing += static_cast<size_t>(log->in_len);
			take(static_cast<size_t>(log->in_len));
		}
	} else if (log->in_len > 0) {
		log->missing += static_cast<size_t>(log->in_len);
	}
	if (st == ZFP_END)
		corpix_zfp_json_end(zc, log->corpix_task);
	return st;
}

void LogFini(struct zfp_ctx *zc, struct zfp_entry *ze)
{
	auto *log = static_cast<struct corpix_log *>(ze->priv1);
	if (log == nullptr)
		return;
	ZAS_check_obj(log, CORPIX_LOG_MAGIC);
	// With 80 bytes waiting and 30 left of the limit, 30 are logged and 50 counted as missing.
	if (log->buf_size > 0) {
		const size_t w = log->max < log->buf_size ? log->max : log->buf_size;
		if (w > 0)
			LogRecord(zc, log->buf, w);
		log->missing += log->buf_size - w;
		log->max -= w;
		log->buf_size = 0;
	}
	if (log->missing > 0)
		ZSLb(zc->zsl, SLT_Body, "__CORPIX_TRUNCATED_%zu", log->missing);
	ze->priv1 = nullptr;
}

}  // namespace

// The algorithm is matched by address, not by text, so callers must pass one of the zmod_enum_
// constants.
bool corpix_hash_init(struct corpix_hash *hash, ZCL_ENUM algorithm)
{
	ZAS_check_obj(hash, CORPIX_HASH_MAGIC);
	int ok;
	if (algorithm == zmod_enum_md5) {
		hash->alg = CORPIX_MD5;
		ok = MD5_Init(&hash->md5);
	} else if (algorithm == zmod_enum_sha1) {
		hash->alg = CORPIX_SHA1;
		ok = SHA1_Init(&hash->sha1);
	} else if (algorithm == zmod_enum_sha224) {
		hash->alg = CORPIX_SHA224;
		ok = SHA224_Init(&hash->sha224);
	} else if (algorithm == zmod_enum_sha256) {
		hash->alg = CORPIX_SHA256;
		ok = SHA256_Init(&hash->sha256);
	} else if (algorithm == zmod_enum_sha384) {
		hash->alg = CORPIX_SHA384;
		ok = SHA384_Init(&hash->sha384);
	} else if (algorithm == zmod_enum_sha512) {
		hash->alg = CORPIX_SHA512;
		ok = SHA512_Init(&hash->sha512);
	} else {
		return false;
	}
	ZAS_assert_text(ok == 1, "the digest started");
	return true;
}

size_t corpix_hash_final(struct corpix_hash *hash, unsigned char *out)
{
	ZAS_check_obj(hash, CORPIX_HASH_MAGIC);
	int ok = 0;
	size_t n = 0;
	// SHA-224 shares SHA-256's context type and SHA-384 shares SHA-512's, so only alg tells which
	// function fits.
	switch (hash->alg) {
	case CORPIX_MD5:
		ok = MD5_Final(out, &hash->md5);
		n = MD5_DIGEST_LENGTH;
		break;
	case CORPIX_SHA1:
		ok = SHA1_Final(out, &hash->sha1);
		n = SHA_DIGEST_LENGTH;
		break;
	case CORPIX_SHA224:
		ok = SHA224_Final(out, &hash->sha224);
		n = SHA224_DIGEST_LENGTH;
		break;
	case CORPIX_SHA256:
		ok = SHA256_Final(out, &hash->sha256);
		n = SHA256_DIGEST_LENGTH;
		break;
	case CORPIX_SHA384:
		ok = SHA384_Final(out, &hash->sha384);
		n = SHA384_DIGEST_LENGTH;
		break;
	case CORPIX_SHA512:
		ok = SHA512_Final(out, &hash->sha512);
		n = SHA512_DIGEST_LENGTH;
		break;
	default: ZAS_wrong("a digest algorithm");
	}
	ZAS_assert_text(ok == 1, "the digest finished");
	return n;
}

// Does not finish the digest even on the last piece; the caller does that after the iteration.
int corpix_req_body_hash_cb(void *priv, unsigned flush, unsigned last, const void *ptr, ssize_t len)
{
	(void)flush;
	(void)last;
	auto *hash = static_cast<struct corpix_hash *>(priv);
	ZAS_check_obj(hash, CORPIX_HASH_MAGIC);
	if (len > 0)
		HashUpdate(hash, ptr, static_cast<size_t>(len));
	return 0;
}

void corpix_log_setup(ZRT_CTX ctx, struct corpix_log *log, size_t max)
{
	ZAS_check_obj(log, CORPIX_LOG_MAGIC);
	log->name = "CORPIX_LOG";
	log->max = max;
	// Reserving everything and releasing 0 only measures the free workspace.
	const unsigned free_ws = WS_ReserveAll(ctx->ws);
	WS_Release(ctx->ws, 0);
	log->reclen = cache_param->zsl_reclen;
	// Keeps more than 256 bytes free for later allocations; the 64-bit sum cannot wrap.
	if (static_cast<uint64_t>(cache_param->zsl_reclen) + 256 < free_ws) {
		log->buf = static_cast<char *>(WS_Alloc(ctx->ws, cache_param->zsl_reclen));
		ZAS_check_nonzero(log->buf);
		log->buf_len = cache_param->zsl_reclen;
		return;
	}
	// With both at 0 LogPull only counts, so the body still passes and LogFini reports its whole
	// length as missing.
	log->reclen = 0;
	log->max = 0;
	ZSLb(ctx->zsl, SLT_Error, "corpix.log_body() not enough workspace for logging");
}

// Only the log processor has a fini step, because it can still hold a partial record when the body
// ends.
const struct zfp corpix_hash_zfp = {"CORPIX_HASHBODY", HashInit, HashPull, nullptr, nullptr};
const struct zfp corpix_log_zfp = {"CORPIX_LOG", LogInit, LogPull, LogFini, nullptr};

}  // namespace corpix
