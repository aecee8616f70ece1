// The brotli module: what it hands the host (the program's defaults, a fetch's settings
// and marks) and the Accept-Encoding values it writes.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "load_check.h"
#include "zmod_brotli_if.h"
#include "zt_host.h"

namespace {

using zt::host::Fetch;
using zt::host::Program;
using zt::host::Task;

// Every test calls the module through this one reference, fetching an entry point with
// Fn<type>(name) and an ENUM value with Enum(), so pointers given out for one call are the ones
// the module compares against in the next.
const zt::host::Module &M()
{
	return zt::host::Module::LoadOnce(ZT_MODULE_BROTLI, "brotli");
}

// The module tells ENUM values apart by address, not by text, so arguments must carry the pointer
// the loaded module holds. A plain literal "BR" in an argument would end in the module's "Invalid
// encoding" assertion.
ZCL_ENUM E(const char *value)
{
	return M().Enum(value);
}

// Starts from a zeroed struct, so valid_br_q and valid_gzip_q stay 0 and the q-values of 1 set
// here are ignored until a test raises the flags. large_window and transcode stay 0 as well. The
// remaining values all lie within the module's limits, so a test changes only the field it is
// about.
struct zmod_init_arg InitArg(const char *encoding)
{
	struct zmod_init_arg a {};
	a.encoding = E(encoding);
	a.br_q = a.gzip_q = 1;
	a.buf_size = 32768;
	a.mode = E("GENERIC");
	a.quality = 6;
	a.window_size = 22;
	return a;
}

// GoogleTest builds a new fixture object for each test, so program_ starts without settings or
// recorded calls from other tests. Within one test it is shared: a second Init() replaces the
// stored defaults and adds to the recorded calls.
class Brotli : public ::testing::Test {
protected:
	// Both kinds of support on: the module does nothing otherwise.
	zt::host::ScopedParams params_{[](struct params *p) {
		p->http_brotli_support = 1;
		p->http_gzip_support = 1;
	}};
	Program program_{"brotli"};

