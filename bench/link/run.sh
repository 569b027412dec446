#!/usr/bin/env bash
# Forwarded messages per second through KelvoMCP to KelvoStandIn, side by side
# with link_baseline making the same exchanges without the bridge.
# Usage: bench/link/run.sh BUILD_FOLDER
#   LINK_BENCH_MESSAGES (default 1000) per round, LINK_BENCH_ROUNDS (default 10).
# Both sides wait on the host for most of each exchange, so other load on the
# machine shows up as noise: rounds alternate, the best round of each side is
# compared, and the median of the rounds' own ratios is printed beside it.
set -euo pipefail

build=$(cd "${1:?usage: run.sh BUILD_FOLDER}" && pwd)
bin=$build/bin
messages=${LINK_BENCH_MESSAGES:-1000}
rounds=${LINK_BENCH_ROUNDS:-10}

. "$(dirname "$0")/../standin.sh"
start_standin "$bin"

for i in $(seq "$messages"); do
    printf '{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"stop","arguments":{}}}\n' "$i"
done > "$work/lines"
head -n 1 "$work/lines" > "$work/first"

echo "link: $messages tools/call messages per round, messages per second (load average $(cut -d' ' -f1-3 /proc/loadavg))"
printf '%-7s %12s %12s %8s\n' round baseline bridge ratio
best_baseline=0
best_bridge=0
for round in $(seq "$rounds"); do
    baseline=$("$bin/link_baseline" "$messages")

    # Start-up is taken out by timing a run of one line as well: the rate is
    # over the n - 1 further exchanges.
    start=$(date +%s%N)
    "$bin/KelvoMCP" < "$work/first" > "$work/out"
    one=$(( $(date +%s%N) - start ))
    start=$(date +%s%N)
    "$bin/KelvoMCP" < "$work/lines" > "$work/out"
    all=$(( $(date +%s%N) - start ))
    answered=$(grep -c '"isError": *false' "$work/out" || true)
    if [ "$answered" -ne "$messages" ]; then
        echo "link bench: the host answered $answered of $messages messages through KelvoMCP" >&2
        exit 1
    fi
    bridge=$(awk -v n="$messages" -v ns="$((all - one))" 'BEGIN { printf "%.1f", (n - 1) * 1e9 / ns }')
    round_ratio=$(awk -v a="$bridge" -v b="$baseline" 'BEGIN { printf "%.2f", a / b }')
    echo "$round_ratio" >> "$work/ratios"
    printf '%-7s %12s %12s %8s\n' "$round" "$baseline" "$bridge" "$round_ratio"
    best_baseline=$(awk -v a="$baseline" -v b="$best_baseline" 'BEGIN { print (a > b ? a : b) }')
    best_bridge=$(awk -v a="$bridge" -v b="$best_bridge" 'BEGIN { print (a > b ? a : b) }')
done

ratio=$(awk -v a="$best_bridge" -v b="$best_baseline" 'BEGIN { printf "%.2f", a / b }')
verdict=$(awk -v r="$ratio" 'BEGIN { print (r >= 0.8 ? "meets" : "MISSES") }')
median=$(sort -n "$work/ratios" | awk '{ r[NR] = $1 } END { printf "%.2f", NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2 }')
printf '%-7s %12s %12s %8s  (%s the target of 0.80)\n' best "$best_baseline" "$best_bridge" "$ratio" "$verdict"
printf '%-7s %12s %12s %8s\n' median "" "" "$median"
