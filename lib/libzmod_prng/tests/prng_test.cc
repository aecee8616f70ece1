// The zero and random backends through the synthetic-backend driver: heads, bodies,
// refused methods, misuse, and the generators' lifetime across programs.
#include <string>
#include <vector>

#include "host/busyobj.h"
#include "host/zsl.h"
#include "prng_fixture.h"

namespace {

using prng_test::Fetch;
using prng_test::FetchBody;
using prng_test::Fn;
using prng_test::Loaded;
using prng_test::LooksRandom;
using Texts = std::vector<std::string>;

// Exercises the two backends from the outside, one synthetic fetch at a time. A test sets the
// request line on a Fetch, asks for a director through that fetch's context, then lets FetchBody
// get the head, pull the body and finish. Both steps normally use the same Fetch, because the
// requested size is stored in its task. The fixture keeps a program loaded so the generators stay
// set up; the last test manages its programs itself to watch them being cleared.
class Prng : public ::testing::Test {
protected:
	Fn fn_;
	Loaded loaded_;
};

TEST_F(Prng, ZerosAndRandomBodies)
{
	// Edges covered: empty bodies, one-byte pulls, 13 bytes by 3 ending on a single byte, and
	// 65536 by 7 ending on two bytes.
	struct {
		bool random;
		long size;
		size_t pull;
	} rows[] = {
	    {false, 10, 16384}, {false, 10, 1}, {true, 0, 16384},     {false, 0, 16384},
	    {true, 1, 16384},   {true, 13, 3},  {true, 70000, 16384}, {true, 65536, 7},
	};
	for (const auto &row : rows) {
		Fetch fetch;
		fetch.bereq().SetFirstLine("GET /x HTTP/1.1");
		auto *fnp = row.random ? fn_.random : fn_.zeros;
		const struct director *dir = fnp(fetch.ctx(), row.size);
		ASSERT_NE(dir, nullptr);
		EXPECT_STREQ(dir->zcl_name, row.random ? "prng.fast_random" : "prng.zeros");
		// Starts as a failure value, so the check below passes only if FetchBody stored a real
		// result.
		int rc = -1;
		auto run = FetchBody(fetch, dir, row.pull, true, &rc);
		EXPECT_EQ(rc, 0);
		EXPECT_EQ(fetch.busyobj()->beresp->status, 200);
		EXPECT_TRUE(fetch.beresp().Get("Date").has_value());
		EXPECT_EQ(run.status, ZFP_END);
		EXPECT_EQ(run.body.size(), static_cast<size_t>(row.size));
		if (row.size == 0) {
			EXPECT_FALSE(fetch.beresp().Get("Content-Length").has_value());
			continue;
		}
		EXPECT_EQ(fetch.beresp().Get("Content-Length"), std::to_string(row.size));
		EXPECT_EQ(fetch.beresp().Get("Content-Type"), "application/octet-stream");
		EXPECT_EQ(run.processors, Texts{"PRNG_ZFP"});
		if (!row.random) {
			EXPECT_EQ(run.body, std::string(row.size, '\0'));
		} else if (row.size >= 65536) {
			// At 65536 bytes each byte value is expected 256 times, enough for the statistics to
			// mean something; shorter random bodies are checked for length only.
			EXPECT_TRUE(LooksRandom(run.body)) << row.size << "/" << row.pull;
		}
	}
}

// Pull sizes from one byte up to a MiB: every body ends exactly at its size.
TEST_F(Prng, LargeBodiesEndExactly)
{
	constexpr long kMiB = 1 << 20;
	// The first two rows divide evenly into 100 pulls. In the third, 100 pulls of one byte under a
	// MiB leave a last one of 101 bytes.
	struct {
		bool random;
		long size;
		size_t pull;
	} rows[] = {
	    {true, 100 * kMiB, kMiB},   {false, 100 * kMiB, kMiB}, {true, 100 * kMiB + 1, kMiB - 1},
	    {true, 3 * kMiB + 5, 4093}, {false, 100000, 1},
	};
	for (const auto &row : rows) {
		Fetch fetch;
		fetch.bereq().SetFirstLine("GET /x HTTP/1.1");
		const struct director *dir =
		    (row.random ? fn_.random : fn_.zeros)(fetch.ctx(), row.size);
		// Recording is off, so the received count is compared instead of a body of up to 100 MiB.
		auto run = FetchBody(fetch, dir, row.pull, false);
		EXPECT_EQ(run.status, ZFP_END) << row.size;
		EXPECT_EQ(run.received, static_cast<size_t>(row.size))
		    << row.size << "/" << row.pull;
	}
}

TEST_F(Prng, OnlyGetIsAnswered)
{
	for (const char *method : {"HEAD", "POST", "PUT"}) {
		Fetch fetch;
		fetch.bereq().SetFirstLine(std::string(method) + " /x HTTP/1.1");
		// The size request is valid, so the 405 can only come from the method check, which
		// precedes the lookup of the request.
		const struct director *dir = fn_.zeros(fetch.ctx(), 10);
		auto run = FetchBody(fetch, dir);
		EXPECT_EQ(fetch.busyobj()->beresp->status, 405) << method;
		EXPECT_EQ(fetch.beresp().Get("Allow"), "GET");
		EXPECT_TRUE(fetch.beresp().Get("Date").has_value());
		EXPECT_EQ(run.received, 0u);
	}
}

TEST_F(Prng, SecondCallOverwritesTheSize)
{
	Fetch fetch;
	fetch.bereq().SetFirstLine("GET /x HTTP/1.1");
	fn_.zeros(fetch.ctx(), 5);
	const struct director *dir = fn_.zeros(fetch.ctx(), 7);
	// One log line for two calls: the first creates the record and only the second finds it.
	EXPECT_EQ(fetch.LogTexts(SLT_Debug), Texts{"prng.zeros overwriting previous settings"});
	EXPECT_EQ(FetchBody(fetch, dir).body, std::string(7, '\0'));
}

// Each backend keeps its own request: the one the fetch uses decides.
TEST_F(Prng, BackendsKeepSeparateRequests)
{
	Fetch fetch;
	fetch.bereq().SetFirstLine("GET /x HTTP/1.1");
	fn_.zeros(fetch.ctx(), 5);
	const struct director *dir = fn_.random(fetch.ctx(), 3);
	// An empty log shows that the random call did not find the record made for zeros, although
	// both belong to one task.
	EXPECT_TRUE(fetch.LogTexts(SLT_Debug).empty());
	EXPECT_EQ(FetchBody(fetch, dir).body.size(), 3u);
}

TEST_F(Prng, BackendWithoutARequestAnswers503)
{
	Fetch chooser;
	// The director is shared by all tasks, but the size stays with the chooser's task, so the
	// second fetch finds none.
	const struct director *dir = fn_.zeros(chooser.ctx(), 5);
	Fetch fetch;
	fetch.bereq().SetFirstLine("GET /x HTTP/1.1");
	auto run = FetchBody(fetch, dir);
	EXPECT_EQ(fetch.busyobj()->beresp->status, 503);
	EXPECT_EQ(run.received, 0u);
}

TEST_F(Prng, Misuse)
{
	// Each row breaks one rule only, so the expected message identifies the check that refused the
	// call.
	struct {
		unsigned method;
		long size;
		std::string failure;
	} rows[] = {
	    {ZCL_MET_BACKEND_FETCH, -1, "Negative size in prng.zeros"},
	    {ZCL_MET_BACKEND_RESPONSE, 1, "prng.zeros is only allowed in sub zcl_backend_fetch"},
	};
	for (const auto &row : rows) {
		Fetch fetch(row.method);
		EXPECT_EQ(fn_.zeros(fetch.ctx(), row.size), nullptr);
		EXPECT_EQ(fetch.failures(), Texts{row.failure});
	}
	zt::host::Task client(ZCL_MET_RECV);
	EXPECT_EQ(fn_.random(client.ctx(), 1), nullptr);
	EXPECT_EQ(client.failures(),
		  Texts{"prng.fast_random is only allowed in sub zcl_backend_fetch"});

	Fetch full;
	// With no workspace the task slot itself cannot be made, so this is the earlier of the two
	// allocation failures in prng_backend.
	full.WsLeave(0);
	EXPECT_EQ(fn_.zeros(full.ctx(), 1), nullptr);
	EXPECT_EQ(full.failures(), Texts{"Could not create priv"});
}

TEST_F(Prng, HeadWithoutWorkspaceFailsTheFetch)
{
	Fetch fetch;
	fetch.bereq().SetFirstLine("GET /x HTTP/1.1");
	const struct director *dir = fn_.zeros(fetch.ctx(), 5);
	// Emptied after the size is recorded, which moves the failure to the http_conn allocation in
	// prng_gethdrs.
	fetch.WsLeave(0);
	EXPECT_EQ(fetch.GetHdrs(dir), -1);
	fetch.FinishBackend(dir);
}

// The generators live from the first program's load to the last one's discard.
TEST(PrngPrograms, TwoProgramsShareTheGenerators)
{
	Fn fn;
	// Held by pointer so that it can be dropped at a chosen moment. It loads before the inner
	// program and outlasts it, taking the load count through 1, 2, 1 and finally 0 at the reset.
	auto second = std::make_unique<Loaded>();
	const struct director *dir;
	{
		Loaded first;
		Fetch fetch;
		dir = fn.zeros(fetch.ctx(), 1);
		EXPECT_EQ(dir->magic, unsigned{DIRECTOR_MAGIC});
	}
	EXPECT_EQ(dir->magic, unsigned{DIRECTOR_MAGIC});
	Fetch fetch;
	fetch.bereq().SetFirstLine("GET /x HTTP/1.1");
	EXPECT_EQ(FetchBody(fetch, fn.zeros(fetch.ctx(), 2)).body, std::string(2, '\0'));
	second.reset();
	// The director is embedded in a static generator, so its cleared fields can still be read
	// after the last discard.
	EXPECT_EQ(dir->magic, 0u);
	EXPECT_EQ(dir->zcl_name, nullptr);
}

}  // namespace
