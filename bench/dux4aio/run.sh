#!/bin/sh
# Runs the DUX4 I/O engine benchmark and fio with the same engine, block size, queue depth
# and file, and prints both and their ratio (engine / fio) per row. Each round also runs
# the design's floor (dux4aio_floor: one thread handing each pass's requests to the kernel
# in one call, as the engine thread must, and nothing else) and gives floor / fio: the most
# the engines can reach against fio, which submits every request on its own.
#
#   bench/dux4aio/run.sh [build-dir]        default: build/dux4aio-default
#
# The file (1 GiB, O_DIRECT) is DUX4AIO_BENCH_FILE, by default under the build's test
# directory on the same file system as the tests. DUX4AIO_BENCH_ROUNDS sets the number of
# alternating runs per read row (3) and DUX4AIO_BENCH_WRITE_ROUNDS per write row (11),
# DUX4AIO_BENCH_ROWS an extended regular expression on "engine workload" that picks the rows
# (all), and DUX4AIO_BENCH_EACH=1 prints every run with the one-minute load average before
# it, since the machine may be shared.
#
# Sequential writes are bound by the device, and a virtual disk's write throughput swings
# several-fold from one 1 GiB run to the next (fio against itself: 0.54 to 1.49 per pair),
# so three runs decide nothing there: write rows take more rounds. The order within a
# round flips every round, so neither side always runs right after the other's writes.
# "ratios" is the range of the per-round ratios; on write rows, "fio/fio" runs fio a second
# time in each round and gives the ratio of its two medians: how far from 1.0 the noise
# alone moves a ratio.
set -eu
cd "$(dirname "$0")/../.."
BUILD=${1:-build/dux4aio-default}
[ -f "$BUILD/CMakeCache.txt" ] || cmake --preset default -B "$BUILD" >/dev/null
cmake --build "$BUILD" --target dux4aio_bench dux4aio_floor -j3 >/dev/null
export DUX4AIO_BENCH_FILE="${DUX4AIO_BENCH_FILE:-$PWD/$BUILD/test-tmp/dux4aio-bench.dat}"
mkdir -p "$(dirname "$DUX4AIO_BENCH_FILE")"
ROUNDS=${DUX4AIO_BENCH_ROUNDS:-3}
WRITE_ROUNDS=${DUX4AIO_BENCH_WRITE_ROUNDS:-11}
ROWS=${DUX4AIO_BENCH_ROWS:-.}
EACH=${DUX4AIO_BENCH_EACH:-0}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
BIN="$BUILD/bench/dux4aio/dux4aio_bench"
FLOOR="$BUILD/bench/dux4aio/dux4aio_floor"

# The file is written once before anything reads it.
"$BIN" --benchmark_filter='classic_seqwrite' >/dev/null 2>&1 || true

