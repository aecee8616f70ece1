// Benchmark threads on processors of their own. Where two threads of a contended row meet
// on one processor, or move between rounds, its figure swings by an order of magnitude
// from round to round, for ours and the peer alike. Thread i of a run gets the i-th
// processor of the set the process started with (scripts/bench.sh gives it the cores no
// other process of the run uses); a run with more threads than that set leaves them to
// the scheduler.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <vector>

namespace zt_bench {

// The processors the process may run on before any thread was pinned.
inline const std::vector<int> &StartingCpus()
{
	static const std::vector<int> cpus = [] {
		std::vector<int> v;
		cpu_set_t set;
		CPU_ZERO(&set);
		if (sched_getaffinity(0, sizeof set, &set) == 0)
			for (int c = 0; c < CPU_SETSIZE; c++)
				if (CPU_ISSET(c, &set))
					v.push_back(c);
		return v;
	}();
	return cpus;
}

// Gives the calling thread back every processor of the starting set. A run's setup calls
// it first: threads a setup starts (a library's own workers) inherit its processors, and
// the thread that runs setups is thread 0 of the run before, pinned to one.
inline void UnpinThisThread()
{
	const std::vector<int> &cpus = StartingCpus();
	if (cpus.empty())
		return;
	cpu_set_t set;
	CPU_ZERO(&set);
	for (const int c : cpus)
		CPU_SET(c, &set);
	pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Precondition: 0 <= thread_index < threads (a benchmark's state.thread_index(),
// state.threads()), called by that thread before its timed loop.
inline void PinBenchmarkThread(int thread_index, int threads)
{
	const std::vector<int> &cpus = StartingCpus();
	if (static_cast<size_t>(threads) > cpus.size()) {
		UnpinThisThread();
		return;
	}
	cpu_set_t set;
	CPU_ZERO(&set);
	CPU_SET(cpus[static_cast<size_t>(thread_index)], &set);
	pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

}  // namespace zt_bench