	// init() in a zcl_init task of the program; the task's failures.
	std::vector<std::string> Init(struct zmod_init_arg a)
	{
		// The task lives for this call only, so the returned failures belong to this init alone,
		// while the settings outlive it in program_. The argument was taken by value, so the
		// module is given the address of a copy.
		Task t(ZCL_MET_INIT, Task::kDefaultWorkspace, &program_);
		M().Fn<td_brotli_init>("init")(t.ctx(), &a);
		return t.failures();
	}
};

// Uses Load() instead of M() so that a refusal to load comes back as a null module with an error
// text to print. It needs neither host parameters nor a program, hence no fixture.
TEST(BrotliLoad, LoadsWithEveryHostSymbolBound)
{
	void *lib = zt::testing::LoadNow(ZT_MODULE_BROTLI);
	ASSERT_NE(lib, nullptr);
	std::string error;
	EXPECT_NE(zt::host::Module::Load(ZT_MODULE_BROTLI, "brotli", &error), nullptr) << error;
}

// The host's values are the reference encoder's.
TEST_F(Brotli, ModeValuesAndLimitsAreTheEncoders)
{
	// The module clamps with the ZBR limits and hands the ZBR modes on as plain numbers. These
	// equalities are what let the other tests write bounds such as 11 and 24 as literals.
	EXPECT_EQ(ZBR_MODE_GENERIC, BROTLI_MODE_GENERIC);
	EXPECT_EQ(ZBR_MODE_TEXT, BROTLI_MODE_TEXT);
	EXPECT_EQ(ZBR_MODE_FONT, BROTLI_MODE_FONT);
	EXPECT_EQ(ZBR_QUALITY_MIN, BROTLI_MIN_QUALITY);
	EXPECT_EQ(ZBR_QUALITY_MAX, BROTLI_MAX_QUALITY);
	EXPECT_EQ(ZBR_WINDOW_MIN, BROTLI_MIN_WINDOW_BITS);
	EXPECT_EQ(ZBR_WINDOW_MAX, BROTLI_MAX_WINDOW_BITS);
	const struct {
		const char *mode;
		int want;
	} cases[] = {{"GENERIC", BROTLI_MODE_GENERIC},
		     {"UTF8", BROTLI_MODE_TEXT},
		     {"FONT", BROTLI_MODE_FONT}};
	for (const auto &c : cases) {
		// Only the mode varies. The module's UTF8 is the encoder's TEXT, so the names do not match
		// one to one.
		struct zmod_init_arg a = InitArg("BR");
		a.mode = E(c.mode);
		ASSERT_TRUE(Init(a).empty());
		EXPECT_EQ(program_.Brotli().params.mode, c.want) << c.mode;
	}
}

TEST_F(Brotli, InitStoresTheProgramsDefaults)
{
	const double nan = std::nan("");
	// Needs a 64-bit long. With a 32-bit one the shift would not be a constant expression, and the
	// build would stop here.
	constexpr long k2p32 = 1L << 32;
	// A q-value counts only when its `given` flag is set; otherwise the encoding decides, 1 for
	// each coding it names and 0 for the other. The encoding itself is stored unchanged whatever
	// the q-values are.
	struct Case {
		const char *encoding;
		bool br_given;
		double br_q;
		bool gzip_given;
		double gzip_q;
		long quality, window;
		enum zbr_ae_e want_encoding;
		double want_br, want_gzip;
		int want_quality, want_window;
	} cases[] = {
	    {"BR", false, 0, false, 0, 6, 22, ZBR_AE_BR, 1, 0, 6, 22},
	    {"GZIP", false, 0, false, 0, 6, 22, ZBR_AE_GZIP, 0, 1, 6, 22},
	    {"BOTH", false, 0, false, 0, 6, 22, ZBR_AE_BOTH, 1, 1, 6, 22},
	    {"NONE", false, 0, false, 0, 6, 22, ZBR_AE_NONE, 0, 0, 6, 22},
	    // Given q-values replace the encoding's, clamped to [0, 1]; NaN counts 0.
	    {"BR", true, 0.5, true, 0.25, 6, 22, ZBR_AE_BR, 0.5, 0.25, 6, 22},
	    {"BOTH", true, 2, true, -1, 6, 22, ZBR_AE_BOTH, 1, 0, 6, 22},
	    {"BOTH", true, 1, true, 0, 6, 22, ZBR_AE_BOTH, 1, 0, 6, 22},
	    {"NONE", true, 1.0001, true, 1e-9, 6, 22, ZBR_AE_NONE, 1, 1e-9, 6, 22},
	    {"BOTH", true, nan, false, 0, 6, 22, ZBR_AE_BOTH, 0, 1, 6, 22},
	    // Quality [0, 11], window [10, 24], each at and one past its bound.
	    {"BR", false, 0, false, 0, 11, 24, ZBR_AE_BR, 1, 0, 11, 24},
	    {"BR", false, 0, false, 0, 12, 25, ZBR_AE_BR, 1, 0, 11, 24},
	    {"BR", false, 0, false, 0, 0, 10, ZBR_AE_BR, 1, 0, 0, 10},
	    {"BR", false, 0, false, 0, -1, 9, ZBR_AE_BR, 1, 0, 0, 10},
	    {"BR", false, 0, false, 0, 20, 5, ZBR_AE_BR, 1, 0, 11, 10},
	    // Cut to 32 bits before the clamp.
	    {"BR", false, 0, false, 0, k2p32 + 5, k2p32 + 12, ZBR_AE_BR, 1, 0, 5, 12},
	    {"BR", false, 0, false, 0, k2p32 - 1, k2p32 + 30, ZBR_AE_BR, 1, 0, 0, 24},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.encoding) + " q " + std::to_string(c.quality) + " w " +
			     std::to_string(c.window));
		// For the rows beyond 32 bits, 2^32 + 5 keeps its low half, 5, which is in range. 2^32 - 1
		// becomes 0xffffffff, read as -1, and is raised to 0. Clamping before the cut would give
		// 11 for both.
		struct zmod_init_arg a = InitArg(c.encoding);
		a.valid_br_q = c.br_given;
		a.br_q = c.br_q;
		a.valid_gzip_q = c.gzip_given;
		a.gzip_q = c.gzip_q;
		a.quality = c.quality;
		a.window_size = c.window;
		ASSERT_TRUE(Init(a).empty());
		const Program::BrotliProgram &b = program_.Brotli();
		EXPECT_EQ(b.encoding, c.want_encoding);
		// Exact comparison of doubles works because a q-value inside [0, 1] is stored untouched:
		// 1e-9 stays 1e-9 here, and rounding to three decimals happens only when accept() writes
		// the header. NaN fails the module's q > 0 test and so becomes 0.
		EXPECT_EQ(b.br_q, c.want_br);
		EXPECT_EQ(b.gzip_q, c.want_gzip);
		EXPECT_EQ(b.params.magic, ZBR_PARAMS_MAGIC);
		EXPECT_EQ(b.params.quality, c.want_quality);
		EXPECT_EQ(b.params.sz_win, c.want_window);
		EXPECT_EQ(b.enable, 1);
	}
}

