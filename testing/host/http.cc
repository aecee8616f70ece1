// Header sets: slots over texts the set keeps, the http_* calls modules make on them.
#include <strings.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "internal.h"
#include "zeltrop/zas.h"
#include "zeltrop/ztim.h"

namespace {

// nhd counts the first-line slots too, so a set without header lines has nhd equal to
// HTTP_HDR_FIRST, not 0.
void CheckHttp(const struct http *hp)
{
	ZAS_check_obj(hp, HTTP_MAGIC);
	ZAS_assert_text(hp->nhd >= HTTP_HDR_FIRST && hp->nhd <= hp->hd_cap,
			"a head's slots in use lie between HTTP_HDR_FIRST and its capacity");
}

// The length byte counts the colon but not itself: "\005Host:" gives 5, and hdr[5] is the colon.
size_t NameLength(const char *hdr)
{
	ZAS_check_nonzero(hdr);
	size_t n = static_cast<unsigned char>(hdr[0]);
	ZAS_assert_text(n > 0 && hdr[n] == ':', "length-prefixed header name");
	return n;
}

// Whether `line` is a line of the length-prefixed name `hdr`. A line whose colon is not
// where the name's is cannot be one, so most lines are passed over without comparing.
bool IsLine(const txt &line, const char *hdr)
{
	size_t n = NameLength(hdr);
	// A stored line has no length byte, so its colon sits at n - 1. The comparison takes in the
	// colon, which keeps "Hostname: x" from matching "Host:".
	return line.b != nullptr && static_cast<size_t>(line.e - line.b) >= n &&
	       line.b[n - 1] == ':' && strncasecmp(line.b, hdr + 1, n) == 0;
}

// The line must already have passed IsLine for this name. The result points into the line and is
// not a copy; trailing blanks stay, and a blank value gives line.e.
const char *ValueOf(const txt &line, const char *hdr)
{
	const char *v = line.b + NameLength(hdr);
	while (v < line.e && (*v == ' ' || *v == '\t'))
		v++;
	return v;
}

// logtag is kept HTTP_HDR_FIRST below the header-line tag, so adding a slot number gives that
// slot's tag. A set without a log records nothing.
void LogSlot(const struct http *hp, unsigned slot, const txt &t, int delta = 0)
{
	if (hp->zsl != nullptr)
		ZSLbt(hp->zsl, static_cast<enum zsl_tag_e>(hp->logtag + slot + delta), t);
}

// Borrows the text: the slot made from it is good only as long as `s` is.
txt Text(const char *s)
{
	return {s, s + strlen(s)};
}

// Appends a line; a full set drops it and marks the workspace overflowed.
bool Append(struct http *hp, const txt &line, bool log)
{
	if (hp->nhd >= hp->hd_cap) {
		if (hp->ws != nullptr)
			WS_MarkOverflow(hp->ws);
		return false;
	}
	// The header lines share one tag, so the log call below passes HTTP_HDR_FIRST whatever slot
	// the line landed in.
	hp->hd[hp->nhd++] = line;
	if (log)
		LogSlot(hp, HTTP_HDR_FIRST, line);
	return true;
}

// Closes the gaps in place and keeps the order: with A, B, A, C in slots 5 to 8, removing A moves
// B to 5 and C to 6 and leaves nhd at 7.
void Remove(struct http *hp, const char *hdr)
{
	unsigned to = HTTP_HDR_FIRST;
	for (unsigned u = HTTP_HDR_FIRST; u < hp->nhd; u++) {
		if (IsLine(hp->hd[u], hdr)) {
			LogSlot(hp, HTTP_HDR_FIRST, hp->hd[u], SLT_HDR_UNSET_DELTA);
			continue;
		}
		hp->hd[to++] = hp->hd[u];
	}
	hp->nhd = static_cast<uint16_t>(to);
}

// Header lines are short: most are formatted on the stack and copied once, only a
// longer one goes through the heap. The workspace sees one copy either way.
char *WsVprintf(struct ws *ws, const char *fmt, va_list ap)
{
	char line[512];
	va_list again;
	// The first vsnprintf uses up `ap`, so the heap path needs its own copy of the arguments.
	va_copy(again, ap);
	const int n = vsnprintf(line, sizeof line, fmt, ap);
	ZAS_assert_text(n >= 0, "formatting a header");
	// n leaves out the terminator: 511 characters still fit the buffer, 512 take the heap path.
	if (static_cast<size_t>(n) < sizeof line) {
		va_end(again);
		return static_cast<char *>(WS_Copy(ws, line, -1));
	}
	char *text;
	const int m = vasprintf(&text, fmt, again);
	va_end(again);
	ZAS_assert_text(m == n, "formatting a header");
	char *copy = static_cast<char *>(WS_Copy(ws, text, -1));
	free(text);
	return copy;
}

}  // namespace

