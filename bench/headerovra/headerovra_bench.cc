// One round on a 20-line request head: init, set, append, rename, regsub_value, write.
// The module beside a std::vector<std::string> of the lines doing the same edits
// (case-insensitive find, erase, push_back, the same ZRT_regsub) and writing the result
// into the same test-host header set. Edits per second of each, and their ratio.
//
// In the same run: as_json(ALL) of a 30-line head beside RapidJSON's Writer over the same
// name and value pairs, and attr_set of max-age on a 5-attribute Cache-Control (init of
// the one-line head included) beside a std::string split, replace and join.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "bench_results.h"
#include "zmod_headerovra_if.h"
#include "zt_host.h"

namespace {

using zt::host::Module;
using zt::host::Program;
using zt::host::Task;

// Counts set, append, rename and regsub_value. The init and write calls are timed but not counted.
// Both benchmarks use this factor, so it cancels out of their ratio.
constexpr int kEditsPerRound = 4;
constexpr int kRoundsPerTask = 2048;  // a task keeps every log record: renew it now and then

const Module &Ho()
{
	return Module::LoadOnce(ZT_MODULE_HEADEROVRA, "headerovra");
}

const std::vector<std::string> &Head()
{
	// Six lines that the edits act on or pass over, then fillers numbered 6 to 19. X-Set, Accept,
	// X-Old and X-Val must stay, since the rounds name them.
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
	// Has to follow the Add calls: the head saved here is what Restart copies back.
	task->Received();
	return task;
}

// Used by the module and by the vector baseline alike, so both pay the same cost for getting back
// to the starting head.
struct Round {
	explicit Round(Program &p) : program(p) { Renew(); }
	void Renew()
	{
		// The old task is destroyed before its successor is built, so two never exist at once on
		// the program.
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
		// The 2048th call renews the task and sets the count back to 0. The copy and reset below
		// then run on the fresh task, where they change nothing of substance.
		if (++rounds == kRoundsPerTask)
			Renew();
		// Restores the header fields first, then gives back the workspace that the last round's
		// strings used. The slot lies below the mark and survives.
		HTTP_Copy(task->req().http(), task->request()->http0);
		WS_Reset(task->ws(), mark);
	}
	// Held by reference: the program must outlive the round and its task.
	Program &program;
	std::unique_ptr<Task> task;
	struct zmod_priv *slot = nullptr;
	uintptr_t mark = 0;
	int rounds = 0;
};

// Times the module's side. The functions are looked up before the loop, so that symbol lookup is
// not part of a round.
void BM_Headerovra(benchmark::State &state)
{
	Program program;
	// One call-site slot is passed to every regsub_value call, so what the module keeps in it
	// outlasts a round and even a renewed task.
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
		// Read again in each round, because Restart may have replaced the task and with it the
		// slot.
		struct zmod_priv *slot = r.slot;
		init(ctx, slot);
		set(ctx, slot, "X-Set", "1", 1);
		append(ctx, slot, "Accept", "text/plain", ", ", 0, 1);
		rename(ctx, slot, "X-Old", "X-New", 1);
		regsub(ctx, slot, site, "^x-val$", "an", "AN", 1);
		write(ctx, slot);
		// A failed edit would make the rate meaningless, so the run is marked as an error and left
		// at once.
		if (r.task->failed()) {
			state.SkipWithError(r.task->failures().front().c_str());
			return;
		}
	}
	// kIsRate divides the total by the elapsed time, which gives edits per second.
	state.counters["edits"] = benchmark::Counter(
	    static_cast<double>(state.iterations() * kEditsPerRound), benchmark::Counter::kIsRate);
}

// Compares the header name without regard to case. The size test guards the read of line[n], and
// the colon test keeps X-Set from matching a line such as X-Settings: 1.
bool SameName(const std::string &line, const char *name)
{
	size_t n = strlen(name);
	return line.size() > n && line[n] == ':' && strncasecmp(line.data(), name, n) == 0;
}

