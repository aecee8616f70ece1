// Cipher filters for response bodies: the fetch processor (encrypt or decrypt while the
// host stores the body), the delivery processor (decrypt while it sends a stored body),
// the padding record they keep with the object, and the ZCL functions that choose them.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "crypto_int.h"
#include "host/crypto_util.h"
#include "zeltrop/zas.h"

namespace {

constexpr char kSaltHeader[] = "\016X-crypto-salt:";

enum zfp_status ZfpInit(struct zfp_ctx *zc, struct zfp_entry *ze);
enum zfp_status ZfpPull(struct zfp_ctx *zc, struct zfp_entry *ze, void *out, ssize_t *out_len);
void ZfpFini(struct zfp_ctx *zc, struct zfp_entry *ze);
int ZdpInit(struct req *req, void **priv);
int ZdpBytes(struct req *req, enum zdp_action act, void **priv, const void *ptr, ssize_t len);
int ZdpFini(struct req *req, void **priv);

const struct zfp kCryptoZfp = {"CRYPTO", ZfpInit, ZfpPull, ZfpFini, nullptr};
const struct zdp kCryptoZdp = {"CRYPTO", ZdpInit, ZdpBytes, ZdpFini, nullptr};

struct zmod_crypto *StateOf(void *p)
{
	auto *st = static_cast<struct zmod_crypto *>(p);
	ZAS_check_obj(st, CRYPTO_MAGIC);
	return st;
}

// The object's padding record copied into `rec`: 1 when a sound one is stored, 0 when
// none (or one of another magic) is, -1 when the stored bytes are damaged.
int ReadRecord(struct worker *wrk, struct objcore *oc, uintptr_t held, struct crypto_padding *rec)
{
	uintptr_t ref = held != 0 ? held : ObjRefAttr(wrk, oc);
	ssize_t len = 0;
	const void *p = ObjGetAttr(wrk, oc, ref, OA_CRYPTOPAD, &len);
	int result = 0;
	memset(rec, 0, sizeof *rec);
	if (p != nullptr && len >= static_cast<ssize_t>(sizeof rec->magic)) {
		memcpy(&rec->magic, p, sizeof rec->magic);
		if (rec->magic == CRYPTO_PADDING_MAGIC) {
			result = -1;
			if (len == static_cast<ssize_t>(sizeof *rec)) {
				memcpy(rec, p, sizeof *rec);
				if (crypto_padding_valid(rec))
					result = 1;
			}
		}
	} else if (p != nullptr && len != 0) {
		result = -1;
	}
	if (held == 0)
		ObjDerefAttr(wrk, oc, &ref);
	return result;
}

// ---- fetch ----

void ZfpInitCb(struct busyobj *bo)
{
	struct zmod_crypto *st = StateOf(crypto_util_get_priv(nullptr, bo));
	if (st->cipher.type == crypto::kOpSkip)
		return;
	struct zfp_entry *ze = ZFP_Push(bo->zfc, &kCryptoZfp);
	if (ze != nullptr)
		ze->priv1 = st;
}

enum zfp_status ZfpInit(struct zfp_ctx *zc, struct zfp_entry *ze)
{
	struct zmod_crypto *st = StateOf(ze->priv1);
	struct crypto_cipher *c = &st->cipher;
	if (c->socket == nullptr && crypto_cipher_kernel_connect(st) != 0)
		return ZFP_Error(zc, "crypto: cipher connection failed (%d %s)", errno,
				 strerror(errno));
	// Half the buffer, less one, must leave room to take bytes in.
	if (cache_param->crypto_buffer <= 4)
		return ZFP_Error(zc, "crypto: crypto_buffer must exceed 4 bytes (%u)",
				 cache_param->crypto_buffer);
	c->buf = static_cast<unsigned char *>(malloc(cache_param->crypto_buffer));
	ZAS_check_nonzero(c->buf);
	c->buf_len = cache_param->crypto_buffer / 2 - 1;
	return ZFP_OK;
}

enum zfp_status CipherFailed(struct zfp_ctx *zc, struct crypto_cipher *c)
{
	if (c->overshoot)
		return ZFP_Error(zc, "crypto: body longer than aes_set_length()");
	return ZFP_ERROR;
}

enum zfp_status ZfpPull(struct zfp_ctx *zc, struct zfp_entry *ze, void *out, ssize_t *out_len)
{
	struct zmod_crypto *st = StateOf(ze->priv1);
	struct crypto_cipher *c = &st->cipher;
	const size_t cap = static_cast<size_t>(*out_len);
	*out_len = 0;

