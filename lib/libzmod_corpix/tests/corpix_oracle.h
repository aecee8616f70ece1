// Python's re as the oracle of a whole-body pass: the body a regsub leaves and the
// capture document (as get_all() prints it) a capture stores, for patterns both engines
// read alike and that never look before the subject.
#pragma once

#include <string>
#include <vector>

#include "corpix_fixture.h"

namespace corpix_test {

// One filter and one body. name is used by captures only, and a max of 0 or below means no limit.
struct OracleCase {
	bool capture;
	std::string pattern, tpl, name, mode;
	long max;
	std::string body;
};

struct OracleAnswer {
	std::string body, doc;
};

// The script repeats the module's rules with re: it searches on from the end of the last match and
// stops at the limit, without "g", after an empty match or for a caret pattern. A capture name
// holding a group reference gives one pair per match, otherwise the values of a global capture
// form one array. Text from groups is always escaped for a capture, while the name is escaped
// first and then expanded, which is why its references have two backslashes there.
inline const char *OracleScript()
{
	return R"PY(
import re, sys
def esc(b):
    o = bytearray()
    short = {34: b'\\"', 92: b'\\\\', 8: b'\\b', 9: b'\\t', 10: b'\\n', 12: b'\\f', 13: b'\\r'}
    for c in b:
        if c in short: o += short[c]
        elif c < 32: o += b'\\u00%02x' % c
        else: o.append(c)
    return bytes(o)
def grp(m, g):
    if g > m.re.groups: return b''
    t = m.group(g)
    return t if t is not None else b''
def expand(t, m, escape, is_json):
    o = b''; i = 0; n = len(t)
    while i < n:
        if not is_json and t[i] == 92 and i + 1 < n and 49 <= t[i+1] <= 57:
            g = grp(m, t[i+1] - 48); o += esc(g) if escape else g; i += 2
        elif is_json and t[i] == 92 and i + 2 < n and t[i+1] == 92 and 49 <= t[i+2] <= 57:
            g = grp(m, t[i+2] - 48); o += esc(g) if escape else g; i += 3
        else:
            c = t[i:i+1]; o += esc(c) if escape and not is_json else c; i += 1
    return o
for line in sys.stdin:
    kind, p, t, name, mode, mx, body = line.rstrip('\n').split('\t')
    p, t, name, body = [bytes.fromhex(x) for x in (p, t, name, body)]
    mx = int(mx); g = 'g' in mode
    rx = re.compile(p)
    en = esc(name); name_br = re.search(rb'\\\\[1-9]', en) is not None
    pos = 0; out = b''; hits = 0; pairs = []; arr = []
    while True:
        # The module never matches an empty rest of the body (a '$' pattern aside).
        if pos >= len(body) and not p.startswith(b'$'): break
        m = rx.search(body, pos)
        if not m: break
        hits += 1
        if kind == 'r':
            out += body[pos:m.start()] + expand(t, m, False, False)
        else:
            v = b'"' + expand(t, m, True, False) + b'"'
            if not g or name_br: pairs.append(b'"' + expand(en, m, True, True) + b'":' + v)
            else: arr.append(v)
        pos = m.end()
        if (mx > 0 and hits >= mx) or not g or m.start() == m.end() or p.startswith(b'^'):
            break
    if kind == 'r': out += body[pos:]
    else: out = body
    if arr: pairs.append(b'"' + en + b'":[' + b','.join(arr) + b']')
    doc = b'{' + b','.join(pairs) + b'}' if pairs else b'{}'
    print(out.hex() + '\t' + doc.hex())
)PY";
}

// One Python run answers every case (its start is the slow part).
inline std::vector<OracleAnswer> Oracle(const std::vector<OracleCase> &cases)
{
	// Builds one line per case with tabs between the fields. Free text goes in as hex, so tabs,
	// newlines or other bytes in a pattern or body cannot break the format; mode is sent as it is
	// and must hold neither.
	std::string input;
	for (const auto &c : cases)
		input += std::string(c.capture ? "c" : "r") + "\t" + Hex(c.pattern) + "\t" +
			 Hex(c.tpl) + "\t" + Hex(c.name) + "\t" + c.mode + "\t" +
			 std::to_string(c.max) + "\t" + Hex(c.body) + "\n";
	// This must be a writable array, since mkstemp() puts the real name in place of the X's.
	char path[] = "/tmp/corpix_oracle_XXXXXX";
	const int fd = mkstemp(path);
	EXPECT_GE(fd, 0);
	const std::string script = OracleScript();
	EXPECT_EQ(write(fd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
	// Closed before Python starts; the file itself must stay until the run is over and is removed
	// after it.
	close(fd);
	int status = 0;
	const std::string text = Shell(std::string("python3 ") + path, input, &status);
	unlink(path);
	EXPECT_EQ(status, 0);
	std::vector<OracleAnswer> out;
	size_t at = 0;
	while (at < text.size()) {
		const size_t nl = text.find('\n', at);
		const std::string line = text.substr(at, nl - at);
		// If the last line has no newline, find() gives npos; substr() has then taken the rest,
		// and setting at to the end stops the loop.
		at = nl == std::string::npos ? text.size() : nl + 1;
		const size_t tab = line.find('\t');
		out.push_back({Unhex(line.substr(0, tab)), Unhex(line.substr(tab + 1))});
	}
	// Answers are matched to cases by position alone, so a missing or extra line would pair them
	// wrongly.
	EXPECT_EQ(out.size(), cases.size());
	return out;
}

// Builds the module's filter from the same case the oracle gets, so both sides work from the same
// pattern, template, mode and limit.
inline Filter AsFilter(const OracleCase &c)
{
	return c.capture ? Capture(c.name, c.pattern, c.tpl, c.mode, c.max)
			 : Regsub(c.pattern, c.tpl, c.mode, c.max);
}

}  // namespace corpix_test
