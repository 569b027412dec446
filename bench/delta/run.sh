#!/usr/bin/env bash
# A delta update against the whole archive's, on a release pair like a real
# one: ~200 MB in ~1,200 files, mostly incompressible sample data, where the
# new release rebuilds the main program (the build's two KelvoPatcher builds,
# which differ in a compiled-in key), changes every 20th other file and adds a
# few. Prints side by side:
#   - the delta's size against the archive's and against
#     `zstd -19 --long=31 --patch-from=old.tar new.tar` (goal: no larger than
#     that patch, at most 10 % of the archive);
#   - the whole update's time (lookup, then prepareRelease's download, verify
#     and apply or unpack, then install) from a release host paced at 50 MB/s,
#     with the delta and with the archive alone (goal: the delta's at most 0.25x
#     the archive's);
#   - the whole update from the archive against `curl -o` of the archive alone
#     from the same host (goal: at most 1.1x);
#   - the applying step's peak memory (goal: under 2x the largest patched file
#     + 64 MB).
# The data comes from a seeded generator, in a scratch folder under BUILD that
# is removed at the end.
#
#   bench/delta/run.sh BUILD
set -euo pipefail

BUILD=$(cd "${1:?usage: bench/delta/run.sh BUILD}" && pwd)
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BENCH=$BUILD/bin/delta_bench
MAKER=$BUILD/bin/KelvoDelta
OLD_PROGRAM=$BUILD/bin/KelvoPatcher
NEW_PROGRAM=$BUILD/bin/signed/KelvoPatcher
RATE=50000000
SEED=${KELVO_BENCH_SEED:-20261213}

for f in "$BENCH" "$MAKER" "$OLD_PROGRAM" "$NEW_PROGRAM"; do
    [ -x "$f" ] || { echo "bench/delta: $f is missing; run make signed-variant" >&2; exit 1; }
done
cmp -s "$OLD_PROGRAM" "$NEW_PROGRAM" && { echo "bench/delta: the two KelvoPatcher builds are the same" >&2; exit 1; }
command -v zstd >/dev/null || { echo "bench/delta: zstd is needed (make deps)" >&2; exit 1; }

