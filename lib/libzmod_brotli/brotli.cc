// The brotli module: a program's defaults, a backend request's Accept-Encoding, and the
// settings of the host's compression or decompression of one fetch. The host runs the
// processors; the module keeps no state of its own.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "zeltrop/zas.h"
#include "zeltrop/zsb.h"
#include "zmod_brotli_if.h"

namespace {

// Buffer sizes from 1 B to 64 MiB: a larger one would be allocated per fetch by the host.
constexpr double kMaxBufLimit = 64.0 * 1024 * 1024;

// "br;q=0.123, gzip;q=0.123" is the longest value: q-values have three decimals at most.
constexpr int kAcceptValueBytes = 26;

bool runs_in(ZRT_CTX ctx, unsigned method, const char *function, const char *subroutine)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	if ((ctx->method & method) != 0)
		return true;
	ZRT_fail(ctx, "brotli.%s() can only be called in %s", function, subroutine);
	return false;
}

// The host runs its brotli processors only with both kinds of support on.
bool host_support_on()
{
	return cache_param->http_brotli_support != 0 && cache_param->http_gzip_support != 0;
}

enum zbr_ae_e encoding_of(ZCL_ENUM e)
{
	if (e == zmod_enum_BR)
		return ZBR_AE_BR;
	if (e == zmod_enum_GZIP)
		return ZBR_AE_GZIP;
	if (e == zmod_enum_BOTH)
		return ZBR_AE_BOTH;
	if (e == zmod_enum_NONE)
		return ZBR_AE_NONE;
	ZAS_wrong("Invalid encoding");
}

int mode_of(ZCL_ENUM e)
{
	if (e == zmod_enum_GENERIC)
		return ZBR_MODE_GENERIC;
	if (e == zmod_enum_UTF8)
		return ZBR_MODE_TEXT;
	if (e == zmod_enum_FONT)
		return ZBR_MODE_FONT;
	ZAS_wrong("Invalid mode");
}

// ZCL integers are 64 bits; the host's fields are 32: cut first, then clamp.
int32_t clamp32(ZCL_INT v, int32_t lo, int32_t hi)
{
	const auto cut = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
	return cut < lo ? lo : cut > hi ? hi : cut;
}

int32_t quality_of(ZCL_INT v)
{
	return clamp32(v, ZBR_QUALITY_MIN, ZBR_QUALITY_MAX);
}

int32_t window_of(ZCL_INT v)
{
	return clamp32(v, ZBR_WINDOW_MIN, ZBR_WINDOW_MAX);
}

// A q-value from ZCL, in [0, 1]; one that is not a number counts as 0.
double q_of(double q)
{
	if (!(q > 0))
		return 0;
	return q >= 1 ? 1 : q;
}

// False, after failing the task, for a buffer size the host should not allocate.
bool buf_size_ok(ZRT_CTX ctx, ZCL_BYTES b, const char *function)
{
	if (std::isfinite(b) && b >= 1 && b <= kMaxBufLimit)
		return true;
	ZRT_fail(ctx, "brotli.%s(): buf_size out of range", function);
	return false;
}

// Appends ";q=<value>" as an HTTP qvalue: three decimals at most, trailing zeros dropped,
// a positive value too small for three decimals written as the smallest one.
void cat_q(zsb *zsb, double q)
{
	if (q == 1)
		return;
	if (q > 0 && q < 0.001)
		q = 0.001;
	char text[16];
	snprintf(text, sizeof text, "%.3f", q);
	char *end = text + strlen(text);
	while (end[-1] == '0')
		end--;
	if (end[-1] == '.')
		end--;
	*end = '\0';
	ZSB_printf(zsb, ";q=%s", text);
}

void apply(ZRT_CTX ctx, const struct zbr_params *params, void (*mark)(struct busyobj *, int))
{
	struct busyobj *bo = ctx->bo;
	ZAS_check_obj(bo, BUSYOBJ_MAGIC);
	zbr_util_zfp_set_params(bo, params);
	if (WS_Overflowed(bo->ws)) {
		ZRT_fail(ctx, "zmod_brotli: WS overflow");
		return;
	}
	mark(bo, 1);
}

const struct zbr_params *program_params(ZRT_CTX ctx)
{
	const struct zbr_params *p = zbr_ctx_get_params(ctx->zcl);
	ZAS_check_obj(p, ZBR_PARAMS_MAGIC);
	return p;
}

}  // namespace

