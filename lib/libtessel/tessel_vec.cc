// The template compiler: a streaming tokenizer that finds the tags in template text fed
// in chunks of any size and writes the program (ztl_vec) of counts and commands.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "tessel_internal.h"
#include "zeltrop/zas.h"

using tessel::IsBlank;

namespace {

// Compiles template text into a program in which runs of text and tag bytes become counted records
// and tags become commands. ztl_vec_gen_chunk joins a chunk to the carried tail, Scan finds the
// delimiters, and EndTag compiles a completed tag. PushSection and PopSection keep the stack of
// open sections, whose headers wait in SectionLayout until ztl_vec_finish inserts them, so the
// program must be read after that call. A template error sets o->error, after which further chunks
// are ignored and ztl_vec_length gives 0.
#define CHECK_VEC(o) ZAS_check_obj(o, ZTL_VEC_OBJECT_MAGIC)

// What the carried text of an unfinished tag shows so far (tag_kind).
enum TagKind { kTagUnknown = 0, kTagLimited = 1, kTagUnlimited = 2, kTagAfterKind = 3 };

zsb *NewProgram(size_t size_hint = 0)
{
	const int length = size_hint <= INT_MAX ? static_cast<int>(size_hint) : 0;
	zsb *s = ZSB_new(nullptr, nullptr, length, ZSB_GROWABLE);
	ZAS_assert_text(s != nullptr, "program buffer allocated");
	return s;
}

size_t ProgramLength(const zsb *vec)
{
	const ssize_t len = ZSB_len(vec);
	ZAS_assert_text(len >= 0, "program buffer written");
	return static_cast<size_t>(len);
}

// A section's nested program is written in place, after its opening tag's record. The
// header that precedes it (command, section length, nested length) is known only when
// the section closes and its lengths take their smallest width, so it waits here and
// the program is assembled once, when finished: closing a section costs its header, not
// a copy of everything nested inside it.
struct SectionHeader {
	size_t at;  // program position the header goes to
	std::string bytes;
};
struct OpenSection {
	size_t header;       // index in SectionLayout::headers
	size_t inner_bytes;  // headers of sections already closed inside it
};
struct SectionLayout {
	std::vector<SectionHeader> headers;  // in program order
	std::vector<OpenSection> open;       // innermost last
};

// Created by the first section; without one o->sections stays null and ztl_vec_finish keeps the
// flat program.
SectionLayout *Layout(ztl_vec_object *o)
{
	if (o->sections == nullptr) {
		o->sections = new (std::nothrow) SectionLayout;
		ZAS_assert_text(o->sections != nullptr, "section layout allocated");
	}
	return static_cast<SectionLayout *>(o->sections);
}

// The program with every section header in its place.
zsb *AssembleProgram(zsb *flat, const SectionLayout &layout)
{
	ZAS_assert(ZSB_finish(flat) == 0);
	const char *bytes = ZSB_data(flat);
	const size_t len = ProgramLength(flat);
	size_t total = len;
	for (const SectionHeader &h : layout.headers)
		total += h.bytes.size();
	zsb *program = NewProgram(total + 1);
	size_t from = 0;
	// Headers were added as sections opened, so their positions never decrease and one pass is
	// enough. With 20 flat bytes and headers at 5 and 12, it writes bytes 0-4, a header, 5-11, a
	// header, then 12-19.
	for (const SectionHeader &h : layout.headers) {
		ZSB_bcat(program, bytes + from, static_cast<ssize_t>(h.at - from));
		ZSB_bcat(program, h.bytes.data(), static_cast<ssize_t>(h.bytes.size()));
		from = h.at;
	}
	ZSB_bcat(program, bytes + from, static_cast<ssize_t>(len - from));
	ZSB_delete(flat);
	return program;
}

char *CopyBytes(const char *bytes, size_t len)
{
	char *copy = static_cast<char *>(malloc(len + 1));
	ZAS_assert_text(copy != nullptr, "copy allocated");
	memcpy(copy, bytes, len);
	copy[len] = '\0';
	return copy;
}

void Append(zsb *vec, const std::string &bytes)
{
	ZSB_bcat(vec, bytes.data(), static_cast<ssize_t>(bytes.size()));
}

void EncodeRun(ztl_vec_object *o)
{
	ztl_vec_token &t = o->token;
	// A run of zero bytes gets no record, because the executor treats a text or tag record of
	// length 0 as an error.
	if (t.len == 0)
		return;
	if (t.state == ZTL_VEC_PARSE_TEXT)
		ztl_vec_len_encode(o->vec, t.len, ZTL_VEC_TEXT);
	else if (t.state == ZTL_VEC_PARSE_INTAG)
		ztl_vec_len_encode(o->vec, t.len, ZTL_VEC_TAG);
	else
		ZAS_assert_text(t.state == ZTL_VEC_PARSE_NONE, "only runs are pending");
}

// Counts `len` bytes of the given kind: runs of one kind merge into one record.
void Count(ztl_vec_object *o, ztl_vec_parse_state state, size_t len)
{
	if (o->state == ZTL_VEC_PARSE_NONE)
		return;
	if (o->token.state == state) {
		o->token.len += len;
	} else {
		EncodeRun(o);
		o->token.state = state;
		o->token.len = len;
	}
	// Only the innermost open section is charged; PopSection passes its total on to the parent.
	if (o->parent != nullptr)
		o->parent->len += len;
}

// Ends the pending run so that its record is written. This is needed before a command is appended,
// or the program would put the command ahead of the text that precedes it.
void Flush(ztl_vec_object *o)
{
	Count(o, ZTL_VEC_PARSE_NONE, 0);
}

// [0x5w][payload + 2][cmd][type][payload]
void AppendCommand(std::string *record, uint8_t cmd, uint8_t type, const char *payload, size_t len)
{
	tessel::AppendLength(record, len + 2, ZTL_VEC_CMD);
	record->push_back(static_cast<char>(cmd));
	record->push_back(static_cast<char>(type));
	record->append(payload, len);
}

void WriteCommand(zsb *vec, uint8_t cmd, uint8_t type, const char *payload, size_t len)
{
	std::string record;
	AppendCommand(&record, cmd, type, payload, len);
	Append(vec, record);
}

// The name is kept as text for the match in PopSection and compiled there, so an expression nested
// too deeply is noticed at the closing tag.
void PushSection(ztl_vec_object *o, uint8_t cmd, const char *name, size_t len)
{
	if (len == 0) {
		o->error = 1;
		return;
	}
	auto *section = static_cast<ztl_vec_token *>(calloc(1, sizeof(ztl_vec_token)));
	ZAS_assert_text(section != nullptr, "section allocated");
	section->magic = ZTL_VEC_TOKEN_MAGIC;
	section->state = ZTL_VEC_PARSE_CMD;
	section->cmd_raw = CopyBytes(name, len);
	section->cmd_len = len;
	section->cmd_type = cmd;
	section->vec_section = o->vec;
	section->next = o->parent;
	o->parent = section;
	SectionLayout *layout = Layout(o);
	// The size is the index the next push_back fills, so these two lines must keep their order.
	layout->open.push_back({layout->headers.size(), 0});
	layout->headers.push_back({ProgramLength(o->vec), std::string()});
}

void FreeSection(ztl_vec_token *section)
{
	section->magic = 0;
	free(section->cmd_raw);
	free(section);
}

void PopSection(ztl_vec_object *o, const char *name, size_t len)
{
	ztl_vec_token *section = o->parent;
	// A closing tag without a name closes the innermost section, whatever it is called.
	if (section == nullptr ||
	    (len != 0 && (len != section->cmd_len || memcmp(name, section->cmd_raw, len) != 0))) {
		o->error = 1;
		return;
	}
	uint8_t type;
	std::string payload;
	if (!tessel::CompileExpression(section->cmd_raw, section->cmd_len, 0, &type, &payload)) {
		o->error = 1;
		return;
	}
	SectionLayout *layout = Layout(o);
	ZAS_assert_text(!layout->open.empty(), "an open section has its header");
	const OpenSection open = layout->open.back();
	layout->open.pop_back();
	SectionHeader &header = layout->headers[open.header];
	// The end record is not written yet and so not counted: a skipped section jumps to it, and it
	// pops the context. With the header at 10, a program length of 40 and 7 bytes of inner
	// headers, the nested length is 40 - 10 + 7 = 37.
	const size_t nested_len = ProgramLength(o->vec) - header.at + open.inner_bytes;
	AppendCommand(&header.bytes, section->cmd_type, type, payload.data(), payload.size());
	tessel::AppendLength(&header.bytes, section->len, ZTL_VEC_SECTION_LEN);
	tessel::AppendLength(&header.bytes, nested_len, ZTL_VEC_NESTED);
	if (!layout->open.empty())
		layout->open.back().inner_bytes += open.inner_bytes + header.bytes.size();
	static const char kEnd[] = {ZTL_VEC_CMD | ZTL_VEC_WIDTH_1, 1, (char)ZTL_VEC_C_END};
	ZSB_bcat(o->vec, kEnd, sizeof kEnd);
	o->parent = section->next;
	if (o->parent != nullptr)
		o->parent->len += section->len;
	FreeSection(section);
}

// "=start end=": both delimiters replaced when the text holds exactly that shape.
void ParseDelimiters(ztl_vec_object *o, const char *text, size_t len)
{
	// Five bytes such as =a b= are the shortest valid form. Text of another shape leaves the
	// delimiters as they are, without an error.
	if (len <= 4 || text[len - 1] != '=')
		return;
	size_t start_end = 0, end_start = 0;
	bool in_end = false;
	for (size_t i = 1; i < len - 1; i++) {
		const unsigned char c = static_cast<unsigned char>(text[i]);
		if (c == '=')
			return;
		if (!IsBlank(c))
			continue;
		if (in_end)
			return;
		start_end = i;
		while (i < len - 1 && IsBlank(static_cast<unsigned char>(text[i])))
			i++;
		end_start = i;
		in_end = true;
		// The loop's own i++ steps over this first byte of the end delimiter, so it needs its own
		// test for =.
		if (i < len - 1 && text[i] == '=')
			return;
	}
	if (!in_end || start_end <= 1 || end_start >= len - 1)
		return;
	ztl_vec_set_delim(o, text + 1, start_end - 1, text + end_start, len - 1 - end_start);
}

// A tag ended: its text is [text, text + len).
void EndTag(ztl_vec_object *o, const char *text, size_t len)
{
	// Taken before trimming and before a delimiter change, since it must match the tag's bytes as
	// they stand in the template.
	const size_t total = o->sdelim_len + len + o->edelim_len;
	o->valid = 1;
	Flush(o);
	tessel::Trim(&text, &len);
	const char kind = len > 0 ? text[0] : '!';
	const char *rest = text + 1;
	size_t rest_len = len > 0 ? len - 1 : 0;
	tessel::Trim(&rest, &rest_len);
	switch (kind) {
	case '!': break;
	case '=': ParseDelimiters(o, text, len); break;
	case '#':
	case '^':
		// Counted and flushed before the section opens, so the opening tag belongs to the
		// enclosing section and the header position falls after its record. In {{#a}}hi{{/a}} the
		// section length is 2.
		Count(o, ZTL_VEC_PARSE_INTAG, total);
		Flush(o);
		if (rest_len > ZTL_VEC_MAX_TAG)
			o->error = 1;
		else
			PushSection(o, kind == '#' ? ZTL_VEC_C_SECT : ZTL_VEC_C_INVERT, rest,
				    rest_len);
		return;
	case '/':
	case '&':
	case '>':
		if (rest_len > ZTL_VEC_MAX_TAG) {
			o->error = 1;
			return;
		}
		if (kind == '/') {
			PopSection(o, rest, rest_len);
		} else if (kind == '&') {
			WriteCommand(o->vec, ZTL_VEC_C_RAW, ZTL_VAR_PATH, rest, rest_len);
		} else {
			std::string record;
			// The two extra bytes are the command and the closing zero, which the executor takes
			// off again.
			tessel::AppendLength(&record, rest_len + 2, ZTL_VEC_CMD);
			record.push_back(static_cast<char>(ZTL_VEC_C_PARTIAL));
			record.append(rest, rest_len);
			record.push_back('\0');
			Append(o->vec, record);
		}
		break;
	default: {
		uint8_t type;
		std::string payload;
		if (len > ZTL_VEC_MAX_TAG ||
		    !tessel::CompileExpression(text, len, 0, &type, &payload)) {
			o->error = 1;
			return;
		}
		WriteCommand(o->vec, ZTL_VEC_C_VAR, type, payload.data(), payload.size());
	}
	}
	// The tag's bytes follow its command because the executor runs commands only while template
	// input remains; at the end of the template a command placed after them would not run. After /
	// the section is already popped, so the closing tag counts for the enclosing one.
	if (!o->error)
		Count(o, ZTL_VEC_PARSE_INTAG, total);
}

void Reserve(ztl_vec_object *o, size_t need)
{
	tessel::Reserve(&o->buf, &o->buf_alloc, need, 64);
}

// Scans [p + *i, p + len). Stops at the end, at a possible start delimiter cut by the
// end, or on error. Returns where an end delimiter may still start (INTAG only).
size_t Scan(ztl_vec_object *o, const char *p, size_t len, size_t i)
{
	while (i < len && !o->error) {
		if (o->state != ZTL_VEC_PARSE_INTAG) {
			const char first = o->sdelim[0];
			const void *hit = memchr(p + i, first, len - i);
			if (hit == nullptr) {
				Count(o, ZTL_VEC_PARSE_TEXT, len - i);
				o->state = ZTL_VEC_PARSE_TEXT;
				return len;
			}
			const size_t k = static_cast<const char *>(hit) - p;
			if (k > i) {
				Count(o, ZTL_VEC_PARSE_TEXT, k - i);
				o->state = ZTL_VEC_PARSE_TEXT;
				i = k;
			}
			const size_t rest = len - i;
			// The start delimiter may be cut by the chunk end, as when a chunk ends in one {.
			// These bytes are not counted yet; the caller carries them from last_pos.
			if (rest < o->sdelim_len && memcmp(p + i, o->sdelim, rest) == 0) {
				o->last_pos = i;
				o->state = ZTL_VEC_PARSE_STARTTAG;
				return len;
			}
			if (rest >= o->sdelim_len && memcmp(p + i, o->sdelim, o->sdelim_len) == 0) {
				i += o->sdelim_len;
				o->last_pos = i;
				o->state = ZTL_VEC_PARSE_INTAG;
				o->tag_checked = 0;
				o->tag_kind = kTagUnknown;
				continue;
			}
			// One byte, not the delimiter's length, because the delimiter may begin at the very
			// next byte.
			Count(o, ZTL_VEC_PARSE_TEXT, 1);
			o->state = ZTL_VEC_PARSE_TEXT;
			i++;
			continue;
		}
		const size_t ed_len = o->edelim_len;
		size_t k = i;
		bool found = false;
		while (len - k >= ed_len) {
			// The range ends where a whole delimiter still fits, so memcmp stays inside the text:
			// with len 10, k 4 and a two-byte delimiter, positions 4 to 8 are searched.
			const void *hit = memchr(p + k, o->edelim[0], len - k - ed_len + 1);
			if (hit == nullptr)
				break;
			k = static_cast<const char *>(hit) - p;
			if (memcmp(p + k, o->edelim, ed_len) == 0) {
				found = true;
				break;
			}
			k++;
		}
		if (!found) {
			// Only a tail that begins the end delimiter may still end the tag.
			size_t tail = len - i >= ed_len - 1 ? len - (ed_len - 1) : i;
			while (tail < len && memcmp(p + tail, o->edelim, len - tail) != 0)
				tail++;
			// With }} as end delimiter and text ending in one }, this is the position of that
			// byte, so a } opening the next chunk completes the delimiter. When no tail matches it
			// is len.
			return tail;
		}
		EndTag(o, p + o->last_pos, k - o->last_pos);
		// ed_len was read before EndTag, which may have replaced the delimiters; the step must
		// cover the one found.
		i = k + ed_len;
		o->last_pos = 0;
		o->state = ZTL_VEC_PARSE_TEXT;
	}
	return i;
}

// The carried text of an unfinished tag, scanned up to o->scan_pos: a tag whose text
// already exceeds the limit can no longer compile, so the template fails at once
// instead of carrying it on.
void ProbeCarriedTag(ztl_vec_object *o)
{
	// Continues at tag_checked, so a tag spread over many chunks is not read again from its start.
	// It stops at scan_pos, since later bytes may begin the end delimiter.
	for (size_t b = o->tag_checked; b < o->scan_pos && o->tag_kind != kTagUnlimited; b++) {
		const unsigned char c = static_cast<unsigned char>(o->buf[b]);
		const bool blank = IsBlank(c);
		switch (o->tag_kind) {
		case kTagUnknown:
			// NUL counts as blank, so strchr below is not given a 0, which would match its
			// terminator.
			if (blank)
				break;
			if (c == '!' || c == '=') {
				o->tag_kind = kTagUnlimited;
			} else if (strchr("#^/>&", c) != nullptr) {
				o->tag_kind = kTagAfterKind;
			} else {
				o->tag_kind = kTagLimited;
				o->tag_first = b;
				o->tag_last = b + 1;
			}
			break;
		case kTagAfterKind:
			if (blank)
				break;
			o->tag_kind = kTagLimited;
			o->tag_first = b;
			o->tag_last = b + 1;
			break;
		default:
			if (!blank)
				o->tag_last = b + 1;
		}
	}
	o->tag_checked = o->scan_pos;
	if (o->tag_kind == kTagLimited && o->tag_last - o->tag_first > ZTL_VEC_MAX_TAG)
		o->error = 1;
}

void ReleaseCarry(ztl_vec_object *o)
{
	o->buf_len = 0;
	o->last_pos = 0;
	o->scan_pos = 0;
}

}  // namespace

