#!/usr/bin/env bash
# KelvoMCP answering on its own (no Kelvo running): lines per second over
# 100,000 mixed lines, and the start-up time of "--version". Each figure is
# measured side by side with `cat` of the expected output as the floor.
#
#   bench/bridge/run.sh BUILD
set -euo pipefail

BUILD=$(cd "${1:?usage: bench/bridge/run.sh BUILD}" && pwd)
BRIDGE=$BUILD/bin/KelvoMCP
[ -x "$BRIDGE" ] || { echo "bench/bridge: $BRIDGE is missing; run make build" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$BRIDGE" "$work" <<'PY'
import json, os, statistics, subprocess, sys, time

bridge, work = sys.argv[1], sys.argv[2]
home = os.path.join(work, "home")
os.makedirs(home)
env = dict(os.environ, HOME=home)

LINES = 100_000
RUNS = 5
STARTS = 300

# One of each answer, taken from the bridge itself, so that the expected
# output can be assembled for any id.
probe = subprocess.run([bridge], input=(
    '{"jsonrpc":"2.0","id":0,"method":"ping"}\n'
    '{"jsonrpc":"2.0","id":0,"method":"tools/list"}\n'
    '{"jsonrpc":"2.0","id":0,"method":"tools/call","params":{"name":"play","arguments":{"from_bar":3}}}\n'
).encode(), stdout=subprocess.PIPE, env=env, check=True).stdout.decode().splitlines()
answers = [json.loads(line) for line in probe]

# Mixed traffic, ten lines per round: four pings, one tool list, three tool
# calls, two notifications.
kinds = ["ping", "list", "call", "ping", "note", "call", "ping", "call", "note", "ping"]
requests, expected = [], []
for i in range(LINES):
    kind = kinds[i % len(kinds)]
    if kind == "note":
        requests.append('{"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":%d}}' % i)
        continue
    method, answer = {"ping": ("ping", answers[0]), "list": ("tools/list", answers[1]),
                      "call": ("tools/call", answers[2])}[kind]
    params = ',"params":{"name":"play","arguments":{"from_bar":3}}' if kind == "call" else ""
    requests.append('{"jsonrpc":"2.0","id":%d,"method":"%s"%s}' % (i, method, params))
    expected.append(json.dumps(dict(answer, id=i)))

input_path = os.path.join(work, "input.jsonl")
expected_path = os.path.join(work, "expected.jsonl")
output_path = os.path.join(work, "output.jsonl")
with open(input_path, "w") as f:
    f.write("\n".join(requests) + "\n")
with open(expected_path, "w") as f:
    f.write("\n".join(expected) + "\n")

def timed(command, stdin_path=None, stdout_path=os.devnull):
    with open(stdin_path or os.devnull, "rb") as stdin, open(stdout_path, "wb") as stdout:
        start = time.perf_counter()
        subprocess.run(command, stdin=stdin, stdout=stdout, env=env, check=True)
        return time.perf_counter() - start

bridge_times, cat_times = [], []
for _ in range(RUNS):
    bridge_times.append(timed([bridge], input_path, output_path))
    cat_times.append(timed(["cat", expected_path], None, output_path + ".cat"))

with open(output_path, "rb") as f, open(expected_path, "rb") as g:
    if f.read() != g.read():
        sys.exit("bench/bridge: KelvoMCP's output differs from the expected answers")

bridge_time, cat_time = statistics.median(bridge_times), statistics.median(cat_times)
answered = len(expected)
size = os.path.getsize(expected_path)

version_times, cat_start_times = [], []
version_file = os.path.join(work, "version.txt")
with open(version_file, "w") as f:
    f.write("KelvoMCP 0.8.0\n")
for _ in range(STARTS):
    version_times.append(timed([bridge, "--version"]))
    cat_start_times.append(timed(["cat", version_file]))

version_ms = statistics.median(version_times) * 1000
cat_start_ms = statistics.median(cat_start_times) * 1000

print("bridge: %d input lines (%d answers, %.1f MB out), median of %d runs" % (LINES, answered, size / 1e6, RUNS))
print("  KelvoMCP         %8.3f s  %10.0f lines/s" % (bridge_time, LINES / bridge_time))
print("  cat (floor)      %8.3f s  %10.0f lines/s" % (cat_time, LINES / cat_time))
print("  ratio KelvoMCP/cat time: %.1fx   target >= 50,000 lines/s: %s"
      % (bridge_time / cat_time, "met" if LINES / bridge_time >= 50_000 else "NOT MET"))
print("bridge: start-up, median of %d runs" % STARTS)
print("  KelvoMCP --version  %6.2f ms" % version_ms)
print("  cat (floor)         %6.2f ms" % cat_start_ms)
print("  ratio: %.1fx   target < 10 ms: %s" % (version_ms / cat_start_ms, "met" if version_ms < 10 else "NOT MET"))
PY
