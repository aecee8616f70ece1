// The Prometheus text: per counter a section, a metric name and labels taken apart from
// the dotted counter name, one HELP/TYPE/sample block each, and the observatory tail.
//
// What reaches the scrape is escaped or mapped so that no counter can break it: label
// values (program, backend and accounting names may come from requests) escape '\\',
// '"' and line feeds and carry each byte outside UTF-8 as U+FFFD, HELP texts escape '\\'
// and line feeds, and sections and metric names keep only [A-Za-z0-9_] (the server drops
// the whole scrape on any other character).
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "stat.h"
#include "zeltrop/zas.h"

namespace {

constexpr int kMaxGroups = 10;

// The groups of one match of a pattern over a counter name; \0 is the match.
struct Groups {
	const char *subject;
	int ov[kMaxGroups * 3];
	int n;

	std::string_view operator[](int i) const
	{
		if (i >= n || ov[2 * i] < 0)
			return {};
		return {subject + ov[2 * i], static_cast<size_t>(ov[2 * i + 1] - ov[2 * i])};
	}
};

// One match finds every group: the rewrites below take groups from it instead of
// matching again per group. A limit hit counts as no match, as in the host's matcher.
bool Match(enum stat_re which, const char *subject, size_t len, Groups *g)
{
	if (std::string_view(subject, len).substr(0, stat_re_head[which].size()) !=
	    stat_re_head[which])
		return false;
	g->subject = subject;
	g->n = ZRE_exec(stat_re[which], subject, static_cast<int>(len), 0, 0, g->ov, kMaxGroups * 3,
			&cache_param->zre_limits);
	return g->n > 0;
}

// What a label value (quote true) or HELP text must escape, and its escaped form.
bool IsEscaped(char c, bool quote)
{
	return c == '\\' || c == '\n' || (quote && c == '"');
}

const char *EscapeOf(char c)
{
	return c == '\\' ? "\\\\" : c == '"' ? "\\\"" : "\\n";
}

// Stands for a byte of a label value that starts no valid UTF-8 sequence: the server
// drops the whole scrape for one label value that is not UTF-8.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the valid UTF-8 sequence of more than one byte at the start of `v`,
// else 0 (no overlong forms, no surrogate halves, nothing above U+10FFFF).
size_t Utf8Sequence(std::string_view v)
{
	const auto b = static_cast<unsigned char>(v[0]);
	const size_t n = b >= 0xC2 && b <= 0xDF   ? 2
			 : b >= 0xE0 && b <= 0xEF ? 3
			 : b >= 0xF0 && b <= 0xF4 ? 4
						  : 0;
	if (n == 0 || v.size() < n)
		return 0;
	for (size_t k = 1; k < n; k++)
		if ((static_cast<unsigned char>(v[k]) & 0xC0) != 0x80)
			return 0;
	const auto b1 = static_cast<unsigned char>(v[1]);
	if ((b == 0xE0 && b1 < 0xA0) || (b == 0xED && b1 > 0x9F) || (b == 0xF0 && b1 < 0x90) ||
	    (b == 0xF4 && b1 > 0x8F))
		return 0;
	return n;
}

// Hands `put` the escaped form of `v` in pieces: runs of bytes that stay, escapes and,
// in label values (quote true), the replacement of each byte outside UTF-8.
template <typename Put>
void Escape(std::string_view v, bool quote, Put put_any)
{
	// An absent group is an empty view without data: nothing to hand on.
	auto put = [&](std::string_view piece) {
		if (!piece.empty())
			put_any(piece);
	};
	size_t from = 0;
	for (size_t i = 0; i < v.size();) {
		const char c = v[i];
		size_t keep = 1;
		std::string_view instead;
		if (IsEscaped(c, quote))
			instead = std::string_view(EscapeOf(c), 2);
		else if (quote && static_cast<unsigned char>(c) >= 0x80 &&
			 (keep = Utf8Sequence(v.substr(i))) == 0)
			instead = kReplacement;
		if (instead.empty()) {
			i += keep;
			continue;
		}
		put(v.substr(from, i - from));
		put(instead);
		from = ++i;
	}
	put(v.substr(from));
}

size_t EscapedSize(std::string_view v, bool quote)
{
	size_t n = 0;
	Escape(v, quote, [&](std::string_view piece) { n += piece.size(); });
	return n;
}

// Writes `v` escaped at `to`; returns the end.
char *PutEscaped(char *to, std::string_view v, bool quote)
{
	Escape(v, quote, [&](std::string_view piece) {
		memcpy(to, piece.data(), piece.size());
		to += piece.size();
	});
	return to;
}

// A text of `size` bytes and a NUL on the workspace, written by `fill(to)`; NULL (and
// the workspace marked) when it does not fit. Takes exactly what a formatted copy would.
template <typename Fill>
char *WsText(struct ws *ws, size_t size, Fill fill)
{
	if (size >= UINT_MAX || WS_ReserveSize(ws, static_cast<unsigned>(size + 1)) == 0)
		return nullptr;
	char *text = static_cast<char *>(WS_Front(ws));
	fill(text);
	text[size] = '\0';
	WS_Release(ws, static_cast<unsigned>(size + 1));
	return text;
}

char *Copy(struct ws *ws, std::string_view v)
{
	return WsText(ws, v.size(), [&](char *to) { memcpy(to, v.data(), v.size()); });
}

// Appends the label `name="value"` (value escaped) to the label text `l1` (NULL: none);
// NULL when the workspace is exhausted.
const char *AddLabel(struct ws *ws, const char *l1, const char *name, std::string_view value)
{
	const std::string_view head = l1 != nullptr ? l1 : "";
	const std::string_view label = name;
	const size_t size =
	    head.size() + (l1 != nullptr ? 1 : 0) + label.size() + 2 + EscapedSize(value, true) + 1;
	return WsText(ws, size, [&](char *to) {
		memcpy(to, head.data(), head.size());
		to += head.size();
		if (l1 != nullptr)
			*to++ = ',';
		memcpy(to, label.data(), label.size());
		to += label.size();
		*to++ = '=';
		*to++ = '"';
		to = PutEscaped(to, value, true);
		*to = '"';
	});
}

// One counter's block, gathered so that it reaches the output in one append instead of
// a formatted append per piece.
class Block {
public:
	explicit Block(struct zsb *out) : out_(out) {}
	Block(const Block &) = delete;
	Block &operator=(const Block &) = delete;
	~Block() { Flush(); }

