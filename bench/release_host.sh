# The local release host for the benchmarks that fetch from it, and the release
# their whole updates install; sourced.
#
#   start_release_host PORT_FILE RELEASE_DIR TAG [RATE]
#       starts tools/release_host.py in the background, serving RELEASE_DIR as
#       the release TAG (paced at RATE bytes/s when given), and returns once it
#       has written PORT_FILE; ends the script when it doesn't within 10 s.
#   stop_release_hosts
#       stops every host started so (for the script's EXIT trap).
#   make_update_release FOLDER MIB
#       makes FOLDER/release/Kelvo-9.9.9-Linux.tar.gz from FOLDER/tree: MIB
#       files of 1 MiB of random bytes and 500 pages of text, as the whole
#       update's benchmarks install it.

release_host_pids=()

start_release_host() {
    local port_file=$1 release_dir=$2 tag=$3 rate=${4:-}
    local script
    script=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tools/release_host.py
    python3 "$script" --port-file "$port_file" --lifetime 900 ${rate:+--rate "$rate"} \
        --release-dir "$release_dir" --tag "$tag" &
    release_host_pids+=("$!")
    for _ in $(seq 200); do [ -s "$port_file" ] && return 0; sleep 0.05; done
    echo "$(basename "$0"): the release host did not start" >&2
    exit 1
}

stop_release_hosts() {
    local pid
    for pid in "${release_host_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
}

make_update_release() {
    local folder=$1 mib=$2 i
    local tree=$folder/tree/Kelvo-9.9.9-Linux
    mkdir -p "$tree/lib" "$tree/share/doc" "$folder/release"
    printf '#!/bin/sh\necho 9.9.9\n' > "$tree/Kelvo" && chmod 755 "$tree/Kelvo"
    for i in $(seq "$mib"); do head -c 1048576 /dev/urandom > "$tree/lib/part$i.so"; done
    for i in $(seq 500); do
        { yes "Kelvo page $i: plain text that compresses well enough." || true; } | head -c 20000 > "$tree/share/doc/page$i.txt"
    done
    tar -czf "$folder/release/Kelvo-9.9.9-Linux.tar.gz" -C "$folder/tree" Kelvo-9.9.9-Linux
}
