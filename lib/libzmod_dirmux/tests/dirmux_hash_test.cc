// The 32-byte hash forms and the rendezvous score, inside the module's objects.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "dirmux.h"

namespace {

union dirmux_hash Filled(uint8_t v)
{
	union dirmux_hash h;
	memset(h.h8, v, sizeof h.h8);
	return h;
}

std::string Text(const union dirmux_hash &h)
{
	// The length is explicit because the bytes have no terminator and may contain zeros.
	return std::string(reinterpret_cast<const char *>(h.h8), 32);
}

TEST(Hash, CollapseTable)
{
	struct Case {
		uint8_t fill;
		char want;
	};
	// A byte picks from the 62 characters A-Z, a-z, 0-9 by its remainder: 123 - 62 = 61 gives '9',
	// and 255 - 4 * 62 = 7 gives 'H'. The other rows sit where a range ends or wraps.
	const Case cases[] = {{0, 'A'},  {25, 'Z'}, {26, 'a'},  {51, 'z'},  {52, '0'},
			      {61, '9'}, {62, 'A'}, {123, '9'}, {124, 'A'}, {255, 'H'}};
	for (const Case &c : cases) {
		union dirmux_hash src = Filled(c.fill), dst;
		dirmux_hash_collapse(&dst, src.h8);
		EXPECT_EQ(Text(dst), std::string(32, c.want)) << int(c.fill);
		// Source and destination may be the same bytes.
		dirmux_hash_collapse(&src, src.h8);
		EXPECT_EQ(Text(src), std::string(32, c.want)) << "in place, " << int(c.fill);
	}
}

TEST(Hash, TextTable)
{
	const std::string id(32, 'Q');
	struct Case {
		std::string text;
		bool ok;
	};
	// Exactly 32 characters must remain after trimming. A blank, 31 letters and a blank make 33
	// but trim to 31, so they are refused; a blank in the middle counts as a character.
	const Case cases[] = {
	    {id, true},
	    {" \t" + id + "\t ", true},
	    {id.substr(1), false},
	    {id + "Q", false},
	    {" " + id.substr(1) + " ", false},
	    {"", false},
	    {" \t ", false},
	    // Only blanks and tabs are trimmed.
	    {"\n" + id, false},
	    {id.substr(0, 16) + " " + id.substr(17), true},
	};
	for (const Case &c : cases) {
		// A fill that no case contains, so a write made before a refusal would show.
		union dirmux_hash h = Filled(0xEE);
		EXPECT_EQ(dirmux_hash_txt(&h, c.text.c_str()), c.ok ? 0 : -1)
		    << '"' << c.text << '"';
		if (c.ok)
			EXPECT_EQ(Text(h).size(), 32u);
		else
			EXPECT_EQ(h.h8[0], 0xEE) << "left alone";
	}
	union dirmux_hash h;
	ASSERT_EQ(dirmux_hash_txt(&h, (" " + id).c_str()), 0);
	EXPECT_EQ(Text(h), id);
}

TEST(Hash, StringIsSha256OfTheName)
{
	union dirmux_hash h;
	dirmux_hash_string(&h, "abc");
	const uint8_t want[] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea};
	EXPECT_EQ(memcmp(h.h8, want, sizeof want), 0);
}

TEST(Hash, MixReadsUnalignedDigests)
{
	// The base is aligned, so offsets 1 and 3 are certain to be misaligned for word reads.
	alignas(8) uint8_t buf[40];
	for (size_t i = 0; i < sizeof buf; i++)
		buf[i] = static_cast<uint8_t>(i * 37 + 1);
	union dirmux_hash a = Filled(3), copy;
	memcpy(copy.h8, buf + 3, 32);
	EXPECT_EQ(dirmux_hash_mix(a.h8, buf + 3), dirmux_hash_mix(a.h8, copy.h8));
	EXPECT_NE(dirmux_hash_mix(a.h8, buf), dirmux_hash_mix(a.h8, buf + 1));
}

TEST(Hash, WeightedScoreEdges)
{
	// Hash 0 stands apart at minus infinity, below every finite score; from 1 upwards the score
	// falls as the hash grows.
	EXPECT_EQ(dirmux_weighted_score(0, 1), -INFINITY);
	EXPECT_TRUE(std::isnan(dirmux_weighted_score(0, 0)));
	EXPECT_GT(dirmux_weighted_score(1, 1), dirmux_weighted_score(2, 1));
	EXPECT_GT(dirmux_weighted_score(0xFFFFFFFFu, 1), 0);
	// Half of the 32-bit range: -ln(0.5) is ln 2, so weight 2 scores 2 / 0.693, about 2.885.
	EXPECT_DOUBLE_EQ(dirmux_weighted_score(0x80000000u, 2), 2 / std::log(2.0));
}

// Orders of the sort keys: avoided, then priority, then score (NaN last).
TEST(Hash, OrderIsStrictAndTotal)
{
	auto e = [](uint32_t avoided, int64_t prio, double score) {
		struct dirmux_scored_mxdir x = {};
		x.avoided = avoided;
		x.mxdir.priority = prio;
		x.scores[DIRMUX_LEVEL_TYPE] = score;
		return x;
	};
	// Listed in the expected order, so an entry must come before exactly those with a higher
	// index. Priority -1 with score 0.1 beats priority 1 with score 5, and an avoided entry comes
	// after the others even at priority -9.
	const struct dirmux_scored_mxdir v[] = {e(0, -1, 0.1), e(0, 1, 5),  e(0, 1, 1),
						e(0, 1, NAN),  e(1, -9, 9), e(2, -9, NAN)};
	for (size_t i = 0; i < 6; i++) {
		// An entry never precedes itself, not even the NaN ones; sorting relies on that.
		EXPECT_FALSE(dirmux_scdir_before(v[i], v[i], DIRMUX_LEVEL_TYPE));
		for (size_t j = 0; j < 6; j++)
			EXPECT_EQ(dirmux_scdir_before(v[i], v[j], DIRMUX_LEVEL_TYPE), i < j)
			    << i << j;
	}
}

}  // namespace
