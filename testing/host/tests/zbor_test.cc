// The host's CBOR reader and head writer: well-formed and malformed items, the bounds of
// every head size, nesting and integer range, diagnostic notation, against libcbor and
// cbor2 as independent readers and writers.
#include <cbor.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "host/zbor.h"
#include "hex.h"
#include "zbor_oracle.h"

namespace {

using zt::testing::Hex;
using zt::testing::Unhex;

// The diagnostic notation of every item of an imported sequence, one per line; or the
// import's error text.
std::string DiagAll(const std::string &bytes)
{
	// ZBOR_Import checks the whole sequence before anything is printed, so a bad sequence gives
	// only its error text and the loop below may treat every ZBOR_ERROR as a test failure.
	zbor r;
	const char *err = ZBOR_Import(&r, bytes.data(), bytes.size());
	if (err != nullptr)
		return std::string("error: ") + err;
	// With no caller storage the growable buffer manages its own memory; it stays owned here until
	// ZSB_delete, and its text is copied into out before that.
	zsb *b = ZSB_new(nullptr, nullptr, 0, ZSB_GROWABLE);
	zbor_value v;
	std::string out;
	while (ZBOR_Next(&v, &r) != ZBOR_END) {
		EXPECT_NE(v.type, ZBOR_ERROR);
		EXPECT_EQ(ZBOR_PrintDiag(b, &v, ZBOR_DIAG), nullptr);
		ZSB_putc(b, '\n');
	}
	// Finish has to come before the data is read, and a non-zero result would mean the text is
	// incomplete.
	EXPECT_EQ(ZSB_finish(b), 0);
	out = ZSB_data(b);
	ZSB_delete(b);
	// Each item was followed by a newline, so "0102" prints as "1\n2\n" and loses the last one
	// here. An empty sequence prints nothing, and pop_back on an empty string is undefined.
	if (!out.empty())
		out.pop_back();
	return out;
}

// One encoded sequence in hex and the exact text DiagAll must give for it. The inputs are used
// again for the comparison with libcbor.
struct DiagRow {
	const char *hex;
	const char *diag;
};

// Appendix A of RFC 8949 where it has definite lengths, plus heads and nesting.
const DiagRow kDiagRows[] = {
    {"00", "0"},
    {"17", "23"},
    {"1818", "24"},
    {"18ff", "255"},
    {"190100", "256"},
    {"19ffff", "65535"},
    {"1a00010000", "65536"},
    {"1affffffff", "4294967295"},
    {"1b0000000100000000", "4294967296"},
    {"1b7fffffffffffffff", "9223372036854775807"},
    {"20", "-1"},
    {"3863", "-100"},
    {"3903e7", "-1000"},
    {"3b7fffffffffffffff", "-9223372036854775808"},
    {"f90000", "0.0"},
    {"f98000", "-0.0"},
    {"f93c00", "1.0"},
    {"fb3ff199999999999a", "1.1"},
    {"f93e00", "1.5"},
    {"f97bff", "65504.0"},
    {"fa47c35000", "100000.0"},
    {"fb7e37e43c8800759c", "1.0e+300"},
    {"f90001", "5.9604645e-8"},
    {"fb3e70000000000000", "5.9604644775390625e-8"},
    {"f90400", "6.1035156e-5"},
    {"fb3f1a36e2eb1c432d", "0.0001"},
    {"fb4341c37937e08000", "1.0e+16"},
    {"fb4341c37937e07fff", "9999999999999998.0"},
    {"f9c400", "-4.0"},
    {"fbc010666666666666", "-4.1"},
    {"f97c00", "Infinity"},
    {"f97e00", "NaN"},
    {"f9fc00", "-Infinity"},
    {"fa7f800000", "Infinity"},
    {"fb7ff8000000000000", "NaN"},
    {"f4", "false"},
    {"f5", "true"},
    {"f6", "null"},
    {"f7", "undefined"},
    {"c074323031332d30332d32315432303a30343a30305a", "0(\"2013-03-21T20:04:00Z\")"},
    {"c11a514b67b0", "1(1363896240)"},
    {"d82076687474703a2f2f7777772e6578616d706c652e636f6d", "32(\"http://www.example.com\")"},
    {"40", "h''"},
    {"4401020304", "h'01020304'"},
    {"60", "\"\""},
    {"6161", "\"a\""},
    {"62225c", "\"\\\"\\\\\""},
    {"62c3bc", "\"\xc3\xbc\""},
    {"63e6b0b4", "\"\xe6\xb0\xb4\""},
    {"63610a01", "\"a\\n\\u0001\""},
    {"80", "[]"},
    {"83010203", "[1, 2, 3]"},
    {"8301820203820405", "[1, [2, 3], [4, 5]]"},
    {"a0", "{}"},
    {"a201020304", "{1: 2, 3: 4}"},
    {"a26161016162820203", "{\"a\": 1, \"b\": [2, 3]}"},
    {"826161a161626163", "[\"a\", {\"b\": \"c\"}]"},
    {"d83dd28243a10126a104420102", "61(18([h'a10126', {4: h'0102'}]))"},
    {"0102", "1\n2"},
};

TEST(ZborTest, DiagnosticNotation)
{
	for (const auto &row : kDiagRows)
		EXPECT_EQ(DiagAll(Unhex(row.hex)), row.diag) << row.hex;
}

// The error is compared as a whole string, so rewording a message in the reader means changing the
// rows here too.
struct BadRow {
	const char *hex;
	const char *error;
};

// The lengths near 2^64 check that a promised length is compared with the bytes left: adding
// ff..ff to a pointer, or doubling it for the pairs of a map, would wrap round. "0018" puts the
// fault in the second item, after a good 0.
const BadRow kBadRows[] = {
    // truncated heads and contents
    {"18", "CBOR item truncated"},
    {"19ff", "CBOR item truncated"},
    {"1bffffffffffffff", "CBOR item truncated"},
    {"430102", "CBOR item truncated"},
    {"4301", "CBOR item truncated"},
    {"6261", "CBOR item truncated"},
    {"5b0000000100000000", "CBOR item truncated"},
    {"5bffffffffffffffff00", "CBOR item truncated"},
    {"8301", "CBOR item truncated"},
    {"9bffffffffffffffff", "CBOR item truncated"},
    {"a10102a1", "CBOR item truncated"},
    {"a101", "CBOR item truncated"},
    {"bbffffffffffffffff0000", "CBOR item truncated"},
    {"c6", "CBOR item truncated"},
    {"f9", "CBOR item truncated"},
    {"fa000000", "CBOR item truncated"},
    {"fb00000000000000", "CBOR item truncated"},
    {"0018", "CBOR item truncated"},
    // reserved additional information, in every major type
    {"1c", "CBOR reserved additional information"},
    {"3d", "CBOR reserved additional information"},
    {"5e", "CBOR reserved additional information"},
    {"7c", "CBOR reserved additional information"},
    {"9d", "CBOR reserved additional information"},
    {"be", "CBOR reserved additional information"},
    {"dc", "CBOR reserved additional information"},
    {"fd", "CBOR reserved additional information"},
    // indefinite lengths and break
    {"5f4101ff", "CBOR indefinite length not supported"},
    {"7f6161ff", "CBOR indefinite length not supported"},
    {"9f01ff", "CBOR indefinite length not supported"},
    {"bf0102ff", "CBOR indefinite length not supported"},
    {"ff", "CBOR indefinite length not supported"},
    {"1f", "CBOR indefinite length not supported"},
    {"8101ff", "CBOR indefinite length not supported"},
    // integers outside the signed 64-bit range
    {"1b8000000000000000", "CBOR integer out of range"},
    {"3b8000000000000000", "CBOR integer out of range"},
    {"1bffffffffffffffff", "CBOR integer out of range"},
    // simple values
    {"e0", "CBOR simple value not supported"},
    {"f3", "CBOR simple value not supported"},
    {"f820", "CBOR simple value not supported"},
    {"f8ff", "CBOR simple value not supported"},
    {"f800", "CBOR simple value not well-formed"},
    {"f81f", "CBOR simple value not well-formed"},
    {"f818", "CBOR simple value not well-formed"},
};

TEST(ZborTest, MalformedInputIsRefused)
{
	for (const auto &row : kBadRows) {
		const std::string bytes = Unhex(row.hex);
		zbor r;
		// Zero marks the reader as untouched, so the check after the import can tell whether a
		// refused import wrote to it.
		r.magic = 0;
		const char *err = ZBOR_Import(&r, bytes.data(), bytes.size());
		EXPECT_STREQ(err, row.error) << row.hex;
		EXPECT_EQ(r.magic, 0u) << "reader set although refused: " << row.hex;
		// The same bytes through an unchecked reader: ZBOR_ERROR, the reader unmoved
		// (a leading well-formed item is read first).
		ZBOR_Init(&r, bytes.data(), bytes.size());
		zbor_value v;
		enum zbor_type t;
		// For "0018" the first pass reads the integer 0 and the second meets the cut-off head.
		// Reaching ZBOR_END instead leaves the loop too, and then fails the check below it.
		do {
			// ZBOR_Next advances r in place, so the position before the call has to be copied to
			// show that an error leaves it where it was.
			const zbor before = r;
			t = ZBOR_Next(&v, &r);
			if (t == ZBOR_ERROR) {
				EXPECT_EQ(r.cbor_seq, before.cbor_seq);
				// The unchecked path must report the same text as ZBOR_Import, here through the
				// value's err member. For "8301" this means that Next looks through an array's
				// content before handing it out.
				EXPECT_STREQ(v.val.err, row.error) << row.hex;
			}
		} while (t != ZBOR_ERROR && t != ZBOR_END);
		EXPECT_EQ(t, ZBOR_ERROR) << row.hex;
	}
}

// Each copy of open is a head that lacks exactly one item, which the next copy or inner supplies,
// so no closing bytes are needed. Depth 2 with "a100" and inner 00 gives a1 00 a1 00 00, that is
// {0: {0: 0}}.
std::string Nested(int depth, const char *open, const std::string &inner)
{
	std::string s;
	for (int i = 0; i < depth; i++)
		s += Unhex(open);
	return s + inner;
}

TEST(ZborTest, NestingLimit)
{
	// An array of one, a map of one whose key is 0, and tags with a short and a two-byte number:
	// each must count as one level.
	struct {
		const char *open;
		const char *inner;
	} kinds[] = {{"81", "00"}, {"a100", "00"}, {"c1", "00"}, {"d9ffff", "f6"}};
	for (const auto &k : kinds) {
		zbor r;
		std::string at = Nested(ZBOR_MAX_DEPTH, k.open, Unhex(k.inner));
		std::string past = Nested(ZBOR_MAX_DEPTH + 1, k.open, Unhex(k.inner));
		EXPECT_EQ(ZBOR_Import(&r, at.data(), at.size()), nullptr) << k.open;
		EXPECT_STREQ(ZBOR_Import(&r, past.data(), past.size()), "CBOR nesting too deep")
		    << k.open;
		// The innermost scalar is reached through every level.
		ZBOR_Import(&r, at.data(), at.size());
		zbor_value v;
		int levels = 0;
		// Every pass reads one item and steps into it if it is a container, until a scalar ends
		// the walk.
		for (;;) {
			ASSERT_NE(ZBOR_Next(&v, &r), ZBOR_ERROR);
			// A map's content starts with its key 0, which is passed over while its value is still
			// unread. The innermost value is also 0, but then r.len is 0, so it falls through and
			// ends the loop. open[0] is a character of the hex text, not a byte.
			if (v.type == ZBOR_INT && v.val.i64 == 0 && k.open[0] == 'a' && r.len > 0)
				continue;  // the map's key
			if (v.type != ZBOR_ARRAY && v.type != ZBOR_MAP && v.type != ZBOR_TAG)
				break;
			levels++;
			// The nested reader is a view of the same bytes, so the string at has to outlive the
			// walk.
			r = v.val.zbor;
		}
		EXPECT_EQ(levels, ZBOR_MAX_DEPTH) << k.open;
	}
	// Depth counts enclosing containers, not siblings.
	std::string wide = Unhex("98ff");
	// Each 81 00 is the array [0], so the document is two levels deep however many siblings it
	// has. The head 98 ff promises exactly these 255 items.
	for (int i = 0; i < 255; i++)
		wide += Unhex("8100");
	zbor r;
	EXPECT_EQ(ZBOR_Import(&r, wide.data(), wide.size()), nullptr);
}

TEST(ZborTest, ReadersAdvanceAndNest)
{
	// In diagnostic notation: 18([{1: -7}, h'deadbeef', {1: "a", 3: "b"}]) followed by a separate
	// item 7.
	const std::string b = Unhex("d283a1012644deadbeefa2016161036162"
				    "07");
	zbor r;
	ASSERT_EQ(ZBOR_Import(&r, b.data(), b.size()), nullptr);
	EXPECT_EQ(r.tag, ZBOR_TAG_NONE);
	zbor_value v, w;
	ASSERT_EQ(ZBOR_Peek(&v, &r), ZBOR_TAG);
	EXPECT_EQ(r.len, b.size()) << "Peek moved the reader";
	ASSERT_EQ(ZBOR_Next(&w, &r), ZBOR_TAG);
	EXPECT_EQ(memcmp(&v, &w, sizeof v), 0);
	// One step at the top level passes over the tag with all its content, leaving only the byte
	// 07.
	EXPECT_EQ(r.len, 1u);
	EXPECT_EQ(v.val.zbor.tag, 18u);
	// The content is everything but the tag head d2 and the trailing 07. The tag number travels in
	// the content's reader, while an array's reader carries ZBOR_TAG_NONE.
	EXPECT_EQ(v.val.zbor.len, b.size() - 2);
	// The nested reader lies inside v, which the next call overwrites, so it is copied out first.
	// The same holds for arr and map below.
	zbor tag = v.val.zbor;
	ASSERT_EQ(ZBOR_Next(&v, &tag), ZBOR_ARRAY);
	EXPECT_EQ(tag.len, 0u);
	EXPECT_EQ(v.val.zbor.tag, ZBOR_TAG_NONE);
	zbor arr = v.val.zbor;
	ASSERT_EQ(ZBOR_Next(&v, &arr), ZBOR_MAP);
	EXPECT_EQ(v.val.zbor.len, 2u);
	ASSERT_EQ(ZBOR_Next(&v, &arr), ZBOR_DATA);
	EXPECT_EQ(Hex(v.val.data.ptr, v.val.data.len), "deadbeef");
	ASSERT_EQ(ZBOR_Next(&v, &arr), ZBOR_MAP);
	zbor map = v.val.zbor;
	ASSERT_EQ(ZBOR_Next(&v, &map), ZBOR_INT);
	EXPECT_EQ(v.val.i64, 1);
	ASSERT_EQ(ZBOR_Next(&v, &map), ZBOR_TEXT);
	EXPECT_EQ(std::string(v.val.txt.ptr, v.val.txt.len), "a");
	// These two calls pass over the second pair, 3 and "b"; after that the end must be reported
	// however often it is asked for.
	ZBOR_Next(&v, &map);
	ZBOR_Next(&v, &map);
	EXPECT_EQ(ZBOR_Next(&v, &map), ZBOR_END);
	EXPECT_EQ(ZBOR_Next(&v, &map), ZBOR_END);
	EXPECT_EQ(ZBOR_Next(&v, &arr), ZBOR_END);
	ASSERT_EQ(ZBOR_Next(&v, &r), ZBOR_INT);
	EXPECT_EQ(v.val.i64, 7);
	EXPECT_EQ(ZBOR_Next(&v, &r), ZBOR_END);
	// The empty sequence imports and reads as its end.
	ASSERT_EQ(ZBOR_Import(&r, nullptr, 0), nullptr);
	EXPECT_EQ(ZBOR_Next(&v, &r), ZBOR_END);
}

TEST(ZborTest, DiagnosticModeAndMalformedContent)
{
	zsb *b = ZSB_new(nullptr, nullptr, 0, ZSB_GROWABLE);
	// An array of two items: the integer 1 and a head 18 whose argument byte is absent.
	const std::string bytes = Unhex("820118");
	zbor r;
	ZBOR_Init(&r, bytes.data(), bytes.size());
	zbor_value v;
	EXPECT_EQ(ZBOR_Next(&v, &r), ZBOR_ERROR);
	// An array whose head promises more than its bytes hold, read as a fragment.
	zbor_value arr;
	// The value is built by hand because ZBOR_Next would refuse this array, as just shown. Its
	// content is 01 18, so the printer gets past the 1 and has to report the error it meets
	// halfway.
	arr.type = ZBOR_ARRAY;
	ZBOR_Init(&arr.val.zbor, bytes.data() + 1, 2);
	EXPECT_STREQ(ZBOR_PrintDiag(b, &arr, ZBOR_DIAG), "CBOR item truncated");
	// This value is well-formed, so the refusal can only be due to the mode.
	zbor_value one;
	one.type = ZBOR_INT;
	one.val.i64 = 1;
	EXPECT_STREQ(ZBOR_PrintDiag(b, &one, 1), "CBOR diagnostic mode not supported");
	ZSB_delete(b);
}

struct HeadRow {
	uint64_t arg;
	const char *hex;  // the array head; data and text heads differ in the major type
};

// The rows stand on both sides of each step in head size. Up to 23 the argument sits in the first
// byte (0x80 | 23 = 0x97); from 24 it takes one byte more (98 18), from 256 two, from 65536 four
// and from 2^32 eight.
const HeadRow kHeads[] = {
    {0, "80"},
    {23, "97"},
    {24, "9818"},
    {255, "98ff"},
    {256, "990100"},
    {65535, "99ffff"},
    {65536, "9a00010000"},
    {4294967295u, "9affffffff"},
    {4294967296u, "9b0000000100000000"},
    {UINT64_MAX, "9bffffffffffffffff"},
};

TEST(ZborTest, HeadsAreShortestAndMatchLibcbor)
{
	for (const auto &row : kHeads) {
		// Both buffers must have room for the longest head, nine bytes. libcbor returns 0 when its
		// buffer is too small, which would show up as an empty string in the comparison.
		uint8_t ours[ZBOB_HEAD_MAX], theirs[ZBOB_HEAD_MAX];
		size_t n = ZBOB_FormatArray(ours, row.arg);
		EXPECT_EQ(Hex(ours, n), row.hex);
		size_t m = cbor_encode_array_start(row.arg, theirs, sizeof theirs);
		EXPECT_EQ(Hex(ours, n), Hex(theirs, m));
		n = ZBOB_FormatData(ours, row.arg);
		m = cbor_encode_bytestring_start(row.arg, theirs, sizeof theirs);
		EXPECT_EQ(Hex(ours, n), Hex(theirs, m)) << row.arg;
		// The top three bits hold the major type: 2 for a byte string here, 3 for text below.
		EXPECT_EQ(ours[0] >> 5, 2);
		n = ZBOB_FormatText(ours, row.arg);
		m = cbor_encode_string_start(row.arg, theirs, sizeof theirs);
		EXPECT_EQ(Hex(ours, n), Hex(theirs, m)) << row.arg;
		EXPECT_EQ(ours[0] >> 5, 3);
	}
}

// Strings at the head bounds read back with their full length, and one byte short of
// their content they are refused.
TEST(ZborTest, StringLengthsAtHeadBounds)
{
	// Each pair is the longest content for one head size and the shortest for the next.
	for (uint64_t len : {23u, 24u, 255u, 256u, 65535u, 65536u}) {
		uint8_t head[ZBOB_HEAD_MAX];
		const size_t n = ZBOB_FormatData(head, len);
		std::string b(reinterpret_cast<char *>(head), n);
		b += std::string(len, 'x');
		zbor r;
		ASSERT_EQ(ZBOR_Import(&r, b.data(), b.size()), nullptr) << len;
		zbor_value v;
		ASSERT_EQ(ZBOR_Next(&v, &r), ZBOR_DATA);
		EXPECT_EQ(v.val.data.len, len);
		// The value points into b right behind the head: content is not copied, so it is valid
		// only as long as the imported buffer.
		EXPECT_EQ(v.val.data.ptr, reinterpret_cast<const uint8_t *>(b.data()) + n);
		EXPECT_STREQ(ZBOR_Import(&r, b.data(), b.size() - 1), "CBOR item truncated");
	}
}

// libcbor accepts whatever this reader accepts, and reads the same number of items.
TEST(ZborTest, AgreesWithLibcbor)
{
	std::vector<std::string> inputs;
	for (const auto &row : kDiagRows)
		inputs.push_back(Unhex(row.hex));
	// Each NUL byte is the integer 0, so "97" with 23 of them is a full array of 23 items. Heads
	// of 300 or more get no content; the import refuses them and they are skipped below.
	for (const auto &row : kHeads)
		inputs.push_back(Unhex(row.hex) + std::string(row.arg < 300 ? row.arg : 0, '\0'));
	size_t compared = 0;
	for (const auto &in : inputs) {
		zbor r;
		// The order matters: the gap check gets r only after a successful import has set it.
		if (ZBOR_Import(&r, in.data(), in.size()) != nullptr ||
		    zt::host::oracle::HoldsLibcborGap(r))
			continue;
		size_t ours = 0;
		zbor_value v;
		// The loop runs on a copy and counts top-level items only: "0102" gives 2 and an array
		// gives 1. It has no error case because the import has already accepted the bytes.
		for (zbor c = r; ZBOR_Next(&v, &c) != ZBOR_END;)
			ours++;
		EXPECT_EQ(zt::host::oracle::LibcborItems(
			      reinterpret_cast<const uint8_t *>(in.data()), in.size()),
			  static_cast<long>(ours))
		    << Hex(in.data(), in.size());
		compared++;
	}
	// Guards against a comparison that passes because nearly every input was skipped.
	EXPECT_GT(compared, 50u);
}

// cbor2 writes a document of every kind of item at its bounds; reading it and writing it
// back through the head writer gives cbor2's bytes again, and the diagnostic notation
// matches what cbor2 decoded.
TEST(ZborTest, Cbor2RoundTrip)
{
	const char *script =
	    "import cbor2,sys\n"
	    "v=[0,23,24,255,256,65535,65536,2**32-1,2**32,2**63-1,-1,-24,-25,-256,-257,"
	    "-2**63,b'',b'x'*24,b'y'*256,'','\\u00fc'*12,'z'*70000,[],[1,[2,[3]]],{},"
	    "{1:-7,'k':[b'\\x01']},True,False,None,cbor2.CBORTag(18,[b'',{},b'p',b's']),"
	    "1.5,-0.0,1e300]\n"
	    "sys.stdout.write(cbor2.dumps(v).hex())\n";
	FILE *f = popen(("/usr/bin/python3 -c \"" + std::string(script) + "\"").c_str(), "r");
	ASSERT_NE(f, nullptr);
	std::string hex;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, f)) > 0)
		hex.append(buf, n);
	// A non-zero status means that Python or the import of cbor2 failed, in which case the output
	// is of no use.
	ASSERT_EQ(pclose(f), 0);
	const std::string bytes = Unhex(hex);
	ASSERT_GT(bytes.size(), 70000u);

	// Walks a reader and appends the encoding of what it reads to out. All and Item call each
	// other, one level of recursion for each level of nesting.
	struct Rewriter {
		std::string out;
		// The head writer is used for majors 2, 3 and 4 only. The others borrow a text head, since
		// the low five bits and the argument bytes are formed alike in all of them.
		void Head(uint8_t major, uint64_t arg)
		{
			uint8_t h[ZBOB_HEAD_MAX];
			size_t n = major == 4   ? ZBOB_FormatArray(h, arg)
				   : major == 2 ? ZBOB_FormatData(h, arg)
						: ZBOB_FormatText(h, arg);
			// Replaces just the major type. For -25, major 1 and argument 24, the text head 78 18
			// becomes 38 18.
			if (major != 2 && major != 3 && major != 4)
				h[0] = static_cast<uint8_t>((h[0] & 0x1f) | major << 5);
			out.append(reinterpret_cast<char *>(h), n);
		}
		// Takes the reader by value, so the caller's position is kept. Only direct items are
		// counted, and a map yields its keys and values one by one.
		static uint64_t Count(zbor r)
		{
			uint64_t c = 0;
			zbor_value v;
			while (ZBOR_Next(&v, &r) != ZBOR_END)
				c++;
			return c;
		}
		void Item(const zbor_value &v, const zbor &whole_before)
		{
			switch (v.type) {
			case ZBOR_INT:
				// CBOR stores a negative n as -1 - n. Written this way it holds for the lowest
				// value too: -2^63 gives 2^63 - 1, where negating it would overflow.
				if (v.val.i64 >= 0)
					Head(0, static_cast<uint64_t>(v.val.i64));
				else
					Head(1, static_cast<uint64_t>(-1 - v.val.i64));
				break;
			case ZBOR_DATA:
				Head(2, v.val.data.len);
				out.append(reinterpret_cast<const char *>(v.val.data.ptr),
					   v.val.data.len);
				break;
			case ZBOR_TEXT:
				Head(3, v.val.txt.len);
				out.append(v.val.txt.ptr, v.val.txt.len);
				break;
			case ZBOR_ARRAY:
			case ZBOR_MAP:
			case ZBOR_TAG: {
				// The count goes into the head and so has to be known before any content is
				// written. Four items in a map make two pairs; a tag writes its number instead.
				const uint64_t c = Count(v.val.zbor);
				if (v.type == ZBOR_ARRAY)
					Head(4, c);
				else if (v.type == ZBOR_MAP)
					Head(5, c / 2);
				else
					Head(6, v.val.zbor.tag);
				All(v.val.zbor);
				break;
			}
			default: {
				// Simple values and floats: their bytes as they stand.
				zbor_value again;
				// Reading the item again from a copy shows its size as the drop in len: one byte
				// for true, nine for a double. Copying the bytes keeps the float width that cbor2
				// chose.
				zbor r = whole_before;
				ZBOR_Next(&again, &r);
				out.append(reinterpret_cast<const char *>(whole_before.cbor_seq),
					   whole_before.len - r.len);
				break;
			}
			}
		}
		void All(zbor r)
		{
			zbor_value v;
			// before is renewed only after Item has run, so it is always the reader as it stood
			// ahead of the item being written.
			for (zbor before = r; ZBOR_Next(&v, &r) != ZBOR_END; before = r)
				Item(v, before);
		}
	} w;
	zbor r;
	ASSERT_EQ(ZBOR_Import(&r, bytes.data(), bytes.size()), nullptr);
	w.All(r);
	// Compared as a plain truth value, so a failure does not print two strings of over 70000
	// bytes.
	EXPECT_TRUE(w.out == bytes);
	const std::string diag = DiagAll(bytes);
	// The long strings are left out: this part stops after three of the 24 bytes x (0x78), and the
	// next one picks up at the empty array behind the long text and runs to the closing bracket.
	EXPECT_NE(diag.find("[0, 23, 24, 255, 256, 65535, 65536, 4294967295, 4294967296, "
			    "9223372036854775807, -1, -24, -25, -256, -257, -9223372036854775808, "
			    "h'', h'787878"),
		  std::string::npos)
	    << diag.substr(0, 200);
	EXPECT_NE(diag.find("[], [1, [2, [3]]], {}, {1: -7, \"k\": [h'01']}, true, false, "
			    "null, 18([h'', {}, h'70', h'73']), 1.5, -0.0, 1.0e+300]"),
		  std::string::npos);
}

}  // namespace
