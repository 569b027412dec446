#!/usr/bin/env bash
# Cutting a 200 MB release with KelvoRelease, beside the same steps by hand, in one run.
#
# The release: the delta benchmark's generated 200 MB tree (bench/delta's
# `delta_bench generate`: ~1,000 samples of incompressible data, presets, libraries
# and a program "Kelvo"; every 20th file changed and 15 added between its old and new
# trees), and five earlier versions between them, each taking a fifth more of the
# changed and added files. The earlier versions' archives lie in a folder under their
# published names (`--previous`), packed with `tar | gzip -1` (they are inputs).
#
#   KelvoRelease make --deltas 5 --key K: the archive, five deltas, each checked by
#       rebuilding it with the patcher's applyDelta, and six signatures.
#   By hand: `tar | gzip -9` of the tree, KelvoDelta five times and `minisign -S`
#       six times on the same inputs, their times summed, their peak the largest.
#
# Goals: KelvoRelease within 2 minutes and 1.5 GB; its archive no larger than
# `tar | gzip -9` of the same tree. Times and peaks come from /usr/bin/time (elapsed
# seconds, maximum resident set). The machine may be shared with other work while
# this runs: the figures are of one run, side by side. The data lives in a scratch
# folder under BUILD that is removed at the end.
#
#   bench/release/run.sh BUILD
set -euo pipefail

BUILD=$(cd "${1:?usage: bench/release/run.sh BUILD}" && pwd)
RELEASE=$BUILD/bin/KelvoRelease
DELTA=$BUILD/bin/KelvoDelta
BENCH=$BUILD/bin/delta_bench
KEY=$BUILD/signing/minisign.key
SEED=${KELVO_BENCH_SEED:-20261213}
VERSIONS=(0.9.1 0.9.2 0.9.3 0.9.4 0.9.5)
NEW=1.0.0

fail() { echo "bench/release: $*" >&2; exit 1; }
for f in "$RELEASE" "$DELTA" "$BENCH"; do
    [ -x "$f" ] || fail "$f is missing; run make"
done
[ -f "$KEY" ] || fail "$KEY is missing; run make signed-variant"
command -v minisign >/dev/null || fail "minisign is needed (make deps)"
[ -x /usr/bin/time ] || fail "/usr/bin/time is needed"

