#!/usr/bin/env bash
# Soak of the slot machine crash test: a committing child is killed with SIGKILL at random
# moments, the book restarted and every synced change looked for, many more times than
# the short run in CI.
#
#   lib/libdux4/slot/tests/crash_soak.sh [rounds per run] [runs] [build dir]
#
# Defaults: 200 rounds, 5 runs, build/asan. Stops at the first failing run.
set -euo pipefail
cd "$(dirname "$0")/../../../.."
rounds=${1:-200}
runs=${2:-5}
build=${3:-build/asan}
bin=$build/lib/libdux4/slot/tests/dux4_sm_test
if [ ! -x "$bin" ]; then
  echo "crash_soak: $bin not built (cmake --build $build --target dux4_sm_test)" >&2
  exit 2
fi
for run in $(seq 1 "$runs"); do
  echo "crash_soak: run $run of $runs, $rounds rounds"
  DUX4_SM_CRASH_ROUNDS=$rounds taskset -c 2-7 "$bin" --gtest_filter='Crash.*' --gtest_brief=1
done
echo "crash_soak: $runs runs of $rounds rounds passed"
