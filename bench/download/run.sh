#!/usr/bin/env bash
# Download and checksum of a generated archive (1 GiB by default, KELVO_BENCH_MB
# to change it) from a loopback release host: the engine's download against
# `curl -o` from the same host, and its verify against `openssl dgst -sha256`
# and `sha256sum` on the same file. Also shows the download's peak resident memory, which must stay below
# 64 MB and must not grow with the archive (a 64 MiB download is measured too).
# Then the whole update (lookup, then updateInstallation) of a release whose
# .tar.gz is ~219 MB (KELVO_BENCH_UPDATE_MIB of random files, 209 by default, and
# some text) from a host paced at 50 MB/s, against `curl -o` of the archive alone
# from the same host, in a folder on the disk under BUILD_FOLDER as an
# installation would be (goal: at most 1.1x), and against the durable update by
# hand, `curl URL | tar -xzf - -C DIR && sync -f DIR`, from the same host into the
# same folder (goal: at most 1.03x). The update again with another process (dd)
# writing 1 GiB to the same file system from the install's start on, against the
# update without it, median against median (goal: at most 1.2x). Each timed run
# starts after a sync.
#
#   bench/download/run.sh BUILD_FOLDER
set -euo pipefail

build=$(cd "${1:?usage: run.sh BUILD_FOLDER}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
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
. "$here/../release_host.sh"
cleanup() {
    stop_release_hosts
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

start_release_host "$work/port" "$work/release" v9.9.9
base=http://127.0.0.1:$(cat "$work/port")/download

now() { date +%s.%N; }
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p"; }
min() { printf '%s\n' "$@" | sort -g | head -1; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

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

# --- The whole update against curl -o, from a host paced at 50 MB/s ----------------------
rate=50000000
update_mib=${KELVO_BENCH_UPDATE_MIB:-209}
disk=$(mktemp -d -p "$build" update-bench.XXXXXX)
trap 'cleanup; rm -rf "$disk"' EXIT

make_update_release "$disk" "$update_mib"
tree=$disk/tree/Kelvo-9.9.9-Linux
update_archive=Kelvo-9.9.9-Linux.tar.gz
update_bytes=$(stat -c %s "$disk/release/$update_archive")

start_release_host "$disk/port" "$disk/release" v9.9.9 "$rate"
export KELVO_UPDATE_URL=http://127.0.0.1:$(cat "$disk/port")/latest
curl -sS -o /dev/null "$KELVO_UPDATE_URL"   # the host hashes its files for the first lookup

url=http://127.0.0.1:$(cat "$disk/port")/download/$update_archive
fresh_install() {
    mkdir -p "$disk/install"
    printf '#!/bin/sh\necho 9.9.8\n' > "$disk/install/Kelvo" && chmod 755 "$disk/install/Kelvo"
}
# The patcher's update into a fresh installation; its line goes to update_line.
patcher_update() {
    fresh_install
    sync -f "$disk"
    update_line=$("$bench" update "$disk/install" "$@")
    diff -r --no-dereference "$tree" "$disk/install" >&2 || { echo "the update did not install the release" >&2; exit 1; }
    rm -rf "$disk/install" "$disk/writer.out"
    sync -f "$disk"
}

paced_curl=()
hand_times=()
update_times=()
update_lines=()
writer_times=()
for _ in 1 2 3; do
    sync -f "$disk"
    start=$(now)
    curl -sS -o "$disk/curl.out" "$url"
    paced_curl+=("$(awk -v a="$start" -v b="$(now)" 'BEGIN { print b - a }')")
    cmp -s "$disk/curl.out" "$disk/release/$update_archive" || { echo "curl got another archive" >&2; exit 1; }
    rm -f "$disk/curl.out"

    # The durable update by hand: no checks, no swap, the unpacked files on the disk.
    mkdir "$disk/hand"
    sync -f "$disk"
    start=$(now)
    curl -sS "$url" | tar -xzf - -C "$disk/hand" && sync -f "$disk/hand"
    hand_times+=("$(awk -v a="$start" -v b="$(now)" 'BEGIN { print b - a }')")
    diff -r --no-dereference "$tree" "$disk/hand/Kelvo-9.9.9-Linux" >&2 || { echo "curl | tar unpacked another tree" >&2; exit 1; }
    rm -rf "$disk/hand"

    patcher_update
    update_times+=("$(field seconds <<<"$update_line")")
    update_lines+=("$update_line")

    # Another process writes 1 GiB to the same file system from the install's start on.
    patcher_update "$disk/writer.out"
    writer_times+=("$(field seconds <<<"$update_line")")
done
paced_curl_s=$(min "${paced_curl[@]}")
hand_s=$(min "${hand_times[@]}")
update_s=$(min "${update_times[@]}")
update_line=$(printf '%s\n' "${update_lines[@]}" | grep -F "seconds=$update_s " | head -1)
# The writer starts as the install does, so how much of its 1 GiB the sync
# meets varies from run to run: the medians are compared, not the best runs.
writer_s=$(median "${writer_times[@]}")
alone_s=$(median "${update_times[@]}")
writer_line="${writer_times[*]}"

curl_s=$(min "${curl_times[@]}")
engine_s=$(min "${engine_times[@]}")
sum_s=$(min "${sum_times[@]}")
ssl_s=$(min "${ssl_times[@]}")
verify_s=$(min "${verify_times[@]}")
peak_kb=$(printf '%s\n' "${engine_rss[@]}" | sort -g | tail -1)

awk -v mb="$size_mb" -v c="$curl_s" -v e="$engine_s" -v s="$sum_s" -v o="$ssl_s" -v v="$verify_s" \
    -v rss="$peak_kb" -v srss="$small_rss" -v runs="$runs" -v dir="$(dirname "$work")" \
    -v u="$update_s" -v pc="$paced_curl_s" -v ub="$update_bytes" -v ul="$update_line" -v rate="$rate" \
    -v h="$hand_s" -v w="$writer_s" -v wl="$writer_line" -v ua="$alone_s" -v ulist="${update_times[*]}" -v hlist="${hand_times[*]}" '
function get(line, key,    n, parts, i, kv) {
    n = split(line, parts, " ")
    for (i = 1; i <= n; i++) { split(parts[i], kv, "="); if (kv[1] == key) return kv[2] }
    return ""
}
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
    whole = u / pc
    printf "  update    the whole update of a %.1f MB .tar.gz at %.0f MB/s (best of 3, on the disk): %.2f s  (runs %s)\n", ub / 1e6, rate / 1e6, u, ulist
    printf "            (lookup %.2f, download with unpacking %.2f, verify %.2f, rest of unpacking %.2f, install %.2f)\n",
           get(ul, "lookup"), get(ul, "download"), get(ul, "verify"), get(ul, "unpack"), get(ul, "install")
    printf "            curl -o of the archive alone %.2f s   ratio %.2fx  (target <= 1.1x) %s\n",
           pc, whole, (whole <= 1.1 ? "met" : "MISSED")
    byhand = u / h
    printf "            the durable update by hand (curl | tar -xzf - && sync -f) %.2f s  (runs %s)   ratio %.2fx  (target <= 1.03x) %s\n",
           h, hlist, byhand, (byhand <= 1.03 ? "met" : "MISSED")
    loaded = w / ua
    printf "            with another process writing 1 GiB to the same file system from the install on: median %.2f s  (runs %s)\n", w, wl
    printf "            against without it, median %.2f s   ratio %.2fx  (target <= 1.2x) %s\n",
           ua, loaded, (loaded <= 1.2 ? "met" : "MISSED")
    exit (ratio >= 0.8 && rss / 1024 < 64 && check >= 0.8 && whole <= 1.1 && byhand <= 1.03 && loaded <= 1.2) ? 0 : 1
}'
