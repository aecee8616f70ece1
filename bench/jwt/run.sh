#!/usr/bin/env bash
# The jwt module beside libjwt (verifications and signatures per second, 1 and N threads)
# and `openssl speed` of the primitives underneath; prints the ratios and the thread
# scaling of each of JWT_BENCH_ROUNDS runs (default 3), so that the table takes their median.
# Builds the default preset's bench target first.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset default >/dev/null
cmake --build --preset default --target jwt_bench >/dev/null
out=$(mktemp)
trap 'rm -f "$out"' EXIT
echo "== openssl speed (1 s per primitive)"
openssl speed -seconds 1 -mr rsa2048 ecdsap256 2>/dev/null | grep -E '^\+F[0-9]?:' |
  awk -F: '$1=="+F2"{printf "rsa2048: sign %.0f/s verify %.0f/s\n", 1/$4, 1/$5}
           $1=="+F4"{printf "ecdsa p256: sign %.0f/s verify %.0f/s\n", 1/$4, 1/$5}'
openssl speed -seconds 1 -mr -evp sha256 -hmac sha256 2>/dev/null | grep -E '^\+F:' |
  awk -F: '{printf "hmac-sha256 %s: %.0f MB/s at 64-byte blocks\n", $3, $5/1e6}' | head -1
rounds=${JWT_BENCH_ROUNDS:-3}
for ((round = 1; round <= rounds; round++)); do
  echo "== run $round of $rounds"
  build/default/bench/jwt/jwt_bench --benchmark_format=json --benchmark_out="$out" \
    --benchmark_min_time="${JWT_BENCH_MIN_TIME:-0.5}" >/dev/null
  python3 - "$out" <<'PY'
import json, re, sys
data = json.load(open(sys.argv[1]))
rate = {}
for b in data["benchmarks"]:
    name = b["name"].split("/real_time")[0]
    parts = name.split("/")
    # The thread count follows "/real_time" in the name.
    m = re.search(r"/threads:(\d+)", b["name"])
    threads = int(m.group(1)) if m else 1
    op, who, what = parts[0], parts[1], parts[2]
    rate[(op, who, what, threads)] = b["items_per_second"]
threads = sorted({k[3] for k in rate})
one, n = threads[0], threads[-1]
print("== per second (module / libjwt = ratio; N = %d)" % n)
for (op, who, what, t) in sorted(rate):
    if who != "module":
        continue
    peer = rate.get((op, "libjwt", what, t)) or rate.get((op, "libjwt", "ES256", t))
    line = "%-6s %-13s %2d thr: module %10.0f  libjwt %10.0f  ratio %.2f" % (op, what, t, rate[(op, who, what, t)], peer, rate[(op, who, what, t)] / peer)
    if t == n:
        base = rate[(op, who, what, one)]
        line += "  scaling %.2f x one (goal %.2f)" % (rate[(op, who, what, t)] / base, 0.8 * n)
    print(line)
    print("@ratio %s/%s/%d %.4f" % (op, what, t, rate[(op, who, what, t)] / peer))
    if t == n and n > one:
        print("@ratio scaling/%s/%s %.4f" % (op, what, rate[(op, who, what, t)] / base / n))
# The same scaling of the floor (only the OpenSSL calls the design makes per token: the
# module's bound) and of libjwt (what the machine and OpenSSL give a peer).
if n > one:
    print("== scaling over %d threads (rate(N) / rate(1) / N)" % n)
    for who in ("floor", "libjwt"):
        for (op, w, what, t) in sorted(rate):
            if w != who or t != n or (op, who, what, one) not in rate:
                continue
            s = rate[(op, who, what, t)] / rate[(op, who, what, one)] / n
            print("%-6s %-13s %-6s %.2f" % (op, what, who, s))
            print("@ratio scaling_%s/%s/%s %.4f" % (who, op, what, s))
PY
done
