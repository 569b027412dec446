#!/usr/bin/env bash
# Delta updates of real programs, beside the binary diffs people use, in one run:
#
# 1. Rebuilt programs: a release of this repository's KelvoPatcher (as "Kelvo") and
#    KelvoMCP built at two commits, and JUCE's modules as one shared library built
#    twice with a fix in juce_core between the builds (bench/delta/inputs.sh builds
#    them once and keeps them under BUILD). For each changed file and in all: the
#    delta's bytes, `zstd -19 --long=31 --patch-from` and Debian's `bsdiff`; and the
#    time and peak memory of making and applying each. Goals: the delta at most 0.9x
#    bsdiff's per-file patches and at most 0.5x zstd's patch of the two tars.
# 2. A 200 MB release: those programs with ~1,000 files of seeded sample data,
#    presets and libraries (every 20th changed, 15 added). Making its delta: goal
#    within 5 minutes and 4 GB. Applying it: goal within 2x the time of today's
#    applier (KelvoDelta and applyDelta of BASELINE_COMMIT in inputs.sh, on the
#    same release) and 4 GB. And, as before: the delta against the archive and
#    against zstd's patch of the tars (goals: at most 10 % and 1x), the whole
#    update from a release host paced at 50 MB/s with the delta and with the
#    archive (goal: at most 0.25x), applyDelta's peak (goal: under 2x the largest
#    patched file + 64 MB).
#
# 3. Real release pairs: two published builds of a Debian package (a security
#    update; inputs.sh fetches them), each packed as a Kelvo release. The delta's
#    size beside today's (PREVIOUS_COMMIT in inputs.sh), per-file bsdiff, zstd's
#    patch of the tars and xdelta3's; making it (goal within 60 s and 1 GB for
#    the 200 MB release above, shown here too), and the whole update from a host
#    paced at 50 MB/s and at 10 MB/s, from the delta, from the archive, and curl
#    fetching the archive alone. Goals: the update from the delta at most 0.5x
#    the archive's at 50 MB/s and 0.2x at 10 MB/s, and its rebuild and install
#    no longer than the archive's unpacking and install beyond its transfer.
#
# Times and peaks come from /usr/bin/time (elapsed seconds, maximum resident set).
# The data lives in a scratch folder under BUILD that is removed at the end.
# DELTA_BENCH_PARTS picks parts (default "programs release pairs").
#
#   bench/delta/run.sh BUILD
set -euo pipefail

