// The format module through its function table: formats built in steps and in one call,
// one task across subroutines, and inline templates.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zmod_format_if.h"
#include "zt_host.h"
#include "cpu_time.h"

namespace {

using zt::host::Module;
using zt::host::Program;
using zt::host::Task;

// One add: its kind ('s', 'i', 'f', 'c'), value, width and precision.
struct Add {
	// Do switches on this to choose the argument struct and table entry. A value other than 's',
	// 'i' or 'f' falls to its default case and is added as a char.
	char kind;
	// Read for 's' only. Null is a legal value here and stands for a null string parameter, not
	// for a missing one.
	const char *s;
	// Shared by 'i' and 'c'. A char travels as a long, so C(321) can hand the module a value wider
	// than a byte.
	long i;
	double f;
	// Empty means the argument is not given at all, which the module tells apart from a given 0:
	// "%*d" with an empty width must fail with "Expected width".
	std::optional<long> width, precision;
	bool show_null;
};

Add S(const char *v, std::optional<long> w = {}, std::optional<long> p = {}, bool show_null = true)
{
	return {'s', v, 0, 0, w, p, show_null};
}
Add I(long v, std::optional<long> w = {}, std::optional<long> p = {})
{
	return {'i', nullptr, v, 0, w, p, true};
}
Add F(double v, std::optional<long> w = {}, std::optional<long> p = {})
{
	return {'f', nullptr, 0, v, w, p, true};
}
Add C(long v, std::optional<long> w = {}, std::optional<long> p = {})
{
	return {'c', nullptr, v, 0, w, p, true};
}

// Loads the module afresh for each test and wraps its table entries so that a call's outcome is
// one string to compare. A wrapper notes the task's failure count, makes the call and compares the
// counts, so a task that has already failed can go on being used. Run builds a whole format in a
// task of its own; the tests that need several calls on one slot use Set, Do and Get directly.
class Format : public ::testing::Test {
protected:
	void SetUp() override
	{
		std::string error;
		mod_ = Module::Load(ZT_MODULE_FORMAT, "format", &error);
		// A fatal assertion in SetUp makes gtest skip the test body, so no test dereferences a
		// null mod_.
		ASSERT_NE(mod_, nullptr) << error;
	}

	// Each call below returns "" when it succeeded, else "!" and the task's failure.
	std::string Failure(Task &task, size_t before)
	{
		// The caller must take the count right before its call, since a failure counted earlier
		// would go unseen and a later one would be blamed on this call. If one call records
		// several failures, the last is returned.
		return task.failures().size() > before ? "!" + task.failures().back() : "";
	}

	std::string Set(Task &task, struct zmod_priv *slot, const char *fmt)
	{
		const size_t before = task.failures().size();
		mod_->Fn<td_format_set>("set")(task.ctx(), slot, fmt);
		return Failure(task, before);
	}

	// A template because the argument structs share these field names but are separate types. It
	// leaves the value to the caller, whose struct must be zeroed first.
	template <class Arg>
	void Fill(Arg *x, struct zmod_priv *slot, const Add &a)
	{
		x->task = slot;
		// The flag carries whether a width was given; the 0 that value_or puts in the next field
		// for an empty one is only filler.
		x->valid_width = a.width.has_value();
		x->width = a.width.value_or(0);
		x->valid_precision = a.precision.has_value();
		x->precision = a.precision.value_or(0);
	}

	std::string Do(Task &task, struct zmod_priv *slot, const Add &a)
	{
		const size_t before = task.failures().size();
		switch (a.kind) {
		case 's': {
			struct zmod_add_string_arg x = {};
			Fill(&x, slot, a);
			x.value = a.s;
			x.show_null = a.show_null;
			mod_->Fn<td_format_add_string>("add_string")(task.ctx(), &x);
			break;
		}
		case 'i': {
			struct zmod_add_int_arg x = {};
			Fill(&x, slot, a);
			x.value = a.i;
			mod_->Fn<td_format_add_int>("add_int")(task.ctx(), &x);
			break;
		}
		case 'f': {
			struct zmod_add_float_arg x = {};
			Fill(&x, slot, a);
			x.value = a.f;
			mod_->Fn<td_format_add_float>("add_float")(task.ctx(), &x);
			break;
		}
		default: {
			struct zmod_add_char_arg x = {};
			Fill(&x, slot, a);
			// The long is passed on whole so that the module does the narrowing: 321 is 256 + 65,
			// and the steps table expects "A".
			x.value = a.i;
			mod_->Fn<td_format_add_char>("add_char")(task.ctx(), &x);
		}
		}
		return Failure(task, before);
	}

