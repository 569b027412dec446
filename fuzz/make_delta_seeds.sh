#!/usr/bin/env bash
# Makes the seeds of fuzz_delta in fuzz/corpus/delta with KelvoDelta, from an
# old release that is exactly the fuzz target's sandbox installation.
#
#   fuzz/make_delta_seeds.sh BUILD
set -euo pipefail

BUILD=$(cd "${1:?usage: fuzz/make_delta_seeds.sh BUILD}" && pwd)
OUT=$(cd "$(dirname "$0")" && pwd)/corpus/delta
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

old_release() {
    mkdir -p "$1/lib"
    for i in $(seq 0 199); do echo "kelvo program line $i"; done > "$1/Kelvo"
    chmod 755 "$1/Kelvo"
    { yes "library a" || true; } | head -50 > "$1/lib/a.so"
    echo "Kelvo 0.8.0" > "$1/readme.txt"
}

old_release "$work/old"
tar -czf "$work/old.tar.gz" -C "$work/old" .

# Patched program, same library moved, whole new files, links and folders.
new=$work/new/Kelvo-Linux
old_release "$new"
for i in $(seq 0 199); do echo "kelvo program line $i"; [ "$i" = 100 ] && echo "a new line"; done > "$new/Kelvo"
mkdir -p "$new/share/kits"
mv "$new/lib/a.so" "$new/share/kits/a.so"
echo "Kelvo 0.9.0" > "$new/readme.txt"
chmod 600 "$new/readme.txt"
ln -s ../share/kits/a.so "$new/lib/a.so"
ln -s lib "$new/libs"
: > "$new/empty"
tar -czf "$work/new.tar.gz" -C "$work/new" .

mkdir -p "$work/empty"
tar -czf "$work/empty.tar.gz" -C "$work/empty" .

mkdir -p "$OUT"
"$BUILD/bin/KelvoDelta" "$work/old.tar.gz" "$work/new.tar.gz" "$OUT/update.delta"
"$BUILD/bin/KelvoDelta" "$work/old.tar.gz" "$work/old.tar.gz" "$OUT/unchanged.delta"
"$BUILD/bin/KelvoDelta" "$work/old.tar.gz" "$work/empty.tar.gz" "$OUT/empty-release.delta"
"$BUILD/bin/KelvoDelta" "$work/empty.tar.gz" "$work/new.tar.gz" "$OUT/all-whole.delta"
