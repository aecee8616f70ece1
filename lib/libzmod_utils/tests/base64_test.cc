// base64_encode: the body stored by the fetch is the base64 text of the backend's, in any
// input and output pieces, with the head saying so.
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base64_oracle.h"
#include "run_program.h"
#include "temp_dir.h"
#include "utils_fixture.h"

namespace {

using utils_test::Fn;
using utils_test::M;
using zt::host::Fetch;
using zt::host::Object;

std::string Oracle(const std::string &body, bool url, bool pad)
{
	return Base64Oracle(body.data(), body.size(), url, pad);
}

std::vector<std::string> Split(const std::string &body, size_t piece)
{
	std::vector<std::string> out;
	for (size_t at = 0; at < body.size(); at += piece)
		out.push_back(body.substr(at, piece));
	if (out.empty())
		out.push_back("");
	return out;
}

std::string RandomBody(std::mt19937 &rng, size_t n)
{
	std::string s(n, '\0');
	for (char &c : s)
		c = static_cast<char>(rng());
	return s;
}

void SetEsiChop(struct params *p, bool on)
{
	const unsigned char bit = 1u << (DBG_ESI_CHOP % 8);
	if (on)
		p->debug_bits[DBG_ESI_CHOP / 8] |= bit;
	else
		p->debug_bits[DBG_ESI_CHOP / 8] &= static_cast<unsigned char>(~bit);
}

// A processor below base64's that records what it was offered and can fail.
struct Spy {
	std::vector<ssize_t> offered;
	int fail_at = -1;  // the pull that answers ZFP_ERROR, -1 for none
};
Spy *g_spy = nullptr;

enum zfp_status SpyPull(struct zfp_ctx *zc, struct zfp_entry *, void *ptr, ssize_t *len)
{
	g_spy->offered.push_back(*len);
	if (static_cast<int>(g_spy->offered.size()) - 1 == g_spy->fail_at) {
		*len = 0;
		return ZFP_ERROR;
	}
	return ZFP_Suck(zc, ptr, len);
}
const struct zfp kSpy = {"SPY", nullptr, SpyPull, nullptr, nullptr};
void PushSpy(struct busyobj *bo)
{
	ZFP_Push(bo->zfc, &kSpy);
}

struct Encoded {
	std::vector<std::string> failures;
	Fetch::FetchRun run;
	std::vector<std::string> head;  // the response head's lines after the fetch
	std::vector<std::string> log;   // SLT_ZCL_Log texts
};

struct Options {
	bool url = false;
	bool pad = true;
	double buffer_size = 32768;
	size_t piece = 16384;
	size_t pull = 16384;
	Spy *spy = nullptr;
	unsigned method = ZCL_MET_BACKEND_RESPONSE;
	long ws_left = -1;  // workspace left free before the call, -1: all of it
	std::vector<std::string> head;
};

Encoded Encode(const std::string &body, const Options &o)
{
	Object obj;
	Fetch f(o.method);
	f.SetFetched(&obj);
	for (const std::string &line : o.head)
		f.beresp().Add(line);
	if (o.spy != nullptr) {
		g_spy = o.spy;
		EXPECT_EQ(ztl_util_set_zfp_cb(f.busyobj(), PushSpy), 0);
	}
	if (o.ws_left >= 0)
		f.WsLeave(static_cast<unsigned>(o.ws_left));
	Fn<td_utils_base64_encode>("base64_encode")(f.ctx(), M().Enum(o.url ? "URL" : "STD"), o.pad,
						    o.buffer_size);
	Encoded e;
	e.failures = f.failures();
	e.run = f.RunFetch(Split(body, o.piece), o.pull);
	e.head = f.beresp().Lines();
	e.log = f.LogTexts(SLT_ZCL_Log);
	g_spy = nullptr;
	return e;
}

TEST(Base64, RfcVectors)
{
	const struct {
		const char *body, *text;
	} cases[] = {{"", ""},
		     {"f", "Zg=="},
		     {"fo", "Zm8="},
		     {"foo", "Zm9v"},
		     {"foob", "Zm9vYg=="},
		     {"fooba", "Zm9vYmE="},
		     {"foobar", "Zm9vYmFy"},
		     {"\xfb\xff\xbf", "+/+/"},
		     {"\xfb\xff", "+/8="}};
	for (const auto &c : cases) {
		for (int variant = 0; variant < 4; variant++) {
			Options o;
			o.url = variant & 1;
			o.pad = variant & 2;
			SCOPED_TRACE(std::string(c.body) + (o.url ? " URL" : " STD") +
				     (o.pad ? " pad" : ""));
			std::string want = c.text;
			if (o.url)
				for (char &ch : want)
					ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
			if (!o.pad)
				want.erase(want.find_last_not_of('=') + 1);
			const Encoded e = Encode(c.body, o);
			EXPECT_TRUE(e.failures.empty());
			EXPECT_EQ(e.run.status, ZFP_END);
			EXPECT_EQ(e.run.body, want);
			EXPECT_EQ(e.run.processors, std::vector<std::string>{"BASE64_ENCODE_ZFP"});
		}
	}
}

// Every split of input and output gives the same text; so does the debug bit that cuts
// the input buffer and the output offered at random.
TEST(Base64, AnyPiecesGiveTheOraclesText)
{
	std::mt19937 rng(20261215);
	srandom(7);
	const size_t sizes[] = {0, 1, 2, 3, 5, 5000};
	const size_t pieces[] = {1, 2, 3, 7, 4096};
	const size_t pulls[] = {1, 3, 4, 5, 64 * 1024};
	for (bool chop : {false, true}) {
		zt::host::ScopedParams params([chop](struct params *p) { SetEsiChop(p, chop); });
		for (size_t n : sizes)
			for (size_t piece : pieces)
				for (size_t pull : pulls) {
					Options o;
					o.url = rng() & 1;
					o.pad = rng() & 1;
					o.piece = piece;
					o.pull = pull;
					o.buffer_size = 2048 + rng() % 4096;
					const std::string body = RandomBody(rng, n);
					SCOPED_TRACE(testing::Message()
						     << "n " << n << " piece " << piece << " pull "
						     << pull << " chop " << chop << " url " << o.url
						     << " pad " << o.pad);
					const Encoded e = Encode(body, o);
					ASSERT_EQ(e.run.status, ZFP_END);
					ASSERT_EQ(e.run.body, Oracle(body, o.url, o.pad));
					ASSERT_EQ(e.log,
						  std::vector<std::string>{
						      "base64_encode " + std::to_string(n) + " " +
						      std::to_string(e.run.body.size())});
				}
	}
}

// Python's base64 agrees on bodies that hold every byte value.
TEST(Base64, PythonAgrees)
{
	zt::testing::TempDir dir("base64");
	std::mt19937 rng(4648);
	std::vector<std::string> bodies{"", "\xff", std::string(256, '\0')};
	for (int i = 0; i < 256; i++)
		bodies[2][static_cast<size_t>(i)] = static_cast<char>(i);
	bodies.push_back(RandomBody(rng, 3001));
	// One line per variant: STD, URL, STD padded, URL padded.
	const std::string script =
	    "import base64,sys\n"
	    "b=open(sys.argv[1],'rb').read()\n"
	    "for pad in (0,1):\n"
	    "  for f in (base64.standard_b64encode, base64.urlsafe_b64encode):\n"
	    "    t=f(b)\n"
	    "    sys.stdout.buffer.write((t if pad else t.rstrip(b'='))+b'\\n')\n";
	for (size_t i = 0; i < bodies.size(); i++) {
		const std::string file = dir.file("b" + std::to_string(i));
		std::ofstream(file, std::ios::binary) << bodies[i];
		const ProgramResult r =
		    RunProgram("/usr/bin/python3", dir.path(), {"-c", script, file});
		ASSERT_EQ(r.code, 0) << r.err;
		std::string want;
		for (int variant = 0; variant < 4; variant++) {
			Options o;
			o.url = variant & 1;
			o.pad = variant & 2;
			o.piece = 5;
			o.pull = 7;
			want += Encode(bodies[i], o).run.body + "\n";
		}
		EXPECT_EQ(want, r.out) << i;
	}
}

// The object is text now: one Content-Type, no Content-Length, a weak ETag.
TEST(Base64, HeadAfterTheFetch)
{
	const struct {
		std::vector<std::string> head, want;
	} cases[] = {
	    {{"Content-Type: image/png", "Content-Length: 6", "ETag: \"abc\"", "X-Keep: 1"},
	     {"X-Keep: 1", "Content-Type: text/plain", "ETag: W/\"abc\""}},
	    {{"Content-Length: 6", "content-type: a/b", "Content-Type: c/d", "ETag: W/\"w\""},
	     {"ETag: W/\"w\"", "Content-Type: text/plain"}},
	    {{}, {"Content-Type: text/plain"}},
	};
	for (const auto &c : cases) {
		Options o;
		o.head = c.head;
		const Encoded e = Encode("foobar", o);
		EXPECT_EQ(e.run.body, "Zm9vYmFy");
		std::vector<std::string> head = e.head;
		std::vector<std::string> want = c.want;
		std::sort(head.begin(), head.end());
		std::sort(want.begin(), want.end());
		EXPECT_EQ(head, want);
	}
}

// The input buffer: at least 2048 bytes, at most 64 MiB; what the processor below is
// offered first is the whole buffer.
TEST(Base64, BufferSize)
{
	const double mib64 = 64.0 * 1024 * 1024;
	const double inf = std::numeric_limits<double>::infinity();
	const struct {
		double size;
		long first_offer;  // -1: the call fails
	} cases[] = {{100, 2048},  {-5, 2048},     {2047, 2048},      {2048, 2048},
		     {2049, 2049}, {32768, 32768}, {mib64, 1L << 26}, {mib64 + 1, -1},
		     {inf, -1},    {-inf, -1},     {std::nan(""), -1}};
	const std::string body(5000, 'x');
	for (const auto &c : cases) {
		SCOPED_TRACE(c.size);
		Spy spy;
		Options o;
		o.buffer_size = c.size;
		o.spy = &spy;
		o.piece = body.size();
		const Encoded e = Encode(body, o);
		if (c.first_offer < 0) {
			EXPECT_EQ(e.failures,
				  std::vector<std::string>{"Base64: buffer_size too large"});
			EXPECT_EQ(e.run.processors, std::vector<std::string>{"SPY"});
			EXPECT_EQ(e.run.body, body);
			continue;
		}
		EXPECT_TRUE(e.failures.empty());
		EXPECT_EQ(e.run.body, Oracle(body, false, true));
		ASSERT_FALSE(spy.offered.empty());
		EXPECT_EQ(spy.offered[0], c.first_offer);
	}
}

// With the debug bit the buffer takes a size from 2048 to the one asked for.
TEST(Base64, ChoppedBufferStaysInRange)
{
	zt::host::ScopedParams params([](struct params *p) { SetEsiChop(p, true); });
	srandom(11);
	long lo = 1L << 30, hi = 0;
	for (int i = 0; i < 40; i++) {
		Spy spy;
		Options o;
		o.buffer_size = 2100;
		o.spy = &spy;
		o.piece = 4000;
		const Encoded e = Encode(std::string(4000, 'y'), o);
		ASSERT_EQ(e.run.status, ZFP_END);
		lo = std::min<long>(lo, spy.offered[0]);
		hi = std::max<long>(hi, spy.offered[0]);
	}
	EXPECT_GE(lo, 2048);
	EXPECT_LE(hi, 2100);
	EXPECT_LT(lo, hi);
}

// An error from below ends the pull at once; fini still runs and logs.
TEST(Base64, ErrorFromBelow)
{
	for (int fail_at : {0, 1}) {
		SCOPED_TRACE(fail_at);
		Spy spy;
		spy.fail_at = fail_at;
		Options o;
		o.spy = &spy;
		o.piece = 3000;
		o.buffer_size = 2048;
		const Encoded e = Encode(std::string(9000, 'z'), o);
		EXPECT_EQ(e.run.status, ZFP_ERROR);
		EXPECT_EQ(spy.offered.size(), static_cast<size_t>(fail_at + 1));
		ASSERT_EQ(e.log.size(), 1u);
		EXPECT_EQ(e.log[0].rfind("base64_encode ", 0), 0u);
	}
}

TEST(Base64, CallerErrors)
{
	{
		Options o;
		o.method = ZCL_MET_BACKEND_FETCH;
		const Encoded e = Encode("foobar", o);
		EXPECT_EQ(e.failures, std::vector<std::string>{
					  "base64_encode: Must be used in zcl_backend_response"});
		EXPECT_TRUE(e.run.processors.empty());
		EXPECT_EQ(e.run.body, "foobar");
	}
	// Whatever runs out first, no processor is left half made.
	bool failed = false, pushed = false;
	for (long left = 0; left <= 256; left += 4) {
		SCOPED_TRACE(left);
		Options o;
		o.ws_left = left;
		const Encoded e = Encode("foobar", o);
		if (e.failures.empty()) {
			pushed = true;
			EXPECT_EQ(e.run.body, "Zm9vYmFy");
		} else {
			failed = true;
			EXPECT_EQ(e.failures, std::vector<std::string>{"Base64: Out of workspace"});
			EXPECT_TRUE(e.run.processors.empty());
			EXPECT_EQ(e.run.body, "foobar");
		}
	}
	EXPECT_TRUE(failed);
	EXPECT_TRUE(pushed);
}

// The processors ZCL code pushed go with the others on utils.zcp_zfp_reset().
TEST(Base64, ResetDropsTheProcessor)
{
	Object obj;
	Fetch f(ZCL_MET_BACKEND_RESPONSE);
	f.SetFetched(&obj);
	Fn<td_utils_base64_encode>("base64_encode")(f.ctx(), M().Enum("STD"), 1, 32768);
	Fn<td_utils_zcp_zfp_reset>("zcp_zfp_reset")(f.ctx());
	const Fetch::FetchRun run = f.RunFetch({"foobar"});
	EXPECT_TRUE(run.processors.empty());
	EXPECT_EQ(run.body, "foobar");
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define B64_ASAN 1
#endif
#endif

// A failed allocation of the input buffer fails the fetch instead of the process. The
// allocator refuses large blocks only in a child run with its options set so.
TEST(Base64NoMemory, FailsTheFetch)
{
#ifndef B64_ASAN
	GTEST_SKIP() << "needs the sanitizer allocator's limits";
#else
	if (getenv("ZT_B64_NOMEM_CHILD") != nullptr) {
		Options o;
		o.buffer_size = 32.0 * 1024 * 1024;
		const Encoded e = Encode("foobar", o);
		EXPECT_TRUE(e.failures.empty());
		EXPECT_EQ(e.run.status, ZFP_ERROR);
		EXPECT_EQ(e.run.errors, std::vector<std::string>{"Base64: Out of memory"});
		EXPECT_EQ(e.log, std::vector<std::string>{"base64_encode 0 0"});
		return;
	}
	zt::testing::TempDir dir("base64");
	std::vector<std::string> env;
	for (char **e = environ; *e != nullptr; e++)
		if (strncmp(*e, "ASAN_OPTIONS=", 13) != 0)
			env.push_back(*e);
	const char *asan = getenv("ASAN_OPTIONS");
	env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
		      ":allocator_may_return_null=1:max_allocation_size_mb=16");
	env.push_back("ZT_B64_NOMEM_CHILD=1");
	const ProgramResult r = RunProgram("/proc/self/exe", dir.path(),
					   {"--gtest_filter=Base64NoMemory.FailsTheFetch"}, &env);
	EXPECT_EQ(r.code, 0) << r.out << r.err;
	EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
#endif
}

}  // namespace
