#!/usr/bin/env bash
# `kelvo exec resume --last` on a thread of many turns against one of few:
# builds each thread with `kelvo app-server` (the offline mock provider, a
# fresh configuration folder under env -i), then times one resumed turn on
# it with /usr/bin/time -v, RUNS times, and prints the medians of wall time
# and peak resident size, and their ratio.
#
#   bench/resume_long.sh [path/to/kelvo] [long-turns] [short-turns]
#
# Defaults: build/release's kelvo, 1,000 and 10 turns, RUNS=5. Target: the
# long thread within 2x of the short one. BEFORE=path/to/other/kelvo times
# that program too, on the same threads, each run of one right after the
# same run of the other (A B A B), for a before/after pair on a busy machine.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kelvo="${1:-$root/build/release/apps/kelvo/kelvo}"
long="${2:-1000}"
short="${3:-10}"
runs="${RUNS:-5}"
[ -x "$kelvo" ] || { echo "no kelvo program at $kelvo" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "this bench needs /usr/bin/time (apt-get install time)" >&2; exit 1; }
kelvo="$(realpath "$kelvo")"
before="${BEFORE:-}"
if [ -n "$before" ]; then
  [ -x "$before" ] || { echo "no kelvo program at $before" >&2; exit 1; }
  before="$(realpath "$before")"
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# Each program runs from a copy: a program file fresh from the linker shows
# tens of MiB more peak resident size than a copy of it (how its pages sit in
# the page cache), which would swamp what the resume itself costs.
label="$kelvo"
label_before="$before"
mkdir -p "$work/program" && cp "$kelvo" "$work/program/kelvo" && kelvo="$work/program/kelvo"
if [ -n "$before" ]; then
  mkdir -p "$work/before" && cp "$before" "$work/before/kelvo" && before="$work/before/kelvo"
fi

build_thread() {  # folder turns
  mkdir -p "$1/home" "$1/data" "$1/project"
  PYTHONPATH="$root/bench" python3 - "$kelvo" "$1" "$2" <<'PY'
import sys
from app_server import AppServer
kelvo, work, turns = sys.argv[1], sys.argv[2], int(sys.argv[3])
env = {"HOME": work + "/home", "PATH": "/usr/bin:/bin", "KELVO_CONFIG_DIR": work + "/data", "KELVO_DATA_DIR": work + "/data"}
server = AppServer(kelvo, env, work + "/project")
tid = server.start_thread(3, server.workspace(work + "/project"))
for n in range(turns):
    server.send(10 + n, "turn/start", {"threadId": tid, "prompt": "say hi"})
    server.until("turn/completed")
server.close()
PY
}

run_once() {  # folder program -> "wall-us peak-KiB"
  local dir="$1" program="$2"
  # Each run resumes a copy of the thread as built, so every run reads the
  # same number of turns.
  rm -rf "$dir/run" && cp -a "$dir/data" "$dir/run"
  local began ended
  began=$(date +%s%N)
  (cd "$dir/project" && env -i HOME="$dir/home" PATH=/usr/bin:/bin KELVO_CONFIG_DIR="$dir/run" \
    KELVO_DATA_DIR="$dir/run" /usr/bin/time -f "%M" -o "$dir/peak" \
    "$program" exec resume --last "say hi" >/dev/null 2>"$dir/stderr.txt") ||
    { echo "resume failed:" >&2; cat "$dir/stderr.txt" >&2; exit 1; }
  ended=$(date +%s%N)
  echo "$(( (ended - began) / 1000 )) $(cat "$dir/peak")"
}

median() {  # files... -> "wall-ms peak-KiB" medians
  cat "$@" | python3 -c '
import statistics, sys
rows = [l.split() for l in sys.stdin if l.strip()]
print("%.1f %d" % (statistics.median(float(r[0]) for r in rows) / 1000, statistics.median(int(r[1]) for r in rows)))'
}

measure() {  # folder -> the medians of kelvo, then (with BEFORE) of the other program
  local dir="$1" i
  rm -f "$dir"/time.* "$dir"/before.*
  for i in $(seq "$runs"); do
    [ -z "$before" ] || run_once "$dir" "$before" >"$dir/before.$i"
    run_once "$dir" "$kelvo" >"$dir/time.$i"
  done
  median "$dir"/time.*
  [ -z "$before" ] || median "$dir"/before.*
}

build_thread "$work/short" "$short"
build_thread "$work/long" "$long"
# Not in a subshell: a failed resume ends the bench.
measure "$work/short" >"$work/short.rows"
measure "$work/long" >"$work/long.rows"
mapfile -t short_rows <"$work/short.rows"
mapfile -t long_rows <"$work/long.rows"
bytes() { du -sb "$1"/data/threads | cut -f1; }
report() {  # label short-row long-row
  local s_ms s_kib l_ms l_kib
  read -r s_ms s_kib <<<"$2"
  read -r l_ms l_kib <<<"$3"
  echo "$1"
  printf '%6d turns: %7.1f ms %8.1f MiB  (thread root %d bytes)\n' "$short" "$s_ms" "$(echo "$s_kib/1024" | bc -l)" "$(bytes "$work/short")"
  printf '%6d turns: %7.1f ms %8.1f MiB  (thread root %d bytes)\n' "$long" "$l_ms" "$(echo "$l_kib/1024" | bc -l)" "$(bytes "$work/long")"
  awk -v a="$l_ms" -v b="$s_ms" -v c="$l_kib" -v d="$s_kib" \
    'BEGIN { printf "long / short: %.2f time, %.2f memory (target 2)\n", a / b, c / d }'
}
[ -z "$before" ] || report "before: $label_before" "${short_rows[1]}" "${long_rows[1]}"
report "kelvo: $label" "${short_rows[0]}" "${long_rows[0]}"
