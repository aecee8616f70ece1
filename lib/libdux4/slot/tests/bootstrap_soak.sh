#!/usr/bin/env bash
# Long runs of the bootstrap checks that CI runs briefly: the crash harness (every prefix
# of a recorded run's writes laid onto a copy of the book) many times over, each run
# recording other thread timings, then the bootstrap fuzzer for a while.
#
#   lib/libdux4/slot/tests/bootstrap_soak.sh [harness runs] [fuzz seconds] [build dir] [fuzz build dir]
#
# Defaults: 20 runs, 600 seconds, build/asan, build/fuzz. Stops at the first failure.
set -euo pipefail
cd "$(dirname "$0")/../../../.."
runs=${1:-20}
seconds=${2:-600}
build=${3:-build/asan}
fuzz_build=${4:-build/fuzz}
harness=$build/lib/libdux4/slot/tests/dux4_sm_crash_harness_test
fuzzer=$fuzz_build/lib/libdux4/slot/tests/dux4_sm_bootstrap_fuzz
for bin in "$harness" "$fuzzer"; do
  if [ ! -x "$bin" ]; then
    echo "bootstrap_soak: $bin not built" >&2
    exit 2
  fi
done
for run in $(seq 1 "$runs"); do
  echo "bootstrap_soak: harness run $run of $runs"
  taskset -c 2-7 "$harness" --gtest_brief=1
done
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
cp lib/libdux4/slot/tests/fuzz_bootstrap_corpus/* "$corpus"/
echo "bootstrap_soak: fuzzing for $seconds s"
TMPDIR=${TMPDIR:-/tmp} taskset -c 2-7 "$fuzzer" -max_total_time="$seconds" -timeout=20 \
  -rss_limit_mb=4096 "$corpus"
echo "bootstrap_soak: $runs harness runs and $seconds s of fuzzing passed"
