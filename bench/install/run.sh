#!/usr/bin/env bash
# Zip unpacking of a generated archive (a few hundred MB of mixed files) by the
# engine against `unzip` on the same archive, best of three runs each; and the
# installation of a release with 2,000 top-level entries over an installation
# that holds all of them.
#
#   bench/install/run.sh BUILD
set -euo pipefail

BUILD=$(cd "${1:?usage: bench/install/run.sh BUILD}" && pwd)
BENCH=$BUILD/bin/kelvo_install_bench
[ -x "$BENCH" ] || { echo "bench/install: $BENCH is missing; run make build" >&2; exit 1; }
command -v unzip >/dev/null && command -v zip >/dev/null || { echo "bench/install: zip and unzip are needed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }
best() { printf '%s\n' "$@" | sort -g | head -1; }
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }

# Mixed release-like content: incompressible binaries, compressible text in many
# small files, a few large compressible resources, and a couple of links.
tree=$work/tree/Kelvo-Linux
mkdir -p "$tree/lib" "$tree/share/doc" "$tree/resources"
printf '#!/bin/sh\n' > "$tree/Kelvo" && chmod 755 "$tree/Kelvo"
for i in $(seq 1 40); do head -c 5000000 /dev/urandom > "$tree/lib/libpart$i.so.1"; done
ln -s libpart1.so.1 "$tree/lib/libpart1.so"
for i in $(seq 1 2000); do
    { yes "Kelvo document $i: lines of plain text that compress well enough." || true; } | head -c 20000 > "$tree/share/doc/page$i.txt"
done
for i in $(seq 1 20); do
    { yes "resource $i $(head -c 48 /dev/urandom | base64)" || true; } | head -c 5000000 > "$tree/resources/sample$i.dat"
done
(cd "$work/tree" && zip -q -r -y "$work/release.zip" Kelvo-Linux)
rm -rf "$work/tree"

size_mb=$(du -sm "$work/release.zip" | cut -f1)
entries=$(unzip -Z1 "$work/release.zip" | wc -l)

unzip_times=() engine_times=()
for run in 1 2 3; do
    rm -rf "$work/out"
    t0=$(now); unzip -q "$work/release.zip" -d "$work/out"; t1=$(now)
    unzip_times+=("$(calc "$t1 - $t0")")
    rm -rf "$work/out"
    engine_times+=("$("$BENCH" unpack "$work/release.zip" "$work/out")")
done
rm -rf "$work/out"

unzip_best=$(best "${unzip_times[@]}")
engine_best=$(best "${engine_times[@]}")

echo "bench/install: zip unpack of ${size_mb} MB, ${entries} entries (best of 3)"
printf '  unzip          %8.3f s\n' "$unzip_best"
printf '  engine unpack  %8.3f s\n' "$engine_best"
printf '  ratio          %8.2f  (unzip time / engine time; 1.0 = as fast as unzip)\n' "$(calc "$unzip_best / $engine_best")"
rm -f "$work/release.zip"

# 2,000 top-level entries, each replacing an installed one: 1,500 files and
# 500 small folders, plus the executable.
make_release() {
    local dir=$1 text=$2
    mkdir -p "$dir"
    printf '#!/bin/sh\n' > "$dir/Kelvo" && chmod 755 "$dir/Kelvo"
    for i in $(seq 1 1499); do printf '%s %s\n' "$text" "$i" > "$dir/entry$i.txt"; done
    for i in $(seq 1 500); do mkdir "$dir/folder$i" && printf '%s\n' "$text" > "$dir/folder$i/inside.txt"; done
}

install_times=()
for run in 1 2 3; do
    rm -rf "$work/install"
    make_release "$work/install" old
    make_release "$work/install/.kelvo-update/unpacked/Kelvo-Linux" new
    # A real installation lies on disk; freshly written trees would otherwise
    # be written out (and their blocks allocated) inside the timed call.
    sync -f "$work/install"
    install_times+=("$("$BENCH" install "$work/install/.kelvo-update/unpacked" "$work/install")")
    grep -q '^new' "$work/install/folder500/inside.txt"
done
rm -rf "$work/install"

echo "bench/install: install of a release with 2,000 top-level entries over an installation holding them all (best of 3)"
printf '  engine install %8.3f s\n' "$(best "${install_times[@]}")"
