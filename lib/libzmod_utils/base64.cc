// base64_encode: a fetch processor that stores the backend body as its base64 text.
#include "base64.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "utils.h"
#include "zeltrop/zas.h"

namespace {

// The two tables differ only at indexes 62 and 63, so the encoding code is the same for both
// alphabets and only the table pointer changes.
const char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Splits 24 bits into four 6-bit table indexes; the masks drop bits already used by the previous
// character. For 77, 97, 110 the indexes are 19, 22, 5 and 46, giving "TWFu" in either alphabet.
// It reads three bytes and writes four without checking, so callers must have both at hand.
inline void encode_group(const char *alpha, const unsigned char *in, unsigned char *out)
{
	const unsigned b0 = in[0], b1 = in[1], b2 = in[2];
	out[0] = static_cast<unsigned char>(alpha[b0 >> 2]);
	out[1] = static_cast<unsigned char>(alpha[((b0 << 4) & 0x3F) | (b1 >> 4)]);
	out[2] = static_cast<unsigned char>(alpha[((b1 << 2) & 0x3F) | (b2 >> 6)]);
	out[3] = static_cast<unsigned char>(alpha[b2 & 0x3F]);
}

// Bytes a final group of `n` input bytes encodes to.
size_t group_out(const struct base64_enc_ctx *ctx, size_t n)
{
	// Without padding a short group needs one character more than it has bytes: 1 byte gives 2, 2
	// bytes give 3. This must agree with what base64_process_input returns, since the encoder uses
	// it to decide whether a group may be written directly.
	return n == 3 || ctx->pad != 0 ? 4 : n + 1;
}

void advance(const unsigned char **in, size_t *avail_in, size_t *bytes_in, size_t n)
{
	*in += n;
	*avail_in -= n;
	*bytes_in += n;
}

// Hands out as much of the pending output as fits.
void drain(struct base64_enc_ctx *ctx, unsigned char **out, size_t *avail_out, size_t *bytes_out)
{
	const size_t n = ctx->buf_size < *avail_out ? ctx->buf_size : *avail_out;
	memcpy(*out, ctx->buf, n);
	// The rest moves to the front so that the next call can again copy from buf[0]; source and
	// destination can overlap, hence memmove.
	memmove(ctx->buf, ctx->buf + n, ctx->buf_size - n);
	ctx->buf_size -= n;
	*out += n;
	*avail_out -= n;
	*bytes_out += n;
}

struct base64_zfp *processor_of(struct zfp_entry *ze)
{
	ZAS_check_obj(ze, ZFP_ENTRY_MAGIC);
	auto *z = static_cast<struct base64_zfp *>(ze->priv1);
	ZAS_check_obj(z, BASE64_ZFP_MAGIC);
	ZAS_check_obj(z->base64_ctx, BASE64_ENC_CTX_MAGIC);
	return z;
}

bool esi_chop()
{
	return DBG_Bit(cache_param, DBG_ESI_CHOP) != 0;
}

enum zfp_status base64_encode_zfp_init(struct zfp_ctx *zc, struct zfp_entry *ze)
{
	ZAS_check_obj(zc, ZFP_CTX_MAGIC);
	struct base64_zfp *z = processor_of(ze);
	// Debugging aid: an input buffer of any size the program allows shakes out
	// assumptions about where the body's pieces end.
	if (esi_chop())
		z->buf_max = BASE64_ZFP_BUF_MIN + static_cast<size_t>(random()) %
						      (z->buf_max - (BASE64_ZFP_BUF_MIN - 1));
	z->buf = static_cast<unsigned char *>(malloc(z->buf_max));
	if (z->buf == nullptr)
		return ZFP_Error(zc, "Base64: Out of memory");
	// The stored body is text now: the backend's own type no longer describes it.
	http_Unset(zc->resp, H_Content_Type);
	http_PrintfHeader(zc->resp, "Content-Type: text/plain");
	// Encoding changes the body's length, for example 3000 bytes become 4000, so the backend's
	// length must not stay on the stored response.
	http_Unset(zc->resp, H_Content_Length);
	RFC2616_Weaken_Etag(zc->resp);
	return ZFP_OK;
}

// Fills the caller's buffer from the input buffer, reading upstream only when fewer than three
// unread bytes remain. It returns as soon as something has been produced, so a call may deliver
// less than was asked for. The unread input is the avail_in bytes at buf_start, and it survives
// between calls.
enum zfp_status base64_encode_zfp_pull(struct zfp_ctx *zc, struct zfp_entry *ze, void *ptr,
				       ssize_t *len)
{
	ZAS_check_obj(zc, ZFP_CTX_MAGIC);
	struct base64_zfp *z = processor_of(ze);
	ZAS_check_nonzero(len);
	ZAS_assert_text(*len >= 0 && (ptr != nullptr || *len == 0), "an output buffer");
	size_t room = static_cast<size_t>(*len);
	if (room > 0 && esi_chop())
		room = 1 + static_cast<size_t>(random()) % room;
	*len = 0;
	if (room == 0)
		return ZFP_OK;
	struct base64_enc_ctx *enc = z->base64_ctx;
	z->next_out = static_cast<unsigned char *>(ptr);
	z->avail_out = room;
	// Starts from the encoder's remembered op: once the end of input has been seen, later pulls
	// only hand out what is left and do not read upstream again.
	enum base64_enc_op op = enc->op;
	for (;;) {
		// Fewer than three bytes are only encoded at the end: read on until then.
		if (op == BASE64_PROCESS && z->avail_in < 3) {
			// The zero to two leftover bytes go to the front, so the new data continues their
			// group and nearly the whole buffer is free for the read. With 2 left in a 2048-byte
			// buffer, up to 2046 bytes are requested.
			memmove(z->buf, z->buf + z->buf_start, z->avail_in);
			z->buf_start = 0;
			z->buf_end = z->avail_in;
			ssize_t n = static_cast<ssize_t>(z->buf_max - z->buf_end);
			const enum zfp_status st = ZFP_Suck(zc, z->buf + z->buf_end, &n);
			if (st == ZFP_ERROR) {
				*len = static_cast<ssize_t>(room - z->avail_out);
				return ZFP_ERROR;
			}
			ZAS_assert_text(n >= 0 && z->buf_end + static_cast<size_t>(n) <= z->buf_max,
					"input within the buffer");
			// The count is added before the end is acted on, because the last bytes may arrive
			// together with ZFP_END.
			z->buf_end += static_cast<size_t>(n);
			if (st == ZFP_END)
				op = BASE64_FINISH;
			z->next_in = z->buf;
			z->avail_in = z->buf_end;
			// An empty read that is not the end gives the encoder nothing to work on, so read
			// again.
			if (z->avail_in == 0 && op == BASE64_PROCESS)
				continue;
		}
		const enum base64_enc_ret r =
		    base64_enc_stream(enc, op, &z->next_in, &z->avail_in, &z->next_out,
				      &z->avail_out, &z->total_in, &z->total_out);
		z->buf_start = static_cast<size_t>(z->next_in - z->buf);
		const size_t produced = room - z->avail_out;
		*len = static_cast<ssize_t>(produced);
		if (r == BASE64_FINISHED)
			return ZFP_END;
		// Falling through means nothing was written, as when a read brought a single byte; the
		// loop then reads more rather than returning an empty result.
		if (r == BASE64_NEED_OUTPUT || produced > 0)
			return ZFP_OK;
	}
}

void base64_zfp_encode_fini(struct zfp_ctx *zc, struct zfp_entry *ze)
{
	ZAS_check_obj(zc, ZFP_CTX_MAGIC);
	ZAS_check_obj(ze, ZFP_ENTRY_MAGIC);
	if (ze->priv1 == nullptr)
		return;
	struct base64_zfp *z = processor_of(ze);
	ZSLb(zc->zsl, SLT_ZCL_Log, "base64_encode %zu %zu", z->total_in, z->total_out);
	// The input buffer is the only heap memory here; the two structs live on the workspace and are
	// just cleared, which also wipes their magic numbers. The encoder goes first because its
	// pointer is lost once z is zeroed. A buffer that was never allocated is NULL, which free
	// accepts.
	free(z->buf);
	base64_enc_ctx_fini(z->base64_ctx);
	memset(z, 0, sizeof *z);
	ze->priv1 = nullptr;
}

}  // namespace

