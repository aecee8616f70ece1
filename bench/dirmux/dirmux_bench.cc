// Resolve per fetch for 4, 32 and 256 backends: the director (object hash set, scores,
// sort, pick) beside a plain weighted rendezvous loop and a std::map ring of 160 points
// per backend, on the same digests. Before the timings: keys moved when one backend
// leaves and the largest share error over 100000 digests, for the director and the ring.
#include <openssl/evp.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_results.h"
#include "zmod_dirmux_if.h"
#include "zt_host.h"

namespace {

using Hash = std::array<unsigned char, 32>;

// Maps 32-byte digests to backends in three ways and compares them for balance, stability and
// speed. Objects, the plain loop's backends and the ring's points all get their hashes from this
// function, so the inputs are the same in every run. main fills the shared digests, lets Quality
// count positions through Pick, and then runs the timed loops, which cycle through those digests.
// The ratios printed last set the director against the plain loop.
Hash Sha(const std::string &text)
{
	Hash h;
	unsigned len = 0;
	EVP_Digest(text.data(), text.size(), h.data(), &len, EVP_sha256(), nullptr);
	return h;
}

Hash Digest(uint64_t i)
{
	return Sha("object-" + std::to_string(i));
}

// Takes the eight 32-bit words of a and b in turn, rotating left by 13, multiplying and adding
// after each. Swapping the arguments generally changes the result. memcpy reads the words in host
// byte order without needing alignment.
uint32_t Mix(const unsigned char *a, const unsigned char *b)
{
	uint32_t h = 0;
	for (int i = 0; i < 8; i++) {
		uint32_t wa, wb;
		memcpy(&wa, a + 4 * i, 4);
		memcpy(&wb, b + 4 * i, 4);
		h ^= wa;
		h = ((h << 13) | (h >> 19)) * 5u + 0xE6546B64u;
		h ^= wb;
		h = ((h << 13) | (h >> 19)) * 5u + 0xE6546B64u;
	}
	return h;
}

struct Plain {
	std::vector<Hash> be;
	int Pick(const Hash &d) const
	{
		int best = -1;
		double top = -INFINITY;
		for (size_t i = 0; i < be.size(); i++) {
			// Scaling by 2^-32 puts the hash in [0, 1), so the logarithm's argument never reaches
			// 0. Low hashes score higher: 0.5 gives 1.44 and 0.9 gives 0.43. With equal weights
			// the numerator is 1 throughout.
			const double s =
			    -1.0 / std::log(1.0 - Mix(be[i].data(), d.data()) * 0x1p-32);
			// The first backend is taken whatever its score, and on a tie the earlier one stays.
			// Only an empty list returns -1.
			if (best < 0 || s > top) {
				top = s;
				best = static_cast<int>(i);
			}
		}
		return best;
	}
};

struct Ring {
	std::map<uint32_t, int> points;
	explicit Ring(const std::vector<std::string> &names)
	{
		for (size_t i = 0; i < names.size(); i++)
			for (int p = 0; p < 160; p++) {
				const Hash h = Sha(names[i] + "#" + std::to_string(p));
				uint32_t w;
				memcpy(&w, h.data(), 4);
				// When two points fall on the same value, the later name replaces the earlier one.
				points[w] = static_cast<int>(i);
			}
	}
	int Pick(const Hash &d) const
	{
		uint32_t w;
		memcpy(&w, d.data(), 4);
		// The first point at or after w owns the digest, and past the last one the search wraps to
		// the start: with points 10, 50 and 90, 60 goes to 90 and 95 to 10. The ring must hold at
		// least one point.
		auto it = points.lower_bound(w);
		return (it == points.end() ? points.begin() : it)->second;
	}
};

struct Director {
	std::unique_ptr<zt::host::Module> mod;
	std::unique_ptr<zt::host::Program> program;
	std::vector<std::unique_ptr<zt::host::Backend>> be;
	struct zmod_dirmux_director *d = nullptr;
	std::unique_ptr<zt::host::Fetch> fetch;
	td_dirmux_director_set_hash *set_hash;
	td_dirmux_director_reset *reset;
	const struct director *dir = nullptr;
	std::map<const struct director *, int> index;
	ZCL_ENUM exhausted = nullptr;

