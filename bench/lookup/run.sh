#!/usr/bin/env bash
# Peak memory of the lookup when the release host sends far more than any real
# reply: fetchLatest stops at 16 MiB, whatever the host sends; reading the reply
# whole, as the lookup once did, holds all of it.
#
#   bench/lookup/run.sh BUILD
set -euo pipefail

BUILD=$(cd "${1:?usage: bench/lookup/run.sh BUILD}" && pwd)
BENCH=$BUILD/bin/kelvo_lookup_bench
[ -x "$BENCH" ] || { echo "bench/lookup: $BENCH is missing; run make build" >&2; exit 1; }

echo "bench/lookup: peak memory growth while reading an overlong lookup reply"
for mib in 256 2048; do
    read -r engine_growth engine_sent engine_outcome < <("$BENCH" engine "$mib")
    printf '  fetchLatest, host offers %5d MiB: peak +%4d MiB (the host got %4d MiB out): %s\n' \
        "$mib" "$engine_growth" "$engine_sent" "$engine_outcome"
done
read -r whole_growth whole_sent whole_outcome < <("$BENCH" whole 256)
printf '  whole reply read, host sends   256 MiB: peak +%4d MiB: %s\n' "$whole_growth" "$whole_outcome"
printf '  ratio %.1f  (whole-reply peak / fetchLatest peak, 256 MiB reply)\n' \
    "$(awk "BEGIN { print $whole_growth / ($engine_growth > 0 ? $engine_growth : 1) }")"
