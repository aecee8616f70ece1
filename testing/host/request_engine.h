// The request engine behind include/host/cnt.h, as tests drive it: the in-memory cache
// of URL -> object that requests look up, the test's stand-in for ZCL's recv, the
// completion of a busy object from any thread, and every count a test checks.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "host/host.h"

namespace zt::host {

class Object;
class Task;
struct LogRecord;

class RequestEngine {
public:
	// A request as its first run found it.
	struct Seen {
		std::string url;
		unsigned esi_level;
		std::vector<std::string> slots;  // every slot of its head, "" when unset
	};
	// The log of a request, as it was when it ended (ZSL_End).
	struct EndedLog {
		std::string url;
		std::vector<LogRecord> records;
	};
	// A host that breaks its contract, for the module's death tests.
	enum class Fault { kNone, kFirstRunFinishes, kSecondRunDisembarks };

	// Forgets the cache, callback, records and fault of an earlier handle; no request may
	// be alive. One handle at a time.
	RequestEngine();
	~RequestEngine();
	RequestEngine(const RequestEngine &) = delete;
	RequestEngine &operator=(const RequestEngine &) = delete;

	// The object the URL finds; a URL without one finds an empty object without
	// attributes. An object that is busy (Object::StartBusy) parks the request at
	// R_STP_LOOKUP until Complete(url).
	void Put(const std::string &url, Object *object);
	// Called on the first run of every request, on its thread, before the lookup; a
	// failed task marks the request SC_ZCL_FAILURE.
	void OnRecv(std::function<void(struct req *, Task &)> fn);
	void SetFault(Fault fault);
	// Blocks until `n` requests are parked on `url`.
	void WaitParked(const std::string &url, size_t n) const;
	// Finishes the busy object of `url` and continues each request parked on it through
	// its transport's reembark, on the calling thread; how many were continued.
	size_t Complete(const std::string &url);

	std::vector<Seen> SeenRequests() const;
	std::vector<EndedLog> EndedLogs() const;
	// Step accounting calls in order: "<call> <step> <url>" (the url "" for a request
	// the engine did not make).
	std::vector<std::string> StepRecords() const;
	// Requests the engine made and not yet released; session references held on `sp`;
	// Req_AcctLogCharge calls.
	static int LiveRequests();
	static int SessionRefs(const struct sess *sp);
	static int Charged();
	// THR_SetRequest's request of the calling thread.
	static struct req *CurrentRequest();
};

}  // namespace zt::host
