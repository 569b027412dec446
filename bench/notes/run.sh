#!/usr/bin/env bash
# Render time of the largest release notes (cut at 64 KiB): formatting them,
# and formatting plus inserting the runs into the notes view, beside md4c's own
# HTML renderer and the plain insert of the raw text on the same notes.
#
#   bench/notes/run.sh BUILD
set -euo pipefail

BUILD=$(cd "${1:?usage: bench/notes/run.sh BUILD}" && pwd)
BENCH=$BUILD/bin/kelvo_notes_bench
[ -x "$BENCH" ] || { echo "bench/notes: $BENCH is missing; run make build" >&2; exit 1; }

echo "bench/notes: render time of the largest release notes (median and slowest of 20 rounds)"
"$BENCH" 20 | while read -r name median slowest rest; do
    case $name in
        notes) echo "  $name $median $slowest $rest" ;;
        *) printf '  %-12s %8s ms  (slowest %s ms)\n' "$name" "$median" "$slowest" ;;
    esac
done
