#!/usr/bin/env bash
# What one exec_command call adds to a turn: whole `kelvo exec` runs of the
# optimised program (build/release by default) under `env -i`, each in a
# fresh configuration folder, against the loopback fake model server
# (kelvo-fake-model-server beside the program's tree, `--script`):
#   - a plain turn: the model answers with text at once;
#   - a turn with one read_file call, then the answer: the cost of a tool
#     round trip to the model without a command;
#   - a turn with one exec_command call of `cat README.md` (it ends at once,
#     under the default yield time of 1000 ms), then the answer.
# Prints the median wall time of RUNS runs each (default 21) and the medians'
# differences: the exec turn beyond the plain one, and beyond the read_file
# one (the command's own cost).
#
#   bench/exec_command.sh [path/to/kelvo] [runs]
#
# KELVO_BENCH_RT=1 runs kelvo at real-time priority (`chrt -f 10`, needs
# root), as bench/startup.sh does.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kelvo="${1:-$root/build/release/apps/kelvo/kelvo}"
runs="${2:-21}"
[ -x "$kelvo" ] || { echo "no kelvo program at $kelvo (run ./run --version first)" >&2; exit 1; }
kelvo="$(realpath "$kelvo")"
fake="$(dirname "$kelvo")/../../libs/kelvo_fake_model_server/kelvo-fake-model-server"
[ -x "$fake" ] || { echo "no fake model server at $fake (build the kelvo-fake-model-server target)" >&2; exit 1; }
rt=()
if [ "${KELVO_BENCH_RT:-0}" = 1 ]; then
  command -v chrt >/dev/null || { echo "KELVO_BENCH_RT=1 needs chrt" >&2; exit 1; }
  rt=(chrt -f 10)
fi

work="$(mktemp -d)"
fake_pid=""
stop_fake() {
  if [ -n "$fake_pid" ]; then
    kill "$fake_pid" 2>/dev/null || true
    wait "$fake_pid" 2>/dev/null || true
    fake_pid=""
  fi
}
cleanup() {
  stop_fake
  rm -rf "$work"
}
trap cleanup EXIT
# A closed output pipe or a signal must not leave the fake server running.
trap 'exit 1' INT TERM PIPE
mkdir -p "$work/home" "$work/project"
printf 'a short readme\n' >"$work/project/README.md"

# median of the numbers on standard input
median() { sort -n | awk '{a[NR]=$1} END {if (NR % 2) print a[(NR+1)/2]; else print (a[NR/2] + a[NR/2+1]) / 2}'; }

# measure NAME LABEL SCRIPT_LINE...: starts the fake server on a script of the
# given lines (it replays them from the start after the last, so every run
# sees the same turn), then times RUNS runs of one `kelvo exec`.
measure() {
  local name="$1" label="$2"; shift 2
  printf '%s\n' "$@" >"$work/$name.jsonl"
  "$fake" --script "$work/$name.jsonl" >"$work/$name.out" 2>/dev/null &
  fake_pid=$!
  for _ in $(seq 100); do grep -q listening "$work/$name.out" 2>/dev/null && break; sleep 0.02; done
  local url
  url="$(sed -n 's/^listening on //p' "$work/$name.out")"
  [ -n "$url" ] || { echo "the fake model server did not start" >&2; exit 1; }
  : >"$work/$name.times"
  cd "$work/project"
  for i in $(seq "$runs"); do
    local config="$work/$name-config-$i" start end
    mkdir -p "$config"
    printf 'model = "kelvo/fake/fake-model"\n\n[providers.fake]\nbase_url = "%s/v1"\nprotocol = "chat_completions"\nmodels = ["fake-model"]\n' \
      "$url" >"$config/config.toml"
    start=$EPOCHREALTIME
    env -i HOME="$work/home" PATH=/usr/bin:/bin KELVO_CONFIG_DIR="$config" KELVO_DATA_DIR="$config" \
      ${rt[@]+"${rt[@]}"} "$kelvo" exec "look at the readme" >"$work/$name.last" 2>&1 </dev/null \
      || { echo "kelvo exec failed ($label):" >&2; cat "$work/$name.last" >&2; exit 1; }
    end=$EPOCHREALTIME
    awk -v s="$start" -v e="$end" 'BEGIN {print (e - s) * 1000}' >>"$work/$name.times"
  done
  cd "$root"
  stop_fake
  median <"$work/$name.times" >"$work/$name.median"
  printf '%-44s median %7.1f ms   (%s runs)\n' "$label" "$(cat "$work/$name.median")" "$runs"
}

measure plain "kelvo exec: text answer only" '{"text":"done"}'
measure read "kelvo exec: one read_file call" '{"tool":"read_file","arguments":{"path":"README.md"}}' \
  '{"text":"done"}'
measure exec "kelvo exec: one exec_command call" '{"tool":"exec_command","arguments":{"cmd":"cat README.md"}}' \
  '{"text":"done"}'

awk -v p="$(cat "$work/plain.median")" -v r="$(cat "$work/read.median")" -v e="$(cat "$work/exec.median")" 'BEGIN {
  printf "%-44s %+7.1f ms\n", "exec_command turn beyond the plain turn", e - p
  printf "%-44s %+7.1f ms\n", "exec_command turn beyond the read_file turn", e - r
}'
