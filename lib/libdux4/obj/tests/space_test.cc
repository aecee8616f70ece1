// Segment lists, the debug map and the allocator's request path on a started book: free
// maps are put together by the test and published without the allocator thread, so every
// case sees exactly the free space it names.
#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dux4/dux4l_obj.h"
#include "space_fixture.h"

// Found by argument lookup: the entry type lives in the global namespace.
static bool operator==(const dux4l_sm_seglist_inner &a, const dux4l_sm_seglist_inner &b)
{
	return a.segno == b.segno && a.n_chunks == b.n_chunks && a.size_by4k == b.size_by4k;
}

static std::ostream &operator<<(std::ostream &os, const dux4l_sm_seglist_inner &e)
{
	return os << "{" << e.segno << ", " << e.n_chunks << ", " << e.size_by4k << "}";
}

namespace {

using spacetest::Extent;
using spacetest::Space;

// ---- Segment lists -------------------------------------------------------------------------

std::vector<dux4l_sm_seglist_inner> Entries(const dux4l_sm_seglist &sl)
{
	return std::vector<dux4l_sm_seglist_inner>(sl.seg, sl.seg + sl.len);
}

// Extents are placed relative to the store's geometry.
struct SegListCase {
	const char *name;
	std::function<std::vector<Extent>(const dux4l_sm_store &)> extents;
	int want_rc;  // of the last fill
	std::function<std::vector<dux4l_sm_seglist_inner>(const dux4l_sm_store &)> want;
};

uint64_t SegEnd(const dux4l_sm_store &s, uint32_t g)
{
	return s.segs[g].store_off_by4k + s.segs[g].size_by4k;
}

const std::vector<SegListCase> kSegListCases = {
    {"crossing_a_boundary_counts_in_both",
     [](const dux4l_sm_store &s) {
	     return std::vector<Extent>{{SegEnd(s, 2) - 4, 10}};
     },
     0,
     [](const dux4l_sm_store &) {
	     return std::vector<dux4l_sm_seglist_inner>{{2, 1, 4}, {3, 1, 6}};
     }},
    {"a_second_extent_joins_its_segment",
     [](const dux4l_sm_store &s) {
	     return std::vector<Extent>{{SegEnd(s, 2) - 4, 10}, {s.segs[2].store_off_by4k, 3}};
     },
     0,
     [](const dux4l_sm_store &) {
	     return std::vector<dux4l_sm_seglist_inner>{{2, 2, 7}, {3, 1, 6}};
     }},
    {"ending_at_the_store_end",
     [](const dux4l_sm_store &s) {
	     return std::vector<Extent>{{s.si.size_by4k - 5, 5}};
     },
     0,
     [](const dux4l_sm_store &s) {
	     return std::vector<dux4l_sm_seglist_inner>{{s.n_segs - 1, 1, 5}};
     }},
    {"ending_one_unit_beyond_the_store",
     [](const dux4l_sm_store &s) {
	     return std::vector<Extent>{{s.si.size_by4k - 5, 6}};
     },
     -1, [](const dux4l_sm_store &) { return std::vector<dux4l_sm_seglist_inner>{}; }},
    {"past_the_regular_segments_is_the_longer_last_one",
     [](const dux4l_sm_store &s) {
	     return std::vector<Extent>{{s.n_segs * s.segsize_by4k, 1}};
     },
     0,
     [](const dux4l_sm_store &s) {
	     return std::vector<dux4l_sm_seglist_inner>{{s.n_segs - 1, 1, 1}};
     }},
    // Each extent lands in its own segment whichever segment the list met last.
    {"next_to_the_segment_met_last_is_another_one",
     [](const dux4l_sm_store &s) {
	     const uint64_t start1 = s.segs[1].store_off_by4k;
	     return std::vector<Extent>{{start1, 2},
					{SegEnd(s, 1) - 1, 1},
					{SegEnd(s, 1), 1},
					{start1 - 1, 1},
					{start1 + 5, 1}};
     },
     0,
     [](const dux4l_sm_store &) {
	     return std::vector<dux4l_sm_seglist_inner>{{1, 3, 4}, {2, 1, 1}, {0, 1, 1}};
     }},
    {"far_into_the_longer_last_segment_after_its_start",
     [](const dux4l_sm_store &s) {
	     return std::vector<Extent>{{s.segs[s.n_segs - 1].store_off_by4k, 1},
					{s.si.size_by4k - 1, 1}};
     },
     0,
     [](const dux4l_sm_store &s) {
	     return std::vector<dux4l_sm_seglist_inner>{{s.n_segs - 1, 2, 2}};
     }},
    // An extent inside the segment met last joins that entry at once; one unit more and
    // it crosses into the next segment.
    {"ending_at_the_end_of_the_segment_met_last",
     [](const dux4l_sm_store &s) {
	     return std::vector<Extent>{{s.segs[2].store_off_by4k, 1}, {SegEnd(s, 2) - 3, 3}};
     },
     0,
     [](const dux4l_sm_store &) {
	     return std::vector<dux4l_sm_seglist_inner>{{2, 2, 4}};
     }},
    {"one_unit_past_the_segment_met_last",
     [](const dux4l_sm_store &s) {
	     return std::vector<Extent>{{s.segs[2].store_off_by4k, 1}, {SegEnd(s, 2) - 3, 4}};
     },
     0,
     [](const dux4l_sm_store &) {
	     return std::vector<dux4l_sm_seglist_inner>{{2, 2, 4}, {3, 1, 1}};
     }},
    {"a_zero_extent_inside_the_segment_met_last_adds_nothing",
     [](const dux4l_sm_store &s) {
	     return std::vector<Extent>{{s.segs[2].store_off_by4k, 1},
					{s.segs[2].store_off_by4k + 1, 0}};
     },
     0,
     [](const dux4l_sm_store &) {
	     return std::vector<dux4l_sm_seglist_inner>{{2, 1, 1}};
     }},
    // Across a head slot (four entries) into a continuation, back and forth between two
    // segments, and a stretch of one segment that the first extent beyond the store ends.
    {"to_and_fro_over_a_head_and_its_continuation",
     [](const dux4l_sm_store &s) {
	     const uint64_t start2 = s.segs[2].store_off_by4k;
	     return std::vector<Extent>{{start2, 1},     {start2 + 1, 2}, {SegEnd(s, 2) - 1, 3},
					{start2 + 3, 1}, {start2 + 4, 1}, {SegEnd(s, 2) + 5, 1},
					{start2 + 5, 4}};
     },
     0,
     [](const dux4l_sm_store &) {
	     return std::vector<dux4l_sm_seglist_inner>{{2, 6, 10}, {3, 2, 3}};
     }},
    {"a_stretch_of_one_segment_then_one_beyond_the_store",
     [](const dux4l_sm_store &s) {
	     const uint64_t start2 = s.segs[2].store_off_by4k;
	     return std::vector<Extent>{{start2, 1}, {start2 + 1, 1}, {s.si.size_by4k - 5, 6}};
     },
     -1,
     [](const dux4l_sm_store &) {
	     return std::vector<dux4l_sm_seglist_inner>{{2, 2, 2}};
     }},
    {"a_zero_extent_adds_nothing",
     [](const dux4l_sm_store &) {
	     return std::vector<Extent>{{7, 0}};
     },
     0, [](const dux4l_sm_store &) { return std::vector<dux4l_sm_seglist_inner>{}; }},
};

void PrintTo(const SegListCase &c, std::ostream *os)
{
	*os << c.name;
}

class SegLists : public ::testing::TestWithParam<SegListCase> {};

TEST_P(SegLists, ExtentsSplitAtSegmentBoundaries)
{
	Space sp("seglist");
	ASSERT_TRUE(sp.Start());
	const dux4l_sm_store &s = *sp.sms;
	// The geometry the cases rely on: a last segment longer than the others.
	ASSERT_GT(s.n_segs, 4u);
	ASSERT_LT(s.n_segs * s.segsize_by4k, s.si.size_by4k);
	dux4l_sm_seglist sl;
	dux4l_sm_seglist_init(&sl, s.store_id);
	int rc = 0;
	for (const Extent &e : GetParam().extents(s)) {
		dux4f_alloc a{};
		a.ext.off_by4k = e.off_by4k;
		a.ext.size_by4k = e.size_by4k;
		rc = fill_seglist(sp.sm, &sl, &a);
	}
	EXPECT_EQ(rc, GetParam().want_rc);
	EXPECT_EQ(Entries(sl), GetParam().want(s));
	dux4l_sm_seglist_cleanup(&sl);
}

// Each segment's first and last units, alone and as a two-unit extent across each
// boundary, on a store whose segment size is no power of two and whose last segment is
// longer than the others.
TEST(SegLists, UnitsAtEverySegmentBoundaryFallInTheirSegments)
{
	Space sp("seglist-bounds");
	ASSERT_TRUE(sp.Start());
	const dux4l_sm_store &s = *sp.sms;
	ASSERT_NE(s.segsize_by4k & (s.segsize_by4k - 1), 0u);
	ASSERT_LT(s.n_segs * s.segsize_by4k, s.si.size_by4k);
	auto fill = [&](uint64_t off, uint32_t size) {
		dux4l_sm_seglist sl;
		dux4l_sm_seglist_init(&sl, s.store_id);
		dux4f_alloc a{};
		a.ext.off_by4k = off;
		a.ext.size_by4k = size;
		EXPECT_EQ(fill_seglist(sp.sm, &sl, &a), 0);
		std::vector<dux4l_sm_seglist_inner> got = Entries(sl);
		dux4l_sm_seglist_cleanup(&sl);
		return got;
	};
	for (uint32_t g = 0; g < s.n_segs; g++) {
		const uint64_t start = s.segs[g].store_off_by4k;
		SCOPED_TRACE(g);
		EXPECT_EQ(fill(start, 1), (std::vector<dux4l_sm_seglist_inner>{{g, 1, 1}}));
		EXPECT_EQ(fill(SegEnd(s, g) - 1, 1),
			  (std::vector<dux4l_sm_seglist_inner>{{g, 1, 1}}));
		if (g > 0) {
			EXPECT_EQ(fill(start - 1, 2),
				  (std::vector<dux4l_sm_seglist_inner>{{g - 1, 1, 1}, {g, 1, 1}}));
		}
	}
	// The units of the last segment past n_segs whole segment sizes.
	EXPECT_EQ(fill(uint64_t{s.n_segs} * s.segsize_by4k, 1),
		  (std::vector<dux4l_sm_seglist_inner>{{s.n_segs - 1, 1, 1}}));
}

// The same extents as an object's allocation entries, filled slot by slot.
TEST_P(SegLists, AnObjectsEntriesCountAsItsExtentsOneByOne)
{
	Space sp("seglist-slots");
	ASSERT_TRUE(sp.Start());
	const dux4l_sm_store &s = *sp.sms;
	const std::vector<Extent> extents = GetParam().extents(s);
	// Left uncommitted: some cases hold an extent beyond the store.
	dux4f_obj *obj = sp.NewObj(1, extents, false);
	dux4l_sm_seglist sl;
	dux4l_sm_seglist_init(&sl, s.store_id);
	EXPECT_EQ(dux4l_sm_seglist_fill_objchain(&sl, sp.sm, obj), GetParam().want_rc);
	EXPECT_EQ(Entries(sl), GetParam().want(s));
	if (GetParam().want_rc == 0) {
		uint32_t units = 0;
		for (const Extent &e : extents)
			units += e.size_by4k;
		EXPECT_EQ(sl.acc_size_by4k, units);
	}
	dux4l_sm_seglist_cleanup(&sl);
}

INSTANTIATE_TEST_SUITE_P(Cases, SegLists, ::testing::ValuesIn(kSegListCases),
			 [](const auto &info) { return std::string(info.param.name); });

// Stores cut into more segments than they have units per segment: the remainder of the
// division all goes to the last segment, which may then be several times as long as the
// others, and every unit of it must still be counted there.
struct GeometryCase {
	const char *name;
	const char *store_size;  // bytes, one 4 KB unit of it the store header
	const char *segments_min;
	uint32_t want_n_segs;
	uint64_t want_segsize_by4k;
	uint32_t want_last_by4k;
};

const std::vector<GeometryCase> kGeometryCases = {
    // 16 segments of 159 units and a last of 174: fewer segments than units.
    {"a_last_segment_longer_than_the_others", "10M", "16", 16, 159, 174},
    // 51 segments of 51 units, the last 51 + 50.
    {"as_many_segments_as_units", "10862592", "51", 51, 51, 101},
    // 52 segments of 51 units, the last exactly twice as long.
    {"one_more_segment_than_units", "11075584", "52", 52, 51, 102},
    // 53 segments of 51 units, the last one unit past twice as long.
    {"last_segment_one_past_twice_the_others", "11288576", "53", 53, 51, 103},
    {"sixty_four_segments_on_ten_megabytes", "10M", "64", 64, 39, 102},
};

void PrintTo(const GeometryCase &c, std::ostream *os)
{
	*os << c.name;
}

class SegListGeometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(SegListGeometry, EveryUnitCountsInTheSegmentHoldingIt)
{
	const GeometryCase &c = GetParam();
	Space sp("seglist-geometry", {},
		 {{"size", c.store_size}, {"segments_minimum", c.segments_min}});
	ASSERT_TRUE(sp.Start()) << sp.fx.dev.LastError();
	const dux4l_sm_store &s = *sp.sms;
	ASSERT_EQ(s.n_segs, c.want_n_segs);
	ASSERT_EQ(s.segsize_by4k, c.want_segsize_by4k);
	ASSERT_EQ(s.segs[s.n_segs - 1].size_by4k, c.want_last_by4k);

