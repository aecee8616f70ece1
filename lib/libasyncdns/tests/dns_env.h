// libasyncdns's tests reach the shared DNS test environment under their own namespace.
#pragma once

#include "dns/dns_env.h"

namespace adns_test {
using namespace zt::testing::dns;
}  // namespace adns_test
