#!/usr/bin/env bash
# What the workspace's indexes cost one `kelvo app-server` in a large git work
# tree (bench/lib/make_repo.py, written under TMPDIR and removed at exit):
#   bench/index_memory.sh path/to/kelvo [FILES] [ROUNDS]
# Defaults: 100000 files, 5 rounds of the rebuild with nothing changed.
# INDEX_MEMORY_TREE=DIR measures an existing tree instead (left as it is).
#
# Rows, each from a data folder of its own:
#   after grep 3 s  - the server's resident size 3 s after a turn with one
#                     grep call ended (against the loopback fake model
#                     server), while the index that grep started is built
#   after grep idle - the same once the server has used no processor time
#                     for 2 s (its background work done)
#   rebuild peak    - a fresh server's first "index/rebuild": its wall time
#                     and the process's peak resident size (VmHWM)
#   nothing changed - the median "index/rebuild" in that server afterwards,
#                     with nothing changed in between
#   one file edited - the median "index/rebuild" after a line is added to
#                     one file (the same file each round; its bytes are put
#                     back at the end, and after one more rebuild the
#                     answers are digested again: the same as before)
# and the digests of the grep call's output (the first scans; the same call
# in a second thread once the server is idle reads the index) and of
# "index/search" answers, to compare two programs' answers on one tree.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=lib/fake_model.sh
source "$here/lib/fake_model.sh"
[ $# -ge 1 ] || { echo "usage: $0 path/to/kelvo [FILES] [ROUNDS]" >&2; exit 2; }
kelvo="$(realpath "$1")"
files="${2:-100000}"
rounds="${3:-5}"
fake="$(dirname "$kelvo")/../../libs/kelvo_fake_model_server/kelvo-fake-model-server"
[ -x "$fake" ] || { echo "no fake model server at $fake" >&2; exit 1; }
command -v python3 >/dev/null || { echo "index_memory: needs python3" >&2; exit 1; }

make_bench_work
tree="${INDEX_MEMORY_TREE:-}"
if [ -z "$tree" ]; then
  tree="$work/repo"
  python3 "$here/lib/make_repo.py" "$tree" "$files" >/dev/null
  sleep 2  # past the times the stored records trust no file within
fi
printf '%s\n' '{"tool":"grep","arguments":{"query":"emplace_back reserve find","limit":30}}' '{"text":"done"}' \
  >"$work/script.jsonl"
start_fake_model_server "$fake" "$work" --script "$work/script.jsonl" --script-mode conversation
write_fake_config "$work/grep" "$fake_url"
mkdir -p "$work/index"

PYTHONPATH="$here" python3 - "$kelvo" "$work" "$tree" "$rounds" <<'PY'
import hashlib, json, os, statistics, sys, time
from app_server import AppServer
kelvo, work, tree, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])

def env_of(data):
    return {"HOME": work + "/home", "PATH": "/usr/bin:/bin", "KELVO_CONFIG_DIR": data, "KELVO_DATA_DIR": data,
            "KELVO_POLICY_MODE": "bypass"}

def status(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) // 1024  # MiB
    return 0

def rollup(pid):
    # Resident pages by kind: anonymous (the heap) against file-backed
    # (mapped index files, which the kernel may drop).
    out = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2 and parts[0] in ("Rss:", "Anonymous:"):
                out[parts[0][:-1]] = int(parts[1]) // 1024
    return out.get("Anonymous", 0), out.get("Rss", 0) - out.get("Anonymous", 0)

def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])

def until_idle(pid, quiet=2.0, most=300.0):
    began = time.time()
    last, since = cpu_ticks(pid), time.time()
    while time.time() - began < most:
        time.sleep(0.25)
        now = cpu_ticks(pid)
        if now != last:
            last, since = now, time.time()
        elif time.time() - since >= quiet:
            return time.time() - began
    return time.time() - began

# One grep turn; then, once the server is idle, the same call in a second
# thread, which the index built meanwhile answers.
server = AppServer(kelvo, env_of(work + "/grep"), tree)
ws = server.workspace(tree)