TEST_F(Brotli, InitKeepsBufferWindowAndTranscode)
{
	struct zmod_init_arg a = InitArg("BOTH");
	a.buf_size = 4096;
	a.large_window = 1;
	a.transcode = 1;
	ASSERT_TRUE(Init(a).empty());
	const Program::BrotliProgram &b = program_.Brotli();
	EXPECT_EQ(b.params.max_buf, 4096u);
	EXPECT_EQ(b.params.large_win, 1u);
	EXPECT_EQ(b.transcode, 1);
	// The whole list is compared, so init must tell the host everything in exactly one call.
	EXPECT_EQ(b.calls, std::vector<std::string>{"set_params"});
}

// buf_size from 1 B to 64 MiB; anything else fails before the host is told.
TEST_F(Brotli, BufSizeBounds)
{
	// 67108864, which a double holds exactly, as it does 67108865, so the two cases around the
	// limit really are one byte apart. At the other end 0.5 must be refused before the cast to
	// size_t, which would turn it into 0.
	const double mib64 = 64.0 * 1024 * 1024;
	const double inf = std::numeric_limits<double>::infinity();
	const struct {
		double size;
		bool ok;
	} cases[] = {{1, true},     {0.5, false},       {0, false},
		     {mib64, true}, {mib64 + 1, false}, {std::nan(""), false},
		     {inf, false},  {-inf, false},      {-1, false}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.size);
		struct zmod_init_arg a = InitArg("BR");
		a.buf_size = c.size;
		// Calls pile up in program_ from one case to the next, so a refused size is recognised by
		// an unchanged count, not by an empty list.
		const size_t before = program_.Brotli().calls.size();
		const std::vector<std::string> failures = Init(a);
		if (c.ok) {
			EXPECT_TRUE(failures.empty());
			EXPECT_EQ(program_.Brotli().params.max_buf, static_cast<size_t>(c.size));
		} else {
			EXPECT_EQ(failures,
				  std::vector<std::string>{"brotli.init(): buf_size out of range"});
			EXPECT_EQ(program_.Brotli().calls.size(), before);
		}

		// compress() is checked on the same sizes. Its own buf_size is marked as given and
		// replaces the program's, so the outcome does not depend on whether the init above was
		// accepted. A refused size returns before the settings or the mark reach the fetch.
		Fetch f(ZCL_MET_BACKEND_RESPONSE, nullptr, Task::kDefaultWorkspace, &program_);
		struct zmod_compress_arg ca {};
		ca.valid_buf_size = 1;
		ca.buf_size = c.size;
		M().Fn<td_brotli_compress>("compress")(f.ctx(), &ca);
		if (c.ok) {
			EXPECT_TRUE(f.failures().empty());
			ASSERT_NE(f.Brotli().params, nullptr);
			EXPECT_EQ(f.Brotli().params->max_buf, static_cast<size_t>(c.size));
		} else {
			EXPECT_EQ(f.failures(), std::vector<std::string>{
						    "brotli.compress(): buf_size out of range"});
			EXPECT_TRUE(f.Brotli().calls.empty());
		}
	}
}

