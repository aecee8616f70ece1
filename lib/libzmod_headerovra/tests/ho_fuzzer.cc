// Heads from outside, with odd lines (no colon, blanks, control bytes, lines at the
// length limit), through init, a run of edits and write. Every line the module adds must
// be free of CR, LF and NUL; every other line must be one the head held.
//
// Input: lines split at '\n'. A line starting with '!' is an edit
// "!<op><a>\x01<b>\x01<c>\x01<d>\x01<e>" (missing arguments are empty): header edits,
// queries, the attribute tokenizer and editor (random values, delimiters and names) and
// JSON import of arbitrary text; any other line is a header line as received. The first
// byte chooses the limit.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "zmod_headerovra_if.h"
#include "zt_host.h"

namespace {

using zt::host::Module;
using zt::host::Program;
using zt::host::Task;

const Module &Ho()
{
	return Module::LoadOnce(ZT_MODULE_HEADEROVRA, "headerovra");
}

// Yields one piece more than there are separators: "a\n" split at '\n' gives "a" and "", and an
// empty string gives one empty piece, so the result is never empty.
std::vector<std::string> SplitAt(const std::string &s, char at)
{
	std::vector<std::string> out;
	size_t from = 0;
	for (;;) {
		size_t to = s.find(at, from);
		out.push_back(
		    s.substr(from, to == std::string::npos ? std::string::npos : to - from));
		if (to == std::string::npos)
			return out;
		from = to + 1;
	}
}

// Expects at least two bytes, '!' and the operation; the caller queues only such lines. With
// exactly two, substr(2) is the empty string and all five arguments come out empty.
void Edit(Task &task, Program &program, struct zmod_priv *slot, const std::string &edit)
{
	const Module &m = Ho();
	ZRT_CTX ctx = task.ctx();
	std::vector<std::string> args = SplitAt(edit.substr(2), '\x01');
	// Pads missing arguments with empty strings and drops extra ones, so args[0] to args[4] exist.
	// The pointers below lead into these strings and must not outlive args. A NUL inside an
	// argument ends the C string early, while the size() tests still count the bytes after it.
	args.resize(5);
	const char *a = args[0].c_str();
	const char *b = args[1].c_str();
	const char *c = args[2].c_str();
	const char *d = args[3].c_str();
	const char *e = args[4].c_str();
	static const char *const hows[] = {"FIRST", "UPDATE", "ALL"};
	// Argument lengths double as selectors: a fifth argument of 0, 1 or 2 bytes gives FIRST,
	// UPDATE or ALL, and an odd-length second one gives CASELESS.
	ZCL_ENUM how = m.Enum(hows[args[4].size() % 3]);
	ZCL_ENUM match = m.Enum(args[1].size() % 2 ? "CASELESS" : "EXACT");
	// The low two bits of the operation pick one of four call slots, so different edits share one:
	// 'n' (0x6e), 'f' (0x66) and 'v' (0x76) all land on slot 2 and meet whatever an earlier one
	// cached there.
	struct zmod_priv *site = program.CallSlot(edit[1] & 3);
	switch (edit[1]) {
	case 'a': m.Fn<td_headerovra_add>("add")(ctx, slot, a, b, 1); break;
	case 's': m.Fn<td_headerovra_set>("set")(ctx, slot, a, b, 0); break;
	case 'p': m.Fn<td_headerovra_append>("append")(ctx, slot, a, b, ", ", 1, 1); break;
	case 'c': {
		// This c hides the string c of the outer scope; only a and b feed the call.
		struct zmod_collapse_arg c = {};
		c.priv_task = slot;
		c.name = a;
		c.delim = b;
		c.keep = 1;
		(void)m.Fn<td_headerovra_collapse>("collapse")(ctx, &c);
		break;
	}
	case 'C':
		(void)m.Fn<td_headerovra_collapse_regex>("collapse_regex")(ctx, slot, site, a, b,
									   ",", 1);
		break;
	case 'l': m.Fn<td_headerovra_split>("split")(ctx, slot, a, b); break;
	case 'r': m.Fn<td_headerovra_rename>("rename")(ctx, slot, a, b, 1); break;
	case 'n':
		m.Fn<td_headerovra_regsub_name>("regsub_name")(ctx, slot, site, a, b, 1, 1);
		break;
	case 'f': m.Fn<td_headerovra_prefix>("prefix")(ctx, slot, site, a, b, 1); break;
	case 'x': m.Fn<td_headerovra_suffix>("suffix")(ctx, slot, site, a, b, 0); break;
	case 'v':
		// The name pattern "." takes in every header, leaving a and b for the value pattern and
		// its replacement.
		m.Fn<td_headerovra_regsub_value>("regsub_value")(ctx, slot, site, ".", a, b, 1);
		break;
	case 'S':
		m.Fn<td_headerovra_attr_set>("attr_set")(ctx, slot, a, b, c, d, e, how, match);
		break;
	case 'D':
		m.Fn<td_headerovra_attr_delete>("attr_delete")(ctx, slot, a, b, c, args[3].empty(),
							       d, match);
		break;
	case 'G':
		(void)m.Fn<td_headerovra_attr_get>("attr_get")(ctx, slot, a, b, c, d, nullptr,
							       match);
		break;
	case 'E':
		(void)m.Fn<td_headerovra_attr_exists>("attr_exists")(ctx, slot, a, b, c, d, match);
		break;
	case 'N': (void)m.Fn<td_headerovra_attr_count>("attr_count")(ctx, slot, a, b, c); break;
	case 'j':
		// The length of b drives the first and third flags: 1 sets only the first, 2 only the
		// third, and 5 sets both.
		m.Fn<td_headerovra_from_json>("from_json")(
		    ctx, slot, a, args[1].size() % 2, args[2].empty(), args[1].size() % 3 == 2);
		break;
	case 'J':
		(void)m.Fn<td_headerovra_as_json>("as_json")(
		    ctx, slot, m.Enum(args[0].size() % 2 ? "ARRAY" : "LAST"));
		break;
	case 'L':
		(void)m.Fn<td_headerovra_as_list>("as_list")(ctx, slot, m.Enum("BOTH"), a, b,
							     args[2].empty(), m.Enum("LOWER"));
		break;
	case 'k': m.Fn<td_headerovra_keep>("keep")(ctx, slot, a); break;
	case 'd': m.Fn<td_headerovra_delete>("delete")(ctx, slot, a, args[1].empty()); break;
	case 'R': m.Fn<td_headerovra_delete_regex>("delete_regex")(ctx, slot, site, a, 0); break;
	case 'O': (void)m.Fn<td_headerovra_count_regex>("count_regex")(ctx, slot, site, a); break;
	case 'g': {
		struct zmod_get_arg g = {};
		// An empty second argument means "no value pattern given" here, not an empty pattern.
		g.valid_value_re = !args[1].empty();
		g.priv_task = slot;
		g.priv_call = site;
		g.name = a;
		g.value_re = b;
		(void)m.Fn<td_headerovra_get>("get")(ctx, &g);
		break;
	}
	// A new init in mid-run drops unwritten edits; after a 'w' that dropped the list, it is what
	// gives later edits a list again.
	case 'i': m.Fn<td_headerovra_init_req>("init_req")(ctx, slot); break;
	case 'w': m.Fn<td_headerovra_write>("write")(ctx, slot); break;
	default: break;
	}
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	const unsigned limit = data[0] % 2 ? 24u : 8192u;
	const std::string input(reinterpret_cast<const char *>(data) + 1, size - 1);
	zt::host::ScopedParams params([&](struct params *p) { p->http_req_hdr_len = limit; });
	Program program;
	{
		Task task(ZCL_MET_RECV, Task::kDefaultWorkspace, &program);
		// A set, so the bound of 40 below counts distinct lines; repeats still reach the request
		// until 40 distinct ones are held.
		std::set<std::string> received;
		// Edits are held back so that init_req sees the whole head, wherever the edits stood in
		// the input.
		std::vector<std::string> edits;
		for (const std::string &line : SplitAt(input, '\n')) {
			if (line.size() >= 2 && line[0] == '!') {
				edits.push_back(line);
			} else if (received.size() < 40) {
				task.req().AddRaw(line);
				received.insert(line);
			}
		}
		struct zmod_priv *slot = task.Slot(&Ho());
		Ho().Fn<td_headerovra_init_req>("init_req")(task.ctx(), slot);
		for (const std::string &e : edits)
			Edit(task, program, slot, e);
		Ho().Fn<td_headerovra_write>("write")(task.ctx(), slot);
		for (const std::string &line : task.req().Lines()) {
			// Received lines may themselves carry CR or NUL, since the input is split at '\n'
			// only, so they are exempt from the check.
			if (received.count(line) != 0)
				continue;
			// The explicit length 3 is needed: without it the string would end before the NUL and
			// NUL would not be looked for.
			if (line.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
				fprintf(stderr,
					"headerovra_fuzzer: a line with CR, LF or NUL added\n");
				// The abort is what makes the fuzzer report the input as a crash.
				abort();
			}
		}
	}
	return 0;
}
