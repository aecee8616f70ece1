// The otel module: trace-context values and the exporter's log records.
//
// A traceparent value (version 00) is 55 characters:
//   offset 0   version, 2 hex digits
//          2   '-'
//          3   trace id, 32 hex digits
//         35   '-'
//         36   parent (span) id, 16 hex digits
//         52   '-'
//         53   flags, 2 hex digits; bit 0 of the last one: sampled
#include <stdarg.h>
#include <stdint.h>
#include <string.h>

#include "host/host.h"
#include "host/zsl_task.h"
#include "zeltrop/zhex.h"
#include "zeltrop/zrnd.h"
#include "zmod_otel_if.h"

namespace otel {

namespace {

constexpr size_t kLength = 55;
constexpr size_t kTraceId = 3, kParentId = 36, kFlags = 53;
constexpr const char kDigits[] = "0123456789abcdef";

// Exporter records go to the transaction log; a task without one (zcl_init, zcl_fini)
// writes them to the global log instead.
void record(ZRT_CTX ctx, enum zsl_tag_e tag, const char *fmt, ...) ZT_PRINTF(3, 4);
void record(ZRT_CTX ctx, enum zsl_tag_e tag, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	zsl_task_logv(ctx, tag, fmt, ap);
	va_end(ap);
}

bool is_hex(char c)
{
	return zt_hex_value(c) >= 0;
}

// Dashes at 2, 35 and 52 and hex digits elsewhere in the first 55 characters; what
// follows is not looked at, nor are the version, the ids' values or the flags.
bool validate_traceparent(const char *tp)
{
	for (size_t i = 0; i < kLength; i++) {
		if (tp[i] == '\0')
			return false;
		const bool dash = i == 2 || i == kTraceId + 32 || i == kParentId + 16;
		if (dash ? tp[i] != '-' : !is_hex(tp[i]))
			return false;
	}
	return true;
}

// Peers take a value only with a known version and a trace id that is not all zero.
bool usable_parent(const char *tp)
{
	if ((tp[0] == 'f' || tp[0] == 'F') && (tp[1] == 'f' || tp[1] == 'F'))
		return false;
	for (size_t i = kTraceId; i < kTraceId + 32; i++)
		if (tp[i] != '0')
			return true;
	return false;
}

// `count` digits (a multiple of 8), each from the low four bits of one byte of a draw.
void random_digits(char *out, size_t count)
{
	for (size_t group = 0; group < count; group += 8) {
		uint64_t v = ZRND_xshiro128ss();
		for (size_t k = 0; k < 8; k++)
			out[group + k] = kDigits[(v >> (8 * k)) & 0xf];
	}
}

char lower(char c)
{
	return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

}  // namespace otel

extern "C" {

ZCL_VOID zmod_log(ZRT_CTX ctx, ZCL_STRING message)
{
	if (message == nullptr || *message == '\0') {
		otel::record(ctx, SLT_ZCL_Error, "otel.log(): Error, empty message");
		return;
	}
	otel::record(ctx, SLT_ZCL_Log, "otel-log: %f %s", ctx->now, message);
}

ZCL_VOID zmod_route(ZRT_CTX ctx, ZCL_STRING route)
{
	if (route == nullptr || *route == '\0') {
		otel::record(ctx, SLT_ZCL_Error, "otel.route(): Error, empty route");
		return;
	}
	otel::record(ctx, SLT_ZCL_Log, "otel-route: %s", route);
}

ZCL_VOID zmod_set_attribute(ZRT_CTX ctx, ZCL_STRING attribute, ZCL_STRING value)
{
	if (attribute == nullptr || *attribute == '\0') {
		otel::record(ctx, SLT_ZCL_Error, "otel.set_attribute(): Error, empty attribute");
		return;
	}
	if (attribute[0] < 'a' || attribute[0] > 'z') {
		otel::record(ctx, SLT_ZCL_Error,
			     "otel.set_attribute(): Error, attribute must start with a lower-case "
			     "letter");
		return;
	}
	for (const char *p = attribute + 1; *p != '\0'; p++) {
		if ((*p >= 'a' && *p <= 'z') || *p == '-' || *p == '.' || *p == '_')
			continue;
		otel::record(ctx, SLT_ZCL_Error,
			     "otel.set_attribute(): Error, invalid character '%c' in attribute",
			     *p);
		return;
	}
	otel::record(ctx, SLT_ZCL_Log, "otel-attribute: %s=%s", attribute,
		     value != nullptr ? value : "");
}

ZCL_VOID zmod_disable_logging(ZRT_CTX ctx)
{
	otel::record(ctx, SLT_ZCL_Log, "otel-logging: false");
}

ZCL_VOID zmod_disable_tracing(ZRT_CTX ctx)
{
	otel::record(ctx, SLT_ZCL_Log, "otel-tracing: false");
}

ZCL_STRING zmod_generate(ZRT_CTX ctx, struct zmod_generate_arg *args)
{
	const char *parent = args->valid_traceparent ? args->traceparent : nullptr;
	if (parent != nullptr &&
	    (!otel::validate_traceparent(parent) || !otel::usable_parent(parent))) {
		otel::record(ctx, SLT_ZCL_Log,
			     "otel.generate(): Error, traceparent not valid, generating a new one");
		parent = nullptr;
	}
	char *out = static_cast<char *>(WS_Alloc(ctx->ws, otel::kLength + 1));
	if (out == nullptr) {
		ZRT_fail(ctx, "otel.generate(): Out of workspace");
		return nullptr;
	}
	if (parent != nullptr) {
		otel::record(ctx, SLT_ZCL_Log, "otel-parent-context: %s", parent);
		// Only the first 55 characters, in lower case: W3C peers refuse anything else
		// and would start a new trace.
		for (size_t i = 0; i < otel::kLength; i++)
			out[i] = otel::lower(parent[i]);
	} else {
		memcpy(out, "00-", 3);
		otel::random_digits(out + otel::kTraceId, 32);
		memcpy(out + otel::kTraceId + 32, "-", 1);
		memcpy(out + otel::kParentId + 16, "-00", 3);
	}
	otel::random_digits(out + otel::kParentId, 16);
	if (args->valid_sample)
		out[otel::kFlags + 1] = args->sample ? '1' : '0';
	out[otel::kLength] = '\0';
	otel::record(ctx, SLT_ZCL_Log, "otel-context: %s", out);
	return out;
}

ZCL_BOOL zmod_validate(ZRT_CTX ctx, ZCL_STRING traceparent)
{
	(void)ctx;
	return traceparent != nullptr && *traceparent != '\0' &&
	       otel::validate_traceparent(traceparent);
}

}  // extern "C"
