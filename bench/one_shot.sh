#!/usr/bin/env bash
# Whole-process time of one-shot subcommands that build a runtime, with N
# threads stored in the data folder (default 1000): `kelvo ps --all` and
# `kelvo thread lifecycle <id>`. The threads are made by `kelvo exec` with
# the mock provider (four at a time), once per run of this script.
#
#   bench/one_shot.sh [path/to/kelvo] [threads] [runs]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kelvo="${1:-$root/build/release/apps/kelvo/kelvo}"
threads="${2:-1000}"
runs="${3:-15}"
[ -x "$kelvo" ] || { echo "no kelvo program at $kelvo (run ./run --version first)" >&2; exit 1; }
kelvo="$(realpath "$kelvo")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/config" "$work/project"
cd "$work/project"
run_kelvo() {
  env -i HOME="$work/home" PATH=/usr/bin:/bin KELVO_CONFIG_DIR="$work/config" KELVO_DATA_DIR="$work/config" \
    "$kelvo" "$@" </dev/null
}
export -f run_kelvo
export work kelvo
seq "$threads" | xargs -P 4 -I{} bash -c 'run_kelvo exec "thread {}" >/dev/null 2>&1'
dirs=("$work/config/threads"/*/)
id="$(basename "${dirs[0]}")"
echo "stored threads: ${#dirs[@]}"
median() { sort -n | awk '{a[NR]=$1} END {if (NR % 2) print a[(NR+1)/2]; else print (a[NR/2] + a[NR/2+1]) / 2}'; }
measure() {
  local label="$1"; shift
  : >"$work/times"
  for _ in $(seq "$runs"); do
    local start end
    start=$EPOCHREALTIME
    run_kelvo "$@" >/dev/null 2>&1 || true
    end=$EPOCHREALTIME
    awk -v s="$start" -v e="$end" 'BEGIN {print (e - s)}' >>"$work/times"
  done
  printf '%-40s median %7.1f ms   (%s runs)\n' "$label" "$(median <"$work/times" | awk '{print $1 * 1000}')" "$runs"
}
measure "kelvo ps --all" ps --all
measure "kelvo thread lifecycle <id>" thread lifecycle "$id"