work=$(mktemp -d -p "$BUILD" release-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

size() { stat -c %s "$1"; }
# Runs a command; prints "<seconds> <peak KB>". Its messages are shown only when it fails.
measure() {
    /usr/bin/time -f "%e %M" -o "$work/time" "$@" </dev/null >"$work/stdout" 2>"$work/stderr" \
        || { cat "$work/stdout" "$work/stderr" >&2; fail "$* failed"; }
    tail -n 1 "$work/time"
}

# --- The trees ---------------------------------------------------------------------------
# Two program folders for the generator: its "Kelvo" is a real program, another one in
# the new tree.
mkdir -p "$work/programs-old" "$work/programs-new"
cp "$DELTA" "$work/programs-old/Kelvo"
cp "$RELEASE" "$work/programs-new/Kelvo"
"$BENCH" generate "$SEED" "$work/first" "$work/build" "$work/programs-old" "$work/programs-new" >/dev/null

# What differs between the first tree and the new one, in a fixed order.
(cd "$work/build" && find . -type f -printf '%P\n' | LC_ALL=C sort) > "$work/new-files"
while read -r path; do
    cmp -s "$work/first/$path" "$work/build/$path" 2>/dev/null || echo "$path"
done < "$work/new-files" > "$work/changed"
changed=$(wc -l < "$work/changed")

mkdir -p "$work/previous"
for i in "${!VERSIONS[@]}"; do
    v=${VERSIONS[$i]}
    tree=$work/tree-$v
    cp -a "$work/first" "$tree"
    # Version i takes the first (i / 5) of the changes, one in five at a time.
    awk -v n=$((i)) 'NR % 5 < n' "$work/changed" | while read -r path; do
        mkdir -p "$(dirname "$tree/$path")"
        cp -a "$work/build/$path" "$tree/$path"
    done
    tar --sort=name -C "$work" --transform "s,^tree-$v,Kelvo-$v-Linux," -cf - "tree-$v" | gzip -1 > "$work/previous/Kelvo-$v-Linux.tar.gz"
    rm -rf "$tree"
done
rm -rf "$work/first"
tree_bytes=$(du -sb "$work/build" | cut -f1)
echo "## KelvoRelease" > "$work/notes.md"

# --- KelvoRelease make --------------------------------------------------------------------
sync
r=$(measure "$RELEASE" make --version "$NEW" --build "$work/build" --notes "$work/notes.md" \
        --previous "$work/previous" --deltas 5 --key "$KEY" --out "$work/out"); read -r make_s make_kb <<<"$r"
cp "$work/stdout" "$work/table"
ARCHIVE=Kelvo-$NEW-Linux.tar.gz
archive_bytes=$(size "$work/out/$ARCHIVE")
deltas=$(find "$work/out" -name '*.delta' | wc -l)
signatures=$(find "$work/out" -name '*.minisig' | wc -l)

# --- The same by hand ---------------------------------------------------------------------
mkdir -p "$work/hand"
sync
r=$(measure sh -c 'tar --sort=name -C "$1" --transform "s,^build,Kelvo-$2-Linux,S" -cf - build | gzip -9 > "$3"' sh "$work" "$NEW" "$work/hand/$ARCHIVE")
read -r tar_s tar_kb <<<"$r"
hand_s=$tar_s; hand_kb=$tar_kb
gzip9_bytes=$(size "$work/hand/$ARCHIVE")
# gzip's default level beside it, for the choice of level 9.
r=$(measure sh -c 'tar --sort=name -C "$1" -cf - build | gzip -6 > "$2"' sh "$work" "$work/gzip6.tar.gz")
read -r gzip6_s _ <<<"$r"
gzip6_bytes=$(size "$work/gzip6.tar.gz")
rm -f "$work/gzip6.tar.gz"
for v in "${VERSIONS[@]}"; do
    r=$(measure "$DELTA" "$work/previous/Kelvo-$v-Linux.tar.gz" "$work/hand/$ARCHIVE" "$work/hand/Kelvo-$v-to-$NEW-Linux.delta")
    read -r s kb <<<"$r"
    hand_s=$(awk -v a="$hand_s" -v b="$s" 'BEGIN { printf "%.2f", a + b }'); [ "$kb" -gt "$hand_kb" ] && hand_kb=$kb
done
for f in "$work/hand"/*; do
    r=$(measure minisign -S -s "$KEY" -m "$f" -t "version:$NEW file:$(basename "$f")")
    read -r s kb <<<"$r"
    hand_s=$(awk -v a="$hand_s" -v b="$s" 'BEGIN { printf "%.2f", a + b }'); [ "$kb" -gt "$hand_kb" ] && hand_kb=$kb
done

# --- Report -------------------------------------------------------------------------------
echo
echo "bench/release: a release of $(wc -l < "$work/new-files") files, $(awk -v b="$tree_bytes" 'BEGIN { printf "%.1f", b / 1e6 }') MB, with 5 earlier versions ($changed files changed or added since the first; $(nproc) cores, shared with other work)"
sed 's/^/  /' "$work/table"
awk -v ms="$make_s" -v t9="$tar_s" -v t6="$gzip6_s" -v g6="$gzip6_bytes" -v mkb="$make_kb" -v hs="$hand_s" -v hkb="$hand_kb" -v a="$archive_bytes" -v g="$gzip9_bytes" \
    -v d="$deltas" -v sg="$signatures" '
function mark(ok) { return ok ? "met" : "MISSED" }
BEGIN {
    printf "  KelvoRelease make (archive, %d checked deltas, %d signatures): %7.1f s  %7.0f MB peak\n", d, sg, ms, mkb / 1024
    printf "  by hand (tar | gzip -9, KelvoDelta x5, minisign x6):        %7.1f s  %7.0f MB peak  (KelvoRelease/by hand: %.2fx time)\n", hs, hkb / 1024, ms / hs
    printf "  goal: within 120 s and 1536 MB: %s (%.1f s, %.0f MB)\n", mark(ms <= 120 && mkb / 1024 <= 1536), ms, mkb / 1024
    printf "  archive: %d bytes (gzip -9 -n); tar | gzip -9: %d bytes; ratio %.4f; goal no larger: %s\n", a, g, a / g, mark(a <= g)
    printf "  gzip levels: tar | gzip -9 %.1f s, %d bytes; tar | gzip -6 %.1f s, %d bytes (-6/-9: %.4fx the bytes)\n", t9, g, t6, g6, g6 / g
}'