	// Take no more than the operation can hold unread: it is read back below.
	const size_t room =
	    c->available < crypto::kMaxUnread ? crypto::kMaxUnread - c->available : 0;
	ssize_t got = static_cast<ssize_t>(std::min(c->buf_len, room));
	enum zfp_status status = ZFP_OK;
	if (got > 0 || c->padded)
		status = ZFP_Suck(zc, c->buf, &got);
	if (status == ZFP_ERROR)
		return ZFP_ERROR;
	if (got > 0)
		crypto_cipher_write(st, c->buf, static_cast<size_t>(got));
	if (c->error)
		return CipherFailed(zc, c);

	if (status == ZFP_END) {
		if (!c->padded) {
			crypto_cipher_write_padding(st);
			if (c->error) {
				if (c->type == crypto::kOpDecrypt && errno == EINVAL)
					return ZFP_Error(zc,
							 "crypto: ciphertext is not block-aligned");
				return ZFP_ERROR;
			}
		}
	} else if (cap == 0) {
		return status;
	}

	size_t n = 0;
	for (;;) {
		const size_t before = c->available;
		n = cap;
		crypto_cipher_read(st, out, &n);
		if (c->error)
			return CipherFailed(zc, c);
		// Output cut off whole as padding consumed bytes: read on while that happens.
		if (n > 0 || c->available == before || c->available == 0)
			break;
	}
	if (status == ZFP_END) {
		// Stored on every pull after the end, so the last one holds what trimming left.
		uintptr_t ref = ObjRefAttr(zc->wrk, zc->oc);
		void *stored = ObjSetAttr(zc->wrk, zc->oc, ref, OA_CRYPTOPAD, sizeof st->padding,
					  &st->padding);
		ObjDerefAttr(zc->wrk, zc->oc, &ref);
		if (stored == nullptr)
			return ZFP_Error(zc, "crypto: padding record not stored");
	}
	*out_len = static_cast<ssize_t>(n);
	if (n > 0)
		return ZFP_OK;
	return status;
}

void ZfpFini(struct zfp_ctx *zc, struct zfp_entry *ze)
{
	struct zmod_crypto *st = StateOf(ze->priv1);
	struct crypto_cipher *c = &st->cipher;
	ZSLb(zc->zsl, SLT_Crypto, "ZFP %zu bytes (%zu)",
	     static_cast<size_t>(st->padding.cipher_bytes),
	     static_cast<size_t>(st->padding.padding_bytes));
	crypto_cipher_cleanup(st);
	free(c->buf);
	c->buf = nullptr;
	c->buf_len = 0;
	ze->priv1 = nullptr;
}

// ---- delivery ----

void ZdpPush(struct req *req)
{
	ZAS_check_nonzero(req->objcore);
	struct zmod_crypto *st = StateOf(crypto_util_get_priv(req, nullptr));
	if (st->cipher.type == crypto::kOpSkip || req->resp_len == 0)
		return;
	(void)ZDP_Push(req, &kCryptoZdp, st);
}

int ZdpInit(struct req *req, void **priv)
{
	struct zmod_crypto *st = StateOf(*priv);
	struct crypto_cipher *c = &st->cipher;
	if (c->socket == nullptr && crypto_cipher_kernel_connect(st) != 0)
		return -1;
	ZAS_assert(c->type == crypto::kOpDecrypt);
	if (cache_param->crypto_buffer == 0)
		return -1;
	c->buf = static_cast<unsigned char *>(malloc(cache_param->crypto_buffer));
	ZAS_check_nonzero(c->buf);
	c->buf_len = cache_param->crypto_buffer;
	req->resp_len = -1;
	return 0;
}

int BadRecord(struct req *req)
{
	ZSLb(req->zsl, SLT_Crypto, "crypto: bad padding record");
	return -1;
}

// Writes the input a piece at a time and passes on what each piece gives.
int DecryptInput(struct req *req, struct zmod_crypto *st, const unsigned char *in, size_t left,
		 bool last, bool *sent_last)
{
	struct crypto_cipher *c = &st->cipher;
	ZAS_assert(c->buf_len > 0);
	while (left > 0) {
		const size_t room = crypto::kMaxUnread - c->available;
		const size_t piece = std::min({left, c->buf_len, room});
		crypto_cipher_write(st, in, piece);
		if (c->error)
			return -1;
		in += piece;
		left -= piece;
		const bool final = left == 0 && last;
		while (c->available > 0) {
			size_t n = c->buf_len;
			const size_t before = c->available;
			crypto_cipher_read(st, c->buf, &n);
			if (c->error)
				return c->overshoot ? BadRecord(req) : -1;
			if (n == 0) {
				if (c->available == before)
					break;
				continue;
			}
			const bool as_last = final || *sent_last;
			const int r = ZDP_bytes(req, as_last ? ZDP_LAST : ZDP_FLUSH, c->buf,
						static_cast<ssize_t>(n));
			*sent_last = *sent_last || as_last;
			if (r != 0)
				return r;
		}
	}
	return 0;
}

int ZdpBytes(struct req *req, enum zdp_action act, void **priv, const void *ptr, ssize_t len)
{
	struct zmod_crypto *st = StateOf(*priv);
	struct crypto_cipher *c = &st->cipher;
	// A complete object has all the attributes it will ever have: once it showed no
	// record, it is not asked again for every piece of its body.
	if (!c->has_max && !c->no_record) {
		const bool busy = HSH_RefBoc(req->objcore) != nullptr;
		struct crypto_padding rec;
		int found = ReadRecord(req->wrk, req->objcore, req->oc_oaref, &rec);
		if (found != 0 && busy) {
			// The record of an object still being fetched is final once the fetch is.
			(void)ObjWaitState(req->objcore, BOS_FINISHED);
			found = ReadRecord(req->wrk, req->objcore, req->oc_oaref, &rec);
			if (found == 0)
				found = -1;
		}
		if (busy)
			HSH_DerefBoc(req->wrk, req->objcore);
		if (found < 0 || (found > 0 && crypto_cipher_set_padding(st, &rec, 0) != 0))
			return BadRecord(req);
		c->no_record = found == 0 && !busy;
	}

	const bool last = act == ZDP_LAST;
	bool sent_last = false;
	// The input stays put until this call returns: lent, it is deciphered straight into
	// the buffer the reads fill, not copied first.
	crypto_cipher_lend(st);
	int r = DecryptInput(req, st, static_cast<const unsigned char *>(ptr),
			     len > 0 ? static_cast<size_t>(len) : 0, last, &sent_last);
	crypto_cipher_settle(st);
	if (r == 0 && c->error)
		r = -1;
	// Bytes short of a block at the end of the body are no ciphertext: deciphering stops
	// before them, and the client would get a body cut short as if it were whole.
	if (r == 0 && last && c->available != 0) {
		ZSLb(req->zsl, SLT_Crypto, "crypto: ciphertext is not block-aligned");
		r = -1;
	}
	if (r == 0 && last && !sent_last)
		r = ZDP_bytes(req, ZDP_LAST, nullptr, 0);
	return r;
}

int ZdpFini(struct req *req, void **priv)
{
	struct zmod_crypto *st = StateOf(*priv);
	struct crypto_cipher *c = &st->cipher;
	ZSLb(req->zsl, SLT_Crypto, "ZDP %zu bytes (%zu,%zu,%zu)",
	     static_cast<size_t>(st->padding.cipher_bytes),
	     static_cast<size_t>(st->padding.padding_bytes), c->available, c->max_cipher_bytes);
	crypto_cipher_cleanup(st);
	free(c->buf);
	c->buf = nullptr;
	c->buf_len = 0;
	*priv = nullptr;
	return 0;
}

void ResponseOp(ZRT_CTX ctx, struct zmod_priv *priv_task, uint32_t type, const char *fn)
{
	if (type == crypto::kOpSkip && (priv_task == nullptr || priv_task->priv == nullptr))
		return;
	struct zmod_crypto *st = crypto_cipher_kernel_get(priv_task);
	if (st == nullptr) {
		ZRT_fail(ctx, "crypto not properly initialized");
		return;
	}
	if (st->cipher.type == crypto::kOpSkip)
		return;
	const bool fetch = ctx->method == ZCL_MET_BACKEND_RESPONSE;
	const bool deliver = ctx->method == ZCL_MET_DELIVER;
	if (!fetch && !deliver) {
		ZRT_fail(ctx, "crypto no response found");
		return;
	}
	if (deliver && type == crypto::kOpEncrypt) {
		ZRT_fail(ctx, "crypto.%s(): delivery can only decrypt", fn);
		return;
	}
	if (crypto_cipher_type(st, type) != 0) {
		ZRT_fail(ctx, "crypto.%s(): an operation is under way", fn);
		return;
	}
	if (fetch) {
		if (type == crypto::kOpSkip)
			http_Unset(ctx->http_beresp, kSaltHeader);
		if (crypto_util_set_zfp_cb(ctx->bo, ZfpInitCb) != 0) {
			ZRT_fail(ctx, "Out of workspace");
			return;
		}
		crypto_util_set_priv(nullptr, ctx->bo, st);
		crypto_util_set_enabled(nullptr, ctx->bo);
	} else {
		if (crypto_util_set_zdp_cb(ctx->req, ZdpPush) != 0) {
			ZRT_fail(ctx, "Out of workspace");
			return;
		}
		crypto_util_set_priv(ctx->req, nullptr, st);
		crypto_util_set_enabled(ctx->req, nullptr);
	}
}

}  // namespace