ZCL_VOID zmod_init(ZRT_CTX ctx, struct zmod_init_arg *a)
{
	if (!runs_in(ctx, ZCL_MET_INIT, "init", "zcl_init"))
		return;
	ZAS_check_nonzero(a);
	const enum zbr_ae_e encoding = encoding_of(a->encoding);
	double br_q = encoding == ZBR_AE_BR || encoding == ZBR_AE_BOTH ? 1 : 0;
	double gzip_q = encoding == ZBR_AE_GZIP || encoding == ZBR_AE_BOTH ? 1 : 0;
	if (a->valid_br_q)
		br_q = q_of(a->br_q);
	if (a->valid_gzip_q)
		gzip_q = q_of(a->gzip_q);
	if (!buf_size_ok(ctx, a->buf_size, "init"))
		return;
	struct zbr_params p;
	memset(&p, 0, sizeof p);
	p.magic = ZBR_PARAMS_MAGIC;
	p.max_buf = static_cast<size_t>(a->buf_size);
	p.mode = mode_of(a->mode);
	p.quality = quality_of(a->quality);
	p.sz_win = window_of(a->window_size);
	p.large_win = a->large_window != 0;
	zbr_ctx_set_params(ctx->zcl, &p, 1, a->transcode != 0, encoding, br_q, gzip_q);
}

ZCL_VOID zmod_accept(ZRT_CTX ctx, struct zmod_accept_arg *a)
{
	if (!runs_in(ctx, ZCL_MET_BACKEND_FETCH, "accept", "zcl_backend_fetch"))
		return;
	ZAS_check_nonzero(a);
	if (!host_support_on())
		return;
	const enum zbr_ae_e encoding = encoding_of(a->encoding);
	ZAS_check_obj(ctx->bo, BUSYOBJ_MAGIC);
	struct http *bereq = ctx->bo->bereq;
	if (encoding == ZBR_AE_NONE) {
		http_Unset(bereq, H_Accept_Encoding);
		return;
	}
	char buf[kAcceptValueBytes];
	zsb zsb_mem;
	zsb *zsb = ZSB_new(&zsb_mem, buf, sizeof buf, 0);
	ZAS_check_nonzero(zsb);
	if (encoding == ZBR_AE_BR || encoding == ZBR_AE_BOTH) {
		const double q = a->valid_br_q ? q_of(a->br_q) : zbr_ctx_get_br_q(ctx->zcl);
		ZAS_assert_text(q >= 0 && q <= 1, "the program's br q-value in [0, 1]");
		ZSB_cat(zsb, "br");
		cat_q(zsb, q);
	}
	if (encoding == ZBR_AE_BOTH)
		ZSB_cat(zsb, ", ");
	if (encoding == ZBR_AE_GZIP || encoding == ZBR_AE_BOTH) {
		const double q = a->valid_gzip_q ? q_of(a->gzip_q) : zbr_ctx_get_gzip_q(ctx->zcl);
		ZAS_assert_text(q >= 0 && q <= 1, "the program's gzip q-value in [0, 1]");
		ZSB_cat(zsb, "gzip");
		cat_q(zsb, q);
	}
	ZAS_assert_text(ZSB_finish(zsb) == 0, "an Accept-Encoding value that fits");
	http_ForceHeader(bereq, H_Accept_Encoding, ZSB_data(zsb));
}

ZCL_VOID zmod_compress(ZRT_CTX ctx, struct zmod_compress_arg *a)
{
	if (!runs_in(ctx, ZCL_MET_BACKEND_RESPONSE, "compress", "zcl_backend_response"))
		return;
	ZAS_check_nonzero(a);
	if (!host_support_on())
		return;
	if (a->valid_buf_size && !buf_size_ok(ctx, a->buf_size, "compress"))
		return;
	struct zbr_params p = *program_params(ctx);
	p.magic = ZBR_PARAMS_MAGIC;
	if (a->valid_buf_size)
		p.max_buf = static_cast<size_t>(a->buf_size);
	if (a->valid_mode)
		p.mode = mode_of(a->mode);
	if (a->valid_quality)
		p.quality = quality_of(a->quality);
	if (a->valid_window_size)
		p.sz_win = window_of(a->window_size);
	if (a->valid_large_window)
		p.large_win = a->large_window != 0;
	apply(ctx, &p, zbr_util_zfp_set_do_br);
}

ZCL_VOID zmod_decompress(ZRT_CTX ctx, struct zmod_decompress_arg *a)
{
	if (!runs_in(ctx, ZCL_MET_BACKEND_RESPONSE, "decompress", "zcl_backend_response"))
		return;
	ZAS_check_nonzero(a);
	if (!host_support_on())
		return;
	struct zbr_params p = *program_params(ctx);
	p.magic = ZBR_PARAMS_MAGIC;
	// The program's large-window setting is for compression; a decoder only takes a
	// large window when this fetch asks for one.
	p.large_win = a->valid_large_window && a->large_window != 0;
	apply(ctx, &p, zbr_util_zfp_set_do_unbr);
}
