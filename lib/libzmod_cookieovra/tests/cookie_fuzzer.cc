// Cookie headers from outside and edit sequences through the module's function table in
// a test-host task. An input whose first byte is even is a header: its pairs match a
// plain splitter, serialising and parsing the text again gives the same pairs, and
// de-duplication keeps what a set-based model keeps. An odd first byte starts a list of
// edits, each checked against a model of both queues. A first byte of 0xFE makes the
// rest Set-Cookie fields (one a line): their pairs match a plain splitter and what
// setcookie_write makes of them parses back to the same pairs. 0xFF makes the first line
// a Cookie header and the others Set-Cookie fields: as_json of them is always JSON.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "setcookie_fixture.h"
#include "zjson/ztl_json.h"

namespace {

using cookie_test::Cookies;
using cookie_test::Response;
using Pairs = std::vector<std::string>;

// Aborting makes the fuzzer keep the input as a crash, and unlike assert the check stays in builds
// with NDEBUG. The do/while wrapper makes the macro one statement, so it can stand under an
// unbraced if, as in FuzzHeader.
#define Check(e)                                                                                   \
	do {                                                                                       \
		if (!(e)) {                                                                        \
			fprintf(stderr, "cookie_fuzzer: check failed at line %d: %s\n", __LINE__,  \
				#e);                                                               \
			abort();                                                                   \
		}                                                                                  \
	} while (0)

// The reference splitter: it cuts at each ';', skips bytes 0x01 to 0x20 in front of a name and
// keeps a piece only when a '=' follows at least one name byte. " a=1;b; =c" gives just "a=1".
// Blanks after the name or value stay in the pair.
Pairs Split(const std::string &header)
{
	Pairs out;
	size_t start = 0;
	while (start < header.size()) {
		size_t end = header.find(';', start);
		if (end == std::string::npos)
			end = header.size();
		size_t name = start;
		// Bytes from 0x80 up begin a name whether char is signed or not: they are either negative,
		// so below 0x01, or above 0x20.
		while (name < end && header[name] >= 0x01 && header[name] <= 0x20)
			name++;
		// The search runs to the end of the header, so it can find the '=' of a later piece. In
		// "b;c=1" the piece "b" ends at 1 and the '=' is at 3; eq < end rejects it.
		const size_t eq = header.find('=', name);
		if (eq != std::string::npos && eq > name && eq < end)
			out.push_back(header.substr(name, end - name));
		start = end + 1;
	}
	return out;
}

std::string Join(const Pairs &pairs)
{
	std::string out;
	for (const auto &p : pairs)
		out += (out.empty() ? "" : "; ") + p;
	return out;
}

std::string NameOf(const std::string &pair)
{
	return pair.substr(0, pair.find('='));
}

void FuzzHeader(const uint8_t *data, size_t size)
{
	std::string header;
	// Byte 0 has already chosen the mode. A NUL would cut the text short at the c_str() below, and
	// CR or LF would end the header line.
	for (size_t i = 1; i < size; i++)
		if (data[i] != '\0' && data[i] != '\r' && data[i] != '\n')
			header.push_back(static_cast<char>(data[i]));
	const Pairs want = Split(header);
	{
		Cookies c;
		c.Header(header);
		Check(c.Count() == static_cast<long>(want.size()));
		Check(c.Current() == want);
		const std::string text = c.AsString();
		Check(text == Join(want));
		bool control = false;
		// Predicts when parse must refuse the text: a control byte other than tab, or DEL. The
		// cast keeps bytes from 0x80 up from counting as negative and so as below 0x20.
		for (const char ch : text)
			control |=
			    (static_cast<unsigned char>(ch) < 0x20 && ch != '\t') || ch == 0x7F;
		c.Parse(text.c_str());
		Check(c.task().failed() == control);
		if (!control)
			Check(c.Current() == want);
	}
	// A fresh list is needed, because the parse above may have failed the first task and has
	// worked on its list.
	Cookies c;
	c.Header(header);
	// Bit 0 is clear for a header input, so bit 1 is the lowest free one: 0x02 keeps the last of
	// each name, 0x04 the first.
	const bool keep_last = (data[0] & 2) != 0;
	c.RemoveAllDuplicates(keep_last);
	std::vector<bool> survives(want.size());
	std::set<std::string> seen;
	for (size_t k = 0; k < want.size(); k++) {
		// The walk starts at the end that wins, so the first sight of a name is its survivor. With
		// keep_last, "a=1; b=2; a=3" visits 2, 1, 0 and marks only a=1 as a duplicate.
		const size_t i = keep_last ? want.size() - 1 - k : k;
		survives[i] = seen.insert(NameOf(want[i])).second;
	}
	Pairs kept, gone;
	// Both lists are filled in header order whatever the direction of the walk, so the deleted
	// queue is expected in header order too.
	for (size_t i = 0; i < want.size(); i++)
		(survives[i] ? kept : gone).push_back(want[i]);
	Check(c.Current() == kept);
	Check(c.Deleted() == gone);
	Check(!c.task().failed());
}

// ---- edits against a model ----

struct Pair {
	std::string name, value;
	// Set by add or keep. It protects the pair from a delete without the force flag and from being
	// dropped in keep mode.
	bool keep;
	std::string Text() const { return name + "=" + value; }
};

struct Model {
	std::vector<Pair> cookies, deleted;
	// Stays on until reset, even when the kept name matched no pair; pairs without the mark then
	// no longer count.
	bool keep_mode = false;

	// Moves one pair to the end of the deleted queue. Index i then names the following pair, so
	// loops that call this must not advance after it.
	void Delete(size_t i)
	{
		deleted.push_back(cookies[i]);
		cookies.erase(cookies.begin() + static_cast<long>(i));
	}
	Pairs Texts(const std::vector<Pair> &q) const
	{
		Pairs out;
		for (const auto &p : q)
			out.push_back(p.Text());
		return out;
	}
};

const char *const kNames[] = {"a", "b", "ab", "ba"};
const char *const kValues[] = {"", "1", "a1", "bab"};
// Entry i matches exactly kNames[i], which lets the model compare names instead of running
// expressions.
const char *const kSelectors[] = {"^a$", "^b$", "^ab$", "^ba$"};
// Plain characters without special meaning in an expression, so Substitute can search for them
// literally.
const char *const kPatterns[] = {"a", "b", "1"};
const char *const kReplaces[] = {"", "z", "ab"};

// Searching goes on behind each hit in the original text, so inserted text is never matched again:
// "aa" with "a" to "ab" gives "abab". The searched text must not be empty, or replacing all would
// never end.
std::string Substitute(const std::string &text, const std::string &from, const std::string &to,
		       bool all)
{
	std::string out;
	size_t at = 0;
	for (;;) {
		const size_t hit = text.find(from, at);
		if (hit == std::string::npos)
			break;
		out += text.substr(at, hit - at) + to;
		at = hit + from.size();
		if (!all)
			break;
	}
	return out + text.substr(at);
}

void FuzzEdits(const uint8_t *data, size_t size)
{
	Cookies c;
	c.Header("a=1; b=2; a=3");
	Model m;
	m.cookies = {{"a", "1", false}, {"b", "2", false}, {"a", "3", false}};
	// Each edit takes two bytes, and a single byte left over is ignored. Bits of the second byte
	// serve several purposes, depending on the operation.
	for (size_t i = 1; i + 1 < size; i += 2) {
		const unsigned op = data[i] % 12, arg = data[i + 1];
		const std::string name = kNames[arg % 4];
		const bool flag = (arg & 4) != 0, flag2 = (arg & 8) != 0;
		switch (op) {
		case 0: {
			const char *value = kValues[(arg >> 4) % 4];
			c.Add(kNames[arg % 4], value, flag, flag2);
			if (flag2) {
				// Overriding removes kept pairs of that name as well, before the new pair goes to
				// the front.
				for (size_t k = 0; k < m.cookies.size();)
					if (m.cookies[k].name == name)
						m.Delete(k);
					else
						k++;
			}
			m.cookies.insert(m.cookies.begin(), Pair{name, value, flag});
			break;
		}
		case 1:
			c.Delete(kNames[arg % 4], flag);
			for (size_t k = 0; k < m.cookies.size();)
				if (m.cookies[k].name == name && (flag || !m.cookies[k].keep))
					m.Delete(k);
				else
					k++;
			break;
		case 2:
			c.Keep(kNames[arg % 4]);
			m.keep_mode = true;
			for (auto &p : m.cookies)
				p.keep = p.keep || p.name == name;
			break;
		case 3:
			c.RemoveDeleted(kNames[arg % 4]);
			for (size_t k = 0; k < m.deleted.size();)
				if (m.deleted[k].name == name)
					m.deleted.erase(m.deleted.begin() + static_cast<long>(k));
				else
					k++;
			break;
		case 4: {
			c.RemoveDuplicate(kNames[arg % 4], flag);
			size_t hit = m.cookies.size();
			// With the flag, hit stays at the first match; without it, it moves on to the last.
			// From a=1, b=2, a=3 that deletes a=1 or a=3. A name that occurs only once loses its
			// single pair.
			for (size_t k = 0; k < m.cookies.size(); k++)
				if (m.cookies[k].name == name && (hit == m.cookies.size() || !flag))
					hit = k;
			if (hit < m.cookies.size())
				m.Delete(hit);
			break;
		}
		case 5: {
			c.RemoveAllDuplicates(flag);
			std::set<std::string> seen;
			std::vector<bool> dup(m.cookies.size());
			for (size_t k = 0; k < m.cookies.size(); k++) {
				const size_t j = flag ? m.cookies.size() - 1 - k : k;
				dup[j] = !seen.insert(m.cookies[j].name).second;
			}
			std::vector<Pair> kept;
			for (size_t k = 0; k < m.cookies.size(); k++)
				(dup[k] ? m.deleted : kept).push_back(m.cookies[k]);
			m.cookies = kept;
			break;
		}
		case 6: {
			std::string want;
			std::vector<Pair> kept;
			// as_string changes the list: in keep mode it moves unmarked pairs to the deleted
			// queue. Count, modelled below, only passes over them.
			for (const auto &p : m.cookies) {
				if (m.keep_mode && !p.keep) {
					m.deleted.push_back(p);
					continue;
				}
				kept.push_back(p);
				want += (want.empty() ? "" : "; ") + p.Text();
			}
			m.cookies = kept;
			Check(c.AsString() == want);
			break;
		}
		case 7: {
			long n = 0;
			for (const auto &p : m.cookies)
				n += !m.keep_mode || p.keep;
			Check(c.Count() == n);
			break;
		}
		case 8: {
			std::string want = "<none>";
			for (const auto &p : m.cookies)
				if (p.name == name && (want == "<none>" || flag))
					want = p.value;
			Check(c.Get(kNames[arg % 4], "<none>", flag) == want);
			break;
		}
		case 9:
		case 10: {
			// One call site per combination of expressions, so each site always
			// sees the expressions it compiled first.
			const unsigned sel = arg % 4, pat = (arg >> 2) % 3, rep = (arg >> 4) % 3;
			const bool on_name = op == 9, all = (arg & 0x80) != 0;
			// Sites run from 1 to 72: the largest is (3 * 9 + 2 * 3 + 2) * 2 + 1 + 1. The repeat
			// choice is left out since it changes no expression.
			const int site =
			    1 + static_cast<int>(sel * 9 + pat * 3 + rep) * 2 + on_name;
			c.Regsub(site, kSelectors[sel], on_name, kPatterns[pat], kReplaces[rep],
				 all);
			for (size_t k = 0; k < m.cookies.size();) {
				Pair &p = m.cookies[k];
				if (p.name != kNames[sel]) {
					k++;
					continue;
				}
				std::string &text = on_name ? p.name : p.value;
				text = Substitute(text, kPatterns[pat], kReplaces[rep], all);
				// Substituting "a" by nothing in the name "a" leaves no name; the pair is deleted
				// in its changed form, as "=1".
				if (on_name && p.name.empty())
					m.Delete(k);
				else
					k++;
			}
			break;
		}
		default:
			c.Reset();
			// The header is read again by the next function.
			Check(c.Count() == 3);
			// Reset also forgets keep mode, the marks and the deleted queue, so the model starts
			// from nothing.
			m = Model{};
			m.cookies = {{"a", "1", false}, {"b", "2", false}, {"a", "3", false}};
			break;
		}
		Check(!c.task().failed());
		if (getenv("COOKIE_FUZZ_DEBUG") != nullptr) {
			fprintf(stderr, "op %u arg %u:", op, arg);
			for (const auto &p : c.Current())
				fprintf(stderr, " [%s]", p.c_str());
			fprintf(stderr, " model:");
			for (const auto &p : m.Texts(m.cookies))
				fprintf(stderr, " [%s]", p.c_str());
			fprintf(stderr, "\n");
		}
		Check(c.Current() == m.Texts(m.cookies));
		Check(c.Deleted() == m.Texts(m.deleted));
	}
}

// ---- Set-Cookie fields and the JSON view ----

// The lines of the input after its first byte, without NUL and CR; at most `max`.
std::vector<std::string> Lines(const uint8_t *data, size_t size, size_t max)
{
	// Starting with one empty line means that lines[0] exists even for an input of one byte, which
	// FuzzJson relies on.
	std::vector<std::string> out(1);
	for (size_t i = 1; i < size; i++) {
		if (data[i] == '\n') {
			// Whatever follows the last allowed line is dropped, not joined to it.
			if (out.size() == max)
				break;
			out.emplace_back();
		} else if (data[i] != '\0' && data[i] != '\r') {
			out.back().push_back(static_cast<char>(data[i]));
		}
	}
	return out;
}

// "name=value|extra" as the module splits one field's text after "Set-Cookie:"; empty
// when the field is skipped.
std::string SplitField(const std::string &text)
{
	// Only blanks and tabs are skipped here, but every byte from 0x01 to 0x20 after the ';' below.
	size_t start = text.find_first_not_of(" \t");
	if (start == std::string::npos)
		return "";
	const std::string field = text.substr(start);
	const size_t eq = field.find('=');
	if (eq == 0)
		return "";
	const std::string name = field.substr(0, eq);
	const std::string rest = eq == std::string::npos ? "" : field.substr(eq + 1);
	// The ';' is looked for only behind the first '=', so "a; Path=/" has the name "a; Path" and
	// the value "/".
	const size_t semi = rest.find(';');
	std::string extra;
	if (semi != std::string::npos) {
		size_t e = semi + 1;
		while (e < rest.size() && rest[e] >= 0x01 && rest[e] <= 0x20)
			e++;
		extra = rest.substr(e);
	}
	return name + "=" + rest.substr(0, semi) + "|" + extra;
}

void FuzzSetCookie(const uint8_t *data, size_t size)
{
	const std::vector<std::string> fields = Lines(data, size, 20);
	Pairs want;
	for (const auto &f : fields) {
		const std::string pair = SplitField(f);
		if (!pair.empty())
			want.push_back(pair);
	}
	Response r;
	for (const auto &f : fields)
		r.Field("Set-Cookie:" + f);
	// The count must come before Pairs(), which only looks at the list and would find none until a
	// module function has read the fields.
	Check(r.SCount() == static_cast<long>(want.size()));
	Check(r.Pairs() == want);
	r.SWrite();
	Check(!r.task().failed());
	const std::vector<std::string> written = r.SetCookieLines();
	Check(written.size() == want.size());
	// Writing empties the first list, so the written lines are read back in a new task.
	Response again;
	for (const auto &line : written)
		again.Field(line);
	Check(again.SCount() == static_cast<long>(want.size()));
	Check(again.Pairs() == want);
}

void FuzzJson(const uint8_t *data, size_t size)
{
	const std::vector<std::string> lines = Lines(data, size, 20);
	Response r;
	r.Header(lines[0]);
	for (size_t i = 1; i < lines.size(); i++)
		r.Field("Set-Cookie: " + lines[i]);
	// This bit belongs to the first byte of the Cookie text, so no input byte is spent on the
	// choice.
	const char *print = (size > 1 && (data[1] & 1) != 0) ? "COOKIE" : "BOTH";
	const std::string json = r.Json(lines.size() > 2 ? lines[1].c_str() : nullptr, print);
	Check(!r.task().failed());
	ztl_json_object *object = ztl_json_object_alloc();
	ztl_json_parse_chunk(object, json.data(), json.size());
	ztl_json_finish(object);
	// Check prints only its expression, so the offending text has to be shown before the abort.
	if (ztl_json_state(object) != ZTL_JSON_OBJECT_DONE)
		fprintf(stderr, "cookie_fuzzer: not JSON: %s\n", json.c_str());
	Check(ztl_json_state(object) == ZTL_JSON_OBJECT_DONE);
	ztl_json_object_free(object);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	// 0xFE is even and 0xFF odd, so both must be tested before the parity decides.
	if (data[0] == 0xFE)
		FuzzSetCookie(data, size);
	else if (data[0] == 0xFF)
		FuzzJson(data, size);
	else if (data[0] % 2 == 0)
		FuzzHeader(data, size);
	else
		FuzzEdits(data, size);
	return 0;
}