TEST_F(Brotli, AcceptWritesTheHeader)
{
	const double nan = std::nan("");
	// `init` is the encoding the program starts with and supplies the q-values not given;
	// `encoding` is what accept() is asked for. After init with BR the program's gzip q is 0, so
	// asking for GZIP writes "gzip;q=0". A q of exactly 1 writes no parameter, but 0.9999 prints
	// as 1.000, loses its zeros and point, and leaves "gzip;q=1". Both codings at 0.123 make 24
	// characters, the longest value possible.
	struct Case {
		const char *init;
		const char *encoding;
		bool br_given;
		double br_q;
		bool gzip_given;
		double gzip_q;
		const char *want;  // nullptr: no Accept-Encoding line
	} cases[] = {
	    {"BOTH", "BOTH", false, 0, false, 0, "br, gzip"},
	    {"BOTH", "BR", true, 0.5, false, 0, "br;q=0.5"},
	    {"BOTH", "GZIP", false, 0, true, 2, "gzip"},
	    {"BOTH", "BR", true, -1, false, 0, "br;q=0"},
	    {"BR", "GZIP", false, 0, false, 0, "gzip;q=0"},
	    {"BR", "BOTH", false, 0, false, 0, "br, gzip;q=0"},
	    {"BOTH", "BOTH", true, 0.123, true, 0.25, "br;q=0.123, gzip;q=0.25"},
	    {"BOTH", "BR", true, nan, false, 0, "br;q=0"},
	    // Three decimals at most, trailing zeros dropped; a positive value never reads 0.
	    {"BOTH", "BOTH", true, 0.0123, true, 0.0123, "br;q=0.012, gzip;q=0.012"},
	    {"BOTH", "BR", true, 0.00001, false, 0, "br;q=0.001"},
	    {"BOTH", "BR", true, 0.0005, false, 0, "br;q=0.001"},
	    {"BOTH", "BR", true, 0.1, false, 0, "br;q=0.1"},
	    {"BOTH", "GZIP", false, 0, true, 0.9999, "gzip;q=1"},
	    {"BOTH", "BOTH", true, 0.123, true, 0.123, "br;q=0.123, gzip;q=0.123"},
	    {"BOTH", "BOTH", true, 0.1234567, true, 0.7654321, "br;q=0.123, gzip;q=0.765"},
	    {"BOTH", "NONE", false, 0, false, 0, nullptr},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.init) + " / " + c.encoding + " " +
			     std::to_string(c.br_q) + " " + std::to_string(c.gzip_q));
		ASSERT_TRUE(Init(InitArg(c.init)).empty());
		Fetch f(ZCL_MET_BACKEND_FETCH, nullptr, Task::kDefaultWorkspace, &program_);
		// Two Accept-Encoding lines with another header between them: both must go, whether they
		// are replaced or removed, and the one in between must stay.
		f.bereq().Add("Accept-Encoding: deflate");
		f.bereq().Add("X-Other: 1");
		f.bereq().Add("Accept-Encoding: identity");
		struct zmod_accept_arg a {};
		a.encoding = E(c.encoding);
		a.valid_br_q = c.br_given;
		a.br_q = c.br_q;
		a.valid_gzip_q = c.gzip_given;
		a.gzip_q = c.gzip_q;
		M().Fn<td_brotli_accept>("accept")(f.ctx(), &a);
		EXPECT_TRUE(f.failures().empty());
		// The new value is expected last, after the untouched header, since the old lines are
		// dropped and not overwritten in place.
		std::vector<std::string> want{"X-Other: 1"};
		if (c.want != nullptr)
			want.push_back(std::string("Accept-Encoding: ") + c.want);
		EXPECT_EQ(f.bereq().Lines(), want);
	}
}

