#!/usr/bin/env bash
# Kelvo Patcher without its window, timed beside a baseline in the same run:
#  - `KelvoPatcher --check` against the loopback release host beside `curl`
#    fetching the same lookup reply: wall time and peak memory (GNU time's
#    maximum resident set), the median of RUNS runs each, taken in turn
#    (goals: at most 1.2x curl's time and 1.5x its peak memory);
#  - `KelvoPatcher --update` of a release whose .tar.gz is ~219 MB
#    (KELVO_BENCH_UPDATE_MIB of random files, 209 by default, and some text)
#    from the host paced at 50 MB/s, beside the engine's own update of the same
#    release (download_bench update: lookup, then updateInstallation, as
#    bench/download times it), each from a fresh installation in a folder on the
#    disk under BUILD_FOLDER, the best of 2 runs each, whole processes timed
#    from outside alike (goal: at most 1.05x).
#
#   bench/cli/run.sh BUILD_FOLDER
set -euo pipefail

build=$(cd "${1:?usage: run.sh BUILD_FOLDER}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
patcher=$build/bin/KelvoPatcher
engine=$build/bin/download_bench
runs=${KELVO_BENCH_CHECK_RUNS:-30}

for program in "$patcher" "$engine"; do
    [ -x "$program" ] || { echo "cli bench: $program is missing; build first" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "cli bench: GNU time (/usr/bin/time) is missing" >&2; exit 1; }
command -v curl > /dev/null || { echo "cli bench: curl is missing" >&2; exit 1; }

. "$here/../release_host.sh"
work=$(mktemp -d -p "$build" cli-bench.XXXXXX)
cleanup() {
    stop_release_hosts
    rm -rf "$work"
}
trap cleanup EXIT

# No desktop, and a settings folder (and so a per-user lock) of the bench's own.
unset DISPLAY XDG_CONFIG_HOME
export HOME=$work/home
mkdir -p "$HOME"

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
maximum() { printf '%s\n' "$@" | sort -g | tail -1; }
minimum() { printf '%s\n' "$@" | sort -g | head -1; }

# Runs the command once; sets `seconds` (wall time, from outside) and `kb`
# (peak resident memory) and `status`.
measure() {
    local start
    start=$EPOCHREALTIME
    status=0
    /usr/bin/time -o "$work/time.out" -f %M "$@" > /dev/null 2> "$work/stderr" || status=$?
    seconds=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { print b - a }')
    kb=$(tail -1 "$work/time.out")
}

# --- --check beside curl --------------------------------------------------------------------
mkdir -p "$work/check/release" "$work/check/install"
printf '#!/bin/sh\necho 0.1.0\n' > "$work/check/install/Kelvo" && chmod 755 "$work/check/install/Kelvo"
head -c 1048576 /dev/urandom > "$work/check/release/Kelvo-9.9.9-Linux.tar.gz"
start_release_host "$work/check/port" "$work/check/release" v9.9.9
lookup=http://127.0.0.1:$(cat "$work/check/port")/latest
export KELVO_UPDATE_URL=$lookup

# Once each before timing: the host hashes its files for the first lookup,
# and both programs' files come into the page cache.
curl -sS -o /dev/null "$lookup"
"$patcher" --check --install "$work/check/install" > /dev/null || [ $? -eq 100 ]

check_s=() check_kb=() curl_s=() curl_kb=()
for _ in $(seq "$runs"); do
    measure "$patcher" --check --install "$work/check/install"
    [ "$status" -eq 100 ] || { echo "cli bench: --check ended with $status: $(cat "$work/stderr")" >&2; exit 1; }
    check_s+=("$seconds") check_kb+=("$kb")

    measure curl -sS -o /dev/null "$lookup"
    [ "$status" -eq 0 ] || { echo "cli bench: curl ended with $status" >&2; exit 1; }
    curl_s+=("$seconds") curl_kb+=("$kb")
done

# --- --update beside the engine's update, from a host paced at 50 MB/s -----------------------
rate=50000000
update_mib=${KELVO_BENCH_UPDATE_MIB:-209}
make_update_release "$work" "$update_mib"
tree=$work/tree/Kelvo-9.9.9-Linux
archive=Kelvo-9.9.9-Linux.tar.gz
archive_bytes=$(stat -c %s "$work/release/$archive")

start_release_host "$work/port" "$work/release" v9.9.9 "$rate"
export KELVO_UPDATE_URL=http://127.0.0.1:$(cat "$work/port")/latest
curl -sS -o /dev/null "$KELVO_UPDATE_URL"

fresh_installation() {
    rm -rf "$work/install"
    mkdir -p "$work/install"
    printf '#!/bin/sh\necho 0.1.0\n' > "$work/install/Kelvo" && chmod 755 "$work/install/Kelvo"
    sync -f "$work/install"
}

installed_the_release() {
    rm -f "$work/install/.kelvo-previous"
    diff -r --no-dereference "$tree" "$work/install" >&2 || { echo "cli bench: $1 did not install the release" >&2; exit 1; }
}

engine_update_s=() cli_update_s=() cli_update_kb=()
for _ in 1 2; do
    fresh_installation
    measure "$engine" update "$work/install"
    [ "$status" -eq 0 ] || { echo "cli bench: the engine's update failed: $(cat "$work/stderr")" >&2; exit 1; }
    installed_the_release "the engine's update"
    engine_update_s+=("$seconds")

    fresh_installation
    measure "$patcher" --update --install "$work/install"
    [ "$status" -eq 0 ] || { echo "cli bench: --update ended with $status: $(cat "$work/stderr")" >&2; exit 1; }
    installed_the_release "--update"
    cli_update_s+=("$seconds") cli_update_kb+=("$kb")
done

awk -v runs="$runs" -v cs="$(median "${check_s[@]}")" -v ck="$(maximum "${check_kb[@]}")" \
    -v us="$(median "${curl_s[@]}")" -v uk="$(maximum "${curl_kb[@]}")" \
    -v cmin="$(minimum "${check_s[@]}")" -v umin="$(minimum "${curl_s[@]}")" \
    -v es="$(minimum "${engine_update_s[@]}")" -v ps="$(minimum "${cli_update_s[@]}")" \
    -v pk="$(maximum "${cli_update_kb[@]}")" -v ab="$archive_bytes" -v rate="$rate" -v cores="$(nproc)" \
    -v load="$(cut -d' ' -f1 /proc/loadavg)" '
BEGIN {
    time_ratio = cs / us
    memory_ratio = ck / uk
    update_ratio = ps / es
    printf "cli bench (%d cores, load %.2f when done: other builds may share the machine)\n", cores, load
    printf "  --check   KelvoPatcher %.1f ms (median of %d; best %.1f)   curl %.1f ms (best %.1f)   ratio %.2fx  (target <= 1.2x) %s\n",
           cs * 1000, runs, cmin * 1000, us * 1000, umin * 1000, time_ratio, (time_ratio <= 1.2 ? "met" : "MISSED")
    printf "            peak memory KelvoPatcher %.1f MB   curl %.1f MB   ratio %.2fx  (target <= 1.5x) %s\n",
           ck / 1024, uk / 1024, memory_ratio, (memory_ratio <= 1.5 ? "met" : "MISSED")
    printf "  --update  a %.1f MB .tar.gz at %.0f MB/s (best of 2, on the disk): KelvoPatcher %.2f s (peak %.1f MB)\n",
           ab / 1e6, rate / 1e6, ps, pk / 1024
    printf "            the engine'\''s update (download_bench update) %.2f s   ratio %.3fx  (target <= 1.05x) %s\n",
           es, update_ratio, (update_ratio <= 1.05 ? "met" : "MISSED")
    exit (time_ratio <= 1.2 && memory_ratio <= 1.5 && update_ratio <= 1.05) ? 0 : 1
}'