work=$(mktemp -d -p "$BUILD" delta-bench.XXXXXX)
host_pid=""
cleanup() {
    if [ -n "$host_pid" ]; then
        kill "$host_pid" 2>/dev/null || true
        wait "$host_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }
field() { sed -n "s/.*\<$1=\([0-9.]*\).*/\1/p" <<<"$2"; }

FROM=0.8.0 TO=0.9.0
OLD_DIR=Kelvo-$FROM-Linux NEW_DIR=Kelvo-$TO-Linux
ARCHIVE=Kelvo-$TO-Linux.tar.gz
DELTA=Kelvo-$FROM-to-$TO-Linux.delta
mkdir -p "$work/old" "$work/new" "$work/release"

# --- The release pair ----------------------------------------------------------------
start=$(now)
generated=$("$BENCH" generate "$SEED" "$work/old/$OLD_DIR" "$work/new/$NEW_DIR" "$OLD_PROGRAM" "$NEW_PROGRAM")
generate_s=$(since "$start")
pack() { tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@1765584000 -cf "$2" -C "$1" .; }
pack "$work/old" "$work/old.tar"
pack "$work/new" "$work/new.tar"
gzip -n -c "$work/old.tar" > "$work/Kelvo-$FROM-Linux.tar.gz"
gzip -n -c "$work/new.tar" > "$work/release/$ARCHIVE"
rm -rf "$work/old"

start=$(now)
"$MAKER" "$work/Kelvo-$FROM-Linux.tar.gz" "$work/release/$ARCHIVE" "$work/release/$DELTA" > /dev/null
maker_s=$(since "$start")
start=$(now)
zstd -q -19 --long=31 --patch-from="$work/old.tar" "$work/new.tar" -o "$work/zstd.patch"
zstd_s=$(since "$start")
rm -f "$work/old.tar" "$work/new.tar"

archive_bytes=$(stat -c %s "$work/release/$ARCHIVE")
delta_bytes=$(stat -c %s "$work/release/$DELTA")
zstd_bytes=$(stat -c %s "$work/zstd.patch")
manifest=$("$BENCH" manifest "$work/release/$DELTA")

# --- The updates, from a host paced at 50 MB/s ---------------------------------------
python3 "$ROOT/tools/release_host.py" --port-file "$work/port" --lifetime 900 --rate "$RATE" \
    --release-dir "$work/release" --tag "v$TO" &
host_pid=$!
for _ in $(seq 200); do [ -s "$work/port" ] && break; sleep 0.05; done
[ -s "$work/port" ] || { echo "bench/delta: the release host did not start" >&2; exit 1; }
export KELVO_UPDATE_URL=http://127.0.0.1:$(cat "$work/port")/latest
# The host hashes its files for the first lookup's digests; that is the host's
# work, not the update's, so it is done before either update is timed.
curl -sS -o /dev/null "$KELVO_UPDATE_URL"

# An installation of the old release with a file of the user's.
old_install() {
    mkdir -p "$1"
    tar -xzf "$work/Kelvo-$FROM-Linux.tar.gz" -C "$1" --strip-components=2 "./$OLD_DIR"
    echo "my notes" > "$1/notes.txt"
    sync -f "$1"
}

# The update as the patcher runs it; after it the installation must hold exactly
# the new release, and the user's file.
update() {
    local mode=$1 install=$work/install-$1
    old_install "$install"
    "$BENCH" update "$mode" "$install" "$FROM"
    diff -r --no-dereference --exclude=notes.txt "$work/new/$NEW_DIR" "$install" >&2 \
        || { echo "bench/delta: the $mode update did not install the new release" >&2; exit 1; }
    grep -qx "my notes" "$install/notes.txt"
    rm -rf "$install"
}
delta_line=$(update delta)
archive_line=$(update archive)

# The whole update from the archive against `curl -o` of the archive alone, from
# the same paced host: the better of two runs each.
curl_times=()
for _ in 1 2; do
    start=$(now)
    curl -sS -o "$work/curl.out" "http://127.0.0.1:$(cat "$work/port")/download/$ARCHIVE"
    curl_times+=("$(since "$start")")
    cmp -s "$work/curl.out" "$work/release/$ARCHIVE" || { echo "bench/delta: curl got another file" >&2; exit 1; }
    rm -f "$work/curl.out"
done
curl_s=$(printf '%s\n' "${curl_times[@]}" | sort -g | head -1)
second_archive_line=$(update archive)
if awk -v a="$(field total "$second_archive_line")" -v b="$(field total "$archive_line")" 'BEGIN { exit !(a < b) }'; then
    archive_line=$second_archive_line
fi
[ "$(field fell_back "$delta_line")" = 0 ] || { echo "bench/delta: the delta did not fit" >&2; exit 1; }

# The applying step alone, in a child process, for its peak memory.
old_install "$work/install-apply"
apply_line=$("$BENCH" measure-apply "$work/release/$DELTA" "$work/install-apply" "$work/install-apply/.kelvo-update/unpacked")
rm -rf "$work/install-apply"

# --- Figures ---------------------------------------------------------------------------
stream_missed=""
awk -v al="$archive_line" -v c="$curl_s" -v a="$archive_bytes" -v rate="$RATE" '
function get(line, key,    n, parts, i, kv) {
    n = split(line, parts, " ")
    for (i = 1; i <= n; i++) { split(parts[i], kv, "="); if (kv[1] == key) return kv[2] }
    return ""
}
BEGIN {
    t = get(al, "total"); ratio = t / c
    printf "bench/delta: the whole update of the %.1f MB archive at %.0f MB/s %.2f s (unpacked as it arrives), curl -o of the archive alone %.2f s\n",
        a / 1e6, rate / 1e6, t, c
    printf "           whole update / curl -o %5.2fx  (goal <= 1.1x) %s\n", ratio, (ratio <= 1.1 ? "met" : "MISSED")
    exit ratio <= 1.1 ? 0 : 1
}' || stream_missed=1
awk -v gen="$generated" -v gen_s="$generate_s" -v man="$manifest" \
    -v a="$archive_bytes" -v d="$delta_bytes" -v z="$zstd_bytes" -v maker_s="$maker_s" -v zstd_s="$zstd_s" \
    -v dl="$delta_line" -v al="$archive_line" -v apply="$apply_line" -v rate="$RATE" '
function get(line, key,    n, parts, i, kv) {
    n = split(line, parts, " ")
    for (i = 1; i <= n; i++) { split(parts[i], kv, "="); if (kv[1] == key) return kv[2] }
    return ""
}
function mb(bytes) { return bytes / 1e6 }
function mark(ok) { return ok ? "met" : "MISSED" }
BEGIN {
    printf "bench/delta: %s files, %.1f MB -> %s files, %.1f MB (%s changed, %s added; generated in %s s)\n",
        get(gen, "old_files"), mb(get(gen, "old_bytes")), get(gen, "new_files"), mb(get(gen, "new_bytes")),
        get(gen, "changed"), get(gen, "added"), gen_s
    printf "  delta: header and manifest %.2f MB; files: %s same, %s patch (%.2f MB), %s whole (%.2f MB)\n",
        mb(get(man, "manifest_bytes")), get(man, "same"), get(man, "patch"), mb(get(man, "patch_bytes")),
        get(man, "whole"), mb(get(man, "whole_bytes"))
    printf "  size     archive %9.2f MB   delta %7.2f MB (KelvoDelta %s s)   zstd -19 --long=31 --patch-from %7.2f MB (%s s)\n",
        mb(a), mb(d), maker_s, mb(z), zstd_s
    printf "           in bytes: archive %d, delta %d (manifest and header %d), zstd patch %d\n", a, d, get(man, "manifest_bytes"), z
    size_ok = d <= a * 0.10; patch_ok = d <= z
    printf "           delta / archive %6.2f %%  (goal <= 10 %%) %s   delta / zstd patch %5.3f  (goal <= 1) %s\n",
        100 * d / a, mark(size_ok), d / z, mark(patch_ok)
    printf "  update from a host paced at %.0f MB/s (seconds)\n", mb(rate)
    printf "           %-8s %7s %8s %7s %14s %8s %7s %12s\n", "", "lookup", "download", "verify", "apply/unpack", "install", "total", "downloaded"
    printf "           %-8s %7.2f %8.2f %7.2f %14.2f %8.2f %7.2f %9.2f MB\n", "delta", get(dl, "lookup"), get(dl, "download"),
        get(dl, "verify"), get(dl, "build"), get(dl, "install"), get(dl, "total"), mb(get(dl, "downloaded"))
    printf "           %-8s %7.2f %8.2f %7.2f %14.2f %8.2f %7.2f %9.2f MB\n", "archive", get(al, "lookup"), get(al, "download"),
        get(al, "verify"), get(al, "build"), get(al, "install"), get(al, "total"), mb(get(al, "downloaded"))
    ratio = get(dl, "total") / get(al, "total"); time_ok = ratio <= 0.25
    printf "           delta / archive %5.3fx  (goal <= 0.25x) %s\n", ratio, mark(time_ok)
    peak = get(apply, "apply_maxrss_kb") * 1024; largest = get(man, "largest_patched"); bound = 2 * largest + 64e6
    mem_ok = peak < bound
    printf "  memory   apply peak %.1f MB   goal < 2 x %.2f MB (largest patched file) + 64 MB = %.1f MB %s\n",
        mb(peak), mb(largest), mb(bound), mark(mem_ok)
    printf "           whole update peak: delta %.1f MB, archive %.1f MB\n", mb(get(dl, "maxrss_kb") * 1024), mb(get(al, "maxrss_kb") * 1024)
    exit (size_ok && patch_ok && time_ok && mem_ok) ? 0 : 1
}'
[ -z "$stream_missed" ]
