#!/usr/bin/env bash
# The delta benchmark's real programs, built once and kept in BUILD/bench-delta-inputs:
#   programs-old/, programs-new/   a release's programs built twice with a change of
#                                  code between the builds: "Kelvo" and "KelvoMCP" (the
#                                  patcher and KelvoMCP of this repository at OLD_COMMIT
#                                  and NEW_COMMIT) and lib/libjuce.so (JUCE's modules as
#                                  one shared library, -O2, the second build with
#                                  juce-zip-fix.patch applied to juce_core)
#   baseline/                      KelvoDelta and delta_bench as they were at
#                                  BASELINE_COMMIT, before binary patches
#   previous/                      KelvoDelta as it was at PREVIOUS_COMMIT, before it
#                                  ran on every core ("today's" for the pairs)
#   pairs/NAME/{old,new}/          real release pairs: the files of two published
#                                  builds of a Debian package (a security update),
#                                  as dpkg-deb unpacks them; pairs/NAME/versions
#                                  names the two builds
# Each build happens in the same folder for both versions, with ccache when there is
# one, so the two builds differ only by the change. Only what the PARTS of run.sh
# need is made (default: all). Prints the inputs' folder.
#
#   bench/delta/inputs.sh BUILD [PARTS...]
set -euo pipefail