const struct zfp base64_encode_zfp = {"BASE64_ENCODE_ZFP", base64_encode_zfp_init,
				      base64_encode_zfp_pull, base64_zfp_encode_fini, nullptr};

void base64_enc_ctx_setup(struct base64_enc_ctx *ctx, char padding, enum base64_alpha alphabet)
{
	ZAS_check_nonzero(ctx);
	memset(ctx, 0, sizeof *ctx);
	ctx->magic = BASE64_ENC_CTX_MAGIC;
	ctx->pad = padding;
	ctx->alpha = alphabet == BASE64_URL ? kUrl : kStd;
	ctx->op = BASE64_PROCESS;
}

struct base64_enc_ctx *base64_enc_ctx_init(struct ws *ws, char padding, enum base64_alpha alphabet)
{
	auto *ctx =
	    static_cast<struct base64_enc_ctx *>(WS_Alloc(ws, sizeof(struct base64_enc_ctx)));
	if (ctx != nullptr)
		base64_enc_ctx_setup(ctx, padding, alphabet);
	return ctx;
}

void base64_enc_ctx_fini(struct base64_enc_ctx *ctx)
{
	ZAS_check_obj(ctx, BASE64_ENC_CTX_MAGIC);
	memset(ctx, 0, sizeof *ctx);
}

