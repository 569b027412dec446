#!/usr/bin/env bash
# KelvoMCP answering on its own (no Kelvo running) side by side with the
# official MCP TypeScript SDK's stdio server set up to give the same answers
# (bench/bridge/sdk_server.mjs): lines per second on a 60,000-line session that
# mixes ping, tools/list, tools/call and notifications in equal parts, and on
# sessions of each kind alone. Also the start-up time of "KelvoMCP --version".
#
#   bench/bridge/run.sh BUILD
#   BRIDGE_BENCH_RUNS (default 5) rounds of the mixed session,
#   BRIDGE_BENCH_KIND_LINES (default 20000) lines in each single-kind session.
set -euo pipefail

BUILD=$(cd "${1:?usage: bench/bridge/run.sh BUILD}" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
BRIDGE=$BUILD/bin/KelvoMCP
[ -x "$BRIDGE" ] || { echo "bench/bridge: $BRIDGE is missing; run make build" >&2; exit 1; }
command -v node >/dev/null || { echo "bench/bridge: node is missing; run make deps" >&2; exit 1; }
[ -d "$HERE/../../tests/standin/mcp-client/node_modules/@modelcontextprotocol/sdk" ] \
    || { echo "bench/bridge: the MCP SDK is not installed; run make node-deps" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$BRIDGE" "$HERE/sdk_server.mjs" "$work" <<'PY'
import json, os, statistics, sys, time

bridge, sdk_script, work = sys.argv[1:4]
home = os.path.join(work, "home")
os.makedirs(home)
env = dict(os.environ, HOME=home)
env.pop("XDG_CONFIG_HOME", None)

MIXED_LINES = 60_000
KIND_LINES = int(os.environ.get("BRIDGE_BENCH_KIND_LINES", "20000"))
RUNS = int(os.environ.get("BRIDGE_BENCH_RUNS", "5"))
KIND_RUNS = 3
STARTS = 300

def path(name):
    return os.path.join(work, name)

cpu_seconds = []

def run(command, stdin_path, stdout_path):
    """Wall time of one run, from spawn to exit; fails the benchmark on a bad exit.
    The child's processor time is kept in cpu_seconds."""
    actions = [(os.POSIX_SPAWN_OPEN, 0, stdin_path, os.O_RDONLY, 0),
               (os.POSIX_SPAWN_OPEN, 1, stdout_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)]
    start = time.perf_counter()
    pid = os.posix_spawn(command[0], command, env, file_actions=actions)
    _, status, usage = os.wait4(pid, 0)
    took = time.perf_counter() - start
    cpu_seconds.append(usage.ru_utime + usage.ru_stime)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("bench/bridge: %s ended with status %d" % (command[0], os.waitstatus_to_exitcode(status)))
    return took

def write_lines(name, lines):
    with open(path(name), "w") as f:
        f.write("".join(line + "\n" for line in lines))
    return path(name)

# One of each answer, from KelvoMCP itself, so that the expected output can be
# assembled for any id, and the SDK server can be given the same texts.
probe_in = write_lines("probe.jsonl", [
    '{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}}',
    '{"jsonrpc":"2.0","id":0,"method":"ping"}',
    '{"jsonrpc":"2.0","id":0,"method":"tools/list"}',
    '{"jsonrpc":"2.0","id":0,"method":"tools/call","params":{"name":"play","arguments":{"from_bar":3}}}',
])
run([bridge], probe_in, path("probe.out"))
with open(path("probe.out")) as f:
    handshake, pong, catalogue, refusal = [json.loads(line) for line in f]
with open(path("answers.json"), "w") as f:
    json.dump({"tools": catalogue["result"]["tools"],
               "instructions": handshake["result"]["instructions"],
               "offline": refusal["result"]["content"][0]["text"]}, f)

node = next(os.path.join(d, "node") for d in os.environ["PATH"].split(os.pathsep)
            if os.access(os.path.join(d, "node"), os.X_OK))
servers = {"KelvoMCP": [bridge], "SDK server": [node, sdk_script, path("answers.json")]}

KINDS = {
    "ping": ('{"jsonrpc":"2.0","id":%d,"method":"ping"}', pong),
    "tools/list": ('{"jsonrpc":"2.0","id":%d,"method":"tools/list"}', catalogue),
    "tools/call": ('{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"play","arguments":{"from_bar":3}}}',
                   refusal),
    "notification": ('{"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":%d,"reason":"gone"}}',
                     None),
}

def session(name, kinds, count):
    """Input of `count` lines cycling through `kinds`, and the expected answers."""
    requests, expected = [], []
    for i in range(count):
        template, answer = KINDS[kinds[i % len(kinds)]]
        requests.append(template % i)
        if answer is not None:
            expected.append(dict(answer, id=i))
    return write_lines(name + ".jsonl", requests), expected

def check(server, output_path, expected):
    with open(output_path, "rb") as f:
        output = f.read()
    if server == "KelvoMCP":
        # Byte for byte: single-line JSON with ", " and ": " between members.
        if output != "".join(json.dumps(e) + "\n" for e in expected).encode():
            sys.exit("bench/bridge: KelvoMCP's output differs from its expected answers")
    elif [json.loads(line) for line in output.splitlines()] != expected:
        sys.exit("bench/bridge: the SDK server's answers differ from KelvoMCP's")

empty = write_lines("empty.jsonl", [])
startup = {s: statistics.median(run(c, empty, os.devnull) for _ in range(5)) for s, c in servers.items()}

def rates(input_path, expected, lines, runs):
    """Lines per second of each server, start-up taken out; the rounds alternate."""
    times = {s: [] for s in servers}
    for _ in range(runs):
        for server, command in servers.items():
            output = path("out-" + server.replace(" ", "-"))
            times[server].append(run(command, input_path, output))
    for server in servers:
        check(server, path("out-" + server.replace(" ", "-")), expected)
    return {s: lines / max(statistics.median(t) - startup[s], 1e-6) for s, t in times.items()}

mixed_input, mixed_expected = session("mixed", ["ping", "tools/list", "tools/call", "notification"], MIXED_LINES)
mixed = rates(mixed_input, mixed_expected, MIXED_LINES, RUNS)

by_kind = {}
for kind in KINDS:
    kind_input, kind_expected = session(kind.replace("/", "-"), [kind], KIND_LINES)
    by_kind[kind] = rates(kind_input, kind_expected, KIND_LINES, KIND_RUNS)

ratio = mixed["KelvoMCP"] / mixed["SDK server"]
print("bridge: no Kelvo running; lines/s with each program's start-up taken out (KelvoMCP %.1f ms, SDK server %.0f ms)"
      % (startup["KelvoMCP"] * 1000, startup["SDK server"] * 1000))
print("  %-34s %12s %12s %8s" % ("session", "KelvoMCP", "SDK server", "ratio"))
print("  %-34s %12.0f %12.0f %7.2fx  (target >= 4x) %s"
      % ("mixed, %d lines, median of %d" % (MIXED_LINES, RUNS), mixed["KelvoMCP"], mixed["SDK server"], ratio,
         "met" if ratio >= 4 else "NOT MET"))
for kind, r in by_kind.items():
    print("  %-34s %12.0f %12.0f %7.2fx"
          % ("%s only, %d lines" % (kind, KIND_LINES), r["KelvoMCP"], r["SDK server"], r["KelvoMCP"] / r["SDK server"]))

def starts(command):
    """Median wall and processor milliseconds of STARTS runs."""
    del cpu_seconds[:]
    wall = [run(command, os.devnull, os.devnull) for _ in range(STARTS)]
    return statistics.median(wall) * 1000, statistics.median(cpu_seconds) * 1000

version_ms, version_cpu_ms = starts([bridge, "--version"])
cat_ms, cat_cpu_ms = starts(["/bin/cat", os.devnull])
print("bridge: start-up, median of %d runs (processor time in brackets)" % STARTS)
print("  KelvoMCP --version  %6.2f ms (%.2f)   cat (floor) %6.2f ms (%.2f)   (target < 5 ms) %s"
      % (version_ms, version_cpu_ms, cat_ms, cat_cpu_ms, "met" if version_ms < 5 else "NOT MET"))

sys.exit(0 if ratio >= 4 and version_ms < 5 else 1)
PY
