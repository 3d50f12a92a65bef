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
# prints callgrind's instruction count of one run per M instead.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kelvo="${1:-$root/build/release/apps/kelvo/kelvo}"
shift || true
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(100 300 1000)
runs="${RUNS:-1}"
kb="${KB:-10}"
[ -x "$kelvo" ] || { echo "no kelvo program at $kelvo" >&2; exit 1; }
programs=("$(realpath "$kelvo")")
labels=(kelvo)
if [ -n "${BEFORE:-}" ]; then
  [ -x "$BEFORE" ] || { echo "no kelvo program at $BEFORE" >&2; exit 1; }
  programs+=("$(realpath "$BEFORE")")
  labels+=(before)
fi
work="${KEEP:-$(mktemp -d)}"
server_pid=""
cleanup() {
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM PIPE

run_once() {  # program M folder [wrapper...] -> wall ms
  local program="$1" m="$2" dir="$3"
  shift 3
  rm -rf "$dir" && mkdir -p "$dir/home" "$dir/data" "$dir/project"
  python3 "$root/bench/spawn_many_server.py" --log "$dir/requests.log" >"$dir/server.out" 2>&1 &
  server_pid=$!
  for _ in $(seq 200); do grep -q listening "$dir/server.out" 2>/dev/null && break; sleep 0.02; done
  local url
  url="$(sed -n 's/^listening on //p' "$dir/server.out")"
  [ -n "$url" ] || { echo "the loopback server did not start" >&2; exit 1; }
  printf 'model = "kelvo/fake/fake-model"\n\n[policy_modes]\ndefault_mode = "bypass"\n\n[providers.fake]\nbase_url = "%s/v1"\nprotocol = "chat_completions"\nmodels = ["fake-model"]\n' \
    "$url" >"$dir/data/config.toml"
  local began ended
  began=$(date +%s%N)
  (cd "$dir/project" && env -i HOME="$dir/home" PATH=/usr/bin:/bin KELVO_CONFIG_DIR="$dir/data" \
    KELVO_DATA_DIR="$dir/data" "$@" "$program" exec "MAILFLOOD $m $kb" >"$dir/stdout.txt" 2>"$dir/stderr.txt") ||
    { echo "exec failed:" >&2; tail -5 "$dir/stderr.txt" >&2; exit 1; }
  ended=$(date +%s%N)
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
  grep -q "all sent" "$dir/stdout.txt" || { echo "the lead did not finish:" >&2; tail -5 "$dir/stderr.txt" >&2; exit 1; }
  echo $(( (ended - began) / 1000000 ))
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