void ztl_vec_len_encode(zsb *vec, size_t len, uint8_t kind)
{
	std::string record;
	tessel::AppendLength(&record, len, kind);
	Append(vec, record);
}

// Takes no buffer length: the caller must know that the whole header is present. The length is
// big-endian, so the bytes 1 and 44 give 1 * 256 + 44 = 300.
size_t ztl_vec_len_decode(const uint8_t *vec, size_t *pos)
{
	ZAS_check_nonzero(vec);
	ZAS_check_nonzero(pos);
	ZAS_assert_text(*pos < SIZE_MAX - 16, "record position in range");
	const uint8_t width = vec[*pos] & ZTL_VEC_WIDTH_MASK;
	(*pos)++;
	const size_t bytes = width == ZTL_VEC_WIDTH_1   ? 1
			     : width == ZTL_VEC_WIDTH_2 ? 2
			     : width == ZTL_VEC_WIDTH_8 ? 8
							: 0;
	uint64_t len = 0;
	for (size_t b = 0; b < bytes; b++)
		len = (len << 8) | vec[*pos + b];
	*pos += bytes;
	return static_cast<size_t>(len);
}

ztl_vec_object *ztl_vec_object_alloc(void)
{
	auto *o = static_cast<ztl_vec_object *>(calloc(1, sizeof(ztl_vec_object)));
	ZAS_assert_text(o != nullptr, "compiler allocated");
	o->magic = ZTL_VEC_OBJECT_MAGIC;
	o->vec = NewProgram();
	o->token.magic = ZTL_VEC_TOKEN_MAGIC;
	ztl_vec_set_delim(o, "{{", 2, "}}", 2);
	return o;
}

