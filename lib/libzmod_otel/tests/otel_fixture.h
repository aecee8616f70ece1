// The otel module loaded into the test host and its table as ZCL calls it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "zmod_otel_if.h"
#include "zt_host.h"

namespace otel_test {

using zt::host::Module;
using zt::host::Task;

inline const Module &Mod()
{
	return zt::host::Module::LoadOnce(ZT_MODULE_OTEL, "otel");
}

struct Fn {
	const Module &m = Mod();
	td_otel_log *log = m.Fn<td_otel_log>("log");
	td_otel_route *route = m.Fn<td_otel_route>("route");
	td_otel_set_attribute *set_attribute = m.Fn<td_otel_set_attribute>("set_attribute");
	td_otel_disable_logging *disable_logging = m.Fn<td_otel_disable_logging>("disable_logging");
	td_otel_disable_tracing *disable_tracing = m.Fn<td_otel_disable_tracing>("disable_tracing");
	td_otel_generate *generate_ = m.Fn<td_otel_generate>("generate");
	td_otel_validate *validate = m.Fn<td_otel_validate>("validate");

	// generate() with the arguments given (none: not given).
	const char *generate(ZRT_CTX ctx, std::optional<const char *> traceparent = std::nullopt,
			     std::optional<bool> sample = std::nullopt) const
	{
		struct zmod_generate_arg a = {};
		a.valid_traceparent = traceparent.has_value();
		a.traceparent = traceparent.value_or(nullptr);
		a.valid_sample = sample.has_value();
		a.sample = sample.value_or(false);
		return generate_(ctx, &a);
	}
};

// A value W3C peers take: version 00, lower-case ids, 55 characters.
inline bool WellFormed(const std::string &v)
{
	const std::string shape = "00-" + std::string(32, 'x') + "-" + std::string(16, 'x') + "-xx";
	if (v.size() != shape.size())
		return false;
	for (size_t i = 0; i < shape.size(); i++) {
		const char c = v[i];
		const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
		if (shape[i] == 'x' ? !hex : c != shape[i])
			return false;
	}
	return true;
}

}  // namespace otel_test