extern "C" {

void zmod_aes_encrypt_response(ZRT_CTX ctx, struct zmod_priv *priv_task)
{
	ResponseOp(ctx, priv_task, crypto::kOpEncrypt, "aes_encrypt_response");
}

void zmod_aes_decrypt_response(ZRT_CTX ctx, struct zmod_priv *priv_task)
{
	ResponseOp(ctx, priv_task, crypto::kOpDecrypt, "aes_decrypt_response");
}

void zmod_aes_skip_response(ZRT_CTX ctx, struct zmod_priv *priv_task)
{
	ResponseOp(ctx, priv_task, crypto::kOpSkip, "aes_skip_response");
}

void zmod_aes_set_length(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_INT length)
{
	struct zmod_crypto *st = crypto_cipher_kernel_get(priv_task);
	if (st == nullptr) {
		ZRT_fail(ctx, "crypto not properly initialized");
		return;
	}
	const struct crypto_cipher *c = &st->cipher;
	const char *why = nullptr;
	if (length < 0)
		why = "negative length";
	else if (c->has_max)
		why = "length already set";
	else if (c->padded)
		why = "operation finished";
	else if (c->type != crypto::kOpDecrypt)
		why = "not decrypting";
	else if (crypto_cipher_set_padding(st, nullptr, static_cast<size_t>(length)) != 0)
		why = "length below the bytes already decrypted";
	if (why != nullptr)
		ZRT_fail(ctx, "crypto.aes_set_length(): %s (%ld)", why, length);
}

ZCL_INT zmod_aes_get_length(ZRT_CTX ctx)
{
	struct req *req = ctx->req;
	if (req == nullptr || req->objcore == nullptr)
		return -1;
	struct crypto_padding rec;
	const int found = ReadRecord(req->wrk, req->objcore, req->oc_oaref, &rec);
	if (found < 0) {
		ZSLb(ctx->zsl, SLT_Crypto, "crypto: bad padding record");
		return -1;
	}
	if (found == 0)
		return -1;
	return static_cast<ZCL_INT>(rec.cipher_bytes);
}

}  // extern "C"
