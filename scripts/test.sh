#!/usr/bin/env bash
# Installs what is missing, runs the demo (the README's first command: gcc builds every
# deliverable, tool and benchmark with warnings as errors and runs the storage tools),
# builds the sanitizer presets and runs every test:
#   asan  (AddressSanitizer + UBSan): all tests
#   tsan  (ThreadSanitizer): the tests labelled "threads"
#   fuzz  (clang libFuzzer): each fuzz target briefly over its seed corpus
# At its end it prints the wall time of each stage.
set -euo pipefail
cd "$(dirname "$0")/.."

stages=()
stage_start=$SECONDS
# Records the time since the previous mark under the given stage name.
mark() {
  stages+=("$(printf '  %-16s %5ds' "$1" $((SECONDS - stage_start)))")
  stage_start=$SECONDS
}
report_times() {
  echo "Wall time by stage:"
  printf '%s\n' "${stages[@]}"
  printf '  %-16s %5ds\n' total "$SECONDS"
}

bash scripts/install-deps.sh
mark install-deps

bash scripts/check-format.sh
mark check-format

jobs=$(nproc)
passed=0
failed=0
log=$(mktemp)
reported=
# A stage that fails ends the script: the times so far are printed all the same.
trap 'rm -f "$log"; [ -n "$reported" ] || report_times' EXIT

echo "=== demo"
if ! bash scripts/demo.sh; then
  echo "demo: the README's first command failed" >&2
  exit 1
fi
mark demo

run_ctest() {
  local preset=$1
  local rc=0
  ctest --preset "$preset" -j "$jobs" 2>&1 | tee "$log" || rc=$?
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1 || true)
  if [ -n "$line" ]; then
    local total fail
    total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
    fail=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
    passed=$((passed + total - fail))
    failed=$((failed + fail))
  fi
  if [ "$rc" -ne 0 ]; then
    failed=$((failed + 1))
  fi
}

for preset in asan tsan fuzz; do
  echo "=== $preset"
  # A build folder made with another compiler (the tsan preset moved to clang) cannot be
  # reconfigured in place: start it afresh.
  if ! cmake --preset "$preset" >/dev/null; then
    rm -rf "build/$preset/CMakeCache.txt" "build/$preset/CMakeFiles"
    cmake --preset "$preset" >/dev/null
  fi
  cmake --build --preset "$preset" -j "$jobs"
  mark "$preset build"
  run_ctest "$preset"
  mark "$preset tests"
done

report_times
reported=1
echo "${passed} passed, ${failed} failed"
[ "$failed" -eq 0 ]
