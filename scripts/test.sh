#!/usr/bin/env bash
# Installs what is missing, builds the sanitizer presets and runs every test:
#   asan  (AddressSanitizer + UBSan): all tests
#   tsan  (ThreadSanitizer): the tests labelled "threads"
#   fuzz  (clang libFuzzer): each fuzz target briefly over its seed corpus
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

bash scripts/check-format.sh

jobs=$(nproc)
passed=0
failed=0
log=$(mktemp)
trap 'rm -f "$log"' EXIT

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
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  run_ctest "$preset"
done

echo "${passed} passed, ${failed} failed"
[ "$failed" -eq 0 ]