size_t base64_process_input(const struct base64_enc_ctx *ctx, const unsigned char *in, size_t n,
			    unsigned char *out)
{
	ZAS_assert_text(n >= 1 && n <= 3, "a group of one to three bytes");
	if (n == 3) {
		encode_group(ctx->alpha, in, out);
		return 4;
	}
	const unsigned b0 = in[0];
	out[0] = static_cast<unsigned char>(ctx->alpha[b0 >> 2]);
	if (n == 1) {
		// The missing low bits are zero: a lone 77 gives indexes 19 and 16, "TQ", or "TQ==" with
		// padding.
		out[1] = static_cast<unsigned char>(ctx->alpha[(b0 & 0x03) << 4]);
	} else {
		const unsigned b1 = in[1];
		out[1] = static_cast<unsigned char>(ctx->alpha[((b0 << 4) & 0x3F) | (b1 >> 4)]);
		out[2] = static_cast<unsigned char>(ctx->alpha[(b1 & 0x0F) << 2]);
	}
	if (ctx->pad == 0)
		return n + 1;
	for (size_t i = n + 1; i < 4; i++)
		out[i] = static_cast<unsigned char>(ctx->pad);
	return 4;
}

// Works in three stages: pending characters first, to keep the output in order, then whole groups
// directly, then the one group that is short or does not fit. With 10 input bytes and room for 9,
// two groups take 6 bytes and write 8 characters; the third group goes to the state, one character
// leaves and three wait, with one input byte still unread.
enum base64_enc_ret base64_enc_stream(struct base64_enc_ctx *ctx, enum base64_enc_op op,
				      const unsigned char **in, size_t *avail_in,
				      unsigned char **out, size_t *avail_out, size_t *bytes_in,
				      size_t *bytes_out)
{
	ZAS_check_obj(ctx, BASE64_ENC_CTX_MAGIC);
	ZAS_assert_text(*avail_in == 0 || *in != nullptr, "an input window with data");
	ZAS_assert_text(*avail_out == 0 || *out != nullptr, "an output window with room");
	ZAS_assert_text(ctx->buf_size <= ENC_BUF_MAX, "at most four pending bytes");
	// FINISH sticks: a later call with PROCESS cannot reopen the stream.
	if (op > ctx->op)
		ctx->op = op;
	if (ctx->buf_size != 0) {
		if (*avail_out == 0)
			return BASE64_NEED_OUTPUT;
		drain(ctx, out, avail_out, bytes_out);
		if (ctx->buf_size != 0)
			return BASE64_NEED_OUTPUT;
	}
	for (;;) {
		// Whole groups straight into the caller's output.
		size_t groups = *avail_in / 3;
		if (groups > *avail_out / 4)
			groups = *avail_out / 4;
		const unsigned char *src = *in;
		unsigned char *dst = *out;
		for (size_t g = 0; g < groups; g++, src += 3, dst += 4)
			encode_group(ctx->alpha, src, dst);
		advance(in, avail_in, bytes_in, groups * 3);
		*out += groups * 4;
		*avail_out -= groups * 4;
		*bytes_out += groups * 4;

		if (*avail_in == 0)
			return ctx->op == BASE64_FINISH ? BASE64_FINISHED : BASE64_OK;
		// Room is checked before a group is encoded into the state, so input is not consumed while
		// no output can be written.
		if (*avail_out == 0)
			return BASE64_OK;
		const size_t take = *avail_in < 3 ? *avail_in : 3;
		if (take < 3 && ctx->op != BASE64_FINISH)
			return BASE64_NEED_INPUT;
		// Only a short final group can pass this test. A full group with four characters of room
		// was already taken by the loop above.
		if (*avail_out >= group_out(ctx, take)) {
			const size_t n = base64_process_input(ctx, *in, take, *out);
			advance(in, avail_in, bytes_in, take);
			*out += n;
			*avail_out -= n;
			*bytes_out += n;
			continue;
		}
		// The group does not fit: what fits goes out now, the rest waits.
		ctx->buf_size = base64_process_input(ctx, *in, take, ctx->buf);
		advance(in, avail_in, bytes_in, take);
		drain(ctx, out, avail_out, bytes_out);
		// At least one character is still pending here, since the room was smaller than the group.
		return BASE64_NEED_OUTPUT;
	}
}

