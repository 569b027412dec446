# The local release host for the benchmarks that fetch from it; sourced.
#
#   start_release_host PORT_FILE RELEASE_DIR TAG [RATE]
#       starts tools/release_host.py in the background, serving RELEASE_DIR as
#       the release TAG (paced at RATE bytes/s when given), and returns once it
#       has written PORT_FILE; ends the script when it doesn't within 10 s.
#   stop_release_hosts
#       stops every host started so (for the script's EXIT trap).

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