	dux4l_sm_seglist sl;
	dux4l_sm_seglist_init(&sl, s.store_id);
	for (uint32_t g = 0; g < s.n_segs; g++)
		for (uint64_t u = s.segs[g].store_off_by4k; u < SegEnd(s, g); u++) {
			dux4f_alloc a{};
			a.ext.off_by4k = u;
			a.ext.size_by4k = 1;
			dux4l_sm_seglist_reset(&sl, s.store_id);
			ASSERT_EQ(fill_seglist(sp.sm, &sl, &a), 0) << "unit " << u;
			ASSERT_EQ(Entries(sl), (std::vector<dux4l_sm_seglist_inner>{{g, 1, 1}}))
			    << "unit " << u;
		}
	// One extent over the whole store splits at every boundary.
	dux4f_alloc all{};
	all.ext.size_by4k = s.si.size_by4k;
	dux4l_sm_seglist_reset(&sl, s.store_id);
	ASSERT_EQ(fill_seglist(sp.sm, &sl, &all), 0);
	ASSERT_EQ(sl.len, s.n_segs);
	for (uint32_t g = 0; g < s.n_segs; g++)
		EXPECT_EQ(sl.seg[g], (dux4l_sm_seglist_inner{g, 1, s.segs[g].size_by4k}));
	dux4l_sm_seglist_cleanup(&sl);

