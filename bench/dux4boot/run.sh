#!/bin/sh
# Start-up of a book of DUX4BOOT_OBJECTS objects (default 1000000) with 1, 2, 4 and 8 start
# threads beside fio's O_DIRECT read of the bytes the start reads (used tables, journal), in
# one run, with regular and with transparent huge table pages; prints the median of
# DUX4BOOT_REPETITIONS runs each (default 3), the speed-up per thread count and the ratio
# to fio:
#
#   bench/dux4boot/run.sh [build-dir]        default: build/dux4boot-default
#
# Run as root so the page cache is dropped before each start. The files go to
# DUX4BOOT_BENCH_DIR (default: the build's test directory) and are removed at the end.
# Figures taken on a shared, busy machine are noise; compare runs made on an idle one.
set -eu
cd "$(dirname "$0")/../.."
BUILD=${1:-build/dux4boot-default}
if [ $# -gt 0 ]; then shift; fi  # the rest goes to the benchmark
[ -f "$BUILD/CMakeCache.txt" ] || cmake --preset default -B "$BUILD" >/dev/null
cmake --build "$BUILD" --target dux4boot_bench -j3 >/dev/null
export DUX4BOOT_BENCH_DIR="${DUX4BOOT_BENCH_DIR:-$PWD/$BUILD/test-tmp/dux4boot-bench}"
mkdir -p "$DUX4BOOT_BENCH_DIR"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$BUILD/bench/dux4boot/dux4boot_bench" --benchmark_report_aggregates_only=true "$@"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