void ztl_vec_set_delim(ztl_vec_object *o, const char *sdelim, size_t sdelim_len, const char *edelim,
		       size_t edelim_len)
{
	CHECK_VEC(o);
	ZAS_check_nonzero(sdelim);
	ZAS_check_nonzero(edelim);
	ZAS_check_nonzero(sdelim_len);
	ZAS_check_nonzero(edelim_len);
	// The new text may be part of the carried text: copy before releasing the old.
	char *s = CopyBytes(sdelim, sdelim_len);
	char *e = CopyBytes(edelim, edelim_len);
	free(o->sdelim);
	free(o->edelim);
	o->sdelim = s;
	o->edelim = e;
	o->sdelim_len = sdelim_len;
	o->edelim_len = edelim_len;
}

void ztl_vec_gen_chunk(ztl_vec_object *o, const char *ibuf, size_t ibuf_len)
{
	CHECK_VEC(o);
	if (o->error)
		return;
	// Runs for an empty chunk too, which is how an empty template gets its leading byte and passes
	// ztl_vec_finish.
	if (o->state == ZTL_VEC_PARSE_NONE) {
		o->state = ZTL_VEC_PARSE_TEXT;
		o->token.state = ZTL_VEC_PARSE_TEXT;
		o->token.len = 0;
		const char plain = ZTL_VEC_PLAIN;
		ZSB_bcat(o->vec, &plain, 1);
	}
	if (ibuf_len == 0)
		return;
	ZAS_check_nonzero(ibuf);

	const char *p = ibuf;
	size_t len = ibuf_len, from = 0;
	const bool carried = o->buf_len > 0;
	if (carried) {
		Reserve(o, o->buf_len + ibuf_len);
		memcpy(o->buf + o->buf_len, ibuf, ibuf_len);
		o->buf_len += ibuf_len;
		p = o->buf;
		len = o->buf_len;
		// Inside a tag the bytes before scan_pos are known to start no end delimiter; a cut start
		// delimiter is compared again from its first byte.
		from = o->state == ZTL_VEC_PARSE_INTAG ? o->scan_pos : o->last_pos;
	}
	const size_t resume = Scan(o, p, len, from);
	if (o->error || o->state == ZTL_VEC_PARSE_TEXT) {
		ReleaseCarry(o);
		return;
	}
	// An unfinished tag or start delimiter: keep it from its start.
	const size_t keep = len - o->last_pos;
	if (carried) {
		memmove(o->buf, o->buf + o->last_pos, keep);
	} else if (keep > 0) {
		Reserve(o, keep);
		memcpy(o->buf, p + o->last_pos, keep);
	}
	// keep is 0 when the input ends right after a start delimiter; the next chunk is then scanned
	// in place from 0, still inside the tag.
	o->buf_len = keep;
	if (o->state == ZTL_VEC_PARSE_INTAG) {
		o->scan_pos = resume - o->last_pos;
		o->last_pos = 0;
		ProbeCarriedTag(o);
	} else {
		o->scan_pos = 0;
		o->last_pos = 0;
	}
	if (o->error)
		ReleaseCarry(o);
}