	// Objects over every segment are counted again by the scan of a restart.
	sp.FillStore(100);
	ASSERT_EQ(DUX4L_slotmachine_sync(sp.sm), 0);
	ASSERT_TRUE(sp.fx.Restart());
	const dux4l_sm_store &r = *sp.fx.sm->stores[0].sms;
	ASSERT_EQ(r.n_segs, c.want_n_segs);
	EXPECT_EQ(r.n_objects, c.want_n_segs);
	EXPECT_EQ(sp.fx.counters.book.g_objects, c.want_n_segs);
	for (uint32_t g = 0; g < r.n_segs; g++) {
		EXPECT_EQ(r.segs[g].used_by4k, r.segs[g].size_by4k) << "segment " << g;
		EXPECT_EQ(r.segs[g].n_chunks, 1u) << "segment " << g;
	}
	EXPECT_EQ(r.used_by4k, r.si.size_by4k);
}

INSTANTIATE_TEST_SUITE_P(Cases, SegListGeometry, ::testing::ValuesIn(kGeometryCases),
			 [](const auto &info) { return std::string(info.param.name); });

TEST(SegListStorage, TheEighthSegmentMovesToTheHeapAndCleanupReturnsInline)
{
	dux4l_sm_seglist sl;
	dux4l_sm_seglist_init(&sl, 0);
	for (uint32_t g = 0; g < 7; g++)
		EXPECT_TRUE(dux4l_sm_seglist_add_by_segno(&sl, g, g + 1));
	EXPECT_EQ(sl.seg, sl.inner);
	EXPECT_EQ(sl.size, 7u);
	EXPECT_FALSE(dux4l_sm_seglist_add_by_segno(&sl, 3, 10));
	EXPECT_TRUE(dux4l_sm_seglist_add_by_segno(&sl, 7, 8));
	EXPECT_NE(sl.seg, sl.inner);
	EXPECT_EQ(sl.size, 14u);
	ASSERT_EQ(sl.len, 8u);
	EXPECT_EQ(sl.seg[3], (dux4l_sm_seglist_inner{3, 2, 14}));
	for (uint32_t g = 0; g < 8; g++)
		EXPECT_EQ(sl.seg[g].segno, g);
	EXPECT_FALSE(dux4l_sm_seglist_add_by_segno(&sl, 9, 0));
	EXPECT_EQ(sl.len, 8u);
	dux4l_sm_seglist_reset(&sl, 1);
	EXPECT_EQ(sl.len, 0u);
	EXPECT_EQ(sl.size, 14u);
	EXPECT_EQ(sl.last_slot_seen, -1);
	dux4l_sm_seglist_cleanup(&sl);
	EXPECT_EQ(sl.seg, sl.inner);
	EXPECT_EQ(sl.size, 7u);
}

TEST(SegListStorage, ReserveDoublesFromSevenAndALoneListTakesTheInlineEntries)
{
	dux4l_sm_seglist sl{};
	dux4l_sm_seglist_reserve(&sl, 7);
	EXPECT_EQ(sl.seg, sl.inner);
	EXPECT_EQ(sl.size, 7u);
	dux4l_sm_seglist empty{};
	dux4l_sm_seglist_reserve(&empty, 8);
	EXPECT_NE(empty.seg, empty.inner);
	EXPECT_EQ(empty.size, 14u);
	dux4l_sm_seglist_reserve(&empty, 29);
	EXPECT_EQ(empty.size, 56u);
	dux4l_sm_seglist_reserve(&empty, 0);
	EXPECT_EQ(empty.size, 56u);
	dux4l_sm_seglist_cleanup(&empty);
}

TEST(SegListChains, AChainWithoutExtentsEndsAtItsLastSlotAndExtentsAddUp)
{
	Space sp("seglist-chain");
	ASSERT_TRUE(sp.Start());
	dux4f_obj *bare = sp.NewObj(1);
	const int cont = dux4l_sm_slot_new(sp.sm, DUX4F_SLOT_CONT, static_cast<int>(bare->hdr.idx),
					   static_cast<int>(bare->hdr.idx), nullptr);
	ASSERT_GE(cont, 0);
	dux4l_sm_seglist sl;
	dux4l_sm_seglist_init(&sl, 0);
	ASSERT_EQ(dux4l_sm_seglist_fill_objchain(&sl, sp.sm, bare), 0);
	EXPECT_EQ(sl.len, 0u);
	EXPECT_EQ(sl.acc_size_by4k, 0u);
	EXPECT_EQ(sl.last_slot_seen, cont);

	// Six extents: four in the head, two in a continuation, all in segment 0.
	std::vector<Extent> ext;
	for (uint64_t i = 0; i < 6; i++)
		ext.push_back({i * 3, static_cast<uint32_t>(i + 1)});
	dux4f_obj *obj = sp.NewObj(2, ext);
	dux4l_sm_seglist_reset(&sl, 0);
	ASSERT_EQ(dux4l_sm_seglist_fill_objchain(&sl, sp.sm, obj), 0);
	EXPECT_EQ(sl.acc_size_by4k, 21u);
	EXPECT_EQ(Entries(sl), (std::vector<dux4l_sm_seglist_inner>{{0, 6, 21}}));
	EXPECT_EQ(static_cast<uint32_t>(sl.last_slot_seen), obj->hdr.chain_next);
	dux4l_sm_seglist_cleanup(&sl);
}

TEST(SegListStats, AddThenSubtractRestoresSegmentsStoreAndCounters)
{
	Space sp("seglist-stats");
	ASSERT_TRUE(sp.Start());
	dux4l_sm_store *s = sp.sms;
	dux4l_sm_seglist sl;
	dux4l_sm_seglist_init(&sl, 0);
	dux4l_sm_seglist_add_by_segno(&sl, 1, 10);
	dux4l_sm_seglist_add_by_segno(&sl, 1, 5);
	dux4l_sm_seglist_add_by_segno(&sl, 2, 7);
	ZSYNC_mtx_lock(&s->mtx);
	dux4l_sm_alloc_stats_add_seglist(s, &sl);
	EXPECT_EQ(s->segs[1].used_by4k, 15u);
	EXPECT_EQ(s->segs[1].n_chunks, 2u);
	EXPECT_EQ(s->segs[2].used_by4k, 7u);
	EXPECT_EQ(s->used_by4k, 22u);
	EXPECT_EQ(s->n_chunks, 3u);
	EXPECT_EQ(sp.zsc().g_allocations, 3u);
	EXPECT_EQ(sp.zsc().g_bytes_used, 22u * 4096);
	EXPECT_EQ(sp.zsc().g_bytes_unused, (s->si.size_by4k - 22) * 4096);
	dux4l_sm_alloc_stats_sub_seglist(s, &sl);
	EXPECT_EQ(s->segs[1].used_by4k, 0u);
	EXPECT_EQ(s->used_by4k, 0u);
	EXPECT_EQ(sp.zsc().g_allocations, 0u);
	EXPECT_EQ(sp.zsc().g_bytes_unused, s->si.size_by4k * 4096);
	ZSYNC_mtx_unlock(&s->mtx);
	dux4l_sm_seglist_cleanup(&sl);
}

// ---- Debug map -----------------------------------------------------------------------------

class DebugMapDeath : public ::testing::Test {
protected:
	void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

dux4f_alloc Alloc(uint64_t off, uint32_t size)
{
	dux4f_alloc a{};
	a.ext.off_by4k = off;
	a.ext.size_by4k = size;
	return a;
}

TEST_F(DebugMapDeath, MarkingTwiceOrClearingAClearUnitEndsTheProcess)
{
	dux4l_zbm *map = DUX4L_zbm_new(64);
	const dux4f_alloc a = Alloc(10, 5);
	dux4l_sm_allocdbg_map_alloc(map, &a, true);
	// One unit overlapping at either end is enough.
	const dux4f_alloc tail = Alloc(14, 3);
	const dux4f_alloc head = Alloc(8, 3);
	EXPECT_DEATH(dux4l_sm_allocdbg_map_alloc(map, &tail, true), "");
	EXPECT_DEATH(dux4l_sm_allocdbg_map_alloc(map, &head, true), "");
	const dux4f_alloc after = Alloc(15, 1);
	EXPECT_DEATH(dux4l_sm_allocdbg_map_alloc(map, &after, false), "");
	// The units next to it are free; size 0 changes nothing.
	const dux4f_alloc beside = Alloc(15, 2);
	dux4l_sm_allocdbg_map_alloc(map, &beside, true);
	const dux4f_alloc none = Alloc(10, 0);
	dux4l_sm_allocdbg_map_alloc(map, &none, true);
	dux4l_sm_allocdbg_map_alloc(map, &a, false);
	dux4l_sm_allocdbg_map_alloc(map, &a, true);
	// The last unit of the map is the bound; one past it is outside.
	const dux4f_alloc last = Alloc(63, 1);
	dux4l_sm_allocdbg_map_alloc(map, &last, true);
	const dux4f_alloc past = Alloc(63, 2);
	EXPECT_DEATH(dux4l_sm_allocdbg_map_alloc(map, &past, false), "");
	DUX4L_zbm_destroy(&map);
}

TEST_F(DebugMapDeath, AFreeMapBuildOverUnitsStillMarkedReportsOverlap)
{
	Space sp("dbg-build", {{"debug_alloc", "true"}});
	ASSERT_TRUE(sp.Start());
	ASSERT_NE(sp.sms->alloc.dbg_map, nullptr);
	// Units of segment 1 marked in the map but held by no object the segment knows.
	const dux4f_alloc ghost = Alloc(sp.sms->segs[1].store_off_by4k + 3, 2);
	dux4l_sm_allocdbg_update(sp.sms, &ghost, true);
	EXPECT_DEATH(dux4l_sm_allocdbg_assert_free(sp.sms, ghost.ext.off_by4k + 1),
		     "Overlapping allocation error");
	dux4l_sm_alloc_prepare(sp.sms);
	dux4l_sm_alloc_int *ai = dux4l_sm_alloc_state(sp.sms);
	EXPECT_DEATH(dux4l_sm_alloc_build_freemap(ai, 1, false), "Overlapping allocation error");
	// An object that owns them makes the same build pass.
	dux4f_obj *o = sp.NewObj(9, {{ghost.ext.off_by4k, 2}});
	dux4l_sm_seglist sl;
	dux4l_sm_seglist_init(&sl, 0);
	ASSERT_EQ(dux4l_sm_seglist_fill_objchain(&sl, sp.sm, o), 0);
	dux4l_slist_append(&sp.sms->segs[1].objslots, sp.sms->slist_pool, o->hdr.idx, 9);
	dux4l_sm_seglist_cleanup(&sl);
	dux4l_sm_freemap *map = dux4l_sm_alloc_build_freemap(ai, 1, false);
	ZSYNC_mtx_lock(&sp.sms->mtx);
	dux4l_sm_freemap_destroy(ai, &map);
	ZSYNC_mtx_unlock(&sp.sms->mtx);
	// Freeing the object clears its units; clearing them again ends the process.
	dux4l_sm_allocdbg_freeobj(sp.sms, o);
	dux4l_sm_allocdbg_assert_free(sp.sms, ghost.ext.off_by4k);
	EXPECT_DEATH(dux4l_sm_allocdbg_freeobj(sp.sms, o), "");
}

TEST(DebugMap, MadeAtStartOnlyWithTheBookSetting)
{
	Space off("dbg-off");
	ASSERT_TRUE(off.Start());
	EXPECT_EQ(off.sms->alloc.dbg_map, nullptr);
	Space on("dbg-on", {{"debug_alloc", "true"}});
	ASSERT_TRUE(on.Start());
	ASSERT_NE(on.sms->alloc.dbg_map, nullptr);
	EXPECT_EQ(on.sms->alloc.dbg_map->nbits, on.sms->si.size_by4k);
}

// ---- Requests against hand-made maps ----------------------------------------------------

// Publishes one map of segment segno holding the given free extents (offsets inside the
// segment).
void Publish(Space &sp, uint32_t segno, const std::vector<std::pair<uint32_t, uint32_t>> &free)
{
	dux4l_sm_alloc_int *ai = dux4l_sm_alloc_state(sp.sms);
	ZSYNC_mtx_lock(&sp.sms->mtx);
	dux4l_sm_freemap *map = dux4l_sm_freemap_new(segno);
	for (const auto &f : free)
		dux4l_sm_freemap_put(ai, map, f.first, f.second);
	dux4l_sm_freemap_add(ai, map);
	ZSYNC_mtx_unlock(&sp.sms->mtx);
}

struct ClassCase {
	const char *name;
	std::vector<std::pair<uint32_t, uint32_t>> free;  // in segment 0
	uint32_t min_by4k, size_by4k;
	uint32_t want_size;                                     // 0: NULL
	uint32_t want_off;                                      // inside the segment
	std::vector<std::pair<unsigned, uint64_t>> want_class;  // class counters afterwards
	uint64_t want_truncated, want_queued, want_failure;
};

const std::vector<ClassCase> kClassCases = {
    // Classes 3..11, then 2: a 3-unit extent (class 1) is long enough but never used.
    {"min3_size5_skips_class_1", {{0, 3}}, 3, 5, 0, 0, {{1, 1}}, 0, 1, 1},
    // Without reserve-class space left the map is unpublished, small rest and all.
    {"min3_size5_takes_class_2", {{0, 3}, {8, 4}}, 3, 5, 4, 8, {{1, 0}, {2, 0}}, 1, 0, 0},
    {"1000_of_2048_leaves_a_class_10_rest",
     {{0, 2048}},
     1000,
     1000,
     1000,
     0,
     {{10, 1}, {11, 0}},
     0,
     0,
     0},
    {"3000_is_cut_to_2048", {{0, 2048}}, 1, 3000, 2048, 0, {{11, 0}}, 0, 0, 0},
    {"2049_is_cut_to_2048", {{0, 2048}, {2048, 2048}}, 2048, 2049, 2048, 2048, {{11, 1}}, 0, 0, 0},
    {"min_2048_at_the_bound", {{0, 2048}}, 2048, 2048, 2048, 0, {{11, 0}}, 0, 0, 0},
    {"min_2049_is_refused_unqueued", {{0, 2048}}, 2049, 2049, 0, 0, {{11, 1}}, 0, 0, 0},
    {"a_shorter_extent_above_min_is_truncated", {{0, 600}}, 512, 1000, 600, 0, {{9, 0}}, 1, 0, 0},
    // The class pick at its bounds: the smallest covering class is the request's own,
    // one unit more moves it a class up; below them the pick reaches down to class_min
    // (here 1, a 3-unit extent) and not one class further (min3_size5_skips_class_1).
    // A reserve-class extent keeps the map published, and its counts to be read.
    {"size_4_takes_the_smallest_covering_class_2",
     {{0, 3}, {8, 4}, {16, 8}, {4096, 128}},
     1,
     4,
     4,
     8,
     {{1, 1}, {2, 0}, {3, 1}},
     0,
     0,
     0},
    {"size_5_takes_covering_class_3",
     {{0, 3}, {8, 4}, {16, 8}, {4096, 128}},
     1,
     5,
     5,
     16,
     {{1, 2}, {2, 1}, {3, 0}},
     0,
     0,
     0},
    {"min2_size5_reaches_down_to_class_1", {{0, 3}}, 2, 5, 3, 0, {{1, 0}}, 1, 0, 0},
    // The highest entry of a class follows from its count: six extents fill one array,
    // a seventh opens a new first array of one entry.
    {"six_extents_take_the_last_entry",
     {{0, 4}, {8, 4}, {16, 4}, {24, 4}, {32, 4}, {40, 4}, {4096, 128}},
     4,
     4,
     4,
     40,
     {{2, 5}},
     0,
     0,
     0},
    {"a_seventh_extent_is_taken_from_its_own_array",
     {{0, 4}, {8, 4}, {16, 4}, {24, 4}, {32, 4}, {40, 4}, {48, 4}, {4096, 128}},
     4,
     4,
     4,
     48,
     {{2, 6}},
     0,
     0,
     0},
    {"the_highest_entry_of_the_newest_array_first",
     {{0, 4}, {10, 5}, {20, 6}},
     4,
     4,
     4,
     20,
     {{2, 0}, {1, 0}},
     0,
     0,
     0},
    {"the_rest_stays_mapped_beside_reserve_space",
     {{0, 128}, {128, 128}},
     8,
     8,
     8,
     128,
     {{7, 1}, {6, 1}},
     0,
     0,
     0},
    // A rest that keeps its extent's class stays where the extent was; whether the map
    // still holds reserve space then depends on that class: at the reserve class (7) it
    // stays mapped, one class below it goes, rest and all.
    {"an_in_place_rest_of_the_reserve_class_stays_mapped",
     {{0, 255}},
     1,
     1,
     1,
     0,
     {{7, 1}},
     0,
     0,
     0},
    {"an_in_place_rest_below_the_reserve_class_is_unpublished",
     {{0, 127}},
     1,
     1,
     1,
     0,
     {{6, 0}},
     0,
     0,
     0},
};

class AllocClasses : public ::testing::TestWithParam<ClassCase> {};

TEST_P(AllocClasses, RequestAgainstOneMap)
{
	const ClassCase &c = GetParam();
	Space sp("alloc-class", {}, {{"size", "100M"}, {"segments_minimum", "2"}});
	ASSERT_TRUE(sp.Start());
	dux4f_obj *obj = sp.NewObj(7);
	dux4l_sm_alloc_prepare(sp.sms);
	Publish(sp, 0, c.free);
	uint32_t objoff = 99;
	dux4f_alloc *a = dux4l_sm_alloc(sp.sms, obj, c.min_by4k, c.size_by4k, 0, &objoff);
	if (c.want_size == 0) {
		EXPECT_EQ(a, nullptr);
		EXPECT_EQ(sp.zsc().c_allocation_failure, c.want_failure);
		EXPECT_EQ(sp.zsc().c_allocation_failure_timeout, c.want_queued);
		EXPECT_EQ(obj->n_alloc, 0u);
	} else {
		ASSERT_NE(a, nullptr);
		EXPECT_EQ(a, &obj->objdata[0].alloc);
		EXPECT_EQ(a->ext.size_by4k, c.want_size);
		EXPECT_EQ(a->ext.off_by4k, sp.sms->segs[0].store_off_by4k + c.want_off);
		EXPECT_EQ(objoff, 0u);
		EXPECT_EQ(sp.zsc().c_allocation_success, 1u);
		EXPECT_EQ(sp.sms->segs[0].used_by4k, c.want_size);
		EXPECT_EQ(sp.zsc().g_bytes_used, uint64_t{c.want_size} * 4096);
		EXPECT_EQ(sp.sms->segs[0].objslots.n, 1u);
	}
	EXPECT_EQ(sp.zsc().c_allocation_success_truncated, c.want_truncated);
	EXPECT_EQ(sp.zsc().c_allocation_queued, c.want_queued);
	EXPECT_EQ(sp.zsc().g_allocation_queue, 0u);
	for (const auto &wc : c.want_class) {
		uint64_t *field = &sp.zsc().g_reserve_class_0 + wc.first;
		EXPECT_EQ(*field, wc.second) << "class " << wc.first;
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, AllocClasses, ::testing::ValuesIn(kClassCases),
			 [](const auto &info) { return std::string(info.param.name); });

TEST(AllocRequests, BeforeTheStartNullAndTheSniperOnlyBeforeIt)
{
	Space sp("alloc-before");
	ASSERT_TRUE(sp.Start());
	dux4f_obj *obj = sp.NewObj(1);
	EXPECT_EQ(dux4l_sm_alloc(sp.sms, obj, 1, 1, -1, nullptr), nullptr);
	dux4test::SniperRecorder sniper;
	const uint64_t unique = sp.sms->si.store_unique;
	EXPECT_EQ(DUX4L_slotmachine_set_sniper(sp.sm, unique + 1,
					       dux4test::SniperRecorder::Callback, &sniper),
		  -1);
	EXPECT_EQ(DUX4L_slotmachine_set_sniper(sp.sm, unique, dux4test::SniperRecorder::Callback,
					       &sniper),
		  0);
	EXPECT_EQ(DUX4L_slotmachine_start_alloc(sp.sm, unique), 0);
	EXPECT_EQ(DUX4L_slotmachine_start_alloc(sp.sm, unique), -1);
	EXPECT_EQ(DUX4L_slotmachine_set_sniper(sp.sm, unique, dux4test::SniperRecorder::Callback,
					       nullptr),
		  -1);
	EXPECT_EQ(sp.sms->alloc.snipe_priv, &sniper);
}

// The free map as the request path leaves it, spelled out with plain containers: per class
// its arrays (first array first), each entry {off, len}, {0, 0} when empty.
using MapModel = std::vector<std::vector<std::vector<std::pair<uint32_t, uint32_t>>>>;

MapModel ModelOf(const dux4l_sm_freemap *map)
{
	MapModel m(DUX4L_SM_N_CLASSES);
	for (unsigned c = 0; c < DUX4L_SM_N_CLASSES; c++) {
		const ext_array *arr;
		STAILQ_FOREACH(arr, &map->cls[c].head, list)
		{
			m[c].emplace_back();
			for (ext_free e : arr->a)
				m[c].back().emplace_back(ext_free_off(e), ext_free_len(e));
		}
	}
	return m;
}

// A take of the highest entry of the class's first array, and the remainder put back into
// the first empty entry of the class's first array or a new array before it, one step
// after the other.
void ModelRequest(MapModel &m, unsigned ci, uint32_t size)
{
	auto &arrays = m[ci];
	ASSERT_FALSE(arrays.empty());
	auto &first = arrays.front();
	int k = DUX4L_SM_EXT_ARRAY_N - 1;
	while (k >= 0 && first[static_cast<size_t>(k)].second == 0)
		k--;
	ASSERT_GE(k, 0);
	const auto [off, len] = first[static_cast<size_t>(k)];
	first[static_cast<size_t>(k)] = {0, 0};
	if (k == 0)
		arrays.erase(arrays.begin());
	const uint32_t taken = std::min(len, size);
	if (len == taken)
		return;
	auto &to = m[dux4l_sm_size_to_class(len - taken)];
	if (!to.empty()) {
		auto slot = std::find(to.front().begin(), to.front().end(), std::make_pair(0u, 0u));
		if (slot != to.front().end()) {
			*slot = {off + taken, len - taken};
			return;
		}
	}
	to.insert(to.begin(),
		  std::vector<std::pair<uint32_t, uint32_t>>(DUX4L_SM_EXT_ARRAY_N, {0, 0}));
	to.front()[0] = {off + taken, len - taken};
}

// The class a request of min 1 picks: the smallest mapped one that covers the size, else
// the largest mapped one below it; DUX4L_SM_N_CLASSES when nothing is mapped.
unsigned PickClass(const dux4l_sm_alloc_int *ai, uint32_t size)
{
	const unsigned want = dux4l_sm_class_roundup(size);
	for (unsigned c = want; c < DUX4L_SM_N_CLASSES; c++)
		if (ai->mapped[c] > 0)
			return c;
	for (unsigned c = want; c-- > 0;)
		if (ai->mapped[c] > 0)
			return c;
	return DUX4L_SM_N_CLASSES;
}

// Request sizes carve the map's extents down through their classes: rests that keep their
// class (from entry 0 and from higher entries of the first array), rests that fall a class,
// and exact takes; after every request the map, the class counts and the reserve must be
// what taking the extent and putting its rest back one after the other gives.
TEST(AllocRequests, CarvingKeepsTheMapAsTakeThenPutWould)
{
	Space sp("alloc-carve", {}, {{"size", "400M"}, {"segments_minimum", "2"}});
	ASSERT_TRUE(sp.Start());
	ASSERT_GT(sp.sms->segs[0].size_by4k, 20u * 2048 + 2803);  // holds the extents below
	std::vector<dux4f_obj *> objs;
	for (uint64_t z = 1; z <= 4; z++)
		objs.push_back(sp.NewObj(z));
	dux4l_sm_alloc_prepare(sp.sms);
	dux4l_sm_alloc_int *ai = dux4l_sm_alloc_state(sp.sms);
	// Four class-11 arrays (the first holding two extents), class-10 and class-1 extents.
	std::vector<std::pair<uint32_t, uint32_t>> free;
	for (uint32_t i = 0; i < 20; i++)
		free.emplace_back(i * 2048, 2048);
	free.emplace_back(20 * 2048, 1500);
	free.emplace_back(20 * 2048 + 1600, 1100);
	free.emplace_back(20 * 2048 + 2800, 3);
	Publish(sp, 0, free);
	ZSYNC_mtx_lock(&sp.sms->mtx);
	dux4l_sm_freemap *map = TAILQ_FIRST(&ai->maps);
	MapModel model = ModelOf(map);
	ZSYNC_mtx_unlock(&sp.sms->mtx);

	const uint32_t sizes[] = {1, 1, 700, 100, 276, 2048, 1, 1000, 47, 1, 2, 3000, 513, 1};
	size_t n = 0;
	for (int round = 0; round < 40; round++)
		for (uint32_t size : sizes) {
			SCOPED_TRACE("request " + std::to_string(n) + " of " +
				     std::to_string(size));
			dux4f_obj *obj = objs[n++ % objs.size()];
			if (obj->n_alloc == DUX4F_OBJ_DATA_MAX)
				obj->n_alloc = 0;
			ZSYNC_mtx_lock(&sp.sms->mtx);
			// Once its reserve-class space is gone the map is unpublished: the end.
			const bool still_mapped = TAILQ_FIRST(&ai->maps) == map;
			const unsigned ci = PickClass(ai, std::min(size, 2048u));
			ZSYNC_mtx_unlock(&sp.sms->mtx);
			if (!still_mapped) {
				EXPECT_GT(n, 80u);
				return;
			}
			ASSERT_LE(ci, DUX4L_SM_CLASS_MAX);
			ASSERT_NE(dux4l_sm_alloc(sp.sms, obj, 1, size, 0, nullptr), nullptr);
			ModelRequest(model, ci, std::min(size, 2048u));
			ZSYNC_mtx_lock(&sp.sms->mtx);
			if (TAILQ_FIRST(&ai->maps) == map) {
				EXPECT_EQ(ModelOf(map), model);
				size_t reserve = 0;
				for (unsigned c = 0; c < DUX4L_SM_N_CLASSES; c++) {
					size_t count = 0;
					for (const auto &arr : model[c])
						for (const auto &e : arr)
							count += e.second > 0;
					EXPECT_EQ(map->cls[c].n, count) << "class " << c;
					EXPECT_EQ(ai->mapped[c], count) << "class " << c;
					EXPECT_EQ(*(&sp.zsc().g_reserve_class_0 + c), count)
					    << "class " << c;
					if (c >= ai->reserve_class_min)
						reserve += count << c;
				}
				EXPECT_EQ(ai->reserve_by4k, reserve);
				EXPECT_EQ(sp.zsc().g_reserve_bytes, reserve * 4096);
			}
			ZSYNC_mtx_unlock(&sp.sms->mtx);
			if (HasFailure())
				return;
		}
}

TEST(AllocRequests, AFullHeadGetsAContinuationThatAFailedRequestGivesBack)
{
	Space sp("alloc-cont");
	ASSERT_TRUE(sp.Start());
	dux4f_obj *obj = sp.NewObj(3, {{0, 1}, {1, 1}, {2, 1}, {3, 1}});
	sp.Account(obj);
	dux4l_sm_alloc_prepare(sp.sms);
	ASSERT_EQ(DUX4L_slotmachine_sync(sp.sm), 0);
	auto free_slots = [&] {
		ZSYNC_mtx_lock(&sp.sm->freeslots_mtx);
		const uint32_t n = sp.sm->n_freeslots;
		ZSYNC_mtx_unlock(&sp.sm->freeslots_mtx);
		return n;
	};
	const uint32_t free0 = free_slots();

	// Nothing mapped: the continuation taken for it is cut off and freed.
	EXPECT_EQ(dux4l_sm_alloc(sp.sms, obj, 1, 1, 0, nullptr), nullptr);
	EXPECT_EQ(obj->hdr.chain_next, DUX4F_SLOTCHAIN_END);
	ASSERT_EQ(DUX4L_slotmachine_sync(sp.sm), 0);
	EXPECT_EQ(free_slots(), free0);

	// With space the entry lands in a new continuation, at the object's end.
	Publish(sp, 1, {{0, 1024}});
	uint32_t objoff = 0;
	dux4f_alloc *a = dux4l_sm_alloc(sp.sms, obj, 8, 8, 0, &objoff);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(objoff, 4u);
	const dux4f_cont *cont = DUX4L_slot_cont_c(sp.sm, obj->hdr.chain_next);
	ASSERT_NE(cont, nullptr);
	EXPECT_EQ(cont->objidx, obj->hdr.idx);
	EXPECT_EQ(cont->n_alloc, 1u);
	EXPECT_EQ(a, &cont->contdata[0].alloc);
	// The object gained segment 1; its pair is appended there once.
	EXPECT_EQ(sp.sms->segs[1].objslots.n, 1u);
	ASSERT_NE(dux4l_sm_alloc(sp.sms, obj, 8, 8, 0, nullptr), nullptr);
	EXPECT_EQ(sp.sms->segs[1].objslots.n, 1u);
}

// An object spans at most 0xffffffff units: a request is refused, before it takes a
// continuation, when the largest extent it could get would end one unit past that, and
// served when it would end on it. The object is made of whole-store extents (they may
// overlap: nothing but the request reads them) ending 8 units short of the bound.
TEST(AllocRequests, AnObjectEndsAtTheLargest32BitOffset)
{
	Space sp("alloc-objmax", {{"size", "16M"}}, {{"size", "400M"}});
	ASSERT_TRUE(sp.Start());
	const uint64_t whole = sp.sms->si.size_by4k;
	ASSERT_LE(whole, uint64_t{0xfffff});  // fits an entry
	constexpr uint64_t kTotal = 0xffffffffull - 8;
	std::vector<Extent> extents(kTotal / whole, Extent{0, static_cast<uint32_t>(whole)});
	extents.push_back({0, static_cast<uint32_t>(kTotal % whole)});
	dux4f_obj *obj = sp.NewObj(5, extents);
	ASSERT_EQ(sp.Extents(obj).size(), extents.size());
	dux4l_sm_alloc_prepare(sp.sms);
	Publish(sp, 0, {{0, 2048}});
	auto chain_len = [&] {
		uint32_t n = 1;
		for (uint32_t i = obj->hdr.chain_next; i != DUX4F_SLOTCHAIN_END;
		     i = DUX4L_slot_c(sp.sm, i)->hdr.chain_next)
			n++;
		return n;
	};
	const uint32_t slots0 = chain_len();

	const struct {
		const char *name;
		uint32_t min_by4k, size_by4k;
		bool served;
	} rows[] = {
	    {"one_unit_past_the_bound", 1, 9, false},
	    {"a_minimum_past_the_bound", 9, 9, false},
	    {"a_size_cut_to_2048_past_it", 1, 3000, false},
	    {"ending_on_the_bound", 1, 8, true},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		uint32_t objoff = 0;
		dux4f_alloc *a = dux4l_sm_alloc(sp.sms, obj, r.min_by4k, r.size_by4k, 0, &objoff);
		if (!r.served) {
			EXPECT_EQ(a, nullptr);
			EXPECT_EQ(chain_len(), slots0);
			EXPECT_EQ(sp.Counter(sp.zsc().c_allocation_queued), 0u);
			continue;
		}
		ASSERT_NE(a, nullptr);
		EXPECT_EQ(objoff, kTotal);
		EXPECT_EQ(a->ext.size_by4k, 8u);
		EXPECT_EQ(uint64_t{objoff} + a->ext.size_by4k, 0xffffffffull);
	}
	// Nothing more fits: even one unit is refused.
	EXPECT_EQ(dux4l_sm_alloc(sp.sms, obj, 1, 1, 0, nullptr), nullptr);
	EXPECT_EQ(sp.Counter(sp.zsc().c_allocation_success), 1u);
	EXPECT_EQ(sp.Counter(sp.zsc().c_allocation_failure), 0u);
}

// Whether a request that takes its extent from segment 1 enters the object into that
// segment's list, for an object whose head is its only slot: the head's extents, given
// against segment 1's first unit (s) and the unit past its last (e), decide.
struct HeadSegmentCase {
	const char *name;
	std::vector<std::pair<int64_t, uint32_t>> from_start;  // offsets against s
	std::vector<std::pair<int64_t, uint32_t>> from_end;    // offsets against e
	bool qtag_names_segment;  // a qtag before the extents whose bytes read as one in it
	uint32_t want_pairs;
};

const std::vector<HeadSegmentCase> kHeadSegmentCases = {
    {"no_extent_yet", {}, {}, false, 1},
    {"an_extent_in_an_earlier_segment", {{-100, 8}}, {}, false, 1},
    {"an_extent_ending_where_the_segment_starts", {{-8, 8}}, {}, false, 1},
    {"an_extent_on_the_segments_first_unit", {{0, 1}}, {}, false, 0},
    {"an_extent_reaching_into_the_segment", {{-4, 8}}, {}, false, 0},
    {"an_extent_on_the_segments_last_unit", {}, {{-1, 1}}, false, 0},
    {"an_extent_starting_where_the_segment_ends", {}, {{0, 4}}, false, 1},
    {"an_empty_entry_inside_the_segment", {{4, 0}}, {}, false, 1},
    // A full head: the entry goes to a new continuation, the head still decides.
    {"the_last_of_four_extents_in_the_segment",
     {{-100, 1}, {-90, 1}, {-80, 1}, {9, 1}},
     {},
     false,
     0},
    {"four_extents_elsewhere", {{-100, 1}, {-90, 1}, {-80, 1}}, {{5, 1}}, false, 1},
    {"a_qtag_is_no_extent", {{-100, 8}}, {}, true, 1},
};

class AllocHeadSegment : public ::testing::TestWithParam<HeadSegmentCase> {};

TEST_P(AllocHeadSegment, TheObjectEntersTheSegmentOnceItsHeadHasNoExtentThere)
{
	const HeadSegmentCase &c = GetParam();
	Space sp("alloc-headseg", {}, {{"size", "100M"}, {"segments_minimum", "4"}});
	ASSERT_TRUE(sp.Start());
	const dux4l_sm_storeseg &seg = sp.sms->segs[1];
	ASSERT_GT(seg.size_by4k, 2048u);
	const int64_t s = static_cast<int64_t>(seg.store_off_by4k);
	const int64_t e = s + seg.size_by4k;
	std::vector<Extent> extents;
	for (const auto &x : c.from_start)
		extents.push_back({static_cast<uint64_t>(s + x.first), x.second});
	for (const auto &x : c.from_end)
		extents.push_back({static_cast<uint64_t>(e + x.first), x.second});
	dux4f_obj *obj = sp.NewObj(7, {}, false);
	if (c.qtag_names_segment) {
		dux4f_alloc inside{};
		inside.ext.off_by4k = static_cast<uint64_t>(s + 2);
		inside.ext.size_by4k = 2;
		memcpy(obj->objdata[0].qtag.hash.bytes, &inside, sizeof inside);
		obj->n_qtag = 1;
	}
	for (const Extent &x : extents) {
		dux4f_alloc &a = obj->objdata[dux4f_objdata_n(obj)].alloc;
		a.ext.off_by4k = x.off_by4k;
		a.ext.size_by4k = x.size_by4k;
		obj->n_alloc++;
	}
	ASSERT_EQ(obj->hdr.chain_next, DUX4F_SLOTCHAIN_END);
	dux4l_sm_alloc_prepare(sp.sms);
	Publish(sp, 1, {{1024, 1024}});
	ASSERT_NE(dux4l_sm_alloc(sp.sms, obj, 1, 1, 0, nullptr), nullptr);
	EXPECT_EQ(sp.sms->segs[1].objslots.n, c.want_pairs);
	// The next request meets the new extent, in the head or in the continuation.
	ASSERT_NE(dux4l_sm_alloc(sp.sms, obj, 1, 1, 0, nullptr), nullptr);
	EXPECT_EQ(sp.sms->segs[1].objslots.n, c.want_pairs);
}

INSTANTIATE_TEST_SUITE_P(Heads, AllocHeadSegment, ::testing::ValuesIn(kHeadSegmentCases),
			 [](const ::testing::TestParamInfo<HeadSegmentCase> &i) {
				 return std::string(i.param.name);
			 });

TEST(AllocRequests, TmoZeroQueuesAndTimesOutAtOnce)
{
	Space sp("alloc-tmo0");
	ASSERT_TRUE(sp.Start());
	dux4f_obj *obj = sp.NewObj(4);
	dux4l_sm_alloc_prepare(sp.sms);
	EXPECT_EQ(dux4l_sm_alloc(sp.sms, obj, 1, 1, 0, nullptr), nullptr);
	EXPECT_EQ(sp.zsc().c_allocation_queued, 1u);
	EXPECT_EQ(sp.zsc().c_allocation_failure_timeout, 1u);
	EXPECT_EQ(sp.zsc().c_allocation_failure, 1u);
	EXPECT_EQ(sp.zsc().g_allocation_queue, 0u);
	// A short wait times out the same way.
	EXPECT_EQ(dux4l_sm_alloc(sp.sms, obj, 1, 1, 0.01, nullptr), nullptr);
	EXPECT_EQ(sp.zsc().c_allocation_failure_timeout, 2u);
}

TEST(AllocRequests, PublishingServesTheQueueInOrderAndEmptiedMapsAreUnpublished)
{
	Space sp("alloc-queue");
	ASSERT_TRUE(sp.Start());
	dux4f_obj *a = sp.NewObj(5);
	dux4l_sm_alloc_prepare(sp.sms);
	dux4l_sm_alloc_int *ai = dux4l_sm_alloc_state(sp.sms);
	// A waiter queued by hand, as a requester leaves it, served by the next publish.
	dux4l_sm_seglist sl;
	dux4l_sm_seglist_init(&sl, 0);
	dux4l_sm_allocqueue w{};
	w.magic = DUX4L_SM_ALLOCQUEUE_MAGIC;
	w.arq = {a->hdr.idx, 5, a->hdr.idx, 2, 2, &sl};
	ZSYNC_cond_init(&w.cond, CLOCK_MONOTONIC, nullptr);
	ZSYNC_mtx_lock(&sp.sms->mtx);
	TAILQ_INSERT_TAIL(&ai->queue, &w, list);
	ZSYNC_mtx_unlock(&sp.sms->mtx);
	const uint32_t rc_min = ai->reserve_class_min;
	// One extent of the reserve class: taking it empties the map of reserve space.
	Publish(sp, 2, {{0, 1u << rc_min}});
	EXPECT_EQ(w.triggered, 1u);
	ASSERT_NE(w.return_alloc, nullptr);
	EXPECT_EQ(w.return_alloc->ext.off_by4k, sp.sms->segs[2].store_off_by4k);
	EXPECT_TRUE(TAILQ_EMPTY(&ai->queue));
	EXPECT_EQ(sp.sms->segs[2].alloc.state, seg_unmapped);
	EXPECT_EQ(sp.zsc().g_mapped_segments, 0u);
	EXPECT_EQ(sp.zsc().g_reserve_bytes, 0u);
	ZSYNC_mtx_lock(&sp.sms->mtx);
	EXPECT_FALSE(TAILQ_EMPTY(&ai->maps_removed));
	dux4l_sm_alloc_clean_freemap(ai);
	ZSYNC_mtx_unlock(&sp.sms->mtx);
	ZSYNC_cond_fini(&w.cond);
	dux4l_sm_seglist_cleanup(&sl);
}

TEST(FreeMapBuild, AFreeStretchBecomesRunsOfAtMost2048AndStalePairsGo)
{
	Space sp("build", {}, {{"size", "100M"}, {"segments_minimum", "2"}});
	ASSERT_TRUE(sp.Start());
	const dux4l_sm_storeseg &seg = sp.sms->segs[0];
	ASSERT_GT(seg.size_by4k, 5000u);
	// Units 5000 and up are held; an object elsewhere and a pair of a freed slot are
	// stale in the segment's list.
	dux4f_obj *holder = sp.NewObj(11, {{5000, seg.size_by4k - 5000}});
	sp.Account(holder);
	dux4f_obj *elsewhere = sp.NewObj(12, {{sp.sms->segs[1].store_off_by4k, 10}});
	dux4l_slist_append(&sp.sms->segs[0].objslots, sp.sms->slist_pool, elsewhere->hdr.idx, 12);
	dux4l_slist_append(&sp.sms->segs[0].objslots, sp.sms->slist_pool, holder->hdr.idx, 999);
	ASSERT_EQ(sp.sms->segs[0].objslots.n, 3u);
	dux4l_sm_alloc_prepare(sp.sms);
	dux4l_sm_alloc_int *ai = dux4l_sm_alloc_state(sp.sms);
	dux4l_sm_freemap *map = dux4l_sm_alloc_build_freemap(ai, 0, false);
	EXPECT_EQ(sp.sms->segs[0].objslots.n, 1u);
	EXPECT_EQ(map->cls[11].n, 2u);
	EXPECT_EQ(map->cls[9].n, 1u);
	std::vector<std::pair<uint32_t, uint32_t>> runs;
	for (unsigned c = 0; c < DUX4L_SM_N_CLASSES; c++) {
		ext_array *arr;
		STAILQ_FOREACH(arr, &map->cls[c].head, list)
		for (ext_free e : arr->a)
			if (ext_free_len(e) != 0)
				runs.push_back({ext_free_off(e), ext_free_len(e)});
	}
	std::sort(runs.begin(), runs.end());
	EXPECT_EQ(runs, (std::vector<std::pair<uint32_t, uint32_t>>{
			    {0, 2048}, {2048, 2048}, {4096, 904}}));
	ZSYNC_mtx_lock(&sp.sms->mtx);
	EXPECT_FALSE(dux4l_sm_freemap_empty(ai, map));
	dux4l_sm_freemap_add(ai, map);
	EXPECT_EQ(sp.zsc().g_reserve_class_11, 2u);
	EXPECT_EQ(sp.zsc().g_reserve_class_9, 1u);
	EXPECT_EQ(sp.zsc().g_mapped_segments, 1u);
	// Reserve class 7 (512 KB chunks): 2048 + 2048 + 512 units count.
	EXPECT_EQ(sp.zsc().g_reserve_bytes, (2048u + 2048u + 512u) * 4096);
	ZSYNC_mtx_unlock(&sp.sms->mtx);
}

// Space freed by a delete returns only with a new map of its segment, and only after a
// journal sync that succeeded: a failed one may have left the deletion off the disk.
TEST(FreeMapBuild, FreedSpaceReturnsOnlyThroughASyncedRemap)
{
	Space sp("freed");
	ASSERT_TRUE(sp.Start());
	std::vector<dux4f_obj *> objs = sp.FillStore(40);
	dux4f_obj *o = sp.NewObj(77);
	dux4l_sm_alloc_prepare(sp.sms);
	dux4l_sm_alloc_int *ai = dux4l_sm_alloc_state(sp.sms);
	// What a delete does to the space: statistics only.
	dux4l_sm_seglist sl;
	dux4l_sm_seglist_init(&sl, 0);
	ASSERT_EQ(dux4l_sm_seglist_fill_objchain(&sl, sp.sm, objs[2]), 0);
	ZSYNC_mtx_lock(&sp.sms->mtx);
	dux4l_sm_alloc_stats_sub_seglist(sp.sms, &sl);
	ZSYNC_mtx_unlock(&sp.sms->mtx);
	dux4l_sm_seglist_cleanup(&sl);
	dux4l_sm_slot_freechain(sp.sm, objs[2]->hdr.idx);
	EXPECT_EQ(sp.sms->segs[2].used_by4k, 0u);
	EXPECT_EQ(dux4l_sm_alloc(sp.sms, o, 1, 1, 0, nullptr), nullptr);

	ASSERT_EQ(DUX4L_slotmachine_sync(sp.sm), 0);
	struct {
		int sync_rc;
		bool published;
	} cases[] = {{-1, false}, {0, true}};
	for (const auto &c : cases) {
		dux4l_sm_freemap *map = dux4l_sm_alloc_build_freemap(ai, 2, false);
		ZSYNC_mtx_lock(&sp.sms->mtx);
		EXPECT_EQ(dux4l_sm_alloc_publish_synced(ai, &map, c.sync_rc), c.published);
		EXPECT_EQ(map, nullptr);
		EXPECT_EQ(sp.zsc().g_mapped_segments, c.published ? 1u : 0u);
		ZSYNC_mtx_unlock(&sp.sms->mtx);
	}
	// The freed slot's pair left the segment's list with the build.
	EXPECT_EQ(sp.sms->segs[2].objslots.n, 0u);
	dux4f_alloc *a = dux4l_sm_alloc(sp.sms, o, 1, 1, 0, nullptr);
	ASSERT_NE(a, nullptr);
	EXPECT_GE(a->ext.off_by4k, sp.sms->segs[2].store_off_by4k);
	EXPECT_LT(a->ext.off_by4k, sp.sms->segs[3].store_off_by4k);
}

// The units a new map of segment g offers, relative to the segment.
std::set<uint32_t> MappedUnits(Space &sp, uint32_t g)
{
	dux4l_sm_alloc_int *ai = dux4l_sm_alloc_state(sp.sms);
	dux4l_sm_freemap *map = dux4l_sm_alloc_build_freemap(ai, g, false);
	std::set<uint32_t> units;
	for (unsigned c = 0; c < DUX4L_SM_N_CLASSES; c++) {
		ext_array *arr;
		STAILQ_FOREACH(arr, &map->cls[c].head, list)
		for (ext_free e : arr->a)
			for (uint32_t u = 0; u < ext_free_len(e); u++)
				units.insert(ext_free_off(e) + u);
	}
	ZSYNC_mtx_lock(&sp.sms->mtx);
	dux4l_sm_freemap_destroy(ai, &map);
	ZSYNC_mtx_unlock(&sp.sms->mtx);
	return units;
}

// A trim shortens the last extent in memory only: until the object's next commit is in
// the journal the book holds the untrimmed object, so no map may offer the units cut.
struct TrimCase {
	const char *name;
	unsigned n_extents;  // one unit each, the last of four; a fifth lies in a continuation
	uint32_t newsize_by4k;
	bool held;  // the cut units stay out of maps after the trim
	void (*journal)(dux4l_slotmachine *, dux4f_obj *);  // what the host does next
	bool released;                                      // the cut units are back after it
};

void Commit(dux4l_slotmachine *sm, dux4f_obj *o)
{
	DUX4L_obj_commit(sm, o, nullptr);
}
void Update(dux4l_slotmachine *sm, dux4f_obj *o)
{
	DUX4L_obj_update(sm, o, nullptr);
}

const TrimCase kTrimCases[] = {
    {"head_extent_then_commit", 2, 1, true, Commit, true},
    {"head_extent_then_update", 2, 1, true, Update, true},
    {"head_extent_to_0_then_commit", 2, 0, true, Commit, true},
    {"continuation_extent_then_commit", 5, 1, true, Commit, true},
    {"continuation_extent_then_update_of_the_head", 5, 1, true, Update, false},
    // The trim itself journals the slot ending the chain and frees the emptied one.
    {"continuation_emptied", 5, 0, false, nullptr, false},
};

void PrintTo(const TrimCase &c, std::ostream *os)
{
	*os << c.name;
}

class TrimHold : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimHold, UnitsATrimCutStayOutOfMapsUntilTheObjectIsJournalled)
{
	const TrimCase &c = GetParam();
	Space sp("trim-hold");
	ASSERT_TRUE(sp.Start());
	const uint32_t g = 2;
	const uint64_t base = sp.sms->segs[g].store_off_by4k;
	std::vector<Extent> ext;
	for (unsigned i = 0; i + 1 < c.n_extents; i++)
		ext.push_back({base + i, 1});
	ext.push_back({base + c.n_extents - 1, 4});
	dux4f_obj *o = sp.NewObj(31, ext);
	sp.Account(o);
	dux4l_sm_alloc_prepare(sp.sms);
	std::set<uint32_t> cut;
	for (uint32_t u = c.newsize_by4k; u < 4; u++)
		cut.insert(c.n_extents - 1 + u);
	ASSERT_EQ(DUX4L_slotmachine_sync(sp.sm), 0);
	DUX4L_obj_trim_last_alloc(sp.sm, o, c.n_extents - 1, c.newsize_by4k);
	ASSERT_EQ(DUX4L_slotmachine_sync(sp.sm), 0);
	auto offered = [&] {
		const std::set<uint32_t> units = MappedUnits(sp, g);
		unsigned n = 0;
		for (uint32_t u : cut)
			n += units.count(u) != 0;
		return n;
	};
	EXPECT_EQ(offered(), c.held ? 0u : cut.size()) << "after the trim";
	if (c.journal == nullptr)
		return;
	c.journal(sp.sm, o);
	ASSERT_EQ(DUX4L_slotmachine_sync(sp.sm), 0);
	EXPECT_EQ(offered(), c.released ? cut.size() : 0u) << "after the host's journal entry";
	if (!c.released) {
		DUX4L_obj_commit(sp.sm, o, nullptr);
		ASSERT_EQ(DUX4L_slotmachine_sync(sp.sm), 0);
		EXPECT_EQ(offered(), cut.size()) << "after a commit";
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, TrimHold, ::testing::ValuesIn(kTrimCases),
			 [](const ::testing::TestParamInfo<TrimCase> &i) {
				 return std::string(i.param.name);
			 });

// The build reads an object's head and then its continuations while the object's owner may
// change the chain: a request that took a continuation for a full head and failed cuts it
// off and frees it again, and so does a trim that empties it. The sniper, called between
// the two reads, does one of them here. The object keeps its units in the segment, so it
// must stay in the segment's list: else the next build offers those units to others.
struct ChainCutCase {
	const char *name;
	std::vector<Extent> in_cont;  // the continuation's extents (offsets from the segment)
	void (*cut)(Space &sp, dux4f_obj *o, uint32_t cont);
};

const ChainCutCase kChainCutCases[] = {
    {"a_failed_requests_continuation",
     {},
     [](Space &sp, dux4f_obj *o, uint32_t cont) {
	     dux4l_sm_slot_breakchain(sp.sm, cont, o->hdr.idx);
	     dux4l_sm_slot_commit(sp.sm, o->hdr.idx, nullptr);
	     EXPECT_EQ(dux4l_sm_slot_freechain(sp.sm, cont), 1u);
     }},
    {"a_continuation_a_trim_empties",
     {{20, 1}},
     [](Space &sp, dux4f_obj *o, uint32_t) { DUX4L_obj_trim_last_alloc(sp.sm, o, 7, 0); }},
};

void PrintTo(const ChainCutCase &c, std::ostream *os)
{
	*os << c.name;
}

class FreeMapChainCut : public ::testing::TestWithParam<ChainCutCase> {};

TEST_P(FreeMapChainCut, TheObjectStaysInTheSegment)
{
	const ChainCutCase &c = GetParam();
	Space sp("build-chaincut");
	ASSERT_TRUE(sp.Start());
	const uint32_t g = 2;
	const uint64_t base = sp.sms->segs[g].store_off_by4k;
	std::vector<Extent> ext = {{base, 1}, {base + 1, 1}, {base + 2, 1}, {base + 3, 4}};
	for (const Extent &e : c.in_cont)
		ext.push_back({base + e.off_by4k, e.size_by4k});
	dux4f_obj *o = sp.NewObj(51, ext);
	sp.Account(o);
	const uint32_t oidx = o->hdr.idx;
	if (c.in_cont.empty()) {
		ASSERT_GE(dux4l_sm_slot_new(sp.sm, DUX4F_SLOT_CONT, static_cast<int>(oidx),
					    static_cast<int>(oidx), nullptr),
			  0);
	}
	const uint32_t cont = o->hdr.chain_next;
	ASSERT_NE(cont, DUX4F_SLOTCHAIN_END);
	ASSERT_EQ(DUX4L_slotmachine_sync(sp.sm), 0);
	dux4test::SniperRecorder sniper;
	sniper.evictor = [&](const uint8_t *, uint32_t slotidx) {
		if (slotidx == oidx && o->hdr.chain_next == cont) {
			c.cut(sp, o, cont);
			// The journal frees the slot; from then on others may take it.
			EXPECT_EQ(DUX4L_slotmachine_sync(sp.sm), 0);
		}
		return 0;
	};
	ASSERT_EQ(DUX4L_slotmachine_set_sniper(sp.sm, sp.sms->si.store_unique,
					       dux4test::SniperRecorder::Callback, &sniper),
		  0);
	dux4l_sm_alloc_prepare(sp.sms);
	dux4l_sm_alloc_int *ai = dux4l_sm_alloc_state(sp.sms);
	dux4l_sm_freemap *map = dux4l_sm_alloc_build_freemap(ai, g, true);
	ZSYNC_mtx_lock(&sp.sms->mtx);
	dux4l_sm_freemap_destroy(ai, &map);
	ZSYNC_mtx_unlock(&sp.sms->mtx);
	ASSERT_EQ(o->hdr.chain_next, DUX4F_SLOTCHAIN_END);
	ASSERT_NE(DUX4L_slot_c(sp.sm, cont)->hdr.type, DUX4F_SLOT_CONT) << "the cut was freed";
	EXPECT_EQ(sp.sms->segs[g].objslots.n, 1u);
	const std::set<uint32_t> units = MappedUnits(sp, g);
	for (uint32_t u = 0; u < 7; u++)
		EXPECT_EQ(units.count(u), 0u) << "unit " << u << " of the object offered";
}

INSTANTIATE_TEST_SUITE_P(Cases, FreeMapChainCut, ::testing::ValuesIn(kChainCutCases),
			 [](const ::testing::TestParamInfo<ChainCutCase> &i) {
				 return std::string(i.param.name);
			 });

TEST(FreeMapBuild, ASegmentIsTriedUpToTheThresholdPoweredByItsFailures)
{
	Space sp("eval", {}, {{"segment_remap_threshold", "0.5"}});
	ASSERT_TRUE(sp.Start());
	dux4l_sm_storeseg &seg = sp.sms->segs[0];
	// 0.5 and 0.25 of the segment, at the bound and one unit past it.
	const uint32_t half = seg.size_by4k / 2, quarter = seg.size_by4k / 4;
	const struct {
		uint16_t failed_maps;
		uint32_t used;
		bool tried;
	} cases[] = {
	    {0, half, true}, {0, half + 1, false}, {1, quarter, true}, {1, quarter + 1, false}};
	for (const auto &c : cases) {
		seg.alloc.failed_maps = c.failed_maps;
		seg.used_by4k = c.used;
		EXPECT_EQ(dux4l_sm_alloc_eval_seg(sp.sms, 0), c.tried)
		    << c.failed_maps << " " << c.used;
	}
	seg.used_by4k = 0;
	seg.alloc.failed_maps = 0;
	seg.alloc.state = seg_mapped;
	EXPECT_FALSE(dux4l_sm_alloc_eval_seg(sp.sms, 0));
	seg.alloc.state = seg_unmapped;
}

}  // namespace
