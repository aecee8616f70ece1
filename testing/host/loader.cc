// The module loader: opens a module as the host does and refuses one whose descriptor
// disagrees with itself.
#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <cstdlib>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "internal.h"
#include "zeltrop/zsha256.h"

namespace zt::host {

namespace {

using nlohmann::json;

// Opens a module's shared object and checks its descriptor against the JSON description it carries
// before handing out function pointers. Module::Load checks versions, names and the identifier
// hash first; ReadDescription then turns the JSON into the expected members and ENUMs, which are
// compared slot by slot with the function table. A mismatch goes through Refuse, whose exception
// Load turns into an error text and a null result. LoadOnce keeps one module per path, and the
// lookups at the end read what Load stored.
const std::map<std::string, unsigned> kSubroutines = {
    {"zcl_recv", ZCL_MET_RECV},
    {"zcl_pipe", ZCL_MET_PIPE},
    {"zcl_pass", ZCL_MET_PASS},
    {"zcl_hash", ZCL_MET_HASH},
    {"zcl_purge", ZCL_MET_PURGE},
    {"zcl_miss", ZCL_MET_MISS},
    {"zcl_hit", ZCL_MET_HIT},
    {"zcl_deliver", ZCL_MET_DELIVER},
    {"zcl_synth", ZCL_MET_SYNTH},
    {"zcl_connect", ZCL_MET_CONNECT},
    {"zcl_backend_fetch", ZCL_MET_BACKEND_FETCH},
    {"zcl_backend_response", ZCL_MET_BACKEND_RESPONSE},
    {"zcl_backend_error", ZCL_MET_BACKEND_ERROR},
    {"zcl_zha_internal", ZCL_MET_ZHA_INTERNAL},
    {"zcl_init", ZCL_MET_INIT},
    {"zcl_fini", ZCL_MET_FINI},
    {"client", ZCL_MET_TASK_C},
    {"backend", ZCL_MET_TASK_B},
};

// Thrown by Refuse and caught in Module::Load, so the parsing helpers can stop at any depth
// without passing error codes back.
struct Failure {
	std::string text;
};

[[noreturn]] void Refuse(const std::string &text)
{
	throw Failure{text};
}

// Writes each byte as two lowercase digits, high half first: 0xA7 gives "a7". Load compares the
// result with file_id as plain text, so the letter case matters.
std::string Sha256Hex(const char *text)
{
	zsha256_ctx c;
	unsigned char digest[ZSHA256_LEN];
	ZSHA256_Init(&c);
	ZSHA256_Update(&c, text, strlen(text));
	ZSHA256_Final(digest, &c);
	static const char hex[] = "0123456789abcdef";
	std::string out;
	for (unsigned char b : digest) {
		out += hex[b >> 4];
		out += hex[b & 15];
	}
	return out;
}

struct Expected {
	// Kept in function table order. A restriction of 0 means that none was declared.
	std::vector<std::pair<std::string, unsigned>> members;  // name, restriction
	std::vector<std::string> enums;
	bool event = false;
};

void CollectEnums(const json &values, std::vector<std::string> *out)
{
	for (const auto &v : values) {
		if (!v.is_string())
			Refuse("ENUM values are strings");
		out->push_back(v.get<std::string>());
	}
}

// One [[return...], "table.member", "struct", args...] list: returns the member name.
std::string Callable(const json &c, const std::string &table, std::vector<std::string> *enums)
{
	if (!c.is_array() || c.size() < 3 || !c[0].is_array() || c[0].empty() ||
	    !c[0][0].is_string() || !c[1].is_string() || !c[2].is_string())
		Refuse("malformed entry " + c.dump());
	// A return type such as ["ENUM","a","b"] carries its values after the marker, so element 0 is
	// skipped and a and b are collected.
	if (c[0][0] == "ENUM") {
		json values(json::value_t::array);
		for (size_t i = 1; i < c[0].size(); i++)
			values.push_back(c[0][i]);
		CollectEnums(values, enums);
	}
	const std::string ref = c[1].get<std::string>();
	// rfind at position 0 is a prefix test. For table Zmod_foo_Func, the reference
	// Zmod_foo_Func.log passes and the result is log, the text from offset 14.
	if (ref.rfind(table + ".", 0) != 0)
		Refuse("member " + ref + " is not in " + table);
	for (size_t i = 3; i < c.size(); i++) {
		const json &a = c[i];
		if (!a.is_array() || a.empty() || !a[0].is_string())
			Refuse("malformed argument " + a.dump());
		// An argument may keep its ENUM values in an object at its fourth element; shorter
		// arguments have none to collect.
		if (a.size() >= 4 && a[3].is_object() && a[3].contains("enum"))
			CollectEnums(a[3]["enum"], enums);
	}
	return ref.substr(table.size() + 1);
}

// Ors together the bits of the listed subroutines: ["$RESTRICT",["zcl_hit","client"]] gives
// ZCL_MET_HIT | ZCL_MET_TASK_C. An empty list is refused, since a mask of 0 stands for no
// restriction.
unsigned RestrictMask(const json &e)
{
	if (e.size() != 2 || !e[1].is_array() || e[1].empty())
		Refuse("malformed $RESTRICT " + e.dump());
	unsigned mask = 0;
	for (const auto &s : e[1]) {
		// An entry that is not a string is mapped to end() as well, so one test refuses both it
		// and an unknown name.
		auto it =
		    s.is_string() ? kSubroutines.find(s.get<std::string>()) : kSubroutines.end();
		if (it == kSubroutines.end())
			Refuse("unknown subroutine in " + e.dump());
		mask |= it->second;
	}
	return mask;
}

// Walks the description once and appends members in the order they appear, which is the order Load
// expects in the function table. Anything out of shape or place is refused, so a returned Expected
// covers every entry.
Expected ReadDescription(const char *text, const std::string &name)
{
	json d;
	try {
		d = json::parse(text);
	} catch (const json::exception &e) {
		Refuse(std::string("description is not JSON: ") + e.what());
	}
	if (!d.is_array() || d.empty() || d[0] != json::array({"$ZMOD", "1.0"}))
		Refuse("description does not start with [\"$ZMOD\",\"1.0\"]");
	const std::string table = "Zmod_" + name + "_Func";
	Expected x;
	auto restrict_last = [&](const json &e) {
		// A restriction applies to the member just before it, so there has to be one, and it may
		// not already carry a mask.
		if (x.members.empty() || x.members.back().second != 0)
			Refuse("misplaced $RESTRICT");
		x.members.back().second = RestrictMask(e);
	};
	for (size_t i = 1; i < d.size(); i++) {
		const json &e = d[i];
		if (!e.is_array() || e.empty() || !e[0].is_string())
			Refuse("malformed entry " + e.dump());
		const std::string kind = e[0].get<std::string>();
		if (kind == "$EVENT") {
			// The event function takes slot 0 of the table, so its entry is accepted only directly
			// after the header.
			if (i != 1 || e.size() != 2 || e[1] != table + "._event")
				Refuse("malformed $EVENT");
			x.event = true;
		} else if (kind == "$FUNC") {
			if (e.size() != 3 || !e[1].is_string())
				Refuse("malformed $FUNC " + e.dump());
			std::string m = Callable(e[2], table, &x.enums);
			if (m != e[1].get<std::string>())
				Refuse("function " + e[1].dump() + " names member " + m);
			x.members.push_back({m, 0});
		} else if (kind == "$RESTRICT") {
			restrict_last(e);
		} else if (kind == "$OBJ") {
			if (e.size() < 6 || !e[1].is_string() || !e[2].is_object() ||
			    !e[3].is_string())
				Refuse("malformed $OBJ " + e.dump());
			const std::string obj = e[1].get<std::string>();
			for (size_t j = 4; j < e.size(); j++) {
				const json &m = e[j];
				if (!m.is_array() || m.empty() || !m[0].is_string())
					Refuse("malformed " + m.dump());
				const std::string mk = m[0].get<std::string>();
				std::string want, got;
				// An object lists its constructor at index 4, its destructor at 5 and methods from
				// 6 on. Object "dir" with method "add" must therefore name dir__init, dir__fini
				// and dir_add. A $RESTRICT is accepted from index 7, when a method precedes it.
				if (mk == "$INIT" && j == 4 && m.size() == 2) {
					want = obj + "__init";
					got = Callable(m[1], table, &x.enums);
				} else if (mk == "$FINI" && j == 5 && m.size() == 2) {
					want = obj + "__fini";
					got = Callable(m[1], table, &x.enums);
				} else if (mk == "$METHOD" && j > 5 && m.size() == 3 &&
					   m[1].is_string()) {
					want = obj + "_" + m[1].get<std::string>();
					got = Callable(m[2], table, &x.enums);
				} else if (mk == "$RESTRICT" && j > 6) {
					restrict_last(m);
					continue;
				} else {
					Refuse("malformed member of object " + obj + ": " +
					       m.dump());
				}
				if (got != want)
					Refuse("object member " + want + " names member " + got);
				x.members.push_back({got, 0});
			}
		} else {
			Refuse("unknown entry " + kind);
		}
	}
	// Module::Member and Module::Restriction return the first match by name, so a second member of
	// the same name could not be reached.
	std::vector<std::string> seen;
	for (const auto &m : x.members) {
		if (std::find(seen.begin(), seen.end(), m.first) != seen.end())
			Refuse("member " + m.first + " declared twice");
		seen.push_back(m.first);
	}
	// The table holds each distinct ENUM value once, in sorted order: "b", "a", "b" collected from
	// several functions become the two slots a and b.
	std::sort(x.enums.begin(), x.enums.end());
	x.enums.erase(std::unique(x.enums.begin(), x.enums.end()), x.enums.end());
	return x;
}

}  // namespace

// The path alone is the key, so `name` matters only for the call that loads the module. The mutex
// is held through the load, so threads asking for the same path at once share one Module. A
// refusal prints the reason and aborts.
const Module &Module::LoadOnce(const std::string &path, const std::string &name)
{
	static std::mutex mtx;
	static std::map<std::string, std::unique_ptr<Module>> loaded;
	std::lock_guard<std::mutex> g(mtx);
	// operator[] inserts an empty entry for a new path, and the reference lets the load below fill
	// it in place.
	std::unique_ptr<Module> &m = loaded[path];
	if (!m) {
		std::string error;
		m = Load(path, name, &error);
		if (!m) {
			std::fprintf(stderr, "module %s from %s: %s\n", name.c_str(), path.c_str(),
				     error.c_str());
			std::abort();
		}
	}
	return *m;
}

std::unique_ptr<Module> Module::Load(const std::string &path, const std::string &name,
				     std::string *error)
{
	// Made before anything can fail: once handle_ is set, each refusal that returns null destroys
	// this Module and closes the library.
	std::unique_ptr<Module> m(new Module);
	m->name_ = name;
	try {
		// RTLD_NOW makes unresolved symbols fail here, not at a later call, and RTLD_LOCAL keeps
		// the module's symbols from being used to resolve those of other libraries.
		m->handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
		if (m->handle_ == nullptr)
			Refuse(std::string("cannot load: ") + dlerror());
		const std::string sym = "Zmod_" + name + "_Data";
		const auto *d =
		    static_cast<const struct zmod_data *>(dlsym(m->handle_, sym.c_str()));
		if (d == nullptr)
			Refuse("no descriptor " + sym);
		m->data_ = d;
		// The checks build on each other: version first, then the names, then the pointers that
		// the hash and the description need.
		if (d->major != ZMOD_MAJOR || d->minor != ZMOD_MINOR)
			Refuse("descriptor version " + std::to_string(d->major) + "." +
			       std::to_string(d->minor) + ", this host loads 0.0");
		if (d->name == nullptr || name != d->name)
			Refuse("descriptor names module " +
			       std::string(d->name ? d->name : "(none)"));
		if (d->host_version == nullptr || strcmp(d->host_version, ZMOD_HOST_VERSION) != 0)
			Refuse("descriptor made for another host interface");
		if (d->json == nullptr || d->proto == nullptr || d->func == nullptr)
			Refuse("descriptor without description, prototypes or function table");
		// The identifier is the SHA-256 of the description text, so even a change of whitespace in
		// the JSON needs a new file_id.
		if (d->file_id == nullptr || strlen(d->file_id) != ZMOD_ID_LEN ||
		    Sha256Hex(d->json) != d->file_id)
			Refuse("interface identifier does not match the description");
		Expected x = ReadDescription(d->json, name);
		const size_t slots = (x.event ? 1 : 0) + x.members.size() + x.enums.size();
		// The sign is tested before the cast, which would turn a negative length into a huge one.
		// With an event function, three members and two ENUMs there are 6 slots, 48 bytes where
		// pointers take 8.
		if (d->func_len < 0 || static_cast<size_t>(d->func_len) != slots * sizeof(void *))
			Refuse("function table of " + std::to_string(d->func_len) +
			       " bytes, the description asks for " + std::to_string(slots) +
			       " members");
		// The table is an array of pointers: the event function, the members, the ENUMs.
		void *const *table = static_cast<void *const *>(d->func);
		size_t i = 0;
		if (x.event) {
			if (table[0] == nullptr)
				Refuse("function table has no event function");
			m->event_ = reinterpret_cast<zmod_event_f *>(table[i]);
			i++;
		}
		for (const auto &[member, mask] : x.members) {
			if (table[i] == nullptr)
				Refuse("function table member " + member + " is empty");
			m->entries_.push_back({member, table[i], mask});
			i++;
		}
		for (const auto &v : x.enums) {
			// ENUM slots are compared by text, but the module's own pointer is what gets stored,
			// and Module::Enum hands that out.
			const char *s = static_cast<const char *>(table[i]);
			if (s == nullptr || v != s)
				Refuse("function table ENUM " + v +
				       " disagrees with the description");
			m->enums_.push_back({v, s});
			i++;
		}
	} catch (const Failure &f) {
		if (error != nullptr)
			*error = "module " + name + " (" + path + "): " + f.text;
		return nullptr;
	}
	return m;
}

// Pointers from Member and Enum lead into the library, so they may not be used once the Module is
// gone.
Module::~Module()
{
	if (handle_ != nullptr)
		dlclose(handle_);
}

void *Module::Member(const std::string &member) const
{
	for (const auto &e : entries_)
		if (e.member == member)
			return e.fn;
	return nullptr;
}

ZCL_ENUM Module::Enum(const std::string &value) const
{
	for (const auto &e : enums_)
		if (e.first == value)
			return e.second;
	return nullptr;
}

// Gives 0 both for a member without a restriction and for an unknown name; Member tells the two
// apart.
unsigned Module::Restriction(const std::string &member) const
{
	for (const auto &e : entries_)
		if (e.member == member)
			return e.restrict_mask;
	return 0;
}

std::vector<std::string> Module::Members() const
{
	std::vector<std::string> out;
	for (const auto &e : entries_)
		out.push_back(e.member);
	return out;
}

}  // namespace zt::host