	Director(const std::vector<std::string> &names, const std::string &pname)
	{
		std::string error;
		mod = zt::host::Module::Load(ZT_MODULE_DIRMUX, "dirmux", &error);
		if (!mod) {
			fprintf(stderr, "%s\n", error.c_str());
			abort();
		}
		program = std::make_unique<zt::host::Program>(pname);
		for (size_t i = 0; i < names.size(); i++) {
			be.push_back(std::make_unique<zt::host::Backend>(names[i]));
			// Each Backend is a heap object, so growing the vector does not move it.
			index[be.back()->dir()] = static_cast<int>(i);
		}
		program->Import(*mod);
		// Both callbacks hold this, so the Director has to stay at one address while its program
		// exists.
		program->Init(
		    [this](ZRT_CTX ctx) {
			    mod->Fn<td_dirmux_director__init>("director__init")(
				ctx, &d, program->Name("d"), mod->Enum("hash"));
			    auto add =
				mod->Fn<td_dirmux_director_add_backend>("director_add_backend");
			    for (auto &b : be) {
				    struct zmod_director_add_backend_arg a = {};
				    a.be = b->dir();
				    a.weight = 1;
				    a.priority = 1;
				    add(ctx, d, &a);
			    }
		    },
		    [this] { mod->Fn<td_dirmux_director__fini>("director__fini")(&d); });
		// The init callback sets d, so the director can be asked for its handle only after this.
		program->Load();
		dir = mod->Fn<td_dirmux_director_backend>("director_backend")(nullptr, d);
		set_hash = mod->Fn<td_dirmux_director_set_hash>("director_set_hash");
		reset = mod->Fn<td_dirmux_director_reset>("director_reset");
		// Compiled programs name their ENUM values once, not on every call.
		exhausted = mod->Enum("exhausted");
		fetch = std::make_unique<zt::host::Fetch>(ZCL_MET_BACKEND_FETCH, nullptr,
							  zt::host::Task::kDefaultWorkspace,
							  program.get());
	}
	// The fini callback needs d and the module, and the director refers to the backends. Left to
	// reverse member order, the backends would go before the program, so fetch and program are
	// released first by hand.
	~Director()
	{
		fetch.reset();
		program.reset();
	}
	// The backend a fetch with this digest goes to, as the host gets it.
	const struct director *Resolve(const Hash &digest)
	{
		// The blob borrows the digest's bytes, so digest has to last through the calls below.
		struct zmod_priv blob = {};
		blob.priv = const_cast<unsigned char *>(digest.data());
		blob.len = 32;
		struct zmod_director_reset_arg r = {};
		r.reset = exhausted;
		// One fetch serves every call, so the hash is replaced and the exhausted state reset
		// before each resolve.
		set_hash(fetch->ctx(), d, &blob);
		reset(fetch->ctx(), d, &r);
		return fetch->Resolve(dir);
	}
	// Its position among the names.
	int Pick(const Hash &digest) { return index.at(Resolve(digest)); }
};

std::vector<std::string> Names(int n)
{
	std::vector<std::string> v;
	for (int i = 0; i < n; i++)
		v.push_back("backend-" + std::to_string(i));
	return v;
}

constexpr int kDigests = 4096;
// Filled by main before anything is timed, so hashing object names is not part of the figures. The
// loops index it modulo kDigests and need it full.
std::vector<Hash> digests;

void BM_Director(benchmark::State &state)
{
	Director dm(Names(static_cast<int>(state.range(0))), "bench");
	size_t i = 0;
	// The backend itself, as the host gets it: finding its position (a map search the
	// plain loop does not make) is left to the quality figures.
	for (auto _ : state)
		benchmark::DoNotOptimize(dm.Resolve(digests[i++ % kDigests]));
}
void BM_PlainLoop(benchmark::State &state)
{
	Plain p;
	for (const auto &n : Names(static_cast<int>(state.range(0))))
		p.be.push_back(Sha(n));
	size_t i = 0;
	for (auto _ : state)
		benchmark::DoNotOptimize(p.Pick(digests[i++ % kDigests]));
}
void BM_Ring(benchmark::State &state)
{
	Ring r(Names(static_cast<int>(state.range(0))));
	size_t i = 0;
	for (auto _ : state)
		benchmark::DoNotOptimize(r.Pick(digests[i++ % kDigests]));
}
BENCHMARK(BM_Director)->Arg(4)->Arg(32)->Arg(256);
BENCHMARK(BM_PlainLoop)->Arg(4)->Arg(32)->Arg(256);
BENCHMARK(BM_Ring)->Arg(4)->Arg(32)->Arg(256);

// Keys moved when backend 2 of 5 leaves (the ideal is its share) and the largest share
// error over 100000 digests among 5.
void Quality()
{
	const int n = 100000;
	std::vector<Hash> d;
	// Starting at 1000000 keeps these objects apart from the 4096 timed ones.
	for (int i = 0; i < n; i++)
		d.push_back(Digest(1000000 + static_cast<uint64_t>(i)));
	auto five = Names(5), four = five;
	four.erase(four.begin() + 2);
	Director dm5(five, "q5"), dm4(four, "q4");
	Ring r5(five), r4(four);
	int moved_dm = 0, moved_ring = 0;
	std::vector<int> count_dm(5), count_ring(5);
	// Removing entry 2 shifts the later ones down, so positions among four are turned back into
	// positions among five: 1 stays 1, 2 becomes 3 and 3 becomes 4.
	auto back = [](int i) { return i >= 2 ? i + 1 : i; };
	for (const Hash &h : d) {
		const int a = dm5.Pick(h), b = back(dm4.Pick(h));
		const int ra = r5.Pick(h), rb = back(r4.Pick(h));
		count_dm[static_cast<size_t>(a)]++;
		count_ring[static_cast<size_t>(ra)]++;
		// back never returns 2, so each digest owned by backend 2 counts as moved. Anything beyond
		// that share is needless movement.
		moved_dm += a != b;
		moved_ring += ra != rb;
	}
	double err_dm = 0, err_ring = 0;
	for (int i = 0; i < 5; i++) {
		// The error is absolute: 20500 of 100000 digests is a share of 0.205 and an error of
		// 0.005.
		err_dm =
		    std::max(err_dm, std::fabs(count_dm[static_cast<size_t>(i)] / double(n) - 0.2));
		err_ring = std::max(
		    err_ring, std::fabs(count_ring[static_cast<size_t>(i)] / double(n) - 0.2));
	}
	printf("keys moved when one of 5 leaves: director %.4f, ring %.4f (ideal 0.2)\n",
	       moved_dm / double(n), moved_ring / double(n));
	printf("largest share error over %d digests: director %.4f, ring %.4f\n", n, err_dm,
	       err_ring);
}

}  // namespace

int main(int argc, char **argv)
{
	for (int i = 0; i < kDigests; i++)
		digests.push_back(Digest(static_cast<uint64_t>(i)));
	Quality();
	benchmark::Initialize(&argc, argv);
	zt_bench::ResultsReporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	for (int n : {4, 32, 256}) {
		const std::string arg = "/" + std::to_string(n);
		// Here the ratio is time over time, so lower is better: 1200 ns against 1000 ns gives
		// 1.20.
		const double dm = reporter.CpuTime("BM_Director" + arg);
		const double plain = reporter.CpuTime("BM_PlainLoop" + arg);
		printf("%3d backends: director %.0f ns, plain loop %.0f ns, ratio %.2f (goal <= "
		       "1.5)\n",
		       n, dm, plain, plain > 0 ? dm / plain : 0);
		zt_bench::PrintRatioLine(std::to_string(n), plain > 0 ? dm / plain : 0);
	}
	benchmark::Shutdown();
	return 0;
}