namespace zt::host {

struct Headers::State {
	struct http hp;
	std::vector<txt> slots;
	// A deque, because appending never moves the strings already in it; slots point straight into
	// them, and a vector would move short strings when it grows.
	std::deque<std::string> texts;  // every text the set was given, for its whole life
};

Headers::Headers(struct ws *ws, enum zsl_tag_e tag, struct zsl_log *log) : state_(new State)
{
	ZAS_assert_text(tag >= HTTP_HDR_FIRST, "a header-line tag");
	hp_ = &state_->hp;
	state_->slots.assign(kDefaultCapacity, txt{nullptr, nullptr});
	*hp_ = {};
	hp_->magic = HTTP_MAGIC;
	// LogSlot adds the slot number back, so a line logged at HTTP_HDR_FIRST comes out under `tag`
	// itself.
	hp_->logtag = static_cast<enum zsl_tag_e>(tag - HTTP_HDR_FIRST);
	hp_->hd = state_->slots.data();
	hp_->nhd = HTTP_HDR_FIRST;
	hp_->hd_cap = kDefaultCapacity;
	hp_->ws = ws;
	hp_->zsl = log;
}

Headers::~Headers()
{
	hp_->magic = 0;
}

// The pointer stays good until the set ends, even after its slot is overwritten or removed, since
// no text is ever dropped.
const char *Headers::Keep(const std::string &text)
{
	return state_->texts.emplace_back(text).c_str();
}

void Headers::Add(const std::string &line)
{
	ZAS_assert_text(line.find(':') != std::string::npos, "a header line holds a colon");
	AddRaw(line);
}

// Takes bytes without a colon too, and logs nothing. The slot spans the full size, so a NUL inside
// the bytes does not shorten it.
void Headers::AddRaw(const std::string &bytes)
{
	const char *b = Keep(bytes);
	Append(hp_, {b, b + bytes.size()}, false);
}

// Splits at the first two spaces only, so the third field keeps its own: "HTTP/1.1 404 Not Found"
// gives "HTTP/1.1", "404" and "Not Found". A line starting with "HTTP/" fills the response slots,
// another one the request slots.
void Headers::SetFirstLine(const std::string &line)
{
	size_t sp1 = line.find(' ');
	size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
	ZAS_assert_text(sp2 != std::string::npos, "a first line has three fields");
	const std::string f[3] = {line.substr(0, sp1), line.substr(sp1 + 1, sp2 - sp1 - 1),
				  line.substr(sp2 + 1)};
	const bool response = line.compare(0, 5, "HTTP/") == 0;
	const unsigned first = response ? HTTP_HDR_PROTO : HTTP_HDR_METHOD;
	for (unsigned i = 0; i < 3; i++) {
		const char *b = Keep(f[i]);
		hp_->hd[first + i] = {b, b + f[i].size()};
	}
	if (response)
		hp_->status = static_cast<uint16_t>(strtoul(f[1].c_str(), nullptr, 10));
}

void Headers::SetCapacity(unsigned slots)
{
	ZAS_assert_text(slots >= HTTP_HDR_FIRST && slots >= hp_->nhd && slots <= UINT16_MAX,
			"a head's capacity holds the first line and the slots in use");
	state_->slots.resize(slots, txt{nullptr, nullptr});
	// resize may have moved the array, so the head must be pointed at it again.
	hp_->hd = state_->slots.data();
	hp_->hd_cap = static_cast<uint16_t>(slots);
}

std::optional<std::string> Headers::Get(const std::string &name) const
{
	// The length byte counts the colon: "Age" becomes "\004Age:".
	std::string hdr = std::string(1, static_cast<char>(name.size() + 1)) + name + ":";
	const char *v = nullptr;
	if (!http_GetHdr(hp_, hdr.c_str(), &v))
		return std::nullopt;
	return std::string(v);
}

std::vector<std::string> Headers::Lines() const
{
	CheckHttp(hp_);
	std::vector<std::string> out;
	for (unsigned u = HTTP_HDR_FIRST; u < hp_->nhd; u++)
		out.emplace_back(hp_->hd[u].b, hp_->hd[u].e);
	return out;
}

// Places in the result equal slot numbers, first line included, so an unset slot yields an empty
// string instead of being skipped.
std::vector<std::string> Headers::Slots() const
{
	CheckHttp(hp_);
	std::vector<std::string> out;
	for (unsigned u = 0; u < hp_->nhd; u++)
		out.push_back(hp_->hd[u].b ? std::string(hp_->hd[u].b, hp_->hd[u].e) : "");
	return out;
}

// Copies the texts as well as the slots, so this set does not depend on `other` staying alive. Its
// own workspace, log and tag remain.
void Headers::CopyFrom(const Headers &other)
{
	CheckHttp(other.hp_);
	// Capacity only grows here. nhd is at most the old hd_cap, so the larger value meets
	// SetCapacity's precondition.
	if (hp_->hd_cap < other.hp_->nhd)
		SetCapacity(other.hp_->nhd);
	for (unsigned u = 0; u < other.hp_->nhd; u++) {
		const txt &t = other.hp_->hd[u];
		if (t.b == nullptr) {
			hp_->hd[u] = t;
			continue;
		}
		const char *b = Keep(std::string(t.b, t.e));
		hp_->hd[u] = {b, b + (t.e - t.b)};
	}
	hp_->nhd = other.hp_->nhd;
	hp_->status = other.hp_->status;
}

}  // namespace zt::host

