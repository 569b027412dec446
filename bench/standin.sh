# The stand-in DAW for the benchmarks that forward to it; sourced.
#
#   start_standin BIN_FOLDER
#       makes a private work folder ($work) with its own HOME, starts
#       KelvoStandIn there in the background and returns once its endpoint file
#       ($endpoint) is written; ends the script when it isn't within 10 s. The
#       script's EXIT trap stops the stand-in and removes the work folder.

start_standin() {
    local bin=$1
    work=$(mktemp -d)
    standin=""
    trap 'if [ -n "$standin" ]; then kill "$standin" 2>/dev/null || true; wait "$standin" 2>/dev/null || true; fi; rm -rf "$work"' EXIT

    export HOME=$work/home
    unset XDG_CONFIG_HOME KELVO_STANDIN_LIFETIME
    endpoint=$HOME/.config/Kelvo/assistant.json

    "$bin/KelvoStandIn" --lifetime 900 2>/dev/null &
    standin=$!
    for _ in $(seq 500); do
        [ -s "$endpoint" ] && return 0
        sleep 0.02
    done
    echo "$(basename "$(dirname "$0")") bench: KelvoStandIn did not start" >&2
    exit 1
}