int ztl_vec_finish(ztl_vec_object *o)
{
	CHECK_VEC(o);
	Flush(o);
	// An open tag, a cut start delimiter, an open section or no chunk at all makes the template
	// fail. That shows in ztl_vec_length, not in the return value.
	if (o->state != ZTL_VEC_PARSE_TEXT || o->parent != nullptr)
		o->error = 1;
	auto *layout = static_cast<SectionLayout *>(o->sections);
	if (!o->error && layout != nullptr && !layout->headers.empty()) {
		o->vec = AssembleProgram(o->vec, *layout);
		layout->headers.clear();
	}
	return ZSB_finish(o->vec);
}

ssize_t ztl_vec_length(const ztl_vec_object *o)
{
	CHECK_VEC(o);
	if (o->error)
		return 0;
	const ssize_t len = ZSB_len(o->vec);
	return len < 0 ? 0 : len;
}

const char *ztl_vec_get(const ztl_vec_object *o)
{
	if (ztl_vec_length(o) == 0)
		return nullptr;
	return ZSB_data(o->vec);
}

void ztl_vec_object_free(ztl_vec_object *o)
{
	if (o == nullptr)
		return;
	CHECK_VEC(o);
	ZSB_delete(o->vec);
	while (o->parent != nullptr) {
		ztl_vec_token *section = o->parent;
		o->parent = section->next;
		FreeSection(section);
	}
	delete static_cast<SectionLayout *>(o->sections);
	free(o->sdelim);
	free(o->edelim);
	free(o->buf);
	o->magic = 0;
	free(o);
}
