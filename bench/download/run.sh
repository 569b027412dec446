#!/usr/bin/env bash
# Download and checksum of a generated archive (1 GiB by default, KELVO_BENCH_MB
# to change it) from a loopback release host: the engine's download against
# `curl -o` from the same host, and its verify against `openssl dgst -sha256`
# and `sha256sum` on the same file. Also shows the download's peak resident memory, which must stay below
# 64 MB and must not grow with the archive (a 64 MiB download is measured too).
#
#   bench/download/run.sh BUILD_FOLDER
set -euo pipefail

build=$(cd "${1:?usage: run.sh BUILD_FOLDER}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bench=$build/bin/download_bench
size_mb=${KELVO_BENCH_MB:-1024}
runs=3

[ -x "$bench" ] || { echo "download bench: $bench is missing; build first" >&2; exit 1; }

# A memory-backed folder when there is room, so that the page cache's writeback
# to the disk does not decide the timings of whichever client runs second.
need_kb=$(( (size_mb * 2 + 256) * 1024 ))
if [ -d /dev/shm ] && [ "$(df -Pk /dev/shm | awk 'NR == 2 { print $4 }')" -gt "$need_kb" ]; then
    work=$(mktemp -d -p /dev/shm kelvo-download-bench.XXXXXX)
else
    work=$(mktemp -d)
fi
host_pid=""
cleanup() {
    if [ -n "$host_pid" ]; then
        kill "$host_pid" 2>/dev/null || true
        wait "$host_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

mkdir "$work/release"
big=Kelvo-bench-Linux.tar.gz
small=Kelvo-small-Linux.tar.gz
head -c $((size_mb * 1048576)) /dev/urandom > "$work/release/$big"
head -c $((64 * 1048576)) /dev/urandom > "$work/release/$small"
big_size=$(stat -c %s "$work/release/$big")
small_size=$(stat -c %s "$work/release/$small")

python3 "$root/tools/release_host.py" --port-file "$work/port" --lifetime 900 \
    --release-dir "$work/release" --tag v9.9.9 &
host_pid=$!
for _ in $(seq 200); do [ -s "$work/port" ] && break; sleep 0.05; done
[ -s "$work/port" ] || { echo "download bench: the release host did not start" >&2; exit 1; }
base=http://127.0.0.1:$(cat "$work/port")/download

now() { date +%s.%N; }
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p"; }
min() { printf '%s\n' "$@" | sort -g | head -1; }

curl_times=()
engine_times=()
engine_rss=()
for _ in $(seq $runs); do
    start=$(now)
    curl -sS -o "$work/curl.out" "$base/$big"
    curl_times+=("$(awk -v a="$start" -v b="$(now)" 'BEGIN { print b - a }')")
    [ "$(stat -c %s "$work/curl.out")" = "$big_size" ] || { echo "curl got a short file" >&2; exit 1; }
    rm -f "$work/curl.out"

    line=$("$bench" download "$base/$big" "$work/engine.out" "$big_size")
    engine_times+=("$(field seconds <<<"$line")")
    engine_rss+=("$(field maxrss_kb <<<"$line")")
    cmp -s "$work/engine.out" "$work/release/$big" || { echo "the engine's download differs" >&2; exit 1; }
    rm -f "$work/engine.out"
done

small_rss=$("$bench" download "$base/$small" "$work/small.out" "$small_size" | field maxrss_kb)
rm -f "$work/small.out"

sha=$(sha256sum "$work/release/$big" | cut -d' ' -f1)   # also warms the page cache
sum_times=()
ssl_times=()
verify_times=()
for _ in $(seq $runs); do
    start=$(now)
    sha256sum "$work/release/$big" > /dev/null
    sum_times+=("$(awk -v a="$start" -v b="$(now)" 'BEGIN { print b - a }')")
    start=$(now)
    openssl dgst -sha256 "$work/release/$big" > /dev/null
    ssl_times+=("$(awk -v a="$start" -v b="$(now)" 'BEGIN { print b - a }')")
    verify_times+=("$("$bench" verify "$work/release/$big" "$big_size" "$sha" | field seconds)")
done

curl_s=$(min "${curl_times[@]}")
engine_s=$(min "${engine_times[@]}")
sum_s=$(min "${sum_times[@]}")
ssl_s=$(min "${ssl_times[@]}")
verify_s=$(min "${verify_times[@]}")
peak_kb=$(printf '%s\n' "${engine_rss[@]}" | sort -g | tail -1)

awk -v mb="$size_mb" -v c="$curl_s" -v e="$engine_s" -v s="$sum_s" -v o="$ssl_s" -v v="$verify_s" \
    -v rss="$peak_kb" -v srss="$small_rss" -v runs="$runs" -v dir="$(dirname "$work")" '
BEGIN {
    ratio = c / e
    printf "download bench (%d MiB, best of %d, loopback, files in %s)\n", mb, runs, dir
    printf "  download  engine %7.1f MiB/s (%.2f s)   curl -o   %7.1f MiB/s (%.2f s)   ratio %.2f  (target >= 0.80) %s\n",
           mb / e, e, mb / c, c, ratio, (ratio >= 0.8 ? "met" : "MISSED")
    printf "  peak RSS  %d MiB download %.1f MB   64 MiB download %.1f MB   (target < 64 MB) %s\n",
           mb, rss / 1024, srss / 1024, (rss / 1024 < 64 ? "met" : "MISSED")
    check = o / v
    printf "  verify    engine %7.1f MiB/s (%.2f s)\n", mb / v, v
    printf "            sha256sum %7.1f MiB/s (%.2f s)   ratio %.2f\n", mb / s, s, s / v
    printf "            openssl dgst -sha256 %7.1f MiB/s (%.2f s)   ratio %.2f  (target >= 0.80) %s\n",
           mb / o, o, check, (check >= 0.8 ? "met" : "MISSED")
    exit (ratio >= 0.8 && rss / 1024 < 64 && check >= 0.8) ? 0 : 1
}'