# MB/s and IOPS of one engine run of one row; nothing when the row was skipped.
engine_run() {
	"$BIN" --benchmark_filter="^Run/$1/" --benchmark_format=csv 2>/dev/null >"$out" || true
	awk -F, -v want="Run/$1/" '
		{ name = $1; gsub(/"/, "", name) }
		index(name, want) == 1 && $6 != "" { printf "%.1f %.0f\n", $6 / 1e6, $7; exit }
	' "$out"
}

# fio's MB/s and IOPS for the same workload, from its terse output.
fio_run() { # ioengine rw bs [io_size]
	extra=""
	[ $# -ge 4 ] && extra="--io_size=$4"
	fio --name=dux4aio --filename="$DUX4AIO_BENCH_FILE" --direct=1 --ioengine="$1" \
		--rw="$2" --bs="$3" --iodepth=32 --size=1G $extra --output-format=terse \
		--terse-version=3 2>/dev/null |
		awk -F';' -v rw="$2" '
			rw == "write" { printf "%.1f %.0f\n", $48 * 1024 / 1e6, $49; exit }
			{ printf "%.1f %.0f\n", $7 * 1024 / 1e6, $8; exit }'
}

# The design's floor for the same workload: "<MB/s> <IOPS>", nothing when it failed.
floor_run() { # engine workload
	"$FLOOR" "$1" "$2" 2>/dev/null || true
}

# Median of the numbers on standard input.
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Median of one column ("1" MB/s, "2" IOPS) of collected "<MB/s> <IOPS>" lines.
column_median() { # lines column
	printf '%s' "$1" | awk -v c="$2" 'NF { print $c }' | median
}

# a / b to three places, 0 when b is not positive.
ratio_of() { # a b
	awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0) ? a / b : 0 }'
}

printf 'medians of %s (reads) or %s (writes) alternating runs; ratio = engine / fio (goal >= 0.95)\n' \
	"$ROUNDS" "$WRITE_ROUNDS"
printf '%-8s %-12s %9s %9s %9s %9s %6s %6s  %-11s %-7s %s\n' engine workload "MB/s" IOPS "fio MB/s" \
	"fio IOPS" "MB/s" IOPS ratios fio/fio floor/fio
for engine in classic iouring; do
	ioengine=libaio
	[ "$engine" = iouring ] && ioengine=io_uring
	for w in "seqwrite_1m write 1M" "seqread_1m read 1M" "randread_4k randread 4k 256M"; do
		set -- $w
		name=$1
		shift
		echo "$engine $name" | grep -Eq "$ROWS" || continue
		rows=""
		frows=""
		flrows=""
		ratios=""
		again=""
		rounds=$ROUNDS
		[ "$1" = write ] && rounds=$WRITE_ROUNDS
		r=0
		while [ "$r" -lt "$rounds" ]; do
			if [ $((r % 2)) = 1 ]; then
				fload=$(cut -d' ' -f1 /proc/loadavg)
				f=$(fio_run "$ioengine" "$@")
			fi
			load=$(cut -d' ' -f1 /proc/loadavg)
			e=$(engine_run "${engine}_$name")
			[ -n "$e" ] || break
			fl=$(floor_run "$engine" "$name")
			if [ $((r % 2)) = 0 ]; then
				fload=$(cut -d' ' -f1 /proc/loadavg)
				f=$(fio_run "$ioengine" "$@")
			fi
			if [ "$1" = write ]; then
				again="$again$(fio_run "$ioengine" "$@")
"
			fi
			ratio=$(ratio_of "${e%% *}" "${f%% *}")
			rows="$rows$e
"
			frows="$frows$f
"
			ratios="$ratios$ratio
"
			r=$((r + 1))
			echo "@ratio ${engine}_$name $ratio"
			if [ -n "$fl" ]; then
				flrows="$flrows$fl
"
				echo "@ratio floor_${engine}_$name $(ratio_of "${fl%% *}" "${f%% *}")"
			fi
			if [ "$EACH" = 1 ]; then
				printf '  run %d: %s %s engine %s MB/s (load %s), floor %s MB/s, fio %s MB/s (load %s), ratio %s\n' \
					"$r" "$engine" "$name" "${e%% *}" "$load" "${fl%% *}" "${f%% *}" "$fload" "$ratio"
			fi
		done
		if [ -z "$rows" ]; then
			printf '%-8s %-12s %s\n' "$engine" "$name" "skipped (engine not available here)"
			continue
		fi
		mb=$(column_median "$rows" 1)
		io=$(column_median "$rows" 2)
		fmb=$(column_median "$frows" 1)
		fio_iops=$(column_median "$frows" 2)
		spread=$(printf '%s' "$ratios" | sort -n | awk 'NF { v[++n] = $1 } END { print v[1] "-" v[n] }')
		noise=-
		if [ -n "$again" ]; then
			noise=$(ratio_of "$(column_median "$again" 1)" "$fmb")
			echo "@self ${engine}_$name $noise"
		fi
		floor=-
		if [ -n "$flrows" ]; then
			floor=$(ratio_of "$(column_median "$flrows" 1)" "$fmb")
		fi
		printf '%-8s %-12s %9.1f %9.0f %9.1f %9.0f %6.3f %6.3f  %-11s %-7s %s\n' "$engine" "$name" "$mb" \
			"$io" "$fmb" "$fio_iops" "$(ratio_of "$mb" "$fmb")" "$(ratio_of "$io" "$fio_iops")" "$spread" \
			"$noise" "$floor"
	done
done