// Does the same four edits on a vector copied out of the header set. Both patterns are compiled
// before the loop, so compiling is not timed.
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
		// Twenty lines plus the one that rename adds before its source is erased fit without the
		// vector growing.
		lines.reserve(32);
		for (unsigned i = HTTP_HDR_FIRST; i < hp->nhd; i++)
			lines.emplace_back(hp->hd[i].b, hp->hd[i].e);
		// set
		std::erase_if(lines, [](const std::string &l) { return SameName(l, "X-Set"); });
		lines.push_back("X-Set: 1");
		// append to the first
		for (size_t i = 0; i < lines.size(); i++) {
			// The edited line moves to the end. The erase shifts the later indexes, which is
			// harmless because the loop stops at the first match.
			if (SameName(lines[i], "Accept")) {
				std::string l = lines[i] + ", text/plain";
				lines.erase(lines.begin() + static_cast<long>(i));
				lines.push_back(std::move(l));
				break;
			}
		}
		// rename
		const size_t n = lines.size();
		// n is taken before the loop, so lines appended here are not visited. A renamed line is
		// emptied rather than erased to keep the indexes valid, and the erase_if below sweeps it
		// out. "X-Old: moved" yields "X-New" plus ": moved".
		for (size_t i = 0; i < n; i++) {
			if (SameName(lines[i], "X-Old")) {
				lines.push_back("X-New" + lines[i].substr(5));
				lines[i].clear();
			}
		}
		std::erase_if(lines, [](const std::string &l) { return l.empty(); });
		// regsub_value
		for (size_t i = 0; i < lines.size(); i++) {
			// Every line of the fixed head has a colon. The name pattern sees only the text before
			// it, which is why ^x-val$ can match.
			size_t colon = lines[i].find(':');
			if (!ZPI_re_lmatch(ctx, name_re, lines[i].data(), colon))
				continue;
			// Skips the colon and the one space after it. Replacing all matches turns "banana"
			// into "bANANa".
			const char *v =
			    ZRT_regsub(ctx, 1, lines[i].c_str() + colon + 2, value_re, "AN");
			std::string l = lines[i].substr(0, colon) + ": " + v;
			lines.erase(lines.begin() + static_cast<long>(i));
			lines.push_back(std::move(l));
			break;
		}
		// write: the set becomes the vector's lines
		hp->nhd = HTTP_HDR_FIRST;
		// The vector dies with the iteration, so each line is copied to the workspace, where the
		// header set can go on pointing at it.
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

const std::vector<std::pair<std::string, std::string>> &JsonPairs()
{
	// Each value contains double quotes, so both JSON writers have to escape as well as copy. For
	// i = 2 the value is "15838" in quotes, followed by the words for the head.
	static const std::vector<std::pair<std::string, std::string>> pairs = [] {
		std::vector<std::pair<std::string, std::string>> p;
		for (int i = 0; i < 30; i++)
			p.emplace_back("X-Header-" + std::to_string(i),
				       "value \"" + std::to_string(i * 7919) + "\" for the head");
		return p;
	}();
	return pairs;
}

// A task with the given head, its slot, and a workspace mark after both.
struct FixedHead {
	// The slot is initialised from the task, which works because task is declared first. The mark
	// is taken after the lines are added, so a reset to it keeps the head.
	FixedHead(Program &program, const std::vector<std::string> &lines)
	    : task(ZCL_MET_RECV, 1u << 20, &program), slot(task.Slot(&Ho()))
	{
		for (const std::string &l : lines)
			task.req().Add(l);
		mark = WS_Snapshot(task.ws());
	}
	Task task;
	struct zmod_priv *slot;
	uintptr_t mark;
};

// The head is initialised once, outside the timing, so only the rendering is measured.
void BM_AsJson(benchmark::State &state)
{
	Program program;
	std::vector<std::string> lines;
	for (const auto &[name, value] : JsonPairs())
		lines.push_back(name + ": " + value);
	FixedHead h(program, lines);
	const Module &m = Ho();
	m.Fn<td_headerovra_init_req>("init_req")(h.task.ctx(), h.slot);
	// This later mark keeps what init_req put on the workspace; resetting to h.mark would discard
	// it.
	const uintptr_t after_init = WS_Snapshot(h.task.ws());
	auto as_json = m.Fn<td_headerovra_as_json>("as_json");
	ZCL_ENUM all = m.Enum("ALL");
	for (auto _ : state) {
		// Drops the previous round's text, so the workspace does not fill up however many
		// iterations run.
		WS_Reset(h.task.ws(), after_init);
		const char *json = as_json(h.task.ctx(), h.slot, all);
		benchmark::DoNotOptimize(json);
		if (json == nullptr) {
			state.SkipWithError("as_json failed");
			return;
		}
	}
	state.counters["heads"] = benchmark::Counter(static_cast<double>(state.iterations()),
						     benchmark::Counter::kIsRate);
}

// Clear keeps the buffer's memory, so later rounds write without allocating. The writer is new
// each time because one writer produces one complete root value.
void BM_RapidJsonWriter(benchmark::State &state)
{
	rapidjson::StringBuffer buffer;
	for (auto _ : state) {
		buffer.Clear();
		rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
		writer.StartObject();
		for (const auto &[name, value] : JsonPairs()) {
			writer.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
			writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
		}
		writer.EndObject();
		benchmark::DoNotOptimize(buffer.GetString());
	}
	state.counters["heads"] = benchmark::Counter(static_cast<double>(state.iterations()),
						     benchmark::Counter::kIsRate);
}