def grep_turn(rid):
    thread = server.start_thread(rid, ws)
    server.send(rid + 1, "turn/start", {"threadId": thread, "prompt": "find it"})
    found = None
    while True:
        msg = json.loads(server.line())
        if "error" in msg:
            raise SystemExit("app-server: %s" % msg["error"])
        params = msg.get("params") or {}
        item = params.get("item") or (params.get("event") or {}).get("item") or {}
        if msg.get("method") == "item/completed" and isinstance(item, dict) and "output" in item:
            found = item
        if msg.get("method") == "turn/completed":
            return found

def digest(item):
    if not item:
        return "(no grep output seen)"
    engine = (item.get("input") or {}).get("engine", "?")
    return "%s (%s)" % (hashlib.sha256(str(item.get("output")).encode()).hexdigest()[:16], engine)

first = grep_turn(3)
time.sleep(3)
after3 = status(server.pid, "VmRSS")
idle_after = until_idle(server.pid)
idle = status(server.pid, "VmRSS")
second = grep_turn(5)
server.close()
print("after grep 3 s    %6d MiB" % after3)
print("after grep idle   %6d MiB  (idle %.0f s after the turn)" % (idle, 3 + idle_after))
print("grep output       %s, then %s" % (digest(first), digest(second)))

# The code index.
server = AppServer(kelvo, env_of(work + "/index"), tree)
server.call(1, "initialize", {})
began = time.perf_counter()
first = server.call(2, "index/rebuild", {})
full = (time.perf_counter() - began) * 1000
peak = status(server.pid, "VmHWM")
times = []
for n in range(rounds):
    began = time.perf_counter()
    again = server.call(10 + n, "index/rebuild", {})
    times.append((time.perf_counter() - began) * 1000)
def search_answers(first_id):
    out = []
    for n, query in enumerate(["emplace_back reserve", "namespace template", "bench project", "m00 p01 file04",
                               "d02 struct nullptr", "large dat"]):
        found = server.call(first_id + n, "index/search", {"query": query, "limit": 50})
        out.append([(r["chunk"]["chunkHash"], r["chunk"]["path"], r["score"]) for r in found["response"]["results"]])
    return out

answers = search_answers(100)
idle = status(server.pid, "VmRSS")
anon, mapped = rollup(server.pid)
# One file deep in the tree, the same each round.
edited = None
for folder, dirs, names in os.walk(tree):
    dirs[:] = sorted(d for d in dirs if d != ".git")
    names = sorted(n for n in names if n.endswith((".cpp", ".hpp", ".h", ".c", ".py", ".rs", ".md")))
    if names:
        edited = os.path.join(folder, names[0])
original = open(edited, "rb").read()
edits = []
try:
    for n in range(rounds):
        with open(edited, "ab") as f:
            f.write(b"// edited %d\n" % n)
        began = time.perf_counter()
        server.call(200 + n, "index/rebuild", {})
        edits.append((time.perf_counter() - began) * 1000)
finally:
    with open(edited, "wb") as f:
        f.write(original)
# The edits put back and one more rebuild: the answers of the index before them.
server.call(300, "index/rebuild", {})
restored = search_answers(400)
server.close()
print("rebuild peak      %6d MiB  %8.0f ms  (%s chunks)" % (peak, full, first["status"]["stats"].get("chunkCount")))
print("nothing changed   %8.1f ms  (median of %d)" % (statistics.median(times), rounds))
print("one file edited   %8.1f ms  (median of %d, %s)" % (statistics.median(edits), rounds,
                                                      os.path.relpath(edited, tree)))
print("index server idle %6d MiB  (anonymous %d, file pages %d)" % (idle, anon, mapped))
print("index answers     %s, after the edits put back %s" % (hashlib.sha256(json.dumps(answers).encode()).hexdigest()[:16],
                                                          hashlib.sha256(json.dumps(restored).encode()).hexdigest()[:16]))
PY
