// Loads a built deliverable the way its host does: every symbol bound at load time.
#pragma once

#include <string>

namespace zt::testing {

// dlopen()s `path` with RTLD_NOW | RTLD_LOCAL. Returns the handle; on failure records a
// GoogleTest failure carrying dlerror() and returns nullptr.
void *LoadNow(const std::string &path);

// LoadNow(), then dlsym() of `symbol`; records a failure when it is missing.
void *LoadedSymbol(void *handle, const char *symbol);

// The symbols `path` leaves undefined (nm -D --undefined-only), without version suffixes.
std::string UndefinedSymbols(const std::string &path);

}  // namespace zt::testing