// Either kind of support off: the module leaves the request and the fetch alone.
TEST_F(Brotli, NothingWithHostSupportOff)
{
	for (int off = 0; off < 2; off++) {
		SCOPED_TRACE(off);
		// The fixture has turned both kinds on, so each round has exactly one of them off: brotli
		// in round 0, gzip in round 1.
		zt::host::ScopedParams p([off](struct params *q) {
			(off == 0 ? q->http_brotli_support : q->http_gzip_support) = 0;
		});
		Fetch f(ZCL_MET_BACKEND_FETCH, nullptr, Task::kDefaultWorkspace, &program_);
		f.bereq().Add("Accept-Encoding: deflate");
		struct zmod_accept_arg a {};
		// BOTH would rewrite the header and NONE would delete it, so the surviving line shows that
		// neither path was taken.
		a.encoding = E("BOTH");
		M().Fn<td_brotli_accept>("accept")(f.ctx(), &a);
		a.encoding = E("NONE");
		M().Fn<td_brotli_accept>("accept")(f.ctx(), &a);
		EXPECT_EQ(f.bereq().Lines(), std::vector<std::string>{"Accept-Encoding: deflate"});

		// The subroutine is checked before host support. Without this switch both calls would
		// record a failure, and the test would not reach the support check.
		f.SetMethod(ZCL_MET_BACKEND_RESPONSE);
		struct zmod_compress_arg ca {};
		M().Fn<td_brotli_compress>("compress")(f.ctx(), &ca);
		struct zmod_decompress_arg da {};
		M().Fn<td_brotli_decompress>("decompress")(f.ctx(), &da);
		EXPECT_TRUE(f.Brotli().calls.empty());
		EXPECT_TRUE(f.failures().empty());
	}
}

