#!/usr/bin/env bash
# Shows both programs at work on a sandbox under BUILD/demo:
#   1. a Kelvo installation unpacked from a release of the build's version (0.8.0)
#      whose "Kelvo" is the DAW stand-in, and the next release (0.9.0) of it as a real
#      .tar.gz served by the local release host, with a delta from the installed
#      release beside it, both cut by KelvoRelease, and two releases between them (notes
#      only), so that the offer shows the notes of all three;
#   2. Kelvo Patcher updating the sandbox (the build's key-pinned patcher and a release
#      signed with that key, when `make demo` built them): on your display you click through it; without
#      one (or under CI) it runs in Xvfb, clicks through by itself and saves a screenshot
#      of each state in BUILD/demo. The stand-in Kelvo runs from the installation while the
#      update is offered, so the update waits for it to quit (in Xvfb the demo stops it then;
#      on your display it quits by itself after 40 s);
#   3. KelvoMCP talking to the updated stand-in DAW.
# Every program runs with HOME=BUILD/demo/home, so your own settings and installations
# are never touched. Everything started here is stopped before the script ends.
#
#   tools/demo.sh BUILD
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:?usage: tools/demo.sh BUILD}" && pwd)
BIN=$BUILD/bin
DEMO=$BUILD/demo
for program in KelvoPatcher KelvoStandIn KelvoMCP KelvoRelease; do
    [ -x "$BIN/$program" ] || { echo "demo: $BIN/$program is missing; run make build" >&2; exit 1; }
done

# The installed release is the build's own version, which the patcher takes
# for the installed one.
FROM=$("$BIN/KelvoPatcher" --version | sed -n 's/^Kelvo Patcher //p')
[ -n "$FROM" ] || { echo "demo: $BIN/KelvoPatcher --version said no version" >&2; exit 1; }
# The release offered is the next one: the build's minor number raised.
VERSION=$(echo "$FROM" | awk -F. '{ printf "%d.%d.0", $1, $2 + 1 }')
ARCHIVE=Kelvo-$VERSION-Linux.tar.gz
DELTA=Kelvo-$FROM-to-$VERSION-Linux.delta

# `make demo` builds the patcher with the build folder's own key pinned; the
# release is signed with that key. Without it the plain patcher is shown.
KEYS=$BUILD/signing
PATCHER=$BIN/KelvoPatcher
if [ -x "$BIN/signed/KelvoPatcher" ] && [ -f "$KEYS/minisign.key" ]; then
    PATCHER=$BIN/signed/KelvoPatcher
fi

daw_pid=""
cleanup() {
    if [ -n "$daw_pid" ] && kill -0 "$daw_pid" 2>/dev/null; then
        kill "$daw_pid" 2>/dev/null || true
        wait "$daw_pid" 2>/dev/null || true
    fi
}
trap cleanup EXIT

section() { printf '\n== %s\n' "$1"; }

list_install() {
    (cd "$DEMO/install" && find . -mindepth 1 -printf '%M %8s  %P\n' | sort -k3)
}

# --- 1. Sandbox installation and release ------------------------------------------------
rm -rf "$DEMO"
mkdir -p "$DEMO/install" "$DEMO/home" "$DEMO/release" "$DEMO/release-build" "$DEMO/logs"

# Each release is cut by the vendor's KelvoRelease from a build folder holding the stand-in
# as "Kelvo", version.txt and, from 0.9.0 on, share/whats-new.txt: the archive, the delta
# from the installed release and, for the key-pinned patcher, their signatures. The assets
# of release $1 go to the folder $2, which the demo's release host serves as they are; the
# build and KelvoRelease's output stay in release-build/cut-$1 (the host serves no subfolder).
KEY_ARGS=()
if [ "$PATCHER" = "$BIN/signed/KelvoPatcher" ]; then
    KEY_ARGS=(--key "$KEYS/minisign.key")
fi
cut_release() {
    local version=$1 dest=$2 work=$DEMO/release-build/cut-$1
    shift 2
    mkdir -p "$work/build"
    cp "$BIN/KelvoStandIn" "$work/build/Kelvo"
    echo "$version" > "$work/build/version.txt"
    if [ "$version" = "$VERSION" ]; then
        mkdir -p "$work/build/share"
        echo "New in Kelvo $version: this file." > "$work/build/share/whats-new.txt"
    fi
    echo "Kelvo $version." > "$work/notes.md"
    echo "\$ KelvoRelease make --version $version --build build --notes notes.md $* ${KEY_ARGS[*]} --out out"
    "$BIN/KelvoRelease" make --version "$version" --build "$work/build" --notes "$work/notes.md" \
        "$@" "${KEY_ARGS[@]}" --out "$work/out" | sed 's/^/  /'
    cp "$work/out/"Kelvo-* "$dest/"
}
OLD_ARCHIVE=$DEMO/release-build/Kelvo-$FROM-Linux.tar.gz
section "Cutting the releases with KelvoRelease"
# The installed release stays published (for "Go back to $FROM" after the update).
cut_release "$FROM" "$DEMO/release-build" --deltas 0
# The next release, with the delta from $FROM published beside the archive.
cut_release "$VERSION" "$DEMO/release" --previous "$DEMO/release-build" --deltas 1

