#!/usr/bin/env bash
# Many spawn_agent calls in one model answer: `kelvo exec` (env -i, bypass
# mode) against a loopback Chat Completions server (bench/spawn_many_server.py,
# TCP_NODELAY) whose answer to the prompt holds N spawn_agent calls; every
# member's turn gets a one-line answer. Prints, per N, the whole run's wall
# time, the time per spawn over the first and the last tenth of the spawns
# (from the server's log of the members' first requests), and the time from
# the last member's request to the lead's next one.
#
#   bench/spawn_many.sh [path/to/kelvo] [N...]
#
# Defaults: build/release's kelvo, N = 10 50 200 500, RUNS=1. BEFORE=path/to/
# other/kelvo runs that program too, each run right after the same run of
# the other (A B A B). INSTRUCTIONS=1 adds callgrind's instruction count of
# one run at N=INSTRUCTIONS_N (default 120) per program: wall time swings
# with the machine's load, the count does not.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=lib/spawn_many_run.sh
. "$root/bench/lib/spawn_many_run.sh"
kelvo="${1:-$root/build/release/apps/kelvo/kelvo}"
shift || true
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(10 50 200 500)
runs="${RUNS:-1}"
spawn_many_start "$kelvo"

run_once() {  # program N folder [wrapper...] -> "wall-ms first-ms last-ms tail-ms"
  local program="$1" n="$2" dir="$3"
  shift 3
  spawn_many_exec "$program" "SPAWNMANY $n" "$dir" "$@"
  grep -q "all spawned" "$dir/stdout.txt" || { echo "the lead did not finish:" >&2; tail -5 "$dir/stderr.txt" >&2; exit 1; }
  python3 - "$dir/requests.log" "$n" "$wall_ms" <<'PY'
import sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
n, wall = int(sys.argv[2]), int(sys.argv[3])
start = [float(r[0]) for r in rows if r[1] == "lead-first"][0]
members = sorted(float(r[0]) for r in rows if r[1] == "child")
after = [float(r[0]) for r in rows if r[1] == "lead-after"][0]
if len(members) != n:
    sys.exit("expected %d member requests, saw %d" % (n, len(members)))
tenth = max(n // 10, 1)
first = (members[tenth - 1] - start) / tenth
last = (members[-1] - members[-tenth - 1]) / tenth if n > tenth else first
print("%d %.1f %.1f %.0f" % (wall, first * 1000, last * 1000, (after - members[-1]) * 1000))
PY
}

echo "N spawns: wall ms; ms per spawn over the first / last tenth; ms from the last member to the lead's next request"
for n in "${counts[@]}"; do
  for i in "${!programs[@]}"; do : >"$work/rows.$i"; done
  for _ in $(seq "$runs"); do
    for i in "${!programs[@]}"; do
      run_once "${programs[$i]}" "$n" "$work/run" >>"$work/rows.$i"
    done
  done
  for i in "${!programs[@]}"; do
    python3 - "$work/rows.$i" "${labels[$i]}" "$n" <<'PY'
import statistics, sys
rows = [list(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()]
med = [statistics.median(r[k] for r in rows) for k in range(4)]
print("%-7s N=%-4s %8.0f ms   %6.1f / %6.1f ms per spawn   tail %6.0f ms" % (sys.argv[2], sys.argv[3], *med))
PY
  done
done

if [ "${INSTRUCTIONS:-0}" != 0 ]; then
  command -v valgrind >/dev/null || { echo "INSTRUCTIONS=1 needs valgrind" >&2; exit 1; }
  cn="${INSTRUCTIONS_N:-120}"
  for i in "${!programs[@]}"; do
    run_once "${programs[$i]}" "$cn" "$work/run" valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" >/dev/null
    echo "${labels[$i]} N=$cn: $(sed -n 's/^summary: //p' "$work/callgrind.out") instructions (callgrind)"
  done
fi
