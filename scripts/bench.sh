#!/usr/bin/env bash
# The performance table: builds the default preset, waits until the machine is quiet, runs
# every benchmark of bench/ (the rows of bench/rows.tsv) for several rounds pinned to cores
# nothing else of the run uses, and prints one table of the ratios against each peer; the
# same table goes to build/bench/results.md.
#
#   scripts/bench.sh [--quick] [--only <row>] [--rounds N]
#
# --quick runs each benchmark at the small size its row gives (a smoke run: its figures
# mean nothing), --only runs one row. Each benchmark already alternates ours and the peer
# in one process; a round is one run of it, and the ratio shown is the median of the
# rounds' ratios beside their range. "peer/peer" is an outside peer (fio) measured against
# itself in the same rounds: how far noise alone moves a ratio. BENCH_QUIET_WAIT (seconds,
# default 900; 20 with --quick) bounds the wait for a 1-minute load below 1.5 held 10 s;
# when it runs out every row is marked "loaded".
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
only=""
rounds=""
while [ $# -gt 0 ]; do
	case "$1" in
	--quick) quick=1 ;;
	--only)
		[ $# -ge 2 ] || { echo "bench.sh: --only needs a row name" >&2; exit 2; }
		only=$2
		shift
		;;
	--rounds)
		[ $# -ge 2 ] && [[ $2 =~ ^[1-9][0-9]*$ ]] || { echo "bench.sh: --rounds needs a count" >&2; exit 2; }
		rounds=$2
		shift
		;;
	*)
		echo "usage: scripts/bench.sh [--quick] [--only <row>] [--rounds N]" >&2
		exit 2
		;;
	esac
	shift
done
[ -n "$rounds" ] || rounds=$((quick ? 2 : 5))
wait_max=${BENCH_QUIET_WAIT:-$((quick ? 20 : 900))}

ROWS=bench/rows.tsv
rows=$(grep -v '^#' "$ROWS" | awk -F'\t' 'NF >= 6')
if [ -n "$only" ]; then
	rows=$(printf '%s\n' "$rows" | awk -F'\t' -v r="$only" '$1 == r')
	[ -n "$rows" ] || { echo "bench.sh: no row \"$only\" in $ROWS" >&2; exit 2; }
fi

OUT=build/bench
LOGS=$OUT/logs
mkdir -p "$LOGS"
if ! { cmake --preset default && cmake --build --preset default -j3; } >"$OUT/build.log" 2>&1; then
	tail -n 30 "$OUT/build.log" >&2
	echo "bench.sh: the build failed (whole log in $OUT/build.log)" >&2
	exit 1
