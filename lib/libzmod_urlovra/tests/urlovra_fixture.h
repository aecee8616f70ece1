// The urlovra module loaded once through the test host, and a task whose request URL a
// test sets, with the module's ZCL functions as calls that take their ZCL defaults.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "zmod_urlovra_if.h"
#include "zt_host.h"

namespace urlovra_test {

using zt::host::Fetch;
using zt::host::Module;
using zt::host::Program;
using zt::host::Task;

// What a test compares a returned STRING with: NULL reads as this.
inline constexpr char kNull[] = "<NULL>";

inline std::string Text(const char *s)
{
	// Building a std::string from a null pointer is undefined, so NULL is caught first. Otherwise
	// the text is copied, and the result stays usable after the task is gone.
	return s == nullptr ? kNull : std::string(s);
}

inline const Module &Urlovra()
{
	return Module::LoadOnce(ZT_MODULE_URLOVRA, "urlovra");
}

inline ZCL_ENUM E(const char *value)
{
	ZCL_ENUM e = Urlovra().Enum(value);
	if (e == nullptr) {
		// ASSERT_* cannot stand here, since it returns void from a function that returns a value.
		// The failure names the missing ENUM, and the abort keeps a null one from reaching the
		// module.
		ADD_FAILURE() << "no ENUM " << value;
		std::abort();
	}
	return e;
}

// One word gives both the type and the lookup name: URLOVRA_FN(parse) becomes
// Urlovra().Fn<td_urlovra_parse>("parse").
#define URLOVRA_FN(name) Urlovra().Fn<td_urlovra_##name>(#name)

// A task (client by default, a backend one for a backend subroutine) whose request head
// carries `url`; the module's PRIV_TASK slot is its own.
class UrlTask {
public:
	explicit UrlTask(const std::string &url, unsigned method = ZCL_MET_RECV,
			 unsigned ws_size = Task::kDefaultWorkspace)
	    : task_(std::make_unique<Task>(method, ws_size))
	{
		// Both heads get the same line, so the URL is the same whichever of them the method makes
		// the module read.
		const std::string line = "GET " + url + " HTTP/1.1";
		task_->req().SetFirstLine(line);
		task_->bereq().SetFirstLine(line);
	}

	Task &task() { return *task_; }
	ZRT_CTX ctx() { return task_->ctx(); }
	// Every wrapper below passes this slot, so the record that one call parses or changes is the
	// one the next call works on.
	struct zmod_priv *slot() { return task_->Slot(&Urlovra()); }
	// The task's last failure, "" when it has none.
	std::string failure() const
	{
		// back() on an empty list is undefined, hence the test. Earlier failures do not show here;
		// a test that counts them needs task().failures().
		return task_->failures().empty() ? "" : task_->failures().back();
	}

