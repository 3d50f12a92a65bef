#!/usr/bin/env bash
# Many mails in one model answer: `kelvo exec "MAILFLOOD M KB"` (env -i,
# bypass mode) against bench/spawn_many_server.py (TCP_NODELAY): the lead
# spawns w0, then sends w0 M send_message calls of KB KB in one answer, while
# w0's turns take the mail in. Prints the whole run's wall time per M.
#
#   bench/mail_flood.sh [path/to/kelvo] [M...]
#
# Defaults: build/release's kelvo, M = 100 300 1000, KB=10, RUNS=1.
# BEFORE=path/to/other/kelvo runs that program too (A B A B). INSTRUCTIONS=1
# prints callgrind's instruction count of one run per M instead. KEEP=DIR
# runs in DIR and keeps it (the last run's folders, for a look).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=lib/spawn_many_run.sh
. "$root/bench/lib/spawn_many_run.sh"
kelvo="${1:-$root/build/release/apps/kelvo/kelvo}"
shift || true
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(100 300 1000)
runs="${RUNS:-1}"
kb="${KB:-10}"
spawn_many_start "$kelvo"

run_once() {  # program M folder [wrapper...] -> wall ms
  local program="$1" m="$2" dir="$3"
  shift 3
  spawn_many_exec "$program" "MAILFLOOD $m $kb" "$dir" "$@"
  grep -q "all sent" "$dir/stdout.txt" || { echo "the lead did not finish:" >&2; tail -5 "$dir/stderr.txt" >&2; exit 1; }
  echo "$wall_ms"
}

for m in "${counts[@]}"; do
  for i in "${!programs[@]}"; do
    if [ "${INSTRUCTIONS:-0}" != 0 ]; then
      command -v valgrind >/dev/null || { echo "INSTRUCTIONS=1 needs valgrind" >&2; exit 1; }
      run_once "${programs[$i]}" "$m" "$work/run" valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" >/dev/null
      echo "${labels[$i]} M=$m x ${kb} KB: $(sed -n 's/^summary: //p' "$work/callgrind.out") instructions (callgrind)"
    fi
  done
  [ "${INSTRUCTIONS:-0}" != 0 ] && continue
  for i in "${!programs[@]}"; do : >"$work/rows.$i"; done
  for _ in $(seq "$runs"); do
    for i in "${!programs[@]}"; do run_once "${programs[$i]}" "$m" "$work/run" >>"$work/rows.$i"; done
  done
  for i in "${!programs[@]}"; do
    echo "${labels[$i]} M=$m x ${kb} KB: $(sort -n "$work/rows.$i" | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}') ms (median of $runs)"
  done
done
