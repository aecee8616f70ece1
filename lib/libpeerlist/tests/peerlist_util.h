// A program that forwards its lifecycle events to the library, a subscriber that records
// every update pass, peer-list files edited the ways operators and tools edit them, and
// waits on conditions with generous time-outs.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "peerlist/nodes.h"
#include "zt_host.h"

namespace peerlist_test {

struct NodesProgram {
	zt::host::Program program;
	// `forwarders` modules of the program forward every event to the library.
	explicit NodesProgram(const std::string &name = "prog", int forwarders = 1) : program(name)
	{
		for (int i = 0; i < forwarders; i++)
			program.Listen([this](enum zcl_event_e e) {
				NODES_event(program.zcl(), e);
				return 0;
			});
	}
	struct zcl *zcl() { return program.zcl(); }
};

// One update pass as the subscriber saw it.
struct Pass {
	std::vector<std::string> records;  // "STATE name addr_a/addr_aaaa port host ssl"
	unsigned n_new, n_present, n_updated, n_removed;
	bool on_cli;             // called on the command-line thread
	unsigned backend_magic;  // of the hints' backend template
	unsigned probe_magic;    // of the hints' probe template
	std::string Joined() const;
};

struct Subscriber {
	std::mutex mtx;
	std::condition_variable cv;
	std::vector<Pass> passes;
	// Each callback also appends `name` here when given (call order across subscribers).
	std::vector<std::string> *order = nullptr;
	std::string name;

	static void Callback(struct endpoint_info_list *list, struct endpoint_hints *hints,
			     void *priv);
	std::vector<Pass> Passes();
	size_t Count();
	// Waits (at most 20 s) until a pass satisfies `pred`; returns it, or fails the test.
	Pass WaitFor(const std::function<bool(const Pass &)> &pred);
	// Waits for a pass whose records, joined with "; ", equal `joined`.
	Pass WaitForRecords(const std::string &joined);
};

// Waits (at most 20 s, polling) until `pred` holds; false when it never did.
bool WaitUntil(const std::function<bool()> &pred);

// Files: written in place (overwritten from the start, then cut to length), or written
// aside and renamed over.
void WriteInPlace(const std::string &path, const std::string &content);
void WriteRenameOver(const std::string &path, const std::string &content);

// Counters: the process-wide segment's block, or a group's by its suffix; empty when
// the segment does not exist.
std::vector<uint64_t> NodesCounters();
std::vector<uint64_t> GroupCounters(const std::string &suffix);
enum { kReadFail, kInvalid, kDuplicate, kDeleted, kEvents, kUnknown, kDnsFail, kDnsMulti };
enum { kNodes, kGroupInvalid, kSetChanged };

// Global log records of `tag` with exactly this text.
size_t LogCount(enum zsl_tag_e tag, const std::string &text);
bool WaitForLog(enum zsl_tag_e tag, const std::string &text, size_t count = 1);

// The names the tests resolve, without any lookup outside the process.
void UseTestNames();

}  // namespace peerlist_test
