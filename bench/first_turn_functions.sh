#!/usr/bin/env bash
# How long named functions of `kelvo app-server` take in a fresh server's
# first one-shell-call turn against a later turn of the same server: each
# function gets an entry and a return uprobe (perf probe), and the calls
# that begin between a turn's turn/start and its turn/completed are summed
# per turn, over fresh servers. It sets up what bench/shell_turns_concurrent.sh
# sets up (the fake model server in conversation mode, a git work tree, a
# data folder) and drives the same requests.
#
#   bench/first_turn_functions.sh path/to/kelvo [servers] SYMBOL...
#
# A SYMBOL is a regular expression over the binary's mangled symbol names
# (nm), the first match is probed; e.g.
# '_ZNK9kelvo_api5tools12ToolRegistry16registered_specsEv$'. Coroutines
# show only their first step. Needs root (uprobes) and perf; the probes are
# removed at the end. The times include the probes' own cost (a few
# microseconds a call): compare first against later, not against a plain run.
set -euo pipefail
# shellcheck source=lib/fake_model.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/fake_model.sh"
# shellcheck source=lib/work_tree.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/work_tree.sh"
[ $# -ge 2 ] || { echo "usage: $0 kelvo [servers] SYMBOL..." >&2; exit 2; }
kelvo="$(realpath "$1")"; shift
servers=10
if [[ "$1" =~ ^[0-9]+$ ]]; then servers="$1"; shift; fi
fake="$(dirname "$kelvo")/../../libs/kelvo_fake_model_server/kelvo-fake-model-server"
[ -x "$fake" ] || { echo "no fake model server at $fake" >&2; exit 1; }
command -v perf >/dev/null || { echo "first_turn_functions: needs perf" >&2; exit 1; }

group="ftf$$"
work="$(mktemp -d)"
fake_pid=
cleanup() {
  perf probe -q -d "$group:*" 2>/dev/null || true
  [ -n "$fake_pid" ] && kill "$fake_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM PIPE

# Probes go on file offsets: the text segment's address minus its offset.
read -r load_offset load_address < <(readelf -lW "$kelvo" | awk '!found && $1 == "LOAD" && / E / { print $2, $3; found = 1 }')
base=$((load_address - load_offset))
n=0
for pattern in "$@"; do
  address="$(nm "$kelvo" | awk -v r="$pattern" '!found && $3 ~ r && $3 !~ /\.cold$/ { print $1; found = 1 }')"
  [ -n "$address" ] || { echo "no symbol matches $pattern" >&2; exit 1; }
  offset="$(printf '0x%x' $((0x$address - base)))"
  perf probe -q -x "$kelvo" -a "$group:f$n=$offset" -a "$group:f${n}r=$offset%return"
  echo "f$n $(nm -C "$kelvo" | awk -v a="$address" '!found && $1 == a { $1 = ""; $2 = ""; print; found = 1 }' | cut -c3-100)" >>"$work/names"
  n=$((n + 1))
done

mkdir -p "$work/home" "$work/project" "$work/data"
printf '%s\n' '{"tool":"shell","arguments":{"command":"cat README.md"}}' '{"text":"done"}' >"$work/script.jsonl"
start_fake_model_server "$fake" "$work" --script "$work/script.jsonl" --script-mode conversation
write_fake_config "$work/data" "$fake_url"
make_settled_work_tree "$work/project"

# One warm-up server first, so that the git state file exists as it does
# for every server of the row's bench after its first round.
PYTHONPATH="$(dirname "${BASH_SOURCE[0]}")" perf record -q -e "$group:*" -k CLOCK_MONOTONIC -o "$work/perf.data" -- \
  python3 - "$kelvo" "$work" "$servers" <<'PY' >"$work/driver.log" 2>&1 || { cat "$work/driver.log" >&2; exit 1; }
import json, sys, time
from app_server import AppServer
kelvo, work, servers = sys.argv[1], sys.argv[2], int(sys.argv[3])
env = {"HOME": work + "/home", "PATH": "/usr/bin:/bin", "KELVO_CONFIG_DIR": work + "/data", "KELVO_DATA_DIR": work + "/data",
       "KELVO_POLICY_MODE": "bypass"}
out = open(work + "/windows", "w")
for round_ in range(servers + 1):
    server = AppServer(kelvo, env, work + "/project")
    ws = server.workspace(work + "/project")
    for turn in range(2):
        tid = server.start_thread(10 + turn, ws)
        began = time.clock_gettime(time.CLOCK_MONOTONIC)
        server.send(100 + turn, "turn/start", {"threadId": tid, "prompt": "read it"})
        server.until_turn_completed()
        if round_ > 0:
            out.write("%d %.6f %.6f %d\n" % (turn, began, time.clock_gettime(time.CLOCK_MONOTONIC), server.pid))
    server.close()
PY
perf script -i "$work/perf.data" -F pid,tid,time,event >"$work/events" 2>/dev/null
python3 - "$work/windows" "$work/names" "$servers" "$work/events" <<'PY'
import collections, sys
windows = [line.split() for line in open(sys.argv[1])]
names = dict(line.rstrip("\n").split(" ", 1) for line in open(sys.argv[2]))
servers = int(sys.argv[3])
by_pid = collections.defaultdict(list)
for turn, began, ended, pid in windows:
    by_pid[int(pid)].append((int(turn), float(began), float(ended)))
spent = collections.defaultdict(float)
calls = collections.Counter()
open_calls = {}
for line in open(sys.argv[4]):
    fields = line.split()
    if len(fields) < 3: continue
    pid, tid = (int(x) for x in fields[0].split("/"))
    at = float(fields[1].rstrip(":"))
    event = fields[2].rstrip(":").split(":", 1)[1]
    if event.endswith("__return"):
        probe = event[:-len("r__return")]
        began = open_calls.pop((tid, probe), None)
        if began is None: continue
        for turn, start, end in by_pid.get(pid, []):
            if start <= began < end:
                spent[(probe, turn)] += at - began
                calls[(probe, turn)] += 1
    else:
        open_calls[(tid, event)] = at
print("microseconds per turn over %d fresh servers: first turn, a later turn, first - later (calls per turn)" % servers)
for probe, name in names.items():
    first, later = spent[(probe, 0)] * 1e6 / servers, spent[(probe, 1)] * 1e6 / servers
    print("  %9.1f %9.1f %+9.1f  (%.1f, %.1f)  %s" % (first, later, first - later, calls[(probe, 0)] / servers,
                                                      calls[(probe, 1)] / servers, name))
PY