ZCL_VOID zmod_base64_encode(ZRT_CTX ctx, ZCL_ENUM alphabet, ZCL_BOOL pad, ZCL_BYTES buffer_size)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	// The processor rewrites the response headers and body as they are fetched, so it is accepted
	// only in the backend response method.
	if ((ctx->method & ZCL_MET_BACKEND_RESPONSE) == 0) {
		ZRT_fail(ctx, "base64_encode: Must be used in zcl_backend_response");
		return;
	}
	enum base64_alpha alpha = BASE64_STD;
	if (alphabet == zmod_enum_URL)
		alpha = BASE64_URL;
	else if (alphabet != zmod_enum_STD)
		ZAS_wrong("Invalid alphabet");
	// The input buffer is allocated per fetch: a size from the program must stay sane.
	if (!std::isfinite(buffer_size) || buffer_size > BASE64_ZFP_BUF_LIMIT) {
		ZRT_fail(ctx, "Base64: buffer_size too large");
		return;
	}
	auto *z = static_cast<struct base64_zfp *>(WS_Alloc(ctx->ws, sizeof(struct base64_zfp)));
	struct base64_enc_ctx *enc =
	    z != nullptr ? base64_enc_ctx_init(ctx->ws, pad ? '=' : 0, alpha) : nullptr;
	if (enc == nullptr) {
		ZRT_fail(ctx, "Base64: Out of workspace");
		return;
	}
	// Zeroing matters beyond the counters: avail_in of 0 makes the first pull read input before
	// next_in is used.
	memset(z, 0, sizeof *z);
	z->magic = BASE64_ZFP_MAGIC;
	z->base64_ctx = enc;
	// The comparison comes before the cast, so a negative size becomes the minimum and is never
	// converted to an unsigned type.
	z->buf_max = buffer_size < BASE64_ZFP_BUF_MIN ? BASE64_ZFP_BUF_MIN
						      : static_cast<size_t>(buffer_size);
	if (ZCP_ZFP_Push(ctx, ZCP_ZFP_TRANSFORM, &base64_encode_zfp, z) != 0)
		ZRT_fail(ctx, "Base64: Out of workspace");
}
