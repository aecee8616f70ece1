// .match over 1,000 prefix rules beside a memcmp loop over the same prefixes, .match over
// 100 regex rules beside a JIT pcre_exec loop over the same patterns, and aclovra's match
// on a 10-entry list beside inet_pton and masks over the same text. Each term matches
// only the last rule or entry, so every one is tried. Prints ns per entry and the ratios
// (peer time / module time; goals 0.5, 0.8 and 0.1).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <pcre.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_results.h"
#include "zmod_aclovra_if.h"
#include "zmod_rewrite_if.h"
#include "zt_host.h"

namespace {

// Measures the cost of trying one rule or list entry in the rewrite and aclovra modules and in
// hand-written peers. The module benchmarks build their input text, take the match function from a
// module loaded once, and run through RunInTasks, which supplies the task; the peers work on plain
// strings and compiled patterns. PerEntry turns the iteration count into the s_per_entry counter
// for both sides. After the runs, main pairs the benchmarks by name and divides peer time by
// module time, so above 1 the module is faster.
constexpr int kPrefixRules = 1000, kRegexRules = 100, kAclEntries = 10;

const zt::host::Module &Load(const char *path, const char *name)
{
	std::string error;
	// release() gives up ownership, so the module object lives until the process ends, as the
	// static references in Rewrite and Acl need.
	auto *m = zt::host::Module::Load(path, name, &error).release();
	if (m == nullptr) {
		fprintf(stderr, "%s\n", error.c_str());
		abort();
	}
	return *m;
}

const zt::host::Module &Rewrite()
{
	static const zt::host::Module &m = Load(ZT_MODULE_REWRITE, "rewrite");
	return m;
}

const zt::host::Module &Acl()
{
	static const zt::host::Module &m = Load(ZT_MODULE_ACLOVRA, "aclovra");
	return m;
}

std::string PrefixOf(int i)
{
	char b[32];
	// Zero padding makes each prefix 7 characters long for indexes up to 999, so none is a prefix
	// of another: 7 gives /p0007/ and 999 gives /p0999/.
	snprintf(b, sizeof b, "/p%04d/", i);
	return b;
}

std::string RegexOf(int i)
{
	char b[48];
	snprintf(b, sizeof b, "^/r%03d/[a-z]+/([0-9]+)$", i);
	return b;
}

// Seconds per entry (rule or list entry tried), as the counter "s_per_entry".
void PerEntry(benchmark::State &state, int entries)
{
	// kIsRate divides the entry count by the elapsed time and kInvert flips the result. 1,000
	// entries over 1,000 iterations in 2 ms are 5e8 entries per second, or 2e-9 s per entry.
	state.counters["s_per_entry"] = benchmark::Counter(
	    static_cast<double>(entries) * static_cast<double>(state.iterations()),
	    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// A program holding one ruleset of `text`, read with type `type`.
struct RulesetProgram {
	zt::host::Program program{"bench"};
	struct zmod_rewrite_ruleset *rs = nullptr;
	RulesetProgram(const std::string &text, const char *type)
	{
		const zt::host::Module &m = Rewrite();
		program.Import(m);
		const char *name = program.Name("rs");
		// The init callback holds references to constructor arguments, so it has to run before the
		// constructor returns. The fini callback keeps this, so the struct must stay where it was
		// built.
		program.Init(
		    [&](ZRT_CTX ctx) {
			    m.Fn<td_rewrite_ruleset__init>("ruleset__init")(
				ctx, &rs, name, nullptr, text.c_str(), 2, m.Enum(type),
				m.Enum("braces"));
		    },
		    [this, &m] { m.Fn<td_rewrite_ruleset__fini>("ruleset__fini")(&rs); });
		if (program.Load() != 0)
			abort();
	}
};

// Runs `call` with a task for every iteration; a fresh task every 1,024 calls keeps the
// task's log short.
template <class F>
void RunInTasks(benchmark::State &state, F call)
{
	auto task = std::make_unique<zt::host::Task>(ZCL_MET_RECV);
	unsigned n = 0;
	for (auto _ : state) {
		// True at n = 1024, 2048 and so on; pausing keeps the swap of tasks out of the measured
		// time.
		if ((++n & 1023) == 0) {
			state.PauseTiming();
			task = std::make_unique<zt::host::Task>(ZCL_MET_RECV);
			state.ResumeTiming();
		}
		call(*task, n);
	}
}

// .match through the module; two copies of the term alternate, so the task's memory of
// its last term never answers.
void RunMatch(benchmark::State &state, const RulesetProgram &p, const std::string &term,
	      int entries)
{
	auto match = Rewrite().Fn<td_rewrite_ruleset_match>("ruleset_match");
	// Both strings are alive together, so their equal texts lie at different addresses; odd calls
	// use a and even calls b.
	const std::string a = term, b = term;
	RunInTasks(state, [&](zt::host::Task &t, unsigned n) {
		benchmark::DoNotOptimize(match(t.ctx(), p.rs, (n & 1) ? a.c_str() : b.c_str()));
	});
	PerEntry(state, entries);
}

void BM_PrefixModule(benchmark::State &state)
{
	std::string text;
	for (int i = 0; i < kPrefixRules; i++)
		text += "{" + PrefixOf(i) + "} {/x/}\n";
	// The benchmark library may call this function several times; the static ruleset is built
	// once, from the first text.
	static RulesetProgram p(text, "prefix");
	RunMatch(state, p, PrefixOf(kPrefixRules - 1) + "some/path", kPrefixRules);
}

void BM_PrefixMemcmp(benchmark::State &state)
{
	std::vector<std::string> prefixes;
	for (int i = 0; i < kPrefixRules; i++)
		prefixes.push_back(PrefixOf(i));
	const std::string term = PrefixOf(kPrefixRules - 1) + "some/path";
	for (auto _ : state) {
		benchmark::DoNotOptimize(term.data());
		const size_t len = strlen(term.c_str());
		int found = -1;
		for (size_t i = 0; i < prefixes.size(); i++) {
			// The length test keeps memcmp from reading past the end of the term.
			if (len >= prefixes[i].size() &&
			    memcmp(term.c_str(), prefixes[i].data(), prefixes[i].size()) == 0) {
				found = static_cast<int>(i);
				break;
			}
		}
		benchmark::DoNotOptimize(found);
	}
	PerEntry(state, kPrefixRules);
}

// Fits only the pattern RegexOf(99) makes, the last of the 100.
const std::string kRegexTerm = "/r099/abc/12345";

void BM_RegexModule(benchmark::State &state)
{
	std::string text;
	for (int i = 0; i < kRegexRules; i++)
		text += "{" + RegexOf(i) + "} {/x/\\1}\n";
	static RulesetProgram p(text, "regex");
	RunMatch(state, p, kRegexTerm, kRegexRules);
}

void BM_RegexPcreJit(benchmark::State &state)
{
	struct Compiled {
		pcre *re;
		pcre_extra *extra;
	};
	// Compilation and the JIT study happen ahead of the timed loop, so that only matching is
	// measured.
	std::vector<Compiled> res;
	for (int i = 0; i < kRegexRules; i++) {
		const char *err;
		int off;
		pcre *re = pcre_compile(RegexOf(i).c_str(), 0, &err, &off, nullptr);
		res.push_back({re, pcre_study(re, PCRE_STUDY_JIT_COMPILE, &err)});
	}
	const std::string term = kRegexTerm;
	for (auto _ : state) {
		int ov[30];
		int found = -1;
		for (size_t i = 0; i < res.size(); i++) {
			// A negative result means no match or an error. pcre uses two thirds of ov for
			// offsets, so 30 ints hold 10 pairs; the whole match and one group need two.
			if (pcre_exec(res[i].re, res[i].extra, term.c_str(),
				      static_cast<int>(term.size()), 0, 0, ov, 30) >= 0) {
				found = static_cast<int>(i);
				break;
			}
		}
		benchmark::DoNotOptimize(found);
	}
	for (Compiled &c : res) {
		pcre_free_study(c.extra);
		pcre_free(c.re);
	}
	PerEntry(state, kRegexRules);
}

std::string AclList()
{
	std::string list;
	for (int i = 0; i < kAclEntries - 1; i++)
		list += "192.168." + std::to_string(i) + ".0/24, ";
	return list + "10.0.0.0/8";
}

void BM_AclModule(benchmark::State &state)
{
	auto match = Acl().Fn<td_aclovra_match>("match");
	const std::string list = AclList();
	ZCL_IP ip = zt::host::Ip("10.1.2.3");
	RunInTasks(state, [&](zt::host::Task &t, unsigned) {
		// One task serves up to 1,024 calls, so whatever workspace a match takes is handed back
		// after it.
		const uintptr_t mark = WS_Snapshot(t.ws());
		benchmark::DoNotOptimize(match(t.ctx(), ip, list.c_str()));
		WS_Reset(t.ws(), mark);
	});
	PerEntry(state, kAclEntries);
}

void BM_AclInetPton(benchmark::State &state)
{
	const std::string list = AclList();
	struct in_addr tested;
	inet_pton(AF_INET, "10.1.2.3", &tested);
	for (auto _ : state) {
		const char *p = list.c_str();
		bool matched = false;
		// A hit sets matched and goes on, so entries after it are still parsed.
		while (*p != '\0') {
			while (*p == ',' || *p == ' ')
				p++;
			const char *b = p;
			while (*p != '\0' && *p != ',' && *p != ' ')
				p++;
			char addr[64];
			const char *slash = static_cast<const char *>(memchr(b, '/', p - b));
			const size_t alen = static_cast<size_t>((slash ? slash : p) - b);
			memcpy(addr, b, alen);
			addr[alen] = '\0';
			const int bits = slash ? atoi(slash + 1) : 32;
			struct in_addr a;
			if (inet_pton(AF_INET, addr, &a) != 1)
				break;
			const uint32_t mask = bits == 0 ? 0 : htonl(~0u << (32 - bits));
			if (((a.s_addr ^ tested.s_addr) & mask) == 0)
				matched = true;
		}
		benchmark::DoNotOptimize(matched);
	}
	PerEntry(state, kAclEntries);
}

BENCHMARK(BM_PrefixModule);
BENCHMARK(BM_PrefixMemcmp);
BENCHMARK(BM_RegexModule);
BENCHMARK(BM_RegexPcreJit);
BENCHMARK(BM_AclModule);
BENCHMARK(BM_AclInetPton);

}  // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	zt_bench::ResultsReporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	// module and peer must equal the registered benchmark names, because the counters are looked
	// up by them.
	struct Pair {
		const char *what, *module, *peer;
		double goal;
	} pairs[] = {
	    {"prefix rules vs memcmp", "BM_PrefixModule", "BM_PrefixMemcmp", 0.5},
	    {"regex rules vs pcre_exec JIT", "BM_RegexModule", "BM_RegexPcreJit", 0.8},
	    {"aclovra vs inet_pton+masks", "BM_AclModule", "BM_AclInetPton", 0.1},
	};
	for (const Pair &p : pairs) {
		// The counters hold seconds per entry.
		const double mod = 1e9 * reporter.Counter(p.module, "s_per_entry");
		const double peer = 1e9 * reporter.Counter(p.peer, "s_per_entry");
		printf(
		    "%-30s module %8.2f ns/entry  peer %8.2f ns/entry  ratio %.2f (goal >= %.1f)\n",
		    p.what, mod, peer, mod > 0 ? peer / mod : 0, p.goal);
		zt_bench::PrintRatioLine(p.module, mod > 0 ? peer / mod : 0);
	}
	benchmark::Shutdown();
	return 0;
}