TEST_F(Brotli, CompressAndDecompressHandTheFetchItsSettings)
{
	// Each of these settings differs from what InitArg() gives, so a value that did not come from
	// this init shows up in the cases below.
	struct zmod_init_arg ia = InitArg("BR");
	ia.buf_size = 8192;
	ia.mode = E("FONT");
	ia.quality = 4;
	ia.window_size = 18;
	ia.large_window = 1;
	ASSERT_TRUE(Init(ia).empty());

	// `decompress` picks the function to call, and the argument struct of the other one is
	// ignored. `want` lists magic, buffer size, mode, quality, window and large window, in that
	// order.
	struct Case {
		const char *what;
		bool decompress;
		struct zmod_compress_arg ca;
		struct zmod_decompress_arg da;
		struct zbr_params want;
	};
	// Hands `fill` a zeroed argument, so whatever it leaves alone has its valid flag at 0 and
	// falls back to the program's setting.
	auto compress = [](auto fill) {
		struct zmod_compress_arg a {};
		fill(a);
		return a;
	};
	const struct zmod_decompress_arg none {
	};
	const Case cases[] = {
	    {"compress with the program's",
	     false,
	     {},
	     none,
	     {ZBR_PARAMS_MAGIC, 8192, ZBR_MODE_FONT, 4, 18, 1}},
	    {"compress given all",
	     false,
	     compress([&](auto &a) {
		     // large_window is given as 0 while the program has 1: the valid flag is what
		     // separates "off" from "not given".
		     a.valid_buf_size = a.valid_mode = a.valid_quality = 1;
		     a.valid_window_size = a.valid_large_window = 1;
		     a.buf_size = 1000;
		     a.mode = E("UTF8");
		     a.quality = 9;
		     a.window_size = 12;
		     a.large_window = 0;
	     }),
	     none,
	     {ZBR_PARAMS_MAGIC, 1000, ZBR_MODE_TEXT, 9, 12, 0}},
	    {"compress clamps",
	     false,
	     compress([&](auto &a) {
		     // Quality 20 drops to 11 and window 5 rises to 10, while buffer, mode and large
		     // window stay the program's.
		     a.valid_quality = a.valid_window_size = 1;
		     a.quality = 20;
		     a.window_size = 5;
	     }),
	     none,
	     {ZBR_PARAMS_MAGIC, 8192, ZBR_MODE_FONT, 11, 10, 1}},
	    // Quality [0, 11] and window [10, 24], each at and one past its bound.
	    {"compress at the upper bounds",
	     false,
	     compress([&](auto &a) {
		     a.valid_quality = a.valid_window_size = 1;
		     a.quality = 11;
		     a.window_size = 24;
	     }),
	     none,
	     {ZBR_PARAMS_MAGIC, 8192, ZBR_MODE_FONT, 11, 24, 1}},
	    {"compress one past the upper bounds",
	     false,
	     compress([&](auto &a) {
		     a.valid_quality = a.valid_window_size = 1;
		     a.quality = 12;
		     a.window_size = 25;
	     }),
	     none,
	     {ZBR_PARAMS_MAGIC, 8192, ZBR_MODE_FONT, 11, 24, 1}},
	    {"compress at the lower bounds",
	     false,
	     compress([&](auto &a) {
		     a.valid_quality = a.valid_window_size = 1;
		     a.quality = 0;
		     a.window_size = 10;
	     }),
	     none,
	     {ZBR_PARAMS_MAGIC, 8192, ZBR_MODE_FONT, 0, 10, 1}},
	    {"compress one past the lower bounds",
	     false,
	     compress([&](auto &a) {
		     // -1 survives the cut to 32 bits as -1 and is then raised to 0, the same result as
		     // the case exactly at the bound.
		     a.valid_quality = a.valid_window_size = 1;
		     a.quality = -1;
		     a.window_size = 9;
	     }),
	     none,
	     {ZBR_PARAMS_MAGIC, 8192, ZBR_MODE_FONT, 0, 10, 1}},
	    {"decompress without argument",
	     true,
	     {},
	     none,
	     {ZBR_PARAMS_MAGIC, 8192, ZBR_MODE_FONT, 4, 18, 0}},
	    {"decompress with a large window",
	     true,
	     {},
	     {1, 1},
	     {ZBR_PARAMS_MAGIC, 8192, ZBR_MODE_FONT, 4, 18, 1}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// A new fetch for each case, so marks and recorded calls start empty and the exact
		// comparisons below hold.
		Fetch f(ZCL_MET_BACKEND_RESPONSE, nullptr, Task::kDefaultWorkspace, &program_);
		if (c.decompress) {
			// Copied because the cases are const and the module takes a pointer to a modifiable
			// argument.
			struct zmod_decompress_arg a = c.da;
			M().Fn<td_brotli_decompress>("decompress")(f.ctx(), &a);
		} else {
			struct zmod_compress_arg a = c.ca;
			M().Fn<td_brotli_compress>("compress")(f.ctx(), &a);
		}
		EXPECT_TRUE(f.failures().empty());
		const Fetch::BrotliFetch &b = f.Brotli();
		// Must stop the test on null, as the lines below read through the pointer.
		ASSERT_NE(b.params, nullptr);
		EXPECT_EQ(b.params->magic, c.want.magic);
		EXPECT_EQ(b.params->max_buf, c.want.max_buf);
		EXPECT_EQ(b.params->mode, c.want.mode);
		EXPECT_EQ(b.params->quality, c.want.quality);
		EXPECT_EQ(b.params->sz_win, c.want.sz_win);
		// The program's large window is on, yet decompress() without an argument expects 0: it
		// copies the other settings but takes this one from its own argument alone.
		EXPECT_EQ(b.params->large_win, c.want.large_win);
		EXPECT_EQ(b.do_br, c.decompress ? 0 : 1);
		EXPECT_EQ(b.do_unbr, c.decompress ? 1 : 0);
		// The order matters: the settings go in first, and the fetch is marked only once the
		// workspace is known not to have overflowed.
		EXPECT_EQ(b.calls, (std::vector<std::string>{
				       "set_params", c.decompress ? "set_do_unbr" : "set_do_br"}));
	}
}

// Without init the host's own defaults stand in.
TEST_F(Brotli, CompressWithoutInitTakesTheHostsDefaults)
{
	// No Init() here, so the expected values are read from program_ instead of being written as
	// literals that would have to follow the host's defaults.
	Fetch f(ZCL_MET_BACKEND_RESPONSE, nullptr, Task::kDefaultWorkspace, &program_);
	struct zmod_compress_arg a {};
	M().Fn<td_brotli_compress>("compress")(f.ctx(), &a);
	ASSERT_NE(f.Brotli().params, nullptr);
	EXPECT_EQ(f.Brotli().params->quality, program_.Brotli().params.quality);
	EXPECT_EQ(f.Brotli().params->max_buf, program_.Brotli().params.max_buf);
	EXPECT_EQ(f.Brotli().do_br, 1);
}

TEST_F(Brotli, WorkspaceOverflowFailsTheTask)
{
	for (bool decompress : {false, true}) {
		SCOPED_TRACE(decompress);
		Fetch f(ZCL_MET_BACKEND_RESPONSE, nullptr, Task::kDefaultWorkspace, &program_);
		// One byte less than the settings struct needs, so storing it overflows the workspace. The
		// module then fails the task and returns before the mark, which is why both flags must
		// still be 0.
		f.WsLeave(sizeof(struct zbr_params) - 1);
		if (decompress) {
			struct zmod_decompress_arg a {};
			M().Fn<td_brotli_decompress>("decompress")(f.ctx(), &a);
		} else {
			struct zmod_compress_arg a {};
			M().Fn<td_brotli_compress>("compress")(f.ctx(), &a);
		}
		EXPECT_EQ(f.failures(), std::vector<std::string>{"zmod_brotli: WS overflow"});
		EXPECT_EQ(f.Brotli().do_br, 0);
		EXPECT_EQ(f.Brotli().do_unbr, 0);
	}
}

TEST_F(Brotli, EachFunctionChecksItsSubroutine)
{
	{
		Task t(ZCL_MET_RECV, Task::kDefaultWorkspace, &program_);
		// The argument is valid in itself, so the subroutine is the only possible reason for the
		// failure. The other blocks work the same way.
		struct zmod_init_arg a = InitArg("BR");
		M().Fn<td_brotli_init>("init")(t.ctx(), &a);
		EXPECT_EQ(t.failures(),
			  std::vector<std::string>{"brotli.init() can only be called in zcl_init"});
		EXPECT_TRUE(program_.Brotli().calls.empty());
	}
	{
		Fetch f(ZCL_MET_BACKEND_RESPONSE, nullptr, Task::kDefaultWorkspace, &program_);
		f.bereq().Add("Accept-Encoding: deflate");
		struct zmod_accept_arg a {};
		// NONE would delete the header if the call got past the check, so the line still being
		// there proves it did not.
		a.encoding = E("NONE");
		M().Fn<td_brotli_accept>("accept")(f.ctx(), &a);
		EXPECT_EQ(f.failures(),
			  std::vector<std::string>{
			      "brotli.accept() can only be called in zcl_backend_fetch"});
		EXPECT_EQ(f.bereq().Lines(), std::vector<std::string>{"Accept-Encoding: deflate"});
	}
	{
		Fetch f(ZCL_MET_BACKEND_FETCH, nullptr, Task::kDefaultWorkspace, &program_);
		struct zmod_compress_arg ca {};
		M().Fn<td_brotli_compress>("compress")(f.ctx(), &ca);
		struct zmod_decompress_arg da {};
		M().Fn<td_brotli_decompress>("decompress")(f.ctx(), &da);
		// Failing a task does not keep the test from calling the module again, so one fetch
		// collects both messages, in call order.
		EXPECT_EQ(f.failures(),
			  (std::vector<std::string>{
			      "brotli.compress() can only be called in zcl_backend_response",
			      "brotli.decompress() can only be called in zcl_backend_response"}));
		EXPECT_TRUE(f.Brotli().calls.empty());
	}
}

using BrotliDeathTest = Brotli;

// ENUMs are the module's own pointers: an equal text elsewhere is a broken invariant.
TEST_F(BrotliDeathTest, ModeByPointerOnly)
{
	// An array of its own has an address different from the module's, though the text is equal.
	// The encoding and buffer size are valid, so init gets as far as the mode before it aborts,
	// and EXPECT_DEATH keeps that abort in a child process.
	static const char generic[] = "GENERIC";
	struct zmod_init_arg a = InitArg("BR");
	a.mode = generic;
	EXPECT_DEATH(Init(a), "Invalid mode");
}

}  // namespace