	void parse(const char *url) { URLOVRA_FN(parse)(ctx(), slot(), url); }
	void reset() { URLOVRA_FN(reset)(ctx(), slot()); }
	void write(bool sort = true, const char *unique = "NONE", const char *lead = "FROM_INPUT",
		   const char *trail = "FROM_INPUT", bool keep_eq = false)
	{
		URLOVRA_FN(write)(ctx(), slot(), sort, E(unique), E(lead), E(trail), keep_eq);
	}
	// Sorting is on by default: "/?b&a" comes back as "/?a&b". A test of the input's order passes
	// false or uses Plain().
	std::string as_string(bool sort = true, const char *unique = "NONE",
			      const char *lead = "FROM_INPUT", const char *trail = "FROM_INPUT",
			      bool keep_eq = false)
	{
		return Text(URLOVRA_FN(as_string)(ctx(), slot(), sort, E(unique), E(lead), E(trail),
						  keep_eq));
	}
	std::string get_basename() { return Text(URLOVRA_FN(get_basename)(ctx(), slot())); }
	std::string get_filename() { return Text(URLOVRA_FN(get_filename)(ctx(), slot())); }
	std::string get_extension() { return Text(URLOVRA_FN(get_extension)(ctx(), slot())); }
	std::string get_dirname() { return Text(URLOVRA_FN(get_dirname)(ctx(), slot())); }
	// Inside the class this name hides the C library's tolower, and toupper below does the same.
	void tolower(const char *convert = "ALL")
	{
		URLOVRA_FN(tolower)(ctx(), slot(), E(convert));
	}
	void toupper(const char *convert = "ALL")
	{
		URLOVRA_FN(toupper)(ctx(), slot(), E(convert));
	}
	// The default stands in when no pair matches, not when the matching pair has no value: for
	// "/?y", query_get("y", "def") gives kNull. Positions count from 0, and a null name with a
	// position picks by position alone.
	std::string query_get(const char *name = "", const char *def = nullptr, long position = -1)
	{
		return Text(URLOVRA_FN(query_get)(ctx(), slot(), name, def, position));
	}
	std::string query_get_regex(struct zmod_priv *call, const char *regex,
				    const char *def = nullptr)
	{
		return Text(URLOVRA_FN(query_get_regex)(ctx(), slot(), call, regex, def));
	}
	void query_add(const char *name, const char *value = "", bool keep = true,
		       long position = -1)
	{
		URLOVRA_FN(query_add)(ctx(), slot(), name, value, keep, position);
	}
	// keep and all are both bool, so swapping them still compiles.
	void query_set(const char *name, const char *value = "", bool keep = true, bool all = false)
	{
		URLOVRA_FN(query_set)(ctx(), slot(), name, value, keep, all);
	}
	void query_delete(const char *name, bool delete_keep = false)
	{
		URLOVRA_FN(query_delete)(ctx(), slot(), name, delete_keep);
	}
	void query_delete_regex(struct zmod_priv *call, const char *regex, bool delete_keep = false)
	{
		URLOVRA_FN(query_delete_regex)(ctx(), slot(), call, regex, delete_keep);
	}
	void query_keep(const char *name) { URLOVRA_FN(query_keep)(ctx(), slot(), name); }
	void query_keep_regex(struct zmod_priv *call, const char *regex)
	{
		URLOVRA_FN(query_keep_regex)(ctx(), slot(), call, regex);
	}
	long query_count() { return URLOVRA_FN(query_count)(ctx(), slot()); }
	// The uniqueness pass changes the record, not just the text: after "KEY" on "a=1&b=1&a=2",
	// query_count() is 2. Call reset() or parse() before comparing another mode on the same task.
	std::string query_as_string(bool sort = true, const char *unique = "NONE",
				    bool keep_eq = false)
	{
		return Text(URLOVRA_FN(query_as_string)(ctx(), slot(), sort, E(unique), keep_eq));
	}
	// Both ends are inclusive and count from 0: for "/a//b/", the range 1 to 1 without slashes
	// gives "b", as the empty segment is not counted.
	std::string url_get(long start = 0, long end = -1, const char *lead = "FROM_INPUT",
			    const char *trail = "FROM_INPUT")
	{
		return Text(URLOVRA_FN(url_get)(ctx(), slot(), start, end, E(lead), E(trail)));
	}
	// A number given as the second argument turns into keep, not position: url_add("a", 0) means
	// keep = false. Spell out keep to set a position.
	void url_add(const char *name, bool keep = true, long position = -1)
	{
		URLOVRA_FN(url_add)(ctx(), slot(), name, keep, position);
	}
	void url_delete(const char *name, bool delete_keep = false)
	{
		URLOVRA_FN(url_delete)(ctx(), slot(), name, delete_keep);
	}
	void url_delete_range(long start, long end, bool delete_keep = false)
	{
		URLOVRA_FN(url_delete_range)(ctx(), slot(), start, end, delete_keep);
	}
	void url_delete_regex(struct zmod_priv *call, const char *regex, bool delete_keep = false)
	{
		URLOVRA_FN(url_delete_regex)(ctx(), slot(), call, regex, delete_keep);
	}
	void url_keep(const char *name) { URLOVRA_FN(url_keep)(ctx(), slot(), name); }
	void url_keep_regex(struct zmod_priv *call, const char *regex)
	{
		URLOVRA_FN(url_keep_regex)(ctx(), slot(), call, regex);
	}
	long url_count() { return URLOVRA_FN(url_count)(ctx(), slot()); }
	// Path only: "/backend?b=1" gives "/backend".
	std::string url_as_string(const char *lead = "FROM_INPUT", const char *trail = "FROM_INPUT")
	{
		return Text(URLOVRA_FN(url_as_string)(ctx(), slot(), E(lead), E(trail)));
	}

	// The whole URL as written with no sort and no uniqueness pass: the record as it is.
	std::string Plain() { return as_string(false); }

private:
	// Held by pointer, so moving a UrlTask leaves the Task at its address.
	std::unique_ptr<Task> task_;
};

// Call sites of one program, for the PRIV_CALL argument of the *_regex functions.
class RegexSites : public ::testing::Test {
protected:
	// As a fixture member it outlives the UrlTask locals of a test body, and each test starts with
	// a new one.
	Program program_;
	struct zmod_priv *Site(int n) { return program_.CallSlot(n); }
};

}  // namespace urlovra_test
