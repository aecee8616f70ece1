#!/bin/sh
# Synced slot commits (1 to 16 threads) beside fio's 4k O_DIRECT writes with fdatasync, and
# the checkpoint's write-back beside fio's 4k random writes at depth 128, on the same file
# system, in one run:
#
#   bench/dux4slot/run.sh [build-dir]        default: build/dux4slot-default
#
# The files go to DUX4SLOT_BENCH_DIR (default: the build's test directory). Figures taken
# on a shared, busy machine are noise; compare runs made on an idle one.
set -eu
cd "$(dirname "$0")/../.."
BUILD=${1:-build/dux4slot-default}
if [ $# -gt 0 ]; then shift; fi  # the rest goes to the benchmark
[ -f "$BUILD/CMakeCache.txt" ] || cmake --preset default -B "$BUILD" >/dev/null
cmake --build "$BUILD" --target dux4slot_bench -j3 >/dev/null
export DUX4SLOT_BENCH_DIR="${DUX4SLOT_BENCH_DIR:-$PWD/$BUILD/test-tmp/dux4slot-bench}"
mkdir -p "$DUX4SLOT_BENCH_DIR"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
ours=$(mktemp)
trap 'rm -f "$ours"' EXIT
"$BUILD/bench/dux4slot/dux4slot_bench" --benchmark_out="$ours" --benchmark_out_format=json "$@"
fio --name=sync --filename="$DUX4SLOT_BENCH_DIR/fio.dat" --direct=1 --rw=write --bs=4k \
	--fdatasync=1 --size=64M --runtime="${DUX4SLOT_FIO_SECONDS:-5}" --time_based \
	--output-format=json 2>/dev/null |
	python3 -c '
import json, sys
j = json.load(sys.stdin)["jobs"][0]
p = j["sync"]["lat_ns"]["percentile"]
print("fio 4k write+fdatasync: %.0f writes/s, sync p50 %.1f us, p99 %.1f us" % (
    j["write"]["iops"], p["50.000000"] / 1e3, p["99.000000"] / 1e3))
# One thread'"'"'s synced commits against fio'"'"'s synced writes: both wait for the device.
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b["name"].startswith("SyncedCommit/") and b["name"].endswith("threads:1") and j["write"]["iops"] > 0:
        print("@ratio commit/1 %.4f" % (b["items_per_second"] / j["write"]["iops"]))' "$ours"
# The checkpoint writes 4096-byte blocks at up to slot_table_aio_requests (128) at once.
fio --name=randwrite --filename="$DUX4SLOT_BENCH_DIR/fio.dat" --direct=1 --rw=randwrite --bs=4k \
	--ioengine=libaio --iodepth=128 --size=64M --runtime="${DUX4SLOT_FIO_SECONDS:-5}" --time_based --output-format=json \
	2>/dev/null |
	python3 -c '
import json, sys
j = json.load(sys.stdin)["jobs"][0]
print("fio 4k randwrite at depth 128: %.1f MB/s" % (j["write"]["bw_bytes"] / 1e6))'
rm -f "$DUX4SLOT_BENCH_DIR/fio.dat"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
