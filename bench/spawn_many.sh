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
kelvo="${1:-$root/build/release/apps/kelvo/kelvo}"
shift || true
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(10 50 200 500)
runs="${RUNS:-1}"
[ -x "$kelvo" ] || { echo "no kelvo program at $kelvo" >&2; exit 1; }
programs=("$(realpath "$kelvo")")
labels=(kelvo)
if [ -n "${BEFORE:-}" ]; then
  [ -x "$BEFORE" ] || { echo "no kelvo program at $BEFORE" >&2; exit 1; }
  programs+=("$(realpath "$BEFORE")")
  labels+=(before)
fi
work="$(mktemp -d)"
server_pid=""
cleanup() {
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM PIPE

run_once() {  # program N folder [wrapper...] -> "wall-ms first-ms last-ms tail-ms"
  local program="$1" n="$2" dir="$3"
  shift 3
  rm -rf "$dir" && mkdir -p "$dir/home" "$dir/data" "$dir/project"
  python3 "$root/bench/spawn_many_server.py" --log "$dir/requests.log" >"$dir/server.out" 2>&1 &
  server_pid=$!
  local url=""
  for _ in $(seq 200); do grep -q listening "$dir/server.out" 2>/dev/null && break; sleep 0.02; done
  url="$(sed -n 's/^listening on //p' "$dir/server.out")"
  [ -n "$url" ] || { echo "the loopback server did not start" >&2; exit 1; }
  printf 'model = "kelvo/fake/fake-model"\n\n[policy_modes]\ndefault_mode = "bypass"\n\n[providers.fake]\nbase_url = "%s/v1"\nprotocol = "chat_completions"\nmodels = ["fake-model"]\n' \
    "$url" >"$dir/data/config.toml"
  local began ended
  began=$(date +%s%N)
  (cd "$dir/project" && env -i HOME="$dir/home" PATH=/usr/bin:/bin KELVO_CONFIG_DIR="$dir/data" \
    KELVO_DATA_DIR="$dir/data" "$@" "$program" exec "SPAWNMANY $n" >"$dir/stdout.txt" 2>"$dir/stderr.txt") ||
    { echo "exec failed:" >&2; tail -5 "$dir/stderr.txt" >&2; exit 1; }
  ended=$(date +%s%N)
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
  grep -q "all spawned" "$dir/stdout.txt" || { echo "the lead did not finish:" >&2; tail -5 "$dir/stderr.txt" >&2; exit 1; }
  python3 - "$dir/requests.log" "$n" "$(( (ended - began) / 1000000 ))" <<'PY'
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
