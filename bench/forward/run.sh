#!/usr/bin/env bash
# Forwarding to a running DAW (KelvoStandIn), side by side in one run:
#   - KelvoMCP,
#   - a stdio-to-HTTP proxy made of the MCP TypeScript SDK's own transports
#     (bench/forward/sdk_proxy.mjs, the SDK pinned in tests/standin/mcp-client),
#   - curl, one process for the whole burst and one connection per message
#     ("Connection: close", as KelvoMCP's link does).
# Each gets the same burst of FORWARD_BENCH_MESSAGES (default 20,000) messages:
# pings, every tenth a describe_session tool call. Printed: messages per second
# over the burst, over its first and its last fifth (timed from the first
# answer, so start-up is left out), and KelvoMCP's rate again right after
# 20,000 extra TIME_WAIT rows were made on loopback. Each is the best of
# FORWARD_BENCH_ROUNDS (default 3) rounds, since other work on the machine only
# ever slows a round down; beside them, KelvoMCP's own processor time per
# message in the first and the last fifth, which such work changes far less.
#
#   bench/forward/run.sh BUILD
set -euo pipefail

BUILD=$(cd "${1:?usage: bench/forward/run.sh BUILD}" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
for program in KelvoMCP KelvoStandIn; do
    [ -x "$BUILD/bin/$program" ] || { echo "bench/forward: $BUILD/bin/$program is missing; run make build" >&2; exit 1; }
done
for tool in node curl python3; do
    command -v $tool >/dev/null || { echo "bench/forward: $tool is missing; run make deps" >&2; exit 1; }
done
[ -d "$HERE/../../tests/standin/mcp-client/node_modules/@modelcontextprotocol/sdk" ] \
    || { echo "bench/forward: the MCP SDK is not installed; run make node-deps" >&2; exit 1; }

. "$HERE/../standin.sh"
start_standin "$BUILD/bin"

python3 - "$BUILD/bin/KelvoMCP" "$HERE/sdk_proxy.mjs" "$endpoint" "$work" <<'PY'
import json, os, socket, subprocess, sys, time

bridge, proxy, endpoint_path, work = sys.argv[1:5]
MESSAGES = int(os.environ.get("FORWARD_BENCH_MESSAGES", "20000"))
ROUNDS = int(os.environ.get("FORWARD_BENCH_ROUNDS", "3"))
EXTRA_TIME_WAIT = 20000
FIFTH = MESSAGES // 5

with open(endpoint_path) as f:
    endpoint = json.load(f)

def message(i):
    if i % 10 == 9:
        return {"jsonrpc": "2.0", "id": i, "method": "tools/call", "params": {"name": "describe_session", "arguments": {}}}
    return {"jsonrpc": "2.0", "id": i, "method": "ping"}

burst = [json.dumps(message(i), separators=(",", ":")) for i in range(MESSAGES)]
burst_path = os.path.join(work, "burst.jsonl")
with open(burst_path, "w") as f:
    f.write("".join(line + "\n" for line in burst))

# curl's own list of transfers: the same bodies, the same headers as KelvoMCP's.
curl_config = os.path.join(work, "curl.config")
with open(curl_config, "w") as f:
    for i, line in enumerate(burst):
        f.write("next\n" if i else "")
        f.write('url = "http://127.0.0.1:%d/mcp"\n' % endpoint["port"])
        for header in ("Authorization: Bearer " + endpoint["token"], "Content-Type: application/json",
                       "Accept: application/json, text/event-stream", "Connection: close"):
            f.write('header = "%s"\n' % header)
        f.write('data = "%s"\n' % line.replace("\\", "\\\\").replace('"', '\\"'))
        f.write('write-out = "\\n"\n')

node = next(os.path.join(d, "node") for d in os.environ["PATH"].split(os.pathsep)
            if os.access(os.path.join(d, "node"), os.X_OK))
commands = {
    "KelvoMCP": [bridge],
    "SDK-transport proxy": [node, proxy, endpoint_path],
    "curl, a connection each": ["curl", "--silent", "--show-error", "--config", curl_config],
}

def time_wait_rows():
    # Through netlink (ss), which costs the same however many there are.
    out = subprocess.run(["ss", "-tan", "state", "time-wait"], capture_output=True, text=True).stdout
    return max(len(out.splitlines()) - 1, 0)

def processor_ns(pid):
    """The processor time the (single-threaded) process has had so far, in ns."""
    with open("/proc/%d/schedstat" % pid) as f:
        return int(f.read().split()[0])

def burst_run(name):
    """Messages per second over the whole burst, its first and its last fifth,
    from the time each answer line came out (from the first answer on:
    start-up, node's or curl reading its list of transfers, is not
    forwarding), and the processor time per message of the program itself in
    the first and the last fifth; fails the benchmark on a wrong answer."""
    stdin = open(burst_path)
    child = subprocess.Popen(commands[name], stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    stamps, answers, cpu = [], [], {}
    for line in child.stdout:
        stamps.append(time.perf_counter())
        answers.append(line)
        if len(answers) in (1, FIFTH + 1, MESSAGES - FIFTH, MESSAGES):
            cpu[len(answers)] = processor_ns(child.pid)
    err = child.stderr.read().decode(errors="replace")
    if child.wait() != 0:
        sys.exit("bench/forward: %s ended with status %d: %s" % (name, child.returncode, err))
    check(name, answers, err)
    return {"burst": (MESSAGES - 1) / (stamps[-1] - stamps[0]),
            "first": FIFTH / (stamps[FIFTH] - stamps[0]),
            "last": FIFTH / (stamps[-1] - stamps[-FIFTH - 1]),
            "cpu first": (cpu[FIFTH + 1] - cpu[1]) / FIFTH / 1000,
            "cpu last": (cpu[MESSAGES] - cpu[MESSAGES - FIFTH]) / FIFTH / 1000}

def best_of(runs):
    """Each figure's best over the rounds: other work on the machine only ever
    slows a round down. Processor times are the least."""
    return {key: (min if key.startswith("cpu") else max)(run[key] for run in runs) for key in runs[0]}

def check(name, answers, err):
    """One answer per message, in order, every tool call answered by the DAW."""
    if len(answers) != MESSAGES:
        sys.exit("bench/forward: %s gave %d answers to %d messages: %s" % (name, len(answers), MESSAGES, err))
    for i, line in enumerate(answers):
        answer = json.loads(line)
        result = answer.get("result")
        if answer.get("id") != i or result is None:
            sys.exit("bench/forward: %s's answer %d is wrong: %s" % (name, i, line[:200]))
        if i % 10 == 9 and (result.get("isError") is not False or "Kelvo isn't open" in line.decode()):
            sys.exit("bench/forward: %s's tool call %d was not answered by the DAW: %s" % (name, i, line[:200]))

def make_time_wait_rows(count):
    """`count` loopback connections, each closed by its client first, so that
    each leaves a TIME_WAIT row for a minute."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    for _ in range(count):
        client = socket.create_connection(listener.getsockname())
        server, _ = listener.accept()
        client.close()
        server.recv(1)
        server.close()
    listener.close()

rows_before = time_wait_rows()
runs = {name: [] for name in commands}
for _ in range(ROUNDS):
    for name in commands:
        runs[name].append(burst_run(name))
figures = {name: best_of(rounds) for name, rounds in runs.items()}
rows_after = time_wait_rows()

# Each round after its own 20,000 rows, made while the bursts' own still stand.
with_rows_runs, rows_extra = [], []
for _ in range(ROUNDS):
    make_time_wait_rows(EXTRA_TIME_WAIT)
    rows_extra.append(time_wait_rows())
    with_rows_runs.append(burst_run("KelvoMCP"))
with_rows = best_of(with_rows_runs)

def verdict(ok):
    return "met" if ok else "NOT MET"

print("forward: %d messages to KelvoStandIn (pings, every tenth a describe_session tool call), best of %d "
      "rounds, messages/s; load average %s" % (MESSAGES, ROUNDS, " ".join(open("/proc/loadavg").read().split()[:3])))
print("  %-30s %8s %12s %11s %10s   %s" % ("", "burst", "first fifth", "last fifth", "last/first",
                                          "KelvoMCP's processor time per message, first and last fifth"))
rows = list(figures.items()) + [("KelvoMCP, +%d TIME_WAIT" % EXTRA_TIME_WAIT, with_rows)]
for name, f in rows:
    # Only KelvoMCP's: node runs on several threads, and the figure is the main one's.
    cpu = "%.0f us, %.0f us" % (f["cpu first"], f["cpu last"]) if name.startswith("KelvoMCP") else ""
    print("  %-30s %8.0f %12.0f %11.0f %9.2fx   %s"
          % (name, f["burst"], f["first"], f["last"], f["last"] / f["first"], cpu))
print("  TIME_WAIT rows on the machine: %d before the bursts, %d after them, %s before the rounds with extra rows"
      % (rows_before, rows_after, ", ".join(str(n) for n in rows_extra)))

ours, sdk, curl = (figures[name]["burst"] for name in commands)
goals = [
    ("KelvoMCP / curl, a connection each", ours / curl, 0.5),
    ("KelvoMCP / SDK-transport proxy", ours / sdk, 3.0),
    ("KelvoMCP's last fifth / first fifth", figures["KelvoMCP"]["last"] / figures["KelvoMCP"]["first"], 0.9),
    ("KelvoMCP with / without the extra rows", with_rows["burst"] / ours, 0.9),
]
for what, ratio, goal in goals:
    print("  %-40s %6.2fx  (goal >= %.1fx) %s" % (what, ratio, goal, verdict(ratio >= goal)))
print("  every tool call was answered by the DAW, through each of the three, in every round")
sys.exit(0 if all(ratio >= goal for _, ratio, goal in goals) else 1)
PY
