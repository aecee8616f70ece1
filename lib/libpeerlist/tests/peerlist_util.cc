/*
 * Turns what the library does on its own threads into text and numbers that a test can compare.
 * Subscriber::Callback flattens each update into a Pass and stores it under the subscriber's
 * mutex, then wakes WaitFor, which searches the stored passes until one fits or time runs out. The
 * file writers cause such updates by changing a peer list on disk. The counter and log helpers
 * read the state of the test host in this process, and polling covers the conditions that nobody
 * signals.
 */
#include "peerlist_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "host/cli.h"
#include "host/ztcp.h"

namespace peerlist_test {

namespace {

// Only a wait that fails lasts this long; a successful one returns soon after its condition holds.
constexpr auto kPatience = std::chrono::seconds(20);

const char *StateName(enum endpoint_info_state s)
{
	// Indexed by the state's numeric value, so the order must follow enum endpoint_info_state.
	static const char *const names[] = {"NONE", "NEW", "PRESENT", "UPDATED", "REMOVED"};
	return s >= 0 && s < ENDPOINT_INFO__LAST ? names[s] : "?";
}

std::string Or(const char *s)
{
	return s != nullptr ? s : "-";
}

// Overwrites from the start, then cuts the old tail: the file is never seen empty, so a
// reader stalled on a loaded machine cannot take an empty file for the new content.
void WriteAll(const std::string &path, const std::string &content)
{
	// O_TRUNC is left out because it would empty the file before the write. The ASSERT macros
	// return from the function on failure, which is why the writers return void.
	int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
	ASSERT_GE(fd, 0) << path;
	ASSERT_EQ(pwrite(fd, content.data(), content.size(), 0),
		  static_cast<ssize_t>(content.size()));
	ASSERT_EQ(ftruncate(fd, static_cast<off_t>(content.size())), 0);
	ASSERT_EQ(close(fd), 0);
}

}  // namespace

std::string Pass::Joined() const
{
	std::string out;
	for (const std::string &r : records)
		out += (out.empty() ? "" : "; ") + r;
	return out;
}

void Subscriber::Callback(struct endpoint_info_list *list, struct endpoint_hints *hints, void *priv)
{
	auto *self = static_cast<Subscriber *>(priv);
	Pass pass{};
	struct endpoint_info *info;
	TAILQ_FOREACH(info, &list->head, list)
	{
		// Stays "-" for an entry without an address. With both families present the port is read
		// from the IPv4 address.
		char port[16] = "-";
		if (info->zsa4 != nullptr || info->zsa6 != nullptr)
			ZTCP_name(info->zsa4 != nullptr ? info->zsa4 : info->zsa6, nullptr, 0, port,
				  sizeof port);
		// The " ssl" and " weights?" endings appear only when they apply, so an unexpected
		// priority or weight breaks an exact match in WaitForRecords.
		pass.records.push_back(
		    std::string(StateName(info->state)) + " " + Or(info->be_name) + " " +
		    Or(info->addr_a) + "/" + Or(info->addr_aaaa) + " " + port + " " +
		    Or(info->host) + (info->is_ssl ? " ssl" : "") +
		    (info->priority == 1 && info->weight == 1 ? "" : " weights?"));
	}
	pass.n_new = list->n_new;
	pass.n_present = list->n_present;
	pass.n_updated = list->n_updated;
	pass.n_removed = list->n_removed;
	pass.on_cli = IS_CLI();
	pass.backend_magic = hints->backend.magic;
	pass.probe_magic = hints->probe.magic;
	// The pass is complete before the lock is taken, so waiting tests are held up only for the
	// append.
	std::lock_guard<std::mutex> g(self->mtx);
	if (self->order != nullptr)
		self->order->push_back(self->name);
	self->passes.push_back(pass);
	self->cv.notify_all();
}

std::vector<Pass> Subscriber::Passes()
{
	std::lock_guard<std::mutex> g(mtx);
	return passes;
}

size_t Subscriber::Count()
{
	std::lock_guard<std::mutex> g(mtx);
	return passes.size();
}

// Passes recorded before the call count too, so an update that arrives between the test's action
// and its wait is not missed.
Pass Subscriber::WaitFor(const std::function<bool(const Pass &)> &pred)
{
	std::unique_lock<std::mutex> g(mtx);
	size_t seen = 0;
	const auto deadline = std::chrono::steady_clock::now() + kPatience;
	for (;;) {
		for (; seen < passes.size(); seen++)
			if (pred(passes[seen]))
				return passes[seen];
		// A pass may arrive just as the wait times out. The test fails only if every stored pass
		// has been examined; otherwise the loop looks once more.
		if (cv.wait_until(g, deadline) == std::cv_status::timeout &&
		    seen == passes.size()) {
			std::string all;
			for (const Pass &p : passes)
				all += "\n  [" + p.Joined() + "]";
			for (const zt::host::LogRecord &r : zt::host::GlobalLog())
				all += "\n  log " + std::to_string(r.tag) + ": " + r.text;
			ADD_FAILURE() << "no such pass within the time-out; passes:" << all;
			// The failure is already recorded, and the empty pass lets the test run on to its
			// cleanup.
			return Pass{};
		}
	}
}

Pass Subscriber::WaitForRecords(const std::string &joined)
{
	return WaitFor([&](const Pass &p) { return p.Joined() == joined; });
}

bool WaitUntil(const std::function<bool()> &pred)
{
	const auto deadline = std::chrono::steady_clock::now() + kPatience;
	while (!pred()) {
		if (std::chrono::steady_clock::now() > deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	return true;
}

void WriteInPlace(const std::string &path, const std::string &content)
{
	WriteAll(path, content);
}

void WriteRenameOver(const std::string &path, const std::string &content)
{
	// In the same directory as the target, so the rename stays within one file system and replaces
	// the path in one step with a different file.
	const std::string aside = path + ".new";
	WriteAll(aside, content);
	ASSERT_EQ(rename(aside.c_str(), path.c_str()), 0);
}

std::vector<uint64_t> NodesCounters()
{
	for (const zt::host::Segment &s : zt::host::Segments())
		if (s.name == "ZMOD_NODES")
			return s.counters;
	return {};
}

std::vector<uint64_t> GroupCounters(const std::string &suffix)
{
	for (const zt::host::Segment &s : zt::host::Segments())
		if (s.name == "ZMOD_NODES_CG" && s.suffix == suffix)
			return s.counters;
	return {};
}

size_t LogCount(enum zsl_tag_e tag, const std::string &text)
{
	size_t n = 0;
	for (const zt::host::LogRecord &r : zt::host::GlobalLog())
		if (r.tag == tag && r.text == text)
			n++;
	return n;
}

bool WaitForLog(enum zsl_tag_e tag, const std::string &text, size_t count)
{
	// At least count, since more records may be logged between two polls.
	return WaitUntil([&] { return LogCount(tag, text) >= count; });
}

void UseTestNames()
{
	// b.test and b2.test share an address, two4.test and two6.test have two of one family, and
	// none.test resolves to nothing.
	zt::host::SetResolverTable({
	    {"a.test", {"192.0.2.1"}},
	    {"b.test", {"192.0.2.2"}},
	    {"b2.test", {"192.0.2.2"}},
	    {"c.test", {"192.0.2.3"}},
	    {"dual.test", {"192.0.2.10", "2001:db8::10"}},
	    {"two4.test", {"192.0.2.20", "192.0.2.21"}},
	    {"two6.test", {"2001:db8::20", "2001:db8::21"}},
	    {"none.test", {}},
	});
}

}  // namespace peerlist_test
