#!/usr/bin/env bash
# Installs what is missing, runs the demo (the README's first command: gcc builds every
# deliverable, tool and benchmark with warnings as errors and runs the storage tools),
# builds the sanitizer presets and runs every test (the tsan and fuzz builds run behind
# the asan and tsan tests, on what processor time the tests leave idle):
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

# A build folder made with another compiler (the tsan preset moved to clang) cannot be
# reconfigured in place: start it afresh.
configure() {
  if ! cmake --preset "$1" >/dev/null; then
    rm -rf "build/$1/CMakeCache.txt" "build/$1/CMakeFiles"
    cmake --preset "$1" >/dev/null
  fi
}
# Configuring keeps one core busy at a time: the sanitizer presets are configured beside
# the format check and the demo, and waited for before the asan build.
configure_log=$(mktemp)
# In a session of its own, so that a script that ends early stops it whole.
setsid bash -c "$(declare -f configure); configure asan && configure tsan && configure fuzz" \
  >"$configure_log" 2>&1 &
configuring=$!
# Whatever runs behind and every temporary file go when the script ends, however it ends; a
# stage that fails ends the script, and the times so far are printed all the same.
behind=
log=
behind_log=
tsan_built=
reported=
cleanup() {
  local pid f
  for pid in "$configuring" "$behind"; do
    [ -z "$pid" ] || kill -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true
  done
  for f in "$configure_log" "$log" "$behind_log" "$tsan_built"; do
    [ -z "$f" ] || rm -f "$f"
  done
  [ -n "$reported" ] || report_times
}
trap cleanup EXIT
wait_configured() {
  if ! wait "$configuring"; then
    cat "$configure_log"
    echo "configuring the sanitizer presets failed" >&2
    exit 1
  fi
  configuring=
}

bash scripts/check-format.sh
mark check-format

jobs=$(nproc)
passed=0
failed=0
log=$(mktemp)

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

echo "=== asan"
wait_configured
cmake --build --preset asan -j "$jobs"
mark "asan build"

# Tests leave processors idle (waits, process starts, the last slow test). The tsan and
# fuzz builds run behind them at the lowest priority, so they take only what the tests
# leave; their output goes to a file, shown when they are waited for.
behind_log=$(mktemp)
tsan_built=$(mktemp -u)
# In a session of its own, so that a script that ends early stops the whole build.
setsid bash -c 'nice -n 19 cmake --build --preset tsan -j "$1" && touch "$2" &&
  nice -n 19 cmake --build --preset fuzz -j "$1"' build-behind "$jobs" "$tsan_built" \
  >"$behind_log" 2>&1 &
behind=$!
# Waits until the build behind has got past the given mark file (or to its end when
# none is given); a build that fails ends the script with its output.
wait_behind() {
  while [ -n "${1:-}" ] && [ ! -e "$1" ] && kill -0 "$behind" 2>/dev/null; do
    sleep 1
  done
  if [ -n "${1:-}" ] && [ -e "$1" ]; then
    return 0
  fi
  if ! wait "$behind"; then
    cat "$behind_log"
    echo "the build behind the tests failed" >&2
    exit 1
  fi
}

run_ctest asan
mark "asan tests"

echo "=== tsan"
wait_behind "$tsan_built"
mark "tsan build rest"
run_ctest tsan
mark "tsan tests"

echo "=== fuzz"
wait_behind
cat "$behind_log"
mark "fuzz build rest"
run_ctest fuzz
mark "fuzz tests"

report_times
reported=1
echo "${passed} passed, ${failed} failed"
[ "$failed" -eq 0 ]