BUILD=$(cd "${1:?usage: bench/delta/run.sh BUILD}" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
BENCH=$BUILD/bin/delta_bench
MAKER=$BUILD/bin/KelvoDelta
RATE=50000000
SEED=${KELVO_BENCH_SEED:-20261213}
PARTS=${DELTA_BENCH_PARTS:-programs release pairs}
part() { [[ " $PARTS " == *" $1 "* ]]; }

for f in "$BENCH" "$MAKER"; do
    [ -x "$f" ] || { echo "bench/delta: $f is missing; run make" >&2; exit 1; }
done
for tool in zstd bsdiff bspatch xdelta3 git patch g++ pkg-config curl; do
    command -v "$tool" >/dev/null || { echo "bench/delta: $tool is needed (make deps)" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "bench/delta: /usr/bin/time is needed" >&2; exit 1; }

INPUTS=$("$HERE/inputs.sh" "$BUILD" $PARTS)
BASELINE_MAKER=$INPUTS/baseline/KelvoDelta
BASELINE_BENCH=$INPUTS/baseline/delta_bench
PREVIOUS_MAKER=$INPUTS/previous/KelvoDelta

work=$(mktemp -d -p "$BUILD" delta-bench.XXXXXX)
. "$HERE/../release_host.sh"
cleanup() {
    stop_release_hosts
    rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }
size() { stat -c %s "$1"; }
# What the reports' awk programs share: a key's value in a line of
# key=value words, bytes in MB, and a goal's verdict.
REPORT_AWK='
function get(line, key,    n, parts, i, kv) {
    n = split(line, parts, " ")
    for (i = 1; i <= n; i++) { split(parts[i], kv, "="); if (kv[1] == key) return kv[2] }
    return ""
}
function mb(bytes) { return bytes / 1e6 }
function mark(ok) { return ok ? "met" : "MISSED" }
'
# The whole update as the patcher runs it, "delta" or "archive", from an
# installation of old archive $2 and the host at KELVO_UPDATE_URL; prints
# delta_bench's figures. The installation must then hold exactly the new release
# folder $3, and the user's file.
update() {
    local mode=$1 old_archive=$2 expected=$3 install=$work/install-$1
    old_install "$old_archive" "$install"
    "$BENCH" update "$mode" "$install" "$FROM"
    diff -r --no-dereference --exclude=notes.txt --exclude=.kelvo-previous "$expected" "$install" >&2 \
        || fail "the $mode update did not install the new release"
    grep -qx "my notes" "$install/notes.txt"
    rm -rf "$install"
}
pack() { tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@1765584000 -cf "$2" -C "$1" .; }
fail() { echo "bench/delta: $*" >&2; exit 1; }

# Runs a command; prints "<seconds> <peak KB>". Its messages are shown only when it fails.
measure() {
    /usr/bin/time -f "%e %M" -o "$work/time" "$@" </dev/null >/dev/null 2>"$work/stderr" \
        || { cat "$work/stderr" >&2; fail "failed: $*"; }
    tail -n 1 "$work/time"
}

FROM=0.8.0 TO=0.9.0
OLD_DIR=Kelvo-$FROM-Linux NEW_DIR=Kelvo-$TO-Linux
DELTA=Kelvo-$FROM-to-$TO-Linux.delta

# An installation of the release in archive $1 at $2, with a file of the user's.
old_install() {
    mkdir -p "$2"
    tar -xzf "$1" -C "$2" --strip-components=2 "./$OLD_DIR"
    echo "my notes" > "$2/notes.txt"
    sync -f "$2"
}

# Applies delta $2 with delta_bench $1 to the installation $3, twice; prints the
# shorter time and the larger peak. The rebuilt tree must be the new release $4.
apply_measured() {
    local bench=$1 delta=$2 install=$3 expected=$4 best="" peak=0 t m
    for _ in 1 2; do
        rm -rf "$install/.kelvo-update"
        mkdir -p "$install/.kelvo-update"
        r=$(measure "$bench" apply "$delta" "$install" "$install/.kelvo-update/unpacked"); read -r t m <<<"$r"
        if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$t; fi
        [ "$m" -gt "$peak" ] && peak=$m
    done
    diff -r --no-dereference "$expected" "$install/.kelvo-update/unpacked/$NEW_DIR" >&2 \
        || fail "$delta did not rebuild the new release"
    rm -rf "$install/.kelvo-update"
    echo "$best $peak"
}

#=====================================================================================
# 1. Rebuilt programs

if part programs; then
P=$work/programs
mkdir -p "$P/old/$OLD_DIR" "$P/new/$NEW_DIR"
cp -a "$INPUTS/programs-old/." "$P/old/$OLD_DIR/"
cp -a "$INPUTS/programs-new/." "$P/new/$NEW_DIR/"
pack "$P/old" "$P/old.tar"
pack "$P/new" "$P/new.tar"
gzip -n -c "$P/old.tar" > "$P/old.tar.gz"
gzip -n -c "$P/new.tar" > "$P/new.tar.gz"

r=$(measure "$MAKER" "$P/old.tar.gz" "$P/new.tar.gz" "$P/$DELTA"); read -r delta_make_s delta_make_kb <<<"$r"
old_install "$P/old.tar.gz" "$P/install"
r=$(apply_measured "$BENCH" "$P/$DELTA" "$P/install" "$P/new/$NEW_DIR"); read -r delta_apply_s delta_apply_kb <<<"$r"
"$BENCH" files "$P/$DELTA" > "$P/delta-files"

r=$(measure zstd -q -f -19 --long=31 --patch-from="$P/old.tar" "$P/new.tar" -o "$P/tars.zst"); read -r ztar_make_s ztar_make_kb <<<"$r"
r=$(measure zstd -q -f -d --long=31 --patch-from="$P/old.tar" "$P/tars.zst" -o "$P/tars.out"); read -r ztar_apply_s ztar_apply_kb <<<"$r"
cmp -s "$P/new.tar" "$P/tars.out" || fail "zstd's patch of the tars did not rebuild the new tar"

# Each changed file: zstd's and bsdiff's patches, their times and peaks.
: > "$P/per-file"
(cd "$P/new/$NEW_DIR" && find . -type f | sed 's|^\./||' | sort) > "$P/names"
while read -r name; do
    old=$P/old/$OLD_DIR/$name new=$P/new/$NEW_DIR/$name
    [ -f "$old" ] && cmp -s "$old" "$new" && continue
    [ -f "$old" ] || fail "$name is new in the programs' release"
    r=$(measure zstd -q -f -19 --long=31 --patch-from="$old" "$new" -o "$P/one.zst"); read -r zm zmk <<<"$r"
    r=$(measure zstd -q -f -d --long=31 --patch-from="$old" "$P/one.zst" -o "$P/one.out"); read -r za zak <<<"$r"
    cmp -s "$new" "$P/one.out" || fail "zstd's patch did not rebuild $name"
    r=$(measure bsdiff "$old" "$new" "$P/one.bsdiff"); read -r bm bmk <<<"$r"
    r=$(measure bspatch "$old" "$P/one.out" "$P/one.bsdiff"); read -r ba bak <<<"$r"
    cmp -s "$new" "$P/one.out" || fail "bsdiff's patch did not rebuild $name"
    read -r method bytes <<<"$(awk -v path="$NEW_DIR/$name" '$1 == path { print $3, $4 }' "$P/delta-files")"
    echo "$name $(size "$old") $(size "$new") $method $bytes $(size "$P/one.zst") $(size "$P/one.bsdiff") $zm $zmk $za $zak $bm $bmk $ba $bak" >> "$P/per-file"
done < "$P/names"

awk -v delta="$(size "$P/$DELTA")" -v ztar="$(size "$P/tars.zst")" -v oldtar="$(size "$P/old.tar")" -v newtar="$(size "$P/new.tar")" \
    -v dms="$delta_make_s" -v dmk="$delta_make_kb" -v das="$delta_apply_s" -v dak="$delta_apply_kb" \
    -v zms="$ztar_make_s" -v zmk="$ztar_make_kb" -v zas="$ztar_apply_s" -v zak="$ztar_apply_kb" "$REPORT_AWK"'
function max(a, b) { return a > b ? a : b }
{
    n++; name[n] = $1; oldb[n] = $2; newb[n] = $3; method[n] = $4; d[n] = $5; z[n] = $6; b[n] = $7
    dsum += $5; zsum += $6; bsum += $7
    zfm += $8; zfmk = max(zfmk, $9); zfa += $10; zfak = max(zfak, $11)
    bm += $12; bmk = max(bmk, $13); ba += $14; bak = max(bak, $15)
}
END {
    printf "bench/delta: rebuilt programs, %.1f MB -> %.1f MB of tar, %d files changed\n", mb(oldtar), mb(newtar), n
    printf "  %-18s %9s %9s %-6s %13s %13s %13s\n", "file", "old MB", "new MB", "method", "delta", "zstd patch", "bsdiff"
    for (i = 1; i <= n; i++)
        printf "  %-18s %9.2f %9.2f %-6s %13d %13d %13d\n", name[i], mb(oldb[i]), mb(newb[i]), method[i], d[i], z[i], b[i]
    printf "  %-18s %9s %9s %-6s %13d %13d %13d   (sums of the files)\n", "changed files", "", "", "", dsum, zsum, bsum
    printf "  in all: delta file %d bytes (manifest and header %d); zstd -19 --long=31 --patch-from of the tars %d; bsdiff per file %d\n",
        delta, delta - dsum, ztar, bsum
    printf "  %-34s %9s %9s %9s %9s\n", "", "make s", "make MB", "apply s", "apply MB"
    printf "  %-34s %9.2f %9.1f %9.2f %9.1f\n", "KelvoDelta, applyDelta", dms, dmk / 1024, das, dak / 1024
    printf "  %-34s %9.2f %9.1f %9.2f %9.1f\n", "zstd --patch-from, the tars", zms, zmk / 1024, zas, zak / 1024
    printf "  %-34s %9.2f %9.1f %9.2f %9.1f\n", "zstd --patch-from, per file", zfm, zfmk / 1024, zfa, zfak / 1024
    printf "  %-34s %9.2f %9.1f %9.2f %9.1f\n", "bsdiff and bspatch, per file", bm, bmk / 1024, ba, bak / 1024
    bsdiff_ok = delta <= 0.9 * bsum; zstd_ok = delta <= 0.5 * ztar
    printf "  goal: delta <= 0.9x bsdiff'"'"'s per-file patches: %.3fx %s\n", delta / bsum, mark(bsdiff_ok)
    printf "  goal: delta <= 0.5x zstd -19 --long=31 --patch-from of the tars: %.3fx %s\n", delta / ztar, mark(zstd_ok)
    exit (bsdiff_ok && zstd_ok) ? 0 : 1
}' "$P/per-file" || status=1
rm -rf "$P"
fi

#=====================================================================================
# 2. A 200 MB release

if part release; then
mkdir -p "$work/old" "$work/new" "$work/release"
start=$(now)
generated=$("$BENCH" generate "$SEED" "$work/old/$OLD_DIR" "$work/new/$NEW_DIR" "$INPUTS/programs-old" "$INPUTS/programs-new")
generate_s=$(since "$start")
ARCHIVE=Kelvo-$TO-Linux.tar.gz
pack "$work/old" "$work/old.tar"
pack "$work/new" "$work/new.tar"
gzip -n -c "$work/old.tar" > "$work/Kelvo-$FROM-Linux.tar.gz"
gzip -n -c "$work/new.tar" > "$work/release/$ARCHIVE"
rm -rf "$work/old"

r=$(measure "$MAKER" "$work/Kelvo-$FROM-Linux.tar.gz" "$work/release/$ARCHIVE" "$work/release/$DELTA"); read -r make_s make_kb <<<"$r"
r=$(measure "$BASELINE_MAKER" "$work/Kelvo-$FROM-Linux.tar.gz" "$work/release/$ARCHIVE" "$work/baseline.delta"); read -r base_make_s base_make_kb <<<"$r"
r=$(measure zstd -q -19 --long=31 --patch-from="$work/old.tar" "$work/new.tar" -o "$work/zstd.patch"); read -r zstd_s _ <<<"$r"
rm -f "$work/old.tar" "$work/new.tar"

archive_bytes=$(size "$work/release/$ARCHIVE")
delta_bytes=$(size "$work/release/$DELTA")
base_bytes=$(size "$work/baseline.delta")
zstd_bytes=$(size "$work/zstd.patch")
manifest=$("$BENCH" manifest "$work/release/$DELTA")

# Applying, today's applier and this one, each on its own delta of the same release.
old_install "$work/Kelvo-$FROM-Linux.tar.gz" "$work/install-apply"
r=$(apply_measured "$BASELINE_BENCH" "$work/baseline.delta" "$work/install-apply" "$work/new/$NEW_DIR"); read -r base_apply_s base_apply_kb <<<"$r"
r=$(apply_measured "$BENCH" "$work/release/$DELTA" "$work/install-apply" "$work/new/$NEW_DIR"); read -r apply_s apply_kb <<<"$r"
rm -rf "$work/install-apply" "$work/baseline.delta"

# The updates, from a host paced at 50 MB/s.
start_release_host "$work/port" "$work/release" "v$TO" "$RATE"
export KELVO_UPDATE_URL=http://127.0.0.1:$(cat "$work/port")/latest
# The host hashes its files for the first lookup's digests; that is the host's
# work, not the update's, so it is done before either update is timed.
curl -sS -o /dev/null "$KELVO_UPDATE_URL"

delta_line=$(update delta "$work/Kelvo-$FROM-Linux.tar.gz" "$work/new/$NEW_DIR")
archive_line=$(update archive "$work/Kelvo-$FROM-Linux.tar.gz" "$work/new/$NEW_DIR")
[ "$(sed -n 's/.*fell_back=\([0-9]*\).*/\1/p' <<<"$delta_line")" = 0 ] || fail "the delta did not fit"

awk -v gen="$generated" -v gen_s="$generate_s" -v man="$manifest" \
    -v a="$archive_bytes" -v d="$delta_bytes" -v bd="$base_bytes" -v z="$zstd_bytes" -v zstd_s="$zstd_s" \
    -v ms="$make_s" -v mk="$make_kb" -v bms="$base_make_s" -v bmk="$base_make_kb" \
    -v as="$apply_s" -v ak="$apply_kb" -v bas="$base_apply_s" -v bak="$base_apply_kb" \
    -v dl="$delta_line" -v al="$archive_line" -v rate="$RATE" "$REPORT_AWK"'
BEGIN {
    gb4 = 4 * 1024 * 1024 # KB
    printf "bench/delta: a release of %s files, %.1f MB -> %s files, %.1f MB (%s changed, %s added; generated in %s s)\n",
        get(gen, "old_files"), mb(get(gen, "old_bytes")), get(gen, "new_files"), mb(get(gen, "new_bytes")),
        get(gen, "changed"), get(gen, "added"), gen_s
    printf "  delta: header and manifest %.2f MB; files: %s same, %s patch (%.2f MB), %s diff (%.2f MB), %s whole (%.2f MB)\n",
        mb(get(man, "manifest_bytes")), get(man, "same"), get(man, "patch"), mb(get(man, "patch_bytes")),
        get(man, "diff"), mb(get(man, "diff_bytes")), get(man, "whole"), mb(get(man, "whole_bytes"))
    printf "  size     archive %9.2f MB   delta %7.2f MB (today'"'"'s %7.2f MB)   zstd -19 --long=31 --patch-from %7.2f MB (%s s)\n",
        mb(a), mb(d), mb(bd), mb(z), zstd_s
    printf "           in bytes: archive %d, delta %d (manifest and header %d), today'"'"'s delta %d, zstd patch %d\n",
        a, d, get(man, "manifest_bytes"), bd, z
    size_ok = d <= a * 0.10; patch_ok = d <= z
    printf "           delta / archive %6.2f %%  (goal <= 10 %%) %s   delta / zstd patch %5.3f  (goal <= 1) %s\n",
        100 * d / a, mark(size_ok), d / z, mark(patch_ok)
    printf "  %-28s %9s %9s %9s %9s\n", "", "make s", "make MB", "apply s", "apply MB"
    printf "  %-28s %9.2f %9.1f %9.2f %9.1f\n", "KelvoDelta, applyDelta", ms, mk / 1024, as, ak / 1024
    printf "  %-28s %9.2f %9.1f %9.2f %9.1f\n", "the same, today'"'"'s", bms, bmk / 1024, bas, bak / 1024
    make_ok = ms <= 60 && mk <= 1024 * 1024
    printf "  goal: making within 60 s and 1 GB: %.0f s, %.0f MB %s\n", ms, mk / 1024, mark(make_ok)
    apply_ok = as <= 2 * bas && ak <= gb4
    printf "  goal: applying within 2x today'"'"'s time and 4 GB: %.2fx, %.0f MB %s\n", as / bas, ak / 1024, mark(apply_ok)
    printf "  update from a host paced at %.0f MB/s (seconds)\n", mb(rate)
    printf "           %-8s %7s %8s %7s %14s %8s %7s %12s\n", "", "lookup", "download", "verify", "apply/unpack", "install", "total", "downloaded"
    printf "           %-8s %7.2f %8.2f %7.2f %14.2f %8.2f %7.2f %9.2f MB\n", "delta", get(dl, "lookup"), get(dl, "download"),
        get(dl, "verify"), get(dl, "build"), get(dl, "install"), get(dl, "total"), mb(get(dl, "downloaded"))
    printf "           %-8s %7.2f %8.2f %7.2f %14.2f %8.2f %7.2f %9.2f MB\n", "archive", get(al, "lookup"), get(al, "download"),
        get(al, "verify"), get(al, "build"), get(al, "install"), get(al, "total"), mb(get(al, "downloaded"))
    ratio = get(dl, "total") / get(al, "total"); time_ok = ratio <= 0.25
    printf "           delta / archive %5.3fx  (goal <= 0.25x) %s\n", ratio, mark(time_ok)
    peak = ak * 1024; largest = get(man, "largest_patched"); bound = 2 * largest + 64e6
    mem_ok = peak < bound
    printf "  memory   apply peak %.1f MB   goal < 2 x %.2f MB (largest patched file) + 64 MB = %.1f MB %s\n",
        mb(peak), mb(largest), mb(bound), mark(mem_ok)
    printf "           whole update peak: delta %.1f MB, archive %.1f MB\n", mb(get(dl, "maxrss_kb") * 1024), mb(get(al, "maxrss_kb") * 1024)
    exit (size_ok && patch_ok && make_ok && apply_ok && time_ok && mem_ok) ? 0 : 1
}' || status=1
stop_release_hosts
release_host_pids=()
rm -rf "$work/release" "$work/new" "$work"/*.tar.gz
fi

#=====================================================================================
# 3. Real release pairs

# curl fetching the archive alone from the same host; prints its seconds.
curl_archive() {
    local base=${1%/latest} start
    sync
    start=$(now)
    curl -sS -o "$work/curl.out" "$base/download/$ARCHIVE"
    since "$start"
    rm -f "$work/curl.out"
}

# Each changed file's bsdiff patch; prints the sum of their bytes.
bsdiff_per_file() {
    local old=$1 new=$2 total=0 name
    while read -r name; do
        [ -f "$old/$name" ] && cmp -s "$old/$name" "$new/$name" && continue
        if [ -f "$old/$name" ]; then
            bsdiff "$old/$name" "$new/$name" "$work/one.bsdiff"
        else
            bzip2 -9 -c "$new/$name" > "$work/one.bsdiff"
        fi
        total=$((total + $(size "$work/one.bsdiff")))
    done < <(cd "$new" && find . -type f | sed 's|^\./||' | sort)
    rm -f "$work/one.bsdiff"
    echo "$total"
}

if part pairs; then
ARCHIVE=Kelvo-$TO-Linux.tar.gz
[ -x "$PREVIOUS_MAKER" ] || fail "$PREVIOUS_MAKER is missing"
for pair in "$INPUTS"/pairs/*/; do
    name=$(basename "$pair")
    R=$work/pair-$name
    mkdir -p "$R/old/$OLD_DIR" "$R/new/$NEW_DIR" "$R/release"
    cp -a "$pair/old/." "$R/old/$OLD_DIR/"
    cp -a "$pair/new/." "$R/new/$NEW_DIR/"
    printf '#!/bin/sh\necho %s\n' "$FROM" > "$R/old/$OLD_DIR/Kelvo"
    printf '#!/bin/sh\necho %s\n' "$TO" > "$R/new/$NEW_DIR/Kelvo"
    chmod 755 "$R/old/$OLD_DIR/Kelvo" "$R/new/$NEW_DIR/Kelvo"
    pack "$R/old" "$R/old.tar"
    pack "$R/new" "$R/new.tar"
    gzip -n -c "$R/old.tar" > "$R/Kelvo-$FROM-Linux.tar.gz"
    gzip -n -c "$R/new.tar" > "$R/release/$ARCHIVE"
    OLD_ARCHIVE=$R/Kelvo-$FROM-Linux.tar.gz

    r=$(measure "$MAKER" "$OLD_ARCHIVE" "$R/release/$ARCHIVE" "$R/release/$DELTA"); read -r make_s make_kb <<<"$r"
    r=$(measure "$PREVIOUS_MAKER" "$OLD_ARCHIVE" "$R/release/$ARCHIVE" "$R/previous.delta"); read -r prev_s prev_kb <<<"$r"
    r=$(measure zstd -q -f -19 --long=31 --patch-from="$R/old.tar" "$R/new.tar" -o "$R/tars.zst"); read -r zstd_s _ <<<"$r"
    r=$(measure xdelta3 -f -9 -e -s "$R/old.tar" "$R/new.tar" "$R/tars.xd3"); read -r xd_s _ <<<"$r"
    bsdiff_bytes=$(bsdiff_per_file "$R/old/$OLD_DIR" "$R/new/$NEW_DIR")
    manifest=$("$BENCH" manifest "$R/release/$DELTA")
    rm -f "$R/old.tar" "$R/new.tar"
    rm -rf "$R/old"

    lines=()
    for rate in 50000000 10000000; do
        start_release_host "$R/port-$rate" "$R/release" "v$TO" "$rate"
        echo "http://127.0.0.1:$(cat "$R/port-$rate")/latest" > "$R/release.url"
        curl -sS -o /dev/null "$(cat "$R/release.url")"   # the host hashes its files once
        c=$(curl_archive "$(cat "$R/release.url")")
        d=$(KELVO_UPDATE_URL=$(cat "$R/release.url") update delta "$OLD_ARCHIVE" "$R/new/$NEW_DIR")
        a=$(KELVO_UPDATE_URL=$(cat "$R/release.url") update archive "$OLD_ARCHIVE" "$R/new/$NEW_DIR")
        [ "$(sed -n 's/.*fell_back=\([0-9]*\).*/\1/p' <<<"$d")" = 0 ] || fail "the delta of $name did not fit"
        lines+=("rate=$rate curl=$c|$d|$a")
        stop_release_hosts
        release_host_pids=()
    done

    awk -v name="$name" -v versions="$(cut -d' ' -f3 "$pair/versions" | paste -sd' ')" -v man="$manifest" \
        -v a="$(size "$R/release/$ARCHIVE")" -v d="$(size "$R/release/$DELTA")" -v p="$(size "$R/previous.delta")" \
        -v b="$bsdiff_bytes" -v z="$(size "$R/tars.zst")" -v x="$(size "$R/tars.xd3")" \
        -v ms="$make_s" -v mk="$make_kb" -v ps="$prev_s" -v pk="$prev_kb" -v zs="$zstd_s" -v xs="$xd_s" \
        -v l1="${lines[0]}" -v l2="${lines[1]}" "$REPORT_AWK"'