const char kCacheControl[] = "public, max-age=60, s-maxage=120, stale-while-revalidate=30, "
			     "no-transform";

// Unlike BM_AsJson, each round includes init_req, because attr_set changes the head and needs a
// fresh one.
void BM_AttrSet(benchmark::State &state)
{
	Program program;
	FixedHead h(program, {std::string("Cache-Control: ") + kCacheControl});
	const Module &m = Ho();
	auto init = m.Fn<td_headerovra_init_req>("init_req");
	auto attr_set = m.Fn<td_headerovra_attr_set>("attr_set");
	ZCL_ENUM first = m.Enum("FIRST");
	ZCL_ENUM exact = m.Enum("EXACT");
	for (auto _ : state) {
		WS_Reset(h.task.ws(), h.mark);
		// The reset has just given back the workspace used by the last round, so the slot must not
		// point into it when init runs.
		h.slot->priv = nullptr;
		h.slot->free = nullptr;
		init(h.task.ctx(), h.slot);
		attr_set(h.task.ctx(), h.slot, "Cache-Control", "max-age", "300", ", ", "=", first,
			 exact);
	}
	// Checked once after the loop, since the task is the same throughout and keeps its failures.
	if (h.task.failed())
		state.SkipWithError(h.task.failures().front().c_str());
	state.counters["sets"] = benchmark::Counter(static_cast<double>(state.iterations()),
						    benchmark::Counter::kIsRate);
}

// The plain counterpart splits at ", ", replaces the matching part and joins again. No workspace
// or header set is involved.
void BM_StringAttrSet(benchmark::State &state)
{
	const std::string value = kCacheControl;
	for (auto _ : state) {
		std::vector<std::string> parts;
		size_t from = 0;
		for (;;) {
			size_t to = value.find(", ", from);
			// For the last part, to is npos and the length is far too large; substr cuts it at the
			// end of the string.
			parts.push_back(value.substr(from, to - from));
			if (to == std::string::npos)
				break;
			from = to + 2;
		}
		for (std::string &p : parts)
			if (p.compare(0, 8, "max-age=") == 0)
				p = "max-age=300";
		std::string joined;
		for (size_t i = 0; i < parts.size(); i++) {
			if (i > 0)
				joined += ", ";
			joined += parts[i];
		}
		benchmark::DoNotOptimize(joined.data());
	}
	state.counters["sets"] = benchmark::Counter(static_cast<double>(state.iterations()),
						    benchmark::Counter::kIsRate);
}

BENCHMARK(BM_AsJson);
BENCHMARK(BM_RapidJsonWriter);
BENCHMARK(BM_AttrSet);
BENCHMARK(BM_StringAttrSet);

// Finds the rates by benchmark and counter name, so renaming either means changing it here too. A
// baseline rate of 0, as after a skipped run, prints a ratio of 0 instead of dividing by it.
void PrintRatios(const zt_bench::ResultsReporter &r)
{
	const double ours = r.Counter("BM_Headerovra", "edits");
	const double base = r.Counter("BM_VectorBaseline", "edits");
	std::printf("\nedits on a 20-line head: %.0f edits/s, vector baseline %.0f edits/s, "
		    "ratio %.2fx (goal >= 0.8)\n",
		    ours, base, base > 0 ? ours / base : 0);
	zt_bench::PrintRatioLine("edits", base > 0 ? ours / base : 0);
	const double json = r.Counter("BM_AsJson", "heads");
	const double rapid = r.Counter("BM_RapidJsonWriter", "heads");
	std::printf("as_json(ALL) of a 30-line head: %.0f/s, RapidJSON Writer %.0f/s, "
		    "ratio %.2fx (goal >= 0.5)\n",
		    json, rapid, rapid > 0 ? json / rapid : 0);
	zt_bench::PrintRatioLine("as_json", rapid > 0 ? json / rapid : 0);
	const double sets = r.Counter("BM_AttrSet", "sets");
	const double split = r.Counter("BM_StringAttrSet", "sets");
	std::printf("attr_set max-age on a 5-attribute Cache-Control: %.0f/s, std::string "
		    "split/replace/join %.0f/s, ratio %.2fx (goal >= 0.5)\n",
		    sets, split, split > 0 ? sets / split : 0);
	zt_bench::PrintRatioLine("attr_set", split > 0 ? sets / split : 0);
}

}  // namespace

int main(int argc, char **argv)
{
	zt_bench::ResultsReporter reporter;
	return zt_bench::RunAndPrintRatios(argc, argv, reporter, [&] { PrintRatios(reporter); });
}