fi
rm -f "$LOGS"/*.log

# The script and its helpers stay on core 0; the benchmarks get the others.
cores=$(nproc)
if [ "$cores" -gt 1 ]; then
	taskset -pc 0 $$ >/dev/null
	bench_cpus="1-$((cores - 1))"
else
	bench_cpus=0
fi

# Waits for a 1-minute load below 1.5 held for 10 s; false after wait_max seconds.
wait_quiet() {
	local waited=0 calm=0 load
	while [ "$waited" -lt "$wait_max" ]; do
		load=$(cut -d' ' -f1 /proc/loadavg)
		if awk -v l="$load" 'BEGIN { exit !(l < 1.5) }'; then
			calm=$((calm + 1))
			[ "$calm" -ge 10 ] && return 0
		else
			calm=0
		fi
		sleep 1
		waited=$((waited + 1))
	done
	return 1
}
loaded=0
start_load=$(cut -d' ' -f1-3 /proc/loadavg)
if ! wait_quiet; then
	loaded=1
	echo "bench.sh: the load stayed at or above 1.5 for ${wait_max} s ($(cut -d' ' -f1-3 /proc/loadavg)); every row is marked loaded" >&2
fi

# Names a program's logs: rows that share a program share its runs, unless --quick gives
# them different words.
run_id() { # program quick-words
	if [ "$quick" = 1 ]; then
		printf '%s %s' "$1" "$2" | md5sum | cut -c1-12
	else
		printf '%s' "$1" | md5sum | cut -c1-12
	fi
}

# Runs one program (with the row's quick words when --quick) once; its output goes to
# the log named after the program, the arguments and the round.
run_program() { # program quick-words round
	local program=$1 words=$2 round=$3 log args=() envs=() w
	local -
	set -f # the words hold benchmark filters, not file patterns
	log="$LOGS/$(run_id "$program" "$words").$round.log"
	[ -e "$log" ] && return 0
	if [ "$quick" = 1 ]; then
		for w in $words; do
			if [[ $w =~ ^[A-Z0-9_]+= ]]; then envs+=("$w"); else args+=("$w"); fi
		done
	fi
	if [ "$quick" = 1 ] && [ "$words" = skip ]; then
		echo "@skipped" >"$log"
		return 0
	fi
	{
		echo "# $program ${args[*]:-} ${envs[*]:-} (round $round, load $(cut -d' ' -f1 /proc/loadavg))"
		case "$program" in
		*.sh)
			env ${envs[@]+"${envs[@]}"} taskset -c "$bench_cpus" bash "$program" build/default \
				${args[@]+"${args[@]}"}
			;;
		*)
			env ${envs[@]+"${envs[@]}"} taskset -c "$bench_cpus" "build/default/bench/$program" \
				${args[@]+"${args[@]}"}
			;;
		esac
	} </dev/null >"$log" 2>&1 || echo "# exit status $?" >>"$log"
	echo "$log"
}

# The run.sh scripts do their own rounds, so they run once.
for ((round = 1; round <= rounds; round++)); do
	while IFS=$'\t' read -r row program key component peer goal qwords; do
		case "$program" in *.sh) [ "$round" -gt 1 ] && continue ;; esac
		log=$(run_program "$program" "$qwords" "$round")
		[ -n "$log" ] && echo "round $round: $row ($program) done" >&2
	done <<<"$rows"
done

# One table line per key a row's regular expression matches in its program's logs.
table=$(
	while IFS=$'\t' read -r row program key component peer goal qwords; do
		id=$(run_id "$program" "$qwords")
		cat "$LOGS/$id".*.log 2>/dev/null |
			awk -v row="$row" -v key="$key" -v component="$component" -v peer="$peer" \
				-v goal="$goal" -v loaded="$loaded" -v logs="$LOGS/$id.*.log" '
			function median(list, n,   i, j, t, v) {
				n = split(list, v, " ")
				for (i = 2; i <= n; i++)
					for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) {
						t = v[j]; v[j] = v[j - 1]; v[j - 1] = t
					}
				return (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
			}
			function verdict(m,   op, bound) {
				if (goal ~ /^report/)
					return "report only"
				op = substr(goal, 1, 2); bound = substr(goal, 3) + 0
				if (op == ">=")
					return (m >= bound) ? "met" : "not met"
				return (m <= bound) ? "met" : "not met"
			}
			{ gsub(/\033\[[0-9;]*m/, "") } # colours a console report may leave at a line start
			$1 == "@ratio" && $2 ~ key {
				if (!($2 in seen)) { seen[$2] = 1; order[++n] = $2; lo[$2] = $3; hi[$2] = $3 }
				values[$2] = values[$2] " " $3
				if ($3 + 0 < lo[$2] + 0) lo[$2] = $3
				if ($3 + 0 > hi[$2] + 0) hi[$2] = $3
				count[$2]++
			}
			$1 == "@self" && $2 ~ key { self[$2] = $3 }
			/^# exit status/ { failed = $0 }
			/^@skipped/ { skipped = 1 }
			END {
				g = (goal ~ /^report$/) ? "-" : goal
				sub(/^report /, "", g)
				if (n == 0 && skipped) {
					printf "| %s | %s | %s | - | - | - | %s | skipped: full size only |\n", row,
						component, peer, g
					exit
				}
				if (n == 0) {
					printf "| %s | %s | %s | - | - | - | %s | no figure%s (see %s) |\n", row,
						component, peer, g, failed ? ": " substr(failed, 3) : "", logs
					exit
				}
				for (i = 1; i <= n; i++) {
					k = order[i]; m = median(values[k])
					v = verdict(m)
					if (loaded) v = v " (loaded)"
					printf "| %s %s | %s | %s | %.2f | %.2f-%.2f (%d) | %s | %s | %s |\n", row, k,
						component, peer, m, lo[k], hi[k], count[k],
						(k in self) ? self[k] : "-", g, v
				}
			}'
	done <<<"$rows"
)

{
	echo "Benchmark table, $(date -u '+%Y-%m-%d %H:%M UTC'), $cores cores, benchmarks on cores $bench_cpus,"
	echo "$rounds rounds$([ "$quick" = 1 ] && echo ', quick sizes (smoke run)'), load before: $start_load, after: $(cut -d' ' -f1-3 /proc/loadavg)$([ "$loaded" = 1 ] && echo ' — LOADED: figures are noise')"
	echo
	echo "| row key | component | peer | ratio (median) | per-round range (n) | peer/peer | goal | result |"
	echo "|---|---|---|---|---|---|---|---|"
	printf '%s\n' "$table"
} | tee "$OUT/results.md"
