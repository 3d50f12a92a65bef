#!/usr/bin/env bash
# Many small thread/read and thread/list calls in one `kelvo app-server`: a
# data folder of THREADS threads (default 5) of TURNS one-line turns each
# (default 20, the offline mock provider) is built once, then each program
# answers ROUNDS rounds (default 5) of CALLS calls of each method (default
# 200): thread/list, thread/read without turns and thread/read with its
# turns, round robin over the threads. Prints each method's median
# microseconds per call over the rounds. BEFORE=path/to/other/kelvo runs
# that program too, a round of one right after the same round of the other
# (A B A B), for a before/after pair on a busy machine. INSTRUCTIONS=1 also
# counts the instructions of one round of each program under callgrind
# (valgrind): a figure that does not swing with the machine's load.
#
#   bench/small_reads.sh [path/to/kelvo]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kelvo="${1:-$root/build/release/apps/kelvo/kelvo}"
[ -x "$kelvo" ] || { echo "no kelvo program at $kelvo" >&2; exit 1; }
kelvo="$(realpath "$kelvo")"
before="${BEFORE:-}"
[ -z "$before" ] || [ -x "$before" ] || { echo "no kelvo program at $before" >&2; exit 1; }
[ -z "$before" ] || before="$(realpath "$before")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/data" "$work/project"
PYTHONPATH="$root/bench" python3 - "$kelvo" "$work" "${THREADS:-5}" "${TURNS:-20}" <<'PY'
import sys
from app_server import AppServer
kelvo, work, threads, turns = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
env = {"HOME": work + "/home", "PATH": "/usr/bin:/bin", "KELVO_CONFIG_DIR": work + "/data", "KELVO_DATA_DIR": work + "/data"}
server = AppServer(kelvo, env, work + "/project")
ws = server.workspace(work + "/project")
rid = 10
for t in range(threads):
    tid = server.start_thread(rid, ws)
    rid += 1
    for n in range(turns):
        server.send(rid, "turn/start", {"threadId": tid, "prompt": "say hi %d" % n})
        rid += 1
        server.until_turn_completed()
server.close()
PY
round_of() {  # program [wrapper...] -> "list-us read-us turns-us"
  (cd "$work/project" && env -i HOME="$work/home" PATH=/usr/bin:/bin KELVO_CONFIG_DIR="$work/data" \
    KELVO_DATA_DIR="$work/data" PYTHONPATH="$root/bench" python3 - "$work" "${CALLS:-200}" "$@" <<'PY'
import sys, time
from app_server import AppServer
work, calls, kelvo, wrapper = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:]
import os
server = AppServer(kelvo, dict(os.environ), work + "/project", wrapper)
server.workspace(work + "/project")
threads = [t["id"] for t in server.call(3, "thread/list", {})["data"]]
rid = 10
out = []
for method, params in (("thread/list", lambda i: {}),
                       ("thread/read", lambda i: {"threadId": threads[i % len(threads)]}),
                       ("thread/read", lambda i: {"threadId": threads[i % len(threads)], "includeTurns": True})):
    server.call(rid, method, params(0))  # the first, which loads, is not timed
    rid += 1
    began = time.perf_counter()
    for i in range(calls):
        server.call(rid, method, params(i))
        rid += 1
    out.append("%d" % ((time.perf_counter() - began) * 1e6 / calls))
server.close()
print(" ".join(out))
PY
  )
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
: >"$work/kelvo.txt"
: >"$work/before.txt"
for _ in $(seq "${ROUNDS:-5}"); do
  round_of "$kelvo" >>"$work/kelvo.txt"
  [ -z "$before" ] || round_of "$before" >>"$work/before.txt"
done
printf '%-10s %14s %14s %18s\n' "program" "list us" "read us" "read+turns us"
for who in kelvo before; do
  [ "$who" = kelvo ] || [ -n "$before" ] || continue
  printf '%-10s %14s %14s %18s\n' "$who" "$(cut -d' ' -f1 "$work/$who.txt" | median)" \
    "$(cut -d' ' -f2 "$work/$who.txt" | median)" "$(cut -d' ' -f3 "$work/$who.txt" | median)"
done
if [ "${INSTRUCTIONS:-0}" != 0 ]; then
  command -v valgrind >/dev/null || { echo "INSTRUCTIONS=1 needs valgrind" >&2; exit 1; }
  for who in kelvo before; do
    program="$kelvo"
    [ "$who" = kelvo ] || program="$before"
    [ -n "$program" ] || continue
    round_of "$program" valgrind --tool=callgrind --callgrind-out-file=/dev/null --log-file="$work/callgrind.txt" >/dev/null
    echo "$who: $(sed -n 's/.*Collected : //p' "$work/callgrind.txt") instructions in one round"
  done
fi