extern "C" {

// The first matching line wins. On a match *ptr points into that line; otherwise it is set to
// NULL. A NULL `ptr` asks only whether the header is there.
int http_GetHdr(const struct http *hp, const char *hdr, const char **ptr)
{
	CheckHttp(hp);
	for (unsigned u = HTTP_HDR_FIRST; u < hp->nhd; u++) {
		if (IsLine(hp->hd[u], hdr)) {
			if (ptr != nullptr)
				*ptr = ValueOf(hp->hd[u], hdr);
			return 1;
		}
	}
	if (ptr != nullptr)
		*ptr = nullptr;
	return 0;
}

// A NULL `val` tests presence alone. Otherwise the whole value must match, case included, although
// the name is matched without regard to case.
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
	Remove(hp, hdr);
}

// Adds a line beside others of the same name, and does not copy it: `hdr` must outlive its use in
// the set.
void http_SetHeader(struct http *hp, const char *hdr)
{
	CheckHttp(hp);
	ZAS_check_nonzero(hdr);
	Append(hp, Text(hdr), true);
}

void http_PrintfHeader(struct http *hp, const char *fmt, ...)
{
	CheckHttp(hp);
	va_list ap;
	va_start(ap, fmt);
	char *line = WsVprintf(hp->ws, fmt, ap);
	va_end(ap);
	if (line != nullptr)
		Append(hp, Text(line), true);
}

