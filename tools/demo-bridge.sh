#!/usr/bin/env bash
# A short scripted KelvoMCP session: each request line as an AI application
# would write it, and the line KelvoMCP answers with.
#
#   tools/demo-bridge.sh BUILD [HOME]
#
# KelvoMCP runs with HOME set to the given folder, or to a fresh private one
# (deleted afterwards), so that without a running Kelvo it answers by itself.
set -euo pipefail

BUILD=${1:?usage: tools/demo-bridge.sh BUILD [HOME]}
BRIDGE=$BUILD/bin/KelvoMCP
[ -x "$BRIDGE" ] || { echo "demo-bridge: $BRIDGE is missing; run make build" >&2; exit 1; }

own_home=""
if [ -n "${2:-}" ]; then
    home=$2
else
    home=$(mktemp -d)
    own_home=1
fi

bridge_pid=""
cleanup() {
    if [ -n "$bridge_pid" ]; then
        # End of input ends KelvoMCP.
        eval "exec ${BRIDGE_PROC[1]}>&-" 2>/dev/null || true
        wait "$bridge_pid" 2>/dev/null || true
    fi
    [ -z "$own_home" ] || rm -rf "$home"
}
trap cleanup EXIT

echo "\$ KelvoMCP --version"
HOME=$home "$BRIDGE" --version
echo "\$ KelvoMCP --help"
HOME=$home "$BRIDGE" --help
echo
echo "A session over standard input and output (HOME=$home):"

coproc BRIDGE_PROC { HOME=$home exec "$BRIDGE"; }
bridge_pid=$BRIDGE_PROC_PID
BRIDGE_IN=${BRIDGE_PROC[1]}
BRIDGE_OUT=${BRIDGE_PROC[0]}

# The tool list is long; show the tools' names and titles instead of the whole
# array, and the result's other members as they are.
summarise_tools() {
    python3 -c '
import json, sys
reply = json.loads(sys.stdin.read())
tools = reply.get("result", {}).get("tools", [])
reply.get("result", {})["tools"] = "@"
print("   " + json.dumps(reply).replace("\"@\"", "[%d tools]" % len(tools)))
for tool in tools:
    print("     %-17s %s" % (tool.get("name"), tool.get("title")))
'
}

exchange() {
    local request=$1 how=${2:-full} answer
    printf '\n-> %s\n' "$request"
    printf '%s\n' "$request" >&"$BRIDGE_IN"

    if [ "$how" = none ]; then
        echo "   (a notification: no answer)"
        return
    fi

    # An answer from a running Kelvo may take up to 20 s.
    if ! IFS= read -r -t 25 answer <&"$BRIDGE_OUT"; then
        echo "   (no answer)"
        return
    fi

    if [ "$how" = tools ]; then
        printf '<-\n'
        printf '%s' "$answer" | summarise_tools
    else
        printf '<- %s\n' "$answer"
    fi
}

exchange '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"demo","version":"1.0"}}}'
exchange '{"jsonrpc":"2.0","method":"notifications/initialized"}' none
exchange '{"jsonrpc":"2.0","id":2,"method":"tools/list"}' tools
exchange '{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"describe_session","arguments":{}}}'
exchange '{"jsonrpc":"2.0","id":4,"method":"ping"}'
exchange '{"jsonrpc":"2.0","id":5,"method":"resources/list"}'
exchange 'this is not JSON'

echo
echo "The same through MCP's 2026-07-28 revision: no handshake, the version in every request's _meta."
meta='"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{},"io.modelcontextprotocol/clientInfo":{"name":"demo","version":"1.0"}}'
exchange '{"jsonrpc":"2.0","id":6,"method":"server/discover","params":{'"$meta"'}}'
exchange '{"jsonrpc":"2.0","id":7,"method":"tools/list","params":{'"$meta"'}}' tools
exchange '{"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"describe_session","arguments":{},'"$meta"'}}'
exchange '{"jsonrpc":"2.0","id":9,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2099-01-01","io.modelcontextprotocol/clientCapabilities":{}}}}'