BUILD=$(cd "${1:?usage: bench/delta/inputs.sh BUILD}" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
CACHE=$BUILD/bench-delta-inputs
JOBS=$(nproc 2>/dev/null || echo 2)

# Two commits that differ by real changes of code in both programs (one set of text
# checks and JSON guard shared in common/, the delta manifest's layout reader).
OLD_COMMIT=d6d7917
NEW_COMMIT=b570c1a
BASELINE_COMMIT=b570c1a
PREVIOUS_COMMIT=659e1ed
PARTS=" ${*:2} "
[ "$PARTS" = "  " ] && PARTS=" programs release pairs "
JUCE_MODULES="juce_core juce_events juce_data_structures juce_graphics juce_gui_basics juce_gui_extra
    juce_audio_basics juce_audio_devices juce_audio_formats juce_audio_processors juce_audio_utils
    juce_dsp juce_cryptography juce_opengl juce_osc juce_box2d juce_analytics"

LAUNCHER=()
command -v ccache >/dev/null && LAUNCHER=(ccache)
mkdir -p "$CACHE"

log() { echo "bench/delta: $*" >&2; }

# Builds TARGETS of the repository at COMMIT and copies the programs named
# TARGET[:NAME] into OUT.
build_project() {
    local commit=$1 out=$2; shift 2
    [ -f "$out/.built" ] && return
    local src=$CACHE/project/src bld=$CACHE/project/build
    log "building $* at $commit (once; kept in $out)"
    rm -rf "$src" "$bld" "$out"
    mkdir -p "$src" "$out"
    git -C "$ROOT" archive "$commit" | tar -x -C "$src"
    local launcher=()
    [ ${#LAUNCHER[@]} -gt 0 ] && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    cmake -S "$src" -B "$bld" -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" >"$CACHE/project.log" 2>&1
    local targets=() program
    for program in "$@"; do targets+=("${program%%:*}"); done
    cmake --build "$bld" -j"$JOBS" --target "${targets[@]}" >>"$CACHE/project.log" 2>&1 \
        || { tail -n 30 "$CACHE/project.log" >&2; exit 1; }
    for program in "$@"; do
        mkdir -p "$(dirname "$out/${program#*:}")"
        cp "$bld/bin/${program%%:*}" "$out/${program#*:}"
    done
    rm -rf "$src" "$bld"
    touch "$out/.built"
}

# JUCE's modules compiled into one shared library at OUT, from the copy in
# CACHE/juce/modules as it stands.
build_juce() {
    local out=$1 src=$CACHE/juce/modules obj=$CACHE/juce/obj
    rm -rf "$obj"
    mkdir -p "$obj" "$(dirname "$out")"
    local flags=(-std=c++17 -O2 -fPIC -DNDEBUG -DJUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
                 -DJUCE_STANDALONE_APPLICATION=1 -DJUCE_USE_CURL=0 -DJUCE_WEB_BROWSER=0
                 -DJUCE_DISPLAY_SPLASH_SCREEN=0 -I"$src" $(pkg-config --cflags freetype2))
    local module pids=() objects=()
    for module in $JUCE_MODULES; do
        objects+=("$obj/$module.o")
        "${LAUNCHER[@]}" g++ "${flags[@]}" -c "$src/$module/$module.cpp" -o "$obj/$module.o" \
            2>"$obj/$module.log" &
        pids+=($!)
        if [ ${#pids[@]} -ge "$JOBS" ]; then wait "${pids[0]}" || { cat "$obj"/*.log >&2; exit 1; }; pids=("${pids[@]:1}"); fi
    done
    for pid in "${pids[@]}"; do wait "$pid" || { cat "$obj"/*.log >&2; exit 1; }; done
    g++ -shared -o "$out" "${objects[@]}" $(pkg-config --libs freetype2 alsa) -lGL -lpthread -ldl
    rm -rf "$obj"
}

build_juce_pair() {
    [ -f "$CACHE/juce/.built" ] && return
    log "building JUCE's modules twice, before and after juce-zip-fix.patch (once; kept in $CACHE)"
    rm -rf "$CACHE/juce"
    mkdir -p "$CACHE/juce"
    cp -r /usr/share/juce/modules "$CACHE/juce/modules"
    build_juce "$CACHE/juce/old/libjuce.so"
    patch -s -p1 -d "$CACHE/juce/modules" <"$HERE/juce-zip-fix.patch"
    build_juce "$CACHE/juce/new/libjuce.so"
    rm -rf "$CACHE/juce/modules"
    touch "$CACHE/juce/.built"
}

# Two published builds of PACKAGE, the newest two that apt knows, unpacked into
# CACHE/pairs/NAME. Kept once fetched, so later runs use the same pair.
DEBIAN_PAIRS="java:openjdk-17-jre-headless office:libreoffice-core"

fetch_pair() {
    local name=$1 package=$2 out=$CACHE/pairs/$1
    [ -f "$out/.built" ] && return
    local versions
    versions=$(apt-cache madison "$package" | awk -F'|' '{ gsub(/ /, "", $2); print $2 }' | sort -u -V | tail -n 2)
    [ "$(wc -l <<<"$versions")" = 2 ] \
        || { log "apt knows fewer than two builds of $package (apt-get update first)"; exit 1; }
    log "fetching two builds of $package: $(tr '\n' ' ' <<<"$versions")(once; kept in $out)"
    rm -rf "$out"
    local side version
    for side in old new; do
        version=$(sed -n "$([ $side = old ] && echo 1 || echo 2)p" <<<"$versions")
        mkdir -p "$out/deb-$side"
        (cd "$out/deb-$side" && apt-get download -q "$package=$version" >/dev/null 2>&1) \
            || { log "apt-get download $package=$version failed"; exit 1; }
        dpkg-deb -x "$out/deb-$side/"*.deb "$out/$side"
        rm -rf "$out/deb-$side"
        echo "$side $package $version" >>"$out/versions"
    done
    touch "$out/.built"
}

if [[ $PARTS == *" pairs "* ]]; then
    for pair in $DEBIAN_PAIRS; do fetch_pair "${pair%%:*}" "${pair#*:}"; done
    build_project "$PREVIOUS_COMMIT" "$CACHE/previous" KelvoDelta:KelvoDelta
fi

if [[ $PARTS == *" programs "* || $PARTS == *" release "* ]]; then
    build_project "$OLD_COMMIT" "$CACHE/project-old" KelvoPatcher:Kelvo KelvoMCP:KelvoMCP
    build_project "$NEW_COMMIT" "$CACHE/project-new" KelvoPatcher:Kelvo KelvoMCP:KelvoMCP
    build_project "$BASELINE_COMMIT" "$CACHE/baseline" KelvoDelta:KelvoDelta delta_bench:delta_bench
    build_juce_pair

    for side in old new; do
        rm -rf "$CACHE/programs-$side"
        mkdir -p "$CACHE/programs-$side/lib"
        cp -p "$CACHE/project-$side/Kelvo" "$CACHE/project-$side/KelvoMCP" "$CACHE/programs-$side/"
        cp -p "$CACHE/juce/$side/libjuce.so" "$CACHE/programs-$side/lib/"
    done
fi

echo "$CACHE"