// The old lines go before room is checked, so on a full workspace the header ends up absent.
// Remove changes slots and not texts, so `val` may point into a line being replaced.
void http_ForceHeader(struct http *hp, const char *hdr, const char *val)
{
	CheckHttp(hp);
	ZAS_check_nonzero(val);
	Remove(hp, hdr);
	// "Name: value" written straight to the workspace, as its formatting would write it.
	const size_t name = strnlen(hdr + 1, NameLength(hdr));
	const size_t value = strlen(val);
	// "\004Age:" with "10" gives 4 + 1 + 2 = 7, the length of "Age: 10". The terminator needs one
	// byte more, hence the refusal when room equals len.
	const size_t len = name + 1 + value;
	const unsigned room = WS_ReserveAll(hp->ws);
	if (room <= len) {
		// The reservation has to be closed on this path too; releasing 0 bytes keeps nothing of
		// it.
		WS_Release(hp->ws, 0);
		WS_MarkOverflow(hp->ws);
		return;
	}
	char *line = static_cast<char *>(WS_Front(hp->ws));
	memcpy(line, hdr + 1, name);
	line[name] = ' ';
	memcpy(line + name + 1, val, value);
	line[len] = '\0';
	WS_Release(hp->ws, static_cast<unsigned>(len + 1));
	Append(hp, {line, line + len}, true);
}

// Borrows `text` and leaves hp->status alone, so a caller setting HTTP_HDR_STATUS must update the
// number itself, as http_PutResponse does.
void http_SetH(struct http *hp, unsigned slot, const char *text)
{
	CheckHttp(hp);
	ZAS_assert_text(slot < HTTP_HDR_FIRST, "http_SetH sets a first-line slot (0 to 4)");
	ZAS_check_nonzero(text);
	hp->hd[slot] = Text(text);
	LogSlot(hp, slot, hp->hd[slot]);
}

const char *http_GetMethod(const struct http *hp)
{
	CheckHttp(hp);
	return hp->hd[HTTP_HDR_METHOD].b;
}

// Copies slots, not texts: both heads then share them, so they must outlive `dst` too.
// Headers::CopyFrom is the one that duplicates texts.
void HTTP_Copy(struct http *dst, const struct http *src)
{
	CheckHttp(dst);
	CheckHttp(src);
	ZAS_assert_text(dst->hd_cap >= src->nhd, "a copy fits its target's capacity");
	if (dst == src)
		return;
	memcpy(dst->hd, src->hd, src->nhd * sizeof *src->hd);
	dst->nhd = src->nhd;
	dst->status = src->status;
}

// Gives -1 for a missing header, no leading digit, a number too large, or anything but blanks
// after it: "42 " is 42, "42, 42" is -1.
intmax_t http_GetContentLength(const struct http *hp)
{
	const char *v;
	if (!http_GetHdr(hp, H_Content_Length, &v))
		return -1;
	intmax_t n = 0;
	const char *p = v;
	for (; *p >= '0' && *p <= '9'; p++) {
		// Tests before multiplying, as signed overflow is undefined. Were the maximum 127, 12
		// followed by 7 would pass (120 / 10 = 12) and 12 followed by 8 would not (119 / 10 = 11).
		if (n > (INTMAX_MAX - (*p - '0')) / 10)
			return -1;
		n = n * 10 + (*p - '0');
	}
	if (p == v)
		return -1;
	while (*p == ' ' || *p == '\t')
		p++;
	return *p == '\0' ? n : -1;
}

