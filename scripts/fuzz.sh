#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each one longer than the test run does:
#   bash scripts/fuzz.sh [seconds per target, default 300] [ctest arguments, e.g. -R dux4]
# Targets run side by side, one per core; findings are in each target's corpus folder
# under build/fuzz and in crash-* files in its build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-300}
shift || true
cmake --preset fuzz -DZT_FUZZ_MIN_SECONDS="$seconds" >/dev/null
# The test run's short share comes back whatever happens here.
trap 'cmake --preset fuzz -UZT_FUZZ_MIN_SECONDS >/dev/null' EXIT
cmake --build --preset fuzz -j "$(nproc)"
ctest --preset fuzz -j "$(nproc)" --timeout $((seconds + 600)) "$@"
