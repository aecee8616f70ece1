// Writing the URL into the request line: which head, the reparse afterwards, texts a
// request line cannot carry, and tasks without a head.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "urlovra_fixture.h"

namespace urlovra_test {
namespace {

std::string UrlSlot(zt::host::Headers &h)
{
	return h.Slots()[HTTP_HDR_URL];
}

TEST(UrlovraWrite, ClientHeadThenReparse)
{
	UrlTask t("a/b?z=1&y=2&z=0");
	t.write(true, "KEY", "TRUE", "TRUE");
	EXPECT_EQ(t.failure(), "");
	EXPECT_EQ(UrlSlot(t.task().req()), "/a/b/?y=2&z=1");
	const auto slots = t.task().LogTexts(SLT_ReqURL);
	ASSERT_FALSE(slots.empty());
	EXPECT_EQ(slots.back(), "/a/b/?y=2&z=1");
	// The record was released: the next call reads the URL just written.
	t.url_add("c");
	EXPECT_EQ(t.as_string(false), "/a/b/c/?y=2&z=1");
	const auto debug = t.task().LogTexts(SLT_Debug);
	EXPECT_NE(std::find(debug.begin(), debug.end(), "urlovra.write()"), debug.end());
	EXPECT_NE(std::find(debug.begin(), debug.end(), "urlovra.reset()"), debug.end());
}

TEST(UrlovraWrite, BackendHeadInABackendTask)
{
	UrlTask t("/orig?b=1&a=1", ZCL_MET_BACKEND_FETCH);
	t.query_delete("b");
	t.write();
	EXPECT_EQ(t.failure(), "");
	EXPECT_EQ(UrlSlot(t.task().bereq()), "/orig?a=1");
	EXPECT_EQ(UrlSlot(t.task().req()), "/orig?b=1&a=1");
	EXPECT_EQ(t.as_string(), "/orig?a=1");
}

TEST(UrlovraWrite, ParsedTextWithoutAHead)
{
	Task task(ZCL_MET_INIT);
	struct zmod_priv *slot = task.Slot(&Urlovra());
	URLOVRA_FN(parse)(task.ctx(), slot, "/given");
	EXPECT_EQ(Text(URLOVRA_FN(as_string)(task.ctx(), slot, 1, E("NONE"), E("FROM_INPUT"),
					     E("FROM_INPUT"), 0)),
		  "/given");
	URLOVRA_FN(write)(task.ctx(), slot, 1, E("NONE"), E("FROM_INPUT"), E("FROM_INPUT"), 0);
	ASSERT_EQ(task.failures().size(), 1u);
	EXPECT_EQ(task.failures()[0], "Invalid req/bereq context");
	// Not reset: the given URL is still the record.
	EXPECT_EQ(URLOVRA_FN(url_count)(task.ctx(), slot), 1);
}

// A text with a byte a request line cannot carry is refused, and the record stays.
struct UnsafeRow {
	const char *name;
	std::function<void(UrlTask &)> edit;
	bool refused;
};

class UrlovraWriteUnsafe : public ::testing::TestWithParam<UnsafeRow> {};

TEST_P(UrlovraWriteUnsafe, RefusesControlBytesAndBlanks)
{
	const UnsafeRow &r = GetParam();
	UrlTask t("/orig");
	r.edit(t);
	const std::string text = t.as_string();
	const long segments = t.url_count();
	t.write();
	if (!r.refused) {
		EXPECT_EQ(t.failure(), "");
		EXPECT_EQ(UrlSlot(t.task().req()), text);
		return;
	}
	EXPECT_EQ(t.failure(), "urlovra.write(): invalid character in URL");
	EXPECT_EQ(UrlSlot(t.task().req()), "/orig");
	EXPECT_EQ(t.url_count(), segments);  // not reset
}

const UnsafeRow kUnsafeRows[] = {
    {"ParsedBlank", [](UrlTask &t) { t.parse("/a b"); }, true},
    {"ParsedTab", [](UrlTask &t) { t.parse("/a\tb"); }, true},
    {"ParsedCrLf", [](UrlTask &t) { t.parse("/a?x=1\r\nHost: evil"); }, true},
    {"ParsedLowControl", [](UrlTask &t) { t.parse("/a\x01"); }, true},
    {"ParsedDel", [](UrlTask &t) { t.parse("/a\x7f"); }, true},
    {"AddedSegment", [](UrlTask &t) { t.url_add("x y"); }, true},
    {"AddedValue", [](UrlTask &t) { t.query_add("k", "v\n"); }, true},
    {"SetValue", [](UrlTask &t) { t.query_set("k", "\x7f"); }, true},
    {"AddedName", [](UrlTask &t) { t.query_add("k\r"); }, true},
    {"Exclamation", [](UrlTask &t) { t.parse("/a!b~?c=!"); }, false},
    {"HighBytes", [](UrlTask &t) { t.parse("/\x80\xff?\xc3\xa4=1"); }, false},
};

INSTANTIATE_TEST_SUITE_P(Rows, UrlovraWriteUnsafe, ::testing::ValuesIn(kUnsafeRows),
			 [](const auto &info) { return std::string(info.param.name); });

// A query that finds no room after the path fails the task, and the path alone is not
// taken for the whole URL: write leaves the request line as it was and as_string gives
// NULL. At every amount of free workspace the URL goes out whole or not at all.
TEST(UrlovraWrite, AQueryThatDoesNotFitLeavesTheUrlAlone)
{
	const std::string url = "/a/b?name=a-value-long-enough-to-miss-the-room&x=1";
	for (bool through_write : {true, false}) {
		bool whole = false;
		for (unsigned left = 0; left < 512; left++) {
			SCOPED_TRACE(std::to_string(through_write) + " with " +
				     std::to_string(left));
			UrlTask t(url);
			ASSERT_EQ(t.url_count(), 2);
			t.task().WsLeave(left);
			std::string text;
			if (through_write) {
				t.write(false);
				text = UrlSlot(t.task().req());
			} else {
				text = t.as_string(false);
			}
			if (t.failure().empty()) {
				EXPECT_EQ(text, url);
				whole = true;
				continue;
			}
			EXPECT_EQ(text, through_write ? url : kNull);
		}
		EXPECT_TRUE(whole);
	}
}

}  // namespace
}  // namespace urlovra_test