// A status from 100 to 999 that is not in the table still gets its digits, with the fallback
// reason; outside that range the digits are NULL.
const char *http_Status2Reason(unsigned status, const char **status_text)
{
	static const struct {
		unsigned status;
		const char *reason;
	} reasons[] = {
	    {100, "Continue"},
	    {101, "Switching Protocols"},
	    {102, "Processing"},
	    {103, "Early Hints"},
	    {200, "OK"},
	    {201, "Created"},
	    {202, "Accepted"},
	    {203, "Non-Authoritative Information"},
	    {204, "No Content"},
	    {205, "Reset Content"},
	    {206, "Partial Content"},
	    {207, "Multi-Status"},
	    {208, "Already Reported"},
	    {226, "IM Used"},
	    {300, "Multiple Choices"},
	    {301, "Moved Permanently"},
	    {302, "Found"},
	    {303, "See Other"},
	    {304, "Not Modified"},
	    {305, "Use Proxy"},
	    {307, "Temporary Redirect"},
	    {308, "Permanent Redirect"},
	    {400, "Bad Request"},
	    {401, "Unauthorized"},
	    {402, "Payment Required"},
	    {403, "Forbidden"},
	    {404, "Not Found"},
	    {405, "Method Not Allowed"},
	    {406, "Not Acceptable"},
	    {407, "Proxy Authentication Required"},
	    {408, "Request Timeout"},
	    {409, "Conflict"},
	    {410, "Gone"},
	    {411, "Length Required"},
	    {412, "Precondition Failed"},
	    {413, "Content Too Large"},
	    {414, "URI Too Long"},
	    {415, "Unsupported Media Type"},
	    {416, "Range Not Satisfiable"},
	    {417, "Expectation Failed"},
	    {421, "Misdirected Request"},
	    {422, "Unprocessable Content"},
	    {423, "Locked"},
	    {424, "Failed Dependency"},
	    {425, "Too Early"},
	    {426, "Upgrade Required"},
	    {428, "Precondition Required"},
	    {429, "Too Many Requests"},
	    {431, "Request Header Fields Too Large"},
	    {451, "Unavailable For Legal Reasons"},
	    {500, "Internal Server Error"},
	    {501, "Not Implemented"},
	    {502, "Bad Gateway"},
	    {503, "Service Unavailable"},
	    {504, "Gateway Timeout"},
	    {505, "HTTP Version Not Supported"},
	    {506, "Variant Also Negotiates"},
	    {507, "Insufficient Storage"},
	    {508, "Loop Detected"},
	    {511, "Network Authentication Required"},
	};
	// Three digits for every status from 100 to 999, made once.
	static const auto *digits = [] {
		// Never freed, so slots may borrow these strings for the life of the process. Each holds
		// three digits and a NUL; 404 lies at index 304.
		auto *t = new char[900][4];
		for (unsigned s = 100; s < 1000; s++)
			snprintf(t[s - 100], 4, "%u", s);
		return t;
	}();
	if (status_text != nullptr)
		*status_text = status >= 100 && status <= 999 ? digits[status - 100] : nullptr;
	for (const auto &r : reasons)
		if (r.status == status)
			return r.reason;
	return "Unknown HTTP Status";
}

void http_PutResponse(struct http *hp, const char *proto, uint16_t status, const char *reason)
{
	CheckHttp(hp);
	// Within this range `digits` cannot be NULL, which http_SetH would refuse.
	ZAS_assert_text(status >= 100 && status <= 999, "a status has three digits");
	const char *digits;
	const char *standard = http_Status2Reason(status, &digits);
	http_SetH(hp, HTTP_HDR_PROTO, proto);
	http_SetH(hp, HTTP_HDR_STATUS, digits);
	http_SetH(hp, HTTP_HDR_REASON, reason != nullptr ? reason : standard);
	hp->status = status;
}

// `name` is plain text without a length byte and is written right before the date, so it must
// bring its own colon and space.
void http_TimeHeader(struct http *hp, const char *name, double t)
{
	CheckHttp(hp);
	ZAS_check_nonzero(name);
	char date[ZTIM_FORMAT_SIZE];
	ZTIM_format(t, date);
	char *line = WS_Printf(hp->ws, "%s%s", name, date);
	if (line != nullptr)
		Append(hp, Text(line), true);
}

}  // extern "C"
