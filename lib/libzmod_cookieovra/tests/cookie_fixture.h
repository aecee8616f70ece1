// One task calling the cookieovra module through its function table, with the call
// sites of one program, and a view of the pairs the module moved to its deleted queue.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cookieovra.h"
#include "zmod_cookieovra_if.h"
#include "zt_host.h"

namespace cookie_test {

inline const zt::host::Module &Mod()
{
	return zt::host::Module::LoadOnce(ZT_MODULE_COOKIEOVRA, "cookieovra");
}

// CO_FN(get) becomes Mod().Fn<td_cookieovra_get>("get"), so the function type and the name looked
// up come from one word and cannot drift apart. The word is only pasted or quoted, which is why
// CO_FN(delete) works though delete is a keyword.
#define CO_FN(member) Mod().Fn<td_cookieovra_##member>(#member)

inline ZCL_ENUM First()
{
	return Mod().Enum("FIRST");
}
inline ZCL_ENUM Last()
{
	return Mod().Enum("LAST");
}

// A task of one subroutine whose request carries `cookie_lines` ("Cookie: ..." each).
class Cookies {
public:
	// Without a program the object uses its own, so it shares no call sites with other tasks. A
	// test that wants sites to last longer than one task passes a program, which has to outlive
	// this object because only its address is kept.
	explicit Cookies(unsigned method = ZCL_MET_RECV,
			 unsigned ws = zt::host::Task::kDefaultWorkspace,
			 zt::host::Program *program = nullptr)
	    : task_(method, ws, program != nullptr ? program : &own_)
	{
		program_ = program != nullptr ? program : &own_;
		slot_ = task_.Slot(&Mod());
	}
	zt::host::Task &task() { return task_; }
	ZRT_CTX ctx() const { return task_.ctx(); }
	struct zmod_priv *slot() const { return slot_; }
	// Two calls with the same n in one program share a record, so a test that needs a different
	// expression to take effect has to use another number.
	struct zmod_priv *site(int n) { return program_->CallSlot(n); }
	// The request head the module reads: the backend request in backend subroutines.
	zt::host::Headers &head()
	{
		return ctx()->http_bereq != nullptr ? task_.bereq() : task_.req();
	}
	Cookies &Header(const std::string &value)
	{
		head().Add("Cookie: " + value);
		return *this;
	}

	std::string Get(const char *name, const char *def = nullptr, bool last = false)
	{
		return Text(CO_FN(get)(ctx(), slot_, name, def, last ? Last() : First()));
	}
	std::string GetRegex(int site_no, const char *regex, const char *def = nullptr)
	{
		return Text(CO_FN(get_regex)(ctx(), slot_, site(site_no), regex, def));
	}
	void Add(const char *name, const char *value, bool keep = true, bool override = true)
	{
		CO_FN(add)(ctx(), slot_, name, value, keep, override);
	}
	void Delete(const char *name, bool delete_keep = false)
	{
		CO_FN(delete)(ctx(), slot_, name, delete_keep);
	}
	void DeleteRegex(int site_no, const char *regex, bool delete_keep = false)
	{
		CO_FN(delete_regex)(ctx(), slot_, site(site_no), regex, delete_keep);
	}
	void Keep(const char *name) { CO_FN(keep)(ctx(), slot_, name); }
	void KeepRegex(int site_no, const char *regex)
	{
		CO_FN(keep_regex)(ctx(), slot_, site(site_no), regex);
	}
	void RemoveDeleted(const char *name) { CO_FN(remove_deleted)(ctx(), slot_, name); }
	void RemoveDeletedRegex(int site_no, const char *regex)
	{
		CO_FN(remove_deleted_regex)(ctx(), slot_, site(site_no), regex);
	}
	void RemoveDuplicate(const char *name, bool keep_last)
	{
		CO_FN(remove_duplicate)(ctx(), slot_, name, keep_last ? Last() : First());
	}
	void RemoveAllDuplicates(bool keep_last)
	{
		CO_FN(remove_all_duplicates)(ctx(), slot_, keep_last ? Last() : First());
	}
	long Count() { return CO_FN(count)(ctx(), slot_); }
	void Write() { CO_FN(write)(ctx(), slot_); }
	std::string AsString() { return Text(CO_FN(as_string)(ctx(), slot_)); }
	void Parse(const char *text) { CO_FN(parse)(ctx(), slot_, text); }
	void Reset() { CO_FN(reset)(ctx(), slot_); }
	// name is an expression that picks the pairs; on_name decides whether pattern and replace then
	// work on the name or the value of each. With repeat off only the first match is replaced.
	void Regsub(int site_no, const char *name, bool on_name, const char *pattern,
		    const char *replace, bool repeat = false)
	{
		CO_FN(regsub)
		(ctx(), slot_, site(site_no), name, Mod().Enum(on_name ? "NAME" : "VALUE"), pattern,
		 replace, repeat);
	}

	// "name=value" of each pair the module holds, current or deleted, in queue order.
	std::vector<std::string> Current() const { return Queue(false); }
	std::vector<std::string> Deleted() const { return Queue(true); }
	// Gives an empty text instead of NULL when nothing failed, so rows that expect no failure can
	// be compared like the others.
	const char *last_failure() const
	{
		return task_.failures().empty() ? "" : task_.failures().back().c_str();
	}
	std::vector<std::string> Debug() const { return task_.LogTexts(SLT_Debug); }

	// NULL results show as "<null>", so a test tells them from the empty string.
	static std::string Text(const char *s) { return s != nullptr ? s : "<null>"; }

private:
	// Reads the module's records straight from the slot instead of calling it, so looking makes no
	// container, uses no workspace and adds no failure. Without a container or a list the result
	// is empty.
	std::vector<std::string> Queue(bool deleted) const
	{
		std::vector<std::string> out;
		auto *container = static_cast<const co_container *>(slot_->priv);
		if (container == nullptr || container->cookies == nullptr)
			return out;
		const cookie *list = container->cookies;
		const cookie_pair *pair;
		size_t n = 0;
		TAILQ_FOREACH(pair, deleted ? &list->deleted : &list->cookies, list)
		{
			out.push_back(std::string(pair->name, pair->name_len) + "=" +
				      std::string(pair->value, pair->value_len));
			n++;
		}
		// A counter that differs from the number of pairs walked adds an extra entry, so a
		// comparison with the expected pairs fails even if the pairs are right.
		if (n != (deleted ? list->deleted_len : list->cookies_len))
			out.push_back("<counter disagrees>");
		return out;
	}

	// Has to stay ahead of task_: members are built in the order declared here, and task_ is
	// handed the address of own_.
	zt::host::Program own_;
	zt::host::Program *program_;
	zt::host::Task task_;
	struct zmod_priv *slot_;
};

}  // namespace cookie_test
