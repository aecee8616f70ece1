// One round on a 20-line request head: init, set, append, rename, regsub_value, write.
// The module beside a std::vector<std::string> of the lines doing the same edits
// (case-insensitive find, erase, push_back, the same ZRT_regsub) and writing the result
// into the same test-host header set. Edits per second of each, and their ratio.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_results.h"
#include "zmod_headerovra_if.h"
#include "zt_host.h"

namespace {

using zt::host::Module;
using zt::host::Program;
using zt::host::Task;

constexpr int kEditsPerRound = 4;
constexpr int kRoundsPerTask = 2048;  // a task keeps every log record: renew it now and then

const Module &Ho()
{
	static std::unique_ptr<Module> mod = [] {
		std::string error;
		auto m = Module::Load(ZT_MODULE_HEADEROVRA, "headerovra", &error);
		if (m == nullptr) {
			std::fprintf(stderr, "%s\n", error.c_str());
			std::abort();
		}
		return m;
	}();
	return *mod;
}

const std::vector<std::string> &Head()
{
	static const std::vector<std::string> lines = [] {
		std::vector<std::string> l = {"Host: example.com", "Accept: text/html",
					      "X-Set: 0",          "X-Old: moved",
					      "X-Val: banana",     "User-Agent: bench/1.0"};
		while (l.size() < 20)
			l.push_back("X-Filler-" + std::to_string(l.size()) + ": some value here");
		return l;
	}();
	return lines;
}

// A task whose request head is the 20 lines, saved in http0 to start each round from.
std::unique_ptr<Task> NewTask(Program &program)
{
	auto task = std::make_unique<Task>(ZCL_MET_RECV, 1u << 20, &program);
	for (const std::string &l : Head())
		task->req().Add(l);
	task->Received();
	return task;
}

struct Round {
	explicit Round(Program &p) : program(p) { Renew(); }
	void Renew()
	{
		task.reset();
		task = NewTask(program);
		// The slot lives on the workspace: made before the mark each round returns to.
		slot = task->Slot(&Ho());
		mark = WS_Snapshot(task->ws());
		rounds = 0;
	}
	// Back to the head as received and an empty workspace.
	void Restart()
	{
		if (++rounds == kRoundsPerTask)
			Renew();
		HTTP_Copy(task->req().http(), task->request()->http0);
		WS_Reset(task->ws(), mark);
	}
	Program &program;
	std::unique_ptr<Task> task;
	struct zmod_priv *slot = nullptr;
	uintptr_t mark = 0;
	int rounds = 0;
};

void BM_Headerovra(benchmark::State &state)
{
	Program program;
	struct zmod_priv *site = program.CallSlot(1);
	Round r(program);
	const Module &m = Ho();
	auto init = m.Fn<td_headerovra_init_req>("init_req");
	auto set = m.Fn<td_headerovra_set>("set");
	auto append = m.Fn<td_headerovra_append>("append");
	auto rename = m.Fn<td_headerovra_rename>("rename");
	auto regsub = m.Fn<td_headerovra_regsub_value>("regsub_value");
	auto write = m.Fn<td_headerovra_write>("write");
	for (auto _ : state) {
		r.Restart();
		ZRT_CTX ctx = r.task->ctx();
		struct zmod_priv *slot = r.slot;
		init(ctx, slot);
		set(ctx, slot, "X-Set", "1", 1);
		append(ctx, slot, "Accept", "text/plain", ", ", 0, 1);
		rename(ctx, slot, "X-Old", "X-New", 1);
		regsub(ctx, slot, site, "^x-val$", "an", "AN", 1);
		write(ctx, slot);
		if (r.task->failed()) {
			state.SkipWithError(r.task->failures().front().c_str());
			return;
		}
	}
	state.counters["edits"] = benchmark::Counter(
	    static_cast<double>(state.iterations() * kEditsPerRound), benchmark::Counter::kIsRate);
}

bool SameName(const std::string &line, const char *name)
{
	size_t n = strlen(name);
	return line.size() > n && line[n] == ':' && strncasecmp(line.data(), name, n) == 0;
}

void BM_VectorBaseline(benchmark::State &state)
{
	Program program;
	Round r(program);
	const char *error;
	int offset;
	zre_t *name_re = ZRE_compile("^x-val$", ZRE_CASELESS, &error, &offset);
	zre_t *value_re = ZRE_compile("an", 0, &error, &offset);
	for (auto _ : state) {
		r.Restart();
		ZRT_CTX ctx = r.task->ctx();
		struct http *hp = r.task->req().http();
		std::vector<std::string> lines;
		lines.reserve(32);
		for (unsigned i = HTTP_HDR_FIRST; i < hp->nhd; i++)
			lines.emplace_back(hp->hd[i].b, hp->hd[i].e);
		// set
		std::erase_if(lines, [](const std::string &l) { return SameName(l, "X-Set"); });
		lines.push_back("X-Set: 1");
		// append to the first
		for (size_t i = 0; i < lines.size(); i++) {
			if (SameName(lines[i], "Accept")) {
				std::string l = lines[i] + ", text/plain";
				lines.erase(lines.begin() + static_cast<long>(i));
				lines.push_back(std::move(l));
				break;
			}
		}
		// rename
		const size_t n = lines.size();
		for (size_t i = 0; i < n; i++) {
			if (SameName(lines[i], "X-Old")) {
				lines.push_back("X-New" + lines[i].substr(5));
				lines[i].clear();
			}
		}
		std::erase_if(lines, [](const std::string &l) { return l.empty(); });
		// regsub_value
		for (size_t i = 0; i < lines.size(); i++) {
			size_t colon = lines[i].find(':');
			if (!ZPI_re_lmatch(ctx, name_re, lines[i].data(), colon))
				continue;
			const char *v =
			    ZRT_regsub(ctx, 1, lines[i].c_str() + colon + 2, value_re, "AN");
			std::string l = lines[i].substr(0, colon) + ": " + v;
			lines.erase(lines.begin() + static_cast<long>(i));
			lines.push_back(std::move(l));
			break;
		}
		// write: the set becomes the vector's lines
		hp->nhd = HTTP_HDR_FIRST;
		for (const std::string &l : lines)
			http_SetHeader(
			    hp, static_cast<const char *>(WS_Copy(r.task->ws(), l.c_str(), -1)));
	}
	ZRE_free(&name_re);
	ZRE_free(&value_re);
	state.counters["edits"] = benchmark::Counter(
	    static_cast<double>(state.iterations() * kEditsPerRound), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Headerovra);
BENCHMARK(BM_VectorBaseline);

void PrintRatios(const zt_bench::ResultsReporter &r)
{
	const double ours = r.Counter("BM_Headerovra", "edits");
	const double base = r.Counter("BM_VectorBaseline", "edits");
	std::printf("\nedits on a 20-line head: %.0f edits/s, vector baseline %.0f edits/s, "
		    "ratio %.2fx (goal >= 0.8)\n",
		    ours, base, base > 0 ? ours / base : 0);
}

}  // namespace

int main(int argc, char **argv)
{
	zt_bench::ResultsReporter reporter;
	return zt_bench::RunAndPrintRatios(argc, argv, reporter, [&] { PrintRatios(reporter); });
}
