#!/usr/bin/env bash
# Makes the seeds of fuzz_delta in fuzz/corpus/delta with KelvoDelta, from an
# old release that is exactly the fuzz target's sandbox installation. Each
# delta is kept as written and, as *-plain.delta, with its manifest stored
# uncompressed: the fuzz target compresses such a manifest before reading, so
# mutations of it reach the checks past the decompression.
#
#   fuzz/make_delta_seeds.sh BUILD
set -euo pipefail

BUILD=$(cd "${1:?usage: fuzz/make_delta_seeds.sh BUILD}" && pwd)
OUT=$(cd "$(dirname "$0")" && pwd)/corpus/delta
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Code as a compiler lays it out, its addresses moved by $2 bytes inserted in
# the middle (DeltaFuzz.cpp's code()).
code() {
    python3 - "$1" "$2" <<'EOF'
import sys
out, inserted = bytearray(), int(sys.argv[2])
for i in range(1024):
    if i == 512:
        out += b"\x90" * inserted
    target = (i * 97) % 1024
    address = 0x1000 + target * 5 + (inserted if target >= 512 else 0)
    out += bytes([i % 7]) + address.to_bytes(4, "little")
open(sys.argv[1], "wb").write(out)
EOF
    chmod 755 "$1"
}

old_release() {
    mkdir -p "$1/lib"
    for i in $(seq 0 199); do echo "kelvo program line $i"; done > "$1/Kelvo"
    chmod 755 "$1/Kelvo"
    { yes "library a" || true; } | head -50 > "$1/lib/a.so"
    code "$1/lib/code.so" 0
    echo "Kelvo 0.8.0" > "$1/readme.txt"
}

old_release "$work/old"
tar -czf "$work/old.tar.gz" -C "$work/old" .

# Patched program, same library moved, code rebuilt (a binary patch), whole new
# files, links (two leading out of the release) and folders.
new=$work/new/Kelvo-Linux
old_release "$new"
for i in $(seq 0 199); do echo "kelvo program line $i"; [ "$i" = 100 ] && echo "a new line"; done > "$new/Kelvo"
mkdir -p "$new/share/kits"
mv "$new/lib/a.so" "$new/share/kits/a.so"
echo "Kelvo 0.9.0" > "$new/readme.txt"
chmod 600 "$new/readme.txt"
ln -s ../share/kits/a.so "$new/lib/a.so"
ln -s lib "$new/libs"
ln -s /usr/lib "$new/lib/host"
ln -s ../../.. "$new/share/up"
code "$new/lib/code.so" 16
: > "$new/empty"
tar -czf "$work/new.tar.gz" -C "$work/new" .

mkdir -p "$work/empty"
tar -czf "$work/empty.tar.gz" -C "$work/empty" .

# $1 as 8 little-endian bytes.
le64() {
    for i in 0 1 2 3 4 5 6 7; do
        printf "\\$(printf %03o $(( ($1 >> (8 * i)) & 255 )))"
    done
}

# The delta $1 with its manifest decompressed, and the header's length to match.
plain_manifest() {
    local length
    length=$(od -An -t u8 -j 16 -N 8 "$1" | tr -d ' ')
    head -c 56 "$1" > "$work/header"
    tail -c +57 "$1" | head -c "$length" | zstd -q -d -c > "$work/manifest"
    tail -c +$((57 + length)) "$1" > "$work/frames"
    {
        head -c 16 "$work/header"
        le64 "$(stat -c %s "$work/manifest")"
        tail -c +25 "$work/header"
        cat "$work/manifest" "$work/frames"
    } > "$2"
}

rm -rf "$OUT"
mkdir -p "$OUT"
made=$("$BUILD/bin/KelvoDelta" "$work/old.tar.gz" "$work/new.tar.gz" "$OUT/update.delta")
grep -q " 1 diffed" <<<"$made" || { echo "the update seed holds no binary patch: $made" >&2; exit 1; }
"$BUILD/bin/KelvoDelta" "$work/old.tar.gz" "$work/old.tar.gz" "$OUT/unchanged.delta"
"$BUILD/bin/KelvoDelta" "$work/old.tar.gz" "$work/empty.tar.gz" "$OUT/empty-release.delta"
"$BUILD/bin/KelvoDelta" "$work/empty.tar.gz" "$work/new.tar.gz" "$OUT/all-whole.delta"

for seed in update unchanged empty-release all-whole; do
    plain_manifest "$OUT/$seed.delta" "$OUT/$seed-plain.delta"
done