function row(line, goal,    parts, c, dl, al, dt, at, after_d, after_a) {
    split(line, parts, "|"); c = get(parts[1], "curl"); dl = parts[2]; al = parts[3]
    dt = get(dl, "total"); at = get(al, "total")
    # Beyond its transfer: what each update spends once its download has
    # ended (the delta'"'"'s rebuild and the archive'"'"'s unpacking went on
    # during it): verify, the rest of the rebuild or unpacking, install.
    after_d = get(dl, "verify") + get(dl, "build") + get(dl, "install")
    after_a = get(al, "verify") + get(al, "build") + get(al, "install")
    printf "  %5.0f MB/s %8.2f %8.2f %8.2f %8.2f %8.2f   %5.3fx (goal <= %.1fx) %s\n", get(parts[1], "rate") / 1e6, c, at, dt,
        after_a, after_d, dt / at, goal, mark(dt / at <= goal)
    printf "             delta:   lookup %.2f, download (and rebuild) %.2f, verify %.2f, rest of the rebuild %.2f, install %.2f; peak %.0f MB\n",
        get(dl, "lookup"), get(dl, "download"), get(dl, "verify"), get(dl, "build"), get(dl, "install"), get(dl, "maxrss_kb") / 1024
    printf "             archive: lookup %.2f, download (and unpacking) %.2f, verify %.2f, rest of the unpacking %.2f, install %.2f; beyond curl %.2f\n",
        get(al, "lookup"), get(al, "download"), get(al, "verify"), get(al, "build"), get(al, "install"), at - get(al, "lookup") - c
    printf "             rebuild and install beyond the transfer no longer than the archive'"'"'s unpacking and install: %s\n", mark(after_d <= after_a)
    return dt / at <= goal && after_d <= after_a
}
BEGIN {
    printf "bench/delta: %s, a security update (%s), archive %.2f MB\n", name, versions, mb(a)
    printf "  size      KelvoDelta %.2f MB (%.1f %%; today'"'"'s %.2f MB)   per-file bsdiff %.2f MB   zstd -19 --long=31 --patch-from %.2f MB   xdelta3 -9 %.2f MB\n",
        mb(d), 100 * d / a, mb(p), mb(b), mb(z), mb(x)
    printf "            in bytes: delta %d, today'"'"'s %d, bsdiff %d, zstd %d, xdelta3 %d; files: %s same, %s patch, %s diff, %s whole\n",
        d, p, b, z, x, get(man, "same"), get(man, "patch"), get(man, "diff"), get(man, "whole")
    printf "  making    KelvoDelta %.1f s, %.0f MB   today'"'"'s %.1f s, %.0f MB   (zstd %.1f s, xdelta3 %.1f s)\n", ms, mk / 1024, ps, pk / 1024, zs, xs
    size_ok = d <= p
    printf "  goal: the delta no larger than today'"'"'s: %s\n", mark(size_ok)
    printf "  update (s) %8s %8s %8s %8s %8s   delta / archive   (beyond: once the download has ended)\n", "curl", "archive", "delta", "a.beyond", "d.beyond"
    ok = row(l1, 0.5); ok = row(l2, 0.2) && ok
    exit (size_ok && ok) ? 0 : 1
}' || status=1
    rm -rf "$R"
done
fi

exit "${status:-0}"
