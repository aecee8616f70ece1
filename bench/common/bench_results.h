// Console output as Google Benchmark prints it, plus every run's figures kept by name so
// a benchmark can print its ratios against the peer at the end of the run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace zt_bench {

class ResultsReporter : public benchmark::ConsoleReporter {
public:
	// With repetitions a benchmark's median stands for it, else its single run.
	void ReportRuns(const std::vector<Run> &runs) override
	{
		ConsoleReporter::ReportRuns(runs);
		for (const Run &run : runs) {
			if (run.error_occurred || run.iterations == 0)
				continue;
			const bool median =
			    run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
			if (run.run_type != Run::RT_Iteration && !median)
				continue;
			const std::string name = run.run_name.str();
			if (!median && medians_.count(name))
				continue;
			Figures &f = figures_[name];
			f.cpu_ns = run.GetAdjustedCPUTime();
			f.real_ns = run.GetAdjustedRealTime();
			f.counters.clear();
			for (const auto &[counter, value] : run.counters)
				f.counters[counter] = value.value;
			if (median)
				medians_.insert(name);
		}
	}

	// CPU time per iteration in the run's time unit (nanoseconds unless the benchmark sets
	// another); 0 when the benchmark did not run.
	double CpuTime(const std::string &name) const
	{
		auto it = figures_.find(name);
		return it == figures_.end() ? 0 : it->second.cpu_ns;
	}

	// Wall-clock (or manual) time per iteration of the first run, in name order, whose name
	// begins with `prefix`, for benchmarks whose names carry their settings; 0 when none ran.
	double RealTimeByPrefix(const std::string &prefix) const
	{
		auto it = figures_.lower_bound(prefix);
		if (it == figures_.end() || it->first.rfind(prefix, 0) != 0)
			return 0;
		return it->second.real_ns;
	}

	// A user counter's value (rates already divided by time); 0 when absent.
	double Counter(const std::string &name, const std::string &counter) const
	{
		auto it = figures_.find(name);
		if (it == figures_.end())
			return 0;
		auto c = it->second.counters.find(counter);
		return c == it->second.counters.end() ? 0 : c->second;
	}

	// Throughput in MB/s (10^6 bytes) of a benchmark that sets its bytes processed.
	double MBps(const std::string &name) const
	{
		return Counter(name, "bytes_per_second") / 1e6;
	}

	bool Has(const std::string &name, const std::string &counter) const
	{
		auto it = figures_.find(name);
		return it != figures_.end() && it->second.counters.count(counter);
	}

	// Calls fn(rest, ours, peer) for each run named ours_prefix + rest whose peer
	// peer_prefix + rest also ran, both carrying `counter`, in name order.
	void ForEachPair(
	    const std::string &ours_prefix, const std::string &peer_prefix,
	    const std::string &counter,
	    const std::function<void(const std::string &rest, double ours, double peer)> &fn) const
	{
		for (const auto &entry : figures_) {
			const std::string &name = entry.first;
			if (name.rfind(ours_prefix, 0) != 0)
				continue;
			const std::string rest = name.substr(ours_prefix.size());
			if (!Has(name, counter) || !Has(peer_prefix + rest, counter))
				continue;
			fn(rest, Counter(name, counter), Counter(peer_prefix + rest, counter));
		}
	}

private:
	struct Figures {
		double cpu_ns = 0;
		double real_ns = 0;
		std::map<std::string, double> counters;
	};
	std::map<std::string, Figures> figures_;
	std::set<std::string> medians_;
};

// One ratio in the form scripts/bench.sh collects from every benchmark's output, beside the
// line that shows it to a reader: "@ratio <key> <value>", the key without blanks.
inline void PrintRatioLine(std::string key, double ratio)
{
	for (char &c : key)
		if (c == ' ' || c == '\t')
			c = '_';
	std::printf("@ratio %s %.4f\n", key.c_str(), ratio);
}

// Runs the benchmarks the command line selects through `reporter`, then `print_ratios`.
inline int RunAndPrintRatios(int argc, char **argv, ResultsReporter &reporter,
			     const std::function<void()> &print_ratios)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	print_ratios();
	benchmark::Shutdown();
	return 0;
}

}  // namespace zt_bench
