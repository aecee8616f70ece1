// Loads a built deliverable the way its host does: every symbol bound at load time.
#pragma once

#include <set>
#include <string>

namespace zt::testing {

// dlopen()s `path` with RTLD_NOW | RTLD_LOCAL. Returns the handle; on failure records a
// GoogleTest failure carrying dlerror() and returns nullptr.
void *LoadNow(const std::string &path);

// LoadNow(), then dlsym() of `symbol`; records a failure when it is missing.
void *LoadedSymbol(void *handle, const char *symbol);

// The symbols `path` leaves undefined (nm -D --undefined-only), without version suffixes.
std::string UndefinedSymbols(const std::string &path);

// What `cmd` writes to its standard output.
std::string CommandOutput(const std::string &cmd);

// The names of `text` (blank-separated words) that belong to the utility families the
// host and the storage tools offer to the storage libraries.
std::set<std::string> UtilityMembers(const std::string &text);

// The names a symbol list holds, one a line; blank lines and '#' comments are skipped.
std::set<std::string> ListedSymbols(const std::string &path);

// The utility members this program exports to the libraries it loads.
std::set<std::string> ProgramUtilityExports();

}  // namespace zt::testing