	// get's text, or "!" and the failure.
	std::string Get(Task &task, struct zmod_priv *slot)
	{
		const size_t before = task.failures().size();
		const char *text = mod_->Fn<td_format_get>("get")(task.ctx(), slot);
		const std::string failure = Failure(task, before);
		if (!failure.empty()) {
			// A failure must come with a null result; text returned beside a failure would be a
			// fault of its own.
			EXPECT_EQ(text, nullptr);
			return failure;
		}
		// A null without a failure becomes "(NULL)" in capitals, which keeps it apart from
		// "(null)", the text a null string parameter renders as.
		return text != nullptr ? text : "(NULL)";
	}

	// set, the adds and get in one task: the text, or the first failure.
	std::string Run(const char *fmt, const std::vector<Add> &adds,
			unsigned ws = Task::kDefaultWorkspace)
	{
		Task task(ZCL_MET_RECV, ws);
		int key;
		// Only the address of key matters: it names the slot, and the int itself is never given a
		// value.
		struct zmod_priv *slot = task.Slot(&key);
		std::string r = Set(task, slot, fmt);
		// Once a step has failed, the remaining adds and get are skipped, so an expected "!..."
		// names the first step that went wrong. The result is a std::string, so nothing returned
		// points into the task that ends here.
		for (const Add &a : adds)
			if (r.empty())
				r = Do(task, slot, a);
		return r.empty() ? Get(task, slot) : r;
	}

	// Each pair is a parameter number from 1 to 30 and its value. The numbers may have gaps, which
	// is how the tests leave out parameters in the middle.
	std::string Quick(const char *fmt, const std::vector<std::pair<int, const char *>> &values,
			  bool show_null = true)
	{
		Task task(ZCL_MET_RECV);
		int key;
		struct zmod_quick_arg x = {};
		x.task = task.Slot(&key);
		x.fmt = fmt;
		x.show_null = show_null;
		// Addresses of the numbered fields, so that parameter n is reached as entry n - 1 instead
		// of through thirty cases. The order must match valid below.
		const char **value[] = {&x.value1,  &x.value2,  &x.value3,  &x.value4,  &x.value5,
					&x.value6,  &x.value7,  &x.value8,  &x.value9,  &x.value10,
					&x.value11, &x.value12, &x.value13, &x.value14, &x.value15,
					&x.value16, &x.value17, &x.value18, &x.value19, &x.value20,
					&x.value21, &x.value22, &x.value23, &x.value24, &x.value25,
					&x.value26, &x.value27, &x.value28, &x.value29, &x.value30};
		// The first entry is null because value1 is set without a flag of its own; the loop below
		// tests for that.
		char *valid[] = {
		    nullptr,          &x.valid_value2,  &x.valid_value3,  &x.valid_value4,
		    &x.valid_value5,  &x.valid_value6,  &x.valid_value7,  &x.valid_value8,
		    &x.valid_value9,  &x.valid_value10, &x.valid_value11, &x.valid_value12,
		    &x.valid_value13, &x.valid_value14, &x.valid_value15, &x.valid_value16,
		    &x.valid_value17, &x.valid_value18, &x.valid_value19, &x.valid_value20,
		    &x.valid_value21, &x.valid_value22, &x.valid_value23, &x.valid_value24,
		    &x.valid_value25, &x.valid_value26, &x.valid_value27, &x.valid_value28,
		    &x.valid_value29, &x.valid_value30};
		// The number indexes both arrays unchecked, so it must stay within 1 to 30. The flag is
		// set even when the value is null: a null that was given is still a parameter.
		for (const auto &[n, v] : values) {
			*value[n - 1] = v;
			if (valid[n - 1] != nullptr)
				*valid[n - 1] = 1;
		}
		const char *text = mod_->Fn<td_format_quick>("quick")(task.ctx(), &x);
		// The task is new, so failed() can only speak of this call and no earlier count is needed.
		// Unlike Failure, this reports the first failure recorded.
		if (task.failed()) {
			EXPECT_EQ(text, nullptr);
			return "!" + task.failures().front();
		}
		return text != nullptr ? text : "(NULL)";
	}

