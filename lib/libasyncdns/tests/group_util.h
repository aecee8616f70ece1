// A program that forwards its lifecycle events to the library, and a subscriber that
// records every update pass.
#pragma once

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "asyncdns/adns.h"
#include "zt_host.h"

namespace adns_test {

struct AdnsProgram {
	zt::host::Program program;
	AdnsProgram()
	{
		program.Listen([this](enum zcl_event_e e) {
			ADNS_event(program.zcl(), e);
			return 0;
		});
	}
	struct zcl *zcl() { return program.zcl(); }
};

// Each pass as "<host>|<ttl>|STATE addr_a/addr_aaaa ...", records in list order.
struct Subscriber {
	std::mutex mtx;
	std::condition_variable cv;
	std::vector<std::string> passes;

	static void Callback(struct endpoint_info_list *list, struct endpoint_hints *hints,
			     void *priv)
	{
		auto *self = static_cast<Subscriber *>(priv);
		static const char *const names[] = {"NONE", "NEW", "PRESENT", "UPDATED", "REMOVED"};
		const std::string ttl =
		    std::isinf(hints->ttl) ? "inf" : std::to_string(static_cast<int>(hints->ttl));
		std::string pass =
		    std::string(hints->host != nullptr ? hints->host : "(null)") + "|" + ttl + "|";
		struct endpoint_info *info;
		TAILQ_FOREACH(info, &list->head, list)
		{
			pass += std::string(" ") + names[info->state] + " " +
				(info->addr_a ? info->addr_a : "-") + "/" +
				(info->addr_aaaa ? info->addr_aaaa : "-");
		}
		if (list->n_new + list->n_present + list->n_updated + list->n_removed == 0)
			pass += " (counters 0)";
		std::lock_guard<std::mutex> g(self->mtx);
		self->passes.push_back(pass);
		self->cv.notify_all();
	}
	std::vector<std::string> Passes()
	{
		std::lock_guard<std::mutex> g(mtx);
		return passes;
	}
	// Waits until `n` passes were recorded (at most 10 s) and returns them.
	std::vector<std::string> WaitFor(size_t n)
	{
		std::unique_lock<std::mutex> g(mtx);
		cv.wait_for(g, std::chrono::seconds(10), [&] { return passes.size() >= n; });
		return passes;
	}
};

}  // namespace adns_test
