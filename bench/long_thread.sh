#!/usr/bin/env bash
# One thread of many turns over `kelvo app-server` (stdio, the offline mock
# provider, a fresh configuration folder under env -i), turns one after the
# other: prints the cost of a turn (turn/start to turn/completed, the median
# of the 9 turns around it) at turn 10, 100 and the last, their ratio, and
# the server's resident memory at the start, after the first turns and at
# the end, with what each later turn added.
#
#   bench/long_thread.sh [path/to/kelvo] [turns]
#
# Defaults: build/release's kelvo and 1,000 turns. Target: the last turn
# within 1.2x of turn 10.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kelvo="${1:-$root/build/release/apps/kelvo/kelvo}"
turns="${2:-1000}"
[ -x "$kelvo" ] || { echo "no kelvo program at $kelvo" >&2; exit 1; }
command -v python3 >/dev/null || { echo "long_thread: needs python3" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/data" "$work/project"
python3 - "$(realpath "$kelvo")" "$work" "$turns" <<'PY'
import json, statistics, subprocess, sys, time
kelvo, work, turns = sys.argv[1], sys.argv[2], int(sys.argv[3])
env = {"HOME": work + "/home", "PATH": "/usr/bin:/bin",
       "KELVO_CONFIG_DIR": work + "/data", "KELVO_DATA_DIR": work + "/data"}
project = work + "/project"
p = subprocess.Popen([kelvo, "app-server"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                     stderr=subprocess.DEVNULL, env=env, cwd=project, text=True, bufsize=1)
def send(obj):
    p.stdin.write(json.dumps(obj) + "\n"); p.stdin.flush()
def answer(rid):
    while True:
        line = p.stdout.readline()
        if not line: raise SystemExit("app-server closed its output")
        msg = json.loads(line)
        if msg.get("id") == rid: return msg
def rss_mb(field="VmRSS:"):
    for line in open("/proc/%d/status" % p.pid):
        if line.startswith(field): return int(line.split()[1]) / 1024
    return 0.0
send({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {}}); answer(1)
send({"jsonrpc": "2.0", "id": 2, "method": "workspace/create",
      "params": {"roots": [{"path": project}], "defaultRootPath": project}})
ws = answer(2)["result"]; ws = ws.get("workspace", ws)
send({"jsonrpc": "2.0", "id": 3, "method": "thread/start",
      "params": {"workspaceId": ws["id"], "rootId": ws["defaultRootId"]}})
tid = answer(3)["result"]["thread"]["id"]
start_rss = rss_mb()
costs = []
# The first turns page in code and fill caches the server keeps whatever the
# thread's length: a stored turn's cost is the growth after them.
settled = min(10, turns)
settled_rss = settled_anon = 0.0
for n in range(turns):
    if n == settled:
        settled_rss, settled_anon = rss_mb(), rss_mb("RssAnon:")
    began = time.perf_counter()
    send({"jsonrpc": "2.0", "id": 10 + n, "method": "turn/start", "params": {"threadId": tid, "prompt": "say hi"}})
    while True:
        line = p.stdout.readline()
        if not line: raise SystemExit("app-server closed its output")
        if json.loads(line).get("method") == "turn/completed": break
    costs.append(time.perf_counter() - began)
end_rss, end_anon = rss_mb(), rss_mb("RssAnon:")
if settled == turns: settled_rss, settled_anon = end_rss, end_anon
p.stdin.close(); p.wait()
def at(k):
    k = min(k, len(costs))
    window = costs[max(0, k - 5):k + 4]
    return statistics.median(window) * 1000
marks = [m for m in (10, 100, turns) if m <= turns]
for m in marks:
    print("turn %5d: %7.1f ms" % (m, at(m)))
print("turn %d / turn 10: %.2f (target 1.2)" % (turns, at(turns) / at(10)))
later = max(1, turns - settled)
print("resident: %.1f MB after thread/start, %.1f MB after turn %d, %.1f MB after %d turns" %
      (start_rss, settled_rss, settled, end_rss, turns))
print("growth after turn %d: %.1f KB a turn (anonymous memory %.1f KB a turn, target < 10)" %
      (settled, (end_rss - settled_rss) * 1024 / later, (end_anon - settled_anon) * 1024 / later))
print("total: %.1f s" % sum(costs))
PY
