// Header sets.
#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "internal.h"
#include "zeltrop/zas.h"

namespace {

void CheckHttp(const struct http *hp)
{
	ZAS_check_obj(hp, HTTP_MAGIC);
}

// Whether `line` is a line of the length-prefixed name `hdr`.
bool IsLine(const std::string &line, const char *hdr)
{
	size_t n = static_cast<unsigned char>(hdr[0]);
	ZAS_assert_text(n > 0 && hdr[n] == ':', "length-prefixed header name");
	return line.size() >= n && strncasecmp(line.c_str(), hdr + 1, n) == 0;
}

const char *ValueOf(const std::string &line, const char *hdr)
{
	const char *v = line.c_str() + static_cast<unsigned char>(hdr[0]);
	while (*v == ' ' || *v == '\t')
		v++;
	return v;
}

void Remove(struct http *hp, const char *hdr, bool log)
{
	for (auto it = hp->lines.begin(); it != hp->lines.end();) {
		if (IsLine(*it, hdr)) {
			if (log && hp->log != nullptr)
				ZSLb(hp->log,
				     static_cast<enum zsl_tag_e>(hp->tag + SLT_HDR_UNSET_DELTA),
				     "%s", it->c_str());
			auto next = std::next(it);
			hp->removed.splice(hp->removed.end(), hp->lines, it);
			it = next;
		} else {
			++it;
		}
	}
}

}  // namespace

namespace zt::host {

Headers::Headers(struct ws *ws, enum zsl_tag_e tag, struct zsl_log *log) : hp_(new struct http)
{
	hp_->magic = HTTP_MAGIC;
	hp_->ws = ws;
	hp_->tag = tag;
	hp_->log = log;
}

Headers::~Headers()
{
	hp_->magic = 0;
	delete hp_;
}

void Headers::Add(const std::string &line)
{
	hp_->lines.push_back(line);
}

std::optional<std::string> Headers::Get(const std::string &name) const
{
	std::string hdr = std::string(1, static_cast<char>(name.size() + 1)) + name + ":";
	const char *v = nullptr;
	if (!http_GetHdr(hp_, hdr.c_str(), &v))
		return std::nullopt;
	return std::string(v);
}

std::vector<std::string> Headers::Lines() const
{
	return std::vector<std::string>(hp_->lines.begin(), hp_->lines.end());
}

}  // namespace zt::host

extern "C" {

int http_GetHdr(const struct http *hp, const char *hdr, const char **ptr)
{
	CheckHttp(hp);
	for (const auto &line : hp->lines) {
		if (IsLine(line, hdr)) {
			if (ptr != nullptr)
				*ptr = ValueOf(line, hdr);
			return 1;
		}
	}
	if (ptr != nullptr)
		*ptr = nullptr;
	return 0;
}

int http_HdrIs(const struct http *hp, const char *hdr, const char *val)
{
	const char *v;
	if (!http_GetHdr(hp, hdr, &v))
		return 0;
	return val == nullptr || strcmp(v, val) == 0;
}

void http_Unset(struct http *hp, const char *hdr)
{
	CheckHttp(hp);
	Remove(hp, hdr, true);
}

void http_SetHeader(struct http *hp, const char *hdr)
{
	CheckHttp(hp);
	ZAS_check_nonzero(hdr);
	hp->lines.emplace_back(hdr);
}

void http_PrintfHeader(struct http *hp, const char *fmt, ...)
{
	CheckHttp(hp);
	char *text;
	va_list ap;
	va_start(ap, fmt);
	int n = vasprintf(&text, fmt, ap);
	va_end(ap);
	ZAS_assert_text(n >= 0, "formatting a header");
	// The line takes workspace as the host's own copy would.
	if (WS_Copy(hp->ws, text, -1) != nullptr)
		hp->lines.emplace_back(text);
	free(text);
}

void http_ForceHeader(struct http *hp, const char *hdr, const char *val)
{
	CheckHttp(hp);
	ZAS_check_nonzero(val);
	Remove(hp, hdr, true);
	hp->lines.push_back(std::string(hdr + 1, static_cast<unsigned char>(hdr[0])) + " " + val);
}

}  // extern "C"