	// Held by the fixture, so it outlives the tasks a test body declares as locals.
	std::unique_ptr<Module> mod_;
};

// The expected text as libc prints it. Arguments go through varargs unchecked, so their types must
// match the conversions. Output is cut at 511 characters, which the uses here stay below: even
// "%.800g" of 0.1 drops its trailing zeros and ends after 57 characters.
template <class... T>
std::string Printf(const char *fmt, T... args)
{
	char buf[512];
	snprintf(buf, sizeof buf, fmt, args...);
	return buf;
}

TEST_F(Format, StepsTable)
{
	// Needs more than 32 bits: cut to an int it would print 705032704. It is 0x12A05F200, so its
	// low byte is 0, which %hhd must print, and its low 16 bits are 0xF200, which %hd prints as
	// -3584.
	const long big = 5000000000L;
	// A row without adds whose want starts with "!" fails in set or in get. In the last two rows
	// 4294967298 is 2^32 + 2 and 4294967299 is 2^32 + 3, so they act as width 2 and precision 3.
	struct Row {
		const char *fmt;
		std::vector<Add> adds;
		std::string want;
	} rows[] = {
	    {"a%%b", {}, "a%b"},
	    {"x", {}, "x"},
	    {"%-08.3f|%5s|%c", {F(3.14159), S("ab"), C(65)}, "3.142   |   ab|A"},
	    {"%*d", {I(7, 4)}, "   7"},
	    {"%*d", {I(7)}, "!Expected width"},
	    {"%d", {I(7, 4)}, "!Unexpected width"},
	    {"%.*s", {S("abcdef", {}, 3)}, "abc"},
	    {"%.*s", {S("abcdef")}, "!Expected precision"},
	    {"%s", {S("abcdef", {}, 3)}, "!Unexpected precision"},
	    {"%*.*f", {F(2.5, 8, 2)}, "    2.50"},
	    {"%5*d", {}, "!Error: missing or invalid type"},
	    {"%*5d", {}, "!Error: missing or invalid type"},
	    {"%", {}, "!Error: missing or invalid type"},
	    {"abc%", {}, "!Error: missing or invalid type"},
	    {"%Lf", {}, "!Error: missing or invalid type"},
	    {"%p", {}, "!Error: missing or invalid type"},
	    {"%n", {}, "!Error: missing or invalid type"},
	    {"%.x", {}, "!Error: missing * or number in precision"},
	    {"%.", {}, "!Error: missing * or number in precision"},
	    {"", {}, "!No format"},
	    {"%hhd %lld %zu %jx", {I(1), I(2), I(3), I(255)}, "1 2 3 ff"},
	    {"%s", {I(1)}, "!Expected type STRING but got INT"},
	    {"%d", {S("1")}, "!Expected type INT but got STRING"},
	    {"%c", {F(1)}, "!Expected type CHAR but got FLOAT"},
	    {"%f", {C(1)}, "!Expected type FLOAT but got CHAR"},
	    {"x", {S("a")}, "!Too many parameters added"},
	    {"%s", {}, "!Not enough parameters added"},
	    {"%s|", {S(nullptr)}, "(null)|"},
	    {"%s|", {S(nullptr, {}, {}, false)}, "|"},
	    {"%c", {C(321)}, "A"},
	    {"%5c|%-3c|", {C('x'), C('y')}, "    x|y  |"},
	    {"%lc%ls%lf", {C('w'), S("ide"), F(1.5)}, "wide1.500000"},
	    // every 64-bit value reaches an integer conversion whole, or cast to its modifier
	    {"%d", {I(big)}, "5000000000"},
	    {"%i|%u", {I(-big), I(-1)}, "-5000000000|18446744073709551615"},
	    {"%x", {I(big)}, "12a05f200"},
	    {"%hhd", {I(big)}, std::to_string(static_cast<signed char>(big))},
	    {"%hd|%hu", {I(big), I(-1)}, std::to_string(static_cast<short>(big)) + "|65535"},
	    {"%hhu", {I(-1)}, "255"},
	    {"%jd|%ld|%zd|%td",
	     {I(big), I(big), I(big), I(big)},
	     "5000000000|5000000000|5000000000|5000000000"},
	    {"%lllld", {}, "!Error: missing or invalid type"},
	    {"%hzd", {}, "!Error: missing or invalid type"},
	    {"%hhhd", {}, "!Error: missing or invalid type"},
	    {"%lh", {}, "!Error: missing or invalid type"},
	    {"%qd", {}, "!Error: missing or invalid type"},
	    // widths and precisions narrow to 32 bits
	    {"%*d|", {I(1, 4294967298L)}, " 1|"},
	    {"%.*d", {I(1, {}, 4294967299L)}, "001"},
	};
	for (const Row &r : rows)
		EXPECT_EQ(Run(r.fmt, r.adds), r.want) << r.fmt;
}

// Every accepted conversion renders as libc renders it with the value's own type.
TEST_F(Format, ConversionsAgreeWithSnprintf)
{
	// Flags, widths and precisions combine to 8 * 4 * 4 = 128 specs, each tried with six integer
	// letters, eight floating ones and %s.
	const char *flags[] = {"", "-", "0", "+", " ", "#", "'", "-+"};
	const char *widths[] = {"", "1", "7", "*"};
	const char *precisions[] = {"", ".0", ".3", ".*"};
	for (const char *flag : flags) {
		for (const char *width : widths) {
			for (const char *precision : precisions) {
				const std::string spec =
				    std::string("%") + flag + width + precision;
				const bool dyn_w = width[0] == '*',
					   dyn_p = std::string(precision) == ".*";
				// A negative width taken from an argument means left-justified in 9 columns, so
				// this also covers the sign. It stays empty without a '*', as a width the format
				// does not ask for is a failure.
				const std::optional<long> w =
				    dyn_w ? std::optional<long>(-9) : std::nullopt;
				const std::optional<long> p =
				    dyn_p ? std::optional<long>(2) : std::nullopt;
				// The number of variadic arguments must follow the stars in the format, in the
				// order width, precision, value; hence the four calls. The value is generic so
				// that a long long, a double, a pointer and a char each arrive with their own
				// type.
				auto oracle = [&](const std::string &fmt, auto value) {
					if (dyn_w && dyn_p)
						return Printf(fmt.c_str(), -9, 2, value);
					if (dyn_w)
						return Printf(fmt.c_str(), -9, value);
					if (dyn_p)
						return Printf(fmt.c_str(), 2, value);
					return Printf(fmt.c_str(), value);
				};
				for (const char *letter : {"d", "i", "o", "u", "x", "X"}) {
					const std::string fmt = spec + letter;
					// The module gets the bare letter and the oracle "ll" plus the letter:
					// -123456789012 does not fit 32 bits, so the texts agree only if the module
					// prints the whole value.
					EXPECT_EQ(Run(fmt.c_str(), {I(-123456789012L, w, p)}),
						  oracle(spec + "ll" + letter, -123456789012LL))
					    << fmt;
				}
				for (const char *letter :
				     {"e", "f", "g", "E", "F", "G", "a", "A"}) {
					const std::string fmt = spec + letter;
					EXPECT_EQ(Run(fmt.c_str(), {F(-1234.5678, w, p)}),
						  oracle(fmt, -1234.5678))
					    << fmt;
				}
				const std::string s = spec + "s";
				EXPECT_EQ(Run(s.c_str(), {S("string", w, p)}), oracle(s, "string"))
				    << s;
				// C leaves a precision on %c undefined, so libc's output would be no oracle for
				// those specs.
				if (precision[0] == '\0') {
					const std::string c = spec + "c";
					EXPECT_EQ(Run(c.c_str(), {C('q', w, p)}), oracle(c, 'q'))
					    << c;
				}
			}
		}
	}
}

// A failed add stores nothing and leaves the part current.
TEST_F(Format, FailedAddLeavesThePartCurrent)
{
	Task task(ZCL_MET_RECV);
	int key;
	struct zmod_priv *slot = task.Slot(&key);
	EXPECT_EQ(Set(task, slot, "<%s|%*d>"), "");
	// The type is checked against the part that is current, here %s, and the string added next
	// still lands there.
	EXPECT_EQ(Do(task, slot, I(1)), "!Expected type STRING but got INT");
	EXPECT_EQ(Do(task, slot, S("a")), "");
	EXPECT_EQ(Do(task, slot, I(2)), "!Expected width");
	EXPECT_EQ(Do(task, slot, I(2, 3)), "");
	// Width 3 pads the 2 to "  2", and nothing of the refused 1 or of the first 2 shows up.
	EXPECT_EQ(Get(task, slot), "<a|  2>");
	// Rendering consumes nothing, so a second get gives the same text.
	EXPECT_EQ(Get(task, slot), "<a|  2>");
	EXPECT_EQ(Do(task, slot, S("b")), "!Too many parameters added");
}

TEST_F(Format, SetFailuresAndReset)
{
	// One slot serves the whole test and each step relies on the state the one before it left, so
	// the order of the calls matters.
	Task task(ZCL_MET_RECV);
	int key;
	struct zmod_priv *slot = task.Slot(&key);
	EXPECT_EQ(Get(task, slot), "!Error: format.fmt() must be called");
	EXPECT_EQ(Do(task, slot, S("a")), "!Error: format.fmt() must be called");
	// A failed set keeps its parts without a current one.
	EXPECT_EQ(Set(task, slot, "a%sb%"), "!Error: missing or invalid type");
	EXPECT_EQ(Do(task, slot, S("a")), "!Too many parameters added");
	// "No format" leaves the context as it was.
	EXPECT_EQ(Set(task, slot, "%s-%s"), "");
	EXPECT_EQ(Do(task, slot, S("x")), "");
	// A null format counts as no format, like "". The "x" already added must survive, so that "y"
	// below fills the second %s.
	EXPECT_EQ(Set(task, slot, nullptr), "!No format");
	EXPECT_EQ(Do(task, slot, S("y")), "");
	EXPECT_EQ(Get(task, slot), "x-y");
	// A second set discards the first context and its parameters.
	EXPECT_EQ(Set(task, slot, "[%s]"), "");
	EXPECT_EQ(Get(task, slot), "!Not enough parameters added");
	mod_->Fn<td_format_reset>("reset")(task.ctx(), slot);
	EXPECT_EQ(slot->priv, nullptr);
	EXPECT_EQ(Get(task, slot), "!Error: format.fmt() must be called");
	// Resetting a slot that is already empty must be harmless.
	mod_->Fn<td_format_reset>("reset")(task.ctx(), slot);
}

// A set that failed keeps the conversions it had parsed, none of which can be given its
// parameter: get refuses to render them (an empty %s once came out as "(null)", an
// empty %d as "0").
TEST_F(Format, GetAfterAFailedSetLacksParameters)
{
	// Each has at least one good conversion before the part that breaks it, so there is something
	// kept that get could render by mistake.
	const char *formats[] = {"a%sb%", "%d|%.x", "%*d%q", "x%c%%%5*d"};
	for (const char *fmt : formats) {
		Task task(ZCL_MET_RECV);
		int key;
		struct zmod_priv *slot = task.Slot(&key);
		EXPECT_NE(Set(task, slot, fmt), "") << fmt;
		EXPECT_EQ(Get(task, slot), "!Not enough parameters added") << fmt;
		EXPECT_EQ(Do(task, slot, S("a")), "!Too many parameters added") << fmt;
	}
}

TEST_F(Format, OneTaskAcrossSubroutines)
{
	Task task(ZCL_MET_RECV);
	int key;
	// The slot is looked up again after each change of method; the same key address in the same
	// task must lead back to the same context.
	EXPECT_EQ(Set(task, task.Slot(&key), "%s:%d"), "");
	task.SetMethod(ZCL_MET_HASH);
	EXPECT_EQ(Do(task, task.Slot(&key), S("k")), "");
	EXPECT_EQ(Do(task, task.Slot(&key), I(9)), "");
	task.SetMethod(ZCL_MET_DELIVER);
	EXPECT_EQ(Get(task, task.Slot(&key)), "k:9");
	// Another task has its own context.
	Task other(ZCL_MET_RECV);
	// The same key address is used on purpose: the slot depends on the task as well as on the key.
	EXPECT_EQ(Get(other, other.Slot(&key)), "!Error: format.fmt() must be called");
	EXPECT_NE(task.Slot(&key)->free, nullptr);
	task.End();  // the slot's free callback runs here
}

TEST_F(Format, OutOfWorkspace)
{
	// A width near 2^31 makes libc refuse the conversion (EOVERFLOW).
	EXPECT_EQ(Run("%*d", {I(1, 2147483640L)}), "!format.get(): Out of workspace");
	{
		Task task(ZCL_MET_RECV);
		int key;
		struct zmod_priv *slot = task.Slot(&key);
		EXPECT_EQ(Set(task, slot, "%1000s"), "");
		EXPECT_EQ(Do(task, slot, S("x")), "");
		// A width of 1000 needs 1000 characters and a terminator, one byte more than is left. The
		// workspace is shrunk only after set and add, which succeed first.
		task.WsLeave(1000);
		EXPECT_EQ(Get(task, slot), "!format.get(): Out of workspace");
		task.WsLeave(0);
		EXPECT_EQ(Get(task, slot), "!format.get(): Out of workspace");
	}
	Task task(ZCL_MET_RECV);
	int key;
	struct zmod_priv *slot = task.Slot(&key);
	EXPECT_EQ(Set(task, slot, "%s"), "");
	// Eight bytes cannot hold the long string, but the refused add leaves %s current, so the short
	// "a" is still accepted. The new set then fails on what remains.
	task.WsLeave(8);
	EXPECT_EQ(Do(task, slot, S("a string longer than what is left")), "!Out of workspace");
	EXPECT_EQ(Do(task, slot, S("a")), "");
	EXPECT_EQ(Set(task, slot, "%s"), "!Out of workspace");
}

// A width or precision whose output cannot fit what the workspace has left fails at
// once (libc would spend seconds producing it); with 102 bytes left, 100 characters fit
// and 101 do not.
// A %g precision past a double's digits prints as a shorter one does.
TEST_F(Format, WidthAndPrecisionBoundedByTheWorkspace)
{
	const std::string out_of_ws = "!format.get(): Out of workspace";
	// The double nearest 0.1 has 55 significant decimal digits and %g drops trailing zeros, so any
	// precision from 55 up prints the same text. This makes a cheap oracle for a precision of
	// 222222111.
	const std::string g800 = Printf("%.800g", 0.1);
	// The width -101 is bounded by its magnitude, like 101. For %g a precision of 2147483646 is
	// accepted while 2147483647 and one too big for 32 bits are refused. Leading zeros do not
	// count: "000000000000801" is 801.
	struct Row {
		const char *fmt;
		Add add;
		std::string want;
	} rows[] = {
	    {"%100d", I(5), std::string(99, ' ') + "5"},
	    {"%101d", I(5), out_of_ws},
	    {"%*d", I(5, 100), std::string(99, ' ') + "5"},
	    {"%*d", I(5, 101), out_of_ws},
	    {"%*d", I(5, -101), out_of_ws},
	    {"%.100d", I(5), std::string(99, '0') + "5"},
	    {"%.101d", I(5), out_of_ws},
	    {"%.*x", I(5, {}, 101), out_of_ws},
	    {"%101s", S("x"), out_of_ws},
	    {"%101c", C('x'), out_of_ws},
	    {"%.101f", F(0.5), out_of_ws},
	    {"%.222222111E", F(0.5), out_of_ws},
	    {"%.*a", F(0.5, {}, 2147483647L), out_of_ws},
	    {"%#.222222111g", F(0.1), out_of_ws},
	    {"%2147483647d", I(5), out_of_ws},
	    {"%99999999999999999999d", I(5), out_of_ws},
	    // A string's precision is a maximum, %g's without '#' drops zeros.
	    {"%.2147483647s", S("x"), "x"},
	    {"%.222222111g", F(0.1), g800},
	    {"%.*G", F(0.1, {}, 2147483646L), Printf("%.800G", 0.1)},
	    {"%.*g", F(0.1, {}, 2147483647L), out_of_ws},
	    {"%.22222211123G", F(0.1), out_of_ws},
	    {"%.000000000000801lg|", F(0.1), g800 + "|"},
	};
	for (const Row &row : rows) {
		Task task(ZCL_MET_RECV);
		int key;
		struct zmod_priv *slot = task.Slot(&key);
		ASSERT_EQ(Set(task, slot, row.fmt), "") << row.fmt;
		ASSERT_EQ(Do(task, slot, row.add), "") << row.fmt;
		// Set last, so that set and add have already taken what they need and get alone faces the
		// 102 bytes.
		task.WsLeave(102);
		EXPECT_EQ(Get(task, slot), row.want) << row.fmt;
	}
}

// A length modifier is found wherever a long run of flags puts it (its position once
// wrapped at 65536 and handed libc a modifier the value does not have).
TEST_F(Format, ModifierAfterALongRunOfFlags)
{
	// With n flags the modifier sits at index n + 1. For 65535 flags that is 65536, which is 0 in
	// 16 bits, and for 65536 flags it is 1 there. I(257) must print 1 through %hhd, as 257 is 256
	// + 1. The copy with "ll" takes '%', 59 flags, "ll", 'd' and a terminator, 64 bytes; 60 flags
	// need 65.
	struct Row {
		size_t flags;
		const char *conversion;
		Add add;
		std::string want;
	} rows[] = {
	    {65535, "llf", F(0.5), "0.500000"},
	    {65536, "llf", F(0.5), "0.500000"},
	    {65536, "lf", F(0.25), "0.250000"},
	    {65535, "hhd", I(257), "1"},
	    {65536, "hhd", I(257), "1"},
	    {65536, "ls", S("x"), "x"},
	    // without a modifier the whole 64-bit value, "ll" inserted in a copy that
	    // fits 64 bytes up to 59 flags
	    {59, "d", I(5000000000L), "5000000000"},
	    {60, "d", I(5000000000L), "5000000000"},
	    {65536, "x", I(-1), "ffffffffffffffff"},
	};
	for (const Row &row : rows) {
		// Repeated '-' flags without a width change nothing in the output, so the wanted texts
		// carry no padding.
		const std::string fmt = "%" + std::string(row.flags, '-') + row.conversion;
		EXPECT_EQ(Run(fmt.c_str(), {row.add}, 1u << 20), row.want)
		    << row.flags << " " << row.conversion;
	}
}

TEST_F(Format, Quick)
{
	// Values fill conversions in the order given, whatever their numbers: 1 and 30 fill "%s-%s"
	// without a gap. A value left over once the conversions are filled is reported as out of
	// order, except the first value, which meets "x" as one parameter too many.
	struct Row {
		const char *fmt;
		std::vector<std::pair<int, const char *>> values;
		std::string want;
	} rows[] = {
	    {"%s-%s", {{1, "a"}, {2, "b"}}, "a-b"},
	    {"%s", {{1, "a"}, {2, "b"}}, "!Parameters called out of order"},
	    {"%s-%s", {{1, "a"}}, "!Not enough parameters added"},
	    {"%d", {{1, "1"}}, "!Expected type INT but got STRING"},
	    {"%s-%s", {{1, "a"}, {3, "c"}}, "a-c"},
	    {"%s-%s", {{1, "a"}, {30, "z"}}, "a-z"},
	    {"%s-%s", {{1, "a"}, {3, "c"}, {30, "z"}}, "!Parameters called out of order"},
	    {"x", {{1, "a"}}, "!Too many parameters added"},
	    {"", {{1, "a"}}, "!No format"},
	    {"%5s|%-3.1s|", {{1, "ab"}, {2, "cd"}}, "   ab|c  |"},
	    {"[%s]", {{1, nullptr}}, "[(null)]"},
	};
	for (const Row &r : rows)
		EXPECT_EQ(Quick(r.fmt, r.values), r.want) << r.fmt;
	EXPECT_EQ(Quick("[%s]", {{1, nullptr}}, false), "[]");
	std::string thirty;
	std::vector<std::pair<int, const char *>> values;
	static const char *digits[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
	for (int n = 1; n <= 30; n++) {
		thirty += "%s";
		// Value n is the last digit of n, so a parameter that is skipped or swapped shows in the
		// text.
		values.push_back({n, digits[n % 10]});
	}
	EXPECT_EQ(Quick(thirty.c_str(), values), "123456789012345678901234567890");
	// Thirty values are all a call can give: a thirty-first conversion stays empty.
	EXPECT_EQ(Quick((thirty + "%s").c_str(), values), "!Not enough parameters added");
}

struct TesselCall {
	const char *tmpl;
	const char *json;
	const char *sdelim = nullptr;  // given when set; "" is given but empty
	const char *edelim = nullptr;
	bool cache = false;
};

// Adds the call for inline templates to the fixture. Its slot belongs to a call site of a program,
// not to a task, which is what lets a compiled template outlast one call.
class FormatTessel : public Format {
protected:
	std::string Tessel(Task &task, struct zmod_priv *call, const TesselCall &c)
	{
		struct zmod_tessel_arg x = {};
		x.call = call;
		x.template_ = c.tmpl;
		x.json_string = c.json;
		// Null means the delimiter is not given and the module's default applies; "" is passed as
		// given and must be refused.
		x.valid_sdelimiter = c.sdelim != nullptr;
		x.sdelimiter = c.sdelim;
		x.valid_edelimiter = c.edelim != nullptr;
		x.edelimiter = c.edelim;
		x.cache = c.cache;
		const size_t before = task.failures().size();
		const char *text = mod_->Fn<td_format_tessel>("tessel")(task.ctx(), &x);
		if (task.failures().size() > before) {
			EXPECT_EQ(text, nullptr);
			return "!" + task.failures().back();
		}
		return text != nullptr ? text : "(NULL)";
	}
};

TEST_F(FormatTessel, Table)
{
	// Each delimiter defaults on its own, so "[[" pairs with "}}". When both are empty the start
	// is reported first. An empty template gives an empty text rather than a failure, and an
	// unknown partial renders as nothing.
	struct Row {
		TesselCall call;
		std::string want;
	} rows[] = {
	    {{"Hello {{name}}", R"({"name":"x"})"}, "Hello x"},
	    {{"Hello <%name%>", R"({"name":"x"})", "<%", "%>"}, "Hello x"},
	    {{"Hello [[name}}", R"({"name":"x"})", "[["}, "Hello x"},
	    {{"Hello {{name]]", R"({"name":"x"})", nullptr, "]]"}, "Hello x"},
	    {{"Hello {{name}}", R"({"name":"x"})", "", nullptr}, "!Invalid start delimiter"},
	    {{"Hello {{name}}", R"({"name":"x"})", "", ""}, "!Invalid start delimiter"},
	    {{"Hello {{name}}", R"({"name":"x"})", "{{", ""}, "!Invalid end delimiter"},
	    {{nullptr, "{}"}, "!Need a template and json_string"},
	    {{"x", nullptr}, "!Need a template and json_string"},
	    {{"{{#a}}", "{}"}, "!Error parsing template"},
	    {{"{{a}}", R"({"a":)"}, "!Invalid JSON"},
	    {{"{{a}}", ""}, "!Invalid JSON"},
	    {{"{{a}}", "{} x"}, "!Invalid JSON"},
	    {{"", "{}"}, ""},
	    {{"{{#l}}{{.}},{{/l}}{{>partial}}", R"({"l":[1,"b"]})"}, "1,b,"},
	    {{"{{a + b}}", R"({"a":1,"b":2.5})"}, "3.5"},
	};
	for (const Row &r : rows) {
		// Caching must not change the result of a first call. The program is new each time, so
		// call site 1 holds nothing left by the previous round.
		for (bool cache : {false, true}) {
			Program program;
			Task task(ZCL_MET_RECV, Task::kDefaultWorkspace, &program);
			TesselCall call = r.call;
			call.cache = cache;
			EXPECT_EQ(Tessel(task, program.CallSlot(1), call), r.want)
			    << (r.call.tmpl ? r.call.tmpl : "(null)") << " cache " << cache;
		}
	}
}

// A cached template is never recompiled, and one that failed stays failed.
TEST_F(FormatTessel, CacheKeepsTheFirstTemplateOfACallSite)
{
	Program program;
	struct zmod_priv *site = program.CallSlot(7);
	{
		Task task(ZCL_MET_RECV, Task::kDefaultWorkspace, &program);
		EXPECT_EQ(Tessel(task, site, {"1:{{a}}", R"({"a":"x"})", nullptr, nullptr, true}),
			  "1:x");
		// The cached template wins over both the new text and the new delimiters; only the JSON is
		// taken from this call, hence "1:y".
		EXPECT_EQ(Tessel(task, site, {"2:{{a}}", R"({"a":"y"})", "<", ">", true}), "1:y");
		// Without the cache flag the same site compiles the template it is given and ignores the
		// stored one.
		EXPECT_EQ(Tessel(task, site, {"3:{{a}}", R"({"a":"z"})", nullptr, nullptr, false}),
			  "3:z");
	}
	struct zmod_priv *broken = program.CallSlot(8);
	Task task(ZCL_MET_RECV, Task::kDefaultWorkspace, &program);
	EXPECT_EQ(Tessel(task, broken, {"{{/x}}", "{}", nullptr, nullptr, true}),
		  "!Error parsing template");
	// This template is valid by itself, so the error can only come from what the site stored for
	// the first one.
	EXPECT_EQ(Tessel(task, broken, {"fine", "{}", nullptr, nullptr, true}),
		  "!Error parsing template");
	EXPECT_NE(broken->priv, nullptr);
}

// The output goes into all free workspace and keeps only the text; a render that does
// not fit gives everything back.
TEST_F(FormatTessel, OutputLargerThanTheFreeWorkspace)
{
	// Two copies make 6000 characters, more than the 4096 byte workspace, while one copy fits.
	const std::string big(3000, 'b');
	const std::string json = "{\"v\":\"" + big + "\"}";
	Task task(ZCL_MET_RECV, 4096);
	Program program;
	const unsigned free_before = task.WsFree();
	EXPECT_EQ(Tessel(task, program.CallSlot(1), {"{{v}}{{v}}", json.c_str()}),
		  "!Out of workspace");
	EXPECT_EQ(task.WsFree(), free_before);
	EXPECT_EQ(Tessel(task, program.CallSlot(1), {"<{{v}}>", json.c_str()}), "<" + big + ">");
	// 3000 characters, the two angle brackets and the terminator come to 3003 bytes; the rest of
	// the space taken for rendering is given back.
	EXPECT_EQ(task.WsFree(), free_before - 3003);
	task.WsLeave(0);
	EXPECT_EQ(Tessel(task, program.CallSlot(1), {"x", "{}"}), "!Out of workspace");
}

// The rendered text and its terminator may take every free byte, and not one more.
TEST_F(FormatTessel, OutputAtTheFreeWorkspace)
{
	// 63 characters and a terminator fill the 64 bytes and leave 0 free; 64 characters would need
	// 65, so that render fails and all 64 bytes must be free again.
	constexpr unsigned kLeft = 64;
	struct Row {
		size_t text_len;
		bool fits;
	} rows[] = {{kLeft - 1, true}, {kLeft, false}};
	for (const Row &row : rows) {
		const std::string text(row.text_len, 't');
		const std::string json = "{\"v\":\"" + text + "\"}";
		Program program;
		Task task(ZCL_MET_RECV, Task::kDefaultWorkspace, &program);
		task.WsLeave(kLeft);
		EXPECT_EQ(Tessel(task, program.CallSlot(1), {"{{v}}", json.c_str()}),
			  row.fits ? text : "!Out of workspace")
		    << row.text_len;
		EXPECT_EQ(task.WsFree(), row.fits ? 0u : kLeft) << row.text_len;
	}
}

// A render whose output no longer fits stops at the first write refused: loops over
// 16 Ki x 16 Ki elements would otherwise run to their end with nowhere to write.
TEST_F(FormatTessel, OverflowStopsTheRender)
{
	std::string list;
	for (int k = 0; k < 16384; k++)
		list += k == 0 ? "0" : ",0";
	const std::string json = R"({"a":[)" + list + R"(],"b":[)" + list + "]}";
	Program program;
	// One megabyte holds at most 1048576 characters, which the inner loop of 16384 fills within 64
	// of the 16384 outer passes. The remaining work is what the early stop must save.
	Task task(ZCL_MET_RECV, 1u << 20);
	// Rendering to the end takes over a minute of processor time under the sanitizers;
	// stopping takes well under one second.
	const double start = zt::testing::ThreadCpuSeconds();
	EXPECT_EQ(Tessel(task, program.CallSlot(1), {"{{#a}}{{#b}}x{{/b}}{{/a}}", json.c_str()}),
		  "!Out of workspace");
	// Processor time of this thread, so a busy machine does not fail the test. The bound lies far
	// above a stopped render and far below a full one.
	EXPECT_LT(zt::testing::ThreadCpuSeconds() - start, 15.0);
}

}  // namespace