# The installation is the $FROM release as unpacked, plus a file of the user's.
tar -xzf "$OLD_ARCHIVE" -C "$DEMO/install" --strip-components=1
echo "My own notes: the patcher leaves this file alone." > "$DEMO/install/notes.txt"

section "Sandbox installation before the update ($DEMO/install)"
echo "\$ install/Kelvo --version: $(HOME=$DEMO/home "$DEMO/install/Kelvo" --version)"
list_install
section "Release $VERSION: $ARCHIVE"
echo "size $(stat -c %s "$DEMO/release/$ARCHIVE") bytes, sha256 $(sha256sum "$DEMO/release/$ARCHIVE" | cut -d' ' -f1)"
tar -tzf "$DEMO/release/$ARCHIVE" | sed 's/^/  /'
if [ -f "$DEMO/release/$ARCHIVE.minisig" ]; then
    section "Signature $ARCHIVE.minisig, by the key pinned in $PATCHER"
    sed 's/^/  /' "$DEMO/release/$ARCHIVE.minisig"
    echo "Pinned key: $(sed -n 2p "$KEYS/minisign.pub")"
    minisign -V -q -p "$KEYS/minisign.pub" -m "$DEMO/release/$ARCHIVE" && echo "minisign -V: the signature is good"
else
    echo "The release is not signed, and $PATCHER pins no key."
fi
section "Delta from $FROM: $DELTA, made by KelvoRelease (checked by rebuilding $FROM)"
echo "size $(stat -c %s "$DEMO/release/$DELTA") bytes (the archive: $(stat -c %s "$DEMO/release/$ARCHIVE") bytes)"
if [ -f "$DEMO/release/$DELTA.minisig" ]; then
    minisign -V -q -p "$KEYS/minisign.pub" -m "$DEMO/release/$DELTA" && echo "minisign -V: its signature is good"
fi

# --- 2. Kelvo Patcher updates the sandbox -----------------------------------------------
section "Kelvo Patcher"
if [ -n "${DISPLAY:-}" ] && [ -z "${CI:-}" ]; then
    echo "Opening Kelvo Patcher on your display ($DISPLAY) with --install $DEMO/install."
    python3 "$ROOT/tools/patcher_session.py" demo "$BUILD" "$DEMO" --display --patcher "$PATCHER" --from "$FROM"
else
    echo "No display: running Kelvo Patcher in Xvfb and clicking through the update."
    python3 "$ROOT/tools/patcher_session.py" demo "$BUILD" "$DEMO" --patcher "$PATCHER" --from "$FROM"
fi

section "Sandbox installation after the patcher"
echo "\$ install/Kelvo --version: $(HOME=$DEMO/home "$DEMO/install/Kelvo" --version)"
list_install
for shot in "$DEMO"/*.png; do
    [ -e "$shot" ] && echo "Screenshot: $shot"
done

# --- 3. KelvoMCP and the updated stand-in DAW -------------------------------------------
section "KelvoMCP talking to the updated Kelvo (HOME=$DEMO/home)"
rm -f "$DEMO/home/.config/Kelvo/assistant.json"
HOME=$DEMO/home "$DEMO/install/Kelvo" --lifetime 60 > "$DEMO/logs/kelvo.log" 2>&1 &
daw_pid=$!
endpoint=$DEMO/home/.config/Kelvo/assistant.json
for _ in $(seq 100); do
    [ -f "$endpoint" ] && break
    kill -0 "$daw_pid" 2>/dev/null || break
    sleep 0.1
done
[ -f "$endpoint" ] || { echo "demo: the stand-in DAW did not write $endpoint" >&2; cat "$DEMO/logs/kelvo.log" >&2; exit 1; }
echo "The DAW wrote its endpoint file $endpoint (mode $(stat -c %a "$endpoint"))."
"$ROOT/tools/demo-bridge.sh" "$BUILD" "$DEMO/home"

kill "$daw_pid" 2>/dev/null || true
wait "$daw_pid" 2>/dev/null || true
daw_pid=""

section "Done"
cat <<EOF
To use KelvoMCP from an AI application, add it as a local (stdio) MCP server:
  { "mcpServers": { "kelvo": { "command": "$BIN/KelvoMCP", "args": [] } } }
It finds the running Kelvo through \$HOME/.config/Kelvo/assistant.json.
EOF
