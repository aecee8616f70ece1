#!/usr/bin/env bash
# The rewrite and aclovra modules beside plain loops over the same rules and list, one
# run; prints ns per entry and the ratios. Builds the default preset's bench target first.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset default >/dev/null
cmake --build --preset default -j3 --target rewrite_acl_bench >/dev/null
build/default/bench/rewrite_acl/rewrite_acl_bench --benchmark_min_time=0.3
