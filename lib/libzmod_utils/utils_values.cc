// Functions of values alone: texts, times, integer arithmetic, random numbers, byte
// counts, hexadecimal, and file lookup along the program's search path.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "host/zsl_task.h"
#include "utils.h"
#include "zeltrop/zas.h"
#include "zeltrop/zfil.h"
#include "zeltrop/zrnd.h"

void utils_log(ZRT_CTX ctx, enum zsl_tag_e tag, const char *text)
{
	zsl_task_log_text(ctx, tag, text, strlen(text));
}

ZCL_STRING zmod_newline(ZRT_CTX ctx)
{
	(void)ctx;
	return "\n";
}

ZCL_STRING zmod_time_format(ZRT_CTX ctx, struct zmod_time_format_arg *args)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	if (args->format == nullptr || args->format[0] == '\0')
		return nullptr;
	const double t = args->valid_time ? args->time : ctx->now;
	// Outside time_t the conversion itself would be undefined; gmtime refuses the rest
	// (years that do not fit an int).
	if (!(t > -9223372036854775808.0 && t < 9223372036854775808.0)) {
		ZRT_fail(ctx, "utils.time_format(): invalid time");
		return nullptr;
	}
	const time_t tt = static_cast<time_t>(std::trunc(t));
	struct tm tm;
	if ((args->local_time ? localtime_r(&tt, &tm) : gmtime_r(&tt, &tm)) == nullptr) {
		ZRT_fail(ctx, "utils.time_format(): invalid time");
		return nullptr;
	}
	const unsigned room = WS_ReserveAll(ctx->ws);
	char *out = static_cast<char *>(WS_Front(ctx->ws));
	const size_t n = room > 0 ? strftime(out, room, args->format, &tm) : 0;
	if (n == 0) {
		WS_Release(ctx->ws, 0);
		ZRT_fail(ctx, "Out of workspace");
		return nullptr;
	}
	WS_Release(ctx->ws, static_cast<unsigned>(n) + 1);
	return out;
}

ZCL_STRING zmod_zcl_name(ZRT_CTX ctx)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	ZAS_check_obj(ctx->zcl, ZCL_MAGIC);
	return ctx->zcl->loaded_name;
}

ZCL_INT zmod_mod(ZRT_CTX ctx, ZCL_INT a, ZCL_INT b)
{
	if (b == 0) {
		ZRT_fail(ctx, "zmod_mod() tried a division by 0");
		return 0;
	}
	// The most negative value divided by -1 overflows; every remainder by -1 is 0.
	if (b == -1)
		return 0;
	return a % b;
}

ZCL_REAL zmod_fast_random(ZRT_CTX ctx, ZCL_REAL lo, ZCL_REAL hi)
{
	(void)ctx;
	// 53 bits fill a double's mantissa exactly, so x stays below 1; all 64 would round
	// the top values up to 1 and reach hi.
	const double x = std::ldexp(static_cast<double>(ZRND_xshiro128ss() >> 11), -53);
	double r = std::fma(hi - lo, x, lo);
	// hi - lo itself may round up and carry the sum onto hi.
	if ((lo < hi && r >= hi) || (lo > hi && r <= hi))
		r = std::nextafter(hi, lo);
	return r;
}

ZCL_INT zmod_fast_random_int(ZRT_CTX ctx, ZCL_INT m)
{
	(void)ctx;
	const uint64_t v = ZRND_xshiro128ss();
	if (m >= 1)
		return static_cast<ZCL_INT>(v % static_cast<uint64_t>(m));
	return static_cast<ZCL_INT>(v);
}

ZCL_INT zmod_bitwise_and(ZRT_CTX ctx, ZCL_INT a, ZCL_INT b)
{
	(void)ctx;
	return a & b;
}

ZCL_INT zmod_bitwise_or(ZRT_CTX ctx, ZCL_INT a, ZCL_INT b)
{
	(void)ctx;
	return a | b;
}

ZCL_INT zmod_bitwise_xor(ZRT_CTX ctx, ZCL_INT a, ZCL_INT b)
{
	(void)ctx;
	return a ^ b;
}

ZCL_STRING zmod_bytes2string(ZRT_CTX ctx, ZCL_BYTES b, ZCL_ENUM unit)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	int shift;
	if (unit == zmod_enum_B)
		shift = 0;
	else if (unit == zmod_enum_KB)
		shift = 10;
	else if (unit == zmod_enum_MB)
		shift = 20;
	else if (unit == zmod_enum_GB)
		shift = 30;
	else if (unit == zmod_enum_TB)
		shift = 40;
	else
		ZAS_wrong("a bytes2string unit");
	const int unit_len = static_cast<int>(strlen(unit));
	// The blanks after the number keep room for the unit, written over the zeros the
	// fraction drops.
	char *s = WS_Printf(ctx->ws, "%.3f%*s", std::ldexp(b, -shift), unit_len, "");
	if (s == nullptr) {
		ZRT_fail(ctx, "zmod std.bytes2string(): insufficient workspace");
		return nullptr;
	}
	char *end = s + strlen(s) - unit_len;
	char *dot = strchr(s, '.');
	if (dot != nullptr && dot < end) {
		while (end - 1 > dot && end[-1] == '0')
			end--;
		if (end - 1 == dot)
			end--;
	}
	memcpy(end, unit, static_cast<size_t>(unit_len) + 1);
	return s;
}

ZCL_INT zmod_hex2integer(ZRT_CTX ctx, ZCL_STRING hex, ZCL_INT fallback)
{
	(void)ctx;
	// strtol would also take blanks, a sign and a missing prefix; the prefix check
	// leaves it only digits after "0x".
	if (hex == nullptr || hex[0] != '0' || (hex[1] != 'x' && hex[1] != 'X'))
		return fallback;
	char *end = nullptr;
	errno = 0;
	const long v = strtol(hex, &end, 16);
	if (errno == ERANGE || end == nullptr || *end != '\0')
		return fallback;
	return v;
}

ZCL_INT zmod_cpu_id(ZRT_CTX ctx)
{
	(void)ctx;
	return 0;
}

ZCL_INT zmod_numa_node_id(ZRT_CTX ctx)
{
	(void)ctx;
	return 0;
}

namespace {

int accept_any(void *priv, const char *path)
{
	(void)priv;
	(void)path;
	return 0;
}

}  // namespace

ZCL_STRING zmod_lookup_file(ZRT_CTX ctx, struct zmod_lookup_file_arg *args)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	const char *path = ctx->zcl != nullptr ? ctx->zcl->zcl_path : nullptr;
	char *found = nullptr;
	int r;
	if (args->file == nullptr) {
		r = -1;
		errno = EINVAL;
	} else {
		r = ZFIL_searchpath(path, accept_any, nullptr, args->file, &found);
	}
	if (r == 0) {
		const char *out = WS_Printf(ctx->ws, "%s", found);
		free(found);
		if (out == nullptr)
			ZRT_fail(ctx, "utils.lookup_file(): Error: Out of Workspace");
		return out;
	}
	const int e = errno;
	if (args->valid_fallback) {
		utils_log(ctx, SLT_ZCL_Log, "lookup_file fallback");
		return args->fallback;
	}
	ZRT_fail(ctx, "utils.lookup_file(): Cannot find file '%s' (%s)",
		 args->file != nullptr ? args->file : "(null)", strerror(e));
	return nullptr;
}