	void Put(std::string_view v)
	{
		if (v.size() > sizeof buf_ - len_) {
			Flush();
			if (v.size() > sizeof buf_) {
				ZSB_bcat(out_, v.data(), static_cast<ssize_t>(v.size()));
				return;
			}
		}
		memcpy(buf_ + len_, v.data(), v.size());
		len_ += v.size();
	}

	void Put(char c) { Put(std::string_view(&c, 1)); }

	void PutEscaped(std::string_view v, bool quote)
	{
		Escape(v, quote, [this](std::string_view piece) { Put(piece); });
	}

	void PutDecimal(uint64_t value)
	{
		char digits[20];
		size_t at = sizeof digits;
		do {
			digits[--at] = static_cast<char>('0' + value % 10);
			value /= 10;
		} while (value != 0);
		Put(std::string_view(digits + at, sizeof digits - at));
	}

private:
	void Flush()
	{
		if (len_ > 0)
			ZSB_bcat(out_, buf_, static_cast<ssize_t>(len_));
		len_ = 0;
	}

	struct zsb *out_;
	size_t len_ = 0;
	char buf_[1024];
};

const char *MapSection(std::string_view first)
{
	static const struct {
		const char *from, *to;
	} kSections[] = {
	    {"ACCG", "accg"},
	    {"ACCG_DIAG", "accgdiag"},
	    {"BROTLI", "brotli"},
	    {"LCK", "lck"},
	    {"MAIN", "main"},
	    {"MEMPOOL", "mempool"},
	    {"MGT", "mgt"},
	    {"DUX", "dux"},
	    {"DUX_BOOK", "duxbook"},
	    {"DUX_STORE", "duxstore"},
	    {"DUX4", "dux4"},
	    {"DUX4_MEM", "dux4_mem"},
	    {"DUX4_CAT", "dux4_cat"},
	    {"DUX4_BOOK", "dux4_book"},
	    {"DUX4_STORE", "dux4_store"},
	    {"DUX4_BANJRN", "dux4_banjournal"},
	    {"SMA", "sma"},
	    {"SMF", "smf"},
	    {"ZBE", "backend"},
	};
	for (const auto &s : kSections)
		if (first == s.from)
			return s.to;
	return nullptr;
}

// Every character outside [A-Za-z0-9_] becomes '_', and so does a leading digit.
void CleanName(char *s)
{
	for (char *p = s; *p != '\0'; p++) {
		const char c = *p;
		const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
				  (c >= '0' && c <= '9') || c == '_';
		if (!keep || (p == s && c >= '0' && c <= '9'))
			*p = '_';
	}
}

constexpr const char *kMainTagged[] = {"shm",    "sess",    "fetch",  "cache",
				       "client", "threads", "backend"};

// The counter's block; 1 when the workspace ran out (the walk stops), else 0.
int FormatCounter(struct stat_fmt *fmt, const struct ZSC_point *pt, struct ws *ws)
{
	ZRT_CTX ctx = fmt->ctx;
	struct busyobj *bo = ctx->bo;
	const char *full = pt->name;
	const size_t full_len = strlen(full);
	Groups g;

	// Section and metric name.
	const char *section = "unknown";
	const bool dotted = Match(STAT_RE_SECTION, full, full_len, &g);
	std::string_view after_first;
	if (dotted) {
		after_first = g[2];
		section = MapSection(g[1]);
		if (section == nullptr) {
			char *s = Copy(ws, g[1]);
			if (s == nullptr)
				return 1;
			CleanName(s);
			section = s;
		}
	}
	char *name;
	if (Match(STAT_RE_NAME, full, full_len, &g))
		name = Copy(ws, g[1]);
	else
		name = Copy(ws, full);
	if (name == nullptr)
		return 1;

	// Labels by the first pattern that matches. The program and namespace the filters
	// compare are kept as the name has them: a label value may stand for several names.
	const char *l1 = nullptr;
	const char *l2 = nullptr;
	std::optional<std::string_view> program_of, namespace_of;
	bool filtered = true;
	if (Match(STAT_RE_GOTO, full, full_len, &g)) {
		program_of = g[1];
		if ((l1 = AddLabel(ws, l1, "ip", g[3])) == nullptr ||
		    (l1 = AddLabel(ws, l1, "url", g[4])) == nullptr ||
		    (l1 = AddLabel(ws, l1, "zcl", g[1])) == nullptr ||
		    (l1 = AddLabel(ws, l1, "extra_string", g[5])) == nullptr ||
		    (l1 = AddLabel(ws, l1, "serial", g[2])) == nullptr)
			return 1;
		l2 = "goto";
	} else if (Match(STAT_RE_DIRMUX, full, full_len, &g)) {
		program_of = g[1];
		if ((l1 = AddLabel(ws, l1, "sa4", g[3])) == nullptr ||
		    (l1 = AddLabel(ws, l1, "sa6", g[4])) == nullptr ||
		    (l1 = AddLabel(ws, l1, "zcl", g[1])) == nullptr ||
		    (l2 = Copy(ws, g[2])) == nullptr)
			return 1;
	} else if (Match(STAT_RE_BACKEND, full, full_len, &g) ||
		   Match(STAT_RE_ACCG, full, full_len, &g)) {
		const bool accg = strncmp(full, "ACCG.", 5) == 0;
		(accg ? namespace_of : program_of) = g[1];
		if ((l1 = AddLabel(ws, nullptr, accg ? "namespace" : "zcl", g[1])) == nullptr ||
		    (l2 = Copy(ws, g[2])) == nullptr)
			return 1;
	} else if (Match(STAT_RE_KVSTORE, full, full_len, &g)) {
		program_of = g[2];
		if ((l1 = AddLabel(ws, nullptr, "zcl", g[2])) == nullptr ||
		    (l2 = Copy(ws, g[3])) == nullptr || (name = Copy(ws, g[1])) == nullptr)
			return 1;
	} else if (Match(STAT_RE_TWO_DOTS, full, full_len, &g)) {
		filtered = false;
		if ((l2 = Copy(ws, g[1])) == nullptr)
			return 1;
	} else {
		filtered = false;
		if ((name = Copy(ws, dotted ? after_first : std::string_view(full))) == nullptr)
			return 1;
	}

	// Program and accounting filters.
	if (filtered && fmt->filter_zcl) {
		const char *program = bo->zcl != nullptr ? ZCL_Name(bo->zcl) : "";
		if (program_of && *program_of != program)
			return 0;
	}
	if (filtered && fmt->filter_accg) {
		if (bo->accg == nullptr || bo->accg->nspace == nullptr) {
			ZRT_fail(ctx, "stat: no accounting namespace set");
			return 0;
		}
		const char *nspace = bo->accg->nspace->name;
		if (namespace_of && *namespace_of != (nspace != nullptr ? nspace : ""))
			return 0;
	}

	// Section-specific rewrites.
	if (strcmp(section, "main") == 0) {
		bool tagged = false;
		for (const char *prefix : kMainTagged)
			tagged = tagged || strncmp(name, prefix, strlen(prefix)) == 0;
		if (tagged && Match(STAT_RE_TAGS, name, strlen(name), &g) &&
		    Match(STAT_RE_TAGS, full, full_len, &g)) {
			if ((l1 = AddLabel(ws, nullptr, "type", g[2])) == nullptr)
				return 1;
			*strchr(name, '_') = '\0';
		}
	} else if (strcmp(section, "duxstore") == 0) {
		if (Match(STAT_RE_DUX_SIZE, full, full_len, &g)) {
			if ((l1 = AddLabel(ws, nullptr, "size", g[1])) == nullptr)
				return 1;
			if (Match(STAT_RE_DUX_CLEAN, full, full_len, &g)) {
				name = WS_Printf(ws, "%.*s%.*s%.*s", static_cast<int>(g[1].size()),
						 g[1].data(), static_cast<int>(g[3].size()),
						 g[3].data(), static_cast<int>(g[6].size()),
						 g[6].data());
				if (name == nullptr)
					return 1;
			}
		}
	} else if (strcmp(section, "dux4_cat") == 0) {
		if (Match(STAT_RE_DUX4_CAT, full, full_len, &g)) {
			if ((l2 = Copy(ws, g[1])) == nullptr || (name = Copy(ws, g[2])) == nullptr)
				return 1;
		}
	} else if (strcmp(section, "dux4_store") == 0) {
		if (Match(STAT_RE_DUX4_STORE, full, full_len, &g)) {
			if ((l1 = AddLabel(ws, nullptr, "book", g[1])) == nullptr ||
			    (l2 = Copy(ws, g[2])) == nullptr || (name = Copy(ws, g[3])) == nullptr)
				return 1;
		}
	} else if (strcmp(section, "backend") == 0) {
		if (Match(STAT_RE_FAIL, full, full_len, &g)) {
			const std::string_view suffix = g[1];
			const size_t n = strlen(name);
			if (suffix.size() >= n)
				return 0;
			name[n - suffix.size() - 1] = '\0';
			const char *t = AddLabel(ws, nullptr, "type", suffix);
			const char *joined =
			    t == nullptr ? nullptr
					 : WS_Printf(ws, "%s%s%s", t, l1 != nullptr ? "," : "",
						     l1 != nullptr ? l1 : "");
			if (joined == nullptr) {
				ZRT_fail(ctx, "stat: out of workspace.");
				return 0;
			}
			l1 = joined;
		}
	}
	CleanName(name);

	const char *type = pt->semantics == 'c'   ? "counter"
			   : pt->semantics == 'g' ? "gauge"
						  : "untyped";
	const std::string_view metric[] = {"zeltrop_", section, "_", name};
	Block out(fmt->zsb);
	out.Put(fmt->sep);
	out.Put("# HELP ");
	for (std::string_view part : metric)
		out.Put(part);
	out.Put(' ');
	out.PutEscaped(pt->sdesc != nullptr ? pt->sdesc : "", false);
	out.Put("\n# TYPE ");
	for (std::string_view part : metric)
		out.Put(part);
	out.Put(' ');
	out.Put(type);
	out.Put('\n');
	for (std::string_view part : metric)
		out.Put(part);
	if (l1 == nullptr && l2 == nullptr) {
		if (fmt->incl_hostnames) {
			out.Put("{host=\"");
			out.PutEscaped(stat_hostname, true);
			out.Put("\"}");
		}
	} else {
		out.Put('{');
		if (l1 != nullptr)
			out.Put(l1);
		if (l1 != nullptr && l2 != nullptr)
			out.Put(',');
		if (l2 != nullptr) {
			out.Put(strcmp(section, "accg") == 0 ? "key=\"" : "id=\"");
			out.PutEscaped(l2, true);
			out.Put('"');
		}
		if (fmt->incl_hostnames) {
			out.Put(",host=\"");
			out.PutEscaped(stat_hostname, true);
			out.Put('"');
		}
		out.Put('}');
	}
	uint64_t value = *pt->ptr;
	if (pt->semantics == 'b' && fmt->cnt_resolution < 64)
		value &= (uint64_t{1} << fmt->cnt_resolution) - 1;
	out.Put(' ');
	out.PutDecimal(value);
	out.Put('\n');
	fmt->sep = "\n";
	return 0;
}

}  // namespace

int stat_prometheus_iter(void *priv, const struct ZSC_point *pt)
{
	auto *fmt = static_cast<struct stat_fmt *>(priv);
	ZAS_check_obj(fmt, STAT_FMT_MAGIC);
	if (pt == nullptr)
		return 0;
	ZAS_check_nonzero(fmt->zsb);
	ZAS_check_nonzero(fmt->sep);
	ZAS_check_nonzero(fmt->ctx);
	ZAS_assert_text(pt->ctype != nullptr && strcmp(pt->ctype, "uint64_t") == 0,
			"a counter is uint64_t");
	ZAS_check_nonzero(pt->name);
	struct ws *ws = fmt->ctx->ws;
	const uintptr_t mark = WS_Snapshot(ws);
	const int result = FormatCounter(fmt, pt, ws);
	WS_Reset(ws, mark);
	return result;
}

int stat_prometheus_tail(struct stat_fmt *fmt)
{
	ZAS_check_obj(fmt, STAT_FMT_MAGIC);
	struct zsb *dump = OBSTRY_PrometheusDump();
	ZAS_check_nonzero(dump);
	if (ZSB_len(dump) > 0)
		ZSB_bcat(fmt->zsb, ZSB_data(dump), ZSB_len(dump));
	ZSB_destroy(&dump);
	return 0;
}
